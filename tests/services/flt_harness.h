// Helpers of the filter-service and consumer suites: a recorder for callbacks, the
// feeding of injection buffers, waiting until the pump has delivered everything, and
// streams of sections for the match tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ts_build.h"
#include "unf_demux.h"
#include "zo_filter.h"
#include "zo_filter_match.h"
#include "zo_ktest.h"
#include "zo_sim.h"

#include <zodemux/demux_user.h>

namespace flt
{

using zotest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr u32 kKindUser = 100; // a delivery to the consumer's DmxUserDataCb

struct Delivery {
	s32 id;
	u32 kind;
	u32 aux;
	Bytes data;
	const u8 *ptr; // where the data was offered
	Clock::time_point when;
};

// Every callback of the suites records here; tests wait on it.
class Recorder
{
      public:
	void add(s32 id, u32 kind, u32 aux, const u8 *data, u32 len)
	{
		Delivery d{ id, kind, aux, Bytes(), data, Clock::now() };
		if (data && len)
			d.data.assign(data, data + len);
		{
			std::lock_guard<std::mutex> g(m_);
			log_.push_back(std::move(d));
		}
		cv_.notify_all();
	}
	std::vector<Delivery> all()
	{
		std::lock_guard<std::mutex> g(m_);
		return log_;
	}
	std::vector<Delivery> of(s32 id, u32 kind)
	{
		std::vector<Delivery> out;
		std::lock_guard<std::mutex> g(m_);
		for (const Delivery &d : log_)
			if (d.id == id && d.kind == kind)
				out.push_back(d);
		return out;
	}
	std::vector<Bytes> data_of(s32 id, u32 kind)
	{
		std::vector<Bytes> out;
		for (const Delivery &d : of(id, kind))
			out.push_back(d.data);
		return out;
	}
	size_t count(s32 id, u32 kind) { return of(id, kind).size(); }
	void clear()
	{
		std::lock_guard<std::mutex> g(m_);
		log_.clear();
	}
	// Waits until pred holds over the log, or the bound passes; returns pred's value.
	bool wait(const std::function<bool(const std::vector<Delivery> &)> &pred,
	          unsigned timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> lk(m_);
		return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
		                    [&] { return pred(log_); });
	}
	bool wait_count(s32 id, u32 kind, size_t n, unsigned timeout_ms = 20000)
	{
		return wait(
		        [&](const std::vector<Delivery> &log) {
			        size_t c = 0;
			        for (const Delivery &d : log)
				        c += d.id == id && d.kind == kind;
			        return c >= n;
		        },
		        timeout_ms);
	}

      private:
	std::mutex m_;
	std::condition_variable cv_;
	std::vector<Delivery> log_;
};

inline Recorder &rec()
{
	static Recorder r;
	return r;
}

// Result a recording FltCallback gives for FLT_CB_DATA, per filter id.
inline std::atomic<s32> &data_result(s32 id)
{
	static std::atomic<s32> results[FLT_NUM];
	return results[static_cast<u32>(id) % FLT_NUM];
}

inline s32 record_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	rec().add(id, kind, aux, data, len);
	return kind == FLT_CB_DATA ? data_result(id).load() : 0;
}

inline s32 user_cb(s32 id, u8 *data, u32 len)
{
	rec().add(id, kKindUser, 0, data, len);
	return 0;
}

// A section filter attribute in the filter service's own terms.
inline FltAttr section_attr(u32 dmx, u32 pid, std::initializer_list<u8> match = {},
                            std::initializer_list<u8> mask = {},
                            std::initializer_list<u8> negate = {})
{
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32DmxId = dmx;
	a.u32Pid = pid;
	a.u32DirectMode = 1;
	a.u32FltType = 0;
	a.u32FilterDepth = static_cast<u32>(match.size());
	size_t k = 0;
	for (u8 b : match)
		a.au8Match[k++] = b;
	k = 0;
	for (u8 b : mask)
		a.au8Mask[k++] = b;
	k = 0;
	for (u8 b : negate)
		a.au8Negate[k++] = b;
	a.pfnCallback = record_cb;
	return a;
}

inline FltAttr pes_attr(u32 dmx, u32 pid)
{
	FltAttr a = section_attr(dmx, pid);
	a.u32FltType = 1;
	return a;
}

// Pushes bytes into an injection buffer in odd-sized chunks, offering refused chunks
// again; returns false if the buffer stays full for seconds.
inline bool feed(u32 buf, const Bytes &ts)
{
	static const size_t chunks[] = { 1, 187, 189, 1000, 4093, 7, 376, 2 };
	size_t off = 0, i = 0, refusals = 0;
	while (off < ts.size()) {
		size_t n = std::min(chunks[i++ % (sizeof(chunks) / sizeof(chunks[0]))],
		                    ts.size() - off);
		s32 got = ZO_TS_PutBuffer(buf, ts.data() + off, static_cast<u32>(n));
		if (got <= 0) {
			if (++refusals > 40)
				return false;
			continue;
		}
		off += static_cast<size_t>(got);
	}
	return true;
}

// True once no channel holds pieces that the pump has not acquired, no piece is
// acquired and not released, and no assembled PES block is held (the pump frees a
// block only after its last delivery): everything taken has been delivered. The
// order of the reads matters: each channel's pending and acquired counts are read
// together, and memory after them, so that an acquisition between two reads cannot
// make a busy pump look idle.
inline bool channels_idle(const std::vector<u32> &channels, size_t kmem_idle)
{
	for (u32 h : channels) {
		ZoSimChannelInfo info;
		if (zo_sim_channel_info(h, &info) == 0 && info.bExists &&
		    (info.u32PiecesPending || info.u32PiecesAcquired))
			return false;
	}
	if (zo_kmem_live() > kmem_idle + FltMatchLiveTables()) // match tables are not held data
		return false;
	ZoSimLive live;
	zo_sim_live(&live);
	return live.u32PiecesAcquired == 0;
}

// Waits until everything put so far has gone through the engine and the pump.
// kmem_idle: module memory in use while the pump holds no PES block.
inline bool wait_delivered(const std::vector<u32> &channels, size_t kmem_idle,
                           unsigned timeout_ms = 20000)
{
	zo_sim_drain();
	const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (Clock::now() < end) {
		if (channels_idle(channels, kmem_idle))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return false;
}

inline u32 slot_channel(s32 id)
{
	return g_FltAttrArr[id].hChannel;
}

inline std::vector<u32> slot_channels(std::initializer_list<s32> ids)
{
	std::vector<u32> out;
	for (s32 id : ids)
		out.push_back(slot_channel(id));
	return out;
}

inline ZoSimChannelInfo channel_info(u32 h)
{
	ZoSimChannelInfo info;
	std::memset(&info, 0, sizeof(info));
	zo_sim_channel_info(h, &info);
	return info;
}

inline ZoSimLive live()
{
	ZoSimLive l;
	zo_sim_live(&l);
	return l;
}

// Driver calls that only filter operations make (the pump's waits and acquisitions,
// which run all the time, are left out).
inline u32 filter_op_calls()
{
	u32 n = 0;
	for (const char *f :
	     { "ZO_DRV_DMX_CreateFilter", "ZO_DRV_DMX_DestroyFilter", "ZO_DRV_DMX_AttachFilter",
	       "ZO_DRV_DMX_DetachFilter", "ZO_DRV_DMX_SetFilterAttr", "ZO_DRV_DMX_CreateChannel",
	       "ZO_DRV_DMX_DestroyChannel", "ZO_DRV_DMX_OpenChannel", "ZO_DRV_DMX_CloseChannel",
	       "ZO_DRV_DMX_SetChannelAttr", "ZO_DRV_DMX_SetChannelPID",
	       "ZO_DRV_DMX_GetChannelHandle" })
		n += zo_sim_call_count(f);
	return n;
}

inline size_t klog(const char *text, int level)
{
	return zo_klog_find(text, level);
}

constexpr int kErr = 3;

// Sections for the match tests: distinct table ids, extensions, versions and lengths.
inline std::vector<Bytes> match_sections()
{
	std::vector<Bytes> out;
	const u8 tids[] = { 0x02, 0x42, 0x46, 0x4E, 0x50 };
	const u16 exts[] = { 0x0001, 0x0100, 0x00FF };
	u8 fill = 0;
	for (u8 tid : tids)
		for (u16 ext : exts)
			for (u8 version = 0; version < 2; version++) {
				Bytes body(static_cast<size_t>(5 + (fill % 7) * 13), fill);
				fill++;
				out.push_back(zotest::make_section(tid, ext, body, version));
			}
	return out;
}

// The fixture of the end-to-end suites: the service initialised and demux d attached
// to RAM port 128 + d. Each test runs in its own process.
class ServiceTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zo_sim_reset();
		zo_klog_clear();
		rec().clear();
		kmem_before_ = zo_kmem_live();
		ASSERT_EQ(ZO_FILTER_Init(), 0);
		for (u32 d = 0; d < 3; d++)
			ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(d, 128 + d), 0);
		zoka_demux_init(user_cb);
		kmem_idle_ = zo_kmem_live();
	}
	void TearDown() override
	{
		zoka_demux_init(nullptr);
		EXPECT_EQ(ZO_FILTER_DeInit(), 0);
		if (check_kmem_) {
			EXPECT_EQ(zo_kmem_live(), kmem_before_) << "module memory left behind";
		}
	}
	// Waits until the pump has delivered everything fed so far on these channels.
	bool delivered(const std::vector<u32> &channels)
	{
		return wait_delivered(channels, kmem_idle_);
	}
	size_t kmem_before_ = 0;
	size_t kmem_idle_ = 0;
	bool check_kmem_ = true;
};

} // namespace flt
