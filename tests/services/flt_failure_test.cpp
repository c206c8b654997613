// Failure paths of the filter service found by fault injection: what a failed start,
// stop, create or change leaves in the table and the driver, refused commits, releases
// and reads in the pump, and filter operations called from a data callback.
#include "flt_harness.h"

#include <ostream>

#include <string>

using namespace flt;
using zotest::Bytes;

namespace
{

class FilterFailure : public ServiceTest
{
      protected:
	void SetUp() override
	{
		ServiceTest::SetUp();
		ts_ = zotest::load_sample();
	}
	static FltStats stats()
	{
		FltStats st;
		std::memset(&st, 0xEE, sizeof(st));
		EXPECT_EQ(ZO_FILTER_GetStats(&st), 0);
		return st;
	}
	Bytes ts_;
};

// Slot 2 shares slot 1's SDT channel without starting; slot 1's stop destroys it, and
// a PAT filter gets the same channel handle. When slot 2's start cannot make a channel
// of its own, it must not run on that handle: no PAT reaches it, it does not keep the
// PAT channel alive, and a later start gets its own SDT channel.
TEST_F(FilterFailure, StartWithoutAChannelLeavesTheSlotUnstarted)
{
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 1), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 2), 0);
	const u32 old = slot_channel(1);
	ASSERT_EQ(ZO_FILTER_Start(1), 0);
	ASSERT_EQ(ZO_FILTER_Stop(1), 0);
	FltAttr pat = section_attr(0, zotest::kPidPat);
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 3), 0);
	ASSERT_EQ(ZO_FILTER_Start(3), 0);
	ASSERT_EQ(slot_channel(3), old) << "the driver reuses the handle";

	zo_sim_fail_next("ZO_DRV_DMX_CreateChannel", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_Start(2), -1);
	EXPECT_EQ(klog("ZO_UNF_DMX_CreateChannel error:801600ff !\n", kErr), 1u);
	EXPECT_EQ(ZO_FILTER_IsEnable(2), 0);

	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 3 })));
	EXPECT_EQ(rec().count(3, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidPat).size());
	EXPECT_EQ(rec().count(2, FLT_CB_DATA), 0u) << "another PID's sections";
	ASSERT_EQ(ZO_FILTER_Stop(3), 0);
	EXPECT_EQ(channel_info(old).bExists, 0u) << "slot 2 kept the PAT channel alive";

	ASSERT_EQ(ZO_FILTER_Start(2), 0);
	EXPECT_EQ(channel_info(slot_channel(2)).u32Pid, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Stop(2), 0);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
}

// A stop that fails at the detach destroys the driver filter; the slot must not name it
// any more, so that no later create destroys that handle a second time (the driver may
// have given it to another filter by then), and the channel goes with its last filter.
TEST_F(FilterFailure, FilterDestroyedAtAFailedDetachIsDestroyedOnce)
{
	FltAttr a = section_attr(0, 0x910);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	ASSERT_EQ(ZO_FILTER_Start(9), 0);
	zo_sim_fail_next("ZO_DRV_DMX_DetachFilter", 1, ZO_SIM_E_INJECTED);
	const u32 destroys = zo_sim_call_count("ZO_DRV_DMX_DestroyFilter");
	EXPECT_EQ(ZO_FILTER_Stop(9), -1);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_DestroyFilter"), destroys + 1);
	EXPECT_EQ(live().u32Channels, 0u) << "the channel went with its last filter";

	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_DestroyFilter"), destroys + 1)
	        << "the dead handle was destroyed again";
	ASSERT_EQ(ZO_FILTER_Start(9), 0);
	ASSERT_EQ(ZO_FILTER_Stop(9), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

// A create over a slot whose start failed at the attach: its channel was never opened,
// and no slot names it once the create is done, so it goes.
TEST_F(FilterFailure, CreateOverAFailedStartLeavesNothingBehind)
{
	FltAttr a = section_attr(0, 0x920);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	const u32 old = slot_channel(9);
	zo_sim_fail_next("ZO_DRV_DMX_AttachFilter", 1, ZO_SIM_E_INJECTED);
	ASSERT_EQ(ZO_FILTER_Start(9), -1);

	FltAttr b = section_attr(0, 0x921);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 9), 0);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u) << "the old PID's channel stayed";
	EXPECT_FALSE(channel_info(old).bExists && channel_info(old).u32Pid == 0x920u);
	ASSERT_EQ(ZO_FILTER_Start(9), 0);
	ASSERT_EQ(ZO_FILTER_Stop(9), 0);
	EXPECT_EQ(live().u32Channels, 0u);
}

// A create over a running filter that cannot make the new filter or its channel keeps
// the running one: it still delivers, and stops cleanly.
struct ReplaceFailure {
	const char *func;
	u32 new_pid;
};

void PrintTo(const ReplaceFailure &c, std::ostream *os)
{
	*os << c.func;
}

class ReplaceFailures : public FilterFailure, public ::testing::WithParamInterface<ReplaceFailure>
{
};

TEST_P(ReplaceFailures, KeepTheRunningFilter)
{
	const ReplaceFailure &c = GetParam();
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 5), 0);
	ASSERT_EQ(ZO_FILTER_Start(5), 0);
	const u32 h = slot_channel(5);

	zo_sim_fail_next(c.func, 1, ZO_SIM_E_INJECTED);
	FltAttr other = section_attr(0, c.new_pid);
	EXPECT_EQ(ZO_FILTER_Creat(&other, 5), -1);
	EXPECT_EQ(ZO_FILTER_IsEnable(5), 1);
	EXPECT_EQ(slot_channel(5), h);
	EXPECT_EQ(g_FltAttrArr[5].stAttr.u32Pid, zotest::kPidSdt);
	EXPECT_EQ(channel_info(h).bOpen, 1u);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u);

	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered({ h }));
	EXPECT_EQ(rec().data_of(5, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidSdt));
	ASSERT_EQ(ZO_FILTER_Stop(5), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

INSTANTIATE_TEST_SUITE_P(FilterFailure, ReplaceFailures,
                         ::testing::Values(ReplaceFailure{ "ZO_DRV_DMX_CreateFilter",
                                                           zotest::kPidSdt },
                                           ReplaceFailure{ "ZO_DRV_DMX_CreateChannel", 0x930 },
                                           ReplaceFailure{ "ZO_DRV_DMX_SetChannelPID", 0x930 }),
                         [](const ::testing::TestParamInfo<ReplaceFailure> &i) {
	                         return std::string(i.param.func + 11);
                         });

// A create over a running filter on the same PID keeps the channel for the new filter
// (closed, as a new channel is) instead of handing it a destroyed handle.
TEST_F(FilterFailure, CreateOverARunningFilterOnItsPidKeepsTheChannel)
{
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 5), 0);
	ASSERT_EQ(ZO_FILTER_Start(5), 0);
	FltAttr sdt42 = section_attr(0, zotest::kPidSdt, { 0x42 });
	ASSERT_EQ(ZO_FILTER_Creat(&sdt42, 5), 0);
	const u32 h = slot_channel(5);
	EXPECT_EQ(channel_info(h).bExists, 1u);
	EXPECT_EQ(channel_info(h).bOpen, 0u);
	EXPECT_EQ(live().u32Filters, 1u);
	ASSERT_EQ(ZO_FILTER_Start(5), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered({ h }));
	EXPECT_EQ(rec().data_of(5, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidSdt));
	ASSERT_EQ(ZO_FILTER_Stop(5), 0);
	EXPECT_EQ(live().u32Channels, 0u);
}

// Found by the filter fuzz target: a CRC change through SetAttr on an unstarted filter
// opened its channel, and a create over the slot then left that channel open with no
// filter. The PID of the same SetAttr was stored while the channel kept the old one.
TEST_F(FilterFailure, CrcChangeBeforeTheStartLeavesTheChannelClosed)
{
	FltAttr a = section_attr(0, 0x1F04);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 0), 0);
	const u32 h = slot_channel(0);
	FltAttr crc = a;
	crc.u32CrcFlag = 2;
	ASSERT_EQ(ZO_FILTER_SetAttr(0, &crc), 0);
	EXPECT_EQ(channel_info(h).stAttr.enCrcMode, 3u);
	EXPECT_EQ(channel_info(h).bOpen, 0u) << "opened with no started filter";

	FltAttr moved = crc;
	moved.u32Pid = 0x105;
	zo_klog_clear();
	EXPECT_EQ(ZO_FILTER_SetAttr(0, &moved), -1);
	EXPECT_EQ(klog("can not change the demux or pid!\n", kErr), 1u);
	EXPECT_EQ(g_FltAttrArr[0].stAttr.u32Pid, 0x1F04u);

	FltAttr b = section_attr(0, 0xFF);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 0), 0);
	EXPECT_EQ(live().u32Channels, 1u);
	EXPECT_EQ(live().u32Filters, 1u);
	ASSERT_EQ(ZO_FILTER_Start(0), 0);
	ASSERT_EQ(ZO_FILTER_Stop(0), 0);
	EXPECT_EQ(live().u32Channels, 0u);
}

// A commit the demux API refuses took nothing: the put says 0, the caller offers the
// bytes again, and every section arrives.
TEST_F(FilterFailure, RefusedCommitTakesNothing)
{
	FltAttr a = section_attr(0, zotest::kPidPat);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 1), 0);
	ASSERT_EQ(ZO_FILTER_Start(1), 0);
	zo_sim_fail_next("ZO_DRV_DMX_PutTSBuffer", 1, ZO_SIM_E_INJECTED);
	const u8 *p = ts_.data();
	EXPECT_EQ(ZO_TS_PutBuffer(0, p, 188 * 100), 0);
	EXPECT_EQ(klog("ZO_UNF_DMX_PutTSBuffer error:801600ff\n", kErr), 1u);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 1 })));
	EXPECT_EQ(rec().data_of(1, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidPat));
}

// Transient driver errors in the pump delay data but lose none: a refused release is
// retried on a later pass (the driver releases oldest first, so a forgotten one would
// wedge the channel), and a status or attribute read that fails leaves the data in
// the driver or delivers it anyway. The nth call of each is refused once, at several
// points of a pass (the demux API reads the attributes too, at acquisition and
// release, so three consecutive calls cover the pump's own read).
struct PumpFault {
	const char *func;
	u32 nth;
};

void PrintTo(const PumpFault &c, std::ostream *os)
{
	*os << c.func << " #" << c.nth;
}

class PumpFaults : public FilterFailure, public ::testing::WithParamInterface<PumpFault>
{
};

TEST_P(PumpFaults, LoseNoSection)
{
	const PumpFault &c = GetParam();
	FltAttr pat = section_attr(0, zotest::kPidPat);
	FltAttr sdt = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&pat, 1), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&sdt, 2), 0);
	ASSERT_EQ(ZO_FILTER_Start(1), 0);
	ASSERT_EQ(ZO_FILTER_Start(2), 0);
	// Three rounds, each delivered before the next: at least one acquisition and one
	// release per channel and round, so the nth call below is always reached.
	constexpr int kRounds = 3;
	const u32 calls = zo_sim_call_count(c.func);
	zo_sim_fail_nth(c.func, c.nth, ZO_SIM_E_INJECTED);
	for (int round = 0; round < kRounds; round++) {
		ASSERT_TRUE(feed(0, ts_));
		ASSERT_TRUE(delivered(slot_channels({ 1, 2 })));
	}
	ASSERT_GE(zo_sim_call_count(c.func) - calls, c.nth) << "the fault was never reached";
	for (auto [id, pid] :
	     { std::pair<s32, u16>{ 1, zotest::kPidPat }, { 2, zotest::kPidSdt } }) {
		SCOPED_TRACE(id);
		const std::vector<Bytes> once = zotest::parse_sections(ts_, pid);
		std::vector<Bytes> want;
		for (int round = 0; round < kRounds; round++)
			want.insert(want.end(), once.begin(), once.end());
		const std::vector<Bytes> got = rec().data_of(id, FLT_CB_DATA);
		ASSERT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want) << "the sections differ from the stream's";
	}
	EXPECT_EQ(live().u32PiecesAcquired, 0u);
	const FltStats st = stats();
	EXPECT_EQ(st.u32ReleaseLost, 0u);
	EXPECT_EQ(st.u32Undelivered, 0u);
	if (std::string(c.func) == "ZO_DRV_DMX_ReleaseBuf") {
		EXPECT_EQ(st.u32ReleaseErrors, 1u);
	}
}

INSTANTIATE_TEST_SUITE_P(FilterFailure, PumpFaults,
                         ::testing::Values(PumpFault{ "ZO_DRV_DMX_ReleaseBuf", 1 },
                                           PumpFault{ "ZO_DRV_DMX_ReleaseBuf", 4 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelStatus", 2 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelStatus", 3 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelStatus", 4 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelAttr", 1 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelAttr", 2 },
                                           PumpFault{ "ZO_DRV_DMX_GetChannelAttr", 3 }),
                         [](const ::testing::TestParamInfo<PumpFault> &i) {
	                         return std::string(i.param.func + 11) + "_" +
	                                std::to_string(i.param.nth);
                         });

// A PES block that cannot be allocated loses that PES: the pump goes on with the next
// ones and counts the refused acquisition where the consumer can read it.
TEST_F(FilterFailure, LostPesIsCounted)
{
	const zotest::SampleInfo info = zotest::sample_info(ts_);
	FltAttr audio = pes_attr(0, info.audio_pid);
	ASSERT_EQ(ZO_FILTER_Creat(&audio, 8), 0);
	ASSERT_EQ(ZO_FILTER_Start(8), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 8 })));
	const size_t clean = rec().count(8, FLT_CB_DATA);
	ASSERT_GT(clean, 10u);
	EXPECT_EQ(stats().u32AcquireErrors, 0u);

	rec().clear();
	zo_kfault_kmalloc_nth(3);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(delivered(slot_channels({ 8 })));
	EXPECT_EQ(stats().u32AcquireErrors, 1u);
	EXPECT_EQ(rec().count(8, FLT_CB_DATA) + 1, clean);
	EXPECT_EQ(zo_klog_find_sub("ZO_UNF_DMX_AcquireBuf error:"), 1u);
}

// A data callback may not call a filter operation that takes the filter lock: the
// call fails at once with a log line instead of waiting for the lock its own thread
// holds, and the pump goes on.
std::atomic<s32> g_stop_result{ 1 };
std::atomic<s32> g_get_result{ 1 };

s32 stop_self_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	if (kind == FLT_CB_DATA && g_stop_result.load() == 1) {
		FltAttr a;
		g_get_result = ZO_FILTER_GetAttr(id, &a);
		g_stop_result = ZO_FILTER_Stop(id);
	}
	return record_cb(id, kind, aux, data, len);
}

TEST_F(FilterFailure, FilterOperationFromACallbackIsRefused)
{
	FltAttr a = section_attr(0, zotest::kPidPat);
	a.pfnCallback = stop_self_cb;
	ASSERT_EQ(ZO_FILTER_Creat(&a, 4), 0);
	ASSERT_EQ(ZO_FILTER_Start(4), 0);
	ASSERT_TRUE(feed(0, ts_));
	ASSERT_TRUE(rec().wait_count(4, FLT_CB_DATA, 2, 5000)) << "the pump is stuck";
	EXPECT_EQ(g_stop_result.load(), -1);
	EXPECT_EQ(g_get_result.load(), -1);
	EXPECT_EQ(klog("filter operation from a filter callback refused!\n", kErr), 2u);
	ASSERT_TRUE(delivered(slot_channels({ 4 })));
	EXPECT_EQ(rec().count(4, FLT_CB_DATA), zotest::parse_sections(ts_, zotest::kPidPat).size());
	EXPECT_EQ(ZO_FILTER_Stop(4), 0) << "from outside a callback it works";
}

// A put racing the shutdown never writes into a buffer that is being unmapped: once
// DeInit has begun, puts take nothing. Run under the sanitizers.
TEST(FilterShutdownRace, PutsRacingDeInit)
{
	const Bytes ts = zotest::load_sample();
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		zo_sim_reset();
		ASSERT_EQ(ZO_FILTER_Init(), 0);
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
		std::atomic<bool> stop{ false };
		std::atomic<u32> taken{ 0 };
		std::thread putter([&] {
			size_t off = 0;
			while (!stop.load()) {
				const u32 n = static_cast<u32>(
				        std::min<size_t>(188 * 40, ts.size() - off));
				const s32 got = ZO_TS_PutBuffer(0, ts.data() + off, n);
				if (got > 0)
					taken++;
				off = (off + n) % (ts.size() - 188 * 40);
			}
		});
		while (taken.load() < 3)
			std::this_thread::yield();
		EXPECT_EQ(ZO_FILTER_DeInit(), 0);
		const u32 after = taken.load();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		stop = true;
		putter.join();
		EXPECT_LE(taken.load(), after + 1) << "a put was taken after the shutdown";
		EXPECT_EQ(live().u32TsBuffers, 0u);
	}
}

} // namespace
