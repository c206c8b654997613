// Record service: per demux (0 and 1) one record channel, a reference-counted table
// of the PIDs added to it, three PID groups, and the data thread "saveTsDataThread"
// that hands the recorded packets to the consumer's callback.
//
// No lock: the consumer serialises record_init, record_add_pid and record_remove_pid
// of one demux; record_notify (from the filter service, under g_FltMutex) writes only
// filter-id words. The data thread reads the entry of its demux while those calls
// change it: every field it reads is one 32-bit word, written with WRITE_ONCE and read
// with READ_ONCE, and a record's PID is written last when it is filled and first when
// it is freed, so the thread never sees half a record.
#include "zo_record.h"

#include "unf_demux.h"

RecFifoInfo writetsFifoInfo[REC_DMX_NUM];

namespace
{

constexpr u32 REC_ACQ_WAIT_MS = 100;    /* the thread's wait for recorded data */
constexpr u32 REC_START_PAUSE_MS = 100; /* after the first record_start of an add */
constexpr u32 REC_OPT_STAGE = 1;        /* au32RecOption word: record after descrambling */
constexpr u32 REC_GROUP_OPENER = 0;     /* the PID that opens a group */
constexpr s32 REC_GROUP_OPEN_MAX = 3;
constexpr u32 TS_PID_HIGH_MASK = 0x1F;
constexpr const char *REC_THREAD_NAME = "saveTsDataThread";

// Line values the messages of record_start, record_stop and record_remove_pid carry.
constexpr u32 REC_LINE_CREATE = 220;
constexpr u32 REC_LINE_START = 235;
constexpr u32 REC_LINE_STOP = 251;
constexpr u32 REC_LINE_DESTROY = 257;
constexpr u32 REC_LINE_GROUPCNT = 416;
constexpr u32 REC_LINE_NOREF = 430;
constexpr u32 REC_LINE_REFCNT = 438;
// Status of "record_add_pid failed with pid:%d hChannel %d %d\n" for a PID refused
// because the record channel is still the one a stop could not destroy.
constexpr s32 REC_ADD_STALE = -1;

static_assert(REC_BLOCK_SIZE % REC_TS_PACKET == 0, "blocks hold whole packets");

inline u32 ts_get_pid(const u8 *pu8Pkt)
{
	return (static_cast<u32>(pu8Pkt[1] & TS_PID_HIGH_MASK) << 8) | pu8Pkt[2];
}

inline bool RecDmxValid(u32 u32DmxId)
{
	return u32DmxId < REC_DMX_NUM;
}

inline bool RecPidRecUsed(const RecPidRec *pstRec)
{
	return READ_ONCE(pstRec->u32Pid) != REC_PID_FREE;
}

// An entry that holds a PID of the record channel: referenced, or kept with its handle
// after the driver refused to delete the PID. Entries never used (PID 0) and released
// entries (PID 0x1FFF) hold none and are never taken for a PID.
inline bool RecPidRefHeld(const RecPidRef *pstRef)
{
	return READ_ONCE(pstRef->s32RefCnt) != 0 || READ_ONCE(pstRef->hChannel) != 0;
}

RecPidRef *RecFindRef(RecFifoInfo *pstInfo, u32 u32Pid)
{
	for (RecPidRef &stRef : pstInfo->astPidRef) {
		if (RecPidRefHeld(&stRef) && READ_ONCE(stRef.u32Pid) == u32Pid)
			return &stRef;
	}
	return nullptr;
}

void RecFreeRecord(RecPidRec *pstRec)
{
	WRITE_ONCE(pstRec->u32Pid, REC_PID_FREE); // first: the thread stops matching it
	WRITE_ONCE(pstRec->u32UniqId, REC_PID_FREE);
	WRITE_ONCE(pstRec->s32Filterid, REC_NO_FILTER);
}

// Asks the data thread to end and waits for it; safe when it ended by itself.
void RecEndThread(RecFifoInfo *pstInfo)
{
	struct task_struct *pstThread = pstInfo->pstThread;
	if (!pstThread)
		return;
	WRITE_ONCE(pstInfo->bRun, 0u);
	(void)kthread_stop(pstThread);
	put_task_struct(pstThread);
	WRITE_ONCE(pstInfo->pstThread, static_cast<struct task_struct *>(nullptr));
}

/* ---- the data thread ---- */

// Hands each group's partly filled block to the callback, as a block of the whole
// packets it holds (shorter than REC_BLOCK_SIZE), so that the last packets of a block
// recording are not lost at its end. Called by record_stop once the data thread has
// ended: nothing fills the blocks meanwhile, and the callback is never called from two
// threads at once.
void RecHandOverBlocks(RecFifoInfo *pstInfo)
{
	const RecDataCallback pfnDataCb = READ_ONCE(pstInfo->pfnDataCb);
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		const u32 u32Fill = READ_ONCE(stGroup.u32Fill);
		WRITE_ONCE(stGroup.u32Fill, 0u);
		if (!pfnDataCb || u32Fill == 0 || u32Fill > REC_BLOCK_SIZE ||
		    u32Fill % REC_TS_PACKET != 0)
			continue;
		pfnDataCb(READ_ONCE(stGroup.u32CbValue), stGroup.au8Block, u32Fill);
	}
}

// Appends one packet to a group's block and delivers the block when it is full. A
// PID 0 reopening the group may set the fill to 0 meanwhile: the packet then goes to
// the start of the new block instead of being counted into the old one.
void RecBlockAppend(RecPidGroup *pstGroup, const u8 *pu8Pkt, RecDataCallback pfnDataCb)
{
	u32 u32Fill = READ_ONCE(pstGroup->u32Fill);
	for (;;) {
		if (u32Fill > REC_BLOCK_SIZE - REC_TS_PACKET || u32Fill % REC_TS_PACKET != 0)
			u32Fill = 0; // never outside the block
		memcpy(pstGroup->au8Block + u32Fill, pu8Pkt, REC_TS_PACKET);
		if (__atomic_compare_exchange_n(&pstGroup->u32Fill, &u32Fill,
		                                u32Fill + REC_TS_PACKET, false, __ATOMIC_ACQ_REL,
		                                __ATOMIC_ACQUIRE))
			break;
	}
	if (u32Fill + REC_TS_PACKET < REC_BLOCK_SIZE)
		return;
	pfnDataCb(READ_ONCE(pstGroup->u32CbValue), pstGroup->au8Block, REC_BLOCK_SIZE);
	WRITE_ONCE(pstGroup->u32Fill, 0u);
}

// More than one group open: every whole packet of the stretch goes into the block of
// each group listing its PID. A trailing part shorter than a packet is not delivered.
void RecDeliverBlocks(RecFifoInfo *pstInfo, const u8 *pu8Data, u32 u32Len,
                      RecDataCallback pfnDataCb)
{
	for (u32 u32Off = 0; u32Len - u32Off >= REC_TS_PACKET; u32Off += REC_TS_PACKET) {
		const u8 *pu8Pkt = pu8Data + u32Off;
		const u32 u32Pid = ts_get_pid(pu8Pkt);
		bool bAnnounced = false;
		for (RecPidGroup &stGroup : pstInfo->astGroup) {
			if (READ_ONCE(stGroup.s32PidCnt) == 0)
				continue;
			const RecPidRec *pstRec = nullptr;
			for (const RecPidRec &stRec : stGroup.astPidRec) {
				if (READ_ONCE(stRec.u32Pid) == u32Pid) {
					pstRec = &stRec;
					break;
				}
			}
			if (!pstRec)
				continue;
			if (!bAnnounced && READ_ONCE(pstRec->s32Filterid) > 0) {
				printk(KERN_DEFAULT "pmt section to play 0x%x\n", u32Pid);
				bAnnounced = true;
			}
			RecBlockAppend(&stGroup, pu8Pkt, pfnDataCb);
		}
	}
}

// One group open: the stretch goes whole to the first group that holds records.
void RecDeliverStretch(RecFifoInfo *pstInfo, u8 *pu8Data, u32 u32Len, RecDataCallback pfnDataCb)
{
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		if (READ_ONCE(stGroup.s32PidCnt) != 0) {
			pfnDataCb(READ_ONCE(stGroup.u32CbValue), pu8Data, u32Len);
			return;
		}
	}
}

int saveTsDataThread(void *pvArg)
{
	const u32 u32DmxId = static_cast<u32>(reinterpret_cast<uintptr_t>(pvArg));
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];
	const u32 hRecChn = READ_ONCE(pstInfo->hRecChn);

	while (READ_ONCE(pstInfo->bRun) && !kthread_should_stop()) {
		DmxRecData stData;
		memset(&stData, 0, sizeof(stData));
		s32 s32Ret = ZO_UNF_DMX_AcquireRecData(hRecChn, &stData, REC_ACQ_WAIT_MS);
		if (s32Ret == DMX_E_TIMEOUT || s32Ret == DMX_E_NOT_STARTED)
			continue; // nothing recorded yet
		if (s32Ret != 0) {
			printk(KERN_DEFAULT "[%s] ZO_UNF_DMX_AcquireRecData failed 0x%x\n",
			       REC_THREAD_NAME, static_cast<u32>(s32Ret));
			break;
		}

		if (stData.pu8Data)
			RecDeliver(u32DmxId, stData.pu8Data, stData.u32Len);

		s32Ret = ZO_UNF_DMX_ReleaseRecData(hRecChn, &stData);
		if (s32Ret != 0) {
			printk(KERN_DEFAULT "[%s] ZO_UNF_DMX_ReleaseRecData failed 0x%x\n",
			       REC_THREAD_NAME, static_cast<u32>(s32Ret));
			break;
		}
	}
	return 0;
}

/* ---- status view ---- */

// Appends text to a caller's buffer, always NUL-terminated, never past its size.
struct RecOut {
	char *pcBuf;
	int s32Size;
	int s32Len;

	void put(const char *pszText)
	{
		for (; *pszText; pszText++) {
			if (s32Len + 1 >= s32Size)
				return;
			pcBuf[s32Len++] = *pszText;
			pcBuf[s32Len] = '\0';
		}
	}
	void dec(s32 s32Value)
	{
		char acText[12];
		u32 u32Mag =
		        s32Value < 0 ? 0u - static_cast<u32>(s32Value) : static_cast<u32>(s32Value);
		int i = sizeof(acText) - 1;
		acText[i] = '\0';
		do {
			acText[--i] = static_cast<char>('0' + u32Mag % 10);
			u32Mag /= 10;
		} while (u32Mag);
		if (s32Value < 0)
			acText[--i] = '-';
		put(&acText[i]);
	}
	void hex(u32 u32Value, int s32Digits)
	{
		static const char acDigits[] = "0123456789abcdef";
		char acText[11] = "0x";
		for (int i = 0; i < s32Digits; i++)
			acText[2 + i] = acDigits[(u32Value >> (4 * (s32Digits - 1 - i))) & 0xF];
		acText[2 + s32Digits] = '\0';
		put(acText);
	}
};

} // namespace

void RecDeliver(u32 u32DmxId, u8 *pu8Data, u32 u32Len)
{
	if (!RecDmxValid(u32DmxId) || !pu8Data)
		return;
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];
	const RecDataCallback pfnDataCb = READ_ONCE(pstInfo->pfnDataCb);
	if (!pfnDataCb)
		return;
	const s32 s32Groups = READ_ONCE(pstInfo->s32GroupCnt);
	if (s32Groups > 1)
		RecDeliverBlocks(pstInfo, pu8Data, u32Len, pfnDataCb);
	else if (s32Groups == 1)
		RecDeliverStretch(pstInfo, pu8Data, u32Len, pfnDataCb);
}

int RecShowStatus(char *buf, int size)
{
	if (!buf || size <= 0)
		return 0;
	RecOut stOut = { buf, size, 0 };
	buf[0] = '\0';
	stOut.put("dmx recording hRecChn thread groups pidrefs curgroup\n");
	for (u32 d = 0; d < REC_DMX_NUM; d++) {
		RecFifoInfo *pstInfo = &writetsFifoInfo[d];
		stOut.dec(static_cast<s32>(d));
		stOut.put(READ_ONCE(pstInfo->bStarted) ? " yes " : " no ");
		stOut.hex(READ_ONCE(pstInfo->hRecChn), 8);
		stOut.put(READ_ONCE(pstInfo->pstThread) ? " running " : " none ");
		stOut.dec(READ_ONCE(pstInfo->s32GroupCnt));
		stOut.put(" ");
		stOut.dec(static_cast<s32>(READ_ONCE(pstInfo->u32PidRefCnt)));
		stOut.put(" ");
		stOut.dec(static_cast<s32>(READ_ONCE(pstInfo->u32CurGroup)));
		stOut.put("\n");
		for (u32 g = 0; g < REC_GROUP_NUM; g++) {
			RecPidGroup *pstGroup = &pstInfo->astGroup[g];
			const s32 s32PidCnt = READ_ONCE(pstGroup->s32PidCnt);
			if (s32PidCnt == 0)
				continue;
			stOut.put("  group ");
			stOut.dec(static_cast<s32>(g));
			stOut.put(" value ");
			stOut.hex(READ_ONCE(pstGroup->u32CbValue), 8);
			stOut.put(" pids ");
			stOut.dec(s32PidCnt);
			stOut.put(" fill ");
			stOut.dec(static_cast<s32>(READ_ONCE(pstGroup->u32Fill)));
			stOut.put(":");
			for (const RecPidRec &stRec : pstGroup->astPidRec) {
				if (!RecPidRecUsed(&stRec))
					continue;
				stOut.put(" ");
				stOut.hex(READ_ONCE(stRec.u32Pid), 4);
			}
			stOut.put("\n");
		}
		for (const RecPidRef &stRef : pstInfo->astPidRef) {
			if (!RecPidRefHeld(&stRef))
				continue;
			stOut.put("  pid ");
			stOut.hex(READ_ONCE(stRef.u32Pid), 4);
			stOut.put(" refs ");
			stOut.dec(READ_ONCE(stRef.s32RefCnt));
			stOut.put(" filter ");
			stOut.dec(READ_ONCE(stRef.s32Filterid));
			stOut.put(" hChannel ");
			stOut.hex(READ_ONCE(stRef.hChannel), 8);
			stOut.put("\n");
		}
	}
	return stOut.s32Len;
}

void record_start(u32 u32DmxId)
{
	if (!RecDmxValid(u32DmxId))
		return;
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];
	bool bNewThread = false;

	if (!pstInfo->bStarted) {
		if (pstInfo->bRecChnStale && pstInfo->hRecChn == 0)
			pstInfo->bRecChnStale = 0; // the mark goes with the channel
		if (pstInfo->bRecChnStale) {
			// A channel the last stop could not destroy: destroy it before making
			// another, so that none is lost. Refused again, it stays marked and
			// record_add_pid puts no PID into it.
			const s32 s32Ret = ZO_UNF_DMX_DestroyRecChn(pstInfo->hRecChn);
			if (s32Ret != 0) {
				printk(KERN_DEFAULT
				       "[%s - %u] ZO_UNF_DMX_DestroyRecChn failed 0x%x\n",
				       "record_start", REC_LINE_CREATE, static_cast<u32>(s32Ret));
				return;
			}
			WRITE_ONCE(pstInfo->hRecChn, 0u);
			pstInfo->bRecChnStale = 0;
		}
		// A channel kept from a start that failed after creating it is used again.
		if (pstInfo->hRecChn == 0) {
			DmxRecAttr stAttr;
			memset(&stAttr, 0, sizeof(stAttr));
			stAttr.u32DmxId = u32DmxId;
			stAttr.u32RecBufSize = REC_BUF_SIZE;
			stAttr.au32RecOption[REC_OPT_STAGE] = 1;
			u32 hRecChn = 0;
			const s32 s32Ret = ZO_UNF_DMX_CreateRecChn(&stAttr, &hRecChn);
			if (s32Ret != 0) {
				printk(KERN_DEFAULT
				       "[%s - %u] ZO_UNF_DMX_CreateRecChn failed 0x%x\n",
				       "record_start", REC_LINE_CREATE, static_cast<u32>(s32Ret));
				return;
			}
			WRITE_ONCE(pstInfo->hRecChn, hRecChn);
		}

		WRITE_ONCE(pstInfo->bRun, 1u);
		struct task_struct *pstThread = kthread_create_on_node(
		        saveTsDataThread,
		        // The argument is the demux number itself, as kernel code passes it.
		        // NOLINTNEXTLINE(performance-no-int-to-ptr)
		        reinterpret_cast<void *>(static_cast<uintptr_t>(u32DmxId)), NUMA_NO_NODE,
		        "%s", REC_THREAD_NAME);
		if (IS_ERR(pstThread)) {
			printk(KERN_DEFAULT "[DmxStartRecord] pthread_create record error");
			return; // the channel stays tracked for the next start
		}
		get_task_struct(pstThread);
		wake_up_process(pstThread);
		WRITE_ONCE(pstInfo->pstThread, pstThread);
		bNewThread = true;
	}

	const s32 s32Ret = ZO_UNF_DMX_StartRecChn(pstInfo->hRecChn);
	if (s32Ret != 0) {
		printk(KERN_DEFAULT "[%s - %u] ZO_UNF_DMX_StartRecChn failed 0x%x\n",
		       "record_start", REC_LINE_START, static_cast<u32>(s32Ret));
		// Not started: the thread made for it ends, so that the next start makes
		// one thread again; the channel stays tracked and is used again.
		if (bNewThread)
			RecEndThread(pstInfo);
		return;
	}
	WRITE_ONCE(pstInfo->bStarted, 1u);
	printk(KERN_DEFAULT "!!!record_start with dmx %d!!!!\n", u32DmxId);
}

void record_stop(u32 u32DmxId)
{
	if (!RecDmxValid(u32DmxId))
		return;
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];
	if (pstInfo->pstThread && get_current() == pstInfo->pstThread) {
		// From the data callback: the thread cannot wait for its own end.
		printk(KERN_DEFAULT "record_stop with dmx %d refused in its data thread\n",
		       u32DmxId);
		return;
	}

	if (pstInfo->bStarted) {
		const s32 s32Ret = ZO_UNF_DMX_StopRecChn(pstInfo->hRecChn);
		if (s32Ret != 0) {
			printk(KERN_DEFAULT "[%s - %u] ZO_UNF_DMX_StopRecChn failed 0x%x\n",
			       "record_stop", REC_LINE_STOP, static_cast<u32>(s32Ret));
			return;
		}
	}
	RecEndThread(pstInfo);
	RecHandOverBlocks(pstInfo);
	// Also a channel that was created but never started is destroyed here.
	if (pstInfo->hRecChn != 0) {
		const s32 s32Ret = ZO_UNF_DMX_DestroyRecChn(pstInfo->hRecChn);
		if (s32Ret != 0) {
			printk(KERN_DEFAULT "[%s - %u] ZO_UNF_DMX_DestroyRecChn failed 0x%x\n",
			       "record_stop", REC_LINE_DESTROY, static_cast<u32>(s32Ret));
			// Stopped and without a thread: the next start destroys it first.
			pstInfo->bRecChnStale = 1;
			WRITE_ONCE(pstInfo->bStarted, 0u);
			return;
		}
		WRITE_ONCE(pstInfo->hRecChn, 0u);
		pstInfo->bRecChnStale = 0; // destroyed: nothing is left for a start to destroy
	}
	WRITE_ONCE(pstInfo->bStarted, 0u);
	printk(KERN_DEFAULT "!!!!record_stop with dmx %d!!!!\n", u32DmxId);
}

void RecShutdown(void)
{
	for (u32 u32DmxId = 0; u32DmxId < REC_DMX_NUM; u32DmxId++) {
		RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];
		if (!pstInfo->bStarted && !pstInfo->pstThread && pstInfo->hRecChn == 0)
			continue;
		if (pstInfo->pstThread && get_current() == pstInfo->pstThread)
			continue; // from the data callback: the thread cannot wait for itself
		record_stop(u32DmxId);
		RecEndThread(pstInfo);
		WRITE_ONCE(pstInfo->hRecChn, 0u);
		WRITE_ONCE(pstInfo->bStarted, 0u);
		pstInfo->bRecChnStale = 0;
	}
}

extern "C" {

void record_init(u32 u32DmxId, RecDataCallback pfnDataCb, u32 u32InitArg)
{
	if (!RecDmxValid(u32DmxId))
		return;
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];

	// A demux that records is stopped first: never two data threads for one demux.
	if (pstInfo->bStarted || pstInfo->pstThread || pstInfo->hRecChn != 0) {
		record_stop(u32DmxId);
		if (pstInfo->bStarted || pstInfo->pstThread || pstInfo->hRecChn != 0) {
			// The driver refused a step (or the demux API was started anew and the
			// handle is gone): end the thread and forget the channel anyway, the
			// reset must not leave a thread behind.
			RecEndThread(pstInfo);
			if (pstInfo->hRecChn != 0) {
				const s32 s32Ret = ZO_UNF_DMX_DestroyRecChn(pstInfo->hRecChn);
				if (s32Ret != 0)
					printk(KERN_DEFAULT
					       "[%s - %u] ZO_UNF_DMX_DestroyRecChn failed 0x%x\n",
					       "record_stop", REC_LINE_DESTROY,
					       static_cast<u32>(s32Ret));
			}
			WRITE_ONCE(pstInfo->hRecChn, 0u);
			pstInfo->bRecChnStale = 0;
		}
	}

	// Word by word, so that a status view reading at the same time reads whole words.
	WRITE_ONCE(pstInfo->pfnDataCb, pfnDataCb);
	WRITE_ONCE(pstInfo->u32InitArg, u32InitArg);
	WRITE_ONCE(pstInfo->bRun, 1u);
	WRITE_ONCE(pstInfo->pstThread, static_cast<struct task_struct *>(nullptr));
	WRITE_ONCE(pstInfo->bStarted, 0u);
	WRITE_ONCE(pstInfo->u32PidRefCnt, 0u);
	WRITE_ONCE(pstInfo->s32GroupCnt, 0);
	for (RecPidRef &stRef : pstInfo->astPidRef) {
		WRITE_ONCE(stRef.hChannel, 0u);
		WRITE_ONCE(stRef.u32Pid, 0u);
		WRITE_ONCE(stRef.s32RefCnt, 0);
		WRITE_ONCE(stRef.s32Filterid, 0);
	}
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		for (RecPidRec &stRec : stGroup.astPidRec)
			RecFreeRecord(&stRec);
		WRITE_ONCE(stGroup.u32CbValue, 0u);
		WRITE_ONCE(stGroup.s32PidCnt, 0);
		WRITE_ONCE(stGroup.u32Fill, 0u);
		memset(stGroup.au8Block, 0, sizeof(stGroup.au8Block)); // no data thread runs
	}
}

void record_add_pid(u32 u32DmxId, u32 u32Pid, u32 u32UniqId)
{
	if (!RecDmxValid(u32DmxId))
		return;
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];

	if (!pstInfo->bStarted) {
		record_start(u32DmxId);
		msleep(REC_START_PAUSE_MS);
	}

	const bool bOpener = u32Pid == REC_GROUP_OPENER;
	if (bOpener) {
		if (pstInfo->s32GroupCnt > REC_GROUP_OPEN_MAX - 1) {
			printk(KERN_DEFAULT "record group is over flow1\n");
			return;
		}
		for (u32 g = 0; g < REC_GROUP_NUM; g++) {
			RecPidGroup *pstGroup = &pstInfo->astGroup[g];
			if (pstGroup->s32PidCnt == 0) {
				WRITE_ONCE(pstInfo->u32CurGroup, g);
				WRITE_ONCE(pstGroup->u32Fill, 0u);
				printk(KERN_DEFAULT "cur group id is %d\n", g);
				break;
			}
		}
	} else if (pstInfo->s32GroupCnt > REC_GROUP_OPEN_MAX) {
		printk(KERN_DEFAULT "record group is over flow2\n");
		return;
	}

	const u32 u32Cur = pstInfo->u32CurGroup < REC_GROUP_NUM ? pstInfo->u32CurGroup : 0;
	RecPidGroup *pstGroup = &pstInfo->astGroup[u32Cur];
	RecPidRec *pstFree = nullptr;
	for (RecPidRec &stRec : pstGroup->astPidRec) {
		if (!RecPidRecUsed(&stRec)) {
			pstFree = &stRec;
			break;
		}
	}
	if (static_cast<u32>(pstGroup->s32PidCnt) > REC_GROUP_PID_MAX - 1 || !pstFree) {
		printk(KERN_DEFAULT "group %d pid nums overflow[%d]\n", u32Cur,
		       pstGroup->s32PidCnt);
		return; // a refused PID 0 opens no group
	}
	WRITE_ONCE(pstFree->s32Filterid, REC_NO_FILTER);
	WRITE_ONCE(pstFree->u32UniqId, u32UniqId);
	WRITE_ONCE(pstFree->u32Pid, u32Pid); // last: the record is in use from here
	WRITE_ONCE(pstGroup->s32PidCnt, pstGroup->s32PidCnt + 1);
	if (bOpener) {
		WRITE_ONCE(pstGroup->u32CbValue, u32UniqId);
		WRITE_ONCE(pstInfo->s32GroupCnt, pstInfo->s32GroupCnt + 1);
	}

	// The channel a stop could not destroy, and whose destroy record_start has just
	// been refused again, is to be destroyed: a PID put into it would be taken as
	// recorded and never arrive. Refused like a PID the channel refuses: the group
	// record stays, and its removal stops the recording, destroying the channel.
	if (pstInfo->bRecChnStale) {
		printk(KERN_DEFAULT "record_add_pid failed with pid:%d hChannel %d %d\n", u32Pid,
		       0u, REC_ADD_STALE);
		return;
	}

	// Already in the record channel (for another group, or kept after a refused
	// delete): one more reference.
	RecPidRef *pstRef = RecFindRef(pstInfo, u32Pid);
	if (pstRef) {
		WRITE_ONCE(pstRef->s32RefCnt, pstRef->s32RefCnt + 1);
		return;
	}

	u32 hChannel = 0;
	const s32 s32Ret = ZO_UNF_DMX_AddRecPid(pstInfo->hRecChn, u32Pid, &hChannel);
	if (s32Ret != 0) {
		printk(KERN_DEFAULT "record_add_pid failed with pid:%d hChannel %d %d\n", u32Pid,
		       hChannel, s32Ret);
		return;
	}
	for (RecPidRef &stRef : pstInfo->astPidRef) {
		if (RecPidRefHeld(&stRef))
			continue;
		WRITE_ONCE(stRef.hChannel, hChannel);
		WRITE_ONCE(stRef.u32Pid, u32Pid);
		WRITE_ONCE(stRef.s32Filterid, REC_NO_FILTER);
		WRITE_ONCE(stRef.s32RefCnt, 1);
		WRITE_ONCE(pstInfo->u32PidRefCnt, pstInfo->u32PidRefCnt + 1);
		break;
	}
}

void record_remove_pid(u32 u32DmxId, u32 u32UniqId)
{
	if (u32DmxId > REC_DMX_NUM - 1) {
		printk(KERN_DEFAULT "record_remove_pid error1 demux %d\n", u32DmxId);
		return;
	}
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];

	RecPidGroup *pstGroup = nullptr;
	RecPidRec *pstRec = nullptr;
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		for (RecPidRec &stRec : stGroup.astPidRec) {
			if (RecPidRecUsed(&stRec) && stRec.u32UniqId == u32UniqId) {
				pstGroup = &stGroup;
				pstRec = &stRec;
				break;
			}
		}
		if (pstRec)
			break;
	}
	if (!pstRec) {
		printk(KERN_DEFAULT "record_remove_pid error3: %d %d\n", u32DmxId, u32UniqId);
		return;
	}

	const u32 u32Pid = pstRec->u32Pid;
	RecFreeRecord(pstRec);
	WRITE_ONCE(pstGroup->s32PidCnt, pstGroup->s32PidCnt - 1);
	if (u32Pid == REC_GROUP_OPENER) {
		WRITE_ONCE(pstInfo->s32GroupCnt, pstInfo->s32GroupCnt - 1);
		if (pstInfo->s32GroupCnt < 0)
			printk(KERN_DEFAULT "!!!!!!!!!!!!!!!!!!!!!!!line:%d!!!!!!!!!!!!\n",
			       REC_LINE_GROUPCNT);
	}

	RecPidRef *pstRef = RecFindRef(pstInfo, u32Pid);
	if (!pstRef) {
		printk(KERN_DEFAULT "!!!!!!!!!!!!!!!!!!!!!!!line:%d!!!!!!!!!!!!\n", REC_LINE_NOREF);
		printk(KERN_DEFAULT "record_remove_pid error4: %d %d\n", u32DmxId, u32UniqId);
		// A PID the record channel refused: when no PID is left, recording ends
		// as it does after the last successful removal.
		if (pstInfo->u32PidRefCnt == 0 &&
		    (pstInfo->bStarted || pstInfo->pstThread || pstInfo->hRecChn != 0))
			record_stop(u32DmxId);
		return;
	}

	const s32 s32RefCnt = pstRef->s32RefCnt - 1;
	WRITE_ONCE(pstRef->s32RefCnt, s32RefCnt);
	if (s32RefCnt < 0) {
		printk(KERN_DEFAULT "!!!!!!!!!!!!!!!!!!!!!!!line:%d!!!!!!!!!!!!\n",
		       REC_LINE_REFCNT);
		printk(KERN_DEFAULT "record_remove_pid error5: %d %d\n", u32DmxId, s32RefCnt);
		return;
	}
	if (s32RefCnt > 0)
		return; // other groups still record the PID

	const s32 s32Ret = ZO_UNF_DMX_DelRecPid(pstInfo->hRecChn, pstRef->hChannel);
	if (s32Ret != 0) {
		printk(KERN_DEFAULT "record_remove_pid failed with u32UniqId:%d RecHandle %d\n",
		       u32UniqId, pstInfo->hRecChn);
		return;
	}
	WRITE_ONCE(pstRef->hChannel, 0u);
	WRITE_ONCE(pstRef->u32Pid, REC_PID_RELEASED);
	WRITE_ONCE(pstRef->s32Filterid, REC_NO_FILTER);
	WRITE_ONCE(pstInfo->u32PidRefCnt, pstInfo->u32PidRefCnt - 1);
	if (pstInfo->u32PidRefCnt == 0)
		record_stop(u32DmxId);
}

void record_notify(u32 u32DmxId, u32 u32Pid, s32 s32Filterid, u32 bEnable)
{
	if (u32DmxId >= REC_DMX_NUM)
		return; // only demuxes 0 and 1 record
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];

	RecPidRef *pstRef = RecFindRef(pstInfo, u32Pid);
	if (!pstRef)
		return;

	const s32 s32Value = bEnable ? s32Filterid : REC_NO_FILTER;
	WRITE_ONCE(pstRef->s32Filterid, s32Value);
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		if (READ_ONCE(stGroup.s32PidCnt) == 0)
			continue;
		for (RecPidRec &stRec : stGroup.astPidRec) {
			if (READ_ONCE(stRec.u32Pid) == u32Pid)
				WRITE_ONCE(stRec.s32Filterid, s32Value);
		}
	}

	if (bEnable)
		printk(KERN_DEFAULT "!!!!!!!!!!!enable the pid %x with %d !!!!!!!!!!!\n", u32Pid,
		       s32Filterid);
	else
		printk(KERN_DEFAULT "!!!!!!!!!!disable the pid %x with %d !!!!!!!!!!!!!\n", u32Pid,
		       s32Filterid);
}

void record_destory(u32 u32DmxId)
{
	(void)u32DmxId; // recordings end with their last PID; nothing else to release
}

} // extern "C"
