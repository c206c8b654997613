// Framing of the input: partial packets across buffers, garbage between packets,
// damaged packets (transport error indicator) and continuity.
#include "sim_fixture.h"

namespace simtest
{
namespace
{

constexpr u16 kPid = 0x0123;

// Sections of distinct contents and sizes (some span packets).
std::vector<Bytes> some_sections(size_t n)
{
	std::vector<Bytes> out;
	for (size_t i = 0; i < n; i++)
		out.push_back(zotest::make_section(0x42, static_cast<u16>(i),
		                                   Bytes(20 + (i * 37) % 400, static_cast<u8>(i))));
	return out;
}

// One packet of a stream, by index.
uint8_t *packet(Bytes &ts, size_t k)
{
	return &ts[k * 188];
}

class Framing : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port();
		h = channel(0, kPid, 0, 1u << 18, 3);
		filter(h);
	}
	u32 h = 0;
};

// However the input is cut into buffers, the same sections come out and no byte is
// taken for garbage.
class Chunking : public Framing, public ::testing::WithParamInterface<u32>
{
};

TEST_P(Chunking, SectionsSurviveAnyCut)
{
	u8 cc = 0;
	const std::vector<Bytes> sections = some_sections(40);
	const Bytes ts = zotest::packetize_sections(kPid, sections, cc);
	put(ts, GetParam());
	EXPECT_EQ(drain_units(h), sections);
	EXPECT_EQ(counters().u64SyncLoss, 0u);
	EXPECT_EQ(counters().u64Packets, ts.size() / 188);
}

INSTANTIATE_TEST_SUITE_P(Cuts, Chunking, ::testing::Values(1u, 7u, 187u, 188u, 189u, 377u, 4096u));

// Garbage between packets (with a false sync byte inside that is not followed by
// another one packet later) is skipped and counted byte for byte; every packet after
// it is found again, also when the garbage straddles buffer ends.
TEST_F(Framing, GarbageBetweenPacketsIsSkipped)
{
	constexpr size_t kFalseSync = 3; // where the garbage holds a 0x47
	u8 cc = 0;
	const std::vector<Bytes> sections = some_sections(30);
	const Bytes clean = zotest::packetize_sections(kPid, sections, cc);
	Bytes ts;
	std::vector<size_t> falseSyncs;
	size_t garbage = 0;
	const size_t lens[] = { 1, 5, 187, 188, 189, 400 };
	for (size_t k = 0; k * 188 < clean.size(); k++) {
		ts.insert(ts.end(), clean.begin() + k * 188, clean.begin() + (k + 1) * 188);
		if (k % 3 != 1)
			continue;
		const size_t n = lens[(k / 3) % 6];
		for (size_t i = 0; i < n; i++) {
			if (i == kFalseSync)
				falseSyncs.push_back(ts.size());
			ts.push_back(i == kFalseSync ? 0x47 : static_cast<u8>(0x10 + i % 0x30));
		}
		garbage += n;
	}
	for (size_t pos : falseSyncs)
		ASSERT_TRUE(pos + 188 >= ts.size() || ts[pos + 188] != 0x47)
		        << "the test stream would confirm its false sync byte";
	put(ts, 1000);
	EXPECT_EQ(drain_units(h), sections);
	EXPECT_EQ(counters().u64SyncLoss, garbage);
	EXPECT_EQ(counters().u64Packets, clean.size() / 188);
}

// A packet cut short is taken together with the start of the packet it runs into (the
// CRC catches the section that makes), the rest of that packet is skipped, and the
// stream is found again after them.
TEST_F(Framing, TruncatedPacketCostsAtMostTwoPackets)
{
	std::vector<Bytes> sections;
	for (u16 i = 0; i < 6; i++)
		sections.push_back(zotest::make_section(0x42, i, Bytes(150, static_cast<u8>(i))));
	u8 cc = 0;
	Bytes ts = zotest::packetize_sections(kPid, sections, cc, false); // one packet each
	ASSERT_EQ(ts.size(), 6u * 188);
	// Packet 2 loses its last 88 bytes.
	ts.erase(ts.begin() + 2 * 188 + 100, ts.begin() + 3 * 188);
	put(ts);
	const std::vector<Bytes> got = drain_units(h);
	const std::vector<Bytes> want = { sections[0], sections[1], sections[4], sections[5] };
	EXPECT_EQ(got, want);
	EXPECT_EQ(info(h).u32CrcErrors, 1u);
	EXPECT_EQ(counters().u64SyncLoss, 188u - 88u) << "the rest of packet 3";
}

// Packets with the transport error indicator go nowhere and are counted; the section
// they were part of is lost, the next one arrives.
TEST_F(Framing, TransportErrorPacketsAreDropped)
{
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_TUNER, kTuner), 0);
	const u32 hRaw = channel(0, kPid, 4, 1u << 16);
	const std::vector<Bytes> sections = {
		zotest::make_section(0x42, 1, Bytes(400, 1)), // three packets
		zotest::make_section(0x42, 2, Bytes(100, 2)),
	};
	u8 cc = 0;
	Bytes ts = zotest::packetize_sections(kPid, sections, cc, false);
	packet(ts, 1)[1] |= 0x80;
	feed(ts);
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ sections[1] });
	EXPECT_EQ(drain_units(hRaw).size(), ts.size() / 188 - 1);
	EXPECT_EQ(counters().u64Tei, 1u);
	u32 n = 0, extra = 0;
	ASSERT_EQ(ZO_DRV_DMX_TunerPortGetPacketNum(kTuner, &n, &extra), 0);
	EXPECT_EQ(n, ts.size() / 188);
	EXPECT_EQ(extra, 1u);
}

// Continuity, three streams of three sections each (packets 0-2, 3-5, 6).
class Continuity : public Framing
{
      protected:
	void SetUp() override
	{
		Framing::SetUp();
		sections = {
			zotest::make_section(0x42, 1, Bytes(400, 1)),
			zotest::make_section(0x42, 2, Bytes(400, 2)),
			zotest::make_section(0x42, 3, Bytes(100, 3)),
		};
		u8 cc = 0;
		base = zotest::packetize_sections(kPid, sections, cc, false);
		ASSERT_EQ(base.size(), 7u * 188);
	}
	std::vector<Bytes> sections;
	Bytes base;
};

// A lost packet is counted and costs the section it belonged to.
TEST_F(Continuity, LostPacketCostsItsSection)
{
	Bytes ts = base;
	ts.erase(ts.begin() + 188, ts.begin() + 2 * 188);
	put(ts);
	EXPECT_EQ(drain_units(h), (std::vector<Bytes>{ sections[1], sections[2] }));
	EXPECT_EQ(counters().u64CcErrors, 1u);
}

// A repeated packet is no error and its payload is taken once.
TEST_F(Continuity, DuplicatePacketIsTakenOnce)
{
	Bytes ts = base;
	ts.insert(ts.begin() + 5 * 188, base.begin() + 4 * 188, base.begin() + 5 * 188);
	put(ts);
	EXPECT_EQ(drain_units(h), sections);
	EXPECT_EQ(counters().u64CcErrors, 0u);
}

// Under one counter: the same packet again is a duplicate, skipped once; a third copy,
// or a packet with other payload (a switched stream: another PAT), is a continuity
// error, counted once, and its payload is used.
TEST_F(Continuity, RepeatedCounterIsADuplicateOnlyForTheSamePacketOnce)
{
	const Bytes pat_a = zotest::make_pat(1, { { 1, 0x100 } }, 0);
	const Bytes pat_b = zotest::make_pat(2, { { 7, 0x200 }, { 8, 0x300 } }, 1);
	Bytes pl_a = { 0x00 }, pl_b = { 0x00 };
	pl_a.insert(pl_a.end(), pat_a.begin(), pat_a.end());
	pl_b.insert(pl_b.end(), pat_b.begin(), pat_b.end());
	const Bytes a = zotest::make_packet(zotest::kPidPat, true, 5, pl_a.data(), pl_a.size());
	const Bytes b = zotest::make_packet(zotest::kPidPat, true, 5, pl_b.data(), pl_b.size());
	struct Case {
		const char *name;
		std::vector<const Bytes *> packets;
		std::vector<Bytes> want;
		u64 errors;
	} const cases[] = {
		{ "duplicate", { &a, &a }, { pat_a }, 0 },
		{ "two_repeats", { &a, &a, &a }, { pat_a, pat_a }, 1 },
		{ "other_pat", { &a, &b }, { pat_a, pat_b }, 1 },
		{ "other_pat_after_duplicate", { &a, &a, &b }, { pat_a, pat_b }, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const u32 hPat = channel(0, zotest::kPidPat, 0, 1u << 16, 1);
		filter(hPat);
		const u64 before = counters().u64CcErrors;
		Bytes ts;
		for (const Bytes *pk : c.packets)
			ts.insert(ts.end(), pk->begin(), pk->end());
		put(ts);
		EXPECT_EQ(drain_units(hPat), c.want);
		EXPECT_EQ(counters().u64CcErrors - before, c.errors);
		EXPECT_EQ(info(hPat).u32CcErrors, c.errors);
		ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(hPat), 0);
		channels_.pop_back();
		ASSERT_EQ(ZO_DRV_DMX_ResetTSBuffer(kRam), 0); // the port forgets the counters
	}
}

// A jump announced by the discontinuity indicator is no error; the same jump without
// it is one.
TEST_F(Continuity, DiscontinuityIndicatorAnnouncesAJump)
{
	Bytes ts(base.begin(), base.begin() + 6 * 188); // sections 0 and 1, counters 0-5
	Bytes payload = { 0x00 };
	payload.insert(payload.end(), sections[2].begin(), sections[2].end());
	Bytes marked = zotest::make_packet(kPid, true, 12, payload.data(), payload.size());
	ASSERT_EQ(marked[3] & 0x20, 0x20);
	ASSERT_GT(marked[4], 0u);
	marked[5] = 0x80; // discontinuity_indicator
	ts.insert(ts.end(), marked.begin(), marked.end());
	put(ts);
	EXPECT_EQ(drain_units(h), sections);
	EXPECT_EQ(counters().u64CcErrors, 0u);

	Bytes unmarked = zotest::make_packet(kPid, true, 3, payload.data(), payload.size());
	put(unmarked);
	EXPECT_EQ(counters().u64CcErrors, 1u);
	EXPECT_EQ(drain_units(h), std::vector<Bytes>{ sections[2] }) << "a new section start";
}

} // namespace
} // namespace simtest
