/*
 * Access layer of the demux API (ZO_MPI_DMX_): init guard, handle tests,
 * bookkeeping tables and address translation over the platform driver.
 * Internal to the module; the exported subset is declared in <zodemux/zo_demux.h>.
 */
#ifndef ZODEMUX_API_MPI_DEMUX_H
#define ZODEMUX_API_MPI_DEMUX_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

#define DMX_PES_PIECE_MAX 16

/* ---- frame and lifecycle ---- */
s32 ZO_MPI_DMX_GetCapability(DmxCapability *pstCap);
s32 ZO_MPI_DMX_Init(void);
/* ZO_MPI_DMX_DeInit is exported: <zodemux/zo_demux.h>. */

/* ---- ports and TS buffers ---- */
s32 ZO_MPI_DMX_GetTSPortAttr(u32 u32PortId, DmxPortAttr *pstPortAttr);
s32 ZO_MPI_DMX_SetTSPortAttr(u32 u32PortId, const DmxPortAttr *pstPortAttr);
s32 ZO_MPI_DMX_AttachTSPort(u32 u32DmxId, u32 u32PortId);
s32 ZO_MPI_DMX_DetachTSPort(u32 u32DmxId);
s32 ZO_MPI_DMX_GetTSPortId(u32 u32DmxId, u32 *pu32PortId);
s32 ZO_MPI_DMX_GetTSPortPacketNum(u32 u32PortId, DmxPortPacketNum *pstPacketNum);
s32 ZO_MPI_DMX_GetPortMode(u32 u32DmxId, u32 *pu32Mode);
s32 ZO_MPI_DMX_GetTSBufferDefaultAttr(DmxTsBufAttr *pstTsBufAttr);
s32 ZO_MPI_DMX_CreateTSBuffer(u32 u32PortId, const DmxTsBufAttr *pstTsBufAttr, u32 *phTsBuffer);
s32 ZO_MPI_DMX_DestroyTSBuffer(u32 hTsBuffer);
s32 ZO_MPI_DMX_GetTSBuffer(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 *pu32PhyAddr,
                           u32 u32TimeoutMs);
s32 ZO_MPI_DMX_PutTSBuffer(u32 hTsBuffer, u32 u32ValidLen, u32 u32StartPos);
s32 ZO_MPI_DMX_ResetTSBuffer(u32 hTsBuffer);
s32 ZO_MPI_DMX_GetTSBufferStatus(u32 hTsBuffer, DmxTsBufStatus *pstStatus);
s32 ZO_MPI_DMX_GetTSBufferPortId(u32 hTsBuffer, u32 *pu32PortId);
s32 ZO_MPI_DMX_GetTSBufferHandle(u32 u32PortId, u32 *phTsBuffer);

/* ---- channels and filters ---- */
s32 ZO_MPI_DMX_GetChannelDefaultAttr(DmxChanAttr *pstAttr);
s32 ZO_MPI_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel);
/* Waits for a running callback of the channel: see ZO_UNF_DMX_DestroyChannel. */
s32 ZO_MPI_DMX_DestroyChannel(u32 hChannel);
s32 ZO_MPI_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr);
s32 ZO_MPI_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr);
s32 ZO_MPI_DMX_SetChannelPID(u32 hChannel, u32 u32Pid);
s32 ZO_MPI_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid);
s32 ZO_MPI_DMX_OpenChannel(u32 hChannel);
s32 ZO_MPI_DMX_CloseChannel(u32 hChannel);
s32 ZO_MPI_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status);
s32 ZO_MPI_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel);
/* phChannels must hold DMX_HANDLE_LIST_MAX handles; returns the number found. */
s32 ZO_MPI_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels);
s32 ZO_MPI_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count);
s32 ZO_MPI_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag);
s32 ZO_MPI_DMX_SetChannelEosFlag(u32 hChannel, u32 u32Flag);
s32 ZO_MPI_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count);
s32 ZO_MPI_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter);
s32 ZO_MPI_DMX_DestroyFilter(u32 hFilter);
s32 ZO_MPI_DMX_DeleteAllFilter(u32 hChannel);
s32 ZO_MPI_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr);
s32 ZO_MPI_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr);
s32 ZO_MPI_DMX_AttachFilter(u32 hFilter, u32 hChannel);
s32 ZO_MPI_DMX_DetachFilter(u32 hFilter, u32 hChannel);
s32 ZO_MPI_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel);
s32 ZO_MPI_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count);

/* ---- data acquisition ---- */
s32 ZO_MPI_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs);
s32 ZO_MPI_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                u32 *pu32ReadyNum, u32 u32TimeoutMs);
s32 ZO_MPI_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                          u32 u32TimeoutMs);
s32 ZO_MPI_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, DmxDataBuf *pstBuf);
s32 ZO_MPI_DMX_GetPESBufferStatus(u32 hChannel, DmxPesBufStatus *pstStatus);
/*
 * PES packets that PES assembly dropped since the last ZO_MPI_DMX_Init instead of
 * handing them out: pieces of a packet cut short (followed by the start of the next
 * one in the same acquisition), pieces out of order, or a block that disagrees with
 * its PES_packet_length. Any thread, no lock, also while the API is closed.
 */
u32 MPIPesGetDropped(void);
/* pu8Extra, when given, is a 20-byte record returned zero-filled. */
s32 ZO_MPI_DMX_AcquireEs(u32 hChannel, DmxEsBuf *pstEs, u8 *pu8Extra);
s32 ZO_MPI_DMX_ReleaseEs(u32 hChannel, const DmxEsBuf *pstEs);

/* ---- channel callbacks ---- */
s32 ZO_MPI_DMX_RegisterCallback(u32 hChannel, const DmxCbParam *pstCbParam);
s32 ZO_MPI_DMX_UnRegisterCallback(u32 hChannel);
s32 ZO_MPI_DMX_GetCallback(u32 hChannel, DmxCbParam *pstCbParam);

/* ---- record channels ---- */
s32 ZO_MPI_DMX_CreateRecChn(const DmxRecAttr *pstRecAttr, u32 *phRecChn);
s32 ZO_MPI_DMX_DestroyRecChn(u32 hRecChn);
s32 ZO_MPI_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel);
s32 ZO_MPI_DMX_DelRecPid(u32 hRecChn, u32 hChannel);
s32 ZO_MPI_DMX_DelAllRecPid(u32 hRecChn);
s32 ZO_MPI_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_MPI_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_MPI_DMX_DelAllExcludeRecPid(u32 hRecChn);
s32 ZO_MPI_DMX_StartRecChn(u32 hRecChn);
s32 ZO_MPI_DMX_StopRecChn(u32 hRecChn);
/* A stretch the driver reports outside the ring: -1, the caller's record untouched. */
s32 ZO_MPI_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstRecData, u32 u32TimeoutMs);
s32 ZO_MPI_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstRecData);
s32 ZO_MPI_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstBufStatus);

/* ---- PCR channels ---- */
s32 ZO_MPI_DMX_CreatePcrChannel(u32 u32DmxId, u32 *phPcr);
s32 ZO_MPI_DMX_DestroyPcrChannel(u32 hPcr);
s32 ZO_MPI_DMX_PcrPidSet(u32 hPcr, u32 u32Pid);
s32 ZO_MPI_DMX_PcrPidGet(u32 hPcr, u32 *pu32Pid);
s32 ZO_MPI_DMX_PcrScrGet(u32 hPcr, u64 *pu64PcrValue, u64 *pu64ScrValue);
s32 ZO_MPI_DMX_PcrSyncAttach(u32 hPcr, u32 hSync);
s32 ZO_MPI_DMX_PcrSyncDetach(u32 hPcr);

ZO_EXTERN_C_END

#endif
