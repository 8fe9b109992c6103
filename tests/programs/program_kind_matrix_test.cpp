// Every instruction that needs a value of one kind, given a variable of the
// unknown type that holds a value of each kind (damaged pcode: a compiler
// that typed its variables right never hands them over). Each cell ends in
// the instruction's proper result for a value of the kind it needs, or in
// the program's exception ("Invalid operation" unless the row says another)
// for any other, an exception value being passed on; never a crash, an
// internal error or a wrong value, and compiled and interpreted alike.
// Some consumers take every kind (evaluation, the exception test, the
// finiteness of an array, the call cache's comparison of its arguments):
// their row lists the one outcome all kinds share.
//
// One program per consumer runs all its cells, each in a function of its
// own that returns the consumer's outcome as an int, printed as the number
// or as "xCLASS.TYPE" for an exception. A program whose output is not the
// expected one runs again cell by cell and mode by mode, so that the
// failure names each cell that went wrong and how it ended.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/program.h"
#include "tests/support/vasm_library.h"

namespace {

// A value of each kind, made into x (unknown). The program runs with the
// one argument "xy".
struct value_kind {
	const char *name, *make;
};

const value_kind kinds[] = {
	{"bytes", "  Array_String x \"abc\"\n"},
	{"arguments", "  Load_Const w0 \"\"\n  Io 6 1 1 0 x w0\n"},
	{"option", "  Load_Const n int(7)\n  Option_Create x 1 0 n\n"},
	{"option without payload", "  Load_Const x opt(1)\n"},
	{"option of a byte", "  Load_Const n int(200)\n  UnaryOp from_int u8 0 n\n  Option_Create x 1 0 u8\n"},
	{"function reference", "  Load_Fn x 0 0 fn(\"start\", target)\n"},
	{"long integer", "  Load_Const n int(0x10000000000)\n  Copy_Boxing x 1 n\n"},
	{"exception", "  Io 0 1 0 4 x 1 13 0 0\n"},
	{"handle", "  Load_Const w0 \"\"\n  Load_Const hn int(0)\n  Io 5 2 2 0 w1 x w0 hn\n"},
	{"record", "  Load_Const n int(9)\n  Record_Create rr 1 0 n\n  Copy x 1 rr\n"},
	{"record of another definition",
	 "  Load_Const l int(0x123456789)\n  Load_Const n int(9)\n  Record_Create ss 2 0 l 0 n\n  Copy x 1 ss\n"},
	{"int", "  Load_Const n int(5)\n  Copy_Boxing x 1 n\n"},
	{"byte", "  Load_Const n int(200)\n  UnaryOp from_int u8 0 n\n  Copy_Boxing x 1 u8\n"},
	{"real", "  Load_Const r64 real64(2.5)\n  Copy_Boxing x 1 r64\n"},
	{"bool", "  Load_Const b opt(1)\n  Copy_Boxing x 1 b\n"},
	{"thunk of bytes", "  Call 5 1 0 fn(\"start\", make_bytes) x\n"},
	{"thunk of an option", "  Call 5 1 0 fn(\"start\", make_option) x\n"},
};

// The functions that the kinds and consumers call, and the printing.
const std::string library = std::string(cg_vasm_decimal) + cg_vasm_write_all + R"(
function target
  arg t int
  var s int
  Args t
  BinaryConstOp multiply s 0 t int(2)
  BinaryConstOp add s 0 s int(1)
  Return 1 s
end

function keep
  arg f unknown
  var one int
  Args f
  Free f
  Load_Const one int(1)
  Return 1 one
end

function same
  arg y unknown
  Args y
  Return 1 y
end

function make_bytes
  var s unknown
  Args
  Array_String s "abc"
  Return 1 s
end

function make_option
  var n int
  var s unknown
  Args
  Load_Const n int(7)
  Option_Create s 1 0 n
  Return 1 s
end

record rec
  var e int
  Record_Entry e -1 0
end

record rec2
  var a int64
  var e int
  Record_Entry a -1 0
  Record_Entry e -1 1
end

# report (int) -> the line "N\n", or "xCLASS.TYPE\n" for an exception
function report
  arg v int
  var k bool
  var c int
  var t int
  var s unknown
  var line unknown
  Args v
  UnaryOp is_exception k 0 v
  Jmp_False k @value @value
  UnaryOp exception_class c 0 v
  UnaryOp exception_type t 0 v
  Free v
  Array_String line "x"
  Call 2 1 1 fn("start", decimal) 1 c s
  Array_Append line 1 line 1 s
  Array_String s "."
  Array_Append line 1 line 1 s
  Call 2 1 1 fn("start", decimal) 1 t s
  Array_Append line 1 line 1 s
  Jmp @end
  Label @value 0
  Call 2 1 1 fn("start", decimal) 1 v line
  Label @end 0
  Array_String s "\n"
  Array_Append line 1 line 1 s
  Return 1 line
end
)" + cg_vasm_result;

// The variables every cell has: the kinds and consumers share them.
const char cell_variables[] = R"(  type R record fn("start", rec)
  type S record fn("start", rec2)
  var w0 int32
  var w1 int32
  var m int32
  var hn int
  var n int
  var a int
  var i int
  var l int64
  var r64 real64
  var b bool
  var u8 uint8
  var x unknown
  var y unknown
  var z unknown
  var o unknown
  var rr R
  var ss S
  var v int
  Args
)";

// Digests of a result that is no int: a bool as 1 or 0; an unknown y that
// holds an int, through an option whose payload it becomes; the length of
// an array y; and any value y as 0, an exception as itself. (A constant
// select gives its second constant where the condition holds.)
const char bool_result[] = "  SelectConst v 0 b int(0) int(1)\n";
const char int_in_y[] = "  Option_Create o 1 1 y\n  Option_Load v 2 o 1\n  Free o\n";
const char length_of_y[] = "  Array_Len v y 0\n  Free y\n";
const char any_y[] = R"(  UnaryOp is_exception b 0 y
  Jmp_False b @plain @plain
  Option_Create o 1 1 y
  Option_Load v 2 o 1
  Free o
  Jmp @done
  Label @plain 0
  Free y
  Load_Const v int(0)
  Label @done 0
)";

std::string cat(std::initializer_list<const char *> parts)
{
	std::string s;
	for (const char *p : parts)
		s += p;
	return s;
}

// The exception a cell prints.
std::string exception_line(unsigned type)
{
	return "x" + std::to_string(ERROR_CLASS_OPERATION) + "." + std::to_string(type);
}

// A consumer: its code, which takes x (and frees it) and leaves the outcome
// in v; the outcome for the kinds it takes; and what every other kind gives.
struct consumer {
	const char *name;
	std::string use;
	std::map<std::string, std::string> proper;
	std::string wrong = exception_line(ERROR_TYPE_INVALID_OPERATION);
};

std::string call_indirect(int mode)
{
	return "  Load_Const a int(20)\n  Call_Indirect " + std::to_string(mode) + " 1 1 0 x 0 a v\n  Free x\n";
}

const std::map<std::string, std::string> a_function = {{"function reference", "41"}};

// The same outcome for every option (a boxed bool is one).
std::map<std::string, std::string> an_option(const char *outcome)
{
	std::map<std::string, std::string> m;
	for (const char *k : {"option", "option without payload", "option of a byte", "bool", "thunk of an option"})
		m[k] = outcome;
	return m;
}

const consumer consumers[] = {
	{"OptionLoad", "  Option_Load v 0 x 1\n  Free x\n", {{"option", "7"}, {"thunk of an option", "7"}}},
	{"OptionLoadStrict", "  Option_Load v 2 x 1\n  Free x\n", {{"option", "7"}, {"thunk of an option", "7"}}},
	{"OptionLoadBorrowed", "  Option_Load y 4 x 1\n  Option_Create o 1 0 y\n  Free y\n  Free x\n  Option_Load v 2 o 1\n  Free o\n",
	 {{"option", "7"}, {"thunk of an option", "7"}}},
	{"OptionTest", cat({"  Option_Test b x 1\n  Free x\n", bool_result}), an_option("1")},
	{"OptionOrd", "  Option_Ord v x\n  Free x\n", an_option("1")},
	{"CallIndirect", call_indirect(0), a_function},
	{"CallIndirectStrict", call_indirect(2), a_function},
	{"CallIndirectSpark", call_indirect(3), a_function},
	{"CallIndirectWeakSpark", call_indirect(4), a_function},
	{"CallIndirectLazy", call_indirect(5), a_function},
	{"CallIndirectCached", call_indirect(7), a_function},
	{"CallIndirectSaved", call_indirect(8), a_function},
	{"CallIndirectMovingTheReference", "  Load_Const a int(20)\n  Call_Indirect 2 1 1 1 x 0 a v\n", a_function},
	{"Curry", "  Load_Const a int(20)\n  Curry y 1 0 x 0 a\n  Free x\n  Call_Indirect 2 1 0 1 y v\n", a_function},
	{"CurriedReferencesCompared",
	 "  Load_Const a int(20)\n  Curry y 1 0 x 0 a\n  Curry z 1 0 x 0 a\n  Free x\n  Call 7 1 1 fn(\"start\", keep) 1 y v\n"
	 "  Call 7 1 1 fn(\"start\", keep) 1 z n\n  BinaryOp add v 0 v 0 n\n",
	 {}, "2"},
	{"AppendedArraysCompared",
	 "  Array_String z \"de\"\n  Array_Append y 1 z 0 x\n  Array_String z \"de\"\n  Array_Append o 1 z 1 x\n"
	 "  Call 7 1 1 fn(\"start\", keep) 1 y v\n  Call 7 1 1 fn(\"start\", keep) 1 o n\n  BinaryOp add v 0 v 0 n\n",
	 {{"bytes", "2"}, {"thunk of bytes", "2"}, {"arguments", "2"}}},
	{"KeysOfTwoKindsCompared",
	 "  Array_String z \"abc\"\n  Call 7 1 1 fn(\"start\", keep) 1 z n\n  Call 7 1 1 fn(\"start\", keep) 1 x v\n"
	 "  BinaryOp add v 0 v 0 n\n",
	 {}, "2"},
	{"ArrayElement", "  Array_Create y 1 0 int 0 0 x\n  Free x\n  Load_Const i int(0)\n  Array_Load v 0 y i\n  Free y\n",
	 {{"int", "5"}, {"long integer", "1099511627776"}}},
	{"IntArgument", "  Call 2 1 1 fn(\"start\", target) 0 x v\n  Free x\n", {{"int", "11"}, {"long integer", "2199023255553"}}},
	{"IntArgumentOfASpark", "  Call 3 1 1 fn(\"start\", target) 0 x v\n  Free x\n", {{"int", "11"}, {"long integer", "2199023255553"}}},
	{"IntResult", "  Call 2 1 1 fn(\"start\", same) 1 x v\n", {{"int", "5"}, {"long integer", "1099511627776"}}},
	// A bool is an option without payload: an option stands for its ordinal.
	{"BoolResult", cat({"  Call 2 1 1 fn(\"start\", same) 1 x b\n", bool_result}), an_option("1")},
	{"RecordLoadSlot", "  Record_Load_Slot v x 1\n  Free x\n", {{"record", "9"}}},
	{"RecordLoadSlotOfNoField", "  Record_Load_Slot v x 0\n  Free x\n", {}},
	{"RecordLoad", "  Call 2 1 1 fn(\"start\", same) 1 x rr\n  RecordLoad v 0 rr 0\n  Free rr\n", {{"record", "9"}}},
	{"RecordLoadStrict", "  Call 2 1 1 fn(\"start\", same) 1 x rr\n  RecordLoad v 2 rr 0\n  Free rr\n", {{"record", "9"}}},
	{"StructuredWriteRecord",
	 "  Load_Const a int(20)\n  Structured_Write 1 y 1 x 0 a 1 0 R 0\n  Copy rr 1 y\n  RecordLoad v 0 rr 0\n  Free rr\n",
	 {{"record", "20"}}},
	{"StructuredWriteOption", "  Load_Const a int(20)\n  Structured_Write 1 y 1 x 0 a 2 1 0 0\n  Option_Load v 2 y 1\n  Free y\n",
	 an_option("20")},
	{"StructuredWriteArray",
	 "  Load_Const i int(0)\n  Load_Const n int(65)\n  UnaryOp from_int u8 0 n\n  Structured_Write 1 y 1 x 0 u8 3 i uint8 0\n"
	 "  Array_Load u8 0 y i\n  Free y\n  UnaryOp to_int v 0 u8\n",
	 {{"bytes", "65"}, {"thunk of bytes", "65"}, {"arguments", "65"}}},
	{"ArrayLoad", "  Load_Const i int(0)\n  Array_Load u8 0 x i\n  Free x\n  UnaryOp to_int v 0 u8\n",
	 {{"bytes", "97"}, {"thunk of bytes", "97"}}},
	{"ArrayLen", "  Array_Len v x 0\n  Free x\n", {{"bytes", "3"}, {"thunk of bytes", "3"}, {"arguments", "1"}}},
	{"ArrayLenGreaterThan", cat({"  Load_Const a int(2)\n  Array_Len_Greater_Than b x a 0\n  Free x\n", bool_result}),
	 {{"bytes", "1"}, {"thunk of bytes", "1"}, {"arguments", "0"}}},
	{"ArraySub", cat({"  Load_Const i int(1)\n  Load_Const a int(2)\n  Array_Sub y 0 x i a\n  Free x\n", length_of_y}),
	 {{"bytes", "1"}, {"thunk of bytes", "1"}, {"arguments", exception_line(ERROR_TYPE_INDEX_OUT_OF_RANGE)}}},
	{"ArraySkip", cat({"  Load_Const i int(1)\n  Array_Skip y 0 x i\n  Free x\n", length_of_y}),
	 {{"bytes", "2"}, {"thunk of bytes", "2"}, {"arguments", "0"}}},
	{"ArrayAppendFirst", cat({"  Array_String z \"de\"\n  Array_Append y 1 x 1 z\n", length_of_y}),
	 {{"bytes", "5"}, {"thunk of bytes", "5"}, {"arguments", "3"}}},
	{"ArrayAppendSecond", cat({"  Array_String z \"de\"\n  Array_Append y 1 z 1 x\n", length_of_y}),
	 {{"bytes", "5"}, {"thunk of bytes", "5"}, {"arguments", "3"}}},
	{"ArrayAppendOne", cat({"  Load_Const n int(100)\n  UnaryOp from_int u8 0 n\n  Array_Append_One y 1 x 0 u8\n", length_of_y}),
	 {{"bytes", "4"}, {"thunk of bytes", "4"}, {"arguments", "2"}}},
	{"ArrayFlatten", cat({"  Array_Flatten y 1 x\n", length_of_y}), {{"bytes", "3"}, {"thunk of bytes", "3"}, {"arguments", "1"}}},
	{"ArrayIsFinite", cat({"  Array_Is_Finite b x\n  Free x\n", bool_result}), {{"exception", "1"}}, "1"},
	{"Eval", cat({"  Eval x\n  Copy y 1 x\n", any_y}), {}, "0"},
	{"IsException", cat({"  UnaryOp is_exception b 0 x\n  Free x\n", bool_result}), {{"exception", "1"}}, "0"},
	{"ExceptionType", "  UnaryOp exception_type v 0 x\n  Free x\n", {{"exception", "13"}}},
	{"SystemProperty", cat({"  UnaryOp system_property y 0 x\n  Free x\n", int_in_y, "  BinaryConstOp add v 0 v int(1)\n"}),
	 {{"int", "16"}, {"byte", "0"}, {"long integer", "0"}}},
	{"IoStreamRead", cat({"  Load_Const w0 \"\"\n  Load_Const n int(0)\n  Io 9 2 3 0 w1 y w0 x n\n  Free x\n", length_of_y}),
	 {{"handle", "0"}}, exception_line(ERROR_TYPE_INVALID_HANDLE)},
	{"IoFunctionPointer", "  Io 85 1 1 0 l x\n  Free x\n  BinaryConstOp equal b 0 l int(0)\n  SelectConst v 0 b int(1) int(0)\n",
	 {{"function reference", "1"}}},
	{"IoDump", cat({"  Io 97 1 1 0 y x\n  Free x\n", length_of_y}), {}},
	{"IoUname", cat({"  Io 45 1 1 0 y x\n  Free x\n", any_y}),
	 {{"int", "0"}, {"long integer", exception_line(ERROR_TYPE_INTEGER_IS_TOO_LARGE)}}},
	{"IoQueueIsNonEmpty", cat({"  Load_Const w0 \"\"\n  Io 79 1 2 0 b w0 x\n  Free x\n", bool_result}), {},
	 exception_line(ERROR_TYPE_INVALID_HANDLE)},
	{"IoDirPath", cat({"  Load_Const w0 \"\"\n  Io 30 2 2 0 w1 y w0 x\n  Free x\n", length_of_y}), {},
	 exception_line(ERROR_TYPE_INVALID_HANDLE)},
	{"IoWaitForProcess", "  Load_Const w0 \"\"\n  Io 48 2 2 0 w1 m w0 x\n  Free x\n  UnaryOp to_int v 0 m\n", {},
	 exception_line(ERROR_TYPE_INVALID_HANDLE)},
	{"IoIntegerInput", cat({"  Load_Const n int(1)\n  Io 59 1 2 0 y n x\n  Free x\n", length_of_y}),
	 {{"int", "2"}, {"byte", "2"}, {"long integer", exception_line(ERROR_TYPE_INTEGER_IS_TOO_LARGE)}}},
	{"IoDeepEval", cat({"  Io 83 1 1 0 y x\n  Free x\n", any_y}), {}, "0"},
	{"IoExceptionString", cat({"  Io 1 1 1 0 y x\n  Free x\n", length_of_y}), {{"exception", "9"}}},
};

// What the cell of a consumer and a kind prints. An exception is passed on
// wherever the consumer takes no exception as its operand.
std::string expected(const consumer &c, const value_kind &k)
{
	auto p = c.proper.find(k.name);
	if (p != c.proper.end())
		return p->second;
	if (std::string(k.name) == "exception")
		return exception_line(ERROR_TYPE_NOT_FOUND);
	return c.wrong;
}

// A cell: the value, the consumer, and the outcome made an int or an
// exception (an int variable may hold a value of another kind, which an
// operation on it raises).
std::string cell_function(const consumer &c, const value_kind &k, size_t index)
{
	return "function c" + std::to_string(index) + "\n" + cell_variables + k.make + c.use +
	       "  BinaryConstOp add v 0 v int(0)\n  Return 1 v\nend\n";
}

// The program that runs the given cells of c in order and prints a line for each.
std::string program(const consumer &c, const std::vector<size_t> &cells)
{
	std::string main = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var out unknown
  var text unknown
  var line unknown
  var v int
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Array_String text ""
)";
	std::string cell_text;
	for (size_t k : cells) {
		main += "  Call 2 1 0 fn(\"start\", c" + std::to_string(k) + ") v\n" +
			"  Call 2 1 1 fn(\"start\", report) 1 v line\n  Array_Append text 1 text 1 line\n";
		cell_text += cell_function(c, kinds[k], k);
	}
	main += R"(  Call 2 1 3 fn("start", write_all) 1 w1 1 out 1 text w2
  Call 2 1 1 fn("start", result) 1 w2 r
  Return 1 r
end
)";
	return main + cell_text + library;
}

// How one run of one cell ended, as a class of ending.
std::string ending(const program_result &r, const std::string &want)
{
	if (r.err.find("timed out") != std::string::npos)
		return "hang";
	if (r.err.find("INTERNAL ERROR") != std::string::npos)
		return "internal error";
	if (r.status < 0)
		return "signal";
	if (r.err.find("pcode is damaged") != std::string::npos)
		return "pcode is damaged";
	if (r.status != 0)
		return "status " + std::to_string(r.status) + " (" + r.err.substr(0, r.err.find('\n')) + ")";
	std::string got = r.out.substr(0, r.out.find('\n'));
	if (got == want)
		return "ok";
	if (want[0] == 'x' && got[0] == 'x')
		return "another exception (" + got + ")";
	return "wrong result (" + got + ")";
}

void PrintTo(const consumer &c, std::ostream *os)
{
	*os << c.name;
}

class KindMatrix : public testing::TestWithParam<consumer> {};

TEST_P(KindMatrix, EveryKindEndsInTheResultOrAnException)
{
	const consumer &c = GetParam();
	const size_t n = sizeof kinds / sizeof *kinds;
	std::vector<size_t> all;
	std::string want;
	for (size_t k = 0; k < n; k++) {
		all.push_back(k);
		want += expected(c, kinds[k]) + "\n";
	}
	program_options o;
	o.args = {"xy"};
	o.timeout_seconds = 120;
	program_result r = run_pcode_program(program(c, all), o);
	if (r.status == 0 && r.out == want)
		return;
	// Cell by cell, mode by mode: which cells fail, and how.
	std::string report;
	for (size_t k = 0; k < n; k++) {
		std::string w = expected(c, kinds[k]);
		for (auto mode : {program_options::COMPILED, program_options::INTERPRETED}) {
			program_options one = o;
			one.modes = mode;
			one.timeout_seconds = 60;
			std::string e = ending(run_pcode_program(program(c, {k}), one), w);
			if (e != "ok")
				report += std::string("\n  ") + kinds[k].name + ", " +
					  (mode == program_options::COMPILED ? "compiled" : "interpreted") + ": " + e + " (want " + w + ")";
		}
	}
	ADD_FAILURE() << c.name << ": status " << r.status << "\n" << r.out << r.err << "\nfailing cells:" << report;
}

INSTANTIATE_TEST_SUITE_P(Consumers, KindMatrix, testing::ValuesIn(consumers),
			 [](const testing::TestParamInfo<consumer> &i) { return std::string(i.param.name); });

}
