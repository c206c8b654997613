// The sample stream, made by a real muxer, through the engine: what each channel type
// delivers is checked against the independent parsers of ts_build.
#include "sim_fixture.h"

#include <tuple>

namespace simtest
{
namespace
{

// Header length of a PES packet with an optional header, and its PTS (-1: none).
size_t pes_header_len(const Bytes &pes)
{
	return 9u + pes[8];
}
int64_t pes_pts(const Bytes &pes)
{
	if (!(pes[7] & 0x80))
		return -1;
	const uint8_t *h = pes.data() + 9;
	return (int64_t((h[0] >> 1) & 7) << 30) | (int64_t(h[1]) << 22) |
	       (int64_t(h[2] >> 1) << 15) | (int64_t(h[3]) << 7) | (h[4] >> 1);
}

// Last PCR of a PID, in 27 MHz units, from the adaptation fields.
uint64_t last_pcr(const Bytes &ts, uint16_t pid, size_t *count)
{
	uint64_t pcr = 0;
	*count = 0;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
		const uint8_t *p = &ts[i];
		if (zotest::packet_pid(p) != pid || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
			continue;
		const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
		                      (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
		pcr = base * 300 + (((p[10] & 1u) << 8) | p[11]);
		++*count;
	}
	return pcr;
}

// Rebuilds whole units from typed pieces; fails the test on a broken sequence.
std::vector<Bytes> join_pieces(const std::vector<Piece> &pieces)
{
	std::vector<Bytes> out;
	Bytes open;
	bool in = false;
	for (const Piece &p : pieces) {
		switch (p.type) {
		case DMX_DATA_WHOLE:
			EXPECT_FALSE(in);
			out.push_back(p.data);
			in = false;
			break;
		case DMX_DATA_HEAD:
			EXPECT_FALSE(in);
			open = p.data;
			in = true;
			break;
		case DMX_DATA_BODY:
		case DMX_DATA_TAIL:
			EXPECT_TRUE(in);
			open.insert(open.end(), p.data.begin(), p.data.end());
			if (p.type == DMX_DATA_TAIL) {
				out.push_back(open);
				in = false;
			}
			break;
		default:
			ADD_FAILURE() << "piece type " << p.type;
		}
	}
	EXPECT_FALSE(in) << "a packet without its tail";
	return out;
}

class Sample : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		load();
	}
	void load()
	{
		ts = zotest::load_sample();
		si = zotest::sample_info(ts);
		ASSERT_NE(si.pmt_pid, 0);
		ASSERT_NE(si.video_pid, 0);
		ASSERT_NE(si.audio_pid, 0);
		ASSERT_NE(si.pcr_pid, 0);
	}
	Bytes ts;
	zotest::SampleInfo si;
};

// PAT, PMT and SDT through a TS buffer on a RAM port, in grants of odd sizes: each
// section channel gives back exactly the sections the reference parser finds, and
// the port counts every packet.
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
		EXPECT_EQ(info(hs[i]).u32TsCount, zotest::count_packets(ts, pids[i]));
	}
	const ZoSimCounters c = counters();
	EXPECT_EQ(c.u64Packets, ts.size() / 188);
	EXPECT_EQ(c.u64SyncLoss, 0u);
	EXPECT_EQ(c.u64CcErrors, 0u);
	EXPECT_EQ(c.u64DropRingFull, 0u);
	u32 n = 0;
	ASSERT_EQ(ZO_DRV_DMX_RamPortGetPacketNum(kRam, &n), 0);
	EXPECT_EQ(n, ts.size() / 188);
}

// Video and audio PES channels give the PES packets of the reference parser. The last
// video packet has no length and no successor: it comes once the EOS flag says the
// stream has ended.
TEST_F(Sample, PesPacketsOfVideoAndAudio)
{
	ram_port();
	const u32 hv = channel(0, si.video_pid, 1, 1u << 20);
	const u32 ha = channel(0, si.audio_pid, 1, 1u << 20);
	put(ts, 4093);
	std::vector<Bytes> video = join_pieces(drain_pieces(hv));
	const std::vector<Bytes> wantVideo = zotest::parse_pes(ts, si.video_pid);
	ASSERT_EQ(video.size() + 1, wantVideo.size()) << "the unbounded last packet waits";
	EXPECT_EQ(join_pieces(drain_pieces(ha)), zotest::parse_pes(ts, si.audio_pid));

	ASSERT_EQ(ZO_DRV_DMX_SetChannelEosFlag(hv, 1), 0);
	const std::vector<Bytes> last = join_pieces(drain_pieces(hv));
	ASSERT_EQ(last.size(), 1u);
	video.push_back(last[0]);
	EXPECT_EQ(video, wantVideo);
	EXPECT_EQ(info(hv).u32DropRingFull, 0u);
}

// Audio ES pieces carry the PES payload without its header, the first piece of each
// packet with the PTS as info word; AcquireEs hands them out one by one.
TEST_F(Sample, AudioEsWithPts)
{
	ram_port();
	const u32 h = channel(0, si.audio_pid, 2, 1u << 20);
	put(ts);
	const std::vector<Bytes> pes = zotest::parse_pes(ts, si.audio_pid);
	size_t k = 0;
	Bytes open;
	for (;;) {
		DmxDrvEsRec rec = {};
		if (ZO_DRV_DMX_AcquireEs(h, &rec) != 0)
			break;
		const u32 type = rec.au32Word[ZO_SIM_ES_WORD_TYPE];
		const u8 *p = host(rec.au32Word[ZO_SIM_ES_WORD_ADDR]);
		ASSERT_LT(k, pes.size());
		if (type == DMX_DATA_WHOLE || type == DMX_DATA_HEAD) {
			const int64_t pts = pes_pts(pes[k]);
			ASSERT_GE(pts, 0);
			EXPECT_EQ(rec.au32Word[ZO_SIM_ES_WORD_INFO], static_cast<u32>(pts));
			open.clear();
		} else {
			EXPECT_EQ(rec.au32Word[ZO_SIM_ES_WORD_INFO], 0xFFFFFFFFu);
		}
		open.insert(open.end(), p, p + rec.au32Word[ZO_SIM_ES_WORD_LEN]);
		if (type == DMX_DATA_WHOLE || type == DMX_DATA_TAIL) {
			const Bytes &w = pes[k];
			EXPECT_EQ(open, Bytes(w.begin() + pes_header_len(w), w.end()))
			        << "packet " << k;
			k++;
		}
		ASSERT_EQ(ZO_DRV_DMX_ReleaseEs(h, &rec), 0);
	}
	EXPECT_EQ(k, pes.size());
}

// Raw channels of every PID of the sample give back its packets unchanged, and a
// channel that keeps no data (output mode 2) still counts them.
TEST_F(Sample, RawPacketsOfEveryPid)
{
	const u16 pids[] = { zotest::kPidPat, si.pmt_pid, si.video_pid, si.audio_pid,
		             zotest::kPidNull };
	std::vector<u32> hs;
	for (u16 pid : pids)
		hs.push_back(channel(0, pid, 4, 1u << 20));
	const u32 hDecoder = channel(0, si.video_pid, 4, 1u << 16, 0, 2);
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_TUNER, kTuner), 0);
	feed(ts);
	for (size_t i = 0; i < hs.size(); i++) {
		SCOPED_TRACE(pids[i]);
		Bytes want;
		for (size_t k = 0; k < ts.size(); k += 188)
			if (zotest::packet_pid(&ts[k]) == pids[i])
				want.insert(want.end(), ts.begin() + k, ts.begin() + k + 188);
		const std::vector<Piece> pieces = drain_pieces(hs[i]);
		EXPECT_EQ(pieces.size(), want.size() / 188);
		Bytes got;
		for (const Piece &p : pieces)
			got.insert(got.end(), p.data.begin(), p.data.end());
		EXPECT_EQ(got, want);
	}
	EXPECT_EQ(info(hDecoder).u32TsCount, zotest::count_packets(ts, si.video_pid));
	EXPECT_EQ(info(hDecoder).u32PiecesPending, 0u);
	u32 tuner = 0, extra = 1;
	ASSERT_EQ(ZO_DRV_DMX_TunerPortGetPacketNum(kTuner, &tuner, &extra), 0);
	EXPECT_EQ(tuner, ts.size() / 188);
	EXPECT_EQ(extra, 0u);
}

// Two demuxes on one port each see the whole stream.
TEST_F(Sample, TwoDemuxesShareAPort)
{
	ram_port(0);
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, DMX_PORT_KIND_RAM, kRam), 0);
	const u32 h0 = channel(0, si.pmt_pid, 0);
	const u32 h1 = channel(1, si.pmt_pid, 0);
	filter(h0);
	filter(h1);
	const u32 a1 = channel(1, si.audio_pid, 1, 1u << 20);
	put(ts);
	const std::vector<Bytes> want = zotest::parse_sections(ts, si.pmt_pid);
	EXPECT_EQ(drain_units(h0), want);
	EXPECT_EQ(drain_units(h1), want);
	EXPECT_EQ(join_pieces(drain_pieces(a1)), zotest::parse_pes(ts, si.audio_pid));
	u32 kind = 9, index = 9;
	ASSERT_EQ(ZO_DRV_DMX_GetPortId(1, &kind, &index), 0);
	EXPECT_EQ(kind, static_cast<u32>(DMX_PORT_KIND_RAM));
	EXPECT_EQ(index, kRam);
}

// A PCR channel on the sample's PCR PID reports the stream's last PCR; the SCR is the
// system clock and moves on.
TEST_F(Sample, PcrChannelFollowsThePcrPid)
{
	ram_port();
	u32 hPcr = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hPcr, 0), 0);
	EXPECT_NE(hPcr, 0u);
	ASSERT_EQ(ZO_DRV_DMX_PcrPidSet(hPcr, si.pcr_pid), 0);
	u32 pid = 0;
	ASSERT_EQ(ZO_DRV_DMX_PcrPidGet(hPcr, &pid), 0);
	EXPECT_EQ(pid, si.pcr_pid);
	put(ts);
	size_t n = 0;
	const uint64_t want = last_pcr(ts, si.pcr_pid, &n);
	EXPECT_GT(n, 0u);
	u64 pcr = 0, scr1 = 0, scr2 = 0;
	EXPECT_EQ(ZO_DRV_DMX_PcrScrGet(hPcr, &pcr, &scr1), 0);
	EXPECT_EQ(pcr, want);
	ZoSimPcrInfo pi;
	EXPECT_EQ(zo_sim_pcr_info(hPcr, &pi), 0);
	EXPECT_EQ(pi.u32PcrCount, n);
	// The largest PCR there is: all 42 bits of it come through.
	put(zotest::make_pcr_packet(si.pcr_pid, 0, 0x1FFFFFFFFull, 299));
	EXPECT_EQ(ZO_DRV_DMX_PcrScrGet(hPcr, &pcr, &scr2), 0);
	EXPECT_EQ(pcr, 0x1FFFFFFFFull * 300 + 299);
	EXPECT_GE(scr2, scr1);
	EXPECT_EQ(ZO_DRV_DMX_DestroyPcrChannel(hPcr), 0);
	EXPECT_EQ(ZO_DRV_DMX_PcrPidGet(hPcr, &pid), ZO_SIM_E_BAD_HANDLE);
}

// Data placement and mapping kind: with every kind of mapping, and with the data in
// the channel's own buffer or in the pool, the bytes read through the mapping are the
// sections and PES packets of the sample, and each address lies in the buffer it must.
class Placement : public Sample, public ::testing::WithParamInterface<std::tuple<u32, u32>>
{
      protected:
	void SetUp() override
	{
		init_in_setup_ = false;
		SimTest::SetUp();
		const auto [place, kind] = GetParam();
		zo_sim_set_map_kind(ZO_SIM_BUF_POOL, kind);
		zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, kind);
		zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, kind);
		for (u32 t = 0; t < 6; t++)
			zo_sim_set_placement(t, place);
		init();
		load();
	}
};

TEST_P(Placement, DataReadThroughEitherMapping)
{
	const auto [place, kind] = GetParam();
	EXPECT_EQ(pool_.enMapKind, kind);
	ram_port();
	const u32 hs = channel(0, si.pmt_pid, 0, 1u << 16, 3);
	filter(hs);
	const u32 hp = channel(0, si.audio_pid, 1, 1u << 16);
	put(ts, 1u << 16);
	const ZoSimChannelInfo is = info(hs);
	EXPECT_EQ(is.bInPool, place == ZO_SIM_PLACE_POOL);
	// Check the addresses before reading: pieces lie in the pool or in the own buffer.
	DmxDataBuf b = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(hs, 1, &got, &b, 0), 0);
	const u32 dev = static_cast<u32>(reinterpret_cast<uintptr_t>(b.pu8Data));
	const bool inPool = dev >= pool_.u32DevAddr && dev - pool_.u32DevAddr < pool_.u32Size;
	EXPECT_EQ(inPool, place == ZO_SIM_PLACE_POOL);
	const u8 *p = host(dev);
	std::vector<Bytes> sections = { Bytes(p, p + b.u32Len) };
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(hs, got, &b), 0);
	for (Bytes &s : drain_units(hs))
		sections.push_back(std::move(s));
	EXPECT_EQ(sections, zotest::parse_sections(ts, si.pmt_pid));
	EXPECT_EQ(join_pieces(drain_pieces(hp)), zotest::parse_pes(ts, si.audio_pid));
}

std::string placement_name(const ::testing::TestParamInfo<std::tuple<u32, u32>> &i)
{
	static const char *const kKinds[] = { "mmz", "smmu", "kernel" };
	return std::string(std::get<0>(i.param) ? "pool_" : "own_") + kKinds[std::get<1>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(KindsAndPlaces, Placement,
                         ::testing::Combine(::testing::Values(ZO_SIM_PLACE_OWN, ZO_SIM_PLACE_POOL),
                                            ::testing::Values(DMX_MAP_MMZ, DMX_MAP_SMMU,
                                                              DMX_MAP_KERNEL)),
                         placement_name);

} // namespace
} // namespace simtest
