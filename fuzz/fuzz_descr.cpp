// Fuzz target: the key-slot entry points (zoka_descr_attach_pid, zoka_descr_set_mode,
// zoka_descr_set_cw, zoka_descr_set_cw_last, zoka_descr_info_init and _destory) with
// fuzzed indices, PIDs, modes and control words, while the consumer's section and PES
// requests keep channels open on the PIDs and scrambled stream goes in through
// injection; and the read-only status views of the services.
//
// The filter service is started once per process; demuxes 0, 1 and 2 stay attached to
// RAM ports 128, 129 and 130. Input: 8 set-up bytes, then operations (an opcode byte and
// its arguments).
//
// Checked: every status view (filter slots, record groups, key slots) is NUL-terminated
// within the size given, returns its length, and the key-slot view never shows a control
// word (every control word set carries a marker whose hex form is searched for); every
// delivery goes to a started request. At the end of each input every PID is removed
// from the key slots and every request stopped: no descrambler, channel or filter, and
// no module memory, may be left; at exit the service is shut down and nothing may be
// left at all.
//
// Set-up bytes: 0 shaping flags (zofuzz::shape_flags), 1-6 three PIDs, 7 roles of the
// PIDs (bit k: PES).
#include "fuzz_common.h"
#include "fuzz_service.h"

#include "unf_demux.h"
#include "zo_descramber.h"
#include "zo_filter.h"
#include "zo_record.h"
#include <zo_ktest.h>
#include <zo_sim.h>

#include <zodemux/demux_user.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace
{

using zofuzz::fail;
using Clock = std::chrono::steady_clock;

constexpr u32 kDmxNum = 3;
// Control words always hold these four bytes at their start, so that a view that
// printed a control word would show them.
constexpr u8 kCwMarker[4] = { 0xC3, 0x5A, 0x9E, 0x17 };
constexpr u32 kSweepPid = 0x1FFE; // never chosen by the input (read_pid gives up to 0xFFF)

size_t g_kmem_idle;
size_t g_kmem_start;
bool g_trace;
std::atomic<bool> g_started[FLT_NUM];
std::atomic<unsigned long> g_deliveries;
unsigned long g_views;

#define TRACE(...)                                                                                 \
	do {                                                                                       \
		if (g_trace)                                                                       \
			std::fprintf(stderr, __VA_ARGS__);                                         \
	} while (0)

s32 user_cb(s32 id, u8 *data, u32 len)
{
	ZOFUZZ_CHECK(id >= 0 && id < static_cast<s32>(FLT_NUM), id, len);
	ZOFUZZ_CHECK(data != nullptr && len > 0, id, len);
	ZOFUZZ_CHECK(g_started[id].load(), id, len);
	(void)zofuzz::touch(data, len);
	g_deliveries++;
	return 0;
}

void finish()
{
	std::printf("fuzz_descr: %lu deliveries, %lu status views\n", g_deliveries.load(), g_views);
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

struct Ctx {
	zofuzz::Reader &in;
	zofuzz::Shape shape;
	u16 pids[3];
	std::set<u32> attached; // PIDs given to zoka_descr_attach_pid in this input
};

u16 read_pid(Ctx &c)
{
	const u8 b = c.in.u8();
	if (b < 0xF0)
		return c.pids[b % 3];
	return static_cast<u16>(((b & 0x0F) << 8 | c.in.u8()) & zofuzz::kPidMax);
}

// Slot indices: mostly 0 to 15, the type-5 range 256 + n, -1 (remove), and others.
s32 read_index(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	if (b < 0xA0)
		return b % 16;
	if (b < 0xD0)
		return 256 + b % 18;
	if (b < 0xE0)
		return -1;
	return static_cast<s32>(in.u32());
}

// The PIDs of the request slots are the same for every demux, so slot id / 64 picks a
// demux; requests go to the first eight slots of each demux.
s32 read_slot(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	return static_cast<s32>((b % kDmxNum) * FLT_PER_DMX + (b >> 5) % 8);
}

void op_request(Ctx &c)
{
	const u8 b = c.in.u8();
	const s32 id = read_slot(c.in);
	const u16 pid = read_pid(c);
	s32 st;
	if (b & 1) {
		// Stopped before the data of another start can arrive for it.
		if (b & 2) {
			PesFilterReq r;
			std::memset(&r, 0, sizeof(r));
			r.s32Filterid = id;
			st = zoka_pes_filter_stop(&r);
		} else {
			SecFilterReq r;
			std::memset(&r, 0, sizeof(r));
			r.s32Filterid = id;
			st = zoka_section_filter_stop(&r);
		}
		if (st == 0)
			g_started[id] = false;
		TRACE("stop %d: %d\n", id, st);
		return;
	}
	g_started[id] = true;
	if (b & 2) {
		PesFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		r.u32Enable = 1;
		r.u16Pid = pid;
		r.u32PesType = 20;
		st = zoka_pes_filter_start(&r);
	} else {
		SecFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		r.u32Enable = 1;
		r.u16Pid = pid;
		r.u32Flags = (b >> 2) & 1;
		st = zoka_section_filter_start(&r);
	}
	TRACE("%s start %d pid %u: %d\n", (b & 2) ? "pes" : "section", id, pid, st);
}

void op_descr(Ctx &c)
{
	const u8 b = c.in.u8();
	switch (b % 6) {
	case 0: {
		const s32 index = read_index(c.in);
		const u32 pid = (b & 0x80) ? c.in.u32() : read_pid(c);
		c.attached.insert(pid);
		const s32 st = zoka_descr_attach_pid(index, pid);
		TRACE("attach_pid %d %u: %d\n", index, pid, st);
		break;
	}
	case 1: {
		const s32 index = read_index(c.in);
		const s32 algo = (b & 0x80) ? static_cast<s32>(c.in.u32()) : c.in.u8() % 4;
		const s32 mode = (b & 0x40) ? static_cast<s32>(c.in.u32()) : c.in.u8() % 3;
		const s32 st = zoka_descr_set_mode(index, algo, mode);
		TRACE("set_mode %d %d %d: %d\n", index, algo, mode, st);
		break;
	}
	case 2:
	case 3: {
		ca_descr_t ca;
		std::memset(&ca, 0, sizeof(ca));
		ca.index = (b & 0x80) ? c.in.u32() : static_cast<u32>(read_index(c.in));
		ca.parity = (b & 0x40) ? c.in.u32() : c.in.u8() & 1;
		std::memcpy(ca.cw, kCwMarker, sizeof(kCwMarker));
		for (size_t k = sizeof(kCwMarker); k < sizeof(ca.cw); k++)
			ca.cw[k] = c.in.u8();
		const s32 st = zoka_descr_set_cw(&ca);
		TRACE("set_cw index %u parity %u: %d\n", ca.index, ca.parity, st);
		break;
	}
	case 4:
		TRACE("set_cw_last: %d\n", zoka_descr_set_cw_last());
		break;
	default:
		if (b & 0x80)
			TRACE("info_init: %d\n", zoka_descr_info_init());
		else
			TRACE("info_destory: %d\n", zoka_descr_info_destory());
		break;
	}
}

void op_feed(Ctx &c)
{
	const u8 b = c.in.u8();
	const u32 buf = b % kDmxNum;
	const size_t len = static_cast<size_t>(c.in.u16() % (188 * 24));
	std::vector<u8> ts = c.in.take(len);
	zofuzz::shape_stream(ts, c.shape);
	// Most packets of the chosen PIDs scrambled, even or odd by their own bits.
	if (b & 0x80)
		for (size_t off = 0; off + 4 <= ts.size(); off += zofuzz::kPacket)
			if (ts[off + 3] & 0x10)
				ts[off + 3] = static_cast<u8>((ts[off + 3] & 0x3F) |
				                              ((ts[off + 2] & 1) ? 0xC0 : 0x80));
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

// The descramblers alive in the sim are exactly those the key slots hold.
void check_keys_held()
{
	u32 held = 0;
	{
		mutex_lock(&g_DescrMutex);
		for (const DescrSlot &slot : zoka_descr_info)
			held += slot.hKey != DESCR_NO_KEY;
		mutex_unlock(&g_DescrMutex);
	}
	ZoSimLive l = {};
	zo_sim_live(&l);
	ZOFUZZ_CHECK(l.u32Descramblers == held, l.u32Descramblers, held);
}

bool shows_marker(const char *text)
{
	std::string hex, HEX;
	char two[3];
	for (u8 m : kCwMarker) {
		std::snprintf(two, sizeof(two), "%02x", m);
		hex += two;
		std::snprintf(two, sizeof(two), "%02X", m);
		HEX += two;
	}
	// Also with separators between the bytes: keep only hex digits of the text.
	std::string digits;
	for (const char *p = text; *p; p++)
		if (std::isxdigit(static_cast<unsigned char>(*p)))
			digits += *p;
	return digits.find(hex) != std::string::npos || digits.find(HEX) != std::string::npos;
}

void op_views(Ctx &c)
{
	const u8 b = c.in.u8();
	static char buf[16384];
	const int sizes[] = { 0, 1, 2, 17, 80, 512, static_cast<int>(sizeof(buf)) };
	const int size = sizes[(b >> 2) % 7];
	std::memset(buf, 'X', sizeof(buf));
	int n;
	switch (b % 3) {
	case 0:
		n = FltShowStatus(buf, size);
		break;
	case 1:
		n = RecShowStatus(buf, size);
		break;
	default:
		n = DescrShowStatus(buf, size);
		break;
	}
	g_views++;
	ZOFUZZ_CHECK(n >= 0, n, size);
	if (size == 0) {
		ZOFUZZ_CHECK(n == 0 && buf[0] == 'X', n, size);
		return;
	}
	ZOFUZZ_CHECK(n < size, n, size);
	ZOFUZZ_CHECK(buf[n] == '\0' && std::strlen(buf) == static_cast<size_t>(n), n, size);
	if (size < static_cast<int>(sizeof(buf)))
		ZOFUZZ_CHECK(buf[size] == 'X', n, size); // nothing written past size
	if (b % 3 == 2 && shows_marker(buf)) {
		std::fprintf(stderr, "%s\n", buf);
		fail("the key-slot view shows a control word", n, size);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool started = (start_service(), true);
	(void)started;
	zo_klog_clear();

	zofuzz::Reader in(data, size);
	Ctx c{ in, {}, {}, {} };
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
		switch (in.u8() % 8) {
		case 0:
		case 1:
			op_request(c);
			break;
		case 2:
		case 3:
		case 4:
			op_descr(c);
			break;
		case 5:
		case 6:
			op_feed(c);
			break;
		default:
			op_views(c);
			break;
		}
	}
	zo_sim_drain();
	// Every PID out of every slot (a PID may sit in several slots, once per call each);
	// then a PID put into every slot and taken out again, which takes down a descrambler
	// that a slot made without PIDs (set_mode). Each step: every live descrambler is one
	// a slot holds.
	check_keys_held();
	for (u32 pid : c.attached)
		for (u32 k = 0; k < DESCR_SLOT_NUM; k++)
			(void)zoka_descr_attach_pid(-1, pid);
	check_keys_held();
	for (u32 n = 0; n < DESCR_SLOT_NUM; n++)
		(void)zoka_descr_attach_pid(static_cast<s32>(n), kSweepPid);
	for (u32 k = 0; k < DESCR_SLOT_NUM; k++)
		(void)zoka_descr_attach_pid(-1, kSweepPid);
	for (s32 id = 0; id < static_cast<s32>(FLT_NUM); id++) {
		SecFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		(void)zoka_section_filter_stop(&r);
		g_started[id] = false;
	}
	zo_sim_drain();
	ZoSimLive l = {};
	zo_sim_live(&l);
	ZOFUZZ_CHECK(l.u32Channels == 0 && l.u32Filters == 0, l.u32Channels, l.u32Filters);
	ZOFUZZ_CHECK(l.u32Descramblers == 0, l.u32Descramblers, 0);
	ZOFUZZ_CHECK(l.u32PiecesAcquired == 0, l.u32PiecesAcquired, 0);
	for (u32 b = 0; b < kDmxNum; b++)
		(void)ZO_TS_ResetBuffer(b);
	ZOFUZZ_CHECK(zo_kmem_live() == g_kmem_idle, zo_kmem_live(), g_kmem_idle);
	return 0;
}
