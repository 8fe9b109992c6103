// Platform services that the runtime calls but that are not built yet.
#pragma once

#include <cstddef>

#include "base/error.h"

// not built yet
const char *os_decode_error(error_value e, char *(*buffer)(void));

// not built yet
void iomux_init(void);
// not built yet
void iomux_done(void);
// not built yet
void resolver_init(void);
// not built yet
void resolver_done(void);
// not built yet
void tick_init(void);
// not built yet
void tick_done(void);
// not built yet
void timer_init(void);
// not built yet
void timer_done(void);

// not built yet
bool obj_registry_enable_debugging_option(const char *item, size_t length);
// not built yet
void obj_registry_init(void);
// not built yet
void obj_registry_init_multithreaded(void);
// not built yet
void obj_registry_done_multithreaded(void);
// not built yet
void obj_registry_done(void);
