// The TS file writer: one file opened, appended to and closed, with the address limit
// switched around each write; short and failing writes; positions past 4 GiB.
#include <gtest/gtest.h>

#include <linux/uaccess.h>
#include <zo_ktest.h>
#include <zodemux/tsfile.h>

#include "tsfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<u8>;

constexpr u32 kBlock = 18800; // one record block of 100 packets
constexpr loff_t k4GiB = 1ll << 32;

Bytes pattern(size_t n, u8 seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
	return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes read_file(const std::string &path)
{
	Bytes out;
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return out;
	u8 buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
		out.insert(out.end(), buf, buf + n);
	std::fclose(f);
	return out;
}

// Positions and sizes past 4 GiB, on 32-bit hosts too.
Bytes read_at(const std::string &path, loff_t pos, size_t n)
{
	Bytes out(n);
	int fd = ::open(path.c_str(), O_RDONLY | O_LARGEFILE);
	if (fd < 0)
		return {};
	ssize_t got = ::pread64(fd, out.data(), n, static_cast<off64_t>(pos));
	::close(fd);
	out.resize(got > 0 ? static_cast<size_t>(got) : 0);
	return out;
}

void write_file(const std::string &path, const Bytes &b)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
	std::fclose(f);
}

bool exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

int write(const Bytes &b)
{
	return write_ts_file(b.data(), static_cast<u32>(b.size()));
}

class TsFile : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo_tsfile_XXXXXX";
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		ASSERT_NE(::mkdtemp(buf.data()), nullptr);
		dir_ = buf.data();
		path_ = dir_ + "/rec.ts";
		zo_klog_clear();
	}
	void TearDown() override
	{
		close_ts_file();
		EXPECT_EQ(zo_kfile_live(), 0u) << "a file was left open";
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(std::system(cmd.c_str()), 0);
	}
	static size_t logged(const char *text) { return zo_klog_find(text, ZO_KLOG_DEFAULT); }
	std::string dir_, path_;
};

// Two blocks after an open: the second lands right after the first, and a reopen after
// the close writes from position 0 again, over what the file held.
TEST_F(TsFile, WritesFollowEachOtherAndReopenStartsAtZero)
{
	const Bytes a = pattern(kBlock, 1), b = pattern(kBlock, 2), c = pattern(188, 3);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	EXPECT_EQ(logged("open_ts_file: open file success\n"), 1u);
	ASSERT_EQ(write(a), 0);
	ASSERT_EQ(write(b), 0);
	EXPECT_EQ(tsfile::offset, 2 * kBlock);
	EXPECT_EQ(close_ts_file(), 0);
	EXPECT_EQ(logged("close_ts_file: close file \n"), 1u);
	EXPECT_EQ(read_file(path_), cat({ a, b }));

	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(c), 0);
	EXPECT_EQ(close_ts_file(), 0);
	Bytes want = cat({ a, b });
	std::copy(c.begin(), c.end(), want.begin());
	EXPECT_EQ(read_file(path_), want);
	EXPECT_EQ(zo_klog_find_sub("error"), 0u);
}

// The file is created with mode 0640 and not truncated: opening an existing longer file
// and writing 188 bytes changes only its first 188 bytes.
TEST_F(TsFile, CreatesWithMode0640AndKeepsTheRestOfAnExistingFile)
{
	const mode_t old = ::umask(022);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	::umask(old);
	struct stat st;
	ASSERT_EQ(::stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(st.st_size, 0);
	ASSERT_EQ(close_ts_file(), 0);

	const Bytes old_content = pattern(1000, 9), head = pattern(188, 77);
	write_file(path_, old_content);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(head), 0);
	ASSERT_EQ(close_ts_file(), 0);
	Bytes want = old_content;
	std::copy(head.begin(), head.end(), want.begin());
	EXPECT_EQ(read_file(path_), want);
}

// While a file is open, another open keeps it, ignores the path and reports success.
TEST_F(TsFile, SecondOpenKeepsTheFirstFile)
{
	const std::string other = dir_ + "/other.ts";
	const Bytes a = pattern(376, 4);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	EXPECT_EQ(open_ts_file(other.c_str()), 0);
	EXPECT_EQ(open_ts_file(nullptr), 0);
	EXPECT_EQ(logged("open_ts_file: open file success\n"), 3u);
	ASSERT_EQ(write(a), 0);
	ASSERT_EQ(close_ts_file(), 0);
	EXPECT_EQ(read_file(path_), a);
	EXPECT_FALSE(exists(other));
}

// Writes with no file open are refused with the message: before any open and after a
// close. A close with nothing open reports 0, every time, with its message.
TEST_F(TsFile, WithoutAnOpenFileWritesAreRefusedAndClosesAnswerZero)
{
	const Bytes a = pattern(188, 5), b = pattern(188, 6);
	EXPECT_EQ(write(a), -1);
	EXPECT_EQ(logged("ts file not create !!!!\n"), 1u);
	EXPECT_EQ(close_ts_file(), 0);
	EXPECT_EQ(close_ts_file(), 0);
	EXPECT_EQ(logged("close_ts_file: close file \n"), 2u);

	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(a), 0);
	EXPECT_EQ(close_ts_file(), 0);
	EXPECT_EQ(close_ts_file(), 0);
	EXPECT_EQ(write(b), -1);
	EXPECT_EQ(logged("ts file not create !!!!\n"), 2u);
	EXPECT_EQ(read_file(path_), a);
	EXPECT_EQ(zo_kfile_live(), 0u);
}

// The write runs with the kernel's address limit (the kernel layer refuses kernel
// buffers otherwise) and gives the caller back the limit it had, whichever it was.
TEST_F(TsFile, AddressLimitIsRestoredToWhatTheCallerHad)
{
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	for (mm_segment_t before : { USER_DS, KERNEL_DS }) {
		set_fs(before);
		ASSERT_EQ(write(pattern(188, 1)), 0);
		EXPECT_EQ(get_fs().seg, before.seg);
	}
	set_fs(USER_DS);
	EXPECT_EQ(read_file(path_).size(), 376u);
}

// Short writes are continued until every byte is in the file.
TEST_F(TsFile, ShortWritesAreContinued)
{
	const Bytes a = pattern(kBlock, 8), b = pattern(1000, 9);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	zo_kfile_short_writes(100);
	const unsigned long calls = zo_kfile_write_count();
	ASSERT_EQ(write(a), 0);
	EXPECT_EQ(zo_kfile_write_count() - calls, kBlock / 100);
	ASSERT_EQ(write(b), 0);
	zo_kfile_short_writes(0);
	EXPECT_EQ(tsfile::offset, kBlock + 1000);
	ASSERT_EQ(close_ts_file(), 0);
	EXPECT_EQ(read_file(path_), cat({ a, b }));
}

// A failing write returns -1 and logs; the position advances only by what reached the
// file, so nothing written before is lost and the next write follows it.
struct FailCase {
	const char *name;
	size_t short_max;  // bytes per vfs_write, 0 = all
	unsigned fail_nth; // vfs_write of the second block that fails
	int err;
	size_t kept; // bytes of the second block in the file
};
void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}
class TsFileFail : public TsFile, public ::testing::WithParamInterface<FailCase>
{
};
const FailCase kFailCases[] = {
	{ "FirstCallNoSpace", 0, 1, ENOSPC, 0 },
	{ "ThirdShortWriteIoError", 100, 3, EIO, 200 },
};

TEST_P(TsFileFail, FailingWriteReportsAndKeepsEverythingWritten)
{
	const FailCase &c = GetParam();
	const Bytes a = pattern(kBlock, 1), b = pattern(1880, 2), d = pattern(376, 3);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(a), 0);
	zo_kfile_short_writes(c.short_max);
	zo_kfault_file_write_nth(c.fail_nth, c.err);
	EXPECT_EQ(write(b), -1);
	zo_kfile_short_writes(0);
	char want_log[128];
	std::snprintf(want_log, sizeof(want_log),
	              "write_ts_file: write error %d, %zu of %zu bytes written\n", -c.err, c.kept,
	              b.size());
	EXPECT_EQ(logged(want_log), 1u) << want_log;
	EXPECT_EQ(tsfile::offset, static_cast<loff_t>(kBlock + c.kept));
	ASSERT_EQ(write(d), 0);
	EXPECT_EQ(get_fs().seg, USER_DS.seg);
	ASSERT_EQ(close_ts_file(), 0);
	EXPECT_EQ(read_file(path_), cat({ a, Bytes(b.begin(), b.begin() + c.kept), d }));
}

INSTANTIATE_TEST_SUITE_P(Faults, TsFileFail, ::testing::ValuesIn(kFailCases),
                         [](const auto &i) { return std::string(i.param.name); });

// A full device: the write fails for real, is logged and reported.
TEST_F(TsFile, WriteToAFullDeviceFails)
{
	if (::access("/dev/full", W_OK) != 0)
		GTEST_SKIP() << "no /dev/full";
	ASSERT_EQ(open_ts_file("/dev/full"), 0);
	EXPECT_EQ(write(pattern(188, 1)), -1);
	EXPECT_EQ(zo_klog_find_sub("write_ts_file: write error"), 1u);
	EXPECT_EQ(tsfile::offset, 0);
}

// A recording past 4 GiB goes on past it: the bytes at the start of the file stay.
TEST_F(TsFile, PositionsPast4GiBKeepTheStartOfTheFile)
{
	// The file system must take a sparse file of more than 4 GiB.
	{
		int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE, 0640);
		ASSERT_GE(fd, 0);
		const u8 one = 1;
		const bool ok = ::pwrite64(fd, &one, 1, static_cast<off64_t>(k4GiB + 4096)) == 1;
		::close(fd);
		::unlink(path_.c_str());
		if (!ok)
			GTEST_SKIP() << "the file system takes no file past 4 GiB";
	}
	const Bytes head = pattern(1000, 1), across = pattern(512, 2), after = pattern(188, 3);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(head), 0);
	// A long recording: the position stands 256 bytes before 4 GiB (the bytes between
	// stay a hole of the sparse file).
	tsfile::offset = k4GiB - 256;
	ASSERT_EQ(write(across), 0);
	ASSERT_EQ(write(after), 0);
	EXPECT_EQ(tsfile::offset, k4GiB + 256 + 188);
	ASSERT_EQ(close_ts_file(), 0);

	EXPECT_EQ(read_at(path_, 0, head.size()), head);
	EXPECT_EQ(read_at(path_, k4GiB - 256, across.size()), across);
	EXPECT_EQ(read_at(path_, k4GiB + 256, after.size() + 1), after);
	struct stat64 st;
	ASSERT_EQ(::stat64(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, k4GiB + 256 + 188);
}

// Bad input: each gets a clear status and its message; nothing is recorded or written.
TEST_F(TsFile, BadInput)
{
	// A path that cannot be opened, a null path, an injected open fault.
	const std::string missing = dir_ + "/no/such/dir/rec.ts";
	EXPECT_EQ(open_ts_file(missing.c_str()), -1);
	EXPECT_EQ(open_ts_file(nullptr), -1);
	zo_kfault_file_open_next(EACCES);
	EXPECT_EQ(open_ts_file(path_.c_str()), -1);
	EXPECT_EQ(logged("open_ts_file: open file error\n"), 3u);
	EXPECT_EQ(logged("open_ts_file: open file success\n"), 0u);
	EXPECT_FALSE(exists(path_));
	EXPECT_EQ(write(pattern(188, 1)), -1); // still no file
	EXPECT_EQ(logged("ts file not create !!!!\n"), 1u);
	EXPECT_EQ(zo_kfile_live(), 0u);

	// Null data and length 0 on an open file.
	const Bytes a = pattern(188, 2);
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	EXPECT_EQ(write_ts_file(nullptr, 188), -1);
	EXPECT_EQ(logged("write_ts_file: no data\n"), 1u);
	EXPECT_EQ(write_ts_file(a.data(), 0), 0);
	EXPECT_EQ(logged("write_ts_file: nothing to write\n"), 1u);
	EXPECT_EQ(tsfile::offset, 0);
	ASSERT_EQ(write(a), 0);
	ASSERT_EQ(close_ts_file(), 0);
	EXPECT_EQ(read_file(path_), a);
}

// The close's status is the result, and the writer is closed whatever it was.
TEST_F(TsFile, CloseReportsTheCloseStatus)
{
	ASSERT_EQ(open_ts_file(path_.c_str()), 0);
	ASSERT_EQ(write(pattern(188, 1)), 0);
	zo_kfault_file_close_next(EIO);
	EXPECT_EQ(close_ts_file(), -EIO);
	EXPECT_EQ(zo_kfile_live(), 0u);
	EXPECT_EQ(tsfile::offset, 0);
	EXPECT_EQ(write(pattern(188, 2)), -1);
	EXPECT_EQ(close_ts_file(), 0);
}

} // namespace
