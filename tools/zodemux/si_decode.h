// PSI/SI sections decoded into their fields and descriptors (biTStream accessors): PAT,
// CAT, PMT, NIT, SDT, BAT, EIT, TDT and TOT, as JSON and as indented text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common.h"

namespace zodemux
{

using OrderedJson = nlohmann::ordered_json;

// The table's own fields and descriptor lists, without the section header. A section
// whose CRC fails, or whose layout does not hold together, gives {"error": "..."}.
OrderedJson decode_body(const Bytes &sec);
// Header (pid, table, table_id, length, the long-form fields, crc_ok) and body.
OrderedJson decode_section(const Bytes &sec, uint16_t pid);
// One header line, then the body as indented lines.
std::string decoded_text(const OrderedJson &section);
// The body alone as indented lines.
std::string body_text(const OrderedJson &body, int indent);

// What names one version of one section of one table: the same key for every
// repetition, another one once the version (or, for TDT/TOT, the content) changes.
// The TDT's key holds no time, so that only the first TDT counts as new.
std::string section_version_key(const Bytes &sec, uint16_t pid);

} // namespace zodemux
