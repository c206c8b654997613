// Compiled as a unit of api/ is compiled: the driver interface is in reach.
#include "zo_drv_dmx.h"
