// Shutdown of the simulated SoC: every blocking wait of a driver call made by a kernel
// thread ends at once when kthread_stop() stops that thread, answering as its time-out
// would; a reset stops and joins the engine thread (and Init starts it again).
#include "sim_fixture.h"

#include <zo_sim_ext.h>
#include <zo_ktest.h>

#include <linux/kthread.h>

#include <atomic>
#include <dirent.h>
#include <functional>

namespace simtest
{
namespace
{

constexpr u32 kVeryLong = 600000; // ms: longer than any test may take

struct Call {
	std::function<s32()> fn;
	std::atomic<int> entered{ 0 };
	std::atomic<s32> status{ 1 };
};

int call_in_thread(void *arg)
{
	auto *c = static_cast<Call *>(arg);
	c->entered.store(1);
	c->status.store(c->fn());
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

// Runs fn in a kernel thread, lets it settle into its wait, stops the thread and
// returns what fn returned.
s32 stopped_call(std::function<s32()> fn)
{
	Call c;
	c.fn = std::move(fn);
	task_struct *t = kthread_create(call_in_thread, &c, "sim_waiter");
	if (IS_ERR(t))
		return 1;
	wake_up_process(t);
	while (!c.entered.load())
		msleep(1);
	msleep(20); // into the wait (a stop before it begins ends it as well)
	kthread_stop(t);
	return c.status.load();
}

class StopWait : public SimTest
{
};

TEST_F(StopWait, KthreadStopEndsEveryBlockingWait)
{
	ram_port();
	const u32 h = channel(0, 0x100, 0);
	filter(h);
	zo_sim_port_pause(DMX_PORT_KIND_RAM, kRam);
	DmxDrvTsBufGrant full = {};
	ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(kRam, 1u << 20, &full, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_PutTSBuffer(kRam, 1u << 20, 0), 0);

	DmxRecAttr ra = {};
	ra.u32DmxId = 0;
	ra.u32RecBufSize = 188 * 100;
	u32 hRec = 0;
	DmxBufDesc rb = {};
	ASSERT_EQ(ZO_DRV_DMX_CreateRecChn(&ra, &hRec, &rb, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(hRec), 0);

	struct Case {
		const char *name;
		std::function<s32()> fn;
		s32 want;
	} const cases[] = {
		{ "GetDataHandle",
		  [] {
		          u32 hs[4] = {}, n = 4;
		          return ZO_DRV_DMX_GetDataHandle(hs, &n, kVeryLong);
		  },
		  ZO_SIM_E_TIMEOUT },
		{ "SelectDataHandle",
		  [h] {
		          u32 ready[1] = {}, n = 0;
		          return ZO_DRV_DMX_SelectDataHandle(&h, 1, ready, &n, kVeryLong);
		  },
		  ZO_SIM_E_TIMEOUT },
		{ "AcquireBuf",
		  [h] {
		          DmxDataBuf b[4] = {};
		          u32 got = 0;
		          return ZO_DRV_DMX_AcquireBuf(h, 4, &got, b, kVeryLong);
		  },
		  ZO_SIM_E_TIMEOUT },
		{ "GetDataHandleNoLimit",
		  [] {
		          u32 hs[4] = {}, n = 4;
		          return ZO_DRV_DMX_GetDataHandle(hs, &n, 0xFFFFFFFFu);
		  },
		  ZO_SIM_E_TIMEOUT },
		{ "GetTSBuffer",
		  [] {
		          DmxDrvTsBufGrant g = {};
		          return ZO_DRV_DMX_GetTSBuffer(kRam, 188, &g, kVeryLong);
		  },
		  ZO_SIM_E_TIMEOUT },
		{ "AcquireRecData",
		  [hRec] {
		          DmxRecData d = {};
		          return ZO_DRV_DMX_AcquireRecData(hRec, &d, kVeryLong, 0);
		  },
		  DMX_E_TIMEOUT },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(stopped_call(c.fn), c.want);
	}
	ZoSimRecInfo ri = {};
	ASSERT_EQ(zo_sim_rec_info(hRec, &ri), 0);
	EXPECT_EQ(ri.u32Waiters, 0u) << "the record wait left nothing behind";
	EXPECT_EQ(ZO_DRV_DMX_DestroyRecChn(hRec), 0);
	zo_sim_port_resume(DMX_PORT_KIND_RAM, kRam);
	EXPECT_EQ(ZO_DRV_DMX_ResetTSBuffer(kRam), 0);
}

size_t thread_count()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return 0;
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

// The engine is a thread of its own while the driver is initialised; a reset stops and
// joins it, so that nothing of the sim runs afterwards; the next Init starts it again.
TEST_F(StopWait, ResetJoinsTheEngineThread)
{
	const size_t running = thread_count();
	ASSERT_GT(running, 1u);
	zo_sim_reset();
	EXPECT_EQ(thread_count(), running - 1);
	init();
	EXPECT_EQ(thread_count(), running);
	ram_port();
	const u32 h = channel(0, 0x100, 0);
	filter(h);
	u8 cc = 0;
	const Bytes sec = zotest::make_section(0x42, 1, Bytes(20, 1));
	put(zotest::packetize_sections(0x100, { sec }, cc));
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ sec }) << "the new engine works";
}

} // namespace
} // namespace simtest
