/*
 * Kernel services over a real Linux kernel, with the names and semantics of the
 * user-space kernel layer (platform/kernel), for the module build (zodemux.ko).
 *
 * Module sources are C++ and cannot include the kernel's own headers, which are not
 * C++-clean. This header declares the same names in C++-clean form over a small C
 * shim (zo_linux_shim.c) that is compiled with the kernel's headers. Kernel objects
 * the module keeps inside its own records (mutexes, wait queue heads, wait entries)
 * are opaque storage here, of the size and alignment that the target kernel gives
 * them: generated/zo_kobj_layout.h is made from the kernel the module is built for,
 * never written by hand. Each <linux/...> header of this folder includes this one.
 */
#ifndef ZO_KERNEL_ALL_H
#define ZO_KERNEL_ALL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zo_kobj_layout.h>

#ifdef __cplusplus
extern "C" {
#define ZO_LX_ALIGNAS(a) alignas(a)
#else
#define ZO_LX_ALIGNAS(a) _Alignas(a)
#endif

/* ---- types ---- */
typedef long ssize_t;
typedef long long loff_t;
typedef unsigned int gfp_t;
typedef unsigned short umode_t;
#define GFP_KERNEL ((gfp_t)ZO_KCONST_GFP_KERNEL)
#define GFP_ATOMIC ((gfp_t)ZO_KCONST_GFP_ATOMIC)

/* ---- errors ---- */
#define MAX_ERRNO 4095
static inline int IS_ERR_VALUE_k(uintptr_t x)
{
	return x >= (uintptr_t)-MAX_ERRNO;
}
static inline void *ERR_PTR(long error)
{
	return (void *)error;
}
static inline long PTR_ERR(const void *ptr)
{
	return (long)ptr;
}
static inline int IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE_k((uintptr_t)ptr);
}
static inline int IS_ERR_OR_NULL(const void *ptr)
{
	return !ptr || IS_ERR(ptr);
}
#define ERESTARTSYS ZO_KCONST_ERESTARTSYS

/* ---- memory ---- */
void *zo_lx_kmalloc(size_t size, gfp_t flags);
void *zo_lx_kzalloc(size_t size, gfp_t flags);
void zo_lx_kfree(const void *ptr);
static inline void *kmalloc(size_t size, gfp_t flags)
{
	return zo_lx_kmalloc(size, flags);
}
static inline void *kzalloc(size_t size, gfp_t flags)
{
	return zo_lx_kzalloc(size, flags);
}
static inline void kfree(const void *ptr)
{
	zo_lx_kfree(ptr);
}

/* ---- lock-free shared words ---- */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

/* ---- mutexes ----
 * The record is the shim's struct zo_lx_mutex: name, ready flag, the kernel's mutex
 * and a lock class key, each at the offset the shim gives it. */
struct lock_class_key {
	ZO_LX_ALIGNAS(ZO_KOBJ_LOCK_CLASS_KEY_ALIGN)
	unsigned char __kobj[ZO_KOBJ_LOCK_CLASS_KEY_SIZE ? ZO_KOBJ_LOCK_CLASS_KEY_SIZE : 1];
};
struct mutex {
	const char *name;
	int ready;
	ZO_LX_ALIGNAS(ZO_KOBJ_MUTEX_ALIGN) unsigned char __kobj[ZO_KOBJ_MUTEX_SIZE];
	ZO_LX_ALIGNAS(ZO_KOBJ_LOCK_CLASS_KEY_ALIGN)
	unsigned char __key[ZO_KOBJ_LOCK_CLASS_KEY_SIZE ? ZO_KOBJ_LOCK_CLASS_KEY_SIZE : 1];
};
#ifdef __cplusplus
static_assert(offsetof(struct mutex, name) == ZO_KOBJ_LX_MUTEX_NAME, "mutex record");
static_assert(offsetof(struct mutex, ready) == ZO_KOBJ_LX_MUTEX_READY, "mutex record");
static_assert(offsetof(struct mutex, __kobj) == ZO_KOBJ_LX_MUTEX_LOCK, "mutex record");
static_assert(offsetof(struct mutex, __key) == ZO_KOBJ_LX_MUTEX_KEY, "mutex record");
static_assert(sizeof(struct mutex) >= ZO_KOBJ_LX_MUTEX_SIZE, "mutex record");
#endif
void zo_lx_mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void zo_lx_mutex_lock(struct mutex *lock);
void zo_lx_mutex_unlock(struct mutex *lock);
int zo_lx_mutex_trylock(struct mutex *lock);
int zo_lx_mutex_is_locked(struct mutex *lock);
int zo_lx_mutex_held_by_current(struct mutex *lock);
void zo_lx_lockdep_assert_held(struct mutex *lock);
/* As the kernel's mutex_init: one static lock class key per call site, and the lock
 * registered under the text of the argument ("&g_x" for mutex_init(&g_x)). */
#define mutex_init(lock)                                                                           \
	do {                                                                                       \
		static struct lock_class_key __zo_key;                                             \
		zo_lx_mutex_init((lock), #lock, &__zo_key);                                        \
	} while (0)
/* A lock set up by its definition: constant-initialised with its name, and made by its
 * first lock, with the key kept inside it (one key per definition). Static storage only,
 * as in the kernel: lock debugging takes keys from static memory alone. */
#define __MUTEX_INITIALIZER(lockname)                                                              \
	{                                                                                          \
		"&" #lockname, 0, {}, {}                                                           \
	}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)
static inline void mutex_lock(struct mutex *lock)
{
	zo_lx_mutex_lock(lock);
}
static inline void mutex_unlock(struct mutex *lock)
{
	zo_lx_mutex_unlock(lock);
}
static inline int mutex_trylock(struct mutex *lock)
{
	return zo_lx_mutex_trylock(lock);
}
static inline int mutex_is_locked(struct mutex *lock)
{
	return zo_lx_mutex_is_locked(lock);
}
/* Non-zero when the calling thread holds the lock. */
static inline int mutex_held_by_current(struct mutex *lock)
{
	return zo_lx_mutex_held_by_current(lock);
}
/* As in the kernel: checked when the kernel has lock debugging, nothing otherwise. */
#if ZO_KCONST_LOCKDEP
#define lockdep_assert_held(lock) zo_lx_lockdep_assert_held(lock)
#else
#define lockdep_assert_held(lock) ((void)(lock))
#endif

/* ---- scoped locking, spelled as the kernel's <linux/cleanup.h> spells it ----
 * The same macros as the user-space layer's: guard(mutex)(&lock) to the end of the
 * scope, scoped_guard(mutex, &lock) { ... } for one statement. */
#define __ZO_PASTE_(a, b) a##b
#define __ZO_PASTE(a, b) __ZO_PASTE_(a, b)
#define __UNIQUE_ID(prefix) __ZO_PASTE(__ZO_PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define DEFINE_GUARD(_name, _type, _lock, _unlock)                                                 \
	typedef _type class_##_name##_t;                                                           \
	static inline void class_##_name##_destructor(_type *_pT)                                  \
	{                                                                                          \
		_type _T = *_pT;                                                                   \
		if (_T) {                                                                          \
			_unlock;                                                                   \
		}                                                                                  \
	}                                                                                          \
	static inline _type class_##_name##_constructor(_type _T)                                  \
	{                                                                                          \
		_lock;                                                                             \
		return _T;                                                                         \
	}
#define CLASS(_name, var)                                                                          \
	class_##_name##_t var __attribute__((unused, cleanup(class_##_name##_destructor))) =       \
	        class_##_name##_constructor
#define guard(_name) CLASS(_name, __UNIQUE_ID(guard))
#define __zo_scoped_guard(_name, _scope, _done, ...)                                               \
	for (CLASS(_name, _scope)(__VA_ARGS__), *_done = NULL; !_done; _done = &_scope)
#define scoped_guard(_name, ...)                                                                   \
	__zo_scoped_guard(_name, __UNIQUE_ID(scope), __UNIQUE_ID(done), __VA_ARGS__)

DEFINE_GUARD(mutex, struct mutex *, mutex_lock(_T), mutex_unlock(_T))

/* ---- kernel threads ---- */
struct task_struct;
#define NUMA_NO_NODE (-1)
struct task_struct *zo_lx_kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                 const char namefmt[], ...)
        __attribute__((format(printf, 4, 5)));
#define kthread_create_on_node(...) zo_lx_kthread_create_on_node(__VA_ARGS__)
#define kthread_create(threadfn, data, namefmt, ...)                                               \
	zo_lx_kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
int zo_lx_wake_up_process(struct task_struct *p);
int zo_lx_kthread_stop(struct task_struct *k);
int zo_lx_kthread_should_stop(void);
void zo_lx_get_task_struct(struct task_struct *t);
void zo_lx_put_task_struct(struct task_struct *t);
struct task_struct *zo_lx_get_current(void);
static inline int wake_up_process(struct task_struct *p)
{
	return zo_lx_wake_up_process(p);
}
/* Asks the thread to stop and waits for it; returns its result. The thread must hold
 * no reference the caller does not (get_task_struct when it may return by itself). */
static inline int kthread_stop(struct task_struct *k)
{
	return zo_lx_kthread_stop(k);
}
static inline int kthread_should_stop(void)
{
	return zo_lx_kthread_should_stop();
}
static inline void get_task_struct(struct task_struct *t)
{
	zo_lx_get_task_struct(t);
}
static inline void put_task_struct(struct task_struct *t)
{
	zo_lx_put_task_struct(t);
}
static inline struct task_struct *get_current(void)
{
	return zo_lx_get_current();
}

/* ---- time ---- */
void zo_lx_msleep(unsigned int msecs);
static inline void msleep(unsigned int msecs)
{
	zo_lx_msleep(msecs);
}

/* ---- jiffies, at the target kernel's HZ ---- */
#define HZ ZO_KCONST_HZ
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
#define MAX_JIFFY_OFFSET ((long)((~0UL >> 2) - 1))
unsigned long zo_lx_jiffies(void);
unsigned long zo_lx_msecs_to_jiffies(unsigned int m);
unsigned int zo_lx_jiffies_to_msecs(unsigned long j);
#define jiffies (zo_lx_jiffies())
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return zo_lx_msecs_to_jiffies(m);
}
static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return zo_lx_jiffies_to_msecs(j);
}

/* ---- wait queues ----
 * The kernel's own: wake_up() wakes every sleeper that does not wait exclusively, the
 * condition is re-tested after every wake-up, and the task state is set before the test,
 * so no lock may be taken inside a condition. kthread_stop() ends the interruptible wait
 * of the thread it stops at once with -ERESTARTSYS (it raises a notification signal on
 * it), as the user-space layer does; the layer's self-test checks it on the target. */
typedef struct wait_queue_head {
	const char *name;
	int ready;
	ZO_LX_ALIGNAS(ZO_KOBJ_WAIT_QUEUE_HEAD_ALIGN)
	unsigned char __kobj[ZO_KOBJ_WAIT_QUEUE_HEAD_SIZE];
	ZO_LX_ALIGNAS(ZO_KOBJ_LOCK_CLASS_KEY_ALIGN)
	unsigned char __key[ZO_KOBJ_LOCK_CLASS_KEY_SIZE ? ZO_KOBJ_LOCK_CLASS_KEY_SIZE : 1];
} wait_queue_head_t;
struct wait_queue_entry {
	ZO_LX_ALIGNAS(ZO_KOBJ_WAIT_QUEUE_ENTRY_ALIGN)
	unsigned char __kobj[ZO_KOBJ_WAIT_QUEUE_ENTRY_SIZE];
};
#ifdef __cplusplus
static_assert(offsetof(wait_queue_head_t, name) == ZO_KOBJ_LX_WAIT_QUEUE_HEAD_NAME, "wq record");
static_assert(offsetof(wait_queue_head_t, ready) == ZO_KOBJ_LX_WAIT_QUEUE_HEAD_READY, "wq record");
static_assert(offsetof(wait_queue_head_t, __kobj) == ZO_KOBJ_LX_WAIT_QUEUE_HEAD_HEAD, "wq record");
static_assert(offsetof(wait_queue_head_t, __key) == ZO_KOBJ_LX_WAIT_QUEUE_HEAD_KEY, "wq record");
static_assert(sizeof(wait_queue_head_t) >= ZO_KOBJ_LX_WAIT_QUEUE_HEAD_SIZE, "wq record");
#endif
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
	{                                                                                          \
#name, 0, {}, {}                                                                   \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
void zo_lx_init_waitqueue_head(wait_queue_head_t *wq_head, const char *name,
                               struct lock_class_key *key);
#define init_waitqueue_head(wq_head)                                                               \
	do {                                                                                       \
		static struct lock_class_key __zo_key;                                             \
		zo_lx_init_waitqueue_head((wq_head), #wq_head, &__zo_key);                         \
	} while (0)
void zo_lx_wake_up(wait_queue_head_t *wq_head, int only_interruptible);
#define wake_up(x) zo_lx_wake_up((x), 0)
#define wake_up_all(x) zo_lx_wake_up((x), 0)
#define wake_up_interruptible(x) zo_lx_wake_up((x), 1)
#define wake_up_interruptible_all(x) zo_lx_wake_up((x), 1)
/* Non-zero while some thread sleeps on the queue. */
int zo_lx_waitqueue_active(wait_queue_head_t *wq_head);
#define waitqueue_active(x) zo_lx_waitqueue_active(x)

/* Parts of the wait_event macros; not for direct use. */
void zo_lx_init_wait_entry(struct wait_queue_entry *e);
long zo_lx_prepare_to_wait_event(wait_queue_head_t *wq_head, struct wait_queue_entry *e,
                                 int interruptible);
long zo_lx_schedule_timeout(long timeout);
void zo_lx_finish_wait(wait_queue_head_t *wq_head, struct wait_queue_entry *e);

/* The loop of the kernel's ___wait_event with a time-out (MAX_SCHEDULE_TIMEOUT: none). */
#define __zo_wait_event(wq_head, condition, timeout, interruptible)                                \
	({                                                                                         \
		long __zo_ret = (timeout);                                                         \
		struct wait_queue_entry __zo_wqe;                                                  \
		zo_lx_init_wait_entry(&__zo_wqe);                                                  \
		for (;;) {                                                                         \
			long __zo_int = zo_lx_prepare_to_wait_event(&(wq_head), &__zo_wqe,         \
			                                            (interruptible));              \
			int __zo_cond = (condition) ? 1 : 0;                                       \
			if (__zo_cond && __zo_ret == 0)                                            \
				__zo_ret = 1;                                                      \
			if (__zo_cond || __zo_ret == 0)                                            \
				break;                                                             \
			if ((interruptible) && __zo_int) {                                         \
				__zo_ret = __zo_int;                                               \
				break;                                                             \
			}                                                                          \
			__zo_ret = zo_lx_schedule_timeout(__zo_ret);                               \
		}                                                                                  \
		zo_lx_finish_wait(&(wq_head), &__zo_wqe);                                          \
		__zo_ret;                                                                          \
	})

#define wait_event_interruptible_timeout(wq_head, condition, timeout)                              \
	({                                                                                         \
		long __zo_t = (timeout);                                                           \
		(condition) ? (__zo_t ? __zo_t : 1)                                                \
		            : __zo_wait_event(wq_head, condition, __zo_t, 1);                      \
	})
#define wait_event_interruptible(wq_head, condition)                                               \
	({                                                                                         \
		long __zo_r = wait_event_interruptible_timeout(wq_head, condition,                 \
		                                               MAX_SCHEDULE_TIMEOUT);              \
		(int)(__zo_r < 0 ? __zo_r : 0);                                                    \
	})
#define wait_event_timeout(wq_head, condition, timeout)                                            \
	({                                                                                         \
		long __zo_t = (timeout);                                                           \
		(condition) ? (__zo_t ? __zo_t : 1)                                                \
		            : __zo_wait_event(wq_head, condition, __zo_t, 0);                      \
	})
#define wait_event(wq_head, condition)                                                             \
	do {                                                                                       \
		(void)wait_event_timeout(wq_head, condition, MAX_SCHEDULE_TIMEOUT);                \
	} while (0)

/* ---- log ---- */
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define LOGLEVEL_DEFAULT (-1)
int zo_lx_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define printk(...) zo_lx_printk(__VA_ARGS__)

/* ---- files ----
 * Kernels from 5.10 on have no address-limit switch: get_fs()/set_fs() only keep the
 * value they are given, and vfs_write(), which module code calls for kernel buffers
 * only (with KERNEL_DS set), writes through kernel_write(). */
typedef void *fl_owner_t;
struct file;
typedef struct {
	unsigned long seg;
} mm_segment_t;
#define KERNEL_DS ((mm_segment_t){ 0UL })
#define USER_DS ((mm_segment_t){ 1UL })
mm_segment_t zo_lx_get_fs(void);
void zo_lx_set_fs(mm_segment_t fs);
struct file *zo_lx_filp_open(const char *filename, int flags, umode_t mode);
ssize_t zo_lx_kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
int zo_lx_filp_close(struct file *filp, fl_owner_t id);
static inline mm_segment_t get_fs(void)
{
	return zo_lx_get_fs();
}
static inline void set_fs(mm_segment_t fs)
{
	zo_lx_set_fs(fs);
}
static inline struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	return zo_lx_filp_open(filename, flags, mode);
}
static inline ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	return zo_lx_kernel_write(file, buf, count, pos);
}
static inline ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	return zo_lx_kernel_write(file, buf, count, pos);
}
static inline int filp_close(struct file *filp, fl_owner_t id)
{
	return zo_lx_filp_close(filp, id);
}

#ifdef __cplusplus
}
#endif

#endif
