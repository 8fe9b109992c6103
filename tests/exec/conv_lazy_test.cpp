// Conversions of unevaluated operands: the destination receives a lazy
// operator thunk at once, which gives the converted value (or the failure of
// the conversion) when it is evaluated on the scheduler.
#include "tests/exec/op_fixture.h"

using namespace op_test;

namespace {

struct lazy_conv {
	const char *what;
	unsigned opcode;
	const struct type *src_t, *dst_t;
	pointer_t operand;	// an unevaluated call giving the source value
	pointer_t result = 0;
};

TEST(ConvLazy, ConversionsOfThunksAreLazy)
{
	auto id32 = make_identity(INT32()), id64 = make_identity(INT64()), idf64 = make_identity(type_get_fixed(3, false));
	auto idr = make_identity(REAL64());
	const struct type *F8 = type_get_fixed(0, false), *I8 = INT8(), *F64 = type_get_fixed(3, false);
	lazy_conv cases[] = {
		{"int32 100 to fixed int8", fixed_base(0, OPCODE_FIXED_OP_from_int), INT32(), F8, lazy_call(*id32, INT32(), 100)},
		{"int32 300 to fixed int8", fixed_base(0, OPCODE_FIXED_OP_from_int), INT32(), F8, lazy_call(*id32, INT32(), 300)},
		{"int32 300 to int8", int_base(0, OPCODE_INT_OP_from_int), INT32(), I8, lazy_call(*id32, INT32(), 300)},
		{"int32 7 to real64", real_base(2, OPCODE_REAL_OP_from_int), INT32(), REAL64(), lazy_call(*id32, INT32(), 7)},
		{"int64 2^40 to int32", int_base(3, OPCODE_INT_OP_to_int), INT64(), INT32(), lazy_call(*id64, INT64(), (int64_t)1 << 40)},
		{"fixed int64 -5 to int32", fixed_base(3, OPCODE_FIXED_OP_to_int), F64, INT32(), lazy_call(*idf64, F64, (int64_t)-5)},
		{"real64 2.5 to int32", real_base(2, OPCODE_REAL_OP_to_int), REAL64(), INT32(), lazy_call(*idr, REAL64(), 2.5)},
		{"real64 0.5 to real32", real_base(2, OPCODE_REAL_OP_to_real32_t), REAL64(), REAL32(), lazy_call(*idr, REAL64(), 0.5)},
	};
	for (auto &c : cases) {
		assembler a;
		a.op(c.opcode, {P(A, C), S(0)});
		frame_env env(a.finish(), layout_of({{A, c.src_t}, {C, c.dst_t}}));
		env.set(A, c.operand);
		EXPECT_EQ(u_thunk_convert(env.fp, env.ip(), A, C, 0), POINTER_FOLLOW_THUNK_GO) << c.what;
		ASSERT_TRUE(env.flag(C)) << c.what;
		EXPECT_NE(operator_reference(env.ptr(C)), nullptr) << c.what;
		// The operand is left for the thunk to evaluate.
		EXPECT_EQ(pointer_get_thunk(c.operand)->tag, THUNK_TAG_FUNCTION_CALL) << c.what;
		c.result = pointer_reference_owned(env.ptr(C));
	}
	std::vector<pointer_t *> all;
	for (auto &c : cases)
		all.push_back(&c.result);
	evaluate(all);
	EXPECT_EQ(flat_of<int8_t>(cases[0].result), 100);
	EXPECT_EQ(error_of(cases[1].result).error_type, ERROR_TYPE_NUMBER_DOESNT_FIT);
	EXPECT_EQ(longint_text(cases[2].result), "300");
	EXPECT_EQ(flat_of<double>(cases[3].result), 7.0);
	EXPECT_EQ(longint_text(cases[4].result), "1099511627776");
	EXPECT_EQ(flat_of<int32_t>(cases[5].result), -5);
	EXPECT_EQ(flat_of<int32_t>(cases[6].result), 2);
	EXPECT_EQ(flat_of<float>(cases[7].result), 0.5f);
	release(all);
}

// With flag bit 0 a conversion never wraps its operand: it waits, and the
// value is converted when the instruction runs again.
TEST(ConvLazy, StrictConversionWaits)
{
	auto id32 = make_identity(INT32());
	assembler a;
	a.op(fixed_base(0, OPCODE_FIXED_OP_from_int), {P(A, C), S(1)});
	a.op(OPCODE_DEREFERENCE, {S(A)});
	a.op(OPCODE_RETURN, {P(C, RETURN_FLAG_MOVE)});
	const struct type *F8 = type_get_fixed(0, false);
	test_function conv(a.finish(), N_SLOTS, "t_conv", layout_of({{A, INT32()}, {C, F8}}, {{A, true}}));
	pointer_t small = lazy_call_ptrs(conv, {lazy_call(*id32, INT32(), 100)});
	pointer_t large = lazy_call_ptrs(conv, {lazy_call(*id32, INT32(), 300)});
	evaluate({&small, &large}, false);
	EXPECT_EQ(flat_of<int8_t>(small), 100);
	EXPECT_EQ(error_of(large).error_type, ERROR_TYPE_NUMBER_DOESNT_FIT);
	release({&small, &large});
}

}
