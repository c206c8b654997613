// End-to-end harness of bench/compare: a transport-stream file pushed through the
// module's exported interface as a consumer would, timed, with what arrived checked
// against an independent parse of the same file (ts_parse.h).
//
//   zo_compare FILE [--filters 16|192] [--chunk BYTES]    the module
//   zo_compare FILE --memcpy                              a plain copy of the stream
//
// The module: the filter service started, the file read into memory, then pushed
// unpaced through injection buffer 0 (ZO_TS_PutBuffer, retried while the buffer is
// full) into RAM port 128, and the consumer's requests started with
// zoka_section_filter_start / zoka_pes_filter_start: the PAT, the SDT, the PMT of every
// program (CRC checked) and PES filters on the first program's first two streams. With
// --filters 192 demuxes 1 and 2 are attached to port 128 too, each demux gets the same
// filters, and the rest of the 192 slots are section filters on the PMT and SDT PIDs
// whose match, mask and negate bytes let through some of the sections and not others.
// Timed: from the first put to the last delivery. Then, per filter, the deliveries are
// compared with what the parse says that request must deliver (count and content:
// sections byte for byte, PES by length and a digest), and missing ones are printed as
// losses. Exit status 0 only when every filter got exactly what it should.
//
// Last line, for the script: "result ours BYTES SECONDS OK|FAIL delivered=N expected=N
// lost=N extra=N" (or "result memcpy BYTES SECONDS").
#include "ts_parse.h"

#include <zodemux/demux_user.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_filter.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

struct Filter {
	int id = -1;
	bool pes = false;
	uint16_t pid = 0;
	SecFilterReq req = {};
	// What arrived, in order (sections whole, PES as digests); written by the pump.
	std::vector<std::vector<uint8_t>> got_sections;
	std::vector<tsparse::PesDigest> got_pes;
};

Filter g_filters[FLT_NUM];
std::atomic<uint64_t> g_delivered{ 0 };
std::atomic<int64_t> g_last_ns{ 0 };
Clock::time_point g_t0;

s32 on_data(s32 id, u8 *data, u32 len)
{
	if (id < 0 || id >= static_cast<s32>(FLT_NUM) || !data)
		return 0;
	Filter &f = g_filters[id];
	if (f.pes)
		f.got_pes.push_back(tsparse::pes_digest(data, len));
	else
		f.got_sections.emplace_back(data, data + len);
	g_delivered.fetch_add(1, std::memory_order_relaxed);
	g_last_ns.store(
	        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_t0).count(),
	        std::memory_order_relaxed);
	return 0;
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

int usage()
{
	std::fprintf(stderr,
	             "usage: zo_compare FILE [--filters 16|192] [--chunk BYTES] | FILE --memcpy\n");
	return 2;
}

int run_memcpy(const std::vector<uint8_t> &ts)
{
	std::vector<uint8_t> dst(ts.size());
	std::memset(dst.data(), 1, dst.size()); // pages made before the clock starts
	const auto t0 = Clock::now();
	std::memcpy(dst.data(), ts.data(), ts.size());
	const double s = std::chrono::duration<double>(Clock::now() - t0).count();
	volatile uint8_t sink = dst[dst.size() / 2];
	(void)sink;
	std::printf("result memcpy %zu %.6f\n", ts.size(), s);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const char *path = argv[1];
	unsigned nfilters = 16;
	size_t chunk = 188 * 1024;
	bool memcpy_only = false;
	for (int a = 2; a < argc; a++) {
		const std::string arg = argv[a];
		if (arg == "--filters" && a + 1 < argc)
			nfilters = static_cast<unsigned>(std::strtoul(argv[++a], nullptr, 0));
		else if (arg == "--chunk" && a + 1 < argc)
			chunk = std::strtoul(argv[++a], nullptr, 0);
		else if (arg == "--memcpy")
			memcpy_only = true;
		else
			return usage();
	}
	if ((nfilters != 16 && nfilters != 192) || chunk == 0)
		return usage();

	std::vector<uint8_t> ts;
	if (!read_file(path, ts) || ts.size() < tsparse::kPacket) {
		std::fprintf(stderr, "zo_compare: cannot read a stream from %s\n", path);
		return 1;
	}
	if (memcpy_only)
		return run_memcpy(ts);

	// The programs, to know which PIDs to ask for.
	tsparse::Parser scan;
	scan.scan_programs(ts.data(), ts.size());
	if (scan.programs.empty()) {
		std::fprintf(stderr, "zo_compare: no program in %s\n", path);
		return 1;
	}
	std::vector<uint16_t> pmt_pids;
	std::vector<uint16_t> pes_pids;
	std::vector<uint16_t> program_numbers;
	for (const auto &[num, prog] : scan.programs) {
		pmt_pids.push_back(prog.pmt_pid);
		program_numbers.push_back(num);
	}
	for (const auto &[epid, type] : scan.programs.begin()->second.streams) {
		(void)type;
		if (pes_pids.size() < 2)
			pes_pids.push_back(epid);
	}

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
	parse.feed(ts.data(), ts.size());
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

	uint64_t expected_total = 0;
	for (const Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		if (f.pes) {
			expected_total += parse.pes[f.pid].size();
			continue;
		}
		for (const auto &s : parse.sections[f.pid])
			expected_total += request_passes(f.req, s);
	}

	// Unpaced: each put is retried at once when the buffer had no room.
	g_t0 = Clock::now();
	size_t off = 0;
	uint64_t refused = 0;
	while (off < ts.size()) {
		const size_t n = std::min(chunk, ts.size() - off);
		const s32 got = ZO_TS_PutBuffer(0, ts.data() + off, static_cast<u32>(n));
		if (got <= 0) {
			refused++;
			continue;
		}
		off += static_cast<size_t>(got);
	}
	const double put_s = std::chrono::duration<double>(Clock::now() - g_t0).count();
	// Then until everything expected has arrived, or nothing more arrives for a second.
	uint64_t seen = 0;
	auto quiet_since = Clock::now();
	while (g_delivered.load() < expected_total) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const uint64_t now = g_delivered.load();
		if (now != seen) {
			seen = now;
			quiet_since = Clock::now();
		} else if (Clock::now() - quiet_since > std::chrono::seconds(1)) {
			break;
		}
	}
	double total_s = static_cast<double>(g_last_ns.load()) * 1e-9;
	if (total_s < put_s)
		total_s = put_s;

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
	(void)ZO_FILTER_DeInit();

	// Per filter: what arrived against what the parse says.
	uint64_t delivered = 0, lost = 0, extra = 0, wrong = 0;
	std::printf("%-4s %-6s %-9s %10s %10s %8s %6s\n", "slot", "PID", "kind", "expected",
	            "delivered", "lost", "wrong");
	for (const Filter &f : g_filters) {
		if (f.id < 0)
			continue;
		uint64_t exp = 0, got = 0, bad = 0;
		if (f.pes) {
			const auto &want = parse.pes[f.pid];
			exp = want.size();
			got = f.got_pes.size();
			// In order; a loss shifts the rest, so compare as a subsequence.
			bad = unmatched(
			        f.got_pes, want,
			        [](const tsparse::PesDigest &a, const tsparse::PesDigest &b) {
				        return a.len == b.len && a.hash == b.hash;
			        });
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
		const uint64_t good = got - bad;
		lost += exp > good ? exp - good : 0;
		extra += bad;
		if (nfilters == 16 || f.id < 16 || exp != good || bad)
			std::printf("%-4d 0x%04x %-9s %10llu %10llu %8llu %6llu\n", f.id, f.pid,
			            f.pes ? "PES" : "section", static_cast<unsigned long long>(exp),
			            static_cast<unsigned long long>(got),
			            static_cast<unsigned long long>(exp > good ? exp - good : 0),
			            static_cast<unsigned long long>(bad));
	}
	const bool ok = lost == 0 && wrong == 0;
	std::printf(
	        "%u filters on %u demux(es); %zu bytes, %zu packets; parse %.3f s; puts %.3f s, "
	        "%llu refused (buffer full)\n",
	        used, demuxes, ts.size(), ts.size() / tsparse::kPacket, parse_s, put_s,
	        static_cast<unsigned long long>(refused));
	std::printf("result ours %zu %.6f %s delivered=%llu expected=%llu lost=%llu extra=%llu\n",
	            ts.size(), total_s, ok ? "OK" : "FAIL",
	            static_cast<unsigned long long>(delivered),
	            static_cast<unsigned long long>(expected_total),
	            static_cast<unsigned long long>(lost), static_cast<unsigned long long>(extra));
	return ok ? 0 : 1;
}
