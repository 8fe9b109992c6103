// Exception handlers over signals: delivery to the handlers, termination,
// and its deferral by must-complete sections.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include "os2/os2.h"
#include "os2/os2int.h"

namespace {

std::atomic<int> seen[5];
ULONG answer;
EXCEPTIONREGISTRATIONRECORD child_registration;

ULONG counting_handler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *, void *, void *)
{
	if (report->ExceptionNum == XCPT_SIGNAL && report->ExceptionInfo[0] < 5)
		seen[report->ExceptionInfo[0]]++;
	return answer;
}

TEST(ExceptionHandler, SignalsReachTheHandler)
{
	EXCEPTIONREGISTRATIONRECORD reg = { nullptr, counting_handler };
	answer = XCPT_CONTINUE_EXECUTION;
	ASSERT_EQ(DosSetExceptionHandler(&reg), 0u);
	struct Case {
		int sig;
		ULONG info;
	} cases[] = { { SIGINT, XCPT_SIGNAL_INTR }, { SIGTERM, XCPT_SIGNAL_KILLPROC }, { SIGQUIT, XCPT_SIGNAL_BREAK } };
	for (const Case &c : cases) {
		int before = seen[c.info];
		raise(c.sig);
		EXPECT_EQ(seen[c.info].load(), before + 1) << c.sig;
	}
	raise(SIGPIPE); // ignored
	EXPECT_EQ(DosUnsetExceptionHandler(&reg), 0u);
	EXPECT_EQ(DosUnsetExceptionHandler(&reg), (APIRET)ERROR_INVALID_PARAMETER);
}

TEST(ExceptionHandler, ContinueSearchTerminates)
{
	EXPECT_EXIT(
		{
			child_registration.ExceptionHandler = counting_handler;
			answer = XCPT_CONTINUE_SEARCH;
			DosSetExceptionHandler(&child_registration);
			raise(SIGTERM);
			_exit(0);
		},
		::testing::KilledBySignal(SIGTERM), "");
}

TEST(ExceptionHandler, MustCompleteDefersTermination)
{
	EXPECT_EXIT(
		{
			child_registration.ExceptionHandler = counting_handler;
			answer = XCPT_CONTINUE_SEARCH;
			DosSetExceptionHandler(&child_registration);
			ULONG n;
			DosEnterMustComplete(&n);
			DosEnterMustComplete(&n);
			raise(SIGINT);
			raise(SIGTERM);
			DosExitMustComplete(&n);
			fputs("inside the section\n", stderr);
			DosExitMustComplete(&n);
			fputs("after the section\n", stderr);
			_exit(0);
		},
		::testing::KilledBySignal(SIGINT), "inside the section\n$");
}

// A user-mode emulator may add a line of its own about the signal.
#define EMULATOR_NOTE "(qemu: [^\n]*\n)?$"

void no_core_file(void)
{
	rlimit none = { 0, 0 };
	setrlimit(RLIMIT_CORE, &none);
}

// A signal sent from outside that ends the process waits for the
// must-complete section like SIGINT; one the thread raises itself (a fault,
// abort) ends it at once. Either way the process ends by that signal.
TEST(ExceptionHandler, EndingSignalsEndTheProcessAsTheyWould)
{
	EXPECT_EXIT(
		{
			no_core_file();
			os2_route_signals();
			ULONG n;
			DosEnterMustComplete(&n);
			kill(getpid(), SIGHUP);
			// The signal thread takes it and leaves it for the section's end.
			while (!(__atomic_load_n(&os2_must_complete_word, __ATOMIC_SEQ_CST) >> 16))
				sched_yield();
			fputs("inside the section\n", stderr);
			DosExitMustComplete(&n);
			fputs("after the section\n", stderr);
			_exit(0);
		},
		::testing::KilledBySignal(SIGHUP), "inside the section\n$");
	for (int sig : {SIGSEGV, SIGABRT}) {
#ifdef __SANITIZE_ADDRESS__
		if (sig == SIGSEGV)
			continue; // the sanitizer keeps it for its own reports
#endif
		EXPECT_EXIT(
			{
				no_core_file();
				os2_route_signals();
				ULONG n;
				DosEnterMustComplete(&n);
				raise(sig);
				fputs("inside the section\n", stderr);
				_exit(0);
			},
			::testing::KilledBySignal(sig), "^" EMULATOR_NOTE)
			<< sig;
	}
}

// A write past the file size limit fails like one on a full disk: the
// process goes on (and a writer can remove what it began).
[[noreturn]] void write_past_the_limit(void)
{
	child_registration.ExceptionHandler = counting_handler;
	answer = XCPT_CONTINUE_SEARCH;
	DosSetExceptionHandler(&child_registration);
	no_core_file();
	rlimit limit = { 16, 16 };
	setrlimit(RLIMIT_FSIZE, &limit);
	FILE *f = tmpfile();
	char bytes[64] = {};
	ssize_t first = write(fileno(f), bytes, sizeof bytes);
	ssize_t second = write(fileno(f), bytes, sizeof bytes);
	int err = errno;
	fprintf(stderr, "%d %d %s\n", (int)first, (int)second, err == EFBIG ? "EFBIG" : "other");
	_exit(0);
}

TEST(ExceptionHandler, WritePastTheFileSizeLimitFails)
{
	EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "^16 -1 EFBIG\n$");
}

} // namespace
