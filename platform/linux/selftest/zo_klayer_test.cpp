// A self-test of the kernel layer in a real kernel: every service module code uses,
// called as module code calls it, through the same C++ declarations, plus the TS file
// writer of consumer/, the one module unit that needs no SoC driver. Loaded by
// scripts/kernel-test in a guest; the result line reads "N passed, M failed".
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/fcntl.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <zodemux/tsfile.h>

namespace
{
int g_iPassed;
int g_iFailed;

void Check(bool bOk, const char *pszWhat)
{
	if (bOk) {
		g_iPassed++;
		return;
	}
	g_iFailed++;
	printk(KERN_ERR "zo_klayer_test: FAILED: %s\n", pszWhat);
}

DEFINE_MUTEX(g_stTestLock);

struct Record {
	int iValue;
	struct mutex stLock;
};

// A lock set up by its definition works from its first use; a guard holds it to the end
// of its scope and the held checks see it.
void TestMutexes()
{
	Check(!mutex_is_locked(&g_stTestLock), "a defined lock starts unlocked");
	{
		guard(mutex)(&g_stTestLock);
		lockdep_assert_held(&g_stTestLock);
		Check(mutex_is_locked(&g_stTestLock), "guard(mutex) locks");
		Check(mutex_held_by_current(&g_stTestLock) != 0, "the holder is the caller");
	}
	Check(!mutex_is_locked(&g_stTestLock), "the guard unlocks at the end of its scope");
	Check(!mutex_held_by_current(&g_stTestLock), "not held after the guard");
	scoped_guard (mutex, &g_stTestLock)
		Check(mutex_trylock(&g_stTestLock) == 0, "a held lock cannot be taken again");
	Check(mutex_trylock(&g_stTestLock) == 1, "a free lock can be tried");
	mutex_unlock(&g_stTestLock);

	Record *pstRec = static_cast<Record *>(kzalloc(sizeof(Record), GFP_KERNEL));
	Check(pstRec != nullptr, "kzalloc");
	if (!pstRec)
		return;
	Check(pstRec->iValue == 0, "kzalloc zeroes");
	mutex_init(&pstRec->stLock);
	mutex_lock(&pstRec->stLock);
	Check(mutex_is_locked(&pstRec->stLock), "an initialised lock locks");
	mutex_unlock(&pstRec->stLock);
	kfree(pstRec);
}

struct ThreadCtx {
	wait_queue_head_t stWq;
	int iGo;
	int iSeen;
};

int TestThreadFn(void *pvArg)
{
	ThreadCtx *pstCtx = static_cast<ThreadCtx *>(pvArg);
	const long lLeft = wait_event_interruptible_timeout(
	        pstCtx->stWq, READ_ONCE(pstCtx->iGo) != 0 || kthread_should_stop(),
	        msecs_to_jiffies(10000));
	WRITE_ONCE(pstCtx->iSeen, READ_ONCE(pstCtx->iGo));
	while (!kthread_should_stop())
		msleep(1);
	return lLeft > 0 ? 7 : -1;
}

// A thread that kthread_stop() stops while it waits, interruptibly, for a condition
// that stays false.
int TestStoppedWaitFn(void *pvArg)
{
	ThreadCtx *pstCtx = static_cast<ThreadCtx *>(pvArg);
	WRITE_ONCE(pstCtx->iSeen, 1);
	const long lRet = wait_event_interruptible_timeout(
	        pstCtx->stWq, READ_ONCE(pstCtx->iGo) == 9, msecs_to_jiffies(10000));
	return static_cast<int>(lRet);
}

// A named kernel thread waits on a wait queue until woken, and kthread_stop returns
// its result.
void TestThreads()
{
	ThreadCtx *pstCtx = static_cast<ThreadCtx *>(kzalloc(sizeof(ThreadCtx), GFP_KERNEL));
	Check(pstCtx != nullptr, "kzalloc of the thread record");
	if (!pstCtx)
		return;
	init_waitqueue_head(&pstCtx->stWq);
	struct task_struct *pstThread =
	        kthread_create_on_node(TestThreadFn, pstCtx, NUMA_NO_NODE, "%s", "zo_klt_thread");
	Check(!IS_ERR_OR_NULL(pstThread), "kthread_create_on_node");
	if (IS_ERR_OR_NULL(pstThread)) {
		kfree(pstCtx);
		return;
	}
	get_task_struct(pstThread);
	wake_up_process(pstThread);
	msleep(20);
	WRITE_ONCE(pstCtx->iGo, 1);
	wake_up_interruptible(&pstCtx->stWq);
	for (int i = 0; i < 2000 && !READ_ONCE(pstCtx->iSeen); i++)
		msleep(5);
	Check(READ_ONCE(pstCtx->iSeen) == 1, "the woken thread saw its condition");
	Check(kthread_stop(pstThread) == 7, "kthread_stop returns the thread's result");
	put_task_struct(pstThread);

	// kthread_stop() ends the interruptible wait of the thread it stops at once, as the
	// user-space layer does: the wait reports -ERESTARTSYS.
	WRITE_ONCE(pstCtx->iSeen, 0);
	pstThread = kthread_create_on_node(TestStoppedWaitFn, pstCtx, NUMA_NO_NODE, "%s",
	                                   "zo_klt_stopped");
	Check(!IS_ERR_OR_NULL(pstThread), "kthread_create_on_node, second thread");
	if (!IS_ERR_OR_NULL(pstThread)) {
		wake_up_process(pstThread);
		for (int i = 0; i < 2000 && !READ_ONCE(pstCtx->iSeen); i++)
			msleep(5);
		msleep(20);
		const unsigned long ulStop = jiffies;
		const int iRet = kthread_stop(pstThread);
		printk(KERN_INFO "zo_klayer_test: stopped wait returned %d after %u ms\n", iRet,
		       jiffies_to_msecs(jiffies - ulStop));
		Check(iRet == -ERESTARTSYS,
		      "kthread_stop ends an interruptible wait with -ERESTARTSYS");
		Check(jiffies - ulStop < msecs_to_jiffies(5000), "at once, not at its time-out");
	}

	// A wait whose condition stays false ends at its time-out with 0.
	const unsigned long ulStart = jiffies;
	const long lLeft =
	        wait_event_timeout(pstCtx->stWq, READ_ONCE(pstCtx->iGo) == 2, msecs_to_jiffies(40));
	Check(lLeft == 0, "a timed wait on a false condition returns 0");
	Check(jiffies - ulStart >= msecs_to_jiffies(40), "it waited its time");
	Check(wait_event_timeout(pstCtx->stWq, READ_ONCE(pstCtx->iGo) == 1, 5) == 5,
	      "a true condition returns the time left at once");
	kfree(pstCtx);
}

void TestTime()
{
	Check(HZ > 0 && msecs_to_jiffies(1000) == static_cast<unsigned long>(HZ),
	      "one second is HZ jiffies");
	const unsigned long ulStart = jiffies;
	msleep(30);
	Check(jiffies_to_msecs(jiffies - ulStart) >= 30, "msleep sleeps at least its time");
}

// The TS file writer of the module, on the guest's file system: open, two writes, close,
// and a write after the close refused.
void TestTsFile()
{
	static const char kPath[] = "/zo_klayer_test.ts";
	u8 *pu8Data = static_cast<u8 *>(kmalloc(18800, GFP_KERNEL));
	Check(pu8Data != nullptr, "kmalloc of a block");
	if (!pu8Data)
		return;
	for (u32 i = 0; i < 18800; i++)
		pu8Data[i] = static_cast<u8>(i % 188 == 0 ? 0x47 : i);
	Check(open_ts_file(kPath) == 0, "open_ts_file");
	Check(write_ts_file(pu8Data, 18800) == 0, "write_ts_file, first block");
	Check(write_ts_file(pu8Data, 18800) == 0, "write_ts_file, second block");
	Check(close_ts_file() == 0, "close_ts_file");
	Check(write_ts_file(pu8Data, 188) == -1, "a write after the close is refused");
	kfree(pu8Data);
	printk(KERN_INFO "zo_klayer_test: wrote %s\n", kPath);
}
// Faults made on purpose, to show that the debug kernel's checkers see them in this
// module's C++ code (scripts/kernel-test --debug with ZO_KLT_FAULT). Never made by
// default.
enum Fault { kNoFault = 0, kRelock = 1, kUseAfterFree = 2, kLeak = 3 };

void MakeFault(int iFault)
{
	switch (iFault) {
	case kRelock:
		// The same lock taken twice by one thread: lockdep reports the recursion, then the
		// thread waits for itself for ever.
		printk(KERN_INFO "zo_klayer_test: fault: the lock taken twice\n");
		mutex_lock(&g_stTestLock);
		mutex_lock(&g_stTestLock);
		mutex_unlock(&g_stTestLock);
		mutex_unlock(&g_stTestLock);
		break;
	case kUseAfterFree: {
		printk(KERN_INFO "zo_klayer_test: fault: a read after kfree\n");
		volatile u8 *pu8 = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
		if (!pu8)
			break;
		pu8[8] = 1;
		kfree(const_cast<u8 *>(pu8));
		printk(KERN_INFO "zo_klayer_test: read %u from freed memory\n", pu8[8]);
		break;
	}
	case kLeak: {
		// The only reference is dropped when this frame ends.
		void *volatile pvLost = kmalloc(96, GFP_KERNEL);
		printk(KERN_INFO "zo_klayer_test: fault: a block of 96 bytes leaked (%s)\n",
		       pvLost ? "allocated" : "allocation failed");
		break;
	}
	default:
		break;
	}
}
} // namespace

extern "C" int zo_klayer_selftest(int iFault)
{
	MakeFault(iFault);
	TestMutexes();
	TestThreads();
	TestTime();
	TestTsFile();
	printk(KERN_INFO "zo_klayer_test: %d passed, %d failed\n", g_iPassed, g_iFailed);
	return g_iFailed;
}
