// Recorded packets per second delivered to the consumer's record callback, with three
// PID groups open (block delivery: each packet copied into the 18800-byte block of every
// group that lists its PID) and with one group open (each stretch handed over whole),
// side by side with a memcpy of the same recorded packets in the same run.
//
// BM_RecordEndToEnd: a stream of three programs (the sample and two copies on other
//   PIDs) pushed through injection buffer 0 into demux 0, recorded by the engine into
//   the 4 MiB ring and drained by "saveTsDataThread"; the time runs until the ring is
//   empty again. Ten PIDs are recorded in both set-ups: PID 0 and three per program,
//   one program per group (three groups) or all in one group.
// BM_RecordDeliveryStep: the thread's delivery step alone (RecDeliver) over the same
//   recorded packets in memory, in stretches of 64 KiB.
// "ratio_*" is a rate over the memcpy rate of the same run.
#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"
#include "zo_record.h"

#include <zo_sim_ext.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using zotest::Bytes;

constexpr int kCopies = 12;         // the sample, three programs wide, this many times
constexpr size_t kSlice = 1u << 20; // put at a time, well below the ring's size
constexpr u32 kStretch = 188 * 348; // about 64 KiB, for the delivery step alone
constexpr u16 kShift[] = { 0, 0x10, 0x20 };

std::atomic<u64> g_delivered{ 0 }; // bytes handed to the callback
volatile u8 g_sink;

void count_cb(u32 value, u8 *data, u32 len)
{
	(void)value;
	g_sink = data[len - 1];
	g_delivered.fetch_add(len, std::memory_order_relaxed);
}

struct Rig {
	Bytes ts;                  // input stream
	Bytes recorded;            // its packets of the ten recorded PIDs, in order
	std::vector<u16> programs; // PMT, video, audio of the sample
	bool ok = true;

	Rig()
	{
		const Bytes sample = zotest::load_sample();
		const zotest::SampleInfo si = zotest::sample_info(sample);
		programs = { si.pmt_pid, si.video_pid, si.audio_pid };
		const std::set<u16> prog(programs.begin(), programs.end());
		std::set<u16> pids = { 0 };
		for (u16 s : kShift)
			for (u16 p : programs)
				pids.insert(static_cast<u16>(p + s));
		for (int c = 0; c < kCopies; c++)
			for (size_t i = 0; i + 188 <= sample.size(); i += 188) {
				const u8 *p = &sample[i];
				const u16 pid = zotest::packet_pid(p);
				for (u16 s : kShift) {
					if (s && !prog.count(pid))
						continue;
					Bytes pkt(p, p + 188);
					const u16 moved = static_cast<u16>(pid + s);
					pkt[1] = static_cast<u8>((pkt[1] & 0xE0) | (moved >> 8));
					pkt[2] = static_cast<u8>(moved);
					ts.insert(ts.end(), pkt.begin(), pkt.end());
					if (pids.count(moved))
						recorded.insert(recorded.end(), pkt.begin(),
						                pkt.end());
				}
			}
		zo_sim_reset();
		ok = ZO_FILTER_Init() == 0 && ZO_UNF_DMX_AttachTSPort(0, 128) == 0;
	}
	~Rig()
	{
		record_init(0, nullptr, 0);
		ZO_FILTER_DeInit();
		zo_sim_reset();
	}

	// Records the ten PIDs in three groups (one program each) or in one.
	void groups(int n)
	{
		record_init(0, count_cb, 0); // stops the recording of the last set-up
		u32 id = 1;
		for (int g = 0; g < 3; g++) {
			if (g == 0 || n == 3)
				record_add_pid(0, 0, 0x100 * (g + 1));
			for (u16 p : programs)
				record_add_pid(0, static_cast<u32>(p + kShift[g]), id++);
		}
	}

	static bool drained()
	{
		zo_sim_drain();
		ZoSimRecInfo info;
		const auto end = Clock::now() + std::chrono::seconds(30);
		while (Clock::now() < end) {
			if (zo_sim_rec_info(writetsFifoInfo[0].hRecChn, &info) == 0 &&
			    info.u32Used == 0)
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
		return false;
	}

	// Seconds until every recorded packet has been through the data thread; < 0 on
	// failure or when the ring dropped packets.
	double run()
	{
		const u64 dropped = zo_sim_rec_dropped();
		const auto t0 = Clock::now();
		for (size_t off = 0; off < ts.size(); off += kSlice) {
			const size_t end = std::min(ts.size(), off + kSlice);
			size_t done = off;
			while (done < end) {
				const s32 got = ZO_TS_PutBuffer(0, ts.data() + done,
				                                static_cast<u32>(end - done));
				if (got > 0)
					done += static_cast<size_t>(got);
			}
			if (!drained())
				return -1;
		}
		const double t = std::chrono::duration<double>(Clock::now() - t0).count();
		return zo_sim_rec_dropped() == dropped ? t : -1;
	}

	// Seconds for memcpy of the recorded packets into another buffer.
	double copy(Bytes &dst) const
	{
		const auto t0 = Clock::now();
		std::memcpy(dst.data(), recorded.data(), recorded.size());
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
		return std::chrono::duration<double>(Clock::now() - t0).count();
	}

	double step()
	{
		const auto t0 = Clock::now();
		for (size_t off = 0; off < recorded.size(); off += kStretch) {
			const u32 n =
			        static_cast<u32>(std::min<size_t>(kStretch, recorded.size() - off));
			RecDeliver(0, recorded.data() + off, n);
		}
		return std::chrono::duration<double>(Clock::now() - t0).count();
	}
};

void report(benchmark::State &state, double packets, double t3, double t1, double tc)
{
	const double iters = static_cast<double>(state.iterations());
	state.counters["pkt_per_s_3groups"] = packets * iters / t3;
	state.counters["pkt_per_s_1group"] = packets * iters / t1;
	state.counters["pkt_per_s_memcpy"] = packets * iters / tc;
	state.counters["ratio_3groups"] = tc / t3;
	state.counters["ratio_1group"] = tc / t1;
}

void BM_RecordEndToEnd(benchmark::State &state)
{
	Rig rig;
	if (!rig.ok) {
		state.SkipWithError("filter service did not start");
		return;
	}
	Bytes dst(rig.recorded.size());
	double t3 = 0, t1 = 0, tc = 0;
	for (auto _ : state) {
		rig.groups(3);
		const double a = rig.run();
		rig.groups(1);
		const double b = rig.run();
		const double c = rig.copy(dst);
		if (a <= 0 || b <= 0) {
			state.SkipWithError("recorded packets lost or stalled");
			return;
		}
		t3 += a;
		t1 += b;
		tc += c;
		state.SetIterationTime(a + b + c);
	}
	report(state, static_cast<double>(rig.recorded.size() / 188), t3, t1, tc);
}
// Each set-up change pauses 100 ms (the first add of a recording): a fixed count keeps
// the run short.
BENCHMARK(BM_RecordEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecordDeliveryStep(benchmark::State &state)
{
	Rig rig;
	if (!rig.ok) {
		state.SkipWithError("filter service did not start");
		return;
	}
	constexpr int kRounds = 10; // passes per set-up, so that set-up pauses stay few
	Bytes dst(rig.recorded.size());
	double t3 = 0, t1 = 0, tc = 0;
	for (auto _ : state) {
		double a = 0, b = 0, c = 0;
		rig.groups(3); // the data thread gets no input meanwhile and delivers nothing
		g_delivered = 0;
		for (int r = 0; r < kRounds; r++)
			a += rig.step();
		const bool blocks =
		        g_delivered.load() / 18800 >= kRounds * (rig.recorded.size() / 18800);
		rig.groups(1);
		g_delivered = 0;
		for (int r = 0; r < kRounds; r++)
			b += rig.step();
		const bool whole = g_delivered.load() == kRounds * rig.recorded.size();
		for (int r = 0; r < kRounds; r++)
			c += rig.copy(dst);
		if (!blocks || !whole) {
			state.SkipWithError("delivery step lost packets");
			return;
		}
		t3 += a;
		t1 += b;
		tc += c;
		state.SetIterationTime(a + b + c);
	}
	report(state, kRounds * static_cast<double>(rig.recorded.size() / 188), t3, t1, tc);
}
BENCHMARK(BM_RecordDeliveryStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
