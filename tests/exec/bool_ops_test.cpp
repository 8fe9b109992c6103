// BOOL instructions on flat operands: the truth table of every operation in
// all three arg modes, writing only the low byte of the destination.
#include <gtest/gtest.h>

#include "tests/exec/arith_fixture.h"

namespace {

using namespace arith;

TEST(BoolOps, TruthTable)
{
	struct bool_case {
		unsigned op;
		uint8_t results[4];	// for (a, b) = (0, 0), (0, 1), (1, 0), (1, 1)
	};
	// Operands order as numbers, false below true, so less holds for (0, 1) alone and greater for
	// (1, 0) alone.
	const bool_case cases[] = {
		{OPCODE_BOOL_OP_and, {0, 0, 0, 1}},
		{OPCODE_BOOL_OP_or, {0, 1, 1, 1}},
		{OPCODE_BOOL_OP_equal, {1, 0, 0, 1}},
		{OPCODE_BOOL_OP_not_equal, {0, 1, 1, 0}},
		{OPCODE_BOOL_OP_less, {0, 1, 0, 0}},
		{OPCODE_BOOL_OP_less_equal, {1, 1, 0, 1}},
		{OPCODE_BOOL_OP_greater, {0, 0, 1, 0}},
		{OPCODE_BOOL_OP_greater_equal, {1, 0, 1, 1}},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++)
			for (unsigned i = 0; i < 4; i++) {
				assembler a;
				a.op(bool_base(c.op), {P(X, Y), P(D, 0)}, mode);
				stop(a);
				fake_slow_paths fake;
				run(
					a.finish(),
					[&](frame_s *fp) {
						// The high bit of i is a and the low bit is b, matching the column order
						// of results: i = 2 gives a = 1, b = 0 and checks results[2].
						put(fp, X, 1, i >> 1);
						put(fp, Y, 1, i & 1);
					},
					[&](frame_s *fp) {
						EXPECT_EQ(get(fp, D, 1), c.results[i]) << "op " << c.op << " inputs " << i;
						EXPECT_TRUE(untouched_after(fp, D, 1));
						EXPECT_FALSE(frame_test_flag(fp, D));
						// Flat operands must be handled without any slow path call; fake is new in
						// each iteration, so earlier runs cannot leave entries here.
						EXPECT_TRUE(fake.calls.empty());
					});
			}
}

TEST(BoolOps, Not)
{
	for (unsigned mode = 0; mode < 3; mode++)
		for (uint8_t v : {0, 1}) {
			assembler a;
			// With a single operand, D takes the place Y has in the binary operations.
			a.op(bool_base(OPCODE_BOOL_OP_not), {P(X, D), S(0)}, mode);
			stop(a);
			fake_slow_paths fake;
			run(
				a.finish(), [&](frame_s *fp) { put(fp, X, 1, v); },
				[&](frame_s *fp) {
					// The result must be exactly 0 or 1: a bitwise complement of 0 would store
					// 0xff and fail here.
					EXPECT_EQ(get(fp, D, 1), v ^ 1);
					EXPECT_TRUE(untouched_after(fp, D, 1));
				});
		}
}

}
