/*
 * Internals of the demux access layer, shared by its units (the sources of api/)
 * and by the access layer's own suite (tests/api): constants, the bookkeeping
 * records and tables, the module state, the accessors, and the operations one
 * unit offers the others. The build keeps it from services/ and consumer/, which
 * see the unified entry points only (api/include/unf_demux.h).
 */
#ifndef ZODEMUX_API_MPI_DEMUX_INTERNAL_H
#define ZODEMUX_API_MPI_DEMUX_INTERNAL_H

#include "mpi_demux.h"
#include "zo_drv_dmx.h"

#include <linux/compiler.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include <stdint.h>
#include <string.h>

/* ---- constants ---------------------------------------------------------------------------- */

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

static_assert(sizeof(DmxDrvEsRec) == 15 * sizeof(u32), "driver ES record is fifteen words");

/* ---- records and tables ------------------------------------------------------------------- */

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

/* ---- module state (mpi_demux.cpp) ---- */

extern s32 g_s32DmxFd;
extern struct mutex g_stDmxMutex;
extern struct mutex g_CbHookLock;
extern DmxTsBufTable g_stTsBuf;
extern DmxChanBufTable g_stChanBuf;
extern DmxRecBufTable g_stRecBuf;
extern DmxPesBufTable g_stPesBuf;
extern DmxBufDesc g_stPoolBuf;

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

/* ---- operations shared by the access layer's units ---- */

ZO_EXTERN_C_BEGIN
/* The init guard, for the other access-layer units: true between Init and DeInit. */
bool DmxApiIsOpen(void);
u8 *DmxMmap(u32 u32DevAddr, u32 enMapKind);
/* -1 for an unknown kind or a mapping the media-memory service refuses to undo. */
s32 DmxMunmap(u32 u32DevAddr, u32 enMapKind);
s32 DmxDestroyTSBuffer(u32 u32Index);
s32 DmxDestroyChannel(u32 hChannel);
s32 DmxUnsetChanBufCb(u32 hChannel);
/* Bytes of gathered PES blocks of a channel handed out and not yet released. */
s32 DmxGetPesBytes(u32 hChannel, u32 *pu32Bytes);
ZO_EXTERN_C_END

/* mpi_demux.cpp */
s32 DmxMapEntry(const DmxBufDesc &stDesc, DmxBufDesc *pstEntry);

/* mpi_demux_data.cpp */
s32 DmxReleaseBuf(u32 hChannel, u32 u32Slot, u32 u32Num, const DmxDataBuf *pstBuf,
                  DmxDataBuf *pstDev);
bool MPIPesMemFree(u32 u32PesSlot, const u8 *pu8Data);
void DmxPesDropHeld(u32 hChannel);
s32 DmxAcquireBuf(u32 hChannel, u32 u32Slot, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                  u32 u32TimeoutMs, bool *pbAssembled);

/* mpi_demux_cb.cpp */
bool DmxCbServesChannel(u32 u32Slot);
void DmxUnsetChanBufCbSync(u32 hChannel, u32 u32Slot);
bool DmxCbCallerServes();
void DmxCbResume();
void DmxCbQuiesce();

#endif
