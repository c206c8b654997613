// The filters the two pump benchmarks start on one PID, slot by slot: slot 0 takes
// every section; slots 1 to n - 1 test four bytes each (table id, the extension's high
// byte masked out, the low nibble of its low byte, the version negated), so that about
// one in sixteen passes each section. With bNone they ask for an extension high byte
// of 0xFF, which no section has: the test runs for all of them, and only slot 0's
// callback is called.
#ifndef ZODEMUX_BENCH_FLT_BENCH_FILTERS_H
#define ZODEMUX_BENCH_FLT_BENCH_FILTERS_H

#include "zo_filter.h"

#include <cstring>

namespace zobench
{

// Creates and starts slots 0 to n - 1; false when one of them fails.
inline bool start_bench_filters(u32 n, u16 u16Pid, FltCallback pfnCallback, bool bNone = false)
{
	for (u32 id = 0; id < n; id++) {
		FltAttr a;
		std::memset(&a, 0, sizeof(a));
		a.u32DmxId = id / FLT_PER_DMX;
		a.u32Pid = u16Pid;
		a.u32DirectMode = 1;
		a.pfnCallback = pfnCallback;
		if (id != 0) {
			a.u32FilterDepth = 4;
			a.au8Match[0] = static_cast<u8>(0x4E + (id & 1));
			a.au8Match[2] = static_cast<u8>(id);
			a.au8Mask[2] = 0xF0;
			a.au8Mask[1] = 0xFF;
			a.au8Match[3] = static_cast<u8>(0xC1 | (((id + 1) % 4) << 1));
			a.au8Negate[3] = 1;
			if (bNone) {
				a.au8Match[1] = 0xFF;
				a.au8Mask[1] = 0x00;
			}
		}
		if (ZO_FILTER_Creat(&a, static_cast<s32>(id)) != 0 ||
		    ZO_FILTER_Start(static_cast<s32>(id)) != 0)
			return false;
	}
	return true;
}

} // namespace zobench

#endif
