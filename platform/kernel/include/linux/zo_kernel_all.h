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

/* ---- mutexes ---- */
struct mutex {
	void *impl; /* created by mutex_init */
	const char *name;
	void *owner; /* task holding it, for the held checks */
};
void __mutex_init(struct mutex *lock, const char *name);
/* As the kernel's lock debugging does, the lock is registered under the text of
 * the argument: mutex_init(&g_x) registers "&g_x". */
#define mutex_init(lock) __mutex_init((lock), #lock)
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);
/* Non-zero when the calling thread holds the lock. */
int mutex_held_by_current(struct mutex *lock);
#define lockdep_assert_held(lock) zo_kernel_assert_held((lock), __FILE__, __LINE__)
void zo_kernel_assert_held(struct mutex *lock, const char *file, int line);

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
