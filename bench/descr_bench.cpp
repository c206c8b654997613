// Descrambling throughput of the simulated SoC, one cipher at a time: scrambled packets
// fed at a tuner port and descrambled by the engine (one thread), against a baseline of a
// plain memcpy of the same packets, and the cipher library alone on the same payloads.
// Times are CPU times of the whole process (the engine's thread included). Each run
// reports bytes per second and "x_memcpy", the CPU time per batch of packets divided by
// the CPU time a memcpy of the batch takes.
#include <zo_drv_dmx.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

extern "C" {
#include <dvbcsa/dvbcsa.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
}

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t kPacket = 188;
constexpr size_t kBatch = 2048; // packets fed per iteration (385 KiB, less than a port's ring)
constexpr uint16_t kPid = 0x100;
constexpr u32 kTuner = 0;
constexpr u32 kNoCipher = 0xFFFFFFFFu;

const uint8_t kKey[DMX_KEY_BYTES] = { 0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce,
	                              0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88 };
const uint8_t kIv[DMX_KEY_BYTES] = { 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
	                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0 };

void enc_aes(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	aes128_encrypt(static_cast<const aes128_ctx *>(ctx), n, dst, src);
}
void enc_des(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	des_encrypt(static_cast<const des_ctx *>(ctx), n, dst, src);
}

// kBatch payload-only packets of kPid, scrambled with the even key of the cipher (or
// clear for kNoCipher).
std::vector<uint8_t> make_packets(u32 cipher)
{
	std::vector<uint8_t> ts(kBatch * kPacket);
	dvbcsa_key_t *csa = dvbcsa_key_alloc();
	dvbcsa_key_set(kKey, csa);
	aes128_ctx aes;
	aes128_set_encrypt_key(&aes, kKey);
	des_ctx des;
	des_set_key(&des, kKey);
	for (size_t i = 0; i < kBatch; i++) {
		uint8_t *p = &ts[i * kPacket];
		p[0] = 0x47;
		p[1] = kPid >> 8;
		p[2] = kPid & 0xFF;
		p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
		for (size_t k = 4; k < kPacket; k++)
			p[k] = static_cast<uint8_t>(i * 31 + k);
		uint8_t *pl = p + 4;
		uint8_t iv[AES_BLOCK_SIZE];
		std::memcpy(iv, kIv, sizeof(iv));
		switch (cipher) {
		case kNoCipher:
			continue;
		case ZO_SIM_DESCR_CSA2:
			dvbcsa_encrypt(csa, pl, kPacket - 4);
			break;
		case ZO_SIM_DESCR_AES_ECB:
			aes128_encrypt(&aes, 176, pl, pl);
			break;
		case ZO_SIM_DESCR_AES_CBC:
			cbc_encrypt(&aes, enc_aes, AES_BLOCK_SIZE, iv, 176, pl, pl);
			break;
		case ZO_SIM_DESCR_DES_ECB:
			des_encrypt(&des, 184, pl, pl);
			break;
		default:
			cbc_encrypt(&des, enc_des, DES_BLOCK_SIZE, iv, 184, pl, pl);
			break;
		}
		p[3] |= 0x80; // scrambled with the even key
	}
	dvbcsa_key_free(csa);
	return ts;
}

// CPU time of the whole process (every thread: the feeding one and the engine), in
// nanoseconds. The machine may throttle the process; CPU time is not inflated by that.
double cpu_ns()
{
	timespec ts = {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The baseline: a memcpy of the same packets. The destination starts one cache line
// into its allocation: two equal, page-aligned buffers next to each other make some
// copies many times slower through address aliasing, which would flatter every ratio.
constexpr size_t kDstOffset = 64;

struct MemcpyBaseline {
	std::vector<uint8_t> dst;
	double ns = 0;

	void copy(const std::vector<uint8_t> &src)
	{
		dst.resize(src.size() + kDstOffset);
		const double t0 = cpu_ns();
		std::memcpy(dst.data() + kDstOffset, src.data(), src.size());
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
		ns += cpu_ns() - t0;
	}
	// Work time over baseline time, as a counter. The baseline copy runs after every
	// batch, outside the timed part, so that both see the machine in the same state.
	void report(benchmark::State &state, double workNs) const
	{
		if (ns > 0)
			state.counters["x_memcpy"] = workNs / ns;
	}
};

void BM_Memcpy(benchmark::State &state)
{
	const std::vector<uint8_t> src = make_packets(ZO_SIM_DESCR_CSA2);
	std::vector<uint8_t> dst(src.size() + kDstOffset);
	for (auto _ : state) {
		std::memcpy(dst.data() + kDstOffset, src.data(), src.size());
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void aes_block(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	aes128_decrypt(static_cast<const aes128_ctx *>(ctx), n, dst, src);
}
void des_block(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	des_decrypt(static_cast<const des_ctx *>(ctx), n, dst, src);
}

// The cipher library alone, in place, on payload-only packets, as an engine would call
// it at best (CSA in full bitslice batches, the block ciphers once per payload with
// nettle's own CBC): what descrambling costs without the demux around it.
struct LibraryPass {
	dvbcsa_bs_key_t *bsKey = dvbcsa_bs_key_alloc();
	unsigned width = dvbcsa_bs_batch_size();
	std::vector<dvbcsa_bs_batch_s> batch = std::vector<dvbcsa_bs_batch_s>(width + 1);
	aes128_ctx aes = {};
	des_ctx des = {};

	LibraryPass()
	{
		dvbcsa_bs_key_set(kKey, bsKey);
		aes128_set_decrypt_key(&aes, kKey);
		des_set_key(&des, kKey);
	}
	~LibraryPass() { dvbcsa_bs_key_free(bsKey); }
	LibraryPass(const LibraryPass &) = delete;
	LibraryPass &operator=(const LibraryPass &) = delete;

	// CPU time of one pass over the packets.
	double run(u32 cipher, std::vector<uint8_t> &ts)
	{
		const size_t count = ts.size() / kPacket;
		const double t0 = cpu_ns();
		if (cipher == ZO_SIM_DESCR_CSA2) {
			for (size_t i = 0; i < count; i += width) {
				size_t n = 0;
				for (; n < width && i + n < count; n++)
					batch[n] = { &ts[(i + n) * kPacket + 4], kPacket - 4 };
				batch[n] = { nullptr, 0 };
				dvbcsa_bs_decrypt(bsKey, batch.data(), kPacket - 4);
			}
		} else {
			for (size_t i = 0; i < count; i++) {
				uint8_t *pl = &ts[i * kPacket + 4];
				uint8_t iv[AES_BLOCK_SIZE];
				std::memcpy(iv, kIv, sizeof(iv));
				switch (cipher) {
				case ZO_SIM_DESCR_AES_ECB:
					aes128_decrypt(&aes, 176, pl, pl);
					break;
				case ZO_SIM_DESCR_AES_CBC:
					cbc_decrypt(&aes, aes_block, AES_BLOCK_SIZE, iv, 176, pl,
					            pl);
					break;
				case ZO_SIM_DESCR_DES_ECB:
					des_decrypt(&des, 184, pl, pl);
					break;
				default:
					cbc_decrypt(&des, des_block, DES_BLOCK_SIZE, iv, 184, pl,
					            pl);
					break;
				}
			}
		}
		benchmark::ClobberMemory();
		return cpu_ns() - t0;
	}
};

void BM_LibraryOnly(benchmark::State &state, u32 cipher)
{
	std::vector<uint8_t> ts = make_packets(cipher);
	MemcpyBaseline base;
	LibraryPass lib;
	double batchNs = 0;
	for (auto _ : state) {
		batchNs += lib.run(cipher, ts);
		state.PauseTiming();
		base.copy(ts);
		state.ResumeTiming();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
	base.report(state, batchNs);
}

// The engine's path for one cipher: a raw channel of kPid with the descrambler attached
// and its even key set; the channel ring is emptied after each batch, so every packet is
// descrambled and delivered. kNoCipher runs the same path with clear packets and no
// descrambler. "x_cipher" is the CPU time the cipher library alone takes for the same
// packets (LibraryPass, run after every batch outside the timed part) over the engine's.
void BM_EngineDescramble(benchmark::State &state, u32 cipher)
{
	zo_sim_reset();
	zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, DMX_MAP_KERNEL);
	zo_sim_set_map_kind(ZO_SIM_BUF_POOL, DMX_MAP_KERNEL);
	if (ZO_DRV_DMX_Init() != 0 || ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_TUNER, kTuner) != 0) {
		state.SkipWithError("sim start failed");
		return;
	}
	DmxChanAttr attr = { 4u << 20, 4 /* raw TS */, 0, 1, 0 };
	u32 hChan = 0;
	DmxBufDesc buf = {};
	if (ZO_DRV_DMX_CreateChannel(0, &attr, &hChan, &buf, 0) != 0 ||
	    ZO_DRV_DMX_SetChannelPID(hChan, kPid) != 0 || ZO_DRV_DMX_OpenChannel(hChan) != 0) {
		state.SkipWithError("channel failed");
		return;
	}
	if (cipher != kNoCipher) {
		DescramblerAttr da = { 0, cipher, 0 };
		u32 hKey = 0;
		if (ZO_DRV_DMX_CreateDescrambler(0, &da, &hKey, 0) != 0 ||
		    ZO_DRV_DMX_SetDescramblerEvenKey(hKey, kKey) != 0 ||
		    ZO_DRV_DMX_SetDescramblerEvenIVKey(hKey, kIv) != 0 ||
		    ZO_DRV_DMX_AttachDescrambler(hKey, hChan) != 0) {
			state.SkipWithError("descrambler failed");
			return;
		}
	}
	const std::vector<uint8_t> ts = make_packets(cipher);
	std::vector<uint8_t> work;
	LibraryPass lib;
	double libNs = 0;
	MemcpyBaseline base;
	u64 done0 = 0;
	zo_sim_descr_totals(&done0, nullptr);
	double batchNs = 0;
	for (auto _ : state) {
		const double t0 = cpu_ns();
		zo_sim_tuner_feed(kTuner, ts.data(), static_cast<u32>(ts.size()));
		zo_sim_drain();
		batchNs += cpu_ns() - t0;
		state.PauseTiming();
		for (;;) {
			DmxDataBuf pieces[64];
			u32 got = 0;
			if (ZO_DRV_DMX_AcquireBuf(hChan, 64, &got, pieces, 0) != 0 || got == 0)
				break;
			ZO_DRV_DMX_ReleaseBuf(hChan, got, pieces);
		}
		base.copy(ts);
		if (cipher != kNoCipher) {
			work = ts;
			libNs += lib.run(cipher, work);
		}
		state.ResumeTiming();
	}
	if (libNs > 0)
		state.counters["x_cipher"] = libNs / batchNs;
	u64 done1 = 0;
	zo_sim_descr_totals(&done1, nullptr);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
	base.report(state, batchNs);
	const u64 want = cipher == kNoCipher ? 0 : static_cast<u64>(state.iterations()) * kBatch;
	if (done1 - done0 != want)
		state.SkipWithError("not every packet was descrambled");
	zo_sim_reset();
}

// Where single-packet DVB-CSA2 calls beat one bitslice pass: n payloads decrypted by one
// pass and by n single calls, each timed. "x_bitslice" is the pass's time over the
// single calls' (above 1: the single calls are faster for n payloads).
void BM_CsaCrossover(benchmark::State &state)
{
	const size_t n = static_cast<size_t>(state.range(0));
	std::vector<uint8_t> ts = make_packets(ZO_SIM_DESCR_CSA2);
	dvbcsa_bs_key_t *bsKey = dvbcsa_bs_key_alloc();
	dvbcsa_key_t *key = dvbcsa_key_alloc();
	dvbcsa_bs_key_set(kKey, bsKey);
	dvbcsa_key_set(kKey, key);
	std::vector<dvbcsa_bs_batch_s> batch(n + 1);
	for (size_t i = 0; i < n; i++)
		batch[i] = { &ts[i * kPacket + 4], kPacket - 4 };
	batch[n] = { nullptr, 0 };
	double bsNs = 0, singleNs = 0;
	for (auto _ : state) {
		double t0 = cpu_ns();
		dvbcsa_bs_decrypt(bsKey, batch.data(), kPacket - 4);
		benchmark::ClobberMemory();
		bsNs += cpu_ns() - t0;
		t0 = cpu_ns();
		for (size_t i = 0; i < n; i++)
			dvbcsa_decrypt(key, batch[i].data, kPacket - 4);
		benchmark::ClobberMemory();
		singleNs += cpu_ns() - t0;
	}
	state.counters["x_bitslice"] = bsNs / singleNs;
	dvbcsa_key_free(key);
	dvbcsa_bs_key_free(bsKey);
}

// A multiplex like a broadcast one: 20 PIDs of clear services, PSI, nulls, and one
// service whose video and audio (together about 6 % of the packets) are scrambled with
// DVB-CSA2, switching parity every kMixParityRun packets of the stream. Positions and
// PIDs come from a fixed pseudo-random sequence.
constexpr size_t kMixPackets = 32768; // 6 MiB, several times a port's input ring
constexpr size_t kMixParityRun = 16384;
constexpr uint16_t kMixVideo = 0x200, kMixAudio = 0x201, kMixClear = 0x300;
const uint8_t kOddKey[DMX_KEY_BYTES] = { 0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f };

struct MixedStream {
	std::vector<uint8_t> ts;
	size_t scrambled = 0;
};

MixedStream make_mixed()
{
	MixedStream m;
	m.ts.resize(kMixPackets * kPacket);
	dvbcsa_key_t *even = dvbcsa_key_alloc(), *odd = dvbcsa_key_alloc();
	dvbcsa_key_set(kKey, even);
	dvbcsa_key_set(kOddKey, odd);
	uint32_t rnd = 0x2545F491u;
	uint8_t cc[0x2000] = {};
	for (size_t i = 0; i < kMixPackets; i++) {
		rnd = rnd * 1664525u + 1013904223u;
		const uint32_t r = (rnd >> 8) % 1000;
		uint16_t pid = 0;
		bool scramble = false;
		if (r < 50) {
			pid = kMixVideo;
			scramble = true;
		} else if (r < 60) {
			pid = kMixAudio;
			scramble = true;
		} else if (r < 70) {
			pid = static_cast<uint16_t>(r % 2 ? 0x0000 : 0x1000); // PAT, a PMT
		} else if (r < 120) {
			pid = 0x1FFF;
		} else {
			pid = static_cast<uint16_t>(kMixClear + r % 20);
		}
		uint8_t *p = &m.ts[i * kPacket];
		p[0] = 0x47;
		p[1] = static_cast<uint8_t>(pid >> 8);
		p[2] = static_cast<uint8_t>(pid & 0xFF);
		p[3] = static_cast<uint8_t>(0x10 | (cc[pid]++ & 0x0F));
		for (size_t k = 4; k < kPacket; k++)
			p[k] = static_cast<uint8_t>(i * 7 + k);
		if (!scramble)
			continue;
		const bool oddRun = (i / kMixParityRun) % 2 == 1;
		dvbcsa_encrypt(oddRun ? odd : even, p + 4, kPacket - 4);
		p[3] |= oddRun ? 0xC0 : 0x80;
		m.scrambled++;
	}
	dvbcsa_key_free(even);
	dvbcsa_key_free(odd);
	return m;
}

// DVB-CSA2 through the engine on the mixed stream: raw channels of the scrambled video
// and audio and of one clear PID, both keys set. Counted in scrambled packets per CPU
// second, against libdvbcsa's best rate measured in the same run after every pass:
// as many payloads in full bitslice batches. "x_libdvbcsa" is the engine's rate over
// the library's. "x_bound" is the best that ratio could be given what the engine itself
// costs on this stream: the library's time over the library's plus the engine's on the
// same stream with a keyless CSA2 descrambler attached instead, so that the engine does
// all its work but the cipher's (measured after every pass, untimed).
void BM_CsaMixedStream(benchmark::State &state)
{
	zo_sim_reset();
	zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, DMX_MAP_KERNEL);
	zo_sim_set_map_kind(ZO_SIM_BUF_POOL, DMX_MAP_KERNEL);
	if (ZO_DRV_DMX_Init() != 0 || ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_TUNER, kTuner) != 0) {
		state.SkipWithError("sim start failed");
		return;
	}
	DescramblerAttr da = { 0, ZO_SIM_DESCR_CSA2, 0 };
	u32 hKey = 0;
	if (ZO_DRV_DMX_CreateDescrambler(0, &da, &hKey, 0) != 0 ||
	    ZO_DRV_DMX_SetDescramblerEvenKey(hKey, kKey) != 0 ||
	    ZO_DRV_DMX_SetDescramblerOddKey(hKey, kOddKey) != 0) {
		state.SkipWithError("descrambler failed");
		return;
	}
	u32 hKeyless = 0;
	if (ZO_DRV_DMX_CreateDescrambler(0, &da, &hKeyless, 0) != 0) {
		state.SkipWithError("descrambler failed");
		return;
	}
	std::vector<u32> chans, scrambledChans;
	for (uint16_t pid : { kMixVideo, kMixAudio, kMixClear }) {
		DmxChanAttr attr = { 4u << 20, 4 /* raw TS */, 0, 1, 0 };
		u32 h = 0;
		DmxBufDesc buf = {};
		if (ZO_DRV_DMX_CreateChannel(0, &attr, &h, &buf, 0) != 0 ||
		    ZO_DRV_DMX_SetChannelPID(h, pid) != 0 || ZO_DRV_DMX_OpenChannel(h) != 0 ||
		    (pid != kMixClear && ZO_DRV_DMX_AttachDescrambler(hKey, h) != 0)) {
			state.SkipWithError("channel failed");
			return;
		}
		chans.push_back(h);
		if (pid != kMixClear)
			scrambledChans.push_back(h);
	}
	const MixedStream mix = make_mixed();
	// The library's share: the same number of payloads, in full batches.
	LibraryPass lib;
	const size_t libBatches = (mix.scrambled + lib.width - 1) / lib.width;
	std::vector<uint8_t> libTs(libBatches * lib.width * kPacket);
	double engineNs = 0, libNs = 0, bareNs = 0;
	u64 left0 = 0;
	zo_sim_descr_totals(nullptr, &left0);
	const auto empty = [&chans] {
		for (u32 h : chans) {
			for (;;) {
				DmxDataBuf pieces[64];
				u32 got = 0;
				if (ZO_DRV_DMX_AcquireBuf(h, 64, &got, pieces, 0) != 0 || got == 0)
					break;
				ZO_DRV_DMX_ReleaseBuf(h, got, pieces);
			}
		}
	};
	u64 done0 = 0;
	zo_sim_descr_totals(&done0, nullptr);
	for (auto _ : state) {
		const double t0 = cpu_ns();
		zo_sim_tuner_feed(kTuner, mix.ts.data(), static_cast<u32>(mix.ts.size()));
		zo_sim_drain();
		engineNs += cpu_ns() - t0;
		state.PauseTiming();
		empty();
		libNs += lib.run(ZO_SIM_DESCR_CSA2, libTs);
		for (u32 h : scrambledChans) {
			ZO_DRV_DMX_DetachDescrambler(hKey, h);
			ZO_DRV_DMX_AttachDescrambler(hKeyless, h);
		}
		const double t1 = cpu_ns();
		zo_sim_tuner_feed(kTuner, mix.ts.data(), static_cast<u32>(mix.ts.size()));
		zo_sim_drain();
		bareNs += cpu_ns() - t1;
		empty();
		for (u32 h : scrambledChans) {
			ZO_DRV_DMX_DetachDescrambler(hKeyless, h);
			ZO_DRV_DMX_AttachDescrambler(hKey, h);
		}
		state.ResumeTiming();
	}
	u64 done1 = 0, left1 = 0;
	zo_sim_descr_totals(&done1, &left1);
	state.counters["x_bound"] = libNs / (libNs + bareNs);
	const double iters = static_cast<double>(state.iterations());
	const double engineRate = iters * static_cast<double>(mix.scrambled) / engineNs * 1e9;
	const double libRate = iters * static_cast<double>(libBatches * lib.width) / libNs * 1e9;
	state.counters["scrambled_per_s"] = engineRate;
	state.counters["lib_per_s"] = libRate;
	state.counters["x_libdvbcsa"] = engineRate / libRate;
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix.ts.size()));
	const u64 want = static_cast<u64>(state.iterations()) * mix.scrambled;
	if (done1 - done0 != want || left1 - left0 != want)
		state.SkipWithError("not every packet was descrambled, or left as it was");
	zo_sim_reset();
}

BENCHMARK(BM_Memcpy)->MeasureProcessCPUTime();
BENCHMARK(BM_CsaCrossover)
        ->Arg(1)
        ->Arg(4)
        ->Arg(8)
        ->Arg(12)
        ->Arg(16)
        ->Arg(24)
        ->Arg(32)
        ->Arg(128)
        ->MeasureProcessCPUTime();
BENCHMARK(BM_CsaMixedStream)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineDescramble, clear, kNoCipher)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_EngineDescramble, csa2, ZO_SIM_DESCR_CSA2)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_EngineDescramble, aes_ecb, ZO_SIM_DESCR_AES_ECB)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_EngineDescramble, aes_cbc, ZO_SIM_DESCR_AES_CBC)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_EngineDescramble, des_ecb, ZO_SIM_DESCR_DES_ECB)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_EngineDescramble, des_cbc, ZO_SIM_DESCR_DES_CBC)->MeasureProcessCPUTime();

BENCHMARK_CAPTURE(BM_LibraryOnly, csa2, ZO_SIM_DESCR_CSA2)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LibraryOnly, aes_ecb, ZO_SIM_DESCR_AES_ECB)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LibraryOnly, aes_cbc, ZO_SIM_DESCR_AES_CBC)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LibraryOnly, des_ecb, ZO_SIM_DESCR_DES_ECB)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LibraryOnly, des_cbc, ZO_SIM_DESCR_DES_CBC)->MeasureProcessCPUTime();

} // namespace
