// Growable arrays (block, count; capacity next_power_of_two(count)), the typed
// growable<T> over them, and the string builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "base/mem_al.h"

// The block for new_count elements, or null after reporting through mayfail;
// then the old block is handed to *keep, or freed when keep is null.
void *array_realloc_mayfail(void *block, size_t element_size, size_t old_count, size_t new_count, void **keep, mayfail_t mayfail);
// The block trimmed to size bytes; the block unchanged when trimming fails.
void *array_finish_realloc(void *block, size_t size);

// A typed growable array that also keeps its capacity, so that callers may
// reserve room and fill it before counting it, and empty it to fill it again
// in the same block. Grows through array_realloc_mayfail, at least 8
// elements at a time; when growing fails (reported through mayfail) nothing
// is changed and the caller still owns the block. T may still be incomplete
// where the array is declared.
template <class T>
struct growable {
	T *p = nullptr;
	size_t n = 0;
	size_t cap = 0;

	bool reserve(size_t want, mayfail_t mayfail)
	{
		static_assert(std::is_trivially_copyable_v<T>, "growable moves its elements as bytes");
		if (want <= cap)
			return true;
		void *keep = nullptr;
		void *q = array_realloc_mayfail(p, sizeof(T), cap, want < 8 ? 8 : want, &keep, mayfail);
		if (!q)
			return false;
		p = static_cast<T *>(q);
		// The new block holds next_power_of_two(want) elements; cap is a power of two or zero.
		size_t c = cap ? cap : 8;
		while (c < want)
			c *= 2;
		cap = c;
		return true;
	}
	bool push(const T &v, mayfail_t mayfail)
	{
		if (n == cap && !reserve(n + 1, mayfail))
			return false;
		p[n++] = v;
		return true;
	}
	// Empty, keeping the block and its capacity.
	void clear(void) { n = 0; }
	T &operator[](size_t i) { return p[i]; }
	const T &operator[](size_t i) const { return p[i]; }
	// The block trimmed to its length; the caller owns it.
	T *take(void)
	{
		T *r = p;
		if (r && n < cap)
			r = static_cast<T *>(array_finish_realloc(r, n ? n * sizeof(T) : 1));
		p = nullptr;
		n = cap = 0;
		return r;
	}
	void release(void)
	{
		if (p)
			mem_free(p);
		p = nullptr;
		n = cap = 0;
	}
};

// The same growth for an array kept as a bare pointer and count (capacity
// next_power_of_two(count)), as in structures cleared with memset or handed
// over block and count: room for k more elements at the end, counted in *n,
// or null after reporting through mayfail, with *p and *n unchanged and the
// block still the caller's.
template <class T>
T *array_extend_mayfail(T **p, size_t *n, size_t k, mayfail_t mayfail)
{
	static_assert(std::is_trivially_copyable_v<T>, "the array moves its elements as bytes");
	void *keep = nullptr;
	void *q = array_realloc_mayfail(*p, sizeof(T), *n, *n + k, &keep, mayfail);
	if (!q)
		return nullptr;
	*p = static_cast<T *>(q);
	T *room = *p + *n;
	*n += k;
	return room;
}

// v may lie in the array itself: it is copied before the array moves.
template <class T>
bool array_push_mayfail(T **p, size_t *n, const T &v, mayfail_t mayfail)
{
	T value = v;
	T *room = array_extend_mayfail(p, n, 1, mayfail);
	if (!room)
		return false;
	*room = value;
	return true;
}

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
