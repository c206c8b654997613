// The user-space kernel layer: the semantics the module relies on.
#include <gtest/gtest.h>

#include <linux/init.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <zo_ktest.h>

#include <atomic>

namespace
{

struct mutex g_test_lock;

int count_until_stopped(void *arg)
{
	auto *n = static_cast<std::atomic<int> *>(arg);
	while (!kthread_should_stop()) {
		++*n;
		msleep(1);
	}
	return 42;
}

int return_at_once(void *)
{
	return 7;
}

// Runs at load time, possibly before the kernel layer's own static initialisers:
// everything it uses must already work then.
struct mutex g_early_lock;
int g_early_thread_result = -1;
int g_early_thread_ran = 0;

int early_thread(void *)
{
	WRITE_ONCE(g_early_thread_ran, 1);
	return 7;
}

int early_setup(void)
{
	mutex_init(&g_early_lock);
	printk(KERN_INFO "early setup ran\n");
	struct task_struct *t =
	        kthread_create_on_node(early_thread, nullptr, NUMA_NO_NODE, "early_thread");
	if (IS_ERR(t))
		return PTR_ERR(t);
	get_task_struct(t);
	wake_up_process(t);
	for (int i = 0; i < 10000 && !READ_ONCE(g_early_thread_ran); i++)
		msleep(1);
	g_early_thread_result = kthread_stop(t);
	put_task_struct(t);
	return 0;
}
core_initcall(early_setup);

} // namespace

TEST(Kernel, LoadTimeSetupCanUseEveryService)
{
	EXPECT_EQ(zo_mutex_init_count("&g_early_lock"), 1u);
	EXPECT_EQ(zo_klog_find("early setup ran\n", -2), 1u);
	EXPECT_EQ(zo_kthread_created("early_thread"), 1ul);
	EXPECT_EQ(g_early_thread_result, 7);
}

TEST(Kernel, MutexKeepsTheArgumentTextAsName)
{
	mutex_init(&g_test_lock);
	EXPECT_STREQ(g_test_lock.name, "&g_test_lock");
	EXPECT_EQ(zo_mutex_init_count("&g_test_lock"), 1u);
	EXPECT_FALSE(mutex_held_by_current(&g_test_lock));
	mutex_lock(&g_test_lock);
	EXPECT_TRUE(mutex_held_by_current(&g_test_lock));
	mutex_unlock(&g_test_lock);
	EXPECT_FALSE(mutex_is_locked(&g_test_lock));
}

TEST(Kernel, ThreadRunsOnlyAfterWakeAndStopReturnsItsResult)
{
	std::atomic<int> n{ 0 };
	task_struct *t =
	        kthread_create_on_node(count_until_stopped, &n, NUMA_NO_NODE, "worker%d", 3);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(zo_task_name(t), "worker3");
	EXPECT_EQ(zo_kthread_live("worker3"), 1u);
	msleep(20);
	EXPECT_EQ(n.load(), 0);
	wake_up_process(t);
	while (n.load() == 0)
		msleep(1);
	EXPECT_EQ(kthread_stop(t), 42);
	EXPECT_EQ(zo_kthread_live("worker3"), 0u);
}

TEST(Kernel, StopOfAThreadThatAlreadyReturnedIsSafeWithAReference)
{
	task_struct *t = kthread_create(return_at_once, nullptr, "quick");
	ASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);
	ASSERT_TRUE(zo_kthread_wait_live("quick", 0, 10000));
	EXPECT_EQ(kthread_stop(t), 7);
	put_task_struct(t);
}

TEST(Kernel, InjectedFaults)
{
	size_t live = zo_kmem_live();
	zo_kfault_kmalloc_nth(2);
	void *a = kmalloc(8, GFP_KERNEL);
	void *b = kzalloc(8, GFP_KERNEL);
	void *c = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_NE(c, nullptr);
	EXPECT_EQ(zo_kmem_live(), live + 2);
	kfree(a);
	kfree(c);
	EXPECT_EQ(zo_kmem_live(), live);

	zo_kfault_thread_next();
	EXPECT_TRUE(IS_ERR(kthread_create(return_at_once, nullptr, "never")));

	zo_kfault_file_open_next(13);
	struct file *f = filp_open("/tmp/zo_never", 0, 0);
	ASSERT_TRUE(IS_ERR(f));
	EXPECT_EQ(PTR_ERR(f), -13);
}

TEST(Kernel, PrintkKeepsLevelAndText)
{
	zo_klog_clear();
	printk(KERN_ERR "bad %d\n", 5);
	printk("plain %s\n", "x");
	ASSERT_EQ(zo_klog_count(), 2u);
	char buf[64];
	EXPECT_EQ(zo_klog_get(0, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "bad 5\n");
	EXPECT_EQ(zo_klog_get(1, buf, sizeof(buf)), ZO_KLOG_DEFAULT);
	EXPECT_EQ(zo_klog_find("plain x\n", ZO_KLOG_DEFAULT), 1u);
	EXPECT_EQ(zo_klog_find("plain x\n", 3), 0u);
}

TEST(Kernel, VfsWriteNeedsKernelAddressLimit)
{
	char path[] = "/tmp/zo_kernel_test_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	struct file *f = filp_open(path, 01 /* O_WRONLY */, 0640);
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	EXPECT_LT(vfs_write(f, "abc", 3, &pos), 0);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	EXPECT_EQ(vfs_write(f, "abc", 3, &pos), 3);
	set_fs(old);
	EXPECT_EQ(pos, 3);
	EXPECT_EQ(filp_close(f, nullptr), 0);
	unlink(path);
}
