// Lazy operator thunks evaluated on the scheduler: an operation on an
// unevaluated operand stores a thunk that computes it only when its value is
// needed, through a function that the runtime builds and translates itself;
// cheap operands and strict operations are waited for instead.
#include "tests/exec/op_fixture.h"

using namespace op_test;

namespace {

// Builds a lazy result with one slow-path call on a fresh frame; returns a
// reference to what dst holds then.
pointer_t build(assembler &a, const test_function::layout &l, const std::function<void(frame_env &)> &setup,
		const std::function<void *(frame_env &)> &call, uint32_t dst)
{
	frame_env env(a.finish(), l);
	setup(env);
	EXPECT_EQ(call(env), POINTER_FOLLOW_THUNK_GO);
	EXPECT_TRUE(env.flag(dst));
	EXPECT_NE(operator_reference(env.ptr(dst)), nullptr);
	return env.flag(dst) ? pointer_reference_owned(env.ptr(dst)) : 0;
}

TEST(OpLazy, OperatorsOnLazyOperandsComputeWhenNeeded)
{
	auto id32 = make_identity(INT32());
	auto id8 = make_identity(INT8());
	auto idf = make_identity(FIX32());
	auto idr = make_identity(REAL64());
	auto idb = make_identity(BOOL());
	auto divz = make_divide_by_zero();

	// int32: T(7) + 5; the operand stays unevaluated until the sum is needed.
	pointer_t seven = lazy_call(*id32, INT32(), 7);
	pointer_t sum;
	{
		assembler a;
		a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});
		sum = build(a, layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}),
			    [&](frame_env &e) {
				    e.set(A, pointer_reference_owned(seven));
				    e.put<int32_t>(B, 5);
			    },
			    [](frame_env &e) { return u_thunk_int_binary_operator(e.fp, e.ip(), A, (int32_t)B, C, 0, mpint_add); }, C);
	}
	EXPECT_EQ(pointer_get_thunk(seven)->tag, THUNK_TAG_FUNCTION_CALL);

	// int8 with a constant that fits and one that does not; int32 overflow.
	auto int_const = [&](test_function &f, const struct type *t, unsigned ti, int32_t x, int32_t c) {
		assembler a;
		a.op(int_base(ti, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(A, 0), P(C, 0)}, 2);
		return build(a, layout_of({{A, t}, {C, t}}),
			     [&](frame_env &e) { e.set(A, ti == 0 ? lazy_call(f, t, (int8_t)x) : lazy_call(f, t, x)); },
			     [&](frame_env &e) { return u_thunk_int_binary_operator(e.fp, e.ip(), A, (int32_t)cmark(c), C, 0, mpint_add); }, C);
	};
	pointer_t i8_small = int_const(*id8, INT8(), 0, 100, 5);
	pointer_t i8_long = int_const(*id8, INT8(), 0, 100, 300);
	pointer_t i32_long = int_const(*id32, INT32(), 2, INT32_MAX, 1);

	// FIXED int32 T(7) * 3 and REAL64 T(1.5) + 2.25.
	pointer_t fixed_mul, real_add;
	{
		assembler a;
		a.op(fixed_base(2, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_multiply), {P(A, 3), P(C, 0)});
		fixed_mul = build(a, layout_of({{A, FIX32()}, {C, FIX32()}}), [&](frame_env &e) { e.set(A, lazy_call(*idf, FIX32(), 7)); },
				  [](frame_env &e) { return u_thunk_fixed_operator(e.fp, e.ip(), A, (int32_t)cmark(3), -1, C, 0); }, C);
	}
	{
		assembler a;
		a.op(real_base(2, OPCODE_REAL_OP_add), {P(A, B), P(C, 0)});
		real_add = build(a, layout_of({{A, REAL64()}, {B, REAL64()}, {C, REAL64()}}),
				 [&](frame_env &e) {
					 e.set(A, lazy_call(*idr, REAL64(), 1.5));
					 e.put<double>(B, 2.25);
				 },
				 [](frame_env &e) { return u_thunk_fixed_operator(e.fp, e.ip(), A, B, -1, C, 0); }, C);
	}

	// Exception tests and fields of unevaluated operands.
	auto unary = [&](unsigned opcode, const struct type *dt, pointer_t operand, int which) {
		assembler a;
		a.op(opcode, {P(A, C), S(0)});
		return build(a, layout_of({{A, BOX()}, {C, dt}}), [&](frame_env &e) { e.set(A, operand); },
			     [&](frame_env &e) {
				     return which < 0 ? u_is_thunk_operator(e.fp, e.ip(), A, C, 0) : u_thunk_get_param(e.fp, e.ip(), A, C, 0, (unsigned)which);
			     },
			     C);
	};
	pointer_t is_exc_yes = unary(OPCODE_IS_EXCEPTION, BOOL(), lazy_call(*divz, INT32(), 1), -1);
	pointer_t is_exc_no = unary(OPCODE_IS_EXCEPTION, BOOL(), lazy_call(*id32, INT32(), 7), -1);
	pointer_t exc_class = unary(OPCODE_EXCEPTION_CLASS, INT32(), lazy_call(*divz, INT32(), 1), 0);
	pointer_t exc_type = unary(OPCODE_EXCEPTION_TYPE, INT32(), lazy_call(*divz, INT32(), 1), 1);
	pointer_t exc_aux_of_value = unary(OPCODE_EXCEPTION_AUX, INT32(), lazy_call(*id32, INT32(), 7), 2);

	// Booleans whose operands are both unevaluated: either side may decide,
	// an exception in one operand only when the other does not.
	auto boolean = [&](unsigned op, pointer_t x, pointer_t y) {
		assembler a;
		a.op(bool_base(op), {P(A, B), P(C, 0)});
		return build(a, layout_of({{A, BOOL()}, {B, BOOL()}, {C, BOOL()}}),
			     [&](frame_env &e) {
				     e.set(A, x);
				     e.set(B, y);
			     },
			     [](frame_env &e) { return u_thunk_bool_operator(e.fp, e.ip(), A, (int32_t)B, C, 0); }, C);
	};
	pointer_t and_exc_false = boolean(OPCODE_BOOL_OP_and, lazy_call(*divz, INT32(), 1), lazy_call(*idb, BOOL(), (uint8_t)0));
	pointer_t and_exc_true = boolean(OPCODE_BOOL_OP_and, lazy_call(*divz, INT32(), 1), lazy_call(*idb, BOOL(), (uint8_t)1));
	pointer_t or_true_exc = boolean(OPCODE_BOOL_OP_or, lazy_call(*idb, BOOL(), (uint8_t)1), lazy_call(*divz, INT32(), 1));
	pointer_t and_true_true = boolean(OPCODE_BOOL_OP_and, lazy_call(*idb, BOOL(), (uint8_t)1), lazy_call(*idb, BOOL(), (uint8_t)1));

	std::vector<pointer_t *> all = {&sum, &i8_small, &i8_long, &i32_long, &fixed_mul, &real_add, &is_exc_yes, &is_exc_no,
					&exc_class, &exc_type, &exc_aux_of_value, &and_exc_false, &and_exc_true, &or_true_exc,
					&and_true_true};
	evaluate(all);

	EXPECT_EQ(flat_of<int32_t>(sum), 12);
	// The operand was evaluated on the way.
	EXPECT_EQ(pointer_get_thunk(seven)->tag, THUNK_TAG_RESULT);
	EXPECT_EQ(flat_of<int8_t>(i8_small), 105);
	EXPECT_EQ(longint_text(i8_long), "400");
	EXPECT_EQ(longint_text(i32_long), "2147483648");
	EXPECT_EQ(flat_of<int32_t>(fixed_mul), 21);
	EXPECT_EQ(flat_of<double>(real_add), 3.75);
	EXPECT_TRUE(bool_of(is_exc_yes));
	EXPECT_FALSE(bool_of(is_exc_no));
	EXPECT_EQ(flat_of<int32_t>(exc_class), ERROR_CLASS_OPERATION);
	EXPECT_EQ(flat_of<int32_t>(exc_type), ERROR_TYPE_INVALID_OPERATION);
	EXPECT_EQ(error_of(exc_aux_of_value).error_type, ERROR_TYPE_INVALID_OPERATION);
	EXPECT_FALSE(bool_of(and_exc_false));
	EXPECT_EQ(error_of(and_exc_true).error_type, ERROR_TYPE_INVALID_OPERATION);
	EXPECT_TRUE(bool_of(or_true_exc));
	EXPECT_TRUE(bool_of(and_true_true));

	all.push_back(&seven);
	release(all);
}

// An unsigned constant with the top bit of its width set is stored as a
// negative word (uint16 0xffff as -1, uint32 0xc0000000 as -2^30). On a lazy
// operand every width takes the constant's low bits, as the fast path does.
TEST(OpLazy, UnsignedConstantsStoredAsNegativeWords)
{
	struct tcase {
		unsigned k;	// size class
		unsigned op;
		bool compare;
		int32_t c;
		uint64_t x, want;
	};
	const tcase cases[] = {
		{0, OPCODE_FIXED_OP_add, false, -1, 5, 4},
		{0, OPCODE_FIXED_OP_umodulo, false, -128, 0xfe, 0x7e},
		{0, OPCODE_FIXED_OP_uless, true, -1, 5, 1},
		{1, OPCODE_FIXED_OP_add, false, -1, 5, 4},
		{1, OPCODE_FIXED_OP_udivide, false, -1, 0xfffe, 0},
		{1, OPCODE_FIXED_OP_umodulo, false, -32768, 0x9000, 0x1000},
		{1, OPCODE_FIXED_OP_ugreater, true, -32768, 0x8000, 0},
		{2, OPCODE_FIXED_OP_add, false, -1, 5, 4},
		{2, OPCODE_FIXED_OP_udivide, false, -(1 << 30), 0xffffffff, 1},
		{2, OPCODE_FIXED_OP_uless, true, -2, 7, 1},
		{3, OPCODE_FIXED_OP_add, false, -1, 5, 4},
		{3, OPCODE_FIXED_OP_udivide, false, -1, ~0ull, 1},
		{3, OPCODE_FIXED_OP_and, false, -16, 0x1234, 0x1230},
		{3, OPCODE_FIXED_OP_uless_equal, true, -1, 5, 1},
	};
	std::vector<std::unique_ptr<test_function>> ids;
	for (unsigned k = 0; k < 4; k++)
		ids.push_back(make_identity(type_get_fixed(k, true)));
	std::vector<pointer_t> results;
	for (const tcase &c : cases) {
		const struct type *t = type_get_fixed(c.k, true);
		assembler a;
		a.op(fixed_base(c.k, OPCODE_FIXED_OP_C + c.op), {P(A, 0), P(C, 0)}, 2);
		results.push_back(build(a, layout_of({{A, t}, {C, c.compare ? BOOL() : t}}),
					[&](frame_env &e) {
						test_function &f = *ids[c.k];
						e.set(A, c.k == 0   ? lazy_call(f, t, (uint8_t)c.x)
							 : c.k == 1 ? lazy_call(f, t, (uint16_t)c.x)
							 : c.k == 2 ? lazy_call(f, t, (uint32_t)c.x)
								    : lazy_call(f, t, (uint64_t)c.x));
					},
					[&](frame_env &e) { return u_thunk_fixed_operator(e.fp, e.ip(), A, (int32_t)cmark(c.c), -1, C, 0); }, C));
	}
	std::vector<pointer_t *> all;
	for (pointer_t &p : results)
		all.push_back(&p);
	evaluate(all);
	for (size_t i = 0; i < results.size(); i++) {
		const tcase &c = cases[i];
		uint64_t got = c.compare ? bool_of(results[i])
			       : c.k == 0 ? flat_of<uint8_t>(results[i])
			       : c.k == 1 ? flat_of<uint16_t>(results[i])
			       : c.k == 2 ? flat_of<uint32_t>(results[i])
					  : flat_of<uint64_t>(results[i]);
		EXPECT_EQ(got, c.want) << "case " << i << ": size class " << c.k << ", constant " << c.c;
	}
	release(all);
}

// h(x, y) = x + y with the given flags.
std::unique_ptr<test_function> make_add(uint32_t flags)
{
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, flags)});
	a.op(OPCODE_DEREFERENCE, {S(A)});
	a.op(OPCODE_DEREFERENCE, {S(B)});
	a.op(OPCODE_RETURN, {P(C, RETURN_FLAG_MOVE)});
	return std::make_unique<test_function>(a.finish(), N_SLOTS, "t_add",
					       layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}, {{A, false}, {B, false}}));
}

TEST(OpLazy, StrictOperationsWaitForTheirOperands)
{
	auto id32 = make_identity(INT32());
	auto lazy_add = make_add(0), strict_add = make_add(1);
	// Calls of ordinary functions: the lazy form returns a thunk at once, the
	// strict form waits and returns the value.
	pointer_t wrapped = lazy_call_ptrs(*lazy_add, {lazy_call(*id32, INT32(), 7), lazy_call(*id32, INT32(), 5)});
	pointer_t strict = lazy_call_ptrs(*strict_add, {lazy_call(*id32, INT32(), 7), lazy_call(*id32, INT32(), 5)});
	// Operator thunks over values are waited for (the first of them at
	// least; one still running then is wrapped).
	pointer_t cheap = lazy_call_ptrs(*lazy_add, {operator_thunk<int32_t>(INT32(), INT32(), int_base(2, OPCODE_INT_OP_add), {1, 2}),
						     operator_thunk<int32_t>(INT32(), INT32(), int_base(2, OPCODE_INT_OP_multiply), {3, 4})});
	evaluate({&wrapped, &strict}, false);
	EXPECT_EQ(flat_of<int32_t>(strict), 12);
	EXPECT_NE(operator_reference(wrapped), nullptr);
	evaluate({&wrapped, &cheap});
	EXPECT_EQ(flat_of<int32_t>(wrapped), 12);
	EXPECT_EQ(flat_of<int32_t>(cheap), 15);
	release({&cheap, &wrapped, &strict});
}

}
