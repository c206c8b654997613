/*
 * Control and introspection of the simulated SoC's record channels, descramblers and
 * front end. For tests, benchmarks and tools only: module code never includes this
 * header. The rest of the sim's control surface is in zo_sim.h.
 */
#ifndef ZODEMUX_ZO_SIM_EXT_H
#define ZODEMUX_ZO_SIM_EXT_H

#include "zo_sim.h"

ZO_EXTERN_C_BEGIN

/* ---- Descramblers ---------------------------------------------------------------
 *
 * DescramblerAttr.u32DescrType selects the cipher; u32Kind and u32Flag are recorded
 * and otherwise ignored. Every type works on the packet payload only (the bytes after
 * the adaptation field) and is chosen per packet by the scrambling-control bits:
 * 10 uses the even key, 11 the odd key. The bits are cleared when the packet has been
 * descrambled; a scrambled packet whose key of that parity is not set passes unchanged.
 *
 *   type  cipher                 key bytes used             IV
 *   0     DVB-CSA2 (common)      0-7 (control word)          -
 *   3     AES-128 ECB            0-15                        -
 *   4     AES-128 CBC            0-15                        IV key bytes 0-15
 *   5     DES ECB                0-7 (parity bits ignored)   -
 *   6     DES CBC                0-7 (parity bits ignored)   IV key bytes 0-7
 *
 * For the block ciphers the residue after the last whole block stays clear, and CBC
 * starts each packet afresh from the IV key of the packet's parity (all zeros while no
 * IV key of that parity is set). DES accepts weak keys, as hardware does. Other type
 * numbers are refused at creation (ZO_SIM_E_INVALID).
 *
 * A channel carries at most one descrambler (attaching a second one is ZO_SIM_E_BAD_STATE;
 * attaching the same one again succeeds). A descrambler may serve channels of any demux;
 * it descrambles the packets of each attached channel's current PID on that channel's
 * demux. When channels of one PID on one demux carry different descramblers, the one
 * attached first is used. Handles are never 0 and go stale when the descrambler is
 * destroyed (ZO_SIM_E_BAD_HANDLE).
 */
#define ZO_SIM_DESCR_CSA2 0u
#define ZO_SIM_DESCR_AES_ECB 3u
#define ZO_SIM_DESCR_AES_CBC 4u
#define ZO_SIM_DESCR_DES_ECB 5u
#define ZO_SIM_DESCR_DES_CBC 6u

#define ZO_SIM_PARITY_EVEN 0u
#define ZO_SIM_PARITY_ODD 1u

typedef struct {
	u32 u32DmxId;
	u32 u32DescrType;
	u32 u32Kind;
	u32 u32Flag;
	u32 abKeySet[2]; /* [ZO_SIM_PARITY_EVEN], [ZO_SIM_PARITY_ODD] */
	u32 abIvSet[2];
	u8 au8Key[2][DMX_KEY_BYTES]; /* as last set; zeros while not set */
	u8 au8Iv[2][DMX_KEY_BYTES];
	u32 u32Channels;    /* channels attached */
	u32 u32Descrambled; /* packets descrambled with this descrambler */
} ZoSimDescrInfo;
/* 0, or ZO_SIM_E_BAD_HANDLE / ZO_SIM_E_INVALID (null record). */
s32 zo_sim_descr_info(u32 hKey, ZoSimDescrInfo *pstInfo);

typedef struct {
	u32 hKey;             /* descrambler attached to the channel, 0 = none */
	u32 u32Descrambled;   /* packets of the channel's PID descrambled since the attach */
	u32 u32LeftScrambled; /* scrambled packets of its PID that had no usable key */
} ZoSimDescrChannel;
/* Reads the attachment of any handle: an unattached or unknown channel reads all 0. */
void zo_sim_descr_channel(u32 hChannel, ZoSimDescrChannel *pstInfo);

u32 zo_sim_descr_live(void); /* descramblers created and not destroyed */
/* Packets descrambled, and scrambled packets left as they were (on attached PIDs without
 * a usable key and on PIDs without a descrambler), per demux that took them, since the
 * last reset (either pointer may be null). */
void zo_sim_descr_totals(u64 *pu64Descrambled, u64 *pu64LeftScrambled);

/* ---- Record channels --------------------------------------------------------------
 *
 * DmxRecAttr.u32RecBufSize is the size of the ring's device buffer (at least one
 * packet); the ring uses its whole packets, so a stretch never holds part of a packet
 * and never crosses the ring's end. Record options (DmxRecAttr.au32RecOption):
 *   word 0  what is recorded: 0 the listed PIDs, 1 every PID but the excluded ones
 *           (in mode 0 an excluded PID is not recorded even when listed)
 *   word 1  0 packets as received, 1 packets after descrambling
 *   words 2-6 reserved, ignored
 * Other values of words 0 and 1 are refused (ZO_SIM_E_INVALID).
 *
 * AddRecPid returns a non-zero handle naming the PID inside its channel; a PID is listed
 * once per channel (a second add is ZO_SIM_E_BAD_STATE), at most ZO_SIM_REC_PID_MAX per
 * channel. AcquireRecData hands out one stretch at a time: the oldest recorded bytes up to
 * the ring's end. It waits up to the time-out: for data while the channel is started, for
 * a start while it is not; it answers DMX_E_TIMEOUT when a started channel got no data in
 * time and DMX_E_NOT_STARTED when the channel is not started (at once when it is stopped
 * during the wait). A second acquire before the release is ZO_SIM_E_BAD_STATE; the release
 * must give back exactly the stretch acquired (device address and length), else
 * ZO_SIM_E_BAD_RELEASE. Stopping keeps the ring's contents for the next start. A full ring
 * drops each whole packet that does not fit and counts it.
 * DmxRecBufStatus: u32BufSize = bytes the ring holds at most (its whole packets),
 * u32UsedSize = bytes recorded and not yet released (an acquired stretch included).
 */
#define ZO_SIM_REC_OPT_SELECT 0 /* index in au32RecOption */
#define ZO_SIM_REC_SELECT_LISTED 0u
#define ZO_SIM_REC_SELECT_ALL_BUT_EXCLUDED 1u
#define ZO_SIM_REC_OPT_STAGE 1
#define ZO_SIM_REC_STAGE_RECEIVED 0u
#define ZO_SIM_REC_STAGE_DESCRAMBLED 1u
#define ZO_SIM_REC_PID_MAX 64u

typedef struct {
	u32 u32DmxId;
	u32 u32Select; /* ZO_SIM_REC_SELECT_... */
	u32 u32Stage;  /* ZO_SIM_REC_STAGE_... */
	u32 bStarted;
	u32 u32BufSize;     /* device buffer size asked for */
	u32 u32Capacity;    /* bytes of whole packets the ring holds */
	u32 u32Used;        /* recorded bytes not yet released */
	u32 u32AcquiredLen; /* length of the stretch handed out, 0 = none */
	u32 u32PidNum;      /* PIDs listed */
	u32 u32ExcludeNum;  /* PIDs excluded */
	u64 u64Packets;     /* packets written into the ring */
	u64 u64Dropped;     /* packets dropped because the ring was full */
	u64 u64Stretches;   /* stretches released */
	u32 u32Waiters;     /* callers waiting in AcquireRecData */
} ZoSimRecInfo;
/* 0, or ZO_SIM_E_BAD_HANDLE / ZO_SIM_E_INVALID (null record). */
s32 zo_sim_rec_info(u32 hRecChn, ZoSimRecInfo *pstInfo);
u32 zo_sim_rec_live(void);               /* record channels created and not destroyed */
u32 zo_sim_rec_stretches_acquired(void); /* stretches handed out and not yet released */
u64 zo_sim_rec_dropped(void);            /* packets dropped by full rings since the last reset */

/* ---- Front end ----------------------------------------------------------------------
 *
 * A feed runs on its own thread and passes what it reads to zo_sim_tuner_feed() of its
 * tuner port. One feed per tuner port at a time (another start is ZO_SIM_E_BAD_STATE
 * until the feed is stopped). Stopping joins the thread; zo_sim_reset() stops every feed.
 */
/* Feeds a file from its start: as fast as the engine takes it (u32BitRate 0) or paced at
 * u32BitRate bits per second. The feed ends by itself at the end of the file;
 * ZO_SIM_E_INVALID when the file cannot be opened. */
s32 zo_sim_frontend_file_start(u32 u32Tuner, const char *pszPath, u32 u32BitRate);

/* Receives UDP datagrams on 127.0.0.1 and feeds their transport stream. The port is
 * u16Port, or a free one when 0; *pu16BoundPort (if not null) receives the port bound.
 * ZO_SIM_E_INVALID when the socket cannot be opened or bound. */
#define ZO_SIM_UDP_AUTO 0u  /* RTP when a datagram starts with an RTP version 2 header */
#define ZO_SIM_UDP_PLAIN 1u /* datagrams carry TS packets only */
#define ZO_SIM_UDP_RTP 2u   /* every datagram carries an RTP header */
s32 zo_sim_frontend_udp_start(u32 u32Tuner, u16 u16Port, u32 enMode, u16 *pu16BoundPort);

/* Stops the tuner's feed and waits for its thread; 0 also when none runs. */
s32 zo_sim_frontend_stop(u32 u32Tuner);
/* Waits up to u32TimeoutMs for a file feed to reach the end of its file: 0 when it has
 * (or no feed runs), ZO_SIM_E_TIMEOUT otherwise. A UDP feed never ends by itself. */
s32 zo_sim_frontend_wait(u32 u32Tuner, u32 u32TimeoutMs);

typedef struct {
	u32 bRunning;        /* a feed thread exists and has not ended */
	u32 enSource;        /* 0 none, 1 file, 2 UDP */
	u64 u64Bytes;        /* transport-stream bytes fed to the port */
	u64 u64Datagrams;    /* UDP datagrams received */
	u64 u64RtpDatagrams; /* of which carried an RTP header */
	u64 u64BadDatagrams; /* RTP datagrams too short for their header, dropped */
	u64 u64RtpSeqGaps;   /* RTP sequence numbers missed */
	s32 s32LastError;    /* last failure of zo_sim_tuner_feed or of a read, 0 = none */
} ZoSimFrontendStatus;
void zo_sim_frontend_status(u32 u32Tuner, ZoSimFrontendStatus *pstStatus);

ZO_EXTERN_C_END

#endif
