// The filter service as the service fuzz targets run it: started once for all inputs
// from a fresh sim, demuxes 0 to 2 on RAM ports 128 to 130, and shut down at exit with
// a check that nothing of it is left.
#pragma once

#include "fuzz_common.h"

#include "unf_demux.h"
#include "zo_filter.h"
#include <zo_ktest.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

namespace zofuzz
{

constexpr u32 kServiceDmxNum = 3;
constexpr u32 kServiceWaitMs = 20000;

// Starts the service; returns the module memory that was live before it.
inline size_t service_start(bool trace)
{
	zo_klog_set_echo(trace);
	zo_sim_reset();
	zo_klog_clear();
	const size_t kmem_start = zo_kmem_live();
	ZOFUZZ_CHECK(ZO_FILTER_Init() == 0, 0, 0);
	for (u32 d = 0; d < kServiceDmxNum; d++)
		ZOFUZZ_CHECK(ZO_UNF_DMX_AttachTSPort(d, 128 + d) == 0, d, 0);
	return kmem_start;
}

// Shuts the service down: no driver object, mapping, module memory or thread is left.
inline void service_finish(size_t kmem_start)
{
	ZOFUZZ_CHECK(ZO_FILTER_DeInit() == 0, 0, 0);
	ZoSimLive l = {};
	zo_sim_live(&l);
	ZOFUZZ_CHECK(l.u32Channels == 0 && l.u32Filters == 0 && l.u32TsBuffers == 0, l.u32Channels,
	             l.u32TsBuffers);
	ZOFUZZ_CHECK(l.u32PiecesAcquired == 0, l.u32PiecesAcquired, 0);
	ZOFUZZ_CHECK(l.u32RecChannels == 0, l.u32RecChannels, 0);
	ZOFUZZ_CHECK(l.u32Descramblers == 0, l.u32Descramblers, 0);
	ZOFUZZ_CHECK(zo_sim_live_mappings() == 0, zo_sim_live_mappings(), 0);
	ZOFUZZ_CHECK(zo_kmem_live() == kmem_start, zo_kmem_live(), kmem_start);
	ZOFUZZ_CHECK(zo_kthread_wait_live(nullptr, 0, kServiceWaitMs), zo_kthread_live(nullptr), 0);
}

} // namespace zofuzz
