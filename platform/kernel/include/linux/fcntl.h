/*
 * File open flags for filp_open (O_WRONLY, O_CREAT, O_LARGEFILE, ...), with the
 * values of the platform's C library, which the kernel layer hands on to the host.
 */
#pragma once
#include "zo_kernel_all.h"

#include <fcntl.h>

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif
