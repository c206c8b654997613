// The pump's test of many started filters on one channel at once: every filter gets
// exactly the sections its match, mask and negate bytes pass (checked against the rule
// written out here, byte by byte), in ascending slot order for each section, also
// while filters are started, changed and stopped, and on many such channels at once.
// The driver filters are opened to depth 0 so that the pump alone decides.
#include "flt_harness.h"

#include <map>
#include <random>
#include <set>

using namespace flt;
using zotest::Bytes;

namespace
{

// The rule: filter byte 0 against section byte 0, filter byte k > 0 against section
// byte k + 2; mask bits 1 not compared; a negated byte passes when not equal; a byte
// beyond the section (its own length, bounded by the buffer) fails.
bool passes(const FltAttr &a, const Bytes &s)
{
	if (a.u32FltType != 0 || a.u32FilterDepth == 0)
		return true;
	size_t readable = s.size();
	if (s.size() >= 3)
		readable = std::min(readable, 3 + static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]));
	for (u32 k = 0; k < a.u32FilterDepth; k++) {
		const size_t pos = k == 0 ? 0 : k + 2;
		if (pos >= readable)
			return false;
		const bool equal = ((s[pos] ^ a.au8Match[k]) & ~a.au8Mask[k] & 0xFF) == 0;
		if (equal == (a.au8Negate[k] != 0))
			return false;
	}
	return true;
}

class PumpIndex : public ServiceTest
{
      protected:
	// Creates and starts slot id with a's bytes, its driver filter open to depth 0.
	void start(s32 id, const FltAttr &a)
	{
		ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
		DmxFilterAttr open_filter;
		std::memset(&open_filter, 0, sizeof(open_filter));
		ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[id].hFilter, &open_filter), 0);
		ASSERT_EQ(ZO_FILTER_Start(id), 0);
		attrs_[id] = a;
	}
	void set_attr(s32 id, const FltAttr &a)
	{
		ASSERT_EQ(ZO_FILTER_SetAttr(id, &a), 0);
		DmxFilterAttr open_filter;
		std::memset(&open_filter, 0, sizeof(open_filter));
		ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[id].hFilter, &open_filter), 0);
		attrs_[id] = a;
	}
	void stop(s32 id)
	{
		ASSERT_EQ(ZO_FILTER_Stop(id), 0);
		attrs_.erase(id);
	}

	// Feeds the sections on each PID, waits for the pump, and checks every started
	// slot's deliveries against the rule and the slot order of each section's
	// deliveries. The recorder is cleared first.
	void feed_and_check(const std::map<u16, std::vector<Bytes>> &by_pid)
	{
		rec().clear();
		Bytes ts;
		for (const auto &[pid, sections] : by_pid) {
			u8 cc = 0;
			const Bytes part = zotest::packetize_sections(pid, sections, cc);
			ts.insert(ts.end(), part.begin(), part.end());
		}
		std::set<u32> channels;
		for (const auto &[id, a] : attrs_)
			channels.insert(slot_channel(id));
		ASSERT_TRUE(feed(0, ts));
		ASSERT_TRUE(delivered(std::vector<u32>(channels.begin(), channels.end())));

		size_t total = 0;
		for (const auto &[id, a] : attrs_) {
			std::vector<Bytes> want;
			for (const Bytes &s : by_pid.at(static_cast<u16>(a.u32Pid)))
				if (passes(a, s))
					want.push_back(s);
			EXPECT_EQ(rec().data_of(id, FLT_CB_DATA), want) << "slot " << id;
			total += want.size();
		}
		const std::vector<Delivery> all = rec().all();
		EXPECT_EQ(all.size(), total) << "no delivery to a slot the rule does not name";
		// One section is offered in place to all its slots in turn, lowest slot first.
		for (size_t i = 1; i < all.size(); i++) {
			if (all[i].ptr == all[i - 1].ptr && all[i].data == all[i - 1].data) {
				EXPECT_LT(all[i - 1].id, all[i].id) << "delivery " << i;
			}
		}
	}

	std::map<s32, FltAttr> attrs_; // started slots and their bytes
};

// A filter of the given bytes on demux 0; depth = match.size().
FltAttr filter_of(u16 pid, const std::vector<u8> &match, const std::vector<u8> &mask = {},
                  const std::vector<u8> &negate = {})
{
	FltAttr a = section_attr(0, pid);
	a.u32FilterDepth = static_cast<u32>(match.size());
	for (size_t k = 0; k < match.size(); k++) {
		a.au8Match[k] = match[k];
		a.au8Mask[k] = k < mask.size() ? mask[k] : 0;
		a.au8Negate[k] = k < negate.size() ? negate[k] : 0;
	}
	return a;
}

// Sections of every kind the filters below tell apart, and short ones: sections whose
// own length ends before the deepest filter bytes.
std::vector<Bytes> mixed_sections()
{
	std::vector<Bytes> out = match_sections();
	for (u8 n = 0; n < 16; n++)
		out.push_back(zotest::make_short_section(n % 2 ? 0x42 : 0x02, Bytes(n, n)));
	return out;
}

constexpr u16 kPid = 0x320;

// The edge cases of the rule, all started on one channel and tested together.
TEST_F(PumpIndex, EveryFilterOfAChannelGetsWhatItsBytesPass)
{
	const std::vector<FltAttr> filters = {
		filter_of(kPid, {}),                                       // every section
		filter_of(kPid, { 0x42 }),                                 // table id only
		filter_of(kPid, { 0x02, 0x00, 0x01 }),                     // length bytes skipped
		filter_of(kPid, { 0x40 }, { 0x0F }),                       // mask bits not compared
		filter_of(kPid, { 0x50, 0x77 }, { 0x00, 0xFF }),           // mask FF passes
		filter_of(kPid, { 0x50, 0x77 }, { 0x00, 0xFF }, { 0, 1 }), // ... negated never
		filter_of(kPid, { 0x02 }, {}, { 1 }),                      // negated table id
		filter_of(kPid, { 0x46, 0x01 }, {}, { 0, 1 }),             // negated later byte
		filter_of(kPid, { 0x4E, 0x00, 0x00, 0x02 }, { 0, 0xFF, 0xFF, 0xC1 }), // version
		filter_of(kPid, { 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
		          { 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
		            0xFF, 0xFF, 0xFF, 0xFF }), // depth 16: needs 18 bytes
		filter_of(kPid, { 0x02, 0x00 }, { 0x00, 0xFF }, { 0, 0 }), // needs 4 bytes
		filter_of(kPid, { 0x4F }, { 0x01 }, { 1 }), // negated, partly masked table id
	};
	// Slots spread over the demux's range, not in the order of the table.
	const s32 ids[] = { 40, 3, 17, 0, 63, 22, 9, 31, 50, 12, 5, 44 };
	for (size_t i = 0; i < filters.size(); i++)
		start(ids[i], filters[i]);
	std::map<u16, std::vector<Bytes>> by_pid{ { kPid, mixed_sections() } };
	feed_and_check(by_pid);

	// Each case must tell sections apart, or it shows nothing.
	for (size_t i = 2; i < filters.size(); i++) {
		if (i == 5)
			continue; // never passes, by design
		size_t n = 0;
		for (const Bytes &s : by_pid[kPid])
			n += passes(filters[i], s);
		EXPECT_GT(n, 0u) << "filter " << i;
		EXPECT_LT(n, by_pid[kPid].size()) << "filter " << i;
	}
}

// Random filters against random sections: the pump and the rule agree for every slot.
TEST_F(PumpIndex, RandomFiltersAgreeWithTheRule)
{
	std::mt19937 rng(20261223);
	auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
	const u8 tids[] = { 0x00, 0x02, 0x42, 0x46, 0x4E, 0x4F };
	std::vector<Bytes> sections;
	for (u32 i = 0; i < 160; i++) {
		const u8 tid = tids[pick(6)];
		if (pick(5) == 0) {
			sections.push_back(
			        zotest::make_short_section(tid, Bytes(pick(17), u8(pick(4)))));
			continue;
		}
		Bytes body(pick(24), 0);
		for (u8 &b : body)
			b = static_cast<u8>(pick(4) == 0 ? rng() : pick(3));
		sections.push_back(zotest::make_section(tid,
		                                        static_cast<u16>(pick(4) << (8 * pick(2))),
		                                        body, static_cast<u8>(pick(4))));
	}
	// Filter bytes taken from a real section, so that filters pass some sections.
	const u8 masks[] = { 0x00, 0x00, 0xFF, 0xF0, 0x0F, 0xFE };
	for (s32 id = 0; id < 48; id++) {
		const Bytes &from = sections[pick(static_cast<u32>(sections.size()))];
		const u32 depth = pick(3) == 0 ? pick(17) : pick(5);
		std::vector<u8> match, mask, negate;
		for (u32 k = 0; k < depth; k++) {
			const size_t pos = k == 0 ? 0 : k + 2;
			match.push_back(pos < from.size() && pick(4) ? from[pos] : u8(pick(3)));
			mask.push_back(pick(3) == 0 ? static_cast<u8>(rng()) : masks[pick(6)]);
			negate.push_back(pick(6) == 0 ? static_cast<u8>(1 + pick(3)) : 0);
		}
		start(id, filter_of(kPid, match, mask, negate));
	}
	feed_and_check({ { kPid, sections } });
	EXPECT_GT(rec().all().size(), sections.size()) << "the filters pass sections";
}

// Changing a started filter's bytes, stopping filters until few are left on the
// channel and starting more again: each step's sections follow the bytes of that step.
TEST_F(PumpIndex, ChangesToTheFiltersOfAChannelTakeEffect)
{
	const std::vector<Bytes> sections = mixed_sections();
	const std::map<u16, std::vector<Bytes>> by_pid{ { kPid, sections } };
	const u8 tids[] = { 0x02, 0x42, 0x46, 0x4E, 0x50 };
	for (s32 id = 0; id < 8; id++)
		start(id, filter_of(kPid, { tids[id % 5] }, {}, { u8(id >= 5) }));
	feed_and_check(by_pid);

	set_attr(3, filter_of(kPid, { 0x02, 0x01 }, { 0, 0 }, { 0, 1 }));
	set_attr(6, filter_of(kPid, {}));
	feed_and_check(by_pid);

	for (s32 id : { 1, 2, 4, 5, 7 })
		stop(id); // three left
	feed_and_check(by_pid);

	for (s32 id = 10; id < 20; id++)
		start(id, filter_of(kPid, { tids[id % 5], 0x00 }, { 0x00, 0xFE }));
	stop(0);
	feed_and_check(by_pid);
}

// A channel whose match table cannot be allocated has its filters tested one by one:
// the same deliveries, a log line, and the table made at the next change that can
// have the memory.
TEST_F(PumpIndex, NoMemoryForTheTableTestsTheFiltersOneByOne)
{
	const std::map<u16, std::vector<Bytes>> by_pid{ { kPid, mixed_sections() } };
	const u8 tids[] = { 0x02, 0x42, 0x46, 0x4E, 0x50 };
	auto filter = [&](s32 id) {
		return filter_of(kPid, { tids[id % 5], u8(id % 2) }, { 0x00, 0xFE },
		                 { 0, u8(id == 4) });
	};
	for (s32 id = 0; id < static_cast<s32>(FLT_MATCH_MIN_FILTERS) - 1; id++)
		start(id, filter(id));
	EXPECT_EQ(FltMatchLiveTables(), 0u) << "too few filters for a table";
	// The start that would make the table: the table is the start's first allocation,
	// made before its driver calls.
	const s32 id = static_cast<s32>(FLT_MATCH_MIN_FILTERS) - 1;
	const FltAttr a = filter(id);
	ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
	DmxFilterAttr open_filter;
	std::memset(&open_filter, 0, sizeof(open_filter));
	ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(g_FltAttrArr[id].hFilter, &open_filter), 0);
	zo_kfault_kmalloc_nth(1);
	ASSERT_EQ(ZO_FILTER_Start(id), 0);
	zo_kfault_kmalloc_nth(0);
	attrs_[id] = a;
	EXPECT_EQ(FltMatchLiveTables(), 0u);
	EXPECT_EQ(zo_klog_find_sub("no memory for the match table of 4 filters"), 1u);
	feed_and_check(by_pid);

	start(id + 1, filter(id + 1));
	EXPECT_EQ(FltMatchLiveTables(), 1u);
	feed_and_check(by_pid);
}

// Many channels, each with enough filters to be tested together, on all three demuxes:
// each filter gets the sections of its own PID that its bytes pass, and nothing of
// the other channels.
TEST_F(PumpIndex, ManyChannelsOfManyFiltersKeepApart)
{
	const std::vector<Bytes> sections = match_sections();
	const u8 tids[] = { 0x02, 0x42, 0x46, 0x4E, 0x50 };
	std::map<u16, std::vector<Bytes>> by_pid;
	for (u32 d = 0; d < 3; d++) {
		for (u32 c = 0; c < 10; c++) {
			const u16 pid = static_cast<u16>(0x400 + 16 * d + c);
			by_pid[pid] = sections;
			for (u32 k = 0; k < 6; k++) {
				const s32 id = static_cast<s32>(64 * d + 6 * c + k);
				FltAttr a = filter_of(pid, { tids[(c + k) % 5], u8(k % 2) },
				                      { 0x00, 0xFE }, { 0, u8(k == 5) });
				a.u32DmxId = d;
				start(id, a);
			}
		}
	}
	// Only demux 0's port is fed: the others' channels stay silent.
	std::map<u16, std::vector<Bytes>> fed;
	for (u32 c = 0; c < 10; c++)
		fed[static_cast<u16>(0x400 + c)] = sections;
	for (auto it = attrs_.begin(); it != attrs_.end();)
		it = it->second.u32DmxId == 0 ? std::next(it) : attrs_.erase(it);
	feed_and_check(fed);
}

} // namespace
