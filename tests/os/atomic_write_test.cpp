// Atomic writes: a killed or terminated writer leaves the old or the new
// contents; the cache directory is opened once and used through its descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os/os.h"
#include "os2/os2.h"
#include "tests/os/os_env.h"
#include "tests/support/helpers.h"
#include "tests/support/test_child.h"

namespace {

// The writer of the tests below, in the process that writer_start started:
// it writes a and b in turn for ever (b first in odd rounds) and writes a
// byte to the test once it has begun (with `after_first`, once the first
// write is done). With `handler`, the runtime's handler is installed as
// start-up installs it, so that SIGTERM goes through it to the runtime's
// signal thread while this thread (which blocks the signal) writes.
[[noreturn]] void writer_run(const char *role, const std::string &a, const std::string &b, bool after_first, bool handler)
{
	unsigned round;
	int ready, at;
	if (sscanf(role, "%u %d %n", &round, &ready, &at) != 2)
		_exit(2);
	std::string dir = role + at;
	if (handler) {
		static EXCEPTIONREGISTRATIONRECORD reg = {};
		reg.ExceptionHandler = os2_exception_handler;
		if (DosSetExceptionHandler(&reg))
			_exit(2);
	}
	if (!after_first && write(ready, "r", 1) != 1)
		_exit(3);
	for (unsigned i = 0;; i++) {
		const std::string &s = (i + round) % 2 ? b : a;
		if (!os_write_atomic(os_path(dir).c_str(), "data", s.data(), s.size(), MAYFAIL_SILENT))
			_exit(1);
		if (after_first && !i && write(ready, "r", 1) != 1)
			_exit(3);
	}
}

// Starts the writer of round `round` on dir in a process of its own (see
// test_child.h) and waits until it has begun; -1 when it could not start.
pid_t writer_start(unsigned round, const std::string &dir)
{
	int ready[2];
	if (pipe(ready))
		return -1;
	fcntl(ready[0], F_SETFD, FD_CLOEXEC);
	pid_t pid = test_child_spawn(std::to_string(round) + " " + std::to_string(ready[1]) + " " + dir);
	close(ready[1]);
	char c;
	if (pid > 0 && read(ready[0], &c, 1) != 1) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		pid = -1;
	}
	close(ready[0]);
	return pid;
}

TEST(AtomicWrite, KilledWriterLeavesOldOrNewContents)
{
	const std::string a(300000, 'a'), b(200000, 'b');
	if (const char *role = test_child_role())
		writer_run(role, a, b, false, false);
	std::string dir = os_test_dir("killed");
	ASSERT_TRUE(os_write_atomic(os_path(dir).c_str(), "data", a.data(), a.size(), nullptr));
	std::mt19937 rng(12345);
	int seen_a = 0, seen_b = 0;
	for (unsigned round = 0; round < 40; round++) {
		pid_t pid = writer_start(round, dir);
		ASSERT_GE(pid, 0) << "the writer did not start";
		timespec ts = { 0, (long)(rng() % 80000) * 1000 };
		nanosleep(&ts, nullptr);
		kill(pid, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";
		std::string now = slurp(dir + "/data");
		ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
		(now == a ? seen_a : seen_b)++;
	}
	EXPECT_GT(seen_a + seen_b, 0);
}

// The names in DIR other than "." and "..".
std::vector<std::string> dir_names(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

// The error that writes and closes of files in a directory made by
// os_test_dir("failing") report in place of the system's answer (0: none).
int injected_write_error, injected_close_error;

bool in_failing_directory(int fd)
{
	char link[64], target[PATH_MAX];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, target, sizeof target - 1);
	if (n <= 0)
		return false;
	target[n] = 0;
	return strstr(target, "/plat_failing_") != nullptr;
}

// SIGTERM through the runtime's handler while the writer is inside the write:
// termination waits for the write to finish, so the run ends by the signal
// with the old or the new contents and no temporary file left behind (which a
// kill in the middle leaves).
TEST(AtomicWrite, TerminationWaitsForTheWrite)
{
	const std::string a(8u << 20, 'a'), b(6u << 20, 'b');
	if (const char *role = test_child_role())
		writer_run(role, a, b, true, true);
	std::string dir = os_test_dir("term");
	ASSERT_TRUE(os_write_atomic(os_path(dir).c_str(), "data", a.data(), a.size(), nullptr));
	std::mt19937 rng(54321);
	for (unsigned round = 0; round < 20; round++) {
		pid_t pid = writer_start(round, dir);
		ASSERT_GE(pid, 0) << "the writer did not start";
		timespec ts = { 0, (long)(rng() % 50000) * 1000 };
		nanosleep(&ts, nullptr);
		kill(pid, SIGTERM);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "round " << round << ": status " << status;
		std::string now = slurp(dir + "/data");
		ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
		std::vector<std::string> names = dir_names(dir);
		ASSERT_EQ(names, std::vector<std::string>{"data"}) << "round " << round << ": " << names.size() << " names";
	}
	EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// TEMP for the duration of a test.
struct TempVar {
	std::string saved;
	bool had;
	explicit TempVar(const std::string &value)
	{
		const char *t = getenv("TEMP");
		had = t;
		saved = t ? t : "";
		setenv("TEMP", value.c_str(), 1);
	}
	~TempVar() { had ? setenv("TEMP", saved.c_str(), 1) : unsetenv("TEMP"); }
};

std::string read_handle(os_handle *h)
{
	std::string r;
	char buf[256];
	int n;
	while ((n = os_read(h, buf, sizeof buf, nullptr)) > 0)
		r.append(buf, (size_t)n);
	return r;
}

// Whoever may write TEMP can swap TEMP/vesk for a link at any moment. Once the
// directory is open, that changes nothing: the write and the read go to the
// directory that was checked, and the link is refused at the next open even
// though it leads to a private directory of ours.
TEST(CacheDirectory, SwapAfterTheOpenRedirectsNothing)
{
	std::string temp = os_test_dir("swap");
	TempVar t(temp);
	int dir = os_cache_dir_open(true, nullptr);
	ASSERT_GE(dir, 0);
	struct stat st;
	ASSERT_EQ(lstat((temp + "/vesk").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0700u);

	ASSERT_EQ(mkdir((temp + "/elsewhere").c_str(), 0700), 0);
	std::ofstream(temp + "/elsewhere/compiler.c00") << "planted";
	ASSERT_EQ(chmod((temp + "/elsewhere/compiler.c00").c_str(), 0600), 0);
	ASSERT_EQ(rename((temp + "/vesk").c_str(), (temp + "/real").c_str()), 0);
	ASSERT_EQ(symlink("elsewhere", (temp + "/vesk").c_str()), 0);

	ASSERT_TRUE(os_write_atomic_at(dir, "compiler.c00", "cached", 6, nullptr));
	EXPECT_EQ(slurp(temp + "/real/compiler.c00"), "cached");
	EXPECT_EQ(slurp(temp + "/elsewhere/compiler.c00"), "planted");
	EXPECT_EQ(dir_names(temp + "/elsewhere"), std::vector<std::string>{"compiler.c00"});
	os_handle *h = os_cache_file_open(dir, "compiler.c00", nullptr);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(read_handle(h), "cached");
	os_close(h);
	os_cache_dir_close(dir);

	error_value e;
	EXPECT_EQ(os_cache_dir_open(false, &e), -1);
	EXPECT_EQ(os_cache_dir_open(true, &e), -1);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_EQ(dir_names(temp + "/elsewhere"), std::vector<std::string>{"compiler.c00"});
	EXPECT_EQ(system(("rm -rf '" + temp + "'").c_str()), 0);
}

// The command the hook runs in TEMP, between the path's check (and the
// directory's creation) and its open.
std::string hook_command;
void run_hook_command()
{
	if (!hook_command.empty() && system(hook_command.c_str()))
		ADD_FAILURE() << hook_command;
}

// What takes the cache directory's place is checked on the opened directory:
// a link, a file, or a directory that is not ours or that others may write is
// never used, whether it was there before (and the path's check sees it) or
// was swapped in after the check or after the directory was made.
TEST(CacheDirectory, OnlyAPrivateDirectoryOfOursIsUsed)
{
	const struct {
		const char *what;
		const char *setup;	// shell commands run in TEMP
		bool usable;
	} rows[] = {
		{ "private", "mkdir -m 700 vesk", true },
		{ "readable by others", "mkdir -m 755 vesk", true },
		{ "group-writable", "mkdir -m 770 vesk", false },
		{ "world-writable, sticky", "mkdir -m 1777 vesk", false },
		{ "link to a private directory", "ln -s mine vesk", false },
		{ "link to nowhere", "ln -s nowhere vesk", false },
		{ "a file", "touch vesk && chmod 600 vesk", false },
		{ "another user's", "mkdir -m 700 vesk && chown 65534 vesk", false },
	};
	os_hooks.cache_dir_open = run_hook_command;
	for (const auto &row : rows) {
		if (!strcmp(row.what, "another user's") && geteuid())
			continue;	// only root can give a directory away
		for (int swapped = 0; swapped < 2; swapped++) {
			for (bool create : { false, true }) {
				std::string temp = os_test_dir("private");
				TempVar t(temp);
				std::string in_temp = "cd '" + temp + "' && ";
				ASSERT_EQ(system((in_temp + "mkdir -m 700 mine").c_str()), 0);
				// Swapped: a private directory passes the path's check (or none is there,
				// and the run makes one); then the row's entry takes its place.
				std::string setup = in_temp + row.setup;
				if (swapped && !create) {
					ASSERT_EQ(system((in_temp + "mkdir -m 700 vesk").c_str()), 0);
				} else if (!swapped) {
					ASSERT_EQ(system(setup.c_str()), 0) << row.what;
				}
				hook_command = swapped ? in_temp + "rm -rf vesk && " + row.setup : "";
				int dir = os_cache_dir_open(create, MAYFAIL_SILENT);
				hook_command.clear();
				std::string where = std::string(row.what) + (swapped ? ", swapped in" : "") + (create ? ", create" : "");
				EXPECT_EQ(dir >= 0, row.usable) << where;
				if (dir >= 0) {
					EXPECT_TRUE(os_write_atomic_at(dir, "f", "x", 1, nullptr));
					EXPECT_EQ(slurp(temp + "/vesk/f"), "x");
					os_cache_dir_close(dir);
				}
				EXPECT_TRUE(dir_names(temp + "/mine").empty()) << where;
				EXPECT_EQ(system(("rm -rf '" + temp + "'").c_str()), 0);
			}
		}
	}
	os_hooks.cache_dir_open = nullptr;
	// Nothing there: made when asked for, private.
	std::string temp = os_test_dir("made");
	TempVar t(temp);
	EXPECT_EQ(os_cache_dir_open(false, MAYFAIL_SILENT), -1);
	EXPECT_TRUE(dir_names(temp).empty());
	int dir = os_cache_dir_open(true, nullptr);
	ASSERT_GE(dir, 0);
	os_cache_dir_close(dir);
	struct stat st;
	ASSERT_EQ(lstat((temp + "/vesk").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	EXPECT_EQ(system(("rm -rf '" + temp + "'").c_str()), 0);
}

// A cache file is used only when it is a regular file of ours that others
// cannot write; a link is not followed and a FIFO does not hold the open.
TEST(CacheDirectory, OnlyPrivateRegularFilesAreRead)
{
	std::string temp = os_test_dir("files");
	TempVar t(temp);
	int dir = os_cache_dir_open(true, nullptr);
	ASSERT_GE(dir, 0);
	std::string c = temp + "/vesk/";
	std::ofstream(temp + "/outside") << "outside";
	chmod((temp + "/outside").c_str(), 0600);
	const struct {
		const char *name;
		const char *setup;	// shell commands run in the cache directory
		bool usable;
	} rows[] = {
		{ "good", "printf good > good && chmod 600 good", true },
		{ "read-only", "printf ro > read-only && chmod 400 read-only", true },
		{ "group-writable", "printf g > group-writable && chmod 620 group-writable", false },
		{ "link", "ln -s ../outside link", false },
		{ "fifo", "mkfifo -m 600 fifo", false },
		{ "directory", "mkdir -m 700 directory", false },
		{ "foreign", "printf f > foreign && chmod 600 foreign && chown 65534 foreign", false },
		{ "missing", "true", false },
	};
	for (const auto &row : rows) {
		if (!strcmp(row.name, "foreign") && geteuid())
			continue;
		ASSERT_EQ(system(("cd '" + c + "' && " + row.setup).c_str()), 0) << row.name;
		os_handle *h = os_cache_file_open(dir, row.name, MAYFAIL_SILENT);
		EXPECT_EQ(h != nullptr, row.usable) << row.name;
		if (h) {
			EXPECT_EQ(read_handle(h), !strcmp(row.name, "good") ? "good" : "ro");
			os_close(h);
		}
	}
	os_cache_dir_close(dir);
	EXPECT_EQ(system(("rm -rf '" + temp + "'").c_str()), 0);
}

// The directory's key: read as it is when it is a private file of the right
// size; else made (of random bytes, private) only when asked to, in place of
// what cannot be used. The key of one directory is not another's.
TEST(CacheDirectory, KeyIsReadOrMadeOnlyWhenAskedFor)
{
	const struct {
		const char *what;
		const char *setup;	// shell commands run in the cache directory
		bool kept;		// the file there is the key
	} rows[] = {
		{ "none", "true", false },
		{ "a key", "printf 0123456789abcdef > key && chmod 600 key", true },
		{ "a short one", "printf 0123 > key && chmod 600 key", false },
		{ "a group-writable one", "printf 0123456789abcdef > key && chmod 620 key", false },
		{ "a link to a key", "printf 0123456789abcdef > other && chmod 600 other && ln -s other key", false },
	};
	std::string first;
	for (const auto &row : rows) {
		for (bool create : { false, true }) {
			std::string temp = os_test_dir("key");
			TempVar t(temp);
			int dir = os_cache_dir_open(true, nullptr);
			ASSERT_GE(dir, 0);
			std::string c = temp + "/vesk/";
			ASSERT_EQ(system(("cd '" + c + "' && " + row.setup).c_str()), 0) << row.what;
			unsigned char key[16] = {};
			bool got = os_cache_key(dir, key, sizeof key, create, MAYFAIL_SILENT);
			std::string where = std::string(row.what) + (create ? ", create" : "");
			EXPECT_EQ(got, row.kept || create) << where;
			if (row.kept) {
				EXPECT_EQ(std::string((const char *)key, 16), "0123456789abcdef") << where;
			}
			if (got && !row.kept) {
				EXPECT_EQ(slurp(c + "key"), std::string((const char *)key, 16)) << where;
				struct stat st;
				ASSERT_EQ(lstat((c + "key").c_str(), &st), 0);
				EXPECT_TRUE(S_ISREG(st.st_mode)) << where;
				EXPECT_EQ(st.st_mode & 0777, 0600u) << where;
				EXPECT_NE(std::string((const char *)key, 16), first) << where;
				first = std::string((const char *)key, 16);
			}
			std::vector<std::string> names = dir_names(c);
			EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string &n) { return n.find(".tmp") != std::string::npos; }), 0)
				<< where;
			os_cache_dir_close(dir);
			EXPECT_EQ(system(("rm -rf '" + temp + "'").c_str()), 0);
		}
	}
}

// A write that fails, at the write or only at the close (as a quota or a
// network file system may report it), leaves the old contents under the name
// and no temporary file behind.
TEST(AtomicWrite, FailedWriteLeavesTheOldFileAndNoTemporary)
{
	const struct {
		int write_error, close_error;
	} rows[] = {
		{ ENOSPC, 0 }, { EDQUOT, 0 }, { EIO, 0 }, { EFBIG, 0 }, { 0, EIO }, { 0, EDQUOT }, { 0, ENOSPC },
	};
	std::string dir = os_test_dir("failing");
	ASSERT_TRUE(os_write_atomic(os_path(dir).c_str(), "data", "old", 3, nullptr));
	const std::string now(100000, 'n');
	for (const auto &row : rows) {
		injected_write_error = row.write_error;
		injected_close_error = row.close_error;
		bool written = os_write_atomic(os_path(dir).c_str(), "data", now.data(), now.size(), MAYFAIL_SILENT);
		injected_write_error = injected_close_error = 0;
		std::string what = row.write_error ? std::string("write: ") + strerror(row.write_error) : std::string("close: ") + strerror(row.close_error);
		EXPECT_FALSE(written) << what;
		EXPECT_EQ(slurp(dir + "/data"), "old") << what;
		EXPECT_EQ(dir_names(dir), std::vector<std::string>{"data"}) << what;
	}
	EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}

// Every write and close of this test program comes here; those of the files
// in_failing_directory names fail with the injected error.
extern "C" ssize_t write(int fd, const void *data, size_t length)
{
	if (injected_write_error && in_failing_directory(fd)) {
		errno = injected_write_error;
		return -1;
	}
	return syscall(SYS_write, fd, data, length);
}

extern "C" int close(int fd)
{
	bool failing = injected_close_error && in_failing_directory(fd);
	int r = (int)syscall(SYS_close, fd);
	if (failing && !r) {
		errno = injected_close_error;
		return -1;
	}
	return r;
}
