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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string shell_output(const std::string &cmd, int *status = nullptr)
{
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return "popen failed";
	std::string out;
	char buf[256];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	const int st = pclose(p);
	if (status)
		*status = st;
	return out;
}

// ffprobe (installed by scripts/install-deps) reads the file without an error and finds
// one program with the given number of streams.
void expect_ffprobe_reads(const std::string &path, int streams, uint16_t program = 0)
{
	ASSERT_EQ(std::system("command -v ffprobe >/dev/null 2>&1"), 0)
	        << "ffprobe is missing: run scripts/install-deps";
	int st = 0;
	// Streams are listed once per program that has them, and once more at the top.
	std::string out = shell_output("ffprobe -v error -show_entries stream=index -of csv=p=0 '" +
	                                       path + "' 2>&1 | tr -d ', ' | grep . | sort -u",
	                               &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_EQ(out.find("rror"), std::string::npos) << out;
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), streams) << out;
	if (!program)
		return;
	out = shell_output("ffprobe -v error -show_entries program=program_num -of compact '" +
	                           path + "' 2>&1 | grep -o 'program_num=[0-9]*'",
	                   &st);
	EXPECT_EQ(out, "program_num=" + std::to_string(program) + "\n")
	        << "one program, the one recorded";
}

// The recording's PID 0 packets: one packet per PAT section start of the input, each a
// whole PAT listing only the program, CRC right, counters running on from 0; every
// other packet equal to the input's packets of the program, in order.
void expect_program_pat_and_packets(const Bytes &got, const Bytes &ts, uint16_t number)
{
	const std::set<uint16_t> pids = program_pid_set(ts, number);
	uint16_t pmt = 0;
	for (const Program &p : programs_of(ts))
		if (p.number == number)
			pmt = p.pmt_pid;
	std::set<uint16_t> no_pat = pids;
	no_pat.erase(0);
	EXPECT_TRUE(packets_of(got, no_pat) == packets_of(ts, no_pat))
	        << "the packets of the program but PID 0 are the input's";
	const Bytes in_pat = packets_of(ts, { 0 }), out_pat = packets_of(got, { 0 });
	size_t starts = 0;
	for (size_t i = 0; i < in_pat.size(); i += 188)
		starts += (in_pat[i + 1] & 0x40) ? 1 : 0;
	ASSERT_EQ(out_pat.size(), starts * 188);
	for (size_t i = 0, n = 0; i < out_pat.size(); i += 188, n++) {
		SCOPED_TRACE(n);
		const uint8_t *p = &out_pat[i];
		ASSERT_EQ(p[0], 0x47);
		EXPECT_EQ(p[1], 0x40) << "payload unit start, PID 0";
		EXPECT_EQ(p[3], 0x10 | (n & 0x0F)) << "payload only, continuous counter";
		ASSERT_EQ(p[4], 0) << "pointer field";
		const Bytes sec(p + 5, p + 5 + 3 + 13);
		EXPECT_EQ(sec[0], 0x00);
		EXPECT_EQ(((sec[1] & 0x0F) << 8) | sec[2], 13) << "one program in the PAT";
		EXPECT_TRUE(zotest::section_crc_ok(sec));
		EXPECT_EQ((sec[8] << 8) | sec[9], number);
		EXPECT_EQ(((sec[10] & 0x1F) << 8) | sec[11], pmt);
		for (size_t k = 5 + 16; k < 188; k++)
			ASSERT_EQ(p[k], 0xFF) << "stuffing";
	}
	// Packets keep their place: the n-th packet of the file comes from the n-th packet
	// of the program in the input, PAT packets that continue a section left out.
	Bytes kept;
	const Bytes want = packets_of(ts, pids);
	for (size_t i = 0; i < want.size(); i += 188)
		if (zotest::packet_pid(&want[i]) != 0 || (want[i + 1] & 0x40))
			kept.push_back(zotest::packet_pid(&want[i]) == 0 ? 1 : 0);
	ASSERT_EQ(kept.size() * 188, got.size());
	for (size_t i = 0; i < kept.size(); i++)
		ASSERT_EQ(zotest::packet_pid(&got[i * 188]) == 0, kept[i] == 1) << "packet " << i;
}

// The input's packets before a limit: the first `count` packets, or those before the
// first PCR (of the first PID with one) that is `seconds` or more after its first PCR.
Bytes input_before(const Bytes &ts, size_t count, double seconds)
{
	int pcr_pid = -1;
	int64_t first = -1;
	size_t n = 0;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188, n++) {
		const uint8_t *p = &ts[i];
		if (count && n == count)
			return Bytes(ts.begin(), ts.begin() + static_cast<long>(i));
		if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
			continue;
		const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) |
		                     (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1) | (p[10] >> 7);
		const int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
		if (pcr_pid < 0)
			pcr_pid = zotest::packet_pid(p);
		if (zotest::packet_pid(p) != pcr_pid)
			continue;
		if (first < 0)
			first = pcr;
		if (seconds > 0 && static_cast<double>(pcr - first) >= seconds * 27e6)
			return Bytes(ts.begin(), ts.begin() + static_cast<long>(i));
	}
	return ts;
}

// ---- record ----------------------------------------------------------------------------

// A program's file: its PAT names the program alone, every other packet is the input's;
// with --keep-pat the file is the input's packets of the program byte for byte.
TEST(ToolRecord, OneProgramIsTheInputsPacketsOfItsPids)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const std::string out = dir.path("p1.ts"), kept = dir.path("kept.ts");
	Result r = run_tool({ "record", sample_path(), "--program", "1", "-o", out });
	ASSERT_EQ(r.code, 0) << r.err;
	expect_program_pat_and_packets(zotest::load_file(out), ts, 1);
	expect_ffprobe_reads(out, 2, 1);

	r = run_tool({ "record", sample_path(), "--program", "1", "--keep-pat", "-o", kept });
	ASSERT_EQ(r.code, 0) << r.err;
	const Bytes want = packets_of(ts, program_pid_set(ts, 1));
	ASSERT_GT(want.size(), 188u * 1000);
	EXPECT_TRUE(zotest::load_file(kept) == want)
	        << "recording differs from the input's packets";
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

// With two groups open the record service hands out blocks of 100 packets, and the
// last, partly filled ones at the end: each file holds every packet of its program to
// the end of the input, and players open it as that one program. The sample and a
// stream of it twice over, whose programs end inside a block.
TEST(ToolRecord, SeveralProgramsGiveOneWholeFileEach)
{
	const Bytes sample = load_sample();
	Bytes twice = sample;
	twice.insert(twice.end(), sample.begin(), sample.end());
	TempDir dir;
	const std::string twice_path = dir.write("twice.ts", twice);
	for (const auto &[path, ts] :
	     { std::pair<std::string, const Bytes &>{ sample_path(), sample },
	       std::pair<std::string, const Bytes &>{ twice_path, twice } }) {
		SCOPED_TRACE(path);
		const Result r = run_tool({ "record", path, "--program", "1", "--program", "2",
		                            "-o", dir.path("both.ts") });
		ASSERT_EQ(r.code, 0) << r.err;
		bool inside_block = false;
		for (uint16_t prog : { 1, 2 }) {
			SCOPED_TRACE(prog);
			const std::string file = dir.path("both-" + std::to_string(prog) + ".ts");
			expect_program_pat_and_packets(zotest::load_file(file), ts, prog);
			expect_ffprobe_reads(file, 2, prog);
			inside_block = inside_block ||
			               packets_of(ts, program_pid_set(ts, prog)).size() / 188 % 100;
		}
		EXPECT_TRUE(inside_block) << "a stream that shows the last partial block";
	}
}

// --count and --duration (stream time) end a file run before the first packet past
// them; nothing after that point is recorded.
TEST(ToolRecord, CountAndDurationEndAFileRun)
{
	const Bytes ts = load_sample();
	TempDir dir;
	const std::string out = dir.path("cut.ts");
	struct Case {
		std::vector<std::string> limit;
		size_t count;
		double seconds;
	} cases[] = { { { "--count", "700" }, 700, 0 },
		      { { "--duration", "2.5" }, 0, 2.5 },
		      { { "--duration", "1" }, 0, 1 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.limit[0] + " " + c.limit[1]);
		std::vector<std::string> args = { "record",     sample_path(), "--program", "1",
			                          "--keep-pat", "-o",          out };
		args.insert(args.end(), c.limit.begin(), c.limit.end());
		const Result r = run_tool(args);
		ASSERT_EQ(r.code, 0) << r.err;
		const Bytes before = input_before(ts, c.count, c.seconds);
		ASSERT_LT(before.size(), ts.size() / 2 + ts.size() / 4);
		const Bytes want = packets_of(before, program_pid_set(ts, 1));
		const Bytes got = zotest::load_file(out);
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
	}
	// stats counts the same packets.
	const Result r = run_tool({ "stats", sample_path(), "--count", "700", "--json" });
	ASSERT_EQ(r.code, 0) << r.err;
	const auto lines = json_lines(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back()["totals"]["packets"], 700);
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

// Datagrams received on a loopback port while a program runs.
class Receiver
{
      public:
	Receiver()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		int size = 8 << 20;
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		timeval tv{ 0, 100000 };
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		socklen_t len = sizeof(sa);
		getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
		port = ntohs(sa.sin_port);
		thread_ = std::thread([this] {
			uint8_t buf[2048];
			while (!stop_.load()) {
				const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
				if (n > 0) {
					datagrams.emplace_back(buf, buf + n);
					count_++;
				}
			}
		});
	}
	~Receiver()
	{
		finish();
		close(fd_);
	}
	// Stops once nothing more has come for a while.
	void finish()
	{
		if (!thread_.joinable())
			return;
		size_t seen = SIZE_MAX;
		while (seen != datagrams_seen()) {
			seen = datagrams_seen();
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		}
		stop_.store(true);
		thread_.join();
	}
	uint16_t port = 0;
	std::vector<Bytes> datagrams;

      private:
	size_t datagrams_seen() { return count_.load(); }
	int fd_;
	std::atomic<bool> stop_{ false };
	std::atomic<size_t> count_{ 0 };
	std::thread thread_;
};

// The recording sent to udp:// and rtp:// (paced by its PCR) arrives on loopback as
// datagrams of seven packets that together equal the file the same recording writes;
// RTP datagrams carry a header with payload type 33 and consecutive sequence numbers.
TEST(ToolRecord, UdpAndRtpOutputEqualsTheRecording)
{
	const Bytes ts = input_before(load_sample(), 0, 1.0);
	TempDir dir;
	const std::string in = dir.write("short.ts", ts), file = dir.path("file.ts");
	Result r = run_tool({ "record", in, "--program", "1", "-o", file });
	ASSERT_EQ(r.code, 0) << r.err;
	const Bytes want = zotest::load_file(file);
	ASSERT_GT(want.size(), 188u * 100);
	for (const char *scheme : { "udp", "rtp" }) {
		SCOPED_TRACE(scheme);
		const bool rtp = std::string(scheme) == "rtp";
		Receiver rx;
		r = run_tool({ "record", in, "--program", "1", "--pace", "-o",
		               std::string(scheme) + "://localhost:" + std::to_string(rx.port) });
		ASSERT_EQ(r.code, 0) << r.err;
		rx.finish();
		Bytes got;
		for (size_t i = 0; i < rx.datagrams.size(); i++) {
			const Bytes &d = rx.datagrams[i];
			const size_t head = rtp ? 12 : 0;
			ASSERT_EQ((d.size() - head) % 188, 0u);
			if (i + 1 < rx.datagrams.size()) {
				ASSERT_EQ(d.size() - head, 7u * 188) << "datagram " << i;
			}
			if (rtp) {
				EXPECT_EQ(d[0], 0x80);
				EXPECT_EQ(d[1], 33);
				EXPECT_EQ(((d[2] << 8) | d[3]), static_cast<int>(i & 0xFFFF));
			}
			got.insert(got.end(), d.begin() + static_cast<long>(head), d.end());
		}
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
	}
}

// Ctrl-C on a file or pipe ends the run with exit 130 and says how far it came; the
// results are partial, and --json says so last. A paced recording of the sample (6 s of
// stream) interrupted after its start; stats on a pipe that stalls after half the sample.
TEST(ToolRecord, CtrlCOnAFileSaysTheResultsArePartial)
{
	const Receiver rx;
	Spawned tool = spawn_tool({ "record", sample_path(), "--program", "1", "--pace", "--json",
	                            "-o", "udp://127.0.0.1:" + std::to_string(rx.port) });
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	tool.signal(SIGINT);
	Result r = tool.wait();
	EXPECT_EQ(r.code, 130) << r.err;
	EXPECT_NE(r.err.find("interrupted at "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" s of 6.1 s: partial results"), std::string::npos) << r.err;
	auto lines = json_lines(r.out);
	ASSERT_FALSE(lines.empty()) << r.out;
	EXPECT_EQ(lines.back()["interrupted"], true) << r.out;
	EXPECT_LT(lines.back()["at_s"].get<double>(), 6.0);

	TempDir dir;
	const std::string fifo = dir.path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Spawned stats = spawn_tool({ "stats", fifo, "--json" });
	const Bytes ts = load_sample();
	// Opened for writing once the tool has opened it for reading (bounded wait).
	int w = -1;
	for (int i = 0; i < 6000 && w < 0; i++) {
		w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
		if (w < 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_GE(w, 0) << "the tool did not open the pipe";
	fcntl(w, F_SETFL, 0);
	const size_t half = ts.size() / 188 / 2 * 188;
	ASSERT_EQ(write(w, ts.data(), half), static_cast<ssize_t>(half));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	stats.signal(SIGINT);
	r = stats.wait();
	close(w);
	EXPECT_EQ(r.code, 130) << r.err;
	EXPECT_NE(r.err.find("interrupted at "), std::string::npos) << r.err;
	lines = json_lines(r.out);
	ASSERT_FALSE(lines.empty()) << r.out;
	EXPECT_EQ(lines.back()["interrupted"], true) << r.out;
	EXPECT_LE(lines[lines.size() - 2]["totals"]["packets"].get<size_t>(), ts.size() / 188 / 2);
}

// A reader of standard output that closes early (`| head`) ends the run quietly.
TEST(ToolRecord, ClosedStandardOutputEndsQuietly)
{
	for (const std::string &args : { "record " + sample_path() + " --program 1 -o -",
	                                 "pes " + sample_path() + " --pid 0x100 -o -" }) {
		SCOPED_TRACE(args);
		TempDir dir;
		const std::string err = dir.path("err");
		const std::string out = shell_output(
		        "bash -c '\"" + std::string(ZODEMUX_BIN) + "\" " + args + " 2>" + err +
		        " | head -c 1000 | wc -c; echo ${PIPESTATUS[0]}'");
		EXPECT_EQ(out, "1000\n0\n");
		EXPECT_EQ(read_text(err), "");
	}
}

// What the tool says of scrambled packets: pes on a scrambled PID, descramble of a
// program that has nothing scrambled.
TEST(ToolRecord, ScrambledOrNot)
{
	TempDir dir;
	Result r = run_tool({ "pes", sample_path(), "--pid", "0x102", "-o", dir.path("v.pes") });
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("are scrambled"), std::string::npos) << r.err;
	EXPECT_EQ(access(dir.path("v.pes").c_str(), F_OK), -1) << "no empty file left";

	r = run_tool({ "descramble", sample_path(), "--program", "1", "--cw-even",
	               "11223366445566ff", "--cw-odd", "010203060405060f", "-o",
	               dir.path("clear.ts") });
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.err.find("nothing of program 1 is scrambled"), std::string::npos) << r.err;
}

// Live inputs: --interval prints a line (or JSON object) every S seconds with packets,
// rate, continuity errors and drops, for stats and record; a scan names what it still
// waits for.
TEST(ToolRecord, IntervalLinesOnLiveInput)
{
	const Bytes ts = load_sample();
	TempDir dir;
	for (const std::vector<std::string> &cmd :
	     { std::vector<std::string>{ "stats" },
	       std::vector<std::string>{ "record", "--pid", "0x100", "-o",
	                                 dir.path("live.ts") } }) {
		SCOPED_TRACE(cmd[0]);
		const uint16_t port = free_udp_port();
		std::vector<std::string> args = cmd;
		args.insert(args.begin() + 1, "udp://127.0.0.1:" + std::to_string(port));
		for (const char *a : { "--interval", "0.2", "--duration", "1.5", "--json" })
			args.push_back(a);
		Spawned tool = spawn_tool(args);
		ASSERT_TRUE(wait_port_bound(port));
		std::atomic<bool> stop{ false };
		std::thread sender([&] {
			while (!stop.load())
				send_udp(port, ts, false);
		});
		const Result r = tool.wait();
		stop.store(true);
		sender.join();
		ASSERT_EQ(r.code, 0) << r.err;
		size_t intervals = 0;
		uint64_t last_packets = 0;
		for (const auto &j : json_lines(r.out)) {
			if (!j.contains("interval"))
				continue;
			const auto &i = j["interval"];
			intervals++;
			EXPECT_GE(i["packets"].get<uint64_t>(), last_packets);
			last_packets = i["packets"].get<uint64_t>();
			for (const char *k : { "time_s", "bitrate", "cc_errors", "drops" })
				EXPECT_TRUE(i.contains(k)) << k;
		}
		EXPECT_GE(intervals, 3u) << r.out;
		EXPECT_GT(last_packets, 0u);
	}
	const Result r = run_tool({ "scan", "udp://127.0.0.1:" + std::to_string(free_udp_port()),
	                            "--timeout", "60000", "--duration", "1.5" });
	EXPECT_NE(r.err.find("waiting for PAT"), std::string::npos) << r.err;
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
		EXPECT_EQ(access(dir.path("x.ts").c_str(), F_OK), -1)
		        << "a failed run left its file";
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
