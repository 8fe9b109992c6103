// The upcall vector: the table through which generated code reaches the runtime.
#pragma once

#include <cstdint>

#define UPCALL_VECTOR_WORDS 352

// Word 0 is the tick stamp; the other words will hold the addresses of the runtime's routines.
extern uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];
