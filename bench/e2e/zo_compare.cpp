// End-to-end harness of bench/compare: a transport-stream file pushed through the
// module's exported interface as a consumer would, timed, with what arrived checked
// against an independent parse of the same file (ts_parse.h).
//
//   zo_compare FILE [--filters 16|192] [--chunk BYTES]    section and PES filters
//   zo_compare FILE --record [--chunk BYTES]              record, three PID groups
//   zo_compare FILE --descramble [--cw EVEN,ODD] [--chunk BYTES]
//                                                         filters on a scrambled copy
//   zo_compare FILE --inject [--chunk BYTES]              injection alone
//   zo_compare FILE --memcpy                              a plain copy of the stream
//
// Filters: the filter service started, the file read into memory, then pushed unpaced
// through injection buffer 0 (ZO_TS_PutBuffer, retried while the buffer is full) into
// RAM port 128, and the consumer's requests started with zoka_section_filter_start /
// zoka_pes_filter_start: the PAT, the SDT, the PMT of every program (CRC checked) and
// PES filters on the first program's first two streams. With --filters 192 demuxes 1
// and 2 are attached to port 128 too, each demux gets the same filters, and the rest of
// the 192 slots are section filters on the PMT and SDT PIDs whose match, mask and
// negate bytes let through some of the sections and not others. Timed: from the first
// put to the last delivery. Then, per filter, the deliveries are compared with what the
// parse says that request must deliver (count and content: sections byte for byte, PES
// by length and a digest), and missing ones are printed as losses; a PES packet that
// arrived in several deliveries (all its bytes, in order) is printed as split.
//
// Record: demux 0 on port 128 records three PID groups through record_init /
// record_add_pid, one per program of the first three: PID 0 (which opens the group and
// names it), the program's PMT PID and its streams. The callback copies each block of
// 100 packets into its group's buffer. Checked: per group, the blocks back to back are
// the file's packets of the group's PIDs in order, all of them: the whole blocks while
// the stream runs, and the last, partly filled block (whole packets, fewer than 100)
// when the recording ends. Timed: from the first put to the last whole block.
//
// Descramble: the file's packets of the two PES PIDs scrambled here with libdvbcsa
// (the first and third quarter of the stream with the even control word, the others
// with the odd one; the words from --cw, 16 hex digits each, or the fixed default),
// then run as the 16-filter case with key slot 0 listing both PIDs and both words
// loaded before the first put. Checked against the parse of the clear file. Then, in
// the same run, libdvbcsa's own bitslice batch decryption of the same scrambled
// payloads in full batches, best of three, checked to give the clear payloads.
//
// Inject: demux 0 on port 128 and nothing asked for; timed until the engine has taken
// the whole stream from the injection buffer: the floor under the other cases.
//
// CPU time of the timed stretch: the user and system seconds of the whole process (all
// its threads, the module's, the sim's and the harness's) from the first put to the
// harness's first poll after the last delivery (polls are 1 ms apart while filters or
// groups deliver, 0.1 ms apart while injection alone waits for the buffer to empty).
//
// Exit status 0 only when everything arrived exactly as the parse says.
//
// Last line, for the script: "result ours BYTES SECONDS OK|FAIL delivered=N expected=N
// lost=N extra=N" (with the filters "split=N" too), followed for --record by packet rates (of the
// input, and of the packets delivered to the groups) and for --descramble by the scrambled packets'
// rate through the module and through libdvbcsa's batches and their ratio; or "result memcpy BYTES
// SECONDS"; every result line ends with "cpu_user=SECONDS cpu_sys=SECONDS", the CPU time
// of the timed stretch.
#include "ts_parse.h"

#include <zodemux/demux_user.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_filter.h>
#include <zodemux/zo_record.h>

extern "C" {
#include <dvbcsa/dvbcsa.h>
}

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReqCrc = 1;
constexpr uint32_t kPesNoFilterByte = 20;
constexpr uint32_t kDmxNum = 3;
constexpr uint32_t kRamPort = 128;
constexpr uint32_t kRecDmx = 0;
constexpr size_t kRecGroups = 3;
constexpr size_t kRecBlockPackets = 100;
constexpr uint32_t kRecGroupValue = 0x100; // group g is named kRecGroupValue * (g + 1)
constexpr int32_t kKeySlot = 0;
constexpr uint32_t kParityEven = 0;
constexpr uint32_t kParityOdd = 1;
constexpr size_t kCsaRuns = 3;
// Control words of the descramble case: fixed test values, not secrets.
constexpr const char *kDefaultCw = "0123456789abcdef,fedcba9876543210";

using Cw = std::array<uint8_t, 8>;

struct Filter {
	int id = -1;
	bool pes = false;
	uint16_t pid = 0;
	SecFilterReq req = {};
	// What arrived, in order (sections whole, PES as digests); written by the pump.
	// Sections go back to back into one buffer reserved before the clock starts (their
	// ends in sec_ends), so that the consumer's own cost stays a copy per section;
	// got_sections is made from it after the run.
	std::vector<uint8_t> sec_bytes;
	std::vector<size_t> sec_ends;
	std::vector<std::vector<uint8_t>> got_sections;
	std::vector<tsparse::PesDigest> got_pes;
};

Filter g_filters[FLT_NUM];
std::atomic<uint64_t> g_delivered{ 0 };
std::atomic<int64_t> g_last_ns{ 0 };
Clock::time_point g_t0;

std::atomic<uint64_t> g_expected{ 0 }; // set before the first put

// User and system seconds of the whole process so far.
struct CpuTimes {
	double user = 0;
	double sys = 0;
};

CpuTimes cpu_now()
{
	rusage ru;
	std::memset(&ru, 0, sizeof(ru));
	(void)getrusage(RUSAGE_SELF, &ru);
	auto secs = [](const timeval &tv) {
		return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
	};
	return { secs(ru.ru_utime), secs(ru.ru_stime) };
}

// The process's CPU at the first put, and at the end of the timed stretch. Main thread.
CpuTimes g_cpu0;
CpuTimes g_cpu_end;

// " cpu_user=U cpu_sys=S" of the timed stretch, for the result line.
std::string cpu_fields()
{
	char b[96];
	std::snprintf(b, sizeof(b), " cpu_user=%.6f cpu_sys=%.6f", g_cpu_end.user - g_cpu0.user,
	              g_cpu_end.sys - g_cpu0.sys);
	return b;
}

// Counts deliveries and notes the time of the last one. The clock is read at every
// 256th delivery, at the one that completes the expected count and at every one past
// it, not at each: reading it per section was a visible share of the pump thread. When
// deliveries are missing, the time is that of the last sampled one.
void mark_delivery(uint64_t n)
{
	const uint64_t before = g_delivered.fetch_add(n, std::memory_order_relaxed);
	const uint64_t after = before + n;
	const uint64_t expected = g_expected.load(std::memory_order_relaxed);
	if ((before >> 8) == (after >> 8) && after < expected)
		return;
	g_last_ns.store(
	        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_t0).count(),
	        std::memory_order_relaxed);
}

s32 on_data(s32 id, u8 *data, u32 len)
{
	if (id < 0 || id >= static_cast<s32>(FLT_NUM) || !data)
		return 0;
	Filter &f = g_filters[id];
	if (f.pes)
		f.got_pes.push_back(tsparse::pes_digest(data, len));
	else {
		f.sec_bytes.insert(f.sec_bytes.end(), data, data + len);
		f.sec_ends.push_back(f.sec_bytes.size());
	}
	mark_delivery(1);
	return 0;
}

// The record groups' deliveries: each group's blocks back to back, in a buffer made
// before the clock starts; written by the record data thread only.
struct RecGroup {
	uint32_t value = 0;
	std::set<uint16_t> pids;
	std::vector<uint8_t> got;
	size_t fill = 0;
	uint64_t overflow = 0; // bytes beyond the room (more than the stream holds)
	uint64_t odd = 0;      // blocks of another size than 100 packets, but the last
	uint64_t partial = 0;  // blocks of fewer whole packets: only the last may be one
};
RecGroup g_rec[kRecGroups];
std::atomic<uint64_t> g_rec_unknown{ 0 }; // callbacks with a value of no group

void on_record(u32 value, u8 *data, u32 len)
{
	RecGroup *g = nullptr;
	for (RecGroup &r : g_rec)
		if (r.value == value)
			g = &r;
	if (!g || !data) {
		g_rec_unknown.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	if (g->partial != 0)
		g->odd++; // nothing may follow the partly filled last block
	if (len < kRecBlockPackets * tsparse::kPacket && len % tsparse::kPacket == 0 && len != 0)
		g->partial++;
	else if (len != kRecBlockPackets * tsparse::kPacket)
		g->odd++;
	const size_t room = g->got.size() - g->fill;
	const size_t take = len < room ? len : room;
	std::memcpy(g->got.data() + g->fill, data, take);
	g->fill += take;
	g->overflow += len - take;
	mark_delivery(len / tsparse::kPacket);
}

bool read_file(const char *path, std::vector<uint8_t> &out)
{
	std::ifstream f(path, std::ios::binary | std::ios::ate);
	if (!f)
		return false;
	const std::streamsize n = f.tellg();
	f.seekg(0);
	out.resize(static_cast<size_t>(n));
	return static_cast<bool>(f.read(reinterpret_cast<char *>(out.data()), n));
}

inline uint16_t packet_pid(const uint8_t *p)
{
	return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}

// Offset of a packet's payload, or kPacket when it has none.
inline size_t payload_offset(const uint8_t *p)
{
	const uint8_t afc = (p[3] >> 4) & 3;
	if (!(afc & 1))
		return tsparse::kPacket;
	if (!(afc & 2))
		return 4;
	const size_t off = 5 + static_cast<size_t>(p[4]);
	return off < tsparse::kPacket ? off : tsparse::kPacket;
}

// Whether a section passes a consumer request: a mask bit 1 is a bit compared; filter
// byte 0 is the table id, byte k the section's byte k + 2.
bool request_passes(const SecFilterReq &r, const std::vector<uint8_t> &s)
{
	size_t depth = 0;
	for (size_t k = 0; k < 16; k++)
		if (r.au8Mask[k])
			depth = k + 1;
	for (size_t k = 0; k < depth; k++) {
		const size_t pos = k == 0 ? 0 : k + 2;
		if (pos >= s.size())
			return false;
		const bool equal = ((s[pos] ^ r.au8Match[k]) & r.au8Mask[k]) == 0;
		if (equal == (r.au8Negate[k] != 0))
			return false;
	}
	return true;
}

SecFilterReq section_req(int id, uint16_t pid, uint8_t tid)
{
	SecFilterReq r;
	std::memset(&r, 0, sizeof(r));
	r.s32Filterid = id;
	r.u32Enable = 1;
	r.u16Pid = pid;
	r.au8Match[0] = tid;
	r.au8Mask[0] = 0xFF;
	r.u32Flags = kReqCrc;
	return r;
}

inline size_t size_of(const tsparse::PesDigest &d)
{
	return d.len;
}
inline size_t size_of(const std::vector<uint8_t> &v)
{
	return v.size();
}
inline size_t size_of(const std::vector<uint8_t> *v)
{
	return v->size();
}

// How many of what arrived are not in what should have, in order: each delivery must
// be a later element of the expected list than the one before it (losses skip ahead).
template <typename Got, typename Want, typename Eq>
uint64_t unmatched(const std::vector<Got> &got, const std::vector<Want> &want, Eq eq)
{
	uint64_t bad = 0;
	size_t w = 0;
	for (const Got &g : got) {
		size_t m = w;
		while (m < want.size() && !eq(g, want[m]))
			m++;
		if (m == want.size()) {
			if (bad++ < 3 && std::getenv("ZO_COMPARE_DEBUG"))
				std::fprintf(
				        stderr,
				        "delivery %zu (%zu bytes) not in the stream after expected "
				        "%zu (of %zu; next expected %zu bytes)\n",
				        static_cast<size_t>(&g - got.data()), size_of(g), w,
				        want.size(), w < want.size() ? size_of(want[w]) : 0);
			continue;
		}
		w = m + 1;
	}
	return bad;
}

// The PES check: as unmatched, and a run of deliveries that is one expected PES packet
// handed out in pieces (lengths adding up to it, its first 16 bytes at the start of the
// first piece and its last 16 at the end of the last) counts as one split packet, not
// as a loss and wrong deliveries.
uint64_t pes_unmatched(const std::vector<tsparse::PesDigest> &got,
                       const std::vector<tsparse::PesDigest> &want, uint64_t &split,
                       uint64_t &pieces)
{
	constexpr size_t kEdge = 16;
	uint64_t bad = 0;
	size_t w = 0;
	split = 0;
	pieces = 0;
	for (size_t g = 0; g < got.size(); g++) {
		size_t m = w;
		while (m < want.size() &&
		       !(got[g].len == want[m].len && got[g].hash == want[m].hash))
			m++;
		if (m < want.size()) {
			w = m + 1;
			continue;
		}
		// Pieces of want[w]?
		size_t h = g, sum = 0;
		if (w < want.size() && want[w].len >= kEdge && got[g].len >= kEdge &&
		    got[g].head == want[w].head) {
			while (h < got.size() && sum + got[h].len < want[w].len)
				sum += got[h++].len;
			if (h < got.size() && h > g && sum + got[h].len == want[w].len &&
			    got[h].len >= kEdge && got[h].tail == want[w].tail) {
				split++;
				pieces += h - g + 1;
				w++;
				g = h;
				continue;
			}
		}
		if (bad++ < 3 && std::getenv("ZO_COMPARE_DEBUG"))
			std::fprintf(
			        stderr,
			        "PES delivery %zu (%zu bytes) not in the stream after expected "
			        "%zu (of %zu; next expected %zu bytes)\n",
			        g, got[g].len, w, want.size(), w < want.size() ? want[w].len : 0);
	}
	return bad;
}

int usage()
{
	std::fprintf(stderr, "usage: zo_compare FILE [--filters 16|192] [--chunk BYTES]\n"
	                     "       zo_compare FILE --record [--chunk BYTES]\n"
	                     "       zo_compare FILE --descramble [--cw EVEN,ODD] [--chunk BYTES]\n"
	                     "       zo_compare FILE --inject [--chunk BYTES]\n"
	                     "       zo_compare FILE --memcpy\n");
	return 2;
}

int run_memcpy(const std::vector<uint8_t> &ts)
{
	std::vector<uint8_t> dst(ts.size());
	std::memset(dst.data(), 1, dst.size()); // pages made before the clock starts
	g_cpu0 = cpu_now();
	const auto t0 = Clock::now();
	std::memcpy(dst.data(), ts.data(), ts.size());
	const double s = std::chrono::duration<double>(Clock::now() - t0).count();
	g_cpu_end = cpu_now();
	volatile uint8_t sink = dst[dst.size() / 2];
	(void)sink;
	std::printf("result memcpy %zu %.6f%s\n", ts.size(), s, cpu_fields().c_str());
	return 0;
}

// Pushes the stream through injection buffer 0, unpaced: each put is retried at once
// when the buffer had no room. Starts the clock. Returns the seconds of the puts.
double put_all(const std::vector<uint8_t> &ts, size_t chunk, uint64_t &refused)
{
	g_cpu0 = cpu_now();
	g_t0 = Clock::now();
	size_t off = 0;
	refused = 0;
	while (off < ts.size()) {
		const size_t n = std::min(chunk, ts.size() - off);
		const s32 got = ZO_TS_PutBuffer(0, ts.data() + off, static_cast<u32>(n));
		if (got <= 0) {
			refused++;
			continue;
		}
		off += static_cast<size_t>(got);
	}
	return std::chrono::duration<double>(Clock::now() - g_t0).count();
}

// Waits until everything expected has arrived and nothing more comes for 100 ms (a
// packet handed out in pieces makes more deliveries than expected), or until nothing
// arrives for a second; returns the seconds from the first put to the last delivery
// (at least the puts'). The waits after the last delivery are not counted, in the
// seconds nor in the CPU time (taken at the first poll that sees the last delivery).
double wait_delivered(uint64_t expected_total, double put_s)
{
	uint64_t seen = 0;
	auto quiet_since = Clock::now();
	g_cpu_end = cpu_now();
	for (;;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const uint64_t now = g_delivered.load();
		const auto quiet = Clock::now() - quiet_since;
		if (now != seen) {
			seen = now;
			quiet_since = Clock::now();
			g_cpu_end = cpu_now();
		} else if (quiet > std::chrono::seconds(1) ||
		           (now >= expected_total && quiet > std::chrono::milliseconds(100))) {
			break;
		}
	}
	double total_s = static_cast<double>(g_last_ns.load()) * 1e-9;
	return total_s < put_s ? put_s : total_s;
}

bool parse_cw(const std::string &text, Cw &even, Cw &odd)
{
	const size_t comma = text.find(',');
	if (comma != 16 || text.size() != 33)
		return false;
	for (size_t k = 0; k < 8; k++) {
		const std::string e = text.substr(2 * k, 2), o = text.substr(17 + 2 * k, 2);
		char *end = nullptr;
		even[k] = static_cast<uint8_t>(std::strtoul(e.c_str(), &end, 16));
		if (*end)
			return false;
		odd[k] = static_cast<uint8_t>(std::strtoul(o.c_str(), &end, 16));
		if (*end)
			return false;
	}
	return true;
}

// The scrambled packets of the descramble case: where each sits in the stream, its
// parity and its clear payload.
struct Scrambled {
	std::vector<size_t> offset; // of the packet in the stream
	std::vector<uint8_t> parity;
	std::vector<std::vector<uint8_t>> clear; // payload before scrambling
	size_t bytes = 0;                        // payload bytes
};

// Scrambles, in place, the payloads of the stream's packets of the given PIDs: the
// first and third quarter of the stream with the even word, the rest with the odd one.
Scrambled scramble(std::vector<uint8_t> &ts, const std::set<uint16_t> &pids, const Cw &even,
                   const Cw &odd)
{
	Scrambled out;
	dvbcsa_key_t *key[2] = { dvbcsa_key_alloc(), dvbcsa_key_alloc() };
	dvbcsa_key_set(even.data(), key[kParityEven]);
	dvbcsa_key_set(odd.data(), key[kParityOdd]);
	const size_t packets = ts.size() / tsparse::kPacket;
	for (size_t i = 0; i < packets; i++) {
		uint8_t *p = &ts[i * tsparse::kPacket];
		if (p[0] != 0x47 || !pids.count(packet_pid(p)))
			continue;
		const size_t off = payload_offset(p);
		if (off >= tsparse::kPacket)
			continue;
		const uint8_t parity = static_cast<uint8_t>((i * 4 / packets) % 2);
		out.offset.push_back(i * tsparse::kPacket);
		out.parity.push_back(parity);
		out.clear.emplace_back(p + off, p + tsparse::kPacket);
		out.bytes += tsparse::kPacket - off;
		dvbcsa_encrypt(key[parity], p + off, static_cast<unsigned>(tsparse::kPacket - off));
		p[3] = static_cast<uint8_t>((p[3] & 0x3F) | ((2u | parity) << 6));
	}
	dvbcsa_key_free(key[0]);
	dvbcsa_key_free(key[1]);
	return out;
}

// libdvbcsa's own bitslice batch decryption of the scrambled payloads, in stream order,
// every batch full but the last of each run of one parity: best seconds of kCsaRuns.
// ok is false when a decryption did not give the clear payloads back.
double csa_batch_seconds(const std::vector<uint8_t> &ts, const Scrambled &sc, const Cw &even,
                         const Cw &odd, bool &ok)
{
	const size_t width = dvbcsa_bs_batch_size();
	dvbcsa_bs_key_t *key[2] = { dvbcsa_bs_key_alloc(), dvbcsa_bs_key_alloc() };
	dvbcsa_bs_key_set(even.data(), key[kParityEven]);
	dvbcsa_bs_key_set(odd.data(), key[kParityOdd]);
	// The payloads, one packet-sized slot each, copied afresh before every run.
	const size_t n = sc.offset.size();
	std::vector<uint8_t> work(n * tsparse::kPacket);
	struct Batch {
		uint32_t parity;
		std::vector<dvbcsa_bs_batch_s> pcks;
	};
	std::vector<Batch> batches;
	for (size_t i = 0; i < n; i++) {
		const size_t len = sc.clear[i].size();
		if (batches.empty() || batches.back().parity != sc.parity[i] ||
		    batches.back().pcks.size() == width)
			batches.push_back(Batch{ sc.parity[i], {} });
		batches.back().pcks.push_back(dvbcsa_bs_batch_s{ &work[i * tsparse::kPacket],
		                                                 static_cast<unsigned>(len) });
	}
	for (Batch &b : batches)
		b.pcks.push_back(dvbcsa_bs_batch_s{ nullptr, 0 });
	double best = 0;
	ok = true;
	for (size_t run = 0; run < kCsaRuns; run++) {
		for (size_t i = 0; i < n; i++) {
			const uint8_t *p = &ts[sc.offset[i]];
			const size_t len = sc.clear[i].size();
			std::memcpy(&work[i * tsparse::kPacket], p + tsparse::kPacket - len, len);
		}
		const auto t0 = Clock::now();
		for (const Batch &b : batches)
			dvbcsa_bs_decrypt(key[b.parity], b.pcks.data(),
			                  static_cast<unsigned>(tsparse::kPacket - 4));
		const double s = std::chrono::duration<double>(Clock::now() - t0).count();
		if (run == 0 || s < best)
			best = s;
		for (size_t i = 0; i < n && ok; i++)
			ok = std::memcmp(&work[i * tsparse::kPacket], sc.clear[i].data(),
			                 sc.clear[i].size()) == 0;
	}
	dvbcsa_bs_key_free(key[0]);
	dvbcsa_bs_key_free(key[1]);
	return best;
}

struct Programs {
	std::vector<uint16_t> pmt_pids;
	std::vector<uint16_t> numbers;
	std::vector<uint16_t> pes_pids;       // the first program's first two streams
	std::vector<std::set<uint16_t>> pids; // per program: PMT PID and streams
};

Programs find_programs(const std::vector<uint8_t> &ts)
{
	tsparse::Parser scan;
	scan.scan_programs(ts.data(), ts.size());
	Programs out;
	for (const auto &[num, prog] : scan.programs) {
		out.pmt_pids.push_back(prog.pmt_pid);
		out.numbers.push_back(num);
		std::set<uint16_t> pids = { prog.pmt_pid };
		for (const auto &[epid, type] : prog.streams) {
			(void)type;
			pids.insert(epid);
		}
		out.pids.push_back(pids);
	}
	if (!scan.programs.empty())
		for (const auto &[epid, type] : scan.programs.begin()->second.streams) {
			(void)type;
			if (out.pes_pids.size() < 2)
				out.pes_pids.push_back(epid);
		}
	return out;
}

// Injection alone: demux 0 on the port, no filter and no record; the time from the
// first put until the engine has taken every byte (the injection buffer is empty), the
// floor under every other case. Nothing to check but that the buffer empties.
int run_inject(const std::vector<uint8_t> &ts, size_t chunk)
{
	if (ZO_FILTER_Init() != 0 || ZO_UNF_DMX_AttachTSPort(kRecDmx, kRamPort) != 0) {
		std::fprintf(stderr, "zo_compare: the filter service or demux 0 did not start\n");
		return 1;
	}
	uint64_t refused = 0;
	const double put_s = put_all(ts, chunk, refused);
	u32 used = 1, free_bytes = 0;
	const auto bound = Clock::now() + std::chrono::seconds(10);
	while (Clock::now() < bound) {
		if (ZO_TS_BufferStatus(0, &used, &free_bytes) == 0 && used == 0)
			break;
		// A short sleep, not a yield: a spinning harness would count as the module's CPU.
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	const double total_s = std::chrono::duration<double>(Clock::now() - g_t0).count();
	g_cpu_end = cpu_now();
	(void)ZO_FILTER_DeInit();
	const bool ok = used == 0;
	std::printf("injection only; %zu bytes; puts %.3f s, %llu refused (buffer full)%s\n",
	            ts.size(), put_s, static_cast<unsigned long long>(refused),
	            ok ? "" : "; the buffer never emptied");
	std::printf("result ours %zu %.6f %s delivered=0 expected=0 lost=0 extra=0 "
	            "in_pkts_per_s=%.0f%s\n",
	            ts.size(), total_s, ok ? "OK" : "FAIL",
	            static_cast<double>(ts.size() / tsparse::kPacket) / total_s,
	            cpu_fields().c_str());
	return ok ? 0 : 1;
}

// Record: three groups, one per program, checked against the file's packets.
int run_record(const std::vector<uint8_t> &ts, const Programs &progs, size_t chunk)
{
	if (progs.pids.size() < kRecGroups) {
		std::fprintf(stderr, "zo_compare: the record case needs %zu programs\n",
		             kRecGroups);
		return 1;
	}
	// Per group, the stream's packets it must receive, by index.
	std::vector<size_t> want[kRecGroups];
	const size_t packets = ts.size() / tsparse::kPacket;
	for (size_t g = 0; g < kRecGroups; g++) {
		g_rec[g].value = kRecGroupValue * static_cast<uint32_t>(g + 1);
		g_rec[g].pids = progs.pids[g];
		g_rec[g].pids.insert(tsparse::kPidPat);
	}
	for (size_t i = 0; i < packets; i++) {
		const uint8_t *p = &ts[i * tsparse::kPacket];
		if (p[0] != 0x47)
			continue;
		for (size_t g = 0; g < kRecGroups; g++)
			if (g_rec[g].pids.count(packet_pid(p)))
				want[g].push_back(i);
	}
	uint64_t expected_total = 0, recorded_in = 0;
	for (size_t g = 0; g < kRecGroups; g++) {
		// The timed stretch waits for the whole blocks; the rest comes at the end.
		const size_t whole = want[g].size() / kRecBlockPackets * kRecBlockPackets;
		expected_total += whole;
		recorded_in += want[g].size();
		// Room for every packet of the group and one block more, pages made now.
		g_rec[g].got.assign((want[g].size() + kRecBlockPackets) * tsparse::kPacket, 1);
	}

	if (ZO_FILTER_Init() != 0) {
		std::fprintf(stderr, "zo_compare: ZO_FILTER_Init failed\n");
		return 1;
	}
	if (ZO_UNF_DMX_AttachTSPort(kRecDmx, kRamPort) != 0) {
		std::fprintf(stderr, "zo_compare: demux %u cannot attach to port %u\n", kRecDmx,
		             kRamPort);
		return 1;
	}
	record_init(kRecDmx, on_record, 0);
	uint32_t uniq = 1;
	for (size_t g = 0; g < kRecGroups; g++) {
		record_add_pid(kRecDmx, tsparse::kPidPat, g_rec[g].value); // opens the group
		for (uint16_t pid : g_rec[g].pids)
			if (pid != tsparse::kPidPat)
				record_add_pid(kRecDmx, pid, uniq++);
	}

	uint64_t refused = 0;
	g_expected.store(expected_total);
	const double put_s = put_all(ts, chunk, refused);
	const double total_s = wait_delivered(expected_total, put_s);
	record_init(kRecDmx, nullptr, 0); // ends the recording: the partly filled blocks come
	(void)ZO_FILTER_DeInit();

	uint64_t delivered = 0, lost = 0, extra = 0, wrong = 0;
	std::printf("%-5s %-8s %-28s %10s %10s %8s %6s\n", "group", "value", "PIDs", "expected",
	            "delivered", "lost", "wrong");
	for (size_t g = 0; g < kRecGroups; g++) {
		const RecGroup &r = g_rec[g];
		const uint64_t exp = want[g].size();
		const uint64_t got = r.fill / tsparse::kPacket + r.overflow / tsparse::kPacket;
		uint64_t bad = 0;
		size_t first_bad = SIZE_MAX;
		for (size_t k = 0; k < r.fill / tsparse::kPacket; k++) {
			const bool same = k < want[g].size() &&
			                  std::memcmp(&r.got[k * tsparse::kPacket],
			                              &ts[want[g][k] * tsparse::kPacket],
			                              tsparse::kPacket) == 0;
			if (!same && bad++ == 0)
				first_bad = k;
		}
		bad += r.overflow / tsparse::kPacket + r.odd + (r.partial > 1 ? r.partial - 1 : 0);
		if (bad && first_bad != SIZE_MAX && std::getenv("ZO_COMPARE_DEBUG"))
			std::fprintf(stderr, "group %zu: first wrong packet %zu of %llu\n", g,
			             first_bad, static_cast<unsigned long long>(got));
		std::string pids;
		for (uint16_t pid : r.pids) {
			char b[8];
			std::snprintf(b, sizeof(b), "%s%04x", pids.empty() ? "" : ",", pid);
			pids += b;
		}
		delivered += got;
		wrong += bad;
		lost += exp > got ? exp - got : 0;
		extra += got > exp ? got - exp : 0;
		std::printf("%-5zu 0x%04x   %-28s %10llu %10llu %8llu %6llu\n", g, r.value,
		            pids.c_str(), static_cast<unsigned long long>(exp),
		            static_cast<unsigned long long>(got),
		            static_cast<unsigned long long>(exp > got ? exp - got : 0),
		            static_cast<unsigned long long>(bad));
	}
	const uint64_t unknown = g_rec_unknown.load();
	const bool ok = lost == 0 && wrong == 0 && extra == 0 && unknown == 0;
	std::printf("3 groups on demux %u; %zu bytes, %zu packets, %llu of them recorded; puts "
	            "%.3f s, %llu refused (buffer full); %llu callbacks of no group\n",
	            kRecDmx, ts.size(), packets, static_cast<unsigned long long>(recorded_in),
	            put_s, static_cast<unsigned long long>(refused),
	            static_cast<unsigned long long>(unknown));
	std::printf(
	        "result ours %zu %.6f %s delivered=%llu expected=%llu lost=%llu extra=%llu "
	        "in_pkts_per_s=%.0f rec_pkts_per_s=%.0f%s\n",
	        ts.size(), total_s, ok ? "OK" : "FAIL", static_cast<unsigned long long>(delivered),
	        static_cast<unsigned long long>(recorded_in), static_cast<unsigned long long>(lost),
	        static_cast<unsigned long long>(extra + wrong),
	        static_cast<double>(packets) / total_s,
	        // the packets of the whole blocks, those of the timed stretch
	        static_cast<double>(expected_total) / total_s, cpu_fields().c_str());
	return ok ? 0 : 1;
}

// The section and PES filters (16, or 192 on three demuxes), on `input`, checked against
// the parse of `clear` (the same stream unless it is scrambled). With sc, key slot 0
// lists the scrambled PIDs and holds both words before the first put.
int run_filters(const std::vector<uint8_t> &clear, const std::vector<uint8_t> &input,
                const Programs &progs, unsigned nfilters, size_t chunk, const Scrambled *sc,
                const Cw &even, const Cw &odd)
{
	const std::vector<uint16_t> &pmt_pids = progs.pmt_pids;
	const std::vector<uint16_t> &program_numbers = progs.numbers;
	const std::vector<uint16_t> &pes_pids = progs.pes_pids;

	// The requests, per demux: PAT, SDT, PMTs, two PES; in the 192 mode also the rest.
	const uint32_t demuxes = nfilters == 192 ? kDmxNum : 1;
	unsigned used = 0;
	for (uint32_t d = 0; d < demuxes; d++) {
		int id = static_cast<int>(d * FLT_PER_DMX);
		const int end = id + static_cast<int>(FLT_PER_DMX);
		auto add_section = [&](const SecFilterReq &r) {
			if (id >= end)
				return;
			Filter &f = g_filters[id];
			f.id = id;
			f.pid = r.u16Pid;
			f.req = r;
			f.req.s32Filterid = id;
			id++;
			used++;
		};
		add_section(section_req(0, tsparse::kPidPat, 0x00));
		add_section(section_req(0, tsparse::kPidSdt, 0x42));
		for (uint16_t p : pmt_pids)
			add_section(section_req(0, p, 0x02));
		for (uint16_t p : pes_pids) {
			if (id >= end)
				break;
			Filter &f = g_filters[id];
			f.id = id;
			f.pes = true;
			f.pid = p;
			id++;
			used++;
		}
		if (nfilters != 192)
			continue;
		// The rest: PMT sections by program number (some negated), SDT and PAT
		// sections by their version and section number bits, one in three with a
		// byte that no section has.
		for (unsigned k = 0; id < end; k++) {
			SecFilterReq r = section_req(0, pmt_pids[k % pmt_pids.size()], 0x02);
			switch (k % 4) {
			case 0: {
				const uint16_t num =
				        program_numbers[(k / 4) % program_numbers.size()];
				r.au8Match[1] = static_cast<uint8_t>(num >> 8);
				r.au8Mask[1] = 0xFF;
				r.au8Match[2] = static_cast<uint8_t>(num);
				r.au8Mask[2] = 0xFF;
				r.au8Negate[2] = (k / 4) % 3 == 1;
				break;
			}
			case 1:
				r.u16Pid = tsparse::kPidSdt;
				r.au8Match[0] = (k % 3) ? 0x42 : 0x46;
				r.au8Match[3] = static_cast<uint8_t>(k);
				r.au8Mask[3] = 0x01; // version number's low bit
				break;
			case 2:
				r.u16Pid = tsparse::kPidPat;
				r.au8Match[0] = 0x00;
				r.au8Match[4] = 0;
				r.au8Mask[4] =
				        static_cast<uint8_t>(1u << (k % 8)); // section number
				r.au8Negate[4] = k % 2;
				break;
			default:
				r.au8Match[5] = static_cast<uint8_t>(k);
				r.au8Mask[5] = 0xFF; // last section number: matches only 0
				break;
			}
			add_section(r);
		}
	}

	// The independent parse of what each PID carries.
	tsparse::Parser parse;
	for (const Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		(f.pes ? parse.pes_pids : parse.section_pids).insert(f.pid);
	}
	const auto tp0 = Clock::now();
	parse.feed(clear.data(), clear.size());
	const double parse_s = std::chrono::duration<double>(Clock::now() - tp0).count();

	if (ZO_FILTER_Init() != 0) {
		std::fprintf(stderr, "zo_compare: ZO_FILTER_Init failed\n");
		return 1;
	}
	for (uint32_t d = 0; d < demuxes; d++)
		if (ZO_UNF_DMX_AttachTSPort(d, kRamPort) != 0) {
			std::fprintf(stderr, "zo_compare: demux %u cannot attach to port %u\n", d,
			             kRamPort);
			return 1;
		}
	zoka_demux_init(on_data);
	for (Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		s32 st;
		if (f.pes) {
			PesFilterReq r;
			std::memset(&r, 0, sizeof(r));
			r.s32Filterid = f.id;
			r.u16Pid = f.pid;
			r.u32Enable = 1;
			r.u32PesType = kPesNoFilterByte;
			st = zoka_pes_filter_start(&r);
		} else {
			st = zoka_section_filter_start(&f.req);
		}
		if (st != 0) {
			std::fprintf(stderr, "zo_compare: filter %d on PID %u did not start\n",
			             f.id, f.pid);
			return 1;
		}
	}
	if (sc) {
		// The slot lists the PIDs; loading a word attaches its descrambler to their
		// channels (opened above).
		for (uint16_t p : pes_pids)
			(void)zoka_descr_attach_pid(kKeySlot, p);
		ca_descr_t ca;
		std::memset(&ca, 0, sizeof(ca));
		ca.index = kKeySlot;
		ca.parity = kParityEven;
		std::memcpy(ca.cw, even.data(), sizeof(ca.cw));
		(void)zoka_descr_set_cw(&ca);
		ca.parity = kParityOdd;
		std::memcpy(ca.cw, odd.data(), sizeof(ca.cw));
		(void)zoka_descr_set_cw(&ca);
		std::memset(&ca, 0, sizeof(ca));
	}

	uint64_t expected_total = 0;
	for (Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		if (f.pes) {
			expected_total += parse.pes[f.pid].size();
			f.got_pes.reserve(parse.pes[f.pid].size() + 64);
			continue;
		}
		size_t bytes = 0, units = 0;
		for (const auto &s : parse.sections[f.pid])
			if (request_passes(f.req, s)) {
				bytes += s.size();
				units++;
			}
		expected_total += units;
		f.sec_bytes.reserve(bytes + bytes / 8 + 4096);
		f.sec_ends.reserve(units + units / 8 + 64);
	}

	uint64_t refused = 0;
	g_expected.store(expected_total);
	const double put_s = put_all(input, chunk, refused);
	const double total_s = wait_delivered(expected_total, put_s);
	for (Filter &f : g_filters) {
		size_t from = 0;
		for (size_t end : f.sec_ends) {
			f.got_sections.emplace_back(
			        f.sec_bytes.begin() + static_cast<ptrdiff_t>(from),
			        f.sec_bytes.begin() + static_cast<ptrdiff_t>(end));
			from = end;
		}
	}

	for (Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		if (f.pes) {
			PesFilterReq r;
			std::memset(&r, 0, sizeof(r));
			r.s32Filterid = f.id;
			(void)zoka_pes_filter_stop(&r);
		} else {
			(void)zoka_section_filter_stop(&f.req);
		}
	}
	zoka_demux_init(nullptr);
	if (sc)
		for (uint16_t p : pes_pids)
			(void)zoka_descr_attach_pid(-1, p); // the slot lets its descrambler go
	(void)ZO_FILTER_DeInit();

	// Per filter: what arrived against what the parse says.
	uint64_t delivered = 0, lost = 0, extra = 0, wrong = 0, splits = 0;
	std::printf("%-4s %-6s %-9s %10s %10s %8s %6s %6s\n", "slot", "PID", "kind", "expected",
	            "delivered", "lost", "wrong", "split");
	for (const Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		uint64_t exp = 0, got = 0, bad = 0, pieces = 0, split = 0;
		if (f.pes) {
			const auto &want = parse.pes[f.pid];
			exp = want.size();
			got = f.got_pes.size();
			// In order; a loss shifts the rest, so compare as a subsequence.
			bad = pes_unmatched(f.got_pes, want, split, pieces);
		} else {
			std::vector<const std::vector<uint8_t> *> want;
			for (const auto &s : parse.sections[f.pid])
				if (request_passes(f.req, s))
					want.push_back(&s);
			exp = want.size();
			got = f.got_sections.size();
			bad = unmatched(f.got_sections, want,
			                [](const std::vector<uint8_t> &a,
			                   const std::vector<uint8_t> *b) { return a == *b; });
		}
		delivered += got;
		wrong += bad;
		splits += split;
		// A split packet came as several deliveries: one packet, all its bytes.
		const uint64_t good = got - bad - pieces + split;
		lost += exp > good ? exp - good : 0;
		extra += bad;
		if (nfilters == 16 || f.id < 16 || exp != good || bad || split)
			std::printf("%-4d 0x%04x %-9s %10llu %10llu %8llu %6llu %6llu\n", f.id,
			            f.pid, f.pes ? "PES" : "section",
			            static_cast<unsigned long long>(exp),
			            static_cast<unsigned long long>(got),
			            static_cast<unsigned long long>(exp > good ? exp - good : 0),
			            static_cast<unsigned long long>(bad),
			            static_cast<unsigned long long>(split));
	}
	// A PES packet in pieces is all there, but not as one delivery: not exact.
	bool ok = lost == 0 && wrong == 0 && splits == 0;
	std::printf(
	        "%u filters on %u demux(es); %zu bytes, %zu packets; parse %.3f s; puts %.3f s, "
	        "%llu refused (buffer full)\n",
	        used, demuxes, input.size(), input.size() / tsparse::kPacket, parse_s, put_s,
	        static_cast<unsigned long long>(refused));
	std::string tail;
	if (sc) {
		bool csa_ok = false;
		const double csa_s = csa_batch_seconds(input, *sc, even, odd, csa_ok);
		const double n = static_cast<double>(sc->offset.size());
		std::printf("%zu packets scrambled (%.1f %% of the stream, %zu payload bytes) on "
		            "PIDs 0x%04x 0x%04x; libdvbcsa batches of %u: best %.6f s%s\n",
		            sc->offset.size(),
		            100.0 * n / static_cast<double>(input.size() / tsparse::kPacket),
		            sc->bytes, pes_pids[0], pes_pids.size() > 1 ? pes_pids[1] : pes_pids[0],
		            dvbcsa_bs_batch_size(), csa_s,
		            csa_ok ? "" : ", WRONG: not the clear payloads");
		ok = ok && csa_ok;
		char b[160];
		std::snprintf(b, sizeof(b),
		              " scrambled=%zu csa_pkts_per_s=%.0f libdvbcsa_pkts_per_s=%.0f "
		              "csa_ratio=%.3f",
		              sc->offset.size(), n / total_s, n / csa_s, csa_s / total_s);
		tail = b;
	}
	std::printf("result ours %zu %.6f %s delivered=%llu expected=%llu lost=%llu extra=%llu "
	            "split=%llu%s%s\n",
	            input.size(), total_s, ok ? "OK" : "FAIL",
	            static_cast<unsigned long long>(delivered),
	            static_cast<unsigned long long>(expected_total),
	            static_cast<unsigned long long>(lost), static_cast<unsigned long long>(extra),
	            static_cast<unsigned long long>(splits), tail.c_str(), cpu_fields().c_str());
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const char *path = argv[1];
	unsigned nfilters = 16;
	size_t chunk = 188 * 1024;
	bool memcpy_only = false, record = false, descramble = false, inject = false;
	std::string cw_text = kDefaultCw;
	for (int a = 2; a < argc; a++) {
		const std::string arg = argv[a];
		if (arg == "--filters" && a + 1 < argc)
			nfilters = static_cast<unsigned>(std::strtoul(argv[++a], nullptr, 0));
		else if (arg == "--chunk" && a + 1 < argc)
			chunk = std::strtoul(argv[++a], nullptr, 0);
		else if (arg == "--cw" && a + 1 < argc)
			cw_text = argv[++a];
		else if (arg == "--memcpy")
			memcpy_only = true;
		else if (arg == "--record")
			record = true;
		else if (arg == "--inject")
			inject = true;
		else if (arg == "--descramble")
			descramble = true;
		else
			return usage();
	}
	Cw even = {}, odd = {};
	if ((nfilters != 16 && nfilters != 192) || chunk == 0 || (record && descramble) ||
	    (descramble && nfilters != 16) || !parse_cw(cw_text, even, odd))
		return usage();

	std::vector<uint8_t> ts;
	if (!read_file(path, ts) || ts.size() < tsparse::kPacket) {
		std::fprintf(stderr, "zo_compare: cannot read a stream from %s\n", path);
		return 1;
	}
	if (memcpy_only)
		return run_memcpy(ts);
	if (inject)
		return run_inject(ts, chunk);

	// The programs, to know which PIDs to ask for.
	const Programs progs = find_programs(ts);
	if (progs.pmt_pids.empty() || progs.pes_pids.empty()) {
		std::fprintf(stderr, "zo_compare: no program with streams in %s\n", path);
		return 1;
	}
	if (record)
		return run_record(ts, progs, chunk);
	if (!descramble)
		return run_filters(ts, ts, progs, nfilters, chunk, nullptr, even, odd);

	std::vector<uint8_t> scrambled = ts;
	const std::set<uint16_t> pids(progs.pes_pids.begin(), progs.pes_pids.end());
	const Scrambled sc = scramble(scrambled, pids, even, odd);
	if (sc.offset.empty()) {
		std::fprintf(stderr, "zo_compare: nothing to scramble in %s\n", path);
		return 1;
	}
	return run_filters(ts, scrambled, progs, nfilters, chunk, &sc, even, odd);
}
