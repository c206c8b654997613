// Recorded packets through the real engine to the consumer's callback: blocks of 100
// packets per group while more than one group is open, whole stretches while one is,
// nothing while none is; the announcement of PIDs with a filter id; the retry codes
// and the failures that end the data thread.
#include "rec_harness.h"

#include <map>
#include <memory>

using namespace rectest;

namespace
{

// Two programs in two groups on a stream twice the sample, several times over: every
// block is 18800 bytes of its own group's PIDs with the group's value, and a group's
// blocks together are the input's packets of its PIDs in order, but for the last
// partial block. PAT packets (PID 0, in both groups) go into both.
TEST_F(RecTest, TwoGroupsGetBlocksOfTheirOwnPids)
{
	const Bytes ts = two_programs(sample_, si_, 4);
	const std::set<u16> a = program_pids(), b = program_pids(kSecondProgram);
	add_group(0, 0x100, a);
	add_group(0, 0x200, b);
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 2);
	EXPECT_EQ(rec_info(0).u32PidNum, 7u) << "PID 0 is in the record channel once";

	// Filter id 5 on PID 0 (in both groups): one announcement per PAT packet. Filter
	// id 0 on the second PMT: none.
	record_notify(0, 0, 5, 1);
	record_notify(0, si_.pmt_pid + kSecondProgram, 0, 1);
	ASSERT_TRUE(feed_recorded(ts));

	std::map<u32, Bytes> got;
	for (const Call &c : calls().all()) {
		ASSERT_EQ(c.data.size(), 18800u);
		ASSERT_TRUE(c.value == 0x100 || c.value == 0x200) << c.value;
		const std::set<u16> &pids = c.value == 0x100 ? a : b;
		for (size_t i = 0; i < c.data.size(); i += 188)
			ASSERT_TRUE(pids.count(zotest::packet_pid(&c.data[i])))
			        << "packet of PID " << zotest::packet_pid(&c.data[i])
			        << " in the block of group " << c.value;
		got[c.value].insert(got[c.value].end(), c.data.begin(), c.data.end());
	}
	for (const auto &[value, pids] : { std::pair{ 0x100u, a }, std::pair{ 0x200u, b } }) {
		SCOPED_TRACE(value);
		Bytes want = packets_of(ts, pids);
		ASSERT_GT(want.size(), 18800u * 10);
		want.resize(want.size() / 18800 * 18800);
		EXPECT_TRUE(got[value] == want)
		        << got[value].size() << " bytes, want " << want.size();
		EXPECT_EQ(writetsFifoInfo[0].astGroup[value == 0x100 ? 0 : 1].u32Fill,
		          packets_of(ts, pids).size() % 18800)
		        << "the partial block waits";
	}
	EXPECT_EQ(zo_klog_find("pmt section to play 0x0\n", ZO_KLOG_DEFAULT),
	          zotest::count_packets(ts, 0));
	EXPECT_EQ(zo_klog_find_sub("pmt section to play 0x1010"), 0u);
	EXPECT_EQ(zo_sim_rec_dropped(), 0u);
}

// The end of a block recording loses nothing: removing the last PID stops recording
// and hands each group its partly filled block, so that a group's calls together are
// every input packet of its PIDs. Only that last call is shorter than a block, and it
// holds whole packets.
TEST_F(RecTest, StopHandsOverThePartialBlocks)
{
	const Bytes ts = two_programs(sample_, si_, 2);
	const std::set<u16> a = program_pids(), b = program_pids(kSecondProgram);
	add_group(0, 0x100, a);
	add_group(0, 0x200, b);
	ASSERT_TRUE(feed_recorded(ts));
	for (u32 value : { 0x100u, 0x200u })
		for (u32 id = value; id < value + 4; id++)
			record_remove_pid(0, id);
	ASSERT_EQ(zo_klog_find_sub("!!!!record_stop with dmx 0!!!!"), 1u);
	EXPECT_EQ(writetsFifoInfo[0].astGroup[0].u32Fill, 0u);
	EXPECT_EQ(writetsFifoInfo[0].astGroup[1].u32Fill, 0u);

	std::map<u32, std::vector<Bytes>> got;
	for (const Call &c : calls().all())
		got[c.value].push_back(c.data);
	for (const auto &[value, pids] : { std::pair{ 0x100u, a }, std::pair{ 0x200u, b } }) {
		SCOPED_TRACE(value);
		const Bytes want = packets_of(ts, pids);
		ASSERT_NE(want.size() % 18800, 0u) << "the stream ends inside a block";
		const std::vector<Bytes> &blocks = got[value];
		ASSERT_FALSE(blocks.empty());
		Bytes all;
		for (size_t i = 0; i < blocks.size(); i++) {
			if (i + 1 < blocks.size()) {
				EXPECT_EQ(blocks[i].size(), 18800u);
			}
			all.insert(all.end(), blocks[i].begin(), blocks[i].end());
		}
		EXPECT_EQ(blocks.back().size(), want.size() % 18800) << "the last, partial block";
		EXPECT_TRUE(all == want) << all.size() << " bytes, want " << want.size();
	}
}

// One program in one group over a stream that wraps the 4 MiB ring several times: the
// stretches, each with the group's value, are the recorded PIDs' packets in input order.
TEST_F(RecTest, OneGroupGetsEveryStretchWholeAcrossWraps)
{
	const std::set<u16> pids = program_pids();
	const size_t per_copy = packets_of(sample_, pids).size();
	const int copies = static_cast<int>(3 * 4 * 1024 * 1024 / per_copy) + 1;
	Bytes ts;
	for (int c = 0; c < copies; c++)
		ts.insert(ts.end(), sample_.begin(), sample_.end());
	add_group(0, 0x77, pids);
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 1);
	ASSERT_TRUE(feed_recorded(ts));

	Bytes got;
	for (const Call &c : calls().all()) {
		EXPECT_EQ(c.value, 0x77u);
		ASSERT_GT(c.data.size(), 0u);
		got.insert(got.end(), c.data.begin(), c.data.end());
	}
	const Bytes want = packets_of(ts, pids);
	ASSERT_GT(want.size(), 3u * 0x400000) << "at least three wraps of the ring";
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want) << "packets missing, repeated or out of order";
	EXPECT_GE(rec_info(0).u64Stretches, 4u);
	EXPECT_EQ(zo_sim_rec_dropped(), 0u);
}

// Delivery depends on the open groups, counted afresh at every acquisition: none open
// (PIDs added without a PID 0) acquires and releases without delivery; removing a
// group's PID 0 turns block delivery into stretch delivery of the other group.
TEST_F(RecTest, OpenGroupsChooseTheDelivery)
{
	record_add_pid(0, si_.video_pid, 1);
	record_add_pid(0, si_.audio_pid, 2);
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 0);
	ASSERT_TRUE(feed_recorded(sample_));
	EXPECT_GT(rec_info(0).u64Stretches, 0u) << "stretches acquired and released";
	EXPECT_EQ(calls().size(), 0u) << "no group open, nothing delivered";

	// Groups 1 and 2 open (group 0 holds the two PIDs above): block delivery.
	record_add_pid(0, 0, 0x10);
	record_add_pid(0, si_.pmt_pid, 0x11);
	EXPECT_EQ(writetsFifoInfo[0].u32CurGroup, 1u);
	record_add_pid(0, 0, 0x20);
	record_add_pid(0, si_.video_pid, 0x21);
	EXPECT_EQ(writetsFifoInfo[0].u32CurGroup, 2u);
	ASSERT_TRUE(feed_recorded(sample_));
	std::set<u32> values;
	for (const Call &c : calls().all()) {
		EXPECT_EQ(c.data.size(), 18800u);
		values.insert(c.value);
	}
	EXPECT_TRUE(values.count(0)) << "group 0 (opened by no PID 0) delivers with value 0";
	EXPECT_TRUE(values.count(0x20)) << "group 2 holds the video";

	// Group 1's PID 0 removed: one group counted open, stretches go whole to the
	// first group that holds records, group 0.
	record_remove_pid(0, 0x10);
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 1);
	const size_t before = calls().size();
	ASSERT_TRUE(feed_recorded(sample_));
	const std::vector<Call> all = calls().all();
	ASSERT_GT(all.size(), before);
	Bytes got;
	for (size_t i = before; i < all.size(); i++) {
		EXPECT_EQ(all[i].value, 0u);
		got.insert(got.end(), all[i].data.begin(), all[i].data.end());
	}
	EXPECT_TRUE(got == packets_of(sample_, { 0, si_.pmt_pid, si_.video_pid, si_.audio_pid }))
	        << "the whole recorded stream, also the PIDs group 0 does not list";
}

// After a record is removed from the middle of a group, the group's other PIDs still
// reach its blocks, and the removed PID leaves the record channel.
TEST_F(RecTest, RemovedRecordLeavesTheRestOfItsGroup)
{
	add_group(0, 0x100, program_pids());
	add_group(0, 0x200, { 0, si_.audio_pid });
	const u32 video_id = uniq_of(0, 0, si_.video_pid);
	record_remove_pid(0, video_id);
	EXPECT_EQ(writetsFifoInfo[0].astGroup[0].s32PidCnt, 3);
	EXPECT_EQ(rec_info(0).u32PidNum, 3u) << "the video left the record channel";

	const Bytes ts = two_programs(sample_, si_, 3);
	ASSERT_TRUE(feed_recorded(ts));
	Bytes got;
	for (const Call &c : calls().all())
		if (c.value == 0x100)
			got.insert(got.end(), c.data.begin(), c.data.end());
	Bytes want = packets_of(ts, { 0, si_.pmt_pid, si_.audio_pid });
	want.resize(want.size() / 18800 * 18800);
	ASSERT_GT(want.size(), 0u);
	EXPECT_TRUE(got == want);
}

// A stretch whose length is not a whole number of packets (the driver hands out whole
// packets; this is the delivery step alone, on a recording demux that gets no data): block delivery
// reads no byte beyond it and delivers no trailing part; stretch delivery hands it over as it is.
TEST_F(RecTest, PartialPacketAtTheEndOfAStretch)
{
	add_group(0, 0x100, { 0, 0x100 });
	add_group(0, 0x200, { 0, 0x200 });
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 2);
	// 99 packets of PID 0x100, then 150 bytes of a PID 0x100 packet, in a buffer of
	// exactly that size (a read past it is caught by the address sanitizer).
	Bytes one = zotest::make_packet(0x100, false, 0, nullptr, 0);
	std::vector<u8> stretch;
	for (int i = 0; i < 99; i++)
		stretch.insert(stretch.end(), one.begin(), one.end());
	stretch.insert(stretch.end(), one.begin(), one.begin() + 150);
	std::unique_ptr<u8[]> exact(new u8[stretch.size()]);
	std::memcpy(exact.get(), stretch.data(), stretch.size());
	RecDeliver(0, exact.get(), static_cast<u32>(stretch.size()));
	EXPECT_EQ(calls().size(), 0u) << "99 whole packets do not fill a block";
	EXPECT_EQ(writetsFifoInfo[0].astGroup[0].u32Fill, 99u * 188);
	RecDeliver(0, exact.get(), 188);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls().all()[0].value, 0x100u);
	EXPECT_EQ(calls().all()[0].data.size(), 18800u);

	record_remove_pid(0, 0x200);
	record_remove_pid(0, 0x201);
	ASSERT_EQ(writetsFifoInfo[0].s32GroupCnt, 1);
	RecDeliver(0, exact.get(), static_cast<u32>(stretch.size()));
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_TRUE(calls().all()[1].data == stretch);
}

// Acquisitions that find nothing (both retry codes) go straight to the next acquisition
// without a release; any other failure of acquire or release ends the thread with its
// message, and the stop that follows still ends everything.
TEST_F(RecTest, RetryCodesAndThreadEndingFailures)
{
	add_group(0, 0x100, program_pids());
	ASSERT_TRUE(feed_recorded(sample_));
	const u32 acq = zo_sim_call_count("ZO_DRV_DMX_AcquireRecData");
	const u32 rel = zo_sim_call_count("ZO_DRV_DMX_ReleaseRecData");
	zo_sim_fail_next("ZO_DRV_DMX_AcquireRecData", 3, DMX_E_NOT_STARTED);
	const auto until = flt::Clock::now() + std::chrono::seconds(10);
	while (zo_sim_call_count("ZO_DRV_DMX_AcquireRecData") < acq + 5 &&
	       flt::Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_GE(zo_sim_call_count("ZO_DRV_DMX_AcquireRecData"), acq + 5);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_ReleaseRecData"), rel) << "nothing to release";
	const size_t before = calls().size();
	ASSERT_TRUE(feed_recorded(sample_));
	EXPECT_GT(calls().size(), before) << "the thread goes on after the retry codes";
	EXPECT_EQ(zo_klog_find_sub("failed"), 0u);

	struct Case {
		const char *func;
		const char *message;
	} cases[] = {
		{ "ZO_DRV_DMX_AcquireRecData",
		  "[saveTsDataThread] ZO_UNF_DMX_AcquireRecData failed 0x801600ff\n" },
		{ "ZO_DRV_DMX_ReleaseRecData",
		  "[saveTsDataThread] ZO_UNF_DMX_ReleaseRecData failed 0x801600ff\n" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.func);
		if (!writetsFifoInfo[0].bStarted)
			add_group(0, 0x100, program_pids());
		ASSERT_EQ(zo_kthread_live("saveTsDataThread"), 1u);
		zo_sim_fail_next(c.func, 1, ZO_SIM_E_INJECTED);
		ZO_TS_PutBuffer(0, sample_.data(), 188 * 50);
		EXPECT_TRUE(zo_klog_wait_sub(c.message, 10000));
		EXPECT_TRUE(thread_gone()) << "the thread ended";
		EXPECT_NE(writetsFifoInfo[0].pstThread, nullptr) << "kept until the stop";
		for (u32 id = 0x100; id < 0x104; id++)
			record_remove_pid(0, id);
		EXPECT_EQ(writetsFifoInfo[0].pstThread, nullptr);
		EXPECT_EQ(zo_sim_rec_live(), 0u);
		EXPECT_EQ(zo_klog_find("!!!!record_stop with dmx 0!!!!\n", ZO_KLOG_DEFAULT),
		          static_cast<size_t>(&c - cases + 1));
	}
}

// No callback: stretches are acquired and released, nothing is delivered.
TEST_F(RecTest, NoCallbackReleasesWithoutDelivery)
{
	record_init(0, nullptr, 0);
	add_group(0, 0x100, program_pids());
	ASSERT_TRUE(feed_recorded(sample_));
	EXPECT_GT(rec_info(0).u64Stretches, 0u);
	EXPECT_EQ(calls().size(), 0u);
}

} // namespace
