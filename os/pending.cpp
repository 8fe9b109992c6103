#include "os/pending.h"

#include "os/addrlock.h"
#include "os/asm.h"
#include "os/os.h"
#include "os2/os2.h"

// not built yet
const char *os_decode_error(error_value, char *(*)(void)) { return nullptr; }

// not built yet
void iomux_init(void) {}
// not built yet
void iomux_done(void) {}
// not built yet
void resolver_init(void) {}
// not built yet
void resolver_done(void) {}
// not built yet
void tick_init(void) {}
// not built yet
void tick_done(void) {}
// not built yet
void timer_init(void) {}
// not built yet
void timer_done(void) {}

// not built yet
void os_init(void) {}
// not built yet
void os_init_multithreaded(void) {}
// not built yet
void os_done_multithreaded(void) {}
// not built yet
void os_done(void) {}
// not built yet
unsigned long os2_exception_handler(EXCEPTIONREPORTRECORD *, EXCEPTIONREGISTRATIONRECORD *, void *, void *) { return XCPT_CONTINUE_SEARCH; }

// not built yet
void asm_init(void) {}
// not built yet
void asm_done(void) {}

// not built yet
void address_lock_init(void) {}
// not built yet
void address_lock_done(void) {}
