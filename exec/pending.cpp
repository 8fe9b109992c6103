#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}
// not built yet: nothing is split off a parked execution, so it leaves the waiting list
bool u_ipret_break_waiting_chain(frame_s *, uint32_t) { return false; }
