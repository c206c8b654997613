// The sample stream, made by a real muxer, through the engine: what each channel type
// delivers is checked against the independent parsers of ts_build.
#include "sim_fixture.h"

namespace simtest
{
namespace
{

class Sample : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ts = zotest::load_sample();
		si = zotest::sample_info(ts);
		ASSERT_NE(si.pmt_pid, 0);
		ASSERT_NE(si.video_pid, 0);
		ASSERT_NE(si.audio_pid, 0);
	}
	Bytes ts;
	zotest::SampleInfo si;
};

// PAT, PMT and SDT sections through a TS buffer on a RAM port, in grants of odd sizes:
// each section channel gives back exactly the sections the reference parser finds.
TEST_F(Sample, SectionsThroughTsBuffer)
{
	ram_port();
	const u16 pids[] = { zotest::kPidPat, si.pmt_pid, zotest::kPidSdt };
	std::vector<u32> hs;
	for (u16 pid : pids) {
		hs.push_back(channel(0, pid, 0, 1u << 18, 3));
		filter(hs.back());
	}
	put(ts, 1000);
	for (size_t i = 0; i < hs.size(); i++) {
		SCOPED_TRACE(pids[i]);
		const std::vector<Bytes> want = zotest::parse_sections(ts, pids[i]);
		ASSERT_FALSE(want.empty());
		EXPECT_EQ(drain_units(hs[i]), want);
		EXPECT_EQ(info(hs[i]).u32CrcErrors, 0u);
	}
	const ZoSimCounters c = counters();
	EXPECT_EQ(c.u64Packets, ts.size() / 188);
	EXPECT_EQ(c.u64SyncLoss, 0u);
	EXPECT_EQ(c.u64CcErrors, 0u);
	EXPECT_EQ(c.u64DropRingFull, 0u);
}

} // namespace
} // namespace simtest
