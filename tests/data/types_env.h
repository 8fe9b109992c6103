// The runtime up to its values for a whole test program, with the
// allocation layer's leak check at the end.
#pragma once

#include "tests/support/runtime.h"

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

// Takes the runtime down early: a death test's child ends with the leak check.
static inline void types_env_down(void)
{
	runtime_down();
}
