// What REAL instructions hand to the slow paths (flagged operands, and a NaN
// only where a boolean is produced or where power and ldexp must not turn it
// into a number), how they go on after the slow path, and the instructions
// that copy values: cmp_select, move, copy and ldc.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/data/types_env.h"
#include "tests/exec/real_fixture.h"

using namespace real_test;

namespace {

// Indexed by the format number k, which runs from 0 for real16 to 3 for real80; the names only
// serve the trace messages.
const char *const FORMAT[] = {"real16", "real32", "real64", "real80"};

// The NaN is built by value::of in format k; a case that needs one particular real16 bit pattern
// uses value::half instead.
value nan_of(unsigned k)
{
	return value::of(k, NAN);
}

// Instruction under test, always preceded by a real32 move and followed by a
// real32 add that shows the run went on behind it.
struct handover_case {
	const char *name;
	unsigned k;
	// The forms with a constant operand are written as OPCODE_REAL_OP_C plus the base operation.
	unsigned op;
	// Chooses both how the instruction is assembled and which argument layout is expected in the
	// slow call, so a new shape needs a branch in both switches below.
	enum { BIN, BIN_CONST, UN, TER, CMPSEL } shape;
	// These slots keep the number written to them, so the flag byte alone has to send the
	// instruction to the slow path.
	std::vector<uint32_t> flagged;		// test slots whose flag byte is set
	// Replaces the default of 1 that slots 0 to 3 receive, and is written before the flags are
	// set.
	std::vector<std::pair<uint32_t, value>> values;	// test slots with values of format k
	value constant;				// for BIN_CONST
	slow_call::kind_t kind;
	// False for input that must stay on the fast path; kind is then not compared.
	bool called;
};

// Assembles a move, the tested instruction and an add for each case and argument mode, runs them,
// and compares the recorded slow call with the operands that were assembled. The add is checked
// whether or not a slow call was due.
TEST(RealSlowPath, HandOver)
{
	auto V = [](unsigned k, long double d) { return value::of(k, d); };
	const handover_case cases[] = {
		{"add flagged src2", 2, OPCODE_REAL_OP_add, handover_case::BIN, {1}, {}, {}, slow_call::FIXED, true},
		{"add flagged src1", 0, OPCODE_REAL_OP_add, handover_case::BIN, {0}, {}, {}, slow_call::FIXED, true},
		{"add NaN stays", 1, OPCODE_REAL_OP_add, handover_case::BIN, {}, {{0, nan_of(1)}}, {}, slow_call::FIXED, false},
		{"modulo NaN stays", 3, OPCODE_REAL_OP_modulo, handover_case::BIN, {}, {{1, nan_of(3)}}, {}, slow_call::FIXED, false},
		{"atan2 const flagged", 1, OPCODE_REAL_OP_C + OPCODE_REAL_OP_atan2, handover_case::BIN_CONST, {0}, {}, V(1, 1), slow_call::FIXED, true},
		{"less NaN src1", 2, OPCODE_REAL_OP_less, handover_case::BIN, {}, {{0, nan_of(2)}}, {}, slow_call::FIXED, true},
		{"equal NaN src2", 0, OPCODE_REAL_OP_equal, handover_case::BIN, {}, {{1, value::half(0x7c01)}}, {}, slow_call::FIXED, true},
		{"not_equal NaN", 3, OPCODE_REAL_OP_not_equal, handover_case::BIN, {}, {{1, nan_of(3)}}, {}, slow_call::FIXED, true},
		{"greater_equal const NaN", 0, OPCODE_REAL_OP_C + OPCODE_REAL_OP_greater_equal, handover_case::BIN_CONST, {}, {}, value::half(0xfe00), slow_call::FIXED, true},
		{"less const NaN src1", 2, OPCODE_REAL_OP_C + OPCODE_REAL_OP_less, handover_case::BIN_CONST, {}, {{0, nan_of(2)}}, V(2, 1), slow_call::FIXED, true},
		{"power NaN x", 3, OPCODE_REAL_OP_power, handover_case::BIN, {}, {{0, nan_of(3)}, {1, V(3, 0)}}, {}, slow_call::FIXED, true},
		{"power NaN y", 2, OPCODE_REAL_OP_power, handover_case::BIN, {}, {{0, V(2, 1)}, {1, nan_of(2)}}, {}, slow_call::FIXED, true},
		{"power const NaN", 1, OPCODE_REAL_OP_C + OPCODE_REAL_OP_power, handover_case::BIN_CONST, {}, {{0, V(1, 1)}}, nan_of(1), slow_call::FIXED, true},
		{"ldexp NaN", 1, OPCODE_REAL_OP_ldexp, handover_case::BIN, {}, {{0, nan_of(1)}}, {}, slow_call::FIXED, true},
		{"ldexp const NaN", 0, OPCODE_REAL_OP_C + OPCODE_REAL_OP_ldexp, handover_case::BIN_CONST, {}, {}, nan_of(0), slow_call::FIXED, true},
		{"sqrt flagged", 2, OPCODE_REAL_OP_sqrt, handover_case::UN, {0}, {}, {}, slow_call::FIXED, true},
		{"neg flagged", 0, OPCODE_REAL_OP_neg, handover_case::UN, {0}, {}, {}, slow_call::FIXED, true},
		{"is_exception flagged", 3, OPCODE_REAL_OP_is_exception, handover_case::UN, {0}, {}, {}, slow_call::FIXED, true},
		{"is_exception NaN stays", 3, OPCODE_REAL_OP_is_exception, handover_case::UN, {}, {{0, nan_of(3)}}, {}, slow_call::FIXED, false},
		{"prev_number flagged", 0, OPCODE_REAL_OP_prev_number, handover_case::UN, {0}, {}, {}, slow_call::FIXED, true},
		{"to_int flagged", 2, OPCODE_REAL_OP_to_int, handover_case::UN, {0}, {}, {}, slow_call::CONVERT, true},
		{"from_int flagged", 0, OPCODE_REAL_OP_from_int, handover_case::UN, {0}, {}, {}, slow_call::CONVERT, true},
		{"to_real80 flagged", 1, OPCODE_REAL_OP_to_real80_t, handover_case::UN, {0}, {}, {}, slow_call::CONVERT, true},
		{"to_real16 NaN stays", 2, OPCODE_REAL_OP_to_real16_t, handover_case::UN, {}, {{0, nan_of(2)}}, {}, slow_call::CONVERT, false},
		{"fnms flagged src3", 1, OPCODE_REAL_OP_fnms, handover_case::TER, {2}, {}, {}, slow_call::FIXED, true},
		{"fma flagged src1", 3, OPCODE_REAL_OP_fma, handover_case::TER, {0}, {}, {}, slow_call::FIXED, true},
		{"fma NaN stays", 2, OPCODE_REAL_OP_fma, handover_case::TER, {}, {{1, nan_of(2)}}, {}, slow_call::FIXED, false},
		{"cmp_select_less flagged d", 2, OPCODE_REAL_OP_cmp_select_less, handover_case::CMPSEL, {3}, {}, {}, slow_call::CMP_SELECT, true},
		{"cmp_select_equal flagged c", 3, OPCODE_REAL_OP_cmp_select_equal, handover_case::CMPSEL, {2}, {}, {}, slow_call::CMP_SELECT, true},
		{"cmp_select_equal NaN b", 1, OPCODE_REAL_OP_cmp_select_equal, handover_case::CMPSEL, {}, {{1, nan_of(1)}}, {}, slow_call::CMP_SELECT, true},
		{"cmp_select_less NaN a", 0, OPCODE_REAL_OP_cmp_select_less, handover_case::CMPSEL, {}, {{0, nan_of(0)}}, {}, slow_call::CMP_SELECT, true},
		{"cmp_select_less NaN d stays", 2, OPCODE_REAL_OP_cmp_select_less, handover_case::CMPSEL, {}, {{3, nan_of(2)}}, {}, slow_call::CMP_SELECT, false},
	};
	// Nonzero, so that a slow call which lost or replaced the instruction's flags would differ
	// from the expected arguments.
	const uint32_t FLAGS = 0x5;
	for (auto &c : cases)
		for (int mode : ARG_MODES) {
			SCOPED_TRACE(testing::Message() << c.name << " " << FORMAT[c.k] << " mode " << mode);
			program p(mode);
			// With this move in front, the tested instruction is not the first one, so a slow call
			// reporting the start of the code would fail the check of ip.
			size_t first = p.op(real_base(1, OPCODE_REAL_OP_move), {code_asm::P(slot(10), slot(11))});
			(void)first;
			// Must be read before the tested instruction is emitted, because it is the position
			// the slow call has to report.
			uint32_t at = (uint32_t)p.a.here();
			uint32_t constant = 0;
			uint32_t dst = slot(5);
			switch (c.shape) {
			case handover_case::BIN:
				p.binary(c.k, c.op, 0, 1, 5, FLAGS);
				break;
			case handover_case::BIN_CONST:
				// The constant is placed first because the instruction holds what p.constant
				// returns, not the value itself; the same number is needed again for the expected
				// arguments.
				constant = p.constant(c.constant, c.k);
				p.binary_const(c.k, c.op, 0, constant, 5, FLAGS);
				break;
			case handover_case::UN:
				p.unary(c.k, c.op, 0, 5, FLAGS);
				break;
			case handover_case::TER:
				p.ternary(c.k, c.op, 0, 1, 2, 5, FLAGS);
				break;
			// The compare-and-select instruction has four sources and a destination but no flags
			// word, unlike the other shapes.
			case handover_case::CMPSEL:
				p.op(real_base(c.k, c.op), {code_asm::P(slot(0), slot(1)), code_asm::P(slot(2), slot(3)), code_asm::S(dst)});
				break;
			}
			// Adds slot 8 to itself, so 1.5 + 1.5 leaves 3.0 in slot 9 if the run reaches this
			// instruction.
			p.binary(1, OPCODE_REAL_OP_add, 8, 8, 9);
			float after = 0;
			auto calls = p.run(
				[&](frame_s *fp) {
					// Operands that a case does not mention are plain ones, so nothing but the
					// listed values and flags can cause a slow call.
					for (uint32_t i = 0; i < 4; i++)
						put(fp, i, value::of(c.k, 1), c.k);
					for (auto &v : c.values)
						put(fp, v.first, v.second, c.k);
					for (uint32_t i : c.flagged)
						flag(fp, i);
					put(fp, 8, value::f32(1.5f), 1);
				},
				[&](frame_s *fp) {
					memcpy(&after, var(fp, 9), 4);
					// The flagged slots hold number bits and no reference, so their flags are
					// taken off before anything could treat them as owned pointers.
					for (uint32_t i : c.flagged)
						frame_clear_flag(fp, slot(i));
				});
			EXPECT_EQ(after, 3.0f);
			if (!c.called) {
				// The fast path was due, so there is no recorded call whose arguments could be
				// checked.
				EXPECT_TRUE(calls.empty());
				continue;
			}
			// An assertion rather than an expectation, because the next line reads the first
			// element.
			ASSERT_EQ(calls.size(), 1u);
			auto &k = calls[0];
			EXPECT_EQ(k.kind, c.kind);
			EXPECT_EQ(k.ip, at);
			// Seven arguments are compared for every kind of call: a source operand the shape
			// lacks is -1, and unused places at the end are 0.
			std::vector<int64_t> want;
			switch (c.shape) {
			case handover_case::BIN:
				want = {slot(0), slot(1), -1, dst, FLAGS, 0, 0};
				break;
			case handover_case::BIN_CONST:
				// A constant operand is told from a slot by an offset of 0xC0000000 and arrives as
				// a negative number: constant 8 becomes 0xC0000008, which is -1073741816 as
				// int32_t.
				want = {slot(0), (int32_t)(constant + 0xC0000000U), -1, dst, FLAGS, 0, 0};
				break;
			case handover_case::UN:
				// A conversion has one source and no places for a second or third, so its
				// destination and flags stand second and third instead of fourth and fifth.
				if (c.kind == slow_call::CONVERT)
					want = {slot(0), dst, FLAGS, 0, 0, 0, 0};
				else
					want = {slot(0), -1, -1, dst, FLAGS, 0, 0};
				break;
			case handover_case::TER:
				want = {slot(0), slot(1), slot(2), dst, FLAGS, 0, 0};
				break;
			case handover_case::CMPSEL:
				// The fourth source takes the place the destination has in the FIXED layout, which
				// moves the destination to fifth.
				want = {slot(0), slot(1), slot(2), slot(3), dst, 0, 0};
				break;
			}
			EXPECT_EQ(std::vector<int64_t>(k.a, k.a + 7), want);
		}
}

// A slow path that made the operands flat asks for the instruction again;
// the second run takes the fast path.
TEST(RealSlowPath, RetryRunsTheInstructionAgain)
{
	for (int mode : ARG_MODES) {
		program p(mode);
		p.binary(2, OPCODE_REAL_OP_multiply, 0, 1, 2);
		double got = 0;
		auto calls = p.run(
			[](frame_s *fp) {
				put(fp, 0, value::f64(1.5), 2);
				// Slot 1 gets a flag but no number here; the slow path handler below supplies the
				// number.
				flag(fp, 1);
			},
			[&](frame_s *fp) { memcpy(&got, var(fp, 2), 8); },
			[](frame_s *fp, const slow_call &) -> void * {
				// The flag has to go before the retry, or the second run would enter the slow path
				// again. With -4 in place the product is 1.5 * -4 = -6.
				frame_clear_flag(fp, slot(1));
				put(fp, 1, value::f64(-4), 2);
				return POINTER_FOLLOW_THUNK_RETRY;
			});
		// One call in total shows that the repeated instruction found both operands flat.
		EXPECT_EQ(calls.size(), 1u);
		EXPECT_EQ(got, -6.0);
	}
}

// Slots 0 and 1 are compared and the result is a copy of slot 3 if the relation holds, otherwise
// of slot 2. The inputs include equal numbers, infinities and zeros of both signs: -0.0 is not
// less than 0.0, yet equal to it.
TEST(RealSlowPath, CmpSelect)
{
	for (unsigned k = 0; k < 4; k++) {
		auto V = [k](long double d) { return value::of(k, d); };
		const struct {
			unsigned op;
			value a, b;
			// True selects the fourth operand, false the third.
			bool holds;
		} cases[] = {
			{OPCODE_REAL_OP_cmp_select_less, V(1), V(2), true},
			{OPCODE_REAL_OP_cmp_select_less, V(2), V(1), false},
			{OPCODE_REAL_OP_cmp_select_less, V(1), V(1), false},
			{OPCODE_REAL_OP_cmp_select_less, V(-INFINITY), V(INFINITY), true},
			{OPCODE_REAL_OP_cmp_select_less, V(-0.0), V(0.0), false},
			{OPCODE_REAL_OP_cmp_select_equal, V(0.0), V(-0.0), true},
			{OPCODE_REAL_OP_cmp_select_equal, V(1), V(2), false},
		};
		for (auto &c : cases)
			for (int mode : ARG_MODES) {
				program p(mode);
				p.op(real_base(k, c.op), {code_asm::P(slot(0), slot(1)), code_asm::P(slot(2), slot(3)), code_asm::S(slot(4))});
				value cv = V(10), dv = nan_of(k);	// a NaN to choose is copied like any value
				cv.b[10] = 0x11, dv.b[10] = 0x22;	// real80 copies its twelve bytes
				value got;
				auto calls = p.run(
					[&](frame_s *fp) {
						put(fp, 0, c.a, k);
						put(fp, 1, c.b, k);
						// Copied as raw bytes so that the marker in byte 10, which lies behind the
						// ten value bytes of a real80, reaches the frame.
						memcpy(var(fp, 2), cv.b, 12);
						memcpy(var(fp, 3), dv.b, 12);
					},
					[&](frame_s *fp) { memcpy(got.b, var(fp, 4), 12); });
				SCOPED_TRACE(testing::Message() << FORMAT[k] << " op " << c.op << " mode " << mode);
				EXPECT_TRUE(calls.empty());
				// For 1 less than 2 this is dv, the NaN from slot 3; for 2 less than 1 it is cv,
				// the 10 from slot 2.
				const value &want = c.holds ? dv : cv;
				// Bytes are compared because a NaN is unequal to itself and because the markers
				// are not part of the number. For the narrower formats the length leaves the
				// markers out.
				EXPECT_EQ(hex(got.b, real_bytes(k)), hex(want.b, real_bytes(k)));
			}
	}
}

TEST(RealSlowPath, MoveCopyLdc)
{
	for (unsigned k = 0; k < 4; k++)
		for (int mode : ARG_MODES) {
			SCOPED_TRACE(testing::Message() << FORMAT[k] << " mode " << mode);
			value v = value::of(k, -2.5);
			// Bytes 10 and 11 are outside a real80's value, so a copy that went through a
			// floating-point register would lose them.
			v.b[10] = 0x5a, v.b[11] = 0xa5;
			value c = value::of(k, 0.375);
			c.b[10] = 0x3c, c.b[11] = 0xc3;
			program p(mode);
			// The source of the move is read again by the copy that follows, so a move of a flat
			// value must leave it intact.
			p.op(real_base(k, OPCODE_REAL_OP_move), {code_asm::P(slot(0), slot(1))});
			p.op(real_base(k, OPCODE_REAL_OP_copy), {code_asm::P(slot(0), slot(2))});
			p.op(real_base(k, OPCODE_REAL_OP_ldc), {code_asm::P(slot(3), p.constant(c, k))});
			// Pointers: move hands the reference over, copy takes another.
			p.op(real_base(k, OPCODE_REAL_OP_move), {code_asm::P(slot(4), slot(5))});
			// Depends on the move before it: slot 5 holds the reference by then, and the copy adds
			// one for slot 6.
			p.op(real_base(k, OPCODE_REAL_OP_copy), {code_asm::P(slot(5), slot(6))});
			struct data *d = u_data_alloc_longint_mayfail(0, nullptr, file_line);
			value got1, got2, got3;
			// Each starts as the opposite of what is expected below, so values that were never
			// read back cannot pass.
			bool f4 = true, f5 = false, f6 = false;
			pointer_t p5 = 0, p6 = 0;
			auto calls = p.run(
				[&](frame_s *fp) {
					memcpy(var(fp, 0), v.b, 12);
					*frame_pointer(fp, slot(4)) = pointer_data(d);
					// The flag marks slot 4 as holding a pointer; the reference from the
					// allocation now belongs to that slot.
					flag(fp, 4);
				},
				[&](frame_s *fp) {
					memcpy(got1.b, var(fp, 1), 12);
					memcpy(got2.b, var(fp, 2), 12);
					memcpy(got3.b, var(fp, 3), 12);
					f4 = flagged(fp, 4), f5 = flagged(fp, 5), f6 = flagged(fp, 6);
					p5 = *frame_pointer(fp, slot(5)), p6 = *frame_pointer(fp, slot(6));
				});
			EXPECT_TRUE(calls.empty());
			unsigned n = real_bytes(k);
			EXPECT_EQ(hex(got1.b, n), hex(v.b, n));
			EXPECT_EQ(hex(got2.b, n), hex(v.b, n));
			EXPECT_EQ(hex(got3.b, n), hex(c.b, n));
			// After the move the source no longer owns anything, while slots 5 and 6 both do.
			EXPECT_FALSE(f4);
			EXPECT_TRUE(f5);
			EXPECT_TRUE(f6);
			EXPECT_EQ(p5, pointer_data(d));
			EXPECT_EQ(p6, pointer_data(d));
			EXPECT_EQ(refcount_get_nonatomic(&d->refcount_), 1u);	// two references
			// The two references read from the frame are given back one by one, and the second
			// release frees the object.
			pointer_dereference(p5);
			pointer_dereference(p6);
		}
}

}
