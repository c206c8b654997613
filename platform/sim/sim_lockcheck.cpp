// The held checks of the sim's locks (sim_internal.h): glibc keeps the kernel thread id
// of a locked mutex's owner, which is compared with the caller's.
#include "sim_internal.h"

#ifdef ZO_SIM_HELD_CHECKS

#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace zosim
{

bool held_by_caller(std::mutex &m)
{
	static thread_local const pid_t t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
	return __atomic_load_n(&m.native_handle()->__data.__owner, __ATOMIC_RELAXED) == t_tid;
}

void lock_not_held(const char *what, const char *file, int line)
{
	std::fprintf(stderr, "%s:%d: sim lock %s not held\n", file, line, what);
	std::abort();
}

} // namespace zosim

#endif
