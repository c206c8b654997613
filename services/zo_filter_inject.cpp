// Filter service: the three TS injection buffers of RAM ports 128-130, made by
// ZO_FILTER_Init and destroyed by ZO_FILTER_DeInit (zo_filter.cpp).
//   injection state  the buffers' handles, their lock and the open flag;
//   TS injection     put, empty test, reset and status of a buffer by number.
//
// Locks: g_tsBufferMutex, taken alone, by puts and resets and by FltTsSetOpen.
#include "zo_filter.h"

#include "unf_demux.h"

/* ---- injection state ------------------------------------------------------------- */

u32 hTsBuffer0;
u32 hTsBuffer1;
u32 hTsBuffer2;
DEFINE_MUTEX(g_tsBufferMutex);

namespace
{

// 1 while puts and resets may use the injection buffers. Guarded by g_tsBufferMutex:
// DeInit clears it before the demux API destroys the buffers, so no put writes into a
// mapping that is going away.
u32 g_bFltTsOpen;

} // namespace

// Opens or closes the injection buffers to puts and resets; closing waits for a put
// in progress to end.
void FltTsSetOpen(u32 bOpen)
{
	guard(mutex)(&g_tsBufferMutex);
	WRITE_ONCE(g_bFltTsOpen, bOpen);
}

/* ---- TS injection ----------------------------------------------------------------- */

u32 _get_handler_by_id(u32 u32BufId)
{
	switch (u32BufId) {
	case 0:
		return hTsBuffer0;
	case 1:
		return hTsBuffer1;
	case 2:
		return hTsBuffer2;
	default:
		printk(KERN_DEFAULT "unknow ts buffer handler\n");
		return FLT_TSBUF_NONE;
	}
}

extern "C" {

s32 ZO_TS_PutBuffer(u32 u32BufId, const u8 *pu8Data, u32 u32Len)
{
	const u32 hTsBuffer = _get_handler_by_id(u32BufId);
	if (hTsBuffer == FLT_TSBUF_NONE || !pu8Data || u32Len == 0)
		return 0;
	if (u32Len > static_cast<u32>(INT32_MAX))
		u32Len = static_cast<u32>(INT32_MAX); // the result counts the bytes taken

	s32 s32Ret;
	{
		guard(mutex)(&g_tsBufferMutex);
		if (!g_bFltTsOpen)
			return 0; // the service is stopped or being stopped
		DmxTsBufData stGrant = { nullptr, 0 };
		s32Ret = ZO_UNF_DMX_GetTSBuffer(hTsBuffer, u32Len, &stGrant, FLT_TS_PUT_WAIT_MS);
		if (s32Ret == 0) {
			// Never read beyond the caller's bytes, never write beyond the grant.
			u32 u32Take = stGrant.u32Len < u32Len ? stGrant.u32Len : u32Len;
			if (!stGrant.pu8Data)
				u32Take = 0;
			if (u32Take)
				memcpy(stGrant.pu8Data, pu8Data, u32Take);
			// A refused commit took nothing: the caller offers the bytes again.
			s32Ret = ZO_UNF_DMX_PutTSBuffer(hTsBuffer, u32Take);
			if (s32Ret != 0) {
				printk(KERN_ERR "ZO_UNF_DMX_PutTSBuffer error:%x\n",
				       static_cast<u32>(s32Ret));
				return 0;
			}
			return static_cast<s32>(u32Take);
		}
		printk(KERN_DEFAULT "not enough mem in 2 tsbuffer:0x%x!! \r\n",
		       static_cast<u32>(s32Ret));
	}
	msleep(FLT_TS_BACKOFF_MS);
	return 0;
}

s32 ZO_TS_IsBufferEmptry(u32 u32BufId)
{
	const u32 hTsBuffer = _get_handler_by_id(u32BufId);
	if (hTsBuffer == FLT_TSBUF_NONE)
		return 0;
	DmxTsBufStatus stStatus = { 0, 0, 0 };
	if (ZO_UNF_DMX_GetTSBufferStatus(hTsBuffer, &stStatus) != 0 || stStatus.u32BufSize == 0)
		return 0; // unknown fill level: not empty
	// Empty while less than one hundredth is in use (used * 100 / size == 0).
	return static_cast<u64>(stStatus.u32UsedSize) * 100 < stStatus.u32BufSize ? 1 : 0;
}

s32 ZO_TS_ResetBuffer(u32 u32BufId)
{
	const u32 hTsBuffer = _get_handler_by_id(u32BufId);
	if (hTsBuffer == FLT_TSBUF_NONE)
		return 0;
	guard(mutex)(&g_tsBufferMutex);
	if (g_bFltTsOpen)
		(void)ZO_UNF_DMX_ResetTSBuffer(hTsBuffer);
	return 0;
}

s32 ZO_TS_BufferStatus(u32 u32BufId, u32 *pu32Used, u32 *pu32Free)
{
	const u32 hTsBuffer = _get_handler_by_id(u32BufId);
	if (hTsBuffer == FLT_TSBUF_NONE)
		return 0;
	if (!pu32Used || !pu32Free)
		return -1;
	DmxTsBufStatus stStatus = { 0, 0, 0 };
	const s32 s32Ret = ZO_UNF_DMX_GetTSBufferStatus(hTsBuffer, &stStatus);
	if (s32Ret != 0)
		return s32Ret;
	*pu32Used = stStatus.u32UsedSize;
	*pu32Free = stStatus.u32BufSize > stStatus.u32UsedSize
	                    ? stStatus.u32BufSize - stStatus.u32UsedSize
	                    : 0;
	return 0;
}

} // extern "C"
