// Sections per second through the filter service's pump: a stream of sections on one
// PID pushed through injection buffer 0 with ZO_TS_PutBuffer, and the time until the
// last section has reached a filter callback. Measured side by side in the same run
// with one started filter (the baseline) and with all 192 started, 64 of them sharing
// the fed channel and each testing every section with its match, mask and negate
// bytes; "ratio" is the rate with 192 filters over the baseline's.
#include "flt_bench_filters.h"
#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"

#include <zo_sim.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr u16 kPid = 0x300;
constexpr u32 kSections = 24000;
constexpr u32 kSlice = 1000; // sections fed at a time; at most three slices in flight

std::atomic<u32> g_counted{ 0 }; // sections seen by slot 0
std::atomic<u32> g_matched{ 0 }; // deliveries to the other slots

s32 count_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	(void)data;
	(void)len;
	if (kind == FLT_CB_DATA) {
		if (id == 0)
			g_counted.fetch_add(1, std::memory_order_relaxed);
		else
			g_matched.fetch_add(1, std::memory_order_relaxed);
	}
	return 0;
}

struct Rig {
	std::vector<zotest::Bytes> slices; // kSections / kSlice pieces of stream
	bool ok = true;

	Rig()
	{
		u8 cc = 0;
		for (u32 s = 0; s < kSections / kSlice; s++) {
			std::vector<zotest::Bytes> sections;
			for (u32 i = 0; i < kSlice; i++) {
				const u32 n = s * kSlice + i;
				const u8 tid = static_cast<u8>(0x4E + (n & 1));
				sections.push_back(zotest::make_section(
				        tid, static_cast<u16>(n & 0xFF), zotest::Bytes(48, u8(n)),
				        static_cast<u8>(n % 4)));
			}
			slices.push_back(zotest::packetize_sections(kPid, sections, cc));
		}
		zo_sim_reset();
		ok = ZO_FILTER_Init() == 0;
		for (u32 d = 0; d < 3 && ok; d++)
			ok = ZO_UNF_DMX_AttachTSPort(d, 128 + d) == 0;
	}
	~Rig()
	{
		ZO_FILTER_DeInit();
		zo_sim_reset();
	}

	// The benchmark filters (flt_bench_filters.h).
	bool start(u32 n) { return zobench::start_bench_filters(n, kPid, count_cb); }
	void stop(u32 n)
	{
		for (u32 id = 0; id < n; id++)
			ZO_FILTER_Stop(static_cast<s32>(id));
	}

	static bool wait_counted(u32 n)
	{
		const auto end = Clock::now() + std::chrono::seconds(30);
		while (g_counted.load(std::memory_order_relaxed) < n) {
			if (Clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return true;
	}

	// Seconds until every section has reached slot 0; negative on failure.
	double run()
	{
		g_counted = 0;
		const auto t0 = Clock::now();
		for (size_t s = 0; s < slices.size(); s++) {
			if (s >= 3 && !wait_counted(static_cast<u32>((s - 2) * kSlice)))
				return -1;
			const zotest::Bytes &ts = slices[s];
			size_t off = 0;
			while (off < ts.size()) {
				const u32 n =
				        static_cast<u32>(std::min<size_t>(ts.size() - off, 65536));
				const s32 got = ZO_TS_PutBuffer(0, ts.data() + off, n);
				if (got > 0)
					off += static_cast<size_t>(got);
			}
		}
		if (!wait_counted(kSections))
			return -1;
		return std::chrono::duration<double>(Clock::now() - t0).count();
	}
};

void BM_FilterPumpSections(benchmark::State &state)
{
	Rig rig;
	if (!rig.ok) {
		state.SkipWithError("filter service did not start");
		return;
	}
	double t1 = 0, t192 = 0;
	double acquisitions192 = 0; // the pump's acquisitions while 192 filters ran
	g_matched = 0;
	for (auto _ : state) {
		if (!rig.start(1)) {
			state.SkipWithError("1 filter");
			return;
		}
		const double a = rig.run();
		rig.stop(1);
		if (!rig.start(FLT_NUM)) {
			state.SkipWithError("192 filters");
			return;
		}
		const u32 acq0 = zo_sim_call_count("ZO_DRV_DMX_AcquireBuf");
		const double b = rig.run();
		acquisitions192 += zo_sim_call_count("ZO_DRV_DMX_AcquireBuf") - acq0;
		rig.stop(FLT_NUM);
		if (a <= 0 || b <= 0) {
			state.SkipWithError("sections lost or stalled");
			return;
		}
		t1 += a;
		t192 += b;
		state.SetIterationTime(a + b);
	}
	const double iters = static_cast<double>(state.iterations());
	state.counters["sec_per_s_1"] = kSections * iters / t1;
	state.counters["sec_per_s_192"] = kSections * iters / t192;
	state.counters["ratio"] = t1 / t192;
	state.counters["matched_per_section"] =
	        static_cast<double>(g_matched.load()) / (kSections * iters);
	state.counters["sections_per_acquisition_192"] =
	        kSections * iters / std::max(acquisitions192, 1.0);
}
BENCHMARK(BM_FilterPumpSections)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
