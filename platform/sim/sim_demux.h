// Internals shared by the demux units of the simulated SoC (sim_core.cpp,
// sim_port.cpp, sim_engine.cpp, sim_channel.cpp). Not for the record, descrambler
// and front-end units (they use sim_internal.h), nor for tests or module code.
#ifndef ZODEMUX_SIM_DEMUX_H
#define ZODEMUX_SIM_DEMUX_H

#include "sim_internal.h"

#include <mutex>

namespace zosim
{

// Limits of the handle layouts (8-bit demux and index fields) and of the sim.
constexpr u32 kMaxDmx = 16;
constexpr u32 kMaxChannels = 255;
constexpr u32 kMaxFilters = 255;
constexpr u32 kMaxPcr = 16;
constexpr u32 kMaxBufSize = 64u << 20; // largest device buffer

// sim_core.cpp, lock() held.
void core_set_initialised(const DmxCapability &cap);
DmxCapability core_next_capability();

// sim_engine.cpp: waits (lock held through lk) until the engine is between two
// input buffers, so that tables can be torn down under the lock.
void engine_quiesce(std::unique_lock<std::mutex> &lk);

// Destroys every port, TS buffer, channel, filter and PCR channel and restores
// the defaults of placement and ports, lock() held.
void demux_reset();

} // namespace zosim

#endif
