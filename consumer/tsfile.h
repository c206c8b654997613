/*
 * TS file writer internals: the one module-wide open file and the position of the
 * next write.
 *
 * No lock: open_ts_file, write_ts_file and close_ts_file share this state and are
 * called from one thread at a time (the consumer serialises them).
 */
#ifndef ZODEMUX_CONSUMER_TSFILE_H
#define ZODEMUX_CONSUMER_TSFILE_H

#include <linux/fcntl.h>
#include <linux/file.h>
#include <zodemux/tsfile.h>

constexpr int TSFILE_OPEN_FLAGS = O_WRONLY | O_CREAT | O_LARGEFILE; /* no truncation */
constexpr unsigned short TSFILE_OPEN_MODE = 0640;
/* Most bytes handed to one vfs_write (the kernel's MAX_RW_COUNT); a longer write is
 * continued, as is any short write. */
constexpr u32 TSFILE_WRITE_CHUNK_MAX = 0x7FFFF000u;

namespace tsfile
{
extern u32 first_flag;  /* 1 while a file is open through open_ts_file */
extern loff_t offset;   /* file position of the next write; 64-bit, so past 4 GiB too */
extern struct file *fp; /* the open file; none when 0 */
} // namespace tsfile

#endif
