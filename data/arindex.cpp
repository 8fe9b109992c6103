// Long array indices: the out-of-line half of the array index.
#include "data/arindex.h"

#include <algorithm>

#include "data/data.h"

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

void u_index_free_mp_(array_index i)
{
	index_free_block(index_get_mp(i));
}

array_index u_index_copy_mp_(array_index i)
{
	mpint *m = u_index_alloc_mp_(file_line);
	mpz_init_set(m, index_get_mp(i));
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
	mpint *c = u_index_alloc_mp_(position);
	mpz_init_set(c, m);
	return index_make_mp(c);
}

array_index u_index_op_mp_(array_index a, array_index b, unsigned flags, mayfail_t mayfail, const char *position)
{
	mpint ta, tb, *ma, *mb;
	bool keep = flags & INDEX_OP_KEEP;
	bool temp_a = false, temp_b = false;
	if (index_is_mp(a)) {
		ma = index_get_mp(a);
	} else if (keep) {
		mpz_init_set_ui(&ta, a);
		ma = &ta;
		temp_a = true;
	} else {
		ma = u_index_alloc_mp_(position);
		mpz_init_set_ui(ma, a);
	}
	if (index_is_mp(b)) {
		mb = index_get_mp(b);
	} else {
		mpz_init_set_ui(&tb, b);
		mb = &tb;
		temp_b = true;
	}
	mpint *r = ma;
	if (keep) {
		r = u_index_alloc_mp_(position);
		mpz_init2(r, (mp_bitcnt_t)GMP_LIMB_BITS * std::max(mpz_size(ma), mpz_size(mb)));
	}
	bool ok = flags & INDEX_OP_SUBTRACT ? mpint_subtract(ma, mb, r, mayfail) : mpint_add(ma, mb, r, mayfail);
	if (temp_a)
		mpz_clear(&ta);
	if (temp_b)
		mpz_clear(&tb);
	if (!ok) {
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
