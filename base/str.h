// Growable arrays (block, count; capacity next_power_of_two(count)) and the
// string builder over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/mem_al.h"

// The block for new_count elements, or null after reporting through mayfail;
// then the old block is handed to *keep, or freed when keep is null.
void *array_realloc_mayfail(void *block, size_t element_size, size_t old_count, size_t new_count, void **keep, mayfail_t mayfail);
// The block trimmed to size bytes; the block unchanged when trimming fails.
void *array_finish_realloc(void *block, size_t size);

// Out of memory while building text is fatal; they always return true.
bool str_add_bytes(char **text, size_t *length, const char *bytes, size_t n);
bool str_add_string(char **text, size_t *length, const char *string);
bool str_add_char(char **text, size_t *length, char c);
// With a null length, *text is a cursor into the caller's buffer: the digits
// are stored there and terminated, the cursor stays on the terminator.
bool str_add_unsigned(char **text, size_t *length, uint64_t value, unsigned base);
bool str_add_signed(char **text, size_t *length, int64_t value, unsigned base);
bool str_add_hex(char **text, size_t *length, const char *hex);
char *str_dup(const char *text, size_t max, mayfail_t mayfail);

static inline void str_init(char **text, size_t *length)
{
	*text = static_cast<char *>(mem_alloc_position(0, nullptr, "str.h:85"));
	*length = 0;
}

static inline void str_finish(char **text, size_t *length)
{
	str_add_char(text, length, 0);
	*text = static_cast<char *>(array_finish_realloc(*text, *length));
}
