/*
 * zodemux filter service: start-up and shutdown, TS injection from memory and the
 * PMT section rebuild from transport packets. C and C++.
 */
#ifndef ZODEMUX_ZO_FILTER_H
#define ZODEMUX_ZO_FILTER_H

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

#define FLT_NUM 192
#define FLT_PER_DMX 64
#define FLT_NO_HANDLE 0xFFFFFFFFu
#define FLT_BYTES 16

/* Callback kinds. */
#define FLT_CB_DATA 0u    /* data offered in place */
#define FLT_CB_COPIED 1u  /* data copied into the filter's copy buffer */
#define FLT_CB_TIMEOUT 2u /* nothing arrived within the filter's time-out */

/*
 * Reports data and time-outs of filter s32Filterid. Data kinds run in the pump
 * thread "flt_task" with g_FltMutex held: the callback must not call a filter
 * operation that takes it (ZO_FILTER_IsEnable is allowed); such a call fails at once
 * with -1 and a log line. Time-outs run in
 * "dmx_timer_task" without the lock. For FLT_CB_DATA a non-zero result means the
 * data was taken in place and no copy is wanted.
 */
typedef s32 (*FltCallback)(s32 s32Filterid, u32 u32Kind, u32 u32Aux, u8 *pu8Data, u32 u32Len);

typedef struct {
	u32 u32DmxId;
	u32 u32Pid;
	u8 *pu8UserBuf;
	u32 u32UserBufSize;
	u32 u32DirectMode;
	u32 u32FltType;     /* 0 section, 1 PES */
	u32 u32CrcFlag;     /* 0, 1, 2: channel CRC mode 0, 1, 3 */
	u32 u32TimeoutMs;   /* 0 = none */
	u32 u32FilterDepth; /* 0 to 16 */
	u8 au8Match[FLT_BYTES];
	u8 au8Mask[FLT_BYTES]; /* a 1 bit is not compared */
	u8 au8Negate[FLT_BYTES];
	FltCallback pfnCallback;
} FltAttr;

/*
 * Starts the service: the demux API, the threads "flt_task" and "dmx_timer_task" and
 * the three injection buffers. A second call returns 0 and changes nothing. After a
 * failed ZO_FILTER_DeInit, Init first finishes that shutdown and then starts afresh;
 * it returns -1 while the shutdown still fails.
 */
s32 ZO_FILTER_Init(void);
/*
 * Stops the threads, stops every filter still created (their driver filters and
 * channels go), fences the injection buffers and shuts the demux API down. On -1 the
 * service is down but not finished: every filter operation and put refuses until a
 * ZO_FILTER_DeInit or ZO_FILTER_Init completes the shutdown. Must not be called from a
 * filter callback (refused with -1).
 */
s32 ZO_FILTER_DeInit(void);

/*
 * What the pump could not deliver, and what it delivered, since ZO_FILTER_Init. Every
 * buffer the pump acquires is delivered, given back undelivered (counted), or lost
 * (counted); a transient driver error delays data but does not lose it.
 */
typedef struct {
	u32 u32Deliveries;    /* callbacks of data kinds: one per matching filter and buffer */
	u32 u32Timeouts;      /* FLT_CB_TIMEOUT reports */
	u32 u32AcquireErrors; /* acquisitions the demux API refused; on a PES channel the
	                         PES packet being gathered is lost (its pieces go back) */
	u32 u32ReleaseErrors; /* releases the demux API refused; the buffers are kept and
	                         given back on a later pass */
	u32 u32ReleaseLost;   /* buffers that could be neither released nor kept (their
	                         channel was closed first, or too many were kept) */
	u32 u32Undelivered;   /* buffers given back undelivered because their channel was
	                         stopped or re-configured during the delivery */
	u32 u32NoCallback;    /* matches of a started filter that has no callback */
	u32 u32PesCut;        /* PES packets the demux API dropped instead of handing them
	                         out: cut short (the next packet's start came first), pieces
	                         out of order, or not agreeing with their PES_packet_length;
	                         on every PES channel the API gathers */
	u32 u32PesPartial;    /* PES blocks not passed to a zoka_pes_filter_start consumer
	                         because they hold only part of a packet (a head, body or
	                         tail block: a packet taken in more than one acquisition) */
} FltStats;

/* Copies the counters into *pstStats: 0, or -1 for a null pointer and when called
 * from a data callback (which holds the filter lock). All zero before the first
 * ZO_FILTER_Init. */
s32 ZO_FILTER_GetStats(FltStats *pstStats);

/* Injection buffers 0, 1 and 2 feed RAM ports 128, 129 and 130. */
s32 ZO_TS_PutBuffer(u32 u32BufId, const u8 *pu8Data, u32 u32Len);
s32 ZO_TS_IsBufferEmptry(u32 u32BufId);
s32 ZO_TS_ResetBuffer(u32 u32BufId);
s32 ZO_TS_BufferStatus(u32 u32BufId, u32 *pu32Used, u32 *pu32Free);

/*
 * Feeds one transport packet (u32Len at most 188) of the PID of record-backed filter
 * s32Filterid (0 to 191), for instance a packet of a recorded block. The payload from
 * one payload unit start to the next is collected (from the table id when the pointer
 * field is 0 and a PMT begins, else from the pointer field); the next start hands what
 * was collected to the filter's callback as FLT_CB_DATA, in the caller's thread and
 * without the filter lock, when filter bytes 1 to depth - 1 match section bytes 3
 * onwards. Calls for other slots, or that are not a packet, have no effect; a section
 * longer than 1024 bytes is dropped and logged. Calls must not overlap.
 */
void rec_dataCallback(u32 s32Filterid, u8 *pu8Pkt, u32 u32Len);

ZO_EXTERN_C_END

#endif
