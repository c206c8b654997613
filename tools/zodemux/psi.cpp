#include "psi.h"

#include <bitstream/dvb/si.h>
#include <bitstream/mpeg/psi.h>
#include <fmt/format.h>

namespace zodemux
{

size_t section_length(const Bytes &sec)
{
	if (sec.size() < 3)
		return 0;
	return 3 + psi_get_length(sec.data());
}

bool section_long_form(const Bytes &sec)
{
	return sec.size() >= 3 && psi_get_syntax(sec.data());
}

std::optional<bool> section_crc_ok(const Bytes &sec)
{
	// The TOT is a short-form section that carries a CRC all the same.
	const bool tot = !sec.empty() && sec[0] == TOT_TABLE_ID;
	if (!section_long_form(sec) && !tot)
		return std::nullopt;
	const size_t len = section_length(sec);
	const size_t least =
	        tot ? PSI_HEADER_SIZE + PSI_CRC_SIZE : PSI_HEADER_SIZE_SYNTAX1 + PSI_CRC_SIZE;
	if (len < least || len > sec.size())
		return false;
	return psi_check_crc(sec.data());
}

std::string table_name(uint8_t t)
{
	switch (t) {
	case 0x00:
		return "PAT";
	case 0x01:
		return "CAT";
	case 0x02:
		return "PMT";
	case 0x03:
		return "TSDT";
	case 0x40:
		return "NIT actual";
	case 0x41:
		return "NIT other";
	case 0x42:
		return "SDT actual";
	case 0x46:
		return "SDT other";
	case 0x4A:
		return "BAT";
	case 0x70:
		return "TDT";
	case 0x73:
		return "TOT";
	case 0x80:
	case 0x81:
		return "ECM";
	default:
		if (t == 0x4E)
			return "EIT p/f actual";
		if (t == 0x4F)
			return "EIT p/f other";
		if (t >= 0x50 && t <= 0x5F)
			return "EIT schedule actual";
		if (t >= 0x60 && t <= 0x6F)
			return "EIT schedule other";
		if (t >= 0x82 && t <= 0x8F)
			return "EMM";
		return "private";
	}
}

std::string stream_type_name(uint8_t type)
{
	return pmt_get_streamtype_txt(type);
}

std::string dvb_text(const uint8_t *p, size_t n)
{
	size_t i = 0;
	if (n > 0 && p[0] < 0x20) {
		if (p[0] == 0x10)
			i = 3;
		else if (p[0] == 0x1F)
			i = 2;
		else
			i = 1;
	}
	std::string out;
	for (; i < n; i++) {
		const uint8_t c = p[i];
		if (c >= 0x20 && c < 0x7F)
			out += static_cast<char>(c);
		else if (c >= 0x80 && c < 0xA0)
			continue; // control codes (emphasis on/off, line break)
		else
			out += '?';
	}
	return out;
}

bool TableCollector::add(const Bytes &sec)
{
	if (!section_long_form(sec) || section_length(sec) > sec.size() ||
	    section_length(sec) < PSI_HEADER_SIZE_SYNTAX1 + PSI_CRC_SIZE)
		return false;
	if (!psi_get_current(sec.data()))
		return false;
	const int v = psi_get_version(sec.data());
	if (v != version) {
		version = v;
		sections.clear();
	}
	last = psi_get_lastsection(sec.data());
	const int n = psi_get_section(sec.data());
	if (n > last)
		return false;
	const bool was = complete();
	sections[n] = Bytes(sec.begin(), sec.begin() + static_cast<long>(section_length(sec)));
	return !was && complete();
}

ServiceInfo *Multiplex::find(uint16_t sid)
{
	for (ServiceInfo &s : services)
		if (s.service_id == sid)
			return &s;
	return nullptr;
}

void Multiplex::apply_pat(const std::vector<Bytes> &sections)
{
	for (const Bytes &b : sections) {
		Bytes sec = b;
		if (!pat_validate(sec.data()))
			continue;
		tsid = psi_get_tableidext(sec.data());
		uint8_t *prog;
		for (uint8_t n = 0; (prog = pat_get_program(sec.data(), n)) != nullptr; n++) {
			const uint16_t number = patn_get_program(prog);
			const uint16_t pid = patn_get_pid(prog);
			if (number == 0) {
				network_pid = pid;
				continue;
			}
			if (!find(number)) {
				ServiceInfo s;
				s.service_id = number;
				s.pmt_pid = pid;
				services.push_back(s);
			}
		}
	}
}

static void read_ca(uint8_t *descs, std::vector<CaInfo> &out, std::string *language)
{
	uint8_t *d;
	for (uint16_t n = 0; (d = descs_get_desc(descs, n)) != nullptr; n++) {
		const uint8_t tag = desc_get_tag(d);
		if (tag == 0x09 && desc09_validate(d))
			out.push_back({ desc09_get_sysid(d), desc09_get_pid(d) });
		else if (tag == 0x0A && language && desc0a_validate(d) && language->empty()) {
			uint8_t *l = desc0a_get_language(d, 0);
			if (l) {
				const uint8_t *c = desc0an_get_code(l);
				*language = dvb_text(c, 3);
			}
		}
	}
}

bool Multiplex::apply_pmt(const Bytes &b)
{
	Bytes sec = b;
	if (sec.size() < section_length(sec) || !pmt_validate(sec.data()))
		return false;
	ServiceInfo *s = find(psi_get_tableidext(sec.data()));
	if (!s)
		return false;
	s->have_pmt = true;
	s->pcr_pid = pmt_get_pcrpid(sec.data());
	s->streams.clear();
	s->ca.clear();
	read_ca(pmt_get_descs(sec.data()), s->ca, nullptr);
	uint8_t *es;
	for (uint8_t n = 0; (es = pmt_get_es(sec.data(), n)) != nullptr; n++) {
		StreamInfo st{ pmtn_get_pid(es), pmtn_get_streamtype(es), "", {} };
		read_ca(pmtn_get_descs(es), st.ca, &st.language);
		for (const CaInfo &c : st.ca)
			s->ca.push_back(c);
		s->streams.push_back(st);
	}
	return true;
}

void Multiplex::apply_sdt(const std::vector<Bytes> &sections)
{
	for (const Bytes &b : sections) {
		Bytes sec = b;
		if (!sdt_validate(sec.data()))
			continue;
		original_network_id = sdt_get_onid(sec.data());
		uint8_t *srv;
		for (uint8_t n = 0; (srv = sdt_get_service(sec.data(), n)) != nullptr; n++) {
			ServiceInfo *s = find(sdtn_get_sid(srv));
			if (!s)
				continue;
			s->have_sdt = true;
			s->scrambled_flag = sdtn_get_ca(srv);
			uint8_t *d;
			for (uint16_t k = 0;
			     (d = descs_get_desc(sdtn_get_descs(srv), k)) != nullptr; k++) {
				if (desc_get_tag(d) != 0x48 || !desc48_validate(d))
					continue;
				uint8_t len = 0;
				const uint8_t *prov = desc48_get_provider(d, &len);
				s->provider = dvb_text(prov, len);
				const uint8_t *name = desc48_get_service(d, &len);
				s->name = dvb_text(name, len);
			}
		}
	}
}

void Multiplex::apply_nit(const std::vector<Bytes> &sections)
{
	for (const Bytes &b : sections) {
		Bytes sec = b;
		if (!nit_validate(sec.data()))
			continue;
		network_id = psi_get_tableidext(sec.data());
		uint8_t *d;
		for (uint16_t k = 0; (d = descs_get_desc(nit_get_descs(sec.data()), k)) != nullptr;
		     k++) {
			if (desc_get_tag(d) == 0x40) {
				uint8_t len = 0;
				const uint8_t *name = desc40_get_networkname(d, &len);
				network_name = dvb_text(name, len);
				have_network_name = true;
			}
		}
	}
}

void Multiplex::apply_cat(const std::vector<Bytes> &sections)
{
	for (const Bytes &b : sections) {
		Bytes sec = b;
		if (!cat_validate(sec.data()))
			continue;
		have_cat = true;
		uint8_t *descl = cat_get_descl(sec.data());
		const uint16_t len = cat_get_desclength(sec.data());
		uint8_t *d;
		for (uint16_t k = 0; (d = descl_get_desc(descl, len, k)) != nullptr; k++)
			if (desc_get_tag(d) == 0x09 && desc09_validate(d))
				emm.push_back({ desc09_get_sysid(d), desc09_get_pid(d) });
	}
}

nlohmann::json service_json(const ServiceInfo &s)
{
	nlohmann::json j;
	j["service_id"] = s.service_id;
	j["name"] = s.have_sdt ? nlohmann::json(s.name) : nlohmann::json(nullptr);
	j["provider"] = s.have_sdt ? nlohmann::json(s.provider) : nlohmann::json(nullptr);
	j["pmt_pid"] = s.pmt_pid;
	j["pcr_pid"] = nullptr;
	j["streams"] = nullptr;
	j["ca"] = nullptr;
	if (s.have_pmt) {
		j["pcr_pid"] = s.pcr_pid;
		j["streams"] = nlohmann::json::array();
		for (const StreamInfo &st : s.streams)
			j["streams"].push_back({ { "pid", st.pid },
			                         { "stream_type", st.stream_type },
			                         { "language", st.language } });
		j["ca"] = nlohmann::json::array();
		for (const CaInfo &c : s.ca)
			j["ca"].push_back(
			        { { "system_id", c.system_id }, { "ecm_pid", c.ecm_pid } });
	}
	j["pmt_found"] = s.have_pmt;
	j["sdt_found"] = s.have_sdt;
	return j;
}

std::string service_text(const ServiceInfo &s)
{
	std::string out = fmt::format("service {} \"{}\" provider \"{}\"\n", s.service_id, s.name,
	                              s.provider);
	if (!s.have_pmt) {
		out += fmt::format("  PMT PID {}: no PMT\n", pid_str(s.pmt_pid));
		return out;
	}
	out += fmt::format("  PMT PID {}  PCR PID {}\n", pid_str(s.pmt_pid), pid_str(s.pcr_pid));
	for (const StreamInfo &st : s.streams) {
		out += fmt::format("  stream {}  type 0x{:02x} {}", pid_str(st.pid), st.stream_type,
		                   stream_type_name(st.stream_type));
		if (!st.language.empty())
			out += fmt::format("  language {}", st.language);
		out += "\n";
	}
	for (const CaInfo &c : s.ca)
		out += fmt::format("  CA system 0x{:04x}  ECM PID {}\n", c.system_id,
		                   pid_str(c.ecm_pid));
	return out;
}

} // namespace zodemux
