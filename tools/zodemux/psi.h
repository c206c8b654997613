// PSI/SI decoding for the tool (biTStream), and the scan's model of a multiplex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"

namespace zodemux
{

// Total bytes of a section from its header (3 + section_length); 0 when too short.
size_t section_length(const Bytes &sec);
bool section_long_form(const Bytes &sec);
// CRC of a long-form section; nullopt for short-form sections (no CRC).
std::optional<bool> section_crc_ok(const Bytes &sec);
std::string table_name(uint8_t table_id);
std::string stream_type_name(uint8_t type);
// A DVB string with its character-table selector removed.
std::string dvb_text(const uint8_t *p, size_t n);

struct CaInfo {
	uint16_t system_id;
	uint16_t ecm_pid;
};
struct StreamInfo {
	uint16_t pid;
	uint8_t stream_type;
	std::string language;
	std::vector<CaInfo> ca;
};
struct ServiceInfo {
	uint16_t service_id = 0;
	uint16_t pmt_pid = 0;
	bool have_pmt = false;
	bool have_sdt = false;
	std::string name;
	std::string provider;
	uint16_t pcr_pid = kPidNull;
	std::vector<StreamInfo> streams;
	std::vector<CaInfo> ca;      // program-level and stream-level CA descriptors
	bool scrambled_flag = false; // SDT free_CA_mode
};

// A table of one or more sections, complete when every section number up to the
// last one has come with one version.
struct TableCollector {
	int version = -1;
	int last = -1;
	std::map<int, Bytes> sections;
	// Adds a section; true when it completed the table.
	bool add(const Bytes &sec);
	bool complete() const { return last >= 0 && static_cast<int>(sections.size()) == last + 1; }
};

struct EmmInfo {
	uint16_t system_id;
	uint16_t emm_pid;
};

// What the scan learnt of a multiplex; -1 and have_* false stand for "not known".
struct Multiplex {
	int tsid = -1;
	int network_pid = -1;         // from the PAT's program 0
	int network_id = -1;          // from the NIT
	int original_network_id = -1; // from the SDT
	bool have_network_name = false;
	std::string network_name;
	bool have_cat = false;
	std::vector<EmmInfo> emm;          // CA descriptors of the CAT
	std::vector<ServiceInfo> services; // in PAT order
	ServiceInfo *find(uint16_t sid);
	void apply_pat(const std::vector<Bytes> &sections);
	bool apply_pmt(const Bytes &sec); // false when no such service
	void apply_sdt(const std::vector<Bytes> &sections);
	void apply_nit(const std::vector<Bytes> &sections);
	void apply_cat(const std::vector<Bytes> &sections);
};

// A service as JSON: what its PMT or the SDT did not give is null.
nlohmann::json service_json(const ServiceInfo &s);
std::string service_text(const ServiceInfo &s);

} // namespace zodemux
