// The flag cache: per slot, what the straight-line code emitted so far proves
// about its flag byte and its pointer, so that a test is emitted only when the
// fact is not known yet; and the entry checks of the translator's promises.
#include "base/args.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "data/object.h"
#include "data/type.h"

uint8_t slot_variable_flag(cg_context *ctx, int32_t slot, unsigned which)
{
	const unsigned char *vf = da(ctx->compiled_function, function)->variable_flags;
	return vf ? vf[4 * (size_t)slot + which] : 0;
}

static const char *function_name(cg_context *ctx)
{
	const char *n = da(ctx->compiled_function, function)->function_name;
	return n ? n : "";
}

static bool cache_trusted(void)
{
	return !(chicken & CHICKEN_CG_FLAG_CACHE);
}

bool flag_cache_is_clear(cg_context *ctx, int32_t slot)
{
	uint8_t c = ctx->flag_cache[slot];
	if (loop_slot_cached(ctx, slot))
		return true;
	if (slot_variable_flag(ctx, slot, VARIABLE_FLAG_MUST_BE_FLAT)) {
		if (c & FLAG_CACHE_SET)
			internal(file_line, "flag_must_be_flat: %s: must_be_flat slot %lu is not flat", function_name(ctx),
				 (unsigned long)slot);
		return true;
	}
	return cache_trusted() && (c & FLAG_CACHE_CLEAR);
}

bool flag_cache_is_set(cg_context *ctx, int32_t slot)
{
	return cache_trusted() && (ctx->flag_cache[slot] & FLAG_CACHE_SET);
}

bool flag_cache_is_data(cg_context *ctx, int32_t slot)
{
	return (ctx->flag_cache[slot] & FLAG_CACHE_DATA) || slot_variable_flag(ctx, slot, VARIABLE_FLAG_MUST_BE_DATA);
}

void flag_cache_reset(cg_context *ctx)
{
	memset(ctx->flag_cache, 0, cg_frame_slots(ctx));
}

void flag_cache_mark_clear(cg_context *ctx, int32_t slot)
{
	// Out of memory here only makes the loops cache less.
	if (!loop_note_use(ctx, slot))
		ctx->loop.off = 1;
	ctx->flag_cache[slot] = (uint8_t)((ctx->flag_cache[slot] & ~(FLAG_CACHE_CLEAR | FLAG_CACHE_SET)) | FLAG_CACHE_CLEAR);
}

void flag_set(cg_context *ctx, int32_t slot, bool is_data)
{
	uint8_t c = is_data ? FLAG_CACHE_DATA : 0;
	if (loop_slot_cached(ctx, slot))
		loop_slot_conflict(ctx, slot);
	if (slot_variable_flag(ctx, slot, VARIABLE_FLAG_MUST_BE_FLAT))
		internal(file_line, "flag_set: %s: setting slot %lu as not flat", function_name(ctx), (unsigned long)slot);
	ctx->flag_cache[slot] = c | FLAG_CACHE_SET;
}

void flag_cache_forget(cg_context *ctx, int32_t slot)
{
	ctx->flag_cache[slot] = 0;
}

bool flag_cache_test_flat(cg_context *ctx, int32_t slot, uint32_t label)
{
	if (flag_cache_is_clear(ctx, slot))
		return true;
	return gen_flag_test_jmp(ctx, R_BP, slot, 0, label, false, FLAG_SET_NONE);
}

bool flag_cache_test_flat_2(cg_context *ctx, int32_t a, int32_t b, uint32_t label)
{
	bool ta = !flag_cache_is_clear(ctx, a), tb = !flag_cache_is_clear(ctx, b);
	if (ta && tb)
		return gen_flag_test_pair_jmp(ctx, a, b, label);
	if (ta)
		return flag_cache_test_flat(ctx, a, label);
	if (tb)
		return flag_cache_test_flat(ctx, b, label);
	return true;
}

static bool test_flat_list(cg_context *ctx, const int32_t *slots, size_t n, uint32_t label)
{
	uint32_t list[4];
	size_t k = 0;
	for (size_t i = 0; i < n; i++)
		if (!flag_cache_is_clear(ctx, slots[i]))
			list[k++] = (uint32_t)slots[i];
	return gen_flag_test_list_jmp(ctx, list, k, label);
}

bool flag_cache_test_flat_3(cg_context *ctx, int32_t a, int32_t b, int32_t c, uint32_t label)
{
	const int32_t s[3] = {a, b, c};
	return test_flat_list(ctx, s, 3, label);
}

bool flag_cache_test_flat_4(cg_context *ctx, int32_t a, int32_t b, int32_t c, int32_t d, uint32_t label)
{
	const int32_t s[4] = {a, b, c, d};
	return test_flat_list(ctx, s, 4, label);
}

bool flag_cache_test_pointer(cg_context *ctx, int32_t slot, uint32_t label)
{
	const struct type *t = get_slot_type(ctx, slot);
	bool boxed = t->tag == TYPE_TAG_UNKNOWN || t->tag == TYPE_TAG_RECORD;
	if (boxed && !slot_variable_flag(ctx, slot, VARIABLE_FLAG_POINTER_ARGUMENT))
		return true;
	if (flag_cache_is_set(ctx, slot))
		return true;
	return gen_flag_test_jmp(ctx, R_BP, slot, 0, label, true, FLAG_SET_NONE);
}

bool gen_thunk_test_jmp(cg_context *ctx, unsigned reg, int32_t slot, uint32_t label)
{
	if (slot != SLOT_NONE) {
		if (flag_cache_is_data(ctx, slot))
			return true;
		// Only a data pointer goes on past a test that escapes.
		if ((ctx->label_flags[label] & LABEL_ESCAPE) == LABEL_ESCAPE)
			ctx->flag_cache[slot] |= FLAG_CACHE_DATA;
	}
	unsigned size = reg <= R_BX ? OP_SIZE_1 : OP_SIZE_4;
	return gen_imm(ctx, 1, IMM_PURPOSE_TEST, size) && gen_insn(ctx, INSN_TEST, size, 0, INSN_FLAGS_USED) &&
	       gen_one(ctx, (uint8_t)reg) && gen_imm_offset(ctx) && gen_jmp_cond(ctx, size, COND_NE, label);
}

bool gen_thunk_test_list_jmp(cg_context *ctx, const uint32_t *slots, size_t count, uint32_t label)
{
	if (count == 0)
		return true;
	if (count == 1) {
		unsigned r;
		return gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, (int32_t)slots[0], R_AX, &r) &&
		       gen_thunk_test_jmp(ctx, r, SLOT_NONE, label);
	}
	size_t i = 0;
	if (slot_is_register(ctx, (int32_t)slots[0]) && slot_is_register(ctx, (int32_t)slots[1])) {
		if (!gen_3address_alu(ctx, OP_SIZE_4, ALU_OR, R_AX, slot_register(ctx, (int32_t)slots[0]),
				      slot_register(ctx, (int32_t)slots[1]), 0))
			return false;
		for (i = 2; i < count && slot_is_register(ctx, (int32_t)slots[i]); i++)
			if (!gen_3address_alu(ctx, OP_SIZE_4, ALU_OR, R_AX, R_AX, slot_register(ctx, (int32_t)slots[i]), 0))
				return false;
	} else {
		if (!gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, (int32_t)slots[0], 0, false, R_AX))
			return false;
		i = 1;
	}
	for (; i < count; i++)
		if (!gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_OR, 0, (int32_t)slots[i], 0, false, R_AX))
			return false;
	return gen_thunk_test_jmp(ctx, R_AX, SLOT_NONE, label);
}

bool entry_check_must_be_flat(cg_context *ctx, const uint32_t *slots, size_t count, uint32_t label)
{
	size_t n = 0;
	for (size_t i = 0; i < count; i++)
		if (slot_variable_flag(ctx, (int32_t)slots[i], VARIABLE_FLAG_MUST_BE_FLAT))
			ctx->slot_scratch[n++] = slots[i];
	return gen_flag_test_list_jmp(ctx, ctx->slot_scratch, n, label);
}

bool entry_reload_register_slots(cg_context *ctx, const uint32_t *slots, size_t count)
{
	size_t n = 0;
	for (size_t i = 0; i < count; i++)
		if (slot_is_register(ctx, (int32_t)slots[i]) && !reg_is_x87(slot_register(ctx, (int32_t)slots[i])))
			ctx->slot_scratch[n++] = slots[i];
	return unspill_slots_list(ctx, ctx->slot_scratch, n, false);
}

// A slot whose flag byte is clear holds no pointer of its own: its bytes
// are a flat value, or nothing yet. Only a slot that may be lent a pointer
// (which leaves the byte clear) needs its word tested whatever the byte
// says; the per-slot form trusts the byte there too.
bool entry_check_must_be_data(cg_context *ctx, const uint32_t *slots, size_t count, bool per_slot_flag_test,
			      uint32_t label)
{
	size_t n = 0;
	for (size_t i = 0; i < count; i++) {
		int32_t s = (int32_t)slots[i];
		if (!slot_variable_flag(ctx, s, VARIABLE_FLAG_MUST_BE_DATA))
			continue;
		if (!per_slot_flag_test && slot_variable_flag(ctx, s, VARIABLE_FLAG_POINTER_ARGUMENT)) {
			ctx->slot_scratch[n++] = (uint32_t)s;
			continue;
		}
		// From the frame, which the entry has just loaded the registers
		// from: a flat slot's register may be one no pointer test reads.
		uint32_t skip = alloc_label(ctx);
		if (!skip || !gen_flag_test_jmp(ctx, R_BP, s, 0, skip, true, FLAG_SET_NONE) ||
		    !gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, R_BP, s, 0, false, R_AX) ||
		    !gen_thunk_test_jmp(ctx, R_AX, SLOT_NONE, label) || !gen_label(ctx, skip))
			return false;
	}
	if (!gen_thunk_test_list_jmp(ctx, ctx->slot_scratch, n, label))
		return false;
	for (size_t i = 0; i < count; i++) {
		int32_t s = (int32_t)slots[i];
		if (slot_variable_flag(ctx, s, VARIABLE_FLAG_MUST_BE_DATA) != 2)
			continue;
		// The tag is read only from a slot that holds a pointer: the
		// flags come from the pcode file, and a damaged one can put the
		// level on a variable that holds its value inline or is not
		// written yet. (A pointer argument holds one even when lent, with
		// its flag byte clear.)
		uint32_t skip = alloc_label(ctx);
		unsigned r;
		if (!skip ||
		    (!slot_variable_flag(ctx, s, VARIABLE_FLAG_POINTER_ARGUMENT) &&
		     !gen_flag_test_jmp(ctx, R_BP, s, 0, skip, true, FLAG_SET_NONE)) ||
		    !gen_pointer_get(ctx, s, R_AX, &r, 0))
			return false;
		// An argument may be empty.
		if (slot_variable_flag(ctx, s, VARIABLE_FLAG_ARGUMENT) && !gen_test_jmp(ctx, OP_SIZE_4, r, COND_E, skip))
			return false;
		if (!gen_cmp_tag_jmp(ctx, r, DATA_TAG_array_flat, COND_NE, label, false) || !gen_label(ctx, skip))
			return false;
	}
	return true;
}
