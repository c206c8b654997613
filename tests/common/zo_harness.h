// Helpers of the reliability harnesses (fault sweep, bad streams, soak, races): a sink
// that records what reaches the consumer, pushing a stream through an injection buffer,
// waiting until the engine and the pump are idle, a snapshot of everything the module
// and the sim hold so that a harness can prove nothing is left behind, and an in-order
// comparison of what arrived with what should have.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"
#include "zo_ktest.h"
#include "zo_sim.h"

#include <zodemux/demux_user.h>

namespace zoh
{

using zotest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr u32 kKindUser = 100; // a delivery through the consumer's DmxUserDataCb

// What reached the consumer, per filter id and callback kind, in arrival order.
class Sink
{
      public:
	void add(s32 id, u32 kind, const u8 *data, u32 len)
	{
		{
			std::lock_guard<std::mutex> g(m_);
			Bytes b;
			if (data && len)
				b.assign(data, data + len);
			log_[{ id, kind }].push_back(std::move(b));
			total_++;
		}
		cv_.notify_all();
	}
	std::vector<Bytes> of(s32 id, u32 kind = kKindUser)
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = log_.find({ id, kind });
		return it == log_.end() ? std::vector<Bytes>() : it->second;
	}
	size_t count(s32 id, u32 kind = kKindUser)
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = log_.find({ id, kind });
		return it == log_.end() ? 0 : it->second.size();
	}
	size_t total()
	{
		std::lock_guard<std::mutex> g(m_);
		return total_;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(m_);
		log_.clear();
		total_ = 0;
	}
	// Waits until at least n deliveries of (id, kind) arrived; false after the bound.
	bool wait_count(s32 id, u32 kind, size_t n, unsigned timeout_ms)
	{
		std::unique_lock<std::mutex> lk(m_);
		return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
			auto it = log_.find({ id, kind });
			return it != log_.end() && it->second.size() >= n;
		});
	}

      private:
	std::mutex m_;
	std::condition_variable cv_;
	std::map<std::pair<s32, u32>, std::vector<Bytes>> log_;
	size_t total_ = 0;
};

inline Sink &sink()
{
	static Sink s;
	return s;
}

// The consumer's data callback.
inline s32 user_cb(s32 id, u8 *data, u32 len)
{
	sink().add(id, kKindUser, data, len);
	return 0;
}

// A FltCallback of the filter service's own: records every kind; 0 asks for the copy.
inline s32 flt_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	sink().add(id, kind, data, len);
	return 0;
}

// Pushes ts into injection buffer buf in pieces of `chunk` bytes, offering a refused
// piece again. Gives up after max_refusals refusals in a row. Returns the bytes taken,
// which are always a prefix of ts (a refused piece is offered again before the next).
inline size_t push(u32 buf, const Bytes &ts, size_t chunk, unsigned max_refusals = 40)
{
	size_t off = 0;
	unsigned refusals = 0;
	while (off < ts.size()) {
		const size_t n = std::min(chunk, ts.size() - off);
		const s32 got = ZO_TS_PutBuffer(buf, ts.data() + off, static_cast<u32>(n));
		if (got < 0 || static_cast<size_t>(got) > n) {
			ADD_FAILURE()
			        << "ZO_TS_PutBuffer returned " << got << " for " << n << " bytes";
			return off;
		}
		if (got == 0) {
			if (++refusals >= max_refusals)
				return off;
			continue;
		}
		refusals = 0;
		off += static_cast<size_t>(got);
	}
	return off;
}

// Pieces the given channels hold that the pump has not yet given back (pending or
// acquired), plus pieces acquired anywhere.
inline u32 pieces_held(const std::vector<u32> &channels)
{
	u32 n = 0;
	for (u32 h : channels) {
		ZoSimChannelInfo info;
		std::memset(&info, 0, sizeof(info));
		if (zo_sim_channel_info(h, &info) == 0 && info.bExists)
			n += info.u32PiecesPending + info.u32PiecesAcquired;
	}
	ZoSimLive live;
	zo_sim_live(&live);
	return n + live.u32PiecesAcquired;
}

// Waits until the engine has processed everything committed and the channels have
// held no piece over several polls in a row (the pump has delivered and released
// everything), or the bound passes. Returns true when idle.
inline bool wait_idle(const std::vector<u32> &channels, unsigned timeout_ms = 5000)
{
	zo_sim_drain();
	const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	int quiet = 0;
	while (Clock::now() < end) {
		quiet = pieces_held(channels) == 0 ? quiet + 1 : 0;
		if (quiet >= 3)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

// Everything the module and the sim hold that must be gone after a shutdown.
struct Holdings {
	size_t kmem = 0;
	u32 mappings = 0;
	u32 buffers = 0;
	ZoSimLive live{};
	size_t threads = 0;
};

inline Holdings holdings()
{
	Holdings h;
	h.kmem = zo_kmem_live();
	h.mappings = zo_sim_live_mappings();
	h.buffers = zo_sim_live_buffers();
	zo_sim_live(&h.live);
	h.threads = zo_kthread_live(nullptr);
	return h;
}

// Describes what is held beyond `base` (empty when nothing is). The service's threads
// are given a bound to end, as a thread's exit follows the shutdown that stops it.
inline std::string left_behind(const Holdings &base)
{
	(void)zo_kthread_wait_live(nullptr, base.threads, 5000);
	const Holdings now = holdings();
	std::ostringstream o;
	auto cmp = [&o](const char *what, size_t was, size_t is) {
		if (is != was)
			o << what << " " << was << " -> " << is << "; ";
	};
	cmp("module memory blocks", base.kmem, now.kmem);
	cmp("device mappings", base.mappings, now.mappings);
	// Device buffers are not compared: the driver's pool, made at its first Init, stays
	// with the driver; every other buffer belongs to an object counted below.
	cmp("channels", base.live.u32Channels, now.live.u32Channels);
	cmp("filters", base.live.u32Filters, now.live.u32Filters);
	cmp("TS buffers", base.live.u32TsBuffers, now.live.u32TsBuffers);
	cmp("record channels", base.live.u32RecChannels, now.live.u32RecChannels);
	cmp("PCR channels", base.live.u32PcrChannels, now.live.u32PcrChannels);
	cmp("descramblers", base.live.u32Descramblers, now.live.u32Descramblers);
	cmp("pieces acquired", base.live.u32PiecesAcquired, now.live.u32PiecesAcquired);
	cmp("record stretches acquired", base.live.u32RecStretchesAcquired,
	    now.live.u32RecStretchesAcquired);
	cmp("kernel threads", base.threads, now.threads);
	return o.str();
}

// Drops the sim counters could show, all kinds that lose a unit of data.
inline u64 sim_drops()
{
	ZoSimCounters c;
	std::memset(&c, 0, sizeof(c));
	zo_sim_counters(&c);
	return c.u64DropRingFull;
}

// Compares what arrived with what should have, in order. `got` must be an in-order
// subsequence of `want` (nothing foreign, repeated, reordered or corrupted); *missing is
// set to the number of wanted units that did not arrive. Returns a description of the
// first departure, empty when got fits.
inline std::string subsequence(const std::vector<Bytes> &got, const std::vector<Bytes> &want,
                               size_t *missing)
{
	size_t j = 0;
	for (size_t i = 0; i < got.size(); i++) {
		while (j < want.size() && want[j] != got[i])
			j++;
		if (j == want.size()) {
			std::ostringstream o;
			o << "delivery " << i << " of " << got.size() << " (" << got[i].size()
			  << " bytes) is not one of the units still due, in order";
			*missing = want.size() > got.size() ? want.size() - got.size() : 0;
			return o.str();
		}
		j++;
	}
	*missing = want.size() - got.size();
	return std::string();
}

// The kernel log from message `from` on, one message a line, for failure reports.
inline std::string klog_since(size_t from, size_t max_lines = 40)
{
	std::ostringstream o;
	char buf[512];
	const size_t n = zo_klog_count();
	for (size_t i = from; i < n && i < from + max_lines; i++) {
		const int level = zo_klog_get(i, buf, sizeof(buf));
		o << "  [" << level << "] " << buf;
		if (!*buf || buf[std::strlen(buf) - 1] != '\n')
			o << "\n";
	}
	if (n > from + max_lines)
		o << "  ... " << (n - from - max_lines) << " more\n";
	return o.str();
}

// Error-level messages logged from message `from` on.
inline size_t klog_errors_since(size_t from)
{
	char buf[512];
	size_t n = 0;
	for (size_t i = from; i < zo_klog_count(); i++)
		if (zo_klog_get(i, buf, sizeof(buf)) == 3)
			n++;
	return n;
}

// Sections with a sequence number: a long-form section of table id tid whose table id
// extension is the sequence number (mod 65536) and whose body carries it in full, so
// that every section of a stream is distinct and a reader can tell its place.
inline Bytes seq_section(u8 tid, u32 seq, size_t body_len)
{
	Bytes body(body_len < 4 ? 4 : body_len);
	body[0] = static_cast<u8>(seq >> 24);
	body[1] = static_cast<u8>(seq >> 16);
	body[2] = static_cast<u8>(seq >> 8);
	body[3] = static_cast<u8>(seq);
	for (size_t k = 4; k < body.size(); k++)
		body[k] = static_cast<u8>(seq * 7 + k);
	return zotest::make_section(tid, static_cast<u16>(seq), body, static_cast<u8>(seq & 0x1F));
}

// The sequence number seq_section wrote; ~0u when the section is too short.
inline u32 seq_of(const Bytes &section)
{
	if (section.size() < 12)
		return ~0u;
	return (static_cast<u32>(section[8]) << 24) | (static_cast<u32>(section[9]) << 16) |
	       (static_cast<u32>(section[10]) << 8) | section[11];
}

} // namespace zoh
