/*
 * Control and introspection of the simulated SoC (zo_demux, zo_mmz, zo_common).
 * For tests, benchmarks and tools only: module code never includes this header.
 *
 * Value meanings the simulated driver gives to what the module passes through
 * are documented next to each group below.
 */
#ifndef ZODEMUX_ZO_SIM_H
#define ZODEMUX_ZO_SIM_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

/* ---- The sim's own status codes (never one of the module's codes) -------- */
#define ZO_SIM_E_INVALID ((s32)0x80160001) /* argument the driver refuses */
#define ZO_SIM_E_NO_RESOURCE ((s32)0x80160002) /* table full, no device memory */
#define ZO_SIM_E_BAD_HANDLE ((s32)0x80160003) /* unknown or destroyed handle */
#define ZO_SIM_E_BAD_STATE ((s32)0x80160004) /* wrong state (attached, open, ...) */
#define ZO_SIM_E_BAD_RELEASE ((s32)0x80160005) /* release does not match acquire */
#define ZO_SIM_E_TIMEOUT ((s32)0x80160006) /* a wait (other than record) expired */
#define ZO_SIM_E_NOT_INIT ((s32)0x80160007) /* ZO_DRV_DMX_Init not called */
#define ZO_SIM_E_INJECTED ((s32)0x801600FF) /* default status of injected faults */

/* ---- Life cycle ----------------------------------------------------------- */
/* Destroys every driver object, frees device memory, restores all defaults. */
void zo_sim_reset(void);
/* Waits until every byte committed to any port has been processed. */
void zo_sim_drain(void);

/* ---- Capability ----------------------------------------------------------- */
void zo_sim_default_capability(DmxCapability *pstCap);
/* Takes effect at the next ZO_DRV_DMX_Init (tables are sized then). */
void zo_sim_set_capability(const DmxCapability *pstCap);

/* ---- Device memory --------------------------------------------------------- */
typedef enum {
	ZO_SIM_BUF_POOL = 0,
	ZO_SIM_BUF_CHANNEL = 1,
	ZO_SIM_BUF_TSBUF = 2,
	ZO_SIM_BUF_RECORD = 3,
	ZO_SIM_BUF_CLASS_NUM = 4,
} ZoSimBufClass;
/* Mapping kind reported for buffers of a class created from now on (0, 1, 2, or any
 * other value to test refusals). Default: 0 (MMZ) for every class. */
void zo_sim_set_map_kind(u32 enClass, u32 enMapKind);
u32 zo_sim_live_buffers(void); /* device buffers allocated (pool included) */
u32 zo_sim_live_mappings(void); /* MMZ/SMMU mappings made and not undone */

/* Data placement per channel type: in the channel's own buffer or in the pool. */
typedef enum {
	ZO_SIM_PLACE_OWN = 0,
	ZO_SIM_PLACE_POOL = 1,
} ZoSimPlacement;
void zo_sim_set_placement(u32 enChannelType, u32 enPlacement);

/* ---- Fault injection on driver calls, by function name ("ZO_DRV_DMX_OpenChannel"). */
void zo_sim_fail_next(const char *pszFunc, u32 u32Count, s32 s32Status);
void zo_sim_fail_nth(const char *pszFunc, u32 u32Nth, s32 s32Status); /* 1 = next call */
void zo_sim_clear_faults(void);
u32 zo_sim_call_count(const char *pszFunc); /* calls since the last reset */
u32 zo_sim_total_calls(void); /* all driver calls since the last reset */

/* ---- Ports and front end --------------------------------------------------- */
/* Feeds bytes to a tuner port (any byte count; sync is recovered). */
s32 zo_sim_tuner_feed(u32 u32TunerIndex, const u8 *pu8Data, u32 u32Len);
/* Paused ports accept no input and consume none (a RAM port's TS buffer fills up). */
void zo_sim_port_pause(u32 enPortKind, u32 u32PortIndex);
void zo_sim_port_resume(u32 enPortKind, u32 u32PortIndex);

/* ---- Read-outs ------------------------------------------------------------- */
typedef struct {
	u32 bExists;
	u32 u32DmxId;
	u32 u32Pid; /* 0x1FFF until set */
	u32 bOpen;
	DmxChanAttr stAttr;
	u32 u32FilterNum; /* filters attached */
	u32 u32PiecesPending; /* complete pieces not yet acquired */
	u32 u32PiecesAcquired; /* acquired and not yet released */
	u32 u32TsCount; /* packets of the PID seen */
	u32 bScrambled;
	u32 u32Descrambled; /* packets descrambled for this channel */
	u32 u32LeftScrambled; /* scrambled packets without a usable key */
	u32 hKey; /* descrambler attached, 0 = none */
	u32 u32DropRingFull; /* pieces or bytes dropped because the buffer was full */
	u32 u32CrcErrors;
} ZoSimChannelInfo;
s32 zo_sim_channel_info(u32 hChannel, ZoSimChannelInfo *pstInfo);

typedef struct {
	u32 u32Channels;
	u32 u32Filters;
	u32 u32TsBuffers;
	u32 u32RecChannels;
	u32 u32PcrChannels;
	u32 u32Descramblers;
	u32 u32PiecesAcquired; /* across all channels */
	u32 u32RecStretchesAcquired;
} ZoSimLive;
void zo_sim_live(ZoSimLive *pstLive);

typedef struct {
	u64 u64Packets; /* packets processed, all ports */
	u64 u64DropRingFull;
	u64 u64CrcErrors;
	u64 u64Tei; /* transport error indicator set */
	u64 u64SyncLoss; /* bytes skipped to regain sync */
	u64 u64CcErrors; /* continuity counter discontinuities */
	u64 u64Descrambled;
	u64 u64LeftScrambled;
	u64 u64RecDropped; /* packets dropped by full record rings */
} ZoSimCounters;
void zo_sim_counters(ZoSimCounters *pstCounters);

/* Events raised through ZO_DRV_STAT_Event, in order. */
u32 zo_sim_stat_event_count(void);
s32 zo_sim_stat_event(u32 u32Index, u32 *pu32Event, u32 *pu32Value);

ZO_EXTERN_C_END

#endif
