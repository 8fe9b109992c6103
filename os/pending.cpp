#include "os/pending.h"

#include "os/os.h"

// not built yet
uint32_t nr_cpus_override;
// not built yet
uint32_t tick_us = 10000;

// not built yet
void os_init(void) {}
// not built yet
void os_init_multithreaded(void) {}
// not built yet
void os_done_multithreaded(void) {}
// not built yet
void os_done(void) {}

// not built yet
bool os2_tcpip_loaded(void) { return false; }
// not built yet
int os2_sock_errno(void) { return 0; }
