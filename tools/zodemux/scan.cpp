#include "scan.h"

#include <fmt/format.h>

namespace zodemux
{

namespace
{

constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidCat = 0x0001;
constexpr uint16_t kPidNit = 0x0010;
constexpr uint16_t kPidSdt = 0x0011;
constexpr uint8_t kTablePat = 0x00;
constexpr uint8_t kTableCat = 0x01;
constexpr uint8_t kTablePmt = 0x02;
constexpr uint8_t kTableNit = 0x40;
constexpr uint8_t kTableSdt = 0x42;

SectionMatch table_match(uint8_t table)
{
	SectionMatch m;
	m.match[0] = table;
	m.mask[0] = 0xFF;
	return m;
}

// A PMT filter also matches the program number (section bytes 3 and 4).
SectionMatch pmt_match(uint16_t program)
{
	SectionMatch m = table_match(kTablePmt);
	m.match[1] = static_cast<uint8_t>(program >> 8);
	m.match[2] = static_cast<uint8_t>(program);
	m.mask[1] = m.mask[2] = 0xFF;
	return m;
}

struct Pending {
	std::string what;
	int id = -1;
	double started = -1; // ms on the scan's clock; -1 until the clock runs
	bool done = false;
	TableCollector table;
	uint16_t service = 0;
};

} // namespace

ScanResult run_scan(Runner &r, Session &s, uint32_t timeout_ms, bool names)
{
	ScanResult res;
	const bool live = s.live();
	const double t0 = now_seconds();
	// Files: stream time from the PCR; live inputs: wall-clock time.
	auto clock_ms = [&]() -> double {
		if (live)
			return (now_seconds() - t0) * 1000.0;
		return r.clock_now < 0 ? -1 : static_cast<double>(r.clock_now) / 27000.0;
	};
	std::vector<Pending> tables;
	auto start = [&](const std::string &what, uint16_t pid, const SectionMatch &m,
	                 uint16_t service) {
		Pending p;
		p.what = what;
		p.id = s.start_section(pid, m, timeout_ms, true);
		p.started = clock_ms();
		p.service = service;
		tables.push_back(std::move(p));
	};
	start("PAT", kPidPat, table_match(kTablePat), 0);
	if (names) {
		start("SDT", kPidSdt, table_match(kTableSdt), 0);
		start("CAT", kPidCat, table_match(kTableCat), 0);
	}
	bool nit_started = !names;

	auto finish_table = [&](Pending &p) {
		p.done = true;
		s.stop(p.id);
	};
	auto handle = [&](const Delivery &d) {
		for (size_t i = 0; i < tables.size(); i++) {
			Pending &p = tables[i];
			if (p.id != d.id || p.done)
				continue;
			if (!p.table.add(d.data))
				return;
			std::vector<Bytes> secs;
			for (auto &kv : p.table.sections)
				secs.push_back(kv.second);
			finish_table(p);
			if (p.what == "PAT") {
				res.pat_found = true;
				res.mux.apply_pat(secs);
				for (const ServiceInfo &sv : res.mux.services)
					start(fmt::format("PMT of service {}", sv.service_id),
					      sv.pmt_pid, pmt_match(sv.service_id), sv.service_id);
				if (!nit_started) {
					nit_started = true;
					const uint16_t nit =
					        res.mux.network_pid >= 0
					                ? static_cast<uint16_t>(res.mux.network_pid)
					                : kPidNit;
					start("NIT", nit, table_match(kTableNit), 0);
				}
			} else if (p.what == "SDT") {
				res.mux.apply_sdt(secs);
			} else if (p.what == "NIT") {
				res.mux.apply_nit(secs);
			} else if (p.what == "CAT") {
				res.mux.apply_cat(secs);
			} else {
				res.mux.apply_pmt(secs[0]);
			}
			return; // tables may have grown: p is no longer valid
		}
	};
	auto all_done = [&]() {
		for (const Pending &p : tables)
			if (!p.done)
				return false;
		return res.pat_found;
	};
	auto check_timeouts = [&]() {
		const double now = clock_ms();
		if (now < 0)
			return;
		for (Pending &p : tables) {
			if (p.done)
				continue;
			if (p.started < 0)
				p.started = now;
			else if (now - p.started >= timeout_ms) {
				res.timed_out.push_back(p.what);
				finish_table(p);
			}
		}
	};

	// The feed pauses after each packet of the PAT until what it completed is handled,
	// so that the PMT and NIT filters it calls for are there before the tables that
	// follow it (in a short stream each may come once).
	auto saved_packet = r.on_packet;
	auto saved_split = r.on_split;
	r.on_packet = [&](const uint8_t *p, uint64_t at) {
		if (!res.pat_found && ts_pid(p) == kPidPat)
			r.splits.push_back(at + kTsPacket);
		if (saved_packet)
			saved_packet(p, at);
	};
	r.on_split = [&](uint64_t at) {
		if (saved_split)
			saved_split(at);
		if (!live)
			s.settle();
		for (const Delivery &d : s.take())
			handle(d);
	};

	// Live inputs: once a second, on stderr, the tables still waited for.
	double next_waiting = 1.0;
	auto say_waiting = [&]() {
		const double el = now_seconds() - t0;
		if (!live || el < next_waiting)
			return;
		next_waiting = el + 1.0;
		std::string list;
		for (const Pending &p : tables)
			if (!p.done)
				list += (list.empty() ? "" : ", ") + p.what;
		if (!list.empty())
			fmt::print(stderr,
			           "zodemux: scan: {:.0f} s, waiting for {} (time-out {} ms)\n", el,
			           list, timeout_ms);
	};

	bool more = true;
	while (more && !all_done()) {
		say_waiting();
		more = r.step();
		if (!live)
			s.settle(); // everything up to this point of the stream is delivered
		for (const Delivery &d : s.take())
			handle(d);
		if (!live && !res.pat_found && r.framer.packets == 0 && r.bytes() >= (1u << 20))
			break; // a megabyte without a packet: not a transport stream
		check_timeouts();
		if (g_stop.load())
			break;
	}
	if (!more || g_stop.load())
		r.finish();
	s.settle();
	for (const Delivery &d : s.take())
		handle(d);
	// What never completed before the input ended counts as timed out.
	for (Pending &p : tables)
		if (!p.done) {
			res.timed_out.push_back(p.what);
			finish_table(p);
		}
	r.on_packet = saved_packet;
	r.on_split = saved_split;
	// Every table waited for in vain is named, the optional ones (NIT, CAT) too: a
	// reader cannot tell "not carried" from "not seen in time" otherwise.
	return res;
}

nlohmann::json scan_json(const ScanResult &res)
{
	const Multiplex &m = res.mux;
	auto known = [](int v) { return v >= 0 ? nlohmann::json(v) : nlohmann::json(nullptr); };
	nlohmann::json t;
	t["transport_stream_id"] = known(m.tsid);
	t["original_network_id"] = known(m.original_network_id);
	t["network_pid"] = known(m.network_pid);
	t["network_id"] = known(m.network_id);
	t["network_name"] =
	        m.have_network_name ? nlohmann::json(m.network_name) : nlohmann::json(nullptr);
	t["emm"] = nullptr;
	if (m.have_cat) {
		t["emm"] = nlohmann::json::array();
		for (const EmmInfo &e : m.emm)
			t["emm"].push_back(
			        { { "system_id", e.system_id }, { "emm_pid", e.emm_pid } });
	}
	t["services"] = m.services.size();
	t["timed_out"] = res.timed_out;
	return { { "transport_stream", t } };
}

std::string scan_text(const ScanResult &res)
{
	const Multiplex &m = res.mux;
	std::string out = fmt::format("transport stream {}, {} service{}", m.tsid,
	                              m.services.size(), m.services.size() == 1 ? "" : "s");
	if (m.have_network_name)
		out += fmt::format(", network \"{}\"", m.network_name);
	if (m.network_id >= 0)
		out += fmt::format(" (network id {})", m.network_id);
	out += "\n";
	for (const EmmInfo &e : m.emm)
		out += fmt::format("EMM PID {}  CA system 0x{:04x}\n", pid_str(e.emm_pid),
		                   e.system_id);
	for (const ServiceInfo &sv : m.services)
		out += service_text(sv);
	if (!res.timed_out.empty()) {
		std::string list;
		for (const std::string &t : res.timed_out)
			list += (list.empty() ? "" : ", ") + t;
		out += fmt::format("timed out: {}\n", list);
	}
	return out;
}

} // namespace zodemux
