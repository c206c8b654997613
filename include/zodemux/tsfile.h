/* zodemux TS file writer: one transport-stream file written from kernel context. C and C++. */
#ifndef ZODEMUX_TSFILE_H
#define ZODEMUX_TSFILE_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/*
 * One file for the whole module; the three calls come from one thread at a time.
 * open_ts_file: opens pszPath for writing (created with mode 0640, not truncated) and
 *   starts writing at position 0; 0 on success, -1 when it cannot be opened. While a
 *   file is open it keeps that file, ignores the path and returns 0.
 * write_ts_file: appends all u32Len bytes (positions are 64-bit, so a file may grow
 *   past 4 GiB); 0 when every byte was written, -1 when no file is open, pu8TsData is
 *   null or the write failed (the position then follows the last byte written).
 * close_ts_file: closes the file; the status of the close, 0 when none was open.
 */
int open_ts_file(const char *pszPath);
int write_ts_file(const u8 *pu8TsData, u32 u32Len);
int close_ts_file(void);

ZO_EXTERN_C_END

#endif
