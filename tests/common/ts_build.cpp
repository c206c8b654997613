/*
 * Builds MPEG transport stream data for tests and takes it apart again. Sections and PES packets
 * are first made as plain byte vectors, then cut into 188-byte packets by the packetizers; the
 * parsers go the other way, from packets back to units. No state is kept between calls: the
 * continuity counter belongs to the caller and is passed by reference, so one variable per PID
 * must follow that PID through its calls. The sample functions read a file's PAT, then the PMT it
 * names, to find the stream's PIDs.
 */
#include "ts_build.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zotest
{

// Most significant bit first, starting from all ones and with no final inversion. Because of that,
// running it over data followed by its own big-endian CRC gives 0, which section_crc_ok relies on.
uint32_t crc32_mpeg(const uint8_t *data, size_t len)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < len; ++i) {
		crc ^= static_cast<uint32_t>(data[i]) << 24;
		for (int b = 0; b < 8; ++b)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
	}
	return crc;
}

Bytes make_section(uint8_t table_id, uint16_t ext, const Bytes &body, uint8_t version,
                   uint8_t section_number, uint8_t last_section_number)
{
	// Counts what follows the length field: 5 more header bytes, the body and 4 CRC bytes. An
	// empty body gives 9, so 12 bytes in all. The field has 12 bits, so the body may have at most
	// 4086 bytes (5 + 4086 + 4 = 4095).
	size_t section_length = 5 + body.size() + 4;
	Bytes s;
	s.push_back(table_id);
	s.push_back(static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F)));
	s.push_back(static_cast<uint8_t>(section_length & 0xFF));
	s.push_back(static_cast<uint8_t>(ext >> 8));
	s.push_back(static_cast<uint8_t>(ext & 0xFF));
	// The version sits in bits 1 to 5, between the reserved bits and the current_next indicator,
	// which is set: version 3 gives 0xC7.
	s.push_back(static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)));
	s.push_back(section_number);
	s.push_back(last_section_number);
	s.insert(s.end(), body.begin(), body.end());
	// Taken over everything from table_id on, so it must come after the last body byte; the loop
	// then writes it high byte first.
	uint32_t crc = crc32_mpeg(s);
	for (int i = 3; i >= 0; --i)
		s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
	return s;
}

// The syntax indicator is clear and no CRC is appended, so the length is that of the body alone
// and section_crc_ok does not apply to the result.
Bytes make_short_section(uint8_t table_id, const Bytes &body)
{
	Bytes s;
	s.push_back(table_id);
	s.push_back(static_cast<uint8_t>(0x70 | ((body.size() >> 8) & 0x0F)));
	s.push_back(static_cast<uint8_t>(body.size() & 0xFF));
	s.insert(s.end(), body.begin(), body.end());
	return s;
}

// Wants exactly one section with its CRC at the end; stuffing left behind it would change the
// remainder.
bool section_crc_ok(const Bytes &section)
{
	return section.size() >= 4 && crc32_mpeg(section) == 0;
}

// Needs three readable bytes. The 3 added are the bytes up to and including the length field: B0
// 0D gives 3 + 13 = 16.
size_t section_total_len(const uint8_t *section)
{
	return 3 + (((section[1] & 0x0F) << 8) | section[2]);
}

Bytes make_pat(uint16_t tsid, const std::vector<std::pair<uint16_t, uint16_t>> &programs,
               uint8_t version)
{
	Bytes body;
	for (auto [prog, pid] : programs) {
		body.push_back(static_cast<uint8_t>(prog >> 8));
		body.push_back(static_cast<uint8_t>(prog));
		body.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
		body.push_back(static_cast<uint8_t>(pid));
	}
	return make_section(0x00, tsid, body, version);
}

// Both the program and the stream descriptor lengths are written as 0 (F0 00), so each stream
// takes exactly five bytes.
Bytes make_pmt(uint16_t program, uint16_t pcr_pid,
               const std::vector<std::pair<uint8_t, uint16_t>> &streams, uint8_t version)
{
	Bytes body;
	body.push_back(static_cast<uint8_t>(0xE0 | (pcr_pid >> 8)));
	body.push_back(static_cast<uint8_t>(pcr_pid));
	body.push_back(0xF0);
	body.push_back(0x00);
	for (auto [type, pid] : streams) {
		body.push_back(type);
		body.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
		body.push_back(static_cast<uint8_t>(pid));
		body.push_back(0xF0);
		body.push_back(0x00);
	}
	return make_section(0x02, program, body, version);
}

// Writes cc as given; advancing it is left to the caller. A payload under 184 bytes is pushed to
// the end of the packet by an adaptation field: 100 bytes leave 84 to fill, so p[4] is 83 and the
// payload starts at byte 88.
Bytes make_packet(uint16_t pid, bool pusi, uint8_t cc, const uint8_t *payload, size_t len,
                  uint8_t tsc)
{
	if (len > 184)
		throw std::invalid_argument("payload over 184 bytes");
	Bytes p(kTsPacket, 0xFF);
	p[0] = 0x47;
	p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
	p[2] = static_cast<uint8_t>(pid);
	size_t stuff = 184 - len;
	if (stuff == 0) {
		p[3] = static_cast<uint8_t>(((tsc & 3) << 6) | 0x10 | (cc & 0x0F));
		std::memcpy(&p[4], payload, len);
		return p;
	}
	p[3] = static_cast<uint8_t>(((tsc & 3) << 6) | 0x30 | (cc & 0x0F));
	p[4] = static_cast<uint8_t>(stuff - 1); // adaptation_field_length
	// With 183 bytes of payload the field is only its length byte, 0, and p[5] already belongs to
	// the payload.
	if (stuff >= 2)
		p[5] = 0x00; // no flags; the rest stays 0xFF stuffing
	// An empty payload would start at byte 188, past the end of the packet.
	if (len)
		std::memcpy(&p[4 + stuff], payload, len);
	return p;
}

Bytes make_pcr_packet(uint16_t pid, uint8_t cc, uint64_t pcr_base, uint16_t pcr_ext)
{
	Bytes p(kTsPacket, 0xFF);
	p[0] = 0x47;
	p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
	p[2] = static_cast<uint8_t>(pid);
	p[3] = static_cast<uint8_t>(0x20 | (cc & 0x0F)); // adaptation field only
	p[4] = 183;
	p[5] = 0x10; // PCR flag
	// The 33-bit base fills four bytes and the top bit of the fifth; six reserved bits (0x7E) part
	// it from the 9-bit extension.
	p[6] = static_cast<uint8_t>(pcr_base >> 25);
	p[7] = static_cast<uint8_t>(pcr_base >> 17);
	p[8] = static_cast<uint8_t>(pcr_base >> 9);
	p[9] = static_cast<uint8_t>(pcr_base >> 1);
	p[10] = static_cast<uint8_t>(((pcr_base & 1) << 7) | 0x7E | ((pcr_ext >> 8) & 1));
	p[11] = static_cast<uint8_t>(pcr_ext);
	return p;
}

Bytes null_packets(size_t n)
{
	Bytes out;
	for (size_t i = 0; i < n; ++i) {
		Bytes p(kTsPacket, 0xFF);
		p[0] = 0x47;
		p[1] = 0x1F;
		p[2] = 0xFF;
		p[3] = 0x10;
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

Bytes packetize_sections(uint16_t pid, const std::vector<Bytes> &sections, uint8_t &cc, bool pack)
{
	Bytes out;
	auto emit = [&](const Bytes &payload, bool pusi) {
		Bytes p = make_packet(pid, pusi, cc, payload.data(), payload.size());
		cc = static_cast<uint8_t>((cc + 1) & 0x0F);
		out.insert(out.end(), p.begin(), p.end());
	};
	if (!pack) {
		for (const Bytes &s : sections) {
			size_t off = 0;
			bool first = true;
			while (off < s.size()) {
				Bytes payload;
				if (first)
					payload.push_back(0x00);
				size_t room = 184 - payload.size();
				size_t n = std::min(room, s.size() - off);
				payload.insert(payload.end(), s.begin() + off, s.begin() + off + n);
				off += n;
				// Stuffing after the section is 0xFF, which parse_sections reads as "no more
				// sections in this packet".
				payload.resize(184, 0xFF);
				emit(payload, first);
				first = false;
			}
		}
		return out;
	}
	// Packed: one continuous byte stream of sections; a packet in which a section starts
	// carries a pointer field to the first such start.
	Bytes stream;
	std::vector<size_t> starts;
	for (const Bytes &s : sections) {
		starts.push_back(stream.size());
		stream.insert(stream.end(), s.begin(), s.end());
	}
	size_t off = 0;
	size_t next_start = 0;
	while (off < stream.size()) {
		while (next_start < starts.size() && starts[next_start] < off)
			++next_start;
		bool has_start = next_start < starts.size() && starts[next_start] < off + 183;
		Bytes payload;
		// The pointer is the distance from the first byte after it to the section start. With
		// sections of 300 and 100 bytes, the first packet carries 183 bytes, so the second has a
		// pointer of 300 - 183 = 117.
		if (has_start)
			payload.push_back(static_cast<uint8_t>(starts[next_start] - off));
		size_t room = 184 - payload.size();
		size_t n = std::min(room, stream.size() - off);
		payload.insert(payload.end(), stream.begin() + off, stream.begin() + off + n);
		off += n;
		payload.resize(184, 0xFF);
		emit(payload, has_start);
	}
	return out;
}

// A negative pts leaves the PTS out. The length counts 3 flag and size bytes, the PTS and the
// payload: 500 bytes with a PTS give 508, and 514 bytes in all. A length over 16 bits is written
// as 0, as for an unbounded packet.
Bytes make_pes(uint8_t stream_id, const Bytes &payload, int64_t pts, bool unbounded)
{
	Bytes h;
	h.push_back(0x00);
	h.push_back(0x00);
	h.push_back(0x01);
	h.push_back(stream_id);
	size_t hdr_data = pts >= 0 ? 5 : 0;
	size_t len = 3 + hdr_data + payload.size();
	if (unbounded || len > 0xFFFF)
		len = 0;
	h.push_back(static_cast<uint8_t>(len >> 8));
	h.push_back(static_cast<uint8_t>(len));
	h.push_back(0x80);
	h.push_back(pts >= 0 ? 0x80 : 0x00);
	h.push_back(static_cast<uint8_t>(hdr_data));
	if (pts >= 0) {
		uint64_t v = static_cast<uint64_t>(pts);
		// The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. A pts of
		// 90000 becomes 21 00 05 BF 21.
		h.push_back(static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E)));
		h.push_back(static_cast<uint8_t>(v >> 22));
		h.push_back(static_cast<uint8_t>(0x01 | ((v >> 14) & 0xFE)));
		h.push_back(static_cast<uint8_t>(v >> 7));
		h.push_back(static_cast<uint8_t>(0x01 | ((v << 1) & 0xFE)));
	}
	h.insert(h.end(), payload.begin(), payload.end());
	return h;
}

// The last packet is filled by make_packet's adaptation field and not by trailing bytes, which
// would be taken for PES data: 514 bytes go out as 184, 184 and 146.
Bytes packetize_pes(uint16_t pid, const Bytes &pes, uint8_t &cc)
{
	Bytes out;
	size_t off = 0;
	bool first = true;
	while (off < pes.size()) {
		size_t n = std::min<size_t>(184, pes.size() - off);
		Bytes p = make_packet(pid, first, cc, pes.data() + off, n);
		cc = static_cast<uint8_t>((cc + 1) & 0x0F);
		out.insert(out.end(), p.begin(), p.end());
		off += n;
		first = false;
	}
	return out;
}

namespace
{

// Payload of a packet, or {nullptr, 0} when it has none.
std::pair<const uint8_t *, size_t> payload_of(const uint8_t *p)
{
	uint8_t afc = (p[3] >> 4) & 3;
	size_t off = 4;
	if (afc == 2 || afc == 0)
		return { nullptr, 0 };
	if (afc == 3)
		off += 1 + p[4];
	// An adaptation field of 183 bytes ends at 4 + 1 + 183 = 188, leaving no payload; larger
	// values would point outside the packet.
	if (off >= kTsPacket)
		return { nullptr, 0 };
	return { p + off, kTsPacket - off };
}

} // namespace

// Steps through ts in whole packets from its first byte and does not search for sync. Packets with
// the error indicator set are skipped; continuity counters and CRCs are not checked, so callers
// test the CRC themselves, as sample_info does.
std::vector<Bytes> parse_sections(const Bytes &ts, uint16_t pid)
{
	std::vector<Bytes> out;
	Bytes cur;
	bool collecting = false;
	auto drain = [&](bool final) {
		// Take every complete section from the front of cur.
		while (cur.size() >= 3) {
			if (cur[0] == 0xFF) {
				cur.clear();
				collecting = false;
				return;
			}
			size_t total = section_total_len(cur.data());
			if (cur.size() < total)
				break;
			out.emplace_back(cur.begin(), cur.begin() + total);
			cur.erase(cur.begin(), cur.begin() + total);
		}
		// Once a new section start is known, an unfinished section before it can't grow any more
		// and is dropped.
		if (final)
			cur.clear();
	};
	for (size_t i = 0; i + kTsPacket <= ts.size(); i += kTsPacket) {
		const uint8_t *p = &ts[i];
		if (p[0] != 0x47 || packet_pid(p) != pid || (p[1] & 0x80))
			continue;
		auto [pl, n] = payload_of(p);
		if (!pl)
			continue;
		if (p[1] & 0x40) {
			size_t ptr = pl[0];
			if (ptr + 1 > n)
				continue;
			// The bytes before the pointer's target end the section in progress, so they are added
			// before cur is replaced. If nothing is being collected, they are the tail of a
			// section whose start was not seen and are skipped.
			if (collecting) {
				cur.insert(cur.end(), pl + 1, pl + 1 + ptr);
				drain(true);
			}
			cur.assign(pl + 1 + ptr, pl + n);
			collecting = true;
			drain(false);
		} else if (collecting) {
			cur.insert(cur.end(), pl, pl + n);
			drain(false);
		}
	}
	return out;
}

// A packet of length 0 ends at the next start indicator or at the end of ts. A bounded one cut
// short by either is returned too, with the bytes it got.
std::vector<Bytes> parse_pes(const Bytes &ts, uint16_t pid)
{
	std::vector<Bytes> out;
	Bytes cur;
	bool collecting = false;
	for (size_t i = 0; i + kTsPacket <= ts.size(); i += kTsPacket) {
		const uint8_t *p = &ts[i];
		if (p[0] != 0x47 || packet_pid(p) != pid || (p[1] & 0x80))
			continue;
		auto [pl, n] = payload_of(p);
		if (!pl)
			continue;
		if (p[1] & 0x40) {
			if (collecting && !cur.empty())
				out.push_back(cur);
			cur.assign(pl, pl + n);
			collecting = true;
		} else if (collecting) {
			cur.insert(cur.end(), pl, pl + n);
		}
		// A bounded PES is complete once its length is reached.
		if (collecting && cur.size() >= 6) {
			size_t len = (static_cast<size_t>(cur[4]) << 8) | cur[5];
			if (len && cur.size() >= len + 6) {
				// Drops whatever follows the stated length; further payload is then ignored until
				// the next start indicator.
				cur.resize(len + 6);
				out.push_back(cur);
				cur.clear();
				collecting = false;
			}
		}
	}
	if (collecting && !cur.empty())
		out.push_back(cur);
	return out;
}

// Unlike the parsers, this also counts packets with the error indicator set or without payload.
size_t count_packets(const Bytes &ts, uint16_t pid)
{
	size_t n = 0;
	for (size_t i = 0; i + kTsPacket <= ts.size(); i += kTsPacket)
		if (ts[i] == 0x47 && packet_pid(&ts[i]) == pid)
			++n;
	return n;
}

std::string data_path(const std::string &name)
{
	return std::string(ZO_TEST_DATA_DIR) + "/" + name;
}

Bytes load_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw std::runtime_error("cannot open " + path);
	return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes load_sample()
{
	return load_file(data_path("sample.ts"));
}

// Uses the first PAT and the first PMT with a good CRC. If no PMT PID is found, it returns early
// with the other fields untouched.
SampleInfo sample_info(const Bytes &ts)
{
	SampleInfo info;
	for (const Bytes &pat : parse_sections(ts, kPidPat)) {
		if (pat[0] != 0x00 || !section_crc_ok(pat))
			continue;
		// Offset of the CRC, where the entries stop. A PAT with one program has 16 bytes, so end
		// is 12 and the loop runs once, at k = 8.
		size_t end = section_total_len(pat.data()) - 4;
		for (size_t k = 8; k + 4 <= end; k += 4) {
			uint16_t prog = static_cast<uint16_t>((pat[k] << 8) | pat[k + 1]);
			uint16_t pid =
			        static_cast<uint16_t>(((pat[k + 2] & 0x1F) << 8) | pat[k + 3]);
			// Program 0 names the network PID and not a PMT.
			if (prog != 0) {
				info.program = prog;
				info.pmt_pid = pid;
				break;
			}
		}
		break;
	}
	if (!info.pmt_pid)
		return info;
	for (const Bytes &pmt : parse_sections(ts, info.pmt_pid)) {
		if (pmt[0] != 0x02 || !section_crc_ok(pmt))
			continue;
		info.pcr_pid = static_cast<uint16_t>(((pmt[8] & 0x1F) << 8) | pmt[9]);
		size_t pil = ((pmt[10] & 0x0F) << 8) | pmt[11];
		size_t end = section_total_len(pmt.data()) - 4;
		for (size_t k = 12 + pil; k + 5 <= end;) {
			uint8_t type = pmt[k];
			uint16_t pid =
			        static_cast<uint16_t>(((pmt[k + 1] & 0x1F) << 8) | pmt[k + 2]);
			size_t eil = ((pmt[k + 3] & 0x0F) << 8) | pmt[k + 4];
			if ((type == 0x01 || type == 0x02 || type == 0x1B) && !info.video_pid)
				info.video_pid = pid;
			if ((type == 0x03 || type == 0x04 || type == 0x0F) && !info.audio_pid)
				info.audio_pid = pid;
			// Steps over the five fixed bytes and the stream's descriptors; adding only 5 would
			// read descriptors as streams.
			k += 5 + eil;
		}
		break;
	}
	return info;
}

// Takes digit pairs with no separators; an odd last digit is ignored, so "47011" gives 47 01.
Bytes hex(const std::string &text)
{
	Bytes out;
	for (size_t i = 0; i + 1 < text.size(); i += 2) {
		unsigned v = 0;
		std::sscanf(text.c_str() + i, "%2x", &v);
		out.push_back(static_cast<uint8_t>(v));
	}
	return out;
}

} // namespace zotest
