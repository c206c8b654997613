/*
 * Access layer of the demux API: the init guard, handle tests, the bookkeeping
 * tables sized from the driver's capability, buffer mapping and address
 * translation, PES assembly, and the channel-callback threads.
 *
 * Locks, in the only order in which they nest:
 *   g_stDmxMutex          Init and DeInit, each for its whole run.
 *   g_CbHookLock          callback registration, unregistration and query, and
 *                         the destruction of a channel.
 *   g_stChanBuf.CbLock    the hook entries, the shared-thread fields, the
 *                         count of live callback threads and the closing flag;
 *                         the hook table's pointer and sizes change under it.
 * The table pointers and sizes change only inside Init and DeInit; the other
 * entry points read them without a lock (callers do not overlap them with Init
 * or DeInit, and DeInit waits for the callback threads before it frees them).
 */
#include "mpi_demux.h"
#include "zo_drv_dmx.h"

#include <linux/compiler.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include <stdint.h>
#include <string.h>

namespace
{

/* ---- constants ------------------------------------------------------------------------ */

constexpr s32 DMX_FD_CLOSED = -1;
constexpr s32 DMX_FD_OPEN = 1;
/* Out of memory, a refused pool query, an address outside the known buffers. */
constexpr s32 DMX_E_FAIL = -1;

constexpr u32 DMX_HANDLE_NONE = 0xFFFFFFFFu;
constexpr u32 DMX_CHAN_HANDLE_TAG = 0xA1u; /* bits 24-31 of a channel handle */
constexpr u32 DMX_CHAN_HANDLE_BASE = 0xA1000000u;
constexpr u32 DMX_REC_HANDLE_TAG = 0x0Au;    /* bits 24-31 of a record handle */
constexpr u32 DMX_REC_HANDLE_SUBTAG = 0x03u; /* bits 16-23 of a record handle */
constexpr u32 DMX_REC_HANDLE_BASE = 0x0A030000u;
constexpr u32 DMX_TSBUF_HANDLE_TAG = DMX_TSBUF_HANDLE_BASE >> 8;

constexpr u32 DMX_CHAN_TYPE_PES = 1;
constexpr u32 DMX_CHAN_TYPE_AUDIO_ES = 2;
constexpr u32 DMX_CHAN_TYPE_VIDEO_ES = 3;
constexpr u32 DMX_CHAN_TYPE_RAW_TS = 4;
constexpr u32 DMX_OUTPUT_MAPPED = 1;  /* enOutputMode value whose buffer is mapped */
constexpr u32 DMX_OUTPUT_CB_BIT = 1u; /* enOutputMode bit required for callbacks */

constexpr DmxChanAttr DMX_CHAN_DEFAULT_ATTR = { 0x4000, 0, 3, 1, 0 };

constexpr u32 DMX_ES_INFO_NONE = 0xFFFFFFFFu;
constexpr u32 DMX_ES_EXTRA_BYTES = 20;
constexpr u32 DMX_ES_WORD_ADDR = 1;
constexpr u32 DMX_ES_WORD_LEN = 2;
constexpr u32 DMX_ES_WORD_INFO = 3;

/* Port-number space (port numbers as the callers give them). */
constexpr u32 DMX_PORT_NUM_KIND3 = 224;
constexpr u32 DMX_PORT_NUM_TUNER_A = 0;
constexpr u32 DMX_PORT_NUM_TUNER_B = 32;
constexpr u32 DMX_PORT_NUM_RAM = 128;
constexpr u32 DMX_PORT_NUM_KIND4 = 160;
constexpr u32 DMX_PORT_SPAN_TUNER = 16;
constexpr u32 DMX_PORT_SPAN_RAM = 16;
constexpr u32 DMX_PORT_SPAN_KIND4 = 8;

/*
 * Pieces one acquisition hands out at most (the filter pump's batch). The driver
 * writes into the access layer's own list of that many, never into the caller's
 * array, and a release translates into a copy of that many on the stack (a longer
 * release, of several acquisitions at once, gets an allocated copy).
 */
constexpr u32 DMX_ACQ_PIECE_MAX = 128;

/* Channel callbacks. */
constexpr u32 DMX_CB_BUF_MAX = 16;  /* buffers handed to one callback call */
constexpr u32 DMX_CB_WAIT_MS = 200; /* wait of the selection and of a private acquisition */
constexpr u32 DMX_CB_NO_WAIT_MS = 0;
constexpr unsigned int DMX_CB_RETRY_PAUSE_MS = 10; /* after a selection or acquisition failed */
constexpr unsigned int DMX_CB_POLL_MS = 1; /* while waiting for a callback thread to let go */
/* Polls of at least DMX_CB_POLL_MS each that make a second: such a wait is logged, once. */
constexpr u32 DMX_CB_WAIT_LOG_POLLS = 1000;
constexpr char DMX_SHARED_THREAD_NAME[] = "DmxSharedChanCbFunc";
constexpr char DMX_PRIVATE_THREAD_NAME[] = "DmxPrivateChanCbFunc";

static_assert(DMX_CB_BUF_MAX == DMX_PES_PIECE_MAX, "one scratch size serves both");
static_assert(sizeof(DmxDrvEsRec) == 15 * sizeof(u32), "driver ES record is fifteen words");

/* ---- records and tables ----------------------------------------------------------------- */

/*
 * Callback hook of one channel. The first five fields are the hook proper,
 * reset together; pstServer names the callback thread that is between the
 * acquisition and the release of this channel's data right now, so that no
 * second thread serves the channel at the same time and so that the channel's
 * buffer is not unmapped under a running callback. A reset leaves pstServer alone.
 */
struct DmxCbHook {
	u32 hChannel;
	u32 enCbMode; /* DmxCbMode */
	DmxChanCallback pfnCallback;
	u32 u32UserData;
	struct task_struct *pstThread; /* private mode: the thread serving this hook */
	struct task_struct *pstServer;
};

/* Guarded by g_stDmxMutex for size and pointer; entries written by create and destroy. */
struct DmxTsBufTable {
	u32 u32TsBufNum;
	DmxBufDesc *pstBufTbl;
};

/*
 * Sizes and pointers: g_stDmxMutex. Buffer entries: written by channel creation
 * and destruction (callers serialise these per channel). Hooks, pstSharedThread,
 * u32SharedCbNum and u32CbThreadNum: CbLock.
 */
struct DmxChanBufTable {
	u32 u32DmxNum;
	u32 u32ChnNum;
	DmxBufDesc *pstBufTbl;
	DmxCbHook *pstCbHookTbl;
	struct task_struct *pstSharedThread; /* the thread serving shared hooks; 0 = none */
	u32 u32SharedCbNum;                  /* shared hooks with a callback */
	struct mutex CbLock;
	u32 u32CbThreadNum; /* callback threads created and not yet ended */
	bool bCbClosing;    /* DeInit is taking the callbacks down: no new registration */
};

/* Guarded by g_stDmxMutex for size and pointer; entries written by create and destroy. */
struct DmxRecBufTable {
	u32 u32DmxNum;
	u32 u32RecChnNum;
	DmxBufDesc *pstBufTbl;
};

/*
 * A gathered PES block: this header, then the data the caller gets. The blocks a
 * channel has handed out and not yet had back are linked from its entry in
 * g_stPesBuf, so that a release recognises its own blocks by address, whatever the
 * channel's attributes say by then, and DeInit frees what was never given back.
 */
struct DmxPesBlock {
	DmxPesBlock *pstNext;
	u32 u32Len;
};
constexpr size_t DMX_PES_BLOCK_HDR = (sizeof(DmxPesBlock) + 15u) & ~static_cast<size_t>(15u);

/*
 * Per channel: bytes of gathered blocks handed out and not yet released, the
 * blocks, and the driver pieces of one acquisition that the driver refused to take
 * back (device addresses; given back before the channel's next acquisition). The
 * room for those pieces is part of the entry, so that keeping them never needs an
 * allocation that could fail and leave them acquired in the driver.
 */
struct DmxPesEntry {
	u32 u32PesBytes;
	DmxPesBlock *pstBlocks; /* newest first */
	u32 u32HeldNum;         /* 0: nothing held */
	DmxDataBuf astHeld[DMX_PES_PIECE_MAX];
};

/*
 * Guarded by g_stDmxMutex for size and pointer. A channel's entry is updated by the
 * one thread that acquires and releases its channel.
 */
struct DmxPesBufTable {
	u32 u32DmxNum;
	u32 u32ChnNum;
	DmxPesEntry *pstPesTbl;
	/* PES packets that assembly dropped instead of handing them out: cut short,
	 * pieces out of order, or not agreeing with their length field. Added to by the
	 * threads that acquire (atomically), cleared by Init. */
	u32 u32Dropped;
};

/* ---- module state ------------------------------------------------------------------------ */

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

/* ---- accessors ---------------------------------------------------------------------------- */

inline bool DmxIsOpen()
{
	return READ_ONCE(g_s32DmxFd) != DMX_FD_CLOSED;
}

inline u32 DmxHandleDmx(u32 h)
{
	return (h >> 8) & 0xFFu;
}

inline u32 DmxHandleIndex(u32 h)
{
	return h & 0xFFu;
}

/* Handles of channel c and record channel k of demux d, and of TS buffer i. */
inline u32 DmxChanHandle(u32 d, u32 c)
{
	return DMX_CHAN_HANDLE_BASE + 256 * d + c;
}

inline u32 DmxRecHandle(u32 d, u32 k)
{
	return DMX_REC_HANDLE_BASE + 256 * d + k;
}

inline u32 DmxTsBufHandle(u32 i)
{
	return DMX_TSBUF_HANDLE_BASE | i;
}

inline bool DmxChanHandleOk(u32 h)
{
	return (h >> 24) == DMX_CHAN_HANDLE_TAG;
}

inline bool DmxRecHandleOk(u32 h)
{
	return (h >> 24) == DMX_REC_HANDLE_TAG && ((h >> 16) & 0xFFu) == DMX_REC_HANDLE_SUBTAG;
}

/* Position of a handle's entry in a table of u32Rows x u32Cols, or false outside it. */
inline bool DmxTableSlot(u32 h, u32 u32Rows, u32 u32Cols, u32 *pu32Slot)
{
	const u32 u32Dmx = DmxHandleDmx(h);
	const u32 u32Index = DmxHandleIndex(h);
	if (u32Dmx >= u32Rows || u32Index >= u32Cols)
		return false;
	*pu32Slot = u32Cols * u32Dmx + u32Index;
	return true;
}

/* A channel handle that passes the layout test and lies inside the channel table. */
inline bool DmxChanSlot(u32 hChannel, u32 *pu32Slot)
{
	return DmxChanHandleOk(hChannel) &&
	       DmxTableSlot(hChannel, g_stChanBuf.u32DmxNum, g_stChanBuf.u32ChnNum, pu32Slot);
}

inline bool DmxPesSlot(u32 hChannel, u32 *pu32Slot)
{
	return DmxTableSlot(hChannel, g_stPesBuf.u32DmxNum, g_stPesBuf.u32ChnNum, pu32Slot);
}

inline bool DmxRecSlot(u32 hRecChn, u32 *pu32Slot)
{
	return DmxTableSlot(hRecChn, g_stRecBuf.u32DmxNum, g_stRecBuf.u32RecChnNum, pu32Slot);
}

inline bool DmxTsBufHandleOk(u32 hTsBuffer)
{
	return (hTsBuffer >> 8) == DMX_TSBUF_HANDLE_TAG &&
	       DmxHandleIndex(hTsBuffer) < g_stTsBuf.u32TsBufNum;
}

inline bool DmxEntryInUse(const DmxBufDesc &stEntry)
{
	return stEntry.u32DevAddr != 0;
}

inline bool DmxMapKindKnown(u32 enMapKind)
{
	return enMapKind == DMX_MAP_MMZ || enMapKind == DMX_MAP_SMMU || enMapKind == DMX_MAP_KERNEL;
}

/*
 * Kernel address of a kernel-kind buffer (DMX_MAP_KERNEL), whose device address is its
 * kernel address: the module's one cast of an integer to a pointer, on purpose.
 */
inline u8 *DmxDevAsPtr(u32 u32DevAddr)
{
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<u8 *>(static_cast<uintptr_t>(u32DevAddr));
}

inline u32 DmxPtrAsDev(const u8 *pu8Addr)
{
	return static_cast<u32>(reinterpret_cast<uintptr_t>(pu8Addr));
}

/*
 * Kernel address of the u32Len bytes at device address u32DevAddr when they lie
 * inside a mapped entry, else nullptr. The range includes its start and
 * excludes its end; the differences are unsigned 32-bit.
 */
inline u8 *DmxDevToVir(const DmxBufDesc &stEntry, u32 u32DevAddr, u32 u32Len)
{
	if (stEntry.pu8VirAddr == nullptr || u32DevAddr < stEntry.u32DevAddr)
		return nullptr;
	const u32 u32Off = u32DevAddr - stEntry.u32DevAddr;
	if (u32Off >= stEntry.u32Size || u32Len > stEntry.u32Size - u32Off)
		return nullptr;
	return stEntry.pu8VirAddr + u32Off;
}

/* Device address of a kernel address inside a mapped entry (start tested only). */
inline bool DmxVirToDev(const DmxBufDesc &stEntry, const u8 *pu8Addr, u32 *pu32DevAddr)
{
	if (stEntry.pu8VirAddr == nullptr)
		return false;
	const uintptr_t uBase = reinterpret_cast<uintptr_t>(stEntry.pu8VirAddr);
	const uintptr_t uAddr = reinterpret_cast<uintptr_t>(pu8Addr);
	if (uAddr < uBase || uAddr - uBase >= stEntry.u32Size)
		return false;
	*pu32DevAddr = stEntry.u32DevAddr + static_cast<u32>(uAddr - uBase);
	return true;
}

inline DmxBufDesc &DmxChanEntry(u32 u32Slot)
{
	return g_stChanBuf.pstBufTbl[u32Slot];
}

inline DmxCbHook &DmxHook(u32 u32Slot)
{
	return g_stChanBuf.pstCbHookTbl[u32Slot];
}

inline void DmxHookReset(DmxCbHook *pstHook)
{
	pstHook->hChannel = DMX_HANDLE_NONE;
	pstHook->enCbMode = DMX_CB_NONE;
	pstHook->pfnCallback = nullptr;
	pstHook->u32UserData = 0;
	pstHook->pstThread = nullptr;
}

/*
 * Outputs only on success: fnRead fills a zeroed local, and the caller's record gets it
 * only when fnRead returns 0. Returns fnRead's status.
 */
template <typename T, typename Read> s32 DmxReadOut(T *pstOut, Read fnRead)
{
	T stLocal;
	memset(&stLocal, 0, sizeof(stLocal));
	const s32 s32Ret = fnRead(&stLocal);
	if (s32Ret == 0)
		*pstOut = stLocal;
	return s32Ret;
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

/* Zeroed array of n elements; a count of 0 is an empty table (nullptr, no allocation). */
template <typename T> bool DmxTableAlloc(u32 u32Count, T **ppTable)
{
	*ppTable = nullptr;
	if (u32Count == 0)
		return true;
	if (u32Count > SIZE_MAX / sizeof(T))
		return false;
	*ppTable = static_cast<T *>(kzalloc(static_cast<size_t>(u32Count) * sizeof(T), GFP_KERNEL));
	return *ppTable != nullptr;
}

/* Product of two table dimensions, false when it does not fit in 32 bits. */
inline bool DmxTableCount(u32 u32Rows, u32 u32Cols, u32 *pu32Count)
{
	const u64 u64Count = static_cast<u64>(u32Rows) * u32Cols;
	if (u64Count > 0xFFFFFFFFu)
		return false;
	*pu32Count = static_cast<u32>(u64Count);
	return true;
}

void DmxTsTableRelease()
{
	kfree(g_stTsBuf.pstBufTbl);
	g_stTsBuf.pstBufTbl = nullptr;
	g_stTsBuf.u32TsBufNum = 0;
}

/* Frees the table and every gathered block still held: nobody may use one after DeInit. */
void DmxPesTableRelease()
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

void DmxRecTableRelease()
{
	kfree(g_stRecBuf.pstBufTbl);
	g_stRecBuf.pstBufTbl = nullptr;
	g_stRecBuf.u32DmxNum = 0;
	g_stRecBuf.u32RecChnNum = 0;
}

/* The hook table and the sizes change under CbLock, so that a callback thread's check
 * of its own state (DmxCbCallerServes) never races with Init or DeInit. */
void DmxChanTableRelease()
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
s32 DmxTablesCreate(const DmxCapability &stCap)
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

/* ---- port numbers ------------------------------------------------------------------------- */

/* Driver kind and index of a port number, by the counts of a fresh capability query. */
s32 DmxGetPortTypeAndID(u32 u32PortId, u32 *penKind, u32 *pu32Index)
{
	DmxCapability stCap;
	s32 s32Ret = ZO_MPI_DMX_GetCapability(&stCap);
	if (s32Ret != 0)
		return s32Ret;

	if (u32PortId == DMX_PORT_NUM_KIND3) {
		*penKind = DMX_PORT_KIND_3;
		*pu32Index = 0;
		return 0;
	}
	if (u32PortId < DMX_PORT_NUM_TUNER_A + DMX_PORT_SPAN_TUNER) {
		if (u32PortId - DMX_PORT_NUM_TUNER_A >= stCap.u32TunerPortNumA)
			return DMX_E_BAD_ARG;
		*penKind = DMX_PORT_KIND_TUNER;
		*pu32Index = u32PortId - DMX_PORT_NUM_TUNER_A;
		return 0;
	}
	if (u32PortId >= DMX_PORT_NUM_TUNER_B &&
	    u32PortId < DMX_PORT_NUM_TUNER_B + DMX_PORT_SPAN_TUNER) {
		if (u32PortId - DMX_PORT_NUM_TUNER_B >= stCap.u32TunerPortNumB)
			return DMX_E_BAD_ARG;
		*penKind = DMX_PORT_KIND_TUNER;
		*pu32Index = stCap.u32TunerPortNumA + (u32PortId - DMX_PORT_NUM_TUNER_B);
		return 0;
	}
	if (u32PortId >= DMX_PORT_NUM_RAM && u32PortId < DMX_PORT_NUM_RAM + DMX_PORT_SPAN_RAM) {
		if (u32PortId - DMX_PORT_NUM_RAM >= stCap.u32RamPortNum)
			return DMX_E_BAD_ARG;
		*penKind = DMX_PORT_KIND_RAM;
		*pu32Index = u32PortId - DMX_PORT_NUM_RAM;
		return 0;
	}
	if (u32PortId >= DMX_PORT_NUM_KIND4 &&
	    u32PortId < DMX_PORT_NUM_KIND4 + DMX_PORT_SPAN_KIND4) {
		if (u32PortId - DMX_PORT_NUM_KIND4 >= stCap.u32PortKind4Num)
			return DMX_E_BAD_ARG;
		*penKind = DMX_PORT_KIND_4;
		*pu32Index = u32PortId - DMX_PORT_NUM_KIND4;
		return 0;
	}
	return DMX_E_BAD_ARG;
}

/* Port number of a driver kind and index (the inverse of DmxGetPortTypeAndID). */
u32 DmxPortNumber(const DmxCapability &stCap, u32 enKind, u32 u32Index)
{
	switch (enKind) {
	case DMX_PORT_KIND_TUNER:
		if (u32Index < stCap.u32TunerPortNumA)
			return DMX_PORT_NUM_TUNER_A + u32Index;
		return u32Index - stCap.u32TunerPortNumA + DMX_PORT_NUM_TUNER_B;
	case DMX_PORT_KIND_RAM:
		return u32Index + DMX_PORT_NUM_RAM;
	case DMX_PORT_KIND_3:
		return u32Index + DMX_PORT_NUM_KIND3;
	case DMX_PORT_KIND_4:
		return u32Index + DMX_PORT_NUM_KIND4;
	default:
		return u32Index;
	}
}

/* ---- data acquisition internals ----------------------------------------------------------- */

/* PES assembly is on for channels of type PES with option 0. */
bool MPIPesAccEnable(u32 hChannel)
{
	DmxChanAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	if (ZO_MPI_DMX_GetChannelAttr(hChannel, &stAttr) != 0)
		return false;
	return stAttr.enChannelType == DMX_CHAN_TYPE_PES && stAttr.u32ChanOption == 0;
}

/* Kernel address of a piece through the pool, else through the channel's buffer. */
u8 *DmxTranslateIn(u32 u32Slot, u32 u32DevAddr, u32 u32Len)
{
	u8 *pu8Vir = DmxDevToVir(g_stPoolBuf, u32DevAddr, u32Len);
	if (pu8Vir == nullptr)
		pu8Vir = DmxDevToVir(DmxChanEntry(u32Slot), u32DevAddr, u32Len);
	return pu8Vir;
}

bool DmxTranslateOut(u32 u32Slot, const u8 *pu8Vir, u32 *pu32DevAddr)
{
	return DmxVirToDev(g_stPoolBuf, pu8Vir, pu32DevAddr) ||
	       DmxVirToDev(DmxChanEntry(u32Slot), pu8Vir, pu32DevAddr);
}

/*
 * Gives pieces back to the driver. The kernel addresses of pstBuf are turned back
 * into device addresses in pstDev (which may be pstBuf itself when the list is the
 * access layer's own); at the first address outside the pool and the channel's
 * buffer nothing is released.
 */
s32 DmxReleaseBuf(u32 hChannel, u32 u32Slot, u32 u32Num, const DmxDataBuf *pstBuf,
                  DmxDataBuf *pstDev)
{
	for (u32 i = 0; i < u32Num; i++) {
		u32 u32Dev = 0;
		if (!DmxTranslateOut(u32Slot, pstBuf[i].pu8Data, &u32Dev))
			return DMX_E_BAD_ARG;
		pstDev[i].pu8Data = DmxDevAsPtr(u32Dev);
		pstDev[i].u32Len = pstBuf[i].u32Len;
		pstDev[i].enDataType = pstBuf[i].enDataType;
	}
	return ZO_DRV_DMX_ReleaseBuf(hChannel, u32Num, pstDev);
}

/*
 * Takes a gathered block that the channel of PES slot u32PesSlot handed out back, by
 * the address the caller was given: frees it and takes its length off the counter.
 * False when the address names none of the channel's blocks.
 */
bool MPIPesMemFree(u32 u32PesSlot, const u8 *pu8Data)
{
	DmxPesEntry &stPes = g_stPesBuf.pstPesTbl[u32PesSlot];
	DmxPesBlock **ppstLink = &stPes.pstBlocks;
	for (DmxPesBlock *pstBlock = *ppstLink; pstBlock != nullptr;
	     ppstLink = &pstBlock->pstNext, pstBlock = pstBlock->pstNext) {
		if (reinterpret_cast<const u8 *>(pstBlock) + DMX_PES_BLOCK_HDR != pu8Data)
			continue;
		*ppstLink = pstBlock->pstNext;
		stPes.u32PesBytes -= pstBlock->u32Len;
		kfree(pstBlock);
		return true;
	}
	return false;
}

/* Type of a gathered block from its first and last pieces. */
constexpr u32 DmxPesBlockType(u32 enFirst, u32 enLast)
{
	if (enFirst == DMX_DATA_WHOLE)
		return DMX_DATA_WHOLE;
	if (enFirst == DMX_DATA_HEAD)
		return enLast == DMX_DATA_TAIL ? DMX_DATA_WHOLE : DMX_DATA_HEAD;
	return enLast == DMX_DATA_TAIL ? DMX_DATA_TAIL : DMX_DATA_BODY;
}
static_assert(DmxPesBlockType(DMX_DATA_HEAD, DMX_DATA_TAIL) == DMX_DATA_WHOLE);
static_assert(DmxPesBlockType(DMX_DATA_BODY, DMX_DATA_HEAD) == DMX_DATA_BODY);

/* ---- PES packet header: start code, stream id, PES_packet_length ---- */
constexpr u32 DMX_PES_START_LEN = 6;

inline bool pes_starts_packet(u32 enDataType)
{
	return enDataType == DMX_DATA_WHOLE || enDataType == DMX_DATA_HEAD;
}
inline bool pes_has_start_code(const u8 *pu8Pes)
{
	return pu8Pes[0] == 0x00 && pu8Pes[1] == 0x00 && pu8Pes[2] == 0x01;
}
/* Bytes of the whole packet by its length field; 0 when the field is 0 (unbounded). */
inline u32 pes_get_total_len(const u8 *pu8Pes)
{
	const u32 u32Field = (static_cast<u32>(pu8Pes[4]) << 8) | pu8Pes[5];
	return u32Field == 0 ? 0 : DMX_PES_START_LEN + u32Field;
}

/*
 * The pieces of one acquisition from which the block is made: a whole or head piece
 * begins a packet, so pieces before the last such piece belong to packets that
 * ended, or were cut short, before it. They are never joined to it: they go back
 * with the others and count as dropped, one packet for the run from the first piece
 * and one for each packet start after it but the last. Returns the index of the
 * block's first piece.
 */
u32 DmxPesBlockStart(const DmxDataBuf *pstPiece, u32 u32Got, u32 *pu32Dropped)
{
	u32 u32Start = 0;
	u32 u32Starts = 0; /* packet starts after the first piece */
	for (u32 i = 1; i < u32Got; i++) {
		if (pes_starts_packet(pstPiece[i].enDataType)) {
			u32Start = i;
			u32Starts++;
		}
	}
	*pu32Dropped = u32Starts;
	return u32Start;
}

/*
 * Whether pieces [0, u32Num) of one packet are in the order a packet's pieces come in:
 * a whole piece alone; else a head or a continuation (body or tail) first, bodies in
 * between, a body or tail last.
 */
bool DmxPesRunOk(const DmxDataBuf *pstPiece, u32 u32Num)
{
	if (pstPiece[0].enDataType == DMX_DATA_WHOLE)
		return u32Num == 1;
	if (pstPiece[0].enDataType > DMX_DATA_TAIL)
		return false;
	if (pstPiece[0].enDataType == DMX_DATA_TAIL && u32Num > 1)
		return false;
	for (u32 i = 1; i < u32Num; i++) {
		const u32 enType = pstPiece[i].enDataType;
		if (enType != DMX_DATA_BODY && !(enType == DMX_DATA_TAIL && i + 1 == u32Num))
			return false;
	}
	return true;
}

/*
 * Whether a gathered block of the given type may be handed out: a block that begins a
 * packet begins with its start code; a whole one holds exactly the bytes its length
 * field gives, when that is not 0; a head holds fewer.
 */
bool DmxPesBlockOk(const u8 *pu8Data, u32 u32Len, u32 enType)
{
	if (enType != DMX_DATA_WHOLE && enType != DMX_DATA_HEAD)
		return true;
	if (u32Len < DMX_PES_START_LEN || !pes_has_start_code(pu8Data))
		return false;
	const u32 u32Total = pes_get_total_len(pu8Data);
	if (u32Total == 0)
		return true;
	return enType == DMX_DATA_WHOLE ? u32Len == u32Total : u32Len < u32Total;
}

void DmxPesCountDropped(u32 u32Num)
{
	if (u32Num != 0)
		(void)__atomic_fetch_add(&g_stPesBuf.u32Dropped, u32Num, __ATOMIC_RELAXED);
}

/*
 * Gives the pieces of an earlier gathered block that the driver refused to take
 * back to it again; false, with the driver's status, while it still refuses.
 */
bool DmxPesReleaseHeld(u32 hChannel, u32 u32PesSlot, s32 *ps32Status)
{
	DmxPesEntry &stPes = g_stPesBuf.pstPesTbl[u32PesSlot];
	if (stPes.u32HeldNum == 0)
		return true;
	*ps32Status = ZO_DRV_DMX_ReleaseBuf(hChannel, stPes.u32HeldNum, stPes.astHeld);
	if (*ps32Status != 0)
		return false;
	stPes.u32HeldNum = 0;
	return true;
}

/* The channel is gone, and the driver's pieces with it: nothing is held for it any more. */
void DmxPesDropHeld(u32 hChannel)
{
	u32 u32PesSlot = 0;
	if (!DmxPesSlot(hChannel, &u32PesSlot))
		return;
	g_stPesBuf.pstPesTbl[u32PesSlot].u32HeldNum = 0;
}

/*
 * Gives the pieces of one acquisition (translated, still acquired, at most
 * DMX_PES_PIECE_MAX) back to the driver. When the driver refuses, they are kept in
 * device form to be given back before the channel's next acquisition, since the
 * driver takes pieces back oldest first only. Returns the driver's status.
 */
s32 DmxPesGiveBack(u32 hChannel, u32 u32Slot, u32 u32PesSlot, DmxDataBuf *pstPiece, u32 u32Got)
{
	const s32 s32Ret = DmxReleaseBuf(hChannel, u32Slot, u32Got, pstPiece, pstPiece);
	if (s32Ret != 0) {
		DmxPesEntry &stPes = g_stPesBuf.pstPesTbl[u32PesSlot];
		memcpy(stPes.astHeld, pstPiece, sizeof(DmxDataBuf) * u32Got);
		stPes.u32HeldNum = u32Got;
	}
	return s32Ret;
}

/*
 * Gathers the pieces of astPiece (translated, still acquired) into one block, gives
 * the pieces back and hands the block out in pstBuf[0] (*pu32Out 1). u32Got is at
 * most DMX_PES_PIECE_MAX: the acquisition asks for no more. The block holds the
 * pieces of one packet only; a whole one is exactly one complete packet. What cannot
 * be handed out so (pieces of a packet that was cut short, pieces out of order, a
 * block that disagrees with its length field) is dropped and counted, and when
 * nothing is left *pu32Out is 0.
 */
s32 DmxPesGather(u32 hChannel, u32 u32Slot, u32 u32PesSlot, DmxDataBuf *pstPiece, u32 u32Got,
                 DmxDataBuf *pstBuf, u32 *pu32Out)
{
	static_assert(sizeof(DmxPesEntry::astHeld) / sizeof(DmxDataBuf) == DMX_PES_PIECE_MAX,
	              "room for the pieces of one acquisition");
	*pu32Out = 0;
	u32 u32Dropped = 0;
	const u32 u32First = DmxPesBlockStart(pstPiece, u32Got, &u32Dropped);
	const DmxDataBuf *pstRun = pstPiece + u32First;
	const u32 u32RunNum = u32Got - u32First;
	DmxPesCountDropped(u32Dropped);
	if (!DmxPesRunOk(pstRun, u32RunNum)) {
		DmxPesCountDropped(1);
		return DmxPesGiveBack(hChannel, u32Slot, u32PesSlot, pstPiece, u32Got);
	}

	u64 u64Total = 0;
	for (u32 i = 0; i < u32RunNum; i++)
		u64Total += pstRun[i].u32Len;
	DmxPesBlock *pstBlock = nullptr;
	if (u64Total <= 0xFFFFFFFFu - DMX_PES_BLOCK_HDR)
		pstBlock = static_cast<DmxPesBlock *>(
		        kmalloc(DMX_PES_BLOCK_HDR + static_cast<size_t>(u64Total), GFP_KERNEL));
	if (pstBlock == nullptr) {
		/* The data are lost; the pieces still go back, now or before the next
		 * acquisition, so that the channel goes on. */
		(void)DmxPesGiveBack(hChannel, u32Slot, u32PesSlot, pstPiece, u32Got);
		return DMX_E_FAIL;
	}
	const u32 u32Total = static_cast<u32>(u64Total);
	const u32 enType = DmxPesBlockType(pstRun[0].enDataType, pstRun[u32RunNum - 1].enDataType);
	u8 *pu8Data = reinterpret_cast<u8 *>(pstBlock) + DMX_PES_BLOCK_HDR;
	u32 u32Off = 0;
	for (u32 i = 0; i < u32RunNum; i++) {
		memcpy(pu8Data + u32Off, pstRun[i].pu8Data, pstRun[i].u32Len);
		u32Off += pstRun[i].u32Len;
	}
	/* The data are in the block: it is handed out even when the driver refuses to
	 * take the pieces back for now. */
	const s32 s32Back = DmxPesGiveBack(hChannel, u32Slot, u32PesSlot, pstPiece, u32Got);
	if (!DmxPesBlockOk(pu8Data, u32Total, enType)) {
		kfree(pstBlock);
		DmxPesCountDropped(1);
		return s32Back;
	}
	DmxPesEntry &stPes = g_stPesBuf.pstPesTbl[u32PesSlot];
	pstBlock->u32Len = u32Total;
	pstBlock->pstNext = stPes.pstBlocks;
	stPes.pstBlocks = pstBlock;
	stPes.u32PesBytes += u32Total;
	pstBuf[0].pu8Data = pu8Data;
	pstBuf[0].u32Len = u32Total;
	pstBuf[0].enDataType = enType;
	*pu32Out = 1;
	return 0;
}

/*
 * Acquisition for a channel whose handle has been tested (u32Slot is its entry).
 * The driver fills the access layer's own list, asked for no more than it holds;
 * a count above what was asked, or an address outside the known buffers, fails
 * with the caller's array untouched and the pieces still acquired. *pbAssembled
 * tells whether the caller holds one gathered block.
 */
s32 DmxAcquireBuf(u32 hChannel, u32 u32Slot, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                  u32 u32TimeoutMs, bool *pbAssembled)
{
	DmxDataBuf astPiece[DMX_ACQ_PIECE_MAX];
	const bool bAssemble = MPIPesAccEnable(hChannel);
	u32 u32PesSlot = 0;
	s32 s32Ret = 0;

	*pu32Got = 0;
	*pbAssembled = false;
	if (bAssemble && !DmxPesSlot(hChannel, &u32PesSlot))
		return DMX_E_BAD_ARG;
	if (bAssemble && !DmxPesReleaseHeld(hChannel, u32PesSlot, &s32Ret))
		return s32Ret;

	const u32 u32Max = bAssemble ? DMX_PES_PIECE_MAX : DMX_ACQ_PIECE_MAX;
	const u32 u32Ask = u32Want > u32Max ? u32Max : u32Want;
	/* A PES packet that assembly drops gives no block: the acquisition goes on with
	 * what the driver holds already (without waiting again), a bounded number of times. */
	for (u32 u32Try = 0;; u32Try++) {
		u32 u32Got = 0;
		s32Ret = ZO_DRV_DMX_AcquireBuf(hChannel, u32Ask, &u32Got, astPiece,
		                               u32Try == 0 ? u32TimeoutMs : 0);
		if (u32Try != 0 && s32Ret != 0)
			return 0; /* nothing more: the dropped packets were all there was */
		if (s32Ret != 0 || u32Got == 0)
			return s32Ret;
		if (u32Got > u32Ask)
			return DMX_E_FAIL;

		for (u32 i = 0; i < u32Got; i++) {
			u8 *pu8Vir = DmxTranslateIn(u32Slot, DmxPtrAsDev(astPiece[i].pu8Data),
			                            astPiece[i].u32Len);
			if (pu8Vir == nullptr)
				return DMX_E_FAIL;
			astPiece[i].pu8Data = pu8Vir;
		}
		if (!bAssemble) {
			memcpy(pstBuf, astPiece, sizeof(DmxDataBuf) * u32Got);
			*pu32Got = u32Got;
			return 0;
		}
		u32 u32Out = 0;
		s32Ret = DmxPesGather(hChannel, u32Slot, u32PesSlot, astPiece, u32Got, pstBuf,
		                      &u32Out);
		if (s32Ret != 0)
			return s32Ret;
		if (u32Out != 0) {
			*pu32Got = 1;
			*pbAssembled = true;
			return 0;
		}
		if (u32Try + 1 == DMX_PES_PIECE_MAX)
			return 0;
	}
}

/* ---- channel callbacks -------------------------------------------------------------------- */

inline bool DmxHookBusy(const DmxCbHook &stHook)
{
	return DmxChanHandleOk(stHook.hChannel) || stHook.enCbMode == DMX_CB_SHARED ||
	       stHook.enCbMode == DMX_CB_PRIVATE || stHook.pfnCallback != nullptr;
}

/* Called by a callback thread as its last touch of module state. */
void DmxCbThreadEnd()
{
	guard(mutex)(&g_stChanBuf.CbLock);
	g_stChanBuf.u32CbThreadNum--;
}

/*
 * One serve of a channel whose hook the calling thread has claimed: acquire up
 * to 16 buffers, hand them to the callback, release them. The callback gets its
 * own copy of the descriptors, so that what it does to them cannot spoil the
 * release. Returns true when data was handed out.
 */
bool DmxCbServe(u32 hChannel, u32 u32Slot, DmxChanCallback pfnCallback, u32 u32UserData,
                u32 u32TimeoutMs, s32 *ps32Status)
{
	DmxDataBuf astBuf[DMX_CB_BUF_MAX];
	DmxDataBuf astCb[DMX_CB_BUF_MAX];
	u32 u32Num = 0;
	bool bAssembled = false;

	*ps32Status = DmxAcquireBuf(hChannel, u32Slot, DMX_CB_BUF_MAX, &u32Num, astBuf,
	                            u32TimeoutMs, &bAssembled);
	if (*ps32Status != 0)
		return false;
	memcpy(astCb, astBuf, sizeof(DmxDataBuf) * u32Num);
	(void)pfnCallback(hChannel, u32Num, astCb, u32UserData);
	if (u32Num == 0)
		return false;
	u32 u32PesSlot = 0;
	if (bAssembled && DmxPesSlot(hChannel, &u32PesSlot))
		(void)MPIPesMemFree(u32PesSlot, astBuf[0].pu8Data);
	else if (!bAssembled)
		(void)DmxReleaseBuf(hChannel, u32Slot, u32Num, astBuf, astBuf);
	return true;
}

/*
 * Private callback thread of one hook. It serves the hook while the hook still
 * holds a private registration made for this very thread; a reset, or a new
 * registration with its own thread, ends it, and so does a DeInit taking the
 * callbacks down (the registration stays). A thread left over from an earlier
 * registration of the channel may still be inside a serve: the new one waits
 * for it to let go of the hook first.
 */
int DmxPrivateChanCbFunc(void *pArg)
{
	DmxCbHook *pstHook = static_cast<DmxCbHook *>(pArg);
	struct task_struct *pstSelf = get_current();

	for (;;) {
		mutex_lock(&g_stChanBuf.CbLock);
		if (g_stChanBuf.bCbClosing || pstHook->pstThread != pstSelf ||
		    !DmxChanHandleOk(pstHook->hChannel) || pstHook->enCbMode != DMX_CB_PRIVATE ||
		    pstHook->pfnCallback == nullptr) {
			mutex_unlock(&g_stChanBuf.CbLock);
			break;
		}
		if (pstHook->pstServer != nullptr) {
			mutex_unlock(&g_stChanBuf.CbLock);
			msleep(DMX_CB_POLL_MS);
			continue;
		}
		pstHook->pstServer = pstSelf;
		const u32 hChannel = pstHook->hChannel;
		const DmxChanCallback pfnCallback = pstHook->pfnCallback;
		const u32 u32UserData = pstHook->u32UserData;
		mutex_unlock(&g_stChanBuf.CbLock);

		const u32 u32Slot = static_cast<u32>(pstHook - g_stChanBuf.pstCbHookTbl);
		s32 s32Status = 0;
		const bool bServed = DmxCbServe(hChannel, u32Slot, pfnCallback, u32UserData,
		                                DMX_CB_WAIT_MS, &s32Status);
		scoped_guard (mutex, &g_stChanBuf.CbLock)
			pstHook->pstServer = nullptr;
		if (!bServed)
			msleep(DMX_CB_RETRY_PAUSE_MS);
	}
	DmxCbThreadEnd();
	return 0;
}

/*
 * Shared callback thread. Its argument is one block of two arrays, each as long
 * as the hook table (collection and ready list), allocated by the registration
 * that started it; it frees the block when it ends. It ends once it is no longer
 * the shared thread of record (the last shared hook was reset), finds no
 * shared hook, or a DeInit takes the callbacks down.
 */
int DmxSharedChanCbFunc(void *pArg)
{
	u32 *pu32Collect = static_cast<u32 *>(pArg);
	struct task_struct *pstSelf = get_current();
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	u32 *pu32Ready = pu32Collect + u32HookNum;

	for (;;) {
		u32 u32Collected = 0;
		scoped_guard (mutex, &g_stChanBuf.CbLock) {
			if (g_stChanBuf.pstSharedThread == pstSelf && !g_stChanBuf.bCbClosing) {
				for (u32 i = 0; i < u32HookNum; i++) {
					const DmxCbHook &stHook = DmxHook(i);
					if (DmxChanHandleOk(stHook.hChannel) &&
					    stHook.enCbMode == DMX_CB_SHARED)
						pu32Collect[u32Collected++] = stHook.hChannel;
				}
				if (u32Collected == 0)
					g_stChanBuf.pstSharedThread = nullptr;
			}
		}
		if (u32Collected == 0)
			break;

		u32 u32ReadyNum = 0;
		s32 s32Ret = ZO_MPI_DMX_SelectDataHandle(pu32Collect, u32Collected, pu32Ready,
		                                         &u32ReadyNum, DMX_CB_WAIT_MS);
		if (s32Ret != 0 || u32ReadyNum == 0) {
			msleep(DMX_CB_RETRY_PAUSE_MS);
			continue;
		}
		if (u32ReadyNum > u32Collected)
			u32ReadyNum = u32Collected;

		bool bServed = false;
		for (u32 i = 0; i < u32ReadyNum; i++) {
			const u32 hChannel = pu32Ready[i];
			u32 u32Slot = 0;
			if (!DmxChanSlot(hChannel, &u32Slot))
				continue;
			DmxChanCallback pfnCallback;
			u32 u32UserData;
			{
				guard(mutex)(&g_stChanBuf.CbLock);
				DmxCbHook &stHook = DmxHook(u32Slot);
				if (g_stChanBuf.bCbClosing ||
				    g_stChanBuf.pstSharedThread != pstSelf ||
				    stHook.hChannel != hChannel ||
				    stHook.enCbMode != DMX_CB_SHARED ||
				    stHook.pfnCallback == nullptr || stHook.pstServer != nullptr)
					continue;
				stHook.pstServer = pstSelf;
				pfnCallback = stHook.pfnCallback;
				u32UserData = stHook.u32UserData;
			}
			s32 s32Status = 0;
			if (DmxCbServe(hChannel, u32Slot, pfnCallback, u32UserData,
			               DMX_CB_NO_WAIT_MS, &s32Status))
				bServed = true;
			scoped_guard (mutex, &g_stChanBuf.CbLock)
				DmxHook(u32Slot).pstServer = nullptr;
		}
		/* Ready channels that could not be served this pass must not make it spin. */
		if (!bServed)
			msleep(DMX_CB_RETRY_PAUSE_MS);
	}
	kfree(pu32Collect);
	DmxCbThreadEnd();
	return 0;
}

/* Starts the shared thread; CbLock held. */
s32 DmxSharedThreadStart()
{
	lockdep_assert_held(&g_stChanBuf.CbLock);
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	u32 *pu32Arrays = nullptr;
	if (!DmxTableAlloc(u32HookNum * 2, &pu32Arrays) || pu32Arrays == nullptr)
		return DMX_E_FAIL;
	struct task_struct *pstThread = kthread_create_on_node(
	        DmxSharedChanCbFunc, pu32Arrays, NUMA_NO_NODE, DMX_SHARED_THREAD_NAME);
	if (IS_ERR_OR_NULL(pstThread)) {
		kfree(pu32Arrays);
		return DMX_E_FAIL;
	}
	g_stChanBuf.pstSharedThread = pstThread;
	g_stChanBuf.u32CbThreadNum++;
	wake_up_process(pstThread);
	return 0;
}

/* True when the calling thread is inside the callback of the channel at u32Slot. */
bool DmxCbServesChannel(u32 u32Slot)
{
	guard(mutex)(&g_stChanBuf.CbLock);
	return DmxHook(u32Slot).pstServer == get_current();
}

/* True while a callback thread other than the caller serves the channel at u32Slot. */
bool DmxCbServedByOther(u32 u32Slot)
{
	guard(mutex)(&g_stChanBuf.CbLock);
	struct task_struct *pstServer = DmxHook(u32Slot).pstServer;
	return pstServer != nullptr && pstServer != get_current();
}

/*
 * Resets the hook of a channel and waits until no callback thread serves it any
 * more; the wait has no bound (as a synchronous teardown in the kernel), so one
 * that passes a second is logged, once. The caller is not that thread (a destroy
 * from the channel's own callback is refused before). g_CbHookLock is held on
 * entry and on return; it is dropped for the whole wait, so that a running
 * callback may itself call the registration functions, and the reset is
 * repeated after every wait (the callback may have registered again).
 */
void DmxUnsetChanBufCbSync(u32 hChannel, u32 u32Slot)
{
	lockdep_assert_held(&g_CbHookLock);
	u32 u32Polls = 0;
	for (;;) {
		(void)DmxUnsetChanBufCb(hChannel);
		if (!DmxCbServedByOther(u32Slot))
			return;
		mutex_unlock(&g_CbHookLock);
		do {
			if (u32Polls++ == DMX_CB_WAIT_LOG_POLLS)
				printk(KERN_WARNING
				       "DmxDestroyChannel: callback of channel %x still "
				       "running after 1 s\n",
				       hChannel);
			msleep(DMX_CB_POLL_MS);
		} while (DmxCbServedByOther(u32Slot));
		mutex_lock(&g_CbHookLock);
	}
}

/*
 * True when the calling thread is a callback thread inside a callback. Such a
 * caller must not wait for the callback threads (it would wait for itself), nor
 * for g_stDmxMutex (a DeInit holding it may be waiting for this very thread).
 */
bool DmxCbCallerServes()
{
	guard(mutex)(&g_stChanBuf.CbLock);
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	struct task_struct *pstSelf = get_current();
	for (u32 i = 0; i < u32HookNum; i++)
		if (DmxHook(i).pstServer == pstSelf)
			return true;
	return false;
}

/*
 * The teardown stopped early with the API still open: the registrations it did
 * not take down with their channels get their threads again, and registration
 * works again. A registration whose thread cannot be started is dropped.
 */
void DmxCbResume()
{
	guard(mutex)(&g_CbHookLock);
	guard(mutex)(&g_stChanBuf.CbLock);
	g_stChanBuf.bCbClosing = false;
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	for (u32 i = 0; i < u32HookNum; i++) {
		DmxCbHook &stHook = DmxHook(i);
		if (!DmxChanHandleOk(stHook.hChannel) || stHook.enCbMode != DMX_CB_PRIVATE ||
		    stHook.pfnCallback == nullptr)
			continue;
		struct task_struct *pstThread = kthread_create_on_node(
		        DmxPrivateChanCbFunc, &stHook, NUMA_NO_NODE, DMX_PRIVATE_THREAD_NAME);
		if (IS_ERR_OR_NULL(pstThread)) {
			DmxHookReset(&stHook);
			continue;
		}
		stHook.pstThread = pstThread;
		g_stChanBuf.u32CbThreadNum++;
		wake_up_process(pstThread);
	}
	if (g_stChanBuf.u32SharedCbNum == 0 || DmxSharedThreadStart() == 0)
		return;
	for (u32 i = 0; i < u32HookNum; i++)
		if (DmxHook(i).enCbMode == DMX_CB_SHARED)
			DmxHookReset(&DmxHook(i));
	g_stChanBuf.u32SharedCbNum = 0;
}

/*
 * DeInit's first teardown step: the callback threads are told to end and waited
 * for, so that none of them can touch the pool, a table or a channel buffer that
 * DeInit releases. The registrations stay in their hooks: each is taken down
 * with its channel, and those left when the teardown stops early are served
 * again (DmxCbResume). New registrations are refused meanwhile. A wait that
 * passes a second is logged, once.
 */
void DmxCbQuiesce()
{
	{
		guard(mutex)(&g_CbHookLock);
		guard(mutex)(&g_stChanBuf.CbLock);
		/* A callback still running may try to register again: refused until the
		 * teardown is over. */
		g_stChanBuf.bCbClosing = true;
	}
	for (u32 u32Polls = 0;; u32Polls++) {
		{
			guard(mutex)(&g_stChanBuf.CbLock);
			if (g_stChanBuf.u32CbThreadNum == 0) {
				g_stChanBuf.pstSharedThread = nullptr;
				const u32 u32HookNum =
				        g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
				for (u32 i = 0; i < u32HookNum; i++)
					DmxHook(i).pstThread = nullptr;
				return;
			}
			if (u32Polls == DMX_CB_WAIT_LOG_POLLS)
				printk(KERN_WARNING "ZO_MPI_DMX_DeInit: %u callback threads still "
				                    "running after 1 s\n",
				       g_stChanBuf.u32CbThreadNum);
		}
		msleep(DMX_CB_POLL_MS);
	}
}

} // namespace

bool DmxApiIsOpen(void)
{
	return DmxIsOpen();
}

/* ---- mapping and teardown helpers --------------------------------------------------------- */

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

/*
 * Destroys TS buffer u32Index. Once its mapping is undone the entry keeps no
 * kernel address, so that a driver refusal leaves an entry that is still in use
 * (and can be destroyed again) but never translates an address.
 */
s32 DmxDestroyTSBuffer(u32 u32Index)
{
	if (u32Index >= g_stTsBuf.u32TsBufNum || !DmxEntryInUse(g_stTsBuf.pstBufTbl[u32Index]))
		return DMX_E_BAD_ARG;
	DmxBufDesc &stEntry = g_stTsBuf.pstBufTbl[u32Index];
	if (stEntry.pu8VirAddr != nullptr) {
		if (DmxMunmap(stEntry.u32DevAddr, stEntry.enMapKind) != 0)
			return DMX_E_UNMAP_FAIL;
		stEntry.pu8VirAddr = nullptr;
	}
	s32 s32Ret = ZO_DRV_DMX_DestroyTSBuffer(u32Index);
	if (s32Ret != 0)
		return s32Ret;
	memset(&stEntry, 0, sizeof(stEntry));
	return 0;
}

/*
 * Destroys a channel. The hook is reset and any callback thread still serving
 * the channel is waited for before the channel's buffer is unmapped; a call
 * from that very callback is refused (DMX_E_CB_BUSY), as it would wait for
 * itself. Once unmapped, the entry keeps no kernel address, so nothing is
 * translated into the released mapping; it stays in use until the driver has
 * destroyed the channel, so that a refused destroy can be repeated, by the
 * caller or by DeInit, and nothing is forgotten. A refused unmap leaves entry
 * and driver channel as they were (the callback registration is gone).
 */
s32 DmxDestroyChannel(u32 hChannel)
{
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	DmxBufDesc &stEntry = DmxChanEntry(u32Slot);
	/* An entry that cannot be unmapped leaves hook and driver channel untouched. */
	if (DmxEntryInUse(stEntry) && stEntry.pu8VirAddr != nullptr &&
	    !DmxMapKindKnown(stEntry.enMapKind))
		return DMX_E_UNMAP_FAIL;
	if (DmxCbServesChannel(u32Slot))
		return DMX_E_CB_BUSY;

	guard(mutex)(&g_CbHookLock);
	DmxUnsetChanBufCbSync(hChannel, u32Slot);
	if (DmxEntryInUse(stEntry) && stEntry.pu8VirAddr != nullptr) {
		if (DmxMunmap(stEntry.u32DevAddr, stEntry.enMapKind) != 0)
			return DMX_E_UNMAP_FAIL;
		stEntry.pu8VirAddr = nullptr;
	}
	/* Cleared before the driver call: once the driver has destroyed the channel, a
	 * new one may get the same handle, and its creation fills this entry. */
	const DmxBufDesc stKept = stEntry;
	stEntry.u32DevAddr = 0;
	stEntry.u32Size = 0;
	const s32 s32Ret = ZO_DRV_DMX_DestroyChannel(hChannel);
	if (s32Ret != 0) {
		stEntry.u32DevAddr = stKept.u32DevAddr;
		stEntry.u32Size = stKept.u32Size;
		return s32Ret;
	}
	DmxPesDropHeld(hChannel);
	return 0;
}

s32 DmxUnsetChanBufCb(u32 hChannel)
{
	lockdep_assert_held(&g_CbHookLock);
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	guard(mutex)(&g_stChanBuf.CbLock);
	DmxCbHook &stHook = DmxHook(u32Slot);
	if (DmxChanHandleOk(stHook.hChannel) && stHook.enCbMode == DMX_CB_SHARED &&
	    stHook.pfnCallback != nullptr && g_stChanBuf.u32SharedCbNum > 0) {
		if (--g_stChanBuf.u32SharedCbNum == 0)
			g_stChanBuf.pstSharedThread = nullptr;
	}
	DmxHookReset(&stHook);
	return 0;
}

s32 DmxGetPesBytes(u32 hChannel, u32 *pu32Bytes)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanHandleOk(hChannel) || !DmxPesSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pu32Bytes == nullptr)
		return DMX_E_NULL_PTR;
	*pu32Bytes = g_stPesBuf.pstPesTbl[u32Slot].u32PesBytes;
	return 0;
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

/* ---- ports -------------------------------------------------------------------------------- */

s32 ZO_MPI_DMX_GetTSPortAttr(u32 u32PortId, DmxPortAttr *pstPortAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstPortAttr == nullptr)
		return DMX_E_NULL_PTR;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	if (enKind != DMX_PORT_KIND_RAM && enKind != DMX_PORT_KIND_TUNER)
		return DMX_E_UNSUPPORTED;
	return DmxReadOut(pstPortAttr, [&](DmxPortAttr *pst) {
		return enKind == DMX_PORT_KIND_RAM ? ZO_DRV_DMX_RamPortGetAttr(u32Index, pst)
		                                   : ZO_DRV_DMX_TunerPortGetAttr(u32Index, pst);
	});
}

s32 ZO_MPI_DMX_SetTSPortAttr(u32 u32PortId, const DmxPortAttr *pstPortAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstPortAttr == nullptr)
		return DMX_E_NULL_PTR;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	const DmxPortAttr stAttr = *pstPortAttr;
	if (enKind == DMX_PORT_KIND_RAM)
		return ZO_DRV_DMX_RamPortSetAttr(u32Index, &stAttr);
	if (enKind == DMX_PORT_KIND_TUNER)
		return ZO_DRV_DMX_TunerPortSetAttr(u32Index, &stAttr);
	return DMX_E_UNSUPPORTED;
}

s32 ZO_MPI_DMX_AttachTSPort(u32 u32DmxId, u32 u32PortId)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	return ZO_DRV_DMX_AttachPort(u32DmxId, enKind, u32Index);
}

s32 ZO_MPI_DMX_DetachTSPort(u32 u32DmxId)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DetachPort(u32DmxId);
}

s32 ZO_MPI_DMX_GetTSPortId(u32 u32DmxId, u32 *pu32PortId)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu32PortId == nullptr)
		return DMX_E_NULL_PTR;
	DmxCapability stCap;
	s32 s32Ret = ZO_MPI_DMX_GetCapability(&stCap);
	if (s32Ret != 0)
		return s32Ret;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32Ret = ZO_DRV_DMX_GetPortId(u32DmxId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	*pu32PortId = DmxPortNumber(stCap, enKind, u32Index);
	return 0;
}

s32 ZO_MPI_DMX_GetTSPortPacketNum(u32 u32PortId, DmxPortPacketNum *pstPacketNum)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstPacketNum == nullptr)
		return DMX_E_NULL_PTR;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	DmxPortPacketNum stNum = { 0, 0 };
	if (enKind == DMX_PORT_KIND_RAM)
		s32Ret = ZO_DRV_DMX_RamPortGetPacketNum(u32Index, &stNum.u32PacketNum);
	else
		s32Ret = ZO_DRV_DMX_TunerPortGetPacketNum(u32Index, &stNum.u32PacketNum,
		                                          &stNum.u32ExtraNum);
	if (s32Ret != 0)
		return s32Ret;
	*pstPacketNum = stNum;
	return 0;
}

s32 ZO_MPI_DMX_GetPortMode(u32 u32DmxId, u32 *pu32Mode)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu32Mode == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32PortId = 0;
	s32 s32Ret = ZO_MPI_DMX_GetTSPortId(u32DmxId, &u32PortId);
	if (s32Ret != 0)
		return s32Ret;
	DmxPortAttr stAttr;
	s32Ret = ZO_MPI_DMX_GetTSPortAttr(u32PortId, &stAttr);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Mode = stAttr.enPortMode;
	return 0;
}

/* ---- TS buffers --------------------------------------------------------------------------- */

s32 ZO_MPI_DMX_GetTSBufferDefaultAttr(DmxTsBufAttr *pstTsBufAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstTsBufAttr == nullptr)
		return DMX_E_NULL_PTR;
	pstTsBufAttr->u32TsBufOption = 0;
	pstTsBufAttr->u32TsBufSize = DMX_TSBUF_DEFAULT_SIZE;
	return 0;
}

s32 ZO_MPI_DMX_CreateTSBuffer(u32 u32PortId, const DmxTsBufAttr *pstTsBufAttr, u32 *phTsBuffer)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstTsBufAttr == nullptr || phTsBuffer == nullptr)
		return DMX_E_NULL_PTR;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	if (enKind == DMX_PORT_KIND_TUNER || u32Index >= g_stTsBuf.u32TsBufNum)
		return DMX_E_UNSUPPORTED;

	const DmxTsBufAttr stAttr = *pstTsBufAttr;
	DmxBufDesc stDesc;
	memset(&stDesc, 0, sizeof(stDesc));
	s32Ret = ZO_DRV_DMX_CreateTSBuffer(u32Index, &stAttr, &stDesc, 0);
	if (s32Ret != 0)
		return s32Ret;
	s32Ret = DmxMapEntry(stDesc, &g_stTsBuf.pstBufTbl[u32Index]);
	if (s32Ret != 0) {
		(void)ZO_DRV_DMX_DestroyTSBuffer(u32Index);
		return s32Ret;
	}
	*phTsBuffer = DmxTsBufHandle(u32Index);
	return 0;
}

s32 ZO_MPI_DMX_DestroyTSBuffer(u32 hTsBuffer)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	return DmxDestroyTSBuffer(DmxHandleIndex(hTsBuffer));
}

/*
 * Space to write into. Only a buffer with a kernel mapping is served, and the
 * granted space must lie inside it.
 */
s32 ZO_MPI_DMX_GetTSBuffer(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 *pu32PhyAddr,
                           u32 u32TimeoutMs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	if (pstData == nullptr || pu32PhyAddr == nullptr)
		return DMX_E_NULL_PTR;
	const u32 u32Index = DmxHandleIndex(hTsBuffer);
	const DmxBufDesc &stEntry = g_stTsBuf.pstBufTbl[u32Index];
	if (stEntry.pu8VirAddr == nullptr)
		return DMX_E_BAD_ARG;
	DmxDrvTsBufGrant stGrant = { 0, 0 };
	s32 s32Ret = ZO_DRV_DMX_GetTSBuffer(u32Index, u32ReqLen, &stGrant, u32TimeoutMs);
	if (s32Ret != 0)
		return s32Ret;
	u8 *pu8Vir = DmxDevToVir(stEntry, stGrant.u32DevAddr, stGrant.u32Len);
	if (pu8Vir == nullptr)
		return DMX_E_FAIL;
	pstData->pu8Data = pu8Vir;
	pstData->u32Len = stGrant.u32Len;
	*pu32PhyAddr = stGrant.u32DevAddr;
	return 0;
}

s32 ZO_MPI_DMX_PutTSBuffer(u32 hTsBuffer, u32 u32ValidLen, u32 u32StartPos)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	return ZO_DRV_DMX_PutTSBuffer(DmxHandleIndex(hTsBuffer), u32ValidLen, u32StartPos);
}

s32 ZO_MPI_DMX_ResetTSBuffer(u32 hTsBuffer)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	return ZO_DRV_DMX_ResetTSBuffer(DmxHandleIndex(hTsBuffer));
}

s32 ZO_MPI_DMX_GetTSBufferStatus(u32 hTsBuffer, DmxTsBufStatus *pstStatus)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	if (pstStatus == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstStatus, [&](DmxTsBufStatus *pst) {
		return ZO_DRV_DMX_GetTSBufferStatus(DmxHandleIndex(hTsBuffer), pst);
	});
}

s32 ZO_MPI_DMX_GetTSBufferPortId(u32 hTsBuffer, u32 *pu32PortId)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxTsBufHandleOk(hTsBuffer))
		return DMX_E_BAD_ARG;
	if (pu32PortId == nullptr)
		return DMX_E_NULL_PTR;
	const u32 u32Index = DmxHandleIndex(hTsBuffer);
	if (!DmxEntryInUse(g_stTsBuf.pstBufTbl[u32Index]))
		return DMX_E_BAD_ARG;
	*pu32PortId = u32Index + DMX_PORT_NUM_RAM;
	return 0;
}

s32 ZO_MPI_DMX_GetTSBufferHandle(u32 u32PortId, u32 *phTsBuffer)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phTsBuffer == nullptr)
		return DMX_E_NULL_PTR;
	u32 enKind = 0;
	u32 u32Index = 0;
	s32 s32Ret = DmxGetPortTypeAndID(u32PortId, &enKind, &u32Index);
	if (s32Ret != 0)
		return s32Ret;
	if (enKind == DMX_PORT_KIND_TUNER || u32Index >= g_stTsBuf.u32TsBufNum ||
	    !DmxEntryInUse(g_stTsBuf.pstBufTbl[u32Index]))
		return DMX_E_BAD_ARG;
	*phTsBuffer = DmxTsBufHandle(u32Index);
	return 0;
}

/* ---- channels ----------------------------------------------------------------------------- */

s32 ZO_MPI_DMX_GetChannelDefaultAttr(DmxChanAttr *pstAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstAttr == nullptr)
		return DMX_E_NULL_PTR;
	*pstAttr = DMX_CHAN_DEFAULT_ATTR;
	return 0;
}

/*
 * Creates a channel; with output mode 1 its buffer is mapped and entered in the
 * channel table. A handle the table cannot hold is refused and the channel
 * destroyed again.
 */
s32 ZO_MPI_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstAttr == nullptr || phChannel == nullptr)
		return DMX_E_NULL_PTR;
	const DmxChanAttr stAttr = *pstAttr;
	DmxBufDesc stDesc;
	memset(&stDesc, 0, sizeof(stDesc));
	u32 hChannel = 0;
	s32 s32Ret = ZO_DRV_DMX_CreateChannel(u32DmxId, &stAttr, &hChannel, &stDesc, 0);
	if (s32Ret != 0)
		return s32Ret;
	*phChannel = hChannel;
	if (stAttr.enOutputMode != DMX_OUTPUT_MAPPED)
		return 0;

	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot)) {
		(void)ZO_DRV_DMX_DestroyChannel(hChannel);
		return DMX_E_BAD_ARG;
	}
	s32Ret = DmxMapEntry(stDesc, &DmxChanEntry(u32Slot));
	if (s32Ret != 0) {
		(void)ZO_DRV_DMX_DestroyChannel(hChannel);
		return s32Ret;
	}
	return 0;
}

s32 ZO_MPI_DMX_DestroyChannel(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	return DmxDestroyChannel(hChannel);
}

s32 ZO_MPI_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pstAttr == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstAttr, [&](DmxChanAttr *pst) {
		return ZO_DRV_DMX_GetChannelAttr(hChannel, pst);
	});
}

s32 ZO_MPI_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pstAttr == nullptr)
		return DMX_E_NULL_PTR;
	DmxChanAttr stAttr = *pstAttr;
	if (stAttr.enChannelType >= DMX_CHAN_TYPE_PES &&
	    stAttr.enChannelType <= DMX_CHAN_TYPE_RAW_TS)
		stAttr.enCrcMode = 0;
	return ZO_DRV_DMX_SetChannelAttr(hChannel, &stAttr);
}

s32 ZO_MPI_DMX_SetChannelPID(u32 hChannel, u32 u32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	return ZO_DRV_DMX_SetChannelPID(hChannel, u32Pid);
}

s32 ZO_MPI_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pu32Pid == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Pid = 0;
	s32 s32Ret = ZO_DRV_DMX_GetChannelPID(hChannel, &u32Pid);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Pid = u32Pid;
	return 0;
}

s32 ZO_MPI_DMX_OpenChannel(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	return ZO_DRV_DMX_OpenChannel(hChannel);
}

s32 ZO_MPI_DMX_CloseChannel(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	/* Closing drops the channel's pieces in the driver, acquired ones included. */
	const s32 s32Ret = ZO_DRV_DMX_CloseChannel(hChannel);
	if (s32Ret == 0)
		DmxPesDropHeld(hChannel);
	return s32Ret;
}

s32 ZO_MPI_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pu32Status == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Status = 0;
	s32 s32Ret = ZO_DRV_DMX_GetChannelStatus(hChannel, &u32Status);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Status = u32Status;
	return 0;
}

s32 ZO_MPI_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phChannel == nullptr)
		return DMX_E_NULL_PTR;
	u32 hChannel = 0;
	s32 s32Ret = ZO_DRV_DMX_GetChannelHandle(u32DmxId, u32Pid, &hChannel);
	if (s32Ret != 0)
		return s32Ret;
	*phChannel = hChannel;
	return 0;
}

s32 ZO_MPI_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phChannels == nullptr)
		return DMX_E_NULL_PTR;
	u32 ahList[DMX_HANDLE_LIST_MAX];
	memset(ahList, 0, sizeof(ahList));
	s32 s32Num = ZO_DRV_DMX_GetChannelHandles(u32DmxId, u32Pid, ahList);
	if (s32Num <= 0)
		return s32Num;
	if (s32Num > DMX_HANDLE_LIST_MAX)
		s32Num = DMX_HANDLE_LIST_MAX;
	memcpy(phChannels, ahList, sizeof(u32) * static_cast<u32>(s32Num));
	return s32Num;
}

s32 ZO_MPI_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu32Count == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Count = 0;
	s32 s32Ret = ZO_DRV_DMX_GetFreeChannelCount(u32DmxId, &u32Count);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Count = u32Count;
	return 0;
}

s32 ZO_MPI_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pu32Flag == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Flag = 0;
	s32 s32Ret = ZO_DRV_DMX_GetScrambledFlag(hChannel, &u32Flag);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Flag = u32Flag;
	return 0;
}

s32 ZO_MPI_DMX_SetChannelEosFlag(u32 hChannel, u32 u32Flag)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	return ZO_DRV_DMX_SetChannelEosFlag(hChannel, u32Flag);
}

s32 ZO_MPI_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pu32Count == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Count = 0;
	s32 s32Ret = ZO_DRV_DMX_GetChannelTsCount(hChannel, &u32Count);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Count = u32Count;
	return 0;
}

/* ---- filters ------------------------------------------------------------------------------ */

s32 ZO_MPI_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstAttr == nullptr || phFilter == nullptr)
		return DMX_E_NULL_PTR;
	const DmxFilterAttr stAttr = *pstAttr;
	u32 hFilter = 0;
	s32 s32Ret = ZO_DRV_DMX_CreateFilter(u32DmxId, &stAttr, &hFilter, 0);
	if (s32Ret != 0)
		return s32Ret;
	*phFilter = hFilter;
	return 0;
}

s32 ZO_MPI_DMX_DestroyFilter(u32 hFilter)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DestroyFilter(hFilter);
}

s32 ZO_MPI_DMX_DeleteAllFilter(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DestroyAllFilter(hChannel);
}

s32 ZO_MPI_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstAttr == nullptr)
		return DMX_E_NULL_PTR;
	const DmxFilterAttr stAttr = *pstAttr;
	return ZO_DRV_DMX_SetFilterAttr(hFilter, &stAttr);
}

s32 ZO_MPI_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstAttr == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstAttr, [&](DmxFilterAttr *pst) {
		return ZO_DRV_DMX_GetFilterAttr(hFilter, pst);
	});
}

s32 ZO_MPI_DMX_AttachFilter(u32 hFilter, u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_AttachFilter(hFilter, hChannel);
}

s32 ZO_MPI_DMX_DetachFilter(u32 hFilter, u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DetachFilter(hFilter, hChannel);
}

s32 ZO_MPI_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phChannel == nullptr)
		return DMX_E_NULL_PTR;
	u32 hChannel = 0;
	s32 s32Ret = ZO_DRV_DMX_GetFilterChannelHandle(hFilter, &hChannel);
	if (s32Ret != 0)
		return s32Ret;
	*phChannel = hChannel;
	return 0;
}

s32 ZO_MPI_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu32Count == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Count = 0;
	s32 s32Ret = ZO_DRV_DMX_GetFreeFilterCount(u32DmxId, &u32Count);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Count = u32Count;
	return 0;
}

/* ---- data acquisition --------------------------------------------------------------------- */

s32 ZO_MPI_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phChannels == nullptr || pu32Num == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Num = *pu32Num;
	if (u32Num == 0)
		return DMX_E_BAD_ARG;
	s32 s32Ret = ZO_DRV_DMX_GetDataHandle(phChannels, &u32Num, u32TimeoutMs);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Num = u32Num;
	return 0;
}

/*
 * Waits for watched channels holding data. The driver writes the ready handles
 * straight into phReady (room for u32WatchNum handles), as GetDataHandle does,
 * so that the shared callback thread allocates nothing per pass.
 */
s32 ZO_MPI_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                u32 *pu32ReadyNum, u32 u32TimeoutMs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phWatch == nullptr || phReady == nullptr || pu32ReadyNum == nullptr)
		return DMX_E_NULL_PTR;
	if (u32WatchNum == 0)
		return DMX_E_BAD_ARG;
	for (u32 i = 0; i < u32WatchNum; i++)
		if (!DmxChanHandleOk(phWatch[i]))
			return DMX_E_BAD_ARG;
	u32 u32Ready = 0;
	s32 s32Ret =
	        ZO_DRV_DMX_SelectDataHandle(phWatch, u32WatchNum, phReady, &u32Ready, u32TimeoutMs);
	if (s32Ret != 0)
		return s32Ret;
	*pu32ReadyNum = u32Ready > u32WatchNum ? u32WatchNum : u32Ready;
	return 0;
}

s32 ZO_MPI_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                          u32 u32TimeoutMs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pu32Got == nullptr || pstBuf == nullptr)
		return DMX_E_NULL_PTR;
	bool bAssembled = false;
	return DmxAcquireBuf(hChannel, u32Slot, u32Want, pu32Got, pstBuf, u32TimeoutMs,
	                     &bAssembled);
}

/*
 * Gives data back. A first descriptor that names a gathered block the channel
 * handed out frees that block (further descriptors are not looked at); the
 * acquisition's knowledge decides, not the channel's attributes now. Anything else
 * is pieces for the driver, translated back into a copy so that the caller's
 * descriptors stay as they were and a refused release can be repeated with them.
 */
s32 ZO_MPI_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, DmxDataBuf *pstBuf)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstBuf == nullptr)
		return DMX_E_NULL_PTR;
	if (u32Num == 0)
		return 0;
	if (pstBuf[0].pu8Data == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32PesSlot = 0;
	if (DmxPesSlot(hChannel, &u32PesSlot) && MPIPesMemFree(u32PesSlot, pstBuf[0].pu8Data))
		return 0;

	DmxDataBuf astDev[DMX_ACQ_PIECE_MAX];
	if (u32Num <= DMX_ACQ_PIECE_MAX)
		return DmxReleaseBuf(hChannel, u32Slot, u32Num, pstBuf, astDev);
	DmxDataBuf *pstDev = nullptr;
	if (!DmxTableAlloc(u32Num, &pstDev))
		return DMX_E_FAIL;
	const s32 s32Ret = DmxReleaseBuf(hChannel, u32Slot, u32Num, pstBuf, pstDev);
	kfree(pstDev);
	return s32Ret;
}

u32 MPIPesGetDropped(void)
{
	return __atomic_load_n(&g_stPesBuf.u32Dropped, __ATOMIC_RELAXED);
}

s32 ZO_MPI_DMX_GetPESBufferStatus(u32 hChannel, DmxPesBufStatus *pstStatus)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (!DmxChanHandleOk(hChannel))
		return DMX_E_BAD_ARG;
	if (pstStatus == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstStatus, [&](DmxPesBufStatus *pst) {
		return ZO_DRV_DMX_GetPESBufferStatus(hChannel, pst);
	});
}

/* An ES piece must lie wholly inside the channel's own buffer; it may end at its end. */
s32 ZO_MPI_DMX_AcquireEs(u32 hChannel, DmxEsBuf *pstEs, u8 *pu8Extra)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstEs == nullptr)
		return DMX_E_NULL_PTR;
	if (pu8Extra != nullptr)
		memset(pu8Extra, 0, DMX_ES_EXTRA_BYTES);
	DmxDrvEsRec stRec;
	memset(&stRec, 0, sizeof(stRec));
	stRec.au32Word[DMX_ES_WORD_INFO] = DMX_ES_INFO_NONE;
	s32 s32Ret = ZO_DRV_DMX_AcquireEs(hChannel, &stRec);
	if (s32Ret != 0)
		return s32Ret;
	const DmxBufDesc &stEntry = DmxChanEntry(u32Slot);
	const u32 u32Addr = stRec.au32Word[DMX_ES_WORD_ADDR];
	const u32 u32Len = stRec.au32Word[DMX_ES_WORD_LEN];
	/* The piece must lie inside the channel's buffer; else it stays acquired. The test
	 * is not DmxDevToVir's on purpose: an empty piece that starts at the buffer's end
	 * passes here. */
	if (!DmxEntryInUse(stEntry) || stEntry.pu8VirAddr == nullptr ||
	    u32Addr < stEntry.u32DevAddr ||
	    static_cast<u64>(u32Addr) + u32Len - stEntry.u32DevAddr > stEntry.u32Size)
		return DMX_E_FAIL;
	pstEs->pu8Buf = stEntry.pu8VirAddr + (u32Addr - stEntry.u32DevAddr);
	pstEs->u32Len = u32Len;
	pstEs->u32EsInfo = stRec.au32Word[DMX_ES_WORD_INFO];
	return 0;
}

s32 ZO_MPI_DMX_ReleaseEs(u32 hChannel, const DmxEsBuf *pstEs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstEs == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	const DmxBufDesc &stEntry = DmxChanEntry(u32Slot);
	u32 u32Dev = 0;
	if (!DmxVirToDev(stEntry, pstEs->pu8Buf, &u32Dev))
		return DMX_E_FAIL;
	DmxDrvEsRec stRec;
	memset(&stRec, 0, sizeof(stRec));
	stRec.au32Word[DMX_ES_WORD_ADDR] = u32Dev;
	stRec.au32Word[DMX_ES_WORD_LEN] = pstEs->u32Len;
	stRec.au32Word[DMX_ES_WORD_INFO] = pstEs->u32EsInfo;
	return ZO_DRV_DMX_ReleaseEs(hChannel, &stRec);
}

/* ---- channel callbacks -------------------------------------------------------------------- */

/*
 * Registers a callback. A failed thread creation (or, for the first shared
 * registration, a failed allocation of the shared thread's arrays) fails the
 * registration with -1 and leaves the hook free, so a later one can succeed.
 * While DeInit takes the callbacks down, a registration (from a callback still
 * running) answers DMX_E_NOT_OPEN.
 */
s32 ZO_MPI_DMX_RegisterCallback(u32 hChannel, const DmxCbParam *pstCbParam)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstCbParam == nullptr)
		return DMX_E_NULL_PTR;
	const DmxCbParam stParam = *pstCbParam;

	guard(mutex)(&g_CbHookLock);
	if (stParam.enCbMode > DMX_CB_PRIVATE || stParam.pfnCallback == nullptr)
		return DMX_E_BAD_ARG;
	DmxChanAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	s32 s32Ret = ZO_MPI_DMX_GetChannelAttr(hChannel, &stAttr);
	if (s32Ret != 0)
		return s32Ret;
	if ((stAttr.enOutputMode & DMX_OUTPUT_CB_BIT) == 0 ||
	    stAttr.enChannelType == DMX_CHAN_TYPE_AUDIO_ES ||
	    stAttr.enChannelType == DMX_CHAN_TYPE_VIDEO_ES)
		return DMX_E_BAD_ARG;

	guard(mutex)(&g_stChanBuf.CbLock);
	if (g_stChanBuf.bCbClosing)
		return DMX_E_NOT_OPEN;
	DmxCbHook &stHook = DmxHook(u32Slot);
	if (DmxHookBusy(stHook))
		return DMX_E_CB_BUSY;

	struct task_struct *pstThread = nullptr;
	if (stParam.enCbMode == DMX_CB_SHARED) {
		if (g_stChanBuf.pstSharedThread == nullptr) {
			s32Ret = DmxSharedThreadStart();
			if (s32Ret != 0)
				return s32Ret;
		}
		g_stChanBuf.u32SharedCbNum++;
	} else {
		pstThread = kthread_create_on_node(DmxPrivateChanCbFunc, &stHook, NUMA_NO_NODE,
		                                   DMX_PRIVATE_THREAD_NAME);
		if (IS_ERR_OR_NULL(pstThread))
			return DMX_E_FAIL;
		g_stChanBuf.u32CbThreadNum++;
	}
	stHook.hChannel = hChannel;
	stHook.enCbMode = stParam.enCbMode;
	stHook.pfnCallback = stParam.pfnCallback;
	stHook.u32UserData = stParam.u32UserData;
	stHook.pstThread = pstThread;
	if (pstThread != nullptr)
		wake_up_process(pstThread);
	return 0;
}

s32 ZO_MPI_DMX_UnRegisterCallback(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	guard(mutex)(&g_CbHookLock);
	return DmxUnsetChanBufCb(hChannel);
}

s32 ZO_MPI_DMX_GetCallback(u32 hChannel, DmxCbParam *pstCbParam)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstCbParam == nullptr)
		return DMX_E_NULL_PTR;
	guard(mutex)(&g_CbHookLock);
	guard(mutex)(&g_stChanBuf.CbLock);
	const DmxCbHook &stHook = DmxHook(u32Slot);
	pstCbParam->enCbMode = stHook.enCbMode;
	pstCbParam->pfnCallback = stHook.pfnCallback;
	pstCbParam->u32UserData = stHook.u32UserData;
	return 0;
}

/* ---- record channels ---------------------------------------------------------------------- */

s32 ZO_MPI_DMX_CreateRecChn(const DmxRecAttr *pstRecAttr, u32 *phRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstRecAttr == nullptr || phRecChn == nullptr)
		return DMX_E_NULL_PTR;
	const DmxRecAttr stAttr = *pstRecAttr;
	DmxBufDesc stDesc;
	memset(&stDesc, 0, sizeof(stDesc));
	u32 hRecChn = 0;
	s32 s32Ret = ZO_DRV_DMX_CreateRecChn(&stAttr, &hRecChn, &stDesc, 0);
	if (s32Ret != 0)
		return s32Ret;
	u32 u32Slot = 0;
	if (!DmxRecHandleOk(hRecChn) || !DmxRecSlot(hRecChn, &u32Slot)) {
		(void)ZO_DRV_DMX_DestroyRecChn(hRecChn);
		return DMX_E_BAD_ARG;
	}
	s32Ret = DmxMapEntry(stDesc, &g_stRecBuf.pstBufTbl[u32Slot]);
	if (s32Ret != 0) {
		(void)ZO_DRV_DMX_DestroyRecChn(hRecChn);
		return s32Ret;
	}
	*phRecChn = hRecChn;
	return 0;
}

s32 ZO_MPI_DMX_DestroyRecChn(u32 hRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxRecHandleOk(hRecChn) || !DmxRecSlot(hRecChn, &u32Slot))
		return DMX_E_BAD_ARG;
	DmxBufDesc &stEntry = g_stRecBuf.pstBufTbl[u32Slot];
	if (DmxEntryInUse(stEntry) && stEntry.pu8VirAddr != nullptr) {
		if (DmxMunmap(stEntry.u32DevAddr, stEntry.enMapKind) != 0)
			return DMX_E_UNMAP_FAIL;
		stEntry.pu8VirAddr = nullptr;
	}
	/* Cleared before the driver call, put back when it refuses (as for channels). */
	const DmxBufDesc stKept = stEntry;
	stEntry.u32DevAddr = 0;
	stEntry.u32Size = 0;
	const s32 s32Ret = ZO_DRV_DMX_DestroyRecChn(hRecChn);
	if (s32Ret != 0) {
		stEntry.u32DevAddr = stKept.u32DevAddr;
		stEntry.u32Size = stKept.u32Size;
	}
	return s32Ret;
}

s32 ZO_MPI_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phChannel == nullptr)
		return DMX_E_NULL_PTR;
	u32 hChannel = 0;
	s32 s32Ret = ZO_DRV_DMX_AddRecPid(hRecChn, u32Pid, &hChannel, 0);
	if (s32Ret != 0)
		return s32Ret;
	*phChannel = hChannel;
	return 0;
}

s32 ZO_MPI_DMX_DelRecPid(u32 hRecChn, u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DelRecPid(hRecChn, hChannel);
}

s32 ZO_MPI_DMX_DelAllRecPid(u32 hRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DelAllRecPid(hRecChn);
}

s32 ZO_MPI_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_AddExcludeRecPid(hRecChn, u32Pid);
}

s32 ZO_MPI_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DelExcludeRecPid(hRecChn, u32Pid);
}

s32 ZO_MPI_DMX_DelAllExcludeRecPid(u32 hRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DelAllExcludeRecPid(hRecChn);
}

s32 ZO_MPI_DMX_StartRecChn(u32 hRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_StartRecChn(hRecChn);
}

s32 ZO_MPI_DMX_StopRecChn(u32 hRecChn)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_StopRecChn(hRecChn);
}

/*
 * A stretch of the ring buffer, translated through the record table. The
 * handle's demux and index must lie inside the table and name a mapped entry
 * before the driver is asked, so that no stretch is handed out that cannot be
 * translated; a stretch the driver reports outside the ring gives -1 (it stays
 * acquired) rather than an address outside the mapping.
 */
s32 ZO_MPI_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstRecData, u32 u32TimeoutMs)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstRecData == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Slot = 0;
	if (!DmxRecSlot(hRecChn, &u32Slot))
		return DMX_E_BAD_ARG;
	const DmxBufDesc &stEntry = g_stRecBuf.pstBufTbl[u32Slot];
	if (!DmxEntryInUse(stEntry) || stEntry.pu8VirAddr == nullptr)
		return DMX_E_BAD_ARG;
	DmxRecData stData;
	memset(&stData, 0, sizeof(stData));
	s32 s32Ret = ZO_DRV_DMX_AcquireRecData(hRecChn, &stData, u32TimeoutMs, 0);
	if (s32Ret != 0)
		return s32Ret;
	/* The whole stretch must lie inside the ring; else it stays acquired. */
	u8 *pu8Data = DmxDevToVir(stEntry, stData.u32DevAddr, stData.u32Len);
	if (pu8Data == nullptr)
		return DMX_E_FAIL;
	pstRecData->pu8Data = pu8Data;
	pstRecData->u32DevAddr = stData.u32DevAddr;
	pstRecData->u32Len = stData.u32Len;
	return 0;
}

s32 ZO_MPI_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstRecData)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstRecData == nullptr)
		return DMX_E_NULL_PTR;
	DmxRecData stData;
	stData.pu8Data = nullptr;
	stData.u32DevAddr = pstRecData->u32DevAddr;
	stData.u32Len = pstRecData->u32Len;
	return ZO_DRV_DMX_ReleaseRecData(hRecChn, &stData);
}

s32 ZO_MPI_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstBufStatus)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pstBufStatus == nullptr)
		return DMX_E_NULL_PTR;
	return DmxReadOut(pstBufStatus, [&](DmxRecBufStatus *pst) {
		return ZO_DRV_DMX_GetRecBufferStatus(hRecChn, pst);
	});
}

/* ---- PCR channels ------------------------------------------------------------------------- */

s32 ZO_MPI_DMX_CreatePcrChannel(u32 u32DmxId, u32 *phPcr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (phPcr == nullptr)
		return DMX_E_NULL_PTR;
	u32 hPcr = 0;
	s32 s32Ret = ZO_DRV_DMX_CreatePcrChannel(u32DmxId, &hPcr, 0);
	if (s32Ret != 0)
		return s32Ret;
	*phPcr = hPcr;
	return 0;
}

s32 ZO_MPI_DMX_DestroyPcrChannel(u32 hPcr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DestroyPcrChannel(hPcr);
}

s32 ZO_MPI_DMX_PcrPidSet(u32 hPcr, u32 u32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_PcrPidSet(hPcr, u32Pid);
}

s32 ZO_MPI_DMX_PcrPidGet(u32 hPcr, u32 *pu32Pid)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu32Pid == nullptr)
		return DMX_E_NULL_PTR;
	u32 u32Pid = 0;
	s32 s32Ret = ZO_DRV_DMX_PcrPidGet(hPcr, &u32Pid);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Pid = u32Pid;
	return 0;
}

s32 ZO_MPI_DMX_PcrScrGet(u32 hPcr, u64 *pu64PcrValue, u64 *pu64ScrValue)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	if (pu64PcrValue == nullptr || pu64ScrValue == nullptr)
		return DMX_E_NULL_PTR;
	u64 u64Pcr = 0;
	u64 u64Scr = 0;
	s32 s32Ret = ZO_DRV_DMX_PcrScrGet(hPcr, &u64Pcr, &u64Scr);
	if (s32Ret != 0)
		return s32Ret;
	*pu64PcrValue = u64Pcr;
	*pu64ScrValue = u64Scr;
	return 0;
}

s32 ZO_MPI_DMX_PcrSyncAttach(u32 hPcr, u32 hSync)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_PcrSyncAttach(hPcr, hSync);
}

s32 ZO_MPI_DMX_PcrSyncDetach(u32 hPcr)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_PcrSyncDetach(hPcr);
}
