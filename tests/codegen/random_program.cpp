// The random programs of random_program.h: the generator, the reference
// model that computes what each program prints, and the emitter of pcode
// assembler text.

#include <gmp.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/codegen/random_program.h"
#include "tests/support/vasm_library.h"

namespace rp {

// Spells a type as the assembler's declarations expect it, since the emitter pastes the result
// straight into arg, var and flat_record lines. An unsigned fixed type of 16 bits gives "uint16".
// An integer of 32 bits is plain "int", while the other classes carry their width, as in "int_64".
// Anything that is not FIX, INT or REAL falls through to "bool".
std::string type_name(const rtype &t)
{
	switch (t.k) {
	case K_FIX:
		return (t.uns ? "uint" : "int") + std::to_string(t.bits);
	case K_INT:
		return t.bits == 32 ? "int" : "int_" + std::to_string(t.bits);
	case K_REAL:
		return "real" + std::to_string(t.bits);
	default:
		return "bool";
	}
}

const std::vector<rtype> &all_types()
{
	// The boolean entry has to stay last: any_type draws an index below size - 1 to leave it out,
	// because booleans get their own share there. A type added after it would be the one left out.
	static const std::vector<rtype> t = {
		{K_FIX, 8, false}, {K_FIX, 8, true}, {K_FIX, 16, false}, {K_FIX, 16, true},
		{K_FIX, 32, false}, {K_FIX, 32, true}, {K_FIX, 64, false}, {K_FIX, 64, true},
		{K_INT, 8, false}, {K_INT, 16, false}, {K_INT, 32, false}, {K_INT, 64, false},
		{K_BOOL, 1, false},
	};
	return t;
}

const std::vector<rtype> &real_types()
{
	static const std::vector<rtype> t = {{K_REAL, 32, false}, {K_REAL, 64, false}, {K_REAL, 80, false}};
	return t;
}

// Besides plain integers, T_INT is the type of the first argument of a function, of the fold's
// accumulator and of aggregate variables, where it is a placeholder that the variable's tname
// overrides in the declaration.
const rtype T_INT = {K_INT, 32, false};
const rtype T_BOOL = {K_BOOL, 1, false};
const rtype T_I32 = {K_FIX, 32, false};

const char *op_name(int op)
{
	// The words are the assembler's operation names, so they have to match its spelling exactly.
	// An operation added to the enum needs a case here, otherwise the emitted instruction carries
	// "?".
	switch (op) {
	case O_ADD: return "add";
	case O_SUB: return "subtract";
	case O_MUL: return "multiply";
	case O_DIV: return "divide_int";
	case O_DIVR: return "divide_real";
	case O_SQRT: return "sqrt";
	case O_ROUND: return "round";
	case O_FLOOR: return "floor";
	case O_CEIL: return "ceil";
	case O_TRUNC: return "trunc";
	case O_FRACT: return "fract";
	case O_NEXT: return "next_number";
	case O_PREV: return "prev_number";
	case O_TO_REAL32: return "to_real32";
	case O_TO_REAL64: return "to_real64";
	case O_TO_REAL80: return "to_real80";
	case O_MOD: return "modulo";
	case O_POW: return "power";
	case O_AND: return "and";
	case O_OR: return "or";
	case O_XOR: return "xor";
	case O_SHL: return "shl";
	case O_SHR: return "shr";
	case O_ROL: return "rol";
	case O_ROR: return "ror";
	case O_BTS: return "bts";
	case O_BTR: return "btr";
	case O_BTC: return "btc";
	case O_EQ: return "equal";
	case O_NE: return "not_equal";
	case O_LT: return "less";
	case O_LE: return "less_equal";
	case O_GT: return "greater";
	case O_GE: return "greater_equal";
	case O_BT: return "bt";
	case O_NOT: return "not";
	case O_NEG: return "neg";
	case O_BSWAP: return "bswap";
	case O_BREV: return "brev";
	case O_BSF: return "bsf";
	case O_BSR: return "bsr";
	case O_POPCNT: return "popcnt";
	case O_TO_INT: return "to_int";
	case O_FROM_INT: return "from_int";
	case O_IS_EXC: return "is_exception";
	}
	return "?";
}

// A variable that the fold at the end of a function takes in: not a
// temporary (whose slot may hold a moved-out pointer), counter or test.
bool folded(const var &v) { return v.name[0] != '_'; }

/* ---------------------------------------------------------------------- */
/* Deterministic choices.                                                  */
/* ---------------------------------------------------------------------- */

// The value range of a type as exact integers.
void type_range(const rtype &t, Z &lo, Z &hi)
{
	// A signed type of w bits runs from -2^(w-1) to 2^(w-1)-1, so int8 gives -128..127, and an
	// unsigned one from 0 to 2^w-1. For an INT type this is just the range of its flat size class,
	// not a limit on its values, which is why const_operand does not clamp INT constants to it.
	if (t.k == K_FIX && t.uns) {
		lo = Z(0);
		hi = Z::from_u64(width_mask(t.bits));
	} else {
		mpz_set_si(lo.v, -1);
		mpz_mul_2exp(lo.v, lo.v, t.bits - 1);
		mpz_set_ui(hi.v, 1);
		mpz_mul_2exp(hi.v, hi.v, t.bits - 1);
		mpz_sub_ui(hi.v, hi.v, 1);
	}
}

// An interesting constant that fits type t (a FIX value as its exact
// integer, signed or unsigned by the type).
Z interesting_constant(rng &r, const rtype &t)
{
	// Booleans leave before type_range, which would read their single bit as a signed type and
	// give -1..0.
	if (t.k == K_BOOL)
		return Z(r.below(2));
	unsigned w = t.bits;
	Z lo, hi;
	type_range(t, lo, hi);
	// The first seven cases aim at the ends of the range, values around zero, random bit patterns,
	// small numbers and powers of two. The remaining three of ten give small values: 0..15 for
	// unsigned types, -8..7 for signed ones.
	switch (r.below(10)) {
	case 0:
		return lo;
	case 1:
		return hi;
	case 2:
	case 3:
		return Z((long long)r.below(5) - (t.uns ? 0 : 2));
	case 4: {
		// The random bits are cut to the width and, for a signed type, read again as two's
		// complement, so the result fits by construction: the pattern 0xff is 255 as uint8 and -1
		// as int8.
		Z z = Z::from_u64(r.next() & width_mask(w));
		if (!t.uns)
			z = Z(sign_extend(z.low64(), w));
		return z;
	}
	case 5:
		if (t.k == K_INT && r.chance(50)) {
			// Beyond the flat width: a long integer from the start.
			Z z = Z::from_u64(r.next());
			// A 64-bit random value shifted by up to 39 places reaches at most 103 bits, far below
			// RP_MAX_BITS.
			mpz_mul_2exp(z.v, z.v, r.below(40));
			if (r.chance(50))
				mpz_neg(z.v, z.v);
			return z;
		}
		return Z((long long)r.below(100) - (t.uns ? 0 : 50));
	case 6: {
		// Near a power of two.
		unsigned p = r.below(w);
		Z z;
		// Builds 2^p - 1, 2^p or 2^p + 1. With p = 7 in int8 these are 127, 128 and 129, and
		// negation may follow. Of those, 127, -127 and -128 fit, and the others become 1.
		mpz_set_ui(z.v, 1);
		mpz_mul_2exp(z.v, z.v, p);
		mpz_add_ui(z.v, z.v, r.below(3));
		mpz_sub_ui(z.v, z.v, 1);
		if (!t.uns && r.chance(50))
			mpz_neg(z.v, z.v);
		if (z.fits_range(lo, hi))
			return z;
		return Z(1);
	}
	default:
		return Z((long long)r.below(16) - (t.uns ? 0 : 8));
	}
}

// How the code stores constant z of type t: an unsigned value with the top
// bit of its width set is, `percent` times in 100, written as its reading in
// two's complement, a negative number (uint16 0xffff as -1, uint64 2^64 - 5
// as -5), as a compiler writes the shortest blob of its bytes.
Z stored_form(rng &r, const rtype &t, const Z &z, unsigned percent)
{
	// Signed types, values that are zero or negative and values with a clear top bit have one
	// spelling and come back unchanged. For uint8, 200 becomes 200 - 256 = -56. const_value masks
	// the constant to the width, so both spellings mean the same to the model. The random draw
	// comes last in the condition and is made just for values that have two spellings.
	if (t.k != K_FIX || !t.uns || z.sgn() <= 0 || !mpz_tstbit(z.v, t.bits - 1) || !r.chance(percent))
		return z;
	Z w;
	mpz_set_ui(w.v, 1);
	mpz_mul_2exp(w.v, w.v, t.bits);
	mpz_sub(w.v, z.v, w.v);
	return w;
}

// An unsigned constant with the top bit of its width set: all ones and just
// below, the top bit alone, and (32 and 64 bits) values whose stored word is
// at the edge of the `_const` window or beyond it.
Z wide_unsigned(rng &r, const rtype &t)
{
	// top is 2^w, one past the largest value, and the cases count down from it. Below 32 bits the
	// draw is limited to the first two cases, as subtracting 2^30 from 2^8 or 2^16 would go
	// negative. For uint8 case 0 gives 252..255 and case 1 gives 128..130.
	Z top, z;
	mpz_set_ui(top.v, 1);
	mpz_mul_2exp(top.v, top.v, t.bits);
	unsigned k = r.below(t.bits < 32 ? 2 : 4);
	// At 64 bits the values around 2^63 are stored as words near -2^63, which no 32-bit operand
	// holds, so const_operand would replace them by 1. Case 0 takes their place.
	if (k == 1 && t.bits == 64)
		k = 0;
	switch (k) {
	case 0:
		mpz_sub_ui(z.v, top.v, 1 + r.below(4));
		break;
	case 1:
		mpz_fdiv_q_2exp(z.v, top.v, 1);
		mpz_add_ui(z.v, z.v, r.below(3));
		break;
	case 2:
		// Stored as a negative word this is -2^30 or -2^30 - 1, the last value inside the `_const`
		// window and the first one below it.
		mpz_sub_ui(z.v, top.v, (1ul << 30) + r.below(2));
		break;
	default:
		// The stored word is -2^31, the lowest value a 32-bit operand can hold.
		mpz_sub_ui(z.v, top.v, 1ul << 31);
		break;
	}
	return z;
}

// A constant at the edges of the 32-bit operand and of the range of
// `_const` operands.
Z wide_constant(rng &r)
{
	// All five values fit a signed 32-bit operand but lie outside the window -2^30 .. 2^30-2.
	// 2^30-1 and -2^30-1 miss it by one.
	return r.pick(std::vector<Z>{Z((1ll << 30) - 1), Z((1ll << 31) - 1), Z(-(1ll << 31)), Z(1ll << 30), Z(-(1ll << 30) - 1)});
}

// A constant operand of a `_const` operation: in the type's range (the slow
// path builds a value of the type from it) and in -2^30 .. 2^30-2, with now
// and then one outside that window (the translator then loads it apart). An
// INT one may be wider than its variable's size class (loaded as a long
// integer); an unsigned one is mostly its stored word (see stored_form).
Z const_operand(rng &r, const rtype &t, int op)
{
	Z lo, hi;
	type_range(t, lo, hi);
	Z z;
	bool uns = t.k == K_FIX && t.uns;
	// These are the limits of the signed 32-bit word in which the operand is written. They differ
	// from lo and hi, the range of the type: a constant has to satisfy both, except that an INT
	// may leave its type's range.
	Z wlo(-(1ll << 31)), whi((1ll << 31) - 1);
	if (op == O_SHL || op == O_SHR || op == O_ROL || op == O_ROR || op == O_BTS || op == O_BTR || op == O_BTC || op == O_BT) {
		// Counts run past the width so that their reduction is tried too: up to w + 7 for an
		// unsigned or INT type and from -2 to w + 5 for a signed fixed one, which is -2..13 for
		// int8. fix_binary uses the count modulo the width. For an INT the rare -1 makes the
		// operation yield an exception.
		z = Z((long long)r.below(t.bits + 8) - (t.uns || t.k == K_INT ? 0 : 2) - (t.k == K_INT && r.chance(5) ? 1 : 0));
		// A count near all ones: its low bits count.
		if (uns && r.chance(15))
			mpz_sub_ui(z.v, hi.v, r.below(3));
	} else if (op == O_POW) {
		// A fixed power wraps at its width, so exponents up to 69 cost nothing. An INT power grows
		// with its exponent and is kept to 0..9, with -1 now and then for the exception.
		z = Z(t.k == K_INT && r.chance(10) ? -1 : (long long)r.below(t.k == K_INT ? 10 : 70));
	} else if (uns && r.chance(35)) {
		z = wide_unsigned(r, t);
	} else if (r.chance(8) && (t.bits >= 32 || t.k == K_INT)) {
		z = wide_constant(r);
	} else {
		z = interesting_constant(r, t);
	}
	// A fixed constant outside its type becomes 1, for instance when wide_constant hands a
	// negative value to uint32. INT constants pass, because an INT variable may hold a value wider
	// than its size class.
	if (!z.fits_range(lo, hi) && t.k != K_INT)
		z = Z(1);
	// A value above 2^31-1 does not fit the operand as it stands, so its stored form is asked for
	// at 100 percent: uint32 4294967295 becomes -1 and fits. Smaller values with the top bit set,
	// such as uint8 200, keep their plain spelling in some cases.
	if (uns)
		z = stored_form(r, t, z, mpz_cmp(z.v, whi.v) > 0 ? 100 : 70);
	// This check has to follow stored_form, which can bring a large unsigned constant into the
	// window. What still does not fit, such as uint64 2^62, becomes 1.
	if (!z.fits_range(wlo, whi))
		z = Z(1);
	// Division by a constant zero now and then, not most of the time.
	if ((op == O_DIV || op == O_MOD) && !z.sgn() && r.chance(80))
		z = Z(3);
	return z;
}

/* ---------------------------------------------------------------------- */
/* Reals (real32, real64, real80), computed in their own precision.       */
/* ---------------------------------------------------------------------- */

// Rounds to the format (the test is built with SSE arithmetic for float and
// double; long double is the x87 extended format at full precision).
long double round_to(unsigned bits, long double x)
{
	if (bits == 32)
		return (float)x;
	if (bits == 64)
		return (double)x;
	return x;
}

// The counts include the leading one bit. None exceeds 64, so a mantissa cut to this length fits
// the uint64_t that int_to_real takes it through.
unsigned real_mantissa_bits(unsigned bits) { return bits == 32 ? 24 : bits == 64 ? 53 : 64; }

// An exact integer as a real: rounded to nearest, ties to even, to the
// format's precision; beyond its range, infinity.
long double int_to_real(const Z &v, unsigned bits)
{
	if (!v.sgn())
		return 0;
	Z a;
	mpz_abs(a.v, v.v);
	unsigned m = real_mantissa_bits(bits);
	size_t len = a.bits();
	// cut is the number of low bits that the format has no room for; q keeps the rest. For real32
	// and 16777219 (2^24 + 3) the length is 25, so cut is 1 and q is 8388609.
	unsigned long cut = len > m ? len - m : 0;
	Z q;
	mpz_fdiv_q_2exp(q.v, a.v, cut);
	// The highest dropped bit says whether at least half a unit is lost. sticky tells whether a
	// lower dropped bit is set too; without one it is a tie, which rounds up only from an odd q.
	// 16777219 is such a tie with q = 8388609 and becomes 16777220, while 16777217 has the even q
	// 8388608 and becomes 16777216.
	if (cut && mpz_tstbit(a.v, cut - 1)) {
		bool sticky = mpz_scan1(a.v, 0) < cut - 1;
		if (sticky || mpz_odd_p(q.v))
			mpz_add_ui(q.v, q.v, 1);
	}
	// Rounding up can carry into a new top bit. 2^25 - 1 in real32 gives q = 2^24 - 1, which
	// rounds to 2^24 and has 25 bits. Halving it loses nothing, since it is a power of two, and
	// cut makes up for the shift.
	if (q.bits() > m) {
		mpz_fdiv_q_2exp(q.v, q.v, 1);
		cut++;
	}
	uint64_t u = q.low64();
	// The exponent is capped at 20000 so that the conversion to int cannot overflow. That is
	// beyond the range of the extended format, so a capped value still becomes infinity. round_to
	// then turns what is too large for the narrower formats into infinity as well.
	long double r = ldexpl((long double)u, (int)std::min<unsigned long>(cut, 20000));
	r = round_to(bits, r);
	return v.sgn() < 0 ? -r : r;
}

// A finite real truncated towards zero, exactly.
Z real_to_int(long double x)
{
	// The caller has to rule out NaN and infinity first, as real_unary and model::fold do with
	// isfinite.
	Z z;
	long double ax = fabsl(truncl(x));
	int e;
	long double m = frexpl(ax, &e);
	// frexpl gives ax = m * 2^e with m in [0.5, 1), and e is positive just when ax is at least 1;
	// a zero leaves z at 0. For 5.75, ax is 5, m is 0.625 and e is 3, so u is 0.625 * 2^64, and
	// shifting it right by 61 gives 5. Exponents from 64 up shift left instead, which keeps large
	// reals exact.
	if (e > 0) {
		// m * 2^64 is an integer below 2^64: exact.
		uint64_t u = (uint64_t)ldexpl(m, 64);
		z = Z::from_u64(u);
		if (e >= 64)
			mpz_mul_2exp(z.v, z.v, e - 64);
		else
			mpz_fdiv_q_2exp(z.v, z.v, 64 - e);
	}
	if (x < 0)
		mpz_neg(z.v, z.v);
	return z;
}

long double interesting_real(rng &r, unsigned bits)
{
	static const long double list[] = {0.0L, -0.0L, 1.0L, -1.0L, 0.5L, -2.5L, 3.0L, 1e10L, 2147483648.0L, 2147483647.0L,
					   -2147483648.0L, 2147483647.5L, 1e-5L, 0.1L, -7.75L, 65536.0L, 1e30L, -1e-30L};
	long double v;
	// None of the cases yields a NaN: NaNs come up in the programs through operations such as
	// infinity minus infinity.
	switch (r.below(8)) {
	case 0:
		v = r.chance(50) ? INFINITY : -INFINITY;
		break;
	case 1:
		// The extremes of the format: its largest finite value, or 2 to the power of its smallest
		// subnormal exponent. Either may be negated.
		v = bits == 32 ? (long double)FLT_MAX : bits == 64 ? (long double)1.7976931348623157e308 : LDBL_MAX;
		if (r.chance(30))
			v = ldexpl(1.0L, bits == 32 ? -149 : bits == 64 ? -1074 : -16445);
		if (r.chance(50))
			v = -v;
		break;
	case 2:
	case 3: {
		// A random mantissa of at most 53 bits is scaled by 2^-90 to 2^-11, so that the magnitudes
		// spread over tiny, fractional and large values below 2^42.
		long double m = (long double)(r.next() >> 11);
		v = ldexpl(m, (int)r.below(80) - 90);
		if (r.chance(50))
			v = -v;
		break;
	}
	case 4:
		// Quarters from -5 to 5, which include the halves where rounding to an integer meets a
		// tie.
		v = (long double)((int)r.below(41) - 20) / 4;
		break;
	default:
		v = list[r.below(sizeof list / sizeof list[0])];
	}
	// Rounding here means that the literal in the program text and the value in the model are the
	// same number, also for list entries like 0.1 that the narrower formats cannot hold exactly.
	return round_to(bits, v);
}

// The assembler reads the constant as C does: hexadecimal is exact.
std::string real_text(unsigned bits, long double x)
{
	char b[64];
	if (std::isinf(x))
		snprintf(b, sizeof b, "%s", x < 0 ? "-inf" : "inf");
	else
		snprintf(b, sizeof b, "%La", x);
	return "real" + std::to_string(bits) + "(" + b + ")";
}

// Binary operations. An operand that holds an exception sends the
// instruction to the slow path, which looks at NaN operands first: a NaN
// (first src1, then src2) is the result of arithmetic and the exception
// "Floating-point NaN" the result of a compare; otherwise the first exception
// is passed on.
value real_binary(int op, unsigned bits, const value &a, const value &b)
{
	bool cmp = op_is_compare(op);
	// The real field counts only when exc is not set, so NaN is tested together with it. An
	// operand is thus a NaN, an exception or a number, but not two of these.
	bool nan1 = !a.exc && std::isnan(a.r), nan2 = !b.exc && std::isnan(b.r);
	if (a.exc || b.exc) {
		if (nan1 || nan2)
			return cmp ? mk_exc(EC_OPERATION, ET_NAN) : mk_real(NAN);
		return a.exc ? a : b;
	}
	if (cmp) {
		// C compares with a NaN yield false (or true for !=) without notice; here the result is an
		// exception, so the NaN has to be caught before the switch.
		if (nan1 || nan2)
			return mk_exc(EC_OPERATION, ET_NAN);
		long double x = a.r, y = b.r;
		switch (op) {
		case O_EQ: return mk_bool(x == y);
		case O_NE: return mk_bool(x != y);
		case O_LT: return mk_bool(x < y);
		case O_LE: return mk_bool(x <= y);
		case O_GT: return mk_bool(x > y);
		case O_GE: return mk_bool(x >= y);
		}
		abort();
	}
	// A zero divisor of either sign gives a NaN in all three formats, also when the dividend is
	// infinite.
	if (op == O_MOD && b.r == 0)
		return mk_real(NAN);
	// Each format computes in its own C type, because a result computed in long double and then
	// narrowed would be rounded twice and could differ in the last bit. The volatile result forces
	// it out to the size of that type.
	if (bits == 32) {
		float x = (float)a.r, y = (float)b.r;
		volatile float r;
		switch (op) {
		case O_ADD: r = x + y; break;
		case O_SUB: r = x - y; break;
		case O_MUL: r = x * y; break;
		case O_DIVR: r = x / y; break;
		// fmod is exact, so going through double for a float loses nothing.
		case O_MOD: r = (float)fmod((double)x, (double)y); break;
		default: abort();
		}
		return mk_real(r);
	}
	if (bits == 64) {
		double x = (double)a.r, y = (double)b.r;
		volatile double r;
		switch (op) {
		case O_ADD: r = x + y; break;
		case O_SUB: r = x - y; break;
		case O_MUL: r = x * y; break;
		case O_DIVR: r = x / y; break;
		case O_MOD: r = fmod(x, y); break;
		default: abort();
		}
		return mk_real(r);
	}
	long double x = a.r, y = b.r;
	volatile long double r;
	switch (op) {
	case O_ADD: r = x + y; break;
	case O_SUB: r = x - y; break;
	case O_MUL: r = x * y; break;
	case O_DIVR: r = x / y; break;
	case O_MOD: r = fmodl(x, y); break;
	default: abort();
	}
	return mk_real(r);
}

value real_unary(int op, unsigned bits, const value &a)
{
	// The caller, model::unary, has already returned for an exception and for is_exception, so a.r
	// holds a plain real here, possibly a NaN or an infinity.
	long double x = a.r;
	switch (op) {
	case O_NEG: return mk_real(-x);
	case O_SQRT:
		// The root is taken in the format itself, so that it is rounded once.
		return mk_real(bits == 32 ? (long double)sqrtf((float)x) : bits == 64 ? (long double)sqrt((double)x) : sqrtl(x));
	// rintl follows the current rounding mode, which by default takes ties to even: 2.5 gives 2
	// and 3.5 gives 4. This and the next three cases need no round_to, because the integer next to
	// a real of a narrower format is representable in that format.
	case O_ROUND: return mk_real(rintl(x));
	case O_FLOOR: return mk_real(floorl(x));
	case O_CEIL: return mk_real(ceill(x));
	case O_TRUNC: return mk_real(truncl(x));
	case O_FRACT: {
		// The fraction of an infinity is a zero with the sign of the infinity.
		if (std::isinf(x))
			return mk_real(x < 0 ? -0.0L : 0.0L);
		long double ip;
		return mk_real(modfl(x, &ip));
	}
	case O_NEXT:
	case O_PREV: {
		// The neighbour has to be sought in the operand's own format. One step of long double from
		// a float would be far smaller than the gap between floats and would vanish when narrowed.
		long double to = op == O_NEXT ? INFINITY : -INFINITY;
		if (bits == 32)
			return mk_real(nextafterf((float)x, (float)to));
		if (bits == 64)
			return mk_real(nextafter((double)x, (double)to));
		return mk_real(nextafterl(x, to));
	}
	case O_TO_INT:
		// A NaN takes this way too, so both NaN and the infinities give the "infinity" exception
		// on conversion to an integer.
		if (!std::isfinite(x))
			return mk_exc(EC_OPERATION, ET_INFINITY);
		return mk_int(real_to_int(x));
	case O_TO_REAL32: return mk_real(round_to(32, x));
	case O_TO_REAL64: return mk_real(round_to(64, x));
	case O_TO_REAL80: return mk_real(x);
	}
	abort();
}

/* ---------------------------------------------------------------------- */
/* The generator.                                                          */
/* ---------------------------------------------------------------------- */

class generator {
	// All choices are drawn from this one generator, so a program depends on the number and order
	// of the draws. Adding or moving a draw changes the programs that the existing seeds stand
	// for.
	rng &r;
	program &p;
	// Points at the function being built, the last entry of p.fns. make sets it again after each
	// emplace_back, since the vector may move its elements.
	func *f = nullptr;
	// The index of the function being built. Ordinary calls choose a callee below it, so the call
	// graph has no cycles apart from the self-calls of recurse.
	int fi = 0;
	gen_limits lim;

	// Types come by value: callers pass the type of an entry of f->vars,
	// which a new variable may move.
	int new_var(rtype t, const std::string &prefix)
	{
		// The index in the name keeps names unique within a function: the variable at index 7 with
		// prefix "v" is "v7". A prefix that starts with '_' marks it as internal, so that folded
		// and var_of pass over it.
		f->vars.push_back({prefix + std::to_string(f->vars.size()), t});
		return (int)f->vars.size() - 1;
	}
	// A new variable of type t, initialised at the start.
	int fresh_var(rtype t, const std::string &prefix)
	{
		// The initial value is set at function entry, wherever the variable is first used. A
		// variable created for a statement inside a branch or loop therefore has a value on each
		// path to the final fold.
		int v = new_var(t, prefix);
		if (t.k == K_REAL)
			f->inits.push_back({v, Z(), interesting_real(r, t.bits)});
		else
			f->inits.push_back({v, stored_form(r, t, interesting_constant(r, t), 30), 0});
		return v;
	}
	// A variable of type t; sometimes a new one (then initialised at the start).
	int var_of(rtype t)
	{
		std::vector<int> c;
		// Candidates are arguments and ordinary variables of exactly this type. Internal variables
		// and probes are left out, so a probe's result survives until the fold. With no candidate
		// a new variable is made, so the function cannot fail.
		for (int i = 0; i < (int)f->vars.size(); i++)
			if (f->vars[i].t == t && f->vars[i].name[0] != '_' && !f->vars[i].probe)
				c.push_back(i);
		if (c.empty() || r.chance(15))
			return fresh_var(t, "v");
		return r.pick(c);
	}
	rtype any_type()
	{
		// The shares are 18 percent int, 10 bool, 12 reals and 60 for the fixed and integer types,
		// in which int can come up again.
		unsigned k = r.below(100);
		if (k < 18)
			return T_INT;
		if (k < 28)
			return T_BOOL;
		if (k < 40)
			return r.pick(real_types());
		return all_types()[r.below((unsigned)all_types().size() - 1)];
	}
	int pick_binary_op(const rtype &t)
	{
		// An operation listed twice is drawn twice as often: the fixed list has 29 entries, so add
		// comes up 2 times in 29. The INT list leaves out power, shl and the bit setters, whose
		// result can become huge when a variable supplies the second operand. It also lacks rol
		// and ror, for which int_binary has no case.
		static const std::vector<int> fix = {O_ADD, O_SUB, O_MUL, O_DIV, O_MOD, O_POW, O_AND, O_OR, O_XOR, O_SHL, O_SHR, O_ROL,
						     O_ROR, O_BTS, O_BTR, O_BTC, O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE, O_BT,
						     O_ADD, O_SUB, O_MUL, O_DIV, O_MOD, O_LT};
		static const std::vector<int> intt = {O_ADD, O_SUB, O_MUL, O_DIV, O_MOD, O_AND, O_OR, O_XOR, O_SHR, O_BT,
						      O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE, O_ADD, O_SUB, O_MUL, O_DIV, O_MOD};
		static const std::vector<int> boolt = {O_AND, O_OR, O_XOR, O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE};
		static const std::vector<int> realt = {O_ADD, O_SUB, O_MUL, O_DIVR, O_MOD, O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE,
						       O_ADD, O_MUL, O_DIVR};
		return r.pick(t.k == K_FIX ? fix : t.k == K_INT ? intt : t.k == K_REAL ? realt : boolt);
	}
	int pick_const_op(const rtype &t)
	{
		// With a constant operand the INT list can include power, shl and the bit setters, since
		// const_operand keeps exponents and counts small. Callers must not pass a boolean type,
		// which would get the INT list: simple replaces it by int and probe uses a unary
		// operation.
		static const std::vector<int> fix = {O_ADD, O_SUB, O_MUL, O_DIV, O_MOD, O_POW, O_AND, O_OR, O_XOR, O_SHL, O_SHR, O_ROL,
						     O_ROR, O_BTS, O_BTR, O_BTC, O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE, O_BT};
		static const std::vector<int> intt = {O_ADD, O_SUB, O_MUL, O_DIV, O_MOD, O_POW, O_AND, O_OR, O_XOR, O_SHL, O_SHR,
						      O_BTS, O_BTR, O_BTC, O_EQ, O_NE, O_LT, O_LE, O_GT, O_GE, O_BT};
		if (t.k == K_REAL)
			return pick_binary_op(t);
		return r.pick(t.k == K_FIX ? fix : intt);
	}
	// A unary operation on type t; rt its result type.
	int pick_unary_op(const rtype &t, rtype &rt)
	{
		int op;
		rt = t;
		if (t.k == K_BOOL) {
			op = r.chance(70) ? O_NOT : O_IS_EXC;
		} else if (t.k == K_REAL) {
			op = r.pick(std::vector<int>{O_NEG, O_SQRT, O_ROUND, O_FLOOR, O_CEIL, O_TRUNC, O_FRACT, O_NEXT, O_PREV, O_TO_INT, O_IS_EXC,
						     O_TO_REAL32, O_TO_REAL64, O_TO_REAL80});
			// The range test needs the three to_real values to be consecutive and in this order in
			// the enum.
			if (op >= O_TO_REAL32 && op <= O_TO_REAL80)
				rt = {K_REAL, op == O_TO_REAL32 ? 32u : op == O_TO_REAL64 ? 64u : 80u, false};
		} else if (t.k == K_FIX) {
			// bswap and brev need a fixed width, so they appear here and not in the INT list
			// below; int_unary would abort on them.
			op = r.pick(std::vector<int>{O_NOT, O_NEG, O_BSWAP, O_BREV, O_BSF, O_BSR, O_POPCNT, O_TO_INT, O_IS_EXC});
		} else {
			op = r.pick(std::vector<int>{O_NOT, O_NEG, O_BSF, O_BSR, O_POPCNT, O_TO_INT, O_IS_EXC});
		}
		if (op == O_TO_INT)
			rt = T_INT;
		if (op == O_IS_EXC)
			rt = T_BOOL;
		return op;
	}
	// Writes into dst; when dst is also read, the result goes through a temporary.
	void set_dst(stmt &s, int dst, std::initializer_list<int> sources)
	{
		// The emitter frees the destination before the instruction writes it. If the destination
		// is also a source, that would destroy an operand, so the result goes to a temporary of
		// the same type first and put_result moves it over afterwards.
		s.dst = dst;
		for (int x : sources)
			if (x == dst)
				s.tmp = new_var(f->vars[dst].t, "_t");
	}

	stmt simple()
	{
		stmt s;
		// The shares are 36 percent binary operations, 22 with a constant, 12 unary, 8 from_int, 6
		// constant loads, 9 selects, 3 shared by the two special selects and 7 copies.
		unsigned k = r.below(100);
		if (k < 36) {
			rtype t = any_type();
			s.k = S_BIN;
			s.op = pick_binary_op(t);
			s.a = var_of(t);
			s.b = var_of(t);
			if (s.op == O_POW && t.k == K_INT)
				s.op = O_MUL;
			// The flag goes into the instruction's flags word and nowhere else. The model does not
			// look at it, so the expected output is the same with and without it.
			s.wait = r.chance(30) ? 0x10 : 0;
			rtype rt = op_is_compare(s.op) ? T_BOOL : t;
			set_dst(s, var_of(rt), {s.a, s.b});
			// With a dying operand the emitter copies the first source into this variable just
			// before the instruction, which then reads the copy and has the lowest flag bit set.
			// The source itself keeps its value, so the model needs no knowledge of it.
			if (r.chance(15))
				s.dying = new_var(t, "_u");
		} else if (k < 58) {
			rtype t = any_type();
			if (t.k == K_BOOL)
				t = T_INT;
			s.k = S_BINC;
			s.op = pick_const_op(t);
			s.a = var_of(t);
			if (t.k == K_REAL)
				s.rc = interesting_real(r, t.bits);
			else
				s.c = const_operand(r, t, s.op);
			rtype rt = op_is_compare(s.op) ? T_BOOL : t;
			set_dst(s, var_of(rt), {s.a});
		} else if (k < 70) {
			rtype t = any_type();
			s.k = S_UN;
			s.a = var_of(t);
			s.wait = r.chance(30) ? 0x10 : 0;
			rtype rt = t;
			// The operation has to be picked before the destination, because rt, the type of the
			// destination, may change with it.
			s.op = pick_unary_op(t, rt);
			set_dst(s, var_of(rt), {s.a});
			if (r.chance(15))
				s.dying = new_var(t, "_u");
		} else if (k < 78) {
			// from_int into any integer type
			rtype t = any_type();
			// The target may also be a real, for which the model rounds with int_to_real. Only
			// bool is replaced.
			if (t.k == K_BOOL)
				t = T_I32;
			s.k = S_UN;
			s.op = O_FROM_INT;
			s.a = var_of(T_INT);
			set_dst(s, var_of(t), {s.a});
		} else if (k < 84) {
			rtype t = any_type();
			s.k = S_CONST;
			if (t.k == K_REAL)
				s.rc = interesting_real(r, t.bits);
			else
				s.c = stored_form(r, t, interesting_constant(r, t), 40);
			s.dst = var_of(t);
		} else if (k < 93) {
			rtype t = any_type();
			s.k = S_SELECT;
			s.cond = var_of(T_BOOL);
			s.a = var_of(t);
			s.b = var_of(t);
			set_dst(s, var_of(t), {s.cond, s.a, s.b});
		} else if (k < 96 && r.chance(40)) {
			rtype t = r.pick(real_types());
			s.k = S_CMPSEL;
			// Relies on the six compares being consecutive in the enum, starting with O_EQ.
			s.op = O_EQ + (int)r.below(6);
			for (int i = 0; i < 4; i++)
				s.args.push_back(var_of(t));
			s.dst = var_of(t);
			// The four operands may name the same variable more than once; the test of tmp makes
			// one temporary serve for all of them.
			for (int x : s.args)
				if (x == s.dst && s.tmp < 0)
					s.tmp = new_var(t, "_t");
		} else if (k < 96) {
			rtype t = any_type();
			if (t.k == K_BOOL || t.k == K_REAL)
				t = T_INT;
			s.k = S_SELECTC;
			s.cond = var_of(T_BOOL);
			// Both constants are written as signed 32-bit operands, so at the end whatever lies
			// outside these limits is replaced by a small value: 7 for the first, and 1 (unsigned)
			// or -1 (signed) for the second.
			Z wlo(-(1ll << 31)), whi((1ll << 31) - 1);
			s.c = interesting_constant(r, t);
			s.c2 = interesting_constant(r, t);
			// For the 8 and 16 bit INT classes one of the two constants may exceed the variable's
			// flat width, so the select has to produce a long integer.
			if (t.k == K_INT && t.bits < 32 && r.chance(8))
				(r.chance(50) ? s.c : s.c2) = wide_constant(r);
			s.c = stored_form(r, t, s.c, mpz_cmp(s.c.v, whi.v) > 0 ? 100 : 50);
			s.c2 = stored_form(r, t, s.c2, mpz_cmp(s.c2.v, whi.v) > 0 ? 100 : 50);
			if (!s.c.fits_range(wlo, whi))
				s.c = Z(7);
			if (!s.c2.fits_range(wlo, whi))
				s.c2 = Z(-1 + 2 * (int)t.uns);
			set_dst(s, var_of(t), {s.cond});
		} else {
			rtype t = any_type();
			s.k = S_COPY;
			s.a = var_of(t);
			s.dst = var_of(t);
			// A copy onto itself would free its own source, as the emitter frees the destination
			// first. A new variable initialised to 0 is used instead.
			if (s.dst == s.a)
				s.dst = new_var(t, "v"), f->inits.push_back({s.dst, Z(0), 0});
		}
		return s;
	}

	stmt call()
	{
		stmt s;
		s.k = S_CALL;
		// Needs fi > 0, which block checks before it calls this: the first function has nobody to
		// call.
		s.callee = (int)r.below(fi);
		// A strict-only program uses mode 2 throughout. Otherwise the other call modes are mixed
		// in, with 5 listed twice to make it more frequent. The model ignores the mode of these
		// calls, so their result must not depend on it.
		if (p.strict_only)
			s.mode = 2;
		else
			s.mode = r.pick(std::vector<int>{2, 0, 5, 3, 4, 5});
		// Argument types come from the callee's first variables, which are its parameters, while
		// the values come from this function's own variables of the same types.
		for (int i = 0; i < p.fns[s.callee].nargs; i++)
			s.args.push_back(var_of(p.fns[s.callee].vars[i].t));
		s.dst = var_of(T_INT);
		for (int x : s.args)
			if (x == s.dst)
				s.tmp = new_var(T_INT, "_t");
		// An Eval after the call applies to calls that are not strict, whose result may not have
		// been computed yet.
		s.eval = s.mode != 2 && r.chance(30);
		return s;
	}

	// A call of a value function; its result goes into a new variable, which
	// the probe that follows reads.
	stmt vcall()
	{
		stmt s;
		s.k = S_VCALL;
		s.callee = (int)r.below((unsigned)p.vfns.size());
		const vfunc &g = p.vfns[s.callee];
		// A call that a tick may split off hands a real value over as it
		// is or, through its thunk, a NaN as an exception: no plain calls.
		if (p.strict_only)
			s.mode = 2;
		else if (g.t.k == K_REAL)
			s.mode = r.pick(std::vector<int>{2, 5, 3, 4});
		else
			s.mode = r.pick(std::vector<int>{2, 0, 5, 3, 4});
		// The single int argument is passed but not used: the value function frees it and returns
		// a value made from constants.
		s.args.push_back(var_of(T_INT));
		s.dst = fresh_var(g.t, "v");
		s.eval = s.mode != 2 && r.chance(20);
		return s;
	}

	// An operation whose one variable operand is x, the result of a value
	// call just made; its result goes into a variable of its own, which no
	// other statement writes.
	stmt probe(int x)
	{
		// The type is copied, not referenced, because fresh_var below may move f->vars.
		const rtype t = f->vars[x].t;
		stmt s;
		s.a = x;
		rtype rt = t;
		// Booleans have no constant operations and go to the unary branch. A real skips this
		// branch 40 times in 100 from the start, which leaves more of the unary operations for
		// reals.
		if (t.k != K_BOOL && !(t.k == K_REAL && r.chance(40)) && r.chance(65)) {
			s.k = S_BINC;
			s.op = pick_const_op(t);
			if (t.k == K_REAL)
				s.rc = interesting_real(r, t.bits);
			else
				s.c = const_operand(r, t, s.op);
			if (op_is_compare(s.op))
				rt = T_BOOL;
		} else {
			s.k = S_UN;
			// to_int is favoured for reals because it answers an infinity or a NaN with an
			// exception instead of a number, so the probe shows which one the value call
			// delivered.
			s.op = t.k == K_REAL && r.chance(50) ? O_TO_INT : pick_unary_op(t, rt);
			if (s.op == O_TO_INT)
				rt = T_INT;
			s.wait = r.chance(30) ? 0x10 : 0;
		}
		s.dst = fresh_var(rt, "p");
		// The mark has two effects: var_of no longer offers the variable, so it is not
		// overwritten, and the fold includes the exact kind of its exception even in programs that
		// otherwise show just 999.
		f->vars[s.dst].probe = true;
		return s;
	}

	// A value function of the program.
	vfunc value_function()
	{
		vfunc g;
		// Mostly the types whose values change on the way through a thunk
		// or whose constants the code stores as negative words.
		unsigned k = r.below(100);
		if (k < 35)
			g.t = {K_FIX, 8u << r.below(4), true};
		else if (k < 60)
			g.t = r.pick(real_types());
		else
			g.t = any_type();
		if (g.t.k == K_REAL) {
			unsigned b = g.t.bits;
			if (r.chance(40)) {
				// Two constants that make a NaN.
				static const long double inf = INFINITY;
				// The columns pair up as inf - inf, 0 / 0, inf * 0 and -inf + inf, each of which
				// is a NaN in all formats.
				const long double a[] = {inf, 0, inf, -inf}, c[] = {inf, 0, 0, inf};
				const int ops[] = {O_SUB, O_DIVR, O_MUL, O_ADD};
				unsigned k = r.below(4);
				g.r1 = a[k];
				g.r2 = c[k];
				g.op = ops[k];
			} else {
				g.r1 = interesting_real(r, b);
				if (r.chance(50)) {
					g.r2 = interesting_real(r, b);
					g.op = r.pick(std::vector<int>{O_ADD, O_SUB, O_MUL, O_DIVR});
				}
			}
		} else if (g.t.k == K_BOOL) {
			// A boolean function returns a plain constant. It gets no operation, and vfunc_value
			// has no boolean branch for one.
			g.c1 = Z(r.below(2));
		} else {
			// The operation, when there is one, may be a division by a zero constant: a fixed type
			// then returns 0 and an INT an exception.
			g.c1 = stored_form(r, g.t, interesting_constant(r, g.t), 50);
			if (r.chance(40)) {
				g.c2 = stored_form(r, g.t, interesting_constant(r, g.t), 50);
				g.op = r.pick(std::vector<int>{O_ADD, O_SUB, O_MUL, O_DIV, O_XOR});
			}
		}
		return g;
	}

	stmt recurse()
	{
		stmt s;
		s.k = S_RECURSE;
		s.mode = p.strict_only ? 2 : r.pick(std::vector<int>{2, 0, 5, 3, 4});
		// Holds the test "depth > 0" that guards the self-call. The loop below starts at 1 because
		// the first argument is not chosen here: it is the depth minus one, which makes the
		// recursion end.
		s.kvar = new_var(T_BOOL, "_kr");
		for (int i = 1; i < f->nargs; i++)
			s.args.push_back(var_of(f->vars[i].t));
		s.dst = var_of(T_INT);
		for (int x : s.args)
			if (x == s.dst)
				s.tmp = new_var(T_INT, "_t");
		return s;
	}

	// The local type of record definition rd in this function, declared once
	// (a flat record names the boxed one, declared before it).
	std::string local_type(int kind, int rd)
	{
		// Kind 0 is a boxed record (RT and its number), 1 a flat record (RF and its number) and 2
		// the flat option type, which a function needs once at most. A name already present is
		// reused.
		std::string name = kind == 2 ? "OF" : (kind ? "RF" : "RT") + std::to_string(rd);
		for (const auto &lt : f->local_types)
			if (lt.name == name)
				return name;
		// The flat record's declaration refers to RT with the same number, so that entry has to be
		// in the list first; emit prints the list in order.
		if (kind == 1)
			local_type(0, rd);
		f->local_types.push_back({name, kind, rd});
		return name;
	}
	int agg_var(const std::string &prefix, const std::string &tname)
	{
		// The rtype is a placeholder; tname is what the declaration prints. The prefix passed in
		// starts with '_', which keeps the fold from reading a record, option or array as a
		// number.
		int v = new_var(T_INT, prefix);
		f->vars[v].tname = tname;
		return v;
	}

	stmt aggregate()
	{
		stmt s;
		s.k = S_AGG;
		// 30 percent are flat records, 25 boxed records, 23 options and 22 arrays.
		unsigned k = r.below(100);
		if (k < 55) {
			s.agg = k < 30 ? A_FLAT_RECORD : A_RECORD;
			recdef d;
			unsigned n = 1 + r.below(5);
			for (unsigned i = 0; i < n; i++)
				d.fields.push_back(any_type());
			// The position runs from 0 to n, so the entry without storage may stand before any
			// field or after the last one. A negative value means there is none.
			if (r.chance(25))
				d.elided = (int)r.below(n + 1);
			p.recs.push_back(d);
			s.rec = (int)p.recs.size() - 1;
			for (const rtype &t : d.fields)
				s.args.push_back(var_of(t));
			s.avar = agg_var("_r", local_type(s.agg == A_FLAT_RECORD, s.rec));
			// wfield is the one field that is overwritten after creation, with the value of
			// variable b. Loads come after the write and see the new value.
			if (r.chance(40)) {
				s.wfield = (int)r.below(n);
				s.b = var_of(d.fields[s.wfield]);
			}
			// Between 1 and n + 1 loads are made. Fields may repeat, and so may destinations,
			// where the later load wins.
			for (unsigned i = 0, m = 1 + r.below(n + 1); i < m; i++) {
				unsigned field = r.below(n);
				s.loads.push_back(field);
				s.outs.push_back(var_of(d.fields[field]));
			}
		} else if (k < 78) {
			s.agg = A_OPTION;
			rtype t = any_type();
			s.args.push_back(var_of(t));
			s.c = Z(r.below(1000));
			// c2 is c plus 1 to 300, so it differs from the real tag for certain: the second test
			// must be false and a load with it must fail.
			mpz_add_ui(s.c2.v, s.c.v, 1 + r.below(300));
			s.c3 = Z(r.below(256));
			s.c4 = r.chance(50) ? s.c3 : Z(r.below(300));
			// For an option these are no indices but the tag of a second payload-free option and
			// the tag it is tested against, equal in at least half of the cases. c3 and c4 play
			// the same part for the flat option, whose tag stays below 256.
			s.loads = {(long long)r.below(600), 0};
			s.loads[1] = r.chance(50) ? s.loads[0] : (long long)r.below(600);
			s.avar = agg_var("_o", "unknown");
			s.ivar = agg_var("_f", local_type(2, -1));
			s.a = agg_var("_e", "unknown");
			// The order and types of these eight destinations are a contract with
			// model::aggregate, which lists its results in the same order, and with the emitter,
			// which addresses them by number. The optional ninth is a load with the wrong tag c2.
			s.outs = {var_of(T_BOOL), var_of(T_BOOL), var_of(T_INT), var_of(t),
				  var_of(T_BOOL), var_of(T_INT), var_of(T_BOOL), var_of(T_INT)};
			if (r.chance(30))
				s.outs.push_back(var_of(t));
		} else {
			s.agg = A_ARRAY;
			rtype t = any_type();
			unsigned n = 1 + r.below(4);
			for (unsigned i = 0; i < n; i++)
				s.args.push_back(var_of(t));
			// An element appended after creation counts in n, so that the write and the loads
			// below can hit it as well.
			if (r.chance(50))
				s.a = var_of(t), n++;
			if (r.chance(40)) {
				s.wfield = (int)r.below(n);
				s.b = var_of(t);
			}
			s.avar = agg_var("_a", "unknown");
			s.ivar = new_var(T_INT, "_i");
			s.dst = var_of(T_INT);
			for (unsigned i = 0, m = 1 + r.below(3); i < m; i++) {
				// About 80 percent of the indices are valid, 10 lie at n to n + 2 and 10 are -1 or
				// -2, so that both kinds of index error occur.
				long long idx = r.chance(80) ? (long long)r.below(n) : r.chance(50) ? (long long)(n + r.below(3)) : -1 - (long long)r.below(2);
				s.loads.push_back(idx);
				s.outs.push_back(var_of(t));
			}
		}
		return s;
	}

	// The if's bool from a compare of an int with a constant near the ends
	// of the 32-bit range that only the if's jump reads (flag word 0x100:
	// compiled as one compare-and-branch), and each way starting with an
	// add or subtract of a small constant to the compared variable.
	void fused_compare(stmt &s, std::vector<stmt> &b)
	{
		// At the outer values the add or subtract that starts each way can leave the 32-bit range:
		// 2147483647 plus 1 no longer fits and the variable has to become a long integer. A
		// compiler that draws conclusions from the compare has to get that edge right.
		static const long long near[] = {-2147483648LL, -2147483647LL, -2147483646LL, -2, 0, 1, 2,
						 2147483645LL, 2147483646LL, 2147483647LL};
		static const int compares[] = {O_LT, O_LE, O_GT, O_GE};
		stmt c;
		c.k = S_BINC;
		c.op = compares[r.below(4)];
		c.a = var_of(T_INT);
		c.c = Z(near[r.below(10)]);
		c.wait = 0x100;
		// The bool gets an internal name, so var_of does not hand it to another statement and the
		// jump stays its only reader.
		c.dst = new_var(T_BOOL, "_f");
		s.a = c.dst;
		// The additions go to the front of both ordinary ways. The way for an exception is left
		// alone, as there the compared variable holds no number.
		for (std::vector<stmt> *way : {&s.s1, &s.s2}) {
			stmt a;
			a.k = S_BINC;
			a.op = r.chance(50) ? O_ADD : O_SUB;
			a.a = c.a;
			a.c = Z((long long)r.below(3) + 1);
			set_dst(a, var_of(T_INT), {a.a});
			way->insert(way->begin(), std::move(a));
		}
		// The compare is appended here and the caller appends the if right after it, so the two
		// are neighbours in the emitted code.
		b.push_back(std::move(c));
	}

	std::vector<stmt> block(unsigned depth, unsigned n, bool in_loop = false)
	{
		std::vector<stmt> b;
		for (unsigned i = 0; i < n; i++) {
			// One draw decides the kind of statement. A kind that is not possible here passes its
			// share to the tests after it: at full depth the ifs and loops become calls, and in
			// the first function, which has no callee, plain statements. The block can end up
			// longer than n, since some choices append two statements.
			unsigned k = r.below(100);
			if (in_loop && k < 4) {
				stmt s;
				s.k = S_BREAK;
				s.a = var_of(T_BOOL);
				b.push_back(std::move(s));
				continue;
			}
			// This test comes before the others and takes 6 percent in functions that have a depth
			// variable.
			if (f->depth >= 0 && k >= 94) {
				b.push_back(recurse());
				continue;
			}
			if (k < 10 && depth < lim.max_depth) {
				stmt s;
				s.k = S_IF;
				s.a = var_of(T_BOOL);
				// The three ways are for true (1 to 4 statements), false (0 to 2) and exception (0
				// or 1). in_loop is handed down, so a break may sit inside an if and still leave
				// the loop around it.
				s.s1 = block(depth + 1, r.below(4) + 1, in_loop);
				s.s2 = block(depth + 1, r.below(3), in_loop);
				s.s3 = block(depth + 1, r.below(2), in_loop);
				if (r.chance(40))
					fused_compare(s, b);
				b.push_back(std::move(s));
			} else if (k < 16 && depth < lim.max_depth) {
				stmt s;
				s.k = S_LOOP;
				s.counter = new_var(T_I32, "_c");
				s.kvar = new_var(T_BOOL, "_k");
				// The count is fixed at generation and may be 0, in which case the body is emitted
				// but does not run.
				s.count = (int)r.below(lim.max_loop + 1);
				s.checkpoint = r.chance(60);
				s.s1 = block(depth + 1, r.below(5) + 1, true);
				b.push_back(std::move(s));
			} else if (k < 26 && fi > 0) {
				b.push_back(call());
			} else if (k >= 26 && k < 36 && !p.vfns.empty()) {
				stmt c = vcall();
				int x = c.dst;
				b.push_back(std::move(c));
				// The probe follows its call directly, so it is the first reader of the result, in
				// whatever form the call left it.
				b.push_back(probe(x));
			} else if (k >= 82 && k < 92) {
				b.push_back(aggregate());
			} else {
				b.push_back(simple());
			}
		}
		return b;
	}

public:
	generator(rng &r_, program &p_, const gen_limits &l) : r(r_), p(p_), lim(l) {}

	void make()
	{
		p.strict_only = r.chance(50);
		// When calls may leave thunks behind and the limits do not allow work that nobody wants,
		// the emitted code evaluates each variable before it frees it.
		p.eval_before_free = !p.strict_only && !lim.unwanted_sparks;
		// The value functions, 0 to 4 of them, come first because the bodies made below pick from
		// this list.
		for (unsigned i = 0, nv = r.below(5); i < nv; i++)
			p.vfns.push_back(value_function());
		unsigned n = 1 + r.below(lim.max_fns);
		for (unsigned i = 0; i < n; i++) {
			p.fns.emplace_back();
			f = &p.fns.back();
			fi = (int)i;
			f->name = "f" + std::to_string(i);
			// Arguments past the first: `int` (flat, or a long integer
			// when it grows), or another flat type from the table, which a
			// self-call passes flat and the callee tests at its start.
			static const std::vector<rtype> arg_types = {
				T_INT, T_INT, T_I32, {K_FIX, 64, false}, {K_FIX, 8, true}, {K_INT, 64, false},
				{K_REAL, 64, false}, {K_REAL, 32, false}, {K_REAL, 80, false}, T_BOOL,
			};
			bool typed = r.chance(50);
			// The first argument is an int in any case: recursion takes its depth from it.
			// Arguments are the first entries of vars, so the index of an argument is also the
			// index of its variable, which calls and the model rely on.
			f->nargs = 1 + (int)r.below(typed ? 6 : 3);
			for (int a = 0; a < f->nargs; a++)
				f->vars.push_back({"a" + std::to_string(a), a && typed ? r.pick(arg_types) : T_INT});
			if (r.chance(35)) {
				// _d holds the remaining depth, taken from the first argument through a mask, and
				// _dm the depth minus one that a self-call passes on.
				f->depth = new_var(T_INT, "_d");
				f->dm = new_var(T_INT, "_dm");
			}
			// Now and then a small function (a handful of variables: one to
			// six flag words), which recurses when it may.
			bool small = r.chance(25);
			f->body = block(0, small ? r.below(3) : 3 + r.below(lim.max_stmts));
			if (small && f->depth >= 0)
				f->body.push_back(recurse());
			// One recursion alone, outside loops and branches: a chain deep
			// enough for ticks to land in it.
			if (f->depth >= 0 && r.chance(50)) {
				// n_rec counts the self-calls in the whole body and n_top those outside any branch
				// or loop. The deep mask is set only when both are 1: with two self-calls per
				// level, 31 levels would mean about 2^31 calls.
				unsigned n_rec = 0, n_top = 0;
				std::function<void(const std::vector<stmt> &, bool)> count = [&](const std::vector<stmt> &b, bool top) {
					for (const stmt &s : b) {
						n_rec += s.k == S_RECURSE;
						n_top += top && s.k == S_RECURSE;
						count(s.s1, false), count(s.s2, false), count(s.s3, false);
					}
				};
				count(f->body, true);
				if (n_rec == 1 && n_top == 1)
					f->dmask = 31;
			}
			f->ret = var_of(T_INT);
			f->acc_init = (int)r.below(1000);
			// These are the working variables of the fold: the sum, the exception test, the number
			// of the current variable and two intermediate results.
			f->acc = new_var(T_INT, "_acc");
			f->ke = new_var(T_BOOL, "_ke");
			f->xi = new_var(T_INT, "_xi");
			f->f1 = new_var(T_INT, "_f1");
			f->f2 = new_var(T_INT, "_f2");
			// The loop adds to the vector it walks over, hence the index and the copied type. The
			// new variables have internal names and are not folded themselves. One pair per real
			// width is enough, as the fold handles one variable at a time.
			for (size_t v = 0; v < f->vars.size(); v++) {
				const rtype t = f->vars[v].t;
				if (t.k == K_REAL && folded(f->vars[v]) && !f->rfold.count(t.bits)) {
					int ry = new_var(t, "_ry");
					int rz = new_var(t, "_rz");
					f->rfold[t.bits] = {ry, rz};
				}
			}
		}
		for (unsigned i = 0; i < n; i++) {
			unsigned times = 1 + r.below(2);
			for (unsigned t = 0; t < times; t++) {
				call_site c;
				c.fn = (int)i;
				for (int a = 0; a < p.fns[i].nargs; a++) {
					const rtype &t = p.fns[i].vars[a].t;
					// args and rargs run in parallel with one entry per argument in both; the
					// argument's type decides which one is read, and the other holds a zero.
					c.args.push_back(t.k == K_REAL ? Z() : stored_form(r, t, interesting_constant(r, t), 30));
					c.rargs.push_back(t.k == K_REAL ? interesting_real(r, t.bits) : 0);
				}
				p.calls.push_back(c);
			}
		}
	}
};

/* ---------------------------------------------------------------------- */
/* The reference model.                                                    */
/* ---------------------------------------------------------------------- */

// Thrown when a program would compute values too large to be worth running
// (the generator then tries the next variant of the seed).
struct too_big {};

// Values of more bits than this end the attempt at a program. Expensive operations estimate their
// result against it before they start, with 64 bits to spare, and check_size judges the actual
// result.
#define RP_MAX_BITS 4096u

void check_size(const Z &z)
{
	if (z.bits() > RP_MAX_BITS)
		throw too_big();
}

value fix_binary(int op, const rtype &t, uint64_t x, uint64_t y)
{
	// Operands are expected cut to the width, in the low bits of a uint64_t, and results are
	// returned in the same form. sx and sy are the same bits read as signed numbers.
	unsigned w = t.bits;
	uint64_t m = width_mask(w);
	int64_t sx = sign_extend(x, w), sy = sign_extend(y, w);
	// The 64-bit minimum is written apart, because shifting 1ll by 63 and negating would overflow.
	int64_t min = w == 64 ? INT64_MIN : -(1ll << (w - 1));
	// Widths are powers of two, so this is the count modulo the width: a count of 9 on 8 bits acts
	// as 1, and a negative count as its low bits.
	unsigned n = (unsigned)(y & (w - 1));
	switch (op) {
	// Unsigned arithmetic with a mask serves both signs, since two's complement gives the same
	// bits: 100 + 100 in int8 is 0xc8, which reads as -56.
	case O_ADD: return mk_fix((x + y) & m);
	case O_SUB: return mk_fix((x - y) & m);
	case O_MUL: return mk_fix((x * y) & m);
	// Division by zero gives 0. The minimum divided by -1 has no representable result and gives
	// the minimum back; in C it would be undefined at 64 bits, so it has to be caught before the
	// division.
	case O_DIV:
		if (t.uns)
			return mk_fix(y ? x / y : 0);
		if (!sy)
			return mk_fix(0);
		if (sx == min && sy == -1)
			return mk_fix(x);
		return mk_fix((uint64_t)(sx / sy) & m);
	// Modulo matches the division above: a zero divisor returns x, and the minimum modulo -1 is 0,
	// so x = q * y + r holds with wrapping in both special cases.
	case O_MOD:
		if (t.uns)
			return mk_fix(y ? x % y : x);
		if (!sy)
			return mk_fix(x);
		if (sx == min && sy == -1)
			return mk_fix(0);
		return mk_fix((uint64_t)(sx % sy) & m);
	// Square and multiply, with the exponent read as unsigned, so -1 in int8 means 255. The loop
	// ends after at most 64 rounds, and an exponent of 0 gives 1.
	case O_POW: {
		uint64_t rr = 1, b = x, e = y;
		while (e) {
			if (e & 1)
				rr = (rr * b) & m;
			b = (b * b) & m;
			e >>= 1;
		}
		return mk_fix(rr & m);
	}
	case O_AND: return mk_fix(x & y);
	case O_OR: return mk_fix(x | y);
	case O_XOR: return mk_fix(x ^ y);
	case O_SHL: return mk_fix((x << n) & m);
	// The signed shift works on the sign-extended value and copies the sign in: int8 -128 shifted
	// by 1 is -64, or 0xc0 after the mask.
	case O_SHR: return mk_fix(t.uns ? x >> n : (uint64_t)(sx >> n) & m);
	// A count of zero is handled apart, since w - n would then be the whole width, and a 64-bit
	// shift by 64 is undefined.
	case O_ROL: return mk_fix(n ? ((x << n) | (x >> (w - n))) & m : x);
	case O_ROR: return mk_fix(n ? ((x >> n) | (x << (w - n))) & m : x);
	case O_BTS: return mk_fix(x | 1ull << n);
	case O_BTR: return mk_fix(x & ~(1ull << n));
	case O_BTC: return mk_fix(x ^ 1ull << n);
	case O_EQ: return mk_bool(x == y);
	case O_NE: return mk_bool(x != y);
	case O_LT: return mk_bool(t.uns ? x < y : sx < sy);
	case O_LE: return mk_bool(t.uns ? x <= y : sx <= sy);
	case O_GT: return mk_bool(t.uns ? x > y : sx > sy);
	case O_GE: return mk_bool(t.uns ? x >= y : sx >= sy);
	case O_BT: return mk_bool((x >> n) & 1);
	}
	abort();
}

value fix_unary(int op, const rtype &t, uint64_t x)
{
	unsigned w = t.bits;
	uint64_t m = width_mask(w);
	switch (op) {
	case O_NOT: return mk_fix(~x & m);
	case O_NEG: return mk_fix((0 - x) & m);
	case O_BSWAP: {
		uint64_t r = 0;
		// Byte i moves to place w/8 - 1 - i: 0x1234 becomes 0x3412. At 8 bits the value stays as
		// it is.
		for (unsigned i = 0; i < w / 8; i++)
			r |= ((x >> (8 * i)) & 0xff) << (w - 8 - 8 * i);
		return mk_fix(r);
	}
	case O_BREV: {
		uint64_t r = 0;
		for (unsigned i = 0; i < w; i++)
			if (x >> i & 1)
				r |= 1ull << (w - 1 - i);
		return mk_fix(r);
	}
	// Zero has no set bit. Both searches then return all ones, which reads as -1 in a signed type,
	// where the INT versions yield an exception.
	case O_BSF: return mk_fix(x ? (uint64_t)__builtin_ctzll(x) : m);
	case O_BSR: return mk_fix(x ? (uint64_t)(63 - __builtin_clzll(x)) : m);
	case O_POPCNT: return mk_fix((uint64_t)__builtin_popcountll(x));
	// The one case that leaves the type: the same bits 0xff become 255 from uint8 and -1 from
	// int8.
	case O_TO_INT: return mk_int(t.uns ? Z::from_u64(x) : Z(sign_extend(x, w)));
	}
	abort();
}

value int_binary(int op, const Z &x, const Z &y)
{
	// Results are exact integers of any size. Errors such as a zero divisor or a negative count
	// come back as exception values, while results too large to be worth computing throw too_big
	// and end the whole attempt.
	value r;
	Z &z = r.z;
	switch (op) {
	case O_ADD: mpz_add(z.v, x.v, y.v); break;
	case O_SUB: mpz_sub(z.v, x.v, y.v); break;
	case O_MUL:
		// The product has at most as many bits as both factors together, so the sum is tested
		// before the work is done.
		if (x.bits() + y.bits() > RP_MAX_BITS + 64)
			throw too_big();
		mpz_mul(z.v, x.v, y.v);
		break;
	case O_DIV:
		if (!y.sgn())
			return mk_exc(EC_OPERATION, ET_INVALID);
		// The quotient is truncated towards zero and the remainder takes the sign of the dividend:
		// -7 by 2 gives -3 and -1.
		mpz_tdiv_q(z.v, x.v, y.v);
		break;
	case O_MOD:
		if (!y.sgn())
			return mk_exc(EC_OPERATION, ET_INVALID);
		mpz_tdiv_r(z.v, x.v, y.v);
		break;
	case O_POW:
		if (y.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		// The bases 0, 1 and -1 do not grow, so they are settled without regard to the size of the
		// exponent. 0 to the power 0 is 1, and -1 gives -1 for an odd exponent.
		if (!mpz_cmpabs_ui(x.v, 1) || !x.sgn()) {
			if (!x.sgn())
				mpz_set_ui(z.v, !y.sgn());
			else
				mpz_set_si(z.v, x.sgn() < 0 && mpz_odd_p(y.v) ? -1 : 1);
			break;
		}
		// The exponent is compared first, so that mpz_get_ui is applied to a value that fits. Bits
		// of the base times the exponent then bounds the size of the result.
		if (mpz_cmp_ui(y.v, RP_MAX_BITS) > 0 || x.bits() * mpz_get_ui(y.v) > RP_MAX_BITS + 64)
			throw too_big();
		mpz_pow_ui(z.v, x.v, mpz_get_ui(y.v));
		break;
	case O_AND: mpz_and(z.v, x.v, y.v); break;
	case O_OR: mpz_ior(z.v, x.v, y.v); break;
	case O_XOR: mpz_xor(z.v, x.v, y.v); break;
	case O_SHL:
		if (y.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		if (!x.sgn())
			break;
		if (mpz_cmp_ui(y.v, RP_MAX_BITS) > 0)
			throw too_big();
		mpz_mul_2exp(z.v, x.v, mpz_get_ui(y.v));
		break;
	case O_SHR:
		if (y.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		// A count this large shifts out the whole number and leaves its sign, 0 or -1. Smaller
		// counts round down, so -5 shifted by 1 is -3.
		if (mpz_cmp_ui(y.v, 1u << 30) > 0)
			mpz_set_si(z.v, x.sgn() < 0 ? -1 : 0);
		else
			mpz_fdiv_q_2exp(z.v, x.v, mpz_get_ui(y.v));
		break;
	case O_BTS:
	case O_BTR:
	case O_BTC: {
		if (y.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		bool set;
		// btc is reduced to setting or clearing by reading the bit first. Numbers count as two's
		// complement with endless sign bits, so a bit far beyond the number equals its sign.
		if (op == O_BTC) {
			bool bit = mpz_cmp_ui(y.v, 1u << 30) > 0 ? x.sgn() < 0 : mpz_tstbit(x.v, mpz_get_ui(y.v));
			set = !bit;
		} else {
			set = op == O_BTS;
		}
		// Up there the bit is a copy of the sign. If it already has the wanted value the number
		// stays as it is; otherwise the result would need more than 4096 bits.
		if (mpz_cmp_ui(y.v, RP_MAX_BITS) > 0) {
			if ((x.sgn() < 0) == set)
				z = x;
			else
				throw too_big();
			break;
		}
		z = x;
		if (set)
			mpz_setbit(z.v, mpz_get_ui(y.v));
		else
			mpz_clrbit(z.v, mpz_get_ui(y.v));
		break;
	}
	case O_EQ: return mk_bool(mpz_cmp(x.v, y.v) == 0);
	case O_NE: return mk_bool(mpz_cmp(x.v, y.v) != 0);
	case O_LT: return mk_bool(mpz_cmp(x.v, y.v) < 0);
	case O_LE: return mk_bool(mpz_cmp(x.v, y.v) <= 0);
	case O_GT: return mk_bool(mpz_cmp(x.v, y.v) > 0);
	case O_GE: return mk_bool(mpz_cmp(x.v, y.v) >= 0);
	case O_BT:
		if (y.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		if (mpz_cmp_ui(y.v, 1u << 30) > 0)
			return mk_bool(x.sgn() < 0);
		return mk_bool(mpz_tstbit(x.v, mpz_get_ui(y.v)));
	default:
		abort();
	}
	// Catches results that grew slowly, by additions or shifts in a loop for example, which no
	// estimate above has tested.
	check_size(z);
	return r;
}

value int_unary(int op, const Z &x)
{
	value r;
	switch (op) {
	case O_NOT: mpz_com(r.z.v, x.v); break;
	case O_NEG: mpz_neg(r.z.v, x.v); break;
	case O_BSF:
		// Errors here follow from endless sign bits: zero has no lowest set bit, and a negative
		// number has neither a highest one nor a finite count of them.
		if (!x.sgn())
			return mk_exc(EC_OPERATION, ET_INVALID);
		mpz_set_ui(r.z.v, mpz_scan1(x.v, 0));
		break;
	case O_BSR:
		if (x.sgn() <= 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		mpz_set_ui(r.z.v, x.bits() - 1);
		break;
	case O_POPCNT:
		if (x.sgn() < 0)
			return mk_exc(EC_OPERATION, ET_INVALID);
		mpz_set_ui(r.z.v, mpz_popcount(x.v));
		break;
	case O_TO_INT: r.z = x; break;
	default: abort();
	}
	return r;
}

// Booleans: and, or and the orderings may be decided by one known operand
// when the other is an exception; when both are exceptions, the second wins
// for those operations and the first for the others.
value bool_binary(int op, const value &a, const value &b)
{
	if (!a.exc && !b.exc) {
		bool x = a.b, y = b.b;
		switch (op) {
		case O_AND: return mk_bool(x && y);
		case O_OR: return mk_bool(x || y);
		case O_XOR:
		case O_NE: return mk_bool(x != y);
		case O_EQ: return mk_bool(x == y);
		// The orderings take false as less than true, so "less" is !x && y and "less or equal" is
		// !x || y.
		case O_LT: return mk_bool(!x && y);
		case O_LE: return mk_bool(!x || y);
		case O_GT: return mk_bool(x && !y);
		case O_GE: return mk_bool(x || !y);
		}
		abort();
	}
	// Here b is an exception. Each test asks whether x alone settles the formula: "less" is !x &&
	// y, so a true x makes it false whatever y is. If x settles nothing, the exception is the
	// result.
	if (!a.exc) {
		bool x = a.b;
		if ((op == O_AND || op == O_GT) && !x)
			return mk_bool(false);
		if ((op == O_OR || op == O_GE) && x)
			return mk_bool(true);
		if (op == O_LT && x)
			return mk_bool(false);
		if (op == O_LE && !x)
			return mk_bool(true);
		return b;
	}
	// The mirror case, with a the exception and y known: "greater" is x && !y, so a true y makes
	// it false.
	if (!b.exc) {
		bool y = b.b;
		if ((op == O_AND || op == O_LT) && !y)
			return mk_bool(false);
		if ((op == O_OR || op == O_LE) && y)
			return mk_bool(true);
		if (op == O_GT && y)
			return mk_bool(false);
		if (op == O_GE && !y)
			return mk_bool(true);
		return a;
	}
	bool either = op == O_AND || op == O_OR || op == O_LT || op == O_LE || op == O_GT || op == O_GE;
	return either ? b : a;
}

value from_int(const rtype &t, const Z &v)
{
	// All INT classes take any integer unchanged; the class says how a value is stored, not how
	// large it may be. The fixed types check their range: 200 goes into uint8 but is an exception
	// for int8.
	if (t.k == K_INT)
		return mk_int(v);
	Z lo, hi;
	type_range(t, lo, hi);
	if (!v.fits_range(lo, hi))
		return mk_exc(EC_OPERATION, ET_DOESNT_FIT);
	return mk_fix(v.low64() & width_mask(t.bits));
}

value const_value(const rtype &t, const Z &c)
{
	if (t.k == K_INT)
		return mk_int(c);
	if (t.k == K_BOOL)
		return mk_bool(c.sgn() != 0);
	// The mask undoes stored_form: -1 as a uint16 constant is 65535, so both spellings of a
	// constant give the model one value.
	return mk_fix(c.low64() & width_mask(t.bits));
}

// What a value function returns.
value vfunc_value(const vfunc &g)
{
	// A negative op means the function returns its first constant. Otherwise it applies the
	// operation to both, by the same functions that the model uses for ordinary statements.
	if (g.t.k == K_REAL) {
		value a = mk_real(round_to(g.t.bits, g.r1));
		return g.op < 0 ? a : real_binary(g.op, g.t.bits, a, mk_real(round_to(g.t.bits, g.r2)));
	}
	value a = const_value(g.t, g.c1);
	if (g.op < 0)
		return a;
	value b = const_value(g.t, g.c2);
	return g.t.k == K_FIX ? fix_binary(g.op, g.t, a.u, b.u) : int_binary(g.op, a.z, b.z);
}

// Interprets a program on plain values. call sets up one value per variable, run walks the
// statements, and fold turns the final variables into the result. Evaluation is strict and in
// program order; call modes, flags, Eval and freeing are left out, since they must not change what
// is printed, except for the NaN rule of value calls.
class model {
	const program &p;
	// Counts statements over all calls made through one model, including nested ones. As
	// expected_output uses one object for a whole program, the limit of 20000 holds for the
	// program and not per function.
	unsigned long steps = 0;

	value binary(int op, const rtype &t, const value &a, const value &b)
	{
		// Booleans and reals get their exceptions passed in, because they have rules of their own
		// for them. For fixed and INT types the first exception found, from a and then b, is the
		// result.
		if (t.k == K_BOOL)
			return bool_binary(op, a, b);
		if (t.k == K_REAL)
			return real_binary(op, t.bits, a, b);
		if (a.exc)
			return a;
		if (b.exc)
			return b;
		if (t.k == K_FIX)
			return fix_binary(op, t, a.u, b.u);
		return int_binary(op, a.z, b.z);
	}

	value unary(int op, const rtype &t, const rtype &dt, const value &a)
	{
		// This test has to come before the one that passes exceptions on. A real NaN counts as an
		// exception here.
		if (op == O_IS_EXC)
			return mk_bool(a.exc || (t.k == K_REAL && std::isnan(a.r)));
		if (a.exc)
			return a;
		// dt is the destination's type, needed because the operand of from_int is an int whatever
		// the target is.
		if (op == O_FROM_INT)
			return dt.k == K_REAL ? mk_real(int_to_real(a.z, dt.bits)) : from_int(dt, a.z);
		if (t.k == K_REAL)
			return real_unary(op, t.bits, a);
		if (t.k == K_BOOL)
			return mk_bool(!a.b);
		if (t.k == K_FIX)
			return fix_unary(op, t, a.u);
		return int_unary(op, a.z);
	}

	// Returns true when a break left the block.
	bool run(const func &f, int fn, const std::vector<stmt> &b, std::vector<value> &env)
	{
		for (const stmt &s : b) {
			if (++steps > 20000)
				throw too_big();
			// Statements without a first operand have a negative index; t is then null, and the
			// cases that use it are those that set a.
			const rtype *t = s.a >= 0 ? &f.vars[s.a].t : nullptr;
			switch (s.k) {
			case S_BIN:
				env[s.dst] = binary(s.op, *t, env[s.a], env[s.b]);
				break;
			case S_BINC:
				env[s.dst] = binary(s.op, *t, env[s.a], t->k == K_REAL ? mk_real(s.rc) : const_value(*t, s.c));
				break;
			case S_UN:
				env[s.dst] = unary(s.op, *t, f.vars[s.dst].t, env[s.a]);
				break;
			case S_CONST:
				env[s.dst] = f.vars[s.dst].t.k == K_REAL ? mk_real(s.rc) : const_value(f.vars[s.dst].t, s.c);
				break;
			case S_SELECT:
				// True picks b and false picks a, the order of the emitted Select operands. An
				// exception in the condition becomes the result.
				env[s.dst] = env[s.cond].exc ? env[s.cond] : env[env[s.cond].b ? s.b : s.a];
				break;
			case S_CMPSEL: {
				// The translator's operand swaps onto "equal" and "less",
				// which pick the fourth operand when they hold.
				int x = s.args[0], y = s.args[1], c = s.args[2], d = s.args[3];
				bool less = s.op != O_EQ && s.op != O_NE;
				// After the swaps the fourth operand is the one picked when the original compare
				// holds. For x <= y with x = 1 and y = 2 both pairs are swapped; 2 < 1 is false,
				// so c is taken, which is the original d. Swapping x and y also changes which
				// operand's NaN or exception is found first.
				if (s.op == O_NE || s.op == O_LE || s.op == O_GE)
					std::swap(c, d);
				if (s.op == O_LE || s.op == O_GT)
					std::swap(x, y);
				const value &vx = env[x], &vy = env[y];
				// NaNs are looked for in both operands before exceptions, as in real_binary, but
				// here the NaN itself is the result.
				if (!vx.exc && std::isnan(vx.r))
					env[s.dst] = vx;
				else if (!vy.exc && std::isnan(vy.r))
					env[s.dst] = vy;
				else if (vx.exc)
					env[s.dst] = vx;
				else if (vy.exc)
					env[s.dst] = vy;
				else
					env[s.dst] = env[(less ? vx.r < vy.r : vx.r == vy.r) ? d : c];
				break;
			}
			case S_SELECTC:
				env[s.dst] = env[s.cond].exc ? env[s.cond] : const_value(f.vars[s.dst].t, env[s.cond].b ? s.c2 : s.c);
				break;
			case S_COPY:
				env[s.dst] = env[s.a];
				break;
			case S_IF:
				// A break inside a branch ends the branch and is reported upwards until the
				// innermost loop takes it.
				if (run(f, fn, env[s.a].exc ? s.s3 : env[s.a].b ? s.s1 : s.s2, env))
					return true;
				break;
			case S_LOOP:
				for (int i = 0; i < s.count; i++)
					if (run(f, fn, s.s1, env))
						break;
				break;
			case S_BREAK:
				// A condition that holds an exception does not leave the loop; the emitted jump
				// goes on for false and for exception alike.
				if (!env[s.a].exc && env[s.a].b)
					return true;
				break;
			case S_RECURSE: {
				// With the depth at 0 or below, or an exception, the call is skipped and the
				// destination keeps its old value, as the emitted jump does.
				const value &d = env[f.depth];
				if (d.exc || d.z.sgn() <= 0)
					break;
				std::vector<value> args;
				Z m;
				mpz_sub_ui(m.v, d.z.v, 1);
				args.push_back(mk_int(m));
				for (int a : s.args)
					args.push_back(env[a]);
				env[s.dst] = call(fn, args);
				break;
			}
			case S_CALL: {
				std::vector<value> args;
				for (int a : s.args)
					args.push_back(env[a]);
				env[s.dst] = call(s.callee, args);
				break;
			}
			case S_AGG:
				aggregate(s, env);
				break;
			case S_VCALL: {
				const vfunc &g = p.vfns[s.callee];
				value v = vfunc_value(g);
				// A value that passes through a thunk (not a strict call's)
				// is boxed, which makes a NaN an exception.
				if (s.mode != 2 && g.t.k == K_REAL && !v.exc && std::isnan(v.r))
					v = mk_exc(EC_OPERATION, ET_NAN);
				env[s.dst] = v;
				break;
			}
			}
		}
		return false;
	}

	// Every value read back is the value put in; a load out of an array's
	// range or of another option's payload is an exception.
	void aggregate(const stmt &s, std::vector<value> &env)
	{
		// The inputs are copied first, since a destination may be one of the source variables and
		// would otherwise spoil a later load.
		std::vector<value> v;
		for (int a : s.args)
			v.push_back(env[a]);
		switch (s.agg) {
		case A_FLAT_RECORD:
		case A_RECORD:
			if (s.wfield >= 0)
				v[s.wfield] = env[s.b];
			for (size_t i = 0; i < s.outs.size(); i++)
				env[s.outs[i]] = v[s.loads[i]];
			break;
		case A_OPTION: {
			// Entry i belongs to outs[i] as the generator laid them out. The last entry is the
			// load with a wrong tag, reached only if the generator added a ninth destination.
			std::vector<value> r = {mk_bool(true), mk_bool(false), mk_int(s.c), v[0],
						mk_bool(mpz_cmp(s.c3.v, s.c4.v) == 0), mk_int(s.c3),
						mk_bool(s.loads[0] == s.loads[1]), mk_int(Z(s.loads[0])),
						mk_exc(EC_OPERATION, ET_OPTION_DOESNT_MATCH)};
			for (size_t i = 0; i < s.outs.size(); i++)
				env[s.outs[i]] = r[i];
			break;
		}
		case A_ARRAY:
			// The order is that of the emitted code: append, then write, then length, then loads.
			// The written index may be the appended element, and a load may overwrite the variable
			// that got the length.
			if (s.a >= 0)
				v.push_back(env[s.a]);
			if (s.wfield >= 0)
				v[s.wfield] = env[s.b];
			env[s.dst] = mk_int(Z((long long)v.size()));
			for (size_t i = 0; i < s.outs.size(); i++) {
				long long x = s.loads[i];
				env[s.outs[i]] = x < 0 ? mk_exc(EC_OPERATION, ET_NEGATIVE_INDEX)
						 : x >= (long long)v.size() ? mk_exc(EC_OPERATION, ET_INDEX_OUT_OF_RANGE)
									    : v[x];
			}
			break;
		}
	}

public:
	explicit model(const program &p_) : p(p_) {}

	value call(int fn, const std::vector<value> &args)
	{
		const func &f = p.fns[fn];
		// Each call gets its own variables, so recursion cannot disturb the caller. The arguments
		// fill the first places, then the initialisers set theirs.
		std::vector<value> env(f.vars.size());
		for (size_t i = 0; i < args.size(); i++)
			env[i] = args[i];
		for (auto &in : f.inits)
			env[in.v] = f.vars[in.v].t.k == K_REAL ? mk_real(in.r) : const_value(f.vars[in.v].t, in.z);
		// The mask bounds the recursion whatever the argument is: 100 and 31 is 4, and -1 and 31
		// is 31. A self-call passes depth - 1, which the mask 31 leaves unchanged. If the argument
		// is an exception, so is the depth, and no self-call is made.
		if (f.depth >= 0)
			env[f.depth] = binary(O_AND, T_INT, env[0], mk_int(Z(f.dmask)));
		run(f, fn, f.body, env);
		return fold(f, env);
	}

	// The function's result: every variable folded into a number below
	// 1000000007: acc = (acc * 31 + x) mod 1000000007, where an exception
	// counts as 1000 * class + type (or 999 when kinds are not shown) and a
	// boolean as 0 or 1.
	value fold(const func &f, const std::vector<value> &env)
	{
		// Every step here has its counterpart in emitter::fold, which computes the same number in
		// pcode; a change in one needs the same change in the other. With acc = 5 and x = 2 the
		// next value is 5 * 31 + 2 = 157.
		Z acc(f.acc_init), x, m(1000000007);
		for (size_t i = 0; i < f.vars.size(); i++) {
			if (!folded(f.vars[i]))
				continue;
			const value &v = env[i];
			const rtype &t = f.vars[i].t;
			// In a program with calls that are not strict the kind is hidden as 999, except for
			// probes, whose kind is part of the test.
			bool kinds = p.strict_only || f.vars[i].probe;
			if (v.exc || (t.k == K_REAL && std::isnan(v.r)))
				x = Z(!kinds ? 999 : v.exc ? 1000 * v.ec + v.et : 1000 * EC_OPERATION + ET_NAN);
			else if (t.k == K_REAL) {
				// The factor 65536 brings 16 binary places of the fraction into the integer: 0.5
				// counts as 32768. The product is rounded to the variable's format, and if it
				// overflows there, 1018 stands for it.
				long double y = round_to(t.bits, v.r * 65536);
				x = std::isfinite(y) ? real_to_int(y) : Z(1018);
			} else if (t.k == K_BOOL)
				x = Z(v.b);
			else if (t.k == K_FIX)
				x = t.uns ? Z::from_u64(v.u) : Z(sign_extend(v.u, t.bits));
			else
				x = v.z;
			mpz_mul_ui(acc.v, acc.v, 31);
			mpz_add(acc.v, acc.v, x.v);
			mpz_tdiv_r(acc.v, acc.v, m.v);
		}
		return mk_int(acc);
	}
};

// How main shows a value: "E<class>.<type>" (or "E" when exceptions are
// shown without their kind), else "<x mod 1000000007> <x and 0xffffffff>".
std::string show(const value &v, bool kinds)
{
	if (v.exc)
		return kinds ? "E" + std::to_string(v.ec) + "." + std::to_string(v.et) : "E";
	Z m, lo, p(1000000007);
	// The first number keeps the sign of the value and the second is the low 32 bits in two's
	// complement, so -1 shows as "-1 4294967295".
	mpz_tdiv_r(m.v, v.z.v, p.v);
	mpz_fdiv_r_2exp(lo.v, v.z.v, 32);
	return m.str() + " " + lo.str();
}

std::string expected_output(const program &p, const std::string &tag)
{
	// One model serves all call sites, in the order in which main calls them. The function may
	// throw too_big, which make_program uses to reject a variant.
	model m(p);
	std::string out;
	for (size_t i = 0; i < p.calls.size(); i++) {
		const call_site &c = p.calls[i];
		std::vector<value> args;
		for (size_t a = 0; a < c.args.size(); a++) {
			const rtype &t = p.fns[c.fn].vars[a].t;
			args.push_back(t.k == K_REAL ? mk_real(c.rargs[a]) : const_value(t, c.args[a]));
		}
		out += tag + " f" + std::to_string(c.fn) + " " + show(m.call(c.fn, args), p.strict_only) + "\n";
	}
	return out;
}

/* ---------------------------------------------------------------------- */
/* Pcode text.                                                             */
/* ---------------------------------------------------------------------- */

class emitter {
	const program &p;
	const func &f;
	const std::string &module;
	std::string &o;
	// Label numbers are unique within a function, as each function is written by its own emitter.
	int labels = 0;
	// The end labels of the loops around the current statement, innermost last, which is where a
	// break jumps.
	std::vector<std::string> loop_ends;

	const std::string &n(int v) { return f.vars[v].name; }
	std::string label() { return "@L" + std::to_string(labels++); }
	void line(const std::string &s) { o += "  " + s + "\n"; }
	void free_(const std::string &v)
	{
		// Eval makes sure that a thunk still pending in the variable is computed before it is
		// dropped.
		if (p.eval_before_free)
			line("Eval " + v);
		line("Free " + v);
	}
	static std::string cst(const Z &z) { return "int(" + z.str() + ")"; }

	void put_result(const stmt &s, const std::function<void(const std::string &)> &insn)
	{
		// Without a temporary the old value is freed and the instruction writes in place. With
		// one, the instruction runs while the destination still holds its operand; after that the
		// old value is freed and the result moved over by a Copy with flag 1.
		if (s.tmp < 0) {
			free_(n(s.dst));
			insn(n(s.dst));
		} else {
			insn(n(s.tmp));
			free_(n(s.dst));
			line("Copy " + n(s.dst) + " 1 " + n(s.tmp));
		}
	}

	void block(const std::vector<stmt> &b)
	{
		for (const stmt &s : b) {
			switch (s.k) {
			case S_BIN:
				// The copy is made before put_result frees anything, so it still sees the source's
				// value. The instruction then names the copy as its operand, with the lowest flag
				// bit set to give it away.
				if (s.dying >= 0) {
					free_(n(s.dying));
					line("Copy " + n(s.dying) + " 0 " + n(s.a));
				}
				put_result(s, [&](const std::string &d) {
					line(std::string("BinaryOp ") + op_name(s.op) + " " + d + " " + std::to_string(s.wait | (s.dying >= 0)) + " " +
					     n(s.dying >= 0 ? s.dying : s.a) + " 0 " + n(s.b));
				});
				break;
			case S_SELECT:
				put_result(s, [&](const std::string &d) {
					line("Select " + d + " 0 " + n(s.cond) + " 0 " + n(s.a) + " 0 " + n(s.b));
				});
				break;
			case S_CMPSEL:
				put_result(s, [&](const std::string &d) {
					line(std::string("Cmp_Select ") + op_name(s.op) + " " + d + " 0 " + n(s.args[0]) + " 0 " + n(s.args[1]) + " 0 " +
					     n(s.args[2]) + " 0 " + n(s.args[3]));
				});
				break;
			case S_SELECTC:
				put_result(s, [&](const std::string &d) { line("SelectConst " + d + " 0 " + n(s.cond) + " " + cst(s.c) + " " + cst(s.c2)); });
				break;
			case S_BINC:
				put_result(s, [&](const std::string &d) {
					const rtype &t = f.vars[s.a].t;
					line(std::string("BinaryConstOp ") + op_name(s.op) + " " + d + " " + std::to_string(s.wait) + " " +
					     n(s.a) + " " + (t.k == K_REAL ? real_text(t.bits, s.rc) : cst(s.c)));
				});
				break;
			case S_UN:
				if (s.dying >= 0) {
					free_(n(s.dying));
					line("Copy " + n(s.dying) + " 0 " + n(s.a));
				}
				put_result(s, [&](const std::string &d) {
					line(std::string("UnaryOp ") + op_name(s.op) + " " + d + " " + std::to_string(s.wait | (s.dying >= 0)) + " " +
					     n(s.dying >= 0 ? s.dying : s.a));
				});
				break;
			case S_CONST:
				free_(n(s.dst));
				line("Load_Const " + n(s.dst) + " " + (f.vars[s.dst].t.k == K_REAL ? real_text(f.vars[s.dst].t.bits, s.rc) : cst(s.c)));
				break;
			case S_COPY:
				free_(n(s.dst));
				line("Copy " + n(s.dst) + " 0 " + n(s.a));
				break;
			case S_IF: {
				std::string no = label(), ex = label(), end = label();
				// A true condition falls through into the first way; the two labels are the
				// targets for false and for an exception. Both of the earlier ways jump over the
				// rest to the common end.
				line("Jmp_False " + n(s.a) + " " + no + " " + ex);
				block(s.s1);
				line("Jmp " + end);
				line("Label " + no + " 0");
				block(s.s2);
				line("Jmp " + end);
				line("Label " + ex + " 0");
				block(s.s3);
				line("Label " + end + " 0");
				break;
			}
			case S_LOOP: {
				std::string top = label(), end = label();
				// The counter starts at the count and is decreased before the body runs: 2 tests
				// as 2, 1 and 0 and gives two rounds. Test and end label stand outside the body,
				// so a count of 0 goes straight to the end.
				line("Load_Const " + n(s.counter) + " int(" + std::to_string(s.count) + ")");
				line("Label " + top + " 0");
				if (s.checkpoint)
					line("Checkpoint");
				line("BinaryConstOp greater " + n(s.kvar) + " 0 " + n(s.counter) + " int(0)");
				line("Jmp_False " + n(s.kvar) + " " + end + " " + end);
				line("BinaryConstOp subtract " + n(s.counter) + " 0 " + n(s.counter) + " int(1)");
				// Pushed just around the body, so that a nested loop's breaks go to its own end
				// and later ones to this one again.
				loop_ends.push_back(end);
				block(s.s1);
				loop_ends.pop_back();
				line("Jmp " + top);
				line("Label " + end + " 0");
				break;
			}
			case S_CALL:
				put_result(s, [&](const std::string &d) {
					std::string a;
					for (int x : s.args)
						a += " 0 " + n(x);
					line("Call " + std::to_string(s.mode) + " 1 " + std::to_string(s.args.size()) + " fn(\"" + module + "\", " +
					     p.fns[s.callee].name + ")" + a + " " + d);
				});
				if (s.eval)
					line("Eval " + n(s.dst));
				break;
			case S_BREAK: {
				std::string go_on = label();
				// Both targets are the same label, so false and exception carry on, matching the
				// model.
				line("Jmp_False " + n(s.a) + " " + go_on + " " + go_on);
				line("Jmp " + loop_ends.back());
				line("Label " + go_on + " 0");
				break;
			}
			case S_AGG:
				aggregate(s);
				break;
			case S_VCALL:
				put_result(s, [&](const std::string &d) {
					line("Call " + std::to_string(s.mode) + " 1 1 fn(\"" + module + "\", g" + std::to_string(s.callee) + ") 0 " +
					     n(s.args[0]) + " " + d);
				});
				if (s.eval)
					line("Eval " + n(s.dst));
				break;
			case S_RECURSE: {
				std::string skip = label();
				// The label at the end skips the whole call, so without depth left the destination
				// is not even freed and keeps its value. The depth itself is not changed: the
				// decrement goes to a separate variable, because a later self-call in the same
				// body starts from the same depth.
				free_(n(s.kvar));
				line("BinaryConstOp greater " + n(s.kvar) + " 0 " + n(f.depth) + " int(0)");
				line("Jmp_False " + n(s.kvar) + " " + skip + " " + skip);
				free_(n(f.dm));
				line("BinaryConstOp subtract " + n(f.dm) + " 0 " + n(f.depth) + " int(1)");
				put_result(s, [&](const std::string &d) {
					std::string a = " 0 " + n(f.dm);
					for (int x : s.args)
						a += " 0 " + n(x);
					line("Call " + std::to_string(s.mode) + " 1 " + std::to_string(s.args.size() + 1) + " fn(\"" + module + "\", " +
					     f.name + ")" + a + " " + d);
				});
				line("Label " + skip + " 0");
				break;
			}
			}
		}
	}

	void load(int out, const std::string &insn)
	{
		// No temporary is needed here: destinations are ordinary variables, while the aggregate
		// being read has an internal one, so freeing the destination cannot free the source.
		free_(n(out));
		line(insn);
	}

	void aggregate(const stmt &s)
	{
		const std::string &av = n(s.avar);
		std::string args;
		for (int x : s.args)
			args += " 0 " + n(x);
		switch (s.agg) {
		case A_FLAT_RECORD:
		case A_RECORD: {
			const recdef &d = p.recs[s.rec];
			// Entry numbers count the entry without storage.
			auto entry = [&](long long field) {
				// With the elided entry at position 1, field 0 is entry 0 and field 1 is entry 2.
				// records_text numbers its entries by the same rule.
				return std::to_string(d.elided >= 0 && field >= d.elided ? field + 1 : field);
			};
			// Inside a loop the variable still holds the record of the previous round, so it is
			// freed before the new one is created.
			free_(av);
			line("Record_Create " + av + " " + std::to_string(s.args.size()) + args);
			if (s.wfield >= 0)
				line("Structured_Write 1 " + av + " 0 " + av + " 0 " + n(s.b) + " 1 " + entry(s.wfield) + " " +
				     f.vars[s.avar].tname + " 0");
			for (size_t i = 0; i < s.outs.size(); i++)
				load(s.outs[i], "RecordLoad " + n(s.outs[i]) + " 0 " + av + " " + entry(s.loads[i]));
			break;
		}
		case A_OPTION: {
			const std::string &fo = n(s.ivar), &eo = n(s.a);
			auto out = [&](size_t i) { return n(s.outs[i]); };
			free_(av);
			line("Option_Create " + av + " " + s.c.str() + " 0 " + n(s.args[0]));
			// The tests, ordinals and loads follow the order of the result list in
			// model::aggregate. This matters when two destinations are the same variable, as the
			// later one then decides its value.
			load(s.outs[0], "Option_Test " + out(0) + " " + av + " " + s.c.str());
			load(s.outs[1], "Option_Test " + out(1) + " " + av + " " + s.c2.str());
			load(s.outs[2], "Option_Ord " + out(2) + " " + av);
			load(s.outs[3], "Option_Load " + out(3) + " 0 " + av + " " + s.c.str());
			free_(fo);
			line("Load_Const " + fo + " opt(" + s.c3.str() + ")");
			load(s.outs[4], "Option_Test " + out(4) + " " + fo + " " + s.c4.str());
			load(s.outs[5], "Option_Ord " + out(5) + " " + fo);
			free_(eo);
			line("Load_Const " + eo + " opt(" + std::to_string(s.loads[0]) + ")");
			load(s.outs[6], "Option_Test " + out(6) + " " + eo + " " + std::to_string(s.loads[1]));
			load(s.outs[7], "Option_Ord " + out(7) + " " + eo);
			if (s.outs.size() > 8)
				load(s.outs[8], "Option_Load " + out(8) + " 0 " + av + " " + s.c2.str());
			break;
		}
		case A_ARRAY: {
			const std::string &iv = n(s.ivar), et = type_name(f.vars[s.args[0]].t);
			free_(av);
			line("Array_Create " + av + " " + std::to_string(s.args.size()) + " 0 " + et + " 0" + args);
			if (s.a >= 0)
				line("Array_Append_One " + av + " 1 " + av + " 0 " + n(s.a));
			// The index has to be in a variable, and the same one serves the write and all loads;
			// it is freed and loaded again for each.
			if (s.wfield >= 0) {
				free_(iv);
				line("Load_Const " + iv + " int(" + std::to_string(s.wfield) + ")");
				line("Structured_Write 1 " + av + " 0 " + av + " 0 " + n(s.b) + " 3 " + iv + " " + et + " 0");
			}
			load(s.dst, "Array_Len " + n(s.dst) + " " + av + " 0");
			for (size_t i = 0; i < s.outs.size(); i++) {
				free_(iv);
				line("Load_Const " + iv + " int(" + std::to_string(s.loads[i]) + ")");
				load(s.outs[i], "Array_Load " + n(s.outs[i]) + " 0 " + av + " " + iv);
			}
			break;
		}
		}
	}

	void fold()
	{
		line("Load_Const " + n(f.acc) + " int(" + std::to_string(f.acc_init) + ")");
		// Walks the variables in index order, as the model does; the order counts, because each
		// step multiplies the sum so far by 31.
		for (int i = 0; i < (int)f.vars.size(); i++) {
			if (!folded(f.vars[i]))
				continue;
			const rtype &t = f.vars[i].t;
			std::string ok = label(), next = label(), x = n(i), xi = n(f.xi);
			free_(n(f.ke));
			line("UnaryOp is_exception " + n(f.ke) + " 0x10 " + x);
			line("Jmp_False " + n(f.ke) + " " + ok + " " + ok);
			free_(xi);
			// Computes 1000 * class + type. f1 takes the product and f2 the sum, so that no
			// instruction writes a variable it reads, and the result is then moved to xi.
			if (p.strict_only || f.vars[i].probe) {
				line("UnaryOp exception_class " + xi + " 0x10 " + x);
				free_(n(f.f1));
				line("BinaryConstOp multiply " + n(f.f1) + " 0 " + xi + " int(1000)");
				free_(xi);
				line("UnaryOp exception_type " + xi + " 0x10 " + x);
				free_(n(f.f2));
				line("BinaryOp add " + n(f.f2) + " 0 " + n(f.f1) + " 0 " + xi);
				free_(xi);
				line("Copy " + xi + " 1 " + n(f.f2));
			} else {
				line("Load_Const " + xi + " int(999)");
			}
			line("Jmp " + next);
			line("Label " + ok + " 0");
			free_(xi);
			// A boolean is turned into 1 or 0 by a jump. It cannot be an exception here, since
			// that case went to the branch above.
			if (t.k == K_BOOL) {
				std::string no = label(), done = label();
				line("Jmp_False " + x + " " + no + " " + no);
				line("Load_Const " + xi + " int(1)");
				line("Jmp " + done);
				line("Label " + no + " 0");
				line("Load_Const " + xi + " int(0)");
				line("Label " + done + " 0");
			} else if (t == T_INT) {
				line("Copy " + xi + " 0 " + x);
			} else if (t.k == K_REAL) {
				// ry is the value times 65536. Multiplying it by 0 gives a NaN if ry is infinite
				// and a zero otherwise, so is_exception on rz detects overflow without a compare.
				// An x that is NaN itself was sorted out earlier.
				std::string ry = n(f.rfold.at(t.bits).first), rz = n(f.rfold.at(t.bits).second), fin = label();
				free_(ry);
				line("BinaryConstOp multiply " + ry + " 0 " + x + " " + real_text(t.bits, 65536));
				free_(rz);
				line("BinaryConstOp multiply " + rz + " 0 " + ry + " " + real_text(t.bits, 0));
				free_(n(f.ke));
				line("UnaryOp is_exception " + n(f.ke) + " 0x10 " + rz);
				line("Jmp_False " + n(f.ke) + " " + fin + " " + fin);
				line("Load_Const " + xi + " int(1018)");
				line("Jmp " + next);
				line("Label " + fin + " 0");
				line("UnaryOp to_int " + xi + " 0 " + ry);
			} else {
				line("UnaryOp to_int " + xi + " 0 " + x);
			}
			line("Label " + next + " 0");
			// The shared end of all branches: xi holds the number for this variable by now, and
			// acc becomes (acc * 31 + xi) modulo 1000000007.
			free_(n(f.f1));
			line("BinaryConstOp multiply " + n(f.f1) + " 0 " + n(f.acc) + " int(31)");
			free_(n(f.f2));
			line("BinaryOp add " + n(f.f2) + " 0 " + n(f.f1) + " 0 " + xi);
			free_(n(f.acc));
			line("BinaryConstOp modulo " + n(f.acc) + " 0 " + n(f.f2) + " int(1000000007)");
		}
	}

public:
	emitter(const program &p_, const func &f_, const std::string &m, std::string &out) : p(p_), f(f_), module(m), o(out) {}

	void emit()
	{
		o += "function " + f.name + "\n";
		// Types have to be declared before the variables that use them. The records they refer to,
		// q and a number or qo, are written to the same module by records_text.
		for (const auto &lt : f.local_types) {
			std::string rec = "fn(\"" + module + "\", q" + (lt.kind == 2 ? std::string("o") : std::to_string(lt.rec)) + ")";
			if (lt.kind == 0) {
				o += "  type " + lt.name + " record " + rec + "\n";
			} else if (lt.kind == 2) {
				o += "  type " + lt.name + " option " + rec + " 8\n";
			} else {
				const recdef &d = p.recs[lt.rec];
				o += "  type " + lt.name + " flat_record RT" + std::to_string(lt.rec);
				// The loop goes one step past the last field, so that an elided entry at the very
				// end is written too.
				for (size_t i = 0; i <= d.fields.size(); i++) {
					if ((int)i == d.elided)
						o += " int32";
					if (i < d.fields.size())
						o += " " + type_name(d.fields[i]);
				}
				o += "\n";
			}
		}
		// Declaration order is index order, with the arguments first, as the Args line below
		// needs.
		for (int i = 0; i < (int)f.vars.size(); i++)
			o += std::string(i < f.nargs ? "  arg " : "  var ") + f.vars[i].name + " " +
			     (f.vars[i].tname.empty() ? type_name(f.vars[i].t) : f.vars[i].tname) + "\n";
		std::string args;
		for (int i = 0; i < f.nargs; i++)
			args += " " + f.vars[i].name;
		line("Args" + args);
		for (auto &in : f.inits)
			line("Load_Const " + n(in.v) + " " + (f.vars[in.v].t.k == K_REAL ? real_text(f.vars[in.v].t.bits, in.r) : cst(in.z)));
		if (f.depth >= 0)
			line("BinaryConstOp and " + n(f.depth) + " 0 " + n(0) + " int(" + std::to_string(f.dmask) + ")");
		block(f.body);
		fold();
		// Everything is freed at the end, internal variables included; just the accumulator is
		// kept, as Return hands it over with flag 1.
		for (int i = 0; i < (int)f.vars.size(); i++)
			if (i != f.acc)
				free_(n(i));
		line("Return 1 " + n(f.acc));
		o += "end\n";
	}
};

// Value function k of a program.
std::string vfunc_text(const program &p, size_t k)
{
	const vfunc &g = p.vfns[k];
	std::string t = type_name(g.t);
	// A constant's text depends on the type of the function: a real literal from r1 or r2, or an
	// integer in its stored form from c1 or c2.
	auto cst = [&](const Z &z, long double r) { return g.t.k == K_REAL ? real_text(g.t.bits, r) : "int(" + z.str() + ")"; };
	std::string o = "function g" + std::to_string(k) + "\n  arg a int\n  var x " + t + "\n";
	if (g.op >= 0)
		o += "  var y " + t + "\n  var z " + t + "\n";
	o += "  Args a\n";
	// The argument is not used otherwise, but where unwanted work is not allowed it still has to
	// be evaluated before it is freed.
	if (p.eval_before_free)
		o += "  Eval a\n";
	o += "  Free a\n  Load_Const x " + cst(g.c1, g.r1) + "\n";
	if (g.op < 0)
		return o + "  Return 1 x\nend\n";
	return o + "  Load_Const y " + cst(g.c2, g.r2) + "\n  BinaryOp " + op_name(g.op) +
	       " z 0 x 0 y\n  Free x\n  Free y\n  Return 1 z\nend\n";
}

/* ---------------------------------------------------------------------- */
/* Whole programs.                                                         */
/* ---------------------------------------------------------------------- */

// The program of a seed; a variant whose values would grow too large is
// replaced by the next variant of the same seed.
program make_program(uint64_t seed, const gen_limits &lim)
{
	// The loop ends with the first variant whose model run stays within the limits on steps and
	// size. The variant goes into the random seed but not into p.seed, so names and tags depend on
	// the seed alone. The computed output is dropped here; the run just serves as the check.
	for (uint64_t variant = 0;; variant++) {
		program p;
		p.seed = seed;
		rng r(seed * 1000003 + variant);
		generator(r, p, lim).make();
		try {
			expected_output(p, "");
			return p;
		} catch (const too_big &) {
		}
	}
}

// Programs put into one text need different seeds, or two modules would have the same name.
std::string module_name(const program &p) { return "r" + std::to_string(p.seed); }
std::string seed_tag(const program &p) { return "s" + std::to_string(p.seed); }

// The helpers of module "start": decimal digits, signed decimal, the two ways
// of showing a result, writing and the program's result.
std::string helpers_text()
{
	// sdec adds the sign that the digit routine does not handle. shownum prints the same two
	// numbers as show, the remainder modulo 1000000007 and the low 32 bits. show_kinds and
	// show_plain correspond to show with kinds true and false. A change to the format has to be
	// made in both places.
	return std::string(cg_vasm_decimal) + R"(
function sdec
  arg v int
  var k bool
  var n int
  var d unknown
  var s unknown
  var r unknown
  Args v
  BinaryConstOp less k 0 v int(0)
  Jmp_False k @pos @pos
  Free k
  UnaryOp neg n 0 v
  Free v
  Call 2 1 1 fn("start", decimal) 1 n d
  Array_String s "-"
  Array_Append r 1 s 1 d
  Return 1 r
  Label @pos 0
  Free k
  Call 2 1 1 fn("start", decimal) 1 v d
  Return 1 d
end

function shownum
  arg x int
  var m int
  var mask int
  var lo int
  var sm unknown
  var sl unknown
  var sp unknown
  var r1 unknown
  var r2 unknown
  Args x
  BinaryConstOp modulo m 0 x int(1000000007)
  Load_Const mask int(4294967295)
  BinaryOp and lo 0 x 0 mask
  Free x
  Free mask
  Call 2 1 1 fn("start", sdec) 1 m sm
  Call 2 1 1 fn("start", sdec) 1 lo sl
  Array_String sp " "
  Array_Append r1 1 sm 1 sp
  Array_Append r2 1 r1 1 sl
  Return 1 r2
end

function show_kinds
  arg x int
  var k bool
  var c int
  var t int
  var sc unknown
  var st unknown
  var e unknown
  var dot unknown
  var r1 unknown
  var r2 unknown
  var r3 unknown
  Args x
  UnaryOp is_exception k 0x10 x
  Jmp_False k @num @num
  Free k
  UnaryOp exception_class c 0x10 x
  UnaryOp exception_type t 0x10 x
  Free x
  Call 2 1 1 fn("start", sdec) 1 c sc
  Call 2 1 1 fn("start", sdec) 1 t st
  Array_String e "E"
  Array_String dot "."
  Array_Append r1 1 e 1 sc
  Array_Append r2 1 r1 1 dot
  Array_Append r3 1 r2 1 st
  Return 1 r3
  Label @num 0
  Free k
  Call 2 1 1 fn("start", shownum) 1 x r1
  Return 1 r1
end

function show_plain
  arg x int
  var k bool
  var e unknown
  var r1 unknown
  Args x
  UnaryOp is_exception k 0x10 x
  Jmp_False k @num @num
  Free k
  Free x
  Array_String e "E"
  Return 1 e
  Label @num 0
  Free k
  Call 2 1 1 fn("start", shownum) 1 x r1
  Return 1 r1
end

)" + std::string(cg_vasm_write_all) + cg_vasm_result;
}

// The record definitions of a program: q<k> for each, and qo (one field) that
// flat option types name.
std::string records_text(const program &p)
{
	std::string o = "record qo\n  var e0 int32\n  Record_Entry e0 -1 0\nend\n";
	for (size_t k = 0; k < p.recs.size(); k++) {
		const recdef &d = p.recs[k];
		std::string vars, entries;
		int e = 0;
		// Entries are numbered in one sequence, whether they have storage or not. Fields {int8,
		// bool} with the elided position 1 give e0 int8, g1 int32 elided and e2 bool, which is
		// what the emitter's entry numbers and the flat_record line expect.
		for (size_t i = 0; i <= d.fields.size(); i++) {
			if ((int)i == d.elided) {
				vars += "  var g" + std::to_string(e) + " int32 elided\n";
				entries += "  Record_Entry g" + std::to_string(e) + " -1 " + std::to_string(e) + "\n";
				e++;
			}
			if (i < d.fields.size()) {
				vars += "  var e" + std::to_string(e) + " " + type_name(d.fields[i]) + "\n";
				entries += "  Record_Entry e" + std::to_string(e) + " -1 " + std::to_string(e) + "\n";
				e++;
			}
		}
		o += "record q" + std::to_string(k) + "\n" + vars + entries + "end\n";
	}
	return o;
}

// The text of a run of several programs: main calls every call site of
// every program `warm` times, discarding the results (so that functions are
// compiled by the time it matters), then once more, and writes all lines at
// the end. It then waits for sparks whose results nobody wants, as the
// language's library does before a program ends.
// The constant main passes as argument i of a call site.
static std::string arg_text(const program &p, const call_site &c, size_t i)
{
	// The type is that of the callee's parameter, and it decides whether args or rargs holds the
	// constant.
	const rtype &t = p.fns[c.fn].vars[i].t;
	return t.k == K_REAL ? real_text(t.bits, c.rargs[i]) : "int(" + c.args[i].str() + ")";
}

std::string programs_text(const std::vector<const program *> &ps, unsigned warm)
{
	std::string o = "module \"start\"\nfunction main\n";
	std::string vars = "  var w0 int32\n  var w1 int32\n  var w2 int32\n  var w3 int32\n  var hn int\n  var h unknown\n"
			   "  var out unknown\n  var res unknown\n  var wc int32\n  var wk bool\n";
	// Declarations and code grow side by side in two strings, because each call site adds to both
	// while all declarations have to come first in the text.
	std::string code = "  Args\n  Array_String out \"\"\n";
	int k = 0;
	// A count-down loop around all call sites; with warm at 0 it is left at once. Arguments are
	// loaded again in each round, because the calls take them over with flag 1.
	code += "  Load_Const wc int(" + std::to_string(warm) + ")\n  Label @warm 0\n  BinaryConstOp greater wk 0 wc int(0)\n"
		"  Jmp_False wk @warmed @warmed\n  BinaryConstOp subtract wc 0 wc int(1)\n";
	for (const program *p : ps) {
		for (const call_site &c : p->calls) {
			std::string id = std::to_string(k++);
			std::string args;
			for (size_t i = 0; i < c.args.size(); i++) {
				std::string a = "wa" + id + "_" + std::to_string(i);
				vars += "  var " + a + " " + type_name(p->fns[c.fn].vars[i].t) + "\n";
				code += "  Load_Const " + a + " " + arg_text(*p, c, i) + "\n";
				args += " 1 " + a;
			}
			vars += "  var wr" + id + " int\n";
			code += "  Call 2 1 " + std::to_string(c.args.size()) + " fn(\"" + module_name(*p) + "\", f" + std::to_string(c.fn) +
				")" + args + " wr" + id + "\n  Free wr" + id + "\n";
		}
	}
	code += "  Jmp @warm\n  Label @warmed 0\n";
	// Numbering starts again for the second pass over the same call sites. The names do not clash,
	// since the warm-up variables start with "wa" and "wr".
	k = 0;
	for (const program *p : ps) {
		for (const call_site &c : p->calls) {
			std::string id = std::to_string(k++);
			std::string args;
			for (size_t i = 0; i < c.args.size(); i++) {
				std::string a = "c" + id + "_" + std::to_string(i);
				vars += "  var " + a + " " + type_name(p->fns[c.fn].vars[i].t) + "\n";
				code += "  Load_Const " + a + " " + arg_text(*p, c, i) + "\n";
				args += " 1 " + a;
			}
			for (const char *v : {"r", "s", "pre", "l1", "l2", "nl", "t"})
				vars += std::string("  var ") + v + id + (v[0] == 'r' ? " int\n" : " unknown\n");
			code += "  Call 2 1 " + std::to_string(c.args.size()) + " fn(\"" + module_name(*p) + "\", f" + std::to_string(c.fn) +
				")" + args + " r" + id + "\n";
			// The choice of helper has to agree with the kinds argument that expected_output
			// passes to show.
			code += std::string("  Call 2 1 1 fn(\"start\", ") + (p->strict_only ? "show_kinds" : "show_plain") + ") 1 r" + id +
				" s" + id + "\n";
			// The line is put together as tag, function name, value and newline, exactly as
			// expected_output builds it.
			code += "  Array_String pre" + id + " \"" + seed_tag(*p) + " f" + std::to_string(c.fn) + " \"\n";
			code += "  Array_String nl" + id + " \"\\n\"\n";
			code += "  Array_Append l1" + id + " 1 pre" + id + " 1 s" + id + "\n";
			code += "  Array_Append l2" + id + " 1 l1" + id + " 1 nl" + id + "\n";
			// The text so far and the new line are joined into a new variable, which is then moved
			// back to out. The output of all programs is thus written in one go after the last
			// call.
			code += "  Array_Append t" + id + " 1 out 1 l2" + id + "\n";
			code += "  Copy out 1 t" + id + "\n";
		}
	}
	code += "  Load_Const w0 \"\"\n  Load_Const hn int(1)\n  Io 5 2 2 0 w1 h w0 hn\n";
	code += "  Call 2 1 3 fn(\"start\", write_all) 1 w1 1 h 1 out w2\n";
	code += "  Io 58 1 1 0 w3 w2\n  Call 2 1 1 fn(\"start\", result) 1 w3 res\n  Return 1 res\nend\n";
	o += vars + code + helpers_text();
	// Each program becomes a module of its own with its functions, value functions and records.
	// The modules follow "start", whose main refers to them by name.
	for (const program *p : ps) {
		o += "\nmodule \"" + module_name(*p) + "\"\n";
		for (const func &f : p->fns)
			emitter(*p, f, module_name(*p), o).emit();
		for (size_t k = 0; k < p->vfns.size(); k++)
			o += vfunc_text(*p, k);
		o += records_text(*p);
	}
	return o;
}

std::string programs_expected(const std::vector<const program *> &ps)
{
	// Takes the programs in the order in which main calls them, so the result can be compared with
	// the output as a whole.
	std::string e;
	for (const program *p : ps)
		e += expected_output(*p, seed_tag(*p));
	return e;
}

} // namespace rp
