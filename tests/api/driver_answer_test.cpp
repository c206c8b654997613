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
// Answers of PES channels that join packets: the wrap answers with the pieces of two
// acquisitions at once, the first answer's last piece and the second's first retyped
// when the types are given (kKeepType: as they are).
constexpr u32 kKeepType = 0xFFu;
std::atomic<bool> g_joinTwo{ false };
std::atomic<u32> g_firstLastAs{ kKeepType };
std::atomic<u32> g_secondFirstAs{ kKeepType };
} // namespace

extern "C" s32 __real_ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got,
                                            DmxDataBuf *pstBuf, u32 u32TimeoutMs);

extern "C" s32 __wrap_ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got,
                                            DmxDataBuf *pstBuf, u32 u32TimeoutMs)
{
	g_lastWant = u32Want;
	const s32 st = __real_ZO_DRV_DMX_AcquireBuf(hChannel, u32Want + g_extraPieces.load(),
	                                            pu32Got, pstBuf, u32TimeoutMs);
	if (st != 0 || !g_joinTwo.load() || *pu32Got == 0 || *pu32Got >= u32Want)
		return st;
	if (g_firstLastAs.load() != kKeepType)
		pstBuf[*pu32Got - 1].enDataType = g_firstLastAs.load();
	u32 more = 0;
	if (__real_ZO_DRV_DMX_AcquireBuf(hChannel, u32Want - *pu32Got, &more, pstBuf + *pu32Got,
	                                 0) == 0 &&
	    more != 0) {
		if (g_secondFirstAs.load() != kKeepType)
			pstBuf[*pu32Got].enDataType = g_secondFirstAs.load();
		*pu32Got += more;
	}
	return 0;
}

namespace
{

class DriverAnswerTest : public OpenApiTest
{
      protected:
	void TearDown() override
	{
		g_extraPieces = 0;
		g_joinTwo = false;
		g_firstLastAs = kKeepType;
		g_secondFirstAs = kKeepType;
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

// A PES channel whose driver hands out more than one packet in an acquisition: PES
// assembly never joins pieces across a packet start, and never types a block whole
// unless it is exactly one complete packet. Pieces before the last packet start are
// dropped and counted; so is a run of pieces out of order. Every piece goes back to
// the driver, and the channel goes on with whole packets.
TEST_F(DriverAnswerTest, PesAssemblyNeverJoinsPackets)
{
	constexpr u16 kPid = 0x0345;
	struct Case {
		const char *name;
		size_t first, second; // PES payload bytes (pieces of at most 8192 bytes)
		u32 first_last_as, second_first_as;
		bool second_out; // the second packet is handed out, whole
	} const cases[] = {
		{ "two whole packets", 600, 900, kKeepType, kKeepType, true },
		{ "a head and tail, then a whole packet", 9000, 900, kKeepType, kKeepType, true },
		{ "a head cut short, then a whole packet", 9000, 900, DMX_DATA_BODY, kKeepType,
		  true },
		{ "a head cut short, then a head and tail", 9000, 5000, DMX_DATA_BODY, kKeepType,
		  true },
		{ "a whole packet, then pieces that begin no packet", 600, 9000, kKeepType,
		  DMX_DATA_BODY, false },
	};
	const u32 hts = open_ts_input();
	u8 cc = 0;
	u8 fill = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const u32 h = open_channel(0, kPid, chan_attr(kChanPes, 16384));
		const Bytes a = zotest::make_pes(0xBD, Bytes(c.first, fill++));
		const Bytes b = zotest::make_pes(0xBD, Bytes(c.second, fill++));
		const Bytes after = zotest::make_pes(0xBD, Bytes(500, fill++));
		inject(hts, zotest::packetize_pes(kPid, a, cc));
		inject(hts, zotest::packetize_pes(kPid, b, cc));
		const u32 dropped = MPIPesGetDropped();
		const size_t kmem = zo_kmem_live();

		g_joinTwo = true;
		g_firstLastAs = c.first_last_as;
		g_secondFirstAs = c.second_first_as;
		DmxDataBuf blk[16] = {};
		u32 n = 0;
		EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0), 0);
		g_joinTwo = false;
		if (c.second_out) {
			ASSERT_EQ(n, 1u);
			EXPECT_EQ(blk[0].enDataType, static_cast<u32>(DMX_DATA_WHOLE));
			EXPECT_EQ(Bytes(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len), b);
			EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		} else {
			EXPECT_EQ(n, 0u) << "a block of type " << blk[0].enDataType;
		}
		EXPECT_EQ(MPIPesGetDropped(), dropped + 1);
		EXPECT_EQ(zo_kmem_live(), kmem);
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, 0u) << "pieces kept from the driver";
		EXPECT_EQ(info.u32PiecesPending, 0u);

		// Honest answers again: the next packet arrives whole.
		inject(hts, zotest::packetize_pes(kPid, after, cc));
		n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0), 0);
		ASSERT_EQ(n, 1u);
		EXPECT_EQ(blk[0].enDataType, static_cast<u32>(DMX_DATA_WHOLE));
		EXPECT_EQ(Bytes(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len), after);
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		EXPECT_EQ(MPIPesGetDropped(), dropped + 1);
		ASSERT_EQ(ZO_UNF_DMX_CloseChannel(h), 0);
		ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
	}
}
