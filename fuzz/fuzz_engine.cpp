// Fuzz target: transport stream through the demux API into the sim's engine.
//
// Input: 16 set-up bytes, then the stream. Each run opens the API on a fresh sim, puts
// a TS buffer on RAM port 128 with demux 0 attached, and opens a section channel with a
// filter, a PES channel, an ES channel, a raw channel, an ECM channel and a PCR channel
// on PIDs the set-up bytes name. The stream, bent towards packets as the set-up asks,
// goes in through grants of varying sizes; everything the channels hold is acquired,
// checked and released (some of it is left acquired for DeInit to take back), and the
// API is closed. Afterwards nothing may be live in the sim or in module memory.
//
// Set-up bytes:
//   0      shaping flags (zofuzz::shape_flags)
//   1-10   five PIDs (13 bits each): section, PES, ES, raw, PCR
//   11     bits 0-2 CRC mode of the section channels, 3 video ES instead of audio,
//          4 PIDs taken from the stream, 5 data in the pool, 6 small channel buffers,
//          7 EOS flag on the PES and ES channels
//   12     grant sizes (low bits seed them), bit 7: puts with a start offset
//   13     filter depth (low 5 bits), bits 5-7 how the filter bytes are made
//   14     TS buffer size, bits 6-7 acquisition while feeding
//   15     pieces per acquisition (low 5 bits), bit 5 AcquireEs on the ES channel,
//          bit 6 pieces left acquired for DeInit, bit 7 objects destroyed before DeInit
#include "fuzz_common.h"

#include "mpi_demux.h"
#include "unf_demux.h"
#include <zo_ktest.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

#include <algorithm>

namespace
{

using zofuzz::fail;

constexpr u32 kRamPort = 128;
constexpr u32 kWaitMs = 10000;

enum Chan : unsigned {
	CH_SECTION,
	CH_PES,
	CH_ES,
	CH_RAW,
	CH_ECM,
	CH_NUM,
};

struct Run {
	u32 hTsBuf = 0;
	u32 tsbuf_size = 0;
	u32 h[CH_NUM] = {};
	u32 type[CH_NUM] = {};
	u32 pid[CH_NUM] = {};
	u32 hFilter[2] = {};
	u32 hPcr = 0;
	u32 want = 1;
	bool use_es_acquire = false;
	DmxFilterAttr filter = {};
	u32 crc_mode = 0;
};

// Pieces taken per channel, over the whole run (printed at exit).
unsigned long g_pieces[CH_NUM];

void print_pieces()
{
	std::printf("fuzz_engine: pieces section %lu, PES %lu, ES %lu, raw %lu, ECM %lu\n",
	            g_pieces[CH_SECTION], g_pieces[CH_PES], g_pieces[CH_ES], g_pieces[CH_RAW],
	            g_pieces[CH_ECM]);
}

void check_ok(s32 st, const char *what)
{
	if (st != 0)
		fail(what, st, 0);
}

// One acquired piece against what the channel type promises.
void check_piece(const Run &r, unsigned c, const DmxDataBuf &b)
{
	ZOFUZZ_CHECK(b.pu8Data != nullptr, c, b.u32Len);
	ZOFUZZ_CHECK(b.u32Len != 0, c, 0);
	ZOFUZZ_CHECK(b.enDataType <= DMX_DATA_TAIL, c, b.enDataType);
	(void)zofuzz::touch(b.pu8Data, b.u32Len);
	switch (r.type[c]) {
	case 0:
	case 5: {
		// One whole section, exactly as long as its header says.
		ZOFUZZ_CHECK(b.enDataType == DMX_DATA_WHOLE, c, b.enDataType);
		ZOFUZZ_CHECK(b.u32Len >= 3, c, b.u32Len);
		const u32 sec_len = 3u + (((b.pu8Data[1] & 0x0Fu) << 8) | b.pu8Data[2]);
		ZOFUZZ_CHECK(b.u32Len == sec_len, b.u32Len, sec_len);
		ZOFUZZ_CHECK(sec_len <= 4096u, sec_len, 0);
		// The one filter attached passed it.
		// The one filter attached passed it: long enough for the depth, and every
		// position passes.
		const DmxFilterAttr &f = r.filter;
		for (u32 k = 0; k < f.u32FilterDepth; k++) {
			const u32 pos = k == 0 ? 0 : k + 2;
			ZOFUZZ_CHECK(pos < sec_len, pos, sec_len);
			const bool eq = ((b.pu8Data[pos] ^ f.au8Match[k]) & ~f.au8Mask[k]) == 0;
			ZOFUZZ_CHECK(eq != (f.au8Negate[k] != 0), k, b.pu8Data[pos]);
		}
		// Modes 1 and 3 drop sections whose CRC fails (mode 3 checks long-form ones).
		const bool long_form = b.pu8Data[1] & 0x80;
		if (r.crc_mode == 1 || (r.crc_mode == 3 && long_form))
			ZOFUZZ_CHECK(zofuzz::crc32_mpeg(b.pu8Data, b.u32Len) == 0, r.crc_mode,
			             b.u32Len);
		break;
	}
	case 4:
		ZOFUZZ_CHECK(b.u32Len == zofuzz::kPacket, b.u32Len, 0);
		ZOFUZZ_CHECK(b.pu8Data[0] == 0x47, b.pu8Data[0], 0);
		ZOFUZZ_CHECK(zofuzz::packet_pid(b.pu8Data) == r.pid[c],
		             zofuzz::packet_pid(b.pu8Data), r.pid[c]);
		break;
	case 1:
		// A packet's first piece, and so a gathered block that begins a packet, holds
		// at least its first six bytes (start code, stream id, PES_packet_length),
		// also where the packet begins just before the end of the channel's ring.
		if (b.enDataType == DMX_DATA_WHOLE || b.enDataType == DMX_DATA_HEAD) {
			ZOFUZZ_CHECK(b.u32Len >= 6, b.u32Len, 0);
			ZOFUZZ_CHECK(b.pu8Data[0] == 0 && b.pu8Data[1] == 0 && b.pu8Data[2] == 1,
			             b.pu8Data[0], b.pu8Data[2]);
		}
		break;
	default:
		break;
	}
}

// The pieces of one acquisition on a PES or ES channel are (a part of) one packet:
// at most one whole or tail piece, and it is the last.
void check_sequence(const Run &r, unsigned c, const DmxDataBuf *b, u32 n)
{
	if (r.type[c] < 1 || r.type[c] > 3)
		return;
	for (u32 i = 0; i + 1 < n; i++)
		ZOFUZZ_CHECK(b[i].enDataType == DMX_DATA_HEAD || b[i].enDataType == DMX_DATA_BODY,
		             i, b[i].enDataType);
}

// Acquires and releases until the channel is empty; with keep, the last acquisition
// stays acquired for DeInit to take back.
void drain_channel(const Run &r, unsigned c, bool keep)
{
	DmxDataBuf bufs[32];
	for (int rounds = 0; rounds < 100000; rounds++) {
		u32 n = 0;
		const s32 st = ZO_UNF_DMX_AcquireBuf(r.h[c], r.want, &n, bufs, 0);
		if (st != 0 || n == 0)
			return;
		ZOFUZZ_CHECK(n <= r.want, n, r.want);
		g_pieces[c] += n;
		for (u32 i = 0; i < n; i++)
			check_piece(r, c, bufs[i]);
		check_sequence(r, c, bufs, n);
		if (keep) {
			DmxPesBufStatus ps;
			(void)ZO_MPI_DMX_GetPESBufferStatus(r.h[c], &ps);
			u32 more = 0;
			DmxDataBuf extra;
			// A second acquisition while the first is held, then the release order.
			if (ZO_UNF_DMX_AcquireBuf(r.h[c], 1, &more, &extra, 0) == 0 && more == 1) {
				ZOFUZZ_CHECK(ZO_UNF_DMX_ReleaseBuf(r.h[c], 1, &extra) != 0, c, 0);
			}
			return;
		}
		check_ok(ZO_UNF_DMX_ReleaseBuf(r.h[c], n, bufs), "ReleaseBuf");
	}
	fail("channel never empties", c, 0);
}

void drain_es(const Run &r)
{
	for (int rounds = 0; rounds < 100000; rounds++) {
		DmxEsBuf es = {};
		if (ZO_UNF_DMX_AcquireEs(r.h[CH_ES], &es) != 0)
			return;
		ZOFUZZ_CHECK(es.pu8Buf != nullptr, es.u32Len, 0);
		g_pieces[CH_ES]++;
		(void)zofuzz::touch(es.pu8Buf, es.u32Len);
		check_ok(ZO_UNF_DMX_ReleaseEs(r.h[CH_ES], &es), "ReleaseEs");
	}
	fail("ES channel never empties", 0, 0);
}

void drain_all(const Run &r, bool keep_some, zofuzz::Lcg &lcg)
{
	u32 ready[CH_NUM + 4];
	u32 num = CH_NUM + 4;
	const s32 st = ZO_UNF_DMX_GetDataHandle(ready, &num, 0);
	if (st == 0) {
		ZOFUZZ_CHECK(num <= CH_NUM, num, 0);
		for (u32 i = 0; i < num; i++) {
			bool ours = false;
			for (unsigned c = 0; c < CH_NUM; c++)
				ours |= ready[i] == r.h[c];
			ZOFUZZ_CHECK(ours, ready[i], i);
		}
	}
	u32 ready_num = CH_NUM;
	(void)ZO_UNF_DMX_SelectDataHandle(r.h, CH_NUM, ready, &ready_num, 0);
	for (unsigned c = 0; c < CH_NUM; c++) {
		if (c == CH_ES && r.use_es_acquire)
			drain_es(r);
		else
			// Gathered PES blocks may be given back in any order, so the
			// out-of-order release that must fail does not apply: PES channels
			// always release.
			drain_channel(r, c, keep_some && c != CH_PES && (lcg.next() & 1));
	}
	u64 pcr = 0, scr = 0;
	(void)ZO_MPI_DMX_PcrScrGet(r.hPcr, &pcr, &scr);
}

void open_channels(Run &r, const u8 *hdr)
{
	const bool small = hdr[11] & 0x40;
	const u32 crc_mode = hdr[11] & 0x07;
	r.crc_mode = crc_mode > 4 ? crc_mode - 4 : crc_mode;
	r.type[CH_SECTION] = 0;
	r.type[CH_PES] = 1;
	r.type[CH_ES] = (hdr[11] & 0x08) ? 3 : 2;
	r.type[CH_RAW] = 4;
	r.type[CH_ECM] = 5;
	r.pid[CH_ECM] = r.pid[CH_SECTION] ^ (hdr[13] & 1); // beside or on the section PID

	// The filter of both section channels. Half of them compare nothing (mask bits 1
	// are not compared), so that sections get through; the others compare a few bits
	// of random bytes, some negated, or whole bytes.
	DmxFilterAttr &f = r.filter;
	f.u32FilterDepth = std::min<u32>(hdr[13] & 0x1F, DMX_FILTER_BYTES);
	const u32 mode = hdr[13] >> 5;
	zofuzz::Lcg fl(hdr[13]);
	for (u32 k = 0; k < f.u32FilterDepth; k++) {
		const u32 v = fl.next();
		f.au8Match[k] = static_cast<u8>(v);
		f.au8Mask[k] = mode < 4   ? 0xFF
		               : mode < 6 ? static_cast<u8>(v >> 8 | 0xF0)
		                          : static_cast<u8>(v >> 8);
		f.au8Negate[k] = (mode == 5 || mode == 7) && (v & 0x10000) ? 1 : 0;
	}

	for (unsigned c = 0; c < CH_NUM; c++) {
		DmxChanAttr a = {};
		check_ok(ZO_UNF_DMX_GetChannelDefaultAttr(&a), "GetChannelDefaultAttr");
		a.enChannelType = r.type[c];
		a.u32BufSize = small ? 188u * (4u + (hdr[14] & 0x0F)) : 0x10000u;
		a.enOutputMode = 1;
		a.enCrcMode = (c == CH_SECTION || c == CH_ECM) ? r.crc_mode : 0;
		check_ok(ZO_UNF_DMX_CreateChannel(0, &a, &r.h[c]), "CreateChannel");
		// Open before the PID for half the channels: both orders are allowed.
		const bool open_first = (hdr[12] >> c) & 1;
		if (open_first)
			check_ok(ZO_UNF_DMX_OpenChannel(r.h[c]), "OpenChannel");
		check_ok(ZO_UNF_DMX_SetChannelPID(r.h[c], r.pid[c]), "SetChannelPID");
		if (c == CH_SECTION || c == CH_ECM) {
			u32 &hf = r.hFilter[c == CH_SECTION ? 0 : 1];
			check_ok(ZO_UNF_DMX_CreateFilter(0, &f, &hf), "CreateFilter");
			check_ok(ZO_UNF_DMX_AttachFilter(hf, r.h[c]), "AttachFilter");
		}
		if (!open_first)
			check_ok(ZO_UNF_DMX_OpenChannel(r.h[c]), "OpenChannel");
		if ((hdr[11] & 0x80) && (c == CH_PES || c == CH_ES))
			check_ok(ZO_MPI_DMX_SetChannelEosFlag(r.h[c], 1), "SetChannelEosFlag");
	}
}

// Writes the stream through the TS buffer in grants of varying size.
void feed(Run &r, const std::vector<u8> &ts, const u8 *hdr, bool keep_some)
{
	static const u32 sizes[] = { 1, 3, 187, 188, 189, 376, 1000, 4093, 8192, 65536 };
	zofuzz::Lcg lcg(hdr[12] & 0x7F);
	const bool offsets = hdr[12] & 0x80;
	const u32 acquire_every = (hdr[14] >> 6) & 3;
	size_t off = 0;
	unsigned n = 0;
	while (off < ts.size()) {
		u32 want = sizes[lcg.next() % (sizeof(sizes) / sizeof(sizes[0]))];
		want = std::min<u32>(want, r.tsbuf_size);
		const u32 start = offsets ? lcg.next() % std::min<u32>(want, 16) : 0;
		const u32 len = static_cast<u32>(std::min<size_t>(want - start, ts.size() - off));
		if (len == 0)
			break;
		DmxTsBufData grant = {};
		const s32 st = ZO_UNF_DMX_GetTSBuffer(r.hTsBuf, start + len, &grant, kWaitMs);
		ZOFUZZ_CHECK(st == 0, st, start + len);
		ZOFUZZ_CHECK(grant.pu8Data != nullptr && grant.u32Len == start + len, grant.u32Len,
		             start + len);
		std::memcpy(grant.pu8Data + start, ts.data() + off, len);
		if (offsets)
			check_ok(ZO_UNF_DMX_PutTSBufferEx(r.hTsBuf, len, start), "PutTSBufferEx");
		else
			check_ok(ZO_UNF_DMX_PutTSBuffer(r.hTsBuf, len), "PutTSBuffer");
		off += len;
		if (acquire_every && ++n % (acquire_every * 4) == 0) {
			zo_sim_drain();
			drain_all(r, false, lcg);
		}
	}
	(void)keep_some;
	zo_sim_drain();
}

void destroy_all(Run &r, zofuzz::Lcg &lcg)
{
	// Filters first or channels first, as the generator says.
	const bool filters_first = lcg.next() & 1;
	if (filters_first)
		for (u32 hf : r.hFilter)
			check_ok(ZO_UNF_DMX_DestroyFilter(hf), "DestroyFilter");
	for (unsigned c = 0; c < CH_NUM; c++) {
		if (lcg.next() & 1)
			check_ok(ZO_UNF_DMX_CloseChannel(r.h[c]), "CloseChannel");
		// Destroying a section channel takes its filters along or leaves them.
		const s32 st = ZO_UNF_DMX_DestroyChannel(r.h[c]);
		ZOFUZZ_CHECK(st == 0, st, c);
	}
	if (!filters_first)
		for (u32 hf : r.hFilter)
			check_ok(ZO_UNF_DMX_DestroyFilter(hf), "DestroyFilter after its channel");
	check_ok(ZO_MPI_DMX_DestroyPcrChannel(r.hPcr), "DestroyPcrChannel");
	check_ok(ZO_UNF_DMX_DetachTSPort(0), "DetachTSPort");
	check_ok(ZO_UNF_DMX_DestroyTSBuffer(r.hTsBuf), "DestroyTSBuffer");
}

// After DeInit: the API destroys the TS buffers, record channels and channels it
// mapped, and undoes every mapping; the driver's filters and PCR channels are the
// caller's and stay as they were, and the pool buffer stays with the driver.
void check_nothing_live(size_t kmem_before, u32 filters, u32 pcrs)
{
	ZoSimLive l = {};
	zo_sim_live(&l);
	ZOFUZZ_CHECK(l.u32Channels == 0, l.u32Channels, 0);
	ZOFUZZ_CHECK(l.u32Filters == filters, l.u32Filters, filters);
	ZOFUZZ_CHECK(l.u32TsBuffers == 0, l.u32TsBuffers, 0);
	ZOFUZZ_CHECK(l.u32PcrChannels == pcrs, l.u32PcrChannels, pcrs);
	ZOFUZZ_CHECK(l.u32RecChannels == 0, l.u32RecChannels, 0);
	ZOFUZZ_CHECK(l.u32Descramblers == 0, l.u32Descramblers, 0);
	ZOFUZZ_CHECK(l.u32PiecesAcquired == 0, l.u32PiecesAcquired, 0);
	ZOFUZZ_CHECK(zo_sim_live_mappings() == 0, zo_sim_live_mappings(), 0);
	ZOFUZZ_CHECK(zo_sim_live_buffers() == 1, zo_sim_live_buffers(), 1);
	ZOFUZZ_CHECK(zo_kmem_live() == kmem_before, zo_kmem_live(), kmem_before);
	ZOFUZZ_CHECK(zo_kthread_live(nullptr) == 0, zo_kthread_live(nullptr), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int registered = std::atexit(print_pieces);
	(void)registered;
	zofuzz::Reader in(data, size);
	u8 hdr[16];
	for (u8 &b : hdr)
		b = in.u8();
	std::vector<u8> ts = in.take(in.left());

	zo_sim_reset();
	zo_klog_clear();
	if (hdr[11] & 0x20) {
		for (u32 t = 0; t < 6; t++)
			zo_sim_set_placement(t, (hdr[12] >> (t % 7)) & 1 ? ZO_SIM_PLACE_POOL
			                                                 : ZO_SIM_PLACE_OWN);
	}
	const size_t kmem_before = zo_kmem_live();

	Run r;
	for (unsigned k = 0; k < 5; k++) {
		const u16 raw = static_cast<u16>(hdr[1 + 2 * k] << 8 | hdr[2 + 2 * k]);
		u16 pid = raw & zofuzz::kPidMax;
		if (hdr[11] & 0x10)
			pid = zofuzz::pid_from_stream(ts, raw, pid);
		const unsigned slot[] = { CH_SECTION, CH_PES, CH_ES, CH_RAW, CH_NUM };
		if (slot[k] < CH_NUM)
			r.pid[slot[k]] = pid;
		else
			r.pid[CH_ECM] = pid; // the PCR PID; the ECM PID is set below
	}
	const u32 pcr_pid = r.pid[CH_ECM];
	r.want = 1 + (hdr[15] & 0x1F);
	r.use_es_acquire = hdr[15] & 0x20;

	zofuzz::Shape sh;
	sh.flags = zofuzz::shape_flags(hdr[0]);
	const unsigned roles[] = { zofuzz::ROLE_SECTION, zofuzz::ROLE_PES, zofuzz::ROLE_PES,
		                   zofuzz::ROLE_OTHER };
	for (unsigned c = 0; c < 4; c++) {
		sh.pids[sh.npids] = static_cast<u16>(r.pid[c]);
		sh.roles[sh.npids++] = static_cast<u8>(roles[c]);
	}
	sh.pids[sh.npids] = static_cast<u16>(pcr_pid);
	sh.roles[sh.npids++] = zofuzz::ROLE_OTHER;
	zofuzz::shape_stream(ts, sh);

	check_ok(ZO_UNF_DMX_Init(), "Init");
	static const u32 tsbuf_sizes[] = { 188, 1000, 4096, 65536, 1u << 20 };
	r.tsbuf_size = tsbuf_sizes[(hdr[14] & 0x3F) % 5];
	check_ok(ZO_UNF_DMX_CreateTSBuffer(kRamPort, r.tsbuf_size, &r.hTsBuf), "CreateTSBuffer");
	check_ok(ZO_UNF_DMX_AttachTSPort(0, kRamPort), "AttachTSPort");
	// Channels are read only now and then: the port drops what does not fit, as live
	// input does, instead of holding the input back until they are read.
	zo_sim_set_flow_control(DMX_PORT_KIND_RAM, kRamPort - 128, 0);
	open_channels(r, hdr);
	check_ok(ZO_MPI_DMX_CreatePcrChannel(0, &r.hPcr), "CreatePcrChannel");
	check_ok(ZO_MPI_DMX_PcrPidSet(r.hPcr, pcr_pid), "PcrPidSet");

	const bool keep_some = hdr[15] & 0x40;
	feed(r, ts, hdr, keep_some);
	zofuzz::Lcg lcg(hdr[15]);
	drain_all(r, keep_some, lcg);

	for (unsigned c = 0; c < CH_NUM; c++) {
		u32 v = 0;
		(void)ZO_UNF_DMX_GetScrambledFlag(r.h[c], &v);
		(void)ZO_UNF_DMX_GetChannelTsCount(r.h[c], &v);
	}
	const bool destroy = (hdr[15] & 0x80) && !keep_some;
	if (destroy)
		destroy_all(r, lcg);

	if (std::getenv("ZOFUZZ_TRACE")) {
		ZoSimCounters k = {};
		zo_sim_counters(&k);
		std::fprintf(
		        stderr,
		        "flags %02x pids %u %u %u %u: %zu bytes, packets %llu, sync loss %llu, "
		        "cc %llu, tei %llu, full %llu, crc %llu; pieces so far %lu %lu %lu %lu\n",
		        hdr[0], r.pid[0], r.pid[1], r.pid[2], r.pid[3], ts.size(),
		        (unsigned long long)k.u64Packets, (unsigned long long)k.u64SyncLoss,
		        (unsigned long long)k.u64CcErrors, (unsigned long long)k.u64Tei,
		        (unsigned long long)k.u64DropRingFull, (unsigned long long)k.u64CrcErrors,
		        g_pieces[0], g_pieces[1], g_pieces[2], g_pieces[3]);
	}
	const s32 st = ZO_MPI_DMX_DeInit();
	ZOFUZZ_CHECK(st == 0, st, 0);
	check_nothing_live(kmem_before, destroy ? 0 : 2, destroy ? 0 : 1);
	return 0;
}
