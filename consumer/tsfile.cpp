// TS file writer: one transport-stream file opened, appended to and closed from
// kernel context. The file holds the bytes exactly as written, one write after the
// other from position 0, without header or framing.
#include "tsfile.h"

#include <linux/printk.h>
#include <linux/uaccess.h>

namespace tsfile
{
u32 first_flag;
loff_t offset;
struct file *fp;
} // namespace tsfile

using tsfile::first_flag;
using tsfile::fp;
using tsfile::offset;

extern "C" {

int open_ts_file(const char *pszPath)
{
	if (!first_flag) {
		if (!pszPath) {
			printk(KERN_DEFAULT "%s: open file error\n", "open_ts_file");
			return -1;
		}
		struct file *pstFile = filp_open(pszPath, TSFILE_OPEN_FLAGS, TSFILE_OPEN_MODE);
		if (IS_ERR_OR_NULL(pstFile)) {
			printk(KERN_DEFAULT "%s: open file error\n", "open_ts_file");
			return -1;
		}
		fp = pstFile;
	}
	printk(KERN_DEFAULT "%s: open file success\n", "open_ts_file");
	first_flag = 1;
	return 0;
}

// Writes all u32Len bytes at the position of the next write, continuing short writes.
// The position advances by exactly what reached the file, also when a write fails
// part-way, so that the next write follows the last byte written and nothing is
// overwritten. A failure is logged and reported: the caller learns that data was lost.
int write_ts_file(const u8 *pu8TsData, u32 u32Len)
{
	if (!first_flag) {
		printk(KERN_DEFAULT "ts file not create !!!!\n");
		return -1;
	}
	if (!pu8TsData) {
		printk(KERN_DEFAULT "%s: no data\n", "write_ts_file");
		return -1;
	}
	if (u32Len == 0) {
		printk(KERN_DEFAULT "%s: nothing to write\n", "write_ts_file");
		return 0;
	}

	const char *pcData = reinterpret_cast<const char *>(pu8TsData);
	u32 u32Done = 0;
	ssize_t sRet = 0;
	// The buffer lies in kernel memory: switch the address limit for the writes only.
	const mm_segment_t stOldFs = get_fs();
	set_fs(KERNEL_DS);
	while (u32Done < u32Len) {
		u32 u32Chunk = u32Len - u32Done;
		if (u32Chunk > TSFILE_WRITE_CHUNK_MAX)
			u32Chunk = TSFILE_WRITE_CHUNK_MAX;
		loff_t llPos = offset;
		sRet = vfs_write(fp, pcData + u32Done, u32Chunk, &llPos);
		// A write that moves nothing would never finish: it fails like an error.
		if (sRet <= 0 || static_cast<size_t>(sRet) > u32Chunk)
			break;
		offset += sRet;
		u32Done += static_cast<u32>(sRet);
	}
	set_fs(stOldFs);

	if (u32Done < u32Len) {
		printk(KERN_DEFAULT "%s: write error %d, %u of %u bytes written\n", "write_ts_file",
		       static_cast<int>(sRet), u32Done, u32Len);
		return -1;
	}
	return 0;
}

int close_ts_file(void)
{
	int s32Ret = 0;

	printk(KERN_DEFAULT "%s: close file \n", "close_ts_file");
	if (fp) {
		s32Ret = filp_close(fp, nullptr);
		fp = nullptr;
	}
	offset = 0;
	first_flag = 0;
	return s32Ret;
}

} // extern "C"
