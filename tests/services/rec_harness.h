// Helpers of the record-service suites: the consumer's record callback, which keeps
// every call, the feeding of a stream through injection buffer 0 (demux 0) without
// overrunning the 4 MiB record ring, and streams made from the sample.
#pragma once

#include "flt_harness.h"
#include "zo_record.h"

#include <zo_sim_ext.h>

#include <set>

namespace rectest
{

using zotest::Bytes;

struct Call {
	u32 value;
	Bytes data;
};

// Every call of the consumer's record callback, in order.
class Calls
{
      public:
	void clear()
	{
		std::lock_guard<std::mutex> g(m_);
		calls_.clear();
	}
	void add(u32 value, const u8 *data, u32 len)
	{
		std::lock_guard<std::mutex> g(m_);
		calls_.push_back(Call{ value, Bytes(data, data + len) });
	}
	std::vector<Call> all()
	{
		std::lock_guard<std::mutex> g(m_);
		return calls_;
	}
	size_t size()
	{
		std::lock_guard<std::mutex> g(m_);
		return calls_.size();
	}

      private:
	std::mutex m_;
	std::vector<Call> calls_;
};

inline Calls &calls()
{
	static Calls c;
	return c;
}

// Also run on the data thread for each call, after it is kept (set before recording).
inline std::function<void(u32, u8 *, u32)> &on_call()
{
	static std::function<void(u32, u8 *, u32)> f;
	return f;
}

inline void record_cb(u32 value, u8 *data, u32 len)
{
	calls().add(value, data, len);
	if (on_call())
		on_call()(value, data, len);
}

inline Bytes packets_of(const Bytes &ts, const std::set<u16> &pids)
{
	Bytes out;
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket)
		if (pids.count(zotest::packet_pid(&ts[i])))
			out.insert(out.end(), ts.begin() + i, ts.begin() + i + zotest::kTsPacket);
	return out;
}

// The sample twice over in one stream: each packet of its program (PMT, video, audio)
// is followed by a copy on PID + 0x10, a second program; PAT, SDT and null packets
// stay as they are. Repeated `copies` times.
constexpr u16 kSecondProgram = 0x10;
inline Bytes two_programs(const Bytes &sample, const zotest::SampleInfo &si, int copies)
{
	const std::set<u16> prog = { si.pmt_pid, si.video_pid, si.audio_pid };
	Bytes out;
	for (int c = 0; c < copies; c++) {
		for (size_t i = 0; i + zotest::kTsPacket <= sample.size(); i += zotest::kTsPacket) {
			const u8 *p = &sample[i];
			out.insert(out.end(), p, p + zotest::kTsPacket);
			const u16 pid = zotest::packet_pid(p);
			if (!prog.count(pid))
				continue;
			Bytes copy(p, p + zotest::kTsPacket);
			const u16 moved = static_cast<u16>(pid + kSecondProgram);
			copy[1] = static_cast<u8>((copy[1] & 0xE0) | (moved >> 8));
			copy[2] = static_cast<u8>(moved & 0xFF);
			out.insert(out.end(), copy.begin(), copy.end());
		}
	}
	return out;
}

inline ZoSimRecInfo rec_info(u32 dmx)
{
	ZoSimRecInfo info;
	std::memset(&info, 0, sizeof(info));
	zo_sim_rec_info(writetsFifoInfo[dmx].hRecChn, &info);
	return info;
}

// Waits until the engine has taken everything put and the data thread has handed back
// every recorded byte (the release follows the callback).
inline bool wait_recorded(u32 dmx, unsigned timeout_ms = 20000)
{
	zo_sim_drain();
	const auto end = flt::Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (flt::Clock::now() < end) {
		if (rec_info(dmx).u32Used == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

// Puts a stream into injection buffer 0 in slices small enough for the record ring,
// waiting after each until the data thread has taken what was recorded of it.
inline bool feed_recorded(const Bytes &ts, size_t slice = 1u << 20)
{
	for (size_t off = 0; off < ts.size(); off += slice) {
		const Bytes part(ts.begin() + off, ts.begin() + std::min(ts.size(), off + slice));
		size_t done = 0;
		int refusals = 0;
		while (done < part.size()) {
			const s32 got = ZO_TS_PutBuffer(0, part.data() + done,
			                                static_cast<u32>(part.size() - done));
			if (got <= 0) {
				if (++refusals > 40)
					return false;
				continue;
			}
			done += static_cast<size_t>(got);
		}
		if (!wait_recorded(0))
			return false;
	}
	return true;
}

// The identifier of the first record of a PID in a group; 0xFFFFFFFF when none.
inline u32 uniq_of(u32 dmx, u32 group, u32 pid)
{
	for (const RecPidRec &r : writetsFifoInfo[dmx].astGroup[group].astPidRec)
		if (r.u32Pid == pid)
			return r.u32UniqId;
	return REC_PID_FREE;
}

inline bool thread_gone(unsigned timeout_ms = 5000)
{
	return zo_kthread_wait_live("saveTsDataThread", 0, timeout_ms) == 1;
}

// The filter service up, demux d on RAM port 128 + d, both record demuxes initialised
// with record_cb. Whatever a test leaves recording is stopped before the check that
// no module memory is left.
class RecTest : public flt::ServiceTest
{
      public:
	void SetUp() override
	{
		calls().clear();
		flt::ServiceTest::SetUp();
		sample_ = zotest::load_sample();
		ASSERT_FALSE(sample_.empty());
		si_ = zotest::sample_info(sample_);
		record_init(0, record_cb, 0);
		record_init(1, record_cb, 0);
	}
	void TearDown() override
	{
		record_init(0, nullptr, 0); // ends the data threads before on_call changes
		record_init(1, nullptr, 0);
		on_call() = nullptr;
		EXPECT_TRUE(thread_gone()) << "a data thread outlived its recording";
		EXPECT_EQ(zo_sim_rec_live(), 0u) << "a record channel outlived its recording";
		flt::ServiceTest::TearDown();
	}
	std::set<u16> program_pids(u16 shift = 0) const
	{
		return { zotest::kPidPat, static_cast<u16>(si_.pmt_pid + shift),
			 static_cast<u16>(si_.video_pid + shift),
			 static_cast<u16>(si_.audio_pid + shift) };
	}
	// Opens a group with PID 0 (identifier `value`) and adds the program's other PIDs
	// with identifiers value + 1, value + 2, ...
	void add_group(u32 dmx, u32 value, const std::set<u16> &pids)
	{
		record_add_pid(dmx, 0, value);
		u32 id = value;
		for (u16 pid : pids)
			if (pid != 0)
				record_add_pid(dmx, pid, ++id);
	}
	Bytes sample_;
	zotest::SampleInfo si_;
};

} // namespace rectest
