// Small services shared by the parts of the code generator.
#pragma once

#include <cstddef>

#include "base/error.h"

// Grows (or keeps) a growable array from old_count to new_count elements,
// with the capacity at the next power of two of the count. Returns the
// block to use, or null with the error through mayfail; the old block is
// then freed.
void *cg_array_realloc(void *block, size_t element_size, size_t old_count, size_t new_count, mayfail_t mayfail);
