// End-to-end tests of the zodemux program: it runs on the bundled sample and on streams
// made here from it, and what it prints or writes is checked against this file's own
// parse of the same bytes.
#include <gtest/gtest.h>

#ifndef ZODEMUX_BIN

// Used when ZODEMUX_BIN is not defined. The rest of the tests are then compiled out, and this one
// makes the run report a skip instead of an empty test program that looks like a pass.
TEST(Tool, NotBuiltInThisConfiguration)
{
	GTEST_SKIP() << "the zodemux program is not built in cross builds";
}

#else

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;

namespace
{

// ---- scan ------------------------------------------------------------------------

TEST(ToolScan, BundledSampleMatchesTheGoldenOutput)
{
	const Result r = run_tool({ "scan" });
	ASSERT_EQ(r.code, 0) << r.err;
	// The comparison is byte for byte, so a change to the scan's text layout or to the bundled
	// sample needs the golden file updated with it.
	EXPECT_EQ(r.out, read_text(std::string(ZODEMUX_TEST_DIR) + "/golden/scan_sample.txt"));
	// Standard input is /dev/null, neither a pipe nor a file: the sample, and it says so.
	EXPECT_EQ(r.err,
	          "zodemux scan: no INPUT: reading the bundled sample " + sample_path() + "\n");
}

TEST(ToolScan, JsonGivesTheFactsOfTheStreamsOwnTables)
{
	// The expected values are decoded from the PAT, PMTs and SDT of the same bytes, so no facts
	// about the sample are written down here except that it has two programs.
	const Bytes ts = load_sample();
	const std::vector<Program> progs = programs_of(ts);
	ASSERT_EQ(progs.size(), 2u);
	const std::map<uint16_t, std::pair<std::string, std::string>> names = sdt_names(ts);

	const Result r = run_tool({ "scan", "--json", sample_path() });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<nlohmann::json> lines = json_lines(r.out);
	// The transport stream's object, then one per service.
	ASSERT_EQ(lines.size(), progs.size() + 1);
	// The first line must be the transport stream's object. Service i is then on line i + 1, in
	// the order programs_of returns, so the tool has to keep that order too.
	EXPECT_EQ(lines[0].at("transport_stream").at("services"), progs.size());
	for (size_t i = 0; i < progs.size(); i++) {
		const nlohmann::json &j = lines[i + 1];
		const Program &p = progs[i];
		SCOPED_TRACE(p.number);
		EXPECT_EQ(j.at("service_id"), p.number);
		EXPECT_EQ(j.at("pmt_pid"), p.pmt_pid);
		EXPECT_EQ(j.at("pcr_pid"), p.pcr_pid);
		// sdt_names maps a service id to (provider, name), hence second for the name and first for
		// the provider. A service absent from the SDT makes at() throw, which fails the test.
		EXPECT_EQ(j.at("name"), names.at(p.number).second);
		EXPECT_EQ(j.at("provider"), names.at(p.number).first);
		// The sizes are asserted before the loop because j["streams"][k] is indexed without a
		// bound check of its own. The ca entries below follow the same pattern.
		ASSERT_EQ(j.at("streams").size(), p.streams.size());
		for (size_t k = 0; k < p.streams.size(); k++) {
			EXPECT_EQ(j["streams"][k].at("pid"), p.streams[k].pid);
			EXPECT_EQ(j["streams"][k].at("stream_type"), p.streams[k].type);
			EXPECT_EQ(j["streams"][k].at("language"), p.streams[k].language);
		}
		ASSERT_EQ(j.at("ca").size(), p.ca.size());
		for (size_t k = 0; k < p.ca.size(); k++) {
			EXPECT_EQ(j["ca"][k].at("system_id"), p.ca[k].first);
			EXPECT_EQ(j["ca"][k].at("ecm_pid"), p.ca[k].second);
		}
	}
}

// A stream cut before the first SDT: the scan says the SDT timed out and still lists
// the programs with their PMTs.
TEST(ToolScan, MissingTableIsReportedAsTimedOut)
{
	const Bytes ts = load_sample();
	// Copies whole packets and leaves out those on the SDT PID, wherever they are in the stream.
	// The other PIDs keep their packets and continuity counters, so only the SDT is missing.
	Bytes cut;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188)
		if (zotest::packet_pid(&ts[i]) != zotest::kPidSdt)
			cut.insert(cut.end(), ts.begin() + static_cast<long>(i),
			           ts.begin() + static_cast<long>(i) + 188);
	TempDir dir;
	const std::string in = dir.write("nosdt.ts", cut);
	const Result r = run_tool({ "scan", in });
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("timed out: SDT"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("PMT PID 0x1001  PCR PID 0x0102"), std::string::npos) << r.out;
	// Service names come from the SDT, so without it the program is still listed by its number
	// from the PAT, with an empty name.
	EXPECT_NE(r.out.find("service 2 \"\""), std::string::npos) << r.out;
}

// ---- sections ----------------------------------------------------------------------

struct SectionCase {
	const char *name;
	uint16_t pid;
	// Extra command line arguments of the case. They must select the same sections as keep does,
	// since one filters in the tool and the other in the test's parse.
	std::vector<std::string> args;
	// Which of the stream's sections on the PID pass.
	bool (*keep)(const Bytes &sec);
};

bool keep_all(const Bytes &)
{
	return true;
}
// Counterpart of --match 020002. The three filter bytes line up with section bytes 0, 3 and 4:
// table id 0x02, then program number 0x0002. Bytes 1 and 2, which hold the section length, are not
// part of the match.
bool keep_program2(const Bytes &s)
{
	return s[0] == 0x02 && s[3] == 0x00 && s[4] == 0x02;
}
// Counterpart of --match 02 with --negate 01: the condition on the first byte is turned round, so
// everything but table id 0x02 passes.
bool keep_not_pmt(const Bytes &s)
{
	return s[0] != 0x02;
}

class ToolSections : public ::testing::TestWithParam<SectionCase>
{
};

// Builds the wanted list from the test's own section parser and keep, then compares it with the
// tool's JSON lines as hex strings. Order and repetitions count: a section lost, doubled or moved
// fails the case.
TEST_P(ToolSections, SameSectionsAsAnIndependentParse)
{
	const SectionCase &c = GetParam();
	const Bytes ts = load_sample();
	std::vector<std::string> want;
	for (const Bytes &s : zotest::parse_sections(ts, c.pid))
		if (c.keep(s))
			want.push_back(hex(s));
	// Without this, a PID or predicate that selects nothing would let the case pass with two empty
	// lists.
	ASSERT_FALSE(want.empty());
	std::vector<std::string> args = { "sections", sample_path(), "--json", "--pid",
		                          std::to_string(c.pid) };
	args.insert(args.end(), c.args.begin(), c.args.end());
	const Result r = run_tool(args);
	ASSERT_EQ(r.code, 0) << r.err;
	std::vector<std::string> got;
	for (const nlohmann::json &j : json_lines(r.out)) {
		EXPECT_EQ(j.at("pid"), c.pid);
		const Bytes sec = unhex(j.at("hex"));
		EXPECT_EQ(j.at("table_id"), sec[0]);
		EXPECT_EQ(j.at("length"), zotest::section_total_len(sec.data()));
		// Bit 0x80 of byte 1 is the section syntax indicator, set on long-form sections, which end
		// in a CRC. For those, crc_ok must agree with a CRC computed here; otherwise it must be
		// JSON null rather than false.
		if (sec[1] & 0x80)
			EXPECT_EQ(j.at("crc_ok"), zotest::section_crc_ok(sec));
		else
			EXPECT_TRUE(j.at("crc_ok").is_null()) << "a short-form section has no CRC";
		got.push_back(j.at("hex"));
	}
	EXPECT_EQ(got, want);
}

// The name field becomes the suffix of the test's name, so it has to be unique in the list and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
        Cases, ToolSections,
        ::testing::Values(
                SectionCase{ "pat", 0x0000, {}, keep_all },
                SectionCase{ "sdt", 0x0011, { "--table", "0x42" }, keep_all },
                SectionCase{ "pmt_by_program", 0x1001, { "--match", "020002" }, keep_program2 },
                SectionCase{ "pmt_with_crc", 0x1000, { "--crc" }, keep_all },
                SectionCase{ "ecm_negated",
                             0x0200,
                             { "--match", "02", "--negate", "01" },
                             keep_not_pmt }),
        [](const auto &info) { return std::string(info.param.name); });

TEST(ToolSectionsCount, StopsAfterCountAndPrintsTheHeader)
{
	const Result r = run_tool({ "sections", sample_path(), "--pid", "0", "--count", "3" });
	ASSERT_EQ(r.code, 0) << r.err;
	size_t headers = 0;
	// rfind(text, 0) == 0 is a "starts with" test. It picks out the header line of each section,
	// and other output lines are passed over.
	std::istringstream lines(r.out);
	for (std::string l; std::getline(lines, l);)
		if (l.rfind("section ", 0) == 0) {
			headers++;
			EXPECT_NE(l.find("table 0x00 PAT"), std::string::npos) << l;
			EXPECT_NE(l.find("CRC ok"), std::string::npos) << l;
		}
	EXPECT_EQ(headers, 3u);
}

// ---- pes -----------------------------------------------------------------------------

Bytes es_of(const std::vector<Bytes> &pes)
{
	Bytes out;
	for (const Bytes &p : pes) {
		const size_t hdr = 9 + p[8];
		size_t end = p.size();
		const size_t len = (static_cast<size_t>(p[4]) << 8) | p[5];
		// A length of 0 keeps everything collected for the packet. Otherwise the end is capped at
		// the bytes present, so a packet cut by the end of the stream is not read past its buffer.
		if (len)
			end = std::min(end, len + 6);
		out.insert(out.end(), p.begin() + static_cast<long>(hdr),
		           p.begin() + static_cast<long>(end));
	}
	return out;
}

class ToolPes : public ::testing::TestWithParam<uint16_t>
{
};

// Video PES packets of the sample have no length (the last one ends with the stream),
// audio ones have one.
TEST_P(ToolPes, PesAndEsEqualThoseOfThePidInTheInput)
{
	const uint16_t pid = GetParam();
	const Bytes ts = load_sample();
	const std::vector<Bytes> pes = zotest::parse_pes(ts, pid);
	ASSERT_GT(pes.size(), 10u);
	Bytes want;
	for (const Bytes &p : pes)
		want.insert(want.end(), p.begin(), p.end());
	TempDir dir;
	const std::string out = dir.path("out.pes");
	Result r = run_tool({ "pes", sample_path(), "--pid", std::to_string(pid), "-o", out });
	ASSERT_EQ(r.code, 0) << r.err;
	// EXPECT_TRUE on == instead of EXPECT_EQ, so that a mismatch does not print two whole streams
	// into the log.
	EXPECT_TRUE(zotest::load_file(out) == want) << "PES of PID " << pid << " differ";

	const std::string es = dir.path("out.es");
	r = run_tool({ "pes", sample_path(), "--pid", std::to_string(pid), "-o", es, "--es" });
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_TRUE(zotest::load_file(es) == es_of(pes)) << "ES of PID " << pid << " differ";
}

INSTANTIATE_TEST_SUITE_P(Pids, ToolPes, ::testing::Values(0x0100, 0x0101));

// ---- stats ---------------------------------------------------------------------------

TEST(ToolStats, CountsPacketsContinuityAndScramblingPerPid)
{
	Bytes ts = load_sample();
	// Drop one video packet with payload in the middle: one continuity error there.
	size_t dropped_at = 0;
	// Only a packet with payload will do (bit 0x10 of byte 3): the continuity counter does not
	// advance on others, so dropping one of those would leave no gap. The search starts at packet
	// 1500, so dropped_at stays 0 only when nothing was found.
	for (size_t i = 188 * 1500; i + 188 <= ts.size(); i += 188)
		if (zotest::packet_pid(&ts[i]) == 0x0100 && (ts[i + 3] & 0x10)) {
			ts.erase(ts.begin() + static_cast<long>(i),
			         ts.begin() + static_cast<long>(i) + 188);
			dropped_at = i;
			break;
		}
	ASSERT_NE(dropped_at, 0u);
	// An audio packet sent three times (one error: only one repeat is a duplicate) and
	// another sent twice (a duplicate, no error).
	auto repeat = [&ts](size_t from, int copies) {
		for (size_t i = from; i + 188 <= ts.size(); i += 188)
			if (zotest::packet_pid(&ts[i]) == 0x0101 && (ts[i + 3] & 0x10)) {
				// The packet is copied out first, because a vector must not be given a range of
				// its own elements to insert.
				const Bytes pkt(ts.begin() + static_cast<long>(i),
				                ts.begin() + static_cast<long>(i) + 188);
				for (int c = 0; c < copies; c++)
					ts.insert(ts.begin() + static_cast<long>(i) + 188,
					          pkt.begin(), pkt.end());
				return true;
			}
		return false;
	};
	ASSERT_TRUE(repeat(188 * 500, 2));
	ASSERT_TRUE(repeat(188 * 900, 1));
	TempDir dir;
	const std::string in = dir.write("cut.ts", ts);
	const std::string svg = dir.path("rate.svg");
	const Result r = run_tool({ "stats", in, "--json", "--plot", svg });
	ASSERT_EQ(r.code, 0) << r.err;
	// Counted on the altered stream, as are the packet totals below. Bit 0x80 of byte 3 covers
	// scrambling control values 2 and 3.
	std::map<uint16_t, size_t> scrambled;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188)
		if (ts[i + 3] & 0x80)
			scrambled[zotest::packet_pid(&ts[i])]++;
	size_t pids = 0;
	bool totals = false;
	for (const nlohmann::json &j : json_lines(r.out)) {
		if (j.contains("totals")) {
			totals = true;
			EXPECT_EQ(j["totals"].at("packets"), ts.size() / 188);
			// The counters under soc must show the same number, so no packet was lost between
			// reading the file and the demux.
			EXPECT_EQ(j["totals"]["soc"].at("packets"), ts.size() / 188);
			EXPECT_NEAR(j["totals"].at("bitrate").get<double>(), 800000.0, 8000.0);
			continue;
		}
		const uint16_t pid = j.at("pid");
		SCOPED_TRACE(pid);
		pids++;
		EXPECT_EQ(j.at("packets"), zotest::count_packets(ts, pid));
		// The dropped video packet and the tripled audio packet give one error each. The audio
		// packet sent twice adds none, and other PIDs must stay at 0.
		EXPECT_EQ(j.at("cc_errors"), pid == 0x0100 || pid == 0x0101 ? 1 : 0);
		// operator[] yields 0 for a PID that has no scrambled packets, which is the expected value
		// there.
		EXPECT_EQ(j.at("scrambled"), scrambled[pid]);
	}
	EXPECT_TRUE(totals);
	EXPECT_EQ(pids, 10u);
	const std::string plot = read_text(svg);
	EXPECT_EQ(plot.rfind("<svg", 0), 0u);
	size_t lines = 0;
	for (size_t at = plot.find("<polyline"); at != std::string::npos;
	     at = plot.find("<polyline", at + 1))
		lines++;
	// The plot must hold one line per PID reported in the JSON.
	EXPECT_EQ(lines, pids);
}

// The sample three times over: its clock starts again at each joint, and stream time and
// bit rate run on across them.
TEST(ToolStats, ConcatenatedStreamKeepsItsTimeAndBitRate)
{
	const Bytes one = load_sample();
	Bytes three;
	for (int i = 0; i < 3; i++)
		three.insert(three.end(), one.begin(), one.end());
	TempDir dir;
	const Result r1 = run_tool({ "stats", sample_path(), "--json" });
	const Result r3 = run_tool({ "stats", dir.write("three.ts", three), "--json" });
	ASSERT_EQ(r1.code, 0) << r1.err;
	ASSERT_EQ(r3.code, 0) << r3.err;
	// The totals object is the last JSON line, after those of the PIDs.
	const nlohmann::json t1 = json_lines(r1.out).back().at("totals");
	const nlohmann::json t3 = json_lines(r3.out).back().at("totals");
	const double d1 = t1.at("duration_s"), d3 = t3.at("duration_s");
	// The slack is for the two joints, where the clock gives no usable interval. At about 800
	// kbit/s a packet lasts 1.88 ms, so 0.2 s is some 106 packets.
	EXPECT_NEAR(d3, 3 * d1, 0.2);
	EXPECT_NEAR(t3.at("bitrate").get<double>(), t1.at("bitrate").get<double>(), 8000.0);
}

// ---- inputs: file, standard input, UDP and RTP on loopback ----------------------------

enum class Via { File, Stdin, Udp, Rtp };

class ToolInputs : public ::testing::TestWithParam<Via>
{
};

// The file's output is the reference, itself checked against the parser's section count. Each way
// in must then print exactly the same text.
TEST_P(ToolInputs, GiveTheSameSectionsAsTheFile)
{
	const Bytes ts = load_sample();
	const size_t want_n = zotest::parse_sections(ts, 0x0011).size();
	const Result file = run_tool({ "sections", sample_path(), "--json", "--pid", "0x11" });
	ASSERT_EQ(file.code, 0) << file.err;
	ASSERT_EQ(json_lines(file.out).size(), want_n);

	Result r;
	switch (GetParam()) {
	case Via::File:
		// Gives the PID in decimal, where the reference run uses 0x11, so both notations are
		// covered as well.
		r = run_tool({ "sections", sample_path(), "--json", "--pid", "17" });
		break;
	case Via::Stdin:
		r = run_tool({ "sections", "-", "--json", "--pid", "0x11" }, sample_path());
		break;
	case Via::Udp:
	case Via::Rtp: {
		const bool rtp = GetParam() == Via::Rtp;
		const uint16_t port = free_udp_port();
		const std::string url =
		        std::string(rtp ? "rtp" : "udp") + "://127.0.0.1:" + std::to_string(port);
		// Ends after the sections the file has; --duration bounds a lost datagram.
		Spawned tool = spawn_tool({ "sections", url, "--json", "--pid", "0x11", "--count",
		                            std::to_string(want_n), "--duration", "60" });
		// Sending has to wait for the bind: datagrams sent to a port nobody has bound are lost,
		// and the tool would then wait for sections that never come.
		ASSERT_TRUE(wait_port_bound(port)) << "the program did not bind the port";
		send_udp(port, ts, rtp);
		r = tool.wait();
		break;
	}
	}
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, file.out);
}

std::string via_name(const ::testing::TestParamInfo<Via> &info)
{
	// Indexed by the enum's value, so the order must follow Via: Udp is 2 and gives "Udp".
	static const char *names[] = { "File", "Stdin", "Udp", "Rtp" };
	return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Vias, ToolInputs,
                         ::testing::Values(Via::File, Via::Stdin, Via::Udp, Via::Rtp), via_name);

// ---- bad input and bad arguments -------------------------------------------------------

struct BadCase {
	const char *name;
	// Builds the input in dir from the sample; returns the arguments.
	std::vector<std::string> (*make)(TempDir &dir, const Bytes &sample, Bytes &clean);
	// Expected exit code: 0 when the tool warns and carries on, 1 when the input lacks what was
	// asked for, 2 when an argument is wrong or a file cannot be opened or written.
	int code;
	const char *message;
	// With --json on PID 0: the PAT sections of the stream that must still be
	// delivered are those of clean (set by make).
	bool check_pat;
};

std::vector<std::string> empty_file(TempDir &d, const Bytes &, Bytes &)
{
	return { "scan", d.write("empty.ts", {}) };
}
// 2000 lines of 31 bytes make 62000 bytes, room for over 300 packets. The text has no capital G
// (0x47, the sync byte), so sync cannot be found even by chance.
std::vector<std::string> not_ts(TempDir &d, const Bytes &, Bytes &)
{
	std::string text;
	for (int i = 0; i < 2000; i++)
		text += "this is not a transport stream\n";
	return { "scan", d.write("text.ts", Bytes(text.begin(), text.end())) };
}
std::vector<std::string> truncated(TempDir &d, const Bytes &s, Bytes &clean)
{
	// Takes 100 bytes off the end, which leaves 88 of a last whole packet. clean is the cut stream
	// itself, so a section that needed the lost bytes is not expected.
	Bytes t(s.begin(), s.end() - 100);
	clean = t;
	return { "sections", d.write("cut.ts", t), "--json", "--pid", "0" };
}
// 57 bytes of garbage without a sync byte after every 400th packet.
Bytes with_garbage(const Bytes &s)
{
	Bytes g;
	for (size_t i = 0; i + 188 <= s.size(); i += 188) {
		g.insert(g.end(), s.begin() + static_cast<long>(i),
		         s.begin() + static_cast<long>(i) + 188);
		// Packets are counted from 0, so the garbage follows numbers 399, 799 and so on. As 57 is
		// not a multiple of 188, every later packet is shifted and sync has to be searched for
		// again.
		if ((i / 188) % 400 == 399)
			g.insert(g.end(), 57, 0x5A);
	}
	return g;
}
std::vector<std::string> garbage(TempDir &d, const Bytes &s, Bytes &clean)
{
	// The garbage lies between packets and damages none, so all PAT sections of the untouched
	// sample are still expected.
	clean = s;
	return { "sections", d.write("garbage.ts", with_garbage(s)), "--json", "--pid", "0" };
}
std::vector<std::string> missing_pid(TempDir &, const Bytes &, Bytes &)
{
	// A valid PID that the sample does not carry. It ends with code 1, unlike 0x2000 in bad_pid,
	// which is one above the 13-bit maximum 0x1FFF and is refused as an argument.
	return { "sections", sample_path(), "--pid", "0x1234" };
}
std::vector<std::string> missing_program(TempDir &, const Bytes &, Bytes &)
{
	return { "status", sample_path(), "--program", "9" };
}
std::vector<std::string> bad_hex(TempDir &, const Bytes &, Bytes &)
{
	// Two digits, so the refusal comes from the g and not from an odd number of digits.
	return { "sections", sample_path(), "--pid", "0", "--match", "0g" };
}
std::vector<std::string> bad_pid(TempDir &, const Bytes &, Bytes &)
{
	return { "sections", sample_path(), "--pid", "0x2000" };
}
std::vector<std::string> no_pid(TempDir &, const Bytes &, Bytes &)
{
	return { "sections", sample_path() };
}
std::vector<std::string> unwritable(TempDir &, const Bytes &, Bytes &)
{
	// The parent directory does not exist, so creating the file fails whatever rights the test
	// runs with.
	return { "pes", sample_path(), "--pid", "0x101", "-o", "/nonexistent/dir/out.pes" };
}
std::vector<std::string> unreadable(TempDir &d, const Bytes &, Bytes &)
{
	// path() only builds the name; nothing is written, so the file is absent.
	return { "scan", d.path("does-not-exist.ts") };
}

class ToolBadInput : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(ToolBadInput, ClearMessageExitCodeAndWhatCouldBeDelivered)
{
	const BadCase &c = GetParam();
	const Bytes sample = load_sample();
	TempDir dir;
	Bytes clean;
	const std::vector<std::string> args = c.make(dir, sample, clean);
	const Result r = run_tool(args);
	EXPECT_EQ(r.code, c.code) << r.err;
	EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	// A run that ends with code 0 may print more than one line of warnings, so the one-line rule
	// is applied to failures only.
	if (c.code != 0) {
		// One line, naming the program.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(r.err.rfind("zodemux", 0), 0u) << r.err;
	}
	if (c.check_pat) {
		std::vector<std::string> want, got;
		// make has set clean for these cases. The sections are compared in order, so losing one at
		// the damaged spot or delivering one twice fails.
		for (const Bytes &sec : zotest::parse_sections(clean, 0))
			want.push_back(hex(sec));
		for (const nlohmann::json &j : json_lines(r.out))
			got.push_back(j.at("hex"));
		EXPECT_EQ(got, want);
	}
}

INSTANTIATE_TEST_SUITE_P(
        Cases, ToolBadInput,
        ::testing::Values(BadCase{ "empty_file", empty_file, 1, "empty", false },
                          BadCase{ "not_ts", not_ts, 1, "not an MPEG transport stream", false },
                          BadCase{ "truncated_last_packet", truncated, 0, "cut short", true },
                          BadCase{ "garbage_between_packets", garbage, 0, "regain sync", true },
                          BadCase{ "missing_pid", missing_pid, 1, "PID 0x1234 is not in the input",
                                   false },
                          BadCase{ "missing_program", missing_program, 1, "program 9", false },
                          BadCase{ "bad_hex", bad_hex, 2, "not hexadecimal", false },
                          BadCase{ "pid_out_of_range", bad_pid, 2, "above", false },
                          BadCase{ "no_pid", no_pid, 2, "--pid", false },
                          BadCase{ "unwritable_output", unwritable, 2, "cannot write", false },
                          BadCase{ "unreadable_input", unreadable, 2, "cannot open", false }),
        [](const auto &info) { return std::string(info.param.name); });

TEST(ToolHelp, EveryCommandHasHelpAndExitsZero)
{
	// Help is looked for on standard output, not standard error, and must name --json and the exit
	// codes for each command listed.
	for (const char *cmd : { "scan", "sections", "pes", "stats", "status" }) {
		const Result r = run_tool({ cmd, "--help" });
		EXPECT_EQ(r.code, 0) << cmd;
		EXPECT_NE(r.out.find("--json"), std::string::npos) << cmd;
		EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << cmd;
	}
}

} // namespace

#endif
