// The dispatcher of OPCODE_IO and the helpers every I/O handler shares.
#include "io/ipio.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/str.h"
#include "data/array.h"
#include "data/type.h"
#include "exec/task.h"
#include "exec/upcall.h"
#include "io/ipio-signature.h"
#include "io/offload.h"
#include "os/iomux.h"
#include "os/os.h"
#include "base/error.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"

#include <unistd.h>

mutex *lib_path_mutex_ptr;
char *lib_path;
size_t lib_path_len;

namespace {

mutex lib_path_mutex_storage;

}

// A thunk there is a broken invariant, and so is a flat value or nothing
// where the operation expects an object.
struct data *io_slot_data(io_ctx *ctx, uint32_t slot, const char *who)
{
	pointer_t p = *frame_pointer(ctx->frame, slot);
	if (pointer_is_thunk(p))
		internal(file_line, "%s: pointer is thunk", who);
	if (!p || frame_slot_is_flat(ctx->frame, slot))
		internal(file_line, "%s: slot %u holds no object", who, (unsigned)slot);
	return pointer_get_data(p);
}

namespace {

// The resource an input holds, which must have one of the given destructors.
static struct data *io_slot_resource(io_ctx *ctx, uint32_t slot, const char *who, bool (*d1)(struct data *), bool (*d2)(struct data *))
{
	struct data *res = io_slot_data(ctx, slot, who);
	if (!io_resource_with(res, d1, d2))
		internal(file_line, "%s: not a resource of its kind (data tag %u)", who, (unsigned)da_tag(res));
	return res;
}

void io_get_string_n(io_ctx *ctx, uint32_t slot, unsigned n)
{
	u_array_onstack_to_bytes(ctx->frame, slot, &ctx->strings[n].str, &ctx->strings[n].len);
}

void io_free_scratch(io_ctx *ctx)
{
	for (auto &s : ctx->strings) {
		if (s.str) {
			mem_free(s.str);
			s.str = nullptr;
		}
	}
	if (ctx->string_list)
		io_free_strings(ctx);
}

/* ---------------------------------------------------------------------- */
/* Exceptions, arguments, environment and standard handles.               */
/* ---------------------------------------------------------------------- */

void *io_exception_make_handler(io_ctx *ctx)
{
	error_value err;
	bool trace;
	const char *msg = nullptr;
	if (ctx->n_inputs < 4) {
		unsigned cls = io_param(ctx, 0) & 0xffff;
		unsigned type = io_param(ctx, 1);
		if (type < 1 || type > ERROR_TYPE_N)
			internal(file_line, "invalid vesk error type %d", (int)type);
		err = error_value_make(cls, type, (int32_t)io_param(ctx, 2));
		trace = (io_param(ctx, 3) & 0xff) != 0;
	} else {
		if (ctx->n_inputs > 4) {
			io_get_string_0(ctx, io_input(ctx, 4));
			msg = ctx->strings[0].str;
		}
		int32_t cls, type, aux;
		void *st;
		if (!io_get_int16(ctx, io_input(ctx, 0), &cls, &st) || !io_get_int16(ctx, io_input(ctx, 1), &type, &st) ||
		    !io_get_small(ctx, io_input(ctx, 2), &aux, &st)) {
			io_free_scratch(ctx);
			return st;
		}
		uint32_t ordinal;
		io_get_option(ctx, io_input(ctx, 3), &ordinal, nullptr);
		trace = (ordinal & 0xff) != 0;
		if (cls < ERROR_CLASS_OPERATION || cls > ERROR_CLASS_5 || type < 1 || type > ERROR_TYPE_N)
			err = IO_ERROR_INVALID_OPERATION;
		else
			err = error_value_make((unsigned)cls, (unsigned)type, aux);
	}
	io_raise(ctx, err, trace, msg);
	io_free_scratch(ctx);
	return IO_STATUS_EXCEPTION;
}

// IO_EXCEPTION_STRING, IO_EXCEPTION_PAYLOAD, IO_EXCEPTION_STACK.
void *io_exception_string_stack(io_ctx *ctx)
{
	unsigned mode = ctx->code - IO_EXCEPTION_STRING + 1;
	struct thunk *ex = nullptr;
	void *st = u_frame_pointer_deep_eval(ctx->frame, ctx->ip, io_input(ctx, 0), &ex);
	if (st == POINTER_FOLLOW_THUNK_GO) {
		io_raise(ctx, IO_ERROR_INVALID_OPERATION, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	if (st != POINTER_FOLLOW_THUNK_EXCEPTION)
		return st;
	char *text;
	switch (mode) {
	case 1:
		text = u_thunk_exception_string(ex, &ctx->error);
		break;
	case 2:
		text = u_thunk_exception_payload(ex, &ctx->error);
		break;
	case 3:
		text = u_stack_trace_string(&tk_exception(ex)->tr, &ctx->error);
		break;
	default:
		internal(file_line, "io_exception_string_stack: invalid mode %d", (int)mode);
	}
	pointer_dereference(pointer_thunk(ex));
	if (!text) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)text, strlen(text), &ctx->error);
	mem_free(text);
	if (!a) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_n_std_handles_handler(io_ctx *ctx)
{
	io_store_int32(ctx, io_output(ctx, 1), (int32_t)os_n_std_handles());
	return IO_STATUS_DONE;
}

void *io_get_std_handle_handler(io_ctx *ctx)
{
	uint32_t n;
	void *st;
	if (!io_get_uint32(ctx, io_input(ctx, 1), &n, &st))
		return st;
	// The platform keeps only the inherited handles; a number past them is
	// refused instead of reading past its table.
	if (n >= os_n_std_handles()) {
		io_raise(ctx, IO_ERROR_INVALID_HANDLE, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	struct data *res = u_data_alloc_resource_mayfail(sizeof(handle_resource), io_std_handle_destructor, &ctx->error, file_line);
	if (!res) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	auto *h = (handle_resource *)da(res, resource)->flexible_array;
	h->os_handle = os_get_std_handle(n);
	h->access = IO_ACCESS_READ | IO_ACCESS_WRITE | IO_ACCESS_RANDOM;
	h->non_blocking = 0;
	h->saved_tty = nullptr;
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	return IO_STATUS_DONE;
}

void *io_get_args_handler(io_ctx *ctx)
{
	int n = n_args_left;
	struct data *a = u_data_alloc_array_pointers_mayfail(n, n, &ctx->error, file_line);
	if (!a) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	pointer_t *el = da(a, array_pointers)->pointer;
	for (int i = 0; i < n; i++)
		el[i] = 0;
	for (int i = 0; i < n; i++) {
		struct data *s = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)args_left[i],
						       strlen(args_left[i]), &ctx->error);
		if (!s) {
			data_dereference(a);
			io_raise(ctx, ctx->error, true, nullptr);
			return IO_STATUS_EXCEPTION;
		}
		el[i] = pointer_data(s);
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_get_environment_handler(io_ctx *ctx)
{
	char *buf;
	size_t len;
	str_init(&buf, &len);
	for (char **e = environ; *e; e++) {
		const char *eq = strchr(*e, '=');
		if (!eq)
			continue;
		for (const char *c = *e; c < eq; c++)
			str_add_char(&buf, &len, *c >= 'a' && *c <= 'z' ? (char)(*c - 'a' + 'A') : *c);
		str_add_bytes(&buf, &len, eq, strlen(eq) + 1);
	}
	struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)buf, len, nullptr);
	mem_free(buf);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(a));
	return IO_STATUS_DONE;
}

/* ---------------------------------------------------------------------- */
/* Exit, debugging and dump queries.                                       */
/* ---------------------------------------------------------------------- */

void *io_exit_handler(io_ctx *ctx)
{
	int32_t value;
	if (!io_get_signed32(ctx, io_input(ctx, 0), &value))
		return IO_STATUS_EXCEPTION;
	io_get_string_0(ctx, io_input(ctx, 1));
	const char *msg = *ctx->strings[0].str ? ctx->strings[0].str : nullptr;
	struct thunk *ex = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_EXIT, value), msg,
							 nullptr, nullptr, file_line);
	u_task_force_termination(pointer_thunk(ex));
	pointer_dereference(pointer_thunk(ex));
	io_free_scratch(ctx);
	// Parked for good: the scheduler ends this execution with the exit exception.
	u_pointer_follow_wait(ctx->frame, ctx->ip);
	return IO_STATUS_PARKED;
}

// The frames that a stack-trace request of the debug operation prints.
constexpr unsigned IO_DEBUG_TRACE_DEPTH = 20;

void *io_debug_handler(io_ctx *ctx)
{
	io_get_string_0(ctx, io_input(ctx, 0));
	const char *msg = ctx->strings[0].str;
	uint32_t action = io_param(ctx, 0);
	switch (action) {
	case 0:
		debug("%s", msg);
		break;
	case 1:
		if (ipret_warnings)
			warning("%s", msg);
		break;
	case 2: {
		struct stack_trace tr;
		u_stack_trace_init(&tr);
		u_stack_trace_capture(&tr, ctx->frame, ctx->ip, IO_DEBUG_TRACE_DEPTH);
		u_stack_trace_print(&tr);
		u_stack_trace_free(&tr);
		internal(file_line, "%s", msg);
	}
	case 3:
		debug("stop at %s", msg);
		os_stop();
		break;
	case 4:
	case 5:
	case 6:
		mem_report_usage((int)action - 4, msg);
		break;
	default:
		internal(file_line, "io_debug_handler: invalid parameter %u", action);
	}
	io_free_scratch(ctx);
	io_store_unit(ctx);
	return IO_STATUS_DONE;
}

void *io_exception_print_handler(io_ctx *ctx)
{
	struct thunk *ex = nullptr;
	void *st = u_frame_pointer_deep_eval(ctx->frame, ctx->ip, io_input(ctx, 0), &ex);
	if (st == POINTER_FOLLOW_THUNK_EXCEPTION) {
		u_thunk_exception_print(ex);
		pointer_dereference(pointer_thunk(ex));
	} else if (st != POINTER_FOLLOW_THUNK_GO) {
		return st;
	}
	io_store_unit(ctx);
	return IO_STATUS_DONE;
}

void *io_trace_ctl_handler(io_ctx *ctx)
{
	uint32_t sw = io_param(ctx, 0);
	if (sw > 1)
		internal(file_line, "io_trace_ctl_handler: invalid parameter %llu", (unsigned long long)sw);
	io_store_unit(ctx);
	return IO_STATUS_DONE;
}

unsigned long long refcount_shown(const refcount_t *r)
{
	return (unsigned long long)(uint32_t)(refcount_get_nonatomic(r) + 1);
}

void *io_debug_dump_handler(io_ctx *ctx)
{
	uint32_t slot = io_input(ctx, 0);
	const struct type *t = frame_slot_type(ctx->frame, slot);
	if (frame_slot_is_flat(ctx->frame, slot)) {
		debug("slot %u: flat variable, type tag %u, size %u", slot, t->tag, (unsigned)t->size);
	} else {
		pointer_t p = *frame_pointer(ctx->frame, slot);
		auto *obj = (struct data *)pointer_get_value_strip_tag(p);
		debug("slot %u: bit %d, ptr %p, refcount %llu, type tag %u, tag %u", slot,
		      (int)(int8_t)frame_flags(ctx->frame)[slot], (void *)obj, refcount_shown(&obj->refcount_), t->tag, obj->tag);
		switch (pointer_is_thunk(p) ? 0xff : obj->tag) {
		case DATA_TAG_array_flat:
			debug("array flat, n_used_entries %llu, n_allocated_entries %llu, type tag %u",
			      (unsigned long long)da(obj, array_flat)->n_used_entries,
			      (unsigned long long)da(obj, array_flat)->n_allocated_entries, da(obj, array_flat)->type->tag);
			break;
		case DATA_TAG_array_slice:
			debug("array slice, n_entries %llu, type tag %u", (unsigned long long)da(obj, array_slice)->n_entries,
			      da(obj, array_slice)->type->tag);
			break;
		case DATA_TAG_array_pointers:
			debug("array pointers, n_used_entries %llu, n_allocated_entries %llu",
			      (unsigned long long)da(obj, array_pointers)->n_used_entries,
			      (unsigned long long)da(obj, array_pointers)->n_allocated_entries);
			break;
		case DATA_TAG_record: {
			const struct record_definition *def = da(obj, record)->definition;
			frame_s *rf = da_record_frame(obj);
			for (uint32_t i = 0; i < def->n_entries; i++) {
				int32_t si = def->entry_to_slot[i];
				if (si < 0)
					continue;	// a field without storage
				uint32_t s = (uint32_t)si;
				const struct type *st = def->types[s];
				if (!frame_test_flag(rf, s) && TYPE_TAG_IS_FLAT(st->tag)) {
					debug("record index %u, slot %u, type tag %u: flat variable", i, s, st->tag);
				} else {
					pointer_t q = *frame_pointer(rf, s);
					auto *o = (struct data *)pointer_get_value_strip_tag(q);
					debug("record index %u, slot %u, type tag %u: bit %d, ptr %p, refcount %llu, tag %u", i, s,
					      st->tag, (int)(int8_t)frame_flags(rf)[s], (void *)o, o ? refcount_shown(&o->refcount_) : 0ULL,
					      o ? o->tag : 0);
				}
			}
			break;
		}
		default:
			break;
		}
	}
	io_store_unit(ctx);
	return IO_STATUS_DONE;
}

void *io_get_dump_handler(io_ctx *ctx)
{
	io_get_string_0(ctx, io_input(ctx, 0));
	const char *name = ctx->strings[0].str;
	const char *value;
	if (!strcmp(name, "verify"))
		value = verify;
	else if (!strcmp(name, "opencl"))
		value = dump_opencl;
	else if (!strcmp(name, "pcode"))
		value = dump_pcode;
	else if (!strcmp(name, "z3"))
		value = dump_z3;
	else {
		// The name is the program's value.
		io_free_scratch(ctx);
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	}
	io_free_scratch(ctx);
	const char *answer = !value ? "" : !*value ? "*" : value;
	struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)answer, strlen(answer), &ctx->error);
	if (!a) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

// An operation of the loader: its handler from io_hooks.
void *io_loader_handler(io_ctx *ctx, io_handler h)
{
	if (!h)
		internal(file_line, "ipret_io: no handler for io code %d", (int)ctx->code);
	return h(ctx);
}

// The foreign-function operations, bar the real conversions, are not offered.
void *io_not_supported_handler(io_ctx *ctx)
{
	io_raise(ctx, IO_ERROR_NOT_SUPPORTED, true, nullptr);
	return IO_STATUS_EXCEPTION;
}

// How many leading inputs the dispatcher takes before the handler runs: it
// forces each one that the operation's signature has it look at (all but
// 'a' and 'Z'), in order, checks their values and hands the world token of
// input 0 on to output 0. A handler that must see a thunk, or forces an
// input only after checking others, takes fewer and forces the rest itself.
constexpr uint8_t IO_INPUTS_ALL = 255;

constexpr auto make_io_handlers()
{
	struct table {
		io_handler h[IO_N_OPERATIONS];
		uint8_t lead[IO_N_OPERATIONS];
		bool sets_own_fields[IO_N_OPERATIONS];
	} t{};
	for (uint8_t &n : t.lead)
		n = IO_INPUTS_ALL;
	t.h[IO_EXCEPTION_MAKE] = io_exception_make_handler;
	t.h[IO_EXCEPTION_STRING] = io_exception_string_stack;
	t.h[IO_EXCEPTION_PAYLOAD] = io_exception_string_stack;
	t.h[IO_EXCEPTION_STACK] = io_exception_string_stack;
	t.h[IO_N_STD_HANDLES] = io_n_std_handles_handler;
	t.h[IO_GET_STD_HANDLE] = io_get_std_handle_handler;
	t.h[IO_GET_ARGS] = io_get_args_handler;
	t.h[IO_GET_ENVIRONMENT] = io_get_environment_handler;
	t.h[IO_STREAM_OPEN_READ] = io_open_handler;
	t.h[IO_STREAM_OPEN_WRITE] = io_open_handler;
	t.h[IO_STREAM_OPEN_READ_WRITE] = io_open_handler;
	t.h[IO_BLOCK_OPEN] = io_open_handler;
	t.h[IO_STREAM_READ] = io_read_handler;
	t.h[IO_BLOCK_READ] = io_read_handler;
	t.h[IO_STREAM_WRITE] = io_stream_write_handler;
	t.h[IO_BLOCK_WRITE] = io_stream_write_handler;
	t.h[IO_STREAM_FALLOCATE] = io_fallocate_handler;
	t.h[IO_BLOCK_FALLOCATE] = io_fallocate_handler;
	t.h[IO_LSEEK] = io_lseek_handler;
	t.h[IO_FTRUNCATE] = io_ftruncate_handler;
	t.h[IO_CLONE_RANGE] = io_clone_range_handler;
	t.h[IO_FSYNC] = io_fsync_handler;
	t.h[IO_SYNC] = io_sync_handler;
	t.h[IO_READ_CONSOLE_PACKET] = io_read_console_packet_handler;
	t.h[IO_WRITE_CONSOLE_PACKET] = io_write_console_packet_handler;
	t.h[IO_PIPE] = io_pipe_handler;
	t.h[IO_ROOT_DIR] = io_root_dir_handler;
	t.h[IO_LIB_PATH] = io_lib_path_handler;
	t.h[IO_OPEN_DIR] = io_open_dir_handler;
	t.h[IO_READ_DIR] = io_read_dir_handler;
	t.h[IO_DIR_PATH] = io_dir_path_handler;
	t.h[IO_DMONITOR_PREPARE] = io_dmonitor_prepare_handler;
	t.h[IO_DMONITOR_WAIT] = io_dmonitor_wait_handler;
	t.h[IO_STAT] = io_stat_handler;
	t.h[IO_FSTAT] = io_stat_handler;
	t.h[IO_FSTATVFS] = io_stat_handler;
	t.h[IO_DSTATVFS] = io_stat_handler;
	t.h[IO_READLINK] = io_readlink_handler;
	t.h[IO_DIR_ACTION] = io_dir_action_handler;
	t.h[IO_DIR2_ACTION] = io_dir2_action_handler;
	t.h[IO_DRIVES] = io_drives_handler;
	t.h[IO_TTY_FLAGS] = io_tty_flags_handler;
	t.h[IO_TTY_SIZE] = io_tty_size_handler;
	t.h[IO_TTY_BACKGROUND] = io_tty_background_handler;
	t.h[IO_TTY_FOREGROUND] = io_tty_foreground_handler;
	t.h[IO_UNAME] = io_uname_handler;
	t.h[IO_GET_HOST_NAME] = io_get_host_name_handler;
	t.h[IO_SPAWN] = io_spawn_handler;
	t.h[IO_WAIT_FOR_PROCESS] = io_wait_for_process_handler;
	t.h[IO_GET_TIME] = io_get_time_handler;
	t.h[IO_TIME_TO_CALENDAR] = io_time_to_calendar_handler;
	t.h[IO_CALENDAR_TO_TIME] = io_calendar_to_time_handler;
	t.h[IO_SLEEP] = io_sleep_handler;
	t.h[IO_ANY] = io_any_handler;
	t.h[IO_NEVER] = io_never_handler;
	t.h[IO_FORK] = io_fork_handler;
	t.h[IO_NO_TERMINATION_BEGIN] = io_no_termination_begin_handler;
	t.h[IO_NO_TERMINATION_END] = io_no_termination_end_handler;
	t.h[IO_WAIT_FOR_DEREFERENCED] = io_wait_for_dereferenced_handler;
	t.h[IO_INT_TO_NATIVE] = io_int_to_native_handler;
	t.h[IO_NATIVE_TO_INT] = io_native_to_int_handler;
	t.h[IO_MSGQUEUE_NEW] = io_msgqueue_new_handler;
	t.h[IO_MSGQUEUE_SEND] = io_msgqueue_send_handler;
	t.h[IO_MSGQUEUE_RECEIVE] = io_msgqueue_receive_handler;
	t.h[IO_MSGQUEUE_WAIT] = io_msgqueue_wait_handler;
	t.h[IO_MSGQUEUE_IS_NONEMPTY] = io_msgqueue_is_nonempty_handler;
	t.h[IO_SIGNAL_HANDLE] = io_signal_handle_handler;
	t.h[IO_SIGNAL_SEQ] = io_signal_seq_handler;
	t.h[IO_SIGNAL_WAIT] = io_signal_wait_handler;
	t.h[IO_SOCKET] = io_socket_handler;
	t.h[IO_CONNECT] = io_bind_connect_handler;
	t.h[IO_CONNECT_WAIT] = io_connect_wait_handler;
	t.h[IO_BIND] = io_bind_connect_handler;
	t.h[IO_LISTEN] = io_listen_handler;
	t.h[IO_ACCEPT] = io_accept_handler;
	t.h[IO_GETSOCKNAME] = io_getsockpeername_handler;
	t.h[IO_GETPEERNAME] = io_getsockpeername_handler;
	t.h[IO_RECVFROM] = io_recvfrom_handler;
	t.h[IO_SENDTO] = io_sendto_handler;
	t.h[IO_GETSOCKOPT] = io_getsockopt_handler;
	t.h[IO_SETSOCKOPT] = io_setsockopt_handler;
	t.h[IO_GETADDRINFO] = io_resolve_handler;
	t.h[IO_GETNAMEINFO] = io_resolve_handler;
	t.h[IO_EXIT] = io_exit_handler;
	t.h[IO_DEBUG] = io_debug_handler;
	t.h[IO_EXCEPTION_PRINT] = io_exception_print_handler;
	t.h[IO_TRACE_CTL] = io_trace_ctl_handler;
	t.h[IO_DEBUG_DUMP] = io_debug_dump_handler;
	t.h[IO_GET_DUMP] = io_get_dump_handler;
	t.h[IO_DEEP_EVAL] = io_deep_eval_handler;
	t.h[IO_LOAD_FUNCTION] = [](io_ctx *ctx) { return io_loader_handler(ctx, io_hooks.load_function); };
	t.h[IO_GET_FUNCTION_PTR] = io_get_function_ptr_handler;
	t.h[IO_FUNCTION_REFERENCE_LIST] = io_function_reference_list_handler;
	t.h[IO_LOAD_FUNCTION_REFERENCE] = [](io_ctx *ctx) { return io_loader_handler(ctx, io_hooks.load_function_reference); };
	t.h[IO_REGISTER_DEPENDENCE] = [](io_ctx *ctx) { return io_loader_handler(ctx, io_hooks.register_dependence); };
	t.h[IO_DEEP_EVAL_COPY] = io_deep_eval_copy_handler;
	t.h[IO_REAL_TO_INT] = [](io_ctx *ctx) { return io_loader_handler(ctx, io_hooks.real_to_int); };
	t.h[IO_EVALUATE] = [](io_ctx *ctx) { return io_loader_handler(ctx, io_hooks.evaluate); };
	for (unsigned i = IO_FFI_FIRST; i < IO_N_OPERATIONS; i++)
		t.h[i] = io_not_supported_handler;
	t.h[IO_FFI_ENCODE_REAL] = io_ffi_encode_real_handler;
	t.h[IO_FFI_DECODE_REAL] = io_ffi_decode_real_handler;
	t.h[IO_FFI_AVAILABLE] = io_ffi_available_handler;

	// The stream transfers, run for every few hundred bytes, write each
	// context field before they read it.
	for (uint8_t code : {IO_STREAM_READ, IO_BLOCK_READ, IO_STREAM_WRITE, IO_BLOCK_WRITE})
		t.sets_own_fields[code] = true;
	// They count on even when the world token holds an exception, so that
	// every begin meets its end.
	t.lead[IO_NO_TERMINATION_BEGIN] = 0;
	t.lead[IO_NO_TERMINATION_END] = 0;
	// The process handle is only followed, never deeply evaluated.
	t.lead[IO_WAIT_FOR_PROCESS] = 1;
	// The inputs an action adds are forced after the directory and the name
	// are checked.
	t.lead[IO_DIR_ACTION] = 3;
	// The loader's handlers force their inputs themselves.
	for (uint8_t code : {IO_LOAD_FUNCTION, IO_LOAD_FUNCTION_REFERENCE, IO_REGISTER_DEPENDENCE, IO_REAL_TO_INT, IO_EVALUATE})
		t.lead[code] = 0;
	return t;
}

constexpr auto io_handlers = make_io_handlers();

}

/* ---------------------------------------------------------------------- */
/* Dispatch.                                                               */
/* ---------------------------------------------------------------------- */

namespace {

// Forces input i: done, or the exception stored into every output, or the
// status to return until the value is there (the instruction then runs
// again from its start).
void *force_input(io_ctx *ctx, unsigned i)
{
	struct thunk *ex = nullptr;
	void *st = u_frame_pointer_deep_eval(ctx->frame, ctx->ip, io_input(ctx, i), &ex);
	if (st == POINTER_FOLLOW_THUNK_GO)
		return IO_STATUS_DONE;
	if (st == POINTER_FOLLOW_THUNK_EXCEPTION) {
		io_store_exception(ctx, ex);
		return IO_STATUS_EXCEPTION;
	}
	return st;
}

// Output 0 receives the world token of input 0.
inline void copy_world(io_ctx *ctx)
{
	uint32_t in = io_input(ctx, 0), out = io_output(ctx, 0);
	if (in == out)
		internal(file_line, "io_deep_eval: input and output slot is the same");
	frame_s *fp = ctx->frame;
	frame_clear_slot(fp, out);
	// The usual token: a flat value, into a slot of its type.
	const struct type *t = frame_slot_type(fp, in);
	if (!frame_test_flag(fp, in) && TYPE_TAG_IS_FLAT(t->tag) && frame_slot_type(fp, out) == t) {
		// The int32 token, copied by a move rather than a call.
		if (t->size == 4)
			memcpy(frame_var(fp, out), frame_var(fp, in), 4);
		else
			memcpy(frame_var(fp, out), frame_var(fp, in), t->size);
		return;
	}
	u_ipret_copy_variable(fp, in, fp, out, false);
}

// Whether an input of kind k in slot is settled as it stands: forcing it
// would find nothing to evaluate and its check nothing to refuse. The usual
// operands of a stream operation: a flat world token, a handle, an
// evaluated byte array, a flat integer.
inline bool settled_input(frame_s *fp, const struct type *const *types, uint32_t slot, char k)
{
	const struct type *t = types[slot];
	bool flat = !frame_test_flag(fp, slot) && TYPE_TAG_IS_FLAT(t->tag);
	switch (k) {
	case 'w':
		// A flat value with no real in it, which deep evaluation scans for NaN.
		return flat && (t->tag < TYPE_TAG_REAL || t->tag == TYPE_TAG_BOOL || t->tag == TYPE_TAG_FLAT_OPTION);
	case 'N':
		return flat && TYPE_TAG_IS_INTEGER(t->tag);
	case 'H':
	case 'Z': {
		if (flat)
			return false;
		pointer_t p = *frame_pointer(fp, slot);
		if (!p)
			return false;
		if (pointer_is_thunk(p))
			return k == 'Z'; // walked lazily, waited for by the operation
		struct data *d = pointer_get_data(p);
		return k == 'Z' ? da_tag(d) == DATA_TAG_array_flat || da_tag(d) == DATA_TAG_array_slice
				: io_resource_with(d, io_handle_destructor, io_std_handle_destructor);
	}
	default:
		return false;
	}
}

// The inputs among the first n (at most 32) that are settled as they stand,
// one bit each. The last letter of the kinds stands for every later input.
uint32_t settled_inputs(const io_ctx *ctx, const char *k, unsigned n)
{
	frame_s *fp = ctx->frame;
	const struct type *const *types = da(frame_get_function(fp), function)->slot_types;
	uint32_t ready = 0;
	for (unsigned i = 0; i < n; i++, k += k[1] != 0)
		ready |= (uint32_t)settled_input(fp, types, io_input(ctx, i), *k) << i;
	return ready;
}

// A stream transfer of the usual shape (world, handle, bytes or count in;
// world and result out) whose inputs are all settled: nothing to force or
// check, so the signature walk is skipped. Runs every few hundred bytes.
inline bool stream_inputs_settled(const io_ctx *ctx, char third)
{
	if (ctx->n_outputs != 2 || ctx->n_inputs != 3 || ctx->n_params)
		return false;
	frame_s *fp = ctx->frame;
	const struct type *const *types = da(frame_get_function(fp), function)->slot_types;
	return settled_input(fp, types, io_input(ctx, 0), 'w') && settled_input(fp, types, io_input(ctx, 1), 'H') &&
	       settled_input(fp, types, io_input(ctx, 2), third);
}

// The context of an instruction as run_io sets it up.
inline void init_ctx(io_ctx *ctx, frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs,
		     uint8_t n_params)
{
	ctx->frame = fp;
	ctx->ip = ip;
	ctx->outputs = ip + 3;
	ctx->inputs = ctx->outputs + 2 * n_outputs;
	ctx->params = ctx->inputs + 2 * n_inputs;
	ctx->n_outputs = n_outputs;
	ctx->n_inputs = n_inputs;
	ctx->n_params = n_params;
	ctx->code = code;
}

// A write of stream_write_whole that wrote nothing: r is -1 after a
// failure (err), -2 when the handle would wait.
[[gnu::noinline, gnu::cold]] void *stream_write_stopped(frame_s *fp, const code_t *ip, handle_resource *h, int r,
							 error_value err)
{
	io_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	init_ctx(&ctx, fp, ip, IO_STREAM_WRITE, 2, 3, 0);
	ctx.handle = h;
	if (r == -2) {
		io_wait_for_handle(&ctx, 1);
		return IO_STATUS_PARKED;
	}
	io_raise(&ctx, err, true, nullptr);
	io_store_int32(&ctx, io_output(&ctx, 1), 0);
	return IO_STATUS_DONE;
}

// A stream write in the usual shape, taken whole without a context: a
// 4-byte integer world token in a flat slot, a write handle, an evaluated
// flat array or slice, into empty output slots; the same checks and
// endings as the general path (io_stream_write_handler after the
// dispatcher). IO_STATUS_DECLINED, having changed nothing, for any other
// form. Runs for every write call of a standard handle.
[[gnu::always_inline]] inline void *stream_write_whole(frame_s *fp, const code_t *ip)
{
	const code_t *o = ip + 3;
	uint32_t world_out = code_get_u32(o), count_out = code_get_u32(o + 2);
	uint32_t world_in = code_get_u32(o + 4), handle_in = code_get_u32(o + 6), bytes_in = code_get_u32(o + 8);
	const struct type *const *types = da(frame_get_function(fp), function)->slot_types;
	const struct type *wt = types[world_in];
	if (frame_test_flag(fp, world_in) || wt->size != 4 || wt->tag >= TYPE_TAG_REAL || types[world_out] != wt ||
	    frame_test_flag(fp, world_out) || frame_test_flag(fp, count_out) || world_out == world_in ||
	    !settled_input(fp, types, handle_in, 'H') || frame_slot_is_flat(fp, bytes_in))
		return IO_STATUS_DECLINED;
	struct data *res = pointer_get_data(*frame_pointer(fp, handle_in));
	auto *h = (handle_resource *)da(res, resource)->flexible_array;
	pointer_t bp = *frame_pointer(fp, bytes_in);
	const struct type *t;
	unsigned char *at;
	uint32_t n;
	if (!(h->access & IO_ACCESS_WRITE) || !bp || pointer_is_thunk(bp) || !io_flat_leaf(pointer_get_data(bp), &t, &at, &n))
		return IO_STATUS_DECLINED;
	if (da(res, resource)->close != io_std_handle_destructor)
		obj_registry_verify(OBJ_TYPE_HANDLE, h->os_handle, file_line);
	memcpy(frame_var(fp, world_out), frame_var(fp, world_in), 4);
	int32_t r = 0;
	if (n) {
		int64_t bytes = (int64_t)n * t->size;
		error_value err;
		r = io_write_stream(h, at, bytes > 0x7fffffff ? 0x7fffffff : (int32_t)bytes, &err);
		if (r < 0)
			return stream_write_stopped(fp, ip, h, r, err);
		// Elements written whole.
		if (t->size != 1)
			r /= t->size;
	}
	memcpy(frame_var(fp, count_out), &r, 4);
	return IO_STATUS_DONE;
}

// The first `lead` inputs, taken as IO_INPUTS_ALL tells.
void *take_inputs(io_ctx *ctx, unsigned lead)
{
	io_signature own;
	const io_signature *s = &io_plain_signatures[ctx->code].sig;
	if (!io_plain_signatures[ctx->code].valid)
		s = io_ctx_signature(ctx, &own) ? &own : nullptr;
	if (!s || !io_signature_fits(ctx, s))
		internal(file_line, "ipret_io: io code %d with invalid operands", (int)ctx->code);
	unsigned n = lead < ctx->n_inputs ? lead : ctx->n_inputs;
	// Inputs past the first 32 are always forced and checked.
	uint32_t ready = settled_inputs(ctx, s->inputs, n < 32 ? n : 32);
	if (ctx->n_inputs > 32 || ready != (uint32_t)((1ull << ctx->n_inputs) - 1)) {
		const char *k = s->inputs;
		for (unsigned i = 0; i < n; i++, k += k[1] != 0) {
			if ((i < 32 && ready >> i & 1) || *k == 'a' || *k == 'Z')
				continue;
			void *st = force_input(ctx, i);
			if (st != IO_STATUS_DONE)
				return st;
		}
		// A boxed input may hold a value of another kind than the
		// operation takes: that is the program's exception. A lazily
		// walked input is checked as far as it is evaluated.
		k = s->inputs;
		for (unsigned i = 0; i < ctx->n_inputs; i++, k += k[1] != 0) {
			bool forced = i < n && *k != 'a' && *k != 'w';
			if ((forced || *k == 'Z') && !(i < 32 && ready >> i & 1) && !io_check_input(ctx, i, *k))
				return IO_STATUS_EXCEPTION;
		}
	}
	if (s->outputs[0] == 'W')
		copy_world(ctx);
	return IO_STATUS_DONE;
}

}

namespace {

[[gnu::noinline]] void *run_io(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params)
{
	if (code >= IO_N_OPERATIONS)
		internal(file_line, "ipret_io: invalid io code %d", (int)code);
	io_ctx ctx;
	// A stream transfer sets every field it reads; any other operation
	// starts from a context of zeros.
	if (!io_handlers.sets_own_fields[code])
		memset(&ctx, 0, sizeof ctx);
	init_ctx(&ctx, fp, ip, code, n_outputs, n_inputs, n_params);
	void *st;
	if (code == IO_STREAM_READ && stream_inputs_settled(&ctx, 'N')) {
		copy_world(&ctx);
		st = io_read_handler(&ctx);
		return st == IO_STATUS_EXCEPTION ? IO_STATUS_DONE : st;
	}
	st = n_inputs && io_handlers.lead[code] ? take_inputs(&ctx, io_handlers.lead[code]) : IO_STATUS_DONE;
	if (st == IO_STATUS_DONE)
		st = io_handlers.h[code](&ctx);
	return st == IO_STATUS_EXCEPTION ? IO_STATUS_DONE : st;
}

}

// The operand counts of the usual stream write, packed as upcall_io has them.
constexpr uint32_t STREAM_WRITE_SHAPE = (uint32_t)IO_STREAM_WRITE << 24 | 2 << 16 | 3 << 8;

void *u_ipret_io(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params)
{
	// The usual stream write apart from run_io, whose set-up it needs none of.
	if (((uint32_t)code << 24 | (uint32_t)n_outputs << 16 | (uint32_t)n_inputs << 8 | n_params) == STREAM_WRITE_SHAPE) {
		void *st = stream_write_whole(fp, ip);
		if (st != IO_STATUS_DECLINED)
			return st;
	}
	return run_io(fp, ip, code, n_outputs, n_inputs, n_params);
}

// Upcall slot 23: an I/O instruction of generated code. ip is the
// instruction's code-word index; the packed word holds the I/O code (bits
// 24..31) and the numbers of outputs, inputs and parameters (16.., 8.., 0..).
static void *upcall_io(frame_s *fp, uint32_t ip, uint32_t packed)
{
	const code_t *at = da(frame_get_function(fp), function)->code + ip;
	if (packed == STREAM_WRITE_SHAPE) {
		void *st = stream_write_whole(fp, at);
		if (st != IO_STATUS_DECLINED)
			return st;
	}
	return run_io(fp, at, (uint8_t)(packed >> 24), (uint8_t)(packed >> 16), (uint8_t)(packed >> 8), (uint8_t)packed);
}

void u_ipio_init(void)
{
	// The table has no default: a code left out is a fault of this file.
	for (unsigned i = 0; i < IO_N_OPERATIONS; i++)
		if (!io_handlers.h[i])
			internal(file_line, "u_ipio_init: no handler for io code %u", i);
	u_cg_upcall_vector[UPCALL_IO] = (uint32_t)(uintptr_t)upcall_io;
	mutex_init_position(&lib_path_mutex_storage, file_line);
	lib_path_mutex_ptr = &lib_path_mutex_storage;
	lib_path = nullptr;
	io_msgqueue_list_init();
	io_fn_init();
}

struct io_hooks io_hooks;

void u_ipio_done(void)
{
	io_msgqueue_list_done();
	io_fn_done();
	if (lib_path) {
		mem_free(lib_path);
		lib_path = nullptr;
		lib_path_len = 0;
	}
	mutex_done_position(lib_path_mutex_ptr, file_line);
	lib_path_mutex_ptr = nullptr;
}

/* ---------------------------------------------------------------------- */
/* Operand helpers.                                                        */
/* ---------------------------------------------------------------------- */

void io_store_pointer(io_ctx *ctx, uint32_t slot, pointer_t p)
{
	frame_store_pointer_release_old(ctx->frame, slot, p);
}

void *io_deep_eval(io_ctx *ctx, const char *mask, bool copy)
{
	for (const char *d = mask; *d; d++) {
		void *st = force_input(ctx, (unsigned)(*d - '0'));
		if (st != IO_STATUS_DONE)
			return st;
	}
	// A boxed input may hold a value of another kind than the operation
	// takes: that is the program's exception.
	if (!io_check_inputs(ctx, mask))
		return IO_STATUS_EXCEPTION;
	if (copy)
		copy_world(ctx);
	return IO_STATUS_DONE;
}

void io_store_exception(io_ctx *ctx, struct thunk *exception)
{
	if (!thunk_is_permanent(exception))
		refcount_add(&exception->refcount_, ctx->n_outputs);
	for (unsigned i = 0; i < ctx->n_outputs; i++)
		io_store_pointer(ctx, io_output(ctx, i), pointer_thunk(exception));
	pointer_dereference(pointer_thunk(exception));
}

void io_raise(io_ctx *ctx, error_value err, bool with_stack_trace, const char *message)
{
	struct thunk *ex = u_thunk_alloc_exception_error(err, message, with_stack_trace ? ctx->frame : nullptr,
							 with_stack_trace ? ctx->ip : nullptr, file_line);
	io_store_exception(ctx, ex);
}

void *io_get_handle(io_ctx *ctx, uint32_t slot, uint8_t access)
{
	struct data *res = io_slot_resource(ctx, slot, "io_get_handle", io_handle_destructor, io_std_handle_destructor);
	auto *h = (handle_resource *)da(res, resource)->flexible_array;
	if ((h->access & access) != access) {
		io_raise(ctx, IO_ERROR_INVALID_HANDLE, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	ctx->handle = h;
	if (da(res, resource)->close != io_std_handle_destructor)
		obj_registry_verify(OBJ_TYPE_HANDLE, h->os_handle, file_line);
	return IO_STATUS_DONE;
}

void io_get_dir_handle(io_ctx *ctx, uint32_t slot)
{
	struct data *res = io_slot_resource(ctx, slot, "io_get_dir_handle", io_dir_handle_destructor, io_dir_handle_destructor);
	ctx->dir = da(res, resource)->flexible_array;
}

void io_wait_for_handle(io_ctx *ctx, int direction)
{
	struct execution_control *ex = frame_execution_control(ctx->frame);
	iomux_register_wait(ctx->handle->os_handle, direction, &ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry);
	u_pointer_follow_wait(ctx->frame, ctx->ip);
}

unsigned char *io_get_flat_pointer(io_ctx *ctx, uint32_t slot)
{
	if (frame_slot_is_flat(ctx->frame, slot))
		return frame_var(ctx->frame, slot);
	struct data *d = io_slot_data(ctx, slot, "io_get_flat_pointer");
	if (d->tag != DATA_TAG_flat)
		internal(file_line, "io_get_flat_pointer: invalid data tag %u", d->tag);
	return da_flat(d);
}

void io_get_flat_int32(io_ctx *ctx, uint32_t slot, int32_t *out)
{
	memcpy(out, io_get_flat_pointer(ctx, slot), 4);
}

bool io_get_int64(io_ctx *ctx, uint32_t slot, int64_t *out, const mpint **long_out)
{
	*long_out = nullptr;
	const unsigned char *p;
	unsigned tag;
	if (frame_slot_is_flat(ctx->frame, slot)) {
		p = frame_var(ctx->frame, slot);
		tag = frame_slot_type(ctx->frame, slot)->tag;
	} else {
		struct data *d = io_slot_data(ctx, slot, "io_get_int64");
		if (d->tag == DATA_TAG_longint) {
			*long_out = &da(d, longint)->mp;
			return true;
		}
		// A boxed value of another kind (of an unknown-typed variable)
		// is the program's fault.
		if (d->tag != DATA_TAG_flat) {
			io_raise(ctx, IO_ERROR_INVALID_OPERATION, true, nullptr);
			return false;
		}
		p = da_flat(d);
		tag = da(d, flat)->data_type;
	}
	if (!TYPE_TAG_IS_INTEGER(tag)) {
		io_raise(ctx, IO_ERROR_INVALID_OPERATION, true, nullptr);
		return false;
	}
	if (!type_flat_integer(tag, p, out)) {
		io_raise(ctx, IO_ERROR_TOO_LARGE, true, nullptr);
		return false;
	}
	return true;
}

void io_get_option(io_ctx *ctx, uint32_t slot, uint32_t *ordinal, pointer_t *payload)
{
	if (frame_slot_is_flat(ctx->frame, slot)) {
		*ordinal = *frame_var(ctx->frame, slot);
		if (payload)
			*payload = 0;
		return;
	}
	struct data *d = io_slot_data(ctx, slot, "io_get_option");
	if (d->tag == DATA_TAG_flat) {
		// A boxed flat option or bool.
		*ordinal = *da_flat(d);
		if (payload)
			*payload = 0;
		return;
	}
	if (d->tag != DATA_TAG_option)
		internal(file_line, "io_get_option: invalid data tag %u", d->tag);
	*ordinal = da(d, option)->option;
	if (payload)
		*payload = da(d, option)->pointer;
}

void *io_get_index(io_ctx *ctx, frame_s *fp, uint32_t slot, array_index *out, const char *position)
{
	pointer_t ex = 0;
	void *st = u_ipret_get_index(ctx->frame, ctx->ip, fp, slot, nullptr, out, &ex, position);
	if (st == POINTER_FOLLOW_THUNK_EXCEPTION)
		io_store_exception(ctx, pointer_get_thunk(ex));
	return st;
}

namespace {

// Reads an index and bounds it to 0 .. max; a long index fits only when max
// allows 64 bits.
bool io_get_bounded(io_ctx *ctx, uint32_t slot, uint64_t max, uint64_t *out, void **status)
{
	array_index idx;
	void *st = io_get_index(ctx, ctx->frame, slot, &idx, file_line);
	if (st != IO_STATUS_DONE) {
		*status = st;
		return false;
	}
	uint64_t v;
	bool fits;
	if (index_is_mp(idx)) {
		const mpint *m = index_get_mp(idx);
		fits = mpz_sizeinbase(m, 2) <= 64;
		v = fits ? mpz_getlimbn(m, 0) | (mpz_size(m) > 1 ? (uint64_t)mpz_getlimbn(m, 1) << 32 : 0) : 0;
		index_free(idx);
	} else {
		fits = true;
		v = idx;
	}
	if (!fits || v > max) {
		io_raise(ctx, IO_ERROR_TOO_LARGE, true, nullptr);
		*status = IO_STATUS_EXCEPTION;
		return false;
	}
	*out = v;
	return true;
}

// A signed value read through io_get_int64, bounded to lo .. hi.
bool io_get_signed(io_ctx *ctx, uint32_t slot, int64_t lo, int64_t hi, int64_t *out)
{
	int64_t v;
	const mpint *m;
	if (!io_get_int64(ctx, slot, &v, &m))
		return false;
	if (m) {
		if (mpz_sizeinbase(m, 2) > 64 || !mpz_fits_slong_p(m)) {
			// Beyond a C long: only a value within 64 bits can still fit.
			if (mpz_sizeinbase(m, 2) > 63) {
				bool min64 = mpz_sgn(m) < 0 && mpz_sizeinbase(m, 2) == 64 && mpz_scan1(m, 0) == 63;
				if (!min64 || lo > INT64_MIN)
					goto too_large;
				v = INT64_MIN;
				goto done;
			}
			uint64_t mag = mpz_getlimbn(m, 0) | (mpz_size(m) > 1 ? (uint64_t)mpz_getlimbn(m, 1) << 32 : 0);
			v = mpz_sgn(m) < 0 ? -(int64_t)mag : (int64_t)mag;
		} else {
			v = mpz_get_si(m);
		}
	}
done:
	if (v < lo || v > hi)
		goto too_large;
	*out = v;
	return true;
too_large:
	io_raise(ctx, IO_ERROR_TOO_LARGE, true, nullptr);
	return false;
}

}

bool io_get_small(io_ctx *ctx, uint32_t slot, int32_t *out, void **status)
{
	uint64_t v;
	if (!io_get_bounded(ctx, slot, INT32_MAX, &v, status))
		return false;
	*out = (int32_t)v;
	return true;
}

bool io_get_int16(io_ctx *ctx, uint32_t slot, int32_t *out, void **status)
{
	uint64_t v;
	if (!io_get_bounded(ctx, slot, 0x7fff, &v, status))
		return false;
	*out = (int32_t)v;
	return true;
}

bool io_get_uint32(io_ctx *ctx, uint32_t slot, uint32_t *out, void **status)
{
	uint64_t v;
	if (!io_get_bounded(ctx, slot, UINT32_MAX, &v, status))
		return false;
	*out = (uint32_t)v;
	return true;
}

bool io_get_uint63(io_ctx *ctx, uint32_t slot, int64_t *out, void **status)
{
	uint64_t v;
	if (!io_get_bounded(ctx, slot, INT64_MAX, &v, status))
		return false;
	*out = (int64_t)v;
	return true;
}

bool io_get_signed32(io_ctx *ctx, uint32_t slot, int32_t *out)
{
	int64_t v;
	if (!io_get_signed(ctx, slot, INT32_MIN, INT32_MAX, &v))
		return false;
	*out = (int32_t)v;
	return true;
}

bool io_get_signed64(io_ctx *ctx, uint32_t slot, int64_t *out)
{
	return io_get_signed(ctx, slot, INT64_MIN, INT64_MAX, out);
}

void *io_raise_exception(io_ctx *ctx, error_value err)
{
	io_raise(ctx, err, true, nullptr);
	return IO_STATUS_EXCEPTION;
}

void *io_raise_ctx_error(io_ctx *ctx)
{
	return io_raise_exception(ctx, ctx->error);
}

void io_store_int64(io_ctx *ctx, uint32_t slot, int64_t value)
{
	frame_clear_slot(ctx->frame, slot);
	memcpy(frame_var(ctx->frame, slot), &value, 8);
}

void io_store_byte(io_ctx *ctx, uint32_t slot, uint8_t value)
{
	frame_clear_slot(ctx->frame, slot);
	*frame_var(ctx->frame, slot) = value;
}

void io_store_index(io_ctx *ctx, uint32_t slot, array_index idx)
{
	if (!index_is_mp(idx)) {
		io_store_int32(ctx, slot, (int32_t)idx);
		return;
	}
	struct data *d = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	mpz_set(&da(d, longint)->mp, index_get_mp(idx));
	io_store_pointer(ctx, slot, pointer_data(d));
}

void io_store_unit(io_ctx *ctx)
{
	uint32_t out = io_output(ctx, 0);
	const struct type *t = frame_slot_type(ctx->frame, out);
	frame_clear_slot(ctx->frame, out);
	if (t->tag == TYPE_TAG_FIXED + 1) {
		*frame_var(ctx->frame, out) = 0;
		return;
	}
	unsigned char zero = 0;
	struct data *d = u_data_alloc_flat_mayfail(t->tag, &zero, 1, &ctx->error, file_line);
	if (!d) {
		struct thunk *ex = u_thunk_alloc_exception_error(ctx->error, nullptr, ctx->frame, ctx->ip, file_line);
		frame_store_pointer_into_empty(ctx->frame, out, pointer_thunk(ex));
		return;
	}
	frame_store_pointer_into_empty(ctx->frame, out, pointer_data(d));
}

void io_get_string_0(io_ctx *ctx, uint32_t slot) { io_get_string_n(ctx, slot, 0); }
void io_get_string_1(io_ctx *ctx, uint32_t slot) { io_get_string_n(ctx, slot, 1); }
void io_get_string_2(io_ctx *ctx, uint32_t slot) { io_get_string_n(ctx, slot, 2); }

// The system reads a name up to its first NUL: a name holding one would
// quietly stand for a shorter one, so it is refused.
void *io_refuse_name(io_ctx *ctx)
{
	io_free_scratch(ctx);
	io_raise(ctx, IO_ERROR_INVALID_OPERATION, true, "NUL character in a name");
	return IO_STATUS_EXCEPTION;
}

bool io_get_name(io_ctx *ctx, uint32_t slot, unsigned n, void **status)
{
	io_get_string_n(ctx, slot, n);
	if (!memchr(ctx->strings[n].str, 0, ctx->strings[n].len - 1))
		return true;
	*status = io_refuse_name(ctx);
	return false;
}

namespace {

struct strings_walk {
	io_ctx *ctx;
	size_t allocated;
	bool nul;
};

array_index io_get_strings_callback(unsigned char *flat, const struct type *, array_index count, pointer_t *ptr, void *context)
{
	auto *w = (strings_walk *)context;
	if (flat)
		internal(file_line, "io_get_strings_callback: flat type");
	io_ctx *ctx = w->ctx;
	if (ctx->n_strings == w->allocated) {
		w->allocated = w->allocated ? 2 * w->allocated : 8;
		// The allocator's realloc takes no null block.
		ctx->string_list = (char **)(ctx->string_list ? mem_realloc(ctx->string_list, w->allocated * sizeof(char *), nullptr)
							      : mem_alloc(w->allocated * sizeof(char *), nullptr));
	}
	size_t len;
	ctx->string_list[ctx->n_strings] = nullptr;
	u_array_to_bytes(ptr, &ctx->string_list[ctx->n_strings], &len);
	if (memchr(ctx->string_list[ctx->n_strings], 0, len - 1))
		w->nul = true;
	ctx->n_strings++;
	return count;
}

}

bool io_get_strings(io_ctx *ctx, uint32_t slot, void **status)
{
	ctx->string_list = nullptr;
	ctx->n_strings = 0;
	strings_walk w{ctx, 0, false};
	array_index pos = 0;
	if (!u_array_onstack_iterate(ctx->frame, slot, &pos, io_get_strings_callback, &w))
		internal(file_line, "io_get_strings: array_onstack_iterate failed");
	index_free(pos);
	if (!w.nul)
		return true;
	*status = io_refuse_name(ctx);
	return false;
}

void io_free_strings(io_ctx *ctx)
{
	for (size_t i = 0; i < ctx->n_strings; i++)
		if (ctx->string_list[i])
			mem_free(ctx->string_list[i]);
	mem_free(ctx->string_list);
	ctx->string_list = nullptr;
	ctx->n_strings = 0;
}

/* ---------------------------------------------------------------------- */
/* Resource destructors.                                                   */
/* ---------------------------------------------------------------------- */

namespace {

void restore_tty(handle_resource *h)
{
	if (h->saved_tty) {
		os_tcsetattr(h->os_handle, (const os_termios_t *)h->saved_tty, MAYFAIL_SILENT);
		mem_free(h->saved_tty);
		h->saved_tty = nullptr;
	}
}

}

bool io_std_handle_destructor(struct data *res)
{
	restore_tty((handle_resource *)da(res, resource)->flexible_array);
	return true;
}

bool io_handle_destructor(struct data *res)
{
	auto *h = (handle_resource *)da(res, resource)->flexible_array;
	restore_tty(h);
	os_close(h->os_handle);
	return true;
}

bool io_dir_handle_destructor(struct data *res)
{
	auto *d = (dir_handle_resource *)da(res, resource)->flexible_array;
	if (d->os_dir)
		os_dir_close((dir_handle_t)d->os_dir);
	return true;
}

bool io_dmonitor_destructor(struct data *)
{
	internal(file_line, "iomux_directory_handle_free: the system doesn't support directory monitoring");
}
