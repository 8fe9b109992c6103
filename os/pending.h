// Platform services that the runtime calls but that are not built yet.
#pragma once

#include <cstddef>

#include "base/args.h" // the option globals (nr_cpus_override, tick_us) now live there
#include "base/error.h"
#include "os/iomux.h" // iomux_init and iomux_done, which start-up calls
#include "os/os.h"    // os_time_monotonic, which the tick and timer threads use
#include "os/resolver.h" // resolver_init and resolver_done, which start-up calls
#include "os/sock.h"     // os2_test_for_32bit_tcpip, which the allocator calls at start-up
