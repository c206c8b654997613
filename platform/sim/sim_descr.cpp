// Descramblers of the simulated SoC: key objects with even/odd keys and IV keys,
// attached to channels, and the in-place descrambling of packets on the engine's path.
// DVB-CSA2 through libdvbcsa (bitslice batches on the hot path), AES-128 and DES in ECB
// and CBC modes through nettle. Value meanings are documented in zo_sim_ext.h.

#include "sim_internal.h"
#include "zo_sim_ext.h"

#include "zo_drv_dmx.h"

extern "C" {
#include <dvbcsa/dvbcsa.h>
#include <nettle/aes.h>
#include <nettle/des.h>
}

#include <cstring>
#include <vector>

namespace zosim
{
namespace
{

constexpr u32 kPidNum = 0x2000;
constexpr u32 kParities = 2;
constexpr u32 kHandleTag = 0xD5000000u; // bits 31-24 of every descrambler handle
constexpr u32 kMaxPerDmx = 256;         // the index is 8 bits of the handle
constexpr u32 kCsaMaxBatch = 256;       // room for the widest bitslice batch, plus the end mark
constexpr u32 kNone = 0xFFFFFFFFu;
// Below this many payloads a bitslice pass (whose cost hardly depends on how full it is)
// costs more than single-packet calls: one pass takes about as long as 14 single calls
// (bench/descr_bench.cpp, BM_CsaCrossover).
constexpr u32 kCsaSingleBelow = 14;
// Bitslice batches a lock take of the engine aims to fill, and the packet count after
// which the scrambled share is estimated afresh (older counts weigh half).
constexpr u32 kCsaBatchesPerTake = 4;
constexpr u32 kShareWindow = 1u << 20;

// ---- transport packet fields ----
inline u32 ts_pid(const u8 *p)
{
	return (static_cast<u32>(p[1] & 0x1F) << 8) | p[2];
}
inline u32 ts_scrambling(const u8 *p)
{
	return p[3] >> 6;
}
inline void ts_clear_scrambling(u8 *p)
{
	p[3] &= 0x3F;
}
inline u32 ts_adaptation_control(const u8 *p)
{
	return (p[3] >> 4) & 0x3;
}
// Offset of the payload in a packet, kPacketSize when there is none, or kNone when the
// adaptation field claims more than the packet holds.
inline u32 ts_payload_offset(const u8 *p)
{
	switch (ts_adaptation_control(p)) {
	case 1:
		return 4;
	case 3: {
		const u32 off = 5u + p[4];
		return off <= kPacketSize ? off : kNone;
	}
	default: // 2: adaptation field only; 0: reserved, no payload
		return kPacketSize;
	}
}

struct Descrambler {
	bool bUsed = false;
	u8 u8Gen = 0;
	u32 u32DmxId = 0;
	u32 u32Type = 0;
	u32 u32Kind = 0;
	u32 u32Flag = 0;
	bool abKeySet[kParities] = {};
	bool abIvSet[kParities] = {};
	u8 au8Key[kParities][DMX_KEY_BYTES] = {};
	u8 au8Iv[kParities][DMX_KEY_BYTES] = {};
	u32 u32Channels = 0;
	u32 u32Descrambled = 0;
	// Cipher contexts, one per parity, made when the key is set.
	dvbcsa_bs_key_t *apBsKey[kParities] = {};
	dvbcsa_key_t *apKey[kParities] = {};
	aes128_ctx astAes[kParities] = {};
	des_ctx astDes[kParities] = {};
	// Payloads queued for one bitslice pass per parity; ends with a null entry.
	std::vector<dvbcsa_bs_batch_s> astBatch[kParities];
	u32 au32BatchNum[kParities] = {};
	bool abPending[kParities] = {}; // listed in g_au32Pending
};

// A channel's descrambler. The channel's demux and PID are cached and refreshed from
// the channel unit before every packet batch, since a channel's PID may change.
struct Attachment {
	u32 hChannel;
	u32 u32Key; // index in the descrambler table
	u32 u32DmxId;
	u32 u32Pid;
	u32 u32Descrambled;
	u32 u32LeftScrambled;
	u32 u32Next; // next attachment of the same demux and PID, kNone at the end
};

// All state below is guarded by lock().
std::vector<Descrambler> g_astDescr; // u32DmxNum x u32KeyNum, sized at the first create
u32 g_u32DmxNum = 0;
u32 g_u32KeyNum = 0;
std::vector<Attachment> g_astAttach; // in attach order
// Per demux and PID: 1 + index of the first attachment in g_astAttach, 0 = none.
std::vector<std::vector<u32>> g_aPidMap;
bool g_bMapDirty = false;
u32 g_u32BatchSize = 0; // libdvbcsa's bitslice batch width
// Descramblers with queued CSA payloads (index * 2 + parity), each listed once.
std::vector<u32> g_au32Pending;
u32 g_u32PendingNum = 0;
u64 g_u64Descrambled = 0;
u64 g_u64LeftScrambled = 0;
// Per channel (demux * channels per demux + index): scrambled packets it received while
// no descrambler was attached to it. Sized from the capability at the first count,
// cleared when the channel is destroyed.
std::vector<u32> g_au32ChanLeft;
// Packets the engine handed to demuxes with attached descramblers, and of them those
// queued for a bitslice pass: the share that sizes the engine's lock takes.
u32 g_u32ShareSeen = 0;
u32 g_u32ShareCsa = 0;

u32 make_handle(u32 u32Index, const Descrambler &d)
{
	return kHandleTag | (static_cast<u32>(d.u8Gen) << 16) | (d.u32DmxId << 8) |
	       (u32Index % g_u32KeyNum);
}

// Index of a live descrambler named by hKey, or kNone.
u32 find(u32 hKey)
{
	if ((hKey & 0xFF000000u) != kHandleTag || g_u32KeyNum == 0)
		return kNone;
	const u32 u32Dmx = (hKey >> 8) & 0xFF;
	const u32 u32Idx = hKey & 0xFF;
	if (u32Dmx >= g_u32DmxNum || u32Idx >= g_u32KeyNum)
		return kNone;
	const u32 i = u32Dmx * g_u32KeyNum + u32Idx;
	const Descrambler &d = g_astDescr[i];
	if (!d.bUsed || d.u8Gen != ((hKey >> 16) & 0xFF))
		return kNone;
	return i;
}

u32 find_attachment(u32 hChannel)
{
	for (u32 i = 0; i < g_astAttach.size(); i++) {
		if (g_astAttach[i].hChannel == hChannel)
			return i;
	}
	return kNone;
}

void free_contexts(Descrambler &d)
{
	for (u32 k = 0; k < kParities; k++) {
		if (d.apBsKey[k])
			dvbcsa_bs_key_free(d.apBsKey[k]);
		if (d.apKey[k])
			dvbcsa_key_free(d.apKey[k]);
		d.apBsKey[k] = nullptr;
		d.apKey[k] = nullptr;
	}
}

void rebuild_map()
{
	g_aPidMap.assign(g_u32DmxNum, std::vector<u32>());
	for (u32 i = 0; i < g_astAttach.size(); i++) {
		Attachment &a = g_astAttach[i];
		a.u32Next = kNone;
		if (a.u32DmxId >= g_u32DmxNum || a.u32Pid >= kPidNum)
			continue;
		std::vector<u32> &map = g_aPidMap[a.u32DmxId];
		if (map.empty())
			map.assign(kPidNum, 0);
		if (map[a.u32Pid] == 0) {
			map[a.u32Pid] = i + 1;
			continue;
		}
		u32 j = map[a.u32Pid] - 1;
		while (g_astAttach[j].u32Next != kNone)
			j = g_astAttach[j].u32Next;
		g_astAttach[j].u32Next = i;
	}
	g_bMapDirty = false;
}

void remove_attachment(u32 i)
{
	Descrambler &d = g_astDescr[g_astAttach[i].u32Key];
	if (d.u32Channels > 0)
		d.u32Channels--;
	g_astAttach.erase(g_astAttach.begin() + i);
	g_bMapDirty = true;
}

// Follows PID changes of attached channels and forgets channels that are gone.
void refresh()
{
	for (u32 i = 0; i < g_astAttach.size();) {
		Attachment &a = g_astAttach[i];
		u32 u32Dmx = 0, u32Pid = 0;
		if (!channel_lookup(a.hChannel, &u32Dmx, &u32Pid)) {
			remove_attachment(i);
			continue;
		}
		if (u32Dmx != a.u32DmxId || u32Pid != a.u32Pid) {
			a.u32DmxId = u32Dmx;
			a.u32Pid = u32Pid;
			g_bMapDirty = true;
		}
		i++;
	}
	if (g_bMapDirty)
		rebuild_map();
}

void count(u32 u32First, bool bDescrambled)
{
	for (u32 i = u32First; i != kNone; i = g_astAttach[i].u32Next) {
		if (bDescrambled)
			g_astAttach[i].u32Descrambled++;
		else
			g_astAttach[i].u32LeftScrambled++;
	}
	if (bDescrambled)
		g_u64Descrambled++;
	else
		g_u64LeftScrambled++;
}

void csa_flush(u32 u32Index, u32 u32Parity)
{
	Descrambler &d = g_astDescr[u32Index];
	const u32 n = d.au32BatchNum[u32Parity];
	if (n == 0)
		return;
	std::vector<dvbcsa_bs_batch_s> &batch = d.astBatch[u32Parity];
	if (n < kCsaSingleBelow) {
		// A short run costs a whole bitslice pass; single-packet calls are cheaper.
		for (u32 k = 0; k < n; k++)
			dvbcsa_decrypt(d.apKey[u32Parity], batch[k].data, batch[k].len);
	} else {
		batch[n].data = nullptr;
		batch[n].len = 0;
		dvbcsa_bs_decrypt(d.apBsKey[u32Parity], batch.data(), kPacketSize - 4);
	}
	d.au32BatchNum[u32Parity] = 0;
}

void csa_queue(u32 u32Index, u32 u32Parity, u8 *pu8Payload, u32 u32Len)
{
	Descrambler &d = g_astDescr[u32Index];
	if (!d.abPending[u32Parity]) {
		d.abPending[u32Parity] = true;
		g_au32Pending[g_u32PendingNum++] = u32Index * 2 + u32Parity;
	}
	u32 &n = d.au32BatchNum[u32Parity];
	d.astBatch[u32Parity][n].data = pu8Payload;
	d.astBatch[u32Parity][n].len = u32Len;
	if (++n == g_u32BatchSize)
		csa_flush(u32Index, u32Parity); // stays listed; flushing an empty batch is free
}

void csa_flush_all()
{
	for (u32 i = 0; i < g_u32PendingNum; i++) {
		const u32 u32Index = g_au32Pending[i] / 2, u32Parity = g_au32Pending[i] % 2;
		csa_flush(u32Index, u32Parity);
		g_astDescr[u32Index].abPending[u32Parity] = false;
	}
	g_u32PendingNum = 0;
}

// CBC decryption of one packet's whole blocks in place, restarting from the IV: every
// block is decrypted in one ECB call into a scratch copy, then each is XORed with the
// ciphertext block before it, walking backwards so that the ciphertext is still there
// when it is needed. No copy of the payload and no set-up per packet.
template <u32 kBlock, typename Ctx>
void cbc_inplace(void (*ecb)(const Ctx *, size_t, uint8_t *, const uint8_t *), const Ctx *ctx,
                 const u8 *pu8Iv, u8 *pu8Data, u32 u32Len)
{
	u8 au8Plain[kPacketSize];
	const u32 n = u32Len / kBlock;
	if (n == 0)
		return;
	ecb(ctx, static_cast<size_t>(n) * kBlock, au8Plain, pu8Data);
	for (u32 b = n - 1; b > 0; b--) {
		u8 *pu8Out = pu8Data + b * kBlock;
		const u8 *pu8Prev = pu8Out - kBlock;
		const u8 *pu8Dec = au8Plain + b * kBlock;
		for (u32 i = 0; i < kBlock; i++)
			pu8Out[i] = pu8Dec[i] ^ pu8Prev[i];
	}
	for (u32 i = 0; i < kBlock; i++)
		pu8Data[i] = au8Plain[i] ^ pu8Iv[i];
}

void block_decrypt(Descrambler &d, u32 u32Parity, u8 *pu8Data, u32 u32Len)
{
	switch (d.u32Type) {
	case ZO_SIM_DESCR_AES_ECB:
		aes128_decrypt(&d.astAes[u32Parity], u32Len & ~(AES_BLOCK_SIZE - 1u), pu8Data,
		               pu8Data);
		break;
	case ZO_SIM_DESCR_AES_CBC:
		cbc_inplace<AES_BLOCK_SIZE>(aes128_decrypt, &d.astAes[u32Parity],
		                            d.au8Iv[u32Parity], pu8Data, u32Len);
		break;
	case ZO_SIM_DESCR_DES_ECB:
		des_decrypt(&d.astDes[u32Parity], u32Len & ~(DES_BLOCK_SIZE - 1u), pu8Data,
		            pu8Data);
		break;
	case ZO_SIM_DESCR_DES_CBC:
		cbc_inplace<DES_BLOCK_SIZE>(des_decrypt, &d.astDes[u32Parity], d.au8Iv[u32Parity],
		                            pu8Data, u32Len);
		break;
	default:
		break;
	}
}

bool type_supported(u32 u32Type)
{
	return u32Type == ZO_SIM_DESCR_CSA2 || u32Type == ZO_SIM_DESCR_AES_ECB ||
	       u32Type == ZO_SIM_DESCR_AES_CBC || u32Type == ZO_SIM_DESCR_DES_ECB ||
	       u32Type == ZO_SIM_DESCR_DES_CBC;
}

// Sizes the table from the capability when it is empty (after a reset).
void ensure_table()
{
	if (!g_astDescr.empty())
		return;
	const DmxCapability &cap = capability();
	g_u32DmxNum = cap.u32DmxNum < 256 ? cap.u32DmxNum : 256;
	g_u32KeyNum = cap.u32KeyNum < kMaxPerDmx ? cap.u32KeyNum : kMaxPerDmx;
	g_astDescr.assign(static_cast<size_t>(g_u32DmxNum) * g_u32KeyNum, Descrambler());
	g_aPidMap.assign(g_u32DmxNum, std::vector<u32>());
	g_au32Pending.assign(g_astDescr.size() * kParities, 0);
	if (g_u32BatchSize == 0) {
		g_u32BatchSize = dvbcsa_bs_batch_size();
		if (g_u32BatchSize >= kCsaMaxBatch)
			g_u32BatchSize = kCsaMaxBatch - 1;
	}
}

enum class KeyKind : u8 { Key, Iv };

s32 set_key(u32 hKey, const u8 *pu8Key, u32 u32Parity, KeyKind enKind, const char *pszFunc)
{
	if (s32 st = fault(pszFunc))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const u32 i = find(hKey);
	if (i == kNone)
		return ZO_SIM_E_BAD_HANDLE;
	if (!pu8Key)
		return ZO_SIM_E_INVALID;
	Descrambler &d = g_astDescr[i];
	if (enKind == KeyKind::Iv) {
		std::memcpy(d.au8Iv[u32Parity], pu8Key, DMX_KEY_BYTES);
		d.abIvSet[u32Parity] = true;
		return 0;
	}
	std::memcpy(d.au8Key[u32Parity], pu8Key, DMX_KEY_BYTES);
	switch (d.u32Type) {
	case ZO_SIM_DESCR_CSA2:
		dvbcsa_bs_key_set(d.au8Key[u32Parity], d.apBsKey[u32Parity]);
		dvbcsa_key_set(d.au8Key[u32Parity], d.apKey[u32Parity]);
		break;
	case ZO_SIM_DESCR_AES_ECB:
	case ZO_SIM_DESCR_AES_CBC:
		aes128_set_decrypt_key(&d.astAes[u32Parity], d.au8Key[u32Parity]);
		break;
	default:
		// The result only tells a weak key; the schedule is made all the same.
		(void)des_set_key(&d.astDes[u32Parity], d.au8Key[u32Parity]);
		break;
	}
	d.abKeySet[u32Parity] = true;
	return 0;
}

// Scrambled packets among n that no descrambler of the demux takes: counted as left
// scrambled like those of an attached descrambler without a usable key.
void count_unattached(const u8 *pkts, u32 n)
{
	for (u32 k = 0; k < n; k++) {
		if (ts_scrambling(pkts + static_cast<size_t>(k) * kPacketSize) >= 2)
			g_u64LeftScrambled++;
	}
}

// Slot of a channel handle (0xA1, demux, index) in g_au32ChanLeft, or kNone.
u32 chan_left_slot(u32 hChannel)
{
	const DmxCapability &cap = capability();
	const u32 u32Dmx = (hChannel >> 8) & 0xFF;
	const u32 u32Idx = hChannel & 0xFF;
	if ((hChannel & 0xFFFF0000u) != 0xA1000000u || u32Dmx >= cap.u32DmxNum ||
	    u32Idx >= cap.u32ChannelNum)
		return kNone;
	return u32Dmx * cap.u32ChannelNum + u32Idx;
}

} // namespace

// ---- hooks of the engine and the channel unit (lock() held) ----

void descr_packets(u32 u32DmxId, u8 *pkts, u32 n)
{
	sim_assert_held(lock());
	if (g_astAttach.empty()) {
		count_unattached(pkts, n);
		return;
	}
	refresh();
	if (u32DmxId >= g_aPidMap.size() || g_aPidMap[u32DmxId].empty()) {
		count_unattached(pkts, n);
		return;
	}
	const std::vector<u32> &map = g_aPidMap[u32DmxId];
	g_u32ShareSeen += n;
	if (g_u32ShareSeen > kShareWindow) {
		g_u32ShareSeen /= 2;
		g_u32ShareCsa /= 2;
	}
	for (u32 k = 0; k < n; k++) {
		u8 *p = pkts + static_cast<size_t>(k) * kPacketSize;
		const u32 u32Sc = ts_scrambling(p);
		if (u32Sc < 2)
			continue;
		const u32 u32Slot = map[ts_pid(p)];
		if (u32Slot == 0) {
			g_u64LeftScrambled++; // no descrambler on this PID
			continue;
		}
		const u32 u32First = u32Slot - 1;
		const u32 u32Key = g_astAttach[u32First].u32Key;
		Descrambler &d = g_astDescr[u32Key];
		const u32 u32Parity = u32Sc & 1;
		const u32 u32Off = ts_payload_offset(p);
		if (!d.abKeySet[u32Parity] || u32Off == kNone) {
			count(u32First, false);
			continue;
		}
		const u32 u32Len = kPacketSize - u32Off;
		if (u32Len > 0) {
			if (d.u32Type == ZO_SIM_DESCR_CSA2) {
				csa_queue(u32Key, u32Parity, p + u32Off, u32Len);
				g_u32ShareCsa++;
			} else
				block_decrypt(d, u32Parity, p + u32Off, u32Len);
		}
		ts_clear_scrambling(p);
		d.u32Descrambled++;
		count(u32First, true);
	}
	csa_flush_all();
}

// With a DVB-CSA2 descrambler attached, a take long enough for kCsaBatchesPerTake full
// bitslice batches at the scrambled share seen lately.
u32 descr_chunk_limit(u32 u32Default)
{
	bool bCsa = false;
	for (const Attachment &a : g_astAttach)
		bCsa = bCsa || g_astDescr[a.u32Key].u32Type == ZO_SIM_DESCR_CSA2;
	if (!bCsa)
		return u32Default;
	if (g_u32ShareCsa == 0)
		return kChunkCsaMax;
	const u64 u64Packets = static_cast<u64>(kCsaBatchesPerTake) * g_u32BatchSize *
	                       g_u32ShareSeen / g_u32ShareCsa;
	const u64 u64Bytes = u64Packets * kPacketSize;
	if (u64Bytes < u32Default)
		return u32Default;
	return u64Bytes > kChunkCsaMax ? kChunkCsaMax : static_cast<u32>(u64Bytes);
}

bool descr_any_attached()
{
	return !g_astAttach.empty();
}

void descr_packet(u32 u32DmxId, u8 *pkt)
{
	sim_assert_held(lock());
	descr_packets(u32DmxId, pkt, 1);
}

void descr_channel_scrambled(u32 hChannel, const u8 *pkt)
{
	sim_assert_held(lock());
	if (ts_scrambling(pkt) < 2 || find_attachment(hChannel) != kNone)
		return; // not scrambled, or counted by the channel's descrambler
	const u32 u32Slot = chan_left_slot(hChannel);
	if (u32Slot == kNone)
		return;
	const DmxCapability &cap = capability();
	const size_t uSize = static_cast<size_t>(cap.u32DmxNum) * cap.u32ChannelNum;
	if (g_au32ChanLeft.size() != uSize)
		g_au32ChanLeft.assign(uSize, 0);
	g_au32ChanLeft[u32Slot]++;
}

void descr_channel_destroyed(u32 hChannel)
{
	sim_assert_held(lock());
	const u32 i = find_attachment(hChannel);
	if (i != kNone)
		remove_attachment(i);
	const u32 u32Slot = chan_left_slot(hChannel);
	if (u32Slot != kNone && u32Slot < g_au32ChanLeft.size())
		g_au32ChanLeft[u32Slot] = 0;
}

namespace
{

// The channel's attachment: its descrambler, and what that did with the PID's packets.
void attachment_info(u32 hChannel, u32 *phKey, u32 *pu32Descrambled, u32 *pu32LeftScrambled)
{
	*phKey = 0;
	*pu32Descrambled = 0;
	*pu32LeftScrambled = 0;
	const u32 i = find_attachment(hChannel);
	if (i != kNone) {
		const Attachment &a = g_astAttach[i];
		*phKey = make_handle(a.u32Key, g_astDescr[a.u32Key]);
		*pu32Descrambled = a.u32Descrambled;
		*pu32LeftScrambled = a.u32LeftScrambled;
	}
}

} // namespace

// An attached channel reads its attachment's figures; an unattached one reads the
// scrambled packets it received while nothing was attached to it.
void descr_channel_info(u32 hChannel, u32 *phKey, u32 *pu32Descrambled, u32 *pu32LeftScrambled)
{
	sim_assert_held(lock());
	u32 hKey = 0, u32Done = 0, u32Left = 0;
	attachment_info(hChannel, &hKey, &u32Done, &u32Left);
	if (hKey == 0) {
		const u32 u32Slot = chan_left_slot(hChannel);
		if (u32Slot != kNone && u32Slot < g_au32ChanLeft.size())
			u32Left = g_au32ChanLeft[u32Slot];
	}
	if (phKey)
		*phKey = hKey;
	if (pu32Descrambled)
		*pu32Descrambled = u32Done;
	if (pu32LeftScrambled)
		*pu32LeftScrambled = u32Left;
}

void descr_reset()
{
	sim_assert_held(lock());
	for (Descrambler &d : g_astDescr)
		free_contexts(d);
	g_astDescr.clear();
	g_astAttach.clear();
	g_aPidMap.clear();
	g_au32Pending.clear();
	g_u32DmxNum = 0;
	g_u32KeyNum = 0;
	g_bMapDirty = false;
	g_u32PendingNum = 0;
	g_u64Descrambled = 0;
	g_u64LeftScrambled = 0;
	g_au32ChanLeft.clear();
	g_u32ShareSeen = 0;
	g_u32ShareCsa = 0;
}

} // namespace zosim

using namespace zosim;

// ---- driver entry points ----

extern "C" s32 ZO_DRV_DMX_CreateDescrambler(u32 u32DmxId, const DescramblerAttr *pstAttr,
                                            u32 *phKey, u32 u32Reserved)
{
	(void)u32Reserved;
	if (s32 st = fault("ZO_DRV_DMX_CreateDescrambler"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	if (!pstAttr || !phKey)
		return ZO_SIM_E_INVALID;
	ensure_table();
	if (u32DmxId >= g_u32DmxNum || !type_supported(pstAttr->u32DescrType))
		return ZO_SIM_E_INVALID;
	for (u32 k = 0; k < g_u32KeyNum; k++) {
		const u32 i = u32DmxId * g_u32KeyNum + k;
		Descrambler &d = g_astDescr[i];
		if (d.bUsed)
			continue;
		const u8 u8Gen = static_cast<u8>(d.u8Gen == 255 ? 1 : d.u8Gen + 1);
		free_contexts(d);
		d = Descrambler();
		d.u8Gen = u8Gen;
		d.u32DmxId = u32DmxId;
		d.u32Type = pstAttr->u32DescrType;
		d.u32Kind = pstAttr->u32Kind;
		d.u32Flag = pstAttr->u32Flag;
		if (d.u32Type == ZO_SIM_DESCR_CSA2) {
			for (u32 p = 0; p < kParities; p++) {
				d.apBsKey[p] = dvbcsa_bs_key_alloc();
				d.apKey[p] = dvbcsa_key_alloc();
				if (!d.apBsKey[p] || !d.apKey[p]) {
					free_contexts(d);
					return ZO_SIM_E_NO_RESOURCE;
				}
				d.astBatch[p].assign(g_u32BatchSize + 1,
				                     dvbcsa_bs_batch_s{ nullptr, 0 });
			}
		}
		d.bUsed = true;
		*phKey = make_handle(i, d);
		return 0;
	}
	return ZO_SIM_E_NO_RESOURCE;
}

extern "C" s32 ZO_DRV_DMX_DestroyDescrambler(u32 hKey)
{
	if (s32 st = fault("ZO_DRV_DMX_DestroyDescrambler"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const u32 i = find(hKey);
	if (i == kNone)
		return ZO_SIM_E_BAD_HANDLE;
	for (u32 a = 0; a < g_astAttach.size();) {
		if (g_astAttach[a].u32Key == i)
			remove_attachment(a);
		else
			a++;
	}
	Descrambler &d = g_astDescr[i];
	free_contexts(d);
	const u8 u8Gen = d.u8Gen;
	d = Descrambler();
	d.u8Gen = u8Gen;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_AttachDescrambler(u32 hKey, u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_AttachDescrambler"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const u32 i = find(hKey);
	u32 u32Dmx = 0, u32Pid = 0;
	if (i == kNone || !channel_lookup(hChannel, &u32Dmx, &u32Pid))
		return ZO_SIM_E_BAD_HANDLE;
	const u32 a = find_attachment(hChannel);
	if (a != kNone)
		return g_astAttach[a].u32Key == i ? 0 : ZO_SIM_E_BAD_STATE;
	g_astAttach.push_back(Attachment{ hChannel, i, u32Dmx, u32Pid, 0, 0, kNone });
	g_astDescr[i].u32Channels++;
	g_bMapDirty = true;
	return 0;
}

extern "C" s32 ZO_DRV_DMX_DetachDescrambler(u32 hKey, u32 hChannel)
{
	if (s32 st = fault("ZO_DRV_DMX_DetachDescrambler"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	const u32 i = find(hKey);
	u32 u32Dmx = 0, u32Pid = 0;
	if (i == kNone || !channel_lookup(hChannel, &u32Dmx, &u32Pid))
		return ZO_SIM_E_BAD_HANDLE;
	const u32 a = find_attachment(hChannel);
	if (a == kNone || g_astAttach[a].u32Key != i)
		return ZO_SIM_E_BAD_STATE;
	remove_attachment(a);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_SetDescramblerEvenKey(u32 hKey, const u8 *pu8Key)
{
	return set_key(hKey, pu8Key, ZO_SIM_PARITY_EVEN, KeyKind::Key,
	               "ZO_DRV_DMX_SetDescramblerEvenKey");
}

extern "C" s32 ZO_DRV_DMX_SetDescramblerOddKey(u32 hKey, const u8 *pu8Key)
{
	return set_key(hKey, pu8Key, ZO_SIM_PARITY_ODD, KeyKind::Key,
	               "ZO_DRV_DMX_SetDescramblerOddKey");
}

extern "C" s32 ZO_DRV_DMX_SetDescramblerEvenIVKey(u32 hKey, const u8 *pu8Key)
{
	return set_key(hKey, pu8Key, ZO_SIM_PARITY_EVEN, KeyKind::Iv,
	               "ZO_DRV_DMX_SetDescramblerEvenIVKey");
}

extern "C" s32 ZO_DRV_DMX_SetDescramblerOddIVKey(u32 hKey, const u8 *pu8Key)
{
	return set_key(hKey, pu8Key, ZO_SIM_PARITY_ODD, KeyKind::Iv,
	               "ZO_DRV_DMX_SetDescramblerOddIVKey");
}

extern "C" s32 ZO_DRV_DMX_GetDescramblerKeyHandle(u32 hChannel, u32 *phKey)
{
	if (s32 st = fault("ZO_DRV_DMX_GetDescramblerKeyHandle"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	if (!phKey)
		return ZO_SIM_E_INVALID;
	u32 u32Dmx = 0, u32Pid = 0;
	if (!channel_lookup(hChannel, &u32Dmx, &u32Pid))
		return ZO_SIM_E_BAD_HANDLE;
	const u32 a = find_attachment(hChannel);
	if (a == kNone)
		return DMX_E_NO_KEY;
	*phKey = make_handle(g_astAttach[a].u32Key, g_astDescr[g_astAttach[a].u32Key]);
	return 0;
}

extern "C" s32 ZO_DRV_DMX_GetFreeDescramblerKeyCount(u32 u32DmxId, u32 *pu32Count)
{
	if (s32 st = fault("ZO_DRV_DMX_GetFreeDescramblerKeyCount"))
		return st;
	auto guard = lock_hold();
	if (!initialised())
		return ZO_SIM_E_NOT_INIT;
	if (!pu32Count)
		return ZO_SIM_E_INVALID;
	ensure_table();
	if (u32DmxId >= g_u32DmxNum)
		return ZO_SIM_E_INVALID;
	u32 u32Free = 0;
	for (u32 k = 0; k < g_u32KeyNum; k++)
		u32Free += g_astDescr[u32DmxId * g_u32KeyNum + k].bUsed ? 0 : 1;
	*pu32Count = u32Free;
	return 0;
}

// ---- introspection ----

extern "C" s32 zo_sim_descr_info(u32 hKey, ZoSimDescrInfo *pstInfo)
{
	auto guard = lock_hold();
	const u32 i = find(hKey);
	if (i == kNone)
		return ZO_SIM_E_BAD_HANDLE;
	if (!pstInfo)
		return ZO_SIM_E_INVALID;
	const Descrambler &d = g_astDescr[i];
	ZoSimDescrInfo info = {};
	info.u32DmxId = d.u32DmxId;
	info.u32DescrType = d.u32Type;
	info.u32Kind = d.u32Kind;
	info.u32Flag = d.u32Flag;
	for (u32 p = 0; p < kParities; p++) {
		info.abKeySet[p] = d.abKeySet[p];
		info.abIvSet[p] = d.abIvSet[p];
		std::memcpy(info.au8Key[p], d.au8Key[p], DMX_KEY_BYTES);
		std::memcpy(info.au8Iv[p], d.au8Iv[p], DMX_KEY_BYTES);
	}
	info.u32Channels = d.u32Channels;
	info.u32Descrambled = d.u32Descrambled;
	*pstInfo = info;
	return 0;
}

extern "C" void zo_sim_descr_channel(u32 hChannel, ZoSimDescrChannel *pstInfo)
{
	if (!pstInfo)
		return;
	auto guard = lock_hold();
	attachment_info(hChannel, &pstInfo->hKey, &pstInfo->u32Descrambled,
	                &pstInfo->u32LeftScrambled);
}

extern "C" u32 zo_sim_descr_live(void)
{
	auto guard = lock_hold();
	u32 n = 0;
	for (const Descrambler &d : g_astDescr)
		n += d.bUsed ? 1 : 0;
	return n;
}

extern "C" void zo_sim_descr_totals(u64 *pu64Descrambled, u64 *pu64LeftScrambled)
{
	auto guard = lock_hold();
	if (pu64Descrambled)
		*pu64Descrambled = g_u64Descrambled;
	if (pu64LeftScrambled)
		*pu64LeftScrambled = g_u64LeftScrambled;
}
