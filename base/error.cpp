// Error values, their texts and the diagnostic messages on standard error.

#include "base/error.h"
#include "os2/os2.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "os/thread.h"

// Turns error values into text and writes debug, warning and fatal messages to standard error. An
// errno becomes an error value through a mapping table, and decoding looks the text up in fixed
// tables or formats it into a buffer that belongs to the calling thread. Messages are formatted on
// the stack and written directly with write, so reporting needs no allocation of its own. Fatal
// paths first claim the right to end the process, then print, and leave through one common exit.
// The per-thread buffers need error_init_multithreaded; before it and after
// error_done_multithreaded one static buffer serves everyone.
bool error_threads_initialized;

// Holds each thread's decode_buffer; valid only while error_threads_initialized is true.
static tls_key_t error_decode_key;

#define ERROR_DECODE_TEXT 256

// A decode buffer: the text, then the record through which the thread layer
// frees it when its thread exits.
struct decode_buffer {
	char text[ERROR_DECODE_TEXT];
	tls_destructor destructor;
};
static_assert(sizeof(decode_buffer) == 264);

// Serves the thread that runs error_init_multithreaded, and is the fallback when there is no
// thread storage or malloc fails. Users of the fallback overwrite each other's text.
static decode_buffer static_decode_buffer;

// Indexed directly by error type, with slot 0 unused. The order must follow the type numbers; a
// forgotten text at the end would leave a null pointer, as the array size comes from ERROR_TYPE_N.
static const char *const error_type_texts[ERROR_TYPE_N + 1] = {
	nullptr,
	"Unknown error",
	"Out of memory",
	"Allocation size overflow",
	"Integer is too large",
	"Number doesn't fit",
	"Invalid operation",
	"Operation not supported",
	"Negative index",
	"Index out of range",
	"Option doesn't match",
	"Record field not initialized",
	"Array entry not initialized",
	"Not found",
	"Non-absolute path",
	"Invalid handle",
	"Abort",
	"Floating-point NaN",
	"Floating-point infinity",
	"System returned invalid data",
	"Compiler error",
	"Optimizer error",
	"System error",
	"Syscall error",
	"OS/2 error",
	"OS/2 socket error",
	"Win32 error",
	"Gethostbyname error",
	"Getaddrinfo error",
	"Subprocess error",
	"Library not found",
	"Symbol not found",
	"Exit",
	"User error",
	"User error 2",
	"User error 3",
};

#define SYSTEM_ERROR_N 131

// System-error codes start at 1, so code n has its text at n - 1. Codes are found by position:
// inserting a line would shift the meaning of every code after it.
static const char *const system_error_texts[SYSTEM_ERROR_N] = {
	"Operation not permitted",
	"No such file or directory",
	"No such process",
	"Interrupted system call",
	"I/O error",
	"No such device or address",
	"Argument list too long",
	"Exec format error",
	"Bad file number",
	"No child processes",
	"Try again",
	"Out of memory",
	"Permission denied",
	"Bad address",
	"Block device required",
	"Device or resource busy",
	"File exists",
	"Cross-device link",
	"No such device",
	"Not a directory",
	"Is a directory",
	"Invalid argument",
	"File table overflow",
	"Too many open files",
	"Not a typewriter",
	"Text file busy",
	"File too large",
	"No space left on device",
	"Illegal seek",
	"Read-only file system",
	"Too many links",
	"Broken pipe",
	"Math argument out of domain of func",
	"Math result not representable",
	"Resource deadlock would occur",
	"File name too long",
	"No record locks available",
	"Invalid system call number",
	"Directory not empty",
	"Too many symbolic links encountered",
	"No message of desired type",
	"Identifier removed",
	"Channel number out of range",
	"Level 2 not synchronized",
	"Level 3 halted",
	"Level 3 reset",
	"Link number out of range",
	"Protocol driver not attached",
	"No CSI structure available",
	"Level 2 halted",
	"Invalid exchange",
	"Invalid request descriptor",
	"Exchange full",
	"No anode",
	"Invalid request code",
	"Invalid slot",
	"Bad font file format",
	"Device not a stream",
	"No data available",
	"Timer expired",
	"Out of streams resources",
	"Machine is not on the network",
	"Package not installed",
	"Object is remote",
	"Link has been severed",
	"Advertise error",
	"Srmount error",
	"Communication error on send",
	"Protocol error",
	"Multihop attempted",
	"RFS specific error",
	"Not a data message",
	"Value too large for defined data type",
	"Name not unique on network",
	"File descriptor in bad state",
	"Remote address changed",
	"Can not access a needed shared library",
	"Accessing a corrupted shared library",
	".lib section in a.out corrupted",
	"Attempting to link in too many shared libraries",
	"Cannot exec a shared library directly",
	"Illegal byte sequence",
	"Interrupted system call should be restarted",
	"Streams pipe error",
	"Too many users",
	"Socket operation on non-socket",
	"Destination address required",
	"Message too long",
	"Protocol wrong type for socket",
	"Protocol not available",
	"Protocol not supported",
	"Socket type not supported",
	"Operation not supported on transport endpoint",
	"Protocol family not supported",
	"Address family not supported by protocol",
	"Address already in use",
	"Cannot assign requested address",
	"Network is down",
	"Network is unreachable",
	"Network dropped connection because of reset",
	"Software caused connection abort",
	"Connection reset by peer",
	"No buffer space available",
	"Transport endpoint is already connected",
	"Transport endpoint is not connected",
	"Cannot send after transport endpoint shutdown",
	"Too many references: cannot splice",
	"Connection timed out",
	"Connection refused",
	"Host is down",
	"No route to host",
	"Operation already in progress",
	"Operation now in progress",
	"Stale file handle",
	"Structure needs cleaning",
	"Not a XENIX named type file",
	"No XENIX semaphores available",
	"Is a named type file",
	"Remote I/O error",
	"Quota exceeded",
	"No medium found",
	"Wrong medium type",
	"Operation Canceled",
	"Required key not available",
	"Key has expired",
	"Key has been revoked",
	"Key was rejected by service",
	"Owner died",
	"State not recoverable",
	"Operation not possible due to RF-kill",
	"Memory page has hardware error",
};

// errno of the C runtime -> system-error code; the first matching pair wins.
struct errno_pair {
	int16_t errn;
	int16_t code;
};

#define SAME(n) { n, n }
// Codes need not equal the runtime's errno. For instance, errno 48 becomes code 96, whose text is
// "Address already in use".
static const errno_pair errno_to_system_error[] = {
	SAME(1), SAME(2), SAME(3), SAME(4), SAME(5), SAME(6), SAME(7), SAME(8), SAME(9), SAME(10),
	SAME(11), SAME(12), SAME(13), SAME(14),
	SAME(16), SAME(17), SAME(18), SAME(19), SAME(20), SAME(21), SAME(22), SAME(23), SAME(24), SAME(25),
	SAME(27), SAME(28), SAME(29), SAME(30), SAME(31), SAME(32), SAME(33), SAME(34),
	{ 26, 35 }, { 38, 36 }, { 15, 37 }, { 37, 38 }, { 35, 39 }, { 62, 40 },
	{ 63, 86 },
	{ 39, 87 }, { 40, 88 }, { 41, 89 }, { 42, 90 }, { 43, 91 }, { 44, 92 }, { 45, 93 }, { 46, 94 },
	{ 47, 95 }, { 48, 96 }, { 49, 97 }, { 50, 98 }, { 51, 99 }, { 52, 100 }, { 53, 101 }, { 54, 102 },
	{ 55, 103 }, { 56, 104 }, { 57, 105 }, { 58, 106 }, { 59, 107 }, { 60, 108 }, { 61, 109 },
	{ 64, 110 }, { 65, 111 }, { 66, 112 }, { 36, 113 },
};
#undef SAME

// A mapped errno becomes a system error with its own code. One without a pair keeps its raw number
// as a syscall error, which error_decode later gives to strerror.
error_value error_from_errno(unsigned cls, int errn)
{
	for (const errno_pair &p : errno_to_system_error)
		if (p.errn == errn)
			return error_value_make(cls, ERROR_TYPE_SYSTEM_ERROR, p.code);
	return error_value_make(cls, ERROR_TYPE_SYSCALL_ERROR, errn);
}

const char *error_type_text(unsigned type)
{
	if (type < 1 || type > ERROR_TYPE_N)
		return nullptr;
	return error_type_texts[type];
}

// Steps back from the embedded record to the start of the block, which is what malloc returned.
// The static buffer must not get here; its record is never registered.
static void decode_buffer_free(tls_destructor *d)
{
	char *block = reinterpret_cast<char *>(d) - offsetof(decode_buffer, destructor);
	free(block);
}

// Returns at least ERROR_DECODE_TEXT bytes, never null. The buffer is reused by the next decode on
// the same thread, so a caller that needs two texts at once must copy the first.
char *error_decode_buffer(void)
{
	// Bare threads have no thread-local storage: they share the static buffer.
	if (!error_threads_initialized || !thread_self())
		return static_decode_buffer.text;
	decode_buffer *b = static_cast<decode_buffer *>(tls_get(&error_decode_key));
	if (b)
		return b->text;
	// The platform allocator: the allocation layer may itself be reporting an error.
	b = static_cast<decode_buffer *>(malloc(sizeof(decode_buffer)));
	if (!b)
		return static_decode_buffer.text;
	// Stored so that later calls on this thread find the same block; the record set up next frees
	// it when the thread ends.
	tls_set(&error_decode_key, b);
	tls_destructor(&b->destructor, decode_buffer_free);
	return b->text;
}

// Static storage makes the hooks start out null, so code here tests one before calling it.
struct base_hooks base_hooks;

// Asks the hook first, so it can override any text below; a null answer means it has none. The
// result is either a constant string or text in a shared buffer, so the caller must not free it
// and should use it before the next decode.
const char *error_decode(error_value e)
{
	if (base_hooks.decode_error)
		if (const char *os = base_hooks.decode_error(e, error_decode_buffer))
			return os;
	// Narrowed to 16 bits before the switch, so the table lookup and the number in the invalid
	// message use the same value.
	int16_t type = (int16_t)e.error_type;
	int32_t aux = e.error_aux;
	char *buf;
	switch (type) {
		case ERROR_TYPE_SYSCALL_ERROR: {
			const char *s = strerror(aux);
			return s ? s : "Unknown error";
		}
		case ERROR_TYPE_SYSTEM_ERROR:
			if (aux >= 1 && aux <= SYSTEM_ERROR_N)
				return system_error_texts[aux - 1];
			goto invalid;
		case ERROR_TYPE_SUBPROCESS_ERROR:
			buf = error_decode_buffer();
			// The sign tells how the subprocess ended: 3 is reported as an error 3, and -9 as
			// termination by signal 9.
			if (aux >= 0)
				snprintf(buf, ERROR_DECODE_TEXT, "Subprocess returned an error: %d", (int)aux);
			else
				snprintf(buf, ERROR_DECODE_TEXT, "Subprocess terminated by a signal: %d", -(int)aux);
			return buf;
		default:
			break;
	}
	if (type >= 1 && type <= ERROR_TYPE_N) {
		// Without extra data the constant text is returned and no buffer is touched. Otherwise the
		// number is appended: type 9 with 5 gives "Index out of range: 5".
		if (!aux)
			return error_type_texts[type];
		buf = error_decode_buffer();
		snprintf(buf, ERROR_DECODE_TEXT, "%s: %d", error_type_texts[type], (int)aux);
		return buf;
	}
// Reached for an unknown type or a system-error code outside the table; the raw numbers are shown
// so that nothing is lost.
invalid:
	buf = error_decode_buffer();
	snprintf(buf, ERROR_DECODE_TEXT, "invalid error code: %d, %d, %d", (int)(int16_t)e.error_class, (int)type, (int)aux);
	return buf;
}

// Highlighting is empty for both arguments, so the %s pairs in the fatal prefixes add nothing.
const char *message_highlight(bool)
{
	return "";
}

// Size of the stack buffer for one message; vsnprintf cuts longer text and still terminates it.
#define MESSAGE_BUFFER 4096

// Write errors are ignored: there is nowhere left to report them.
static void write_stderr(const char *text, size_t len)
{
	// A write may take only part of the text, so the loop goes on with the remainder; an
	// interrupted write is repeated.
	while (len) {
		ssize_t r = write(2, text, len);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return;
		text += r;
		len -= (size_t)r;
	}
}

static void format_into(char *buf, const char *format, va_list args)
{
	int r = vsnprintf(buf, MESSAGE_BUFFER, format, args);
	// After a formatting failure the buffer contents can't be relied on, so the message becomes
	// empty.
	if (r < 0)
		buf[0] = 0;
}

static void prefix_printf(char *buf, const char *format, ...) attr_printf(2, 3);
static void prefix_printf(char *buf, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	format_into(buf, format, args);
	va_end(args);
}

// The prefix goes out in one write; the message is written line by line,
// each line followed by CR LF.
static void print_message_body(char *buf, const char *format, va_list args)
{
	// The prefix has to go out first, because the same buffer is then reused for the message.
	write_stderr(buf, strlen(buf));
	format_into(buf, format, args);
	const char *p = buf;
	// An empty message leaves the prefix without a line end.
	if (!*p)
		return;
	for (;;) {
		const char *nl = strchr(p, '\n');
		size_t len = nl ? (size_t)(nl - p) : strlen(p);
		write_stderr(p, len);
		write_stderr("\r\n", 2);
		// A newline at the very end starts no further line. "a\n\nb" gives the lines "a", "" and
		// "b", while "a\n" gives just "a".
		if (!nl || !nl[1])
			break;
		p = nl + 1;
	}
}

void stderr_msg_v(const char *format, va_list args)
{
	char buf[MESSAGE_BUFFER];
	// An empty prefix; the body printer takes the length of whatever the buffer holds.
	buf[0] = 0;
	print_message_body(buf, format, args);
}

void stderr_msg(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	stderr_msg_v(format, args);
	va_end(args);
}

void debug_v(const char *format, va_list args)
{
	char buf[MESSAGE_BUFFER];
	prefix_printf(buf, "DEBUG MESSAGE: ");
	print_message_body(buf, format, args);
}

void debug(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	debug_v(format, args);
	va_end(args);
}

void warning_v(const char *format, va_list args)
{
	char buf[MESSAGE_BUFFER];
	prefix_printf(buf, "WARNING: ");
	print_message_body(buf, format, args);
}

void warning(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	warning_v(format, args);
	va_end(args);
}

// Any thread may end the process: no atexit handlers run, which could
// otherwise contend with threads that are still working.
attr_noreturn static void exit_127(void)
{
	// An error inside the wait itself ends the process at once.
	static thread_local bool draining;
	if (base_hooks.drain_output && !draining) {
		draining = true;
		base_hooks.drain_output();
	}
	os2_console_restore();
	// _exit doesn't flush the C streams, so buffered output would be lost without these calls.
	fflush(stdout);
	fflush(stderr);
	_exit(127);
}

// The first thread to end the process with an error writes its message;
// another that fails meanwhile (while the first drains standard output, say)
// waits for the end instead of writing into it. A second error of the
// ending thread itself is written.
static void claim_ending(void)
{
	static bool ending;
	static thread_local bool mine;
	// The exchange returns false to exactly one thread, which goes on and marks itself. Others see
	// true and sleep; pause returns after a handled signal, hence the loop. If the marked thread
	// fails again, mine lets it through instead of blocking it forever.
	if (__atomic_exchange_n(&ending, true, __ATOMIC_ACQ_REL) && !mine)
		for (;;)
			pause();
	mine = true;
}

// The claim comes before any output, so a second failing thread can't mix its message into this
// one. Does not return, as exit_127 ends the process.
void fatal_v(const char *format, va_list args)
{
	claim_ending();
	char buf[MESSAGE_BUFFER];
	prefix_printf(buf, "%sFATAL ERROR%s: ", message_highlight(true), message_highlight(false));
	print_message_body(buf, format, args);
	exit_127();
}

void fatal(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fatal_v(format, args);
	va_end(args);
}

// Like fatal_v, but names the source position that the caller passes in, and prints an extra line
// after the message.
void internal_v(const char *position, const char *format, va_list args)
{
	claim_ending();
	char buf[MESSAGE_BUFFER];
	prefix_printf(buf, "%sINTERNAL ERROR%s at %s: ", message_highlight(true), message_highlight(false), position);
	print_message_body(buf, format, args);
	fprintf(stderr, "\n%sForcing core dump%s\n", message_highlight(true), message_highlight(false));
	exit_127();
}

void internal(const char *position, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	internal_v(position, format, args);
	va_end(args);
}

// The caller chooses what a failure does: a null mayfail ends the process with the message,
// MAYFAIL_SILENT ignores the error, and any other pointer receives it. In the last two cases the
// message is not printed.
void fatal_mayfail(error_value e, mayfail_t mayfail, const char *format, ...)
{
	if (!mayfail) {
		va_list args;
		va_start(args, format);
		fatal_v(format, args);
		va_end(args);
	}
	if (mayfail != MAYFAIL_SILENT)
		*mayfail = e;
}

// Differs from fatal_mayfail in that a tolerated error still prints the message as a warning, even
// with MAYFAIL_SILENT. The argument list is used once on either path, since fatal_v doesn't come
// back.
void fatal_warning_mayfail(error_value e, mayfail_t mayfail, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	if (!mayfail)
		fatal_v(format, args);
	warning_v(format, args);
	va_end(args);
	if (mayfail != MAYFAIL_SILENT)
		*mayfail = e;
}

// Ignoring SIGPIPE makes a write to a closed pipe fail with an error instead of killing the
// process. If this can't be set up, a warning is given and the program goes on.
void error_init(void)
{
	sighandler_t r;
	do {
		// Cleared so that the loop condition judges this call and not a stale EINTR.
		errno = 0;
		r = signal(SIGPIPE, SIG_IGN);
	} while (r == SIG_ERR && errno == EINTR);
	if (r == SIG_ERR) {
		// Saved first, because the calls that build the warning may change errno.
		int er = errno;
		warning("signal(SIGPIPE, SIG_IGN) failed: %d, %s", er, error_decode(error_from_errno(ERROR_CLASS_SYSTEM, er)));
	}
}

// The flag is raised last, since error_decode_buffer uses the key as soon as it sees it. Giving
// the calling thread the static buffer spares it an allocation.
void error_init_multithreaded(void)
{
	tls_init(&error_decode_key);
	tls_set(&error_decode_key, &static_decode_buffer);
	error_threads_initialized = true;
}

void error_done_multithreaded(void)
{
	// Lowered before the key goes away, so that a later decode falls back to the static buffer and
	// doesn't touch a dead key.
	error_threads_initialized = false;
	tls_done(&error_decode_key);
}

void error_done(void)
{
}
