// A test's work in a process of its own, started afresh rather than forked:
// a fork copies only the forking thread, and a lock that another thread of
// the runtime held at that moment (the allocator's, the sanitizer's) stays
// held for ever in the copy, whose first allocation then waits for ever.
// The test program runs again with only the current test and
// VESK_TEST_CHILD set to a role; the test, on reaching the work, sees the
// role, does the work and ends the process.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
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
