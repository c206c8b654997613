// The whole filter service on malformed streams: for each kind of damage the stream goes
// through an injection buffer into a demux with a section filter and a PES filter of the
// consumer adapter. Nothing crashes or hangs; the good units around the damage arrive
// exactly, once and in order; a damaged unit arrives whole or not at all; the sim's
// counters show the damage; every unit lost to a full channel is counted there; and
// after DeInit nothing is left.
#include "badstream_gen.h"
#include "zo_harness.h"

#include <atomic>

using badstream::Case;
using badstream::kPidPes;
using badstream::kPidSec;
using badstream::Unit;
using zoh::Bytes;
using zoh::sink;

namespace
{

constexpr s32 kSlotSec = 0;
constexpr s32 kSlotPes = 1;

std::atomic<bool> g_slow{ false };

s32 consumer_cb(s32 id, u8 *data, u32 len)
{
	sink().add(id, zoh::kKindUser, data, len);
	if (g_slow.load())
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	return 0;
}

// The units of a PID as the delivery check wants them.
std::vector<Bytes> all_of(const std::vector<Unit> &units)
{
	std::vector<Bytes> out;
	for (const Unit &u : units)
		out.push_back(u.data);
	return out;
}

// Mandatory units among `units` that are not in `got`.
size_t mandatory_missing(const std::vector<Unit> &units, const std::vector<Bytes> &got)
{
	size_t missing = 0, j = 0;
	for (const Unit &u : units) {
		size_t k = j;
		while (k < got.size() && got[k] != u.data)
			k++;
		if (k < got.size())
			j = k + 1;
		else if (!u.optional)
			missing++;
	}
	return missing;
}

std::string show_case(const Case &c)
{
	return c.name;
}

class BadStream : public ::testing::TestWithParam<Case>
{
};

TEST_P(BadStream, WholeService)
{
	const Case &c = GetParam();
	if (*c.waits_for)
		RecordProperty("waits_for", c.waits_for);
	zo_sim_reset();
	zo_klog_clear();
	sink().clear();
	const zoh::Holdings base = zoh::holdings();
	ZoSimCounters before;
	zo_sim_counters(&before);

	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	g_slow = c.slow_consumer;
	zoka_demux_init(consumer_cb);
	SecFilterReq sec;
	std::memset(&sec, 0, sizeof(sec));
	sec.s32Filterid = kSlotSec;
	sec.u32Enable = 1;
	sec.u16Pid = kPidSec;
	ASSERT_EQ(zoka_section_filter_start(&sec), 0);
	PesFilterReq pes;
	std::memset(&pes, 0, sizeof(pes));
	pes.s32Filterid = kSlotPes;
	pes.u16Pid = kPidPes;
	pes.u32Enable = 1;
	pes.u32PesType = 20;
	ASSERT_EQ(zoka_pes_filter_start(&pes), 0);
	const std::vector<u32> channels = { g_FltAttrArr[kSlotSec].hChannel,
		                            g_FltAttrArr[kSlotPes].hChannel };

	// Feed in the case's put sizes; a refused put is offered again.
	const std::vector<size_t> puts = c.puts.empty() ? std::vector<size_t>{ 4096 } : c.puts;
	size_t off = 0, i = 0;
	unsigned refusals = 0;
	while (off < c.ts.size() && refusals < 400) {
		const size_t n = std::min(puts[i % puts.size()], c.ts.size() - off);
		const s32 got = ZO_TS_PutBuffer(0, c.ts.data() + off, static_cast<u32>(n));
		ASSERT_TRUE(got == 0 || got == static_cast<s32>(n))
		        << "put of " << n << " gave " << got;
		if (got == 0) {
			refusals++;
			continue;
		}
		refusals = 0;
		off += n;
		i++;
	}
	ASSERT_EQ(off, c.ts.size()) << "the injection buffer stayed full";

	const std::vector<Unit> want_sec = badstream::units_of(c, kPidSec);
	const std::vector<Unit> want_pes = badstream::units_of(c, kPidPes);
	// Wait until every unit that must arrive did, or the service is idle.
	auto arrived = [&] {
		return mandatory_missing(want_sec, sink().of(kSlotSec)) == 0 &&
		       mandatory_missing(want_pes, sink().of(kSlotPes)) == 0;
	};
	const auto end = zoh::Clock::now() + std::chrono::seconds(60);
	while (!arrived() && zoh::Clock::now() < end && !zoh::wait_idle(channels, 3000)) {
	}
	EXPECT_TRUE(zoh::wait_idle(channels, 20000)) << "the service never finished the stream";

	// Drops by full rings and packets left scrambled, read while the channels exist.
	u64 ring_drops[2] = { 0, 0 };
	u64 left_scrambled[2] = { 0, 0 };
	for (int k = 0; k < 2; k++) {
		ZoSimChannelInfo info;
		std::memset(&info, 0, sizeof(info));
		ASSERT_EQ(zo_sim_channel_info(channels[k], &info), 0);
		ring_drops[k] = info.u32DropRingFull;
		left_scrambled[k] = info.u32LeftScrambled;
	}
	ZoSimCounters after;
	zo_sim_counters(&after);

	EXPECT_EQ(zoka_section_filter_stop(&sec), 0);
	EXPECT_EQ(zoka_pes_filter_stop(&pes), 0);
	zoka_demux_init(nullptr);
	g_slow = false;
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(zoh::left_behind(base), "");

	const struct {
		const char *what;
		s32 slot;
		const std::vector<Unit> &want;
		u64 drops;
	} pids[] = { { "sections", kSlotSec, want_sec, ring_drops[0] },
		     { "PES packets", kSlotPes, want_pes, ring_drops[1] } };
	for (const auto &p : pids) {
		const std::vector<Bytes> got = sink().of(p.slot);
		RecordProperty(std::string(p.what) + " due", static_cast<int>(p.want.size()));
		RecordProperty(std::string(p.what) + " delivered", static_cast<int>(got.size()));
		RecordProperty(std::string(p.what) + " dropped", static_cast<int>(p.drops));
		size_t missing = 0;
		EXPECT_EQ(zoh::subsequence(got, all_of(p.want), &missing), "")
		        << p.what
		        << ": a delivery that is not a unit of the stream, or out of order";
		// Units lost to a full channel ring are counted there, exactly.
		EXPECT_EQ(mandatory_missing(p.want, got), p.drops)
		        << p.what << ": " << got.size() << " of " << p.want.size()
		        << " arrived; drops counted " << p.drops;
		if (c.lossless) {
			EXPECT_EQ(p.drops, 0u) << p.what << " dropped from a RAM port";
		}
	}

	EXPECT_GE(after.u64Tei - before.u64Tei, c.counted.tei);
	EXPECT_GE(after.u64CcErrors - before.u64CcErrors, c.counted.cc_errors);
	EXPECT_GE(after.u64SyncLoss - before.u64SyncLoss, c.counted.sync_loss);
	EXPECT_GE(after.u64LeftScrambled - before.u64LeftScrambled, c.counted.left_scrambled);
	EXPECT_GE(left_scrambled[0], c.counted.left_scrambled_sec) << "by the section channel";
	EXPECT_GE(left_scrambled[1], c.counted.left_scrambled_pes) << "by the PES channel";
}

std::vector<Case> cases(bool waiting)
{
	std::vector<Case> out;
	for (Case &c : badstream::all_cases())
		if ((*c.waits_for != 0) == waiting)
			out.push_back(std::move(c));
	return out;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	return show_case(info.param);
}

} // namespace

namespace badstream
{
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name << " (" << c.ts.size() << " bytes)";
}
} // namespace badstream

INSTANTIATE_TEST_SUITE_P(Kinds, BadStream, ::testing::ValuesIn(cases(false)), case_name);
// Cases that wait for a mend; each records the fault it waits for.
INSTANTIATE_TEST_SUITE_P(DISABLED_WaitingForMend, BadStream, ::testing::ValuesIn(cases(true)),
                         case_name);
