// Translated code compared word for word with what each pcode construct must
// become.
#include "tests/load/pcode_fixture.h"

#include <cmath>

#include "base/args.h"

using namespace pcode_fixture;

namespace {

// Three int32 variables a, b, c take frame slots 1, 2, 3 (slot 0 holds the
// flag bytes).
const char *const abc = "var a int32\nvar b int32\nvar c int32\nArgs\n";

// Added to an opcode, these choose its argument mode. Mode 0 packs two operands into a word, the
// first in the low byte; mode 1 gives each operand a word; mode 2 gives each two words, low half
// first.
constexpr uint16_t m1 = OPCODE_MODE_MULT, m2 = 2 * OPCODE_MODE_MULT;

// The opcode of an operation of a block (offset OPCODE_<block>_OP_<op>) on
// the block's type t, in arg mode 0.
constexpr uint16_t fixed_op(unsigned t, unsigned off) { return (uint16_t)(OPCODE_FIXED_OP + t * OPCODE_FIXED_TYPE_MULT + off); }
// The tests use index 2 for the type `int`.
constexpr uint16_t int_op(unsigned t, unsigned off) { return (uint16_t)(OPCODE_INT_OP + t * OPCODE_INT_TYPE_MULT + off); }
// Index 1 is real32, 2 is real64 and 3 is real80.
constexpr uint16_t real_op(unsigned t, unsigned off) { return (uint16_t)(OPCODE_REAL_OP + t * OPCODE_REAL_TYPE_MULT + off); }

// One table entry: the label printed on failure, the pcode lines of the function, and the code
// words expected after the entry checkpoint and its escape.
struct golden {
	const char *what;
	std::string lines;
	code_words body;
};

// The ASSERT leaves only this function, so a case that fails to translate does not keep the
// caller's loop from trying the rest. Comparing body() spares every case the six entry words that
// EmptyFunction checks through code().
void check(const golden &g)
{
	translated t(pcode_of(function_src(g.lines)));
	ASSERT_TRUE(t.ok()) << g.what;
	EXPECT_EQ(t.body(), g.body) << g.what;
}

}

TEST(PcodeTranslate, EmptyFunction)
{
	std::string src = function_src("Args\n.real_returns 1");
	{
		translated t(pcode_of(src));
		ASSERT_TRUE(t.ok());
		// The entry checkpoint has number 0x20 = 32, written as a low and a high word, and lists
		// no slots; the escape after it has an empty list too.
		EXPECT_EQ(t.code(), (code_words{ m1 + OPCODE_CHECKPOINT, 0x0020, 0x0000, 0x0000, m1 + OPCODE_ESCAPE_NONFLAT, 0x0000 }));
		EXPECT_EQ(t.f()->exact_stack, 1);
		EXPECT_EQ(t.f()->local_directory_size, 0u);
	}
	{
		// With false the checkpoint goes but the escape stays, and codegen holds a thunk in place
		// of generated code.
		translated t(pcode_of(src), false);
		ASSERT_TRUE(t.ok());
		EXPECT_EQ(t.code(), (code_words{ m1 + OPCODE_ESCAPE_NONFLAT, 0x0000 }));
		EXPECT_EQ(t.f()->codegen_failed, 1);
		EXPECT_TRUE(pointer_is_thunk(t.f()->codegen));
	}
}

TEST(PcodeTranslate, NoRealReturnValues)
{
	// With no real return value the whole function becomes one unreachable opcode: neither the add
	// nor the return is emitted. code() is compared because the entry checkpoint is gone as well.
	translated t(pcode_of(function_src(std::string(abc) + ".real_returns 0\nBinaryOp add c 0 a 0 b\nReturn 0x20 c")));
	ASSERT_TRUE(t.ok());
	EXPECT_EQ(t.code(), (code_words{ m2 + OPCODE_UNREACHABLE }));
	EXPECT_EQ(t.f()->n_return_values, 0u);
	// A record definition also has zero return values, so this pointer is what tells the two
	// apart.
	EXPECT_EQ(t.f()->record_definition, nullptr);
}

TEST(PcodeTranslate, Operators)
{
	// In mode 0 a binary operation is three words: opcode, the two sources, then the destination
	// with its flags in the high byte. For add on a, b, c that is 0x0201 and 0x0003. Flag 0x100
	// becomes 8 and 0x10 becomes 1 in that byte, while the 1 before a source marks it as dying, so
	// 0x111 gives 0x0903 and then a free of slot 1. Slot numbers depend on the frame's size: the
	// four real64 of the fma case take two slots each and start at 3, giving 3, 5, 7 and 9.
	golden cases[] = {
		{ "add int32", std::string(abc) + "BinaryOp add c 0 a 0 b", { fixed_op(2, OPCODE_FIXED_OP_add), 0x0201, 0x0003 } },
		{ "add with flags 0x111 frees a",
		  std::string(abc) + "BinaryOp add c 0x111 a 0 b", { fixed_op(2, OPCODE_FIXED_OP_add), 0x0201, 0x0903, OPCODE_DEREFERENCE, 1 } },
		{ "dying operand sharing dst's slot is not freed",
		  std::string(abc) + "BinaryOp add a 1 a 0 b", { fixed_op(2, OPCODE_FIXED_OP_add), 0x0201, 0x0001 } },
		{ "less on int16 into bool",
		  "var a int16\nvar b int16\nvar c bool\nArgs\nBinaryOp less c 0 a 0 b", { fixed_op(1, OPCODE_FIXED_OP_less), 0x0201, 0x0003 } },
		{ "constant -1 takes 32-bit operands",
		  std::string(abc) + "BinaryConstOp add c 0 a bytes(0xff)", { m2 + fixed_op(2, OPCODE_FIXED_OP_C_add), 1, 0, 0xffff, 0xffff, 3, 0, 0, 0 } },
		{ "constant of an int operation", "var a int\nvar c int\nArgs\nBinaryConstOp multiply c 0x100 a int(7)",
		  { int_op(2, OPCODE_INT_OP_C_multiply), 0x0701, 0x0802 } },
		{ "ternary fma on real64", "var a real64\nvar b real64\nvar c real64\nvar d real64\nArgs\nTernaryOp fma d 0x10 a 0 b 0 c",
		  { real_op(2, OPCODE_REAL_OP_fma), 0x0503, 0x0907, 0x0001 } },
		{ "from_int takes the destination's block", "var i int\nvar r real64\nArgs\nUnaryOp from_int r 0 i",
		  { real_op(2, OPCODE_REAL_OP_from_int), 0x0201, 0 } },
		// An internal opcode stands for the operator row it belongs to.
		{ "raw opcode of an operation on its operands' type", std::string(abc) + "BinaryOp " +
		  std::to_string(PCODE_OP_RAW_BASE + fixed_op(2, OPCODE_FIXED_OP_add)) + " c 0 a 0 b", { fixed_op(2, OPCODE_FIXED_OP_add), 0x0201, 0x0003 } },
		{ "raw opcode of a unary operation", "var a real64\nvar b real64\nArgs\nUnaryOp " + std::to_string(PCODE_OP_RAW_BASE + real_op(2, OPCODE_REAL_OP_sqrt)) +
		  " b 0 a", { real_op(2, OPCODE_REAL_OP_sqrt), 0x0402, 0 } },
		{ "to_int result is int", "var r real32\nvar i int\nArgs\nUnaryOp to_int i 0 r", { real_op(1, OPCODE_REAL_OP_to_int), 0x0201, 0 } },
		{ "elided destination frees the dying sources",
		  std::string(abc) + "var e int32 elided\nBinaryOp add e 1 a 1 b", { OPCODE_DEREFERENCE, 1, OPCODE_DEREFERENCE, 2 } },
	};
	for (auto &g : cases)
		check(g);
}

// The interpreter carries a `_const` operand of a slow path as c - 2^30, so
// only -2^30 .. 2^30 - 2 may be operands; other constants go through a slot.
TEST(PcodeTranslate, ConstantOperandRange)
{
	// The two ends of the accepted range; each must still become a constant operand.
	for (int64_t v : { -(1LL << 30), (1LL << 30) - 2 }) {
		translated t(pcode_of(function_src(std::string(abc) + "BinaryConstOp add c 0 a int(" + std::to_string(v) + ")")));
		ASSERT_TRUE(t.ok());
		EXPECT_EQ(t.body()[0], m2 + fixed_op(2, OPCODE_FIXED_OP_C_add)) << v;
	}
	// The nearest values outside each end, and the largest int32.
	for (int64_t v : { (1LL << 30) - 1, -(1LL << 30) - 1, 0x7fffffffLL }) {
		// Subtract rather than add, so that swapped operands would be noticed: the scratch slot
		// must come second.
		translated t(pcode_of(function_src(std::string(abc) + "BinaryConstOp subtract c 0 a int(" + std::to_string(v) + ")")));
		ASSERT_TRUE(t.ok());
		code_words b = t.body();
		// fixed_ldc of int32 into the scratch slot, then the slot form.
		ASSERT_GE(b.size(), 7u) << v;
		EXPECT_EQ(b[0], fixed_op(2, OPCODE_FIXED_OP_ldc)) << v;
		uint16_t s = b[1];
		EXPECT_GT(s, 3) << v;
		// The constant is stored low word first, so 0x7fffffff is the words 0xffff and 0x7fff.
		EXPECT_EQ(b[2] | (uint32_t)b[3] << 16, (uint32_t)v) << v;
		EXPECT_EQ(b[4], fixed_op(2, OPCODE_FIXED_OP_subtract)) << v;
		// The scratch slot moves a, b, c to 3, 4, 5.
		EXPECT_EQ(b[5], 3 | s << 8) << v;
		EXPECT_EQ(b[6], 5) << v;
	}
	// Select between two constants, one of which cannot be an operand.
	translated t(pcode_of(function_src("var k bool\nvar c int32\nArgs\nSelectConst c 0 k int(1) int(0x40000000)")));
	ASSERT_TRUE(t.ok());
	code_words b = t.body();
	// Three words load 1, four load 2^30 and three select. The 1 would fit an operand by itself,
	// but both constants go through slots once either has to.
	ASSERT_EQ(b.size(), 3u + 4u + 3u);
	EXPECT_EQ(b[0], 0x56 + 2 * 0x59 + 1);	// fixed_ldc16 of 1
	EXPECT_EQ(b[2], 1);
	EXPECT_EQ(b[3], 0x56 + 2 * 0x59);
	// The select reads k and the first constant's slot, then the second constant's slot and the
	// destination.
	EXPECT_EQ(b[7], OPCODE_SELECT_FLAT);
	// Two scratch slots move k and c to 4 and 5.
	EXPECT_EQ(b[8], 4 | b[1] << 8);
	EXPECT_EQ(b[9], b[4] | 5 << 8);
	// Both constants in range: the select_const form.
	translated u(pcode_of(function_src("var k bool\nvar c int32\nArgs\nSelectConst c 1 k int(1) int(-5)")));
	ASSERT_TRUE(u.ok());
	// No scratch slot is needed, so k and c keep slots 1 and 2. The 32-bit operands are k, 1, -5
	// (0xfffb, 0xffff) and c, followed by the free of k that its flag 1 asks for.
	EXPECT_EQ(u.body(), (code_words{ m2 + fixed_op(2, OPCODE_FIXED_OP_select_const), 1, 0, 1, 0, 0xfffb, 0xffff, 2, 0, OPCODE_DEREFERENCE, 1 }));
}

TEST(PcodeTranslate, NonNativeOperatorsBecomeCalls)
{
	// q and r are declared after the instruction that uses them, and this must translate all the
	// same.
	translated t(pcode_of(function_src("var x int128\nvar y int128\nvar z int128\nArgs\nBinaryOp add z 0 x 1 y\n"
					    "UnaryOp to_real64 r 0 q\nvar q real128\nvar r real64")));
	ASSERT_TRUE(t.ok());
	// The directory holds one entry for each operator function, in the order the code calls them.
	ASSERT_EQ(t.f()->local_directory_size, 2u);
	const module_function *add = t.f()->local_directory[0], *conv = t.f()->local_directory[1];
	EXPECT_EQ(std::string(add->md->name, add->md->name_len), "private/long");
	EXPECT_EQ(add->fd->entries[0], 0);
	EXPECT_EQ(std::string(conv->md->name, conv->md->name_len), "private/longreal");
	EXPECT_EQ(conv->fd->entries[0], 77 * 4 + 65);
	code_words b = t.body();
	ASSERT_GE(b.size(), 16u);
	EXPECT_EQ(b[0], OPCODE_CALL);
	// The low byte counts arguments and the high byte results. After the directory index comes a
	// word for each argument, slot low and flags high, then the mask of flat results, then three
	// words for each result.
	EXPECT_EQ(b[1], 0x0102);	// 2 arguments, 1 result
	EXPECT_EQ(b[2], 0);		// local directory index
	EXPECT_EQ(b[3] >> 8, 0);	// x borrowed flat
	EXPECT_EQ(b[4] >> 8, ARG_FLAG_FREE);
	EXPECT_EQ(b[5], 1);		// flat mask
	// The last of the result's three words says again that it is flat, as the mask does.
	EXPECT_EQ(b[8], 1);
	EXPECT_EQ(b[9], OPCODE_CHECKPOINT + m1);
	// The checkpoint and escape at words 9 to 14 are the landing point of the first call; the
	// second call starts right after them.
	EXPECT_EQ(b[10] | b[11] << 16, 40u);	// 32 entry, 36 the call's return
	EXPECT_EQ(b[12], 0);
	EXPECT_EQ(b[13], OPCODE_ESCAPE_NONFLAT + m1);
	EXPECT_EQ(b[14], 0);
	EXPECT_EQ(b[15], OPCODE_CALL);
	// Unlike the empty function, which makes no calls, this one has no exact stack size.
	EXPECT_EQ(t.f()->exact_stack, 0);
}

TEST(PcodeTranslate, CopiesAndFrees)
{
	// The opcode follows from how each side is held, flat or boxed, and from whether the source
	// dies. The source is in the low byte and the destination in the high one, so 0x0301 copies
	// slot 1 to slot 3. When both share a slot a flat copy needs no code, but a boxed one still
	// has to take the borrowed value. In the elided case only the dying copy leaves code, hence a
	// single free for two copies.
	golden cases[] = {
		{ "flat copy", std::string(abc) + "Copy c 0 a", { fixed_op(2, OPCODE_FIXED_OP_copy), 0x0301 } },
		{ "flat move", std::string(abc) + "Copy c 1 a", { fixed_op(2, OPCODE_FIXED_OP_move), 0x0301 } },
		{ "boxed copy", "var u unknown\nvar v unknown\nArgs\nCopy v 0 u", { OPCODE_REF_COPY, 0x0201 } },
		{ "boxing move", "var a int32\nvar v unknown\nArgs\nCopy_Boxing v 1 a", { OPCODE_BOX_MOVE_CLEAR, 0x0201 } },
		{ "moving an argument clears it", "arg u unknown\nvar v unknown\nArgs u\nCopy v 1 u", { OPCODE_REF_MOVE_CLEAR, 0x0201 } },
		{ "shared slot, flat", "var a int32\nvar b real32 slot=0\nArgs\nCopy b 0 a", {} },
		{ "shared slot, boxed", "var u unknown\nvar v unknown slot=0\nArgs\nCopy v 0 u", { OPCODE_TAKE_BORROWED, 1 } },
		{ "elided destination frees a moved source", "var u unknown\nvar v unknown elided\nArgs\nCopy v 1 u\nCopy v 0 u",
		  { OPCODE_DEREFERENCE, 1 } },
		{ "freeing a boxed argument clears it", "arg u unknown\nArgs u\nFree u", { OPCODE_DEREFERENCE_CLEAR, 1 } },
	};
	for (auto &g : cases)
		check(g);
}

TEST(PcodeTranslate, Constants)
{
	const uint16_t int_ldc = int_op(2, OPCODE_INT_OP_ldc);
	// Each value must take the shortest form that holds it, and int_ldc + 1 is the one-word form.
	// 2^17 needs two words (0, 2). 2^40 needs the long form with a count of 3, and 0x0100 in its
	// third word is 2^8 * 2^32. The uint8 200 is stored sign-extended as 0xffc8. Option 300 does
	// not fit a byte, so the instruction moves to mode 1.
	golden cases[] = {
		{ "int 100", "var i int\nArgs\nLoad_Const i int(100)", { int_ldc + 1, 1, 100 } },
		{ "int 2^17", "var i int\nArgs\nLoad_Const i int(131072)", { int_ldc, 1, 0, 2 } },
		{ "int 2^40", "var i int\nArgs\nLoad_Const i int(1099511627776)", { OPCODE_INT_LDC_LONG, 1, 3, 0, 0, 0, 0x0100 } },
		{ "uint8 200", "var u uint8\nArgs\nLoad_Const u bytes(0xc8, 0)", { fixed_op(0, OPCODE_FIXED_OP_ldc), 1, 0xffc8 } },
		{ "int64 -2", "var l int64\nArgs\nLoad_Const l int(-2)", { fixed_op(3, OPCODE_FIXED_OP_ldc16), 1, 0xfffe } },
		{ "int64 2^33", "var l int64\nArgs\nLoad_Const l int(8589934592)", { fixed_op(3, OPCODE_FIXED_OP_ldc), 1, 0, 0, 2, 0 } },
		{ "int128 held as int", "var h int128\nArgs\nLoad_Const h int(-1)",
		  { OPCODE_INT_LDC_LONG, 1, 9, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0 } },
		{ "bool", "var k bool\nArgs\nLoad_Const k int(1)", { OPCODE_OPTION_CREATE_EMPTY_FLAT, 0x0101 } },
		{ "option 300", "var o unknown\nArgs\nLoad_Const o opt(300)", { m1 + OPCODE_OPTION_CREATE_EMPTY, 1, 300 } },
		{ "empty boxed option", "var o unknown\nArgs\nLoad_Const o \"\"", { OPCODE_OPTION_CREATE_EMPTY, 0x0001 } },
	};
	for (auto &g : cases)
		check(g);
}

TEST(PcodeTranslate, ConstantPoolIsDeduplicated)
{
	// Six uses of constants need four pool entries: real64 1.5, -0.0 and 0.0 at offsets 0, 8 and
	// 16, and the real80 1.5 at 24, since equal values of different types are not merged.
	translated t(pcode_of(function_src("var x real64\nvar y real64\nvar z real64\nvar w real80\nArgs\n"
					    "Load_Const x real64(1.5)\nLoad_Const y real64(-0.0)\nLoad_Const z real64(1.5)\n"
					    "Load_Const x real64(0.0)\nLoad_Const w real80(1.5)\nBinaryConstOp add z 0 y real64(0.0)")));
	ASSERT_TRUE(t.ok());
	const uint16_t ldc = real_op(2, OPCODE_REAL_OP_ldc);
	code_words b = t.body();
	// Pool offsets are counted from the start of the function data, which is why the pool is found
	// at t.fn() + base below. They are read from the high byte of the operand word.
	unsigned base = (unsigned)data_function_constant_pool_offset(0);
	// Five loads of two words and one constant operation of three.
	ASSERT_EQ(b.size(), 13u);
	for (int i : { 0, 2, 4, 6 })
		EXPECT_EQ(b[i], ldc) << i;
	EXPECT_EQ(b[1] >> 8, base);
	EXPECT_EQ(b[3] >> 8, base + 8);
	EXPECT_EQ(b[5] >> 8, base) << "the same 1.5";
	EXPECT_EQ(b[7] >> 8, base + 16) << "0.0 differs from -0.0";
	EXPECT_EQ(b[8], real_op(3, OPCODE_REAL_OP_ldc));
	EXPECT_EQ(b[9] >> 8, base + 24);
	EXPECT_EQ(b[10], real_op(2, OPCODE_REAL_OP_C_add));
	EXPECT_EQ(b[11] >> 8, base + 16) << "real operand of a constant operation";
	ASSERT_EQ(t.f()->constant_pool_size, 48u);
	const char *pool = reinterpret_cast<const char *>(t.fn()) + base;
	double d;
	memcpy(&d, pool, 8);
	EXPECT_EQ(d, 1.5);
	memcpy(&d, pool + 8, 8);
	// -0.0 == 0 holds in C++, so the sign bit is what shows that the two zeros were kept apart.
	EXPECT_TRUE(d == 0 && std::signbit(d));
	long double l = 0;
	// An x87 long double has 10 significant bytes; l starts at zero so that its padding bytes are
	// defined.
	memcpy(&l, pool + 24, 10);
	EXPECT_EQ(l, 1.5L);
}

TEST(PcodeTranslate, Control)
{
	// Jump offsets are in bytes, counted from the last word of the jump. Forward: the jump's last
	// word is at byte 4, and 4 + 6 = 10 is the label after the copy. Conditional: the last word is
	// at byte 12, so 2 leads to @fwd at byte 14, and 0xfff4 0xffff, which is -12, leads to @back
	// at byte 0. The flags on a Label choose its opcode: 0x1000 gives the one-entry form and
	// 0x1800 the unreachable one.
	golden cases[] = {
		{ "forward jump", std::string(abc) + "Jmp @x\nCopy c 0 a\nLabel @x 0",
		  { OPCODE_JMP + m2, 6, 0, fixed_op(2, OPCODE_FIXED_OP_copy), 0x0301, OPCODE_LABEL + m2 } },
		{ "backward jump", std::string(abc) + "Label @x 0\nCopy c 0 a\nJmp @x", { OPCODE_LABEL + m2, fixed_op(2, OPCODE_FIXED_OP_copy), 0x0301, OPCODE_JMP_BACK_16 + m2, 4 } },
		{ "conditional jump", "var k bool\nArgs\nLabel @back 0x1000\nJmp_False k @fwd @back\nLabel @fwd 0x1800",
		  { OPCODE_LABEL_1ENTRY + m2, OPCODE_JMP_FALSE, 1, 2, 0, 0xfff4, 0xffff, OPCODE_LABEL_UNREACHABLE + m2 } },
		{ "eval and clock", "var u unknown\nvar t int64\nArgs\nEval u\nRead_Clock t", { OPCODE_EVAL, 1, OPCODE_READ_CLOCK, 2 } },
		{ "select of boxed values, all dying", "var k bool\nvar u unknown\nvar v unknown\nvar w unknown\nArgs\nSelect w 1 k 1 u 1 v",
		  { OPCODE_SELECT_PTR, 0x0302, 0x0504, 14 } },
		{ "select of flat values frees after", "var k bool\nvar a int32\nvar b int32\nvar c int32\nArgs\nSelect c 0 k 1 a 0 b",
		  { OPCODE_SELECT_FLAT, 0x0302, 0x0504, OPCODE_DEREFERENCE, 3 } },
		{ "ignored and no-code instructions", std::string(abc) + "insn 12 5\ninsn 13 1 2 3\ninsn 24 1 2\nFn -1 1 2 0 3 0 0 0 0 0 0\n"
		  "insn 34 -1 -1 9\nForAll -1 1 2\nLine_Position 7", {} },
		{ "optimizer error entry", std::string(abc) + "Record_Entry a -1 0",
		  { OPCODE_IO + m2, 0x0100, 0x0400, 1, 0, 1, 0, 21, 0, 0, 0, 1, 0 } },
	};
	for (auto &g : cases)
		check(g);
	// A backward jump further than 0xffff bytes takes the 32-bit form.
	std::string far = std::string(abc) + "Label @x 0\n";
	// Each copy is two words, so the loop emits 16400 * 4 = 65600 bytes, just over the 65535 that
	// the 16-bit form can span.
	for (int i = 0; i < 16400; i++)
		far += "Copy c 0 a\n";
	far += "Jmp @x";
	translated t(pcode_of(function_src(far)));
	ASSERT_TRUE(t.ok());
	code_words b = t.body();
	// One label word, the copies and a three-word jump.
	ASSERT_EQ(b.size(), 1u + 2 * 16400 + 3);
	EXPECT_EQ(b[b.size() - 3], OPCODE_JMP + m2);
	// The jump's last word has index 32803 and the label index 0, so the distance is -65606 bytes.
	EXPECT_EQ((int32_t)(b[b.size() - 2] | b[b.size() - 1] << 16), -2 * (2 * 16400 + 3));
	// The line table records code positions.
	translated l(pcode_of(function_src(std::string(abc) + "Line_Position 3\nCopy c 0 a\nLine_Position 9")));
	ASSERT_EQ(l.f()->lp_size, 2u);
	// Positions count words from the start of the code, the six entry words included, and the copy
	// between the two entries moves the second one to 8.
	EXPECT_EQ(l.f()->lp[0].ip, 6u);
	EXPECT_EQ(l.f()->lp[0].line, 3u);
	EXPECT_EQ(l.f()->lp[1].ip, 8u);
}

// less_equal and greater_equal select c when the operands are unordered.
TEST(PcodeTranslate, CompareAndSelect)
{
	// Five one-slot variables take the slots 2 .. 6.
	const char *vars = "var a real32\nvar b real32\nvar c real32\nvar d real32\nvar e real32\nArgs\n";
	// These two opcodes serve all six comparisons. not_equal swaps c and d, and greater swaps a
	// and b. less_equal takes two steps: equal leaves d or c in e, then less picks d or keeps what
	// e holds. With a = 1 and b = 2 the first step gives c and the second replaces it with d.
	const uint16_t eq = real_op(1, OPCODE_REAL_OP_cmp_select_equal), lt = real_op(1, OPCODE_REAL_OP_cmp_select_less);
	golden cases[] = {
		{ "equal", std::string(vars) + "Cmp_Select equal e 0 a 0 b 0 c 0 d", { eq, 0x0302, 0x0504, 6 } },
		{ "not_equal", std::string(vars) + "Cmp_Select not_equal e 0 a 0 b 0 c 0 d", { eq, 0x0302, 0x0405, 6 } },
		{ "less", std::string(vars) + "Cmp_Select less e 0 a 0 b 0 c 0 d", { lt, 0x0302, 0x0504, 6 } },
		{ "greater", std::string(vars) + "Cmp_Select greater e 1 a 0 b 0 c 0 d", { lt, 0x0203, 0x0504, 6, OPCODE_DEREFERENCE, 2 } },
		{ "less_equal", std::string(vars) + "Cmp_Select less_equal e 0 a 0 b 0 c 0 d",
		  { eq, 0x0302, 0x0504, 6, lt, 0x0302, 0x0506, 6 } },
		{ "greater_equal", std::string(vars) + "Cmp_Select greater_equal e 0 a 0 b 0 c 0 d",
		  { eq, 0x0203, 0x0504, 6, lt, 0x0203, 0x0506, 6 } },
		{ "less_equal into c", std::string(vars) + "Cmp_Select less_equal c 0 a 0 b 0 c 0 d",
		  { eq, 0x0302, 0x0504, 4, lt, 0x0302, 0x0504, 4 } },
	};
	for (auto &g : cases)
		check(g);
	// A destination that is also an operand takes the first step in a scratch
	// slot (the variables move to 3 .. 7 to make room for it).
	translated t(pcode_of(function_src(std::string(vars) + "Cmp_Select greater_equal a 0 a 0 b 0 c 0 d")));
	ASSERT_TRUE(t.ok());
	code_words b = t.body();
	ASSERT_EQ(b.size(), 10u);
	uint16_t s = b[3];
	EXPECT_GT(s, 7);
	// With a to e in slots 3 to 7, the second step chooses between s and d (slot 6), writes a
	// (slot 3), and then the scratch slot is freed.
	EXPECT_EQ(b, (code_words{ eq, 0x0304, 0x0605, s, lt, 0x0304, (uint16_t)(s | 6 << 8), 3, OPCODE_DEREFERENCE, s }));
}

namespace {

// The checkpoint that follows a call when the pcode has none there, and its
// escape listing the must-be-flat and must-be-data slots.
code_words landing(uint16_t number, code_words slots = {})
{
	// The number is a 32-bit operand whose high word is written as 0, so this helper suits numbers
	// below 0x10000. The checkpoint's own slot count is 0; the slots go into the escape, after
	// their count.
	code_words w{ OPCODE_CHECKPOINT + m1, number, 0, 0, OPCODE_ESCAPE_NONFLAT + m1, (uint16_t)slots.size() };
	w.insert(w.end(), slots.begin(), slots.end());
	return w;
}

// Takes a by value and appends to that copy, so an expected sequence can be written as call +
// landing(40) with the named parts left unchanged.
code_words operator+(code_words a, const code_words &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

}

TEST(PcodeTranslate, Calls)
{
	// The nested function g is function 1 of module m, which the calls below name as fn("m", 1).
	const char *callee = "function g\n.returns 1\nArgs\nend\n";
	// A failed translation is recorded here and yields an empty body, so the comparison in the
	// caller fails as well.
	auto body = [&](const std::string &lines) {
		translated t(pcode_of(function_src(lines, callee)));
		EXPECT_TRUE(t.ok());
		return t.ok() ? t.body() : code_words{};
	};
	// The call takes checkpoint number 36; its landing point is 40.
	EXPECT_EQ(body(std::string(abc) + "Call 0 1 1 fn(\"m\", 1) 0 a b"),
		  (code_words{ OPCODE_CALL, 0x0101, 0, 1, 1, 2, 0, 1 } + landing(40)));
	// A process-wide switch: with it set, a call of mode 0 becomes strict while mode 1 stays an
	// ordinary call. It must go back to 0 before the next translation, since later cases and tests
	// expect the default.
	ipret_strict_calls = 1;
	EXPECT_EQ(body(std::string(abc) + "Call 0 1 1 fn(\"m\", 1) 0 a b")[0], OPCODE_CALL_STRICT);
	EXPECT_EQ(body(std::string(abc) + "Call 1 1 1 fn(\"m\", 1) 0 a b")[0], OPCODE_CALL);
	ipret_strict_calls = 0;
	EXPECT_EQ(body(std::string(abc) + "Call 5 1 1 fn(\"m\", 1) 0 a b")[0], OPCODE_CALL_LAZY);
	EXPECT_EQ(body(std::string(abc) + "Call 8 1 1 fn(\"m\", 1) 0 a b")[0], OPCODE_CALL_SAVE);
	// One boxed variable passed twice, moved the second time; a boxed
	// argument kept is borrowed; two results, one elided.
	EXPECT_EQ(body("var u unknown\nvar v unknown\nvar r int32\nvar e int32 elided\nArgs\n"
		       "Call 0 2 3 fn(\"m\", 1) 0 u 0 v 1 u e r"),
		  (code_words{ OPCODE_CALL, 0x0103, 0, 0x0001, 0x0402, 0x0a01, 1, 3, 0, 1 } + landing(40)));
	// No result is read: no call, only the frees.
	EXPECT_EQ(body("var u unknown\nvar e int32 elided\nArgs\nCall 0 1 1 fn(\"m\", 1) 1 u e"), (code_words{ OPCODE_DEREFERENCE, 1 }));
	// Nine results: no mask, each entry still flagged.
	{
		// The variables are generated, one boxed and nine int32, so that the call has more results
		// than the mask covers.
		std::string s = "var u unknown\n";
		for (int i = 0; i < 9; i++)
			s += "var r" + std::to_string(i) + " int32\n";
		s += "Args\nCall 0 9 0 fn(\"m\", 1) r0 r1 r2 r3 r4 r5 r6 r7 r8";
		code_words b = body(s);
		// Four words up to the mask, nine results of three words each, and the six words of the
		// landing checkpoint.
		ASSERT_EQ(b.size(), 4u + 27u + 6u);
		EXPECT_EQ(b[1], 0x0900);
		// The mask word is still present but zero; the first result's own flat flag is checked
		// below.
		EXPECT_EQ(b[3], 0);
		EXPECT_EQ(b[6], 1);
	}
	// Function references.
	EXPECT_EQ(body("var u unknown\nvar f unknown\nvar g unknown\nArgs\nLoad_Fn f 1 0 fn(\"m\", 1) 0x201 u\nCurry g 1 1 f 0 u"),
		  (code_words{ OPCODE_LOAD_FN, 0x0201, 0, 0x0a01, OPCODE_CURRY, 0x0301, 0x0202, 0x0401 }));
	EXPECT_EQ(body("var f unknown\nvar r unknown\nArgs\nCall_Indirect 3 1 0 1 f r"),
		  (code_words{ OPCODE_CALL_INDIRECT_SPARK, 0x0100, 0x0201, 0, 2, 0, 0 } + landing(40)));
}

TEST(PcodeTranslate, CheckpointNumbers)
{
	// flags=1 makes a must-be-flat, which is why slot 1 turns up in the escapes and in the pcode's
	// own checkpoint.
	translated t(pcode_of(function_src("var a int32 flags=1\nvar b unknown\nArgs\nCall 0 1 0 fn(\"m\", 1) b\nCall 0 1 0 fn(\"m\", 1) b\n"
					    "Line_Position 7\nCheckpoint a b\nCall 0 1 0 fn(\"m\", 1) b",
					    "function g\nArgs\nend\n")));
	ASSERT_TRUE(t.ok());
	// The calls take 36, 44 and 52. The first and the last get a landing
	// checkpoint (40, 56); the second is followed by the pcode's own (48,
	// listing the must-be-flat slot), past a line position.
	const code_words call{ OPCODE_CALL, 0x0100, 0, 0, 2, 0, 0 };
	// Calls and checkpoints draw on one sequence of numbers that goes up by 4. The middle call has
	// no landing of its own because the Checkpoint after it does that work, and Line_Position
	// between them emits nothing.
	code_words want = call + landing(40, { 1 }) + call + code_words{ OPCODE_CHECKPOINT + m1, 48, 0, 1, 1 } + call +
			  landing(56, { 1 });
	EXPECT_EQ(t.body(), want);
}

TEST(PcodeTranslate, IoAndOffload)
{
	// The first operand word holds the operation low and the output count high, the next the input
	// count low and the parameter count high. Then each slot or parameter takes two words, so `Io
	// 5 2 2 0` becomes 0x0205, 0x0002 and four slots. One elided output is enough to leave out the
	// whole instruction. Offload without data reduces to setting its flag variable to 1.
	golden cases[] = {
		{ "io", "var o int32\nvar h unknown\nvar i int32\nvar n int\nArgs\nIo 5 2 2 0 o h i n",
		  { OPCODE_IO + m2, 0x0205, 0x0002, 2, 0, 3, 0, 4, 0, 5, 0 } },
		{ "io with parameters", "var o unknown\nvar i int32\nArgs\nIo 26 1 1 1 o i 3", { OPCODE_IO + m2, 0x011a, 0x0101, 1, 0, 2, 0, 3, 0 } },
		{ "io with an elided output is left out", "var o int32\nvar e unknown elided\nvar i int32\nvar n int\nArgs\nIo 5 2 2 0 o e i n", {} },
		{ "offload without data sets the flag", "var k bool\nArgs\nOffload k", { OPCODE_OPTION_CREATE_EMPTY_FLAT, 0x0101 } },
	};
	for (auto &g : cases)
		check(g);
}

TEST(PcodeTranslate, Return)
{
	// In each pair, 1 means the variable dies and 0x20 that it is not among the real return
	// values. In the code the slot is the low byte and 2 in the high byte moves the value out, so
	// 0x0201 moves slot 1. When one variable is in both pairs, its death in either one turns the
	// return into a move. A dying variable that is not returned at all is freed before the return.
	golden cases[] = {
		{ "moved value", std::string(abc) + "Return 1 a", { OPCODE_RETURN, 0x0201 } },
		{ "dying value returned earlier", std::string(abc) + ".returns 2\n.real_returns 1\nReturn 0 a 0x21 a", { OPCODE_RETURN, 0x0201 } },
		// The not-returned pair comes first: the value is still moved out, not freed.
		{ "dying value returned later", std::string(abc) + ".returns 2\n.real_returns 1\nReturn 0x21 a 0 a", { OPCODE_RETURN, 0x0201 } },
		{ "dying value not returned", std::string(abc) + ".returns 2\n.real_returns 1\nReturn 0x21 b 0 a",
		  { OPCODE_DEREFERENCE, 2, OPCODE_RETURN, 0x0001 } },
	};
	for (auto &g : cases)
		check(g);
}

TEST(PcodeTranslate, ArraysAndOptions)
{
	// String bytes go two to a word, low first, with a zero pad: "abc" is 0x6261, 0x0063 after the
	// slot and the length 3. Unicode characters take two words each, so 0x10000 is 0, 1. The
	// length of a flat array is known from its type and is loaded as the constant 12 without
	// touching x. Array_Append_One picks its opcode by whether the element is flat or boxed. The
	// structured write first moves s into d and then changes d in place, so the write itself names
	// only d and v.
	golden cases[] = {
		{ "string", "var s unknown\nArgs\nArray_String s \"abc\"", { OPCODE_ARRAY_STRING, 0x0301, 0x6261, 0x0063 } },
		{ "unicode", "var s unknown\nArgs\nArray_Unicode s 0x61 0x10000", { OPCODE_ARRAY_UNICODE, 0x0201, 0x61, 0, 0, 1 } },
		{ "empty flat array", "var s unknown\nArgs\nArray_Create s 0 0 int32 0", { OPCODE_ARRAY_CREATE_EMPTY_FLAT, 0x0001 } },
		{ "empty boxed array", "var s unknown\nArgs\nArray_Create s 0 0 unknown 0", { OPCODE_ARRAY_CREATE_EMPTY, 1 } },
		{ "array", "var s unknown\nvar a int32\nvar u unknown\nArgs\nArray_Create s 2 0 int32 0 0 a 1 u",
		  { OPCODE_ARRAY_CREATE, 0x0201, 0x0002, 0x0a03 } },
		{ "flat array length is a constant", "type A flat_array int8 12\nvar x A\nvar n int\nArgs\nArray_Len n x 0",
		  { int_op(2, OPCODE_INT_OP_ldc16), 5, 12 } },
		{ "length flags", "var x unknown\nvar n int\nArgs\nArray_Len n x 0\ninsn 41 n x 2", { OPCODE_ARRAY_LEN, 0x0201, 0, OPCODE_ARRAY_LEN, 0x0201, 3 } },
		{ "sub and skip", "var x unknown\nvar i int\nvar j int\nvar y unknown\nArgs\nArray_Sub y 3 x i j\nArray_Skip y 1 x i",
		  { OPCODE_ARRAY_SUB, 0x0302, 0x0504, 3, OPCODE_ARRAY_SKIP, 0x0302, 0x0205 } },
		// Bit 0x40, a claim that the index is in range, is not taken.
		{ "load flags", "var x unknown\nvar i int\nvar y unknown\nvar z int32\nArgs\nArray_Load y 0xc6 x i\nArray_Load z 0x6 x i",
		  { OPCODE_ARRAY_LOAD, 0x0302, 0x1904, OPCODE_ARRAY_LOAD, 0x0302, 0x0105 } },
		{ "append one", "var x unknown\nvar e int32\nvar u unknown\nvar y unknown\nArgs\nArray_Append_One y 1 x 0 e\nArray_Append_One y 0 x 1 u",
		  { OPCODE_ARRAY_APPEND_ONE_FLAT, 0x0205, 0x0302, OPCODE_ARRAY_APPEND_ONE, 0x0405, 0x0402 } },
		{ "fill", "var v int32\nvar n int\nvar y unknown\nArgs\nArray_Fill y 9 v n", { OPCODE_ARRAY_FILL, 0x0601, 0x0302 } },
		{ "option", "var v int32\nvar o unknown\nvar k bool\nvar n int\nvar w int32\nArgs\nOption_Create o 2 1 v\n"
			    "Option_Test k o 2\nOption_Ord n o\nOption_Load w 6 o 2",
		  { OPCODE_OPTION_CREATE, 0x0203, 0x0202, OPCODE_OPTION_TEST, 0x0203, 4, OPCODE_OPTION_ORD, 0x0503,
		    OPCODE_OPTION_LOAD, 0x0203, 0x0106 } },
		{ "structured write", "var d unknown\nvar s unknown\nvar v int32\nvar i int\nArgs\nStructured_Write 2 d 1 s 1 v 3 i int32 0 2 1 0 0",
		  { OPCODE_REF_MOVE, 0x0203, OPCODE_STRUCTURED, 0x0402, 0x0513, 0, 0x0132, 0 } },
	};
	for (auto &g : cases)
		check(g);
}

// Instructions whose result is unused still release what was moved into them.
TEST(PcodeTranslate, UnusedResultsReleaseMovedSources)
{
	// x, u and i take slots 1 to 3. A source marked 1 was handed over by the pcode, so dropping
	// the instruction without a free would leak it, while one marked 0 must be left alone.
	const char *vars = "var x unknown\nvar u unknown\nvar i int\nvar e unknown elided\nvar f int32 elided\nArgs\n";
	golden cases[] = {
		{ "append", std::string(vars) + "Array_Append e 1 x 1 u", { OPCODE_DEREFERENCE, 1, OPCODE_DEREFERENCE, 2 } },
		{ "append, only the second moved", std::string(vars) + "Array_Append e 0 x 1 u", { OPCODE_DEREFERENCE, 2 } },
		{ "append one", std::string(vars) + "Array_Append_One e 1 x 0 u", { OPCODE_DEREFERENCE, 1 } },
		{ "flatten", std::string(vars) + "Array_Flatten e 1 x", { OPCODE_DEREFERENCE, 1 } },
		{ "structured write, unused destination", std::string(vars) + "Structured_Write 1 e 1 x 1 u 3 i unknown 0",
		  { OPCODE_DEREFERENCE, 1, OPCODE_DEREFERENCE, 2 } },
		{ "structured write, unused value", std::string(vars) + "Structured_Write 1 u 1 x 1 f 3 i int32 0", { OPCODE_DEREFERENCE, 1 } },
	};
	for (auto &g : cases)
		check(g);
	// The types its steps name are entered even when nothing is written.
	translated t(pcode_of(function_src(std::string(vars) + "Structured_Write 1 e 0 x 0 u 3 i real32 0")));
	// Both sources are marked 0 here, so there is nothing to free, and the table of types is the
	// only trace the instruction leaves.
	ASSERT_TRUE(t.ok());
	const data_function_types *ty = da(pointer_get_data(t.f()->types_ptr), function_types);
	ASSERT_EQ(ty->n_types, 1u);
	// The single entry is real32, the element type named in the step.
	EXPECT_EQ(ty->types[0]->tag, TYPE_TAG_REAL + 1);
}

// The call shape the translator leaves after the flat sizes: the fields a
// call and a return read, whether the function is the usual callee (one
// flat 4-byte argument, not borrowed, one result and at most 16 flag bytes
// inside its frame), and an empty callee cache of one entry per
// local-directory entry.
TEST(PcodeTranslate, CallShape)
{
	// Variables enough for 16 flag bytes to lie inside the frame, and too many.
	std::string vars, many;
	// The first four go to vars and the other sixteen to many, so their names do not clash when a
	// case uses both.
	for (int i = 0; i < 20; i++)
		(i < 4 ? vars : many) += "var v" + std::to_string(i) + " int32\n";
	const struct {
		std::string src;
		// Whether the function should count as the usual callee.
		bool usual;
		// The expected size of both the callee cache and the local directory.
		uint32_t n_callees;
	} cases[] = {
		{ "arg n int32\n" + vars + "Args n\nReturn 0 n", true, 0 },
		{ "arg n int\nvar k bool\n" + vars + "Args n\nReturn 0 n", true, 0 },
		{ "arg n int32\nArgs n\nReturn 0 n", false, 0 },
		{ "arg n int64\n" + vars + "Args n\nReturn 0 n", false, 0 },
		{ "arg n bool\n" + vars + "Args n\nReturn 0 n", false, 0 },
		{ "arg n unknown\n" + vars + "Args n\nReturn 0 n", false, 0 },
		{ "arg n int32\narg m int32\n" + vars + "Args n m\nReturn 0 n", false, 0 },
		{ "arg n int32\n" + vars + many + "Args n\nReturn 0 n", false, 0 },
		// Two callees, the non-native operators' functions (and more than
		// 16 flag bytes).
		{ "arg n int32\n" + vars + "var x int128\nvar y int128\nvar z int128\nvar q real128\nvar r real64\n"
		  "Args n\nBinaryOp add z 0 x 1 y\nUnaryOp to_real64 r 0 q\nReturn 0 n", false, 2 },
	};
	for (auto &c : cases) {
		translated t(pcode_of(function_src(c.src)));
		ASSERT_TRUE(t.ok()) << c.src;
		data_function *f = t.f();
		const ipret_shape *sh = ipret_shape_of(f);
		ASSERT_NE(sh, nullptr) << c.src;
		// The shape repeats what the function data holds, so each copied field must agree with its
		// source.
		EXPECT_EQ(sh->fn, t.fn()) << c.src;
		EXPECT_EQ(sh->code, f->code) << c.src;
		EXPECT_EQ(sh->frame_slots, f->frame_slots) << c.src;
		EXPECT_EQ(sh->n_bitmap_slots, f->n_bitmap_slots) << c.src;
		// Compares pointers: the shape refers to the function's own size table rather than to
		// another one.
		EXPECT_EQ(sh->sizes, ipret_flat_sizes(f)) << c.src;
		EXPECT_EQ(sh->unusual_callee != 0, !c.usual) << c.src;
		EXPECT_EQ(sh->unusual_return, 0u) << c.src;
		// arg_slot is checked only for the usual callee. Its size is 4 for both accepted argument
		// types, int32 and int.
		if (c.usual) {
			EXPECT_EQ(sh->arg_slot, f->args[0].slot) << c.src;
			EXPECT_EQ(sh->sizes[sh->arg_slot], 4) << c.src;
		}
		ASSERT_EQ(sh->n_callees, c.n_callees) << c.src;
		// Checked before the loop so that the cache and the directory are known to have the same
		// number of entries.
		ASSERT_EQ(f->local_directory_size, c.n_callees) << c.src;
		for (uint32_t i = 0; i < sh->n_callees; i++)
			EXPECT_EQ(sh->callees[i], nullptr) << c.src;
	}
}

// The flat size of every slot, kept for the calls and returns beside the
// slot types: the value's bytes for a flat slot, 0 for a boxed one.
TEST(PcodeTranslate, FlatSizesOfSlots)
{
	// Each row names one type twice, as the assembler spells it and as the type code used to look
	// it up below.
	struct {
		const char *type;
		pcode_t code;
		uint8_t size;
	} kinds[] = {
		{ "int8", -2, 1 }, { "int16", -4, 2 }, { "int32", -6, 4 }, { "int64", -8, 8 }, { "real32", -19, 4 },
		{ "real64", -20, 8 }, { "bool", -23, 1 }, { "int", -12, 4 }, { "unknown", -25, 0 },
	};
	std::string src;
	for (size_t i = 0; i < std::size(kinds); i++)
		src += "var v" + std::to_string(i) + " " + kinds[i].type + "\n";
	// With no real return value the code is a single unreachable opcode, yet the slot types and
	// sizes must still be filled in.
	translated t(pcode_of(function_src(src + "Args\n.real_returns 0\nReturn 0x20 v0")));
	ASSERT_TRUE(t.ok());
	const data_function *f = t.f();
	const uint8_t *sizes = ipret_flat_sizes(f);
	ASSERT_NE(sizes, nullptr);
	// Variables take the slots in order after the flag bytes; the boxed one
	// gets 0 as do the slots without a type.
	unsigned seen = 0;
	// Slot 0 holds flag bytes and is skipped. slot_types and sizes do not cover the frame header,
	// and adding its size on the left keeps the unsigned comparison from wrapping.
	for (uint32_t s = 1; s + FRAME_HEADER_SLOTS < f->frame_slots; s++) {
		const struct type *ty = f->slot_types[s];
		if (!ty) {
			EXPECT_EQ(sizes[s], 0) << s;
			continue;
		}
		for (auto &k : kinds) {
			// Types are compared by address, which relies on the lookup returning the same object
			// that the translator stored.
			if (ty == u_pcode_get_type(k.code)) {
				EXPECT_EQ(sizes[s], k.size) << k.type;
				seen++;
			}
		}
	}
	// Keeps the loop from passing by matching nothing. It is a lower bound because a type may
	// occur in more slots than the variable declared with it.
	EXPECT_GE(seen, std::size(kinds));
	// A function built without the table takes the generic paths.
	const struct type *types[2] = { type_get_unknown(), type_get_unknown() };
	// Zero-initialised apart from the frame size and slot types, so it carries no size table; the
	// lookup must answer null, and callers have to expect that.
	data_function bare{};
	bare.frame_slots = 2 + FRAME_HEADER_SLOTS;
	bare.slot_types = types;
	EXPECT_EQ(ipret_flat_sizes(&bare), nullptr);
}
