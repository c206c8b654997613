/*
 * Module frame of the kernel layer's self-test: runs it at load and refuses to stay
 * loaded when a check failed.
 */
#include <linux/errno.h>
#include <linux/module.h>

int zo_klayer_selftest(void);

static int __init zo_klayer_test_init(void)
{
	return zo_klayer_selftest() ? -EINVAL : 0;
}

static void __exit zo_klayer_test_exit(void) {}

module_init(zo_klayer_test_init);
module_exit(zo_klayer_test_exit);
MODULE_DESCRIPTION("Self-test of the zodemux kernel layer");
MODULE_LICENSE("GPL");
