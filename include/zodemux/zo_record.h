/* zodemux record service: PIDs of a demux recorded in up to three PID groups. C and C++. */
#ifndef ZODEMUX_ZO_RECORD_H
#define ZODEMUX_ZO_RECORD_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/*
 * Receives recorded transport packets. Called in the demux's thread "saveTsDataThread",
 * no lock held; must not call record_stop (nor remove the demux's last PID). While more
 * than one group is open: u32Value is the group's value (the identifier given with the
 * PID 0 that opened it), pu8Data a block of 100 packets of the group's PIDs, u32Len
 * 18800. While one group is open: the value of that group and each recorded stretch
 * whole, with its own length. The bytes are valid only until the callback returns.
 */
typedef void (*RecDataCallback)(u32 u32Value, u8 *pu8Data, u32 u32Len);

/*
 * Demux u32DmxId (0 or 1) only; other indices are ignored. The consumer serialises its
 * calls for one demux. Failures are reported through the kernel log.
 */
/* Resets the demux's PIDs and groups and sets its callback; a demux that is recording
 * is stopped first. u32InitArg is kept for the caller. */
void record_init(u32 u32DmxId, RecDataCallback pfnDataCb, u32 u32InitArg);
/* Adds a PID to the current group; PID 0 opens a group (at most three), and u32UniqId
 * given with it becomes the group's callback value. The first PID of an idle demux
 * creates the record channel and its thread and starts recording. A PID listed by
 * several groups is recorded once. */
void record_add_pid(u32 u32DmxId, u32 u32Pid, u32 u32UniqId);
/* Removes the first PID record with this identifier; the PID leaves the record channel
 * with its last record, and the last PID of the demux ends the recording. */
void record_remove_pid(u32 u32DmxId, u32 u32UniqId);
/* Sets (bEnable non-zero) or clears the filter id of every record of a PID already
 * added; packets of a PID with a filter id above 0 are announced in the log. */
void record_notify(u32 u32DmxId, u32 u32Pid, s32 s32Filterid, u32 bEnable);
/* Does nothing: a recording ends with its last PID. */
void record_destory(u32 u32DmxId);

ZO_EXTERN_C_END

#endif
