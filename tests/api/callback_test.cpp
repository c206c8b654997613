// Channel callbacks: registration and its status paths, data pushed from the shared and the
// private callback threads, the threads' lifecycle, and teardown while callbacks run.
#include "api_test.h"

#include <linux/kthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace apitest;
using zotest::kPidPat;

namespace
{

constexpr u16 kPidPmt = 0x1000;
constexpr const char *kShared = "DmxSharedChanCbFunc";
constexpr const char *kPrivate = "DmxPrivateChanCbFunc";

// What one callback saw; the callback is told apart by its user data (an index here).
struct Call {
	u32 hChannel;
	u32 u32Num;
	u32 u32User;
	u32 u32AcquiredInDriver; // pieces the driver counted as acquired during the call
	std::vector<Bytes> data;
	std::string thread; // name of the kernel thread that made the call
};

struct Log {
	std::mutex m;
	std::condition_variable cv;
	std::vector<Call> calls;
	size_t pieces = 0;
};

constexpr u32 kLogs = 8;
Log g_logs[kLogs];

s32 record_cb(u32 h, u32 n, DmxDataBuf *bufs, u32 user)
{
	Call c{ h, n, user, 0, {}, zo_task_name(get_current()) };
	ZoSimChannelInfo info = {};
	if (zo_sim_channel_info(h, &info) == 0)
		c.u32AcquiredInDriver = info.u32PiecesAcquired;
	for (u32 i = 0; i < n; i++)
		c.data.emplace_back(bufs[i].pu8Data, bufs[i].pu8Data + bufs[i].u32Len);
	// Scribbling on the records must not spoil the release.
	for (u32 i = 0; i < n; i++)
		bufs[i].pu8Data = nullptr;
	Log &log = g_logs[user % kLogs];
	std::lock_guard<std::mutex> g(log.m);
	log.pieces += n;
	log.calls.push_back(std::move(c));
	log.cv.notify_all();
	return 0;
}

DmxCbParam param(u32 mode, u32 user, DmxChanCallback fn = record_cb)
{
	DmxCbParam p = {};
	p.enCbMode = mode;
	p.pfnCallback = fn;
	p.u32UserData = user;
	return p;
}

s32 reg(u32 h, u32 mode, u32 user, DmxChanCallback fn = record_cb)
{
	const DmxCbParam p = param(mode, user, fn);
	return ZO_UNF_DMX_RegisterCallback(h, &p);
}

// Waits until the log holds at least want pieces.
bool wait_pieces(u32 user, size_t want)
{
	Log &log = g_logs[user % kLogs];
	std::unique_lock<std::mutex> lk(log.m);
	return log.cv.wait_for(lk, std::chrono::milliseconds(kWaitMs),
	                       [&] { return log.pieces >= want; });
}

std::vector<Call> calls_of(u32 user)
{
	Log &log = g_logs[user % kLogs];
	std::lock_guard<std::mutex> g(log.m);
	return log.calls;
}

size_t pieces_of(u32 user)
{
	Log &log = g_logs[user % kLogs];
	std::lock_guard<std::mutex> g(log.m);
	return log.pieces;
}

// Waits until the driver has no piece out on any channel.
bool wait_all_released()
{
	for (unsigned t = 0; t < kWaitMs; t += 5) {
		ZoSimLive live = {};
		zo_sim_live(&live);
		if (live.u32PiecesAcquired == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

class CallbackTest : public OpenApiTest
{
      protected:
	void SetUp() override
	{
		for (Log &l : g_logs) {
			std::lock_guard<std::mutex> g(l.m);
			l.calls.clear();
			l.pieces = 0;
		}
		OpenApiTest::SetUp();
		sample_ = zotest::load_sample();
		ASSERT_FALSE(sample_.empty());
	}
	void TearDown() override
	{
		OpenApiTest::TearDown();
		// DeInit waits until the callback threads are done with the module's state;
		// they end right after, so none may be left.
		EXPECT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));
		EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
	}

	void expect_sections(u32 user, u32 h, const std::vector<Bytes> &want, const char *thread)
	{
		ASSERT_TRUE(wait_pieces(user, want.size())) << "only " << pieces_of(user);
		const std::vector<Call> calls = calls_of(user);
		std::vector<Bytes> got;
		for (const Call &c : calls) {
			EXPECT_EQ(c.hChannel, h);
			EXPECT_EQ(c.u32User, user);
			EXPECT_EQ(c.thread, thread);
			EXPECT_LE(c.u32Num, 16u);
			EXPECT_EQ(c.data.size(), c.u32Num);
			// The previous call's buffers were released before this one.
			EXPECT_EQ(c.u32AcquiredInDriver, c.u32Num);
			got.insert(got.end(), c.data.begin(), c.data.end());
		}
		EXPECT_EQ(got, want);
	}

	Bytes sample_;
};

} // namespace

// The two callback modes, each delivering the sample's PAT and PMT sections through two
// hooks: one thread serves all shared hooks, each private hook has its own.
struct CbModeCase {
	const char *pszName;
	u32 enMode;
	const char *pszThread; // the name of the mode's threads
	const char *pszOther;  // the other mode's
	u32 u32Threads;        // threads the two registrations start
	u32 enPlacement;       // where the section channels keep their data
	u32 u32UserBase;
};

class CallbackModes : public CallbackTest, public ::testing::WithParamInterface<CbModeCase>
{
};

TEST_P(CallbackModes, CallbacksGetTheSampleSections)
{
	const CbModeCase &c = GetParam();
	zo_sim_set_placement(kChanSection, c.enPlacement);
	const std::vector<Bytes> pat = zotest::parse_sections(sample_, kPidPat);
	const std::vector<Bytes> pmt = zotest::parse_sections(sample_, kPidPmt);
	const u32 hts = open_ts_input();
	const u32 hpat = open_section_channel(0, kPidPat);
	const u32 hpmt = open_section_channel(0, kPidPmt);
	const unsigned long made = zo_kthread_created(c.pszThread);
	ASSERT_EQ(reg(hpat, c.enMode, c.u32UserBase), 0);
	ASSERT_EQ(reg(hpmt, c.enMode, c.u32UserBase + 1), 0);
	EXPECT_EQ(zo_kthread_created(c.pszThread), made + c.u32Threads);
	EXPECT_EQ(zo_kthread_live(c.pszOther), 0u);
	inject(hts, sample_);
	expect_sections(c.u32UserBase, hpat, pat, c.pszThread);
	expect_sections(c.u32UserBase + 1, hpmt, pmt, c.pszThread);
	EXPECT_TRUE(wait_all_released());
	EXPECT_EQ(zo_kthread_live(c.pszThread), c.u32Threads) << "they serve while registered";
}

INSTANTIATE_TEST_SUITE_P(Modes, CallbackModes,
                         ::testing::Values(CbModeCase{ "shared", DMX_CB_SHARED, kShared, kPrivate,
                                                       1, ZO_SIM_PLACE_OWN, 1 },
                                           CbModeCase{ "private", DMX_CB_PRIVATE, kPrivate, kShared,
                                                       2, ZO_SIM_PLACE_POOL, 3 }),
                         [](const ::testing::TestParamInfo<CbModeCase> &i) {
	                         return std::string(i.param.pszName);
                         });

// An assembling PES channel delivers gathered blocks to its callback, freed after each call.
TEST_F(CallbackTest, PesBlocksThroughACallback)
{
	const zotest::SampleInfo si = zotest::sample_info(sample_);
	const std::vector<Bytes> audio = zotest::parse_pes(sample_, si.audio_pid);
	const u32 hts = open_ts_input();
	const u32 h = open_channel(0, si.audio_pid, chan_attr(kChanPes, 1u << 20));
	inject(hts, sample_);
	const size_t kmem = zo_kmem_live();
	ASSERT_EQ(reg(h, DMX_CB_SHARED, 5), 0);
	// The driver hands out one PES packet per acquisition: one block per call.
	ASSERT_TRUE(wait_pieces(5, audio.size()));
	std::vector<Bytes> got;
	for (const Call &c : calls_of(5))
		got.insert(got.end(), c.data.begin(), c.data.end());
	EXPECT_EQ(got, audio);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(h), 0);
	ASSERT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));
	EXPECT_EQ(zo_kmem_live(), kmem) << "each block is freed after its call";
}

TEST_F(CallbackTest, RegistrationStatusPaths)
{
	const u32 hsec = open_section_channel(0, kPidPat);
	struct Case {
		const char *name;
		std::function<s32()> call;
		s32 expect;
		bool reads_attr;
	};
	std::vector<u32> typed(6);
	for (u32 t = 0; t < 6; t++)
		typed[t] = open_channel(0, 0x300 + t, chan_attr(t, 0x10000));
	const u32 out0 = open_channel(0, 0x310, chan_attr(kChanSection, 0x4000, 0));
	const u32 out2 = open_channel(0, 0x311, chan_attr(kChanSection, 0x4000, 2));
	const s32 odd = static_cast<s32>(0x80158888);
	const std::vector<Case> cases = {
		{ "null param", [&] { return ZO_UNF_DMX_RegisterCallback(hsec, nullptr); },
		  DMX_E_NULL_PTR, false },
		{ "mode 2", [&] { return reg(hsec, DMX_CB_NONE, 0); }, DMX_E_BAD_ARG, false },
		{ "mode all ones", [&] { return reg(hsec, 0xFFFFFFFFu, 0); }, DMX_E_BAD_ARG,
		  false },
		{ "null callback", [&] { return reg(hsec, DMX_CB_SHARED, 0, nullptr); },
		  DMX_E_BAD_ARG, false },
		{ "attributes refused",
		  [&] {
		          zo_sim_fail_next("ZO_DRV_DMX_GetChannelAttr", 1, odd);
		          return reg(hsec, DMX_CB_SHARED, 0);
		  },
		  odd, true },
		{ "output mode 0", [&] { return reg(out0, DMX_CB_PRIVATE, 0); }, DMX_E_BAD_ARG,
		  true },
		{ "output mode 2", [&] { return reg(out2, DMX_CB_SHARED, 0); }, DMX_E_BAD_ARG,
		  true },
		{ "audio ES", [&] { return reg(typed[2], DMX_CB_SHARED, 0); }, DMX_E_BAD_ARG,
		  true },
		{ "video ES", [&] { return reg(typed[3], DMX_CB_PRIVATE, 0); }, DMX_E_BAD_ARG,
		  true },
	};
	const unsigned long shared = zo_kthread_created(kShared);
	const unsigned long priv = zo_kthread_created(kPrivate);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Calls attr("ZO_DRV_DMX_GetChannelAttr");
		EXPECT_EQ(c.call(), c.expect);
		zo_sim_clear_faults();
		EXPECT_EQ(attr.n() > 0, c.reads_attr);
	}
	EXPECT_EQ(zo_kthread_created(kShared), shared);
	EXPECT_EQ(zo_kthread_created(kPrivate), priv);
	for (u32 h : { hsec, out0, out2, typed[2], typed[3] }) {
		DmxCbParam p = param(DMX_CB_SHARED, 99);
		ASSERT_EQ(ZO_MPI_DMX_GetCallback(h, &p), 0);
		EXPECT_EQ(p.enCbMode, static_cast<u32>(DMX_CB_NONE)) << "the hook is unchanged";
		EXPECT_EQ(p.pfnCallback, nullptr);
		EXPECT_EQ(p.u32UserData, 0u);
	}

	// Section, PES, raw and ECM channels, and output mode 3 (bit 0 set), take callbacks.
	for (u32 t : { 0u, 1u, 4u, 5u }) {
		EXPECT_EQ(reg(typed[t], t % 2 ? DMX_CB_PRIVATE : DMX_CB_SHARED, 6), 0) << t;
	}
	const u32 out3 = open_channel(0, 0x312, chan_attr(kChanSection, 0x4000, 3));
	EXPECT_EQ(reg(out3, DMX_CB_PRIVATE, 6), 0);

	// A taken hook is busy whatever the new mode.
	EXPECT_EQ(reg(typed[0], DMX_CB_SHARED, 7), DMX_E_CB_BUSY);
	EXPECT_EQ(reg(typed[0], DMX_CB_PRIVATE, 7), DMX_E_CB_BUSY);
	EXPECT_EQ(reg(typed[1], DMX_CB_SHARED, 7), DMX_E_CB_BUSY);
	DmxCbParam p = {};
	ASSERT_EQ(ZO_MPI_DMX_GetCallback(typed[1], &p), 0);
	EXPECT_EQ(p.enCbMode, static_cast<u32>(DMX_CB_PRIVATE));
	EXPECT_EQ(p.pfnCallback, &record_cb);
	EXPECT_EQ(p.u32UserData, 6u);
	EXPECT_EQ(ZO_MPI_DMX_GetCallback(typed[1], nullptr), DMX_E_NULL_PTR);

	// Unregistering frees the hook for a new registration; a free hook unregisters fine.
	EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(typed[1]), 0);
	EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(typed[1]), 0);
	EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(hsec), 0);
	EXPECT_EQ(reg(typed[1], DMX_CB_SHARED, 7), 0);
	ASSERT_EQ(ZO_MPI_DMX_GetCallback(typed[1], &p), 0);
	EXPECT_EQ(p.enCbMode, static_cast<u32>(DMX_CB_SHARED));
	EXPECT_EQ(p.u32UserData, 7u);
}

TEST_F(CallbackTest, SharedThreadLifecycle)
{
	const u32 a = open_section_channel(0, kPidPat);
	const u32 b = open_section_channel(1, kPidPat);
	const unsigned long made = zo_kthread_created(kShared);
	ASSERT_EQ(reg(a, DMX_CB_SHARED, 1), 0);
	ASSERT_EQ(reg(b, DMX_CB_SHARED, 2), 0);
	EXPECT_EQ(zo_kthread_created(kShared), made + 1);
	EXPECT_EQ(zo_kthread_live(kShared), 1u);

	// Resetting a free or a private hook leaves the shared count alone: the thread stays,
	// and the next shared registration finds it.
	const u32 free_hook = open_section_channel(0, kPidPmt);
	const u32 priv = open_section_channel(1, kPidPmt);
	ASSERT_EQ(reg(priv, DMX_CB_PRIVATE, 3), 0);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(free_hook), 0);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(free_hook), 0);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(priv), 0);
	ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(priv), 0);
	ASSERT_EQ(reg(free_hook, DMX_CB_SHARED, 4), 0);
	EXPECT_EQ(zo_kthread_created(kShared), made + 1);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(free_hook), 0);

	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(a), 0);
	// One shared hook is left: the thread keeps running.
	EXPECT_FALSE(zo_kthread_wait_live(kShared, 0, 300));
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(b), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));

	ASSERT_EQ(reg(b, DMX_CB_SHARED, 2), 0);
	EXPECT_EQ(zo_kthread_created(kShared), made + 2) << "a later registration starts anew";
	EXPECT_EQ(zo_kthread_live(kShared), 1u);
	// Destroying the channel resets its hook too.
	ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(b), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));
}

TEST_F(CallbackTest, PrivateThreadLifecycle)
{
	const u32 a = open_section_channel(0, kPidPat);
	const u32 b = open_section_channel(0, kPidPmt);
	const u32 c = open_section_channel(1, kPidPat);
	const unsigned long made = zo_kthread_created(kPrivate);
	for (u32 h : { a, b, c }) {
		ASSERT_EQ(reg(h, DMX_CB_PRIVATE, 1), 0);
	}
	EXPECT_EQ(zo_kthread_created(kPrivate), made + 3);
	EXPECT_EQ(zo_kthread_live(kPrivate), 3u);
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(b), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 2, kWaitMs));
	ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(a), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 1, kWaitMs));
	ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(c), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
	EXPECT_EQ(zo_kthread_live(kShared), 0u);
}

// A failed thread start fails the registration and leaves the hook free; the next
// registration starts its thread.
TEST_F(CallbackTest, FailedThreadStartFailsTheRegistration)
{
	const u32 hts = open_ts_input();
	const u32 h = open_section_channel(0, kPidPat);
	for (u32 mode : { DMX_CB_PRIVATE, DMX_CB_SHARED }) {
		SCOPED_TRACE(mode);
		const char *name = mode == DMX_CB_SHARED ? kShared : kPrivate;
		const unsigned long made = zo_kthread_created(name);
		zo_kfault_thread_next();
		EXPECT_EQ(reg(h, mode, 1), kFail);
		EXPECT_EQ(zo_kthread_created(name), made);
		DmxCbParam p = {};
		ASSERT_EQ(ZO_MPI_DMX_GetCallback(h, &p), 0);
		EXPECT_EQ(p.enCbMode, static_cast<u32>(DMX_CB_NONE));
		ASSERT_EQ(reg(h, mode, 1), 0);
		EXPECT_EQ(zo_kthread_created(name), made + 1);
		ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(h), 0);
		EXPECT_TRUE(zo_kthread_wait_live(name, 0, kWaitMs));
	}
	// The shared thread's arrays cannot be allocated: the same.
	zo_kfault_kmalloc_nth(1);
	EXPECT_EQ(reg(h, DMX_CB_SHARED, 1), kFail);
	zo_kfault_kmalloc_nth(0);
	EXPECT_EQ(zo_kthread_live(kShared), 0u);
	ASSERT_EQ(reg(h, DMX_CB_SHARED, 1), 0);
	inject(hts, Bytes(sample_.begin(), sample_.begin() + 188 * 100));
	EXPECT_TRUE(wait_pieces(
	        1,
	        zotest::parse_sections(Bytes(sample_.begin(), sample_.begin() + 188 * 100), kPidPat)
	                .size()));
}

// ---- a ready channel that changed before its turn -----------------------------------------

namespace
{

u32 g_race_chan[3]; // channel of user data 1 and 2
std::atomic<bool> g_race_private{ false };
std::atomic<u32> g_race_changed{ 0 }; // user data whose channel was changed, 0 = not yet
std::atomic<u32> g_race_pending{ 0 }; // pieces the changed channel held at the change
std::atomic<u32> g_race_late{ 0 };    // shared calls for the changed channel afterwards

// The first call of the pass unregisters the other ready channel (and, if asked, registers
// it anew in private mode); the shared thread must then skip it.
s32 racing_cb(u32, u32, DmxDataBuf *, u32 user)
{
	const u32 changed = g_race_changed.load();
	if (changed == 0) {
		const u32 other = user == 1 ? 2 : 1;
		ZoSimChannelInfo info = {};
		zo_sim_channel_info(g_race_chan[other], &info);
		g_race_pending = info.u32PiecesPending;
		EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(g_race_chan[other]), 0);
		if (g_race_private) {
			EXPECT_EQ(reg(g_race_chan[other], DMX_CB_PRIVATE, 4 + other), 0);
		}
		g_race_changed = other;
	} else if (user == changed) {
		g_race_late++;
	}
	return 0;
}

} // namespace

TEST_F(CallbackTest, ReadyChannelChangedBeforeItsTurnIsSkipped)
{
	for (bool reregister : { false, true }) {
		SCOPED_TRACE(reregister);
		g_race_private = reregister;
		g_race_changed = 0;
		g_race_late = 0;
		const u32 hts = open_ts_input(0, 1u << 20);
		g_race_chan[1] = open_section_channel(0, kPidPat);
		g_race_chan[2] = open_section_channel(0, kPidPmt);
		inject(hts, sample_);
		// Both channels hold data before the thread's first selection: hold the
		// selection back until both are registered.
		zo_sim_fail_next("ZO_DRV_DMX_SelectDataHandle", 1000000, kInjected);
		ASSERT_EQ(reg(g_race_chan[1], DMX_CB_SHARED, 1, racing_cb), 0);
		ASSERT_EQ(reg(g_race_chan[2], DMX_CB_SHARED, 2, racing_cb), 0);
		zo_sim_clear_faults();

		for (unsigned t = 0; t < kWaitMs && g_race_changed == 0; t += 5)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		const u32 changed = g_race_changed;
		ASSERT_NE(changed, 0u);
		EXPECT_GT(g_race_pending.load(), 0u) << "the changed channel was ready";
		if (reregister) {
			const u32 hc = g_race_chan[changed];
			ZoSimChannelInfo info = {};
			ASSERT_EQ(zo_sim_channel_info(hc, &info), 0);
			// Its private thread takes all it holds.
			EXPECT_TRUE(wait_pieces(4 + changed, g_race_pending));
			for (const Call &c : calls_of(4 + changed)) {
				EXPECT_EQ(c.hChannel, hc);
			}
		}
		// Let the shared thread run its passes over what the other channel holds.
		const u32 kept = g_race_chan[changed == 1 ? 2 : 1];
		for (unsigned t = 0; t < kWaitMs; t += 5) {
			ZoSimChannelInfo info = {};
			zo_sim_channel_info(kept, &info);
			if (info.u32PiecesPending == 0 && info.u32PiecesAcquired == 0)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		EXPECT_EQ(g_race_late.load(), 0u);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	}
}

// ---- serving, pausing, teardown ------------------------------------------------------------

namespace
{

std::atomic<int> g_in_flight{ 0 };
std::atomic<int> g_max_in_flight{ 0 };
std::atomic<u32> g_slow_calls{ 0 };

s32 slow_cb(u32, u32, DmxDataBuf *, u32)
{
	const int now = ++g_in_flight;
	int seen = g_max_in_flight.load();
	while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	g_slow_calls++;
	--g_in_flight;
	return 0;
}

} // namespace

// Quick unregister and register: the old private thread may still be serving, but never at
// the same time as the new one.
TEST_F(CallbackTest, OnePrivateThreadServesAChannelAtATime)
{
	const zotest::SampleInfo si = zotest::sample_info(sample_);
	const u32 hts = open_ts_input();
	// Raw packets: one piece per packet, many calls.
	const u32 h = open_channel(0, si.video_pid, chan_attr(kChanRaw, 1u << 20));
	inject(hts, sample_);
	g_in_flight = 0;
	g_max_in_flight = 0;
	g_slow_calls = 0;
	for (int i = 0; i < 40; i++) {
		ASSERT_EQ(reg(h, DMX_CB_PRIVATE, 1, slow_cb), 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
		ASSERT_EQ(ZO_UNF_DMX_UnRegisterCallback(h), 0);
	}
	ASSERT_EQ(reg(h, DMX_CB_PRIVATE, 1, slow_cb), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 1, kWaitMs));
	EXPECT_GT(g_slow_calls.load(), 0u);
	EXPECT_EQ(g_max_in_flight.load(), 1);
}

// A selection or acquisition that fails at once makes the thread pause, not spin. A spinning
// thread would make hundreds of thousands of calls in the time given.
TEST_F(CallbackTest, FailingDriverDoesNotMakeTheThreadsSpin)
{
	const u32 a = open_section_channel(0, kPidPat);
	const u32 b = open_section_channel(0, kPidPmt);
	zo_sim_fail_next("ZO_DRV_DMX_AcquireBuf", 100000000, kInjected);
	zo_sim_fail_next("ZO_DRV_DMX_SelectDataHandle", 100000000, kInjected);
	const Calls acq("ZO_DRV_DMX_AcquireBuf");
	const Calls sel("ZO_DRV_DMX_SelectDataHandle");
	ASSERT_EQ(reg(a, DMX_CB_PRIVATE, 1), 0);
	ASSERT_EQ(reg(b, DMX_CB_SHARED, 2), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_GT(acq.n(), 0u);
	EXPECT_GT(sel.n(), 0u);
	EXPECT_LT(acq.n(), 3000u);
	EXPECT_LT(sel.n(), 3000u);
	zo_sim_clear_faults();
}

namespace
{

std::mutex g_gate_m;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<bool> g_gate_entered{ false };
std::atomic<bool> g_gate_data_ok{ false };
Bytes g_gate_want;

// Holds the first call until the gate opens, then checks that its data is still readable.
s32 gated_cb(u32, u32 n, DmxDataBuf *b, u32)
{
	if (n == 0 || g_gate_entered.exchange(true))
		return 0;
	std::unique_lock<std::mutex> lk(g_gate_m);
	g_gate_cv.wait(lk, [] { return g_gate_open; });
	g_gate_data_ok = Bytes(b[0].pu8Data, b[0].pu8Data + b[0].u32Len) == g_gate_want;
	return 0;
}

void open_gate()
{
	std::lock_guard<std::mutex> g(g_gate_m);
	g_gate_open = true;
	g_gate_cv.notify_all();
}

} // namespace

// Destroying a channel whose callback is running waits for the callback: its buffer stays
// mapped while the callback reads it.
TEST_F(CallbackTest, DestroyWaitsForTheRunningCallback)
{
	for (u32 mode : { DMX_CB_SHARED, DMX_CB_PRIVATE }) {
		SCOPED_TRACE(mode);
		g_gate_open = false;
		g_gate_entered = false;
		g_gate_data_ok = false;
		g_gate_want = zotest::parse_sections(sample_, kPidPat).at(0);
		const u32 hts = open_ts_input();
		const u32 h = open_section_channel(0, kPidPat);
		inject(hts, sample_);
		ASSERT_EQ(reg(h, mode, 1, gated_cb), 0);
		for (unsigned t = 0; t < kWaitMs && !g_gate_entered; t += 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		ASSERT_TRUE(g_gate_entered);

		std::atomic<bool> destroyed{ false };
		std::thread destroyer([&] {
			EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
			destroyed = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_FALSE(destroyed) << "the destroy did not wait for the callback";
		open_gate();
		destroyer.join();
		EXPECT_TRUE(g_gate_data_ok);
		EXPECT_TRUE(zo_kthread_wait_live(mode == DMX_CB_SHARED ? kShared : kPrivate, 0,
		                                 kWaitMs));
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	}
}

namespace
{

constexpr const char *kWaitLogged = "still running after 1 s";
std::atomic<bool> g_slow_entered{ false };

// Its first call lasts until the teardown waiting for it has logged the wait.
s32 log_gated_cb(u32, u32 n, DmxDataBuf *, u32)
{
	if (n == 0 || g_slow_entered.exchange(true))
		return 0;
	(void)zo_klog_wait_sub(kWaitLogged, kWaitMs);
	return 0;
}

} // namespace

// A destroy or a DeInit waits for the running callback however long it takes, and says so
// in the log, once, when the wait passes a second.
TEST_F(CallbackTest, LongWaitForACallbackIsLoggedOnce)
{
	struct Case {
		const char *name;
		std::function<s32(u32)> teardown;
		const char *text;
	};
	const Case cases[] = {
		{ "destroy", [](u32 h) { return ZO_UNF_DMX_DestroyChannel(h); },
		  "DmxDestroyChannel: callback of channel" },
		{ "deinit", [](u32) { return ZO_MPI_DMX_DeInit(); }, "ZO_MPI_DMX_DeInit: " },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (api_closed()) {
			ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		}
		g_slow_entered = false;
		zo_klog_clear();
		const u32 hts = open_ts_input();
		const u32 h = open_section_channel(0, kPidPat);
		inject(hts, sample_);
		ASSERT_EQ(reg(h, DMX_CB_PRIVATE, 1, log_gated_cb), 0);
		for (unsigned t = 0; t < kWaitMs && !g_slow_entered; t += 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		ASSERT_TRUE(g_slow_entered);
		EXPECT_EQ(c.teardown(h), 0);
		EXPECT_EQ(zo_klog_find_sub(kWaitLogged), 1u);
		EXPECT_EQ(zo_klog_find_sub(c.text), 1u);
		EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
		zo_klog_clear();
		if (!api_closed()) {
			ASSERT_EQ(ZO_UNF_DMX_DestroyTSBuffer(hts), 0);
		}
	}
}

namespace
{

std::atomic<s32> g_cb_deinit{ 1 };
std::atomic<s32> g_cb_destroy{ 1 };

s32 deinit_cb(u32 h, u32 n, DmxDataBuf *, u32 user)
{
	if (n == 0)
		return 0;
	if (user == 1 && g_cb_deinit == 1)
		g_cb_deinit = ZO_MPI_DMX_DeInit();
	if (user == 2 && g_cb_destroy == 1)
		g_cb_destroy = ZO_UNF_DMX_DestroyChannel(h);
	return 0;
}

} // namespace

// A callback can neither close the API nor destroy its own channel under itself: either
// would wait for the callback to end. Both are refused at once and change nothing; the
// channel is destroyed from outside afterwards.
TEST_F(CallbackTest, CallbacksCallingBackIn)
{
	const u32 hts = open_ts_input();
	const u32 a = open_section_channel(0, kPidPat);
	const u32 b = open_section_channel(0, kPidPmt);
	g_cb_deinit = 1;
	g_cb_destroy = 1;
	ASSERT_EQ(reg(a, DMX_CB_SHARED, 1, deinit_cb), 0);
	ASSERT_EQ(reg(b, DMX_CB_PRIVATE, 2, deinit_cb), 0);
	inject(hts, sample_);
	for (unsigned t = 0; t < kWaitMs && (g_cb_deinit == 1 || g_cb_destroy == 1); t += 5)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(g_cb_deinit.load(), DMX_E_CB_BUSY);
	EXPECT_EQ(g_cb_destroy.load(), DMX_E_CB_BUSY);
	EXPECT_FALSE(api_closed());
	ZoSimChannelInfo info = {};
	zo_sim_channel_info(b, &info);
	EXPECT_TRUE(info.bExists);
	DmxCbParam p = {};
	ASSERT_EQ(ZO_MPI_DMX_GetCallback(b, &p), 0);
	EXPECT_EQ(p.enCbMode, static_cast<u32>(DMX_CB_PRIVATE)) << "the registration stays";
	EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(b), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
	zo_sim_channel_info(b, &info);
	EXPECT_FALSE(info.bExists);
}

// DeInit with callbacks registered and data arriving: it resets the hooks, waits for every
// callback thread, and leaves nothing behind.
TEST_F(CallbackTest, DeInitWhileCallbacksRun)
{
	const zotest::SampleInfo si = zotest::sample_info(sample_);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 0), 0);
	const u32 a = open_section_channel(0, kPidPat);
	const u32 b = open_channel(0, si.audio_pid, chan_attr(kChanPes, 1u << 20));
	const u32 c = open_channel(0, si.video_pid, chan_attr(kChanRaw, 1u << 20));
	ASSERT_EQ(reg(a, DMX_CB_SHARED, 1), 0);
	ASSERT_EQ(reg(b, DMX_CB_SHARED, 2), 0);
	ASSERT_EQ(reg(c, DMX_CB_PRIVATE, 3), 0);
	std::atomic<bool> stop{ false };
	std::thread feeder([&] {
		while (!stop)
			if (zo_sim_tuner_feed(0, sample_.data(), 188 * 500) != 0)
				break;
	});
	ASSERT_TRUE(wait_pieces(1, 1));
	ASSERT_TRUE(wait_pieces(3, 1));
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
	stop = true;
	feeder.join();
	EXPECT_TRUE(api_closed());
	EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
}

namespace
{

std::atomic<s32> g_in_deinit_deinit{ 1 };
std::atomic<s32> g_in_deinit_init{ 1 };
std::atomic<s32> g_in_deinit_register{ 1 };
std::atomic<s32> g_in_deinit_query{ 1 };
u32 g_in_deinit_other = 0;

// Held at the gate on its first call; then calls back in while a DeInit is waiting for it.
s32 calling_in_cb(u32 h, u32 n, DmxDataBuf *, u32)
{
	if (n == 0 || g_gate_entered.exchange(true))
		return 0;
	{
		std::unique_lock<std::mutex> lk(g_gate_m);
		g_gate_cv.wait(lk, [] { return g_gate_open; });
	}
	g_in_deinit_deinit = ZO_MPI_DMX_DeInit();
	g_in_deinit_init = ZO_UNF_DMX_Init();
	const DmxCbParam p = { DMX_CB_PRIVATE, record_cb, 1 };
	g_in_deinit_register = ZO_UNF_DMX_RegisterCallback(g_in_deinit_other, &p);
	DmxCbParam q = {};
	g_in_deinit_query = ZO_MPI_DMX_GetCallback(h, &q);
	return 0;
}

} // namespace

// A DeInit from another thread waits for a running callback; that callback's own calls
// into Init, DeInit and registration answer at once instead of waiting for the DeInit.
TEST_F(CallbackTest, CallbackCallingInWhileDeInitWaits)
{
	g_gate_open = false;
	g_gate_entered = false;
	const u32 hts = open_ts_input();
	const u32 h = open_section_channel(0, kPidPat);
	g_in_deinit_other = open_section_channel(0, kPidPmt);
	inject(hts, sample_);
	ASSERT_EQ(reg(h, DMX_CB_SHARED, 1, calling_in_cb), 0);
	for (unsigned t = 0; t < kWaitMs && !g_gate_entered; t += 2)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_TRUE(g_gate_entered);

	std::atomic<bool> done{ false };
	std::atomic<s32> status{ 1 };
	std::thread closer([&] {
		status = ZO_MPI_DMX_DeInit();
		done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(done) << "DeInit did not wait for the callback";
	open_gate();
	for (unsigned t = 0; t < kWaitMs && !done; t += 5)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_TRUE(done) << "DeInit and the callback wait for each other";
	closer.join();
	EXPECT_EQ(status.load(), 0);
	EXPECT_EQ(g_in_deinit_deinit.load(), DMX_E_CB_BUSY);
	EXPECT_EQ(g_in_deinit_init.load(), 0);
	EXPECT_EQ(g_in_deinit_register.load(), DMX_E_NOT_OPEN);
	EXPECT_EQ(g_in_deinit_query.load(), 0);
	EXPECT_TRUE(api_closed());
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
}

// A DeInit that stops early leaves the registrations of the channels it did not destroy
// as they were, each served by its thread again, and registration working.
TEST_F(CallbackTest, RegistrationsSurviveADeInitThatStopped)
{
	open_ts_input();
	const u32 h = open_section_channel(0, kPidPat);
	const u32 hs = open_section_channel(0, kPidPmt);
	const u32 hnew = open_section_channel(0, 0x0011);
	ASSERT_EQ(reg(h, DMX_CB_PRIVATE, 1), 0);
	ASSERT_EQ(reg(hs, DMX_CB_SHARED, 2), 0);
	DmxRecAttr ra = {};
	ra.u32RecBufSize = 188 * 100;
	u32 hr = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateRecChn(&ra, &hr), 0);
	zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 1, kInjected);
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), kInjected);
	EXPECT_FALSE(api_closed());
	const struct {
		u32 h;
		u32 mode;
		u32 user;
	} regs[] = { { h, DMX_CB_PRIVATE, 1 }, { hs, DMX_CB_SHARED, 2 } };
	for (const auto &r : regs) {
		SCOPED_TRACE(r.mode);
		DmxCbParam p = {};
		ASSERT_EQ(ZO_MPI_DMX_GetCallback(r.h, &p), 0);
		EXPECT_EQ(p.enCbMode, r.mode);
		EXPECT_EQ(p.pfnCallback, &record_cb);
		EXPECT_EQ(p.u32UserData, r.user);
		EXPECT_EQ(reg(r.h, DMX_CB_SHARED, 5), DMX_E_CB_BUSY);
	}
	EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 1, kWaitMs));
	EXPECT_TRUE(zo_kthread_wait_live(kShared, 1, kWaitMs));
	ASSERT_EQ(reg(hnew, DMX_CB_SHARED, 3), 0);

	const Bytes part(sample_.begin(), sample_.begin() + 188 * 400);
	// The TS buffer is gone with the first DeInit: feed through a tuner port instead.
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 0), 0);
	ASSERT_EQ(zo_sim_tuner_feed(0, part.data(), static_cast<u32>(part.size())), 0);
	EXPECT_TRUE(wait_pieces(1, zotest::parse_sections(part, kPidPat).size()));
	EXPECT_TRUE(wait_pieces(2, zotest::parse_sections(part, kPidPmt).size()));
}
