// Growable arrays and the string builder.

#include "base/str.h"

#include <cstring>

// Arrays here store no capacity: array_realloc_mayfail derives it from the old count as the next
// power of two, and the string builder appends through it one byte per element. Callers must
// therefore pass the true count each time. Failures go through mayfail, and the old block is then
// handed back or freed.
static void *array_overflow(void *block, void **keep, mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
		"array allocation size overflow");
	if (keep)
		*keep = block;
	else
		mem_free(block);
	return nullptr;
}

void *array_realloc_mayfail(void *block, size_t element_size, size_t old_count, size_t new_count, void **keep, mayfail_t mayfail)
{
	// A smaller count is taken as a sum that wrapped around, so this function cannot shrink an
	// array.
	if (new_count < old_count)
		return array_overflow(block, keep, mayfail);
	if (new_count == old_count)
		return block;
	// Still within the power-of-two capacity of the old count.
	if (old_count && ((old_count - 1) ^ (new_count - 1)) <= (old_count - 1))
		return block;
	// Copies the top bit into all lower ones, then adds one: for 9 elements 8 becomes 15, then 16.
	size_t capacity = new_count - 1;
	capacity |= capacity >> 1;
	capacity |= capacity >> 2;
	capacity |= capacity >> 4;
	capacity |= capacity >> 8;
	capacity |= capacity >> 16;
	capacity++;
	uint64_t bytes = (uint64_t)capacity * element_size;
	// The capacity is 0 when the increment wrapped; 0x20000000 elements of 8 bytes are already one
	// byte too many.
	if (!capacity || bytes > 0xffffffffULL)
		return array_overflow(block, keep, mayfail);
	void *n = mem_realloc(block, (size_t)bytes, mayfail);
	if (!n) {
		if (keep)
			*keep = block;
		else
			mem_free(block);
	}
	return n;
}

// A trimmed block must not grow through array_realloc_mayfail again: cut to 5 elements, it would
// still be taken to hold 8.
void *array_finish_realloc(void *block, size_t size)
{
	void *n = mem_realloc(block, size, MAYFAIL_SILENT);
	return n ? n : block;
}

// bytes must not point into *text, which may move before the copy.
bool str_add_bytes(char **text, size_t *length, const char *bytes, size_t n)
{
	*text = static_cast<char *>(array_realloc_mayfail(*text, 1, *length, *length + n, nullptr, nullptr));
	memcpy(*text + *length, bytes, n);
	*length += n;
	return true;
}

bool str_add_string(char **text, size_t *length, const char *string)
{
	return str_add_bytes(text, length, string, strlen(string));
}

bool str_add_char(char **text, size_t *length, char c)
{
	return str_add_bytes(text, length, &c, 1);
}

bool str_add_unsigned(char **text, size_t *length, uint64_t value, unsigned base)
{
	if (base < 2 || base > 36)
		internal(file_line, "str_add_unsigned: invalid base %u", base);
	uint64_t d = 1;
	// Finds the highest power of base within value; dividing keeps d from overflowing. For 305 in
	// base 10 d ends at 100, giving 3, 0, 5; for 0 it stays 1 and gives a single 0.
	while (d <= value / base)
		d *= base;
	do {
		unsigned digit = (unsigned)(value / d);
		value %= d;
		char c = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
		if (length)
			str_add_char(text, length, c);
		else
			*(*text)++ = c;
		d /= base;
	} while (d);
	if (!length)
		**text = 0;
	return true;
}

bool str_add_signed(char **text, size_t *length, int64_t value, unsigned base)
{
	uint64_t magnitude = (uint64_t)value;
	if (value < 0) {
		if (length)
			str_add_char(text, length, '-');
		else
			*(*text)++ = '-';
		// Negating as unsigned also works for the lowest int64_t, whose magnitude 2^63 has no
		// signed form.
		magnitude = -magnitude;
	}
	return str_add_unsigned(text, length, magnitude, base);
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

bool str_add_hex(char **text, size_t *length, const char *hex)
{
	for (const char *p = hex; *p; p += 2) {
		int hi = hex_digit(p[0]);
		if (hi < 0)
			internal(file_line, "str_add_hex: invalid string: %s", hex);
		// An odd length is caught here, as the terminator is no digit; upper-case digits are
		// rejected too.
		int lo = hex_digit(p[1]);
		if (lo < 0)
			internal(file_line, "str_add_hex: invalid string: %s", hex);
		str_add_char(text, length, (char)(hi * 16 + lo));
	}
	return true;
}

// Copies at most max bytes, so text needs no terminator within them; the caller owns the result.
char *str_dup(const char *text, size_t max, mayfail_t mayfail)
{
	size_t len = strnlen(text, max);
	char *r = static_cast<char *>(mem_alloc(len + 1, mayfail));
	if (!r)
		return nullptr;
	memcpy(r, text, len);
	r[len] = 0;
	return r;
}
