// Output written to a non-blocking standard output pipe just before shut-down reaches a slow
// reader completely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "os/os.h"
#include "tests/support/runtime.h"

namespace {

constexpr size_t total = 300000;

char byte(size_t i)
{
	return (char)(i * 13 + i / 4096);
}

[[noreturn]] void child(int out)
{
	dup2(out, 1);
	close(out);
	runtime_up(RUNTIME_THREADS);
	os_handle *h = os_get_std_handle(1);
	if (h->type != OS_HANDLE_PIPE || !(h->flags & OS_O_NONBLOCK))
		_exit(3);
	std::string data(total, 0);
	for (size_t i = 0; i < total; i++)
		data[i] = byte(i);
	size_t sent = 0;
	while (sent < total) {
		int r = os_write(h, data.data() + sent, (int)(total - sent), MAYFAIL_SILENT);
		if (r == -1)
			_exit(4);
		if (r == -2)
			usleep(1000);
		else
			sent += (size_t)r;
	}
	runtime_down(); // the platform's shut-down drains the pipe
	_exit(0);
}

TEST(StandardHandles, OutputIsDrainedAtShutdown)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		close(p[0]);
		child(p[1]);
	}
	close(p[1]);
	std::string got;
	char buf[1000];
	ssize_t n;
	usleep(200000); // let the child fill the pipe and its ring, and start shutting down
	while ((n = read(p[0], buf, sizeof buf)) > 0) {
		got.append(buf, (size_t)n);
		if (got.size() % 50000 < sizeof buf)
			usleep(10000);
	}
	close(p[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	ASSERT_EQ(got.size(), total);
	size_t bad = 0;
	for (size_t i = 0; i < total; i++)
		bad += got[i] != byte(i);
	EXPECT_EQ(bad, 0u);
}

}
