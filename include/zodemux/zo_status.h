/*
 * zodemux debug views: read-only renderings of the services' tables, the functions a
 * debugfs or proc show of the module calls. C and C++.
 *
 * Buffer contract, the same for all three: the view is written into buf, at most size
 * bytes including the terminating NUL (always terminated when size > 0); the return
 * value is the number of characters written without the NUL. A view longer than the
 * buffer is cut at its end, so a caller that gets size - 1 back may try a larger one.
 * A null buf or a size of 0 or less gets nothing and 0. None of them ever prints a
 * control word.
 */
#ifndef ZODEMUX_ZO_STATUS_H
#define ZODEMUX_ZO_STATUS_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/*
 * Filter slots: a header line, one line per created or started slot (id, demux, PID,
 * type, depth, time-out, started, deliveries, time-outs), then the pump's counters.
 * Takes g_FltMutex: not for a filter callback.
 */
int FltShowStatus(char *buf, int size);

/*
 * Record service: a header line, then per demux one line (recording or not, record
 * channel handle, thread, open groups, reference entries, current group), one line per
 * group that holds records (callback value, count, fill, PIDs) and one per reference
 * entry that holds a PID. The record table has no lock: each word is read once, so a
 * row may mix states of a change that runs at the same time.
 */
int RecShowStatus(char *buf, int size);

/*
 * Key slots: a header line, then one line per slot with its type, descrambler handle,
 * the parities whose control word is loaded and its PIDs. Takes g_DescrMutex.
 */
int DescrShowStatus(char *buf, int size);

ZO_EXTERN_C_END

#endif
