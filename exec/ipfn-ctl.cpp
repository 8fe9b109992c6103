// Slow paths of variable copies, conditions, selects, exception tests and
// system properties.
#include "exec/ipfn.h"

#include <cstring>

#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "os/addrlock.h"

namespace {

// Writes a 32-bit number into dst after releasing its pointer.
inline void store_int32(frame_s *fp, uint32_t dst, int32_t v)
{
	frame_release_slot(fp, dst);
	memcpy(frame_var(fp, dst), &v, 4);
}

// The NaN test goes by the type recorded in the box itself, not by the type of the slot that
// points at it. A box with another tag answers false.
inline bool data_is_nan_box(struct data *d)
{
	return d->tag == DATA_TAG_flat && u_data_is_nan(da(d, flat)->data_type, da_flat(d));
}

// Whether a value is worth evaluating now: 2 yes, 0 no, 1 too deep to say.
int force_eval_pointer(pointer_t p, unsigned depth)
{
	// Depths 0 to 8 are examined. A call nested at depth 9 gives 1, which its caller counts as a
	// no because it accepts nothing but 2.
	if (depth > 8)
		return 1;
	if (!pointer_is_thunk(p))
		return 2;
	struct thunk *t = pointer_get_thunk(p);
	pointer_t args[3];
	unsigned n_args = 0;
	// The tag and the call's function reference are read under one hold of the lock, so the tag
	// still describes the thunk when tk_call reads it.
	address_lock(t, 0);
	uint8_t tag = t->tag;
	if (tag == THUNK_TAG_RESULT || tag == THUNK_TAG_EXCEPTION) {
		address_unlock(t, 0);
		return 2;
	}
	if (tag != THUNK_TAG_FUNCTION_CALL) {
		address_unlock(t, 0);
		return 0;
	}
	pointer_t fr = tk_call(t)->u.function_reference;
	// Only a call marked with op_flag, as build_operator_thunk sets it, goes further. The limit of
	// 3 arguments also keeps args from overflowing.
	if (pointer_is_thunk(fr) || !da(pointer_get_data(fr), function_reference)->op_flag ||
	    da(pointer_get_data(fr), function_reference)->n_curried_arguments > 3) {
		address_unlock(t, 0);
		return 0;
	}
	struct data_function_reference *r = da(pointer_get_data(fr), function_reference);
	// Each argument gets a reference of its own while the lock is held, so it stays alive after
	// the unlock and the recursion runs without this thunk's lock.
	for (uint32_t i = 0; i < r->n_curried_arguments; i++)
		if (r->arguments[i].tag == THUNK_TAG_FUNCTION_CALL)
			args[n_args++] = pointer_reference_owned(r->arguments[i].u.ptr);
	address_unlock(t, 0);
	int answer = 2;
	// The loop runs on after a no, since every reference taken above must still be dropped.
	for (unsigned i = 0; i < n_args; i++) {
		if (answer == 2 && force_eval_pointer(args[i], depth + 1) != 2)
			answer = 0;
		pointer_dereference(args[i]);
	}
	return answer;
}

}

/* ---------------------------------------------------------------------- */

void ipret_wait(frame_s *fp, const code_t *ip)
{
	if (__builtin_expect(!frame_execution_control(fp), 0))
		internal(file_line, "run: %s: a synchronous run cannot wait", da(frame_get_function(fp), function)->function_name);
	u_pointer_follow_wait(fp, ip);
}

// Slot -1 stands for no operand and counts as a yes, so ipret_op_build_thunk can pass its unused
// pending entries. The test comes first because -1 must not reach the frame lookups. The answer is
// 2 or 0: "too deep" becomes 0.
int u_force_eval(frame_s *fp, int32_t slot)
{
	if (slot == -1 || frame_slot_is_flat(fp, (uint32_t)slot))
		return 2;
	return force_eval_pointer(*frame_pointer(fp, (uint32_t)slot), 0) == 2 ? 2 : 0;
}

// The slot must hold a pointer on entry, as its flag is not tested. RETRY means that cond is now
// flat and the instruction can run again; EXCEPTION leaves the exception in the slot for the
// caller to handle.
void *u_thunk_bool_jump(frame_s *fp, const code_t *ip, uint32_t cond)
{
	pointer_t *ptr = frame_pointer(fp, cond);
	for (;;) {
		pointer_t p = *ptr;
		if (pointer_is_thunk(p)) {
			void *r = thunk_is_exception(p) ? POINTER_FOLLOW_THUNK_EXCEPTION : u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				return r;
			ipret_wait(fp, ip);
			return r;
		}
		struct data *d = pointer_get_data(p);
		if (__builtin_expect(d->tag != DATA_TAG_option, 0)) {
			// A value of another kind (damaged pcode).
			ipfn_invalid_operand(fp, cond);
			// The slot now holds an exception thunk, so the next pass leaves through the exception
			// branch.
			continue;
		}
		uint32_t v = da(d, option)->option & 0xff;
		frame_clear_flag(fp, cond);
		*ptr = v;
		// Dropped last, because this may free the object that the option was read from.
		data_dereference(d);
		return POINTER_FOLLOW_THUNK_RETRY;
	}
}

void *u_thunk_select_flat(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst)
{
	if (frame_test_flag(fp, cond)) {
		void *r = u_thunk_bool_jump(fp, ip, cond);
		// RETRY is passed on too: the rerun finds cond flat and makes the selection below.
		if (r != POINTER_FOLLOW_THUNK_EXCEPTION)
			return r;
		frame_share_pointer(fp, cond, dst);
		return POINTER_FOLLOW_THUNK_GO;
	}
	// A zero byte picks a, any other value picks b.
	uint32_t pick = *frame_var(fp, cond) ? b : a;
	if (frame_test_flag(fp, pick)) {
		frame_share_pointer(fp, pick, dst);
	} else if (pick != dst) {
		frame_release_slot(fp, dst);
		memmove(frame_var(fp, dst), frame_var(fp, pick), frame_slot_type(fp, dst)->size);
	}
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_thunk_select_ptr(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst, uint32_t flags)
{
	void *r = u_thunk_bool_jump(fp, ip, cond);
	if (r != POINTER_FOLLOW_THUNK_EXCEPTION)
		return r;
	// Reached only when cond is an exception, which becomes the result in place of a or b. Neither
	// operand is selected, so flags 4 and 8 clear their slots here.
	pointer_t p = u_ipret_copy_variable_to_pointer(fp, cond, flags & 2);
	if (flags & 4)
		frame_clear_slot(fp, a);
	if (flags & 8)
		frame_clear_slot(fp, b);
	frame_store_pointer_into_empty(fp, dst, p);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_is_thunk_operator(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags)
{
	bool answer = false;
	if (!frame_slot_is_flat(fp, src)) {
		pointer_t *ptr = frame_pointer(fp, src);
		if (pointer_is_thunk(*ptr)) {
			void *r = thunk_is_exception(*ptr) ? POINTER_FOLLOW_THUNK_EXCEPTION : u_pointer_follow_thunk_(ptr, nullptr);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				return r;
			// The source is still unevaluated, so the test is either waited for or wrapped in a
			// lazy thunk, with -1 marking the two absent operands.
			if (r != POINTER_FOLLOW_THUNK_EXCEPTION)
				return ipret_op_build_thunk(fp, ip, src, (uint32_t)-1, (uint32_t)-1, dst, flags);
			answer = true;
		} else if (*ptr) {
			// A boxed NaN counts as an exception, while a null pointer or another box leaves the
			// answer false.
			answer = data_is_nan_box(pointer_get_data(*ptr));
		}
	}
	frame_store_bool_flat(fp, dst, answer);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_thunk_get_param(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, unsigned which)
{
	if (__builtin_expect(which > 2, 0))
		internal(file_line, "thunk_get_param: invalid mode %u", which);
	error_value err;
	bool is_exception = false;
	if (frame_slot_is_flat(fp, src)) {
		if (u_data_is_nan(frame_slot_type(fp, src)->tag, frame_var(fp, src))) {
			err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_FLOATING_POINT_NAN, 0);
			is_exception = true;
		}
	} else {
		pointer_t *ptr = frame_pointer(fp, src);
		if (pointer_is_thunk(*ptr)) {
			void *r = thunk_is_exception(*ptr) ? POINTER_FOLLOW_THUNK_EXCEPTION : u_pointer_follow_thunk_(ptr, nullptr);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				return r;
			if (r != POINTER_FOLLOW_THUNK_EXCEPTION)
				return ipret_op_build_thunk(fp, ip, src, (uint32_t)-1, (uint32_t)-1, dst, flags);
			// The error is copied out by value, so it no longer depends on the thunk when
			// store_int32 releases dst.
			err = tk_exception(pointer_get_thunk(*ptr))->err;
			is_exception = true;
		} else if (*ptr && data_is_nan_box(pointer_get_data(*ptr))) {
			err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_FLOATING_POINT_NAN, 0);
			is_exception = true;
		}
	}
	// A source that is neither an exception nor a NaN has no error to report, so dst itself
	// becomes an "Invalid operation" error.
	if (!is_exception) {
		frame_store_error_release_old(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
		return POINTER_FOLLOW_THUNK_GO;
	}
	// Class and type are sign-extended from 16 bits: 0xffff is stored as -1. The auxiliary value
	// is not narrowed to 16 bits first.
	int32_t v = which == 0 ? (int16_t)err.error_class : which == 1 ? (int16_t)err.error_type : err.error_aux;
	store_int32(fp, dst, v);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_ipret_get_system_property(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst)
{
	array_index idx;
	pointer_t exception;
	void *r = u_ipret_get_index(fp, ip, fp, src, nullptr, &idx, &exception, file_line);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
		frame_store_pointer_release_old(fp, dst, exception);
		return POINTER_FOLLOW_THUNK_GO;
	}
	// Neither an index nor an exception is ready, so the result goes back to the interpreter with
	// dst untouched.
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	int32_t v;
	if (index_is_mp(idx)) {
		// Certainly above every property number.
		u_index_free_mp_(idx);
		v = -1;
	} else {
		v = u_ipret_system_property(idx);
	}
	// The result has the operand's type: boxed where that is (damaged
	// pcode asks a boxed variable).
	if (!TYPE_TAG_IS_FLAT(frame_slot_type(fp, dst)->tag)) {
		frame_store_pointer_release_old(fp, dst, u_flat_to_data(type_get_int(2), (const unsigned char *)&v));
		return POINTER_FOLLOW_THUNK_GO;
	}
	store_int32(fp, dst, v);
	return POINTER_FOLLOW_THUNK_GO;
}
