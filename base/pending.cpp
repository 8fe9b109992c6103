// Error reporting and the allocation layer as the platform layer uses them until they are built.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/error.h"
#include "base/mem_al.h"

static void pending_msg(const char *prefix, const char *format, va_list args)
{
	fputs(prefix, stderr);
	vfprintf(stderr, format, args);
	fputs("\r\n", stderr);
	fflush(stderr);
}

// not built yet
void internal_v(const char *position, const char *format, va_list args)
{
	fprintf(stderr, "INTERNAL ERROR at %s: ", position);
	vfprintf(stderr, format, args);
	fputs("\r\nForcing core dump\r\n", stderr);
	fflush(stdout);
	fflush(stderr);
	_exit(127);
}
// not built yet
void internal(const char *position, const char *format, ...)
{
	va_list a;
	va_start(a, format);
	internal_v(position, format, a);
}
// not built yet
void fatal(const char *format, ...)
{
	va_list a;
	va_start(a, format);
	pending_msg("FATAL ERROR: ", format, a);
	va_end(a);
	_exit(127);
}
// not built yet
void warning(const char *format, ...)
{
	va_list a;
	va_start(a, format);
	pending_msg("WARNING: ", format, a);
	va_end(a);
}
// not built yet
void debug(const char *format, ...)
{
	va_list a;
	va_start(a, format);
	pending_msg("DEBUG MESSAGE: ", format, a);
	va_end(a);
}
// not built yet
error_value error_from_errno(unsigned cls, int errn)
{
	return error_value_make(cls, ERROR_TYPE_SYSCALL_ERROR, errn);
}
// not built yet
const char *error_decode(error_value e)
{
	return error_type_text(e.error_type);
}
// not built yet
const char *error_type_text(unsigned)
{
	return "error";
}
// not built yet
void fatal_mayfail(error_value e, mayfail_t mayfail, const char *format, ...)
{
	if (mayfail == MAYFAIL_SILENT)
		return;
	if (mayfail) {
		*mayfail = e;
		return;
	}
	va_list a;
	va_start(a, format);
	pending_msg("FATAL ERROR: ", format, a);
	va_end(a);
	_exit(127);
}
// not built yet
void *mem_alloc_position(size_t size, mayfail_t mayfail, const char *)
{
	void *p = malloc(size ? size : 1);
	if (!p)
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory");
	return p;
}
// not built yet
void *mem_calloc_position(size_t size, mayfail_t mayfail, const char *position)
{
	void *p = mem_alloc_position(size, mayfail, position);
	if (p)
		memset(p, 0, size);
	return p;
}
// not built yet
void *mem_align_position(size_t size, size_t alignment, mayfail_t mayfail, const char *)
{
	void *p = nullptr;
	if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1))
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory");
	return p;
}
// not built yet
void mem_free_position(const void *block, const char *)
{
	free(const_cast<void *>(block));
}
// not built yet
void mem_free_aligned_position(const void *block, const char *)
{
	free(const_cast<void *>(block));
}
