/*
 * The records that the C shim and the C++ declarations of include/linux/ share. The
 * C++ side sees each kernel object as opaque storage of the size and alignment the
 * target kernel gives it (generated/zo_kobj_layout.h); the shim sees the real object.
 * Only the shim and the layout generator include this header: it needs the kernel's.
 */
#ifndef ZO_LINUX_SHIM_H
#define ZO_LINUX_SHIM_H

#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/wait.h>

/*
 * A lock of the kernel layer: the kernel's mutex, made on first use, plus what its
 * set-up needs. A lock set up by its definition (DEFINE_MUTEX) is constant-initialised
 * with its name and made on its first lock, once, with the key stored inside it: one
 * static key per definition. One set up by mutex_init() is made at once with the static
 * key of that call site.
 */
struct zo_lx_mutex {
	const char *name;
	int ready; /* 1 once lock is made; read with acquire, set with release */
	struct mutex lock;
	struct lock_class_key key;
};

/* A wait queue head of the kernel layer, set up the same two ways. */
struct zo_lx_wait_queue_head {
	const char *name;
	int ready;
	struct wait_queue_head head;
	struct lock_class_key key;
};

#endif
