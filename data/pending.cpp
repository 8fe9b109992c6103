#include "data/pending.h"

// not built yet
void u_data_init(void) {}
// not built yet
void u_data_done(void) {}

#include "os/thread.h"

// not built yet
void u_wake_up_wait_list(struct list *, struct mutex *m, int) { mutex_unlock(m); }
