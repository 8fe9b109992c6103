// The x86 stage-one builders and the three-address forms, run: each case
// loads its inputs from frame slots into registers, applies the builder and
// stores the result into a frame slot, under every feature mask.
#include "tests/codegen/cg_fixture.h"

namespace {

// Slot numbers in the test frame. A slot is four bytes, so slot n lies at byte offset 4 * n from
// EBP, which is how the bit test and the x87 moves address slots by hand.
const int32_t IN_A = 10, IN_B = 11, OUT = 12, OUT2 = 13;
// The values sit at the edges of signed and unsigned bytes, words and dwords, where extensions,
// carries and signed compares change their results. As a and b both run over all nine, one built
// case is entered 81 times.
const uint32_t values[] = {0, 1, 0x80, 0xff, 0x8000, 0x7fffffff, 0x80000000, 0xffffffff, 0xdeadbeef};

bool load(cg_context *c, int32_t slot, unsigned reg)
{
	return gen_load_raw(c, OP_SIZE_4, EXTEND_ZERO, R_BP, slot, 0, false, reg);
}
// A size below four bytes writes just the low part of the slot and leaves its other bytes as they
// were, so such callers must also give check() a matching mask.
bool store(cg_context *c, unsigned reg, int32_t slot = OUT, unsigned size = OP_SIZE_4)
{
	return gen_frame_store_raw(c, size, R_BP, slot, 0, reg);
}

// Builds code with h, runs it for every pair of inputs and compares slot OUT
// (masked) with want(a, b).
void check(const char *what, const std::function<bool(cg_context *)> &build,
	   const std::function<uint32_t(uint32_t, uint32_t)> &want, uint32_t mask = 0xffffffff)
{
	// The code is built and finished once, then entered again for each pair. A failed ASSERT
	// returns from this function alone, so the calling test goes on with its next case.
	cg_harness h;
	ASSERT_TRUE(build(&h.ctx)) << what;
	h.finish();
	cg_frame f(h);
	for (uint32_t a : values)
		for (uint32_t b : values) {
			f[IN_A] = a, f[IN_B] = b;
			cg_result res = h.enter(f.fp);
			ASSERT_TRUE(res.done()) << what;
			ASSERT_EQ(f[OUT] & mask, want(a, b) & mask) << what << " a=" << a << " b=" << b;
		}
}

// A builder code paired with the C function that gives its expected 32-bit result.
struct alu_op {
	unsigned code;
	uint32_t (*f)(uint32_t, uint32_t);
};
// The order matters: the narrow cases in ThreeAddressAlu pick add, subtract and xor as entries 0,
// 1 and 4.
const alu_op alu_ops[] = {
	{ALU_ADD, [](uint32_t a, uint32_t b) { return a + b; }}, {ALU_SUB, [](uint32_t a, uint32_t b) { return a - b; }},
	{ALU_AND, [](uint32_t a, uint32_t b) { return a & b; }}, {ALU_OR, [](uint32_t a, uint32_t b) { return a | b; }},
	{ALU_XOR, [](uint32_t a, uint32_t b) { return a ^ b; }}, {ALU_MUL, [](uint32_t a, uint32_t b) { return a * b; }},
};

TEST(CgX86Builders, ThreeAddressAlu)
{
	// dest, src1, src2: three registers, dest = src1, dest = src2 (the
	// sources swap for a commutative code), and registers without byte forms.
	const unsigned regs[][3] = {{R_AX, R_CX, R_DX}, {R_AX, R_AX, R_CX}, {R_CX, R_AX, R_CX}, {R_BX, R_SI, R_DI}};
	for_each_mask([&](const cg_mask &) {
		for (const alu_op &o : alu_ops)
			for (unsigned flags : {0u, 1u})
				for (auto &r : regs) {
					// Writing the destination first would destroy the second source, so
					// gen_3address_alu ends the process for a code whose sources can't swap. Of
					// these codes that leaves out subtraction with ECX as both destination and
					// second source; MalformedRequests covers the refusal.
					if (r[0] == r[2] && !alu_is_commutative(o.code))
						continue;
					check(
						"alu",
						[&](cg_context *c) {
							return load(c, IN_A, r[1]) && load(c, IN_B, r[2]) &&
							       gen_3address_alu(c, OP_SIZE_4, o.code, r[0], r[1], r[2], flags) &&
							       store(c, r[0]);
						},
						o.f);
				}
		// Byte and word forms: an add without flags has no 8-bit LEA.
		for (unsigned size : {OP_SIZE_1, OP_SIZE_2})
			for (unsigned code : {ALU_ADD, ALU_SUB, ALU_XOR})
				check(
					"narrow alu",
					[&](cg_context *c) {
						// The 32-bit reference functions serve here too, because the low bits of a
						// sum, difference or xor depend only on the low bits of the inputs: 0xff +
						// 1 is 0x100, which the byte mask turns into 0.
						return load(c, IN_A, R_CX) && load(c, IN_B, R_DX) &&
						       gen_3address_alu(c, size, code, R_AX, R_CX, R_DX, 0) &&
						       store(c, R_AX, OUT, size);
					},
					code == ALU_ADD ? alu_ops[0].f : code == ALU_SUB ? alu_ops[1].f : alu_ops[4].f,
					size == OP_SIZE_1 ? 0xff : 0xffff);
	});
}

TEST(CgX86Builders, ThreeAddressAluImmediate)
{
	// The last value is the smallest int32; the LL suffix makes the negation happen in 64 bits.
	const int64_t imms[] = {1, -1, 5, 0x12345, -0x80000000LL};
	for_each_mask([&](const cg_mask &) {
		for (const alu_op &o : alu_ops)
			for (int64_t imm : imms)
				for (unsigned flags : {0u, 1u})
					for (unsigned size : {OP_SIZE_1, OP_SIZE_2, OP_SIZE_4}) {
						// Multiplication is checked at four bytes only.
						if (size < OP_SIZE_4 && o.code == ALU_MUL)
							continue;
						uint32_t mask = size == OP_SIZE_1 ? 0xff : size == OP_SIZE_2 ? 0xffff : 0xffffffff;
						// The same operation goes once into EAX and once in place into ECX, and
						// the xor of both must be 0 in the bytes under test. The in-place form has
						// to come second, since it overwrites the input.
						check(
							"alu imm",
							[&](cg_context *c) {
								return load(c, IN_A, R_CX) &&
								       gen_3address_alu_imm(c, size, o.code, R_AX, R_CX, imm, flags) &&
								       gen_3address_alu_imm(c, size, o.code, R_CX, R_CX, imm, flags) &&
								       gen_3address_alu(c, OP_SIZE_4, ALU_XOR, R_AX, R_AX, R_CX, 1) &&
								       store(c, R_AX, OUT, size);
							},
							[](uint32_t, uint32_t) { return 0u; }, mask);
						// The check above only shows that the two forms agree; this one compares
						// the value itself. The immediate is passed whole at every size: 0x80 +
						// 0x12345 is 0x123c5, of which a byte add must store 0xc5.
						check(
							"alu imm",
							[&](cg_context *c) {
								return load(c, IN_A, R_CX) &&
								       gen_3address_alu_imm(c, size, o.code, R_DX, R_CX, imm, flags) &&
								       store(c, R_DX, OUT, size);
							},
							[&](uint32_t a, uint32_t) { return o.f(a, (uint32_t)imm); }, mask);
					}
	});
}

TEST(CgX86Builders, Shifts)
{
	// The rotate references treat a count of 0 apart, because a shift by 32 - 0 is undefined in
	// C++.
	struct op {
		unsigned code;
		uint32_t (*f)(uint32_t, unsigned);
	} ops[] = {
		{ROT_SHL, [](uint32_t a, unsigned n) { return a << n; }},
		{ROT_SHR, [](uint32_t a, unsigned n) { return a >> n; }},
		{ROT_SAR, [](uint32_t a, unsigned n) { return (uint32_t)((int32_t)a >> n); }},
		{ROT_ROL, [](uint32_t a, unsigned n) { return n ? a << n | a >> (32 - n) : a; }},
		{ROT_ROR, [](uint32_t a, unsigned n) { return n ? a >> n | a << (32 - n) : a; }},
	};
	for_each_mask([&](const cg_mask &) {
		for (const op &o : ops) {
			// BMI2 adds shifts that take their count from any register but has no such rotate, so
			// rotates are tried with ECX alone.
			bool shift = o.code != ROT_ROL && o.code != ROT_ROR;
			// The count in ECX, into the source or another register; in EDX
			// only where the target shifts by any register.
			for (unsigned dest : {R_AX, R_SI})
				for (unsigned count : {R_CX, R_DX}) {
					// The feature test sees the mask now in force, so the EDX cases drop out under
					// masks without BMI2.
					if (count != R_CX && !(shift && cpu_test_feature(CPU_FEATURE_bmi2)))
						continue;
					check(
						"rot",
						[&](cg_context *c) {
							// The count is cut to 0..31 in the generated code just as in the
							// expected value, since a C++ shift by 32 or more is undefined: 0xff
							// becomes 31, 0x80 becomes 0 and 0xdeadbeef becomes 15.
							return load(c, IN_A, R_SI) && load(c, IN_B, count) &&
							       gen_3address_alu_imm(c, OP_SIZE_4, ALU_AND, count, count, 31, 1) &&
							       gen_3address_rot(c, OP_SIZE_4, o.code, dest, R_SI, count) && store(c, dest);
						},
						[&](uint32_t a, uint32_t b) { return o.f(a, b & 31); });
				}
			for (unsigned n : {1u, 7u, 31u})
				check(
					"rot imm",
					[&](cg_context *c) {
						return load(c, IN_A, R_CX) && gen_3address_rot_imm(c, OP_SIZE_4, o.code, R_AX, R_CX, n, 0) &&
						       store(c, R_AX);
					},
					[&](uint32_t a, uint32_t) { return o.f(a, n); });
		}
	});
}

TEST(CgX86Builders, UnaryAndExtensions)
{
	struct op {
		unsigned code;
		uint32_t (*f)(uint32_t);
	} ops[] = {
		{ALU1_NOT, [](uint32_t a) { return ~a; }},
		{ALU1_NEG, [](uint32_t a) { return -a; }},
		{ALU1_BSWAP, [](uint32_t a) { return __builtin_bswap32(a); }},
		{ALU1_BSR, [](uint32_t a) { return a ? 31u - __builtin_clz(a) : 0u; }},
	};
	for_each_mask([&](const cg_mask &) {
		for (const op &o : ops)
			for (unsigned dest : {R_AX, R_CX})
				check(
					"alu1",
					[&](cg_context *c) {
						// Zero has no highest set bit, and the BSR case expects 0 for it. Both
						// destinations hold 0 by then: EAX through this constant, ECX because it
						// is the input itself.
						return load(c, IN_A, R_CX) && gen_load_constant(c, R_AX, 0) &&
						       gen_3address_alu1(c, OP_SIZE_4, o.code, dest, R_CX, 0) && store(c, dest);
					},
					[&](uint32_t a, uint32_t) { return o.f(a); });
		for (unsigned size : {OP_SIZE_1, OP_SIZE_2})
			for (unsigned mode : {EXTEND_ZERO, EXTEND_SIGN, EXTEND_NATIVE})
				check(
					"extend",
					[&](cg_context *c) { return load(c, IN_A, R_CX) && gen_extend(c, size, mode, R_DI, R_CX) && store(c, R_DI); },
					[&](uint32_t a, uint32_t) {
						// Native extension is expected to equal zero extension on this target. For
						// the byte 0x80 sign extension gives 0xffffff80, the other two modes 0x80.
						if (mode == EXTEND_SIGN)
							return size == OP_SIZE_1 ? (uint32_t)(int8_t)a : (uint32_t)(int16_t)a;
						return size == OP_SIZE_1 ? a & 0xff : a & 0xffff;
					});
		// An x86 address scales its index by at most 8, a shift of 3, so shifts 4 and 5 need more
		// than one LEA. With a = 1, b = 0x80 and shift 5 the result is 1 + 0x1000 + 12 = 0x100d.
		for (unsigned shift = 0; shift <= 5; shift++)
			check(
				"lea3",
				[&](cg_context *c) {
					return load(c, IN_A, R_CX) && load(c, IN_B, R_DX) && gen_lea3(c, R_AX, R_CX, R_DX, shift, 12) &&
					       store(c, R_AX);
				},
				[&](uint32_t a, uint32_t b) { return a + (b << shift) + 12; });
		for (int32_t k : {0, -1, 1, 0x7fffffff, (int32_t)0x80000000})
			check(
				"constant", [&](cg_context *c) { return gen_load_constant(c, R_BX, k) && store(c, R_BX); },
				[&](uint32_t, uint32_t) { return (uint32_t)k; });
	});
}

// Moves between x87 registers keep the stack depth: with a, b, c, d pushed
// (d on top), ST0 <- ST3, ST2 <- ST0, ST3 <- ST1 leave a, c, a, c.
TEST(CgX86Builders, X87Moves)
{
	cg_harness h;
	cg_context *c = &h.ctx;
	// Doubles take two slots each, hence the step of 2. The pushes leave ST0 = 4.5, ST1 = 3.5, ST2
	// = 2.5 and ST3 = 1.5.
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(gen_address(c, R_BP, 4 * (20 + 2 * i), ADDR_PURPOSE_LOAD, OP_SIZE_8) &&
			    gen_insn(c, INSN_X87_FLD, OP_SIZE_8, 0, 0) && gen_address_offset(c));
	// From the top down, the stack goes from 4.5 3.5 2.5 1.5 to 1.5 3.5 2.5 1.5, then 1.5 3.5 1.5
	// 1.5, then 1.5 3.5 1.5 3.5. The move of ST2 onto itself must change nothing.
	ASSERT_TRUE(gen_mov(c, OP_SIZE_10, R_ST(0), R_ST(3)) && gen_mov(c, OP_SIZE_10, R_ST(2), R_ST(0)) &&
		    gen_mov(c, OP_SIZE_10, R_ST(3), R_ST(1)) && gen_mov(c, OP_SIZE_10, R_ST(2), R_ST(2)));
	// Each store pops, so the next register becomes ST0 and slot 30 + 2 * i receives what was STi.
	// A move that changed the stack depth would shift these values.
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(gen_address(c, R_BP, 4 * (30 + 2 * i), ADDR_PURPOSE_STORE, OP_SIZE_8) &&
			    gen_insn(c, INSN_X87_FSTP, OP_SIZE_8, 0, 0) && gen_address_offset(c));
	cg_frame f(h);
	const double in[4] = {1.5, 2.5, 3.5, 4.5};
	for (int i = 0; i < 4; i++)
		f.set<double>(20 + 2 * i, in[i]);
	ASSERT_TRUE(h.run(f.fp).done());
	const double want[4] = {1.5, 3.5, 1.5, 3.5};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(f.get<double>(30 + 2 * i), want[i]) << "ST" << i;
}

// Compares and conditional jumps: slot OUT ends 1 when the jump was not taken.
TEST(CgX86Builders, ComparesAndJumps)
{
	// B and A compare unsigned, L and GE signed: for 0x80000000 against 1 both A and L hold.
	struct cond {
		unsigned code;
		bool (*f)(uint32_t, uint32_t);
	} conds[] = {
		{COND_E, [](uint32_t a, uint32_t b) { return a == b; }},
		{COND_NE, [](uint32_t a, uint32_t b) { return a != b; }},
		{COND_B, [](uint32_t a, uint32_t b) { return a < b; }},
		{COND_A, [](uint32_t a, uint32_t b) { return a > b; }},
		{COND_L, [](uint32_t a, uint32_t b) { return (int32_t)a < (int32_t)b; }},
		{COND_GE, [](uint32_t a, uint32_t b) { return (int32_t)a >= (int32_t)b; }},
	};
	// Wraps a test in code that stores 0, runs the test and stores 1 unless the test jumped to the
	// label past that store. The test is captured by copy because the returned lambda outlives
	// this call's parameter.
	auto jumped = [](const std::function<bool(cg_context *, uint32_t)> &test) {
		return [test](cg_context *c) {
			uint32_t l = alloc_label(c);
			return load(c, IN_A, R_AX) && load(c, IN_B, R_CX) && gen_frame_store_imm_raw(c, OP_SIZE_4, OUT, 0, 0) &&
			       test(c, l) && gen_frame_store_imm_raw(c, OP_SIZE_4, OUT, 0, 1) && gen_label(c, l);
		};
	};
	auto not_taken = [](bool taken) { return taken ? 0u : 1u; };
	for_each_mask([&](const cg_mask &) {
		for (const cond &k : conds) {
			check("cmp", jumped([&](cg_context *c, uint32_t l) {
				      return gen_cmp_test_jmp(c, INSN_CMP, OP_SIZE_4, R_AX, R_CX, k.code, l);
			      }),
			      [&](uint32_t a, uint32_t b) { return not_taken(k.f(a, b)); });
			// 0x80 is just too large for x86's sign-extended byte immediate, which would turn it
			// into 0xffffff80.
			check("cmp imm", jumped([&](cg_context *c, uint32_t l) {
				      return gen_cmp_test_imm_jmp(c, INSN_CMP, OP_SIZE_4, R_AX, 0x80, k.code, l);
			      }),
			      [&](uint32_t a, uint32_t) { return not_taken(k.f(a, 0x80)); });
		}
		check("test imm", jumped([](cg_context *c, uint32_t l) {
			      return gen_cmp_test_imm_jmp(c, INSN_TEST, OP_SIZE_4, R_AX, 0x81, COND_NE, l);
		      }),
		      [&](uint32_t a, uint32_t) { return not_taken(a & 0x81); });
		// Only the low byte counts, so 0x8000 is zero here and the jump is taken.
		check("test", jumped([](cg_context *c, uint32_t l) { return gen_test_jmp(c, OP_SIZE_1, R_AX, COND_E, l); }),
		      [&](uint32_t a, uint32_t) { return not_taken(!(a & 0xff)); });
		check("negative", jumped([](cg_context *c, uint32_t l) { return gen_jmp_if_negative(c, R_AX, l); }),
		      [&](uint32_t a, uint32_t) { return not_taken((int32_t)a < 0); });
		for (unsigned bit : {0u, 7u, 9u, 31u})
			check("bit", jumped([&](cg_context *c, uint32_t l) {
				      // The bit is read straight from the frame slot, not from the loaded
				      // registers. Bits 9 and 31 lie in the second and fourth byte of the slot.
				      return gen_test_bit_jmp(c, R_BP, 4 * IN_A, bit, COND_NE, l);
			      }),
			      [&](uint32_t a, uint32_t) { return not_taken(a >> bit & 1); });
		for (unsigned small : {OP_SIZE_1, OP_SIZE_2, OP_SIZE_4})
			check("range", jumped([&](cg_context *c, uint32_t l) {
				      return gen_range_check_jmp(c, OP_SIZE_4, small, R_AX, R_DX, l);
			      }),
			      [&](uint32_t a, uint32_t) {
				      // The jump is taken when the value is not the sign extension of its low
				      // part: 0x80 doesn't fit a byte, whereas 0xffffffff is -1 and does. A dword
				      // always fits a dword, so the last size must never jump.
				      return not_taken(small == OP_SIZE_1 ? (int32_t)a != (int8_t)a
						       : small == OP_SIZE_2 ? (int32_t)a != (int16_t)a
									   : false);
			      });
		// A conditional move, as a move or as a jump around one.
		for (const cond &k : conds)
			check(
				"cmov",
				[&](cg_context *c) {
					uint32_t out;
					// EAX gets 77 before the compare, so nothing comes between the flags and their
					// use. The operands follow their instruction, and so the move's source
					// register is emitted after gen_cmov. 77 is not one of the inputs, so a kept
					// EAX can't be mistaken for a moved b.
					if (!(load(c, IN_A, R_DX) && load(c, IN_B, R_CX) && gen_load_constant(c, R_AX, 77) &&
					      gen_insn(c, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(c, R_DX) &&
					      gen_one(c, R_CX) && gen_cmov(c, OP_SIZE_4, k.code, R_AX, &out) && gen_one(c, R_CX)))
						return false;
					// Without the cmov feature gen_cmov emits a jump around a plain move and hands
					// back its label; otherwise it hands back 0.
					EXPECT_EQ(out != 0, !cpu_test_feature(CPU_FEATURE_cmov));
					// The label may be placed only once the move's source operand is out, and it
					// must precede the store so that both paths reach it.
					return (!out || gen_label(c, out)) && store(c, R_AX);
				},
				[&](uint32_t a, uint32_t b) { return k.f(a, b) ? b : 77u; });
	});
}

void sub_into_second_source()
{
	cg_harness h;
	gen_3address_alu(&h.ctx, OP_SIZE_4, ALU_SUB, R_AX, R_CX, R_AX, 0);
}
void rotate_into_count()
{
	cg_harness h;
	// With BMI2 masked off the count has to be in ECX. EXPECT_EXIT runs this in a child process,
	// so the mask of the other tests is untouched.
	cpu_feature_set_mask(~F(bmi2));
	gen_3address_rot(&h.ctx, OP_SIZE_4, ROT_ROL, R_DX, R_AX, R_DX);
}
void fp_into_second_source()
{
	cg_harness h;
	// AVX instructions have a separate destination, while the SSE forms overwrite their first
	// source. With the AVX features masked off, a subtraction into its second source would lose
	// that operand.
	cpu_feature_set_mask(~(F(avx) | F(avx512) | F(avx512vl) | F(avx10)));
	gen_3address_fp_alu(&h.ctx, OP_SIZE_8, FP_ALU_SUB, R_XMM(1), R_XMM(0), R_XMM(1));
}
void address_purpose_4()
{
	cg_harness h;
	gen_address(&h.ctx, R_BP, 0, 4, OP_SIZE_4);
}
void word_cmov()
{
	cg_harness h;
	uint32_t l;
	gen_cmov(&h.ctx, OP_SIZE_2, COND_E, R_AX, &l);
}

TEST(CgX86BuildersDeath, MalformedRequests)
{
	// The threadsafe style starts the test binary anew for each death test instead of only
	// forking.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The numbers are size, code, destination, first source and second source, so the last three
	// are EAX, ECX and EAX. The rotate and floating-point messages below follow the same order.
	EXPECT_EXIT(sub_into_second_source(), ::testing::ExitedWithCode(127),
		    "gen_3address_alu: invalid registers: 2, 5, 0, 1, 0");
	EXPECT_EXIT(rotate_into_count(), ::testing::ExitedWithCode(127), "gen_3address_rot: invalid registers: 2, 0, 2, 0, 2");
	EXPECT_EXIT(fp_into_second_source(), ::testing::ExitedWithCode(127),
		    "gen_3address_fp_alu: invalid registers: 3, 1, 41, 40, 41");
	EXPECT_EXIT(address_purpose_4(), ::testing::ExitedWithCode(127), "gen_address: invalid purpose 4");
	// A null context is enough, since the mode is refused before the context is used.
	EXPECT_EXIT(gen_extend(nullptr, OP_SIZE_1, 3, R_AX, R_CX), ::testing::ExitedWithCode(127),
		    "gen_extend: invalid mode 3");
	EXPECT_EXIT(word_cmov(), ::testing::ExitedWithCode(127), "gen_cmov: unsupported operand size");
	// INSN_ALU is neither a compare nor a test, and it is refused before the null context matters.
	EXPECT_EXIT(gen_cmp_test_jmp(nullptr, INSN_ALU, OP_SIZE_4, R_AX, R_CX, COND_E, 1), ::testing::ExitedWithCode(127),
		    "gen_cmp_test_jmp: invalid insn 32");
}

} // namespace
