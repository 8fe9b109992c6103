// Loading and translation services that start-up calls but that are not built yet.
#pragma once

#include <cstddef>

#include "data/data.h"
#include "load/funct.h"
#include "load/module.h"

// not built yet
void u_save_init(void);
// not built yet
void u_save_done(void);
// not built yet
void u_save_start_cache(struct data *fn, bool any_saved);
// not built yet
void u_save_cache_entry(struct data *fn, struct cache_entry *ce);
// not built yet
void u_save_finish_cache(struct data *fn);
// not built yet
void u_save_function(struct data *fn, bool needed);
// not built yet
void u_save_unbind_function_pointers(int cache_index);
// not built yet
void u_save_unmap_data(int cache_index);
