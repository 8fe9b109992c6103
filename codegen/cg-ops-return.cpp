// OPCODE_RETURN in generated code: the values go into the result slots that
// the caller's call instruction names, EBP moves up to the caller's frame and
// control jumps to the caller's entry after the call. Up to eight moved values
// may travel in registers, which the caller's landing code stores.
#include <cstddef>

#include "codegen/c1-x86.h"
#include "codegen/cg-code.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/cg-ra.h"
#include "codegen/codegen.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "exec/upcall.h"

namespace {

const int64_t function_codegen = DATA_PAYLOAD_OFFSET + offsetof(data_function, codegen);
const int64_t function_code = DATA_PAYLOAD_OFFSET + offsetof(data_function, code);
// Entry k of the caller's codegen data belongs to checkpoint number 32 + 4k.
const int64_t entries_base = DATA_PAYLOAD_OFFSET + offsetof(data_codegen, entries) - CHECKPOINT_FIRST;

// mov [ebp + edi * 4 + offset], src: the caller's result slot.
bool store_result(cg_context *ctx, unsigned size, int64_t offset, unsigned src)
{
	return gen_insn(ctx, INSN_MOV, size, 0, 0) && gen_one(ctx, ARG_ADDRESS_2_4) && gen_one(ctx, R_BP) &&
	       gen_one(ctx, R_DI) && gen_eight(ctx, offset) && gen_one(ctx, (uint8_t)src);
}

// jmp [base + index + displacement]; aux 1 says the return registers are live.
bool gen_jump_to_entry(cg_context *ctx, unsigned base, unsigned index, int64_t displacement, unsigned aux)
{
	return gen_insn(ctx, INSN_JMP_INDIRECT, OP_SIZE_4, aux, 0) && gen_one(ctx, ARG_ADDRESS_2) &&
	       gen_one(ctx, (uint8_t)base) && gen_one(ctx, (uint8_t)index) && gen_eight(ctx, displacement);
}

// ESI = the caller's result flat mask: its code + this frame's return_ip
// (EDX = the caller's function_data on entry).
bool gen_result_list_address(cg_context *ctx)
{
	return gen_load_at(ctx, OP_SIZE_4, R_AX, R_BP, -16) && gen_load_at(ctx, OP_SIZE_4, R_DX, R_DX, function_code) &&
	       gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_SI, R_DX, R_AX, 0);
}

// The values into their registers, and on into the caller's result slots
// when they are given: what every way into a landing does first.
bool hand_over(cg_context *ctx, uint32_t n, int64_t D, const uint32_t *slots, const uint8_t *regs,
	       const uint32_t *result_slots)
{
	if (!spill_x87(ctx))
		return false;
	for (uint32_t i = 0; i < n; i++) {
		unsigned size = (unsigned)slot_op_size(get_slot_type(ctx, (int32_t)slots[i]));
		if (!gen_load_raw(ctx, size, EXTEND_NONE, R_BP, (int32_t)slots[i], 0, false, regs[i]) ||
		    (result_slots && !gen_store_at(ctx, size, R_BP, D + 4 * (int64_t)result_slots[i], regs[i])))
			return false;
	}
	return true;
}

// EBP to the caller's frame and jump() into the caller, the caller taking
// over this frame's timestamp. Only a tick changes a timestamp, and ticks
// are taken outside generated code, so a frame made since the machine
// stack's entry frame was entered (one below it: calls build frames
// downwards, in the entry frame's stack chunk) still has its caller's
// timestamp, and the copy is left out. The test reads the entry frame from
// the machine stack, not this frame's word, which the call wrote just
// before: reading that on every return delays the caller's next call about
// as much as the copy did. The copy (through scratch) lies out of the way,
// after the usual way's jump, which it repeats; with no label on the usual
// way the registers that carry the values stay live to its jump.
template <typename Jump> bool leave(cg_context *ctx, int64_t D, unsigned scratch, Jump jump)
{
	uint32_t older = alloc_label(ctx);
	return older && gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_BP) &&
	       gen_address(ctx, R_SP, CG_STACK_FRAME, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_address_offset(ctx) &&
	       gen_jmp_cond(ctx, OP_SIZE_4, COND_AE, older) && gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_BP, R_BP, D, 0) &&
	       jump() && gen_label(ctx, older) && gen_load_at(ctx, OP_SIZE_4, scratch, R_BP, -12) &&
	       gen_store_at(ctx, OP_SIZE_4, R_BP, D - 12, scratch) &&
	       gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_BP, R_BP, D, 0) && jump();
}

// Whether a return may store its values into a self-call's result slots
// itself: each is flat and of the size of the value (the landing stores
// registers at the result slot's size and sets no flag byte then).
bool stores_itself(cg_context *ctx, const cg_self_site *site, uint32_t n, const uint32_t *slots)
{
	if (!site->after || site->n_results != n)
		return false;
	for (uint32_t i = 0; i < n; i++) {
		const struct type *v = get_slot_type(ctx, (int32_t)slots[i]);
		const struct type *r = get_slot_type(ctx, (int32_t)site->result_slots[i]);
		if (!cg_type_is_flat(v) || !cg_type_is_flat(r) || slot_op_size(v) != slot_op_size(r))
			return false;
	}
	return true;
}

// For each self-call whose result slots are flat where the values are (the
// mask byte of its word): when this frame's call_kind word is that call's,
// the caller is this function's frame waiting at that call in this machine
// code (only a self-call writes CALL_WORD_SELF; frame writers elsewhere
// clear the bytes after the kind, and a frame split off its caller has them
// cleared), so its landing is a direct jump away. The landing stores the
// registers that the caller's result slots chose, which are those the
// values chose: the types are the function's result types on both sides.
bool self_returns(cg_context *ctx, uint32_t n, int64_t D, unsigned mask, const uint32_t *slots, const uint8_t *regs)
{
	for (size_t k = 0; k < ctx->learned.n_self_sites; k++) {
		const cg_self_site *site = &ctx->learned.self_sites[k];
		if (!site->label || site->word >> 24 != mask)
			continue;
		uint32_t next = alloc_label(ctx);
		if (!next || !gen_address(ctx, R_BP, -4, ADDR_PURPOSE_LOAD, OP_SIZE_4) ||
		    !gen_imm(ctx, (int32_t)site->word, IMM_PURPOSE_CMP, OP_SIZE_4) ||
		    !gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) || !gen_address_offset(ctx) || !gen_imm_offset(ctx) ||
		    !gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, next))
			return false;
		// The caller's result slots are known here: the values may go
		// straight into them, past the landing's stores.
		bool itself = stores_itself(ctx, site, n, slots);
		uint32_t target = itself ? site->after : site->label;
		if (!hand_over(ctx, n, D, slots, regs, itself ? site->result_slots : nullptr) ||
		    !leave(ctx, D, R_DX, [&] { return gen_jmp(ctx, target); }) || !gen_label(ctx, next))
			return false;
	}
	return true;
}

// The register fast path, tried first: the landing bytes of this frame's
// call_kind word say a compiled caller awaits the values; *generated false
// when the values cannot use it. Else the code falls through to the
// general path when the values may not leave in registers.
bool fast_path(cg_context *ctx, uint32_t n, int64_t D, bool *generated)
{
	*generated = false;
	uint32_t slots[8], a_list[8], p_list[8];
	size_t n_a = 0, n_p = 0;
	unsigned mask = 0;
	for (uint32_t i = 0; i < n; i++) {
		int32_t s = cg_check_slot(ctx, ctx->operands[i].first);
		const struct type *t = get_slot_type(ctx, s);
		// A flat value owns nothing, moved or not; the flag test below sends
		// a slot that holds a pointer after all to the general path.
		if (!t || slot_is_register(ctx, s) || (!(ctx->operands[i].second & RETURN_FLAG_MOVE) && !cg_type_is_flat(t)))
			return true;
		slots[i] = (uint32_t)s;
		if (cg_type_is_flat(t)) {
			mask |= 1u << i;
			if (!flag_cache_is_clear(ctx, s))
				a_list[n_a++] = (uint32_t)s;
		} else if (slot_variable_flag(ctx, s, VARIABLE_FLAG_POINTER_ARGUMENT)) {
			p_list[n_p++] = (uint32_t)s;
		}
	}
	uint8_t regs[8], sizes[8];
	if (!choose_registers(ctx, slots, n, regs, sizes))
		return true;
	ctx->returns_in_registers = 1;
	memcpy(ctx->return_regs, regs, n);
	memcpy(ctx->return_sizes, sizes, n);
	*generated = true;
	uint32_t slow = alloc_label(ctx);
	if (!slow)
		return false;
	if (n_a && !gen_flag_test_list_jmp(ctx, a_list, n_a, slow))
		return false;
	for (size_t j = 0; j < n_p; j++)
		if (!gen_flag_test_jmp(ctx, R_BP, (int32_t)p_list[j], 0, slow, true, FLAG_SET_NONE))
			return false;
	// A self-call's word names the landing in this very code: when the
	// frame's word is one of those, the return jumps there directly.
	if (!self_returns(ctx, n, D, mask, slots, regs))
		return false;
	// Only a call made by generated code leaves its landing entry and its
	// result flat mask in this frame's call_kind word (see gen_call_direct):
	// the landing code may rely on what that code knew of the caller's other
	// slots, which a call made by the interpreter does not promise. The
	// result slots must be flat exactly where the values are.
	if (!gen_address(ctx, R_BP, -1, ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
	    !gen_imm(ctx, mask, IMM_PURPOSE_CMP, OP_SIZE_1) || !gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) ||
	    !gen_address_offset(ctx) || !gen_imm_offset(ctx) || !gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, slow) ||
	    !gen_load_raw(ctx, OP_SIZE_2, EXTEND_ZERO, R_BP, 0, -3, false, R_AX))
		return false;
	// With no flat value the mask says nothing of who wrote the word.
	if (!mask && !gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, slow))
		return false;
	// A caller with machine code wrote the word (a frame split off its
	// caller has the word's landing bytes cleared: see ipret_break), so its
	// function has its codegen_data: ECX, with no thunk test. The caller
	// takes over this frame's timestamp.
	if (!gen_load_at(ctx, OP_SIZE_4, R_DX, R_BP, D + CG_FRAME_FUNCTION) ||
	    !gen_load_at(ctx, OP_SIZE_4, R_CX, R_DX, function_codegen) || !hand_over(ctx, n, D, slots, regs, nullptr))
		return false;
	return leave(ctx, D, R_DX, [&] { return gen_jump_to_entry(ctx, R_CX, R_AX, entries_base + CHECKPOINT_FIRST, 1); }) &&
	       gen_label(ctx, slow);
}

// Takes a reference for the caller to the pointer in slot s.
bool reference_slot(cg_context *ctx, int32_t s)
{
	return gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) && gen_frame_load_pointer(ctx, s, R_AX) &&
	       gen_upcall_argument(ctx, 0) && gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true);
}

// Return value i into the caller's result slot named at [esi + 2 + 6i].
bool general_value(cg_context *ctx, uint32_t i, int64_t D)
{
	int32_t s = cg_check_slot(ctx, ctx->operands[i].first);
	bool moved = ctx->operands[i].second & RETURN_FLAG_MOVE;
	const struct type *t = get_slot_type(ctx, s);
	if (!t)
		internal(file_line, "gen_return: %s: untyped return slot %lu", cg_function_name(ctx), (unsigned long)s);
	int64_t o = 2 + 6 * (int64_t)i;
	uint32_t l_ptr = alloc_label(ctx), l_move = alloc_label(ctx), l_store = alloc_label(ctx),
		 l_done = alloc_label(ctx);
	if (!l_ptr || !l_move || !l_store || !l_done || !gen_load_at(ctx, OP_SIZE_4, R_DI, R_SI, o))
		return false;
	bool known_flat = false;
	if (cg_type_is_flat(t)) {
		known_flat = flag_cache_is_clear(ctx, s);
		uint32_t l_box = alloc_label(ctx);
		// The bytes go only into a flat slot of their size.
		if (!l_box || (!known_flat && !flag_cache_test_flat(ctx, s, l_ptr)) ||
		    !gen_test_bit_jmp(ctx, R_SI, o + 4, 0, COND_E, l_box) ||
		    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_BP, D + CG_FRAME_FUNCTION) ||
		    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, DATA_PAYLOAD_OFFSET + offsetof(data_function, slot_types)) ||
		    !gen_lea3(ctx, R_AX, R_AX, R_DI, 2, 0) || !gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, 0) ||
		    !gen_address(ctx, R_AX, offsetof(struct type, size), ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
		    !gen_imm(ctx, t->size, IMM_PURPOSE_CMP, OP_SIZE_1) || !gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) ||
		    !gen_address_offset(ctx) || !gen_imm_offset(ctx) || !gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, l_box))
			return false;
		bool real = TYPE_TAG_IS_REAL(t->tag);
		unsigned size = t->size;
		if (!real && (size == 1 || size == 2 || size == 4)) {
			unsigned sz = (unsigned)__builtin_ctz(size), reg;
			if (!gen_frame_get(ctx, sz, EXTEND_NONE, s, R_AX, &reg) || !store_result(ctx, sz, D, reg))
				return false;
		} else if (!real && size == 8) {
			if (!gen_frame_load_2(ctx, OP_SIZE_4, s, 0, R_AX, R_DX) || !store_result(ctx, OP_SIZE_4, D, R_AX) ||
			    !store_result(ctx, OP_SIZE_4, D + 4, R_DX))
				return false;
		} else if (!gen_lea3(ctx, R_DX, R_BP, R_DI, 2, 0) || !gen_copy_from_slot(ctx, R_DX, D, s)) {
			return false;
		}
		if (!gen_jmp(ctx, l_done) || !gen_label(ctx, l_box))
			return false;
		// The caller's slot takes pointers only: box the value.
		if (slot_is_register(ctx, s) && !spill_slot(ctx, s, false))
			return false;
		const int32_t box = 4 * UPCALL_BOX_FLAT;
		if (!gen_upcall_start(ctx, box, 2, true) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
		    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, s) || !gen_upcall_argument(ctx, 1) ||
		    !gen_upcall(ctx, box, 2, true))
			return false;
		if (!known_flat && !gen_jmp(ctx, l_store))
			return false;
	}
	if (!known_flat) {
		if (!gen_label(ctx, l_ptr))
			return false;
		bool pointer_argument = slot_variable_flag(ctx, s, VARIABLE_FLAG_POINTER_ARGUMENT);
		if (!moved || pointer_argument) {
			// An owned pointer of a dying argument moves; a lent one needs a reference.
			if (moved && !flag_cache_is_clear(ctx, s) &&
			    !gen_flag_test_jmp(ctx, R_BP, s, 0, l_move, false, FLAG_SET_NONE))
				return false;
			if (!reference_slot(ctx, s))
				return false;
		}
		if (!gen_label(ctx, l_move) || !gen_frame_load_pointer(ctx, s, R_AX))
			return false;
	}
	return gen_label(ctx, l_store) && store_result(ctx, OP_SIZE_4, D, R_AX) &&
	       gen_flag_store_indexed(ctx, R_DI, D, 1) && gen_label(ctx, l_done);
}

// A flat variable whose operation or call left a boxed value in it (an
// exception, a long integer) that no instruction freed still owns it at the
// return: the interpreter's return releases it (and copies a result slot
// that holds one). The translator marks a return where there is none
// (RETURN_FLAG_LEFT_FLAT), or lists after it, as releases that never run,
// the variables that may; each such slot the code does not know to be flat
// is tested (every flat slot when there is neither), and is flat afterwards.
bool escape_flat_left(cg_context *ctx, const data_function *f, uint32_t escape)
{
	if (f->n_return_values && (ctx->operands[0].second & RETURN_FLAG_LEFT_FLAT))
		return true;
	uint32_t n = cg_frame_slots(ctx);
	uint8_t *pick = (uint8_t *)mem_calloc(n ? n : 1, &ctx->cg_error);
	if (!pick)
		return false;
	bool listed = false;
	const uint16_t *p = ctx->code_cursor, *end = f->code + f->code_size;
	while (p < end && *p % OPCODE_MODE_MULT == OPCODE_DEREFERENCE) {
		bool wide = *p / OPCODE_MODE_MULT == 2;
		if (p + (wide ? 3 : 2) > end)
			break;
		pick[cg_check_slot(ctx, wide ? (uint32_t)p[1] | (uint32_t)p[2] << 16 : p[1])] = 1;
		listed = true;
		p += wide ? 3 : 2;
	}
	uint32_t k = 0;
	for (uint32_t s = f->n_bitmap_slots; s < n; s++) {
		const struct type *t = get_slot_type(ctx, (int32_t)s);
		pick[s] = (pick[s] || !listed) && cg_type_is_flat(t) && !flag_cache_is_clear(ctx, (int32_t)s);
		k += pick[s];
	}
	uint32_t *list = k ? (uint32_t *)mem_alloc(k * sizeof(uint32_t), &ctx->cg_error) : nullptr;
	bool ok = !k || list;
	if (list) {
		k = 0;
		for (uint32_t s = f->n_bitmap_slots; s < n; s++)
			if (pick[s])
				list[k++] = s;
		ok = gen_flag_test_list_jmp(ctx, list, k, escape);
		for (uint32_t i = 0; i < k; i++)
			ctx->flag_cache[list[i]] = FLAG_CACHE_CLEAR;
		mem_free(list);
	}
	mem_free(pick);
	return ok;
}

}

bool gen_return(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	uint32_t n = f->n_return_values;
	int64_t D = 4 * (int64_t)f->frame_slots;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape || !escape_flat_left(ctx, f, escape))
		return false;
	// With no value the general path costs the same, and the caller's call
	// has a landing entry only when it has results.
	if (n && n <= 8) {
		bool generated;
		if (!fast_path(ctx, n, D, &generated))
			return false;
	}
	// A caller without machine code (the sentinel above a stack chunk's first
	// frame among them) gets the return done by the interpreter.
	if (!gen_load_at(ctx, OP_SIZE_4, R_DX, R_BP, D + CG_FRAME_FUNCTION) ||
	    !gen_load_at(ctx, OP_SIZE_4, R_CX, R_DX, function_codegen) ||
	    !gen_thunk_test_jmp(ctx, R_CX, SLOT_NONE, escape))
		return false;
	if (!gen_result_list_address(ctx))
		return false;
	for (uint32_t i = 0; i < n; i++)
		if (!general_value(ctx, i, D))
			return false;
	return spill_x87(ctx) && gen_load_at(ctx, OP_SIZE_4, R_AX, R_BP, D + CG_FRAME_FUNCTION) &&
	       gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, function_codegen) &&
	       gen_load_at(ctx, OP_SIZE_4, R_DX, R_SI, 6 * (int64_t)n + 4) &&
	       leave(ctx, D, R_CX, [&] { return gen_jump_to_entry(ctx, R_AX, R_DX, entries_base, 0); });
}
