// The profiler's reports: order, columns, the checkpoints left out, and the
// per-thread sample clock.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "exec/ipret.h"
#include "exec/opcode-name.h"
#include "io/profile.h"
#include "os/os.h"
#include "os/thread.h"
#include "tests/data/types_env.h"
#include "tests/support/capture.h"

namespace {

TEST(Profile, ReportsAreSortedWithTheirColumns)
{
	profiling = 1;
	profiling_escapes = 1;
	profile_init();
	// Functions: by milliseconds, then calls, then name bytes.
	profile_collect("b", 5, 2);
	// The numbers are milliseconds, then calls, both sorted ascending: zz with 1 ms leads despite
	// its 9 calls, while a and b tie on 5 and 2 and fall back to the name.
	profile_collect("a", 5, 2);
	profile_collect("long_function_name_over_thirty_columns", 5, 1);
	profile_collect("zz", 1, 9);
	// Escapes: by count, then name, line, opcode, position; never checkpoints.
	profile_escape_collect("f", 3, 0x10, 7, OPCODE_RETURN);
	// Positions compare as numbers although they print in hex: 0x4 comes before 0x1a, where a text
	// comparison would put "1a" first.
	profile_escape_collect("e", 3, 0x1a, 9, OPCODE_RETURN);
	profile_escape_collect("e", 3, 0x4, 9, OPCODE_RETURN);
	profile_escape_collect("e", 1, 0x8, 2, OPCODE_JMP + 2 * OPCODE_MODE_MULT);
	profile_escape_collect("g", 8, 0x20, 8, OPCODE_CHECKPOINT + 2 * OPCODE_MODE_MULT);
	std::string out = capture_stderr([] { profile_done(); });
	std::string ret = decode_opcode(OPCODE_RETURN, false), jmp = decode_opcode(OPCODE_JMP + 2 * OPCODE_MODE_MULT, false);
	std::string pad(29, ' ');
	// The name column is 30 wide, left-aligned for functions and right-aligned for escapes; a
	// longer name prints whole and pushes its numbers right.
	EXPECT_EQ(out, "DEBUG MESSAGE: zz                             1 9\r\n"
		       "DEBUG MESSAGE: long_function_name_over_thirty_columns 5 1\r\n"
		       "DEBUG MESSAGE: a                              5 2\r\n"
		       "DEBUG MESSAGE: b                              5 2\r\n"
		       "DEBUG MESSAGE: " + pad + "e:2      1          " + jmp + ",8\r\n"
		       "DEBUG MESSAGE: " + pad + "e:9      3          " + ret + ",4\r\n"
		       "DEBUG MESSAGE: " + pad + "e:9      3          " + ret + ",1a\r\n"
		       "DEBUG MESSAGE: " + pad + "f:7      3          " + ret + ",10\r\n");
	// The switches outlive this test, so they are cleared for whichever test runs next.
	profiling = 0;
	profiling_escapes = 0;
}

TEST(Profile, SampleCountsMillisecondsSinceTheLastSample)
{
	profiling = 1;
	profile_init();
	profile_unblock();
	usleep(30000);
	// 30000 microseconds are 30 ms; the sleep may run over, so only a lower bound holds.
	EXPECT_GE(profile_sample(), 30);
	std::string out = capture_stderr([] { profile_done(); });
	EXPECT_EQ(out, "");
	profiling = 0;
}

}
