// The runtime upcalls of the upcall vector (slots 1 to 28): what generated
// code needs of the data layer and the interpreter, called by slot with the
// arguments on the stack. Allocations that fail return null with the error
// dropped: generated code then escapes to the interpreter, which redoes the
// instruction and reports the error itself.
#include "exec/upcall.h"

#include <cstring>

#include "base/error.h"
#include "data/array.h"
#include "data/data.h"
#include "data/frame.h"
#include "data/type.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "os/os.h"
#include "os/tick.h"

uint32_t u_hacked_upcall_map;
uint32_t u_hacked_upcall_size[32];

namespace {

void upcall_copy(void *dst, const void *src, size_t size)
{
	memmove(dst, src, size);
}

void upcall_clear(void *dst, size_t size)
{
	memset(dst, 0, size);
}

void upcall_dereference(pointer_t p)
{
	pointer_dereference(p);
}

void upcall_reference(pointer_t p)
{
	pointer_reference_owned(p);
}

pointer_t upcall_to_pointer(frame_s *fp, uint32_t slot)
{
	return u_ipret_copy_variable_to_pointer(fp, slot, false);
}

pointer_t upcall_to_pointer_move(frame_s *fp, uint32_t slot)
{
	pointer_t p = u_ipret_copy_variable_to_pointer(fp, slot, true);
	*frame_pointer(fp, slot) = 0;
	return p;
}

pointer_t upcall_box_flat(frame_s *fp, uint32_t slot)
{
	return u_flat_to_data(frame_slot_type(fp, slot), frame_var(fp, slot));
}

struct data *upcall_function_reference(uint32_t n)
{
	return u_data_alloc_function_reference_mayfail(n, MAYFAIL_SILENT, file_line);
}

struct data *upcall_record(frame_s *fp, uint32_t slot)
{
	return u_data_alloc_record_mayfail(type_def_record(frame_slot_type(fp, slot)), MAYFAIL_SILENT, file_line);
}

struct data *upcall_option(void)
{
	struct data *d = u_data_alloc_option_mayfail(MAYFAIL_SILENT, file_line);
	// Generated code tags the pointer in bit 0.
	if ((uintptr_t)d & 1)
		fatal("the allocator returned pointer %p that is not compatible with tag %llu", (void *)d,
		      (unsigned long long)DATA_TAG_option);
	return d;
}

struct data *upcall_array_flat_tag(uint32_t tag, int32_t n)
{
	return u_data_alloc_array_flat_mayfail(type_get_from_tag((uint8_t)tag), n, n, false, MAYFAIL_SILENT, file_line);
}

struct data *upcall_array_flat_slot(frame_s *fp, uint32_t slot, int32_t n)
{
	return u_data_alloc_array_flat_mayfail(frame_slot_type(fp, slot), n, n, false, MAYFAIL_SILENT, file_line);
}

struct data *upcall_array_flat_types(frame_s *fp, uint32_t type_index, int32_t room, int32_t used)
{
	struct data *types = pointer_get_data(da(frame_get_function(fp), function)->types_ptr);
	const struct type *t = da(types, function_types)->types[type_index];
	return u_data_alloc_array_flat_mayfail(t, room, used, false, MAYFAIL_SILENT, file_line);
}

struct data *upcall_array_pointers(int32_t room, int32_t used)
{
	return u_data_alloc_array_pointers_mayfail(room, used, MAYFAIL_SILENT, file_line);
}

pointer_t upcall_array_create_flat(frame_s *fp, int32_t n, uint32_t slot)
{
	return u_array_create((array_index)n, frame_slot_type(fp, slot), frame_var(fp, slot), 0);
}

pointer_t upcall_array_create_pointer(frame_s *fp, uint32_t ip, uint32_t length_slot, pointer_t p)
{
	int32_t n;
	memcpy(&n, frame_var(fp, length_slot), sizeof n);
	if (n < 0) {
		pointer_dereference(p);
		const code_t *at = da(frame_get_function(fp), function)->code + ip;
		return u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NEGATIVE_INDEX, 0), fp, at, file_line);
	}
	return u_array_create((array_index)n, nullptr, nullptr, p);
}

pointer_t upcall_array_create_sparse(int32_t n, pointer_t element)
{
	return u_array_create_sparse((array_index)n, element);
}

// The array's length is at least n (a long length always is).
bool array_reaches(struct data *d, int32_t n)
{
	array_index l = u_array_len(d);
	bool r = index_ge_index(l, (array_index)n);
	index_free(l);
	return r;
}

// A sub-array, or its exception; null (nothing taken) for what the
// interpreter must do: a thunk, an incomplete array or no array at all,
// bounds out of range.
pointer_t sub_array(pointer_t array, int32_t start, int32_t end, bool steal)
{
	if (start < 0 || end < start || pointer_is_thunk(array))
		return 0;
	struct data *d = pointer_get_data(array);
	if (da_tag(d) >= DATA_TAG_array_incomplete || !array_reaches(d, end))
		return 0;
	error_value err;
	struct data *r = u_array_sub(d, (array_index)start, (array_index)(end - start), steal, &err);
	return r ? pointer_data(r) : u_pointer_error(err, nullptr, nullptr, file_line);
}

pointer_t upcall_array_sub(pointer_t array, int32_t start, int32_t end, uint32_t steal)
{
	if (end < 0)
		return 0;
	return sub_array(array, start, end, steal != 0);
}

pointer_t upcall_array_skip(pointer_t array, int32_t start, uint32_t steal)
{
	if (start < 0 || pointer_is_thunk(array))
		return 0;
	struct data *d = pointer_get_data(array);
	// The loop that writes a buffer in parts skips what went out of a slice
	// it alone holds and hands over: the slice narrows in place. A skip to
	// the very end leaves an empty array of its own, below.
	if (steal && array_slice_skip_in_place(d, start))
		return array;
	if (da_tag(d) >= DATA_TAG_array_incomplete || !array_reaches(d, start))
		return 0;
	array_index l = u_array_len(d);
	array_index n = index_sub_keep(l, (array_index)start);
	index_free(l);
	error_value err;
	struct data *r = u_array_sub(d, (array_index)start, n, steal != 0, &err);
	return r ? pointer_data(r) : u_pointer_error(err, nullptr, nullptr, file_line);
}

pointer_t upcall_array_join(pointer_t a, pointer_t b)
{
	error_value err;
	// A boxed variable may hold a value of any kind, not only arrays.
	if (da_tag(pointer_get_data(a)) > DATA_TAG_array_incomplete || da_tag(pointer_get_data(b)) > DATA_TAG_array_incomplete) {
		pointer_dereference(a);
		pointer_dereference(b);
		return u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), nullptr, nullptr, file_line);
	}
	struct data *r = u_array_join(pointer_get_data(a), pointer_get_data(b), &err);
	return r ? pointer_data(r) : u_pointer_error(err, nullptr, nullptr, file_line);
}

void upcall_pass_argument(frame_s *callee, uint32_t caller_slot, uint32_t arg_flags, const struct local_arg *ad)
{
	frame_s *caller = frame_caller(callee);
	pointer_t w = *frame_pointer(caller, caller_slot);
	if (ad->may_be_borrowed && !pointer_is_thunk(w)) {
		if (arg_flags & ARG_FLAG_BORROW) {
			*frame_pointer(callee, ad->slot) = w;
			return;
		}
		if ((arg_flags & ARG_FLAG_MOVE) && !frame_test_flag(caller, caller_slot)) {
			*frame_pointer(callee, ad->slot) = w;
			*frame_pointer(caller, caller_slot) = 0;
			return;
		}
	}
	u_ipret_copy_variable(caller, caller_slot, callee, ad->slot, (arg_flags & ARG_FLAG_FREE) != 0);
}

int32_t upcall_system_property(uint32_t n)
{
	return u_ipret_system_property(n);
}

typedef uint32_t (*binary_helper)(const void *, const void *, void *);

template <typename T>
uint32_t upcall_constant_operand(const void *a, int32_t constant, void *result, binary_helper helper)
{
	T temporary = (T)constant;
	return (uint8_t)helper(a, &temporary, result);
}

bool fill_runtime_slots(uint32_t *v)
{
	v[UPCALL_COPY] = upcall_word(upcall_copy);
	v[UPCALL_CLEAR] = upcall_word(upcall_clear);
	v[UPCALL_DEREFERENCE] = upcall_word(upcall_dereference);
	v[UPCALL_REFERENCE] = upcall_word(upcall_reference);
	v[UPCALL_TO_POINTER] = upcall_word(upcall_to_pointer);
	v[UPCALL_TO_POINTER_MOVE] = upcall_word(upcall_to_pointer_move);
	v[UPCALL_BOX_FLAT] = upcall_word(upcall_box_flat);
	v[UPCALL_FUNCTION_REFERENCE] = upcall_word(upcall_function_reference);
	v[UPCALL_RECORD] = upcall_word(upcall_record);
	v[UPCALL_OPTION] = upcall_word(upcall_option);
	v[UPCALL_ARRAY_FLAT_TAG] = upcall_word(upcall_array_flat_tag);
	v[UPCALL_ARRAY_FLAT_SLOT] = upcall_word(upcall_array_flat_slot);
	v[UPCALL_ARRAY_FLAT_TYPES] = upcall_word(upcall_array_flat_types);
	v[UPCALL_ARRAY_POINTERS] = upcall_word(upcall_array_pointers);
	v[UPCALL_ARRAY_CREATE_FLAT] = upcall_word(upcall_array_create_flat);
	v[UPCALL_ARRAY_CREATE_POINTER] = upcall_word(upcall_array_create_pointer);
	v[UPCALL_ARRAY_CREATE_SPARSE] = upcall_word(upcall_array_create_sparse);
	v[UPCALL_ARRAY_SUB] = upcall_word(upcall_array_sub);
	v[UPCALL_ARRAY_SKIP] = upcall_word(upcall_array_skip);
	v[UPCALL_ARRAY_JOIN] = upcall_word(upcall_array_join);
	v[UPCALL_CALL_INDIRECT] = upcall_word(upcall_call_indirect);
	v[UPCALL_PASS_ARGUMENT] = upcall_word(upcall_pass_argument);
	v[UPCALL_SYSTEM_PROPERTY] = upcall_word(upcall_system_property);
	v[UPCALL_CONSTANT_OPERAND] = upcall_word(upcall_constant_operand<int8_t>);
	v[UPCALL_CONSTANT_OPERAND + 1] = upcall_word(upcall_constant_operand<int16_t>);
	v[UPCALL_CONSTANT_OPERAND + 2] = upcall_word(upcall_constant_operand<int32_t>);
	v[UPCALL_CONSTANT_OPERAND + 3] = upcall_word(upcall_constant_operand<int64_t>);
	v[UPCALL_SPARK_TAKERS] = (uint32_t)(uintptr_t)&task_spark_takers;
	return true;
}

// Written before main runs, like the helper slots; the I/O slot is set by
// the I/O layer's start-up.
const bool runtime_slots_filled = fill_runtime_slots(u_cg_upcall_vector);

}

void u_ipret_init(void)
{
	tick_stamp_ptr = &u_cg_upcall_vector[UPCALL_TICK_STAMP];
}

void u_ipret_done(void)
{
	while (u_hacked_upcall_map) {
		unsigned i = (unsigned)__builtin_ctz(u_hacked_upcall_map);
		u_hacked_upcall_map &= ~(1u << i);
		os_code_unmap((void *)(uintptr_t)u_cg_upcall_vector[i], u_hacked_upcall_size[i]);
	}
}
