// Generators that are not built yet: each leaves the instruction to the
// interpreter. Remove a function from here when its generator is built.
#include "codegen/cg-flags.h"
#include "codegen/cg-ops.h"

