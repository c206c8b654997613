/*
 * zodemux consumer adapter: the consumer's data callback and its section and PES
 * filter requests. C and C++.
 */
#ifndef ZODEMUX_DEMUX_USER_H
#define ZODEMUX_DEMUX_USER_H

#include <stddef.h>

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/* Called in the pump thread with the filter lock held: it must not start or stop
 * filters, and the data is valid only until it returns. */
typedef s32 (*DmxUserDataCb)(s32 s32Filterid, u8 *pu8Data, u32 u32Len);

typedef struct {
	s32 s32Filterid; /* slot 0 to 191; demux = id / 64 */
	u32 u32Enable;   /* acted on only when 1 */
	u16 u16Pid;
	u8 au8Match[16];
	u8 au8Mask[16]; /* a 1 bit is a bit to compare */
	u8 au8Negate[16];
	u32 u32TimeoutMs;
	u32 u32Flags; /* bit 0: CRC check */
} SecFilterReq;

typedef struct {
	s32 s32Filterid;
	u32 u32Reserved0;
	u16 u16Pid;
	u8 au8Reserved1[6];
	u32 u32Enable;
	u32 u32PesType; /* 20: no filter byte */
} PesFilterReq;

ZO_STATIC_ASSERT(offsetof(SecFilterReq, u16Pid) == 8, "SecFilterReq layout");
ZO_STATIC_ASSERT(offsetof(SecFilterReq, au8Match) == 10, "SecFilterReq layout");
ZO_STATIC_ASSERT(offsetof(SecFilterReq, u32TimeoutMs) == 60, "SecFilterReq layout");
ZO_STATIC_ASSERT(sizeof(SecFilterReq) == 68, "SecFilterReq layout");
ZO_STATIC_ASSERT(offsetof(PesFilterReq, u16Pid) == 8, "PesFilterReq layout");
ZO_STATIC_ASSERT(offsetof(PesFilterReq, u32Enable) == 16, "PesFilterReq layout");
ZO_STATIC_ASSERT(sizeof(PesFilterReq) == 24, "PesFilterReq layout");

void zoka_demux_init(DmxUserDataCb cb);
s32 zoka_section_filter_start(const SecFilterReq *req);
s32 zoka_section_filter_stop(const SecFilterReq *req);
s32 zoka_pes_filter_start(const PesFilterReq *req);
s32 zoka_pes_filter_stop(const PesFilterReq *req);

ZO_EXTERN_C_END

#endif
