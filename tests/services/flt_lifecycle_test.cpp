// Start-up and shutdown of the filter service: threads, injection buffers, locks, and
// what a failed start leaves behind.
#include "flt_harness.h"

#include <ostream>

#include <string>

using namespace flt;

namespace
{

TEST(FilterLifecycle, InitStartsThreadsAndBuffersOnce)
{
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(zo_kthread_live("flt_task"), 1u);
	EXPECT_EQ(zo_kthread_live("dmx_timer_task"), 1u);
	EXPECT_EQ(hTsBuffer0, 0x000A0400u);
	EXPECT_EQ(hTsBuffer1, 0x000A0401u);
	EXPECT_EQ(hTsBuffer2, 0x000A0402u);
	EXPECT_EQ(live().u32TsBuffers, 3u);
	u32 used = 1, freeb = 0;
	ASSERT_EQ(ZO_TS_BufferStatus(2, &used, &freeb), 0);
	EXPECT_EQ(used + freeb, 0xC00000u);

	// A second Init changes nothing.
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(zo_kthread_created("flt_task"), 1u);
	EXPECT_EQ(zo_kthread_created("dmx_timer_task"), 1u);
	EXPECT_EQ(live().u32TsBuffers, 3u);

	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(zo_kthread_live("flt_task"), 0u);
	EXPECT_EQ(zo_kthread_live("dmx_timer_task"), 0u);
	EXPECT_EQ(live().u32TsBuffers, 0u) << "the demux API's shutdown destroys the buffers";
	EXPECT_EQ(ZO_FILTER_DeInit(), 0) << "DeInit when not initialised";
	EXPECT_EQ(zo_mutex_init_count("&g_FltMutex"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_tsBufferMutex"), 1u);

	// The service starts again from a clean table.
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(zo_kthread_live("flt_task"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_FltMutex"), 1u) << "locks are never initialised twice";
	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
}

TEST(FilterLifecycle, DemuxApiRefusalFailsInit)
{
	const s32 st = ZO_SIM_E_INJECTED;
	zo_sim_fail_next("ZO_DRV_DMX_Init", 1, st);
	EXPECT_EQ(ZO_FILTER_Init(), -1);
	EXPECT_EQ(klog("ZO_UNF_DMX_Init error:801600ff\n", kErr), 1u);
	EXPECT_EQ(zo_kthread_live(nullptr), 0u);
	EXPECT_EQ(ZO_FILTER_Creat(nullptr, 0), -1) << "still not initialised";
	EXPECT_EQ(klog("filter is not exist!\n", kErr), 1u);
}

TEST(FilterLifecycle, FailedThreadStartLeavesNoThreadAndRetryWorks)
{
	zo_kfault_thread_next();
	EXPECT_EQ(ZO_FILTER_Init(), -1);
	EXPECT_EQ(zo_klog_find_sub("create flt_task error:"), 1u);
	EXPECT_EQ(zo_kthread_live(nullptr), 0u);

	// The retry initialises nothing twice and runs exactly one thread of each kind.
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(zo_kthread_live("flt_task"), 1u);
	EXPECT_EQ(zo_kthread_live("dmx_timer_task"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_FltMutex"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_tsBufferMutex"), 1u);
	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
}

// Which of the three creations fails, and the name its message carries.
struct TsBufFailure {
	u32 nth;
	const char *name;
};

void PrintTo(const TsBufFailure &c, std::ostream *os)
{
	*os << c.name;
}

class InjectionBufferFailure : public ::testing::TestWithParam<TsBufFailure>
{
};

TEST_P(InjectionBufferFailure, IsLoggedAndInitGoesOn)
{
	const TsBufFailure &c = GetParam();
	const std::string msg = std::string("failed to ") + c.name + " for demux " +
	                        std::to_string(static_cast<s32>(ZO_SIM_E_INJECTED)) + "\n";
	zo_sim_fail_nth("ZO_DRV_DMX_CreateTSBuffer", c.nth, ZO_SIM_E_INJECTED);
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(klog(msg.c_str(), ZO_KLOG_DEFAULT), 1u) << msg;
	EXPECT_EQ(live().u32TsBuffers, 2u);
	const u32 handles[] = { hTsBuffer0, hTsBuffer1, hTsBuffer2 };
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(handles[i], i + 1 == c.nth ? 0u : 0x000A0400u + i) << "buffer " << i;
	// The failed buffer's number is refused by the demux API, not by a crash.
	u32 used = 7, freeb = 7;
	EXPECT_NE(ZO_TS_BufferStatus(c.nth - 1, &used, &freeb), 0);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(c.nth - 1), 0);
	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
}

INSTANTIATE_TEST_SUITE_P(FilterLifecycle, InjectionBufferFailure,
                         ::testing::Values(TsBufFailure{ 1, "ZO_UNF_DMX_CreateTSBuffer" },
                                           TsBufFailure{ 2, "ZO_UNF_DMX_CreateTSBuffer1" },
                                           TsBufFailure{ 3, "ZO_UNF_DMX_CreateTSBuffer2" }));

TEST(FilterLifecycle, FailedDemuxShutdownKeepsServiceAndCanBeRetried)
{
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_DeInit(), -1);
	EXPECT_EQ(zo_kthread_live(nullptr), 0u) << "the threads are stopped first";
	EXPECT_EQ(g_bFltInit, 1u);
	// A retry must not stop the ended threads a second time.
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(g_bFltInit, 0u);
	EXPECT_EQ(live().u32TsBuffers, 0u);
}

} // namespace
