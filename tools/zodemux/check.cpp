// zodemux check: the first and second priority measurements of the DVB measurement
// guidelines for transport streams. Packet-level checks come from the tool's own pass
// over the bytes it reads (framing with the usual sync hysteresis, continuity, PCR,
// PTS, scrambling, PID presence); the tables come through the module's section filters
// with the SoC's CRC check, whose per-channel CRC counters give the CRC errors.
//
// Time is the PCR clock for files: stream time runs from the first PCR of the first PID
// that carries one, a packet between two PCRs taking its time from its byte position
// between them. Packets are read as they come but judged once the PCR after them has
// come and the module has had the bytes before them, in the order of the stream, what
// the module found included. For live inputs time is the wall clock at which the bytes
// were read, and everything is judged as it comes.
#include "check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <bitstream/mpeg/psi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zo_sim.h>

#include "commands.h"
#include "input.h"
#include "psi.h"
#include "runner.h"
#include "session.h"

namespace zodemux
{

namespace
{

// Limits of the measurement guidelines.
constexpr double kPatLimitS = 0.5;     // PAT sections at least every 0.5 s
constexpr double kPmtLimitS = 0.5;     // PMT sections at least every 0.5 s on each PMT PID
constexpr double kPcrRepLimitS = 0.04; // PCRs at least every 40 ms
constexpr int64_t kPcrDiscLimit = 27000000 / 10; // consecutive PCRs 0 to 100 ms apart
constexpr double kVariableRateNs = 1e6;          // a deviation that is no jitter
constexpr double kPcrAccuracyTicks = 13.5;       // +-500 ns at 27 MHz
constexpr double kPtsLimitS = 0.7;               // PTS at least every 700 ms
constexpr int kSyncAcquire = 5;
constexpr size_t kMaxWaiting = 1 << 16; // packets held for the next PCR, at most // sync bytes in a
                                        // row to acquire sync
constexpr int64_t kPcrWrap = (int64_t(1) << 33) * 300;
constexpr double kTicks = 27e6;

constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidCat = 0x0001;
constexpr uint16_t kPidNit = 0x0010;
constexpr uint16_t kPidTot = 0x0014;
constexpr uint8_t kTablePat = 0x00;
constexpr uint8_t kTableCat = 0x01;
constexpr uint8_t kTablePmt = 0x02;
constexpr uint8_t kTableTot = 0x73;
constexpr size_t kSpacings[] = { 188, 204, 192 }; // plain, with parity, with time stamp

// Channel handles of demux 0: 0xA1 in the top byte, demux in bits 8-15, index in 0-7.
constexpr uint32_t kChannelHandleBase = 0xA1000000u;
constexpr uint32_t kChannelsPerDemux = 256;
constexpr uint32_t kChanSection = 0;

enum Check : int {
	kSyncLoss,
	kSyncByte,
	kPat,
	kCc,
	kPmt,
	kPidErr,
	kTei,
	kCrc,
	kPcrRep,
	kPcrDisc,
	kPcrAcc,
	kPts,
	kCat,
	kCheckCount
};

struct CheckDef {
	const char *number;
	const char *name; // as the guidelines name it
	const char *key;  // in JSON
	int priority;
};
const CheckDef kDefs[kCheckCount] = {
	{ "1.1", "TS_sync_loss", "ts_sync_loss", 1 },
	{ "1.2", "Sync_byte_error", "sync_byte_error", 1 },
	{ "1.3", "PAT_error", "pat_error", 1 },
	{ "1.4", "Continuity_count_error", "continuity_count_error", 1 },
	{ "1.5", "PMT_error", "pmt_error", 1 },
	{ "1.6", "PID_error", "pid_error", 1 },
	{ "2.1", "Transport_error", "transport_error", 2 },
	{ "2.2", "CRC_error", "crc_error", 2 },
	{ "2.3a", "PCR_repetition_error", "pcr_repetition_error", 2 },
	{ "2.3b", "PCR_discontinuity_indicator_error", "pcr_discontinuity_indicator_error", 2 },
	{ "2.4", "PCR_accuracy_error", "pcr_accuracy_error", 2 },
	{ "2.5", "PTS_error", "pts_error", 2 },
	{ "2.6", "CAT_error", "cat_error", 2 },
};

// One kind of error on one PID (or on the stream, pid -1).
struct Item {
	uint64_t count = 0;
	double first = -1;
	double last = -1;
};

// "Occurs at least every LIMIT": the time of the last occurrence and the largest interval.
struct Gap {
	bool armed = false;
	bool counted = false; // the current interval is already an error
	bool tail = false;    // the end of the input closes an interval too
	double last = 0;
	double max = -1;
};

struct PcrPoint {
	int64_t pcr;
	uint64_t pos;
	uint64_t disturb; // packet sequence disturbances (losses, repeats) seen so far
	double t;
};

struct PidState {
	int last_cc = -1;
	int repeats = 0; // copies of the last packet seen after it
	uint8_t last[kTsPacket];
	double seen = -1;
	bool pmt_pid = false; // named by the PAT
	bool es_ref = false;  // named by a PMT
	bool av_type = false; // a PMT names it as audio or video
	Gap pid_gap, pmt_gap, pcr_gap, pts_gap;
	PcrPoint pcr[2];           // the last two PCRs: [0] older
	int pcrs = 0;              // how many of pcr[] hold a value
	bool pcr_regular = false;  // the interval pcr[0] -> pcr[1] is regular
	double pcr_deviation = -1; // the largest PCR accuracy deviation measured, in ticks
};

bool pes_header_plain(uint8_t sid)
{
	return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 ||
	       sid == 0xFF || sid == 0xF2 || sid == 0xF8;
}

// Stream types that carry audio or video in PES with time stamps.
bool av_stream_type(uint8_t type, const uint8_t *descs)
{
	switch (type) {
	case 0x01:
	case 0x02:
	case 0x03:
	case 0x04:
	case 0x0F:
	case 0x10:
	case 0x11:
	case 0x1B:
	case 0x1C:
	case 0x24:
	case 0x2D:
	case 0x42:
	case 0x81:
	case 0x87:
	case 0xEA:
		return true;
	case 0x06:
		break;
	default:
		return false;
	}
	// Private data: audio when it has an AC-3, E-AC-3, DTS or AAC descriptor.
	const uint8_t *d;
	for (uint16_t n = 0; (d = descs_get_desc(const_cast<uint8_t *>(descs), n)) != nullptr;
	     n++) {
		const uint8_t tag = desc_get_tag(d);
		if (tag == 0x6A || tag == 0x7A || tag == 0x7B || tag == 0x7C)
			return true;
	}
	return false;
}

bool has_discontinuity(const uint8_t *p)
{
	return ts_has_adaptation(p) && p[4] > 0 && (p[5] & 0x80);
}

// Two packets are the same packet sent twice when every byte agrees, a PCR excepted.
bool same_packet(const uint8_t *a, const uint8_t *b)
{
	if (std::memcmp(a, b, kTsPacket) == 0)
		return true;
	if (packet_pcr(a) < 0 || packet_pcr(b) < 0)
		return false;
	constexpr size_t kPcrAt = 6, kPcrEnd = 12;
	return std::memcmp(a, b, kPcrAt) == 0 &&
	       std::memcmp(a + kPcrEnd, b + kPcrEnd, kTsPacket - kPcrEnd) == 0;
}

class Checker
{
      public:
	Checker(bool live, double pid_timeout)
	    : live_(live), pid_timeout_(pid_timeout), pids_(kPidMax + 1)
	{
		pat_gap_.tail = true;
	}

	// ---- the tool's own pass over the bytes read -----------------------------
	void bytes(const uint8_t *d, size_t n)
	{
		if (live_)
			wall();
		buf_.insert(buf_.end(), d, d + n);
		frame(false);
	}
	void end_of_input() { frame(true); }

	// ---- what the module delivers ---------------------------------------------
	// Files: what the module found once it had every byte before the offset.
	void module_section(uint16_t pid, const Bytes &sec, uint64_t at)
	{
		events_.push_back({ at, pid, 0, sec });
	}
	void module_crc(uint16_t pid, uint64_t n, uint64_t at)
	{
		events_.push_back({ at, pid, n, {} });
	}
	// Files: judges, in stream order, the packets and module findings before the offset
	// (the module has had those bytes) whose time is known; with flush, also those whose
	// time is not (at the end, or when too much waits).
	void advance(uint64_t upto, bool flush = false);
	// Live inputs: judged at once.
	void section(uint16_t pid, const Bytes &sec, double t);
	void crc_errors(uint16_t pid, uint64_t n, double t)
	{
		for (uint64_t i = 0; i < n; i++)
			error(kCrc, pid, "crc", t);
	}
	// Intervals that ran past their limit by now (and, at the end, those the end closes).
	void tick(double t);
	void close(double t);

	// Stream time of the last packet judged (files), or the wall clock since the start
	// (live).
	double now() const { return live_ ? now_ : last_t_; }
	double wall()
	{
		now_ = now_seconds() - t0_;
		return now_;
	}
	uint64_t packets() const { return packets_; }
	uint64_t bytes_read() const { return base_ + buf_.size(); }
	size_t spacing() const { return spacing_; }
	uint64_t skipped() const { return skipped_; }
	uint64_t duplicates() const { return duplicates_; }
	uint64_t count(int priority) const;
	uint64_t count_of(Check c) const;
	bool clock_found() const { return clock_pid_ >= 0; }

	// Section PIDs: the module filters them; for files the feed stops after each of
	// their packets so that what the module finds is timed at that packet.
	std::vector<uint16_t> new_section_pids; // to start filters for
	std::set<uint16_t> section_pids;
	std::function<void(uint64_t)> on_section_packet;
	void add_section_pid(uint16_t pid, const std::string &table)
	{
		if (section_pids.insert(pid).second) {
			new_section_pids.push_back(pid);
			tables_[pid] = table;
		}
	}
	std::string table_of(uint16_t pid) const
	{
		auto it = tables_.find(pid);
		return it == tables_.end() ? "" : it->second;
	}

	nlohmann::json json(const std::string &input) const;
	std::string text(const std::string &input) const;

      private:
	void frame(bool last);
	void intake(const uint8_t *p, uint64_t off, int kind);
	void packet(const uint8_t *p, uint64_t off, double t);
	void pcr(PidState &st, uint16_t pid, const uint8_t *p, uint64_t off, double t);
	void clock(uint16_t pid, const uint8_t *p, uint64_t off);
	double time_of(uint64_t off);
	void error(Check c, int pid, const char *cause, double t);
	void occur(Gap &g, double limit, Check c, int pid, const char *cause, double t);
	void expire(Gap &g, double limit, Check c, int pid, const char *cause, double t);
	void apply_pat(const std::vector<Bytes> &secs, double t);
	void apply_pmt(uint16_t pid, const Bytes &sec, double t);
	void refresh_refs(double t);
	double limit_of(Check c) const;
	void interval_json(Check c, nlohmann::json &out) const;

	bool live_;
	double pid_timeout_;
	double t0_ = now_seconds();
	double now_ = 0;
	double last_t_ = 0;
	std::vector<PidState> pids_;
	std::map<std::tuple<int, int, std::string>, Item> items_;
	std::map<uint16_t, std::string> tables_;
	Gap pat_gap_;
	bool cat_seen_ = false;

	// Files: packets read and not yet judged, and what the module found, by offset.
	enum Kind : int { kPacket, kBadSync, kLostSync };
	struct Waiting {
		uint64_t off;
		int kind;
		uint8_t p[kTsPacket];
	};
	std::deque<Waiting> waiting_;
	struct Event {
		uint64_t at;
		uint16_t pid;
		uint64_t crc_errors; // 0: a section
		Bytes sec;
	};
	std::deque<Event> events_;
	// Stream time at the clock PID's PCRs: (offset, time).
	std::deque<std::pair<uint64_t, double>> anchors_;
	TableCollector pat_;
	std::map<uint16_t, std::vector<uint16_t>> program_es_; // program -> its PIDs
	std::map<uint16_t, uint16_t> program_pmt_;             // program -> PMT PID

	// Framing.
	std::vector<uint8_t> buf_;
	uint64_t base_ = 0; // stream offset of buf_[0]
	bool synced_ = false;
	bool ever_synced_ = false;
	size_t spacing_ = kTsPacket;
	uint64_t packets_ = 0;
	uint64_t skipped_ = 0;
	uint64_t disturb_ = 0;
	uint64_t duplicates_ = 0;

	// The PCR clock of files.
	int clock_pid_ = -1;
	int64_t clock_pcr_ = 0;
	uint64_t clock_off_ = 0;
	double clock_t_ = 0;
	double rate_ = 0; // bytes per 27 MHz tick, between the last two regular PCRs
};

void Checker::error(Check c, int pid, const char *cause, double t)
{
	Item &it = items_[std::make_tuple(static_cast<int>(c), pid, std::string(cause))];
	if (it.count == 0)
		it.first = t;
	it.count++;
	it.last = t;
}

void Checker::occur(Gap &g, double limit, Check c, int pid, const char *cause, double t)
{
	if (g.armed) {
		const double iv = t - g.last;
		g.max = std::max(g.max, iv);
		if (iv > limit && !g.counted)
			error(c, pid, cause, g.last + limit);
	}
	g.armed = true;
	g.counted = false;
	g.last = t;
}

void Checker::expire(Gap &g, double limit, Check c, int pid, const char *cause, double t)
{
	if (!g.armed || t - g.last <= limit)
		return;
	g.max = std::max(g.max, t - g.last);
	if (!g.counted)
		error(c, pid, cause, g.last + limit);
	g.counted = true;
}

void Checker::tick(double t)
{
	expire(pat_gap_, kPatLimitS, kPat, kPidPat, "interval", t);
	for (uint16_t pid = 0; pid <= kPidMax; pid++) {
		PidState &st = pids_[pid];
		if (st.pmt_pid)
			expire(st.pmt_gap, kPmtLimitS, kPmt, pid, "interval", t);
		if (st.es_ref)
			expire(st.pid_gap, pid_timeout_, kPidErr, pid, "absent", t);
	}
}

void Checker::close(double t)
{
	tick(t);
}

// The time of an offset between two PCRs of the clock PID, by its byte position between
// them; past the last one (extrapolate), at the last rate. Never before a time given out.
double Checker::time_of(uint64_t off)
{
	while (anchors_.size() > 1 && anchors_[1].first <= off)
		anchors_.pop_front();
	double t = 0;
	if (anchors_.empty()) {
		t = 0;
	} else if (off <= anchors_[0].first) {
		t = anchors_[0].second;
	} else if (anchors_.size() > 1) {
		const auto &a = anchors_[0], &b = anchors_[1];
		t = a.second + (b.second - a.second) * static_cast<double>(off - a.first) /
		                       static_cast<double>(b.first - a.first);
	} else if (rate_ > 0) {
		t = anchors_[0].second +
		    static_cast<double>(off - anchors_[0].first) / rate_ / kTicks;
	} else {
		t = anchors_[0].second;
	}
	return std::max(t, last_t_);
}

void Checker::intake(const uint8_t *p, uint64_t off, int kind)
{
	if (live_) {
		if (kind == kLostSync) {
			disturb_++;
			error(kSyncLoss, -1, "sync", now_);
			return;
		}
		if (kind == kBadSync)
			error(kSyncByte, -1, "sync_byte", now_);
		packet(p, off, now_);
		return;
	}
	if (kind != kLostSync && !ts_tei(p) && packet_pcr(p) >= 0)
		clock(ts_pid(p), p, off);
	if (kind != kLostSync && on_section_packet && section_pids.count(ts_pid(p)))
		on_section_packet(off + kTsPacket);
	waiting_.emplace_back();
	Waiting &w = waiting_.back();
	w.off = off;
	w.kind = kind;
	std::memcpy(w.p, p, kTsPacket);
}

void Checker::advance(uint64_t upto, bool flush)
{
	for (;;) {
		const bool have_packet = !waiting_.empty() && waiting_.front().off < upto;
		const bool have_event = !events_.empty() && events_.front().at <= upto;
		// A finding at offset X came from the bytes before X: it goes before the packet
		// at X.
		const bool event_first =
		        have_event && (!have_packet || events_.front().at <= waiting_.front().off);
		if (!have_packet && !have_event)
			return;
		const uint64_t off = event_first ? events_.front().at : waiting_.front().off;
		// Known times: up to the last PCR of the clock PID. A stream without PCRs
		// for a long stretch is judged at the last rate rather than held.
		const bool known = !anchors_.empty() && off <= anchors_.back().first;
		if (!known && !flush && waiting_.size() <= kMaxWaiting)
			return;
		const double t = time_of(off);
		if (event_first) {
			const Event e = std::move(events_.front());
			events_.pop_front();
			if (e.crc_errors)
				crc_errors(e.pid, e.crc_errors, t);
			else
				section(e.pid, e.sec, t);
			continue;
		}
		const Waiting &w = waiting_.front();
		if (w.kind == kLostSync) {
			disturb_++;
			error(kSyncLoss, -1, "sync", t);
		} else {
			if (w.kind == kBadSync)
				error(kSyncByte, -1, "sync_byte", t);
			packet(w.p, w.off, t);
		}
		waiting_.pop_front();
	}
}

// Sync as a receiver keeps it: acquired after kSyncAcquire sync bytes at one spacing,
// kept across one bad sync byte (a sync byte error; the packet is still read), lost at
// two in a row (a sync loss; the bytes up to the next acquisition are skipped).
void Checker::frame(bool last)
{
	size_t i = 0;
	const size_t n = buf_.size();
	while (i < n) {
		if (!synced_) {
			bool found = false;
			size_t j = i;
			for (; j < n && !found; j++) {
				if (buf_[j] != kTsSync)
					continue;
				bool undecided = false;
				for (size_t sp : kSpacings) {
					if (j + (kSyncAcquire - 1) * sp >= n) {
						undecided = true;
						continue;
					}
					int k = 1;
					while (k < kSyncAcquire && buf_[j + k * sp] == kTsSync)
						k++;
					if (k == kSyncAcquire) {
						spacing_ = sp;
						found = true;
						break;
					}
				}
				if (found || (undecided && !last))
					break; // found, or more bytes decide
			}
			if (last && !found)
				j = n;
			if (ever_synced_)
				skipped_ += j - i;
			i = j;
			if (!found)
				break; // what is left waits for more bytes
			synced_ = true;
			ever_synced_ = true;
		}
		if (n - i < kTsPacket || (n - i < spacing_ && !last))
			break; // a partial packet (at the end: cut short, the runner says so)
		if (buf_[i] != kTsSync) {
			if (i + spacing_ >= n && !last)
				break; // the next sync byte decides
			if (i + spacing_ < n && buf_[i + spacing_] != kTsSync) {
				synced_ = false;
				intake(&buf_[i], base_ + i, kLostSync);
				skipped_++;
				i++;
				continue;
			}
			intake(&buf_[i], base_ + i, kBadSync);
		} else {
			intake(&buf_[i], base_ + i, kPacket);
		}
		i += std::min(spacing_, n - i);
	}
	buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i));
	base_ += i;
	if (last) {
		base_ += buf_.size();
		buf_.clear();
	}
}

void Checker::clock(uint16_t pid, const uint8_t *p, uint64_t off)
{
	const int64_t v = packet_pcr(p);
	if (clock_pid_ < 0) {
		clock_pid_ = pid;
		clock_pcr_ = v;
		clock_off_ = off;
		clock_t_ = 0;
		anchors_.emplace_back(off, clock_t_);
		return;
	}
	if (pid != clock_pid_)
		return;
	const int64_t d = (v - clock_pcr_ + kPcrWrap) % kPcrWrap;
	if (d == 0)
		return; // the same PCR again (a packet sent twice)
	const uint64_t dpos = off - clock_off_;
	if (d > 0 && d <= kPcrDiscLimit && !has_discontinuity(p)) {
		clock_t_ += static_cast<double>(d) / kTicks;
		rate_ = static_cast<double>(dpos) / static_cast<double>(d);
	} else if (rate_ > 0) {
		// A jump of the clock: the time runs on by the bytes at the last rate.
		clock_t_ += static_cast<double>(dpos) / rate_ / kTicks;
	}
	clock_pcr_ = v;
	clock_off_ = off;
	anchors_.emplace_back(off, clock_t_);
}

void Checker::pcr(PidState &st, uint16_t pid, const uint8_t *p, uint64_t off, double t)
{
	const int64_t v = packet_pcr(p);
	const bool di = has_discontinuity(p);
	bool regular = false;
	if (st.pcrs > 0) {
		const PcrPoint &prev = st.pcr[st.pcrs - 1];
		if (!di) {
			const int64_t d = (v - prev.pcr + kPcrWrap) % kPcrWrap;
			if (d > kPcrDiscLimit)
				error(kPcrDisc, pid, "jump", t);
			else
				regular = true;
		}
		// PCR accuracy of the previous PCR, against the straight line between its
		// neighbours: the rate of a constant-rate multiplex, from byte positions.
		if (regular && st.pcrs == 2 && st.pcr_regular && st.pcr[0].disturb == disturb_) {
			const PcrPoint &a = st.pcr[0], &b = st.pcr[1];
			const int64_t span = (v - a.pcr + kPcrWrap) % kPcrWrap;
			const double frac = static_cast<double>(b.pos - a.pos) /
			                    static_cast<double>(off - a.pos);
			const double expect = static_cast<double>(span) * frac;
			const double got =
			        static_cast<double>((b.pcr - a.pcr + kPcrWrap) % kPcrWrap);
			st.pcr_deviation = std::max(st.pcr_deviation, std::abs(got - expect));
			if (std::abs(got - expect) > kPcrAccuracyTicks)
				error(kPcrAcc, pid, "accuracy", b.t);
		}
	}
	if (di)
		st.pcr_gap.armed = false; // a new time base: no interval across it
	occur(st.pcr_gap, kPcrRepLimitS, kPcrRep, pid, "interval", t);
	const PcrPoint now{ v, off, disturb_, t };
	if (st.pcrs < 2) {
		st.pcr[st.pcrs++] = now;
		st.pcr_regular = st.pcrs == 2 && regular;
	} else {
		st.pcr[0] = st.pcr[1];
		st.pcr[1] = now;
		st.pcr_regular = regular;
	}
}

void Checker::packet(const uint8_t *p, uint64_t off, double t)
{
	packets_++;
	if (packets_ == 1) {
		// The PAT is awaited from the first packet on.
		pat_gap_.armed = true;
		pat_gap_.last = t;
	}
	const uint16_t pid = ts_pid(p);
	PidState &st = pids_[pid];
	if (ts_tei(p)) {
		// The header of a flagged packet cannot be trusted: nothing else is read from
		// it, and the PID's counter starts afresh with its next packet.
		error(kTei, pid, "tei", t);
		st.last_cc = -1;
		return;
	}
	last_t_ = t;

	// Continuity, but for null packets.
	if (pid != kPidNull) {
		const int cc = ts_cc(p);
		const bool payload = ts_has_payload(p);
		const bool checked = st.last_cc >= 0 && !has_discontinuity(p);
		const bool same_cc = checked && payload && cc == st.last_cc;
		bool duplicate = false;
		if (checked) {
			if (!payload) {
				if (cc != st.last_cc) {
					error(kCc, pid, "no_payload_step", t);
					disturb_++;
				}
			} else if (same_cc) {
				// The same packet may be sent twice; a third copy, or another
				// packet with the same counter, is an error.
				if (st.repeats == 0 && same_packet(st.last, p)) {
					duplicate = true;
					duplicates_++;
				} else {
					error(kCc, pid, "repeat", t);
				}
				disturb_++;
			} else if (cc != ((st.last_cc + 1) & 0x0F)) {
				error(kCc, pid, "jump", t);
				disturb_++;
			}
		}
		st.repeats = same_cc ? st.repeats + 1 : 0;
		st.last_cc = cc;
		std::memcpy(st.last, p, kTsPacket);
		if (duplicate)
			return; // read once
	}

	st.seen = t;
	if (st.es_ref)
		occur(st.pid_gap, pid_timeout_, kPidErr, pid, "absent", t);
	const bool scrambled = ts_scrambling(p) != 0;
	if (scrambled && pid != kPidNull) {
		if (pid == kPidPat)
			error(kPat, pid, "scrambled", t);
		if (st.pmt_pid)
			error(kPmt, pid, "scrambled", t);
		if (!cat_seen_)
			error(kCat, pid, "no_cat", t);
	}
	if (packet_pcr(p) >= 0)
		pcr(st, pid, p, off, t);

	// Time stamps of PES starts that are in clear.
	if (ts_pusi(p) && ts_has_payload(p)) {
		if (scrambled) {
			st.pts_gap.armed = false; // no time stamp to see: no interval across it
		} else {
			const size_t at = ts_payload_offset(p);
			const uint8_t *e = p + at;
			if (at + 14 <= kTsPacket && e[0] == 0 && e[1] == 0 && e[2] == 1) {
				const uint8_t sid = e[3];
				const bool av = (sid >= 0xC0 && sid <= 0xEF) ||
				                ((sid == 0xBD || sid == 0xFD) && st.av_type);
				if (av && !pes_header_plain(sid) && (e[7] & 0x80))
					occur(st.pts_gap, kPtsLimitS, kPts, pid, "interval", t);
			}
		}
	}
}

void Checker::apply_pat(const std::vector<Bytes> &secs, double t)
{
	std::map<uint16_t, uint16_t> progs;
	for (const Bytes &b : secs) {
		Bytes sec = b;
		if (!pat_validate(sec.data()))
			continue;
		uint8_t *prog;
		for (uint8_t n = 0; (prog = pat_get_program(sec.data(), n)) != nullptr; n++) {
			const uint16_t number = patn_get_program(prog);
			const uint16_t pid = patn_get_pid(prog);
			if (number == 0)
				add_section_pid(pid, "NIT");
			else
				progs[number] = pid;
		}
	}
	std::set<uint16_t> pmt_pids;
	for (auto &kv : progs)
		pmt_pids.insert(kv.second);
	for (uint16_t pid = 0; pid <= kPidMax; pid++) {
		PidState &st = pids_[pid];
		const bool named = pmt_pids.count(pid) != 0;
		if (named && !st.pmt_pid) {
			st.pmt_gap = Gap{};
			st.pmt_gap.tail = true;
			st.pmt_gap.armed = true;
			st.pmt_gap.last = t;
			add_section_pid(pid, "PMT");
		}
		st.pmt_pid = named;
	}
	// Programs gone from the PAT no longer name their streams.
	for (auto it = program_es_.begin(); it != program_es_.end();)
		it = progs.count(it->first) ? std::next(it) : program_es_.erase(it);
	program_pmt_ = progs;
	refresh_refs(t);
}

void Checker::apply_pmt(uint16_t pid, const Bytes &b, double t)
{
	Bytes sec = b;
	if (section_length(sec) > sec.size() || !pmt_validate(sec.data()))
		return;
	const uint16_t program = psi_get_tableidext(sec.data());
	auto pp = program_pmt_.find(program);
	if (pp == program_pmt_.end() || pp->second != pid)
		return;
	std::vector<uint16_t> es;
	uint8_t *e;
	for (uint8_t n = 0; (e = pmt_get_es(sec.data(), n)) != nullptr; n++) {
		const uint16_t epid = pmtn_get_pid(e);
		es.push_back(epid);
		pids_[epid].av_type = av_stream_type(pmtn_get_streamtype(e), pmtn_get_descs(e));
	}
	auto known = program_es_.find(program);
	if (known != program_es_.end() && known->second == es)
		return; // the same streams as before
	program_es_[program] = es;
	refresh_refs(t);
}

// The PIDs the current PMTs name are watched for presence from t on.
void Checker::refresh_refs(double t)
{
	std::set<uint16_t> named;
	for (auto &kv : program_es_)
		named.insert(kv.second.begin(), kv.second.end());
	for (uint16_t p = 0; p <= kPidMax; p++) {
		PidState &st = pids_[p];
		const bool ref = named.count(p) != 0;
		if (ref && !st.es_ref) {
			st.pid_gap = Gap{};
			st.pid_gap.tail = true;
			st.pid_gap.armed = true;
			st.pid_gap.last = std::max(t, st.seen);
		}
		st.es_ref = ref;
	}
}

void Checker::section(uint16_t pid, const Bytes &sec, double t)
{
	if (sec.size() < 3)
		return;
	const uint8_t tid = sec[0];
	if (pid == kPidPat) {
		if (tid != kTablePat) {
			error(kPat, pid, "table_id", t);
			return;
		}
		occur(pat_gap_, kPatLimitS, kPat, pid, "interval", t);
		if (pat_.add(sec)) {
			std::vector<Bytes> secs;
			for (auto &kv : pat_.sections)
				secs.push_back(kv.second);
			apply_pat(secs, t);
		}
		return;
	}
	if (pid == kPidCat) {
		if (tid == kTableCat)
			cat_seen_ = true;
		else
			error(kCat, pid, "table_id", t);
		return;
	}
	if (pid == kPidTot && tid == kTableTot) {
		// A short-form section that has a CRC: the SoC's check passes it by.
		const size_t len = section_length(sec);
		if (len < 3 + PSI_CRC_SIZE || len > sec.size() || !psi_check_crc(sec.data()))
			error(kCrc, pid, "crc", t);
		return;
	}
	PidState &st = pids_[pid];
	if (st.pmt_pid && tid == kTablePmt) {
		occur(st.pmt_gap, kPmtLimitS, kPmt, pid, "interval", t);
		apply_pmt(pid, sec, t);
	}
}

uint64_t Checker::count_of(Check c) const
{
	uint64_t n = 0;
	for (auto &kv : items_)
		if (std::get<0>(kv.first) == c)
			n += kv.second.count;
	return n;
}

uint64_t Checker::count(int priority) const
{
	uint64_t n = 0;
	for (int c = 0; c < kCheckCount; c++)
		if (kDefs[c].priority == priority)
			n += count_of(static_cast<Check>(c));
	return n;
}

double Checker::limit_of(Check c) const
{
	switch (c) {
	case kPat:
		return kPatLimitS;
	case kPmt:
		return kPmtLimitS;
	case kPidErr:
		return pid_timeout_;
	case kPcrRep:
		return kPcrRepLimitS;
	case kPts:
		return kPtsLimitS;
	default:
		return -1;
	}
}

// The largest interval seen per PID, for the checks that watch one.
void Checker::interval_json(Check c, nlohmann::json &out) const
{
	out = nlohmann::json::array();
	if (c == kPat) {
		if (pat_gap_.max >= 0)
			out.push_back({ { "pid", kPidPat }, { "max_interval_s", pat_gap_.max } });
		return;
	}
	for (uint16_t pid = 0; pid <= kPidMax; pid++) {
		const PidState &st = pids_[pid];
		const Gap *g = c == kPmt      ? &st.pmt_gap
		               : c == kPidErr ? &st.pid_gap
		               : c == kPcrRep ? &st.pcr_gap
		               : c == kPts    ? &st.pts_gap
		                              : nullptr;
		if (g && g->max >= 0)
			out.push_back({ { "pid", pid }, { "max_interval_s", g->max } });
	}
}

nlohmann::json Checker::json(const std::string &input) const
{
	nlohmann::json j;
	j["input"] = input;
	j["time_base"] = live_ ? "wall_clock" : "pcr";
	j["duration_s"] = now();
	j["packets"] = packets_;
	j["packet_size"] = spacing_;
	j["sync_skipped_bytes"] = skipped_;
	j["duplicates"] = duplicates_;
	j["priority1_errors"] = count(1);
	j["priority2_errors"] = count(2);
	j["checks"] = nlohmann::json::array();
	for (int c = 0; c < kCheckCount; c++) {
		const CheckDef &d = kDefs[c];
		nlohmann::json cj;
		cj["number"] = d.number;
		cj["name"] = d.name;
		cj["key"] = d.key;
		cj["priority"] = d.priority;
		cj["count"] = count_of(static_cast<Check>(c));
		const double limit = limit_of(static_cast<Check>(c));
		cj["limit_s"] = limit >= 0 ? nlohmann::json(limit) : nlohmann::json(nullptr);
		cj["items"] = nlohmann::json::array();
		for (auto &kv : items_) {
			if (std::get<0>(kv.first) != c)
				continue;
			const int pid = std::get<1>(kv.first);
			nlohmann::json it;
			it["pid"] = pid >= 0 ? nlohmann::json(pid) : nlohmann::json(nullptr);
			const bool tabled = c == kPat || c == kPmt || c == kCrc ||
			                    (c == kCat && pid == kPidCat);
			const std::string table =
			        tabled && pid >= 0 ? table_of(static_cast<uint16_t>(pid)) : "";
			it["table"] =
			        table.empty() ? nlohmann::json(nullptr) : nlohmann::json(table);
			it["cause"] = std::get<2>(kv.first);
			it["count"] = kv.second.count;
			it["first_s"] = kv.second.first;
			it["last_s"] = kv.second.last;
			cj["items"].push_back(it);
		}
		if (limit >= 0)
			interval_json(static_cast<Check>(c), cj["intervals"]);
		if (c == kPcrAcc) {
			cj["limit_ns"] = kPcrAccuracyTicks / kTicks * 1e9;
			cj["deviations"] = nlohmann::json::array();
			for (uint16_t pid = 0; pid <= kPidMax; pid++)
				if (pids_[pid].pcr_deviation >= 0)
					cj["deviations"].push_back(
					        { { "pid", pid },
					          { "max_deviation_ns",
					            pids_[pid].pcr_deviation / kTicks * 1e9 } });
		}
		j["checks"].push_back(cj);
	}
	return j;
}

std::string Checker::text(const std::string &input) const
{
	const nlohmann::json j = json(input);
	std::string out =
	        fmt::format("check of {}: {} packets of {} bytes, {:.3f} s ({})\n", input, packets_,
	                    spacing_, now(), live_ ? "wall clock" : "PCR clock");
	int priority = 0;
	for (const nlohmann::json &c : j["checks"]) {
		if (c["priority"] != priority) {
			priority = c["priority"];
			out += fmt::format("priority {}\n", priority);
		}
		std::string row =
		        fmt::format("  {:<5} {:<34} {:>7}", c["number"].get<std::string>(),
		                    c["name"].get<std::string>(), c["count"].get<uint64_t>());
		if (!c["limit_s"].is_null()) {
			double mx = -1;
			for (const nlohmann::json &iv : c["intervals"])
				mx = std::max(mx, iv["max_interval_s"].get<double>());
			row += fmt::format("  limit {:g} s", c["limit_s"].get<double>());
			if (mx >= 0)
				row += fmt::format(", largest interval {:.3f} s", mx);
		}
		if (c.contains("deviations")) {
			double mx = -1;
			for (const nlohmann::json &dv : c["deviations"])
				mx = std::max(mx, dv["max_deviation_ns"].get<double>());
			row += fmt::format("  limit {:g} ns", c["limit_ns"].get<double>());
			if (mx >= 0)
				row += fmt::format(", largest deviation {:.0f} ns", mx);
			if (mx > kVariableRateNs)
				row += " (the multiplex's rate varies: meaningful at a constant "
				       "rate only)";
		}
		out += fmt::format("{}\n", row);
		for (const nlohmann::json &it : c["items"]) {
			std::string where =
			        it["pid"].is_null()
			                ? std::string("stream")
			                : fmt::format("PID {}", pid_str(it["pid"].get<uint16_t>()));
			if (!it["table"].is_null())
				where = fmt::format("{} {}", where, it["table"].get<std::string>());
			std::string line = fmt::format(
			        "        {:<18} {:<16} {:>7}  {:.3f} s .. {:.3f} s", where,
			        it["cause"].get<std::string>(), it["count"].get<uint64_t>(),
			        it["first_s"].get<double>(), it["last_s"].get<double>());
			if (!c["limit_s"].is_null() && !it["pid"].is_null())
				for (const nlohmann::json &iv : c["intervals"])
					if (iv["pid"] == it["pid"])
						line += fmt::format(
						        "  largest interval {:.3f} s",
						        iv["max_interval_s"].get<double>());
			out += fmt::format("{}\n", line);
		}
	}
	const uint64_t p1 = count(1), p2 = count(2);
	out += fmt::format("priority 1: {}; priority 2: {}\n",
	                   p1 ? fmt::format("{} error{}", p1, p1 == 1 ? "" : "s") : "no error",
	                   p2 ? fmt::format("{} error{}", p2, p2 == 1 ? "" : "s") : "no error");
	return out;
}

// The input as the runner reads it, each chunk passing through the checker first.
class CheckedInput : public Input
{
      public:
	CheckedInput(std::unique_ptr<Input> in, Checker &c) : in_(std::move(in)), c_(c)
	{
		live_ = in_->live();
		size_ = in_->size();
		name_ = in_->name();
	}
	size_t read(uint8_t *buf, size_t max, int timeout_ms) override
	{
		const size_t n = in_->read(buf, max, timeout_ms);
		eof_ = in_->eof();
		datagrams = in_->datagrams;
		rtp_gaps = in_->rtp_gaps;
		if (n)
			c_.bytes(buf, n);
		else if (eof_)
			c_.end_of_input(); // before the runner ends: the packets held back count
		return n;
	}

      private:
	std::unique_ptr<Input> in_;
	Checker &c_;
};

// The section channels of demux 0 by PID, with the CRC errors counted so far.
struct CrcWatch {
	uint32_t handle;
	uint16_t pid;
	uint64_t seen = 0;
};

// Waits until the engine has taken everything fed and the module has delivered what the
// section channels hold. Only the channels of the check's filters are looked at, and
// briefly: this runs after every packet of a section PID.
void settle(Session &s, const std::vector<CrcWatch> &watch, bool all_watched)
{
	if (!all_watched) {
		s.settle();
		return;
	}
	zo_sim_drain();
	const double deadline = now_seconds() + 30;
	for (;;) {
		bool busy = false;
		for (const CrcWatch &w : watch) {
			ZoSimChannelInfo info{};
			if (zo_sim_channel_info(w.handle, &info) == 0 && info.bExists &&
			    info.bOpen && (info.u32PiecesPending || info.u32PiecesAcquired)) {
				busy = true;
				break;
			}
		}
		if (!busy || now_seconds() > deadline)
			return;
		std::this_thread::sleep_for(std::chrono::microseconds(20));
	}
}

bool find_channel(uint16_t pid, uint32_t &handle)
{
	for (uint32_t c = 0; c < kChannelsPerDemux; c++) {
		ZoSimChannelInfo info{};
		if (zo_sim_channel_info(kChannelHandleBase + c, &info) != 0 || !info.bExists)
			continue;
		if (info.u32DmxId == 0 && info.u32Pid == pid &&
		    info.stAttr.enChannelType == kChanSection) {
			handle = kChannelHandleBase + c;
			return true;
		}
	}
	return false;
}

} // namespace

int cmd_check(const CommonOpts &o, const CheckArgs &a)
{
	if (a.interval_s < 0)
		usage_error("--interval must be at least 0");
	if (a.pid_timeout_s <= 0)
		usage_error("--pid-timeout must be above 0");
	std::unique_ptr<Input> raw = Input::open(o.input);
	const bool live = raw->live();
	Checker ck(live, a.pid_timeout_s);
	CheckedInput in(std::move(raw), ck);
	Session s(o.verbose, live);
	// The summaries are the checker's own, not the runner's packet lines.
	CommonOpts ro = o;
	ro.interval_s = 0;
	Runner r(in, s, ro);

	// Section filters, CRC checked by the SoC, for every table that has a CRC.
	ck.add_section_pid(kPidPat, "PAT");
	ck.add_section_pid(kPidCat, "CAT");
	ck.add_section_pid(kPidNit, "NIT");
	ck.add_section_pid(0x0011, "SDT/BAT");
	ck.add_section_pid(0x0012, "EIT");
	ck.add_section_pid(kPidTot, "TOT");
	std::map<int, uint16_t> filter_pid;
	std::vector<CrcWatch> crc;
	bool all_watched = true;
	auto start_filters = [&]() {
		while (!ck.new_section_pids.empty()) {
			const uint16_t pid = ck.new_section_pids.front();
			ck.new_section_pids.erase(ck.new_section_pids.begin());
			filter_pid[s.start_section(pid, SectionMatch{}, 0, true)] = pid;
			uint32_t h = 0;
			if (find_channel(pid, h))
				crc.push_back({ h, pid, 0 });
			else
				all_watched = false;
		}
	};
	start_filters();

	// What the module found: for files, once it has had every byte before the offset
	// (judged in stream order with the packets); for live inputs, now.
	uint64_t collected_to = 0;
	auto collect = [&](uint64_t at) {
		// A split behind the last point (a packet the pass held across a chunk) is
		// taken at that point: the module has had those bytes already.
		at = std::max(at, collected_to);
		collected_to = at;
		const double t = live ? ck.wall() : 0;
		for (const Delivery &d : s.take()) {
			auto it = filter_pid.find(d.id);
			if (it == filter_pid.end())
				continue;
			if (live)
				ck.section(it->second, d.data, t);
			else
				ck.module_section(it->second, d.data, at);
		}
		for (CrcWatch &w : crc) {
			ZoSimChannelInfo info{};
			if (zo_sim_channel_info(w.handle, &info) != 0 || !info.bExists ||
			    info.u32CrcErrors <= w.seen)
				continue;
			if (live)
				ck.crc_errors(w.pid, info.u32CrcErrors - w.seen, t);
			else
				ck.module_crc(w.pid, info.u32CrcErrors - w.seen, at);
			w.seen = info.u32CrcErrors;
		}
		if (!live)
			ck.advance(at);
		start_filters();
	};

	// Files: the feed stops after each packet of a section PID.
	if (!live) {
		ck.on_section_packet = [&](uint64_t end) { r.splits.push_back(end); };
		r.on_split = [&](uint64_t at) {
			settle(s, crc, all_watched);
			collect(at);
		};
	}

	double next_summary = a.interval_s;
	uint64_t summary_bytes = 0;
	double summary_at = 0;
	auto summary = [&](double t) {
		ZoSimCounters soc{};
		zo_sim_counters(&soc);
		const double span = t - summary_at;
		const uint64_t b = ck.bytes_read();
		const uint64_t rate =
		        span > 0 ? static_cast<uint64_t>(static_cast<double>(b - summary_bytes) *
		                                         8 / span)
		                 : 0;
		const uint64_t drops = soc.u64DropRingFull + in.rtp_gaps;
		if (o.json) {
			nlohmann::json j{ { "time_s", t },
				          { "packets", ck.packets() },
				          { "bitrate", rate },
				          { "cc_errors", ck.count_of(kCc) },
				          { "drops", drops },
				          { "priority1_errors", ck.count(1) },
				          { "priority2_errors", ck.count(2) } };
			fmt::print("{}\n", nlohmann::json{ { "interval", j } }.dump());
		} else {
			fmt::print("{:.1f} s: {} packets, {:.2f} Mb/s, CC errors {}, drops {}, "
			           "priority 1 errors {}, priority 2 errors {}\n",
			           t, ck.packets(), static_cast<double>(rate) / 1e6,
			           ck.count_of(kCc), drops, ck.count(1), ck.count(2));
		}
		std::fflush(stdout);
		summary_bytes = b;
		summary_at = t;
	};

	while (r.step()) {
		if (!live) {
			settle(s, crc, all_watched);
			collect(r.bytes());
		} else {
			collect(0);
			const double t = ck.now();
			if (a.interval_s > 0 && t >= next_summary) {
				summary(t);
				while (next_summary <= t)
					next_summary += a.interval_s;
			}
		}
		ck.tick(ck.now());
	}
	r.finish();
	ck.end_of_input();
	s.settle();
	collect(UINT64_MAX);
	if (!live)
		ck.advance(UINT64_MAX, true);
	verbose_status(o);
	s.stop_all();
	r.check_ts();
	ck.close(ck.now());

	if (o.json)
		fmt::print("{}\n", ck.json(in.name()).dump());
	else
		fmt::print("{}", ck.text(in.name()));
	if (!ck.clock_found() && !live)
		fmt::print(stderr,
		           "zodemux check: no PCR in the input: every packet is at time 0\n");
	std::fflush(stdout);
	return ck.count(1) ? kExitStream : kExitOk;
}

} // namespace zodemux
