// The time-out thread: reports on the 50 ms tick for started filters that receive
// nothing, in slot order, again every period; data starts the count again; slots
// without a callback are never called. Bounds are generous: only the order of reports
// and their number relative to each other are checked, never a duration.
#include "flt_harness.h"

using namespace flt;
using zotest::Bytes;

namespace
{

class FilterTimeout : public ServiceTest
{
      protected:
	// Started filters on silent PIDs, then their time-outs set in one step under the
	// filter lock, so that all of them count from the same tick.
	void start_silent(const std::vector<std::pair<s32, u32>> &id_timeout)
	{
		for (const auto &[id, timeout] : id_timeout) {
			FltAttr a = section_attr(0, 0x1200 + static_cast<u32>(id));
			ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
			ASSERT_EQ(ZO_FILTER_Start(id), 0);
		}
		guard(mutex)(&g_FltMutex);
		for (const auto &[id, timeout] : id_timeout) {
			g_FltAttrArr[id].stAttr.u32TimeoutMs = timeout;
			g_FltAttrArr[id].u32ElapsedMs = 0;
		}
	}

	static std::vector<s32> timeout_ids()
	{
		std::vector<s32> out;
		for (const Delivery &d : rec().all()) {
			EXPECT_EQ(d.kind, FLT_CB_TIMEOUT);
			EXPECT_EQ(d.aux, 0u);
			EXPECT_TRUE(d.data.empty());
			EXPECT_EQ(d.ptr, nullptr);
			out.push_back(d.id);
		}
		return out;
	}
};

TEST_F(FilterTimeout, ReportsEveryPeriodInSlotOrder)
{
	// 100 ms: every second tick; 300 ms: every sixth; 30 ms: every tick.
	start_silent({ { 1, 100 }, { 2, 300 }, { 3, 30 } });
	// Twelve ticks: slot 3 reports at each, last in its tick.
	ASSERT_TRUE(rec().wait_count(3, FLT_CB_TIMEOUT, 12));
	const std::vector<s32> one_period = { 3, 1, 3, 3, 1, 3, 3, 1, 2, 3 };
	std::vector<s32> want;
	for (int i = 0; i < 2; i++)
		want.insert(want.end(), one_period.begin(), one_period.end());
	std::vector<s32> got = timeout_ids();
	ASSERT_GE(got.size(), want.size());
	got.resize(want.size()); // the tick after may have begun
	EXPECT_EQ(got, want);
}

TEST_F(FilterTimeout, DataStartsTheCountAgain)
{
	// Slot 10 hears PAT sections, slot 11 is silent; both have the same time-out.
	FltAttr fed = section_attr(0, zotest::kPidPat);
	fed.u32TimeoutMs = 1000;
	FltAttr silent = section_attr(0, 0x1FF0);
	silent.u32TimeoutMs = 1000;
	ASSERT_EQ(ZO_FILTER_Creat(&fed, 10), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&silent, 11), 0);
	ASSERT_EQ(ZO_FILTER_Start(10), 0);
	ASSERT_EQ(ZO_FILTER_Start(11), 0);

	// A PAT every few ticks, until the silent filter has reported twice.
	const Bytes pat = zotest::make_pat(1, { { 1, 0x1000 } });
	u8 cc = 0;
	while (rec().count(11, FLT_CB_TIMEOUT) < 2) {
		ASSERT_TRUE(feed(0, zotest::packetize_sections(zotest::kPidPat, { pat }, cc)));
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		ASSERT_LT(rec().count(10, FLT_CB_DATA), 2000u)
		        << "the silent filter never timed out";
	}
	EXPECT_EQ(rec().count(10, FLT_CB_TIMEOUT), 0u) << "each delivery reset the count";
	EXPECT_GT(rec().count(10, FLT_CB_DATA), 0u);

	// Without data the fed filter times out too.
	ASSERT_TRUE(rec().wait_count(10, FLT_CB_TIMEOUT, 1));
}

TEST_F(FilterTimeout, StoppedAndUnstartedFiltersAreNotReported)
{
	start_silent({ { 20, 50 }, { 21, 50 } });
	FltAttr created = section_attr(0, 0x1230);
	created.u32TimeoutMs = 50;
	ASSERT_EQ(ZO_FILTER_Creat(&created, 22), 0); // created, never started
	ASSERT_TRUE(rec().wait_count(21, FLT_CB_TIMEOUT, 1));
	ASSERT_EQ(ZO_FILTER_Stop(21), 0);
	const size_t stopped_at = rec().count(21, FLT_CB_TIMEOUT);
	const size_t base = rec().count(20, FLT_CB_TIMEOUT);
	ASSERT_TRUE(rec().wait_count(20, FLT_CB_TIMEOUT, base + 4));
	EXPECT_EQ(rec().count(21, FLT_CB_TIMEOUT), stopped_at);
	EXPECT_EQ(rec().count(22, FLT_CB_TIMEOUT), 0u);
}

TEST_F(FilterTimeout, SlotWithoutCallbackIsNeverCalled)
{
	FltAttr none = section_attr(0, 0x1240);
	none.pfnCallback = nullptr;
	none.u32TimeoutMs = 50;
	ASSERT_EQ(ZO_FILTER_Creat(&none, 30), 0);
	ASSERT_EQ(ZO_FILTER_Start(30), 0);
	start_silent({ { 31, 50 } });
	// Several ticks pass with slot 30 due at each of them.
	ASSERT_TRUE(rec().wait_count(31, FLT_CB_TIMEOUT, 4));
	EXPECT_EQ(rec().count(30, FLT_CB_TIMEOUT), 0u);
	EXPECT_EQ(zo_kthread_live("dmx_timer_task"), 1u) << "the thread goes on";
}

TEST_F(FilterTimeout, ConsumerTimeoutIsOnlyLogged)
{
	SecFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = 100;
	req.u32Enable = 1;
	req.u16Pid = 0x1250;
	req.u32TimeoutMs = 100;
	ASSERT_EQ(zoka_section_filter_start(&req), 0);
	ASSERT_EQ(zo_klog_wait_sub(">>>>id:100 time out!", 20000), 1);
	EXPECT_GE(klog(">>>>id:100 time out!\n", ZO_KLOG_DEFAULT), 1u);
	EXPECT_EQ(rec().all().size(), 0u) << "the consumer's callback is not called";
	EXPECT_EQ(zoka_section_filter_stop(&req), 0);
}

} // namespace
