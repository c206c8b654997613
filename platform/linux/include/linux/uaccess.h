#pragma once
#include "zo_kernel_all.h"
