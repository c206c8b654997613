// All 192 filters started and stopped over and over on a few PIDs of three demuxes
// while the stream flows through all three injection buffers and the time-out thread
// reports: every section delivered passed its filter, and at the end the sim holds no
// channel, no filter and no acquired piece, and no PES block is left in memory. Run
// under ThreadSanitizer this is also the race test of the service.
#include "flt_harness.h"

#include <atomic>

using namespace flt;
using zotest::Bytes;

namespace
{

// What filter id i asks for, from i alone, so that the callback can check deliveries.
struct Plan {
	u32 pid;
	u32 type;     // 0 section, 1 PES
	s32 table_id; // section filters: table id compared at depth 1, -1: depth 0
	bool negate;  // the table id byte negated
	u32 timeout;  // ms, 0: none
};

Plan plan_of(s32 id)
{
	switch (id % 8) {
	case 0:
		return { zotest::kPidPat, 0, 0x00, false, 0 };
	case 1:
		return { zotest::kPidPat, 0, -1, false, 0 };
	case 2:
		return { 0x1000, 0, 0x02, false, 50 };
	case 3:
		return { zotest::kPidSdt, 0, 0x42, true, 0 }; // never passes: all SDTs are 0x42
	case 4:
		return { zotest::kPidSdt, 0, 0x42, false, 0 };
	case 5:
		return { 0x101, 1, -1, false, 0 };
	case 6:
		return { 0x1777, 0, -1, false, 50 }; // silent: only time-outs
	default:
		return { 0x1000, 0, 0x03, true, 0 };
	}
}

std::atomic<u32> g_bad{ 0 };
std::atomic<u32> g_sections{ 0 };
std::atomic<u32> g_pes{ 0 };
std::atomic<u32> g_timeouts{ 0 };

bool section_ok(const Plan &p, const u8 *data, u32 len)
{
	if (len < 3 || zotest::section_total_len(data) != len)
		return false;
	if (!zotest::section_crc_ok(Bytes(data, data + len)))
		return false;
	if (p.table_id < 0)
		return true;
	return (data[0] == p.table_id) != p.negate;
}

s32 check_cb(s32 id, u32 kind, u32 aux, u8 *data, u32 len)
{
	(void)aux;
	if (id < 0 || id >= static_cast<s32>(FLT_NUM)) {
		g_bad++;
		return 0;
	}
	const Plan p = plan_of(id);
	if (kind == FLT_CB_TIMEOUT) {
		g_timeouts++;
		if (p.timeout == 0 || data || len)
			g_bad++;
		return 0;
	}
	if (kind != FLT_CB_DATA || !data || !len) {
		g_bad++;
		return 0;
	}
	if (p.type == 1) {
		g_pes++;
		// A whole block or the head of one starts with a start code.
		if ((aux == DMX_DATA_WHOLE || aux == DMX_DATA_HEAD) &&
		    (len < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1))
			g_bad++;
		return 0;
	}
	g_sections++;
	if (!section_ok(p, data, len))
		g_bad++;
	return 0;
}

FltAttr attr_of(s32 id)
{
	const Plan p = plan_of(id);
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32DmxId = static_cast<u32>(id) / FLT_PER_DMX;
	a.u32Pid = p.pid;
	a.u32DirectMode = 1;
	a.u32FltType = p.type;
	a.u32CrcFlag = p.type == 0 ? 2 : 0;
	a.u32TimeoutMs = p.timeout;
	if (p.type == 0 && p.table_id >= 0) {
		a.u32FilterDepth = 1;
		a.au8Match[0] = static_cast<u8>(p.table_id);
		a.au8Negate[0] = p.negate ? 1 : 0;
	}
	a.pfnCallback = check_cb;
	return a;
}

class FilterStress : public ServiceTest
{
};

TEST_F(FilterStress, StartStopAll192WhileDataFlows)
{
	const Bytes ts = zotest::load_sample();
	std::atomic<bool> stop{ false };
	std::vector<std::thread> feeders;
	// The feeders end with the test, however it ends.
	struct Joiner {
		std::atomic<bool> &stop;
		std::vector<std::thread> &threads;
		~Joiner()
		{
			stop = true;
			for (std::thread &t : threads)
				if (t.joinable())
					t.join();
		}
	} joiner{ stop, feeders };
	for (u32 buf = 0; buf < 3; buf++)
		feeders.emplace_back([&, buf] {
			while (!stop.load())
				EXPECT_TRUE(feed(buf, ts));
		});

	constexpr int kRounds = 8;
	for (int round = 0; round < kRounds; round++) {
		// Start in an order that changes from round to round; stop in another.
		for (s32 k = 0; k < static_cast<s32>(FLT_NUM); k++) {
			const s32 id = (k * 37 + round * 11) % static_cast<s32>(FLT_NUM);
			const FltAttr a = attr_of(id);
			ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0) << id;
			ASSERT_EQ(ZO_FILTER_Start(id), 0) << id;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(60));
		for (s32 k = 0; k < static_cast<s32>(FLT_NUM); k++) {
			const s32 id = (k * 71 + round * 5) % static_cast<s32>(FLT_NUM);
			ASSERT_EQ(ZO_FILTER_Stop(id), 0) << id;
		}
		EXPECT_EQ(live().u32Channels, 0u) << "round " << round;
		EXPECT_EQ(live().u32Filters, 0u) << "round " << round;
	}
	stop = true;
	for (std::thread &t : feeders)
		t.join();

	EXPECT_EQ(g_bad.load(), 0u) << "a delivery that did not pass its filter";
	EXPECT_GT(g_sections.load(), 0u);
	EXPECT_GT(g_pes.load(), 0u);
	EXPECT_GT(g_timeouts.load(), 0u);
	ASSERT_TRUE(wait_delivered({}, kmem_idle_));
	EXPECT_EQ(live().u32PiecesAcquired, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(zo_kmem_live(), kmem_idle_) << "a PES block was lost";
}

} // namespace
