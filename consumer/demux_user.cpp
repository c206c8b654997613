// Consumer adapter: the consumer's data callback and its section and PES filter
// requests, turned into filters of the filter service in the slot the request names
// (filter id = slot; demux = id / 64).
#include <zodemux/demux_user.h>

#include "zo_filter.h"

namespace
{

constexpr u32 kReqEnabled = 1;
constexpr u32 kReqFlagCrc = 1u << 0;
constexpr u32 kFltCrcOnSection = 2; // the filter service turns it into CRC mode 3
constexpr u32 kPesTypeNoFilterByte = 20;
constexpr u8 kPesFilterStreamId = 0xBD; // private_stream_1
constexpr u32 kDirectMode = 1;

static_assert(sizeof(SecFilterReq::au8Mask) == FLT_BYTES, "16 request filter bytes");

// The consumer's data callback; written by zoka_demux_init, read by the pump thread.
DmxUserDataCb data_callbck;

inline u32 ReqDmxId(s32 s32Filterid)
{
	return static_cast<u32>(s32Filterid / static_cast<s32>(FLT_PER_DMX));
}

// Data and time-outs of the adapter's filters. Data kinds run in the pump thread with
// g_FltMutex held, time-outs in the time-out thread without it.
s32 UserDataCallBack(s32 s32Filterid, u32 u32Kind, u8 *pu8Data, u32 u32Len)
{
	if (u32Kind == FLT_CB_TIMEOUT) {
		printk(KERN_DEFAULT ">>>>id:%d time out!\n", s32Filterid);
		return 0;
	}
	if (!ZO_FILTER_IsEnable(s32Filterid)) {
		printk(KERN_DEFAULT "s32Filterid %d maybe stop\n", s32Filterid);
		return 0;
	}
	const DmxUserDataCb pfnUser = READ_ONCE(data_callbck);
	if (pfnUser)
		(void)pfnUser(s32Filterid, pu8Data, u32Len);
	return 0;
}

s32 secDataCallBak(s32 s32Filterid, u32 u32Kind, u32 u32Aux, u8 *pu8Data, u32 u32Len)
{
	(void)u32Aux;
	return UserDataCallBack(s32Filterid, u32Kind, pu8Data, u32Len);
}

// A PES consumer receives whole PES packets only. The filter service hands a PES
// block over with its data type: a head, body or tail block holds only part of a
// packet (one taken in more than one acquisition) and is not passed on, but counted.
s32 pesDataCallBak(s32 s32Filterid, u32 u32Kind, u32 u32Aux, u8 *pu8Data, u32 u32Len)
{
	if (u32Kind != FLT_CB_TIMEOUT && u32Aux != DMX_DATA_WHOLE) {
		FltCountPesPartial();
		return 0;
	}
	return UserDataCallBack(s32Filterid, u32Kind, pu8Data, u32Len);
}

s32 UserStartFilter(const FltAttr *pstAttr, s32 s32Filterid)
{
	if (ZO_FILTER_Creat(pstAttr, s32Filterid) != 0) {
		printk(KERN_DEFAULT "call ZO_FILTER_Creat failed!\n");
		return -1;
	}
	return ZO_FILTER_Start(s32Filterid);
}

} // namespace

extern "C" {

void zoka_demux_init(DmxUserDataCb cb)
{
	WRITE_ONCE(data_callbck, cb);
}

s32 zoka_section_filter_start(const SecFilterReq *req)
{
	if (!req)
		return -1;
	if (req->u32Enable != kReqEnabled)
		return 0;

	FltAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	stAttr.u32DmxId = ReqDmxId(req->s32Filterid);
	stAttr.u32Pid = req->u16Pid;
	stAttr.u32DirectMode = kDirectMode;
	stAttr.u32FltType = FLT_TYPE_SECTION;
	stAttr.u32CrcFlag = (req->u32Flags & kReqFlagCrc) ? kFltCrcOnSection : 0;
	stAttr.u32TimeoutMs = req->u32TimeoutMs;
	stAttr.pfnCallback = secDataCallBak;

	// The request's mask marks bits to compare, the filter's bits to ignore. The depth
	// ends at the last position whose request mask is non-zero.
	u32 u32Depth = 0;
	for (u32 k = 0; k < FLT_BYTES; k++) {
		if (req->au8Mask[k] != 0)
			u32Depth = k + 1;
	}
	stAttr.u32FilterDepth = u32Depth;
	for (u32 k = 0; k < u32Depth; k++) {
		stAttr.au8Match[k] = req->au8Match[k];
		stAttr.au8Mask[k] = static_cast<u8>(~req->au8Mask[k]);
		stAttr.au8Negate[k] = req->au8Negate[k] != 0 ? 1 : 0;
	}
	return UserStartFilter(&stAttr, req->s32Filterid);
}

s32 zoka_section_filter_stop(const SecFilterReq *req)
{
	if (!req)
		return -1;
	return ZO_FILTER_Stop(req->s32Filterid);
}

s32 zoka_pes_filter_start(const PesFilterReq *req)
{
	if (!req)
		return -1;
	if (req->u32Enable != kReqEnabled)
		return 0;

	FltAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	stAttr.u32DmxId = ReqDmxId(req->s32Filterid);
	stAttr.u32Pid = req->u16Pid;
	stAttr.u32DirectMode = kDirectMode;
	stAttr.u32FltType = FLT_TYPE_PES;
	if (req->u32PesType != kPesTypeNoFilterByte) {
		stAttr.u32FilterDepth = 1;
		stAttr.au8Match[0] = kPesFilterStreamId;
	}
	stAttr.pfnCallback = pesDataCallBak;
	return UserStartFilter(&stAttr, req->s32Filterid);
}

s32 zoka_pes_filter_stop(const PesFilterReq *req)
{
	if (!req)
		return -1;
	return ZO_FILTER_Stop(req->s32Filterid);
}

} // extern "C"
