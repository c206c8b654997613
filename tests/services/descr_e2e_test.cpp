// Descrambling end to end through the exported interface: the sample scrambled here
// (libdvbcsa, nettle) with control words that change along the stream in both parities,
// fed through an injection buffer; the consumer's section and PES filters and a record
// of the program's PIDs get exactly the clear stream.
#include "descr_harness.h"
#include "flt_harness.h"
#include "sim_ext_util.h"

#include <functional>
#include <set>

namespace
{

using zotest::Bytes;

constexpr u32 kSlot = 9;
constexpr size_t kSegments = 4; // even, odd, even, odd: a new control word for each

struct CipherCase {
	const char *name;
	u32 type; // cipher the sim gives the slot's descrambler
	std::function<void(const std::vector<u16> &)> prepare;
};
void PrintTo(const CipherCase &c, std::ostream *os)
{
	*os << c.name;
}

void add_all(s32 index, const std::vector<u16> &pids)
{
	for (u16 pid : pids)
		ASSERT_EQ(zoka_descr_attach_pid(index, pid), 0);
}

const CipherCase kCases[] = {
	{ "Csa2", ZO_SIM_DESCR_CSA2, [](const std::vector<u16> &pids) { add_all(kSlot, pids); } },
	{ "Aes128Cbc", ZO_SIM_DESCR_AES_CBC,
	  [](const std::vector<u16> &pids) {
	          add_all(kSlot, pids);
	          ASSERT_EQ(zoka_descr_set_mode(kSlot, 2, 1), 0);
	  } },
	{ "DesEcbBySlotForm", ZO_SIM_DESCR_DES_ECB,
	  [](const std::vector<u16> &pids) { add_all(256 + kSlot, pids); } },
};

class DescrEndToEnd : public flt::ServiceTest, public ::testing::WithParamInterface<CipherCase>
{
      protected:
	void SetUp() override
	{
		descr::fresh_slots();
		flt::ServiceTest::SetUp();
	}
	// The slot's descrambler lives on in the driver; the sim's reset frees it.
	void TearDown() override
	{
		flt::ServiceTest::TearDown();
		zo_sim_reset();
	}
	// Everything the record channel holds now, released again.
	void drain_record(u32 hRec, Bytes &out)
	{
		for (;;) {
			DmxRecData d = {};
			const s32 st = ZO_UNF_DMX_AcquireRecData(hRec, &d, 0);
			if (st == DMX_E_TIMEOUT)
				return;
			ASSERT_EQ(st, 0);
			out.insert(out.end(), d.pu8Data, d.pu8Data + d.u32Len);
			ASSERT_EQ(ZO_UNF_DMX_ReleaseRecData(hRec, &d), 0);
		}
	}
};

Bytes packets_of_pids(const Bytes &ts, const std::set<u16> &pids)
{
	Bytes out;
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket)
		if (pids.count(zotest::packet_pid(&ts[i])))
			out.insert(out.end(), ts.begin() + i, ts.begin() + i + zotest::kTsPacket);
	return out;
}

// The PES blocks back to back are the clear PES packets in order; the last may still
// wait for the start of the next one.
void expect_pes(const std::vector<Bytes> &blocks, const Bytes &clear, u16 pid)
{
	Bytes got, all, all_but_last;
	for (const Bytes &b : blocks)
		got.insert(got.end(), b.begin(), b.end());
	const std::vector<Bytes> pes = zotest::parse_pes(clear, pid);
	ASSERT_GE(pes.size(), 2u);
	for (size_t i = 0; i < pes.size(); i++) {
		all.insert(all.end(), pes[i].begin(), pes[i].end());
		if (i + 1 < pes.size())
			all_but_last = all;
	}
	ASSERT_GE(got.size(), all_but_last.size()) << "PID " << pid;
	ASSERT_LE(got.size(), all.size()) << "PID " << pid;
	EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "PID " << pid;
}

TEST_P(DescrEndToEnd, FiltersAndRecordGetTheClearStream)
{
	const CipherCase &c = GetParam();
	const Bytes clear = zotest::load_sample();
	ASSERT_FALSE(clear.empty());
	const zotest::SampleInfo info = zotest::sample_info(clear);
	const std::vector<u16> pids = { info.video_pid, info.audio_pid, info.pmt_pid };

	// The consumer's filters on demux 0: the PMT sections, video and audio PES.
	SecFilterReq sec;
	std::memset(&sec, 0, sizeof(sec));
	sec.s32Filterid = 1;
	sec.u32Enable = 1;
	sec.u16Pid = info.pmt_pid;
	ASSERT_EQ(zoka_section_filter_start(&sec), 0);
	PesFilterReq pes[2];
	for (u32 i = 0; i < 2; i++) {
		std::memset(&pes[i], 0, sizeof(pes[i]));
		pes[i].s32Filterid = static_cast<s32>(2 + i);
		pes[i].u16Pid = i == 0 ? info.video_pid : info.audio_pid;
		pes[i].u32Enable = 1;
		pes[i].u32PesType = 20;
		ASSERT_EQ(zoka_pes_filter_start(&pes[i]), 0);
	}
	// A record of the program's PIDs after descrambling, through the demux API.
	DmxRecAttr ra = {};
	ra.u32DmxId = 0;
	ra.u32RecBufSize = 4u << 20;
	ra.au32RecOption[ZO_SIM_REC_OPT_STAGE] = ZO_SIM_REC_STAGE_DESCRAMBLED;
	u32 hRec = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateRecChn(&ra, &hRec), 0);
	for (u16 pid : pids) {
		u32 hPid = 0;
		ASSERT_EQ(ZO_UNF_DMX_AddRecPid(hRec, pid, &hPid), 0);
	}
	ASSERT_EQ(ZO_UNF_DMX_StartRecChn(hRec), 0);

	c.prepare(pids);
	ASSERT_NE(descr::slot(kSlot).hKey, 0u);

	// Segment s of the stream is scrambled with control word s in parity s % 2.
	u8 cw[kSegments][8];
	for (size_t s = 0; s < kSegments; s++)
		for (size_t k = 0; k < 8; k++)
			cw[s][k] = static_cast<u8>(0x11 * (s + 1) + k * 0x1D);
	Bytes ts = clear;
	const size_t packets = ts.size() / zotest::kTsPacket;
	std::vector<Bytes> segment(kSegments);
	for (size_t i = 0; i < packets; i++) {
		u8 *p = &ts[i * zotest::kTsPacket];
		const size_t s = i * kSegments / packets;
		if (std::find(pids.begin(), pids.end(), zotest::packet_pid(p)) != pids.end())
			simext::scramble_packet(p, c.type, s % 2,
			                        simext::key_from(Bytes(cw[s], cw[s] + 8)));
		segment[s].insert(segment[s].end(), p, p + zotest::kTsPacket);
	}
	size_t scrambled = 0;
	for (u16 pid : pids)
		scrambled += simext::count_scrambled(ts, pid);
	ASSERT_GT(scrambled, packets / 2);

	Bytes recorded;
	for (size_t s = 0; s < kSegments; s++) {
		ca_descr_t r;
		r.index = kSlot;
		r.parity = static_cast<u32>(s % 2);
		std::memcpy(r.cw, cw[s], sizeof(r.cw));
		ASSERT_EQ(zoka_descr_set_cw(&r), 0);
		ASSERT_TRUE(flt::feed(0, segment[s]));
		ASSERT_TRUE(delivered(flt::slot_channels({ 1, 2, 3 })));
		drain_record(hRec, recorded);
	}

	// Every channel of the filters carries the slot's descrambler; nothing stayed
	// scrambled.
	for (s32 id : { 1, 2, 3 })
		EXPECT_EQ(descr::key_of(flt::slot_channel(id)), descr::slot(kSlot).hKey) << id;
	u64 descrambled = 0, left = 0;
	zo_sim_descr_totals(&descrambled, &left);
	EXPECT_EQ(left, 0u);
	EXPECT_GE(descrambled, scrambled);

	EXPECT_EQ(flt::rec().data_of(1, flt::kKindUser),
	          zotest::parse_sections(clear, info.pmt_pid));
	expect_pes(flt::rec().data_of(2, flt::kKindUser), clear, info.video_pid);
	expect_pes(flt::rec().data_of(3, flt::kKindUser), clear, info.audio_pid);
	const Bytes want = packets_of_pids(clear, { pids.begin(), pids.end() });
	EXPECT_TRUE(recorded == want) << simext::difference(recorded, want);

	// Only the attach messages of the first control word, one per channel.
	EXPECT_EQ(zo_klog_find_sub("attach to key"), 3u);
	EXPECT_EQ(zo_klog_find_sub("failed"), 0u);
	EXPECT_EQ(ZO_UNF_DMX_StopRecChn(hRec), 0);
	for (PesFilterReq &p : pes)
		EXPECT_EQ(zoka_pes_filter_stop(&p), 0);
	EXPECT_EQ(zoka_section_filter_stop(&sec), 0);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, DescrEndToEnd, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
