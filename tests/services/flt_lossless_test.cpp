// Nothing is lost through injection: the sample pushed many times over, as fast as
// ZO_TS_PutBuffer takes it, to PAT, PMT and SDT filters with CRC checking and to the
// video and audio PES filters, with a consumer callback that is deliberately slow.
// The engine outruns the pump, the channels fill, and the RAM port holds its input
// until the pump has made room; every section and every PES packet arrives, counted
// against an independent parse of the same bytes.
#include "flt_harness.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace flt;
using zotest::Bytes;

namespace
{

constexpr unsigned kPasses = 40; // about 18 MB: more than the 12 MiB injection buffer
constexpr int kPutBoundMs = 120000;

// The sample repeated, with each PID's continuity counters carried on from one pass to
// the next so that the repeats join as one continuous stream.
Bytes repeated_sample(const Bytes &one, unsigned passes)
{
	Bytes all;
	all.reserve(one.size() * passes);
	std::map<uint16_t, int> last; // last counter of a packet with payload, per PID
	for (unsigned k = 0; k < passes; k++) {
		std::map<uint16_t, int> shift;
		for (size_t i = 0; i + zotest::kTsPacket <= one.size(); i += zotest::kTsPacket) {
			uint8_t pkt[zotest::kTsPacket];
			std::memcpy(pkt, &one[i], sizeof(pkt));
			const uint16_t pid = zotest::packet_pid(pkt);
			const bool payload = pkt[3] & 0x10;
			if (pid != zotest::kPidNull && payload) {
				const int cc = pkt[3] & 0x0F;
				if (!shift.count(pid))
					shift[pid] = last.count(pid)
					                     ? (last[pid] + 1 - cc + 32) % 16
					                     : 0;
			}
			if (shift.count(pid))
				pkt[3] = static_cast<uint8_t>(
				        (pkt[3] & 0xF0) | (((pkt[3] & 0x0F) + shift[pid]) % 16));
			if (pid != zotest::kPidNull && payload)
				last[pid] = pkt[3] & 0x0F;
			all.insert(all.end(), pkt, pkt + sizeof(pkt));
		}
	}
	return all;
}

// What the slow consumer got: sections per filter, PES packets per filter rebuilt from
// the blocks (head, body ..., tail, or whole).
struct Got {
	std::mutex m;
	std::map<s32, std::vector<Bytes>> units;
	std::map<s32, Bytes> open;
	std::map<s32, u32> pes_ids;
	unsigned calls = 0;
};

Got &got()
{
	static Got g;
	return g;
}

s32 slow_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	if (kind != FLT_CB_DATA || !data)
		return 0;
	Got &g = got();
	bool pause = false;
	{
		std::lock_guard<std::mutex> lk(g.m);
		const Bytes b(data, data + len);
		if (!g.pes_ids.count(id) || aux == DMX_DATA_WHOLE) {
			g.units[id].push_back(b);
		} else if (aux == DMX_DATA_HEAD) {
			g.open[id] = b;
		} else {
			g.open[id].insert(g.open[id].end(), b.begin(), b.end());
			if (aux == DMX_DATA_TAIL) {
				g.units[id].push_back(g.open[id]);
				g.open[id].clear();
			}
		}
		pause = ++g.calls % 4 == 0;
	}
	// The consumer is slow: far slower than the engine.
	if (pause)
		std::this_thread::sleep_for(std::chrono::microseconds(400));
	return 0;
}

size_t units_of(s32 id)
{
	std::lock_guard<std::mutex> lk(got().m);
	return got().units[id].size();
}

class FilterLossless : public ServiceTest
{
};

TEST_F(FilterLossless, EverySectionAndPesOfAnUnpacedPushArrives)
{
	const Bytes one = zotest::load_sample();
	const zotest::SampleInfo si = zotest::sample_info(one);
	ASSERT_NE(si.pmt_pid, 0);
	const Bytes all = repeated_sample(one, kPasses);

	struct Want {
		s32 id;
		uint16_t pid;
		bool pes;
	} const filters[] = {
		{ 0, zotest::kPidPat, false }, { 1, si.pmt_pid, false },
		{ 2, zotest::kPidSdt, false }, { 3, si.video_pid, true },
		{ 4, si.audio_pid, true },
	};
	std::map<s32, std::vector<Bytes>> want;
	for (const Want &w : filters) {
		FltAttr a = w.pes ? pes_attr(0, w.pid) : section_attr(0, w.pid);
		a.u32CrcFlag = w.pes ? 0 : 1;
		a.pfnCallback = slow_cb;
		if (w.pes) {
			got().pes_ids[w.id] = 1;
			want[w.id] = zotest::parse_pes(all, w.pid);
			// A PES packet of unbounded length ends only when the next one begins.
			const Bytes &last = want[w.id].back();
			if (((last[4] << 8) | last[5]) == 0)
				want[w.id].pop_back();
		} else {
			for (const Bytes &s : zotest::parse_sections(all, w.pid))
				if (zotest::section_crc_ok(s))
					want[w.id].push_back(s);
		}
		ASSERT_FALSE(want[w.id].empty());
		ASSERT_EQ(ZO_FILTER_Creat(&a, w.id), 0);
		ASSERT_EQ(ZO_FILTER_Start(w.id), 0);
	}

	// Pushed as fast as it is taken; a refused put is offered again at once.
	size_t off = 0, refused = 0;
	const auto end = Clock::now() + std::chrono::milliseconds(kPutBoundMs);
	while (off < all.size() && Clock::now() < end) {
		const u32 n = static_cast<u32>(std::min<size_t>(65536, all.size() - off));
		const s32 taken = ZO_TS_PutBuffer(0, all.data() + off, n);
		if (taken > 0)
			off += static_cast<size_t>(taken);
		else
			refused++;
	}
	ASSERT_EQ(off, all.size()) << "the puts kept being refused";

	for (const Want &w : filters) {
		SCOPED_TRACE(w.id);
		for (int i = 0; i < 60000 && units_of(w.id) < want[w.id].size(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_TRUE(delivered(slot_channels({ 0, 1, 2, 3, 4 })));
	for (const Want &w : filters) {
		SCOPED_TRACE(w.id);
		std::lock_guard<std::mutex> lk(got().m);
		EXPECT_EQ(got().units[w.id].size(), want[w.id].size());
		EXPECT_TRUE(got().units[w.id] == want[w.id]) << "in order and byte for byte";
	}
	ZoSimCounters c = {};
	zo_sim_counters(&c);
	EXPECT_EQ(c.u64DropRingFull, 0u);
	EXPECT_EQ(c.u64CcErrors, 0u) << "the repeats join as one stream";
	EXPECT_EQ(c.u64CrcErrors, 0u);
	for (s32 id = 0; id < 5; id++)
		EXPECT_EQ(channel_info(slot_channel(id)).u32DropRingFull, 0u);
	RecordProperty("refused_puts", static_cast<int>(refused));
}

} // namespace
