#include "runner.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>

namespace zodemux
{

std::atomic<bool> g_output_closed{ false };
Interruption g_interruption;

namespace
{
constexpr size_t kChunk = 188 * 348; // about 64 KiB
constexpr int kLiveWaitMs = 100;
constexpr int64_t kPcrWrap = (int64_t(1) << 33) * 300;
constexpr int64_t kPcrJump = 27000000; // one second
constexpr double kPcrHz = 27e6;
constexpr size_t kSpanProbe = 4u << 20; // bytes read at each end of a file for its span

// The first (or last) PCR of a PID in a piece of a file: packets found by a sync byte
// repeated at 188, 192 or 204 spacing. pid < 0: the first PID with a PCR, set here.
int64_t probe_pcr(const Bytes &b, int &pid, bool last)
{
	for (size_t size : { size_t(188), size_t(192), size_t(204) }) {
		const size_t lead = size == 192 ? 4 : 0; // M2TS: a time stamp before the packet
		size_t start = 0;
		while (start + 2 * size < b.size() &&
		       !(b[start + lead] == kTsSync && b[start + lead + size] == kTsSync &&
		         b[start + lead + 2 * size] == kTsSync))
			start++;
		if (start + 2 * size >= b.size())
			continue;
		int64_t found = -1;
		for (size_t off = start + lead; off + kTsPacket <= b.size(); off += size) {
			const uint8_t *p = &b[off];
			if (p[0] != kTsSync || ts_tei(p))
				continue;
			const int64_t pcr = packet_pcr(p);
			if (pcr < 0 || (pid >= 0 && ts_pid(p) != pid))
				continue;
			pid = ts_pid(p);
			found = pcr;
			if (!last)
				return found;
		}
		if (found >= 0)
			return found;
	}
	return -1;
}
} // namespace

double file_stream_span(const std::string &path)
{
	std::ifstream f(path, std::ios::binary | std::ios::ate);
	if (!f)
		return -1;
	const uint64_t size = static_cast<uint64_t>(f.tellg());
	auto read_at = [&](uint64_t off, size_t n) {
		Bytes b(n);
		f.seekg(static_cast<std::streamoff>(off));
		f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
		b.resize(static_cast<size_t>(f.gcount()));
		f.clear();
		return b;
	};
	int pid = -1;
	const int64_t first =
	        probe_pcr(read_at(0, std::min<uint64_t>(size, kSpanProbe)), pid, false);
	if (first < 0)
		return -1;
	const uint64_t tail = std::min<uint64_t>(size, kSpanProbe);
	const int64_t last = probe_pcr(read_at(size - tail, tail), pid, true);
	if (last < 0)
		return -1;
	return static_cast<double>((last - first + kPcrWrap) % kPcrWrap) / kPcrHz;
}

std::string interruption_text()
{
	if (g_interruption.of_s >= 0)
		return fmt::format("interrupted at {:.1f} s of {:.1f} s: partial results",
		                   g_interruption.at_s, g_interruption.of_s);
	return fmt::format("interrupted at {:.1f} s: partial results", g_interruption.at_s);
}

Runner::Runner(Input &in, Session &s, const CommonOpts &o)
    : in_(in), s_(s), o_(o), buf_(kChunk), pids_(kPidMax + 1), start_(now_seconds()),
      progress_(o.progress, in.size())
{
}

void Runner::packet(const uint8_t *p, uint64_t start)
{
	if (cut_ >= 0)
		return; // past the limit: neither fed nor counted
	if (o_.count && seen_ >= o_.count) {
		cut_ = static_cast<int64_t>(start);
		return;
	}
	const uint16_t pid = ts_pid(p);
	const int64_t pcr = ts_tei(p) ? -1 : packet_pcr(p);
	if (pcr >= 0) {
		if (clock_pid < 0)
			clock_pid = pid;
		if (pid == clock_pid) {
			// Stream time runs on across the 33-bit wrap and across discontinuities
			// (a stream cut or concatenated): a step back or one of more than a second
			// counts as the last regular step.
			if (clock_first < 0) {
				clock_first = pcr;
				clock_now = 0;
			} else {
				int64_t step = (pcr - clock_last + kPcrWrap) % kPcrWrap;
				if (step > kPcrJump)
					step = clock_step_;
				else
					clock_step_ = step;
				clock_now += step;
			}
			clock_last = pcr;
		}
	}
	if (!in_.live() && o_.duration_s > 0 &&
	    static_cast<double>(clock_now) >= o_.duration_s * kPcrHz) {
		cut_ = static_cast<int64_t>(start);
		return;
	}
	track_packet(pids_[pid], p);
	seen_++;
	if (on_packet)
		on_packet(p, start);
}

bool Runner::step()
{
	if (finished_)
		return false;
	if (g_stop.load() || g_output_closed.load() ||
	    (in_.live() && o_.duration_s > 0 && elapsed() >= o_.duration_s)) {
		finish();
		return false;
	}
	const size_t n = in_.read(buf_.data(), buf_.size(), kLiveWaitMs);
	if (n == 0) {
		if (in_.eof() || g_stop.load()) {
			finish();
			return false;
		}
		return true; // live input, nothing yet
	}
	if (tee)
		tee->insert(tee->end(), buf_.data(), buf_.data() + n);
	const uint64_t chunk_start = bytes_;
	framer.push(buf_.data(), n, [this](const uint8_t *p, uint64_t st) { packet(p, st); });
	// A limit reached in this chunk: only the bytes before its packet go in.
	size_t end = n;
	if (cut_ >= 0) {
		const uint64_t at = static_cast<uint64_t>(cut_);
		end = at > chunk_start
		              ? static_cast<size_t>(std::min<uint64_t>(at - chunk_start, n))
		              : 0;
		framer.packets = seen_;
	}
	// Feed up to each split point that falls in this chunk, then the rest.
	size_t fed = 0;
	while (!splits.empty() && splits.front() < chunk_start + end) {
		const uint64_t at = splits.front();
		splits.erase(splits.begin());
		const size_t upto = at > chunk_start ? static_cast<size_t>(at - chunk_start) : 0;
		if (upto > fed) {
			if (!s_.feed(buf_.data() + fed, upto - fed))
				return false;
			fed = upto;
		}
		if (on_split)
			on_split(at);
	}
	if (!s_.feed(buf_.data() + fed, end - fed))
		return false;
	bytes_ += end;
	progress_.update(bytes_);
	if (o_.interval_s > 0 && in_.live())
		report_interval();
	if (cut_ >= 0) {
		finish();
		return false;
	}
	return true;
}

// A line (or JSON object) every --interval seconds on live inputs: packets and bit rate
// since the last line, continuity errors counted here, drops the SoC counted.
void Runner::report_interval()
{
	const double now = elapsed();
	if (next_report_ == 0)
		next_report_ = o_.interval_s;
	if (now < next_report_)
		return;
	while (next_report_ <= now)
		next_report_ += o_.interval_s;
	uint64_t cc = 0;
	for (const PidInfo &pi : pids_)
		cc += pi.cc_errors;
	ZoSimCounters soc{};
	zo_sim_counters(&soc);
	const uint64_t drops = soc.u64DropRingFull + soc.u64RecDropped;
	const double dt = now - report_time_;
	const uint64_t packets = seen_ - report_packets_;
	const auto rate = static_cast<uint64_t>(
	        dt > 0 ? static_cast<double>(bytes_ - report_bytes_) * 8 / dt : 0);
	FILE *to = o_.data_on_stdout ? stderr : stdout;
	if (o_.json) {
		nlohmann::json j = { { "time_s", std::round(now * 10) / 10 },
			             { "packets", seen_ },
			             { "interval_packets", packets },
			             { "bitrate", rate },
			             { "cc_errors", cc },
			             { "drops", drops },
			             { "datagrams", in_.datagrams },
			             { "rtp_gaps", in_.rtp_gaps } };
		fmt::print(to, "{}\n", nlohmann::json{ { "interval", j } }.dump());
	} else {
		fmt::print(
		        to,
		        "[{:7.1f} s] {} packets (+{}), {:.3f} Mb/s, {} CC errors, {} dropped{}\n",
		        now, seen_, packets, static_cast<double>(rate) / 1e6, cc, drops,
		        in_.rtp_gaps ? fmt::format(", {} RTP gaps", in_.rtp_gaps) : "");
	}
	std::fflush(to);
	report_time_ = now;
	report_packets_ = seen_;
	report_bytes_ = bytes_;
}

void Runner::finish()
{
	if (finished_)
		return;
	finished_ = true;
	progress_.finish();
	truncated_ = framer.finish([this](const uint8_t *p, uint64_t st) { packet(p, st); });
	if (cut_ >= 0) {
		framer.packets = seen_;
		truncated_ = 0; // the bytes after the limit were never meant to be read
	}
	if (g_stop.load() && !in_.live() && !g_interruption.set) {
		g_interruption.set = true;
		g_interruption.at_s = clock_now > 0 ? static_cast<double>(clock_now) / kPcrHz : 0;
		g_interruption.of_s = in_.size() > 0 ? file_stream_span(in_.name()) : -1;
	}
	for (uint64_t at : splits)
		if (on_split)
			on_split(at);
	splits.clear();
	if (truncated_)
		fmt::print(stderr,
		           "zodemux: warning: the last packet is cut short ({} of 188 bytes)\n",
		           truncated_);
	if (framer.sync_loss && framer.packets)
		fmt::print(stderr,
		           "zodemux: warning: {} bytes outside packets skipped to regain sync\n",
		           framer.sync_loss);
}

void Runner::check_ts() const
{
	if (bytes_ == 0)
		stream_error(fmt::format("{}: the input is empty", in_.name()));
	if (framer.packets == 0)
		stream_error(fmt::format("{}: not a transport stream (no 188-byte packets found)",
		                         in_.name()));
}

} // namespace zodemux
