/*
 * Access layer of the demux API: data acquisition.
 *   data acquisition internals  address translation of acquired pieces, release,
 *                               PES assembly (the gathered blocks, the pieces the
 *                               driver refused to take back, the drop count);
 *   data acquisition            data handles, acquire and release, PES status, ES.
 * Takes no lock: a channel's PES entry is used by the one thread that acquires
 * and releases its data; the drop count is updated atomically.
 */
#include "mpi_demux_internal.h"

#include <linux/slab.h>

#include <string.h>

/*
 * Pieces one acquisition hands out at most (the filter pump's batch). The driver
 * writes into the access layer's own list of that many, never into the caller's
 * array, and a release translates into a copy of that many on the stack (a longer
 * release, of several acquisitions at once, gets an allocated copy).
 */
constexpr u32 DMX_ACQ_PIECE_MAX = 128;

constexpr u32 DMX_ES_INFO_NONE = 0xFFFFFFFFu;
constexpr u32 DMX_ES_EXTRA_BYTES = 20;
constexpr u32 DMX_ES_WORD_ADDR = 1;
constexpr u32 DMX_ES_WORD_LEN = 2;
constexpr u32 DMX_ES_WORD_INFO = 3;

/* ---- data acquisition internals ----------------------------------------------------------- */

/* PES assembly is on for channels of type PES with option 0. */
static bool MPIPesAccEnable(u32 hChannel)
{
	DmxChanAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	if (ZO_MPI_DMX_GetChannelAttr(hChannel, &stAttr) != 0)
		return false;
	return stAttr.enChannelType == DMX_CHAN_TYPE_PES && stAttr.u32ChanOption == 0;
}

/* Kernel address of a piece through the pool, else through the channel's buffer. */
static u8 *DmxTranslateIn(u32 u32Slot, u32 u32DevAddr, u32 u32Len)
{
	u8 *pu8Vir = DmxDevToVir(g_stPoolBuf, u32DevAddr, u32Len);
	if (pu8Vir == nullptr)
		pu8Vir = DmxDevToVir(DmxChanEntry(u32Slot), u32DevAddr, u32Len);
	return pu8Vir;
}

static bool DmxTranslateOut(u32 u32Slot, const u8 *pu8Vir, u32 *pu32DevAddr)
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
static constexpr u32 DmxPesBlockType(u32 enFirst, u32 enLast)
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

static inline bool pes_starts_packet(u32 enDataType)
{
	return enDataType == DMX_DATA_WHOLE || enDataType == DMX_DATA_HEAD;
}
static inline bool pes_has_start_code(const u8 *pu8Pes)
{
	return pu8Pes[0] == 0x00 && pu8Pes[1] == 0x00 && pu8Pes[2] == 0x01;
}
/* Bytes of the whole packet by its length field; 0 when the field is 0 (unbounded). */
static inline u32 pes_get_total_len(const u8 *pu8Pes)
{
	const u32 u32Field = (static_cast<u32>(pu8Pes[4]) << 8) | pu8Pes[5];
	return u32Field == 0 ? 0 : DMX_PES_START_LEN + u32Field;
}

/* Acquisitions one call makes at most while assembly drops the packets it is given. */
constexpr u32 DMX_PES_DROP_RETRY_MAX = 16;

/*
 * The pieces of one acquisition from which the block is made: a whole or head piece
 * begins a packet, so pieces before the last such piece belong to packets that
 * ended, or were cut short, before it. They are never joined to it: they go back
 * with the others and count as dropped, one packet for the run from the first piece
 * and one for each packet start after it but the last. Returns the index of the
 * block's first piece.
 */
static u32 DmxPesBlockStart(const DmxDataBuf *pstPiece, u32 u32Got, u32 *pu32Dropped)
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
static bool DmxPesRunOk(const DmxDataBuf *pstPiece, u32 u32Num)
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
static bool DmxPesBlockOk(const u8 *pu8Data, u32 u32Len, u32 enType)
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

static void DmxPesCountDropped(u32 u32Num)
{
	if (u32Num != 0)
		(void)__atomic_fetch_add(&g_stPesBuf.u32Dropped, u32Num, __ATOMIC_RELAXED);
}

/*
 * Gives the pieces of an earlier gathered block that the driver refused to take
 * back to it again; false, with the driver's status, while it still refuses.
 */
static bool DmxPesReleaseHeld(u32 hChannel, u32 u32PesSlot, s32 *ps32Status)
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
static s32 DmxPesGiveBack(u32 hChannel, u32 u32Slot, u32 u32PesSlot, DmxDataBuf *pstPiece,
                          u32 u32Got)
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
static s32 DmxPesGather(u32 hChannel, u32 u32Slot, u32 u32PesSlot, DmxDataBuf *pstPiece, u32 u32Got,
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
		if (u32Try + 1 == DMX_PES_DROP_RETRY_MAX)
			return 0;
	}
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
