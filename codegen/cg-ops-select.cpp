// Selects: one of two values by a bool (0 false, anything else true), the
// second when it is true. Flat values move with a conditional move, an SSE
// blend or two branches; constants are computed without a branch; pointers
// are taken with their ownership and the operand not chosen may be released.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/type.h"
#include "os/asm.h"

#define SELECT_CMOV  0x01
#define SELECT_BLEND 0x08

// How a flat value of type t is selected, and the log2 of the operand size
// it is moved in (bytes as 16-bit words), -1 for a size no move takes.
static unsigned select_strategy(const struct type *t, int *log2_size)
{
	uint32_t size = t->size;
	if (!size || (size & (size - 1))) {
		*log2_size = -1;
		return 0;
	}
	int e = __builtin_ctz(size);
	*log2_size = e ? e : 1;
	if (size > 64)
		return 0;
	unsigned s = 0;
	unsigned tag = t->tag;
	bool real = TYPE_TAG_IS_REAL(tag);
	bool plain = tag <= 11 || tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION || tag == TYPE_TAG_FLAT_RECORD ||
		     tag == TYPE_TAG_FLAT_ARRAY;
	if (cpu_test_feature(CPU_FEATURE_cmov) && plain && size <= 4)
		s |= SELECT_CMOV;
	bool sse_real = (tag == TYPE_TAG_REAL + 1 && cpu_test_feature(CPU_FEATURE_sse)) ||
			(tag == TYPE_TAG_REAL + 2 && cpu_test_feature(CPU_FEATURE_sse2));
	if (cpu_test_feature(CPU_FEATURE_sse41) && real && sse_real && size <= 4)
		s |= SELECT_BLEND;
	return s;
}

bool gen_select_flat(cg_context *ctx, int32_t cond, int32_t a, int32_t b, int32_t dst)
{
	const struct type *t = get_slot_type(ctx, dst);
	unsigned c = COND_NE;
	uint32_t l1 = alloc_label(ctx), l2 = 0;
	if (!l1)
		return false;
	// The slot that already holds its value is the one the jump keeps.
	if (dst == a) {
		a = b;
		b = dst;
		c = COND_E;
	}
	if (dst != b && !(l2 = alloc_label(ctx)))
		return false;
	int e;
	unsigned s = select_strategy(t, &e);
	int r;
	if (!gen_test_bool(ctx, cond, s & SELECT_BLEND, &r))
		return false;
	unsigned size = (unsigned)e;
	if (s & SELECT_CMOV) {
		if (r >= 0 && !(gen_insn(ctx, INSN_TEST, OP_SIZE_1, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)r) &&
				 gen_one(ctx, (uint8_t)r)))
			return false;
		// Bytes move zero-extended in whole registers: there is no byte
		// CMOV, and a word load would read a byte past the byte store
		// that wrote the value.
		bool bytes = t->size == 1;
		unsigned load_size = bytes ? OP_SIZE_1 : size, extend = bytes ? EXTEND_ZERO : EXTEND_NONE;
		unsigned x, ra = 0, d = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_CX);
		if (!gen_frame_get(ctx, load_size, extend, b, R_CX, &x) || !gen_mov(ctx, OP_SIZE_4, d, x))
			return false;
		bool a_reg = bytes || slot_is_register(ctx, a);
		if (a_reg && !gen_frame_get(ctx, load_size, extend, a, R_DX, &ra))
			return false;
		if (!gen_insn(ctx, INSN_CMOV, bytes ? OP_SIZE_4 : size, c ^ 1, 0) || !gen_one(ctx, (uint8_t)d) ||
		    !gen_one(ctx, (uint8_t)d))
			return false;
		if (a_reg) {
			if (!gen_one(ctx, (uint8_t)ra))
				return false;
		} else if (!gen_address(ctx, R_BP, 4 * (int64_t)a, ADDR_PURPOSE_LOAD, size) || !gen_address_offset(ctx)) {
			return false;
		}
		return gen_frame_store(ctx, load_size, dst, 0, d);
	}
	if (s & SELECT_BLEND) {
		int32_t first = a, second = b;
		if (c == COND_E) {
			first = b;
			second = a;
		}
		unsigned x, y, d, m;
		// Any non-zero byte is true: negated, the zero-extended bool has its
		// sign bit set exactly when it is true.
		if (!gen_extend(ctx, OP_SIZE_1, EXTEND_ZERO, R_AX, (unsigned)r) ||
		    !gen_3address_alu1(ctx, OP_SIZE_4, ALU1_NEG, R_AX, R_AX, 0))
			return false;
		if (!cpu_test_feature(CPU_FEATURE_avx512vl) && !cpu_test_feature(CPU_FEATURE_avx10)) {
			// The blend reads each element's sign bit.
			m = R_XMM(0);
			if (!gen_mov(ctx, OP_SIZE_4, m, R_AX) ||
			    !gen_frame_get(ctx, size, EXTEND_NONE, first, R_XMM(1), &x) ||
			    !gen_frame_get(ctx, size, EXTEND_NONE, second, R_XMM(2), &y))
				return false;
			d = gen_frame_target(ctx, dst, SLOT_NONE, second, R_XMM(1));
			if (!cpu_test_feature(CPU_FEATURE_avx) && x != d) {
				if (!gen_mov(ctx, size, d, x))
					return false;
				x = d;
			}
		} else {
			// The mask blend reads bit 0: the sign spread over the word.
			m = R_K(1);
			if (!gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SAR, R_AX, R_AX, 31, 0) ||
			    !gen_mov(ctx, OP_SIZE_2, m, R_AX) ||
			    !gen_frame_get(ctx, size, EXTEND_NONE, first, R_XMM(1), &x) ||
			    !gen_frame_get(ctx, size, EXTEND_NONE, second, R_XMM(0), &y))
				return false;
			d = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(1));
		}
		return gen_insn(ctx, INSN_SSE_BLEND, size, 0, 0) && gen_one(ctx, (uint8_t)d) && gen_one(ctx, (uint8_t)x) &&
		       gen_one(ctx, (uint8_t)m) && gen_one(ctx, (uint8_t)y) && gen_frame_store(ctx, size, dst, 0, d);
	}
	bool ok = r >= 0 ? gen_test_jmp(ctx, OP_SIZE_1, (unsigned)r, c, l1) : gen_jmp_cond(ctx, OP_SIZE_1, c, l1);
	if (!ok || !gen_copy_slot(ctx, dst, a))
		return false;
	if (dst == b)
		return gen_label(ctx, l1);
	return gen_jmp(ctx, l2) && gen_label(ctx, l1) && gen_copy_slot(ctx, dst, b) && gen_label(ctx, l2);
}

bool gen_select_const(cg_context *ctx, unsigned size, int32_t cond, uint32_t const_false, uint32_t const_true,
		      int32_t dst)
{
	bool wide = size == OP_SIZE_8;
	unsigned ws = wide ? OP_SIZE_4 : size;
	unsigned d = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_AX), c;
	if (!gen_frame_get(ctx, OP_SIZE_1, EXTEND_ZERO, cond, d, &c))
		return false;
	// Any non-zero byte is true: negated, the zero-extended bool has its
	// sign bit set exactly when it is true.
	if (!gen_3address_alu1(ctx, OP_SIZE_4, ALU1_NEG, d, c, 0))
		return false;
	if (const_false == 0 && const_true == 1) {
		if (!gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SHR, d, d, 31, 0))
			return false;
	} else {
		// 0 or all ones, then the bits where the constants differ, then the
		// false constant's.
		uint32_t diff = const_false ^ const_true;
		if (!gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SAR, d, d, 31, 0))
			return false;
		if (diff != 0xffffffffu && !gen_3address_alu_imm(ctx, ws, ALU_AND, d, d, (int32_t)diff, 0))
			return false;
		if (const_false && !gen_3address_alu_imm(ctx, ws, ALU_XOR, d, d, (int32_t)const_false, 0))
			return false;
	}
	if (!wide)
		return gen_frame_store(ctx, ws, dst, 0, d);
	return gen_insn(ctx, INSN_CWD, OP_SIZE_4, 0, 0) && gen_one(ctx, R_DX) && gen_one(ctx, R_AX) &&
	       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, d, R_DX);
}

bool gen_select_ptr(cg_context *ctx, int32_t cond, int32_t a, int32_t b, int32_t dst, unsigned flags)
{
	uint32_t l1 = alloc_label(ctx), l2 = alloc_label(ctx);
	if (!l1 || !l2)
		return false;
	int r;
	if (!gen_test_bool(ctx, cond, false, &r))
		return false;
	if (!(r >= 0 ? gen_test_jmp(ctx, OP_SIZE_1, (unsigned)r, COND_NE, l1) : gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, l1)))
		return false;
	if (!gen_take_pointer(ctx, a, flags & 0x04, R_SI) || ((flags & 0x08) && !gen_dereference(ctx, b, true)) ||
	    !gen_jmp(ctx, l2) || !gen_label(ctx, l1))
		return false;
	flag_cache_forget(ctx, a);
	flag_cache_forget(ctx, b);
	if (((flags & 0x04) && !gen_dereference(ctx, a, true)) || !gen_take_pointer(ctx, b, flags & 0x08, R_SI) ||
	    !gen_label(ctx, l2))
		return false;
	flag_cache_forget(ctx, a);
	flag_cache_forget(ctx, b);
	return gen_pointer_store(ctx, dst, R_SI, false, false);
}
