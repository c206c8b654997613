/*
 * The module's debug views in debugfs: /sys/kernel/debug/zodemux/ holds "filters",
 * "records" and "keys", each the rendering of one service's table by its view function
 * (<zodemux/zo_status.h>). The directory is made when the module is loaded and removed
 * when it is unloaded; the services themselves still do nothing until they are called.
 */
#include <linux/debugfs.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/seq_file.h>
#include <linux/slab.h>

#include <zodemux/zo_status.h>

/* A view is rendered into a buffer that doubles, from 16 KiB up to 1 MiB, while the
 * view fills it (a full buffer may have cut the view short). */
#define ZO_VIEW_FIRST (16 * 1024)
#define ZO_VIEW_MAX (1024 * 1024)

static struct dentry *zo_debugfs_dir;

static int zo_view_show(struct seq_file *m, int (*view)(char *buf, int size))
{
	int size = ZO_VIEW_FIRST;

	for (;;) {
		char *buf = kvmalloc(size, GFP_KERNEL);
		int n;

		if (!buf)
			return -ENOMEM;
		n = view(buf, size);
		if (n < size - 1 || size >= ZO_VIEW_MAX) {
			if (n > 0)
				seq_write(m, buf, n);
			if (n >= size - 1)
				seq_puts(m, "(view cut at 1 MiB)\n");
			kvfree(buf);
			return 0;
		}
		kvfree(buf);
		size *= 2;
	}
}

static int filters_show(struct seq_file *m, void *unused)
{
	return zo_view_show(m, FltShowStatus);
}
DEFINE_SHOW_ATTRIBUTE(filters);

static int records_show(struct seq_file *m, void *unused)
{
	return zo_view_show(m, RecShowStatus);
}
DEFINE_SHOW_ATTRIBUTE(records);

static int keys_show(struct seq_file *m, void *unused)
{
	return zo_view_show(m, DescrShowStatus);
}
DEFINE_SHOW_ATTRIBUTE(keys);

static int __init zo_debugfs_init(void)
{
	zo_debugfs_dir = debugfs_create_dir("zodemux", NULL);
	debugfs_create_file("filters", 0444, zo_debugfs_dir, NULL, &filters_fops);
	debugfs_create_file("records", 0444, zo_debugfs_dir, NULL, &records_fops);
	debugfs_create_file("keys", 0444, zo_debugfs_dir, NULL, &keys_fops);
	return 0;
}

static void __exit zo_debugfs_exit(void)
{
	debugfs_remove_recursive(zo_debugfs_dir);
}

module_init(zo_debugfs_init);
module_exit(zo_debugfs_exit);
