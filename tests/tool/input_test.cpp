// End-to-end tests of what the zodemux program takes as input: 188-, 192- and 204-byte
// packets, input that is not a transport stream, standard input, host names and RTP
// addresses; and of its command line (version, help, errors in words).
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <cstdio>
#include <sys/wait.h>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;

namespace
{

// A small deterministic generator for the bytes the tests make up.
struct Rng {
	uint32_t s;
	uint8_t next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return static_cast<uint8_t>(s);
	}
};

// The 188-byte stream in 192-byte (a time stamp before each packet) or 204-byte packets
// (16 bytes of parity-like noise after each); with garbage, 57 bytes without a sync
// byte after every 400th packet.
Bytes repack(const Bytes &ts, size_t size, bool garbage = false, uint32_t stamp0 = 0)
{
	Bytes out;
	Rng rng{ 12345 };
	for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
		const uint32_t stamp = stamp0 + static_cast<uint32_t>(i / 188 * 1350);
		if (size == 192)
			for (int b = 3; b >= 0; b--)
				out.push_back(static_cast<uint8_t>(stamp >> (8 * b)));
		out.insert(out.end(), ts.begin() + static_cast<long>(i),
		           ts.begin() + static_cast<long>(i) + 188);
		if (size == 204)
			for (int b = 0; b < 16; b++)
				out.push_back(rng.next());
		if (garbage && (i / 188) % 400 == 399)
			out.insert(out.end(), 57, 0x5A);
	}
	return out;
}

const std::string kNotTs = "not an MPEG transport stream (no sync byte at 188, 192 or 204 "
                           "spacing in the first 1 MiB)";

// ---- packet sizes ----------------------------------------------------------------------

TEST(ToolPacketSize, M2tsAnd204ByteInputsGiveTheResultsOf188)
{
	const Bytes ts = load_sample();
	TempDir dir;
	struct Run {
		Result scan, stats;
		Bytes recorded;
	};
	auto run_all = [&](const std::string &in, const std::string &tag,
	                   const std::vector<std::string> &extra) {
		Run r;
		std::vector<std::string> a = { "scan", in };
		a.insert(a.end(), extra.begin(), extra.end());
		r.scan = run_tool(a);
		a[0] = "stats";
		a.push_back("--json");
		r.stats = run_tool(a);
		const std::string out = dir.path("rec-" + tag + ".ts");
		a = { "record", in, "--program", "1", "-o", out };
		a.insert(a.end(), extra.begin(), extra.end());
		const Result rec = run_tool(a);
		EXPECT_EQ(rec.code, 0) << rec.err;
		r.recorded = zotest::load_file(out);
		return r;
	};
	const Run want = run_all(sample_path(), "188", {});
	ASSERT_EQ(want.scan.code, 0) << want.scan.err;
	ASSERT_EQ(want.stats.code, 0) << want.stats.err;
	ASSERT_GT(want.recorded.size(), 1000u * 188);

	struct Variant {
		size_t size;
		bool forced;
		uint32_t stamp0; // time stamps from 0x47000000 start with a byte 0x47
	};
	for (const Variant &v :
	     { Variant{ 192, false, 0 }, Variant{ 192, true, 0 }, Variant{ 192, false, 0x47000000 },
	       Variant{ 204, false, 0 }, Variant{ 204, true, 0 } }) {
		SCOPED_TRACE(testing::Message() << v.size << (v.forced ? " forced" : " found")
		                                << " stamps from " << v.stamp0);
		const std::string tag =
		        std::to_string(v.size) + (v.forced ? "f" : "") + std::to_string(v.stamp0);
		const std::string in = dir.write(tag + ".ts", repack(ts, v.size, false, v.stamp0));
		const Run got =
		        run_all(in, tag,
		                v.forced ? std::vector<std::string>{ "--packet-size",
		                                                     std::to_string(v.size) }
		                         : std::vector<std::string>{});
		EXPECT_EQ(got.scan.code, 0) << got.scan.err;
		EXPECT_EQ(got.scan.out, want.scan.out);
		EXPECT_EQ(got.stats.code, 0) << got.stats.err;
		EXPECT_EQ(got.stats.out, want.stats.out);
		EXPECT_TRUE(got.recorded == want.recorded);
	}
}

TEST(ToolPacketSize, LostSyncIsRegainedAtEachSize)
{
	const Bytes ts = load_sample();
	TempDir dir;
	std::vector<std::string> want;
	for (const Bytes &sec : zotest::parse_sections(ts, 0))
		want.push_back(hex(sec));
	for (size_t size : { 188, 192, 204 }) {
		SCOPED_TRACE(size);
		const Bytes damaged = repack(ts, size, true);
		const Result r =
		        run_tool({ "sections", dir.write(std::to_string(size) + ".ts", damaged),
		                   "--json", "--pid", "0" });
		ASSERT_EQ(r.code, 0) << r.err;
		std::vector<std::string> got;
		for (const nlohmann::json &j : json_lines(r.out))
			got.push_back(j.at("hex"));
		EXPECT_EQ(got, want);
		// The bytes outside packets are counted as in a 188-byte stream.
		const size_t losses = ts.size() / 188 / 400;
		EXPECT_NE(r.err.find(std::to_string(losses * 57) + " bytes outside packets"),
		          std::string::npos)
		        << r.err;
	}
}

// ---- input that is not a transport stream ----------------------------------------------

struct NotTsCase {
	const char *name;
	Bytes (*make)();
	std::vector<std::string> args; // INPUT goes after the command
	const char *reason;            // what the line ends with
};

Bytes random_bytes()
{
	Rng rng{ 99 };
	Bytes b(1536 * 1024);
	for (uint8_t &c : b)
		c = rng.next();
	return b;
}
Bytes png_like()
{
	// A PNG signature and chunks of compressed-looking data.
	Bytes b = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
	Rng rng{ 7 };
	for (int i = 0; i < 40000; i++)
		b.push_back(rng.next());
	return b;
}
Bytes text()
{
	std::string t;
	for (int i = 0; i < 3000; i++)
		t += "Get the Guide: GGGG line " + std::to_string(i) + "\n";
	return Bytes(t.begin(), t.end());
}
Bytes sample_188()
{
	return load_sample();
}

class ToolNotTs : public ::testing::TestWithParam<NotTsCase>
{
};

TEST_P(ToolNotTs, EndsWithExitOneAndOneLine)
{
	const NotTsCase &c = GetParam();
	TempDir dir;
	const std::string in = dir.write(c.name, c.make());
	std::vector<std::string> args = c.args;
	args.insert(args.begin() + 1, in);
	for (std::string &a : args)
		if (a == "OUT")
			a = dir.path("out.ts");
	const Result r = run_tool(args);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "zodemux " + args[0] + ": " + in + ": " + c.reason + "\n");
	EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
        Cases, ToolNotTs,
        ::testing::Values(NotTsCase{ "random", random_bytes, { "stats" }, kNotTs.c_str() },
                          NotTsCase{ "png",
                                     png_like,
                                     { "record", "--program", "1", "-o", "OUT" },
                                     kNotTs.c_str() },
                          NotTsCase{ "text", text, { "scan" }, kNotTs.c_str() },
                          NotTsCase{ "text_pes",
                                     text,
                                     { "pes", "--pid", "0x100", "-o", "OUT" },
                                     kNotTs.c_str() },
                          // A 188-byte stream read as 192-byte packets has no sync byte there.
                          NotTsCase{
                                  "forced_size",
                                  sample_188,
                                  { "sections", "--pid", "0", "--packet-size", "192" },
                                  "not an MPEG transport stream (no sync byte at 192-byte spacing "
                                  "in the first 1 MiB)" }),
        [](const auto &info) { return std::string(info.param.name); });

// ---- standard input --------------------------------------------------------------------

// Runs `cat FILE | zodemux ARGS` through a real pipe.
Result run_piped(const TempDir &dir, const std::string &file, const std::vector<std::string> &args)
{
	const std::string err = dir.path("piped.err");
	std::string cmd = "cat '" + file + "' | '" + ZODEMUX_BIN + "'";
	for (const std::string &a : args)
		cmd += " '" + a + "'";
	cmd += " 2>'" + err + "'";
	Result r;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return r;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
		r.out.append(buf, n);
	const int st = pclose(p);
	r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	r.err = read_text(err);
	return r;
}

TEST(ToolStdin, APipeWithoutInputIsRead)
{
	const Bytes ts = load_sample();
	TempDir dir;
	// 1000 packets, 204 bytes each: neither the sample nor its packet size.
	const Bytes part(ts.begin(), ts.begin() + 1000 * 188);
	const std::string in = dir.write("part.ts", repack(part, 204));
	const Result r = run_piped(dir, in, { "stats", "--json" });
	ASSERT_EQ(r.code, 0) << r.err;
	const Result file = run_tool({ "stats", "--json", dir.write("part188.ts", part) });
	ASSERT_EQ(file.code, 0) << file.err;
	EXPECT_EQ(r.out, file.out);
	EXPECT_NE(r.out.find("\"packets\":1000"), std::string::npos) << r.out;

	// A recording from a pipe (read in pieces that end inside packets, scanned first
	// and then recorded from the bytes kept) equals the recording from the file.
	const std::string from_file = dir.path("file.ts"), from_pipe = dir.path("pipe.ts");
	ASSERT_EQ(run_tool({ "record", sample_path(), "--program", "1", "-o", from_file }).code, 0);
	const Result rec =
	        run_piped(dir, sample_path(), { "record", "-", "--program", "1", "-o", from_pipe });
	ASSERT_EQ(rec.code, 0) << rec.err;
	EXPECT_TRUE(zotest::load_file(from_pipe) == zotest::load_file(from_file));

	// scan takes the pipe too, not the sample; a pipe of text is no stream.
	const Result s = run_piped(dir, dir.write("t.txt", text()), { "scan" });
	EXPECT_EQ(s.code, 1);
	EXPECT_EQ(s.err, "zodemux scan: standard input: " + kNotTs + "\n");
	// Without a pipe, a command that needs INPUT says so.
	const Result n = run_tool({ "stats" });
	EXPECT_EQ(n.code, 2);
	EXPECT_NE(n.err.find("INPUT is needed"), std::string::npos) << n.err;
}

// ---- UDP by host name, RTP that is plain UDP ---------------------------------------------

struct LiveCase {
	const char *name;
	const char *scheme;
	const char *host;
	bool send_rtp;
	const char *note; // on stderr ("" for nothing)
};

class ToolLive : public ::testing::TestWithParam<LiveCase>
{
};

TEST_P(ToolLive, GivesTheSectionsOfTheFile)
{
	const LiveCase &c = GetParam();
	const Bytes ts = load_sample();
	const Result file = run_tool({ "sections", sample_path(), "--json", "--pid", "0x11" });
	ASSERT_EQ(file.code, 0) << file.err;
	const size_t n = json_lines(file.out).size();
	const uint16_t port = free_udp_port();
	const std::string addr = std::string(c.host) + ":" + std::to_string(port);
	Spawned tool =
	        spawn_tool({ "sections", std::string(c.scheme) + "://" + addr, "--json", "--pid",
	                     "0x11", "--count", std::to_string(n), "--duration", "60" });
	ASSERT_TRUE(wait_port_bound(port)) << "the program did not bind the port";
	send_udp(port, ts, c.send_rtp);
	const Result r = tool.wait();
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, file.out);
	if (*c.note)
		EXPECT_NE(r.err.find(std::string(c.note) + addr), std::string::npos) << r.err;
	else
		EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolLive,
                         ::testing::Values(LiveCase{ "udp_localhost", "udp", "localhost", false,
                                                     "" },
                                           // Loopback whatever the resolver knows.
                                           LiveCase{ "udp_name_under_localhost", "udp",
                                                     "zodemux.localhost", false, "" },
                                           LiveCase{ "rtp_given_plain_udp", "rtp", "127.0.0.1",
                                                     false, "reading them as plain UDP (udp://" }),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the command line ------------------------------------------------------------------

struct CliCase {
	std::vector<std::string> args;
	int code;
	const char *out; // found in stdout ("" for nothing asked)
	const char *err; // found in stderr
};

TEST(ToolCommandLine, VersionHelpAndErrorsInWords)
{
	const std::string commands =
	        "scan, sections, tables, pes, stats, record, descramble, status, check";
	const CliCase cases[] = {
		{ { "--version" }, 0, "zodemux 0.", "" },
		{ { "help" }, 0, "Usage: zodemux [OPTIONS]", "" },
		{ { "help", "stats" }, 0, "Usage: zodemux stats [OPTIONS] [INPUT]", "" },
		{ { "help", "nope" }, 2, "", "'nope' is not a command; the commands are scan, " },
		{ { "nope" }, 2, "", "zodemux: 'nope' is not a command; the commands are scan, " },
		{ {}, 2, "", "zodemux: a command is needed: scan, " },
		{ { "scan", "--duration", "-1" },
		  2,
		  "",
		  "zodemux scan: --duration must be at least 0" },
		{ { "stats", "x.ts", "--packet-size", "200" },
		  2,
		  "",
		  "zodemux stats: --packet-size must be 188, 192 or 204" },
		{ { "sections", "x.ts", "--pid", "0", "--count", "many" },
		  2,
		  "",
		  "zodemux sections: --count takes a whole number, at least 0, not 'many'" },
	};
	for (const CliCase &c : cases) {
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		SCOPED_TRACE(line);
		const Result r = run_tool(c.args);
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		if (c.code == 2) {
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		}
	}
	// The program's help lists every command; no command's help shows a default such
	// as {false}; help COMMAND is that command's --help.
	const Result top = run_tool({ "help" });
	for (const char *cmd : { "scan", "sections", "tables", "pes", "stats", "record",
	                         "descramble", "status", "check", "help" })
		EXPECT_NE(top.out.find(std::string("\n  ") + cmd + " "), std::string::npos) << cmd;
	for (const char *cmd : { "scan", "sections", "tables", "pes", "stats", "record",
	                         "descramble", "status", "check" }) {
		const Result h = run_tool({ cmd, "--help" });
		EXPECT_EQ(h.out.find('{'), std::string::npos) << h.out;
		EXPECT_EQ(run_tool({ "help", cmd }).out, h.out) << cmd;
	}
	EXPECT_NE(run_tool({ "nope" }).err.find(commands), std::string::npos);
}

} // namespace

#endif
