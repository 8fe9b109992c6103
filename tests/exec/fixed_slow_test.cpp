// What the FIXED, INT and BOOL handlers hand to their slow paths when an
// operand is not flat, and how they go on after the slow path's answer.
#include <gtest/gtest.h>

#include "tests/exec/arith_fixture.h"

namespace {

using namespace arith;

// A flagged operand for the fake slow paths. A flag byte set means a pointer
// in the slot, which a fast body may look at: an empty one, which it leaves
// to the handler.
void set_boxed(frame_s *fp, uint32_t slot)
{
	*frame_pointer(fp, slot) = pointer_empty();
	frame_set_flag(fp, slot);
}

struct handover_case {
	const char *what;
	unsigned base;
	field f1, f2;		// (a, b) (c, d) or (a, b) [c]
	uint32_t flagged;	// the operand slot whose flag byte is set
	slow_call expect;	// kind and operands (ip and op are not compared)
};

TEST(FixedSlow, Handover)
{
	const int32_t none = -1;
	const handover_case cases[] = {
		{"fixed add, first operand", fixed_base(2, OPCODE_FIXED_OP_add), P(X, Y), P(D, 5), X,
		 {FIXED_OP, nullptr, X, Y, none, D, 5, nullptr, 0, false}},
		{"fixed add, second operand", fixed_base(0, OPCODE_FIXED_OP_add), P(X, Y), P(D, 5), Y,
		 {FIXED_OP, nullptr, X, Y, none, D, 5, nullptr, 0, false}},
		{"fixed int64 less", fixed_base(3, OPCODE_FIXED_OP_less), P(X, Y), P(D, 1), Y,
		 {FIXED_OP, nullptr, X, Y, none, D, 1, nullptr, 0, false}},
		{"fixed const 5", fixed_base(2, OPCODE_FIXED_OP_C_add), P(X, 5), P(D, 0), X,
		 {FIXED_OP, nullptr, X, (int32_t)0xC0000005, none, D, 0, nullptr, 0, false}},
		{"fixed const -1", fixed_base(3, OPCODE_FIXED_OP_C_shl), P(X, 0xffffffff), P(D, 0), X,
		 {FIXED_OP, nullptr, X, (int32_t)0xBFFFFFFF, none, D, 0, nullptr, 0, false}},
		{"fixed const largest", fixed_base(2, OPCODE_FIXED_OP_C_subtract), P(X, (1 << 30) - 2), P(D, 0), X,
		 {FIXED_OP, nullptr, X, (int32_t)0xFFFFFFFE, none, D, 0, nullptr, 0, false}},
		{"fixed const smallest", fixed_base(2, OPCODE_FIXED_OP_C_subtract), P(X, (uint32_t)-(1 << 30)), P(D, 0), X,
		 {FIXED_OP, nullptr, X, (int32_t)0x80000000, none, D, 0, nullptr, 0, false}},
		{"fixed unary", fixed_base(1, OPCODE_FIXED_OP_popcnt), P(X, D), S(3), X,
		 {FIXED_OP, nullptr, X, none, none, D, 3, nullptr, 0, false}},
		{"fixed to_int", fixed_base(3, OPCODE_FIXED_OP_to_int), P(X, D), S(2), X,
		 {CONVERT, nullptr, X, none, D, none, 2, nullptr, 0, false}},
		{"fixed ufrom_int", fixed_base(0, OPCODE_FIXED_OP_ufrom_int), P(X, D), S(2), X,
		 {CONVERT, nullptr, X, none, D, none, 2, nullptr, 0, false}},
		{"int from_int", int_base(1, OPCODE_INT_OP_from_int), P(X, D), S(0), X,
		 {CONVERT, nullptr, X, none, D, none, 0, nullptr, 0, false}},
		{"fixed select_const", fixed_base(2, OPCODE_FIXED_OP_select_const), P(X, 3), P(4, D), X,
		 {SELECT_FLAT, nullptr, X, none, none, D, 0, nullptr, 0, false}},
		{"int select_const", int_base(3, OPCODE_INT_OP_select_const), P(X, 3), P(4, D), X,
		 {SELECT_FLAT, nullptr, X, none, none, D, 0, nullptr, 0, false}},
		{"int add, second operand", int_base(2, OPCODE_INT_OP_add), P(X, Y), P(D, 1), Y,
		 {INT_BINARY, nullptr, X, Y, D, none, 1, nullptr, 0, false}},
		{"int const power", int_base(0, OPCODE_INT_OP_C_power), P(X, 2), P(D, 0), X,
		 {INT_BINARY, nullptr, X, (int32_t)0xC0000002, D, none, 0, nullptr, 0, false}},
		{"int less", int_base(3, OPCODE_INT_OP_less), P(X, Y), P(D, 0), X,
		 {INT_LOGICAL, nullptr, X, Y, D, none, 0, nullptr, 0, false}},
		{"int neg", int_base(2, OPCODE_INT_OP_neg), P(X, D), S(1), X,
		 {INT_UNARY, nullptr, X, none, D, none, 1, nullptr, 0, false}},
		{"bool and", bool_base(OPCODE_BOOL_OP_and), P(X, Y), P(D, 1), Y,
		 {BOOL_OP, nullptr, X, Y, D, none, 1, nullptr, 0, false}},
		{"bool not", bool_base(OPCODE_BOOL_OP_not), P(X, D), S(1), X,
		 {BOOL_OP, nullptr, X, none, D, none, 1, nullptr, 0, false}},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			assembler a;
			bool fits = true;
			for (const field &f : {c.f1, c.f2})
				fits &= f.x <= mode_max(mode) && f.y <= mode_max(mode);
			if (!fits)
				continue;
			size_t at = a.op(c.base, {c.f1, c.f2}, mode);
			// Reached only when the handler went on past its instruction.
			a.op(fixed_base(2, OPCODE_FIXED_OP_ldc16), {S(E), W16(7)}, mode);
			stop(a);
			fake_slow_paths fake;
			const code_t *code_start = nullptr;
			run(
				a.finish(),
				[&](frame_s *fp) {
					code_start = ipret_function_code(fp);
					set_boxed(fp, c.flagged);
				},
				[&](frame_s *fp) {
					std::string what = std::string(c.what) + " mode " + std::to_string(mode);
					ASSERT_EQ(fake.calls.size(), 1u) << what;
					const slow_call &s = fake.calls[0];
					EXPECT_EQ(s.kind, c.expect.kind) << what;
					EXPECT_EQ(s.ip, code_start + at) << what;
					EXPECT_EQ(s.a, c.expect.a) << what;
					EXPECT_EQ(s.b, c.expect.b) << what;
					EXPECT_EQ(s.c, c.expect.c) << what;
					EXPECT_EQ(s.d, c.expect.d) << what;
					EXPECT_EQ(s.flags, c.expect.flags) << what;
					EXPECT_TRUE(untouched_after(fp, D, 0)) << what;
					EXPECT_EQ(get(fp, E, 4), 7) << what;
				});
		}
}

// A slow path that answers "run again" gets the same instruction again with ip
// unchanged: here it makes the operand flat, and the fast path then runs.
TEST(FixedSlow, RetryRunsTheInstructionAgain)
{
	for (unsigned mode = 0; mode < 3; mode++) {
		assembler a;
		size_t at = a.op(fixed_base(2, OPCODE_FIXED_OP_C_add), {P(X, 5), P(D, 0)}, mode);
		stop(a);
		fake_slow_paths fake;
		fake.hook = [](const slow_call &) {
			frame_clear_flag(fake_slow_paths::frame, X);
			return POINTER_FOLLOW_THUNK_RETRY;
		};
		const code_t *code_start = nullptr;
		run(
			a.finish(),
			[&](frame_s *fp) {
				code_start = ipret_function_code(fp);
				put(fp, X, 4, 10);
				frame_set_flag(fp, X);
			},
			[&](frame_s *fp) {
				ASSERT_EQ(fake.calls.size(), 1u);
				EXPECT_EQ(fake.calls[0].ip, code_start + at);
				EXPECT_EQ(get(fp, D, 4), 15);
			});
	}
}

// An answer of 0 (parked or handed over, nothing to switch to) leaves u_run
// at once: the next instruction does not run.
TEST(FixedSlow, ExitLeaves)
{
	for (unsigned base : {int_base(2, OPCODE_INT_OP_add), bool_base(OPCODE_BOOL_OP_or)}) {
		assembler a;
		a.op(base, {P(X, Y), P(D, 0)});
		a.op(fixed_base(2, OPCODE_FIXED_OP_ldc16), {S(E), W16(7)});
		stop(a);
		fake_slow_paths fake;
		fake.answer = POINTER_FOLLOW_THUNK_EXIT;
		run(
			a.finish(), [](frame_s *fp) { set_boxed(fp, X); },
			[&](frame_s *fp) {
				EXPECT_EQ(fake.calls.size(), 1u);
				EXPECT_TRUE(untouched_after(fp, E, 0)) << base;
			});
	}
}

}
