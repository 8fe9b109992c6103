// Whole programs through the real vesk: start, exit status, standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/program.h"

namespace {

std::string example(const char *name)
{
	std::ifstream f(std::string(VESK_SOURCE_DIR) + "/examples/" + name);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// A start function that exits through the exit operation with the given
// value and message.
std::string exit_program(long long value, const char *message)
{
	// The message is pasted between quotes without escaping, so it must hold no quote or backslash
	// of its own.
	return std::string("module \"start\"\nfunction main\n  var code int\n  var msg unknown\n  Args\n  Load_Const code int(") +
	       std::to_string(value) + ")\n  Array_String msg \"" + message + "\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\nend\n";
}

TEST(Program, EmptyOptionExitsZero)
{
	// This main returns without the exit operation, so status 0 here comes from a plain return.
	program_result r = run_pcode_program("module \"start\"\nfunction main\n  var r unknown\n  Args\n  Load_Const r \"\"\n  Return 1 r\nend\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

TEST(Program, HelloWorldOnOneAndEightThreads)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads};
		program_result r = run_pcode_program(example("hello.vasm"), o);
		EXPECT_EQ(r.status, 0) << threads << r.err;
		EXPECT_EQ(r.out, "Hello, world\n") << threads;
	}
}

TEST(Program, ExitStatusFromTheExitOperation)
{
	// Values 0 to 255 come back unchanged. 256 and -1 must give 64, not their low eight bits,
	// which would be 0 and 255 and look like ordinary exits.
	struct row {
		long long value;
		const char *message;
		int status;
		// Expected standard error in full: a message gains "\r\n", while an empty one prints
		// nothing, not even a line end.
		const char *err;
	} rows[] = {
		{0, "", 0, ""},
		{3, "", 3, ""},
		{255, "", 255, ""},
		{256, "", 64, ""},
		{-1, "", 64, ""},
		{5, "bye", 5, "bye\r\n"},
	};
	for (auto &r : rows) {
		program_result p = run_pcode_program(exit_program(r.value, r.message));
		EXPECT_EQ(p.status, r.status) << r.value << p.err;
		EXPECT_EQ(p.err, r.err) << r.value;
	}
}

}
