// The internal function and evaluations that native code starts.
#include "load/funct.h"

#include <cstring>

#include "base/mem_al.h"
#include "data/layout.h"
#include "data/type.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "io/profile.h"
#include "load/module.h"

// Builds by hand one permanent Vesk function whose bytecode calls a native callback, and uses it
// in two ways. u_function_build_internal_thunk wraps a callback and its words as a call of that
// function; u_function_call_internal runs the callback and u_function_return passes its value on.
// For evaluations, u_function_evaluate_prepare sets up a frame of the same function and
// u_function_evaluate_submit gives it the value and submits it. They share the cell, slot numbers
// and code positions that u_function_init sets, so it has to run before them.
struct module_function u_internal_function_cell;
uint32_t function_slots[2];
uint32_t function_ip_return;
uint32_t function_ip_eval;

namespace {

struct data *internal_function;

// The words of a slot operand in arg mode 2.
void put_u32(code_t *c, size_t *n, uint32_t v)
{
	// The low 16 bits go first: 0x00012345 is written as 0x2345, 0x0001.
	c[(*n)++] = (code_t)v;
	c[(*n)++] = (code_t)(v >> 16);
}

}

// Failure is returned as an error pointer, not as null, so the result can be stored like any other
// value. The words are copied into the new object.
pointer_t u_function_build_internal_thunk(internal_callback callback, uint32_t n, const uint32_t *words)
{
	error_value err;
	// At 0x40000000 words the n * 4 below would reach 2^32, so such counts are refused before a
	// size is computed.
	if (n > 0x40000000u - 4)
		return u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), nullptr, nullptr, file_line);
	size_t size = DATA_PAYLOAD_OFFSET + sizeof(data_internal_function) + (size_t)n * 4;
	auto *d = (struct data *)mem_align(size, 4, &err);
	if (!d)
		return u_pointer_error(err, nullptr, nullptr, file_line);
	refcount_init(&d->refcount_);
	d->tag = DATA_TAG_internal_function;
	auto *ifd = da(d, internal_function);
	ifd->callback = callback;
	ifd->n_words = n;
	if (n)
		memcpy(ifd->words, words, (size_t)n * 4);

	struct data *ref = u_data_alloc_function_reference_mayfail(1, &err, file_line);
	if (!ref) {
		// The reference takes over d only when it is filled in below, so until then d has to be
		// freed separately. After that, dropping the reference is enough.
		mem_free_aligned(d);
		return u_pointer_error(err, nullptr, nullptr, file_line);
	}
	// The call goes to the shared cell, and the object with the callback is its single argument,
	// which arrives in function_slots[0].
	da(ref, function_reference)->u.direct = &u_internal_function_cell;
	da(ref, function_reference)->is_indirect = 0;
	u_data_fill_function_reference(ref, 0, pointer_data(d));

	struct thunk *result;
	if (!u_thunk_alloc_function_call(pointer_data(ref), 1, &result, &err)) {
		data_dereference(ref);
		return u_pointer_error(err, nullptr, nullptr, file_line);
	}
	return pointer_thunk(result);
}

void u_function_set_codegen(struct data *fn, bool with_designator)
{
	struct data_function *f = da(fn, function);
	if (with_designator && load_hooks.function_codegen_body) {
		// The function's address travels as a plain word and no reference is taken here; the
		// callback gets it back as words[0].
		uint32_t word = (uint32_t)(uintptr_t)fn;
		f->codegen = u_function_build_internal_thunk(load_hooks.function_codegen_body, 1, &word);
		f->codegen_failed = 0;
		return;
	}
	f->codegen = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), nullptr,
				     nullptr, file_line);
	// Without a code generator the interpreter finds the exception at the
	// function's first checkpoint.
	f->codegen_failed = with_designator ? 0 : 1;
}

void *u_function_call_internal(frame_s *fp, const code_t *ip)
{
	struct data *d = pointer_get_data(*frame_pointer(fp, function_slots[0]));
	auto *ifd = da(d, internal_function);
	// The words lie inside the argument object, so a callback must not use them once
	// u_function_return has cleared the slot that holds it.
	return ifd->callback(fp, ip, ifd->words);
}

void *u_function_return(frame_s *fp, pointer_t value)
{
	// The argument is dropped and the value goes into the other slot, which must still be empty.
	// Execution then continues at the return instruction, which moves the value out to the caller.
	frame_clear_slot(fp, function_slots[0]);
	frame_store_pointer_into_empty(fp, function_slots[1], value);
	struct execution_control *ex = frame_execution_control(fp);
	ex->current_frame = fp;
	ex->current_ip = function_ip_return;
	return ex;
}

struct execution_control *u_function_evaluate_prepare(mayfail_t mayfail)
{
	struct execution_control *ex = u_execution_control_alloc(mayfail);
	if (!ex)
		return nullptr;
	frame_s *fp = u_stack_alloc(ex, internal_function, mayfail);
	if (!fp) {
		u_execution_control_free(ex);
		return nullptr;
	}
	frame_header *h = frame_get_header(fp);
	h->timestamp = 0;
	h->call_kind = CALL_KIND_CALL;
	h->return_ip = 0;
	// The bitmap lies at the start of the frame. Clearing it marks the slots as holding no
	// pointers, as the store into an empty slot in u_function_evaluate_submit expects.
	memset(fp, 0, 4 * (size_t)da(internal_function, function)->n_bitmap_slots);
	ex->current_frame = fp;
	// Starts at the exit instruction, so this frame never runs the callback call at position 0 and
	// needs no argument.
	ex->current_ip = function_ip_eval;
	ex->thunk = nullptr;
	if (profiling)
		__atomic_fetch_add(&da(internal_function, function)->profiling_counter, 1, __ATOMIC_RELAXED);
	return ex;
}

void u_function_evaluate_submit(struct execution_control *ex, pointer_t value, void (*callback)(void *, pointer_t), void *cookie)
{
	// Set before the submit, since the task may already run and finish before u_task_submit
	// returns.
	ex->callback = callback;
	ex->callback_cookie = cookie;
	frame_s *fp = ex->current_frame;
	frame_store_pointer_into_empty(fp, function_slots[1], value);
	u_task_submit(ex, 1);
}

// Meant for a new function only: a second call would empty cache_tree and lose track of what is in
// it.
void u_function_init_common(struct data *fn)
{
	auto *f = da(fn, function);
	f->saved_cache = nullptr;
	tree_init(&f->cache_tree);
	f->profiling_time = 0;
	f->profiling_counter = 0;
	f->is_saved = 0;
}

void u_function_init(void)
{
	layout *l = layout_start(2, 2, 4, 20, nullptr);
	layout_add(l, 1, 1, nullptr);
	layout_add(l, 1, 1, nullptr);
	layout_compute(l, false, nullptr);
	// The layout decides the positions, so they are read back after layout_compute instead of
	// being taken as 0 and 1.
	function_slots[0] = layout_get(l, 0);
	function_slots[1] = layout_get(l, 1);
	uint32_t size = layout_size(l);
	layout_free(l);

	auto *slot_types = (const struct type **)mem_alloc(size * sizeof(const struct type *), nullptr);
	for (uint32_t i = 0; i < size; i++)
		slot_types[i] = type_get_unknown();
	auto *variable_flags = (unsigned char *)mem_calloc(size, nullptr);
	auto *args = (struct local_arg *)mem_alloc(sizeof(struct local_arg), nullptr);
	args->slot = function_slots[0];
	// Neither borrowed nor flat: u_function_call_internal reads the slot directly as a pointer to
	// data.
	args->may_be_borrowed = 0;
	args->may_be_flat = 0;

	struct data *types = (struct data *)mem_calign(DATA_PAYLOAD_OFFSET + sizeof(data_function_types), 16, nullptr);
	refcount_init(&types->refcount_);
	types->tag = DATA_TAG_function_types;
	da(types, function_types)->n_types = 0;

	// Ten units in all: the callback call at 0, unreachable at 1, return at 2 to 6 and thread exit
	// at 7 to 9. That makes function_ip_return 2 and function_ip_eval 7.
	code_t *code = (code_t *)mem_alloc(10 * sizeof(code_t), nullptr);
	size_t n = 0;
	code[n++] = OPCODE_INTERNAL_FUNCTION + 2 * OPCODE_MODE_MULT;
	code[n++] = OPCODE_UNREACHABLE + 2 * OPCODE_MODE_MULT;
	function_ip_return = (uint32_t)n;
	code[n++] = OPCODE_RETURN + 2 * OPCODE_MODE_MULT;
	put_u32(code, &n, function_slots[1]);
	put_u32(code, &n, RETURN_FLAG_MOVE);
	function_ip_eval = (uint32_t)n;
	code[n++] = OPCODE_EXIT_THREAD + 2 * OPCODE_MODE_MULT;
	put_u32(code, &n, function_slots[1]);
	// The allocation, code_size and the escape counters all use the number 10, so a changed
	// instruction must change them too.
	if (n != 10)
		internal(file_line, "function_init: code size mismatch: %llu != %llu", (unsigned long long)n, 10ULL);

	size_t bytes = data_function_constant_pool_offset(0);
	struct data *fn = (struct data *)mem_calign(bytes, 16, nullptr);
	memset(fn, 0, bytes);
	refcount_init(&fn->refcount_);
	fn->tag = DATA_TAG_function;
	auto *f = da(fn, function);
	f->frame_slots = size + FRAME_HEADER_SLOTS;
	// Four slots share one 4-byte bitmap slot, rounded up: 5 slots need 2 and 20 need 5.
	f->n_bitmap_slots = (size + 3) / 4;
	f->n_arguments = 1;
	f->n_return_values = 1;
	f->code = code;
	f->code_size = 10;
	f->slot_types = slot_types;
	f->variable_flags = variable_flags;
	f->args = args;
	f->types_ptr = pointer_data(types);
	f->record_definition = nullptr;
	f->module_designator = nullptr;
	f->function_designator = nullptr;
	const char *name = "internal_function";
	f->function_name = (char *)mem_alloc(strlen(name) + 1, nullptr);
	strcpy(f->function_name, name);
	f->lp = nullptr;
	f->lp_size = 0;
	f->codegen = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), nullptr,
				     nullptr, file_line);
	f->codegen_failed = 1;
	u_function_init_common(fn);
	f->escape_data = profiling_escapes ? (uint32_t *)mem_calloc(10 * sizeof(uint32_t), nullptr) : nullptr;
	f->exact_stack = 1;
	f->constant_pool_size = 0;
	f->local_directory_size = 0;
	refcount_set_permanent(&fn->refcount_);
	internal_function = fn;

	u_internal_function_cell.md = nullptr;
	u_internal_function_cell.fd = nullptr;
	u_internal_function_cell.function = pointer_data(fn);
}

void u_function_done(void)
{
	struct data *fn = internal_function;
	internal_function = nullptr;
	u_internal_function_cell.function = 0;
	// Permanent objects are never freed by references; free it by hand.
	refcount_init(&fn->refcount_);
	data_dereference(fn);
}
