// Array lengths and positions: a plain 32-bit value below 2^31, or a long
// integer in a block of its own, held as 0x80000000 | (address >> 1).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/mem_al.h"
#include "data/mpint.h"

typedef uint32_t array_index;

#define INDEX_LONG_BIT 0x80000000u
// Returned by the out-of-line add and subtract when the size limit failed
// and the error went to a mayfail argument; it owns no block.
#define INDEX_FAILED 0x80000000u

// u_index_op_mp_ flags.
#define INDEX_OP_KEEP     1u
#define INDEX_OP_SUBTRACT 2u

struct data;

static inline bool index_is_mp(array_index i)
{
	return (i & INDEX_LONG_BIT) != 0;
}

static inline mpint *index_get_mp(array_index i)
{
	return (mpint *)(uintptr_t)(i << 1);
}

static inline array_index index_make_mp(const mpint *m)
{
	return INDEX_LONG_BIT | (array_index)((uintptr_t)m >> 1);
}

// A block for the mpint of a long index; running out of memory is fatal.
mpint *u_index_alloc_mp_(const char *position);

#define INDEX_RESERVE_MAX 80u

// Blocks for the long results of index arithmetic that is about to run, put
// aside while a failure can still be reported: a change that must not stop
// half way takes them first, and the arithmetic of this thread takes its
// results from them (instead of allocating, which could only be fatal) until
// the reserve goes out of scope, which frees what is left.
struct index_reserve {
	mpint *blocks[INDEX_RESERVE_MAX];
	unsigned n;
	size_t limbs;
	index_reserve *prev;

	index_reserve();
	~index_reserve();
	index_reserve(const index_reserve &) = delete;
	index_reserve &operator=(const index_reserve &) = delete;
	// Room for `count` results no larger than `bound` (none when the bound is
	// a plain index, since then every result is); false after reporting.
	bool take(unsigned count, array_index bound, mayfail_t mayfail);
};

void u_index_free_mp_(array_index i);
array_index u_index_copy_mp_(array_index i);
bool u_index_ge_index_mp_(array_index a, array_index b, const char *position);
bool u_index_eq_index_mp_(array_index a, array_index b, const char *position);
// a + b or a - b; with a mayfail, running out of memory and the size limit
// give INDEX_FAILED after reporting to it (a consumed unless kept).
array_index u_index_op_mp_(array_index a, array_index b, unsigned flags, mayfail_t mayfail, const char *position);
bool u_index_export_to_int(const mpint *m, int32_t *out);
// Moves the mpint of a long index into an initialised long-integer data
// object without copying the limbs, frees the block and sets *i to 0.
void index_to_mpint_position(array_index *i, struct data *longint, const char *position);

void u_array_index_init(void);
void u_array_index_done(void);

static inline array_index index_from_int_position(int32_t v, const char *position)
{
	if (__builtin_expect(v < 0, 0))
		internal(position, "index_from_int: negative index: %ld", (long)v);
	return (array_index)v;
}

array_index index_from_mp_long_(const mpint *m, const char *position);

static inline array_index index_from_mp_position(const mpint *m, const char *position)
{
	if (mpz_fits_slong_p(m)) {
		long v = mpz_get_si(m);
		if (__builtin_expect(v < 0, 0))
			internal(position, "index_from_mp: the result is negative: %lld", (long long)v);
		return (array_index)v;
	}
	return index_from_mp_long_(m, position);
}

static inline void index_free_position(array_index i, const char *)
{
	if (__builtin_expect(index_is_mp(i), 0))
		u_index_free_mp_(i);
}

static inline array_index index_copy_position(array_index i, const char *)
{
	if (__builtin_expect(index_is_mp(i), 0))
		return u_index_copy_mp_(i);
	return i;
}

// With at least one plain operand the raw words order correctly: a plain
// index is always below any long one.
static inline bool index_ge_index_position(array_index a, array_index b, const char *position)
{
	if (__builtin_expect(index_is_mp(a & b), 0))
		return u_index_ge_index_mp_(a, b, position);
	return a >= b;
}

static inline bool index_eq_index_position(array_index a, array_index b, const char *position)
{
	if (__builtin_expect(index_is_mp(a & b), 0))
		return u_index_eq_index_mp_(a, b, position);
	return a == b;
}

// a += b; a is consumed and replaced, b is kept.
static inline void index_add_position(array_index *a, array_index b, const char *position)
{
	array_index s = *a + b;
	if (__builtin_expect(!index_is_mp(*a | b | s), 1))
		*a = s;
	else
		*a = u_index_op_mp_(*a, b, 0, nullptr, position);
}

// a -= b with b <= a; a is consumed and replaced, b is kept.
static inline void index_sub_position(array_index *a, array_index b, const char *position)
{
	if (__builtin_expect(!index_is_mp(*a), 1))
		*a -= b;
	else
		*a = u_index_op_mp_(*a, b, INDEX_OP_SUBTRACT, nullptr, position);
}

static inline array_index index_add_keep_position(array_index a, array_index b, const char *position)
{
	array_index s = a + b;
	if (__builtin_expect(!index_is_mp(a | b | s), 1))
		return s;
	return u_index_op_mp_(a, b, INDEX_OP_KEEP, nullptr, position);
}

static inline array_index index_sub_keep_position(array_index a, array_index b, const char *position)
{
	if (__builtin_expect(!index_is_mp(a), 1))
		return a - b;
	return u_index_op_mp_(a, b, INDEX_OP_KEEP | INDEX_OP_SUBTRACT, nullptr, position);
}

#define index_from_int(v) index_from_int_position(v, file_line)
#define index_from_mp(m) index_from_mp_position(m, file_line)
#define index_free(i) index_free_position(i, file_line)
#define index_copy(i) index_copy_position(i, file_line)
#define index_ge_index(a, b) index_ge_index_position(a, b, file_line)
#define index_eq_index(a, b) index_eq_index_position(a, b, file_line)
#define index_add(a, b) index_add_position(a, b, file_line)
#define index_sub(a, b) index_sub_position(a, b, file_line)
#define index_add_keep(a, b) index_add_keep_position(a, b, file_line)
#define index_sub_keep(a, b) index_sub_keep_position(a, b, file_line)
#define index_to_mpint(i, longint) index_to_mpint_position(i, longint, file_line)
