// Operator slow paths: long integers when INT results overflow, unboxing,
// NaN rules, boolean short-circuits, and the choice between waiting for an
// unevaluated operand and wrapping the operation in a lazy thunk.
#include "tests/exec/op_fixture.h"
#include "tests/support/test_child.h"

#include <gmp.h>

#include <cmath>

using namespace op_test;

namespace {

// Runs code synchronously from word 0 on a frame set up by `before`; `after`
// inspects the frame, whose pointers are released afterwards.
void run(const std::vector<uint16_t> &code, const test_function::layout &l, const std::function<void(frame_s *)> &before,
	 const std::function<void(frame_s *)> &after)
{
	// The function object has to outlive the run, as the frame refers to its code and slot types.
	// It is destroyed on return from here, after the frame has been inspected and released.
	test_function f(code, N_SLOTS, "t_op", l);
	pointer_t r = f.run_frame(
		[&](frame_s *fp) {
			// Zeroing has to come before `before`, which would otherwise lose what it stored. A
			// slot that a test leaves alone therefore starts as a flat zero with no pointer flag.
			memset(fp, 0, 4 * N_SLOTS);
			before(fp);
		},
		[&](frame_s *fp) {
			// Inspection comes first: releasing drops the frame's references, so a pointer read
			// from a slot afterwards could refer to a freed object.
			after(fp);
			frame_release_pointers(fp);
		});
	// The returned value carries a reference of its own, apart from those in the frame. It is 0
	// when the run hands back no pointer.
	if (r)
		pointer_dereference(r);
}

// Hands the caller's reference to the slot. The flag is what makes the slot count as a pointer, so
// both must be written together. What the slot held before is not released, hence this is for
// slots that hold no pointer yet.
void set(frame_s *fp, uint32_t s, pointer_t p)
{
	*frame_pointer(fp, s) = p;
	frame_set_flag(fp, s);
}

// Stores a flat value and leaves the pointer flag as it is, so the slot must not be flagged. T
// must have the size of the slot's type: an int8 slot takes an int8_t, not an int. The copy by
// bytes keeps clear of alignment and aliasing rules.
template <class T>
void put(frame_s *fp, uint32_t s, T v)
{
	memcpy(frame_var(fp, s), &v, sizeof v);
}

// Reads the raw bytes whatever the flag says. Where a slot could hold a pointer instead, test the
// flag first, or part of an address is taken for the value.
template <class T>
T get(frame_s *fp, uint32_t s)
{
	T v;
	memcpy(&v, frame_var(fp, s), sizeof v);
	return v;
}

// Ends a synchronous run.
void ret(assembler &a)
{
	// Without RETURN_FLAG_MOVE the slot keeps its value, so `after` can still look at A.
	a.op(OPCODE_RETURN, {P(A, 0)});
}

std::string mpz_text(const mpz_t z)
{
	// GMP allocates this string with its current allocation function, which the program may have
	// replaced. It must go back through the matching free function, which also wants the allocated
	// size: the text and its final zero byte.
	char *s = mpz_get_str(nullptr, 10, z);
	std::string r(s);
	void (*free_fn)(void *, size_t);
	mp_get_memory_functions(nullptr, nullptr, &free_fn);
	free_fn(s, strlen(s) + 1);
	return r;
}

/* ---------------------------------------------------------------- INT */

TEST(OpSlow, IntOverflowBecomesLongAndNarrowsBack)
{
	assembler a;
	// The first argument of int_base is the size class: 0 for int8, 2 for int32, 3 for int64.
	// Adding OPCODE_INT_OP_C selects the form whose second operand is the constant itself, here 1,
	// instead of a slot number.
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(A, 1), P(B, 0)});		// B = A + 1
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_subtract), {P(B, 1), P(C, 0)});	// C = B - 1
	// Overflow is judged by the width of the slot's own type: 127 + 1 = 128 would fit an int32,
	// but in an int8 slot it has to become a long integer.
	a.op(int_base(0, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(D, 1), P(E, 0)});		// int8 E = D + 1
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, INT8()}, {E, INT8()}}),
	    [](frame_s *fp) {
		    put<int32_t>(fp, A, INT32_MAX);
		    put<int8_t>(fp, D, 127);
	    },
	    [](frame_s *fp) {
		    ASSERT_TRUE(frame_test_flag(fp, B));
		    EXPECT_EQ(longint_text(*frame_pointer(fp, B)), "2147483648");
		    // 2147483648 - 1 fits int32 again, so the result goes back to flat form although its
		    // operand was long.
		    EXPECT_FALSE(frame_test_flag(fp, C));
		    EXPECT_EQ(get<int32_t>(fp, C), INT32_MAX);
		    ASSERT_TRUE(frame_test_flag(fp, E));
		    EXPECT_EQ(longint_text(*frame_pointer(fp, E)), "128");
	    });
}

TEST(OpSlow, Int64EdgesUseTheExactMagnitude)
{
	assembler a;
	// INT64_MIN has no positive counterpart in int64, so a magnitude taken by plain negation would
	// wrap back to INT64_MIN. The expected 9223372036854775808 shows that 2^63 is formed exactly.
	a.op(int_base(3, OPCODE_INT_OP_neg), {P(A, B), S(0)});				// B = -A
	a.op(int_base(3, OPCODE_INT_OP_C + OPCODE_INT_OP_subtract), {P(A, 1), P(C, 0)});	// C = A - 1
	a.op(int_base(3, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(B, 0), P(D, 0)});	// D = B + 0 (2^63 stays long)
	// Both operands are flat, yet the difference is 2^64 - 1, which needs all 64 bits of an
	// unsigned word and so is far outside int64.
	a.op(int_base(3, OPCODE_INT_OP_subtract), {P(E, A), P(F, 0)});			// F = E - A: 2^63 - 1 + 2^63
	ret(a);
	run(a.finish(), layout_of({{A, INT64()}, {B, INT64()}, {C, INT64()}, {D, INT64()}, {E, INT64()}, {F, INT64()}}),
	    [](frame_s *fp) {
		    put<int64_t>(fp, A, INT64_MIN);
		    put<int64_t>(fp, E, INT64_MAX);
	    },
	    [](frame_s *fp) {
		    EXPECT_EQ(longint_text(*frame_pointer(fp, B)), "9223372036854775808");
		    EXPECT_EQ(longint_text(*frame_pointer(fp, C)), "-9223372036854775809");
		    EXPECT_EQ(longint_text(*frame_pointer(fp, D)), "9223372036854775808");
		    EXPECT_EQ(longint_text(*frame_pointer(fp, F)), "18446744073709551615");
	    });
}

TEST(OpSlow, FactorialOf100)
{
	// acc = 1; i = 1; do { acc *= i; i += 1 } while (i <= 100)
	assembler a;
	unsigned top = a.new_label(), done = a.new_label();
	a.label(top);
	// The product starts flat and changes form on the way: 12! = 479001600 still fits int32, 13! =
	// 6227020800 does not. From then on the instruction multiplies a long integer by the flat
	// counter and writes the result over its own operand.
	a.op(int_base(2, OPCODE_INT_OP_multiply), {P(A, B), P(A, 0)});
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(B, 1), P(B, 0)});
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_less_equal), {P(B, 100), P(C, 0)});
	a.jmp_false(C, done, done);
	a.jmp(top);
	a.label(done);
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, BOOL()}}),
	    [](frame_s *fp) {
		    put<int32_t>(fp, A, 1);
		    put<int32_t>(fp, B, 1);
	    },
	    [](frame_s *fp) {
		    mpz_t want;
		    mpz_init(want);
		    mpz_fac_ui(want, 100);
		    std::string w = mpz_text(want);
		    mpz_clear(want);
		    // The length and the literal check the expected value itself, so the comparison with
		    // the slot does not rest on GMP alone.
		    EXPECT_EQ(w.size(), 158u);
		    EXPECT_EQ(w, "93326215443944152681699238856266700490715968264381621468592963895217599993229915608941463976156518286253697920827223758251185210916864000000000000000000000000");
		    EXPECT_EQ(longint_text(*frame_pointer(fp, A)), w);
		    // The counter leaves the loop at 101, the first value for which i <= 100 is false.
		    EXPECT_EQ(get<int32_t>(fp, B), 101);
	    });
}

// Binary INT operations on long integers against GMP itself.
TEST(OpSlow, LongArithmeticMatchesGmp)
{
	// The dividend is negative and much longer than the divisor, so rounding and sign rules show.
	// Division truncates toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3
	// and -1, where rounding down would give -4 and 1. The bit operations treat a negative number
	// as two's complement with endless leading ones.
	const char *xs = "-265613988875874769338781322035779626829233452653394495974574961739092490901302182994384699044001";
	const char *ys = "8954942944178088318512541823838461239163413";
	struct row {
		unsigned off;
		void (*gmp)(mpz_t r, const mpz_t x, const mpz_t y);
	};
	const row rows[] = {
		{OPCODE_INT_OP_add, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_add(r, x, y); }},
		{OPCODE_INT_OP_subtract, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_sub(r, x, y); }},
		{OPCODE_INT_OP_multiply, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_mul(r, x, y); }},
		{OPCODE_INT_OP_divide, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_tdiv_q(r, x, y); }},
		{OPCODE_INT_OP_modulo, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_tdiv_r(r, x, y); }},
		{OPCODE_INT_OP_and, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_and(r, x, y); }},
		{OPCODE_INT_OP_or, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_ior(r, x, y); }},
		{OPCODE_INT_OP_xor, [](mpz_t r, const mpz_t x, const mpz_t y) { mpz_xor(r, x, y); }},
	};
	// Every operation gets its own code and its own frame. The operands are built anew for each
	// run, because `run` releases what the frame holds at the end.
	for (const row &rw : rows) {
		assembler a;
		a.op(int_base(2, rw.off), {P(A, B), P(C, 0)});
		ret(a);
		run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}),
		    [&](frame_s *fp) {
			    set(fp, A, longint(xs));
			    set(fp, B, longint(ys));
		    },
		    [&](frame_s *fp) {
			    mpz_t x, y, r;
			    mpz_init_set_str(x, xs, 10);
			    mpz_init_set_str(y, ys, 10);
			    mpz_init(r);
			    rw.gmp(r, x, y);
			    EXPECT_EQ(longint_text(*frame_pointer(fp, C)), mpz_text(r)) << "operation " << rw.off;
			    mpz_clear(x);
			    mpz_clear(y);
			    mpz_clear(r);
		    });
	}
	// Compares, and an operand that is flat against one that is long.
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_less), {P(A, B), P(C, 0)});
	// Here the flat operand is on the left: -3 is greater than the huge negative number in A, so E
	// is 1. The order of the operands matters, as swapping them would turn the answer round.
	a.op(int_base(2, OPCODE_INT_OP_greater), {P(D, A), P(E, 0)});
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_power), {P(D, 100), P(F, 0)});
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, BOOL()}, {D, INT32()}, {E, BOOL()}, {F, INT32()}}),
	    [&](frame_s *fp) {
		    set(fp, A, longint(xs));
		    set(fp, B, longint(ys));
		    put<int32_t>(fp, D, -3);
	    },
	    [&](frame_s *fp) {
		    EXPECT_EQ(get<uint8_t>(fp, C), 1);
		    EXPECT_EQ(get<uint8_t>(fp, E), 1);
		    mpz_t r;
		    mpz_init(r);
		    // The exponent is even, so (-3)^100 equals 3^100 and the unsigned GMP function gives
		    // the expected value.
		    mpz_ui_pow_ui(r, 3, 100);
		    EXPECT_EQ(longint_text(*frame_pointer(fp, F)), mpz_text(r));
		    mpz_clear(r);
	    });
}

TEST(OpSlow, SoleOwnerLongIntegerIsReusedForTheResult)
{
	assembler a;
	// The destination is also the first operand, and `set` gave the slot the one reference to the
	// object. That is the condition for writing the product into it; with a second holder, reuse
	// would change a value that the other one still sees.
	a.op(int_base(2, OPCODE_INT_OP_multiply), {P(A, B), P(A, 0)});	// A = A * B
	ret(a);
	struct data *before_obj = nullptr;
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}}),
	    [&](frame_s *fp) {
		    set(fp, A, longint("100000000000000000000"));
		    // Kept just to compare addresses after the run. It is not a reference and does not
		    // keep the object alive.
		    before_obj = pointer_get_data(*frame_pointer(fp, A));
		    put<int32_t>(fp, B, -7);
	    },
	    [&](frame_s *fp) {
		    EXPECT_EQ(pointer_get_data(*frame_pointer(fp, A)), before_obj);
		    EXPECT_EQ(longint_text(*frame_pointer(fp, A)), "-700000000000000000000");
	    });
}

TEST(OpSlow, IntErrorsBecomeExceptions)
{
	assembler a;
	// Division by zero is tried with a flat dividend, 5, and modulo with a dividend that is
	// already long, so both forms of operand have to end in an exception.
	a.op(int_base(2, OPCODE_INT_OP_divide), {P(A, B), P(C, 0)});
	a.op(int_base(2, OPCODE_INT_OP_modulo), {P(D, B), P(E, 0)});
	// C holds the exception from the first instruction by now, so the result of this addition
	// depends on the order of the instructions.
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(C, 1), P(F, 0)});	// an exception operand
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, INT32()}, {E, INT32()}, {F, INT32()}}),
	    [](frame_s *fp) {
		    put<int32_t>(fp, A, 5);
		    put<int32_t>(fp, B, 0);
		    set(fp, D, longint("123456789012345678901234567890"));
		    set(fp, E, box(INT32(), 99));	// released when the exception replaces it
	    },
	    [](frame_s *fp) {
		    error_value e = error_of(*frame_pointer(fp, C));
		    EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
		    EXPECT_EQ(e.error_type, ERROR_TYPE_INVALID_OPERATION);
		    EXPECT_TRUE(is_exception_thunk(*frame_pointer(fp, E)));
		    // The exception in C is passed on, not a new one.
		    EXPECT_EQ(*frame_pointer(fp, F), *frame_pointer(fp, C));
	    });
}

TEST(OpSlow, BoxedOperandsAreUnboxedForTheFastPath)
{
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});
	a.op(fixed_base(2, OPCODE_FIXED_OP_multiply), {P(D, E), P(F, 0)});
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, FIX32()}, {E, FIX32()}, {F, FIX32()}}),
	    [](frame_s *fp) {
		    set(fp, A, box(INT32(), 40));
		    put<int32_t>(fp, B, 2);
		    set(fp, D, box(FIX32(), 6));
		    set(fp, E, box(FIX32(), 7));
	    },
	    [](frame_s *fp) {
		    // The operand slots themselves change: the box is replaced by its raw value and the
		    // flag is cleared, after which the operation can run on flat values. Checking F for 42
		    // covers the case where both operands were boxed.
		    EXPECT_FALSE(frame_test_flag(fp, A));
		    EXPECT_EQ(get<int32_t>(fp, A), 40);
		    EXPECT_EQ(get<int32_t>(fp, C), 42);
		    EXPECT_FALSE(frame_test_flag(fp, D) || frame_test_flag(fp, E));
		    EXPECT_EQ(get<int32_t>(fp, F), 42);
	    });
}

// A finished result thunk as an operand (a spark's result): the slot that
// holds it alone takes its value and unboxes it in one step; a shared one
// keeps its value for the other holders. Fast bodies (int32) and handlers
// (int64) alike.
TEST(OpSlow, ResultThunkOperandIsTakenOnlyWhenTheSlotHoldsItAlone)
{
	// Three forms are covered: two slots, a slot and a constant in a wider type, and a destination
	// that is the same slot as the operand.
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});				// C = A + B
	a.op(int_base(3, OPCODE_INT_OP_C + OPCODE_INT_OP_add), {P(D, 1), P(E, 0)});		// int64 E = D + 1
	a.op(fixed_base(2, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_subtract), {P(F, 1), P(F, 0)});	// F = F - 1
	ret(a);
	std::vector<uint16_t> code = a.finish();
	auto l = layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, INT64()}, {E, INT64()}, {F, FIX32()}});
	for (bool shared : {false, true}) {
		SCOPED_TRACE(shared ? "shared" : "sole");
		// The int64 value 2^40 does not fit in 32 bits, so a copy of just half of it would show.
		// The array holds plain copies of the pointers; the references themselves go to the frame.
		pointer_t th[3] = {result_thunk(box(INT32(), 40)), result_thunk(box(INT64(), (int64_t)1 << 40)),
				   result_thunk(box(FIX32(), 7))};
		// The extra reference must exist before the run starts, since the number of holders
		// decides whether the value may be taken out of the thunk or has to be copied.
		if (shared)
			for (pointer_t t : th)
				thunk_reference(pointer_get_thunk(t));
		run(code, l,
		    [&](frame_s *fp) {
			    set(fp, A, th[0]);
			    put<int32_t>(fp, B, 2);
			    set(fp, D, th[1]);
			    set(fp, F, th[2]);
		    },
		    [](frame_s *fp) {
			    // No slot may keep a pointer in either case: a shared thunk too is replaced in the
			    // operand slot by its flat value. B is left out because it was flat from the
			    // start.
			    for (uint32_t s : {A, C, D, E, F})
				    EXPECT_FALSE(frame_test_flag(fp, s)) << "slot " << s;
			    EXPECT_EQ(get<int32_t>(fp, A), 40);
			    EXPECT_EQ(get<int32_t>(fp, C), 42);
			    EXPECT_EQ(get<int64_t>(fp, E), ((int64_t)1 << 40) + 1);
			    EXPECT_EQ(get<int32_t>(fp, F), 6);
		    });
		// Without the extra reference the thunks may be gone by now, so th must not be followed in
		// the sole case.
		if (!shared)
			continue;
		// The other holders still find each value in its thunk.
		EXPECT_EQ(flat_of<int32_t>(tk_call(pointer_get_thunk(th[0]))->results[0].ptr), 40);
		EXPECT_EQ(flat_of<int64_t>(tk_call(pointer_get_thunk(th[1]))->results[0].ptr), (int64_t)1 << 40);
		EXPECT_EQ(flat_of<int32_t>(tk_call(pointer_get_thunk(th[2]))->results[0].ptr), 7);
		// Drops the references that the test took for itself, after checking that the thunks are
		// still finished results.
		for (pointer_t t : th) {
			EXPECT_EQ(pointer_get_thunk(t)->tag, THUNK_TAG_RESULT);
			pointer_dereference(t);
		}
	}
}

// A taken result that is a long integer, a value that overflows, or an
// exception keeps its meaning.
TEST(OpSlow, ResultThunkOperandOfLongIntegersAndExceptions)
{
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});	// C = A + B
	ret(a);
	std::vector<uint16_t> code = a.finish();
	auto l = layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}});
	const struct {
		// A maker instead of a ready object: it is called when the frame is set up, and its result
		// passes straight into the thunk and then to slot A.
		pointer_t (*value)();
		const char *sum;	// the long integer in C, or nullptr: the exception
	} rows[] = {
		{[] { return longint("5000000000"); }, "5000000002"},
		{[] { return box(INT32(), INT32_MAX); }, "2147483649"},
		{[] { return exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION); }, nullptr},
	};
	for (const auto &row : rows) {
		run(code, l,
		    [&](frame_s *fp) {
			    set(fp, A, result_thunk(row.value()));
			    put<int32_t>(fp, B, 2);
		    },
		    [&](frame_s *fp) {
			    ASSERT_TRUE(frame_test_flag(fp, C));
			    pointer_t c = *frame_pointer(fp, C);
			    if (row.sum) {
				    EXPECT_EQ(longint_text(c), row.sum);
			    } else {
				    ASSERT_TRUE(is_exception_thunk(c));
				    EXPECT_EQ(error_of(c).error_type, ERROR_TYPE_INVALID_OPERATION);
			    }
		    });
	}
}

TEST(OpSlow, IntUnaryOnLongIntegers)
{
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_neg), {P(A, B), S(0)});
	// The complement of x is -x - 1, so 2^128 - 1 gives -2^128.
	a.op(int_base(2, OPCODE_INT_OP_not), {P(C, D), S(0)});
	a.op(int_base(2, OPCODE_INT_OP_popcnt), {P(C, E), S(0)});
	ret(a);
	run(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, INT32()}, {E, INT32()}}),
	    [](frame_s *fp) {
		    set(fp, A, longint("-2147483648"));	// long although it fits
		    set(fp, C, longint("340282366920938463463374607431768211455"));	// 2^128 - 1
	    },
	    [](frame_s *fp) {
		    EXPECT_EQ(longint_text(*frame_pointer(fp, B)), "2147483648");
		    EXPECT_EQ(longint_text(*frame_pointer(fp, D)), "-340282366920938463463374607431768211456");
		    // All 128 bits are set, and the count 128 is small, so a long operand can still give a
		    // flat result.
		    EXPECT_FALSE(frame_test_flag(fp, E));
		    EXPECT_EQ(get<int32_t>(fp, E), 128);
	    });
}

/* ---------------------------------------------------------------- REAL */

// A function with real constants in its constant pool (test_function has none).
struct pooled_function {
	// The three blocks belong to this struct and are freed by the destructor, so an instance must
	// outlive each frame that runs or refers to its function.
	struct data *fn;
	code_t *code;
	const struct type **types;

	// Lays out one block: the function's header, then the pool bytes at the offset the runtime
	// computes. Instructions find their constants by that offset from the start of the object.
	// Code words and slot types go into blocks of their own, copied from the arguments.
	pooled_function(const std::vector<uint16_t> &words, const std::vector<const struct type *> &slot_types,
			const std::vector<unsigned char> &pool)
	{
		size_t off = data_function_constant_pool_offset(0);
		fn = (struct data *)mem_calign(off + pool.size() + 16, 16, nullptr);
		// Clears the header up to the pool, so fields that are not filled in below are zero.
		memset(fn, 0, off);
		// A permanent count means that taking and dropping references does not free the object;
		// that is left to the destructor.
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		memcpy((char *)fn + off, pool.data(), pool.size());
		code = (code_t *)mem_alloc(words.size() * sizeof(code_t), nullptr);
		memcpy(code, words.data(), words.size() * sizeof(code_t));
		types = (const struct type **)mem_alloc(N_SLOTS * sizeof(*types), nullptr);
		// Each slot needs a type, so those that the test does not name, by a null entry or a short
		// vector, count as FIX32.
		for (uint32_t i = 0; i < N_SLOTS; i++)
			types[i] = i < slot_types.size() && slot_types[i] ? slot_types[i] : FIX32();
		auto *f = da(fn, function);
		// The frame size includes the header slots, whereas slot numbers and the type table cover
		// just the N_SLOTS variable slots.
		f->frame_slots = N_SLOTS + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = test_function::first_slot(N_SLOTS);
		f->n_return_values = 1;
		f->code = code;
		f->code_size = (uint32_t)words.size();
		f->slot_types = types;
		// The name is a string literal, so it must not be written to and is not freed with the
		// rest.
		f->function_name = const_cast<char *>("t_pool");
		f->constant_pool_size = (uint32_t)pool.size();
	}
	// The function block came from the aligned allocator and has to be returned through its own
	// free function, unlike the two plain blocks.
	~pooled_function()
	{
		mem_free(code);
		mem_free(types);
		mem_free_aligned(fn);
	}
	// Turns position k in the pool into the operand an instruction needs, counted in bytes from
	// the start of the function object. It must use the same argument, 0, as the constructor did
	// when placing the pool.
	static uint32_t offset(size_t k) { return (uint32_t)(data_function_constant_pool_offset(0) + k); }
};

TEST(OpSlow, NanRules)
{
	const float nanf = __builtin_nanf("");
	std::vector<unsigned char> pool(4);
	memcpy(pool.data(), &nanf, 4);
	assembler a;
	// The pair of rules under test: arithmetic carries a NaN on as an ordinary flat value, while
	// an ordered comparison with a NaN has no truth value and gives an exception. The comparisons
	// cover a boxed, a flat and a constant NaN.
	a.op(real_base(1, OPCODE_REAL_OP_add), {P(A, B), P(C, 0)});			// boxed NaN + 1 -> NaN
	a.op(real_base(1, OPCODE_REAL_OP_less), {P(D, B), P(E, 0)});			// boxed NaN < 1 -> exception
	a.op(real_base(2, OPCODE_REAL_OP_less), {P(F, F), P(8 + 20, 0)});		// real64 flat NaN < NaN -> exception
	a.op(real_base(1, OPCODE_REAL_OP_C + OPCODE_REAL_OP_less), {P(B, pooled_function::offset(0)), P(9 + 20, 0)});	// 1 < NaN constant
	// This has to come after the addition, which replaced the box in A by its flat value; the case
	// of a box is tested separately below.
	a.op(real_base(1, OPCODE_REAL_OP_is_exception), {P(A + 0, 10 + 20), S(0)});	// is_exception of a NaN (now flat)
	a.op(OPCODE_RETURN, {P(B, 0)});
	std::vector<const struct type *> types(N_SLOTS, nullptr);
	types[A] = types[B] = types[C] = types[D] = REAL32();
	types[E] = types[28] = types[29] = types[30] = BOOL();
	types[F] = REAL64();
	pooled_function pf(a.finish(), types, pool);
	// The frame is made and run by hand, as `run` builds a test_function and that has no pool. The
	// test therefore also has to collect the result and free the stack itself.
	frame_s *fp = ipret_top_frame(pf.fn);
	memset(fp, 0, 4 * N_SLOTS);
	struct data *boxed = u_data_alloc_flat_mayfail(REAL32()->tag, (const unsigned char *)&nanf, 4, nullptr, file_line);
	set(fp, A, pointer_data(boxed));
	// A and D share one boxed NaN, so a second reference is taken before the second slot gets it.
	// Unboxing A must leave the object intact for D.
	data_reference(boxed);
	set(fp, D, pointer_data(boxed));
	put<float>(fp, B, 1.0f);
	put<double>(fp, F, __builtin_nan(""));
	u_run(fp, 0);
	EXPECT_TRUE(std::isnan(get<float>(fp, C)));
	EXPECT_FALSE(frame_test_flag(fp, C));
	error_value e = error_of(*frame_pointer(fp, E));
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_FLOATING_POINT_NAN);
	EXPECT_EQ(error_of(*frame_pointer(fp, 28)).error_type, ERROR_TYPE_FLOATING_POINT_NAN);
	EXPECT_EQ(error_of(*frame_pointer(fp, 29)).error_type, ERROR_TYPE_FLOATING_POINT_NAN);
	// The answer is the plain flat value true; the test for an exception does not itself turn into
	// one.
	EXPECT_FALSE(frame_test_flag(fp, 30));
	EXPECT_EQ(get<uint8_t>(fp, 30), 1);
	// The result is stored in the stack chunk, so it must be fetched before the stack is freed.
	// The same goes for the slot pointers released below.
	pointer_t r = frame_stack_chunk(fp)->result;
	if (r)
		pointer_dereference(r);
	frame_release_pointers(fp);
	u_stack_free(frame_stack_chunk(fp));
}

TEST(OpSlow, ExceptionTestOfABoxedNan)
{
	assembler a;
	// The typed test and the general one on a BOX slot both have to look into the box: nothing but
	// the number inside tells that the value is a NaN.
	a.op(real_base(2, OPCODE_REAL_OP_is_exception), {P(A, C), S(0)});
	a.op(OPCODE_IS_EXCEPTION, {P(B, D), S(0)});
	ret(a);
	run(a.finish(), layout_of({{A, REAL64()}, {B, BOX()}, {C, BOOL()}, {D, BOOL()}}),
	    [](frame_s *fp) {
		    set(fp, A, box(REAL64(), __builtin_nan("")));
		    set(fp, B, box(REAL64(), __builtin_nan("")));
	    },
	    [](frame_s *fp) {
		    EXPECT_EQ(get<uint8_t>(fp, C), 1);
		    EXPECT_EQ(get<uint8_t>(fp, D), 1);
	    });
}

/* ---------------------------------------------------------------- BOOL */

TEST(OpSlow, BooleanOperandThatDecidesAlone)
{
	auto idb = make_identity(BOOL());
	struct row {
		unsigned op;
		bool first;	// the known operand is the first one
		bool value;
		int expect;	// 0, 1, or -1: not decided (a lazy thunk)
	};
	// The comparisons order false before true. If x is false, x > y is false whatever y is; if y
	// is false, x >= y is true whatever x is. Equality needs both sides, so no single value
	// decides it, just as true does not decide `and`, nor false `or`.
	const row rows[] = {
		{OPCODE_BOOL_OP_and, true, false, 0},		{OPCODE_BOOL_OP_and, false, false, 0},
		{OPCODE_BOOL_OP_and, true, true, -1},		{OPCODE_BOOL_OP_or, true, true, 1},
		{OPCODE_BOOL_OP_or, false, true, 1},		{OPCODE_BOOL_OP_or, false, false, -1},
		{OPCODE_BOOL_OP_greater, true, false, 0},	{OPCODE_BOOL_OP_greater, false, true, 0},
		{OPCODE_BOOL_OP_greater_equal, true, true, 1},	{OPCODE_BOOL_OP_greater_equal, false, false, 1},
		{OPCODE_BOOL_OP_less, true, true, 0},		{OPCODE_BOOL_OP_less, false, false, 0},
		{OPCODE_BOOL_OP_less_equal, true, false, 1},	{OPCODE_BOOL_OP_less_equal, false, true, 1},
		{OPCODE_BOOL_OP_equal, true, true, -1},		{OPCODE_BOOL_OP_not_equal, false, false, -1},
	};
	for (const row &rw : rows) {
		assembler a;
		a.op(bool_base(rw.op), {P(A, B), P(C, 0)});
		frame_env env(a.finish(), layout_of({{A, BOOL()}, {B, BOOL()}, {C, BOOL()}}));
		uint32_t known = rw.first ? A : B, lazy = rw.first ? B : A;
		// The known operand boxed, to be unboxed on the way.
		env.set(known, box_bool(rw.value));
		// The value this call would return plays no part, since the operand must remain
		// unevaluated through the whole check.
		env.set(lazy, lazy_call(*idb, BOOL(), (uint8_t)1));
		pointer_t t = env.ptr(lazy);
		void *r = u_thunk_bool_operator(env.fp, env.ip(), A, (int32_t)B, C, 0);
		std::string what = "op " + std::to_string(rw.op) + (rw.first ? " first " : " second ") + std::to_string(rw.value);
		// The call reports GO in both outcomes, because C is filled either way: with the decided
		// value or with a thunk. RETRY would make the instruction run again.
		EXPECT_EQ(r, POINTER_FOLLOW_THUNK_GO) << what;
		EXPECT_FALSE(env.flag(known)) << what;
		// The pending operand must be left as it was: the same thunk in the slot, and its call not
		// started.
		EXPECT_EQ(env.ptr(lazy), t) << what;
		EXPECT_EQ(pointer_get_thunk(t)->tag, THUNK_TAG_FUNCTION_CALL) << what;
		if (rw.expect >= 0) {
			EXPECT_FALSE(env.flag(C)) << what;
			EXPECT_EQ(env.get<uint8_t>(C), rw.expect) << what;
		} else {
			EXPECT_NE(operator_reference(env.ptr(C)), nullptr) << what;
		}
	}
	// not of a boxed bool; both operands known: the fast path's turn.
	assembler a;
	// `op` returns the position of the instruction, which env.ip turns into the code address
	// handed to the slow path.
	size_t at_not = a.op(bool_base(OPCODE_BOOL_OP_not), {P(A, C), S(0)});
	size_t at_equal = a.op(bool_base(OPCODE_BOOL_OP_equal), {P(A, B), P(C, 0)});
	frame_env env(a.finish(), layout_of({{A, BOOL()}, {B, BOOL()}, {C, BOOL()}}));
	env.set(A, box_bool(true));
	// A unary operation has no second slot and passes -1. The slow path computes this one itself:
	// GO, with the complement of true in C.
	EXPECT_EQ(u_thunk_bool_operator(env.fp, env.ip(at_not), A, -1, C, 0), POINTER_FOLLOW_THUNK_GO);
	EXPECT_EQ(env.get<uint8_t>(C), 0);
	env.set(B, box_bool(true));
	// With two known operands the slow path just unboxes and asks for the instruction to run
	// again, leaving the result to the fast path. A was unboxed by the call above, so B is the box
	// that remains.
	EXPECT_EQ(u_thunk_bool_operator(env.fp, env.ip(at_equal), A, (int32_t)B, C, 0), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_FALSE(env.flag(B));
}

/* ---------------------------------------------------------------- lazy operator thunks */

TEST(OpSlow, ForceEval)
{
	auto id = make_identity(INT32());
	const uint32_t G = 26;
	// The code is a dummy word, since nothing here executes it; the calls look just at the slots.
	frame_env env({0}, layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}, {D, INT32()}, {E, INT32()}, {F, INT32()}, {G, INT32()}}));
	// In these checks 2 stands for an operand that is ready or cheap enough to wait for, and 0 for
	// one whose cost is not bounded, such as a call of a function. A missing operand, -1, counts
	// as ready.
	EXPECT_EQ(u_force_eval(env.fp, -1), 2);
	EXPECT_EQ(u_force_eval(env.fp, A), 2);					// flat
	env.set(B, box(INT32(), 5));
	EXPECT_EQ(u_force_eval(env.fp, B), 2);					// data
	env.set(C, lazy_call(*id, INT32(), 5));
	EXPECT_EQ(u_force_eval(env.fp, C), 0);					// a call of a function
	env.set(D, operator_thunk<int32_t>(INT32(), INT32(), int_base(2, OPCODE_INT_OP_add), {1, 2}));
	EXPECT_EQ(u_force_eval(env.fp, D), 2);					// operator over values
	env.set(E, result_thunk(box(INT32(), 9)));
	EXPECT_EQ(u_force_eval(env.fp, E), 2);					// evaluated
	env.set(F, exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION));
	EXPECT_EQ(u_force_eval(env.fp, F), 2);
	// Nested operator thunks: cheap up to a depth of 8, then not.
	auto chain = [&](unsigned depth, pointer_t leaf) {
		// Wraps the leaf in `depth` negations. Each round stores the previous pointer as the one
		// argument of a new function reference and then makes a thunk that calls it, so the
		// outermost thunk owns the whole nest.
		pointer_t p = leaf;
		for (unsigned i = 0; i < depth; i++) {
			struct data *ref = u_data_alloc_function_reference_mayfail(1, nullptr, file_line);
			auto *r = da(ref, function_reference);
			r->u.direct = u_pcode_find_op_function(INT32(), INT32(), int_base(2, OPCODE_INT_OP_neg), 1);
			// Marks the reference as an operator, which tells these thunks apart from calls of
			// ordinary functions, the ones that gave 0 above.
			r->op_flag = 1;
			u_data_fill_function_reference(ref, 0, p);
			struct thunk *t;
			EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr));
			p = pointer_thunk(t);
		}
		return p;
	};
	env.set(G, chain(8, box(INT32(), 1)));
	EXPECT_EQ(u_force_eval(env.fp, G), 2);
	// The slot is used again, so its reference must be dropped and its flag cleared first; setting
	// it anew without that would lose the old chain.
	release({frame_pointer(env.fp, G)});
	frame_clear_flag(env.fp, G);
	env.set(G, chain(9, box(INT32(), 1)));
	EXPECT_EQ(u_force_eval(env.fp, G), 0);
	release({frame_pointer(env.fp, G)});
	frame_clear_flag(env.fp, G);
	// A depth of 2 is well within the limit, but the innermost operand is a function call, and one
	// such leaf makes the whole nest expensive.
	env.set(G, chain(2, lazy_call(*id, INT32(), 1)));
	EXPECT_EQ(u_force_eval(env.fp, G), 0);
}

}

namespace {

TEST(OpSlow, ThunkForAConstantOperandOfItsOwnType)
{
	auto id = make_identity(INT8());
	struct row {
		const struct type *t;
		unsigned base;		// of the `_const` form
		int32_t c;
		bool is_long;
	};
	// An INT constant outside its type becomes a long integer: 300 and -300 for int8. One that
	// fits becomes a flat value of the operand's type, as do the fixed constants, including 200
	// for the unsigned byte.
	const row rows[] = {
		{INT8(), int_base(0, OPCODE_INT_OP_C + OPCODE_INT_OP_add), 5, false},
		{INT8(), int_base(0, OPCODE_INT_OP_C + OPCODE_INT_OP_add), 300, true},
		{INT8(), int_base(0, OPCODE_INT_OP_C + OPCODE_INT_OP_add), -300, true},
		{INT32(), int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_subtract), -(1 << 30), false},
		{type_get_fixed(0, true), fixed_base(0, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_add), 200, false},
		{type_get_fixed(3, false), fixed_base(3, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_multiply), -5, false},
	};
	for (const row &rw : rows) {
		assembler a;
		a.op(rw.base, {P(A, 0), P(C, 0)}, 2);
		frame_env env(a.finish(), layout_of({{A, rw.t}, {C, rw.t}}));
		// The same int8 call serves for every row whatever the row's type, because the thunk is
		// stored as an argument and not evaluated here.
		env.set(A, lazy_call(*id, INT8(), (int8_t)1));
		std::string what = "type " + std::to_string(rw.t->tag) + " constant " + std::to_string(rw.c);
		// cmark distinguishes the constant from a slot number, so 5 is not taken for slot 5. The
		// (uint32_t)-1 stands for an absent third operand.
		EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(), A, cmark(rw.c), (uint32_t)-1, C, 0), POINTER_FOLLOW_THUNK_GO) << what;
		auto *r = operator_reference(env.ptr(C));
		ASSERT_NE(r, nullptr) << what;
		EXPECT_EQ(r->is_indirect, 0);
		// The constant becomes an ordinary second argument, so the thunk can call the function of
		// the plain two-slot form. That is why the lookup below takes OPCODE_INT_OP_C or
		// OPCODE_FIXED_OP_C off the opcode again.
		ASSERT_EQ(r->n_curried_arguments, 2u) << what;
		// The plain form's function.
		EXPECT_EQ(r->u.direct, u_pcode_find_op_function(rw.t, rw.t, rw.base - (TYPE_TAG_IS_INT(rw.t->tag) ? (unsigned)OPCODE_INT_OP_C : (unsigned)OPCODE_FIXED_OP_C), 2)) << what;
		EXPECT_EQ(r->arguments[0].tag, TYPE_TAG_pointer);
		EXPECT_EQ(r->arguments[0].u.ptr, env.ptr(A));
		ASSERT_EQ(r->arguments[1].tag, TYPE_TAG_pointer) << what;
		pointer_t k = r->arguments[1].u.ptr;
		if (rw.is_long) {
			EXPECT_EQ(longint_text(k), std::to_string(rw.c)) << what;
		} else {
			ASSERT_EQ(da_tag(pointer_get_data(k)), DATA_TAG_flat) << what;
			EXPECT_EQ(da(pointer_get_data(k), flat)->data_type, rw.t->tag) << what;
			// Only the type's own bytes are copied, so the rest has to be zero beforehand, and the
			// expected value is cut to the same width: -(1 << 30) in four bytes reads as
			// 3221225472. Eight bytes are handled apart because shifting by 64 is undefined.
			int64_t v = 0;
			memcpy(&v, da_flat(pointer_get_data(k)), rw.t->size);
			int64_t want = rw.t->size == 8 ? (int64_t)rw.c : (int64_t)((uint64_t)(int64_t)rw.c & ((1ULL << (8 * rw.t->size)) - 1));
			EXPECT_EQ(v, want) << what;
		}
	}
}

TEST(OpSlow, InvalidConstantIsAnInternalError)
{
	// The check ends the process with code 127, so it runs in a child. A fixed type has no long
	// form to fall back on: 300, which became a long integer for INT8 above, is an error here.
	EXPECT_EXIT_SPAWNED(
		{
			auto id = make_identity(INT8());
			assembler a;
			a.op(fixed_base(0, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_add), {P(A, 0), P(C, 0)}, 2);
			frame_env env(a.finish(), layout_of({{A, type_get_fixed(0, false)}, {C, type_get_fixed(0, false)}}));
			env.set(A, lazy_call(*id, INT8(), (int8_t)1));
			ipret_op_build_thunk(env.fp, env.ip(), A, cmark(300), (uint32_t)-1, C, 0);
		},
		::testing::ExitedWithCode(127), "ipret_op_build_thunk: invalid constant 300 for type 0");
	// An unsigned constant is its value or, with the top bit of its width
	// set, that value minus 2^width: uint16 takes -32768 .. 65535.
	EXPECT_EXIT_SPAWNED(
		{
			auto id = make_identity(type_get_fixed(1, true));
			assembler a;
			a.op(fixed_base(1, OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_add), {P(A, 0), P(C, 0)}, 2);
			frame_env env(a.finish(), layout_of({{A, type_get_fixed(1, true)}, {C, type_get_fixed(1, true)}}));
			env.set(A, lazy_call(*id, type_get_fixed(1, true), (uint16_t)1));
			ipret_op_build_thunk(env.fp, env.ip(), A, cmark(-32769), (uint32_t)-1, C, 0);
		},
		::testing::ExitedWithCode(127), "ipret_op_build_thunk: invalid constant -32769 for type 3");
}

TEST(OpSlow, ExceptionOperandOrEvaluatedOperand)
{
	auto id = make_identity(INT32());
	assembler a;
	size_t at_add = a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});
	size_t at_test = a.op(OPCODE_IS_EXCEPTION, {P(A, D), S(0)});
	// A is a BOX slot so that it can hold in turn an exception and a finished thunk, while the
	// same two instructions serve all the steps.
	frame_env env(a.finish(), layout_of({{A, BOX()}, {B, INT32()}, {C, INT32()}, {D, BOOL()}}));
	// An exception operand becomes the result, even with a thunk beside it.
	env.set(A, exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION));
	env.set(B, lazy_call(*id, INT32(), 1));
	// C is filled beforehand, so storing the exception also has to replace an existing pointer.
	env.set(C, box(INT32(), 3));
	EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(at_add), A, B, (uint32_t)-1, C, 0), POINTER_FOLLOW_THUNK_GO);
	EXPECT_EQ(env.ptr(C), env.ptr(A));
	// The exception test of an exception: true, no thunk.
	env.set(D, box_bool(false));
	EXPECT_EQ(u_is_thunk_operator(env.fp, env.ip(at_test), A, D, 0), POINTER_FOLLOW_THUNK_GO);
	EXPECT_FALSE(env.flag(D));
	EXPECT_EQ(env.get<uint8_t>(D), 1);
	// The general builder must give the same answer as the special entry point, this time with D
	// already flat.
	EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(at_test), A, (uint32_t)-1, (uint32_t)-1, D, 0), POINTER_FOLLOW_THUNK_GO);
	EXPECT_EQ(env.get<uint8_t>(D), 1);
	// An operand that is evaluated meanwhile: the instruction runs again.
	release({frame_pointer(env.fp, A)});
	env.set(A, result_thunk(box(INT32(), 7)));
	// B is still pending, yet no thunk is built: A turned out to be finished, so the slot takes
	// the thunk's value and the instruction is to judge its operands afresh.
	EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(at_add), A, B, (uint32_t)-1, C, 0), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_FALSE(pointer_is_thunk(env.ptr(A)));
	// The slot's type is BOX, so the value stays boxed there instead of being unpacked to a flat
	// integer.
	EXPECT_EQ(flat_of<int32_t>(env.ptr(A)), 7);
}

TEST(OpSlow, StrictFlagNeverStoresAThunk)
{
	auto id = make_identity(INT32());
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 1)});
	frame_env env(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}));
	// Nothing pending: run again, whatever bit 0 says.
	env.put<int32_t>(A, 1);
	env.put<int32_t>(B, 2);
	// Asking for a thunk with nothing pending would gain nothing, so both calls return RETRY and
	// leave C without a pointer.
	EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(), A, B, (uint32_t)-1, C, 1), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_EQ(ipret_op_build_thunk(env.fp, env.ip(), A, B, (uint32_t)-1, C, 0), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_FALSE(env.flag(C));
	// A thunk beside a value without bit 0: a lazy thunk.
	env.set(B, lazy_call(*id, INT32(), 2));
	EXPECT_EQ(u_thunk_int_binary_operator(env.fp, env.ip(), A, (int32_t)B, C, 0, mpint_add), POINTER_FOLLOW_THUNK_GO);
	EXPECT_NE(operator_reference(env.ptr(C)), nullptr);
}

// With bit 0 and a pending operand, or with cheap pending operands, the
// execution must wait; a synchronous run has nobody to wake it.
TEST(OpSlow, WaitInASynchronousRunIsAnInternalError)
{
	// A keeps its flat zero, so the pending B alone makes the strict addition wait. The wait ends
	// the process, which is why this runs in a child and matches the message.
	EXPECT_EXIT_SPAWNED(
		{
			auto id = make_identity(INT32());
			assembler a;
			a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 1)});
			frame_env env(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}));
			env.set(B, lazy_call(*id, INT32(), 2));
			u_thunk_int_binary_operator(env.fp, env.ip(), A, (int32_t)B, C, 1, mpint_add);
		},
		::testing::ExitedWithCode(127), "a synchronous run cannot wait");
	// Operands that are operator thunks over values are waited for as well.
	EXPECT_EXIT_SPAWNED(
		{
			assembler a;
			a.op(int_base(2, OPCODE_INT_OP_add), {P(A, B), P(C, 0)});
			frame_env env(a.finish(), layout_of({{A, INT32()}, {B, INT32()}, {C, INT32()}}));
			env.set(A, operator_thunk<int32_t>(INT32(), INT32(), int_base(2, OPCODE_INT_OP_neg), {1}));
			env.set(B, operator_thunk<int32_t>(INT32(), INT32(), int_base(2, OPCODE_INT_OP_add), {1, 2}));
			u_thunk_int_binary_operator(env.fp, env.ip(), A, (int32_t)B, C, 0, mpint_add);
		},
		::testing::ExitedWithCode(127), "a synchronous run cannot wait");
}

}

namespace {

// The same through the translator: `int` variables of translated pcode.
TEST(OpSlow, FactorialOf100InTranslatedPcode)
{
	using namespace pcode_fixture;
	// The counter is compared after it has been raised, so 100 is still multiplied in and the loop
	// ends at 101. Here the limit is held in a variable, and the opcodes and slots are chosen by
	// the translator instead of the assembler.
	translated t(pcode_of(function_src("var a int\nvar i int\nvar n int\nvar k bool\nArgs\n"
					   "Load_Const a int(1)\nLoad_Const i int(1)\nLoad_Const n int(100)\n"
					   "Label @top 0\nBinaryOp multiply a 0 a 0 i\nBinaryConstOp add i 0 i int(1)\n"
					   "BinaryOp less_equal k 0 i 0 n\nJmp_False k @done @done\nJmp @top\n"
					   "Label @done 0\nReturn 1 a")),
		     false);
	// Without a successful translation there is nothing to run, so the test stops here.
	ASSERT_TRUE(t.ok());
	pointer_t r = t.run();
	mpz_t want;
	mpz_init(want);
	mpz_fac_ui(want, 100);
	EXPECT_EQ(longint_text(r), mpz_text(want));
	mpz_clear(want);
	if (r)
		pointer_dereference(r);
}

}

namespace {

TEST(OpSlow, ThunkForARealConstant)
{
	auto id = make_identity(REAL64());
	const double k = 2.5;
	std::vector<unsigned char> pool(8);
	memcpy(pool.data(), &k, 8);
	assembler a;
	// A real constant does not fit in the instruction as a value; the operand is its byte offset
	// in the function object, as given by pooled_function::offset.
	a.op(real_base(2, OPCODE_REAL_OP_C + OPCODE_REAL_OP_add), {P(A, pooled_function::offset(0)), P(C, 0)});
	std::vector<const struct type *> types(N_SLOTS, nullptr);
	types[A] = types[C] = REAL64();
	pooled_function pf(a.finish(), types, pool);
	// The frame is allocated but not run: the slow path is called directly, with the start of the
	// code as the address of its instruction.
	frame_s *fp = u_stack_alloc(nullptr, pf.fn, nullptr);
	memset(fp, 0, 4 * N_SLOTS);
	set(fp, A, lazy_call(*id, REAL64(), 1.0));
	// What is marked as a constant is the pool offset. The slow path has to read the number from
	// the function that the frame belongs to, which is why a plain test_function would not do.
	EXPECT_EQ(u_thunk_fixed_operator(fp, pf.code, A, (int32_t)cmark((int32_t)pooled_function::offset(0)), -1, C, 0), POINTER_FOLLOW_THUNK_GO);
	auto *r = operator_reference(*frame_pointer(fp, C));
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->u.direct, u_pcode_find_op_function(REAL64(), REAL64(), real_base(2, OPCODE_REAL_OP_add), 2));
	ASSERT_EQ(r->arguments[1].tag, TYPE_TAG_pointer);
	// The number itself was copied into a box owned by the reference, so the thunk does not carry
	// the offset, which would mean nothing to the function it calls.
	EXPECT_EQ(flat_of<double>(r->arguments[1].u.ptr), 2.5);
	// Releases the operand in A and the new thunk in C before the stack that holds the slots is
	// freed; pf goes last, at the end of the scope.
	frame_release_pointers(fp);
	u_stack_free(frame_stack_chunk(fp));
}

}
