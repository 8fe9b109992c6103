// Whole programs with the code generator: functions compile on a worker when
// the interpreter first reaches a checkpoint and then run as machine code
// between checkpoints, handing each instruction that has no generator yet back
// to the interpreter. Every run is compared with the interpreted one.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/programs/program_sources.h"
#include "tests/support/program.h"

namespace {

// spin loops for ever as a spark; main counts to n and exits with status 7.
// On one worker, main finishes only when a tick takes the worker away from
// the spark, whose loop runs through compiled code at every checkpoint: one
// with a single integer, and one whose integers fill EBX, ESI, EDI and ECX
// (its tick test goes through EAX alone).
const std::string spinning_main = R"(module "start"
function main
  var n int
  var s int
  var k bool
  var code int
  var msg unknown
  Args
  Load_Const n int(0)
  Call 3 1 1 fn("start", spin) 0 n s
  Label @loop 0
  Checkpoint
  BinaryConstOp add n 0 n int(1)
  BinaryConstOp less k 0 n int(30000)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const code int(7)
  Array_String msg "counted"
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

const char *spin_one = R"(
function spin
  arg n int
  Args n
  Label @again 0
  Checkpoint
  BinaryConstOp add n 0 n int(1)
  Jmp @again
  Return 1 n
end
)";

const char *spin_four = R"(
function spin
  arg n int
  var a int
  var b int
  var c int
  var d int
  Args n
  Load_Const a int(0)
  Load_Const b int(0)
  Load_Const c int(0)
  Load_Const d int(0)
  Label @again 0
  Checkpoint
  BinaryConstOp add a 0 a int(1)
  BinaryConstOp and a 0 a int(1023)
  BinaryOp add b 0 b 0 a
  BinaryConstOp and b 0 b int(1023)
  BinaryOp xor c 0 c 0 b
  BinaryOp xor d 0 d 0 c
  Jmp @again
  Return 1 n
end
)";

TEST(ProgramCodegen, TicksSwitchAwayFromASparkLoopingThroughCompiledCode)
{
	for (const char *spin : {spin_one, spin_four})
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			program_options o;
			o.args = {threads};
			o.timeout_seconds = 120;
			program_result r = run_pcode_program(spinning_main + spin, o);
			EXPECT_EQ(r.status, 7) << threads << r.err;
			EXPECT_EQ(r.err, "counted\r\n") << threads;
		}
}

// main loops, then calls quotient (a, b) and exits with its result, or
// with the exception it gives.
std::string divide_program(int divisor)
{
	return R"(module "start"
function main
  var a int
  var b int
  var q int
  var i int
  var k bool
  var msg unknown
  Args
  Load_Const a int(1000)
  Load_Const b int()" + std::to_string(divisor) + R"()
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(50)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 2 fn("start", quotient) 0 a 0 b q
  UnaryOp is_exception k 0 q
  Jmp_False k @fine @fine
  Copy_Boxing msg 1 q
  Return 1 msg
  Label @fine 0
  Array_String msg ""
  Io 92 0 2 0 q msg
  Return 1 msg
end

function quotient
  arg a int
  arg b int
  var q int
  var r int
  Args a b
  Checkpoint
  BinaryOp divide_int q 0 a 0 b
  BinaryConstOp add r 0 q int(3)
  Free q
  Return 1 r
end
)";
}

TEST(ProgramCodegen, ExceptionsOfCompiledFunctionsReachTheirCallers)
{
	program_result r = run_pcode_program(divide_program(100));
	EXPECT_EQ(r.status, 13) << r.err;
	// Division by zero: the exception travels through the addition, the
	// return and the caller's loop to the exit operation.
	r = run_pcode_program(divide_program(0));
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_EQ(r.err.find("exception: "), 0u) << r.err;
}

TEST(ProgramCodegen, ExamplesRunCompiled)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads, "15"};
		program_result r = run_pcode_program(example("fib.vasm"), o);
		EXPECT_EQ(r.status, 0) << threads << r.err;
		EXPECT_EQ(r.out, "610\n") << threads;
	}
}

// Runs in a fresh current directory, where dump.s is written.
struct in_temp_dir {
	std::string dir, old;
	in_temp_dir()
	{
		char buf[PATH_MAX];
		old = getcwd(buf, sizeof buf) ? buf : ".";
		dir = pcd_temp_dir();
		EXPECT_EQ(chdir(dir.c_str()), 0);
	}
	~in_temp_dir()
	{
		EXPECT_EQ(chdir(old.c_str()), 0);
		pcd_remove_tree(dir);
	}
	std::string read(const char *name) const
	{
		return slurp(dir + "/" + name);
	}
};

TEST(ProgramCodegen, DumpCodeWritesTheStubsAndTheCompiledFunctions)
{
	struct row {
		std::vector<std::string> args;
		std::vector<std::string> present, absent;
	} rows[] = {
		{{"--dump-code"}, {"_0_:", "_1_:", "_main:", "_quotient:"}, {}},
		{{"--dump-code=quotient"}, {"_0_:", "_1_:", "_2_quotient:"}, {"_main:"}},
		// Nothing is compiled, but the stubs are.
		{{"--dump-code", "--chicken=cg"}, {"_0_:", "_1_:"}, {"_main:", "_quotient:"}},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.args[0] + (w.args.size() > 1 ? " " + w.args[1] : ""));
		in_temp_dir d;
		program_options o;
		o.args = w.args;
		o.modes = program_options::COMPILED;
		program_result r = run_pcode_program(divide_program(100), o);
		EXPECT_EQ(r.status, 13) << r.err;
		std::string dump = d.read("dump.s");
		for (const std::string &p : w.present)
			EXPECT_NE(dump.find(p), std::string::npos) << p << "\n" << dump;
		for (const std::string &a : w.absent)
			EXPECT_EQ(dump.find(a), std::string::npos) << a;
		if (!system("as --version > /dev/null 2>&1")) {
			std::string cmd = "as --32 -o " + d.dir + "/dump.o " + d.dir + "/dump.s";
			EXPECT_EQ(system(cmd.c_str()), 0) << dump;
		}
	}
}

}
