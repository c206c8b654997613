// Match tables of the pump (see zo_filter_match.h): building one from the filters of a
// channel, and the test of a section against all of them at once.
#include "zo_filter_match.h"

namespace
{

// A filter that compares more than this many bytes can never be satisfied: it needs
// more readable bytes than any row holds.
constexpr u32 FLT_MATCH_NEED_NEVER = FLT_MATCH_READABLE_MAX + 1;
constexpr u32 FLT_MATCH_ROW_ALIGN = sizeof(u64);

u32 g_u32FltMatchLive; // tables made and not yet freed (READ_ONCE/WRITE_ONCE)

// Filter byte k is compared with section byte 0 (the table id) for k = 0 and with
// section byte k + 2 above: the two section-length bytes are never compared.
inline u32 FltMatchSectionPos(u32 u32Byte)
{
	return u32Byte == 0 ? 0 : u32Byte + 2;
}

// Whether the filter tests sections at all: PES filters and depth 0 take everything.
inline bool FltMatchTests(const FltAttr *pstAttr)
{
	return pstAttr->u32FltType == FLT_TYPE_SECTION && pstAttr->u32FilterDepth > 0;
}

// Readable section bytes the filter's test needs: up to its last filter byte, whatever
// that byte's mask, as the byte-wise test fails a section that ends before it.
u32 FltMatchNeed(const FltAttr *pstAttr)
{
	if (!FltMatchTests(pstAttr))
		return 0;
	if (pstAttr->u32FilterDepth > FLT_DEPTH_MAX)
		return FLT_MATCH_NEED_NEVER;
	return FltMatchSectionPos(pstAttr->u32FilterDepth - 1) + 1;
}

// The filter bytes (bit k: filter byte k) whose outcome depends on the section byte:
// those within the depth that compare a bit or are negated. A byte with mask 0xFF and
// no negate passes every value and needs no row.
u32 FltMatchComparedBytes(const FltAttr *pstAttr)
{
	if (!FltMatchTests(pstAttr) || pstAttr->u32FilterDepth > FLT_DEPTH_MAX)
		return 0;
	u32 u32Bytes = 0;
	for (u32 k = 0; k < pstAttr->u32FilterDepth; k++) {
		if (static_cast<u8>(~pstAttr->au8Mask[k]) != 0 || pstAttr->au8Negate[k] != 0)
			u32Bytes |= 1u << k;
	}
	return u32Bytes;
}

// Clears bit u64Bit, in the FLT_MATCH_VALUES rows at pu64Rows, of every value the
// filter does not accept at filter byte k.
void FltMatchAddByte(u64 *pu64Rows, u32 u32Words, u32 u32Word, u64 u64Bit, const FltAttr *pstAttr,
                     u32 k)
{
	const u8 u8Care = static_cast<u8>(~pstAttr->au8Mask[k]);
	const u8 u8Match = pstAttr->au8Match[k];
	const bool bNegate = pstAttr->au8Negate[k] != 0;
	for (u32 v = 0; v < FLT_MATCH_VALUES; v++) {
		const bool bEqual = ((v ^ u8Match) & u8Care) == 0;
		if (bEqual == bNegate)
			pu64Rows[v * u32Words + u32Word] &= ~u64Bit;
	}
}

} // namespace

FltMatchTable *FltMatchBuild(const FltSlot *pstSlots, const s16 *ps16Id, u32 u32Num)
{
	if (!pstSlots || !ps16Id || u32Num == 0 || u32Num > FLT_SLOT_NUM)
		return nullptr;

	u32 u32Compared = 0; // filter bytes that some filter compares
	for (u32 j = 0; j < u32Num; j++)
		u32Compared |= FltMatchComparedBytes(&pstSlots[ps16Id[j]].stAttr);
	u32 u32PosNum = 0;
	u8 au8ByteOfPos[FLT_DEPTH_MAX]; // filter byte of each compared position
	for (u32 k = 0; k < FLT_DEPTH_MAX; k++) {
		if (u32Compared & (1u << k))
			au8ByteOfPos[u32PosNum++] = static_cast<u8>(k);
	}

	const u32 u32Words = (u32Num + FLT_MATCH_WORD_BITS - 1) / FLT_MATCH_WORD_BITS;
	const size_t uHead = (sizeof(FltMatchTable) + FLT_MATCH_ROW_ALIGN - 1) /
	                     FLT_MATCH_ROW_ALIGN * FLT_MATCH_ROW_ALIGN;
	const size_t uReadableWords = static_cast<size_t>(FLT_MATCH_READABLE_MAX + 1) * u32Words;
	const size_t uAcceptWords = static_cast<size_t>(u32PosNum) * FLT_MATCH_VALUES * u32Words;
	u8 *pu8Block = static_cast<u8 *>(
	        kmalloc(uHead + (uReadableWords + uAcceptWords) * sizeof(u64), GFP_KERNEL));
	if (!pu8Block) {
		printk(KERN_WARNING "no memory for the match table of %u filters: "
		                    "they are tested one by one\n",
		       u32Num);
		return nullptr;
	}

	FltMatchTable *pstTable = reinterpret_cast<FltMatchTable *>(pu8Block);
	memset(pstTable, 0, sizeof(*pstTable));
	pstTable->u32Filters = u32Num;
	pstTable->u32Words = u32Words;
	pstTable->u32PosNum = u32PosNum;
	pstTable->pu64Readable = reinterpret_cast<u64 *>(pu8Block + uHead);
	pstTable->pu64Accept = pstTable->pu64Readable + uReadableWords;
	for (u32 t = 0; t < u32PosNum; t++)
		pstTable->au8Pos[t] = static_cast<u8>(FltMatchSectionPos(au8ByteOfPos[t]));
	for (u32 r = 0; r <= FLT_MATCH_READABLE_MAX; r++) {
		u32 u32Within = 0;
		while (u32Within < u32PosNum && pstTable->au8Pos[u32Within] < r)
			u32Within++;
		pstTable->au8PosWithin[r] = static_cast<u8>(u32Within);
	}

	// Every value accepted by every filter, until a filter byte says otherwise; no
	// filter testable yet, until its need says from which readable length on.
	memset(pstTable->pu64Readable, 0, uReadableWords * sizeof(u64));
	memset(pstTable->pu64Accept, 0xFF, uAcceptWords * sizeof(u64));
	for (u32 j = 0; j < u32Num; j++) {
		pstTable->as16Slot[j] = ps16Id[j];
		const FltAttr *pstAttr = &pstSlots[ps16Id[j]].stAttr;
		const u32 u32Word = j / FLT_MATCH_WORD_BITS;
		const u64 u64Bit = 1ull << (j % FLT_MATCH_WORD_BITS);
		for (u32 r = FltMatchNeed(pstAttr); r <= FLT_MATCH_READABLE_MAX; r++)
			pstTable->pu64Readable[r * u32Words + u32Word] |= u64Bit;
		const u32 u32Bytes = FltMatchComparedBytes(pstAttr);
		for (u32 t = 0; t < u32PosNum; t++) {
			if (u32Bytes & (1u << au8ByteOfPos[t]))
				FltMatchAddByte(
				        pstTable->pu64Accept + static_cast<size_t>(t) *
				                                       FLT_MATCH_VALUES * u32Words,
				        u32Words, u32Word, u64Bit, pstAttr, au8ByteOfPos[t]);
		}
	}
	WRITE_ONCE(g_u32FltMatchLive, READ_ONCE(g_u32FltMatchLive) + 1);
	return pstTable;
}

void FltMatchFree(FltMatchTable *pstTable)
{
	if (!pstTable)
		return;
	kfree(pstTable);
	WRITE_ONCE(g_u32FltMatchLive, READ_ONCE(g_u32FltMatchLive) - 1);
}

u32 FltMatchLiveTables(void)
{
	return READ_ONCE(g_u32FltMatchLive);
}

void FltMatchRunWide(const FltMatchTable *pstTable, const u8 *pu8Sec, u32 u32Row, u32 u32PosNum,
                     u64 *pu64Pass)
{
	const u32 u32Words = pstTable->u32Words;
	for (u32 w = 0; w < u32Words; w++)
		pu64Pass[w] = pstTable->pu64Readable[static_cast<size_t>(u32Row) * u32Words + w];
	const u64 *pu64Row = pstTable->pu64Accept;
	for (u32 t = 0; t < u32PosNum;
	     t++, pu64Row += static_cast<size_t>(FLT_MATCH_VALUES) * u32Words) {
		const u64 *pu64Accept =
		        pu64Row + static_cast<size_t>(pu8Sec[pstTable->au8Pos[t]]) * u32Words;
		for (u32 w = 0; w < u32Words; w++)
			pu64Pass[w] &= pu64Accept[w];
	}
}
