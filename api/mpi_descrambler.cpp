// Access layer of the descrambler family: key objects of the demux driver, their
// even, odd and initialisation-vector keys, and their attachment to channels.
//
// Every operation tests the API's open state, then its pointers, copies the caller's
// record into a local one, calls the driver with the copy and writes outputs back only
// when the driver returned 0. This unit keeps no state and takes no lock; the driver
// serialises descrambler operations.
#include "mpi_descrambler.h"

#include <linux/zo_kernel_all.h>

#include "mpi_demux_internal.h"

namespace
{

// Statistics event raised after every even-key load, with its value.
constexpr u32 kStatEventEvenKey = 8;
constexpr u32 kStatEventEvenKeyValue = 0;
// The one descrambler kind this module creates: the driver's last create argument.
constexpr u32 kDrvCreateReserved = 0;
// Attribute query and change are not supported by the driver interface.
constexpr s32 kNotSupported = -1;

static_assert(sizeof(DescramblerAttr) == 12, "the attribute record is three words");

inline bool DmxIsClosed()
{
	return !DmxApiIsOpen();
}

// A key record as the driver receives it: the caller's 16 bytes, copied.
struct DescrKeyCopy {
	u8 au8Key[DMX_KEY_BYTES];
};

inline DescrKeyCopy DescrCopyKey(const u8 *pu8Key)
{
	DescrKeyCopy stCopy;
	memcpy(stCopy.au8Key, pu8Key, sizeof(stCopy.au8Key));
	return stCopy;
}

using DrvSetKey = s32 (*)(u32 hKey, const u8 *pu8Key);

// Shared steps of the four key loads: open check, pointer check, copy, driver call.
s32 DescrSetKey(u32 hKey, const u8 *pu8Key, DrvSetKey pfnDrv)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pu8Key)
		return DMX_E_NULL_PTR;
	const DescrKeyCopy stCopy = DescrCopyKey(pu8Key);
	return pfnDrv(hKey, stCopy.au8Key);
}

} // namespace

extern "C" {

s32 ZO_MPI_DMX_CreateDescrambler(u32 u32DmxId, const DescramblerAttr *pstAttr, u32 *phKey)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pstAttr || !phKey)
		return DMX_E_NULL_PTR;

	const DescramblerAttr stAttr = *pstAttr;
	u32 hKey = 0;
	const s32 s32Ret =
	        ZO_DRV_DMX_CreateDescrambler(u32DmxId, &stAttr, &hKey, kDrvCreateReserved);
	if (s32Ret == 0)
		*phKey = hKey;
	return s32Ret;
}

s32 ZO_MPI_DMX_DestroyDescrambler(u32 hKey)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DestroyDescrambler(hKey);
}

s32 ZO_MPI_DMX_GetDescramblerAttr(u32 hKey, DescramblerAttr *pstAttr)
{
	(void)hKey;
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pstAttr)
		return DMX_E_NULL_PTR;
	return kNotSupported;
}

s32 ZO_MPI_DMX_SetDescramblerAttr(u32 hKey, const DescramblerAttr *pstAttr)
{
	(void)hKey;
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pstAttr)
		return DMX_E_NULL_PTR;
	return kNotSupported;
}

s32 ZO_MPI_DMX_SetDescramblerEvenKey(u32 hKey, const u8 *pu8Key)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pu8Key)
		return DMX_E_NULL_PTR;
	const DescrKeyCopy stCopy = DescrCopyKey(pu8Key);
	const s32 s32Ret = ZO_DRV_DMX_SetDescramblerEvenKey(hKey, stCopy.au8Key);
	// The platform counts even-key loads, accepted or not.
	(void)ZO_DRV_STAT_Event(kStatEventEvenKey, kStatEventEvenKeyValue);
	return s32Ret;
}

s32 ZO_MPI_DMX_SetDescramblerOddKey(u32 hKey, const u8 *pu8Key)
{
	return DescrSetKey(hKey, pu8Key, ZO_DRV_DMX_SetDescramblerOddKey);
}

s32 ZO_MPI_DMX_SetDescramblerEvenIVKey(u32 hKey, const u8 *pu8Key)
{
	return DescrSetKey(hKey, pu8Key, ZO_DRV_DMX_SetDescramblerEvenIVKey);
}

s32 ZO_MPI_DMX_SetDescramblerOddIVKey(u32 hKey, const u8 *pu8Key)
{
	return DescrSetKey(hKey, pu8Key, ZO_DRV_DMX_SetDescramblerOddIVKey);
}

s32 ZO_MPI_DMX_AttachDescrambler(u32 hKey, u32 hChannel)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_AttachDescrambler(hKey, hChannel);
}

s32 ZO_MPI_DMX_DetachDescrambler(u32 hKey, u32 hChannel)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	return ZO_DRV_DMX_DetachDescrambler(hKey, hChannel);
}

s32 ZO_MPI_DMX_GetDescramblerKeyHandle(u32 hChannel, u32 *phKey)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!phKey)
		return DMX_E_NULL_PTR;
	u32 hKey = 0;
	const s32 s32Ret = ZO_DRV_DMX_GetDescramblerKeyHandle(hChannel, &hKey);
	if (s32Ret == 0)
		*phKey = hKey;
	return s32Ret;
}

s32 ZO_MPI_DMX_GetFreeDescramblerKeyCount(u32 u32DmxId, u32 *pu32FreeCount)
{
	if (DmxIsClosed())
		return DMX_E_NOT_OPEN;
	if (!pu32FreeCount)
		return DMX_E_NULL_PTR;
	u32 u32Count = 0;
	const s32 s32Ret = ZO_DRV_DMX_GetFreeDescramblerKeyCount(u32DmxId, &u32Count);
	if (s32Ret == 0)
		*pu32FreeCount = u32Count;
	return s32Ret;
}

} // extern "C"
