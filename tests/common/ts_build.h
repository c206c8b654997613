// Test helpers: build transport-stream packets, PSI sections and PES packets, and
// parse them back independently of the demux under test. Used by every suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zotest
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kTsPacket = 188;
constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidSdt = 0x0011;
constexpr uint16_t kPidNull = 0x1FFF;

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection).
uint32_t crc32_mpeg(const uint8_t *data, size_t len);
inline uint32_t crc32_mpeg(const Bytes &b)
{
	return crc32_mpeg(b.data(), b.size());
}

// Long-form section (syntax indicator 1) with its CRC: table id, extension, version,
// section number, last section number, then body, then CRC.
Bytes make_section(uint8_t table_id, uint16_t ext, const Bytes &body, uint8_t version = 0,
                   uint8_t section_number = 0, uint8_t last_section_number = 0);
// Short-form section (syntax indicator 0), no CRC.
Bytes make_short_section(uint8_t table_id, const Bytes &body);
// True when a long-form section's CRC is right (the CRC over the whole section is 0).
bool section_crc_ok(const Bytes &section);
// Section length from the header: 3 + section_length.
size_t section_total_len(const uint8_t *section);

// PAT with (program number, PMT PID) pairs; PMT with (stream type, PID) pairs.
Bytes make_pat(uint16_t tsid, const std::vector<std::pair<uint16_t, uint16_t>> &programs,
               uint8_t version = 0);
Bytes make_pmt(uint16_t program, uint16_t pcr_pid,
               const std::vector<std::pair<uint8_t, uint16_t>> &streams, uint8_t version = 0);

// One packet: payload (at most 184 bytes) padded to 188 with adaptation-field stuffing.
// tsc is the 2-bit transport scrambling control.
Bytes make_packet(uint16_t pid, bool pusi, uint8_t cc, const uint8_t *payload, size_t len,
                  uint8_t tsc = 0);
// Packet carrying only an adaptation field with a PCR (base in 90 kHz units, ext 0..299).
Bytes make_pcr_packet(uint16_t pid, uint8_t cc, uint64_t pcr_base, uint16_t pcr_ext = 0);
Bytes null_packets(size_t n);

// Sections into packets of one PID. With pack, a section starts right after the previous
// one (several sections per packet, pointer field where one starts); otherwise each
// section starts a new packet. The last packet is filled with 0xFF stuffing. cc is the
// continuity counter of the PID, advanced.
Bytes packetize_sections(uint16_t pid, const std::vector<Bytes> &sections, uint8_t &cc,
                         bool pack = true);

// PES packet with a header (optional PTS; pts < 0 for none) and payload. A length above
// 65535 (or video with unbounded = true) gives PES_packet_length 0.
Bytes make_pes(uint8_t stream_id, const Bytes &payload, int64_t pts = -1, bool unbounded = false);
Bytes packetize_pes(uint16_t pid, const Bytes &pes, uint8_t &cc);

// Independent parsers over a TS byte stream (aligned on 188, sync 0x47 required).
std::vector<Bytes> parse_sections(const Bytes &ts, uint16_t pid);
std::vector<Bytes> parse_pes(const Bytes &ts, uint16_t pid);
size_t count_packets(const Bytes &ts, uint16_t pid);
inline uint16_t packet_pid(const uint8_t *p)
{
	return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The committed sample and facts about it from its own PAT and PMT.
std::string data_path(const std::string &name);
Bytes load_file(const std::string &path);
Bytes load_sample(); // tests/data/sample.ts
struct SampleInfo {
	uint16_t program = 0;
	uint16_t pmt_pid = 0;
	uint16_t pcr_pid = 0;
	uint16_t video_pid = 0;
	uint16_t audio_pid = 0;
};
SampleInfo sample_info(const Bytes &ts);

Bytes hex(const std::string &text); // "0a1b..." into bytes

} // namespace zotest
