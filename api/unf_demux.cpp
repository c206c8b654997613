/*
 * Unified entry points of the demux API. Each calls the access-layer operation
 * of the same name with its arguments in the same order and returns its status
 * unchanged; the few that differ say so.
 */
#include "unf_demux.h"

#include "mpi_demux.h"

/* ---- frame and lifecycle --------------------------------------------------------------------- */

s32 ZO_UNF_DMX_Init(void)
{
	// There is no guard or state in this layer. The open state belongs to the access layer, where
	// DmxApiIsOpen is true between this call and ZO_UNF_DMX_DeInit, so a refusal of a call made
	// too early or too late comes back from the forwarded operation.
	return ZO_MPI_DMX_Init();
}

s32 ZO_UNF_DMX_DeInit(void)
{
	// This is the one access-layer operation used here whose prototype comes from the exported
	// header <zodemux/zo_demux.h>, not from the internal mpi_demux.h.
	return ZO_MPI_DMX_DeInit();
}

s32 ZO_UNF_DMX_GetCapability(DmxCapability *pstCap)
{
	return ZO_MPI_DMX_GetCapability(pstCap);
}

/* ---- ports ----------------------------------------------------------------------------------- */

s32 ZO_UNF_DMX_GetTSPortAttr(u32 u32PortId, DmxPortAttr *pstPortAttr)
{
	return ZO_MPI_DMX_GetTSPortAttr(u32PortId, pstPortAttr);
}

s32 ZO_UNF_DMX_SetTSPortAttr(u32 u32PortId, const DmxPortAttr *pstPortAttr)
{
	return ZO_MPI_DMX_SetTSPortAttr(u32PortId, pstPortAttr);
}

// The demux comes first and the port second. Both are plain u32, so a swapped pair compiles
// without a warning. Detaching needs the demux id alone.
s32 ZO_UNF_DMX_AttachTSPort(u32 u32DmxId, u32 u32PortId)
{
	return ZO_MPI_DMX_AttachTSPort(u32DmxId, u32PortId);
}

s32 ZO_UNF_DMX_DetachTSPort(u32 u32DmxId)
{
	return ZO_MPI_DMX_DetachTSPort(u32DmxId);
}

// Looks up by demux id, not by port: the answer is the port belonging to that demux.
s32 ZO_UNF_DMX_GetTSPortId(u32 u32DmxId, u32 *pu32PortId)
{
	return ZO_MPI_DMX_GetTSPortId(u32DmxId, pu32PortId);
}

s32 ZO_UNF_DMX_GetTSPortPacketNum(u32 u32PortId, DmxPortPacketNum *pstPacketNum)
{
	return ZO_MPI_DMX_GetTSPortPacketNum(u32PortId, pstPacketNum);
}

/* ---- TS buffers ------------------------------------------------------------------------------ */

s32 ZO_UNF_DMX_GetTSBufferDefaultAttr(DmxTsBufAttr *pstTsBufAttr)
{
	return ZO_MPI_DMX_GetTSBufferDefaultAttr(pstTsBufAttr);
}

/* Takes the buffer size and passes the attribute {0, size}. */
s32 ZO_UNF_DMX_CreateTSBuffer(u32 u32PortId, u32 u32TsBufSize, u32 *phTsBuffer)
{
	// The initialiser fills the record by position, so the size has to stay the second member of
	// DmxTsBufAttr. A request for 0x200000 bytes becomes { 0, 0x200000 }; reordering the members
	// would silently send the size to the wrong field. Callers that need another first value use
	// ZO_UNF_DMX_CreateTSBufferExt.
	const DmxTsBufAttr stAttr = { 0, u32TsBufSize };
	return ZO_MPI_DMX_CreateTSBuffer(u32PortId, &stAttr, phTsBuffer);
}

// Hands the caller's record on as it is, so both members are under the caller's control and a null
// pointer is left for the access layer to deal with.
s32 ZO_UNF_DMX_CreateTSBufferExt(u32 u32PortId, const DmxTsBufAttr *pstTsBufAttr, u32 *phTsBuffer)
{
	return ZO_MPI_DMX_CreateTSBuffer(u32PortId, pstTsBufAttr, phTsBuffer);
}

s32 ZO_UNF_DMX_DestroyTSBuffer(u32 hTsBuffer)
{
	return ZO_MPI_DMX_DestroyTSBuffer(hTsBuffer);
}

/* No device-address output: a local one is passed and dropped. */
s32 ZO_UNF_DMX_GetTSBuffer(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 u32TimeoutMs)
{
	// The local gives the access layer a real place to write the address. A caller who needs that
	// address has to use ZO_UNF_DMX_GetTSBufferEx, since nothing of it survives this return.
	u32 u32PhyAddr = 0;
	return ZO_MPI_DMX_GetTSBuffer(hTsBuffer, u32ReqLen, pstData, &u32PhyAddr, u32TimeoutMs);
}

s32 ZO_UNF_DMX_GetTSBufferEx(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 *pu32PhyAddr,
                             u32 u32TimeoutMs)
{
	return ZO_MPI_DMX_GetTSBuffer(hTsBuffer, u32ReqLen, pstData, pu32PhyAddr, u32TimeoutMs);
}

/* The bytes go in at start position 0. */
s32 ZO_UNF_DMX_PutTSBuffer(u32 hTsBuffer, u32 u32ValidLen)
{
	// Equivalent to ZO_UNF_DMX_PutTSBufferEx with a last argument of 0: 1880 valid bytes go down
	// as (hTsBuffer, 1880, 0). Data that begins further into the buffer needs the Ex form.
	return ZO_MPI_DMX_PutTSBuffer(hTsBuffer, u32ValidLen, 0);
}

s32 ZO_UNF_DMX_PutTSBufferEx(u32 hTsBuffer, u32 u32ValidLen, u32 u32StartPos)
{
	return ZO_MPI_DMX_PutTSBuffer(hTsBuffer, u32ValidLen, u32StartPos);
}

s32 ZO_UNF_DMX_ResetTSBuffer(u32 hTsBuffer)
{
	return ZO_MPI_DMX_ResetTSBuffer(hTsBuffer);
}

s32 ZO_UNF_DMX_GetTSBufferStatus(u32 hTsBuffer, DmxTsBufStatus *pstStatus)
{
	return ZO_MPI_DMX_GetTSBufferStatus(hTsBuffer, pstStatus);
}

// The reverse lookup of ZO_UNF_DMX_GetTSBufferHandle: here a buffer handle yields its port, there
// a port yields its buffer handle.
s32 ZO_UNF_DMX_GetTSBufferPortId(u32 hTsBuffer, u32 *pu32PortId)
{
	return ZO_MPI_DMX_GetTSBufferPortId(hTsBuffer, pu32PortId);
}

s32 ZO_UNF_DMX_GetTSBufferHandle(u32 u32PortId, u32 *phTsBuffer)
{
	return ZO_MPI_DMX_GetTSBufferHandle(u32PortId, phTsBuffer);
}

/* ---- channels -------------------------------------------------------------------------------- */

s32 ZO_UNF_DMX_GetChannelDefaultAttr(DmxChanAttr *pstAttr)
{
	return ZO_MPI_DMX_GetChannelDefaultAttr(pstAttr);
}

s32 ZO_UNF_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel)
{
	return ZO_MPI_DMX_CreateChannel(u32DmxId, pstAttr, phChannel);
}

/* Not served: answers DMX_E_UNSUPPORTED whatever the state of the API. */
s32 ZO_UNF_DMX_CreateChannelWithPID(u32 u32DmxId, u32 u32Pid, const DmxChanAttr *pstAttr,
                                    u32 *phChannel)
{
	(void)u32DmxId;
	(void)u32Pid;
	(void)pstAttr;
	(void)phChannel;
	// No argument is looked at and *phChannel is not written, so a caller must not use its handle
	// variable after this call.
	return DMX_E_UNSUPPORTED;
}

// Can block: the access layer waits for a callback of this channel that is still running. A caller
// should not hold a lock that the callback also needs, or the two would wait for each other.
s32 ZO_UNF_DMX_DestroyChannel(u32 hChannel)
{
	return ZO_MPI_DMX_DestroyChannel(hChannel);
}

s32 ZO_UNF_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr)
{
	return ZO_MPI_DMX_GetChannelAttr(hChannel, pstAttr);
}

s32 ZO_UNF_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr)
{
	return ZO_MPI_DMX_SetChannelAttr(hChannel, pstAttr);
}

s32 ZO_UNF_DMX_SetChannelPID(u32 hChannel, u32 u32Pid)
{
	return ZO_MPI_DMX_SetChannelPID(hChannel, u32Pid);
}

s32 ZO_UNF_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid)
{
	return ZO_MPI_DMX_GetChannelPID(hChannel, pu32Pid);
}

s32 ZO_UNF_DMX_OpenChannel(u32 hChannel)
{
	return ZO_MPI_DMX_OpenChannel(hChannel);
}

s32 ZO_UNF_DMX_CloseChannel(u32 hChannel)
{
	return ZO_MPI_DMX_CloseChannel(hChannel);
}

s32 ZO_UNF_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status)
{
	return ZO_MPI_DMX_GetChannelStatus(hChannel, pu32Status);
}

s32 ZO_UNF_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count)
{
	return ZO_MPI_DMX_GetChannelTsCount(hChannel, pu32Count);
}

s32 ZO_UNF_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel)
{
	return ZO_MPI_DMX_GetChannelHandle(u32DmxId, u32Pid, phChannel);
}

// The result is a count, not a plain status: a positive value is the number of handles found and
// must not be treated as an error. The array carries no length argument, so it must have room for
// DMX_HANDLE_LIST_MAX handles even when one match is expected.
s32 ZO_UNF_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels)
{
	return ZO_MPI_DMX_GetChannelHandles(u32DmxId, u32Pid, phChannels);
}

s32 ZO_UNF_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count)
{
	return ZO_MPI_DMX_GetFreeChannelCount(u32DmxId, pu32Count);
}

s32 ZO_UNF_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag)
{
	return ZO_MPI_DMX_GetScrambledFlag(hChannel, pu32Flag);
}

/* ---- filters --------------------------------------------------------------------------------- */

s32 ZO_UNF_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter)
{
	return ZO_MPI_DMX_CreateFilter(u32DmxId, pstAttr, phFilter);
}

s32 ZO_UNF_DMX_DestroyFilter(u32 hFilter)
{
	return ZO_MPI_DMX_DestroyFilter(hFilter);
}

s32 ZO_UNF_DMX_DeleteAllFilter(u32 hChannel)
{
	return ZO_MPI_DMX_DeleteAllFilter(hChannel);
}

s32 ZO_UNF_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr)
{
	return ZO_MPI_DMX_SetFilterAttr(hFilter, pstAttr);
}

s32 ZO_UNF_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr)
{
	return ZO_MPI_DMX_GetFilterAttr(hFilter, pstAttr);
}

// Filter first, channel second, the same order as in ZO_UNF_DMX_DetachFilter. Both handles are
// u32, so the compiler cannot catch a swap.
s32 ZO_UNF_DMX_AttachFilter(u32 hFilter, u32 hChannel)
{
	return ZO_MPI_DMX_AttachFilter(hFilter, hChannel);
}

s32 ZO_UNF_DMX_DetachFilter(u32 hFilter, u32 hChannel)
{
	return ZO_MPI_DMX_DetachFilter(hFilter, hChannel);
}

s32 ZO_UNF_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel)
{
	return ZO_MPI_DMX_GetFilterChannelHandle(hFilter, phChannel);
}

s32 ZO_UNF_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count)
{
	return ZO_MPI_DMX_GetFreeFilterCount(u32DmxId, pu32Count);
}

/* ---- data acquisition ------------------------------------------------------------------------ */

s32 ZO_UNF_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs)
{
	return ZO_MPI_DMX_GetDataHandle(phChannels, pu32Num, u32TimeoutMs);
}

// phWatch is the input list with its length in u32WatchNum; phReady and pu32ReadyNum carry the
// result. ZO_UNF_DMX_GetDataHandle takes no such watch list.
s32 ZO_UNF_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                u32 *pu32ReadyNum, u32 u32TimeoutMs)
{
	return ZO_MPI_DMX_SelectDataHandle(phWatch, u32WatchNum, phReady, pu32ReadyNum,
	                                   u32TimeoutMs);
}

s32 ZO_UNF_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                          u32 u32TimeoutMs)
{
	return ZO_MPI_DMX_AcquireBuf(hChannel, u32Want, pu32Got, pstBuf, u32TimeoutMs);
}

// The records are passed as non-const, unlike in ZO_UNF_DMX_ReleaseEs, so the access layer is free
// to alter them.
s32 ZO_UNF_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, DmxDataBuf *pstBuf)
{
	return ZO_MPI_DMX_ReleaseBuf(hChannel, u32Num, pstBuf);
}

/* Without the optional 20-byte record. */
s32 ZO_UNF_DMX_AcquireEs(u32 hChannel, DmxEsBuf *pstEs)
{
	// The access layer treats a null last argument as "not wanted". Nothing is lost by this, as
	// the record would come back zero-filled.
	return ZO_MPI_DMX_AcquireEs(hChannel, pstEs, nullptr);
}

s32 ZO_UNF_DMX_ReleaseEs(u32 hChannel, const DmxEsBuf *pstEs)
{
	return ZO_MPI_DMX_ReleaseEs(hChannel, pstEs);
}

/* ---- channel callbacks ----------------------------------------------------------------------- */

s32 ZO_UNF_DMX_RegisterCallback(u32 hChannel, const DmxCbParam *pstCbParam)
{
	return ZO_MPI_DMX_RegisterCallback(hChannel, pstCbParam);
}

s32 ZO_UNF_DMX_UnRegisterCallback(u32 hChannel)
{
	return ZO_MPI_DMX_UnRegisterCallback(hChannel);
}

/* ---- record channels ------------------------------------------------------------------------- */

s32 ZO_UNF_DMX_CreateRecChn(const DmxRecAttr *pstRecAttr, u32 *phRecChn)
{
	return ZO_MPI_DMX_CreateRecChn(pstRecAttr, phRecChn);
}

s32 ZO_UNF_DMX_DestroyRecChn(u32 hRecChn)
{
	return ZO_MPI_DMX_DestroyRecChn(hRecChn);
}

s32 ZO_UNF_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel)
{
	return ZO_MPI_DMX_AddRecPid(hRecChn, u32Pid, phChannel);
}

// Takes the channel handle that ZO_UNF_DMX_AddRecPid returned through phChannel, not the PID. The
// exclude list differs: its entries are added and removed by PID.
s32 ZO_UNF_DMX_DelRecPid(u32 hRecChn, u32 hChannel)
{
	return ZO_MPI_DMX_DelRecPid(hRecChn, hChannel);
}

s32 ZO_UNF_DMX_DelAllRecPid(u32 hRecChn)
{
	return ZO_MPI_DMX_DelAllRecPid(hRecChn);
}

s32 ZO_UNF_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	return ZO_MPI_DMX_AddExcludeRecPid(hRecChn, u32Pid);
}

s32 ZO_UNF_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	return ZO_MPI_DMX_DelExcludeRecPid(hRecChn, u32Pid);
}

s32 ZO_UNF_DMX_DelAllExcludeRecPid(u32 hRecChn)
{
	return ZO_MPI_DMX_DelAllExcludeRecPid(hRecChn);
}

s32 ZO_UNF_DMX_StartRecChn(u32 hRecChn)
{
	return ZO_MPI_DMX_StartRecChn(hRecChn);
}

s32 ZO_UNF_DMX_StopRecChn(u32 hRecChn)
{
	return ZO_MPI_DMX_StopRecChn(hRecChn);
}

/* Tests the record pointer first (also while the API is closed) and
 * copies the descriptor out only on success. */
s32 ZO_UNF_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstRecData, u32 u32TimeoutMs)
{
	// With a null record the access layer is never entered, so no record data is acquired that the
	// caller could not receive and release.
	if (pstRecData == nullptr)
		return DMX_E_NULL_PTR;
	// The access layer writes into this local, which keeps a failed or timed-out call from leaving
	// a half-filled descriptor with the caller.
	DmxRecData stData = { nullptr, 0, 0 };
	s32 s32Ret = ZO_MPI_DMX_AcquireRecData(hRecChn, &stData, u32TimeoutMs);
	// Any non-zero status counts as failure, positive ones included. One such case is the -1 for a
	// stretch the driver reports outside the ring.
	if (s32Ret != 0)
		return s32Ret;
	*pstRecData = stData;
	return 0;
}

/* Tests the record pointer first (also while the API is closed) and
 * passes a copy of the descriptor. */
s32 ZO_UNF_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstRecData)
{
	if (pstRecData == nullptr)
		return DMX_E_NULL_PTR;
	// The copy is shallow: the descriptor is duplicated, but its data pointer still refers to the
	// same recorded bytes. The caller's own descriptor stays unchanged and still holds that
	// pointer after the release.
	const DmxRecData stData = *pstRecData;
	return ZO_MPI_DMX_ReleaseRecData(hRecChn, &stData);
}

s32 ZO_UNF_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstBufStatus)
{
	return ZO_MPI_DMX_GetRecBufferStatus(hRecChn, pstBufStatus);
}
