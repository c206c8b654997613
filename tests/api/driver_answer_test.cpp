// Driver answers that break the driver's own rules, made by the real driver: its piece
// acquisition is reached through a linker wrap of ZO_DRV_DMX_AcquireBuf (this test
// executable is linked with --wrap for it) that asks the sim for more pieces than the
// demux API asked for, so the driver hands out, and writes, more than it was asked.
#include "api_test.h"

#include <atomic>

using namespace apitest;

namespace
{
// Pieces the wrap adds to every request; 0 passes requests through unchanged.
std::atomic<u32> g_extraPieces{ 0 };
// What the demux API asked the driver for last.
std::atomic<u32> g_lastWant{ 0 };
} // namespace

extern "C" s32 __real_ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got,
                                            DmxDataBuf *pstBuf, u32 u32TimeoutMs);

extern "C" s32 __wrap_ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got,
                                            DmxDataBuf *pstBuf, u32 u32TimeoutMs)
{
	g_lastWant = u32Want;
	return __real_ZO_DRV_DMX_AcquireBuf(hChannel, u32Want + g_extraPieces.load(), pu32Got,
	                                    pstBuf, u32TimeoutMs);
}

namespace
{

class DriverAnswerTest : public OpenApiTest
{
      protected:
	void TearDown() override
	{
		g_extraPieces = 0;
		OpenApiTest::TearDown();
	}
};

} // namespace

// A driver that reports more pieces than asked for: the acquisition fails, and the
// caller's array, room for what was asked and no more, is never written.
TEST_F(DriverAnswerTest, MorePiecesThanAskedNeverReachTheCallersArray)
{
	const Bytes sample = zotest::load_sample();
	const u32 hts = open_ts_input();
	const u32 hraw = open_channel(0, zotest::sample_info(sample).video_pid,
	                              chan_attr(kChanRaw, 1u << 20));
	inject(hts, sample);
	for (const u32 want : { 1u, 4u, 127u }) {
		SCOPED_TRACE(want);
		std::vector<DmxDataBuf> bufs(want + 8);
		std::memset(bufs.data(), 0xA5, sizeof(DmxDataBuf) * bufs.size());
		const std::vector<DmxDataBuf> before = bufs;
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(hraw, &info), 0);
		const u32 acquired = info.u32PiecesAcquired;
		g_extraPieces = 1;
		u32 n = 99;
		EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(hraw, want, &n, bufs.data(), 0), kFail);
		g_extraPieces = 0;
		EXPECT_EQ(n, 0u);
		EXPECT_EQ(std::memcmp(bufs.data(), before.data(), sizeof(DmxDataBuf) * bufs.size()),
		          0);
		ASSERT_EQ(zo_sim_channel_info(hraw, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, acquired + want + 1)
		        << "the driver did hand out one more than asked";
	}
	// With honest answers the channel works on; one acquisition hands out at most 128
	// pieces, however many are wanted. DeInit takes the pieces back.
	std::vector<DmxDataBuf> b(300);
	u32 n = 0;
	EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(hraw, 300, &n, b.data(), 0), 0);
	EXPECT_EQ(g_lastWant.load(), 128u);
	EXPECT_EQ(n, 128u);
}
