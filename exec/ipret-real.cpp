// Handlers of the REAL family, and the real helper routines of the upcall
// vector, which compute exactly what the handlers compute.
//
// real32 and real64 are computed in SSE, so each operation rounds once in its
// own precision; real80 is computed on the x87 unit; real16 is widened to
// real32, computed there and rounded back.
#include "exec/ipret-real.h"

#include <cmath>
#include <cstring>

#include "base/util.h"
#include "data/data.h"
#include "data/mpint.h"
#include "data/type.h"
#include "exec/ipret-handler.h"
#include "exec/task.h"

namespace {

/* ---------------------------------------------------------------------- */
/* The four formats.                                                       */
/* ---------------------------------------------------------------------- */

// S: the value as stored; C: the type computed in; bytes: the slot bytes
// that move, copy and ldc take; value_bytes: the bytes a result writes.
template <unsigned K> struct real_t;

// real16 is stored as its bit pattern, since the arithmetic is done in float. 0x7c00 without the
// sign is infinity, and any greater pattern is a NaN.
template <> struct real_t<0> {
	typedef uint16_t S;
	typedef float C;
	static constexpr unsigned bytes = 2, value_bytes = 2;
	static C widen(S s) { return half_to_float(s); }
	static S narrow(C c) { return float_to_half(c); }
	static bool is_nan(S s) { return (s & 0x7fff) > 0x7c00; }
	// A quiet NaN with the sign bit set; the other formats build the same kind of NaN.
	static S default_nan() { return 0xfe00; }
};

template <> struct real_t<1> {
	typedef float S;
	typedef float C;
	static constexpr unsigned bytes = 4, value_bytes = 4;
	static C widen(S s) { return s; }
	static S narrow(C c) { return c; }
	static bool is_nan(S s) { return std::isnan(s); }
	static S default_nan()
	{
		// The bits are copied in with memcpy, as reading an integer through a float pointer would
		// break the aliasing rules.
		uint32_t bits = 0xffc00000U;
		S r;
		memcpy(&r, &bits, sizeof r);
		return r;
	}
};

template <> struct real_t<2> {
	typedef double S;
	typedef double C;
	static constexpr unsigned bytes = 8, value_bytes = 8;
	static C widen(S s) { return s; }
	static S narrow(C c) { return c; }
	static bool is_nan(S s) { return std::isnan(s); }
	static S default_nan()
	{
		uint64_t bits = 0xfff8000000000000ULL;
		S r;
		memcpy(&r, &bits, sizeof r);
		return r;
	}
};

// The x87 value has 10 bytes in a 12-byte object. Moves and constants carry all 12, while a
// computed result writes 10 and leaves the last two bytes of the destination as they were.
template <> struct real_t<3> {
	typedef long double S;
	typedef long double C;
	static constexpr unsigned bytes = 12, value_bytes = 10;
	static C widen(S s) { return s; }
	static S narrow(C c) { return c; }
	// An unordered self-comparison, so that every encoding the x87 unit
	// does not take as a number counts as a NaN.
	static bool is_nan(S s) { return s != s; }
	static S default_nan()
	{
		// In memory order: the significand's 8 bytes, low byte first, with its top two bits set;
		// then the sign and exponent, all ones; then two bytes of padding.
		unsigned char b[12] = {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff, 0, 0};
		S r;
		memcpy(&r, b, sizeof r);
		return r;
	}
};

// real80 counts on this size: its bytes constant and the array in default_nan are both 12 long. A
// platform with a 16-byte long double must not compile this.
static_assert(sizeof(long double) == 12);

// Goes through slot_load because a slot may be only 4-byte aligned, less than a double may ask
// for.
template <unsigned K>
inline typename real_t<K>::S real_load(const void *p)
{
	return slot_load<typename real_t<K>::S>(p);
}

// Copies value_bytes and not sizeof v, so that a real80 result does not write its padding. memcpy
// also needs no alignment of p.
template <unsigned K>
inline void real_store(void *p, typename real_t<K>::S v)
{
	memcpy(p, &v, real_t<K>::value_bytes);
}

/* ---------------------------------------------------------------------- */
/* The library functions, in the precision each format uses.              */
/* ---------------------------------------------------------------------- */

// real16 and real32 through the double function.
#define REAL_LIB_D(name) \
	template <unsigned K> inline typename real_t<K>::C lib_##name(typename real_t<K>::C x) \
	{ \
		if constexpr (K == 3) \
			return name##l(x); \
		else \
			return (typename real_t<K>::C)name((double)x); \
	}
// real16 and real32 through the float function.
#define REAL_LIB_F(name) \
	template <unsigned K> inline typename real_t<K>::C lib_##name(typename real_t<K>::C x) \
	{ \
		if constexpr (K == 3) \
			return name##l(x); \
		else if constexpr (K == 2) \
			return name(x); \
		else \
			return name##f(x); \
	}

// The macro chosen for a name decides how a real16 or real32 result is rounded: with _D it is
// computed in double and then rounded to float, with _F the float function gives it directly.
// Moving a name to the other macro can change last bits. rint follows the current rounding mode,
// by default to nearest with ties to even, so 2.5 gives 2.
REAL_LIB_F(cbrt)
REAL_LIB_D(sin) REAL_LIB_D(cos) REAL_LIB_D(tan)
REAL_LIB_D(asin) REAL_LIB_D(acos) REAL_LIB_D(atan)
REAL_LIB_D(sinh) REAL_LIB_D(cosh) REAL_LIB_D(tanh)
REAL_LIB_D(asinh) REAL_LIB_D(acosh) REAL_LIB_D(atanh)
REAL_LIB_F(exp2) REAL_LIB_D(exp) REAL_LIB_F(exp10)
REAL_LIB_F(log2) REAL_LIB_D(log) REAL_LIB_D(log10)
REAL_LIB_F(rint) REAL_LIB_D(floor) REAL_LIB_D(ceil) REAL_LIB_F(trunc)

template <unsigned K>
inline typename real_t<K>::C lib_fmod(typename real_t<K>::C x, typename real_t<K>::C y)
{
	// Widening to double is exact. The result takes the sign of x: -7 and 3 give -1. real_binary
	// deals with a zero y before coming here.
	if constexpr (K == 3)
		return fmodl(x, y);
	else
		return (typename real_t<K>::C)fmod((double)x, (double)y);
}

template <unsigned K>
inline typename real_t<K>::C lib_pow(typename real_t<K>::C x, typename real_t<K>::C y)
{
	if constexpr (K == 3)
		return powl(x, y);
	else
		return (typename real_t<K>::C)pow((double)x, (double)y);
}

// x is passed as C's first argument, the ordinate: x = 1, y = 0 gives half of pi.
template <unsigned K>
inline typename real_t<K>::C lib_atan2(typename real_t<K>::C x, typename real_t<K>::C y)
{
	if constexpr (K == 3)
		return atan2l(x, y);
	else
		return (typename real_t<K>::C)atan2((double)x, (double)y);
}

// The processor's square root; the library's only where that gives a NaN,
// so that the library's handling of negative arguments applies.
template <unsigned K>
inline typename real_t<K>::C lib_sqrt(typename real_t<K>::C x)
{
	typename real_t<K>::C r;
	if constexpr (K == 3) {
		// The operand and the result share the top of the x87 stack. The self-comparison is true
		// only for a NaN, so ordinary values make no library call.
		__asm__("fsqrt" : "=t"(r) : "0"(x));
		if (r != r)
			r = sqrtl(x);
	} else if constexpr (K == 2) {
		__asm__("sqrtsd %1, %0" : "=x"(r) : "x"(x));
		if (std::isnan(r))
			r = sqrt(x);
	} else {
		__asm__("sqrtss %1, %0" : "=x"(r) : "x"(x));
		if (std::isnan(r))
			r = (float)sqrt((double)x);
	}
	return r;
}

// x * 2^y: exact through ldexp when y is a 32-bit integer, else x * exp2(y).
template <unsigned K>
inline typename real_t<K>::C real_ldexp(typename real_t<K>::C x, typename real_t<K>::C y)
{
	if constexpr (K <= 1) {
		// The bounds are compared in single precision; 2^31 itself does
		// not convert to a 32-bit integer, so it takes exp2.
		if (y >= -2147483648.0f && y < 2147483648.0f) {
			// The range test has to come before the cast, since converting an out-of-range float
			// to int is undefined. A NaN fails the range test and reaches exp2f. For y = 0.5, n is
			// 0 and differs from y, so exp2f is used too.
			int32_t n = (int32_t)y;
			if ((float)n == y)
				return (float)ldexp((double)x, n);
		}
		return x * exp2f(y);
	} else if constexpr (K == 2) {
		// Unlike float, double holds 2^31 - 1 exactly, so the upper bound can be inclusive.
		if (y >= -2147483648.0 && y <= 2147483647.0) {
			int32_t n = (int32_t)y;
			if ((double)n == y)
				return ldexp(x, n);
		}
		return x * exp2(y);
	} else {
		if (y >= -2147483648.0L && y <= 2147483647.0L) {
			int32_t n = (int32_t)y;
			if ((long double)n == y)
				return ldexpl(x, n);
		}
		return x * exp2l(y);
	}
}

// frexp in the format's precision (real16 and real32 in double).
template <unsigned K>
inline typename real_t<K>::C lib_frexp(typename real_t<K>::C x, int *e)
{
	if constexpr (K == 3)
		return frexpl(x, e);
	else
		return (typename real_t<K>::C)frexp((double)x, e);
}

template <unsigned K>
inline typename real_t<K>::C real_fract(typename real_t<K>::C x)
{
	typedef typename real_t<K>::C C;
	// An infinity has no fraction; the answer is a zero with the sign of x.
	if (std::isinf(x))
		return x > 0 ? (C)0 : -(C)0;
	// The whole part ip is dropped. modf truncates towards zero, so the fraction keeps the sign of
	// x: -2.75 gives -0.75.
	C ip;
	if constexpr (K == 3)
		return modfl(x, &ip);
	else if constexpr (K == 2)
		return modf(x, &ip);
	else
		return modff(x, &ip);
}

// The exponent belongs to a fraction of 0.5 up to 1, as in C's frexp: 8 is 0.5 * 2^4 and gives 4.
// For a NaN or an infinity C leaves e unspecified, so e is not used: a NaN is returned as it is,
// an infinity gives 0. Zero gives 0.
template <unsigned K>
inline typename real_t<K>::C real_exponent(typename real_t<K>::C x)
{
	int e;
	typename real_t<K>::C f = lib_frexp<K>(x, &e);
	if (f != f)
		return f;
	if (std::isinf(f))
		return 0;
	return (typename real_t<K>::C)e;
}

// The neighbour of a real16 towards +infinity (up) or -infinity, found in
// real32 by adding ever larger steps to the fraction until the real16 changes.
uint16_t half_next(uint16_t h, bool up)
{
	if (real_t<0>::is_nan(h))
		return h;
	// Going inward from an infinity gives the largest finite value of that sign (0x7bff or
	// 0xfbff); going outward stays.
	if ((h & 0x7fff) == 0x7c00) {
		bool negative = h & 0x8000;
		if (up)
			return negative ? 0xfbff : h;
		return negative ? h : 0x7bff;
	}
	// Both zeros step to the smallest subnormal of the wanted sign. The loop below would be wrong
	// for them: its first step would already land on 2^-12, far beyond the neighbour.
	if (!(h & 0x7fff))
		return up ? 0x0001 : 0x8001;
	float f = half_to_float(h);
	int e;
	float m = frexpf(f, &e);
	// A real16 has 11 significant bits, so for a fraction m in 0.5 to 1 the spacing is 2^-11, and
	// the first step, 2^-12, is half of it. Below a power of two the spacing halves and that step
	// is exact: 1.0 downwards gives 1 - 2^-11, which is 0x3bff. Where the half step rounds back to
	// f, the next one is tried; subnormals, with fewer bits, may need several.
	for (int k = 12;; k--) {
		float step = ldexpf(1.0f, -k);
		float c = up ? m + step : m - step;
		c = ldexpf(c, e);
		uint16_t r = float_to_half(c);
		// The results are compared as floats. k = 0 bounds the loop whatever the rounding does.
		if (half_to_float(r) != f || k == 0)
			return r;
	}
}

// Works on the stored type: the neighbour of a widened real16 in float would round back to the
// same real16. The nextafter functions return a NaN for a NaN, as half_next does.
template <unsigned K>
inline typename real_t<K>::S real_next(typename real_t<K>::S x, bool up)
{
	if constexpr (K == 0)
		return half_next(x, up);
	else if constexpr (K == 1)
		return nextafterf(x, up ? INFINITY : -INFINITY);
	else if constexpr (K == 2)
		return nextafter(x, up ? (double)INFINITY : -(double)INFINITY);
	else
		return nextafterl(x, up ? (long double)INFINITY : -(long double)INFINITY);
}

// fma, fms, fnma and fnms compute x * y + z in extended precision, not fused,
// and round once to the type.
template <unsigned K>
inline typename real_t<K>::C real_fma(typename real_t<K>::C x, typename real_t<K>::C y, typename real_t<K>::C z)
{
	// The product of two real32 needs at most 48 bits and is exact here. That of two real64 may
	// need 106 and is rounded to the 64 bits of long double before z is added, so the result can
	// differ from a fused one.
	return (typename real_t<K>::C)((long double)x * (long double)y + (long double)z);
}

/* ---------------------------------------------------------------------- */
/* Operations by block offset.                                             */
/* ---------------------------------------------------------------------- */

enum : unsigned {
	R_add = OPCODE_REAL_OP_add,
	R_subtract = OPCODE_REAL_OP_subtract,
	R_multiply = OPCODE_REAL_OP_multiply,
	R_divide = OPCODE_REAL_OP_divide,
	R_modulo = OPCODE_REAL_OP_modulo,
	R_power = OPCODE_REAL_OP_power,
	R_ldexp = OPCODE_REAL_OP_ldexp,
	R_atan2 = OPCODE_REAL_OP_atan2,
	R_equal = OPCODE_REAL_OP_equal,
	R_not_equal = OPCODE_REAL_OP_not_equal,
	R_less = OPCODE_REAL_OP_less,
	R_less_equal = OPCODE_REAL_OP_less_equal,
	R_greater = OPCODE_REAL_OP_greater,
	R_greater_equal = OPCODE_REAL_OP_greater_equal,
};

constexpr bool is_compare(unsigned op)
{
	// Relies on the six comparisons having consecutive numbers, from equal to greater_equal.
	return op >= R_equal && op <= R_greater_equal;
}

// Operations for which a NaN operand leaves the fast path.
constexpr bool nan_leaves(unsigned op)
{
	// C's pow gives 1 for pow(NaN, 0) and pow(1, NaN), and a comparison can only answer true or
	// false, so computing on would lose the NaN. The other binary operations simply pass it on.
	return op == R_power || op == R_ldexp || is_compare(op);
}

template <unsigned K, unsigned OP>
inline typename real_t<K>::S real_binary(typename real_t<K>::S xs, typename real_t<K>::S ys)
{
	typedef real_t<K> R;
	typename R::C x = R::widen(xs), y = R::widen(ys);
	if constexpr (OP == R_add)
		return R::narrow(x + y);
	else if constexpr (OP == R_subtract)
		return R::narrow(x - y);
	else if constexpr (OP == R_multiply)
		return R::narrow(x * y);
	else if constexpr (OP == R_divide)
		return R::narrow(x / y);
	else if constexpr (OP == R_modulo) {
		// Holds for both zeros. The result is the format's fixed NaN, so its sign and bits do not
		// depend on fmod.
		if (y == 0)
			return R::default_nan();
		return R::narrow(lib_fmod<K>(x, y));
	} else if constexpr (OP == R_power)
		return R::narrow(lib_pow<K>(x, y));
	else if constexpr (OP == R_ldexp)
		return R::narrow(real_ldexp<K>(x, y));
	else if constexpr (OP == R_atan2)
		return R::narrow(lib_atan2<K>(x, y));
	else
		static_assert(OP == R_add, "not a binary operation");
}

// Callers sort out NaNs first, so these plain comparisons see numbers or infinities. The two zeros
// compare equal.
template <unsigned K, unsigned OP>
inline bool real_compare(typename real_t<K>::S xs, typename real_t<K>::S ys)
{
	typedef real_t<K> R;
	typename R::C x = R::widen(xs), y = R::widen(ys);
	if constexpr (OP == R_equal)
		return x == y;
	else if constexpr (OP == R_not_equal)
		return x != y;
	else if constexpr (OP == R_less)
		return x < y;
	else if constexpr (OP == R_less_equal)
		return x <= y;
	else if constexpr (OP == R_greater)
		return x > y;
	else
		return x >= y;
}

template <unsigned K, unsigned OP>
inline typename real_t<K>::S real_unary(typename real_t<K>::S xs)
{
	typedef real_t<K> R;
	// real16 is an integer here, so its sign bit is flipped directly; -xs would negate the bit
	// pattern as a number.
	if constexpr (OP == OPCODE_REAL_OP_neg) {
		if constexpr (K == 0)
			return xs ^ 0x8000;
		else
			return -xs;
	} else if constexpr (OP == OPCODE_REAL_OP_next_number) {
		return real_next<K>(xs, true);
	} else if constexpr (OP == OPCODE_REAL_OP_prev_number) {
		return real_next<K>(xs, false);
	} else {
		typename R::C x = R::widen(xs);
// Each use adds a test that is settled at compile time, so one instance keeps just its own return.
// The name must be both an opcode suffix and a lib_ function; round is written out below because
// its function is lib_rint.
#define REAL_UNARY_LIB_(name) \
		if constexpr (OP == OPCODE_REAL_OP_##name) \
			return R::narrow(lib_##name<K>(x));
		REAL_UNARY_LIB_(sqrt) REAL_UNARY_LIB_(cbrt)
		REAL_UNARY_LIB_(sin) REAL_UNARY_LIB_(cos) REAL_UNARY_LIB_(tan)
		REAL_UNARY_LIB_(asin) REAL_UNARY_LIB_(acos) REAL_UNARY_LIB_(atan)
		REAL_UNARY_LIB_(sinh) REAL_UNARY_LIB_(cosh) REAL_UNARY_LIB_(tanh)
		REAL_UNARY_LIB_(asinh) REAL_UNARY_LIB_(acosh) REAL_UNARY_LIB_(atanh)
		REAL_UNARY_LIB_(exp2) REAL_UNARY_LIB_(exp) REAL_UNARY_LIB_(exp10)
		REAL_UNARY_LIB_(log2) REAL_UNARY_LIB_(log) REAL_UNARY_LIB_(log10)
		REAL_UNARY_LIB_(floor) REAL_UNARY_LIB_(ceil) REAL_UNARY_LIB_(trunc)
#undef REAL_UNARY_LIB_
		if constexpr (OP == OPCODE_REAL_OP_round)
			return R::narrow(lib_rint<K>(x));
		if constexpr (OP == OPCODE_REAL_OP_fract)
			return R::narrow(real_fract<K>(x));
		if constexpr (OP == OPCODE_REAL_OP_mantissa) {
			// Only the fraction is kept. 8 gives 0.5, and real_exponent gives the matching 4.
			int e;
			return R::narrow(lib_frexp<K>(x, &e));
		}
		if constexpr (OP == OPCODE_REAL_OP_exponent)
			return R::narrow(real_exponent<K>(x));
	}
}

// Conversion of a real of format K to format J.
template <unsigned K, unsigned J>
inline typename real_t<J>::S real_convert(typename real_t<K>::S xs)
{
	// Widening is exact. To real16 everything goes through float, so a real64 or real80 is rounded
	// twice, first to float and then to half.
	typename real_t<K>::C x = real_t<K>::widen(xs);
	if constexpr (J == 0)
		return float_to_half((float)x);
	else
		return (typename real_t<J>::S)x;
}

// An int32 fits real64 and real80 exactly. For real32, values beyond 2^24 may be rounded: 16777217
// becomes 16777216. real16 rounds through float.
template <unsigned K>
inline typename real_t<K>::S real_from_int(int32_t i)
{
	if constexpr (K == 0)
		return float_to_half((float)i);
	else
		return (typename real_t<K>::S)i;
}

// The fast-path range of to_int, bounds excluded: the value truncates into a
// flat int.
template <unsigned K>
inline bool real_to_int_fits(typename real_t<K>::C v)
{
	// float cannot hold 2^31 - 1, so the bound is 2^31; the greatest float below it is 2147483520.
	// A NaN fails both comparisons and so does not fit. Values on an excluded bound take the
	// longint path in op_unary.
	if constexpr (K <= 1)
		return v > -2147483648.0f && v < 2147483648.0f;
	else
		return v > (typename real_t<K>::C)-2147483648.0 && v < (typename real_t<K>::C)2147483647.0;
}

template <unsigned K, unsigned OP>
inline typename real_t<K>::S real_ternary(typename real_t<K>::S xs, typename real_t<K>::S ys, typename real_t<K>::S zs)
{
	typedef real_t<K> R;
	typename R::C x = R::widen(xs), y = R::widen(ys), z = R::widen(zs);
	// The variants differ only in signs, and flipping a sign is exact. For x = 2, y = 3, z = 1:
	// fma 7, fms 5, fnma -5, fnms -7.
	if constexpr (OP == OPCODE_REAL_OP_fms)
		z = -z;
	else if constexpr (OP == OPCODE_REAL_OP_fnma)
		x = -x;
	else if constexpr (OP == OPCODE_REAL_OP_fnms) {
		x = -x;
		z = -z;
	}
	return R::narrow(real_fma<K>(x, y, z));
}

/* ---------------------------------------------------------------------- */
/* Handlers.                                                               */
/* ---------------------------------------------------------------------- */

inline const unsigned char *function_constant(frame_s *fp, uint32_t offset)
{
	// The offset counts bytes from the start of the running frame's function object, so the
	// constant is read in place.
	return (const unsigned char *)frame_get_function(fp) + offset;
}

// The constant operand as the slow paths take it.
inline int32_t constant_marker(uint32_t offset)
{
	// The sum is formed unsigned so that it wraps: offset 16 becomes 0xC0000010, a negative
	// number. Offsets must stay below 0x3FFFFFFF, which would become -1, the sign for no operand.
	return (int32_t)(offset + 0xC0000000U);
}

// The slow paths are reached by tail calls from the handlers, so that the
// fast paths need no stack frame of their own.
template <unsigned M, bool CONST>
[[gnu::noinline, gnu::cold]] const code_t *slow_binary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	// ip[0] is the opcode and the operands follow it, a pair taking pair_words code words in
	// encoding M. The slow handlers decode again from ip, so the fast path has nothing to hand
	// over but regs and ip.
	uint32_t src1 = A::pair_x(ip + 1), src2 = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words), flags = A::pair_y(ip + 1 + A::pair_words);
	// The marker tells the slow path that src2 is a constant and not a slot; the -1 stands for the
	// unused third source.
	void *r = ipret_slow.fixed_operator(regs->fp, ip, (int32_t)src1, CONST ? constant_marker(src2) : (int32_t)src2, -1, dst, flags);
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_PP(0), M));
}

// Unary operations: CONVERT for the conversions.
template <unsigned M, bool CONVERT>
[[gnu::noinline, gnu::cold]] const code_t *slow_unary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1), flags = A::single(ip + 1 + A::pair_words);
	// Both calls take the same decoded operands; the conversions have their own slow path because
	// source and result differ in type. fixed_operator gets -1 for the two missing sources.
	void *r;
	if constexpr (CONVERT)
		r = ipret_slow.convert(regs->fp, ip, src, dst, flags);
	else
		r = ipret_slow.fixed_operator(regs->fp, ip, (int32_t)src, -1, -1, dst, flags);
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_PS(0), M));
}

template <unsigned M>
[[gnu::noinline, gnu::cold]] const code_t *slow_ternary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	// The destination is the second half of the second pair, and the flags word follows alone.
	void *r = ipret_slow.fixed_operator(regs->fp, ip, (int32_t)A::pair_x(ip + 1), (int32_t)A::pair_y(ip + 1),
					 (int32_t)A::pair_x(ip + 1 + A::pair_words), A::pair_y(ip + 1 + A::pair_words),
					 A::single(ip + 1 + 2 * A::pair_words));
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_PPS(0), M));
}

template <unsigned M>
[[gnu::noinline, gnu::cold]] const code_t *slow_cmp_select(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	// The same layout as the ternary operations, but the last single operand is the destination
	// and there are no flags to pass.
	void *r = ipret_slow.cmp_select_flat(regs->fp, ip, A::pair_x(ip + 1), A::pair_y(ip + 1), A::pair_x(ip + 1 + A::pair_words),
					  A::pair_y(ip + 1 + A::pair_words), A::single(ip + 1 + 2 * A::pair_words));
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_PPS(0), M));
}

// Binary operations and compares, (src1, src2) (dst, flags); with CONST, src2
// is the byte offset of a constant in the function object.
template <unsigned M, unsigned K, unsigned OP, bool CONST>
const code_t *op_binary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	typedef real_t<K> R;
	constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PP(0), M);
	frame_s *fp = regs->fp;
	uint32_t src1 = A::pair_x(ip + 1), src2 = A::pair_y(ip + 1);
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words);
	// A set flag means that the slot holds a pointer and not flat bytes. A constant src2 is an
	// offset, so testing it as a slot would read an unrelated flag; hence the CONST check.
	if (__builtin_expect(frame_test_flag(fp, src1), 0) || (!CONST && __builtin_expect(frame_test_flag(fp, src2), 0)))
		goto slow;
	{
		// Both operands are copied out before the store, so dst may be one of the source slots.
		typename R::S x = real_load<K>(frame_var(fp, src1));
		typename R::S y = CONST ? real_load<K>(function_constant(fp, src2)) : real_load<K>(frame_var(fp, src2));
		if constexpr (nan_leaves(OP)) {
			// Leaves before dst is written, so the slow path still finds its operands in the
			// slots.
			if (__builtin_expect(R::is_nan(x), 0) || __builtin_expect(R::is_nan(y), 0))
				goto slow;
		}
		// A comparison writes one byte, 0 or 1. In neither case is the flag of dst touched, so it
		// must already be clear for the slot to read as flat.
		if constexpr (is_compare(OP))
			*frame_var(fp, dst) = real_compare<K, OP>(x, y);
		else
			real_store<K>(frame_var(fp, dst), real_binary<K, OP>(x, y));
		return ip + len;
	}
slow:
	return slow_binary<M, CONST>(regs, ip);
}

// Unary operations, (src, dst) [flags].
template <unsigned M, unsigned K, unsigned OP>
const code_t *op_unary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	typedef real_t<K> R;
	constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PS(0), M);
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	// The third template argument is true for the conversions, that is for anything but neg,
	// is_exception and the run from sqrt to prev_number. It relies on that run holding no
	// conversion.
	if (__builtin_expect(frame_test_flag(fp, src), 0))
		return slow_unary<M, !(OP == OPCODE_REAL_OP_neg || OP == OPCODE_REAL_OP_is_exception ||
				       (OP >= OPCODE_REAL_OP_sqrt && OP <= OPCODE_REAL_OP_prev_number))>(regs, ip);
	// The source slot holds an int32 here, so it must not be read as a real.
	if constexpr (OP == OPCODE_REAL_OP_from_int) {
		int32_t i;
		memcpy(&i, frame_var(fp, src), sizeof i);
		real_store<K>(frame_var(fp, dst), real_from_int<K>(i));
		return ip + len;
	} else {
		typename R::S x = real_load<K>(frame_var(fp, src));
		if constexpr (OP == OPCODE_REAL_OP_is_exception) {
			*frame_var(fp, dst) = R::is_nan(x);
		} else if constexpr (OP == OPCODE_REAL_OP_to_int) {
			// The cast truncates towards zero, -2.7 to -2. What does not fit, a NaN included,
			// becomes a longint or an error in dst instead.
			typename R::C v = R::widen(x);
			if (__builtin_expect(real_to_int_fits<K>(v), 1)) {
				int32_t i = (int32_t)v;
				memcpy(frame_var(fp, dst), &i, sizeof i);
			} else {
				*frame_pointer(fp, dst) = u_convert_real_to_mpint(fp, src, type_get_real(K));
				// Marks dst as holding a pointer; without this, later reads would take the pointer
				// for the bytes of an int.
				frame_set_flag(fp, dst);
			}
		} else if constexpr (OP == OPCODE_REAL_OP_to_real16_t) {
			// The store is given the target format and not K, so that exactly the bytes of the
			// target type are written.
			real_store<0>(frame_var(fp, dst), real_convert<K, 0>(x));
		} else if constexpr (OP == OPCODE_REAL_OP_to_real32_t) {
			real_store<1>(frame_var(fp, dst), real_convert<K, 1>(x));
		} else if constexpr (OP == OPCODE_REAL_OP_to_real64_t) {
			real_store<2>(frame_var(fp, dst), real_convert<K, 2>(x));
		} else if constexpr (OP == OPCODE_REAL_OP_to_real80_t) {
			real_store<3>(frame_var(fp, dst), real_convert<K, 3>(x));
		} else {
			real_store<K>(frame_var(fp, dst), real_unary<K, OP>(x));
		}
		return ip + len;
	}
}

// fma, fms, fnma, fnms: (src1, src2) (src3, dst) [flags].
template <unsigned M, unsigned K, unsigned OP>
const code_t *op_ternary(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PPS(0), M);
	frame_s *fp = regs->fp;
	uint32_t src1 = A::pair_x(ip + 1), src2 = A::pair_y(ip + 1);
	uint32_t src3 = A::pair_x(ip + 1 + A::pair_words), dst = A::pair_y(ip + 1 + A::pair_words);
	// The flags are joined with | so that one branch covers all three. NaN operands stay on the
	// fast path and come out as a NaN.
	if (__builtin_expect(frame_test_flag(fp, src1) | frame_test_flag(fp, src2) | frame_test_flag(fp, src3), 0))
		return slow_ternary<M>(regs, ip);
	real_store<K>(frame_var(fp, dst),
		      real_ternary<K, OP>(real_load<K>(frame_var(fp, src1)), real_load<K>(frame_var(fp, src2)),
					  real_load<K>(frame_var(fp, src3))));
	return ip + len;
}

// move and copy, (src, dst): the type's bytes, or the pointer with its
// reference (moved, or a new one for copy).
template <unsigned M, unsigned K, bool COPY>
const code_t *op_move(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	if (__builtin_expect(frame_test_flag(fp, src), 0)) {
		pointer_t p = *frame_pointer(fp, src);
		// A copy leaves two slots with the pointer, so it takes a second reference first. A move
		// hands over the one reference: clearing the flag of src keeps it from being counted
		// twice.
		if constexpr (COPY)
			pointer_reference_owned(p);
		else
			frame_clear_flag(fp, src);
		*frame_pointer(fp, dst) = p;
		frame_set_flag(fp, dst);
	} else {
		// Raw bytes are moved without a conversion, so NaN patterns survive, and for real80 the
		// padding goes along.
		memcpy(frame_var(fp, dst), frame_var(fp, src), real_t<K>::bytes);
	}
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

// ldc (dst, offset): the constant at that byte offset of the function object.
template <unsigned M, unsigned K>
const code_t *op_ldc(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	frame_s *fp = regs->fp;
	uint32_t dst = A::pair_x(ip + 1), offset = A::pair_y(ip + 1);
	memcpy(frame_var(fp, dst), function_constant(fp, offset), real_t<K>::bytes);
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

// cmp_select_equal and cmp_select_less, (a, b) (c, d) [dst]: d when the
// comparison holds, else c.
template <unsigned M, unsigned K, unsigned OP>
const code_t *op_cmp_select(ipret_regs *regs, const code_t *ip)
{
	typedef code_arg<M> A;
	typedef real_t<K> R;
	constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PPS(0), M);
	frame_s *fp = regs->fp;
	uint32_t a = A::pair_x(ip + 1), b = A::pair_y(ip + 1);
	uint32_t c = A::pair_x(ip + 1 + A::pair_words), d = A::pair_y(ip + 1 + A::pair_words);
	uint32_t dst = A::single(ip + 1 + 2 * A::pair_words);
	// c and d are both tested although just one will be copied, since the choice is not yet known.
	if (__builtin_expect(frame_test_flag(fp, a) | frame_test_flag(fp, b) | frame_test_flag(fp, c) | frame_test_flag(fp, d), 0))
		goto slow;
	{
		typename R::S x = real_load<K>(frame_var(fp, a));
		typename R::S y = real_load<K>(frame_var(fp, b));
		// With a NaN no comparison would hold and c would be chosen silently, so this goes to the
		// slow path. A NaN in c or d does not matter here: those are only copied.
		if (__builtin_expect(R::is_nan(x), 0) || __builtin_expect(R::is_nan(y), 0))
			goto slow;
		bool holds = OP == OPCODE_REAL_OP_cmp_select_equal ? real_compare<K, R_equal>(x, y) : real_compare<K, R_less>(x, y);
		// d is the value for true: with cmp_select_less, a = 1 and b = 2 give d. The chosen value
		// is copied as bytes, so nothing is rounded.
		memcpy(frame_var(fp, dst), frame_var(fp, holds ? d : c), R::bytes);
		return ip + len;
	}
slow:
	return slow_cmp_select<M>(regs, ip);
}

// The block starts with the slot forms of the binary operations, and the constant forms repeat
// them from OPCODE_REAL_OP_C on, so subtracting that offset gives the operation. Whatever no test
// names goes to op_unary, so a new operation of another shape needs its own branch before the last
// else.
template <unsigned M, unsigned K, unsigned OFF>
constexpr ipret_handler real_handler()
{
	if constexpr (OFF < OPCODE_REAL_OP_C)
		return op_binary<M, K, OFF, false>;
	else if constexpr (OFF <= OPCODE_REAL_OP_C_last_)
		return op_binary<M, K, OFF - OPCODE_REAL_OP_C, true>;
	else if constexpr (OFF >= OPCODE_REAL_OP_fma && OFF <= OPCODE_REAL_OP_fnms_last_)
		return op_ternary<M, K, OFF>;
	else if constexpr (OFF == OPCODE_REAL_OP_move)
		return op_move<M, K, false>;
	else if constexpr (OFF == OPCODE_REAL_OP_copy)
		return op_move<M, K, true>;
	else if constexpr (OFF == OPCODE_REAL_OP_ldc)
		return op_ldc<M, K>;
	else if constexpr (OFF == OPCODE_REAL_OP_cmp_select_equal || OFF == OPCODE_REAL_OP_cmp_select_less)
		return op_cmp_select<M, K, OFF>;
	else
		return op_unary<M, K, OFF>;
}

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	// An opcode word is the mode times OPCODE_MODE_MULT plus a base number. Bases from
	// OPCODE_REAL_OP up to OPCODE_BOOL_OP are the REAL family; for the rest the table entry stays
	// null.
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	if constexpr (base < OPCODE_REAL_OP || base >= OPCODE_BOOL_OP) {
		return nullptr;
	} else {
		// Inside the family each format has a block of OPCODE_REAL_TYPE_MULT numbers: the quotient
		// is the format, 0 for real16 to 3 for real80, and the remainder is the operation.
		constexpr unsigned k = (base - OPCODE_REAL_OP) / OPCODE_REAL_TYPE_MULT;
		constexpr unsigned off = (base - OPCODE_REAL_OP) % OPCODE_REAL_TYPE_MULT;
		return real_handler<OP / OPCODE_MODE_MULT, k, off>();
	}
}

/* ---------------------------------------------------------------------- */
/* The helper routines of the upcall vector.                               */
/* ---------------------------------------------------------------------- */

template <unsigned K, unsigned OP>
uint32_t up_binary(const typename real_t<K>::S *a, const typename real_t<K>::S *b, typename real_t<K>::S *r)
{
	// Both operands are loaded before the store, so r may be one of them. An answer of 0 comes
	// before any write and leaves *r as it was.
	typename real_t<K>::S x = real_load<K>(a), y = real_load<K>(b);
	if constexpr (nan_leaves(OP)) {
		if (real_t<K>::is_nan(x) || real_t<K>::is_nan(y))
			return 0;
	}
	real_store<K>(r, real_binary<K, OP>(x, y));
	return 1;
}

template <unsigned K, unsigned OP>
uint32_t up_compare(const typename real_t<K>::S *a, const typename real_t<K>::S *b, uint8_t *r)
{
	typename real_t<K>::S x = real_load<K>(a), y = real_load<K>(b);
	// The test covers all six comparisons, not_equal included, so they refuse a NaN just as
	// op_binary does.
	if (real_t<K>::is_nan(x) || real_t<K>::is_nan(y))
		return 0;
	*r = real_compare<K, OP>(x, y);
	return 1;
}

template <unsigned K, unsigned OP>
uint32_t up_unary(const typename real_t<K>::S *a, typename real_t<K>::S *r)
{
	// There is no refusal here: a NaN goes through real_unary as it does in op_unary, and the
	// answer is 1.
	real_store<K>(r, real_unary<K, OP>(real_load<K>(a)));
	return 1;
}

// to_int: a value whose truncation lies in -2^31 .. 2^31 - 1.
template <unsigned K>
uint32_t up_to_int(const typename real_t<K>::S *a, int32_t *r)
{
	typename real_t<K>::C v = real_t<K>::widen(real_load<K>(a));
	// Floats next to -2^31 are 256 apart below it, so >= loses nothing there. The wider types hold
	// fractions, hence the bounds one further out: -2147483648.5 truncates to -2^31 and is taken.
	// Each test is negated as a whole so that a NaN, failing every comparison, gives 0.
	if constexpr (K <= 1) {
		if (!(v >= -2147483648.0f && v < 2147483648.0f))
			return 0;
	} else {
		typedef typename real_t<K>::C C;
		if (!(v > (C)-2147483649.0 && v < (C)2147483648.0))
			return 0;
	}
	*r = (int32_t)v;
	return 1;
}

template <unsigned K>
uint32_t up_from_int(const int32_t *a, typename real_t<K>::S *r)
{
	real_store<K>(r, real_from_int<K>(*a));
	return 1;
}

template <unsigned K, unsigned J>
uint32_t up_convert(const typename real_t<K>::S *a, typename real_t<J>::S *r)
{
	// K is the source and J the target, so the store writes the width of J.
	real_store<J>(r, real_convert<K, J>(real_load<K>(a)));
	return 1;
}

template <unsigned K>
uint32_t up_is_exception(const typename real_t<K>::S *a, uint8_t *r)
{
	*r = real_t<K>::is_nan(real_load<K>(a));
	return 1;
}

template <unsigned K, unsigned OP>
uint32_t up_ternary(const typename real_t<K>::S *a, const typename real_t<K>::S *b, const typename real_t<K>::S *c, typename real_t<K>::S *r)
{
	// real_ternary sets the signs for each variant, so handler and routine cannot differ.
	real_store<K>(r, real_ternary<K, OP>(real_load<K>(a), real_load<K>(b), real_load<K>(c)));
	return 1;
}

// The routines have different signatures and are kept under one pointer type. A caller has to call
// an entry with the signature of its own form.
#define UP_(f) reinterpret_cast<real_upcall_routine>(f)
// Gives four entries, one for each format in the order real16 to real80. __VA_OPT__ drops the
// comma for templates that take the format alone, such as up_to_int.
#define UP_ROW_(tmpl, ...) UP_((tmpl<0 __VA_OPT__(,) __VA_ARGS__>)), UP_((tmpl<1 __VA_OPT__(,) __VA_ARGS__>)), \
	UP_((tmpl<2 __VA_OPT__(,) __VA_ARGS__>)), UP_((tmpl<3 __VA_OPT__(,) __VA_ARGS__>))
// The four entries run over the source format, with the target j fixed for the row.
#define UP_CONV_(j) UP_((up_convert<0, j>)), UP_((up_convert<1, j>)), UP_((up_convert<2, j>)), UP_((up_convert<3, j>))

// A row of routines by its form in UPCALL_REAL_ROUTINES.
#define UP_BINARY_(op) UP_ROW_(up_binary, R_##op)
#define UP_COMPARE_(op) UP_ROW_(up_compare, R_##op)
#define UP_UNARY_(op) UP_ROW_(up_unary, OPCODE_REAL_OP_##op)
#define UP_TO_INT_(op) UP_ROW_(up_to_int)
#define UP_FROM_INT_(op) UP_ROW_(up_from_int)
// Turns the opcode into a format number: to_real64_t lies 2 above to_real16_t and gives format 2.
// The static_assert below guards this.
#define UP_CONVERT_(op) UP_CONV_(OPCODE_REAL_OP_##op - OPCODE_REAL_OP_to_real16_t)
#define UP_TEST_(op) UP_ROW_(up_is_exception)
#define UP_TERNARY_(op) UP_ROW_(up_ternary, OPCODE_REAL_OP_##op)
// Pasting the form's name selects one of the macros above; the closing comma separates the rows.
#define UP_ROUTINES_(op, form) UP_##form##_(op),

// The conversions name their target type in the order of the real types.
static_assert(OPCODE_REAL_OP_to_real32_t == OPCODE_REAL_OP_to_real16_t + 1 &&
	      OPCODE_REAL_OP_to_real64_t == OPCODE_REAL_OP_to_real16_t + 2 &&
	      OPCODE_REAL_OP_to_real80_t == OPCODE_REAL_OP_to_real16_t + 3);

}

// Each row holds four neighbours, so the routine for a row and format is at row * 4 + format. The
// order of the rows is that of UPCALL_REAL_ROUTINES. Too many rows would not compile.
const real_upcall_routine real_upcall_routines[UPCALL_REAL_ROWS * 4] = {
	UPCALL_REAL_ROUTINES(UP_ROUTINES_)
};

// Reads the slot as flat bytes, so its flag must be clear, and t must be the type of the source.
// The number becomes a longint; if it cannot be converted or memory runs out, the result is a
// pointer to an error, which the caller stores in the same way.
pointer_t u_convert_real_to_mpint(frame_s *fp, uint32_t src, const struct type *t)
{
	mpint m;
	error_value err;
	bool ok;
	const unsigned char *v = frame_var(fp, src);
	switch (t->tag) {
	case TYPE_TAG_REAL + 0: {
		// The value is copied to an aligned local because the slot itself may not suit the type
		// whose address is passed on.
		uint16_t x = real_load<0>(v);
		ok = mpint_init_from_real16_t(&m, &x, &err);
		break;
	}
	case TYPE_TAG_REAL + 1: {
		float x = real_load<1>(v);
		ok = mpint_init_from_real32_t(&m, &x, &err);
		break;
	}
	case TYPE_TAG_REAL + 2: {
		double x = real_load<2>(v);
		ok = mpint_init_from_real64_t(&m, &x, &err);
		break;
	}
	case TYPE_TAG_REAL + 3: {
		long double x = real_load<3>(v);
		ok = mpint_init_from_real80_t(&m, &x, &err);
		break;
	}
	default:
		internal(file_line, "convert_real_to_mpint: invalid type %u", t->tag);
	}
	// m is not cleared here, so a failed init must leave nothing in it to free.
	if (!ok)
		return u_pointer_error(err, nullptr, nullptr, file_line);
	// From here on m owns memory, so the failure path has to clear it before returning.
	struct data *d = u_data_alloc_longint_mayfail(0, &err, file_line);
	if (!d) {
		mpz_clear(&m);
		return u_pointer_error(err, nullptr, nullptr, file_line);
	}
	// The swap hands the number to d without copying its digits. m is left with what d held
	// before, and clearing m releases that.
	mpz_swap(&da(d, longint)->mp, &m);
	mpz_clear(&m);
	return pointer_data(d);
}

// Has to come after ipret_pick, which the macro calls by name for every opcode. It stands outside
// the anonymous namespace because the header declares the table extern.
IPRET_HANDLERS(ipret_real_handlers);
