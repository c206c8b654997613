/*
 * Runs the scan, sections and pes commands and finds the sample used when no input is given. Each
 * command opens its input, puts a Session and a Runner around it and starts what it needs on the
 * Session. Stepping the Runner moves packets on, and what the Session has assembled comes back
 * through take(). After the last step a command calls finish() and, if it still wants data,
 * settle() and one more take. Status is printed before the filter is stopped, and a run without
 * results ends in an error that names the likeliest cause.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "input.h"
#include "psi.h"
#include "runner.h"
#include "scan.h"
#include "session.h"
#include "si_decode.h"

namespace zodemux
{

// Tries the environment variable, the installed copy and the build tree in that order. The
// variable is returned unchecked, so a wrong path there shows up when the input is opened, and the
// relative path at the end is likewise a last resort without a check.
std::string bundled_sample()
{
	if (const char *env = std::getenv("ZODEMUX_SAMPLE"))
		return env;
	// Where `cmake --install` puts it, beside the program's bin directory.
	char exe[4096];
	// readlink adds no terminating zero, so the string below is built from the returned length.
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n > 0) {
		std::string dir(exe, static_cast<size_t>(n));
		// Keeps the slash: "/usr/bin/zodemux" becomes "/usr/bin/", ready for a relative path to be
		// appended.
		dir.erase(dir.rfind('/') + 1);
		const std::string installed = dir + ZODEMUX_SAMPLE_FROM_BIN;
		if (access(installed.c_str(), R_OK) == 0)
			return installed;
	}
	if (access(ZODEMUX_SAMPLE_PATH, R_OK) == 0)
		return ZODEMUX_SAMPLE_PATH; // the source tree of a build
	return "samples/sample.ts";
}

void verbose_status(const CommonOpts &o)
{
	if (o.verbose)
		fmt::print(stderr, "{}", module_status());
}

static uint16_t parse_pid(const std::string &text)
{
	return static_cast<uint16_t>(parse_number(text, "PID", kPidMax));
}

// ---- scan ----------------------------------------------------------------------

int cmd_scan(const CommonOpts &o, const ScanArgs &a)
{
	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);
	ScanResult res = run_scan(r, s, a.timeout_ms);
	verbose_status(o);
	if (!res.pat_found) {
		r.check_ts();
		stream_error(fmt::format("{}: no PAT found", in->name()));
	}
	if (o.json) {
		// JSON output is one object per line: first the scan as a whole, then one line for each
		// service.
		fmt::print("{}\n", scan_json(res).dump());
		for (const ServiceInfo &sv : res.mux.services)
			fmt::print("{}\n", service_json(sv).dump());
	} else {
		fmt::print("{}", scan_text(res));
	}
	return kExitOk;
}

// ---- sections ------------------------------------------------------------------

static void print_section(const Bytes &sec, uint16_t pid, uint64_t index, bool json, bool decode)
{
	const size_t len = section_length(sec);
	const std::optional<bool> crc = section_crc_ok(sec);
	const uint8_t tid = sec.empty() ? 0xFF : sec[0];
	// The long header fields are read from bytes 3 to 7, so a section cut off before byte 8 is
	// printed without them.
	const bool lf = section_long_form(sec) && sec.size() >= 8;
	if (json) {
		nlohmann::json j;
		j["index"] = index;
		j["pid"] = pid;
		j["table_id"] = tid;
		j["length"] = len;
		// Null means that no CRC result exists for this section, which is different from false, a
		// failed check.
		j["crc_ok"] = crc ? nlohmann::json(*crc) : nlohmann::json(nullptr);
		if (lf) {
			j["table_id_extension"] = (sec[3] << 8) | sec[4];
			// The version sits in bits 1 to 5, beside the current/next flag in bit 0: 0xC3 gives
			// version 1.
			j["version"] = (sec[5] >> 1) & 0x1F;
			j["section_number"] = sec[6];
			j["last_section_number"] = sec[7];
		}
		j["hex"] = to_hex(sec.data(), sec.size());
		if (decode)
			j["decoded"] = nlohmann::json::parse(decode_body(sec).dump());
		fmt::print("{}\n", j.dump());
		return;
	}
	fmt::print("section {}  PID {}  table 0x{:02x} {}  length {}", index, pid_str(pid), tid,
	           table_name(tid), len);
	if (lf)
		fmt::print("  ext 0x{:04x}  version {}  section {}/{}", (sec[3] << 8) | sec[4],
		           (sec[5] >> 1) & 0x1F, sec[6], sec[7]);
	if (crc)
		fmt::print("  CRC {}", *crc ? "ok" : "BAD");
	fmt::print("\n");
	if (decode) {
		fmt::print("{}", body_text(decode_body(sec), 2));
		return;
	}
	// Sixteen bytes to a row. Missing bytes of the last row become three blanks each, so the text
	// column stays aligned: a 20-byte section has a second row with 4 bytes and 36 blanks.
	for (size_t off = 0; off < sec.size(); off += 16) {
		std::string hex, text;
		for (size_t i = off; i < off + 16; i++) {
			if (i < sec.size()) {
				hex += fmt::format("{:02x} ", sec[i]);
				text += (sec[i] >= 0x20 && sec[i] < 0x7F)
				                ? static_cast<char>(sec[i])
				                : '.';
			} else {
				hex += "   ";
			}
		}
		fmt::print("  {:04x}  {} {}\n", off, hex, text);
	}
}

// Checks and combines all filter options before the input is opened, so a usage error costs no
// reading. Then it steps the input and prints matching sections until the count is reached, the
// input ends or a live input stays silent too long.
int cmd_sections(const CommonOpts &o, const SectionsArgs &a)
{
	const uint16_t pid = parse_pid(a.pid);
	SectionMatch m;
	size_t depth = 0;
	if (!a.match.empty()) {
		const Bytes match = parse_hex(a.match, "--match", 16);
		// Without --mask every bit of the match bytes has to agree.
		const Bytes mask = a.mask.empty() ? Bytes(match.size(), 0xFF)
		                                  : parse_hex(a.mask, "--mask", 16);
		if (mask.size() != match.size())
			usage_error("--mask must have as many bytes as --match");
		for (size_t i = 0; i < match.size(); i++) {
			m.match[i] = match[i];
			m.mask[i] = mask[i];
		}
		depth = match.size();
	} else if (!a.mask.empty()) {
		usage_error("--mask needs --match");
	}
	// depth is still 0 unless --match was given, so --negate alone or with only --table is refused
	// here.
	if (!a.negate.empty()) {
		const Bytes neg = parse_hex(a.negate, "--negate", 16);
		if (neg.size() > depth)
			usage_error("--negate must not be longer than --match");
		for (size_t i = 0; i < neg.size(); i++)
			m.negate[i] = neg[i];
	}
	if (!a.table.empty()) {
		if (!a.match.empty())
			usage_error("--table and --match both set byte 0; give one of them");
		m.match[0] = static_cast<uint8_t>(parse_number(a.table, "--table", 0xFF));
		m.mask[0] = 0xFF;
	}

	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);
	const int id = s.start_section(pid, m, a.timeout_ms, a.crc);
	// The tool's own look at the PID: a payload that starts with a PES start code is
	// no section (a pointer field 0 and table 0 would be a PAT without its syntax bit).
	uint64_t pes_starts = 0, section_starts = 0;
	uint8_t stream_id = 0;
	r.on_packet = [&](const uint8_t *p, uint64_t) {
		if (ts_pid(p) != pid || !ts_pusi(p) || ts_tei(p) || ts_scrambling(p))
			return;
		const size_t off = ts_payload_offset(p);
		// Four bytes are looked at below, the start code and the stream id, and they must lie
		// inside the packet.
		if (off + 4 > kTsPacket)
			return;
		if (p[off] == 0 && p[off + 1] == 0 && p[off + 2] == 1) {
			if (pes_starts++ == 0)
				stream_id = p[off + 3];
		} else {
			section_starts++;
		}
	};
	// Speaks up only if every unit start seen so far looked like PES. One start of another kind is
	// enough to let the PID pass as sections.
	auto refuse_pes = [&]() {
		if (pes_starts > 0 && section_starts == 0)
			stream_error(
			        fmt::format("PID {} carries PES packets (stream id 0x{:02x}), not "
			                    "sections; zodemux pes --pid {} extracts them",
			                    pid_str(pid), stream_id, pid_str(pid)));
	};
	uint64_t n = 0;
	double last = now_seconds();
	bool more = true;
	// One take() can return more sections than are still wanted, so the count is checked for each
	// delivery; a count of 0 means no limit. The PES check comes before printing so that PES bytes
	// mistaken for a section are not shown.
	auto drain = [&]() {
		for (const Delivery &d : s.take()) {
			if (d.id != id || (a.count && n >= a.count))
				continue;
			refuse_pes();
			print_section(d.data, pid, n++, o.json, a.decode);
			last = now_seconds();
		}
		// Flushed after each step so that a reader on a pipe sees sections of a live input as they
		// come.
		std::fflush(stdout);
	};
	while (more && !(a.count && n >= a.count)) {
		more = r.step();
		drain();
		// The time runs from the last printed section, not from the start, and applies to live
		// input only; a file simply ends.
		if (in->live() && a.timeout_ms && (now_seconds() - last) * 1000 >= a.timeout_ms) {
			fmt::print(stderr, "zodemux: no section for {} ms\n", a.timeout_ms);
			break;
		}
	}
	r.finish();
	// Sections still in the module matter only while the count is not reached; drain() would drop
	// them otherwise.
	if (!(a.count && n >= a.count)) {
		s.settle();
		drain();
	}
	verbose_status(o);
	s.stop(id);
	// The causes are tested from the broadest to the narrowest: input that is no transport stream,
	// PES on the PID, a PID that never appears, and last a filter that nothing matched.
	if (n == 0) {
		r.check_ts();
		refuse_pes();
		if (r.pids()[pid].packets == 0)
			stream_error(fmt::format("PID {} is not in the input", pid_str(pid)));
		stream_error(fmt::format("no section on PID {} passed the filter", pid_str(pid)));
	}
	return kExitOk;
}

// ---- pes -----------------------------------------------------------------------

namespace
{

// Output file, or standard output for "-".
class Output
{
      public:
	// Opening with "wb" empties an existing file at once. Standard output is only borrowed and is
	// never closed here.
	explicit Output(const std::string &path) : path_(path)
	{
		if (path == "-") {
			f_ = stdout;
			return;
		}
		f_ = std::fopen(path.c_str(), "wb");
		if (!f_)
			usage_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
	}
	~Output()
	{
		if (f_ && f_ != stdout)
			remove_if_empty(); // not closed: the run failed
	}
	void write(const uint8_t *p, size_t n)
	{
		// After the reader of standard output has gone, data is dropped quietly and no longer
		// counted in bytes.
		if (g_output_closed.load())
			return;
		if (n && std::fwrite(p, 1, n, f_) != n) {
			if (f_ == stdout && errno == EPIPE) {
				g_output_closed.store(true); // `| head` has what it wanted
				return;
			}
			stream_error(
			        fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
		}
		bytes += n;
	}
	// A failed run leaves no empty file behind.
	void remove_if_empty()
	{
		// Also works after close(): f_ is null by then, but path_ and bytes still tell whether an
		// empty file is to be deleted.
		if (f_ && f_ != stdout)
			std::fclose(f_);
		f_ = nullptr;
		if (path_ != "-" && bytes == 0)
			std::remove(path_.c_str());
	}
	void close()
	{
		// Buffered data may reach the disk only in fclose, so a full disk can show up here first.
		// f_ is cleared before the error is raised because the stream is gone even when fclose
		// fails, and the destructor must not close it again.
		if (f_ && f_ != stdout && std::fclose(f_) != 0) {
			f_ = nullptr;
			stream_error(
			        fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
		}
		if (f_ == stdout && std::fflush(stdout) != 0 && errno == EPIPE)
			g_output_closed.store(true);
		f_ = nullptr;
	}
	uint64_t bytes = 0;

      private:
	std::string path_;
	FILE *f_ = nullptr;
};

// Stream ids whose PES packets have no optional header.
bool pes_plain(uint8_t sid)
{
	return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 ||
	       sid == 0xFF || sid == 0xF2 || sid == 0xF8;
}

// Six bytes are needed because the caller goes on to read the stream id and the length field.
// Start codes below 0xBC are not PES packets.
bool pes_start(const Bytes &d)
{
	return d.size() >= 6 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] >= 0xBC;
}

// The elementary stream from the PES pieces in delivery order: each delivery is a
// whole PES packet or one piece of one, so a packet starts at the start of a delivery.
class EsWriter
{
      public:
	explicit EsWriter(Output &out) : out_(out) {}
	void piece(const Bytes &d)
	{
		size_t off = 0;
		// A packet of known length is followed by count alone, so a start code inside its payload
		// does not split it. An unbounded one has no count and ends only when a delivery begins
		// with a new PES start.
		if (remaining_ == 0 || (unbounded_ && pes_start(d))) {
			if (!pes_start(d)) {
				skipped += d.size(); // not at a PES start: nothing to hold on to
				return;
			}
			const uint8_t sid = d[3];
			const size_t len = (static_cast<size_t>(d[4]) << 8) | d[5];
			unbounded_ = len == 0;
			remaining_ = unbounded_ ? SIZE_MAX : len;
			off = 6;
			// Other stream ids carry an optional header: three fixed bytes after the first six,
			// the last of which gives the number of header bytes that follow.
			if (!pes_plain(sid)) {
				if (d.size() < 9)
					return;
				off = 9 + d[8];
			}
			// The length field counts from byte 6. With len 20 and d[8] 5, off is 14 and 20 + 6 -
			// 14 = 12 payload bytes are due.
			if (!unbounded_)
				remaining_ = len + 6 > off ? len + 6 - off : 0;
			// Keeps the subtraction below from wrapping when the header is longer than the
			// delivery.
			if (off > d.size())
				off = d.size();
		}
		size_t n = d.size() - off;
		if (!unbounded_)
			n = std::min(n, remaining_);
		out_.write(d.data() + off, n);
		if (!unbounded_)
			remaining_ -= n;
	}
	uint64_t skipped = 0;

      private:
	Output &out_;
	size_t remaining_ = 0;
	bool unbounded_ = false;
};

} // namespace

// After the input: one packet that starts a new PES packet on the PID, so that a PES
// packet of unbounded length still being assembled ends and is delivered. It is itself
// unbounded and never completes, so nothing of it is delivered.
static Bytes closing_packet(uint16_t pid, int last_cc)
{
	Bytes p(kTsPacket, 0xFF);
	p[0] = kTsSync;
	// 0x40 marks the start of a payload unit, and the PID's upper bits share the byte: PID 0x0123
	// gives 0x41 and 0x23.
	p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
	p[2] = static_cast<uint8_t>(pid);
	// Payload only, with the next continuity counter, so the packet follows on without a gap; 15
	// wraps to 0.
	p[3] = static_cast<uint8_t>(0x10 | ((last_cc + 1) & 0x0F));
	const uint8_t hdr[] = { 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00 };
	std::memcpy(&p[4], hdr, sizeof(hdr));
	return p;
}

// Writes the PES packets of one PID, or just their payload with --es, then reports what was
// written. The output is opened after the input, so an input that is refused does not empty an
// existing file.
int cmd_pes(const CommonOpts &o, const PesArgs &a)
{
	const uint16_t pid = parse_pid(a.pid);
	auto in = Input::open(o.input);
	Output out(a.out);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);
	const int id = s.start_pes(pid);
	EsWriter es(out);
	uint64_t packets = 0, starts = 0;
	auto drain = [&]() {
		for (const Delivery &d : s.take()) {
			if (d.id != id)
				continue;
			// packets counts deliveries, which may be pieces; starts counts those that begin a PES
			// packet. A large packet in three pieces adds 3 and 1.
			packets++;
			starts += pes_start(d.data) ? 1 : 0;
			if (a.es)
				es.piece(d.data);
			else
				out.write(d.data.data(), d.data.size());
		}
	};
	while (r.step())
		drain();
	// finish() must precede the closing packet, which has to be the last one on the PID and takes
	// its counter from the final last_cc.
	r.finish();
	const PidInfo &info = r.pids()[pid];
	if (info.packets > 0 && !g_stop.load()) {
		const Bytes close = closing_packet(pid, info.last_cc);
		s.feed(close.data(), close.size());
	}
	s.settle();
	drain();
	verbose_status(o);
	s.stop(id);
	// Closed before the results are judged, so a failed write is reported first and
	// remove_if_empty() can act on the final byte count.
	out.close();
	if (info.packets == 0) {
		out.remove_if_empty();
		r.check_ts();
		stream_error(fmt::format("PID {} is not in the input", pid_str(pid)));
	}
	// Scrambled payload has no PES start code the module could find.
	const std::string scrambled = info.scrambled == 0
	                                      ? std::string()
	                                      : fmt::format("{} of its {} packets are scrambled "
	                                                    "(zodemux descramble clears them)",
	                                                    info.scrambled, info.packets);
	if (packets == 0) {
		out.remove_if_empty();
		if (!scrambled.empty())
			stream_error(fmt::format("no PES packet on PID {}: {}", pid_str(pid),
			                         scrambled));
		stream_error(fmt::format("no PES packet on PID {}", pid_str(pid)));
	}
	if (!scrambled.empty())
		fmt::print(stderr, "zodemux: warning: PID {}: {}\n", pid_str(pid), scrambled);
	if (o.json) {
		nlohmann::json j;
		j["pid"] = pid;
		j["output"] = a.out;
		j["content"] = a.es ? "es" : "pes";
		j["bytes"] = out.bytes;
		j["deliveries"] = packets;
		j["pes_packets"] = starts;
		j["ts_packets"] = info.packets;
		j["scrambled_packets"] = info.scrambled;
		j["cc_errors"] = info.cc_errors;
		if (a.es)
			j["skipped_bytes"] = es.skipped;
		// With the data on standard output the summary goes beside it, to stderr.
		fmt::print(a.out == "-" ? stderr : stdout, "{}\n", j.dump());
	} else if (a.out != "-") {
		fmt::print(stderr, "zodemux: {} bytes of {} from PID {} written to {}\n", out.bytes,
		           a.es ? "elementary stream" : "PES", pid_str(pid), a.out);
	}
	return kExitOk;
}

} // namespace zodemux
