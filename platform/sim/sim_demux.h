// Internals shared by the demux units of the simulated SoC (sim_core.cpp,
// sim_port.cpp, sim_engine.cpp, sim_channel.cpp). Not for the record, descrambler
// and front-end units (they use sim_internal.h), nor for tests or module code.
//
// Every table below is guarded by lock(). The engine takes the lock once per input
// buffer it processes; driver calls take it for their work and wait on the
// condition variables of DemuxState with it.
//
// The consumer's data calls (waits for data, acquire, release, a channel's status and
// attributes) take data_lock() instead, so that they never wait for the engine to end
// a buffer. What they read is changed only with data_lock() held too: a channel's
// existence, attributes and openness, the tables, the epoch (ChanGuard takes both
// locks), and the consumer's side of each piece ring (see Channel). Lock order: lock()
// before data_lock(); a holder of data_lock() alone never takes lock().
//
// Likewise the grant and commit of a TS buffer (the producer's calls) take only
// input_lock(). It guards every port's input ring (InputRing), a port's TS buffer
// fields and generation, the port tables, the epoch and bEngineWaiting: the engine
// takes it briefly to look at and consume input, while it works on the bytes it took
// with lock() alone, and the calls that change those take it after lock() (PortGuard,
// and with both other locks at Init and reset).
#ifndef ZODEMUX_SIM_DEMUX_H
#define ZODEMUX_SIM_DEMUX_H

#include "sim_internal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zosim
{

// ---- limits ----------------------------------------------------------------------
// Handle layouts give 8 bits to the demux id and to the index within a demux.
constexpr u32 kMaxDmx = 16;
constexpr u32 kMaxChannels = 255;
constexpr u32 kMaxFilters = 255;
constexpr u32 kMaxPcr = 16;
constexpr u32 kMaxBufSize = 64u << 20; // largest device buffer
constexpr u32 kPidCount = 0x2000;
constexpr u32 kPidNull = 0x1FFF;
constexpr u32 kChannelTypes = 6;

constexpr u32 kPoolDefaultSize = 1u << 20;
constexpr u32 kPoolSliceMax = ZO_SIM_POOL_SLICE_MAX; // most of the pool one channel takes
constexpr u32 kFeedRingSize = 1u << 20; // input ring of a port fed by zo_sim_tuner_feed
constexpr u32 kSectionMax = 4096;       // longest section delivered (the header allows 4098)
constexpr u32 kPesPieceMax = ZO_SIM_PES_PIECE_MAX; // a PES or ES piece is at most this long
constexpr u32 kPesHeaderMax = 9 + 255;

// ---- handles ---------------------------------------------------------------------
constexpr u32 kChanTag = 0xA1000000u;   // | dmx << 8 | index (fixed layout)
constexpr u32 kFilterTag = 0xF1000000u; // | generation << 16 | dmx << 8 | index
constexpr u32 kPcrTag = 0xD1000000u;    // | generation << 16 | dmx << 8 | index

inline u32 chan_handle(u32 dmx, u32 idx)
{
	return kChanTag | (dmx << 8) | idx;
}

// ---- transport packet fields -------------------------------------------------------
constexpr u8 kSyncByte = 0x47;

inline u32 ts_pid(const u8 *p)
{
	return (u32(p[1] & 0x1F) << 8) | p[2];
}
inline bool ts_tei(const u8 *p)
{
	return p[1] & 0x80;
}
inline bool ts_pusi(const u8 *p)
{
	return p[1] & 0x40;
}
inline u32 ts_tsc(const u8 *p)
{
	return p[3] >> 6;
}
inline bool ts_has_af(const u8 *p)
{
	return p[3] & 0x20;
}
inline bool ts_has_payload(const u8 *p)
{
	return p[3] & 0x10;
}
inline u32 ts_cc(const u8 *p)
{
	return p[3] & 0x0F;
}
// Adaptation field length, valid only with ts_has_af().
inline u32 tsaf_len(const u8 *p)
{
	return p[4];
}
inline bool tsaf_discontinuity(const u8 *p)
{
	return ts_has_af(p) && tsaf_len(p) > 0 && (p[5] & 0x80);
}
inline bool tsaf_has_pcr(const u8 *p)
{
	return ts_has_af(p) && tsaf_len(p) >= 7 && (p[5] & 0x10);
}
// PCR in 27 MHz units (base × 300 + extension), valid only with tsaf_has_pcr().
inline u64 tsaf_pcr(const u8 *p)
{
	const u64 base = (u64(p[6]) << 25) | (u64(p[7]) << 17) | (u64(p[8]) << 9) |
	                 (u64(p[9]) << 1) | (p[10] >> 7);
	const u64 ext = (u64(p[10] & 1) << 8) | p[11];
	return base * 300 + ext;
}
// Payload of a packet; false when it has none (adaptation field only, or a
// malformed adaptation field length).
inline bool ts_payload(const u8 *p, const u8 **pl, u32 *len)
{
	if (!ts_has_payload(p))
		return false;
	u32 off = 4;
	if (ts_has_af(p)) {
		if (tsaf_len(p) > kPacketSize - 5 - 1)
			return false;
		off += 1 + tsaf_len(p);
	}
	*pl = p + off;
	*len = kPacketSize - off;
	return true;
}

// ---- section fields ----------------------------------------------------------------
inline u32 sec_total_len(const u8 *s)
{
	return 3 + ((u32(s[1] & 0x0F) << 8) | s[2]);
}
inline bool sec_syntax(const u8 *s)
{
	return s[1] & 0x80;
}
constexpr u8 kTableStuffing = 0xFF;

// ---- input rings -----------------------------------------------------------------
// A byte ring fed in contiguous grants (a bip buffer): committed bytes lie in
// [a0, a1) and, after the writer wrapped, in [0, b1) too. Used by TS buffers (the
// ring is the buffer's device memory) and by fed ports (host memory).
struct InputRing {
	u8 *pu8Base = nullptr;
	u32 u32Size = 0;
	u32 a0 = 0, a1 = 0, b1 = 0;
	bool bWrapped = false;
	bool bGrant = false; // space granted and not yet committed
	u32 u32GrantOff = 0;
	u32 u32GrantLen = 0;
	bool bGrantInB = false; // the grant extends (or starts) [0, b1) rather than [a0, a1)

	u32 used() const { return a1 - a0 + b1; }
	void reset();
	// Grants exactly len contiguous bytes; false when they are not free.
	bool grant(u32 len);
	// Grants the largest contiguous space up to want; 0 when the ring is full.
	u32 grant_upto(u32 want);
	// Commits len bytes of the grant, taken from offset start within it.
	void commit(u32 start, u32 len);
	// Oldest committed contiguous bytes.
	bool peek(u32 *off, u32 *len);
	void consume(u32 n);
};

// ---- ports -------------------------------------------------------------------------
// Bytes of a port's input kept between two buffers: a partial packet, or a sync byte
// not yet confirmed, joined with enough of the next buffer to decide.
constexpr u32 kStageCap = 3 * kPacketSize;

struct Port {
	u32 enKind = 0;
	u32 u32Index = 0;
	DmxPortAttr stAttr = {};
	bool bPaused = false;
	u32 u32DmxMask = 0; // demuxes attached
	InputRing stRing;
	// TS buffer (RAM ports) or feed ring (ports fed by zo_sim_port_feed).
	bool bTsBuf = false;
	u32 u32TsDev = 0;
	u32 u32TsSize = 0;
	u32 u32TsOption = 0;
	std::vector<u8> feedMem;
	// Framing: bytes of an undecided packet carried between buffers.
	u8 au8Stage[kStageCap] = {};
	u32 u32StageLen = 0;
	bool bInSync = true;
	// Continuity per PID: bit 7 valid, bit 6 the counter was repeated once, bits 0-3
	// the last counter.
	std::vector<u8> cc;
	u32 u32Packets = 0;
	u32 u32Extra = 0;      // packets with the transport error indicator
	u64 u64Generation = 0; // changes when the port's input is reset or destroyed
	// Flow control: the engine takes no input while a destination of the next packet
	// has no room for it (bHeld), and goes on when room is made.
	bool bFlow = false;
	bool bHeld = false;
};

// Continuity state bits (Port::cc, Channel::u8Cc).
constexpr u8 kCcValid = 0x80;
constexpr u8 kCcRepeated = 0x40;
constexpr u8 kCcMask = 0x0F;

// ---- channels, filters, PCR channels ----------------------------------------------
// Channel types (DmxChanAttr.enChannelType).
constexpr u32 kChanSection = 0;
constexpr u32 kChanPes = 1;
constexpr u32 kChanAudioEs = 2;
constexpr u32 kChanVideoEs = 3;
constexpr u32 kChanRawTs = 4;
constexpr u32 kChanEcmEmm = 5;
constexpr u32 kCrcModeMax = 4;
constexpr u32 kOutputModeMax = 3;
constexpr u32 kOutputKeep = 1; // bit of enOutputMode: data kept for acquisition

inline bool chan_is_section(u32 t)
{
	return t == kChanSection || t == kChanEcmEmm;
}
inline bool chan_is_pes(u32 t)
{
	return t == kChanPes || t == kChanAudioEs || t == kChanVideoEs;
}

struct Piece {
	u32 u32Off = 0; // in the channel's data region
	u32 u32Len = 0;
	u32 u32Info = 0xFFFFFFFFu;
	u32 enType = 0; // DmxDataType
};

struct Channel {
	u32 u32DmxId = 0;
	u32 u32Index = 0;
	bool bExists = false;
	bool bOpen = false;
	bool bPidSet = false;
	bool bKeep = false; // enOutputMode bit 0: data are kept for acquisition
	u32 u32Pid = kPidNull;
	DmxChanAttr stAttr = {};
	u32 u32Gen = 0; // changes at create and destroy (waiters tell channels apart)
	// The channel's own buffer, as handed to the module.
	u32 u32BufDev = 0;
	u8 *pu8BufHost = nullptr;
	u32 enBufKind = 0;
	// Where its data go: the own buffer or a slice of the pool.
	bool bInPool = false;
	u32 u32PoolOff = 0;
	u32 u32RegDev = 0;
	u8 *pu8Reg = nullptr;
	u32 u32RegSize = 0;
	u32 u32Tail = 0;     // next byte of the region to write
	u32 u32PieceMax = 0; // longest PES or ES piece
	// Pieces in order, a ring of pieces.size() entries: u32NumAcq acquired ones from
	// u32PieceHead on, then u32NumPend pending ones, then u32NumNew closed pieces not
	// yet handed to the consumer, then u32NumHeld closed pieces of the PES packet
	// being assembled on a PES channel. Those become visible with the packet's last
	// piece, so that a packet the ring can hold is acquired at once (see
	// pes_publish_held).
	//
	// The consumer's side (data_lock()): u32PieceHead, u32NumAcq, u32NumPend,
	// u32PubBytes (bytes of its acquired and pending pieces) and bFlowBlocker. The
	// engine's side (lock()): u32NumNew and u32NumHeld, and u32SnapHead and
	// u32SnapLive, its copy of where the consumer's pieces began and how many there
	// were when it last looked (pieces_sync, under data_lock()). A release only frees
	// pieces at the head, so the copy can only understate the room: the engine looks
	// again before it drops or holds anything. New pieces are handed over (u32NumPend
	// grows) at the end of every buffer the engine works on, with both locks held.
	std::vector<Piece> pieces;
	u32 u32PieceHead = 0;
	u32 u32NumAcq = 0;
	u32 u32NumPend = 0;
	u32 u32PubBytes = 0;
	u32 u32NumNew = 0;
	u32 u32NewBytes = 0;
	u32 u32NumHeld = 0;
	u32 u32HeldBytes = 0;
	u32 u32SnapHead = 0;
	u32 u32SnapLive = 0;
	// The piece being assembled (PES and ES channels): at u32OpenOff, not yet visible.
	bool bOpenPiece = false;
	u32 u32OpenOff = 0;
	u32 u32OpenLen = 0;
	// Continuity of the PID as this channel saw it: bit 7 valid, bit 6 the last packet
	// was already repeated once, bits 0-3 the counter; and the payload of the last
	// packet, so that a repeat is taken for a duplicate only when it is one.
	u8 u8Cc = 0;
	u8 u8LastPlLen = 0;
	u8 au8LastPl[kPacketSize - 4] = {};
	// While the engine works on a batch: the last payload in the batch itself, copied
	// into au8LastPl once at the batch's end instead of at every packet.
	const u8 *pu8LastPlAt = nullptr;
	u32 u32CcErrors = 0;
	// Section assembly: the first three bytes in sec, the rest at u32SecOff of the
	// region when bSecInRing (see sec_place), else in sec.
	std::vector<u8> sec;
	u32 u32SecLen = 0;  // bytes collected, 0 = between sections
	u32 u32SecNeed = 0; // total length once the header is in, else 0
	bool bSecInRing = false;
	u32 u32SecOff = 0;
	bool bSecSync = false; // inside a run of sections that began at a pointer field
	// PES / ES assembly.
	bool bPesActive = false;
	bool bPesDrop = false;  // the rest of this PES packet is dropped (buffer full)
	bool bPesFirst = false; // the next piece to close begins its PES packet
	bool bHdrDone = false;
	u32 u32PesTotal = 0; // 6 + PES_packet_length, 0 = unbounded
	u32 u32PesSeen = 0;  // bytes of the PES packet taken so far
	u32 u32HdrLen = 0;   // header bytes collected
	u32 u32HdrNeed = 0;  // header bytes wanted so far
	u8 au8Hdr[kPesHeaderMax] = {};
	u32 u32PesInfo = 0xFFFFFFFFu; // info word of the next piece (ES: PTS)
	// Lists and flags.
	u16 u16NextOnPid = 0;     // next open channel of the PID (index + 1), 0 = end
	std::vector<u16> filters; // indexes of the filters attached, in attach order
	bool bScrambled = false;
	bool bEos = false;
	u32 u32TsCount = 0;
	u32 u32CrcErrors = 0;
	u32 u32DropRingFull = 0;
	// Flow control: what the packets of one check would add, against the room the
	// channel had when the check began (valid while u32FlowStamp is the check's).
	u32 u32FlowStamp = 0;
	u32 u32FlowBytes = 0;
	u32 u32FlowUnits = 0;
	u32 u32FlowRoomBytes = 0;
	u32 u32FlowRoomUnits = 0;
	bool bFlowEmpty = false;
	// This channel held its port back: a release lets the port go on only once the
	// consumer has made a good share of room (see flow_release_room). Set by the
	// engine with u32BlockBytes and u32BlockUnits, the bytes and pieces of the
	// channel the consumer cannot see yet; all three under data_lock().
	bool bFlowBlocker = false;
	u32 u32BlockBytes = 0;
	u32 u32BlockUnits = 0;

	// The engine's view (lock() held): every live piece from the oldest it knows of.
	u32 pieces_live() const { return u32SnapLive + u32NumNew + u32NumHeld; }
	Piece &piece(u32 k) { return pieces[(u32SnapHead + k) % pieces.size()]; }
	// The consumer's view (data_lock() held): its acquired and pending pieces.
	Piece &cpiece(u32 k) { return pieces[(u32PieceHead + k) % pieces.size()]; }
};

// A filter's bytes as words over the first kFilterSpan section bytes, for filters
// without negate bytes (filter_prepare): a section matches when it is at least
// u32Need bytes long and its bytes equal au64Want wherever au64Care has a 1 bit.
constexpr u32 kFilterSpan = 24; // section bytes 0 to 17 are the most a filter tests
constexpr u32 kFilterWords = kFilterSpan / 8;
struct FilterWords {
	bool bUse = false;
	u32 u32Need = 0;
	u64 au64Care[kFilterWords] = {};
	u64 au64Want[kFilterWords] = {};
};

struct Filter {
	bool bExists = false;
	u32 u32Gen = 0;
	DmxFilterAttr stAttr = {};
	FilterWords stWords; // made from stAttr whenever it is set
	s32 s32Chan = -1;    // index of the channel it is attached to
};

// Sets a filter's bytes and the word form made from them (lock() held).
void filter_set_attr(Filter &f, const DmxFilterAttr &a);

struct Pcr {
	bool bExists = false;
	u32 u32Gen = 0;
	u32 u32Pid = kPidNull;
	bool bPidSet = false;
	bool bValid = false; // a PCR arrived since the PID was set
	u64 u64Pcr = 0;
	u32 hSync = 0;
	u32 u32Count = 0; // PCRs seen since the PID was set
};

struct Demux {
	bool bAttached = false;
	u32 enPortKind = 0;
	u32 u32PortIndex = 0;
	std::vector<Channel> ch;
	std::vector<Filter> flt;
	std::vector<Pcr> pcr;
	u32 u32PcrActive = 0;     // PCR channels with a PID set
	std::vector<u16> pidHead; // open channels by PID: first index + 1, 0 = none
	// Channels whose pu8LastPlAt is set in the batch being worked on.
	u16 au16LastPlSet[kMaxChannels] = {};
	u32 u32LastPlSet = 0;
	// Channels with new pieces to hand over (u32NumNew), one bit each (lock() held).
	u64 au64Touched[(kMaxChannels + 63) / 64] = {};
	// Channels with pending pieces (u32NumPend), one bit each (data_lock() held): the
	// waits for data look at these instead of every channel.
	u64 au64Ready[(kMaxChannels + 63) / 64] = {};
	void set_ready(u32 i, bool b)
	{
		const u64 bit = u64(1) << (i % 64);
		au64Ready[i / 64] = b ? au64Ready[i / 64] | bit : au64Ready[i / 64] & ~bit;
	}
};

struct PoolSlice {
	u32 u32Off;
	u32 u32Size;
};

// Most bytes the engine takes from a port's input under one lock take: three full
// batches of the DVB-CSA2 bitslice descrambler (128 packets each), about 70 KiB.
constexpr u32 kChunkMax = 3 * 128 * kPacketSize;

struct DemuxState {
	// Tables, sized at ZO_DRV_DMX_Init from the capability.
	std::vector<Port> tuner, ram, kind3, kind4;
	std::vector<Demux> dmx;
	// Pool buffer and the slices channels take from it.
	u32 u32PoolDev = 0;
	u8 *pu8PoolHost = nullptr;
	u32 u32PoolKind = 0;
	u32 u32PoolSize = kPoolDefaultSize;
	u32 u32PoolSizeNext = kPoolDefaultSize;
	std::vector<PoolSlice> poolSlices; // in offset order
	u32 aenPlacement[kChannelTypes] = {};
	// Engine.
	std::thread engine;
	bool bEngineBusy = false; // inside a buffer
	u32 u32NextPort = 0;      // round-robin position
	u64 u64Epoch = 0;         // changes at reset and Init: every wait ends
	u32 u32EosChannels = 0;   // channels with the EOS flag
	bool bDataProduced = false;
	bool bEngineStop = false;       // the engine thread is asked to end
	u32 u32HeldPorts = 0;           // ports held by flow control
	u32 u32FlowStamp = 0;           // number of the current flow check
	std::condition_variable cvWork; // input committed, port resumed, engine stop
	std::condition_variable cvIdle; // engine ran out of work
	// Waits of driver calls, on kernel wait queues so that kthread_stop ends them.
	wait_queue_head_t wqSpace =
	        __WAIT_QUEUE_HEAD_INITIALIZER(wqSpace); // input consumed, ring reset
	wait_queue_head_t wqData =
	        __WAIT_QUEUE_HEAD_INITIALIZER(wqData); // pieces completed, channel closed
	ZoSimCounters stCnt = {};
	u64 u64CcCounted = 0; // number of the last packet a channel counted a continuity error of
	std::vector<u8> scratch; // copies of a batch for further demuxes on one port
	bool bTouched = false;   // some demux has channels in au64Touched (lock() held)
	// The engine found no input and is about to wait on cvWork (input_lock() held): a
	// commit then takes lock() to wake it.
	bool bEngineWaiting = false;
};

DemuxState &dstate();

// sim_engine.cpp. With both locks held: every channel's new pieces are handed to the
// consumer, and the engine's copy of the consumer's side is brought up to date.
void pieces_publish();
// The same for one channel.
void pieces_sync(Channel &ch);
// Wakes the waiters for data when pieces were made visible since the last wake-up
// (lock() held).
void wake_data_waiters();

// lock() and input_lock(), for a driver call that changes a port's input.
class PortGuard
{
      public:
	PortGuard() : m_a(lock_hold()), m_b(input_lock()) {}
	PortGuard(const PortGuard &) = delete;
	PortGuard &operator=(const PortGuard &) = delete;

      private:
	std::unique_lock<std::mutex> m_a;
	std::lock_guard<std::mutex> m_b;
};

// Both locks, for a driver call that changes what the data calls read. New pieces
// made meanwhile (an end of stream, a dropped assembly) are handed over, and the
// waiters for data woken, before the locks go.
class ChanGuard
{
      public:
	ChanGuard() = default;
	~ChanGuard()
	{
		pieces_publish();
		wake_data_waiters();
	}
	ChanGuard(const ChanGuard &) = delete;
	ChanGuard &operator=(const ChanGuard &) = delete;

      private:
	DataGuard m_stLocks;
};

// sim_core.cpp, lock() held.
void core_set_initialised(const DmxCapability &cap);
DmxCapability core_next_capability();

// sim_port.cpp
// lock() or input_lock() held (the TS buffer calls take the latter alone; the port
// table changes with both held); nullptr when none.
Port *port_find(u32 enKind, u32 u32Index);
u32 port_count();     // all ports
Port &port_at(u32 n); // n < port_count(), in a fixed order
void ports_init(const DmxCapability &cap);
void ports_reset_input(Port &pt); // drops input and framing state; input_lock() held too
// Committed input of a port not paused (input_lock() held).
bool port_has_input(const Port &pt);

// sim_engine.cpp, lock() held.
void engine_start();
// Stops and joins the engine thread; caller does not hold lock().
void engine_stop();
// Processes len bytes of a port's input; returns the bytes taken, fewer than len only
// when flow control holds the port (*pbHeld set).
u32 engine_process(Port &pt, u8 *data, u32 len, bool *pbHeld);
// Flow control after a release on the channel (data_lock() held): true when the port
// the channel held back may go on (flow_room_made, with lock() taken after
// data_lock() is given up); see sim_engine.cpp.
bool flow_release_room(Channel &ch);
bool engine_idle();                      // no input waiting and the engine between buffers
void channel_flush_open(Channel &ch);    // completes the PES or ES packet being assembled
void channel_drop_assembly(Channel &ch); // forgets partial sections and PES
void channel_clear_data(Channel &ch);    // drops every piece and the assembly
void eos_flush_all();                    // channels with the EOS flag deliver what they assemble
// Room may have been made (a release, a close, a changed destination): ports held by
// flow control are looked at again.
void flow_room_made();

// sim_channel.cpp, lock() held.
void channels_init(const DmxCapability &cap);
void channels_destroy_all();
void demux_rebuild_pids(Demux &d);

// Destroys every port, TS buffer, channel, filter and PCR channel, with all three locks
// held.
void demux_teardown();
// demux_teardown(), then the defaults of placement, pool size and counters.
void demux_reset();

} // namespace zosim

#endif
