// Reference counts of shared objects: the word holds (references - 1).
// 0 means one owner, all ones marks a permanent object that is never counted.
// Generated code and cache images read the raw word, so it stays a plain u32.
#pragma once

#include <cstdint>

struct refcount_t {
	uint32_t refcount;
};
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_PERMANENT 0xFFFFFFFFu

static inline void refcount_init(refcount_t *r)
{
	r->refcount = 0;
}

static inline void refcount_set_permanent(refcount_t *r)
{
	r->refcount = REFCOUNT_PERMANENT;
}

// A plain read: the words are only tested against these fixed values.
static inline uint32_t refcount_get_nonatomic(const refcount_t *r)
{
	return __atomic_load_n(&r->refcount, __ATOMIC_RELAXED);
}

static inline bool refcount_is_permanent(const refcount_t *r)
{
	return refcount_get_nonatomic(r) == REFCOUNT_PERMANENT;
}

// True when the caller holds the only reference.
static inline bool refcount_is_one(const refcount_t *r)
{
	return refcount_get_nonatomic(r) == 0;
}

static inline void refcount_inc(refcount_t *r)
{
	if (__builtin_expect(refcount_is_permanent(r), 0))
		return;
	__atomic_fetch_add(&r->refcount, 1, __ATOMIC_RELAXED);
}

static inline void refcount_add(refcount_t *r, uint32_t n)
{
	if (__builtin_expect(refcount_is_permanent(r), 0))
		return;
	__atomic_fetch_add(&r->refcount, n, __ATOMIC_RELAXED);
}

// The rest of refcount_dec, given the word it read first (v); apart for
// tests, which run another owner's drop between the read and the subtraction.
static inline bool refcount_dec_read(refcount_t *r, uint32_t v)
{
	if (v == REFCOUNT_PERMANENT)
		return false;
	if (v == 0)
		return true;
	uint32_t old = __atomic_fetch_sub(&r->refcount, 1, __ATOMIC_ACQ_REL);
	if (__builtin_expect(old != 0, 1))
		return false;
	// The borrow left all ones, the permanent mark: an object that outlives
	// its last reference (a thunk whose evaluation still runs) would never
	// be freed. No reference is left, so nobody else reads the word now.
	__atomic_store_n(&r->refcount, 0, __ATOMIC_RELAXED);
	return true;
}

// Drops one reference; true when it was the last one, so the caller frees,
// and the word then reads one owner (0). A sole owner needs no atomic
// operation; otherwise the drop was the last exactly when the subtraction
// borrowed (another owner dropped between the read and it).
static inline bool refcount_dec(refcount_t *r)
{
	return refcount_dec_read(r, __atomic_load_n(&r->refcount, __ATOMIC_ACQUIRE));
}
