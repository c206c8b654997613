// The tables command: every PSI/SI table of the stream decoded, from section filters of
// the module on the PIDs that carry them and on each PMT PID the PAT names.
#include <map>
#include <set>

#include <fmt/format.h>

#include "commands.h"
#include "input.h"
#include "runner.h"
#include "session.h"
#include "si_decode.h"

namespace zodemux
{

namespace
{

constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidCat = 0x0001;
constexpr uint16_t kPidNit = 0x0010; // NIT, ST
constexpr uint16_t kPidSdt = 0x0011; // SDT, BAT, ST
constexpr uint16_t kPidEit = 0x0012;
constexpr uint16_t kPidTdt = 0x0014; // TDT, TOT, ST
constexpr int kTablePat = 0x00;
constexpr int kTableCat = 0x01;
constexpr int kTablePmt = 0x02;
constexpr int kAnyTable = -1;
constexpr size_t kTsHeader = 4;

} // namespace

int cmd_tables(const CommonOpts &o, const TablesArgs &a)
{
	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);
	std::map<int, uint16_t> pid_of; // filter id -> PID
	std::set<uint16_t> watched;
	bool warned = false;
	auto watch = [&](uint16_t pid, int table) {
		if (!watched.insert(pid).second)
			return;
		SectionMatch m;
		if (table != kAnyTable) {
			m.match[0] = static_cast<uint8_t>(table);
			m.mask[0] = 0xFF;
		}
		// No CRC check in the module: a section that fails it is shown as such.
		try {
			pid_of[s.start_section(pid, m, 0, false)] = pid;
		} catch (const ToolError &e) {
			if (!warned)
				fmt::print(stderr,
				           "zodemux tables: warning: PID {} not watched: {}\n",
				           pid_str(pid), e.what());
			warned = true;
		}
	};
	watch(kPidPat, kTablePat);
	watch(kPidCat, kTableCat);
	watch(kPidNit, kAnyTable);
	watch(kPidSdt, kAnyTable);
	watch(kPidEit, kAnyTable);
	watch(kPidTdt, kAnyTable);

	std::set<std::string> seen;
	uint64_t shown = 0, bad = 0;
	auto handle = [&](const Delivery &d) {
		const auto it = pid_of.find(d.id);
		if (it == pid_of.end())
			return;
		const uint16_t pid = it->second;
		const OrderedJson j = decode_section(d.data, pid);
		const bool ok = !j.contains("error");
		if (!ok)
			bad++;
		// A section that failed to decode is shown every time; it names no version.
		if (a.changes && ok && !seen.insert(section_version_key(d.data, pid)).second)
			return;
		if (ok && pid == kPidPat && j.value("table_id", 0xFFu) == kTablePat)
			for (const OrderedJson &p : j["programs"])
				watch(p["pid"].get<uint16_t>(),
				      p["program_number"].get<uint16_t>() == 0 ? kAnyTable
				                                               : kTablePmt);
		shown++;
		if (o.json)
			fmt::print("{}\n", j.dump());
		else
			fmt::print("{}", decoded_text(j));
	};
	auto drain = [&]() {
		for (const Delivery &d : s.take())
			handle(d);
		std::fflush(stdout);
	};
	// The feed pauses after a packet of the PAT until what it completed is decoded, so
	// that the PMT filters it calls for are there before the PMTs that follow it. A
	// packet that repeats the last one (its counter aside) can call for nothing new.
	Bytes last_pat;
	r.on_packet = [&](const uint8_t *p, uint64_t start) {
		if (ts_pid(p) != kPidPat)
			return;
		const Bytes payload(p + kTsHeader, p + kTsPacket);
		if (payload == last_pat)
			return;
		last_pat = payload;
		r.splits.push_back(start + kTsPacket);
	};
	r.on_split = [&](uint64_t) {
		if (!in->live())
			s.settle();
		drain();
	};
	bool more = true;
	while (more) {
		more = r.step();
		if (!in->live())
			s.settle(); // what is fed so far is decoded before more comes
		drain();
	}
	r.finish();
	s.settle();
	drain();
	verbose_status(o);
	s.stop_all();
	if (bad)
		fmt::print(stderr,
		           "zodemux tables: {} section{} failed the CRC or did not decode\n", bad,
		           bad == 1 ? "" : "s");
	if (shown == 0) {
		r.check_ts();
		stream_error("no PSI/SI section found");
	}
	return kExitOk;
}

} // namespace zodemux
