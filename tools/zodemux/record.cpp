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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>
#include <zodemux/tsfile.h>
#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_record.h>

#include "commands.h"
#include "runner.h"
#include "scan.h"

namespace zodemux
{

namespace
{

constexpr uint32_t kRecDemux = 0;
constexpr size_t kGroups = 3;     // PID groups of the record service
constexpr size_t kGroupPids = 10; // PID records per group
constexpr size_t kBlockPackets = 100;
constexpr uint32_t kScanTimeoutMs = 5000;
constexpr double kQuietS = 3.0; // after the end: no recorded byte for this long, none comes
constexpr int kKeySlot = 0;

// One group of the record service and its output file. The module has one TS file
// writer: the first group's file goes through it, further groups' files (several
// programs at once) through the tool's own writer.
struct GroupOut {
	std::string path;
	uint16_t program = 0;       // 0: a list of PIDs
	std::vector<uint16_t> pids; // PID 0 first: it opens the group
	bool drop_pat = false;      // PID 0 was not asked for; it only opens the group
	bool module_writer = false;
	FILE *own = nullptr;
	// Packets of its PIDs fed, and delivered by the record service (without the PID 0
	// packets of a group that did not ask for them).
	uint64_t expected = 0;
	std::atomic<uint64_t> received{ 0 };
	std::atomic<uint64_t> written{ 0 }; // packets handed to the writer
	std::string error;
};

std::vector<std::unique_ptr<GroupOut>> g_groups;
std::atomic<double> g_last_delivery{ 0 };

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
	} else if (g.own && std::fwrite(p, 1, n, g.own) != n && g.error.empty()) {
		g.error = std::strerror(errno);
	}
	g.written += n / kTsPacket;
}

void write_group(GroupOut &g, const uint8_t *p, size_t n)
{
	n -= n % kTsPacket;
	if (!g.drop_pat) {
		g.received += n / kTsPacket;
		write_raw(g, p, n);
		return;
	}
	size_t run_start = 0;
	for (size_t off = 0; off < n; off += kTsPacket) {
		if (ts_pid(p + off) != 0)
			g.received++;
		else {
			write_raw(g, p + run_start, off - run_start);
			run_start = off + kTsPacket;
		}
	}
	write_raw(g, p + run_start, n - run_start);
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

// Refuses an output path that cannot be written before anything is read.
void check_writable(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f)
		usage_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
	std::fclose(f);
}

void open_outputs()
{
	for (size_t i = 0; i < g_groups.size(); i++) {
		GroupOut &g = *g_groups[i];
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
	// The data thread hands over what the record channel holds: wait until every group
	// has what it will get (blocks come whole only), or nothing came for a while. After
	// Ctrl-C too: the input has stopped, and what is already on its way is recorded.
	auto complete = [&]() {
		for (auto &g : g_groups) {
			uint64_t want = g->expected;
			if (g_groups.size() > 1)
				want -= want % kBlockPackets;
			if (g->received.load() < want)
				return false;
		}
		return true;
	};
	// After Ctrl-C the wait lasts kQuietS at most, however deliveries come.
	const double t_input_end = now_seconds();
	while (!complete() && now_seconds() - g_last_delivery.load() < kQuietS &&
	       !(g_stop.load() && now_seconds() - t_input_end >= kQuietS))
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	verbose_status(o); // while the groups still record
	for (size_t i = 0; i < g_groups.size(); i++)
		for (uint16_t p : g_groups[i]->pids)
			record_remove_pid(kRecDemux, uniq_id(i, p));
}

int finish_outputs(const CommonOpts &o)
{
	int rc = kExitOk;
	for (auto &g : g_groups) {
		if (g->module_writer) {
			close_ts_file();
		} else if (g->own) {
			if (std::fclose(g->own) != 0 && g->error.empty())
				g->error = std::strerror(errno);
			g->own = nullptr;
		}
		// The TS file writer does not report failed writes: compare the file's size.
		std::ifstream f(g->path, std::ios::binary | std::ios::ate);
		const uint64_t size = f ? static_cast<uint64_t>(f.tellg()) : 0;
		if (g->error.empty() && size != g->written.load() * kTsPacket)
			g->error = fmt::format("{} bytes in the file, {} written", size,
			                       g->written.load() * kTsPacket);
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
			const uint64_t tail = g_groups.size() > 1 ? want % kBlockPackets : 0;
			if (want - got == tail)
				fmt::print(stderr,
				           "zodemux: {}: the last {} packets did not fill a block "
				           "of {} and "
				           "were not delivered by the record service\n",
				           what, tail, kBlockPackets);
			else {
				ZoSimCounters c{};
				zo_sim_counters(&c);
				fmt::print(stderr,
				           "zodemux: {}: {} of {} packets were not delivered (the "
				           "SoC dropped "
				           "{} for a full record ring)\n",
				           what, want - got, want, c.u64RecDropped);
				rc = kExitStream;
			}
		}
		std::fflush(stdout);
		if (!o.json)
			fmt::print(stderr, "zodemux: {}: {} packets written to {}\n", what,
			           g->written.load(), g->path);
		else
			fmt::print("{}\n", nlohmann::json{ { "program", g->program },
			                                   { "path", g->path },
			                                   { "packets", g->written.load() } }
			                           .dump());
	}
	g_groups.clear();
	return rc;
}

} // namespace

int cmd_record(const CommonOpts &o, const RecordArgs &a)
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
	open_outputs();
	record_pass(again ? *again : *in, s, o, nullptr);
	bool none = true;
	for (auto &g : g_groups)
		none = none && g->expected == 0;
	const int rc = finish_outputs(o);
	if (none)
		stream_error("none of the PIDs to record is in the input");
	return rc;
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

int cmd_descramble(const CommonOpts &o, const DescrambleArgs &a)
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

	open_outputs();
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
		r.on_packet = [&r, &changes, &next, &due, counted, index](const uint8_t *p,
		                                                          uint64_t start) {
			counted(p, start);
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
	if (left)
		stream_error(fmt::format("{} packets are still scrambled (no control word of their "
		                         "parity)",
		                         left));
	if (bad_starts)
		stream_error(fmt::format(
		        "{} PES starts are not clear: wrong control word or cipher?", bad_starts));
	return rc;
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
