// Descrambler service: sixteen key slots, each with at most one descrambler of the
// platform driver, a descrambler type and up to eight PIDs. At every control word the
// slot's descrambler is attached to the channels that carry its PIDs (demux 0, else
// demux 1) and the word is loaded as the even or the odd key; the last request is kept
// and can be loaded again.
//
// A shutdown of the filter service takes the slots' descramblers away with the driver's
// state; each slot remembers its descrambler's type and makes a new one at its next
// addition or control word, so that its PIDs are descrambled again without the
// consumer adding them anew.
//
// Lock: g_DescrMutex guards the slot table, its used marks, loaded parities, key types
// and lost marks, and lst_ca_descr; each exported operation holds it throughout (see
// zo_descramber.h).
#include "zo_descramber.h"

#include <linux/mutex.h>
#include <linux/printk.h>

#include "unf_demux.h"
#include "unf_descrambler.h"

/* ---- service state ------------------------------------------------------------ */

DescrSlot zoka_descr_info[DESCR_SLOT_NUM]; // guarded by g_DescrMutex
ca_descr_t lst_ca_descr;                   // guarded by g_DescrMutex
u8 g_au8DescrPidUsed[DESCR_SLOT_NUM];      // guarded by g_DescrMutex
u8 g_au8DescrCwSet[DESCR_SLOT_NUM];        // guarded by g_DescrMutex
u32 g_au32DescrKeyType[DESCR_SLOT_NUM];    // guarded by g_DescrMutex
u8 g_au8DescrLost[DESCR_SLOT_NUM];         // guarded by g_DescrMutex
DEFINE_MUTEX(g_DescrMutex);                // set up by its definition, ready before any call
// Descramblers a slot let go of whose destroy the driver refused, destroyed again on
// the service's next calls; slots never use them again. Guarded by g_DescrMutex.
static u32 g_au32DescrDoomed[DESCR_DOOMED_MAX];
static u32 g_u32DescrDoomedNum; // guarded by g_DescrMutex

namespace
{

constexpr u32 DESCR_DMX_ID = 0;           // demux of every descrambler the service creates
constexpr u32 DESCR_LOOKUP_DMX_FIRST = 0; // channels of a PID are looked up here first,
constexpr u32 DESCR_LOOKUP_DMX_NEXT = 1;  // and here only when the first has none
constexpr u32 DESCR_ATTR_KIND = 0;
constexpr u32 DESCR_ATTR_FLAG = 0;
constexpr u32 DESCR_PARITY_EVEN = 0;
constexpr s32 DESCR_ALGO_1 = 1;
constexpr s32 DESCR_ALGO_2 = 2;

static_assert(sizeof(ca_descr_t::cw) == DESCR_CW_BYTES, "an 8-byte control word");
static_assert(DESCR_CW_BYTES <= DMX_KEY_BYTES, "the control word fits the key record");

inline bool DescrSlotValid(s32 s32Index)
{
	return s32Index >= 0 && static_cast<u32>(s32Index) < DESCR_SLOT_NUM;
}

inline bool DescrPidUsed(u32 u32Slot, u32 u32Entry)
{
	return (g_au8DescrPidUsed[u32Slot] >> u32Entry) & 1u;
}

inline void DescrSetPidUsed(u32 u32Slot, u32 u32Entry, bool bUsed)
{
	const u8 u8Bit = static_cast<u8>(1u << u32Entry);
	if (bUsed)
		g_au8DescrPidUsed[u32Slot] = static_cast<u8>(g_au8DescrPidUsed[u32Slot] | u8Bit);
	else
		g_au8DescrPidUsed[u32Slot] = static_cast<u8>(g_au8DescrPidUsed[u32Slot] & ~u8Bit);
}

u32 DescrTypeOfMode(s32 algo, s32 cipher_mode)
{
	if (algo == DESCR_ALGO_1)
		return cipher_mode != 0 ? DESCR_TYPE_ALGO1_MODE1 : DESCR_TYPE_ALGO1_MODE0;
	if (algo == DESCR_ALGO_2)
		return cipher_mode != 0 ? DESCR_TYPE_ALGO2_MODE1 : DESCR_TYPE_ALGO2_MODE0;
	return DESCR_TYPE_DEFAULT;
}

// A new descrambler on demux 0 of the given type; DESCR_NO_KEY when the driver has none
// (the status in *ps32Ret when given).
u32 DescrCreate(u32 u32Type, s32 *ps32Ret = nullptr)
{
	const DescramblerAttr stAttr = { DESCR_ATTR_KIND, u32Type, DESCR_ATTR_FLAG };
	u32 hKey = DESCR_NO_KEY;
	const s32 s32Ret = ZO_UNF_DMX_CreateDescramblerExt(DESCR_DMX_ID, &stAttr, &hKey);
	if (ps32Ret)
		*ps32Ret = s32Ret;
	if (s32Ret != 0)
		return DESCR_NO_KEY;
	return hKey;
}

// Gives a slot whose descrambler a shutdown took away a new one of the same type. A
// refusal is logged and the slot stays marked, so that its next call tries again.
bool DescrRecreate(u32 u32Slot)
{
	DescrSlot *pstSlot = &zoka_descr_info[u32Slot];
	s32 s32Ret = 0;
	const u32 hKey = DescrCreate(g_au32DescrKeyType[u32Slot], &s32Ret);
	if (hKey == DESCR_NO_KEY) {
		printk(KERN_DEFAULT "key slot %u: descrambler of type %u not re-created 0x%x\n",
		       u32Slot, g_au32DescrKeyType[u32Slot], static_cast<u32>(s32Ret));
		return false;
	}
	pstSlot->hKey = hKey;
	g_au8DescrLost[u32Slot] = 0;
	g_au8DescrCwSet[u32Slot] = 0;
	printk(KERN_DEFAULT "key slot %u: descrambler re-created [0x%x  0x%x]\n", u32Slot, hKey,
	       g_au32DescrKeyType[u32Slot]);
	return true;
}

void DescrAddPid(u32 u32Slot, u32 u32Type, u32 pid)
{
	DescrSlot *pstSlot = &zoka_descr_info[u32Slot];

	// The type is recorded on every addition; a descrambler the slot already has keeps
	// the type it was made with.
	pstSlot->u32DescrType = u32Type;
	if (g_au8DescrLost[u32Slot]) {
		// The descrambler a shutdown took away comes back with its own type, as it
		// would have stayed. A refusal is logged; the PID is still listed.
		(void)DescrRecreate(u32Slot);
	} else if (pstSlot->hKey == DESCR_NO_KEY) {
		pstSlot->hKey = DescrCreate(u32Type);
		g_au32DescrKeyType[u32Slot] = u32Type;
		g_au8DescrCwSet[u32Slot] = 0;
	}
	for (u32 e = 0; e < DESCR_SLOT_PID_MAX; e++) {
		if (DescrPidUsed(u32Slot, e))
			continue;
		pstSlot->au32Pid[e] = pid;
		DescrSetPidUsed(u32Slot, e, true);
		pstSlot->s32PidCount++;
		return;
	}
	// All eight entries in use: the PID is not stored.
}

// Destroys again the descramblers whose destroy was refused; those still refused stay.
void DescrRetryDoomed(void)
{
	u32 u32Kept = 0;
	for (u32 i = 0; i < g_u32DescrDoomedNum; i++) {
		const u32 hKey = g_au32DescrDoomed[i];
		if (ZO_UNF_DMX_DestroyDescrambler(hKey) != 0)
			g_au32DescrDoomed[u32Kept++] = hKey;
	}
	g_u32DescrDoomedNum = u32Kept;
}

// Destroys a descrambler a slot lets go of; a refused destroy is logged and the handle
// kept to be destroyed again later, so that it is not held in the driver for good.
void DescrDestroy(u32 hKey)
{
	const s32 s32Ret = ZO_UNF_DMX_DestroyDescrambler(hKey);
	if (s32Ret == 0 || hKey == DESCR_NO_KEY)
		return;
	if (g_u32DescrDoomedNum == DESCR_DOOMED_MAX)
		DescrRetryDoomed();
	if (g_u32DescrDoomedNum == DESCR_DOOMED_MAX) {
		printk(KERN_DEFAULT "destroy of descrambler %x refused (%x), no room to retry it\n",
		       hKey, s32Ret);
		return;
	}
	g_au32DescrDoomed[g_u32DescrDoomedNum++] = hKey;
	printk(KERN_DEFAULT "destroy of descrambler %x refused (%x), retried later\n", hKey,
	       s32Ret);
}

// Removes the first entry holding pid from every slot that lists it, destroying the
// slot's descrambler; the entry stays empty in place.
void DescrRemovePid(u32 pid)
{
	for (u32 n = 0; n < DESCR_SLOT_NUM; n++) {
		DescrSlot *pstSlot = &zoka_descr_info[n];
		for (u32 e = 0; e < DESCR_SLOT_PID_MAX; e++) {
			if (!DescrPidUsed(n, e) || pstSlot->au32Pid[e] != pid)
				continue;
			if (pstSlot->hKey != DESCR_NO_KEY) {
				DescrDestroy(pstSlot->hKey);
				pstSlot->hKey = DESCR_NO_KEY;
				g_au8DescrCwSet[n] = 0;
			}
			g_au8DescrLost[n] = 0; // one taken away by a shutdown is not made again
			pstSlot->au32Pid[e] = 0;
			DescrSetPidUsed(n, e, false);
			pstSlot->s32PidCount--;
			break;
		}
	}
}

// Loads a control word for a request of a valid slot: attaches the slot's descrambler to
// the channels of its PIDs and loads the word as the key of its parity.
void DescrLoadCw(const ca_descr_t *pstReq)
{
	const u32 u32Slot = pstReq->index;
	DescrSlot *pstSlot = &zoka_descr_info[u32Slot];

	if (g_au8DescrLost[u32Slot] && !DescrRecreate(u32Slot))
		return; // logged: the control word finds no descrambler to load
	if (pstSlot->hKey == DESCR_NO_KEY) {
		printk(KERN_DEFAULT "no key with index %d\n", static_cast<s32>(pstReq->index));
		return;
	}
	// Every listed PID, wherever its entry is: a channel opened for one of them since the
	// last control word receives the descrambler now.
	for (u32 e = 0; e < DESCR_SLOT_PID_MAX; e++) {
		if (DescrPidUsed(u32Slot, e))
			(void)_descr_attach_pid(pstSlot->au32Pid[e], pstSlot->hKey);
	}

	u8 au8Key[DMX_KEY_BYTES];
	memset(au8Key, 0, sizeof(au8Key));
	memcpy(au8Key, pstReq->cw, DESCR_CW_BYTES);
	if (pstReq->parity == DESCR_PARITY_EVEN) {
		if (ZO_UNF_DMX_SetDescramblerEvenKey(pstSlot->hKey, au8Key) != 0)
			printk(KERN_DEFAULT "ZO_UNF_DMX_SetDescramblerEvenKey failed\n");
		else
			g_au8DescrCwSet[u32Slot] =
			        static_cast<u8>(g_au8DescrCwSet[u32Slot] | DESCR_CW_EVEN);
	} else {
		if (ZO_UNF_DMX_SetDescramblerOddKey(pstSlot->hKey, au8Key) != 0)
			printk(KERN_DEFAULT "ZO_UNF_DMX_SetDescramblerOddKey failed\n");
		else
			g_au8DescrCwSet[u32Slot] =
			        static_cast<u8>(g_au8DescrCwSet[u32Slot] | DESCR_CW_ODD);
	}
	memset(au8Key, 0, sizeof(au8Key));
}

/* ---- status view ---- */

// Appends text to a caller's buffer, never past size - 1 characters, always terminated.
class DescrStatusWriter
{
      public:
	DescrStatusWriter(char *pcBuf, int s32Size) : m_pcBuf(pcBuf), m_s32Size(s32Size)
	{
		if (m_pcBuf && m_s32Size > 0)
			m_pcBuf[0] = '\0';
	}
	void Str(const char *pcText)
	{
		for (; *pcText; pcText++)
			Chr(*pcText);
	}
	void Dec(u32 u32Value, u32 u32Width = 0)
	{
		char acDigits[10];
		u32 n = 0;
		do {
			acDigits[n++] = static_cast<char>('0' + u32Value % 10);
			u32Value /= 10;
		} while (u32Value && n < sizeof(acDigits));
		for (u32 w = n; w < u32Width; w++)
			Chr(' ');
		while (n)
			Chr(acDigits[--n]);
	}
	void Hex(u32 u32Value, u32 u32Digits)
	{
		static const char acHex[] = "0123456789abcdef";
		Str("0x");
		for (u32 d = u32Digits; d > 0; d--)
			Chr(acHex[(u32Value >> ((d - 1) * 4)) & 0xFu]);
	}
	int Len() const { return m_s32Len; }

      private:
	void Chr(char c)
	{
		if (!m_pcBuf || m_s32Len + 1 >= m_s32Size)
			return;
		m_pcBuf[m_s32Len++] = c;
		m_pcBuf[m_s32Len] = '\0';
	}
	char *m_pcBuf;
	int m_s32Size;
	int m_s32Len = 0;
};

constexpr u32 DESCR_PID_HEX_DIGITS = 4;
constexpr u32 DESCR_KEY_HEX_DIGITS = 8;

} // namespace

// Attaches descrambler hKey to every channel of demux 0 that carries pid, or, when
// demux 0 has none, of demux 1. A channel attached to another descrambler is moved.
s32 _descr_attach_pid(u32 pid, u32 hKey)
{
	lockdep_assert_held(&g_DescrMutex);
	u32 ahChannel[DMX_HANDLE_LIST_MAX];
	s32 s32Num = ZO_UNF_DMX_GetChannelHandles(DESCR_LOOKUP_DMX_FIRST, pid, ahChannel);
	if (s32Num <= 0)
		s32Num = ZO_UNF_DMX_GetChannelHandles(DESCR_LOOKUP_DMX_NEXT, pid, ahChannel);
	if (s32Num <= 0)
		return -1;
	if (s32Num > DMX_HANDLE_LIST_MAX)
		s32Num = DMX_HANDLE_LIST_MAX;

	for (s32 i = 0; i < s32Num; i++) {
		const u32 hChannel = ahChannel[i];
		u32 hAttached = DESCR_NO_KEY;
		const s32 s32St = ZO_UNF_DMX_GetDescramblerKeyHandle(hChannel, &hAttached);
		if (s32St == 0) {
			if (hAttached == hKey)
				continue;
			(void)ZO_UNF_DMX_DetachDescrambler(hAttached, hChannel);
			const s32 s32Ret = ZO_UNF_DMX_AttachDescrambler(hKey, hChannel);
			printk(KERN_DEFAULT "pid %x reattach to key %x ret %x\r\n", pid, hKey,
			       s32Ret);
		} else if (s32St == DMX_E_NO_KEY) {
			const s32 s32Ret = ZO_UNF_DMX_AttachDescrambler(hKey, hChannel);
			printk(KERN_DEFAULT "pid %x attach to key %x ret %x\r\n", pid, hKey,
			       s32Ret);
		}
	}
	return 0;
}

void DescrShutdown(void)
{
	guard(mutex)(&g_DescrMutex);

	for (u32 n = 0; n < DESCR_SLOT_NUM; n++) {
		DescrSlot *pstSlot = &zoka_descr_info[n];
		if (pstSlot->hKey == DESCR_NO_KEY)
			continue;
		const s32 s32Ret = ZO_UNF_DMX_DestroyDescrambler(pstSlot->hKey);
		if (s32Ret != 0)
			printk(KERN_DEFAULT "destroy of descrambler %x refused (%x) at shutdown\n",
			       pstSlot->hKey, static_cast<u32>(s32Ret));
		pstSlot->hKey = DESCR_NO_KEY;
		g_au8DescrCwSet[n] = 0;
		g_au8DescrLost[n] = 1;
	}
	// A handle still refused now names nothing after the next Init, or another
	// descrambler: it is never tried again.
	DescrRetryDoomed();
	for (u32 i = 0; i < g_u32DescrDoomedNum; i++)
		printk(KERN_DEFAULT "destroy of descrambler %x refused at shutdown\n",
		       g_au32DescrDoomed[i]);
	g_u32DescrDoomedNum = 0;
}

int DescrShowStatus(char *buf, int size)
{
	DescrStatusWriter stOut(buf, size);
	guard(mutex)(&g_DescrMutex);

	stOut.Str("slot type hkey       cw       pids\n");
	for (u32 n = 0; n < DESCR_SLOT_NUM; n++) {
		const DescrSlot *pstSlot = &zoka_descr_info[n];
		const u8 u8Cw = g_au8DescrCwSet[n];
		stOut.Dec(n, 4);
		stOut.Str(" ");
		stOut.Dec(pstSlot->u32DescrType, 4);
		stOut.Str(" ");
		stOut.Hex(pstSlot->hKey, DESCR_KEY_HEX_DIGITS);
		if (pstSlot->hKey == DESCR_NO_KEY || u8Cw == 0)
			stOut.Str(" none    ");
		else if (u8Cw == (DESCR_CW_EVEN | DESCR_CW_ODD))
			stOut.Str(" even+odd");
		else if (u8Cw & DESCR_CW_EVEN)
			stOut.Str(" even    ");
		else
			stOut.Str(" odd     ");
		if (g_au8DescrPidUsed[n] == 0)
			stOut.Str(" -");
		for (u32 e = 0; e < DESCR_SLOT_PID_MAX; e++) {
			if (!DescrPidUsed(n, e))
				continue;
			stOut.Str(" ");
			stOut.Hex(pstSlot->au32Pid[e], DESCR_PID_HEX_DIGITS);
		}
		stOut.Str("\n");
	}
	return stOut.Len();
}

extern "C" {

s32 zoka_descr_info_init(void)
{
	return 0;
}

s32 zoka_descr_info_destory(void)
{
	guard(mutex)(&g_DescrMutex);

	DescrRetryDoomed();
	return 0;
}

s32 zoka_descr_attach_pid(s32 index, u32 pid)
{
	guard(mutex)(&g_DescrMutex);
	DescrRetryDoomed();

	if (index == DESCR_INDEX_REMOVE) {
		DescrRemovePid(pid);
		return 0;
	}
	s32 s32Slot = index;
	u32 u32Type = DESCR_TYPE_DEFAULT;
	if (index >= DESCR_INDEX_TYPE5_BASE) {
		s32Slot = index - DESCR_INDEX_TYPE5_BASE;
		u32Type = DESCR_TYPE_ALGO1_MODE0;
	}
	if (!DescrSlotValid(s32Slot)) {
		printk(KERN_DEFAULT "%s: invalid index %d\n", "zoka_descr_attach_pid", index);
		return 0;
	}
	DescrAddPid(static_cast<u32>(s32Slot), u32Type, pid);
	return 0;
}

s32 zoka_descr_set_mode(s32 index, s32 algo, s32 cipher_mode)
{
	guard(mutex)(&g_DescrMutex);
	DescrRetryDoomed();

	if (!DescrSlotValid(index)) {
		printk(KERN_DEFAULT "%s: invalid index %d\n", "zoka_descr_set_mode", index);
		return 0;
	}
	DescrSlot *pstSlot = &zoka_descr_info[index];
	const u32 u32Type = DescrTypeOfMode(algo, cipher_mode);
	if (pstSlot->u32DescrType == u32Type)
		return 0;

	pstSlot->u32DescrType = u32Type;
	DescrDestroy(pstSlot->hKey);
	// Until the new descrambler exists the slot has none: a failed creation leaves 0,
	// never the handle just destroyed. A descrambler a shutdown took away is replaced
	// by this one.
	pstSlot->hKey = DESCR_NO_KEY;
	g_au8DescrCwSet[index] = 0;
	g_au8DescrLost[index] = 0;
	pstSlot->hKey = DescrCreate(u32Type);
	g_au32DescrKeyType[index] = u32Type;
	printk(KERN_DEFAULT "set index %d algo %d cipher_mode %d [0x%x  0x%x]\n", index, algo,
	       cipher_mode, pstSlot->hKey, pstSlot->u32DescrType);
	return 0;
}

s32 zoka_descr_set_cw(const struct ca_descr *ca)
{
	guard(mutex)(&g_DescrMutex);
	DescrRetryDoomed();

	if (!ca) {
		printk(KERN_DEFAULT "%s: no request\n", "zoka_descr_set_cw");
		return 0;
	}
	if (ca->index >= DESCR_SLOT_NUM) {
		printk(KERN_DEFAULT "%s: invalid index %u\n", "zoka_descr_set_cw", ca->index);
		return 0;
	}
	lst_ca_descr = *ca;
	DescrLoadCw(&lst_ca_descr);
	return 0;
}

s32 zoka_descr_set_cw_last(void)
{
	guard(mutex)(&g_DescrMutex);
	DescrRetryDoomed();

	printk(KERN_DEFAULT "zoka_descr_set_cw_last\n");
	// zoka_descr_set_cw stores only requests of a valid slot.
	if (lst_ca_descr.index >= DESCR_SLOT_NUM)
		return 0;
	DescrLoadCw(&lst_ca_descr);
	return 0;
}

} // extern "C"
