// Channels of the simulated demux (being built).
#include "sim_demux.h"

namespace zosim
{

bool channel_lookup(u32 hChannel, u32 *pu32DmxId, u32 *pu32Pid)
{
	(void)hChannel;
	(void)pu32DmxId;
	(void)pu32Pid;
	return false;
}

void demux_reset() {}

} // namespace zosim
