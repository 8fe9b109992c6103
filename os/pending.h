// Platform services that the runtime calls but that are not built yet.
#pragma once

#include <cstddef>

#include "base/args.h" // the option globals (nr_cpus_override, tick_us) now live there
#include "base/error.h"

// not built yet
void iomux_init(void);
// not built yet
void iomux_done(void);
// not built yet
void resolver_init(void);
// not built yet
void resolver_done(void);

// not built yet
bool os2_tcpip_loaded(void);
// not built yet
int os2_sock_errno(void);
// not built yet
bool os2_test_for_32bit_tcpip(void *buffer);

#include <cstdint>
// not built yet
int64_t os_time_monotonic(void);
