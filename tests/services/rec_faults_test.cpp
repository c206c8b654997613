// Failures of the record service's driver calls and of its thread creation, made with
// the sim's and the kernel layer's fault injection: each is logged, leaves no second
// thread and no lost channel, and the next operation works; nothing leaks.
#include "rec_harness.h"

using namespace rectest;

namespace
{

RecFifoInfo &dmx0()
{
	return writetsFifoInfo[0];
}

class RecFaultTest;

struct FaultCase {
	const char *name;
	std::function<void()> inject;
	std::function<void(RecFaultTest &)> ops;         // the operations that meet the fault
	std::vector<std::string> messages;               // each logged once
	std::function<void(RecFaultTest &)> after_fault; // state right after
	std::function<void(RecFaultTest &)> recover;     // further operations that must work
	u32 creates; // record channel creations asked of the driver in all
};

constexpr s32 kInj = ZO_SIM_E_INJECTED;

std::string dec(s32 v)
{
	return std::to_string(v);
}

class RecFaultTest : public RecTest, public ::testing::WithParamInterface<size_t>
{
      public:
	// While one group is open, everything recorded from the sample arrives whole.
	void expect_recording(const std::set<u16> &pids)
	{
		ASSERT_EQ(dmx0().s32GroupCnt, 1);
		ASSERT_EQ(zo_kthread_live("saveTsDataThread"), 1u) << "one data thread";
		calls().clear();
		ASSERT_TRUE(feed_recorded(sample_));
		Bytes got;
		for (const Call &c : calls().all())
			got.insert(got.end(), c.data.begin(), c.data.end());
		EXPECT_TRUE(got == packets_of(sample_, pids)) << got.size() << " bytes";
	}
	// Removes identifiers 1 to 9 (those a case did not use log error3 and change
	// nothing); then nothing of the recording may be left.
	void remove_all_and_expect_idle()
	{
		for (u32 id = 1; id <= 9; id++)
			record_remove_pid(0, id);
		EXPECT_TRUE(thread_gone());
		EXPECT_EQ(dmx0().pstThread, nullptr);
		EXPECT_EQ(zo_sim_rec_live(), 0u);
		EXPECT_EQ(dmx0().hRecChn, 0u);
		EXPECT_EQ(dmx0().bStarted, 0u);
		EXPECT_EQ(zo_sim_rec_stretches_acquired(), 0u);
	}
};

using T = RecFaultTest;

const std::vector<FaultCase> &fault_cases()
{
	static const std::vector<FaultCase> cases = {
		{ "record channel creation refused",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_CreateRecChn", 1, kInj); },
		  [](T &) { record_add_pid(0, 0, 1); },
		  { "[record_start - 220] ZO_UNF_DMX_CreateRecChn failed 0x801600ff\n",
		    "record_add_pid failed with pid:0 hChannel 0 " },
		  [](T &) {
		          EXPECT_EQ(zo_sim_rec_live(), 0u);
		          EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 0u);
		          EXPECT_EQ(dmx0().s32GroupCnt, 1) << "the group record stays";
		  },
		  [](T &t) {
		          record_add_pid(0, t.si_.video_pid, 2); // starts again
		          t.expect_recording({ t.si_.video_pid });
		  },
		  2 },
		{ "data thread not created",
		  [] { zo_kfault_thread_next(); },
		  [](T &) { record_add_pid(0, 0, 1); },
		  { "[DmxStartRecord] pthread_create record error" },
		  [](T &) {
		          EXPECT_EQ(zo_sim_rec_live(), 1u)
		                  << "the channel is kept for the next start";
		          EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 0u);
		          EXPECT_EQ(dmx0().bStarted, 0u);
		  },
		  [](T &t) {
		          record_add_pid(0, t.si_.video_pid, 2);
		          t.expect_recording({ 0, t.si_.video_pid });
		  },
		  1 },
		{ "recording not started",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_StartRecChn", 1, kInj); },
		  [](T &) { record_add_pid(0, 0, 1); },
		  { "[record_start - 235] ZO_UNF_DMX_StartRecChn failed 0x801600ff\n" },
		  [](T &) {
		          EXPECT_TRUE(thread_gone()) << "the thread made for the start ends";
		          EXPECT_EQ(dmx0().pstThread, nullptr);
		          EXPECT_EQ(zo_sim_rec_live(), 1u)
		                  << "the channel is kept for the next start";
		  },
		  [](T &t) {
		          record_add_pid(0, t.si_.video_pid, 2);
		          EXPECT_EQ(zo_kthread_created("saveTsDataThread"), 2u);
		          t.expect_recording({ 0, t.si_.video_pid });
		  },
		  1 },
		{ "PID refused by the record channel",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_AddRecPid", 1, kInj); },
		  [](T &) { record_add_pid(0, 0, 1); },
		  { "record_add_pid failed with pid:0 hChannel 0 " + dec(kInj) + "\n" },
		  [](T &) {
		          EXPECT_EQ(dmx0().u32PidRefCnt, 0u);
		          EXPECT_EQ(dmx0().astGroup[0].s32PidCnt, 1) << "the group record stays";
		          // Its removal finds no reference; with no PID left, recording ends.
		          record_remove_pid(0, 1);
		          EXPECT_EQ(
		                  zo_klog_find("record_remove_pid error4: 0 1\n", ZO_KLOG_DEFAULT),
		                  1u);
		          EXPECT_TRUE(thread_gone());
		          EXPECT_EQ(zo_sim_rec_live(), 0u);
		  },
		  [](T &t) {
		          record_add_pid(0, 0, 3);
		          record_add_pid(0, t.si_.video_pid, 4);
		          record_add_pid(0, t.si_.audio_pid, 5);
		          t.expect_recording({ 0, t.si_.video_pid, t.si_.audio_pid });
		  },
		  2 },
		{ "stop of the record channel refused",
		  [] {},
		  [](T &t) {
		          record_add_pid(0, 0, 1);
		          record_add_pid(0, t.si_.video_pid, 2);
		          record_remove_pid(0, 2);
		          zo_sim_fail_next("ZO_DRV_DMX_StopRecChn", 1, kInj);
		          record_remove_pid(0, 1);
		  },
		  { "[record_stop - 251] ZO_UNF_DMX_StopRecChn failed 0x801600ff\n" },
		  [](T &) {
		          EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 1u) << "recording goes on";
		          EXPECT_EQ(dmx0().bStarted, 1u);
		  },
		  [](T &t) {
		          record_add_pid(0, 0, 3);
		          record_add_pid(0, t.si_.audio_pid, 4);
		          EXPECT_EQ(zo_kthread_created("saveTsDataThread"), 1u);
		          t.expect_recording({ 0, t.si_.audio_pid });
		  },
		  1 },
		{ "destruction of the record channel refused",
		  [] {},
		  [](T &) {
		          record_add_pid(0, 0, 1);
		          zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 1, kInj);
		          record_remove_pid(0, 1);
		  },
		  { "[record_stop - 257] ZO_UNF_DMX_DestroyRecChn failed 0x801600ff\n" },
		  [](T &) {
		          EXPECT_TRUE(thread_gone());
		          EXPECT_EQ(zo_sim_rec_live(), 1u) << "still there, still tracked";
		          EXPECT_NE(dmx0().hRecChn, 0u);
		          EXPECT_EQ(dmx0().bStarted, 0u) << "so that the next add starts again";
		  },
		  [](T &t) {
		          record_add_pid(0, 0, 2); // destroys the old channel, makes a new one
		          record_add_pid(0, t.si_.video_pid, 3);
		          EXPECT_EQ(zo_sim_rec_live(), 1u);
		          t.expect_recording({ 0, t.si_.video_pid });
		  },
		  2 },
		{ "deletion of a PID refused",
		  [] {},
		  [](T &t) {
		          record_add_pid(0, 0, 1);
		          record_add_pid(0, t.si_.video_pid, 2);
		          zo_sim_fail_next("ZO_DRV_DMX_DelRecPid", 1, kInj);
		          record_remove_pid(0, 2);
		  },
		  { "record_remove_pid failed with u32UniqId:2 RecHandle " },
		  [](T &t) {
		          EXPECT_EQ(dmx0().astPidRef[1].u32Pid, t.si_.video_pid)
		                  << "the entry keeps the PID";
		          EXPECT_EQ(dmx0().astPidRef[1].s32RefCnt, 0);
		          EXPECT_EQ(dmx0().u32PidRefCnt, 2u);
		  },
		  [](T &t) {
		          // Added again: the PID is still in the record channel, so its kept
		          // entry is counted again, with no second add.
		          const u32 adds = zo_sim_call_count("ZO_DRV_DMX_AddRecPid");
		          record_add_pid(0, t.si_.video_pid, 3);
		          EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_AddRecPid"), adds);
		          EXPECT_EQ(dmx0().astPidRef[1].s32RefCnt, 1);
		          t.expect_recording({ 0, t.si_.video_pid });
		          record_remove_pid(0, 3);
		          EXPECT_EQ(rec_info(0).u32PidNum, 1u) << "deleted with its last record";
		  },
		  1 },
		// A destroy refused once, then made good by a reset of the demux: the channel
		// is gone, and so is the mark that it is still to be destroyed.
		{ "destruction refused, then done by record_init",
		  [] {},
		  [](T &) {
		          record_add_pid(0, 0, 1);
		          zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 1, kInj);
		          record_remove_pid(0, 1);
		          record_init(0, record_cb, 0);
		  },
		  { "[record_stop - 257] ZO_UNF_DMX_DestroyRecChn failed 0x801600ff\n" },
		  [](T &) {
		          EXPECT_EQ(zo_sim_rec_live(), 0u);
		          EXPECT_EQ(dmx0().hRecChn, 0u);
		          EXPECT_EQ(dmx0().bRecChnStale, 0u);
		  },
		  [](T &t) {
		          t.add_group(0, 2, { t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		          EXPECT_EQ(zo_klog_find_sub("failed"), 1u) << "only the refused destroy";
		          t.expect_recording(
		                  { 0, t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		  },
		  2 },
		// The same, made good by the removal of a PID the record channel refused: the
		// stop it makes destroys the channel.
		{ "destruction refused, then done by the removal of a refused PID",
		  [] {},
		  [](T &t) {
		          record_add_pid(0, 0, 1);
		          zo_sim_fail_next("ZO_DRV_DMX_AddRecPid", 1, kInj);
		          record_add_pid(0, t.si_.video_pid, 2);
		          zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 1, kInj);
		          record_remove_pid(0, 1);
		          record_remove_pid(0, 2); // no reference, no PID left: stops
		  },
		  { "[record_stop - 257] ZO_UNF_DMX_DestroyRecChn failed 0x801600ff\n",
		    "record_remove_pid error4: 0 2\n" },
		  [](T &) {
		          EXPECT_EQ(zo_sim_rec_live(), 0u);
		          EXPECT_EQ(dmx0().hRecChn, 0u);
		          EXPECT_EQ(dmx0().bRecChnStale, 0u);
		  },
		  [](T &t) {
		          t.add_group(0, 3, { t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		          t.expect_recording(
		                  { 0, t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		  },
		  2 },
		// Refused twice: by the stop, then by the start of the next add. That PID is
		// not put into the channel still to be destroyed; it is refused, and its
		// removal stops the recording, which destroys the channel.
		{ "destruction refused twice",
		  [] {},
		  [](T &) {
		          record_add_pid(0, 0, 1);
		          zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 2, kInj);
		          record_remove_pid(0, 1);
		          record_add_pid(0, 0, 2);
		  },
		  { "[record_stop - 257] ZO_UNF_DMX_DestroyRecChn failed 0x801600ff\n",
		    "[record_start - 220] ZO_UNF_DMX_DestroyRecChn failed 0x801600ff\n",
		    "record_add_pid failed with pid:0 hChannel 0 -1\n" },
		  [](T &) {
		          EXPECT_EQ(zo_sim_rec_live(), 1u) << "still there, still tracked";
		          EXPECT_EQ(dmx0().bRecChnStale, 1u);
		          EXPECT_EQ(rec_info(0).u32PidNum, 0u) << "a PID in the stale channel";
		          EXPECT_EQ(dmx0().u32PidRefCnt, 0u);
		          EXPECT_EQ(dmx0().astGroup[0].s32PidCnt, 1) << "the group record stays";
		          record_remove_pid(0, 2);
		          EXPECT_EQ(
		                  zo_klog_find("record_remove_pid error4: 0 2\n", ZO_KLOG_DEFAULT),
		                  1u);
		          EXPECT_EQ(zo_sim_rec_live(), 0u);
		          EXPECT_EQ(dmx0().hRecChn, 0u);
		          EXPECT_EQ(dmx0().bRecChnStale, 0u);
		  },
		  [](T &t) {
		          t.add_group(0, 3, { t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		          t.expect_recording(
		                  { 0, t.si_.pmt_pid, t.si_.video_pid, t.si_.audio_pid });
		  },
		  2 },
	};
	return cases;
}

TEST_P(RecFaultTest, FailureLeavesAWorkingState)
{
	const FaultCase &c = fault_cases()[GetParam()];
	SCOPED_TRACE(c.name);
	c.inject();
	c.ops(*this);
	for (const std::string &m : c.messages)
		EXPECT_EQ(zo_klog_find_sub(m.c_str()), 1u) << m;
	c.after_fault(*this);
	c.recover(*this);
	remove_all_and_expect_idle();
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_CreateRecChn"), c.creates);
}

INSTANTIATE_TEST_SUITE_P(Record, RecFaultTest, ::testing::Range<size_t>(0, fault_cases().size()));

} // namespace

namespace
{

// The last PID removed from within the data callback: the thread cannot wait for its
// own end, so the stop is refused and logged instead of hanging; a later record_init
// from another thread ends the recording.
TEST_F(RecTest, StopFromTheDataCallbackIsRefused)
{
	add_group(0, 0x100, { 0 });
	std::atomic<bool> once{ false };
	on_call() = [&once](u32, u8 *, u32) {
		if (!once.exchange(true))
			record_remove_pid(0, 0x100);
	};
	ZO_TS_PutBuffer(0, sample_.data(), 188 * 100);
	EXPECT_TRUE(zo_klog_wait_sub("record_stop with dmx 0 refused in its data thread", 10000));
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
	ASSERT_TRUE(wait_recorded(0));
	on_call() = nullptr;
	record_init(0, record_cb, 0);
	EXPECT_TRUE(thread_gone());
	EXPECT_EQ(zo_sim_rec_live(), 0u);
}

} // namespace
