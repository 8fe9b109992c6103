// Whole programs that build strings by appending literals: the bytes go
// into the array in place while it has room, the join grows it when it is
// full, a shared array is never written, and literals of every length (odd,
// past a vector, past the inline copy) arrive whole; run compiled and
// interpreted (the program support compares the two runs), also on an
// emulated processor without AVX and with the tick firing all the time,
// against the text computed here.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vasm_library.h"
#include "tests/support/program.h"

namespace {

const std::string long_literal(150, 'L');

// say (world, handle, text): the text and a newline; print: an int.
const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print + R"(
function say
  arg w int32
  arg h unknown
  arg s unknown
  var nl unknown
  var line unknown
  var r int32
  Args w h s
  Array_String nl "\n"
  Array_Append line 1 s 1 nl
  Call 2 1 3 fn("start", write_all) 1 w 1 h 1 line r
  Return 1 r
end
)";

// n steps; each appends "ab", then "xyz" every third step, the 150-byte
// literal every 40th, and one letter; at step n / 2 a copy of the text is
// kept (the next append must not change it).
std::string program(int n)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var text unknown
  var keep unknown
  var lit unknown
  var i int
  var d int
  var c uint8
  var k bool
  var len int
  var r unknown
  Args
  Load_Const w1 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w0 out w1 hn
  Array_String text ""
  Array_String keep ""
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Array_String lit "ab"
  Array_Append text 1 text 1 lit
  BinaryConstOp modulo d 0 i int(3)
  BinaryConstOp equal k 0 d int(0)
  Jmp_False k @no3 @no3
  Array_String lit "xyz"
  Array_Append text 1 text 1 lit
  Label @no3 0
  BinaryConstOp modulo d 0 i int(40)
  BinaryConstOp equal k 0 d int(39)
  Jmp_False k @no150 @no150
  Array_String lit ")") + long_literal + R"("
  Array_Append text 1 text 1 lit
  Label @no150 0
  BinaryConstOp equal k 0 i int()" + std::to_string(n / 2) + R"()
  Jmp_False k @nokeep @nokeep
  Free keep
  Copy keep 0 text
  Label @nokeep 0
  BinaryConstOp modulo d 0 i int(26)
  BinaryConstOp add d 0 d int(97)
  UnaryOp from_int c 0 d
  Array_Append_One text 1 text 0 c
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Array_Len len text 0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 len w1
  Array_Len len keep 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 len w0
  Call 2 1 3 fn("start", say) 1 w0 0 out 1 keep w1
  Call 2 1 3 fn("start", say) 1 w1 0 out 1 text w0
  Free out
  Free w0
  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string expected(int n)
{
	std::string text, keep;
	for (int i = 0; i < n; i++) {
		text += "ab";
		if (i % 3 == 0)
			text += "xyz";
		if (i % 40 == 39)
			text += long_literal;
		if (i == n / 2)
			keep = text;
		text += (char)('a' + i % 26);
	}
	return std::to_string(text.size()) + "\n" + std::to_string(keep.size()) + "\n" + keep + "\n" + text + "\n";
}

TEST(ProgramCgString, LiteralsAppendedInPlaceAndAcrossGrowth)
{
	for (int n : {1, 7, 700})
		for (const char *cpu : {"", "max,-avx,-avx2,-fma,-f16c"})
			for (bool tick : {false, true}) {
				SCOPED_TRACE(std::to_string(n) + " " + cpu + (tick ? " --tick=1" : ""));
				program_options o;
				if (*cpu)
					o.env.push_back(std::string("QEMU_CPU=") + cpu);
				if (tick)
					o.args = {"--tick=1"};
				program_result r = run_pcode_program(program(n), o);
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.out, expected(n)) << r.err;
			}
}

} // namespace
