/*
 * Turns numbers and hex given as text into values and back, and reads continuity counters and
 * clock references from transport stream packets. The parsers end in a usage error on bad text, so
 * callers get only values within the limit they passed. The packet functions expect a full packet,
 * and track_packet keeps its state between calls in the caller's PidInfo, which must see one PID's
 * packets in stream order.
 */
#include "common.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "tsparse.h"

namespace zodemux
{

// Accepts decimal or 0x hexadecimal without sign or blanks. A bare "0x" stays decimal and fails at
// the x.
uint32_t parse_number(const std::string &text, const std::string &what, uint32_t max)
{
	std::string t = text;
	int base = 10;
	if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
		t = t.substr(2);
		base = 16;
	}
	if (t.empty())
		usage_error(fmt::format("{}: '{}' is not a number", what, text));
	uint64_t v = 0;
	for (char c : t) {
		int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
			d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
		else
			usage_error(fmt::format("{}: '{}' is not a number", what, text));
		// Checking the limit at every digit also prevents overflow: v never exceeds 32 bits before
		// the next multiplication. With max 8191, "8192" passes 8, 81 and 819 and is refused at
		// the last digit.
		v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
		if (v > max)
			usage_error(fmt::format("{}: {} is above {}", what, text, max));
	}
	return static_cast<uint32_t>(v);
}

// Blanks, colons and dashes are skipped wherever they stand, so "47:40 11" gives three bytes.
// Digits must pair up, an empty result is refused, and a max_len of 0 sets no limit.
Bytes parse_hex(const std::string &text, const std::string &what, size_t max_len)
{
	std::string digits;
	std::string t = text;
	if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
		t = t.substr(2);
	for (char c : t) {
		if (c == ' ' || c == ':' || c == '-')
			continue;
		if (!std::isxdigit(static_cast<unsigned char>(c)))
			usage_error(fmt::format("{}: '{}' is not hexadecimal", what, text));
		digits += c;
	}
	if (digits.empty() || digits.size() % 2)
		usage_error(fmt::format("{}: '{}' is not a whole number of hexadecimal bytes", what,
		                        text));
	Bytes out;
	for (size_t i = 0; i < digits.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
	if (max_len && out.size() > max_len)
		usage_error(fmt::format("{}: '{}' is longer than {} bytes", what, text, max_len));
	return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(n * 2, '0');
	for (size_t i = 0; i < n; i++) {
		s[2 * i] = digits[p[i] >> 4];
		s[2 * i + 1] = digits[p[i] & 15];
	}
	return s;
}

std::string pid_str(uint16_t pid)
{
	return fmt::format("0x{:04x}", pid);
}

// A continuity error is counted against the packet just before on the same PID. The first packet
// has nothing to compare with, and null packets and signalled discontinuities are exempt.
void track_packet(PidInfo &info, const uint8_t *p)
{
	info.packets++;
	if (ts_tei(p)) {
		info.tei++;
		return; // a demux sends these nowhere, and their header cannot be trusted
	}
	if (ts_scrambling(p) >= 2)
		info.scrambled++;
	// An adaptation field of length 0 has no flags byte, so p[5] is read only when p[4] is above
	// 0.
	const bool discontinuity = ts_has_adaptation(p) && p[4] > 0 && (p[5] & 0x80);
	const uint8_t cc = ts_cc(p);
	if (info.last_cc >= 0 && !discontinuity && ts_pid(p) != kPidNull) {
		if (ts_has_payload(p)) {
			if (cc == info.last_cc) {
				// One repeat of a packet is a duplicate; a second one, or a
				// different packet with the same counter, is an error.
				const bool dup = std::memcmp(info.last_packet, p, kTsPacket) == 0;
				if (!dup || info.last_was_dup)
					info.cc_errors++;
				info.last_was_dup = dup;
			} else {
				if (cc != ((info.last_cc + 1) & 0x0F))
					info.cc_errors++;
				info.last_was_dup = false;
			}
		} else if (cc != info.last_cc) {
			info.cc_errors++; // without payload the counter must not move
		}
	}
	// Taken over even after an error, so one gap counts once: counters 3, 6, 7 give a single
	// error.
	info.last_cc = cc;
	std::memcpy(info.last_packet, p, kTsPacket);
	if (packet_pcr(p) >= 0)
		info.pcrs++;
}

// Returns the PCR in 27 MHz ticks, or -1 if the packet has none. The field length must be at least
// 7: one flags byte and six of PCR.
int64_t packet_pcr(const uint8_t *p)
{
	if (!ts_has_adaptation(p) || p[4] < 7 || !(p[5] & 0x10))
		return -1;
	// The base has 33 bits: four whole bytes and the top bit of p[10].
	const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) |
	                      (static_cast<uint64_t>(p[7]) << 17) |
	                      (static_cast<uint64_t>(p[8]) << 9) |
	                      (static_cast<uint64_t>(p[9]) << 1) | (p[10] >> 7);
	const uint64_t ext = (static_cast<uint64_t>(p[10] & 1) << 8) | p[11];
	// A base of 90000 with extension 0 gives 27000000, one second.
	return static_cast<int64_t>(base * 300 + ext);
}

} // namespace zodemux
