// The pump end to end: the committed sample pushed through the injection buffers in
// odd-sized chunks reaches the consumer's callback and the filter callbacks, checked
// against an independent parse of the same stream.
#include "flt_harness.h"

#include <ostream>

#include <algorithm>
#include <atomic>
#include <map>

using namespace flt;
using zotest::Bytes;

namespace
{

class FilterPump : public ServiceTest
{
      protected:
	void SetUp() override
	{
		ServiceTest::SetUp();
		ts_ = zotest::load_sample();
		info_ = zotest::sample_info(ts_);
		ASSERT_EQ(info_.pmt_pid, 0x1000);
	}

	static SecFilterReq section_req(s32 id, u16 pid, u8 table_id, bool any_table = false)
	{
		SecFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		r.u32Enable = 1;
		r.u16Pid = pid;
		r.au8Match[0] = table_id;
		r.au8Mask[0] = any_table ? 0x00 : 0xFF;
		r.u32Flags = 1; // CRC checked
		return r;
	}

	Bytes ts_;
	zotest::SampleInfo info_;
};

TEST_F(FilterPump, ConsumerGetsPatPmtAndSdtWithValidCrcs)
{
	SecFilterReq pat = section_req(1, zotest::kPidPat, 0x00, true);
	SecFilterReq pmt = section_req(2, info_.pmt_pid, 0x02);
	SecFilterReq sdt = section_req(3, zotest::kPidSdt, 0x42);
	ASSERT_EQ(zoka_section_filter_start(&pat), 0);
	ASSERT_EQ(zoka_section_filter_start(&pmt), 0);
	ASSERT_EQ(zoka_section_filter_start(&sdt), 0);
	EXPECT_EQ(channel_info(slot_channel(2)).stAttr.enCrcMode, 3u) << "CRC flag of the request";

	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 1, 2, 3 })));

	const struct {
		s32 id;
		u16 pid;
		u8 table_id;
	} expect[] = { { 1, zotest::kPidPat, 0x00 },
		       { 2, info_.pmt_pid, 0x02 },
		       { 3, zotest::kPidSdt, 0x42 } };
	for (const auto &e : expect) {
		SCOPED_TRACE(e.id);
		const std::vector<Bytes> want = zotest::parse_sections(ts_, e.pid);
		const std::vector<Bytes> got = rec().data_of(e.id, kKindUser);
		ASSERT_FALSE(want.empty());
		EXPECT_EQ(got, want);
		for (const Bytes &s : got) {
			EXPECT_EQ(s[0], e.table_id);
			EXPECT_TRUE(zotest::section_crc_ok(s));
		}
	}
	EXPECT_EQ(rec().all().size(), 66u + 66u + 13u) << "nothing else reached the consumer";
	for (SecFilterReq *r : { &pat, &pmt, &sdt })
		EXPECT_EQ(zoka_section_filter_stop(r), 0);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
}

TEST_F(FilterPump, Ids70And130FilterOnDemuxes1And2)
{
	SecFilterReq pat = section_req(70, zotest::kPidPat, 0x00);
	SecFilterReq sdt = section_req(130, zotest::kPidSdt, 0x42);
	ASSERT_EQ(zoka_section_filter_start(&pat), 0);
	ASSERT_EQ(zoka_section_filter_start(&sdt), 0);
	EXPECT_EQ(g_FltAttrArr[70].stAttr.u32DmxId, 1u);
	EXPECT_EQ(g_FltAttrArr[130].stAttr.u32DmxId, 2u);
	EXPECT_EQ(channel_info(slot_channel(70)).u32DmxId, 1u);
	EXPECT_EQ(channel_info(slot_channel(130)).u32DmxId, 2u);

	// Demux 1 reads port 129, fed by buffer 1; demux 2 sees nothing of it.
	ASSERT_TRUE(feed(1, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 70, 130 })));
	EXPECT_EQ(rec().data_of(70, kKindUser), zotest::parse_sections(ts_, zotest::kPidPat));
	EXPECT_EQ(rec().count(130, kKindUser), 0u);

	rec().clear();
	ASSERT_TRUE(feed(2, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 70, 130 })));
	EXPECT_EQ(rec().data_of(130, kKindUser), zotest::parse_sections(ts_, zotest::kPidSdt));
	EXPECT_EQ(rec().count(70, kKindUser), 0u);
}

TEST_F(FilterPump, ConsumerPesFilterGetsTheAudio)
{
	PesFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = 9;
	req.u16Pid = info_.audio_pid;
	req.u32Enable = 1;
	req.u32PesType = 20;
	ASSERT_EQ(zoka_pes_filter_start(&req), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 9 })));

	// The blocks, back to back, are the audio PES packets of the stream in order (the
	// last one may still wait for its end).
	Bytes got;
	for (const Bytes &b : rec().data_of(9, kKindUser))
		got.insert(got.end(), b.begin(), b.end());
	const std::vector<Bytes> pes = zotest::parse_pes(ts_, info_.audio_pid);
	ASSERT_GE(pes.size(), 2u);
	Bytes all, all_but_last;
	for (size_t i = 0; i < pes.size(); i++) {
		all.insert(all.end(), pes[i].begin(), pes[i].end());
		if (i + 1 < pes.size())
			all_but_last = all;
	}
	ASSERT_GE(got.size(), all_but_last.size());
	ASSERT_LE(got.size(), all.size());
	EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
	EXPECT_EQ(got[3], 0xC0) << "an audio stream id";
	EXPECT_EQ(zoka_pes_filter_stop(&req), 0);
}

// With the filter service's own callback the data type comes along: whole blocks and
// head, body, tail runs rebuild exactly the stream's PES packets.
TEST_F(FilterPump, PesBlocksCarryTheirTypeAndRebuildThePackets)
{
	FltAttr a = pes_attr(0, info_.audio_pid);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 30), 0);
	ASSERT_EQ(ZO_FILTER_Start(30), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 30 })));

	std::vector<Bytes> packets;
	Bytes open;
	bool in_packet = false;
	for (const Delivery &d : rec().of(30, FLT_CB_DATA)) {
		switch (d.aux) {
		case DMX_DATA_WHOLE:
			EXPECT_FALSE(in_packet);
			packets.push_back(d.data);
			break;
		case DMX_DATA_HEAD:
			EXPECT_FALSE(in_packet);
			open = d.data;
			in_packet = true;
			break;
		case DMX_DATA_BODY:
		case DMX_DATA_TAIL:
			EXPECT_TRUE(in_packet);
			open.insert(open.end(), d.data.begin(), d.data.end());
			if (d.aux == DMX_DATA_TAIL) {
				packets.push_back(open);
				in_packet = false;
			}
			break;
		default:
			ADD_FAILURE() << "data type " << d.aux;
		}
	}
	std::vector<Bytes> want = zotest::parse_pes(ts_, info_.audio_pid);
	if (packets.size() + 1 == want.size())
		want.pop_back(); // not yet ended in the stream
	EXPECT_EQ(packets, want);
	EXPECT_EQ(rec().count(30, FLT_CB_COPIED), 0u) << "direct mode";
}

// A section filter and a PES filter on one PID each receive only what their kind
// makes of the stream, whichever was started first: on the audio PID the PES filter
// gets the PES packets and a section filter for table 0x42 nothing of them; on the
// PAT PID the section filter gets the sections and a PES filter nothing.
TEST_F(FilterPump, SectionAndPesFiltersOnOnePidEachGetTheirKind)
{
	struct Case {
		const char *name;
		u16 pid;
		bool pes_first;
	};
	const Case cases[] = {
		{ "audio PID, PES filter first", info_.audio_pid, true },
		{ "audio PID, section filter first", info_.audio_pid, false },
		{ "PAT PID, PES filter first", zotest::kPidPat, true },
		{ "PAT PID, section filter first", zotest::kPidPat, false },
	};
	const std::vector<Bytes> audio = zotest::parse_pes(ts_, info_.audio_pid);
	const std::vector<Bytes> pat = zotest::parse_sections(ts_, zotest::kPidPat);
	ASSERT_GE(audio.size(), 2u);
	ASSERT_FALSE(pat.empty());
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		rec().clear();
		const bool audio_pid = c.pid == info_.audio_pid;
		const FltAttr sec =
		        section_attr(0, c.pid, { audio_pid ? u8{ 0x42 } : u8{ 0x00 } }, { 0x00 });
		const FltAttr pes = pes_attr(0, c.pid);
		const s32 sec_id = 20, pes_id = 21;
		for (s32 id : c.pes_first ? std::vector<s32>{ pes_id, sec_id }
		                          : std::vector<s32>{ sec_id, pes_id }) {
			ASSERT_EQ(ZO_FILTER_Creat(id == pes_id ? &pes : &sec, id), 0);
			ASSERT_EQ(ZO_FILTER_Start(id), 0);
		}
		ASSERT_TRUE(feed(0, ts_));
		ASSERT_TRUE(delivered(slot_channels({ sec_id, pes_id })));

		const std::vector<Delivery> sec_got = rec().of(sec_id, FLT_CB_DATA);
		const std::vector<Delivery> pes_got = rec().of(pes_id, FLT_CB_DATA);
		if (audio_pid) {
			EXPECT_TRUE(sec_got.empty()) << sec_got.size() << " deliveries";
			Bytes joined, want;
			for (const Delivery &d : pes_got)
				joined.insert(joined.end(), d.data.begin(), d.data.end());
			for (size_t i = 0; i + 1 < audio.size(); i++)
				want.insert(want.end(), audio[i].begin(), audio[i].end());
			EXPECT_TRUE(joined.size() >= want.size() &&
			            std::equal(want.begin(), want.end(), joined.begin()))
			        << "the audio PES packets in order";
		} else {
			EXPECT_TRUE(pes_got.empty()) << pes_got.size() << " deliveries";
			std::vector<Bytes> sections;
			for (const Delivery &d : sec_got)
				sections.push_back(d.data);
			EXPECT_EQ(sections, pat);
		}
		for (s32 id : { sec_id, pes_id })
			ASSERT_EQ(ZO_FILTER_Stop(id), 0);
		EXPECT_EQ(live().u32Channels, 0u);
	}
}

TEST_F(FilterPump, SlotsSharingAChannelEachGetTheSectionLowerSlotFirst)
{
	FltAttr all = section_attr(0, zotest::kPidPat);
	FltAttr pat = section_attr(0, zotest::kPidPat, { 0x00 }, { 0x00 });
	FltAttr other = section_attr(0, zotest::kPidPat, { 0x01 }, { 0x00 });
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 41), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&all, 17), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&other, 3), 0);
	for (s32 id : { 41, 17, 3 })
		ASSERT_EQ(ZO_FILTER_Start(id), 0);
	ASSERT_EQ(slot_channel(17), slot_channel(41));
	ASSERT_EQ(slot_channel(3), slot_channel(41));

	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 17 })));
	const std::vector<Delivery> log = rec().all();
	const std::vector<Bytes> want = zotest::parse_sections(ts_, zotest::kPidPat);
	ASSERT_EQ(log.size(), 2 * want.size()) << "slot 3 matches none";
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(log[2 * i].id, 17);
		EXPECT_EQ(log[2 * i + 1].id, 41);
		EXPECT_EQ(log[2 * i].data, want[i]);
		EXPECT_EQ(log[2 * i + 1].data, want[i]);
		EXPECT_EQ(log[2 * i].ptr, log[2 * i + 1].ptr) << "one buffer, offered in place";
	}
}

// Slots join and leave a shared channel in any order: every section goes to exactly
// the slots started on it at the time, lowest slot first, and a slot created again on
// another PID no longer receives the first PID's sections.
TEST_F(FilterPump, SharedChannelDeliversToItsStartedSlotsInSlotOrder)
{
	const std::vector<Bytes> want = zotest::parse_sections(ts_, zotest::kPidSdt);
	const struct {
		std::vector<s32> start; // in this order
		std::vector<s32> stop;  // then these are stopped again
	} rounds[] = {
		{ { 60, 2, 33, 0, 17 }, {} },
		{ {}, { 2, 60 } },
		{ { 60, 1 }, { 0 } },
	};
	std::vector<s32> running;
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	for (const auto &r : rounds) {
		for (s32 id : r.start) {
			ASSERT_EQ(ZO_FILTER_Creat(&sdt, id), 0);
			ASSERT_EQ(ZO_FILTER_Start(id), 0);
			running.push_back(id);
		}
		for (s32 id : r.stop) {
			ASSERT_EQ(ZO_FILTER_Stop(id), 0);
			running.erase(std::find(running.begin(), running.end(), id));
		}
		std::sort(running.begin(), running.end());
		SCOPED_TRACE(::testing::PrintToString(running));
		rec().clear();
		ASSERT_TRUE(feed(0, ts_));
		ASSERT_TRUE(delivered(slot_channels({ running[0] })));
		const std::vector<Delivery> log = rec().all();
		ASSERT_EQ(log.size(), want.size() * running.size());
		for (size_t i = 0; i < log.size(); i++) {
			EXPECT_EQ(log[i].id, running[i % running.size()]);
			EXPECT_EQ(log[i].data, want[i / running.size()]);
		}
	}
	// Slot 17 moves to the PAT; the SDT channel's other slots keep it.
	FltAttr pat = section_attr(0, zotest::kPidPat);
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 17), 0);
	ASSERT_EQ(ZO_FILTER_Start(17), 0);
	rec().clear();
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 1, 17 })));
	EXPECT_EQ(rec().data_of(17, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidPat));
	EXPECT_EQ(rec().data_of(1, FLT_CB_DATA), want);
	EXPECT_EQ(rec().count(33, FLT_CB_DATA), want.size());
}

// The copy-buffer protocol: which calls come for a given buffer and callback result.
struct CopyCase {
	const char *name;
	u32 direct;
	u32 buf_size; // 0: no buffer
	s32 data_result;
	bool copied;
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
	*os << c.name;
}

class CopyProtocol : public FilterPump, public ::testing::WithParamInterface<CopyCase>
{
};

TEST_P(CopyProtocol, DataThenCopiedAsTheBufferAndResultSay)
{
	const CopyCase &c = GetParam();
	std::vector<u8> user(c.buf_size ? c.buf_size : 1, 0);
	FltAttr a = section_attr(0, zotest::kPidPat);
	a.u32DirectMode = c.direct;
	a.pu8UserBuf = c.buf_size ? user.data() : nullptr;
	a.u32UserBufSize = c.buf_size;
	data_result(6) = c.data_result;
	ASSERT_EQ(ZO_FILTER_Creat(&a, 6), 0);
	ASSERT_EQ(ZO_FILTER_Start(6), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 6 })));

	const std::vector<Bytes> want = zotest::parse_sections(ts_, zotest::kPidPat);
	ASSERT_EQ(want[0].size(), 16u) << "the buffer sizes below are chosen around it";
	const std::vector<Delivery> log = rec().all();
	const size_t per_section = c.copied ? 2 : 1;
	ASSERT_EQ(log.size(), per_section * want.size());
	for (size_t i = 0; i < want.size(); i++) {
		const Delivery &d = log[per_section * i];
		EXPECT_EQ(d.kind, FLT_CB_DATA);
		EXPECT_EQ(d.data, want[i]);
		EXPECT_NE(d.ptr, user.data()) << "offered in place first";
		if (c.copied) {
			const Delivery &cp = log[per_section * i + 1];
			EXPECT_EQ(cp.kind, FLT_CB_COPIED);
			EXPECT_EQ(cp.ptr, user.data());
			EXPECT_EQ(cp.data, want[i]);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
        FilterPump, CopyProtocol,
        ::testing::Values(CopyCase{ "BufferLargeEnoughResultZeroCopies", 0, 1024, 0, true },
                          CopyCase{ "BufferExactlyTheSectionCopies", 0, 16, 0, true },
                          CopyCase{ "NonZeroResultSuppressesTheCopy", 0, 1024, 1, false },
                          CopyCase{ "BufferTooSmallOnlyData", 0, 15, 0, false },
                          CopyCase{ "DirectModeNeverCopies", 1, 1024, 0, false },
                          CopyCase{ "DirectModeWithoutBuffer", 1, 0, 0, false }),
        [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

TEST_F(FilterPump, SlotWithoutCallbackIsSkippedWithAMessage)
{
	FltAttr none = section_attr(0, zotest::kPidSdt);
	none.pfnCallback = nullptr;
	FltAttr with = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&none, 4), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&with, 5), 0);
	ASSERT_EQ(ZO_FILTER_Start(4), 0);
	ASSERT_EQ(ZO_FILTER_Start(5), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 5 })));
	const size_t n = zotest::parse_sections(ts_, zotest::kPidSdt).size();
	EXPECT_EQ(rec().count(5, FLT_CB_DATA), n);
	EXPECT_EQ(klog("filter have no callback\n", kErr), n);
}

// A channel of a type the filters do not read (raw TS here) is emptied by the pump
// without any delivery, even to a slot that names it.
TEST_F(FilterPump, OtherChannelTypesAreAcquiredAndReleasedWithoutDelivery)
{
	DmxChanAttr ca;
	ASSERT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&ca), 0);
	ca.enChannelType = 4;
	ca.enOutputMode = 1;
	u32 raw = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateChannel(0, &ca, &raw), 0);
	ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(raw, zotest::kPidSdt), 0);
	ASSERT_EQ(ZO_UNF_DMX_OpenChannel(raw), 0);
	{
		guard(mutex)(&g_FltMutex);
		FltSlot &s = g_FltAttrArr[40];
		s.stAttr = section_attr(0, zotest::kPidSdt);
		s.hChannel = raw;
		s.hFilter = 0x1234; // not FLT_NO_HANDLE: looks driver-backed
		s.bCreated = 1;
		s.bStarted = 1;
	}
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered({ raw }));
	const ZoSimChannelInfo info = channel_info(raw);
	EXPECT_GT(info.u32TsCount, 0u) << "the raw channel did carry data";
	EXPECT_EQ(info.u32PiecesPending, 0u);
	EXPECT_EQ(info.u32PiecesAcquired, 0u) << "everything taken was given back";
	EXPECT_EQ(rec().all().size(), 0u);
	{
		guard(mutex)(&g_FltMutex);
		g_FltAttrArr[40] = FltSlot{};
	}
	ASSERT_EQ(ZO_UNF_DMX_CloseChannel(raw), 0);
	ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(raw), 0);
}

// Stopping a filter while its channel carries data tears everything down: the sim
// holds no piece, no channel and no filter afterwards, and no PES block is left.
TEST_F(FilterPump, StopWhileDataFlowsLeavesNothingBehind)
{
	FltAttr audio = pes_attr(0, info_.audio_pid);
	FltAttr video = pes_attr(0, info_.video_pid);
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&audio, 0), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&video, 1), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 2), 0);
	for (s32 id = 0; id < 3; id++)
		ASSERT_EQ(ZO_FILTER_Start(id), 0);
	std::thread feeder([&] {
		for (int i = 0; i < 3; i++)
			EXPECT_TRUE(feed(0, ts_));
	});
	const bool got_video = rec().wait_count(1, FLT_CB_DATA, 3);
	if (!got_video)
		feeder.join();
	ASSERT_TRUE(got_video);
	for (s32 id = 0; id < 3; id++)
		EXPECT_EQ(ZO_FILTER_Stop(id), 0);
	feeder.join();
	zo_sim_drain();
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32PiecesAcquired, 0u);
	// The pump may still hand back what it took before the stop; then nothing is held.
	EXPECT_TRUE(wait_delivered({}, kmem_idle_));
}

// The channel's status cannot be read around a delivery: the pump gives what it holds
// back anyway (the channel still exists, since only a stop or a CRC change, which take
// the buffers back first, close it) and goes on with the next data.
TEST_F(FilterPump, FailedStatusReadsNeverLoseAPesBlock)
{
	FltAttr audio = pes_attr(0, info_.audio_pid);
	ASSERT_EQ(ZO_FILTER_Creat(&audio, 8), 0);
	ASSERT_EQ(ZO_FILTER_Start(8), 0);
	for (u32 nth = 2; nth <= 3; nth++) {
		SCOPED_TRACE(nth);
		rec().clear();
		// Per pass on the one channel with data: status before the acquisition,
		// status before the delivery, then the next pass.
		zo_sim_fail_nth("ZO_DRV_DMX_GetChannelStatus", nth, ZO_SIM_E_INJECTED);
		ASSERT_TRUE(feed(0, ts_));
		ASSERT_TRUE(delivered(slot_channels({ 8 })));
		EXPECT_EQ(zo_kmem_live(), kmem_idle_) << "every block was freed";
		EXPECT_GT(rec().count(8, FLT_CB_DATA), 10u) << "the pump went on";
	}
}

// A PES filter stopped right after a delivery, while the pump still holds the block
// it delivered: the stop hands the block back before the channel goes, so nothing is
// lost. The stopping thread waits for the delivery and then takes the filter lock in
// the pump's short gap between delivery and release (it keeps trying the lock), so
// most rounds stop the filter inside that gap.
std::atomic<u32> g_pes_delivered{ 0 };

s32 count_pes_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)id;
	(void)kind;
	(void)aux;
	(void)data;
	(void)len;
	g_pes_delivered++;
	return 0;
}

TEST_F(FilterPump, PesBlockHeldAtAStopIsFreed)
{
	std::atomic<bool> stop{ false };
	std::thread feeder([&] {
		while (!stop.load())
			EXPECT_TRUE(feed(0, ts_));
	});
	FltAttr video = pes_attr(0, info_.video_pid);
	video.pfnCallback = count_pes_cb;
	for (int cycle = 0; cycle < 40; cycle++) {
		ASSERT_EQ(ZO_FILTER_Creat(&video, 8), 0);
		const u32 before = g_pes_delivered.load();
		ASSERT_EQ(ZO_FILTER_Start(8), 0);
		const auto end = Clock::now() + std::chrono::seconds(20);
		bool got = false;
		while (!got && Clock::now() < end) {
			if (!mutex_trylock(&g_FltMutex))
				continue;
			got = g_pes_delivered.load() != before;
			mutex_unlock(&g_FltMutex);
		}
		EXPECT_EQ(ZO_FILTER_Stop(8), 0);
		if (!got) {
			ADD_FAILURE() << "no video PES in round " << cycle;
			break;
		}
	}
	stop = true;
	feeder.join();
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_TRUE(wait_delivered({}, kmem_idle_));
	EXPECT_EQ(zo_kmem_live(), kmem_idle_) << "a PES block was lost";
}

} // namespace
