// The test helpers themselves: what they write parses back to what went in.
#include <gtest/gtest.h>

#include "ts_build.h"

using namespace zotest;

TEST(TsBuild, SectionsRoundTripPackedAndUnpacked)
{
	std::vector<Bytes> secs = { make_pat(1, { { 1, 0x100 } }),
		                    make_section(0x42, 7, Bytes(400, 0x5A)),
		                    make_short_section(0x70, Bytes(5, 1)) };
	for (bool pack : { true, false }) {
		uint8_t cc = 0;
		Bytes ts = packetize_sections(0x30, secs, cc, pack);
		EXPECT_EQ(parse_sections(ts, 0x30), secs) << "pack " << pack;
	}
	EXPECT_TRUE(section_crc_ok(secs[0]));
	EXPECT_EQ(crc32_mpeg(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x0376E6E7u);
}

TEST(TsBuild, PesRoundTrip)
{
	Bytes pes = make_pes(0xC0, Bytes(1000, 3), 90000);
	uint8_t cc = 0;
	Bytes ts = packetize_pes(0x44, pes, cc);
	auto got = parse_pes(ts, 0x44);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], pes);
}
