// PES and ES channels: whole packets, head/body/tail pieces for long packets and at
// the end of the data region, bounded and unbounded packets, the EOS flag, ES pieces
// with their info word, and what loses a packet.
#include "sim_fixture.h"
#include "zo_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace simtest
{
namespace
{

constexpr u16 kPid = 0x0789;
constexpr u32 kHeaderWithPts = 14; // 6 + 3 + 5 bytes of PTS

Bytes payload(size_t n, u8 seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
	return b;
}

std::vector<u32> types(const std::vector<Piece> &pieces)
{
	std::vector<u32> t;
	for (const Piece &p : pieces)
		t.push_back(p.type);
	return t;
}

Bytes joined(const std::vector<Piece> &pieces)
{
	std::vector<Bytes> parts;
	for (const Piece &p : pieces)
		parts.push_back(p.data);
	return zotest::concat(parts);
}

class Pes : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port();
	}
	Bytes packets(const Bytes &pes) { return zotest::packetize_pes(kPid, pes, cc_); }
	// One acquisition of up to 16 pieces, released again.
	std::vector<Piece> acquire_once(u32 h)
	{
		DmxDataBuf b[16] = {};
		u32 got = 0;
		std::vector<Piece> out;
		if (ZO_DRV_DMX_AcquireBuf(h, 16, &got, b, 0) != 0)
			return out;
		for (u32 i = 0; i < got; i++) {
			const u8 *p =
			        host(static_cast<u32>(reinterpret_cast<uintptr_t>(b[i].pu8Data)));
			out.push_back({ Bytes(p, p + b[i].u32Len), b[i].enDataType });
		}
		EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(h, got, b), 0);
		return out;
	}
	u8 cc_ = 0;
};

// A packet longer than a piece (64 KiB, or half the data region when that is less)
// comes as head, body ... tail; one acquisition hands out exactly one packet's pieces.
TEST_F(Pes, LongerThanAPiece)
{
	const u32 big = channel(0, kPid, 1, 1u << 20);
	const Bytes p1 = zotest::make_pes(0xE0, payload(200000, 1), 90000, true);
	const Bytes p2 = zotest::make_pes(0xE0, payload(1000, 2), 93600);
	put(packets(p1));
	put(packets(p2));
	const std::vector<Piece> first = acquire_once(big);
	EXPECT_EQ(types(first),
	          (std::vector<u32>{ DMX_DATA_HEAD, DMX_DATA_BODY, DMX_DATA_BODY, DMX_DATA_TAIL }));
	ASSERT_EQ(first.size(), 4u);
	EXPECT_EQ(first[0].data.size(), ZO_SIM_PES_PIECE_MAX);
	EXPECT_EQ(joined(first), p1);
	const std::vector<Piece> second = acquire_once(big);
	EXPECT_EQ(types(second), std::vector<u32>{ DMX_DATA_WHOLE });
	EXPECT_EQ(joined(second), p2);

	// A 64 KiB region: pieces of at most 32 KiB.
	const u32 small = channel(0, kPid, 1, 1u << 16);
	const Bytes p3 = zotest::make_pes(0xC0, payload(60000, 3), 1234);
	put(packets(p3));
	const std::vector<Piece> third = drain_pieces(small);
	EXPECT_EQ(types(third), (std::vector<u32>{ DMX_DATA_HEAD, DMX_DATA_TAIL }));
	ASSERT_EQ(third.size(), 2u);
	EXPECT_EQ(third[0].data.size(), 32768u);
	EXPECT_EQ(joined(third), p3);
	(void)drain_pieces(big);
}

// A packet that reaches the end of the data region continues at its start: a head
// piece at the region's end, a tail piece at its start.
TEST_F(Pes, CrossingTheRegionEnd)
{
	const u32 h = channel(0, kPid, 1, 16384);
	const ZoSimChannelInfo ci = info(h);
	ASSERT_EQ(ci.u32RegionSize, 16384u);
	const Bytes a = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 1), 1);
	const Bytes b = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 2), 2);
	const Bytes c = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 3), 3);
	ASSERT_EQ(a.size(), 6000u);
	put(packets(a));
	put(packets(b));
	// a goes; b stays, so c must wrap around it.
	DmxDataBuf d[4] = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 4, &got, d, 0), 0);
	ASSERT_EQ(got, 1u);
	const u32 regionStart = static_cast<u32>(reinterpret_cast<uintptr_t>(d[0].pu8Data));
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 1, d), 0);
	put(packets(c));
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 4, &got, d, 0), 0);
	ASSERT_EQ(got, 1u);
	EXPECT_EQ(d[0].enDataType, static_cast<u32>(DMX_DATA_WHOLE));
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 1, d), 0);
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 4, &got, d, 0), 0);
	ASSERT_EQ(got, 2u);
	EXPECT_EQ(d[0].enDataType, static_cast<u32>(DMX_DATA_HEAD));
	EXPECT_EQ(d[1].enDataType, static_cast<u32>(DMX_DATA_TAIL));
	const u32 headAt = static_cast<u32>(reinterpret_cast<uintptr_t>(d[0].pu8Data));
	const u32 tailAt = static_cast<u32>(reinterpret_cast<uintptr_t>(d[1].pu8Data));
	EXPECT_EQ(headAt + d[0].u32Len, regionStart + 16384u)
	        << "the head ends at the region's end";
	EXPECT_EQ(tailAt, regionStart) << "the tail starts at the region's start";
	Bytes whole(host(headAt), host(headAt) + d[0].u32Len);
	whole.insert(whole.end(), host(tailAt), host(tailAt) + d[1].u32Len);
	EXPECT_EQ(whole, c);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 2, d), 0);
}

// The head piece closed at the region's end stays out of sight until the packet's
// tail is in: a packet that the ring can hold is acquired in one go, never as a head
// that a consumer could take alone.
TEST_F(Pes, HeadAtTheRegionEndWaitsForItsTail)
{
	const u32 h = channel(0, kPid, 1, 16384);
	const Bytes a = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 1), 1);
	const Bytes b = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 2), 2);
	const Bytes c = zotest::make_pes(0xE0, payload(6000 - kHeaderWithPts, 3), 3);
	put(packets(a));
	put(packets(b));
	DmxDataBuf d[4] = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 4, &got, d, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, got, d), 0);
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 4, &got, d, 0), 0); // b stays acquired
	ASSERT_EQ(got, 1u);
	// All of c but its last packet: the head at the region's end is closed.
	const Bytes pc = packets(c);
	ASSERT_GT(pc.size(), 188u * 4);
	put(Bytes(pc.begin(), pc.end() - 188));
	EXPECT_EQ(info(h).u32PiecesPending, 0u) << "a head alone is not handed out";
	DmxDataBuf e[4] = {};
	u32 none = 0;
	EXPECT_NE(ZO_DRV_DMX_AcquireBuf(h, 4, &none, e, 0), 0);
	EXPECT_EQ(none, 0u);
	put(Bytes(pc.end() - 188, pc.end()));
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 1, d), 0);
	const std::vector<Piece> pieces = acquire_once(h);
	EXPECT_EQ(types(pieces), (std::vector<u32>{ DMX_DATA_HEAD, DMX_DATA_TAIL }));
	EXPECT_EQ(joined(pieces), c);
}

// A bounded packet ends at its length: payload bytes after it are no part of it.
TEST_F(Pes, BoundedPacketEndsAtItsLength)
{
	const u32 h = channel(0, kPid, 1, 1u << 16);
	const Bytes p = zotest::make_pes(0xC0, payload(86, 9), 500);
	ASSERT_EQ(p.size(), 100u);
	Bytes pl = p;
	pl.resize(184, 0xAB); // junk in the payload after the packet's end
	Bytes ts = zotest::make_packet(kPid, true, 0, pl.data(), pl.size());
	put(ts);
	const std::vector<Piece> got = drain_pieces(h);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(got[0].data, p);
}

// The EOS flag: an unbounded packet without a successor stays until the flag says the
// stream has ended; set before the input, it delivers at the input's end; cleared,
// the engine waits for the next start again.
TEST_F(Pes, EosFlagEndsTheLastPacket)
{
	const u32 h = channel(0, kPid, 1, 1u << 18);
	const Bytes p1 = zotest::make_pes(0xE0, payload(3000, 1), 10, true);
	put(packets(p1));
	EXPECT_EQ(info(h).u32PiecesPending, 0u);
	ASSERT_EQ(ZO_DRV_DMX_SetChannelEosFlag(h, 1), 0);
	EXPECT_TRUE(info(h).bEos);
	std::vector<Piece> got = drain_pieces(h);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(got[0].data, p1);

	const Bytes p2 = zotest::make_pes(0xE0, payload(500, 2), 20, true);
	put(packets(p2));
	got = drain_pieces(h);
	ASSERT_EQ(got.size(), 1u) << "flag still set: delivered when the input ran out";
	EXPECT_EQ(got[0].data, p2);

	ASSERT_EQ(ZO_DRV_DMX_SetChannelEosFlag(h, 0), 0);
	put(packets(zotest::make_pes(0xE0, payload(500, 3), 30, true)));
	EXPECT_EQ(info(h).u32PiecesPending, 0u);
}

// An acquire of up to four pieces waiting on a channel in a thread of its own, with a
// wait far longer than the test's bound: woken() tells whether it came back within
// the bound (else the channel is destroyed to end it).
struct Waiter {
	explicit Waiter(u32 h)
	    : t([this, h] {
		      st = ZO_DRV_DMX_AcquireBuf(h, 4, &got, b, 120000);
		      done = true;
	      })
	{
		// Let it go to sleep first; if it is late it finds the piece at once.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	~Waiter()
	{
		if (t.joinable())
			t.join();
	}
	bool woken(u32 h)
	{
		for (int i = 0; i < 10000 && !done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const bool ok = done;
		if (!ok)
			ZO_DRV_DMX_DestroyChannel(h);
		t.join();
		return ok;
	}
	std::atomic<bool> done{ false };
	s32 st = -1;
	u32 got = 0;
	DmxDataBuf b[4] = {};
	std::thread t;
};

// A consumer already waiting for data is woken by the piece that the EOS flag
// completes while the engine is idle.
TEST_F(Pes, EosFlagWakesAWaitingAcquire)
{
	const u32 h = channel(0, kPid, 1, 1u << 18);
	const Bytes p1 = zotest::make_pes(0xE0, payload(3000, 7), 10, true);
	put(packets(p1));
	ASSERT_EQ(info(h).u32PiecesPending, 0u);
	Waiter w(h);
	ASSERT_EQ(ZO_DRV_DMX_SetChannelEosFlag(h, 1), 0);
	ASSERT_TRUE(w.woken(h));
	ASSERT_EQ(w.st, 0);
	ASSERT_EQ(w.got, 1u);
	const u8 *d = host(static_cast<u32>(reinterpret_cast<uintptr_t>(w.b[0].pu8Data)));
	EXPECT_EQ(Bytes(d, d + w.b[0].u32Len), p1);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 1, w.b), 0);
}

// A packet in assembly that a new PID gives up is withheld: its closed pieces never
// become visible and their room is free again; a consumer already waiting for data is
// woken by the first packet of the new PID, whole.
TEST_F(Pes, PiecesGivenUpByANewPidAreWithheld)
{
	const u32 h = channel(0, kPid, 1, 8192); // pieces of at most 4096
	const Bytes big = zotest::make_pes(0xE0, payload(20000, 8), 10, true);
	const Bytes ts = packets(big);
	put(Bytes(ts.begin(), ts.begin() + 30 * 188)); // about 5500 bytes of it
	ASSERT_EQ(info(h).u32PiecesPending, 0u);
	Waiter w(h);
	ASSERT_EQ(ZO_DRV_DMX_SetChannelPID(h, kPid + 1), 0);
	EXPECT_EQ(info(h).u32PiecesPending, 0u);
	EXPECT_EQ(info(h).u32BytesHeld, 0u) << "the given-up pieces still take room";
	ASSERT_FALSE(w.done.load()) << "woken without data";
	const Bytes next = zotest::make_pes(0xE0, payload(6000, 9), 11);
	u8 cc = 0;
	put(zotest::packetize_pes(kPid + 1, next, cc));
	ASSERT_TRUE(w.woken(h));
	ASSERT_EQ(w.st, 0);
	ASSERT_EQ(w.got, 2u) << "the new packet in its head and tail pieces";
	Bytes joined;
	for (u32 i = 0; i < w.got; i++) {
		const u8 *d = host(static_cast<u32>(reinterpret_cast<uintptr_t>(w.b[i].pu8Data)));
		joined.insert(joined.end(), d, d + w.b[i].u32Len);
	}
	EXPECT_EQ(joined, next);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(h, w.got, w.b), 0);
}

// ES channels hand out the payload without the PES header; the first piece of each
// packet carries the PTS, later pieces and packets without PTS 0xFFFFFFFF. A stream id
// without optional header (private_stream_2) has only the six-byte header.
TEST_F(Pes, EsPiecesAndInfoWord)
{
	const u32 h = channel(0, kPid, 3, 1u << 17); // pieces of at most 64 KiB
	const Bytes big = payload(70000, 4);
	const Bytes small = payload(300, 5);
	const Bytes priv = payload(200, 6);
	Bytes ts = packets(zotest::make_pes(0xE0, big, 0x1ABCDEF01ll, true));
	Bytes more = packets(zotest::make_pes(0xE0, small)); // no PTS
	ts.insert(ts.end(), more.begin(), more.end());
	Bytes p2(6 + priv.size(), 0x00); // start code, private_stream_2, length
	p2[2] = 0x01;
	p2[3] = 0xBF;
	p2[5] = static_cast<u8>(priv.size());
	std::copy(priv.begin(), priv.end(), p2.begin() + 6);
	more = packets(p2);
	ts.insert(ts.end(), more.begin(), more.end());
	put(ts);

	struct Es {
		u32 type, info;
		Bytes data;
	};
	std::vector<Es> es;
	for (;;) {
		DmxDrvEsRec rec = {};
		if (ZO_DRV_DMX_AcquireEs(h, &rec) != 0)
			break;
		const u8 *p = host(rec.au32Word[ZO_SIM_ES_WORD_ADDR]);
		es.push_back({ rec.au32Word[ZO_SIM_ES_WORD_TYPE], rec.au32Word[ZO_SIM_ES_WORD_INFO],
		               Bytes(p, p + rec.au32Word[ZO_SIM_ES_WORD_LEN]) });
		EXPECT_EQ(rec.au32Word[4], 0u);
		ASSERT_EQ(ZO_DRV_DMX_ReleaseEs(h, &rec), 0);
	}
	ASSERT_EQ(es.size(), 4u);
	EXPECT_EQ(es[0].type, static_cast<u32>(DMX_DATA_HEAD));
	EXPECT_EQ(es[0].info, 0xABCDEF01u) << "the PTS's low 32 bits";
	EXPECT_EQ(es[1].type, static_cast<u32>(DMX_DATA_TAIL));
	EXPECT_EQ(es[1].info, 0xFFFFFFFFu);
	Bytes joinedBig = es[0].data;
	joinedBig.insert(joinedBig.end(), es[1].data.begin(), es[1].data.end());
	EXPECT_EQ(joinedBig, big);
	EXPECT_EQ(es[2].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(es[2].info, 0xFFFFFFFFu);
	EXPECT_EQ(es[2].data, small);
	EXPECT_EQ(es[3].data, priv);
	EXPECT_EQ(es[3].info, 0xFFFFFFFFu);
}

// What loses a packet: a start without the PES start code, a continuity gap, a
// scrambled packet. The packets around them arrive.
TEST_F(Pes, LostPackets)
{
	const u32 h = channel(0, kPid, 1, 1u << 18);
	const Bytes good1 = zotest::make_pes(0xC0, payload(500, 1), 1);
	const Bytes good2 = zotest::make_pes(0xC0, payload(500, 2), 2);
	const Bytes good3 = zotest::make_pes(0xC0, payload(500, 3), 3);
	const Bytes good4 = zotest::make_pes(0xC0, payload(500, 4), 4);
	Bytes notPes = good1;
	notPes[2] = 0x02;
	Bytes ts = packets(notPes);
	for (const Bytes *p : { &good1, &good2, &good3, &good4 }) {
		const Bytes more = packets(*p);
		ts.insert(ts.end(), more.begin(), more.end());
	}
	// good2 occupies packets 6-8: drop packet 7. good3 (packets 9-11): scramble 10.
	ASSERT_EQ(ts.size(), 15u * 188);
	ts[10 * 188 + 3] |= 0x80;
	ts.erase(ts.begin() + 7 * 188, ts.begin() + 8 * 188);
	put(ts);
	std::vector<Bytes> got;
	for (const Piece &p : drain_pieces(h)) {
		EXPECT_EQ(p.type, static_cast<u32>(DMX_DATA_WHOLE));
		got.push_back(p.data);
	}
	EXPECT_EQ(got, (std::vector<Bytes>{ good1, good4 }));
	EXPECT_EQ(counters().u64CcErrors, 1u);
	u32 flag = 1;
	ASSERT_EQ(ZO_DRV_DMX_GetScrambledFlag(h, &flag), 0);
	EXPECT_EQ(flag, 0u) << "the last packet was clear";
}

} // namespace
} // namespace simtest
