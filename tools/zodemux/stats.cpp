// zodemux stats: what each PID carries, as the tool counts it from the packets, and
// the drops the SoC counted while the module demultiplexed the stream's tables.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>

#include "commands.h"
#include "plot.h"
#include "psi.h"
#include "runner.h"

namespace zodemux
{

namespace
{

// Units are decimal: 3,760,000 gives "3.76 Mb/s" and 64,000 gives "64.0 kb/s". The unit is chosen
// before rounding, so 999,999 still prints as "1000.0 kb/s".
std::string rate_text(double bps)
{
	if (bps >= 1e6)
		return fmt::format("{:.2f} Mb/s", bps / 1e6);
	return fmt::format("{:.1f} kb/s", bps / 1e3);
}

} // namespace

// Two counts run side by side: on_packet sees each packet the tool frames, while drain takes the
// sections the module delivers. The report is printed only once the input has ended and the last
// sections are drained.
int cmd_stats(const CommonOpts &o, const StatsArgs &a)
{
	if (a.window_s > 0 && a.plot.empty())
		usage_error("--window needs --plot");
	// An unwritable plot path is refused before the stream is read.
	std::unique_ptr<PlotTarget> plot;
	if (!a.plot.empty())
		plot = std::make_unique<PlotTarget>(a.plot);
	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);

	// The module demultiplexes the stream's tables, CRC checked, as a receiver would:
	// the SoC's CRC and ring counters then tell what it lost.
	SectionMatch any;
	// The id is kept because drain tells PAT sections from all others by it.
	const int pat_id = s.start_section(0x0000, any, 0, true);
	for (uint16_t pid : { 0x0001, 0x0010, 0x0011, 0x0012, 0x0014 })
		s.start_section(pid, any, 0, true);
	std::vector<uint16_t> pmt_pids;
	TableCollector pat;

	RateRecorder rates;
	StreamTables tables;
	std::vector<bool> seen(kPidMax + 1, false);
	std::vector<uint16_t> seen_pids;
	uint64_t first_pcr_index = 0, last_pcr_index = 0;
	// -1 means no clock value has been seen yet; 0 is a valid one.
	int64_t last_clock = -1;
	const bool live = in->live();
	r.on_packet = [&](const uint8_t *p, uint64_t at) {
		const uint16_t pid = ts_pid(p);
		// Until a PAT is handled the feed of a file pauses after each PAT packet, so
		// that the PMT filters it calls for start before the PMTs that follow it.
		if (!live && pmt_pids.empty() && pid == 0x0000)
			r.splits.push_back(at + kTsPacket);
		// Each PID enters seen_pids once, so the report has one row per PID.
		if (!seen[pid]) {
			seen[pid] = true;
			seen_pids.push_back(pid);
		}
		// True only for a packet of the clock PID that moved the clock on; other packets reach the
		// recorder with -1 as their time.
		const bool clock =
		        static_cast<int>(pid) == r.clock_pid && r.clock_now != last_clock;
		if (plot)
			rates.packet(p, clock ? r.clock_now : -1);
		if (clock) {
			// The first index stays fixed while the last one moves on, so their difference is the
			// number of packets between the first and last clock values.
			if (last_clock < 0)
				first_pcr_index = r.framer.packets;
			last_pcr_index = r.framer.packets;
			last_clock = r.clock_now;
		}
	};
	auto drain = [&]() {
		for (const Delivery &d : s.take()) {
			if (d.id != pat_id) {
				tables.section(d.data);
				continue;
			}
			if (!pat.add(d.data))
				continue;
			// The services are worked out afresh from all PAT sections collected so far, while
			// pmt_pids lasts for the whole run.
			Multiplex m;
			std::vector<Bytes> secs;
			for (auto &kv : pat.sections)
				secs.push_back(kv.second);
			m.apply_pat(secs);
			tables.pat(secs);
			for (const ServiceInfo &sv : m.services) {
				// Services may share a PMT PID and a later PAT may name it again; it still gets a
				// single filter.
				if (std::find(pmt_pids.begin(), pmt_pids.end(), sv.pmt_pid) !=
				    pmt_pids.end())
					continue;
				pmt_pids.push_back(sv.pmt_pid);
				s.start_section(sv.pmt_pid, any, 0, true);
			}
		}
	};
	// Settling comes first, so that the PAT section just fed is there for drain to take.
	r.on_split = [&](uint64_t) {
		s.settle();
		drain();
	};
	while (r.step())
		drain();
	// Finishing the input can still complete sections, hence one more settle and drain before the
	// SoC counters are read.
	r.finish();
	s.settle();
	drain();
	verbose_status(o);
	r.check_ts();

	ZoSimCounters soc{};
	zo_sim_counters(&soc);
	const uint64_t total = r.framer.packets;
	// The clock runs at 27 MHz and its last value is taken as the elapsed time: 270,000,000 is 10
	// s. With no clock, or only a zero one, the span is 0 and rates are reported as unknown.
	const double span = last_clock > 0 ? static_cast<double>(last_clock) / 27e6 : 0;
	// 100,000 packets over 10 s give 100,000 * 188 * 8 / 10 = 15,040,000 bit/s. Packets outside
	// the two clock values count in the total but not here.
	const double mux_rate =
	        span > 0 ? static_cast<double>(last_pcr_index - first_pcr_index) * 188 * 8 / span
	                 : 0;
	std::vector<uint16_t> order = seen_pids;
	std::sort(order.begin(), order.end());
	if (!o.json) {
		fmt::print("{:<8} {:>10} {:>7} {:>12} {:>7} {:>10} {:>6} {:>6}\n", "PID", "packets",
		           "share", "bit rate", "CC err", "scrambled", "TEI", "PCRs");
	}
	for (uint16_t pid : order) {
		const PidInfo &pi = r.pids()[pid];
		// A PID's rate is its share of the mux rate, an average over the stream: 0.25 of 15.04
		// Mb/s is 3.76 Mb/s.
		const double share =
		        total ? static_cast<double>(pi.packets) / static_cast<double>(total) : 0;
		if (o.json) {
			nlohmann::json j;
			j["pid"] = pid;
			j["packets"] = pi.packets;
			j["share"] = share;
			// An unknown rate is null, so that it cannot be mistaken for a rate of zero.
			j["bitrate"] = mux_rate > 0 ? nlohmann::json(std::llround(share * mux_rate))
			                            : nlohmann::json(nullptr);
			j["cc_errors"] = pi.cc_errors;
			j["scrambled"] = pi.scrambled;
			j["tei"] = pi.tei;
			j["pcrs"] = pi.pcrs;
			fmt::print("{}\n", j.dump());
		} else {
			fmt::print("{:<8} {:>10} {:>6.2f}% {:>12} {:>7} {:>10} {:>6} {:>6}\n",
			           pid_str(pid), pi.packets, share * 100,
			           mux_rate > 0 ? rate_text(share * mux_rate) : "-", pi.cc_errors,
			           pi.scrambled, pi.tei, pi.pcrs);
		}
	}
	if (o.json) {
		nlohmann::json j;
		j["packets"] = total;
		j["bitrate"] = mux_rate > 0 ? nlohmann::json(std::llround(mux_rate))
		                            : nlohmann::json(nullptr);
		j["duration_s"] = span;
		j["sync_loss_bytes"] = r.framer.sync_loss;
		j["truncated_bytes"] = r.truncated();
		j["soc"] = { { "packets", soc.u64Packets },
			     { "ring_full", soc.u64DropRingFull },
			     { "crc_errors", soc.u64CrcErrors },
			     { "tei", soc.u64Tei },
			     { "sync_loss_bytes", soc.u64SyncLoss },
			     { "cc_errors", soc.u64CcErrors } };
		// The "totals" key sets this last line apart from the per-PID objects before it.
		fmt::print("{}\n", nlohmann::json{ { "totals", j } }.dump());
	} else {
		fmt::print("{:<8} {:>10} {:>6.2f}% {:>12}\n", "total", total, 100.0,
		           mux_rate > 0 ? rate_text(mux_rate) : "-");
		fmt::print("stream time {:.2f} s; {} bytes skipped to regain sync\n", span,
		           r.framer.sync_loss);
		fmt::print("SoC: {} packets, dropped: ring full {}, CRC {}, TEI {}, sync loss {} "
		           "bytes; "
		           "CC errors {}\n",
		           soc.u64Packets, soc.u64DropRingFull, soc.u64CrcErrors, soc.u64Tei,
		           soc.u64SyncLoss, soc.u64CcErrors);
	}
	if (plot) {
		PlotOptions po;
		po.window_s = a.window_s > 0 ? a.window_s : 1.0;
		po.title = fmt::format("bit rate per PID: {}", in->name());
		const std::string done = write_rate_plot(*plot, rates, tables.multiplex(), po);
		// The report is flushed first so that it precedes the stderr message when both go to one
		// terminal.
		std::fflush(stdout);
		if (!o.json)
			fmt::print(stderr, "zodemux: {}\n", done);
	}
	return kExitOk;
}

} // namespace zodemux
