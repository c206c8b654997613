/*
 * The platform driver interface: the demux driver (zo_demux), the media-memory
 * service (zo_mmz) and the common module (zo_common). Only api/ calls these.
 *
 * Every ZO_DRV_DMX_ function returns 0 on success or a driver status; results
 * come back through pointers and are meaningful only on success. Device
 * addresses are 32-bit; addresses the module reads are pointers. Where a data
 * piece record (DmxDataBuf) travels to or from the driver, its pu8Data holds the
 * device address, widened to a pointer.
 */
#ifndef ZODEMUX_API_ZO_DRV_DMX_H
#define ZODEMUX_API_ZO_DRV_DMX_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

/* Mapping request: only u32DevAddr is set on entry; pu8VirAddr is 0 on failure. */
typedef struct {
	u8 *pu8VirAddr;
	u32 u32DevAddr;
	u32 u32Size;
} DmxMapRec;

/* Space granted in a TS buffer, as the driver reports it. */
typedef struct {
	u32 u32DevAddr;
	u32 u32Len;
} DmxDrvTsBufGrant;

/* The driver's ES piece record: word 1 device address, word 2 length, word 3 info. */
#define DMX_DRV_ES_WORDS 15
typedef struct {
	u32 au32Word[DMX_DRV_ES_WORDS];
} DmxDrvEsRec;
ZO_STATIC_ASSERT(sizeof(DmxDrvEsRec) == 60, "driver ES record is fifteen words");

/* ---- zo_mmz ---- */
s32 ZO_DRV_MMZ_Map(DmxMapRec *pstRec);
s32 ZO_DRV_MMZ_Unmap(DmxMapRec *pstRec);
s32 ZO_DRV_SMMU_Map(DmxMapRec *pstRec);
s32 ZO_DRV_SMMU_Unmap(DmxMapRec *pstRec);

/* ---- zo_common ---- */
s32 ZO_DRV_STAT_Event(u32 u32Event, u32 u32Value);

/* ---- zo_demux: frame ---- */
s32 ZO_DRV_DMX_Init(void);
s32 ZO_DRV_DMX_GetCapability(DmxCapability *pstCap);
s32 ZO_DRV_DMX_GetPoolBufAddr(DmxBufDesc *pstBuf);

/* ---- ports and TS buffers ---- */
s32 ZO_DRV_DMX_AttachPort(u32 u32DmxId, u32 enPortKind, u32 u32PortIndex);
s32 ZO_DRV_DMX_DetachPort(u32 u32DmxId);
s32 ZO_DRV_DMX_GetPortId(u32 u32DmxId, u32 *penPortKind, u32 *pu32PortIndex);
s32 ZO_DRV_DMX_TunerPortGetAttr(u32 u32PortIndex, DmxPortAttr *pstAttr);
s32 ZO_DRV_DMX_TunerPortSetAttr(u32 u32PortIndex, const DmxPortAttr *pstAttr);
s32 ZO_DRV_DMX_TunerPortGetPacketNum(u32 u32PortIndex, u32 *pu32PacketNum, u32 *pu32ExtraNum);
s32 ZO_DRV_DMX_RamPortGetAttr(u32 u32PortIndex, DmxPortAttr *pstAttr);
s32 ZO_DRV_DMX_RamPortSetAttr(u32 u32PortIndex, const DmxPortAttr *pstAttr);
s32 ZO_DRV_DMX_RamPortGetPacketNum(u32 u32PortIndex, u32 *pu32PacketNum);
s32 ZO_DRV_DMX_CreateTSBuffer(u32 u32PortIndex, const DmxTsBufAttr *pstAttr, DmxBufDesc *pstBuf,
                              u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyTSBuffer(u32 u32PortIndex);
s32 ZO_DRV_DMX_GetTSBuffer(u32 u32PortIndex, u32 u32ReqLen, DmxDrvTsBufGrant *pstGrant,
                           u32 u32TimeoutMs);
s32 ZO_DRV_DMX_PutTSBuffer(u32 u32PortIndex, u32 u32ValidLen, u32 u32StartPos);
s32 ZO_DRV_DMX_ResetTSBuffer(u32 u32PortIndex);
s32 ZO_DRV_DMX_GetTSBufferStatus(u32 u32PortIndex, DmxTsBufStatus *pstStatus);

/* ---- channels and filters ---- */
s32 ZO_DRV_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel,
                             DmxBufDesc *pstBuf, u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyChannel(u32 hChannel);
s32 ZO_DRV_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr);
s32 ZO_DRV_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr);
s32 ZO_DRV_DMX_SetChannelPID(u32 hChannel, u32 u32Pid);
s32 ZO_DRV_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid);
s32 ZO_DRV_DMX_OpenChannel(u32 hChannel);
s32 ZO_DRV_DMX_CloseChannel(u32 hChannel);
s32 ZO_DRV_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status);
s32 ZO_DRV_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel);
/* Fills up to DMX_HANDLE_LIST_MAX handles; returns how many channels carry the PID. */
s32 ZO_DRV_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels);
s32 ZO_DRV_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count);
s32 ZO_DRV_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag);
s32 ZO_DRV_DMX_SetChannelEosFlag(u32 hChannel, u32 u32Flag);
s32 ZO_DRV_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count);
s32 ZO_DRV_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter,
                            u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyFilter(u32 hFilter);
/* Detaches and destroys every filter attached to the channel. */
s32 ZO_DRV_DMX_DestroyAllFilter(u32 hChannel);
s32 ZO_DRV_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr);
s32 ZO_DRV_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr);
s32 ZO_DRV_DMX_AttachFilter(u32 hFilter, u32 hChannel);
s32 ZO_DRV_DMX_DetachFilter(u32 hFilter, u32 hChannel);
s32 ZO_DRV_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel);
s32 ZO_DRV_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count);

/* ---- data acquisition ---- */
/* On entry *pu32Num is the room in phChannels; on success the number written. */
s32 ZO_DRV_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs);
s32 ZO_DRV_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                u32 *pu32ReadyNum, u32 u32TimeoutMs);
s32 ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                          u32 u32TimeoutMs);
s32 ZO_DRV_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, const DmxDataBuf *pstBuf);
s32 ZO_DRV_DMX_GetPESBufferStatus(u32 hChannel, DmxPesBufStatus *pstStatus);
s32 ZO_DRV_DMX_AcquireEs(u32 hChannel, DmxDrvEsRec *pstEs);
s32 ZO_DRV_DMX_ReleaseEs(u32 hChannel, const DmxDrvEsRec *pstEs);

/* ---- record channels ---- */
s32 ZO_DRV_DMX_CreateRecChn(const DmxRecAttr *pstAttr, u32 *phRecChn, DmxBufDesc *pstBuf,
                            u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyRecChn(u32 hRecChn);
s32 ZO_DRV_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel, u32 u32Reserved);
s32 ZO_DRV_DMX_DelRecPid(u32 hRecChn, u32 hChannel);
s32 ZO_DRV_DMX_DelAllRecPid(u32 hRecChn);
s32 ZO_DRV_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_DRV_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid);
s32 ZO_DRV_DMX_DelAllExcludeRecPid(u32 hRecChn);
s32 ZO_DRV_DMX_StartRecChn(u32 hRecChn);
s32 ZO_DRV_DMX_StopRecChn(u32 hRecChn);
/* Fills u32DevAddr and u32Len; pu8Data is left 0. */
s32 ZO_DRV_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstData, u32 u32TimeoutMs, u32 u32Reserved);
s32 ZO_DRV_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstData);
s32 ZO_DRV_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstStatus);

/* ---- PCR channels ---- */
s32 ZO_DRV_DMX_CreatePcrChannel(u32 u32DmxId, u32 *phPcr, u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyPcrChannel(u32 hPcr);
s32 ZO_DRV_DMX_PcrPidSet(u32 hPcr, u32 u32Pid);
s32 ZO_DRV_DMX_PcrPidGet(u32 hPcr, u32 *pu32Pid);
s32 ZO_DRV_DMX_PcrScrGet(u32 hPcr, u64 *pu64Pcr, u64 *pu64Scr);
s32 ZO_DRV_DMX_PcrSyncAttach(u32 hPcr, u32 hSync);
s32 ZO_DRV_DMX_PcrSyncDetach(u32 hPcr);

/* ---- descramblers ---- */
s32 ZO_DRV_DMX_CreateDescrambler(u32 u32DmxId, const DescramblerAttr *pstAttr, u32 *phKey,
                                 u32 u32Reserved);
s32 ZO_DRV_DMX_DestroyDescrambler(u32 hKey);
s32 ZO_DRV_DMX_AttachDescrambler(u32 hKey, u32 hChannel);
s32 ZO_DRV_DMX_DetachDescrambler(u32 hKey, u32 hChannel);
s32 ZO_DRV_DMX_SetDescramblerEvenKey(u32 hKey, const u8 *pu8Key);
s32 ZO_DRV_DMX_SetDescramblerOddKey(u32 hKey, const u8 *pu8Key);
s32 ZO_DRV_DMX_SetDescramblerEvenIVKey(u32 hKey, const u8 *pu8Key);
s32 ZO_DRV_DMX_SetDescramblerOddIVKey(u32 hKey, const u8 *pu8Key);
s32 ZO_DRV_DMX_GetDescramblerKeyHandle(u32 hChannel, u32 *phKey);
s32 ZO_DRV_DMX_GetFreeDescramblerKeyCount(u32 u32DmxId, u32 *pu32Count);

ZO_EXTERN_C_END

#endif
