// Whole programs that read and write arrays in compiled loops: every array
// form (flat, slice, pointers, same, b+tree) summed element by element,
// indexes past the end and negative ones counted as exceptions, elements
// written in place through structured writes (an owned array in place, a
// shared one copied first so that its other holder keeps its values), a
// path record -> array -> flat record and one through an array of boxed
// records; arrays of two element types joined or listed into one, each
// element keeping its bytes; a loop's appends to an array shared, or of
// wider elements, where the loop starts, and appends that keep the array
// and its length in registers while it grows. Compiled and interpreted runs
// are compared by the program support and checked against values computed
// here; the escape count shows the in-place writes staying in machine code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/escapes.h"
#include "tests/support/program.h"
#include "tests/support/vasm_loop.h"
#include "tests/support/vasm_library.h"

namespace {

// sum (array, from, to) -> the sum of the int32 elements from .. to - 1,
// plus 1000000 per element that is an exception; print (world, handle, n).
const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print + R"(
function sum
  arg arr unknown
  arg from int
  arg to int
  var i int
  var k bool
  var x int32
  var s int32
  var e bool
  var ex int
  var v int
  Args arr from to
  Load_Const s int(0)
  Load_Const ex int(0)
  Copy i 0 from
  Label @loop 0
  Checkpoint
  BinaryOp less k 0 i 0 to
  Jmp_False k @done @done
  Array_Load x 0 arr i
  UnaryOp is_exception e 0 x
  Jmp_False e @ok @ok
  BinaryConstOp add ex 0 ex int(1)
  Free x
  Jmp @next
  Label @ok 0
  BinaryOp add s 0 s 0 x
  Label @next 0
  BinaryConstOp add i 0 i int(1)
  Jmp @loop
  Label @done 0
  Free arr
  Free from
  Free to
  UnaryOp to_int v 0 s
  BinaryConstOp multiply ex 0 ex int(1000000)
  BinaryOp add v 0 v 0 ex
  Return 1 v
end

record pair
  var a int32
  var b int32
  Record_Entry a -1 0
  Record_Entry b -1 1
end

record holder
  var list unknown
  Record_Entry list -1 0
end
)";

// The program: builds the arrays, writes them and prints the sums.
std::string program(int n)
{
	return R"(module "start"
function main
  type H record fn("start", holder)
  type P record fn("start", pair)
  type F flat_record P int32 int32
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var n int
  var i int
  var k bool
  var x int32
  var v int
  var z int32
  var a unknown
  var a2 unknown
  var sl unknown
  var p unknown
  var b1 unknown
  var b2 unknown
  var b3 unknown
  var sm unknown
  var tree unknown
  var f0 int
  var f1 int
  var r int
  var pa int32
  var pb int32
  var pv F
  var list unknown
  var h H
  var res unknown
  var r1 P
  var r2 P
  var r3 P
  var ra unknown
  var rr P
  Args
  Line_Position 10
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const n int()" + std::to_string(n) + R"()
  Load_Const z int(0)
  Array_Fill a 0 z n
  Load_Const i int(0)
  Label @fill 0
  Checkpoint
  BinaryConstOp multiply v 0 i int(3)
  UnaryOp from_int x 0 v
  Structured_Write 1 a 1 a 0 x 3 i int32 0
  BinaryConstOp add i 0 i int(1)
  BinaryOp less k 0 i 0 n
  Jmp_False k @filled @filled
  Jmp @fill
  Label @filled 0
  Load_Const f0 int(0)
  Call 2 1 3 fn("start", sum) 0 a 0 f0 0 n r
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 r w0
  BinaryConstOp subtract f0 0 n int(5)
  BinaryConstOp add f1 0 n int(3)
  Call 2 1 3 fn("start", sum) 0 a 0 f0 0 f1 r
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 r w1
  Load_Const f0 int(-3)
  Load_Const f1 int(2)
  Call 2 1 3 fn("start", sum) 0 a 0 f0 0 f1 r
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 r w0
  Load_Const f0 int(10)
  Load_Const f1 int(20)
  Array_Sub sl 0 a f0 f1
  Load_Const f0 int(0)
  Load_Const f1 int(12)
  Call 2 1 3 fn("start", sum) 0 sl 0 f0 0 f1 r
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 r w1
  Copy a2 0 a
  Load_Const x int(1)
  Load_Const i int(0)
  Label @shared 0
  Checkpoint
  Structured_Write 1 a2 1 a2 0 x 3 i int32 0
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(10)
  Jmp_False k @written @written
  Jmp @shared
  Label @written 0
  Load_Const f0 int(0)
  Call 2 1 3 fn("start", sum) 0 a 0 f0 0 n r
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 r w0
  Call 2 1 3 fn("start", sum) 0 a2 0 f0 0 n r
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 r w1
  Load_Const x int(5)
  Copy_Boxing b1 0 x
  Load_Const x int(6)
  Copy_Boxing b2 0 x
  Load_Const x int(7)
  Copy_Boxing b3 0 x
  Array_Create p 3 0 unknown 0 0 b1 0 b2 1 b3
  Load_Const i int(1)
  Structured_Write 1 p 1 p 1 b1 3 i unknown 0
  Load_Const f1 int(4)
  Call 2 1 3 fn("start", sum) 0 p 0 f0 0 f1 r
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 r w0
  Load_Const x int(7)
  Array_Fill sm 8 x n
  Call 2 1 3 fn("start", sum) 0 sm 0 f0 0 n r
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 r w1
  Array_Append tree 0 a 0 sm
  BinaryConstOp multiply f1 0 n int(2)
  BinaryConstOp add f1 0 f1 int(1)
  Call 2 1 3 fn("start", sum) 0 tree 0 f0 0 f1 r
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 r w0
  Load_Const pa int(1)
  Load_Const pb int(2)
  Record_Create pv 2 0 pa 0 pb
  Load_Const v int(10)
  Array_Fill list 0 pv v
  Record_Create h 1 1 list
  Load_Const i int(0)
  Label @deep 0
  Checkpoint
  BinaryConstOp multiply v 0 i int(5)
  UnaryOp from_int x 0 v
  Structured_Write 3 h 1 h 0 x 1 0 H 0 3 i F 0 1 1 F 0
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(10)
  Jmp_False k @deepdone @deepdone
  Jmp @deep
  Label @deepdone 0
  RecordLoad list 0 h 0
  Load_Const v int(0)
  Load_Const i int(0)
  Label @read 0
  Checkpoint
  Array_Load pv 0 list i
  RecordLoad x 0 pv 1
  UnaryOp to_int r 0 x
  BinaryOp add v 0 v 0 r
  RecordLoad x 0 pv 0
  UnaryOp to_int r 0 x
  BinaryOp add v 0 v 0 r
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(10)
  Jmp_False k @readdone @readdone
  Jmp @read
  Label @readdone 0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 v w1
  Record_Create r1 2 0 pa 0 pb
  Record_Create r2 2 0 pa 0 pb
  Record_Create r3 2 0 pa 0 pb
  Array_Create ra 3 0 unknown 0 1 r1 1 r2 1 r3
  Load_Const i int(0)
  Label @boxed 0
  Checkpoint
  BinaryConstOp add v 0 i int(100)
  UnaryOp from_int x 0 v
  Structured_Write 2 ra 1 ra 0 x 3 i P 0 1 1 P 0
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(3)
  Jmp_False k @boxeddone @boxeddone
  Jmp @boxed
  Label @boxeddone 0
  Load_Const v int(0)
  Load_Const i int(0)
  Label @boxedread 0
  Checkpoint
  Array_Load rr 0 ra i
  RecordLoad x 0 rr 1
  UnaryOp to_int r 0 x
  BinaryOp add v 0 v 0 r
  RecordLoad x 0 rr 0
  UnaryOp to_int r 0 x
  BinaryOp add v 0 v 0 r
  Free rr
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(3)
  Jmp_False k @boxedreaddone @boxedreaddone
  Jmp @boxedread
  Label @boxedreaddone 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 v w0
  Free ra
  Free out
  Free w0
  Free a
  Free a2
  Free sl
  Free p
  Free b2
  Free sm
  Free tree
  Free list
  Free h
  Load_Const res ""
  Return 1 res
end
)" + helpers;
}

std::string expected(int n)
{
	auto a = [](int i) -> int64_t { return 3 * i; };
	auto range = [&](int from, int to, int len) {
		int64_t s = 0;
		for (int i = from; i < to; i++)
			s += i >= 0 && i < len ? a(i) : 1000000;
		return s;
	};
	int64_t all = range(0, n, n);
	std::string o;
	o += std::to_string(all) + "\n";
	o += std::to_string(range(n - 5, n + 3, n)) + "\n";
	o += std::to_string(range(-3, 2, n)) + "\n";
	int64_t slice = 0;
	for (int i = 10; i < 20; i++)
		slice += a(i);
	o += std::to_string(slice + 2000000) + "\n";
	o += std::to_string(all) + "\n";
	int64_t shared = all;
	for (int i = 0; i < 10; i++)
		shared += 1 - a(i);
	o += std::to_string(shared) + "\n";
	o += std::to_string(5 + 5 + 7 + 1000000) + "\n";
	o += std::to_string(7 * n) + "\n";
	o += std::to_string(all + 7 * n + 1000000) + "\n";
	int64_t deep = 10; // the a fields stay 1
	for (int i = 0; i < 10; i++)
		deep += 5 * i;
	o += std::to_string(deep) + "\n";
	o += "306\n"; // boxed records in an array: b = 100 + i, a stays 1
	return o;
}

TEST(ProgramCgArray, EveryArrayFormReadAndWritten)
{
	for (int n : {20, 300}) {
		program_result r = run_pcode_program(program(n));
		EXPECT_EQ(r.status, 0) << n << r.err;
		EXPECT_EQ(r.out, expected(n)) << n << r.err;
	}
}

// The escapes counted at the in-place write of main, compiled: an owned
// array is written in machine code, not by the interpreter.
TEST(ProgramCgArray, OwnedArrayWrittenInPlace)
{
	const int n = 3000;
	program_options o;
	o.args = {"--profile=escape"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(program(n), o);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, expected(n));
	std::vector<escape_item> v = escapes(r.err);
	EXPECT_GT(v.size(), 0u) << "the escape profile lists main";
	uint64_t n_escapes = 0;
	for (const escape_item &e : v)
		n_escapes += e.count;
	EXPECT_LT(n_escapes, (uint64_t)n / 10) << r.err;
}

// Arrays of two element types made into one (damaged pcode): each element
// keeps its own type and bytes. The join of two flat arrays copied the
// second's elements at the first's element size, which left bytes unwritten
// or took them from past the second array; a listed byte was read at the
// size of an int64 listed before it.
TEST(ProgramCgArray, ElementsOfTwoTypesKeepTheirBytes)
{
	const char *head = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var h unknown
  var n int
  var e int64
  var b uint8
  var a unknown
  var c unknown
  var t unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 h w0 hn
  Load_Const n int(2)
  Load_Const e int(0x41414141)
  Load_Const b int(66)
  Array_Fill a 0 e n
  Array_Fill c 0 b n
)";
	const std::string wide("AAAA\0\0\0\0", 8);
	struct row {
		const char *what, *op;
		std::string out;
	} rows[] = {
		{"bytes appended to int64s", "  Array_Append t 1 a 1 c\n", wide + wide + "BB"},
		{"int64s appended to bytes", "  Array_Append t 1 c 1 a\n", "BB" + wide + wide},
		{"a byte appended to int64s", "  Array_Append_One t 1 a 0 b\n  Free c\n", wide + wide + "B"},
		{"an int64 and a byte listed", "  Array_Create t 3 0 unknown 0 0 e 0 b 0 e\n  Free a\n  Free c\n",
		 wide + "B" + wide},
	};
	for (const row &r : rows) {
		// A write may end early (at a tick between the array's parts):
		// write_all continues it.
		std::string src = std::string(head) + r.op +
				  "  Call 2 1 3 fn(\"start\", write_all) 1 w1 1 h 1 t w0\n  Free w0\n"
				  "  Load_Const r \"\"\n  Return 1 r\nend\n" + cg_vasm_write_all;
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 0) << r.what << ": " << p.err;
		EXPECT_EQ(p.out, r.out) << r.what;
	}
}

// A loop that appends bytes to an array it alone writes tests the array
// where the loop is entered, and appends in place without testing it again.
// An array that is shared there, or that holds elements of another width,
// leaves the appends to the interpreter until it is fit: the other holder
// keeps its bytes, the wide elements theirs.
TEST(ProgramCgArray, LoopAppendsTestTheArrayOnEntry)
{
	const char *head = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var h unknown
  var n int
  var e int64
  var b uint8
  var i int
  var d int
  var k bool
  var a unknown
  var s unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 h w0 hn
  Load_Const n int(2)
  Load_Const e int(0x41414141)
)";
	// 40 bytes a, b, c, ... appended: the array grows several times.
	const char *loop = R"(  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp modulo d 0 i int(26)
  BinaryConstOp add d 0 d int(97)
  UnaryOp from_int b 0 d
  Array_Append_One a 1 a 0 b
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(40)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 3 fn("start", write_all) 1 w1 0 h 1 a w0
)";
	const std::string wide("AAAA\0\0\0\0", 8);
	std::string bytes;
	for (int i = 0; i < 40; i++)
		bytes += (char)('a' + i % 26);
	struct row {
		const char *what, *before, *after;
		std::string out;
	} rows[] = {
		// The third byte doubles the block: the loop finds room in it.
		{"an array shared on entry",
		 "  Array_String a \"xy\"\n  Load_Const b int(122)\n  Array_Append_One a 1 a 0 b\n  Copy s 0 a\n",
		 "  Call 2 1 3 fn(\"start\", write_all) 1 w0 1 h 1 s w1\n  Free w1\n", "xyz" + bytes + "xyz"},
		{"an array of int64s", "  Array_Fill a 0 e n\n", "  Free h\n  Free w0\n", wide + wide + bytes},
	};
	for (const row &r : rows) {
		std::string src = std::string(head) + r.before + loop + r.after + "  Load_Const r \"\"\n  Return 1 r\nend\n" +
				  cg_vasm_write_all;
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 0) << r.what << ": " << p.err;
		EXPECT_EQ(p.out, r.out) << r.what;
	}
}

// Loops that append in place with nothing else in them writing the scratch
// registers: the array and its length stay in registers between the
// appends. The block fills many times over (each time the interpreter grows
// it and the loop is entered again), the loop reads the length it keeps, an
// element comes from a register or from the frame, two appends share one
// step or take turns; every element must land at its place and the length
// stay right.
TEST(ProgramCgArray, LoopAppendsKeepTheArrayInStep)
{
	const int n = 300;
	const std::string head = std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var h unknown
  var n int
  var i int
  var d int
  var m int
  var k bool
  var b uint8
  var c uint8
  var a unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 h w0 hn
  Load_Const n int()") + std::to_string(n) + R"()
  Array_String a "xy"
  Load_Const b int(66)
  Load_Const c int(67)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
)";
	const char *tail = R"(  BinaryConstOp add i 0 i int(1)
  BinaryOp less k 0x100 i 0 n
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 3 fn("start", write_all) 1 w1 0 h 1 a w0
  Free h
  Free w0
  Load_Const r ""
  Return 1 r
end
)";
	std::string one = "xy", len = "xy", two = "xy", same = "xy", parity = "xy";
	for (int i = 0; i < n; i++) {
		same += 'B';
		parity += i & 1 ? 'C' : 'B';
		one += (char)('a' + (i & 31));
		len += (char)('A' + ((i + 2) & 15));
		two += (char)('A' + (i & 15));
		two += (char)('a' + (i & 15));
	}
	struct row {
		const char *what, *body;
		std::string out;
	} rows[] = {
		{"one byte a step", R"(  BinaryConstOp and d 0 i int(31)
  BinaryConstOp add d 0 d int(97)
  UnaryOp from_int b 0 d
  Array_Append_One a 1 a 0 b
)",
		 one},
		{"a byte made of the length", R"(  Array_Len m a 0
  BinaryConstOp and m 0 m int(15)
  BinaryConstOp add m 0 m int(65)
  UnaryOp from_int b 0 m
  Array_Append_One a 1 a 0 b
)",
		 len},
		{"two bytes a step", R"(  BinaryConstOp and d 0 i int(15)
  BinaryConstOp add d 0 d int(65)
  UnaryOp from_int b 0 d
  BinaryConstOp add d 0 d int(32)
  UnaryOp from_int c 0 d
  Array_Append_One a 1 a 0 b
  Array_Append_One a 1 a 0 c
)",
		 two},
		{"the same byte each step", "  Array_Append_One a 1 a 0 b\n", same},
		{"a byte chosen by the length", vasm_parity_append,
		 parity},
	};
	for (const row &r : rows) {
		std::string src = head + r.body + tail + cg_vasm_write_all;
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 0) << r.what << ": " << p.err;
		EXPECT_EQ(p.out, r.out) << r.what;
	}
}

} // namespace
