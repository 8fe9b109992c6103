// The verifier of translated code, on functions written instruction by
// instruction: each damaged form is refused with a message naming the
// function and the instruction (the runtime stops with "pcode is damaged"
// and that message); sound code passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "data/type.h"
#include "load/pcode.h"
#include "tests/load/pcode_fixture.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

using namespace code_asm;

namespace {

constexpr uint32_t SLOTS = 16;
constexpr uint32_t A = 4, B = 5, C = 6, BOOL_SLOT = 7, PTR = 8, WIDE = 10;

// Slot types: int32 by default, a bool at BOOL_SLOT, a boxed value at PTR,
// an int64 at WIDE (two slots); slots below 4 hold the flag bytes.
test_function::layout frame_layout()
{
	test_function::layout l;
	l.types.assign(SLOTS, nullptr);
	for (uint32_t s = 0; s < test_function::first_slot(SLOTS); s++)
		l.types[s] = nullptr;
	l.types[BOOL_SLOT] = type_get_bool();
	l.types[PTR] = type_get_unknown();
	l.types[WIDE] = type_get_fixed(3, false);
	return l;
}

const unsigned ADD32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_add;
const unsigned LESS32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_less;

struct code_case {
	const char *what;
	std::function<void(assembler &)> write;
	const char *message;	// null: the code is sound
};

// Whether the verifier passes the code, in a frame of `slots` slots typed
// by l; its message in *why if not.
bool verify(const code_case &c, std::string *why, uint32_t slots = SLOTS, const test_function::layout &l = frame_layout())
{
	assembler a;
	c.write(a);
	std::vector<uint16_t> words = a.finish();
	test_function t(words, slots, "vf", l);
	// The fixture types the flag-byte slots as int32: clear them, so that
	// they hold no variable, as in a translated frame.
	for (uint32_t s = 0; s < test_function::first_slot(slots); s++)
		t.f()->slot_types[s] = nullptr;
	char buf[200];
	bool ok = pcode_verify_check(t.fn, buf, sizeof buf);
	if (!ok)
		*why = buf;
	return ok;
}

TEST(PcodeVerify, SoundCodePasses)
{
	const code_case sound[] = {
		{"arithmetic and a compare", [](assembler &a) {
			 a.op(ADD32, {P(A, B), P(C, 0)});
			 a.op(LESS32, {P(A, B), P(BOOL_SLOT, 1)});
			 a.op(OPCODE_RETURN, {P(A, 0)});
		 }, nullptr},
		{"a loop", [](assembler &a) {
			 unsigned top = a.new_label(), out = a.new_label();
			 a.label(top);
			 a.jmp_false(BOOL_SLOT, out, out);
			 a.jmp(top);
			 a.label(out);
			 a.op(OPCODE_RETURN, {P(A, 0)});
		 }, nullptr},
	};
	for (const code_case &c : sound) {
		std::string why;
		EXPECT_TRUE(verify(c, &why)) << c.what << ": " << why;
	}
}

TEST(PcodeVerify, DamagedCodeIsRefused)
{
	const code_case damaged[] = {
		{"an opcode of no operation", [](assembler &a) { a.code.push_back(OPCODE_N_BASES); },
		 "opcode 0x4b0 is not defined"},
		{"a mode-2-only opcode in arg mode 0", [](assembler &a) { a.code.push_back(OPCODE_LABEL); },
		 "is not defined"},
		{"an instruction cut by the end of the code", [](assembler &a) { a.code.push_back(ADD32 + 2 * OPCODE_MODE_MULT); },
		 "it runs past the end of the code"},
		{"a slot outside the frame", [](assembler &a) { a.op(ADD32, {P(A, SLOTS), P(C, 0)}); },
		 "slot 16 is outside the frame"},
		{"a flag-byte slot", [](assembler &a) { a.op(ADD32, {P(A, 1), P(C, 0)}); }, "slot 1 holds no variable"},
		{"an int32 operation on a bool", [](assembler &a) { a.op(ADD32, {P(A, BOOL_SLOT), P(C, 0)}); },
		 "slot 7 has a variable of type 16, not of the operand's kind"},
		{"an int32 result into a boxed slot", [](assembler &a) { a.op(ADD32, {P(A, B), P(PTR, 0)}); },
		 "slot 8 has a variable of type 18"},
		{"a compare into an int32", [](assembler &a) { a.op(LESS32, {P(A, B), P(C, 0)}); },
		 "slot 6 has a variable of type 4"},
		{"flags the translator never writes", [](assembler &a) { a.op(ADD32, {P(A, B), P(C, 0x40)}); },
		 "flags 0x40 outside 0x9"},
		{"an array load claiming its index in range", [](assembler &a) { a.op(OPCODE_ARRAY_LOAD, {P(PTR, A), P(B, 4)}); },
		 "flags 0x4 outside 0x19"},
		{"a jump into an instruction", [](assembler &a) {
			 a.op(ADD32, {P(A, B), P(C, 0)});
			 a.op(OPCODE_JMP_BACK_16, {W16(4)}, 2);
		 }, "a jump leads here, into the middle of an instruction"},
		{"a jump past the code", [](assembler &a) { a.op(OPCODE_JMP, {W32(100)}, 2); }, "outside the code"},
		{"a call of no local function", [](assembler &a) {
			 a.op(OPCODE_CALL, {P(0, 1), S(0)});
			 a.op(OPCODE_RETURN, {P(A, 0)});
		 }, "function 0 is outside the local directory of 0"},
		{"a checkpoint number off its steps", [](assembler &a) { a.op(OPCODE_CHECKPOINT, {W32(33), S(0)}, 1); },
		 "invalid checkpoint number 33"},
		{"a return of a slot outside the frame", [](assembler &a) { a.op(OPCODE_RETURN, {P(40, 0)}); },
		 "slot 40 is outside the frame"},
	};
	for (const code_case &c : damaged) {
		std::string why;
		EXPECT_FALSE(verify(c, &why)) << c.what;
		EXPECT_EQ(why.rfind("verify(vf): the instruction at word ", 0), 0u) << c.what << ": " << why;
		EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
	}
}

// A frame of more slots than the verifier keeps facts of on the stack, with
// operands in arg mode 1 past that count: each slot is still checked against
// its declared type, a flat value of more bytes than any built-in type fits
// only a flat operand, and a value cut by the frame's end fits none.
TEST(PcodeVerify, SlotsOfALargeFrame)
{
	constexpr uint32_t BIG = 300, X = 280, Y = 285, Z = 270, ARRAY = 200, OUT = 240, FLAG = 290, BOX = 295, CUT = 299;
	test_function::layout l;
	l.types.assign(BIG, nullptr);
	l.types[ARRAY] = type_get_flat_array(type_get_fixed(2, false), 17, nullptr);	// 68 bytes, to slot 216
	l.types[FLAG] = type_get_bool();
	l.types[BOX] = type_get_unknown();
	l.types[CUT] = type_get_fixed(3, false);
	const code_case cases[] = {
		{"sound", [](assembler &a) {
			 a.op(ADD32, {P(X, Y), P(Z, 0)});
			 a.op(OPCODE_FLAT_MOVE, {P(ARRAY, OUT)});
			 a.op(OPCODE_RETURN, {P(100, 0)});
		 }, nullptr},
		{"an int32 operation on a bool", [](assembler &a) { a.op(ADD32, {P(X, FLAG), P(Z, 0)}); },
		 "slot 290 has a variable of type 16"},
		{"an int32 operation on a flat array", [](assembler &a) { a.op(ADD32, {P(ARRAY, Y), P(Z, 0)}); },
		 "slot 200 has a variable of type 21"},
		{"a flat move of a boxed value", [](assembler &a) { a.op(OPCODE_FLAT_MOVE, {P(BOX, OUT)}); },
		 "slot 295 has a variable of type 18"},
		{"an int64 cut by the frame's end", [](assembler &a) { a.op(OPCODE_FLAT_MOVE, {P(X, CUT)}); },
		 "the value in slot 299 runs past the frame"},
		{"a slot past the frame", [](assembler &a) { a.op(ADD32, {P(X, Y), P(BIG, 0)}); },
		 "slot 300 is outside the frame of 300 slots"},
	};
	for (const code_case &c : cases) {
		std::string why;
		bool ok = verify(c, &why, BIG, l);
		if (!c.message) {
			EXPECT_TRUE(ok) << c.what << ": " << why;
			continue;
		}
		EXPECT_FALSE(ok) << c.what;
		EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
	}
}

// A function longer than the verifier's stack-held marks, with more jumps
// than its stack-held target list: a jump into an instruction is still
// found, past both, and sound jumps still pass.
TEST(PcodeVerify, LongFunctionWithManyJumps)
{
	auto write = [](assembler &a, bool into_middle) {
		unsigned top = a.new_label();
		a.label(top);
		for (unsigned i = 0; i < 600; i++)
			a.op(ADD32, {P(A, B), P(C, 0)});
		for (unsigned i = 0; i < 100; i++)
			a.jmp(top);
		a.op(ADD32, {P(A, B), P(C, 0)});
		if (into_middle)
			a.op(OPCODE_JMP_BACK_16, {W16(4)}, 2);
		a.op(OPCODE_RETURN, {P(A, 0)});
	};
	std::string why;
	EXPECT_TRUE(verify({"sound", [&](assembler &a) { write(a, false); }, nullptr}, &why)) << why;
	EXPECT_FALSE(verify({"into the middle", [&](assembler &a) { write(a, true); }, nullptr}, &why));
	EXPECT_NE(why.find("a jump leads here, into the middle of an instruction"), std::string::npos) << why;
}

}
