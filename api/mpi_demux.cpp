/*
 * Access layer of the demux API (ZO_MPI_DMX_), its frame: the module state, the
 * init guard and buffer mapping, the bookkeeping tables sized from the driver's
 * capability, capability, Init and DeInit. The other units of the layer:
 *   mpi_demux_port.cpp  port numbers, ports, TS buffers;
 *   mpi_demux_chan.cpp  channels and filters;
 *   mpi_demux_data.cpp  data acquisition, PES assembly, ES;
 *   mpi_demux_cb.cpp    callback hooks and callback threads;
 *   mpi_demux_rec.cpp   record and PCR channels.
 * Their shared records, tables and accessors: mpi_demux_internal.h.
 *
 * Locks, in the only order in which they nest:
 *   g_stDmxMutex          Init and DeInit, each for its whole run (this unit).
 *   g_CbHookLock          callback registration, unregistration and query, and
 *                         the destruction of a channel (mpi_demux_cb.cpp).
 *   g_stChanBuf.CbLock    the hook entries and the callback threads' fields
 *                         (mpi_demux_cb.cpp); this unit takes it to set up and
 *                         release the hook table.
 * The table pointers and sizes change only inside Init and DeInit; the other
 * entry points read them without a lock (callers do not overlap them with Init
 * or DeInit, and DeInit waits for the callback threads before it frees them).
 */
#include "mpi_demux_internal.h"

#include <linux/compiler.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include <string.h>

/* ---- module state ------------------------------------------------------------------------- */

/*
 * The three locks are set up by their definitions: ready before any entry point can
 * run, and never set up again.
 */
s32 g_s32DmxFd = DMX_FD_CLOSED; /* written under g_stDmxMutex, read with READ_ONCE */
DEFINE_MUTEX(g_stDmxMutex);
DEFINE_MUTEX(g_CbHookLock);
DmxTsBufTable g_stTsBuf;
DmxChanBufTable g_stChanBuf = {
	.u32DmxNum = 0,
	.u32ChnNum = 0,
	.pstBufTbl = nullptr,
	.pstCbHookTbl = nullptr,
	.pstSharedThread = nullptr,
	.u32SharedCbNum = 0,
	.CbLock = __MUTEX_INITIALIZER(g_stChanBuf.CbLock),
	.u32CbThreadNum = 0,
	.bCbClosing = false,
};
DmxRecBufTable g_stRecBuf;
DmxPesBufTable g_stPesBuf;
DmxBufDesc g_stPoolBuf; /* mapped by Init, zeroed once unmapped */

/* ---- init guard and buffer mapping -------------------------------------------------------- */

bool DmxApiIsOpen(void)
{
	return DmxIsOpen();
}

u8 *DmxMmap(u32 u32DevAddr, u32 enMapKind)
{
	DmxMapRec stRec;
	memset(&stRec, 0, sizeof(stRec));
	stRec.u32DevAddr = u32DevAddr;
	switch (enMapKind) {
	case DMX_MAP_MMZ:
		(void)ZO_DRV_MMZ_Map(&stRec);
		return stRec.pu8VirAddr;
	case DMX_MAP_SMMU:
		(void)ZO_DRV_SMMU_Map(&stRec);
		return stRec.pu8VirAddr;
	case DMX_MAP_KERNEL:
		return DmxDevAsPtr(u32DevAddr);
	default:
		return nullptr;
	}
}

/*
 * Undoes a mapping: -1 for an unknown kind, and -1 when the media-memory service
 * refuses, so that the caller keeps its entry and a later teardown tries again.
 */
s32 DmxMunmap(u32 u32DevAddr, u32 enMapKind)
{
	DmxMapRec stRec;
	memset(&stRec, 0, sizeof(stRec));
	stRec.u32DevAddr = u32DevAddr;
	switch (enMapKind) {
	case DMX_MAP_MMZ:
		return ZO_DRV_MMZ_Unmap(&stRec) == 0 ? 0 : DMX_E_FAIL;
	case DMX_MAP_SMMU:
		return ZO_DRV_SMMU_Unmap(&stRec) == 0 ? 0 : DMX_E_FAIL;
	case DMX_MAP_KERNEL:
		return 0;
	default:
		return DMX_E_FAIL;
	}
}

/* ---- table allocation --------------------------------------------------------------------- */

/*
 * Maps the driver buffer stDesc into kernel space and enters it in *pstEntry (kernel
 * address, device address, size, mapping kind). DMX_E_MAP_FAIL, entry untouched, when
 * it cannot be mapped; the caller destroys what it made.
 */
s32 DmxMapEntry(const DmxBufDesc &stDesc, DmxBufDesc *pstEntry)
{
	u8 *pu8Vir = DmxMmap(stDesc.u32DevAddr, stDesc.enMapKind);
	if (pu8Vir == nullptr)
		return DMX_E_MAP_FAIL;
	pstEntry->pu8VirAddr = pu8Vir;
	pstEntry->u32DevAddr = stDesc.u32DevAddr;
	pstEntry->u32Size = stDesc.u32Size;
	pstEntry->enMapKind = stDesc.enMapKind;
	return 0;
}

/* Product of two table dimensions, false when it does not fit in 32 bits. */
static inline bool DmxTableCount(u32 u32Rows, u32 u32Cols, u32 *pu32Count)
{
	const u64 u64Count = static_cast<u64>(u32Rows) * u32Cols;
	if (u64Count > 0xFFFFFFFFu)
		return false;
	*pu32Count = static_cast<u32>(u64Count);
	return true;
}

static void DmxTsTableRelease()
{
	kfree(g_stTsBuf.pstBufTbl);
	g_stTsBuf.pstBufTbl = nullptr;
	g_stTsBuf.u32TsBufNum = 0;
}

/* Frees the table and every gathered block still held: nobody may use one after DeInit. */
static void DmxPesTableRelease()
{
	const u32 u32Count = g_stPesBuf.u32DmxNum * g_stPesBuf.u32ChnNum;
	for (u32 i = 0; g_stPesBuf.pstPesTbl != nullptr && i < u32Count; i++) {
		DmxPesBlock *pstBlock = g_stPesBuf.pstPesTbl[i].pstBlocks;
		while (pstBlock != nullptr) {
			DmxPesBlock *pstNext = pstBlock->pstNext;
			kfree(pstBlock);
			pstBlock = pstNext;
		}
	}
	kfree(g_stPesBuf.pstPesTbl);
	g_stPesBuf.pstPesTbl = nullptr;
	g_stPesBuf.u32DmxNum = 0;
	g_stPesBuf.u32ChnNum = 0;
}

static void DmxRecTableRelease()
{
	kfree(g_stRecBuf.pstBufTbl);
	g_stRecBuf.pstBufTbl = nullptr;
	g_stRecBuf.u32DmxNum = 0;
	g_stRecBuf.u32RecChnNum = 0;
}

/* The hook table and the sizes change under CbLock, so that a callback thread's check
 * of its own state (DmxCbCallerServes) never races with Init or DeInit. */
static void DmxChanTableRelease()
{
	DmxCbHook *pstHooks = nullptr;
	scoped_guard (mutex, &g_stChanBuf.CbLock) {
		pstHooks = g_stChanBuf.pstCbHookTbl;
		g_stChanBuf.pstCbHookTbl = nullptr;
		g_stChanBuf.u32DmxNum = 0;
		g_stChanBuf.u32ChnNum = 0;
		g_stChanBuf.pstSharedThread = nullptr;
		g_stChanBuf.u32SharedCbNum = 0;
		g_stChanBuf.bCbClosing = false;
	}
	kfree(pstHooks);
	kfree(g_stChanBuf.pstBufTbl);
	g_stChanBuf.pstBufTbl = nullptr;
}

/* Init steps 5 to 9: the tables and the pool mapping. On failure nothing is left. */
static s32 DmxTablesCreate(const DmxCapability &stCap)
{
	u32 u32ChanCount = 0;
	u32 u32RecCount = 0;
	s32 s32Ret = DMX_E_FAIL;

	if (!DmxTableAlloc(stCap.u32RamPortNum, &g_stTsBuf.pstBufTbl))
		return s32Ret;
	g_stTsBuf.u32TsBufNum = stCap.u32RamPortNum;

	if (!DmxTableCount(stCap.u32DmxNum, stCap.u32ChannelNum, &u32ChanCount) ||
	    !DmxTableAlloc(u32ChanCount, &g_stChanBuf.pstBufTbl))
		goto err_free_ts;
	{
		DmxCbHook *pstHooks = nullptr;
		if (!DmxTableAlloc(u32ChanCount, &pstHooks))
			goto err_free_chan;
		for (u32 i = 0; i < u32ChanCount; i++) {
			DmxHookReset(&pstHooks[i]);
			pstHooks[i].pstServer = nullptr;
		}
		guard(mutex)(&g_stChanBuf.CbLock);
		g_stChanBuf.pstCbHookTbl = pstHooks;
		g_stChanBuf.u32DmxNum = stCap.u32DmxNum;
		g_stChanBuf.u32ChnNum = stCap.u32ChannelNum;
		g_stChanBuf.pstSharedThread = nullptr;
		g_stChanBuf.u32SharedCbNum = 0;
		g_stChanBuf.bCbClosing = false;
	}

	if (!DmxTableCount(stCap.u32DmxNum, stCap.u32RecChnNum, &u32RecCount) ||
	    !DmxTableAlloc(u32RecCount, &g_stRecBuf.pstBufTbl))
		goto err_free_chan;
	g_stRecBuf.u32DmxNum = stCap.u32DmxNum;
	g_stRecBuf.u32RecChnNum = stCap.u32RecChnNum;

	if (!DmxTableAlloc(u32ChanCount, &g_stPesBuf.pstPesTbl))
		goto err_free_rec;
	g_stPesBuf.u32DmxNum = stCap.u32DmxNum;
	g_stPesBuf.u32ChnNum = stCap.u32ChannelNum;
	__atomic_store_n(&g_stPesBuf.u32Dropped, 0, __ATOMIC_RELAXED);

	{
		DmxBufDesc stPool;
		memset(&stPool, 0, sizeof(stPool));
		if (ZO_DRV_DMX_GetPoolBufAddr(&stPool) != 0)
			goto err_free_pes;
		s32Ret = DmxMapEntry(stPool, &g_stPoolBuf);
		if (s32Ret != 0)
			goto err_free_pes;
	}
	return 0;

	/* One label per thing undone, in the reverse order of making. */
err_free_pes:
	DmxPesTableRelease();
err_free_rec:
	DmxRecTableRelease();
err_free_chan:
	DmxChanTableRelease();
err_free_ts:
	DmxTsTableRelease();
	return s32Ret;
}

/* ---- frame and lifecycle ------------------------------------------------------------------ */

s32 ZO_MPI_DMX_GetCapability(DmxCapability *pstCap)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstCap == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstCap,
	                  [&](DmxCapability *pst) { return ZO_DRV_DMX_GetCapability(pst); });
}

s32 ZO_MPI_DMX_Init(void)
{
	/* A callback runs only while the API is open; a DeInit may hold the lock. */
	if (DmxCbCallerServes())
		return 0;
	guard(mutex)(&g_stDmxMutex);
	if (g_s32DmxFd != DMX_FD_CLOSED)
		return 0;
	s32 s32Ret = ZO_DRV_DMX_Init();
	if (s32Ret != 0)
		return s32Ret;

	/* Open before the capability query, which tests the guard, and before the tables
	 * exist: harmless, as no other entry point overlaps Init (see the top of the file). */
	WRITE_ONCE(g_s32DmxFd, DMX_FD_OPEN);
	DmxCapability stCap;
	s32Ret = ZO_MPI_DMX_GetCapability(&stCap);
	if (s32Ret == 0)
		s32Ret = DmxTablesCreate(stCap);
	if (s32Ret != 0)
		WRITE_ONCE(g_s32DmxFd, DMX_FD_CLOSED);
	return s32Ret;
}

/*
 * DeInit's steps after the callback threads have ended: pool mapping, TS buffers,
 * TS and PES tables, record channels, record table, mapped channels, channel and
 * hook tables. A step that fails returns with the steps before it done; every
 * released table has size 0 and the released pool has no range, so nothing
 * reaches them afterwards, and a later DeInit carries on where this one stopped.
 */
static s32 DmxTeardown()
{
	if (g_stPoolBuf.u32DevAddr != 0 || g_stPoolBuf.pu8VirAddr != nullptr) {
		if (DmxMunmap(g_stPoolBuf.u32DevAddr, g_stPoolBuf.enMapKind) != 0)
			return DMX_E_UNMAP_FAIL;
		memset(&g_stPoolBuf, 0, sizeof(g_stPoolBuf));
	}

	for (u32 i = 0; i < g_stTsBuf.u32TsBufNum; i++) {
		if (DmxEntryInUse(g_stTsBuf.pstBufTbl[i]) && DmxDestroyTSBuffer(i) != 0)
			return DMX_E_FAIL;
	}
	DmxTsTableRelease();
	DmxPesTableRelease();

	s32 s32First = 0;
	for (u32 d = 0; d < g_stRecBuf.u32DmxNum; d++) {
		for (u32 k = 0; k < g_stRecBuf.u32RecChnNum; k++) {
			if (!DmxEntryInUse(g_stRecBuf.pstBufTbl[g_stRecBuf.u32RecChnNum * d + k]))
				continue;
			const u32 hRecChn = DmxRecHandle(d, k);
			(void)ZO_MPI_DMX_StopRecChn(hRecChn); /* may have been stopped already */
			const s32 s32Ret = ZO_MPI_DMX_DestroyRecChn(hRecChn);
			if (s32Ret != 0 && s32First == 0)
				s32First = s32Ret;
		}
	}
	if (s32First != 0)
		return s32First;
	DmxRecTableRelease();

	for (u32 d = 0; d < g_stChanBuf.u32DmxNum; d++) {
		for (u32 c = 0; c < g_stChanBuf.u32ChnNum; c++) {
			if (!DmxEntryInUse(DmxChanEntry(g_stChanBuf.u32ChnNum * d + c)))
				continue;
			const s32 s32Ret = DmxDestroyChannel(DmxChanHandle(d, c));
			if (s32Ret != 0 && s32First == 0)
				s32First = s32Ret;
		}
	}
	if (s32First != 0)
		return s32First;
	DmxChanTableRelease();
	return 0;
}

/*
 * Takes the callbacks down first (hooks reset, threads waited for), then the
 * rest. Refused from inside a callback: the thread cannot wait for itself, and
 * waiting for g_stDmxMutex could wait for a DeInit that waits for this thread.
 */
s32 ZO_MPI_DMX_DeInit(void)
{
	if (DmxCbCallerServes())
		return DMX_E_CB_BUSY;
	guard(mutex)(&g_stDmxMutex);
	if (g_s32DmxFd == DMX_FD_CLOSED)
		return 0;

	DmxCapability stCap;
	s32 s32Ret = ZO_MPI_DMX_GetCapability(&stCap);
	if (s32Ret != 0)
		return s32Ret;
	DmxCbQuiesce();
	s32Ret = DmxTeardown();
	if (s32Ret != 0) {
		DmxCbResume();
		return s32Ret;
	}
	WRITE_ONCE(g_s32DmxFd, DMX_FD_CLOSED);
	return 0;
}
