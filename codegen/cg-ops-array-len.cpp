// Array length and length compares, sub-arrays, appends and string literals.
// Lengths and the in-place appends of one element run inline; sub-arrays,
// joins and literals call the runtime; whatever the inline code does not read
// (array_same, array_btree, array_incomplete where it matters, thunks, shared
// or full arrays, a long-integer index) leaves to the interpreter at this
// instruction before any slot has changed. Inside a loop that keeps its
// append target fit (cg-loop-cache.cpp) an append tests only for room.
#include <initializer_list>

#include "codegen/c1-x86.h"
#include "codegen/cg-array.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "codegen/cg-ops.h"
#include "data/data.h"
#include "data/type.h"
#include "base/mem_al.h"
#include "exec/opcode-name.h"
#include "exec/opcode.h"
#include "exec/upcall.h"

namespace {

constexpr int32_t OFFSET_ARRAY_FLAT_TAG = 4 * UPCALL_ARRAY_FLAT_TAG;
constexpr int32_t OFFSET_ARRAY_SUB = 4 * UPCALL_ARRAY_SUB;
constexpr int32_t OFFSET_ARRAY_SKIP = 4 * UPCALL_ARRAY_SKIP;
constexpr int32_t OFFSET_ARRAY_JOIN = 4 * UPCALL_ARRAY_JOIN;

// The operand flags: the array, or the appended operand, is handed over.
constexpr unsigned ARRAY_DIES = 2;
constexpr unsigned SECOND_DIES = 4;

// The length is the first field of array_flat, array_slice and array_pointers alike.
constexpr int64_t ARRAY_LENGTH = ARRAY_OFFSET_N_USED;
static_assert(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_slice, n_entries) == ARRAY_LENGTH);
static_assert(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, n_used_entries) == ARRAY_LENGTH);

constexpr int64_t FUNCTION_CODE = DATA_PAYLOAD_OFFSET + offsetof(struct data_function, code);
constexpr int64_t FUNCTION_SLOT_TYPES = DATA_PAYLOAD_OFFSET + offsetof(struct data_function, slot_types);

bool slot_type_is_flat(cg_context *ctx, int32_t slot)
{
	return TYPE_TAG_IS_FLAT(get_slot_type(ctx, slot)->tag);
}

// MOV reg, [base + offset], 32 bits.
bool load_field(cg_context *ctx, unsigned reg, unsigned base, int64_t offset)
{
	return gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, base, 0, offset, false, reg);
}

// MOV [base + offset], reg, 32 bits.
bool store_field(cg_context *ctx, unsigned base, int64_t offset, unsigned reg)
{
	return gen_frame_store_raw(ctx, OP_SIZE_4, base, 0, offset, reg);
}

// CMP reg, [base + offset], 32 bits.
bool cmp_field(cg_context *ctx, unsigned reg, unsigned base, int64_t offset)
{
	return gen_address(ctx, base, offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)reg) &&
	       gen_address_offset(ctx);
}

// After an append in place the array belongs to the destination; a
// different array slot gives its reference up.
bool hand_array_to_destination(cg_context *ctx, int32_t array, unsigned reg, int32_t dst)
{
	if (array == dst)
		return true;
	if (!gen_pointer_store(ctx, dst, reg, false, true) || !gen_frame_clear(ctx, OP_SIZE_4, array) ||
	    !gen_flag_store(ctx, R_BP, array, 0, 0))
		return false;
	flag_cache_mark_clear(ctx, array);
	return true;
}

// The checks both appends in place share: the array slot owns its reference
// (a borrowed array is never written), holds a data object of the tag that
// nobody else references, and has room for one more element. The array ends
// in *a (a register of its own, or hint), its length in count.
bool append_in_place_checks(cg_context *ctx, int32_t array, unsigned tag, unsigned hint, unsigned count,
			    uint32_t escape, unsigned *a)
{
	return flag_cache_test_pointer(ctx, array, escape) && gen_pointer_get(ctx, array, hint, a, escape) &&
	       gen_test_tag_exclusive(ctx, *a, tag, escape) && load_field(ctx, count, *a, ARRAY_LENGTH) &&
	       gen_cmp_array_length_jmp(ctx, *a, true, count, COND_E, escape);
}

// The instruction after a string literal when it appends the literal to an
// array that it hands over to the same slot: the array slot and the code
// word after the append; false for any other instruction.
bool next_append(cg_context *ctx, const uint16_t *next, int32_t literal_slot, int32_t *array, uint32_t *after)
{
	const data_function *f = da(ctx->compiled_function, function);
	const uint16_t *end = f->code + f->code_size;
	if (next >= end || *next % OPCODE_MODE_MULT != OPCODE_ARRAY_APPEND)
		return false;
	unsigned mode = *next / OPCODE_MODE_MULT;
	const uint16_t *p = next + 1;
	size_t words = mode == 0 ? 2 : mode == 1 ? 4 : 8;
	// The append is not the last instruction: the code goes on after it.
	if (mode > 2 || (size_t)(end - p) <= words)
		return false;
	// (destination, flags) (array, second) in the instruction's arg mode.
	uint32_t v[4];
	for (unsigned i = 0; i < 4; i++)
		v[i] = mode == 0   ? (uint32_t)(p[i / 2] >> (8 * (i & 1)) & 0xff)
		       : mode == 1 ? (uint32_t)p[i]
				   : (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 16;
	uint32_t dst = v[0], flags = v[1], a = v[2], second = v[3];
	if (a >= cg_frame_slots(ctx) || dst != a || second != (uint32_t)literal_slot || a == second ||
	    (flags & (ARRAY_DIES | SECOND_DIES)) != (ARRAY_DIES | SECOND_DIES) || slot_type_is_flat(ctx, (int32_t)a))
		return false;
	*array = (int32_t)a;
	*after = (uint32_t)(p + words - f->code);
	return true;
}

// A string literal that the next instruction appends to an array of bytes
// owned by the array slot alone, with room for it: the bytes are copied into
// the array, which grows in place, and the code goes on after the append,
// where the literal's slot and the array's are as the append leaves them.
// Any other case jumps to slow: the literal's own code, then the append's.
// The flag cache keeps nothing these checks teach, as slow does not know it.
bool string_append_in_place(cg_context *ctx, unsigned element_tag, int64_t at, uint32_t count, int32_t lit,
			    int32_t array, uint32_t after, uint32_t slow)
{
	uint32_t n = cg_frame_slots(ctx);
	auto *saved = (uint8_t *)mem_alloc(n ? n : 1, &ctx->cg_error);
	if (!saved)
		return false;
	memcpy(saved, ctx->flag_cache, n);
	uint32_t done = ctx->code_labels[after];
	if (!done) {
		done = alloc_label(ctx);
		if (done) {
			ctx->code_labels[after] = done;
			ctx->label_flags[done] |= 2;
		}
	}
	unsigned a;
	bool ok = done && gen_flag_test_jmp(ctx, R_BP, lit, 0, slow, false, FLAG_SET_NONE) &&
		  flag_cache_test_pointer(ctx, array, slow) && gen_pointer_get(ctx, array, R_SI, &a, slow) &&
		  gen_test_tag_exclusive(ctx, a, DATA_TAG_array_flat, slow) && load_field(ctx, R_CX, a, ARRAY_OFFSET_TYPE) &&
		  gen_address(ctx, R_CX, offsetof(struct type, tag), ADDR_PURPOSE_STORE_IMM, OP_SIZE_1) &&
		  gen_imm(ctx, element_tag, IMM_PURPOSE_CMP, OP_SIZE_1) &&
		  gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) && gen_address_offset(ctx) &&
		  gen_imm_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, slow) &&
		  load_field(ctx, R_DX, a, ARRAY_LENGTH) &&
		  gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_DX, count, 0) &&
		  gen_cmp_array_length_jmp(ctx, a, true, R_AX, COND_A, slow) && store_field(ctx, a, ARRAY_LENGTH, R_AX) &&
		  gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_DI, a, R_DX, 0) &&
		  gen_load_function_field(ctx, R_CX, FUNCTION_CODE) &&
		  gen_memcpy_raw(ctx, R_DI, ARRAY_OFFSET_ELEMENTS, R_CX, at, count, 1) && gen_jmp(ctx, done) &&
		  gen_label(ctx, slow);
	memcpy(ctx->flag_cache, saved, n);
	mem_free(saved);
	return ok;
}

} // namespace

bool gen_array_string(cg_context *ctx, unsigned element_tag, const void *literal, uint32_t count, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	const data_function *f = da(ctx->compiled_function, function);
	int64_t at = 2 * (int64_t)((const uint16_t *)literal - f->code);
	int32_t array;
	uint32_t after;
	if (count && type_builtin[element_tag].size == 1 && !ctx->emit_nothing &&
	    next_append(ctx, (const uint16_t *)literal + (count + 1) / 2, dst, &array, &after)) {
		uint32_t slow = alloc_label(ctx);
		if (!slow || !string_append_in_place(ctx, element_tag, at, count, dst, array, after, slow))
			return false;
	}
	if (!gen_upcall_start(ctx, OFFSET_ARRAY_FLAT_TAG, 2, true) || !gen_load_constant(ctx, R_AX, (int32_t)element_tag) ||
	    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, (int32_t)count) || !gen_upcall_argument(ctx, 1) ||
	    !gen_upcall(ctx, OFFSET_ARRAY_FLAT_TAG, 2, true) || !gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape))
		return false;
	if (!count)
		return gen_pointer_store(ctx, dst, R_AX, false, true);
	// The literal is read from the function's code at run time, so the
	// machine code holds no copy of it. The elements are filled before the
	// destination sees the array.
	size_t bytes = (size_t)count * type_builtin[element_tag].size;
	return gen_mov(ctx, OP_SIZE_4, R_SI, R_AX) && gen_load_function_field(ctx, R_CX, FUNCTION_CODE) &&
	       gen_memcpy_raw(ctx, R_SI, ARRAY_OFFSET_ELEMENTS, R_CX, at, bytes, 2) &&
	       gen_pointer_store(ctx, dst, R_SI, false, true);
}

bool gen_array_len(cg_context *ctx, int32_t array, int32_t index, int32_t dst, bool fused, int32_t false_offset)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (index != SLOT_NONE) {
		if (!flag_cache_test_flat(ctx, index, escape))
			return false;
		flag_cache_mark_clear(ctx, index);
	}
	const struct type *t = get_slot_type(ctx, array);
	if (TYPE_TAG_IS_FLAT(t->tag)) {
		// Held in the frame: the length is the type's count, unless the slot
		// holds a pointer after all (an exception), which the interpreter answers.
		if (t->tag != TYPE_TAG_FLAT_ARRAY)
			return gen_jmp(ctx, escape);
		if (!flag_cache_test_flat(ctx, array, escape))
			return false;
		flag_cache_mark_clear(ctx, array);
		int32_t n = type_def_flat_array(t)->n_elements;
		if (fused)
			return gen_load_constant(ctx, R_AX, n) &&
			       gen_frame_load_cmp(ctx, OP_SIZE_4, false, EXTEND_NONE, false, index, 0, false, R_AX) &&
			       gen_jump_to_code(ctx, false_offset, OP_SIZE_4, COND_LE, -1, -1, 0, 0);
		bool ok = index == SLOT_NONE ? gen_frame_store_imm(ctx, OP_SIZE_4, dst, 0, n)
					     : gen_frame_cmp_imm_set_cond(ctx, OP_SIZE_4, index, n, COND_L, dst);
		flag_cache_mark_clear(ctx, dst);
		return ok;
	}
	unsigned a;
	// array_flat, array_slice and array_pointers (tags 0-2) keep the length first.
	if (!gen_pointer_get(ctx, array, R_AX, &a, escape) ||
	    !gen_cmp_tag_jmp(ctx, a, DATA_TAG_array_pointers, COND_A, escape, false))
		return false;
	if (fused && slot_is_register(ctx, index))
		return cmp_field(ctx, slot_register(ctx, index), a, ARRAY_LENGTH) &&
		       gen_jump_to_code(ctx, false_offset, OP_SIZE_4, COND_GE, -1, -1, 0, 0);
	unsigned r = index == SLOT_NONE ? gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_AX) : R_AX;
	if (!load_field(ctx, r, a, ARRAY_LENGTH))
		return false;
	if (fused)
		return gen_frame_load_cmp(ctx, OP_SIZE_4, false, EXTEND_NONE, false, index, 0, false, R_AX) &&
		       gen_jump_to_code(ctx, false_offset, OP_SIZE_4, COND_LE, -1, -1, 0, 0);
	bool ok = index == SLOT_NONE ? gen_frame_store(ctx, OP_SIZE_4, dst, 0, r)
				     : gen_frame_cmp_set_cond(ctx, OP_SIZE_4, EXTEND_NONE, index, r, COND_G, dst);
	flag_cache_mark_clear(ctx, dst);
	return ok;
}

static constexpr int64_t SLICE_TYPE = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_slice, type);
static constexpr int64_t SLICE_DATA = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_slice, flat_data_minus_data_array_offset);

// The skip of a loop that writes a buffer in parts, inline: the array slot
// owns (flag byte set) a slice of bytes that nobody else references, and
// 0 <= start < its length. The slice narrows in place, as the runtime would
// narrow it, and EAX holds it for done; anything else goes to slow. Uses
// EAX, ECX and EDX, as the runtime call of slow does.
static bool gen_skip_in_place(cg_context *ctx, int32_t array, int32_t start, uint32_t slow, uint32_t done)
{
	unsigned a;
	return (flag_cache_is_set(ctx, array) || gen_flag_test_jmp(ctx, R_BP, array, 0, slow, true, FLAG_SET_NONE)) &&
	       gen_pointer_get(ctx, array, R_AX, &a, slow) && (a == R_AX || gen_mov(ctx, OP_SIZE_4, R_AX, a)) &&
	       gen_test_tag_exclusive(ctx, R_AX, DATA_TAG_array_slice, slow) && load_field(ctx, R_CX, R_AX, SLICE_TYPE) &&
	       gen_address(ctx, R_CX, offsetof(struct type, size), ADDR_PURPOSE_STORE_IMM, OP_SIZE_1) &&
	       gen_imm(ctx, 1, IMM_PURPOSE_CMP, OP_SIZE_1) && gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) &&
	       gen_address_offset(ctx) && gen_imm_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, slow) &&
	       gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, start, 0, false, R_DX) &&
	       load_field(ctx, R_CX, R_AX, ARRAY_LENGTH) &&
	       // Unsigned: a negative start goes to slow too.
	       gen_cmp_test_jmp(ctx, INSN_CMP, OP_SIZE_4, R_DX, R_CX, COND_AE, slow) &&
	       gen_3address_alu(ctx, OP_SIZE_4, ALU_SUB, R_CX, R_CX, R_DX, 0) &&
	       store_field(ctx, R_AX, ARRAY_LENGTH, R_CX) && load_field(ctx, R_CX, R_AX, SLICE_DATA) &&
	       gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_CX, R_CX, R_DX, 0) && store_field(ctx, R_AX, SLICE_DATA, R_CX) &&
	       gen_jmp(ctx, done) && gen_label(ctx, slow);
}

// Sub-array (end != SLOT_NONE) and skip through the runtime, which answers 0
// for what only the interpreter does: a thunk, an incomplete array, bounds
// out of range (the interpreter then raises the same exception). A skip
// that hands the array over first tries gen_skip_in_place.
static bool gen_sub_or_skip(cg_context *ctx, int32_t array, int32_t start, int32_t end, int32_t dst, unsigned flags)
{
	bool sub = end != SLOT_NONE;
	int32_t offset = sub ? OFFSET_ARRAY_SUB : OFFSET_ARRAY_SKIP;
	int args = sub ? 4 : 3;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	// An array held flat in the frame is the interpreter's.
	if (slot_type_is_flat(ctx, array) && !flag_cache_test_pointer(ctx, array, escape))
		return false;
	if (!(sub ? flag_cache_test_flat_2(ctx, start, end, escape) : flag_cache_test_flat(ctx, start, escape)))
		return false;
	flag_cache_mark_clear(ctx, start);
	if (sub)
		flag_cache_mark_clear(ctx, end);
	bool dies = flags & ARRAY_DIES;
	uint32_t done = 0;
	if (!sub && dies && !ctx->emit_nothing) {
		uint32_t slow = alloc_label(ctx);
		done = alloc_label(ctx);
		if (!slow || !done)
			return false;
		// Both paths meet at done with what the runtime call's path knows.
		uint32_t n = cg_frame_slots(ctx);
		auto *saved = (uint8_t *)mem_alloc(n ? n : 1, &ctx->cg_error);
		if (!saved)
			return false;
		memcpy(saved, ctx->flag_cache, n);
		bool ok = gen_skip_in_place(ctx, array, start, slow, done);
		memcpy(ctx->flag_cache, saved, n);
		mem_free(saved);
		if (!ok)
			return false;
	}
	if (!gen_upcall_start(ctx, offset, args, true) ||
	    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, array, 0, false, R_AX) || !gen_upcall_argument(ctx, 0) ||
	    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, start, 0, false, R_AX) || !gen_upcall_argument(ctx, 1))
		return false;
	if (sub && (!gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, end, 0, false, R_AX) || !gen_upcall_argument(ctx, 2)))
		return false;
	if (!gen_load_constant(ctx, R_AX, dies) || !gen_upcall_argument(ctx, (unsigned)args - 1))
		return false;
	// A handed-over array whose slot only borrows it is not the runtime's to keep.
	if (dies && !flag_cache_is_set(ctx, array)) {
		uint32_t owned = alloc_label(ctx);
		if (!owned || !flag_cache_test_flat(ctx, array, owned) || !gen_load_constant(ctx, R_AX, 0) ||
		    !gen_upcall_argument(ctx, (unsigned)args - 1) || !gen_label(ctx, owned))
			return false;
	}
	if (!gen_upcall(ctx, offset, args, true) || !gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape) ||
	    (done && !gen_label(ctx, done)))
		return false;
	if (dies && array != dst) {
		if (!gen_flag_store(ctx, R_BP, array, 0, 0) || !gen_frame_clear(ctx, OP_SIZE_4, array))
			return false;
		flag_cache_mark_clear(ctx, array);
	}
	// The runtime's answer may be an exception.
	return gen_pointer_store(ctx, dst, R_AX, false, false);
}

bool gen_array_sub(cg_context *ctx, int32_t array, int32_t start, int32_t end, int32_t dst, unsigned flags)
{
	return gen_sub_or_skip(ctx, array, start, end, dst, flags);
}

bool gen_array_skip(cg_context *ctx, int32_t array, int32_t start, int32_t dst, unsigned flags)
{
	return gen_sub_or_skip(ctx, array, start, SLOT_NONE, dst, flags);
}

bool gen_array_append(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	for (int32_t s : {array, second})
		if (slot_type_is_flat(ctx, s) && !flag_cache_test_pointer(ctx, s, escape))
			return false;
	if (!gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, array, 0, false, R_AX) ||
	    !gen_thunk_test_jmp(ctx, R_AX, array, escape) ||
	    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, second, 0, false, R_DX) ||
	    !gen_thunk_test_jmp(ctx, R_DX, second, escape) ||
	    !gen_cmp_tag_jmp(ctx, R_AX, DATA_TAG_array_incomplete, COND_E, escape, false) ||
	    !gen_cmp_tag_jmp(ctx, R_DX, DATA_TAG_array_incomplete, COND_E, escape, false))
		return false;
	// The second first, into ESI: adding a reference clobbers EAX, ECX and EDX.
	if (!gen_take_pointer(ctx, second, flags & SECOND_DIES, R_SI) ||
	    !gen_take_pointer(ctx, array, flags & ARRAY_DIES, R_AX))
		return false;
	// The runtime never answers 0: a failure comes back as an exception.
	return gen_upcall_start(ctx, OFFSET_ARRAY_JOIN, 2, true) && gen_upcall_argument(ctx, 0) &&
	       gen_mov(ctx, OP_SIZE_4, R_AX, R_SI) && gen_upcall_argument(ctx, 1) &&
	       gen_upcall(ctx, OFFSET_ARRAY_JOIN, 2, true) && gen_pointer_store(ctx, dst, R_AX, false, false);
}

namespace {

// Whether the instruction only reads the array slot, or appends to it as
// the loop's appends do (element slot *element, set by the first).
bool keeps_append_target(cg_context *ctx, const uint16_t *instr, uint32_t array, uint32_t *element)
{
	uint32_t v[OPCODE_MAX_FIELDS] = {};
	unsigned n = opcode_read_fields(instr, opcode_fields_of(*instr), v);
	switch (*instr % OPCODE_MODE_MULT) {
	case OPCODE_ARRAY_APPEND_ONE_FLAT:
		// (destination, flags) (array, element)
		if (v[0] == array && v[2] == array && (v[1] & ARRAY_DIES) && v[3] != array &&
		    v[3] < cg_frame_slots(ctx)) {
			if (*element == UINT32_MAX)
				*element = v[3];
			return get_slot_type(ctx, (int32_t)v[3]) == get_slot_type(ctx, (int32_t)*element);
		}
		break;
	case OPCODE_ARRAY_LEN:
		// (array, destination) [flags]
		return v[1] != array;
	case OPCODE_ARRAY_LOAD:
		// (array, index) (destination, flags)
		return v[1] != array && v[2] != array;
	}
	// Any other mention of the slot, even a constant that equals it, keeps the
	// loop from assuming anything of it.
	for (unsigned i = 0; i < n; i++)
		if (v[i] == array)
			return false;
	return true;
}

}

bool loop_append_target(cg_context *ctx, uint32_t head, uint32_t end, uint32_t *array, uint32_t *element)
{
	const data_function *f = da(ctx->compiled_function, function);
	if (head > end || end >= f->code_size)
		return false;
	// The instructions of the loop are those whose start has a label.
	for (uint32_t w = head; w <= end; w++) {
		if (!ctx->code_labels[w] || f->code[w] % OPCODE_MODE_MULT != OPCODE_ARRAY_APPEND_ONE_FLAT ||
		    opcode_fields_of(f->code[w])->fixed_words > f->code_size - w)
			continue;
		uint32_t v[OPCODE_MAX_FIELDS] = {};
		opcode_read_fields(f->code + w, opcode_fields_of(f->code[w]), v);
		uint32_t a = v[2];
		if (a >= cg_frame_slots(ctx) || v[0] != a)
			continue;
		uint32_t e = UINT32_MAX;
		bool kept = true;
		for (uint32_t x = head; x <= end && kept; x++)
			kept = !ctx->code_labels[x] ||
			       (opcode_fields_of(f->code[x])->fixed_words <= f->code_size - x &&
				keeps_append_target(ctx, f->code + x, a, &e));
		if (kept && e != UINT32_MAX) {
			*array = a;
			*element = e;
			return true;
		}
	}
	return false;
}

bool gen_append_target_check(cg_context *ctx, int32_t array, int32_t element, uint32_t label)
{
	// As flag_cache_test_pointer, without the cache: a boxed slot that is
	// not a pointer argument owns what it holds.
	const struct type *t = get_slot_type(ctx, array);
	bool boxed = t->tag == TYPE_TAG_UNKNOWN || t->tag == TYPE_TAG_RECORD;
	if ((!boxed || slot_variable_flag(ctx, array, VARIABLE_FLAG_POINTER_ARGUMENT)) &&
	    !gen_flag_test_jmp(ctx, R_BP, array, 0, label, true, FLAG_SET_NONE))
		return false;
	unsigned a;
	return gen_slot_register_or_load(ctx, array, R_AX, &a) && gen_thunk_test_jmp(ctx, a, SLOT_NONE, label) &&
	       gen_test_tag_exclusive(ctx, a, DATA_TAG_array_flat, label) &&
	       gen_load_function_field(ctx, R_CX, FUNCTION_SLOT_TYPES) &&
	       load_field(ctx, R_CX, R_CX, 4 * (int64_t)element) && cmp_field(ctx, R_CX, a, ARRAY_OFFSET_TYPE) &&
	       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
}

bool gen_append_target_load(cg_context *ctx, int32_t array, unsigned array_reg, unsigned length_reg)
{
	return gen_frame_load_pointer(ctx, array, array_reg) &&
	       (!length_reg || load_field(ctx, length_reg, array_reg, ARRAY_LENGTH));
}

bool gen_array_append_one_flat(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (!(flags & ARRAY_DIES))
		return gen_jmp(ctx, escape);
	if (!flag_cache_test_flat(ctx, second, escape))
		return false;
	flag_cache_mark_clear(ctx, second);
	unsigned a;
	int32_t known = loop_append_element(ctx, array);
	bool fit = array == dst && known >= 0 && get_slot_type(ctx, known) == get_slot_type(ctx, second);
	unsigned regs = fit ? loop_append_regs(ctx, array) : 0;
	if (regs) {
		// The loop holds the array in ECX, and its length in EDX, which the
		// length field always equals; else the length is read into EDX and
		// the new one goes through EAX: both written, what earlier code of
		// the loop left in them is seen dead there.
		bool held = regs == APPEND_REGS_LENGTH;
		unsigned next = held ? R_DX : R_AX;
		if ((!held && !load_field(ctx, R_DX, R_CX, ARRAY_LENGTH)) ||
		    !gen_cmp_array_length_jmp(ctx, R_CX, true, R_DX, COND_E, escape) ||
		    !gen_store_scaled_element(ctx, R_CX, R_DX, ARRAY_OFFSET_ELEMENTS, second, R_AX) ||
		    !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, next, R_DX, 1, 0))
			return false;
		if (held)
			loop_note_length_update(ctx);
		return store_field(ctx, R_CX, ARRAY_LENGTH, next);
	}
	if (fit) {
		// The loop keeps the array solely owned, flat and of this element
		// type: only the room is left to test.
		if (!gen_slot_register_or_load(ctx, array, R_AX, &a) || !load_field(ctx, R_DX, a, ARRAY_LENGTH) ||
		    !gen_cmp_array_length_jmp(ctx, a, true, R_DX, COND_E, escape))
			return false;
	} else {
		// Only EAX, ECX and EDX: a loop may keep its integers in ESI and EDI.
		if (!append_in_place_checks(ctx, array, DATA_TAG_array_flat, R_AX, R_DX, escape, &a))
			return false;
		// The element's bytes and stride are those of its type: an array of
		// another element type is the interpreter's.
		if (!gen_load_function_field(ctx, R_CX, FUNCTION_SLOT_TYPES) ||
		    !load_field(ctx, R_CX, R_CX, 4 * (int64_t)second) || !cmp_field(ctx, R_CX, a, ARRAY_OFFSET_TYPE) ||
		    !gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape))
			return false;
	}
	return gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_CX, R_DX, 1, 0) &&
	       store_field(ctx, a, ARRAY_LENGTH, R_CX) &&
	       gen_store_scaled_element(ctx, a, R_DX, ARRAY_OFFSET_ELEMENTS, second) &&
	       (array == dst ||
		// Copying a wide element goes through EAX: the array slot still holds the array.
		(gen_pointer_get(ctx, array, R_AX, &a, 0) && hand_array_to_destination(ctx, array, a, dst)));
}

bool gen_array_append_one(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (!(flags & ARRAY_DIES))
		return gen_jmp(ctx, escape);
	unsigned a;
	// The count stays in EDI and the array in ESI (or its own register)
	// across the reference that taking a borrowed element adds.
	return append_in_place_checks(ctx, array, DATA_TAG_array_pointers, R_SI, R_DI, escape, &a) &&
	       gen_take_pointer(ctx, second, flags & SECOND_DIES, R_DX) &&
	       gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_DI, 1, 0) &&
	       store_field(ctx, a, ARRAY_LENGTH, R_AX) && load_field(ctx, R_CX, a, ARRAY_OFFSET_FIRST_ENTRY) &&
	       gen_scaled_array_address(ctx, 4, R_DI, R_CX, R_DI, 0) && store_field(ctx, R_DI, 0, R_DX) &&
	       hand_array_to_destination(ctx, array, a, dst);
}

bool gen_array_is_finite(cg_context *ctx, int32_t b, int32_t a)
{
	int32_t array = b, dst = a;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (slot_type_is_flat(ctx, array)) {
		// Held in the frame it has its type's count; a pointer there is an exception.
		if (!flag_cache_test_flat(ctx, array, escape))
			return false;
		flag_cache_mark_clear(ctx, array);
	} else {
		unsigned r;
		if (!gen_pointer_get(ctx, array, R_AX, &r, escape) ||
		    !gen_cmp_tag_jmp(ctx, r, DATA_TAG_array_incomplete, COND_E, escape, false))
			return false;
	}
	flag_cache_mark_clear(ctx, dst);
	return gen_frame_store_imm(ctx, OP_SIZE_1, dst, 0, 1);
}
