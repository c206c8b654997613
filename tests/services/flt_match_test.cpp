// The match rule of section filters: one table of cases, each run on real sections
// through the engine three ways (driver filter and software test together, the
// software test alone, the driver filter alone), plus the bounds of the software test
// and the consumer's request bytes.
#include "flt_harness.h"

#include <ostream>

#include <memory>
#include <string>

using namespace flt;
using zotest::Bytes;

namespace
{

struct MatchCase {
	const char *name;
	std::vector<u8> match, mask, negate; // depth = match.size()
	std::function<bool(const Bytes &)> want;
};

u16 ext_of(const Bytes &s)
{
	return static_cast<u16>((s[3] << 8) | s[4]);
}
u8 version_of(const Bytes &s)
{
	return static_cast<u8>((s[5] >> 1) & 0x1F);
}

void PrintTo(const MatchCase &c, std::ostream *os)
{
	*os << c.name;
}

const MatchCase kCases[] = {
	{ "Depth0EverySection", {}, {}, {}, [](const Bytes &) { return true; } },
	{ "Depth1OnlyTableId",
	  { 0x42 },
	  { 0x00 },
	  {},
	  [](const Bytes &s) { return s[0] == 0x42; } },
	{ "LengthBytesNeverCompared",
	  { 0x02, 0x00, 0x01 },
	  { 0x00, 0x00, 0x00 },
	  {},
	  [](const Bytes &s) { return s[0] == 0x02 && ext_of(s) == 0x0001; } },
	{ "MaskBitsOneNotCompared",
	  { 0x40 },
	  { 0x0F },
	  {},
	  [](const Bytes &s) { return (s[0] & 0xF0) == 0x40; } },
	{ "MaskFFWithoutNegatePasses",
	  { 0x50, 0x77 },
	  { 0x00, 0xFF },
	  {},
	  [](const Bytes &s) { return s[0] == 0x50; } },
	{ "MaskFFWithNegateNeverPasses",
	  { 0x50, 0x77 },
	  { 0x00, 0xFF },
	  { 0, 1 },
	  [](const Bytes &) { return false; } },
	{ "NegatedTableId",
	  { 0x02 },
	  { 0x00 },
	  { 1 },
	  [](const Bytes &s) { return s[0] != 0x02; } },
	{ "NegatedLaterByte",
	  { 0x46, 0x01 },
	  { 0x00, 0x00 },
	  { 0, 1 },
	  [](const Bytes &s) { return s[0] == 0x46 && s[3] != 0x01; } },
	{ "VersionBits",
	  { 0x4E, 0x00, 0x00, 0x02 },
	  { 0x00, 0xFF, 0xFF, 0xC1 },
	  {},
	  [](const Bytes &s) { return s[0] == 0x4E && version_of(s) == 1; } },
};

// The same case on three PIDs of demux 0: slot 0 as built, slot 1 with its driver
// filter opened to depth 0 (software test alone), slot 2 with no software bytes and
// the case's bytes in the driver filter only.
constexpr u16 kPidBoth = 0x300, kPidSoftware = 0x301, kPidDriver = 0x302;

class MatchRule : public ServiceTest, public ::testing::WithParamInterface<MatchCase>
{
      protected:
	static FltAttr attr_of(const MatchCase &c, u32 pid)
	{
		FltAttr a = section_attr(0, pid);
		a.u32FilterDepth = static_cast<u32>(c.match.size());
		for (size_t k = 0; k < c.match.size(); k++) {
			a.au8Match[k] = c.match[k];
			a.au8Mask[k] = k < c.mask.size() ? c.mask[k] : 0;
			a.au8Negate[k] = k < c.negate.size() ? c.negate[k] : 0;
		}
		return a;
	}
	static DmxFilterAttr driver_attr_of(const FltAttr &a)
	{
		DmxFilterAttr f;
		std::memset(&f, 0, sizeof(f));
		f.u32FilterDepth = a.u32FilterDepth;
		std::memcpy(f.au8Match, a.au8Match, a.u32FilterDepth);
		std::memcpy(f.au8Mask, a.au8Mask, a.u32FilterDepth);
		std::memcpy(f.au8Negate, a.au8Negate, a.u32FilterDepth);
		return f;
	}
};

TEST_P(MatchRule, SameSectionsPassDriverAndSoftware)
{
	const MatchCase &c = GetParam();
	const FltAttr a = attr_of(c, kPidBoth);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 0), 0);

	const FltAttr sw = attr_of(c, kPidSoftware);
	ASSERT_EQ(ZO_FILTER_Creat(&sw, 1), 0);
	DmxFilterAttr open_filter;
	std::memset(&open_filter, 0, sizeof(open_filter));
	ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[1].hFilter, &open_filter), 0);

	FltAttr drv = section_attr(0, kPidDriver);
	ASSERT_EQ(ZO_FILTER_Creat(&drv, 2), 0);
	const DmxFilterAttr drv_bytes = driver_attr_of(attr_of(c, kPidDriver));
	ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[2].hFilter, &drv_bytes), 0);

	for (s32 id = 0; id < 3; id++)
		ASSERT_EQ(ZO_FILTER_Start(id), 0);

	const std::vector<Bytes> sections = match_sections();
	Bytes ts;
	for (u16 pid : { kPidBoth, kPidSoftware, kPidDriver }) {
		u8 cc = 0;
		const Bytes part = zotest::packetize_sections(pid, sections, cc);
		ts.insert(ts.end(), part.begin(), part.end());
	}
	ASSERT_TRUE(feed(0, ts));
	ASSERT_TRUE(delivered(slot_channels({ 0, 1, 2 })));

	std::vector<Bytes> want;
	for (const Bytes &s : sections)
		if (c.want(s))
			want.push_back(s);
	EXPECT_EQ(rec().data_of(0, FLT_CB_DATA), want) << "driver filter and software test";
	EXPECT_EQ(rec().data_of(1, FLT_CB_DATA), want) << "software test alone";
	EXPECT_EQ(rec().data_of(2, FLT_CB_DATA), want) << "driver filter alone";
	EXPECT_EQ(rec().all().size(), 3 * want.size()) << "nothing else, no other kind";
	// The reference itself must tell sections apart for the case to mean something.
	if (!c.match.empty() && !want.empty()) {
		EXPECT_LT(want.size(), sections.size());
	}
}

INSTANTIATE_TEST_SUITE_P(FilterMatch, MatchRule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatchCase> &i) {
	                         return std::string(i.param.name);
                         });

class FilterMatch : public ServiceTest
{
};

// A section shorter than the filter's depth fails the software test, even when every
// position beyond it would count as equal.
TEST_F(FilterMatch, SectionShorterThanDepthFailsSoftwareTest)
{
	FltAttr a = section_attr(0, 0x310);
	a.u32FilterDepth = 16;
	a.au8Match[0] = 0x70;
	std::memset(a.au8Mask + 1, 0xFF, 15); // positions 1-15 always equal when present
	ASSERT_EQ(ZO_FILTER_Creat(&a, 0), 0);
	DmxFilterAttr open_filter;
	std::memset(&open_filter, 0, sizeof(open_filter));
	ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[0].hFilter, &open_filter), 0);
	ASSERT_EQ(ZO_FILTER_Start(0), 0);

	// Depth 16 reads up to section byte 17: 18 bytes are needed.
	const Bytes shorter = zotest::make_short_section(0x70, Bytes(14, 0x5A)); // 17 bytes
	const Bytes exact = zotest::make_short_section(0x70, Bytes(15, 0x5B));   // 18 bytes
	const Bytes tiny = zotest::make_short_section(0x70, Bytes(2, 0x5C));     // 5 bytes
	u8 cc = 0;
	ASSERT_TRUE(feed(0, zotest::packetize_sections(0x310, { shorter, exact, tiny }, cc)));
	ASSERT_TRUE(delivered(slot_channels({ 0 })));
	EXPECT_EQ(rec().data_of(0, FLT_CB_DATA), std::vector<Bytes>{ exact });
}

// The software test on its own, on buffers sized exactly (a read past the end shows
// under the address sanitizer): it never reads past the buffer nor past the section's
// own length.
TEST(FilterMatchBounds, NeverReadsPastBufferOrSection)
{
	FltAttr a = section_attr(0, 0);
	a.u32FilterDepth = 16;
	a.au8Match[0] = 0x42;
	std::memset(a.au8Mask + 1, 0xFF, 15);

	struct Case {
		const char *what;
		Bytes buf;
		bool pass;
	};
	Bytes long_enough = zotest::make_short_section(0x42, Bytes(15, 0));
	Bytes length_says_more = long_enough;
	length_says_more.resize(10); // the length field claims 18 bytes
	Bytes length_says_less = zotest::make_short_section(0x42, Bytes(3, 0));
	length_says_less.resize(40, 0xFF); // stuffing after a 6-byte section
	const Case cases[] = {
		{ "section of 18 bytes", long_enough, true },
		{ "buffer shorter than its length field", length_says_more, false },
		{ "section shorter than its buffer", length_says_less, false },
		{ "two bytes", Bytes{ 0x42, 0x70 }, false },
		{ "one byte", Bytes{ 0x42 }, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<u8[]> exact(new u8[c.buf.size()]);
		std::memcpy(exact.get(), c.buf.data(), c.buf.size());
		EXPECT_EQ(FltSectionMatch(&a, exact.get(), static_cast<u32>(c.buf.size())), c.pass);
	}
	a.u32FilterDepth = 1;
	const u8 one = 0x42;
	EXPECT_TRUE(FltSectionMatch(&a, &one, 1)) << "depth 1 needs the table id only";
	a.u32FilterDepth = 0;
	EXPECT_TRUE(FltSectionMatch(&a, nullptr, 0)) << "depth 0 reads nothing";
}

// The consumer's request bytes: mask inverted, depth from the last non-zero request
// mask, negate bytes made 0 or 1. Through zoka_section_filter_start, on real sections.
struct RequestCase {
	const char *name;
	std::vector<u8> match, mask, negate;
	std::function<bool(const Bytes &)> want;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
	*os << c.name;
}

const RequestCase kRequests[] = {
	{ "AllMasksZeroGivesEverySection", {}, {}, {}, [](const Bytes &) { return true; } },
	{ "MaskCompareBitsAndSkipZeroMaskBytes",
	  { 0x46, 0x99, 0x99, 0x02 },
	  { 0xFF, 0x00, 0x00, 0x3E },
	  {},
	  [](const Bytes &s) { return s[0] == 0x46 && version_of(s) == 1; } },
	{ "HighNibbleOfTableId",
	  { 0x40 },
	  { 0xF0 },
	  {},
	  [](const Bytes &s) { return (s[0] & 0xF0) == 0x40; } },
	{ "NegateFiveActsAsOne",
	  { 0x02 },
	  { 0xFF },
	  { 5 },
	  [](const Bytes &s) { return s[0] != 0x02; } },
	{ "ZeroMaskBelowDepthWithNegateNeverPasses",
	  { 0x42, 0x00, 0x01 },
	  { 0xFF, 0x00, 0xFF },
	  { 0, 7, 0 },
	  [](const Bytes &) { return false; } },
};

class RequestRule : public ServiceTest, public ::testing::WithParamInterface<RequestCase>
{
};

TEST_P(RequestRule, ConsumerReceivesWhatTheRequestAsks)
{
	const RequestCase &c = GetParam();
	SecFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = 12;
	req.u32Enable = 1;
	req.u16Pid = 0x320;
	for (size_t k = 0; k < c.match.size(); k++) {
		req.au8Match[k] = c.match[k];
		req.au8Mask[k] = c.mask[k];
		req.au8Negate[k] = k < c.negate.size() ? c.negate[k] : 0;
	}
	ASSERT_EQ(zoka_section_filter_start(&req), 0);

	const std::vector<Bytes> sections = match_sections();
	u8 cc = 0;
	ASSERT_TRUE(feed(0, zotest::packetize_sections(0x320, sections, cc)));
	ASSERT_TRUE(delivered(slot_channels({ 12 })));

	std::vector<Bytes> want;
	for (const Bytes &s : sections)
		if (c.want(s))
			want.push_back(s);
	EXPECT_EQ(rec().data_of(12, kKindUser), want);
	EXPECT_EQ(zoka_section_filter_stop(&req), 0);
}

INSTANTIATE_TEST_SUITE_P(FilterMatch, RequestRule, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase> &i) {
	                         return std::string(i.param.name);
                         });

} // namespace
