// Shared pieces of the fuzz targets: a reader over the input bytes, the shaping of
// stream bytes into packet-like data, and the checks that end a run (abort with a
// message, so that both the standalone driver and libFuzzer report the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zofuzz
{

// Prints what went wrong and aborts: the driver in use reports the input.
[[noreturn]] inline void fail(const char *what, long a = 0, long b = 0)
{
	std::fprintf(stderr, "zofuzz: %s (%ld, %ld)\n", what, a, b);
	std::fflush(stderr);
	std::abort();
}

#define ZOFUZZ_CHECK(cond, a, b)                                                                   \
	do {                                                                                       \
		if (!(cond))                                                                       \
			::zofuzz::fail(#cond, static_cast<long>(a), static_cast<long>(b));         \
	} while (0)

// Takes bytes from the front of the input; past its end every read gives 0.
class Reader
{
      public:
	Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
	uint8_t u8()
	{
		if (!n_)
			return 0;
		n_--;
		return *p_++;
	}
	uint16_t u16()
	{
		const uint16_t hi = u8();
		return static_cast<uint16_t>(hi << 8 | u8());
	}
	uint32_t u32()
	{
		const uint32_t hi = u16();
		return hi << 16 | u16();
	}
	// Up to len bytes, consumed.
	std::vector<uint8_t> take(size_t len)
	{
		if (len > n_)
			len = n_;
		std::vector<uint8_t> out(p_, p_ + len);
		p_ += len;
		n_ -= len;
		return out;
	}
	size_t left() const { return n_; }

      private:
	const uint8_t *p_;
	size_t n_;
};

// A small deterministic generator for choices that need no input bytes.
class Lcg
{
      public:
	explicit Lcg(uint32_t seed) : s_(seed * 2654435761u + 1u) {}
	uint32_t next()
	{
		s_ = s_ * 1664525u + 1013904223u;
		return s_ >> 8;
	}

      private:
	uint32_t s_;
};

constexpr size_t kPacket = 188;
constexpr uint16_t kPidMax = 0x1FFF;

// How stream bytes are bent towards transport packets, one flag per property.
enum ShapeFlags : uint32_t {
	SHAPE_SYNC = 1u << 0,       // a sync byte every 188 bytes
	SHAPE_NO_TEI = 1u << 1,     // transport error indicator cleared
	SHAPE_PIDS = 1u << 2,       // most packets carry one of the chosen PIDs
	SHAPE_CC = 1u << 3,         // continuity counters run on per PID
	SHAPE_PAYLOAD = 1u << 4,    // mostly payload-only packets, not scrambled
	SHAPE_UNIT_START = 1u << 5, // unit starts look like sections or PES packets
};

enum PidRole : uint8_t {
	ROLE_SECTION = 0,
	ROLE_PES = 1,
	ROLE_OTHER = 2,
};

constexpr uint32_t SHAPE_ALL =
        SHAPE_SYNC | SHAPE_NO_TEI | SHAPE_PIDS | SHAPE_CC | SHAPE_PAYLOAD | SHAPE_UNIT_START;

// The shaping flags of a set-up byte: bits 0-5 one flag each; bit 6 all of them, so
// that half the inputs reach the engine as well-formed packets of the chosen PIDs.
inline uint32_t shape_flags(uint8_t b)
{
	return (b & 0x40) ? SHAPE_ALL : (b & SHAPE_ALL);
}

struct Shape {
	uint32_t flags = 0;
	uint16_t pids[8] = {};
	uint8_t roles[8] = {};
	unsigned npids = 0;
};

inline uint16_t packet_pid(const uint8_t *p)
{
	return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}

// Rewrites stream bytes in place, packet slot by packet slot (the last slot may be
// short). Each slot's own bytes choose what is changed, so the same input always gives
// the same stream.
inline void shape_stream(std::vector<uint8_t> &ts, const Shape &sh)
{
	std::vector<uint8_t> cc(kPidMax + 1, 0xFF);
	for (size_t off = 0; off + 4 <= ts.size(); off += kPacket) {
		uint8_t *p = &ts[off];
		const size_t len = ts.size() - off < kPacket ? ts.size() - off : kPacket;
		if (sh.flags & SHAPE_SYNC)
			p[0] = 0x47;
		if (sh.flags & SHAPE_NO_TEI)
			p[1] &= 0x7F;
		int role = ROLE_OTHER;
		if ((sh.flags & SHAPE_PIDS) && sh.npids) {
			// One slot in eight keeps its own PID.
			const unsigned sel = p[3] ^ p[len - 1];
			if ((sel & 7) != 7) {
				const unsigned k = (sel >> 3) % sh.npids;
				p[1] = static_cast<uint8_t>((p[1] & 0xE0) | (sh.pids[k] >> 8));
				p[2] = static_cast<uint8_t>(sh.pids[k]);
				role = sh.roles[k];
			}
		}
		if ((sh.flags & SHAPE_PAYLOAD) && (p[3] & 0xF0) != 0x30)
			p[3] = static_cast<uint8_t>(0x10 | (p[3] & 0x0F)); // payload only, clear
		const uint16_t pid = packet_pid(p);
		if (sh.flags & SHAPE_CC) {
			if (cc[pid] != 0xFF && (p[3] & 0x10))
				p[3] = static_cast<uint8_t>((p[3] & 0xF0) | ((cc[pid] + 1) & 0x0F));
			cc[pid] = p[3] & 0x0F;
		}
		const bool unit_start = (p[1] & 0x40) != 0;
		const bool payload_only = (p[3] & 0x30) == 0x10;
		if ((sh.flags & SHAPE_UNIT_START) && unit_start && payload_only && len >= 12) {
			if (role == ROLE_PES) {
				// Start code, a stream id, a short length or an unbounded one.
				p[4] = 0;
				p[5] = 0;
				p[6] = 1;
				if (p[7] < 0xBC)
					p[7] = static_cast<uint8_t>(0xC0 | (p[7] & 0x2F));
				if (p[8] & 0x80)
					p[8] = 0;
				p[10] = static_cast<uint8_t>(0x80 | (p[10] & 0x3F));
				p[11] &= 0xC0;
			} else if (role == ROLE_SECTION) {
				// A pointer field near the start and a modest section length.
				// Three in four fit the packet, stuffing after them.
				p[4] &= 0x03;
				const size_t sec = 5 + p[4];
				if (sec + 3 <= len) {
					p[sec + 1] &= 0xF1; // below 512 bytes
					const size_t room = len - sec - 3;
					if ((p[sec] & 0x03) && room) {
						const size_t sl = p[sec + 2] % room;
						p[sec + 1] &= 0xF0;
						p[sec + 2] = static_cast<uint8_t>(sl);
						std::memset(p + sec + 3 + sl, 0xFF, room - sl);
					}
				}
			}
		}
	}
}

// Picks PIDs that occur in the stream: the PID of the packet slot that `pick` names,
// among the slots that start with a sync byte.
inline uint16_t pid_from_stream(const std::vector<uint8_t> &ts, uint16_t pick, uint16_t dflt)
{
	size_t synced = 0;
	for (size_t off = 0; off + 4 <= ts.size(); off += kPacket)
		synced += ts[off] == 0x47;
	if (!synced)
		return dflt;
	size_t want = pick % synced;
	for (size_t off = 0; off + 4 <= ts.size(); off += kPacket) {
		if (ts[off] != 0x47)
			continue;
		if (want-- == 0)
			return packet_pid(&ts[off]);
	}
	return dflt;
}

// CRC-32/MPEG-2; 0 over a whole section whose CRC is right.
inline uint32_t crc32_mpeg(const uint8_t *p, size_t len)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < len; i++) {
		crc ^= static_cast<uint32_t>(p[i]) << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
	}
	return crc;
}

// Reads every byte of a delivered piece, so that a sanitizer sees a bad address.
inline uint32_t touch(const uint8_t *p, uint32_t len)
{
	uint32_t sum = 0;
	for (uint32_t i = 0; i < len; i++)
		sum = sum * 31 + p[i];
	return sum;
}

} // namespace zofuzz
