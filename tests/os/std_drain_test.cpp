// Output written to a non-blocking standard output pipe reaches its reader: completely, however
// slow the reader, at shut-down; when a fatal error ends the process, once the writes have
// accepted it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/addrlock.h"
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

// A fatal error's wait for the standard output, seen from the child: `started` gets a byte when it
// begins.
int drain_started = -1;
void (*platform_drain)(void);

void signalled_drain(void)
{
	char c = 1;
	if (write(drain_started, &c, 1) != 1)
		_exit(5);
	platform_drain();
}

// Fills the pipe on standard output, so that the write thread can pass on nothing more until the
// reader reads; then "Hello\n" goes into the handle's ring and the child ends with a fatal error,
// holding the handle's lock when `locked`.
[[noreturn]] void fatal_child(int out, int started, bool locked)
{
	dup2(out, 1);
	close(out);
	fcntl(1, F_SETFL, O_NONBLOCK);
	char fill[4096];
	memset(fill, 'f', sizeof fill);
	while (write(1, fill, sizeof fill) > 0)
		;
	while (write(1, fill, 1) > 0)
		;
	fcntl(1, F_SETFL, 0);
	int null = open("/dev/null", O_WRONLY);
	dup2(null, 2); // the message is no part of the test's output
	close(null);
	runtime_up(RUNTIME_THREADS);
	os_handle *h = os_get_std_handle(1);
	if (h->type != OS_HANDLE_PIPE || !(h->flags & OS_O_NONBLOCK))
		_exit(3);
	drain_started = started;
	platform_drain = base_hooks.drain_output;
	base_hooks.drain_output = signalled_drain;
	if (os_write(h, "Hello\n", 6, MAYFAIL_SILENT) != 6)
		_exit(4);
	if (locked)
		address_lock(h, 0);
	fatal("the run fails");
}

struct fatal_run {
	int status = -1;
	bool drain_started = false;
	std::string out;
};

// Runs fatal_child; the reader reads only once the child's wait has begun (or the child has ended
// without one), or only after the child has ended when `reader_waits`.
fatal_run run_fatal_child(bool locked, bool reader_waits)
{
	fatal_run r;
	int p[2], s[2];
	if (pipe(p) || pipe(s))
		return r;
	pid_t pid = fork();
	if (pid < 0)
		return r;
	if (!pid) {
		close(p[0]);
		close(s[0]);
		fatal_child(p[1], s[1], locked);
	}
	close(p[1]);
	close(s[1]);
	int status = 0;
	if (reader_waits)
		waitpid(pid, &status, 0);
	char c;
	r.drain_started = read(s[0], &c, 1) == 1;
	close(s[0]);
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		r.out.append(buf, (size_t)n);
	close(p[0]);
	if (!reader_waits)
		waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

// The reader starts only once the fatal error waits, so "Hello" can leave the ring only during the
// wait: without the wait it is lost every time.
TEST(StandardHandles, OutputIsDrainedAtAFatalError)
{
	fatal_run r = run_fatal_child(false, false);
	EXPECT_EQ(r.status, 127);
	EXPECT_TRUE(r.drain_started);
	ASSERT_GE(r.out.size(), 6u);
	EXPECT_EQ(r.out.substr(r.out.size() - 6), "Hello\n");
	EXPECT_EQ(r.out.find_first_not_of('f'), r.out.size() - 6);
}

// The wait is bounded: a reader that never reads, and a fatal error raised with the handle's lock
// held, still let the process end, with the fatal error's status.
TEST(StandardHandles, AFatalErrorsWaitForOutputIsBounded)
{
	for (bool locked : {false, true}) {
		SCOPED_TRACE(locked ? "with the handle's lock held" : "without a lock");
		fatal_run r = run_fatal_child(locked, true);
		EXPECT_EQ(r.status, 127);
		EXPECT_TRUE(r.drain_started);
	}
}

}
