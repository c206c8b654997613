// Packet sizes: a transport stream comes as 188-byte packets, as 192-byte ones (M2TS: a
// 4-byte time stamp before each packet) or as 204-byte ones (16 bytes of parity after
// each). The size is found by the spacing of the sync bytes; the module is always fed
// 188-byte packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common.h"
#include "input.h"

namespace zodemux
{

// How far into the input the sync bytes are looked for.
constexpr size_t kDetectWindow = size_t(1) << 20;

struct Detection {
	size_t size = 0;   // 188, 192 or 204; 0 when undecided or not found
	size_t offset = 0; // of the first sync byte of the first packet
	bool need_more = false;
};

// The first sync byte that is followed by more at one of the packet sizes (or at only,
// when not 0). need_more when the bytes so far cannot decide it (fewer than the window
// and not the end of the input).
Detection detect_packet_size(const uint8_t *p, size_t n, bool at_end, size_t only);

// Turns packets of 192 or 204 bytes into 188-byte ones, as the bytes come in pieces.
// Bytes outside packets (where the stream lost sync) are passed on as they are, so that
// whoever frames the result sees and counts them as in a 188-byte stream.
class Repacker
{
      public:
	explicit Repacker(size_t size) : size_(size), prefix_(size == 192 ? 4 : 0) {}
	// Bytes from offset `at` of the sync byte of a packet: what is before it (less the
	// packet's time stamp) goes out as it is.
	void start(const uint8_t *p, size_t n, size_t at, Bytes &out);
	void push(const uint8_t *p, size_t n, Bytes &out);
	void finish(Bytes &out); // end of input: what is left goes out as it is

      private:
	void run(Bytes &out, bool last);
	size_t size_;
	size_t prefix_; // bytes before the sync byte of each packet
	Bytes buf_;
	bool synced_ = true;
	size_t skip_ = 0; // bytes after a packet still to drop (its padding)
};

// The input seen as 188-byte packets: the packet size is found in the first bytes (or
// forced with a non-zero size), and input that is not a transport stream ends the
// command with a stream error naming it.
std::unique_ptr<Input> packet_input(std::unique_ptr<Input> raw, size_t forced_size);

} // namespace zodemux
