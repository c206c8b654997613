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

// The cipher library alone on the same payloads, in place, as the engine calls it (CSA
// in bitslice batches): what descrambling costs without the demux around it.
void BM_LibraryOnly(benchmark::State &state, u32 cipher)
{
	std::vector<uint8_t> ts = make_packets(cipher);
	MemcpyBaseline base;
	dvbcsa_bs_key_t *bsKey = dvbcsa_bs_key_alloc();
	dvbcsa_bs_key_set(kKey, bsKey);
	const unsigned width = dvbcsa_bs_batch_size();
	std::vector<dvbcsa_bs_batch_s> batch(width + 1);
	aes128_ctx aes;
	aes128_set_decrypt_key(&aes, kKey);
	des_ctx des;
	des_set_key(&des, kKey);
	double batchNs = 0;
	for (auto _ : state) {
		const double t0 = cpu_ns();
		if (cipher == ZO_SIM_DESCR_CSA2) {
			for (size_t i = 0; i < kBatch; i += width) {
				size_t n = 0;
				for (; n < width && i + n < kBatch; n++)
					batch[n] = { &ts[(i + n) * kPacket + 4], kPacket - 4 };
				batch[n] = { nullptr, 0 };
				dvbcsa_bs_decrypt(bsKey, batch.data(), kPacket - 4);
			}
		} else {
			for (size_t i = 0; i < kBatch; i++) {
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
		batchNs += cpu_ns() - t0;
		state.PauseTiming();
		base.copy(ts);
		state.ResumeTiming();
	}
	dvbcsa_bs_key_free(bsKey);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
	base.report(state, batchNs);
}

// The engine's path for one cipher: a raw channel of kPid with the descrambler attached
// and its even key set; the channel ring is emptied after each batch, so every packet is
// descrambled and delivered. kNoCipher runs the same path with clear packets and no
// descrambler.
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
		state.ResumeTiming();
	}
	u64 done1 = 0;
	zo_sim_descr_totals(&done1, nullptr);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
	base.report(state, batchNs);
	const u64 want = cipher == kNoCipher ? 0 : static_cast<u64>(state.iterations()) * kBatch;
	if (done1 - done0 != want)
		state.SkipWithError("not every packet was descrambled");
	zo_sim_reset();
}

BENCHMARK(BM_Memcpy)->MeasureProcessCPUTime();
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
