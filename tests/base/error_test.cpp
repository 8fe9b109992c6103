// Error values, their texts, the mayfail convention and the message format.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "os/thread.h"
#include "tests/support/capture.h"

namespace {


TEST(Error, DecodeTexts)
{
	// For class 3, type 22 the rows test both sides of the bounds: aux 2 and 131 have texts, 0 and
	// 132 fall back to the invalid text. In type 29 the sign of aux picks the sentence, so -9
	// reads as signal 9.
	struct {
		unsigned cls, type;
		int32_t aux;
		const char *text;
	} cases[] = {
		{ 3, 22, 2, "No such file or directory" },
		{ 3, 22, 131, "Memory page has hardware error" },
		{ 3, 22, 0, "invalid error code: 3, 22, 0" },
		{ 3, 22, 132, "invalid error code: 3, 22, 132" },
		{ 1, 6, 0, "Invalid operation" },
		{ 3, 24, 87, "OS/2 error: 87" },
		{ 2, 36, 5, "invalid error code: 2, 36, 5" },
		{ 1, 0, 0, "invalid error code: 1, 0, 0" },
		{ 3, 29, 3, "Subprocess returned an error: 3" },
		{ 3, 29, -9, "Subprocess terminated by a signal: 9" },
		{ 3, 32, 0, "Exit" },
		{ 3, 35, -1, "User error 3: -1" },
	};
	for (const auto &c : cases) {
		// The fields are set by hand because error_value_make ends the process for a type such as
		// 36, as FatalAndInternalExit127 expects.
		error_value e;
		e.error_class = (uint16_t)c.cls;
		e.error_type = (uint16_t)c.type;
		e.error_aux = c.aux;
		EXPECT_STREQ(error_decode(e), c.text) << c.cls << "," << c.type << "," << c.aux;
	}
	// errno texts come from the C runtime.
	EXPECT_STREQ(error_decode(error_value_make(3, ERROR_TYPE_SYSCALL_ERROR, 2)), strerror(2));
}

TEST(Error, FromErrno)
{
	// Known numbers become type 22 with a translated aux, so 39 gives 87. The others keep their
	// number under type 23, and so does 0, which is not treated as success. The table assumes
	// Linux errno numbering.
	struct {
		int errn;
		unsigned type;
		int32_t aux;
	} cases[] = {
		{ 1, 22, 1 }, { 14, 22, 14 }, { 15, 22, 37 }, { 26, 22, 35 }, { 35, 22, 39 }, { 36, 22, 113 },
		{ 37, 22, 38 }, { 38, 22, 36 }, { 39, 22, 87 }, { 61, 22, 109 }, { 62, 22, 40 }, { 63, 22, 86 },
		{ 64, 22, 110 }, { 66, 22, 112 }, { 0, 23, 0 }, { 67, 23, 67 }, { 200, 23, 200 },
	};
	for (const auto &c : cases) {
		error_value e = error_from_errno(3, c.errn);
		EXPECT_EQ(e.error_class, 3);
		EXPECT_EQ(e.error_type, c.type) << c.errn;
		EXPECT_EQ(e.error_aux, c.aux) << c.errn;
	}
}

TEST(Error, InitIgnoresSigpipe)
{
	// An ignored signal is inherited through fork and exec. Without this reset, SIG_IGN could be
	// found below even if error_init did nothing.
	signal(SIGPIPE, SIG_DFL);
	error_init();
	struct sigaction sa;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
	EXPECT_EQ(sa.sa_handler, SIG_IGN);
	error_done();
}

TEST(Error, TypeText)
{
	EXPECT_STREQ(error_type_text(1), "Unknown error");
	EXPECT_STREQ(error_type_text(35), "User error 3");
	EXPECT_EQ(error_type_text(0), nullptr);
	EXPECT_EQ(error_type_text(36), nullptr);
}

TEST(Error, MessageLinesEndInCrLf)
{
	struct {
		const char *format;
		const char *out;
	} cases[] = {
		{ "one\ntwo\n", "WARNING: one\r\ntwo\r\n" },
		{ "", "WARNING: " },
		{ "a", "WARNING: a\r\n" },
		{ "a\n\nb", "WARNING: a\r\n\r\nb\r\n" },
	};
	for (const auto &c : cases) {
		// The text is an argument of "%s", so line ends are converted after formatting, not just
		// in the format string.
		std::string out = capture_stderr([&] { warning("%s", c.format); });
		EXPECT_EQ(out, c.out);
	}
	EXPECT_EQ(capture_stderr([] { debug("x %d", 5); }), "DEBUG MESSAGE: x 5\r\n");
	EXPECT_EQ(capture_stderr([] { stderr_msg("plain"); }), "plain\r\n");
}

TEST(Error, LongMessageIsCut)
{
	std::string big(10000, 'x');
	std::string out = capture_stderr([&] { stderr_msg("%s", big.c_str()); });
	EXPECT_EQ(out, std::string(4095, 'x') + "\r\n");
}

TEST(Error, Mayfail)
{
	error_value stored = error_value_make(1, 1, 0);
	error_value e = error_value_make(2, ERROR_TYPE_OUT_OF_MEMORY, 7);
	std::string out = capture_stderr([&] {
		fatal_mayfail(e, MAYFAIL_SILENT, "not printed");
		fatal_mayfail(e, &stored, "not printed");
	});
	EXPECT_EQ(out, "");
	EXPECT_EQ(stored.error_class, 2);
	EXPECT_EQ(stored.error_type, ERROR_TYPE_OUT_OF_MEMORY);
	EXPECT_EQ(stored.error_aux, 7);

	error_value kept = error_value_make(1, 1, 0);
	// The warning variant prints even in the silent form, and returns. The third argument decides
	// only whether the error is stored as well.
	out = capture_stderr([&] { fatal_warning_mayfail(e, MAYFAIL_SILENT, "warned %d", 1); });
	EXPECT_EQ(out, "WARNING: warned 1\r\n");
	EXPECT_EQ(kept.error_type, 1);
	out = capture_stderr([&] { fatal_warning_mayfail(e, &kept, "warned %d", 2); });
	EXPECT_EQ(out, "WARNING: warned 2\r\n");
	EXPECT_EQ(kept.error_type, ERROR_TYPE_OUT_OF_MEMORY);
}

// Each thread decodes into its own buffer; threads without thread-local
// storage share the static one.
TEST(Error, DecodeBufferPerThread)
{
	thread_init();
	error_init_multithreaded();
	// Kept as a pointer, not a copy: the 4000 decodes in the workers would overwrite this text if
	// they shared the main thread's buffer.
	const char *main_text = error_decode(error_value_make(3, ERROR_TYPE_SUBPROCESS_ERROR, 1));
	struct result {
		const char *text;
		std::string copy;
	} results[4];
	thread_t t[4];
	for (int i = 0; i < 4; i++) {
		thread_spawn(&t[i], [](void *arg) {
			result *r = static_cast<result *>(arg);
			for (int k = 0; k < 1000; k++) {
				r->text = error_decode(error_value_make(3, ERROR_TYPE_SUBPROCESS_ERROR, k));
				r->copy = r->text;
				// A mismatch stops the worker with the wrong text still in copy, so the later
				// comparison with 999 fails.
				if (r->copy != "Subprocess returned an error: " + std::to_string(k))
					return;
			}
		}, &results[i], 0, nullptr);
	}
	for (int i = 0; i < 4; i++)
		thread_join(&t[i]);
	EXPECT_STREQ(main_text, "Subprocess returned an error: 1");
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(results[i].copy, "Subprocess returned an error: 999");
		// Only the address is compared, since the thread that owned the buffer has ended. Its text
		// was copied while it ran.
		EXPECT_NE(results[i].text, main_text);
	}
	std::string bare;
	std::thread([&] { bare = error_decode(error_value_make(3, ERROR_TYPE_OS2_ERROR, 5)); }).join();
	EXPECT_EQ(bare, "OS/2 error: 5");
	error_done_multithreaded();
}

TEST(ErrorDeathTest, FatalAndInternalExit127)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(fatal("bad %s", "thing"), testing::ExitedWithCode(127), "^FATAL ERROR: bad thing\r\n$");
	// The core dump notice follows the message, yet the process still ends with status 127 and not
	// by a signal.
	EXPECT_EXIT(internal("here.cpp:12", "broken %d", 3), testing::ExitedWithCode(127),
		"^INTERNAL ERROR at here.cpp:12: broken 3\r\n\nForcing core dump\n$");
	EXPECT_EXIT(fatal_mayfail(error_value_make(2, 2, 0), nullptr, "no memory"), testing::ExitedWithCode(127),
		"^FATAL ERROR: no memory\r\n$");
	EXPECT_EXIT(error_value_make(1, 36, 0), testing::ExitedWithCode(127), "invalid vesk error type 36");
}

TEST(ErrorDeathTest, FatalFromAnotherThread)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto run = [](bool is_internal) {
		std::thread t([is_internal] {
			if (is_internal)
				internal("t.cpp:1", "from a thread");
			fatal("from a thread");
		});
		t.join();
		// Reached only if the failing thread ended without taking the process along. Status 0 then
		// fails the test, which wants 127.
		_exit(0);
	};
	EXPECT_EXIT(run(false), testing::ExitedWithCode(127), "^FATAL ERROR: from a thread\r\n$");
	EXPECT_EXIT(run(true), testing::ExitedWithCode(127), "INTERNAL ERROR at t.cpp:1: from a thread\r\n");
}

// A second thread failing while the first one ends the process (here,
// while standard output drains) writes nothing: one message, whole.
TEST(ErrorDeathTest, OneMessageWhenTwoThreadsFail)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto run = [] {
		base_hooks.drain_output = [] {
			// The second thread may enter this hook too. The flag makes it return at once instead
			// of starting a third thread.
			static std::atomic<bool> once{false};
			if (once.exchange(true))
				return;
			// Detached because internal does not return, so a join here could block the first
			// thread for good. The sleep keeps that thread inside the drain while the second one
			// fails.
			std::thread([] { internal("t.cpp:2", "second"); }).detach();
			usleep(200000);
		};
		fatal("first");
	};
	EXPECT_EXIT(run(), testing::ExitedWithCode(127), "^FATAL ERROR: first\r\n$");
}

// Stdout written before the error is not lost.
TEST(ErrorDeathTest, FatalFlushesStdout)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	// Forked by hand because EXPECT_EXIT matches standard error, while this test has to read the
	// child's standard output.
	pid_t pid = fork();
	if (!pid) {
		dup2(pipefd[1], 1);
		close(pipefd[0]);
		// Without a newline the text stays in the stdio buffer, so it reaches the pipe only if
		// fatal flushes it.
		printf("pending output");
		fatal("stop");
	}
	// While the parent holds a write end, the read below would block forever if the child wrote
	// nothing.
	close(pipefd[1]);
	char buf[64] = {};
	ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
	close(pipefd[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "pending output");
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 127);
}

} // namespace
