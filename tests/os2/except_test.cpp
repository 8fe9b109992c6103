#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "os2/os2.h"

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

} // namespace
