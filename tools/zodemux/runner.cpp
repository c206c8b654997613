#include "runner.h"

#include <fmt/format.h>

namespace zodemux
{

namespace
{
constexpr size_t kChunk = 188 * 348; // about 64 KiB
constexpr int kLiveWaitMs = 100;
constexpr int64_t kPcrWrap = (int64_t(1) << 33) * 300;
constexpr int64_t kPcrJump = 27000000; // one second
} // namespace

Runner::Runner(Input &in, Session &s, const CommonOpts &o)
    : in_(in), s_(s), o_(o), buf_(kChunk), pids_(kPidMax + 1), start_(now_seconds()),
      progress_(o.progress, in.size())
{
}

void Runner::packet(const uint8_t *p, uint64_t start)
{
	const uint16_t pid = ts_pid(p);
	track_packet(pids_[pid], p);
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
	if (on_packet)
		on_packet(p, start);
}

bool Runner::step()
{
	if (finished_)
		return false;
	if (g_stop.load() || (o_.duration_s > 0 && elapsed() >= o_.duration_s)) {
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
	// Feed up to each split point that falls in this chunk, then the rest.
	size_t fed = 0;
	while (!splits.empty() && splits.front() < chunk_start + n) {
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
	if (!s_.feed(buf_.data() + fed, n - fed))
		return false;
	bytes_ += n;
	progress_.update(bytes_);
	return true;
}

void Runner::finish()
{
	if (finished_)
		return;
	finished_ = true;
	progress_.finish();
	truncated_ = framer.finish([this](const uint8_t *p, uint64_t st) { packet(p, st); });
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
