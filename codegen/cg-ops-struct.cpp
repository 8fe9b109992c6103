// Structured writes in generated code: OPCODE_STRUCTURED stores a value at
// the end of a path of record fields, option payloads and array elements,
// in place. The code walks the path with ESI holding the address of the
// current place: by address arithmetic while the place is held flat (in the
// frame or inside a flat field or element), by loading and checking each
// object while the place holds a pointer. An object on the path is modified
// only when this path holds its only reference; every test precedes the
// first write, and a failed one leaves the whole instruction to the
// interpreter, which copies what is shared.
#include "codegen/c1-x86.h"
#include "codegen/cg-array.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "exec/upcall.h"

#define UPCALL_OFFSET_DEREFERENCE (4 * UPCALL_DEREFERENCE)

static_assert(offsetof(data_option, option) + DATA_PAYLOAD_OFFSET == 8);
#define OPTION_OFFSET_NUMBER  8
#define OPTION_OFFSET_PAYLOAD 12

// Entry i of the function's types, as instructions name them.
static const struct type *function_type(cg_context *ctx, uint32_t index)
{
	struct data *t = pointer_get_data(da(ctx->compiled_function, function)->types_ptr);
	if (!t || index >= da(t, function_types)->n_types)
		internal(file_line, "gen_structured: invalid type index %u", index);
	return da(t, function_types)->types[index];
}

// The type of record slot k of a record type or of a flat record's definition; null where no field starts.
static const struct type *record_slot_type(const struct type *record, uint32_t k)
{
	const record_definition *def = record->tag == TYPE_TAG_FLAT_RECORD ? type_def_flat_record(record)->definition
									   : type_def_record(record);
	if (record->tag != TYPE_TAG_FLAT_RECORD && record->tag != TYPE_TAG_RECORD)
		internal(file_line, "gen_structured: invalid tag %u, expected %u", record->tag, TYPE_TAG_RECORD);
	return k < def->n_slots ? def->types[k] : nullptr;
}

// ECX = entry index of the function's types, at run time.
static bool gen_load_function_type(cg_context *ctx, uint32_t index)
{
	return gen_load_function_field(ctx, R_CX, DATA_PAYLOAD_OFFSET + offsetof(struct data_function, types_ptr)) &&
	       gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, R_CX, 0,
			    DATA_PAYLOAD_OFFSET + offsetof(struct data_function_types, types) + 4 * (int64_t)index, false, R_CX);
}

// Jumps to escape unless the object in obj is a record of the definition
// that the step's type names.
static bool gen_step_record_test(cg_context *ctx, const cg_operand &step, unsigned obj, uint32_t escape)
{
	return gen_load_function_type(ctx, step.third) && gen_record_test(ctx, obj, function_type(ctx, step.third), escape);
}

// Whether the value slot can be copied flat into a place of type t.
static bool value_fits(cg_context *ctx, int32_t value, const struct type *t)
{
	const struct type *vt = get_slot_type(ctx, value);
	return cg_type_is_flat(vt) && cg_type_is_flat(t) && vt->size == t->size;
}

bool gen_structured_array_store(cg_context *ctx, int32_t array, int32_t value, uint32_t escape)
{
	const cg_operand &step = ctx->operands[0];
	int32_t index = (int32_t)step.first;
	if (!value_fits(ctx, value, function_type(ctx, step.third)))
		return gen_jmp(ctx, escape);
	unsigned r, x;
	if (!flag_cache_test_flat_2(ctx, index, value, escape))
		return false;
	flag_cache_mark_clear(ctx, index);
	flag_cache_mark_clear(ctx, value);
	// The value is stored at its own size: elements of another size take
	// it boxed, which the interpreter does.
	if (!gen_pointer_get(ctx, array, R_AX, &r, escape) ||
	    !gen_test_tag_exclusive(ctx, r, DATA_TAG_array_flat, escape) ||
	    !gen_load_word(ctx, R_CX, r, ARRAY_OFFSET_TYPE) || !gen_cmp_element_size_jmp(ctx, R_CX, value, escape) ||
	    !gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, index, R_DX, &x) ||
	    !gen_cmp_array_length_jmp(ctx, r, false, x, COND_AE, escape))
		return false;
	return gen_store_scaled_element(ctx, r, x, ARRAY_OFFSET_ELEMENTS, value);
}

bool gen_structured_record_store(cg_context *ctx, int32_t record, int32_t value, uint32_t escape)
{
	const cg_operand &step = ctx->operands[0];
	uint32_t k = step.first;
	if (!value_fits(ctx, value, record_slot_type(function_type(ctx, step.third), k)))
		return gen_jmp(ctx, escape);
	unsigned r;
	if (!flag_cache_test_flat(ctx, value, escape))
		return false;
	flag_cache_mark_clear(ctx, value);
	return gen_pointer_get(ctx, record, R_DX, &r, escape) && gen_step_record_test(ctx, step, r, escape) &&
	       gen_cmp_refcount_jmp(ctx, r, 1, COND_AE, escape) &&
	       gen_flag_test_jmp(ctx, r, (int32_t)k, data_record_offset, escape, false, FLAG_SET_NONE) &&
	       gen_copy_from_slot(ctx, r, data_record_offset + 4 * (int64_t)k, value);
}

// Adds a reference to the slot's pointer through the runtime.
static bool gen_reference_value(cg_context *ctx, int32_t slot)
{
	return gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) && gen_frame_load_pointer(ctx, slot, R_AX) &&
	       gen_upcall_argument(ctx, 0) && gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true);
}

// EAX = the value slot's pointer as an owned reference. Moved: the slot
// gives up what it owns (flag byte set) and is cleared; a pointer it only
// borrows gets a reference of its own first, as the interpreter does.
static bool gen_take_value(cg_context *ctx, int32_t value, bool moved)
{
	if (!moved)
		return gen_take_pointer(ctx, value, false, R_AX);
	if (slot_variable_flag(ctx, value, VARIABLE_FLAG_POINTER_ARGUMENT))
		return gen_take_pointer(ctx, value, true, R_AX);
	uint32_t owned = 0;
	if (flag_cache_is_set(ctx, value)) {
		if (!gen_flag_store(ctx, R_BP, value, 0, 0))
			return false;
	} else {
		if (!flag_cache_is_clear(ctx, value)) {
			owned = alloc_label(ctx);
			if (!owned || !gen_flag_test_jmp(ctx, R_BP, value, 0, owned, false, FLAG_SET_CLEAR))
				return false;
		}
		if (!gen_reference_value(ctx, value) || (owned && !gen_label(ctx, owned)))
			return false;
	}
	if (!gen_frame_load_pointer(ctx, value, R_AX) || !gen_frame_clear(ctx, OP_SIZE_4, value))
		return false;
	flag_cache_mark_clear(ctx, value);
	return true;
}

// One step while the place holds a flat value of type *t; ESI is its address.
static bool gen_flat_step(cg_context *ctx, const cg_operand &step, const struct type **t, uint32_t escape)
{
	unsigned kind = step.second & STRUCTURED_KIND_MASK;
	switch (kind) {
	case STRUCTURED_RECORD: {
		// A place of another type (damaged pcode) is the interpreter's.
		if ((*t)->tag != TYPE_TAG_FLAT_RECORD || step.first >= type_def_flat_record(*t)->definition->n_slots ||
		    !type_def_flat_record(*t)->entries[step.first].subtype)
			return gen_jmp(ctx, escape);
		const flat_record *fr = type_def_flat_record(*t);
		const flat_record_definition_entry &e = fr->entries[step.first];
		*t = e.subtype;
		return !e.flat_offset || gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_SI, R_SI, e.flat_offset, 0);
	}
	case STRUCTURED_ARRAY: {
		if ((*t)->tag != TYPE_TAG_FLAT_ARRAY)
			return gen_jmp(ctx, escape);
		const flat_array *fa = type_def_flat_array(*t);
		int32_t index = (int32_t)step.first;
		unsigned x;
		if (!flag_cache_test_flat(ctx, index, escape))
			return false;
		flag_cache_mark_clear(ctx, index);
		*t = fa->element;
		return gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, index, R_AX, &x) &&
		       gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, x, fa->n_elements, COND_AE, escape) &&
		       gen_scaled_array_address(ctx, fa->element->size, R_SI, R_SI, x, 0);
	}
	default:
		internal(file_line, "gen_structured: invalid structured flags %x", step.second);
	}
}

// One step while the place holds a pointer; ESI is its address. *t becomes
// the type of the place entered when that place is held flat.
static bool gen_pointer_step(cg_context *ctx, const cg_operand &step, const struct type **t, uint32_t escape)
{
	unsigned kind = step.second & STRUCTURED_KIND_MASK;
	bool last = step.second & STRUCTURED_FLAG_LAST;
	if (!gen_load_word(ctx, R_AX, R_SI, 0) || !gen_thunk_test_jmp(ctx, R_AX, SLOT_NONE, escape))
		return false;
	switch (kind) {
	case STRUCTURED_RECORD: {
		uint32_t k = step.first;
		const struct type *f = record_slot_type(function_type(ctx, step.third), k);
		if (!f)
			internal(file_line, "gen_structured: invalid structured flags %x", step.second);
		bool flat = cg_type_is_flat(f) && (f->tag != TYPE_TAG_FLAT_OPTION || last);
		if (!gen_step_record_test(ctx, step, R_AX, escape) || !gen_cmp_refcount_jmp(ctx, R_AX, 1, COND_AE, escape) ||
		    !gen_flag_test_jmp(ctx, R_AX, (int32_t)k, data_record_offset, escape, !flat, FLAG_SET_NONE))
			return false;
		if (flat)
			*t = f;
		return gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_SI, R_AX, data_record_offset + 4 * (int64_t)k, 0);
	}
	case STRUCTURED_OPTION:
		return gen_test_tag_exclusive(ctx, R_AX, DATA_TAG_option, escape) &&
		       gen_address(ctx, R_AX, OPTION_OFFSET_NUMBER, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
		       gen_imm(ctx, step.first, IMM_PURPOSE_CMP, OP_SIZE_4) &&
		       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_address_offset(ctx) &&
		       gen_imm_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape) &&
		       gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_SI, R_AX, OPTION_OFFSET_PAYLOAD, 0);
	case STRUCTURED_ARRAY: {
		const struct type *e = function_type(ctx, step.third);
		bool flat = cg_type_is_flat(e) && (e->tag != TYPE_TAG_FLAT_OPTION || last);
		int32_t index = (int32_t)step.first;
		unsigned x;
		if (!flag_cache_test_flat(ctx, index, escape))
			return false;
		flag_cache_mark_clear(ctx, index);
		if (!gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, index, R_DX, &x) ||
		    !gen_test_tag_exclusive(ctx, R_AX, flat ? DATA_TAG_array_flat : DATA_TAG_array_pointers, escape) ||
		    !gen_cmp_array_length_jmp(ctx, R_AX, false, x, COND_AE, escape))
			return false;
		if (flat) {
			// The place is walked as an element of the step's type: an
			// array of another element type is the interpreter's.
			*t = e;
			return gen_load_function_type(ctx, step.third) &&
			       gen_address(ctx, R_AX, ARRAY_OFFSET_TYPE, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
			       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_CX) &&
			       gen_address_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape) &&
			       gen_scaled_array_address(ctx, e->size, R_SI, R_AX, x, ARRAY_OFFSET_ELEMENTS);
		}
		return gen_load_word(ctx, R_AX, R_AX, ARRAY_OFFSET_FIRST_ENTRY) &&
		       gen_scaled_array_address(ctx, 4, R_SI, R_AX, x, 0);
	}
	default:
		internal(file_line, "gen_structured: invalid structured flags %x", step.second);
	}
}

bool gen_structured(cg_context *ctx, int32_t structure, int32_t value)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	size_t n = ctx->operands.n;
	const struct type *st = get_slot_type(ctx, structure);
	const struct type *t = nullptr;
	if (cg_type_is_flat(st) && st->tag != TYPE_TAG_FLAT_OPTION && cg_type_is_flat(get_slot_type(ctx, value))) {
		if (!flag_cache_test_flat(ctx, structure, escape))
			return false;
		flag_cache_mark_clear(ctx, structure);
		t = st;
	} else {
		if (!flag_cache_test_pointer(ctx, structure, escape))
			return false;
		if (n == 1) {
			const cg_operand &step = ctx->operands[0];
			unsigned kind = step.second & STRUCTURED_KIND_MASK;
			if (kind == STRUCTURED_ARRAY && cg_type_is_flat(function_type(ctx, step.third)))
				return gen_structured_array_store(ctx, structure, value, escape);
			if (kind == STRUCTURED_RECORD &&
			    cg_type_is_flat(record_slot_type(function_type(ctx, step.third), step.first)))
				return gen_structured_record_store(ctx, structure, value, escape);
		}
	}
	if (slot_is_register(ctx, structure) && !spill_slot(ctx, structure, false))
		return false;
	if (!gen_frame_address(ctx, structure, 0, R_SI))
		return false;

	bool moved = false;
	for (size_t i = 0; i < n; i++) {
		const cg_operand &step = ctx->operands[i];
		moved = step.second & STRUCTURED_FLAG_MOVED;
		if (t) {
			// A flat option has no payload to enter in place: the interpreter boxes it.
			if ((step.second & STRUCTURED_KIND_MASK) == STRUCTURED_OPTION)
				return gen_jmp(ctx, escape);
			if (!gen_flat_step(ctx, step, &t, escape))
				return false;
		} else if (!gen_pointer_step(ctx, step, &t, escape)) {
			return false;
		}
	}

	if (t) {
		if (!value_fits(ctx, value, t))
			return gen_jmp(ctx, escape);
		if (!flag_cache_test_flat(ctx, value, escape))
			return false;
		flag_cache_mark_clear(ctx, value);
		return gen_copy_from_slot(ctx, R_SI, 0, value);
	}

	uint32_t empty = alloc_label(ctx);
	if (!empty)
		return false;
	if (cg_type_is_flat(get_slot_type(ctx, value)) && !flag_cache_test_pointer(ctx, value, escape))
		return false;
	return gen_load_word(ctx, R_AX, R_SI, 0) && gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, empty) &&
	       gen_upcall_start(ctx, UPCALL_OFFSET_DEREFERENCE, 1, true) && gen_upcall_argument(ctx, 0) &&
	       gen_upcall(ctx, UPCALL_OFFSET_DEREFERENCE, 1, true) && gen_label(ctx, empty) &&
	       gen_take_value(ctx, value, moved) && gen_frame_store_raw(ctx, OP_SIZE_4, R_SI, 0, 0, R_AX);
}
