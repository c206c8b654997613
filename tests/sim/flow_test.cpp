// Flow control: a RAM port holds its input back while a destination of the next packet
// has no room, and goes on when the consumer releases, so that nothing put into it is
// lost; a tuner port is live input and drops what does not fit; a consumer that reads
// nothing makes the TS buffer refuse grants, and a close lets the input go again.
#include "sim_fixture.h"

#include <zo_sim_ext.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace simtest
{
namespace
{

constexpr u16 kPid = 0x0321;
constexpr int kBoundMs = 20000; // generous bound for events that must come

class Flow : public SimTest
{
      protected:
	// Commits the bytes to the TS buffer without waiting for the engine.
	void commit(const Bytes &ts)
	{
		const DmxBufDesc &b = bufs_.front();
		u8 *base = const_cast<u8 *>(host(b.u32DevAddr));
		DmxDrvTsBufGrant g = {};
		ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, static_cast<u32>(ts.size()), &g, 5000), 0);
		std::memcpy(base + (g.u32DevAddr - b.u32DevAddr), ts.data(), ts.size());
		ASSERT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, static_cast<u32>(ts.size()), 0), 0);
	}
	static bool wait_held()
	{
		for (int i = 0; i < kBoundMs && !zo_sim_port_held(DMX_PORT_KIND_RAM, kRam); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return zo_sim_port_held(DMX_PORT_KIND_RAM, kRam) == 1;
	}
	static u32 ts_used()
	{
		DmxTsBufStatus st = {};
		EXPECT_EQ(ZO_DRV_DMX_GetTSBufferStatus(kRam, &st), 0);
		return st.u32UsedSize;
	}
	// Reads the channel as a consumer does, until the engine has taken all the input.
	std::vector<Piece> read_all(u32 h)
	{
		std::vector<Piece> got;
		for (int i = 0; i < kBoundMs && ts_used() != 0; i++) {
			for (Piece &p : drain_pieces(h))
				got.push_back(std::move(p));
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		zo_sim_drain();
		for (Piece &p : drain_pieces(h))
			got.push_back(std::move(p));
		return got;
	}
	std::vector<Bytes> sections(size_t n, size_t len)
	{
		std::vector<Bytes> s;
		for (size_t i = 0; i < n; i++)
			s.push_back(zotest::make_section(0x42, static_cast<u16>(i),
			                                 Bytes(len - 12, static_cast<u8>(i))));
		return s;
	}
	u8 cc_ = 0;
};

Bytes join(const std::vector<Piece> &pieces)
{
	Bytes all;
	for (const Piece &p : pieces)
		all.insert(all.end(), p.data.begin(), p.data.end());
	return all;
}

// Section, raw and PES channels far too small for what is put: the port is held with
// the channel full and nothing dropped; read as it fills, everything arrives in order.
TEST_F(Flow, RamPortLosesNothingWhenTheConsumerReads)
{
	ram_port();
	struct Case {
		const char *name;
		u32 type;
		u32 bufsize;
	} const cases[] = {
		{ "section", 0, 4096 },
		{ "raw", 4, 10 * 188 },
		{ "pes", 1, 8192 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const u32 h = channel(0, kPid, c.type, c.bufsize);
		Bytes ts;
		std::vector<Bytes> want_sections;
		Bytes want_pes;
		if (c.type == 0) {
			filter(h);
			want_sections = sections(40, 500);
			ts = zotest::packetize_sections(kPid, want_sections, cc_);
		} else {
			for (size_t len : { 20000u, 1000u, 9000u, 300u }) {
				const Bytes pes =
				        zotest::make_pes(0xE0, Bytes(len, static_cast<u8>(len)),
				                         static_cast<int64_t>(len));
				want_pes.insert(want_pes.end(), pes.begin(), pes.end());
				const Bytes pk = zotest::packetize_pes(kPid, pes, cc_);
				ts.insert(ts.end(), pk.begin(), pk.end());
			}
		}
		commit(ts);
		ASSERT_TRUE(wait_held()) << "the engine holds the input back";
		EXPECT_GT(ts_used(), 0u);
		EXPECT_GT(info(h).u32PiecesPending, 0u);
		EXPECT_EQ(info(h).u32DropRingFull, 0u);

		const std::vector<Piece> got = read_all(h);
		if (c.type == 0) {
			std::vector<Bytes> units;
			for (const Piece &p : got)
				units.push_back(p.data);
			EXPECT_EQ(units, want_sections);
		} else if (c.type == 4) {
			EXPECT_EQ(join(got), ts);
		} else {
			EXPECT_EQ(join(got), want_pes);
		}
		EXPECT_EQ(info(h).u32DropRingFull, 0u);
		EXPECT_EQ(counters().u64DropRingFull, 0u);
		EXPECT_EQ(zo_sim_port_held(DMX_PORT_KIND_RAM, kRam), 0u);
		EXPECT_EQ(ZO_DRV_DMX_DestroyChannel(h), 0);
		channels_.pop_back();
	}
}

// A record ring of twenty packets and a stream of sixty: held, read, all sixty.
TEST_F(Flow, RamPortLosesNoRecordedPacket)
{
	ram_port();
	zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_KERNEL); // device address = host address
	DmxRecAttr ra = {};
	ra.u32DmxId = 0;
	ra.u32RecBufSize = 20 * 188;
	u32 hRec = 0, hPid = 0;
	DmxBufDesc rb = {};
	ASSERT_EQ(ZO_DRV_DMX_CreateRecChn(&ra, &hRec, &rb, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_AddRecPid(hRec, kPid, &hPid, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(hRec), 0);
	const Bytes ts = zotest::packetize_sections(kPid, sections(20, 500), cc_);
	ASSERT_GE(ts.size(), 50 * 188u);
	commit(ts);
	ASSERT_TRUE(wait_held());

	Bytes got;
	for (int i = 0; i < kBoundMs && got.size() < ts.size(); i++) {
		DmxRecData d = {};
		if (ZO_DRV_DMX_AcquireRecData(hRec, &d, 1, 0) != 0)
			continue;
		const u8 *p = host(d.u32DevAddr);
		got.insert(got.end(), p, p + d.u32Len);
		ASSERT_EQ(ZO_DRV_DMX_ReleaseRecData(hRec, &d), 0);
	}
	EXPECT_TRUE(got == ts) << got.size() << " of " << ts.size();
	EXPECT_EQ(counters().u64RecDropped, 0u);
	EXPECT_EQ(ZO_DRV_DMX_DestroyRecChn(hRec), 0);
}

// The same stream through a tuner port: live input, the channel keeps the oldest and
// counts the rest as dropped; a RAM port with flow control turned off does the same.
TEST_F(Flow, LiveInputStillDropsAndCounts)
{
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, DMX_PORT_KIND_TUNER, kTuner), 0);
	ram_port(0);
	zo_sim_set_flow_control(DMX_PORT_KIND_RAM, kRam, 0);
	const std::vector<Bytes> s = sections(20, 500);
	const Bytes ts = zotest::packetize_sections(kPid, s, cc_);
	const u32 hTuner = channel(1, kPid, 0, 4096);
	filter(hTuner);
	const u32 hRam = channel(0, kPid, 0, 4096);
	filter(hRam);
	feed(ts);
	put(ts);
	for (u32 h : { hTuner, hRam }) {
		SCOPED_TRACE(h);
		EXPECT_EQ(info(h).u32PiecesPending, 8u);
		EXPECT_EQ(info(h).u32DropRingFull, 12u);
		EXPECT_EQ(drain_units(h), std::vector<Bytes>(s.begin(), s.begin() + 8));
	}
	EXPECT_EQ(counters().u64DropRingFull, 24u);
	EXPECT_EQ(zo_sim_port_held(DMX_PORT_KIND_TUNER, kTuner), 0u);
}

// A consumer that reads nothing: the TS buffer fills and a grant times out instead of
// the data being dropped; closing the channel lets the held input go.
TEST_F(Flow, StoppedConsumerMakesGrantsWaitNotDrop)
{
	constexpr u32 kSize = 64 * 188;
	ram_port(0, kSize);
	const u32 h = channel(0, kPid, 4, 10 * 188);
	const Bytes ts = zotest::packetize_sections(kPid, sections(40, 500), cc_);
	ASSERT_GT(ts.size(), kSize + 10 * 188u);
	commit(Bytes(ts.begin(), ts.begin() + kSize));
	ASSERT_TRUE(wait_held());
	DmxDrvTsBufGrant g = {};
	EXPECT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, kSize - 9 * 188, &g, 30), ZO_SIM_E_TIMEOUT);
	EXPECT_EQ(info(h).u32PiecesPending, 10u);
	EXPECT_EQ(info(h).u32DropRingFull, 0u);

	ASSERT_EQ(ZO_DRV_DMX_CloseChannel(h), 0);
	zo_sim_drain();
	EXPECT_EQ(ts_used(), 0u) << "the input went on once the channel was closed";
	EXPECT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, kSize - 9 * 188, &g, 0), 0);
}

} // namespace
} // namespace simtest
