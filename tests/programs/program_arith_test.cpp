// Whole programs over the instructions that the interpreter runs in its fast
// bodies (int32 shifts and conversions, real64 arithmetic, loads from flat
// arrays), with the edge values where a fast body must hand over to the
// instruction's handler: every result is checked by the program itself, and
// the interpreted and compiled runs must agree.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program.h"

namespace {

// A start function with the given variables and body that exits with `code`
// (the body jumps to @fail with code set to the number of the failed check),
// and the function "lib" 0: take (a, i) = a[i], which reads an array that
// its caller lends it.
std::string checks_program(const std::string &vars, const std::string &body)
{
	return "module \"start\"\nfunction main\n  var code int\n  var msg unknown\n  var k bool\n" + vars + "  Args\n" + body +
	       "  Load_Const code int(0)\n  Label @fail 0\n  Array_String msg \"\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\nend\n"
	       "module \"lib\"\nfunction take\n  arg a unknown\n  arg i int\n  var r int32\n  Args a i\n"
	       "  Array_Load r 0 a i\n  Free i\n  Free a\n  Return 1 r\nend\n";
}

// Check number n: k must hold, else the program exits with n.
std::string check(int n)
{
	return "  Load_Const code int(" + std::to_string(n) + ")\n  Jmp_False k @fail @fail\n";
}

// Check number n: k must not hold.
std::string check_not(int n)
{
	return "  UnaryOp not k 0 k\n" + check(n);
}

void expect_passes(const std::string &vars, const std::string &body)
{
	program_result r = run_pcode_program(checks_program(vars, body));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

TEST(ProgramFastBody, Int32ShiftsTakeTheCountModuloTheWidth)
{
	// x = -8 (signed) and u = 0x80000010 (unsigned); counts by constant
	// and by slot, 33 acting as 1. Unsigned values are written as the
	// int32 of the same bits.
	std::string vars = "  var x int32\n  var u uint32\n  var c int32\n  var r int32\n  var ur uint32\n  var e int32\n"
			   "  var ue uint32\n  var uc uint32\n  var y int32\n";
	std::string body = "  Load_Const x int(-8)\n  Load_Const u int(-2147483632)\n  Load_Const c int(33)\n  Load_Const uc int(33)\n  Load_Const y int(1073741824)\n";
	int n = 1;
	struct {
		const char *insn, *want;
		bool is_unsigned;
	} cases[] = {
		{"BinaryConstOp shl r 0 x int(1)", "-16", false},
		{"BinaryConstOp shl r 0 x int(33)", "-16", false},
		{"BinaryConstOp shl r 0 x int(29)", "0", false},
		{"BinaryConstOp shr r 0 x int(1)", "-4", false},
		{"BinaryConstOp shr r 0 y int(20)", "1024", false},
		{"BinaryConstOp shl r 0 x int(17)", "-1048576", false},
		{"BinaryConstOp shr r 0 x int(35)", "-1", false},
		{"BinaryOp shr r 0 x 0 c", "-4", false},
		{"BinaryOp shl r 0 x 0 c", "-16", false},
		{"BinaryConstOp shr ur 0 u int(4)", "134217729", true},
		{"BinaryConstOp shr ur 0 u int(36)", "134217729", true},
		{"BinaryOp shr ur 0 u 0 uc", "1073741832", true},
		{"BinaryConstOp shl ur 0 u int(1)", "32", true},
		{"BinaryConstOp shr ur 0 u int(20)", "2048", true},
		{"BinaryConstOp shr ur 0 u int(0)", "-2147483632", true},
	};
	for (const auto &t : cases) {
		body += std::string("  ") + t.insn + "\n";
		if (t.is_unsigned)
			body += std::string("  Load_Const ue int(") + t.want + ")\n  BinaryOp equal k 0 ur 0 ue\n";
		else
			body += std::string("  Load_Const e int(") + t.want + ")\n  BinaryOp equal k 0 r 0 e\n";
		body += check(n++);
	}
	expect_passes(vars, body);
}

TEST(ProgramFastBody, Int32ConversionsKeepTheirRangeChecks)
{
	std::string vars = "  var x int32\n  var u uint32\n  var i int\n  var e int\n  var y int32\n  var v uint32\n"
			   "  var ve uint32\n";
	std::string body =
		// to_int of a negative int32; uto_int of a uint32 at and above 2^31
		// (a long integer, for the handler).
		"  Load_Const x int(-5)\n  UnaryOp to_int i 0 x\n  Load_Const e int(-5)\n  BinaryOp equal k 0 i 0 e\n" + check(1) +
		"  Load_Const u int(2147483647)\n  UnaryOp to_int i 0 u\n  Load_Const e int(2147483647)\n"
		"  BinaryOp equal k 0 i 0 e\n" + check(2) +
		"  Load_Const u int(-1)\n  UnaryOp to_int i 0 u\n  Load_Const e int(4294967295)\n"
		"  BinaryOp equal k 0 i 0 e\n" + check(3) + "  Free i\n  Free e\n" +
		// from_int into int32 and uint32; a negative int into uint32 and an
		// int past 2^32 into int32 do not fit (an exception, the handler's).
		"  Load_Const i int(-7)\n  UnaryOp from_int y 0 i\n  Load_Const e int(-7)\n  UnaryOp to_int i 0 y\n"
		"  BinaryOp equal k 0 i 0 e\n" + check(4) +
		"  Load_Const i int(3000000000)\n  UnaryOp from_int v 0 i\n  Load_Const ve int(-1294967296)\n"
		"  BinaryOp equal k 0 v 0 ve\n" + check(5) + "  Free i\n" +
		"  Load_Const i int(-1)\n  UnaryOp from_int v 0 i\n  UnaryOp is_exception k 0 v\n" + check(6) +
		"  Free v\n  Load_Const i int(5000000000)\n  UnaryOp from_int y 0 i\n  UnaryOp is_exception k 0 y\n" + check(7) +
		"  Free y\n  Free i\n  Load_Const i int(0)\n  UnaryOp from_int v 0 i\n  UnaryOp is_exception k 0 v\n" + check_not(8);
	expect_passes(vars, body);
}

TEST(ProgramFastBody, Real64ArithmeticByConstantAndBySlot)
{
	std::string vars = "  var a real64\n  var b real64\n  var r real64\n  var e real64\n  var z real64\n";
	std::string body = "  Load_Const a real64(1.5)\n  Load_Const b real64(2.25)\n";
	int n = 1;
	struct {
		const char *insn, *want;
	} cases[] = {
		{"BinaryOp add r 0 a 0 b", "3.75"},
		{"BinaryOp subtract r 0 a 0 b", "-0.75"},
		{"BinaryOp multiply r 0 a 0 b", "3.375"},
		{"BinaryOp divide_real r 0 b 0 a", "1.5"},
		{"BinaryConstOp add r 0 a real64(0.25)", "1.75"},
		{"BinaryConstOp subtract r 0 a real64(4.0)", "-2.5"},
		{"BinaryConstOp multiply r 0 a real64(-2.0)", "-3.0"},
		{"BinaryConstOp divide_real r 0 a real64(0.125)", "12.0"},
		// Rounded once in double precision: 0.1 + 0.2 is not 0.3.
		{"BinaryConstOp add r 0 z real64(0.2)", "0x1.3333333333334p-2"},
		// The destination may be a source.
		{"BinaryOp add a 0 a 0 a", "3.0"},
	};
	body += "  Load_Const z real64(0.1)\n";
	for (const auto &t : cases) {
		body += std::string("  ") + t.insn + "\n  Load_Const e real64(" + t.want + ")\n";
		body += (std::string(t.insn).rfind("BinaryOp add a", 0) == 0 ? "  BinaryOp equal k 0 a 0 e\n" : "  BinaryOp equal k 0 r 0 e\n");
		body += check(n++);
	}
	// A NaN from the fast body is a NaN for the rest of the program; an
	// infinity divides by zero.
	body += "  Load_Const z real64(0.0)\n  BinaryOp divide_real r 0 z 0 z\n  UnaryOp is_exception k 0 r\n" + check(n++);
	body += "  BinaryOp add r 0 r 0 a\n  UnaryOp is_exception k 0 r\n" + check(n++);
	body += "  BinaryOp divide_real r 0 a 0 z\n  Load_Const e real64(inf)\n  BinaryOp equal k 0 r 0 e\n" + check(n++);
	expect_passes(vars, body);
}

TEST(ProgramFastBody, ArrayLoadsInAndOutOfRange)
{
	// w: int32 elements 7 i for i < 1000, built by appends; b: the bytes
	// of a string; q: int64 elements; f: real64 elements.
	std::string vars = "  var w unknown\n  var b unknown\n  var q unknown\n  var f unknown\n  var i int\n  var v int32\n"
			   "  var e int32\n  var c uint8\n  var ce uint8\n  var l int64\n  var le int64\n  var d real64\n"
			   "  var de real64\n  var n int\n";
	std::string body =
		"  Array_Create w 0 0 unknown 0\n  Load_Const i int(0)\n  Label @fill 0\n  UnaryOp from_int v 0 i\n"
		"  BinaryConstOp multiply v 0 v int(7)\n  Array_Append_One w 1 w 0 v\n  BinaryConstOp add i 0 i int(1)\n"
		"  BinaryConstOp less k 0 i int(1000)\n  Jmp_False k @filled @filled\n  Jmp @fill\n  Label @filled 0\n"
		// Every element read back.
		"  Load_Const i int(0)\n  Label @read 0\n  Array_Load v 0 w i\n  UnaryOp from_int e 0 i\n"
		"  BinaryConstOp multiply e 0 e int(7)\n  BinaryOp equal k 0 v 0 e\n" + check(1) +
		"  BinaryConstOp add i 0 i int(1)\n  BinaryConstOp less k 0 i int(1000)\n  Jmp_False k @read_done @read_done\n"
		"  Jmp @read\n  Label @read_done 0\n"
		// Past the end, and a negative index: "Index out of range", in the
		// destination as an exception.
		"  Load_Const i int(1000)\n  Array_Load v 0 w i\n  UnaryOp is_exception k 0 v\n" + check(2) +
		"  Free v\n  Load_Const i int(-1)\n  Array_Load v 0 w i\n  UnaryOp is_exception k 0 v\n" + check(3) +
		"  Free v\n"
		// A long integer index.
		"  Load_Const i int(5000000000)\n  Array_Load v 0 w i\n  UnaryOp is_exception k 0 v\n" + check(4) +
		"  Free v\n  Free i\n"
		// The same array lent to a function (its slot there has no flag).
		"  Load_Const i int(999)\n  Call 2 1 2 fn(\"lib\", 0) 0 w 0 i v\n  Load_Const e int(6993)\n"
		"  BinaryOp equal k 0 v 0 e\n" + check(5) +
		// Bytes, int64 and real64 elements.
		"  Array_String b \"vesk\"\n  Load_Const i int(2)\n  Array_Load c 0 b i\n  Load_Const ce int(115)\n"
		"  BinaryOp equal k 0 c 0 ce\n" + check(6) +
		"  Array_Create q 0 0 unknown 0\n  Load_Const le int(-4000000000)\n  Array_Append_One q 1 q 0 le\n"
		"  Load_Const le int(9000000000)\n  Array_Append_One q 1 q 0 le\n  Load_Const i int(1)\n"
		"  Array_Load l 0 q i\n  BinaryOp equal k 0 l 0 le\n" + check(7) +
		"  Array_Create f 0 0 unknown 0\n  Load_Const de real64(2.5)\n  Array_Append_One f 1 f 0 de\n"
		"  Load_Const i int(0)\n  Array_Load d 0 f i\n  BinaryOp equal k 0 d 0 de\n" + check(8) +
		// The array stays whole after the reads.
		"  Array_Len n w 0\n  BinaryConstOp equal k 0 n int(1000)\n" + check(9) +
		"  Free w\n  Free b\n  Free q\n  Free f\n";
	expect_passes(vars, body);
}

}
