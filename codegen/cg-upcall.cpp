// Upcall framing (register-held slots written back before a runtime call and
// reloaded after it), block copies and clears, and value-range claims.
#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"
#include "data/object.h"
#include "data/type.h"
#include "os/asm.h"

// Opens the bracket that gen_upcall_end closes. The offset and argument count are kept in the
// context, with -1 in both meaning that no upcall is open, so brackets cannot nest. With save
// false the registers are left as they are and nothing is written back.
bool gen_upcall_start(cg_context *ctx, int32_t offset, int args, bool save)
{
	if (ctx->upcall_args != -1 || ctx->upcall_offset != -1)
		internal(file_line, "gen_upcall_start: gen_upcall_end not called");
	ctx->upcall_offset = offset;
	// Kept in 8 bits, and gen_upcall_end compares it with a plain int, so a count has to fit in an
	// int8_t to match there.
	ctx->upcall_args = (int8_t)args;
	if (!save)
		return true;
	return spill_slots_list(ctx, ctx->spill_slots, ctx->n_spill_slots, true) && spill_x87(ctx);
}

// Takes the same offset and args as the opening call and stops on a mismatch, before any reload is
// emitted. When a reload fails it returns with the bracket still marked open.
bool gen_upcall_end(cg_context *ctx, int32_t offset, int args, bool restore)
{
	if (ctx->upcall_args != args)
		internal(file_line, "gen_upcall_end: gen_upcall_start args mismatch: %d != %d", ctx->upcall_args, args);
	if (ctx->upcall_offset != offset)
		internal(file_line, "gen_upcall_end: gen_upcall_start offset mismatch: %d != %d", (int)ctx->upcall_offset,
			 (int)offset);
	// The reverse of the order in gen_upcall_start: the x87 values were written last and come back
	// first.
	if (restore && (!unspill_x87(ctx) || !unspill_slots_list(ctx, ctx->spill_slots, ctx->n_spill_slots, true)))
		return false;
	ctx->upcall_offset = -1;
	ctx->upcall_args = -1;
	return true;
}

bool spill_slots_list(cg_context *ctx, const uint32_t *slots, size_t n, bool widen)
{
	for (size_t i = 0; i < n; i++)
		if (!spill_slot(ctx, (int32_t)slots[i], widen))
			return false;
	return true;
}

bool unspill_slots_list(cg_context *ctx, const uint32_t *slots, size_t n, bool widen)
{
	for (size_t i = 0; i < n; i++)
		if (!unspill_slot(ctx, (int32_t)slots[i], widen))
			return false;
	return true;
}

// The slots held in a register other than the x87 stack, into slot_scratch.
static size_t collect_register_slots(cg_context *ctx)
{
	// Slot 0 is left out, as gen_claim_range also refuses it. The list overwrites whatever
	// slot_scratch held, so spill_all and unspill_all each build it afresh, and it is good only
	// until the next collection.
	size_t n = 0;
	uint32_t end = cg_frame_slots(ctx);
	for (uint32_t s = 1; s < end; s++)
		if (slot_is_register(ctx, (int32_t)s) && !reg_is_x87(slot_register(ctx, (int32_t)s)))
			ctx->slot_scratch[n++] = s;
	return n;
}

bool spill_all(cg_context *ctx)
{
	// The collecting call is an argument, so slot_scratch is filled before spill_slots_list reads
	// it. Unlike the upcall pair, this one passes widen as false.
	return spill_slots_list(ctx, ctx->slot_scratch, collect_register_slots(ctx), false);
}

bool unspill_all(cg_context *ctx)
{
	return unspill_slots_list(ctx, ctx->slot_scratch, collect_register_slots(ctx), false);
}

// Each store pops the top, which is the next slot of the list.
bool spill_x87(cg_context *ctx)
{
	for (size_t i = 0; i < ctx->n_x87_slots; i++) {
		int32_t s = (int32_t)ctx->x87_slots[i];
		unsigned size = (unsigned)slot_op_size(get_slot_type(ctx, s));
		if (!gen_address(ctx, R_BP, 4 * (int64_t)s, ADDR_PURPOSE_STORE, size) ||
		    !gen_insn(ctx, INSN_X87_FSTP, size, 0, 0) || !gen_address_offset(ctx))
			return false;
	}
	return true;
}

bool unspill_x87(cg_context *ctx)
{
	// Loaded from the last slot to the first, since each FLD pushes: with three slots the order is
	// 2, 1, 0, which leaves x87_slots[0] on top again, where spill_x87 expects it.
	for (size_t i = ctx->n_x87_slots; i--;) {
		int32_t s = (int32_t)ctx->x87_slots[i];
		unsigned size = (unsigned)slot_op_size(get_slot_type(ctx, s));
		if (!gen_address(ctx, R_BP, 4 * (int64_t)s, ADDR_PURPOSE_LOAD, size) ||
		    !gen_insn(ctx, INSN_X87_FLD, size, 0, 0) || !gen_address_offset(ctx))
			return false;
	}
	return true;
}

static bool gen_eax_address(cg_context *ctx, unsigned base, int64_t offset)
{
	return gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, base, offset, 0);
}

// Copies size bytes, inline in vector and word moves or through the
// runtime's copy. Either base may be any general register, EAX included, and
// both may be the same register. It clobbers XMM0 and EAX, or when EAX is a
// base ECX or else EDX, and on the call-out path what a call clobbers.
bool gen_memcpy_raw(cg_context *ctx, unsigned dest_base, int64_t dest_offset, unsigned src_base, int64_t src_offset,
		    size_t size, size_t align)
{
	// Nothing is emitted for an empty copy, so no register is clobbered either.
	if (!size)
		return true;
	bool avx512 = cpu_test_feature(CPU_FEATURE_avx512);
	bool avx = cpu_test_feature(CPU_FEATURE_avx) || cpu_test_feature(CPU_FEATURE_avx512vl) ||
		   cpu_test_feature(CPU_FEATURE_avx10);
	bool sse = cpu_test_feature(CPU_FEATURE_sse);
	size_t widest = avx512 ? 64 : cpu_test_feature(CPU_FEATURE_avx) ? 32 : sse ? 16 : 4;
	// The limit is eight moves of the widest kind. With 16-byte moves, 143 bytes still go inline
	// (143 / 16 = 8) and 144 bytes take the call; with 4-byte moves the call starts at 36 bytes.
	if (size > 16 && size / widest > 8) {
		if (!gen_upcall_start(ctx, UPCALL_OFFSET_MEMCPY, 3, true))
			return false;
		// The arguments are formed in EAX: a base in EAX is used first.
		if (src_base == R_AX) {
			if (!gen_eax_address(ctx, src_base, src_offset) || !gen_upcall_argument(ctx, 1))
				return false;
			// EAX now holds the source address instead of the base, so the destination is reached
			// by the difference. With source offset 16 and destination offset 40, EAX is base + 16
			// and adding 24 gives base + 40.
			if (dest_base == R_AX)
				dest_offset -= src_offset;
		}
		if (!gen_eax_address(ctx, dest_base, dest_offset) || !gen_upcall_argument(ctx, 0))
			return false;
		if (src_base != R_AX && (!gen_eax_address(ctx, src_base, src_offset) || !gen_upcall_argument(ctx, 1)))
			return false;
		return gen_load_constant(ctx, R_AX, (int32_t)size) && gen_upcall_argument(ctx, 2) &&
		       gen_upcall(ctx, UPCALL_OFFSET_MEMCPY, 3, true);
	}
	// The word moves need a byte-addressable register that is neither base.
	unsigned gpr = R_AX;
	if (src_base == R_AX || dest_base == R_AX)
		gpr = src_base != R_CX && dest_base != R_CX ? R_CX : R_DX;
	bool wide = false;
	// Takes the widest move that still fits the rest, so no byte past size is read or written: 23
	// bytes with SSE go as 16, 4, 2 and 1.
	for (size_t done = 0; done < size;) {
		size_t rest = size - done;
		unsigned log2;
		if (rest >= 64 && avx512)
			log2 = 6;
		else if (rest >= 32 && avx)
			log2 = 5;
		else if (rest >= 16 && sse)
			log2 = 4;
		else
			log2 = rest >= 4 ? 2 : rest >= 2 ? 1 : 0;
		size_t chunk = (size_t)1 << log2;
		unsigned size_code = log2;
		unsigned reg = log2 >= 4 ? R_XMM(0) : gpr;
		// Set for a vector move wider than the promised alignment: a 16-byte move gets 1 with
		// align 8 and 0 with align 16. The load and the store share it, so align must hold for
		// both addresses.
		unsigned aux = log2 >= 4 && align < chunk ? 1 : 0;
		wide |= log2 >= 5;
		if (!gen_address(ctx, src_base, src_offset, ADDR_PURPOSE_LOAD, size_code) ||
		    !gen_insn(ctx, INSN_MOV, size_code, aux, 0) || !gen_one(ctx, (uint8_t)reg) || !gen_address_offset(ctx))
			return false;
		if (!gen_address(ctx, dest_base, dest_offset, ADDR_PURPOSE_STORE, size_code) ||
		    !gen_insn(ctx, INSN_MOV, size_code, aux, 0) || !gen_address_offset(ctx) || !gen_one(ctx, (uint8_t)reg))
			return false;
		src_offset += chunk;
		dest_offset += chunk;
		done += chunk;
	}
	// Needed only if a 32- or 64-byte move was emitted; a copy of 16-byte and smaller moves leaves
	// the upper halves as they were.
	return !wide || gen_insn(ctx, INSN_VZEROUPPER, 0, 0, 0);
}

// The align argument matters only for types that end up in gen_memcpy_raw. The x87 route pushes
// one value and pops it again, so the stack depth is unchanged afterwards, but one x87 register
// must be free during the copy.
bool gen_copy_value(cg_context *ctx, const struct type *t, unsigned dest_base, int64_t dest_offset, unsigned src_base,
		    int64_t src_offset, size_t align)
{
	// A real is written whole (by the x87 or SSE store of its result) and
	// read whole: a copy in words would read the bytes of one store with
	// several loads, and leave several stores for one load to wait for.
	// Through the x87 stack, an 8-byte real moves as a 64-bit integer:
	// FILD and FISTP keep every bit pattern, FLD of a signalling NaN would not.
	unsigned opcode_load = 0, opcode_store = 0, size = 0;
	if (t->tag == TYPE_TAG_REAL + 3) {
		opcode_load = INSN_X87_FLD;
		opcode_store = INSN_X87_FSTP;
		// Ten bytes are moved whatever t->size says, so any padding after them in the destination
		// keeps its old content.
		size = OP_SIZE_10;
	} else if (t->tag == TYPE_TAG_REAL + 2) {
		if (cpu_test_feature(CPU_FEATURE_sse2))
			return gen_address(ctx, src_base, src_offset, ADDR_PURPOSE_LOAD, OP_SIZE_8) &&
			       gen_insn(ctx, INSN_MOV, OP_SIZE_8, 0, 0) && gen_one(ctx, R_XMM(0)) &&
			       gen_address_offset(ctx) &&
			       gen_address(ctx, dest_base, dest_offset, ADDR_PURPOSE_STORE, OP_SIZE_8) &&
			       gen_insn(ctx, INSN_MOV, OP_SIZE_8, 0, 0) && gen_address_offset(ctx) && gen_one(ctx, R_XMM(0));
		opcode_load = INSN_X87_FILD;
		opcode_store = INSN_X87_FISTP;
		size = OP_SIZE_8;
	} else {
		return gen_memcpy_raw(ctx, dest_base, dest_offset, src_base, src_offset, t->size, align);
	}
	// A load names its destination before the memory operand and a store names it after, so
	// gen_address_offset directly follows gen_insn here, where the x87 register is implied.
	return gen_address(ctx, src_base, src_offset, ADDR_PURPOSE_LOAD, size) &&
	       gen_insn(ctx, opcode_load, size, 0, 0) && gen_address_offset(ctx) &&
	       gen_address(ctx, dest_base, dest_offset, ADDR_PURPOSE_STORE, size) &&
	       gen_insn(ctx, opcode_store, size, 0, 0) && gen_address_offset(ctx);
}

bool gen_copy_to_slot(cg_context *ctx, int32_t slot, unsigned base, int64_t offset)
{
	const struct type *t = get_slot_type(ctx, slot);
	// A slot held in a register is loaded straight into it; its frame memory is not touched and
	// stays stale until a spill.
	if (slot_is_register(ctx, slot))
		return gen_load_raw(ctx, (unsigned)slot_op_size(t), EXTEND_NONE, base, 0, offset, false,
				    slot_register(ctx, slot));
	return gen_copy_value(ctx, t, R_BP, 4 * (int64_t)slot, base, offset, t->align);
}

bool gen_copy_from_slot(cg_context *ctx, unsigned base, int64_t offset, int32_t slot)
{
	const struct type *t = get_slot_type(ctx, slot);
	if (slot_is_register(ctx, slot))
		return gen_frame_store_raw(ctx, (unsigned)slot_op_size(t), base, 0, offset, slot_register(ctx, slot));
	return gen_copy_value(ctx, t, base, offset, R_BP, 4 * (int64_t)slot, t->align);
}

// The type is taken from src alone, so dest must be a slot of the same size and kind.
bool gen_copy_slot(cg_context *ctx, int32_t dest, int32_t src)
{
	if (dest == src)
		return true;
	const struct type *t = get_slot_type(ctx, src);
	unsigned size = (unsigned)slot_op_size(t);
	bool dr = slot_is_register(ctx, dest), sr = slot_is_register(ctx, src);
	if (dr && sr) {
		unsigned d = slot_register(ctx, dest);
		// General registers are copied as a full 32 bits even for a 1- or 2-byte value, which
		// avoids a partial write of the destination; an XMM register is copied with the value's
		// own size.
		return gen_mov(ctx, reg_is_xmm(d) ? size : OP_SIZE_4, d, slot_register(ctx, src));
	}
	if (dr)
		return gen_frame_load(ctx, size, EXTEND_NONE, src, 0, false, slot_register(ctx, dest));
	if (sr)
		return gen_frame_store(ctx, size, dest, 0, slot_register(ctx, src));
	// Slots lie at multiples of 4 from the frame base, so even a type of alignment 1 can be given
	// as aligned to 4.
	return gen_copy_value(ctx, t, R_BP, 4 * (int64_t)dest, R_BP, 4 * (int64_t)src, t->align <= 4 ? 4 : t->align);
}

// Clears count words of 4 bytes. The value align_base + offset serves only to work out alignment,
// while the stores address base + offset. Up to 32 words go inline, where base must not be EAX,
// because EAX is zeroed before the first address is used; the call path forms the address in EAX
// first.
bool gen_clear_words(cg_context *ctx, int64_t align_base, unsigned base, int64_t offset, size_t count)
{
	if (count > 32) {
		return gen_upcall_start(ctx, UPCALL_OFFSET_CLEAR, 2, true) && gen_eax_address(ctx, base, offset) &&
		       gen_upcall_argument(ctx, 0) && gen_load_constant(ctx, R_AX, (int32_t)(4 * count)) &&
		       gen_upcall_argument(ctx, 1) && gen_upcall(ctx, UPCALL_OFFSET_CLEAR, 2, true);
	}
	if (!count)
		return true;
	if (!gen_load_constant(ctx, R_AX, 0))
		return false;
	int64_t total = 4 * (int64_t)count;
	for (int64_t done = 0; done < total;) {
		int64_t width = total - done < 4 ? total - done : 4;
		int64_t at = align_base + offset + done;
		// Zero is a multiple of every width but has no lowest set bit, so it skips the test and
		// keeps the full width.
		if (at) {
			// The lowest set bit is the largest power of two dividing the position. Two words from
			// position 6 are cleared as 2 bytes at 6, 4 at 8 and 2 at 12.
			int64_t low = at & -at;
			if (low < width)
				width = low;
		}
		// A width of 3, left when three bytes remain at an aligned position, is rounded down to 2,
		// and the next round clears the last byte.
		unsigned log2 = width >= 4 ? 2 : width >= 2 ? 1 : 0;
		if (!gen_address(ctx, base, offset + done, ADDR_PURPOSE_STORE, log2) ||
		    !gen_insn(ctx, INSN_MOV, log2, 0, 0) || !gen_address_offset(ctx) || !gen_one(ctx, R_AX))
			return false;
		done += (int64_t)1 << log2;
	}
	return true;
}

static bool gen_range_args(cg_context *ctx, int64_t low, int64_t high)
{
	return gen_one(ctx, ARG_IMM) && gen_eight(ctx, low) && gen_one(ctx, ARG_IMM) && gen_eight(ctx, high);
}

// Attaches the bounds low and high to reg and also to the slot's own home, be it another register
// or frame memory, so that both places holding the value carry the same claim.
bool gen_claim_range(cg_context *ctx, unsigned size, int32_t slot, unsigned reg, int64_t low, int64_t high)
{
	uint32_t n = cg_frame_slots(ctx);
	if (slot < 1 || (uint32_t)slot >= n)
		internal(file_line, "gen_claim_range: invalid slot: %lu >= %lu", (unsigned long)(uint32_t)slot,
			 (unsigned long)n);
	// A general register holds at most 4 bytes, so the register operands are capped, while the
	// memory operand below keeps the full size.
	unsigned capped = size < OP_SIZE_4 ? size : OP_SIZE_4;
	if (!gen_insn(ctx, INSN_SKIP, capped, 0, 0) || !gen_one(ctx, (uint8_t)reg) || !gen_range_args(ctx, low, high))
		return false;
	if (slot_is_register(ctx, slot)) {
		unsigned r = slot_register(ctx, slot);
		// When the slot lives in reg itself, the first claim already covers it.
		return r == reg || (gen_insn(ctx, INSN_SKIP, capped, 0, 0) && gen_one(ctx, (uint8_t)r) &&
				    gen_range_args(ctx, low, high));
	}
	return gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, size) && gen_insn(ctx, INSN_SKIP, size, 0, 0) &&
	       gen_address_offset(ctx) && gen_range_args(ctx, low, high);
}
