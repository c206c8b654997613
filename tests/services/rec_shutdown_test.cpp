// The service shut down while a recording runs: the data thread must be gone before the
// demux API releases the record channel and its tables, and recording starts afresh
// after the next start-up.
#include "rec_harness.h"

using namespace rectest;

namespace
{

TEST_F(RecTest, ShutdownWhileRecordingEndsTheDataThreadFirst)
{
	add_group(0, 100, program_pids());
	ASSERT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
	ASSERT_TRUE(feed_recorded(sample_));
	ASSERT_GT(calls().size(), 0u);

	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	// Joined, not merely asked to end: nothing of it runs against released tables.
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 0u);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
	EXPECT_EQ(writetsFifoInfo[0].hRecChn, 0u);
	EXPECT_EQ(writetsFifoInfo[0].bStarted, 0u);

	// After the next start-up the consumer sets recording up again, and it works.
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	record_init(0, record_cb, 0);
	calls().clear();
	add_group(0, 200, program_pids());
	ASSERT_TRUE(feed_recorded(sample_));
	ASSERT_GT(calls().size(), 0u);
	EXPECT_EQ(calls().all().front().value, 200u);
}

} // namespace
