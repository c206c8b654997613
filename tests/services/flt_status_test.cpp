// The filter service's status view and counters: the slots in use with what each has
// received, the pump's counters, and the bounds of the caller's buffer.
#include "flt_harness.h"

#include <sstream>
#include <string>

using namespace flt;
using zotest::Bytes;

namespace
{

// A newline at the end adds no empty line, a last line without one still counts, and empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// Splits on runs of whitespace, so the checks compare column values and not their padding.
std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

std::string show()
{
	// The 0x7f fill holds no zero byte, so strlen can match the returned length only if
	// FltShowStatus wrote the terminator itself.
	std::vector<char> buf(16384, '\x7f');
	const int n = FltShowStatus(buf.data(), static_cast<int>(buf.size()));
	EXPECT_GE(n, 0);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
	return std::string(buf.data());
}

class FilterStatus : public ServiceTest
{
};

TEST_F(FilterStatus, ShowsSlotsInUseWithTheirDeliveriesAndTimeouts)
{
	const Bytes ts = zotest::load_sample();
	FltAttr pat = section_attr(0, zotest::kPidPat, { 0x00 });
	FltAttr silent = section_attr(1, 0x1777);
	silent.u32TimeoutMs = 50;
	FltAttr pes = pes_attr(2, 0x101);
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 3), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&silent, 70), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&pes, 130), 0); // created, not started
	ASSERT_EQ(ZO_FILTER_Start(3), 0);
	ASSERT_EQ(ZO_FILTER_Start(70), 0);
	ASSERT_TRUE(feed(0, ts));
	ASSERT_TRUE(delivered(slot_channels({ 3 })));
	ASSERT_TRUE(rec().wait_count(70, FLT_CB_TIMEOUT, 2));
	ASSERT_EQ(ZO_FILTER_Stop(70), 0); // the time-outs stop counting
	// Read after the stop, so that the number still holds when the status text and the counters
	// are compared with it below.
	const size_t timeouts = rec().count(70, FLT_CB_TIMEOUT);
	const size_t sections = rec().count(3, FLT_CB_DATA);
	ASSERT_EQ(sections, zotest::parse_sections(ts, zotest::kPidPat).size());

	const std::vector<std::string> lines = lines_of(show());
	// Slot 70 has no line once stopped, while slot 130 has one although it never started: being
	// listed does not depend on being started.
	ASSERT_EQ(lines.size(), 4u) << "header, slots 3 and 130, counters";
	EXPECT_EQ(words_of(lines[0]),
	          (std::vector<std::string>{ "id", "dmx", "pid", "type", "depth", "timeout",
	                                     "started", "deliveries", "timeouts" }));
	EXPECT_EQ(words_of(lines[1]),
	          (std::vector<std::string>{ "3", "0", "0x0000", "section", "1", "0", "1",
	                                     std::to_string(sections), "0" }));
	EXPECT_EQ(words_of(lines[2]), (std::vector<std::string>{ "130", "2", "0x0101", "pes", "0",
	                                                         "0", "0", "0", "0" }));
	const std::vector<std::string> counters = words_of(lines[3]);
	ASSERT_GE(counters.size(), 5u);
	EXPECT_EQ(counters[0], "pump:");
	EXPECT_EQ(counters[1], "deliveries");
	EXPECT_EQ(counters[2], std::to_string(sections));
	EXPECT_EQ(counters[3], "timeouts");
	// The pump's total still holds the time-outs of slot 70, which is no longer listed; the slot
	// lines alone would add up to 0.
	EXPECT_EQ(counters[4], std::to_string(timeouts));

	FltStats st;
	ASSERT_EQ(ZO_FILTER_GetStats(&st), 0);
	EXPECT_EQ(st.u32Deliveries, sections);
	EXPECT_EQ(st.u32Timeouts, timeouts);
	// The counters are unsigned, so barring wrap-around the sum is 0 only if each of them is 0.
	EXPECT_EQ(st.u32AcquireErrors + st.u32ReleaseErrors + st.u32ReleaseLost +
	                  st.u32Undelivered + st.u32NoCallback,
	          0u);
	EXPECT_EQ(ZO_FILTER_GetStats(nullptr), -1);

	// A create starts the slot's counts again.
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 3), 0);
	// Slot 3 is still the first line after the header; the last word is its time-outs, word 7 its
	// deliveries.
	EXPECT_EQ(words_of(lines_of(show())[1]).back(), "0");
	EXPECT_EQ(words_of(lines_of(show())[1])[7], "0");
}

// However small the buffer, the text is cut, terminated, and its length returned.
TEST_F(FilterStatus, StaysInsideTheCallersBuffer)
{
	for (s32 id = 0; id < static_cast<s32>(FLT_NUM); id++) {
		// Dividing the id gives each demux its own run of FLT_PER_DMX consecutive slots.
		FltAttr a = section_attr(static_cast<u32>(id) / FLT_PER_DMX, 0x100);
		ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
	}
	const std::string full = show();
	ASSERT_EQ(lines_of(full).size(), FLT_NUM + 2u);
	// Size 1 has room for the terminator alone, full.size() loses just the last character, and
	// full.size() + 1 is the smallest that holds everything.
	for (int size : { 1, 2, 17, 64, 100, static_cast<int>(full.size()),
	                  static_cast<int>(full.size()) + 1 }) {
		SCOPED_TRACE(size);
		// Eight guard bytes follow the size passed in, to show any write past it.
		std::vector<char> buf(static_cast<size_t>(size) + 8, '\x7f');
		const int n = FltShowStatus(buf.data(), size);
		// One byte goes to the terminator: size 64 returns 63, not the length the whole text would
		// need.
		const int want = std::min<int>(size - 1, static_cast<int>(full.size()));
		EXPECT_EQ(n, want);
		EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
		EXPECT_EQ(std::string(buf.data()), full.substr(0, static_cast<size_t>(want)));
		for (size_t k = static_cast<size_t>(size); k < buf.size(); k++)
			EXPECT_EQ(buf[k], '\x7f') << "written past the end at " << k;
	}
	char one = 'x';
	// With size 0 there is no room even for the terminator, so the byte must stay as it was.
	EXPECT_EQ(FltShowStatus(&one, 0), 0);
	EXPECT_EQ(one, 'x');
	EXPECT_EQ(FltShowStatus(nullptr, 100), 0);
}

} // namespace
