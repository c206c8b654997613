/*
 * Control and introspection of the simulated SoC (zo_demux, zo_mmz, zo_common).
 * For tests, benchmarks and tools only: module code never includes this header.
 *
 * Value meanings the simulated driver gives to what the module passes through
 * are documented next to each group below. Record channels, descramblers and the
 * front end are described in zo_sim_ext.h.
 */
#ifndef ZODEMUX_ZO_SIM_H
#define ZODEMUX_ZO_SIM_H

#include <zodemux/zo_demux.h>

ZO_EXTERN_C_BEGIN

/* ---- The sim's own status codes (never one of the module's codes) -------- */
#define ZO_SIM_E_INVALID ((s32)0x80160001)     /* argument the driver refuses */
#define ZO_SIM_E_NO_RESOURCE ((s32)0x80160002) /* table full, no device memory */
#define ZO_SIM_E_BAD_HANDLE ((s32)0x80160003)  /* unknown or destroyed handle */
#define ZO_SIM_E_BAD_STATE ((s32)0x80160004)   /* wrong state (attached, open, ...) */
#define ZO_SIM_E_BAD_RELEASE ((s32)0x80160005) /* release does not match acquire */
#define ZO_SIM_E_TIMEOUT ((s32)0x80160006)     /* a wait (other than record) expired */
#define ZO_SIM_E_NOT_INIT ((s32)0x80160007)    /* ZO_DRV_DMX_Init not called */
#define ZO_SIM_E_INJECTED ((s32)0x801600FF)    /* default status of injected faults */
/*
 * Beyond these, the driver answers with the module's codes in exactly these cases:
 * DMX_E_NO_CHANNEL from ZO_DRV_DMX_GetChannelHandle when no channel of the demux has
 * the PID set; DMX_E_NO_KEY, DMX_E_TIMEOUT and DMX_E_NOT_STARTED as zo_sim_ext.h says.
 * A call with a null pointer it needs, or a trailing reserved argument other than 0,
 * is ZO_SIM_E_INVALID. Before ZO_DRV_DMX_Init every other driver call is ZO_SIM_E_NOT_INIT
 * (an injected fault, then argument checks that need no driver state, come first). A wait that is
 * ended by zo_sim_reset() or a new ZO_DRV_DMX_Init returns ZO_SIM_E_BAD_STATE.
 *
 * Every blocking wait of a driver call (data handles, select, acquisition, TS-buffer
 * grants, record acquisition, feeds) sleeps on a kernel wait queue of the kernel layer,
 * interruptibly: when the caller is a kernel thread that kthread_stop() is stopping, the
 * wait ends at once (or does not begin) and the call answers as if its time-out had
 * passed (ZO_SIM_E_TIMEOUT; DMX_E_TIMEOUT or DMX_E_NOT_STARTED for record acquisition;
 * a feed answers ZO_SIM_E_BAD_STATE). A service thread stopped in the middle of a long
 * wait thus ends without waiting it out.
 */

/* ---- Life cycle ----------------------------------------------------------- */
/* Destroys every driver object, frees device memory, restores all defaults. Stops and
 * joins the front end's threads and the engine thread (ZO_DRV_DMX_Init starts the engine
 * again). At process exit the same threads are stopped and joined, so that nothing of
 * the sim runs after main returns. */
void zo_sim_reset(void);
/* Waits until every byte committed to any port that is not paused has been processed
 * (and, for channels with the EOS flag, the packet being assembled delivered); input
 * that flow control holds back is waited for until the consumer has made room for it. */
void zo_sim_drain(void);

/* ---- Capability ----------------------------------------------------------- */
/*
 * Defaults: 4 + 2 tuner ports, 1 port of kind 3, 16 RAM ports, 5 demuxes, 96 channels,
 * 96 filters, 16 descramblers and 4 PCR channels per demux, 2 record channels per
 * demux, 2 ports of kind 4. Counts above what the handle layouts and the port
 * numbering allow are cut down at Init (16 demuxes, 255 channels, filters and PCR
 * channels per demux, 16 + 16 tuner ports, 16 RAM ports, 8 ports of kind 4).
 */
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
u32 zo_sim_live_buffers(void);  /* device buffers allocated (pool included) */
u32 zo_sim_live_mappings(void); /* MMZ/SMMU mappings made and not undone */
/* Size of the pool buffer made at the next ZO_DRV_DMX_Init (default 1 MiB). */
void zo_sim_set_pool_size(u32 u32Size);

/*
 * Data placement per channel type: in the channel's own buffer or in the pool. A
 * channel whose type is placed in the pool gets a slice of min(u32BufSize, 128 KiB)
 * of it when created; when the pool has no such room left, its data go to its own
 * buffer (zo_sim_channel_info tells which). The own buffer is made and reported in
 * either case. Takes effect for channels created from now on; default: own buffer.
 */
typedef enum {
	ZO_SIM_PLACE_OWN = 0,
	ZO_SIM_PLACE_POOL = 1,
} ZoSimPlacement;
#define ZO_SIM_POOL_SLICE_MAX (128u << 10)
void zo_sim_set_placement(u32 enChannelType, u32 enPlacement);

/* ---- Fault injection on driver calls, by function name ("ZO_DRV_DMX_OpenChannel"). */
void zo_sim_fail_next(const char *pszFunc, u32 u32Count, s32 s32Status);
void zo_sim_fail_nth(const char *pszFunc, u32 u32Nth, s32 s32Status); /* 1 = next call */
void zo_sim_clear_faults(void);
u32 zo_sim_call_count(const char *pszFunc); /* calls since the last reset */
u32 zo_sim_total_calls(void);               /* all driver calls since the last reset */

/* ---- Ports and TS buffers ---------------------------------------------------
 *
 * Port attributes: enPortMode 0 to 15 is accepted and stored (tuner ports start at 0,
 * RAM ports at 1), other values are ZO_SIM_E_INVALID; au32PortOption is stored as
 * given. Neither changes how the input is processed. Attaching a demux that is
 * attached elsewhere moves it; several demuxes may share one port.
 *
 * TS buffers (RAM ports only; the driver takes the RAM port index): u32TsBufSize 188
 * bytes to 64 MiB; u32TsBufOption is stored and otherwise ignored; the trailing
 * argument of the create must be 0. GetTSBuffer grants exactly the length asked for,
 * contiguous, or waits up to the time-out for it (ZO_SIM_E_TIMEOUT; a request of 0 bytes
 * or longer than the buffer is ZO_SIM_E_INVALID); a second get gives up the first grant. Put
 * commits u32ValidLen bytes starting u32StartPos bytes into the grant (the rest of the
 * grant is given back); a put without a grant is ZO_SIM_E_BAD_STATE. Reset drops
 * everything not yet consumed and any grant. Status: u32UsedSize = bytes committed and
 * not yet consumed by the engine; u32StatusExtra = length of an outstanding grant.
 * Port packet counters: packets taken in sync; tuner ports report the packets with
 * the transport error indicator set as u32ExtraNum.
 */
/* Feeds bytes to a tuner port (any byte count; sync is recovered). Blocks while the
 * port's 1 MiB input ring is full; ZO_SIM_E_BAD_STATE for a paused port. */
s32 zo_sim_tuner_feed(u32 u32TunerIndex, const u8 *pu8Data, u32 u32Len);
/* The same for a port of any kind but RAM (RAM ports are fed by their TS buffer). */
s32 zo_sim_port_feed(u32 enPortKind, u32 u32PortIndex, const u8 *pu8Data, u32 u32Len);
/* Paused ports accept no feed and have nothing consumed (a RAM port's TS buffer fills
 * up); zo_sim_drain() does not wait for them. */
void zo_sim_port_pause(u32 enPortKind, u32 u32PortIndex);
void zo_sim_port_resume(u32 enPortKind, u32 u32PortIndex);
/*
 * Flow control. A port under flow control is read like memory, not like live input:
 * the engine takes no more of its input while a destination of its next packet may
 * have no room for it (a data channel that keeps data, a section channel only with a
 * filter attached; a started record channel that takes the PID), and goes on as soon
 * as room is made (pieces or a record stretch released, a channel closed or destroyed,
 * a filter detached, a record channel stopped, the port's input reset, the demux moved).
 * Nothing it carries is then dropped for a full buffer: the input waits in the port (a
 * TS buffer fills up, its grants wait and time out; a feed waits for room). The check
 * is made for what a packet could add at worst (184 bytes, and for section channels
 * every section a payload could end); a channel that holds no piece the consumer could
 * release takes its next packet anyway, since nothing could make room for it, so that a
 * unit larger than the whole buffer is still dropped and counted, and nothing waits for
 * ever on an idle consumer. zo_sim_drain() waits for held ports too: a test that lets
 * a channel of such a port fill up without reading it turns flow control off.
 * Default: on for RAM ports (fed from memory through TS buffers), off for every other
 * port (tuner ports are live input: what does not fit is dropped and counted, as in
 * hardware). Takes effect at once; ZO_DRV_DMX_Init and zo_sim_reset restore the default.
 */
void zo_sim_set_flow_control(u32 enPortKind, u32 u32PortIndex, u32 bOn);
/* 1 while flow control holds the port's input back, else 0. */
u32 zo_sim_port_held(u32 enPortKind, u32 u32PortIndex);

/* ---- The engine ---------------------------------------------------------------
 *
 * One thread consumes every port's input, about 70 KiB at a time under the driver
 * lock. The consumer's data calls (GetDataHandle, SelectDataHandle, AcquireBuf,
 * ReleaseBuf, AcquireEs, ReleaseEs, GetChannelStatus, GetChannelAttr) and a TS
 * buffer's GetTSBuffer, PutTSBuffer and GetTSBufferStatus never wait for the engine to
 * end a buffer: pieces closed in a buffer become pending when it ends.
 *
 * Framing: a sync byte 0x47 every 188 bytes. After a missing sync byte the engine skips
 * bytes (counted in u64SyncLoss) up to a 0x47 followed by another 188
 * bytes later; partial packets are carried across buffers. Packets with the transport
 * error indicator are counted (u64Tei) and go nowhere. Continuity, without the
 * discontinuity indicator: a counter one above the last is in order; a duplicate is the
 * packet before sent again with the same counter and the same payload, once at most,
 * and is skipped; anything else is a continuity error, counted once per packet in
 * u64CcErrors (and in u32CcErrors of each section, PES or ES channel of the PID): the
 * data in progress is lost and the packet's payload is used. The port counts counter
 * jumps and a counter repeated more than once for every PID; a repeat whose payload
 * differs is found by the channels that keep the payload, so it is counted for PIDs
 * that such a channel receives. Every other packet goes, for each demux attached, to the
 * record channels (as received), the descrambler, the record channels (descrambled),
 * the PCR channels and the open channels of its PID.
 */

/* ---- Channels -----------------------------------------------------------------
 *
 * DmxChanAttr as the driver reads it (CreateChannel refuses other values with
 * ZO_SIM_E_INVALID; the trailing argument must be 0):
 *   u32BufSize     188 bytes to 64 MiB: the channel's own buffer. SetChannelAttr keeps
 *                  it: another size there is ZO_SIM_E_INVALID.
 *   enChannelType  0 section, 5 ECM/EMM section (assembled alike), 1 PES (whole PES
 *                  packets, header included), 2 audio ES and 3 video ES (PES payload
 *                  without the PES header, info word = PTS), 4 raw transport packets.
 *   enCrcMode      0 no CRC check; 1 CRC checked on every section, failing ones dropped;
 *                  2 checked on every section, failing ones delivered; 3 checked on
 *                  sections with section_syntax_indicator 1 only, failing ones dropped;
 *                  4 checked as 3, failing ones delivered. Failures count in u32CrcErrors
 *                  in every checking mode. Values above 4 are refused. Only section
 *                  channels (types 0 and 5) look at it.
 *   enOutputMode   0 to 3. Bit 0 set: the data are kept in the buffer for acquisition.
 *                  Bit 0 clear: the data would go to a decoder; the channel counts
 *                  packets and follows the scrambled flag but keeps nothing.
 *   u32ChanOption  stored and reported back; no effect on the data.
 * Changing the type or output mode with SetChannelAttr drops what the channel holds
 * (ZO_SIM_E_BAD_STATE while pieces are acquired).
 *
 * States: a channel receives packets while it is open and has a PID (SetChannelPID
 * takes 0 to 0x1FFF and may be called while open; a channel may be opened before its
 * PID is set). Open and close are idempotent. Closing drops every piece, the acquired
 * ones included: a later release of those is ZO_SIM_E_BAD_RELEASE. GetChannelStatus
 * reports 1 while open, 0 while closed. GetChannelTsCount counts the packets of the PID
 * received while open since the PID was last set. GetScrambledFlag is 1 when the last
 * packet with payload that the channel received was still scrambled (after any
 * descrambling), else 0. GetChannelHandle gives the lowest-index channel of the demux
 * with the PID set (open or not), DMX_E_NO_CHANNEL when none; GetChannelHandles writes
 * up to DMX_HANDLE_LIST_MAX of them and returns how many there are.
 *
 * Sections (types 0, 5): assembled across packets from the pointer field on, several
 * per packet, until 0xFF stuffing; a section longer than 4096 bytes, a continuity gap,
 * a scrambled packet or a bad pointer field loses the section in progress; duplicate
 * packets are skipped. A complete section that passes the CRC mode is delivered once,
 * as one whole piece, when at least one attached filter matches it; with no filter
 * attached nothing is delivered. Filters (DmxFilterAttr): u32FilterDepth 0 to 16
 * (others ZO_SIM_E_INVALID); byte k is compared with section byte 0 for k = 0 and
 * section byte k + 2 for k > 0; a position is equal when ((byte ^ au8Match[k]) &
 * ~au8Mask[k]) == 0 (mask bits that are 1 are not compared); a position passes when
 * equal, or, with au8Negate[k] non-zero, when not equal; all positions must pass. A
 * section too short for the depth does not match. Depth 0 matches every section.
 * A filter is attached to at most one channel, of its own demux (another demux is
 * ZO_SIM_E_INVALID, another channel ZO_SIM_E_BAD_STATE, the same one again 0); it may
 * be attached to a channel of any type, where only section channels use it. Filter
 * handles (and PCR handles) are never 0 and go stale when destroyed.
 *
 * PES (type 1) and ES (types 2, 3): a PES packet starts at a packet with the
 * payload_unit_start_indicator and 00 00 01; it ends when PES_packet_length is reached
 * (bytes after it are ignored), when the next one starts, or at the end of the stream
 * for a channel with the EOS flag (below). It is delivered as one whole piece, or as
 * head, body ... tail pieces when it is longer than a piece (ZO_SIM_PES_PIECE_MAX or
 * half the channel's data region, whichever is smaller) or crosses the end of the
 * region. On a PES channel the first piece of a packet (whole or head) always holds
 * the packet's first six bytes (start code, stream id, PES_packet_length): a packet
 * that would start fewer than six bytes before the region's end starts at the region's
 * start instead; its later pieces may be cut anywhere. The pieces of a packet on a PES
 * channel become visible together with its last one, so that a packet the ring can hold
 * is acquired in one go; a packet larger than the room left is handed out as it fills,
 * once the consumer holds nothing else it could give back. ES pieces carry the PES payload
 * only; the first piece of each PES packet has the PTS (its low 32 bits) as info word,
 * every other piece 0xFFFFFFFF. A continuity gap or a scrambled packet loses the PES
 * packet in progress. A PES packet that is lost or cut short (this, a full buffer below,
 * a change of the channel) is withheld: its pieces that are not yet visible are taken
 * back, so that nothing of it is handed out. Only a packet already being handed out as
 * it fills can have had pieces seen before: no tail follows them, and the next piece is
 * the whole or head piece of a later packet, which tells that the packet was cut.
 * Raw TS (type 4): every packet of the PID, 188 bytes, is one piece.
 *
 * EOS flag (SetChannelEosFlag, non-zero sets, 0 clears): the end of the input is the
 * end of the stream. Whenever the engine runs out of input, a channel with the flag
 * delivers the PES or ES packet it is assembling as its last piece; setting the flag
 * while no input is waiting does so at once. Without the flag an unbounded PES packet
 * (PES_packet_length 0) is delivered only when the next one starts.
 *
 * Full buffers: on a port without flow control (see above), a unit that does not fit
 * in the free contiguous space of the region (or when the region holds as many pieces
 * as it can track) is dropped and counted in u32DropRingFull: one per section, raw packet, or PES /
 * ES packet cut short (its remaining bytes are skipped; a PES packet is withheld as above).
 * Nothing already stored is overwritten.
 */
#define ZO_SIM_PES_PIECE_MAX (64u << 10)

/* ---- Data acquisition ---------------------------------------------------------------
 *
 * GetDataHandle waits up to the time-out (0xFFFFFFFF: no limit) until some channel of
 * any demux holds unacquired pieces and writes up to *pu32Num such handles, in order
 * of demux and index; ZO_SIM_E_TIMEOUT when none came. SelectDataHandle does the same
 * over the watch list (handles that name no channel are never ready). AcquireBuf waits
 * the same way on one channel (ZO_SIM_E_BAD_HANDLE at once when it is destroyed
 * during the wait; a closed channel simply has no data) and hands out the oldest
 * pieces, at most u32Want (0 is ZO_SIM_E_INVALID): pu8Data holds the device address,
 * enDataType the piece's DmxDataType. On a PES or ES channel one acquisition never
 * goes past the end of a PES packet: it ends with the first whole or tail piece, and
 * before a whole or head piece that is not its first, so that the pieces of one
 * acquisition are (a part of) one packet. Pieces stay acquired until
 * released; several acquisitions may be outstanding. ReleaseBuf must give back the oldest acquired
 * pieces, in order, with their addresses and lengths, else ZO_SIM_E_BAD_RELEASE and
 * nothing is released; a count of 0 is 0.
 *
 * AcquireEs hands out the oldest pending piece of any channel without waiting
 * (ZO_SIM_E_TIMEOUT when there is none) in the driver ES record: word 0 the piece's
 * DmxDataType, word 1 its device address, word 2 its length, word 3 the info word,
 * the other words 0. ReleaseEs must name the oldest acquired piece by words 1 and 2.
 *
 * GetPESBufferStatus, any channel type: the four words below.
 */
#define ZO_SIM_ES_WORD_TYPE 0
#define ZO_SIM_ES_WORD_ADDR 1
#define ZO_SIM_ES_WORD_LEN 2
#define ZO_SIM_ES_WORD_INFO 3
#define ZO_SIM_PES_STATUS_SIZE 0     /* bytes of the data region */
#define ZO_SIM_PES_STATUS_USED 1     /* bytes held: pieces pending, acquired, assembling */
#define ZO_SIM_PES_STATUS_PENDING 2  /* pieces not yet acquired */
#define ZO_SIM_PES_STATUS_ACQUIRED 3 /* pieces acquired, not yet released */

/* ---- PCR channels -------------------------------------------------------------------
 *
 * Up to u32PcrChnNum per demux (trailing argument of the create must be 0). PcrPidSet
 * takes 0 to 0x1FFF and restarts the channel; PcrPidGet gives 0x1FFF until a PID is set.
 * PcrScrGet: the PCR value is the last program_clock_reference seen on the PID, in
 * 27 MHz units (base × 300 + extension), 0 until one arrives; the SCR value is the
 * sim's system clock (a monotonic clock) in 27 MHz units. PcrSyncAttach records a
 * non-zero synchronisation handle (0 is ZO_SIM_E_INVALID, another while one is
 * attached is ZO_SIM_E_BAD_STATE); PcrSyncDetach without one is ZO_SIM_E_BAD_STATE.
 */

/* ---- Read-outs ------------------------------------------------------------- */
#define ZO_SIM_CHANNEL_FILTERS_MAX 16
typedef struct {
	u32 bExists;
	u32 u32DmxId;
	u32 u32Pid; /* 0x1FFF until set */
	u32 bOpen;
	DmxChanAttr stAttr;
	u32 u32FilterNum;      /* filters attached */
	u32 u32PiecesPending;  /* complete pieces not yet acquired */
	u32 u32PiecesAcquired; /* acquired and not yet released */
	u32 u32TsCount;        /* packets of the PID seen */
	u32 bScrambled;
	u32 u32Descrambled;   /* packets descrambled for this channel */
	u32 u32LeftScrambled; /* scrambled packets without a usable key: those of its PID
	                       * its descrambler had no key for, or, with none attached,
	                       * those it received while open */
	u32 hKey;             /* descrambler attached, 0 = none */
	u32 u32DropRingFull;  /* units dropped because the buffer was full */
	u32 u32CrcErrors;
	u32 bInPool;       /* data go to a slice of the pool */
	u32 u32RegionSize; /* bytes of the data region (own buffer or pool slice) */
	u32 u32BytesHeld;  /* bytes of pieces pending, acquired and being assembled */
	u32 bEos;
	u32 ahFilter[ZO_SIM_CHANNEL_FILTERS_MAX]; /* the first filters attached, in order */
	u32 u32CcErrors; /* continuity errors on the PID while this channel parsed it */
} ZoSimChannelInfo;
/* 0 with bExists 0 for a handle that names no channel; ZO_SIM_E_INVALID for null. */
s32 zo_sim_channel_info(u32 hChannel, ZoSimChannelInfo *pstInfo);

typedef struct {
	u32 bExists;
	u32 u32DmxId;
	DmxFilterAttr stAttr;
	u32 hChannel; /* channel attached to, 0 = none */
} ZoSimFilterInfo;
s32 zo_sim_filter_info(u32 hFilter, ZoSimFilterInfo *pstInfo);

typedef struct {
	u32 bExists;
	u32 u32DmxId;
	u32 u32Pid;
	u32 bValid;      /* a PCR arrived since the PID was set */
	u32 u32PcrCount; /* PCRs seen since the PID was set */
	u32 hSync;
	u64 u64Pcr;
} ZoSimPcrInfo;
s32 zo_sim_pcr_info(u32 hPcr, ZoSimPcrInfo *pstInfo);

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
	u64 u64Packets; /* packets taken in sync, all ports */
	u64 u64DropRingFull;
	u64 u64CrcErrors;
	u64 u64Tei;      /* transport error indicator set */
	u64 u64SyncLoss; /* bytes skipped to regain sync */
	u64 u64CcErrors; /* continuity counter discontinuities */
	u64 u64Descrambled;
	u64 u64LeftScrambled; /* scrambled packets no key descrambled, per demux that took
	                       * them: no usable key, or no descrambler on their PID */
	u64 u64RecDropped;    /* packets dropped by full record rings */
} ZoSimCounters;
/* Since the last zo_sim_reset() (ZO_DRV_DMX_Init does not clear them). */
void zo_sim_counters(ZoSimCounters *pstCounters);

/* Events raised through ZO_DRV_STAT_Event, in order. */
u32 zo_sim_stat_event_count(void);
s32 zo_sim_stat_event(u32 u32Index, u32 *pu32Event, u32 *pu32Value);

ZO_EXTERN_C_END

#endif
