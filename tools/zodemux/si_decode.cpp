#include "si_decode.h"

#include <cstring>
#include <ctime>

#include <bitstream/dvb/si.h>
#include <bitstream/mpeg/psi.h>
#include <fmt/format.h>

#include "psi.h"

namespace zodemux
{

namespace
{

// Sections are copied into a buffer this large, zero-filled past their end: the
// accessors are bounded by the section's own length fields, which validation checks,
// and the slack keeps a read one field past a short descriptor inside the buffer.
constexpr size_t kSectionMax = 4096;
constexpr size_t kSlack = 512;
constexpr uint16_t kTagLogicalChannel = 0x83;
constexpr uint64_t kUndefinedTime = 0xFFFFFFFFFFull;

// Where a descriptor loop sits: some tags mean something only in one place (the
// logical channel descriptor of the EACEM/DVB practice lives in the NIT's and BAT's
// transport-stream loops).
enum class Loop { Plain, TransportStream };

std::string lang_code(const uint8_t *p)
{
	return dvb_text(p, 3);
}

std::string bcd_time(uint32_t bcd)
{
	int h = 0, m = 0, s = 0;
	dvb_time_decode_bcd(bcd, nullptr, &h, &m, &s);
	return fmt::format("{:02d}:{:02d}:{:02d}", h, m, s);
}

// MJD + BCD time as "YYYY-MM-DDTHH:MM:SSZ"; null for the all-ones "undefined" value.
OrderedJson utc_time(uint64_t utc)
{
	if (utc == kUndefinedTime)
		return nullptr;
	int y = 0, mo = 0, d = 0;
	dvb_mjd_get(static_cast<uint16_t>(utc >> 24), &y, &mo, &d);
	return fmt::format("{:04d}-{:02d}-{:02d}T{}Z", y + 1900, mo, d,
	                   bcd_time(static_cast<uint32_t>(utc & 0xFFFFFF)));
}

// Offsets are BCD hours and minutes (0x0130 = 1 h 30 min).
std::string bcd_offset(uint16_t bcd, bool negative)
{
	return fmt::format("{}{:02x}:{:02x}", negative ? '-' : '+', bcd >> 8, bcd & 0xFF);
}

OrderedJson desc_hex(const uint8_t *d)
{
	return to_hex(d + DESC_HEADER_SIZE, desc_get_length(d));
}

OrderedJson decode_descriptor(uint8_t *d, Loop where)
{
	const uint8_t tag = desc_get_tag(d);
	OrderedJson j;
	j["tag"] = tag;
	uint8_t len = 0;
	const uint8_t *p = nullptr;
	switch (tag) {
	case 0x09:
		if (!desc09_validate(d))
			break;
		j["name"] = "CA";
		j["ca_system_id"] = desc09_get_sysid(d);
		j["ca_pid"] = desc09_get_pid(d);
		j["private_data"] =
		        to_hex(d + DESC09_HEADER_SIZE,
		               desc_get_length(d) + DESC_HEADER_SIZE - DESC09_HEADER_SIZE);
		return j;
	case 0x0A: {
		if (!desc0a_validate(d))
			break;
		j["name"] = "language";
		j["languages"] = OrderedJson::array();
		uint8_t *l;
		for (uint8_t n = 0; (l = desc0a_get_language(d, n)) != nullptr; n++)
			j["languages"].push_back({ { "code", lang_code(desc0an_get_code(l)) },
			                           { "audio_type", desc0an_get_audiotype(l) } });
		return j;
	}
	case 0x40:
		if (!desc40_validate(d))
			break;
		j["name"] = "network name";
		p = desc40_get_networkname(d, &len);
		j["network_name"] = dvb_text(p, len);
		return j;
	case 0x41: {
		if (!desc41_validate(d))
			break;
		j["name"] = "service list";
		j["services"] = OrderedJson::array();
		uint8_t *s;
		for (uint8_t n = 0; (s = desc41_get_service(d, n)) != nullptr; n++)
			j["services"].push_back({ { "service_id", desc41n_get_sid(s) },
			                          { "service_type", desc41n_get_type(s) } });
		return j;
	}
	case 0x48:
		if (!desc48_validate(d))
			break;
		j["name"] = "service";
		j["service_type"] = desc48_get_type(d);
		p = desc48_get_provider(d, &len);
		j["provider"] = dvb_text(p, len);
		p = desc48_get_service(d, &len);
		j["service_name"] = dvb_text(p, len);
		return j;
	case 0x4D:
		if (!desc4d_validate(d))
			break;
		j["name"] = "short event";
		j["language"] = lang_code(desc4d_get_lang(d));
		p = desc4d_get_event_name(d, &len);
		j["event_name"] = dvb_text(p, len);
		p = desc4d_get_text(d, &len);
		j["text"] = dvb_text(p, len);
		return j;
	case 0x4E: {
		if (!desc4e_validate(d))
			break;
		j["name"] = "extended event";
		j["descriptor_number"] = desc4e_get_desc_number(d);
		j["last_descriptor_number"] = desc4e_get_last_desc_number(d);
		j["language"] = lang_code(desc4e_get_lang(d));
		j["items"] = OrderedJson::array();
		uint8_t *item;
		for (uint8_t n = 0; (item = desc4e_get_item(d, n)) != nullptr; n++) {
			uint8_t dl = 0, tl = 0;
			const uint8_t *dp = desc4en_get_item_description(item, &dl);
			const uint8_t *tp = desc4en_get_item_text(item, &tl);
			j["items"].push_back({ { "description", dvb_text(dp, dl) },
			                       { "text", dvb_text(tp, tl) } });
		}
		p = desc4e_get_text(d, &len);
		j["text"] = dvb_text(p, len);
		return j;
	}
	case 0x50:
		if (!desc50_validate(d))
			break;
		j["name"] = "component";
		j["stream_content"] = desc50_get_stream_content(d);
		j["component_type"] = desc50_get_component_type(d);
		j["component_tag"] = desc50_get_component_tag(d);
		j["language"] = lang_code(desc50_get_language(d));
		p = desc50_get_text(d, &len);
		j["text"] = dvb_text(p, len);
		return j;
	case 0x52:
		if (!desc52_validate(d))
			break;
		j["name"] = "stream identifier";
		j["component_tag"] = desc52_get_component_tag(d);
		return j;
	case 0x58: {
		if (!desc58_validate(d))
			break;
		j["name"] = "local time offset";
		j["offsets"] = OrderedJson::array();
		uint8_t *o;
		for (uint8_t n = 0; (o = desc58_get_lto(d, n)) != nullptr; n++) {
			const bool neg = desc58n_get_lto_polarity(o) != 0;
			j["offsets"].push_back(
			        { { "country", lang_code(desc58n_get_country_code(o)) },
			          { "region_id", desc58n_get_country_region_id(o) },
			          { "offset", bcd_offset(desc58n_get_lt_offset(o), neg) },
			          { "time_of_change", utc_time(desc58n_get_time_of_change(o)) },
			          { "next_offset", bcd_offset(desc58n_get_next_offset(o), neg) } });
		}
		return j;
	}
	case 0x5F:
		if (desc_get_length(d) != 4)
			break;
		j["name"] = "private data specifier";
		j["specifier"] = (uint32_t(d[2]) << 24) | (uint32_t(d[3]) << 16) |
		                 (uint32_t(d[4]) << 8) | d[5];
		return j;
	case kTagLogicalChannel: {
		if (where != Loop::TransportStream || !desc83p28_validate(d))
			break;
		j["name"] = "logical channel";
		j["services"] = OrderedJson::array();
		uint8_t *s;
		for (uint8_t n = 0; (s = desc83p28_get_service(d, n)) != nullptr; n++)
			j["services"].push_back(
			        { { "service_id", desc83p28n_get_sid(s) },
			          { "visible", desc83p28n_get_visible(s) },
			          { "logical_channel_number", desc83p28n_get_lcn(s) } });
		return j;
	}
	default:
		break;
	}
	// Not known here, or its content does not hold together: the bytes as they are.
	OrderedJson u;
	u["tag"] = tag;
	u["name"] = "unknown";
	u["hex"] = desc_hex(d);
	return u;
}

// A descriptor loop of i_length bytes at p (validated by the table's own check).
OrderedJson decode_descl(uint8_t *p, uint16_t length, Loop where = Loop::Plain)
{
	OrderedJson out = OrderedJson::array();
	uint8_t *d;
	for (uint16_t n = 0; (d = descl_get_desc(p, length, n)) != nullptr; n++)
		out.push_back(decode_descriptor(d, where));
	return out;
}

// A loop with its 12-bit length in front (descs in biTStream's terms).
OrderedJson decode_descs(uint8_t *descs, Loop where = Loop::Plain)
{
	return decode_descl(descs + DESCS_HEADER_SIZE, descs_get_length(descs), where);
}

OrderedJson decode_pat(uint8_t *s)
{
	OrderedJson j;
	j["transport_stream_id"] = pat_get_tsid(s);
	j["programs"] = OrderedJson::array();
	uint8_t *prog;
	for (uint8_t n = 0; (prog = pat_get_program(s, n)) != nullptr; n++)
		j["programs"].push_back({ { "program_number", patn_get_program(prog) },
		                          { "pid", patn_get_pid(prog) } });
	return j;
}

OrderedJson decode_pmt(uint8_t *s)
{
	OrderedJson j;
	j["program_number"] = pmt_get_program(s);
	j["pcr_pid"] = pmt_get_pcrpid(s);
	j["descriptors"] = decode_descs(pmt_get_descs(s));
	j["streams"] = OrderedJson::array();
	uint8_t *es;
	for (uint8_t n = 0; (es = pmt_get_es(s, n)) != nullptr; n++) {
		OrderedJson e;
		e["stream_type"] = pmtn_get_streamtype(es);
		e["stream_type_name"] = stream_type_name(pmtn_get_streamtype(es));
		e["pid"] = pmtn_get_pid(es);
		e["descriptors"] = decode_descs(pmtn_get_descs(es));
		j["streams"].push_back(e);
	}
	return j;
}

// NIT and BAT share their layout: descriptors, then a loop of transport streams.
OrderedJson decode_nit_bat(uint8_t *s, const char *id_name)
{
	OrderedJson j;
	j[id_name] = psi_get_tableidext(s);
	j["descriptors"] = decode_descs(nit_get_descs(s));
	j["transport_streams"] = OrderedJson::array();
	uint8_t *ts;
	for (uint8_t n = 0; (ts = nit_get_ts(s, n)) != nullptr; n++)
		j["transport_streams"].push_back(
		        { { "transport_stream_id", nitn_get_tsid(ts) },
		          { "original_network_id", nitn_get_onid(ts) },
		          { "descriptors",
		            decode_descs(nitn_get_descs(ts), Loop::TransportStream) } });
	return j;
}

OrderedJson decode_sdt(uint8_t *s)
{
	OrderedJson j;
	j["transport_stream_id"] = psi_get_tableidext(s);
	j["original_network_id"] = sdt_get_onid(s);
	j["services"] = OrderedJson::array();
	uint8_t *srv;
	for (uint8_t n = 0; (srv = sdt_get_service(s, n)) != nullptr; n++)
		j["services"].push_back({ { "service_id", sdtn_get_sid(srv) },
		                          { "eit_schedule", sdtn_get_eitschedule(srv) },
		                          { "eit_present_following", sdtn_get_eitpresent(srv) },
		                          { "running_status", sdtn_get_running(srv) },
		                          { "free_ca_mode", sdtn_get_ca(srv) },
		                          { "descriptors", decode_descs(sdtn_get_descs(srv)) } });
	return j;
}

OrderedJson decode_eit(uint8_t *s)
{
	OrderedJson j;
	j["service_id"] = psi_get_tableidext(s);
	j["transport_stream_id"] = eit_get_tsid(s);
	j["original_network_id"] = eit_get_onid(s);
	j["segment_last_section_number"] = eit_get_segment_last_sec_number(s);
	j["last_table_id"] = eit_get_last_table_id(s);
	j["events"] = OrderedJson::array();
	uint8_t *ev;
	for (uint8_t n = 0; (ev = eit_get_event(s, n)) != nullptr; n++)
		j["events"].push_back({ { "event_id", eitn_get_event_id(ev) },
		                        { "start_time", utc_time(eitn_get_start_time(ev)) },
		                        { "duration", bcd_time(eitn_get_duration_bcd(ev)) },
		                        { "running_status", eitn_get_running(ev) },
		                        { "free_ca_mode", eitn_get_ca(ev) },
		                        { "descriptors", decode_descs(eitn_get_descs(ev)) } });
	return j;
}

bool is_eit(uint8_t tid)
{
	return tid >= EIT_TABLE_ID_PF_ACTUAL && tid <= EIT_TABLE_ID_SCHED_OTHER_LAST;
}

OrderedJson failed(const std::string &why)
{
	OrderedJson j;
	j["error"] = why;
	return j;
}

// A copy of the section (section_length + 3 bytes) with the slack behind it.
bool copy_section(const Bytes &sec, std::vector<uint8_t> &buf)
{
	const size_t len = section_length(sec);
	if (len < PSI_HEADER_SIZE || len > sec.size() || len > kSectionMax)
		return false;
	buf.assign(kSectionMax + kSlack, 0);
	std::memcpy(buf.data(), sec.data(), len);
	return true;
}

std::string singular(const std::string &key)
{
	std::string s = key;
	if (s == "transport_streams")
		s = "transport_stream";
	else if (!s.empty() && s.back() == 's')
		s.pop_back();
	for (char &c : s)
		if (c == '_')
			c = ' ';
	return s;
}

std::string label(const std::string &key)
{
	std::string s = key;
	for (char &c : s)
		if (c == '_')
			c = ' ';
	return s;
}

bool is_pid_key(const std::string &key)
{
	return key == "pid" || (key.size() > 4 && key.compare(key.size() - 4, 4, "_pid") == 0);
}

std::string scalar_text(const std::string &key, const OrderedJson &v)
{
	if (v.is_null())
		return "-";
	if (v.is_string())
		return "\"" + v.get<std::string>() + "\"";
	if (v.is_boolean())
		return v.get<bool>() ? "yes" : "no";
	if (v.is_number_unsigned() && is_pid_key(key))
		return pid_str(v.get<uint16_t>());
	if (v.is_number_unsigned()) {
		// Ids that are read in hex, with their width.
		static const std::pair<const char *, int> kHex[] = {
			{ "tag", 2 },         { "table_id", 2 },     { "last_table_id", 2 },
			{ "stream_type", 2 }, { "ca_system_id", 4 }, { "system_id", 4 },
			{ "specifier", 8 },
		};
		for (const auto &h : kHex)
			if (key == h.first)
				return fmt::format("0x{:0{}x}", v.get<uint32_t>(), h.second);
	}
	return v.dump();
}

// The scalar members of an object on one line ("key value  key value").
std::string scalars(const OrderedJson &obj, bool skip_descriptor_head)
{
	std::string line;
	for (auto it = obj.begin(); it != obj.end(); ++it) {
		if (it.value().is_structured())
			continue;
		if (skip_descriptor_head && (it.key() == "tag" || it.key() == "name"))
			continue;
		line += (line.empty() ? "" : "  ") + label(it.key()) + " " +
		        scalar_text(it.key(), it.value());
	}
	return line;
}

void render(const OrderedJson &obj, int indent, std::string &out, bool descriptor);

void render_list(const std::string &key, const OrderedJson &list, int indent, std::string &out)
{
	const std::string pad(static_cast<size_t>(indent), ' ');
	if (list.empty())
		return;
	if (!list.front().is_object()) {
		std::string items;
		for (const OrderedJson &v : list)
			items += (items.empty() ? "" : ", ") + scalar_text(key, v);
		out += pad + label(key) + " " + items + "\n";
		return;
	}
	const bool desc = key == "descriptors";
	for (const OrderedJson &e : list) {
		std::string head;
		if (desc) {
			head = fmt::format("descriptor 0x{:02x} {}", e.value("tag", 0u),
			                   e.value("name", std::string()));
		} else {
			head = singular(key);
		}
		const std::string rest = scalars(e, desc);
		out += pad + head + (rest.empty() ? "" : ": " + rest) + "\n";
		render(e, indent + 2, out, desc);
	}
}

// Structured members of an object, each list under its own lines.
void render(const OrderedJson &obj, int indent, std::string &out, bool)
{
	for (auto it = obj.begin(); it != obj.end(); ++it)
		if (it.value().is_array())
			render_list(it.key(), it.value(), indent, out);
}

} // namespace

OrderedJson decode_body(const Bytes &sec)
{
	std::vector<uint8_t> buf;
	if (!copy_section(sec, buf))
		return failed("section shorter than its header says");
	uint8_t *s = buf.data();
	const uint8_t tid = psi_get_tableid(s);
	const size_t len = section_length(sec);
	// Long-form sections and the TOT carry a CRC; nothing is read from one that fails.
	if (psi_get_syntax(s) || tid == TOT_TABLE_ID) {
		if (len < PSI_HEADER_SIZE + PSI_CRC_SIZE + (psi_get_syntax(s) ? 5u : 0u))
			return failed("section too short for its CRC");
		if (!psi_check_crc(s))
			return failed("CRC mismatch");
	}
	switch (tid) {
	case PAT_TABLE_ID:
		if (pat_validate(s))
			return decode_pat(s);
		break;
	case CAT_TABLE_ID:
		if (cat_validate(s)) {
			OrderedJson j;
			j["descriptors"] = decode_descl(cat_get_descl(s), cat_get_desclength(s));
			return j;
		}
		break;
	case PMT_TABLE_ID:
		if (pmt_validate(s))
			return decode_pmt(s);
		break;
	case NIT_TABLE_ID_ACTUAL:
	case NIT_TABLE_ID_OTHER:
		if (nit_validate(s))
			return decode_nit_bat(s, "network_id");
		break;
	case BAT_TABLE_ID:
		if (bat_validate(s))
			return decode_nit_bat(s, "bouquet_id");
		break;
	case SDT_TABLE_ID_ACTUAL:
	case SDT_TABLE_ID_OTHER:
		if (sdt_validate(s))
			return decode_sdt(s);
		break;
	case TDT_TABLE_ID:
		if (tdt_validate(s)) {
			OrderedJson j;
			j["utc_time"] = utc_time(tdt_get_utc(s));
			return j;
		}
		break;
	case TOT_TABLE_ID:
		if (tot_validate(s)) {
			OrderedJson j;
			j["utc_time"] = utc_time(tot_get_utc(s));
			j["descriptors"] = decode_descs(tot_get_descs(s));
			return j;
		}
		break;
	default:
		if (is_eit(tid)) {
			if (eit_validate(s))
				return decode_eit(s);
			break;
		}
		// A table this decoder does not know: its payload as it is.
		OrderedJson j;
		const size_t head = psi_get_syntax(s) ? PSI_HEADER_SIZE_SYNTAX1 : PSI_HEADER_SIZE;
		const size_t tail = psi_get_syntax(s) ? PSI_CRC_SIZE : 0;
		j["hex"] = len >= head + tail ? to_hex(s + head, len - head - tail) : "";
		return j;
	}
	return failed("the table's layout does not hold together");
}

OrderedJson decode_section(const Bytes &sec, uint16_t pid)
{
	OrderedJson j;
	const uint8_t tid = sec.empty() ? 0xFF : sec[0];
	j["pid"] = pid;
	j["table"] = table_name(tid);
	j["table_id"] = tid;
	j["length"] = section_length(sec);
	if (section_long_form(sec) && sec.size() >= PSI_HEADER_SIZE_SYNTAX1) {
		j["table_id_extension"] = psi_get_tableidext(sec.data());
		j["version"] = psi_get_version(sec.data());
		j["current"] = psi_get_current(sec.data());
		j["section_number"] = psi_get_section(sec.data());
		j["last_section_number"] = psi_get_lastsection(sec.data());
	}
	const std::optional<bool> crc = section_crc_ok(sec);
	j["crc_ok"] = crc ? OrderedJson(*crc) : OrderedJson(nullptr);
	j.update(decode_body(sec));
	return j;
}

std::string body_text(const OrderedJson &body, int indent)
{
	std::string out;
	const std::string line = scalars(body, false);
	if (!line.empty())
		out += std::string(static_cast<size_t>(indent), ' ') + line + "\n";
	render(body, indent, out, false);
	return out;
}

std::string decoded_text(const OrderedJson &j)
{
	static const char *const kHeader[] = { "pid",
		                               "table",
		                               "table_id",
		                               "length",
		                               "table_id_extension",
		                               "version",
		                               "current",
		                               "section_number",
		                               "last_section_number",
		                               "crc_ok" };
	std::string out =
	        fmt::format("{}  PID {}  table 0x{:02x}", j.value("table", std::string()),
	                    pid_str(j.value("pid", uint16_t(0))), j.value("table_id", 0u));
	if (j.contains("version"))
		out += fmt::format("  ext 0x{:04x}  version {}{}  section {}/{}",
		                   j["table_id_extension"].get<uint32_t>(),
		                   j["version"].get<uint32_t>(),
		                   j["current"].get<bool>() ? "" : " (next)",
		                   j["section_number"].get<uint32_t>(),
		                   j["last_section_number"].get<uint32_t>());
	if (!j["crc_ok"].is_null())
		out += j["crc_ok"].get<bool>() ? "  CRC ok" : "  CRC BAD";
	out += "\n";
	OrderedJson body = j;
	for (const char *k : kHeader)
		body.erase(k);
	return out + body_text(body, 2);
}

std::string section_version_key(const Bytes &sec, uint16_t pid)
{
	const size_t len = section_length(sec);
	if (len == 0 || len > sec.size())
		return fmt::format("{}:bad", pid);
	const uint8_t tid = sec[0];
	if (tid == TDT_TABLE_ID)
		return fmt::format("{}:tdt", pid);
	if (tid == TOT_TABLE_ID) {
		// A TOT counts as new when its descriptors (the local time offsets) change.
		const size_t from = std::min<size_t>(TOT_HEADER_SIZE, len);
		const size_t to = len >= PSI_CRC_SIZE && len - PSI_CRC_SIZE > from
		                          ? len - PSI_CRC_SIZE
		                          : from;
		return fmt::format("{}:tot:{}", pid, to_hex(sec.data() + from, to - from));
	}
	if (!section_long_form(sec) || len < PSI_HEADER_SIZE_SYNTAX1)
		return fmt::format("{}:{}", pid, to_hex(sec.data(), len));
	// Table id, extension, version, current/next and section numbers; SDT and EIT are
	// told apart also by the network and stream ids that follow the header.
	size_t head = PSI_HEADER_SIZE_SYNTAX1;
	if ((tid == SDT_TABLE_ID_ACTUAL || tid == SDT_TABLE_ID_OTHER) && len >= head + 2)
		head += 2;
	else if (is_eit(tid) && len >= head + 4)
		head += 4;
	std::string key = fmt::format("{}:{:02x}", pid, tid);
	key += to_hex(sec.data() + 3, head - 3);
	return key;
}

} // namespace zodemux
