// Compiled as a unit of services/ is compiled: the header must not be found.
#include "driver/zo_drv_dmx.h"
