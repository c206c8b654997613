// Record channels of the simulated SoC: a ring buffer in device memory per channel,
// filled by the engine with whole packets of the listed PIDs (or of every PID but the
// excluded ones), as received or after descrambling, and handed out in contiguous
// stretches. Value meanings are documented in zo_sim_ext.h.

#include "sim_internal.h"
#include "zo_sim_ext.h"

#include "zo_drv_dmx.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zosim
{
namespace
{

constexpr u32 kPidNum = 0x2000;
constexpr u32 kHandleBase = 0x0A030000u;   // | demux << 8 | index
constexpr u32 kPidHandleTag = 0xA7000000u; // | table index << 16 | generation << 8 | slot
constexpr u32 kMaxPerDmx = 256;            // the index is 8 bits of the handle
constexpr u32 kMaxTable = 256;             // the table index is 8 bits of a PID handle
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr s32 kKeepWaiting = 1; // not a status: an acquire goes on waiting
static_assert(ZO_SIM_REC_PID_MAX <= 256, "PID slot is 8 bits of a PID handle");

inline u32 ts_pid(const u8 *p)
{
	return (static_cast<u32>(p[1] & 0x1F) << 8) | p[2];
}

struct PidBits {
	u8 au8[kPidNum / 8];
	bool test(u32 pid) const { return (au8[pid >> 3] >> (pid & 7)) & 1; }
	void set(u32 pid) { au8[pid >> 3] |= static_cast<u8>(1u << (pid & 7)); }
	void clear(u32 pid) { au8[pid >> 3] &= static_cast<u8>(~(1u << (pid & 7))); }
};

struct RecPid {
	bool bUsed;
	u8 u8Gen;
	u32 u32Pid;
};

struct RecChn {
	bool bUsed = false;
	u64 u64Serial = 0; // tells a re-created channel of the same handle from the old one
	u32 u32DmxId = 0;
	u32 u32Select = 0;
	bool bAfterDescr = false;
	bool bStarted = false;
	u32 u32DevAddr = 0;
	u8 *pu8Ring = nullptr;
	u32 u32BufSize = 0;
	u32 u32Cap = 0; // whole packets only
	// The consumer's side (data_lock()): the oldest recorded byte, the bytes handed
	// over from there (the acquired stretch included) and the stretch handed out at
	// u32Rd (0 = none).
	u32 u32Rd = 0;
	u32 u32Used = 0;
	u32 u32AcqLen = 0;
	// The engine's side (lock()): the next byte to write, the bytes written since the
	// last hand-over, and u32Used as it was then. A release only frees bytes, so that
	// copy can only understate the room: the engine looks again before it drops or
	// holds anything. Written bytes are handed over at the end of every buffer.
	u32 u32Wr = 0;
	u32 u32NewBytes = 0;
	u32 u32SnapUsed = 0;
	bool bTouched = false; // in g_au32Touched
	// The channel held its port back (data_lock()): its release lets the port go on.
	bool bFlowBlocker = false;
	PidBits stListed = {};
	PidBits stExcluded = {};
	RecPid astPid[ZO_SIM_REC_PID_MAX] = {};
	u32 u32PidNum = 0;
	u32 u32ExcludeNum = 0;
	u64 u64Packets = 0;
	u64 u64Dropped = 0;
	u64 u64Stretches = 0;
	u32 u32Waiters = 0;
	// Flow control: bytes the packets of the current check would add, and the room.
	u32 u32FlowStamp = 0;
	u32 u32FlowBytes = 0;
	u32 u32FlowRoom = 0;
};

// All state below is guarded by lock(), and what the acquire and release calls read
// or write by data_lock() too (see RecChn): calls that change a channel take both.
// The table is sized from the capability at the first create after a reset and never
// resized while in use, so a waiter's index stays valid; a waiter tells its channel by
// u64Serial.
std::vector<RecChn> g_astRec;
// Channels with bytes written since the last hand-over (lock() held).
std::vector<u32> g_au32Touched;
u32 g_u32DmxNum = 0;
u32 g_u32RecNum = 0;
// Table indexes of each demux's started channels, in index order: the engine looks at
// these for every packet instead of at every channel of the demux.
std::vector<std::vector<u32>> g_aStarted;
u64 g_u64Serial = 0;
u64 g_u64Dropped = 0;
// Waiters in AcquireRecData; notified on data, start, stop, destroy and reset.
DECLARE_WAIT_QUEUE_HEAD(g_wqData);

void ensure_table()
{
	if (!g_astRec.empty())
		return;
	const DmxCapability &cap = capability();
	g_u32DmxNum = cap.u32DmxNum < 256 ? cap.u32DmxNum : 256;
	g_u32RecNum = cap.u32RecChnNum < kMaxPerDmx ? cap.u32RecChnNum : kMaxPerDmx;
	while (static_cast<u64>(g_u32DmxNum) * g_u32RecNum > kMaxTable)
		g_u32RecNum--;
	g_astRec.clear();
	g_astRec.resize(static_cast<size_t>(g_u32DmxNum) * g_u32RecNum);
	g_au32Touched.clear();
	g_au32Touched.reserve(g_astRec.size());
	g_aStarted.assign(g_u32DmxNum, std::vector<u32>());
	for (std::vector<u32> &v : g_aStarted)
		v.reserve(g_u32RecNum);
}

// Index of the live record channel named by hRecChn, or kNone.
u32 find(u32 hRecChn)
{
	if ((hRecChn & 0xFFFF0000u) != kHandleBase)
		return kNone;
	const u32 u32Dmx = (hRecChn >> 8) & 0xFF, u32Idx = hRecChn & 0xFF;
	if (u32Dmx >= g_u32DmxNum || u32Idx >= g_u32RecNum)
		return kNone;
	const u32 i = u32Dmx * g_u32RecNum + u32Idx;
	return g_astRec[i].bUsed ? i : kNone;
}

// The written bytes become the consumer's, and the engine's copy of its side is
// brought up to date (both locks held).
void rec_sync(RecChn &r)
{
	r.u32Used += r.u32NewBytes;
	r.u32NewBytes = 0;
	r.u32SnapUsed = r.u32Used;
}

// Free bytes of the ring as the engine sees them (lock() held).
u32 rec_room(const RecChn &r)
{
	return r.u32Cap - r.u32SnapUsed - r.u32NewBytes;
}

// rec_room after a look at the consumer's side (lock() held, not data_lock()).
u32 rec_room_now(RecChn &r)
{
	std::lock_guard<std::mutex> g(data_lock());
	rec_sync(r);
	return rec_room(r);
}

// Writes one packet into the ring, or drops it when it does not fit.
void ring_put(RecChn &r, const u8 *pkt)
{
	if (rec_room(r) < kPacketSize && rec_room_now(r) < kPacketSize) {
		r.u64Dropped++;
		g_u64Dropped++;
		return;
	}
	std::memcpy(r.pu8Ring + r.u32Wr, pkt, kPacketSize);
	r.u32Wr += kPacketSize;
	if (r.u32Wr == r.u32Cap)
		r.u32Wr = 0;
	r.u32NewBytes += kPacketSize;
	r.u64Packets++;
	if (!r.bTouched) {
		r.bTouched = true;
		g_au32Touched.push_back(static_cast<u32>(&r - g_astRec.data()));
	}
}

bool wanted(const RecChn &r, u32 u32Pid)
{
	if (r.stExcluded.test(u32Pid))
		return false;
	return r.u32Select == ZO_SIM_REC_SELECT_ALL_BUT_EXCLUDED || r.stListed.test(u32Pid);
}

void set_started(RecChn &r, bool bStarted)
{
	if (r.bStarted == bStarted)
		return;
	r.bStarted = bStarted;
	flow_room_made();
	const u32 u32Index = static_cast<u32>(&r - g_astRec.data());
	// The demux's started list stays in index order: shifted by one place either way.
	std::vector<u32> &v = g_aStarted[r.u32DmxId];
	u32 k = 0;
	while (k < v.size() && v[k] < u32Index)
		k++;
	if (bStarted) {
		v.push_back(u32Index);
		for (u32 j = static_cast<u32>(v.size()) - 1; j > k; j--)
			v[j] = v[j - 1];
		v[k] = u32Index;
	} else {
		for (u32 j = k; j + 1 < v.size(); j++)
			v[j] = v[j + 1];
		v.pop_back();
	}
	wake_up(&g_wqData);
}

// Init and handle test shared by the channel operations, lock() or data_lock() held.
s32 check(u32 hRecChn, u32 *pu32Index)
{
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	*pu32Index = find(hRecChn);
	return *pu32Index == kNone ? ZO_SIM_E_BAD_HANDLE : 0;
}

// The channel at u32Index if it is still the one with u64Serial, else null (destroyed,
// re-created or reset while a caller waited).
RecChn *same_channel(u32 u32Index, u64 u64Serial)
{
	if (u32Index >= g_astRec.size())
		return nullptr;
	RecChn &r = g_astRec[u32Index];
	return r.bUsed && r.u64Serial == u64Serial ? &r : nullptr;
}

} // namespace

// ---- hooks of the engine (lock() held) ----

bool record_active(u32 u32DmxId)
{
	return u32DmxId < g_aStarted.size() && !g_aStarted[u32DmxId].empty();
}

void record_packet(u32 u32DmxId, const u8 *pkt, bool bDescrambled)
{
	sim_assert_held(lock());
	if (!record_active(u32DmxId))
		return;
	const u32 u32Pid = ts_pid(pkt);
	for (u32 i : g_aStarted[u32DmxId]) {
		RecChn &r = g_astRec[i];
		if (r.bAfterDescr == bDescrambled && wanted(r, u32Pid))
			ring_put(r, pkt);
	}
}

bool record_flow_charge(u32 u32DmxId, u32 u32Pid, u32 u32Stamp)
{
	sim_assert_held(lock());
	if (!record_active(u32DmxId))
		return true;
	for (u32 i : g_aStarted[u32DmxId]) {
		RecChn &r = g_astRec[i];
		if (!wanted(r, u32Pid))
			continue;
		if (r.u32FlowStamp != u32Stamp) {
			r.u32FlowStamp = u32Stamp;
			r.u32FlowRoom = rec_room(r);
			r.u32FlowBytes = 0;
		}
		r.u32FlowBytes += kPacketSize;
		if (r.u32FlowBytes <= r.u32FlowRoom)
			continue;
		// Short on the engine's copy: the port is held only on what the consumer's
		// side shows, and the consumer's next release lets it go on.
		std::lock_guard<std::mutex> g(data_lock());
		rec_sync(r);
		r.u32FlowRoom = rec_room(r);
		if (r.u32FlowBytes <= r.u32FlowRoom)
			continue;
		r.bFlowBlocker = true;
		return false;
	}
	return true;
}

bool record_touched()
{
	sim_assert_held(lock());
	return !g_au32Touched.empty();
}

void record_publish()
{
	sim_assert_held(lock());
	sim_assert_held(data_lock());
	bool bWake = false;
	for (u32 i : g_au32Touched) {
		RecChn &r = g_astRec[i];
		r.bTouched = false;
		rec_sync(r);
		bWake |= r.u32Waiters > 0;
	}
	g_au32Touched.clear();
	if (bWake)
		wake_up(&g_wqData);
}

void record_reset()
{
	sim_assert_held(lock());
	for (RecChn &r : g_astRec) {
		if (r.bUsed && r.u32DevAddr)
			mem_free(r.u32DevAddr);
	}
	g_astRec.clear();
	g_au32Touched.clear();
	g_aStarted.clear();
	g_u32DmxNum = 0;
	g_u32RecNum = 0;
	g_u64Dropped = 0;
	wake_up(&g_wqData);
}

} // namespace zosim

using namespace zosim;

// ---- driver entry points ----

extern "C" s32 ZO_DRV_DMX_CreateRecChn(const DmxRecAttr *pstAttr, u32 *phRecChn, DmxBufDesc *pstBuf,
                                       u32 u32Reserved)
{
	(void)u32Reserved;
	if (s32 st = fault("ZO_DRV_DMX_CreateRecChn"))
		return st;
	DataGuard guard;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	if (!pstAttr || !phRecChn || !pstBuf)
		return ZO_SIM_E_INVALID;
	ensure_table();
	const u32 u32Select = pstAttr->au32RecOption[ZO_SIM_REC_OPT_SELECT];
	const u32 u32Stage = pstAttr->au32RecOption[ZO_SIM_REC_OPT_STAGE];
	if (pstAttr->u32DmxId >= g_u32DmxNum || pstAttr->u32RecBufSize < kPacketSize ||
	    u32Select > ZO_SIM_REC_SELECT_ALL_BUT_EXCLUDED ||
	    u32Stage > ZO_SIM_REC_STAGE_DESCRAMBLED)
		return ZO_SIM_E_INVALID;
	for (u32 k = 0; k < g_u32RecNum; k++) {
		const u32 i = pstAttr->u32DmxId * g_u32RecNum + k;
		RecChn &r = g_astRec[i];
		if (r.bUsed)
			continue;
		u32 u32DevAddr = 0, enKind = 0;
		u8 *pu8Host = nullptr;
		if (s32 st = mem_alloc(ZO_SIM_BUF_RECORD, pstAttr->u32RecBufSize, &u32DevAddr,
		                       &pu8Host, &enKind))
			return st;
		reinit(r);
		r.bUsed = true;
		r.u64Serial = ++g_u64Serial;
		r.u32DmxId = pstAttr->u32DmxId;
		r.u32Select = u32Select;
		r.bAfterDescr = u32Stage == ZO_SIM_REC_STAGE_DESCRAMBLED;
		r.u32DevAddr = u32DevAddr;
		r.pu8Ring = pu8Host;
		r.u32BufSize = pstAttr->u32RecBufSize;
		r.u32Cap = pstAttr->u32RecBufSize / kPacketSize * kPacketSize;
		*phRecChn = kHandleBase | (pstAttr->u32DmxId << 8) | k;
		pstBuf->pu8VirAddr = nullptr;
		pstBuf->u32DevAddr = u32DevAddr;
		pstBuf->u32Size = pstAttr->u32RecBufSize;
		pstBuf->enMapKind = enKind;
		return 0;
	}
	return ZO_SIM_E_NO_RESOURCE;
}

extern "C" s32 ZO_DRV_DMX_DestroyRecChn(u32 hRecChn)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyRecChn"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	set_started(r, false);
	mem_free(r.u32DevAddr);
	reinit(r);
	wake_up(&g_wqData);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AddRecPid(u32 hRecChn, u32 u32Pid, u32 *phChannel, u32 u32Reserved)
{
	(void)u32Reserved;
	if (s32 st = fault("ZO_DRV_DMX_AddRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	if (!phChannel || u32Pid >= kPidNum)
		return ZO_SIM_E_INVALID;
	if (r.stListed.test(u32Pid))
		return ZO_SIM_E_BAD_STATE;
	for (u32 s = 0; s < ZO_SIM_REC_PID_MAX; s++) {
		RecPid &p = r.astPid[s];
		if (p.bUsed)
			continue;
		p.bUsed = true;
		p.u8Gen = static_cast<u8>(p.u8Gen == 255 ? 1 : p.u8Gen + 1);
		p.u32Pid = u32Pid;
		r.stListed.set(u32Pid);
		r.u32PidNum++;
		*phChannel =
		        kPidHandleTag | (u32Index << 16) | (static_cast<u32>(p.u8Gen) << 8) | s;
		return 0;
	}
	return ZO_SIM_E_NO_RESOURCE;
}

extern "C" s32 ZO_DRV_DMX_DelRecPid(u32 hRecChn, u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_DelRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	const u32 s = hChannel & 0xFF;
	if ((hChannel & 0xFF000000u) != kPidHandleTag || ((hChannel >> 16) & 0xFF) != u32Index ||
	    s >= ZO_SIM_REC_PID_MAX)
		return ZO_SIM_E_BAD_HANDLE;
	RecPid &p = r.astPid[s];
	if (!p.bUsed || p.u8Gen != ((hChannel >> 8) & 0xFF))
		return ZO_SIM_E_BAD_HANDLE;
	p.bUsed = false;
	r.stListed.clear(p.u32Pid);
	r.u32PidNum--;
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DelAllRecPid(u32 hRecChn)
{
	if (s32 st = fault("ZO_DRV_DMX_DelAllRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	for (RecPid &p : r.astPid)
		p.bUsed = false;
	r.stListed = PidBits{};
	r.u32PidNum = 0;
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AddExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_AddExcludeRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	if (u32Pid >= kPidNum)
		return ZO_SIM_E_INVALID;
	if (!r.stExcluded.test(u32Pid)) {
		r.stExcluded.set(u32Pid);
		r.u32ExcludeNum++;
	}
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DelExcludeRecPid(u32 hRecChn, u32 u32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_DelExcludeRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	if (u32Pid >= kPidNum)
		return ZO_SIM_E_INVALID;
	if (!r.stExcluded.test(u32Pid))
		return ZO_SIM_E_BAD_STATE;
	r.stExcluded.clear(u32Pid);
	r.u32ExcludeNum--;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DelAllExcludeRecPid(u32 hRecChn)
{
	if (s32 st = fault("ZO_DRV_DMX_DelAllExcludeRecPid"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	r.stExcluded = PidBits{};
	r.u32ExcludeNum = 0;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_StartRecChn(u32 hRecChn)
{
	if (s32 st = fault("ZO_DRV_DMX_StartRecChn"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	set_started(r, true);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_StopRecChn(u32 hRecChn)
{
	if (s32 st = fault("ZO_DRV_DMX_StopRecChn"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	set_started(r, false);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AcquireRecData(u32 hRecChn, DmxRecData *pstData, u32 u32TimeoutMs,
                                         u32 u32Reserved)
{
	(void)u32Reserved;
	if (s32 st = fault("ZO_DRV_DMX_AcquireRecData"))
		return st;
	std::unique_lock<std::mutex> lk(data_lock());
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	if (!pstData)
		return ZO_SIM_E_INVALID;
	if (r.u32AcqLen != 0)
		return ZO_SIM_E_BAD_STATE;
	const u64 u64Serial = r.u64Serial;
	const bool bStartedAtCall = r.bStarted;
	r.u32Waiters++;
	s32 s32Status = kKeepWaiting;
	bool bGone = false;
	// Decides the outcome, or that the wait goes on; bTimedOut once the time is up.
	auto decide = [&](bool bTimedOut) {
		RecChn *c = same_channel(u32Index, u64Serial);
		if (!c) {
			bGone = true; // its waiter count went with it
			s32Status = ZO_SIM_E_BAD_HANDLE;
			return true;
		}
		if (c->u32AcqLen != 0) {
			s32Status = ZO_SIM_E_BAD_STATE; // another caller acquired meanwhile
		} else if (c->bStarted && c->u32Used > 0) {
			const u32 u32ToEnd = c->u32Cap - c->u32Rd;
			c->u32AcqLen = c->u32Used < u32ToEnd ? c->u32Used : u32ToEnd;
			pstData->pu8Data = nullptr;
			pstData->u32DevAddr = c->u32DevAddr + c->u32Rd;
			pstData->u32Len = c->u32AcqLen;
			s32Status = 0;
		} else if (bStartedAtCall && !c->bStarted) {
			s32Status = DMX_E_NOT_STARTED; // stopped during the wait
		} else if (bTimedOut) {
			s32Status = c->bStarted ? DMX_E_TIMEOUT : DMX_E_NOT_STARTED;
		}
		return s32Status != kKeepWaiting;
	};
	// A wait that a stopping kernel thread ends early answers as its time-out would.
	if (!wait_ms(lk, g_wqData, u32TimeoutMs, [&] { return decide(false); }))
		decide(true);
	if (!bGone)
		g_astRec[u32Index].u32Waiters--;
	return s32Status;
}

extern "C" s32 ZO_DRV_DMX_ReleaseRecData(u32 hRecChn, const DmxRecData *pstData)
{
	if (s32 st = fault("ZO_DRV_DMX_ReleaseRecData"))
		return st;
	bool bRoom = false;
	{
		std::lock_guard<std::mutex> lk(data_lock());
		u32 u32Index = 0;
		if (s32 st = check(hRecChn, &u32Index))
			return st;
		RecChn &r = g_astRec[u32Index];
		if (!pstData)
			return ZO_SIM_E_INVALID;
		if (r.u32AcqLen == 0 || pstData->u32DevAddr != r.u32DevAddr + r.u32Rd ||
		    pstData->u32Len != r.u32AcqLen)
			return ZO_SIM_E_BAD_RELEASE;
		r.u32Rd += r.u32AcqLen;
		if (r.u32Rd == r.u32Cap)
			r.u32Rd = 0;
		r.u32Used -= r.u32AcqLen;
		r.u32AcqLen = 0;
		r.u64Stretches++;
		bRoom = r.bFlowBlocker;
		r.bFlowBlocker = false;
		if (r.u32Waiters > 0)
			wake_up(&g_wqData);
	}
	if (bRoom) {
		auto guard = lock_hold();
		flow_room_made();
	}
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetRecBufferStatus(u32 hRecChn, DmxRecBufStatus *pstStatus)
{
	if (s32 st = fault("ZO_DRV_DMX_GetRecBufferStatus"))
		return st;
	DataGuard guard;
	u32 u32Index = 0;
	if (s32 st = check(hRecChn, &u32Index))
		return st;
	RecChn &r = g_astRec[u32Index];
	if (!pstStatus)
		return ZO_SIM_E_INVALID;
	pstStatus->u32BufSize = r.u32Cap;
	pstStatus->u32UsedSize = r.u32Used;
	return 0;
}

// ---- introspection ----

extern "C" s32 zo_sim_rec_info(u32 hRecChn, ZoSimRecInfo *pstInfo)
{
	DataGuard guard;
	const u32 i = find(hRecChn);
	if (i == kNone)
		return ZO_SIM_E_BAD_HANDLE;
	if (!pstInfo)
		return ZO_SIM_E_INVALID;
	const RecChn &r = g_astRec[i];
	ZoSimRecInfo info = {};
	info.u32DmxId = r.u32DmxId;
	info.u32Select = r.u32Select;
	info.u32Stage = r.bAfterDescr ? ZO_SIM_REC_STAGE_DESCRAMBLED : ZO_SIM_REC_STAGE_RECEIVED;
	info.bStarted = r.bStarted;
	info.u32BufSize = r.u32BufSize;
	info.u32Capacity = r.u32Cap;
	info.u32Used = r.u32Used + r.u32NewBytes;
	info.u32AcquiredLen = r.u32AcqLen;
	info.u32PidNum = r.u32PidNum;
	info.u32ExcludeNum = r.u32ExcludeNum;
	info.u64Packets = r.u64Packets;
	info.u64Dropped = r.u64Dropped;
	info.u64Stretches = r.u64Stretches;
	info.u32Waiters = r.u32Waiters;
	*pstInfo = info;
	return 0;
}

extern "C" u32 zo_sim_rec_live(void)
{
	DataGuard guard;
	u32 n = 0;
	for (const RecChn &r : g_astRec)
		n += r.bUsed ? 1 : 0;
	return n;
}

extern "C" u32 zo_sim_rec_stretches_acquired(void)
{
	DataGuard guard;
	u32 n = 0;
	for (const RecChn &r : g_astRec)
		n += r.bUsed && r.u32AcqLen != 0 ? 1 : 0;
	return n;
}

extern "C" u64 zo_sim_rec_dropped(void)
{
	auto guard = lock_hold();
	return g_u64Dropped;
}
