// Linked into vesk-masked, the tests' build of vesk: before the runtime
// starts, the processor features whose bits VESK_TEST_CPU_MASK (a number,
// bit n for feature n of os/asm.h) leaves clear read as absent, with the
// features that build on them, so that the code generator makes the code
// of a smaller processor on any machine, as the unit tests do in-process.
#include <cstdlib>

#include "os/asm.h"

namespace {

__attribute__((constructor)) void mask_cpu_features(void)
{
	const char *mask = getenv("VESK_TEST_CPU_MASK");
	if (mask && *mask)
		cpu_feature_set_mask((uint32_t)strtoul(mask, nullptr, 0));
}

}
