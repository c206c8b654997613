/*
 * Access layer of the demux API: channels and filters.
 *   channels  creation (with the mapping of a channel's buffer), destruction,
 *             attributes, PID, open and close, status, look-up;
 *   filters   section filters and their attachment to channels.
 * Locks: the destruction of a channel takes g_CbHookLock (then CbLock, in
 * mpi_demux_cb.cpp) to take its callback down before its buffer is unmapped.
 */
#include "mpi_demux_internal.h"

#include <linux/mutex.h>

#include <string.h>

constexpr DmxChanAttr DMX_CHAN_DEFAULT_ATTR = { 0x4000, 0, 3, 1, 0 };

/* ---- channels ----------------------------------------------------------------------------- */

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
