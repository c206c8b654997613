// End-to-end tests of the commands' --json output: it parses, and holds the fields the
// README lists with the values of the stream's own bytes.
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <set>

#include <nlohmann/json.hpp>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;
using nlohmann::json;

namespace
{

// Keys named "unparsed" anywhere: lines of a view the tool did not understand.
bool has_unparsed(const json &j)
{
	if (j.is_object()) {
		for (auto it = j.begin(); it != j.end(); ++it)
			if (it.key() == "unparsed" || has_unparsed(it.value()))
				return true;
	} else if (j.is_array()) {
		for (const json &e : j)
			if (has_unparsed(e))
				return true;
	}
	return false;
}

std::set<uint16_t> pid_set(const json &array)
{
	std::set<uint16_t> out;
	for (const json &p : array)
		out.insert(p.get<uint16_t>());
	return out;
}

TEST(ToolJson, StatusGivesTheThreeViewsAsObjects)
{
	const Bytes ts = load_sample();
	std::set<uint16_t> program; // program 2: PAT, PMT, streams, ECM
	for (const Program &p : programs_of(ts))
		if (p.number == 2) {
			program = { 0, p.pmt_pid, p.pcr_pid };
			for (const Stream &st : p.streams)
				program.insert(st.pid);
			for (const auto &ca : p.ca)
				program.insert(ca.second);
		}
	ASSERT_EQ(program.size(), 5u);

	const Result r = run_tool({ "status", "--program", "2", "--json" });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<json> lines = json_lines(r.out);
	ASSERT_EQ(lines.size(), 1u) << r.out;
	const json &j = lines[0];
	EXPECT_FALSE(has_unparsed(j)) << j.dump(1);
	EXPECT_EQ(j.at("program"), 2);

	// Filter slots: PAT and PMT as sections, the two streams as PES, all started.
	std::set<std::pair<uint16_t, std::string>> filters;
	for (const json &s : j.at("filter_slots").at("slots")) {
		for (const char *k :
		     { "id", "demux", "depth", "timeout_ms", "deliveries", "timeouts" })
			EXPECT_TRUE(s.at(k).is_number_integer()) << k;
		EXPECT_EQ(s.at("demux"), 0);
		EXPECT_EQ(s.at("started"), true);
		filters.insert({ s.at("pid").get<uint16_t>(), s.at("type").get<std::string>() });
	}
	const std::set<std::pair<uint16_t, std::string>> want_filters = {
		{ 0x0000, "section" }, { 0x1001, "section" }, { 0x0102, "pes" }, { 0x0103, "pes" }
	};
	EXPECT_EQ(filters, want_filters);
	const json &pump = j.at("filter_slots").at("pump");
	EXPECT_GT(pump.at("deliveries").get<uint64_t>(), 0u);
	for (const char *k : { "timeouts", "acquire_errors", "release_errors", "release_lost",
	                       "undelivered", "no_callback" })
		EXPECT_EQ(pump.at(k), 0) << k;

	// The record group of the program on demux 0, each PID referenced once.
	const json &dmx = j.at("record_groups").at("demuxes").at(0);
	EXPECT_EQ(dmx.at("demux"), 0);
	EXPECT_EQ(dmx.at("recording"), true);
	EXPECT_EQ(dmx.at("thread_running"), true);
	EXPECT_EQ(dmx.at("group_count"), 1);
	ASSERT_EQ(dmx.at("groups").size(), 1u);
	EXPECT_EQ(dmx.at("groups")[0].at("pid_count"), program.size());
	EXPECT_EQ(pid_set(dmx.at("groups")[0].at("pids")), program);
	std::set<uint16_t> refs;
	for (const json &ref : dmx.at("pid_refs")) {
		EXPECT_EQ(ref.at("refs"), 1);
		refs.insert(ref.at("pid").get<uint16_t>());
	}
	EXPECT_EQ(refs, program);

	// Key slot 0 holds the scrambled streams, without a control word.
	const json &keys = j.at("key_slots").at("slots");
	ASSERT_GE(keys.size(), 1u);
	EXPECT_EQ(keys[0].at("slot"), 0);
	EXPECT_EQ(pid_set(keys[0].at("pids")), (std::set<uint16_t>{ 0x0102, 0x0103 }));
	EXPECT_EQ(keys[0].at("control_words"), "none");
	for (size_t i = 1; i < keys.size(); i++)
		EXPECT_TRUE(keys[i].at("pids").empty()) << i;
}

TEST(ToolJson, PesSummaryHoldsWhatWasWritten)
{
	const Bytes ts = load_sample();
	const uint16_t pid = 0x0101;
	const size_t pes = zotest::parse_pes(ts, pid).size();
	ASSERT_GT(pes, 10u);
	TempDir dir;
	struct Case {
		bool es;
		bool to_stdout;
	};
	for (const Case &c : { Case{ false, false }, Case{ true, false }, Case{ false, true } }) {
		SCOPED_TRACE(std::string(c.es ? "es" : "pes") + (c.to_stdout ? " to stdout" : ""));
		const std::string out = c.to_stdout ? "-" : dir.path("out.bin");
		std::vector<std::string> args = { "pes", sample_path(), "--pid", "0x101",
			                          "-o",  out,           "--json" };
		if (c.es)
			args.push_back("--es");
		const Result r = run_tool(args);
		ASSERT_EQ(r.code, 0) << r.err;
		// With the data on standard output the summary is on stderr.
		const std::vector<json> lines = json_lines(c.to_stdout ? r.err : r.out);
		ASSERT_EQ(lines.size(), 1u) << (c.to_stdout ? r.err : r.out);
		const json &j = lines[0];
		const size_t written = c.to_stdout ? r.out.size() : read_text(out).size();
		EXPECT_EQ(j.at("pid"), pid);
		EXPECT_EQ(j.at("output"), out);
		EXPECT_EQ(j.at("content"), c.es ? "es" : "pes");
		EXPECT_EQ(j.at("bytes"), written);
		EXPECT_EQ(j.at("pes_packets"), pes);
		EXPECT_GE(j.at("deliveries").get<size_t>(), pes);
		EXPECT_EQ(j.at("ts_packets"), zotest::count_packets(ts, pid));
		EXPECT_EQ(j.at("scrambled_packets"), 0);
		EXPECT_EQ(j.at("cc_errors"), 0);
		EXPECT_EQ(j.contains("skipped_bytes"), c.es);
	}
}

// Bit rates are whole numbers of bit/s, the PIDs' adding up to the total.
TEST(ToolJson, StatsBitRatesAreIntegers)
{
	const Result r = run_tool({ "stats", sample_path(), "--json" });
	ASSERT_EQ(r.code, 0) << r.err;
	int64_t sum = 0, total = -1;
	size_t pids = 0;
	for (const json &j : json_lines(r.out)) {
		const json &rate =
		        j.contains("totals") ? j["totals"].at("bitrate") : j.at("bitrate");
		ASSERT_TRUE(rate.is_number_integer()) << j.dump();
		if (j.contains("totals")) {
			total = rate.get<int64_t>();
		} else {
			sum += rate.get<int64_t>();
			pids++;
		}
	}
	EXPECT_EQ(pids, 10u);
	EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(total), 10.0);
	EXPECT_NEAR(static_cast<double>(total), 800000.0, 8000.0);
}

// The line of a recording stays JSON whatever characters its path has.
TEST(ToolJson, RecordLineParsesWhateverThePath)
{
	TempDir dir;
	const std::string out = dir.path("say \"one\"\\.ts");
	const Result r =
	        run_tool({ "record", sample_path(), "--program", "1", "-o", out, "--json" });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<json> lines = json_lines(r.out);
	ASSERT_EQ(lines.size(), 1u) << r.out;
	EXPECT_EQ(lines[0].at("path"), out);
	EXPECT_EQ(lines[0].at("program"), 1);
	EXPECT_EQ(lines[0].at("packets"), zotest::load_file(out).size() / 188);
}

} // namespace

#endif
