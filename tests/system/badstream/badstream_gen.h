// Generator of malformed transport streams. Each kind is a stream of good units (sections
// on one PID, PES packets on another) with the damage in between or inside them, the
// put sizes it is to be fed in, and what a sound demux must make of it: the units that
// must arrive, in order and exactly, those that may arrive (cut short by the damage,
// but then only as sent), and the counters that must show the damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ts_build.h"

namespace badstream
{

using zotest::Bytes;

constexpr uint16_t kPidSec = 0x0100; // a section filter of depth 0
constexpr uint16_t kPidPes = 0x0101; // a PES filter

struct Unit {
	uint16_t pid;
	Bytes data;
	bool optional; // may be lost to the damage; if it arrives, it arrives as sent
};

// Least increase of the sim's counters the damage must cause.
struct Counted {
	uint64_t tei = 0;
	uint64_t cc_errors = 0;
	uint64_t sync_loss = 0;
	uint64_t left_scrambled = 0;     // all PIDs
	uint64_t left_scrambled_sec = 0; // the section filter's channel
	uint64_t left_scrambled_pes = 0; // the PES filter's channel
};

struct Case {
	std::string name;
	Bytes ts;
	std::vector<size_t> puts; // put sizes, cycled; empty: 4096 bytes
	std::vector<Unit> units;  // everything that may arrive, in stream order
	Counted counted;
	bool slow_consumer = false; // the consumer's callback takes its time
	bool lossless = false;      // nothing may be dropped at all (a RAM port is flow-controlled)
	const char *waits_for = ""; // the known fault this case waits for
};

std::vector<Case> all_cases();

// The units of one PID, in order.
std::vector<Unit> units_of(const Case &c, uint16_t pid);

} // namespace badstream
