// The own allocator is not built yet; the allocation layer uses the platform
// allocator until it is (amalloc_enabled starts at 0).
#include "base/amalloc.h"

#include <cstdlib>
#include <cstring>

// not built yet
void *amalloc(size_t size) { return malloc(size); }
// not built yet
void *acalloc(size_t size) { return calloc(1, size); }
// not built yet
void *amemalign(size_t alignment, size_t size) { return aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1)); }
// not built yet
void *acmemalign(size_t alignment, size_t size) { void *p = amemalign(alignment, size); if (p) memset(p, 0, size); return p; }
// not built yet
void afree(void *block) { free(block); }
// not built yet
void *arealloc(void *block, size_t size) { return realloc(block, size); }
// not built yet
bool arealloc_inplace(void *, size_t) { return false; }
// not built yet
size_t asize(void *) { return 0; }
// not built yet
bool aptr_is_huge(void *) { return false; }
// not built yet
void amalloc_init(void) {}
// not built yet
void amalloc_init_multithreaded(void) {}
// not built yet
void amalloc_done_multithreaded(void) {}
// not built yet
void amalloc_done(void) {}
