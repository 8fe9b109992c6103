// Handlers of the FIXED, INT and BOOL families.
//
// Every handler is a template on the arg mode, the integer type and the
// operation, so that operand widths, offsets and the operation are constants
// and the flat fast path is a few instructions. Anything that is not flat (a
// flag byte set), and INT results that do not fit, go to a slow path through
// ipret_slow.
#include "exec/ipret-handler.h"

#include <limits>
#include <type_traits>

#include "base/bits.h"
#include "base/position.h"
#include "base/util.h"
#include "data/mpint.h"
#include "exec/ipfn.h"
#include "exec/ipret-int.h"
#include "exec/task.h"

// Runs the integer and boolean instructions: each handler decodes its operands from the code
// stream, works on frame slots and returns the address of the next instruction. ipret_pick splits
// an opcode into mode, family, type and operation, and the family pickers turn these into one
// template instance. A handler tests the flags of its source slots before it reads them as flat
// values, computes through a helper such as fixed_arith or int_arith, then stores. FIXED results
// wrap, while the INT helpers return false and leave the instruction to a long-integer function.
// The initializers below are positional, so their order must match the fields of ipret_slow_paths.
ipret_slow_paths ipret_slow = {
	u_thunk_fixed_operator,
	u_thunk_int_binary_operator,
	u_thunk_int_binary_logical_operator,
	u_thunk_int_unary_operator,
	u_thunk_bool_operator,
	u_thunk_convert,
	u_thunk_select_flat,
	u_thunk_cmp_select_flat,
	u_ipret_int_ldc_long,
	u_convert_fixed_to_mpint,
};

namespace {

// The integer type of a FIXED or INT block.
template <unsigned TI>
using itype = std::conditional_t<TI == 0, int8_t, std::conditional_t<TI == 1, int16_t, std::conditional_t<TI == 2, int32_t, int64_t>>>;

// Arithmetic on T is done in W, unsigned and at least 32 bits wide, so that
// nothing overflows in C++ terms; results are truncated back.
template <typename T>
using wide_u = std::conditional_t<sizeof(T) <= 4, uint32_t, uint64_t>;

// The one value whose negation, or quotient by -1, does not fit T: for int8, -128 would become
// 128. The divide and negate paths test for it.
template <typename T>
constexpr T type_min = std::numeric_limits<T>::min();

// Operands of the shape (a, b) (c, d): binary operations, select_const.
template <unsigned M>
struct op_pp {
	// Counted in code words with the opcode word included, because handlers return ip + len as the
	// next instruction.
	static constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PP(0), M);
	// In binary operations a and b are the sources and c the destination, while d is only handed
	// to the slow path. select_const assigns the four differently.
	uint32_t a, b, c, d;
	explicit op_pp(const code_t *ip)
	{
		// Word 0 holds the opcode, so the first pair starts at ip + 1; the second starts
		// pair_words later, a distance that depends on the mode.
		a = code_arg<M>::pair_x(ip + 1);
		b = code_arg<M>::pair_y(ip + 1);
		c = code_arg<M>::pair_x(ip + 1 + code_arg<M>::pair_words);
		d = code_arg<M>::pair_y(ip + 1 + code_arg<M>::pair_words);
	}
};

// (a, b) [c]: unary operations and conversions.
template <unsigned M>
struct op_ps {
	static constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_PS(0), M);
	// a is the source and b the destination; the flat paths ignore c, which only the slow paths
	// receive.
	uint32_t a, b, c;
	explicit op_ps(const code_t *ip)
	{
		a = code_arg<M>::pair_x(ip + 1);
		b = code_arg<M>::pair_y(ip + 1);
		c = code_arg<M>::single(ip + 1 + code_arg<M>::pair_words);
	}
};

// (a, b): move and copy.
template <unsigned M>
struct op_p {
	static constexpr unsigned len = opcode_shape_words(OPCODE_SHAPE_P(0), M);
	uint32_t a, b;
	explicit op_p(const code_t *ip)
	{
		a = code_arg<M>::pair_x(ip + 1);
		b = code_arg<M>::pair_y(ip + 1);
	}
};

// A slow path's result: go on past the instruction, run it again, or switch.
inline const code_t *after(ipret_regs *regs, const code_t *ip, void *r, unsigned len)
{
	return ipret_after_slow_path(regs, ip, r, len);
}

/* ---------------------------------------------------------------------- */
/* Operations shared by the families.                                      */
/* ---------------------------------------------------------------------- */

template <typename T>
inline T bswap_masks(T x)
{
	using U = std::make_unsigned_t<T>;
	// The work is done unsigned so that the right shifts bring in zeros and not copies of the sign
	// bit.
	U v = (U)x;
	if constexpr (sizeof(T) == 1) {
		return x;
	} else if constexpr (sizeof(T) == 2) {
		// 0x1234 gives 0x123400 | 0x12 = 0x123412, and the cast to U cuts that to 0x3412.
		return (T)(U)((uint32_t)v << 8 | (uint32_t)v >> 8);
	} else if constexpr (sizeof(T) == 4) {
		// Neighbouring bytes change places first, then the 16-bit halves: 0x11223344 becomes
		// 0x22114433, then 0x44332211.
		v = (v & 0x00ff00ffu) << 8 | (v >> 8 & 0x00ff00ffu);
		return (T)(v << 16 | v >> 16);
	} else {
		// Each half reversed, then the halves exchanged.
		uint32_t lo = (uint32_t)bswap_masks<int32_t>((int32_t)(uint32_t)v);
		uint32_t hi = (uint32_t)bswap_masks<int32_t>((int32_t)(uint32_t)(v >> 32));
		return (T)((uint64_t)lo << 32 | hi);
	}
}

// Gives the same result as bswap_masks through the compiler builtins; it serves the bswap_alt1
// opcode. A single byte is its own reversal.
template <typename T>
inline T bswap_insn(T x)
{
	using U = std::make_unsigned_t<T>;
	if constexpr (sizeof(T) == 1)
		return x;
	else if constexpr (sizeof(T) == 2)
		return (T)__builtin_bswap16((U)x);
	else if constexpr (sizeof(T) == 4)
		return (T)__builtin_bswap32((U)x);
	else
		return (T)__builtin_bswap64((U)x);
}

// Adjacent bits, bit pairs and nibbles exchanged, then the bytes reversed.
template <typename T>
inline T brev(T x)
{
	// The masks cover 32 bits only; fixed_unary_op sends 8-byte values to fixed_brev_int64 before
	// it gets here.
	static_assert(sizeof(T) <= 4);
	uint32_t v = (uint32_t)(std::make_unsigned_t<T>)x;
	// The three swaps stay inside each byte, so for int8 they are the whole job: 0x01 becomes
	// 0x02, 0x08, then 0x80. Wider types still need the byte reversal that follows.
	v = (v & 0x55555555u) << 1 | (v >> 1 & 0x55555555u);
	v = (v & 0x33333333u) << 2 | (v >> 2 & 0x33333333u);
	v = (v & 0x0f0f0f0fu) << 4 | (v >> 4 & 0x0f0f0f0fu);
	return bswap_masks<T>((T)v);
}

/* ---------------------------------------------------------------------- */
/* FIXED                                                                   */
/* ---------------------------------------------------------------------- */

constexpr bool fixed_is_compare(unsigned off)
{
	// Relies on the compares being numbered without a gap from equal to ugreater_equal. An
	// operation numbered inside that range would have its result stored as a uint8_t and not as a
	// T.
	return (off >= OPCODE_FIXED_OP_equal && off <= OPCODE_FIXED_OP_ugreater_equal) || off == OPCODE_FIXED_OP_bt;
}

// Whether an int64 operation goes to a shared helper (tested on the offset:
// under the sanitizers a function's address is no constant expression).
constexpr bool fixed_has_int64_helper(unsigned off)
{
	// Must list the same operations as fixed_int64_helper: an offset accepted here but absent
	// there would make fixed_arith call a null pointer.
	return off == OPCODE_FIXED_OP_divide || off == OPCODE_FIXED_OP_modulo || off == OPCODE_FIXED_OP_power ||
	       off == OPCODE_FIXED_OP_rol || off == OPCODE_FIXED_OP_ror || off == OPCODE_FIXED_OP_bts ||
	       off == OPCODE_FIXED_OP_btr || off == OPCODE_FIXED_OP_btc;
}

// Must stay in step with int_int64_helper, for int_arith calls whatever that returns. Add and
// subtract are not listed, since the overflow builtins handle them at 8 bytes too.
constexpr bool int_has_int64_helper(unsigned off)
{
	return off == OPCODE_INT_OP_multiply || off == OPCODE_INT_OP_divide || off == OPCODE_INT_OP_modulo ||
	       off == OPCODE_INT_OP_power || off == OPCODE_INT_OP_shl || off == OPCODE_INT_OP_shr ||
	       off == OPCODE_INT_OP_bts || off == OPCODE_INT_OP_btr || off == OPCODE_INT_OP_btc;
}

// The int64 operations that go to the shared helpers, or nullptr.
template <unsigned OFF>
constexpr uint32_t (*fixed_int64_helper())(const int64_t *, const int64_t *, int64_t *)
{
	// Unsigned divide and modulo are not in this chain because their helpers take uint64_t
	// pointers; fixed_arith calls those two directly.
	if constexpr (OFF == OPCODE_FIXED_OP_divide)
		return fixed_divide_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_modulo)
		return fixed_modulo_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_power)
		return fixed_power_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_rol)
		return fixed_rol_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_ror)
		return fixed_ror_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_bts)
		return fixed_bts_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_btr)
		return fixed_btr_int64;
	else if constexpr (OFF == OPCODE_FIXED_OP_btc)
		return fixed_btc_int64;
	else
		return nullptr;
}

// A FIXED binary operation with a result of type T.
template <unsigned OFF, typename T>
inline T fixed_arith(T x, T y)
{
	using U = std::make_unsigned_t<T>;
	using W = wide_u<T>;
	constexpr unsigned bits = sizeof(T) * 8;
	// Going through U zero-extends: int8 -1 becomes 0xff and not 0xffffffff. Unsigned divide,
	// unsigned shift and the rotates would otherwise see stray high bits.
	W ux = (W)(U)x, uy = (W)(U)y;
	// The width is a power of two, so the mask takes the count modulo the width, negative counts
	// included: for int8, 9 becomes 1 and -1 becomes 7.
	unsigned c = (unsigned)uy & (bits - 1);
	// Has to precede the general branches: the divide and modulo below guard against a divisor of
	// -1 only for 4-byte types and would leave int64 MIN / -1 undefined.
	if constexpr (sizeof(T) == 8 && fixed_has_int64_helper(OFF)) {
		T r;
		fixed_int64_helper<OFF>()(&x, &y, &r);
		return r;
	} else if constexpr (sizeof(T) == 8 && (OFF == OPCODE_FIXED_OP_udivide || OFF == OPCODE_FIXED_OP_umodulo)) {
		uint64_t a = (uint64_t)x, b = (uint64_t)y, r;
		if constexpr (OFF == OPCODE_FIXED_OP_udivide)
			fixed_udivide_int64(&a, &b, &r);
		else
			fixed_umodulo_int64(&a, &b, &r);
		return (T)r;
	} else if constexpr (OFF == OPCODE_FIXED_OP_add) {
		// Wraps modulo the width: int8 100 + 100 is 200 in W, stored as -56.
		return (T)(U)(ux + uy);
	} else if constexpr (OFF == OPCODE_FIXED_OP_subtract) {
		return (T)(U)(ux - uy);
	} else if constexpr (OFF == OPCODE_FIXED_OP_multiply) {
		// Multiplying in W matters for int16: two uint16_t values would be promoted to int, and
		// 65535 * 65535 overflows it.
		return (T)(U)(ux * uy);
	} else if constexpr (OFF == OPCODE_FIXED_OP_divide) {
		// int8 and int16 divide in 32 bits, where MIN / -1 cannot trap.
		if (unlikely(y == 0))
			return 0;
		// The quotient 2147483648 does not fit, and x is what it wraps to. The narrow types agree:
		// int8 -128 / -1 is 128 in int, truncated to -128.
		if constexpr (sizeof(T) == 4) {
			if (unlikely(x == type_min<T> && y == -1))
				return x;
		}
		return (T)(x / y);
	} else if constexpr (OFF == OPCODE_FIXED_OP_udivide) {
		if (unlikely(uy == 0))
			return 0;
		return (T)(U)(ux / uy);
	} else if constexpr (OFF == OPCODE_FIXED_OP_modulo) {
		// A zero divisor leaves x as the remainder. As divide returns 0 in that case, quotient * y
		// + remainder still equals x.
		if (unlikely(y == 0))
			return x;
		// The remainder by -1 is 0 for every x, so testing y alone also covers MIN % -1, which is
		// undefined in C++.
		if constexpr (sizeof(T) == 4) {
			if (unlikely(y == -1))
				return 0;
		}
		return (T)(x % y);
	} else if constexpr (OFF == OPCODE_FIXED_OP_umodulo) {
		if (unlikely(uy == 0))
			return x;
		return (T)(U)(ux % uy);
	} else if constexpr (OFF == OPCODE_FIXED_OP_power) {
		// The last branch can only be int32, since int64 power has already gone to its helper.
		T r;
		if constexpr (sizeof(T) == 1)
			fixed_power_int8(&x, &y, &r);
		else if constexpr (sizeof(T) == 2)
			fixed_power_int16(&x, &y, &r);
		else
			fixed_power_int32(&x, &y, &r);
		return r;
	} else if constexpr (OFF == OPCODE_FIXED_OP_and) {
		return (T)(x & y);
	} else if constexpr (OFF == OPCODE_FIXED_OP_or) {
		return (T)(x | y);
	} else if constexpr (OFF == OPCODE_FIXED_OP_xor) {
		return (T)(x ^ y);
	} else if constexpr (OFF == OPCODE_FIXED_OP_shl) {
		return (T)(U)(ux << c);
	} else if constexpr (OFF == OPCODE_FIXED_OP_shr) {
		// Shifts the signed x and so keeps the sign: int8 -8 shifted by 1 is -4. The unsigned form
		// below starts from 0xf8 and gives 124.
		return (T)(x >> c);
	} else if constexpr (OFF == OPCODE_FIXED_OP_ushr) {
		return (T)(U)(ux >> c);
	} else if constexpr (OFF == OPCODE_FIXED_OP_rol) {
		// A zero count is handled apart because ux >> bits would be undefined for 32-bit and wider
		// types. For int8, 0x81 rotated by 1 is 0x102 | 0x01 = 0x103, cut to 0x03.
		return c ? (T)(U)(ux << c | ux >> (bits - c)) : x;
	} else if constexpr (OFF == OPCODE_FIXED_OP_ror) {
		return c ? (T)(U)(ux >> c | ux << (bits - c)) : x;
	} else if constexpr (OFF == OPCODE_FIXED_OP_bts) {
		// The bit number is the masked count, so on int8 a y of 9 sets bit 1. INT bts differs: it
		// never wraps the bit number.
		return (T)(U)(ux | (W)1 << c);
	} else if constexpr (OFF == OPCODE_FIXED_OP_btr) {
		return (T)(U)(ux & ~((W)1 << c));
	} else if constexpr (OFF == OPCODE_FIXED_OP_btc) {
		return (T)(U)(ux ^ (W)1 << c);
	} else {
		// The condition depends on OFF, so it fails only when this branch is instantiated, which
		// makes an unhandled offset a build error.
		static_assert(OFF != OFF, "not a FIXED arithmetic operation");
	}
}

// The u forms compare the same bits as U: for int8, -1 less 1 is true, but uless sees 255 and 1
// and is false. fixed_binary stores the answer as a uint8_t whatever T is.
template <unsigned OFF, typename T>
inline bool fixed_compare(T x, T y)
{
	using U = std::make_unsigned_t<T>;
	if constexpr (OFF == OPCODE_FIXED_OP_equal)
		return x == y;
	else if constexpr (OFF == OPCODE_FIXED_OP_not_equal)
		return x != y;
	else if constexpr (OFF == OPCODE_FIXED_OP_less)
		return x < y;
	else if constexpr (OFF == OPCODE_FIXED_OP_less_equal)
		return x <= y;
	else if constexpr (OFF == OPCODE_FIXED_OP_greater)
		return x > y;
	else if constexpr (OFF == OPCODE_FIXED_OP_greater_equal)
		return x >= y;
	else if constexpr (OFF == OPCODE_FIXED_OP_uless)
		return (U)x < (U)y;
	else if constexpr (OFF == OPCODE_FIXED_OP_uless_equal)
		return (U)x <= (U)y;
	else if constexpr (OFF == OPCODE_FIXED_OP_ugreater)
		return (U)x > (U)y;
	else if constexpr (OFF == OPCODE_FIXED_OP_ugreater_equal)
		return (U)x >= (U)y;
	else if constexpr (OFF == OPCODE_FIXED_OP_bt) {
		if constexpr (sizeof(T) == 8) {
			uint8_t r;
			fixed_bt_int64(&x, &y, &r);
			return r;
		} else {
			// The bit number wraps at the width, as in bts: on int16 a y of 17 reads bit 1.
			return ((uint32_t)(U)x >> ((unsigned)(U)y & (sizeof(T) * 8 - 1))) & 1;
		}
	} else {
		static_assert(OFF != OFF, "not a FIXED compare");
	}
}

// Binary operations and their `_const` forms (OFF is the plain offset).
template <unsigned M, unsigned TI, unsigned OFF, bool CONST>
const code_t *fixed_binary(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_pp<M> o(ip);
	T y;
	if constexpr (CONST) {
		// In the constant form o.b is an encoded constant and not a slot, so only o.a has a flag
		// to test. The slow path gets the constant as a marker in the place of the second slot
		// number.
		int32_t c = code_arg<M>::constant(o.b);
		if (unlikely(frame_test_flag(fp, o.a)))
			return after(regs, ip, ipret_slow.fixed_operator(fp, ip, o.a, ipret_const_marker(c), -1, o.c, o.d), o.len);
		// The constant is cut to T, in keeping with wrapping arithmetic: 300 becomes 44 for int8.
		// int_binary must not do this.
		y = (T)c;
	} else {
		// The bitwise | joins both tests into one branch on the fast path.
		if (unlikely(frame_test_flag(fp, o.a) | frame_test_flag(fp, o.b)))
			return after(regs, ip, ipret_slow.fixed_operator(fp, ip, o.a, o.b, -1, o.c, o.d), o.len);
		y = ipret_slot_get<T>(fp, o.b);
	}
	// Both operands are in locals before the store, so the destination may be the same slot as a
	// source.
	T x = ipret_slot_get<T>(fp, o.a);
	if constexpr (fixed_is_compare(OFF))
		ipret_slot_put<uint8_t>(fp, o.c, fixed_compare<OFF, T>(x, y));
	else
		ipret_slot_put<T>(fp, o.c, fixed_arith<OFF, T>(x, y));
	return ip + o.len;
}

// The order of the branches matters: not, neg and the byte swaps work at every width, then all
// remaining 8-byte operations go to helpers, and only narrower types reach the branches after
// that.
template <unsigned OFF, typename T>
inline T fixed_unary_op(T x)
{
	using U = std::make_unsigned_t<T>;
	if constexpr (OFF == OPCODE_FIXED_OP_not) {
		return (T)~x;
	} else if constexpr (OFF == OPCODE_FIXED_OP_neg) {
		// Subtracting from 0 in unsigned arithmetic makes the smallest value its own negation:
		// int8 0x80 gives 0xffffff80, cut back to 0x80.
		return (T)(U)(0 - (wide_u<T>)(U)x);
	} else if constexpr (OFF == OPCODE_FIXED_OP_bswap) {
		return bswap_masks<T>(x);
	} else if constexpr (OFF == OPCODE_FIXED_OP_bswap_alt1) {
		return bswap_insn<T>(x);
	} else if constexpr (sizeof(T) == 8) {
		T r;
		// The final else takes any other offset as popcnt, so it relies on fixed_pick to pass only
		// the listed unary operations.
		if constexpr (OFF == OPCODE_FIXED_OP_brev)
			fixed_brev_int64(&x, &r);
		else if constexpr (OFF == OPCODE_FIXED_OP_bsf)
			fixed_bsf_int64(&x, &r);
		else if constexpr (OFF == OPCODE_FIXED_OP_bsr)
			fixed_bsr_int64(&x, &r);
		else
			fixed_popcnt_int64(&x, &r);
		return r;
	} else if constexpr (OFF == OPCODE_FIXED_OP_brev) {
		return brev<T>(x);
	} else if constexpr (OFF == OPCODE_FIXED_OP_bsf) {
		// Zero has no set bit, and both searches answer -1 for it. The INT forms go to the slow
		// path instead.
		return x ? (T)lowest_bit<T>(x) : (T)-1;
	} else if constexpr (OFF == OPCODE_FIXED_OP_bsr) {
		return x ? (T)highest_bit<T>(x) : (T)-1;
	} else if constexpr (OFF == OPCODE_FIXED_OP_popcnt) {
		return (T)popcount<T>(x);
	} else {
		static_assert(OFF != OFF, "not a FIXED unary operation");
	}
}

template <unsigned M, unsigned TI, unsigned OFF>
const code_t *fixed_unary(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	// A unary operation uses the same slow entry as a binary one, with -1 where the second source
	// slot would be.
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.fixed_operator(fp, ip, o.a, -1, -1, o.b, o.c), o.len);
	ipret_slot_put<T>(fp, o.b, fixed_unary_op<OFF, T>(ipret_slot_get<T>(fp, o.a)));
	return ip + o.len;
}

// Stores a 64-bit value into an `int` slot: flat when it fits 32 bits, else
// as a long integer with flag byte 1.
inline void put_int(frame_s *fp, uint32_t dst, int64_t v, bool is_unsigned)
{
	// An unsigned 64-bit value with its top bit set arrives here as a negative v. The signed test
	// would take all ones for -1 and store it flat, so the unsigned test compares v as uint64_t
	// with the int32 maximum.
	if (likely(is_unsigned ? (uint64_t)v <= 0x7fffffffu : v == (int32_t)v)) {
		ipret_slot_put<int32_t>(fp, dst, (int32_t)v);
	} else {
		// The converter needs the signedness as well, since the bits of v alone do not tell a
		// large unsigned value from a negative one.
		frame_store_pointer_into_empty(fp, dst, ipret_slow.convert_fixed_to_mpint(v, is_unsigned));
	}
}

// FIXED to_int and uto_int; INT to_int.
template <unsigned M, unsigned TI, bool UNSIGNED>
const code_t *conv_to_int(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	using U = std::make_unsigned_t<T>;
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.convert(fp, ip, o.a, o.b, o.c), o.len);
	T x = ipret_slot_get<T>(fp, o.a);
	// Every 1- and 2-byte value fits int32, so no range test is needed. The cast through U is what
	// separates the two forms: int8 -1 gives -1 signed and 255 unsigned.
	if constexpr (sizeof(T) < 4) {
		ipret_slot_put<int32_t>(fp, o.b, UNSIGNED ? (int32_t)(U)x : (int32_t)x);
	} else if constexpr (sizeof(T) == 4 && !UNSIGNED) {
		ipret_slot_put<int32_t>(fp, o.b, x);
	} else {
		// Only unsigned 32-bit and 64-bit sources get here. A uint32 of 3000000000 is widened
		// without loss and then becomes a long integer.
		put_int(fp, o.b, UNSIGNED ? (int64_t)(U)x : (int64_t)x, UNSIGNED);
	}
	return ip + o.len;
}

// FIXED from_int and ufrom_int: "Number doesn't fit" outside the type's range.
template <unsigned M, unsigned TI, bool UNSIGNED>
const code_t *fixed_from_int(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	using U = std::make_unsigned_t<T>;
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.convert(fp, ip, o.a, o.b, o.c), o.len);
	// The source of a from_int is an int32 slot whatever T is; T describes the destination.
	int32_t v = ipret_slot_get<int32_t>(fp, o.a);
	// The unsigned form rejects negatives and compares with the largest U: int8 accepts up to 255,
	// stored as the bits 0xff. The signed form checks that the cast keeps the value: 200 would
	// come back as -56, so it does not fit.
	bool fits;
	if constexpr (UNSIGNED)
		fits = v >= 0 && (sizeof(T) >= 4 || (uint32_t)v <= (U)-1);
	else
		fits = sizeof(T) >= 4 || v == (T)v;
	if (likely(fits)) {
		ipret_slot_put<T>(fp, o.b, UNSIGNED ? (T)(U)(uint32_t)v : (T)v);
	} else {
		// The failure is a value and not a jump: an error pointer is stored in the destination and
		// execution goes on with the next instruction.
		frame_store_pointer_into_empty(fp, o.b, u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NUMBER_DOESNT_FIT, 0),
								       fp, ip, POS_FIXED_DOESNT_FIT));
	}
	return ip + o.len;
}

// INT from_int: a value that does not fit int8 or int16 becomes a long integer.
template <unsigned M, unsigned TI>
const code_t *int_from_int(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.convert(fp, ip, o.a, o.b, o.c), o.len);
	int32_t v = ipret_slot_get<int32_t>(fp, o.a);
	// A narrowing cast that changes the value shows it does not fit: 200 as int8 reads back as
	// -56. Where fixed_from_int would store an error, the exact value is kept here.
	if (likely(sizeof(T) >= 4 || v == (T)v)) {
		ipret_slot_put<T>(fp, o.b, (T)v);
	} else {
		frame_store_pointer_into_empty(fp, o.b, ipret_slow.convert_fixed_to_mpint(v, false));
	}
	return ip + o.len;
}

// Moves and copies of FIXED, INT (T) and BOOL (uint8_t) values: a pointer
// passes or is shared with its flag byte; a flat value copies T's bytes.
template <unsigned M, typename T, bool MOVE>
const code_t *move_copy(ipret_regs *regs, const code_t *ip)
{
	frame_s *fp = regs->fp;
	op_p<M> o(ip);
	if (unlikely(frame_test_flag(fp, o.a))) {
		pointer_t p = *frame_pointer(fp, o.a);
		// A move hands the source's reference over, and clearing the flag stops the source from
		// counting as an owner. A copy leaves two owners and so must take a second reference.
		if constexpr (MOVE)
			frame_clear_flag(fp, o.a);
		else
			pointer_reference_owned(p);
		// Without the flag, later handlers would read the pointer's bytes as a flat number.
		frame_set_flag(fp, o.b);
		*frame_pointer(fp, o.b) = p;
	} else {
		ipret_slot_put<T>(fp, o.b, ipret_slot_get<T>(fp, o.a));
	}
	return ip + o.len;
}

// ldc [dst] value: the value's bytes follow, low word first.
template <unsigned M, unsigned TI>
const code_t *ldc(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	// There is no source slot, so no flag to test and no slow path.
	uint32_t dst = code_arg<M>::single(ip + 1);
	const code_t *v = ip + 1 + code_arg<M>::single_words;
	T x;
	// memcpy is used because the constant lies among code words, with no promise of the alignment
	// that T needs.
	__builtin_memcpy(&x, v, sizeof x);
	ipret_slot_put<T>(regs->fp, dst, x);
	return ip + opcode_shape_words(OPCODE_SHAPE_LDC(opcode_ldc_words[TI]), M);
}

// ldc16 [dst] s16: sign-extended (for int8, the low byte).
template <unsigned M, unsigned TI>
const code_t *ldc16(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	uint32_t dst = code_arg<M>::single(ip + 1);
	const code_t *v = ip + 1 + code_arg<M>::single_words;
	// The cast to int16_t has to come before the widening to T: a word of 0xfff6 then loads as
	// -10.
	ipret_slot_put<T>(regs->fp, dst, (T)(int16_t)*v);
	return ip + opcode_shape_words(OPCODE_SHAPE_LDC16(0), M);
}

// select_const (cond, constant if false) (constant if true, dst).
template <unsigned M, unsigned TI>
const code_t *select_const(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_pp<M> o(ip);
	// Only the condition can be flagged. Both choices are constants, so the slow path gets -1 in
	// place of their slot numbers.
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.select_flat(fp, ip, o.a, (uint32_t)-1, (uint32_t)-1, o.d), o.len);
	// b and c are encoded constants; the condition picks one and only that one is decoded.
	uint32_t c = ipret_slot_get<uint8_t>(fp, o.a) ? o.c : o.b;
	ipret_slot_put<T>(fp, o.d, (T)code_arg<M>::constant(c));
	return ip + o.len;
}

// Depends on the numbering: plain binary operations come first, their constant forms repeat them
// from OPCODE_FIXED_OP_C on, and the unary ones start at not. Subtracting OPCODE_FIXED_OP_C
// therefore gives the plain offset. An offset without a handler yields nullptr.
template <unsigned M, unsigned TI, unsigned OFF>
constexpr ipret_handler fixed_pick()
{
	if constexpr (OFF < OPCODE_FIXED_OP_C)
		return fixed_binary<M, TI, OFF, false>;
	else if constexpr (OFF < OPCODE_FIXED_OP_not)
		return fixed_binary<M, TI, OFF - OPCODE_FIXED_OP_C, true>;
	else if constexpr (OFF == OPCODE_FIXED_OP_not || OFF == OPCODE_FIXED_OP_neg || OFF == OPCODE_FIXED_OP_bswap ||
			   OFF == OPCODE_FIXED_OP_bswap_alt1 || OFF == OPCODE_FIXED_OP_brev || OFF == OPCODE_FIXED_OP_bsf ||
			   OFF == OPCODE_FIXED_OP_bsr || OFF == OPCODE_FIXED_OP_popcnt)
		return fixed_unary<M, TI, OFF>;
	else if constexpr (OFF == OPCODE_FIXED_OP_to_int)
		return conv_to_int<M, TI, false>;
	else if constexpr (OFF == OPCODE_FIXED_OP_uto_int)
		return conv_to_int<M, TI, true>;
	else if constexpr (OFF == OPCODE_FIXED_OP_from_int)
		return fixed_from_int<M, TI, false>;
	else if constexpr (OFF == OPCODE_FIXED_OP_ufrom_int)
		return fixed_from_int<M, TI, true>;
	else if constexpr (OFF == OPCODE_FIXED_OP_move)
		return move_copy<M, itype<TI>, true>;
	else if constexpr (OFF == OPCODE_FIXED_OP_copy)
		return move_copy<M, itype<TI>, false>;
	else if constexpr (OFF == OPCODE_FIXED_OP_ldc)
		return ldc<M, TI>;
	else if constexpr (OFF == OPCODE_FIXED_OP_ldc16)
		return ldc16<M, TI>;
	else if constexpr (OFF == OPCODE_FIXED_OP_select_const)
		return select_const<M, TI>;
	else
		return nullptr;
}

/* ---------------------------------------------------------------------- */
/* INT                                                                     */
/* ---------------------------------------------------------------------- */

constexpr bool int_is_compare(unsigned off)
{
	// Like its FIXED counterpart, this needs the compares to be numbered without a gap. It also
	// decides which slow entry int_binary calls.
	return (off >= OPCODE_INT_OP_equal && off <= OPCODE_INT_OP_greater_equal) || off == OPCODE_INT_OP_bt;
}

// The long-integer operation that computes an INT operation exactly.
template <unsigned OFF>
constexpr mpint_binary_op int_mpint_binary()
{
	// int_binary passes the chosen function to the slow path. OFF is already the plain offset, so
	// slot and constant forms share one entry.
	switch (OFF) {
	case OPCODE_INT_OP_add: return mpint_add;
	case OPCODE_INT_OP_subtract: return mpint_subtract;
	case OPCODE_INT_OP_multiply: return mpint_multiply;
	case OPCODE_INT_OP_divide: return mpint_divide;
	case OPCODE_INT_OP_modulo: return mpint_modulo;
	case OPCODE_INT_OP_power: return mpint_power;
	case OPCODE_INT_OP_and: return mpint_and;
	case OPCODE_INT_OP_or: return mpint_or;
	case OPCODE_INT_OP_xor: return mpint_xor;
	case OPCODE_INT_OP_shl: return mpint_shl;
	case OPCODE_INT_OP_shr: return mpint_shr;
	case OPCODE_INT_OP_bts: return mpint_bts;
	case OPCODE_INT_OP_btr: return mpint_btr;
	case OPCODE_INT_OP_btc: return mpint_btc;
	default: return nullptr;
	}
}

template <unsigned OFF>
constexpr mpint_logical_op int_mpint_logical()
{
	switch (OFF) {
	case OPCODE_INT_OP_equal: return mpint_equal;
	case OPCODE_INT_OP_not_equal: return mpint_not_equal;
	case OPCODE_INT_OP_less: return mpint_less;
	case OPCODE_INT_OP_less_equal: return mpint_less_equal;
	case OPCODE_INT_OP_greater: return mpint_greater;
	case OPCODE_INT_OP_greater_equal: return mpint_greater_equal;
	case OPCODE_INT_OP_bt: return mpint_bt;
	default: return nullptr;
	}
}

// Needs an entry for each unary operation listed in int_pick, because int_unary passes the result
// on without testing it for nullptr.
template <unsigned OFF>
constexpr mpint_unary_op int_mpint_unary()
{
	switch (OFF) {
	case OPCODE_INT_OP_not: return mpint_not;
	case OPCODE_INT_OP_neg: return mpint_neg;
	case OPCODE_INT_OP_bsf: return mpint_bsf;
	case OPCODE_INT_OP_bsr: return mpint_bsr;
	case OPCODE_INT_OP_popcnt: return mpint_popcnt;
	default: return nullptr;
	}
}

template <unsigned OFF>
constexpr uint32_t (*int_int64_helper())(const int64_t *, const int64_t *, int64_t *)
{
	switch (OFF) {
	case OPCODE_INT_OP_multiply: return int_multiply_int64;
	case OPCODE_INT_OP_divide: return int_divide_int64;
	case OPCODE_INT_OP_modulo: return int_modulo_int64;
	case OPCODE_INT_OP_power: return int_power_int64;
	case OPCODE_INT_OP_shl: return int_shl_int64;
	case OPCODE_INT_OP_shr: return int_shr_int64;
	case OPCODE_INT_OP_bts: return int_bts_int64;
	case OPCODE_INT_OP_btr: return int_btr_int64;
	case OPCODE_INT_OP_btc: return int_btc_int64;
	default: return nullptr;
	}
}

// An INT binary operation with an integer result: false when the exact
// result does not fit T (or is not defined), and the slow path computes it.
template <unsigned OFF, typename T>
inline bool int_arith(T x, T y, T *r)
{
	using U = std::make_unsigned_t<T>;
	// Signed, unlike in fixed_arith, because it is compared with a signed y below.
	constexpr int bits = sizeof(T) * 8;
	if constexpr (sizeof(T) == 8 && int_has_int64_helper(OFF)) {
		// The low byte of the helper's return value tells whether the result written to r is
		// valid.
		return (uint8_t)int_int64_helper<OFF>()(&x, &y, r);
	} else if constexpr (OFF == OPCODE_INT_OP_add) {
		// The builtin checks against the type of r: int8 100 + 100 reports overflow, so the slow
		// path produces 200 where FIXED would wrap to -56.
		return !__builtin_add_overflow(x, y, r);
	} else if constexpr (OFF == OPCODE_INT_OP_subtract) {
		return !__builtin_sub_overflow(x, y, r);
	} else if constexpr (OFF == OPCODE_INT_OP_multiply) {
		return !__builtin_mul_overflow(x, y, r);
	} else if constexpr (OFF == OPCODE_INT_OP_divide || OFF == OPCODE_INT_OP_modulo) {
		// MIN % -1 is 0 in mathematics, but the C++ expression is undefined, so it takes the slow
		// path along with MIN / -1 and division by zero.
		if (unlikely(y == 0) || unlikely(x == type_min<T> && y == -1))
			return false;
		*r = OFF == OPCODE_INT_OP_divide ? (T)(x / y) : (T)(x % y);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_power) {
		if constexpr (sizeof(T) == 1)
			return (uint8_t)int_power_int8(&x, &y, r);
		else if constexpr (sizeof(T) == 2)
			return (uint8_t)int_power_int16(&x, &y, r);
		else
			return (uint8_t)int_power_int32(&x, &y, r);
	} else if constexpr (OFF == OPCODE_INT_OP_and) {
		*r = (T)(x & y);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_or) {
		*r = (T)(x | y);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_xor) {
		*r = (T)(x ^ y);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_shl) {
		// Counts outside 0 to bits - 1 are undefined or meaningless for a C++ shift on T and are
		// left to the long-integer operation.
		if (unlikely(y < 0) || unlikely(y >= bits))
			return false;
		T s = (T)(U)((uint32_t)(U)x << y);
		// Shifting back shows whether bits were lost: int8 64 << 1 gives -128, and -128 >> 1 is
		// -64, not 64.
		if (unlikely((T)(s >> y) != x))
			return false;
		*r = s;
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_shr) {
		if (unlikely(y < 0) || unlikely(y >= bits))
			return false;
		*r = (T)(x >> y);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_bts) {
		if (unlikely(y < 0))
			return false;
		// An INT counts as sign-extended without end. From the sign bit upwards a negative x has
		// every bit set already and stays unchanged, while setting int8 bit 7 of 5 gives 133,
		// which does not fit.
		if (unlikely(y >= bits - 1)) {
			*r = x;
			return x < 0;
		}
		*r = (T)(x | (T)(1U << y));
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_btr) {
		if (unlikely(y < 0))
			return false;
		// The mirror image of bts: the high bits of a non-negative x are clear already, but
		// clearing bit 7 of int8 -3 gives -131, which needs the slow path.
		if (unlikely(y >= bits - 1)) {
			*r = x;
			return x >= 0;
		}
		*r = (T)(x & ~(T)(1U << y));
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_btc) {
		// Flipping a bit at or above the sign position always leaves the range of T, whatever the
		// sign: for int8 bit 7, 5 becomes 133 and -3 becomes -131.
		if (unlikely(y < 0) || unlikely(y >= bits - 1))
			return false;
		*r = (T)(x ^ (T)(1U << y));
		return true;
	} else {
		static_assert(OFF != OFF, "not an INT arithmetic operation");
	}
}

// An INT compare or bt: false when the slow path must answer (a negative bt count).
template <unsigned OFF, typename T>
inline bool int_compare(T x, T y, bool *r)
{
	constexpr int bits = sizeof(T) * 8;
	if constexpr (OFF == OPCODE_INT_OP_equal)
		*r = x == y;
	else if constexpr (OFF == OPCODE_INT_OP_not_equal)
		*r = x != y;
	else if constexpr (OFF == OPCODE_INT_OP_less)
		*r = x < y;
	else if constexpr (OFF == OPCODE_INT_OP_less_equal)
		*r = x <= y;
	else if constexpr (OFF == OPCODE_INT_OP_greater)
		*r = x > y;
	else if constexpr (OFF == OPCODE_INT_OP_greater_equal)
		*r = x >= y;
	else if constexpr (OFF == OPCODE_INT_OP_bt) {
		if constexpr (sizeof(T) == 8) {
			uint8_t b;
			if (!(uint8_t)int_bt_int64(&x, &y, &b))
				return false;
			*r = b;
		} else {
			// A bit number past the width reads the extended sign: bit 100 of int8 -1 is 1, and
			// that of 5 is 0.
			if (unlikely(y < 0))
				return false;
			*r = y >= bits ? x < 0 : (x >> y) & 1;
		}
	} else {
		static_assert(OFF != OFF, "not an INT compare");
	}
	return true;
}

template <unsigned M, unsigned TI, unsigned OFF, bool CONST>
const code_t *int_binary(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_pp<M> o(ip);
	T y;
	// Holds a slot number or a constant marker, and is set before each goto because the code at
	// slow passes it on.
	int32_t src2;
	if constexpr (CONST) {
		int32_t c = code_arg<M>::constant(o.b);
		src2 = ipret_const_marker(c);
		if (unlikely(frame_test_flag(fp, o.a)))
			goto slow;
		// The value is exact: a constant beyond an int8 or int16 goes to
		// the long-integer operation, which takes it whole.
		if constexpr (sizeof(T) < 4) {
			if (unlikely(c != (T)c))
				goto slow;
		}
		y = (T)c;
	} else {
		src2 = o.b;
		if (unlikely(frame_test_flag(fp, o.a) | frame_test_flag(fp, o.b)))
			goto slow;
		y = ipret_slot_get<T>(fp, o.b);
	}
	{
		// The enclosing braces end the scope of x before the slow label; C++ does not let a goto
		// jump into the scope of an initialized variable.
		T x = ipret_slot_get<T>(fp, o.a);
		if constexpr (int_is_compare(OFF)) {
			bool r;
			if (likely((int_compare<OFF, T>(x, y, &r)))) {
				ipret_slot_put<uint8_t>(fp, o.c, r);
				return ip + o.len;
			}
		} else {
			T r;
			if (likely((int_arith<OFF, T>(x, y, &r)))) {
				ipret_slot_put<T>(fp, o.c, r);
				return ip + o.len;
			}
		}
	}
// Nothing has been stored when control gets here, since failed attempts write only to locals. The
// long-integer operation therefore starts again from the untouched operands.
slow:
	if constexpr (int_is_compare(OFF))
		return after(regs, ip, ipret_slow.int_binary_logical_operator(fp, ip, o.a, src2, o.c, o.d, int_mpint_logical<OFF>()), o.len);
	else
		return after(regs, ip, ipret_slow.int_binary_operator(fp, ip, o.a, src2, o.c, o.d, int_mpint_binary<OFF>()), o.len);
}

// Follows the contract of int_arith: false means that r must not be used and the long-integer
// function has to answer.
template <unsigned OFF, typename T>
inline bool int_unary_op(T x, T *r)
{
	if constexpr (OFF == OPCODE_INT_OP_not) {
		*r = (T)~x;
		return true;
	} else if constexpr (sizeof(T) == 8) {
		if constexpr (OFF == OPCODE_INT_OP_neg)
			return (uint8_t)int_neg_int64(&x, r);
		else if constexpr (OFF == OPCODE_INT_OP_bsf)
			return (uint8_t)int_bsf_int64(&x, r);
		else if constexpr (OFF == OPCODE_INT_OP_bsr)
			return (uint8_t)int_bsr_int64(&x, r);
		else
			return (uint8_t)int_popcnt_int64(&x, r);
	} else if constexpr (OFF == OPCODE_INT_OP_neg) {
		// -(-128) is 128, beyond int8; FIXED neg would return -128 here.
		if (unlikely(x == type_min<T>))
			return false;
		*r = (T)-x;
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_bsf) {
		// Zero has no set bit to find, so the slow path decides the outcome.
		if (unlikely(x == 0))
			return false;
		*r = (T)lowest_bit<T>(x);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_bsr) {
		// Besides zero this turns away negatives, whose endless sign bits leave no highest set
		// bit.
		if (unlikely(x <= 0))
			return false;
		*r = (T)highest_bit<T>(x);
		return true;
	} else if constexpr (OFF == OPCODE_INT_OP_popcnt) {
		// A negative number has no finite count of set bits once its sign is extended without end.
		if (unlikely(x < 0))
			return false;
		*r = (T)popcount<T>(x);
		return true;
	} else {
		static_assert(OFF != OFF, "not an INT unary operation");
	}
}

template <unsigned M, unsigned TI, unsigned OFF>
const code_t *int_unary(ipret_regs *regs, const code_t *ip)
{
	using T = itype<TI>;
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	if (likely(!frame_test_flag(fp, o.a))) {
		T r;
		if (likely((int_unary_op<OFF, T>(ipret_slot_get<T>(fp, o.a), &r)))) {
			ipret_slot_put<T>(fp, o.b, r);
			return ip + o.len;
		}
	}
	// Reached both for a flagged source and for a flat one whose result does not fit; the source
	// slot is unchanged in either case.
	return after(regs, ip, ipret_slow.int_unary_operator(fp, ip, o.a, o.b, o.c, int_mpint_unary<OFF>()), o.len);
}

// Uses the same numbering scheme as fixed_pick and shares its moves, constant loads and select.
// from_int has its own handler because an INT that does not fit is kept as a long integer and not
// turned into an error.
template <unsigned M, unsigned TI, unsigned OFF>
constexpr ipret_handler int_pick()
{
	if constexpr (OFF < OPCODE_INT_OP_C)
		return int_binary<M, TI, OFF, false>;
	else if constexpr (OFF < OPCODE_INT_OP_not)
		return int_binary<M, TI, OFF - OPCODE_INT_OP_C, true>;
	else if constexpr (OFF == OPCODE_INT_OP_not || OFF == OPCODE_INT_OP_neg || OFF == OPCODE_INT_OP_bsf ||
			   OFF == OPCODE_INT_OP_bsr || OFF == OPCODE_INT_OP_popcnt)
		return int_unary<M, TI, OFF>;
	else if constexpr (OFF == OPCODE_INT_OP_to_int)
		return conv_to_int<M, TI, false>;
	else if constexpr (OFF == OPCODE_INT_OP_from_int)
		return int_from_int<M, TI>;
	else if constexpr (OFF == OPCODE_INT_OP_move)
		return move_copy<M, itype<TI>, true>;
	else if constexpr (OFF == OPCODE_INT_OP_copy)
		return move_copy<M, itype<TI>, false>;
	else if constexpr (OFF == OPCODE_INT_OP_ldc)
		return ldc<M, TI>;
	else if constexpr (OFF == OPCODE_INT_OP_ldc16)
		return ldc16<M, TI>;
	else if constexpr (OFF == OPCODE_INT_OP_select_const)
		return select_const<M, TI>;
	else
		return nullptr;
}

// OPCODE_INT_LDC_LONG [dst] u32 n, n words: the slow path builds the long
// integer and says how many words it took.
template <unsigned M>
const code_t *int_ldc_long(ipret_regs *regs, const code_t *ip)
{
	uint32_t dst = code_arg<M>::single(ip + 1);
	const code_t *n_field = ip + 1 + code_arg<M>::single_words;
	// The returned count is added to n_field and not to ip, so it has to cover the length field as
	// well as the words after it.
	return n_field + ipret_slow.int_ldc_long(regs->fp, dst, n_field);
}

/* ---------------------------------------------------------------------- */
/* BOOL                                                                    */
/* ---------------------------------------------------------------------- */

template <unsigned OP>
inline uint8_t bool_op(uint8_t a, uint8_t b)
{
	// Operands must be 0 or 1: the xor is a valid not_equal only then, as 2 ^ 1 would yield 3. The
	// ordering compares put false below true.
	switch (OP) {
	case OPCODE_BOOL_OP_and: return a & b;
	case OPCODE_BOOL_OP_or: return a | b;
	case OPCODE_BOOL_OP_equal: return a == b;
	case OPCODE_BOOL_OP_not_equal: return a ^ b;
	case OPCODE_BOOL_OP_less: return a < b;
	case OPCODE_BOOL_OP_less_equal: return a <= b;
	case OPCODE_BOOL_OP_greater: return a > b;
	case OPCODE_BOOL_OP_greater_equal: return a >= b;
	default: return 0;
	}
}

template <unsigned M, unsigned OP>
const code_t *bool_binary(ipret_regs *regs, const code_t *ip)
{
	frame_s *fp = regs->fp;
	op_pp<M> o(ip);
	// Both flags are tested even for and and or: a flat false on one side does not settle the
	// result here when the other side is flagged.
	if (unlikely(frame_test_flag(fp, o.a) | frame_test_flag(fp, o.b)))
		return after(regs, ip, ipret_slow.bool_operator(fp, ip, o.a, o.b, o.c, o.d), o.len);
	ipret_slot_put<uint8_t>(fp, o.c, bool_op<OP>(ipret_slot_get<uint8_t>(fp, o.a), ipret_slot_get<uint8_t>(fp, o.b)));
	return ip + o.len;
}

template <unsigned M>
const code_t *bool_not(ipret_regs *regs, const code_t *ip)
{
	frame_s *fp = regs->fp;
	op_ps<M> o(ip);
	if (unlikely(frame_test_flag(fp, o.a)))
		return after(regs, ip, ipret_slow.bool_operator(fp, ip, o.a, -1, o.b, o.c), o.len);
	// Flips only the lowest bit, which is a logical not as long as the slot holds 0 or 1.
	ipret_slot_put<uint8_t>(fp, o.b, ipret_slot_get<uint8_t>(fp, o.a) ^ 1);
	return ip + o.len;
}

// Takes every offset up to greater_equal as binary. A new operation numbered there also needs a
// case in bool_op, whose default returns 0 without complaint.
template <unsigned M, unsigned OP>
constexpr ipret_handler bool_pick()
{
	if constexpr (OP <= OPCODE_BOOL_OP_greater_equal)
		return bool_binary<M, OP>;
	else if constexpr (OP == OPCODE_BOOL_OP_not)
		return bool_not<M>;
	else if constexpr (OP == OPCODE_BOOL_OP_move)
		return move_copy<M, uint8_t, true>;
	else if constexpr (OP == OPCODE_BOOL_OP_copy)
		return move_copy<M, uint8_t, false>;
	else
		return nullptr;
}

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	// The quotient is the arg mode and the remainder the opcode within that mode. In the FIXED and
	// INT ranges a second division separates the integer type from the operation.
	constexpr unsigned M = OP / OPCODE_MODE_MULT;
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	// The tests rely on the order FIXED, INT, REAL, BOOL, extra. An opcode of the REAL range fails
	// the first three, and gets nullptr unless it is OPCODE_INT_LDC_LONG.
	if constexpr (base < OPCODE_INT_OP)
		return fixed_pick<M, base / OPCODE_FIXED_TYPE_MULT, base % OPCODE_FIXED_TYPE_MULT>();
	else if constexpr (base < OPCODE_REAL_OP)
		return int_pick<M, (base - OPCODE_INT_OP) / OPCODE_INT_TYPE_MULT, (base - OPCODE_INT_OP) % OPCODE_INT_TYPE_MULT>();
	else if constexpr (base >= OPCODE_BOOL_OP && base < OPCODE_EXTRA)
		return bool_pick<M, base - OPCODE_BOOL_OP>();
	else if constexpr (base == OPCODE_INT_LDC_LONG)
		return int_ldc_long<M>;
	else
		return nullptr;
}

}

// Stands after the unnamed namespace closes: the handlers and ipret_pick have internal linkage, so
// other source files cannot refer to them by name.
IPRET_HANDLERS(ipret_fixed_handlers);
