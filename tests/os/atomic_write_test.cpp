#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <pthread.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os/os.h"
#include "os2/os2.h"
#include "tests/os/os_env.h"
#include "tests/support/helpers.h"

namespace {

TEST(AtomicWrite, KilledWriterLeavesOldOrNewContents)
{
	std::string dir = os_test_dir("killed");
	const std::string a(300000, 'a'), b(200000, 'b');
	ASSERT_TRUE(os_write_atomic(os_path(dir).c_str(), "data", a.data(), a.size(), nullptr));
	std::mt19937 rng(12345);
	int seen_a = 0, seen_b = 0;
	for (int round = 0; round < 40; round++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (!pid) {
			for (unsigned i = 0;; i++) {
				const std::string &s = (i + (unsigned)round) % 2 ? b : a;
				if (!os_write_atomic(os_path(dir).c_str(), "data", s.data(), s.size(), MAYFAIL_SILENT))
					_exit(1);
			}
		}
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

void *take_signals(void *)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	for (;;)
		pause();
	return nullptr;
}

// SIGTERM through the runtime's handler while the writer is inside the write:
// termination waits for the write to finish, so the run ends by the signal
// with the old or the new contents and no temporary file left behind (which a
// kill in the middle leaves).
TEST(AtomicWrite, TerminationWaitsForTheWrite)
{
	std::string dir = os_test_dir("term");
	const std::string a(8u << 20, 'a'), b(6u << 20, 'b');
	ASSERT_TRUE(os_write_atomic(os_path(dir).c_str(), "data", a.data(), a.size(), nullptr));
	std::mt19937 rng(54321);
	for (int round = 0; round < 20; round++) {
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (!pid) {
			close(ready[0]);
			// The handler as start-up installs it, taken as in the runtime by a
			// thread of its own while this one (which blocks the signal) writes.
			EXCEPTIONREGISTRATIONRECORD reg = {};
			reg.ExceptionHandler = os2_exception_handler;
			if (DosSetExceptionHandler(&reg))
				_exit(2);
			pthread_t catcher;
			if (pthread_create(&catcher, nullptr, take_signals, nullptr))
				_exit(2);
			for (unsigned i = 0;; i++) {
				const std::string &s = (i + (unsigned)round) % 2 ? b : a;
				if (!os_write_atomic(os_path(dir).c_str(), "data", s.data(), s.size(), MAYFAIL_SILENT))
					_exit(1);
				if (!i && write(ready[1], "r", 1) != 1)
					_exit(3);
			}
		}
		close(ready[1]);
		char c;
		ASSERT_EQ(read(ready[0], &c, 1), 1) << "the writer did not start";
		close(ready[0]);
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

}
