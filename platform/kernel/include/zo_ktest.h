/*
 * Test and tool hooks of the user-space kernel layer. Never used by module code.
 */
#ifndef ZO_KTEST_H
#define ZO_KTEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- kernel log capture ---- */
#define ZO_KLOG_DEFAULT (-1) /* message printed without a level prefix */
size_t zo_klog_count(void);
/* Copies message i (level stripped) into buf; returns its level or -2 past the end. */
int zo_klog_get(size_t i, char *buf, size_t size);
void zo_klog_clear(void);
/* Number of captured messages equal to text (exact match, level ignored when -2). */
size_t zo_klog_find(const char *text, int level);
/* Number of captured messages containing text. */
size_t zo_klog_find_sub(const char *text);
void zo_klog_set_echo(int on); /* also write each message to stderr */
/* Waits up to timeout_ms for a message containing text; returns 1 when found. */
int zo_klog_wait_sub(const char *text, unsigned int timeout_ms);

/* ---- allocation ---- */
size_t zo_kmem_live(void); /* kmalloc'd blocks not yet freed */
/* Makes the nth kmalloc/kzalloc from now fail (1 = the next one); 0 clears. */
void zo_kfault_kmalloc_nth(unsigned int nth);
unsigned long zo_kmem_alloc_count(void); /* allocations attempted since start */

/* ---- threads ---- */
void zo_kfault_thread_next(void); /* the next kthread_create_on_node fails */
/* Makes the nth kthread_create_on_node from now fail (1 = the next one); 0 clears. */
void zo_kfault_thread_nth(unsigned int nth);
unsigned long zo_kthread_create_count(void); /* thread creations attempted since start */
size_t zo_kthread_live(const char *name);    /* threads with this name still running; NULL = all */
/* Waits up to timeout_ms until at most `count` threads with that name run; 1 when so. */
int zo_kthread_wait_live(const char *name, size_t count, unsigned int timeout_ms);
unsigned long zo_kthread_created(const char *name); /* threads created with this name */

/* ---- locks ---- */
/* How many times a lock of this name was initialised. */
unsigned int zo_mutex_init_count(const char *name);

/* ---- files ---- */
void zo_kfault_file_open_next(int err); /* the next filp_open fails with -err */
/* The nth vfs_write from now (1 = the next one) fails with -err, writing nothing; 0 clears. */
void zo_kfault_file_write_nth(unsigned int nth, int err);
/* Each vfs_write writes at most max bytes (a short write); 0 writes all it is given. */
void zo_kfile_short_writes(size_t max);
/* The next filp_close reports -err (the file is closed and released all the same). */
void zo_kfault_file_close_next(int err);
unsigned long zo_kfile_write_count(void); /* vfs_write calls since start */
size_t zo_kfile_live(void);               /* files opened by filp_open and not closed */

#ifdef __cplusplus
}
#endif

#endif
