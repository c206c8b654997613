// Compiled as a unit of services/ is compiled: the header must not be found.
#include "mpi_demux_internal.h"
