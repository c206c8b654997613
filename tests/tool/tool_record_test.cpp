// End-to-end tests of zodemux record and descramble: the files written are compared with
// the input's own packets, and descrambled programs with their clear originals.
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <dvbcsa/dvbcsa.h>
}

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;

namespace
{

// The packets of the input whose PID is in the set, in order.
Bytes packets_of(const Bytes &ts, const std::set<uint16_t> &pids)
{
	Bytes out;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188)
		if (pids.count(zotest::packet_pid(&ts[i])))
			out.insert(out.end(), ts.begin() + static_cast<long>(i),
			           ts.begin() + static_cast<long>(i) + 188);
	return out;
}

std::set<uint16_t> program_pid_set(const Bytes &ts, uint16_t number)
{
	for (const Program &p : programs_of(ts))
		if (p.number == number) {
			std::set<uint16_t> s = { 0, p.pmt_pid, p.pcr_pid };
			for (const Stream &st : p.streams)
				s.insert(st.pid);
			for (const auto &ca : p.ca)
				s.insert(ca.second);
			return s;
		}
	return {};
}

bool have_ffprobe()
{
	return std::system("command -v ffprobe >/dev/null 2>&1") == 0;
}

// ffprobe reads the file without an error and finds the given number of streams.
void expect_ffprobe_reads(const std::string &path, int streams)
{
	if (!have_ffprobe())
		return; // a development-time check: ffprobe is not installed here
	// Streams are listed once per program that has them, and once more at the top.
	const std::string cmd = "ffprobe -v error -show_entries stream=index -of csv=p=0 '" + path +
	                        "' 2>&1 | tr -d ', ' | grep . | sort -u";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[256];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	EXPECT_EQ(pclose(p), 0) << out;
	EXPECT_EQ(out.find("rror"), std::string::npos) << out;
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), streams) << out;
}

// ---- record ----------------------------------------------------------------------------

TEST(ToolRecord, OneProgramIsTheInputsPacketsOfItsPids)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const std::string out = dir.path("p1.ts");
	const Result r = run_tool({ "record", sample_path(), "--program", "1", "-o", out });
	ASSERT_EQ(r.code, 0) << r.err;
	const Bytes want = packets_of(ts, program_pid_set(ts, 1));
	ASSERT_GT(want.size(), 188u * 1000);
	EXPECT_TRUE(zotest::load_file(out) == want) << "recording differs from the input's packets";
	expect_ffprobe_reads(out, 2);
}

// PID 0 only opens the record group; not asked for, it is not in the file.
TEST(ToolRecord, PidListWithoutPatHasOnlyThoseBytes)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const std::string out = dir.path("pids.ts");
	const Result r = run_tool(
	        { "record", sample_path(), "--pid", "0x101", "--pid", "0x1000", "-o", out });
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_TRUE(zotest::load_file(out) == packets_of(ts, { 0x101, 0x1000 }));
}

// With two groups open the record service hands out blocks of 100 packets: each file
// holds the whole blocks of its program's packets, and the rest is reported.
TEST(ToolRecord, TwoProgramsGiveOneFilePerGroupInWholeBlocks)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const Result r = run_tool({ "record", sample_path(), "--program", "1", "--program", "2",
	                            "-o", dir.path("both.ts") });
	ASSERT_EQ(r.code, 0) << r.err;
	for (uint16_t prog : { 1, 2 }) {
		SCOPED_TRACE(prog);
		Bytes want = packets_of(ts, program_pid_set(ts, prog));
		const size_t tail = (want.size() / 188) % 100;
		want.resize(want.size() - tail * 188);
		EXPECT_TRUE(zotest::load_file(dir.path("both-" + std::to_string(prog) + ".ts")) ==
		            want);
		if (tail) {
			EXPECT_NE(r.err.find("the last " + std::to_string(tail) + " packets"),
			          std::string::npos)
			        << r.err;
		}
	}
}

// A live input runs until Ctrl-C, which ends the recording cleanly: exit 0, the file
// closed with whole packets of the program's PIDs only.
TEST(ToolRecord, CtrlCEndsALiveRecordingCleanly)
{
	const Bytes ts = load_sample();
	const std::set<uint16_t> pids = program_pid_set(ts, 1);
	TempDir dir;
	const std::string out = dir.path("live.ts");
	const uint16_t port = free_udp_port();
	Spawned tool = spawn_tool({ "record", "udp://127.0.0.1:" + std::to_string(port),
	                            "--program", "1", "-o", out, "--duration", "120" });
	ASSERT_TRUE(wait_port_bound(port));
	std::atomic<bool> stop{ false };
	std::thread sender([&] {
		while (!stop.load())
			send_udp(port, ts, false);
	});
	// Wait for the recording to have written something, then interrupt it.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (zotest::load_file(out).size() < 188 * 500 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	tool.signal(SIGINT);
	const Result r = tool.wait();
	stop.store(true);
	sender.join();
	ASSERT_EQ(r.code, 0) << r.err;
	const Bytes got = zotest::load_file(out);
	ASSERT_GE(got.size(), 188u * 500);
	EXPECT_EQ(got.size() % 188, 0u);
	for (size_t i = 0; i + 188 <= got.size(); i += 188) {
		ASSERT_EQ(got[i], 0x47) << "packet " << i / 188;
		ASSERT_TRUE(pids.count(zotest::packet_pid(&got[i]))) << "packet " << i / 188;
	}
}

TEST(ToolRecord, ArgumentsAndMissingPrograms)
{
	TempDir dir;
	struct Case {
		std::vector<std::string> args;
		int code;
		const char *message;
	} cases[] = {
		{ { "record", sample_path(), "--program", "9", "-o", dir.path("x.ts") },
		  1,
		  "program 9 is not in the PAT" },
		{ { "record", sample_path(), "--pid", "0x1234", "-o", dir.path("x.ts") },
		  1,
		  "none of the PIDs" },
		{ { "record", sample_path(), "--program", "1", "-o", "/nonexistent/dir/x.ts" },
		  2,
		  "cannot write" },
		{ { "record", sample_path(), "-o", dir.path("x.ts") },
		  2,
		  "either --program or --pid" },
		{ { "record", sample_path(), "--program", "1", "--program", "2", "--program", "1",
		    "--program", "2", "-o", dir.path("x.ts") },
		  2,
		  "at most 3 programs" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		const Result r = run_tool(c.args);
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

// ---- descramble ------------------------------------------------------------------------

struct Word {
	size_t from; // packet index
	bool odd;
	std::string hex;
};

// DVB-CSA2 descrambling done here with libdvbcsa: the clear packets the tool must give.
Bytes csa_clear(const Bytes &ts, const std::set<uint16_t> &pids, const std::vector<Word> &words)
{
	Bytes out = ts;
	dvbcsa_key_t *even = dvbcsa_key_alloc(), *odd = dvbcsa_key_alloc();
	for (size_t i = 0, n = 0; i + 188 <= out.size(); i += 188, n++) {
		for (const Word &w : words)
			if (w.from == n) {
				const Bytes cw = zotest::hex(w.hex);
				dvbcsa_key_set(cw.data(), w.odd ? odd : even);
			}
		uint8_t *p = &out[i];
		if (!pids.count(zotest::packet_pid(p)) || !(p[3] & 0x80))
			continue;
		size_t off = 4;
		if (p[3] & 0x20)
			off += 1 + p[4];
		dvbcsa_decrypt((p[3] & 0x40) ? odd : even, p + off,
		               static_cast<unsigned>(188 - off));
		p[3] &= 0x3F;
	}
	dvbcsa_key_free(even);
	dvbcsa_key_free(odd);
	return out;
}

// The sample's words (samples/README.md).
const std::vector<Word> kSampleWords = { { 0, false, "11223366445566ff" },
	                                 { 1100, true, "010203060405060f" },
	                                 { 2200, false, "a1b2c316d4e5f6af" } };

TEST(ToolDescramble, SampleProgramWithChangingWordsEqualsItsClearPackets)
{
	const Bytes ts = load_sample();
	const std::set<uint16_t> pids = program_pid_set(ts, 2);
	const Bytes want = packets_of(csa_clear(ts, { 0x102, 0x103 }, kSampleWords), pids);
	TempDir dir;
	const std::string out = dir.path("clear.ts");
	const Result r = run_tool({ "descramble", sample_path(), "--program", "2", "--cw-file",
	                            std::string(ZODEMUX_SAMPLE_DIR) + "/sample.cw", "-o", out });
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_TRUE(zotest::load_file(out) == want) << "descrambled program differs";
	expect_ffprobe_reads(out, 2);
}

// A stream made here: program 1 of the sample scrambled with the project's scrambler
// under other words; control words loaded by stream time, or given up front.
TEST(ToolDescramble, StreamScrambledHereComesBackClear)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const std::string scrambled = dir.path("scr.ts");
	const std::string cmd = std::string(TS_SCRAMBLE_BIN) + " '" + sample_path() + "' '" +
	                        scrambled +
	                        "' --pid 0x100 --pid 0x101 --cw 0:odd:0102030405060708 "
	                        "--cw 1500:even:1112131415161718 2>/dev/null";
	ASSERT_EQ(std::system(cmd.c_str()), 0);
	const Bytes want = packets_of(ts, program_pid_set(ts, 1));

	// The odd word is in use up to packet 1500; the even one is loaded by stream time a
	// little before, at the stream time of packet 1300 (from the first PCR PID's clock).
	int clock_pid = -1;
	double t1300 = 0;
	int64_t first = -1;
	for (size_t i = 0, n = 0; n <= 1300 && i + 188 <= ts.size(); i += 188, n++) {
		const uint8_t *p = &ts[i];
		if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
			continue;
		const int pid = zotest::packet_pid(p);
		if (clock_pid < 0)
			clock_pid = pid;
		if (pid != clock_pid)
			continue;
		const int64_t base = (int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) |
		                     (p[9] << 1) | (p[10] >> 7);
		const int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
		if (first < 0)
			first = pcr;
		t1300 = static_cast<double>(pcr - first) / 27e6;
	}
	const std::string cwfile = dir.path("words.cw");
	{
		FILE *f = std::fopen(cwfile.c_str(), "w");
		std::fprintf(f, "# by time\n0s odd 0102030405060708\n%.6fs even 1112131415161718\n",
		             t1300);
		std::fclose(f);
	}
	for (const std::vector<std::string> &words :
	     { std::vector<std::string>{ "--cw-file", cwfile },
	       std::vector<std::string>{ "--cw-odd", "0102030405060708", "--cw-even",
	                                 "1112131415161718" } }) {
		SCOPED_TRACE(words[0]);
		const std::string out = dir.path("out.ts");
		std::vector<std::string> args = { "descramble", scrambled, "--program",
			                          "1",          "-o",      out };
		args.insert(args.end(), words.begin(), words.end());
		const Result r = run_tool(args);
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_TRUE(zotest::load_file(out) == want);
	}
}

TEST(ToolDescramble, BadWordsAndWrongWords)
{
	TempDir dir;
	const std::string out = dir.path("x.ts");
	const std::string bad_file =
	        dir.write("bad.cw", Bytes{ '0', ' ', 'e', 'v', 'e', 'n', '\n' });
	struct Case {
		std::vector<std::string> args;
		int code;
		const char *message;
	} cases[] = {
		{ { "--cw-even", "11223366" }, 2, "8 bytes" },
		{ { "--cw-even", "1122336644556zff" }, 2, "not hexadecimal" },
		{ { "--cw-file", bad_file }, 2, "line 1" },
		{ { "--cw-file", dir.path("none.cw") }, 2, "cannot open" },
		{ { "--cw-even", "11223366445566ff", "--algo", "rot13" }, 2, "--algo" },
		// Only the first two words: the third period stays garbage, and the tool says so.
		{ { "--cw-even", "11223366445566ff", "--cw-odd", "010203060405060f" },
		  1,
		  "not clear" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		std::vector<std::string> args = { "descramble", sample_path(), "--program",
			                          "2",          "-o",          out };
		args.insert(args.end(), c.args.begin(), c.args.end());
		const Result r = run_tool(args);
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.code == 2 ? 1 : 2)
		        << r.err;
	}
}

// ---- status and -v ------------------------------------------------------------------

// The part of the views between one "== title ==" line and the next.
std::string view(const std::string &text, const std::string &title)
{
	const size_t a = text.find("== " + title + " ==");
	if (a == std::string::npos)
		return "";
	const size_t b = text.find("\n== ", a + 1);
	return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(ToolStatus, ViewsShowTheFiltersRecordGroupAndKeySlotOfTheProgramPlayed)
{
	const Bytes ts = load_sample();
	const std::set<uint16_t> pids = program_pid_set(ts, 2);
	const Result r = run_tool({ "status", "--program", "2" });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::string filters = view(r.out, "filter slots");
	const std::string groups = view(r.out, "record groups");
	const std::string keys = view(r.out, "key slots");
	ASSERT_FALSE(filters.empty()) << r.out;
	ASSERT_FALSE(groups.empty()) << r.out;
	ASSERT_FALSE(keys.empty()) << r.out;
	for (uint16_t pid : pids) {
		char text[8];
		std::snprintf(text, sizeof(text), "0x%04x", pid);
		SCOPED_TRACE(text);
		EXPECT_NE(groups.find(text), std::string::npos) << groups;
		if (pid != 0x0200) { // the ECM PID is recorded, not filtered
			EXPECT_NE(filters.find(text), std::string::npos) << filters;
		}
	}
	EXPECT_NE(keys.find("0x0102 0x0103"), std::string::npos) << keys;
}

// -v prints the key slots at the end, with a control word set, and never the word.
TEST(ToolStatus, VerboseViewsNeverShowAControlWord)
{
	TempDir dir;
	const Result r = run_tool({ "descramble", sample_path(), "--program", "2", "--cw-even",
	                            "11223366445566ff", "--cw-odd", "010203060405060f", "-o",
	                            dir.path("x.ts"), "-v" });
	const std::string keys = view(r.err, "key slots");
	ASSERT_FALSE(keys.empty()) << r.err;
	EXPECT_NE(keys.find("0x0102 0x0103"), std::string::npos) << keys;
	for (const char *word : { "11223366445566ff", "010203060405060f", "11 22 33 66",
	                          "01 02 03 06", "1122336644556" }) {
		EXPECT_EQ(r.err.find(word), std::string::npos) << word;
		EXPECT_EQ(r.out.find(word), std::string::npos) << word;
	}
}

} // namespace

#endif
