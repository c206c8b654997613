/*
 * Access layer of the demux API: record channels and PCR channels.
 *   record channels  creation (with the mapping of the record ring), PIDs and
 *                    excluded PIDs, start and stop, acquisition of recorded data;
 *   PCR channels     PCR channels, their PID, clocks and sync attachment.
 * Takes no lock: the record table changes only inside Init and DeInit, which
 * the other entry points do not overlap (mpi_demux.cpp).
 */
#include "mpi_demux_internal.h"

#include <string.h>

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
