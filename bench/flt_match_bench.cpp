// The pump's per-section step on its own: sections already acquired are handed to the
// filter service's delivery (the still-open check under g_FltMutex, the test of the
// channel's started filters, by its match table or slot by slot, the callback) in
// batches of 128, as the pump does after an acquisition. No stream, engine or driver
// call is involved. Measured side by side in the same run with one started filter on
// the channel (the baseline) and with all 192 started, 64 of them on the channel;
// "ratio" is the rate with 192 filters over the baseline's. A third run has the same
// 192 filters with bytes that only slot 0 passes, so that it makes as many callbacks
// as the baseline: "ratio_one_match" is the cost of testing 64 filters instead of 1.
#include "flt_bench_filters.h"
#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"

#include <zo_sim.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr u16 kPid = 0x310;
constexpr u32 kSections = 4096;
constexpr u32 kBatch = 128; // the pump's largest acquisition
constexpr u32 kRounds = 64; // passes over the sections per timed run

u64 g_deliveries; // written by the callback in the calling thread only

s32 count_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)id;
	(void)aux;
	(void)data;
	(void)len;
	if (kind == FLT_CB_DATA)
		g_deliveries++;
	return 0;
}

struct MatchRig {
	std::vector<zotest::Bytes> sections;
	std::vector<DmxDataBuf> bufs;
	bool ok = true;

	MatchRig()
	{
		for (u32 n = 0; n < kSections; n++) {
			const u8 tid = static_cast<u8>(0x4E + (n & 1));
			sections.push_back(zotest::make_section(
			        tid, static_cast<u16>(n * 7 & 0xFFFF), zotest::Bytes(48, u8(n)),
			        static_cast<u8>(n % 4)));
		}
		for (zotest::Bytes &s : sections) {
			DmxDataBuf b;
			std::memset(&b, 0, sizeof(b));
			b.pu8Data = s.data();
			b.u32Len = static_cast<u32>(s.size());
			bufs.push_back(b);
		}
		zo_sim_reset();
		ok = ZO_FILTER_Init() == 0;
	}
	~MatchRig()
	{
		ZO_FILTER_DeInit();
		zo_sim_reset();
	}

	// The benchmark filters (flt_bench_filters.h).
	bool start(u32 n, bool bNone = false)
	{
		return zobench::start_bench_filters(n, kPid, count_cb, bNone);
	}
	void stop(u32 n)
	{
		for (u32 id = 0; id < n; id++)
			ZO_FILTER_Stop(static_cast<s32>(id));
	}

	// Seconds for kRounds passes over every section; negative when a batch was refused.
	double run()
	{
		const u32 hChannel = g_FltAttrArr[0].hChannel;
		const auto t0 = Clock::now();
		for (u32 r = 0; r < kRounds; r++) {
			for (u32 i = 0; i < kSections; i += kBatch) {
				if (FltMeasureDelivery(hChannel, 0, &bufs[i], kBatch) != kBatch)
					return -1;
			}
		}
		return std::chrono::duration<double>(Clock::now() - t0).count();
	}
};

void BM_FilterPumpMatch(benchmark::State &state)
{
	MatchRig rig;
	if (!rig.ok) {
		state.SkipWithError("filter service did not start");
		return;
	}
	double t1 = 0, t192 = 0, t192none = 0;
	u64 deliveries192 = 0, none_extra = 0;
	// One timed run with n filters started (only one of them matching when bOne);
	// false, with the benchmark's error set, when the filters did not start or a batch
	// was refused.
	auto timed = [&](u32 n, bool bOne, const char *what, double *pSecs, u64 *pDeliveries) {
		if (!rig.start(n, bOne)) {
			state.SkipWithError(what);
			return false;
		}
		g_deliveries = 0;
		*pSecs = rig.run();
		*pDeliveries += g_deliveries;
		rig.stop(n);
		if (*pSecs <= 0) {
			state.SkipWithError("a batch was refused");
			return false;
		}
		return true;
	};
	for (auto _ : state) {
		double a = 0, b = 0, c = 0;
		u64 deliveries1 = 0;
		if (!timed(1, false, "1 filter", &a, &deliveries1) ||
		    !timed(FLT_NUM, false, "192 filters", &b, &deliveries192) ||
		    !timed(FLT_NUM, true, "192 filters, one matching", &c, &none_extra))
			return;
		t1 += a;
		t192 += b;
		t192none += c;
		state.SetIterationTime(a + b + c);
	}
	const double total = static_cast<double>(kSections) * kRounds * state.iterations();
	state.counters["sec_per_s_1"] = total / t1;
	state.counters["sec_per_s_192"] = total / t192;
	state.counters["ratio"] = t1 / t192;
	state.counters["delivered_per_section"] = static_cast<double>(deliveries192) / total;
	// The test of all 64 filters of the channel with one callback per section, as in
	// the baseline: the cost of the match itself.
	state.counters["sec_per_s_192_one_match"] = total / t192none;
	state.counters["ratio_one_match"] = t1 / t192none;
	state.counters["delivered_per_section_one_match"] = static_cast<double>(none_extra) / total;
}
BENCHMARK(BM_FilterPumpMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
