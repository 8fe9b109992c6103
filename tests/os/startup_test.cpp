/*
 * Runs the built program in a forked child with some of descriptors 0 to 2 closed, and checks that
 * it exits with 0 when all three are open and 127 otherwise.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs vesk on a program file with the given standard handles closed.
int run_with_closed(std::initializer_list<int> closed)
{
	std::string prog = std::string(testing::TempDir()) + "startup_prog.vesk";
	FILE *f = fopen(prog.c_str(), "w");
	fputs("# nothing\n", f);
	fclose(f);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		for (int fd = 0; fd < 3; fd++)
			dup2(null, fd);
		close(null);
		for (int fd : closed)
			close(fd);
		execl(VESK_BINARY, VESK_BINARY, "--nosave", prog.c_str(), (char *)nullptr);
		// Reached only when execl fails; 126 differs from both expected codes.
		_exit(126);
	}
	int status;
	waitpid(pid, &status, 0);
	// A child killed by a signal gives -1, which no case expects.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Startup, FewerThanThreeStandardHandlesExit127)
{
	EXPECT_EQ(run_with_closed({}), 0);
	EXPECT_EQ(run_with_closed({2}), 127);
	EXPECT_EQ(run_with_closed({0}), 127);
	EXPECT_EQ(run_with_closed({1, 2}), 127);
}

}
