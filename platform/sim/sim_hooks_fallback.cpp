// Weak stand-ins for the hooks and read-outs of the record, descrambler and front-end
// units (sim_record.cpp, sim_descr.cpp, sim_frontend.cpp). They keep the sim linkable
// while a unit is absent; the unit's own strong definitions replace them.
#include "sim_internal.h"

namespace zosim
{

__attribute__((weak)) void descr_packet(u32, u8 *) {}
__attribute__((weak)) void descr_packets(u32, u8 *, u32) {}
__attribute__((weak)) u32 descr_chunk_limit(u32 u32Default)
{
	return u32Default;
}
__attribute__((weak)) void record_packet(u32, const u8 *, bool) {}
__attribute__((weak)) bool record_active(u32)
{
	return false;
}
__attribute__((weak)) void descr_channel_destroyed(u32) {}
__attribute__((weak)) void descr_channel_scrambled(u32, const u8 *) {}
__attribute__((weak)) void descr_channel_info(u32, u32 *phKey, u32 *pu32Descrambled,
                                              u32 *pu32LeftScrambled)
{
	*phKey = 0;
	*pu32Descrambled = 0;
	*pu32LeftScrambled = 0;
}
__attribute__((weak)) void record_reset() {}
__attribute__((weak)) void descr_reset() {}
__attribute__((weak)) void frontend_reset() {}

} // namespace zosim

// Read-outs of the same units used by zo_sim_live() and zo_sim_counters().
extern "C" {
__attribute__((weak)) u32 zo_sim_rec_live(void)
{
	return 0;
}
__attribute__((weak)) u32 zo_sim_rec_stretches_acquired(void)
{
	return 0;
}
__attribute__((weak)) u64 zo_sim_rec_dropped(void)
{
	return 0;
}
__attribute__((weak)) u32 zo_sim_descr_live(void)
{
	return 0;
}
__attribute__((weak)) void zo_sim_descr_totals(u64 *pu64Descrambled, u64 *pu64LeftScrambled)
{
	if (pu64Descrambled)
		*pu64Descrambled = 0;
	if (pu64LeftScrambled)
		*pu64LeftScrambled = 0;
}
}
