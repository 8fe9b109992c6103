#include "io/pending.h"

#include <cstring>

uint8_t profiling;
uint8_t profiling_escapes;

bool function_enable_profile(const char *item, size_t length)
{
	if (!item) {
		profiling = 1;
		profiling_escapes = 1;
		return true;
	}
	if (length == 8 && !memcmp(item, "function", 8)) {
		profiling = 1;
		return true;
	}
	if (length == 6 && !memcmp(item, "escape", 6)) {
		profiling_escapes = 1;
		return true;
	}
	return false;
}

// not built yet
void profile_init(void) {}
// not built yet
void profile_done(void) {}
// not built yet
void u_ipio_init(void) {}
// not built yet
void u_ipio_done(void) {}
// not built yet
void u_bist(void) {}

// not built yet
void *u_ipret_io(frame_s *, const code_t *, uint8_t code, uint8_t, uint8_t, uint8_t)
{
	internal(file_line, "ipret_io: operation %u not built yet", code);
}
// not built yet
void *u_ipret_offload(frame_s *, const code_t *) { internal(file_line, "ipret_offload: not built yet"); }
