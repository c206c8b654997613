// zodemux stats: what each PID carries, as the tool counts it from the packets, and
// the drops the SoC counted while the module demultiplexed the stream's tables.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>

#include "commands.h"
#include "psi.h"
#include "runner.h"

namespace zodemux
{

namespace
{

// Counts the packets of each PID while the stream runs through demux 0, then prints shares, bit
// rates and errors with the SoC's own counters, as text or JSON lines. A packet callback gives
// each new PID a slot and adds the packet to a time series, while a second lambda reads the
// delivered PAT sections and opens a filter on each PMT PID they name. The counters are read after
// the session has settled, so the order of the closing calls matters. With a plot path, the series
// becomes an SVG with one line per slot, so the PID list passed along must be in slot order.
constexpr double kBinStartS = 0.1;
// Bounds the memory: 512 bins of 0.1 s cover 51.2 s, after which the width doubles instead of the
// count growing.
constexpr size_t kMaxBins = 512;

// Packets per PID over stream time, in bins that double in width as the stream grows.
class RateSeries
{
      public:
	// The slot must not be negative, since it indexes the bin's row. Rows grow only to the highest
	// slot seen in that bin, so their lengths differ and readers must check the bound.
	void add(int slot, double t)
	{
		// A negative double has no defined conversion to size_t.
		if (t < 0)
			t = 0;
		size_t b = static_cast<size_t>(t / width_);
		// One merge may not be enough after a jump in time. For t = 60.05 one is: 60.05 / 0.1
		// gives bin 600, and after the width becomes 0.2 it gives bin 300.
		while (b >= kMaxBins) {
			merge();
			b = static_cast<size_t>(t / width_);
		}
		if (bins_.size() <= b)
			bins_.resize(b + 1);
		if (bins_[b].size() <= static_cast<size_t>(slot))
			bins_[b].resize(static_cast<size_t>(slot) + 1);
		bins_[b][static_cast<size_t>(slot)]++;
	}
	double width() const { return width_; }
	const std::vector<std::vector<uint32_t>> &bins() const { return bins_; }

      private:
	// Adds neighbouring bins pairwise and doubles the width, so packets already counted keep their
	// place in time and no count is lost.
	void merge()
	{
		// Rounds up so that an odd last bin keeps a place: 5 bins become 3, and bin 4 goes alone
		// into bin 2.
		std::vector<std::vector<uint32_t>> m((bins_.size() + 1) / 2);
		for (size_t i = 0; i < bins_.size(); i++) {
			auto &dst = m[i / 2];
			// The two rows of a pair can differ in length; the sum takes the longer one.
			if (dst.size() < bins_[i].size())
				dst.resize(bins_[i].size());
			for (size_t k = 0; k < bins_[i].size(); k++)
				dst[k] += bins_[i][k];
		}
		bins_.swap(m);
		width_ *= 2;
	}
	double width_ = kBinStartS;
	std::vector<std::vector<uint32_t>> bins_;
};

std::string rate_text(double bps)
{
	if (bps >= 1e6)
		return fmt::format("{:.2f} Mb/s", bps / 1e6);
	return fmt::format("{:.1f} kb/s", bps / 1e3);
}

// Works one character at a time, so an ampersand it has written is not escaped again. The plot
// title holds the input's name, where a bare & or < would make the SVG malformed.
std::string xml_escape(const std::string &in)
{
	std::string out;
	for (char c : in) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

// Element k of pids names slot k of every bin. The whole document is built in memory and written
// in one call.
void write_svg(const std::string &path, const RateSeries &series, const std::vector<uint16_t> &pids,
               const std::string &title)
{
	FILE *f = std::fopen(path.c_str(), "w");
	if (!f)
		usage_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
	const auto &bins = series.bins();
	const double w = 900, h = 420, left = 70, right = 170, top = 40, bottom = 50;
	const double pw = w - left - right, ph = h - top - bottom;
	// At least one bin width, so an empty series does not lead to a division by zero below.
	const double secs =
	        std::max(series.width() * static_cast<double>(bins.size()), series.width());
	// Starting at 1 keeps the scaling by ymax defined when there are no packets. The peak is a
	// bin's packets in bits over its width: 100 packets in 0.1 s are 100 * 188 * 8 / 0.1 = 1504000
	// b/s.
	double ymax = 1;
	for (const auto &b : bins)
		for (uint32_t c : b)
			ymax = std::max(ymax, c * 188.0 * 8 / series.width());
	std::string out =
	        fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
	                    "font-family=\"sans-serif\" font-size=\"12\">\n"
	                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
	                    "<text x=\"{}\" y=\"22\" font-size=\"15\">{}</text>\n",
	                    w, h, left, xml_escape(title));
	// Axes with a few ticks.
	out += fmt::format("<g stroke=\"#444\"><line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>"
	                   "<line x1=\"{0}\" y1=\"{2}\" x2=\"{3}\" y2=\"{2}\"/></g>\n",
	                   left, top, top + ph, left + pw);
	for (int i = 0; i <= 5; i++) {
		// SVG y grows downwards, so values are subtracted from the bottom edge: i = 0 lies at 370
		// and i = 5 at 40.
		const double y = top + ph - ph * i / 5.0;
		out += fmt::format(
		        "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
		        "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
		        left, y, left + pw, y, left - 6, y + 4, rate_text(ymax * i / 5.0));
		const double x = left + pw * i / 5.0;
		out += fmt::format(
		        "<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{:.1f} s</text>\n", x,
		        top + ph + 18, secs * i / 5.0);
	}
	out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">stream time</text>\n",
	                   left + pw / 2, h - 8);
	static const char *colours[] = { "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
		                         "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf" };
	for (size_t k = 0; k < pids.size(); k++) {
		const char *col = colours[k % (sizeof(colours) / sizeof(colours[0]))];
		std::string pts;
		for (size_t b = 0; b < bins.size(); b++) {
			// A short row means that this PID had no packet in the bin, which is drawn as zero.
			const uint32_t c = k < bins[b].size() ? bins[b][k] : 0;
			const double rate = c * 188.0 * 8 / series.width();
			// Points sit in the middle of their bin: with 4 bins the first is at 70 + 660 * 0.5 /
			// 4 = 152.5.
			const double x =
			        left + pw * (static_cast<double>(b) + 0.5) * series.width() / secs;
			const double y = top + ph - ph * rate / ymax;
			pts += fmt::format("{:.1f},{:.1f} ", x, y);
		}
		out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
		                   "points=\"{}\"/>\n",
		                   col, pts);
		const double ly = top + 14 + 16 * static_cast<double>(k);
		out += fmt::format(
		        "<rect x=\"{}\" y=\"{:.0f}\" width=\"12\" height=\"3\" fill=\"{}\"/>"
		        "<text x=\"{}\" y=\"{:.0f}\">PID {}</text>\n",
		        left + pw + 15, ly - 4, col, left + pw + 32, ly, pid_str(pids[k]));
	}
	out += "</svg>\n";
	// The file is closed whether or not the write succeeded, and fclose is checked too because
	// buffered data may fail only there.
	const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
	if (std::fclose(f) != 0 || !ok)
		stream_error(fmt::format("cannot write {}", path));
}

} // namespace

int cmd_stats(const CommonOpts &o, const StatsArgs &a)
{
	// Append mode leaves an existing plot's content alone; write_svg truncates it only once the
	// results are in.
	if (!a.plot.empty()) {
		// Refuse an unwritable plot path before reading the stream.
		FILE *f = std::fopen(a.plot.c_str(), "a");
		if (!f)
			usage_error(
			        fmt::format("cannot write {}: {}", a.plot, std::strerror(errno)));
		std::fclose(f);
	}
	auto in = Input::open(o.input);
	Session s(o.verbose, in->live());
	Runner r(*in, s, o);

	// The module demultiplexes the stream's tables, CRC checked, as a receiver would:
	// the SoC's CRC and ring counters then tell what it lost.
	SectionMatch any;
	// The match has an all-zero mask, so no bit is compared and sections of any table id on the
	// PID pass.
	const int pat_id = s.start_section(0x0000, any, 0, true);
	for (uint16_t pid : { 0x0001, 0x0010, 0x0011, 0x0012, 0x0014 })
		s.start_section(pid, any, 0, true);
	std::vector<uint16_t> pmt_pids;
	TableCollector pat;

	RateSeries series;
	// Maps a PID to its slot, -1 until first seen; slot_pid is the inverse. PIDs arriving as
	// 0x100, 0x000, 0x100 get slots 0, 1, 0.
	std::vector<int> slot(kPidMax + 1, -1);
	std::vector<uint16_t> slot_pid;
	uint64_t first_pcr_index = 0, last_pcr_index = 0;
	int64_t last_clock = -1;
	r.on_packet = [&](const uint8_t *p, uint64_t) {
		const uint16_t pid = ts_pid(p);
		if (slot[pid] < 0) {
			slot[pid] = static_cast<int>(slot_pid.size());
			slot_pid.push_back(pid);
		}
		// Packets seen before the clock is known count at time 0. The clock runs at 27 MHz, hence
		// the divisor.
		const double t = r.clock_now < 0 ? 0 : static_cast<double>(r.clock_now) / 27e6;
		series.add(slot[pid], t);
		// Notes the packet index at the first and the latest change of the clock; the multiplex
		// rate is computed between these two points.
		if (static_cast<int>(pid) == r.clock_pid && r.clock_now != last_clock) {
			if (last_clock < 0)
				first_pcr_index = r.framer.packets;
			last_pcr_index = r.framer.packets;
			last_clock = r.clock_now;
		}
	};
	// Takes every delivery, so the queue does not grow, but acts only on PAT sections. The
	// multiplex is rebuilt from all sections collected so far, and pmt_pids keeps programs that
	// share a PMT PID from starting a second filter.
	auto drain = [&]() {
		for (const Delivery &d : s.take()) {
			if (d.id != pat_id || !pat.add(d.data))
				continue;
			Multiplex m;
			std::vector<Bytes> secs;
			for (auto &kv : pat.sections)
				secs.push_back(kv.second);
			m.apply_pat(secs);
			for (const ServiceInfo &sv : m.services) {
				if (std::find(pmt_pids.begin(), pmt_pids.end(), sv.pmt_pid) !=
				    pmt_pids.end())
					continue;
				pmt_pids.push_back(sv.pmt_pid);
				s.start_section(sv.pmt_pid, any, 0, true);
			}
		}
	};
	// Draining after each step opens the PMT filters while the stream is still being fed.
	while (r.step())
		drain();
	r.finish();
	s.settle();
	drain();
	verbose_status(o);
	r.check_ts();

	ZoSimCounters soc{};
	zo_sim_counters(&soc);
	const uint64_t total = r.framer.packets;
	const double span = last_clock > 0 ? static_cast<double>(last_clock) / 27e6 : 0;
	// Packets between the first and last clock change, in bits per second: 20000 packets over 2 s
	// give 20000 * 188 * 8 / 2 = 15.04 Mb/s. It stays 0 without a usable clock, which prints as
	// "-" or null.
	const double mux_rate =
	        span > 0 ? static_cast<double>(last_pcr_index - first_pcr_index) * 188 * 8 / span
	                 : 0;
	// Sorted copy for the table; slot_pid itself must keep slot order for the plot.
	std::vector<uint16_t> order = slot_pid;
	std::sort(order.begin(), order.end());
	if (!o.json) {
		fmt::print("{:<8} {:>10} {:>7} {:>12} {:>7} {:>10} {:>6} {:>6}\n", "PID", "packets",
		           "share", "bit rate", "CC err", "scrambled", "TEI", "PCRs");
	}
	for (uint16_t pid : order) {
		const PidInfo &pi = r.pids()[pid];
		const double share =
		        total ? static_cast<double>(pi.packets) / static_cast<double>(total) : 0;
		if (o.json) {
			nlohmann::json j;
			j["pid"] = pid;
			j["packets"] = pi.packets;
			j["share"] = share;
			// A PID's rate is its share of the multiplex rate: 25% of 15.04 Mb/s is 3.76 Mb/s.
			// Both arms are json objects because the conditional needs one common type.
			j["bitrate"] = mux_rate > 0 ? nlohmann::json(share * mux_rate)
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
		j["bitrate"] = mux_rate > 0 ? nlohmann::json(mux_rate) : nlohmann::json(nullptr);
		j["duration_s"] = span;
		j["sync_loss_bytes"] = r.framer.sync_loss;
		j["truncated_bytes"] = r.truncated();
		j["soc"] = { { "packets", soc.u64Packets },
			     { "ring_full", soc.u64DropRingFull },
			     { "crc_errors", soc.u64CrcErrors },
			     { "tei", soc.u64Tei },
			     { "sync_loss_bytes", soc.u64SyncLoss },
			     { "cc_errors", soc.u64CcErrors } };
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
	if (!a.plot.empty()) {
		write_svg(a.plot, series, slot_pid,
		          fmt::format("bit rate per PID: {}", in->name()));
		// Pushes the table out before the message on stderr, so the two appear in order on a
		// shared terminal.
		std::fflush(stdout);
		if (!o.json)
			fmt::print(stderr, "zodemux: plot written to {}\n", a.plot);
	}
	return kExitOk;
}

} // namespace zodemux
