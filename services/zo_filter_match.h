/*
 * Match tables of the pump: the started filters of one channel tested against a
 * section all at once, at a cost that hardly grows with their number.
 *
 * For every section byte that some filter of the channel compares, and every value
 * that byte may take, a table row holds the set of filters that accept the value (bit
 * j: the j-th filter, in the order of delivery). A filter accepts a value when the
 * value equals its match byte in every bit its mask does not exclude, or, for a
 * negated filter byte, when it does not. A section passes the filters in the AND of
 * the rows its bytes select, one row per compared byte and one 64-bit word per 64
 * filters, and of the set of filters whose compared bytes all lie within the bytes
 * of the section that may be read (a section that ends before a filter byte fails
 * that filter). Filters that compare nothing (PES filters, depth 0) are in every row.
 * Plain integer work: no vector instructions, so it builds with the kernel's
 * -mno-sse.
 *
 * A table is one kmalloc'd block, made from the filters' bytes when the channel's
 * started filters or their bytes change, and never changed afterwards. Tables are
 * owned by the filter service and used under g_FltMutex.
 */
#ifndef ZODEMUX_SERVICES_ZO_FILTER_MATCH_H
#define ZODEMUX_SERVICES_ZO_FILTER_MATCH_H

#include "zo_filter.h"

constexpr u32 FLT_MATCH_WORD_BITS = 64;
constexpr u32 FLT_MATCH_WORDS_MAX = (FLT_SLOT_NUM + FLT_MATCH_WORD_BITS - 1) / FLT_MATCH_WORD_BITS;
constexpr u32 FLT_MATCH_VALUES = 256; /* values of one section byte */
/* Readable lengths that matter: up to the last section byte a filter byte is compared
 * with (filter byte 15, section byte 17), plus one. */
constexpr u32 FLT_MATCH_READABLE_MAX = FLT_DEPTH_MAX + 2;
/* Channels with fewer started filters test them one by one, which is as fast. */
constexpr u32 FLT_MATCH_MIN_FILTERS = 4;

struct FltMatchTable {
	u32 u32Filters;           /* filters in the table, at most FLT_SLOT_NUM */
	u32 u32Words;             /* 64-bit words of one row */
	u32 u32PosNum;            /* section bytes that some filter compares */
	u8 au8Pos[FLT_DEPTH_MAX]; /* their offsets in the section, ascending */
	/* How many of them lie within r readable bytes (the first ones, as they ascend). */
	u8 au8PosWithin[FLT_MATCH_READABLE_MAX + 1];
	s16 as16Slot[FLT_SLOT_NUM]; /* filter j -> its slot */
	/* Rows of u32Words words each, in the same block after the record:
	 * (FLT_MATCH_READABLE_MAX + 1) rows of the filters testable within r readable
	 * bytes, then for each compared byte t FLT_MATCH_VALUES rows of acceptance. */
	u64 *pu64Readable;
	u64 *pu64Accept;
};

/*
 * Makes the table of the u32Num slots ps16Id[0..u32Num) of pstSlots, in that order
 * (1 to FLT_SLOT_NUM slots). Returns nullptr when the memory cannot be had: the
 * caller then tests the slots one by one. Allocates with GFP_KERNEL.
 */
FltMatchTable *FltMatchBuild(const FltSlot *pstSlots, const s16 *ps16Id, u32 u32Num);
void FltMatchFree(FltMatchTable *pstTable);

/* FltMatchRun for tables of more than 64 filters. */
void FltMatchRunWide(const FltMatchTable *pstTable, const u8 *pu8Sec, u32 u32Row, u32 u32PosNum,
                     u64 *pu64Pass);

/*
 * The filters a section passes, u32Readable of its bytes readable (its own length,
 * bounded by its buffer): pu64Pass[w] gets bits 64w to 64w + 63 for the u32Words
 * words of the table. Reads no section byte at or beyond u32Readable.
 */
inline void FltMatchRun(const FltMatchTable *pstTable, const u8 *pu8Sec, u32 u32Readable,
                        u64 *pu64Pass)
{
	const u32 u32Words = pstTable->u32Words;
	const u32 u32Row =
	        u32Readable < FLT_MATCH_READABLE_MAX ? u32Readable : FLT_MATCH_READABLE_MAX;
	// Bytes the section does not have are compared by none of the filters still in
	// the running: the compared bytes ascend, so only the first ones are read.
	const u32 u32PosNum = pstTable->au8PosWithin[u32Row];
	if (u32Words != 1) {
		FltMatchRunWide(pstTable, pu8Sec, u32Row, u32PosNum, pu64Pass);
		return;
	}
	const u64 *pu64Row = pstTable->pu64Accept;
	u64 u64Pass = pstTable->pu64Readable[u32Row];
	for (u32 t = 0; t < u32PosNum; t++, pu64Row += FLT_MATCH_VALUES)
		u64Pass &= pu64Row[pu8Sec[pstTable->au8Pos[t]]];
	pu64Pass[0] = u64Pass;
}

/* Tables in existence: for tests, which tell the module's memory at rest from a PES
 * block the pump still holds. No lock (atomic). */
u32 FltMatchLiveTables(void);

#endif
