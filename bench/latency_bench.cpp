// Put-to-callback latency at light load: single sections, each one transport packet,
// put through injection buffer 0 with ZO_TS_PutBuffer one every millisecond, and the
// time from just before the put to the consumer's data callback (zoka_demux_init,
// zoka_section_filter_start with the CRC checked). Side by side in the same run, the
// baseline: the same pace of hand-overs from one thread to another that waits on a
// condition variable, the least a put that is delivered in another thread costs.
//
// Counters, in microseconds: p50, p99 and max of the module and of the baseline, and
// "ratio_p99" (module over baseline). "lost" counts sections that never arrived (within
// a generous bound), which a run must not have.
#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"

#include <zo_sim.h>
#include <zodemux/demux_user.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr u16 kPid = 0x321;
constexpr u8 kTableId = 0x4A;
constexpr int kFilterId = 5;
constexpr u32 kSections = 3000;
constexpr auto kPace = std::chrono::milliseconds(1);
constexpr int64_t kNotYet = -1;

// Arrival times (ns since the run's start) by section number, written in the callback.
std::vector<std::atomic<int64_t>> g_arrival(kSections);
Clock::time_point g_start;

int64_t since_start()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_start).count();
}

s32 on_section(s32 id, u8 *data, u32 len)
{
	if (id != kFilterId || !data || len < 5)
		return 0;
	const u32 n = static_cast<u32>(data[3]) << 8 | data[4]; // table id extension
	if (n < kSections)
		g_arrival[n].store(since_start(), std::memory_order_release);
	return 0;
}

struct Quantiles {
	double p50 = 0, p99 = 0, max = 0; // microseconds
};

Quantiles quantiles(std::vector<int64_t> ns)
{
	Quantiles q;
	if (ns.empty())
		return q;
	std::sort(ns.begin(), ns.end());
	auto at = [&](double f) {
		const size_t k = std::min(ns.size() - 1, static_cast<size_t>(f * ns.size()));
		return static_cast<double>(ns[k]) * 1e-3;
	};
	q.p50 = at(0.50);
	q.p99 = at(0.99);
	q.max = static_cast<double>(ns.back()) * 1e-3;
	return q;
}

// Each put at its tick, one every kPace; returns the latencies of the sections that
// arrived and counts those that did not.
std::vector<int64_t> module_latencies(const std::vector<zotest::Bytes> &packets, u32 &lost)
{
	for (auto &a : g_arrival)
		a.store(kNotYet);
	std::vector<int64_t> put(kSections, 0);
	g_start = Clock::now();
	for (u32 i = 0; i < kSections; i++) {
		std::this_thread::sleep_until(g_start + kPace * (i + 1));
		put[i] = since_start();
		u32 done = 0;
		while (done < packets[i].size()) {
			const s32 got = ZO_TS_PutBuffer(0, packets[i].data() + done,
			                                static_cast<u32>(packets[i].size() - done));
			if (got > 0)
				done += static_cast<u32>(got);
		}
	}
	// The last ones: a generous bound, never a timing check.
	const auto end = Clock::now() + std::chrono::seconds(5);
	while (Clock::now() < end &&
	       g_arrival[kSections - 1].load(std::memory_order_acquire) == kNotYet)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::vector<int64_t> lat;
	lost = 0;
	for (u32 i = 0; i < kSections; i++) {
		const int64_t a = g_arrival[i].load(std::memory_order_acquire);
		if (a == kNotYet)
			lost++;
		else
			lat.push_back(a - put[i]);
	}
	return lat;
}

// The baseline: a thread that waits on a condition variable, woken at the same pace.
std::vector<int64_t> handover_latencies()
{
	std::mutex m;
	std::condition_variable cv;
	u32 posted = 0, seen = 0;
	bool stop = false;
	std::vector<int64_t> put(kSections, 0), woke(kSections, 0);
	std::thread waiter([&] {
		std::unique_lock<std::mutex> g(m);
		for (;;) {
			cv.wait(g, [&] { return stop || seen < posted; });
			while (seen < posted)
				woke[seen++] = since_start();
			if (stop)
				return;
		}
	});
	g_start = Clock::now();
	for (u32 i = 0; i < kSections; i++) {
		std::this_thread::sleep_until(g_start + kPace * (i + 1));
		put[i] = since_start();
		{
			std::lock_guard<std::mutex> g(m);
			posted++;
		}
		cv.notify_one();
	}
	{
		std::lock_guard<std::mutex> g(m);
		stop = true;
	}
	cv.notify_one();
	waiter.join();
	std::vector<int64_t> lat(kSections);
	for (u32 i = 0; i < kSections; i++)
		lat[i] = woke[i] - put[i];
	return lat;
}

void BM_PutToCallbackLatency(benchmark::State &state)
{
	// One packet per section, each its own number in the table id extension.
	std::vector<zotest::Bytes> packets;
	u8 cc = 0;
	for (u32 i = 0; i < kSections; i++) {
		const zotest::Bytes sec = zotest::make_section(
		        kTableId, static_cast<u16>(i), zotest::Bytes(40, static_cast<u8>(i)),
		        static_cast<u8>(i % 32));
		packets.push_back(zotest::packetize_sections(kPid, { sec }, cc));
	}
	zo_sim_reset();
	if (ZO_FILTER_Init() != 0 || ZO_UNF_DMX_AttachTSPort(0, 128) != 0) {
		state.SkipWithError("filter service did not start");
		return;
	}
	zoka_demux_init(on_section);
	SecFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = kFilterId;
	req.u32Enable = 1;
	req.u16Pid = kPid;
	req.au8Match[0] = kTableId;
	req.au8Mask[0] = 0xFF;
	req.u32Flags = 1; // CRC checked
	if (zoka_section_filter_start(&req) != 0) {
		state.SkipWithError("section filter did not start");
		zoka_demux_init(nullptr);
		ZO_FILTER_DeInit();
		return;
	}
	Quantiles mod, base;
	u32 lost = 0;
	for (auto _ : state) {
		const auto t0 = Clock::now();
		mod = quantiles(module_latencies(packets, lost));
		base = quantiles(handover_latencies());
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
	}
	(void)zoka_section_filter_stop(&req);
	zoka_demux_init(nullptr);
	ZO_FILTER_DeInit();
	zo_sim_reset();
	state.counters["p50_us"] = mod.p50;
	state.counters["p99_us"] = mod.p99;
	state.counters["max_us"] = mod.max;
	state.counters["base_p50_us"] = base.p50;
	state.counters["base_p99_us"] = base.p99;
	state.counters["base_max_us"] = base.max;
	state.counters["ratio_p99"] = base.p99 > 0 ? mod.p99 / base.p99 : 0;
	state.counters["lost"] = lost;
}
// Each iteration paces kSections puts a millisecond apart (twice: module, baseline).
BENCHMARK(BM_PutToCallbackLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
