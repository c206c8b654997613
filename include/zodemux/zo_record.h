/* zodemux record service: PIDs of a demux recorded in up to three PID groups. C and C++. */
#ifndef ZODEMUX_ZO_RECORD_H
#define ZODEMUX_ZO_RECORD_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/* Called in the demux's thread "saveTsDataThread"; must not call record_stop. */
typedef void (*RecDataCallback)(u32 u32Value, u8 *pu8Data, u32 u32Len);

void record_init(u32 u32DmxId, RecDataCallback pfnDataCb, u32 u32InitArg);
void record_add_pid(u32 u32DmxId, u32 u32Pid, u32 u32UniqId);
void record_remove_pid(u32 u32DmxId, u32 u32UniqId);
void record_notify(u32 u32DmxId, u32 u32Pid, s32 s32Filterid, u32 bEnable);
void record_destory(u32 u32DmxId);

ZO_EXTERN_C_END

#endif
