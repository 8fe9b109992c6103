// Slow paths of the array instructions, and the lazy forms of record, option
// and array access: walking lazily produced arrays part by part, waiting or
// building thunks that do the work later, appending in place to arrays that
// nobody else holds, and flattening.
#include "exec/ipfn.h"

#include <cstring>
#include <initializer_list>

#include "data/array.h"
#include "data/arrayu.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"

namespace {

// Flags operands of the array instructions.
constexpr uint32_t FLAG_STRICT = OP_INSN_FLAG_STRICT;
constexpr uint32_t FLAG_DIES = 2;	// the (first) array slot dies here; ARRAY_LEN: a partial length will do
constexpr uint32_t FLAG_DIES_2 = 4;	// appends: the second operand dies here

// Results of walking an array to a position.
#define WALK_FOUND POINTER_FOLLOW_THUNK_GO
#define WALK_OUT_OF_RANGE POINTER_FOLLOW_THUNK_RETRY
#define WALK_EXCEPTION POINTER_FOLLOW_THUNK_EXCEPTION

constexpr uint32_t GROW_MIN = 16;

// The exception of an error, with the frame's stack trace when the
// instruction is known.
inline pointer_t error_pointer(frame_s *fp, const code_t *ip, error_value err)
{
	return u_pointer_error(err, ip ? fp : nullptr, ip, file_line);
}

inline pointer_t operation_error(frame_s *fp, const code_t *ip, unsigned type)
{
	return error_pointer(fp, ip, error_value_make(ERROR_CLASS_OPERATION, type, 0));
}

// dst receives a length: a 32-bit int, or a long integer object (the index
// is consumed).
void store_length(frame_s *fp, const code_t *ip, uint32_t dst, array_index n)
{
	if (!index_is_mp(n)) {
		int32_t v = (int32_t)n;
		frame_store_flat_release_old(fp, dst, type_get_int(2), &v);
		return;
	}
	error_value err;
	struct data *d = u_data_alloc_longint_mayfail(0, &err, file_line);
	if (!d) {
		index_free(n);
		frame_store_pointer_release_old(fp, dst, error_pointer(fp, ip, err));
		return;
	}
	index_to_mpint(&n, d);
	frame_store_pointer_release_old(fp, dst, pointer_data(d));
}

// a += b with the size limit of long integers; false (a consumed) when it
// fails.
bool index_add_checked(array_index *a, array_index b, error_value *err)
{
	array_index s = *a + b;
	if (!index_is_mp(*a | b | s)) {
		*a = s;
		return true;
	}
	s = u_index_op_mp_(*a, b, 0, err, file_line);
	if (s == INDEX_FAILED) {
		*a = 0;
		return false;
	}
	*a = s;
	return true;
}

// The instruction ends with an exception in dst (exc owned); a dying array
// slot is released.
void *finish_exception(frame_s *fp, uint32_t dst, uint32_t array, bool dies, pointer_t exc)
{
	if (dies)
		frame_clear_slot(fp, array);
	frame_store_pointer_release_old(fp, dst, exc);
	return POINTER_FOLLOW_THUNK_GO;
}

// Whether an evaluated value is an array. A boxed variable may hold a value
// of any kind (damaged pcode can put one where an array is expected): an
// operation on it ends with the exception "Invalid operation".
inline bool is_array(pointer_t p)
{
	return pointer_is_thunk(p) || da_tag(pointer_get_data(p)) <= DATA_TAG_array_incomplete;
}

/* ---------------------------------------------------------------------- */
/* Lazy thunks.                                                            */
/* ---------------------------------------------------------------------- */

// A function_call thunk with one result whose function reference calls fn
// with n arguments, left for the caller to fill through *ref. When memory
// runs out: an exception thunk, and *ref is null (filling then only
// releases what it would have moved).
pointer_t ipret_op_alloc_thunk(frame_s *fp, const code_t *ip, struct module_function *fn, uint32_t n, struct data **ref)
{
	error_value err;
	*ref = u_data_alloc_function_reference_mayfail(n, &err, file_line);
	if (*ref) {
		struct data_function_reference *r = da(*ref, function_reference);
		r->u.direct = fn;
		r->is_indirect = 0;
		r->op_flag = 1;
		struct thunk *t;
		if (u_thunk_alloc_function_call(pointer_data(*ref), 1, &t, &err))
			return pointer_thunk(t);
		data_dereference(*ref);
		*ref = nullptr;
	}
	return error_pointer(fp, ip, err);
}

// dst receives a lazy thunk of fn over the values of the slots; moved slots
// pass their references on.
void store_lazy_from_slots(frame_s *fp, const code_t *ip, uint32_t dst, struct module_function *fn,
			   std::initializer_list<uint32_t> slots, uint32_t moved_mask = 0)
{
	struct data *ref;
	pointer_t t = ipret_op_alloc_thunk(fp, ip, fn, (uint32_t)slots.size(), &ref);
	uint32_t a = 0;
	for (uint32_t s : slots) {
		u_ipret_fill_function_reference_from_slot(ref, a, fp, s, (moved_mask >> a) & 1);
		a++;
	}
	frame_store_pointer_release_old(fp, dst, t);
}

// The lazy forms of the array instructions, over the instruction's slots.
void array_len_thunk(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, bool partial)
{
	store_lazy_from_slots(fp, ip, dst, exec_hooks.find.array_len(partial), {array});
}

void array_len_greater_than_thunk(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t length)
{
	store_lazy_from_slots(fp, ip, dst, exec_hooks.find.array_len_greater_than(), {array, length});
}

// The array is moved into the thunk when its slot dies.
void array_sub_thunk(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, uint32_t end, bool dies)
{
	store_lazy_from_slots(fp, ip, dst, exec_hooks.find.array_sub(), {array, start, end}, dies);
}

void array_skip_thunk(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, bool dies)
{
	store_lazy_from_slots(fp, ip, dst, exec_hooks.find.array_skip(), {array, start}, dies);
}

// A lazy thunk of fn over two owned pointers.
pointer_t lazy_from_pointers(frame_s *fp, const code_t *ip, struct module_function *fn, pointer_t x, pointer_t y)
{
	struct data *ref;
	pointer_t t = ipret_op_alloc_thunk(fp, ip, fn, 2, &ref);
	u_data_fill_function_reference(ref, 0, x);
	u_data_fill_function_reference(ref, 1, y);
	return t;
}

/* ---------------------------------------------------------------------- */
/* Making an array operand available.                                      */
/* ---------------------------------------------------------------------- */

// Follows the thunk at *loc: RETRY when a value appeared, EXCEPTION, or
// pending: 0 when not strict; when strict, the wait result after parking the
// execution at ip.
void *follow(frame_s *fp, const code_t *ip, pointer_t *loc, bool strict)
{
	void *r = u_pointer_follow_thunk_(loc, strict ? (void *)ipret_wait_entry(fp) : POINTER_FOLLOW_ONLY_FINISHED);
	if (r == POINTER_FOLLOW_THUNK_RETRY || r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return r;
	if (strict)
		ipret_wait(fp, ip);
	return r;
}

// Resolves finished thunks in the slot and joins the evaluated parts of an
// incomplete array (the slot then owns it). Whether the slot still holds
// work to do: a thunk or an incomplete array.
bool ipret_array_prepare(frame_s *fp, uint32_t slot)
{
	if (frame_slot_is_flat(fp, slot))
		return false;
	pointer_t *p = frame_pointer(fp, slot);
	u_pointer_resolve_result(p);
	if (pointer_is_thunk(*p))
		return true;
	struct data *d = pointer_get_data(*p);
	if (da_tag(d) != DATA_TAG_array_incomplete)
		return false;
	if (!frame_test_flag(fp, slot)) {
		data_reference(d);
		frame_set_flag(fp, slot);
	}
	u_array_incomplete_collapse(p);
	return true;
}

// Walks from the array in the slot to position *idx (made relative to the
// node found): FOUND with the node's pointer in *result (not referenced; an
// incomplete node when the position lies in or at the end of its first
// part); OUT_OF_RANGE; EXCEPTION with a new reference in *result; or pending
// (0 when not strict, else the wait result after parking at ip).
// *owner_link is the address of the pointer that leads to the node when the
// slot owns its array and every incomplete node passed has no other owner,
// else null.
void *ipret_array_walk(frame_s *fp, const code_t *ip, uint32_t slot, array_index *idx, bool strict, pointer_t *result, pointer_t **owner_link)
{
	pointer_t *loc = frame_pointer(fp, slot);
	*owner_link = frame_test_flag(fp, slot) ? loc : nullptr;
	for (;;) {
		if (pointer_is_thunk(*loc)) {
			void *r = follow(fp, ip, loc, strict);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				*result = pointer_reference(loc);
			return r;
		}
		if (!is_array(*loc)) {
			*result = operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION);
			return WALK_EXCEPTION;
		}
		*result = *loc;
		if (!*idx)
			return WALK_FOUND;
		struct data *d = pointer_get_data(*loc);
		if (da_tag(d) != DATA_TAG_array_incomplete) {
			array_index l = u_array_len(d);
			bool found = index_ge_index(l, *idx);
			index_free(l);
			return found ? WALK_FOUND : WALK_OUT_OF_RANGE;
		}
		if (!refcount_is_one(&d->refcount_))
			*owner_link = nullptr;
		struct data_array_incomplete *a = da(d, array_incomplete);
		array_index l = u_array_len(pointer_get_data(a->first));
		if (index_ge_index(l, *idx)) {
			index_free(l);
			return WALK_FOUND;
		}
		index_sub(idx, l);
		index_free(l);
		loc = &a->next;
		if (*owner_link)
			*owner_link = loc;
	}
}

// Gives up the reference that *owner_link holds (its target was taken over).
void take_over(frame_s *fp, uint32_t slot, pointer_t *owner_link)
{
	*owner_link = 0;
	if (owner_link == frame_pointer(fp, slot))
		frame_clear_flag(fp, slot);
}

// The elements [start, end) of the array in the slot, whose parts up to end
// are evaluated; start and end are kept. With `take` the parts of a chain
// that nobody else holds are consumed (the slot dies). NULL with *err on
// failure.
struct data *collect_range(frame_s *fp, uint32_t slot, array_index start, array_index end, bool take, error_value *err)
{
	pointer_t *loc = frame_pointer(fp, slot);
	struct data *result = nullptr;
	array_index base = 0;
	if (!frame_test_flag(fp, slot))
		take = false;
	if (index_eq_index(start, end)) {
		// Nothing: an empty array of the first part's kind.
		struct data *d = pointer_get_data(*loc);
		if (da_tag(d) == DATA_TAG_array_incomplete)
			d = pointer_get_data(da(d, array_incomplete)->first);
		return u_array_sub(d, 0, 0, false, err);
	}
	for (;;) {
		if (pointer_is_thunk(*loc))
			internal(file_line, "array_sub: %s: unevaluated part", da(frame_get_function(fp), function)->function_name);
		struct data *d = pointer_get_data(*loc);
		bool incomplete = da_tag(d) == DATA_TAG_array_incomplete;
		if (!refcount_is_one(&d->refcount_))
			take = false;
		pointer_t *part_loc = incomplete ? &da(d, array_incomplete)->first : loc;
		struct data *part = pointer_get_data(*part_loc);
		array_index plen = u_array_len(part);
		array_index pend = index_add_keep(base, plen);
		index_free(plen);
		if (!index_ge_index(start, pend)) {
			// [max(start, base), min(end, pend)) relative to the part.
			array_index s = index_ge_index(start, base) ? index_sub_keep(start, base) : 0;
			array_index e = index_ge_index(end, pend) ? index_sub_keep(pend, base) : index_sub_keep(end, base);
			array_index n = index_sub_keep(e, s);
			index_free(e);
			if (take) {
				*part_loc = 0;
				if (part_loc == frame_pointer(fp, slot))
					frame_clear_flag(fp, slot);
			}
			struct data *piece = u_array_sub(part, s, n, take, err);
			if (piece)
				result = result ? u_array_join(result, piece, err) : piece;
			else if (result)
				data_dereference(result);
			if (!piece || !result) {
				index_free(base);
				index_free(pend);
				return nullptr;
			}
		}
		index_free(base);
		base = pend;
		if (index_ge_index(base, end)) {
			index_free(base);
			return result;
		}
		if (!incomplete) {
			index_free(base);
			if (result)
				data_dereference(result);
			*err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0);
			return nullptr;
		}
		loc = &da(d, array_incomplete)->next;
	}
}

/* ---------------------------------------------------------------------- */
/* Appending.                                                              */
/* ---------------------------------------------------------------------- */

// first followed by second (both owned, both consumed). lazy is whether the
// first operand needed preparation: it may then be unevaluated or
// incomplete, and what cannot be joined yet becomes a lazy append.
pointer_t ipret_array_join(frame_s *fp, const code_t *ip, pointer_t first, pointer_t second, bool lazy)
{
	error_value err;
	if (!is_array(first) || !is_array(second)) {
		pointer_dereference(first);
		pointer_dereference(second);
		return operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION);
	}
	if (lazy) {
		if (pointer_is_thunk(first)) {
			if (thunk_is_exception(first)) {
				pointer_dereference(second);
				return first;
			}
			return lazy_from_pointers(fp, ip, exec_hooks.find.array_append(), first, second);
		}
		if (da_tag(pointer_get_data(first)) == DATA_TAG_array_incomplete) {
			struct data *part;
			pointer_t rest;
			u_array_incomplete_decompose(pointer_get_data(first), &part, &rest);
			pointer_t tail = lazy_from_pointers(fp, ip, exec_hooks.find.array_append(), rest, second);
			struct data *r = u_data_alloc_array_incomplete(part, tail, &err, file_line);
			if (!r) {
				data_dereference(part);
				pointer_dereference(tail);
				return error_pointer(fp, ip, err);
			}
			return pointer_data(r);
		}
	}
	if (pointer_is_thunk(first)) {
		// An exception where an array was expected.
		pointer_dereference(second);
		return first;
	}
	struct data *a = pointer_get_data(first);
	if (u_array_is_empty(a)) {
		data_dereference(a);
		return second;
	}
	bool second_incomplete = !pointer_is_thunk(second) && da_tag(pointer_get_data(second)) == DATA_TAG_array_incomplete;
	if (pointer_is_thunk(second) || second_incomplete) {
		struct data *r = u_data_alloc_array_incomplete(a, second, &err, file_line);
		if (!r) {
			data_dereference(a);
			pointer_dereference(second);
			return error_pointer(fp, ip, err);
		}
		pointer_t p = pointer_data(r);
		if (second_incomplete)
			u_array_incomplete_collapse(&p);
		return p;
	}
	struct data *r = u_array_join(a, pointer_get_data(second), &err);
	return r ? pointer_data(r) : error_pointer(fp, ip, err);
}

// Room for one more element of an array that nobody else holds, growing it
// to max(2 × count, 16) when full: in place when the block allows, else in
// a new block. False when it cannot grow.
bool grow_for_one(pointer_t *slot, uint32_t used, uint32_t allocated)
{
	if (used < allocated)
		return true;
	if (used >= 0x7FFFFFFF)
		return false;
	uint64_t n = 2 * (uint64_t)used;
	if (n < GROW_MIN)
		n = GROW_MIN;
	if (n > 0x7FFFFFFF)
		n = 0x7FFFFFFF;
	return leaf_grow(slot, (uint32_t)n, MAYFAIL_SILENT);
}

/* ---------------------------------------------------------------------- */
/* Flattening.                                                             */
/* ---------------------------------------------------------------------- */

// dst receives the source slot's value as it is.
void *copy_source(frame_s *fp, uint32_t src, uint32_t dst, bool move)
{
	if (src != dst) {
		frame_clear_slot(fp, dst);
		u_ipret_copy_variable(fp, src, fp, dst, move);
	}
	return POINTER_FOLLOW_THUNK_GO;
}

struct first_run {
	const struct type *type;	// the element type of a flat first run
	bool seen;
};

uint32_t first_run_callback(unsigned char *flat, const struct type *type, uint32_t, pointer_t *, void *context)
{
	auto *c = static_cast<first_run *>(context);
	c->seen = true;
	c->type = flat ? type : nullptr;
	return 0;
}

struct flatten_state {
	struct data *array;	// array_flat or array_pointers being filled
	bool flat;
};

uint32_t flatten_callback(unsigned char *flat, const struct type *type, uint32_t n, pointer_t *ptr, void *context)
{
	auto *s = static_cast<flatten_state *>(context);
	if (!n)
		return 0;	// an unevaluated part
	if (s->flat) {
		struct data_array_flat *f = da(s->array, array_flat);
		if (!flat || type->size != f->type->size || n > f->n_allocated_entries - f->n_used_entries)
			return 0;
		memcpy(da_array_flat(s->array) + (size_t)f->n_used_entries * f->type->size, flat, (size_t)n * type->size);
		f->n_used_entries += n;
		return n;
	}
	struct data_array_pointers *p = da(s->array, array_pointers);
	if (!ptr || p->n_used_entries >= p->n_allocated_entries)
		return 0;
	p->pointer[p->n_used_entries++] = pointer_reference_owned(*ptr);
	return 1;
}

} // namespace

/* ---------------------------------------------------------------------- */
/* Length.                                                                 */
/* ---------------------------------------------------------------------- */

void *u_ipret_array_len(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t flags)
{
	if (frame_slot_is_flat(fp, array)) {
		int32_t n = type_def_flat_array(frame_slot_type(fp, array))->n_elements;
		frame_store_flat_release_old(fp, dst, type_get_int(2), &n);
		return POINTER_FOLLOW_THUNK_GO;
	}
	bool strict = flags & FLAG_STRICT;
	bool partial = flags & FLAG_DIES;
	if (strict)
		ipret_array_prepare(fp, array);
	array_index sum = 0;
	pointer_t *loc = frame_pointer(fp, array);
	for (;;) {
		if (pointer_is_thunk(*loc)) {
			// Once some elements are known a partial answer will do.
			if (partial && sum)
				strict = false;
			void *r = follow(fp, ip, loc, strict);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
				index_free(sum);
				frame_store_pointer_release_old(fp, dst, pointer_reference(loc));
				return POINTER_FOLLOW_THUNK_GO;
			}
			if (strict) {
				index_free(sum);
				return r;
			}
			if (partial && sum)
				break;
			index_free(sum);
			array_len_thunk(fp, ip, dst, array, partial);
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (!is_array(*loc)) {
			index_free(sum);
			frame_store_pointer_release_old(fp, dst, operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION));
			return POINTER_FOLLOW_THUNK_GO;
		}
		struct data *d = pointer_get_data(*loc);
		bool incomplete = da_tag(d) == DATA_TAG_array_incomplete;
		array_index l = u_array_len(incomplete ? pointer_get_data(da(d, array_incomplete)->first) : d);
		error_value err;
		bool ok = index_add_checked(&sum, l, &err);
		index_free(l);
		if (!ok) {
			frame_store_pointer_release_old(fp, dst, error_pointer(fp, ip, err));
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (!incomplete)
			break;
		loc = &da(d, array_incomplete)->next;
	}
	store_length(fp, ip, dst, sum);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_ipret_array_len_greater_than(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t length, uint32_t flags)
{
	bool negative = false;
	array_index n;
	pointer_t exc;
	void *r = u_ipret_get_index(fp, ip, fp, length, &negative, &n, &exc, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
		frame_store_pointer_release_old(fp, dst, exc);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	if (negative) {
		frame_store_bool_flat(fp, dst, true);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (frame_slot_is_flat(fp, array)) {
		bool greater = !index_is_mp(n) && type_def_flat_array(frame_slot_type(fp, array))->n_elements > n;
		index_free(n);
		frame_store_bool_flat(fp, dst, greater);
		return POINTER_FOLLOW_THUNK_GO;
	}
	bool strict = flags & FLAG_STRICT;
	if (strict)
		ipret_array_prepare(fp, array);
	index_add(&n, 1);
	pointer_t found;
	pointer_t *owner;
	r = ipret_array_walk(fp, ip, array, &n, strict, &found, &owner);
	index_free(n);
	if (r == WALK_FOUND || r == WALK_OUT_OF_RANGE) {
		frame_store_bool_flat(fp, dst, r == WALK_FOUND);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (r == WALK_EXCEPTION) {
		frame_store_pointer_release_old(fp, dst, found);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (strict)
		return r;
	array_len_greater_than_thunk(fp, ip, dst, array, length);
	return POINTER_FOLLOW_THUNK_GO;
}

/* ---------------------------------------------------------------------- */
/* Sub-arrays.                                                             */
/* ---------------------------------------------------------------------- */

void *u_ipret_array_sub(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start_slot, uint32_t end_slot, uint32_t flags)
{
	bool strict = flags & FLAG_STRICT;
	bool dies = flags & FLAG_DIES;
	array_index start, end;
	pointer_t exc;
	void *r = u_ipret_get_index(fp, ip, fp, start_slot, nullptr, &start, &exc, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return finish_exception(fp, dst, array, dies, exc);
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	r = u_ipret_get_index(fp, ip, fp, end_slot, nullptr, &end, &exc, file_line);
	if (r != POINTER_FOLLOW_THUNK_GO) {
		index_free(start);
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
			return finish_exception(fp, dst, array, dies, exc);
		return r;
	}
	if (!index_ge_index(end, start)) {
		index_free(start);
		index_free(end);
		return finish_exception(fp, dst, array, dies, operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION));
	}
	if (frame_slot_is_flat(fp, array)) {
		const struct flat_array *fa = type_def_flat_array(frame_slot_type(fp, array));
		pointer_t res;
		if (index_is_mp(end) || end > fa->n_elements)
			res = operation_error(fp, ip, ERROR_TYPE_INDEX_OUT_OF_RANGE);
		else
			res = u_array_string((int_fast32_t)(end - start), fa->element, frame_var(fp, array) + (size_t)start * fa->element->size);
		index_free(start);
		index_free(end);
		frame_store_pointer_release_old(fp, dst, res);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (strict)
		ipret_array_prepare(fp, array);
	array_index pos = index_copy(end);
	pointer_t found;
	pointer_t *owner;
	r = ipret_array_walk(fp, ip, array, &pos, strict, &found, &owner);
	index_free(pos);
	if (r != WALK_FOUND) {
		index_free(start);
		index_free(end);
		if (r == WALK_OUT_OF_RANGE)
			return finish_exception(fp, dst, array, dies, operation_error(fp, ip, ERROR_TYPE_INDEX_OUT_OF_RANGE));
		if (r == WALK_EXCEPTION)
			return finish_exception(fp, dst, array, dies, found);
		if (strict)
			return r;
		array_sub_thunk(fp, ip, dst, array, start_slot, end_slot, dies);
		return POINTER_FOLLOW_THUNK_GO;
	}
	error_value err;
	struct data *res = collect_range(fp, array, start, end, dies, &err);
	index_free(start);
	index_free(end);
	return finish_exception(fp, dst, array, dies, res ? pointer_data(res) : error_pointer(fp, ip, err));
}

void *u_ipret_array_skip(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start_slot, uint32_t flags)
{
	bool strict = flags & FLAG_STRICT;
	bool dies = flags & FLAG_DIES;
	array_index start;
	pointer_t exc;
	void *r = u_ipret_get_index(fp, ip, fp, start_slot, nullptr, &start, &exc, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return finish_exception(fp, dst, array, dies, exc);
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	if (frame_slot_is_flat(fp, array)) {
		const struct flat_array *fa = type_def_flat_array(frame_slot_type(fp, array));
		pointer_t res;
		if (index_is_mp(start) || start > fa->n_elements)
			res = operation_error(fp, ip, ERROR_TYPE_INDEX_OUT_OF_RANGE);
		else
			res = u_array_string((int_fast32_t)(fa->n_elements - start), fa->element,
					     frame_var(fp, array) + (size_t)start * fa->element->size);
		index_free(start);
		frame_store_pointer_release_old(fp, dst, res);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (strict)
		ipret_array_prepare(fp, array);
	pointer_t found;
	pointer_t *owner;
	r = ipret_array_walk(fp, ip, array, &start, strict, &found, &owner);
	if (r != WALK_FOUND) {
		index_free(start);
		if (r == WALK_OUT_OF_RANGE)
			return finish_exception(fp, dst, array, dies, operation_error(fp, ip, ERROR_TYPE_INDEX_OUT_OF_RANGE));
		if (r == WALK_EXCEPTION)
			return finish_exception(fp, dst, array, dies, found);
		if (strict)
			return r;
		array_skip_thunk(fp, ip, dst, array, start_slot, dies);
		return POINTER_FOLLOW_THUNK_GO;
	}
	// Parts that nobody else holds may be taken over when the slot dies.
	bool steal = dies && owner;
	pointer_t res;
	error_value err;
	if (!start) {
		// Nothing left to skip.
		if (steal)
			take_over(fp, array, owner);
		else
			pointer_reference_owned(found);
		res = found;
	} else if (da_tag(pointer_get_data(found)) == DATA_TAG_array_incomplete) {
		struct data *node = pointer_get_data(found);
		struct data_array_incomplete *a = da(node, array_incomplete);
		struct data *first = pointer_get_data(a->first);
		array_index flen = u_array_len(first);
		if (index_eq_index(start, flen)) {
			// The skip ends exactly after the first part: its rest.
			index_free(start);
			res = a->next;
			if (steal)
				a->next = 0;
			else
				pointer_reference_owned(res);
		} else {
			array_index n = index_sub_keep(flen, start);
			if (steal) {
				a->first = 0;
				struct data *part = u_array_sub(first, start, n, true, &err);
				if (part) {
					a->first = pointer_data(part);
					take_over(fp, array, owner);
					res = found;
				} else {
					res = error_pointer(fp, ip, err);
				}
			} else {
				struct data *part = u_array_sub(first, start, n, false, &err);
				struct data *inc = part ? u_data_alloc_array_incomplete(part, a->next, &err, file_line) : nullptr;
				if (inc) {
					pointer_reference_owned(a->next);
					res = pointer_data(inc);
				} else {
					if (part)
						data_dereference(part);
					res = error_pointer(fp, ip, err);
				}
			}
		}
		index_free(flen);
	} else {
		struct data *d = pointer_get_data(found);
		array_index l = u_array_len(d);
		array_index n = index_sub_keep(l, start);
		index_free(l);
		if (steal)
			take_over(fp, array, owner);
		struct data *part = u_array_sub(d, start, n, steal, &err);
		res = part ? pointer_data(part) : error_pointer(fp, ip, err);
	}
	return finish_exception(fp, dst, array, dies, res);
}

/* ---------------------------------------------------------------------- */
/* Appends.                                                                */
/* ---------------------------------------------------------------------- */

void *u_ipret_array_append(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array1, uint32_t array2, uint32_t flags)
{
	bool lazy = ipret_array_prepare(fp, array1);
	ipret_array_prepare(fp, array2);
	pointer_t a = u_ipret_copy_variable_to_pointer(fp, array1, flags & FLAG_DIES);
	pointer_t b = u_ipret_copy_variable_to_pointer(fp, array2, flags & FLAG_DIES_2);
	frame_store_pointer_release_old(fp, dst, ipret_array_join(fp, ip, a, b, lazy));
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_ipret_array_append_one_flat(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags)
{
	if (!(flags & FLAG_DIES) || !frame_slot_is_flat(fp, element) || !frame_test_flag(fp, array))
		return u_ipret_array_append_one(fp, ip, dst, array, element, flags);
	pointer_t *slot = frame_pointer(fp, array);
	if (pointer_is_thunk(*slot))
		return u_ipret_array_append_one(fp, ip, dst, array, element, flags);
	const struct type *et = frame_slot_type(fp, element);
	struct data *d = pointer_get_data(*slot);
	if (da_tag(d) == DATA_TAG_array_flat) {
		struct data_array_flat *f = da(d, array_flat);
		if (!refcount_is_one(&d->refcount_) || f->type != et || !grow_for_one(slot, f->n_used_entries, f->n_allocated_entries))
			return u_ipret_array_append_one(fp, ip, dst, array, element, flags);
	} else if (da_tag(d) == DATA_TAG_array_pointers && !da(d, array_pointers)->n_used_entries) {
		struct data *n = u_data_alloc_array_flat_mayfail(et, GROW_MIN, 0, false, MAYFAIL_SILENT, file_line);
		if (!n)
			return u_ipret_array_append_one(fp, ip, dst, array, element, flags);
		data_dereference(d);
		*slot = pointer_data(n);
	} else {
		return u_ipret_array_append_one(fp, ip, dst, array, element, flags);
	}
	struct data *a = pointer_get_data(*slot);
	struct data_array_flat *f = da(a, array_flat);
	memcpy(da_array_flat(a) + (size_t)f->n_used_entries * et->size, frame_var(fp, element), et->size);
	f->n_used_entries++;
	*slot = 0;
	frame_clear_flag(fp, array);
	frame_store_pointer_release_old(fp, dst, pointer_data(a));
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_ipret_array_append_one(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags)
{
	bool lazy = ipret_array_prepare(fp, array);
	pointer_t a = u_ipret_copy_variable_to_pointer(fp, array, flags & FLAG_DIES);
	pointer_t one;
	error_value err;
	if (frame_slot_is_flat(fp, element)) {
		one = u_array_string(1, frame_slot_type(fp, element), frame_var(fp, element));
	} else {
		pointer_t e = u_ipret_copy_variable_to_pointer(fp, element, flags & FLAG_DIES_2);
		if (!pointer_is_thunk(a) && da_tag(pointer_get_data(a)) == DATA_TAG_array_pointers &&
		    refcount_is_one(&pointer_get_data(a)->refcount_)) {
			struct data_array_pointers *p = da(pointer_get_data(a), array_pointers);
			if (grow_for_one(&a, p->n_used_entries, p->n_allocated_entries)) {
				p = da(pointer_get_data(a), array_pointers);
				p->pointer[p->n_used_entries++] = e;
				frame_store_pointer_release_old(fp, dst, a);
				return POINTER_FOLLOW_THUNK_GO;
			}
		}
		struct data *n = u_data_alloc_array_pointers_mayfail(1, 1, &err, file_line);
		if (n) {
			da(n, array_pointers)->pointer[0] = e;
			one = pointer_data(n);
		} else {
			pointer_dereference(e);
			one = error_pointer(fp, ip, err);
		}
	}
	if (pointer_is_thunk(one)) {
		// The element could not be stored.
		pointer_dereference(a);
		frame_store_pointer_release_old(fp, dst, one);
		return POINTER_FOLLOW_THUNK_GO;
	}
	frame_store_pointer_release_old(fp, dst, ipret_array_join(fp, ip, a, one, lazy));
	return POINTER_FOLLOW_THUNK_GO;
}

/* ---------------------------------------------------------------------- */
/* Flattening.                                                             */
/* ---------------------------------------------------------------------- */

void *u_ipret_array_flatten(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t src, uint32_t flags)
{
	bool dies = flags & FLAG_DIES;
	if (frame_slot_is_flat(fp, src))
		return copy_source(fp, src, dst, dies);
	// Every part must be evaluated.
	for (pointer_t *loc = frame_pointer(fp, src);;) {
		if (pointer_is_thunk(*loc)) {
			void *r = follow(fp, ip, loc, true);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				return copy_source(fp, src, dst, dies);
			return r;
		}
		if (!is_array(*loc))
			return finish_exception(fp, dst, src, dies, operation_error(fp, ip, ERROR_TYPE_INVALID_OPERATION));
		struct data *d = pointer_get_data(*loc);
		if (da_tag(d) != DATA_TAG_array_incomplete)
			break;
		loc = &da(d, array_incomplete)->next;
	}
	ipret_array_prepare(fp, src);
	pointer_t *sp = frame_pointer(fp, src);
	if (pointer_is_thunk(*sp))
		return copy_source(fp, src, dst, dies);
	const struct type *dt = frame_slot_type(fp, dst);
	bool dst_flat_array = dt->tag == TYPE_TAG_FLAT_ARRAY;
	struct data *d = pointer_get_data(*sp);
	struct data *result;
	bool sole = frame_test_flag(fp, src) && refcount_is_one(&d->refcount_);
	if (da_tag(d) == DATA_TAG_array_flat) {
		struct data_array_flat *f = da(d, array_flat);
		if (f->n_used_entries == f->n_allocated_entries) {
			if (!dst_flat_array)
				return copy_source(fp, src, dst, dies);
			result = pointer_get_data(u_ipret_copy_variable_to_pointer(fp, src, dies));
			goto store;
		}
		if (sole && dies && f->n_used_entries && u_data_realloc_array_flat_mayfail(d, f->n_used_entries, file_line))
			return copy_source(fp, src, dst, dies);
	}
	{
		array_index len = u_array_len(d);
		// An empty array is contiguous already.
		if (!len || index_is_mp(len)) {
			index_free(len);
			return copy_source(fp, src, dst, dies);
		}
		first_run fr = {nullptr, false};
		array_index pos = 0;
		u_array_onstack_iterate(fp, src, &pos, first_run_callback, &fr);
		index_free(pos);
		flatten_state st;
		if (!fr.type) {
			if (da_tag(d) == DATA_TAG_array_pointers) {
				struct data_array_pointers *p = da(d, array_pointers);
				if (p->pointer == p->pointer_array) {
					if (p->n_used_entries == p->n_allocated_entries)
						return copy_source(fp, src, dst, dies);
					if (sole && dies && p->n_used_entries && u_data_realloc_array_pointers_mayfail(d, p->n_used_entries, MAYFAIL_SILENT, file_line))
						return copy_source(fp, src, dst, dies);
				}
			}
			st.array = u_data_alloc_array_pointers_mayfail((int_fast32_t)len, 0, MAYFAIL_SILENT, file_line);
			st.flat = false;
		} else {
			st.array = u_data_alloc_array_flat_mayfail(fr.type, (int_fast32_t)len, 0, true, MAYFAIL_SILENT, file_line);
			st.flat = true;
		}
		if (!st.array)
			return copy_source(fp, src, dst, dies);
		pos = 0;
		bool complete = u_array_onstack_iterate(fp, src, &pos, flatten_callback, &st);
		index_free(pos);
		if (!complete) {
			data_dereference(st.array);
			return copy_source(fp, src, dst, dies);
		}
		result = st.array;
		if (dies)
			frame_clear_slot(fp, src);
	}
store:
	// Into a flat array variable only elements of its own type, that fill it.
	if (dst_flat_array && da_tag(result) == DATA_TAG_array_flat &&
	    da(result, array_flat)->n_used_entries == type_def_flat_array(dt)->n_elements &&
	    type_is_same(da(result, array_flat)->type, type_def_flat_array(dt)->element)) {
		frame_clear_slot(fp, dst);
		memcpy(frame_var(fp, dst), da_array_flat(result), dt->size);
		data_dereference(result);
	} else {
		frame_store_pointer_release_old(fp, dst, pointer_data(result));
	}
	return POINTER_FOLLOW_THUNK_GO;
}

/* ---------------------------------------------------------------------- */
/* Lazy loads and option queries.                                          */
/* ---------------------------------------------------------------------- */

void u_ipret_array_load_create_thunk(frame_s *fp, uint32_t array, uint32_t index, uint32_t dst)
{
	store_lazy_from_slots(fp, nullptr, dst, exec_hooks.find.array_load(), {array, index});
}

void u_ipret_record_load_create_thunk(frame_s *fp, uint32_t record, uint32_t field_slot, uint32_t dst)
{
	store_lazy_from_slots(fp, nullptr, dst, exec_hooks.find.record_option_load(0, field_slot), {record});
}

void u_ipret_option_load_create_thunk(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst)
{
	store_lazy_from_slots(fp, nullptr, dst, exec_hooks.find.record_option_load(1, index), {option});
}

namespace {

// Resolves the option slot without waiting: 1 when a value appeared; an
// exception goes to dst; otherwise dst receives a lazy thunk of fn.
void *option_query(frame_s *fp, uint32_t option, uint32_t dst, struct module_function *(*find)(uint32_t), uint32_t index)
{
	pointer_t *p = frame_pointer(fp, option);
	void *r = u_pointer_follow_thunk_(p, POINTER_FOLLOW_ONLY_FINISHED);
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return r;
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
		if (option != dst)
			frame_store_pointer_release_old(fp, dst, pointer_reference_owned(*p));
		return POINTER_FOLLOW_THUNK_GO;
	}
	store_lazy_from_slots(fp, nullptr, dst, find(index), {option});
	return POINTER_FOLLOW_THUNK_GO;
}

struct module_function *find_option_test(uint32_t index)
{
	return exec_hooks.find.record_option_load(2, index);
}

struct module_function *find_option_ord(uint32_t)
{
	return exec_hooks.find.option_ord();
}

} // namespace

void *u_thunk_option_test(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst)
{
	return option_query(fp, option, dst, find_option_test, index);
}

void *u_thunk_option_ord(frame_s *fp, uint32_t option, uint32_t dst)
{
	return option_query(fp, option, dst, find_option_ord, 0);
}
