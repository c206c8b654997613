// zodemux record and descramble: PIDs recorded through the record service (one group
// per program) and written through the module's TS file writer; descrambling through
// a key slot of the descrambler service, the program recorded after descrambling.
#include <algorithm>
#include <deque>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bitstream/mpeg/psi.h>
#include <bitstream/mpeg/ts.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>
#include <zo_sim_ext.h>
#include <zodemux/tsfile.h>
#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_record.h>

#include "commands.h"
#include "input.h"
#include "runner.h"
#include "scan.h"

namespace zodemux
{

namespace
{

constexpr uint32_t kRecDemux = 0;
constexpr size_t kGroups = 3;     // PID groups of the record service
constexpr size_t kGroupPids = 10; // PID records per group
constexpr uint32_t kScanTimeoutMs = 5000;
constexpr double kQuietS = 3.0; // after the end: no recorded byte for this long, none comes
constexpr int kKeySlot = 0;
std::atomic<double> g_last_delivery{ 0 };
constexpr size_t kDatagramPackets = 7; // TS packets per UDP / RTP datagram
constexpr uint8_t kRtpPayloadMp2t = 33;
constexpr size_t kRtpHeader = 12;
constexpr int64_t kPcrWrap = (int64_t(1) << 33) * 300;
constexpr double kPaceResetS = 5.0; // a PCR step larger than this restarts the pacing
// Record channel handles of demux 0 in the SoC's numbering: base | demux << 8 | index.
constexpr uint32_t kRecHandleBase = 0x0A030000u;
constexpr uint32_t kRecChannelsPerDemux = 2;

bool is_net(const std::string &out)
{
	return out.rfind("udp://", 0) == 0 || out.rfind("rtp://", 0) == 0;
}

// Recorded packets sent to a UDP or RTP receiver, seven packets a datagram. Paced, each
// datagram that carries a PCR of the clock PID leaves when the wall clock has run as far
// from the first PCR as the stream has; otherwise as fast as they come.
class NetOut
{
      public:
	NetOut(const std::string &spec, bool pace, int clock_pid)
	    : rtp_(spec.rfind("rtp://", 0) == 0), pace_(pace), clock_pid_(clock_pid)
	{
		const std::string rest = spec.substr(6);
		const size_t colon = rest.rfind(':');
		if (colon == std::string::npos || colon == 0)
			usage_error(fmt::format("{}: expected ADDR:PORT", spec));
		const std::string host = rest.substr(0, colon);
		const std::string port = rest.substr(colon + 1);
		parse_number(port, "port", 65535);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
		to.sin_addr = resolve_ipv4(spec, host);
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd_ < 0 ||
		    connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0)
			usage_error(fmt::format("{}: cannot send there: {}", spec,
			                        std::strerror(errno)));
		int multicast_ttl = 4;
		setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl,
		           sizeof(multicast_ttl));
		ssrc_ = static_cast<uint32_t>(getpid()) * 2654435761u;
	}
	~NetOut()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	NetOut(const NetOut &) = delete;
	NetOut &operator=(const NetOut &) = delete;

	void write(const uint8_t *p, size_t n)
	{
		for (size_t off = 0; off + kTsPacket <= n; off += kTsPacket) {
			pending_.insert(pending_.end(), p + off, p + off + kTsPacket);
			if (pending_.size() == kDatagramPackets * kTsPacket)
				send_pending();
		}
	}
	void flush()
	{
		if (!pending_.empty())
			send_pending();
	}
	uint64_t datagrams = 0;
	uint64_t packets = 0; // sent
	double sent_s = 0;    // stream time sent, from the first PCR
	std::string error;

      private:
	void send_pending()
	{
		int64_t pcr = -1;
		for (size_t off = 0; off < pending_.size(); off += kTsPacket) {
			const uint8_t *q = &pending_[off];
			const int64_t v = ts_tei(q) ? -1 : packet_pcr(q);
			if (v >= 0 && (clock_pid_ < 0 || ts_pid(q) == clock_pid_)) {
				clock_pid_ = ts_pid(q);
				pcr = v;
			}
		}
		if (pcr >= 0) {
			last_pcr_ = pcr;
			if (first_pcr_ < 0)
				first_pcr_ = pcr;
			if (pace_)
				wait_for(pcr);
			if (!(pace_ && g_stop.load()))
				sent_s = static_cast<double>((pcr - first_pcr_ + kPcrWrap) %
				                             kPcrWrap) /
				         27e6;
		}
		Bytes dgram;
		if (rtp_) {
			// RTP header: version 2, payload type 33 (MPEG-2 TS), 90 kHz time stamp
			// from the stream's clock (the wall clock before its first PCR).
			const uint32_t ts90 =
			        last_pcr_ >= 0 ? static_cast<uint32_t>(last_pcr_ / 300)
			                       : static_cast<uint32_t>(now_seconds() * 90000.0);
			const uint8_t hdr[kRtpHeader] = {
				0x80,
				kRtpPayloadMp2t,
				static_cast<uint8_t>(seq_ >> 8),
				static_cast<uint8_t>(seq_),
				static_cast<uint8_t>(ts90 >> 24),
				static_cast<uint8_t>(ts90 >> 16),
				static_cast<uint8_t>(ts90 >> 8),
				static_cast<uint8_t>(ts90),
				static_cast<uint8_t>(ssrc_ >> 24),
				static_cast<uint8_t>(ssrc_ >> 16),
				static_cast<uint8_t>(ssrc_ >> 8),
				static_cast<uint8_t>(ssrc_),
			};
			dgram.assign(hdr, hdr + kRtpHeader);
			seq_++;
		}
		dgram.insert(dgram.end(), pending_.begin(), pending_.end());
		pending_.clear();
		if (pace_ && g_stop.load())
			return; // Ctrl-C: what is left of a paced recording is not sent
		// A receiver not yet listening (ICMP port unreachable) loses the datagram,
		// as on any network; other failures end the output.
		if (send(fd_, dgram.data(), dgram.size(), 0) < 0 && errno != ECONNREFUSED &&
		    error.empty())
			error = std::strerror(errno);
		datagrams++;
		packets += (dgram.size() - (rtp_ ? kRtpHeader : 0)) / kTsPacket;
		g_last_delivery.store(now_seconds());
	}
	// Waits until the wall clock has caught up with the stream clock at this PCR.
	void wait_for(int64_t pcr)
	{
		const double now = now_seconds();
		if (pace_pcr_ < 0) {
			pace_pcr_ = pcr;
			pace_start_ = now;
			return;
		}
		const double due =
		        pace_start_ +
		        static_cast<double>((pcr - pace_pcr_ + kPcrWrap) % kPcrWrap) / 27e6;
		if (due - now > kPaceResetS || due < now - kPaceResetS) {
			pace_pcr_ = pcr; // a jump in the clock: pace from here
			pace_start_ = now;
			return;
		}
		while (!g_stop.load() && now_seconds() < due) {
			g_last_delivery.store(now_seconds());
			const double left = due - now_seconds();
			std::this_thread::sleep_for(std::chrono::microseconds(
			        static_cast<int64_t>(std::min(left, 0.05) * 1e6) + 1));
		}
	}
	int fd_ = -1;
	bool rtp_;
	bool pace_;
	int clock_pid_;
	uint16_t seq_ = 0;
	uint32_t ssrc_ = 0;
	int64_t last_pcr_ = -1;
	int64_t first_pcr_ = -1;
	int64_t pace_pcr_ = -1;
	double pace_start_ = 0;
	Bytes pending_;
};

// One group of the record service and its output file. The module has one TS file
// writer: the first group's file goes through it, further groups' files (several
// programs at once) through the tool's own writer.
struct GroupOut {
	std::string path;
	uint16_t program = 0; // 0: a list of PIDs
	uint16_t pmt_pid = 0;
	std::vector<uint16_t> pids; // PID 0 first: it opens the group
	bool drop_pat = false;      // PID 0 was not asked for; it only opens the group
	// The PAT rewritten to list this program alone: each PAT packet that starts a
	// section becomes one packet of that PAT (same version, counters continuous),
	// the others are left out.
	bool rewrite_pat = false;
	uint16_t tsid = 0;
	uint8_t pat_cc = 0;
	Bytes scratch; // the packets of one delivery with the PAT rewritten
	bool module_writer = false;
	FILE *own = nullptr; // the tool's writer, or stdout for "-"
	std::unique_ptr<NetOut> net;
	int clock_pid = -1; // the program's PCR PID, for pacing
	// Packets of its PIDs fed, and delivered by the record service (without the PID 0
	// packets of a group that did not ask for them).
	uint64_t expected = 0;
	std::atomic<uint64_t> received{ 0 };
	std::atomic<uint64_t> written{ 0 }; // packets handed to the writer
	std::string error;
};

std::vector<std::unique_ptr<GroupOut>> g_groups;

// Group callback values: 1 + group index in the high half, the PID in the low half.
uint32_t uniq_id(size_t group, uint16_t pid)
{
	return (static_cast<uint32_t>(group + 1) << 16) | pid;
}

void write_raw(GroupOut &g, const uint8_t *p, size_t n)
{
	if (!n)
		return;
	if (g.module_writer) {
		// The writer reports nothing about the write itself; the file's size is
		// checked at the end.
		write_ts_file(p, static_cast<u32>(n));
	} else if (g.net) {
		g.net->write(p, n);
	} else if (g.own && !g_output_closed.load() && std::fwrite(p, 1, n, g.own) != n) {
		if (g.own == stdout && errno == EPIPE)
			g_output_closed.store(true); // `| head` has read what it wanted
		else if (g.error.empty())
			g.error = std::strerror(errno);
	}
	g.written += n / kTsPacket;
}

// One packet of a PAT that lists the group's program alone, the version taken from the
// input's PAT section starting in the packet it replaces.
void append_pat(GroupOut &g, const uint8_t *in, Bytes &out)
{
	uint8_t pkt[TS_SIZE];
	ts_init(pkt);
	ts_set_pid(pkt, PAT_PID);
	ts_set_unitstart(pkt);
	ts_set_payload(pkt);
	ts_set_cc(pkt, g.pat_cc);
	g.pat_cc = static_cast<uint8_t>((g.pat_cc + 1) & 0x0F);
	std::memset(pkt + TS_HEADER_SIZE, 0xFF, TS_SIZE - TS_HEADER_SIZE);
	pkt[TS_HEADER_SIZE] = 0; // pointer field
	uint8_t *sec = pkt + TS_HEADER_SIZE + 1;
	uint8_t version = 0;
	const size_t pl = ts_payload_offset(in);
	if (pl < kTsPacket) {
		const size_t at = pl + 1 + in[pl];
		if (at + PSI_HEADER_SIZE_SYNTAX1 <= kTsPacket && in[at] == PAT_TABLE_ID)
			version = psi_get_version(in + at);
	}
	pat_init(sec);
	pat_set_length(sec, PAT_PROGRAM_SIZE);
	pat_set_tsid(sec, g.tsid);
	psi_set_version(sec, version);
	psi_set_current(sec);
	psi_set_section(sec, 0);
	psi_set_lastsection(sec, 0);
	uint8_t *prog = pat_get_program(sec, 0);
	patn_init(prog);
	patn_set_program(prog, g.program);
	patn_set_pid(prog, g.pmt_pid);
	psi_set_crc(sec);
	out.insert(out.end(), pkt, pkt + TS_SIZE);
}

void write_group(GroupOut &g, const uint8_t *p, size_t n)
{
	n -= n % kTsPacket;
	if (!g.drop_pat && !g.rewrite_pat) {
		g.received += n / kTsPacket;
		write_raw(g, p, n);
		return;
	}
	// Every packet but PID 0 as it came; PID 0 left out or rewritten.
	Bytes &out = g.scratch;
	out.clear();
	size_t run_start = 0;
	for (size_t off = 0; off < n; off += kTsPacket) {
		if (ts_pid(p + off) != 0) {
			g.received++;
			continue;
		}
		out.insert(out.end(), p + run_start, p + off);
		run_start = off + kTsPacket;
		if (g.drop_pat)
			continue;
		g.received++;
		if (ts_pusi(p + off))
			append_pat(g, p + off, out);
	}
	out.insert(out.end(), p + run_start, p + n);
	write_raw(g, out.data(), out.size());
}

// The record service's callback, in its thread "saveTsDataThread".
void rec_data(u32 value, u8 *data, u32 len)
{
	const size_t idx = (value >> 16) - 1;
	if (idx < g_groups.size())
		write_group(*g_groups[idx], data, len);
	g_last_delivery.store(now_seconds());
}

// The input again from its first byte: files go back; the bytes a pipe gave during the
// scan are kept and given again first. Live inputs go on from where they are.
class Replay : public Input
{
      public:
	Replay(Input &in, Bytes kept) : in_(in), kept_(std::move(kept))
	{
		name_ = in.name();
		live_ = in.live();
		size_ = in.size();
	}
	size_t read(uint8_t *buf, size_t max, int timeout_ms) override
	{
		if (pos_ < kept_.size()) {
			const size_t n = std::min(max, kept_.size() - pos_);
			std::memcpy(buf, kept_.data() + pos_, n);
			pos_ += n;
			return n;
		}
		const size_t n = in_.read(buf, max, timeout_ms);
		eof_ = in_.eof();
		return n;
	}

      private:
	Input &in_;
	Bytes kept_;
	size_t pos_ = 0;
};

struct Plan {
	ScanResult scan;
	std::unique_ptr<Input> again; // the input for the recording pass
};

// Scans the input, then makes it ready to be read again from its start.
Plan scan_then_rewind(Input &in, Session &s, const CommonOpts &o)
{
	Plan plan;
	CommonOpts quiet = o;
	quiet.progress = false;
	quiet.count = 0; // the limits are for the recording, not for finding the program
	if (!in.live())
		quiet.duration_s = 0;
	Bytes kept;
	{
		Runner r(in, s, quiet);
		const bool pipe = !in.live() && in.size() == 0;
		if (pipe)
			r.tee = &kept;
		plan.scan = run_scan(r, s, kScanTimeoutMs, false);
		if (!plan.scan.pat_found) {
			r.check_ts();
			stream_error(fmt::format("{}: no PAT found", in.name()));
		}
		s.stop_all();
		s.settle();
		s.take();
	}
	if (!in.live() && in.size() > 0) {
		if (!in.rewind())
			stream_error(
			        fmt::format("{}: cannot read it again from the start", in.name()));
		kept.clear();
	}
	plan.again = std::make_unique<Replay>(in, std::move(kept));
	return plan;
}

const ServiceInfo &find_program(const ScanResult &res, const std::string &text)
{
	const uint16_t n = static_cast<uint16_t>(parse_number(text, "--program", 0xFFFF));
	for (const ServiceInfo &sv : res.mux.services)
		if (sv.service_id == n) {
			if (!sv.have_pmt)
				stream_error(fmt::format("program {}: its PMT was not found", n));
			return sv;
		}
	stream_error(fmt::format("program {} is not in the PAT", n));
}

// PID 0, the PMT, the PCR PID, the streams and the ECM PIDs, each once.
std::vector<uint16_t> program_pids(const ServiceInfo &sv)
{
	std::vector<uint16_t> pids = { 0, sv.pmt_pid };
	auto add = [&](uint16_t p) {
		if (p != kPidNull && std::find(pids.begin(), pids.end(), p) == pids.end())
			pids.push_back(p);
	};
	add(sv.pcr_pid);
	for (const StreamInfo &st : sv.streams)
		add(st.pid);
	for (const CaInfo &c : sv.ca)
		add(c.ecm_pid);
	return pids;
}

std::string group_path(const std::string &out, uint16_t program, bool several)
{
	if (!several)
		return out;
	const size_t dot = out.rfind('.');
	const size_t slash = out.rfind('/');
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
		return fmt::format("{}-{}", out, program);
	return fmt::format("{}-{}{}", out.substr(0, dot), program, out.substr(dot));
}

// Output files this run created or emptied: a run that fails removes those it left
// empty.
std::vector<std::string> g_made;

bool is_file_path(const std::string &out)
{
	return out != "-" && !is_net(out);
}

// Refuses an output path that cannot be written before anything is read.
void check_writable(const std::string &path)
{
	if (!is_file_path(path))
		return;
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f)
		usage_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
	std::fclose(f);
	if (std::find(g_made.begin(), g_made.end(), path) == g_made.end())
		g_made.push_back(path);
}

// After a failure: outputs closed, the files left empty removed.
void abandon_outputs()
{
	for (auto &g : g_groups) {
		if (g->module_writer)
			close_ts_file();
		else if (g->own && g->own != stdout)
			std::fclose(g->own);
		g->own = nullptr;
		g->module_writer = false;
	}
	g_groups.clear();
	for (const std::string &path : g_made) {
		struct stat st {
		};
		if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
			std::remove(path.c_str());
	}
	g_made.clear();
}

void open_outputs(bool pace)
{
	for (size_t i = 0; i < g_groups.size(); i++) {
		GroupOut &g = *g_groups[i];
		if (is_net(g.path)) {
			g.net = std::make_unique<NetOut>(g.path, pace, g.clock_pid);
			continue;
		}
		if (g.path == "-") {
			g.own = stdout;
			continue;
		}
		// The writer neither truncates nor appends: the file was emptied above.
		if (i == 0) {
			g.module_writer = true;
			if (open_ts_file(g.path.c_str()) != 0)
				usage_error(fmt::format(
				        "cannot write {}: the TS file writer could not open it",
				        g.path));
		} else {
			g.own = std::fopen(g.path.c_str(), "wb");
			if (!g.own)
				usage_error(fmt::format("cannot write {}: {}", g.path,
				                        std::strerror(errno)));
		}
	}
}

// Records the groups over the whole input; between packets at the given offsets,
// `at_split` runs with the engine idle (control words change there).
void record_pass(Input &in, Session &s, const CommonOpts &o,
                 const std::function<void(Runner &)> &setup)
{
	Runner r(in, s, o);
	std::vector<bool> wanted(kPidMax + 1, false);
	std::vector<std::vector<GroupOut *>> of_pid(kPidMax + 1);
	for (auto &g : g_groups)
		for (uint16_t p : g->pids)
			of_pid[p].push_back(g.get());
	r.on_packet = [&](const uint8_t *p, uint64_t) {
		if (ts_tei(p))
			return; // sent nowhere by the SoC
		const uint16_t pid = ts_pid(p);
		for (GroupOut *g : of_pid[pid])
			if (pid != 0 || !g->drop_pat)
				g->expected++;
	};
	if (setup)
		setup(r);

	record_init(kRecDemux, rec_data, 0);
	for (size_t i = 0; i < g_groups.size(); i++)
		for (uint16_t p : g_groups[i]->pids)
			record_add_pid(kRecDemux, p, uniq_id(i, p));
	g_last_delivery.store(now_seconds());
	while (r.step())
		s.take();
	r.finish();
	s.settle();
	s.take();
	// The data thread hands over what the record channel holds: wait until the ring is
	// empty (a stretch is released after its callback), or nothing came for a while.
	// After Ctrl-C too: the input has stopped, and what is already on its way is
	// recorded. The removal of the last PID then hands over the groups' partly filled
	// blocks (several groups get blocks of 100 packets), so the files get everything.
	auto recorded = [&]() {
		uint64_t used = 0;
		for (uint32_t k = 0; k < kRecChannelsPerDemux; k++) {
			ZoSimRecInfo info{};
			if (zo_sim_rec_info(kRecHandleBase | (kRecDemux << 8) | k, &info) == 0)
				used += info.u32Used;
		}
		return used == 0;
	};
	// After Ctrl-C the wait lasts kQuietS at most, however deliveries come.
	const double t_input_end = now_seconds();
	while (!recorded() && now_seconds() - g_last_delivery.load() < kQuietS &&
	       !(g_stop.load() && now_seconds() - t_input_end >= kQuietS))
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// Ctrl-C while a paced recording was still going out: its results are partial too.
	if (g_stop.load() && !in.live() && !g_interruption.set) {
		g_interruption.set = true;
		g_interruption.at_s = static_cast<double>(std::max<int64_t>(r.clock_now, 0)) / 27e6;
		for (auto &g : g_groups)
			if (g->net)
				g_interruption.at_s = g->net->sent_s;
		g_interruption.of_s = in.size() > 0 ? file_stream_span(in.name()) : -1;
	}
	verbose_status(o); // while the groups still record
	for (size_t i = 0; i < g_groups.size(); i++)
		for (uint16_t p : g_groups[i]->pids)
			record_remove_pid(kRecDemux, uniq_id(i, p));
	for (auto &g : g_groups)
		if (g->net)
			g->net->flush();
}

int finish_outputs(const CommonOpts &o)
{
	int rc = kExitOk;
	for (auto &g : g_groups) {
		if (g->module_writer) {
			close_ts_file();
		} else if (g->own == stdout) {
			if (std::fflush(stdout) != 0 && !g_output_closed.load()) {
				if (errno == EPIPE)
					g_output_closed.store(true);
				else if (g->error.empty())
					g->error = std::strerror(errno);
			}
			g->own = nullptr;
		} else if (g->own) {
			if (std::fclose(g->own) != 0 && g->error.empty())
				g->error = std::strerror(errno);
			g->own = nullptr;
		}
		if (g->net) {
			if (g->error.empty())
				g->error = g->net->error;
			g->written.store(g->net->packets);
		}
		// The TS file writer does not report failed writes: compare the file's size.
		if (is_file_path(g->path)) {
			std::ifstream f(g->path, std::ios::binary | std::ios::ate);
			const uint64_t size = f ? static_cast<uint64_t>(f.tellg()) : 0;
			if (g->error.empty() && size != g->written.load() * kTsPacket)
				g->error = fmt::format("{} bytes in the file, {} written", size,
				                       g->written.load() * kTsPacket);
		}
		if (g_output_closed.load())
			continue; // the reader went away: nothing to say
		const std::string what =
		        g->program ? fmt::format("program {}", g->program) : std::string("PIDs");
		if (!g->error.empty()) {
			fmt::print(stderr, "zodemux: {}: cannot write {}: {}\n", what, g->path,
			           g->error);
			rc = kExitStream;
			continue;
		}
		const uint64_t got = g->received.load(), want = g->expected;
		if (got < want) {
			ZoSimCounters c{};
			zo_sim_counters(&c);
			fmt::print(stderr,
			           "zodemux: {}: {} of {} packets were not delivered (the SoC "
			           "dropped {} for a full record ring)\n",
			           what, want - got, want, c.u64RecDropped);
			rc = kExitStream;
		}
		std::fflush(stdout);
		const std::string where =
		        g->net ? fmt::format("{} ({} datagrams)", g->path, g->net->datagrams)
		               : (g->path == "-" ? std::string("standard output") : g->path);
		if (!o.json || o.data_on_stdout)
			fmt::print(stderr, "zodemux: {}: {} packets written to {}\n", what,
			           g->written.load(), where);
		else {
			nlohmann::json j = { { "program", g->program },
				             { "path", g->path },
				             { "packets", g->written.load() },
				             { "pat", g->rewrite_pat ? "program" : "input" } };
			if (g->net)
				j["datagrams"] = g->net->datagrams;
			fmt::print("{}\n", j.dump());
		}
	}
	g_groups.clear();
	g_made.clear();
	return rc;
}

} // namespace

namespace
{

int record_run(const CommonOpts &o, const RecordArgs &a)
{
	if (a.programs.empty() == a.pids.empty())
		usage_error("give either --program or --pid");
	if (a.programs.size() > kGroups)
		usage_error(
		        fmt::format("at most {} programs at once (the record service has {} PID "
		                    "groups)",
		                    kGroups, kGroups));
	std::vector<uint16_t> pids;
	for (const std::string &p : a.pids)
		pids.push_back(static_cast<uint16_t>(parse_number(p, "--pid", kPidMax)));
	const bool several = a.programs.size() > 1;
	if (several && !is_file_path(a.out))
		usage_error(fmt::format("one program at a time to {}", a.out));
	if (a.pace && !is_net(a.out))
		usage_error("--pace is for udp:// and rtp:// outputs");
	if (!several)
		check_writable(a.out);

	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	std::unique_ptr<Input> again;
	if (!a.programs.empty()) {
		Plan plan = scan_then_rewind(*in, s, o);
		again = std::move(plan.again);
		for (const std::string &text : a.programs) {
			const ServiceInfo &sv = find_program(plan.scan, text);
			auto g = std::make_unique<GroupOut>();
			g->program = sv.service_id;
			g->pmt_pid = sv.pmt_pid;
			g->tsid = plan.scan.mux.tsid;
			g->rewrite_pat = !a.keep_pat;
			g->clock_pid = sv.pcr_pid != kPidNull ? sv.pcr_pid : -1;
			g->pids = program_pids(sv);
			g->path = group_path(a.out, sv.service_id, several);
			if (g->pids.size() > kGroupPids)
				stream_error(fmt::format("program {} has {} PIDs; a group holds {}",
				                         sv.service_id, g->pids.size(),
				                         kGroupPids));
			g_groups.push_back(std::move(g));
		}
	} else {
		auto g = std::make_unique<GroupOut>();
		g->pids.push_back(0);
		g->drop_pat = std::find(pids.begin(), pids.end(), 0) == pids.end();
		for (uint16_t p : pids)
			if (std::find(g->pids.begin(), g->pids.end(), p) == g->pids.end())
				g->pids.push_back(p);
		if (g->pids.size() > kGroupPids)
			usage_error(fmt::format("at most {} PIDs (PID 0 included)", kGroupPids));
		g->path = a.out;
		g_groups.push_back(std::move(g));
	}
	for (auto &g : g_groups)
		check_writable(g->path);
	open_outputs(a.pace);
	record_pass(again ? *again : *in, s, o, nullptr);
	bool none = true;
	for (auto &g : g_groups)
		none = none && g->expected == 0;
	if (none)
		stream_error("none of the PIDs to record is in the input");
	return finish_outputs(o);
}

} // namespace

int cmd_record(const CommonOpts &o, const RecordArgs &a)
{
	try {
		return record_run(o, a);
	} catch (...) {
		abandon_outputs();
		throw;
	}
}

// ---- descramble ------------------------------------------------------------------------

namespace
{

struct CwChange {
	bool by_time = false;
	uint64_t index = 0; // packet index
	double time_s = 0;  // stream time
	uint32_t parity = 0;
	uint8_t cw[8];
};

Bytes parse_cw(const std::string &text, const std::string &what)
{
	const Bytes cw = parse_hex(text, what, 8);
	if (cw.size() != 8)
		usage_error(fmt::format("{}: a control word is 8 bytes (16 hex digits), not {}",
		                        what, cw.size()));
	return cw;
}

std::vector<CwChange> read_cw_file(const std::string &path)
{
	std::ifstream f(path);
	if (!f)
		usage_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
	std::vector<CwChange> out;
	std::string line;
	for (int n = 1; std::getline(f, line); n++) {
		const size_t hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		std::istringstream ls(line);
		std::string at, parity, key;
		if (!(ls >> at))
			continue;
		const std::string where = fmt::format("{} line {}", path, n);
		std::string extra;
		if (!(ls >> parity >> key) || (ls >> extra))
			usage_error(
			        fmt::format("{}: expected 'INDEX|SECONDSs even|odd WORD'", where));
		CwChange c;
		if (at.back() == 's') {
			c.by_time = true;
			char *end = nullptr;
			c.time_s = std::strtod(at.c_str(), &end);
			if (end != at.c_str() + at.size() - 1 || c.time_s < 0)
				usage_error(fmt::format("{}: '{}' is not a time", where, at));
		} else {
			c.index = parse_number(at, where, 0xFFFFFFFFu);
		}
		if (parity != "even" && parity != "odd")
			usage_error(fmt::format("{}: parity '{}' is neither even nor odd", where,
			                        parity));
		c.parity = parity == "odd";
		const Bytes cw = parse_cw(key, where);
		std::memcpy(c.cw, cw.data(), 8);
		out.push_back(c);
	}
	if (out.empty())
		usage_error(fmt::format("{}: no control words", path));
	return out;
}

void load_cw(uint32_t parity, const uint8_t *cw)
{
	ca_descr_t d{};
	d.index = kKeySlot;
	d.parity = parity;
	std::memcpy(d.cw, cw, 8);
	zoka_descr_set_cw(&d);
}

// (algo, cipher mode) of zoka_descr_set_mode for each cipher name.
bool algo_of(const std::string &name, s32 &algo, s32 &mode)
{
	static const struct {
		const char *name;
		s32 algo, mode;
	} table[] = { { "csa", 0, 0 },
		      { "aes-ecb", 2, 0 },
		      { "aes-cbc", 2, 1 },
		      { "des-ecb", 1, 0 },
		      { "des-cbc", 1, 1 } };
	for (const auto &t : table)
		if (name == t.name) {
			algo = t.algo;
			mode = t.mode;
			return true;
		}
	return false;
}

} // namespace

namespace
{

int descramble_run(const CommonOpts &o, const DescrambleArgs &a)
{
	if (a.program.empty() == a.pids.empty())
		usage_error("give either --program or --pid");
	s32 algo = 0, mode = 0;
	if (!algo_of(a.algo, algo, mode))
		usage_error(
		        fmt::format("--algo: '{}' is not one of csa, aes-ecb, aes-cbc, des-ecb, "
		                    "des-cbc",
		                    a.algo));
	std::vector<CwChange> changes;
	if (!a.cw_file.empty())
		changes = read_cw_file(a.cw_file);
	Bytes even, odd;
	if (!a.cw_even.empty())
		even = parse_cw(a.cw_even, "--cw-even");
	if (!a.cw_odd.empty())
		odd = parse_cw(a.cw_odd, "--cw-odd");
	if (changes.empty() && even.empty() && odd.empty())
		usage_error("give --cw-even and --cw-odd, or --cw-file");
	std::vector<uint16_t> asked;
	for (const std::string &p : a.pids)
		asked.push_back(static_cast<uint16_t>(parse_number(p, "--pid", kPidMax)));
	check_writable(a.out);

	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	std::unique_ptr<Input> again;
	std::vector<uint16_t> scrambled; // the PIDs the key slot descrambles
	auto g = std::make_unique<GroupOut>();
	g->path = a.out;
	if (!a.program.empty()) {
		Plan plan = scan_then_rewind(*in, s, o);
		again = std::move(plan.again);
		const ServiceInfo &sv = find_program(plan.scan, a.program);
		g->program = sv.service_id;
		g->clock_pid = sv.pcr_pid != kPidNull ? sv.pcr_pid : -1;
		g->pids = program_pids(sv);
		for (const StreamInfo &st : sv.streams)
			scrambled.push_back(st.pid);
	} else {
		g->pids.push_back(0);
		g->drop_pat = std::find(asked.begin(), asked.end(), 0) == asked.end();
		for (uint16_t p : asked)
			if (std::find(g->pids.begin(), g->pids.end(), p) == g->pids.end()) {
				g->pids.push_back(p);
				if (p != 0)
					scrambled.push_back(p);
			}
	}
	if (g->pids.size() > kGroupPids)
		stream_error(fmt::format("{} PIDs; a group holds {}", g->pids.size(), kGroupPids));
	g_groups.push_back(std::move(g));

	// As a consumer playing the program: its streams get filters (and with them the
	// channels the key slot attaches to), then the key slot gets its PIDs, its cipher
	// and its control words.
	for (uint16_t p : scrambled)
		s.start_pes(p);
	for (uint16_t p : scrambled)
		zoka_descr_attach_pid(kKeySlot, p);
	zoka_descr_set_mode(kKeySlot, algo, mode);
	if (!even.empty())
		load_cw(0, even.data());
	if (!odd.empty())
		load_cw(1, odd.data());

	if (a.pace && !is_net(a.out))
		usage_error("--pace is for udp:// and rtp:// outputs");
	open_outputs(a.pace);
	// Scrambled packets of the PIDs to descramble, as they come in.
	std::vector<bool> to_clear(kPidMax + 1, false);
	for (uint16_t p : scrambled)
		to_clear[p] = true;
	uint64_t came_scrambled = 0;
	// Each change is due at a packet (by index or stream time); the feed pauses before
	// that packet's first byte, and the word is loaded once the engine has processed
	// everything before it.
	size_t next = 0;
	std::deque<size_t> due; // changes in the order of their split points
	record_pass(again ? *again : *in, s, o, [&](Runner &r) {
		while (next < changes.size() && !changes[next].by_time &&
		       changes[next].index == 0) {
			load_cw(changes[next].parity, changes[next].cw);
			next++;
		}
		auto counted = r.on_packet;
		auto index = std::make_shared<uint64_t>(0);
		r.on_packet = [&r, &changes, &next, &due, &to_clear, &came_scrambled, counted,
		               index](const uint8_t *p, uint64_t start) {
			counted(p, start);
			if (ts_scrambling(p) && to_clear[ts_pid(p)])
				came_scrambled++;
			while (next < changes.size()) {
				const CwChange &c = changes[next];
				const bool is_due =
				        c.by_time ? (r.clock_now >= 0 &&
				                     static_cast<double>(r.clock_now) / 27e6 >=
				                             c.time_s)
				                  : c.index <= *index;
				if (!is_due)
					break;
				r.splits.push_back(start);
				due.push_back(next++);
			}
			(*index)++;
		};
		r.on_split = [&changes, &due](uint64_t) {
			zo_sim_drain();
			if (due.empty())
				return;
			const CwChange &c = changes[due.front()];
			due.pop_front();
			load_cw(c.parity, c.cw);
		};
	});
	s.stop_all();
	for (uint16_t p : scrambled)
		zoka_descr_attach_pid(-1, p);
	const int rc = finish_outputs(o);
	if (!is_file_path(a.out))
		return rc; // sent away: nothing to look at
	// What is still scrambled, and PES starts that do not look clear, in the output.
	const Bytes out = [&] {
		std::ifstream f(a.out, std::ios::binary);
		return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}();
	uint64_t left = 0, bad_starts = 0;
	for (size_t off = 0; off + kTsPacket <= out.size(); off += kTsPacket) {
		const uint8_t *p = &out[off];
		if (std::find(scrambled.begin(), scrambled.end(), ts_pid(p)) == scrambled.end())
			continue;
		if (ts_scrambling(p))
			left++;
		else if (ts_pusi(p)) {
			const size_t pl = ts_payload_offset(p);
			if (pl + 3 <= kTsPacket &&
			    !(p[pl] == 0 && p[pl + 1] == 0 && p[pl + 2] == 1))
				bad_starts++;
		}
	}
	if (came_scrambled == 0 && !g_stop.load())
		fmt::print(stderr,
		           "zodemux: nothing of {} is scrambled in the input: the output is its "
		           "packets as they came\n",
		           a.program.empty() ? std::string("the PIDs")
		                             : fmt::format("program {}", a.program));
	if (left)
		stream_error(fmt::format("{} packets are still scrambled (no control word of their "
		                         "parity)",
		                         left));
	if (bad_starts)
		stream_error(fmt::format(
		        "{} PES starts are not clear: wrong control word or cipher?", bad_starts));
	return rc;
}

} // namespace

int cmd_descramble(const CommonOpts &o, const DescrambleArgs &a)
{
	try {
		return descramble_run(o, a);
	} catch (...) {
		abandon_outputs();
		throw;
	}
}

// ---- status ---------------------------------------------------------------------------

namespace
{
void discard(u32, u8 *, u32) {}
} // namespace

int cmd_status(const CommonOpts &o, const StatusArgs &a)
{
	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Plan plan = scan_then_rewind(*in, s, o);
	const ServiceInfo *sv = nullptr;
	if (!a.program.empty())
		sv = &find_program(plan.scan, a.program);
	else
		for (const ServiceInfo &x : plan.scan.mux.services)
			if (x.have_pmt) {
				sv = &x;
				break;
			}
	if (!sv)
		stream_error("no program with a PMT in the input");
	// Play the program as a set-top box would: PAT and PMT as sections, the streams as
	// PES, the program recorded (to nowhere) and, when it has CA descriptors, its
	// streams in key slot 0 (no control word); then show the tables while all runs.
	SectionMatch pat;
	pat.mask[0] = 0xFF;
	s.start_section(0, pat, 1000, true);
	SectionMatch pmt = pat;
	pmt.match[0] = 0x02;
	s.start_section(sv->pmt_pid, pmt, 1000, true);
	for (const StreamInfo &st : sv->streams)
		s.start_pes(st.pid);
	const std::vector<uint16_t> pids = program_pids(*sv);
	record_init(kRecDemux, discard, 0);
	for (size_t k = 0; k < pids.size() && k < kGroupPids; k++)
		record_add_pid(kRecDemux, pids[k], uniq_id(0, pids[k]));
	if (!sv->ca.empty())
		for (const StreamInfo &st : sv->streams)
			zoka_descr_attach_pid(kKeySlot, st.pid);
	Runner r(*plan.again, s, o);
	while (r.step())
		s.take();
	r.finish();
	s.settle();
	s.take();
	if (o.json) {
		nlohmann::json j = module_status_json();
		j["program"] = sv->service_id;
		fmt::print("{}\n", j.dump());
	} else {
		fmt::print("{}", module_status());
	}
	for (size_t k = 0; k < pids.size() && k < kGroupPids; k++)
		record_remove_pid(kRecDemux, uniq_id(0, pids[k]));
	if (!sv->ca.empty())
		for (const StreamInfo &st : sv->streams)
			zoka_descr_attach_pid(-1, st.pid);
	return kExitOk;
}

} // namespace zodemux
