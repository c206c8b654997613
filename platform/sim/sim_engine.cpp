// The engine of the simulated demux (being built).
#include "sim_demux.h"

namespace zosim
{

void engine_quiesce(std::unique_lock<std::mutex> &lk)
{
	(void)lk;
}

} // namespace zosim
