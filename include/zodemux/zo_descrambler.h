/* zodemux descrambler service: sixteen key slots and their control words. C and C++. */
#ifndef ZODEMUX_ZO_DESCRAMBLER_H
#define ZODEMUX_ZO_DESCRAMBLER_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/* Control-word request, laid out as the Linux DVB CA interface's descrambler record. */
typedef struct ca_descr {
	u32 index;
	u32 parity; /* 0 even, otherwise odd */
	u8 cw[8];
} ca_descr_t;
ZO_STATIC_ASSERT(sizeof(ca_descr_t) == 16, "ca_descr is 16 bytes");

s32 zoka_descr_info_init(void);
s32 zoka_descr_info_destory(void);
s32 zoka_descr_attach_pid(s32 index, u32 pid);
s32 zoka_descr_set_mode(s32 index, s32 algo, s32 cipher_mode);
s32 zoka_descr_set_cw(const struct ca_descr *ca);
s32 zoka_descr_set_cw_last(void);

ZO_EXTERN_C_END

#endif
