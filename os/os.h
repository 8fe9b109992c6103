// The portable platform layer (os_*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

error_value error_from_os2(unsigned cls, unsigned long rc);
error_value error_from_socket(void);
// The conversion of one socket error number of the TCP/IP stack.
error_value error_from_socket_code(unsigned long e);
int os_get_last_error(void);
int os_get_last_socket_error(void);
// The platform's own decoding of an error, asked first by error_decode; always NULL here.
const char *os_decode_error(error_value e, char *(*buffer)(void));

// Must-complete sections: asynchronous signals and the killing of the thread wait until they end.
typedef unsigned long sig_state_t;
void os_block_signals(sig_state_t *saved);
void os_unblock_signals(sig_state_t *saved);
void os_stop(void);
void os_background(void);
bool os_foreground(void);

// Dynamic modules; a failed load sets *message to NULL (when given) and reports through mayfail.
typedef unsigned long dl_handle_t;
dl_handle_t os_dlopen(const char *name, mayfail_t mayfail, char **message);
void os_dlclose(dl_handle_t module);
bool os_dlsym(dl_handle_t module, const char *name, void **address);

// Executable memory: takes ownership of code (a block of the allocation layer) in every case and
// returns a 16-byte aligned executable copy, or NULL.
void *os_code_map(void *code, size_t size, mayfail_t mayfail);
void os_code_unmap(void *block, size_t size);
// Makes the pages of a block (for example a loaded image) executable.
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
