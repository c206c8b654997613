/* size_t, NULL and offsetof for the exported headers, in C units built with the kernel's headers.
 */
#ifndef ZO_LINUX_CSTDDEF_H
#define ZO_LINUX_CSTDDEF_H
#include <linux/stddef.h>
#include <linux/types.h>
#endif
