/*
 * Record service internals: the record table writetsFifoInfo, one entry per
 * recording demux, with its PID reference table and its three PID groups.
 *
 * The record service takes no lock. The consumer serialises its own calls; the
 * data thread of a demux reads the entry while they change it, and the filter
 * service calls record_notify with its own lock held. Every field is one 32-bit
 * word, read and written whole (READ_ONCE/WRITE_ONCE where threads meet).
 */
#ifndef ZODEMUX_SERVICES_ZO_RECORD_H
#define ZODEMUX_SERVICES_ZO_RECORD_H

#include <linux/zo_kernel_all.h>
#include <zodemux/zo_record.h>
#include <zodemux/zo_status.h> /* RecShowStatus */

constexpr u32 REC_DMX_NUM = 2;         /* demuxes served: 0 and 1 */
constexpr u32 REC_GROUP_NUM = 3;       /* PID groups per demux */
constexpr u32 REC_GROUP_PID_MAX = 10;  /* PID records per group */
constexpr u32 REC_PIDREF_NUM = 30;     /* PID reference entries per demux */
constexpr u32 REC_BLOCK_PACKETS = 100; /* transport packets per delivered block */
constexpr u32 REC_TS_PACKET = 188;
constexpr u32 REC_BLOCK_SIZE = REC_BLOCK_PACKETS * REC_TS_PACKET;
constexpr u32 REC_BUF_SIZE = 0x400000;    /* ring buffer of a record channel */
constexpr u32 REC_PID_FREE = 0xFFFFFFFFu; /* RecPidRec.u32Pid / u32UniqId of a free record */
constexpr u32 REC_PID_RELEASED = 0x1FFF;  /* RecPidRef.u32Pid of a released entry */
constexpr s32 REC_NO_FILTER = -1;
static_assert(REC_BLOCK_SIZE == 18800, "a block is 100 packets");

/* One PID added to the record channel, shared by every group that lists it. */
struct RecPidRef {
	u32 hChannel;    /* handle from ZO_UNF_DMX_AddRecPid */
	u32 u32Pid;      /* 0 never used, REC_PID_RELEASED released */
	s32 s32RefCnt;   /* group records using the PID; 0 = entry free */
	s32 s32Filterid; /* set by record_notify; REC_NO_FILTER = none */
};

/* One PID of a group; free when u32Pid is REC_PID_FREE. */
struct RecPidRec {
	u32 u32Pid;
	u32 u32UniqId;   /* the consumer's identifier for the PID */
	s32 s32Filterid; /* set by record_notify; REC_NO_FILTER = none */
};

struct RecPidGroup {
	RecPidRec astPidRec[REC_GROUP_PID_MAX];
	u32 u32CbValue;              /* first callback argument: u32UniqId of the group's PID 0 */
	s32 s32PidCnt;               /* records in use */
	u8 au8Block[REC_BLOCK_SIZE]; /* block being filled with the group's packets */
	u32 u32Fill;                 /* bytes in au8Block, a multiple of 188 */
};

struct RecFifoInfo {
	u32 hRecChn;                   /* record channel; 0 = none */
	u32 bRun;                      /* the data thread runs while non-zero */
	struct task_struct *pstThread; /* "saveTsDataThread"; nullptr = none */
	u32 bStarted;                  /* 1 once the record channel is created and started */
	RecPidRef astPidRef[REC_PIDREF_NUM];
	u32 u32PidRefCnt; /* reference entries in use */
	u32 u32CurGroup;  /* group (0-2) that PIDs are added to */
	RecPidGroup astGroup[REC_GROUP_NUM];
	s32 s32GroupCnt; /* open groups: PID 0 records present */
	RecDataCallback pfnDataCb;
	u32 u32InitArg; /* third argument of record_init, kept for the consumer */
	/* 1 when hRecChn names a channel that record_stop could not destroy: the next
	 * record_start destroys it before it makes a new one, and record_add_pid adds no
	 * PID while it is set. Any destroy of the channel that succeeds clears it. */
	u32 bRecChnStale;
};

/* The record table, indexed by demux; static storage, zero before record_init.
 * No lock guards it: see the top of this file. */
extern RecFifoInfo writetsFifoInfo[REC_DMX_NUM];

/*
 * Creates the demux's 4 MiB record channel and its data thread "saveTsDataThread"
 * unless it has them, then starts recording (bStarted = 1). A start that fails after
 * the channel was made keeps the channel in hRecChn for the next start and leaves no
 * thread. Called by record_add_pid.
 */
void record_start(u32 u32DmxId);
/*
 * Stops recording, waits for the data thread to end, hands each group's partly filled
 * block to the callback (on the caller's thread, with the group's value and the bytes
 * of the whole packets it holds: shorter than a block) and destroys the record channel.
 * Called when the last PID is removed. Must not be called from the data callback.
 */
void record_stop(u32 u32DmxId);

/*
 * Ends every recording of both demuxes before the demux API shuts down, so that no
 * data thread acquires from a record channel, or reads a table, that the shutdown
 * releases. A demux whose stop the driver refuses still loses its thread; its channel
 * goes with the demux API. The groups and PID tables stay as they are (record_init
 * resets them). Called by ZO_FILTER_DeInit.
 */
void RecShutdown(void);

/*
 * What the data thread does with each acquired stretch: with more than one group open,
 * its whole packets into the blocks of the groups listing their PIDs, each full block
 * to the callback (a trailing part shorter than a packet is not delivered; a block
 * still partly filled goes out at record_stop); with one group open, the stretch whole to
 * that group's callback value; nothing without a callback or an open group. Reads no
 * byte outside pu8Data[0, u32Len).
 */
void RecDeliver(u32 u32DmxId, u8 *pu8Data, u32 u32Len);

#endif
