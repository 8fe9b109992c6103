// Child processes and signal slots of the platform layer, with the wake-ups of
// their wait lists recorded instead of submitted to a scheduler.
#include "tests/os/os_env.h"
#include "tests/support/test_child.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/iomux.h"

namespace {


std::atomic<unsigned> wakes;

// Empties the list as a wake-up would and releases its mutex.
void record_wake(struct list *list, mutex *m, int)
{
	while (!list_is_empty(list))
		list_del(list->next);
	wakes++;
	mutex_unlock(m);
}

struct recorder {
	void (*saved)(struct list *, mutex *, int);
	recorder() : saved(os_hooks.iomux_wake_up) { os_hooks.iomux_wake_up = record_wake; }
	~recorder() { os_hooks.iomux_wake_up = saved; }
};

// Bounded wait on observable state.
template <typename F>
bool eventually(F done)
{
	for (int i = 0; i < 60000; i++) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return done();
}

const char *empty_env = "\0";

os_process *spawn_sh(const char *cmd, size_t n, os_handle **src, const int *dst, error_value *e = nullptr)
{
	char sh[] = "/bin/sh", c[] = "-c";
	std::string command = cmd;
	char *args[] = { sh, c, command.data(), nullptr };
	return os_proc_spawn(os_cwd, "/bin/sh", n, src, dst, args, empty_env, e);
}

// The child's status, waiting through the wait list when it is still running.
int wait_status(os_process *p)
{
	int status = 0;
	mutex *m;
	struct list entry;
	unsigned before = wakes;
	if (!os_proc_register_wait(p, &m, &entry, &status)) {
		EXPECT_TRUE(eventually([&] { return wakes != before; }));
		EXPECT_TRUE(os_proc_register_wait(p, &m, &entry, &status));
	}
	return status;
}

std::string read_all(os_handle *h)
{
	std::string s;
	char buf[256];
	int n;
	while ((n = os_read(h, buf, sizeof buf, nullptr)) > 0)
		s.append(buf, (size_t)n);
	return s;
}

TEST(Proc, StatusOfEndedChildren)
{
	recorder r;
	struct row {
		const char *cmd;
		int status;
	} rows[] = { { "exit 0", 0 }, { "exit 3", 3 }, { "exit 255", 255 }, { "kill -9 $$", -9 }, { "kill -TERM $$", -15 } };
	for (auto &c : rows) {
		os_process *p = spawn_sh(c.cmd, 0, nullptr, nullptr);
		ASSERT_NE(p, nullptr) << c.cmd;
		EXPECT_EQ(wait_status(p), c.status) << c.cmd;
		// Asked again after the end: at once, the same status.
		int again = 0;
		mutex *m;
		struct list entry;
		EXPECT_TRUE(os_proc_register_wait(p, &m, &entry, &again));
		EXPECT_EQ(again, c.status);
		os_proc_free_handle(p);
	}
}

// The child gets the pipe's write end under two numbers and nothing else: the
// parent reads both lines and then the end of the pipe. The shell's numbers
// are listed by a child of its own with nothing redirected, so the shell holds
// no descriptor of a pipeline or of a saved redirection meanwhile; and not as
// the last command, which the shell may run in its own process.
TEST(Proc, HandleMapAndNothingElse)
{
	recorder r;
	os_handle *pipe[2];
	ASSERT_TRUE(os_pipe(pipe, 0, nullptr));
	os_handle *src[] = { pipe[1], pipe[1] };
	int dst[] = { 1, 7 };
	os_process *p = spawn_sh("echo one; echo two >&7; ls /proc/$$/fd; echo three >&7", 2, src, dst);
	ASSERT_NE(p, nullptr);
	os_close(pipe[1]);
	EXPECT_EQ(read_all(pipe[0]), "one\ntwo\n1\n7\nthree\n");
	os_close(pipe[0]);
	EXPECT_EQ(wait_status(p), 0);
	os_proc_free_handle(p);
}

// Numbers that are each other's sources are swapped, not overwritten.
TEST(Proc, HandleMapPermutation)
{
	recorder r;
	os_handle *a[2], *b[2];
	ASSERT_TRUE(os_pipe(a, 0, nullptr));
	ASSERT_TRUE(os_pipe(b, 0, nullptr));
	// Whatever host numbers the write ends have, they go to each other's.
	int na = (int)os_handle_to_number(a[1]), nb = (int)os_handle_to_number(b[1]);
	os_handle *src[] = { a[1], b[1] };
	int dst[] = { nb, na };
	std::string cmd = "echo to-a >&" + std::to_string(nb) + "; echo to-b >&" + std::to_string(na);
	os_process *p = spawn_sh(cmd.c_str(), 2, src, dst);
	ASSERT_NE(p, nullptr);
	os_close(a[1]);
	os_close(b[1]);
	EXPECT_EQ(read_all(a[0]), "to-a\n");
	EXPECT_EQ(read_all(b[0]), "to-b\n");
	os_close(a[0]);
	os_close(b[0]);
	EXPECT_EQ(wait_status(p), 0);
	os_proc_free_handle(p);
}

// Freed while the child runs: the record stays until the child is reaped.
TEST(Proc, FreeBeforeTheEnd)
{
	recorder r;
	os_handle *pipe[2];
	ASSERT_TRUE(os_pipe(pipe, 0, nullptr));
	os_handle *src[] = { pipe[0] };
	int dst[] = { 0 };
	os_process *p = spawn_sh("read x", 1, src, dst);
	ASSERT_NE(p, nullptr);
	os_proc_free_handle(p);
	os_close(pipe[0]);
	os_close(pipe[1]); // the child sees the end of its input and ends
	// A later child is still reaped normally.
	os_process *q = spawn_sh("exit 5", 0, nullptr, nullptr);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(wait_status(q), 5);
	os_proc_free_handle(q);
}

TEST(Proc, SpawnErrors)
{
	os_handle *h = os_get_std_handle(1);
	struct row {
		const char *path;
		int dst;
		bool empty_args;
		unsigned cls, type;
	} rows[] = {
		{ "/bin/sh", 0, true, ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION },
		{ "/bin/sh", 0x8000, false, ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
		{ "/bin/sh", -1, false, ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
		{ "/nonexistent/program", 1, false, ERROR_CLASS_SYSTEM, 0 },
		{ "/tmp", 1, false, ERROR_CLASS_SYSTEM, 0 },
	};
	for (auto &c : rows) {
		char sh[] = "sh";
		char *args[] = { sh, nullptr };
		char *none[] = { nullptr };
		error_value e{};
		int dst[] = { c.dst };
		os_process *p = os_proc_spawn(os_cwd, c.path, 1, &h, dst, c.empty_args ? none : args, empty_env, &e);
		EXPECT_EQ(p, nullptr) << c.path << " " << c.dst;
		EXPECT_EQ(e.error_class, c.cls) << c.path << " " << c.dst;
		if (c.type) {
			EXPECT_EQ(e.error_type, c.type) << c.path << " " << c.dst;
		}
	}
}

// The environment block reaches the child as its whole environment.
TEST(Proc, Environment)
{
	recorder r;
	os_handle *pipe[2];
	ASSERT_TRUE(os_pipe(pipe, 0, nullptr));
	os_handle *src[] = { pipe[1] };
	int dst[] = { 1 };
	char sh[] = "/bin/sh", c[] = "-c", cmd[] = "echo \"$A|$B|$HOME\"";
	char *args[] = { sh, c, cmd, nullptr };
	static const char block[] = "A=1\0B=two words\0";
	os_process *p = os_proc_spawn(os_cwd, "/bin/sh", 1, src, dst, args, block, nullptr);
	ASSERT_NE(p, nullptr);
	os_close(pipe[1]);
	EXPECT_EQ(read_all(pipe[0]), "1|two words|\n");
	os_close(pipe[0]);
	EXPECT_EQ(wait_status(p), 0);
	os_proc_free_handle(p);
}

EXCEPTIONREPORTRECORD signal_report(ULONG n)
{
	EXCEPTIONREPORTRECORD r{};
	r.ExceptionNum = XCPT_SIGNAL;
	r.cParameters = 1;
	r.ExceptionInfo[0] = n;
	return r;
}

TEST(Signal, Slots)
{
	recorder r;
	uint32_t seq = 99;
	EXPECT_EQ(os_signal_handle("SIGHUP", &seq, nullptr), 0);
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(os_signal_seq(0), 0u);
	mutex *m;
	struct list entry;
	EXPECT_TRUE(os_signal_wait(0, 0, &m, &entry));
	EXPECT_EQ(entry.next, &entry) << "handle 0 waits on no list";

	int h = os_signal_handle("SIGTERM", &seq, nullptr);
	EXPECT_EQ(h, XCPT_SIGNAL_KILLPROC);
	EXPECT_EQ(os_signal_handle("SIGINT", &seq, nullptr), XCPT_SIGNAL_INTR);
	EXPECT_EQ(os_signal_handle("SIGBREAK", &seq, nullptr), XCPT_SIGNAL_BREAK);
	os_signal_unhandle(XCPT_SIGNAL_INTR);
	os_signal_unhandle(XCPT_SIGNAL_BREAK);

	uint32_t start = os_signal_seq(h);
	unsigned before = wakes;
	ASSERT_TRUE(os_signal_wait(h, start, &m, &entry));
	// Two deliveries: the published sequence moves by two.
	EXCEPTIONREPORTRECORD kill_request = signal_report(XCPT_SIGNAL_KILLPROC);
	EXPECT_EQ(os2_exception_handler(&kill_request, nullptr, nullptr, nullptr), XCPT_CONTINUE_EXECUTION);
	EXPECT_EQ(os2_exception_handler(&kill_request, nullptr, nullptr, nullptr), XCPT_CONTINUE_EXECUTION);
	EXPECT_TRUE(eventually([&] { return os_signal_seq(h) == start + 2; })) << os_signal_seq(h) - start;
	EXPECT_TRUE(eventually([&] { return wakes != before; }));
	EXPECT_FALSE(os_signal_wait(h, start, &m, &entry)) << "a delivery came since";

	// Unhandled slots and other exceptions are left to the next handler.
	EXCEPTIONREPORTRECORD other = signal_report(XCPT_SIGNAL_INTR);
	EXPECT_EQ(os2_exception_handler(&other, nullptr, nullptr, nullptr), XCPT_CONTINUE_SEARCH);
	other.ExceptionNum = 0xC0000005;
	EXPECT_EQ(os2_exception_handler(&other, nullptr, nullptr, nullptr), XCPT_CONTINUE_SEARCH);
	os_signal_unhandle(h);
	EXCEPTIONREPORTRECORD term = signal_report(XCPT_SIGNAL_KILLPROC);
	EXPECT_EQ(os2_exception_handler(&term, nullptr, nullptr, nullptr), XCPT_CONTINUE_SEARCH);
	os_signal_unhandle(0);
}

TEST(SignalDeathTest, UnhandleUnderflow)
{
	EXPECT_EXIT_SPAWNED(os_signal_unhandle(XCPT_SIGNAL_INTR), ::testing::ExitedWithCode(127), "os_signal_unhandle: refcount underflow");
}

} // namespace
