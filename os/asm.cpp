// CPU feature detection and per-thread floating-point set-up.
#include "os/asm.h"

#include "os2/os2.h"

uint32_t cpu_feature_flags;

// All exceptions masked, 64-bit significand, round to nearest.
void asm_setup_thread(void)
{
	uint16_t cw = 0x037F;
	__asm__ volatile("fldcw %0" : : "m"(cw));
}
