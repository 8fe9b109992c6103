// The integer and boolean generators run on real frames against a model of
// the interpreter's operations: every FIXED, INT and BOOL operation at every
// size, with operands in the frame, in a register, constant, or one slot
// used twice; an INT result that does not fit must take the escape with the
// frame as it was.
#include <climits>

#include "codegen/cg-alu.h"
#include "codegen/cg-ops.h"
#include "exec/ipret-int.h"
#include "exec/ipret-real.h"
#include "exec/ipret.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// Slots are 32-bit words, so A covers words 10 and 11, and even 64-bit operands do not overlap.
const int32_t A = 10, B = 12, D = 14; // two words each
const uint32_t ESCAPED = 4;           // the exit record of code position 2

// The models give ok = true for each FIXED and BOOL operation; only INT results can escape.
struct expect {
	bool ok;   // false: the escape
	int64_t v; // the result, its low size bytes compared
};

// size is the log2 of the byte count. The value is moved to the top as unsigned, which cannot
// overflow, and the arithmetic shift back copies the sign: 0x80 at size 0 becomes -128.
int64_t sext(int64_t v, unsigned size)
{
	int bits = 8 << size;
	return bits == 64 ? v : (int64_t)((uint64_t)v << (64 - bits)) >> (64 - bits);
}
// Keeps the low bits, so -1 at size 0 becomes 255. 64 bits need their own branch, as 1ull << 64 is
// undefined.
uint64_t zext(int64_t v, unsigned size)
{
	int bits = 8 << size;
	return bits == 64 ? (uint64_t)v : (uint64_t)v & ((1ull << bits) - 1);
}
// An exact result of x op y: false when it overflows 64 bits or the size.
expect exact(bool overflow64, int64_t v, unsigned size)
{
	// A value fits when sign extension leaves it alone: 127 + 1 at size 0 is 128, which extends to
	// -128, so it escapes. At 64 bits that test holds for any v, and overflow64 alone decides.
	return {!overflow64 && sext(v, size) == v, v};
}

// Power is not modelled here but taken from the runtime's routine for the size, with operands and
// result in variables of exactly that width.
int64_t fixed_power(unsigned size, int64_t x, int64_t y)
{
	int8_t a8 = (int8_t)x, b8 = (int8_t)y, r8;
	int16_t a16 = (int16_t)x, b16 = (int16_t)y, r16;
	int32_t a32 = (int32_t)x, b32 = (int32_t)y, r32;
	int64_t r64;
	switch (size) {
	case 0:
		fixed_power_int8(&a8, &b8, &r8);
		return r8;
	case 1:
		fixed_power_int16(&a16, &b16, &r16);
		return r16;
	case 2:
		fixed_power_int32(&a32, &b32, &r32);
		return r32;
	}
	fixed_power_int64(&x, &y, &r64);
	return r64;
}

// Only the low byte of the routine's return value counts, hence the cast. The braces matter:
// initializers in a braced list are evaluated left to right, so the call has stored r before r is
// read.
expect int_power(unsigned size, int64_t x, int64_t y)
{
	int8_t a8 = (int8_t)x, b8 = (int8_t)y, r8 = 0;
	int16_t a16 = (int16_t)x, b16 = (int16_t)y, r16 = 0;
	int32_t a32 = (int32_t)x, b32 = (int32_t)y, r32 = 0;
	int64_t r64 = 0;
	switch (size) {
	case 0:
		return {(uint8_t)int_power_int8(&a8, &b8, &r8) != 0, r8};
	case 1:
		return {(uint8_t)int_power_int16(&a16, &b16, &r16) != 0, r16};
	case 2:
		return {(uint8_t)int_power_int32(&a32, &b32, &r32) != 0, r32};
	}
	return {(uint8_t)int_power_int64(&x, &y, &r64) != 0, r64};
}

// The interpreter's binary operations; x and y sign-extended from the size.
expect model(unsigned mode, unsigned size, unsigned op, int64_t x, int64_t y)
{
	int bits = 8 << size;
	uint64_t ux = zext(x, size), uy = zext(y, size);
	int64_t min = bits == 64 ? INT64_MIN : -((int64_t)1 << (bits - 1));
	// FIXED counts wrap at the width: at 8 bits a count of 9 shifts by 1 and a count of -1 by 7.
	unsigned c = (unsigned)uy & (bits - 1);
	if (mode == ALU_MODE_BOOL) {
		switch (op) {
		case OPCODE_BOOL_OP_and: return {true, x & y};
		case OPCODE_BOOL_OP_or: return {true, x | y};
		case OPCODE_BOOL_OP_equal: return {true, x == y};
		// Operands are 0 or 1, so XOR equals the comparison.
		case OPCODE_BOOL_OP_not_equal: return {true, x ^ y};
		case OPCODE_BOOL_OP_less: return {true, x < y};
		case OPCODE_BOOL_OP_less_equal: return {true, x <= y};
		case OPCODE_BOOL_OP_greater: return {true, x > y};
		default: return {true, x >= y};
		}
	}
	if (mode == ALU_MODE_FIXED) {
		switch (op) {
		case OPCODE_FIXED_OP_add: return {true, (int64_t)(ux + uy)};
		case OPCODE_FIXED_OP_subtract: return {true, (int64_t)(ux - uy)};
		case OPCODE_FIXED_OP_multiply: return {true, (int64_t)(ux * uy)};
		// FIXED division has a result for any operands: a zero divisor gives 0, and -1 is done as
		// a negation because the smallest value has no positive counterpart. -128 / -1 at 8 bits
		// gives 128, whose low byte reads as -128 again.
		case OPCODE_FIXED_OP_divide: case OPCODE_FIXED_OP_divide_last_: return {true, y == 0 ? 0 : y == -1 ? (int64_t)(0 - ux) : x / y};
		case OPCODE_FIXED_OP_udivide: case OPCODE_FIXED_OP_udivide_last_: return {true, uy == 0 ? 0 : (int64_t)(ux / uy)};
		// A zero divisor gives back the dividend. The remainder for -1 is 0 without dividing,
		// since INT64_MIN % -1 is undefined in C++.
		case OPCODE_FIXED_OP_modulo: case OPCODE_FIXED_OP_modulo_last_: return {true, y == 0 ? x : y == -1 ? 0 : x % y};
		case OPCODE_FIXED_OP_umodulo: case OPCODE_FIXED_OP_umodulo_last_: return {true, uy == 0 ? x : (int64_t)(ux % uy)};
		case OPCODE_FIXED_OP_power: return {true, fixed_power(size, x, y)};
		case OPCODE_FIXED_OP_and: return {true, x & y};
		case OPCODE_FIXED_OP_or: return {true, x | y};
		case OPCODE_FIXED_OP_xor: return {true, x ^ y};
		case OPCODE_FIXED_OP_shl: return {true, (int64_t)(ux << c)};
		case OPCODE_FIXED_OP_shr: return {true, x >> c};
		case OPCODE_FIXED_OP_ushr: return {true, (int64_t)(ux >> c)};
		// A zero count is kept apart because the opposite shift would be by the full width,
		// undefined at 64 bits. Bits above the size do no harm, as the caller compares the low
		// bytes: 0x81 rotated by 1 at 8 bits gives 0x103, compared as 3.
		case OPCODE_FIXED_OP_rol: return {true, c ? (int64_t)(ux << c | ux >> (bits - c)) : x};
		case OPCODE_FIXED_OP_ror: return {true, c ? (int64_t)(ux >> c | ux << (bits - c)) : x};
		case OPCODE_FIXED_OP_bts: return {true, (int64_t)(ux | 1ull << c)};
		case OPCODE_FIXED_OP_btr: return {true, (int64_t)(ux & ~(1ull << c))};
		case OPCODE_FIXED_OP_btc: return {true, (int64_t)(ux ^ 1ull << c)};
		case OPCODE_FIXED_OP_equal: return {true, x == y};
		case OPCODE_FIXED_OP_not_equal: return {true, x != y};
		case OPCODE_FIXED_OP_less: return {true, x < y};
		case OPCODE_FIXED_OP_less_equal: return {true, x <= y};
		case OPCODE_FIXED_OP_greater: return {true, x > y};
		case OPCODE_FIXED_OP_greater_equal: return {true, x >= y};
		case OPCODE_FIXED_OP_uless: return {true, ux < uy};
		case OPCODE_FIXED_OP_uless_equal: return {true, ux <= uy};
		case OPCODE_FIXED_OP_ugreater: return {true, ux > uy};
		case OPCODE_FIXED_OP_ugreater_equal: return {true, ux >= uy};
		// What is not listed above reads bit c of x as 0 or 1: x = 5 with c = 2 gives 1.
		default: return {true, (int64_t)(ux >> c & 1)};
		}
	}
	if (size == OP_SIZE_8 && (op == OPCODE_INT_OP_shl || op == OPCODE_INT_OP_shr)) {
		// Counts the inline code cannot take go to the runtime's routines.
		int64_t r = 0;
		bool ok = (uint8_t)(op == OPCODE_INT_OP_shl ? int_shl_int64(&x, &y, &r) : int_shr_int64(&x, &y, &r));
		return {ok, r};
	}
	switch (op) {
	// Add, subtract and multiply are done in 64 bits first, then exact checks the result against
	// the size. 100 + 100 at size 0 is 200 without 64-bit overflow, but it does not fit and
	// escapes.
	case OPCODE_INT_OP_add: { int64_t r; bool o = __builtin_add_overflow(x, y, &r); return exact(o, r, size); }
	case OPCODE_INT_OP_subtract: { int64_t r; bool o = __builtin_sub_overflow(x, y, &r); return exact(o, r, size); }
	case OPCODE_INT_OP_multiply: { int64_t r; bool o = __builtin_mul_overflow(x, y, &r); return exact(o, r, size); }
	case OPCODE_INT_OP_divide: case OPCODE_INT_OP_divide_last_: case OPCODE_INT_OP_modulo: case OPCODE_INT_OP_modulo_last_:
		// The smallest value divided by -1 is one above the maximum. Modulo escapes for the same
		// pair, although its remainder would be 0.
		if (y == 0 || (x == min && y == -1))
			return {false, 0};
		// Relies on the opcode order: both divide opcodes are not above divide_last_, and the
		// modulo opcodes are.
		return {true, op <= OPCODE_INT_OP_divide_last_ ? x / y : x % y};
	case OPCODE_INT_OP_power: return int_power(size, x, y);
	case OPCODE_INT_OP_and: return {true, x & y};
	case OPCODE_INT_OP_or: return {true, x | y};
	case OPCODE_INT_OP_xor: return {true, x ^ y};
	case OPCODE_INT_OP_shl:
		// INT counts do not wrap as FIXED ones do: a negative count or one of the width or more
		// escapes.
		if (y < 0 || y >= bits)
			return {false, 0};
		{
			int64_t r = sext((int64_t)((uint64_t)x << y), size);
			// Shifting back shows any bit that was lost or that changed the sign. 64 << 1 at size
			// 0 is 128, cut to -128, and back again gives -64 instead of 64, so it escapes.
			return {r >> y == x, r};
		}
	case OPCODE_INT_OP_shr:
		if (y < 0 || y >= bits)
			return {false, 0};
		return {true, x >> y};
	case OPCODE_INT_OP_bts: case OPCODE_INT_OP_btr: case OPCODE_INT_OP_btc:
		// The sign bit and beyond belong to the long-integer operation.
		if (y < 0 || y >= bits - 1)
			return {false, 0};
		// ux has zeros above the size, so for a negative x the result is not sign-extended. The
		// caller extends it from the size before comparing.
		return {true, op == OPCODE_INT_OP_bts ? (int64_t)(ux | 1ull << y) : op == OPCODE_INT_OP_btr ? (int64_t)(ux & ~(1ull << y))
										: (int64_t)(ux ^ 1ull << y)};
	case OPCODE_INT_OP_equal: return {true, x == y};
	case OPCODE_INT_OP_not_equal: return {true, x != y};
	case OPCODE_INT_OP_less: return {true, x < y};
	case OPCODE_INT_OP_less_equal: return {true, x <= y};
	case OPCODE_INT_OP_greater: return {true, x > y};
	case OPCODE_INT_OP_greater_equal: return {true, x >= y};
	default:
		// Reading the sign bit is allowed, so the limit is one higher than for setting or clearing
		// a bit.
		if (y < 0 || y >= bits)
			return {false, 0};
		return {true, (int64_t)(ux >> y & 1)};
	}
}

// True when the result is a one-byte bool rather than a value of the operands' size. The ranges
// depend on the numbering of the opcodes. BOOL not_equal is left out, being an XOR that may also
// run in place.
bool is_compare(unsigned mode, unsigned op)
{
	if (mode == ALU_MODE_BOOL)
		return op == OPCODE_BOOL_OP_equal || op >= OPCODE_BOOL_OP_less;
	if (mode == ALU_MODE_FIXED)
		return op >= OPCODE_FIXED_OP_equal;
	return op >= OPCODE_INT_OP_equal;
}

// Small numbers, shift counts around the width, and both ends of the range. 46341 is the smallest
// number whose square exceeds the 32-bit maximum, and 3037000500 does the same for 64 bits.
std::vector<int64_t> values(unsigned size)
{
	int bits = 8 << size;
	int64_t max = bits == 64 ? INT64_MAX : ((int64_t)1 << (bits - 1)) - 1, min = -max - 1;
	std::vector<int64_t> v = {0, 1, -1, 2, -2, 3, 5, -7, bits - 2, bits - 1, bits, bits + 1, 40, 64, 100, -100,
				  max, min, max - 1, min + 1, max / 3, min / 5};
	if (bits >= 32)
		v.insert(v.end(), {0x12345, -0x54321, 65536, 46341, -46341});
	if (bits == 64)
		v.insert(v.end(), {0x123456789abll, -0x100000000ll, 0xffffffffll, 0x80000000ll, 3037000500ll});
	// The numbers above already fit their sizes. This keeps the model's precondition of
	// sign-extended operands if others are added.
	for (auto &x : v)
		x = sext(x, size);
	return v;
}

const struct type *slot_type(unsigned mode, unsigned size)
{
	if (mode == ALU_MODE_BOOL)
		return type_get_bool();
	return mode == ALU_MODE_INT ? type_get_int(size) : type_get_fixed(size, false);
}

// Where the operands are: src2 constant, dst = src1, one slot used for
// both sources, and which slot the allocator keeps in EBX.
struct layout {
	const char *name;
	bool constant, in_place, same_sources;
	// -1 leaves each operand in the frame.
	int32_t reg_slot;
	unsigned reg = R_BX;
};
// The layouts with dst = src1 are the hard ones for INT: the result replaces a source that an
// escape must still find unchanged.
const layout layouts[] = {
	{"frame", false, false, false, -1},   {"in place", false, true, false, -1},
	{"constant", true, false, false, -1}, {"constant in place", true, true, false, -1},
	{"dst in ebx", false, false, false, D}, {"in place in ebx", false, true, false, A},
	{"src2 in ebx", false, false, false, B}, {"constant in ebx", true, true, false, A},
	{"x op x", false, false, true, -1},  {"x = x op x", false, true, true, -1},
	{"x = x op x in ebx", false, true, true, A},
	// ESI has no byte form.
	{"dst in esi", false, false, false, D, R_SI}, {"in place in esi", false, true, false, A, R_SI},
	{"src2 in esi", false, false, false, B, R_SI}, {"constant in esi", true, true, false, A, R_SI},
};

// Both words get a slot-dependent marker first, so the bytes above a narrow value are garbage and
// code that reads too wide gives a wrong result. memcpy takes the low bytes of v because x86 is
// little-endian.
void put(cg_frame &f, int32_t slot, unsigned size, int64_t v)
{
	f[slot] = 0xdead0000 + slot;
	f[slot + 1] = 0xdead0001 + slot;
	if (size == OP_SIZE_8)
		f.set<int64_t>(slot, v);
	else
		memcpy(&f[slot], &v, 1u << size);
}

// Reads only the bytes of the size and extends them, so the result can be compared with a model
// value passed through sext.
int64_t get(cg_frame &f, int32_t slot, unsigned size)
{
	int64_t v = 0;
	memcpy(&v, &f[slot], 1u << size);
	return sext(v, size);
}

// Totals over many calls. Since run_binary and run_unary return silently for combinations that do
// not apply, the callers check these to be sure that something ran.
struct counts {
	unsigned runs = 0, escapes = 0;
};

// One operation in one layout: compiled once, run on every pair of values.
void run_binary(unsigned mode, unsigned size, unsigned op, const layout &l, counts &n)
{
	// Byte values live in registers with a byte form only (EBX).
	if ((l.reg_slot >= 0 && size == OP_SIZE_8) || (l.reg == R_SI && size == OP_SIZE_1))
		return;
	bool cmp = is_compare(mode, op);
	if (cmp && l.in_place)
		return; // a bool result cannot land in an integer source
	std::vector<int64_t> xs = mode == ALU_MODE_BOOL ? std::vector<int64_t>{0, 1} : values(size);
	std::vector<int64_t> ys = l.constant ? std::vector<int64_t>{} : xs;
	// A constant operand travels inside the slot number, so only values that slot_constant is
	// given room for are used: -2^30 to 2^30 - 2.
	if (l.constant)
		for (int64_t y : xs)
			if (y >= -(1 << 30) && y <= (1 << 30) - 2)
				ys.push_back(y);
	// Constants beyond an int8 or int16: FIXED truncates them, INT escapes.
	if (l.constant && mode != ALU_MODE_BOOL && size < OP_SIZE_4)
		ys.insert(ys.end(), {300, -40000, 70000});
	// A constant is part of the generated code, so each one needs its own compilation. Otherwise
	// the loop runs once, y is not used, and the same code serves all pairs.
	for (int64_t y : l.constant ? ys : std::vector<int64_t>{0}) {
		cg_harness h;
		for (int32_t s : {A, B, D})
			h.types[s] = h.types[s + 1] = slot_type(mode, size);
		if (cmp)
			h.types[D] = type_get_bool();
		// The types and the register assignment must be in place before gen_alu, which chooses its
		// instructions by them.
		if (l.reg_slot >= 0)
			h.in_register(l.reg_slot, l.reg);
		int32_t src1 = A, src2 = l.constant ? slot_constant((int32_t)y) : l.same_sources ? A : B;
		int32_t dst = l.in_place ? A : D;
		// Code that takes this escape leaves with the number of its exit record in EDX, which is
		// compared with ESCAPED below.
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		ASSERT_TRUE(gen_alu(&h.ctx, mode, size, op, esc, src1, src2, dst));
		// AND or OR of a slot into itself emits nothing. The NOP gives such a case an instruction
		// to run.
		if (!h.ctx.insn_out_len) {
			ASSERT_TRUE(gen_insn(&h.ctx, INSN_NOP, 0, 0, 0));
		}
		h.finish();
		for (int64_t x : xs) {
			// With one slot as both sources the second value has to be x itself. B is still
			// filled, but the code does not read it.
			for (int64_t yv : l.constant ? std::vector<int64_t>{y} : l.same_sources ? std::vector<int64_t>{x} : ys) {
				// The second operand is cut to the size first: the constant 300 at size 0 acts as
				// 44 in FIXED.
				expect e = model(mode, size, op, x, sext(yv, size));
				// An int8 or int16 constant beyond the type goes to long integers.
				if (l.constant && mode == ALU_MODE_INT && size < OP_SIZE_4 && sext(yv, size) != yv)
					e.ok = false;
				// A new frame for each pair, so nothing left by the previous run can hide a
				// missing store.
				cg_frame f(h);
				put(f, A, size, x);
				put(f, B, size, yv);
				// A known pattern in the destination shows whether an escape wrote to it before
				// leaving.
				put(f, D, OP_SIZE_8, 0x5555555555555555ll);
				std::vector<int64_t> before = {get(f, A, size), get(f, B, size), get(f, D, size)};
				cg_result r = h.enter(f.fp);
				n.runs++;
				SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << size << " op " << op << " "
								<< l.name << " x " << x << " y " << yv);
				if (!e.ok) {
					n.escapes++;
					ASSERT_EQ(r.edx, ESCAPED);
					// A register-held slot is written back whole: only its value counts.
					ASSERT_EQ((std::vector<int64_t>{get(f, A, size), get(f, B, size), get(f, D, size)}), before);
					continue;
				}
				ASSERT_TRUE(r.done()) << r.edx;
				// A comparison writes a one-byte bool whatever the operand size, so only that byte
				// is read back.
				unsigned rsize = cmp ? OP_SIZE_1 : size;
				ASSERT_EQ(get(f, dst, rsize), sext(e.v, rsize));
				// A separate destination must leave the first source alone, also when one of the
				// two lives in a register.
				if (!l.in_place) {
					ASSERT_EQ(get(f, A, size), x);
				}
			}
		}
	}
}

std::vector<cg_mask> alu_masks()
{
	// Each entry after the first hides features from the generator, so that it has to emit the
	// sequence for processors without them.
	return {{"all", ~0u},
		{"no cmov", ~F(cmov)},
		{"no bmi2", ~F(bmi2)},
		{"no popcnt, lzcnt, bswap", ~(F(popcnt) | F(lzcnt) | F(bswap))}};
}

void for_each_alu_mask(const std::function<void()> &f)
{
	// Links the runtime's upcall slots, the constant-operand adapters among them.
	u_ipret_init();
	asm_init();
	for (const cg_mask &m : alu_masks()) {
		cpu_feature_set_mask(m.mask);
		SCOPED_TRACE(m.name);
		f();
	}
	// The mask is global, so it is reset for the tests that follow.
	cpu_feature_set_mask(~0u);
}

bool is_shift(unsigned mode, unsigned op)
{
	// The FIXED range from shl to ror includes the rotates. It depends on these opcodes being
	// numbered together.
	return mode == ALU_MODE_FIXED ? op >= OPCODE_FIXED_OP_shl && op <= OPCODE_FIXED_OP_ror : op == OPCODE_INT_OP_shl || op == OPCODE_INT_OP_shr;
}

// Of the binary operations only the shifts depend on a processor feature (BMI2).
void binary_family(unsigned mode, unsigned n_ops, unsigned size)
{
	counts n;
	u_ipret_init();
	asm_init();
	// The second round repeats only the shifts, as the other operations would give the same code
	// again.
	for (uint32_t mask : {~0u, ~F(bmi2)}) {
		cpu_feature_set_mask(mask);
		SCOPED_TRACE(mask == ~0u ? "all" : "no bmi2");
		for (unsigned op = 0; op < n_ops; op++)
			if (mask == ~0u || is_shift(mode, op))
				for (const layout &l : layouts)
					run_binary(mode, size, op, l, n);
	}
	cpu_feature_set_mask(~0u);
	EXPECT_GT(n.runs, 0u);
	// FIXED operations have no escape, so a count is demanded for INT alone. Zero would mean that
	// the overflow paths were not reached.
	if (mode == ALU_MODE_INT) {
		EXPECT_GT(n.escapes, 0u);
	}
}

// The parameter is the operand size as a log2, so 0 to 3 stand for 1, 2, 4 and 8 bytes.
class CgAluBinary : public testing::TestWithParam<unsigned> {};

TEST_P(CgAluBinary, Fixed) { binary_family(ALU_MODE_FIXED, OPCODE_FIXED_OP_C, GetParam()); }
TEST_P(CgAluBinary, Int) { binary_family(ALU_MODE_INT, OPCODE_INT_OP_C, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Sizes, CgAluBinary, testing::Values(0u, 1u, 2u, 3u));

TEST(CgAlu, Bool)
{
	u_ipret_init();
	counts n;
	// The binary BOOL operations are numbered below NOT, which run_unary covers.
	for (unsigned op = 0; op < OPCODE_BOOL_OP_not; op++)
		for (const layout &l : layouts)
			run_binary(ALU_MODE_BOOL, OP_SIZE_1, op, l, n);
	EXPECT_GT(n.runs, 0u);
}

// ---------------------------------------------------------------- unary

expect model1(unsigned mode, unsigned size, unsigned op, int64_t x)
{
	int bits = 8 << size;
	uint64_t ux = zext(x, size);
	int64_t min = bits == 64 ? INT64_MIN : -((int64_t)1 << (bits - 1));
	if (mode == ALU_MODE_BOOL)
		return {true, !x};
	if (mode == ALU_MODE_INT) {
		switch (op) {
		case OPCODE_INT_OP_not: return {true, ~x};
		// The smallest value has no negation in its type and escapes. Subtracting as unsigned
		// keeps the model itself free of signed overflow.
		case OPCODE_INT_OP_neg: return {x != min, (int64_t)(0 - (uint64_t)x)};
		// INT has no answer for the lowest set bit of 0 and escapes, where FIXED returns -1.
		case OPCODE_INT_OP_bsf: return {x != 0, x ? __builtin_ctzll(ux) : 0};
		// Zero and negative numbers escape. For the rest this is the index of the top bit: x = 5
		// has 61 leading zeros, giving 2.
		case OPCODE_INT_OP_bsr: return {x > 0, x > 0 ? 63 - __builtin_clzll(ux) : 0};
		default: return {x >= 0, __builtin_popcountll(ux)};
		}
	}
	switch (op) {
	case OPCODE_FIXED_OP_not: return {true, ~x};
	case OPCODE_FIXED_OP_neg: return {true, (int64_t)(0 - ux)};
	// All eight bytes are swapped, then the wanted ones are moved down: 0x1234 at 16 bits becomes
	// 0x3412000000000000, and the shift by 48 leaves 0x3412. A single byte comes back unchanged.
	case OPCODE_FIXED_OP_bswap: case OPCODE_FIXED_OP_bswap_alt1: return {true, (int64_t)(__builtin_bswap64(ux) >> (64 - bits))};
	case OPCODE_FIXED_OP_brev: case OPCODE_FIXED_OP_brev_last_: {
		uint64_t r = 0;
		// Bit i moves to bits - 1 - i, so 1 at 8 bits becomes 0x80.
		for (int i = 0; i < bits; i++)
			if (ux >> i & 1)
				r |= 1ull << (bits - 1 - i);
		return {true, (int64_t)r};
	}
	case OPCODE_FIXED_OP_bsf: case OPCODE_FIXED_OP_bsf_last_: return {true, ux ? __builtin_ctzll(ux) : -1};
	case OPCODE_FIXED_OP_bsr: case OPCODE_FIXED_OP_bsr_last_: return {true, ux ? 63 - __builtin_clzll(ux) : -1};
	default: return {true, __builtin_popcountll(ux)};
	}
}

// The constant and same_sources fields have no meaning for one operand and stay false. A register
// can hold the source, the destination, or both at once.
const layout unary_layouts[] = {
	{"frame", false, false, false, -1},     {"in place", false, true, false, -1},
	{"dst in ebx", false, false, false, D}, {"in place in ebx", false, true, false, A},
	{"src in ebx", false, false, false, A},     {"in place in esi", false, true, false, A, R_SI},
	{"dst in esi", false, false, false, D, R_SI},
};

void run_unary(unsigned mode, unsigned size, unsigned op, const layout &l, counts &n)
{
	if ((l.reg_slot >= 0 && size == OP_SIZE_8) || (l.reg == R_SI && size == OP_SIZE_1))
		return;
	cg_harness h;
	for (int32_t s : {A, D})
		h.types[s] = h.types[s + 1] = slot_type(mode, size);
	if (l.reg_slot >= 0)
		h.in_register(l.reg_slot, l.reg);
	int32_t dst = l.in_place ? A : D;
	uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
	ASSERT_TRUE(gen_alu1(&h.ctx, mode, size, op, esc, A, dst));
	if (!h.ctx.insn_out_len) {
		ASSERT_TRUE(gen_insn(&h.ctx, INSN_NOP, 0, 0, 0));
	}
	h.finish();
	std::vector<int64_t> xs = mode == ALU_MODE_BOOL ? std::vector<int64_t>{0, 1} : values(size);
	// The last value has eight different bytes, so a byte put in the wrong place by a swap or a
	// bit reversal shows.
	if (mode != ALU_MODE_BOOL)
		xs.insert(xs.end(), {sext(0x80, size), sext(0x1234, size), sext(0x0102030405060708ll, size)});
	for (int64_t x : xs) {
		expect e = model1(mode, size, op, x);
		cg_frame f(h);
		put(f, A, size, x);
		put(f, D, OP_SIZE_8, 0x5555555555555555ll);
		// On an escape both the source and the destination must still read like this.
		std::vector<int64_t> before = {get(f, A, size), get(f, D, size)};
		cg_result r = h.enter(f.fp);
		n.runs++;
		SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << size << " op " << op << " " << l.name
						<< " x " << x);
		if (!e.ok) {
			n.escapes++;
			ASSERT_EQ(r.edx, ESCAPED);
			ASSERT_EQ((std::vector<int64_t>{get(f, A, size), get(f, D, size)}), before);
			continue;
		}
		ASSERT_TRUE(r.done()) << r.edx;
		ASSERT_EQ(get(f, dst, size), sext(e.v, size));
	}
}

class CgAluUnary : public testing::TestWithParam<unsigned> {};

TEST_P(CgAluUnary, FixedIntBool)
{
	unsigned size = GetParam();
	counts n;
	for_each_alu_mask([&] {
		for (const layout &l : unary_layouts) {
			for (unsigned op = OPCODE_FIXED_OP_not; op <= OPCODE_FIXED_OP_popcnt_last_; op++)
				run_unary(ALU_MODE_FIXED, size, op, l, n);
			for (unsigned op = OPCODE_INT_OP_not; op <= OPCODE_INT_OP_popcnt_last_; op++)
				run_unary(ALU_MODE_INT, size, op, l, n);
			// BOOL has just the one-byte size, so NOT runs for that parameter alone.
			if (size == OP_SIZE_1)
				run_unary(ALU_MODE_BOOL, size, OPCODE_BOOL_OP_not, l, n);
		}
	});
	EXPECT_GT(n.escapes, 0u);
}
INSTANTIATE_TEST_SUITE_P(Sizes, CgAluUnary, testing::Values(0u, 1u, 2u, 3u));

// to_int, uto_int, from_int, ufrom_int: the INT side is the 32-bit int.
TEST(CgAlu, Conversions)
{
	struct conv {
		unsigned mode, op;
		bool to_int, is_unsigned;
	} convs[] = {
		{ALU_MODE_FIXED, OPCODE_FIXED_OP_to_int, true, false},	  {ALU_MODE_FIXED, OPCODE_FIXED_OP_uto_int, true, true},
		{ALU_MODE_FIXED, OPCODE_FIXED_OP_from_int, false, false}, {ALU_MODE_FIXED, OPCODE_FIXED_OP_ufrom_int, false, true},
		{ALU_MODE_INT, OPCODE_INT_OP_to_int, true, false},	  {ALU_MODE_INT, OPCODE_INT_OP_from_int, false, false},
	};
	counts n;
	for (const conv &c : convs)
		for (unsigned size = 0; size < 4; size++)
			for (int32_t reg : {-1, (int32_t)A, (int32_t)D}) {
				// size describes the side that is not the 32-bit int: the source for to_int and
				// the destination for from_int.
				unsigned ssize = c.to_int ? size : OP_SIZE_4, dsize = c.to_int ? OP_SIZE_4 : size;
				// One 32-bit register cannot hold an eight-byte value.
				if ((reg == A && ssize == OP_SIZE_8) || (reg == D && dsize == OP_SIZE_8))
					continue;
				cg_harness h;
				const struct type *fixed = type_get_fixed(size, c.is_unsigned);
				const struct type *other = c.mode == ALU_MODE_INT ? type_get_int(size) : fixed;
				h.types[A] = h.types[A + 1] = c.to_int ? other : type_get_int(2);
				h.types[D] = h.types[D + 1] = c.to_int ? type_get_int(2) : other;
				if (reg >= 0)
					h.in_register(reg, R_BX);
				uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
				ASSERT_TRUE(gen_alu1(&h.ctx, c.mode, size, c.op, esc, A, D));
				h.finish();
				for (int64_t x : values(ssize)) {
					// uto_int reads the source as unsigned: the byte 0xff is 255, which fits an
					// int, and not -1.
					int64_t in = c.is_unsigned && c.to_int ? (int64_t)zext(x, ssize) : x;
					bool ok;
					int64_t want;
					if (c.to_int) {
						// An unsigned source fits up to 2^31 - 1. A signed one fits when narrowing
						// to 32 bits and widening again does not change it.
						ok = c.is_unsigned ? (uint64_t)in <= 0x7fffffffu : in == (int32_t)in;
						want = in;
					} else if (c.is_unsigned) {
						// A negative int has no unsigned value. For one and two bytes the limit is
						// the unsigned maximum, 255 or 65535, while any other non-negative int
						// fits the larger sizes. 200 is accepted at size 0 and reads back as -56
						// through the sign extension.
						ok = x >= 0 && (size >= OP_SIZE_4 || (uint64_t)x <= zext(-1, size));
						want = sext(x, size);
					} else {
						// The signed case needs the value to survive the cut to size: 100 passes
						// at size 0 and 128 does not.
						ok = sext(x, size) == x;
						want = x;
					}
					cg_frame f(h);
					put(f, A, ssize, x);
					put(f, D, OP_SIZE_8, 0x5555555555555555ll);
					std::vector<int64_t> before = {get(f, A, ssize), get(f, D, dsize)};
					cg_result r = h.enter(f.fp);
					n.runs++;
					SCOPED_TRACE(testing::Message() << "op " << c.op << " size " << size << " reg " << reg << " x " << x);
					if (!ok) {
						n.escapes++;
						ASSERT_EQ(r.edx, ESCAPED);
						ASSERT_EQ((std::vector<int64_t>{get(f, A, ssize), get(f, D, dsize)}), before);
						continue;
					}
					ASSERT_TRUE(r.done()) << r.edx;
					ASSERT_EQ(get(f, D, dsize), sext(want, dsize));
				}
			}
	EXPECT_GT(n.escapes, 0u);
}

// ---------------------------------------------------------------- constants, copies

TEST(CgAlu, ConstantsAndCopies)
{
	// The literal as its field reads: one word (int8, int16, ldc16), two or four.
	struct lit {
		unsigned size;
		// Set for a 16-bit literal that is sign-extended to the size: 0xfffe gives -2 at four
		// bytes. For one byte only the low half of the word counts, so 0x7f80 gives -128.
		bool ldc16;
		uint64_t literal;
		int64_t want;
	} lits[] = {
		{0, false, 0x7f80, -128},         {0, true, 0xff80, -128},
		{1, false, 0x8001, -32767},       {2, true, 0xfffe, -2},
		{2, false, 0x12345678, 0x12345678}, {2, false, 0x80000000, INT32_MIN},
		{3, true, 0x8000, -32768},        {3, false, 0xfedcba9876543210ull, (int64_t)0xfedcba9876543210ull},
	};
	for (const lit &k : lits)
		for (int32_t reg : {-1, (int32_t)D}) {
			if (reg >= 0 && k.size == OP_SIZE_8)
				continue;
			cg_harness h;
			h.types[D] = h.types[D + 1] = type_get_fixed(k.size, false);
			if (reg >= 0)
				h.in_register(reg, R_BX);
			ASSERT_TRUE(gen_constant(&h.ctx, k.size, k.ldc16, k.literal, D));
			cg_frame f(h);
			ASSERT_TRUE(h.run(f.fp).done());
			EXPECT_EQ(get(f, D, k.size), k.want) << k.size;
		}
	for (unsigned size = 0; size < 4; size++)
		for (int32_t reg : {-1, (int32_t)A, (int32_t)D}) {
			if (reg >= 0 && size == OP_SIZE_8)
				continue;
			cg_harness h;
			h.types[A] = h.types[A + 1] = h.types[D] = h.types[D + 1] = type_get_int(size);
			if (reg >= 0)
				h.in_register(reg, R_BX);
			ASSERT_TRUE(gen_fixed_move(&h.ctx, size, A, D));
			cg_frame f(h);
			// The bytes all differ and have their top bit set, so a copy that is too narrow or
			// mixes up the two words gives another value. At size 0 the expected result is 0x88,
			// or -120.
			put(f, A, size, sext(0x8182838485868788ll, size));
			ASSERT_TRUE(h.run(f.fp).done());
			EXPECT_EQ(get(f, D, size), sext(0x8182838485868788ll, size)) << size;
		}
}

// ---------------------------------------------------------------- what is emitted

TEST(CgAlu, Emitted)
{
	// Generates one operation without running it and returns how often opcode occurs in the
	// output. setup comes first because slot types and registers influence what is generated.
	auto emitted = [](unsigned mode, unsigned size, unsigned op, int32_t s1, int32_t s2, int32_t d,
			  std::function<void(cg_harness &)> setup, unsigned opcode) {
		cg_harness h;
		if (setup)
			setup(h);
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		EXPECT_TRUE(gen_alu(&h.ctx, mode, size, op, esc, s1, s2, d));
		return count_insns(h.ctx, opcode);
	};
	auto t64 = [](cg_harness &h) {
		for (int32_t s : {A, B, D})
			h.types[s] = h.types[s + 1] = type_get_fixed(3, false);
	};
	// AND or OR of one slot into itself emits nothing; XOR does its work.
	{
		cg_harness h;
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_FIXED, 2, OPCODE_FIXED_OP_and, esc, A, A, A));
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_INT, 2, OPCODE_INT_OP_or, esc, A, A, A));
		EXPECT_EQ(h.ctx.insn_out_len, 0u);
		// x ^ x is 0, so unlike AND and OR it changes the slot and must emit code.
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_FIXED, 2, OPCODE_FIXED_OP_xor, esc, A, A, A));
		EXPECT_GT(h.ctx.insn_out_len, 0u);
	}
	// FIXED 64-bit multiply is inline; INT calls the runtime.
	EXPECT_EQ(emitted(ALU_MODE_FIXED, 3, OPCODE_FIXED_OP_multiply, A, B, D, t64, INSN_CALL_INDIRECT), 0u);
	EXPECT_EQ(emitted(ALU_MODE_INT, 3, OPCODE_INT_OP_multiply, A, B, D, t64, INSN_CALL_INDIRECT), 1u);
	// 64-bit shl by 4 is SHLD/SHL; by 40 the runtime's.
	EXPECT_EQ(emitted(ALU_MODE_FIXED, 3, OPCODE_FIXED_OP_shl, A, slot_constant(4), D, t64, INSN_SHD), 1u);
	EXPECT_EQ(emitted(ALU_MODE_FIXED, 3, OPCODE_FIXED_OP_shl, A, slot_constant(40), D, t64, INSN_CALL_INDIRECT), 1u);
	// INT shl of 32 bits by 40 is nothing but the jump to the escape.
	{
		cg_harness h;
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_INT, 2, OPCODE_INT_OP_shl, esc, A, slot_constant(40), D));
		EXPECT_EQ(count_insns(h.ctx, INSN_JMP), 1u);
		EXPECT_EQ(h.ctx.insn_out_len, 8u);
	}
	// INT add in place in a register records SUB reg, 5 as the undo.
	{
		cg_harness h;
		h.in_register(A, R_BX);
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_INT, 2, OPCODE_INT_OP_add, esc, A, slot_constant(5), A));
		// The ADD has already changed EBX when the overflow is noticed, so the escape has to take
		// the 5 off again. The record keeps that SUB with its destination register first and the
		// immediate as 64 unaligned bits after the ARG_IMM mark.
		code_exit_record *r = h.ctx.exit_records[ESCAPED];
		ASSERT_TRUE(r && r->undo_label);
		EXPECT_EQ(r->undo_opcode, INSN_ALU);
		EXPECT_EQ(r->undo_aux, ALU_SUB);
		EXPECT_EQ(r->undo_parameters[0], R_BX);
		EXPECT_EQ(r->undo_parameters[2], ARG_IMM);
		EXPECT_EQ(get_unaligned_64(r->undo_parameters + 3), 5);
	}
	// x = x + x in INT goes through a scratch register: no undo.
	{
		cg_harness h;
		h.in_register(A, R_BX);
		uint32_t esc = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		ASSERT_TRUE(gen_alu(&h.ctx, ALU_MODE_INT, 2, OPCODE_INT_OP_add, esc, A, A, A));
		// Once x has been doubled in place, subtracting the operand would no longer give back the
		// old x, since the operand is x itself. With the sum formed in another register, A is
		// still intact at the escape.
		EXPECT_EQ(h.ctx.exit_records[ESCAPED]->undo_label, 0u);
	}
}

// A constant second operand of a real type is passed by its address in the
// function's constant area (the real helpers take it whole).
TEST(CgAlu, RealConstantOperand)
{
	u_ipret_init();
	cg_harness h;
	for (int32_t s : {A, D})
		h.types[s] = h.types[s + 1] = type_get_real(2);
	const double c = 2.5;
	int32_t k = h.pool_constant(&c, sizeof c);
	// Entry 2 of the add row goes with the 2 in type_get_real(2), the type that holds a double
	// here.
	const int32_t real64_add = 4 * (UPCALL_REAL_FIRST + 4 * UPCALL_REAL_ROW_add + 2);
	ASSERT_TRUE(gen_alu_upcall(&h.ctx, real64_add, 0, A, k, SLOT_NONE, D, 0));
	cg_frame f(h);
	f.set<double>(A, 0.25);
	ASSERT_TRUE(h.run(f.fp).done());
	// 0.25, 2.5 and 2.75 are exact in binary, so comparing for equality is sound.
	EXPECT_EQ(f.get<double>(D), 2.75);
}

} // namespace
