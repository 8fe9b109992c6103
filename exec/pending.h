// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "data/mpint.h"
#include "exec/task.h"

// not built yet: the code generator's global entry stub, called as
// uint64_t (frame, &u_cg_upcall_vector, tick snapshot, entry address)
extern void *u_codegen_entry;

