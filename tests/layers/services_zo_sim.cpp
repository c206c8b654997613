// Compiled as a unit of services/ is compiled: the header must not be found.
#include "zo_sim.h"
