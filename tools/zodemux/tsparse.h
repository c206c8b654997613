// The tool's own view of the bytes it feeds: packet framing with re-synchronisation,
// so that it can count, index and time packets independently of the module.
#pragma once

#include <cstdint>
#include <vector>

#include "common.h"

namespace zodemux
{

// Finds 188-byte packets in a byte stream fed in pieces: a sync byte every 188 bytes;
// after a missing one it skips to a 0x47 that another 0x47 follows 188 bytes later.
class Framer
{
      public:
	// fn(const uint8_t *packet, uint64_t start) for every packet, start being the
	// offset of its first byte in the whole stream.
	template <typename F> void push(const uint8_t *data, size_t n, F &&fn)
	{
		if (carry_.empty()) {
			const size_t used = scan(data, n, base_, fn, false);
			carry_.assign(data + used, data + n);
			base_ += used;
		} else {
			carry_.insert(carry_.end(), data, data + n);
			const size_t used = scan(carry_.data(), carry_.size(), base_, fn, false);
			carry_.erase(carry_.begin(), carry_.begin() + static_cast<long>(used));
			base_ += used;
		}
	}
	// End of input: a last packet that could not be confirmed is taken; returns the
	// bytes of a truncated last packet (left over, not a packet).
	template <typename F> size_t finish(F &&fn)
	{
		const size_t used = scan(carry_.data(), carry_.size(), base_, fn, true);
		const size_t left = carry_.size() - used;
		base_ += carry_.size();
		carry_.clear();
		if (!synced_) {
			sync_loss += left;
			return 0;
		}
		return left;
	}
	uint64_t packets = 0;
	uint64_t sync_loss = 0;   // bytes skipped to regain sync
	uint64_t sync_losses = 0; // times sync was lost

      private:
	template <typename F>
	size_t scan(const uint8_t *p, size_t n, uint64_t base, F &fn, bool last)
	{
		size_t i = 0;
		while (i < n) {
			if (synced_) {
				if (n - i < kTsPacket)
					break;
				if (p[i] == kTsSync) {
					fn(p + i, base + i);
					packets++;
					i += kTsPacket;
					continue;
				}
				synced_ = false;
				sync_losses += seen_ ? 1 : 0;
			}
			// Look for a sync byte confirmed by the next one.
			size_t j = i;
			bool found = false;
			while (j < n) {
				if (p[j] == kTsSync) {
					if (j + kTsPacket < n) {
						if (p[j + kTsPacket] == kTsSync) {
							found = true;
							break;
						}
					} else if (last && j + kTsPacket == n) {
						found = true;
						break;
					} else {
						break; // cannot confirm yet
					}
				} else if (n - j <= kTsPacket && !last) {
					break;
				}
				j++;
			}
			sync_loss += j - i;
			i = j;
			if (!found)
				break;
			synced_ = true;
			seen_ = true;
		}
		if (last && !synced_) {
			sync_loss += n - i;
			return n;
		}
		return i;
	}
	std::vector<uint8_t> carry_;
	uint64_t base_ = 0;
	bool synced_ = false;
	bool seen_ = false;
};

// Per-PID facts gathered from the packets.
struct PidInfo {
	uint64_t packets = 0;
	uint64_t cc_errors = 0;
	uint64_t scrambled = 0;
	uint64_t tei = 0;
	uint64_t pcrs = 0;
	int last_cc = -1;
	uint8_t last_packet[kTsPacket]; // to tell duplicates from errors
	bool last_was_dup = false;      // the last packet repeated the one before it
};

// Continuity as a demux counts it: a counter neither equal to the last nor one above
// it, without the discontinuity indicator, is an error. A repeated counter is a
// duplicate only when the packet repeats, and only once (otherwise it is an error too).
void track_packet(PidInfo &info, const uint8_t *p);
// The program clock reference of a packet (27 MHz units), or -1.
int64_t packet_pcr(const uint8_t *p);

} // namespace zodemux
