#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "os/os.h"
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

}
