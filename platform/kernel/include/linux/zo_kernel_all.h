/*
 * Kernel services in user space, with the kernel's names and semantics, so that
 * module code reads (and would build) as kernel code. Each <linux/...> header of
 * this folder includes this one.
 */
#ifndef ZO_KERNEL_ALL_H
#define ZO_KERNEL_ALL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- types ---- */
typedef unsigned int gfp_t;
#define GFP_KERNEL 0x0cc0u
#define GFP_ATOMIC 0x0020u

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

/* ---- memory ---- */
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);

/* ---- lock-free shared words ---- */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
/* One-way barriers on a shared word, as the kernel's: what the writer did before the
 * release is seen by a reader after its acquire of the value written (ldrex/dmb on
 * ARMv7, plain moves on x86). */
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

/* ---- atomic counters (atomic_t), as the kernel's <linux/atomic.h> ----
 * atomic_read, atomic_set, atomic_inc and atomic_dec order nothing around them;
 * the _return forms are fully ordered, as in the kernel. */
typedef struct {
	int counter;
} atomic_t;
#define ATOMIC_INIT(i)                                                                             \
	{                                                                                          \
		(i)                                                                                \
	}
static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}
static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}
static inline void atomic_inc(atomic_t *v)
{
	(void)__atomic_fetch_add(&v->counter, 1, __ATOMIC_RELAXED);
}
static inline void atomic_dec(atomic_t *v)
{
	(void)__atomic_fetch_sub(&v->counter, 1, __ATOMIC_RELAXED);
}
static inline int atomic_add_return(int i, atomic_t *v)
{
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_sub_return(int i, atomic_t *v)
{
	return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
#define atomic_inc_return(v) atomic_add_return(1, (v))
#define atomic_dec_return(v) atomic_sub_return(1, (v))

/* ---- mutexes ---- */
struct mutex {
	void *impl; /* made by mutex_init, or by the first lock of a DEFINE_MUTEX lock */
	const char *name;
	void *owner; /* task holding it, for the held checks */
};
void __mutex_init(struct mutex *lock, const char *name);
/* As the kernel's lock debugging does, the lock is registered under the text of
 * the argument: mutex_init(&g_x) registers "&g_x". */
#define mutex_init(lock) __mutex_init((lock), #lock)
/*
 * A lock set up by its definition, as the kernel's DEFINE_MUTEX: constant-initialised,
 * so it is ready before any code runs and needs no set-up call. Its implementation is
 * made on its first lock, once, and registered then under the name mutex_init would
 * give it ("&g_x" for DEFINE_MUTEX(g_x)), so that one lock has one name however it is
 * set up. __MUTEX_INITIALIZER(g_s.lock) is the same for a lock inside a static record.
 */
#define __MUTEX_INITIALIZER(lockname)                                                              \
	{                                                                                          \
		NULL, "&" #lockname, NULL                                                          \
	}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);
/* Non-zero when the calling thread holds the lock. */
int mutex_held_by_current(struct mutex *lock);
#define lockdep_assert_held(lock) zo_kernel_assert_held((lock), __FILE__, __LINE__)
void zo_kernel_assert_held(struct mutex *lock, const char *file, int line);

/* ---- scoped locking, spelled as the kernel's <linux/cleanup.h> spells it ----
 *   guard(mutex)(&lock);                 holds the lock to the end of the enclosing scope
 *   scoped_guard(mutex, &lock) { ... }   holds it for the statement that follows
 * Every way out of the scope unlocks: return, goto, the end. The statement of a
 * scoped_guard is the body of a one-pass loop, so a break or continue in it ends the
 * guard's statement, not a loop around it: use a block with a guard() there. */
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
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
        __attribute__((format(printf, 4, 5)));
#define kthread_create(threadfn, data, namefmt, ...)                                               \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
int wake_up_process(struct task_struct *p);
/* Asks the thread to stop and waits for it; returns its result. Safe on a thread
 * that has already returned while the caller holds a reference to it. */
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);
void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);
struct task_struct *get_current(void);
const char *zo_task_name(const struct task_struct *t);

/* ---- time ---- */
void msleep(unsigned int msecs);
unsigned long long zo_kernel_now_ms(void);

/* ---- jiffies: one jiffy is one millisecond here (HZ 1000) ---- */
#define HZ 1000
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
#define MAX_JIFFY_OFFSET ((long)((~0UL >> 2) - 1))
unsigned long msecs_to_jiffies(unsigned int m);
unsigned int jiffies_to_msecs(unsigned long j);

/* ---- wait queues ----
 * A sleeper is queued on the head while it waits; wake_up() wakes every sleeper of the
 * head (none of ours waits exclusively). As in a kernel, the condition is re-tested
 * after every wake-up, and a wake-up between the test and the sleep is not lost.
 *
 * wait_event_interruptible_timeout(wq, condition, timeout): waits up to timeout jiffies
 * (MAX_SCHEDULE_TIMEOUT: no limit) for condition. Returns the jiffies left (at least 1)
 * when the condition held, 0 when the time ran out with the condition false, and
 * -ERESTARTSYS when the wait was interrupted: a kernel thread that kthread_stop() is
 * stopping has its interruptible waits ended at once (and any it starts from then on),
 * as a kernel's pending wake-up of the stopping thread would. The condition is tested
 * before the interruption, so a condition already true wins. Threads that are not
 * kernel threads are never interrupted. wait_event_interruptible() is the same without
 * a time-out (0 or -ERESTARTSYS); wait_event_timeout() and wait_event() wait
 * uninterruptibly, and kthread_stop() does not end them.
 *
 * The condition is evaluated without any lock of the queue: it may take the caller's
 * own locks, as long as the waker changes the state it tests before wake_up(). */
struct wait_queue_entry {
	struct wait_queue_entry *next;
	struct wait_queue_entry *prev;
	void *sleeper; /* the sleeping thread's wake-up object */
	int woken;
	int interruptible;
	/* End of a timed wait on the steady clock, in ns; 0 until its first sleep. Kept
	 * across the sleeps of one wait, so that wake-ups never stretch it. */
	long long deadline_ns;
};
typedef struct wait_queue_head {
	struct wait_queue_entry *first;
} wait_queue_head_t;
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
	{                                                                                          \
		NULL                                                                               \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
void init_waitqueue_head(wait_queue_head_t *wq_head);
void __wake_up(wait_queue_head_t *wq_head, int only_interruptible);
#define wake_up(x) __wake_up((x), 0)
#define wake_up_all(x) __wake_up((x), 0)
#define wake_up_interruptible(x) __wake_up((x), 1)
#define wake_up_interruptible_all(x) __wake_up((x), 1)
/* Non-zero while some thread sleeps on the queue. */
int waitqueue_active(wait_queue_head_t *wq_head);

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

/* Parts of the wait_event macros; not for direct use. */
void zo_wait_prepare(wait_queue_head_t *wq_head, struct wait_queue_entry *e, int interruptible);
int zo_wait_interrupted(const struct wait_queue_entry *e);
long zo_wait_sleep(struct wait_queue_entry *e, long timeout);
void zo_wait_finish(wait_queue_head_t *wq_head, struct wait_queue_entry *e);

#define __zo_wait_event(wq_head, condition, timeout, interruptible)                                \
	({                                                                                         \
		long __zo_ret = (timeout);                                                         \
		struct wait_queue_entry __zo_wqe;                                                  \
		memset(&__zo_wqe, 0, sizeof(__zo_wqe));                                            \
		for (;;) {                                                                         \
			zo_wait_prepare(&(wq_head), &__zo_wqe, (interruptible));                   \
			if (condition) {                                                           \
				if (__zo_ret == 0)                                                 \
					__zo_ret = 1;                                              \
				break;                                                             \
			}                                                                          \
			if (__zo_ret == 0)                                                         \
				break;                                                             \
			if (zo_wait_interrupted(&__zo_wqe)) {                                      \
				__zo_ret = -ERESTARTSYS;                                           \
				break;                                                             \
			}                                                                          \
			__zo_ret = zo_wait_sleep(&__zo_wqe, __zo_ret);                             \
		}                                                                                  \
		zo_wait_finish(&(wq_head), &__zo_wqe);                                             \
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
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- files ---- */
typedef void *fl_owner_t;
struct file;
typedef struct {
	unsigned long seg;
} mm_segment_t;
#define KERNEL_DS ((mm_segment_t){ 0UL })
#define USER_DS ((mm_segment_t){ 1UL })
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
struct file *filp_open(const char *filename, int flags, unsigned short mode);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
int filp_close(struct file *filp, fl_owner_t id);

/* ---- initcalls: run once at load, before any exported function can be called ---- */
#define core_initcall(fn)                                                                          \
	static void __attribute__((constructor)) __initcall_##fn(void)                             \
	{                                                                                          \
		(void)fn();                                                                        \
	}

#ifdef __cplusplus
}
#endif

#endif
