// Fuzz target: the filter service and the consumer adapter, driven by fuzzed filter
// requests and stream bytes fed through the injection buffers.
//
// The service is started once per process (its shutdown waits out the pump's one
// second wait); demuxes 0, 1 and 2 stay attached to RAM ports 128, 129 and 130. Input:
// 8 set-up bytes, then operations, each an opcode byte and its arguments: section and
// PES requests of the adapter (start and stop), the service's own create, set,
// start and stop with fuzzed attributes, stream bytes put into an injection buffer,
// waits until the pump has delivered everything, buffer status and reset. At the end
// of an input every slot is stopped, and the sim must hold no channel, filter or
// acquired piece, and module memory must be back where it was. At exit the service is
// shut down and nothing may be left at all.
//
// Set-up bytes: 0 shaping flags (zofuzz::shape_flags), 1-6 three PIDs, 7 roles of the
// PIDs (bit k: PES).
#include "fuzz_common.h"
#include "fuzz_service.h"

#include "unf_demux.h"
#include "zo_filter.h"
#include "zo_filter_match.h"
#include <zo_ktest.h>
#include <zo_sim.h>

#include <zodemux/demux_user.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using zofuzz::fail;
using Clock = std::chrono::steady_clock;

constexpr u32 kWaitMs = 20000;
constexpr size_t kUserBufSize = 8192;

size_t g_kmem_idle;
size_t g_kmem_start;
// Copy buffers of copying filters (direct mode 0), one per slot.
u8 g_user_buf[FLT_NUM][kUserBufSize];
std::atomic<s32> g_result[FLT_NUM]; // what the service callback answers for data
std::atomic<u32> g_deliveries;

// ZOFUZZ_TRACE=1 in the environment: the operations of each input and the kernel log
// go to stderr.
bool g_trace;

#define TRACE(...)                                                                                 \
	do {                                                                                       \
		if (g_trace)                                                                       \
			std::fprintf(stderr, __VA_ARGS__);                                         \
	} while (0)

s32 user_cb(s32 id, u8 *data, u32 len)
{
	ZOFUZZ_CHECK(id >= 0 && id < static_cast<s32>(FLT_NUM), id, len);
	ZOFUZZ_CHECK(data != nullptr || len == 0, id, len);
	if (data)
		(void)zofuzz::touch(data, len);
	g_deliveries.fetch_add(1, std::memory_order_relaxed);
	return 0;
}

s32 service_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	ZOFUZZ_CHECK(id >= 0 && id < static_cast<s32>(FLT_NUM), id, kind);
	ZOFUZZ_CHECK(kind <= FLT_CB_TIMEOUT, kind, id);
	if (kind == FLT_CB_TIMEOUT)
		return 0;
	ZOFUZZ_CHECK(data != nullptr, id, len);
	(void)zofuzz::touch(data, len);
	if (kind == FLT_CB_COPIED)
		ZOFUZZ_CHECK(data == g_user_buf[id], id, len);
	(void)ZO_FILTER_IsEnable(id); // allowed from a callback
	g_deliveries.fetch_add(1, std::memory_order_relaxed);
	return kind == FLT_CB_DATA ? g_result[id].load() : 0;
}

void check_sim_idle()
{
	ZoSimLive l = {};
	zo_sim_live(&l);
	if (g_trace && l.u32Channels) {
		for (u32 d = 0; d < 5; d++)
			for (u32 k = 0; k < 96; k++) {
				ZoSimChannelInfo info;
				const u32 h = 0xA1000000u + 256 * d + k;
				if (zo_sim_channel_info(h, &info) == 0 && info.bExists)
					std::fprintf(stderr,
					             "left: channel %x pid %u open %u filters %u\n",
					             h, info.u32Pid, info.bOpen, info.u32FilterNum);
			}
		for (u32 id = 0; id < FLT_NUM; id++) {
			const FltSlot &s = g_FltAttrArr[id];
			if (s.bCreated || s.bStarted)
				std::fprintf(stderr,
				             "slot %u created %u started %u channel %x filter %x\n",
				             id, s.bCreated, s.bStarted, s.hChannel, s.hFilter);
		}
	}
	ZOFUZZ_CHECK(l.u32Channels == 0, l.u32Channels, 0);
	ZOFUZZ_CHECK(l.u32Filters == 0, l.u32Filters, 0);
	ZOFUZZ_CHECK(l.u32PiecesAcquired == 0, l.u32PiecesAcquired, 0);
	ZOFUZZ_CHECK(l.u32TsBuffers == 3, l.u32TsBuffers, 3);
}

void finish()
{
	std::printf("fuzz_filter: %u deliveries\n", g_deliveries.load());
	zoka_demux_init(nullptr);
	zofuzz::service_finish(g_kmem_start);
}

void start_service()
{
	g_trace = std::getenv("ZOFUZZ_TRACE") != nullptr;
	g_kmem_start = zofuzz::service_start(g_trace);
	zoka_demux_init(user_cb);
	g_kmem_idle = zo_kmem_live();
	std::atexit(finish);
}

// True once the channels of every slot hold nothing the pump has not delivered.
bool pump_idle()
{
	ZoSimLive l = {};
	zo_sim_live(&l);
	if (l.u32PiecesAcquired)
		return false;
	for (const FltSlot &s : g_FltAttrArr) {
		const u32 h = s.hChannel;
		if (h == FLT_NO_HANDLE || h == 0)
			continue;
		ZoSimChannelInfo info;
		if (zo_sim_channel_info(h, &info) == 0 && info.bExists && info.bOpen &&
		    (info.u32PiecesPending || info.u32PiecesAcquired))
			return false;
	}
	// A channel's match table lives while its filters are started: it is not held data.
	return zo_kmem_live() <= g_kmem_idle + FltMatchLiveTables();
}

// Waits for the pump; the slots are read without the filter lock, as a stale handle
// only makes the wait longer, and this thread does no filter operation meanwhile.
void wait_delivered()
{
	zo_sim_drain();
	const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
	while (!pump_idle()) {
		if (Clock::now() > end)
			fail("the pump never delivered everything", zo_kmem_live(), g_kmem_idle);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

struct Ctx {
	zofuzz::Reader &in;
	zofuzz::Shape shape;
	u16 pids[3];
};

// A filter id: mostly valid slots, sometimes just outside the table.
s32 read_id(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	if (b >= 250)
		return b == 255 ? -1 : static_cast<s32>(FLT_NUM + (b - 250));
	return static_cast<s32>(b % FLT_NUM);
}

u16 read_pid(Ctx &c)
{
	const u8 b = c.in.u8();
	if (b < 0xF0)
		return c.pids[b % 3];
	return static_cast<u16>(((b & 0x0F) << 8 | c.in.u8()) & zofuzz::kPidMax);
}

void op_section_start(Ctx &c)
{
	SecFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = read_id(c.in);
	const u8 flags = c.in.u8();
	req.u32Enable = (flags & 0x07) ? 1 : flags >> 3; // mostly enabled
	req.u16Pid = read_pid(c);
	const u8 depth = c.in.u8() % 17;
	for (u8 k = 0; k < depth; k++) {
		req.au8Match[k] = c.in.u8();
		// Mostly nothing compared (a request mask bit 1 is compared).
		req.au8Mask[k] = (flags & 0x08) ? c.in.u8() & 0x0F : 0;
		req.au8Negate[k] = (flags & 0x10) ? c.in.u8() & 1 : 0;
	}
	req.u32TimeoutMs = (flags & 0x20) ? 50u * (c.in.u8() % 8) : 0;
	req.u32Flags = (flags & 0x40) ? 1 : 0;
	const s32 st = zoka_section_filter_start(&req);
	TRACE("section start id %d enable %u pid %u depth %u: %d\n", req.s32Filterid, req.u32Enable,
	      req.u16Pid, depth, st);
}

void op_pes_start(Ctx &c)
{
	PesFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = read_id(c.in);
	const u8 flags = c.in.u8();
	req.u32Enable = (flags & 0x07) ? 1 : flags >> 3;
	req.u16Pid = read_pid(c);
	req.u32PesType = (flags & 0x08) ? c.in.u8() : 20;
	const s32 st = zoka_pes_filter_start(&req);
	TRACE("pes start id %d enable %u pid %u type %u: %d\n", req.s32Filterid, req.u32Enable,
	      req.u16Pid, req.u32PesType, st);
}

void op_stop(Ctx &c, bool pes)
{
	const s32 id = read_id(c.in);
	TRACE("%s stop id %d\n", pes ? "pes" : "section", id);
	if (pes) {
		PesFilterReq req;
		std::memset(&req, 0, sizeof(req));
		req.s32Filterid = id;
		(void)zoka_pes_filter_stop(&req);
	} else {
		SecFilterReq req;
		std::memset(&req, 0, sizeof(req));
		req.s32Filterid = id;
		(void)zoka_section_filter_stop(&req);
	}
}

FltAttr read_attr(Ctx &c, s32 id)
{
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	const u8 f = c.in.u8();
	// The slot's own demux mostly; others (and ones that do not exist) sometimes.
	a.u32DmxId = (f & 0x07) < 6 || id < 0 ? static_cast<u32>(id < 0 ? 0 : id / 64) % 3
	                                      : (f & 0x07) - 2;
	a.u32Pid = read_pid(c);
	a.u32DirectMode = (f & 0x08) ? 0 : 1;
	const u8 g = c.in.u8();
	a.u32FltType = (g & 0x03) == 3 ? 2 : (g & 0x01);
	a.u32CrcFlag = (g >> 2) & 0x03;
	a.u32TimeoutMs = (g & 0x10) ? 50u * (c.in.u8() % 8) : 0;
	a.u32FilterDepth = c.in.u8() % 18;
	for (u32 k = 0; k < a.u32FilterDepth && k < FLT_BYTES; k++) {
		a.au8Match[k] = c.in.u8();
		a.au8Mask[k] = (g & 0x20) ? c.in.u8() | 0xF0 : 0xFF; // a 1 bit is not compared
		a.au8Negate[k] = (g & 0x40) ? c.in.u8() & 1 : 0;
	}
	if (!a.u32DirectMode && id >= 0 && id < static_cast<s32>(FLT_NUM) && !(f & 0x80)) {
		a.pu8UserBuf = g_user_buf[id];
		a.u32UserBufSize = (f & 0x40) ? kUserBufSize : 1u + c.in.u8();
	}
	a.pfnCallback = (f & 0x30) == 0x30 ? nullptr : service_cb;
	if (id >= 0 && id < static_cast<s32>(FLT_NUM))
		g_result[id].store((g & 0x80) ? 1 : 0);
	return a;
}

void op_create(Ctx &c)
{
	const s32 id = read_id(c.in);
	const FltAttr a = read_attr(c, id);
	const u8 then = c.in.u8();
	const s32 st = ZO_FILTER_Creat(&a, id);
	TRACE("create id %d dmx %u pid %u type %u crc %u depth %u direct %u: %d\n", id, a.u32DmxId,
	      a.u32Pid, a.u32FltType, a.u32CrcFlag, a.u32FilterDepth, a.u32DirectMode, st);
	// Half the slots stay created and unstarted, so that later creates, starts and
	// stops meet slots whose shared channel may be gone.
	if (st == 0 && (then & 1)) {
		const s32 st2 = ZO_FILTER_Start(id);
		TRACE("  start %d: %d\n", id, st2);
	}
}

void op_set(Ctx &c)
{
	const s32 id = read_id(c.in);
	const FltAttr a = read_attr(c, id);
	const s32 st = ZO_FILTER_SetAttr(id, &a);
	TRACE("set id %d dmx %u pid %u type %u crc %u depth %u: %d\n", id, a.u32DmxId, a.u32Pid,
	      a.u32FltType, a.u32CrcFlag, a.u32FilterDepth, st);
	FltAttr back;
	(void)ZO_FILTER_GetAttr(id, &back);
}

void op_feed(Ctx &c)
{
	const u8 b = c.in.u8();
	const u32 buf = b & 0x03; // 3 names no buffer
	const size_t len = static_cast<size_t>(c.in.u16() % (188 * 24));
	std::vector<u8> ts = c.in.take(len);
	TRACE("feed %zu bytes into buffer %u\n", ts.size(), buf);
	zofuzz::shape_stream(ts, c.shape);
	size_t off = 0;
	unsigned refusals = 0;
	while (off < ts.size()) {
		const size_t chunk = std::min<size_t>(ts.size() - off, (b & 0x80) ? 188 * 7 : 4096);
		const s32 got = ZO_TS_PutBuffer(buf, ts.data() + off, static_cast<u32>(chunk));
		if (buf == 3) {
			ZOFUZZ_CHECK(got == 0, got, 0);
			return;
		}
		if (got <= 0) {
			ZOFUZZ_CHECK(++refusals < 100, refusals, off);
			continue;
		}
		off += static_cast<size_t>(got);
	}
}

void op_misc(Ctx &c)
{
	const u8 b = c.in.u8();
	const u32 buf = b & 0x03;
	TRACE("misc %u on buffer %u\n", (b >> 2) % 4, buf);
	switch ((b >> 2) % 4) {
	case 0:
		wait_delivered();
		break;
	case 1: {
		u32 used = 0, free = 0;
		(void)ZO_TS_BufferStatus(buf, &used, &free);
		(void)ZO_TS_IsBufferEmptry(buf);
		break;
	}
	case 2:
		(void)ZO_TS_ResetBuffer(buf);
		break;
	default: {
		const s32 id = read_id(c.in);
		const s32 st = ZO_FILTER_Start(id);
		TRACE("start id %d: %d\n", id, st);
		break;
	}
	}
}

// Every slot stopped; a created slot that never started is started first, so that its
// stop takes its driver objects down.
void stop_all()
{
	for (s32 id = 0; id < static_cast<s32>(FLT_NUM); id++) {
		const FltSlot &s = g_FltAttrArr[id];
		if (READ_ONCE(s.bCreated) && !READ_ONCE(s.bStarted))
			(void)ZO_FILTER_Start(id);
		(void)ZO_FILTER_Stop(id);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool started = (start_service(), true);
	(void)started;
	zo_klog_clear();

	zofuzz::Reader in(data, size);
	Ctx c{ in, {}, {} };
	c.shape.flags = zofuzz::shape_flags(in.u8());
	const u8 roles = [&] {
		for (u16 &p : c.pids)
			p = in.u16() & zofuzz::kPidMax;
		return in.u8();
	}();
	for (unsigned k = 0; k < 3; k++) {
		c.shape.pids[k] = c.pids[k];
		c.shape.roles[k] = (roles >> k) & 1 ? zofuzz::ROLE_PES : zofuzz::ROLE_SECTION;
	}
	c.shape.npids = 3;

	for (unsigned ops = 0; in.left() && ops < 64; ops++) {
		switch (in.u8() % 10) {
		case 0:
		case 1:
			op_section_start(c);
			break;
		case 2:
			op_pes_start(c);
			break;
		case 3:
			op_stop(c, false);
			break;
		case 4:
			op_stop(c, true);
			break;
		case 5:
			op_create(c);
			break;
		case 6:
			op_set(c);
			break;
		case 7:
		case 8:
			op_feed(c);
			break;
		default:
			op_misc(c);
			break;
		}
	}
	wait_delivered();
	stop_all();
	wait_delivered();
	for (u32 b = 0; b < 3; b++)
		(void)ZO_TS_ResetBuffer(b);
	check_sim_idle();
	ZOFUZZ_CHECK(zo_kmem_live() == g_kmem_idle, zo_kmem_live(), g_kmem_idle);
	return 0;
}
