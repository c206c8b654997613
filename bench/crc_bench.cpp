// CRC-32/MPEG-2 of the sim's section path, side by side in the same run on the same
// buffers: one byte at a time through one table (what the engine used before, the
// baseline), slicing-by-8, and carry-less multiply folding (where the CPU has it; else
// that column runs slicing-by-8 again). Per buffer length, each counter "*_GBps" is the
// rate of one implementation and "x_*" its rate over the baseline's; "chosen" names
// what the engine uses on this CPU (2 slicing-by-8, 3 carry-less multiply). Lengths:
// a PAT, a packet's worth, a long SDT, the longest private section, and 64 KiB.
#include <sim_crc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using zosim::CrcImpl;

constexpr CrcImpl kImpls[] = { CrcImpl::Table, CrcImpl::Slice8, CrcImpl::Clmul };
constexpr int kNumImpls = 3;
constexpr size_t kBytesPerTiming = 256 * 1024; // per implementation and iteration

void BM_Crc32Mpeg(benchmark::State &state)
{
	const size_t len = static_cast<size_t>(state.range(0));
	// Buffers at varying offsets, so that no one alignment is favoured.
	const size_t count = kBytesPerTiming / len + 1;
	std::vector<uint8_t> buf(len + 16);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = static_cast<uint8_t>(i * 131 + 7);

	double ns[kNumImpls] = {};
	uint32_t acc = 0;
	for (auto _ : state) {
		double total = 0;
		for (int k = 0; k < kNumImpls; k++) {
			const auto t0 = Clock::now();
			for (size_t i = 0; i < count; i++)
				acc ^= zosim::crc32_mpeg_update_with(kImpls[k], 0xFFFFFFFFu,
				                                     buf.data() + (i & 7),
				                                     static_cast<uint32_t>(len));
			benchmark::DoNotOptimize(acc);
			const double d =
			        std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
			ns[k] += d;
			total += d;
		}
		state.SetIterationTime(total * 1e-9);
	}
	const double bytes =
	        static_cast<double>(count * len) * static_cast<double>(state.iterations());
	const char *names[kNumImpls] = { "table_GBps", "slice8_GBps", "clmul_GBps" };
	for (int k = 0; k < kNumImpls; k++)
		state.counters[names[k]] = bytes / ns[k];
	state.counters["x_slice8"] = ns[0] / ns[1];
	state.counters["x_clmul"] = ns[0] / ns[2];
	state.counters["chosen"] = static_cast<double>(zosim::crc32_impl());
	state.SetBytesProcessed(static_cast<int64_t>(bytes * kNumImpls));
}

BENCHMARK(BM_Crc32Mpeg)->Arg(16)->Arg(188)->Arg(1024)->Arg(4093)->Arg(65536)->UseManualTime();

} // namespace
