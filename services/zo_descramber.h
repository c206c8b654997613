/*
 * Descrambler service internals: the key-slot table zoka_descr_info, the last
 * control-word request lst_ca_descr, and the status view of the slots.
 *
 * Lock: g_DescrMutex guards zoka_descr_info, g_au8DescrPidUsed, g_au8DescrCwSet,
 * g_au32DescrKeyType, g_au8DescrLost and lst_ca_descr. Every exported operation of the
 * service holds it for its whole work, so two contexts of the consumer cannot tear a
 * slot or the last request. Order: it may be taken with g_FltMutex held (a consumer that
 * sets control words from its data callback); under it the service calls only the demux
 * API, whose locks come after.
 */
#ifndef ZODEMUX_SERVICES_ZO_DESCRAMBER_H
#define ZODEMUX_SERVICES_ZO_DESCRAMBER_H

#include <linux/mutex.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_status.h> /* DescrShowStatus */

constexpr u32 DESCR_SLOT_NUM = 16;          /* key slots 0 to 15 */
constexpr u32 DESCR_SLOT_PID_MAX = 8;       /* PIDs per slot */
constexpr s32 DESCR_INDEX_REMOVE = -1;      /* zoka_descr_attach_pid: remove the PID everywhere */
constexpr s32 DESCR_INDEX_TYPE5_BASE = 256; /* zoka_descr_attach_pid: slot 256 + n, type 5 */
constexpr u32 DESCR_NO_KEY = 0;             /* hKey of a slot without descrambler */
constexpr u32 DESCR_CW_BYTES = 8;
/* Descramblers whose refused destroy is retried later: two per slot. */
constexpr u32 DESCR_DOOMED_MAX = 2 * DESCR_SLOT_NUM;

/* Descrambler type numbers the service produces; the driver gives them their cipher. */
constexpr u32 DESCR_TYPE_DEFAULT = 0;     /* any other algo; slot numbers 0 to 255 */
constexpr u32 DESCR_TYPE_ALGO2_MODE0 = 3; /* algo 2, cipher_mode 0 */
constexpr u32 DESCR_TYPE_ALGO2_MODE1 = 4; /* algo 2, cipher_mode not 0 */
constexpr u32 DESCR_TYPE_ALGO1_MODE0 = 5; /* algo 1, cipher_mode 0; slot numbers 256 + n */
constexpr u32 DESCR_TYPE_ALGO1_MODE1 = 6; /* algo 1, cipher_mode not 0 */

/* Bits of g_au8DescrCwSet: a control word of that parity was loaded into the slot's
 * current descrambler. */
constexpr u8 DESCR_CW_EVEN = 1u << 0;
constexpr u8 DESCR_CW_ODD = 1u << 1;

/* One key slot, eleven 32-bit words. */
struct DescrSlot {
	u32 hKey;                        /* the slot's descrambler; DESCR_NO_KEY = none */
	u32 au32Pid[DESCR_SLOT_PID_MAX]; /* the slot's PIDs; an unused entry reads 0 */
	s32 s32PidCount;                 /* PIDs added and not removed since */
	u32 u32DescrType;                /* type recorded for the slot: 0, 3, 4, 5 or 6 */
};
static_assert(sizeof(DescrSlot) == 11 * sizeof(u32), "a key slot is eleven words");

extern DescrSlot zoka_descr_info[DESCR_SLOT_NUM]; /* guarded by g_DescrMutex */
extern ca_descr_t lst_ca_descr;                   /* guarded by g_DescrMutex */
/* Beside the table: bit e of entry n is set while au32Pid[e] of slot n holds a PID, so
 * that PID 0 is told from an unused entry. Guarded by g_DescrMutex. */
extern u8 g_au8DescrPidUsed[DESCR_SLOT_NUM];
static_assert(DESCR_SLOT_PID_MAX <= 8 * sizeof(u8), "one used bit per PID entry");
/* Parities loaded per slot (DESCR_CW_ bits), for the status view. Guarded by g_DescrMutex. */
extern u8 g_au8DescrCwSet[DESCR_SLOT_NUM];
/* Per slot, the type its descrambler was created with: an addition records another type
 * in u32DescrType without re-creating it. Guarded by g_DescrMutex. */
extern u32 g_au32DescrKeyType[DESCR_SLOT_NUM];
/* Per slot, 1 while the slot's descrambler is one that a shutdown of the filter service
 * took away (hKey is then DESCR_NO_KEY): the slot's next addition or control word
 * creates it again with g_au32DescrKeyType, so that it keeps descrambling its PIDs.
 * Guarded by g_DescrMutex. */
extern u8 g_au8DescrLost[DESCR_SLOT_NUM];
extern struct mutex g_DescrMutex;

/*
 * Lets go of the slots' descramblers before the demux API shuts down: their handles die
 * with the driver's state, and a later driver may hand out the same values for other
 * descramblers. Each is destroyed (a refusal is logged; the driver's next Init drops it)
 * and its slot marked for re-creation; handles whose destroy was refused earlier are
 * tried once more and forgotten. Called by ZO_FILTER_DeInit. Takes g_DescrMutex.
 */
void DescrShutdown(void);

/* Attaches descrambler hKey to every channel that carries pid: those of demux 0, or of
 * demux 1 when demux 0 has none. 0 when channels were found, -1 when none; callers
 * ignore it. Called with g_DescrMutex held. */
s32 _descr_attach_pid(u32 pid, u32 hKey);

#endif
