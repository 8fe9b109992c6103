// The portable platform layer (os_*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

error_value error_from_os2(unsigned cls, unsigned long rc);
error_value error_from_socket(void);

// Executable memory: takes ownership of code (a block of the allocation layer).
void *os_code_map(void *code, size_t size, mayfail_t mayfail);
void os_code_unmap(void *block, size_t size);
bool os_code_set_exec(void *block, size_t size);
void os_code_invalidate_cache(void *block, size_t size);

struct EXCEPTIONREPORTRECORD;
struct EXCEPTIONREGISTRATIONRECORD;
// The process exception handler that start-up installs on the main thread.
unsigned long os2_exception_handler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *registration, void *context, void *dispatcher);

void os_init(void);
void os_init_multithreaded(void);
void os_done_multithreaded(void);
void os_done(void);
