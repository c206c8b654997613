// Data acquisition: waiting for channels with data, pieces translated through the pool or
// the channel's own buffer, releases, PES assembly, ES pieces.
#include "api_test.h"

using namespace apitest;
using zotest::kPidPat;

namespace
{

constexpr u16 kPidPmt = 0x1000;
constexpr u16 kPidBig = 0x0200;

class DataTest : public OpenApiTest
{
      protected:
	void SetUp() override
	{
		OpenApiTest::SetUp();
		sample_ = zotest::load_sample();
		ASSERT_FALSE(sample_.empty());
		info_ = zotest::sample_info(sample_);
		ASSERT_NE(info_.audio_pid, 0);
	}
	Bytes sample_;
	zotest::SampleInfo info_;
};

// Bounded PES packets of one PID, numbered in their first payload bytes.
std::vector<Bytes> numbered_pes(size_t count, size_t payload, u8 stream_id = 0xC0)
{
	std::vector<Bytes> out;
	for (size_t i = 0; i < count; i++) {
		Bytes pl(payload);
		for (size_t k = 0; k < payload; k++)
			pl[k] = static_cast<u8>(i * 7 + k);
		out.push_back(zotest::make_pes(stream_id, pl, static_cast<int64_t>(9000 * i)));
	}
	return out;
}

Bytes packetize(u16 pid, const std::vector<Bytes> &pes, u8 &cc)
{
	Bytes ts;
	for (const Bytes &p : pes) {
		const Bytes t = zotest::packetize_pes(pid, p, cc);
		ts.insert(ts.end(), t.begin(), t.end());
	}
	return ts;
}

} // namespace

// Sections of the sample, read in place, whichever buffer the driver keeps them in and
// whatever mapping each buffer has.
TEST_F(ApiTest, SectionsAreReadInPlaceThroughPoolAndChannelBuffer)
{
	const Bytes sample = zotest::load_sample();
	const std::vector<Bytes> pat = zotest::parse_sections(sample, kPidPat);
	const std::vector<Bytes> pmt = zotest::parse_sections(sample, kPidPmt);
	ASSERT_GT(pat.size(), 10u);
	ASSERT_GT(pmt.size(), 10u);
	struct Case {
		u32 placement;
		u32 pool_kind;
		u32 chan_kind;
	};
	const Case cases[] = {
		{ ZO_SIM_PLACE_OWN, DMX_MAP_MMZ, DMX_MAP_MMZ },
		{ ZO_SIM_PLACE_POOL, DMX_MAP_MMZ, DMX_MAP_MMZ },
		{ ZO_SIM_PLACE_OWN, DMX_MAP_MMZ, DMX_MAP_SMMU },
		{ ZO_SIM_PLACE_POOL, DMX_MAP_SMMU, DMX_MAP_MMZ },
		{ ZO_SIM_PLACE_OWN, DMX_MAP_SMMU, DMX_MAP_KERNEL },
		{ ZO_SIM_PLACE_POOL, DMX_MAP_KERNEL, DMX_MAP_SMMU },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "placement " << c.placement << " pool kind "
		                                << c.pool_kind << " channel kind " << c.chan_kind);
		zo_sim_reset();
		zo_sim_set_placement(kChanSection, c.placement);
		zo_sim_set_map_kind(ZO_SIM_BUF_POOL, c.pool_kind);
		zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, c.chan_kind);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 hts = open_ts_input();
		const u32 hpat = open_section_channel(0, kPidPat);
		const u32 hpmt = open_section_channel(0, kPidPmt);
		inject(hts, sample);
		EXPECT_EQ(piece_bytes(drain_channel(hpat)), pat);
		EXPECT_EQ(piece_bytes(drain_channel(hpmt, 1)), pmt);
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32PiecesAcquired, 0u);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
	}
}

TEST_F(DataTest, AcquisitionStatusPaths)
{
	const u32 h = open_section_channel(0, kPidPat);
	DmxDataBuf bufs[4] = {};
	u32 n = 0;
	u32 list[4] = {};
	const u32 bad[2] = { h, 0xA2000000u };
	DmxPesBufStatus pst = {};
	DmxEsBuf es = {};
	const char *acq = "ZO_DRV_DMX_AcquireBuf";
	const char *rel = "ZO_DRV_DMX_ReleaseBuf";
	const char *sel = "ZO_DRV_DMX_SelectDataHandle";
	const char *gdh = "ZO_DRV_DMX_GetDataHandle";
	run_cases({
	        { "acquire null count",
	          [&] { return ZO_UNF_DMX_AcquireBuf(h, 4, nullptr, bufs, 0); }, DMX_E_NULL_PTR,
	          acq, false },
	        { "acquire null array", [&] { return ZO_UNF_DMX_AcquireBuf(h, 4, &n, nullptr, 0); },
	          DMX_E_NULL_PTR, acq, false },
	        { "release null array, count 0",
	          [&] { return ZO_UNF_DMX_ReleaseBuf(h, 0, nullptr); }, DMX_E_NULL_PTR, rel,
	          false },
	        { "release count 0", [&] { return ZO_UNF_DMX_ReleaseBuf(h, 0, bufs); }, 0, rel,
	          false },
	        { "data handle null array",
	          [&] { return ZO_UNF_DMX_GetDataHandle(nullptr, &n, 0); }, DMX_E_NULL_PTR, gdh,
	          false },
	        { "data handle null count",
	          [&] { return ZO_UNF_DMX_GetDataHandle(list, nullptr, 0); }, DMX_E_NULL_PTR, gdh,
	          false },
	        { "data handle count 0",
	          [&] {
		          n = 0;
		          return ZO_UNF_DMX_GetDataHandle(list, &n, 0);
	          },
	          DMX_E_BAD_ARG, gdh, false },
	        { "select number 0",
	          [&] { return ZO_UNF_DMX_SelectDataHandle(&h, 0, list, &n, 0); }, DMX_E_BAD_ARG,
	          sel, false },
	        { "select bad handle in list",
	          [&] { return ZO_UNF_DMX_SelectDataHandle(bad, 2, list, &n, 0); }, DMX_E_BAD_ARG,
	          sel, false },
	        { "select null watch",
	          [&] { return ZO_UNF_DMX_SelectDataHandle(nullptr, 1, list, &n, 0); },
	          DMX_E_NULL_PTR, sel, false },
	        { "select null out",
	          [&] { return ZO_UNF_DMX_SelectDataHandle(&h, 1, nullptr, &n, 0); },
	          DMX_E_NULL_PTR, sel, false },
	        { "select null count",
	          [&] { return ZO_UNF_DMX_SelectDataHandle(&h, 1, list, nullptr, 0); },
	          DMX_E_NULL_PTR, sel, false },
	        { "pes status null", [&] { return ZO_MPI_DMX_GetPESBufferStatus(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_GetPESBufferStatus", false },
	        { "acquire es null", [&] { return ZO_UNF_DMX_AcquireEs(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_AcquireEs", false },
	        { "release es null before handle",
	          [&] { return ZO_UNF_DMX_ReleaseEs(0xB1000000u, nullptr); }, DMX_E_NULL_PTR },
	        { "release es bad handle", [&] { return ZO_UNF_DMX_ReleaseEs(0xB1000000u, &es); },
	          DMX_E_BAD_ARG, "ZO_DRV_DMX_ReleaseEs", false },
	});

	// Driver refusals: the status comes back and the count is 0.
	const s32 odd = static_cast<s32>(0x80152222);
	zo_sim_fail_next(acq, 1, odd);
	n = 99;
	EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(h, 4, &n, bufs, 0), odd);
	EXPECT_EQ(n, 0u);
	zo_sim_fail_next(gdh, 1, odd);
	n = 4;
	EXPECT_EQ(ZO_UNF_DMX_GetDataHandle(list, &n, 0), odd);
	EXPECT_EQ(n, 4u);
	zo_sim_fail_next(sel, 1, odd);
	n = 77;
	EXPECT_EQ(ZO_UNF_DMX_SelectDataHandle(&h, 1, list, &n, 0), odd);
	EXPECT_EQ(n, 77u);
	std::memset(&pst, 0x3C, sizeof(pst));
	const DmxPesBufStatus pst0 = pst;
	zo_sim_fail_next("ZO_DRV_DMX_GetPESBufferStatus", 1, odd);
	EXPECT_EQ(ZO_MPI_DMX_GetPESBufferStatus(h, &pst), odd);
	EXPECT_EQ(std::memcmp(&pst, &pst0, sizeof(pst)), 0);

	// Nothing to acquire: no pieces, whatever the driver's answer.
	n = 99;
	ZO_UNF_DMX_AcquireBuf(h, 4, &n, bufs, 0);
	EXPECT_EQ(n, 0u);
}

TEST_F(DataTest, WaitingForChannelsWithData)
{
	const u32 hts = open_ts_input();
	const u32 hpat = open_section_channel(0, kPidPat);
	const u32 hpmt = open_section_channel(0, kPidPmt);
	const u32 hnone = open_section_channel(0, 0x1234);
	// Only the packets of the PAT.
	inject(hts, packets_of(sample_, kPidPat));

	u32 list[8];
	std::fill(std::begin(list), std::end(list), 0x5555u);
	u32 n = 8;
	ASSERT_EQ(ZO_UNF_DMX_GetDataHandle(list, &n, kWaitMs), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(list[0], hpat);

	const u32 watch[3] = { hnone, hpmt, hpat };
	std::fill(std::begin(list), std::end(list), 0x5555u);
	n = 0;
	ASSERT_EQ(ZO_UNF_DMX_SelectDataHandle(watch, 3, list, &n, kWaitMs), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(list[0], hpat);
	EXPECT_EQ(list[1], 0x5555u);

	// A watch list without data: no handle.
	n = 0;
	const s32 st = ZO_UNF_DMX_SelectDataHandle(watch, 2, list, &n, 10);
	EXPECT_TRUE(st != 0 || n == 0);
	drain_channel(hpat);
}

// A release names kernel addresses; one that lies in neither the pool nor the channel's
// buffer refuses the whole release, and nothing goes back to the driver.
TEST_F(DataTest, ReleaseOfAnUnknownAddressIsRefused)
{
	const u32 hts = open_ts_input();
	const u32 h = open_section_channel(0, kPidPat);
	inject(hts, sample_);
	DmxDataBuf bufs[4] = {};
	u32 n = 0;
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 4, &n, bufs, 0), 0);
	ASSERT_EQ(n, 4u);
	DmxDataBuf copy[4];
	std::memcpy(copy, bufs, sizeof(bufs));
	u8 stranger[16] = {};
	bufs[2].pu8Data = stranger;
	const Calls rel("ZO_DRV_DMX_ReleaseBuf");
	EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 4, bufs), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 4, copy), 0);
	EXPECT_EQ(rel.n(), 1u);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.u32PiecesAcquired, 0u);
}

// A release the driver or the memory refuses leaves the caller's descriptors as they
// were, so the same descriptors give the pieces back on the next try. Releases longer
// than one acquisition (two acquisitions at once) included.
TEST_F(DataTest, RefusedReleaseCanBeRepeatedWithTheSameDescriptors)
{
	const u32 hts = open_ts_input();
	const u32 hraw = open_channel(0, info_.video_pid, chan_attr(kChanRaw, 1u << 20));
	inject(hts, sample_);
	struct Case {
		const char *name;
		u32 acquisitions; // of 128 pieces each, released at once
		bool memory;      // the copy's allocation fails, else the driver's release
	};
	const Case cases[] = {
		{ "driver refuses one acquisition", 1, false },
		{ "driver refuses two acquisitions", 2, false },
		{ "no memory for two acquisitions", 2, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<DmxDataBuf> bufs(128 * c.acquisitions);
		u32 total = 0;
		for (u32 k = 0; k < c.acquisitions; k++) {
			u32 n = 0;
			ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(hraw, 128, &n, &bufs[total], 0), 0);
			ASSERT_EQ(n, 128u) << "the sample has enough video packets";
			total += n;
		}
		const std::vector<DmxDataBuf> before = bufs;
		const Calls rel("ZO_DRV_DMX_ReleaseBuf");
		if (c.memory) {
			zo_kfault_kmalloc_nth(1);
			EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hraw, total, bufs.data()), kFail);
			zo_kfault_kmalloc_nth(0);
			EXPECT_EQ(rel.n(), 0u);
		} else {
			zo_sim_fail_next("ZO_DRV_DMX_ReleaseBuf", 1, kInjected);
			EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hraw, total, bufs.data()), kInjected);
		}
		EXPECT_EQ(std::memcmp(bufs.data(), before.data(), sizeof(DmxDataBuf) * total), 0)
		        << "the descriptors are as acquired";
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(hraw, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, total);
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hraw, total, bufs.data()), 0);
		ASSERT_EQ(zo_sim_channel_info(hraw, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, 0u);
	}
}

// ---- PES ---------------------------------------------------------------------------------

// The sample's audio through an assembling PES channel: each acquisition yields one block
// holding one PES packet (the driver hands out one packet at a time); without assembly the
// driver's pieces come one by one.
TEST_F(DataTest, SamplePesWithAndWithoutAssembly)
{
	const std::vector<Bytes> audio = zotest::parse_pes(sample_, info_.audio_pid);
	ASSERT_GT(audio.size(), 10u);
	const u32 hts = open_ts_input();
	const u32 hasm = open_channel(0, info_.audio_pid, chan_attr(kChanPes, 1u << 20));
	const u32 hone = open_channel(0, info_.audio_pid, chan_attr(kChanPes, 1u << 20, 1, 1));
	inject(hts, sample_);
	const size_t kmem = zo_kmem_live();

	const std::vector<Piece> blocks = drain_channel(hasm, 128);
	for (const Piece &b : blocks)
		EXPECT_EQ(b.type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(piece_bytes(blocks), audio);
	EXPECT_EQ(zo_kmem_live(), kmem) << "every block was freed at its release";

	const std::vector<Piece> pieces = drain_channel(hone, 128);
	EXPECT_EQ(piece_bytes(pieces), audio);
	for (const Piece &p : pieces)
		EXPECT_EQ(p.type, static_cast<u32>(DMX_DATA_WHOLE));
}

// A PES larger than a piece comes as head, body and tail pieces: gathered into one block of
// type "whole", or, taken a few at a time, blocks typed from their first and last piece.
TEST_F(DataTest, HeadBodyTailAssembly)
{
	Bytes big_payload(200000);
	for (size_t i = 0; i < big_payload.size(); i++)
		big_payload[i] = static_cast<u8>(i * 31 + (i >> 8));
	const Bytes big = zotest::make_pes(0xE0, big_payload, 90000, true);
	const Bytes next = zotest::make_pes(0xE0, Bytes(1000, 0x55), 93600, true);
	u8 cc = 0;
	const Bytes ts = packetize(kPidBig, { big, next }, cc);

	const u32 hts = open_ts_input();
	const u32 hraw = open_channel(0, kPidBig, chan_attr(kChanPes, 1u << 20, 1, 1));
	const u32 hall = open_channel(0, kPidBig, chan_attr(kChanPes, 1u << 20));
	const u32 hfew = open_channel(0, kPidBig, chan_attr(kChanPes, 1u << 20));
	inject(hts, ts);

	// Without assembly: the pieces as the driver cuts them.
	const std::vector<Piece> raw = drain_channel(hraw, 16);
	ASSERT_GE(raw.size(), 3u);
	EXPECT_EQ(raw.front().type, static_cast<u32>(DMX_DATA_HEAD));
	EXPECT_EQ(raw.back().type, static_cast<u32>(DMX_DATA_TAIL));
	for (size_t i = 1; i + 1 < raw.size(); i++) {
		EXPECT_EQ(raw[i].type, static_cast<u32>(DMX_DATA_BODY));
	}
	EXPECT_EQ(concat(piece_bytes(raw)), big);

	// All at once: one block.
	DmxDataBuf blk[16] = {};
	u32 n = 0;
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(hall, 16, &n, blk, 0), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(blk[0].enDataType, static_cast<u32>(DMX_DATA_WHOLE));
	ASSERT_EQ(blk[0].u32Len, big.size());
	EXPECT_EQ(Bytes(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len), big);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(hall, &info), 0);
	EXPECT_EQ(info.u32PiecesAcquired, 0u) << "the pieces go back inside the acquisition";
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(hall, 1, blk), 0);

	// A few at a time: head alone, then bodies, then the tail.
	ASSERT_GE(raw.size(), 4u) << "need two body pieces";
	Bytes joined;
	const u32 wants[] = { 1, static_cast<u32>(raw.size() - 2), 1 };
	const u32 types[] = { DMX_DATA_HEAD, DMX_DATA_BODY, DMX_DATA_TAIL };
	for (int k = 0; k < 3; k++) {
		SCOPED_TRACE(k);
		n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(hfew, wants[k], &n, blk, 0), 0);
		ASSERT_EQ(n, 1u);
		EXPECT_EQ(blk[0].enDataType, types[k]);
		joined.insert(joined.end(), blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len);
		ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(hfew, 1, blk), 0);
	}
	EXPECT_EQ(joined, big);
}

// A PES packet whose PES_packet_length promises more than arrives before the next
// packet starts is no complete packet: assembly drops and counts it instead of handing
// it out as whole; the driver hands it out as it ended, and the next packet comes whole.
TEST_F(DataTest, PesShorterThanItsLengthFieldIsDropped)
{
	Bytes cut = zotest::make_pes(0xBD, Bytes(1500, 0x31));
	const u32 claimed = 3 + 2000; // flags, header length and 2000 payload bytes
	cut[4] = static_cast<u8>(claimed >> 8);
	cut[5] = static_cast<u8>(claimed);
	const Bytes next = zotest::make_pes(0xBD, Bytes(700, 0x32));
	u8 cc = 0;
	Bytes ts = zotest::packetize_pes(kPidBig, cut, cc);
	const Bytes more = zotest::packetize_pes(kPidBig, next, cc);
	ts.insert(ts.end(), more.begin(), more.end());

	const u32 hts = open_ts_input();
	const u32 hasm = open_channel(0, kPidBig, chan_attr(kChanPes, 1u << 16));
	const u32 hraw = open_channel(0, kPidBig, chan_attr(kChanPes, 1u << 16, 1, 1));
	const u32 dropped = MPIPesGetDropped();
	inject(hts, ts);

	const std::vector<Piece> raw = drain_channel(hraw, 16);
	ASSERT_EQ(raw.size(), 2u);
	EXPECT_EQ(raw[0].data, cut) << "the driver ends the packet where the next begins";
	const std::vector<Piece> blocks = drain_channel(hasm, 16);
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0].type, static_cast<u32>(DMX_DATA_WHOLE));
	EXPECT_EQ(blocks[0].data, next);
	EXPECT_EQ(MPIPesGetDropped(), dropped + 1);
}

// PES packets that cross the end of a small ring come as head and tail; assembled, they
// make one block. One packet is kept in each ring so that the next one runs into its end.
TEST_F(DataTest, PesAcrossTheRingEnd)
{
	const std::vector<Bytes> pes = numbered_pes(12, 6000);
	const u32 hts = open_ts_input();
	const u32 hasm = open_channel(0, kPidBig, chan_attr(kChanPes, 0x4000));
	const u32 hraw = open_channel(0, kPidBig, chan_attr(kChanPes, 0x4000, 1, 1));
	u8 cc = 0;
	int split = 0;
	inject(hts, packetize(kPidBig, { pes[0] }, cc));
	for (size_t i = 1; i <= pes.size(); i++) {
		SCOPED_TRACE(i);
		if (i < pes.size())
			inject(hts, packetize(kPidBig, { pes[i] }, cc));
		// PES i - 1 from the channel without assembly, piece by piece.
		std::vector<Piece> raw;
		for (;;) {
			const std::vector<Piece> one = [&] {
				DmxDataBuf b[1] = {};
				u32 n = 0;
				std::vector<Piece> r;
				if (ZO_UNF_DMX_AcquireBuf(hraw, 1, &n, b, 0) == 0 && n == 1) {
					r.push_back(
					        { Bytes(b[0].pu8Data, b[0].pu8Data + b[0].u32Len),
					          b[0].enDataType });
					EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hraw, 1, b), 0);
				}
				return r;
			}();
			ASSERT_EQ(one.size(), 1u);
			raw.push_back(one[0]);
			if (one[0].type == DMX_DATA_WHOLE || one[0].type == DMX_DATA_TAIL)
				break;
		}
		EXPECT_EQ(concat(piece_bytes(raw)), pes[i - 1]);
		if (raw.size() > 1) {
			split++;
			EXPECT_EQ(raw.front().type, static_cast<u32>(DMX_DATA_HEAD));
			EXPECT_EQ(raw.back().type, static_cast<u32>(DMX_DATA_TAIL));
		}
		// The same PES from the assembling channel: one block, whole.
		DmxDataBuf blk[16] = {};
		u32 n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(hasm, 16, &n, blk, 0), 0);
		ASSERT_EQ(n, 1u);
		EXPECT_EQ(blk[0].enDataType, static_cast<u32>(DMX_DATA_WHOLE));
		EXPECT_EQ(Bytes(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len), pes[i - 1]);
		ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(hasm, 1, blk), 0);
	}
	EXPECT_GT(split, 0) << "some PES must have crossed the ring's end";
}

// A PES packet that begins a few bytes before the end of a channel's ring: the first
// piece, and the first gathered block, still hold the packet's first six bytes (start
// code, stream id, length), however few bytes the ring's end had left, so that a reader
// finds the start code in the head. One packet is left unreleased so that the ring's
// start is taken and the next packet runs into the end.
TEST_F(DataTest, PesHeadKeepsTheStartCodeAtTheRingEnd)
{
	constexpr u32 kRing = 0x1000;
	const size_t overhead = zotest::make_pes(0xE0, {}, 0).size();
	auto pes_of = [&](size_t total, u8 seed) {
		Bytes pl(total - overhead);
		for (size_t k = 0; k < pl.size(); k++)
			pl[k] = static_cast<u8>(seed + k);
		return zotest::make_pes(0xE0, pl, 0);
	};
	struct Case {
		u32 left; // bytes between the packet's start and the ring's end
		u32 option;
		u32 want;
	};
	const Case cases[] = { { 1, 1, 1 }, { 2, 1, 1 }, { 5, 1, 1 }, { 6, 1, 1 },
		               { 1, 0, 1 }, { 2, 0, 1 }, { 5, 0, 16 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "left " << c.left << " option " << c.option << " want " << c.want);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 hts = open_ts_input();
		// The ring is left holding a packet nobody reads while the next comes in.
		zo_sim_set_flow_control(DMX_PORT_KIND_RAM, 0, 0);
		const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, kRing, 1, c.option));
		const Bytes a = pes_of(1000, 1);
		const Bytes b = pes_of(kRing - c.left - a.size(), 2);
		const Bytes next = pes_of(300, 3);
		u8 cc = 0;
		inject(hts, packetize(kPidBig, { a, b }, cc));
		// The first packet is read and released; the second stays in the ring.
		DmxDataBuf buf[16] = {};
		u32 n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, buf, 0), 0);
		ASSERT_EQ(n, 1u);
		ASSERT_EQ(Bytes(buf[0].pu8Data, buf[0].pu8Data + buf[0].u32Len), a);
		ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, buf), 0);
		inject(hts, packetize(kPidBig, { next }, cc));

		std::vector<Piece> got;
		for (int guard = 0; guard < 64; guard++) {
			n = 0;
			if (ZO_UNF_DMX_AcquireBuf(h, c.want, &n, buf, 0) != 0 || n == 0)
				break;
			for (u32 i = 0; i < n; i++)
				got.push_back(
				        { Bytes(buf[i].pu8Data, buf[i].pu8Data + buf[i].u32Len),
				          buf[i].enDataType });
			ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, n, buf), 0);
		}
		// Each packet's first piece or block holds its first six bytes.
		Bytes joined;
		for (const Piece &p : got) {
			if (p.type == DMX_DATA_WHOLE || p.type == DMX_DATA_HEAD) {
				const Bytes &whole = joined.size() < b.size() ? b : next;
				const size_t off = joined.size() < b.size() ? 0 : b.size();
				EXPECT_EQ(joined.size(), off) << "a packet starts where one ended";
				EXPECT_GE(p.data.size(), 6u);
				if (p.data.size() >= 6) {
					EXPECT_TRUE(std::equal(p.data.begin(), p.data.begin() + 6,
					                       whole.begin()));
				}
			}
			joined.insert(joined.end(), p.data.begin(), p.data.end());
		}
		EXPECT_EQ(joined, concat({ b, next }));
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
		EXPECT_EQ(info.u32DropRingFull, 0u);
	}
}

// The channel's counter holds the bytes of the gathered blocks handed out and not yet
// released.
TEST_F(DataTest, PesCounterFollowsTheBlocksHeld)
{
	const std::vector<Bytes> pes = numbered_pes(3, 500);
	u8 cc = 0;
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
	const u32 hsec = open_section_channel(0, kPidPat);
	inject(hts, packetize(kPidBig, pes, cc));
	u32 bytes = 99;
	ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
	EXPECT_EQ(bytes, 0u);

	DmxDataBuf b1[16] = {}, b2[16] = {}, b3[16] = {};
	u32 n = 0;
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, b1, 0), 0);
	ASSERT_EQ(n, 1u);
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, b2, 0), 0);
	ASSERT_EQ(n, 1u);
	ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
	EXPECT_EQ(bytes, pes[0].size() + pes[1].size());
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, b1), 0);
	ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
	EXPECT_EQ(bytes, pes[1].size());
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, b2), 0);
	ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
	EXPECT_EQ(bytes, 0u);

	// A failed assembly leaves the counter as it was.
	zo_kfault_kmalloc_nth(1);
	EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, b3, 0), kFail);
	zo_kfault_kmalloc_nth(0);
	ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
	EXPECT_EQ(bytes, 0u);

	// Channels without assembly never count.
	inject(hts, Bytes(sample_.begin(), sample_.begin() + 188 * 50));
	drain_channel(hsec);
	ASSERT_EQ(DmxGetPesBytes(hsec, &bytes), 0);
	EXPECT_EQ(bytes, 0u);
	EXPECT_EQ(DmxGetPesBytes(0xA1000000u + 96, &bytes), DMX_E_BAD_ARG);
	EXPECT_EQ(DmxGetPesBytes(0xB1000000u, &bytes), DMX_E_BAD_ARG);
	EXPECT_EQ(DmxGetPesBytes(h, nullptr), DMX_E_NULL_PTR);
}

// An assembly whose block cannot be allocated gives its pieces back and fails.
TEST_F(DataTest, AssemblyWithoutMemoryReleasesThePieces)
{
	const std::vector<Bytes> pes = numbered_pes(3, 500);
	u8 cc = 0;
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
	inject(hts, packetize(kPidBig, pes, cc));
	DmxDataBuf blk[16] = {};
	u32 n = 99;
	const Calls rel("ZO_DRV_DMX_ReleaseBuf");
	zo_kfault_kmalloc_nth(1);
	EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(h, 1, &n, blk, 0), kFail);
	zo_kfault_kmalloc_nth(0);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(rel.n(), 1u);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.u32PiecesAcquired, 0u);
	EXPECT_EQ(info.u32PiecesPending, 2u) << "the first PES is gone";
	const std::vector<Piece> rest = drain_channel(h, 1);
	ASSERT_EQ(rest.size(), 2u);
	EXPECT_EQ(rest[0].data, pes[1]);

	// A gathered block is released by freeing it; a null block is refused.
	DmxDataBuf none = { nullptr, 10, 0 };
	EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, &none), DMX_E_NULL_PTR);
}

// A gathered block is given back by what the acquisition knew, not by what the channel
// says at release time: the attribute read failing, the channel switched to pieces, or
// the channel destroyed meanwhile, the block is freed and the counter falls back.
TEST_F(DataTest, GatheredBlockIsFreedWhateverTheChannelSaysAtRelease)
{
	const std::vector<Bytes> pes = numbered_pes(2, 500);
	struct Case {
		const char *name;
		std::function<void(u32)> between;
	};
	const Case cases[] = {
		{ "attribute read fails",
		  [](u32) { zo_sim_fail_next("ZO_DRV_DMX_GetChannelAttr", 100, kInjected); } },
		{ "channel switched to pieces",
		  [](u32 h) {
		          const DmxChanAttr a = chan_attr(kChanPes, 0x10000, 1, 1);
		          EXPECT_EQ(ZO_UNF_DMX_SetChannelAttr(h, &a), 0);
		  } },
		{ "channel destroyed", [](u32 h) { EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0); } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const size_t kmem = zo_kmem_live();
		const u32 hts = open_ts_input();
		const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
		u8 cc = 0;
		inject(hts, packetize(kPidBig, pes, cc));
		DmxDataBuf blk[16] = {};
		u32 n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0), 0);
		ASSERT_EQ(n, 1u);
		const size_t held = zo_kmem_live();
		c.between(h);
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		zo_sim_clear_faults();
		EXPECT_EQ(zo_kmem_live(), held - 1) << "the block is freed";
		u32 bytes = 99;
		ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
		EXPECT_EQ(bytes, 0u);
		// Released once: the same descriptor again is no block any more.
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), DMX_E_BAD_ARG);
		ASSERT_EQ(ZO_UNF_DMX_DestroyTSBuffer(hts), 0);
		(void)ZO_UNF_DMX_DestroyChannel(h);
		EXPECT_EQ(zo_kmem_live(), kmem);
	}
}

// The driver refusing to take the pieces of a gathered block back loses nothing: the
// block is handed out, and the pieces are given back before the channel's next
// acquisition (which waits while the driver still refuses), so the channel goes on.
// Closing or destroying the channel drops what it still held.
TEST_F(DataTest, RefusedReleaseInsideAssemblyDoesNotWedgeTheChannel)
{
	const std::vector<Bytes> pes = numbered_pes(3, 600);
	struct Case {
		const char *name;
		u32 refusals; // releases the driver refuses in a row
	};
	for (const Case &c : { Case{ "refused once", 1 }, Case{ "refused twice", 2 } }) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 hts = open_ts_input();
		const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
		u8 cc = 0;
		inject(hts, packetize(kPidBig, pes, cc));
		zo_sim_fail_next("ZO_DRV_DMX_ReleaseBuf", c.refusals, kInjected);
		std::vector<Bytes> got;
		for (int k = 0; k < 8 && got.size() < pes.size(); k++) {
			DmxDataBuf blk[16] = {};
			u32 n = 0;
			const s32 st = ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0);
			if (st != 0) {
				EXPECT_EQ(st, kInjected);
				EXPECT_EQ(n, 0u);
				continue;
			}
			ASSERT_EQ(n, 1u);
			got.emplace_back(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len);
			ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		}
		EXPECT_EQ(got, pes);
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, 0u);
	}
	// Held pieces of a channel that is then closed are dropped with the driver's.
	const u32 h2 = open_channel(1, kPidBig, chan_attr(kChanPes, 0x10000));
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(1, kRamPort), 0);
	const u32 hts = 0x000A0400u;
	u8 cc = 0;
	inject(hts, packetize(kPidBig, pes, cc));
	zo_sim_fail_next("ZO_DRV_DMX_ReleaseBuf", 1, kInjected);
	DmxDataBuf blk[16] = {};
	u32 n = 0;
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h2, 16, &n, blk, 0), 0);
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h2, 1, blk), 0);
	ASSERT_EQ(ZO_UNF_DMX_CloseChannel(h2), 0);
	ASSERT_EQ(ZO_UNF_DMX_OpenChannel(h2), 0);
	inject(hts, packetize(kPidBig, { pes[0] }, cc));
	n = 0;
	ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h2, 16, &n, blk, 0), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(Bytes(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len), pes[0]);
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h2, 1, blk), 0);
}

// A refused give-back of gathered pieces needs no memory to be kept: with the driver
// refusing and an allocation failing in the same acquisition, the pieces still go back
// before the next acquisition, the channel carries on and nothing stays allocated. When
// the block itself cannot be allocated, that one PES is reported lost (-1) and the rest
// still arrives.
TEST_F(DataTest, RefusedReleaseWithoutMemoryDoesNotWedgeTheChannel)
{
	const std::vector<Bytes> pes = numbered_pes(4, 600);
	struct Case {
		const char *name;
		unsigned kmalloc_nth; // allocation of the first acquisition that fails
		s32 first_status;     // what that acquisition returns
		size_t lost;          // PES packets lost at its start
	};
	const Case cases[] = {
		{ "allocation after the block fails", 2, 0, 0 },
		{ "block allocation fails", 1, kFail, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const size_t kmem = zo_kmem_live();
		const u32 hts = open_ts_input();
		const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
		u8 cc = 0;
		inject(hts, packetize(kPidBig, pes, cc));

		std::vector<Bytes> got;
		DmxDataBuf blk[16] = {};
		u32 n = 99;
		zo_sim_fail_next("ZO_DRV_DMX_ReleaseBuf", 1, kInjected);
		zo_kfault_kmalloc_nth(c.kmalloc_nth);
		const s32 st = ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0);
		zo_kfault_kmalloc_nth(0);
		EXPECT_EQ(st, c.first_status);
		if (st == 0) {
			ASSERT_EQ(n, 1u);
			got.emplace_back(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len);
			ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		} else {
			EXPECT_EQ(n, 0u);
		}
		for (int k = 0; k < 8 && got.size() + c.lost < pes.size(); k++) {
			n = 0;
			ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, blk, 0), 0);
			ASSERT_EQ(n, 1u);
			got.emplace_back(blk[0].pu8Data, blk[0].pu8Data + blk[0].u32Len);
			ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk), 0);
		}
		EXPECT_EQ(got,
		          std::vector<Bytes>(pes.begin() + static_cast<long>(c.lost), pes.end()));
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
		EXPECT_EQ(info.u32PiecesAcquired, 0u);
		EXPECT_EQ(info.u32PiecesPending, 0u);
		u32 bytes = 99;
		ASSERT_EQ(DmxGetPesBytes(h, &bytes), 0);
		EXPECT_EQ(bytes, 0u);
		ASSERT_EQ(ZO_UNF_DMX_DestroyTSBuffer(hts), 0);
		ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
		EXPECT_EQ(zo_kmem_live(), kmem);
	}
}

// Blocks the caller never gave back are freed by DeInit: nothing stays allocated.
TEST_F(DataTest, DeInitFreesBlocksNeverReleased)
{
	const std::vector<Bytes> pes = numbered_pes(3, 700);
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, kPidBig, chan_attr(kChanPes, 0x10000));
	u8 cc = 0;
	inject(hts, packetize(kPidBig, pes, cc));
	DmxDataBuf blk[3][1] = {};
	for (auto &b : blk) {
		u32 n = 0;
		ASSERT_EQ(ZO_UNF_DMX_AcquireBuf(h, 16, &n, b, 0), 0);
		ASSERT_EQ(n, 1u);
	}
	ASSERT_EQ(ZO_UNF_DMX_ReleaseBuf(h, 1, blk[1]), 0) << "any block first, not only the oldest";
	ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
}

// ---- ES ------------------------------------------------------------------------------------

namespace
{

// Payload of a PES packet (after its header) and its PTS, low 32 bits (0xFFFFFFFF: none).
std::pair<Bytes, u32> es_of(const Bytes &pes)
{
	const size_t hdr = 9 + pes[8];
	u32 pts = 0xFFFFFFFFu;
	if (pes[7] & 0x80) {
		const u8 *p = &pes[9];
		const u64 v = (u64((p[0] >> 1) & 7) << 30) | (u64(p[1]) << 22) |
		              (u64(p[2] >> 1) << 15) | (u64(p[3]) << 7) | (p[4] >> 1);
		pts = static_cast<u32>(v);
	}
	return { Bytes(pes.begin() + hdr, pes.end()), pts };
}

} // namespace

// ES pieces of the sample's audio: inside the channel's buffer, with the PTS of their PES
// on the first piece of each.
TEST_F(DataTest, EsPiecesOfTheSample)
{
	const std::vector<Bytes> audio = zotest::parse_pes(sample_, info_.audio_pid);
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, info_.audio_pid, chan_attr(kChanAudioEs, 1u << 20));
	inject(hts, sample_);
	Bytes got, want;
	std::vector<u32> infos, want_infos;
	for (const Bytes &p : audio) {
		const auto [es, pts] = es_of(p);
		want.insert(want.end(), es.begin(), es.end());
		want_infos.push_back(pts);
	}
	for (;;) {
		DmxEsBuf es = {};
		u8 extra[20];
		std::memset(extra, 0xFF, sizeof(extra));
		if (ZO_MPI_DMX_AcquireEs(h, &es, extra) != 0)
			break;
		for (u8 b : extra)
			ASSERT_EQ(b, 0);
		got.insert(got.end(), es.pu8Buf, es.pu8Buf + es.u32Len);
		if (es.u32EsInfo != 0xFFFFFFFFu)
			infos.push_back(es.u32EsInfo);
		ASSERT_EQ(ZO_UNF_DMX_ReleaseEs(h, &es), 0);
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(infos, want_infos);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.u32PiecesAcquired, 0u);
}

// A piece may end at the very end of the channel's buffer; a release must start strictly
// inside it. Pieces kept in the pool are not the channel's: they are refused.
TEST_F(DataTest, EsPiecesAtTheEndOfTheBuffer)
{
	const u32 size = 0x4000;
	const std::vector<Bytes> pes = numbered_pes(10, 5000);
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, kPidBig, chan_attr(kChanAudioEs, size));
	u8 cc = 0;
	inject(hts, packetize(kPidBig, { pes[0] }, cc));
	u8 *start = nullptr;
	int at_end = 0;
	Bytes got, want;
	for (size_t i = 1; i <= pes.size(); i++) {
		SCOPED_TRACE(i);
		if (i < pes.size())
			inject(hts, packetize(kPidBig, { pes[i] }, cc));
		const Bytes es_bytes = es_of(pes[i - 1]).first;
		want.insert(want.end(), es_bytes.begin(), es_bytes.end());
		// The pieces of PES i - 1; the ring keeps PES i.
		while (got.size() < want.size()) {
			DmxEsBuf es = {};
			ASSERT_EQ(ZO_UNF_DMX_AcquireEs(h, &es), 0);
			if (!start)
				start = es.pu8Buf; // the first piece of an empty ring is at its
				                   // start
			ASSERT_GE(es.pu8Buf, start);
			const size_t end = static_cast<size_t>(es.pu8Buf - start) + es.u32Len;
			ASSERT_LE(end, size);
			if (end == size) {
				at_end++;
				const Calls rel("ZO_DRV_DMX_ReleaseEs");
				const DmxEsBuf past = { start + size, 1, 0 };
				EXPECT_EQ(ZO_UNF_DMX_ReleaseEs(h, &past), kFail);
				const DmxEsBuf before = { start - 1, 1, 0 };
				EXPECT_EQ(ZO_UNF_DMX_ReleaseEs(h, &before), kFail);
				EXPECT_EQ(rel.n(), 0u);
			}
			got.insert(got.end(), es.pu8Buf, es.pu8Buf + es.u32Len);
			ASSERT_EQ(ZO_UNF_DMX_ReleaseEs(h, &es), 0);
		}
	}
	EXPECT_EQ(got, want);
	EXPECT_GT(at_end, 0) << "no piece ended at the buffer's end";
}

TEST_F(DataTest, EsStatusPaths)
{
	const u32 hts = open_ts_input();
	u8 cc = 0;
	const s32 odd = static_cast<s32>(0x80155555);
	const u32 h = open_channel(0, kPidBig, chan_attr(kChanAudioEs, 0x10000));
	inject(hts, packetize(kPidBig, numbered_pes(2, 1000), cc));
	DmxEsBuf es = { reinterpret_cast<u8 *>(0x10), 0x20, 0x30 };
	u8 extra[20];
	std::memset(extra, 0xFF, sizeof(extra));
	zo_sim_fail_next("ZO_DRV_DMX_AcquireEs", 1, odd);
	EXPECT_EQ(ZO_MPI_DMX_AcquireEs(h, &es, extra), odd);
	EXPECT_EQ(es.pu8Buf, reinterpret_cast<u8 *>(0x10));
	EXPECT_EQ(es.u32Len, 0x20u);
	for (u8 b : extra)
		EXPECT_EQ(b, 0) << "the optional record is zeroed first";
	ASSERT_EQ(ZO_UNF_DMX_AcquireEs(h, &es), 0);
	zo_sim_fail_next("ZO_DRV_DMX_ReleaseEs", 1, odd);
	EXPECT_EQ(ZO_UNF_DMX_ReleaseEs(h, &es), odd);
	EXPECT_EQ(ZO_UNF_DMX_ReleaseEs(h, &es), 0);

	// An ES channel whose pieces lie in the pool: the pool is not consulted.
	zo_sim_set_placement(kChanAudioEs, ZO_SIM_PLACE_POOL);
	const u32 hp = open_channel(0, kPidBig + 1, chan_attr(kChanAudioEs, 0x10000));
	inject(hts, packetize(kPidBig + 1, numbered_pes(2, 1000), cc));
	DmxEsBuf pe = { reinterpret_cast<u8 *>(0x10), 0x20, 0x30 };
	EXPECT_EQ(ZO_UNF_DMX_AcquireEs(hp, &pe), kFail);
	EXPECT_EQ(pe.pu8Buf, reinterpret_cast<u8 *>(0x10));
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(hp, &info), 0);
	EXPECT_EQ(info.u32PiecesAcquired, 1u) << "the piece stays acquired";
}
