// Packets per second through the engine of the simulated SoC: the sample stream fed
// through a TS buffer on a RAM port to a section channel (PMT, with a filter) and a
// PES channel (video), everything delivered acquired and released again. Side by
// side, in the same run, a plain loop over the same bytes that does what a minimal
// demux must (sync check, PID, payload copy of the two PIDs): the "x_parse" counter is
// the engine's time per stream over that loop's, "x_memcpy" over a plain copy.
#include "ts_build.h"

#include <zo_drv_dmx.h>
#include <zo_sim.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace
{

constexpr u32 kRam = 0;

double cpu_ns()
{
	timespec ts = {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The baseline: payloads of the two PIDs copied out packet by packet.
size_t parse_loop(const zotest::Bytes &ts, uint16_t a, uint16_t b, std::vector<uint8_t> &out)
{
	size_t n = 0;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
		const uint8_t *p = &ts[i];
		if (p[0] != 0x47 || (p[1] & 0x80))
			continue;
		const uint16_t pid = zotest::packet_pid(p);
		if (pid != a && pid != b)
			continue;
		size_t off = 4;
		if (p[3] & 0x20)
			off += 1 + p[4];
		if (!(p[3] & 0x10) || off >= 188)
			continue;
		std::memcpy(out.data() + n % (out.size() - 188), p + off, 188 - off);
		n += 188 - off;
	}
	return n;
}

struct Rig {
	zotest::Bytes ts;
	zotest::SampleInfo si;
	u8 *tsbuf = nullptr;
	u32 tsbufDev = 0;
	u32 hSec = 0, hPes = 0;

	Rig()
	{
		ts = zotest::load_sample();
		si = zotest::sample_info(ts);
		zo_sim_reset();
		zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, DMX_MAP_KERNEL);
		ZO_DRV_DMX_Init();
		DmxTsBufAttr attr = { 0, 2u << 20 };
		DmxBufDesc buf = {};
		ZO_DRV_DMX_CreateTSBuffer(kRam, &attr, &buf, 0);
		tsbuf = reinterpret_cast<u8 *>(static_cast<uintptr_t>(buf.u32DevAddr));
		tsbufDev = buf.u32DevAddr;
		ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_RAM, kRam);
		hSec = open(si.pmt_pid, 0);
		DmxFilterAttr f = {};
		u32 hf = 0;
		ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0);
		ZO_DRV_DMX_AttachFilter(hf, hSec);
		hPes = open(si.video_pid, 1);
	}
	~Rig() { zo_sim_reset(); }

	static u32 open(u32 pid, u32 type)
	{
		DmxChanAttr a = { 1u << 20, type, 3, 1, 0 };
		u32 h = 0;
		DmxBufDesc buf = {};
		ZO_DRV_DMX_CreateChannel(0, &a, &h, &buf, 0);
		ZO_DRV_DMX_SetChannelPID(h, pid);
		ZO_DRV_DMX_OpenChannel(h);
		return h;
	}
	// One pass of the stream: written into the TS buffer, processed, delivered.
	size_t pass()
	{
		DmxDrvTsBufGrant g = {};
		if (ZO_DRV_DMX_GetTSBuffer(kRam, static_cast<u32>(ts.size()), &g, 1000) != 0)
			return 0;
		std::memcpy(tsbuf + (g.u32DevAddr - tsbufDev), ts.data(), ts.size());
		ZO_DRV_DMX_PutTSBuffer(kRam, static_cast<u32>(ts.size()), 0);
		zo_sim_drain();
		size_t pieces = 0;
		for (u32 h : { hSec, hPes }) {
			DmxDataBuf b[128];
			u32 got = 0;
			while (ZO_DRV_DMX_AcquireBuf(h, 128, &got, b, 0) == 0 && got) {
				ZO_DRV_DMX_ReleaseBuf(h, got, b);
				pieces += got;
			}
		}
		return pieces;
	}
};

void BM_EngineSectionAndPes(benchmark::State &state)
{
	Rig rig;
	std::vector<uint8_t> out(1u << 20), copy(rig.ts.size() + 64);
	double engineNs = 0, parseNs = 0, copyNs = 0;
	size_t pieces = 0;
	for (auto _ : state) {
		double t0 = cpu_ns();
		pieces += rig.pass();
		engineNs += cpu_ns() - t0;

		t0 = cpu_ns();
		benchmark::DoNotOptimize(parse_loop(rig.ts, rig.si.pmt_pid, rig.si.video_pid, out));
		benchmark::ClobberMemory();
		parseNs += cpu_ns() - t0;

		t0 = cpu_ns();
		std::memcpy(copy.data() + 64, rig.ts.data(), rig.ts.size());
		benchmark::ClobberMemory();
		copyNs += cpu_ns() - t0;
	}
	const double packets = static_cast<double>(state.iterations()) * (rig.ts.size() / 188);
	state.counters["engine_pkt_per_s"] = packets / (engineNs * 1e-9);
	state.counters["parse_pkt_per_s"] = packets / (parseNs * 1e-9);
	state.counters["x_parse"] = engineNs / parseNs;
	state.counters["x_memcpy"] = engineNs / copyNs;
	state.counters["pieces_per_pass"] = static_cast<double>(pieces) / state.iterations();
	state.SetItemsProcessed(static_cast<int64_t>(packets));
}

BENCHMARK(BM_EngineSectionAndPes)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace
