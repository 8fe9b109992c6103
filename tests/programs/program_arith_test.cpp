// Whole programs over the instructions that the interpreter runs in its fast
// bodies (int32 shifts and conversions, real64 arithmetic, loads from flat
// arrays), with the edge values where a fast body must hand over to the
// instruction's handler: every result is checked by the program itself, and
// the interpreted and compiled runs must agree.
//
// A whole program of real arithmetic: a loop over real16, real32, real64 and
// real80 values with multiply-add, square roots, conversions, a NaN compare,
// selects and compare-and-select, whose results make the exit status. Once
// programs run compiled as well as interpreted, both runs must agree.
//
// Whole programs of integer and boolean code: a loop of FIXED operations of
// every size, INT operations that outgrow 32 bits and continue as long
// integers, divisions by zero and compares, run compiled and interpreted
// (the program support compares the two runs) against values computed here;
// and the count of escapes that shows a loop of integer code staying in
// machine code.
//
// Whole programs through the jumps, the exception test and the system
// property: a loop whose every third division fails, counted with
// OPCODE_IS_EXCEPTION, and a sum of property answers. The run must agree
// with the expected counts (and, where the support runs both, compiled with
// interpreted).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "tests/support/escapes.h"
#include "tests/support/program.h"
#include "tests/support/vasm_library.h"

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

// A constant that does not fit 16 bits (negative, or 65536 and up) puts the
// whole instruction in arg mode 2, which has fast bodies of its own: every
// FIXED and INT operation by such a constant, INT results that outgrow 32
// bits (the handler's), and compares, run under --debug=leak so that a long
// integer lost on the way ends the run.
TEST(ProgramFastBody, Int32OperationsByWideConstants)
{
	std::string vars = "  var x int32\n  var m int32\n  var u uint32\n  var r int32\n  var e int32\n  var ur uint32\n"
			   "  var ue uint32\n  var i int\n  var ri int\n  var ie int\n";
	std::string body = "  Load_Const x int(100000)\n  Load_Const m int(-100000)\n  Load_Const u int(-16)\n"
			   "  Load_Const i int(2000000000)\n";
	// r: an int32 result, ur: a uint32 one (written as the int32 of the
	// same bits), ri: an INT one; k / !k: a compare that holds / fails.
	enum { R, UR, RI, K, NOT_K };
	struct {
		const char *insn, *want;
		int kind;
	} cases[] = {
		{"BinaryConstOp multiply r 0 x int(69069)", "-1683034592", R},
		{"BinaryConstOp add r 0 x int(-100003)", "-3", R},
		{"BinaryConstOp subtract r 0 x int(70000)", "30000", R},
		{"BinaryConstOp and r 0 x int(65791)", "65696", R},
		{"BinaryConstOp or r 0 x int(-65536)", "-31072", R},
		{"BinaryConstOp xor r 0 x int(131072)", "231072", R},
		{"BinaryConstOp shl r 0 x int(-31)", "200000", R},
		{"BinaryConstOp shr r 0 m int(-30)", "-25000", R},
		{"BinaryConstOp shr ur 0 u int(-28)", "268435455", UR},
		{"BinaryConstOp add ri 0 i int(200000000)", "2200000000", RI},
		{"BinaryConstOp multiply ri 0 i int(-70000)", "-140000000000000", RI},
		{"BinaryConstOp subtract ri 0 i int(1999900000)", "100000", RI},
		{"BinaryConstOp and ri 0 i int(-65536)", "1999962112", RI},
		{"BinaryConstOp less k 0 x int(100001)", "", K},
		{"BinaryConstOp greater k 0 m int(-100001)", "", K},
		{"BinaryConstOp less k 0 u int(-15)", "", K},
		{"BinaryConstOp greater_equal k 0 x int(100001)", "", NOT_K},
		{"BinaryConstOp less_equal k 0 i int(-70000)", "", NOT_K},
	};
	int n = 1;
	for (const auto &t : cases) {
		body += std::string("  ") + t.insn + "\n";
		switch (t.kind) {
		case R: body += std::string("  Load_Const e int(") + t.want + ")\n  BinaryOp equal k 0 r 0 e\n"; break;
		case UR: body += std::string("  Load_Const ue int(") + t.want + ")\n  BinaryOp equal k 0 ur 0 ue\n"; break;
		case RI:
			body += std::string("  Load_Const ie int(") + t.want + ")\n  BinaryOp equal k 0 ri 0 ie\n  Free ri\n  Free ie\n";
			break;
		}
		body += t.kind == NOT_K ? check_not(n++) : check(n++);
	}
	program_options o;
	o.args = { "--debug=leak" };
	program_result r = run_pcode_program(checks_program(vars, body), o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

// A constant outside the range of `_const` operands is loaded into a scratch
// slot before each use; for an integer kind narrower than the constant it is
// a long integer there, which must be released once the operation has read
// it. Each instruction runs in a loop of three rounds, so a constant left
// behind is lost when the next round loads it again. (A select's first
// constant is its result when the condition is false.)
TEST(ProgramFastBody, LongConstantsOfNarrowIntegersAreReleased)
{
	struct row {
		const char *what, *insn;
		bool holds;
	} rows[] = {
		{"an int_16 compare", "BinaryConstOp greater k 0 s int(-1073741825)", true},
		{"an int_8 compare", "BinaryConstOp less k 0 b int(2147483647)", true},
		{"an int_16 sum", "BinaryConstOp add s2 0 s int(1073741900)\n  BinaryConstOp greater k 0 s2 int(1073741823)\n"
				  "  Free s2", true},
		{"an int_16 select, long constant taken", "SelectConst s2 0 t int(5) int(1073741900)\n"
							  "  BinaryConstOp greater k 0 s2 int(1073741823)\n  Free s2", true},
		{"an int_16 select, long constant passed over", "SelectConst s2 0 t int(-1073741900) int(3)\n"
								"  BinaryConstOp equal k 0 s2 int(3)\n  Free s2", true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::string vars = "  var s int_16\n  var s2 int_16\n  var b int_8\n  var t bool\n  var n int32\n";
		std::string body = std::string("  Load_Const s int(32767)\n  Load_Const b int(-128)\n  Load_Const t int(1)\n"
					       "  Load_Const n int(3)\n  Label @loop 0\n  ") +
				   r.insn + "\n" + (r.holds ? check(1) : check_not(1)) +
				   "  BinaryConstOp subtract n 0 n int(1)\n  BinaryConstOp greater k 0 n int(0)\n"
				   "  Jmp_False k @out @out\n  Jmp @loop\n  Label @out 0\n";
		program_options o;
		o.args = { "--debug=leak" };
		program_result res = run_pcode_program(checks_program(vars, body), o);
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(res.out, "");
	}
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
	// of a string; q: int64 elements; f: real64 elements; g: int16 ones.
	std::string vars = "  var w unknown\n  var b unknown\n  var q unknown\n  var f unknown\n  var i int\n  var v int32\n"
			   "  var e int32\n  var c uint8\n  var ce uint8\n  var l int64\n  var le int64\n  var d real64\n"
			   "  var de real64\n  var n int\n  var g unknown\n  var h int16\n  var he int16\n";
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
		// int16 elements, of a size the fast body leaves to the handler.
		"  Array_Create g 0 0 unknown 0\n  Load_Const he int(-300)\n  Array_Append_One g 1 g 0 he\n"
		"  Load_Const he int(1234)\n  Array_Append_One g 1 g 0 he\n  Load_Const i int(1)\n"
		"  Array_Load h 0 g i\n  BinaryOp equal k 0 h 0 he\n" + check(10) +
		"  Free w\n  Free b\n  Free q\n  Free f\n  Free g\n";
	expect_passes(vars, body);
}

}

namespace {

const char *real_loop = R"(module "start"
function main
  var x real64
  var y real64
  var s real64
  var h real64
  var lim real64
  var z real64
  var k bool
  var j bool
  var i int
  var q int
  var code int
  var f real32
  var g real32
  var e real80
  var p real16
  var msg unknown
  Args
  Load_Const x real64(1.0)
  Load_Const s real64(0.0)
  Load_Const h real64(0.5)
  Load_Const lim real64(3.0)
  Load_Const f real32(0.25)
  Load_Const e real80(1.5)
  Load_Const p real16(1.5)
  Load_Const i int(0)
  Load_Const code int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp multiply x 0 x real64(1.000001)
  BinaryOp add x 0 x 0 h
  UnaryOp sqrt y 0 x
  TernaryOp fma s 0 y 0 h 0 s
  BinaryOp less k 0 y 0 lim
  Jmp_False k @big @big
  BinaryOp subtract s 0 s 0 h
  Label @big 0
  UnaryOp to_real32 g 0 y
  BinaryOp multiply f 0 f 0 g
  UnaryOp sin f 0 f
  Select g 0 k 0 f 0 g
  BinaryOp add f 0 f 0 g
  UnaryOp to_real80 e 0 s
  BinaryOp divide_real e 0 e 0 e
  Cmp_Select less z 0 x 0 y 0 x 0 y
  Cmp_Select greater_equal y 0 z 0 lim 0 h 0 y
  Select s 0 k 0 s 0 y
  BinaryOp add p 0 p 0 p
  UnaryOp sqrt p 0 p
  BinaryOp divide_real z 0 h 0 s
  BinaryOp subtract z 0 z 0 z
  BinaryOp less j 0 z 0 h
  SelectConst q 0 k int(5) int(7)
  BinaryOp add code 0 code 0 q
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(3000)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  BinaryConstOp multiply s 0 s real64(1000.0)
  UnaryOp to_int q 0 s
  BinaryConstOp modulo q 0 q int(97)
  BinaryOp add code 0 code 0 q
  UnaryOp to_int q 0 f
  BinaryOp add code 0 code 0 q
  UnaryOp to_real64 y 0 p
  BinaryConstOp multiply y 0 y real64(10.0)
  UnaryOp to_int q 0 y
  BinaryOp add code 0 code 0 q
  UnaryOp to_int q 0 e
  BinaryOp add code 0 code 0 q
  BinaryConstOp modulo code 0 code int(251)
  Array_String msg "done"
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

// Variables of one size may share a slot, whose type is then the last
// one's; an operation on another of them means its own kind, also on its
// slow path (a long integer, a NaN, a conversion). Each row runs alone and
// again with a variable of another kind declared last in its first slot.
TEST(ProgramSharedSlot, AnOperationReadsTheSlotAsItsOwnKind)
{
	struct row {
		const char *what, *vars, *sharer, *body;
	} rows[] = {
		{"an int64 sum past the range, beside a real64", "  var n int_64\n  var m int_64\n", "real64",
		 "  Load_Const n int(9223372036854775807)\n  BinaryConstOp add m 0 n int(1)\n  BinaryOp greater k 0 m 0 n\n"},
		{"an int64 negated past the range, beside a FIXED int64", "  var n int_64\n  var m int_64\n", "int64",
		 "  Load_Const n int(-9223372036854775808)\n  UnaryOp neg m 0 n\n  BinaryOp greater k 0 m 0 n\n"},
		{"a real64 NaN compared, beside an int64", "  var r real64\n", "int_64",
		 "  Load_Const r real64(0x0p+0)\n  BinaryOp divide_real r 0 r 0 r\n  BinaryOp equal k 0 r 0 r\n"
		 "  UnaryOp is_exception k 0 k\n"},
		{"a real64 converted to a long integer, beside an int64", "  var r real64\n  var i int\n", "int_64",
		 "  Load_Const r real64(0x1p+80)\n  UnaryOp to_int i 0 r\n  BinaryConstOp greater k 0 i int(1000)\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::string body = std::string(r.body) + check(1);
		expect_passes(r.vars, body);
		// The first three slots hold code, msg and k.
		expect_passes(std::string(r.vars) + "  var shared " + r.sharer + " slot=3\n", body);
	}
}

TEST(ProgramReal, LoopOverEveryRealType)
{
	program_result r = run_pcode_program(real_loop);
	EXPECT_EQ(r.status, 244) << r.err;
	EXPECT_EQ(r.err, "done\r\n");
}

} // namespace

namespace {

// decimal, write_all and print: the numbers of the output.
const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print;

// The loop: FIXED int32 hash arithmetic (multiply, add, shifts, rotate,
// xor, divide and modulo by a divisor that is 0 once), an int8 counter that
// wraps, an int64 generator, INT sums, one of which outgrows 32 bits.
std::string loop_program(int n)
{
	return R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var i int
  var k bool
  var s int
  var t int
  var u int
  var h int32
  var x int32
  var e int32
  var d int32
  var b int8
  var q int64
  var m int64
  var a int64
  var v int
  var r unknown
  Args
  Line_Position 10
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const i int(0)
  Load_Const s int(0)
  Load_Const u int(0)
  Load_Const h int(17)
  Load_Const x int(0)
  Load_Const b int(0)
  Load_Const q int(1)
  Load_Const m int(6364136223846793005)
  Load_Const a int(1442695040888963407)
  Label @loop 0
  Checkpoint
  UnaryOp from_int e 0 i
  BinaryConstOp multiply h 0 h int(31)
  BinaryOp add h 0 h 0 e
  BinaryConstOp shr d 0 h int(3)
  BinaryOp xor x 0 x 0 d
  BinaryConstOp rol h 0 h int(5)
  BinaryConstOp subtract d 0 e int(5)
  BinaryOp divide_int d 0 h 0 d
  BinaryOp add x 0 x 0 d
  BinaryConstOp modulo d 0 h int(7)
  BinaryOp subtract x 0 x 0 d
  BinaryConstOp add b 0 b int(7)
  BinaryOp multiply q 0 q 0 m
  BinaryOp add q 0 q 0 a
  BinaryOp multiply t 0 i 0 i
  BinaryOp add s 0 s 0 t
  BinaryConstOp and t 0 i int(7)
  BinaryOp add u 0 u 0 t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 s w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 u w1
  BinaryConstOp and h 0 h int(1073741823)
  UnaryOp to_int v 0 h
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 v w0
  BinaryConstOp and x 0 x int(1073741823)
  UnaryOp to_int v 0 x
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 v w1
  BinaryConstOp add b 0 b int(-128)
  UnaryOp to_int v 0 b
  BinaryConstOp add v 0 v int(256)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 v w0
  BinaryConstOp shr q 0 q int(40)
  BinaryConstOp and q 0 q int(8388607)
  UnaryOp to_int v 0 q
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 v w1
  Free out
  Free w1
  Free v
  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string expected(int n)
{
	uint64_t s = 0, u = 0;
	int32_t h = 17, x = 0;
	int8_t b = 0;
	uint64_t q = 1;
	for (int i = 0; i < n; i++) {
		int32_t e = i;
		h = (int32_t)((uint32_t)h * 31u + (uint32_t)e);
		x ^= h >> 3;
		h = (int32_t)((uint32_t)h << 5 | (uint32_t)h >> 27);
		int32_t d = e - 5;
		d = d == 0 ? 0 : d == -1 ? (int32_t)(0u - (uint32_t)h) : h / d;
		x = (int32_t)((uint32_t)x + (uint32_t)d);
		x = (int32_t)((uint32_t)x - (uint32_t)(h % 7));
		b = (int8_t)(b + 7);
		q = q * 6364136223846793005ull + 1442695040888963407ull;
		s += (uint64_t)i * (uint64_t)i;
		u += (uint64_t)(i & 7);
	}
	std::ostringstream o;
	o << s << "\n" << u << "\n" << (h & 1073741823) << "\n" << (x & 1073741823) << "\n" << (int)(int8_t)(b - 128) + 256
	  << "\n" << ((int64_t)q >> 40 & 8388607) << "\n";
	return o.str();
}

TEST(ProgramCgInt, IntegerLoopMatchesTheInterpreter)
{
	for (int n : {10, 3000}) {
		program_result r = run_pcode_program(loop_program(n));
		EXPECT_EQ(r.status, 0) << n << r.err;
		EXPECT_EQ(r.out, expected(n)) << n << r.err;
	}
}

// The escapes counted for main with --profile=escape, compiled.
uint64_t main_escapes(const std::string &program)
{
	program_options o;
	o.args = {"--profile=escape"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(program, o);
	EXPECT_EQ(r.status, 0) << r.err;
	return escape_total(r.err);
}

// With only flat values in range an iteration never leaves the machine
// code. Once the sum of squares is a long integer, its addition leaves at
// every iteration, which shows that the escapes of compiled code are counted.
TEST(ProgramCgInt, IntegerLoopRunsWithoutEscapes)
{
	const int n = 20000;
	std::string with_sum = loop_program(n), without = with_sum;
	const std::string sum = "  BinaryOp add s 0 s 0 t\n";
	size_t at = without.find(sum);
	ASSERT_NE(at, std::string::npos);
	without.erase(at, sum.size());
	EXPECT_LT(main_escapes(without), (uint64_t)n / 100);
	// s passes 2^31 at i = 1861.
	EXPECT_GT(main_escapes(with_sum), (uint64_t)n - 2000);
}

} // namespace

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
