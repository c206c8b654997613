// Fuzz target: the consumer's section and PES filter requests (zoka_section_filter_start
// and _stop, zoka_pes_filter_start and _stop) with request records taken from the input,
// and stream pushed through the injection buffers. Only the exported interface is used
// for the module; the sim's control header serves to wait for the pump and to check
// that nothing is left.
//
// The service is started once per process; demuxes 0, 1 and 2 stay attached to RAM
// ports 128, 129 and 130, which injection buffers 0, 1 and 2 feed. Input: 8 set-up
// bytes, then operations, each an opcode byte and its arguments: a section or PES
// request started or stopped (the record whole from the input, or its fields steered
// towards valid slots and the chosen PIDs), shaped stream bytes, well-formed sections
// (right or wrong CRC) or PES packets made from input bytes, waits for the pump, and
// the consumer's callback taken away or given back.
//
// What is checked on every delivery: the filter id is one whose request is started (or
// being started, or whose start failed, when the earlier request may still be in
// force); a section is whole (its length field covers the data) and passes the match,
// mask and negate bytes of that request as the consumer wrote them (a mask bit 1 is a
// bit compared); a section with the syntax indicator that arrives on a CRC request has
// a right CRC while every section request on that demux and PID asked for the CRC. No
// delivery for a request after its stop returned 0. At the end of each input every
// slot is stopped through requests, and no channel, filter, acquired piece or module
// memory may be left; at exit the service is shut down and nothing may be left at all.
//
// Set-up bytes: 0 shaping flags (zofuzz::shape_flags), 1-6 three PIDs, 7 roles of the
// PIDs (bit k: PES).
#include "fuzz_common.h"
#include "fuzz_service.h"

#include <zo_ktest.h>
#include <zo_sim.h>

#include <zodemux/demux_user.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_filter.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace
{

using zofuzz::fail;
using Clock = std::chrono::steady_clock;

constexpr u32 kDmxNum = 3;
constexpr u32 kWaitMs = 20000;
constexpr u32 kSectionHeader = 3;
constexpr u32 kCrcBytes = 4;
constexpr u32 kSectionLenMask = 0x0FFF;
constexpr u8 kSyntaxIndicator = 0x80;
constexpr u32 kReqCrcFlag = 1;

size_t g_kmem_idle;
size_t g_kmem_start;
bool g_trace;

#define TRACE(...)                                                                                 \
	do {                                                                                       \
		if (g_trace)                                                                       \
			std::fprintf(stderr, __VA_ARGS__);                                         \
	} while (0)

// A request that may be in force for a slot.
struct Allowed {
	bool on = false;
	bool pes = false;
	u16 pid = 0;
	SecFilterReq sec = {};
};

// Per slot: the request started last (a[0]) and, while a start is under way or after
// one failed, the one before it (a[1]). Guarded by g_expect_lock, which the callback
// takes inside the pump (with the filter lock held) and the fuzzing thread takes only
// around its own updates, never across a call into the module.
struct Expect {
	Allowed a[2];
};
std::mutex g_expect_lock;
Expect g_expect[FLT_NUM];
// Per demux and PID: a section request without the CRC flag was started on it during
// this input (then its shared channel may deliver sections with a wrong CRC).
bool g_no_crc_seen[kDmxNum][zofuzz::kPidMax + 1];

unsigned long g_sections, g_pes, g_starts_ok, g_starts_refused;

bool section_passes(const SecFilterReq &r, const u8 *d, u32 len)
{
	if (len < kSectionHeader)
		return false;
	const u32 sec_len = (static_cast<u32>(d[1]) << 8 | d[2]) & kSectionLenMask;
	if (sec_len + kSectionHeader != len)
		return false;
	u32 depth = 0;
	for (u32 k = 0; k < FLT_BYTES; k++)
		if (r.au8Mask[k])
			depth = k + 1;
	for (u32 k = 0; k < depth; k++) {
		const u32 pos = k == 0 ? 0 : k + 2;
		if (pos >= len)
			return false;
		const bool equal = ((d[pos] ^ r.au8Match[k]) & r.au8Mask[k]) == 0;
		if (equal == (r.au8Negate[k] != 0))
			return false;
	}
	const u32 dmx = static_cast<u32>(r.s32Filterid) / FLT_PER_DMX;
	if ((r.u32Flags & kReqCrcFlag) && (d[1] & kSyntaxIndicator) && dmx < kDmxNum &&
	    !g_no_crc_seen[dmx][r.u16Pid & zofuzz::kPidMax] && len >= kSectionHeader + kCrcBytes &&
	    zofuzz::crc32_mpeg(d, len) != 0)
		return false;
	return true;
}

s32 user_cb(s32 id, u8 *data, u32 len)
{
	ZOFUZZ_CHECK(id >= 0 && id < static_cast<s32>(FLT_NUM), id, len);
	ZOFUZZ_CHECK(data != nullptr && len > 0, id, len);
	(void)zofuzz::touch(data, len);
	std::lock_guard<std::mutex> lock(g_expect_lock);
	const Expect &e = g_expect[id];
	bool any = false, ok = false, pes = false;
	for (const Allowed &a : e.a) {
		if (!a.on)
			continue;
		any = true;
		pes |= a.pes;
		if (a.pes || section_passes(a.sec, data, len))
			ok = true;
	}
	if (!any)
		fail("delivery to a slot with no request started", id, len);
	if (!ok) {
		std::fprintf(stderr, "zofuzz: slot %d section of %u bytes:", id, len);
		for (u32 i = 0; i < len && i < 24; i++)
			std::fprintf(stderr, " %02x", data[i]);
		std::fprintf(stderr, "\n");
		fail("a delivered section does not pass its request", id, len);
	}
	if (pes)
		g_pes++;
	else
		g_sections++;
	return 0;
}

void finish()
{
	std::printf("fuzz_requests: %lu sections and %lu PES delivered; %lu starts taken, %lu "
	            "refused\n",
	            g_sections, g_pes, g_starts_ok, g_starts_refused);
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

// Every channel the sim has, by handle (top byte 0xA1, demux, index).
template <typename F> void for_each_channel(F f)
{
	for (u32 d = 0; d < 5; d++)
		for (u32 k = 0; k < 96; k++) {
			ZoSimChannelInfo info;
			const u32 h = 0xA1000000u + 256 * d + k;
			if (zo_sim_channel_info(h, &info) == 0 && info.bExists)
				f(h, info);
		}
}

bool pump_idle()
{
	ZoSimLive l = {};
	zo_sim_live(&l);
	if (l.u32PiecesAcquired)
		return false;
	bool busy = false;
	for_each_channel([&](u32, const ZoSimChannelInfo &info) {
		busy |= info.bOpen && (info.u32PiecesPending || info.u32PiecesAcquired);
	});
	return !busy;
}

// Waits until the pump has delivered everything the engine has made of the input.
void wait_delivered()
{
	zo_sim_drain();
	const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
	while (!pump_idle()) {
		if (Clock::now() > end)
			fail("the pump never delivered everything", 0, 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

struct Ctx {
	zofuzz::Reader &in;
	zofuzz::Shape shape;
	u16 pids[3];
	u8 cc[3];
};

// A filter id: mostly valid slots, sometimes just outside the table or far off.
s32 read_id(zofuzz::Reader &in)
{
	const u8 b = in.u8();
	if (b < 192)
		return b;
	if (b < 250)
		return static_cast<s32>(in.u32());
	return b == 255 ? -1 : static_cast<s32>(FLT_NUM + (b - 250));
}

u16 read_pid(Ctx &c)
{
	const u8 b = c.in.u8();
	if (b < 0xF0)
		return c.pids[b % 3];
	return static_cast<u16>((b & 0x0F) << 8 | c.in.u8()); // up to 0xFFF; raw records go further
}

// The record as raw bytes (every field from the input), or steered.
template <typename Req> Req read_raw(zofuzz::Reader &in)
{
	Req r;
	const std::vector<uint8_t> b = in.take(sizeof(r));
	std::memset(&r, 0, sizeof(r));
	if (!b.empty())
		std::memcpy(&r, b.data(), b.size());
	return r;
}

SecFilterReq read_section_req(Ctx &c)
{
	const u8 how = c.in.u8();
	if ((how & 0x0F) == 0)
		return read_raw<SecFilterReq>(c.in);
	SecFilterReq r;
	std::memset(&r, 0, sizeof(r));
	r.s32Filterid = read_id(c.in);
	r.u32Enable = (how & 0x10) ? c.in.u8() : 1;
	r.u16Pid = read_pid(c);
	const u8 depth = c.in.u8() % 17;
	for (u8 k = 0; k < depth; k++) {
		r.au8Match[k] = c.in.u8();
		// Mostly few bits compared, so that sections pass.
		r.au8Mask[k] = (how & 0x20) ? c.in.u8() : c.in.u8() & 0x03;
		r.au8Negate[k] = (how & 0x40) ? c.in.u8() : 0;
	}
	r.u32TimeoutMs = (how & 0x80) ? 50u * (c.in.u8() % 8) : 0;
	r.u32Flags = (how & 0x01) ? kReqCrcFlag : (how & 0x02) ? c.in.u32() : 0;
	return r;
}

PesFilterReq read_pes_req(Ctx &c)
{
	const u8 how = c.in.u8();
	if ((how & 0x0F) == 0)
		return read_raw<PesFilterReq>(c.in);
	PesFilterReq r;
	std::memset(&r, 0, sizeof(r));
	r.s32Filterid = read_id(c.in);
	r.u32Enable = (how & 0x10) ? c.in.u8() : 1;
	r.u16Pid = read_pid(c);
	r.u32PesType = (how & 0x20) ? c.in.u8() : 20;
	return r;
}

bool slot_valid(s32 id)
{
	return id >= 0 && id < static_cast<s32>(FLT_NUM);
}

// Before a start: the new request is in force from now on, the old one until the start
// has returned.
void expect_start(s32 id, bool pes, u16 pid, const SecFilterReq *sec)
{
	std::lock_guard<std::mutex> lock(g_expect_lock);
	Expect &e = g_expect[id];
	e.a[1] = e.a[0];
	e.a[0].on = true;
	e.a[0].pes = pes;
	e.a[0].pid = pid;
	if (sec) {
		e.a[0].sec = *sec;
		const u32 dmx = static_cast<u32>(id) / FLT_PER_DMX;
		if (!(sec->u32Flags & kReqCrcFlag))
			g_no_crc_seen[dmx][sec->u16Pid & zofuzz::kPidMax] = true;
	}
}

// After a start: on success only the new request is in force; after a failure either
// may be (the service leaves the slot as it was or empty).
void expect_started(s32 id, s32 st)
{
	std::lock_guard<std::mutex> lock(g_expect_lock);
	if (st == 0)
		g_expect[id].a[1].on = false;
}

void expect_stopped(s32 id, s32 st)
{
	std::lock_guard<std::mutex> lock(g_expect_lock);
	if (st == 0)
		g_expect[id] = Expect{};
}

void op_section_start(Ctx &c)
{
	const SecFilterReq r = read_section_req(c);
	const bool acts = slot_valid(r.s32Filterid) && r.u32Enable == 1;
	if (acts)
		expect_start(r.s32Filterid, false, r.u16Pid, &r);
	const s32 st = zoka_section_filter_start(&r);
	TRACE("section start id %d enable %u pid %u flags %x: %d\n", r.s32Filterid, r.u32Enable,
	      r.u16Pid, r.u32Flags, st);
	if (!slot_valid(r.s32Filterid))
		ZOFUZZ_CHECK(st != 0 || r.u32Enable != 1, st, r.s32Filterid);
	if (r.u32Enable != 1)
		ZOFUZZ_CHECK(st == 0, st, r.u32Enable); // not acted on
	if (acts) {
		expect_started(r.s32Filterid, st);
		(st == 0 ? g_starts_ok : g_starts_refused)++;
	}
}

void op_pes_start(Ctx &c)
{
	const PesFilterReq r = read_pes_req(c);
	const bool acts = slot_valid(r.s32Filterid) && r.u32Enable == 1;
	if (acts)
		expect_start(r.s32Filterid, true, r.u16Pid, nullptr);
	const s32 st = zoka_pes_filter_start(&r);
	TRACE("pes start id %d enable %u pid %u type %u: %d\n", r.s32Filterid, r.u32Enable,
	      r.u16Pid, r.u32PesType, st);
	if (!slot_valid(r.s32Filterid))
		ZOFUZZ_CHECK(st != 0 || r.u32Enable != 1, st, r.s32Filterid);
	if (r.u32Enable != 1)
		ZOFUZZ_CHECK(st == 0, st, r.u32Enable);
	if (acts) {
		expect_started(r.s32Filterid, st);
		(st == 0 ? g_starts_ok : g_starts_refused)++;
	}
}

void op_stop(Ctx &c, bool pes)
{
	s32 st;
	s32 id;
	if (pes) {
		const PesFilterReq r = read_pes_req(c);
		id = r.s32Filterid;
		st = zoka_pes_filter_stop(&r);
	} else {
		const SecFilterReq r = read_section_req(c);
		id = r.s32Filterid;
		st = zoka_section_filter_stop(&r);
	}
	TRACE("%s stop id %d: %d\n", pes ? "pes" : "section", id, st);
	if (slot_valid(id))
		expect_stopped(id, st);
	else
		ZOFUZZ_CHECK(st != 0, st, id);
}

// Puts bytes into an injection buffer, retrying while it is full (the pump drains it).
void put(u32 buf, const std::vector<u8> &ts, bool small_puts)
{
	size_t off = 0;
	unsigned refusals = 0;
	while (off < ts.size()) {
		const size_t chunk = std::min<size_t>(ts.size() - off, small_puts ? 188 * 7 : 4096);
		const s32 got = ZO_TS_PutBuffer(buf, ts.data() + off, static_cast<u32>(chunk));
		if (buf >= kDmxNum) {
			ZOFUZZ_CHECK(got == 0, got, buf);
			return;
		}
		if (got <= 0) {
			ZOFUZZ_CHECK(++refusals < 100, refusals, off);
			continue;
		}
		off += static_cast<size_t>(got);
	}
}

void op_feed_raw(Ctx &c)
{
	const u8 b = c.in.u8();
	const size_t len = static_cast<size_t>(c.in.u16() % (188 * 24));
	std::vector<u8> ts = c.in.take(len);
	zofuzz::shape_stream(ts, c.shape);
	TRACE("feed %zu bytes into buffer %u\n", ts.size(), b & 3);
	put(b & 3, ts, b & 0x80);
}

// Payload bytes into packets of one PID: a unit start (with a pointer field of 0 for
// sections) at the first packet, then continuation packets, the last one stuffed.
void packetize(std::vector<u8> &out, u16 pid, u8 &cc, const std::vector<u8> &unit, bool section)
{
	size_t off = 0;
	bool first = true;
	while (off < unit.size() || first) {
		u8 p[zofuzz::kPacket];
		std::memset(p, 0xFF, sizeof(p));
		p[0] = 0x47;
		p[1] = static_cast<u8>((first ? 0x40 : 0) | (pid >> 8 & 0x1F));
		p[2] = static_cast<u8>(pid);
		p[3] = static_cast<u8>(0x10 | (cc++ & 0x0F));
		size_t at = 4;
		if (first && section)
			p[at++] = 0;
		const size_t n = std::min(unit.size() - off, sizeof(p) - at);
		if (!section && n < sizeof(p) - at && n > 0) {
			// A PES tail: adaptation-field stuffing in front, so that no bytes follow.
			const size_t pad = sizeof(p) - at - n;
			p[3] |= 0x20;
			p[4] = static_cast<u8>(pad - 1);
			if (pad > 1)
				p[5] = 0;
			at += pad;
		}
		if (n)
			std::memcpy(p + at, unit.data() + off, n);
		off += n;
		first = false;
		out.insert(out.end(), p, p + sizeof(p));
	}
}

// Well-formed sections on one of the chosen PIDs: table id, syntax indicator and body
// from the input, a right CRC unless the input asks for a wrong one.
void op_sections(Ctx &c)
{
	const u8 b = c.in.u8();
	const unsigned k = (b >> 2) % 3;
	const unsigned count = 1 + (b >> 4) % 8;
	std::vector<u8> ts;
	for (unsigned i = 0; i < count && c.in.left(); i++) {
		const u8 tid = c.in.u8();
		const u8 f = c.in.u8();
		std::vector<u8> body = c.in.take(f & 0x3F ? c.in.u8() % 200 : c.in.u16() % 1200);
		const bool syntax = f & 0x40;
		std::vector<u8> s;
		const u32 sec_len = static_cast<u32>(body.size() + kCrcBytes);
		s.push_back(tid);
		s.push_back(static_cast<u8>((syntax ? 0xB0 : 0x30) | (sec_len >> 8 & 0x0F)));
		s.push_back(static_cast<u8>(sec_len));
		s.insert(s.end(), body.begin(), body.end());
		u32 crc = zofuzz::crc32_mpeg(s.data(), static_cast<u32>(s.size()));
		if (f & 0x80)
			crc ^= 1u << (f & 31);
		for (int sh = 24; sh >= 0; sh -= 8)
			s.push_back(static_cast<u8>(crc >> sh));
		packetize(ts, c.pids[k], c.cc[k], s, true);
	}
	TRACE("%u sections on pid %u into buffer %u\n", count, c.pids[k], b & 3);
	put(b & 3, ts, b & 0x80);
}

// One PES packet on one of the chosen PIDs: a stream id, a bounded or unbounded length
// and payload bytes from the input.
void op_pes(Ctx &c)
{
	const u8 b = c.in.u8();
	const unsigned k = (b >> 2) % 3;
	const u8 sid = c.in.u8() | 0xBD;
	std::vector<u8> payload = c.in.take(c.in.u16() % 4000);
	std::vector<u8> pes = { 0, 0, 1, sid, 0, 0, 0x80, 0x00, 0x00 };
	if (!(b & 0x10)) {
		const size_t len = payload.size() + 3;
		pes[4] = static_cast<u8>(len >> 8);
		pes[5] = static_cast<u8>(len);
	}
	pes.insert(pes.end(), payload.begin(), payload.end());
	std::vector<u8> ts;
	packetize(ts, c.pids[k], c.cc[k], pes, false);
	TRACE("PES of %zu bytes on pid %u into buffer %u\n", pes.size(), c.pids[k], b & 3);
	put(b & 3, ts, b & 0x80);
}

void op_misc(Ctx &c)
{
	const u8 b = c.in.u8();
	switch (b % 4) {
	case 0:
		wait_delivered();
		break;
	case 1:
		zoka_demux_init((b & 0x10) ? nullptr : user_cb);
		break;
	case 2:
		(void)ZO_TS_ResetBuffer((b >> 2) & 3);
		break;
	default: {
		u32 used = 0, free = 0;
		(void)ZO_TS_BufferStatus((b >> 2) & 3, &used, &free);
		break;
	}
	}
}

void stop_all()
{
	for (s32 id = 0; id < static_cast<s32>(FLT_NUM); id++) {
		SecFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		(void)zoka_section_filter_stop(&r);
	}
	std::lock_guard<std::mutex> lock(g_expect_lock);
	for (Expect &e : g_expect)
		e = Expect{};
	std::memset(g_no_crc_seen, 0, sizeof(g_no_crc_seen));
}

void check_sim_idle()
{
	ZoSimLive l = {};
	zo_sim_live(&l);
	if (g_trace)
		for_each_channel([](u32 h, const ZoSimChannelInfo &info) {
			std::fprintf(stderr, "left: channel %x pid %u open %u filters %u\n", h,
			             info.u32Pid, info.bOpen, info.u32FilterNum);
		});
	ZOFUZZ_CHECK(l.u32Channels == 0, l.u32Channels, 0);
	ZOFUZZ_CHECK(l.u32Filters == 0, l.u32Filters, 0);
	ZOFUZZ_CHECK(l.u32PiecesAcquired == 0, l.u32PiecesAcquired, 0);
	ZOFUZZ_CHECK(l.u32TsBuffers == 3, l.u32TsBuffers, 3);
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
			op_feed_raw(c);
			break;
		case 6:
		case 7:
			op_sections(c);
			break;
		case 8:
			op_pes(c);
			break;
		default:
			op_misc(c);
			break;
		}
	}
	wait_delivered();
	zoka_demux_init(user_cb);
	stop_all();
	wait_delivered();
	for (u32 b = 0; b < kDmxNum; b++)
		(void)ZO_TS_ResetBuffer(b);
	check_sim_idle();
	ZOFUZZ_CHECK(zo_kmem_live() == g_kmem_idle, zo_kmem_live(), g_kmem_idle);
	return 0;
}
