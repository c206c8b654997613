// A fault the sweep found: on a PES channel whose pieces the demux API gathers into one
// block, a release that the driver refuses once, inside the acquisition, left those
// pieces acquired for good. The driver wants the oldest acquired pieces back first, so
// every later acquisition of the channel failed and no PES of it was delivered again.
#include "zo_harness.h"

using zoh::Bytes;

namespace
{

constexpr u16 kPid = 0x0101;

TEST(PesGather, RefusedReleaseDuringGatherDoesNotWedgeTheChannel)
{
	zo_sim_reset();
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	u32 hTs = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateTSBuffer(128, 1 << 20, &hTs), 0);
	DmxChanAttr attr;
	ASSERT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&attr), 0);
	attr.u32BufSize = 0x80000;
	attr.enChannelType = 1; // PES, gathered into blocks (option 0)
	attr.enCrcMode = 0;
	attr.enOutputMode = 1;
	attr.u32ChanOption = 0;
	u32 hChan = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateChannel(0, &attr, &hChan), 0);
	ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(hChan, kPid), 0);
	ASSERT_EQ(ZO_UNF_DMX_OpenChannel(hChan), 0);

	// Three PES packets.
	Bytes ts;
	std::vector<Bytes> pes;
	u8 cc = 0;
	for (int i = 0; i < 3; i++) {
		pes.push_back(zotest::make_pes(0xBD, Bytes(400 + 100 * i, static_cast<u8>(i))));
		const Bytes p = zotest::packetize_pes(kPid, pes.back(), cc);
		ts.insert(ts.end(), p.begin(), p.end());
	}
	DmxTsBufData grant = { nullptr, 0 };
	ASSERT_EQ(ZO_UNF_DMX_GetTSBuffer(hTs, static_cast<u32>(ts.size()), &grant, 100), 0);
	std::memcpy(grant.pu8Data, ts.data(), ts.size());
	ASSERT_EQ(ZO_UNF_DMX_PutTSBuffer(hTs, static_cast<u32>(ts.size())), 0);
	zo_sim_drain();

	// The release inside the first gathering is refused once.
	zo_sim_fail_nth("ZO_DRV_DMX_ReleaseBuf", 1, 0);
	std::vector<Bytes> got;
	for (int tries = 0; tries < 20 && got.size() < 3; tries++) {
		DmxDataBuf buf[1];
		u32 n = 0;
		if (ZO_UNF_DMX_AcquireBuf(hChan, 1, &n, buf, 0) != 0 || n == 0)
			continue;
		got.emplace_back(buf[0].pu8Data, buf[0].pu8Data + buf[0].u32Len);
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hChan, n, buf), 0);
	}
	// The PES packets after the refused release arrive (the first may be retried).
	ASSERT_GE(got.size(), 2u) << "the channel delivers nothing after one refused release";
	EXPECT_EQ(got.back(), pes.back());
	ZoSimLive live;
	zo_sim_live(&live);
	EXPECT_EQ(live.u32PiecesAcquired, 0u) << "pieces left acquired";
	EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(hChan), 0);
	EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
}

} // namespace
