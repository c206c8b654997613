/*
 * Sizes and alignments of the kernel objects the C++ side keeps as opaque storage,
 * and the target kernel's constants it needs, read off the kernel it is built for.
 * Compiled to assembly only; the build turns the ->SYMBOL lines into
 * generated/zo_kobj_layout.h (the asm-offsets technique), never committed.
 */
#define COMPILE_OFFSETS
#include <linux/kbuild.h>
#include <linux/fcntl.h>
#include <linux/jiffies.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/gfp.h>

#include "zo_linux_shim.h"

#define LAYOUT(name, type)                                                                         \
	DEFINE(ZO_KOBJ_##name##_SIZE, sizeof(type));                                               \
	DEFINE(ZO_KOBJ_##name##_ALIGN, __alignof__(type))

int main(void)
{
	LAYOUT(MUTEX, struct mutex);
	LAYOUT(LOCK_CLASS_KEY, struct lock_class_key);
	LAYOUT(WAIT_QUEUE_HEAD, struct wait_queue_head);
	LAYOUT(WAIT_QUEUE_ENTRY, struct wait_queue_entry);
	LAYOUT(LX_MUTEX, struct zo_lx_mutex);
	OFFSET(ZO_KOBJ_LX_MUTEX_NAME, zo_lx_mutex, name);
	OFFSET(ZO_KOBJ_LX_MUTEX_READY, zo_lx_mutex, ready);
	OFFSET(ZO_KOBJ_LX_MUTEX_LOCK, zo_lx_mutex, lock);
	OFFSET(ZO_KOBJ_LX_MUTEX_KEY, zo_lx_mutex, key);
	LAYOUT(LX_WAIT_QUEUE_HEAD, struct zo_lx_wait_queue_head);
	OFFSET(ZO_KOBJ_LX_WAIT_QUEUE_HEAD_NAME, zo_lx_wait_queue_head, name);
	OFFSET(ZO_KOBJ_LX_WAIT_QUEUE_HEAD_READY, zo_lx_wait_queue_head, ready);
	OFFSET(ZO_KOBJ_LX_WAIT_QUEUE_HEAD_HEAD, zo_lx_wait_queue_head, head);
	OFFSET(ZO_KOBJ_LX_WAIT_QUEUE_HEAD_KEY, zo_lx_wait_queue_head, key);
	BLANK();
	DEFINE(ZO_KCONST_HZ, HZ);
	DEFINE(ZO_KCONST_LOCKDEP, IS_ENABLED(CONFIG_LOCKDEP));
	DEFINE(ZO_KCONST_GFP_KERNEL, GFP_KERNEL);
	DEFINE(ZO_KCONST_GFP_ATOMIC, GFP_ATOMIC);
	DEFINE(ZO_KCONST_O_WRONLY, O_WRONLY);
	DEFINE(ZO_KCONST_O_RDWR, O_RDWR);
	DEFINE(ZO_KCONST_O_CREAT, O_CREAT);
	DEFINE(ZO_KCONST_O_TRUNC, O_TRUNC);
	DEFINE(ZO_KCONST_O_APPEND, O_APPEND);
	DEFINE(ZO_KCONST_O_LARGEFILE, O_LARGEFILE);
	DEFINE(ZO_KCONST_TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE);
	DEFINE(ZO_KCONST_TASK_UNINTERRUPTIBLE, TASK_UNINTERRUPTIBLE);
	DEFINE(ZO_KCONST_ERESTARTSYS, ERESTARTSYS);
	return 0;
}
