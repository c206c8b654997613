// User-space kernel services: memory, mutexes, kernel threads, sleeping, the kernel
// log and file access, with the kernel's names and semantics, plus the test hooks
// of zo_ktest.h. This is platform code: it may use the C++ standard library.
//
// Each service's state stands above its code, in a namespace of its own.
//
// Objects without constant initialisation live in functions, so that they exist
// whenever they are first used, also from another unit's load-time constructor
// (core_initcall) that runs before this unit's static initialisers. They are never
// destroyed: a kernel thread still running while the process exits (a test that left
// a service up) may log, or end, after the exit handlers have run.
#include <linux/zo_kernel_all.h>
#include <zo_ktest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {

// ---- memory ---------------------------------------------------------------------------
} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
std::atomic<size_t> g_kmem_live{ 0 };
std::atomic<unsigned long> g_kmem_allocs{ 0 };
std::atomic<unsigned int> g_kmem_fail_at{ 0 }; // allocation number that fails; 0 = none

bool kmalloc_should_fail()
{
	unsigned long n = ++g_kmem_allocs;
	unsigned int at = g_kmem_fail_at.load();
	if (at != 0 && n == at) {
		g_kmem_fail_at.store(0);
		return true;
	}
	return false;
}
} // namespace

extern "C" {

void *kmalloc(size_t size, gfp_t)
{
	if (kmalloc_should_fail())
		return nullptr;
	void *p = std::malloc(size ? size : 1);
	if (p)
		++g_kmem_live;
	return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
	void *p = kmalloc(size, flags);
	if (p)
		std::memset(p, 0, size);
	return p;
}

void kfree(const void *ptr)
{
	if (!ptr)
		return;
	--g_kmem_live;
	std::free(const_cast<void *>(ptr));
}

// ---- mutexes ------------------------------------------------------------------------------
} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
std::mutex g_lockname_lock;
std::map<std::string, unsigned int> &lock_inits()
{
	static std::map<std::string, unsigned int> *inits = new std::map<std::string, unsigned int>;
	return *inits;
}
} // namespace

extern "C" {

void __mutex_init(struct mutex *lock, const char *name)
{
	// A lock initialised twice would lose its state; the kernel would corrupt it. Here
	// the old implementation object is leaked rather than freed under a possible holder.
	__atomic_store_n(&lock->impl, static_cast<void *>(new std::mutex()), __ATOMIC_RELEASE);
	lock->name = name;
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
	std::lock_guard<std::mutex> g(g_lockname_lock);
	++lock_inits()[name];
}

} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
// The implementation of a lock; a DEFINE_MUTEX lock gets its own on its first use, made
// once however many threads come at the same time, and registered under its name.
std::mutex *mutex_impl(struct mutex *lock)
{
	void *impl = __atomic_load_n(&lock->impl, __ATOMIC_ACQUIRE);
	if (impl)
		return static_cast<std::mutex *>(impl);
	std::lock_guard<std::mutex> g(g_lockname_lock);
	impl = __atomic_load_n(&lock->impl, __ATOMIC_RELAXED);
	if (!impl) {
		impl = new std::mutex();
		__atomic_store_n(&lock->impl, impl, __ATOMIC_RELEASE);
		++lock_inits()[lock->name ? lock->name : "?"];
	}
	return static_cast<std::mutex *>(impl);
}
} // namespace

extern "C" {

void mutex_lock(struct mutex *lock)
{
	mutex_impl(lock)->lock();
	__atomic_store_n(&lock->owner, static_cast<void *>(get_current()), __ATOMIC_RELAXED);
}

int mutex_trylock(struct mutex *lock)
{
	if (!mutex_impl(lock)->try_lock())
		return 0;
	__atomic_store_n(&lock->owner, static_cast<void *>(get_current()), __ATOMIC_RELAXED);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
	static_cast<std::mutex *>(__atomic_load_n(&lock->impl, __ATOMIC_RELAXED))->unlock();
}

int mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}

int mutex_held_by_current(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == get_current();
}

void zo_kernel_assert_held(struct mutex *lock, const char *file, int line)
{
	if (!mutex_held_by_current(lock)) {
		std::fprintf(stderr, "%s:%d: lock %s not held\n", file, line,
		             lock->name ? lock->name : "?");
		std::abort();
	}
}

// ---- kernel threads ---------------------------------------------------------------------------
struct task_struct {
	std::string name;
	int (*fn)(void *);
	void *data;
	std::thread thr;
	bool woken = false;
	bool should_stop = false;
	bool exited = false;
	int result = 0;
	int refs = 1; // the thread's own reference, dropped when it returns
	// Set by kthread_stop before it wakes the thread: ends its interruptible waits.
	std::atomic<bool> stop_req{ false };
	wait_queue_entry *sleeping = nullptr; // the wait it sleeps in; guarded by wait_lock()
};

} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
std::mutex g_task_lock; // guards the task registry and every task's state
std::condition_variable &task_cv()
{
	static std::condition_variable *cv = new std::condition_variable;
	return *cv;
}
std::map<std::string, size_t> &task_live()
{
	static std::map<std::string, size_t> *live = new std::map<std::string, size_t>;
	return *live;
}
std::map<std::string, unsigned long> &task_created()
{
	static std::map<std::string, unsigned long> *created =
	        new std::map<std::string, unsigned long>;
	return *created;
}
std::atomic<bool> g_thread_fail_next{ false };
std::atomic<unsigned long> g_thread_attempts{ 0 };
std::atomic<unsigned long> g_thread_fail_at{ 0 }; // creation number that fails; 0 = none

thread_local task_struct *t_current = nullptr;
// The wait queues' lock (below): a stopped thread is taken out of its wait.
std::mutex &wait_lock();

void task_put_locked(task_struct *t, std::unique_lock<std::mutex> &lk)
{
	if (--t->refs != 0)
		return;
	if (t->thr.get_id() == std::this_thread::get_id()) {
		t->thr.detach();
		lk.unlock();
		delete t;
		lk.lock();
		return;
	}
	lk.unlock();
	if (t->thr.joinable())
		t->thr.join();
	delete t;
	lk.lock();
}

void task_body(task_struct *t)
{
	t_current = t;
	std::unique_lock<std::mutex> lk(g_task_lock);
	task_cv().wait(lk, [t] { return t->woken || t->should_stop; });
	int res = -EINTR;
	if (!t->should_stop) {
		lk.unlock();
		res = t->fn(t->data);
		lk.lock();
	}
	t->result = res;
	t->exited = true;
	if (--task_live()[t->name] == 0)
		task_live().erase(t->name);
	task_cv().notify_all();
	task_put_locked(t, lk);
}
} // namespace

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int,
                                           const char namefmt[], ...)
{
	const unsigned long attempt = ++g_thread_attempts;
	unsigned long fail_at = g_thread_fail_at.load();
	const bool fail_nth = fail_at != 0 && attempt == fail_at &&
	                      g_thread_fail_at.compare_exchange_strong(fail_at, 0);
	if (g_thread_fail_next.exchange(false) || fail_nth)
		return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
	char name[64];
	va_list ap;
	va_start(ap, namefmt);
	std::vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	auto *t = new task_struct();
	t->name = name;
	t->fn = threadfn;
	t->data = data;
	{
		std::lock_guard<std::mutex> g(g_task_lock);
		++task_live()[t->name];
		++task_created()[t->name];
	}
	t->thr = std::thread(task_body, t);
	return t;
}

int wake_up_process(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(g_task_lock);
	if (p->woken)
		return 0;
	p->woken = true;
	task_cv().notify_all();
	return 1;
}

int kthread_stop(struct task_struct *k)
{
	std::unique_lock<std::mutex> lk(g_task_lock);
	++k->refs; // held for the wait, as the kernel's kthread_stop does
	k->should_stop = true;
	k->stop_req.store(true);
	task_cv().notify_all();
	{
		// The thread's interruptible wait, if it sleeps in one, ends now.
		std::lock_guard<std::mutex> g(wait_lock());
		if (k->sleeping)
			static_cast<std::condition_variable *>(k->sleeping->sleeper)->notify_all();
	}
	task_cv().wait(lk, [k] { return k->exited; });
	int res = k->result;
	task_put_locked(k, lk);
	return res;
}

int kthread_should_stop(void)
{
	task_struct *t = t_current;
	if (!t)
		return 0;
	std::lock_guard<std::mutex> g(g_task_lock);
	return t->should_stop;
}

void get_task_struct(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(g_task_lock);
	++t->refs;
}

void put_task_struct(struct task_struct *t)
{
	std::unique_lock<std::mutex> lk(g_task_lock);
	task_put_locked(t, lk);
}

struct task_struct *get_current(void)
{
	// Threads that are not kernel threads (the test's own) get a stable per-thread token.
	static thread_local char token;
	return t_current ? t_current : reinterpret_cast<task_struct *>(&token);
}

const char *zo_task_name(const struct task_struct *t)
{
	return t ? t->name.c_str() : "";
}

// ---- time ---------------------------------------------------------------------------------------
void msleep(unsigned int msecs)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

unsigned long long zo_kernel_now_ms(void)
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

unsigned long msecs_to_jiffies(unsigned int m)
{
	return static_cast<unsigned long>(m) > static_cast<unsigned long>(MAX_JIFFY_OFFSET)
	               ? static_cast<unsigned long>(MAX_JIFFY_OFFSET)
	               : m;
}

unsigned int jiffies_to_msecs(unsigned long j)
{
	return j > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned int>(j);
}

// ---- wait queues --------------------------------------------------------------------------------
} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
// One lock for every wait queue's list and every sleeper's state; never held while a
// wait condition is evaluated. Lock order: g_task_lock before wait_lock().
std::mutex &wait_lock()
{
	static std::mutex *m = new std::mutex;
	return *m;
}
// Each thread sleeps on its own condition variable; a wake-up names the sleeper.
thread_local std::condition_variable t_wait_cv;

void wait_unlink(wait_queue_head_t *wq, wait_queue_entry *e)
{
	if (e->prev)
		e->prev->next = e->next;
	else if (wq->first == e)
		wq->first = e->next;
	if (e->next)
		e->next->prev = e->prev;
	e->next = e->prev = nullptr;
}
} // namespace

extern "C" {

void init_waitqueue_head(wait_queue_head_t *wq_head)
{
	std::lock_guard<std::mutex> g(wait_lock());
	wq_head->first = nullptr;
}

void __wake_up(wait_queue_head_t *wq_head, int only_interruptible)
{
	std::lock_guard<std::mutex> g(wait_lock());
	for (wait_queue_entry *e = wq_head->first; e; e = e->next) {
		if (only_interruptible && !e->interruptible)
			continue;
		e->woken = 1;
		static_cast<std::condition_variable *>(e->sleeper)->notify_all();
	}
}

int waitqueue_active(wait_queue_head_t *wq_head)
{
	std::lock_guard<std::mutex> g(wait_lock());
	return wq_head->first != nullptr;
}

void zo_wait_prepare(wait_queue_head_t *wq_head, struct wait_queue_entry *e, int interruptible)
{
	std::lock_guard<std::mutex> g(wait_lock());
	if (!e->sleeper) {
		e->sleeper = &t_wait_cv;
		e->interruptible = interruptible;
		e->prev = nullptr;
		e->next = wq_head->first;
		if (wq_head->first)
			wq_head->first->prev = e;
		wq_head->first = e;
	}
	e->woken = 0;
}

int zo_wait_interrupted(const struct wait_queue_entry *e)
{
	return e->interruptible && t_current && t_current->stop_req.load();
}

long zo_wait_sleep(struct wait_queue_entry *e, long timeout)
{
	using namespace std::chrono;
	task_struct *t = e->interruptible ? t_current : nullptr;
	std::unique_lock<std::mutex> lk(wait_lock());
	auto done = [e, t] { return e->woken || (t && t->stop_req.load()); };
	if (t)
		t->sleeping = e;
	long left = timeout;
	// Waits of more than decades are waits without a limit (and fit the clock).
	constexpr long long kLongestMs = 1LL << 40;
	if (timeout >= MAX_SCHEDULE_TIMEOUT || static_cast<long long>(timeout) >= kLongestMs) {
		t_wait_cv.wait(lk, done);
	} else {
		// The deadline is set at the first sleep of a wait and kept for the later
		// ones: the jiffies left are rounded up after each wake-up, and counting from
		// them again would stretch a wait that is woken often far past its time-out.
		if (e->deadline_ns == 0)
			e->deadline_ns = duration_cast<nanoseconds>(
			                         (steady_clock::now() + milliseconds(timeout))
			                                 .time_since_epoch())
			                         .count();
		const steady_clock::time_point until{ nanoseconds(e->deadline_ns) };
		if (!t_wait_cv.wait_until(lk, until, done)) {
			left = 0;
		} else {
			const auto rest = duration_cast<milliseconds>(until - steady_clock::now() +
			                                              microseconds(999));
			left = rest.count() > 0 ? static_cast<long>(rest.count()) : 1;
		}
	}
	if (t)
		t->sleeping = nullptr;
	return left;
}

void zo_wait_finish(wait_queue_head_t *wq_head, struct wait_queue_entry *e)
{
	if (!e->sleeper)
		return;
	std::lock_guard<std::mutex> g(wait_lock());
	wait_unlink(wq_head, e);
	e->sleeper = nullptr;
}

// ---- log ----------------------------------------------------------------------------------------
} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
struct KlogEntry {
	int level;
	std::string text;
};
std::mutex g_klog_lock;
std::condition_variable &klog_cv()
{
	static std::condition_variable *cv = new std::condition_variable;
	return *cv;
}
std::vector<KlogEntry> &klog()
{
	static std::vector<KlogEntry> *log = new std::vector<KlogEntry>;
	return *log;
}
std::atomic<int> g_klog_echo{ -1 }; // -1: not decided yet (environment)
} // namespace

extern "C" {

int printk(const char *fmt, ...)
{
	int level = ZO_KLOG_DEFAULT;
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	va_list ap;
	va_start(ap, fmt);
	char small[512];
	va_list ap2;
	va_copy(ap2, ap);
	int n = std::vsnprintf(small, sizeof(small), fmt, ap);
	va_end(ap);
	std::string text;
	if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
		text.assign(small, static_cast<size_t>(n));
	} else if (n >= 0) {
		text.resize(static_cast<size_t>(n) + 1);
		std::vsnprintf(&text[0], text.size(), fmt, ap2);
		text.resize(static_cast<size_t>(n));
	}
	va_end(ap2);
	int echo = g_klog_echo.load();
	if (echo < 0) {
		const char *e = std::getenv("ZO_KLOG_ECHO");
		echo = (e && *e && *e != '0') ? 1 : 0;
		g_klog_echo.store(echo);
	}
	if (echo)
		std::fprintf(stderr, "[klog %d] %s", level, text.c_str());
	{
		std::lock_guard<std::mutex> g(g_klog_lock);
		klog().push_back({ level, text });
	}
	klog_cv().notify_all();
	return n;
}

// ---- files --------------------------------------------------------------------------------------
struct file {
	int fd;
	int flags; // as given to filp_open
};

} // extern "C"

// State of the service below; C++ types, so outside the C-linkage block.
namespace
{
std::atomic<int> g_file_fail_err{ 0 };
thread_local mm_segment_t t_fs = USER_DS;
std::atomic<unsigned int> g_file_write_fail_at{ 0 }; // vfs_write number that fails; 0 = none
std::atomic<int> g_file_write_fail_err{ 0 };
std::atomic<unsigned long> g_file_writes{ 0 }; // vfs_write calls since start
std::atomic<size_t> g_file_write_max{ 0 };     // bytes one vfs_write writes at most; 0 = all
std::atomic<int> g_file_close_fail_err{ 0 };
std::atomic<size_t> g_file_live{ 0 };

// A 32-bit kernel limits a file opened without O_LARGEFILE to positions below 2 GiB
// (MAX_NON_LFS): a write that starts there fails with -EFBIG, one that would cross it
// is cut short. A 64-bit kernel forces O_LARGEFILE on every open.
constexpr loff_t kMaxNonLfs = 0x7FFFFFFF;
constexpr bool kForceLargefile = sizeof(long) == 8;
// The kernel's MAX_RW_COUNT: the most one write moves.
constexpr size_t kMaxRwCount = 0x7FFFF000;
} // namespace

extern "C" {

mm_segment_t get_fs(void)
{
	return t_fs;
}

void set_fs(mm_segment_t fs)
{
	t_fs = fs;
}

struct file *filp_open(const char *filename, int flags, unsigned short mode)
{
	int err = g_file_fail_err.exchange(0);
	if (err)
		return static_cast<struct file *>(ERR_PTR(-err));
	// The host opens every file for large positions; the 2 GiB limit of a file opened
	// without O_LARGEFILE is kept by vfs_write as a 32-bit kernel would.
	int fd = ::open(filename, flags | O_LARGEFILE | O_CLOEXEC, mode);
	if (fd < 0)
		return static_cast<struct file *>(ERR_PTR(-errno));
	auto *f = new file{ fd, flags };
	++g_file_live;
	return f;
}

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	// A kernel buffer may be written only with the address limit switched to KERNEL_DS.
	if (t_fs.seg != KERNEL_DS.seg)
		return -EFAULT;
	if (*pos < 0)
		return -EINVAL;
	const unsigned long n_call = ++g_file_writes;
	const unsigned int fail_at = g_file_write_fail_at.load();
	if (fail_at != 0 && n_call == fail_at) {
		g_file_write_fail_at.store(0);
		return -g_file_write_fail_err.load();
	}
	if (count > kMaxRwCount)
		count = kMaxRwCount;
	if (!kForceLargefile && !(file->flags & O_LARGEFILE)) {
		if (*pos >= kMaxNonLfs)
			return -EFBIG;
		if (static_cast<loff_t>(count) > kMaxNonLfs - *pos)
			count = static_cast<size_t>(kMaxNonLfs - *pos);
	}
	const size_t max = g_file_write_max.load();
	if (max != 0 && count > max)
		count = max;
	ssize_t n = ::pwrite64(file->fd, buf, count, static_cast<off64_t>(*pos));
	if (n < 0)
		return -errno;
	*pos += n;
	return n;
}

int filp_close(struct file *filp, fl_owner_t)
{
	int rc = ::close(filp->fd);
	delete filp;
	--g_file_live;
	const int err = g_file_close_fail_err.exchange(0);
	if (err)
		return -err;
	return rc < 0 ? -errno : 0;
}

// ---- test hooks ---------------------------------------------------------------------------------
size_t zo_klog_count(void)
{
	std::lock_guard<std::mutex> g(g_klog_lock);
	return klog().size();
}

int zo_klog_get(size_t i, char *buf, size_t size)
{
	std::lock_guard<std::mutex> g(g_klog_lock);
	if (i >= klog().size())
		return -2;
	if (buf && size) {
		std::snprintf(buf, size, "%s", klog()[i].text.c_str());
	}
	return klog()[i].level;
}

void zo_klog_clear(void)
{
	std::lock_guard<std::mutex> g(g_klog_lock);
	klog().clear();
}

size_t zo_klog_find(const char *text, int level)
{
	std::lock_guard<std::mutex> g(g_klog_lock);
	size_t n = 0;
	for (const auto &e : klog())
		if (e.text == text && (level == -2 || e.level == level))
			++n;
	return n;
}

size_t zo_klog_find_sub(const char *text)
{
	std::lock_guard<std::mutex> g(g_klog_lock);
	size_t n = 0;
	for (const auto &e : klog())
		if (e.text.find(text) != std::string::npos)
			++n;
	return n;
}

void zo_klog_set_echo(int on)
{
	g_klog_echo.store(on ? 1 : 0);
}

int zo_klog_wait_sub(const char *text, unsigned int timeout_ms)
{
	std::unique_lock<std::mutex> lk(g_klog_lock);
	auto found = [text] {
		for (const auto &e : klog())
			if (e.text.find(text) != std::string::npos)
				return true;
		return false;
	};
	return klog_cv().wait_for(lk, std::chrono::milliseconds(timeout_ms), found) ? 1 : 0;
}

size_t zo_kmem_live(void)
{
	return g_kmem_live.load();
}

void zo_kfault_kmalloc_nth(unsigned int nth)
{
	g_kmem_fail_at.store(nth ? static_cast<unsigned int>(g_kmem_allocs.load() + nth) : 0);
}

unsigned long zo_kmem_alloc_count(void)
{
	return g_kmem_allocs.load();
}

void zo_kfault_thread_next(void)
{
	g_thread_fail_next.store(true);
}

void zo_kfault_thread_nth(unsigned int nth)
{
	g_thread_fail_at.store(nth ? g_thread_attempts.load() + nth : 0);
}

unsigned long zo_kthread_create_count(void)
{
	return g_thread_attempts.load();
}

size_t zo_kthread_live(const char *name)
{
	std::lock_guard<std::mutex> g(g_task_lock);
	if (!name) {
		size_t n = 0;
		for (const auto &kv : task_live())
			n += kv.second;
		return n;
	}
	auto it = task_live().find(name);
	return it == task_live().end() ? 0 : it->second;
}

int zo_kthread_wait_live(const char *name, size_t count, unsigned int timeout_ms)
{
	std::unique_lock<std::mutex> lk(g_task_lock);
	auto ok = [name, count] {
		if (!name) {
			size_t n = 0;
			for (const auto &kv : task_live())
				n += kv.second;
			return n <= count;
		}
		auto it = task_live().find(name);
		return (it == task_live().end() ? 0 : it->second) <= count;
	};
	return task_cv().wait_for(lk, std::chrono::milliseconds(timeout_ms), ok) ? 1 : 0;
}

unsigned long zo_kthread_created(const char *name)
{
	std::lock_guard<std::mutex> g(g_task_lock);
	auto it = task_created().find(name);
	return it == task_created().end() ? 0 : it->second;
}

unsigned int zo_mutex_init_count(const char *name)
{
	std::lock_guard<std::mutex> g(g_lockname_lock);
	auto it = lock_inits().find(name);
	return it == lock_inits().end() ? 0 : it->second;
}

void zo_kfault_file_open_next(int err)
{
	g_file_fail_err.store(err);
}

void zo_kfault_file_write_nth(unsigned int nth, int err)
{
	g_file_write_fail_err.store(err);
	g_file_write_fail_at.store(
	        nth == 0 ? 0 : static_cast<unsigned int>(g_file_writes.load() + nth));
}

void zo_kfile_short_writes(size_t max)
{
	g_file_write_max.store(max);
}

void zo_kfault_file_close_next(int err)
{
	g_file_close_fail_err.store(err);
}

unsigned long zo_kfile_write_count(void)
{
	return g_file_writes.load();
}

size_t zo_kfile_live(void)
{
	return g_file_live.load();
}

} // extern "C"
