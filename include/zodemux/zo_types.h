/* Fixed-width types shared by every exported header. C and C++. */
#ifndef ZODEMUX_ZO_TYPES_H
#define ZODEMUX_ZO_TYPES_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifdef __cplusplus
#define ZO_EXTERN_C_BEGIN extern "C" {
#define ZO_EXTERN_C_END }
#else
#define ZO_EXTERN_C_BEGIN
#define ZO_EXTERN_C_END
#endif

/* Layout checks that hold in C11 and C++11 alike. */
#ifdef __cplusplus
#define ZO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Size of a record made of n 32-bit words and p pointers, on this target. */
#define ZO_REC_SIZE(words, ptrs) ((words)*4u + (ptrs) * sizeof(void *))

#endif
