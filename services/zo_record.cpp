// Record service: the record table and the filter-id notification that the filter
// service sends when it stops a filter fed from a recorded PID.
#include "zo_record.h"

RecFifoInfo writetsFifoInfo[REC_DMX_NUM];

namespace
{

// An entry that never held a PID or was released: no handle and no references. An
// entry whose deletion the driver refused keeps its handle and is still found.
inline bool RecPidRefUnused(const RecPidRef *pstRef)
{
	return READ_ONCE(pstRef->s32RefCnt) == 0 && READ_ONCE(pstRef->hChannel) == 0;
}

} // namespace

extern "C" void record_notify(u32 u32DmxId, u32 u32Pid, s32 s32Filterid, u32 bEnable)
{
	if (u32DmxId >= REC_DMX_NUM)
		return; // only demuxes 0 and 1 record
	RecFifoInfo *pstInfo = &writetsFifoInfo[u32DmxId];

	RecPidRef *pstRef = nullptr;
	for (RecPidRef &stRef : pstInfo->astPidRef) {
		if (!RecPidRefUnused(&stRef) && READ_ONCE(stRef.u32Pid) == u32Pid) {
			pstRef = &stRef;
			break;
		}
	}
	if (!pstRef)
		return;

	const s32 s32Value = bEnable ? s32Filterid : REC_NO_FILTER;
	WRITE_ONCE(pstRef->s32Filterid, s32Value);
	for (RecPidGroup &stGroup : pstInfo->astGroup) {
		if (READ_ONCE(stGroup.s32PidCnt) == 0)
			continue;
		for (RecPidRec &stRec : stGroup.astPidRec) {
			if (READ_ONCE(stRec.u32Pid) == u32Pid)
				WRITE_ONCE(stRec.s32Filterid, s32Value);
		}
	}

	if (bEnable)
		printk(KERN_DEFAULT "!!!!!!!!!!!enable the pid %x with %d !!!!!!!!!!!\n", u32Pid,
		       s32Filterid);
	else
		printk(KERN_DEFAULT "!!!!!!!!!!disable the pid %x with %d !!!!!!!!!!!!!\n", u32Pid,
		       s32Filterid);
}
