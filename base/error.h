// Error values, the mayfail convention and diagnostic messages.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define VESK_STRINGIFY2(x) #x
#define VESK_STRINGIFY(x) VESK_STRINGIFY2(x)
// The call-site position passed to every allocation, lock and registry call.
#define file_line (__FILE_NAME__ ":" VESK_STRINGIFY(__LINE__))

#define attr_noreturn [[noreturn]]
#define attr_printf(f, a) __attribute__((format(printf, f, a)))

enum error_class : uint16_t {
	ERROR_CLASS_OPERATION = 1,
	ERROR_CLASS_TRANSIENT = 2,
	ERROR_CLASS_SYSTEM = 3,
	ERROR_CLASS_4 = 4,
	ERROR_CLASS_5 = 5,
};

enum error_type : uint16_t {
	ERROR_TYPE_UNKNOWN_ERROR = 1,
	ERROR_TYPE_OUT_OF_MEMORY,
	ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW,
	ERROR_TYPE_INTEGER_IS_TOO_LARGE,
	ERROR_TYPE_NUMBER_DOESNT_FIT,
	ERROR_TYPE_INVALID_OPERATION,
	ERROR_TYPE_OPERATION_NOT_SUPPORTED,
	ERROR_TYPE_NEGATIVE_INDEX,
	ERROR_TYPE_INDEX_OUT_OF_RANGE,
	ERROR_TYPE_OPTION_DOESNT_MATCH,
	ERROR_TYPE_RECORD_FIELD_NOT_INITIALIZED,
	ERROR_TYPE_ARRAY_ENTRY_NOT_INITIALIZED,
	ERROR_TYPE_NOT_FOUND,
	ERROR_TYPE_NON_ABSOLUTE_PATH,
	ERROR_TYPE_INVALID_HANDLE,
	ERROR_TYPE_ABORT,
	ERROR_TYPE_FLOATING_POINT_NAN,
	ERROR_TYPE_FLOATING_POINT_INFINITY,
	ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA,
	ERROR_TYPE_COMPILER_ERROR,
	ERROR_TYPE_OPTIMIZER_ERROR,
	ERROR_TYPE_SYSTEM_ERROR,
	ERROR_TYPE_SYSCALL_ERROR,
	ERROR_TYPE_OS2_ERROR,
	ERROR_TYPE_OS2_SOCKET_ERROR,
	ERROR_TYPE_WIN32_ERROR,
	ERROR_TYPE_GETHOSTBYNAME_ERROR,
	ERROR_TYPE_GETADDRINFO_ERROR,
	ERROR_TYPE_SUBPROCESS_ERROR,
	ERROR_TYPE_LIBRARY_NOT_FOUND,
	ERROR_TYPE_SYMBOL_NOT_FOUND,
	ERROR_TYPE_EXIT,
	ERROR_TYPE_USER_ERROR,
	ERROR_TYPE_USER_ERROR_2,
	ERROR_TYPE_USER_ERROR_3,
	ERROR_TYPE_N = ERROR_TYPE_USER_ERROR_3,
};

// Passed and stored by value; as two words: (class | type << 16), aux.
struct error_value {
	uint16_t error_class;
	uint16_t error_type;
	int32_t error_aux;
};
static_assert(sizeof(error_value) == 8);

// mayfail: nullptr = failure is fatal, MAYFAIL_SILENT = silent, else receives the error.
typedef error_value *mayfail_t;
#define MAYFAIL_SILENT (reinterpret_cast<error_value *>(1))

attr_noreturn void internal(const char *position, const char *format, ...) attr_printf(2, 3);
attr_noreturn void internal_v(const char *position, const char *format, va_list args);

static inline error_value error_value_make(unsigned cls, unsigned type, int32_t aux)
{
	if (__builtin_expect(type < 1 || type > ERROR_TYPE_N, 0))
		internal(file_line, "invalid vesk error type %d", (int)type);
	error_value e;
	e.error_class = (uint16_t)cls;
	e.error_type = (uint16_t)type;
	e.error_aux = aux;
	return e;
}

error_value error_from_errno(unsigned cls, int errn);

void fatal_mayfail(error_value e, mayfail_t mayfail, const char *format, ...) attr_printf(3, 4);
void fatal_warning_mayfail(error_value e, mayfail_t mayfail, const char *format, ...) attr_printf(3, 4);

const char *error_type_text(unsigned type);
const char *error_decode(error_value e);

// What base calls in the layers above it, filled once at start-up
// (base/vesk_hooks.h); a member left null is not called.
struct base_hooks {
	// The platform's own decoding, asked first by error_decode.
	const char *(*decode_error)(error_value e, char *(*buffer)(void));
	// The NUMA node of the calling thread, or -1 when unknown: the scheduler
	// knows which node each worker runs on. Asked by every allocation.
	int32_t (*numa_node)(void);
	// Whether the system's TCP/IP stack takes a buffer at this (high)
	// address: when not, memory is allocated low. Unset, the buffer counts
	// as taken.
	bool (*tcpip_takes)(void *buffer);
	// The profiler's items of --profile ("function", "escape"): true when
	// taken. Unset, only the allocator's items count.
	bool (*profile_item)(const char *item, size_t length);
	// Called by a fatal or internal error after its message, before the
	// process ends: output that writes have accepted but not yet delivered
	// gets a bounded time to go out. Any thread calls it, whatever locks it
	// holds. Unset: nothing waits.
	void (*drain_output)(void);
};
extern struct base_hooks base_hooks;

// The calling thread's 256-byte decode buffer.
char *error_decode_buffer(void);

void stderr_msg(const char *format, ...) attr_printf(1, 2);
void stderr_msg_v(const char *format, va_list args);
void debug(const char *format, ...) attr_printf(1, 2);
void debug_v(const char *format, va_list args);
void warning(const char *format, ...) attr_printf(1, 2);
void warning_v(const char *format, va_list args);
attr_noreturn void fatal(const char *format, ...) attr_printf(1, 2);
attr_noreturn void fatal_v(const char *format, va_list args);

// Texts around the words of a fatal or internal prefix (empty here).
const char *message_highlight(bool start);

extern bool error_threads_initialized;

void error_init(void);
void error_init_multithreaded(void);
void error_done_multithreaded(void);
void error_done(void);
