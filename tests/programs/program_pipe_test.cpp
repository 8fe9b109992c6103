// Whole programs through the real vesk on pipes made by the program: a spark
// feeds standard input into a pipe that the start function copies to standard
// output; console packets on handles that are no console.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

const char pipe_copy[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var w3 int32
  var hn int
  var out unknown
  var rd unknown
  var wr unknown
  var t int32
  var chunk int
  var data unknown
  var len int
  var k bool
  var result unknown
  Args
  Load_Const w0 ""
  Io 16 3 1 0 w1 rd wr w0
  Call 3 1 1 fn("start", producer) 1 wr t
  Load_Const hn int(1)
  Io 5 2 2 0 w2 out w1 hn
  Load_Const chunk int(65536)
  Label @next 0
  Io 9 2 3 0 w3 data w2 rd chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @write @done
  Jmp @done
  Label @write 0
  Call 2 1 3 fn("start", write_all) 1 w3 0 out 1 data w2
  Jmp @next
  Label @done 0
  Free k
  Free len
  Free data
  Free rd
  Free out
  Free t
  Free w2
  Free w3
  Load_Const result ""
  Return 1 result
end

function producer
  arg wr unknown
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var in unknown
  var chunk int
  var data unknown
  var len int
  var k bool
  Args wr
  Load_Const w0 ""
  Load_Const hn int(0)
  Io 5 2 2 0 w1 in w0 hn
  Load_Const chunk int(65536)
  Label @next 0
  Io 9 2 3 0 w2 data w1 in chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @write @done
  Jmp @done
  Label @write 0
  Call 2 1 3 fn("start", write_all) 1 w2 0 wr 1 data w1
  Jmp @next
  Label @done 0
  Free wr
  Free in
  Free data
  Free len
  Free k
  Free w1
  Return 1 w2
end
)";

// 10 MB of varied bytes go from one execution to another through the pipe
// and come out unchanged; the closed write end ends the reader's loop.
TEST(ProgramPipe, CarriesTenMegabytesBetweenTwoExecutions)
{
	std::string data(10u << 20, '\0');
	std::mt19937 gen(4321);
	for (size_t i = 0; i < data.size(); i += 4) {
		uint32_t v = gen();
		memcpy(&data[i], &v, 4);
	}
	program_options o;
	o.input = data;
	o.args = {"--threads=2"};
	program_result r = run_pcode_program(std::string(pipe_copy) + vasm_step_library, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.size(), data.size());
	EXPECT_TRUE(r.out == data) << "the bytes differ";
}

// Console packets on a pipe and on standard handles that are pipes are
// refused with "Invalid operation"; so is a draw stream that is malformed.
TEST(ProgramPipe, ConsolePacketsNeedAConsole)
{
	vasm_steps p;
	p.start();
	std::string rd = p.var("unknown"), wr = p.var("unknown");
	p.io(16, {rd, wr}, {}, {});
	std::string packet = p.var("unknown");
	p.io(14, {packet}, {rd}, {});
	p.show("ints32", "read pipe", packet);
	std::string end = p.text(std::string("\x01\0\0\0", 4));
	p.show("check", "draw pipe", p.io(15, {}, {wr, end}, {}));
	std::string in = p.var("unknown");
	p.io(5, {in}, {p.num(0)}, {});
	std::string packet2 = p.var("unknown");
	p.io(14, {packet2}, {in}, {});
	p.show("ints32", "read stdin", packet2);
	p.show("check", "draw stdout", p.io(15, {}, {p.out, end}, {}));
	program_result r = run_pcode_program(p.program());
	EXPECT_EQ(r.status, 0) << r.err;
	for (const char *l : {"read pipe: ERR Invalid operation", "draw pipe: ERR Invalid operation", "read stdin: ERR Invalid operation", "draw stdout: ERR Invalid operation"})
		EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
}

}
