// Frame, ports and TS buffers of the simulated demux: ZO_DRV_DMX_Init, the
// capability and pool queries, port attributes and counters, attachment of
// demuxes to ports, TS buffers of RAM ports (grant, commit, reset, status), feeds
// of the other ports from memory, pause/resume and drain.
#include "sim_demux.h"

#include "zo_drv_dmx.h"

#include <algorithm>
#include <cstring>

namespace zosim
{

// ---- input ring ------------------------------------------------------------------

void InputRing::reset()
{
	// pu8Base and u32Size stay as they are, so the ring can be filled again at once. A grant still
	// out is given up, and a commit that comes after does nothing.
	a0 = a1 = b1 = 0;
	bWrapped = false;
	bGrant = false;
	u32GrantOff = u32GrantLen = 0;
}

// Input lies in one stretch [a0, a1), or, once bWrapped, in a second one [0, b1) below it that is
// read afterwards. A grant is one contiguous piece of exactly len bytes: it changes no input, only
// notes where the bytes may be written until commit adds them. A failed call also gives up the
// earlier grant.
bool InputRing::grant(u32 len)
{
	bGrant = false; // an earlier grant that was never committed is given up
	if (len == 0 || len > u32Size)
		return false;
	// An empty ring starts again at offset 0, or a large request could never be met: with u32Size
	// 1000 and a0 = a1 = 700, a request for 800 fits neither the 300 bytes after a1 nor the 700
	// before a0.
	if (a0 == a1 && !bWrapped)
		a0 = a1 = 0;
	u32 off;
	bool inB;
	if (!bWrapped) {
		// The tail is tried first, then the front. With u32Size 1000, a0 = 400 and a1 = 900, a
		// request for 300 does not fit the 100 bytes of tail, so it goes to offset 0; the tail is
		// then left unused until the first stretch is consumed.
		if (u32Size - a1 >= len) {
			off = a1;
			inB = false;
		} else if (a0 >= len) {
			off = 0;
			inB = true;
		} else {
			return false;
		}
	} else {
		// While wrapped, only the gap from b1 up to a0 is free. Writing past a1 would put bytes in
		// the first stretch that are newer than those at [0, b1), and so break the order.
		if (a0 - b1 < len)
			return false;
		off = b1;
		inB = true;
	}
	bGrant = true;
	u32GrantOff = off;
	u32GrantLen = len;
	bGrantInB = inB;
	return true;
}

// Like grant, but takes whatever contiguous room there is, up to want, and returns its length. 0
// means that want was 0 or the ring is full. A caller with more to write commits and asks again.
u32 InputRing::grant_upto(u32 want)
{
	bGrant = false;
	if (want == 0)
		return 0;
	if (a0 == a1 && !bWrapped)
		a0 = a1 = 0;
	u32 off;
	u32 room;
	bool inB;
	if (!bWrapped) {
		// The tail is used to its last byte before the front is taken, so a ring filled only
		// through this function wraps with a1 equal to u32Size and leaves no gap.
		if (u32Size > a1) {
			off = a1;
			room = u32Size - a1;
			inB = false;
		} else {
			off = 0;
			room = a0;
			inB = true;
		}
	} else {
		off = b1;
		room = a0 - b1;
		inB = true;
	}
	if (room == 0)
		return 0;
	bGrant = true;
	u32GrantOff = off;
	u32GrantLen = std::min(room, want);
	bGrantInB = inB;
	return u32GrantLen;
}

// Turns len bytes of the grant, beginning start bytes into it, into input. consume may have run
// since the grant was made, so the stretch they join is decided from the ring as it stands now.
// The caller has checked that start + len lies within the grant.
void InputRing::commit(u32 start, u32 len)
{
	if (!bGrant)
		return;
	bGrant = false;
	if (len == 0)
		return;
	// The valid bytes move to the front of the grant, since a stretch cannot have a hole. Source
	// and target can overlap, hence memmove.
	if (start)
		std::memmove(pu8Base + u32GrantOff, pu8Base + u32GrantOff + start, len);
	if (!bGrantInB) {
		a1 += len;
	} else if (bWrapped) {
		b1 += len;
	} else if (a0 == a1) {
		// Everything before was consumed meanwhile: the new bytes are all there is.
		a0 = 0;
		a1 = len;
	} else {
		bWrapped = true;
		b1 = len;
	}
}

// Shows only the first stretch. An empty first stretch means an empty ring, because consume puts
// the second one in its place as soon as the first runs out.
bool InputRing::peek(u32 *off, u32 *len)
{
	if (a1 == a0)
		return false;
	*off = a0;
	*len = a1 - a0;
	return true;
}

// Takes n bytes from the front of the stretch that peek showed; n must not exceed the length it
// gave.
void InputRing::consume(u32 n)
{
	a0 += n;
	if (a0 != a1)
		return;
	// The second stretch becomes the first: a0 = a1 = 900 with b1 = 300 turns into [0, 300).
	// Without this, peek would report no input while 300 bytes wait.
	if (bWrapped) {
		a0 = 0;
		a1 = b1;
		b1 = 0;
		bWrapped = false;
		bGrantInB = false; // a grant after the old [0, b1) now extends [a0, a1)
	}
}

// ---- ports -------------------------------------------------------------------------

namespace
{

constexpr u32 kPortModeMax = 15;
constexpr u32 kTunerDefaultMode = 0;
constexpr u32 kRamDefaultMode = 1;
constexpr u32 kMinTsBufSize = kPacketSize;

// Starts the port from a fresh record, so counters, pause state and feed memory of an earlier use
// are gone.
void port_setup(Port &pt, u32 kind, u32 index, u32 mode)
{
	reinit(pt);
	pt.enKind = kind;
	pt.u32Index = index;
	pt.stAttr.enPortMode = mode;
	pt.cc.assign(kPidCount, 0);
}

// An unknown kind gives null, which port_find passes on, so that driver calls can answer a bad
// kind with an invalid-argument status.
std::vector<Port> *port_table(u32 enKind)
{
	DemuxState &S = dstate();
	switch (enKind) {
	case DMX_PORT_KIND_TUNER:
		return &S.tuner;
	case DMX_PORT_KIND_RAM:
		return &S.ram;
	case DMX_PORT_KIND_3:
		return &S.kind3;
	case DMX_PORT_KIND_4:
		return &S.kind4;
	default:
		return nullptr;
	}
}

// Does nothing without a TS buffer, so it can be run over ports of every kind. With one, lock()
// and input_lock() must both be held, as ports_reset_input checks. The caller wakes the waiters
// afterwards.
void tsbuf_destroy(Port &pt)
{
	if (!pt.bTsBuf)
		return;
	mem_free(pt.u32TsDev);
	pt.bTsBuf = false;
	pt.u32TsDev = 0;
	pt.u32TsSize = 0;
	// The ring forgets its base and size along with its contents, since the memory behind it has
	// just been freed.
	pt.stRing = InputRing();
	ports_reset_input(pt);
}

// Common entry of the TS buffer calls: the RAM port with a TS buffer, or a status.
s32 tsbuf_port(u32 u32PortIndex, Port **ppt)
{
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Port *pt = port_find(DMX_PORT_KIND_RAM, u32PortIndex);
	if (!pt)
		return ZO_SIM_E_INVALID;
	if (!pt->bTsBuf)
		return ZO_SIM_E_BAD_HANDLE;
	*ppt = pt;
	return 0;
}

// Some port not paused has input (lock() held, input_lock() not).
bool any_work()
{
	std::lock_guard<std::mutex> g(input_lock());
	for (u32 i = 0; i < port_count(); i++) {
		if (port_has_input(port_at(i)))
			return true;
	}
	return false;
}

s32 port_attr_get(u32 kind, u32 index, DmxPortAttr *pstAttr)
{
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Port *pt = port_find(kind, index);
	if (!pt)
		return ZO_SIM_E_INVALID;
	*pstAttr = pt->stAttr;
	return 0;
}

// The mode is checked before anything is stored, so a refused call leaves the old attributes
// whole. Input already in the port is not touched.
s32 port_attr_set(u32 kind, u32 index, const DmxPortAttr *pstAttr)
{
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Port *pt = port_find(kind, index);
	if (!pt || pstAttr->enPortMode > kPortModeMax)
		return ZO_SIM_E_INVALID;
	pt->stAttr = *pstAttr;
	return 0;
}

} // namespace

DemuxState &dstate()
{
	// Allocated at the first call and never deleted, so the state outlives the destructors of
	// static objects at program exit.
	static DemuxState *s = new DemuxState;
	return *s;
}

// The pointer leads into a vector that ports_init and demux_teardown empty. It must not be kept
// over a wait that releases the lock: callers look the port up again.
Port *port_find(u32 enKind, u32 u32Index)
{
	sim_assert_held_either(lock(), input_lock());
	std::vector<Port> *t = port_table(enKind);
	if (!t || u32Index >= t->size())
		return nullptr;
	return &(*t)[u32Index];
}

u32 port_count()
{
	DemuxState &S = dstate();
	return u32(S.tuner.size() + S.ram.size() + S.kind3.size() + S.kind4.size());
}

// Numbers all ports in one row: tuner, RAM, kind 3, kind 4. With 4 tuner and 2 RAM ports, n = 5
// passes the tuners, becomes 1 and names the second RAM port.
Port &port_at(u32 n)
{
	DemuxState &S = dstate();
	for (std::vector<Port> *t : { &S.tuner, &S.ram, &S.kind3, &S.kind4 }) {
		if (n < t->size())
			return (*t)[n];
		n -= u32(t->size());
	}
	return S.tuner[0]; // not reached for n < port_count()
}

bool port_has_input(const Port &pt)
{
	return !pt.bPaused && pt.stRing.used();
}

// Empties the port's input but keeps its buffer, attributes, attachments and packet counters.
void ports_reset_input(Port &pt)
{
	sim_assert_held(lock());
	sim_assert_held(input_lock());
	pt.stRing.reset();
	pt.u32StageLen = 0;
	pt.bInSync = true;
	std::fill(pt.cc.begin(), pt.cc.end(), 0);
	// Tells waiting grant calls that the ring they wait on was reset; they end with a bad-state
	// status instead of taking room in the new contents.
	pt.u64Generation++;
	flow_room_made();
}

// Rebuilds the port tables to the sizes in cap. Pointers and attachment masks from before do not
// survive.
void ports_init(const DmxCapability &cap)
{
	DemuxState &S = dstate();
	// The buffers go first: once the tables are cleared, their device addresses would be lost and
	// the memory could not be freed.
	for (u32 i = 0; i < port_count(); i++)
		tsbuf_destroy(port_at(i));
	S.tuner.clear();
	S.tuner.resize(cap.u32TunerPortNumA + cap.u32TunerPortNumB);
	for (u32 i = 0; i < S.tuner.size(); i++)
		port_setup(S.tuner[i], DMX_PORT_KIND_TUNER, i, kTunerDefaultMode);
	S.ram.clear();
	S.ram.resize(cap.u32RamPortNum);
	for (u32 i = 0; i < S.ram.size(); i++) {
		port_setup(S.ram[i], DMX_PORT_KIND_RAM, i, kRamDefaultMode);
		S.ram[i].bFlow = true; // fed from memory: nothing needs to be lost
	}
	S.kind3.clear();
	S.kind3.resize(cap.u32PortKind3Num);
	for (u32 i = 0; i < S.kind3.size(); i++)
		port_setup(S.kind3[i], DMX_PORT_KIND_3, i, kTunerDefaultMode);
	S.kind4.clear();
	S.kind4.resize(cap.u32PortKind4Num);
	for (u32 i = 0; i < S.kind4.size(); i++)
		port_setup(S.kind4[i], DMX_PORT_KIND_4, i, kTunerDefaultMode);
	S.u32NextPort = 0;
	S.u32HeldPorts = 0;
}

// Shared by init and reset. The pool size settings and the counters are left alone, because init
// still reads u32PoolSizeNext after this call.
void demux_teardown()
{
	DemuxState &S = dstate();
	channels_destroy_all();
	for (u32 i = 0; i < port_count(); i++)
		tsbuf_destroy(port_at(i));
	S.tuner.clear();
	S.ram.clear();
	S.kind3.clear();
	S.kind4.clear();
	S.dmx.clear();
	if (S.u32PoolDev)
		mem_free(S.u32PoolDev);
	S.u32PoolDev = 0;
	S.pu8PoolHost = nullptr;
	S.poolSlices.clear();
	S.u32EosChannels = 0;
	S.u32HeldPorts = 0;
	// Every wait in progress ends: what it waited for is gone.
	S.u64Epoch++;
	// The epoch changes before the wake-ups, so a woken waiter already sees that its objects are
	// gone.
	wake_up(&S.wqSpace);
	wake_up(&S.wqData);
	S.cvIdle.notify_all();
}

// Goes further than the teardown in an init: pool sizes, buffer placement and counters also return
// to their defaults.
void demux_reset()
{
	DemuxState &S = dstate();
	demux_teardown();
	S.u32PoolSize = kPoolDefaultSize;
	S.u32PoolSizeNext = kPoolDefaultSize;
	for (u32 &p : S.aenPlacement)
		p = ZO_SIM_PLACE_OWN;
	S.stCnt = ZoSimCounters();
}

} // namespace zosim

using namespace zosim;

// ---- frame ---------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_Init(void)
{
	if (s32 st = fault("ZO_DRV_DMX_Init"))
		return st;
	ChanGuard g;
	std::lock_guard<std::mutex> ig(input_lock());
	DemuxState &S = dstate();
	// A re-initialised driver starts empty: every object of the previous run goes.
	record_reset();
	descr_reset();
	demux_teardown();
	// The capability is kept by value, and the same copy sizes the ports and the channels and is
	// put in force below.
	const DmxCapability cap = core_next_capability();
	u32 dev = 0;
	u8 *host = nullptr;
	u32 kind = 0;
	// The pool comes before the ports and channels, so a failed allocation returns before any of
	// them is built.
	if (s32 st = mem_alloc(ZO_SIM_BUF_POOL, S.u32PoolSizeNext, &dev, &host, &kind))
		return st;
	S.u32PoolDev = dev;
	S.pu8PoolHost = host;
	S.u32PoolKind = kind;
	S.u32PoolSize = S.u32PoolSizeNext;
	core_set_initialised(cap);
	ports_init(cap);
	channels_init(cap);
	engine_start();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetCapability(DmxCapability *pstCap)
{
	if (s32 st = fault("ZO_DRV_DMX_GetCapability"))
		return st;
	if (!pstCap)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	*pstCap = capability();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetPoolBufAddr(DmxBufDesc *pstBuf)
{
	if (s32 st = fault("ZO_DRV_DMX_GetPoolBufAddr"))
		return st;
	if (!pstBuf)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const DemuxState &S = dstate();
	// No host address is handed out: the caller gets the device address and the mapping kind.
	pstBuf->pu8VirAddr = nullptr;
	pstBuf->u32DevAddr = S.u32PoolDev;
	pstBuf->u32Size = S.u32PoolSize;
	pstBuf->enMapKind = S.u32PoolKind;
	return 0;
}

// ---- ports -----------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_AttachPort(u32 u32DmxId, u32 enPortKind, u32 u32PortIndex)
{
	if (s32 st = fault("ZO_DRV_DMX_AttachPort"))
		return st;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	Port *pt = port_find(enPortKind, u32PortIndex);
	// Both arguments are checked before the old attachment is touched, so a refused call leaves
	// the demux where it was.
	if (u32DmxId >= S.dmx.size() || !pt)
		return ZO_SIM_E_INVALID;
	Demux &d = S.dmx[u32DmxId];
	if (d.bAttached) {
		// Moving a demux to another port: it leaves the old one.
		if (Port *old = port_find(d.enPortKind, d.u32PortIndex))
			old->u32DmxMask &= ~(1u << u32DmxId);
	}
	d.bAttached = true;
	d.enPortKind = enPortKind;
	d.u32PortIndex = u32PortIndex;
	// Set after the old port's bit was cleared, so attaching a demux again to the port it already
	// has leaves the bit set.
	pt->u32DmxMask |= 1u << u32DmxId;
	flow_room_made(); // the ports' destinations changed
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DetachPort(u32 u32DmxId)
{
	if (s32 st = fault("ZO_DRV_DMX_DetachPort"))
		return st;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	if (u32DmxId >= S.dmx.size())
		return ZO_SIM_E_INVALID;
	Demux &d = S.dmx[u32DmxId];
	if (!d.bAttached)
		return ZO_SIM_E_BAD_STATE;
	if (Port *pt = port_find(d.enPortKind, d.u32PortIndex))
		pt->u32DmxMask &= ~(1u << u32DmxId);
	d.bAttached = false;
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetPortId(u32 u32DmxId, u32 *penPortKind, u32 *pu32PortIndex)
{
	if (s32 st = fault("ZO_DRV_DMX_GetPortId"))
		return st;
	if (!penPortKind || !pu32PortIndex)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	if (u32DmxId >= S.dmx.size())
		return ZO_SIM_E_INVALID;
	const Demux &d = S.dmx[u32DmxId];
	// A demux without a port is a bad state, not a bad argument, and leaves both outputs
	// unwritten.
	if (!d.bAttached)
		return ZO_SIM_E_BAD_STATE;
	*penPortKind = d.enPortKind;
	*pu32PortIndex = d.u32PortIndex;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_TunerPortGetAttr(u32 u32PortIndex, DmxPortAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_TunerPortGetAttr"))
		return st;
	return port_attr_get(DMX_PORT_KIND_TUNER, u32PortIndex, pstAttr);
}

extern "C" s32 ZO_DRV_DMX_TunerPortSetAttr(u32 u32PortIndex, const DmxPortAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_TunerPortSetAttr"))
		return st;
	return port_attr_set(DMX_PORT_KIND_TUNER, u32PortIndex, pstAttr);
}

extern "C" s32 ZO_DRV_DMX_RamPortGetAttr(u32 u32PortIndex, DmxPortAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_RamPortGetAttr"))
		return st;
	return port_attr_get(DMX_PORT_KIND_RAM, u32PortIndex, pstAttr);
}

extern "C" s32 ZO_DRV_DMX_RamPortSetAttr(u32 u32PortIndex, const DmxPortAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_RamPortSetAttr"))
		return st;
	return port_attr_set(DMX_PORT_KIND_RAM, u32PortIndex, pstAttr);
}

extern "C" s32 ZO_DRV_DMX_TunerPortGetPacketNum(u32 u32PortIndex, u32 *pu32PacketNum,
                                                u32 *pu32ExtraNum)
{
	if (s32 st = fault("ZO_DRV_DMX_TunerPortGetPacketNum"))
		return st;
	if (!pu32PacketNum || !pu32ExtraNum)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const Port *pt = port_find(DMX_PORT_KIND_TUNER, u32PortIndex);
	if (!pt)
		return ZO_SIM_E_INVALID;
	*pu32PacketNum = pt->u32Packets;
	*pu32ExtraNum = pt->u32Extra;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_RamPortGetPacketNum(u32 u32PortIndex, u32 *pu32PacketNum)
{
	if (s32 st = fault("ZO_DRV_DMX_RamPortGetPacketNum"))
		return st;
	if (!pu32PacketNum)
		return ZO_SIM_E_INVALID;
	auto g = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const Port *pt = port_find(DMX_PORT_KIND_RAM, u32PortIndex);
	if (!pt)
		return ZO_SIM_E_INVALID;
	*pu32PacketNum = pt->u32Packets;
	return 0;
}

// ---- TS buffers ----------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_CreateTSBuffer(u32 u32PortIndex, const DmxTsBufAttr *pstAttr,
                                         DmxBufDesc *pstBuf, u32 u32Reserved)
{
	if (s32 st = fault("ZO_DRV_DMX_CreateTSBuffer"))
		return st;
	if (!pstAttr || !pstBuf || u32Reserved != 0)
		return ZO_SIM_E_INVALID;
	PortGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Port *pt = port_find(DMX_PORT_KIND_RAM, u32PortIndex);
	// The size must hold at least one packet but need not be a multiple of 188.
	if (!pt || pstAttr->u32TsBufSize < kMinTsBufSize || pstAttr->u32TsBufSize > kMaxBufSize)
		return ZO_SIM_E_INVALID;
	if (pt->bTsBuf)
		return ZO_SIM_E_BAD_STATE;
	u32 dev = 0;
	u8 *host = nullptr;
	u32 kind = 0;
	// Memory is taken before the port changes, so a failure leaves the port without a buffer and
	// otherwise as it was.
	if (s32 st = mem_alloc(ZO_SIM_BUF_TSBUF, pstAttr->u32TsBufSize, &dev, &host, &kind))
		return st;
	ports_reset_input(*pt);
	pt->bTsBuf = true;
	pt->u32TsDev = dev;
	pt->u32TsSize = pstAttr->u32TsBufSize;
	pt->u32TsOption = pstAttr->u32TsBufOption;
	pt->stRing.pu8Base = host;
	pt->stRing.u32Size = pstAttr->u32TsBufSize;
	pstBuf->pu8VirAddr = nullptr;
	pstBuf->u32DevAddr = dev;
	pstBuf->u32Size = pstAttr->u32TsBufSize;
	pstBuf->enMapKind = kind;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DestroyTSBuffer(u32 u32PortIndex)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyTSBuffer"))
		return st;
	PortGuard g;
	Port *pt = nullptr;
	if (s32 st = tsbuf_port(u32PortIndex, &pt))
		return st;
	// The wake-ups below follow from this: waiting grant calls find the buffer gone and fail, and
	// a drain no longer counts its input.
	tsbuf_destroy(*pt);
	wake_up(&dstate().wqSpace);
	dstate().cvIdle.notify_all();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetTSBuffer(u32 u32PortIndex, u32 u32ReqLen, DmxDrvTsBufGrant *pstGrant,
                                      u32 u32TimeoutMs)
{
	if (s32 st = fault("ZO_DRV_DMX_GetTSBuffer"))
		return st;
	if (!pstGrant)
		return ZO_SIM_E_INVALID;
	std::unique_lock<std::mutex> lk(input_lock());
	DemuxState &S = dstate();
	Port *pt = nullptr;
	if (s32 st = tsbuf_port(u32PortIndex, &pt))
		return st;
	// A request larger than the whole buffer is refused at once, since no amount of consumed input
	// could ever make room for it.
	if (u32ReqLen == 0 || u32ReqLen > pt->u32TsSize)
		return ZO_SIM_E_INVALID;
	// Two marks are needed. The generation tells a reset or re-created buffer on the same port; a
	// new init builds new ports that count afresh and might reach the same number, which the epoch
	// tells apart.
	const u64 epoch = S.u64Epoch;
	const u64 gen = pt->u64Generation;
	s32 st = 0;
	// Runs under input_lock() only, so producers do not wait for the engine's work under lock().
	// The condition also returns true when the wait has become pointless, with st telling that
	// from a grant. A time-out of 0 makes one attempt.
	const bool ok = wait_ms(lk, S.wqSpace, u32TimeoutMs, [&] {
		if (S.u64Epoch != epoch) {
			st = ZO_SIM_E_BAD_STATE;
			return true;
		}
		pt = port_find(DMX_PORT_KIND_RAM, u32PortIndex);
		if (!pt || !pt->bTsBuf || pt->u64Generation != gen) {
			st = ZO_SIM_E_BAD_STATE;
			return true;
		}
		// Each attempt gives up an earlier grant that was not put back, even when this one finds
		// no room.
		return pt->stRing.grant(u32ReqLen);
	});
	if (!ok)
		return ZO_SIM_E_TIMEOUT;
	if (st)
		return st;
	pstGrant->u32DevAddr = pt->u32TsDev + pt->stRing.u32GrantOff;
	pstGrant->u32Len = u32ReqLen;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_PutTSBuffer(u32 u32PortIndex, u32 u32ValidLen, u32 u32StartPos)
{
	if (s32 st = fault("ZO_DRV_DMX_PutTSBuffer"))
		return st;
	bool bWake = false;
	{
		std::lock_guard<std::mutex> g(input_lock());
		Port *pt = nullptr;
		if (s32 st = tsbuf_port(u32PortIndex, &pt))
			return st;
		InputRing &r = pt->stRing;
		if (!r.bGrant)
			return ZO_SIM_E_BAD_STATE;
		// Written as a subtraction so that a huge u32ValidLen cannot wrap the sum. With a grant of
		// 1880 and a start of 188, up to 1692 bytes are valid. A refused call keeps the grant, so
		// the caller can try again.
		if (u32StartPos > r.u32GrantLen || u32ValidLen > r.u32GrantLen - u32StartPos)
			return ZO_SIM_E_INVALID;
		r.commit(u32StartPos, u32ValidLen);
		// A length of 0 only hands the grant back and wakes nobody. Otherwise the engine is
		// notified just when it waits, which spares a busy stream the cost of lock().
		bWake = u32ValidLen && dstate().bEngineWaiting;
	}
	// The engine waits on cvWork with lock() held until it sleeps: the notice
	// cannot come between its look at the input and its sleep.
	if (bWake) {
		// Taken only after input_lock() was released: the order is lock() first, and taking them
		// the other way round could deadlock with the engine.
		auto g = lock_hold();
		dstate().cvWork.notify_one();
	}
	return 0;
}

extern "C" s32 ZO_DRV_DMX_ResetTSBuffer(u32 u32PortIndex)
{
	if (s32 st = fault("ZO_DRV_DMX_ResetTSBuffer"))
		return st;
	PortGuard g;
	Port *pt = nullptr;
	if (s32 st = tsbuf_port(u32PortIndex, &pt))
		return st;
	// The buffer itself stays. A grant that is out is void, so a put for it answers with a bad
	// state, and waiting grant calls end the same way.
	ports_reset_input(*pt);
	wake_up(&dstate().wqSpace);
	dstate().cvIdle.notify_all();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetTSBufferStatus(u32 u32PortIndex, DmxTsBufStatus *pstStatus)
{
	if (s32 st = fault("ZO_DRV_DMX_GetTSBufferStatus"))
		return st;
	if (!pstStatus)
		return ZO_SIM_E_INVALID;
	std::lock_guard<std::mutex> g(input_lock());
	Port *pt = nullptr;
	if (s32 st = tsbuf_port(u32PortIndex, &pt))
		return st;
	pstStatus->u32BufSize = pt->u32TsSize;
	pstStatus->u32UsedSize = pt->stRing.used();
	// The length of the grant that is out, or 0 when there is none.
	pstStatus->u32StatusExtra = pt->stRing.bGrant ? pt->stRing.u32GrantLen : 0;
	return 0;
}

// ---- control ---------------------------------------------------------------------------------

extern "C" s32 zo_sim_port_feed(u32 enPortKind, u32 u32PortIndex, const u8 *pu8Data, u32 u32Len)
{
	if (!pu8Data && u32Len)
		return ZO_SIM_E_INVALID;
	auto lk = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	Port *pt = port_find(enPortKind, u32PortIndex);
	// RAM ports are refused, as their input goes through the grant and put calls of their TS
	// buffer.
	if (!pt || enPortKind == DMX_PORT_KIND_RAM)
		return ZO_SIM_E_INVALID;
	if (pt->bPaused)
		return ZO_SIM_E_BAD_STATE;
	// The ring's memory is allocated at the first feed, so ports that are never fed cost none.
	if (pt->feedMem.empty()) {
		pt->feedMem.assign(kFeedRingSize, 0);
		pt->stRing.pu8Base = pt->feedMem.data();
		pt->stRing.u32Size = kFeedRingSize;
	}
	const u64 epoch = S.u64Epoch;
	while (u32Len) {
		// Data longer than the free room, or than the whole ring, goes in piece by piece, with a
		// wait whenever the ring is full.
		const u32 n = pt->stRing.grant_upto(u32Len);
		if (n) {
			std::memcpy(pt->stRing.pu8Base + pt->stRing.u32GrantOff, pu8Data, n);
			pt->stRing.commit(0, n);
			pu8Data += n;
			u32Len -= n;
			S.cvWork.notify_one();
			continue;
		}
		// The port's input ring is full: wait for the engine to take some.
		bool gone = false;
		const bool room = wait_ms(lk, S.wqSpace, kWaitForever, [&] {
			Port *p = port_find(enPortKind, u32PortIndex);
			if (S.u64Epoch != epoch || !p || p->bPaused) {
				gone = true;
				return true;
			}
			// This ring is filled by grant_upto alone, which leaves no unused tail, so any free
			// byte is one that the next grant can give.
			return p->stRing.used() < p->stRing.u32Size;
		});
		if (gone || !room)
			return ZO_SIM_E_BAD_STATE; // gone, paused, or a kernel thread being stopped
		// The lock was released during the wait, so the pointer is looked up anew.
		pt = port_find(enPortKind, u32PortIndex);
	}
	return 0;
}

extern "C" s32 zo_sim_tuner_feed(u32 u32TunerIndex, const u8 *pu8Data, u32 u32Len)
{
	return zo_sim_port_feed(DMX_PORT_KIND_TUNER, u32TunerIndex, pu8Data, u32Len);
}

// Input already in the port stays there until the resume. An unknown port is ignored.
extern "C" void zo_sim_port_pause(u32 enPortKind, u32 u32PortIndex)
{
	auto g = lock_hold();
	if (Port *pt = port_find(enPortKind, u32PortIndex)) {
		pt->bPaused = true;
		wake_up(&dstate().wqSpace);   // feeds waiting for room give up
		dstate().cvIdle.notify_all(); // a drain no longer waits for this port
	}
}

extern "C" void zo_sim_port_resume(u32 enPortKind, u32 u32PortIndex)
{
	auto g = lock_hold();
	if (Port *pt = port_find(enPortKind, u32PortIndex)) {
		pt->bPaused = false;
		// The engine may have gone to sleep while this port's input did not count, so it has to
		// look again.
		dstate().cvWork.notify_one();
	}
}

extern "C" void zo_sim_set_flow_control(u32 enPortKind, u32 u32PortIndex, u32 bOn)
{
	auto g = lock_hold();
	if (Port *pt = port_find(enPortKind, u32PortIndex)) {
		pt->bFlow = bOn != 0;
		flow_room_made();
	}
}

extern "C" u32 zo_sim_port_held(u32 enPortKind, u32 u32PortIndex)
{
	auto g = lock_hold();
	const Port *pt = port_find(enPortKind, u32PortIndex);
	return pt && pt->bHeld ? 1 : 0;
}

extern "C" void zo_sim_drain(void)
{
	auto lk = lock_hold();
	DemuxState &S = dstate();
	// Both tests are needed: input the engine has already taken out of a ring is still being
	// worked on while the rings look empty. There is no time limit, and input of paused ports does
	// not count.
	S.cvIdle.wait(lk, [&] { return !S.bEngineBusy && !any_work(); });
}

extern "C" void zo_sim_set_pool_size(u32 u32Size)
{
	auto g = lock_hold();
	// A size out of range is ignored without a status. A good one takes effect at the next init;
	// the present pool keeps its size.
	if (u32Size >= kPacketSize && u32Size <= kMaxBufSize)
		dstate().u32PoolSizeNext = u32Size;
}
