/* Unified entry points of the descrambler family; each forwards to its access-layer twin. */
#ifndef ZODEMUX_API_UNF_DESCRAMBLER_H
#define ZODEMUX_API_UNF_DESCRAMBLER_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

s32 ZO_UNF_DMX_CreateDescrambler(u32 u32DmxId, u32 *phKey);
s32 ZO_UNF_DMX_CreateDescramblerExt(u32 u32DmxId, const DescramblerAttr *pstAttr, u32 *phKey);
s32 ZO_UNF_DMX_DestroyDescrambler(u32 hKey);
s32 ZO_UNF_DMX_GetDescramblerAttr(u32 hKey, DescramblerAttr *pstAttr);
s32 ZO_UNF_DMX_SetDescramblerAttr(u32 hKey, const DescramblerAttr *pstAttr);
s32 ZO_UNF_DMX_SetDescramblerEvenKey(u32 hKey, const u8 *pu8Key);
s32 ZO_UNF_DMX_SetDescramblerOddKey(u32 hKey, const u8 *pu8Key);
s32 ZO_UNF_DMX_SetDescramblerEvenIVKey(u32 hKey, const u8 *pu8Key);
s32 ZO_UNF_DMX_SetDescramblerOddIVKey(u32 hKey, const u8 *pu8Key);
s32 ZO_UNF_DMX_AttachDescrambler(u32 hKey, u32 hChannel);
s32 ZO_UNF_DMX_DetachDescrambler(u32 hKey, u32 hChannel);
s32 ZO_UNF_DMX_GetDescramblerKeyHandle(u32 hChannel, u32 *phKey);
s32 ZO_UNF_DMX_GetFreeDescramblerKeyCount(u32 u32DmxId, u32 *pu32FreeCount);

ZO_EXTERN_C_END

#endif
