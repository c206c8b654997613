// Compiled as a unit of the engine core: it must not build, as its frame is over 2 KiB.
#include <string.h>

void sim_core_probe_sink(unsigned char *p, size_t n);

void sim_core_probe_frame()
{
	unsigned char au8Big[4096];
	memset(au8Big, 1, sizeof(au8Big));
	sim_core_probe_sink(au8Big, sizeof(au8Big));
}
