// An independent parse of a transport stream, for checking what the module delivered:
// the program tables, and for chosen PIDs every section and every PES packet a demux
// must deliver. Written apart from the module and the sim (it shares no code with
// either) and kept plain: per packet sync, transport error indicator, continuity
// (a repeated counter is a duplicate and skipped; any other jump loses the unit being
// assembled), adaptation field, scrambling (loses the unit); sections from the pointer
// field on, several per packet, up to 0xFF stuffing, at most 4096 bytes, kept when the
// syntax indicator is clear or the CRC is right; PES packets from a unit start with
// 00 00 01 to their length, or, when the length is 0, to the next unit start (the last
// such one of the stream is then never complete).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace tsparse
{

constexpr size_t kPacket = 188;
constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidSdt = 0x0011;

inline uint32_t crc32_mpeg2(const uint8_t *p, size_t n)
{
	uint32_t c = 0xFFFFFFFFu;
	for (size_t i = 0; i < n; i++) {
		c ^= static_cast<uint32_t>(p[i]) << 24;
		for (int b = 0; b < 8; b++)
			c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
	}
	return c;
}

// What a consumer can check a delivered PES packet against without keeping its bytes:
// its length, a hash of both ends, and hashes of each end alone (so that a packet
// handed out in pieces can be told from a wrong one).
struct PesDigest {
	size_t len = 0;
	uint64_t hash = 0;
	uint64_t head = 0; // of the first min(16, len) bytes
	uint64_t tail = 0; // of the last min(16, len) bytes
};

inline uint64_t fnv1a(uint64_t h, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * 1099511628211ull;
	return h;
}

inline PesDigest pes_digest(const uint8_t *p, size_t n)
{
	constexpr uint64_t kBasis = 1469598103934665603ull;
	PesDigest d;
	d.len = n;
	const size_t edge = n < 16 ? n : 16;
	d.hash = fnv1a(fnv1a(kBasis ^ n, p, edge), p + n - edge, edge);
	d.head = fnv1a(kBasis, p, edge);
	d.tail = fnv1a(kBasis, p + n - edge, edge);
	return d;
}

struct Program {
	uint16_t number = 0;
	uint16_t pmt_pid = 0;
	std::vector<std::pair<uint16_t, uint8_t>> streams; // PID, stream type
};

class Parser
{
      public:
	// Sections of these PIDs are kept; PES packets of these PIDs are digested.
	std::set<uint16_t> section_pids;
	std::set<uint16_t> pes_pids;

	std::map<uint16_t, std::vector<std::vector<uint8_t>>> sections;
	std::map<uint16_t, std::vector<PesDigest>> pes;
	std::map<uint16_t, Program> programs; // by program number, from the first PAT and PMTs
	size_t packets = 0, sync_errors = 0, cc_errors = 0;

	void feed(const uint8_t *ts, size_t len)
	{
		for (size_t off = 0; off + kPacket <= len; off += kPacket)
			packet(ts + off);
	}

	// Programs only: the first PAT and the first PMT of each program.
	void scan_programs(const uint8_t *ts, size_t len)
	{
		Parser p;
		p.section_pids.insert(kPidPat);
		for (size_t off = 0; off + kPacket <= len; off += kPacket) {
			p.packet(ts + off);
			if (p.pat_done_ && p.pmts_left_ == 0)
				break;
			if (p.pat_done_ && p.pmt_pids_added_ == false) {
				for (auto &[n, prog] : p.programs)
					p.section_pids.insert(prog.pmt_pid);
				p.pmt_pids_added_ = true;
			}
		}
		programs = p.programs;
	}

      private:
	struct PidState {
		int cc = -1;
		uint8_t last[kPacket];
		bool have_last = false;
		std::vector<uint8_t> unit; // section or PES in progress
		bool in_unit = false;
		size_t pes_len = 0; // 0: unbounded
	};
	std::map<uint16_t, PidState> st_;
	bool pat_done_ = false;
	bool pmt_pids_added_ = false;
	size_t pmts_left_ = 1;

	void packet(const uint8_t *p)
	{
		packets++;
		if (p[0] != 0x47) {
			sync_errors++;
			return;
		}
		if (p[1] & 0x80)
			return; // transport error indicator
		const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
		const bool sec = section_pids.count(pid) != 0;
		const bool pesp = pes_pids.count(pid) != 0;
		if (!sec && !pesp)
			return;
		PidState &s = st_[pid];
		const uint8_t afc = (p[3] >> 4) & 3;
		const int cc = p[3] & 0x0F;
		const bool payload = afc & 1;
		size_t off = 4;
		if (afc & 2) {
			off += 1 + p[4];
			if (off > kPacket)
				return;
		}
		const bool discontinuity = (afc & 2) && p[4] > 0 && (p[5] & 0x80);
		if (payload && s.cc >= 0 && !discontinuity) {
			if (cc == s.cc) {
				if (s.have_last && std::equal(p, p + kPacket, s.last))
					return; // duplicate
				cc_errors++;
				s.in_unit = false;
			} else if (cc != ((s.cc + 1) & 0x0F)) {
				cc_errors++;
				s.in_unit = false;
			}
		}
		if (payload) {
			s.cc = cc;
			std::copy(p, p + kPacket, s.last);
			s.have_last = true;
		}
		if (!payload || off >= kPacket)
			return;
		if ((p[3] & 0xC0) != 0) {
			s.in_unit = false; // scrambled
			return;
		}
		const bool start = p[1] & 0x40;
		if (sec)
			section_payload(pid, s, p + off, kPacket - off, start);
		else
			pes_payload(pid, s, p + off, kPacket - off, start);
	}

	void section_payload(uint16_t pid, PidState &s, const uint8_t *d, size_t n, bool start)
	{
		size_t i = 0;
		if (start) {
			const size_t ptr = d[0];
			i = 1;
			if (1 + ptr > n) {
				s.in_unit = false;
				return;
			}
			if (s.in_unit)
				section_bytes(pid, s, d + 1, ptr);
			s.in_unit = false;
			i = 1 + ptr;
			// New sections from here, until stuffing.
			while (i < n && d[i] != 0xFF) {
				s.unit.clear();
				s.in_unit = true;
				const size_t used = section_bytes(pid, s, d + i, n - i);
				i += used;
				if (s.in_unit)
					break; // continues in the next packet
			}
		} else if (s.in_unit) {
			section_bytes(pid, s, d, n);
		}
	}

	// Appends to the section in progress; returns the bytes used. Completes it when
	// its length is reached.
	size_t section_bytes(uint16_t pid, PidState &s, const uint8_t *d, size_t n)
	{
		size_t used = 0;
		while (used < n) {
			if (s.unit.size() < 3) {
				s.unit.push_back(d[used++]);
				continue;
			}
			const size_t total =
			        3 + ((static_cast<size_t>(s.unit[1]) << 8 | s.unit[2]) & 0x0FFF);
			if (total > 4096) {
				s.in_unit = false;
				return n;
			}
			const size_t take = std::min(n - used, total - s.unit.size());
			s.unit.insert(s.unit.end(), d + used, d + used + take);
			used += take;
			if (s.unit.size() == total)
				break;
		}
		if (s.unit.size() >= 3) {
			const size_t total =
			        3 + ((static_cast<size_t>(s.unit[1]) << 8 | s.unit[2]) & 0x0FFF);
			if (s.unit.size() == total) {
				s.in_unit = false;
				section_done(pid, s.unit);
			}
		}
		return used;
	}

	void section_done(uint16_t pid, const std::vector<uint8_t> &sec)
	{
		const bool syntax = sec[1] & 0x80;
		if (syntax && (sec.size() < 7 || crc32_mpeg2(sec.data(), sec.size()) != 0))
			return;
		sections[pid].push_back(sec);
		if (pid == kPidPat && sec[0] == 0x00 && !pat_done_ && syntax) {
			for (size_t k = 8; k + 4 <= sec.size() - 4; k += 4) {
				const uint16_t num =
				        static_cast<uint16_t>(sec[k] << 8 | sec[k + 1]);
				const uint16_t ppid = static_cast<uint16_t>(
				        (sec[k + 2] & 0x1F) << 8 | sec[k + 3]);
				if (num == 0)
					continue;
				programs[num].number = num;
				programs[num].pmt_pid = ppid;
			}
			pat_done_ = true;
			pmts_left_ = programs.size();
		}
		if (sec[0] == 0x02 && syntax && sec.size() >= 16) {
			const uint16_t num = static_cast<uint16_t>(sec[3] << 8 | sec[4]);
			auto it = programs.find(num);
			if (it == programs.end() || it->second.pmt_pid != pid ||
			    !it->second.streams.empty())
				return;
			const size_t info_len =
			        (static_cast<size_t>(sec[10] & 0x0F) << 8) | sec[11];
			size_t k = 12 + info_len;
			while (k + 5 <= sec.size() - 4) {
				const uint8_t type = sec[k];
				const uint16_t epid = static_cast<uint16_t>(
				        (sec[k + 1] & 0x1F) << 8 | sec[k + 2]);
				const size_t es_info =
				        (static_cast<size_t>(sec[k + 3] & 0x0F) << 8) | sec[k + 4];
				it->second.streams.push_back({ epid, type });
				k += 5 + es_info;
			}
			if (pmts_left_)
				pmts_left_--;
		}
	}

	void pes_payload(uint16_t pid, PidState &s, const uint8_t *d, size_t n, bool start)
	{
		if (start && n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
			if (s.in_unit && s.pes_len == 0)
				pes_done(pid, s); // an unbounded one ends where the next starts
			s.unit.assign(d, d + n);
			s.in_unit = n >= 6;
			s.pes_len = n >= 6 ? 6 + (static_cast<size_t>(d[4]) << 8 | d[5]) : 0;
			if (n >= 6 && d[4] == 0 && d[5] == 0)
				s.pes_len = 0;
		} else if (s.in_unit) {
			s.unit.insert(s.unit.end(), d, d + n);
		} else {
			return;
		}
		if (s.in_unit && s.pes_len && s.unit.size() >= s.pes_len) {
			s.unit.resize(s.pes_len);
			pes_done(pid, s);
		}
	}

	void pes_done(uint16_t pid, PidState &s)
	{
		pes[pid].push_back(pes_digest(s.unit.data(), s.unit.size()));
		s.in_unit = false;
	}
};

} // namespace tsparse
