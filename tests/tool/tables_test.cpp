// End-to-end tests of `zodemux tables`, `sections --decode` and the scan's multiplex
// facts, on a stream built here with every table type. Each section is written byte by
// byte from a known content, and the program's decode must give that content back,
// field by field: the test's own encoding is the independent decoder.
#include <gtest/gtest.h>

#ifdef ZODEMUX_BIN

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tool_util.h"

using zotest::Bytes;
using namespace tooltest;
using nlohmann::json;

namespace
{

// ---- building blocks ----------------------------------------------------------------

void put16(Bytes &b, uint32_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

// Bytes one by one (a vector insert of a short list trips GCC's bounds warning).
void add(Bytes &b, std::initializer_list<uint8_t> v)
{
	for (uint8_t x : v)
		b.push_back(x);
}

template <typename C> void append(Bytes &b, const C &more)
{
	for (auto x : more)
		b.push_back(static_cast<uint8_t>(x));
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes desc(uint8_t tag, const Bytes &body)
{
	Bytes d{ tag, static_cast<uint8_t>(body.size()) };
	append(d, body);
	return d;
}

// A descriptor loop with its 12-bit length in front (4 reserved bits set).
Bytes loop(const std::vector<Bytes> &descs)
{
	Bytes all;
	for (const Bytes &d : descs)
		append(all, d);
	Bytes b;
	put16(b, 0xF000 | all.size());
	append(b, all);
	return b;
}

Bytes lstring(const std::string &s)
{
	Bytes b{ static_cast<uint8_t>(s.size()) };
	append(b, s);
	return b;
}

uint8_t bcd(int v)
{
	return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

// Modified Julian Date: days since 1858-11-17 (civil-from-days arithmetic).
uint32_t mjd(int y, int m, int d)
{
	y -= m <= 2;
	const int era = y / 400;
	const int yoe = y - era * 400;
	const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	const int days_since_1970 = era * 146097 + doe - 719468;
	return static_cast<uint32_t>(days_since_1970 + 40587);
}

Bytes utc(int y, int mo, int d, int h, int mi, int s)
{
	Bytes b;
	put16(b, mjd(y, mo, d));
	b.push_back(bcd(h));
	b.push_back(bcd(mi));
	b.push_back(bcd(s));
	return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (const Bytes &p : parts)
		append(b, p);
	return b;
}

// A short-form section that ends in a CRC (the TOT).
Bytes short_with_crc(uint8_t tid, const Bytes &body)
{
	Bytes s = zotest::make_short_section(tid, cat({ body, Bytes(4, 0) }));
	const uint32_t crc = zotest::crc32_mpeg(s.data(), s.size() - 4);
	for (int i = 0; i < 4; i++)
		s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
	return s;
}

// ---- the stream's tables and what each decodes to -----------------------------------

struct Table {
	const char *name;
	uint16_t pid;
	Bytes section;
	json want; // the table's fields and descriptors, without the section header
};

json d_unknown(int tag, const std::string &hex)
{
	return { { "tag", tag }, { "name", "unknown" }, { "hex", hex } };
}

json lcn(int sid, bool visible, int number)
{
	return { { "service_id", sid },
		 { "visible", visible },
		 { "logical_channel_number", number } };
}

std::vector<Table> all_tables()
{
	std::vector<Table> t;
	// PAT: the network PID and two programs.
	t.push_back({ "pat",
	              0x0000,
	              zotest::make_pat(0x0042, { { 0, 0x0010 }, { 1, 0x0100 }, { 2, 0x0200 } }),
	              { { "transport_stream_id", 0x42 },
	                { "programs",
	                  { { { "program_number", 0 }, { "pid", 0x10 } },
	                    { { "program_number", 1 }, { "pid", 0x100 } },
	                    { { "program_number", 2 }, { "pid", 0x200 } } } } } });
	// CAT: one EMM stream.
	t.push_back(
	        { "cat",
	          0x0001,
	          zotest::make_section(0x01, 0xFFFF, desc(0x09, { 0x0B, 0x00, 0xE3, 0x00, 0xAB })),
	          { { "descriptors",
	              { { { "tag", 9 },
	                  { "name", "CA" },
	                  { "ca_system_id", 0x0B00 },
	                  { "ca_pid", 0x300 },
	                  { "private_data", "ab" } } } } } });
	// PMT 1: a CA descriptor, H.264 with a stream identifier and a descriptor nobody
	// knows, AAC with a language.
	const Bytes pmt1 = cat({ { 0xE1, 0x01 },
	                         loop({ desc(0x09, { 0x0B, 0x00, 0xE3, 0x01 }) }),
	                         { 0x1B, 0xE1, 0x01 },
	                         loop({ desc(0x52, { 0x07 }), desc(0xC5, { 0xDE, 0xAD }) }),
	                         { 0x0F, 0xE1, 0x02 },
	                         loop({ desc(0x0A, cat({ text("deu"), { 0x01 } })) }) });
	t.push_back(
	        { "pmt",
	          0x0100,
	          zotest::make_section(0x02, 1, pmt1, 3),
	          { { "program_number", 1 },
	            { "pcr_pid", 0x101 },
	            { "descriptors",
	              { { { "tag", 9 },
	                  { "name", "CA" },
	                  { "ca_system_id", 0x0B00 },
	                  { "ca_pid", 0x301 },
	                  { "private_data", "" } } } },
	            { "streams",
	              { { { "stream_type", 0x1B },
	                  { "stream_type_name", "H.264/14496-10 video (MPEG-4/AVC)" },
	                  { "pid", 0x101 },
	                  { "descriptors",
	                    { { { "tag", 0x52 },
	                        { "name", "stream identifier" },
	                        { "component_tag", 7 } },
	                      d_unknown(0xC5, "dead") } } },
	                { { "stream_type", 0x0F },
	                  { "stream_type_name", "13818-7 Audio with ADTS transport syntax" },
	                  { "pid", 0x102 },
	                  { "descriptors",
	                    { { { "tag", 0x0A },
	                        { "name", "language" },
	                        { "languages",
	                          { { { "code", "deu" }, { "audio_type", 1 } } } } } } } } } } } });
	t.push_back({ "pmt2",
	              0x0200,
	              zotest::make_section(
	                      0x02, 2,
	                      cat({ { 0xE2, 0x01 }, loop({}), { 0x02, 0xE2, 0x01 }, loop({}) })),
	              { { "program_number", 2 },
	                { "pcr_pid", 0x201 },
	                { "descriptors", json::array() },
	                { "streams",
	                  { { { "stream_type", 2 },
	                      { "stream_type_name", "13818-2 video (MPEG-2)" },
	                      { "pid", 0x201 },
	                      { "descriptors", json::array() } } } } } });
	// NIT actual and other: a network name, a transport stream with a service list and
	// logical channel numbers.
	auto nit = [](uint8_t tid, uint16_t nid, const std::string &name, uint16_t tsid) {
		const Bytes ts_loop =
		        cat({ { static_cast<uint8_t>(tsid >> 8), static_cast<uint8_t>(tsid), 0x00,
		                0x01 },
		              loop({ desc(0x41, { 0x00, 0x01, 0x01, 0x00, 0x02, 0x19 }),
		                     desc(0x83,
		                          { 0x00, 0x01, 0xFC, 0x07, 0x00, 0x02, 0x7D, 0x2A }) }) });
		Bytes body = loop({ desc(0x40, text(name)) });
		put16(body, 0xF000 | ts_loop.size());
		append(body, ts_loop);
		return zotest::make_section(tid, nid, body, 5);
	};
	const json ts_loop_want = {
		{ { "transport_stream_id", 0x42 },
		  { "original_network_id", 1 },
		  { "descriptors",
		    { { { "tag", 0x41 },
		        { "name", "service list" },
		        { "services",
		          { { { "service_id", 1 }, { "service_type", 1 } },
		            { { "service_id", 2 }, { "service_type", 0x19 } } } } },
		      { { "tag", 0x83 },
		        { "name", "logical channel" },
		        { "services", { lcn(1, true, 7), lcn(2, false, 0x12A) } } } } } }
	};
	t.push_back({ "nit_actual",
	              0x0010,
	              nit(0x40, 0x3001, "Testnet", 0x42),
	              { { "network_id", 0x3001 },
	                { "descriptors",
	                  { { { "tag", 0x40 },
	                      { "name", "network name" },
	                      { "network_name", "Testnet" } } } },
	                { "transport_streams", ts_loop_want } } });
	json other_loop = ts_loop_want;
	other_loop[0]["transport_stream_id"] = 0x43;
	t.push_back({ "nit_other",
	              0x0010,
	              nit(0x41, 0x3002, "Other", 0x43),
	              { { "network_id", 0x3002 },
	                { "descriptors",
	                  { { { "tag", 0x40 },
	                      { "name", "network name" },
	                      { "network_name", "Other" } } } },
	                { "transport_streams", other_loop } } });
	// SDT actual and other.
	auto sdt = [](uint8_t tid, uint16_t tsid, const std::string &name) {
		Bytes body = { 0x00, 0x01, 0xFF };
		const Bytes d =
		        loop({ desc(0x48, cat({ { 0x01 }, lstring("Prov"), lstring(name) })) });
		add(body, { 0x00, 0x01, 0xFD });
		// running_status 4, free_CA_mode 1, then the loop length in the low 12 bits.
		const uint16_t len = static_cast<uint16_t>(0x9000 | (d.size() - 2));
		body.push_back(static_cast<uint8_t>(len >> 8));
		body.push_back(static_cast<uint8_t>(len));
		body.insert(body.end(), d.begin() + 2, d.end());
		return zotest::make_section(tid, tsid, body, 2);
	};
	auto sdt_want = [](uint16_t tsid, const std::string &name) {
		return json{ { "transport_stream_id", tsid },
			     { "original_network_id", 1 },
			     { "services",
			       { { { "service_id", 1 },
			           { "eit_schedule", false },
			           { "eit_present_following", true },
			           { "running_status", 4 },
			           { "free_ca_mode", true },
			           { "descriptors",
			             { { { "tag", 0x48 },
			                 { "name", "service" },
			                 { "service_type", 1 },
			                 { "provider", "Prov" },
			                 { "service_name", name } } } } } } } };
	};
	t.push_back({ "sdt_actual", 0x0011, sdt(0x42, 0x42, "One"), sdt_want(0x42, "One") });
	t.push_back(
	        { "sdt_other", 0x0011, sdt(0x46, 0x43, "Elsewhere"), sdt_want(0x43, "Elsewhere") });
	// BAT: a bouquet name (a descriptor the decoder shows in hex) and a stream loop.
	{
		const Bytes ts_loop = cat({ { 0x00, 0x42, 0x00, 0x01 },
		                            loop({ desc(0x83, { 0x00, 0x01, 0xFC, 0x07 }) }) });
		Bytes body = loop({ desc(0x47, text("Bq")) });
		put16(body, 0xF000 | ts_loop.size());
		append(body, ts_loop);
		t.push_back({ "bat",
		              0x0011,
		              zotest::make_section(0x4A, 0x0101, body, 1),
		              { { "bouquet_id", 0x101 },
		                { "descriptors", { d_unknown(0x47, "4271") } },
		                { "transport_streams",
		                  { { { "transport_stream_id", 0x42 },
		                      { "original_network_id", 1 },
		                      { "descriptors",
		                        { { { "tag", 0x83 },
		                            { "name", "logical channel" },
		                            { "services", { lcn(1, true, 7) } } } } } } } } } });
	}
	// EIT present/following and schedule: short and extended event, component.
	auto eit = [](uint8_t tid, uint16_t event_id, int hour) {
		Bytes body = { 0x00, 0x42, 0x00, 0x01, 0x00, tid };
		add(body, { static_cast<uint8_t>(event_id >> 8), static_cast<uint8_t>(event_id) });
		const Bytes start = utc(2026, 5, 17, hour, 15, 0);
		append(body, start);
		add(body, { bcd(1), bcd(30), bcd(0) });
		const Bytes d = loop(
		        { desc(0x4D, cat({ text("eng"), lstring("News"), lstring("Today") })),
		          desc(0x4E, cat({ { 0x01 },
		                           text("eng"),
		                           { 9 },
		                           lstring("Cast"),
		                           lstring("Ann"),
		                           lstring("More text") })),
		          desc(0x50, cat({ { 0xF5, 0x03, 0x02 }, text("eng"), text("HD") })) });
		const uint16_t len = static_cast<uint16_t>(0x8000 | (d.size() - 2)); // running 4
		body.push_back(static_cast<uint8_t>(len >> 8));
		body.push_back(static_cast<uint8_t>(len));
		body.insert(body.end(), d.begin() + 2, d.end());
		return zotest::make_section(tid, 1, body, 4);
	};
	auto eit_want = [](uint8_t tid, uint16_t event_id, const std::string &start) {
		return json{ { "service_id", 1 },
			     { "transport_stream_id", 0x42 },
			     { "original_network_id", 1 },
			     { "segment_last_section_number", 0 },
			     { "last_table_id", tid },
			     { "events",
			       { { { "event_id", event_id },
			           { "start_time", start },
			           { "duration", "01:30:00" },
			           { "running_status", 4 },
			           { "free_ca_mode", false },
			           { "descriptors",
			             { { { "tag", 0x4D },
			                 { "name", "short event" },
			                 { "language", "eng" },
			                 { "event_name", "News" },
			                 { "text", "Today" } },
			               { { "tag", 0x4E },
			                 { "name", "extended event" },
			                 { "descriptor_number", 0 },
			                 { "last_descriptor_number", 1 },
			                 { "language", "eng" },
			                 { "items",
			                   { { { "description", "Cast" }, { "text", "Ann" } } } },
			                 { "text", "More text" } },
			               { { "tag", 0x50 },
			                 { "name", "component" },
			                 { "stream_content", 5 },
			                 { "component_type", 3 },
			                 { "component_tag", 2 },
			                 { "language", "eng" },
			                 { "text", "HD" } } } } } } } };
	};
	t.push_back({ "eit_pf", 0x0012, eit(0x4E, 0x1234, 20),
	              eit_want(0x4E, 0x1234, "2026-05-17T20:15:00Z") });
	t.push_back({ "eit_schedule", 0x0012, eit(0x50, 0x1235, 22),
	              eit_want(0x50, 0x1235, "2026-05-17T22:15:00Z") });
	// TDT and TOT (a local time offset: +01:00, +02:00 from a change time on).
	t.push_back({ "tdt",
	              0x0014,
	              zotest::make_short_section(0x70, utc(2026, 5, 17, 20, 0, 0)),
	              { { "utc_time", "2026-05-17T20:00:00Z" } } });
	const Bytes lto = cat({ text("DEU"),
	                        { 0x02 },
	                        { 0x01, 0x00 },
	                        utc(2026, 10, 25, 1, 0, 0),
	                        { 0x02, 0x00 } });
	t.push_back({ "tot",
	              0x0014,
	              short_with_crc(
	                      0x73, cat({ utc(2026, 5, 17, 20, 0, 1), loop({ desc(0x58, lto) }) })),
	              { { "utc_time", "2026-05-17T20:00:01Z" },
	                { "descriptors",
	                  { { { "tag", 0x58 },
	                      { "name", "local time offset" },
	                      { "offsets",
	                        { { { "country", "DEU" },
	                            { "region_id", 0 },
	                            { "offset", "+01:00" },
	                            { "time_of_change", "2026-10-25T01:00:00Z" },
	                            { "next_offset", "+02:00" } } } } } } } } });
	return t;
}

// The stream: every table, three times over, each PID with its own counters.
Bytes stream_of(const std::vector<Table> &tables, int repeats, const std::vector<Table> &extra = {})
{
	std::map<uint16_t, uint8_t> cc;
	Bytes ts;
	auto put = [&](const Table &t) {
		const Bytes p = zotest::packetize_sections(t.pid, { t.section }, cc[t.pid], false);
		append(ts, p);
	};
	for (int r = 0; r < repeats; r++)
		for (const Table &t : tables)
			put(t);
	for (const Table &t : extra)
		put(t);
	return ts;
}

const char *const kHeaderKeys[] = { "pid",
	                            "table",
	                            "table_id",
	                            "length",
	                            "table_id_extension",
	                            "version",
	                            "current",
	                            "section_number",
	                            "last_section_number",
	                            "crc_ok" };

json body_of(json j)
{
	for (const char *k : kHeaderKeys)
		j.erase(k);
	return j;
}

// The program's line for a section built here: same PID, table id, length and, for a
// long-form section, extension.
bool same_section(const json &j, const Table &t)
{
	const Bytes &s = t.section;
	if (j.at("pid") != t.pid || j.at("table_id") != s[0] || j.at("length") != s.size())
		return false;
	return !(s[1] & 0x80) || j.at("table_id_extension") == ((s[3] << 8) | s[4]);
}

// ---- tables ---------------------------------------------------------------------------

// Every table type, decoded field by field as the test wrote it; --changes shows each
// section once (and the PAT a second time once its version changes), without it every
// repetition comes.
TEST(ToolTables, EveryTableDecodesToTheContentItWasBuiltFrom)
{
	const std::vector<Table> tables = all_tables();
	Table pat_v1 = tables[0];
	pat_v1.section =
	        zotest::make_pat(0x0042, { { 0, 0x0010 }, { 1, 0x0100 }, { 2, 0x0200 } }, 1);
	TempDir dir;
	const std::string in = dir.write("si.ts", stream_of(tables, 3, { pat_v1 }));

	const Result r = run_tool({ "tables", "--changes", "--json", in });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<json> lines = json_lines(r.out);
	for (const json &j : lines) {
		EXPECT_FALSE(j.contains("error")) << j.dump();
		// The TDT alone has no CRC.
		EXPECT_EQ(j.at("crc_ok"), j.at("table_id") == 0x70 ? json(nullptr) : json(true))
		        << j.dump();
	}
	EXPECT_EQ(lines.size(), tables.size() + 1) << r.out;
	for (const Table &t : tables) {
		SCOPED_TRACE(t.name);
		int found = 0;
		for (const json &j : lines)
			if (same_section(j, t)) {
				found++;
				EXPECT_EQ(body_of(j), t.want) << "got  " << body_of(j).dump()
				                              << "\nwant " << t.want.dump();
			}
		EXPECT_EQ(found, t.section[0] == 0 ? 2 : 1) << r.out;
	}
	int pat_versions = 0;
	for (const json &j : lines)
		pat_versions += j.at("table_id") == 0;
	EXPECT_EQ(pat_versions, 2);

	// Without --changes: every repetition.
	const Result all = run_tool({ "tables", "--json", in });
	ASSERT_EQ(all.code, 0) << all.err;
	EXPECT_EQ(json_lines(all.out).size(), 3 * tables.size() + 1);

	// The text form names each table and its fields.
	const Result txt = run_tool({ "tables", "--changes", in });
	ASSERT_EQ(txt.code, 0) << txt.err;
	for (const char *s :
	     { "NIT actual  PID 0x0010", "NIT other", "SDT other", "BAT  PID 0x0011",
	       "EIT p/f actual", "EIT schedule actual", "TDT  PID 0x0014",
	       "TOT  PID 0x0014  table 0x73  CRC ok", "network name: network name \"Testnet\"",
	       "descriptor 0xc5 unknown: hex \"dead\"", "logical channel number 298",
	       "utc time \"2026-05-17T20:00:00Z\"" })
		EXPECT_NE(txt.out.find(s), std::string::npos) << s << "\n" << txt.out;
}

// A TOT and a long-form section whose CRC fails, and a PMT whose layout does not hold
// together: shown as failing, their content not decoded, and counted on stderr.
TEST(ToolTables, SectionWithBadCrcIsNamedAndNotDecoded)
{
	const std::vector<Table> tables = all_tables();
	std::vector<Table> bad;
	for (const Table &t : tables)
		if (std::string(t.name) == "tot" || std::string(t.name) == "sdt_actual") {
			Table b = t;
			b.section[b.section.size() - 5] ^= 0x01; // a content byte, not the CRC
			bad.push_back(b);
		}
	ASSERT_EQ(bad.size(), 2u);
	// A PMT with a right CRC whose stream loop claims more bytes than the section has.
	bad.push_back({ "pmt_overrun",
	                0x0100,
	                zotest::make_section(
	                        0x02, 1, { 0xE1, 0x01, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x40 }),
	                {} });
	TempDir dir;
	const std::string in = dir.write("bad.ts", stream_of({ tables[0] }, 1, bad));
	const Result r = run_tool({ "tables", "--json", in });
	ASSERT_EQ(r.code, 0) << r.err;
	int failed = 0;
	for (const json &j : json_lines(r.out)) {
		if (j.at("table_id") == 0)
			continue;
		const bool pmt = j.at("table_id") == 2;
		EXPECT_EQ(j.at("crc_ok"), pmt) << j.dump();
		EXPECT_EQ(j.at("error"),
		          pmt ? "the table's layout does not hold together" : "CRC mismatch")
		        << j.dump();
		EXPECT_FALSE(j.contains("utc_time") || j.contains("services") ||
		             j.contains("streams"))
		        << j.dump();
		failed++;
	}
	EXPECT_EQ(failed, 3);
	EXPECT_NE(r.err.find("3 sections failed the CRC or did not decode"), std::string::npos)
	        << r.err;
	// sections prints the TOT's CRC too (a short-form section that has one).
	const Result s = run_tool({ "sections", "--json", "--pid", "0x14", in });
	ASSERT_EQ(s.code, 0) << s.err;
	ASSERT_EQ(json_lines(s.out).size(), 1u);
	EXPECT_EQ(json_lines(s.out)[0].at("crc_ok"), false);
}

// sections --decode gives the same fields as tables, beside the bytes.
TEST(ToolTables, SectionsDecodeGivesTheTablesFields)
{
	const std::vector<Table> tables = all_tables();
	TempDir dir;
	const std::string in = dir.write("si.ts", stream_of(tables, 1));
	const Result r = run_tool({ "sections", "--json", "--decode", "--pid", "0x12", in });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<json> lines = json_lines(r.out);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].at("decoded"), tables[9].want);
	EXPECT_EQ(lines[1].at("decoded"), tables[10].want);
	const Result t = run_tool({ "sections", "--decode", "--pid", "0x10", in });
	ASSERT_EQ(t.code, 0) << t.err;
	EXPECT_NE(t.out.find("network id 12289"), std::string::npos) << t.out;
	EXPECT_EQ(t.out.find("0000  "), std::string::npos) << "no hex dump with --decode";
}

// ---- sections on PES ------------------------------------------------------------------

TEST(ToolTables, SectionsOnAPesPidSaysSo)
{
	const Result r = run_tool({ "sections", sample_path(), "--pid", "0x100" });
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("PID 0x0100 carries PES packets (stream id 0xe0), not sections"),
	          std::string::npos)
	        << r.err;
}

// ---- scan -----------------------------------------------------------------------------

TEST(ToolTables, ScanGivesTheMultiplexFacts)
{
	TempDir dir;
	const std::string in = dir.write("si.ts", stream_of(all_tables(), 2));
	const Result r = run_tool({ "scan", "--json", in });
	ASSERT_EQ(r.code, 0) << r.err;
	const std::vector<json> lines = json_lines(r.out);
	ASSERT_EQ(lines.size(), 3u) << r.out;
	const json want = { { "transport_stream_id", 0x42 },
		            { "original_network_id", 1 },
		            { "network_pid", 0x10 },
		            { "network_id", 0x3001 },
		            { "network_name", "Testnet" },
		            { "emm", { { { "system_id", 0x0B00 }, { "emm_pid", 0x300 } } } },
		            { "services", 2 },
		            { "timed_out", json::array() } };
	EXPECT_EQ(lines[0].at("transport_stream"), want);
	EXPECT_EQ(lines[1].at("service_id"), 1);
	EXPECT_EQ(lines[1].at("name"), "One");
	EXPECT_TRUE(lines[2].at("name").is_null()) << "the SDT names no service 2";

	const Result t = run_tool({ "scan", in });
	ASSERT_EQ(t.code, 0) << t.err;
	EXPECT_NE(
	        t.out.find(
	                "transport stream 66, 2 services, network \"Testnet\" (network id 12289)\n"
	                "EMM PID 0x0300  CA system 0x0b00\n"),
	        std::string::npos)
	        << t.out;
	EXPECT_EQ(t.out.find("timed out"), std::string::npos) << t.out;
}

// The sample has neither NIT nor CAT: both are named as timed out, in JSON too, and
// what they would have told is null.
TEST(ToolTables, ScanNamesEveryTableThatTimedOut)
{
	const Result r = run_tool({ "scan", "--json", sample_path() });
	ASSERT_EQ(r.code, 0) << r.err;
	const json ts = json_lines(r.out).at(0).at("transport_stream");
	EXPECT_EQ(ts.at("timed_out"), json({ "CAT", "NIT" }));
	for (const char *k : { "network_pid", "network_id", "network_name", "emm" })
		EXPECT_TRUE(ts.at(k).is_null()) << k;
	EXPECT_EQ(ts.at("transport_stream_id"), 1);

	// A PAT whose PMT never comes: the service's PMT facts are null, not 8191.
	TempDir dir;
	uint8_t cc = 0;
	const Bytes ts_bytes = zotest::packetize_sections(
	        0, { zotest::make_pat(7, { { 5, 0x0500 } }) }, cc, false);
	const Result m = run_tool({ "scan", "--json", dir.write("nopmt.ts", ts_bytes) });
	ASSERT_EQ(m.code, 0) << m.err;
	const std::vector<json> lines = json_lines(m.out);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0]["transport_stream"].at("timed_out"),
	          json({ "SDT", "CAT", "PMT of service 5", "NIT" }));
	EXPECT_TRUE(lines[1].at("pcr_pid").is_null());
	EXPECT_TRUE(lines[1].at("streams").is_null());
}

} // namespace

#endif
