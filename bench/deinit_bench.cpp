// Wall time of ZO_FILTER_DeInit against the pause it must make: the service is started,
// a section filter runs on an injected stream, the pump goes back to its wait for
// data, and then the service is shut down. "x_pause" is the DeInit time over
// FLT_DEINIT_PAUSE_MS; 1.0 would be a shutdown that costs nothing beyond the pause.
#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"

#include <zo_sim.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

s32 quiet_cb(s32, u32, u32, u8 *, u32)
{
	return 0;
}

// Starts the service with one filter on the sample's PAT and pushes the sample once.
bool start_service(const zotest::Bytes &ts)
{
	zo_sim_reset();
	if (ZO_FILTER_Init() != 0 || ZO_UNF_DMX_AttachTSPort(0, 128) != 0)
		return false;
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32Pid = zotest::kPidPat;
	a.u32DirectMode = 1;
	a.pfnCallback = quiet_cb;
	if (ZO_FILTER_Creat(&a, 0) != 0 || ZO_FILTER_Start(0) != 0)
		return false;
	size_t off = 0;
	while (off < ts.size()) {
		const u32 n = static_cast<u32>(std::min<size_t>(65536, ts.size() - off));
		const s32 got = ZO_TS_PutBuffer(0, ts.data() + off, n);
		if (got > 0)
			off += static_cast<size_t>(got);
	}
	zo_sim_drain();
	return true;
}

void BM_FilterDeInit(benchmark::State &state)
{
	const zotest::Bytes ts = zotest::load_sample();
	double totalMs = 0;
	for (auto _ : state) {
		state.PauseTiming();
		if (!start_service(ts)) {
			state.SkipWithError("service did not start");
			return;
		}
		// Let the pump deliver and settle in its wait for data.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		state.ResumeTiming();
		const auto t0 = Clock::now();
		benchmark::DoNotOptimize(ZO_FILTER_DeInit());
		totalMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
	}
	zo_sim_reset();
	const double meanMs = totalMs / static_cast<double>(state.iterations());
	state.counters["deinit_ms"] = meanMs;
	state.counters["pause_ms"] = FLT_DEINIT_PAUSE_MS;
	state.counters["x_pause"] = meanMs / FLT_DEINIT_PAUSE_MS;
}

BENCHMARK(BM_FilterDeInit)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
