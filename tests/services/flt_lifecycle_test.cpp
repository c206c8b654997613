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

// A DeInit whose demux API shutdown fails leaves the service down, never half alive:
// every operation refuses (no filter runs without a pump), and either a second DeInit
// or an Init finishes the shutdown; after Init the service runs again with both
// threads.
struct ShutdownRetry {
	const char *name;
	bool by_init;
};

void PrintTo(const ShutdownRetry &c, std::ostream *os)
{
	*os << c.name;
}

class FailedShutdown : public ::testing::TestWithParam<ShutdownRetry>
{
};

TEST_P(FailedShutdown, RefusesEverythingUntilTheShutdownIsFinished)
{
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_DeInit(), -1);
	EXPECT_EQ(zo_kthread_live(nullptr), 0u) << "the threads are stopped first";

	zo_klog_clear();
	FltAttr a = section_attr(0, 0x100);
	EXPECT_EQ(ZO_FILTER_Creat(&a, 1), -1);
	EXPECT_EQ(ZO_FILTER_Start(1), -1);
	EXPECT_EQ(klog("filter is not exist!\n", kErr), 2u);
	const u8 pkt[188] = { 0x47, 0x1F, 0xFF, 0x10 };
	EXPECT_EQ(ZO_TS_PutBuffer(0, pkt, sizeof(pkt)), 0) << "no put into a service going down";
	EXPECT_EQ(live().u32Filters, 0u);

	if (GetParam().by_init) {
		ASSERT_EQ(ZO_FILTER_Init(), 0);
		EXPECT_EQ(zo_kthread_live("flt_task"), 1u);
		EXPECT_EQ(zo_kthread_live("dmx_timer_task"), 1u);
		EXPECT_EQ(live().u32TsBuffers, 3u);
		EXPECT_EQ(ZO_FILTER_Creat(&a, 1), 0);
		EXPECT_EQ(ZO_FILTER_Start(1), 0);
		EXPECT_EQ(ZO_TS_PutBuffer(0, pkt, sizeof(pkt)), 188);
	}
	// A retry must not stop the ended threads a second time.
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(g_bFltInit, 0u);
	EXPECT_EQ(live().u32TsBuffers, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
}

INSTANTIATE_TEST_SUITE_P(FilterLifecycle, FailedShutdown,
                         ::testing::Values(ShutdownRetry{ "DeInitAgain", false },
                                           ShutdownRetry{ "InitAgain", true }),
                         [](const ::testing::TestParamInfo<ShutdownRetry> &i) {
	                         return std::string(i.param.name);
                         });

// A thread that cannot be started fails Init and takes the demux API down with it:
// no memory, mapping or buffer of the failed start stays.
TEST(FilterLifecycle, FailedThreadStartUnwindsTheDemuxApi)
{
	zo_sim_reset();
	const size_t kmem = zo_kmem_live();
	zo_kfault_thread_next();
	EXPECT_EQ(ZO_FILTER_Init(), -1);
	EXPECT_EQ(zo_kmem_live(), kmem);
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
	DmxChanAttr ca;
	EXPECT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&ca), DMX_E_NOT_OPEN);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
}

// DeInit with filters started, and created but never started: no driver filter or
// channel outlives the service.
TEST(FilterLifecycle, DeInitTakesDownEveryFilter)
{
	zo_sim_reset();
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	FltAttr a = section_attr(0, 0x100);
	FltAttr b = pes_attr(1, 0x200);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 1), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 2), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 70), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 71), 0); // never started
	for (s32 id : { 1, 2, 70 })
		ASSERT_EQ(ZO_FILTER_Start(id), 0);
	ASSERT_EQ(live().u32Filters, 4u);
	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

} // namespace
