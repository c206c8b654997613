#include "packets.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zodemux
{

namespace
{

constexpr size_t kSizes[] = { 188, 192, 204 };
// Sync bytes in a row at one spacing that make a packet size. Even in text where one
// byte in five is a 'G' (0x47), sixteen at one spacing come about once in a hundred
// thousand megabytes; a stream that loses sync more often than every 16 packets is not
// taken for one.
constexpr size_t kRun = 16;
constexpr size_t kReadChunk = 188 * 348; // about 64 KiB, whole packets

} // namespace

Detection detect_packet_size(const uint8_t *p, size_t n, bool at_end, size_t only)
{
	Detection d;
	const size_t limit = std::min(n, kDetectWindow);
	for (size_t i = 0; i < limit; i++) {
		if (p[i] != kTsSync)
			continue;
		for (size_t s : kSizes) {
			if (only && s != only)
				continue;
			size_t k = 0;
			while (k < kRun && i + k * s < n && p[i + k * s] == kTsSync)
				k++;
			if (k == kRun) {
				// The first byte of an M2TS time stamp can be 0x47 packet after
				// packet; the sync byte is then the one four bytes on.
				size_t m = 0;
				while (s == 192 && m < kRun && i + 4 + m * s < n &&
				       p[i + 4 + m * s] == kTsSync)
					m++;
				return { s, m == kRun ? i + 4 : i, false };
			}
			if (i + k * s < n)
				continue; // a byte at this spacing is not a sync byte
			// The run reaches the end of what has come.
			if (!at_end) {
				if (n < kDetectWindow) {
					d.need_more = true;
					return d;
				}
				continue;
			}
			// An input too short for the run: taken when its packets start at its
			// first bytes and each has its sync byte (a single packet when nothing but
			// that packet is there).
			if (i < s && (k >= 2 || (n - i >= kTsPacket && n - i <= s)))
				return { s, i, false };
		}
	}
	d.need_more = !at_end && n < kDetectWindow;
	return d;
}

void Repacker::start(const uint8_t *p, size_t n, size_t at, Bytes &out)
{
	// The first packet's time stamp may be cut off at the start of the input.
	if (at < prefix_)
		buf_.assign(prefix_ - at, 0);
	else
		out.insert(out.end(), p, p + at - prefix_);
	const size_t from = at < prefix_ ? 0 : at - prefix_;
	synced_ = true;
	push(p + from, n - from, out);
}

void Repacker::push(const uint8_t *p, size_t n, Bytes &out)
{
	buf_.insert(buf_.end(), p, p + n);
	run(out, false);
}

void Repacker::finish(Bytes &out)
{
	run(out, true);
	// A packet cut short (less its time stamp), or bytes after the last one: as they
	// are, for the framing that follows to report.
	const size_t from =
	        synced_ && buf_.size() > prefix_ && buf_[prefix_] == kTsSync ? prefix_ : 0;
	out.insert(out.end(), buf_.begin() + static_cast<long>(from), buf_.end());
	buf_.clear();
	skip_ = 0;
}

// Each packet takes size_ bytes: prefix_ bytes of time stamp, the 188 of the packet, and
// the rest parity. i is at the first byte of a packet's share.
void Repacker::run(Bytes &out, bool last)
{
	const uint8_t *p = buf_.data();
	const size_t n = buf_.size();
	const size_t unit = prefix_ + kTsPacket;
	size_t i = std::min(skip_, n);
	skip_ -= i;
	while (i < n && skip_ == 0) {
		if (synced_) {
			if (n - i < unit)
				break;
			if (p[i + prefix_] == kTsSync) {
				out.insert(out.end(), p + i + prefix_, p + i + unit);
				i += unit;
				const size_t parity = size_ - unit;
				const size_t now = std::min(parity, n - i);
				i += now;
				skip_ = parity - now;
				continue;
			}
			synced_ = false;
		}
		// Out of sync: a sync byte that another follows one packet later, or at the
		// end of the input one with a whole packet after it.
		size_t r = i + prefix_;
		bool found = false;
		for (; r < n; r++) {
			if (p[r] != kTsSync)
				continue;
			if (r + size_ < n) {
				if (p[r + size_] == kTsSync) {
					found = true;
					break;
				}
				continue;
			}
			found = last && n - r >= kTsPacket;
			break;
		}
		// What is before the packet at r (and its time stamp) is outside packets; so
		// is everything left at the end of the input.
		const size_t stop = std::min(r, n);
		size_t junk_end = stop >= i + prefix_ ? stop - prefix_ : i;
		if (!found && last)
			junk_end = n;
		out.insert(out.end(), p + i, p + junk_end);
		i = junk_end;
		if (!found)
			break;
		synced_ = true;
	}
	buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i));
}

namespace
{

class PacketInput : public Input
{
      public:
	PacketInput(std::unique_ptr<Input> raw, size_t forced)
	    : raw_(std::move(raw)), forced_(forced)
	{
		name_ = raw_->name();
		live_ = raw_->live();
		size_ = raw_->size();
		bound_port = raw_->bound_port;
		// A file is looked at at once: input that is not a transport stream is refused
		// before the command makes anything.
		if (!live_ && size_ > 0)
			detect(0);
	}
	size_t read(uint8_t *buf, size_t max, int timeout_ms) override
	{
		const size_t n = read_some(buf, max, timeout_ms);
		datagrams = raw_->datagrams;
		rtp_gaps = raw_->rtp_gaps;
		return n;
	}
	bool rewind() override
	{
		if (!raw_->rewind())
			return false;
		decided_ = false;
		raw_done_ = false;
		eof_ = false;
		head_.clear();
		out_.clear();
		out_pos_ = 0;
		repacker_.reset();
		return true;
	}

      private:
	// Hands out whole packets while the input lasts (what is over waits for the next
	// read), so that a reading pass that stops between reads stops between packets.
	size_t read_some(uint8_t *buf, size_t max, int timeout_ms)
	{
		if (!decided_ && !detect(timeout_ms))
			return 0;
		if (max < kTsPacket)
			return serve(buf, max);
		size_t avail = out_.size() - out_pos_;
		if (avail >= kTsPacket || raw_done_)
			return serve(buf, max);
		if (!repacker_) {
			// The bytes held over first, then those the input gives, into buf.
			if (avail)
				std::memcpy(buf, out_.data() + out_pos_, avail);
			out_.clear();
			out_pos_ = 0;
			const size_t n = raw_->read(buf + avail, max - avail, timeout_ms);
			const size_t total = avail + n;
			if (n == 0 && raw_->eof()) {
				raw_done_ = true;
				eof_ = total == 0;
				return total;
			}
			const size_t keep = total % kTsPacket;
			out_.assign(buf + total - keep, buf + total);
			return total - keep;
		}
		while (avail < kTsPacket && !raw_done_) {
			out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_pos_));
			out_pos_ = 0;
			tmp_.resize(max);
			const size_t n = raw_->read(tmp_.data(), tmp_.size(), timeout_ms);
			if (n)
				repacker_->push(tmp_.data(), n, out_);
			else if (raw_->eof())
				finish_raw();
			else
				return 0; // nothing in time
			avail = out_.size();
		}
		return serve(buf, max);
	}
	size_t serve(uint8_t *buf, size_t max)
	{
		size_t n = std::min(max, out_.size() - out_pos_);
		if (!raw_done_ && n >= kTsPacket)
			n -= n % kTsPacket;
		if (n)
			std::memcpy(buf, out_.data() + out_pos_, n);
		out_pos_ += n;
		if (out_pos_ == out_.size()) {
			out_.clear();
			out_pos_ = 0;
			if (raw_done_)
				eof_ = true;
		}
		return n;
	}
	void finish_raw()
	{
		if (repacker_)
			repacker_->finish(out_);
		raw_done_ = true;
		if (out_pos_ == out_.size())
			eof_ = true;
	}
	// Reads until the packet size is known; false when nothing came in time.
	bool detect(int timeout_ms)
	{
		for (;;) {
			const Detection d = detect_packet_size(head_.data(), head_.size(),
			                                       raw_->eof(), forced_);
			if (!d.need_more) {
				decide(d);
				return true;
			}
			const size_t had = head_.size();
			head_.resize(had + kReadChunk);
			const size_t n = raw_->read(head_.data() + had, kReadChunk, timeout_ms);
			head_.resize(had + n);
			if (n == 0 && !raw_->eof())
				return false;
		}
	}
	void decide(const Detection &d)
	{
		decided_ = true;
		if (head_.empty()) {
			eof_ = true; // an empty input: the command says so
			return;
		}
		if (d.size == 0)
			stream_error(fmt::format("{}: not an MPEG transport stream (no sync byte "
			                         "at {} spacing in the "
			                         "first 1 MiB)",
			                         name_,
			                         forced_ ? fmt::format("{}-byte", forced_)
			                                 : "188, 192 or 204"));
		forced_ = d.size; // a rewind reads the same way
		if (d.size == kTsPacket) {
			out_ = std::move(head_);
		} else {
			repacker_ = std::make_unique<Repacker>(d.size);
			repacker_->start(head_.data(), head_.size(), d.offset, out_);
			if (raw_->size() > 0)
				size_ = raw_->size() / d.size * kTsPacket;
		}
		head_ = Bytes();
		out_pos_ = 0;
		if (raw_->eof())
			finish_raw();
	}

	std::unique_ptr<Input> raw_;
	size_t forced_;
	bool decided_ = false;
	bool raw_done_ = false;
	Bytes head_; // read while the packet size is not known
	Bytes out_;  // 188-byte packets (and bytes outside packets) not handed out yet
	size_t out_pos_ = 0;
	Bytes tmp_;
	std::unique_ptr<Repacker> repacker_; // none for 188-byte packets, read as they are
};

} // namespace

std::unique_ptr<Input> packet_input(std::unique_ptr<Input> raw, size_t forced_size)
{
	return std::make_unique<PacketInput>(std::move(raw), forced_size);
}

} // namespace zodemux
