// Record channels of the simulated driver: what reaches the ring, in which order, how it
// is handed out and given back, and what happens when nobody reads.
#include "sim_ext_util.h"
#include "zo_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

using namespace simext;
using zotest::Bytes;
using zotest::eventually;
using zotest::hex;

namespace
{

// One record channel as the tests hold it. map is filled only for rings of MMZ or SMMU kind, so a
// null map.pu8VirAddr means there is nothing to unmap, while host is set for every kind.
struct Rec {
	u32 h = 0;
	DmxBufDesc buf = {};
	uint8_t *host = nullptr; // start of the ring in host memory
	DmxMapRec map = {};
};

// Fixture that keeps every channel made by create() in recs, so that TearDown can give back
// mappings a test left behind. It unmaps only; a channel still open at the end of a test is not
// destroyed here.
class RecordTest : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		// The kind has to be set before create(), since a ring takes the kind in force when its
		// channel is made. A test that wants another kind sets it again first.
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_KERNEL);
		sample = zotest::load_sample();
		ASSERT_FALSE(sample.empty());
		info = zotest::sample_info(sample);
	}
	void TearDown() override
	{
		// Runs over channels already destroyed as well, which is harmless because unmap() skips a
		// record whose mapping is gone.
		for (Rec &r : recs)
			unmap(r);
		SimTest::TearDown();
	}
	static void unmap(Rec &r)
	{
		if (r.map.pu8VirAddr) {
			// The unmap call must be the partner of the map call that create() picked for the same
			// kind.
			const auto fn = r.buf.enMapKind == DMX_MAP_MMZ ? ZO_DRV_MMZ_Unmap
			                                               : ZO_DRV_SMMU_Unmap;
			EXPECT_EQ(fn(&r.map), 0);
		}
		// Cleared so that a second call, from TearDown after destroy(), does not unmap twice.
		r.map.pu8VirAddr = nullptr;
		r.host = nullptr;
	}
	void destroy(Rec &r)
	{
		// The mapping goes first, while the channel that owns the ring still exists.
		unmap(r);
		EXPECT_EQ(ZO_DRV_DMX_DestroyRecChn(r.h), 0);
	}

	// Opens a record channel, makes its ring readable from the host and returns a reference into
	// recs. The channel is not started and lists no PID. Failures are reported with EXPECT because
	// ASSERT needs a function that returns void.
	Rec &create(u32 size, u32 select = ZO_SIM_REC_SELECT_LISTED,
	            u32 stage = ZO_SIM_REC_STAGE_RECEIVED, u32 dmx = 0)
	{
		DmxRecAttr attr = {};
		attr.u32DmxId = dmx;
		attr.u32RecBufSize = size;
		attr.au32RecOption[ZO_SIM_REC_OPT_SELECT] = select;
		attr.au32RecOption[ZO_SIM_REC_OPT_STAGE] = stage;
		Rec r;
		EXPECT_EQ(ZO_DRV_DMX_CreateRecChn(&attr, &r.h, &r.buf, 0), 0);
		// With the kernel kind the device address is itself the host address, so a cast is enough.
		// The other kinds need a map call, which takes u32DevAddr and fills in pu8VirAddr.
		if (r.buf.enMapKind == DMX_MAP_KERNEL) {
			r.host = reinterpret_cast<uint8_t *>(
			        static_cast<uintptr_t>(r.buf.u32DevAddr));
		} else {
			r.map.u32DevAddr = r.buf.u32DevAddr;
			EXPECT_EQ((r.buf.enMapKind == DMX_MAP_MMZ ? ZO_DRV_MMZ_Map
			                                          : ZO_DRV_SMMU_Map)(&r.map),
			          0);
			r.host = r.map.pu8VirAddr;
		}
		recs.push_back(r);
		return recs.back();
	}
	// Lists a PID and returns the handle of that entry. ZO_DRV_DMX_DelRecPid takes this handle,
	// not the PID.
	u32 add(const Rec &r, u32 pid)
	{
		u32 hp = 0;
		EXPECT_EQ(ZO_DRV_DMX_AddRecPid(r.h, pid, &hp, 0), 0);
		EXPECT_NE(hp, 0u);
		return hp;
	}
	// Takes everything the ring holds now, stretch by stretch, checking each stretch.
	Bytes take(const Rec &r, u32 *stretches = nullptr)
	{
		Bytes out;
		// Time-out 0 makes each call return at once, and DMX_E_TIMEOUT then means the ring is
		// empty. The channel must be started, or the first call answers DMX_E_NOT_STARTED and
		// fails the test. Any other error also ends the loop, so it cannot spin forever.
		for (;;) {
			DmxRecData d = {};
			const s32 st = ZO_DRV_DMX_AcquireRecData(r.h, &d, 0, 0);
			if (st == DMX_E_TIMEOUT)
				break;
			EXPECT_EQ(st, 0);
			if (st != 0)
				break;
			check_stretch(r, d);
			// The stretch is given as a device address. Its distance from the ring's device base
			// is also its distance from r.host. The bytes are copied before the release, after
			// which the driver may record over them.
			out.insert(out.end(), r.host + (d.u32DevAddr - r.buf.u32DevAddr),
			           r.host + (d.u32DevAddr - r.buf.u32DevAddr) + d.u32Len);
			EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, &d), 0);
			if (stretches)
				(*stretches)++;
		}
		return out;
	}
	// Rules each stretch keeps: not empty, whole packets, starting on a packet boundary counted
	// from the ring's base, and never running past the usable end.
	static void check_stretch(const Rec &r, const DmxRecData &d)
	{
		EXPECT_EQ(d.pu8Data, nullptr);
		EXPECT_GT(d.u32Len, 0u);
		EXPECT_EQ(d.u32Len % 188, 0u);
		EXPECT_GE(d.u32DevAddr, r.buf.u32DevAddr);
		EXPECT_EQ((d.u32DevAddr - r.buf.u32DevAddr) % 188, 0u);
		// Only whole packets of the ring are usable: a size of 1980 bytes gives 1980 / 188 * 188 =
		// 1880.
		EXPECT_LE(d.u32DevAddr - r.buf.u32DevAddr + d.u32Len, r.buf.u32Size / 188 * 188)
		        << "stretch crosses the ring's end";
	}
	// Works out the expected recording straight from the input, without the driver. With exclude
	// false it keeps the listed PIDs, with true all the others; an empty list with exclude false
	// gives nothing.
	static Bytes select(const Bytes &ts, const std::vector<u32> &pids, bool exclude = false)
	{
		Bytes out;
		for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
			const u32 pid = zotest::packet_pid(&ts[i]);
			const bool listed = std::find(pids.begin(), pids.end(), pid) != pids.end();
			if (listed != exclude)
				out.insert(out.end(), ts.begin() + i, ts.begin() + i + 188);
		}
		return out;
	}
	ZoSimRecInfo rec_info(const Rec &r)
	{
		ZoSimRecInfo ri = {};
		EXPECT_EQ(zo_sim_rec_info(r.h, &ri), 0);
		return ri;
	}

	Bytes sample;
	zotest::SampleInfo info;
	std::deque<Rec> recs; // a deque: references to earlier records stay valid
};

// A ring of ten packets (plus a part packet, unused) read after every seven packets fed:
// the listed PIDs' packets all arrive once and in order, and the ring wraps many times.
TEST_F(RecordTest, EveryListedPacketOnceAndInOrderAcrossWraps)
{
	Rec &r = create(10 * 188 + 100);
	add(r, info.video_pid);
	add(r, info.audio_pid);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	Bytes got;
	u32 stretches = 0;
	// Seven packets at most go into a ring of ten that take() empties each time, so nothing may be
	// dropped although the write position keeps moving round.
	for (size_t off = 0; off < sample.size(); off += 7 * 188) {
		const size_t n = std::min<size_t>(7 * 188, sample.size() - off);
		feed(Bytes(sample.begin() + off, sample.begin() + off + n));
		const Bytes part = take(r, &stretches);
		got.insert(got.end(), part.begin(), part.end());
	}
	const Bytes want = select(sample, { info.video_pid, info.audio_pid });
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want);
	const ZoSimRecInfo ri = rec_info(r);
	EXPECT_EQ(ri.u64Dropped, 0u);
	EXPECT_EQ(ri.u64Packets, want.size() / 188);
	EXPECT_EQ(ri.u32Capacity, 10 * 188u);
	// The quotient counts how often the recorded bytes fill the ring: 95 packets would give 9. A
	// stretch here holds at most the seven packets of one feed, so there must be more stretches
	// than that.
	EXPECT_GT(stretches, want.size() / ri.u32Capacity) << "the ring should have wrapped";
	EXPECT_EQ(ri.u64Stretches, stretches);
}

// A reader thread acquires and releases the whole time while PIDs are added and removed
// between feeds; the ring receives exactly the packets of the PIDs listed at each feed.
TEST_F(RecordTest, PidsChangeWhileAnotherThreadReads)
{
	Rec &r = create(64 * 188);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	std::atomic<bool> stop{ false };
	std::atomic<s32> readerError{ 0 };
	// Written by the reader thread alone and compared only after join(), so it needs no lock.
	Bytes got;
	std::thread reader([&] {
		while (!stop.load()) {
			DmxRecData d = {};
			// The short time-out lets the loop look at stop again even when no data come.
			s32 st = ZO_DRV_DMX_AcquireRecData(r.h, &d, 20, 0);
			if (st == DMX_E_TIMEOUT)
				continue;
			if (st == 0) {
				const uint8_t *p = r.host + (d.u32DevAddr - r.buf.u32DevAddr);
				got.insert(got.end(), p, p + d.u32Len);
				st = ZO_DRV_DMX_ReleaseRecData(r.h, &d);
			}
			// Catches a failed acquisition and a failed release alike. The test thread sees the
			// code, stops waiting and leaves its loop.
			if (st != 0) {
				readerError.store(st);
				return;
			}
		}
	});
	Bytes want;
	u32 hVideo = 0;
	const size_t chunk = 20 * 188;
	for (size_t off = 0, round = 0; off < sample.size(); off += chunk, round++) {
		std::vector<u32> listed;
		// Four rounds make a cycle: video, video and audio, audio, nothing. The last one empties
		// the list, so round 0 can add video again without hitting the refusal of a PID already
		// listed. hVideo is renewed there because a re-added PID gets a new handle.
		switch (round % 4) {
		case 0:
			hVideo = add(r, info.video_pid);
			listed = { info.video_pid };
			break;
		case 1:
			add(r, info.audio_pid);
			listed = { info.video_pid, info.audio_pid };
			break;
		case 2:
			ASSERT_EQ(ZO_DRV_DMX_DelRecPid(r.h, hVideo), 0);
			listed = { info.audio_pid };
			break;
		default:
			ASSERT_EQ(ZO_DRV_DMX_DelAllRecPid(r.h), 0);
			break;
		}
		const Bytes part(sample.begin() + off,
		                 sample.begin() + std::min(off + chunk, sample.size()));
		const Bytes sel = select(part, listed);
		want.insert(want.end(), sel.begin(), sel.end());
		// feed() returns once the engine has processed the part, so the list set above holds for
		// all of it and the next change cannot touch it.
		feed(part);
		// Each feed is at most 20 packets into a ring of 64: wait until it is read.
		if (!eventually(
		            [&] { return readerError.load() != 0 || rec_info(r).u32Used == 0; }))
			ADD_FAILURE() << "the reader did not empty the ring, round " << round;
		if (readerError.load() != 0)
			break;
	}
	// Set after the last wait saw the ring empty, so the reader leaves no data behind.
	stop.store(true);
	reader.join();
	EXPECT_EQ(readerError.load(), 0);
	EXPECT_EQ(rec_info(r).u64Dropped, 0u);
	EXPECT_TRUE(got == want) << got.size() << " bytes recorded, " << want.size() << " expected";
}

// Covers exclusion in both selection modes. Where every PID is selected, the exclude list alone
// decides; where PIDs are listed, exclusion wins over listing, so audio stays out although it was
// added.
TEST_F(RecordTest, ExcludedPidsNeverArrive)
{
	Rec &all = create(1u << 20, ZO_SIM_REC_SELECT_ALL_BUT_EXCLUDED);
	Rec &listed = create(1u << 20, ZO_SIM_REC_SELECT_LISTED);
	ASSERT_EQ(ZO_DRV_DMX_AddExcludeRecPid(all.h, info.video_pid), 0);
	ASSERT_EQ(ZO_DRV_DMX_AddExcludeRecPid(all.h, zotest::kPidNull), 0);
	ASSERT_EQ(ZO_DRV_DMX_AddExcludeRecPid(all.h, zotest::kPidNull), 0) << "again: no change";
	add(listed, info.video_pid);
	add(listed, info.audio_pid);
	ASSERT_EQ(ZO_DRV_DMX_AddExcludeRecPid(listed.h, info.audio_pid), 0);
	for (const Rec *r : { &all, &listed })
		ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r->h), 0);
	// Two, not three: excluding the null PID a second time added no entry.
	EXPECT_EQ(rec_info(all).u32ExcludeNum, 2u);

	// The whole sample is fed before anything is read, so it must fit the ring. 1 << 20 bytes hold
	// 5577 whole packets.
	feed(sample);
	EXPECT_TRUE(take(all) == select(sample, { info.video_pid, zotest::kPidNull }, true));
	EXPECT_TRUE(take(listed) == select(sample, { info.video_pid }));

	// Excluding undone: the PIDs arrive again.
	ASSERT_EQ(ZO_DRV_DMX_DelExcludeRecPid(listed.h, info.audio_pid), 0);
	// Unlike a repeated add, removing an exclusion that is not there is an error.
	EXPECT_EQ(ZO_DRV_DMX_DelExcludeRecPid(listed.h, info.audio_pid), ZO_SIM_E_BAD_STATE);
	ASSERT_EQ(ZO_DRV_DMX_DelAllExcludeRecPid(all.h), 0);
	feed(sample);
	EXPECT_TRUE(take(all) == sample);
	EXPECT_TRUE(take(listed) == select(sample, { info.video_pid, info.audio_pid }));
}

// Nobody reads: the ring keeps the oldest packets, drops whole packets that do not fit
// and counts them; once read, recording goes on.
TEST_F(RecordTest, FullRingDropsWholePacketsAndCountsThem)
{
	Rec &r = create(20 * 188);
	add(r, info.video_pid);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	const Bytes video = select(sample, { info.video_pid });
	const size_t n = video.size() / 188;
	// Without more than 20 video packets nothing would be dropped and the counts below would prove
	// nothing.
	ASSERT_GT(n, 20u);
	feed(sample);
	DmxRecBufStatus bs = {};
	ASSERT_EQ(ZO_DRV_DMX_GetRecBufferStatus(r.h, &bs), 0);
	EXPECT_EQ(bs.u32BufSize, 20 * 188u);
	EXPECT_EQ(bs.u32UsedSize, 20 * 188u);
	ZoSimRecInfo ri = rec_info(r);
	// u64Packets counts stored packets only. With 50 video packets it would be 20, and u64Dropped
	// 30.
	EXPECT_EQ(ri.u64Packets, 20u);
	EXPECT_EQ(ri.u64Dropped, n - 20);
	// This is the only record channel, so the totals over the whole sim equal its own count.
	EXPECT_EQ(zo_sim_rec_dropped(), n - 20);
	ZoSimCounters c = {};
	zo_sim_counters(&c);
	EXPECT_EQ(c.u64RecDropped, n - 20);
	EXPECT_TRUE(take(r) == Bytes(video.begin(), video.begin() + 20 * 188));

	feed(sample);
	// The second feed finds an empty ring and again keeps its first 20 packets. The drop count is
	// not reset by reading, hence twice the number.
	EXPECT_TRUE(take(r) == Bytes(video.begin(), video.begin() + 20 * 188));
	EXPECT_EQ(rec_info(r).u64Dropped, 2 * (n - 20));
}

// The two no-data answers, and that a failed acquisition leaves the record alone.
TEST_F(RecordTest, NoDataCodes)
{
	Rec &r = create(1u << 20);
	add(r, info.audio_pid);
	// Recognisable non-zero values, so that a write by any of the failed calls below would show.
	DmxRecData d = { reinterpret_cast<u8 *>(uintptr_t(0x1234)), 0x5678, 0x9ABC };
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &d, 10, 0), DMX_E_NOT_STARTED);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &d, 10, 0), DMX_E_TIMEOUT);
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &d, 0, 0), DMX_E_TIMEOUT);
	EXPECT_EQ(d.pu8Data, reinterpret_cast<u8 *>(uintptr_t(0x1234)));
	EXPECT_EQ(d.u32DevAddr, 0x5678u);
	EXPECT_EQ(d.u32Len, 0x9ABCu);

	// Data recorded, then the channel stopped: not started, and the data stay for later.
	feed(sample);
	ASSERT_EQ(ZO_DRV_DMX_StopRecChn(r.h), 0);
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &d, 0, 0), DMX_E_NOT_STARTED);
	EXPECT_EQ(ZO_DRV_DMX_StopRecChn(r.h), 0) << "stopping twice is harmless";
	// Stopping keeps the ring's contents but blocks acquisition, so the channel has to run again
	// before take() can fetch them.
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	EXPECT_TRUE(take(r) == select(sample, { info.audio_pid }));
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, nullptr, 0, 0), ZO_SIM_E_INVALID);
}

// A waiting acquisition wakes for data, and ends with "not started" when the channel is
// stopped meanwhile (so a record thread notices a stop without waiting its time-out).
TEST_F(RecordTest, WaitingAcquisitionWakesForDataAndForStop)
{
	Rec &r = create(100 * 188);
	add(r, info.audio_pid);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	const Bytes audio = select(sample, { info.audio_pid });
	ASSERT_GE(audio.size(), 188u);
	const Bytes one(audio.begin(), audio.begin() + 188);
	std::atomic<bool> firstDone{ false };
	// Plain variables are enough: the waiter writes them and the test reads them after join(). The
	// start value 1 cannot pass for success.
	s32 st1 = 1, st2 = 1;
	DmxRecData d1 = {};
	Bytes got;
	std::thread waiter([&] {
		st1 = ZO_DRV_DMX_AcquireRecData(r.h, &d1, 10000, 0);
		if (st1 == 0) {
			const uint8_t *p = r.host + (d1.u32DevAddr - r.buf.u32DevAddr);
			got.assign(p, p + d1.u32Len);
			// Giving the only packet back leaves the ring empty, so the second acquisition has to
			// wait.
			ZO_DRV_DMX_ReleaseRecData(r.h, &d1);
		}
		firstDone.store(true);
		DmxRecData d2 = {};
		st2 = ZO_DRV_DMX_AcquireRecData(r.h, &d2, 10000, 0);
	});
	// Data arrive only once the first acquisition is waiting for them.
	EXPECT_TRUE(eventually([&] { return rec_info(r).u32Waiters == 1; }));
	feed(one);
	// Needed before the next check of u32Waiters, which could otherwise still count the first
	// acquisition.
	EXPECT_TRUE(eventually([&] { return firstDone.load(); }));
	// The second acquisition waits on an empty ring; the stop ends it.
	EXPECT_TRUE(eventually([&] { return rec_info(r).u32Waiters == 1; }));
	ASSERT_EQ(ZO_DRV_DMX_StopRecChn(r.h), 0);
	waiter.join();
	EXPECT_EQ(st1, 0);
	EXPECT_TRUE(got == one);
	EXPECT_EQ(st2, DMX_E_NOT_STARTED);
	EXPECT_EQ(rec_info(r).u32Waiters, 0u);
}

// A waiting acquisition on a channel that is destroyed ends with a stale handle, and the
// channel created in its place is not confused with the old one.
TEST_F(RecordTest, DestroyEndsAWaitingAcquisition)
{
	Rec &r = create(100 * 188);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	std::atomic<s32> st{ 1 };
	std::thread waiter([&] {
		DmxRecData d = {};
		st.store(ZO_DRV_DMX_AcquireRecData(r.h, &d, 10000, 0));
	});
	// The destroy must find the thread inside the call; otherwise the acquisition would merely be
	// made on a handle already stale.
	EXPECT_TRUE(eventually([&] { return rec_info(r).u32Waiters == 1; }));
	ASSERT_EQ(ZO_DRV_DMX_DestroyRecChn(r.h), 0);
	waiter.join();
	EXPECT_EQ(st.load(), ZO_SIM_E_BAD_HANDLE);
	// Drops the record of the destroyed channel. r refers to nothing from here on.
	recs.clear();
	Rec &again = create(100 * 188);
	EXPECT_EQ(rec_info(again).u32Waiters, 0u);
	EXPECT_EQ(zo_sim_rec_live(), 1u);
}

// One stretch at most is out at a time, and only its exact address and length give it back. A
// refused release changes nothing, so the right one still succeeds afterwards.
TEST_F(RecordTest, ReleaseMustGiveBackExactlyTheStretch)
{
	Rec &r = create(100 * 188);
	add(r, info.audio_pid);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
	DmxRecData d = {};
	EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, &d), ZO_SIM_E_BAD_RELEASE) << "nothing acquired";
	feed(sample);
	ASSERT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &d, 0, 0), 0);
	// The audio packets overfill the ring, and reading starts at its base, so one stretch covers
	// all 18800 bytes.
	ASSERT_EQ(d.u32Len, 100 * 188u);
	EXPECT_EQ(zo_sim_rec_stretches_acquired(), 1u);
	DmxRecData again = {};
	EXPECT_EQ(ZO_DRV_DMX_AcquireRecData(r.h, &again, 0, 0), ZO_SIM_E_BAD_STATE);
	// In turn: one packet short, start moved up by one packet with the same end, one packet too
	// long, and all zero.
	const DmxRecData wrong[] = {
		{ nullptr, d.u32DevAddr, d.u32Len - 188 },
		{ nullptr, d.u32DevAddr + 188, d.u32Len - 188 },
		{ nullptr, d.u32DevAddr, d.u32Len + 188 },
		{ nullptr, 0, 0 },
	};
	for (const DmxRecData &w : wrong)
		EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, &w), ZO_SIM_E_BAD_RELEASE);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, nullptr), ZO_SIM_E_INVALID);
	EXPECT_EQ(rec_info(r).u32AcquiredLen, d.u32Len);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, &d), 0);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(r.h, &d), ZO_SIM_E_BAD_RELEASE) << "released twice";
	EXPECT_EQ(zo_sim_rec_stretches_acquired(), 0u);
	DmxRecBufStatus bs = {};
	ASSERT_EQ(ZO_DRV_DMX_GetRecBufferStatus(r.h, &bs), 0);
	EXPECT_EQ(bs.u32UsedSize, 0u);
	EXPECT_EQ(ZO_DRV_DMX_GetRecBufferStatus(r.h, nullptr), ZO_SIM_E_INVALID);
}

// Fills the channel table and then one channel's PID list, checking the refusal at each limit, and
// ends by checking that every channel and buffer is given back.
TEST_F(RecordTest, HandlesTableAndRefusals)
{
	DmxCapability cap = {};
	zo_sim_default_capability(&cap);
	// Taken as a baseline, so that only the one buffer per channel added below is counted.
	const u32 buffers = zo_sim_live_buffers();
	std::vector<u32> hs;
	for (u32 i = 0; i < cap.u32RecChnNum; i++) {
		hs.push_back(create(4096, 0, 0, 1).h);
		// Handles count up from a fixed base in order of creation: the third channel gets
		// 0x0A030102.
		EXPECT_EQ(hs.back(), 0x0A030100u | i);
	}
	EXPECT_EQ(zo_sim_rec_live(), cap.u32RecChnNum);
	EXPECT_EQ(zo_sim_live_buffers(), buffers + cap.u32RecChnNum);
	DmxRecAttr attr = { 1, 4096, {} };
	u32 h = 0;
	DmxBufDesc buf = {};
	EXPECT_EQ(ZO_DRV_DMX_CreateRecChn(&attr, &h, &buf, 0), ZO_SIM_E_NO_RESOURCE);
	struct Bad {
		u32 dmx, size, select, stage;
	};
	// One bad value each: a demux number one past the last, a ring one byte short of a packet, an
	// empty ring, an unknown selection and an unknown stage. The table is still full here, so
	// ZO_SIM_E_INVALID also shows that arguments are checked before a free place is sought.
	for (const Bad &b : { Bad{ cap.u32DmxNum, 4096, 0, 0 }, Bad{ 0, 187, 0, 0 },
	                      Bad{ 0, 0, 0, 0 }, Bad{ 0, 4096, 2, 0 }, Bad{ 0, 4096, 0, 2 } }) {
		DmxRecAttr a = { b.dmx, b.size, { b.select, b.stage } };
		EXPECT_EQ(ZO_DRV_DMX_CreateRecChn(&a, &h, &buf, 0), ZO_SIM_E_INVALID)
		        << b.dmx << " " << b.size << " " << b.select << " " << b.stage;
	}
	EXPECT_EQ(ZO_DRV_DMX_CreateRecChn(nullptr, &h, &buf, 0), ZO_SIM_E_INVALID);

	const Rec &r = recs[0];
	u32 hp = 0;
	// PIDs have 13 bits, so 0x1FFF is the largest and 0x2000 the first one out of range.
	EXPECT_EQ(ZO_DRV_DMX_AddRecPid(r.h, 0x2000, &hp, 0), ZO_SIM_E_INVALID);
	EXPECT_EQ(ZO_DRV_DMX_AddRecPid(r.h, 0x100, nullptr, 0), ZO_SIM_E_INVALID);
	const u32 hp1 = add(r, 0x100);
	EXPECT_EQ(ZO_DRV_DMX_AddRecPid(r.h, 0x100, &hp, 0), ZO_SIM_E_BAD_STATE);
	// The same PID may be listed on two channels; each entry has its own handle, valid only on its
	// channel.
	const u32 hp2 = add(recs[1], 0x100);
	EXPECT_EQ(ZO_DRV_DMX_DelRecPid(r.h, hp2), ZO_SIM_E_BAD_HANDLE) << "another channel's";
	EXPECT_EQ(ZO_DRV_DMX_DelRecPid(r.h, 0), ZO_SIM_E_BAD_HANDLE);
	ASSERT_EQ(ZO_DRV_DMX_DelRecPid(r.h, hp1), 0);
	EXPECT_EQ(ZO_DRV_DMX_DelRecPid(r.h, hp1), ZO_SIM_E_BAD_HANDLE) << "already deleted";
	const u32 hp3 = add(r, 0x100);
	EXPECT_NE(hp3, hp1) << "a re-added PID gets a fresh handle";
	// PID 0x100 already holds one place, so this fills the rest. 0x1000 is then refused for lack
	// of room, not as a duplicate.
	for (u32 pid = 0; pid < ZO_SIM_REC_PID_MAX - 1; pid++)
		add(r, 0x200 + pid);
	EXPECT_EQ(ZO_DRV_DMX_AddRecPid(r.h, 0x1000, &hp, 0), ZO_SIM_E_NO_RESOURCE);
	EXPECT_EQ(rec_info(r).u32PidNum, ZO_SIM_REC_PID_MAX);

	for (u32 hr : hs)
		ASSERT_EQ(ZO_DRV_DMX_DestroyRecChn(hr), 0);
	EXPECT_EQ(ZO_DRV_DMX_DestroyRecChn(hs[0]), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_StartRecChn(hs[0]), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_StartRecChn(0x0A040100), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
	EXPECT_EQ(zo_sim_live_buffers(), buffers);
	recs.clear();
}

// The ring's device memory has the record class's mapping kind, and the bytes read
// through each kind's mapping are the recorded packets.
TEST_F(RecordTest, RingOfEveryMappingKind)
{
	for (u32 kind : { DMX_MAP_MMZ, DMX_MAP_SMMU, DMX_MAP_KERNEL }) {
		SCOPED_TRACE(kind);
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, kind);
		Rec &r = create(50 * 188);
		EXPECT_EQ(r.buf.enMapKind, kind);
		EXPECT_EQ(r.buf.u32Size, 50 * 188u);
		EXPECT_NE(r.buf.u32DevAddr, 0u);
		ASSERT_NE(r.host, nullptr);
		add(r, info.pmt_pid);
		ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r.h), 0);
		// All 400 packets go in before the first read, so the PMT packets among them must not
		// exceed the ring's 50.
		feed(Bytes(sample.begin(), sample.begin() + 400 * 188));
		EXPECT_TRUE(take(r) == select(Bytes(sample.begin(), sample.begin() + 400 * 188),
		                              { info.pmt_pid }));
		ASSERT_EQ(ZO_DRV_DMX_StopRecChn(r.h), 0);
		// Each round cleans up after itself, because the counts after the loop expect no mapping
		// and no channel left.
		destroy(r);
	}
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
}

// Stage 0 records packets as they arrive, stage 1 after the descrambler has worked on them.
TEST_F(RecordTest, RecordsBeforeOrAfterDescrambling)
{
	const Key16 key = key_from(hex("8899aabbccddeeff0011223344556677"));
	Bytes ts = sample;
	scramble(ts, info.audio_pid, ZO_SIM_DESCR_CSA2, ZO_SIM_PARITY_ODD, key);
	// A descrambler is attached to an ordinary channel on the PID, not to a record channel, so
	// this one is opened although the test never reads it.
	const u32 hChan = open_channel(0, info.audio_pid);
	const u32 hKey = create_descrambler(ZO_SIM_DESCR_CSA2);
	set_key(hKey, ZO_SIM_PARITY_ODD, key);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hChan), 0);
	Rec &raw = create(1u << 20, ZO_SIM_REC_SELECT_LISTED, ZO_SIM_REC_STAGE_RECEIVED);
	Rec &clear = create(1u << 20, ZO_SIM_REC_SELECT_LISTED, ZO_SIM_REC_STAGE_DESCRAMBLED);
	for (const Rec *r : { &raw, &clear }) {
		add(*r, info.audio_pid);
		ASSERT_EQ(ZO_DRV_DMX_StartRecChn(r->h), 0);
	}
	feed(ts);
	EXPECT_TRUE(take(raw) == select(ts, { info.audio_pid }));
	// The comparison covers whole packets, headers included, so the scrambling-control bits must
	// be back to their values in the sample as well as the payload.
	EXPECT_TRUE(take(clear) == select(sample, { info.audio_pid }));
	EXPECT_EQ(rec_info(clear).u32Stage, ZO_SIM_REC_STAGE_DESCRAMBLED);
}

} // namespace
