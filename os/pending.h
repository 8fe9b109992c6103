// Platform services that the runtime calls but that are not built yet.
#pragma once

#include <cstddef>

#include "base/args.h" // the option globals (nr_cpus_override, tick_us) now live there
#include "base/error.h"
#include "os/iomux.h" // iomux_init and iomux_done, which start-up calls
#include "os/os.h"    // os_time_monotonic, which the tick and timer threads use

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

// The terminal attribute word.
typedef uint32_t os_termios_t;
// not built yet
bool os_tcsetattr(os_handle *h, const os_termios_t *attributes, mayfail_t mayfail);

// not built yet: the console's code page
uint32_t os_charset(void);
