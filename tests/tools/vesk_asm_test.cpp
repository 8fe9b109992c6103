/*
 * Checks the assembler from several sides: the exact words it makes from pcode text, the messages
 * it gives for bad text, and what the reader and vesk make of its output. Small helpers turn a
 * source into the words of one function or into an error text, so many tests just compare
 * literals. Others write an image as builtin.pcd into a temporary directory and look functions up
 * by designator, or start vesk and the assembler as processes. The loaded builtin file is state of
 * the whole process, so a load must be ended by builtin_done before the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "load/builtin.h"
#include "tests/support/pcd_image.h"
#include "tests/support/program.h"
#include "tools/asm.h"

namespace {

// Words are signed: built-in types appear as negative numbers and 0xffffffff as -1. A hex literal
// with the top bit set therefore needs a cast to pcode_t inside a braced list.
typedef std::vector<pcode_t> words;

// entries is a path of indices from the module inwards: { 1, 0 } is the first function nested in
// the module's second one. A failure is recorded without stopping the test, so callers must check
// the size before they index or slice the result.
words function_words(const std::string &src, const std::string &module, std::vector<int32_t> entries)
{
	words w;
	std::string error;
	EXPECT_TRUE(asm_function_words({ { "test.vasm", src } }, module, entries, w, error)) << error;
	return w;
}

// The instruction words of a function holding only `raw` operands after its header.
words operand_words(const std::string &operands, const std::string &decls = "")
{
	// The declarations come before the raw line, but their words are part of the result too, since
	// only the header and the name are cut off.
	std::string src = "module \"m\"\nfunction f\n" + decls + "raw " + operands + "\nend\n";
	words w = function_words(src, "m", { 0 });
	// Nine header words, then the name "f" as a length word and one word of characters: 11 words
	// in all.
	size_t skip = 9 + pcode_blob_words(1);
	// A result that is too short comes back whole, so the caller's comparison fails instead of a
	// range being built from an iterator past the end.
	return w.size() >= skip ? words(w.begin() + (long)skip, w.end()) : w;
}

std::string assemble_error(const std::string &src)
{
	std::vector<uint8_t> image;
	std::string error;
	EXPECT_FALSE(asm_assemble({ { "test.vasm", src } }, {}, image, error)) << src;
	return error;
}

// Owns a module designator for the length of a scope. flag_2 has to be set for a module that the
// source marks flag2, such as "zeta" below.
struct md_holder {
	module_designator *md;
	md_holder(const char *name, bool flag_2 = false)
		: md(module_designator_alloc(0, reinterpret_cast<const uint8_t *>(name), strlen(name), false, flag_2, nullptr)) {}
	~md_holder() { module_designator_free(md); }
};

// Owns a function designator built from the same words that fn() assembles to after its module
// part.
struct fd_holder {
	function_designator *fd;
	fd_holder(words entries, words spec = {})
	{
		// Each list follows its own count: entries { 1 } with spec { 3, 4 } give 1 1 2 3 4, and
		// without a spec 1 1 0.
		words w = { (pcode_t)entries.size() };
		w.insert(w.end(), entries.begin(), entries.end());
		w.push_back((pcode_t)spec.size());
		w.insert(w.end(), spec.begin(), spec.end());
		fd = function_designator_alloc(w.data(), nullptr);
	}
	~fd_holder() { function_designator_free(fd); }
};

}

// The smallest start function: returns the empty option.
TEST(Asm, MinimalStartFunction)
{
	const char *src = R"(
module "start"
function start
  var r unknown name=""
  Args
  Load_Const r ""
  Return 1 r
end
)";
	// Nine header words; the name as its length 5 and the bytes "star", "t", low byte first; five
	// words for r: its type twice (-25), slot, flags and an empty name. Each instruction is then
	// its opcode, the number of operand words and the operands: Return is 57, 2, 1, 0.
	words expect = { 1, 0, 0, 0, 1, 0, 1, 1, 0, 5, 0x72617473, 0x74, -25, -25, 0, 0, 0, 54, 0, 22, 2, 0, 0, 57, 2, 1, 0 };
	EXPECT_EQ(function_words(src, "start", { 0 }), expect);
}

// A start function that writes "Hello" and exits with 3, word for word.
TEST(Asm, HelloProgramWords)
{
	// The Io results w0, w1 and w2 form a chain: each call takes the value the one before it gave.
	// Variables are numbered in the order of declaration, so hn is 3, h is 4 and text is 5 in the
	// words below.
	const char *src = R"(
module "start"
function main
  var w0 int32 name=""
  var w1 int32 name=""
  var w2 int32 name=""
  var hn int name=""
  var h unknown name=""
  var text unknown name=""
  var written int name=""
  var code int name=""
  var msg unknown name=""
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Array_String text "Hello\n"
  Io 5 2 2 0 w1 h w0 hn                # standard handle
  Io 11 2 3 0 w2 written w1 h text     # stream write
  Free h
  Free text
  Load_Const code int(3)
  Array_String msg ""
  Io 92 0 2 0 code msg                 # exit
  Return 1 msg
end
)";
	words expect = {
		1, 0, 0, 0, 9, 0, 1, 1, 0, 4, 0x6e69616d,
		-6, -6, 0, 0, 0, -6, -6, 1, 0, 0, -6, -6, 2, 0, 0, -12, -12, 3, 0, 0, -25, -25, 4, 0, 0,
		-25, -25, 5, 0, 0, -12, -12, 6, 0, 0, -12, -12, 7, 0, 0, -25, -25, 8, 0, 0,
		54, 0,
		22, 2, 0, 0,
		22, 3, 3, 1, 1,
		37, 4, 5, 6, 0x6c6c6548, 0x00000a6f,
		53, 8, 5, 2, 2, 0, 1, 4, 0, 3,
		53, 9, 11, 2, 3, 0, 2, 6, 1, 4, 5,
		7, 1, 4,
		7, 1, 5,
		22, 3, 7, 1, 3,
		37, 2, 8, 0,
		53, 6, 92, 0, 2, 0, 7, 8,
		57, 2, 1, 8,
	};
	EXPECT_EQ(function_words(src, "start", { 0 }), expect);
}

// Operands alone, without an instruction around them. Integers are a byte count and the shortest
// little-endian two's complement: 127 takes one byte, but 128 takes two (0x80 0x00), as a lone
// 0x80 means -128. Labels are numbered by first appearance, so @a @b @a @c is 0 1 0 2. chars()
// gives one word for each code point with no count before them, while strings and bytes() carry
// their length. A name becomes its index among the variables or among the local types, which are
// counted separately.
TEST(Asm, Operands)
{
	struct {
		const char *text;
		words expect;
	} cases[] = {
		{ "0 -1 0xffffffff -2147483648 0x7fffffff", { 0, -1, -1, (pcode_t)0x80000000, 0x7fffffff } },
		{ "int8 uint8 int32 uint64 uint128 int int_8 int_64 real16 real80 real128 bool unknown", { -2, -3, -6, -9, -11, -12, -13, -16, -18, -21, -22, -23, -25 } },
		{ "add divide_int divide_real less xor not system_property fma move select_const", { 0, 3, 4, 20, 10, 25, 72, 73, 77, 80 } },
		{ "@a @b @a @c", { 0, 1, 0, 2 } },
		{ "\"\" \"abcd\" \"a\\x01\\n\"", { 0, 4, 0x64636261, 3, 0x0a0161 } },
		{ "int(0) int(1) int(-1) int(127) int(128) int(-128) int(-129) int(0xffff)", { 0, 1, 1, 1, 0xff, 1, 0x7f, 2, 0x80, 1, 0x80, 2, 0xff7f, 3, 0x00ffff } },
		{ "int(18446744073709551616) int(-9223372036854775809)", { 9, 0, 0, 1, 9, -1, 0x7fffffff, 0xff } },
		{ "opt(0) opt(300)", { 1, 0, 2, 0x012c } },
		{ "real64(1.0) real64(0x1p0)", { 8, 0, (pcode_t)0xf3100000, 8, 0, (pcode_t)0xf3100000 } },
		{ "real32(1.5) real16(0) real16(-0.0) real32(0x1p100)", { 4, (pcode_t)0xd2c00000, 3, 0xfe8000, 3, 0xfe8800, 5, (pcode_t)0x9a800000, 0 } },
		{ "bytes(1, 2, 255) bytes()", { 3, 0xff0201, 0 } },
		{ "chars(\"a\xc3\xa9\xe2\x82\xac\")", { 0x61, 0xe9, 0x20ac } },
		{ "fn(\"start\", 2)", { 0, 5, 0x72617473, 0x74, 1, 2, 0 } },
		{ "fnx(27, \"abcde\", 0)", { 27, 5, 0x64636261, 0x65, 1, 0, 0 } },
		{ "fn(\"m\", 0, 1 / 5 -6)", { 0, 1, 'm', 2, 0, 1, 2, 5, -6 } },
		{ "fn(\"m\", f, inner)", { 0, 1, 'm', 2, 0, 0, 0 } },
	};
	for (auto &c : cases) {
		// The nested function is there for the designator that names it: fn("m", f, inner)
		// resolves to the entries 0, 0.
		std::string src = std::string("module \"m\"\nfunction f\nfunction inner\nend\nraw ") + c.text + "\nend\n";
		words w = function_words(src, "m", { 0 });
		// header, name "f", one nested function
		words inner = function_words(src, "m", { 0, 0 });
		// Header, name, the word that holds the nested function's size, then that function: 9 + 2
		// + 1 + 12 = 24 words come before the operands.
		size_t skip = 9 + 2 + 1 + inner.size();
		ASSERT_GE(w.size(), skip) << c.text;
		EXPECT_EQ(words(w.begin() + (long)skip, w.end()), c.expect) << c.text;
	}
	// Variables and local types by name.
	EXPECT_EQ(operand_words("a b t1 t0", "type t0 flat_array int8 4\ntype t1 raw 9\nvar a int\nvar b t0\n"),
		  (words { 3, -2, 4, 9, -12, -12, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 'b', 0, 1, 1, 0 }));
}

// Header fields, local types, variable options and nesting.
TEST(Asm, FunctionLayout)
{
	// A record takes an index in the module like a function, so point is 0 and f is 1. Inside f,
	// the local types p, o, fp and fa are numbered 0 to 3 and can be used by later declarations.
	const char *src = R"(
module "m"
record point
  var x int32
  var y int32
  Record_Entry x -1 0
  Record_Entry y -1 1
end
function f
  .word1 77
  .returns 2
  .real_returns 1
  function g
    .flags 3
    .name "gee"
  end
  type p record fn("m", point)
  type o option fn("m", point) 8
  type fp flat_record p int32 int32
  type fa flat_array fp 3
  arg a int32 flags=1
  var e int32 elided
  var s unknown slot=7 decl=int flags=6 name="zz"
  var t bool
  arg b fa
  Label @end 0
  Jmp @end
  insn 12 99
end
)";
	words point = function_words(src, "m", { 0 });
	// The first word is 2 for a record where a plain function has 1. The fields count as
	// variables, and the number of return values is 0, not the default 1.
	EXPECT_EQ(words(point.begin(), point.begin() + 9), (words { 2, 0, 0, 0, 2, 0, 0, 0, 0 }));
	words f = function_words(src, "m", { 1 });
	words g = function_words(src, "m", { 1, 0 });
	// .flags replaces the first header word, and .name changes only the stored name: g is still
	// reached by its index.
	EXPECT_EQ(g, (words { 3, 0, 0, 0, 0, 0, 1, 1, 0, 3, 0x656567 }));
	// After .word1 come the counts: one nested function, four local types, five variables, two
	// arguments, two return values. The size of g stands before its words.
	words expect = { 1, 77, 1, 4, 5, 2, 2, 1, 1, 1, 'f', (pcode_t)g.size() };
	expect.insert(expect.end(), g.begin(), g.end());
	// fn("m", point) after its leading 0: the module name, one entry with index 0, and no
	// specialisation words.
	words designator = { 0, 1, 'm', 1, 0, 0 };
	expect.push_back(0);
	expect.insert(expect.end(), designator.begin(), designator.end());
	expect.push_back(0);
	expect.push_back(1);
	expect.insert(expect.end(), designator.begin(), designator.end());
	expect.insert(expect.end(), { 0, 8 });
	// fp refers to p as local type 0 and lists two field types; fa on the next line refers to fp
	// as local type 2, with 3 elements.
	expect.insert(expect.end(), { 2, 0, 2, -6, -6 });
	expect.insert(expect.end(), { 3, 2, 3 });
	// The six words are declared type, type, slot, flags, name length and name. An elided variable
	// gets slot -1 and uses none up. An explicit slot moves the counter: after slot=7, t gets 8
	// and b gets 9. decl= changes only the first word. b counts as an argument although it is
	// declared after variables, and its flags stay 0.
	expect.insert(expect.end(), { -6, -6, 0, 1, 1, 'a' });
	expect.insert(expect.end(), { -6, -6, -1, 0, 1, 'e' });
	expect.insert(expect.end(), { -12, -25, 7, 6, 2, 'z' | 'z' << 8 });
	expect.insert(expect.end(), { -23, -23, 8, 0, 1, 't' });
	expect.insert(expect.end(), { 3, 3, 9, 0, 1, 'b' });
	// insn takes a bare opcode; the operand count is still worked out, so insn 12 99 becomes 12,
	// 1, 99.
	expect.insert(expect.end(), { 52, 2, 0, 0, 50, 1, 0, 12, 1, 99 });
	EXPECT_EQ(f, expect);
}

// Assembled functions are found by designator, in both byte orders, with the
// words the assembler produced.
TEST(Asm, RoundTripThroughTheReader)
{
	// The .word1 values 1, 2, 3 and 5 mark functions that a lookup could confuse, above all a1 and
	// its specialised form, which have the same entries and differ only in the words after the
	// slash.
	const char *src = R"(
module "zeta" flag2
function only
  Return 1 0
end
module "alpha"
function a0
  function n0
  end
  function n1
    function deep
      .word1 5
    end
  end
end
function a1
  .word1 1
end
specialized fn("alpha", a1 / 3 4)
  .word1 2
end
specialized fn("alpha", 0 / -1)
  .word1 3
end
module "compiler/compiler"
function c0
end
)";
	struct {
		const char *module;
		bool flag_2;
		words entries, spec;
		std::vector<int32_t> path;	// for asm_function_words; empty for specialised ones
		pcode_t word1;
	} cases[] = {
		{ "zeta", true, { 0 }, {}, {}, 0 },
		{ "alpha", false, { 0 }, {}, { 0 }, 0 },
		{ "alpha", false, { 0, 1 }, {}, { 0, 1 }, 0 },
		{ "alpha", false, { 0, 1, 0 }, {}, { 0, 1, 0 }, 5 },
		{ "alpha", false, { 1 }, {}, { 1 }, 1 },
		{ "alpha", false, { 1 }, { 3, 4 }, {}, 2 },
		{ "alpha", false, { 0 }, { -1 }, {}, 3 },
		{ "compiler/compiler", false, { 0 }, {}, { 0 }, 0 },
	};
	// The expected words are the same in both rounds: the reader must hand out words in the
	// machine's own order whichever order the file has.
	for (bool swap : { false, true }) {
		std::vector<uint8_t> image;
		std::string error;
		asm_options o;
		o.byte_swap = swap;
		ASSERT_TRUE(asm_assemble({ { "test.vasm", src } }, o, image, error)) << error;
		std::string dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
		builtin_init_directory(dir.c_str());
		for (auto &c : cases) {
			md_holder m(c.module, c.flag_2);
			fd_holder f(c.entries, c.spec);
			ASSERT_TRUE(builtin_test_module(m.md)) << c.module;
			const pcode_t *w;
			size_t len;
			builtin_find_function(m.md, f.fd, &w, &len);
			// Stops before w[1] is read if the function is shorter than a header.
			ASSERT_GE(len, 9u);
			EXPECT_EQ(w[1], c.word1) << c.module << " " << c.entries.size();
			// Without a path only the length and the .word1 mark are checked.
			if (!c.path.empty()) {
				words expect;
				ASSERT_TRUE(asm_function_words({ { "test.vasm", src } }, c.module, c.path, expect, error)) << error;
				EXPECT_EQ(words(w, w + len), expect);
			}
		}
		// The source defines its own compiler module: only its function.
		md_holder cc("compiler/compiler");
		fd_holder f1({ 1 });
		// The lookup needs the loaded file, so it comes before builtin_done. With c0 alone in the
		// module, index 1 is out of range and the process ends with 127, which is why no place for
		// the results is passed.
		EXPECT_EXIT(builtin_find_function(cc.md, f1.fd, nullptr, nullptr), testing::ExitedWithCode(127), "invalid index in compiler/compiler: 1 >= 1");
		builtin_done();
		pcd_remove_tree(dir);
	}
}

// A source that has no module "compiler/compiler" gets one from the assembler, with three
// functions of 4, 4 and 5 arguments.
TEST(Asm, DefaultCompilerModuleAndByteOrder)
{
	const char *src = "module \"start\"\nfunction s\nend\n";
	std::vector<uint8_t> native, swapped;
	std::string error;
	ASSERT_TRUE(asm_assemble({ { "a", src } }, {}, native, error)) << error;
	asm_options o;
	o.byte_swap = true;
	ASSERT_TRUE(asm_assemble({ { "a", src } }, o, swapped, error)) << error;
	ASSERT_EQ(native.size(), swapped.size());
	ASSERT_EQ(native.size() % 4, 0u);
	// Swapping reverses the bytes within each group of four and nothing else, strings included:
	// byte 0 of a word is byte 3 in the other image.
	for (size_t i = 0; i < native.size(); i += 4)
		for (size_t b = 0; b < 4; b++)
			ASSERT_EQ(native[i + b], swapped[i + 3 - b]);
	// The signature is the last word of the file. It is copied out because a byte vector's
	// contents can't be read directly as a uint32_t.
	uint32_t sig;
	memcpy(&sig, &native[native.size() - 4], 4);
	EXPECT_EQ(sig, BUILTIN_SIGNATURE);

	for (int f = 0; f < 3; f++) {
		words w;
		ASSERT_TRUE(asm_function_words({ { "a", src } }, "compiler/compiler", { f }, w, error)) << error;
		EXPECT_EQ(w[PCODE_HDR_N_ARGUMENTS], f == 2 ? 5 : 4);
		EXPECT_EQ(w[PCODE_HDR_N_RETURN_VALUES], 1);
	}
	words w;
	// Index 3 is one past the last supplied function.
	EXPECT_FALSE(asm_function_words({ { "a", src } }, "compiler/compiler", { 3 }, w, error));
}

// Errors name the file and line.
TEST(Asm, Errors)
{
	// A missing end is reported at the last line of the source, and a second definition at its own
	// line with the first one's in brackets. 4294967296 is the first number too big for a word;
	// 0xffffffff still passes in the operands above.
	struct {
		const char *src;
		const char *expect;
	} cases[] = {
		{ "function f\nend\n", "test.vasm:1: function outside a module" },
		{ "module \"m\"\nfunction f\n", "test.vasm:2: function 'f' has no 'end'" },
		{ "module \"m\"\nend\n", "test.vasm:2: 'end' without a function" },
		{ "module m\n", "test.vasm:1: module name (a string) expected" },
		{ "module \"m\"\nfunction f\nend\nfunction f\nend\n", "test.vasm:4: function 'f' defined twice (first at line 2)" },
		{ "module \"m\"\nfunction f\n  Bogus 1\nend\n", "test.vasm:3: unknown instruction 'Bogus'" },
		{ "module \"m\"\nfunction f\n  Free x\nend\n", "test.vasm:3: unknown name 'x'" },
		{ "module \"m\"\nfunction f\n  var add int\nend\n", "test.vasm:3: 'add' is a reserved name" },
		{ "module \"m\"\nfunction f\n  var a int\n  var a int\nend\n", "test.vasm:4: 'a' declared twice" },
		{ "module \"m\"\nfunction f\n  var a nosuchtype\nend\n", "test.vasm:3: type expected, got 'nosuchtype'" },
		{ "module \"m\"\nfunction f\n  Jmp 4294967296\nend\n", "test.vasm:3: bad number '4294967296'" },
		{ "module \"m\"\nfunction f\n  Load_Const 0 real64(nan)\nend\n", "test.vasm:3: NaN has no constant encoding" },
		{ "module \"m\"\nfunction f\n  Load_Const 0 \"abc\n", "test.vasm:3: unterminated string" },
		{ "module \"m\"\nfunction f\n  Call 0 0 0 fn(\"m\", g) \nend\n", "test.vasm:3: unknown function 'g' in module \"m\"" },
		{ "module \"m\"\nfunction f\n  Call 0 0 0 fn(\"m\") \nend\n", "test.vasm:3: designator needs at least one function entry" },
		{ "module \"m\"\nfunction f\n  .returns\nend\n", "test.vasm:3: '.returns NUMBER' expected" },
		{ "module \"m\"\nfunction f\n  type t weird\nend\n", "test.vasm:3: unknown local type kind 'weird'" },
		{ "module \"m\"\nfunction f\n  Free $\nend\n", "test.vasm:3: unexpected character '$'" },
		{ "specialized fn(\"m\", 0 / 1)\nend\nspecialized fn(\"m\", 0 / 1)\nend\n", "test.vasm:3: specialised function defined twice (first at line 1)" },
		{ "module \"m\"\nfunction f\n  Load_Const 0 chars(\"\xff\")\nend\n", "test.vasm:3: invalid UTF-8 in chars()" },
	};
	for (auto &c : cases)
		EXPECT_EQ(assemble_error(c.src), c.expect);
	std::vector<uint8_t> image;
	std::string error;
	// Lines are counted afresh in each file, and the message names the file where the error is,
	// not the first one given.
	EXPECT_FALSE(asm_assemble({ { "one.vasm", "module \"a\"\n" }, { "two.vasm", "\n\nend\n" } }, {}, image, error));
	EXPECT_EQ(error, "two.vasm:3: 'end' without a function");
}

// The program helper finds vesk beside its builtin.pcd, and vesk without one
// beside it stops.
TEST(Asm, ProgramHelper)
{
	// The function has no instructions, so the expected output is the option's alone.
	program_options o;
	o.args = { "--version" };
	program_result r = run_pcode_program("module \"start\"\nfunction s\nend\n", o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "Vesk 0.4.0\n");

	r = run_pcode_program("module \"start\"\nfunction s\n  var r unknown\n  Args\n  Load_Const r \"\"\n  Return 1 r\nend\n");
	EXPECT_EQ(r.status, 0) << r.err;

	r = run_pcode_program("module \"start\"\nfunction s\n  Bogus\nend\n");
	// Status -1 stands for a source that didn't assemble; err then holds the assembler's message
	// instead of a program's output.
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.err, "test.vasm:3: unknown instruction 'Bogus'");

	std::string dir = pcd_temp_dir();
	// The directory holds only vesk at first, so the search for builtin.pcd beside it fails. The
	// four bytes written later let the search succeed and the size check fail.
	ASSERT_TRUE(program_link_or_copy(VESK_BINARY, dir + "/vesk"));
	r = program_exec({ dir + "/vesk", "--nosave", "prog" }, {});
	EXPECT_EQ(r.status, 127);
	EXPECT_EQ(r.err, "FATAL ERROR: unable to find builtin.pcd\r\n");
	pcd_write_bytes(dir + "/builtin.pcd", "Vesk", 4);
	r = program_exec({ dir + "/vesk", "--nosave", "prog" }, {});
	EXPECT_EQ(r.status, 127);
	EXPECT_EQ(r.err, "FATAL ERROR: builtin file has invalid size\r\n");
	pcd_remove_tree(dir);
}

// The assembler program writes the file and reports errors with file and line.
TEST(Asm, CommandLine)
{
	std::string dir = pcd_temp_dir();
	std::string ok = "module \"start\"\nfunction s\nend\n", bad = "module \"start\"\nfunction s\n";
	pcd_write_bytes(dir + "/ok.vasm", ok.data(), ok.size());
	pcd_write_bytes(dir + "/bad.vasm", bad.data(), bad.size());
	program_result r = program_exec({ VESK_ASM, "-o", dir + "/out.pcd", "--swap", dir + "/ok.vasm" }, {});
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(stat((dir + "/out.pcd").c_str(), &st), 0);
	std::vector<uint8_t> expect;
	std::string error;
	asm_options o;
	o.byte_swap = true;
	ASSERT_TRUE(asm_assemble({ { "x", "module \"start\"\nfunction s\nend\n" } }, o, expect, error));
	// The expected image was assembled under the source name "x", so the sizes agree only if the
	// name of the input file leaves no trace in the output.
	EXPECT_EQ((size_t)st.st_size, expect.size());
	r = program_exec({ VESK_ASM, "-o", dir + "/out2.pcd", dir + "/bad.vasm" }, {});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, dir + "/bad.vasm:2: function 's' has no 'end'\n");
	// A failed run must not leave an output file behind.
	EXPECT_NE(stat((dir + "/out2.pcd").c_str(), &st), 0);
	pcd_remove_tree(dir);
}
