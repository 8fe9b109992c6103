// I/O operations: the dispatcher of OPCODE_IO, the context a handler works
// in, the operand helpers, and the handle resources a program holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "data/arindex.h"
#include "data/data.h"
#include "data/mpint.h"
#include "exec/ipret.h"
#include "os/iomux.h"

// Operation numbers, shared with the standard library's "consts.txt".
enum : uint8_t {
	IO_EXCEPTION_MAKE = 0,
	IO_EXCEPTION_STRING = 1,
	IO_EXCEPTION_PAYLOAD = 2,
	IO_EXCEPTION_STACK = 3,
	IO_N_STD_HANDLES = 4,
	IO_GET_STD_HANDLE = 5,
	IO_GET_ARGS = 6,
	IO_GET_ENVIRONMENT = 7,
	IO_STREAM_OPEN_READ = 8,
	IO_STREAM_READ = 9,
	IO_STREAM_OPEN_WRITE = 10,
	IO_STREAM_WRITE = 11,
	IO_STREAM_FALLOCATE = 12,
	IO_STREAM_OPEN_READ_WRITE = 13,
	IO_READ_CONSOLE_PACKET = 14,
	IO_WRITE_CONSOLE_PACKET = 15,
	IO_PIPE = 16,
	IO_BLOCK_OPEN = 17,
	IO_BLOCK_READ = 18,
	IO_BLOCK_WRITE = 19,
	IO_LSEEK = 20,
	IO_FTRUNCATE = 21,
	IO_BLOCK_FALLOCATE = 22,
	IO_CLONE_RANGE = 23,
	IO_FSYNC = 24,
	IO_SYNC = 25,
	IO_ROOT_DIR = 26,
	IO_LIB_PATH = 27,
	IO_OPEN_DIR = 28,
	IO_READ_DIR = 29,
	IO_DIR_PATH = 30,
	IO_DMONITOR_PREPARE = 31,
	IO_DMONITOR_WAIT = 32,
	IO_STAT = 33,
	IO_FSTAT = 34,
	IO_FSTATVFS = 35,
	IO_DSTATVFS = 36,
	IO_READLINK = 37,
	IO_DIR_ACTION = 38,
	IO_DIR2_ACTION = 39,
	IO_DRIVES = 40,
	IO_TTY_FLAGS = 41,
	IO_TTY_SIZE = 42,
	IO_TTY_BACKGROUND = 43,
	IO_TTY_FOREGROUND = 44,
	IO_UNAME = 45,
	IO_GET_HOST_NAME = 46,
	IO_SPAWN = 47,
	IO_WAIT_FOR_PROCESS = 48,
	IO_GET_TIME = 49,
	IO_TIME_TO_CALENDAR = 50,
	IO_CALENDAR_TO_TIME = 51,
	IO_SLEEP = 52,
	IO_ANY = 53,
	IO_NEVER = 54,
	IO_FORK = 55,
	IO_NO_TERMINATION_BEGIN = 56,
	IO_NO_TERMINATION_END = 57,
	IO_WAIT_FOR_DEREFERENCED = 58,
	IO_INT_TO_NATIVE = 59,
	IO_NATIVE_TO_INT = 60,
	IO_SOCKET = 61,
	IO_CONNECT = 62,
	IO_CONNECT_WAIT = 63,
	IO_BIND = 64,
	IO_LISTEN = 65,
	IO_ACCEPT = 66,
	IO_GETSOCKNAME = 67,
	IO_GETPEERNAME = 68,
	IO_RECVFROM = 69,
	IO_SENDTO = 70,
	IO_GETSOCKOPT = 71,
	IO_SETSOCKOPT = 72,
	IO_GETADDRINFO = 73,
	IO_GETNAMEINFO = 74,
	IO_MSGQUEUE_NEW = 75,
	IO_MSGQUEUE_SEND = 76,
	IO_MSGQUEUE_RECEIVE = 77,
	IO_MSGQUEUE_WAIT = 78,
	IO_MSGQUEUE_IS_NONEMPTY = 79,
	IO_SIGNAL_HANDLE = 80,
	IO_SIGNAL_SEQ = 81,
	IO_SIGNAL_WAIT = 82,
	IO_DEEP_EVAL = 83,
	IO_LOAD_FUNCTION = 84,
	IO_GET_FUNCTION_PTR = 85,
	IO_FUNCTION_REFERENCE_LIST = 86,
	IO_LOAD_FUNCTION_REFERENCE = 87,
	IO_REGISTER_DEPENDENCE = 88,
	IO_DEEP_EVAL_COPY = 89,
	IO_REAL_TO_INT = 90,
	IO_EVALUATE = 91,
	IO_EXIT = 92,
	IO_DEBUG = 93,
	IO_EXCEPTION_PRINT = 94,
	IO_TRACE_CTL = 95,
	IO_DEBUG_DUMP = 96,
	IO_GET_DUMP = 97,
	IO_FFI_FIRST = 98, // the foreign-function operations run from here to the end
	IO_FFI_ENCODE_REAL = 110,
	IO_FFI_DECODE_REAL = 111,
	IO_FFI_AVAILABLE = 116,
	IO_N_OPERATIONS = 128,
};

// Handler status: done, exception stored into every output, parked; any
// other value is an execution_control to continue with.
#define IO_STATUS_PARKED ((void *)0)
#define IO_STATUS_EXCEPTION ((void *)2)
#define IO_STATUS_DONE ((void *)3)
// What a fast path answers when it leaves the operation, unchanged, to the
// dispatcher's general path; never returned by a handler.
#define IO_STATUS_DECLINED ((void *)1)

// Error values of the I/O operations.
#define IO_ERROR_TOO_LARGE error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INTEGER_IS_TOO_LARGE, 0)
#define IO_ERROR_INVALID_OPERATION error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0)
#define IO_ERROR_NOT_SUPPORTED error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0)
#define IO_ERROR_NEGATIVE_INDEX error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NEGATIVE_INDEX, 0)
#define IO_ERROR_INVALID_HANDLE error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_HANDLE, 0)

// A NUL-terminated scratch text and its allocated length (NUL included).
struct io_string {
	char *str;
	size_t len;
};

struct handle_resource;
struct msgqueue;

// The context of one execution of one OPCODE_IO instruction.
struct io_ctx {
	frame_s *frame;
	const code_t *ip;
	const code_t *outputs;	// u32 slot numbers, two code words each
	const code_t *inputs;
	const code_t *params;
	uint8_t n_outputs;
	uint8_t n_inputs;
	uint8_t n_params;
	uint8_t status;
	error_value error;
	uint8_t code;
	uint32_t tick_snapshot;
	pointer_t *pending_slot;
	struct io_string strings[3];
	char **string_list;
	size_t n_strings;
	struct handle_resource *handle;
	struct handle_resource *handle2;
	void *dir;
	void *dir2;
	struct msgqueue *msgqueue;
	struct os_handle **spawn_handles; // the handle map of IO_SPAWN, in parallel
	int32_t *spawn_targets;
	size_t n_spawn;
	int64_t offset;
	int64_t offset2;
	int64_t length;
};

static inline uint32_t io_output(const io_ctx *ctx, unsigned i) { return code_get_u32(ctx->outputs + 2 * i); }
static inline uint32_t io_input(const io_ctx *ctx, unsigned i) { return code_get_u32(ctx->inputs + 2 * i); }
static inline uint32_t io_param(const io_ctx *ctx, unsigned i) { return code_get_u32(ctx->params + 2 * i); }

typedef void *(*io_handler)(io_ctx *ctx);

// The payload of a handle resource.
struct handle_resource {
	struct os_handle *os_handle;
	uint8_t non_blocking;
	uint8_t access;
	void *saved_tty;
};
#define IO_ACCESS_READ 1
#define IO_ACCESS_WRITE 2
#define IO_ACCESS_RANDOM 4

// One system write of a stream write, n bytes at at: the bytes written, -1
// after a failure (in *err), -2 when the handle would wait. A handle opened
// non-blocking is offered them all (its ring takes what fits); any other at
// most 512 bytes at once, asked first whether it would wait.
[[gnu::always_inline]] static inline int io_write_stream(const handle_resource *h, const unsigned char *at, int32_t n, mayfail_t err)
{
	struct os_handle *oh = h->os_handle;
	if (h->non_blocking)
		return os_write(oh, (const char *)at, n, err);
	if (!iomux_test_handle(oh, 1))
		return -2;
	return os_write(oh, (const char *)at, n > 512 ? 512 : n, err);
}

// The elements of d when it is an evaluated flat array or slice, the usual
// bytes operand of a write: their type, first byte and count. False for any
// other form, which the array walk takes.
[[gnu::always_inline]] static inline bool io_flat_leaf(struct data *d, const struct type **t, unsigned char **at, uint32_t *n)
{
	if (da_tag(d) == DATA_TAG_array_flat) {
		*t = da(d, array_flat)->type;
		*at = da_array_flat(d);
		*n = da(d, array_flat)->n_used_entries;
		return true;
	}
	if (da_tag(d) == DATA_TAG_array_slice) {
		*t = da(d, array_slice)->type;
		*at = da(d, array_slice)->flat_data_minus_data_array_offset + data_array_offset;
		*n = da(d, array_slice)->n_entries;
		return true;
	}
	return false;
}

// The payload of a directory handle: the platform directory, or null for the
// dummy directory.
struct dir_handle_resource {
	void *os_dir;
};

void *u_ipret_io(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params);
// The interpreter's handler of OPCODE_OFFLOAD_PREPARE (io/offload.cpp): a helper_result.
void *u_ipret_offload(frame_s *fp, const code_t *ip);
void u_ipio_init(void);
void u_ipio_done(void);

// Operand helpers.
// The inputs a handler forces itself (the dispatcher forces those its
// operation's signature lists): mask has one digit per input to evaluate
// fully, the input's index ("02": inputs 0 and 2); copy hands the world
// token of input 0 on to output 0.
void *io_deep_eval(io_ctx *ctx, const char *mask, bool copy);
void io_store_exception(io_ctx *ctx, struct thunk *exception);
void io_raise(io_ctx *ctx, error_value err, bool with_stack_trace, const char *message);
// A handler's way to end with a failure: raises err (or the failure a
// platform call left in ctx->error) with a stack trace and returns
// IO_STATUS_EXCEPTION.
void *io_raise_exception(io_ctx *ctx, error_value err);
void *io_raise_ctx_error(io_ctx *ctx);
void *io_get_handle(io_ctx *ctx, uint32_t slot, uint8_t access);
void io_get_dir_handle(io_ctx *ctx, uint32_t slot);
void io_wait_for_handle(io_ctx *ctx, int direction);
// The data object a forced input holds, owned or borrowed from the caller
// (not a thunk, nor a flat value: an internal error there).
struct data *io_slot_data(io_ctx *ctx, uint32_t slot, const char *who);
unsigned char *io_get_flat_pointer(io_ctx *ctx, uint32_t slot);
void io_get_flat_int32(io_ctx *ctx, uint32_t slot, int32_t *out);
// An integer input: a long one in *long_out, any other in *out. A value of
// another kind raises; false then.
bool io_get_int64(io_ctx *ctx, uint32_t slot, int64_t *out, const mpint **long_out);
void io_get_option(io_ctx *ctx, uint32_t slot, uint32_t *ordinal, pointer_t *payload);
void *io_get_index(io_ctx *ctx, frame_s *fp, uint32_t slot, array_index *out, const char *position);
void io_store_byte(io_ctx *ctx, uint32_t slot, uint8_t value);
static inline void io_store_int32(io_ctx *ctx, uint32_t slot, int32_t value)
{
	frame_clear_slot(ctx->frame, slot);
	memcpy(frame_var(ctx->frame, slot), &value, 4);
}
void io_store_int64(io_ctx *ctx, uint32_t slot, int64_t value);
void io_store_index(io_ctx *ctx, uint32_t slot, array_index idx);
void io_store_unit(io_ctx *ctx);
// Stores a pointer holding the caller's reference into a slot, releasing what it held.
void io_store_pointer(io_ctx *ctx, uint32_t slot, pointer_t p);
// The bytes of a byte array, as they are (messages, binary blocks); the
// digit is the scratch string taken, ctx->strings[0], [1] or [2].
void io_get_string_0(io_ctx *ctx, uint32_t slot);
void io_get_string_1(io_ctx *ctx, uint32_t slot);
void io_get_string_2(io_ctx *ctx, uint32_t slot);
// Every text that reaches the system as a name (of a file, directory, link,
// program, argument, host, signal) is taken through these: a name with a
// NUL byte is refused with "Invalid operation", after freeing all scratch
// strings; false with *status set then.
[[nodiscard]] bool io_get_name(io_ctx *ctx, uint32_t slot, unsigned n, void **status);
// An array of names into the string list.
[[nodiscard]] bool io_get_strings(io_ctx *ctx, uint32_t slot, void **status);
// Frees the scratch strings and raises the refusal of a name holding a NUL.
void *io_refuse_name(io_ctx *ctx);
void io_free_strings(io_ctx *ctx);

// The integer operand forms: true with the value, false after raising.
bool io_get_small(io_ctx *ctx, uint32_t slot, int32_t *out, void **status);
bool io_get_int16(io_ctx *ctx, uint32_t slot, int32_t *out, void **status);
bool io_get_uint32(io_ctx *ctx, uint32_t slot, uint32_t *out, void **status);
bool io_get_uint63(io_ctx *ctx, uint32_t slot, int64_t *out, void **status);
bool io_get_signed32(io_ctx *ctx, uint32_t slot, int32_t *out);
bool io_get_signed64(io_ctx *ctx, uint32_t slot, int64_t *out);

// Handlers of files and streams.
void *io_open_handler(io_ctx *ctx);
void *io_read_handler(io_ctx *ctx);
void *io_stream_write_handler(io_ctx *ctx);
void *io_fallocate_handler(io_ctx *ctx);
void *io_lseek_handler(io_ctx *ctx);
void *io_ftruncate_handler(io_ctx *ctx);
void *io_clone_range_handler(io_ctx *ctx);
void *io_fsync_handler(io_ctx *ctx);
void *io_sync_handler(io_ctx *ctx);

// Handlers of console packets and pipes.
void *io_read_console_packet_handler(io_ctx *ctx);
void *io_write_console_packet_handler(io_ctx *ctx);
void *io_pipe_handler(io_ctx *ctx);

// Handlers of directories, file status, the library path and the terminal.
void *io_root_dir_handler(io_ctx *ctx);
void *io_lib_path_handler(io_ctx *ctx);
void *io_open_dir_handler(io_ctx *ctx);
void *io_read_dir_handler(io_ctx *ctx);
void *io_dir_path_handler(io_ctx *ctx);
void *io_dmonitor_prepare_handler(io_ctx *ctx);
void *io_dmonitor_wait_handler(io_ctx *ctx);
void *io_stat_handler(io_ctx *ctx);
void *io_readlink_handler(io_ctx *ctx);
void *io_dir_action_handler(io_ctx *ctx);
void *io_dir2_action_handler(io_ctx *ctx);
void *io_drives_handler(io_ctx *ctx);
void *io_tty_flags_handler(io_ctx *ctx);
void *io_tty_size_handler(io_ctx *ctx);

// The library search path: directory names, each followed by a NUL; built
// once by IO_LIB_PATH under lib_path_mutex, freed by u_ipio_done.
struct mutex;
extern struct mutex *lib_path_mutex_ptr;
extern char *lib_path;
extern size_t lib_path_len;

// Handlers of the terminal's process group, system names, processes,
// clocks, waits, native integers, message queues and signals.
void *io_tty_background_handler(io_ctx *ctx);
void *io_tty_foreground_handler(io_ctx *ctx);
void *io_uname_handler(io_ctx *ctx);
void *io_get_host_name_handler(io_ctx *ctx);
void *io_spawn_handler(io_ctx *ctx);
void *io_wait_for_process_handler(io_ctx *ctx);
void *io_get_time_handler(io_ctx *ctx);
void *io_time_to_calendar_handler(io_ctx *ctx);
void *io_calendar_to_time_handler(io_ctx *ctx);
void *io_sleep_handler(io_ctx *ctx);
void *io_any_handler(io_ctx *ctx);
void *io_never_handler(io_ctx *ctx);
void *io_fork_handler(io_ctx *ctx);
void *io_no_termination_begin_handler(io_ctx *ctx);
void *io_no_termination_end_handler(io_ctx *ctx);
void *io_wait_for_dereferenced_handler(io_ctx *ctx);
void *io_int_to_native_handler(io_ctx *ctx);
void *io_native_to_int_handler(io_ctx *ctx);
void *io_msgqueue_new_handler(io_ctx *ctx);
void *io_msgqueue_send_handler(io_ctx *ctx);
void *io_msgqueue_receive_handler(io_ctx *ctx);
void *io_msgqueue_wait_handler(io_ctx *ctx);
void *io_msgqueue_is_nonempty_handler(io_ctx *ctx);
void *io_signal_handle_handler(io_ctx *ctx);
void *io_signal_seq_handler(io_ctx *ctx);
void *io_signal_wait_handler(io_ctx *ctx);
bool io_get_spawn_handles(io_ctx *ctx, uint32_t slot);

// A message queue: the payload of its resource. Guarded by the address lock
// of the record; every live queue is on msgqueue_list.
struct msgqueue_entry {
	pointer_t tag;
	pointer_t value;
};
struct msgqueue {
	msgqueue_entry *entries;
	uint32_t count;
	uint32_t capacity;
	struct list waiters;
	struct list link;
};
extern struct list msgqueue_list;
// The list and its mutex, made and drained (after the leak warning) by u_ipio_init and u_ipio_done.
void io_msgqueue_list_init(void);
void io_msgqueue_list_done(void);

// Handlers of sockets and name resolution.
void *io_socket_handler(io_ctx *ctx);
void *io_bind_connect_handler(io_ctx *ctx);
void *io_connect_wait_handler(io_ctx *ctx);
void *io_listen_handler(io_ctx *ctx);
void *io_accept_handler(io_ctx *ctx);
void *io_getsockpeername_handler(io_ctx *ctx);
void *io_recvfrom_handler(io_ctx *ctx);
void *io_sendto_handler(io_ctx *ctx);
void *io_getsockopt_handler(io_ctx *ctx);
void *io_setsockopt_handler(io_ctx *ctx);
void *io_resolve_handler(io_ctx *ctx);

// Handlers of deep evaluation and function pointers.
void *io_deep_eval_handler(io_ctx *ctx);
void *io_get_function_ptr_handler(io_ctx *ctx);
void *io_function_reference_list_handler(io_ctx *ctx);
void *io_deep_eval_copy_handler(io_ctx *ctx);
void io_fn_init(void);
void io_fn_done(void);

// What io calls in the layer above it, filled once at start-up
// (base/vesk_hooks.h).
struct io_hooks {
	// The directory that holds builtin.pcd (the start of the library path,
	// and operation 26's third root), as the loader found it.
	const char *(*builtin_dir)(void);
	// The handlers of the operations that need the loader: loading by
	// designator, cache dependences, pcode constants, compile-time
	// evaluation.
	io_handler load_function;
	io_handler load_function_reference;
	io_handler register_dependence;
	io_handler real_to_int;
	io_handler evaluate;
};
extern struct io_hooks io_hooks;

// Destructors of the resources.
bool io_std_handle_destructor(struct data *res);
bool io_handle_destructor(struct data *res);
bool io_dir_handle_destructor(struct data *res);
bool io_dmonitor_destructor(struct data *res);
bool io_process_destructor(struct data *res);
bool io_msgqueue_destructor(struct data *res);
bool io_signal_destructor(struct data *res);
