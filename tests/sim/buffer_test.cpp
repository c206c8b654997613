// Full buffers: channels that stay full drop new data and count it without touching
// what they hold; TS buffers that stay full refuse grants until the engine takes
// input again; reset drops what is pending.
#include "sim_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace simtest
{
namespace
{

constexpr u16 kPid = 0x0321;

class Full : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port();
		// These tests are about what a full buffer drops: the port is read as live
		// input, without flow control.
		zo_sim_set_flow_control(DMX_PORT_KIND_RAM, kRam, 0);
	}
	std::vector<Bytes> sections(size_t n, u8 first)
	{
		std::vector<Bytes> s;
		for (size_t i = 0; i < n; i++)
			s.push_back(
			        zotest::make_section(0x42, static_cast<u16>(first + i),
			                             Bytes(500 - 12, static_cast<u8>(first + i))));
		return s;
	}
	Bytes packets(const std::vector<Bytes> &s)
	{
		return zotest::packetize_sections(kPid, s, cc_);
	}
	u8 cc_ = 0;
};

// A 4096-byte section channel holds eight 500-byte sections; the rest are dropped and
// counted, and what it holds stays the first eight. Released room at the region's
// start is used again, around the pieces still held.
TEST_F(Full, SectionChannelKeepsTheOldestAndCountsTheRest)
{
	const u32 h = channel(0, kPid, 0, 4096);
	filter(h);
	const std::vector<Bytes> s = sections(20, 0);
	put(packets(s));
	EXPECT_EQ(info(h).u32PiecesPending, 8u);
	EXPECT_EQ(info(h).u32DropRingFull, 12u);
	EXPECT_EQ(counters().u64DropRingFull, 12u);

	// Take three, hold none: three more fit at the start, the next two are dropped.
	DmxDataBuf b[3] = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 3, &got, b, 0), 0);
	ASSERT_EQ(got, 3u);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 3, b), 0);
	const std::vector<Bytes> more = sections(5, 100);
	put(packets(more));
	EXPECT_EQ(info(h).u32DropRingFull, 14u);
	std::vector<Bytes> want(s.begin() + 3, s.begin() + 8);
	want.insert(want.end(), more.begin(), more.begin() + 3);
	EXPECT_EQ(drain_units(h), want);

	// Empty again: the next sections arrive.
	const std::vector<Bytes> last = sections(2, 200);
	put(packets(last));
	EXPECT_EQ(drain_units(h), last);
}

// A raw channel of ten packets' room takes ten packets and drops the rest.
TEST_F(Full, RawChannelDropsWholePackets)
{
	const u32 h = channel(0, kPid, 4, 10 * 188);
	const Bytes ts = packets(sections(6, 0)); // 17 packets
	ASSERT_EQ(ts.size() / 188, 17u);
	put(ts);
	const std::vector<Bytes> got = drain_units(h);
	ASSERT_EQ(got.size(), 10u);
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_EQ(got[i], Bytes(ts.begin() + i * 188, ts.begin() + (i + 1) * 188));
	EXPECT_EQ(info(h).u32DropRingFull, 7u);
}

// A PES packet that does not fit is cut short and withheld: none of its pieces is
// handed out, it counts once, and its room is free again for the next packet, which
// arrives whole; so do later ones.
TEST_F(Full, PesChannelCutsPacketsShort)
{
	const u32 h = channel(0, kPid, 1, 8192); // pieces of at most 4096
	const Bytes big = zotest::make_pes(0xE0, Bytes(20000, 0x11), 1);
	const Bytes next = zotest::make_pes(0xE0, Bytes(1000, 0x22), 2);
	Bytes ts = zotest::packetize_pes(kPid, big, cc_);
	Bytes more = zotest::packetize_pes(kPid, next, cc_);
	ts.insert(ts.end(), more.begin(), more.end());
	put(ts);
	const std::vector<Piece> got = drain_pieces(h);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(got[0].data, next);
	EXPECT_EQ(info(h).u32DropRingFull, 1u);

	put(zotest::packetize_pes(kPid, next, cc_));
	const std::vector<Piece> again = drain_pieces(h);
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(again[0].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(again[0].data, next);
}

// A TS buffer whose port is paused fills up: a grant it cannot give times out; a
// waiting grant is given as soon as the engine takes input again.
TEST_F(Full, TsBufferStaysFullUntilTheEngineTakesInput)
{
	constexpr u32 kSize = 1u << 20;
	const u32 h = channel(0, kPid, 0, 1u << 20);
	filter(h);
	zo_sim_port_pause(DMX_PORT_KIND_RAM, kRam);
	DmxDrvTsBufGrant g = {};
	ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, kSize, &g, 0), 0);
	const Bytes ts = packets(sections(2200, 0)); // more than a megabyte
	ASSERT_GE(ts.size(), kSize);
	const u8 *base = host(g.u32DevAddr);
	std::memcpy(const_cast<u8 *>(base), ts.data(), kSize / 188 * 188);
	ASSERT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, kSize / 188 * 188, 0), 0);
	zo_sim_drain(); // returns: a paused port is not waited for

	EXPECT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, 4096, &g, 20), ZO_SIM_E_TIMEOUT);
	DmxTsBufStatus st = {};
	ASSERT_EQ(ZO_DRV_DMX_GetTSBufferStatus(kRam, &st), 0);
	EXPECT_EQ(st.u32BufSize, kSize);
	EXPECT_EQ(st.u32UsedSize, kSize / 188 * 188);
	EXPECT_EQ(info(h).u32PiecesPending, 0u);

	std::atomic<s32> waited{ 1 };
	std::thread waiter([&] {
		DmxDrvTsBufGrant w = {};
		waited = ZO_DRV_DMX_GetTSBuffer(kRam, 4096, &w, 20000);
	});
	zo_sim_port_resume(DMX_PORT_KIND_RAM, kRam);
	waiter.join();
	EXPECT_EQ(waited.load(), 0);
	zo_sim_drain();
	EXPECT_GT(info(h).u32PiecesPending, 0u);
	(void)drain_units(h);
}

// Reset drops what the engine has not taken: nothing of it arrives.
TEST_F(Full, ResetDropsPendingInput)
{
	const u32 h = channel(0, kPid, 0, 1u << 16);
	filter(h);
	zo_sim_port_pause(DMX_PORT_KIND_RAM, kRam);
	put(packets(sections(10, 0)));
	ASSERT_EQ(ZO_DRV_DMX_ResetTSBuffer(kRam), 0);
	DmxTsBufStatus st = {};
	ASSERT_EQ(ZO_DRV_DMX_GetTSBufferStatus(kRam, &st), 0);
	EXPECT_EQ(st.u32UsedSize, 0u);
	zo_sim_port_resume(DMX_PORT_KIND_RAM, kRam);
	zo_sim_drain();
	EXPECT_EQ(info(h).u32PiecesPending, 0u);
	const std::vector<Bytes> s = sections(3, 50);
	put(packets(s));
	EXPECT_EQ(drain_units(h), s);
}

// Grants and commits: a put without a grant is refused; a put may commit part of the
// grant from an offset; the bytes before the offset are not taken.
TEST_F(Full, PartialCommitFromAnOffset)
{
	const u32 h = channel(0, kPid, 0, 1u << 16);
	filter(h);
	EXPECT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, 188, 0), ZO_SIM_E_BAD_STATE);
	const std::vector<Bytes> s = sections(1, 7);
	const Bytes ts = packets(s);
	DmxDrvTsBufGrant g = {};
	ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, static_cast<u32>(ts.size()) + 100, &g, 0), 0);
	u8 *base = const_cast<u8 *>(host(g.u32DevAddr));
	std::memset(base, 0x00, 100); // not a stream: must not be taken
	std::memcpy(base + 100, ts.data(), ts.size());
	EXPECT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, static_cast<u32>(ts.size()) + 1, 100),
	          ZO_SIM_E_INVALID);
	ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, static_cast<u32>(ts.size()) + 100, &g, 0), 0);
	base = const_cast<u8 *>(host(g.u32DevAddr));
	std::memset(base, 0x00, 100);
	std::memcpy(base + 100, ts.data(), ts.size());
	ASSERT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, static_cast<u32>(ts.size()), 100), 0);
	zo_sim_drain();
	EXPECT_EQ(drain_units(h), s);
	EXPECT_EQ(counters().u64SyncLoss, 0u);
}

} // namespace
} // namespace simtest
