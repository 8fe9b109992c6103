#include "load/pending.h"

// not built yet
void u_save_init(void) {}
// not built yet
void u_save_done(void) {}
// not built yet
void u_save_start_cache(struct data *, bool) {}
// not built yet
void u_save_cache_entry(struct data *, struct cache_entry *) {}
// not built yet
void u_save_finish_cache(struct data *) {}
// not built yet
void u_save_function(struct data *, bool) {}
// not built yet
void u_save_unbind_function_pointers(int) {}
// not built yet
void u_save_unmap_data(int) {}
