// Filter service: up to 192 section and PES filters over shared driver channels,
// the pump thread "flt_task" that delivers what the channels carry, the time-out
// thread "dmx_timer_task", and the three TS injection buffers of RAM ports 128-130
// (their put, reset and status: zo_filter_inject.cpp).
//
// Divisions: the service state; the internals (section header accessors, slot states
// and driver attributes, the service check, channel lists and match index, held and
// in-flight buffers, stop, channel look-up, delivery from a channel, service
// threads); attributes; start-up and shutdown; filter lifecycle; the pump; counters
// and the status view; record-backed slots and the PMT rebuild.
//
// Locks:
//   g_FltMutex      the filter table, the driver channels and filters its slots name,
//                   the pump's in-flight and kept buffers (g_stFltInFlight,
//                   g_astFltHeld) and the counters (g_stFltStats,
//                   g_astFltSlotStats). Held by every
//                   filter operation for its whole work, by the pump around each
//                   acquisition, each delivery and each release, and by the
//                   time-out thread while it counts (it reports after dropping it).
//                   Filter callbacks of data kinds run with it held.
//   g_tsBufferMutex puts and resets of the injection buffers, and g_bFltTsOpen
//                   (zo_filter_inject.cpp).
// The two are never held together. Both are set up by their definitions.
#include "zo_filter.h"

#include "unf_demux.h"
#include "zo_descramber.h"
#include "zo_filter_match.h"
#include "zo_record.h"

/* ---- service state ------------------------------------------------------------ */

FltSlot g_FltAttrArr[FLT_NUM]; // guarded by g_FltMutex
u32 g_bFltInit;
u32 g_bFltRunFlag;
struct task_struct *g_FltThreadID;
struct task_struct *g_FltTimerThread;
DEFINE_MUTEX(g_FltMutex);

namespace
{

static_assert(FLT_SLOT_NUM == 3 * FLT_SLOTS_PER_DMX, "three demuxes of 64 slots");
static_assert(FLT_DEPTH_MAX == DMX_FILTER_BYTES, "filter bytes match the driver's");
static_assert(sizeof(FltAttr::au8Match) == FLT_DEPTH_MAX, "16 match bytes");

// Buffers the pump has acquired from one channel and not yet released. A stop that
// closes that channel, or a CRC change that reopens it, hands them back first (the
// channel must still exist for the demux API to release them, and to free the block
// of a PES channel). Guarded by g_FltMutex; pstBuf points into the pump's stack and
// is read or written only under the lock while registered.
struct FltInFlight {
	u32 hChannel;
	u32 u32Num;
	DmxDataBuf *pstBuf; // nullptr: nothing in flight
};
FltInFlight g_stFltInFlight = { FLT_NO_HANDLE, 0, nullptr };

// Started slots by channel, so that the pump offers a section only to the slots on its
// channel instead of testing all 192. One entry per channel that a started slot uses
// (s16First FLT_LIST_END: entry free); each list runs through g_as16FltNext in
// ascending slot order, the order of delivery. A slot is linked exactly while it is
// created, started and driver-backed, into the entry of its hChannel. Guarded by
// g_FltMutex.
constexpr s16 FLT_LIST_END = -1;
struct FltChanList {
	u32 hChannel;
	s16 s16First;
	FltMatchTable *pstMatch; // its match table, nullptr: none (slots tested one by one)
};
FltChanList g_astFltChanList[FLT_NUM];
s16 g_as16FltNext[FLT_NUM];   // next slot of the same list
s16 g_as16FltListOf[FLT_NUM]; // entry a slot is linked into, FLT_LIST_END: none
u32 g_u32FltListHint;         // entry of the last look-up: the pump asks for one channel at a time

// Acquisitions whose release the demux API refused: kept, with the descriptors as they
// were acquired, and given back on a later pass (the driver releases oldest first, so
// a forgotten acquisition would keep everything after it from being released). No
// new acquisition is made on a channel while one of its own is kept. u32Num 0: free.
// Guarded by g_FltMutex.
struct FltHeld {
	u32 hChannel;
	u32 u32Num;
	DmxDataBuf astBuf[FLT_ACQ_MAX];
};
FltHeld g_astFltHeld[FLT_HELD_MAX];
// What a release hands to the demux API, which may rewrite it; the caller's copy
// stays as acquired. Guarded by g_FltMutex.
DmxDataBuf g_astFltRelease[FLT_ACQ_MAX];
// The pump's channel list and acquisition buffer: one pump thread runs at a time and
// only it uses them (a kernel stack has no room for them in flt_task's frame).
u32 g_ahFltPumpChannel[FLT_SLOT_NUM];
DmxDataBuf g_astFltPumpBuf[FLT_ACQ_MAX];

// The pump's counters, and per slot the deliveries and time-outs since its create.
// Guarded by g_FltMutex.
FltStats g_stFltStats;
struct FltSlotStats {
	u32 u32Deliveries;
	u32 u32Timeouts;
};
FltSlotStats g_astFltSlotStats[FLT_NUM];
// PES blocks a data callback did not pass on (FltStats.u32PesPartial): counted by the
// callback, atomically, so that it needs no lock; cleared by ZO_FILTER_Init.
u32 g_u32FltPesPartial;

// 1 after a ZO_FILTER_DeInit whose demux API shutdown failed: the threads are stopped
// and every operation refuses until a DeInit or Init finishes the shutdown. Written
// only by Init and DeInit.
u32 g_bFltDeInitPending;

// Reports the time-out thread owes after one tick; used by that thread only.
struct FltTimeoutDue {
	s32 s32Id;
	FltCallback pfnCallback;
};
FltTimeoutDue g_astFltTimeoutDue[FLT_NUM];

/* ---- section header accessors ---- */
constexpr u32 SEC_HEADER_LEN = 3; // table id and the two section-length bytes
constexpr u32 SEC_LENGTH_MASK = 0x0FFF;

inline u32 sec_get_length_field(const u8 *pu8Sec)
{
	return ((static_cast<u32>(pu8Sec[1]) << 8) | pu8Sec[2]) & SEC_LENGTH_MASK;
}

// Bytes of the section that may be read: its own length, bounded by the buffer.
inline u32 sec_readable_len(const u8 *pu8Sec, u32 u32BufLen)
{
	if (u32BufLen < SEC_HEADER_LEN)
		return u32BufLen;
	const u32 u32SecLen = SEC_HEADER_LEN + sec_get_length_field(pu8Sec);
	return u32SecLen < u32BufLen ? u32SecLen : u32BufLen;
}

// Filter byte k is compared with section byte 0 (table id) for k = 0 and with section
// byte k + 2 above: the section-length bytes are never compared.
inline u32 flt_section_pos(u32 u32Byte)
{
	return u32Byte == 0 ? 0 : u32Byte + 2;
}

/* ---- slot states and driver attributes ---- */
inline bool FltIdValid(s32 s32Id)
{
	return s32Id >= 0 && static_cast<u32>(s32Id) < FLT_SLOT_NUM;
}

inline bool FltSlotDriverBacked(const FltSlot *pstSlot)
{
	return pstSlot->hFilter != FLT_NO_HANDLE && pstSlot->hChannel != FLT_NO_HANDLE;
}

// Fed by the record service (FltCreateRecordSlot): no driver filter or channel.
inline bool FltSlotRecordBacked(const FltSlot *pstSlot)
{
	return !FltSlotDriverBacked(pstSlot);
}

inline bool FltSlotActive(const FltSlot *pstSlot)
{
	return pstSlot->bCreated && pstSlot->bStarted;
}

// Created, not started, and its shared channel was destroyed: hChannel is stale.
inline bool FltSlotChannelGone(const FltSlot *pstSlot)
{
	return pstSlot->bChannelGone != 0;
}

inline u32 FltCrcModeOf(u32 u32CrcFlag)
{
	// Flags 0, 1, 2 ask for the driver's CRC modes 0, 1 and 3.
	return u32CrcFlag == 2 ? 3 : u32CrcFlag;
}

// Whether a channel of this type carries what a filter of this kind receives, so that
// the filter may share it: section filters share section and ECM/EMM channels, PES
// filters PES channels. A filter never shares a channel of the other kind, which
// would hand it data it cannot take (PES packets to a section filter, sections to a
// PES filter).
inline bool FltChannelSuits(u32 u32FltType, u32 enChannelType)
{
	if (u32FltType == FLT_TYPE_PES)
		return enChannelType == FLT_CHAN_PES;
	return enChannelType == FLT_CHAN_SECTION || enChannelType == FLT_CHAN_ECM_EMM;
}

DmxFilterAttr FltDriverFilterAttr(const FltAttr *pstAttr)
{
	DmxFilterAttr stFlt;
	memset(&stFlt, 0, sizeof(stFlt));
	stFlt.u32FilterDepth = pstAttr->u32FilterDepth;
	memcpy(stFlt.au8Match, pstAttr->au8Match, pstAttr->u32FilterDepth);
	memcpy(stFlt.au8Mask, pstAttr->au8Mask, pstAttr->u32FilterDepth);
	memcpy(stFlt.au8Negate, pstAttr->au8Negate, pstAttr->u32FilterDepth);
	return stFlt;
}

/* ---- the service check; channel lists and match index ---- */
// Shared first checks of the filter operations (Creat, SetAttr, GetAttr, Start, Stop)
// and of the record-backed create.
s32 FltCheckService(s32 s32Id)
{
	if (!g_bFltInit) {
		printk(KERN_ERR "filter is not exist!\n");
		return -1;
	}
	if (!FltIdValid(s32Id)) {
		printk(KERN_ERR "invalid fltid:%d!\n", s32Id);
		return -1;
	}
	return 0;
}

// Keeps the match table of list s16List (zo_filter_match.h) in step with its slots,
// after any change of its slots or of their bytes: a list of FLT_MATCH_MIN_FILTERS
// slots or more gets a new one, a shorter list none. Without a table (also when its
// memory cannot be had) the pump tests the slots one by one. Caller holds g_FltMutex.
void FltIndexRebuild(s16 s16List)
{
	lockdep_assert_held(&g_FltMutex);
	FltChanList &stList = g_astFltChanList[s16List];
	FltMatchFree(stList.pstMatch);
	stList.pstMatch = nullptr;
	s16 as16Id[FLT_SLOT_NUM];
	u32 u32Num = 0;
	for (s16 s16Id = stList.s16First; s16Id != FLT_LIST_END; s16Id = g_as16FltNext[s16Id])
		as16Id[u32Num++] = s16Id;
	if (u32Num >= FLT_MATCH_MIN_FILTERS)
		stList.pstMatch = FltMatchBuild(g_FltAttrArr, as16Id, u32Num);
}

void FltListReset()
{
	for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
		FltMatchFree(g_astFltChanList[i].pstMatch);
		g_astFltChanList[i] = { FLT_NO_HANDLE, FLT_LIST_END, nullptr };
		g_as16FltNext[i] = FLT_LIST_END;
		g_as16FltListOf[i] = FLT_LIST_END;
	}
	g_u32FltListHint = 0;
}

// The entry of hChannel's started slots, FLT_LIST_END when none is started.
s16 FltListFind(u32 hChannel)
{
	lockdep_assert_held(&g_FltMutex);
	const FltChanList &stHint = g_astFltChanList[g_u32FltListHint];
	if (stHint.s16First != FLT_LIST_END && stHint.hChannel == hChannel)
		return static_cast<s16>(g_u32FltListHint);
	for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
		const FltChanList &stList = g_astFltChanList[i];
		if (stList.s16First != FLT_LIST_END && stList.hChannel == hChannel) {
			g_u32FltListHint = i;
			return static_cast<s16>(i);
		}
	}
	return FLT_LIST_END;
}

void FltListUnlink(u32 u32Id)
{
	lockdep_assert_held(&g_FltMutex);
	const s16 s16List = g_as16FltListOf[u32Id];
	if (s16List == FLT_LIST_END)
		return;
	FltChanList &stList = g_astFltChanList[s16List];
	s16 *ps16Link = &stList.s16First;
	while (*ps16Link != FLT_LIST_END && static_cast<u32>(*ps16Link) != u32Id)
		ps16Link = &g_as16FltNext[*ps16Link];
	if (*ps16Link != FLT_LIST_END)
		*ps16Link = g_as16FltNext[u32Id];
	g_as16FltNext[u32Id] = FLT_LIST_END;
	g_as16FltListOf[u32Id] = FLT_LIST_END;
	if (stList.s16First == FLT_LIST_END)
		stList.hChannel = FLT_NO_HANDLE;
}

void FltListLink(u32 u32Id);

// Links or unlinks a slot after its state or its bytes changed, so that it is linked
// exactly while it is created, started and driver-backed, and the match index of each
// list it left or joined agrees with its slots. Caller holds g_FltMutex.
void FltListUpdate(u32 u32Id)
{
	lockdep_assert_held(&g_FltMutex);
	const FltSlot *pstSlot = &g_FltAttrArr[u32Id];
	const bool bLinked = FltSlotActive(pstSlot) && FltSlotDriverBacked(pstSlot);
	const s16 s16Now = g_as16FltListOf[u32Id];
	if (s16Now != FLT_LIST_END &&
	    (!bLinked || g_astFltChanList[s16Now].hChannel != pstSlot->hChannel))
		FltListUnlink(u32Id);
	if (bLinked && g_as16FltListOf[u32Id] == FLT_LIST_END)
		FltListLink(u32Id);
	if (s16Now != FLT_LIST_END)
		FltIndexRebuild(s16Now);
	const s16 s16After = g_as16FltListOf[u32Id];
	if (s16After != FLT_LIST_END && s16After != s16Now)
		FltIndexRebuild(s16After);
}

// Links a started, driver-backed slot that is in no list into its channel's.
void FltListLink(u32 u32Id)
{
	const FltSlot *pstSlot = &g_FltAttrArr[u32Id];
	s16 s16List = FltListFind(pstSlot->hChannel);
	if (s16List == FLT_LIST_END) {
		for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
			if (g_astFltChanList[i].s16First == FLT_LIST_END) {
				s16List = static_cast<s16>(i);
				break;
			}
		}
		// There are as many entries as slots: one is always free here.
		g_astFltChanList[s16List].hChannel = pstSlot->hChannel;
	}
	s16 *ps16Link = &g_astFltChanList[s16List].s16First;
	while (*ps16Link != FLT_LIST_END && static_cast<u32>(*ps16Link) < u32Id)
		ps16Link = &g_as16FltNext[*ps16Link];
	g_as16FltNext[u32Id] = *ps16Link;
	*ps16Link = static_cast<s16>(u32Id);
	g_as16FltListOf[u32Id] = s16List;
}

/* ---- held and in-flight buffers ---- */
// A data callback runs with g_FltMutex held by the pump: a filter operation called from
// it would wait for itself. Refuse it at once instead.
bool FltCalledFromCallback()
{
	if (!mutex_held_by_current(&g_FltMutex))
		return false;
	printk(KERN_ERR "filter operation from a filter callback refused!\n");
	return true;
}

// One release of acquired buffers, from a copy, so that pstBuf stays as acquired
// whatever the demux API does with the descriptors. Caller holds g_FltMutex.
s32 FltTryRelease(u32 hChannel, u32 u32Num, const DmxDataBuf *pstBuf)
{
	lockdep_assert_held(&g_FltMutex);
	if (u32Num > FLT_ACQ_MAX)
		u32Num = FLT_ACQ_MAX;
	memcpy(g_astFltRelease, pstBuf, u32Num * sizeof(DmxDataBuf));
	const s32 s32Ret = ZO_UNF_DMX_ReleaseBuf(hChannel, u32Num, g_astFltRelease);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_ReleaseBuf error:%x\n", static_cast<u32>(s32Ret));
		g_stFltStats.u32ReleaseErrors++;
	}
	return s32Ret;
}

// Hands acquired buffers back. When the demux API refuses, they are kept for a later
// pass if bKeep allows and there is room, else counted as lost. Caller holds
// g_FltMutex.
void FltReleaseBuf(u32 hChannel, u32 u32Num, const DmxDataBuf *pstBuf, bool bKeep)
{
	lockdep_assert_held(&g_FltMutex);
	if (u32Num == 0 || FltTryRelease(hChannel, u32Num, pstBuf) == 0)
		return;
	if (u32Num > FLT_ACQ_MAX)
		u32Num = FLT_ACQ_MAX;
	if (bKeep) {
		for (FltHeld &stHeld : g_astFltHeld) {
			if (stHeld.u32Num != 0)
				continue;
			stHeld.hChannel = hChannel;
			stHeld.u32Num = u32Num;
			memcpy(stHeld.astBuf, pstBuf, u32Num * sizeof(DmxDataBuf));
			return;
		}
	}
	g_stFltStats.u32ReleaseLost += u32Num;
}

// Gives kept buffers back: those of hChannel, or of every channel for FLT_NO_HANDLE.
// With bLast (the channel is about to be closed, or the service stopped) whatever is
// still refused is counted as lost and forgotten. Returns true when nothing of
// hChannel is kept any more. Caller holds g_FltMutex.
bool FltReleaseHeld(u32 hChannel, bool bLast)
{
	lockdep_assert_held(&g_FltMutex);
	bool bClear = true;
	for (FltHeld &stHeld : g_astFltHeld) {
		if (stHeld.u32Num == 0 ||
		    (hChannel != FLT_NO_HANDLE && stHeld.hChannel != hChannel))
			continue;
		if (FltTryRelease(stHeld.hChannel, stHeld.u32Num, stHeld.astBuf) != 0) {
			if (!bLast) {
				bClear = false;
				continue;
			}
			g_stFltStats.u32ReleaseLost += stHeld.u32Num;
		}
		stHeld.u32Num = 0;
	}
	return bClear;
}

// Gives the pump's in-flight buffers of hChannel back to the demux API now, while the
// channel still exists, and forgets them; kept buffers of the channel go too. For a
// channel about to be closed (bClosing) nothing can be kept. Caller holds g_FltMutex.
void FltReleaseInFlight(u32 hChannel, bool bClosing)
{
	lockdep_assert_held(&g_FltMutex);
	if (bClosing)
		(void)FltReleaseHeld(hChannel, true);
	if (!g_stFltInFlight.pstBuf || g_stFltInFlight.hChannel != hChannel)
		return;
	FltReleaseBuf(hChannel, g_stFltInFlight.u32Num, g_stFltInFlight.pstBuf, !bClosing);
	g_stFltInFlight = { FLT_NO_HANDLE, 0, nullptr };
}

/* ---- stop ---- */
// Users of a channel other than the slot being stopped: started, created slots on it.
// All 192 slots are counted, so a slot whose id lies outside its demux's range still
// keeps its channel alive.
u32 FltChannelUsers(u32 hChannel)
{
	u32 u32Users = 0;
	for (const FltSlot &stSlot : g_FltAttrArr) {
		if (FltSlotActive(&stSlot) && stSlot.hChannel == hChannel)
			u32Users++;
	}
	return u32Users;
}

// A destroyed channel may still be named by created slots that were never started
// (they do not keep it alive). Their handle is stale, and the driver may give the
// same number to another channel: mark them, so that Start finds a channel anew.
// Caller holds g_FltMutex.
void FltForgetChannel(u32 hChannel)
{
	lockdep_assert_held(&g_FltMutex);
	for (FltSlot &stSlot : g_FltAttrArr) {
		if (stSlot.bCreated && !stSlot.bStarted && FltSlotDriverBacked(&stSlot) &&
		    stSlot.hChannel == hChannel)
			stSlot.bChannelGone = 1;
	}
}

// Created slots other than pstSelf that name hChannel and still hold it.
u32 FltChannelHolders(u32 hChannel, const FltSlot *pstSelf)
{
	u32 u32Holders = 0;
	for (const FltSlot &stSlot : g_FltAttrArr) {
		if (&stSlot != pstSelf && stSlot.bCreated && !FltSlotChannelGone(&stSlot) &&
		    stSlot.hChannel == hChannel)
			u32Holders++;
	}
	return u32Holders;
}

// Destroys a closed channel that no created slot other than pstSelf names, unless it
// is hKeep (the channel a create in progress is about to store). Caller holds
// g_FltMutex.
void FltDropClosedChannel(u32 hChannel, const FltSlot *pstSelf, u32 hKeep)
{
	lockdep_assert_held(&g_FltMutex);
	if (hChannel == hKeep || FltChannelHolders(hChannel, pstSelf) != 0)
		return;
	u32 u32Status = 0;
	if (ZO_UNF_DMX_GetChannelStatus(hChannel, &u32Status) == 0 && u32Status == 0)
		(void)ZO_UNF_DMX_DestroyChannel(hChannel);
}

// ZO_FILTER_Stop's work on a slot whose id is valid. A create that replaces a started
// filter passes the channel it has found for the new one as hKeep (that channel is
// closed, not destroyed, when the old filter was its last user) and bCreate, which
// also drops an unopened channel that nothing names any more. Caller holds g_FltMutex.
s32 FltStopLocked(s32 s32Id, u32 hKeep = FLT_NO_HANDLE, bool bCreate = false)
{
	lockdep_assert_held(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[s32Id];

	if (!pstSlot->bStarted) {
		printk(KERN_ERR "filter already stoped!\n");
		return 0;
	}
	WRITE_ONCE(pstSlot->bStarted, 0u);
	FltListUpdate(static_cast<u32>(s32Id));

	if (FltSlotRecordBacked(pstSlot)) {
		// Fed by the record service: hand the PID back to it.
		if (!pstSlot->bCreated)
			return -1;
		WRITE_ONCE(pstSlot->bCreated, 0u);
		record_notify(pstSlot->stAttr.u32DmxId, pstSlot->stAttr.u32Pid, s32Id, 0);
		return -1;
	}

	const u32 hChannel = pstSlot->hChannel;
	const u32 hFilter = pstSlot->hFilter;
	if (FltSlotChannelGone(pstSlot)) {
		// Its channel was destroyed before it could attach: only the filter is left.
		(void)ZO_UNF_DMX_DestroyFilter(hFilter);
		WRITE_ONCE(pstSlot->bCreated, 0u);
		pstSlot->bChannelGone = 0;
		pstSlot->hChannel = FLT_NO_HANDLE;
		pstSlot->hFilter = FLT_NO_HANDLE;
		return 0;
	}
	s32 s32Result = 0;
	s32 s32Ret = ZO_UNF_DMX_DetachFilter(hFilter, hChannel);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_DetachFilter error:%x ! filter %d\n",
		       static_cast<u32>(s32Ret), hFilter);
		// The filter is destroyed all the same. Once it is gone the slot no longer
		// holds it (a later create must not destroy the handle again), and the
		// channel is taken down as after a clean stop; the stop still fails.
		if (ZO_UNF_DMX_DestroyFilter(hFilter) != 0)
			return -1;
		s32Result = -1;
	} else {
		s32Ret = ZO_UNF_DMX_DestroyFilter(hFilter);
		if (s32Ret != 0) {
			printk(KERN_ERR "ZO_UNF_DMX_DestroyFilter error:%x !\n",
			       static_cast<u32>(s32Ret));
			return -1;
		}
	}
	pstSlot->u32ElapsedMs = 0;
	WRITE_ONCE(pstSlot->bCreated, 0u);

	if (FltChannelUsers(hChannel) == 0) {
		u32 u32Status = 0;
		s32Ret = ZO_UNF_DMX_GetChannelStatus(hChannel, &u32Status);
		if (s32Ret != 0) {
			printk(KERN_ERR "ZO_UNF_DMX_GetChannelStatus failed:%x !\n",
			       static_cast<u32>(s32Ret));
			return -1;
		}
		if (u32Status != 0) {
			FltReleaseInFlight(hChannel, true);
			s32Ret = ZO_UNF_DMX_CloseChannel(hChannel);
			if (s32Ret != 0) {
				printk(KERN_ERR "ZO_UNF_DMX_CloseChannel error:%x !\n",
				       static_cast<u32>(s32Ret));
				return -1;
			}
			if (hChannel != hKeep) {
				s32Ret = ZO_UNF_DMX_DestroyChannel(hChannel);
				if (s32Ret != 0) {
					printk(KERN_ERR "ZO_UNF_DMX_DestroyChannel error:%x !\n",
					       static_cast<u32>(s32Ret));
					return -1;
				}
				FltForgetChannel(hChannel);
			}
		} else if (bCreate) {
			// Never opened (its start failed): a create leaves nothing behind.
			FltDropClosedChannel(hChannel, pstSlot, hKeep);
		}
	}
	pstSlot->hChannel = FLT_NO_HANDLE;
	pstSlot->hFilter = FLT_NO_HANDLE;
	return s32Result;
}

/* ---- channel look-up ---- */
inline void FltDropFilter(u32 hFilter)
{
	if (hFilter != FLT_NO_HANDLE)
		(void)ZO_UNF_DMX_DestroyFilter(hFilter);
}

// Makes a new closed channel on the filter's PID. On failure the new driver filter
// hFilter is destroyed too, unless it is FLT_NO_HANDLE. Caller holds g_FltMutex.
s32 FltCreateChannel(const FltAttr *pstAttr, u32 hFilter, u32 *phChannel)
{
	lockdep_assert_held(&g_FltMutex);
	DmxChanAttr stChan;
	memset(&stChan, 0, sizeof(stChan));
	s32 s32Ret = ZO_UNF_DMX_GetChannelDefaultAttr(&stChan);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_GetChannelDefaultAttr error:%x !\n",
		       static_cast<u32>(s32Ret));
		FltDropFilter(hFilter);
		return -1;
	}
	stChan.u32BufSize = FLT_CHAN_BUF_SIZE;
	stChan.enChannelType =
	        pstAttr->u32FltType == FLT_TYPE_PES ? FLT_CHAN_PES : FLT_CHAN_SECTION;
	stChan.enCrcMode = FltCrcModeOf(pstAttr->u32CrcFlag);
	stChan.enOutputMode = FLT_OUTPUT_MODE;

	u32 hChannel = FLT_NO_HANDLE;
	s32Ret = ZO_UNF_DMX_CreateChannel(pstAttr->u32DmxId, &stChan, &hChannel);
	if (s32Ret != 0) {
		FltDropFilter(hFilter);
		printk(KERN_ERR "ZO_UNF_DMX_CreateChannel error:%x !\n", static_cast<u32>(s32Ret));
		return -1;
	}
	s32Ret = ZO_UNF_DMX_SetChannelPID(hChannel, pstAttr->u32Pid);
	if (s32Ret != 0) {
		FltDropFilter(hFilter);
		(void)ZO_UNF_DMX_DestroyChannel(hChannel);
		printk(KERN_ERR "ZO_UNF_DMX_SetChannelPID error:%x !\n", static_cast<u32>(s32Ret));
		return -1;
	}
	*phChannel = hChannel;
	return 0;
}

// Whether an existing channel suits a filter of pstAttr's kind; false with a message
// when its type cannot be read. Caller holds g_FltMutex.
bool FltChannelSuitsFilter(const FltAttr *pstAttr, u32 hChannel, bool *pbSuits)
{
	lockdep_assert_held(&g_FltMutex);
	DmxChanAttr stChan;
	memset(&stChan, 0, sizeof(stChan));
	const s32 s32Ret = ZO_UNF_DMX_GetChannelAttr(hChannel, &stChan);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_GetChannelAttr error:%x !\n", static_cast<u32>(s32Ret));
		return false;
	}
	*pbSuits = hChannel != FLT_NO_HANDLE &&
	           FltChannelSuits(pstAttr->u32FltType, stChan.enChannelType);
	return true;
}

// The channel a filter on pstAttr's demux and PID uses: a channel already on that PID
// whose type suits the filter's kind, else a new closed one. The driver names the
// PID's first channel; only when that one is of another kind are the PID's other
// channels looked at. A channel whose type cannot be told is neither shared nor
// joined by a second channel on its PID: the create fails. On failure hFilter is
// destroyed too, unless it is FLT_NO_HANDLE. Caller holds g_FltMutex.
s32 FltFindChannel(const FltAttr *pstAttr, u32 hFilter, u32 *phChannel)
{
	lockdep_assert_held(&g_FltMutex);
	u32 hChannel = FLT_NO_HANDLE;
	bool bReuse = false;
	s32 s32Ret = ZO_UNF_DMX_GetChannelHandle(pstAttr->u32DmxId, pstAttr->u32Pid, &hChannel);
	if (s32Ret == 0) {
		if (!FltChannelSuitsFilter(pstAttr, hChannel, &bReuse)) {
			FltDropFilter(hFilter);
			return -1;
		}
	} else if (s32Ret != DMX_E_NO_CHANNEL) {
		printk(KERN_ERR "ZO_UNF_DMX_GetChannelHandle error:%x !\n",
		       static_cast<u32>(s32Ret));
		FltDropFilter(hFilter);
		return -1;
	}
	if (s32Ret == 0 && !bReuse) {
		u32 ahChannels[DMX_HANDLE_LIST_MAX];
		const s32 s32Num = ZO_UNF_DMX_GetChannelHandles(pstAttr->u32DmxId, pstAttr->u32Pid,
		                                                ahChannels);
		if (s32Num < 0) {
			printk(KERN_ERR "ZO_UNF_DMX_GetChannelHandles error:%x !\n",
			       static_cast<u32>(s32Num));
			FltDropFilter(hFilter);
			return -1;
		}
		const u32 u32Num = static_cast<u32>(s32Num) > DMX_HANDLE_LIST_MAX
		                           ? DMX_HANDLE_LIST_MAX
		                           : static_cast<u32>(s32Num);
		const u32 hFirst = hChannel;
		for (u32 i = 0; i < u32Num && !bReuse; i++) {
			if (ahChannels[i] == hFirst)
				continue;
			if (!FltChannelSuitsFilter(pstAttr, ahChannels[i], &bReuse)) {
				FltDropFilter(hFilter);
				return -1;
			}
			hChannel = ahChannels[i];
		}
	}
	if (!bReuse && FltCreateChannel(pstAttr, hFilter, &hChannel) != 0)
		return -1;
	*phChannel = hChannel;
	return 0;
}

/* ---- delivery from a channel ---- */
// Delivers the u32Num buffers the pump has registered as in flight for hChannel, one
// at a time under g_FltMutex, and returns how many were delivered: all of them unless a
// stop or a CRC change took them back meanwhile.
u32 FltDeliverInFlight(u32 hChannel, u32 enChannelType, const DmxDataBuf *pstBuf, u32 u32Num)
{
	u32 u32Delivered = 0;
	for (; u32Delivered < u32Num; u32Delivered++) {
		guard(mutex)(&g_FltMutex);
		// Still open? Only the filter service closes the channels it reads (a stop's
		// teardown, a CRC change), and each close takes the in-flight buffers back
		// first: while they are still registered the channel has stayed open, and no
		// driver call is needed to ask.
		if (!g_stFltInFlight.pstBuf)
			break; // the rest is not delivered
		const DmxDataBuf &stBuf = pstBuf[u32Delivered];
		if (enChannelType == FLT_CHAN_PES)
			Flt_DataCallBack(hChannel, stBuf.enDataType, stBuf.pu8Data, stBuf.u32Len);
		else if (enChannelType == FLT_CHAN_SECTION)
			Flt_DataCallBack(hChannel, 0, stBuf.pu8Data, stBuf.u32Len);
	}
	return u32Delivered;
}

// One channel of a pump pass: acquire, deliver buffer by buffer, release. Returns
// false when nothing could be acquired because of an error (the caller pauses when a
// whole pass made no progress), true otherwise.
//
// The acquisition is made under g_FltMutex, without waiting (the channel was just
// reported to hold data), and the buffers are registered as in flight before the
// lock is dropped. So a stop that closes the channel always finds them and hands
// them back first; an acquisition outside the lock could hold buffers, and for a PES
// channel an assembled block, of a channel destroyed before they were registered,
// and they would be lost. The channel's status and attributes are read before the
// acquisition: when either read fails nothing is taken, and the data wait in the
// driver for the next pass instead of being given back undelivered.
bool FltPumpChannel(u32 hChannel, DmxDataBuf *pstBuf)
{
	u32 u32Num = 0;
	DmxChanAttr stChan;
	memset(&stChan, 0, sizeof(stChan));
	{
		guard(mutex)(&g_FltMutex);
		// Kept buffers go back first: the driver releases oldest first.
		if (!FltReleaseHeld(hChannel, false))
			return false;
		// A channel destroyed since it was reported, or closed: nothing to take.
		u32 u32Status = 0;
		if (ZO_UNF_DMX_GetChannelStatus(hChannel, &u32Status) != 0 || u32Status == 0)
			return true;
		s32 s32Ret = ZO_UNF_DMX_GetChannelAttr(hChannel, &stChan);
		if (s32Ret != 0) {
			printk(KERN_ERR "ZO_UNF_DMX_GetChannelAttr error:%x\n",
			       static_cast<u32>(s32Ret));
			return false;
		}
		s32Ret = ZO_UNF_DMX_AcquireBuf(hChannel, FLT_ACQ_MAX, &u32Num, pstBuf,
		                               FLT_ACQ_WAIT_MS);
		if (s32Ret != 0) {
			printk(KERN_ERR "ZO_UNF_DMX_AcquireBuf error:%x\n",
			       static_cast<u32>(s32Ret));
			g_stFltStats.u32AcquireErrors++;
			return false;
		}
		if (u32Num == 0)
			return true;
		if (u32Num > FLT_ACQ_MAX)
			u32Num = FLT_ACQ_MAX;
		g_stFltInFlight = { hChannel, u32Num, pstBuf };
	}

	const u32 u32Delivered = FltDeliverInFlight(hChannel, stChan.enChannelType, pstBuf, u32Num);

	// Buffers still registered were not taken back by a stop or a CRC change, which
	// are the filter service's only ways to close the channel: it still exists, and
	// they go back to it even if its status could not be read (a PES block held here
	// would otherwise never be freed).
	guard(mutex)(&g_FltMutex);
	g_stFltStats.u32Undelivered += u32Num - u32Delivered;
	FltReleaseInFlight(hChannel, false);
	return true;
}

/* ---- service threads ---- */
bool FltThreadsShouldRun()
{
	return READ_ONCE(g_bFltRunFlag) != 0 && !kthread_should_stop();
}

// Starts one service thread and keeps a reference to it until FltStopThread.
s32 FltStartThread(int (*pfnThread)(void *), const char *pszName, struct task_struct **ppstTask)
{
	struct task_struct *pstTask =
	        kthread_create_on_node(pfnThread, nullptr, NUMA_NO_NODE, "%s", pszName);
	if (IS_ERR(pstTask))
		return static_cast<s32>(PTR_ERR(pstTask));
	get_task_struct(pstTask);
	wake_up_process(pstTask);
	*ppstTask = pstTask;
	return 0;
}

// Waits until the thread has ended; safe when it ended by itself already.
void FltStopThread(struct task_struct **ppstTask)
{
	if (!*ppstTask)
		return;
	(void)kthread_stop(*ppstTask);
	put_task_struct(*ppstTask);
	*ppstTask = nullptr;
}

} // namespace

/* ---- attributes ---------------------------------------------------------------- */

s32 CheckFltAttr(const FltAttr *pstAttr)
{
	if (!pstAttr)
		return -1;
	if (pstAttr->u32DirectMode == 0 && (!pstAttr->pu8UserBuf || pstAttr->u32UserBufSize == 0)) {
		printk(KERN_ERR "error buffer\n");
		return -1;
	}
	if (pstAttr->u32FltType > FLT_TYPE_PES) {
		printk(KERN_ERR "error filter type:%x!\n", pstAttr->u32FltType);
		return -1;
	}
	if (pstAttr->u32CrcFlag > FLT_CRC_FLAG_MAX) {
		printk(KERN_ERR "error u32CrcFlag flag:%x\n", pstAttr->u32CrcFlag);
		return -1;
	}
	if (pstAttr->u32FilterDepth > FLT_DEPTH_MAX) {
		printk(KERN_ERR "error filter depth:%x\n", pstAttr->u32FilterDepth);
		return -1;
	}
	return 0;
}

/* ---- start-up and shutdown ------------------------------------------------------ */

namespace
{

// A slot created again (or the service stopped) before it was started: its driver
// filter was never attached, so nothing else holds it; its channel goes too when it
// is closed, no other created slot names it and it is not hKeep (the channel a create
// in progress is about to store). The slot is left empty. Caller holds g_FltMutex.
void FltDropUnstarted(FltSlot *pstSlot, u32 hKeep)
{
	lockdep_assert_held(&g_FltMutex);
	if (ZO_UNF_DMX_DestroyFilter(pstSlot->hFilter) != 0)
		return; // the slot keeps the filter, to be destroyed once, later
	const u32 hChannel = pstSlot->hChannel;
	const bool bStale = FltSlotChannelGone(pstSlot);
	WRITE_ONCE(pstSlot->bCreated, 0u);
	pstSlot->bChannelGone = 0;
	pstSlot->hChannel = FLT_NO_HANDLE;
	pstSlot->hFilter = FLT_NO_HANDLE;
	if (!bStale)
		FltDropClosedChannel(hChannel, pstSlot, hKeep);
}

// Finishes a shutdown whose demux API step failed earlier.
s32 FltFinishDeInit()
{
	if (ZO_UNF_DMX_DeInit() != 0)
		return -1;
	WRITE_ONCE(g_bFltDeInitPending, 0u);
	return 0;
}

// Stops every driver-backed filter still created, so that no driver filter or channel
// outlives the service; the threads have ended. Record-backed slots hold no driver
// object. Kept buffers go back first, while their channels exist.
void FltStopAll()
{
	guard(mutex)(&g_FltMutex);
	(void)FltReleaseHeld(FLT_NO_HANDLE, true);
	for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
		FltSlot *pstSlot = &g_FltAttrArr[i];
		if (!pstSlot->bCreated || !FltSlotDriverBacked(pstSlot))
			continue;
		if (pstSlot->bStarted)
			(void)FltStopLocked(static_cast<s32>(i));
		else
			FltDropUnstarted(pstSlot, FLT_NO_HANDLE);
	}
}

} // namespace

s32 ZO_FILTER_Init(void)
{
	if (g_bFltInit == 1)
		return 0;
	if (READ_ONCE(g_bFltDeInitPending) && FltFinishDeInit() != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_DeInit error: filter service still shutting down\n");
		return -1;
	}

	s32 s32Ret = ZO_UNF_DMX_Init();
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_Init error:%x\n", static_cast<u32>(s32Ret));
		return -1;
	}

	memset(g_FltAttrArr, 0, sizeof(g_FltAttrArr));
	g_stFltInFlight = { FLT_NO_HANDLE, 0, nullptr };
	memset(g_astFltHeld, 0, sizeof(g_astFltHeld));
	scoped_guard (mutex, &g_FltMutex) {
		memset(&g_stFltStats, 0, sizeof(g_stFltStats));
		__atomic_store_n(&g_u32FltPesPartial, 0, __ATOMIC_RELAXED);
		memset(g_astFltSlotStats, 0, sizeof(g_astFltSlotStats));
		FltListReset();
	}

	WRITE_ONCE(g_bFltRunFlag, 1u);
	s32Ret = FltStartThread(flt_task, "flt_task", &g_FltThreadID);
	if (s32Ret != 0) {
		printk(KERN_ERR "create flt_task error:%x\n", static_cast<u32>(s32Ret));
		WRITE_ONCE(g_bFltRunFlag, 0u);
		(void)ZO_UNF_DMX_DeInit(); // nothing of a failed start stays
		return -1;
	}
	s32Ret = FltStartThread(dmx_timer_task, "dmx_timer_task", &g_FltTimerThread);
	if (s32Ret != 0) {
		printk(KERN_ERR "create dmx_timer_task error:%x\n", static_cast<u32>(s32Ret));
		// A later Init starts both threads again: never leave a second pump running.
		WRITE_ONCE(g_bFltRunFlag, 0u);
		FltStopThread(&g_FltThreadID);
		(void)ZO_UNF_DMX_DeInit();
		return -1;
	}

	s32Ret = ZO_UNF_DMX_CreateTSBuffer(FLT_TSBUF_FIRST_PORT + 0, FLT_TSBUF_SIZE, &hTsBuffer0);
	if (s32Ret != 0)
		printk(KERN_DEFAULT "failed to ZO_UNF_DMX_CreateTSBuffer for demux %d\n", s32Ret);
	s32Ret = ZO_UNF_DMX_CreateTSBuffer(FLT_TSBUF_FIRST_PORT + 1, FLT_TSBUF_SIZE, &hTsBuffer1);
	if (s32Ret != 0)
		printk(KERN_DEFAULT "failed to ZO_UNF_DMX_CreateTSBuffer1 for demux %d\n", s32Ret);
	s32Ret = ZO_UNF_DMX_CreateTSBuffer(FLT_TSBUF_FIRST_PORT + 2, FLT_TSBUF_SIZE, &hTsBuffer2);
	if (s32Ret != 0)
		printk(KERN_DEFAULT "failed to ZO_UNF_DMX_CreateTSBuffer2 for demux %d\n", s32Ret);

	FltTsSetOpen(1);
	g_bFltInit = 1;
	return 0;
}

s32 ZO_FILTER_DeInit(void)
{
	if (!g_bFltInit)
		return READ_ONCE(g_bFltDeInitPending) ? FltFinishDeInit() : 0;
	if (FltCalledFromCallback())
		return -1; // the pump cannot wait for itself

	// No put may write into a buffer that the demux API is about to unmap.
	FltTsSetOpen(0);
	WRITE_ONCE(g_bFltRunFlag, 0u);
	msleep(FLT_DEINIT_PAUSE_MS);
	FltStopThread(&g_FltThreadID);
	FltStopThread(&g_FltTimerThread);
	FltStopAll();
	// Recordings end first: their data threads read record channels and tables of the
	// demux API.
	RecShutdown();
	DescrShutdown(); // the key slots' descramblers go with the driver's state

	g_bFltInit = 0;
	if (ZO_UNF_DMX_DeInit() != 0) {
		// Threads and filters are gone: refuse everything until the shutdown is
		// finished rather than run on without a pump.
		WRITE_ONCE(g_bFltDeInitPending, 1u);
		return -1;
	}
	return 0;
}

/* ---- filter lifecycle ----------------------------------------------------------- */

s32 ZO_FILTER_Creat(const FltAttr *pstAttr, s32 s32Index)
{
	if (FltCheckService(s32Index) != 0)
		return -1;
	if (CheckFltAttr(pstAttr) != 0) {
		printk(KERN_ERR "invalid param!\n");
		return -1;
	}
	if (FltCalledFromCallback())
		return -1;
	const FltAttr stAttr = *pstAttr;

	guard(mutex)(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[s32Index];

	// The new filter and its channel are made first: if either cannot be made, the
	// filter the slot holds stays as it was.
	const DmxFilterAttr stFlt = FltDriverFilterAttr(&stAttr);
	u32 hFilter = FLT_NO_HANDLE;
	s32 s32Ret = ZO_UNF_DMX_CreateFilter(stAttr.u32DmxId, &stFlt, &hFilter);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_CreateFilter error:%x !\n", static_cast<u32>(s32Ret));
		return -1;
	}
	u32 hChannel = FLT_NO_HANDLE;
	if (FltFindChannel(&stAttr, hFilter, &hChannel) != 0)
		return -1;

	// Then the old filter goes, with its channel unless the new one uses it: a
	// running filter is stopped, an unstarted one dropped.
	if (pstSlot->bCreated && FltSlotDriverBacked(pstSlot)) {
		if (pstSlot->bStarted)
			(void)FltStopLocked(s32Index, hChannel, true);
		else
			FltDropUnstarted(pstSlot, hChannel);
	}

	WRITE_ONCE(pstSlot->bCreated, 0u);
	WRITE_ONCE(pstSlot->bStarted, 0u);
	pstSlot->hFilter = hFilter;
	pstSlot->hChannel = hChannel;
	pstSlot->u32ElapsedMs = 0;
	pstSlot->stAttr = stAttr;
	pstSlot->bChannelGone = 0;
	g_astFltSlotStats[s32Index] = { 0, 0 };
	WRITE_ONCE(pstSlot->bCreated, 1u);
	FltListUpdate(static_cast<u32>(s32Index));
	return 0;
}

s32 ZO_FILTER_SetAttr(s32 s32Id, const FltAttr *pstAttr)
{
	if (FltCheckService(s32Id) != 0)
		return -1;
	if (CheckFltAttr(pstAttr) != 0) {
		printk(KERN_ERR "invalid param!\n");
		return -1;
	}
	if (FltCalledFromCallback())
		return -1;
	const FltAttr stAttr = *pstAttr;

	guard(mutex)(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[s32Id];
	if (stAttr.u32FltType != pstSlot->stAttr.u32FltType) {
		printk(KERN_ERR "can not change the channel type!\n");
		return -1;
	}
	if (!FltSlotDriverBacked(pstSlot)) {
		printk(KERN_ERR "filter handle error !\n");
		return -1;
	}
	// The driver filter and the channel stay on their demux and PID: a record that
	// names others would describe a filter that does not exist.
	if (stAttr.u32DmxId != pstSlot->stAttr.u32DmxId ||
	    stAttr.u32Pid != pstSlot->stAttr.u32Pid) {
		printk(KERN_ERR "can not change the demux or pid!\n");
		return -1;
	}

	const DmxFilterAttr stFlt = FltDriverFilterAttr(&stAttr);
	s32 s32Ret = ZO_UNF_DMX_SetFilterAttr(pstSlot->hFilter, &stFlt);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_SetFilterAttr error:%x !\n", static_cast<u32>(s32Ret));
		return -1;
	}

	// A slot whose channel is gone gets one at Start; its stale handle is not touched.
	if (stAttr.u32CrcFlag != pstSlot->stAttr.u32CrcFlag && !FltSlotChannelGone(pstSlot)) {
		const u32 hChannel = pstSlot->hChannel;
		DmxChanAttr stChan;
		memset(&stChan, 0, sizeof(stChan));
		s32Ret = ZO_UNF_DMX_GetChannelAttr(hChannel, &stChan);
		if (s32Ret != 0) {
			printk(KERN_ERR "ZO_UNF_DMX_GetChannelAttr error:%x !\n",
			       static_cast<u32>(s32Ret));
			return -1;
		}
		const u32 enCrcMode = FltCrcModeOf(stAttr.u32CrcFlag);
		if (stChan.enChannelType == FLT_CHAN_SECTION && stChan.enCrcMode != enCrcMode) {
			// The channel is left open or closed as it was: a closed channel opened
			// here would run with no started filter and outlive them all.
			u32 u32Status = 0;
			s32Ret = ZO_UNF_DMX_GetChannelStatus(hChannel, &u32Status);
			if (s32Ret != 0) {
				printk(KERN_ERR "ZO_UNF_DMX_GetChannelStatus failed:%x !\n",
				       static_cast<u32>(s32Ret));
				return -1;
			}
			stChan.enCrcMode = enCrcMode;
			s32 s32Close = 0;
			s32 s32Open = 0;
			if (u32Status != 0) {
				// Buffers the pump holds would not survive the close.
				FltReleaseInFlight(hChannel, true);
				s32Close = ZO_UNF_DMX_CloseChannel(hChannel);
			}
			const s32 s32Set = ZO_UNF_DMX_SetChannelAttr(hChannel, &stChan);
			if (u32Status != 0)
				s32Open = ZO_UNF_DMX_OpenChannel(hChannel);
			if (s32Close != 0 || s32Set != 0 || s32Open != 0) {
				printk(KERN_ERR "set crc mode error:%x !\n",
				       static_cast<u32>(s32Close | s32Set | s32Open));
				return -1;
			}
		}
	}

	pstSlot->stAttr = stAttr;
	FltListUpdate(static_cast<u32>(s32Id)); // the pump matches with the new bytes
	return 0;
}

s32 ZO_FILTER_GetAttr(s32 s32Id, FltAttr *pstAttr)
{
	if (FltCheckService(s32Id) != 0)
		return -1;
	if (!pstAttr) {
		printk(KERN_ERR "null pointer!\n");
		return -1;
	}
	if (FltCalledFromCallback())
		return -1;
	guard(mutex)(&g_FltMutex);
	*pstAttr = g_FltAttrArr[s32Id].stAttr;
	return 0;
}

s32 ZO_FILTER_Start(s32 s32Id)
{
	if (FltCheckService(s32Id) != 0)
		return -1;

	if (FltCalledFromCallback())
		return -1;

	guard(mutex)(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[s32Id];
	if (pstSlot->bStarted) {
		printk(KERN_ERR "filter already started!\n");
		return 0;
	}
	if (pstSlot->bCreated && FltSlotDriverBacked(pstSlot) && FltSlotChannelGone(pstSlot)) {
		// The channel it was created on is gone: find or make one as Creat does.
		// Without one the slot is not started, so that nothing delivers to it or
		// counts it as a user through the stale handle.
		u32 hChannel = FLT_NO_HANDLE;
		if (FltFindChannel(&pstSlot->stAttr, FLT_NO_HANDLE, &hChannel) != 0)
			return -1;
		pstSlot->hChannel = hChannel;
		pstSlot->bChannelGone = 0;
	}
	// Started before the attach, as the sequence is: a failed attach or open leaves it
	// started (and the failure reported), for a stop to take down.
	WRITE_ONCE(pstSlot->bStarted, 1u);
	FltListUpdate(static_cast<u32>(s32Id));
	if (FltSlotRecordBacked(pstSlot))
		return -1; // fed by the record service, nothing to attach
	pstSlot->u32ElapsedMs = 0;

	s32 s32Ret = ZO_UNF_DMX_AttachFilter(pstSlot->hFilter, pstSlot->hChannel);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_AttachFilter error:%x hFilter[0x%x] hChannel[0x%x]!\n",
		       static_cast<u32>(s32Ret), pstSlot->hFilter, pstSlot->hChannel);
		return -1;
	}
	u32 u32Status = 0;
	s32Ret = ZO_UNF_DMX_GetChannelStatus(pstSlot->hChannel, &u32Status);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_GetChannelStatus failed:%x !\n",
		       static_cast<u32>(s32Ret));
		return -1;
	}
	if (u32Status != 0)
		return 0; // already open for another filter
	s32Ret = ZO_UNF_DMX_OpenChannel(pstSlot->hChannel);
	if (s32Ret != 0) {
		printk(KERN_ERR "ZO_UNF_DMX_OpenChannel failed:%x !\n", static_cast<u32>(s32Ret));
		return -1;
	}
	return 0;
}

s32 ZO_FILTER_Stop(s32 s32Id)
{
	if (FltCheckService(s32Id) != 0)
		return -1;
	if (FltCalledFromCallback())
		return -1;
	guard(mutex)(&g_FltMutex);
	return FltStopLocked(s32Id);
}

s32 ZO_FILTER_IsEnable(s32 s32Id)
{
	if (!FltIdValid(s32Id))
		return 0;
	const FltSlot *pstSlot = &g_FltAttrArr[s32Id];
	return READ_ONCE(pstSlot->bStarted) && READ_ONCE(pstSlot->bCreated) ? 1 : 0;
}

/* ---- the pump ------------------------------------------------------------------- */

namespace
{

// The section test over the u32Readable bytes of the section that may be read.
bool FltSectionMatchIn(const FltAttr *pstAttr, const u8 *pu8Sec, u32 u32Readable)
{
	const u32 u32Depth = pstAttr->u32FilterDepth;
	if (u32Depth == 0)
		return true;
	if (u32Depth > FLT_DEPTH_MAX)
		return false;
	for (u32 k = 0; k < u32Depth; k++) {
		const u32 u32Pos = flt_section_pos(k);
		if (u32Pos >= u32Readable)
			return false; // the section ends before this filter byte
		const u8 u8Diff = static_cast<u8>((pu8Sec[u32Pos] ^ pstAttr->au8Match[k]) &
		                                  ~pstAttr->au8Mask[k]);
		const bool bEqual = u8Diff == 0;
		if (bEqual == (pstAttr->au8Negate[k] != 0))
			return false;
	}
	return true;
}

} // namespace

bool FltSectionMatch(const FltAttr *pstAttr, const u8 *pu8Sec, u32 u32Len)
{
	if (pstAttr->u32FilterDepth == 0)
		return true;
	if (!pu8Sec)
		return false;
	return FltSectionMatchIn(pstAttr, pu8Sec, sec_readable_len(pu8Sec, u32Len));
}

namespace
{

// Offers one buffer to slot i, which has passed its test. Caller holds g_FltMutex.
inline void FltDeliverSlot(u32 i, u32 hChannel, u32 u32Aux, u8 *pu8Data, u32 u32Len)
{
	lockdep_assert_held(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[i];
	if (pstSlot->hChannel != hChannel || !FltSlotActive(pstSlot))
		return;
	const FltAttr *pstAttr = &pstSlot->stAttr;
	const FltCallback pfnCallback = pstAttr->pfnCallback;
	if (!pfnCallback) {
		printk(KERN_ERR "filter have no callback\n");
		g_stFltStats.u32NoCallback++;
		return;
	}
	pstSlot->u32ElapsedMs = 0;
	g_stFltStats.u32Deliveries++;
	g_astFltSlotStats[i].u32Deliveries++;

	const s32 s32Id = static_cast<s32>(i);
	u8 *pu8UserBuf = pstAttr->pu8UserBuf;
	if (pstAttr->u32DirectMode || !pu8UserBuf || pstAttr->u32UserBufSize < u32Len) {
		(void)pfnCallback(s32Id, FLT_CB_DATA, u32Aux, pu8Data, u32Len);
		return;
	}
	if (pfnCallback(s32Id, FLT_CB_DATA, u32Aux, pu8Data, u32Len) != 0)
		return; // taken in place
	memcpy(pu8UserBuf, pu8Data, u32Len);
	(void)pfnCallback(s32Id, FLT_CB_COPIED, u32Aux, pu8UserBuf, u32Len);
}

} // namespace

void Flt_DataCallBack(u32 hChannel, u32 u32Aux, u8 *pu8Data, u32 u32Len)
{
	lockdep_assert_held(&g_FltMutex);
	if (!pu8Data)
		return;

	// The started slots of the channel, in ascending order; callbacks cannot change
	// the table (filter operations from them are refused), so the list holds still.
	const s16 s16List = FltListFind(hChannel);
	if (s16List == FLT_LIST_END)
		return;
	const FltChanList &stList = g_astFltChanList[s16List];
	const u32 u32Readable = sec_readable_len(pu8Data, u32Len); // once, for every slot
	if (stList.pstMatch) {
		// All slots tested at once; those that pass get the buffer in slot order.
		const FltMatchTable *pstMatch = stList.pstMatch;
		u64 au64Pass[FLT_MATCH_WORDS_MAX];
		FltMatchRun(pstMatch, pu8Data, u32Readable, au64Pass);
		for (u32 w = 0; w < pstMatch->u32Words; w++) {
			for (u64 u64Pass = au64Pass[w]; u64Pass; u64Pass &= u64Pass - 1) {
				const u32 j = w * FLT_MATCH_WORD_BITS +
				              static_cast<u32>(__builtin_ctzll(u64Pass));
				FltDeliverSlot(static_cast<u32>(pstMatch->as16Slot[j]), hChannel,
				               u32Aux, pu8Data, u32Len);
			}
		}
		return;
	}
	for (s16 s16Id = stList.s16First; s16Id != FLT_LIST_END; s16Id = g_as16FltNext[s16Id]) {
		const FltAttr *pstAttr = &g_FltAttrArr[s16Id].stAttr;
		if (pstAttr->u32FltType == FLT_TYPE_SECTION && pstAttr->u32FilterDepth > 0 &&
		    !FltSectionMatchIn(pstAttr, pu8Data, u32Readable))
			continue;
		FltDeliverSlot(static_cast<u32>(s16Id), hChannel, u32Aux, pu8Data, u32Len);
	}
}

u32 FltMeasureDelivery(u32 hChannel, u32 enChannelType, DmxDataBuf *pstBuf, u32 u32Num)
{
	if (!g_bFltInit || !pstBuf || u32Num == 0 || u32Num > FLT_ACQ_MAX)
		return 0;
	{
		guard(mutex)(&g_FltMutex);
		if (g_stFltInFlight.pstBuf)
			return 0; // the pump has buffers of its own in flight
		g_stFltInFlight = { hChannel, u32Num, pstBuf };
	}
	const u32 u32Delivered = FltDeliverInFlight(hChannel, enChannelType, pstBuf, u32Num);
	guard(mutex)(&g_FltMutex);
	if (g_stFltInFlight.pstBuf == pstBuf)
		g_stFltInFlight = { FLT_NO_HANDLE, 0, nullptr }; // the caller's, not the driver's
	return u32Delivered;
}

int flt_task(void *pvArg)
{
	(void)pvArg;
	u32 *const ahChannel = g_ahFltPumpChannel;
	DmxDataBuf *const astBuf = g_astFltPumpBuf;

	while (FltThreadsShouldRun()) {
		{
			// Kept buffers of channels that hold no new data go back here.
			guard(mutex)(&g_FltMutex);
			(void)FltReleaseHeld(FLT_NO_HANDLE, false);
		}
		memset(ahChannel, 0, sizeof(g_ahFltPumpChannel));
		u32 u32Num = FLT_SLOT_NUM;
		const s32 s32Ret = ZO_UNF_DMX_GetDataHandle(ahChannel, &u32Num, FLT_WAIT_MS);
		if (s32Ret == DMX_E_NOT_OPEN) {
			// The demux API was shut down beneath the service: do not spin.
			msleep(FLT_TICK_MS);
			continue;
		}
		if (s32Ret != 0 || u32Num == 0)
			continue;
		if (u32Num > FLT_SLOT_NUM)
			u32Num = FLT_SLOT_NUM;
		bool bProgress = false;
		for (u32 i = 0; i < u32Num; i++)
			bProgress |= FltPumpChannel(ahChannel[i], astBuf);
		// Every channel with data failed: the driver would report them again at once,
		// so pause instead of spinning until the error passes.
		if (!bProgress)
			msleep(FLT_TICK_MS);
	}
	return 0;
}

int dmx_timer_task(void *pvArg)
{
	(void)pvArg;
	while (FltThreadsShouldRun()) {
		msleep(FLT_TICK_MS);

		// Count under the lock, so that no slot is read while it is rewritten; report
		// after it, as time-out callbacks run without the lock.
		u32 u32Due = 0;
		{
			guard(mutex)(&g_FltMutex);
			for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
				FltSlot *pstSlot = &g_FltAttrArr[i];
				const u32 u32Timeout = pstSlot->stAttr.u32TimeoutMs;
				if (!FltSlotActive(pstSlot) || u32Timeout == 0)
					continue;
				const u32 u32Elapsed = pstSlot->u32ElapsedMs;
				pstSlot->u32ElapsedMs = u32Elapsed > UINT32_MAX - FLT_TICK_MS
				                                ? UINT32_MAX
				                                : u32Elapsed + FLT_TICK_MS;
				if (pstSlot->u32ElapsedMs < u32Timeout)
					continue;
				pstSlot->u32ElapsedMs = 0;
				if (!pstSlot->stAttr.pfnCallback)
					continue;
				g_stFltStats.u32Timeouts++;
				g_astFltSlotStats[i].u32Timeouts++;
				g_astFltTimeoutDue[u32Due++] = { static_cast<s32>(i),
					                         pstSlot->stAttr.pfnCallback };
			}
		}
		for (u32 i = 0; i < u32Due; i++)
			(void)g_astFltTimeoutDue[i].pfnCallback(g_astFltTimeoutDue[i].s32Id,
			                                        FLT_CB_TIMEOUT, 0, nullptr, 0);
	}
	return 0;
}

/* ---- counters and the status view ------------------------------------------------- */

s32 ZO_FILTER_GetStats(FltStats *pstStats)
{
	if (!pstStats)
		return -1;
	// Before the first Init the counters are zero; after a DeInit they stay readable.
	if (FltCalledFromCallback())
		return -1;
	guard(mutex)(&g_FltMutex);
	*pstStats = g_stFltStats;
	pstStats->u32PesCut = MPIPesGetDropped();
	pstStats->u32PesPartial = __atomic_load_n(&g_u32FltPesPartial, __ATOMIC_RELAXED);
	return 0;
}

void FltCountPesPartial()
{
	(void)__atomic_fetch_add(&g_u32FltPesPartial, 1, __ATOMIC_RELAXED);
}

namespace
{

// Text written into a caller's buffer: at most u32Size bytes, always terminated.
struct FltText {
	char *pszBuf;
	int s32Size;
	int s32Len;
};

__attribute__((format(printf, 2, 3))) void FltTextAdd(FltText *pstText, const char *pszFmt, ...)
{
	if (pstText->s32Len >= pstText->s32Size - 1)
		return;
	__builtin_va_list ap;
	__builtin_va_start(ap, pszFmt);
	const int s32Room = pstText->s32Size - pstText->s32Len;
	const int s32Want = __builtin_vsnprintf(pstText->pszBuf + pstText->s32Len,
	                                        static_cast<size_t>(s32Room), pszFmt, ap);
	__builtin_va_end(ap);
	if (s32Want < 0)
		return;
	pstText->s32Len += s32Want < s32Room ? s32Want : s32Room - 1;
}

} // namespace

int FltShowStatus(char *buf, int size)
{
	if (!buf || size <= 0)
		return 0;
	buf[0] = '\0';
	FltText stText = { buf, size, 0 };
	FltTextAdd(&stText, "id  dmx pid    type    depth timeout started deliveries timeouts\n");
	guard(mutex)(&g_FltMutex);
	for (u32 i = 0; i < FLT_SLOT_NUM; i++) {
		const FltSlot *pstSlot = &g_FltAttrArr[i];
		if (!pstSlot->bCreated && !pstSlot->bStarted)
			continue;
		const FltAttr *pstAttr = &pstSlot->stAttr;
		FltTextAdd(&stText, "%-3u %-3u 0x%04x %-7s %-5u %-7u %-7u %-10u %u\n", i,
		           pstAttr->u32DmxId, pstAttr->u32Pid,
		           pstAttr->u32FltType == FLT_TYPE_PES ? "pes" : "section",
		           pstAttr->u32FilterDepth, pstAttr->u32TimeoutMs, pstSlot->bStarted,
		           g_astFltSlotStats[i].u32Deliveries, g_astFltSlotStats[i].u32Timeouts);
	}
	const FltStats &st = g_stFltStats;
	FltTextAdd(&stText,
	           "pump: deliveries %u timeouts %u acquire-errors %u release-errors %u "
	           "release-lost %u undelivered %u no-callback %u pes-cut %u pes-partial %u\n",
	           st.u32Deliveries, st.u32Timeouts, st.u32AcquireErrors, st.u32ReleaseErrors,
	           st.u32ReleaseLost, st.u32Undelivered, st.u32NoCallback, MPIPesGetDropped(),
	           __atomic_load_n(&g_u32FltPesPartial, __ATOMIC_RELAXED));
	return stText.s32Len;
}

/* ---- record-backed slots and the PMT rebuild ----------------------------------- */
//
// A record-backed slot has no driver filter: the pump never feeds it. Its sections are
// rebuilt by rec_dataCallback from single transport packets of its PID, for instance
// packets the record service delivered, in the one section buffer pmt_section.

u8 pmt_section[PMT_SECTION_SIZE]; // used only by rec_dataCallback, whose calls never overlap
u32 pmt_section_remain;           // bytes held in pmt_section; 0 = no section begun
u32 pmt_section_dropped;          // sections longer than pmt_section, dropped

namespace
{

constexpr u32 TS_HEADER_LEN = 4; // the payload is taken to begin at byte 4
constexpr u32 TS_PUSI_BYTE = 1;
constexpr u8 TS_PUSI_MASK = 0x40;
constexpr u32 PMT_POINTER_POS = TS_HEADER_LEN; // pointer field at a payload unit start
constexpr u32 PMT_TABLE_ID_POS = TS_HEADER_LEN + 1;
constexpr u8 PMT_TABLE_ID = 0x02;
constexpr u32 PMT_FIRST_TESTED_BYTE = 1; // filter byte 0 (the table id) is not tested here

// The section collected so far did not fit in pmt_section: it is dropped at its end.
bool g_bPmtSectionOverflow;

inline bool ts_get_pusi(const u8 *pu8Pkt)
{
	return (pu8Pkt[TS_PUSI_BYTE] & TS_PUSI_MASK) != 0;
}

// Filter bytes 1 to depth - 1 against section bytes 3 onwards. Positions beyond the
// bytes collected fail: stale bytes of an earlier section never decide.
bool PmtSectionMatch(const FltAttr *pstAttr, const u8 *pu8Sec, u32 u32Len)
{
	const u32 u32Depth =
	        pstAttr->u32FilterDepth < FLT_DEPTH_MAX ? pstAttr->u32FilterDepth : FLT_DEPTH_MAX;
	if (pstAttr->u32FltType != FLT_TYPE_SECTION || u32Depth < 2)
		return true;
	for (u32 k = PMT_FIRST_TESTED_BYTE; k < u32Depth; k++) {
		const u32 u32Pos = k + 2;
		if (u32Pos >= u32Len)
			return false;
		const u8 u8Diff = static_cast<u8>((pu8Sec[u32Pos] ^ pstAttr->au8Match[k]) &
		                                  ~pstAttr->au8Mask[k]);
		const bool bEqual = u8Diff == 0;
		if (bEqual == (pstAttr->au8Negate[k] != 0))
			return false;
	}
	return true;
}

} // namespace

s32 FltCreateRecordSlot(const FltAttr *pstAttr, s32 s32Index)
{
	if (FltCheckService(s32Index) != 0)
		return -1;
	if (CheckFltAttr(pstAttr) != 0) {
		printk(KERN_ERR "invalid param!\n");
		return -1;
	}
	const FltAttr stAttr = *pstAttr;

	guard(mutex)(&g_FltMutex);
	FltSlot *pstSlot = &g_FltAttrArr[s32Index];
	if (pstSlot->bCreated && (FltSlotDriverBacked(pstSlot) || pstSlot->bStarted)) {
		// Its driver filter and channel, or its recorded PID, would be lost: the
		// caller stops the filter first.
		printk(KERN_ERR "filter %d in use!\n", s32Index);
		return -1;
	}
	WRITE_ONCE(pstSlot->bCreated, 0u);
	WRITE_ONCE(pstSlot->bStarted, 0u);
	pstSlot->hFilter = FLT_NO_HANDLE;
	pstSlot->hChannel = FLT_NO_HANDLE;
	pstSlot->u32ElapsedMs = 0;
	pstSlot->stAttr = stAttr;
	pstSlot->bChannelGone = 0;
	WRITE_ONCE(pstSlot->bCreated, 1u);
	return 0;
}

extern "C" void rec_dataCallback(u32 s32Filterid, u8 *pu8Pkt, u32 u32Len)
{
	// One transport packet, at least its header and one payload byte.
	if (s32Filterid >= FLT_SLOT_NUM || !pu8Pkt || u32Len <= TS_HEADER_LEN ||
	    u32Len > REC_TS_PACKET)
		return;
	const FltSlot *pstSlot = &g_FltAttrArr[s32Filterid];
	if (!FltSlotRecordBacked(pstSlot) || !READ_ONCE(pstSlot->bCreated) ||
	    !READ_ONCE(pstSlot->bStarted))
		return;

	if (!ts_get_pusi(pu8Pkt)) {
		if (pmt_section_remain == 0 || g_bPmtSectionOverflow)
			return;
		const u32 u32Add = u32Len - TS_HEADER_LEN;
		if (u32Add > PMT_SECTION_SIZE - pmt_section_remain) {
			g_bPmtSectionOverflow = true;
			return;
		}
		memcpy(pmt_section + pmt_section_remain, pu8Pkt + TS_HEADER_LEN, u32Add);
		pmt_section_remain += u32Add;
		return;
	}

	// A payload unit start ends the section collected so far.
	if (pmt_section_remain != 0) {
		if (g_bPmtSectionOverflow) {
			pmt_section_dropped++;
			printk(KERN_DEFAULT "pmt section longer than %u bytes dropped\n",
			       PMT_SECTION_SIZE);
		} else if (PmtSectionMatch(&pstSlot->stAttr, pmt_section, pmt_section_remain) &&
		           pstSlot->stAttr.pfnCallback) {
			(void)pstSlot->stAttr.pfnCallback(static_cast<s32>(s32Filterid),
			                                  FLT_CB_DATA, 0, pmt_section,
			                                  pmt_section_remain);
		}
		pmt_section_remain = 0;
	}
	g_bPmtSectionOverflow = false;

	u32 u32From = TS_HEADER_LEN; // the pointer field included
	if (u32Len > PMT_TABLE_ID_POS && pu8Pkt[PMT_POINTER_POS] == 0 &&
	    pu8Pkt[PMT_TABLE_ID_POS] == PMT_TABLE_ID)
		u32From = PMT_TABLE_ID_POS;
	memcpy(pmt_section, pu8Pkt + u32From, u32Len - u32From);
	pmt_section_remain = u32Len - u32From;
}
