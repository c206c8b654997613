/*
 * Module frame of the kernel layer's self-test: runs it at load and refuses to stay
 * loaded when a check failed.
 */
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/string.h>

int zo_klayer_selftest(int fault);

/* A fault to make on purpose before the checks, so that a debug kernel's checkers can
 * be seen to report it: "relock", "use-after-free" or "leak". None by default. */
static char *fault = "";
module_param(fault, charp, 0444);
MODULE_PARM_DESC(fault,
                 "fault to make on purpose: relock, use-after-free or leak (none by default)");

static int __init zo_klayer_test_init(void)
{
	static const char *const faults[] = { "relock", "use-after-free", "leak" };
	int which = 0;
	int i;

	for (i = 0; i < ARRAY_SIZE(faults); i++)
		if (!strcmp(fault, faults[i]))
			which = i + 1;
	if (fault[0] && !which) {
		pr_err("zo_klayer_test: unknown fault '%s'\n", fault);
		return -EINVAL;
	}
	return zo_klayer_selftest(which) ? -EINVAL : 0;
}

static void __exit zo_klayer_test_exit(void) {}

module_init(zo_klayer_test_init);
module_exit(zo_klayer_test_exit);
MODULE_DESCRIPTION("Self-test of the zodemux kernel layer");
MODULE_LICENSE("GPL");
