// Internals shared by the units of the simulated SoC (platform/sim/*.cpp). Not for
// tests or tools (they use zo_sim.h) and never for module code.
//
// Units: sim_core.cpp (lock, device memory, fault injection, capability, reset),
// the engine and channel units, sim_record.cpp (record channels), sim_descr.cpp
// (descramblers and ciphers), sim_frontend.cpp (memory, file and UDP feeds).
#ifndef ZODEMUX_SIM_INTERNAL_H
#define ZODEMUX_SIM_INTERNAL_H

#include "zo_sim.h"

#include <linux/wait.h>

#include <mutex>
#include <new>

namespace zosim
{

constexpr u32 kPacketSize = 188;

// Puts a record back in its initial state where it stands, freeing what it held. The
// engine's records run to kilobytes: assigning a fresh one (x = T()) would build it on
// the stack first, and a kernel stack frame stays under 2 KiB.
template <typename T> inline void reinit(T &x)
{
	x.~T();
	::new (static_cast<void *>(&x)) T();
}

// One lock for all driver state. Driver calls take it for their work; the engine
// takes it once per input buffer it processes (never per packet). Waits use
// condition variables on this lock.
std::mutex &lock();
// Threads that wait to take lock() count themselves here, so that the engine hands
// the lock over between two buffers only when somebody waits for it.
atomic_t *lock_waiters();
// Takes lock() through lk (which must not own it), counted as a waiter while it waits.
inline void lock_take(std::unique_lock<std::mutex> &lk)
{
	if (lk.try_lock())
		return;
	atomic_inc(lock_waiters());
	lk.lock();
	atomic_dec(lock_waiters());
}
// lock(), taken as by lock_take.
inline std::unique_lock<std::mutex> lock_hold()
{
	std::unique_lock<std::mutex> lk(lock(), std::defer_lock);
	lock_take(lk);
	return lk;
}
// Takes lk's mutex again after a wait: lock() as by lock_take, any other plainly.
inline void lock_again(std::unique_lock<std::mutex> &lk)
{
	if (lk.mutex() == &lock())
		lock_take(lk);
	else
		lk.lock();
}

// The held checks of the sim's locks, in debug and sanitizer builds: a function whose
// comment says a lock is held begins with sim_assert_held(lock()) (or
// sim_assert_held_either(a, b) where either lock will do), which aborts with the place
// when the calling thread does not hold it. glibc records the owner of a locked
// mutex; elsewhere the checks are empty. They become lockdep_assert_held once the
// engine's locks are the kernel layer's struct mutex.
#if defined(__GLIBC__) && (!defined(NDEBUG) || defined(ZO_SIM_LOCK_CHECKS))
#define ZO_SIM_HELD_CHECKS 1
bool held_by_caller(std::mutex &m);
[[noreturn]] void lock_not_held(const char *what, const char *file, int line);
#define sim_assert_held(m)                                                                         \
	((void)(::zosim::held_by_caller(m) || (::zosim::lock_not_held(#m, __FILE__, __LINE__), 0)))
#define sim_assert_held_either(a, b)                                                               \
	((void)(::zosim::held_by_caller(a) || ::zosim::held_by_caller(b) ||                        \
	        (::zosim::lock_not_held(#a " or " #b, __FILE__, __LINE__), 0)))
#else
#define sim_assert_held(m) ((void)0)
#define sim_assert_held_either(a, b) ((void)0)
#endif

// Lock of the TS buffers' grant and commit calls and of what they read (see
// sim_demux.h): taken after lock() and data_lock() when more are needed.
std::mutex &input_lock();

// Lock of the consumer's data calls and of what they read (see sim_demux.h): taken
// after lock() when both are needed, never the other way round.
std::mutex &data_lock();

// lock() and data_lock(), in that order, for a driver call that changes what the data
// calls read.
struct DataGuard {
	std::unique_lock<std::mutex> stMain = lock_hold();
	std::lock_guard<std::mutex> stData{ data_lock() };
};

constexpr u32 kWaitForever = 0xFFFFFFFFu;

namespace detail
{
// Condition of a wait: tests pred with lock() taken, and keeps the lock only when it
// holds, so that the wait sleeps without the lock and returns with it.
template <typename Pred> bool test_locked(std::unique_lock<std::mutex> &lk, Pred &pred)
{
	lock_again(lk);
	if (pred())
		return true;
	lk.unlock();
	return false;
}
} // namespace detail

// The driver's blocking waits. With lock() held through lk, waits on the kernel wait
// queue wq until pred() holds (tested with the lock held), up to u32TimeoutMs
// (kWaitForever: no limit); the lock is released while asleep. The waker changes the
// state under lock() and then calls wake_up(&wq). The wait is interruptible: a kernel
// thread that kthread_stop() is stopping ends it at once, as if the time had run out.
// Returns pred() as it stands at the end, with the lock held again.
template <typename Pred>
bool wait_ms(std::unique_lock<std::mutex> &lk, wait_queue_head_t &wq, u32 u32TimeoutMs, Pred pred)
{
	if (pred())
		return true;
	if (u32TimeoutMs == 0)
		return false;
	const long timeout = u32TimeoutMs == kWaitForever
	                             ? MAX_SCHEDULE_TIMEOUT
	                             : static_cast<long>(msecs_to_jiffies(u32TimeoutMs));
	lk.unlock();
	const long left =
	        wait_event_interruptible_timeout(wq, detail::test_locked(lk, pred), timeout);
	if (!lk.owns_lock())
		lock_again(lk);
	return left > 0;
}

// Fault injection: returns the injected status for this call of the named driver
// function, or 0 to go on. Also counts the call. Every ZO_DRV_ function begins with
//     if (s32 st = zosim::fault("ZO_DRV_DMX_OpenChannel")) return st;
// The name must be a string literal: its address keys a per-thread cache, so that a
// call costs its count and one relaxed load while no fault is armed.
s32 fault(const char *func);

// Device memory. Allocates a buffer of the class's current mapping kind; writes its
// device address, host address and kind. The host address of a kernel-kind buffer
// equals its device address. Returns 0 or ZO_SIM_E_NO_RESOURCE.
s32 mem_alloc(u32 enClass, u32 u32Size, u32 *pu32DevAddr, u8 **ppu8Host, u32 *penKind);
void mem_free(u32 u32DevAddr);
// Host address of a device address inside a live buffer, or nullptr.
u8 *mem_host(u32 u32DevAddr);

// Capability in force since ZO_DRV_DMX_Init (the defaults before).
const DmxCapability &capability();
bool initialised();

// Channels, for the descrambler unit. Caller holds lock().
bool channel_lookup(u32 hChannel, u32 *pu32DmxId, u32 *pu32Pid);

// Hooks the engine calls for every packet of a port, for each demux attached to it,
// with lock() held. pkt is 188 bytes, synchronised, without transport error.
// Descrambling happens in place before any output sees the packet; record_packet
// is called once before descrambling (bDescrambled false) and once after (true).
void descr_packet(u32 u32DmxId, u8 *pkt);
// Batch form used on the hot path: n packets of one demux, each 188 bytes apart.
void descr_packets(u32 u32DmxId, u8 *pkts, u32 n);
// True while some channel has a descrambler attached: only then can one demux's view
// of a port's packets differ from another's.
bool descr_any_attached();
// Most input bytes the engine may take under one lock take while a DVB-CSA2 descrambler
// is attached: bitslice batches are filled within one take and flushed at its end, so
// a thin share of scrambled packets needs a longer take to fill them. With less input
// at hand the engine waits briefly for the writer to commit more (sim_engine.cpp).
constexpr u32 kChunkCsaMax = 64 * 128 * kPacketSize; // about 1.5 MiB
// Bytes the engine takes from a port's input under one lock take: u32Default, or more
// (up to kChunkCsaMax) while a DVB-CSA2 descrambler is attached.
u32 descr_chunk_limit(u32 u32Default);
void record_packet(u32 u32DmxId, const u8 *pkt, bool bDescrambled);
// True while a record channel of the demux is started: without one the engine skips
// the record hook for the whole batch.
bool record_active(u32 u32DmxId);
// Flow control (lock() held): charges one packet of the PID to every started record
// channel of the demux that takes it, in the check numbered u32Stamp; false when one of
// them has no room for it (a channel with an empty ring always takes its first one).
bool record_flow_charge(u32 u32DmxId, u32 u32Pid, u32 u32Stamp);
// Called by the record unit when a ring gets room or a channel stops taking packets.
void flow_room_made();
// The record channels' bytes written in the buffer the engine worked on become the
// consumer's: record_touched() (lock() held) tells whether there are any, and
// record_publish() (both locks held) hands them over and wakes waiting acquires.
bool record_touched();
void record_publish();

// Notifications from the channel unit, with lock() held.
void descr_channel_destroyed(u32 hChannel);
// The engine hands an open channel a packet whose scrambling bits are set (after any
// descrambling): the descrambler unit counts it as left scrambled for the channel when
// no descrambler is attached to the channel (an attached one has counted it already).
void descr_channel_scrambled(u32 hChannel, const u8 *pkt);
// Descrambler facts about a channel for zo_sim_channel_info, with lock() held.
void descr_channel_info(u32 hChannel, u32 *phKey, u32 *pu32Descrambled, u32 *pu32LeftScrambled);

// Reset of each unit's state, called by zo_sim_reset with lock() held (the front
// end's reset is called before the lock is taken, so that its threads can stop).
void record_reset();
void descr_reset();
void frontend_reset();

} // namespace zosim

#endif
