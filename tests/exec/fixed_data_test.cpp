// FIXED and INT conversions, moves, copies, constants and select_const, in
// all three arg modes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/exec/arith_fixture.h"

namespace {

using namespace arith;

// Runs the data instructions of the FIXED, INT and BOOL blocks and compares the destination slot,
// its flag byte and the bytes behind it with tables of expected values. Each table row is
// assembled again for arg modes 0, 1 and 2, followed by a stop. A callback fills the source slot
// X, the code runs, and a second callback reads the destination D. A fake_slow_paths object
// records calls that leave the fast path, so a test can demand such a call or demand that there
// was none.
struct conv_case {
	bool is_int;		// INT block, else FIXED
	unsigned t;
	unsigned off;
	int64_t x;
	// A flat result of the destination's size, or a long integer made from
	// (value, unsigned), or the exception "Number doesn't fit".
	enum { FLAT, LONG, DOESNT_FIT } outcome;
	// The destination read back as a signed number for FLAT, or the value passed to the slow path
	// for LONG. DOESNT_FIT does not use it.
	int64_t expect;
	bool is_unsigned;
};

// Tells which side of the conversion is the 4-byte integer slot. The block is tested first because
// offsets are meaningful only within their own block.
bool to_int(const conv_case &c)
{
	return c.is_int ? c.off == OPCODE_INT_OP_to_int
			: c.off == OPCODE_FIXED_OP_to_int || c.off == OPCODE_FIXED_OP_uto_int;
}

TEST(FixedData, Conversions)
{
	// The first value above the int32 range. -big is INT32_MIN and still fits, so only big and
	// -big - 1 become long integers.
	const int64_t big = 1LL << 31;
	// The u forms read the same bits as unsigned: int8 -5 becomes 256 - 5 = 251, and 255 stored in
	// an int8 reads back as -1. A value too large for a FIXED type gives the exception, while an
	// INT type turns it into a long integer, as with 200 in the one-byte INT.
	const conv_case cases[] = {
		{false, 0, OPCODE_FIXED_OP_to_int, -5, conv_case::FLAT, -5, false},
		{false, 0, OPCODE_FIXED_OP_uto_int, -5, conv_case::FLAT, 251, false},
		{false, 1, OPCODE_FIXED_OP_uto_int, -1, conv_case::FLAT, 65535, false},
		{false, 1, OPCODE_FIXED_OP_to_int, -32768, conv_case::FLAT, -32768, false},
		{false, 2, OPCODE_FIXED_OP_to_int, INT32_MIN, conv_case::FLAT, INT32_MIN, false},
		{false, 2, OPCODE_FIXED_OP_uto_int, INT32_MAX, conv_case::FLAT, INT32_MAX, false},
		{false, 2, OPCODE_FIXED_OP_uto_int, -1, conv_case::LONG, 0xffffffffLL, true},
		{false, 3, OPCODE_FIXED_OP_to_int, big, conv_case::LONG, big, false},
		{false, 3, OPCODE_FIXED_OP_to_int, -big, conv_case::FLAT, -big, false},
		{false, 3, OPCODE_FIXED_OP_to_int, -big - 1, conv_case::LONG, -big - 1, false},
		{false, 3, OPCODE_FIXED_OP_uto_int, 0x7fffffff, conv_case::FLAT, 0x7fffffff, false},
		{false, 3, OPCODE_FIXED_OP_uto_int, -1, conv_case::LONG, -1, true},
		{false, 0, OPCODE_FIXED_OP_from_int, 127, conv_case::FLAT, 127, false},
		{false, 0, OPCODE_FIXED_OP_from_int, -128, conv_case::FLAT, -128, false},
		{false, 0, OPCODE_FIXED_OP_from_int, 128, conv_case::DOESNT_FIT, 0, false},
		{false, 0, OPCODE_FIXED_OP_ufrom_int, 255, conv_case::FLAT, -1, false},
		{false, 0, OPCODE_FIXED_OP_ufrom_int, -1, conv_case::DOESNT_FIT, 0, false},
		{false, 1, OPCODE_FIXED_OP_from_int, -32769, conv_case::DOESNT_FIT, 0, false},
		{false, 1, OPCODE_FIXED_OP_ufrom_int, 65535, conv_case::FLAT, -1, false},
		{false, 1, OPCODE_FIXED_OP_ufrom_int, 65536, conv_case::DOESNT_FIT, 0, false},
		{false, 2, OPCODE_FIXED_OP_from_int, INT32_MIN, conv_case::FLAT, INT32_MIN, false},
		{false, 2, OPCODE_FIXED_OP_ufrom_int, -1, conv_case::DOESNT_FIT, 0, false},
		{false, 3, OPCODE_FIXED_OP_from_int, -1, conv_case::FLAT, -1, false},
		{false, 3, OPCODE_FIXED_OP_ufrom_int, INT32_MAX, conv_case::FLAT, INT32_MAX, false},
		{false, 3, OPCODE_FIXED_OP_ufrom_int, -1, conv_case::DOESNT_FIT, 0, false},
		{true, 0, OPCODE_INT_OP_to_int, -128, conv_case::FLAT, -128, false},
		{true, 3, OPCODE_INT_OP_to_int, big, conv_case::LONG, big, false},
		{true, 0, OPCODE_INT_OP_from_int, 200, conv_case::LONG, 200, false},
		{true, 0, OPCODE_INT_OP_from_int, -100, conv_case::FLAT, -100, false},
		{true, 1, OPCODE_INT_OP_from_int, -40000, conv_case::LONG, -40000, false},
		{true, 2, OPCODE_INT_OP_from_int, INT32_MIN, conv_case::FLAT, INT32_MIN, false},
		{true, 3, OPCODE_INT_OP_from_int, -7, conv_case::FLAT, -7, false},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			// The integer side takes 4 bytes and the other side the width of type t, so the two
			// sizes swap with the direction.
			unsigned src_size = to_int(c) ? type_size(c.t) : 4;
			unsigned dst_size = to_int(c) ? 4 : type_size(c.t);
			unsigned base = c.is_int ? int_base(c.t, c.off) : fixed_base(c.t, c.off);
			assembler a;
			size_t at = a.op(base, {P(X, D), S(3)}, mode);
			stop(a);
			fake_slow_paths fake;
			std::vector<uint16_t> code = a.finish();
			run(
				code, [&](frame_s *fp) { put(fp, X, src_size, c.x); },
				[&](frame_s *fp) {
					std::string what = "base " + std::to_string(base) + " x " + std::to_string(c.x) +
							   " mode " + std::to_string(mode);
					switch (c.outcome) {
					case conv_case::FLAT:
						// A flat result has to fill exactly dst_size bytes, leave the flag clear
						// and make no slow call.
						EXPECT_EQ(get(fp, D, dst_size), c.expect) << what;
						EXPECT_TRUE(untouched_after(fp, D, dst_size)) << what;
						EXPECT_FALSE(frame_test_flag(fp, D)) << what;
						EXPECT_TRUE(fake.calls.empty()) << what;
						break;
					case conv_case::LONG:
						// Asserted, because the lines below index the first recorded call.
						ASSERT_EQ(fake.calls.size(), 1u) << what;
						EXPECT_EQ(fake.calls[0].kind, TO_MPINT);
						EXPECT_EQ(fake.calls[0].value, c.expect) << what;
						// The sign cannot be seen from the value alone: the unsigned int64 with
						// all bits set is passed as -1 with is_unsigned true. For int32 the same
						// input arrives already widened, as 0xffffffff.
						EXPECT_EQ(fake.calls[0].is_unsigned, c.is_unsigned) << what;
						EXPECT_TRUE(frame_test_flag(fp, D)) << what;
						// The destination must own the very pointer that the fake handed out.
						EXPECT_EQ(*frame_pointer(fp, D), fake.mpint_result) << what;
						break;
					case conv_case::DOESNT_FIT: {
						EXPECT_TRUE(fake.calls.empty()) << what;
						// Without the flag the slot holds no pointer, so the check stops before
						// reading one.
						ASSERT_TRUE(frame_test_flag(fp, D)) << what;
						pointer_t p = *frame_pointer(fp, D);
						ASSERT_TRUE(pointer_is_thunk(p)) << what;
						struct thunk *t = pointer_get_thunk(p);
						EXPECT_EQ(t->tag, THUNK_TAG_EXCEPTION);
						EXPECT_EQ(tk_exception(t)->err.error_class, ERROR_CLASS_OPERATION);
						EXPECT_EQ(tk_exception(t)->err.error_type, ERROR_TYPE_NUMBER_DOESNT_FIT);
						EXPECT_EQ(tk_exception(t)->err.error_aux, 0);
						// Drops the destination's reference, last because t points into the object
						// that p refers to.
						pointer_dereference(p);
						break;
					}
					}
					(void)at;
				});
		}
}

// move and copy of FIXED, INT and BOOL: flat values copy exactly their bytes;
// pointers pass (move) or are shared (copy) with their flag byte.
TEST(FixedData, MoveCopy)
{
	struct mc_case {
		unsigned base;
		unsigned size;	// bytes of a flat value
		// Decides whether the source slot gives up a pointer or shares it.
		bool move;
	};
	const mc_case cases[] = {
		{fixed_base(0, OPCODE_FIXED_OP_move), 1, true},
		{fixed_base(1, OPCODE_FIXED_OP_copy), 2, false},
		{fixed_base(2, OPCODE_FIXED_OP_move), 4, true},
		{fixed_base(3, OPCODE_FIXED_OP_copy), 8, false},
		{int_base(0, OPCODE_INT_OP_copy), 1, false},
		{int_base(3, OPCODE_INT_OP_move), 8, true},
		{bool_base(OPCODE_BOOL_OP_move), 1, true},
		{bool_base(OPCODE_BOOL_OP_copy), 1, false},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			assembler a;
			a.op(c.base, {P(X, D)}, mode);
			stop(a);
			std::vector<uint16_t> code = a.finish();
			fake_slow_paths fake;
			// Flat.
			run(
				code, [&](frame_s *fp) { put(fp, X, c.size, 0x0102030405060708LL); },
				[&](frame_s *fp) {
					// The eight bytes of the pattern differ, so a wrong width or byte order shows
					// up. One byte leaves 8, two leave 0x0708 and four leave 0x05060708.
					EXPECT_EQ(get(fp, D, c.size), get_wrapped(0x0102030405060708LL, c.size)) << c.base;
					EXPECT_TRUE(untouched_after(fp, D, c.size)) << c.base;
					EXPECT_FALSE(frame_test_flag(fp, D));
				});
			// A pointer to an object, and to a permanent one.
			for (bool permanent : {false, true}) {
				int32_t v = 42;
				// A new object for each run, because the checks below expect its count to start at
				// 0, that is, one reference.
				struct data *d = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
				if (permanent)
					refcount_set_permanent(&d->refcount_);
				run(
					code,
					[&](frame_s *fp) {
						*frame_pointer(fp, X) = pointer_data(d);
						// The flag makes the instruction treat X as a pointer instead of a flat
						// value of c.size bytes.
						frame_set_flag(fp, X);
					},
					[&](frame_s *fp) {
						EXPECT_TRUE(frame_test_flag(fp, D)) << c.base;
						EXPECT_EQ(*frame_pointer(fp, D), pointer_data(d));
						EXPECT_EQ(frame_test_flag(fp, X), !c.move) << c.base;
						// A move hands the single reference over and leaves 0, a copy adds one and
						// leaves 1, and a permanent object keeps its mark in both cases.
						uint32_t expect = permanent ? REFCOUNT_PERMANENT : c.move ? 0 : 1;
						EXPECT_EQ(d->refcount_.refcount, expect) << c.base << " permanent " << permanent;
					});
				// Settles the references that the slots held. A permanent object is set back to
				// one reference and needs one drop. After an ordinary copy both X and D hold a
				// reference, so there are two drops, and after a move there is one.
				if (permanent)
					refcount_init(&d->refcount_);
				else if (!c.move)
					data_dereference(d);
				data_dereference(d);
			}
		}
}

TEST(FixedData, Constants)
{
	struct ldc_case {
		unsigned base;
		unsigned size;
		// Raw code words that follow the instruction, lowest word first: 0x5678 then 0x1234 make
		// 0x12345678.
		std::vector<uint16_t> words;
		int64_t expect;
	};
	// One-byte types use the low byte of their word, so 0x1280 gives 0x80, which is -128. The
	// ldc16 forms carry a single word and sign-extend it: 0xfffe becomes -2 and 0x7fff stays
	// positive, even for 8 bytes.
	const ldc_case cases[] = {
		{fixed_base(0, OPCODE_FIXED_OP_ldc), 1, {0x1280}, -128},
		{fixed_base(1, OPCODE_FIXED_OP_ldc), 2, {0x8001}, (int16_t)0x8001},
		{fixed_base(2, OPCODE_FIXED_OP_ldc), 4, {0x5678, 0x1234}, 0x12345678},
		{fixed_base(3, OPCODE_FIXED_OP_ldc), 8, {0x0008, 0x0007, 0x0006, 0x8005}, (int64_t)0x8005000600070008ULL},
		{fixed_base(2, OPCODE_FIXED_OP_ldc16), 4, {0xfffe}, -2},
		{fixed_base(3, OPCODE_FIXED_OP_ldc16), 8, {0xffff}, -1},
		{fixed_base(3, OPCODE_FIXED_OP_ldc16), 8, {0x7fff}, 0x7fff},
		{int_base(0, OPCODE_INT_OP_ldc), 1, {0x0042}, 0x42},
		{int_base(0, OPCODE_INT_OP_ldc16), 1, {0x1280}, -128},
		{int_base(1, OPCODE_INT_OP_ldc16), 2, {0x8000}, -32768},
		{int_base(3, OPCODE_INT_OP_ldc), 8, {1, 0, 0, 0}, 1},
		{int_base(3, OPCODE_INT_OP_ldc16), 8, {0x8000}, -32768},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			assembler a;
			a.op(c.base, {S(D)}, mode);
			// Appended as they are, because the constant takes whole 16-bit words in each arg
			// mode; only the slot operand is encoded by mode.
			for (uint16_t w : c.words)
				a.code.push_back(w);
			// The next instruction runs: the constant's length was right.
			a.op(fixed_base(2, OPCODE_FIXED_OP_ldc16), {S(E), W16(7)}, mode);
			stop(a);
			fake_slow_paths fake;
			run(a.finish(), [](frame_s *) {},
			    [&](frame_s *fp) {
				    EXPECT_EQ(get(fp, D, c.size), c.expect) << c.base << " mode " << mode;
				    EXPECT_TRUE(untouched_after(fp, D, c.size)) << c.base;
				    EXPECT_EQ(get(fp, E, 4), 7);
			    });
		}
}

TEST(FixedData, SelectConst)
{
	struct sel_case {
		unsigned base;
		unsigned size;
		uint8_t cond;
		int64_t c_false, c_true;
		int64_t expect;
	};
	// The constant is cut to the width of the type, so 200 in an int8 reads back as 200 - 256 =
	// -56. Condition 2 counts as true.
	const sel_case cases[] = {
		{fixed_base(0, OPCODE_FIXED_OP_select_const), 1, 1, 5, 200, -56},
		{fixed_base(0, OPCODE_FIXED_OP_select_const), 1, 0, 5, 200, 5},
		{fixed_base(2, OPCODE_FIXED_OP_select_const), 4, 2, 0, 65535, 65535},
		{fixed_base(3, OPCODE_FIXED_OP_select_const), 8, 0, -1, 1, -1},
		{fixed_base(3, OPCODE_FIXED_OP_select_const), 8, 1, -1, 1000, 1000},
		{int_base(1, OPCODE_INT_OP_select_const), 2, 1, 3, -300, -300},
		{int_base(3, OPCODE_INT_OP_select_const), 8, 0, INT32_MIN, 0, INT32_MIN},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			// A constant that the mode's operand field cannot carry is skipped. INT32_MIN as the
			// false value is let through in mode 2 whatever const_fits says, so that the lowest
			// 32-bit constant gets a run.
			if (!const_fits(c.c_false, mode) && !(mode == 2 && c.c_false == INT32_MIN))
				continue;
			if (!const_fits(c.c_true, mode))
				continue;
			assembler a;
			// The constants stand where other instructions name slots. The cast keeps the low 32
			// bits, so -1 goes in as 0xffffffff and has to come out sign-extended to the type's
			// width.
			a.op(c.base, {P(X, (uint32_t)c.c_false), P((uint32_t)c.c_true, D)}, mode);
			stop(a);
			fake_slow_paths fake;
			run(
				a.finish(), [&](frame_s *fp) { put(fp, X, 1, c.cond); },
				[&](frame_s *fp) {
					EXPECT_EQ(get(fp, D, c.size), c.expect) << c.base << " mode " << mode;
					EXPECT_TRUE(untouched_after(fp, D, c.size));
					EXPECT_TRUE(fake.calls.empty());
				});
		}
}

}
