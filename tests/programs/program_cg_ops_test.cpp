// Whole programs through the jumps, the exception test and the system
// property: a loop whose every third division fails, counted with
// OPCODE_IS_EXCEPTION, and a sum of property answers. The run must agree
// with the expected counts (and, where the support runs both, compiled with
// interpreted).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program.h"

namespace {

// Exits with 0 when both counts are right, 1 or 2 when one is wrong.
const char *program = R"(module "start"
function main
  var i int
  var k bool
  var t int
  var one int
  var q int
  var e bool
  var ex int
  var n int
  var p int
  var ps int
  var code int
  var msg unknown
  Args
  Load_Const i int(0)
  Load_Const ex int(0)
  Load_Const ps int(0)
  Load_Const one int(1)
  Label @loop 0
  Checkpoint
  BinaryConstOp modulo t 0 i int(3)
  BinaryOp divide_int q 0 one 0 t
  UnaryOp is_exception e 0 q
  Free q
  Jmp_False e @fine @fine
  BinaryConstOp add ex 0 ex int(1)
  Label @fine 0
  BinaryConstOp modulo n 0 i int(2)
  BinaryConstOp multiply n 0 n int(7)
  BinaryConstOp add n 0 n int(1)
  UnaryOp system_property p 0 n
  BinaryOp add ps 0 ps 0 p
  Load_Const n int(1000)
  UnaryOp system_property p 0 n
  BinaryOp add ps 0 ps 0 p
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(300)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const code int(1)
  BinaryConstOp equal k 0 ex int(100)
  Jmp_False k @exit @exit
  Load_Const code int(2)
  BinaryConstOp equal k 0 ps int(750)
  Jmp_False k @exit @exit
  Load_Const code int(0)
  Label @exit 0
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

TEST(ProgramCgOps, ExceptionTestsPropertiesAndLoops)
{
	// Properties 1 and 8 answer 3 and 4, an unknown one -1; one division in
	// three is by zero.
	for (const char *threads : {"--threads=1", "--threads=4"}) {
		program_options o;
		o.args = {threads};
		o.timeout_seconds = 120;
		program_result r = run_pcode_program(program, o);
		EXPECT_EQ(r.status, 0) << threads << "\n" << r.err;
	}
}

} // namespace
