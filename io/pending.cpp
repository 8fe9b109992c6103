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
void u_bist(void) {}
// not built yet
void profile_collect(const char *, uint64_t, uint64_t) {}
// not built yet
int64_t profile_sample(void) { return 0; }
// not built yet
void profile_escape_collect(const char *, uint64_t, uint32_t, uint32_t, uint16_t) {}

// not built yet
void *u_ipret_offload(frame_s *, const code_t *) { internal(file_line, "ipret_offload: not built yet"); }
