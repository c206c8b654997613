/* The exported headers' fixed-width types, for C units built with the kernel's headers. */
#ifndef ZO_LINUX_CSTDINT_H
#define ZO_LINUX_CSTDINT_H
#include <linux/types.h>
#endif
