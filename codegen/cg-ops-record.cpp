// Record construction and field loads. A flat record lies inline in the frame
// and its fields are copied in and out at the offsets its type gives; a boxed
// record is a data object whose body is laid out like a frame (flag bytes,
// then slots). Whatever the code cannot do inline (a boxed value where a flat
// one is needed, a thunk, a value that is no record of the variable's
// definition, a field in the other form, a failed allocation) leaves to the
// interpreter before anything is written.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/upcall.h"

// Emits x86 code that builds a record from operand slots and reads one field back out of a record.
// Construction first maps each operand to a record slot, then takes a flat path that copies bytes
// within the frame or a boxed path that allocates an object and fills its body. Loading makes the
// same split, and on the boxed side it checks the object's tag and definition before touching a
// field. Both share the flag cache, which tracks slots known to be flat, and an escape label taken
// when a check fails. A bool result of false means emission failed; a jump to the escape label
// counts as success.
#define UPCALL_OFFSET_BOX_FLAT (4 * UPCALL_BOX_FLAT)
#define UPCALL_OFFSET_RECORD   (4 * UPCALL_RECORD)

namespace {

const int64_t FUNCTION_SLOT_TYPES = DATA_PAYLOAD_OFFSET + offsetof(struct data_function, slot_types);
const int64_t RECORD_DEFINITION = DATA_PAYLOAD_OFFSET + offsetof(struct data_record, definition);

// The record slot that the entries of OPCODE_RECORD_CREATE fill, in order:
// the definition's entries without storage are skipped.
bool record_entry_slots(cg_context *ctx, const record_definition *def, uint32_t *slots)
{
	// Operand i and entry e advance together, and e also steps over entries mapped to a negative
	// slot. With entry_to_slot {0, -1, 1} and two operands, operand 0 gets slot 0, entry 1 is
	// skipped and operand 1 gets slot 1.
	uint32_t e = 0;
	for (size_t i = 0; i < ctx->operands.n; i++, e++) {
		while (e < def->n_entries && def->entry_to_slot[e] < 0)
			e++;
		if (e >= def->n_entries || (uint32_t)def->entry_to_slot[e] >= def->n_slots)
			internal(file_line, "gen_record_create: %s: entry %lu has no record slot", cg_function_name(ctx),
				 (unsigned long)i);
		slots[i] = (uint32_t)def->entry_to_slot[e];
		cg_check_slot(ctx, ctx->operands[i].first);
	}
	return true;
}

// Works in three passes: sizes at generation time, then flag tests, then copies. All tests come
// before the first copy, so an escape leaves the result slot as it was.
bool record_create_flat(cg_context *ctx, int32_t result, const flat_record *fr, const uint32_t *slots, uint32_t escape)
{
	// A source of another size than its field is the interpreter's (it copies the field's size).
	for (size_t i = 0; i < ctx->operands.n; i++) {
		const struct type *sub = fr->entries[slots[i]].subtype;
		const struct type *st = get_slot_type(ctx, (int32_t)ctx->operands[i].first);
		if (!sub || !cg_type_is_flat(st) || st->size != sub->size)
			return gen_jmp(ctx, escape);
	}
	for (size_t i = 0; i < ctx->operands.n; i++) {
		int32_t s = (int32_t)ctx->operands[i].first;
		if (!flag_cache_test_flat(ctx, s, escape))
			return false;
		// Past the test the slot is known to hold flat bytes, so later code may rely on that.
		flag_cache_mark_clear(ctx, s);
	}
	for (size_t i = 0; i < ctx->operands.n; i++) {
		// Frame slots are four bytes wide: result slot 5 and a field at flat_offset 4 give byte 24
		// from EBP.
		int64_t at = 4 * (int64_t)result + fr->entries[slots[i]].flat_offset;
		if (!gen_copy_from_slot(ctx, R_BP, at, (int32_t)ctx->operands[i].first))
			return false;
	}
	return true;
}

// ESI holds the new object from allocation to the final store, across any boxing upcall in
// between. Each field ends up either as flat bytes with flag 0 or as a pointer with flag 1.
bool record_create_boxed(cg_context *ctx, int32_t result, const record_definition *def, const uint32_t *slots,
			 uint32_t escape)
{
	for (size_t i = 0; i < ctx->operands.n; i++) {
		const struct type *ft = def->types[slots[i]];
		const struct type *st = get_slot_type(ctx, (int32_t)ctx->operands[i].first);
		if (!ft)
			internal(file_line, "gen_record_create: %s: record slot %lu has no type", cg_function_name(ctx),
				 (unsigned long)slots[i]);
		// Only two flat types of unequal size are refused here. A flat source for a pointer field
		// is boxed below, and a source holding a pointer is stored as one even if the field's type
		// is flat.
		if (cg_type_is_flat(ft) && cg_type_is_flat(st) && st->size != ft->size)
			return gen_jmp(ctx, escape);
	}
	if (slot_variable_flag(ctx, result, VARIABLE_FLAG_MUST_BE_FLAT)) {
		// Called for its internal check only; the answer is not used.
		flag_cache_is_clear(ctx, result);
		return gen_jmp(ctx, escape);
	}
	if (!gen_upcall_start(ctx, UPCALL_OFFSET_RECORD, 2, true) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
	    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, result) || !gen_upcall_argument(ctx, 1) ||
	    !gen_upcall(ctx, UPCALL_OFFSET_RECORD, 2, true))
		return false;
	// A zero return means there is no object, so the escape is taken before ESI is used as an
	// address.
	if (!gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape) || !gen_mov(ctx, OP_SIZE_4, R_SI, R_AX))
		return false;
	const int64_t body = (int64_t)data_record_offset;
	// One flag byte per slot, cleared four at a time: 5 slots give (5 + 3) / 4 = 2 words. Flat
	// fields depend on this, since their copy stores no flag.
	if (!gen_clear_words(ctx, 0, R_SI, body, (def->n_slots + 3) / 4))
		return false;
	for (size_t i = 0; i < ctx->operands.n; i++) {
		int32_t s = (int32_t)ctx->operands[i].first;
		bool moved = (ctx->operands[i].second & 2) != 0;
		uint32_t k = slots[i];
		const struct type *ft = def->types[k];
		// lp takes the source as a pointer, ls stores the pointer in EAX into the field, and ld
		// ends this field.
		uint32_t lp = alloc_label(ctx), ls = alloc_label(ctx), ld = alloc_label(ctx);
		if (!lp || !ls || !ld)
			return false;
		bool pointer_path = true;
		if (cg_type_is_flat(get_slot_type(ctx, s))) {
			// A source already known to be flat can never reach the pointer path, so that path is
			// not emitted for it.
			pointer_path = !flag_cache_is_clear(ctx, s);
			if (!flag_cache_test_flat(ctx, s, lp))
				return false;
			if (cg_type_is_flat(ft)) {
				// Jumps past the store at ls, which would overwrite the bytes and set the flag.
				if (!gen_copy_from_slot(ctx, R_SI, body + 4 * (int64_t)k, s) || !gen_jmp(ctx, ld))
					return false;
			} else {
				// The upcall is given only the frame and a slot number, so a value living in a
				// register must be written to the frame first. The boxed pointer comes back in
				// EAX, where ls expects it.
				if (!flush_slot_register(ctx, s) || !gen_upcall_start(ctx, UPCALL_OFFSET_BOX_FLAT, 2, true) ||
				    !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) || !gen_upcall_argument(ctx, 0) ||
				    !gen_load_constant(ctx, R_AX, s) || !gen_upcall_argument(ctx, 1) ||
				    !gen_upcall(ctx, UPCALL_OFFSET_BOX_FLAT, 2, true) || !gen_jmp(ctx, ls))
					return false;
			}
		}
		if (pointer_path && (!gen_label(ctx, lp) || !gen_take_pointer(ctx, s, moved, R_AX)))
			return false;
		if (!gen_label(ctx, ls) || !gen_frame_store_raw(ctx, OP_SIZE_4, R_SI, (int32_t)k, body, R_AX) ||
		    !gen_flag_store(ctx, R_SI, (int32_t)k, body, 1) || !gen_label(ctx, ld))
			return false;
	}
	// The pointer goes into the result slot last, after every operand has been read.
	return gen_pointer_store(ctx, result, R_SI, false, true);
}

} // namespace

bool gen_record_create(cg_context *ctx, int32_t result)
{
	const struct type *t = get_slot_type(ctx, result);
	const record_definition *def;
	const flat_record *fr = nullptr;
	if (t->tag == TYPE_TAG_FLAT_RECORD) {
		fr = type_def_flat_record(t);
		def = fr->definition;
	} else if (t->tag == TYPE_TAG_RECORD) {
		def = type_def_record(t);
	} else {
		internal(file_line, "gen_record_create: %s: invalid type %u", cg_function_name(ctx), (unsigned)t->tag);
	}
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	uint32_t *slots = ctx->slot_scratch;
	// The count is checked before the shared scratch array is filled with one element per operand.
	if (ctx->operands.n > cg_frame_slots(ctx))
		internal(file_line, "gen_record_create: %s: %lu entries", cg_function_name(ctx),
			 (unsigned long)ctx->operands.n);
	if (!record_entry_slots(ctx, def, slots))
		return false;
	// A non-null fr marks the result type as a flat record and so picks the path.
	return fr ? record_create_flat(ctx, result, fr, slots, escape) : record_create_boxed(ctx, result, def, slots, escape);
}

// Falls through when obj is a record of t's definition and jumps to label otherwise. The caller
// must have loaded the run-time pointer to t into ECX, which this may overwrite.
bool gen_record_test(cg_context *ctx, unsigned obj, const struct type *t, uint32_t label)
{
	if (obj == R_CX)
		internal(file_line, "gen_record_test: %s: the object is in ECX", cg_function_name(ctx));
	// A flat record type only points to its definition, so one more load is needed; a boxed
	// record's type pointer is compared as it is.
	if (t->tag == TYPE_TAG_FLAT_RECORD &&
	    !gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, R_CX, 0, offsetof(flat_record, definition), false, R_CX))
		return false;
	// The tag goes first because the definition field means something only in a record object.
	return gen_cmp_tag_jmp(ctx, obj, DATA_TAG_record, COND_NE, label, false) &&
	       gen_address(ctx, obj, RECORD_DEFINITION, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_CX) && gen_address_offset(ctx) &&
	       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
}

bool gen_record_load(cg_context *ctx, int32_t record, int32_t dst, uint32_t k, unsigned flags)
{
	const struct type *rt = get_slot_type(ctx, record);
	const struct type *dt = get_slot_type(ctx, dst);
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (rt->tag == TYPE_TAG_FLAT_RECORD) {
		const flat_record *fr = type_def_flat_record(rt);
		if (k >= fr->definition->n_slots || !fr->entries[k].subtype)
			internal(file_line, "gen_record_load: %s: invalid record slot %lu", cg_function_name(ctx),
				 (unsigned long)k);
		// A destination that is boxed or of another size is the interpreter's.
		if (!cg_type_is_flat(dt) || dt->size != fr->entries[k].subtype->size)
			return gen_jmp(ctx, escape);
		// The flag test comes before the copy, so an escape leaves dst untouched.
		if (!flag_cache_test_flat(ctx, record, escape) ||
		    !gen_copy_to_slot(ctx, dst, R_BP, 4 * (int64_t)record + fr->entries[k].flat_offset))
			return false;
		flag_cache_mark_clear(ctx, record);
		flag_cache_mark_clear(ctx, dst);
		return true;
	}
	// A record without a definition (its type is not known here) is read by the interpreter.
	if (rt->tag != TYPE_TAG_RECORD)
		return gen_jmp(ctx, escape);
	const record_definition *def = type_def_record(rt);
	if (k >= def->n_slots || !def->types[k])
		internal(file_line, "gen_record_load: %s: invalid record slot %lu", cg_function_name(ctx), (unsigned long)k);
	const struct type *ft = def->types[k];
	bool field_flat = cg_type_is_flat(ft);
	// A field of pointer type cannot be put in a variable that must stay flat.
	if (!field_flat && slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_FLAT)) {
		flag_cache_is_clear(ctx, dst); // a cache byte that says set is an internal error
		return gen_jmp(ctx, escape);
	}
	if (field_flat && (!cg_type_is_flat(dt) || dt->size != ft->size))
		return gen_jmp(ctx, escape);
	const int64_t body = (int64_t)data_record_offset;
	unsigned p;
	// Loads the record slot's type from the running function's slot_types table, as
	// gen_record_test wants it in ECX. Entries are four bytes, so record slot 6 is read at offset
	// 24.
	if (!gen_pointer_get(ctx, record, R_DX, &p, escape) ||
	    !gen_load_function_field(ctx, R_CX, FUNCTION_SLOT_TYPES) ||
	    !gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, R_CX, 0, 4 * (int64_t)record, false, R_CX) ||
	    !gen_record_test(ctx, p, rt, escape))
		return false;
	if (field_flat) {
		// Even a field of flat type may hold a boxed pointer, as construction allows; a set flag
		// escapes before its bytes are copied as a value.
		if (!gen_flag_test_jmp(ctx, p, (int32_t)k, body, escape, false, FLAG_SET_NONE) ||
		    !gen_copy_to_slot(ctx, dst, p, body + 4 * (int64_t)k))
			return false;
		flag_cache_mark_clear(ctx, dst);
		return true;
	}
	// The opposite test: a pointer field must have its flag set, and a clear one escapes before
	// the word is used as a pointer.
	return gen_flag_test_jmp(ctx, p, (int32_t)k, body, escape, true, FLAG_SET_NONE) &&
	       gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, p, (int32_t)k, body, false, R_AX) &&
	       gen_pointer_store_checked(ctx, dst, R_AX, flags & POINTER_STORE_BORROWED, escape);
}
