#include "base/obj_reg.h"

uint32_t obj_registry_mask;

// not built yet
void obj_registry_insert(unsigned, const void *, const char *) {}
// not built yet
void obj_registry_remove(unsigned, const void *, const char *) {}
// not built yet
void obj_registry_verify(unsigned, const void *, const char *) {}
// not built yet
bool obj_registry_start_recursion(void) { return true; }
// not built yet
void obj_registry_end_recursion(void) {}
// not built yet
void obj_registry_init_thread(void) {}
// not built yet
bool obj_registry_enable_debugging_option(const char *, size_t) { return false; }
// not built yet
void obj_registry_init(void) {}
// not built yet
void obj_registry_init_multithreaded(void) {}
// not built yet
void obj_registry_done_multithreaded(void) {}
// not built yet
void obj_registry_done(void) {}
