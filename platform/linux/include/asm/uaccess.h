#pragma once
#include <linux/zo_kernel_all.h>
