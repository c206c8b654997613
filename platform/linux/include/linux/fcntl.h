/* File open flags for filp_open, with the target kernel's values. */
#pragma once
#include "zo_kernel_all.h"

#define O_WRONLY ZO_KCONST_O_WRONLY
#define O_RDWR ZO_KCONST_O_RDWR
#define O_CREAT ZO_KCONST_O_CREAT
#define O_TRUNC ZO_KCONST_O_TRUNC
#define O_APPEND ZO_KCONST_O_APPEND
#define O_LARGEFILE ZO_KCONST_O_LARGEFILE
