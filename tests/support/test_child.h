// A test's work in a process of its own, started afresh rather than forked:
// a fork copies only the forking thread, and a lock that another thread of
// the runtime held at that moment (the allocator's, the sanitizer's) stays
// held for ever in the copy, whose first allocation then waits for ever.
// The test program runs again with only the current test and
// VESK_TEST_CHILD set to a role; the test, on reaching the work, sees the
// role, does the work and ends the process.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#define TEST_CHILD_VARIABLE "VESK_TEST_CHILD"

// The role this process was started with, or nullptr in the test's own
// process.
static inline const char *test_child_role(void)
{
	return getenv(TEST_CHILD_VARIABLE);
}

// Starts the current test again in a new process with the given role. Its
// standard input is /dev/null, its standard output goes to out_fd (/dev/null
// when -1: the test framework's own lines), its standard error to err_fd
// (the test's own when -1); it inherits the other descriptors that are not
// closed on exec. The process id, or -1.
static inline pid_t test_child_spawn(const std::string &role, int err_fd = -1, int out_fd = -1)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return -1;
	exe[n] = 0;
	const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
	std::string also_disabled = "--gtest_also_run_disabled_tests";
	char *argv[] = {exe, filter.data(), also_disabled.data(), nullptr};

	std::string setting = TEST_CHILD_VARIABLE "=" + role;
	std::vector<char *> envp;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, TEST_CHILD_VARIABLE "=", sizeof TEST_CHILD_VARIABLE))
			envp.push_back(*e);
	envp.push_back(setting.data());
	envp.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (out_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
	else
		posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	// Onto itself, the test's own standard error loses its close-on-exec
	// flag (the runtime sets it on the standard handles).
	posix_spawn_file_actions_adddup2(&fa, err_fd >= 0 ? err_fd : 2, 2);
	pid_t pid;
	int r = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
	posix_spawn_file_actions_destroy(&fa);
	return r ? -1 : pid;
}

// EXPECT_EXIT and EXPECT_DEATH for a process where threads may run (the
// runtime's): the statement runs in a fresh process started by
// test_child_spawn instead of a fork. (The framework's "threadsafe" style
// starts its process with the test's own standard input and output, which
// the runtime marks close-on-exec, and that process fails before it
// reaches the statement.) That process runs the test from its
// start up to the n-th such check the test reaches, passing over the
// earlier ones, runs the statement there and ends; the test's process
// checks how it ended and what it wrote to its standard error, as the
// framework's death tests do (a regular expression it contains).
#define EXPECT_EXIT_SPAWNED(statement, predicate, regex) \
	switch (0) \
	case 0: \
	default: \
		if (test_child_death::site site_; site_.run_here()) { \
			statement; \
			site_.returned(); \
		} else \
			EXPECT_TRUE(site_.check(#statement, predicate, regex))

#define EXPECT_DEATH_SPAWNED(statement, regex) EXPECT_EXIT_SPAWNED(statement, test_child_death::died, regex)

namespace test_child_death {

#define TEST_CHILD_DEATH_ROLE "death "
// What the fresh process writes when the statement returned instead of
// ending it.
#define TEST_CHILD_DEATH_RETURNED "\n[test child: the statement returned]\n"

// How many of the checks above the current test has reached.
struct count : ::testing::EmptyTestEventListener {
	int reached = 0;
	void OnTestStart(const ::testing::TestInfo &) override { reached = 0; }
};

inline count &counted(void)
{
	static count *c = [] {
		count *n = new count;
		::testing::UnitTest::GetInstance()->listeners().Append(n);
		return n;
	}();
	return *c;
}

// EXPECT_DEATH's predicate: any end but exit status 0.
inline bool died(int status)
{
	return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct site {
	int index = counted().reached++;

	// The number of the check this process was started to run, or -1.
	static int wanted(void)
	{
		const char *role = test_child_role();
		if (!role || strncmp(role, TEST_CHILD_DEATH_ROLE, strlen(TEST_CHILD_DEATH_ROLE)))
			return -1;
		return atoi(role + strlen(TEST_CHILD_DEATH_ROLE));
	}

	bool run_here(void) const
	{
		return wanted() == index;
	}

	[[noreturn]] void returned(void) const
	{
		fflush(nullptr);
		ssize_t n = write(2, TEST_CHILD_DEATH_RETURNED, strlen(TEST_CHILD_DEATH_RETURNED));
		(void)n;
		_exit(1);
	}

	template <class Predicate>
	::testing::AssertionResult check(const char *statement, Predicate predicate, const std::string &regex) const
	{
		// A fresh process that runs another check passes over this one.
		if (wanted() >= 0)
			return ::testing::AssertionSuccess();
		int fd[2];
		if (pipe2(fd, O_CLOEXEC))
			return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
		pid_t pid = test_child_spawn(TEST_CHILD_DEATH_ROLE + std::to_string(index), fd[1]);
		close(fd[1]);
		if (pid < 0) {
			close(fd[0]);
			return ::testing::AssertionFailure() << "the test program could not be started again";
		}
		std::string text;
		char buf[4096];
		ssize_t n;
		while ((n = read(fd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
			if (n > 0)
				text.append(buf, (size_t)n);
		close(fd[0]);
		int status;
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR)
				return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
		::testing::Matcher<const std::string &> contains = ::testing::ContainsRegex(regex);
		const char *wrong = nullptr;
		if (text.size() >= strlen(TEST_CHILD_DEATH_RETURNED) &&
		    !text.compare(text.size() - strlen(TEST_CHILD_DEATH_RETURNED), std::string::npos, TEST_CHILD_DEATH_RETURNED))
			wrong = "did not die";
		else if (!predicate(status))
			wrong = "died but not as expected";
		else if (!contains.Matches(text))
			wrong = "died but not with the expected error";
		if (!wrong)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << "\nStatement: " << statement << "\n   Result: " << wrong << " (wait status "
						     << status << ")\n Expected: contains regular expression \"" << regex
						     << "\"\nActual msg:\n" << text;
	}
};

}
