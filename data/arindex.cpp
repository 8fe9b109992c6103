// Long array indices: the out-of-line half of the array index.
#include "data/arindex.h"

#include <algorithm>

#include "data/object.h"

mpint *u_index_alloc_mp_(const char *position)
{
	void *p = mem_align_position(sizeof(mpint), 2, nullptr, position);
	if ((uintptr_t)p & 1)
		fatal("the allocator returned pointer %p that is not compatible with tag %llu", p, 1ULL);
	return (mpint *)p;
}

static void index_free_block(mpint *m)
{
	mpz_clear(m);
	mem_free_aligned_position(m, file_line);
}

// The innermost reserve of this thread, or null.
static __thread index_reserve *reserve_top;

// A block for a long index with room for `limbs` limbs and the value 0, or
// null after reporting to mayfail. GMP never needs to allocate for a result
// that fits: the limbs are taken here, where a failure can be reported, and
// they come from the thread's reserve while one is held.
static mpint *index_new_mp(size_t limbs, mayfail_t mayfail, const char *position)
{
	index_reserve *r = reserve_top;
	if (r && r->n && r->limbs >= limbs)
		return r->blocks[--r->n];
	void *p = mem_align_position(sizeof(mpint), 2, mayfail, position);
	if (!p)
		return nullptr;
	if ((uintptr_t)p & 1)
		fatal("the allocator returned pointer %p that is not compatible with tag %llu", p, 1ULL);
	mpint *m = (mpint *)p;
	// An index holds at most the 2^26 limbs of the size limit, and one more.
	mp_limb_t *d = (mp_limb_t *)mem_alloc_position(limbs * sizeof(mp_limb_t), mayfail, position);
	if (!d) {
		mem_free_aligned_position(m, position);
		return nullptr;
	}
	m->_mp_alloc = (int)limbs;
	m->_mp_size = 0;
	m->_mp_d = d;
	return m;
}

index_reserve::index_reserve() : n(0), limbs(0), prev(reserve_top)
{
	reserve_top = this;
}

index_reserve::~index_reserve()
{
	while (n)
		index_free_block(blocks[--n]);
	reserve_top = prev;
}

bool index_reserve::take(unsigned count, array_index bound, mayfail_t mayfail)
{
	if (count > INDEX_RESERVE_MAX)
		internal(file_line, "index_reserve: %u blocks asked for", count);
	if (!index_is_mp(bound))
		return true;
	size_t want = mpz_size(index_get_mp(bound)) + 1;
	// Filled by allocating, not from an enclosing reserve.
	reserve_top = nullptr;
	while (n < count) {
		mpint *m = index_new_mp(want, mayfail, file_line);
		if (!m)
			break;
		blocks[n++] = m;
	}
	reserve_top = this;
	if (n < count)
		return false;
	limbs = want;
	return true;
}

void u_index_free_mp_(array_index i)
{
	index_free_block(index_get_mp(i));
}

array_index u_index_copy_mp_(array_index i)
{
	const mpint *s = index_get_mp(i);
	mpint *m = index_new_mp(mpz_size(s) ? mpz_size(s) : 1, nullptr, file_line);
	mpz_set(m, s);
	return index_make_mp(m);
}

bool u_index_ge_index_mp_(array_index a, array_index b, const char *)
{
	return mpz_cmp(index_get_mp(a), index_get_mp(b)) >= 0;
}

bool u_index_eq_index_mp_(array_index a, array_index b, const char *)
{
	return mpz_cmp(index_get_mp(a), index_get_mp(b)) == 0;
}

static long long index_report_value(const mpint *m)
{
	if (mpz_fits_slong_p(m))
		return mpz_get_si(m);
	return mpz_sgn(m) < 0 ? -1LL - (long long)mpz_getlimbn(m, 0) : (long long)mpz_getlimbn(m, 0);
}

array_index index_from_mp_long_(const mpint *m, const char *position)
{
	if (mpz_sgn(m) < 0)
		internal(position, "index_from_mp: the result is negative: %lld", index_report_value(m));
	mpint *c = index_new_mp(mpz_size(m), nullptr, position);
	mpz_set(c, m);
	return index_make_mp(c);
}

array_index u_index_op_mp_(array_index a, array_index b, unsigned flags, mayfail_t mayfail, const char *position)
{
	// A plain operand is read in place: one limb on the stack.
	mp_limb_t la = a, lb = b;
	mpint ta, tb;
	const mpint *ma = index_is_mp(a) ? index_get_mp(a) : mpz_roinit_n(&ta, &la, a != 0);
	const mpint *mb = index_is_mp(b) ? index_get_mp(b) : mpz_roinit_n(&tb, &lb, b != 0);
	// The result gets a block of its own, with the limbs an add can need.
	mpint *r = index_new_mp(std::max(mpz_size(ma), mpz_size(mb)) + 1, mayfail, position);
	bool ok = r && (flags & INDEX_OP_SUBTRACT ? mpint_subtract(ma, mb, r, mayfail) : mpint_add(ma, mb, r, mayfail));
	// Without INDEX_OP_KEEP a is consumed, also by a failure.
	if (!(flags & INDEX_OP_KEEP) && index_is_mp(a))
		index_free_block(index_get_mp(a));
	if (!ok) {
		if (r)
			index_free_block(r);
		return INDEX_FAILED;
	}
	if (flags & INDEX_OP_SUBTRACT) {
		if (mpz_sgn(r) < 0)
			internal(position, "index_op_mp_: the result is negative: %lld", index_report_value(r));
		if (mpz_fits_slong_p(r)) {
			array_index v = (array_index)mpz_get_si(r);
			index_free_block(r);
			return v;
		}
	}
	return index_make_mp(r);
}

bool u_index_export_to_int(const mpint *m, int32_t *out)
{
	if (!mpz_fits_slong_p(m))
		return false;
	*out = (int32_t)mpz_get_si(m);
	return true;
}

void index_to_mpint_position(array_index *i, struct data *longint, const char *position)
{
	if (!index_is_mp(*i))
		internal(position, "index_to_mpint: the index is not long: %lu", (unsigned long)*i);
	mpint *m = index_get_mp(*i);
	mpz_swap(&da(longint, longint)->mp, m);
	index_free_block(m);
	*i = 0;
}

void u_array_index_init(void)
{
}

void u_array_index_done(void)
{
}
