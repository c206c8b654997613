// Fuzz target: the record service and rec_dataCallback, driven by fuzzed calls and
// stream bytes fed through the injection buffers.
//
// The filter service is started once per process; demuxes 0 and 1 stay attached to RAM
// ports 128 and 129, which injection buffers 0 and 1 feed. Input: 8 set-up bytes, then
// operations, each an opcode byte and its arguments: record_init, record_add_pid,
// record_remove_pid, record_notify and record_destory with fuzzed demuxes, PIDs and
// identifiers; shaped stream bytes put into a buffer; record-backed filter slots made,
// started and stopped, and packets (of any length) handed to rec_dataCallback; waits
// until the engine has taken all input.
//
// Checked on every record callback: the data is whole packets (a multiple of 188 bytes,
// each with its sync byte), every packet's PID is one added to that demux during this
// input, and the value is an identifier given with a PID 0 (the group's value), or 0 for
// PIDs added before any group was opened.
// Checked on every callback of a record-backed slot: the slot is one made record-backed
// in this input. At the end of each input both demuxes are reset with record_init and
// every slot is stopped: no record channel, no recording thread, no filter and no module
// memory may be left; at exit the service is shut down and nothing may be left at all.
//
// Set-up bytes: 0 shaping flags (zofuzz::shape_flags), 1-6 three PIDs, 7 unused.
#include "fuzz_common.h"
#include "fuzz_service.h"

#include "unf_demux.h"
#include "zo_filter.h"
#include "zo_record.h"
#include <zo_ktest.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

#include <zodemux/zo_record.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace
{

using zofuzz::fail;
using Clock = std::chrono::steady_clock;

constexpr u32 kRecDmx = 2; // demuxes the record service serves
constexpr u32 kDmxNum = 3; // demuxes of the filter service
constexpr u32 kWaitMs = 20000;
const char *const kRecThread = "saveTsDataThread";
constexpr u32 kServiceThreads = 2; // "flt_task" and "dmx_timer_task"

size_t g_kmem_idle;
size_t g_kmem_start;
bool g_trace;

#define TRACE(...)                                                                                 \
	do {                                                                                       \
		if (g_trace)                                                                       \
			std::fprintf(stderr, __VA_ARGS__);                                         \
	} while (0)

// What the callbacks may see, per demux: PIDs added and PID 0 identifiers given during
// this input. Guarded by g_lock (the recording threads read it).
std::mutex g_lock;
std::set<u16> g_added[kRecDmx];
std::set<u32> g_group_values[kRecDmx];
bool g_record_backed[FLT_NUM];
unsigned long g_blocks, g_packets, g_slot_calls;

// Checked against both demuxes' sets: the value does not say which demux it is from.
void record_cb(u32 value, u8 *data, u32 len)
{
	ZOFUZZ_CHECK(data != nullptr && len > 0, value, len);
	ZOFUZZ_CHECK(len % zofuzz::kPacket == 0, value, len);
	(void)zofuzz::touch(data, len);
	std::lock_guard<std::mutex> lock(g_lock);
	// 0: the group of PIDs added before any PID 0 opened one.
	bool value_known = value == 0;
	for (u32 d = 0; d < kRecDmx; d++)
		value_known |= g_group_values[d].count(value) != 0;
	ZOFUZZ_CHECK(value_known, value, len);
	for (u32 off = 0; off < len; off += zofuzz::kPacket) {
		const u8 *p = data + off;
		ZOFUZZ_CHECK(p[0] == 0x47, off, len);
		const u16 pid = zofuzz::packet_pid(p);
		bool added = false;
		for (u32 d = 0; d < kRecDmx; d++)
			added |= g_added[d].count(pid) != 0;
		ZOFUZZ_CHECK(added, pid, value);
		g_packets++;
	}
	g_blocks++;
}

s32 slot_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	ZOFUZZ_CHECK(id >= 0 && id < static_cast<s32>(FLT_NUM), id, kind);
	ZOFUZZ_CHECK(kind <= FLT_CB_TIMEOUT, kind, id);
	if (kind == FLT_CB_TIMEOUT)
		return 0;
	ZOFUZZ_CHECK(data != nullptr || len == 0, id, len);
	if (data)
		(void)zofuzz::touch(data, len);
	std::lock_guard<std::mutex> lock(g_lock);
	ZOFUZZ_CHECK(g_record_backed[id], id, len);
	g_slot_calls++;
	return 0;
}

void finish()
{
	std::printf("fuzz_record: %lu record callbacks (%lu packets), %lu record-backed slot "
	            "callbacks\n",
	            g_blocks, g_packets, g_slot_calls);
	for (u32 d = 0; d < kRecDmx; d++)
		record_init(d, nullptr, 0);
	zofuzz::service_finish(g_kmem_start);
}

void start_service()
{
	g_trace = std::getenv("ZOFUZZ_TRACE") != nullptr;
	g_kmem_start = zofuzz::service_start(g_trace);
	for (u32 d = 0; d < kRecDmx; d++)
		record_init(d, record_cb, d);
	g_kmem_idle = zo_kmem_live();
	std::atexit(finish);
}

struct Ctx {
	zofuzz::Reader &in;
	zofuzz::Shape shape;
	u16 pids[3];
};

// A demux: mostly 0 or 1, sometimes one the record service does not serve.
u32 read_dmx(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	return (b & 0xE0) == 0xE0 ? 2u + (b & 0x1F) : b & 1u;
}

u16 read_pid(Ctx &c)
{
	const u8 b = c.in.u8();
	if (b < 0x30)
		return 0; // opens a group
	if (b < 0xF0)
		return c.pids[b % 3];
	return static_cast<u16>(((b & 0x0F) << 8 | c.in.u8()) & zofuzz::kPidMax);
}

// Identifiers from a small range, so that removals find what was added.
u32 read_uniq(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	return b < 0xF0 ? b % 24 : in.u32();
}

s32 read_id(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	if (b >= 250)
		return b == 255 ? -1 : static_cast<s32>(FLT_NUM + (b - 250));
	return static_cast<s32>(b % FLT_NUM);
}

void op_add(Ctx &c)
{
	const u32 dmx = read_dmx(c.in);
	const u16 pid = read_pid(c);
	const u32 uniq = read_uniq(c.in);
	TRACE("record_add_pid dmx %u pid %u uniq %u\n", dmx, pid, uniq);
	if (dmx < kRecDmx) {
		std::lock_guard<std::mutex> lock(g_lock);
		g_added[dmx].insert(pid);
		if (pid == 0)
			g_group_values[dmx].insert(uniq);
	}
	record_add_pid(dmx, pid, uniq);
}

void op_feed(Ctx &c)
{
	const u8 b = c.in.u8();
	const u32 buf = b & 1;
	const size_t len = static_cast<size_t>(c.in.u16() % (188 * 24));
	std::vector<u8> ts = c.in.take(len);
	zofuzz::shape_stream(ts, c.shape);
	TRACE("feed %zu bytes into buffer %u\n", ts.size(), buf);
	size_t off = 0;
	unsigned refusals = 0;
	while (off < ts.size()) {
		const s32 got =
		        ZO_TS_PutBuffer(buf, ts.data() + off,
		                        static_cast<u32>(std::min<size_t>(ts.size() - off, 4096)));
		if (got <= 0) {
			ZOFUZZ_CHECK(++refusals < 100, refusals, off);
			continue;
		}
		off += static_cast<size_t>(got);
	}
}

void op_slot(Ctx &c)
{
	const u8 b = c.in.u8();
	const s32 id = read_id(c.in);
	switch (b % 4) {
	case 0: {
		FltAttr a;
		std::memset(&a, 0, sizeof(a));
		a.u32DmxId = id >= 0 ? static_cast<u32>(id) / FLT_PER_DMX % kDmxNum : 0;
		a.u32Pid = read_pid(c);
		a.u32DirectMode = 1;
		a.u32FltType = (b & 0x10) ? 1 : 0;
		a.u32FilterDepth = c.in.u8() % 17;
		for (u32 k = 0; k < a.u32FilterDepth; k++) {
			a.au8Match[k] = c.in.u8();
			a.au8Mask[k] = (b & 0x20) ? c.in.u8() : 0xFF;
		}
		a.pfnCallback = (b & 0xC0) == 0xC0 ? nullptr : slot_cb;
		if (id >= 0 && id < static_cast<s32>(FLT_NUM)) {
			std::lock_guard<std::mutex> lock(g_lock);
			g_record_backed[id] = true;
		}
		const s32 st = FltCreateRecordSlot(&a, id);
		TRACE("record slot %d pid %u depth %u: %d\n", id, a.u32Pid, a.u32FilterDepth, st);
		break;
	}
	case 1:
		TRACE("start %d: %d\n", id, ZO_FILTER_Start(id));
		break;
	case 2:
		TRACE("stop %d: %d\n", id, ZO_FILTER_Stop(id));
		break;
	default: {
		// A packet, or something that is not one, for the slot.
		const u8 f = c.in.u8();
		const size_t len = (f & 0x80) ? c.in.u8() : zofuzz::kPacket;
		std::vector<u8> pkt = c.in.take(len);
		if (pkt.size() == zofuzz::kPacket && (f & 0x40))
			zofuzz::shape_stream(pkt, c.shape);
		TRACE("rec_dataCallback %d with %zu bytes\n", id, pkt.size());
		rec_dataCallback(static_cast<u32>(id), pkt.empty() ? nullptr : pkt.data(),
		                 static_cast<u32>(pkt.size()));
		break;
	}
	}
}

// Waits until the data threads have taken everything the engine recorded (the rings of
// started recordings with a callback are empty).
void wait_recorded()
{
	zo_sim_drain();
	const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
	for (;;) {
		bool busy = false;
		for (u32 d = 0; d < kRecDmx; d++) {
			const RecFifoInfo &fi = writetsFifoInfo[d];
			const u32 h = READ_ONCE(fi.hRecChn);
			ZoSimRecInfo ri;
			if (h && READ_ONCE(fi.pstThread) && READ_ONCE(fi.pfnDataCb) &&
			    zo_sim_rec_info(h, &ri) == 0 && ri.bStarted && ri.u32Used)
				busy = true;
		}
		if (!busy)
			return;
		if (Clock::now() > end)
			fail("the data thread never took what was recorded", 0, 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void op_misc(Ctx &c)
{
	const u8 b = c.in.u8();
	const u32 dmx = read_dmx(c.in);
	switch (b % 5) {
	case 0: {
		const u32 uniq = read_uniq(c.in);
		TRACE("record_remove_pid dmx %u uniq %u\n", dmx, uniq);
		record_remove_pid(dmx, uniq);
		break;
	}
	case 1: {
		const u16 pid = read_pid(c);
		const s32 id = static_cast<s32>(c.in.u8()) - 8;
		TRACE("record_notify dmx %u pid %u id %d en %u\n", dmx, pid, id, (b >> 3) & 1);
		record_notify(dmx, pid, id, (b >> 3) & 1);
		break;
	}
	case 2:
		TRACE("record_init dmx %u\n", dmx);
		record_init(dmx, (b & 0x80) ? nullptr : record_cb, dmx);
		break;
	case 3:
		TRACE("record_destory dmx %u\n", dmx);
		record_destory(dmx);
		break;
	default:
		TRACE("wait for the recordings\n");
		wait_recorded();
		break;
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
	for (u16 &p : c.pids)
		p = in.u16() & zofuzz::kPidMax;
	(void)in.u8();
	for (unsigned k = 0; k < 3; k++) {
		c.shape.pids[k] = c.pids[k];
		c.shape.roles[k] = zofuzz::ROLE_SECTION;
	}
	c.shape.pids[3] = 0;
	c.shape.roles[3] = zofuzz::ROLE_SECTION;
	c.shape.npids = 4;

	for (unsigned ops = 0; in.left() && ops < 64; ops++) {
		switch (in.u8() % 8) {
		case 0:
		case 1:
			op_add(c);
			break;
		case 2:
		case 3:
			op_feed(c);
			break;
		case 4:
		case 5:
			op_slot(c);
			break;
		default:
			op_misc(c);
			break;
		}
	}
	wait_recorded();
	// Everything reset: recordings stopped (their threads end), slots stopped.
	for (u32 d = 0; d < kRecDmx; d++)
		record_init(d, record_cb, d);
	for (s32 id = 0; id < static_cast<s32>(FLT_NUM); id++)
		(void)ZO_FILTER_Stop(id);
	ZOFUZZ_CHECK(zo_kthread_wait_live(kRecThread, 0, kWaitMs), zo_kthread_live(kRecThread), 0);
	ZOFUZZ_CHECK(zo_kthread_live(nullptr) == kServiceThreads, zo_kthread_live(nullptr), 0);
	ZoSimLive l = {};
	zo_sim_live(&l);
	ZOFUZZ_CHECK(l.u32RecChannels == 0, l.u32RecChannels, 0);
	ZOFUZZ_CHECK(l.u32RecStretchesAcquired == 0, l.u32RecStretchesAcquired, 0);
	ZOFUZZ_CHECK(l.u32Channels == 0 && l.u32Filters == 0, l.u32Channels, l.u32Filters);
	for (u32 b = 0; b < kDmxNum; b++)
		(void)ZO_TS_ResetBuffer(b);
	ZOFUZZ_CHECK(zo_kmem_live() == g_kmem_idle, zo_kmem_live(), g_kmem_idle);
	{
		std::lock_guard<std::mutex> lock(g_lock);
		for (u32 d = 0; d < kRecDmx; d++) {
			g_added[d].clear();
			g_group_values[d].clear();
		}
		std::memset(g_record_backed, 0, sizeof(g_record_backed));
	}
	return 0;
}
