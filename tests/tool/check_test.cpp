// End-to-end tests of zodemux check: the bundled sample, and variants of it with one
// fault put in here (byte edits, packets dropped, repeated or replaced), each of which
// must be reported as exactly that fault and nothing else.
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;

namespace
{

constexpr size_t kPkt = 188;
constexpr double kPacketS = 188.0 * 8 / 800000; // the sample's constant 800 kb/s
constexpr int kNoPid = -1;

// (check key, PID or -1, cause) -> count
using Key = std::tuple<std::string, int, std::string>;
using Items = std::map<Key, uint64_t>;

size_t packets(const Bytes &ts)
{
	return ts.size() / kPkt;
}
uint8_t *pkt(Bytes &ts, size_t i)
{
	return &ts[i * kPkt];
}
uint16_t pid_at(const Bytes &ts, size_t i)
{
	return zotest::packet_pid(&ts[i * kPkt]);
}
size_t index_at(double s)
{
	return static_cast<size_t>(s / kPacketS);
}
bool has_pcr(const uint8_t *p)
{
	return (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10);
}
int64_t get_pcr(const uint8_t *p)
{
	const int64_t base =
	        (int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
	return base * 300 + (((p[10] & 1) << 8) | p[11]);
}
void set_pcr(uint8_t *p, int64_t v)
{
	v %= (int64_t(1) << 33) * 300;
	const int64_t base = v / 300, ext = v % 300;
	p[6] = static_cast<uint8_t>(base >> 25);
	p[7] = static_cast<uint8_t>(base >> 17);
	p[8] = static_cast<uint8_t>(base >> 9);
	p[9] = static_cast<uint8_t>(base >> 1);
	p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
	p[11] = static_cast<uint8_t>(ext);
}
// The first packet of the PID from an index (or a time) on that passes the test.
size_t find_from(const Bytes &ts, uint16_t pid, size_t from,
                 const std::function<bool(const uint8_t *)> &ok = nullptr)
{
	for (size_t i = from; i < packets(ts); i++)
		if (pid_at(ts, i) == pid && (!ok || ok(&ts[i * kPkt])))
			return i;
	ADD_FAILURE() << "no such packet";
	return 0;
}
size_t find(const Bytes &ts, uint16_t pid, double from_s,
            const std::function<bool(const uint8_t *)> &ok = nullptr)
{
	return find_from(ts, pid, index_at(from_s), ok);
}
bool no_start(const uint8_t *p)
{
	return !(p[1] & 0x40) && !has_pcr(p);
}
void to_null(Bytes &ts, size_t i)
{
	const Bytes n = zotest::null_packets(1);
	std::copy(n.begin(), n.end(), ts.begin() + static_cast<long>(i * kPkt));
}
// The counters of a PID's packets made to run on without a gap.
void renumber(Bytes &ts, uint16_t pid)
{
	int cc = -1;
	for (size_t i = 0; i < packets(ts); i++) {
		if (pid_at(ts, i) != pid)
			continue;
		uint8_t *p = pkt(ts, i);
		const bool payload = (p[3] & 0x10) != 0; // without payload the counter stays
		if (cc >= 0)
			p[3] = static_cast<uint8_t>((p[3] & 0xF0) |
			                            ((cc + (payload ? 1 : 0)) & 0x0F));
		cc = p[3] & 0x0F;
	}
}
// Packets of a PID in [from, to) s become null packets.
void blank(Bytes &ts, uint16_t pid, double from_s, double to_s)
{
	for (size_t i = index_at(from_s); i < std::min(packets(ts), index_at(to_s)); i++)
		if (pid_at(ts, i) == pid)
			to_null(ts, i);
	renumber(ts, pid);
}
void flip_section_crc(Bytes &ts, size_t i)
{
	uint8_t *p = pkt(ts, i);
	ASSERT_TRUE(p[1] & 0x40);
	const size_t start = 5 + p[4];
	const size_t end = start + zotest::section_total_len(p + start);
	ASSERT_LE(end, kPkt) << "the section does not end in the packet";
	p[end - 1] ^= 0x01;
}
void insert_copies(Bytes &ts, size_t i, int copies)
{
	const Bytes one(ts.begin() + static_cast<long>(i * kPkt),
	                ts.begin() + static_cast<long>((i + 1) * kPkt));
	for (int k = 0; k < copies; k++)
		ts.insert(ts.begin() + static_cast<long>((i + 1) * kPkt), one.begin(), one.end());
}

struct Report {
	int code = -1;
	nlohmann::json j;
	std::string err;
};

Report run_check(const std::string &input, std::vector<std::string> extra = {})
{
	std::vector<std::string> args = { "check", input, "--json" };
	args.insert(args.end(), extra.begin(), extra.end());
	const Result r = run_tool(args);
	Report rep;
	rep.code = r.code;
	rep.err = r.err;
	const std::vector<nlohmann::json> lines = json_lines(r.out);
	if (!lines.empty())
		rep.j = lines.back();
	return rep;
}

// Every error item of the report; the sample's own CAT errors (scrambled packets of
// program 2 and no CAT) are left out unless asked for.
Items items_of(const nlohmann::json &j, bool with_sample_cat = false)
{
	Items out;
	for (const nlohmann::json &c : j.at("checks"))
		for (const nlohmann::json &it : c.at("items")) {
			const int pid = it.at("pid").is_null() ? kNoPid : it.at("pid").get<int>();
			const std::string cause = it.at("cause");
			if (!with_sample_cat && c.at("key") == "cat_error" && cause == "no_cat" &&
			    (pid == 0x0102 || pid == 0x0103))
				continue;
			out[Key(c.at("key"), pid, cause)] = it.at("count");
		}
	return out;
}

const nlohmann::json &check_of(const nlohmann::json &j, const std::string &key)
{
	for (const nlohmann::json &c : j.at("checks"))
		if (c.at("key") == key)
			return c;
	throw std::runtime_error("no check " + key);
}

double max_interval(const nlohmann::json &j, const std::string &key, int pid)
{
	for (const nlohmann::json &iv : check_of(j, key).at("intervals"))
		if (iv.at("pid") == pid)
			return iv.at("max_interval_s");
	return -1;
}

// ---- the bundled sample ---------------------------------------------------------------

// No priority-1 error; in priority 2 the CAT error of a stream that scrambles program 2
// without a CAT: one per scrambled packet, as this file counts them.
TEST(ToolCheck, SampleHasNoPriorityOneErrorAndLacksACat)
{
	const Bytes ts = load_sample();
	std::map<int, uint64_t> scrambled;
	for (size_t i = 0; i < packets(ts); i++)
		if (ts[i * kPkt + 3] >> 6)
			scrambled[pid_at(ts, i)]++;
	ASSERT_EQ(scrambled.size(), 2u);

	const Report r = run_check(sample_path());
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.j.at("packets"), packets(ts));
	EXPECT_EQ(r.j.at("time_base"), "pcr");
	EXPECT_EQ(r.j.at("priority1_errors"), 0);
	Items want;
	for (auto &kv : scrambled)
		want[Key("cat_error", kv.first, "no_cat")] = kv.second;
	EXPECT_EQ(items_of(r.j, true), want);
	// The intervals it watched are those of the sample: PAT and PMTs about every 0.1 s.
	EXPECT_GT(max_interval(r.j, "pat_error", 0), 0.05);
	EXPECT_LT(max_interval(r.j, "pat_error", 0), 0.2);
	EXPECT_LT(max_interval(r.j, "pcr_repetition_error", 0x0100), 0.04);

	const Result text = run_tool({ "check" });
	ASSERT_EQ(text.code, 0) << text.err;
	EXPECT_NE(text.out.find("priority 1: no error; priority 2: 659 errors"), std::string::npos)
	        << text.out;
}

// With a CAT in front of it, the sample is clean.
TEST(ToolCheck, SampleWithACatIsClean)
{
	Bytes ts = load_sample();
	const Bytes cat = zotest::make_section(0x01, 0xFFFF, zotest::hex("090400ffe200"));
	Bytes payload = { 0x00 };
	payload.insert(payload.end(), cat.begin(), cat.end());
	const Bytes p = zotest::make_packet(0x0001, true, 0, payload.data(), payload.size());
	ts.insert(ts.begin(), p.begin(), p.end());
	TempDir dir;
	const Report r = run_check(dir.write("cat.ts", ts));
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(items_of(r.j, true), Items{});
	EXPECT_EQ(r.j.at("priority2_errors"), 0);
}

// ---- one fault each ------------------------------------------------------------------------

struct FaultCase {
	const char *name;
	std::function<void(Bytes &)> inject;
	Items want;
	std::vector<std::string> args = {};
	uint64_t duplicates = 0;
};

std::vector<FaultCase> fault_cases()
{
	return {
		{ "PatGapOfTwoSeconds",
		  [](Bytes &ts) { blank(ts, 0x0000, 2.0, 4.0); },
		  { { Key("pat_error", 0, "interval"), 1 } } },
		{ "PmtGapOfOneSecond",
		  [](Bytes &ts) { blank(ts, 0x1000, 2.0, 3.0); },
		  { { Key("pmt_error", 0x1000, "interval"), 1 } } },
		{ "DroppedPacket",
		  [](Bytes &ts) {
		          const size_t i = find(ts, 0x0101, 3.0, no_start);
		          ts.erase(ts.begin() + static_cast<long>(i * kPkt),
		                   ts.begin() + static_cast<long>((i + 1) * kPkt));
		  },
		  { { Key("continuity_count_error", 0x0101, "jump"), 1 } } },
		{ "PacketSentTwiceIsAllowed",
		  [](Bytes &ts) { insert_copies(ts, find(ts, 0x0100, 3.0, no_start), 1); },
		  {},
		  {},
		  1 },
		{ "PacketSentThreeTimes",
		  [](Bytes &ts) { insert_copies(ts, find(ts, 0x0101, 3.0, no_start), 2); },
		  { { Key("continuity_count_error", 0x0101, "repeat"), 1 } },
		  {},
		  1 },
		{ "BadCrcInAPmt",
		  [](Bytes &ts) {
		          flip_section_crc(ts, find(ts, 0x1000, 3.0, [](const uint8_t *p) {
			                           return (p[1] & 0x40) != 0;
		                           }));
		  },
		  { { Key("crc_error", 0x1000, "crc"), 1 } } },
		{ "BadCrcInTheSdt",
		  [](Bytes &ts) {
		          flip_section_crc(ts, find(ts, 0x0011, 3.0, [](const uint8_t *p) {
			                           return (p[1] & 0x40) != 0;
		                           }));
		  },
		  { { Key("crc_error", 0x0011, "crc"), 1 } } },
		{ "LatePcr",
		  [](Bytes &ts) {
		          // Two PCRs in a row taken out: about 60 ms between the PCRs around them.
		          size_t i = find(ts, 0x0100, 3.0, has_pcr);
		          for (int k = 0; k < 2; k++) {
			          uint8_t *p = pkt(ts, i);
			          p[5] &= static_cast<uint8_t>(~0x10);
			          std::fill(p + 6, p + 12, 0xFF);
			          i = find_from(ts, 0x0100, i + 1, has_pcr);
		          }
		  },
		  { { Key("pcr_repetition_error", 0x0100, "interval"), 1 } } },
		{ "TransportErrorIndicator",
		  [](Bytes &ts) { pkt(ts, find(ts, 0x0101, 3.0, no_start))[1] |= 0x80; },
		  { { Key("transport_error", 0x0101, "tei"), 1 } } },
		{ "PcrJumpWithoutDiscontinuityIndicator",
		  [](Bytes &ts) {
		          for (size_t i = index_at(3.0); i < packets(ts); i++)
			          if (pid_at(ts, i) == 0x0102 && has_pcr(pkt(ts, i)))
				          set_pcr(pkt(ts, i), get_pcr(pkt(ts, i)) + 27000000);
		  },
		  { { Key("pcr_discontinuity_indicator_error", 0x0102, "jump"), 1 } } },
		{ "PcrOffBy600Nanoseconds",
		  [](Bytes &ts) {
		          // 16 ticks of 27 MHz; its neighbours, measured against lines through it,
		          // see a part of that, below the limit.
		          uint8_t *p = pkt(ts, find(ts, 0x0102, 3.0, has_pcr));
		          set_pcr(p, get_pcr(p) + 16);
		  },
		  { { Key("pcr_accuracy_error", 0x0102, "accuracy"), 1 } } },
		{ "OtherTableOnThePatPid",
		  [](Bytes &ts) {
		          const Bytes pmt = zotest::make_pmt(9, 0x0100, { { 0x02, 0x0100 } });
		          Bytes payload = { 0x00 };
		          payload.insert(payload.end(), pmt.begin(), pmt.end());
		          const Bytes p = zotest::make_packet(0x0000, true, 0, payload.data(),
		                                              payload.size());
		          const size_t i = find(ts, 0x1FFF, 3.0);
		          std::copy(p.begin(), p.end(), ts.begin() + static_cast<long>(i * kPkt));
		          renumber(ts, 0x0000);
		  },
		  { { Key("pat_error", 0, "table_id"), 1 } } },
		{ "ScrambledPatPacket",
		  [](Bytes &ts) { pkt(ts, find(ts, 0x0000, 3.0))[3] |= 0x80; },
		  // Scrambled, and no CAT.
		  { { Key("pat_error", 0, "scrambled"), 1 },
		    { Key("cat_error", 0, "no_cat"), 1 } } },
		{ "SyncByteError",
		  [](Bytes &ts) { pkt(ts, find(ts, 0x1FFF, 3.0))[0] = 0x48; },
		  { { Key("sync_byte_error", kNoPid, "sync_byte"), 1 } } },
		{ "SyncLoss",
		  [](Bytes &ts) {
		          size_t i = find(ts, 0x1FFF, 3.0);
		          while (pid_at(ts, i + 1) != 0x1FFF)
			          i = find_from(ts, 0x1FFF, i + 1);
		          pkt(ts, i)[0] = 0x00;
		          pkt(ts, i + 1)[0] = 0x00;
		  },
		  { { Key("ts_sync_loss", kNoPid, "sync"), 1 } } },
		{ "NoPtsForOneAndAHalfSeconds",
		  [](Bytes &ts) {
		          for (size_t i = index_at(2.0); i < index_at(3.5); i++) {
			          uint8_t *p = pkt(ts, i);
			          if (pid_at(ts, i) != 0x0101 || !(p[1] & 0x40))
				          continue;
			          uint8_t *e = p + ((p[3] & 0x20) ? 5 + p[4] : 4);
			          ASSERT_EQ(e[7] & 0xC0, 0x80);
			          e[7] &= 0x3F; // PTS bytes now stuffing
			          std::fill(e + 9, e + 14, 0xFF);
		          }
		  },
		  { { Key("pts_error", 0x0101, "interval"), 1 } } },
		{ "StreamGoneForTheRest",
		  [](Bytes &ts) {
		          for (size_t i = index_at(0.5); i < packets(ts); i++)
			          if (pid_at(ts, i) == 0x0101)
				          to_null(ts, i);
		  },
		  { { Key("pid_error", 0x0101, "absent"), 1 } } },
		{ "StreamGoneForTwoSecondsWithAShortTimeout",
		  [](Bytes &ts) { blank(ts, 0x0100, 2.0, 4.0); },
		  { { Key("pid_error", 0x0100, "absent"), 1 },
		    // The PCR PID's PCRs and PTS go with it, and its PCR comes back 2 s on.
		    { Key("pcr_repetition_error", 0x0100, "interval"), 1 },
		    { Key("pcr_discontinuity_indicator_error", 0x0100, "jump"), 1 },
		    { Key("pts_error", 0x0100, "interval"), 1 } },
		  { "--pid-timeout", "1.5" } },
	};
}

class ToolCheckFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(ToolCheckFault, ReportsExactlyTheInjectedFault)
{
	const FaultCase &c = GetParam();
	Bytes ts = load_sample();
	c.inject(ts);
	ASSERT_FALSE(::testing::Test::HasFailure());
	TempDir dir;
	const Report r = run_check(dir.write("fault.ts", ts), c.args);
	ASSERT_FALSE(r.j.is_null()) << r.err;
	EXPECT_EQ(items_of(r.j), c.want) << r.j.dump(1);
	EXPECT_EQ(r.j.at("duplicates"), c.duplicates);
	bool p1 = false;
	for (auto &kv : c.want)
		p1 |= check_of(r.j, std::get<0>(kv.first)).at("priority") == 1;
	EXPECT_EQ(r.code, p1 ? 1 : 0) << r.err;
	// The time of the fault is that of the packets it was put in (from 2 s or 3 s on).
	for (const nlohmann::json &ch : r.j.at("checks"))
		for (const nlohmann::json &it : ch.at("items"))
			if (ch.at("key") != "cat_error" && ch.at("key") != "pid_error") {
				EXPECT_GE(it.at("first_s").get<double>(), 1.9) << it.dump();
				EXPECT_LE(it.at("last_s").get<double>(), 4.6) << it.dump();
			}
}

INSTANTIATE_TEST_SUITE_P(Faults, ToolCheckFault, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
	                         return std::string(i.param.name);
                         });

TEST(ToolCheck, PatGapGivesItsLength)
{
	Bytes ts = load_sample();
	blank(ts, 0x0000, 2.0, 4.0);
	TempDir dir;
	const Report r = run_check(dir.write("gap.ts", ts));
	EXPECT_GT(max_interval(r.j, "pat_error", 0), 2.0);
	EXPECT_LT(max_interval(r.j, "pat_error", 0), 2.2);
	const Result text = run_tool({ "check", dir.path("gap.ts") });
	EXPECT_EQ(text.code, 1);
	EXPECT_NE(text.out.find("PID 0x0000 PAT"), std::string::npos) << text.out;
}

// A variable-rate stream from ffmpeg: packets are timed between the PCRs around them, so
// the tables' intervals are those of the stream (no priority-1 error), and the PCR
// repetition errors are the PCR intervals above 40 ms, as the PCR values give them.
TEST(ToolCheck, VariableRateStreamIsTimedBetweenItsPcrs)
{
	TempDir dir;
	const std::string ts_path = dir.path("vbr.ts");
	const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
	                        "-f lavfi -i sine=frequency=1000 -t 8 -c:v libx264 -c:a aac "
	                        "-f mpegts '" +
	                        ts_path + "'";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	const Bytes ts = zotest::load_file(ts_path);
	std::map<int, uint64_t> late; // PCR PID -> intervals above 40 ms
	std::map<int, int64_t> last;
	for (size_t i = 0; i < packets(ts); i++) {
		const uint8_t *p = &ts[i * kPkt];
		if (!has_pcr(p))
			continue;
		const int pid = pid_at(ts, i);
		if (last.count(pid) && get_pcr(p) - last[pid] > 27000000 * 4 / 100)
			late[pid]++;
		last[pid] = get_pcr(p);
	}
	ASSERT_FALSE(late.empty()) << "ffmpeg now spaces its PCRs closer: find another stream";

	const Report r = run_check(ts_path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.j.at("priority1_errors"), 0) << r.j.dump(1);
	for (auto &kv : late)
		EXPECT_EQ(items_of(r.j).at(Key("pcr_repetition_error", kv.first, "interval")),
		          kv.second);
}

// ---- live input ---------------------------------------------------------------------

// Over UDP the time is the wall clock: a summary every interval, and once the sender has
// stopped, the PAT and the PMTs are missing.
TEST(ToolCheck, LiveInputGivesSummariesAndSeesTheStreamStop)
{
	const Bytes ts = load_sample();
	const uint16_t port = free_udp_port();
	Spawned tool = spawn_tool({ "check", "udp://127.0.0.1:" + std::to_string(port), "--json",
	                            "--interval", "0.2", "--duration", "2" });
	ASSERT_TRUE(wait_port_bound(port));
	send_udp(port, ts, false);
	const Result r = tool.wait();
	const std::vector<nlohmann::json> lines = json_lines(r.out);
	ASSERT_GE(lines.size(), 3u) << r.out << r.err;
	uint64_t last_packets = 0;
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		const nlohmann::json &s = lines[i].at("interval");
		EXPECT_GE(s.at("packets").get<uint64_t>(), last_packets);
		last_packets = s.at("packets");
		EXPECT_EQ(s.at("cc_errors"), 0);
		EXPECT_EQ(s.at("drops"), 0);
	}
	EXPECT_EQ(last_packets, packets(ts));
	const nlohmann::json &fin = lines.back();
	EXPECT_EQ(fin.at("time_base"), "wall_clock");
	EXPECT_EQ(fin.at("packets"), packets(ts));
	EXPECT_EQ(r.code, 1);
	const Items got = items_of(fin);
	EXPECT_EQ(got.at(Key("pat_error", 0, "interval")), 1u);
	EXPECT_EQ(got.at(Key("pmt_error", 0x1000, "interval")), 1u);
	EXPECT_EQ(got.count(Key("continuity_count_error", 0x0100, "jump")), 0u);
}

TEST(ToolCheck, NotATransportStreamAndBadArguments)
{
	TempDir dir;
	Result r = run_tool({ "check", dir.write("text.txt", Bytes(5000, 'a')) });
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.out, "");
	r = run_tool({ "check", "--interval", "-1", sample_path() });
	EXPECT_EQ(r.code, 2);
	r = run_tool({ "check", "--pid-timeout", "0", sample_path() });
	EXPECT_EQ(r.code, 2);
}

} // namespace

#endif
