// Services that the platform layer calls but that are not built yet.
#pragma once

#include <cstdint>

// not built yet
extern uint32_t nr_cpus_override;
// not built yet
extern uint32_t tick_us;

// not built yet
bool os2_tcpip_loaded(void);
// not built yet
int os2_sock_errno(void);
