/*
 * Tests path rules, the choice of cache directory, and whole-file reading and writing. The pure
 * string rules are tables of cases; the others work in a directory of their own from os_test_dir.
 * Paths go to the layer through os_path, while the checks with stat and slurp use the plain host
 * path. The cache directory is the exception: it is derived from TEMP and HOME as host paths, and
 * EnvVars restores both afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "os/os.h"
#include "tests/os/os_env.h"
#include "tests/support/helpers.h"

namespace {

TEST(Paths, Absolute)
{
	// Absolute means a drive letter, a colon and a separator, or two leading separators of either
	// kind. So "c:" and "/x" fall short, and "1:/x" fails because a digit is no drive.
	const struct {
		const char *path;
		bool absolute;
	} cases[] = {
		{ "C:\\x", true }, { "c:/x", true }, { "Z:\\", true }, { "//server/x", true }, { "\\\\x", true },
		{ "/\\x", true }, { "c:", false }, { "/x", false }, { "\\x", false }, { "x", false },
		{ "", false }, { "1:/x", false }, { "/tmp/x", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(os_path_is_absolute(c.path), c.absolute) << c.path;
}

TEST(Paths, Join)
{
	// A path with a drive replaces the base, and one with a leading separator keeps only the
	// base's drive: "C:\dir" and "\x" give "C:\x". Otherwise a slash is put between them unless
	// the base ends in a separator. Trimming drops a trailing separator from the result but leaves
	// the root "C:/" whole.
	const struct {
		const char *base;
		const char *path;
		bool trim;
		const char *result;
	} cases[] = {
		{ "C:\\dir", "file", false, "C:\\dir/file" },
		{ "C:\\dir\\", "file", false, "C:\\dir\\file" },
		{ "C:\\dir", "\\x", false, "C:\\x" },
		{ "C:\\dir", "D:/y", false, "D:/y" },
		{ "", "rel", false, "rel" },
		{ "C:", "/", true, "C:/" },
		{ "C:/a", "", true, "C:/a" },
		{ "C:/a/", "", true, "C:/a" },
		{ "C:/a/", "", false, "C:/a/" },
		// Linux paths under the one-drive mapping.
		{ "C:\\work\\dir", "/tmp/x", false, "C:/tmp/x" },
		{ "C:\\work\\dir", "a/b", false, "C:\\work\\dir/a/b" },
		{ "C:/tmp", "x/", true, "C:/tmp/x" },
		{ "/home/u", "cache", true, "/home/u/cache" },
		// A base shorter than a drive never reads past its end.
		{ "", "\\x", false, "\\x" },
		{ "C", "/x", false, "C/x" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(os_take(os_join_paths(const_cast<char *>(c.base), c.path, c.trim, nullptr)), c.result) << c.base << " + " << c.path;
}

TEST(Paths, JoinWithoutDirectoryNeedsAbsolutePath)
{
	error_value e;
	EXPECT_EQ(os_join_paths(nullptr, "rel/x", false, &e), nullptr);
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_NON_ABSOLUTE_PATH);
	// os_take frees the result, so even an unchanged absolute path must come back as an allocated
	// copy.
	EXPECT_EQ(os_take(os_join_paths(nullptr, "C:/x", false, nullptr)), "C:/x");
}

// Saves TEMP and HOME and restores them on every way out of the test, including an early return
// from a failed ASSERT. The flags keep an unset variable apart from an empty one.
struct EnvVars {
	std::string temp, home;
	bool had_temp, had_home;
	EnvVars()
	{
		const char *t = getenv("TEMP"), *h = getenv("HOME");
		had_temp = t, had_home = h;
		temp = t ? t : "", home = h ? h : "";
	}
	~EnvVars()
	{
		had_temp ? setenv("TEMP", temp.c_str(), 1) : unsetenv("TEMP");
		had_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
	}
	static void set(const char *name, const char *value)
	{
		value ? setenv(name, value, 1) : unsetenv(name);
	}
};

TEST(Paths, CacheDirectory)
{
	EnvVars saved;
	// TEMP wins over HOME and an empty TEMP counts as unset. HOME gets an extra "cache" level,
	// TEMP does not. The directories need not exist to be named.
	const struct {
		const char *temp, *home, *result;
	} cases[] = {
		{ "/nonexistent/t", "/nonexistent/h", "/nonexistent/t/vesk" },
		{ "/nonexistent/t/", nullptr, "/nonexistent/t/vesk" },
		{ "", "/nonexistent/h", "/nonexistent/h/cache/vesk" },
		{ nullptr, "/nonexistent/h", "/nonexistent/h/cache/vesk" },
		// Host paths: a backslash belongs to a name (the layer's 0x1c stands for it), and a
		// relative TEMP that would read as naming a drive keeps its first name.
		{ "/n/t\\u", "/n/h", "/n/t\x1cu/vesk" },
		{ nullptr, "/n/h\\o", "/n/h\x1co/cache/vesk" },
		{ "C:\\t", nullptr, "./C:\x1ct/vesk" },
	};
	for (const auto &c : cases) {
		EnvVars::set("TEMP", c.temp);
		EnvVars::set("HOME", c.home);
		EXPECT_EQ(os_take(os_get_directory_cache(nullptr)), c.result);
	}
	// Neither set, or set but empty: no directory is named.
	const char *none[][2] = { { nullptr, nullptr }, { "", nullptr }, { nullptr, "" }, { "", "" } };
	for (const auto &c : none) {
		EnvVars::set("TEMP", c[0]);
		EnvVars::set("HOME", c[1]);
		error_value e;
		if (char *d = os_get_directory_cache(&e)) {
			ADD_FAILURE() << (c[0] ? "TEMP empty" : "TEMP unset") << ", " << (c[1] ? "HOME empty" : "HOME unset") << ": " << os_take(d);
			// The call succeeded, so e holds nothing worth checking.
			continue;
		}
		EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
		EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
		EXPECT_EQ(e.error_aux, 0);
	}
}

TEST(Paths, CacheDirectoryOthersCanWriteIsNotUsed)
{
	EnvVars saved;
	std::string d = os_test_dir("unsafe");
	std::string cache = d + "/vesk";
	ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
	setenv("TEMP", d.c_str(), 1);
	// The same directory is accepted first, so the refusal below can only come from the changed
	// mode.
	EXPECT_EQ(os_take(os_get_directory_cache(nullptr)), cache);
	// The mode is set with chmod because the umask would strip write bits from a mode given to
	// mkdir.
	chmod(cache.c_str(), 0777);
	error_value e;
	EXPECT_EQ(os_get_directory_cache(&e), nullptr);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	// A link to a directory is not trusted either.
	rmdir(cache.c_str());
	// The name had to be free first, as symlink fails on an existing one.
	ASSERT_EQ(symlink(d.c_str(), cache.c_str()), 0);
	EXPECT_EQ(os_get_directory_cache(&e), nullptr);
}

TEST(Paths, CreateDirectoryParents)
{
	std::string d = os_test_dir("parents");
	// The backslash separates too, so b and c become two nested directories, and the trailing
	// slash adds no further level.
	std::string deep = d + "/a/b\\c/";
	ASSERT_TRUE(os_create_directory_parents(os_path(deep).c_str(), nullptr));
	struct stat st;
	ASSERT_EQ(stat((d + "/a/b/c").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	// Existing: nothing to do.
	EXPECT_TRUE(os_create_directory_parents(os_path(d + "/a/b").c_str(), nullptr));
	// A file in the way fails with the prefix in the message.
	std::ofstream(d + "/file") << "x";
	error_value e;
	EXPECT_FALSE(os_create_directory_parents(os_path(d + "/file/sub").c_str(), &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
}

TEST(Paths, WriteAtomicSkipsStaleTemporaryFile)
{
	std::string d = os_test_dir("atomic");
	// Occupies the first temporary name. The write must neither reuse nor remove it, and the next
	// name, 1.tmp, must not be left behind either.
	std::ofstream(d + "/0.tmp") << "stale";
	std::ofstream(d + "/target") << "old contents";
	const char data[] = "new contents";
	ASSERT_TRUE(os_write_atomic(os_path(d).c_str(), "target", data, sizeof data - 1, nullptr));
	EXPECT_EQ(slurp(d + "/target"), "new contents");
	EXPECT_EQ(slurp(d + "/0.tmp"), "stale");
	EXPECT_NE(access((d + "/1.tmp").c_str(), F_OK), 0);
	struct stat st;
	ASSERT_EQ(stat((d + "/target").c_str(), &st), 0);
	// The old target was created with ordinary permissions, so 0600 shows that the new file took
	// its place.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// A missing directory is made, private.
	std::string sub = d + "/new/dir";
	ASSERT_TRUE(os_write_atomic(os_path(sub).c_str(), "f", "abc", 3, nullptr));
	EXPECT_EQ(slurp(sub + "/f"), "abc");
	ASSERT_EQ(stat(sub.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, ReadFile)
{
	std::string d = os_test_dir("readfile");
	// i * 7 alone repeats every 256 bytes; the slow i / 251 term shifts the pattern, so that a
	// block read twice or out of place is noticed.
	std::string big(100000, 0);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)(i * 7 + i / 251);
	std::ofstream(d + "/big", std::ios::binary) << big;
	std::ofstream(d + "/empty");
	char *data;
	size_t length;
	ASSERT_TRUE(os_read_file(os_path(d + "/big").c_str(), &data, &length, nullptr));
	EXPECT_EQ(std::string(data, length), big);
	mem_free(data);
	// An empty file is a success with length 0, and data must still be something mem_free accepts.
	ASSERT_TRUE(os_read_file(os_path(d + "/empty").c_str(), &data, &length, nullptr));
	EXPECT_EQ(length, 0u);
	mem_free(data);
	error_value e;
	EXPECT_FALSE(os_read_file(os_path(d + "/missing").c_str(), &data, &length, &e));
	EXPECT_EQ(e.error_aux, 2); // No such file or directory
	// data still held the pointer freed above, so the failing call must have reset it.
	EXPECT_EQ(data, nullptr);
	EXPECT_FALSE(os_read_file("relative", &data, &length, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_NON_ABSOLUTE_PATH);
}

TEST(Paths, PreadAllAtEndOfFileIsZeroSizedRead)
{
	std::string d = os_test_dir("pread");
	std::ofstream(d + "/f") << "0123456789";
	os_handle *h = os_open(nullptr, os_path(d + "/f").c_str(), OS_O_RDONLY, 0, nullptr);
	ASSERT_NE(h, nullptr);
	char buf[8];
	// Four bytes from offset 6 end exactly at the end of the ten-byte file.
	ASSERT_TRUE(os_pread_all(h, buf, 4, 6, nullptr));
	EXPECT_EQ(std::string(buf, 4), "6789");
	// A request for no bytes succeeds even far beyond the end.
	EXPECT_TRUE(os_pread_all(h, buf, 0, 100, nullptr));
	error_value e;
	testing::internal::CaptureStderr();
	// Only four of the five bytes exist, so the next read returns nothing, which counts as an
	// error and not as a short result. The capture must already be on, since the call prints its
	// complaint to stderr.
	EXPECT_FALSE(os_pread_all(h, buf, 5, 6, &e));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("zero-sized read"), std::string::npos) << err;
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA);
	os_close(h);
}

}
