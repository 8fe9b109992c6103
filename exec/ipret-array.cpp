// Handlers of records, options, structured writes and arrays.
#include "exec/ipret-handler.h"

#include <cstring>

#include "base/position.h"
#include "data/array.h"
#include "exec/ipfn.h"
#include "data/mpint.h"
#include "exec/task.h"

/* ---------------------------------------------------------------------- */
/* Shared steps.                                                           */
/* ---------------------------------------------------------------------- */

namespace {

pointer_t operation_error(frame_s *fp, const code_t *ip, unsigned type)
{
	return u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, type, 0), fp, ip, file_line);
}

// Parks the execution at ip after a follow that must wait, and continues with
// what the follow handed back.
const code_t *park(ipret_regs *regs, const code_t *ip, void *r)
{
	if (!frame_execution_control(regs->fp))
		internal(file_line, "%s: a synchronous run cannot wait", da(frame_get_function(regs->fp), function)->function_name);
	u_pointer_follow_wait(regs->fp, ip);
	return ipret_switch(regs, (struct execution_control *)r);
}

// The length of an evaluated array of one part (flat, slice, pointers) in a
// slot that holds a pointer, when it fits an int: read from the object.
inline bool evaluated_length(frame_s *fp, uint32_t array, int32_t *n)
{
	if (frame_slot_is_flat(fp, array))
		return false;
	pointer_t p = *frame_pointer(fp, array);
	if (!p || pointer_is_thunk(p))
		return false;
	struct data *d = pointer_get_data(p);
	unsigned tag = da_tag(d);
	if (tag != DATA_TAG_array_flat && tag != DATA_TAG_array_slice && tag != DATA_TAG_array_pointers)
		return false;
	uint32_t len = array_leaf_count(d);
	if (len > INT32_MAX)
		return false;
	*n = (int32_t)len;
	return true;
}

// The flags bit of an array instruction: the array slot dies here.
constexpr uint32_t FLAG_DIES = 2;

// A skip by a flat int that the dying slot's slice, owned by that slot
// alone, takes in place: the slice narrows and moves to dst, with no
// allocation. False (nothing changed) for anything else, among them a skip
// to the very end, which leaves an empty array of its own.
inline bool skip_in_place(frame_s *fp, uint32_t dst, uint32_t array, uint32_t start_slot)
{
	if (!frame_test_flag(fp, array) || frame_test_flag(fp, start_slot) ||
	    frame_slot_type(fp, start_slot)->tag != TYPE_TAG_INT + 2)
		return false;
	pointer_t p = *frame_pointer(fp, array);
	if (pointer_is_thunk(p))
		return false;
	int32_t start;
	memcpy(&start, frame_var(fp, start_slot), 4);
	if (!array_slice_skip_in_place(pointer_get_data(p), start))
		return false;
	*frame_pointer(fp, array) = 0;
	frame_clear_flag(fp, array);
	frame_store_pointer_release_old(fp, dst, p);
	return true;
}

// A load from the container in *ptr while it is a thunk: follows it. False
// once *ptr holds a value. True when the instruction is over, with *next set:
// the exception went into dst, the execution parks (flags bit 0), or make_thunk
// put a lazy load into dst. leave runs before the instruction is left.
template <typename Leave, typename MakeThunk>
bool load_follow(ipret_regs *regs, const code_t *ip, const code_t **next, pointer_t *ptr, uint32_t dst, uint32_t flags,
		 Leave leave, MakeThunk make_thunk)
{
	frame_s *fp = regs->fp;
	while (pointer_is_thunk(*ptr)) {
		void *r = u_pointer_follow_thunk_(ptr, flags & 1 ? ipret_wait_entry(fp) : nullptr);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		leave();
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
			frame_store_pointer_into_empty(fp, dst, pointer_reference(ptr));
		else if (flags & 1)
			*next = park(regs, ip, r);
		else
			make_thunk();
		return true;
	}
	return false;
}

inline bool slot_is_unevaluated(frame_s *fp, uint32_t slot)
{
	if (!frame_test_flag(fp, slot))
		return false;
	pointer_t p = *frame_pointer(fp, slot);
	return pointer_is_thunk(p) &&
	       __atomic_load_n(&pointer_get_thunk(p)->tag, __ATOMIC_ACQUIRE) != THUNK_TAG_EXCEPTION;
}

// Skips the sources of entries (slot, flags) from entry i on, releasing the
// ones whose variable dies here.
template <unsigned M>
void release_moved_entries(frame_s *fp, const code_t *entries, uint32_t i, uint32_t n)
{
	using A = code_arg<M>;
	for (; i < n; i++) {
		const code_t *e = entries + i * A::pair_words;
		if (A::pair_y(e) & 2)
			frame_clear_slot(fp, A::pair_x(e));
	}
}

} // namespace

/* ---------------------------------------------------------------------- */
/* Index operands.                                                         */
/* ---------------------------------------------------------------------- */

void *u_ipret_get_index(frame_s *fp, const code_t *ip, frame_s *fp_slot, uint32_t slot, bool *negative, array_index *idx, pointer_t *exc, const char *position)
{
	int64_t v = 0;
	bool fits = true;
	for (;;) {
		unsigned slot_tag = frame_slot_type(fp_slot, slot)->tag;
		if (!frame_test_flag(fp_slot, slot) && TYPE_TAG_IS_FLAT(slot_tag)) {
			// An index variable is an int; an I/O operation's number may
			// be an integer of another type.
			if (__builtin_expect(slot_tag == TYPE_TAG_INT + 2, 1)) {
				int32_t x;
				memcpy(&x, frame_var(fp_slot, slot), 4);
				if (x >= 0) {
					*idx = (array_index)x;
					return POINTER_FOLLOW_THUNK_GO;
				}
				goto is_negative;
			}
			if (!TYPE_TAG_IS_INTEGER(slot_tag))
				goto no_integer;
			fits = type_flat_integer(slot_tag, frame_var(fp_slot, slot), &v);
			goto have_value;
		}
		pointer_t *ptr = frame_pointer(fp_slot, slot);
		if (!*ptr)
			goto no_integer;
		if (pointer_is_thunk(*ptr)) {
			void *r = u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
				*exc = pointer_reference(ptr);
				return POINTER_FOLLOW_THUNK_EXCEPTION;
			}
			if (!frame_execution_control(fp))
				internal(file_line, "get_index: %s: a synchronous run cannot wait",
					 da(frame_get_function(fp), function)->function_name);
			u_pointer_follow_wait(fp, ip);
			return r;
		}
		struct data *d = pointer_get_data(*ptr);
		if (da_tag(d) == DATA_TAG_flat && TYPE_TAG_IS_INTEGER(da(d, flat)->data_type)) {
			unsigned tag = da(d, flat)->data_type;
			// A boxed int of the slot's type: unboxed into the slot, then
			// read as a flat one.
			if (tag == slot_tag) {
				memcpy(frame_var(fp_slot, slot), da_flat(d), type_builtin[tag].size);
				frame_clear_flag(fp_slot, slot);
				data_dereference(d);
				continue;
			}
			fits = type_flat_integer(tag, da_flat(d), &v);
			goto have_value;
		}
		if (da_tag(d) == DATA_TAG_longint) {
			const mpint *m = &da(d, longint)->mp;
			if (mpz_sgn(m) < 0)
				goto is_negative;
			*idx = index_from_mp_position(m, position);
			return POINTER_FOLLOW_THUNK_GO;
		}
		goto no_integer;
	}
have_value:
	if (fits && v < 0)
		goto is_negative;
	if (fits && v <= 0x7FFFFFFF) {
		*idx = (array_index)v;
		return POINTER_FOLLOW_THUNK_GO;
	}
	{
		uint64_t u = (uint64_t)v;
		mpint m;
		mpz_init_set_ui(&m, (unsigned long)(uint32_t)(u >> 32));
		mpz_mul_2exp(&m, &m, 32);
		mpz_add_ui(&m, &m, (unsigned long)(uint32_t)u);
		*idx = index_from_mp_position(&m, position);
		mpz_clear(&m);
		return POINTER_FOLLOW_THUNK_GO;
	}
no_integer:
	// A boxed variable may hold a value of any kind, an integer variable
	// another type's value from a damaged call.
	*exc = u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), fp, ip, position);
	return POINTER_FOLLOW_THUNK_EXCEPTION;
is_negative:
	if (negative) {
		*negative = true;
		*idx = 0;
		return POINTER_FOLLOW_THUNK_GO;
	}
	*exc = u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NEGATIVE_INDEX, 0), fp, ip, position);
	return POINTER_FOLLOW_THUNK_EXCEPTION;
}

namespace {

/* ---------------------------------------------------------------------- */
/* Records and options.                                                    */
/* ---------------------------------------------------------------------- */

// (dst, n), then n entries (slot, flags): the fields with storage, in order.
template <unsigned M>
const code_t *op_record_create(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), n = A::pair_y(ip + 1);
	const code_t *entries = ip + 1 + A::pair_words;
	const code_t *end = entries + (size_t)n * A::pair_words;
	const struct type *t = frame_slot_type(fp, dst);
	const struct record_definition *def;
	if (t->tag == TYPE_TAG_FLAT_RECORD) {
		const struct flat_record *fr = type_def_flat_record(t);
		def = fr->definition;
		uint32_t field = 0;
		uint32_t i;
		for (i = 0; i < n; i++, field++) {
			while (def->entry_to_slot[field] < 0)
				field++;
			uint32_t s = (uint32_t)def->entry_to_slot[field];
			uint32_t src = A::pair_x(entries + i * A::pair_words);
			if (!u_data_to_flat(fp, src))
				break;
			memcpy(frame_var(fp, dst) + fr->entries[s].flat_offset, frame_var(fp, src), fr->entries[s].subtype->size);
		}
		if (i == n)
			return end;
	} else if (t->tag == TYPE_TAG_RECORD) {
		def = type_def_record(t);
	} else {
		internal(file_line, "record_create: invalid type %u", (unsigned)t->tag);
	}
	error_value err;
	struct data *rec = u_data_alloc_record_mayfail(def, &err, file_line);
	if (!rec) {
		release_moved_entries<M>(fp, entries, 0, n);
		frame_store_error_into_empty(fp, ip, dst, err);
		return end;
	}
	frame_s *body = da_record_frame(rec);
	memset(body, 0, (def->n_slots + 3) & ~3u);
	uint32_t field = 0;
	for (uint32_t i = 0; i < n; i++, field++) {
		while (def->entry_to_slot[field] < 0)
			field++;
		uint32_t s = (uint32_t)def->entry_to_slot[field];
		const code_t *e = entries + i * A::pair_words;
		uint32_t src = A::pair_x(e);
		const struct type *ft = def->types[s];
		if (frame_slot_is_flat(fp, src)) {
			if (TYPE_TAG_IS_FLAT(ft->tag))
				memcpy(frame_var(body, s), frame_var(fp, src), ft->size);
			else
				frame_store_pointer_into_empty(body, s, u_flat_to_data(frame_slot_type(fp, src), frame_var(fp, src)));
		} else {
			frame_store_pointer_into_empty(body, s, frame_take_value(fp, src, A::pair_y(e) & 2));
		}
	}
	frame_store_pointer_into_empty(fp, dst, pointer_data(rec));
	return end;
}

// Whether d is a record with a field that starts at slot fs: a boxed
// variable may hold a value of any kind, or a record of another definition.
inline bool record_has_field(struct data *d, uint32_t fs)
{
	if (da_tag(d) != DATA_TAG_record)
		return false;
	const struct record_definition *def = da(d, record)->definition;
	return fs < def->n_slots && def->types[fs];
}

// The definition that a record or flat record type names.
inline const struct record_definition *definition_of(const struct type *t)
{
	return t->tag == TYPE_TAG_FLAT_RECORD ? type_def_flat_record(t)->definition : type_def_record(t);
}

// Whether the record d is of the definition that a variable of type t names
// (one of another definition comes from a damaged call); a variable of no
// record type (Record_Load_Slot of a boxed one) takes a record of any.
inline bool record_of_type(struct data *d, const struct type *t)
{
	if (t->tag != TYPE_TAG_RECORD && t->tag != TYPE_TAG_FLAT_RECORD)
		return true;
	return record_definition_same(da(d, record)->definition, definition_of(t));
}

// A pointer found in a container into dst: borrowed with flags 8 when it is
// evaluated data, else a new reference.
inline void load_pointer(frame_s *fp, uint32_t dst, pointer_t *ptr, uint32_t flags)
{
	u_pointer_reference_maybe_(fp, dst, ptr, (unsigned char)flags, file_line);
}

// (record, field_slot) (dst, flags)
template <unsigned M>
const code_t *op_record_load(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + 2 * A::pair_words;
	frame_s *fp = regs->fp;
	uint32_t rec = A::pair_x(ip + 1), fs = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	if (frame_slot_is_flat(fp, rec)) {
		const struct type *rt = frame_slot_type(fp, rec), *dt = frame_slot_type(fp, dst);
		const struct flat_record *fr = type_def_flat_record(rt);
		// The raw slot of damaged pcode may name no field of a flat
		// record, or a flat variable of another type.
		if (__builtin_expect(rt->tag != TYPE_TAG_FLAT_RECORD || !fr->entries[fs].subtype ||
				     (TYPE_TAG_IS_FLAT(dt->tag) && dt->size != fr->entries[fs].subtype->size), 0)) {
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
			return ip + len;
		}
		frame_store_flat_into_empty(fp, dst, fr->entries[fs].subtype, frame_var(fp, rec) + fr->entries[fs].flat_offset);
		return ip + len;
	}
	pointer_t *ptr = frame_pointer(fp, rec);
	const code_t *next = ip + len;
	for (;;) {
		if (load_follow(regs, ip, &next, ptr, dst, flags, [] {}, [&] { u_ipret_record_load_create_thunk(fp, rec, fs, dst); }))
			return next;
		struct data *d = pointer_get_data(*ptr);
		if (__builtin_expect(!record_has_field(d, fs) || !record_of_type(d, frame_slot_type(fp, rec)), 0)) {
			// A flat record variable's boxed flat value is unboxed and
			// read again; any other value (a boxed variable may hold
			// anything) is no record with this field.
			if (TYPE_TAG_IS_FLAT(frame_slot_type(fp, rec)->tag) && u_data_to_flat(fp, rec))
				return ip;
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
			return ip + len;
		}
		frame_s *body = da_record_frame(d);
		const struct type *ft = da(d, record)->definition->types[fs];
		if (frame_test_flag(body, fs)) {
			load_pointer(fp, dst, frame_pointer(body, fs), flags);
		} else if (__builtin_expect(TYPE_TAG_IS_FLAT(frame_slot_type(fp, dst)->tag) && frame_slot_type(fp, dst)->size != ft->size, 0)) {
			// A field of another size (a record of another definition).
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
		} else {
			frame_store_flat_into_empty(fp, dst, ft, frame_var(body, fs));
		}
		return ip + len;
	}
}

// (dst, index)
template <unsigned M>
const code_t *op_option_create_empty_flat(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	*frame_var(regs->fp, A::pair_x(ip + 1)) = (unsigned char)A::pair_y(ip + 1);
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

pointer_t new_option(frame_s *fp, const code_t *ip, uint32_t index, pointer_t payload)
{
	error_value err;
	struct data *d = u_data_alloc_option_mayfail(&err, file_line);
	if (!d) {
		if (payload)
			pointer_dereference(payload);
		return u_pointer_error(err, fp, ip, file_line);
	}
	da(d, option)->option = index;
	da(d, option)->pointer = payload;
	return pointer_data(d);
}

// (dst, index)
template <unsigned M>
const code_t *op_option_create_empty(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_store_pointer_into_empty(regs->fp, A::pair_x(ip + 1), new_option(regs->fp, ip, A::pair_y(ip + 1), 0));
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

// (dst, index) (src, flags)
template <unsigned M>
const code_t *op_option_create(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), index = A::pair_y(ip + 1);
	uint32_t src = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	pointer_t payload = frame_take_value(fp, src, flags & 2);
	frame_store_pointer_into_empty(fp, dst, new_option(fp, ip, index, payload));
	return ip + opcode_shape_words(OPCODE_SHAPE_PP(0), M);
}

// (option, index) (dst, flags)
template <unsigned M>
const code_t *op_option_load(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + 2 * A::pair_words;
	frame_s *fp = regs->fp;
	uint32_t opt = A::pair_x(ip + 1), index = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	if (frame_slot_is_flat(fp, opt)) {
		// A flat option has no payloads.
		frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPTION_DOESNT_MATCH, 0));
		return ip + len;
	}
	pointer_t *ptr = frame_pointer(fp, opt);
	const code_t *next = ip + len;
	for (;;) {
		if (load_follow(regs, ip, &next, ptr, dst, flags, [] {}, [&] { u_ipret_option_load_create_thunk(fp, opt, index, dst); }))
			return next;
		struct data *d = pointer_get_data(*ptr);
		if (__builtin_expect(da_tag(d) != DATA_TAG_option, 0)) {
			// A boxed variable may hold a value of any kind.
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
			return ip + len;
		}
		if (da(d, option)->option != index) {
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPTION_DOESNT_MATCH, 0));
			return ip + len;
		}
		pointer_t *pp = &da(d, option)->pointer;
		if (__builtin_expect(!*pp, 0)) {
			// A member without a payload has nothing to load.
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
			return ip + len;
		}
		// A flat payload of the destination's type goes in as its bytes;
		// one of another type (damaged pcode) stays boxed.
		const struct type *dt = frame_slot_type(fp, dst);
		if (!pointer_is_thunk(*pp) && da_tag(pointer_get_data(*pp)) == DATA_TAG_flat && TYPE_TAG_IS_FLAT(dt->tag) &&
		    da(pointer_get_data(*pp), flat)->data_type == dt->tag)
			memcpy(frame_var(fp, dst), da_flat(pointer_get_data(*pp)), dt->size);
		else
			load_pointer(fp, dst, pp, flags);
		return ip + len;
	}
}

enum option_outcome { OPTION_MEMBER, OPTION_THUNK, OPTION_OTHER };

// The member of the option in a slot that holds a pointer: OPTION_THUNK
// when it is a thunk, OPTION_OTHER when it holds another kind of value.
inline option_outcome option_member(frame_s *fp, uint32_t opt, uint32_t *member)
{
	pointer_t p = *frame_pointer(fp, opt);
	if (pointer_is_thunk(p))
		return OPTION_THUNK;
	struct data *d = pointer_get_data(p);
	if (__builtin_expect(da_tag(d) != DATA_TAG_option, 0))
		return OPTION_OTHER;
	*member = da(d, option)->option;
	return OPTION_MEMBER;
}

// A value that is no option object where an option query wants one: a flat
// option variable's boxed flat value is unboxed and the query runs again
// (true); anything else, which only a boxed variable can hold, is the
// exception "Invalid operation" in dst.
template <bool FLAT>
bool option_other(frame_s *fp, const code_t *ip, uint32_t opt, uint32_t dst)
{
	if (FLAT && u_data_to_flat(fp, opt))
		return true;
	frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
	return false;
}

// (option, index) [dst]
template <unsigned M, bool FLAT>
const code_t *op_option_test(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + A::pair_words + A::single_words;
	frame_s *fp = regs->fp;
	uint32_t opt = A::pair_x(ip + 1), index = A::pair_y(ip + 1), dst = A::single(ip + 1 + A::pair_words);
	uint32_t member;
	if (FLAT && !frame_test_flag(fp, opt)) {
		member = *frame_var(fp, opt);
	} else if (option_outcome o = option_member(fp, opt, &member); o != OPTION_MEMBER) {
		if (o == OPTION_THUNK)
			return ipret_after_slow_path(regs, ip, u_thunk_option_test(fp, opt, index, dst), len);
		return option_other<FLAT>(fp, ip, opt, dst) ? ip : ip + len;
	}
	*frame_var(fp, dst) = member == index;
	return ip + len;
}

// (option, dst)
template <unsigned M, bool FLAT>
const code_t *op_option_ord(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + A::pair_words;
	frame_s *fp = regs->fp;
	uint32_t opt = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	uint32_t member;
	if (FLAT && !frame_test_flag(fp, opt)) {
		member = *frame_var(fp, opt);
	} else if (option_outcome o = option_member(fp, opt, &member); o != OPTION_MEMBER) {
		if (o == OPTION_THUNK)
			return ipret_after_slow_path(regs, ip, u_thunk_option_ord(fp, opt, dst), len);
		return option_other<FLAT>(fp, ip, opt, dst) ? ip : ip + len;
	}
	memcpy(frame_var(fp, dst), &member, 4);
	return ip + len;
}

/* ---------------------------------------------------------------------- */
/* Structured writes.                                                      */
/* ---------------------------------------------------------------------- */

// The type of entry index of the function's types.
inline const struct type *function_type(frame_s *fp, uint32_t index)
{
	return da(pointer_get_data(da(frame_get_function(fp), function)->types_ptr), function_types)->types[index];
}

// Whether a structured step of the kind (with its record slot and the index
// of its record type) can walk into d.
inline bool step_fits(frame_s *fp, struct data *d, unsigned kind, uint32_t param, uint32_t aux)
{
	switch (kind) {
	case STRUCTURED_RECORD:
		return record_has_field(d, param) && record_of_type(d, function_type(fp, aux));
	case STRUCTURED_OPTION:
		return da_tag(d) == DATA_TAG_option;
	case STRUCTURED_ARRAY:
		return da_tag(d) <= DATA_TAG_array_incomplete;
	default:
		return true;	// the walk reports the kind
	}
}

// The end of the instruction and the flags of its last step, from step sp on.
template <unsigned M>
const code_t *structured_end(const code_t *sp, uint32_t *last_flags)
{
	using A = code_arg<M>;
	for (;;) {
		uint32_t kf = A::pair_x(sp);
		sp += A::pair_words + A::single_words;
		if (kf & STRUCTURED_FLAG_LAST) {
			*last_flags = kf;
			return sp;
		}
	}
}

// How a step, or a whole walk of a structured write, ended.
enum class walk : uint8_t {
	on,		// the step reached its place: on to the next step
	again,		// the place changed under the step (followed, unshared,
			// collapsed, narrowed to a part): look at it again
	stored,		// the value is in place: the instruction is over
	box,		// a flat place cannot take the step: box the structure
			// and walk again, so that it can hold the error
	evaluate,	// the value must be evaluated before the place is chosen
	failed,		// an exception took the place's value
	left,		// the execution parked or switched: u_run goes on at
			// leave_to
};

// (struct, value), then steps (kind | flags, param) [aux]: stores value at
// the end of the path. Restartable: what a walk has unshared, boxed or
// collapsed stays so when it parks or walks again, and nothing is written
// at the place before every step has succeeded.
//
// The place a walk has reached is flat bytes (flat_addr, of type cur_type)
// or a pointer (loc). A flat place is walked only for a flat value.
template <unsigned M>
struct structured_write {
	using A = code_arg<M>;
	static constexpr unsigned step_words = A::pair_words + A::single_words;

	ipret_regs *const regs;
	frame_s *const fp;
	const code_t *const ip;
	const uint32_t s_slot, v_slot;
	// Set when a flat place could not take a step or the value: later
	// walks box the structure.
	bool force_box = false;
	bool value_flat, value_pending;
	const struct type *cur_type;
	unsigned char *flat_addr;
	pointer_t *loc;
	// The index of the array step being walked.
	array_index idx;
	// The step being walked (sp is past it).
	const code_t *sp;
	uint32_t kf = 0, param, aux;
	unsigned kind;
	bool last;
	const code_t *leave_to;

	structured_write(ipret_regs *regs_, const code_t *ip_)
		: regs(regs_), fp(regs_->fp), ip(ip_), s_slot(A::pair_x(ip_ + 1)), v_slot(A::pair_y(ip_ + 1))
	{
	}

	// The place at the structure's slot. A flat structure is walked in
	// place for a flat value and boxed for any other, unless the value is
	// still to be evaluated (it may turn out flat).
	walk enter()
	{
		value_flat = u_data_to_flat(fp, v_slot) && !force_box;
		value_pending = slot_is_unevaluated(fp, v_slot);
		cur_type = frame_slot_type(fp, s_slot);
		flat_addr = nullptr;
		loc = nullptr;
		if (frame_slot_is_flat(fp, s_slot)) {
			if (value_flat) {
				flat_addr = frame_var(fp, s_slot);
				return walk::on;
			}
			if (value_pending)
				return walk::evaluate;
			pointer_t boxed = u_flat_to_data(cur_type, frame_var(fp, s_slot));
			frame_store_pointer_into_empty(fp, s_slot, boxed);
		}
		loc = frame_pointer(fp, s_slot);
		return walk::on;
	}

	void read_step()
	{
		kf = A::pair_x(sp);
		param = A::pair_y(sp);
		aux = A::single(sp + A::pair_words);
		kind = kf & STRUCTURED_KIND_MASK;
		last = kf & STRUCTURED_FLAG_LAST;
		sp += step_words;
		idx = 0;
	}

	// An array step's index, from slot param. Its exception takes the
	// place of the value walked so far; a flat structure is boxed first to
	// hold it.
	walk read_index()
	{
		pointer_t exc;
		void *r = u_ipret_get_index(fp, ip, fp, param, nullptr, &idx, &exc, file_line);
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			if (flat_addr) {
				pointer_dereference(exc);
				return walk::box;
			}
			pointer_dereference(*loc);
			*loc = exc;
			return walk::failed;
		}
		if (r != POINTER_FOLLOW_THUNK_GO) {
			leave_to = ipret_switch(regs, (struct execution_control *)r);
			return walk::left;
		}
		return walk::on;
	}

	// A step within flat bytes: to a field's or an element's bytes. A step
	// that the bytes cannot take (an option, an index out of range, a place
	// of another type from damaged pcode) has the structure boxed.
	walk flat_step()
	{
		switch (kind) {
		case STRUCTURED_RECORD: {
			if (cur_type->tag != TYPE_TAG_FLAT_RECORD ||
			    param >= type_def_flat_record(cur_type)->definition->n_slots ||
			    !type_def_flat_record(cur_type)->entries[param].subtype)
				return walk::box;
			const struct flat_record *fr = type_def_flat_record(cur_type);
			flat_addr += fr->entries[param].flat_offset;
			cur_type = fr->entries[param].subtype;
			return walk::on;
		}
		case STRUCTURED_OPTION:
			return walk::box;
		case STRUCTURED_ARRAY: {
			if (cur_type->tag != TYPE_TAG_FLAT_ARRAY) {
				index_free(idx);
				return walk::box;
			}
			const struct flat_array *fa = type_def_flat_array(cur_type);
			if (index_is_mp(idx) || idx >= fa->n_elements) {
				index_free(idx);
				return walk::box;
			}
			flat_addr += (size_t)idx * fa->element->size;
			cur_type = fa->element;
			return walk::on;
		}
		default:
			internal(POS_STRUCTURED_FLAT_TYPE, "structured flat: invalid structure type %02x", (unsigned)kf);
		}
	}

	// A step from a pointer: evaluates what it points to, makes sure the
	// step can walk into it and that no one else sees the change, then
	// walks.
	walk pointer_step()
	{
		if (pointer_is_thunk(*loc)) {
			void *r = u_pointer_follow_thunk_(loc, ipret_wait_entry(fp));
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				return walk::again;
			index_free(idx);
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				return walk::failed;
			leave_to = park(regs, ip, r);
			return walk::left;
		}
		struct data *d = pointer_get_data(*loc);
		if (__builtin_expect(!step_fits(fp, d, kind, param, aux), 0)) {
			// The place holds another kind of value than the step walks
			// into (a boxed variable may hold anything): it becomes the
			// exception.
			index_free(idx);
			pointer_t exc = operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION);
			if (loc == frame_pointer(fp, s_slot)) {
				frame_clear_slot(fp, s_slot);
				frame_store_pointer_into_empty(fp, s_slot, exc);
			} else {
				pointer_dereference(*loc);
				*loc = exc;
			}
			return walk::failed;
		}
		if (!refcount_is_one(&d->refcount_)) {
			// Shared or permanent: write into a private copy (on failure
			// the copy's place holds the exception).
			u_struct_clone(loc);
			return walk::again;
		}
		switch (kind) {
		case STRUCTURED_RECORD:
			return record_step(d);
		case STRUCTURED_OPTION:
			return option_step(d);
		case STRUCTURED_ARRAY:
			return array_step(d);
		default:
			internal(POS_STRUCTURED_TYPE, "structured: invalid structure type %02x", (unsigned)kf);
		}
	}

	// Into field param of the record d. The last step stores a boxed value
	// into a flat field at once (flat bytes have nothing to release), and
	// makes a boxed field flat again for a flat value; an earlier step
	// walks a flat field flat for a flat value, else boxes it in place.
	walk record_step(struct data *d)
	{
		frame_s *body = da_record_frame(d);
		const struct type *ft = da(d, record)->definition->types[param];
		bool has_ptr = frame_test_flag(body, param);
		cur_type = ft;
		if (last && value_flat && TYPE_TAG_IS_FLAT(ft->tag)) {
			if (has_ptr) {
				frame_clear_flag(body, param);
				pointer_dereference(*frame_pointer(body, param));
			}
			flat_addr = frame_var(body, param);
		} else if (last && !value_flat && !has_ptr) {
			frame_store_pointer_into_empty(body, param, frame_take_value(fp, v_slot, kf & STRUCTURED_FLAG_MOVED));
			return walk::stored;
		} else if (has_ptr) {
			loc = frame_pointer(body, param);
		} else if (value_flat) {
			flat_addr = frame_var(body, param);
		} else {
			pointer_t boxed = u_flat_to_data(ft, frame_var(body, param));
			frame_store_pointer_into_empty(body, param, boxed);
			loc = frame_pointer(body, param);
		}
		return walk::on;
	}

	// Into the payload of the option d, which must be member param; the
	// last step switches it to that member instead (the final store
	// releases the old payload). On an earlier step another member
	// replaces the option with "Option doesn't match".
	walk option_step(struct data *d)
	{
		struct data_option *o = da(d, option);
		if (o->option != param) {
			if (!last) {
				*loc = operation_error(fp, ip, ERROR_TYPE_OPTION_DOESNT_MATCH);
				data_dereference(d);
				return walk::failed;
			}
			o->option = param;
		}
		loc = &o->pointer;
		cur_type = type_get_unknown();
		return walk::on;
	}

	// Into element idx of the array d: an incomplete array is collapsed or
	// narrowed to the part that holds the element; a flat element is
	// walked flat.
	walk array_step(struct data *d)
	{
		if (da_tag(d) == DATA_TAG_array_incomplete) {
			if (u_array_incomplete_collapse(loc))
				return walk::again;
			struct data_array_incomplete *a = da(d, array_incomplete);
			array_index fl = u_array_len(pointer_get_data(a->first));
			if (!index_ge_index(idx, fl)) {
				index_free(fl);
				loc = &a->first;
			} else {
				index_sub(&idx, fl);
				index_free(fl);
				loc = &a->next;
			}
			return walk::again;
		}
		if (value_pending && da_tag(d) == DATA_TAG_array_flat) {
			// A flat array must not turn into pointers for a value that
			// will be flat.
			index_free(idx);
			return walk::evaluate;
		}
		unsigned mode = !value_flat ? ARRAY_MODIFY_NEED_PTR : last ? ARRAY_MODIFY_NEED_FLAT : 0;
		const struct type *et = frame_slot_type(fp, v_slot);
		pointer_t *rptr;
		unsigned char *rflat;
		if (!u_array_modify(loc, idx, mode, &rptr, &rflat, &et, fp, ip))
			return walk::failed;
		if (rflat) {
			flat_addr = rflat;
			cur_type = et;
		} else {
			loc = rptr;
			cur_type = type_get_unknown();
		}
		return walk::on;
	}

	walk step()
	{
		if (kind == STRUCTURED_ARRAY) {
			walk w = read_index();
			if (w != walk::on)
				return w;
		}
		if (flat_addr)
			return flat_step();
		walk w;
		while ((w = pointer_step()) == walk::again) {
		}
		return w;
	}

	// Every step succeeded: the value goes into the place. A flat place of
	// another size than the value (a record of another definition, damaged
	// pcode) takes the value boxed.
	walk store()
	{
		if (flat_addr) {
			if (cur_type->size != frame_slot_type(fp, v_slot)->size)
				return walk::box;
			memcpy(flat_addr, frame_var(fp, v_slot), frame_slot_type(fp, v_slot)->size);
		} else {
			if (*loc)
				pointer_dereference(*loc);
			*loc = frame_take_value(fp, v_slot, kf & STRUCTURED_FLAG_MOVED);
		}
		return walk::stored;
	}

	// One walk from the structure's slot through every step to the store.
	walk walk_path()
	{
		walk w = enter();
		if (w != walk::on)
			return w;
		sp = ip + 1 + A::pair_words;
		do {
			read_step();
			w = step();
			if (w != walk::on)
				return w;
		} while (!last);
		return store();
	}

	// Follows the value until it is evaluated (an exception counts). False
	// when the execution left to wait for it.
	bool evaluate_value()
	{
		for (;;) {
			pointer_t *vp = frame_pointer(fp, v_slot);
			if (!pointer_is_thunk(*vp))
				return true;
			void *r = u_pointer_follow_thunk_(vp, ipret_wait_entry(fp));
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				return true;
			leave_to = park(regs, ip, r);
			return false;
		}
	}

	// After an exception took a place: the instruction ends, and a moved
	// value dies with it.
	const code_t *fail()
	{
		uint32_t last_flags = kf;
		const code_t *end = (kf & STRUCTURED_FLAG_LAST) ? sp : structured_end<M>(sp, &last_flags);
		if (last_flags & STRUCTURED_FLAG_MOVED)
			frame_clear_slot(fp, v_slot);
		return end;
	}
};

template <unsigned M>
const code_t *op_structured(ipret_regs *regs, const code_t *ip)
{
	structured_write<M> w(regs, ip);
	for (;;) {
		switch (w.walk_path()) {
		case walk::stored:
			return w.sp;
		case walk::box:
			w.force_box = true;
			break;
		case walk::evaluate:
			if (!w.evaluate_value())
				return w.leave_to;
			break;
		case walk::failed:
			return w.fail();
		case walk::left:
			return w.leave_to;
		case walk::on:
		case walk::again:
			internal(file_line, "structured: a walk ended mid-step");
		}
	}
}

/* ---------------------------------------------------------------------- */
/* Arrays built by the interpreter.                                        */
/* ---------------------------------------------------------------------- */

// (dst, n), then n entries (slot, flags), n at least 1: runs of entries that
// are all flat of one type or all pointers become blocks joined into one
// array.
template <unsigned M>
const code_t *op_array_create(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), n = A::pair_y(ip + 1);
	const code_t *entries = ip + 1 + A::pair_words;
	const code_t *end = entries + (size_t)n * A::pair_words;
	struct data *result = nullptr;
	error_value err;
	uint32_t i = 0;
	while (i < n) {
		uint32_t first = A::pair_x(entries + i * A::pair_words);
		bool flat = u_data_to_flat(fp, first);
		const struct type *et = frame_slot_type(fp, first);
		uint32_t run = 1;
		for (; i + run < n; run++) {
			uint32_t next = A::pair_x(entries + (i + run) * A::pair_words);
			if (u_data_to_flat(fp, next) != flat || (flat && !type_is_same(frame_slot_type(fp, next), et)))
				break;
		}
		struct data *block;
		for (;;) {
			block = flat ? u_data_alloc_array_flat_mayfail(et, run, run, false, &err, file_line)
				     : u_data_alloc_array_pointers_mayfail(run, run, &err, file_line);
			if (block)
				break;
			if (!(run /= 2))
				goto fail;
		}
		for (uint32_t k = 0; k < run; k++) {
			const code_t *e = entries + (i + k) * A::pair_words;
			if (flat)
				memcpy(da_array_flat(block) + (size_t)k * et->size, frame_var(fp, A::pair_x(e)), et->size);
			else
				da(block, array_pointers)->pointer[k] = frame_take_value(fp, A::pair_x(e), A::pair_y(e) & 2);
		}
		i += run;
		if (!result) {
			result = block;
		} else if (!(result = u_array_join(result, block, &err))) {
			release_moved_entries<M>(fp, entries, i, n);
			frame_store_error_into_empty(fp, ip, dst, err);
			return end;
		}
	}
	frame_store_pointer_into_empty(fp, dst, pointer_data(result));
	return end;
fail:
	if (result)
		data_dereference(result);
	release_moved_entries<M>(fp, entries, i, n);
	frame_store_error_into_empty(fp, ip, dst, err);
	return end;
}

// (dst, type_index)
template <unsigned M>
const code_t *op_array_create_empty_flat(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), ti = A::pair_y(ip + 1);
	struct data *types = pointer_get_data(da(frame_get_function(fp), function)->types_ptr);
	error_value err;
	struct data *d = u_data_alloc_array_flat_mayfail(da(types, function_types)->types[ti], 1, 0, false, &err, file_line);
	frame_store_pointer_into_empty(fp, dst, d ? pointer_data(d) : u_pointer_error(err, fp, ip, file_line));
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

// [dst]
template <unsigned M>
const code_t *op_array_create_empty(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	error_value err;
	struct data *d = u_data_alloc_array_pointers_mayfail(1, 0, &err, file_line);
	frame_store_pointer_into_empty(fp, A::single(ip + 1), d ? pointer_data(d) : u_pointer_error(err, fp, ip, file_line));
	return ip + opcode_shape_words(OPCODE_SHAPE_S(0), M);
}

// (element, flags) (length, dst)
template <unsigned M>
const code_t *op_array_fill(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + 2 * A::pair_words;
	frame_s *fp = regs->fp;
	uint32_t el = A::pair_x(ip + 1), flags = A::pair_y(ip + 1);
	uint32_t ls = A::pair_x(ip + 1 + A::pair_words), dst = A::pair_y(ip + 1 + A::pair_words);
	array_index n;
	pointer_t exc;
	void *r = u_ipret_get_index(fp, ip, fp, ls, nullptr, &n, &exc, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
		if (flags & 2)
			frame_clear_slot(fp, el);
		frame_store_pointer_into_empty(fp, dst, exc);
		return ip + len;
	}
	if (r != POINTER_FOLLOW_THUNK_GO)
		return ipret_switch(regs, (struct execution_control *)r);
	if (u_data_to_flat(fp, el)) {
		const struct type *et = frame_slot_type(fp, el);
		const unsigned char *bytes = frame_var(fp, el);
		const struct type *dt = frame_slot_type(fp, dst);
		if ((flags & 4) && n != 0) {
			frame_store_pointer_into_empty(fp, dst, u_array_create_sparse(n, u_flat_to_data(et, bytes)));
		} else if (TYPE_TAG_IS_FLAT(dt->tag)) {
			// An inline flat array: a length other than its count would
			// write past the destination's slots.
			const struct flat_array *fa = type_def_flat_array(dt);
			if (dt->tag != TYPE_TAG_FLAT_ARRAY || n != fa->n_elements)
				internal(file_line, "array_fill: length %lu does not match the destination's type", (unsigned long)n);
			unsigned char *out = frame_var(fp, dst);
			for (uint32_t k = 0; k < n; k++)
				memcpy(out + (size_t)k * et->size, bytes, et->size);
		} else {
			frame_store_pointer_into_empty(fp, dst, u_array_create(n, et, bytes, 0));
		}
		return ip + len;
	}
	pointer_t p = frame_take_value(fp, el, flags & 2);
	frame_store_pointer_into_empty(fp, dst, flags & 4 ? u_array_create_sparse(n, p) : u_array_create(n, nullptr, nullptr, p));
	return ip + len;
}

// (dst, n), then n bytes packed two per word.
template <unsigned M>
const code_t *op_array_string(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t dst = A::pair_x(ip + 1), n = A::pair_y(ip + 1);
	const code_t *data = ip + 1 + A::pair_words;
	frame_store_pointer_into_empty(regs->fp, dst, u_array_string(n, type_get_fixed(0, true), (const unsigned char *)data));
	return data + (n + 1) / 2;
}

// (dst, n), then n u32 values.
template <unsigned M>
const code_t *op_array_unicode(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t dst = A::pair_x(ip + 1), n = A::pair_y(ip + 1);
	const code_t *data = ip + 1 + A::pair_words;
	frame_store_pointer_into_empty(regs->fp, dst, u_array_string(n, type_get_int(2), (const unsigned char *)data));
	return data + 2 * (size_t)n;
}

// (array, index) (dst, flags)
template <unsigned M>
const code_t *op_array_load(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned len = 1 + 2 * A::pair_words;
	frame_s *fp = regs->fp;
	uint32_t arr = A::pair_x(ip + 1), is = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	array_index idx;
	pointer_t exc;
	void *r = u_ipret_get_index(fp, ip, fp, is, nullptr, &idx, &exc, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
		frame_store_pointer_into_empty(fp, dst, exc);
		return ip + len;
	}
	if (r != POINTER_FOLLOW_THUNK_GO)
		return ipret_switch(regs, (struct execution_control *)r);
	if (frame_slot_is_flat(fp, arr)) {
		const struct flat_array *fa = type_def_flat_array(frame_slot_type(fp, arr));
		if (index_is_mp(idx) || idx >= fa->n_elements) {
			index_free(idx);
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0));
			return ip + len;
		}
		frame_store_flat_into_empty(fp, dst, fa->element, frame_var(fp, arr) + (size_t)idx * fa->element->size);
		return ip + len;
	}
	pointer_t *ptr = frame_pointer(fp, arr);
	const code_t *next = ip + len;
	for (;;) {
		if (load_follow(regs, ip, &next, ptr, dst, flags, [&] { index_free(idx); },
				[&] { u_ipret_array_load_create_thunk(fp, arr, is, dst); }))
			return next;
		struct data *d = pointer_get_data(*ptr);
		if (da_tag(d) > DATA_TAG_array_incomplete) {
			// A boxed variable may hold a value of any kind.
			index_free(idx);
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
			return ip + len;
		}
		if (da_tag(d) == DATA_TAG_array_incomplete) {
			if (ptr == frame_pointer(fp, arr)) {
				if (!frame_test_flag(fp, arr)) {
					data_reference(d);
					frame_set_flag(fp, arr);
				}
				if (u_array_incomplete_collapse(ptr))
					continue;
			}
			struct data_array_incomplete *a = da(d, array_incomplete);
			array_index fl = u_array_len(pointer_get_data(a->first));
			if (!index_ge_index(idx, fl)) {
				index_free(fl);
				d = pointer_get_data(a->first);
			} else {
				index_sub(&idx, fl);
				index_free(fl);
				ptr = &a->next;
				continue;
			}
		}
		pointer_t *rptr;
		unsigned char *rflat;
		const struct type *rt;
		if (!u_array_read(d, idx, &rptr, &rflat, &rt, nullptr)) {
			frame_store_error_into_empty(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0));
			return ip + len;
		}
		if (rflat)
			frame_store_flat_into_empty(fp, dst, rt, rflat);
		else
			load_pointer(fp, dst, rptr, flags);
		return ip + len;
	}
}

// (dst, array)
template <unsigned M>
const code_t *op_array_is_finite(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), arr = A::pair_y(ip + 1);
	bool finite = true;
	// An inline flat array has a fixed count: finite.
	if (!frame_slot_is_flat(fp, arr)) {
		pointer_t *ptr = frame_pointer(fp, arr);
		for (;;) {
			if (pointer_is_thunk(*ptr)) {
				void *r = u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
				if (r == POINTER_FOLLOW_THUNK_RETRY)
					continue;
				if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
					break;
				return park(regs, ip, r);
			}
			finite = da_tag(pointer_get_data(*ptr)) != DATA_TAG_array_incomplete;
			break;
		}
	}
	*frame_var(fp, dst) = finite;
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

/* ---------------------------------------------------------------------- */
/* Arrays through the slow paths.                                          */
/* ---------------------------------------------------------------------- */

// (array, dst) [flags]
template <unsigned M>
const code_t *op_array_len(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t arr = A::pair_x(ip + 1), dst = A::pair_y(ip + 1), flags = A::single(ip + 1 + A::pair_words);
	int32_t n;
	if (evaluated_length(regs->fp, arr, &n)) {
		frame_s *fp = regs->fp;
		const struct type *t = frame_slot_type(fp, dst);
		// A flat 4-byte destination, the usual one, takes the int32 by a
		// move, as frame_store_flat_release_old would store it.
		if (TYPE_TAG_IS_FLAT(t->tag) && t->size == 4) {
			frame_release_slot(fp, dst);
			memcpy(frame_var(fp, dst), &n, 4);
		} else {
			frame_store_flat_release_old(fp, dst, &type_builtin[TYPE_TAG_INT + 2], &n);
		}
		return ip + 1 + A::pair_words + A::single_words;
	}
	void *r = u_ipret_array_len(regs->fp, ip, dst, arr, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + A::pair_words + A::single_words);
}

// (array, length) (dst, flags)
template <unsigned M>
const code_t *op_array_len_greater_than(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t arr = A::pair_x(ip + 1), length = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	void *r = u_ipret_array_len_greater_than(regs->fp, ip, dst, arr, length, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + 2 * A::pair_words);
}

// (array, start) (end, dst) [flags]
template <unsigned M>
const code_t *op_array_sub(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t arr = A::pair_x(ip + 1), start = A::pair_y(ip + 1);
	uint32_t end = A::pair_x(ip + 1 + A::pair_words), dst = A::pair_y(ip + 1 + A::pair_words);
	uint32_t flags = A::single(ip + 1 + 2 * A::pair_words);
	void *r = u_ipret_array_sub(regs->fp, ip, dst, arr, start, end, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + 2 * A::pair_words + A::single_words);
}

// (array, start) (dst, flags)
template <unsigned M>
const code_t *op_array_skip(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t arr = A::pair_x(ip + 1), start = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	if ((flags & FLAG_DIES) && skip_in_place(regs->fp, dst, arr, start))
		return ip + 1 + 2 * A::pair_words;
	void *r = u_ipret_array_skip(regs->fp, ip, dst, arr, start, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + 2 * A::pair_words);
}

// (dst, flags) (first, second): APPEND, APPEND_ONE_FLAT, APPEND_ONE.
template <unsigned M, void *(*F)(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t)>
const code_t *op_array_append(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t dst = A::pair_x(ip + 1), flags = A::pair_y(ip + 1);
	uint32_t a = A::pair_x(ip + 1 + A::pair_words), b = A::pair_y(ip + 1 + A::pair_words);
	void *r = F(regs->fp, ip, dst, a, b, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + 2 * A::pair_words);
}

// (dst, flags) [array]
template <unsigned M>
const code_t *op_array_flatten(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t dst = A::pair_x(ip + 1), flags = A::pair_y(ip + 1), arr = A::single(ip + 1 + A::pair_words);
	void *r = u_ipret_array_flatten(regs->fp, ip, dst, arr, flags);
	return ipret_after_slow_path(regs, ip, r, 1 + A::pair_words + A::single_words);
}

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	constexpr unsigned M = OP / OPCODE_MODE_MULT;
	if constexpr (base == OPCODE_RECORD_CREATE)
		return op_record_create<M>;
	else if constexpr (base == OPCODE_RECORD_LOAD)
		return op_record_load<M>;
	else if constexpr (base == OPCODE_OPTION_CREATE_EMPTY_FLAT)
		return op_option_create_empty_flat<M>;
	else if constexpr (base == OPCODE_OPTION_CREATE_EMPTY)
		return op_option_create_empty<M>;
	else if constexpr (base == OPCODE_OPTION_CREATE)
		return op_option_create<M>;
	else if constexpr (base == OPCODE_OPTION_LOAD)
		return op_option_load<M>;
	else if constexpr (base == OPCODE_OPTION_TEST_FLAT)
		return op_option_test<M, true>;
	else if constexpr (base == OPCODE_OPTION_TEST)
		return op_option_test<M, false>;
	else if constexpr (base == OPCODE_OPTION_ORD_FLAT)
		return op_option_ord<M, true>;
	else if constexpr (base == OPCODE_OPTION_ORD)
		return op_option_ord<M, false>;
	else if constexpr (base == OPCODE_STRUCTURED)
		return op_structured<M>;
	else if constexpr (base == OPCODE_ARRAY_CREATE)
		return op_array_create<M>;
	else if constexpr (base == OPCODE_ARRAY_CREATE_EMPTY_FLAT)
		return op_array_create_empty_flat<M>;
	else if constexpr (base == OPCODE_ARRAY_CREATE_EMPTY)
		return op_array_create_empty<M>;
	else if constexpr (base == OPCODE_ARRAY_FILL)
		return op_array_fill<M>;
	else if constexpr (base == OPCODE_ARRAY_STRING)
		return op_array_string<M>;
	else if constexpr (base == OPCODE_ARRAY_UNICODE)
		return op_array_unicode<M>;
	else if constexpr (base == OPCODE_ARRAY_LOAD)
		return op_array_load<M>;
	else if constexpr (base == OPCODE_ARRAY_LEN)
		return op_array_len<M>;
	else if constexpr (base == OPCODE_ARRAY_LEN_GREATER_THAN)
		return op_array_len_greater_than<M>;
	else if constexpr (base == OPCODE_ARRAY_SUB)
		return op_array_sub<M>;
	else if constexpr (base == OPCODE_ARRAY_SKIP)
		return op_array_skip<M>;
	else if constexpr (base == OPCODE_ARRAY_APPEND)
		return op_array_append<M, u_ipret_array_append>;
	else if constexpr (base == OPCODE_ARRAY_APPEND_ONE_FLAT)
		return op_array_append<M, u_ipret_array_append_one_flat>;
	else if constexpr (base == OPCODE_ARRAY_APPEND_ONE)
		return op_array_append<M, u_ipret_array_append_one>;
	else if constexpr (base == OPCODE_ARRAY_FLATTEN)
		return op_array_flatten<M>;
	else if constexpr (base == OPCODE_ARRAY_IS_FINITE)
		return op_array_is_finite<M>;
	else
		return nullptr;
}

} // namespace

IPRET_HANDLERS(ipret_array_handlers);
