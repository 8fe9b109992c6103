// Damaged pcode that the translator and the verifier of translated code
// refuse before it runs, compiled and interpreted alike ("pcode is damaged",
// status 127), and damage that gets one defined meaning in both modes.
#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

// The program exits with the status its last value gives.
const char *exit_with_c = R"(
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end
)";

TEST(ProgramVerify, DamagedDeclarationsAndCallsAreRefused)
{
	struct row {
		const char *what, *body, *message;
	} rows[] = {
		{"two arguments declared in one slot", R"(
function main
  var a unknown
  var b unknown
  var r unknown
  Args
  Array_String a "x"
  Array_String b "y"
  Call 2 1 2 fn("start", two) 1 a 1 b r
  Return 1 r
end
function two
  arg x unknown
  arg y unknown slot=0
  var r unknown
  Args x y
  Free x
  Load_Const r ""
  Return 1 r
end
)", "argument 1 shares its slot with another argument"},
		// The call never runs: its arity is checked all the same.
		{"a call passing too few arguments on a path never taken", R"(
function main
  var n int
  var k bool
  var r unknown
  var q unknown
  Args
  Load_Const n int(0)
  BinaryConstOp equal k 0 n int(1)
  Jmp_False k @skip @skip
  Array_String q "x"
  Call 2 1 1 fn("start", two) 1 q r
  Free r
  Label @skip 0
  Free k
  Load_Const r ""
  Return 1 r
end
function two
  arg x unknown
  arg y unknown
  var r unknown
  Args x y
  Free x
  Free y
  Load_Const r ""
  Return 1 r
end
)", "a call of two passes 1 arguments and takes 1 results; the function has 2 and 1"},
		// A freed flat variable that held a box (a call's exception)
		// holds nothing: reading it is damage, not a value.
		{"a flat result read after its release", R"(
function main
  var n int
  var z int
  var a unknown
  var c int
  var msg unknown
  Args
  Load_Const n int(4)
  Load_Const z int(1)
  Array_Fill a 0 z n
  Call_Indirect 2 1 1 0 a 0 n c
  Free c
  Free n
  Free z
)", "reads variable 3, which may be unwritten or released there"},
		// Record_Create takes the record's definition from the slot's type,
		// which the last variable declared in the slot sets.
		{"a record variable sharing its slot with one of another type", R"(
function main
  type P record fn("start", pair)
  var a int32
  var p P
  var q unknown slot=1
  var r unknown
  Args
  Load_Const a int(1)
  Record_Create p 1 0 a
  Free p
  Load_Const r ""
  Return 1 r
end
record pair
  var a int32
  Record_Entry a -1 0
end
)", "variable 1 of type 19 shares its slot with a variable of type 18"},
		// Two record types, two definitions: the slot's says which fields
		// the record created there has.
		{"record variables of two definitions sharing a slot", R"(
function main
  type P record fn("start", pair)
  type S record fn("start", single)
  var a int32
  var p P
  var q S slot=1
  var r unknown
  Args
  Load_Const a int(1)
  Record_Create p 2 0 a 0 a
  Free p
  Load_Const r ""
  Return 1 r
end
record pair
  var a int32
  var b int32
  Record_Entry a -1 0
  Record_Entry b -1 1
end
record single
  var a int32
  Record_Entry a -1 0
end
)", "variable 1 of type 19 shares its slot with a variable of type 19"},
		// An array written into one of its own elements would hold itself.
		{"an array written into its own element", R"(
function main
  var x int
  var b unknown
  var p unknown
  var i int
  var r unknown
  Args
  Load_Const x int(5)
  Copy_Boxing b 0 x
  Array_Create p 1 0 unknown 0 1 b
  Load_Const i int(0)
  Structured_Write 1 p 1 p 1 p 3 i unknown 0
  Free i
  Free x
  Load_Const r ""
  Return 1 r
end
)", "the value written is in the slot written into"},
		{"a structured write at an index never written", R"(
function main
  var x int
  var b unknown
  var p unknown
  var i int
  var r unknown
  Args
  Load_Const x int(5)
  Copy_Boxing b 0 x
  Array_Create p 1 0 unknown 0 0 b
  Structured_Write 1 p 1 p 1 b 3 i unknown 0
  Free p
  Free x
  Load_Const r ""
  Return 1 r
end
)", "reads variable 3, which may be unwritten or released there"},
		// A moved value leaves its slot to no variable: a long integer
		// moved out leaves only its pointer's bits behind.
		{"a variable read after a variable in its slot was moved", R"(
function main
  var a int
  var b int
  var t int slot=0
  var c int
  var msg unknown
  Args
  Load_Const a int(0x123456789abcdef0123)
  Copy b 1 a
  Copy c 0 t
  Free b
)", "reads variable 2, which may be unwritten or released there"},
		// A compare fused with the jump that tests it stores no bool in
		// generated code: the flag is gone after the jump.
		{"a fused compare's result read after its jump", R"(
function main
  var n int
  var k bool
  var c int
  var msg unknown
  Args
  Load_Const n int(5)
  BinaryConstOp greater k 256 n int(3)
  Jmp_False k @a @a
  Label @a 0
  Jmp_False k @b @b
  Label @b 0
  Load_Const c int(0)
)", "reads variable 1, which may be unwritten or released there"},
	};
	for (const row &r : rows) {
		std::string source = std::string("module \"start\"\n") + r.body;
		if (!strstr(r.body, "Return"))
			source += exit_with_c;
		program_result p = run_pcode_program(source);
		EXPECT_EQ(p.status, 127) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find("FATAL ERROR: pcode is damaged: "), std::string::npos) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << ": " << p.err;
	}
}

// An array load whose flags claim the index in range gets it checked all
// the same: an index past an array of 8 is "Index out of range" in both
// modes, never a read outside the array.
TEST(ProgramVerify, AnIndexClaimedInRangeIsChecked)
{
	std::string source = R"(module "start"
function main
  var n int
  var z int
  var a unknown
  var i int
  var x int
  var k bool
  var c int
  var msg unknown
  Args
  Load_Const n int(8)
  Load_Const z int(1)
  Array_Fill a 0 z n
  Load_Const i int(100000000)
  Array_Load x 0x42 a i
  Free a
  Free n
  Free z
  UnaryOp is_exception k 0 x
  Free x
  Load_Const c int(3)
  Jmp_False k @out @out
  Load_Const c int(7)
  Label @out 0
  Free k
)" + std::string(exit_with_c);
	program_result p = run_pcode_program(source);
	EXPECT_EQ(p.status, 7) << p.err;
}

// A flattened array whose elements are not of a flat array variable's type
// goes into it boxed: its bytes are never read as elements of that type.
TEST(ProgramVerify, AFlattenedArrayOfOtherElementsGoesBoxed)
{
	std::string source = R"(module "start"
function main
  type pair flat_array int32 2
  var n int
  var z int
  var b uint8
  var a unknown
  var fa pair
  var i int
  var x int32
  var c int
  var msg unknown
  Args
  Load_Const n int(2)
  Load_Const z int(1)
  UnaryOp from_int b 0 z
  Array_Fill a 0 b n
  Array_Flatten fa 1 a
  Load_Const i int(1)
  Array_Load x 2 fa i
  UnaryOp to_int c 0 x
  Copy_Boxing msg 1 c
  Return 1 msg
end
)";
	program_result p = run_pcode_program(source);
	EXPECT_EQ(p.status, 64) << p.err;
	EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << p.err;
}

}
