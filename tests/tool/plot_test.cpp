// End-to-end tests of `zodemux stats --plot`: the chart's structure and values on
// streams made here with known rates, and streams without a program clock.
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;

namespace
{

// ---- streams with known rates ------------------------------------------------------

// Packets at a fixed mux rate, the PCR of each clock packet set from its index, so that
// stream time and the packets' rates are known exactly.
class RateStream
{
      public:
	explicit RateStream(double packets_per_s) : pps_(packets_per_s) {}
	void pcr(uint16_t pid)
	{
		const uint64_t t27 = static_cast<uint64_t>(std::llround(index() * 27e6 / pps_));
		add(zotest::make_pcr_packet(pid, cc_[pid], t27 / 300, t27 % 300));
	}
	void data(uint16_t pid)
	{
		const Bytes payload(184, 0x00);
		add(zotest::make_packet(pid, false, cc_[pid]++, payload.data(), payload.size()));
	}
	void sections(uint16_t pid, const Bytes &sec)
	{
		uint8_t cc = cc_[pid];
		add(zotest::packetize_sections(pid, { sec }, cc));
		cc_[pid] = cc;
	}
	double index() const { return static_cast<double>(ts.size() / 188); }
	Bytes ts;

      private:
	void add(const Bytes &p) { ts.insert(ts.end(), p.begin(), p.end()); }
	double pps_;
	std::map<uint16_t, uint8_t> cc_;
};

// 1000 packets a second for 12 s. Every tenth packet is a PCR of 0x0100 (150.4 kb/s);
// 0x0101 sends 300 packets a second in a burst at the start of each second (451.2 kb/s
// on average, 1.35 Mb/s within the burst); a PAT and a PMT every 100 packets; the rest
// null packets.
Bytes bursty_stream()
{
	RateStream s(1000);
	const Bytes pat = zotest::make_pat(1, { { 1, 0x1000 } });
	const Bytes pmt = zotest::make_pmt(1, 0x0100, { { 0x1B, 0x0100 }, { 0x0F, 0x0101 } });
	for (int i = 0; i < 12000; i++) {
		const int in_second = i % 1000;
		const int burst = in_second - in_second / 10 - 1; // data slots before this one
		if (i % 10 == 0)
			s.pcr(0x0100);
		else if (burst < 300)
			s.data(0x0101);
		else if (i % 100 == 11)
			s.sections(0x0000, pat);
		else if (i % 100 == 12)
			s.sections(0x1000, pmt);
		else
			s.data(zotest::kPidNull);
	}
	return s.ts;
}

// ---- reading the chart -------------------------------------------------------------

std::string attr(const std::string &tag, const std::string &name)
{
	const std::string key = " " + name + "=\"";
	const size_t at = tag.find(key);
	if (at == std::string::npos)
		return "";
	const size_t start = at + key.size();
	return tag.substr(start, tag.find('"', start) - start);
}

// "H:MM:SS"
bool is_clock(const std::string &t)
{
	const size_t colon = t.find(':');
	if (colon == std::string::npos || colon == 0 || t.size() != colon + 6 ||
	    t[colon + 3] != ':')
		return false;
	for (size_t i = 0; i < t.size(); i++)
		if (i != colon && i != colon + 3 && !std::isdigit(static_cast<unsigned char>(t[i])))
			return false;
	return t[colon + 1] <= '5' && t[colon + 4] <= '5';
}

// Every element of a class, as its opening tag.
std::vector<std::string> tags(const std::string &svg, const std::string &cls)
{
	std::vector<std::string> out;
	const std::string key = "class=\"" + cls + "\"";
	for (size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
		const size_t start = svg.rfind('<', at);
		out.push_back(svg.substr(start, svg.find('>', at) - start + 1));
	}
	return out;
}

// The text of an element whose opening tag is given.
std::string text_of(const std::string &svg, const std::string &tag)
{
	const size_t at = svg.find(tag) + tag.size();
	return svg.substr(at, svg.find('<', at) - at);
}

struct Chart {
	std::string svg;
	double x, y, w, h;         // the plot area
	double time_max, rate_max; // what its edges stand for
	std::map<std::string, std::vector<std::pair<double, double>>> lines; // (s, bit/s)
};

Chart read_chart(const std::string &path)
{
	Chart c;
	c.svg = read_text(path);
	const std::vector<std::string> area = tags(c.svg, "plot-area");
	EXPECT_EQ(area.size(), 1u);
	if (area.empty())
		return c;
	c.x = std::stod(attr(area[0], "x"));
	c.y = std::stod(attr(area[0], "y"));
	c.w = std::stod(attr(area[0], "width"));
	c.h = std::stod(attr(area[0], "height"));
	c.time_max = std::stod(attr(area[0], "data-time-max"));
	c.rate_max = std::stod(attr(area[0], "data-rate-max"));
	for (const std::string &line : tags(c.svg, "series")) {
		std::istringstream pts(attr(line, "points"));
		auto &v = c.lines[attr(line, "data-pid")];
		double px, py;
		char comma;
		while (pts >> px >> comma >> py)
			v.push_back({ (px - c.x) / c.w * c.time_max,
			              (c.y + c.h - py) / c.h * c.rate_max });
	}
	return c;
}

// Steps of 1, 2 or 5 times a power of ten from 0, as data-value of the class's ticks.
void expect_round_ticks(const std::string &svg, const std::string &cls,
                        const std::set<double> &allowed_extra = {})
{
	std::vector<double> v;
	for (const std::string &t : tags(svg, cls))
		v.push_back(std::stod(attr(t, "data-value")));
	ASSERT_GE(v.size(), 3u) << cls;
	EXPECT_LE(v.size(), 12u) << cls;
	EXPECT_EQ(v[0], 0) << cls;
	const double step = v[1] - v[0];
	const double mag = std::pow(10, std::floor(std::log10(step) + 1e-9));
	const double m = step / mag;
	const bool round = std::fabs(m - 1) < 1e-6 || std::fabs(m - 2) < 1e-6 ||
	                   std::fabs(m - 5) < 1e-6 || allowed_extra.count(step);
	EXPECT_TRUE(round) << cls << " step " << step;
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_NEAR(v[i] - v[i - 1], step, step * 1e-6) << cls;
}

// ---- the tests ---------------------------------------------------------------------

// The default window shows each PID's rate, not its bursts; a short one shows the bursts.
TEST(ToolPlot, WindowAveragesTheRateOfABurstyPid)
{
	TempDir dir;
	const std::string in = dir.write("bursty.ts", bursty_stream());
	struct Case {
		std::vector<std::string> extra;
		double window;
	};
	for (const Case &k : { Case{ {}, 1.0 }, Case{ { "--window", "0.1" }, 0.1 } }) {
		SCOPED_TRACE(k.window);
		const std::string svg = dir.path("rate.svg");
		std::vector<std::string> args = { "stats", in, "--plot", svg };
		args.insert(args.end(), k.extra.begin(), k.extra.end());
		const Result r = run_tool(args);
		ASSERT_EQ(r.code, 0) << r.err;
		const Chart c = read_chart(svg);
		EXPECT_NEAR(c.time_max, 12.0, 0.01);
		std::ostringstream said;
		said << "mean over " << k.window << " s windows";
		EXPECT_NE(c.svg.find(said.str()), std::string::npos);
		const auto &burst = c.lines.at("0x0101");
		const auto &clock = c.lines.at("0x0100");
		ASSERT_GT(burst.size(), 20u);
		double lo = 1e12, hi = 0;
		for (const auto &p : burst) {
			lo = std::min(lo, p.second);
			hi = std::max(hi, p.second);
			// The points lie at window centres within the stream.
			EXPECT_GE(p.first, k.window / 2 - 0.01);
			EXPECT_LE(p.first, 12.0 - k.window / 2 + 0.01);
		}
		if (k.window == 1.0) {
			// One second holds one burst whatever its start: 300 packets.
			EXPECT_NEAR(lo, 451200, 451200 * 0.02);
			EXPECT_NEAR(hi, 451200, 451200 * 0.02);
			for (const auto &p : clock)
				EXPECT_NEAR(p.second, 150400, 150400 * 0.02);
		} else {
			EXPECT_GT(hi, 1.2e6); // nine packets in ten during the burst
			EXPECT_LT(lo, 0.1e6); // none between bursts
		}
		expect_round_ticks(c.svg, "y-tick");
		expect_round_ticks(c.svg, "x-tick");
	}
}

// Fifty PIDs of known shares: the legend lists the twenty largest by rate, with what
// they carry, then the other thirty summed; each has its own colour and line style, and
// the canvas holds the whole legend.
TEST(ToolPlot, FiftyPidsGiveTheTwentyLargestAndOther)
{
	// PID 0x200 + k sends k + 1 packets in each cycle of 1275, at 2000 packets a second;
	// the largest also carries the clock.
	RateStream s(2000);
	const Bytes pat = zotest::make_pat(1, { { 7, 0x1000 } });
	std::vector<std::pair<uint8_t, uint16_t>> streams;
	for (uint16_t k = 0; k < 49; k++)
		streams.push_back({ k % 2 ? 0x03 : 0x1B, static_cast<uint16_t>(0x200 + k) });
	const Bytes pmt = zotest::make_pmt(7, 0x0231, streams);
	for (int cycle = 0; cycle < 10; cycle++) {
		s.sections(0x0000, pat);
		s.sections(0x1000, pmt);
		s.pcr(0x0231);
		for (int round = 0; round < 50; round++)
			for (uint16_t k = 0; k < 50; k++)
				if (round <= k && !(k == 49 && round == 0))
					s.data(static_cast<uint16_t>(0x200 + k));
	}
	TempDir dir;
	const std::string svg = dir.path("fifty.svg");
	const Result r = run_tool({ "stats", dir.write("fifty.ts", s.ts), "--plot", svg });
	ASSERT_EQ(r.code, 0) << r.err;
	const Chart c = read_chart(svg);
	const std::vector<std::string> items = tags(c.svg, "legend-item");
	ASSERT_EQ(items.size(), 21u);
	double last = 1e18;
	for (size_t i = 0; i < 20; i++) {
		SCOPED_TRACE(i);
		char pid[8];
		std::snprintf(pid, sizeof(pid), "0x%04zx", 0x231 - i);
		EXPECT_EQ(attr(items[i], "data-pid"), pid);
		const double rate = std::stod(attr(items[i], "data-bitrate"));
		EXPECT_LE(rate, last);
		last = rate;
	}
	EXPECT_EQ(attr(items[20], "data-pid"), "other");
	// Shares of the packets: k + 1 of the 1277 of a cycle (with PAT and PMT).
	const double total = std::stod(attr(items[0], "data-bitrate")) * 1277 / 50;
	EXPECT_NEAR(std::stod(attr(items[20], "data-bitrate")), total * (30 * 31 / 2 + 2) / 1277,
	            total * 0.01);
	// What the PIDs carry, from the PMT.
	EXPECT_NE(c.svg.find(">H.264 video, program 7<"), std::string::npos);
	EXPECT_NE(c.svg.find(">MPEG-1 audio, program 7<"), std::string::npos);
	EXPECT_NE(c.svg.find(">32 smaller PIDs<"), std::string::npos); // with PAT and PMT
	// One line each, no two alike.
	std::set<std::pair<std::string, std::string>> styles;
	std::set<std::string> colours;
	for (const std::string &line : tags(c.svg, "series")) {
		styles.insert({ attr(line, "stroke"), attr(line, "stroke-dasharray") });
		colours.insert(attr(line, "stroke"));
	}
	EXPECT_EQ(styles.size(), 21u);
	EXPECT_GE(colours.size(), 20u);
	// The canvas holds the last legend row.
	const std::string root = c.svg.substr(0, c.svg.find('>'));
	const double height = std::stod(attr(root, "height"));
	const size_t last_row = c.svg.rfind("<g class=\"legend-item\"");
	const size_t text = c.svg.find("<text ", last_row);
	ASSERT_NE(text, std::string::npos);
	const std::string text_tag = c.svg.substr(text, c.svg.find('>', text) - text + 1);
	EXPECT_LT(std::stod(attr(text_tag, "y")) + 4, height);
}

// Two hours: the time axis in h:mm:ss at round steps.
TEST(ToolPlot, LongStreamHasClockTimes)
{
	RateStream s(2); // a PCR every half second
	for (int i = 0; i < 2 * 3600 * 2 + 1; i++)
		s.pcr(0x0100);
	TempDir dir;
	const std::string svg = dir.path("long.svg");
	const Result r = run_tool({ "stats", dir.write("long.ts", s.ts), "--plot", svg });
	ASSERT_EQ(r.code, 0) << r.err;
	const Chart c = read_chart(svg);
	EXPECT_NEAR(c.time_max, 7200, 1);
	const std::vector<std::string> ticks = tags(c.svg, "x-tick");
	ASSERT_GE(ticks.size(), 3u);
	for (const std::string &t : ticks) {
		const std::string text = text_of(c.svg, t);
		EXPECT_TRUE(is_clock(text)) << text;
		EXPECT_EQ(std::fmod(std::stod(attr(t, "data-value")), 60.0), 0.0) << text;
	}
	EXPECT_EQ(text_of(c.svg, ticks[1]), "0:20:00");
	expect_round_ticks(c.svg, "x-tick", { 1200.0 });
	// 2 packets a second: 3008 bit/s all along.
	for (const auto &p : c.lines.at("0x0100"))
		EXPECT_NEAR(p.second, 3008, 3008 * 0.02);
}

// Without PCR the PES time stamps give the time axis; without either, no chart and exit 1.
TEST(ToolPlot, StreamWithoutPcrTakesItsTimeFromPesStampsOrFails)
{
	Bytes ts = load_sample();
	size_t cleared = 0;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
		uint8_t *p = &ts[i];
		if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
			p[5] &= static_cast<uint8_t>(~0x10);
			std::fill(p + 6, p + 12, 0xFF);
			cleared++;
		}
	}
	ASSERT_GT(cleared, 100u);
	TempDir dir;
	const std::string svg = dir.path("nopcr.svg");
	const Result with_pts = run_tool({ "stats", dir.write("nopcr.ts", ts), "--plot", svg });
	ASSERT_EQ(with_pts.code, 0) << with_pts.err;
	const Chart c = read_chart(svg);
	EXPECT_NEAR(c.time_max, 6.1, 0.5); // the sample is about 6 s long
	EXPECT_NE(c.svg.find("time from the PES time stamps"), std::string::npos);
	EXPECT_EQ(c.lines.size(), 10u);
	double video = 0;
	for (const auto &p : c.lines.at("0x0100"))
		video = std::max(video, p.second);
	EXPECT_GT(video, 250000); // about 366 kb/s
	EXPECT_LT(video, 500000);

	// Nothing but a PAT and payload without PES headers.
	RateStream none(1000);
	const Bytes pat = zotest::make_pat(1, { { 1, 0x1000 } });
	for (int i = 0; i < 2000; i++) {
		if (i % 100 == 0)
			none.sections(0x0000, pat);
		else
			none.data(0x0100);
	}
	const std::string no_svg = dir.path("none.svg");
	const Result r = run_tool({ "stats", dir.write("none.ts", none.ts), "--plot", no_svg });
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("neither PCR nor PES time stamps"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("written to"), std::string::npos) << r.err;
	EXPECT_NE(access(no_svg.c_str(), F_OK), 0) << "an empty chart was left behind";
}

} // namespace

#endif
