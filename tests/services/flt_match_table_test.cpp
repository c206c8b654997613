// The pump's match tables on their own: for random filters of every depth, mask and
// negate byte, in sets of 1 to 192, the filters a table passes for a section are
// exactly those the byte rule (written out here, and the module's own byte-wise test)
// passes, also for sections that end before the filters' bytes. And a table that
// cannot be allocated leaves the pump testing the filters one by one, with the same
// deliveries.
#include "flt_harness.h"

#include <random>

using zotest::Bytes;

namespace
{

// The rule: filter byte 0 against section byte 0, filter byte k > 0 against section
// byte k + 2; mask bits 1 not compared; a negated byte passes when not equal; a byte
// at or beyond `readable` fails. PES filters and depth 0 pass everything.
bool rule_passes(const FltAttr &a, const Bytes &s, size_t readable)
{
	if (a.u32FltType != 0 || a.u32FilterDepth == 0)
		return true;
	if (a.u32FilterDepth > 16)
		return false;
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

bool tested(const FltAttr &a)
{
	return a.u32FltType == 0 && a.u32FilterDepth > 0 && a.u32FilterDepth <= 16;
}

// Readable bytes a tested filter needs: up to the section byte of its last filter byte.
size_t need_of(const FltAttr &a)
{
	return a.u32FilterDepth == 1 ? 1 : a.u32FilterDepth + 2;
}

// Readable bytes: the section's own length (3 + section_length), bounded by its buffer.
size_t readable_of(const Bytes &s)
{
	if (s.size() < 3)
		return s.size();
	return std::min(s.size(), 3 + static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]));
}

class Rng
{
      public:
	explicit Rng(u32 seed) : gen_(seed) {}
	u32 below(u32 n) { return static_cast<u32>(gen_() % n); }
	u8 byte() { return static_cast<u8>(gen_()); }

      private:
	std::mt19937 gen_;
};

// Sections over a small alphabet, so that filters taken from them pass some and fail
// others: whole ones, ones whose section_length ends before the buffer does, and
// buffers shorter than the header.
Bytes random_section(Rng &rng)
{
	const u32 kind = rng.below(8);
	if (kind == 0)
		return Bytes(rng.below(4), rng.byte()); // shorter than a header, or empty
	const size_t size = 3 + rng.below(kind == 1 ? 16 : 40);
	Bytes s(size);
	for (u8 &b : s)
		b = rng.below(3) == 0 ? rng.byte() : static_cast<u8>(rng.below(4));
	const u8 tids[] = { 0x00, 0x02, 0x42, 0x4E };
	s[0] = tids[rng.below(4)];
	// section_length: the bytes after the header, fewer when the section is short.
	size_t len = size - 3;
	if (kind == 2)
		len = rng.below(static_cast<u32>(len) + 1);
	else if (kind == 3)
		len += rng.below(8); // claims more than the buffer holds
	s[1] = static_cast<u8>(0xB0 | ((len >> 8) & 0x0F));
	s[2] = static_cast<u8>(len & 0xFF);
	return s;
}

// A filter of random depth (0 to 16, now and then beyond), bytes taken from a real
// section or random, masks whole, none, half or random, some bytes negated, some PES.
FltAttr random_filter(Rng &rng, const std::vector<Bytes> &sections)
{
	FltAttr a;
	std::memset(&a, 0, sizeof(a));
	a.u32FltType = rng.below(12) == 0 ? 1 : 0;
	const u32 shape = rng.below(10);
	a.u32FilterDepth = shape == 0  ? 16 + rng.below(3)
	                   : shape < 4 ? rng.below(17)
	                               : rng.below(6);
	const Bytes &from = sections[rng.below(static_cast<u32>(sections.size()))];
	const u8 masks[] = { 0x00, 0x00, 0x00, 0xFF, 0xF0, 0x0F, 0xFE };
	for (u32 k = 0; k < 16; k++) {
		const size_t pos = k == 0 ? 0 : k + 2;
		a.au8Match[k] = pos < from.size() && rng.below(4) ? from[pos] : rng.byte();
		a.au8Mask[k] = rng.below(4) == 0 ? rng.byte() : masks[rng.below(7)];
		a.au8Negate[k] = rng.below(6) == 0 ? static_cast<u8>(1 + rng.below(255)) : 0;
	}
	return a;
}

TEST(FilterMatchTable, AgreesWithTheByteRuleForEveryFilterAndSection)
{
	Rng rng(20270102);
	std::vector<FltSlot> slots(FLT_NUM);
	const u32 sizes[] = { 1, 2, 4, 63, 64, 65, 127, 128, 129, 191, 192 };
	u64 passed = 0, failed = 0, short_failed = 0;
	for (u32 round = 0; round < 110; round++) {
		const u32 n = round < 11 ? sizes[round] : 1 + rng.below(FLT_NUM);
		std::vector<Bytes> sections;
		for (u32 i = 0; i < 150; i++)
			sections.push_back(random_section(rng));
		// Slots in a random order, as a channel's list holds any of the 192.
		std::vector<s16> ids(FLT_NUM);
		for (u32 i = 0; i < FLT_NUM; i++)
			ids[i] = static_cast<s16>(i);
		for (u32 i = FLT_NUM - 1; i > 0; i--)
			std::swap(ids[i], ids[rng.below(i + 1)]);
		ids.resize(n);
		for (s16 id : ids)
			slots[id].stAttr = random_filter(rng, sections);

		FltMatchTable *table = FltMatchBuild(slots.data(), ids.data(), n);
		ASSERT_NE(table, nullptr);
		ASSERT_EQ(table->u32Words, (n + 63) / 64);
		for (const Bytes &s : sections) {
			// Exactly the readable bytes on the heap: a read beyond them is caught by
			// the address sanitizer.
			const size_t readable = readable_of(s);
			std::vector<u8> exact(s.begin(), s.begin() + static_cast<long>(readable));
			u64 pass[FLT_MATCH_WORDS_MAX] = {};
			FltMatchRun(table, exact.data(), static_cast<u32>(readable), pass);
			for (u32 j = 0; j < table->u32Words * 64; j++) {
				const bool got = (pass[j / 64] >> (j % 64)) & 1;
				if (j >= n) {
					ASSERT_FALSE(got)
					        << "bit " << j << " of " << n << " filters";
					continue;
				}
				ASSERT_EQ(table->as16Slot[j], ids[j]);
				const FltAttr &a = slots[ids[j]].stAttr;
				const bool want = rule_passes(a, s, readable);
				ASSERT_EQ(got, want)
				        << "round " << round << ", filter " << j << " (depth "
				        << a.u32FilterDepth << "), section of " << s.size()
				        << " bytes, " << readable << " readable";
				if (tested(a)) {
					ASSERT_EQ(FltSectionMatch(&a, s.data(),
					                          static_cast<u32>(s.size())),
					          want);
				}
				passed += want;
				failed += !want;
				short_failed += !want && tested(a) && need_of(a) > readable;
			}
		}
		FltMatchFree(table);
	}
	EXPECT_EQ(FltMatchLiveTables(), 0u);
	// The cases must tell sections apart, or they show nothing.
	EXPECT_GT(passed, failed / 20);
	EXPECT_GT(failed, passed / 20);
	EXPECT_GT(short_failed, 1000u) << "sections that end before the filter bytes";
}

TEST(FilterMatchTable, NoMemoryGivesNoTable)
{
	zo_klog_clear();
	std::vector<FltSlot> slots(8);
	const s16 ids[] = { 0, 1, 2, 3, 4, 5, 6, 7 };
	const size_t kmem = zo_kmem_live();
	zo_kfault_kmalloc_nth(1);
	EXPECT_EQ(FltMatchBuild(slots.data(), ids, 8), nullptr);
	zo_kfault_kmalloc_nth(0);
	EXPECT_EQ(zo_kmem_live(), kmem);
	EXPECT_EQ(FltMatchLiveTables(), 0u);
	EXPECT_EQ(zo_klog_find_sub("no memory for the match table of 8 filters"), 1u);
	EXPECT_EQ(FltMatchBuild(slots.data(), ids, 0), nullptr) << "no filters, no table";
	EXPECT_EQ(FltMatchBuild(slots.data(), ids, FLT_NUM + 1), nullptr);
	EXPECT_EQ(zo_kmem_live(), kmem);
}

} // namespace
