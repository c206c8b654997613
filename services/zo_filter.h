/*
 * Filter service internals: the 192-slot filter table, its locks and threads, and
 * the filter operations that the consumer adapter and the PMT rebuild call.
 *
 * Lock order: g_FltMutex, then the demux API's g_CbHookLock and CbLock (a stop
 * that destroys a channel). g_tsBufferMutex is taken alone; no other lock is
 * taken while it is held.
 */
#ifndef ZODEMUX_SERVICES_ZO_FILTER_H
#define ZODEMUX_SERVICES_ZO_FILTER_H

#include <linux/zo_kernel_all.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_filter.h>
#include <zodemux/zo_status.h> /* FltShowStatus */

/* ---- limits and waits ---- */
constexpr u32 FLT_SLOT_NUM = FLT_NUM;
constexpr u32 FLT_SLOTS_PER_DMX = FLT_PER_DMX;
constexpr u32 FLT_DEPTH_MAX = FLT_BYTES;
constexpr u32 FLT_ACQ_MAX = 128;   /* descriptors acquired per channel and pass */
constexpr u32 FLT_WAIT_MS = 1000;  /* pump: wait for channels with data */
constexpr u32 FLT_ACQ_WAIT_MS = 0; /* pump: acquisition of a channel reported ready */
constexpr u32 FLT_TICK_MS = 50;    /* time-out resolution */
constexpr u32 FLT_DEINIT_PAUSE_MS = 100;
constexpr u32 FLT_CHAN_BUF_SIZE = 0x80000; /* buffer of a channel made for a filter */
constexpr u32 FLT_TSBUF_NUM = 3;
constexpr u32 FLT_TSBUF_SIZE = 0xC00000;    /* each injection buffer: 12 MiB */
constexpr u32 FLT_TSBUF_FIRST_PORT = 128;   /* buffer n feeds RAM port 128 + n */
constexpr u32 FLT_TS_PUT_WAIT_MS = 100;     /* wait for space in an injection buffer */
constexpr u32 FLT_TS_BACKOFF_MS = 50;       /* pause after a refused put, outside the lock */
constexpr u32 FLT_TSBUF_NONE = 0xFFFFFFFFu; /* no such injection buffer */
constexpr u32 FLT_HELD_MAX = 4; /* acquisitions kept after a refused release, for a retry */

enum FltType : u32 {
	FLT_TYPE_SECTION = 0,
	FLT_TYPE_PES = 1,
};

/* Driver channel types that filters share, and the CRC modes the filters ask for. */
enum FltChanType : u32 {
	FLT_CHAN_SECTION = 0,
	FLT_CHAN_PES = 1,
	FLT_CHAN_ECM_EMM = 5,
};
constexpr u32 FLT_CRC_FLAG_MAX = 2;
constexpr u32 FLT_OUTPUT_MODE = 1; /* data read through the module, buffer mapped */

/*
 * One filter. The states a slot can be in, and its fields in each:
 *
 *   state                            bCreated bStarted hFilter, hChannel     bChannelGone
 *   free                             0        0        not used              0
 *   created and driver-backed        1        0        both set              0
 *   created and record-backed        1        0        both FLT_NO_HANDLE    0
 *   started (either backing)         1        1        as created            0
 *   created after its channel went   1        0        hFilter set,          1
 *                                                      hChannel stale
 *
 * The predicates FltSlotActive (started), FltSlotDriverBacked, FltSlotRecordBacked and
 * FltSlotChannelGone name them. Every field changes under g_FltMutex. Two readers go
 * without it: ZO_FILTER_IsEnable (bCreated, then bStarted; it is called from callbacks)
 * and rec_dataCallback (the backing, then bCreated and bStarted). The two flags are
 * written with WRITE_ONCE and read with READ_ONCE; either reader may see a slot in
 * passing between two states (a start sets bStarted last, a stop clears it first).
 */
struct FltSlot {
	u32 bCreated;
	u32 bStarted;
	u32 hChannel;     /* FLT_NO_HANDLE = none */
	u32 hFilter;      /* FLT_NO_HANDLE = none */
	u32 u32ElapsedMs; /* since the last delivery or time-out report */
	FltAttr stAttr;
	/* Created, not started, and the channel it shared was destroyed by the stop of
	 * its last started filter: hChannel is stale, and Start finds a channel anew. */
	u32 bChannelGone;
};

/* ---- service state ---- */
/* The filter table, slot index = filter id; demux d owns slots 64d to 64d + 63.
 * Guarded by g_FltMutex (all fields); see FltSlot for the two unlocked readers. */
extern FltSlot g_FltAttrArr[FLT_NUM];
extern u32 g_bFltInit;    /* 1 while the service is initialised */
extern u32 g_bFltRunFlag; /* the two threads run while non-zero (READ_ONCE/WRITE_ONCE) */
extern struct task_struct *g_FltThreadID;      /* "flt_task" */
extern struct task_struct *g_FltTimerThread;   /* "dmx_timer_task" */
extern u32 hTsBuffer0, hTsBuffer1, hTsBuffer2; /* injection buffers; set by ZO_FILTER_Init */
/* The table and the driver channels and filters the slots refer to. */
extern struct mutex g_FltMutex;
/* Puts and resets of the three injection buffers. */
extern struct mutex g_tsBufferMutex;

/* ---- filter operations (0 or -1) ---- */
s32 CheckFltAttr(const FltAttr *pstAttr);
s32 ZO_FILTER_Creat(const FltAttr *pstAttr, s32 s32Index);
s32 ZO_FILTER_SetAttr(s32 s32Id, const FltAttr *pstAttr);
s32 ZO_FILTER_GetAttr(s32 s32Id, FltAttr *pstAttr);
s32 ZO_FILTER_Start(s32 s32Id);
s32 ZO_FILTER_Stop(s32 s32Id);
/* 1 while the filter is created and started; no lock, callable from a callback. */
s32 ZO_FILTER_IsEnable(s32 s32Id);
/* Counts a PES block that a data callback did not pass on because it holds only part
 * of a packet (FltStats.u32PesPartial). No lock; any thread. */
void FltCountPesPartial();

/* Handle of injection buffer 0, 1 or 2; FLT_TSBUF_NONE (logged) for any other number. */
u32 _get_handler_by_id(u32 u32BufId);
/* Opens or closes the injection buffers to puts and resets; closing waits for a put
 * in progress to end (zo_filter_inject.cpp). */
void FltTsSetOpen(u32 bOpen);

/* ---- the pump ---- */
int flt_task(void *pvArg);
int dmx_timer_task(void *pvArg);
/* Offers one buffer of hChannel to every started slot on it whose bytes match.
 * Caller holds g_FltMutex. */
void Flt_DataCallBack(u32 hChannel, u32 u32Aux, u8 *pu8Data, u32 u32Len);
/* The section test of a section filter: true when the section passes the filter's
 * match, mask and negate bytes. Never reads past u32Len nor past the section's own
 * length (3 + section_length); a section too short for the depth fails. */
bool FltSectionMatch(const FltAttr *pstAttr, const u8 *pu8Sec, u32 u32Len);

/*
 * For measurement in bench/ only: runs the pump's delivery of u32Num buffers of
 * hChannel (a channel of type enChannelType) exactly as the pump does after an
 * acquisition, one buffer at a time under g_FltMutex with the still-open check, but
 * over buffers the caller holds, which are never released to the driver. Returns the
 * buffers delivered; 0 when the pump has buffers of its own in flight. The caller
 * makes sure that no filter of hChannel is stopped meanwhile. Takes g_FltMutex.
 */
u32 FltMeasureDelivery(u32 hChannel, u32 enChannelType, DmxDataBuf *pstBuf, u32 u32Num);

/* ---- record-backed slots and the PMT rebuild ---- */
/*
 * Makes slot s32Index record-backed: stAttr copied, no driver filter or channel (both
 * handles FLT_NO_HANDLE), bCreated set, not started. ZO_FILTER_Start then marks it
 * started (returning -1, as it has nothing to attach) and rec_dataCallback feeds it;
 * ZO_FILTER_Stop hands its PID back to the record service with record_notify.
 * Refused (-1, logged) before ZO_FILTER_Init, for an id outside 0 to 191, for a bad
 * attribute, and for a slot that still holds a driver-backed or started filter.
 * Takes g_FltMutex.
 */
s32 FltCreateRecordSlot(const FltAttr *pstAttr, s32 s32Index);

/* The one section buffer of rec_dataCallback and its fill. No lock: calls of
 * rec_dataCallback must not overlap, and only one PID is fed between two payload
 * unit starts. A section that outgrows the buffer is dropped and counted. */
constexpr u32 PMT_SECTION_SIZE = 1024;
extern u8 pmt_section[PMT_SECTION_SIZE];
extern u32 pmt_section_remain;
extern u32 pmt_section_dropped;

#endif
