// Inputs of the tool: a file, standard input, or a UDP / RTP socket, read in chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "common.h"

namespace zodemux
{

class Input
{
      public:
	virtual ~Input() = default;
	// Opens "FILE", "-", "udp://ADDR:PORT" or "rtp://ADDR:PORT"; ToolError when it cannot,
	// or when a file is not a transport stream. What it reads are 188-byte packets,
	// whatever the packet size of the input (see packets.h).
	static std::unique_ptr<Input> open(const std::string &spec);
	// The packet size every input opened after this is read with (188, 192 or 204);
	// 0, the default, finds it from the sync bytes.
	static void force_packet_size(size_t size);
	// Reads up to max bytes, waiting at most timeout_ms on live inputs; 0 with eof()
	// set at the end, 0 without it when nothing came in time.
	virtual size_t read(uint8_t *buf, size_t max, int timeout_ms) = 0;
	// Back to the first byte (files only); false when the input cannot go back.
	virtual bool rewind() { return false; }
	bool eof() const { return eof_; }
	bool live() const { return live_; }
	uint64_t size() const { return size_; } // 0 when not known
	const std::string &name() const { return name_; }
	// Datagrams received, RTP sequence numbers missed (live inputs).
	uint64_t datagrams = 0;
	uint64_t rtp_gaps = 0;
	uint16_t bound_port = 0; // the UDP port bound (useful with port 0)

      protected:
	bool eof_ = false;
	bool live_ = false;
	uint64_t size_ = 0;
	std::string name_;
};

// Progress on stderr (bytes, rate, ETA) while stderr is a terminal; silent otherwise.
class Progress
{
      public:
	Progress(bool enabled, uint64_t total);
	~Progress();
	void update(uint64_t bytes);
	void finish();

      private:
	bool on_;
	bool drawn_ = false;
	uint64_t total_;
	double start_;
	double last_ = 0;
};

double now_seconds(); // monotonic
// The IPv4 address of a host name or dotted address (a usage error naming spec when
// there is none). "localhost" and names under it are the loopback address even where
// the resolver does not know them (a minimal system without /etc/hosts).
in_addr resolve_ipv4(const std::string &spec, const std::string &host);

} // namespace zodemux
