/*
 * Access layer of the demux API: ports and TS buffers.
 *   port numbers  the kind and index of a port number, and back;
 *   ports         port attributes, attachment of a demux to a port, counters;
 *   TS buffers    the buffers of the RAM ports: creation, mapping, get and put.
 * Takes no lock: the TS-buffer table changes only inside Init and DeInit, which
 * the other entry points do not overlap (mpi_demux.cpp).
 */
#include "mpi_demux_internal.h"

#include <string.h>

/* Port-number space (port numbers as the callers give them). */
constexpr u32 DMX_PORT_NUM_KIND3 = 224;
constexpr u32 DMX_PORT_NUM_TUNER_A = 0;
constexpr u32 DMX_PORT_NUM_TUNER_B = 32;
constexpr u32 DMX_PORT_NUM_RAM = 128;
constexpr u32 DMX_PORT_NUM_KIND4 = 160;
constexpr u32 DMX_PORT_SPAN_TUNER = 16;
constexpr u32 DMX_PORT_SPAN_RAM = 16;
constexpr u32 DMX_PORT_SPAN_KIND4 = 8;

/* ---- port numbers ------------------------------------------------------------------------- */

/* Driver kind and index of a port number, by the counts of a fresh capability query. */
static s32 DmxGetPortTypeAndID(u32 u32PortId, u32 *penKind, u32 *pu32Index)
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
static u32 DmxPortNumber(const DmxCapability &stCap, u32 enKind, u32 u32Index)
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
