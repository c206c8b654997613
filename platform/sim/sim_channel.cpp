// Channels, hardware filters, data acquisition and PCR channels of the simulated
// demux: the driver calls that make and change them, the waits for data, acquire
// and release with strict checking, and the read-outs of zo_sim.h.
#include "sim_demux.h"

#include "zo_drv_dmx.h"
#include <zo_sim_ext.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zosim
{

namespace
{

// A handle holds a type tag in bits 24-31, a generation in bits 16-23, the demux in bits 8-15 and
// the slot index in bits 0-7. Filter and PCR handles carry the generation. Channel handles keep
// that byte zero, so a channel created again in the same slot gets the same handle as before.
constexpr u32 kTagMask = 0xFF000000u;
constexpr u32 kChanTagMask = 0xFFFF0000u; // tag and the zero byte of the layout
constexpr u32 kPiecesMin = 64;
constexpr u32 kPiecesMax = 1u << 16;
constexpr u32 kMinChanBufSize = kPacketSize;

constexpr u32 kChanStatusClosed = 0;
constexpr u32 kChanStatusOpen = 1;

inline u32 handle_dmx(u32 h)
{
	return (h >> 8) & 0xFF;
}
inline u32 handle_index(u32 h)
{
	return h & 0xFF;
}
inline u32 handle_gen(u32 h)
{
	return (h >> 16) & 0xFF;
}
// The generation is cut to its low byte, so a slot's handles repeat after 256 generations. The
// demux and index are not masked: both must stay below 256 or they would spill into the
// neighbouring field. Generation 3, demux 1, index 5 gives the tag plus 0x00030105.
inline u32 make_handle(u32 tag, u32 gen, u32 dmx, u32 idx)
{
	return tag | ((gen & 0xFF) << 16) | (dmx << 8) | idx;
}

// ---- look-ups (lock() or data_lock() held) ----

Channel *chan_find(u32 h)
{
	sim_assert_held_either(lock(), data_lock());
	DemuxState &S = dstate();
	if ((h & kChanTagMask) != kChanTag)
		return nullptr;
	const u32 d = handle_dmx(h), i = handle_index(h);
	if (d >= S.dmx.size() || i >= S.dmx[d].ch.size())
		return nullptr;
	Channel &ch = S.dmx[d].ch[i];
	return ch.bExists ? &ch : nullptr;
}

// Tells a simulator that is not initialised apart from a handle that names nothing. On failure
// *pch is either untouched or null, so callers use it only after a 0.
s32 chan_get(u32 h, Channel **pch)
{
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	*pch = chan_find(h);
	return *pch ? 0 : ZO_SIM_E_BAD_HANDLE;
}

Filter *flt_find(u32 h, u32 *pu32Dmx = nullptr)
{
	DemuxState &S = dstate();
	if ((h & kTagMask) != kFilterTag)
		return nullptr;
	const u32 d = handle_dmx(h), i = handle_index(h);
	if (d >= S.dmx.size() || i >= S.dmx[d].flt.size())
		return nullptr;
	Filter &f = S.dmx[d].flt[i];
	// Both tests are needed. The generation advances when a slot is created, not when it is
	// destroyed, so between the two only bExists refuses the old handle; once the slot is in use
	// again only the generation does.
	if (!f.bExists || (f.u32Gen & 0xFF) != handle_gen(h))
		return nullptr;
	if (pu32Dmx)
		*pu32Dmx = d;
	return &f;
}

Pcr *pcr_find(u32 h, u32 *pu32Dmx = nullptr)
{
	DemuxState &S = dstate();
	if ((h & kTagMask) != kPcrTag)
		return nullptr;
	const u32 d = handle_dmx(h), i = handle_index(h);
	if (d >= S.dmx.size() || i >= S.dmx[d].pcr.size())
		return nullptr;
	Pcr &p = S.dmx[d].pcr[i];
	if (!p.bExists || (p.u32Gen & 0xFF) != handle_gen(h))
		return nullptr;
	if (pu32Dmx)
		*pu32Dmx = d;
	return &p;
}

// The pointer refers into the S.dmx vector, which channels_init() refills, so it must not be kept
// after the lock is dropped.
s32 dmx_get(u32 u32DmxId, Demux **pd)
{
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	if (u32DmxId >= S.dmx.size())
		return ZO_SIM_E_INVALID;
	*pd = &S.dmx[u32DmxId];
	return 0;
}

bool attr_ok(const DmxChanAttr &a)
{
	return a.enChannelType < kChannelTypes && a.enCrcMode <= kCrcModeMax &&
	       a.enOutputMode <= kOutputModeMax && a.u32BufSize >= kMinChanBufSize &&
	       a.u32BufSize <= kMaxBufSize;
}

bool filter_attr_ok(const DmxFilterAttr &a)
{
	return a.u32FilterDepth <= DMX_FILTER_BYTES;
}

// ---- pool slices ----

bool pool_take(u32 size, u32 *off)
{
	DemuxState &S = dstate();
	u32 cur = 0;
	auto it = S.poolSlices.begin();
	for (; it != S.poolSlices.end(); ++it) {
		if (it->u32Off - cur >= size)
			break;
		cur = it->u32Off + it->u32Size;
	}
	// Reaching the end of the list means no gap between slices was large enough, so the tail of
	// the pool decides. An empty list also comes here, with cur 0 and the whole pool as the tail.
	if (it == S.poolSlices.end() && S.u32PoolSize - cur < size)
		return false;
	// Inserting before the slice that ended the search keeps the list sorted, which the gap
	// arithmetic relies on.
	S.poolSlices.insert(it, PoolSlice{ cur, size });
	*off = cur;
	return true;
}

// The slice is identified by its start alone, which is unique because slices do not overlap. An
// offset that starts no slice changes nothing.
void pool_give(u32 off)
{
	DemuxState &S = dstate();
	for (auto it = S.poolSlices.begin(); it != S.poolSlices.end(); ++it) {
		if (it->u32Off == off) {
			S.poolSlices.erase(it);
			return;
		}
	}
}

// ---- channel state ----

void chan_set_open(Channel &ch, bool bOpen)
{
	// Opening an open channel is a no-op, so its pieces survive a repeated open.
	if (ch.bOpen == bOpen)
		return;
	ch.bOpen = bOpen;
	if (!bOpen)
		channel_clear_data(ch); // a closed channel keeps nothing, acquired pieces included
	flow_room_made();
	// The per-PID lists hold open channels only, so they have to follow each change of bOpen.
	demux_rebuild_pids(dstate().dmx[ch.u32DmxId]);
	wake_up(&dstate().wqData);
}

// u32EosChannels counts the channels whose flag is set. Acting only on a change keeps a repeated
// set or clear from counting the same channel twice.
void chan_set_eos(Channel &ch, bool bEos)
{
	if (ch.bEos == bEos)
		return;
	ch.bEos = bEos;
	if (bEos)
		dstate().u32EosChannels++;
	else
		dstate().u32EosChannels--;
}

// Undoes both halves of an attachment: the index in the channel's list and the channel number in
// the filter. The remaining filters keep their order. A filter that is not attached is left alone,
// and the filter itself goes on existing.
void filter_detach(Demux &d, u32 u32Flt)
{
	Filter &f = d.flt[u32Flt];
	if (f.s32Chan < 0)
		return;
	std::vector<u16> &list = d.ch[u32(f.s32Chan)].filters;
	list.erase(std::remove(list.begin(), list.end(), u16(u32Flt)), list.end());
	f.s32Chan = -1;
	flow_room_made(); // a section channel without filters takes nothing
}

// Closes the channel first, so its data and PID list entry go while its fields are still valid,
// then returns what it owns and resets the slot. Attached filters are only detached and stay
// usable for another channel.
void chan_destroy(Channel &ch)
{
	Demux &d = dstate().dmx[ch.u32DmxId];
	// Taken now because the descrambler unit is told by handle further down.
	const u32 h = chan_handle(ch.u32DmxId, ch.u32Index);
	chan_set_open(ch, false);
	chan_set_eos(ch, false);
	// Each detach removes the last entry of this same list, which is what ends the loop.
	while (!ch.filters.empty())
		filter_detach(d, ch.filters.back());
	// A channel placed in the pool owns two things, the slice and the buffer allocated at
	// creation, and both are given back.
	if (ch.bInPool)
		pool_give(ch.u32PoolOff);
	mem_free(ch.u32BufDev);
	descr_channel_destroyed(h);
	// reinit() wipes the slot, so its identity is carried across: the demux and index are
	// otherwise assigned only in channels_init(). The generation moves on here and again at the
	// next creation, so a waiter holding the old number can never mistake the new channel for its
	// own.
	const u32 gen = ch.u32Gen + 1;
	const u32 dmx = ch.u32DmxId, idx = ch.u32Index;
	d.set_ready(idx, false);
	reinit(ch);
	ch.u32Gen = gen;
	ch.u32DmxId = dmx;
	ch.u32Index = idx;
	wake_up(&dstate().wqData);
}

// Bytes of a channel's region in use, both locks held.
u32 live_bytes(const Channel &ch)
{
	return ch.u32PubBytes + ch.u32NewBytes + ch.u32HeldBytes +
	       (ch.bOpenPiece ? ch.u32OpenLen : 0);
}

// The consumer takes its n oldest pending pieces (data_lock() held).
void acquire_next(Channel &ch, u32 n)
{
	ch.u32NumAcq += n;
	ch.u32NumPend -= n;
	if (ch.u32NumPend == 0)
		dstate().dmx[ch.u32DmxId].set_ready(ch.u32Index, false);
}

// The consumer gives back its n oldest acquired pieces, of len bytes in all
// (data_lock() held).
void release_head(Channel &ch, u32 n, u32 len)
{
	ch.u32PieceHead = (ch.u32PieceHead + n) % u32(ch.pieces.size());
	ch.u32NumAcq -= n;
	ch.u32PubBytes -= len;
}

u8 *dev_as_ptr(u32 dev)
{
	// A kernel-kind buffer's device address is its host address.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<u8 *>(static_cast<uintptr_t>(dev));
}
// Turns a pointer made by dev_as_ptr() back into its device address. The value began as 32 bits,
// so the narrowing loses nothing of it.
u32 ptr_as_dev(const u8 *p)
{
	return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

// Handles of channels holding unacquired pieces, in demux and index order, up to room;
// returns how many (data_lock() held).
u32 collect_ready(u32 *out, u32 room)
{
	u32 n = 0;
	for (Demux &d : dstate().dmx) {
		for (u32 w = 0; w < std::size(d.au64Ready); w++) {
			// Clearing the lowest set bit at each turn visits just the channels marked ready. Bit
			// 5 of word 1 is channel 1 * 64 + 5 = 69.
			for (u64 bits = d.au64Ready[w]; bits; bits &= bits - 1) {
				if (n == room)
					return n;
				const u32 i = w * 64 + u32(__builtin_ctzll(bits));
				const Channel &ch = d.ch[i];
				if (ch.bExists && ch.u32NumPend)
					out[n++] = chan_handle(ch.u32DmxId, ch.u32Index);
			}
		}
	}
	return n;
}

// A wait for data ends with the epoch (reset, re-initialisation).
s32 wait_status(bool ok, s32 st)
{
	if (!ok)
		return ZO_SIM_E_TIMEOUT;
	return st;
}

u64 scr_now()
{
	// The system clock in 27 MHz units.
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
	                        std::chrono::steady_clock::now().time_since_epoch())
	                        .count();
	// Nanoseconds times 27 / 1000, split into whole microseconds and the rest so that the product
	// does not overflow on a large clock value. For 1,234,567 ns it is 1234 * 27 = 33318 plus 567
	// * 27 / 1000 = 15, giving 33333 ticks.
	return u64(ns) / 1000 * 27 + (u64(ns) % 1000) * 27 / 1000;
}

} // namespace

// ---- used by the other demux units ----

void channels_init(const DmxCapability &cap)
{
	DemuxState &S = dstate();
	S.dmx.assign(cap.u32DmxNum, Demux());
	for (u32 d = 0; d < S.dmx.size(); d++) {
		Demux &dm = S.dmx[d];
		dm.ch.resize(cap.u32ChannelNum);
		for (u32 i = 0; i < dm.ch.size(); i++) {
			// Each channel learns its own place here, since later code goes from a Channel back to
			// its demux and ready bit through these two fields.
			dm.ch[i].u32DmxId = d;
			dm.ch[i].u32Index = i;
		}
		dm.flt.resize(cap.u32FilterNum);
		dm.pcr.resize(cap.u32PcrChnNum);
		dm.pidHead.assign(kPidCount, 0);
	}
	S.poolSlices.clear();
	S.u32EosChannels = 0;
}

// Only channels are destroyed. Filters end up detached but still exist, and PCR channels are not
// touched.
void channels_destroy_all()
{
	DemuxState &S = dstate();
	for (Demux &d : S.dmx) {
		for (Channel &ch : d.ch) {
			if (ch.bExists)
				chan_destroy(ch);
		}
	}
}

// Builds one linked list per PID through the channels themselves. Links are index + 1, so that 0
// can mean the end of a list. The lists are rebuilt whole, so each change to a channel's PID or
// open state has to be followed by a call.
void demux_rebuild_pids(Demux &d)
{
	std::fill(d.pidHead.begin(), d.pidHead.end(), 0);
	// Going from the last channel to the first and inserting at the head leaves each list in
	// ascending index order. With channels 2 and 5 on one PID, 5 sets the head to 6, then 2 links
	// to 6 and sets the head to 3. The loop form also copes with zero channels, as i is unsigned.
	for (u32 i = u32(d.ch.size()); i-- > 0;) {
		Channel &ch = d.ch[i];
		ch.u16NextOnPid = 0;
		if (!ch.bExists || !ch.bOpen || !ch.bPidSet)
			continue;
		ch.u16NextOnPid = d.pidHead[ch.u32Pid];
		d.pidHead[ch.u32Pid] = u16(i + 1);
	}
}

// Needs lock() itself; data_lock() alone, which chan_find() would accept, is not enough here.
// Either output may be null, and the PID is reported whether or not one has been set.
bool channel_lookup(u32 hChannel, u32 *pu32DmxId, u32 *pu32Pid)
{
	sim_assert_held(lock());
	const Channel *ch = chan_find(hChannel);
	if (!ch)
		return false;
	if (pu32DmxId)
		*pu32DmxId = ch->u32DmxId;
	if (pu32Pid)
		*pu32Pid = ch->u32Pid;
	return true;
}

} // namespace zosim

using namespace zosim;

// ---- channels ------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_CreateChannel(u32 u32DmxId, const DmxChanAttr *pstAttr, u32 *phChannel,
                                        DmxBufDesc *pstBuf, u32 u32Reserved)
{
	// A non-zero answer from fault() becomes the result of the call, before any argument is looked
	// at or any state changed. Each driver call here begins this way.
	if (s32 st = fault("ZO_DRV_DMX_CreateChannel"))
		return st;
	if (!pstAttr || !phChannel || !pstBuf || u32Reserved != 0)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	DemuxState &S = dstate();
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	const DmxChanAttr attr = *pstAttr;
	if (!attr_ok(attr))
		return ZO_SIM_E_INVALID;
	// The lowest free slot is taken, so a destroyed channel's slot, and with it its handle, is
	// soon in use again.
	u32 idx = 0;
	while (idx < d->ch.size() && d->ch[idx].bExists)
		idx++;
	if (idx == d->ch.size())
		return ZO_SIM_E_NO_RESOURCE;
	// The buffer is allocated before the slot is marked as existing, so a failed allocation leaves
	// the slot free.
	u32 dev = 0, kind = 0;
	u8 *host = nullptr;
	if (s32 st = mem_alloc(ZO_SIM_BUF_CHANNEL, attr.u32BufSize, &dev, &host, &kind))
		return st;
	Channel &ch = d->ch[idx];
	ch.bExists = true;
	ch.u32Gen++;
	ch.stAttr = attr;
	ch.bKeep = attr.enOutputMode & kOutputKeep;
	ch.u32BufDev = dev;
	ch.pu8BufHost = host;
	ch.enBufKind = kind;
	// Data go to the channel's own buffer, or to a slice of the pool when its type
	// is placed there and the pool has room.
	const u32 slice = std::min(attr.u32BufSize, kPoolSliceMax);
	u32 off = 0;
	// pool_take() reserves space, so it must come second and run only for a type placed in the
	// pool. When the pool is full the channel silently falls back to its own buffer; bInPool tells
	// which was used.
	if (S.aenPlacement[attr.enChannelType] == ZO_SIM_PLACE_POOL && pool_take(slice, &off)) {
		ch.bInPool = true;
		ch.u32PoolOff = off;
		ch.u32RegDev = S.u32PoolDev + off;
		ch.pu8Reg = S.pu8PoolHost + off;
		ch.u32RegSize = slice;
	} else {
		ch.u32RegDev = dev;
		ch.pu8Reg = host;
		ch.u32RegSize = attr.u32BufSize;
	}
	// A piece takes at most half the region, so one piece cannot fill it all. The lower bound of 1
	// guards against a zero limit. A region of 188 bytes gives at most 94.
	ch.u32PieceMax = std::min(kPesPieceMax, std::max(ch.u32RegSize / 2, 1u));
	// One piece entry per 16 bytes of region plus a base of 64, up to 65536. A region of 65536
	// bytes gets 4096 + 64 = 4160 entries; one of 1 MiB would get 65600 and is cut to 65536.
	ch.pieces.assign(std::clamp(ch.u32RegSize / 16 + kPiecesMin, kPiecesMin, kPiecesMax),
	                 Piece());
	ch.sec.assign(kSectionMax, 0);
	// A filter is attached to one channel at a time, so the list can never outgrow the demux's
	// filter count and attaching never reallocates it.
	ch.filters.reserve(d->flt.size());
	*phChannel = chan_handle(u32DmxId, idx);
	// The descriptor always names the channel's own buffer, even when the data go to a pool slice.
	// Consumers must therefore take data addresses from the acquired pieces, not compute them from
	// this buffer.
	pstBuf->pu8VirAddr = nullptr;
	pstBuf->u32DevAddr = dev;
	pstBuf->u32Size = attr.u32BufSize;
	pstBuf->enMapKind = kind;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DestroyChannel(u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyChannel"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	chan_destroy(*ch);
	demux_rebuild_pids(dstate().dmx[handle_dmx(hChannel)]);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetChannelAttr(u32 hChannel, DmxChanAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelAttr"))
		return st;
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	// These plain reads take data_lock() alone, which chan_find() accepts as well as lock().
	std::lock_guard<std::mutex> g(data_lock());
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	*pstAttr = ch->stAttr;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_SetChannelAttr(u32 hChannel, const DmxChanAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_SetChannelAttr"))
		return st;
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	const DmxChanAttr attr = *pstAttr;
	// The buffer was made at creation and handed out: its size stays.
	if (!attr_ok(attr) || attr.u32BufSize != ch->stAttr.u32BufSize)
		return ZO_SIM_E_INVALID;
	// A new type or output mode changes what the pieces contain, so those still pending are
	// discarded. A change of the CRC mode alone keeps them.
	const bool bKind = attr.enChannelType != ch->stAttr.enChannelType ||
	                   attr.enOutputMode != ch->stAttr.enOutputMode;
	if (bKind && ch->u32NumAcq)
		return ZO_SIM_E_BAD_STATE; // pieces of the old kind are still out
	if (bKind)
		channel_clear_data(*ch);
	ch->stAttr = attr;
	// bKeep is a copy of one bit of the output mode and has to be renewed whenever the attributes
	// change.
	ch->bKeep = attr.enOutputMode & kOutputKeep;
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_SetChannelPID(u32 hChannel, u32 u32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_SetChannelPID"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	if (u32Pid >= kPidCount)
		return ZO_SIM_E_INVALID;
	// Setting the same PID again disturbs nothing, the packet count and a half-assembled unit
	// included. bPidSet is tested too, so that a first call takes effect even if it equals the
	// field's initial value.
	if (ch->bPidSet && ch->u32Pid == u32Pid)
		return 0;
	// Pieces already made stay; what was being assembled belonged to the old PID.
	channel_drop_assembly(*ch);
	ch->u8Cc = 0;
	ch->u32Pid = u32Pid;
	ch->bPidSet = true;
	ch->u32TsCount = 0;
	ch->bScrambled = false;
	demux_rebuild_pids(dstate().dmx[ch->u32DmxId]);
	flow_room_made();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetChannelPID(u32 hChannel, u32 *pu32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelPID"))
		return st;
	if (!pu32Pid)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	*pu32Pid = ch->u32Pid;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_OpenChannel(u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_OpenChannel"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	chan_set_open(*ch, true);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_CloseChannel(u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_CloseChannel"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	chan_set_open(*ch, false);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetChannelStatus(u32 hChannel, u32 *pu32Status)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelStatus"))
		return st;
	if (!pu32Status)
		return ZO_SIM_E_INVALID;
	std::lock_guard<std::mutex> g(data_lock());
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	*pu32Status = ch->bOpen ? kChanStatusOpen : kChanStatusClosed;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetChannelHandle(u32 u32DmxId, u32 u32Pid, u32 *phChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelHandle"))
		return st;
	if (!phChannel)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	// The lowest-indexed channel with this PID wins, open or not. A PID out of range is not an
	// argument error here; it just matches no channel.
	for (const Channel &ch : d->ch) {
		if (ch.bExists && ch.bPidSet && ch.u32Pid == u32Pid) {
			*phChannel = chan_handle(u32DmxId, ch.u32Index);
			return 0;
		}
	}
	return DMX_E_NO_CHANNEL;
}

extern "C" s32 ZO_DRV_DMX_GetChannelHandles(u32 u32DmxId, u32 u32Pid, u32 *phChannels)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelHandles"))
		return st;
	if (!phChannels)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	// The return value is the number of matches, which may exceed the number of handles stored: at
	// most DMX_HANDLE_LIST_MAX are written. A caller must limit its loop over the array to that
	// maximum.
	s32 n = 0;
	for (const Channel &ch : d->ch) {
		if (ch.bExists && ch.bPidSet && ch.u32Pid == u32Pid) {
			if (n < DMX_HANDLE_LIST_MAX)
				phChannels[n] = chan_handle(u32DmxId, ch.u32Index);
			n++;
		}
	}
	return n;
}

extern "C" s32 ZO_DRV_DMX_GetFreeChannelCount(u32 u32DmxId, u32 *pu32Count)
{
	if (s32 st = fault("ZO_DRV_DMX_GetFreeChannelCount"))
		return st;
	if (!pu32Count)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	*pu32Count = u32(std::count_if(d->ch.begin(), d->ch.end(),
	                               [](const Channel &ch) { return !ch.bExists; }));
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetScrambledFlag(u32 hChannel, u32 *pu32Flag)
{
	if (s32 st = fault("ZO_DRV_DMX_GetScrambledFlag"))
		return st;
	if (!pu32Flag)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	*pu32Flag = ch->bScrambled ? 1 : 0;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_SetChannelEosFlag(u32 hChannel, u32 u32Flag)
{
	if (s32 st = fault("ZO_DRV_DMX_SetChannelEosFlag"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	// Repeating the call while the flag is set leaves the EOS count alone but still reaches the
	// flush below.
	chan_set_eos(*ch, u32Flag != 0);
	// With the input already consumed, the end of the stream is now (the guard hands
	// the piece over and wakes the waiters).
	if (ch->bEos && ch->bOpen && engine_idle())
		channel_flush_open(*ch);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetChannelTsCount(u32 hChannel, u32 *pu32Count)
{
	if (s32 st = fault("ZO_DRV_DMX_GetChannelTsCount"))
		return st;
	if (!pu32Count)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	*pu32Count = ch->u32TsCount;
	return 0;
}

// ---- filters -------------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_CreateFilter(u32 u32DmxId, const DmxFilterAttr *pstAttr, u32 *phFilter,
                                       u32 u32Reserved)
{
	if (s32 st = fault("ZO_DRV_DMX_CreateFilter"))
		return st;
	if (!pstAttr || !phFilter || u32Reserved != 0)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	if (!filter_attr_ok(*pstAttr))
		return ZO_SIM_E_INVALID;
	u32 idx = 0;
	while (idx < d->flt.size() && d->flt[idx].bExists)
		idx++;
	if (idx == d->flt.size())
		return ZO_SIM_E_NO_RESOURCE;
	Filter &f = d->flt[idx];
	f.bExists = true;
	// The generation changes before the handle is made, so handles to the slot's previous filter
	// stop matching.
	f.u32Gen++;
	filter_set_attr(f, *pstAttr);
	f.s32Chan = -1;
	*phFilter = make_handle(kFilterTag, f.u32Gen, u32DmxId, idx);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DestroyFilter(u32 hFilter)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyFilter"))
		return st;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	u32 dmx = 0;
	Filter *f = flt_find(hFilter, &dmx);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	// The detach has to come first. Otherwise the channel's list would keep the index, and the
	// next filter created in this slot would serve that channel unasked.
	filter_detach(dstate().dmx[dmx], handle_index(hFilter));
	f->bExists = false;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DestroyAllFilter(u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyAllFilter"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	Demux &d = dstate().dmx[ch->u32DmxId];
	while (!ch->filters.empty()) {
		// The index is copied out because filter_detach() removes the list entry it came from.
		// Only filters attached to this channel are destroyed.
		const u32 f = ch->filters.back();
		filter_detach(d, f);
		d.flt[f].bExists = false;
	}
	return 0;
}

extern "C" s32 ZO_DRV_DMX_SetFilterAttr(u32 hFilter, const DmxFilterAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_SetFilterAttr"))
		return st;
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Filter *f = flt_find(hFilter);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	if (!filter_attr_ok(*pstAttr))
		return ZO_SIM_E_INVALID;
	// An attached filter stays attached while its attributes are replaced.
	filter_set_attr(*f, *pstAttr);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetFilterAttr(u32 hFilter, DmxFilterAttr *pstAttr)
{
	if (s32 st = fault("ZO_DRV_DMX_GetFilterAttr"))
		return st;
	if (!pstAttr)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const Filter *f = flt_find(hFilter);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	*pstAttr = f->stAttr;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AttachFilter(u32 hFilter, u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_AttachFilter"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	u32 dmx = 0;
	Filter *f = flt_find(hFilter, &dmx);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	if (dmx != ch->u32DmxId)
		return ZO_SIM_E_INVALID; // a filter serves channels of its own demux
	// Attaching again to the same channel succeeds without a second list entry. A filter attached
	// elsewhere has to be detached first.
	if (f->s32Chan == s32(ch->u32Index))
		return 0;
	if (f->s32Chan >= 0)
		return ZO_SIM_E_BAD_STATE;
	f->s32Chan = s32(ch->u32Index);
	ch->filters.push_back(u16(handle_index(hFilter)));
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DetachFilter(u32 hFilter, u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_DetachFilter"))
		return st;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	u32 dmx = 0;
	Filter *f = flt_find(hFilter, &dmx);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	// The channel named must be the one the filter is attached to; an unattached filter (s32Chan
	// is -1) fails the same test.
	if (dmx != ch->u32DmxId || f->s32Chan != s32(ch->u32Index))
		return ZO_SIM_E_BAD_STATE;
	filter_detach(dstate().dmx[dmx], handle_index(hFilter));
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetFilterChannelHandle(u32 hFilter, u32 *phChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_GetFilterChannelHandle"))
		return st;
	if (!phChannel)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	u32 dmx = 0;
	const Filter *f = flt_find(hFilter, &dmx);
	if (!f)
		return ZO_SIM_E_BAD_HANDLE;
	if (f->s32Chan < 0)
		return ZO_SIM_E_BAD_STATE;
	*phChannel = chan_handle(dmx, u32(f->s32Chan));
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetFreeFilterCount(u32 u32DmxId, u32 *pu32Count)
{
	if (s32 st = fault("ZO_DRV_DMX_GetFreeFilterCount"))
		return st;
	if (!pu32Count)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	*pu32Count = u32(std::count_if(d->flt.begin(), d->flt.end(),
	                               [](const Filter &f) { return !f.bExists; }));
	return 0;
}

// ---- data acquisition --------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_GetDataHandle(u32 *phChannels, u32 *pu32Num, u32 u32TimeoutMs)
{
	if (s32 st = fault("ZO_DRV_DMX_GetDataHandle"))
		return st;
	if (!phChannels || !pu32Num || *pu32Num == 0)
		return ZO_SIM_E_INVALID;
	std::unique_lock<std::mutex> lk(data_lock());
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	// Remembered before waiting, since the wait lets go of the lock and a reset may replace all
	// demux state meanwhile. The predicate compares it before touching any channel.
	const u64 epoch = S.u64Epoch;
	const u32 room = *pu32Num;
	u32 n = 0;
	s32 st = 0;
	const bool ok = wait_ms(lk, S.wqData, u32TimeoutMs, [&] {
		if (S.u64Epoch != epoch) {
			st = ZO_SIM_E_BAD_STATE;
			return true;
		}
		n = collect_ready(phChannels, room);
		return n > 0;
	});
	if (s32 r = wait_status(ok, st))
		return r;
	*pu32Num = n;
	return 0;
}

// Reports the watched handles that have pending pieces, in watch order, so phReady needs room for
// u32WatchNum entries. Handles that name no channel are skipped rather than refused: watching only
// such handles ends in a time-out. A handle listed twice is reported twice.
extern "C" s32 ZO_DRV_DMX_SelectDataHandle(const u32 *phWatch, u32 u32WatchNum, u32 *phReady,
                                           u32 *pu32ReadyNum, u32 u32TimeoutMs)
{
	if (s32 st = fault("ZO_DRV_DMX_SelectDataHandle"))
		return st;
	if (!phWatch || !phReady || !pu32ReadyNum || u32WatchNum == 0)
		return ZO_SIM_E_INVALID;
	std::unique_lock<std::mutex> lk(data_lock());
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	DemuxState &S = dstate();
	const u64 epoch = S.u64Epoch;
	u32 n = 0;
	s32 st = 0;
	const bool ok = wait_ms(lk, S.wqData, u32TimeoutMs, [&] {
		if (S.u64Epoch != epoch) {
			st = ZO_SIM_E_BAD_STATE;
			return true;
		}
		n = 0;
		for (u32 i = 0; i < u32WatchNum; i++) {
			const Channel *ch = chan_find(phWatch[i]);
			if (ch && ch->u32NumPend)
				phReady[n++] = phWatch[i];
		}
		return n > 0;
	});
	if (s32 r = wait_status(ok, st))
		return r;
	*pu32ReadyNum = n;
	return 0;
}

// Waits for at least one pending piece, then hands out up to u32Want of them in order, so success
// always yields one or more. Closing the channel does not end the wait; destroying it does.
extern "C" s32 ZO_DRV_DMX_AcquireBuf(u32 hChannel, u32 u32Want, u32 *pu32Got, DmxDataBuf *pstBuf,
                                     u32 u32TimeoutMs)
{
	if (s32 st = fault("ZO_DRV_DMX_AcquireBuf"))
		return st;
	if (!pu32Got || !pstBuf || u32Want == 0)
		return ZO_SIM_E_INVALID;
	std::unique_lock<std::mutex> lk(data_lock());
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	DemuxState &S = dstate();
	const u64 epoch = S.u64Epoch;
	// The handle alone cannot show that the channel was destroyed and another created in its slot
	// during the wait, so the generation is compared as well.
	const u32 gen = ch->u32Gen;
	s32 st = 0;
	const bool ok = wait_ms(lk, S.wqData, u32TimeoutMs, [&] {
		if (S.u64Epoch != epoch) {
			st = ZO_SIM_E_BAD_STATE;
			return true;
		}
		// Looked up afresh on each evaluation, because the channel may have gone while the lock
		// was released.
		ch = chan_find(hChannel);
		if (!ch || ch->u32Gen != gen) {
			st = ZO_SIM_E_BAD_HANDLE;
			return true;
		}
		return ch->u32NumPend > 0;
	});
	if (s32 r = wait_status(ok, st))
		return r;
	// A PES or ES channel hands out the pieces of one PES packet at most: the
	// acquisition ends with a whole or a tail piece, or before the piece that begins
	// the next packet (after the first pieces of a packet that was cut short).
	const bool bOnePacket = chan_is_pes(ch->stAttr.enChannelType);
	const u32 most = std::min(u32Want, ch->u32NumPend);
	u32 n = 0;
	// On a PES channel with a head, a middle and a tail piece pending, followed by a whole one,
	// u32Want 8 yields 3. With two head pieces pending it yields 1. Section channels are not cut
	// this way.
	while (n < most) {
		// Entries before u32NumAcq are already with the consumer, so the oldest pending piece is
		// at that index.
		const Piece &p = ch->cpiece(ch->u32NumAcq + n);
		if (bOnePacket && n > 0 &&
		    (p.enType == DMX_DATA_WHOLE || p.enType == DMX_DATA_HEAD))
			break;
		pstBuf[n].pu8Data = dev_as_ptr(ch->u32RegDev + p.u32Off);
		pstBuf[n].u32Len = p.u32Len;
		pstBuf[n].enDataType = p.enType;
		n++;
		if (bOnePacket && (p.enType == DMX_DATA_WHOLE || p.enType == DMX_DATA_TAIL))
			break;
	}
	acquire_next(*ch, n);
	*pu32Got = n;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_ReleaseBuf(u32 hChannel, u32 u32Num, const DmxDataBuf *pstBuf)
{
	if (s32 st = fault("ZO_DRV_DMX_ReleaseBuf"))
		return st;
	// Releasing nothing succeeds before the handle or pstBuf is looked at.
	if (u32Num == 0)
		return 0;
	if (!pstBuf)
		return ZO_SIM_E_INVALID;
	// flow_room_made() runs under lock_hold(), which is taken only after data_lock() has been
	// released, so the two are not nested here. The channel may be gone by then, so only this flag
	// is carried over.
	bool bRoom = false;
	{
		std::lock_guard<std::mutex> g(data_lock());
		Channel *ch = nullptr;
		if (s32 st = chan_get(hChannel, &ch))
			return st;
		// Exactly the oldest acquired pieces, in order, or nothing is released.
		if (u32Num > ch->u32NumAcq)
			return ZO_SIM_E_BAD_RELEASE;
		u32 bytes = 0;
		// The counts change only after this loop has accepted each piece, so a mismatch at the
		// third piece leaves the first two acquired as well. Address and length must match; the
		// data type is not compared.
		for (u32 i = 0; i < u32Num; i++) {
			const Piece &p = ch->cpiece(i);
			if (ptr_as_dev(pstBuf[i].pu8Data) != ch->u32RegDev + p.u32Off ||
			    pstBuf[i].u32Len != p.u32Len)
				return ZO_SIM_E_BAD_RELEASE;
			bytes += p.u32Len;
		}
		release_head(*ch, u32Num, bytes);
		bRoom = flow_release_room(*ch);
	}
	if (bRoom) {
		auto g = lock_hold();
		flow_room_made();
	}
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetPESBufferStatus(u32 hChannel, DmxPesBufStatus *pstStatus)
{
	if (s32 st = fault("ZO_DRV_DMX_GetPESBufferStatus"))
		return st;
	if (!pstStatus)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	// The size is that of the region in use, which for a pool slice can be smaller than the buffer
	// size in the attributes. Pending pieces include finished ones not yet handed over to the
	// consumer.
	pstStatus->au32Word[ZO_SIM_PES_STATUS_SIZE] = ch->u32RegSize;
	pstStatus->au32Word[ZO_SIM_PES_STATUS_USED] = live_bytes(*ch);
	pstStatus->au32Word[ZO_SIM_PES_STATUS_PENDING] = ch->u32NumPend + ch->u32NumNew;
	pstStatus->au32Word[ZO_SIM_PES_STATUS_ACQUIRED] = ch->u32NumAcq;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AcquireEs(u32 hChannel, DmxDrvEsRec *pstEs)
{
	if (s32 st = fault("ZO_DRV_DMX_AcquireEs"))
		return st;
	if (!pstEs)
		return ZO_SIM_E_INVALID;
	std::lock_guard<std::mutex> g(data_lock());
	Channel *ch = nullptr;
	if (s32 st = chan_get(hChannel, &ch))
		return st;
	// This call never waits: with nothing pending it reports a time-out at once.
	if (ch->u32NumPend == 0)
		return ZO_SIM_E_TIMEOUT;
	const Piece &p = ch->cpiece(ch->u32NumAcq);
	std::memset(pstEs, 0, sizeof(*pstEs));
	pstEs->au32Word[ZO_SIM_ES_WORD_TYPE] = p.enType;
	pstEs->au32Word[ZO_SIM_ES_WORD_ADDR] = ch->u32RegDev + p.u32Off;
	pstEs->au32Word[ZO_SIM_ES_WORD_LEN] = p.u32Len;
	pstEs->au32Word[ZO_SIM_ES_WORD_INFO] = p.u32Info;
	// The piece joins the same acquired queue that ZO_DRV_DMX_AcquireBuf fills, so releases must
	// follow the order of acquisition across both calls.
	acquire_next(*ch, 1);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_ReleaseEs(u32 hChannel, const DmxDrvEsRec *pstEs)
{
	if (s32 st = fault("ZO_DRV_DMX_ReleaseEs"))
		return st;
	if (!pstEs)
		return ZO_SIM_E_INVALID;
	{
		std::lock_guard<std::mutex> g(data_lock());
		Channel *ch = nullptr;
		if (s32 st = chan_get(hChannel, &ch))
			return st;
		if (ch->u32NumAcq == 0)
			return ZO_SIM_E_BAD_RELEASE;
		// Only the oldest acquired piece can be given back, one per call.
		const Piece &p = ch->cpiece(0);
		if (pstEs->au32Word[ZO_SIM_ES_WORD_ADDR] != ch->u32RegDev + p.u32Off ||
		    pstEs->au32Word[ZO_SIM_ES_WORD_LEN] != p.u32Len)
			return ZO_SIM_E_BAD_RELEASE;
		release_head(*ch, 1, p.u32Len);
		(void)flow_release_room(*ch);
	}
	auto g = lock_hold();
	flow_room_made();
	return 0;
}

// ---- PCR channels
// --------------------------------------------------------------------------------

extern "C" s32 ZO_DRV_DMX_CreatePcrChannel(u32 u32DmxId, u32 *phPcr, u32 u32Reserved)
{
	if (s32 st = fault("ZO_DRV_DMX_CreatePcrChannel"))
		return st;
	if (!phPcr || u32Reserved != 0)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	Demux *d = nullptr;
	if (s32 st = dmx_get(u32DmxId, &d))
		return st;
	u32 idx = 0;
	while (idx < d->pcr.size() && d->pcr[idx].bExists)
		idx++;
	if (idx == d->pcr.size())
		return ZO_SIM_E_NO_RESOURCE;
	Pcr &p = d->pcr[idx];
	// The generation is saved around the reset, which clears the PID, clock values and sync handle
	// of the slot's previous user. Without that, old handles could match again.
	const u32 gen = p.u32Gen + 1;
	p = Pcr();
	p.bExists = true;
	p.u32Gen = gen;
	*phPcr = make_handle(kPcrTag, gen, u32DmxId, idx);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DestroyPcrChannel(u32 hPcr)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyPcrChannel"))
		return st;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	u32 dmx = 0;
	Pcr *p = pcr_find(hPcr, &dmx);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	// u32PcrActive counts the PCR channels with a PID. It must drop here, because the next
	// creation resets the slot without looking at the count.
	if (p->bPidSet)
		dstate().dmx[dmx].u32PcrActive--;
	p->bExists = false;
	p->bPidSet = false;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_PcrPidSet(u32 hPcr, u32 u32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_PcrPidSet"))
		return st;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	u32 dmx = 0;
	Pcr *p = pcr_find(hPcr, &dmx);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	if (u32Pid >= kPidCount)
		return ZO_SIM_E_INVALID;
	// Only the first PID raises the count; moving to another PID leaves it as it is.
	if (!p->bPidSet)
		dstate().dmx[dmx].u32PcrActive++;
	p->bPidSet = true;
	p->u32Pid = u32Pid;
	// The captured clock belongs to the earlier PID setting and is dropped. Unlike
	// ZO_DRV_DMX_SetChannelPID, this happens even when the PID is the same.
	p->bValid = false;
	p->u64Pcr = 0;
	p->u32Count = 0;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_PcrPidGet(u32 hPcr, u32 *pu32Pid)
{
	if (s32 st = fault("ZO_DRV_DMX_PcrPidGet"))
		return st;
	if (!pu32Pid)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const Pcr *p = pcr_find(hPcr);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	*pu32Pid = p->u32Pid;
	return 0;
}

// The second value is the system clock at the moment of this call, not at the arrival of the PCR.
// A PCR value of 0 is also returned, with success, when none has been captured since the PID was
// set.
extern "C" s32 ZO_DRV_DMX_PcrScrGet(u32 hPcr, u64 *pu64Pcr, u64 *pu64Scr)
{
	if (s32 st = fault("ZO_DRV_DMX_PcrScrGet"))
		return st;
	if (!pu64Pcr || !pu64Scr)
		return ZO_SIM_E_INVALID;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const Pcr *p = pcr_find(hPcr);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	*pu64Pcr = p->u64Pcr;
	*pu64Scr = scr_now();
	return 0;
}

extern "C" s32 ZO_DRV_DMX_PcrSyncAttach(u32 hPcr, u32 hSync)
{
	if (s32 st = fault("ZO_DRV_DMX_PcrSyncAttach"))
		return st;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Pcr *p = pcr_find(hPcr);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	// 0 is how an unattached PCR channel is stored, so it cannot serve as a sync handle. Other
	// values are recorded without being looked up.
	if (hSync == 0)
		return ZO_SIM_E_INVALID;
	if (p->hSync != 0 && p->hSync != hSync)
		return ZO_SIM_E_BAD_STATE;
	p->hSync = hSync;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_PcrSyncDetach(u32 hPcr)
{
	if (s32 st = fault("ZO_DRV_DMX_PcrSyncDetach"))
		return st;
	ChanGuard g;
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	Pcr *p = pcr_find(hPcr);
	if (!p)
		return ZO_SIM_E_BAD_HANDLE;
	if (p->hSync == 0)
		return ZO_SIM_E_BAD_STATE;
	p->hSync = 0;
	return 0;
}

// ---- control and read-outs
// -------------------------------------------------------------------------

extern "C" void zo_sim_set_placement(u32 enChannelType, u32 enPlacement)
{
	if (enChannelType >= kChannelTypes || enPlacement > ZO_SIM_PLACE_POOL)
		return;
	// The placement is read when a channel is created, so existing channels stay where they are.
	// Values out of range were ignored without a report.
	ChanGuard g;
	dstate().aenPlacement[enChannelType] = enPlacement;
}

extern "C" s32 zo_sim_channel_info(u32 hChannel, ZoSimChannelInfo *pstInfo)
{
	if (!pstInfo)
		return ZO_SIM_E_INVALID;
	// The record is filled before the look-up, so an unknown handle is answered with 0, bExists 0
	// and the null PID instead of an error.
	std::memset(pstInfo, 0, sizeof(*pstInfo));
	pstInfo->u32Pid = kPidNull;
	ChanGuard g;
	Channel *ch = chan_find(hChannel);
	if (!ch)
		return 0;
	pstInfo->bExists = 1;
	pstInfo->u32DmxId = ch->u32DmxId;
	pstInfo->u32Pid = ch->u32Pid;
	pstInfo->bOpen = ch->bOpen;
	pstInfo->stAttr = ch->stAttr;
	pstInfo->u32FilterNum = u32(ch->filters.size());
	pstInfo->u32PiecesPending = ch->u32NumPend + ch->u32NumNew;
	pstInfo->u32PiecesAcquired = ch->u32NumAcq;
	pstInfo->u32TsCount = ch->u32TsCount;
	pstInfo->bScrambled = ch->bScrambled;
	descr_channel_info(hChannel, &pstInfo->hKey, &pstInfo->u32Descrambled,
	                   &pstInfo->u32LeftScrambled);
	pstInfo->u32DropRingFull = ch->u32DropRingFull;
	pstInfo->u32CrcErrors = ch->u32CrcErrors;
	pstInfo->bInPool = ch->bInPool;
	pstInfo->u32RegionSize = ch->u32RegSize;
	pstInfo->u32BytesHeld = live_bytes(*ch);
	pstInfo->bEos = ch->bEos;
	pstInfo->u32CcErrors = ch->u32CcErrors;
	// u32FilterNum above is the full number, while at most ZO_SIM_CHANNEL_FILTERS_MAX handles are
	// listed. The list stores bare indexes, so each handle is rebuilt from the filter's current
	// generation.
	for (u32 k = 0; k < ch->filters.size() && k < ZO_SIM_CHANNEL_FILTERS_MAX; k++) {
		const u32 f = ch->filters[k];
		pstInfo->ahFilter[k] = make_handle(
		        kFilterTag, dstate().dmx[ch->u32DmxId].flt[f].u32Gen, ch->u32DmxId, f);
	}
	return 0;
}

extern "C" s32 zo_sim_filter_info(u32 hFilter, ZoSimFilterInfo *pstInfo)
{
	if (!pstInfo)
		return ZO_SIM_E_INVALID;
	std::memset(pstInfo, 0, sizeof(*pstInfo));
	ChanGuard g;
	u32 dmx = 0;
	const Filter *f = flt_find(hFilter, &dmx);
	if (!f)
		return 0;
	pstInfo->bExists = 1;
	pstInfo->u32DmxId = dmx;
	pstInfo->stAttr = f->stAttr;
	// Channel handle 0 stands for a filter that is not attached.
	pstInfo->hChannel = f->s32Chan >= 0 ? chan_handle(dmx, u32(f->s32Chan)) : 0;
	return 0;
}

extern "C" s32 zo_sim_pcr_info(u32 hPcr, ZoSimPcrInfo *pstInfo)
{
	if (!pstInfo)
		return ZO_SIM_E_INVALID;
	std::memset(pstInfo, 0, sizeof(*pstInfo));
	pstInfo->u32Pid = kPidNull;
	ChanGuard g;
	u32 dmx = 0;
	const Pcr *p = pcr_find(hPcr, &dmx);
	if (!p)
		return 0;
	pstInfo->bExists = 1;
	pstInfo->u32DmxId = dmx;
	pstInfo->u32Pid = p->u32Pid;
	pstInfo->bValid = p->bValid;
	pstInfo->u32PcrCount = p->u32Count;
	pstInfo->u64Pcr = p->u64Pcr;
	pstInfo->hSync = p->hSync;
	return 0;
}

extern "C" void zo_sim_live(ZoSimLive *pstLive)
{
	if (!pstLive)
		return;
	std::memset(pstLive, 0, sizeof(*pstLive));
	{
		ChanGuard g;
		DemuxState &S = dstate();
		for (const Demux &d : S.dmx) {
			for (const Channel &ch : d.ch) {
				if (!ch.bExists)
					continue;
				pstLive->u32Channels++;
				pstLive->u32PiecesAcquired += ch.u32NumAcq;
			}
			for (const Filter &f : d.flt)
				pstLive->u32Filters += f.bExists;
			for (const Pcr &p : d.pcr)
				pstLive->u32PcrChannels += p.bExists;
		}
		for (u32 i = 0; i < port_count(); i++)
			pstLive->u32TsBuffers += port_at(i).bTsBuf;
	}
	// The record and descrambler units take the lock themselves.
	pstLive->u32RecChannels = zo_sim_rec_live();
	// These counts are read after the guard has been dropped, so the record is not a single
	// snapshot if other threads are creating or destroying objects.
	pstLive->u32RecStretchesAcquired = zo_sim_rec_stretches_acquired();
	pstLive->u32Descramblers = zo_sim_descr_live();
}

extern "C" void zo_sim_counters(ZoSimCounters *pstCounters)
{
	if (!pstCounters)
		return;
	{
		ChanGuard g;
		*pstCounters = dstate().stCnt;
	}
	// This has to follow the copy above, which overwrites the whole record, these three fields
	// included.
	zo_sim_descr_totals(&pstCounters->u64Descrambled, &pstCounters->u64LeftScrambled);
	pstCounters->u64RecDropped = zo_sim_rec_dropped();
}
