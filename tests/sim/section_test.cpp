// Section channels: assembly across and within packets, stuffing, the CRC modes and
// the hardware filters.
#include "sim_fixture.h"

#include <cstring>
#include <random>

namespace simtest
{
namespace
{

constexpr u16 kPid = 0x0456;

class Sections : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port();
	}
	u32 section_channel(u32 crc = 3, u32 size = 1u << 18)
	{
		const u32 h = channel(0, kPid, 0, size, crc);
		filter(h);
		return h;
	}
	Bytes packets(const std::vector<Bytes> &sections, bool pack = true)
	{
		return zotest::packetize_sections(kPid, sections, cc_, pack);
	}
	u8 cc_ = 0;
};

// A 4000-byte section spans 22 packets; small ones pack several to a packet, with the
// pointer field giving the first start; each comes out whole and in order.
TEST_F(Sections, AcrossAndWithinPackets)
{
	const u32 h = section_channel();
	std::vector<Bytes> s;
	s.push_back(zotest::make_section(0x50, 1, Bytes(4000 - 12, 0x5A)));
	for (u16 i = 0; i < 20; i++)
		s.push_back(zotest::make_section(0x4E, i, Bytes(i * 3, static_cast<u8>(i))));
	s.push_back(zotest::make_short_section(0x72, Bytes(30, 0x11)));
	s.push_back(zotest::make_section(0x50, 2, Bytes(1000, 0xA5)));
	ASSERT_EQ(s[0].size(), 4000u);
	const Bytes ts = packets(s);
	ASSERT_LT(ts.size() / 188, s.size() + 22) << "sections must share packets";
	put(ts, 777);
	EXPECT_EQ(drain_units(h), s);
	EXPECT_EQ(drain_units(h).size(), 0u);
}

// Sections are kept where they are assembled, at the region's tail: the last one of
// these ends on the region's last byte, in the buffer's last page, and is matched and
// delivered like the others.
TEST_F(Sections, SectionEndingOnTheRegionsLastByte)
{
	// Flow control would hold the port for room the last packets might need.
	zo_sim_set_flow_control(DMX_PORT_KIND_RAM, kRam, 0);
	const u32 h = section_channel(0, 4096);
	std::vector<Bytes> s;
	s.push_back(zotest::make_section(0x42, 1, Bytes(2038 - 12, 0x21)));
	s.push_back(zotest::make_section(0x42, 2, Bytes(2038 - 12, 0x22)));
	s.push_back(zotest::make_short_section(0x72, Bytes(17, 0x33)));
	ASSERT_EQ(s[0].size() + s[1].size() + s[2].size(), 4096u);
	put(packets(s));
	EXPECT_EQ(info(h).u32DropRingFull, 0u);
	EXPECT_EQ(drain_units(h), s);
}

// After a section, 0xFF stuffing fills the packet: nothing more is taken from it until
// the next pointer field, even when the stuffing would read as a section header.
TEST_F(Sections, StuffingEndsThePacket)
{
	const u32 h = section_channel(0);
	const Bytes a = zotest::make_section(0x42, 1, Bytes(20, 1));
	const Bytes b = zotest::make_section(0x42, 2, Bytes(20, 2));
	Bytes pl = { 0x00 };
	pl.insert(pl.end(), a.begin(), a.end());
	pl.push_back(0xFF);
	// Bytes after the stuffing byte that would make a section if they were read.
	pl.insert(pl.end(), b.begin(), b.end());
	Bytes ts = zotest::make_packet(kPid, true, 0, pl.data(), pl.size());
	cc_ = 1;
	const Bytes next = packets({ b });
	ts.insert(ts.end(), next.begin(), next.end());
	put(ts);
	EXPECT_EQ(drain_units(h), (std::vector<Bytes>{ a, b }));
}

// A pointer field that points past the payload loses the section in progress; the
// sections after it arrive.
TEST_F(Sections, BadPointerField)
{
	const u32 h = section_channel();
	const Bytes big = zotest::make_section(0x42, 1, Bytes(300, 1)); // two packets
	const Bytes ok = zotest::make_section(0x42, 2, Bytes(10, 2));
	Bytes ts = packets({ big }, false);
	// The second packet now starts a section with a pointer beyond its payload.
	ts[188 + 1] |= 0x40;
	ts[188 + 4 + (ts[188 + 3] & 0x20 ? 1 + ts[188 + 4] : 0)] = 0xF0;
	const Bytes tail = packets({ ok });
	ts.insert(ts.end(), tail.begin(), tail.end());
	put(ts);
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ ok });
}

// A header announcing more than 4096 bytes is no section: the run of sections is lost
// until the next start; the section after it arrives.
TEST_F(Sections, OverlongSectionIsLost)
{
	const u32 h = section_channel(0);
	Bytes bogus = { 0x42, 0xBF, 0xFF }; // section_length 0xFFF: 4098 bytes
	bogus.resize(181, 0x00);
	const Bytes ok = zotest::make_section(0x42, 2, Bytes(10, 2));
	Bytes pl = { 0x00 };
	pl.insert(pl.end(), bogus.begin(), bogus.end());
	Bytes ts = zotest::make_packet(kPid, true, 0, pl.data(), pl.size());
	cc_ = 1;
	const Bytes tail = packets({ ok });
	ts.insert(ts.end(), tail.begin(), tail.end());
	put(ts);
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ ok });
}

// CRC modes over a good long section, a long section with a bad CRC and a short
// section (no CRC): which are delivered, and how many failures are counted.
struct CrcCase {
	u32 mode;
	bool good, bad, shortform; // delivered?
	u32 errors;
};

class CrcModes : public Sections, public ::testing::WithParamInterface<CrcCase>
{
};

TEST_P(CrcModes, DeliverAndCount)
{
	const CrcCase c = GetParam();
	const u32 h = section_channel(c.mode);
	const Bytes good = zotest::make_section(0x42, 1, Bytes(40, 1));
	Bytes bad = zotest::make_section(0x42, 2, Bytes(40, 2));
	bad[20] ^= 0x01;
	ASSERT_FALSE(zotest::section_crc_ok(bad));
	const Bytes shortform = zotest::make_short_section(0x70, Bytes(40, 3));
	put(packets({ good, bad, shortform }));
	std::vector<Bytes> want;
	if (c.good)
		want.push_back(good);
	if (c.bad)
		want.push_back(bad);
	if (c.shortform)
		want.push_back(shortform);
	EXPECT_EQ(drain_units(h), want);
	EXPECT_EQ(info(h).u32CrcErrors, c.errors);
	EXPECT_EQ(counters().u64CrcErrors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrcModes,
                         ::testing::Values(CrcCase{ 0, true, true, true, 0 },
                                           CrcCase{ 1, true, false, false, 2 },
                                           CrcCase{ 2, true, true, true, 2 },
                                           CrcCase{ 3, true, false, true, 1 },
                                           CrcCase{ 4, true, true, true, 1 }),
                         [](const auto &i) { return "mode" + std::to_string(i.param.mode); });

// Hardware filters: byte 0 against the table id, byte k against section byte k + 2,
// mask bits 1 = not compared, negate per position. Sections: table ids 0x42/0x46, ext
// 0x0001/0x0102, version 0/1; a short one of table id 0x42 with three bytes.
struct FilterCase {
	const char *name;
	std::vector<u8> match, mask, negate;
	std::vector<int> want; // indexes into the section list
};

class Filters : public Sections, public ::testing::WithParamInterface<FilterCase>
{
      protected:
	static std::vector<Bytes> list()
	{
		std::vector<Bytes> s;
		for (u8 tid : { 0x42, 0x46 })
			for (u16 ext : { 0x0001, 0x0102 })
				for (u8 v : { 0, 1 })
					s.push_back(
					        zotest::make_section(tid, ext, Bytes(8, tid), v));
		s.push_back(zotest::make_short_section(0x42, Bytes(3, 0x99))); // index 8
		return s;
	}
};

TEST_P(Filters, MatchMaskNegate)
{
	const FilterCase &c = GetParam();
	const u32 h = channel(0, kPid, 0, 1u << 16, 0);
	filter(h, c.match, c.mask, c.negate);
	const std::vector<Bytes> s = list();
	put(packets(s));
	std::vector<Bytes> want;
	for (int i : c.want)
		want.push_back(s[static_cast<size_t>(i)]);
	EXPECT_EQ(drain_units(h), want);
}

// Section bytes: 0 table id, 1-2 length, 3-4 extension, 5 version byte
// (0xC1 | version << 1), 6 section number.
INSTANTIATE_TEST_SUITE_P(
        Cases, Filters,
        ::testing::Values(
                FilterCase{ "depth0_all", {}, {}, {}, { 0, 1, 2, 3, 4, 5, 6, 7, 8 } },
                FilterCase{ "table_id", { 0x46 }, { 0x00 }, {}, { 4, 5, 6, 7 } },
                FilterCase{ "table_id_masked_bit",
                            { 0x42 },
                            { 0x04 },
                            {},
                            { 0, 1, 2, 3, 4, 5, 6, 7, 8 } },
                FilterCase{ "length_bytes_never_compared",
                            { 0x42, 0x01, 0x02 },
                            { 0, 0, 0 },
                            {},
                            { 2, 3 } },
                FilterCase{ "extension_low_byte_masked",
                            { 0x42, 0x00, 0xFF },
                            { 0, 0, 0xFF },
                            {},
                            { 0, 1 } },
                FilterCase{ "version_bits",
                            { 0x00, 0x00, 0x00, 0xC3 },
                            { 0xFF, 0xFF, 0xFF, 0x00 },
                            {},
                            { 1, 3, 5, 7 } },
                FilterCase{ "negate_table_id", { 0x42 }, { 0x00 }, { 1 }, { 4, 5, 6, 7 } },
                FilterCase{ "negate_masked_always_fails", { 0x42 }, { 0xFF }, { 1 }, {} },
                FilterCase{ "negate_and_equal",
                            { 0x46, 0x01, 0x01 },
                            { 0, 0, 0 },
                            { 0, 0, 1 },
                            { 6, 7 } },
                FilterCase{ "too_short_for_depth", { 0x42, 0x99, 0x99, 0x99, 0x99 }, {}, {}, {} }),
        [](const auto &i) { return std::string(i.param.name); });

// Random filters of every depth against short sections of every length around the
// last byte a filter tests, checked against the byte rule written out here: filters
// with and without negate bytes, mask bytes that leave some bits compared.
TEST_F(Sections, RandomFiltersFollowTheByteRule)
{
	std::mt19937 rng(1234);
	auto byte = [&] { return static_cast<u8>(rng() & 0xFF); };
	auto passes = [](const DmxFilterAttr &f, const Bytes &sec) {
		for (u32 k = 0; k < f.u32FilterDepth; k++) {
			const size_t pos = k == 0 ? 0 : k + 2;
			if (pos >= sec.size())
				return false;
			const bool eq =
			        ((sec[pos] ^ f.au8Match[k]) & static_cast<u8>(~f.au8Mask[k])) == 0;
			if (eq == (f.au8Negate[k] != 0))
				return false;
		}
		return true;
	};
	for (int round = 0; round < 48; round++) {
		SCOPED_TRACE(round);
		DmxFilterAttr f = {};
		f.u32FilterDepth = static_cast<u32>(rng() % (DMX_FILTER_BYTES + 1));
		const bool bNegate = round % 4 == 3;
		// A few fixed section bytes, so that filters made from them match some.
		const u8 tid = static_cast<u8>(0x40 + rng() % 2);
		Bytes base(24);
		for (u8 &b : base)
			b = static_cast<u8>(rng() % 3);
		for (u32 k = 0; k < f.u32FilterDepth; k++) {
			const size_t pos = k == 0 ? 0 : k + 2;
			f.au8Match[k] = k == 0 ? tid : base[pos];
			f.au8Mask[k] = rng() % 3 == 0 ? byte() : 0;
			f.au8Negate[k] = bNegate && rng() % 4 == 0 ? 1 : 0;
		}
		const u32 h = channel(0, kPid, 0, 1u << 16, 0);
		u32 hf = 0;
		ASSERT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0), 0);
		ASSERT_EQ(ZO_DRV_DMX_AttachFilter(hf, h), 0);
		std::vector<Bytes> sections, want;
		for (int i = 0; i < 40; i++) {
			Bytes payload(static_cast<size_t>(rng() % 22));
			for (size_t j = 0; j < payload.size(); j++)
				payload[j] = rng() % 4 ? base[j + 3] : byte();
			// Any table id but 0xFF, which is stuffing.
			const u8 other = static_cast<u8>(rng() % 0xFF);
			Bytes sec = zotest::make_short_section(rng() % 5 ? tid : other, payload);
			if (passes(f, sec))
				want.push_back(sec);
			sections.push_back(std::move(sec));
		}
		put(packets(sections));
		EXPECT_EQ(drain_units(h), want);
		EXPECT_EQ(ZO_DRV_DMX_DestroyFilter(hf), 0);
		EXPECT_EQ(ZO_DRV_DMX_DestroyChannel(h), 0);
		channels_.pop_back();
	}
}

// Several filters on one channel: a section matching any of them comes once; with no
// filter attached nothing comes; a changed filter takes effect for later sections.
TEST_F(Sections, FiltersCombineAndChange)
{
	const u32 h = channel(0, kPid, 0, 1u << 16, 0);
	const Bytes a = zotest::make_section(0x42, 1, Bytes(8, 1));
	const Bytes b = zotest::make_section(0x46, 1, Bytes(8, 2));
	const Bytes c = zotest::make_section(0x4A, 1, Bytes(8, 3));
	put(packets({ a, b, c }));
	EXPECT_EQ(info(h).u32PiecesPending, 0u) << "no filter, no section";

	const u32 f1 = filter(h, { 0x42 }, { 0 });
	filter(h, { 0x40 }, { 0x0F }); // 0x40..0x4F: a, b and c
	put(packets({ a, b, c }));
	EXPECT_EQ(drain_units(h), (std::vector<Bytes>{ a, b, c }));

	DmxFilterAttr attr = {};
	attr.u32FilterDepth = 1;
	attr.au8Match[0] = 0x46;
	ASSERT_EQ(ZO_DRV_DMX_SetFilterAttr(f1, &attr), 0);
	ASSERT_EQ(ZO_DRV_DMX_DestroyFilter(filters_.back()), 0);
	filters_.pop_back();
	put(packets({ a, b, c }));
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ b });

	DmxFilterAttr back = {};
	ASSERT_EQ(ZO_DRV_DMX_GetFilterAttr(f1, &back), 0);
	EXPECT_EQ(std::memcmp(&back, &attr, sizeof(attr)), 0);
	ASSERT_EQ(ZO_DRV_DMX_DestroyAllFilter(h), 0);
	EXPECT_EQ(info(h).u32FilterNum, 0u);
	EXPECT_EQ(ZO_DRV_DMX_GetFilterAttr(f1, &back), ZO_SIM_E_BAD_HANDLE);
	filters_.clear();
}

// ECM/EMM channels (type 5) assemble sections as section channels do.
TEST_F(Sections, EcmEmmChannelAssemblesSections)
{
	const u32 h = channel(0, kPid, 5, 1u << 16, 0);
	filter(h, { 0x80 }, { 0x01 }); // table ids 0x80 and 0x81
	const Bytes even = zotest::make_short_section(0x80, Bytes(50, 0xE0));
	const Bytes odd = zotest::make_short_section(0x81, Bytes(50, 0x0D));
	const Bytes emm = zotest::make_short_section(0x82, Bytes(50, 0x33));
	put(packets({ even, odd, emm }));
	EXPECT_EQ(drain_units(h), (std::vector<Bytes>{ even, odd }));
}

} // namespace
} // namespace simtest
