// File services of the kernel layer as a kernel gives them: the 2 GiB limit of a file
// opened without O_LARGEFILE on a 32-bit kernel (none on a 64-bit one), and the test
// hooks for short and failing writes.
#include <gtest/gtest.h>

#include <linux/fcntl.h>
#include <linux/file.h>
#include <linux/uaccess.h>
#include <zo_ktest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr loff_t kMaxNonLfs = 0x7FFFFFFF; // last position below 2 GiB, plus one
constexpr bool k32Bit = sizeof(long) == 4;

class KFile : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		const char *tmp = std::getenv("TMPDIR");
		path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo_kfile_" +
		        std::to_string(::getpid());
		set_fs(KERNEL_DS);
	}
	void TearDown() override
	{
		set_fs(USER_DS);
		zo_kfile_short_writes(0);
		zo_kfault_file_write_nth(0, 0);
		::unlink(path_.c_str());
		EXPECT_EQ(zo_kfile_live(), 0u);
	}
	std::string path_;
};

// Writes that reach 2 GiB: cut at the limit and refused beyond it on a 32-bit kernel for a
// file without O_LARGEFILE; whole everywhere else.
TEST_F(KFile, LargeFileLimit)
{
	const std::vector<char> data(200, 'x');
	struct Case {
		int flags;
		loff_t pos;
		ssize_t want32, want64;
	} cases[] = {
		{ O_WRONLY | O_CREAT, kMaxNonLfs - 100, 100, 200 },
		{ O_WRONLY | O_CREAT, kMaxNonLfs, -EFBIG, 200 },
		{ O_WRONLY | O_CREAT, (1ll << 32) + 5, -EFBIG, 200 },
		{ O_WRONLY | O_CREAT | O_LARGEFILE, kMaxNonLfs - 100, 200, 200 },
		{ O_WRONLY | O_CREAT | O_LARGEFILE, (1ll << 32) + 5, 200, 200 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << c.flags << " pos " << c.pos);
		struct file *f = filp_open(path_.c_str(), c.flags, 0640);
		ASSERT_FALSE(IS_ERR_OR_NULL(f));
		loff_t pos = c.pos;
		const ssize_t want = k32Bit ? c.want32 : c.want64;
		const ssize_t n = vfs_write(f, data.data(), data.size(), &pos);
		if (n == -EFBIG && !k32Bit) {
			// The host's file system itself takes no such position.
			EXPECT_EQ(filp_close(f, nullptr), 0);
			GTEST_SKIP() << "file system without large files";
		}
		EXPECT_EQ(n, want);
		EXPECT_EQ(pos, c.pos + (want > 0 ? want : 0));
		EXPECT_EQ(filp_close(f, nullptr), 0);
		::unlink(path_.c_str());
	}
}

// The hooks: a short write moves at most the bytes set; the nth write fails with the
// error given and writes nothing; a kernel buffer needs the kernel's address limit.
TEST_F(KFile, ShortAndFailingWrites)
{
	struct file *f = filp_open(path_.c_str(), O_WRONLY | O_CREAT, 0640);
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	const char data[10] = "abcdefghi";
	loff_t pos = 0;
	zo_kfile_short_writes(4);
	EXPECT_EQ(vfs_write(f, data, 10, &pos), 4);
	zo_kfile_short_writes(0);
	zo_kfault_file_write_nth(2, ENOSPC);
	EXPECT_EQ(vfs_write(f, data, 10, &pos), 10);
	EXPECT_EQ(vfs_write(f, data, 10, &pos), -ENOSPC);
	EXPECT_EQ(pos, 14);
	EXPECT_EQ(vfs_write(f, data, 1, &pos), 1);
	set_fs(USER_DS);
	EXPECT_EQ(vfs_write(f, data, 1, &pos), -EFAULT);
	EXPECT_EQ(pos, 15);
	zo_kfault_file_close_next(EIO);
	EXPECT_EQ(filp_close(f, nullptr), -EIO);
}

} // namespace
