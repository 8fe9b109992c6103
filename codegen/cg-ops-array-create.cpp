// Arrays made by generated code: an array of listed values, the empty
// arrays, and n copies of one value (inline into a flat-array slot, as a
// flat or pointer array, or as one shared element). Objects come from the
// runtime's allocation upcalls; an allocation that fails, a source that is not
// in the form the code expects, or a negative length the runtime does not
// report itself leaves to the interpreter at this instruction before anything
// has been written or referenced.
#include <cstddef>
#include <initializer_list>

#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/upcall.h"

namespace {

const int64_t flat_elements = DATA_PAYLOAD_OFFSET + offsetof(data_array_flat, flat_data_minimum);
const int64_t first_entry = DATA_PAYLOAD_OFFSET + offsetof(data_array_pointers, pointer);

// Argument n of the open upcall: a constant.
bool constant_argument(cg_context *ctx, unsigned n, int32_t value)
{
	return gen_load_constant(ctx, R_AX, value) && gen_upcall_argument(ctx, n);
}

// Argument n of the open upcall: a register.
bool register_argument(cg_context *ctx, unsigned n, unsigned reg)
{
	return gen_mov(ctx, OP_SIZE_4, R_AX, reg) && gen_upcall_argument(ctx, n);
}

// An allocation upcall with up to four constant arguments after an optional
// leading frame; EAX = the object, or the escape when the runtime returned 0.
bool allocate(cg_context *ctx, unsigned slot, bool frame, std::initializer_list<int32_t> args, uint32_t escape)
{
	int32_t offset = 4 * (int32_t)slot;
	int n = (int)args.size() + frame;
	if (!gen_upcall_start(ctx, offset, n, true) || (frame && !register_argument(ctx, 0, R_BP)))
		return false;
	unsigned i = frame;
	for (int32_t a : args)
		if (!constant_argument(ctx, i++, a))
			return false;
	return gen_upcall(ctx, offset, n, true) && gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape);
}

// The code word position of the instruction being compiled.
int32_t instruction_position(cg_context *ctx)
{
	return (int32_t)(ctx->instr_start - cg_function(ctx)->code);
}

// Writes a register-held slot back to its frame word, where the runtime reads it.
bool flush(cg_context *ctx, int32_t slot)
{
	return !slot_is_register(ctx, slot) || spill_slot(ctx, slot, true);
}

}

bool gen_array_create(cg_context *ctx, int32_t result)
{
	size_t n = ctx->operands.n;
	if (!n)
		internal(file_line, "gen_array_create: zero entries");
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (n >> 31)
		return gen_jmp(ctx, escape);
	cg_check_slot(ctx, (uint32_t)result);
	const struct type *e = get_slot_type(ctx, cg_check_slot(ctx, ctx->operands[0].first));
	// The interpreter joins runs of differently typed entries; leave such a
	// list to it rather than end the program.
	for (size_t i = 1; i < n; i++)
		if (get_slot_type(ctx, cg_check_slot(ctx, ctx->operands[i].first)) != e)
			return gen_jmp(ctx, escape);
	if (!e)
		return gen_jmp(ctx, escape);
	if (cg_type_is_flat(e)) {
		for (size_t i = 0; i < n; i++) {
			int32_t s = (int32_t)ctx->operands[i].first;
			if (!flag_cache_test_flat(ctx, s, escape))
				return false;
			flag_cache_mark_clear(ctx, s);
		}
		if (!allocate(ctx, UPCALL_ARRAY_FLAT_SLOT, true, {(int32_t)ctx->operands[0].first, (int32_t)n}, escape) ||
		    !gen_mov(ctx, OP_SIZE_4, R_SI, R_AX))
			return false;
		for (size_t i = 0; i < n; i++)
			if (!gen_copy_from_slot(ctx, R_SI, flat_elements + (int64_t)i * e->size, (int32_t)ctx->operands[i].first))
				return false;
	} else {
		if (!allocate(ctx, UPCALL_ARRAY_POINTERS, false, {(int32_t)n, (int32_t)n}, escape) ||
		    !gen_mov(ctx, OP_SIZE_4, R_SI, R_AX) || !gen_load_word(ctx, R_DI, R_AX, first_entry))
			return false;
		for (size_t i = 0; i < n; i++) {
			const cg_operand &o = ctx->operands[i];
			if (!gen_take_pointer(ctx, (int32_t)o.first, (o.second & 2) != 0, R_AX) ||
			    !gen_frame_store_raw(ctx, OP_SIZE_4, R_DI, 0, 4 * (int64_t)i, R_AX))
				return false;
		}
	}
	return gen_pointer_store(ctx, result, R_SI, false, true);
}

bool gen_array_create_empty_flat(cg_context *ctx, int32_t dst, uint32_t local_type)
{
	uint32_t escape = alloc_escape_label(ctx);
	cg_check_slot(ctx, (uint32_t)dst);
	return escape && allocate(ctx, UPCALL_ARRAY_FLAT_TYPES, true, {(int32_t)local_type, 1, 0}, escape) &&
	       gen_pointer_store(ctx, dst, R_AX, false, true);
}

bool gen_array_create_empty(cg_context *ctx, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	cg_check_slot(ctx, (uint32_t)dst);
	return escape && allocate(ctx, UPCALL_ARRAY_POINTERS, false, {1, 0}, escape) &&
	       gen_pointer_store(ctx, dst, R_AX, false, true);
}

bool gen_array_fill(cg_context *ctx, int32_t content, int32_t flags, int32_t length, int32_t result)
{
	cg_check_slot(ctx, (uint32_t)content);
	cg_check_slot(ctx, (uint32_t)length);
	cg_check_slot(ctx, (uint32_t)result);
	bool moved = (flags & 2) != 0, sparse = (flags & 4) != 0;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape || !flag_cache_test_flat(ctx, length, escape))
		return false;
	flag_cache_mark_clear(ctx, length);
	const struct type *ct = get_slot_type(ctx, content);
	const struct type *rt = get_slot_type(ctx, result);
	bool flat_content = cg_type_is_flat(ct);
	if (rt && rt->tag == TYPE_TAG_FLAT_ARRAY) {
		// The array lives in the frame; its length is its type's.
		if (!flat_content)
			internal(file_line, "gen_array_fill: array is flat but content is not: %s", cg_function_name(ctx));
		if (!flag_cache_test_flat(ctx, content, escape))
			return false;
		const flat_array *fa = type_def_flat_array(rt);
		for (unsigned i = 0; i < fa->n_elements; i++)
			if (!gen_copy_from_slot(ctx, R_BP, 4 * (int64_t)result + (int64_t)i * fa->element->size, content))
				return false;
		flag_cache_mark_clear(ctx, content);
		flag_cache_mark_clear(ctx, result);
		return true;
	}
	if (!flush(ctx, content))
		return false;
	unsigned x;
	if (!sparse && !flat_content) {
		// The runtime reads the length and reports a negative one itself.
		const int32_t off = 4 * UPCALL_ARRAY_CREATE_POINTER;
		if (!flush(ctx, length) || !gen_take_pointer(ctx, content, moved, R_AX) ||
		    !gen_upcall_start(ctx, off, 4, true) || !gen_upcall_argument(ctx, 3) ||
		    !register_argument(ctx, 0, R_BP) || !constant_argument(ctx, 1, instruction_position(ctx)) ||
		    !constant_argument(ctx, 2, length) || !gen_upcall(ctx, off, 4, true))
			return false;
	} else if (!sparse) {
		const int32_t off = 4 * UPCALL_ARRAY_CREATE_FLAT;
		if (!flag_cache_test_flat(ctx, content, escape))
			return false;
		flag_cache_mark_clear(ctx, content);
		if (!gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, length, R_DI, &x) || !gen_jmp_if_negative(ctx, x, escape) ||
		    !gen_upcall_start(ctx, off, 3, true) || !register_argument(ctx, 0, R_BP) ||
		    !register_argument(ctx, 1, x) || !constant_argument(ctx, 2, content) || !gen_upcall(ctx, off, 3, true))
			return false;
	} else {
		// One shared element: EDI holds it as an owned pointer.
		uint32_t boxed = alloc_label(ctx), have = alloc_label(ctx);
		if (!boxed || !have || !gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, length, R_AX, &x))
			return false;
		// A flat value repeated no times makes an empty flat array in the
		// interpreter, not an empty array of pointers: leave that to it.
		if (!(flat_content ? gen_cmp_test_jmp(ctx, INSN_TEST, OP_SIZE_4, x, x, COND_LE, escape)
				   : gen_jmp_if_negative(ctx, x, escape)))
			return false;
		bool pointer_path = !flat_content || !flag_cache_is_clear(ctx, content);
		if (flat_content) {
			const int32_t off = 4 * UPCALL_BOX_FLAT;
			if ((pointer_path && !flag_cache_test_flat(ctx, content, boxed)) || !gen_upcall_start(ctx, off, 2, true) ||
			    !register_argument(ctx, 0, R_BP) || !constant_argument(ctx, 1, content) ||
			    !gen_upcall(ctx, off, 2, true) || !gen_mov(ctx, OP_SIZE_4, R_DI, R_AX) ||
			    (pointer_path && !gen_jmp(ctx, have)))
				return false;
		}
		if (pointer_path) {
			bool known_clear = flag_cache_is_clear(ctx, content);
			if (!gen_label(ctx, boxed) || !gen_take_pointer(ctx, content, moved, R_DI) || !gen_label(ctx, have))
				return false;
			// The two paths meet with different knowledge of the slot's flag.
			if (flat_content && !moved && !known_clear)
				flag_cache_forget(ctx, content);
		}
		const int32_t off = 4 * UPCALL_ARRAY_CREATE_SPARSE;
		if (!gen_upcall_start(ctx, off, 2, true) || !gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, length, R_AX, &x) ||
		    (x != R_AX && !gen_mov(ctx, OP_SIZE_4, R_AX, x)) || !gen_upcall_argument(ctx, 0) ||
		    !register_argument(ctx, 1, R_DI) || !gen_upcall(ctx, off, 2, true))
			return false;
	}
	// Stored as returned: an array, or the exception of a negative length.
	return gen_pointer_store(ctx, result, R_AX, false, false);
}
