// The user-space kernel layer: the semantics the module relies on.
#include <gtest/gtest.h>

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

} // namespace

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
