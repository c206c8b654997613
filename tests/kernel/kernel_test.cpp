// The user-space kernel layer: the semantics the module relies on.
#include <gtest/gtest.h>

#include <linux/init.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <zo_ktest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

DEFINE_MUTEX(g_defined_lock);
struct {
	unsigned int u32Word;
	struct mutex lock;
} g_defined_rec = { 0, __MUTEX_INITIALIZER(g_defined_rec.lock) };

// A defined lock needs no set-up: threads that race for its first lock share one lock,
// made once and registered under the name mutex_init would give it.
TEST(Kernel, DefinedMutexIsMadeOnceOnFirstLockUnderItsName)
{
	EXPECT_EQ(zo_mutex_init_count("&g_defined_lock"), 0u);
	EXPECT_FALSE(mutex_is_locked(&g_defined_lock));
	EXPECT_FALSE(mutex_held_by_current(&g_defined_lock));

	constexpr int kThreads = 8;
	constexpr int kRounds = 2000;
	std::atomic<bool> go{ false };
	long counter = 0; // written only under the lock
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			while (!go.load())
				std::this_thread::yield();
			for (int i = 0; i < kRounds; i++) {
				mutex_lock(&g_defined_lock);
				++counter;
				mutex_unlock(&g_defined_lock);
			}
		});
	go.store(true);
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
	EXPECT_EQ(zo_mutex_init_count("&g_defined_lock"), 1u);
	EXPECT_STREQ(g_defined_lock.name, "&g_defined_lock");

	mutex_lock(&g_defined_rec.lock);
	EXPECT_TRUE(mutex_held_by_current(&g_defined_rec.lock));
	mutex_unlock(&g_defined_rec.lock);
	EXPECT_EQ(zo_mutex_init_count("&g_defined_rec.lock"), 1u);
}

// The guard's scope ends at the first way out, whichever it is.
int GuardedExit(int way, bool *pbHeldInside)
{
	guard(mutex)(&g_defined_lock);
	*pbHeldInside = mutex_held_by_current(&g_defined_lock);
	if (way == 0)
		return 10;
	for (int i = 0;; i++) {
		guard(mutex)(&g_defined_rec.lock);
		if (way == 1 && i == 2)
			break;
		if (way == 2 && i == 1)
			goto out;
	}
	return 11;
out:
	return 12;
}

TEST(Kernel, GuardsUnlockOnEveryWayOut)
{
	for (int way = 0; way < 3; way++) {
		bool bHeld = false;
		EXPECT_EQ(GuardedExit(way, &bHeld), 10 + way);
		EXPECT_TRUE(bHeld) << "way " << way;
		EXPECT_FALSE(mutex_is_locked(&g_defined_lock)) << "way " << way;
		EXPECT_FALSE(mutex_is_locked(&g_defined_rec.lock)) << "way " << way;
	}

	// scoped_guard runs its statement once, with the lock held; a break or continue in
	// it ends that statement (and unlocks), not the loop around it.
	int runs = 0;
	for (int i = 0; i < 3; i++) {
		scoped_guard (mutex, &g_defined_lock) {
			EXPECT_TRUE(mutex_held_by_current(&g_defined_lock));
			runs++;
			if (i == 1)
				continue;
			if (i == 2)
				break;
			scoped_guard (mutex, &g_defined_rec.lock)
				runs += 10;
		}
		EXPECT_FALSE(mutex_is_locked(&g_defined_lock));
		EXPECT_FALSE(mutex_is_locked(&g_defined_rec.lock));
	}
	EXPECT_EQ(runs, 13);
}

// Counters and one-way barriers between threads: no increment is lost, and what a writer
// stored before its release is seen by a reader that acquired the released value.
TEST(Kernel, AtomicCountersAndReleaseAcquire)
{
	atomic_t n = ATOMIC_INIT(0);
	atomic_t returned = ATOMIC_INIT(0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				atomic_inc(&n);
				if (atomic_add_return(1, &n) > 0)
					atomic_inc(&returned);
				atomic_dec(&n);
				(void)atomic_dec_return(&n);
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(atomic_read(&n), 0);
	EXPECT_EQ(atomic_read(&returned), 4 * 20000);
	atomic_set(&n, 7);
	EXPECT_EQ(atomic_inc_return(&n), 8);
	EXPECT_EQ(atomic_sub_return(8, &n), 0);

	int payload[64] = {};
	int ready = 0;
	std::thread writer([&] {
		for (int i = 0; i < 64; i++)
			payload[i] = i + 1;
		smp_store_release(&ready, 1);
	});
	while (!smp_load_acquire(&ready))
		std::this_thread::yield();
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(payload[i], i + 1);
	writer.join();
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

// ---- wait queues ----------------------------------------------------------------------

namespace
{

DECLARE_WAIT_QUEUE_HEAD(g_wq);

struct Waiter {
	std::atomic<int> flag{ 0 };      // the condition waited for
	std::atomic<int> tests{ 0 };     // times the condition was evaluated
	std::atomic<int> sleeping{ 0 };  // set just before the wait
	std::atomic<long> result{ -99 }; // what the wait returned
	long timeout = 0;
	int interruptible = 1;
	bool cond()
	{
		tests.fetch_add(1);
		return flag.load() != 0;
	}
};

int wait_in_thread(void *arg)
{
	auto *w = static_cast<Waiter *>(arg);
	w->sleeping.store(1);
	long r;
	if (w->interruptible)
		r = wait_event_interruptible_timeout(g_wq, w->cond(), w->timeout);
	else
		r = wait_event_timeout(g_wq, w->cond(), w->timeout);
	w->result.store(r);
	// A thread whose wait was cut short keeps to the kernel's rule: it returns once
	// asked to stop.
	while (!kthread_should_stop())
		msleep(1);
	return 5;
}

task_struct *start_waiter(Waiter &w, const char *name)
{
	task_struct *t = kthread_create(wait_in_thread, &w, "%s", name);
	if (IS_ERR(t))
		return nullptr;
	wake_up_process(t);
	while (!w.sleeping.load())
		msleep(1);
	return t;
}

// Waits (with a generous bound) until the waiter has evaluated its condition n times.
bool tested_at_least(Waiter &w, int n)
{
	for (int i = 0; i < 20000 && w.tests.load() < n; i++)
		msleep(1);
	return w.tests.load() >= n;
}

} // namespace

// The results of the wait itself, without other threads: a condition already true
// returns the whole time-out (1 for a time-out of 0); a false one returns 0 when the
// time runs out, 0 at once for a time-out of 0.
TEST(KernelWait, ResultWithoutWakeUp)
{
	struct Case {
		int flag;
		long timeout;
		long want;
	} const cases[] = { { 1, 250, 250 }, { 1, 0, 1 }, { 0, 0, 0 }, { 0, 5, 0 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.flag << " " << c.timeout);
		int flag = c.flag;
		EXPECT_EQ(wait_event_interruptible_timeout(g_wq, flag != 0, c.timeout), c.want);
		EXPECT_EQ(wait_event_timeout(g_wq, flag != 0, c.timeout), c.want);
	}
	EXPECT_FALSE(waitqueue_active(&g_wq)) << "no sleeper left queued";
	EXPECT_EQ(msecs_to_jiffies(250), 250ul) << "one jiffy is a millisecond";
}

// A wake-up without the condition is not the end of the wait: the condition is tested
// again and the wait goes on; the wake-up after the condition is set ends it with
// time to spare, and both sleepers of the queue are woken.
TEST(KernelWait, WakeUpEndsTheWaitOnlyOnceTheConditionHolds)
{
	Waiter a, b;
	a.timeout = b.timeout = 60000;
	task_struct *ta = start_waiter(a, "waiter_a");
	task_struct *tb = start_waiter(b, "waiter_b");
	ASSERT_TRUE(ta && tb);
	ASSERT_TRUE(tested_at_least(a, 1) && tested_at_least(b, 1));
	while (!waitqueue_active(&g_wq))
		msleep(1);
	const int before = a.tests.load();
	wake_up(&g_wq);
	ASSERT_TRUE(tested_at_least(a, before + 1));
	EXPECT_EQ(a.result.load(), -99) << "still waiting";

	a.flag.store(1);
	b.flag.store(1);
	wake_up_interruptible(&g_wq);
	for (int i = 0; i < 20000 && (a.result.load() == -99 || b.result.load() == -99); i++)
		msleep(1);
	EXPECT_GT(a.result.load(), 0);
	EXPECT_LE(a.result.load(), 60000);
	EXPECT_GT(b.result.load(), 0);
	EXPECT_EQ(kthread_stop(ta), 5);
	EXPECT_EQ(kthread_stop(tb), 5);
	EXPECT_FALSE(waitqueue_active(&g_wq));
}

// kthread_stop ends the interruptible wait of the thread it stops at once, with
// -ERESTARTSYS, however long the wait was meant to be; an uninterruptible wait is not
// ended by it; a condition that holds wins over the interruption.
TEST(KernelWait, StopInterruptsOnlyAnInterruptibleWait)
{
	struct Case {
		const char *name;
		int interruptible;
		long timeout;
		int flag_before_stop;
		long want; // -1: positive
	} const cases[] = {
		{ "no_limit", 1, MAX_SCHEDULE_TIMEOUT, 0, -ERESTARTSYS },
		{ "long_limit", 1, 600000, 0, -ERESTARTSYS },
		{ "condition_wins", 1, 600000, 1, -1 },
		{ "uninterruptible", 0, 300, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Waiter w;
		w.timeout = c.timeout;
		w.interruptible = c.interruptible;
		task_struct *t = start_waiter(w, c.name);
		ASSERT_TRUE(t);
		ASSERT_TRUE(tested_at_least(w, 1));
		if (c.flag_before_stop)
			w.flag.store(1);
		EXPECT_EQ(kthread_stop(t), 5);
		if (c.want == -1)
			EXPECT_GT(w.result.load(), 0);
		else
			EXPECT_EQ(w.result.load(), c.want);
	}
}

// A wait begun by a thread that is already being stopped ends at once; a thread that
// is not a kernel thread is never interrupted.
std::atomic<int> g_late_running{ 0 };

int wait_after_stop(void *arg)
{
	auto *r = static_cast<std::atomic<long> *>(arg);
	g_late_running.store(1);
	while (!kthread_should_stop())
		msleep(1);
	r->store(wait_event_interruptible(g_wq, false));
	return 0;
}

TEST(KernelWait, WaitStartedWhileStoppingEndsAtOnce)
{
	std::atomic<long> r{ 1 };
	task_struct *t = kthread_create(wait_after_stop, &r, "late_waiter");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	while (!g_late_running.load())
		msleep(1);
	EXPECT_EQ(kthread_stop(t), 0);
	EXPECT_EQ(r.load(), -ERESTARTSYS);
	EXPECT_EQ(wait_event_interruptible_timeout(g_wq, false, 1), 0)
	        << "a test thread's wait runs to its time-out";
}

// Wake-ups that find the condition false do not stretch a timed wait: one woken far
// more often than once a millisecond still runs out. (Counting each new sleep from the
// jiffies left, rounded up, made such a wait last as long as the wake-ups went on.)
std::atomic<int> g_often_done{ 0 };
std::atomic<long> g_often_result{ -99 };

int wait_woken_often(void *)
{
	g_often_result.store(wait_event_interruptible_timeout(g_wq, false, 50));
	g_often_done.store(1);
	return 0;
}

TEST(KernelWait, FrequentWakeUpsDoNotStretchTheTimeOut)
{
	task_struct *t = kthread_create(wait_woken_often, nullptr, "woken_often");
	ASSERT_FALSE(IS_ERR(t));
	get_task_struct(t); // it may have returned by the time it is stopped
	wake_up_process(t);
	// Woken every 100 us for at most 20 s: the 50 ms wait must end well within that.
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!g_often_done.load() && std::chrono::steady_clock::now() < give_up) {
		wake_up(&g_wq);
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_EQ(g_often_done.load(), 1) << "the wait went on as long as it was woken";
	EXPECT_EQ(kthread_stop(t), 0); // ends a wait that is still going
	put_task_struct(t);
	EXPECT_EQ(g_often_result.load(), 0);
}
