/*
 * Tests the file layer by doing an operation through it and checking the outcome with host calls
 * such as stat or by reading the file back. The fixture gives each test a directory named after it
 * and an open directory handle, against which names are resolved. Covered are open flags,
 * positioned and 64-bit access, allocation, directory actions, times, pipes, and drive and path
 * names. Host paths appear to the layer as drive C: with backslashes, so expected paths are
 * converted before they are compared.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "os/os.h"
#include "tests/os/os_env.h"
#include "tests/support/helpers.h"

namespace {

// Asks the host directly, so a wrong size in the layer's own status calls cannot hide; -1 means
// the file could not be examined.
int64_t host_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) ? -1 : (int64_t)st.st_size;
}

struct FileTest : ::testing::Test {
	std::string dir;
	char *dh = nullptr;
	void SetUp() override
	{
		// Naming the directory after the running test keeps the files called "f" in different
		// tests apart.
		dir = os_test_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
		dh = os_dir_open(nullptr, os_path(dir).c_str(), 0, nullptr);
		ASSERT_NE(dh, nullptr);
	}
	void TearDown() override { os_dir_close(dh); }
	os_handle *open(const char *name, uint32_t flags, int mode = 0666, error_value *e = nullptr)
	{
		return os_open(dh, name, flags, mode, e);
	}
};

TEST_F(FileTest, OpenFlags)
{
	error_value e;
	EXPECT_EQ(open("f", OS_O_RDONLY, 0666, &e), nullptr);
	// 2 is the system's "no such file" code.
	EXPECT_EQ(e.error_aux, 2);
	os_handle *h = open("f", OS_O_WRONLY | OS_O_CREAT | OS_O_NONBLOCK);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->type, OS_HANDLE_FILE);
	EXPECT_EQ(h->flags & OS_O_NONBLOCK, 0u); // a file is always blocking
	EXPECT_EQ(h->drive, 'C');
	EXPECT_EQ(os_write(h, "hello", 5, nullptr), 5);
	os_close(h);
	// The file exists by now, so exclusive creation has to fail and leave its contents alone.
	EXPECT_EQ(open("f", OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL, 0666, &e), nullptr);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_EQ(e.error_aux, 17); // File exists
	// No seek is made: append mode alone must place the text after "hello".
	h = open("f", OS_O_WRONLY | OS_O_APPEND);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(os_write(h, " world", 6, nullptr), 6);
	os_close(h);
	EXPECT_EQ(slurp(dir + "/f"), "hello world");
	h = open("f", OS_O_RDWR | OS_O_TRUNC);
	ASSERT_NE(h, nullptr);
	os_close(h);
	EXPECT_EQ(host_size(dir + "/f"), 0);
	// Without write bits the new file is read-only.
	h = open("ro", OS_O_WRONLY | OS_O_CREAT, 0444);
	ASSERT_NE(h, nullptr);
	os_close(h);
	os_stat_t st;
	ASSERT_TRUE(os_stat(dh, "ro", 0, &st, nullptr));
	// 0x8124 is octal 100444, a regular file that everyone may read and nobody may write.
	EXPECT_EQ(st.st_mode, 0x8124u);
}

TEST_F(FileTest, PositionedReadsAndWrites)
{
	os_handle *h = open("f", OS_O_RDWR | OS_O_CREAT);
	ASSERT_NE(h, nullptr);
	// Six bytes at offset 10 make the file 16 bytes long, with zeros in front of them.
	EXPECT_EQ(os_pwrite(h, "abcdef", 6, 10, nullptr), 6);
	char buf[16];
	// Sixteen bytes are asked for, but only 8 lie between offset 8 and the end: two zeros and the
	// six letters.
	EXPECT_EQ(os_pread(h, buf, 16, 8, nullptr), 8);
	EXPECT_EQ(std::string(buf, 8), std::string("\0\0abcdef", 8));
	EXPECT_EQ(os_read(h, buf, 16, nullptr), 0); // the position is left after the bytes read
	int64_t pos;
	// The second argument is the origin: 0 counts from the start, 1 from the current position and
	// 2 from the end. From 3, going back 2 gives 1; from the end at 16, going back 1 gives 15.
	ASSERT_TRUE(os_lseek(h, 0, 3, &pos, nullptr));
	EXPECT_EQ(pos, 3);
	ASSERT_TRUE(os_lseek(h, 1, -2, &pos, nullptr));
	EXPECT_EQ(pos, 1);
	ASSERT_TRUE(os_lseek(h, 2, -1, &pos, nullptr));
	EXPECT_EQ(pos, 15);
	error_value e;
	// A position before the start of the file is refused.
	EXPECT_FALSE(os_lseek(h, 0, -1, &pos, &e));
	os_close(h);
}

TEST_F(FileTest, SeekDataAndHole)
{
	os_handle *h = open("f", OS_O_RDWR | OS_O_CREAT);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(os_write(h, "0123456789", 10, nullptr), 10);
	int64_t pos;
	ASSERT_TRUE(os_lseek(h, 0, 2, &pos, nullptr));
	// Origin 3 looks for data and origin 4 for a hole. Offset 4 lies within the data and is
	// returned as it is, while 100 is past the end and yields the size, 10.
	ASSERT_TRUE(os_lseek(h, 3, 4, &pos, nullptr));
	EXPECT_EQ(pos, 4);
	// Next data: the file position does not move.
	ASSERT_TRUE(os_lseek(h, 3, 100, &pos, nullptr));
	EXPECT_EQ(pos, 10);
	char c;
	// Reads '2' because the position is still the 2 set before the searches.
	ASSERT_EQ(os_read(h, &c, 1, nullptr), 1);
	EXPECT_EQ(c, '2');
	// The file has no gaps, so the first hole is at its end.
	ASSERT_TRUE(os_lseek(h, 4, 0, &pos, nullptr));
	EXPECT_EQ(pos, 10);
	os_close(h);
}

TEST_F(FileTest, SizesAreSixtyFourBit)
{
	os_handle *h = open("f", OS_O_RDWR | OS_O_CREAT);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(os_write(h, "abc", 3, nullptr), 3);
	// Growing writes a zero byte at the new end.
	const int64_t big = (int64_t)5 << 30;
	// 5 GiB does not fit in 32 bits; a size cut to 32 bits would show up as 1 GiB.
	ASSERT_TRUE(os_ftruncate(h, big, nullptr));
	EXPECT_EQ(host_size(dir + "/f"), big);
	os_stat_t st;
	ASSERT_TRUE(os_fstat(h, &st, nullptr));
	EXPECT_EQ(st.st_size, big);
	// Blocks are units of 512 bytes, rounded up.
	EXPECT_EQ(st.st_blocks, (big + 511) / 512);
	EXPECT_EQ(st.st_mode, 0x81B6u);
	char buf[4] = { 1, 1, 1, 1 };
	// Only one byte is left at big - 1, so a request for four returns 1.
	EXPECT_EQ(os_pread(h, buf, 4, big - 1, nullptr), 1);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(os_pwrite(h, "z", 1, big + 10, nullptr), 1);
	EXPECT_EQ(host_size(dir + "/f"), big + 11);
	ASSERT_TRUE(os_ftruncate(h, 2, nullptr));
	EXPECT_EQ(slurp(dir + "/f"), "ab");
	// The 32-bit calls refuse positions and sizes of 2^31 and more.
	auto *seek = os2_DosSetFilePtrL;
	auto *size = os2_DosSetFileSizeL;
	// Clearing the pointers to the 64-bit calls makes the layer fall back to the 32-bit ones. They
	// are global, so they have to be put back for the tests that follow.
	os2_DosSetFilePtrL = nullptr;
	os2_DosSetFileSizeL = nullptr;
	error_value e;
	// Keeps anything printed to stderr in this stretch out of the test's output.
	testing::internal::CaptureStderr();
	EXPECT_EQ(os_pwrite(h, "z", 1, (int64_t)1 << 31, &e), -1);
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	EXPECT_FALSE(os_ftruncate(h, (int64_t)1 << 32, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	// Offset 100 is within 32-bit range, so the write goes through and the file becomes 101 bytes
	// long.
	EXPECT_EQ(os_pwrite(h, "z", 1, 100, &e), 1);
	testing::internal::GetCapturedStderr();
	os2_DosSetFilePtrL = seek;
	os2_DosSetFileSizeL = size;
	EXPECT_EQ(host_size(dir + "/f"), 101);
	os_close(h);
}

TEST_F(FileTest, FallocateMakesFileAtLeastThatLong)
{
	os_handle *h = open("f", OS_O_RDWR | OS_O_CREAT);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(os_write(h, "abc", 3, nullptr), 3);
	// The range ends at 2, inside the 3-byte file, which must not shrink.
	ASSERT_TRUE(os_fallocate(h, 1, 1, nullptr));
	EXPECT_EQ(host_size(dir + "/f"), 3);
	// The wanted length is offset plus length: 2 + 10 = 12.
	ASSERT_TRUE(os_fallocate(h, 2, 10, nullptr));
	EXPECT_EQ(host_size(dir + "/f"), 12);
	// Also when the file is shorter than the offset.
	ASSERT_TRUE(os_fallocate(h, 100, 5, nullptr));
	EXPECT_EQ(host_size(dir + "/f"), 105);
	EXPECT_EQ(slurp(dir + "/f").substr(0, 3), "abc");
	error_value e;
	// INT64_MAX + 1 overflows, so the call has to fail and not work with a wrapped length.
	EXPECT_FALSE(os_fallocate(h, INT64_MAX, 1, &e));
	EXPECT_FALSE(os_clone_range(h, 0, h, 0, 1, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	EXPECT_TRUE(os_fsync(h, 0, nullptr));
	EXPECT_TRUE(os_fsync(nullptr, 2, nullptr));
	os_close(h);
}

TEST_F(FileTest, DirectoriesAndStatus)
{
	char **names;
	size_t count;
	// An empty directory gives a count of 0, so "." and ".." are not reported.
	ASSERT_TRUE(os_dir_read(dh, &names, &count, nullptr));
	EXPECT_EQ(count, 0u);
	os_dir_free(names, count);

	// The number selects the action. In this test 3 makes a directory, 1 deletes a file, 2 removes
	// a directory and 15 sets the times.
	ASSERT_TRUE(os_dir_action(dh, "sub", 3, 0777, 0, 0, nullptr, nullptr));
	error_value e;
	EXPECT_FALSE(os_dir_action(dh, "sub", 3, 0777, 0, 0, nullptr, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_EQ(e.error_aux, 17); // File exists
	std::vector<std::string> want = { "sub", "a", "b.txt", ".hidden" };
	// Starts at 1 because "sub" already exists as a directory; each file contains its own name,
	// which later shows whose contents a rename moved.
	for (size_t i = 1; i < want.size(); i++)
		std::ofstream(dir + "/" + want[i]) << want[i];
	ASSERT_TRUE(os_dir_read(dh, &names, &count, nullptr));
	std::vector<std::string> got(names, names + count);
	os_dir_free(names, count);
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);

	os_stat_t st;
	ASSERT_TRUE(os_stat(dh, "sub", 0, &st, nullptr));
	// 0x41FF is octal 40777, a directory with all permissions.
	EXPECT_EQ(st.st_mode, 0x41FFu);
	EXPECT_EQ(st.st_nlink, 1);
	ASSERT_TRUE(os_stat(dh, "a", 0, &st, nullptr));
	EXPECT_EQ(st.st_mode, 0x81B6u);
	EXPECT_EQ(st.st_size, 1);
	EXPECT_EQ(st.st_blksize, 512u);
	EXPECT_LE(std::abs(st.st_mtime_ - (int64_t)time(nullptr)), 5);
	EXPECT_FALSE(os_stat(dh, "missing", 0, &st, &e));

	// Times: last access first, last write second (2-second resolution).
	const int64_t at = 1500000000LL * 1000000, wt = 1700000001LL * 1000000 + 999999;
	// Times go in as microseconds and come back as seconds. The write time 1700000001.999999 is
	// cut to the even second 1700000000.
	ASSERT_TRUE(os_dir_action(dh, "a", 15, 0, at, wt, nullptr, nullptr));
	ASSERT_TRUE(os_stat(dh, "a", 0, &st, nullptr));
	EXPECT_EQ(st.st_atime_, 1500000000LL);
	EXPECT_EQ(st.st_mtime_, 1700000000LL);
	struct stat hs;
	ASSERT_EQ(stat((dir + "/a").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mtime, 1700000000);

	EXPECT_TRUE(os_dir_action(dh, "a", 11, 0, 0, 0, nullptr, nullptr));
	EXPECT_FALSE(os_dir_action(dh, "missing", 11, 0, 0, 0, nullptr, &e));
	// Action 4 is not supported and must say so, whether or not the name exists.
	EXPECT_FALSE(os_dir_action(dh, "x", 4, 0, 0, 0, nullptr, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);

	// Rename replaces the destination; a failed rename leaves it alone.
	ASSERT_TRUE(os_dir2_action(dh, "a", 10, dh, "b.txt", nullptr));
	EXPECT_EQ(slurp(dir + "/a"), "b.txt");
	EXPECT_FALSE(os_dir2_action(dh, "a", 10, dh, "missing", &e));
	EXPECT_EQ(slurp(dir + "/a"), "b.txt");
	EXPECT_FALSE(os_dir2_action(dh, "sub", 10, dh, "a", &e)); // a file onto a directory
	EXPECT_EQ(slurp(dir + "/a"), "b.txt");

	// Deleting as a file must not remove a directory; that takes action 2 on the next line.
	EXPECT_FALSE(os_dir_action(dh, "sub", 1, 0, 0, 0, nullptr, &e));
	EXPECT_TRUE(os_dir_action(dh, "sub", 2, 0, 0, 0, nullptr, nullptr));
	EXPECT_TRUE(os_dir_action(dh, "a", 1, 0, 0, 0, nullptr, nullptr));
	EXPECT_NE(::access((dir + "/a").c_str(), F_OK), 0);
	// An empty name stands for the directory of the handle itself; 13 is the "permission denied"
	// code.
	EXPECT_EQ(os_open(dh, "", OS_O_RDONLY, 0, &e), nullptr); // a directory is not opened as a file
	EXPECT_EQ(e.error_aux, 13);
	EXPECT_EQ(os_dir_open(dh, ".hidden", 0, &e), nullptr); // not a directory
	EXPECT_EQ(e.error_aux, 2);
}

TEST_F(FileTest, HandleStatusAndDrives)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 0, nullptr));
	os_stat_t st;
	ASSERT_TRUE(os_fstat(p[0], &st, nullptr));
	// 0x1124 is octal 10444, a pipe that can only be read; the write end below has 0x11B6, octal
	// 10666.
	EXPECT_EQ(st.st_mode, 0x1124u);
	ASSERT_TRUE(os_fstat(p[1], &st, nullptr));
	EXPECT_EQ(st.st_mode, 0x11B6u);
	os_close(p[0]);
	os_close(p[1]);

	os_statvfs_t sv;
	ASSERT_TRUE(os_dstatvfs(dh, &sv, nullptr));
	EXPECT_GT(sv.f_bsize, 0u);
	EXPECT_GT(sv.f_blocks, 0u);
	// The drive letter serves as the file system's id.
	EXPECT_EQ(sv.f_fsid, (uint32_t)'C');
	EXPECT_EQ(sv.f_namemax, 255u);
	error_value e;
	EXPECT_FALSE(os_dstatvfs(const_cast<char *>("/x"), &sv, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);

	char *drives;
	size_t len;
	ASSERT_TRUE(os_drives(&drives, &len, nullptr));
	// The length is given explicitly because the list contains a zero byte after "C:\", which
	// would end a plain C string.
	EXPECT_EQ(std::string(drives, len), std::string("C:\\\0", 4));
	// The caller owns the returned buffer and frees it.
	mem_free(drives);
	EXPECT_EQ(os_take(os_dir_root(nullptr)), "C:\\");
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	std::string want = "C:" + std::string(cwd);
	std::replace(want.begin(), want.end(), '/', '\\');
	EXPECT_EQ(os_take(os_dir_cwd(nullptr)), want);
	EXPECT_EQ(std::string(os_cwd), want);
	EXPECT_EQ(os_readlink(dh, "x", &e), nullptr);
}

TEST(Platform, ExecutableDirectoryAndNames)
{
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	ASSERT_GT(n, 0);
	// readlink does not terminate its result, so the string is built from the returned length.
	std::string want = "C:" + std::string(exe, (size_t)n);
	// Cuts off the program's name but keeps the last separator, which the expected directory
	// includes.
	want = want.substr(0, want.rfind('/') + 1);
	std::replace(want.begin(), want.end(), '/', '\\');
	EXPECT_EQ(os_get_path_to_exe(), want);
	os_utsname_t un;
	os_get_uname(&un);
	EXPECT_STREQ(un.sysname, "OS/2");
	EXPECT_STREQ(un.release, "4.5");
	EXPECT_STREQ(un.version, "");
	EXPECT_STREQ(un.machine, "i386");
	EXPECT_STREQ(os_get_flavor(), "OS/2");
}

}
