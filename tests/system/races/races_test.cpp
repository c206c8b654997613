// Races of the filter service, meant for the ThreadSanitizer build and the ARMv7 build
// under emulation (a weaker memory model) as much as for the others:
//   - DeInit while puts, the pump, the time-out thread and callbacks are all busy;
//   - a stop from another thread while the filter's callback runs, for the filter
//     itself and for another filter on its channel;
//   - a callback that stops its own filter (forbidden: it must fail at once, logged).
// Each is repeated ZO_RACE_ROUNDS times (a few by default).
#include "zo_harness.h"

#include <atomic>
#include <cstdlib>

using zoh::Bytes;
using zoh::sink;

namespace
{

int rounds(int dflt)
{
	const char *env = std::getenv("ZO_RACE_ROUNDS");
	const int v = env ? std::atoi(env) : 0;
	return v > 0 ? v : dflt;
}

constexpr u16 kPidSec = 0x0300;
constexpr u16 kPidPes = 0x0301;
constexpr u16 kPidSilent = 0x1700;

// A stream of sections on kPidSec and PES packets on kPidPes.
const Bytes &stream()
{
	static const Bytes ts = [] {
		Bytes out;
		u8 cc_s = 0, cc_p = 0;
		for (u32 i = 0; i < 200; i++) {
			Bytes p = zotest::packetize_sections(
			        kPidSec, { zoh::seq_section(0x50, i, 80) }, cc_s);
			out.insert(out.end(), p.begin(), p.end());
			if (i % 4 == 0) {
				p = zotest::packetize_pes(
				        kPidPes, zotest::make_pes(0xBD, Bytes(900, u8(i))), cc_p);
				out.insert(out.end(), p.begin(), p.end());
			}
		}
		return out;
	}();
	return ts;
}

SecFilterReq sec_req(s32 id, u16 pid, u32 timeout_ms = 0)
{
	SecFilterReq q;
	std::memset(&q, 0, sizeof(q));
	q.s32Filterid = id;
	q.u32Enable = 1;
	q.u16Pid = pid;
	q.u32TimeoutMs = timeout_ms;
	return q;
}

PesFilterReq pes_req(s32 id, u16 pid)
{
	PesFilterReq q;
	std::memset(&q, 0, sizeof(q));
	q.s32Filterid = id;
	q.u16Pid = pid;
	q.u32Enable = 1;
	q.u32PesType = 20;
	return q;
}

// Callbacks that take a little time and count themselves, so that a shutdown finds them
// busy; `inside` is non-zero while one runs.
std::atomic<int> g_inside{ 0 };
std::atomic<u64> g_calls{ 0 };
std::atomic<u64> g_timeouts{ 0 };

s32 busy_user_cb(s32 id, u8 *data, u32 len)
{
	g_inside++;
	g_calls++;
	sink().add(id, zoh::kKindUser, data, len);
	std::this_thread::sleep_for(std::chrono::microseconds(200));
	g_inside--;
	return 0;
}

s32 busy_flt_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	g_inside++;
	if (kind == FLT_CB_TIMEOUT)
		g_timeouts++;
	else
		g_calls++;
	sink().add(id, kind, data, len);
	std::this_thread::sleep_for(std::chrono::microseconds(300));
	g_inside--;
	return 0;
}

FltAttr timeout_attr(u32 pid)
{
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32DmxId = 0;
	a.u32Pid = pid;
	a.u32DirectMode = 1;
	a.u32TimeoutMs = 50;
	a.pfnCallback = busy_flt_cb;
	return a;
}

// Starts the service with filters of every kind busy: sections and PES through the
// adapter, sections through the filter operations, and silent filters whose time-outs
// keep the time-out thread reporting.
void start_busy_service()
{
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	zoka_demux_init(busy_user_cb);
	const SecFilterReq s = sec_req(0, kPidSec);
	ASSERT_EQ(zoka_section_filter_start(&s), 0);
	const PesFilterReq p = pes_req(1, kPidPes);
	ASSERT_EQ(zoka_pes_filter_start(&p), 0);
	FltAttr a = timeout_attr(kPidSec);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 2), 0);
	ASSERT_EQ(ZO_FILTER_Start(2), 0);
	for (s32 id = 3; id < 8; id++) {
		a = timeout_attr(kPidSilent + static_cast<u32>(id));
		ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
		ASSERT_EQ(ZO_FILTER_Start(id), 0);
	}
}

// Feeders that push the stream into injection buffer 0 until told to stop, whatever the
// service answers (after DeInit every put must simply take nothing).
struct Feeders {
	std::atomic<bool> stop{ false };
	std::atomic<u64> taken{ 0 };
	std::atomic<u64> after_deinit{ 0 };
	std::atomic<bool> deinit_done{ false };
	std::vector<std::thread> threads;
	void start(int n)
	{
		for (int t = 0; t < n; t++)
			threads.emplace_back([this, t] {
				const Bytes &ts = stream();
				size_t off = static_cast<size_t>(t) * 997 % ts.size();
				while (!stop.load()) {
					const size_t len =
					        std::min<size_t>(3000 + t * 111, ts.size() - off);
					const bool done = deinit_done.load();
					const s32 got = ZO_TS_PutBuffer(0, ts.data() + off,
					                                static_cast<u32>(len));
					if (got > 0) {
						taken += static_cast<u64>(got);
						if (done)
							after_deinit += static_cast<u64>(got);
					}
					off = (off + len) % ts.size();
				}
			});
	}
	void join()
	{
		stop = true;
		for (std::thread &t : threads)
			t.join();
		threads.clear();
	}
	~Feeders()
	{
		if (!threads.empty())
			join();
	}
};

// puts_during: the feeders go on putting while DeInit runs (else they stop just before
// it, leaving the pump a backlog).
void deinit_while_busy(bool puts_during)
{
	for (int round = 0; round < rounds(2); round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		zo_sim_reset();
		zo_klog_clear();
		sink().clear();
		const zoh::Holdings base = zoh::holdings();
		g_calls = 0;
		g_timeouts = 0;
		start_busy_service();
		Feeders feeders;
		feeders.start(2);

		// Busy: data delivered, time-outs reported.
		const auto end = zoh::Clock::now() + std::chrono::seconds(20);
		while ((g_calls.load() < 50 || g_timeouts.load() < 3) && zoh::Clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		ASSERT_GE(g_calls.load(), 50u);
		ASSERT_GE(g_timeouts.load(), 3u);

		// The filters stay started: DeInit takes everything down itself.
		if (!puts_during)
			feeders.join();
		ASSERT_EQ(ZO_FILTER_DeInit(), 0);
		feeders.deinit_done = true;
		EXPECT_EQ(g_inside.load(), 0) << "a callback runs after DeInit returned";
		const u64 calls = g_calls.load(), timeouts = g_timeouts.load();
		std::this_thread::sleep_for(std::chrono::milliseconds(120));
		EXPECT_EQ(g_calls.load(), calls) << "data delivered after DeInit returned";
		EXPECT_EQ(g_timeouts.load(), timeouts)
		        << "a time-out reported after DeInit returned";
		feeders.join();
		EXPECT_EQ(feeders.after_deinit.load(), 0u) << "a put was taken after DeInit";
		zoka_demux_init(nullptr);
		// Also the driver filters and channels of the slots left started.
		EXPECT_EQ(zoh::left_behind(base), "");
	}
}

TEST(Races, DeInitWhilePumpTimeoutsAndCallbacksAreBusy)
{
	deinit_while_busy(false);
}

// The same with puts racing DeInit (a put must never write into a TS buffer that DeInit
// unmaps and destroys; ThreadSanitizer reports such a race).
TEST(Races, DeInitWhilePutsAreBusyToo)
{
	deinit_while_busy(true);
}

// A callback that holds on until told to go; the stop comes from another thread while
// it waits. After the stop returns, the stopped filter gets nothing more; a filter that
// shares its channel and stays started goes on receiving.
std::atomic<bool> g_hold{ false };
std::atomic<bool> g_held{ false };

s32 holding_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	sink().add(id, kind, data, len);
	if (kind == FLT_CB_DATA && id == 10 && g_hold.load()) {
		g_held = true;
		// Bounded: the stop that waits for this callback is made meanwhile.
		const auto end = zoh::Clock::now() + std::chrono::milliseconds(30);
		while (g_hold.load() && zoh::Clock::now() < end)
			std::this_thread::yield();
	}
	return 0;
}

TEST(Races, StopFromAnotherThreadDuringACallback)
{
	zo_sim_reset();
	zo_klog_clear();
	sink().clear();
	const zoh::Holdings base = zoh::holdings();
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32Pid = kPidSec;
	a.u32DirectMode = 1;
	a.pfnCallback = holding_cb;
	ASSERT_EQ(ZO_FILTER_Creat(&a, 11), 0); // shares the channel, stays started
	ASSERT_EQ(ZO_FILTER_Start(11), 0);

	Feeders feeders;
	feeders.start(1);
	const int n = rounds(20);
	for (int round = 0; round < n; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		g_held = false;
		g_hold = true;
		ASSERT_EQ(ZO_FILTER_Creat(&a, 10), 0);
		ASSERT_EQ(ZO_FILTER_Start(10), 0);
		const auto end = zoh::Clock::now() + std::chrono::seconds(20);
		while (!g_held.load() && zoh::Clock::now() < end)
			std::this_thread::yield();
		ASSERT_TRUE(g_held.load()) << "the callback never ran";
		// Stop filter 10 (and, every other round, create and stop another on the same
		// channel) while its callback holds the pump.
		std::thread stopper([&] {
			EXPECT_EQ(ZO_FILTER_Stop(10), 0);
			if (round % 2) {
				EXPECT_EQ(ZO_FILTER_Creat(&a, 12), 0);
				EXPECT_EQ(ZO_FILTER_Start(12), 0);
				EXPECT_EQ(ZO_FILTER_Stop(12), 0);
			}
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		g_hold = false;
		stopper.join();
		const size_t after_stop = sink().count(10, FLT_CB_DATA);
		const size_t other = sink().count(11, FLT_CB_DATA);
		EXPECT_TRUE(sink().wait_count(11, FLT_CB_DATA, other + 5, 20000))
		        << "the filter left started on the channel stopped receiving";
		EXPECT_EQ(sink().count(10, FLT_CB_DATA), after_stop)
		        << "a stopped filter received data";
	}
	feeders.join();
	ASSERT_EQ(ZO_FILTER_Stop(11), 0);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(zoh::left_behind(base), "");
}

// A consumer callback that stops its own filter: forbidden, so it must fail at once
// with a log line instead of deadlocking the pump.
std::atomic<int> g_self_stop_result{ 1 };
std::atomic<bool> g_self_stop_done{ false };

s32 self_stopping_cb(s32 id, u8 *data, u32 len)
{
	(void)data;
	(void)len;
	if (!g_self_stop_done.exchange(true)) {
		const SecFilterReq q = sec_req(id, kPidSec);
		g_self_stop_result = zoka_section_filter_stop(&q);
	}
	return 0;
}

TEST(Races, CallbackStoppingItsOwnFilterFailsAtOnce)
{
	zo_sim_reset();
	zo_klog_clear();
	const zoh::Holdings base = zoh::holdings();
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	zoka_demux_init(self_stopping_cb);
	const SecFilterReq q = sec_req(20, kPidSec);
	ASSERT_EQ(zoka_section_filter_start(&q), 0);
	ASSERT_EQ(zoh::push(0, stream(), 4096), stream().size());
	const auto end = zoh::Clock::now() + std::chrono::seconds(20);
	while (g_self_stop_result.load() == 1 && zoh::Clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	EXPECT_EQ(g_self_stop_result.load(), -1) << "the forbidden stop did not fail at once";
	const size_t logged = zo_klog_count();
	EXPECT_GT(logged, 0u) << "the forbidden stop was not logged";
	// The pump goes on: the filter still works, and a stop from outside succeeds.
	EXPECT_EQ(ZO_FILTER_IsEnable(20), 1);
	EXPECT_EQ(zoka_section_filter_stop(&q), 0);
	zoka_demux_init(nullptr);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(zoh::left_behind(base), "");
}

} // namespace
