/* zodemux TS file writer: one transport-stream file written from kernel context. C and C++. */
#ifndef ZODEMUX_TSFILE_H
#define ZODEMUX_TSFILE_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

int open_ts_file(const char *pszPath);
int write_ts_file(const u8 *pu8TsData, u32 u32Len);
int close_ts_file(void);

ZO_EXTERN_C_END

#endif
