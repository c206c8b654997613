/*
 * The C shim under the kernel layer's C++ declarations (include/linux/zo_kernel_all.h):
 * each zo_lx_ function is the kernel service of the same name, compiled with the
 * kernel's own headers, where that service is an inline function, a macro or a
 * variable the C++ side cannot reach.
 */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/sched/task.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "zo_linux_shim.h"

/* The C++ view of these records is checked against the same layout. */
typedef struct {
	unsigned long seg;
} zo_lx_mm_segment_t;

/* ---- memory ---- */
void *zo_lx_kmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

void *zo_lx_kzalloc(size_t size, gfp_t flags)
{
	return kzalloc(size, flags);
}

void zo_lx_kfree(const void *ptr)
{
	kfree(ptr);
}

/* ---- mutexes ----
 * A lock set up by its definition is made on its first use, once: the set-up of every
 * such lock of the module is serialised by one spinlock (it sleeps nowhere). */
static DEFINE_SPINLOCK(zo_lx_setup_lock);

static struct mutex *zo_lx_mutex_ready(struct zo_lx_mutex *m)
{
	if (!smp_load_acquire(&m->ready)) {
		spin_lock(&zo_lx_setup_lock);
		if (!m->ready) {
			__mutex_init(&m->lock, m->name, &m->key);
			smp_store_release(&m->ready, 1);
		}
		spin_unlock(&zo_lx_setup_lock);
	}
	return &m->lock;
}

void zo_lx_mutex_init(struct zo_lx_mutex *m, const char *name, struct lock_class_key *key)
{
	m->name = name;
	__mutex_init(&m->lock, name, key);
	smp_store_release(&m->ready, 1);
}

void zo_lx_mutex_lock(struct zo_lx_mutex *m)
{
	mutex_lock(zo_lx_mutex_ready(m));
}

void zo_lx_mutex_unlock(struct zo_lx_mutex *m)
{
	mutex_unlock(&m->lock);
}

int zo_lx_mutex_trylock(struct zo_lx_mutex *m)
{
	return mutex_trylock(zo_lx_mutex_ready(m));
}

int zo_lx_mutex_is_locked(struct zo_lx_mutex *m)
{
	return smp_load_acquire(&m->ready) && mutex_is_locked(&m->lock);
}

/* The owner word of a mutex holds the owning task, its low bits flags. */
#define ZO_LX_MUTEX_FLAGS 0x07UL

int zo_lx_mutex_held_by_current(struct zo_lx_mutex *m)
{
	if (!smp_load_acquire(&m->ready))
		return 0;
#ifdef CONFIG_LOCKDEP
	return lockdep_is_held(&m->lock);
#else
	return (atomic_long_read(&m->lock.owner) & ~ZO_LX_MUTEX_FLAGS) == (unsigned long)current;
#endif
}

void zo_lx_lockdep_assert_held(struct zo_lx_mutex *m)
{
	WARN_ON_ONCE(!smp_load_acquire(&m->ready));
	lockdep_assert_held(&m->lock);
}

/* ---- kernel threads ---- */
struct task_struct *zo_lx_kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                 const char namefmt[], ...)
{
	char name[TASK_COMM_LEN];
	va_list args;

	va_start(args, namefmt);
	vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);
	return kthread_create_on_node(threadfn, data, node, "%s", name);
}

int zo_lx_wake_up_process(struct task_struct *p)
{
	return wake_up_process(p);
}

int zo_lx_kthread_stop(struct task_struct *k)
{
	return kthread_stop(k);
}

int zo_lx_kthread_should_stop(void)
{
	return kthread_should_stop();
}

void zo_lx_get_task_struct(struct task_struct *t)
{
	get_task_struct(t);
}

void zo_lx_put_task_struct(struct task_struct *t)
{
	put_task_struct(t);
}

struct task_struct *zo_lx_get_current(void)
{
	return current;
}

/* ---- time ---- */
void zo_lx_msleep(unsigned int msecs)
{
	msleep(msecs);
}

unsigned long zo_lx_jiffies(void)
{
	return jiffies;
}

unsigned long zo_lx_msecs_to_jiffies(unsigned int m)
{
	return msecs_to_jiffies(m);
}

unsigned int zo_lx_jiffies_to_msecs(unsigned long j)
{
	return jiffies_to_msecs(j);
}

/* ---- wait queues ---- */
static struct wait_queue_head *zo_lx_wq_ready(struct zo_lx_wait_queue_head *wq)
{
	if (!smp_load_acquire(&wq->ready)) {
		spin_lock(&zo_lx_setup_lock);
		if (!wq->ready) {
			__init_waitqueue_head(&wq->head, wq->name, &wq->key);
			smp_store_release(&wq->ready, 1);
		}
		spin_unlock(&zo_lx_setup_lock);
	}
	return &wq->head;
}

void zo_lx_init_waitqueue_head(struct zo_lx_wait_queue_head *wq, const char *name,
                               struct lock_class_key *key)
{
	wq->name = name;
	__init_waitqueue_head(&wq->head, name, key);
	smp_store_release(&wq->ready, 1);
}

void zo_lx_wake_up(struct zo_lx_wait_queue_head *wq, int only_interruptible)
{
	if (only_interruptible)
		wake_up_interruptible(zo_lx_wq_ready(wq));
	else
		wake_up(zo_lx_wq_ready(wq));
}

int zo_lx_waitqueue_active(struct zo_lx_wait_queue_head *wq)
{
	return waitqueue_active(zo_lx_wq_ready(wq));
}

void zo_lx_init_wait_entry(struct wait_queue_entry *e)
{
	init_wait_entry(e, 0);
}

long zo_lx_prepare_to_wait_event(struct zo_lx_wait_queue_head *wq, struct wait_queue_entry *e,
                                 int interruptible)
{
	return prepare_to_wait_event(zo_lx_wq_ready(wq), e,
	                             interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
}

long zo_lx_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

void zo_lx_finish_wait(struct zo_lx_wait_queue_head *wq, struct wait_queue_entry *e)
{
	finish_wait(&wq->head, e);
}

/* ---- log ---- */
int zo_lx_printk(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk(fmt, args);
	va_end(args);
	return r;
}

/* ---- files ---- */
zo_lx_mm_segment_t zo_lx_get_fs(void)
{
	return (zo_lx_mm_segment_t){ 0UL };
}

void zo_lx_set_fs(zo_lx_mm_segment_t fs)
{
	(void)fs;
}

struct file *zo_lx_filp_open(const char *filename, int flags, umode_t mode)
{
	return filp_open(filename, flags, mode);
}

ssize_t zo_lx_kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	return kernel_write(file, buf, count, pos);
}

int zo_lx_filp_close(struct file *filp, fl_owner_t id)
{
	return filp_close(filp, id);
}
