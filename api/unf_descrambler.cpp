// Unified entry points of the descrambler family. Each forwards its arguments
// unchanged to the access-layer operation of the same name and returns its status;
// the default create builds the attribute record {kind 0, type 0, flag 1} itself.
#include "unf_descrambler.h"

#include "mpi_descrambler.h"

namespace
{

constexpr DescramblerAttr kDefaultDescrAttr = { 0u, 0u, 1u };

} // namespace

extern "C" {

s32 ZO_UNF_DMX_CreateDescrambler(u32 u32DmxId, u32 *phKey)
{
	const DescramblerAttr stAttr = kDefaultDescrAttr;
	return ZO_MPI_DMX_CreateDescrambler(u32DmxId, &stAttr, phKey);
}

s32 ZO_UNF_DMX_CreateDescramblerExt(u32 u32DmxId, const DescramblerAttr *pstAttr, u32 *phKey)
{
	return ZO_MPI_DMX_CreateDescrambler(u32DmxId, pstAttr, phKey);
}

s32 ZO_UNF_DMX_DestroyDescrambler(u32 hKey)
{
	return ZO_MPI_DMX_DestroyDescrambler(hKey);
}

s32 ZO_UNF_DMX_GetDescramblerAttr(u32 hKey, DescramblerAttr *pstAttr)
{
	return ZO_MPI_DMX_GetDescramblerAttr(hKey, pstAttr);
}

s32 ZO_UNF_DMX_SetDescramblerAttr(u32 hKey, const DescramblerAttr *pstAttr)
{
	return ZO_MPI_DMX_SetDescramblerAttr(hKey, pstAttr);
}

s32 ZO_UNF_DMX_SetDescramblerEvenKey(u32 hKey, const u8 *pu8Key)
{
	return ZO_MPI_DMX_SetDescramblerEvenKey(hKey, pu8Key);
}

s32 ZO_UNF_DMX_SetDescramblerOddKey(u32 hKey, const u8 *pu8Key)
{
	return ZO_MPI_DMX_SetDescramblerOddKey(hKey, pu8Key);
}

s32 ZO_UNF_DMX_SetDescramblerEvenIVKey(u32 hKey, const u8 *pu8Key)
{
	return ZO_MPI_DMX_SetDescramblerEvenIVKey(hKey, pu8Key);
}

s32 ZO_UNF_DMX_SetDescramblerOddIVKey(u32 hKey, const u8 *pu8Key)
{
	return ZO_MPI_DMX_SetDescramblerOddIVKey(hKey, pu8Key);
}

s32 ZO_UNF_DMX_AttachDescrambler(u32 hKey, u32 hChannel)
{
	return ZO_MPI_DMX_AttachDescrambler(hKey, hChannel);
}

s32 ZO_UNF_DMX_DetachDescrambler(u32 hKey, u32 hChannel)
{
	return ZO_MPI_DMX_DetachDescrambler(hKey, hChannel);
}

s32 ZO_UNF_DMX_GetDescramblerKeyHandle(u32 hChannel, u32 *phKey)
{
	return ZO_MPI_DMX_GetDescramblerKeyHandle(hChannel, phKey);
}

s32 ZO_UNF_DMX_GetFreeDescramblerKeyCount(u32 u32DmxId, u32 *pu32FreeCount)
{
	return ZO_MPI_DMX_GetFreeDescramblerKeyCount(u32DmxId, pu32FreeCount);
}

} // extern "C"
