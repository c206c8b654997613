/*
 * Unified entry points of the demux API (ZO_UNF_DMX_): each forwards to the
 * access-layer operation of the same name. The services call these, and see
 * nothing else of the access layer: this folder (api/include/) is the only one
 * of api/ on their include path. Internal to the module; the exported subset is
 * declared in <zodemux/zo_demux.h>.
 */
#ifndef ZODEMUX_API_UNF_DEMUX_H
#define ZODEMUX_API_UNF_DEMUX_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

s32 ZO_UNF_DMX_GetCapability(DmxCapability *pstCap);
s32 ZO_UNF_DMX_DeInit(void);

s32 ZO_UNF_DMX_GetTSPortId(u32 u32DmxId, u32 *pu32PortId);
s32 ZO_UNF_DMX_GetTSPortPacketNum(u32 u32PortId, DmxPortPacketNum *pstPacketNum);
s32 ZO_UNF_DMX_GetTSBufferDefaultAttr(DmxTsBufAttr *pstTsBufAttr);
s32 ZO_UNF_DMX_CreateTSBufferExt(u32 u32PortId, const DmxTsBufAttr *pstTsBufAttr, u32 *phTsBuffer);
s32 ZO_UNF_DMX_GetTSBuffer(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 u32TimeoutMs);
s32 ZO_UNF_DMX_GetTSBufferEx(u32 hTsBuffer, u32 u32ReqLen, DmxTsBufData *pstData, u32 *pu32PhyAddr,
                             u32 u32TimeoutMs);
s32 ZO_UNF_DMX_PutTSBuffer(u32 hTsBuffer, u32 u32ValidLen);
s32 ZO_UNF_DMX_PutTSBufferEx(u32 hTsBuffer, u32 u32ValidLen, u32 u32StartPos);
s32 ZO_UNF_DMX_ResetTSBuffer(u32 hTsBuffer);
s32 ZO_UNF_DMX_GetTSBufferStatus(u32 hTsBuffer, DmxTsBufStatus *pstStatus);
s32 ZO_UNF_DMX_GetTSBufferPortId(u32 hTsBuffer, u32 *pu32PortId);
s32 ZO_UNF_DMX_GetTSBufferHandle(u32 u32PortId, u32 *phTsBuffer);

s32 ZO_UNF_DMX_GetChannelDefaultAttr(DmxChanAttr *pstAttr);
s32 ZO_UNF_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel);
s32 ZO_UNF_DMX_CreateChannelWithPID(u32 u32DmxId, u32 u32Pid, const DmxChanAttr *pstAttr,
                                    u32 *phChannel);
/*
 * Waits, without a bound, for a callback running on the channel (logged once past
 * one second): must not be called with a lock that the channel's callback takes;
 * from the channel's own callback it is refused (DMX_E_CB_BUSY). A destroy the
 * driver refuses keeps the channel's entry, without its mapping, so that a second
 * destroy or DeInit finishes it; its callback registration is gone.
 */
s32 ZO_UNF_DMX_DestroyChannel(u32 hChannel);
s32 ZO_UNF_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr);
s32 ZO_UNF_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr);
s32 ZO_UNF_DMX_SetChannelPID(u32 hChannel, u32 u32Pid);
s32 ZO_UNF_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid);
s32 ZO_UNF_DMX_OpenChannel(u32 hChannel);
s32 ZO_UNF_DMX_CloseChannel(u32 hChannel);
s32 ZO_UNF_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status);
s32 ZO_UNF_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count);
s32 ZO_UNF_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel);
s32 ZO_UNF_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels);
s32 ZO_UNF_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count);
s32 ZO_UNF_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag);
s32 ZO_UNF_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter);
s32 ZO_UNF_DMX_DestroyFilter(u32 hFilter);
s32 ZO_UNF_DMX_DeleteAllFilter(u32 hChannel);
s32 ZO_UNF_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr);
s32 ZO_UNF_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr);
s32 ZO_UNF_DMX_AttachFilter(u32 hFilter, u32 hChannel);
s32 ZO_UNF_DMX_DetachFilter(u32 hFilter, u32 hChannel);
s32 ZO_UNF_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel);
s32 ZO_UNF_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count);

s32 ZO_UNF_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs);
s32 ZO_UNF_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                u32 *pu32ReadyNum, u32 u32TimeoutMs);
s32 ZO_UNF_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                          u32 u32TimeoutMs);
s32 ZO_UNF_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, DmxDataBuf *pstBuf);
s32 ZO_UNF_DMX_AcquireEs(u32 hChannel, DmxEsBuf *pstEs);
s32 ZO_UNF_DMX_ReleaseEs(u32 hChannel, const DmxEsBuf *pstEs);

s32 ZO_UNF_DMX_RegisterCallback(u32 hChannel, const DmxCbParam *pstCbParam);
s32 ZO_UNF_DMX_UnRegisterCallback(u32 hChannel);

s32 ZO_UNF_DMX_CreateRecChn(const DmxRecAttr *pstRecAttr, u32 *phRecChn);
s32 ZO_UNF_DMX_DestroyRecChn(u32 hRecChn);
s32 ZO_UNF_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel);
s32 ZO_UNF_DMX_DelRecPid(u32 hRecChn, u32 hChannel);
s32 ZO_UNF_DMX_DelAllRecPid(u32 hRecChn);
s32 ZO_UNF_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_UNF_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_UNF_DMX_DelAllExcludeRecPid(u32 hRecChn);
s32 ZO_UNF_DMX_StartRecChn(u32 hRecChn);
s32 ZO_UNF_DMX_StopRecChn(u32 hRecChn);
s32 ZO_UNF_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstRecData, u32 u32TimeoutMs);
s32 ZO_UNF_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstRecData);
s32 ZO_UNF_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstBufStatus);

/*
 * PES packets that PES assembly dropped since the last Init (declared with its
 * family in mpi_demux.h): the one access-layer reading the services take without a
 * unified entry point, for their status and statistics. Any thread, no lock.
 */
u32 MPIPesGetDropped(void);

ZO_EXTERN_C_END

#endif
