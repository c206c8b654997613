// Core of the simulated SoC: the driver lock, fault injection and call counts,
// simulated device memory (zo_mmz), the capability record, the statistics events
// (zo_common) and the reset of the whole platform.
#include "sim_internal.h"
#include "sim_demux.h"

#include "zo_drv_dmx.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zosim
{

namespace
{

// ---- fault injection ---------------------------------------------------------

struct FaultRec {
	std::atomic<u32> u32Calls{ 0 };
	// Guarded by FaultState::mtx:
	u32 u32FailNext = 0; // the next u32FailNext calls fail with s32NextStatus
	s32 s32NextStatus = 0;
	u32 u32FailNth = 0; // the u32FailNth-th call from when it was set fails (1 = next)
	s32 s32NthStatus = 0;
	bool armed() const { return u32FailNext || u32FailNth; }
};

// Guarded by FaultState::mtx (never held together with lock()). Records are never
// removed (a reset zeroes them), so a pointer to one stays valid for good.
struct FaultState {
	std::mutex mtx;
	std::map<std::string, FaultRec, std::less<>> byName;
	// Records with a fault armed: while 0, a call costs its count and one load.
	std::atomic<u32> u32Armed{ 0 };
};

FaultState &faults()
{
	// Immortal: the engine thread may still run while static objects are destroyed.
	static FaultState *s = new FaultState;
	return *s;
}

// Each thread remembers the record of the names it called, by the address of the
// name (a string literal at every call), so that a call needs no lock and no search.
struct FaultCacheSlot {
	const char *pszName = nullptr;
	FaultRec *pRec = nullptr;
};
constexpr u32 kFaultCacheSlots = 256;
thread_local FaultCacheSlot t_faultCache[kFaultCacheSlots];

FaultRec &fault_rec(const char *func)
{
	FaultCacheSlot &slot =
	        t_faultCache[(reinterpret_cast<uintptr_t>(func) >> 3) % kFaultCacheSlots];
	if (slot.pszName == func)
		return *slot.pRec;
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	auto it = f.byName.find(func);
	if (it == f.byName.end())
		it = f.byName.try_emplace(func).first;
	slot.pszName = func;
	slot.pRec = &it->second;
	return it->second;
}

// Arms or disarms a record, keeping the count of armed ones. FaultState::mtx held.
void fault_set(FaultState &f, FaultRec &r, u32 u32Next, s32 s32Next, u32 u32Nth, s32 s32Nth)
{
	const bool was = r.armed();
	r.u32FailNext = u32Next;
	r.s32NextStatus = s32Next;
	r.u32FailNth = u32Nth;
	r.s32NthStatus = s32Nth;
	if (was != r.armed())
		f.u32Armed.fetch_add(r.armed() ? 1u : ~0u);
}

// ---- device memory -------------------------------------------------------------

// Simulated device memory is a reserved range of the host address space below
// 4 GiB. Every buffer gets its device address from that range, so device
// addresses are 32-bit, non-zero and never collide. A kernel-kind buffer is
// backed by the reserved pages themselves (device address == host address); the
// other kinds are backed by separate host memory reached only through a mapping.
constexpr u32 kPage = 4096;
constexpr u32 kGuard = kPage; // unused gap after every buffer

struct DevBuf {
	u32 u32Size = 0; // as requested
	u32 u32Span = 0; // reserved span including the guard gap
	u32 enKind = 0;
	u32 enClass = 0;
	u8 *pu8Host = nullptr;
	bool bLive = true; // false: freed while still mapped
	u32 u32Maps = 0;   // MMZ/SMMU mappings made and not undone
};

// Guarded by MemState::mtx; lock order: lock() before MemState::mtx.
struct MemState {
	std::mutex mtx;
	uintptr_t uBase = 0;
	size_t uSpan = 0;
	std::map<u32, DevBuf> bufs; // by device address
	u32 u32Live = 0;
	u32 u32LiveMaps = 0;
	u32 aenKind[ZO_SIM_BUF_CLASS_NUM] = {};
};

MemState &mem()
{
	static MemState *s = new MemState;
	return *s;
}

bool reserve_space(MemState &m)
{
	if (m.uBase)
		return true;
	int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(__x86_64__)
	flags |= MAP_32BIT;
#endif
	for (size_t span = size_t(512) << 20; span >= (size_t(32) << 20); span /= 2) {
		void *p = mmap(nullptr, span, PROT_NONE, flags, -1, 0);
		if (p == MAP_FAILED)
			continue;
		uintptr_t base = reinterpret_cast<uintptr_t>(p);
		if (base == 0 || u64(base) + span - 1 > 0xFFFFFFFFull) {
			munmap(p, span);
			continue;
		}
		m.uBase = base;
		m.uSpan = span;
		return true;
	}
	return false;
}

u32 round_up(u32 v, u32 a)
{
	return (v + a - 1) / a * a;
}

// First fit in the reserved range; returns 0 when there is no room.
u32 find_room(MemState &m, u32 span)
{
	u64 cur = m.uBase;
	const u64 end = m.uBase + m.uSpan;
	for (const auto &[dev, b] : m.bufs) {
		if (u64(dev) - cur >= span)
			break;
		cur = u64(dev) + b.u32Span;
	}
	if (end - cur < span)
		return 0;
	return u32(cur);
}

void release_backing(MemState &m, u32 dev, DevBuf &b)
{
	if (b.enKind == DMX_MAP_KERNEL) {
		// Drop the pages and put the range back under PROT_NONE. A refusal leaves
		// the range mapped, which costs memory and nothing else.
		// A kernel-kind buffer's device address is its host address.
		// NOLINTNEXTLINE(performance-no-int-to-ptr)
		(void)mmap(reinterpret_cast<void *>(uintptr_t(dev)), b.u32Span, PROT_NONE,
		           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
	} else {
		std::free(b.pu8Host);
	}
	b.pu8Host = nullptr;
	(void)m;
}

DevBuf *find_containing(MemState &m, u32 dev)
{
	auto it = m.bufs.upper_bound(dev);
	if (it == m.bufs.begin())
		return nullptr;
	--it;
	if (dev - it->first >= it->second.u32Size)
		return nullptr;
	return &it->second;
}

s32 do_map(DmxMapRec *rec, u32 enKind)
{
	if (!rec)
		return ZO_SIM_E_INVALID;
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	rec->pu8VirAddr = nullptr;
	auto it = m.bufs.find(rec->u32DevAddr);
	if (it == m.bufs.end() || !it->second.bLive || it->second.enKind != enKind)
		return ZO_SIM_E_INVALID;
	it->second.u32Maps++;
	m.u32LiveMaps++;
	rec->pu8VirAddr = it->second.pu8Host;
	rec->u32Size = it->second.u32Size;
	return 0;
}

s32 do_unmap(DmxMapRec *rec, u32 enKind)
{
	if (!rec)
		return ZO_SIM_E_INVALID;
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	auto it = m.bufs.find(rec->u32DevAddr);
	if (it == m.bufs.end() || it->second.enKind != enKind || it->second.u32Maps == 0)
		return ZO_SIM_E_INVALID;
	DevBuf &b = it->second;
	b.u32Maps--;
	m.u32LiveMaps--;
	if (!b.bLive && b.u32Maps == 0) {
		release_backing(m, it->first, b);
		m.bufs.erase(it);
	}
	return 0;
}

// ---- capability and events -------------------------------------------------

constexpr DmxCapability kDefaultCap = {
	4,  // u32TunerPortNumA
	2,  // u32TunerPortNumB
	1,  // u32PortKind3Num
	16, // u32RamPortNum
	5,  // u32DmxNum
	96, // u32ChannelNum
	96, // u32FilterNum
	16, // u32KeyNum
	4,  // u32PcrChnNum
	2,  // u32RecChnNum
	0,  // u32Reserved10
	2,  // u32PortKind4Num
};

// Guarded by lock().
struct CoreState {
	DmxCapability stNext = kDefaultCap; // takes effect at the next Init
	DmxCapability stCap = kDefaultCap;  // in force
	bool bInit = false;
	std::vector<std::pair<u32, u32>> events;
};

CoreState &core()
{
	static CoreState *s = new CoreState;
	return *s;
}

// Limits of the handle layouts and of the port numbering.
DmxCapability clamp_cap(DmxCapability c)
{
	auto lim = [](u32 &v, u32 max) {
		if (v > max)
			v = max;
	};
	lim(c.u32TunerPortNumA, 16);
	lim(c.u32TunerPortNumB, 16);
	lim(c.u32PortKind3Num, 1);
	lim(c.u32RamPortNum, 16);
	lim(c.u32DmxNum, kMaxDmx);
	lim(c.u32ChannelNum, kMaxChannels);
	lim(c.u32FilterNum, kMaxFilters);
	lim(c.u32PcrChnNum, kMaxPcr);
	lim(c.u32PortKind4Num, 8);
	return c;
}

} // namespace

std::mutex &lock()
{
	static std::mutex *m = new std::mutex;
	return *m;
}

atomic_t *lock_waiters()
{
	static atomic_t n = ATOMIC_INIT(0);
	return &n;
}

std::mutex &data_lock()
{
	static std::mutex *m = new std::mutex;
	return *m;
}

std::mutex &input_lock()
{
	static std::mutex *m = new std::mutex;
	return *m;
}

s32 fault(const char *func)
{
	FaultRec &r = fault_rec(func);
	r.u32Calls.fetch_add(1, std::memory_order_relaxed);
	FaultState &f = faults();
	if (f.u32Armed.load(std::memory_order_relaxed) == 0)
		return 0;
	std::lock_guard<std::mutex> g(f.mtx);
	if (!r.armed())
		return 0;
	s32 st = 0;
	u32 u32Nth = r.u32FailNth, u32Next = r.u32FailNext;
	if (u32Nth) {
		if (--u32Nth == 0)
			st = r.s32NthStatus;
	}
	if (!st && u32Next) {
		u32Next--;
		st = r.s32NextStatus;
	}
	fault_set(f, r, u32Next, r.s32NextStatus, u32Nth, r.s32NthStatus);
	return st;
}

s32 mem_alloc(u32 enClass, u32 u32Size, u32 *pu32DevAddr, u8 **ppu8Host, u32 *penKind)
{
	if (u32Size == 0 || u32Size > kMaxBufSize || enClass >= ZO_SIM_BUF_CLASS_NUM)
		return ZO_SIM_E_INVALID;
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	if (!reserve_space(m))
		return ZO_SIM_E_NO_RESOURCE;
	const u32 span = round_up(u32Size, kPage) + kGuard;
	const u32 dev = find_room(m, span);
	if (!dev)
		return ZO_SIM_E_NO_RESOURCE;
	DevBuf b;
	b.u32Size = u32Size;
	b.u32Span = span;
	b.enKind = m.aenKind[enClass];
	b.enClass = enClass;
	if (b.enKind == DMX_MAP_KERNEL) {
		// NOLINTNEXTLINE(performance-no-int-to-ptr): device address = host address
		void *p = reinterpret_cast<void *>(uintptr_t(dev));
		if (mprotect(p, span - kGuard, PROT_READ | PROT_WRITE) != 0)
			return ZO_SIM_E_NO_RESOURCE;
		b.pu8Host = static_cast<u8 *>(p);
	} else {
		b.pu8Host = static_cast<u8 *>(std::calloc(1, u32Size));
		if (!b.pu8Host)
			return ZO_SIM_E_NO_RESOURCE;
	}
	m.bufs.emplace(dev, b);
	m.u32Live++;
	*pu32DevAddr = dev;
	*ppu8Host = b.pu8Host;
	*penKind = b.enKind;
	return 0;
}

void mem_free(u32 u32DevAddr)
{
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	auto it = m.bufs.find(u32DevAddr);
	if (it == m.bufs.end() || !it->second.bLive)
		return;
	DevBuf &b = it->second;
	b.bLive = false;
	m.u32Live--;
	// A buffer freed while mapped stays reachable (and counted) until unmapped.
	if (b.u32Maps == 0) {
		release_backing(m, it->first, b);
		m.bufs.erase(it);
	}
}

u8 *mem_host(u32 u32DevAddr)
{
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	DevBuf *b = find_containing(m, u32DevAddr);
	if (!b || !b->bLive)
		return nullptr;
	auto it = m.bufs.upper_bound(u32DevAddr);
	--it;
	return b->pu8Host + (u32DevAddr - it->first);
}

const DmxCapability &capability()
{
	return core().stCap;
}

bool initialised()
{
	return core().bInit;
}

// ---- used by the other units of this sim ----

void core_set_initialised(const DmxCapability &cap)
{
	core().stCap = cap;
	core().bInit = true;
}

DmxCapability core_next_capability()
{
	return clamp_cap(core().stNext);
}

void mem_reset_kinds()
{
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	for (u32 &k : m.aenKind)
		k = DMX_MAP_MMZ;
}

} // namespace zosim

using namespace zosim;

// ---- zo_mmz and zo_common ----------------------------------------------------

extern "C" s32 ZO_DRV_MMZ_Map(DmxMapRec *pstRec)
{
	if (s32 st = fault("ZO_DRV_MMZ_Map")) {
		if (pstRec)
			pstRec->pu8VirAddr = nullptr;
		return st;
	}
	return do_map(pstRec, DMX_MAP_MMZ);
}

extern "C" s32 ZO_DRV_MMZ_Unmap(DmxMapRec *pstRec)
{
	if (s32 st = fault("ZO_DRV_MMZ_Unmap"))
		return st;
	return do_unmap(pstRec, DMX_MAP_MMZ);
}

extern "C" s32 ZO_DRV_SMMU_Map(DmxMapRec *pstRec)
{
	if (s32 st = fault("ZO_DRV_SMMU_Map")) {
		if (pstRec)
			pstRec->pu8VirAddr = nullptr;
		return st;
	}
	return do_map(pstRec, DMX_MAP_SMMU);
}

extern "C" s32 ZO_DRV_SMMU_Unmap(DmxMapRec *pstRec)
{
	if (s32 st = fault("ZO_DRV_SMMU_Unmap"))
		return st;
	return do_unmap(pstRec, DMX_MAP_SMMU);
}

extern "C" s32 ZO_DRV_STAT_Event(u32 u32Event, u32 u32Value)
{
	if (s32 st = fault("ZO_DRV_STAT_Event"))
		return st;
	auto g = lock_hold();
	core().events.emplace_back(u32Event, u32Value);
	return 0;
}

// ---- control and introspection -------------------------------------------------

extern "C" void zo_sim_default_capability(DmxCapability *pstCap)
{
	if (pstCap)
		*pstCap = kDefaultCap;
}

extern "C" void zo_sim_set_capability(const DmxCapability *pstCap)
{
	if (!pstCap)
		return;
	auto g = lock_hold();
	core().stNext = *pstCap;
}

extern "C" void zo_sim_set_map_kind(u32 enClass, u32 enMapKind)
{
	if (enClass >= ZO_SIM_BUF_CLASS_NUM)
		return;
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	m.aenKind[enClass] = enMapKind;
}

extern "C" u32 zo_sim_live_buffers(void)
{
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	return m.u32Live;
}

extern "C" u32 zo_sim_live_mappings(void)
{
	MemState &m = mem();
	std::lock_guard<std::mutex> g(m.mtx);
	return m.u32LiveMaps;
}

extern "C" void zo_sim_fail_next(const char *pszFunc, u32 u32Count, s32 s32Status)
{
	if (!pszFunc)
		return;
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	FaultRec &r = f.byName[pszFunc];
	fault_set(f, r, u32Count, s32Status ? s32Status : ZO_SIM_E_INJECTED, r.u32FailNth,
	          r.s32NthStatus);
}

extern "C" void zo_sim_fail_nth(const char *pszFunc, u32 u32Nth, s32 s32Status)
{
	if (!pszFunc)
		return;
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	FaultRec &r = f.byName[pszFunc];
	fault_set(f, r, r.u32FailNext, r.s32NextStatus, u32Nth,
	          s32Status ? s32Status : ZO_SIM_E_INJECTED);
}

extern "C" void zo_sim_clear_faults(void)
{
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	for (auto &[name, r] : f.byName)
		fault_set(f, r, 0, 0, 0, 0);
}

extern "C" u32 zo_sim_call_count(const char *pszFunc)
{
	if (!pszFunc)
		return 0;
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	auto it = f.byName.find(pszFunc);
	return it == f.byName.end() ? 0 : it->second.u32Calls.load();
}

extern "C" u32 zo_sim_total_calls(void)
{
	FaultState &f = faults();
	std::lock_guard<std::mutex> g(f.mtx);
	u32 n = 0;
	for (const auto &[name, r] : f.byName)
		n += r.u32Calls.load();
	return n;
}

extern "C" u32 zo_sim_stat_event_count(void)
{
	auto g = lock_hold();
	return u32(core().events.size());
}

extern "C" s32 zo_sim_stat_event(u32 u32Index, u32 *pu32Event, u32 *pu32Value)
{
	auto g = lock_hold();
	const auto &ev = core().events;
	if (u32Index >= ev.size())
		return ZO_SIM_E_INVALID;
	if (pu32Event)
		*pu32Event = ev[u32Index].first;
	if (pu32Value)
		*pu32Value = ev[u32Index].second;
	return 0;
}

extern "C" void zo_sim_reset(void)
{
	// The front end's threads feed ports and the engine consumes them: both stop and
	// are joined before the lock is taken (Init starts the engine again).
	frontend_reset();
	engine_stop();
	{
		DataGuard g;
		std::lock_guard<std::mutex> ig(input_lock());
		record_reset();
		descr_reset();
		demux_reset();
		core().stNext = kDefaultCap;
		core().stCap = kDefaultCap;
		core().bInit = false;
		core().events.clear();
	}
	mem_reset_kinds();
	{
		FaultState &f = faults();
		std::lock_guard<std::mutex> g(f.mtx);
		for (auto &[name, r] : f.byName) {
			fault_set(f, r, 0, 0, 0, 0);
			r.u32Calls.store(0);
		}
	}
}
