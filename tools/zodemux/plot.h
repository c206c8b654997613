// zodemux stats --plot: the bit rate of each PID over the stream's time as an SVG chart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "psi.h"

namespace zodemux
{

// Packets per PID along the stream, counted in bins of consecutive packets, and the time
// stamps that place the packets in time: the PCR clock, and the PES time stamps (DTS,
// else PTS) of the first PID that carries them, for a stream without PCR. Which of the
// two gives the time axis is decided once the whole stream has been seen.
class RateRecorder
{
      public:
	RateRecorder();
	// Every packet in stream order. clock_now is the runner's stream time (27 MHz) when
	// the packet is one of the clock PID's with a PCR, -1 otherwise.
	void packet(const uint8_t *p, int64_t clock_now);

	struct Anchor {
		uint64_t index; // packet index in the stream
		double t;       // seconds
	};
	const std::vector<std::vector<uint32_t>> &bins() const { return bins_; }
	uint64_t bin_packets() const { return bin_packets_; }
	uint64_t packets() const { return packets_; }
	const std::vector<uint16_t> &slot_pids() const { return slot_pid_; }
	const std::vector<Anchor> &pcr_anchors() const { return pcr_; }
	const std::vector<Anchor> &pts_anchors() const { return pts_; }
	int pts_pid() const { return pts_pid_; }

      private:
	void stamp(const uint8_t *p);
	static void add_anchor(std::vector<Anchor> &v, uint64_t index, double t);
	std::vector<int> slot_;
	std::vector<uint16_t> slot_pid_;
	std::vector<std::vector<uint32_t>> bins_;
	uint64_t bin_packets_;
	uint64_t packets_ = 0;
	std::vector<Anchor> pcr_, pts_;
	// The PES clock: 90 kHz stamps of one PID made continuous across wraps and jumps.
	int pts_pid_ = -1;
	int64_t pts_last_ = -1;
	int64_t pts_step_ = 0;
	int64_t pts_time_ = 0;
};

// The stream's tables as far as the chart names its PIDs: PAT, PMTs and SDT actual,
// as the section filters deliver them.
class StreamTables
{
      public:
	void pat(const std::vector<Bytes> &sections) { pat_ = sections; }
	// Any other delivered section; PMTs and SDT actual sections are kept.
	void section(const Bytes &sec);
	Multiplex multiplex() const;

      private:
	std::vector<Bytes> pat_;
	std::map<std::pair<uint16_t, uint16_t>, Bytes> pmt_; // (program, section number)
	TableCollector sdt_;
};

// Refuses an unwritable path before the stream is read, and removes the file it made
// for that when no chart is written after all.
class PlotTarget
{
      public:
	explicit PlotTarget(const std::string &path);
	const std::string &path() const { return path_; }
	void discard();

      private:
	std::string path_;
	bool made_ = false;
};

struct PlotOptions {
	double window_s = 1.0; // the rates are averaged over windows of this length
	std::string title;
};

// Writes the chart. A stream with neither PCR nor PES time stamps has no time axis:
// stream error, and the target's file is removed. Returns a line for the user.
std::string write_rate_plot(PlotTarget &target, const RateRecorder &rec, const Multiplex &mux,
                            const PlotOptions &opt);

// Tick values for an axis from 0 to at least max: steps of 1, 2 or 5 times a power of
// ten, about five of them. Returns (step, top), top being a multiple of step >= max.
std::pair<double, double> nice_ticks(double max);
// The smallest 1, 2 or 5 times a power of ten that is at least v (v > 0).
double nice_ceil(double v);
// "1:02:03" for 3723 seconds.
std::string clock_text(double seconds);

} // namespace zodemux
