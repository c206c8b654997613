// Reads the input chunk by chunk, frames its packets for the tool's own accounting and
// hands the bytes to the module.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "common.h"
#include "input.h"
#include "session.h"
#include "tsparse.h"

namespace zodemux
{

// Set when the output the command writes to standard output (or a socket) was closed by
// its reader (`| head`): the run ends quietly, as if the input had ended there.
extern std::atomic<bool> g_output_closed;

// Where Ctrl-C ended a run on a file or pipe: stream time reached, and the stream time of
// the whole file (negative when not known). The command's results are then partial.
struct Interruption {
	bool set = false;
	double at_s = 0;
	double of_s = -1;
};
extern Interruption g_interruption;
// The line printed for it: "interrupted at 12.3 s of 2700.8 s: partial results".
std::string interruption_text();
// Stream time from the first to the last PCR of the first PID with a PCR, read from the
// file's first and last few MiB; negative when there is none.
double file_stream_span(const std::string &path);

class Runner
{
      public:
	Runner(Input &in, Session &s, const CommonOpts &o);
	// One chunk: read, frame, feed. False once the input has ended (or Ctrl-C, or
	// --duration or --count ran out, or the output was closed). On files --duration is
	// stream time and the run ends before the first packet at or past it; --count ends
	// it before packet N + 1. Nothing past that point is fed or counted.
	bool step();
	// True when --duration or --count ended the run.
	bool limited() const { return cut_ >= 0; }
	// Called for every packet before its chunk is fed (packet, offset in the stream).
	std::function<void(const uint8_t *, uint64_t)> on_packet;
	// Offsets in the stream before which the feed must pause: the callback runs when
	// every byte before the offset has been fed (and settled), before the rest.
	std::function<void(uint64_t)> on_split;
	std::vector<uint64_t> splits; // ascending
	// When set, every byte read is also kept here (to read a pipe again).
	Bytes *tee = nullptr;

	// Ends the input: frames what is left; warns of a truncated last packet.
	void finish();
	const std::vector<PidInfo> &pids() const { return pids_; }
	uint64_t bytes() const { return bytes_; }
	uint64_t truncated() const { return truncated_; }
	Framer framer;
	// Stream time from the first PID seen with a PCR (27 MHz units since its first PCR).
	int clock_pid = -1;
	int64_t clock_first = -1;
	int64_t clock_now = -1;  // stream time at the last PCR of the clock PID
	int64_t clock_last = -1; // that PCR
	double elapsed() const { return now_seconds() - start_; }
	void check_ts() const; // stream error when nothing looks like TS

      private:
	void packet(const uint8_t *p, uint64_t start);
	void report_interval();
	int64_t cut_ = -1;  // stream offset where the limit ended the run
	uint64_t seen_ = 0; // packets taken (before the cut)
	double next_report_ = 0;
	uint64_t report_packets_ = 0, report_bytes_ = 0;
	double report_time_ = 0;
	int64_t clock_step_ = 0;
	Input &in_;
	Session &s_;
	const CommonOpts &o_;
	std::vector<uint8_t> buf_;
	std::vector<PidInfo> pids_;
	uint64_t bytes_ = 0;
	uint64_t truncated_ = 0;
	double start_;
	bool finished_ = false;
	Progress progress_;
};

} // namespace zodemux
