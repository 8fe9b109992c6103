// Long integers over GMP: the size limit, error results, two's complement bit
// operations, real conversions and the pcode byte form.
#include "data/mpint.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/mem_al.h"
#include "base/util.h"
#include "base/vesk.h"

// Wraps GMP's integer functions so that values stay within 2^31 bits of two's complement and bad
// operands give an error result instead of reaching GMP's fatal paths. Operations first bound the
// result's size from the operands' limb counts: small cases run directly, hopeless ones are
// refused before any work, and those near the limit are computed and then measured by
// mpint_check_size. Conversions to and from reals work on the limbs directly. mpint_init routes
// GMP's memory through the allocation layer and has to run before GMP allocates anything.
#define MPINT_LIMIT_BITS 0x80000000u
// Products and shifts above this many limbs are refused before computing.
#define MPINT_MAX_PRODUCT_LIMBS 0x4000001u

static void mpint_error(unsigned type, mayfail_t mayfail, const char *text)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, type, 0), mayfail, "%s", text);
}

static bool mpint_size_error(mayfail_t mayfail)
{
	mpint_error(ERROR_TYPE_INTEGER_IS_TOO_LARGE, mayfail, "integer too large");
	return false;
}

static bool mpint_invalid(mayfail_t mayfail, const char *text)
{
	mpint_error(ERROR_TYPE_INVALID_OPERATION, mayfail, text);
	return false;
}

bool mpint_check_size(const mpint *a, mayfail_t mayfail)
{
	// 2^26 - 1 limbs of 32 bits hold at most 2^31 - 32 bits, so the limb count alone settles
	// values of this size.
	if (__builtin_expect(mpz_size(a) <= MPINT_SAFE_LIMBS, 1))
		return true;
	size_t bits = mpz_sizeinbase(a, 2);
	if (bits < MPINT_LIMIT_BITS)
		return true;
	// -2^(2^31-1) is the one value of bit length 2^31 that fits.
	if (bits == MPINT_LIMIT_BITS && mpz_sgn(a) < 0 && mpz_scan1(a, 0) == MPINT_LIMIT_BITS - 1)
		return true;
	return mpint_size_error(mayfail);
}

// Computes into r and checks the size. When the result might not fit and r
// is an operand, the work goes to a temporary so that a failure leaves the
// operands intact.
template <typename F>
static bool mpint_checked(mpint *r, bool may_exceed, bool aliased, mayfail_t mayfail, F compute)
{
	if (__builtin_expect(!may_exceed, 1)) {
		compute(r);
		return true;
	}
	if (!aliased) {
		// With r separate from the operands no temporary is needed, but a failure leaves the
		// oversized value in r.
		compute(r);
		return mpint_check_size(r, mayfail);
	}
	mpint t;
	mpz_init(&t);
	compute(&t);
	if (!mpint_check_size(&t, mayfail)) {
		mpz_clear(&t);
		return false;
	}
	// The swap hands r the new limbs without copying them; the old ones are freed with t.
	mpz_swap(r, &t);
	mpz_clear(&t);
	return true;
}

bool mpint_add(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	// A carry adds at most one limb, so two operands below MPINT_SAFE_LIMBS give a result of at
	// most that many.
	bool big = mpz_size(a) >= MPINT_SAFE_LIMBS || mpz_size(b) >= MPINT_SAFE_LIMBS;
	return mpint_checked(r, big, r == a || r == b, mayfail, [&](mpint *d) { mpz_add(d, a, b); });
}

bool mpint_subtract(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	bool big = mpz_size(a) >= MPINT_SAFE_LIMBS || mpz_size(b) >= MPINT_SAFE_LIMBS;
	return mpint_checked(r, big, r == a || r == b, mayfail, [&](mpint *d) { mpz_sub(d, a, b); });
}

bool mpint_multiply(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	size_t limbs = mpz_size(a) + mpz_size(b);
	// A product can have one limb fewer than its operands together. From 2^26 + 2 limbs it still
	// has at least 2^31 + 1 bits, so refusing here rejects nothing that would fit.
	if (__builtin_expect(limbs > MPINT_MAX_PRODUCT_LIMBS, 0))
		return mpint_size_error(mayfail);
	return mpint_checked(r, limbs > MPINT_SAFE_LIMBS, r == a || r == b, mayfail, [&](mpint *d) { mpz_mul(d, a, b); });
}

bool mpint_divide(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	// GMP would take its fatal path on a zero divisor, so this must come before the division,
	// which truncates toward zero: -7 / 2 is -3.
	if (__builtin_expect(!mpz_sgn(b), 0))
		return mpint_invalid(mayfail, "divide by zero");
	// Only -2^(2^31-1) / -1 leaves the range.
	return mpint_checked(r, mpz_size(a) > MPINT_SAFE_LIMBS, r == a || r == b, mayfail, [&](mpint *d) { mpz_tdiv_q(d, a, b); });
}

bool mpint_modulo(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	if (__builtin_expect(!mpz_sgn(b), 0))
		return mpint_invalid(mayfail, "modulo by zero");
	// The remainder takes the sign of a, so -7 modulo 2 is -1. It is never larger in magnitude
	// than a, so no size check is needed.
	mpz_tdiv_r(r, a, b);
	return true;
}

bool mpint_power(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	if (mpz_sgn(b) < 0)
		return mpint_invalid(mayfail, "power by negative number");
	// Powers of 1, 0 and -1 never grow, so the size limit would not stop the loop below early; a
	// huge exponent would cost a round for each of its bits.
	if (!mpz_cmp_si(a, 1)) {
		mpz_set_ui(r, 1);
		return true;
	}
	if (!mpz_sgn(a)) {
		// 0^0 is 1, 0^n is 0.
		mpz_set_ui(r, !mpz_sgn(b));
		return true;
	}
	if (!mpz_cmp_si(a, -1)) {
		mpz_set_si(r, mpz_odd_p(b) ? -1 : 1);
		return true;
	}
	// Square and multiply on private copies, so r may be a or b and changes only on success. For
	// 3^5, result becomes 3, base goes to 9 and then 81, and result ends as 3 * 81 = 243.
	mpint base, exponent, result;
	mpz_init_set(&base, a);
	mpz_init_set(&exponent, b);
	mpz_init_set_ui(&result, 1);
	bool ok = true;
	for (;;) {
		if (mpz_odd_p(&exponent) && !(ok = mpint_multiply(&result, &base, &result, mayfail)))
			break;
		mpz_fdiv_q_2exp(&exponent, &exponent, 1);
		// Leaving before the next squaring matters: that square would go unused, yet could exceed
		// the limit and fail a power that fits.
		if (!mpz_sgn(&exponent))
			break;
		if (!(ok = mpint_multiply(&base, &base, &base, mayfail)))
			break;
	}
	if (ok)
		mpz_swap(r, &result);
	mpz_clear(&base);
	mpz_clear(&exponent);
	mpz_clear(&result);
	return ok;
}

// Two's complement bitwise operations stay inside the limit.
bool mpint_and(const mpint *a, const mpint *b, mpint *r, mayfail_t)
{
	// From bit 2^31 - 1 up each operand only repeats its sign, so the result does too and needs no
	// check. The same holds for or and xor.
	mpz_and(r, a, b);
	return true;
}

bool mpint_or(const mpint *a, const mpint *b, mpint *r, mayfail_t)
{
	mpz_ior(r, a, b);
	return true;
}

bool mpint_xor(const mpint *a, const mpint *b, mpint *r, mayfail_t)
{
	mpz_xor(r, a, b);
	return true;
}

bool mpint_not(const mpint *a, mpint *r, mayfail_t)
{
	// The complement is -a - 1, which maps the allowed range onto itself.
	mpz_com(r, a);
	return true;
}

bool mpint_neg(const mpint *a, mpint *r, mayfail_t mayfail)
{
	// Only -2^(2^31-1) has no negation inside the limit, and it has more than MPINT_SAFE_LIMBS
	// limbs.
	return mpint_checked(r, mpz_size(a) > MPINT_SAFE_LIMBS, r == a, mayfail, [&](mpint *d) { mpz_neg(d, a); });
}

bool mpint_shl(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	if (mpz_fits_ulong_p(b) && mpz_sgn(a)) {
		unsigned long count = mpz_get_ui(b);
		// An upper bound on the result: one limb shifted by 40 counts as 1 + 1 + 1 = 3, though 2
		// may do. A bound above the maximum still means at least 2^31 + 1 bits, so the refusal is
		// exact.
		size_t limbs = mpz_size(a) + count / GMP_LIMB_BITS + 1;
		if (limbs > MPINT_MAX_PRODUCT_LIMBS)
			return mpint_size_error(mayfail);
		return mpint_checked(r, limbs > MPINT_SAFE_LIMBS, r == a || r == b, mayfail, [&](mpint *d) { mpz_mul_2exp(d, a, count); });
	}
	// Negative counts do not fit an unsigned long and arrive here. They are tested before a zero
	// a, so 0 shifted by a negative count is still an error.
	if (mpz_sgn(b) < 0)
		return mpint_invalid(mayfail, "shift left with negative count");
	if (!mpz_sgn(a)) {
		mpz_set_ui(r, 0);
		return true;
	}
	return mpint_size_error(mayfail);
}

bool mpint_shr(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	if (mpz_sgn(b) < 0)
		return mpint_invalid(mayfail, "shift right with negative count");
	if (mpz_fits_ulong_p(b)) {
		// Rounds toward minus infinity like an arithmetic shift, so -5 shifted by 1 is -3.
		mpz_fdiv_q_2exp(r, a, mpz_get_ui(b));
		return true;
	}
	// A count this large shifts out every bit and leaves only the sign.
	mpz_set_si(r, mpz_sgn(a) < 0 ? -1 : 0);
	return true;
}

// Positions up to this one can be set or cleared inside the limit.
#define MPINT_MAX_BIT_POSITION 0x7FFFFFFEu

static bool mpint_bit_change(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail, bool set)
{
	if (mpz_fits_ulong_p(b) && mpz_get_ui(b) <= MPINT_MAX_BIT_POSITION) {
		// The position is read before r is written, so r may also be b.
		unsigned long pos = mpz_get_ui(b);
		if (r != a)
			mpz_set(r, a);
		if (set)
			mpz_setbit(r, pos);
		else
			mpz_clrbit(r, pos);
		return true;
	}
	if (mpz_sgn(b) < 0) {
		char text[48];
		snprintf(text, sizeof text, "bit %s with negative position", set ? "set" : "reset");
		return mpint_invalid(mayfail, text);
	}
	// Above the limit every bit of a negative number is 1, of another 0.
	if ((mpz_sgn(a) < 0) == set) {
		// Setting such a bit in a negative number, or clearing it in any other, changes nothing,
		// so the result is a itself.
		if (r != a)
			mpz_set(r, a);
		return true;
	}
	// What is left would flip a bit at or above position 2^31 - 1 away from the sign, giving a
	// value outside the limit.
	return mpint_size_error(mayfail);
}

bool mpint_bts(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	return mpint_bit_change(a, b, r, mayfail, true);
}

bool mpint_btr(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	return mpint_bit_change(a, b, r, mayfail, false);
}

bool mpint_bt(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail)
{
	if (mpz_sgn(b) < 0)
		return mpint_invalid(mayfail, "bit test with negative position");
	// mpz_tstbit extends the sign without end, so a position too large for it simply reads as the
	// sign.
	if (mpz_fits_ulong_p(b))
		*r = mpz_tstbit(a, mpz_get_ui(b));
	else
		*r = mpz_sgn(a) < 0;
	return true;
}

bool mpint_btc(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail)
{
	bool bit;
	if (!mpint_bt(a, b, &bit, mayfail))
		return false;
	// Above the limit the bit equals the sign, so toggling it picks the change that
	// mpint_bit_change refuses.
	return bit ? mpint_btr(a, b, r, mayfail) : mpint_bts(a, b, r, mayfail);
}

bool mpint_bsf(const mpint *a, mpint *r, mayfail_t mayfail)
{
	if (!mpz_sgn(a))
		return mpint_invalid(mayfail, "bit scan forward with zero argument");
	// The lowest set bit is the same in a number and its negation: both 8 and -8 give 3.
	mpz_set_ui(r, mpz_scan1(a, 0));
	return true;
}

bool mpint_bsr(const mpint *a, mpint *r, mayfail_t mayfail)
{
	if (mpz_sgn(a) <= 0)
		return mpint_invalid(mayfail, "bit scan reverse with non-positive argument");
	mpz_set_ui(r, mpz_sizeinbase(a, 2) - 1);
	return true;
}

bool mpint_popcnt(const mpint *a, mpint *r, mayfail_t mayfail)
{
	// In two's complement a negative number has endless leading ones, so it has no finite count.
	if (mpz_sgn(a) < 0)
		return mpint_invalid(mayfail, "population count with negative argument");
	mpz_set_ui(r, mpz_popcount(a));
	return true;
}

// The six comparisons cannot fail; they return true and take a mayfail_t to match
// mpint_logical_op.
bool mpint_equal(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) == 0;
	return true;
}

bool mpint_not_equal(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) != 0;
	return true;
}

bool mpint_less(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) < 0;
	return true;
}

bool mpint_less_equal(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) <= 0;
	return true;
}

bool mpint_greater(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) > 0;
	return true;
}

bool mpint_greater_equal(const mpint *a, const mpint *b, bool *r, mayfail_t)
{
	*r = mpz_cmp(a, b) >= 0;
	return true;
}

// These overloads let the templates below call the library function that matches T's precision.
static inline float frexp_t(float x, int *e) { return frexpf(x, e); }
static inline double frexp_t(double x, int *e) { return frexp(x, e); }
static inline long double frexp_t(long double x, int *e) { return frexpl(x, e); }
static inline float ldexp_t(float x, int e) { return ldexpf(x, e); }
static inline double ldexp_t(double x, int e) { return ldexp(x, e); }
static inline long double ldexp_t(long double x, int e) { return ldexpl(x, e); }

// Every step is exact in the source precision: the value is peeled off 32
// bits at a time from the top.
template <typename T>
static bool mpint_init_from_real(mpint *r, T x, mayfail_t mayfail)
{
	T ax = x < 0 ? -x : x;
	// Written as a negated comparison so that NaN, which compares false, is rejected along with
	// infinity. r is not yet initialised here.
	if (!(ax < (T)INFINITY)) {
		mpint_error(ERROR_TYPE_FLOATING_POINT_INFINITY, mayfail, "attempting to convert infinity to integer");
		return false;
	}
	int e;
	T m = frexp_t(ax, &e);
	mpz_init2(r, e > 0 ? (mp_bitcnt_t)e : 0);
	// An exponent of 0 or less means a magnitude below 1, which truncates to the 0 that mpz_init2
	// has set.
	if (e <= 0)
		return true;
	size_t n = (size_t)(e - 1) / GMP_LIMB_BITS + 1;
	if ((size_t)r->_mp_alloc < n)
		internal(file_line, "mpz_limbs_write: not enough entries: %llu < %llu", (unsigned long long)r->_mp_alloc, (unsigned long long)n);
	mp_limb_t *limbs = mpz_limbs_write(r, n);
	// Scales the value so that its integer part is the top limb. For 2^32 + 5.5 as a double, e is
	// 33 and n is 2; v starts just above 1, limb 1 becomes 1, and the rest times 2^32 is 5.5, so
	// limb 0 becomes 5.
	T v = ldexp_t(m, (e - 1) % GMP_LIMB_BITS + 1);
	for (size_t i = n; i-- > 0;) {
		mp_limb_t limb = (mp_limb_t)v;
		limbs[i] = limb;
		if (!i)
			break;
		v -= (T)limb;
		// Stopping early leaves the lower limbs unwritten, and mpz_limbs_write gives them no
		// defined contents, so they must be zeroed.
		if (v == 0) {
			memset(limbs, 0, i * sizeof(mp_limb_t));
			break;
		}
		v = ldexp_t(v, GMP_LIMB_BITS);
	}
	mpz_limbs_finish(r, (mp_size_t)n);
	if (x < 0 && !mpint_neg(r, r, mayfail)) {
		mpz_clear(r);
		return false;
	}
	return true;
}

bool mpint_init_from_real16_t(mpint *r, const uint16_t *v, mayfail_t mayfail)
{
	// Every binary16 value is exact in a float, so the float path serves it.
	return mpint_init_from_real<float>(r, half_to_float(*v), mayfail);
}

bool mpint_init_from_real32_t(mpint *r, const float *v, mayfail_t mayfail)
{
	return mpint_init_from_real<float>(r, *v, mayfail);
}

bool mpint_init_from_real64_t(mpint *r, const double *v, mayfail_t mayfail)
{
	return mpint_init_from_real<double>(r, *v, mayfail);
}

bool mpint_init_from_real80_t(mpint *r, const long double *v, mayfail_t mayfail)
{
	return mpint_init_from_real<long double>(r, *v, mayfail);
}

static bool limbs_bit(const mp_limb_t *limbs, size_t pos)
{
	return (limbs[pos / GMP_LIMB_BITS] >> (pos % GMP_LIMB_BITS)) & 1;
}

// Exponents beyond every real's range, so that ldexp gives infinity.
static inline int mpint_clamp_exponent(size_t e)
{
	return e > 0x10000 ? 0x10000 : (int)e;
}

// Only the top M bits enter the sum, so each partial sum is exact; the
// rounding to nearest, ties to even, is made explicitly from the cut bits.
template <typename T, unsigned M>
static T mpint_export_to_real(const mpint *a)
{
	if (!mpz_sgn(a))
		return 0;
	const mp_limb_t *limbs = mpz_limbs_read(a);
	size_t n = mpz_size(a);
	size_t bits = mpz_sizeinbase(a, 2);
	// cut is the number of low bits that do not fit in M bits; they are masked off below and
	// affect only the rounding.
	size_t cut = bits > M ? bits - M : 0;
	T sum = 0;
	for (size_t i = n; i-- > cut / GMP_LIMB_BITS;) {
		mp_limb_t limb = limbs[i];
		if (i == cut / GMP_LIMB_BITS)
			limb &= ~(mp_limb_t)0 << (cut % GMP_LIMB_BITS);
		sum += ldexp_t((T)limb, mpint_clamp_exponent(i * GMP_LIMB_BITS));
	}
	if (cut && limbs_bit(limbs, cut - 1)) {
		// With M = 24, 2^24 + 1 has cut 1 and is a tie with an even last kept bit, so it stays
		// 2^24, while 2^24 + 3 has an odd one and goes up to 2^24 + 4.
		bool round_up = limbs_bit(limbs, cut);
		if (!round_up)
			round_up = mpz_scan1(a, 0) < cut - 1;
		if (round_up)
			sum += ldexp_t((T)1, mpint_clamp_exponent(cut));
	}
	return mpz_sgn(a) < 0 ? -sum : sum;
}

void mpint_export_to_real16_t(const mpint *a, uint16_t *v)
{
	*v = float_to_half(mpint_export_to_real<float, 24>(a));
}

void mpint_export_to_real32_t(const mpint *a, float *v)
{
	*v = mpint_export_to_real<float, 24>(a);
}

void mpint_export_to_real64_t(const mpint *a, double *v)
{
	*v = mpint_export_to_real<double, 53>(a);
}

void mpint_export_to_real80_t(const mpint *a, long double *v)
{
	*v = mpint_export_to_real<long double, 64>(a);
}

bool mpint_export_to_blob(const mpint *a, uint8_t **bytes, size_t *length, mayfail_t mayfail)
{
	size_t bits = mpz_sizeinbase(a, 2);
	// The extra byte leaves room for a sign bit: 128 needs 80 00, since 80 alone would read as
	// -128.
	size_t allocated = (bits + 7) / 8 + 1;
	uint8_t *p = (uint8_t *)mem_alloc_position(allocated, mayfail, file_line);
	if (!p)
		return false;
	size_t written = 0;
	mpz_export(p, &written, -1, 1, 0, 0, a);
	if (written > allocated)
		internal(file_line, "mpint_export_to_blob: mpz_export ran over the end of allocated memory: %llu > %llu", (unsigned long long)written, (unsigned long long)allocated);
	memset(p + written, 0, allocated - written);
	size_t len = allocated;
	if (mpz_sgn(a) < 0) {
		size_t i = 0;
		// Negates in place: low zero bytes stay, the first non-zero byte is negated and those
		// above are inverted. For -256, 00 01 00 becomes 00 ff ff, which the trimming below
		// shortens to 00 ff.
		while (i < len && !p[i])
			i++;
		if (i < len) {
			p[i] = (uint8_t)-p[i];
			for (i++; i < len; i++)
				p[i] = (uint8_t)~p[i];
		}
		// A top byte may go only if the byte below it already carries the same sign bit.
		while (len > 1 && p[len - 1] == 0xff && (p[len - 2] & 0x80))
			len--;
	} else {
		while (len > 1 && !p[len - 1] && !(p[len - 2] & 0x80))
			len--;
		// Zero has length 0, but the block is still handed over and must be freed.
		if (len == 1 && !p[0])
			len = 0;
	}
	*bytes = p;
	*length = len;
	return true;
}

// GMP's memory: no mayfail, so running out of memory inside GMP is fatal.
static void *mpint_alloc(size_t size)
{
	return mem_alloc_position(size, nullptr, file_line);
}

static void *mpint_realloc(void *ptr, size_t, size_t new_size)
{
	return mem_realloc_position(ptr, new_size, nullptr, file_line);
}

static void mpint_free(void *ptr, size_t)
{
	mem_free_position(ptr, file_line);
}

// GMP's own fatal paths (reached only when a check above is missing).
extern "C" {
// GMP's code calls these by name, so they need C linkage, and it does not expect them to return.
attr_noreturn void __gmp_divide_by_zero(void);
attr_noreturn void __gmp_sqrt_of_negative(void);
attr_noreturn void __gmp_invalid_operation(void);

void __gmp_divide_by_zero(void)
{
	internal(file_line, "GMP: division by zero");
}

void __gmp_sqrt_of_negative(void)
{
	internal(file_line, "GMP: square root of negative number");
}

void __gmp_invalid_operation(void)
{
	internal(file_line, "GMP: invalid operation");
}
}

void mpint_init(void)
{
	// A block must be resized and freed by the same set of functions that allocated it, so the
	// switch cannot come after GMP has allocated memory.
	if (!dll)
		mp_set_memory_functions(mpint_alloc, mpint_realloc, mpint_free);
}

// Does nothing; GMP keeps the memory functions set by mpint_init.
void mpint_done(void)
{
}
