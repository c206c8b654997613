// The key slots' status view, and the service's lock: concurrent callers never tear a
// slot or the last request.
#include "descr_harness.h"

#include <algorithm>
#include <sstream>
#include <thread>

using namespace descr;

namespace
{

const u8 kCw[8] = { 0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0xBA, 0xBE };

ca_descr_t req(u32 index, u32 parity)
{
	ca_descr_t r;
	std::memset(&r, 0, sizeof(r));
	r.index = index;
	r.parity = parity;
	std::memcpy(r.cw, kCw, sizeof(kCw));
	return r;
}

std::string render()
{
	std::vector<char> buf(8192, 'X');
	const int n = DescrShowStatus(buf.data(), static_cast<int>(buf.size()));
	EXPECT_GT(n, 0);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
	return std::string(buf.data());
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

std::string hex8(u32 v)
{
	char b[16];
	std::snprintf(b, sizeof(b), "0x%08x", v);
	return b;
}

// One line per slot under a header: type, descrambler handle, which parities hold a
// control word, the PIDs (PID 0 too); never a control word's bytes.
TEST_F(DescrTest, StatusShowsEverySlotButNoControlWord)
{
	ASSERT_EQ(zoka_descr_attach_pid(1, 0x100), 0);
	ASSERT_EQ(zoka_descr_attach_pid(1, 0), 0);
	const ca_descr_t even = req(1, 0), odd = req(1, 1), odd5 = req(5, 1);
	ASSERT_EQ(zoka_descr_set_cw(&even), 0);
	ASSERT_EQ(zoka_descr_set_cw(&odd), 0);
	ASSERT_EQ(zoka_descr_set_mode(2, 2, 1), 0);
	ASSERT_EQ(zoka_descr_attach_pid(256 + 5, 0x1FFF), 0);
	ASSERT_EQ(zoka_descr_set_cw(&odd5), 0);

	const std::string text = render();
	const std::vector<std::string> lines = lines_of(text);
	ASSERT_EQ(lines.size(), 1u + DESCR_SLOT_NUM) << text;
	EXPECT_NE(lines[0].find("slot"), std::string::npos);
	auto cols = [](const std::string &l) {
		std::istringstream in(l);
		std::vector<std::string> c;
		for (std::string w; in >> w;)
			c.push_back(w);
		return c;
	};
	EXPECT_EQ(cols(lines[1 + 1]), (std::vector<std::string>{ "1", "0", hex8(slot(1).hKey),
	                                                         "even+odd", "0x0100", "0x0000" }));
	EXPECT_EQ(cols(lines[1 + 2]),
	          (std::vector<std::string>{ "2", "4", hex8(slot(2).hKey), "none", "-" }));
	EXPECT_EQ(cols(lines[1 + 5]),
	          (std::vector<std::string>{ "5", "5", hex8(slot(5).hKey), "odd", "0x1fff" }));
	EXPECT_EQ(cols(lines[1 + 15]),
	          (std::vector<std::string>{ "15", "0", hex8(0), "none", "-" }));

	// The removal destroys slot 1's descrambler: no control word is held any more.
	ASSERT_EQ(zoka_descr_attach_pid(-1, 0x100), 0);
	EXPECT_EQ(cols(lines_of(render())[1 + 1]),
	          (std::vector<std::string>{ "1", "0", hex8(0), "none", "0x0000" }));

	for (const char *word : { "dead", "beef", "cafe", "babe", "de ad", "222 173" })
		EXPECT_EQ(text.find(word), std::string::npos) << word;
	for (u8 b : kCw)
		EXPECT_EQ(text.find(static_cast<char>(b)), std::string::npos);
}

// A buffer of any size gets at most size bytes with the NUL, always terminated; the
// result is what was written. Nothing past the buffer is touched.
TEST_F(DescrTest, StatusFitsAnyBuffer)
{
	ASSERT_EQ(zoka_descr_attach_pid(3, 0x123), 0);
	const std::string full = render();
	const int len = static_cast<int>(full.size());
	for (int size : { 1, 2, 17, len / 2, len - 1, len, len + 1, len + 64 }) {
		SCOPED_TRACE(size);
		std::vector<char> buf(static_cast<size_t>(size) + 16, 'X');
		const int n = DescrShowStatus(buf.data(), size);
		const int want = std::min(len, size - 1);
		EXPECT_EQ(n, want);
		EXPECT_EQ(buf[static_cast<size_t>(want)], '\0');
		EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(want)), full.substr(0, want));
		for (size_t i = static_cast<size_t>(size); i < buf.size(); i++)
			ASSERT_EQ(buf[i], 'X') << "byte " << i << " past the buffer";
	}
	char one = 'X';
	EXPECT_EQ(DescrShowStatus(&one, 0), 0);
	EXPECT_EQ(one, 'X');
	EXPECT_EQ(DescrShowStatus(nullptr, 0), 0);
}

// The service's lock carries the name the kernel's lock debugging gives it, and is made
// once, however many calls take it.
TEST_F(DescrTest, LockIsNamedAndMadeOnce)
{
	char buf[512];
	for (int i = 0; i < 3; i++)
		EXPECT_GT(DescrShowStatus(buf, sizeof(buf)), 0);
	EXPECT_EQ(zo_mutex_init_count("&g_DescrMutex"), 1u);
}

// Four contexts at once, each on its own slot: control words, additions and removals,
// status views. The last request is always one whole request, each slot ends with its
// PID removed, and no descrambler is left without a slot.
TEST_F(DescrTest, ConcurrentCallersNeverTearSlotsOrTheLastRequest)
{
	constexpr u32 kThreads = 4, kRounds = 300;
	std::vector<std::thread> threads;
	for (u32 t = 0; t < kThreads; t++) {
		threads.emplace_back([t] {
			char view[4096];
			for (u32 i = 0; i < kRounds; i++) {
				ca_descr_t r;
				r.index = t;
				r.parity = i & 1u;
				std::memset(r.cw, static_cast<int>(t * 16 + (i & 15u)),
				            sizeof(r.cw));
				EXPECT_EQ(zoka_descr_attach_pid(static_cast<s32>(t), 0x400 + t), 0);
				EXPECT_EQ(zoka_descr_set_cw(&r), 0);
				EXPECT_EQ(zoka_descr_set_cw_last(), 0);
				EXPECT_GT(DescrShowStatus(view, sizeof(view)), 0);
				EXPECT_EQ(zoka_descr_attach_pid(-1, 0x400 + t), 0);
			}
		});
	}
	for (std::thread &th : threads)
		th.join();

	const ca_descr_t last = lst_ca_descr;
	ASSERT_LT(last.index, kThreads);
	EXPECT_EQ(last.cw[0] >> 4, last.index);
	for (u8 b : last.cw)
		EXPECT_EQ(b, last.cw[0]);
	for (u32 t = 0; t < kThreads; t++) {
		EXPECT_EQ(slot(t).s32PidCount, 0) << t;
		EXPECT_EQ(g_au8DescrPidUsed[t], 0u) << t;
		EXPECT_EQ(slot(t).hKey, 0u) << t;
	}
	EXPECT_EQ(zo_sim_descr_live(), 0u);
	// Each thread's own control word always found its slot's descrambler.
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_SetDescramblerEvenKey") +
	                  zo_sim_call_count("ZO_DRV_DMX_SetDescramblerOddKey"),
	          kThreads * kRounds +
	                  (kThreads * kRounds - zo_klog_find_sub("no key with index")));
}

} // namespace
