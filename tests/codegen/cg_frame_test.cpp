// Frame access, run on a frame from the stack allocator: slots in the frame
// and in the allocator's register, inline constants and constant-pool reals.
#include <cmath>

#include "tests/codegen/cg_fixture.h"

namespace {

// Slot numbers count 32-bit words from the frame pointer. A 64-bit value therefore covers two of
// them, and byte offset 8 from WIDE is the same place as slot WIDE + 2.
const int32_t A = 10, B = 11, OUT = 12, BOOL_OUT = 13, WIDE = 14; // WIDE takes 14..16
const struct type *t8s = &type_builtin[0], *t16s = &type_builtin[2], *t32 = &type_builtin[4],
		  *t64 = &type_builtin[6], *tbool = &type_builtin[TYPE_TAG_BOOL],
		  *treal64 = &type_builtin[TYPE_TAG_REAL + 2], *treal80 = &type_builtin[TYPE_TAG_REAL + 3];

TEST(CgFrame, SlotMetadata)
{
	// `reload` is the extension expected when a register-held slot of that type is read back from
	// the frame. Bool must be zero-extended and an unknown-typed slot takes the native extension,
	// while the numeric types listed ask for none.
	const struct {
		const struct type *t;
		int size;
		unsigned reload;
	} table[] = {
		{t8s, OP_SIZE_1, EXTEND_NONE},         {t16s, OP_SIZE_2, EXTEND_NONE},
		{t64, OP_SIZE_8, EXTEND_NONE},         {tbool, OP_SIZE_1, EXTEND_ZERO},
		{&type_builtin[TYPE_TAG_REAL], OP_SIZE_2, EXTEND_NONE}, {treal80, OP_SIZE_10, EXTEND_NONE},
		{&type_builtin[TYPE_TAG_UNKNOWN], -1, EXTEND_NATIVE},
	};
	for (auto &r : table) {
		// The unknown type has no operand size to compare, so its -1 is only a filler and the row
		// checks nothing but the extension.
		if (r.t->tag != TYPE_TAG_UNKNOWN) {
			EXPECT_EQ(slot_op_size(r.t), r.size) << (int)r.t->tag;
		}
		EXPECT_EQ(slot_reload_extension(r.t), r.reload) << (int)r.t->tag;
	}
	EXPECT_EQ(real_type_to_op_size(4), (unsigned)OP_SIZE_16);

	// Constants: the low part reduced by the extension, or a half of the
	// double-width value.
	const struct {
		// With `high` set, the constant is viewed as a sign-extended value twice `size` wide, and
		// `offset` picks the half: 0 for the lower, `size` for the upper. For -5 with OP_SIZE_4
		// the upper half at offset 4 is all ones, hence -1, while for 5 it is 0. With `high`
		// clear, EXTEND_ZERO cuts -2 to 0xfe for one byte, and EXTEND_SIGN leaves it at -2.
		unsigned size, ext;
		int32_t value;
		int64_t offset;
		bool high;
		int64_t want;
	} constants[] = {
		{OP_SIZE_1, EXTEND_ZERO, -2, 0, false, 0xfe},    {OP_SIZE_2, EXTEND_NATIVE, -2, 0, false, 0xfffe},
		{OP_SIZE_4, EXTEND_ZERO, -2, 0, false, 0xfffffffe}, {OP_SIZE_8, EXTEND_ZERO, -2, 0, false, -2},
		{OP_SIZE_1, EXTEND_SIGN, -2, 0, false, -2},      {OP_SIZE_1, EXTEND_NONE, -2, 0, false, -2},
		{OP_SIZE_4, EXTEND_NONE, 5, 0, true, 5},          {OP_SIZE_4, EXTEND_NONE, 5, 4, true, 0},
		{OP_SIZE_4, EXTEND_NONE, -5, 4, true, -1},        {OP_SIZE_2, EXTEND_NONE, -5, 2, true, -1},
	};
	for (auto &k : constants)
		EXPECT_EQ(get_constant(k.size, k.ext, slot_constant(k.value), k.offset, k.high), k.want) << k.value;

	cg_harness h;
	h.in_register(A, R_BX);
	h.in_register(B, R_SI);
	// The result may be built directly in A's own register only if A is not also a source. In the
	// next two checks A is an operand, so writing EBX early could destroy a value still to be
	// read, and the scratch register is returned instead. OUT lives in the frame, so it gets the
	// scratch register as well.
	EXPECT_EQ(gen_frame_target(&h.ctx, A, B, SLOT_NONE, R_AX), (unsigned)R_BX);
	EXPECT_EQ(gen_frame_target(&h.ctx, A, A, SLOT_NONE, R_AX), (unsigned)R_AX);
	EXPECT_EQ(gen_frame_target(&h.ctx, A, slot_constant(3), A, R_AX), (unsigned)R_AX);
	EXPECT_EQ(gen_frame_target(&h.ctx, OUT, SLOT_NONE, SLOT_NONE, R_DX), (unsigned)R_DX);
}

TEST(CgFrame, X87ConstantsMatchBytewise)
{
	cg_harness h;
	long double pi80, mzero80 = -0.0L;
	// The constant is taken from the processor because the match is on bytes: fldpi followed by a
	// ten-byte store gives exactly the pattern that the built-in load produces.
	asm("fldpi; fstpt %0" : "=m"(pi80));
	double one = 1, pi = M_PI, zero = 0, mzero = -0.0;
	float fzero = 0;
	// The index follows the order of the x87 constant loads: fld1 is 0, fldpi is 3 and fldz is 6.
	// -1 means that the value has to be read from the pool.
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_10, h.pool_constant(&pi80, 10)), 3);
	// -0.0 compares equal to 0.0, so a numeric match would pick fldz and lose the sign. Comparing
	// bytes keeps the two apart.
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_10, h.pool_constant(&mzero80, 10)), -1);
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_8, h.pool_constant(&one, 8)), 0);
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_8, h.pool_constant(&zero, 8)), 6);
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_8, h.pool_constant(&mzero, 8)), -1);
	// pi rounded to 64 bits is not the processor's pi: loading that would change results.
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_8, h.pool_constant(&pi, 8)), -1);
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_4, h.pool_constant(&fzero, 4)), 6);
	// A two-byte real finds no match even when its bits are all zero, unlike the four-byte zero
	// just above.
	EXPECT_EQ(x87_constant_index(&h.ctx, OP_SIZE_2, h.pool_constant(&fzero, 2)), -1);
}

// Loads of narrow slots with each extension, from the frame and from the
// allocator's register, into a register.
TEST(CgFrame, LoadsWithExtensions)
{
	// The values carry bits above the narrow widths, so a load that fails to cut them off is
	// noticed. 0x12345680 is negative as a byte (0x80) but positive as 16 bits (0x5680); 0x17f is
	// positive as a byte with a stray bit right above it.
	const uint32_t stored[] = {0x12345680, 0xffff7ffe, 0x0000017f};
	for_each_mask([&](const cg_mask &) {
		for (bool reg : {false, true})
			for (const struct type *t : {t8s, t16s, t32})
				for (unsigned ext : {EXTEND_ZERO, EXTEND_SIGN, EXTEND_NATIVE, EXTEND_NONE}) {
					cg_harness h;
					h.types[A] = t;
					if (reg)
						h.in_register(A, R_BX);
					unsigned size = (unsigned)slot_op_size(t), out;
					ASSERT_TRUE(gen_frame_load(&h.ctx, size, ext, A, 0, false, R_CX));
					ASSERT_TRUE(gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT, 0, R_CX));
					// Unlike gen_frame_load, this call chooses the register and reports it in
					// `out`. A slot held in EBX is answered with EBX itself, and EDI is used only
					// when the value has to come from the frame, so later code must read `out` and
					// not the register it offered.
					ASSERT_TRUE(gen_frame_get(&h.ctx, size, ext, A, R_DI, &out));
					EXPECT_EQ(out, reg ? (unsigned)R_BX : (unsigned)R_DI);
					ASSERT_TRUE(gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT + 1, 0, out));
					// The code is finished once and then entered again for each stored value, with
					// only the frame contents changing.
					h.finish();
					cg_frame f(h);
					for (uint32_t v : stored) {
						f[A] = v;
						ASSERT_TRUE(h.enter(f.fp).done());
						// For 0x12345680 and a one-byte slot, EXTEND_SIGN must give 0xffffff80 and
						// the other three 0x80. EXTEND_NONE is held to the same zero-filled result
						// as EXTEND_ZERO here.
						uint32_t mask = size == OP_SIZE_1 ? 0xff : size == OP_SIZE_2 ? 0xffff : 0xffffffff;
						uint32_t want = ext == EXTEND_SIGN ? (size == OP_SIZE_1   ? (uint32_t)(int8_t)v
										      : size == OP_SIZE_2 ? (uint32_t)(int16_t)v
													  : v)
										   : v & mask;
						EXPECT_EQ(f[OUT], want) << reg << " size " << size << " ext " << ext;
						EXPECT_EQ(f[OUT + 1], want) << reg << " size " << size << " ext " << ext;
					}
				}
	});
}

// Inline constants and the two halves of wide slots.
TEST(CgFrame, ConstantsAndPairs)
{
	cg_harness h;
	h.types[WIDE] = t64;
	for (int32_t k : {5, -5, 0, -1}) {
		cg_harness c;
		ASSERT_TRUE(gen_frame_load(&c.ctx, OP_SIZE_4, EXTEND_SIGN, slot_constant(k), 0, false, R_AX) &&
			    gen_frame_store(&c.ctx, OP_SIZE_4, OUT, 0, R_AX));
		// The pair is low half first: -5 must arrive as 0xfffffffb in ECX and 0xffffffff in EDX,
		// so that the two stores form a 64-bit -5.
		ASSERT_TRUE(gen_frame_load_2(&c.ctx, OP_SIZE_4, slot_constant(k), 0, R_CX, R_DX) &&
			    gen_frame_store_2(&c.ctx, OP_SIZE_4, WIDE, 0, R_CX, R_DX));
		// This reads the pair back from the frame rather than from a constant, and writes it 8
		// bytes further on, which is why the last check looks at WIDE + 2.
		ASSERT_TRUE(gen_frame_load_2(&c.ctx, OP_SIZE_4, WIDE, 0, R_SI, R_DI) &&
			    gen_frame_store_2(&c.ctx, OP_SIZE_4, WIDE, 8, R_SI, R_DI));
		cg_frame f(c);
		ASSERT_TRUE(c.run(f.fp).done());
		EXPECT_EQ((int32_t)f[OUT], k);
		EXPECT_EQ(f.get<int64_t>(WIDE), k);
		EXPECT_EQ(f.get<int64_t>(WIDE + 2), k);
	}
}

// Stores of registers and immediates, into the frame and into the
// allocator's register (written back when the code leaves).
TEST(CgFrame, Stores)
{
	for (bool reg : {false, true})
		for (const struct type *t : {t8s, t16s, t32}) {
			cg_harness h;
			h.types[A] = h.types[B] = t;
			if (reg)
				h.in_register(A, R_BX);
			unsigned size = (unsigned)slot_op_size(t);
			// Both source values are wider than the narrow slots, so the stores must drop the
			// excess: a one-byte slot keeps 0x0d of 0x8badf00d and 0xfe of 0x4321cafe.
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_CX, (int32_t)0x8badf00d));
			ASSERT_TRUE(gen_frame_store(&h.ctx, size, A, 0, R_CX));
			ASSERT_TRUE(gen_frame_store_imm(&h.ctx, size, B, 0, 0x4321cafe));
			// The first immediate is the low word and the second the high word, giving
			// 0xa0b0c0d001020304 when read as one 64-bit value.
			ASSERT_TRUE(gen_frame_store_imm_pair(&h.ctx, WIDE, 0x01020304, 0xa0b0c0d0));
			cg_frame f(h);
			ASSERT_TRUE(h.run(f.fp).done());
			uint32_t mask = size == OP_SIZE_1 ? 0xff : size == OP_SIZE_2 ? 0xffff : 0xffffffff;
			EXPECT_EQ(f[A] & mask, 0x8badf00d & mask);
			// The expected remainder relies on a new cg_frame filling each slot with 0xdead0000
			// plus its number. For A that is 0xdead000a, so a one-byte store must leave 0xdead00
			// in the upper three bytes.
			EXPECT_EQ(f[A] & ~mask, (0xdead0000 + A) & ~mask) << "bytes beyond the value are kept";
			EXPECT_EQ(f[B] & mask, 0x4321cafe & mask);
			EXPECT_EQ(f.get<uint64_t>(WIDE), 0xa0b0c0d001020304ull);
		}
	// Clearing a register-held slot clears its frame word too, even on a way
	// out that does not write registers back.
	cg_harness h;
	h.in_register(A, R_BX);
	ASSERT_TRUE(gen_frame_clear(&h.ctx, OP_SIZE_4, A));
	// Copying EBX to B before it is overwritten shows that the register was cleared too. The 7
	// loaded next makes a later write-back visible: A would then read 7 instead of 0.
	ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, B, 0, R_BX));
	ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 7));
	uint32_t e = alloc_escape_label(&h.ctx, h.code + 3, 0);
	get_exit_record(&h.ctx, h.code + 3, 0)->no_spill = 1;
	ASSERT_TRUE(gen_jmp(&h.ctx, e));
	cg_frame f(h);
	// EDX returns the bytecode position as a byte offset, so the exit at word 3 of the 16-bit code
	// reports 6.
	EXPECT_EQ(h.run(f.fp).edx, 6u);
	EXPECT_EQ(f[A], 0u) << "the register's 7 was not written back";
	EXPECT_EQ(f[B], 0u);
}

// ALU, unary and compare insns with a slot operand, and conditions stored
// into bool slots (in the frame, in EBX, in a register without a byte form).
TEST(CgFrame, SlotOperandsAndConditions)
{
	const struct {
		unsigned alu;
		uint32_t (*f)(uint32_t, uint32_t);
	} ops[] = {{ALU_ADD, [](uint32_t a, uint32_t b) { return a + b; }},
		   {ALU_SUB, [](uint32_t a, uint32_t b) { return a - b; }},
		   {ALU_AND, [](uint32_t a, uint32_t b) { return a & b; }},
		   {ALU_MUL, [](uint32_t a, uint32_t b) { return a * b; }}};
	const uint32_t vals[] = {0, 3, 0x80000000, 0xfffffffd};
	for_each_mask([&](const cg_mask &) {
		for (auto &o : ops)
			for (int src : {0, 1, 2}) { // frame, register, constant
				// 0 stands for a bool slot that stays in the frame. When the operand is the
				// register variant, EBX already belongs to B, so `bool_reg` is ignored and the
				// bool slot remains in the frame.
				for (unsigned bool_reg : {0u, (unsigned)R_BX, (unsigned)R_SI}) {
					cg_harness h;
					h.types[BOOL_OUT] = tbool;
					if (src == 1)
						h.in_register(B, R_BX);
					else if (bool_reg)
						h.in_register(BOOL_OUT, bool_reg);
					int32_t operand = src == 2 ? slot_constant(7) : B;
					ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, EXTEND_NONE, A, 0, false, R_AX));
					ASSERT_TRUE(gen_frame_load_op(&h.ctx, OP_SIZE_4, EXTEND_NONE, o.alu, 1, operand, 0, false, R_AX));
					ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, OUT, 0, R_AX));
					ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, EXTEND_NONE, A, 0, false, R_DX));
					// This compare has A on the left and is signed, while the one after it puts
					// the slot operand on the left and is tested with the unsigned COND_B. For A =
					// 0xfffffffd and B = 3 both hold: -3 < 3 signed, and 3 < 0xfffffffd unsigned.
					ASSERT_TRUE(gen_frame_cmp_set_cond(&h.ctx, OP_SIZE_4, EXTEND_NONE, operand, R_DX, COND_L,
									   BOOL_OUT));
					ASSERT_TRUE(gen_frame_load_cmp(&h.ctx, OP_SIZE_4, true, EXTEND_NONE, true, operand, 0, false,
								       R_DX));
					ASSERT_TRUE(gen_frame_set_cond(&h.ctx, COND_B, WIDE));
					h.finish();
					cg_frame f(h);
					for (uint32_t a : vals)
						for (uint32_t b : vals) {
							// WIDE has to start at 0 because the check reads its whole word.
							// BOOL_OUT needs no reset, since only its low byte is compared.
							f[A] = a, f[B] = b, f[WIDE] = 0;
							ASSERT_TRUE(h.enter(f.fp).done());
							uint32_t bv = src == 2 ? 7 : b;
							EXPECT_EQ(f[OUT], o.f(a, bv)) << o.alu << " src " << src;
							EXPECT_EQ(f[BOOL_OUT] & 0xff, (int32_t)a < (int32_t)bv ? 1u : 0u) << src << bool_reg;
							EXPECT_EQ(f[WIDE], bv < a ? 1u : 0u) << "swapped compare, src " << src;
						}
				}
			}
		// Against an immediate, and a bit scan of a slot.
		cg_harness h;
		h.types[BOOL_OUT] = tbool;
		ASSERT_TRUE(gen_frame_cmp_imm_set_cond(&h.ctx, OP_SIZE_4, A, 100, COND_G, BOOL_OUT));
		ASSERT_TRUE(gen_frame_load_op1(&h.ctx, OP_SIZE_4, ALU1_BSR, 0, A, R_CX));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, OUT, 0, R_CX));
		h.finish();
		cg_frame f(h);
		// Zero is left out because a bit scan of zero has no defined result, and neither has
		// __builtin_clz. 100 and 101 sit on either side of the greater-than test, and 0x40000 has
		// its top bit at 18.
		for (int32_t a : {-1000, 100, 101, 0x40000}) {
			f[A] = (uint32_t)a;
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(f[BOOL_OUT] & 0xff, a > 100 ? 1u : 0u);
			EXPECT_EQ(f[OUT], 31u - __builtin_clz((uint32_t)a));
		}
	});
	// An add or or of the constant 0 that needs no flags is nothing at all.
	cg_harness h;
	ASSERT_TRUE(gen_frame_load_op(&h.ctx, OP_SIZE_4, EXTEND_NONE, ALU_ADD, 0, slot_constant(0), 0, false, R_AX));
	ASSERT_TRUE(gen_frame_load_op(&h.ctx, OP_SIZE_4, EXTEND_NONE, ALU_OR, 0, slot_constant(0), 0, false, R_AX));
	EXPECT_EQ(h.ctx.insn_out_len, 0u);
	// The same addition with flags requested must be emitted: the value stays the same, but a
	// following condition depends on the flags it sets.
	ASSERT_TRUE(gen_frame_load_op(&h.ctx, OP_SIZE_4, EXTEND_NONE, ALU_ADD, 1, slot_constant(0), 0, false, R_AX));
	EXPECT_EQ(count_insns(h.ctx, INSN_ALU), 1u);
}

// Reals: pool constants and the x87 built-ins into x87 and vector
// registers, and x87 operations on frame slots.
TEST(CgFrame, RealsAndConstants)
{
	// These hide the slot numbers used by the other tests. The 64-bit reals need two slots each,
	// and the two 80-bit ones take 26..28 and 29..31.
	const int32_t A = 20, B = 22, OUT = 24, WIDE = 26; // reals take two or three slots
	for_each_mask([&](const cg_mask &) {
		cg_harness h;
		h.types[A] = h.types[B] = h.types[OUT] = treal64;
		h.types[WIDE] = treal80;
		h.types[WIDE + 3] = treal80;
		double two_and_half = 2.5, zero = 0;
		long double mzero = -0.0L, pi;
		asm("fldpi; fstpt %0" : "=m"(pi));
		int32_t k_two = h.pool_constant(&two_and_half, 8), k_zero = h.pool_constant(&zero, 8);
		int32_t k_mzero = h.pool_constant(&mzero, 10), k_pi = h.pool_constant(&pi, 10);
		// x87: ST0 = 2.5 (pool) + slot A; stored into OUT.
		ASSERT_TRUE(gen_frame_x87_op(&h.ctx, INSN_X87_FLD, OP_SIZE_8, 0, k_two, 0));
		ASSERT_TRUE(gen_frame_x87_op(&h.ctx, INSN_X87_ALU, OP_SIZE_8, X87_ALU_ADD, A, 0));
		ASSERT_TRUE(gen_frame_x87_store(&h.ctx, INSN_X87_FSTP, OP_SIZE_8, OUT, 0));
		// real80 pi (built in) twice, the top replaced by -0.0 from the pool.
		ASSERT_TRUE(gen_frame_x87_op(&h.ctx, INSN_X87_FLD, OP_SIZE_10, 0, k_pi, 0));
		ASSERT_TRUE(gen_frame_x87_op(&h.ctx, INSN_X87_FLD, OP_SIZE_10, 0, k_pi, 0));
		// Both pi loads are on the x87 stack at this point. The load into ST0 must replace the top
		// rather than push, leaving -0.0 above one pi for the stores below.
		ASSERT_TRUE(gen_load_raw(&h.ctx, OP_SIZE_10, EXTEND_NONE, R_BP, k_mzero, 0, false, R_ST(0)));
		// x87 can store 80 bits only with a popping instruction, so a raw store has to keep the
		// value on the stack by other means. If it were lost, the next FSTP would write pi into
		// WIDE and the sign check would fail.
		ASSERT_TRUE(gen_frame_store_raw(&h.ctx, OP_SIZE_10, R_BP, WIDE, 0, R_ST(0)));
		ASSERT_TRUE(gen_frame_fp_store(&h.ctx, INSN_X87_FSTP, OP_SIZE_10, WIDE));
		ASSERT_TRUE(gen_frame_fp_store(&h.ctx, INSN_X87_FSTP, OP_SIZE_10, WIDE + 3));
		EXPECT_EQ(count_insns(h.ctx, INSN_X87_FLD_CONST), 2u) << "pi is the processor's own";
		bool sse = cpu_test_feature(CPU_FEATURE_sse2);
		if (sse) {
			// +0.0 is made by a xor, 2.5 comes from the pool.
			ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_8, EXTEND_NONE, k_zero, 0, false, R_XMM(1)));
			ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_8, EXTEND_NONE, k_two, 0, false, R_XMM(2)));
			ASSERT_TRUE(gen_3address_fp_alu(&h.ctx, OP_SIZE_8, FP_ALU_ADD, R_XMM(3), R_XMM(1), R_XMM(2)));
			ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_8, B, 0, R_XMM(3)));
		}
		cg_frame f(h);
		f.set<double>(A, 1.25);
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(f.get<double>(OUT), 3.75);
		long double w, p;
		// Ten bytes are copied because that is all an 80-bit store writes; a long double in memory
		// is larger, and the rest is padding.
		memcpy(&w, f.fp + WIDE, 10);
		memcpy(&p, f.fp + WIDE + 3, 10);
		EXPECT_TRUE(w == 0 && std::signbit(w));
		EXPECT_EQ(memcmp(&p, &pi, 10), 0);
		if (sse) {
			EXPECT_EQ(f.get<double>(B), 2.5);
		}
	});
}

// Register-held slots written to the frame and loaded back.
TEST(CgFrame, SpillAndUnspill)
{
	cg_harness h;
	h.types[A] = t16s;
	h.in_register(A, R_BX);
	ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 0x1234fffe) && spill_slot(&h.ctx, A, false));
	// The frame word is changed behind the register's back, so EBX can hold 0x7001 only if the
	// unspill really reads memory. OUT then receives all 32 bits, which shows that the old 0x1234
	// upper half is gone.
	ASSERT_TRUE(gen_frame_store_imm_raw(&h.ctx, OP_SIZE_2, A, 0, 0x7001) && unspill_slot(&h.ctx, A, false));
	ASSERT_TRUE(gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT, 0, R_BX));
	// With the last argument true the whole register is written although the slot's type is 16
	// bits wide. A starts at 0, so the 0x5555 half can come only from this spill.
	ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 0x5555aaaa) && spill_slot(&h.ctx, A, true));
	// The offset is in bytes, so B plus 4 is the address of the next slot, B + 1.
	ASSERT_TRUE(gen_frame_address(&h.ctx, B, 4, R_CX) && gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, B, 0, R_CX));
	ASSERT_TRUE(gen_load_function_field(&h.ctx, R_DX, DATA_PAYLOAD_OFFSET + offsetof(data_function, frame_slots)));
	ASSERT_TRUE(gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, BOOL_OUT, 0, R_DX));
	// A way out that leaves the register where it is.
	uint32_t e = alloc_escape_label(&h.ctx, h.code + 1, 0);
	// Without this flag the exit would write EBX to A itself and blur what the explicit spills
	// did.
	get_exit_record(&h.ctx, h.code + 1, 0)->no_spill = 1;
	ASSERT_TRUE(gen_jmp(&h.ctx, e));
	cg_frame f(h);
	f[A] = 0;
	ASSERT_EQ(h.run(f.fp).edx, 2u);
	EXPECT_EQ(f[OUT], 0x7001u) << "reloaded 16 bits";
	EXPECT_EQ(f[A], 0x5555aaaau) << "widened spill";
	EXPECT_EQ(f[B], (uint32_t)(uintptr_t)(f.fp + B + 1));
	EXPECT_EQ(f[BOOL_OUT], cg_harness::SLOTS + FRAME_HEADER_SLOTS);
}

void load_slot_0()
{
	cg_harness h;
	gen_frame_load(&h.ctx, OP_SIZE_4, EXTEND_NONE, 0, 0, false, R_AX);
}
// SLOTS is 40 and slots are numbered from 0, so this is the first number beyond the frame.
void store_past_the_frame()
{
	cg_harness h;
	gen_frame_store(&h.ctx, OP_SIZE_4, cg_harness::SLOTS, 0, R_AX);
}
// A slot held in a register has no second word to address, so a non-zero offset must be refused
// rather than silently read the wrong place.
void register_slot_with_offset()
{
	cg_harness h;
	h.in_register(A, R_BX);
	gen_frame_load(&h.ctx, OP_SIZE_4, EXTEND_NONE, A, 4, false, R_AX);
}
void invalid_extension()
{
	cg_harness h;
	gen_load_raw(&h.ctx, OP_SIZE_4, 4, R_BP, A, 0, false, R_AX);
}

TEST(CgFrameDeath, MalformedRequests)
{
	// The threadsafe style runs the test binary again for each death test, so the child does not
	// inherit threads or state from the earlier tests. Each helper builds its own harness inside
	// that child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(load_slot_0(), ::testing::ExitedWithCode(127), "gen_frame_load: invalid slot: 0 >= 40");
	EXPECT_EXIT(store_past_the_frame(), ::testing::ExitedWithCode(127), "gen_frame_store: invalid slot: 40 >= 40");
	EXPECT_EXIT(register_slot_with_offset(), ::testing::ExitedWithCode(127), "gen_frame_load: offset is non-zero: 4");
	EXPECT_EXIT(invalid_extension(), ::testing::ExitedWithCode(127), "gen_load_raw: invalid extension 4");
	// Offset 2 is neither the lower half (0) nor the upper half (4) of a constant split into
	// four-byte parts.
	EXPECT_EXIT(get_constant(OP_SIZE_4, EXTEND_NONE, slot_constant(1), 2, true), ::testing::ExitedWithCode(127),
		    "get_constant: invalid offset 2");
	EXPECT_EXIT(real_type_to_op_size(5), ::testing::ExitedWithCode(127), "real_type_to_op_size: invalid type 5");
}

} // namespace
