/*
 * Turns a packet stream into an SVG line chart of bit rate over time, one line per PID. While the
 * stream is read, RateRecorder counts packets by position rather than by time and notes separately
 * which packet index belongs to which time; StreamTables keeps the sections that later name the
 * PIDs. write_rate_plot, called once the last packet is in, joins the two: it maps packet indexes
 * to seconds, spreads the counts over equal time steps, slides a window across them and writes the
 * file. Bins and time stamps are thinned as they fill up, so a long stream costs resolution, not
 * memory.
 */
#include "plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

namespace zodemux
{

namespace
{

constexpr size_t kMaxBins = 2048;     // packet bins; pairs merge beyond this
constexpr uint64_t kFirstBin = 16;    // packets per bin at the start
constexpr size_t kMaxAnchors = 65536; // time stamps kept; every other one goes beyond
constexpr double kAnchorGapS = 0.05;  // time stamps closer than this add nothing
constexpr double kMaxWindows = 512;   // a longer stream gets a longer window
constexpr size_t kShownPids = 20;     // the largest PIDs drawn; the rest summed as other
constexpr int kSubBins = 4;           // a window is this many steps of the line
constexpr int64_t kPtsWrap = int64_t(1) << 33;
constexpr int64_t kPtsJump = 90000; // one second at 90 kHz
constexpr double kPacketBits = 188.0 * 8;

// Twenty colours that stay apart from each other on white (Kelly's list, without white
// and black, reordered so that the first ones differ most).
const char *const kColours[] = { "#0067a5", "#be0032", "#008856", "#f38400", "#875692",
	                         "#882d17", "#e68fac", "#848482", "#8db600", "#604e97",
	                         "#f6a600", "#b3446c", "#2b3d26", "#a1caf1", "#e25822",
	                         "#654522", "#c2b280", "#f99379", "#dcd300", "#f3c300" };
constexpr size_t kColourCount = sizeof(kColours) / sizeof(kColours[0]);
static_assert(kColourCount >= kShownPids, "one colour per PID drawn");
// Ranks 1-7 solid, 8-14 dashed, 15-20 dotted: neighbours in the legend differ twice.
const char *dash_of(size_t rank)
{
	if (rank < 7)
		return "";
	if (rank < 14)
		return "7 3";
	return "2 2";
}

// The double quote is escaped too, so the result fits both element text and attributes in double
// quotes; an apostrophe passes unchanged.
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

// The unit is chosen before rounding, so 999990 b/s reads "1000.0 kb/s" and not "1.00 Mb/s".
std::string rate_text(double bps)
{
	if (bps >= 1e6)
		return fmt::format("{:.2f} Mb/s", bps / 1e6);
	return fmt::format("{:.1f} kb/s", bps / 1e3);
}

std::string short_type(uint8_t type)
{
	switch (type) {
	case 0x01:
		return "MPEG-1 video";
	case 0x02:
		return "MPEG-2 video";
	case 0x03:
		return "MPEG-1 audio";
	case 0x04:
		return "MPEG-2 audio";
	case 0x05:
		return "private sections";
	case 0x06:
		return "private PES";
	case 0x0F:
		return "AAC audio";
	case 0x10:
		return "MPEG-4 video";
	case 0x11:
		return "AAC (LATM) audio";
	case 0x15:
		return "metadata";
	case 0x1B:
		return "H.264 video";
	case 0x24:
		return "HEVC video";
	case 0x81:
		return "AC-3 audio";
	case 0x86:
		return "SCTE 35";
	case 0x87:
		return "E-AC-3 audio";
	default:
		return fmt::format("stream type 0x{:02x}", type);
	}
}

// What a PID carries, from the stream's tables: "MPEG-2 video, Clear".
std::string pid_label(const Multiplex &m, uint16_t pid)
{
	// A PID can have several roles or belong to several services; each distinct text is kept once,
	// in the order found, and joined with "; ".
	std::vector<std::string> parts;
	auto add = [&](const std::string &s) {
		if (std::find(parts.begin(), parts.end(), s) == parts.end())
			parts.push_back(s);
	};
	for (const ServiceInfo &sv : m.services) {
		const std::string name =
		        sv.name.empty() ? fmt::format("program {}", sv.service_id) : sv.name;
		bool stream = false;
		if (sv.pmt_pid == pid)
			add("PMT, " + name);
		for (const StreamInfo &st : sv.streams)
			if (st.pid == pid) {
				stream = true;
				std::string what = short_type(st.stream_type);
				if (!st.language.empty())
					what += " " + st.language;
				add(what + ", " + name);
			}
		for (const CaInfo &c : sv.ca)
			if (c.ecm_pid == pid)
				add("ECM, " + name);
		// The PCR label is for a PID that carries nothing else in this service; a video PID that
		// also holds the PCR is labelled as video only.
		if (sv.pcr_pid == pid && !stream)
			add("PCR, " + name);
	}
	// What the tables say wins over the fixed PID numbers below, which are only a fallback.
	if (!parts.empty()) {
		std::string out;
		for (const std::string &p : parts)
			out += (out.empty() ? "" : "; ") + p;
		return out;
	}
	if (m.network_pid >= 0 && pid == m.network_pid)
		return "NIT";
	switch (pid) {
	case 0x0000:
		return "PAT";
	case 0x0001:
		return "CAT";
	case 0x0010:
		return "NIT";
	case 0x0011:
		return "SDT/BAT";
	case 0x0012:
		return "EIT";
	case 0x0014:
		return "TDT/TOT";
	case kPidNull:
		return "null packets";
	default:
		return "not in the tables";
	}
}

// Stream ids whose PES packets have no optional header (and so no time stamps).
bool pes_plain(uint8_t sid)
{
	return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 ||
	       sid == 0xFF || sid == 0xF2 || sid == 0xF8;
}

// The 33 bits lie in five bytes as 3, 8, 7, 8 and 7 bits; the lowest bit of the first, third and
// fifth byte is a marker and is shifted out unchecked. For 21 00 05 BF 21 the parts are 2 << 15 =
// 65536, 191 << 7 = 24448 and 16, together 90000, one second.
int64_t read_stamp(const uint8_t *s)
{
	return (static_cast<int64_t>((s[0] >> 1) & 0x07) << 30) |
	       (static_cast<int64_t>(s[1]) << 22) | (static_cast<int64_t>(s[2] >> 1) << 15) |
	       (static_cast<int64_t>(s[3]) << 7) | (s[4] >> 1);
}

} // namespace

// ---- recording -------------------------------------------------------------------

RateRecorder::RateRecorder() : slot_(kPidMax + 1, -1), bin_packets_(kFirstBin) {}

void RateRecorder::packet(const uint8_t *p, int64_t clock_now)
{
	const uint16_t pid = ts_pid(p);
	// Slots are handed out in order of first appearance, which keeps the rows of bins_ as short as
	// the number of PIDs seen so far.
	if (slot_[pid] < 0) {
		slot_[pid] = static_cast<int>(slot_pid_.size());
		slot_pid_.push_back(pid);
	}
	const size_t slot = static_cast<size_t>(slot_[pid]);
	size_t b = static_cast<size_t>(packets_ / bin_packets_);
	// All bins are full: neighbours are added in pairs and the bin size doubles. The first time
	// this happens is at packet 32768 (2048 bins of 16); 1024 bins of 32 remain and the packet
	// goes to bin 32768 / 32 = 1024. As packets_ grows by one per call, a single halving is
	// enough.
	if (b >= kMaxBins) {
		std::vector<std::vector<uint32_t>> m((bins_.size() + 1) / 2);
		for (size_t i = 0; i < bins_.size(); i++) {
			auto &dst = m[i / 2];
			// Rows differ in length, because a row ends at the highest slot counted in it; a
			// missing entry means zero packets.
			if (dst.size() < bins_[i].size())
				dst.resize(bins_[i].size());
			for (size_t k = 0; k < bins_[i].size(); k++)
				dst[k] += bins_[i][k];
		}
		bins_.swap(m);
		bin_packets_ *= 2;
		b = static_cast<size_t>(packets_ / bin_packets_);
	}
	if (bins_.size() <= b)
		bins_.resize(b + 1);
	if (bins_[b].size() <= slot)
		bins_[b].resize(slot + 1);
	bins_[b][slot]++;
	// Must come before packets_ is raised, so that the time stamp is tied to the zero-based index
	// of its own packet.
	if (clock_now >= 0)
		add_anchor(pcr_, packets_, static_cast<double>(clock_now) / 27e6);
	// A PES header can only be read at the start of a payload unit and in the clear. Once a PID
	// has given a stamp, the others are ignored, since their clocks and delays may differ.
	if (!ts_tei(p) && ts_pusi(p) && ts_scrambling(p) == 0 && (pts_pid_ < 0 || pid == pts_pid_))
		stamp(p);
	packets_++;
}

void RateRecorder::stamp(const uint8_t *p)
{
	const size_t off = ts_payload_offset(p);
	// Nine bytes of PES header and the five of the first stamp have to lie in this packet; a
	// header split over two packets is passed over.
	if (off + 14 > kTsPacket)
		return;
	const uint8_t *h = p + off;
	if (h[0] != 0 || h[1] != 0 || h[2] != 1 || h[3] < 0xBC || pes_plain(h[3]))
		return;
	// The top two bits tell which stamps follow: 2 is PTS alone, 3 is PTS and then DTS. Lower
	// values give no usable stamp.
	const uint8_t flags = h[7] >> 6;
	if (flags < 2)
		return;
	// The decode time runs forward; the presentation time of reordered pictures not.
	const bool dts = flags == 3 && off + 19 <= kTsPacket;
	// The PTS starts at byte 9 and the DTS right after it at byte 14. If the DTS would run past
	// the end of the packet, the PTS serves instead.
	const int64_t ts = read_stamp(h + (dts ? 14 : 9));
	const uint16_t pid = ts_pid(p);
	if (pts_pid_ < 0)
		pts_pid_ = pid;
	if (pts_last_ < 0) {
		pts_last_ = ts;
		pts_time_ = 0;
	} else {
		// The difference is taken modulo the wrap, then values in the upper half are read as
		// negative. From 2^33 - 1000 to 2000 gives 3000, a step forward; a stamp 3000 lower gives
		// 2^33 - 3000, which becomes -3000.
		int64_t d = (ts - pts_last_ + kPtsWrap) % kPtsWrap;
		if (d >= kPtsWrap / 2)
			d -= kPtsWrap;
		// Returning here leaves pts_last_ at the later stamp, so the next step is measured from
		// there and no time is counted twice.
		if (d < 0 && d >= -kPtsJump)
			return; // a stamp of a picture shown before one already seen
		// A jump (a cut or a joined stream) counts as the last regular step.
		if (d < 0 || d > kPtsJump)
			d = pts_step_;
		else
			pts_step_ = d;
		pts_time_ += d;
		// Set after a jump as well, so that the following steps are measured on the new time base.
		pts_last_ = ts;
	}
	add_anchor(pts_, packets_, static_cast<double>(pts_time_) / 90000.0);
}

void RateRecorder::add_anchor(std::vector<Anchor> &v, uint64_t index, double t)
{
	// This also drops a time that does not advance. Within a list both index and time therefore
	// rise strictly, which write_rate_plot needs for its divisions by index differences.
	if (!v.empty() && t - v.back().t < kAnchorGapS)
		return;
	// Keeps the entries at 0, 2, 4 and so on, 65536 becoming 32768. The first one survives; the
	// older part of the stream just gets coarser, while new stamps still come in at the full
	// density.
	if (v.size() >= kMaxAnchors) {
		size_t n = 0;
		for (size_t i = 0; i < v.size(); i += 2)
			v[n++] = v[i];
		v.resize(n);
	}
	v.push_back({ index, t });
}

// ---- tables ----------------------------------------------------------------------

void StreamTables::section(const Bytes &sec)
{
	// Eight bytes are the header of a long-form section, up to and including the last section
	// number, so the indexing below stays in range.
	if (sec.size() < 8 || !section_long_form(sec) || section_crc_ok(sec) != true)
		return;
	// Bytes 3 and 4 hold the program number and byte 6 the section number. A later section with
	// the same key replaces the stored one, so the last PMT received names the streams.
	if (sec[0] == 0x02)
		pmt_[{ static_cast<uint16_t>((sec[3] << 8) | sec[4]), sec[6] }] = sec;
	else if (sec[0] == 0x42)
		sdt_.add(sec);
}

// Builds the result afresh from the stored sections on each call and leaves them as they are.
Multiplex StreamTables::multiplex() const
{
	Multiplex m;
	m.apply_pat(pat_);
	for (const auto &kv : pmt_)
		m.apply_pmt(kv.second);
	std::vector<Bytes> sdt;
	for (const auto &kv : sdt_.sections)
		sdt.push_back(kv.second);
	m.apply_sdt(sdt);
	return m;
}

// ---- target ----------------------------------------------------------------------

PlotTarget::PlotTarget(const std::string &path) : path_(path)
{
	// Has to be asked before fopen, which creates the file if there is none; afterwards the answer
	// would be lost.
	made_ = access(path.c_str(), F_OK) != 0;
	// Append mode tests for write access without emptying a chart that is already there.
	FILE *f = std::fopen(path.c_str(), "a");
	if (!f)
		usage_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
	std::fclose(f);
}

// Removes only a file that the constructor created; one that existed before stays. Clearing made_
// turns a second call into a no-op.
void PlotTarget::discard()
{
	if (made_)
		unlink(path_.c_str());
	made_ = false;
}

// ---- axes ------------------------------------------------------------------------

std::pair<double, double> nice_ticks(double max)
{
	// Written as a negation so that NaN is caught along with zero and negative values; the axis
	// then runs to 1 and its top can be divided by.
	if (!(max > 0))
		max = 1;
	// For max = 3.4e6, raw is 680000, mag 1e5 and norm 6.8, so the step is 10 * 1e5 = 1e6 and the
	// top 4e6.
	const double raw = max / 5;
	const double mag = std::pow(10.0, std::floor(std::log10(raw)));
	const double norm = raw / mag;
	const double mult = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10;
	const double step = mult * mag;
	// The small allowance keeps a quotient such as 5.0000000001, a rounding error, from adding an
	// empty interval; the check below restores top >= max if that cut too much.
	double top = std::ceil(max / step - 1e-9) * step;
	if (top < max)
		top += step;
	return { step, top };
}

double nice_ceil(double v)
{
	// For v = 14.06, mag is 10; 1 * 10 is too small and 2 * 10 fits, so the result is 20. The
	// tolerance accepts a v that exceeds a round value only by rounding error.
	const double mag = std::pow(10.0, std::floor(std::log10(v)));
	for (double m : { 1.0, 2.0, 5.0, 10.0 })
		if (m * mag >= v * (1 - 1e-9))
			return m * mag;
	return 10 * mag;
}

std::string clock_text(double seconds)
{
	// Rounding comes before the split, so that it carries over: 3599.6 becomes 1:00:00. Hours are
	// not limited to two digits.
	const long s = std::lround(seconds);
	return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

namespace
{

// A step of 1, 2 or 5 times a power of ten in seconds, minutes or hours; at most eight
// steps over the span.
double time_step(double span)
{
	static const double steps[] = { 0.01, 0.02, 0.05,  0.1,   0.2,   0.5,    1,     2,    5,
		                        10,   20,   30,    60,    120,   300,    600,   1200, 1800,
		                        3600, 7200, 18000, 36000, 72000, 180000, 360000 };
	for (double s : steps)
		if (span / s <= 8)
			return s;
	// Reached for spans above 2,880,000 s (800 hours), which then get more than eight steps.
	return steps[sizeof(steps) / sizeof(steps[0]) - 1];
}

std::string number_text(double v, int decimals)
{
	return fmt::format("{:.{}f}", v, decimals);
}

// Counts the multiplications by ten until the step is about 1: 0.05 goes to 0.5 and 5, so two
// decimals. Comparing with 0.999 stops a value that rounding left just under 1 from getting one
// more.
int decimals_for(double step)
{
	int d = 0;
	for (double v = step; v < 0.999 && d < 6; v *= 10)
		d++;
	return d;
}

// One line of the chart. fine holds fractions of packets, as a bin may straddle time steps; rates
// is made from it by the sliding window, while packets stays a whole count and gives the mean in
// the legend.
struct Series {
	std::string key; // "0x0100", or "other"
	std::string label;
	uint64_t packets = 0;
	std::vector<double> fine; // packets per time step
	std::vector<double> rates;
};

} // namespace

// ---- chart -----------------------------------------------------------------------

std::string write_rate_plot(PlotTarget &target, const RateRecorder &rec, const Multiplex &mux,
                            const PlotOptions &opt)
{
	// Two stamps with time between them are the least from which a slope can be taken.
	auto usable = [](const std::vector<RateRecorder::Anchor> &v) {
		return v.size() >= 2 && v.back().t > v.front().t;
	};
	const std::vector<RateRecorder::Anchor> *anchors = &rec.pcr_anchors();
	std::string source = "time from the PCR";
	if (!usable(*anchors)) {
		anchors = &rec.pts_anchors();
		source = fmt::format("no PCR: time from the PES time stamps of PID {}",
		                     pid_str(static_cast<uint16_t>(std::max(rec.pts_pid(), 0))));
	}
	if (!usable(*anchors)) {
		// Comes first because stream_error ends the command.
		target.discard();
		stream_error(fmt::format("cannot plot {}: the stream carries neither PCR nor PES "
		                         "time stamps (PTS/DTS) for a time axis; no chart written",
		                         target.path()));
	}
	// Packet index to time: straight between time stamps, and on beyond the first and
	// the last with the slope next to them.
	const std::vector<RateRecorder::Anchor> &a = *anchors;
	// hi is the first stamp past the index, held between 1 and the last one so that a pair exists
	// at both ends. With stamps (100, 1.0) and (300, 2.0), index 0 gives 1.0 - 100 / 200 = 0.5 and
	// index 500 gives 1.0 + 400 / 200 = 3.0.
	auto time_of = [&a](double index) {
		size_t hi = static_cast<size_t>(
		        std::upper_bound(a.begin(), a.end(), index,
		                         [](double x, const RateRecorder::Anchor &an) {
			                         return x < static_cast<double>(an.index);
		                         }) -
		        a.begin());
		hi = std::min(std::max<size_t>(hi, 1), a.size() - 1);
		const RateRecorder::Anchor &p = a[hi - 1], &q = a[hi];
		return p.t + (index - static_cast<double>(p.index)) * (q.t - p.t) /
		                     static_cast<double>(q.index - p.index);
	};
	const double n = static_cast<double>(rec.packets());
	// The first stamp need not be on packet 0, so t0 can be negative; subtracting it from the
	// times makes the axis start at zero.
	const double t0 = time_of(0);
	const double span = time_of(n) - t0;
	// A longer stream than kMaxWindows windows gets the next round window that fits.
	double window = opt.window_s;
	// For 7200 s and a window of 1 s, 7200 / 512 = 14.06, which is rounded up to 20 s.
	if (span / kMaxWindows > window)
		window = nice_ceil(span / kMaxWindows);
	// A very short stream still gets a line: with the window at half the span there are eight
	// steps and five points.
	if (window > span / 2)
		window = span / 2;
	const double step = window / kSubBins;
	// Rounded up so that a partial step at the end has a place for its packets.
	const size_t steps = static_cast<size_t>(std::ceil(span / step - 1e-9));

	// The largest PIDs by rate get a line each, the rest one line together.
	const auto &bins = rec.bins();
	const std::vector<uint16_t> &pids = rec.slot_pids();
	std::vector<uint64_t> total(pids.size(), 0);
	for (const auto &b : bins)
		for (size_t k = 0; k < b.size(); k++)
			total[k] += b[k];
	std::vector<size_t> rank(pids.size());
	for (size_t k = 0; k < rank.size(); k++)
		rank[k] = k;
	// Equal totals are ordered by PID, so the same stream gives the same colours and legend each
	// time.
	std::sort(rank.begin(), rank.end(), [&](size_t x, size_t y) {
		if (total[x] != total[y])
			return total[x] > total[y];
		return pids[x] < pids[y];
	});
	const bool other = pids.size() > kShownPids;
	std::vector<Series> shown(other ? kShownPids + 1 : pids.size());
	// Slots that the loop does not reach keep index kShownPids, which is the line for the rest.
	// With 23 PIDs there are 21 lines and the last reads "3 smaller PIDs"; with 20 or fewer each
	// slot gets its own line.
	std::vector<size_t> line_of(pids.size(), kShownPids); // slot -> line
	for (size_t r = 0; r < rank.size() && r < kShownPids; r++) {
		line_of[rank[r]] = r;
		shown[r].key = pid_str(pids[rank[r]]);
		shown[r].label = pid_label(mux, pids[rank[r]]);
	}
	if (other) {
		shown.back().key = "other";
		shown.back().label = fmt::format("{} smaller PIDs", pids.size() - kShownPids);
	}
	for (Series &s : shown)
		s.fine.assign(steps, 0);

	// Each bin's packets spread over the time steps its packets span.
	const double per_bin = static_cast<double>(rec.bin_packets());
	std::vector<std::pair<size_t, double>> share;
	// The end of the stream falls exactly on, or by rounding just past, the edge of the last step,
	// hence the upper limit.
	auto clamp = [&](double t) {
		const double j = std::floor(t / step);
		return j < 0 ? size_t(0) : std::min(static_cast<size_t>(j), steps - 1);
	};
	for (size_t i = 0; i < bins.size(); i++) {
		const double lo = time_of(static_cast<double>(i) * per_bin) - t0;
		// The last bin is usually not full, so its end is taken from the packet count.
		const double hi = time_of(std::min(n, static_cast<double>(i + 1) * per_bin)) - t0;
		share.clear();
		// A bin with practically no duration goes whole into one step, which avoids dividing by
		// almost zero.
		if (hi - lo <= 1e-12) {
			share.push_back({ clamp(lo), 1.0 });
		} else {
			// Each step gets the part of the bin's duration that it overlaps. With steps of 0.25
			// s, a bin from 0.2 to 0.4 s gives 0.25 of its packets to step 0 and 0.75 to step 1.
			// The same shares serve all PIDs of the bin.
			for (size_t j = clamp(lo); j <= clamp(hi); j++) {
				const double a0 = std::max(lo, static_cast<double>(j) * step);
				const double a1 = std::min(hi, static_cast<double>(j + 1) * step);
				if (a1 > a0)
					share.push_back({ j, (a1 - a0) / (hi - lo) });
			}
		}
		for (size_t k = 0; k < bins[i].size(); k++) {
			if (!bins[i][k])
				continue;
			Series &s = shown[line_of[k]];
			s.packets += bins[i][k];
			for (const auto &sh : share)
				s.fine[sh.first] += bins[i][k] * sh.second;
		}
	}

	// A point per step: the packets of the window around it over the window's length.
	double ymax = 0;
	size_t points = 0;
	// Only windows that lie wholly within the span get a point, so k + kSubBins - 1 below stays
	// inside fine.
	while ((static_cast<double>(points) + kSubBins) * step <= span * (1 + 1e-9))
		points++;
	for (Series &s : shown) {
		double sum = 0;
		// Loads all but the last step of the first window. Each point then adds its newest step
		// and, once the rate is taken, removes its oldest. 1000 packets in a 1 s window make 1.504
		// Mb/s.
		for (size_t j = 0; j + 1 < static_cast<size_t>(kSubBins) && j < steps; j++)
			sum += s.fine[j];
		for (size_t k = 0; k < points; k++) {
			sum += s.fine[k + kSubBins - 1];
			const double rate = sum * kPacketBits / window;
			s.rates.push_back(rate);
			ymax = std::max(ymax, rate);
			sum -= s.fine[k];
		}
	}
	const auto [ystep, ytop] = nice_ticks(ymax);

	// Layout: the plot, the legend on its right; the canvas grows to hold the legend.
	const double left = 80, top = 62, pw = 760, ph = 380, bottom = 56;
	const double char_w = 7.0, row_h = 20;
	size_t label_chars = 7;
	for (const Series &s : shown)
		label_chars = std::max(label_chars, s.label.size());
	const double lx = left + pw + 36;
	// Text width is only estimated, from the length in bytes, as the font is not known here.
	const double legend_w = 190 + char_w * static_cast<double>(label_chars) + 16;
	const double width =
	        std::max(lx + legend_w, left + 8.5 * static_cast<double>(opt.title.size() + 2));
	// With 21 lines the legend needs 62 + 28 + 420 + 16 = 526, more than the 498 of the plot, so
	// the canvas grows.
	const double height = std::max(top + ph + bottom,
	                               top + 28 + row_h * static_cast<double>(shown.size()) + 16);
	// The unit follows the top of the axis and is shared by all ticks: a top of 2e6 with steps of
	// 5e5 is labelled 0.0, 0.5 and so on up to 2.0 in Mb/s.
	const double yunit = ytop >= 1e6 ? 1e6 : ytop >= 1e3 ? 1e3 : 1;
	const char *unit = ytop >= 1e6 ? "Mb/s" : ytop >= 1e3 ? "kb/s" : "b/s";
	const int ydec = decimals_for(ystep / yunit);
	const double tstep = time_step(span);
	const bool clock = span >= 60;
	const int tdec = decimals_for(tstep);

	std::string out = fmt::format(
	        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" "
	        "font-family=\"sans-serif\" font-size=\"12\">\n"
	        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
	        "<text class=\"title\" x=\"{}\" y=\"24\" font-size=\"15\">{}</text>\n"
	        "<text class=\"subtitle\" x=\"{}\" y=\"44\" fill=\"#555\">mean over {:g} s "
	        "windows; {}</text>\n",
	        width, height, left, xml_escape(opt.title), left, window, xml_escape(source));
	out += "<g class=\"y-axis\">\n";
	// Values are multiples of the step rather than a running sum, so errors do not build up, and
	// the tolerance keeps the topmost tick.
	for (int i = 0; static_cast<double>(i) * ystep <= ytop * (1 + 1e-9); i++) {
		const double v = static_cast<double>(i) * ystep;
		// SVG counts y downwards, so a rate is taken off the bottom edge of the plot.
		const double y = top + ph - ph * v / ytop;
		out += fmt::format(
		        "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" "
		        "stroke=\"#e4e4e4\"/><text class=\"y-tick\" data-value=\"{:.0f}\" "
		        "x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
		        left, y, left + pw, y, v, left - 6, y + 4, number_text(v / yunit, ydec));
	}
	out += fmt::format("<text x=\"18\" y=\"{:.0f}\" text-anchor=\"middle\" "
	                   "transform=\"rotate(-90 18 {:.0f})\">bit rate ({})</text>\n</g>\n",
	                   top + ph / 2, top + ph / 2, unit);
	out += "<g class=\"x-axis\">\n";
	for (int i = 0; static_cast<double>(i) * tstep <= span * (1 + 1e-9); i++) {
		const double v = static_cast<double>(i) * tstep;
		const double x = left + pw * v / span;
		out += fmt::format(
		        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" "
		        "stroke=\"#e4e4e4\"/><text class=\"x-tick\" data-value=\"{3:g}\" "
		        "x=\"{0:.1f}\" y=\"{4}\" text-anchor=\"middle\">{5}</text>\n",
		        x, top, top + ph, v, top + ph + 18,
		        clock ? clock_text(v) : number_text(v, tdec));
	}
	out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">stream time "
	                   "({})</text>\n</g>\n",
	                   left + pw / 2, top + ph + 42, clock ? "h:mm:ss" : "s");
	out += fmt::format("<rect class=\"plot-area\" x=\"{}\" y=\"{}\" width=\"{}\" "
	                   "height=\"{}\" fill=\"none\" stroke=\"#444\" data-time-max=\"{:g}\" "
	                   "data-rate-max=\"{:.0f}\"/>\n",
	                   left, top, pw, ph, span, ytop);
	// Rank kShownPids is the line for the rest; black and its own dash pattern set it apart from
	// the PIDs.
	auto colour = [&](size_t rank) {
		return rank < kShownPids ? kColours[rank % kColourCount] : "#000000";
	};
	auto dash = [&](size_t rank) { return rank < kShownPids ? dash_of(rank) : "9 3 2 3"; };
	// The largest drawn last, on top.
	for (size_t r = shown.size(); r-- > 0;) {
		const Series &s = shown[r];
		std::string pts;
		for (size_t k = 0; k < s.rates.size(); k++) {
			// A point stands in the middle of its window, so the line begins half a window after
			// the start of the plot.
			const double t = static_cast<double>(k) * step + window / 2;
			pts += fmt::format("{:.1f},{:.1f} ", left + pw * t / span,
			                   top + ph - ph * s.rates[k] / ytop);
		}
		const std::string d = dash(r);
		out += fmt::format("<polyline class=\"series\" data-pid=\"{}\" fill=\"none\" "
		                   "stroke=\"{}\" stroke-width=\"1.8\" stroke-linejoin=\"round\"{} "
		                   "points=\"{}\"/>\n",
		                   s.key, colour(r),
		                   d.empty() ? "" : fmt::format(" stroke-dasharray=\"{}\"", d),
		                   pts);
	}
	out += fmt::format("<g class=\"legend\">\n<text x=\"{}\" y=\"{}\" fill=\"#555\">PID</text>"
	                   "<text x=\"{}\" y=\"{}\" fill=\"#555\" text-anchor=\"end\">mean</text>"
	                   "<text x=\"{}\" y=\"{}\" fill=\"#555\">carries</text>\n",
	                   lx + 34, top + 4, lx + 172, top + 4, lx + 184, top + 4);
	for (size_t r = 0; r < shown.size(); r++) {
		const Series &s = shown[r];
		const double y = top + 28 + row_h * static_cast<double>(r);
		// Taken from all packets over the whole span, not from the plotted points, which weigh the
		// two ends of the stream less.
		const double mean = static_cast<double>(s.packets) * kPacketBits / span;
		const std::string d = dash(r);
		out += fmt::format(
		        "<g class=\"legend-item\" data-pid=\"{}\" data-bitrate=\"{}\">"
		        "<line x1=\"{}\" y1=\"{:.0f}\" x2=\"{}\" y2=\"{:.0f}\" stroke=\"{}\" "
		        "stroke-width=\"2.5\"{}/>"
		        "<text x=\"{}\" y=\"{:.0f}\">{}</text>"
		        "<text x=\"{}\" y=\"{:.0f}\" text-anchor=\"end\">{}</text>"
		        "<text x=\"{}\" y=\"{:.0f}\">{}</text></g>\n",
		        s.key, std::llround(mean), lx, y - 4, lx + 26, y - 4, colour(r),
		        d.empty() ? "" : fmt::format(" stroke-dasharray=\"{}\"", d), lx + 34, y,
		        s.key, lx + 172, y, rate_text(mean), lx + 184, y, xml_escape(s.label));
	}
	out += "</g>\n</svg>\n";

	// The text is complete before the file is opened, since "w" empties whatever was there.
	FILE *f = std::fopen(target.path().c_str(), "w");
	if (!f)
		stream_error(
		        fmt::format("cannot write {}: {}", target.path(), std::strerror(errno)));
	const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
	// fclose stands first in the condition so that it runs even after a short write; buffered data
	// may also fail only at this point.
	if (std::fclose(f) != 0 || !ok) {
		// Unlike discard, this removes a file that existed before too: its old content is already
		// gone and only a broken chart would remain.
		unlink(target.path().c_str());
		stream_error(fmt::format("cannot write {}", target.path()));
	}
	// Reports the window in use, which may differ from the one asked for after the adjustments to
	// the span.
	return fmt::format("plot of {} PIDs{} written to {} (mean over {:g} s windows{})",
	                   std::min(pids.size(), kShownPids), other ? " and other" : "",
	                   target.path(), window,
	                   anchors == &rec.pcr_anchors() ? "" : "; time from PTS/DTS");
}

} // namespace zodemux
