#include "exec/upcall.h"

// Only word 0 (the tick stamp) is filled so far.
uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];
