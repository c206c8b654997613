// zodemux, the command-line consumer: shared types, errors and small helpers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zodemux
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;
constexpr uint16_t kPidNull = 0x1FFF;
constexpr uint16_t kPidMax = 0x1FFF;

// Exit codes of every command.
enum Exit : int {
	kExitOk = 0,
	kExitStream = 1, // the stream or the module failed, or what was asked is not in it
	kExitUsage = 2,  // bad arguments, paths that cannot be opened
};

// A failure that ends the command with a one-line message and an exit code.
struct ToolError : std::runtime_error {
	int code;
	ToolError(int c, const std::string &msg) : std::runtime_error(msg), code(c) {}
};
[[noreturn]] inline void usage_error(const std::string &msg)
{
	throw ToolError(kExitUsage, msg);
}
[[noreturn]] inline void stream_error(const std::string &msg)
{
	throw ToolError(kExitStream, msg);
}

// Options every command takes.
struct CommonOpts {
	std::string input;
	bool json = false;
	bool verbose = false;
	bool progress = true;  // drawn only when stderr is a terminal
	double duration_s = 0; // live inputs: wall-clock seconds; files: stream time (0 = no limit)
	uint64_t count = 0;    // stop after this many input packets (0 = no limit)
	double interval_s = 0; // live inputs: a progress line every this many seconds (0 = none)
	bool data_on_stdout = false; // the command writes its data to stdout: lines go to stderr

	// 188, 192 or 204 forced; 0 = found from the sync bytes.
	size_t packet_size = 0;
};

// Exit code of a file run that Ctrl-C ended before the end of its input.
constexpr int kExitInterrupted = 130;

inline uint16_t ts_pid(const uint8_t *p)
{
	return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}
inline bool ts_pusi(const uint8_t *p)
{
	return (p[1] & 0x40) != 0;
}
inline bool ts_tei(const uint8_t *p)
{
	return (p[1] & 0x80) != 0;
}
inline uint8_t ts_scrambling(const uint8_t *p)
{
	return static_cast<uint8_t>(p[3] >> 6);
}
inline bool ts_has_payload(const uint8_t *p)
{
	return (p[3] & 0x10) != 0;
}
inline bool ts_has_adaptation(const uint8_t *p)
{
	return (p[3] & 0x20) != 0;
}
inline uint8_t ts_cc(const uint8_t *p)
{
	return static_cast<uint8_t>(p[3] & 0x0F);
}
// Offset of the payload in the packet (188 when there is none or the adaptation field
// claims the whole packet).
inline size_t ts_payload_offset(const uint8_t *p)
{
	if (!ts_has_payload(p))
		return kTsPacket;
	size_t off = 4;
	if (ts_has_adaptation(p))
		off += 1 + p[4];
	return off > kTsPacket ? kTsPacket : off;
}

// "0x1f", "31", "1F" with 0x: a number; throws a usage error naming what on failure.
uint32_t parse_number(const std::string &text, const std::string &what, uint32_t max);
// Hex digits (spaces, ':' and a leading 0x allowed) into bytes; usage error when odd,
// not hex, or longer than max_len bytes (0 = no limit).
Bytes parse_hex(const std::string &text, const std::string &what, size_t max_len = 0);
std::string to_hex(const uint8_t *p, size_t n);
std::string pid_str(uint16_t pid); // "0x0100"

} // namespace zodemux
