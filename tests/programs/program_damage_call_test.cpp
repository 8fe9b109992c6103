// Damaged pcode whose two sides of a call disagree on a value's type: each
// function's translation knows its own variables only, so a call may hand a
// flat value to a parameter (or a return to a result variable) of another
// size. The value arrives boxed, a value of another kind there, which the
// code using it refuses ("Invalid operation"), compiled and interpreted
// alike: its bytes never go into the slot at the size of one side (a wrong
// number, a read past the value, or, compiled, a write past the slot and a
// crash), and a curried flat argument for a parameter wider than four bytes
// takes the same way, with no internal error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/program.h"

namespace {

struct call_kind {
	const char *what, *before_loop, *call;
};

// The caller passes `value` of type `from` to a parameter of type `to`, in
// a loop (so that compiled code makes the call too), and returns the sum of
// the results: the callee adds its parameter to itself.
std::string mismatched_call(const call_kind &k, const char *from, const char *value, const char *to)
{
	std::string zero = std::string(to).rfind("real", 0) == 0 ? std::string(to) + "(0)" : "int(0)";
	return std::string("module \"start\"\nfunction main\n  var x ") + from +
	       "\n  var n " + to + "\n  var s " + to + "\n  var i int\n  var k bool\n  var f unknown\n  var r unknown\n  Args\n"
	       "  Load_Const x " + value + "\n  Load_Const i int(0)\n  Load_Const s " + zero + "\n" + k.before_loop + "  Label @loop 0\n  Checkpoint\n" + k.call + "  Checkpoint\n  BinaryOp add s 0 s 1 n\n"
	       "  BinaryConstOp add i 0 i int(1)\n  BinaryConstOp less k 0 i int(40)\n  Jmp_False k @done @done\n  Jmp @loop\n"
	       "  Label @done 0\n  Free f\n  Copy_Boxing r 1 s\n  Return 1 r\nend\n"
	       "function twice\n  arg p " + to + "\n  var y " + to + "\n  Args p\n  BinaryOp add y 0 p 0 p\n  Free p\n  Return 1 y\nend\n";
}

TEST(ProgramDamageCall, FlatArgumentsOfAnotherSizeGoBoxed)
{
	const call_kind kinds[] = {
		{"direct", "  Load_Const f \"\"\n", "  Call 2 1 1 fn(\"start\", twice) 0 x n\n"},
		{"indirect", "  Load_Fn f 0 0 fn(\"start\", twice)\n", "  Call_Indirect 2 1 1 0 f 0 x n\n"},
		{"curried", "  Load_Fn f 1 0 fn(\"start\", twice) 0 x\n", "  Call_Indirect 2 1 0 0 f n\n"},
	};
	const struct {
		const char *from, *value, *to;
	} types[] = {
		{"real80", "real80(1.3)", "int"}, {"real64", "real64(1.3)", "int"},
		{"int64", "int(3)", "int"},	  {"int8", "int(3)", "int"},
		{"int", "int(3)", "real64"},	  {"int32", "int(3)", "real80"},
	};
	for (const call_kind &k : kinds) {
		for (const auto &t : types) {
			std::string what = std::string(k.what) + " call, " + t.from + " for " + t.to;
			program_result p = run_pcode_program(mismatched_call(k, t.from, t.value, t.to));
			EXPECT_EQ(p.status, 64) << what << ": " << p.err;
			EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << what << ": " << p.err;
		}
	}
}

// The same for a result: a callee returns a flat value of another size than
// the caller's result variable. Compiled, the return must not write the
// value's bytes over the caller's slot and those after it.
TEST(ProgramDamageCall, FlatResultsOfAnotherSizeGoBoxed)
{
	const call_kind kinds[] = {
		{"direct", "  Load_Const f \"\"\n", "  Call 2 1 1 fn(\"start\", give) 0 x n\n"},
		{"indirect", "  Load_Fn f 0 0 fn(\"start\", give)\n", "  Call_Indirect 2 1 1 0 f 0 x n\n"},
	};
	const struct {
		const char *from, *value, *to;
	} types[] = {
		{"real80", "real80(1.3)", "int"},
		{"int", "int(3)", "real80"},
	};
	for (const call_kind &k : kinds) {
		for (const auto &t : types) {
			std::string what = std::string(k.what) + " call, " + t.from + " for " + t.to;
			std::string src = mismatched_call(k, t.from, t.value, t.to);
			// The callee takes the caller's value and gives it back as is.
			src.replace(src.find("function twice"), std::string::npos,
				    std::string("function twice\n  arg p ") + t.to + "\n  var y " + t.to +
					    "\n  Args p\n  BinaryOp add y 0 p 0 p\n  Free p\n  Return 1 y\nend\n"
					    "function give\n  arg p " + t.from + "\n  Args p\n  Return 1 p\nend\n");
			program_result p = run_pcode_program(src);
			EXPECT_EQ(p.status, 64) << what << ": " << p.err;
			EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << what << ": " << p.err;
		}
	}
}

// The runtime asks the compiler's functions for a module that builtin.pcd
// lacks, passing the module's path as an int and its flags as a byte, as
// curried arguments. A compiler function that declares one of them wider
// (damaged, or not the runtime's compiler) gets the value boxed; here it
// never reads it and answers "Operation not supported".
TEST(ProgramDamageCall, CompilerParametersOfAnotherType)
{
	const char *compiler = R"(
module "compiler/compiler"
function optimize
  arg path %s
  arg name unknown
  arg flags %s
  arg entries unknown
  var r unknown
  Args path name flags entries
  Free path
  Free name
  Free flags
  Free entries
  Io 0 1 0 4 r 1 7 0 0
  Return 1 r
end
function parse
  arg path %s
  arg name unknown
  arg flags %s
  arg entries unknown
  var r unknown
  Args path name flags entries
  Free path
  Free name
  Free flags
  Free entries
  Io 0 1 0 4 r 1 7 0 0
  Return 1 r
end
)";
	const char *main = "module \"start\"\nfunction main\n  var r unknown\n  Args\n  Call 2 1 0 fn(\"elsewhere\", 0) r\n  Return 1 r\nend\n";
	for (const char *type : {"real64", "int64", "real80", "int_128", "int16"}) {
		char text[1024];
		snprintf(text, sizeof text, compiler, type, type, type, type);
		program_result p = run_pcode_program(std::string(main) + text);
		EXPECT_EQ(p.status, 64) << type << ": " << p.err;
		EXPECT_NE(p.err.find("Operation not supported"), std::string::npos) << type << ": " << p.err;
		EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << type << ": " << p.err;
	}
}

// A compiled call takes a callee's results in registers, stored by its
// result slots' types, where the callee returns values of exactly those
// types. A result variable of another type once received the register of
// the caller's choosing, not the callee's value: a wrong number, or bytes
// written past the slot. g returns (i + 100000) as its own type into r, of
// the caller's; h takes r as an int. A value of another size arrives boxed:
// h takes a boxed flat value of its int's size as its bytes, and raises on
// any other.
TEST(ProgramDamageCall, ResultsOfAnotherTypeLandAsTheInterpreterStoresThem)
{
	const char *src = R"(module "start"
function main
  var i int
  var s int
  var r R
  var t int
  var k bool
  var c int
  var msg unknown
  Args
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Call 2 1 1 fn("start", g) 0 i r
  Checkpoint
  Call 2 1 1 fn("start", h) 1 r t
  Checkpoint
  BinaryOp add s 0 s 0 t
  Free t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(60)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  BinaryConstOp modulo c 0 s int(251)
END
end
function g
  arg x int
  var y int
  var z G
  Args x
  BinaryConstOp add y 0 x int(100000)
  CONVERT
  Return 1 z
end
function h
  arg x int
  var y int
  Args x
  BinaryConstOp modulo y 0 x int(251)
  Free x
  Return 1 y
end
)";
	int sum = 0, bits = 0;
	for (int i = 0; i < 60; i++) {
		float f = (float)(i + 100000);
		int32_t b;
		memcpy(&b, &f, 4);
		sum += (i + 100000) % 251;
		bits += b % 251;
	}
	const struct {
		const char *r, *g, *convert;
		int status;
	} rows[] = {
		{"uint16", "int", "  Copy z 1 y", sum % 251},
		{"int", "real64", "  UnaryOp from_int z 0 y", 64},
		{"int16", "real32", "  UnaryOp from_int z 0 y", bits % 251},
	};
	for (const auto &r : rows) {
		std::string what = std::string(r.g) + " returned into " + r.r;
		std::string text = src;
		text.replace(text.find("var r R"), 7, std::string("var r ") + r.r);
		text.replace(text.find("var z G"), 7, std::string("var z ") + r.g);
		text.replace(text.find("  CONVERT"), 9, r.convert);
		// The program ends with the exception, or exits with the number.
		text.replace(text.find("END"), 3, r.status == 64 ? "  Copy_Boxing msg 1 c\n  Return 1 msg" :
			     "  Array_String msg \"\"\n  Io 92 0 2 0 c msg\n  Return 1 msg");
		program_result p = run_pcode_program(text);
		EXPECT_EQ(p.status, r.status) << what << ": " << p.err;
		if (r.status == 64) {
			EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << what << ": " << p.err;
		}
	}
}

// A main that calls probe(i) for i = 0 .. 39 and exits with the sum of
// what the calls return.
const char *const probe_40_times = R"(module "start"
function main
  var i int
  var s int
  var t int
  var k bool
  var msg unknown
  Args
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Call 2 1 1 fn("start", probe) 0 i t
  Checkpoint
  BinaryOp add s 0 s 0 t
  Free t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(40)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Array_String msg ""
  Io 92 0 2 0 s msg
  Return 1 msg
end
)";

// An operation on a result of another kind fails with "Invalid operation"
// and leaves its operand as it is, so that what later instructions find in
// the operand does not depend on the operation having run. probe gives 10
// when the operand is an exception afterwards and 1 when the operation's
// result is; main sums 40 probes.
TEST(ProgramDamageCall, AnOperationLeavesAnOperandOfAnotherKind)
{
	std::string src = std::string(probe_40_times) + R"(function probe
  arg a int
  var x G
  var n N
  var w W
  var k bool
  var s int
  Args a
  Load_Const x VALUE
  Call 2 1 1 fn("start", give) 0 x n
  OPERATION
  Load_Const s int(0)
  UnaryOp is_exception k 0 n
  Jmp_False k @a @a
  BinaryConstOp add s 0 s int(10)
  Label @a 0
  UnaryOp is_exception k 0 w
  Jmp_False k @b @b
  BinaryConstOp add s 0 s int(1)
  Label @b 0
  Free x
  Free n
  Free w
  Free a
  Return 1 s
end
function give
  arg p G
  Args p
  Return 1 p
end
)";
	const struct {
		const char *given, *value, *n, *w, *operation;
		int probe;
	} rows[] = {
		{"real64", "real64(1.5)", "int8", "int8", "BinaryConstOp add w 0 n int(1)", 1},
		{"real64", "real64(1.5)", "int16", "int16", "BinaryOp multiply w 0 n 0 n", 1},
		{"real64", "real64(1.5)", "int32", "int32", "UnaryOp neg w 0 n", 1},
		{"real64", "real64(1.5)", "int", "int", "BinaryOp add w 0 n 0 n", 1},
		{"real64", "real64(1.5)", "int", "int", "UnaryOp neg w 0 n", 1},
		{"int", "int(3)", "real64", "real64", "BinaryOp add w 0 n 0 n", 1},
		{"real64", "real64(1.5)", "bool", "bool", "UnaryOp not w 0 n", 1},
		{"real32", "real32(1.5)", "bool", "bool", "BinaryOp and w 0 n 0 n", 1},
		// A value of another kind is no exception to the exception test.
		{"int", "int(3)", "real64", "bool", "UnaryOp is_exception w 0 n", 0},
	};
	for (const auto &r : rows) {
		std::string what = std::string(r.given) + " in " + r.n + ", " + r.operation;
		std::string text = src;
		for (auto [from, to] : {std::pair<std::string, std::string>{"var x G", std::string("var x ") + r.given},
					{"arg p G", std::string("arg p ") + r.given},
					{"var n N", std::string("var n ") + r.n},
					{"var w W", std::string("var w ") + r.w},
					{"VALUE", r.value},
					{"  OPERATION", std::string("  ") + r.operation}})
			text.replace(text.find(from), from.size(), to);
		program_result p = run_pcode_program(text);
		EXPECT_EQ(p.status, 40 * r.probe) << what << ": " << p.err;
	}
}

// The same with the value of another kind coming from a spark that has
// ended when the operation runs: the operation takes the spark's result out
// of its thunk and must still refuse it. The spark "wait" reads the first
// one's result, so that it has ended (on more than one thread, without
// anyone following the operand's thunk) when probe waits for the second.
TEST(ProgramDamageCall, AnOperationRefusesAnEndedSparkOfAnotherKind)
{
	std::string src = std::string(probe_40_times) + R"(function probe
  arg a int
  var x real64
  var n int
  var w int
  var b bool
  var k bool
  var s int
  Args a
  Load_Const x real64(1.5)
  Call 3 1 1 fn("start", give) 0 x n
  Call 3 1 1 fn("start", wait) 0 n b
  Jmp_False b @ready @ready
  Label @ready 0
  BinaryOp add w 0 n 0 n
  Load_Const s int(0)
  UnaryOp is_exception k 0 w
  Jmp_False k @b @b
  BinaryConstOp add s 0 s int(1)
  Label @b 0
  Free x
  Free n
  Free w
  Free b
  Free a
  Return 1 s
end
function give
  arg p real64
  Args p
  Return 1 p
end
function wait
  arg p int
  var r bool
  Args p
  BinaryConstOp equal r 0 p int(0)
  Free p
  Return 1 r
end
)";
	program_result p = run_pcode_program(src);
	EXPECT_EQ(p.status, 40) << p.err;
}

} // namespace
