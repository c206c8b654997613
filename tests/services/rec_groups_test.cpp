// The record table: group rules and their messages, reference counts of PIDs shared by
// groups, the start and stop of the recording with the first and last PID, demux
// indices outside 0 and 1, the filter ids of record_notify and the status view.
#include "rec_harness.h"

#include <cstdio>

using namespace rectest;

namespace
{

constexpr int kDef = ZO_KLOG_DEFAULT;

RecFifoInfo &dmx0()
{
	return writetsFifoInfo[0];
}

std::vector<u32> pids_of_group(u32 group)
{
	std::vector<u32> out;
	for (const RecPidRec &r : dmx0().astGroup[group].astPidRec)
		if (r.u32Pid != REC_PID_FREE)
			out.push_back(r.u32Pid);
	return out;
}

// The group rules, one case per rule: the operations, then the messages they log (each
// exactly once) and the state they leave.
struct GroupCase {
	const char *name;
	std::function<void()> ops;
	std::vector<const char *> messages;
	std::function<void()> check;
};

TEST_F(RecTest, GroupRulesAndTheirMessages)
{
	const GroupCase cases[] = {
		{ "three PID 0 open groups 0, 1, 2; a fourth is refused",
		  [] {
		          for (u32 v = 1; v <= 4; v++)
			          record_add_pid(0, 0, v);
		  },
		  { "cur group id is 0\n", "cur group id is 1\n", "cur group id is 2\n",
		    "record group is over flow1\n" },
		  [] {
		          EXPECT_EQ(dmx0().s32GroupCnt, 3);
		          EXPECT_EQ(dmx0().u32CurGroup, 2u);
		          for (u32 g = 0; g < 3; g++) {
			          EXPECT_EQ(dmx0().astGroup[g].u32CbValue, g + 1);
			          EXPECT_EQ(pids_of_group(g), std::vector<u32>{ 0 });
		          }
		          EXPECT_EQ(dmx0().astPidRef[0].s32RefCnt, 3) << "PID 0 of three groups";
		  } },
		{ "an eleventh PID of a group is refused",
		  [] {
		          record_add_pid(0, 0, 50);
		          for (u32 i = 1; i <= 10; i++)
			          record_add_pid(0, 0x100 + i, 50 + i);
		  },
		  { "cur group id is 0\n", "group 0 pid nums overflow[10]\n" },
		  [] {
		          EXPECT_EQ(dmx0().astGroup[0].s32PidCnt, 10);
		          EXPECT_EQ(dmx0().u32PidRefCnt, 10u);
		          EXPECT_EQ(rec_info(0).u32PidNum, 10u)
		                  << "the refused PID is not recorded";
		  } },
		{ "a PID before any PID 0 goes into group 0, opening none",
		  [] { record_add_pid(0, 0x100, 9); },
		  { "!!!record_start with dmx 0!!!!\n" },
		  [] {
		          EXPECT_EQ(dmx0().s32GroupCnt, 0);
		          EXPECT_EQ(pids_of_group(0), std::vector<u32>{ 0x100 });
		          EXPECT_EQ(dmx0().astGroup[0].u32CbValue, 0u);
		  } },
		{ "PID 0 with the other groups empty takes the first empty one",
		  [] {
		          record_add_pid(0, 0x100, 9); // group 0 holds a PID: not empty
		          record_add_pid(0, 0, 10);
		          record_add_pid(0, 0x200, 11);
		  },
		  { "cur group id is 1\n" },
		  [] {
		          EXPECT_EQ(dmx0().u32CurGroup, 1u);
		          EXPECT_EQ(pids_of_group(1), (std::vector<u32>{ 0, 0x200 }));
		          EXPECT_EQ(dmx0().s32GroupCnt, 1);
		  } },
		{ "remove with demux 2 changes nothing",
		  [] {
		          record_add_pid(0, 0, 7);
		          record_remove_pid(2, 7);
		  },
		  { "record_remove_pid error1 demux 2\n" },
		  [] {
		          EXPECT_EQ(pids_of_group(0), std::vector<u32>{ 0 });
		          EXPECT_EQ(dmx0().s32GroupCnt, 1);
		  } },
		{ "remove of an unknown identifier changes nothing",
		  [] {
		          record_add_pid(0, 0, 7);
		          record_remove_pid(0, 77);
		  },
		  { "record_remove_pid error3: 0 77\n" },
		  [] {
		          EXPECT_EQ(pids_of_group(0), std::vector<u32>{ 0 });
		          EXPECT_EQ(dmx0().astPidRef[0].s32RefCnt, 1);
		  } },
		{ "a PID 0 refused for a full group opens no group",
		  [] {
		          for (u32 i = 1; i <= 10; i++) // group 0 full, without a PID 0
			          record_add_pid(0, 0x100 + i, i);
		          for (u32 g = 1; g <= 2; g++) { // groups 1 and 2 full
			          record_add_pid(0, 0, 100 * g);
			          for (u32 i = 1; i <= 9; i++)
				          record_add_pid(0, 0x200 + 0x10 * g + i, 100 * g + i);
		          }
		          record_add_pid(0, 0, 999); // no empty group; group 2 is current and full
		  },
		  { "group 2 pid nums overflow[10]\n" },
		  [] {
		          EXPECT_EQ(dmx0().s32GroupCnt, 2) << "two PID 0 records, two open groups";
		          EXPECT_EQ(dmx0().astGroup[2].u32CbValue, 200u);
		  } },
		{ "a freed record is used again; its group's PID count follows",
		  [] {
		          record_add_pid(0, 0, 1);
		          record_add_pid(0, 0x100, 2);
		          record_add_pid(0, 0x101, 3);
		          record_remove_pid(0, 2);
		          record_add_pid(0, 0x102, 4);
		  },
		  {},
		  [] {
		          EXPECT_EQ(pids_of_group(0), (std::vector<u32>{ 0, 0x102, 0x101 }));
		          EXPECT_EQ(dmx0().astGroup[0].s32PidCnt, 3);
		          EXPECT_EQ(dmx0().u32PidRefCnt, 3u);
		  } },
	};
	for (const GroupCase &c : cases) {
		SCOPED_TRACE(c.name);
		record_init(0, record_cb, 0);
		zo_klog_clear();
		c.ops();
		for (const char *m : c.messages)
			EXPECT_EQ(zo_klog_find(m, kDef), 1u) << m;
		c.check();
	}
}

// Group 2 stays the current group across a record_init.
TEST_F(RecTest, InitKeepsTheCurrentGroup)
{
	for (u32 v = 1; v <= 3; v++)
		record_add_pid(0, 0, v);
	ASSERT_EQ(dmx0().u32CurGroup, 2u);
	record_init(0, record_cb, 5);
	EXPECT_EQ(dmx0().u32CurGroup, 2u);
	EXPECT_EQ(dmx0().s32GroupCnt, 0);
	EXPECT_EQ(dmx0().u32InitArg, 5u);
	record_add_pid(0, 0x100, 9);
	EXPECT_EQ(pids_of_group(2), std::vector<u32>{ 0x100 });
}

// A PID in two groups is added to the record channel once and deleted with its last
// record only; the last PID removed stops and destroys everything, and the next add
// starts again from nothing.
TEST_F(RecTest, SharedPidIsCountedAndTheLastRemovalEndsRecording)
{
	const u32 live_before = zo_sim_live_mappings();
	record_add_pid(0, 0, 1);
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
	EXPECT_EQ(zo_sim_rec_live(), 1u);
	EXPECT_TRUE(rec_info(0).bStarted);
	EXPECT_EQ(rec_info(0).u32BufSize, 0x400000u);
	EXPECT_EQ(rec_info(0).u32Stage, ZO_SIM_REC_STAGE_DESCRAMBLED);
	record_add_pid(0, 0x100, 2);
	record_add_pid(0, 0, 3);
	record_add_pid(0, 0x100, 4);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_AddRecPid"), 2u);
	EXPECT_EQ(rec_info(0).u32PidNum, 2u);
	EXPECT_EQ(dmx0().astPidRef[1].u32Pid, 0x100u);
	EXPECT_EQ(dmx0().astPidRef[1].s32RefCnt, 2);

	record_remove_pid(0, 2);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_DelRecPid"), 0u) << "group 1 still records it";
	EXPECT_EQ(dmx0().astPidRef[1].s32RefCnt, 1);
	record_remove_pid(0, 4);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_DelRecPid"), 1u);
	EXPECT_EQ(rec_info(0).u32PidNum, 1u);
	EXPECT_EQ(dmx0().astPidRef[1].u32Pid, 0x1FFFu) << "released";
	EXPECT_EQ(dmx0().u32PidRefCnt, 1u);

	record_remove_pid(0, 1);
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 1u) << "PID 0 of group 1 remains";
	record_remove_pid(0, 3);
	EXPECT_EQ(zo_klog_find("!!!!record_stop with dmx 0!!!!\n", kDef), 1u);
	EXPECT_TRUE(thread_gone());
	EXPECT_EQ(dmx0().pstThread, nullptr);
	EXPECT_EQ(dmx0().hRecChn, 0u);
	EXPECT_EQ(dmx0().bStarted, 0u);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
	EXPECT_EQ(zo_sim_live_mappings(), live_before) << "the ring's mapping is undone";
	EXPECT_EQ(dmx0().s32GroupCnt, 0);

	// PID 0x1FFF, the PID value of a released entry, is recorded and removed like any
	// PID: the entry released before it is not taken for it.
	record_add_pid(0, 0x100, 8);
	EXPECT_EQ(zo_klog_find("!!!record_start with dmx 0!!!!\n", kDef), 2u);
	EXPECT_EQ(zo_kthread_created("saveTsDataThread"), 2u);
	record_add_pid(0, 0x1FFF, 9);
	record_remove_pid(0, 8);
	ASSERT_EQ(dmx0().astPidRef[0].u32Pid, 0x1FFFu) << "released, before the live entry";
	EXPECT_EQ(rec_info(0).u32PidNum, 1u);
	record_remove_pid(0, 9);
	EXPECT_EQ(zo_klog_find_sub("error"), 0u);
	EXPECT_EQ(zo_sim_rec_live(), 0u) << "0x1FFF was found and deleted";
	EXPECT_EQ(zo_klog_find("!!!!record_stop with dmx 0!!!!\n", kDef), 2u);
}

// Two demuxes record on their own threads and channels; demux indices other than 0 and
// 1 leave the whole table untouched.
TEST_F(RecTest, DemuxIndicesOutsideTheTableChangeNothing)
{
	record_add_pid(0, 0, 1);
	record_add_pid(1, 0, 2);
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 2u);
	EXPECT_NE(writetsFifoInfo[0].hRecChn, writetsFifoInfo[1].hRecChn);
	EXPECT_EQ(rec_info(1).u32DmxId, 1u);

	std::vector<u8> before(sizeof(writetsFifoInfo));
	std::memcpy(before.data(), writetsFifoInfo, before.size());
	for (u32 dmx : { 2u, 3u, 0x80000000u, 0xFFFFFFFFu }) {
		record_init(dmx, record_cb, 1);
		record_add_pid(dmx, 0, 3);
		record_add_pid(dmx, 0x100, 4);
		record_remove_pid(dmx, 1);
		record_notify(dmx, 0, 5, 1);
		record_destory(dmx);
		record_start(dmx);
		record_stop(dmx);
	}
	EXPECT_EQ(std::memcmp(before.data(), writetsFifoInfo, before.size()), 0);
	EXPECT_EQ(zo_sim_rec_live(), 2u);
	EXPECT_EQ(zo_kthread_created("saveTsDataThread"), 2u);
}

// record_notify sets the filter id in the reference entry and in every record of the
// PID (both groups), and clears it again; a PID never added is ignored silently.
TEST_F(RecTest, NotifyTagsEveryRecordOfThePid)
{
	record_add_pid(0, 0, 1);
	record_add_pid(0, 0x100, 2);
	record_add_pid(0, 0, 3);
	record_add_pid(0, 0x100, 4);
	zo_klog_clear();
	record_notify(0, 0x300, 7, 1);
	EXPECT_EQ(zo_klog_count(), 0u) << "never added: no message";
	record_notify(0, 0x100, 7, 1);
	EXPECT_EQ(zo_klog_find("!!!!!!!!!!!enable the pid 100 with 7 !!!!!!!!!!!\n", kDef), 1u);
	EXPECT_EQ(dmx0().astPidRef[1].s32Filterid, 7);
	EXPECT_EQ(dmx0().astGroup[0].astPidRec[1].s32Filterid, 7);
	EXPECT_EQ(dmx0().astGroup[1].astPidRec[1].s32Filterid, 7);
	EXPECT_EQ(dmx0().astGroup[0].astPidRec[0].s32Filterid, -1) << "PID 0 untouched";
	record_notify(0, 0x100, 7, 0);
	EXPECT_EQ(zo_klog_find("!!!!!!!!!!disable the pid 100 with 7 !!!!!!!!!!!!!\n", kDef), 1u);
	EXPECT_EQ(dmx0().astGroup[1].astPidRec[1].s32Filterid, -1);
	EXPECT_EQ(dmx0().astPidRef[1].s32Filterid, -1);
}

// A re-init of a demux that records stops the recording first: its thread ends and its
// channel goes before the table is reset, and the next add makes exactly one of each.
TEST_F(RecTest, InitOfARecordingDemuxStopsItFirst)
{
	add_group(0, 0x100, program_pids());
	ASSERT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
	record_init(0, record_cb, 0);
	EXPECT_TRUE(thread_gone());
	EXPECT_EQ(zo_sim_rec_live(), 0u);
	EXPECT_EQ(dmx0().hRecChn, 0u);
	EXPECT_EQ(dmx0().bStarted, 0u);
	add_group(0, 0x100, program_pids());
	EXPECT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
	EXPECT_EQ(zo_sim_rec_live(), 1u);
	ASSERT_TRUE(feed_recorded(sample_));
	Bytes got;
	for (const Call &c : calls().all())
		got.insert(got.end(), c.data.begin(), c.data.end());
	EXPECT_TRUE(got == packets_of(sample_, program_pids()));
}

// The status view: a header, a row per demux, per group holding records and per PID
// of the record channel; always terminated, never longer than the buffer.
TEST_F(RecTest, StatusViewShowsGroupsAndReferences)
{
	record_add_pid(0, 0, 0x11);
	record_add_pid(0, 0x100, 0x12);
	record_add_pid(0, 0, 0x21);
	record_add_pid(0, 0x100, 0x22);
	record_add_pid(0, 0x101, 0x23);
	char buf[2048];
	const int n = RecShowStatus(buf, sizeof(buf));
	ASSERT_GT(n, 0);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
	const std::string text(buf);
	char handle[16];
	std::snprintf(handle, sizeof(handle), "0x%08x", dmx0().hRecChn);
	EXPECT_EQ(text.rfind("dmx recording hRecChn thread groups pidrefs curgroup\n", 0), 0u);
	EXPECT_NE(text.find(std::string("0 yes ") + handle + " running 2 3 1\n"), std::string::npos)
	        << text;
	EXPECT_NE(text.find("1 no 0x00000000 none 0 0 0\n"), std::string::npos) << text;
	EXPECT_NE(text.find("  group 0 value 0x00000011 pids 2 fill 0: 0x0000 0x0100\n"),
	          std::string::npos)
	        << text;
	EXPECT_NE(text.find("  group 1 value 0x00000021 pids 3 fill 0: 0x0000 0x0100 0x0101\n"),
	          std::string::npos)
	        << text;
	EXPECT_NE(text.find("  pid 0x0100 refs 2 filter -1 hChannel 0x"), std::string::npos)
	        << text;
	size_t lines = 0;
	for (char ch : text)
		lines += ch == '\n';
	EXPECT_EQ(lines, 1u + 2 + 2 + 3) << "header, demuxes, groups, references";

	for (int size : { 1, 2, 17, n, n + 1 }) {
		SCOPED_TRACE(size);
		std::vector<char> small(static_cast<size_t>(size) + 8, '#');
		const int m = RecShowStatus(small.data(), size);
		EXPECT_EQ(m, std::min(n, size - 1));
		EXPECT_EQ(small[static_cast<size_t>(m)], '\0');
		EXPECT_EQ(std::string(small.data()), text.substr(0, static_cast<size_t>(m)));
		EXPECT_EQ(small[static_cast<size_t>(size)], '#') << "nothing written past the size";
	}
	char untouched = '#';
	EXPECT_EQ(RecShowStatus(&untouched, 0), 0);
	EXPECT_EQ(untouched, '#');
	EXPECT_EQ(RecShowStatus(nullptr, 100), 0);
}

} // namespace
