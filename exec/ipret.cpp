// The interpreter loop: the dispatch table from opcode words to handlers,
// the entry that runs a frame's code, and the handler of invalid opcodes.
#include "exec/ipret-handler.h"

#include "base/args.h"
#include "base/error.h"
#include "base/position.h"
#include "data/data.h"
#include "exec/opcode-name.h"
#include "exec/upcall.h"

// u_run's instruction pointer lives in edi for the whole loop: left to the
// register allocator it sits in the stack frame and every fast body loads
// and stores it (in a recursive function, 8% of the instructions per call).
// Nothing else in this file touches edi; every function of other files
// keeps it as the calling convention says, so only a nested u_run changes it
// under a handler, and u_run gives its caller's value back when it leaves.
register const code_t *run_ip asm("edi");

bool adjust_arg_mode(uint8_t *mode, uint64_t value, mayfail_t mayfail)
{
	uint8_t need = value <= 0xff ? 0 : value <= 0xffff ? 1 : value <= 0xffffffffULL ? 2 : 3;
	if (__builtin_expect(need == 3, 0)) {
		if (!mayfail)
			internal(file_line, "adjust_arg_mode: too big arg mode: offset %llu, max mode %d",
				 (unsigned long long)value, 3);
		if (mayfail != MAYFAIL_SILENT)
			*mayfail = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		return false;
	}
	if (need > *mode)
		*mode = need;
	return true;
}

/* ---------------------------------------------------------------------- */
/* The interpreter loop.                                                   */
/* ---------------------------------------------------------------------- */

namespace {

const code_t *function_code(frame_s *fp)
{
	return ipret_function_code(fp);
}

[[noreturn]] void ipret_invalid_opcode(frame_s *fp, const code_t *ip)
{
	struct data *fn = frame_get_function(fp);
	for (const code_t *p = da(fn, function)->code; p <= ip; p++) {
		const char *name = decode_opcode(*p, true);
		if (name)
			debug("%c %04x (%s)", ' ', *p, name);
		else
			debug("%c %04x", ' ', *p);
	}
	internal(POS_RUN_INVALID_OPCODE, "run: %s: invalid opcode %04x (mode %x, int %x, real %x, bool %x, extra %x)",
		 da(fn, function)->function_name, *ip, OPCODE_MODE_MULT, OPCODE_INT_OP, OPCODE_REAL_OP,
		 OPCODE_BOOL_OP, OPCODE_EXTRA);
}

const code_t *op_invalid(ipret_regs *regs, const code_t *ip)
{
	ipret_invalid_opcode(regs->fp, ip);
}

// One entry per opcode word 0 .. 0x14af.
ipret_handler dispatch_table[OPCODE_TABLE_SIZE];

bool fill_dispatch_table()
{
	// Every defined opcode word has its handler in exactly one file and
	// no other word has one (a test checks it), so the handler is the
	// tables' bitwise or, and a word without one is invalid.
	for (unsigned op = 0; op < OPCODE_TABLE_SIZE; op++) {
		uintptr_t h = (uintptr_t)ipret_control_handlers[op] | (uintptr_t)ipret_call_handlers[op] |
			      (uintptr_t)ipret_fixed_handlers[op] | (uintptr_t)ipret_real_handlers[op] |
			      (uintptr_t)ipret_array_handlers[op];
		dispatch_table[op] = h ? (ipret_handler)h : op_invalid;
	}
	return true;
}

}

/* ---------------------------------------------------------------------- */
/* Fast bodies of the hot instructions, run inside u_run's loop. Each      */
/* returns the next ip, or null when the case is unusual: the loop then    */
/* runs the instruction's handler, which does everything from the start.   */
/* A fast body changes nothing before it knows it will finish, or only     */
/* writes what the handler writes again.                                   */
/* ---------------------------------------------------------------------- */

namespace {

#define IPF_INLINE inline __attribute__((always_inline))

// The opcode words there can be.
constexpr uint32_t IPF_WORDS = 1u << (8 * sizeof(code_t));

// n entries set to v, by copies that double: a loop of stores is a quarter
// of a million instructions at start-up.
void ipf_fill(void **t, uint32_t n, void *v)
{
	t[0] = v;
	for (uint32_t k = 1; k < n; k *= 2)
		__builtin_memcpy(t + k, t, (k < n - k ? k : n - k) * sizeof *t);
}

// The operations given fast bodies in the int32 blocks of FIXED and INT.
enum ipf_op { IPF_add, IPF_subtract, IPF_multiply, IPF_and, IPF_or, IPF_xor,
	      IPF_shl, IPF_shr, IPF_ushr,
	      IPF_equal, IPF_not_equal, IPF_less, IPF_less_equal, IPF_greater, IPF_greater_equal,
	      IPF_uless, IPF_uless_equal, IPF_ugreater, IPF_ugreater_equal };

// A flagged int32 operand of a binary fast body that is a finished result
// thunk held by the slot alone (a spark's result, typically), made flat as
// the handler's slow path would make it: the value is taken and, when it is
// a box of four bytes, copied into the slot. False when anything else is there:
// the handler then runs.
__attribute__((noinline)) bool ipf_unbox32(frame_s *fp, uint32_t slot)
{
	if (!frame_test_flag(fp, slot))
		return true;
	pointer_t *pp = frame_pointer(fp, slot);
	if (!pointer_is_thunk(*pp) || !u_thunk_take_sole_result(pp))
		return false;
	pointer_t p = *pp;
	if (pointer_is_thunk(p) || !data_is_flat_of_size(pointer_get_data(p), 4))
		return false;
	struct data *d = pointer_get_data(p);
	__builtin_memcpy(frame_var(fp, slot), da_flat(d), 4);
	frame_clear_flag(fp, slot);
	data_dereference(d);
	return true;
}

// The word after a label at t (a jump's target): labels do nothing, and
// stepping over one here saves a dispatch.
IPF_INLINE const code_t *ipf_past_label(const code_t *t)
{
	const code_t *n = t + ((t[0] == 2 * OPCODE_MODE_MULT + OPCODE_LABEL) | (t[0] == 2 * OPCODE_MODE_MULT + OPCODE_LABEL_1ENTRY));
	// Null is the loop's "run the handler"; code is never there.
	if (!n)
		__builtin_unreachable();
	return n;
}

// Whether any of the tests holds, as one branch: the compiler would
// otherwise split an or of tests into a branch each.
IPF_INLINE bool ipf_any(unsigned tests)
{
	asm("" : "+r"(tests));
	return tests != 0;
}

template <unsigned M, bool INT, unsigned OP, bool CONST>
__attribute__((noinline)) const code_t *ipf_binary32_unusual(frame_s *fp, const code_t *ip);

// The flag bytes of the sources of a binary int32 instruction (a, b) (c, d),
// or'ed.
template <unsigned M, bool CONST>
IPF_INLINE unsigned ipf_flags32(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	if constexpr (CONST)
		return frame_flags(fp)[A::pair_x(ip + 1)];
	else
		return frame_flags(fp)[A::pair_x(ip + 1)] | frame_flags(fp)[A::pair_y(ip + 1)];
}

// Keeps the reads that follow after the flag test before it: hoisted above
// it, the values were held across the test in the few registers the loop
// leaves free, and some of them (and the next ip) went to the stack, a
// store and a load more in their chains.
IPF_INLINE void ipf_after_test()
{
	asm volatile("" ::: "memory");
}

// Their values, the result slot and the next word, read once the flags are
// known to be clear.
template <unsigned M, bool CONST>
struct ipf_operands32 {
	int32_t x, y;
	uint32_t c;
	const code_t *n;
	IPF_INLINE ipf_operands32(frame_s *fp, const code_t *ip)
	{
		using A = code_arg<M>;
		ipf_after_test();
		if constexpr (CONST)
			y = A::constant(A::pair_y(ip + 1));
		else
			y = ipret_slot_get<int32_t>(fp, A::pair_y(ip + 1));
		x = ipret_slot_get<int32_t>(fp, A::pair_x(ip + 1));
		c = A::pair_x(ip + 1 + A::pair_words);
		n = ip + 1 + 2 * A::pair_words;
	}
};

// (a, b) (c, d): c = a op b; INT results that overflow go to the handler.
// Flags are tested before the operation and overflow after it: tested
// together, the result and its slot were kept on the stack across both.
template <unsigned M, bool INT, unsigned OP, bool CONST>
IPF_INLINE const code_t *ipf_binary32(frame_s *fp, const code_t *ip)
{
	static_assert(OP < IPF_equal, "compares go through ipf_compare32");
	if (__builtin_expect(ipf_flags32<M, CONST>(fp, ip) != 0, 0))
		return ipf_binary32_unusual<M, INT, OP, CONST>(fp, ip);
	auto [x, y, c, n] = ipf_operands32<M, CONST>(fp, ip);
	{
		int32_t r;
		bool ovf = false;
		if constexpr (OP == IPF_add) {
			if (INT)
				ovf = __builtin_add_overflow(x, y, &r);
			else
				r = (int32_t)((uint32_t)x + (uint32_t)y);
		} else if constexpr (OP == IPF_subtract) {
			if (INT)
				ovf = __builtin_sub_overflow(x, y, &r);
			else
				r = (int32_t)((uint32_t)x - (uint32_t)y);
		} else if constexpr (OP == IPF_multiply) {
			if (INT)
				ovf = __builtin_mul_overflow(x, y, &r);
			else
				r = (int32_t)((uint32_t)x * (uint32_t)y);
		} else if constexpr (OP == IPF_and) {
			r = x & y;
		} else if constexpr (OP == IPF_or) {
			r = x | y;
		} else if constexpr (OP == IPF_xor) {
			r = x ^ y;
		} else if constexpr (OP == IPF_shl) {
			// FIXED shifts take the count modulo the width.
			r = (int32_t)((uint32_t)x << (y & 31));
		} else if constexpr (OP == IPF_shr) {
			r = x >> (y & 31);
		} else {
			r = (int32_t)((uint32_t)x >> (y & 31));
		}
		if (__builtin_expect(ovf, 0))
			return nullptr;
		__builtin_memcpy(frame_var(fp, c), &r, 4);
	}
	return n;
}

// (a, b) (c, d): c = a op b for a compare; a JMP_FALSE on c, the usual
// next instruction, branches at once (the bool stays stored).
template <unsigned M, unsigned OP, bool CONST>
IPF_INLINE const code_t *ipf_compare32(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	if (__builtin_expect(ipf_flags32<M, CONST>(fp, ip) != 0, 0))
		return nullptr;
	auto [x, y, c, n] = ipf_operands32<M, CONST>(fp, ip);
	bool r;
	switch (OP) {
	case IPF_equal: r = x == y; break;
	case IPF_not_equal: r = x != y; break;
	case IPF_less: r = x < y; break;
	case IPF_less_equal: r = x <= y; break;
	case IPF_greater: r = x > y; break;
	case IPF_greater_equal: r = x >= y; break;
	case IPF_uless: r = (uint32_t)x < (uint32_t)y; break;
	case IPF_uless_equal: r = (uint32_t)x <= (uint32_t)y; break;
	case IPF_ugreater: r = (uint32_t)x > (uint32_t)y; break;
	default: r = (uint32_t)x >= (uint32_t)y; break;
	}
	// Held as the bool itself: left to the compiler, the branch below
	// compares x and y again and keeps both, and c, spilled.
	asm("" : "+q"(r));
	*frame_var(fp, c) = r;
	if (n[0] == M * OPCODE_MODE_MULT + OPCODE_JMP_FALSE && A::single(n + 1) == c && !frame_test_flag(fp, c)) {
		const code_t *end = n + 1 + A::single_words + 4;
		return r ? end : ipf_past_label((const code_t *)((const char *)end + code_get_s32(n + 1 + A::single_words)));
	}
	return n;
}

// A flagged operand or an overflow: flagged operands that are finished
// int32 results are made flat and the operation runs again; anything else
// is the handler's (null).
template <unsigned M, bool INT, unsigned OP, bool CONST>
const code_t *ipf_binary32_unusual(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t a = A::pair_x(ip + 1);
	uint32_t b = CONST ? a : A::pair_y(ip + 1);
	if (!frame_test_flag(fp, a) && !frame_test_flag(fp, b))
		return nullptr;
	if (!ipf_unbox32(fp, a) || !ipf_unbox32(fp, b))
		return nullptr;
	return ipf_binary32<M, INT, OP, CONST>(fp, ip);
}

// (a, b) [flags]: the int32 conversions between FIXED and INT, whose
// result is the same 32 bits: to_int and from_int always, uto_int and
// ufrom_int of a value that is not negative (else the handler's: a long
// integer, or "Number doesn't fit").
template <unsigned M, bool UNSIGNED>
IPF_INLINE const code_t *ipf_convert32(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t a = A::pair_x(ip + 1), b = A::pair_y(ip + 1);
	int32_t x = ipret_slot_get<int32_t>(fp, a);
	unsigned bad = frame_flags(fp)[a];
	if constexpr (UNSIGNED)
		bad |= (uint32_t)x >> 31;
	if (__builtin_expect(ipf_any(bad), 0))
		return nullptr;
	__builtin_memcpy(frame_var(fp, b), &x, 4);
	return ip + opcode_shape_words(OPCODE_SHAPE_PS(0), M);
}

// The real64 operations given fast bodies.
enum ipf_real_op { IPF_R_add, IPF_R_subtract, IPF_R_multiply, IPF_R_divide };

// Eight bytes of a slot or a constant, as a memory operand of inline
// assembly.
struct ipf_bytes8 {
	uint32_t w[2];
};

// (a, b) (c, d): c = a op b in real64, b being the byte offset of a constant
// in the function object when CONST. A flagged operand is the handler's; a
// NaN needs nothing of it for these four. The arithmetic is written as
// assembly: a double left to the compiler in this loop may be spilled to an
// 8-byte aligned stack slot, which makes it realign the stack and lose ebp.
template <unsigned M, unsigned OP, bool CONST>
IPF_INLINE const code_t *ipf_real64(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t a = A::pair_x(ip + 1), b = A::pair_y(ip + 1);
	uint32_t c = A::pair_x(ip + 1 + A::pair_words);
	const ipf_bytes8 *y;
	unsigned flags;
	if constexpr (CONST) {
		flags = frame_flags(fp)[a];
		y = (const ipf_bytes8 *)((const char *)frame_get_function(fp) + b);
	} else {
		flags = frame_flags(fp)[a] | frame_flags(fp)[b];
		y = (const ipf_bytes8 *)frame_var(fp, b);
	}
	if (__builtin_expect(flags != 0, 0))
		return nullptr;
	const ipf_bytes8 *x = (const ipf_bytes8 *)frame_var(fp, a);
	ipf_bytes8 *r = (ipf_bytes8 *)frame_var(fp, c);
#define IPF_REAL64_(insn) \
	asm("movsd %1, %%xmm0\n\t" insn " %2, %%xmm0\n\tmovsd %%xmm0, %0" : "=m"(*r) : "m"(*x), "m"(*y) : "xmm0")
	if constexpr (OP == IPF_R_add)
		IPF_REAL64_("addsd");
	else if constexpr (OP == IPF_R_subtract)
		IPF_REAL64_("subsd");
	else if constexpr (OP == IPF_R_multiply)
		IPF_REAL64_("mulsd");
	else
		IPF_REAL64_("divsd");
#undef IPF_REAL64_
	return ip + opcode_shape_words(OPCODE_SHAPE_PP(0), M);
}

// (array, index) (dst, flags): an element of a flat array held by pointer,
// at an index in range, into a slot of the element's own type (flat, as a
// flat array's elements are), as the handler's store_flat copies it;
// anything else is the handler's. The element's address waits only for the
// array and the index (each scales the index by a constant): the types,
// at the end of longer chains (array -> element type -> size, frame ->
// function -> slot types), only decide branches. Sizes other than 1, 4
// and 8 are the handler's: a call here would make the loop keep ip in
// memory across it.
template <unsigned M>
IPF_INLINE const code_t *ipf_array_load(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t a = A::pair_x(ip + 1), is = A::pair_y(ip + 1);
	pointer_t p = *frame_pointer(fp, a);
	// An index flat; the array an owned pointer (a flag byte clear is a
	// borrowed one or a flat array, for the handler).
	unsigned bad = frame_flags(fp)[is] | (frame_flags(fp)[a] ^ 1) | (unsigned)(p & 1);
	if (__builtin_expect(ipf_any(bad), 0))
		return nullptr;
	struct data *d = pointer_get_data(p);
	const struct data_array_flat *fa = da(d, array_flat);
	// A flat array, the index not negative and in range.
	uint32_t idx = (uint32_t)ipret_slot_get<int32_t>(fp, is);
	bad = (da_tag(d) ^ DATA_TAG_array_flat) | (idx >> 31) | (unsigned)(idx >= fa->n_used_entries);
	if (__builtin_expect(ipf_any(bad), 0))
		return nullptr;
	uint32_t dst = A::pair_x(ip + 1 + A::pair_words);
	const struct type *et = fa->type;
	if (__builtin_expect(et != frame_slot_type(fp, dst), 0))
		return nullptr;
	// The index and the destination are decoded again here, and the index
	// read again from its slot: held from the tests above, they went to
	// the stack, a store and a load more before the element and its store.
	ipf_after_test();
	idx = (uint32_t)ipret_slot_get<int32_t>(fp, A::pair_y(ip + 1));
	unsigned char *dv = frame_var(fp, A::pair_x(ip + 1 + A::pair_words));
	const unsigned char *base = fa->flat_data_minimum;
	unsigned size = et->size;
	if (__builtin_expect(size == 4, 1))
		__builtin_memcpy(dv, base + (size_t)idx * 4, 4);
	else if (size == 8)
		__builtin_memcpy(dv, base + (size_t)idx * 8, 8);
	else if (size == 1)
		*dv = base[idx];
	else
		return nullptr;
	// The next instruction from run_ip, which ip is (edi): from ip, GCC
	// kept a copy of it across the barrier above in one of the loop's few
	// free registers, and the destination's address went to the stack.
	return run_ip + 1 + 2 * A::pair_words;
}

// (a, b): b = a for flat values of SIZE bytes (int32 or bool).
template <unsigned M, unsigned SIZE>
IPF_INLINE const code_t *ipf_move(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t a = A::pair_x(ip + 1), b = A::pair_y(ip + 1);
	if (__builtin_expect(frame_test_flag(fp, a), 0))
		return nullptr;
	__builtin_memcpy(frame_var(fp, b), frame_var(fp, a), SIZE);
	return ip + opcode_shape_words(OPCODE_SHAPE_P(0), M);
}

// ldc [dst] value (two words) and ldc16 [dst] s16 of an int32.
template <unsigned M, bool LDC16>
IPF_INLINE const code_t *ipf_ldc32(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t dst = A::single(ip + 1);
	const code_t *v = ip + 1 + A::single_words;
	int32_t x;
	if constexpr (LDC16)
		x = (int16_t)*v;
	else
		x = (int32_t)code_get_u32(v);
	__builtin_memcpy(frame_var(fp, dst), &x, 4);
	return v + (LDC16 ? 1 : 2);
}

// op [cond] s32 (false) s32 (exception): a flat condition only.
template <unsigned M>
IPF_INLINE const code_t *ipf_jmp_false(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned off = 1 + A::single_words;
	uint32_t cond = A::single(ip + 1);
	if (__builtin_expect(frame_test_flag(fp, cond), 0))
		return nullptr;
	const code_t *end = ip + off + 4;
	uintptr_t o = (uintptr_t)(intptr_t)code_get_s32(ip + off) & ((uintptr_t)(*frame_var(fp, cond) != 0) - 1);
	return ipf_past_label((const code_t *)((const char *)end + o));
}

// A flat value between slots of two frames, as ipret_copy_variable copies
// it, by the frames' flat sizes; false (nothing written) unless the source
// holds a flat value of the destination's size.
IPF_INLINE bool ipf_copy_flat(frame_s *sfp, const uint8_t *ssizes, uint32_t s, frame_s *dfp, const uint8_t *dsizes, uint32_t d)
{
	unsigned size = dsizes[d];
	if (__builtin_expect(frame_test_flag(sfp, s) || ssizes[s] != size || !size, 0))
		return false;
	unsigned char *dv = frame_var(dfp, d);
	const unsigned char *sv = frame_var(sfp, s);
	switch (size) {
	case 4: __builtin_memcpy(dv, sv, 4); break;
	case 8: __builtin_memcpy(dv, sv, 8); break;
	case 1: *dv = *sv; break;
	default: __builtin_memcpy(dv, sv, size); break;
	}
	return true;
}

// The header of a callee's frame N below its caller's (header fh), as
// call_enter writes it.
IPF_INLINE void ipf_write_header(frame_s *N, struct data *callee, const frame_header *fh, uint32_t slots, uint8_t kind,
				 uint32_t return_ip)
{
	frame_header *nh = frame_get_header(N);
	nh->function = callee;
	nh->available_slots = fh->available_slots - slots;
	nh->timestamp = fh->timestamp;
	nh->call_kind = kind;
	// What follows the kind is a compiled caller's landing: none.
	nh->pad_[0] = nh->pad_[1] = nh->pad_[2] = 0;
	nh->return_ip = return_ip;
}

// Sixteen bytes cleared by four word stores: left to the compiler they are
// one SSE store, and an SSE register anywhere in the loop makes it realign
// the stack, which costs it ebp.
IPF_INLINE void ipf_clear16(void *p)
{
	struct words4 {
		uint32_t w[4];
	};
	asm("movl %2, (%1)\n\tmovl %2, 4(%1)\n\tmovl %2, 8(%1)\n\tmovl %2, 12(%1)"
	    : "=m"(*(words4 *)p) : "r"(p), "r"(0u));
}

// A direct call whose callee is loaded, whose frame fits in the chunk and
// whose arguments are flat values: the callee's frame is built below the
// caller's and entered, exactly as call_enter does. The header is written
// first, so that few values stay live across the copies (when a copy fails,
// the handler writes it again). A spark that is to be split at once is left
// to the handler: the split costs far more than the call. Caller and callee
// are read through their shapes (cs, the caller's, in the loop's hand), as
// the usual call reads them: a function without one has no size table
// either, and is the handler's. The callee's shape, on success, goes to *es.
template <unsigned M>
__attribute__((noinline)) const code_t *ipf_call_general(frame_s **fpp, const struct ipret_shape *cs, const code_t *ip,
							 uint8_t kind, const struct ipret_shape **es)
{
	using A = code_arg<M>;
	if (__builtin_expect(!cs, 0))
		return nullptr;
	frame_s *F = *fpp;
	uint32_t n_args = A::pair_x(ip + 1);
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	const code_t *p = ip + 1 + A::pair_words + A::single_words;
	// The callee from the caller's cache; at the first call that finds it
	// translated, from its record, and entered in the cache.
	const struct ipret_shape *e = __atomic_load_n(&cs->callees[fn_index], __ATOMIC_ACQUIRE);
	if (!e) {
		const struct data_function *cf = da(cs->fn, function);
		pointer_t w = __atomic_load_n(&cf->local_directory[fn_index]->function, __ATOMIC_ACQUIRE);
		if (__builtin_expect(pointer_is_thunk(w), 0))
			return nullptr;
		const struct data_function *C = da(pointer_get_data(w), function);
		u_ipret_cache_callee(cf, fn_index, C);
		e = ipret_shape_of(C);
		if (__builtin_expect(!e, 0))
			return nullptr;
	}
	frame_header *fh = frame_get_header(F);
	uint32_t slots = e->frame_slots;
	if (__builtin_expect(fh->available_slots < slots || e->n_arguments != n_args ||
			     e->n_return_values != A::pair_y(ip + 1), 0))
		return nullptr;
	const uint8_t *fsizes = cs->sizes, *csizes = e->sizes;
	frame_s *N = F - slots;
	ipf_write_header(N, e->fn, fh, slots, kind, (uint32_t)(p + n_args * A::pair_words - cs->code) * 2);
	// Up to 16 flag bytes at once when the callee's slots cover them: the
	// bytes past its flags are its own variables, not yet written.
	if (__builtin_expect(e->n_bitmap_slots <= 4 && slots >= FRAME_HEADER_SLOTS + 4, 1)) {
		ipf_clear16(N);
	} else {
		for (uint32_t i = 0; i < e->n_bitmap_slots; i++)
			N[i] = 0;
	}
	const struct local_arg *ad = e->args;
	// One argument, the usual case, without the loop's counters.
	if (n_args == 1) {
		if (__builtin_expect(ad->may_be_borrowed, 0) || !ipf_copy_flat(F, fsizes, A::pair_x(p), N, csizes, ad->slot))
			return nullptr;
	} else {
		for (uint32_t i = 0; i < n_args; i++, p += A::pair_words, ad++) {
			if (__builtin_expect(ad->may_be_borrowed, 0) || !ipf_copy_flat(F, fsizes, A::pair_x(p), N, csizes, ad->slot))
				return nullptr;
		}
	}
	if ((kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK) && __builtin_expect(ipret_spark_splits_now(N), 0))
		return nullptr;
	// Counted only now: a failed copy leaves the call to the handler, which counts it.
	if (__builtin_expect(profiling, 0))
		__atomic_fetch_add(&da(e->fn, function)->profiling_counter, 1, __ATOMIC_RELAXED);
	*es = e;
	*fpp = N;
	const code_t *code = e->code;
	// Null is the loop's "run the handler": a loaded function has code.
	if (!code)
		__builtin_unreachable();
	return code;
}

// Non-zero when one of the nb flag words of frame N is set: a slot owns a
// value (the result slot, or a flat variable whose operation left a boxed
// value in it), which the handler's return copies and releases.
IPF_INLINE uint32_t ipf_frame_owns(const frame_s *N, uint32_t nb)
{
	uint32_t any = 0;
	for (uint32_t i = 0; i < nb; i++)
		any |= N[i];
	return any;
}

// The same for the fast return, unrolled: a frame with more than 4 flag
// words (not the usual frame) counts as owning.
IPF_INLINE uint32_t ipf_frame_owns4(const frame_s *N, uint32_t nb)
{
	uint32_t any = N[0];
	if (nb > 1) {
		any |= N[1];
		if (nb > 2) {
			any |= N[2];
			if (nb > 3)
				any |= N[3] | (nb > 4);
		}
	}
	return any;
}

// A return of flat values to an interpreted caller in the same chunk, of
// any count and sizes, from a frame of any size that owns nothing. The
// callee and its caller come as their shapes (cs, and ps, which the usual
// return found), as the general call takes them: what it reads of either
// function is one load from a shape, not a walk from the frame through the
// function record and its slot types. Null (nothing written): the handler's.
template <unsigned M>
__attribute__((noinline)) const code_t *ipf_return_general(frame_s **fpp, const struct ipret_shape *cs,
							   const struct ipret_shape *ps)
{
	using A = code_arg<M>;
	// The return instruction: u_run's, which edi keeps across the call
	// (an argument for it made the return body keep a copy in memory).
	const code_t *ip = run_ip;
	frame_s *N = *fpp;
	frame_s *P = N + cs->frame_slots;
	if (__builtin_expect(ipf_frame_owns(N, cs->n_bitmap_slots) != 0, 0))
		return nullptr;
	frame_header *nh = frame_get_header(N);
	const code_t *q = ps->code + (nh->return_ip >> 1) + 1;
	const code_t *p = ip + 1;
	const uint8_t *csizes = cs->sizes, *psizes = ps->sizes;
	uint32_t n = cs->n_return_values;
	if (n == 1) {
		if (!ipf_copy_flat(N, csizes, A::pair_x(p), P, psizes, code_get_u32(q)))
			return nullptr;
		q += CALL_RESULT_ENTRY_WORDS;
	} else {
		// A copy that fails leaves the earlier results in the caller's
		// slots: flat bytes, which the handler's copies overwrite.
		for (uint32_t i = 0; i < n; i++, p += A::pair_words, q += CALL_RESULT_ENTRY_WORDS) {
			if (!ipf_copy_flat(N, csizes, A::pair_x(p), P, psizes, code_get_u32(q)))
				return nullptr;
		}
	}
	frame_get_header(P)->timestamp = nh->timestamp;
	*fpp = P;
	if (!q)
		__builtin_unreachable();
	return q;
}

// The general paths take the frame through a variable of their own: the
// loop's frame variable, its address taken, would live in memory.
// Both also give the function of the frame they go on in (*fnp), as the
// fast paths do; it is read only when they succeed. After the general
// call the loop holds the callee's shape, as after the usual one.
template <unsigned M>
IPF_INLINE const code_t *ipf_call_general_at(frame_s **fpp, ipret_regs *rg, const struct ipret_shape *cs, const code_t *ip,
					     uint8_t kind, const struct data_function **fnp)
{
	frame_s *f = *fpp;
	const struct ipret_shape *e = nullptr;
	const code_t *next = ipf_call_general<M>(&f, cs, ip, kind, &e);
	*fpp = f;
	*fnp = da(frame_get_function(f), function);
	// Entered: the callee's shape is the loop's, as after the usual call
	// (a failed call leaves it to the handler, which forgets it).
	rg->shape = e;
	if (e)
		rg->caller = cs;
	return next;
}

// After the general return the caller's shape is the loop's, as after the
// usual one (a failed return leaves it to the handler, which forgets it).
template <unsigned M>
IPF_INLINE const code_t *ipf_return_general_at(frame_s **fpp, const struct ipret_shape **shp, const struct ipret_shape *cs,
					       const struct ipret_shape *ps, const struct data_function **fnp)
{
	frame_s *f = *fpp;
	const code_t *next = ipf_return_general<M>(&f, cs, ps);
	*fpp = f;
	*shp = ps;
	*fnp = da(ps->fn, function);
	return next;
}

// What rg->caller holds before any inline call: a shape of no function.
const struct ipret_shape ipf_no_caller = {};

// The shape of the running frame's function, which the loop keeps in *shp
// (null after anything but an inline call or return: found here then);
// null when the function has none.
IPF_INLINE const struct ipret_shape *ipf_shape(frame_s *F, const struct ipret_shape **shp)
{
	const struct ipret_shape *sh = *shp;
	if (__builtin_expect(!sh, 0)) {
		sh = ipret_shape_of(da(frame_get_function(F), function));
		*shp = sh;
	}
	return sh;
}

// The usual direct call: a callee in the caller's cache (see ipret_shape),
// of the usual shape, a flat 4-byte argument value, no profile; a spark
// only while no other worker could take it, so that it is a call whose
// frame is marked as a spark's (see ipret_spark_splits_now), and only when
// its result is not real. The tests are values or'ed together, with a
// branch only where what follows must not be read otherwise: each
// conditional branch ends a block of translated code under an emulator,
// and compare-and-set costs more there than arithmetic. Every other call
// takes the general path, which fills the cache.
template <unsigned M>
IPF_INLINE const code_t *ipf_call(frame_s **fpp, ipret_regs *rg, const code_t *ip, uint8_t kind,
				  const struct data_function **fnp)
{
	using A = code_arg<M>;
	frame_s *F = *fpp;
	const struct ipret_shape *cs = ipf_shape(F, &rg->shape);
	bool spark = kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK;
	if ((spark && !u_task_spark_may_stay()) || __builtin_expect(!cs, 0))
		return ipf_call_general_at<M>(fpp, rg, cs, ip, kind, fnp);
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	const struct ipret_shape *e = __atomic_load_n(&cs->callees[fn_index], __ATOMIC_ACQUIRE);
	if (__builtin_expect(!e, 0))
		return ipf_call_general_at<M>(fpp, rg, cs, ip, kind, fnp);
	frame_header *fh = frame_get_header(F);
	uint32_t slots = e->frame_slots;
	const code_t *p = ip + 1 + A::pair_words + A::single_words;
	uint32_t s = A::pair_x(p);
	// Frame sizes stay far below 2^31 slots: a negative difference is "less".
	uint32_t bad = ((fh->available_slots - slots) & 0x80000000u) | (A::pair_x(ip + 1) ^ 1) | (A::pair_y(ip + 1) ^ 1) |
		       profiling | frame_flags(F)[s] | (cs->sizes[s] ^ 4) | e->unusual_callee;
	if (__builtin_expect(ipf_any(bad), 0))
		return ipf_call_general_at<M>(fpp, rg, cs, ip, kind, fnp);
	// The one result's entry follows the result mask word after the
	// argument.
	if (spark && TYPE_TAG_IS_REAL(frame_slot_type(F, code_get_u32(p + A::pair_words + 1))->tag))
		return ipf_call_general_at<M>(fpp, rg, cs, ip, kind, fnp);
	frame_s *N = F - slots;
	ipf_write_header(N, e->fn, fh, slots, kind, (uint32_t)(p + A::pair_words - cs->code) * 2);
	// The 16 flag bytes: the bytes past the callee's flags are its own
	// variables, not yet written.
	ipf_clear16(N);
	__builtin_memcpy(frame_var(N, e->arg_slot), frame_var(F, s), 4);
	*fnp = da(e->fn, function);
	rg->shape = e;
	rg->caller = cs;
	*fpp = N;
	const code_t *code = e->code;
	// Null is the loop's "run the handler": a loaded function has code.
	if (!code)
		__builtin_unreachable();
	return code;
}

// The slot of the first (slot, flags) pair after the opcode word at ip,
// the instruction u_run stands on (run_ip). Read as A::pair_x(ip + 1),
// the return body kept a copy of ip in memory for it, stored at its start
// and loaded again on the way to the result's copy; read by assembly, it
// comes straight from edi. (Internal code never changes while it runs, so
// the read needs no memory operand.)
template <unsigned M>
IPF_INLINE uint32_t ipf_first_slot(const code_t *ip)
{
	uint32_t s;
	if constexpr (M == 0)
		asm("movzbl 2(%1), %0" : "=r"(s) : "r"(ip));
	else if constexpr (M == 1)
		asm("movzwl 2(%1), %0" : "=r"(s) : "r"(ip));
	else
		asm("movl 2(%1), %0" : "=r"(s) : "r"(ip));
	return s;
}

// The usual return: one flat 4-byte value to an interpreted caller in the
// same chunk, both functions with the size table; tested as the call is.
// The caller's shape, which becomes the loop's, is as a rule the one of the
// last inline call's caller (rg->caller): taken when the caller frame's
// function is its function, so that the code to go on in is two loads away
// instead of four. A callee or caller without a shape has no size table
// either, and is the handler's; any other return to an interpreted caller
// takes the general path with both shapes in hand.
template <unsigned M>
IPF_INLINE const code_t *ipf_return(frame_s **fpp, ipret_regs *rg, const struct data_function **fnp)
{
	const struct ipret_shape **shp = &rg->shape;
	frame_s *N = *fpp;
	const struct ipret_shape *cs = ipf_shape(N, shp);
	if (__builtin_expect(!cs, 0))
		return nullptr;
	frame_s *P = N + cs->frame_slots;
	struct data *pfn = frame_get_function(P);
	if (__builtin_expect(pfn == u_top_frame_marker, 0))
		return nullptr;
	const struct ipret_shape *ps = rg->caller;
	if (__builtin_expect(ps->fn != pfn, 0)) {
		const struct data_function *PC = da(pfn, function);
		if (__builtin_expect(ipret_not_flat_sizes_mark(PC->slot_types[0]) != 0, 0))
			return nullptr;
		ps = ipret_shape_table(PC);
	}
	if (__builtin_expect(ipf_frame_owns4(N, cs->n_bitmap_slots) != 0, 0))
		return ipf_return_general_at<M>(fpp, shp, cs, ps, fnp);
	frame_header *nh = frame_get_header(N);
	const code_t *q = ps->code + (nh->return_ip >> 1) + 1;
	uint32_t s = ipf_first_slot<M>(run_ip), d = code_get_u32(q);
	uint32_t bad = cs->unusual_return | (cs->sizes[s] ^ 4) | (ps->sizes[d] ^ 4);
	if (__builtin_expect(ipf_any(bad), 0))
		return ipf_return_general_at<M>(fpp, shp, cs, ps, fnp);
	frame_get_header(P)->timestamp = nh->timestamp;
	__builtin_memcpy(frame_var(P, d), frame_var(N, s), 4);
	*fpp = P;
	// The caller's function from its shape: fewer loads away than the
	// one read from its frame.
	*fnp = da(ps->fn, function);
	*shp = ps;
	q += CALL_RESULT_ENTRY_WORDS;
	if (!q)
		__builtin_unreachable();
	return q;
}

// Checkpoint: on with the code when no tick is due and the function is
// interpreted for good; anything else is the handler's.
template <unsigned M>
IPF_INLINE const code_t *ipf_checkpoint_of(const struct data_function *f, const code_t *ip, uint32_t tick)
{
	using A = code_arg<M>;
	// Zero when the stamp is the same and codegen_failed is 1.
	uint32_t stale = tick ^ ipret_tick_snapshot();
	uint32_t compiles = (uint32_t)__atomic_load_n(&f->codegen_failed, __ATOMIC_RELAXED) - 1;
	if (__builtin_expect((stale | compiles) != 0, 0))
		return nullptr;
	// A checkpoint with no slots listed, the usual one, is taken as such
	// with a branch: the next opcode word is then read at a fixed distance
	// from ip, not after the count. (The asm keeps GCC from folding the
	// two ways back into the one sum.)
	const code_t *n = ip + 3 + A::single_words;
	uint32_t listed = A::single(ip + 3);
	if (__builtin_expect(listed != 0, 0)) {
		asm volatile("" : "+r"(listed));
		n += A::single_words * listed;
	}
	// The ESCAPE_NONFLAT that follows a checkpoint is stepped over with it.
	if (n[0] == M * OPCODE_MODE_MULT + OPCODE_ESCAPE_NONFLAT)
		return n + 1 + A::single_words * (1 + A::single(n + 1));
	return n;
}

template <unsigned M>
IPF_INLINE const code_t *ipf_checkpoint(frame_s *fp, const code_t *ip, uint32_t tick)
{
	return ipf_checkpoint_of<M>(da(frame_get_function(fp), function), ip, tick);
}

// Dereference of a slot that owns nothing (its flag byte clear): nothing to
// do. The translator puts one before most writes to a flat variable that an
// operation may have left owning a boxed value, so loops run it at every
// turn, nearly always on a flat value.
template <unsigned M>
IPF_INLINE const code_t *ipf_dereference(frame_s *fp, const code_t *ip)
{
	using A = code_arg<M>;
	if (__builtin_expect(frame_test_flag(fp, A::single(ip + 1)), 0))
		return nullptr;
	return ip + opcode_shape_words(OPCODE_SHAPE_S(0), M);
}

template <unsigned M>
IPF_INLINE const code_t *ipf_escape_nonflat(const code_t *ip)
{
	using A = code_arg<M>;
	return ip + opcode_shape_words(OPCODE_SHAPE_V_S(0), M) + A::single_words * A::single(ip + 1);
}

// Opcode words of the int32 block of a family.
#define IPF_OPW(m, fam, off) ((m) * OPCODE_MODE_MULT + OPCODE_##fam##_OP + 2 * OPCODE_##fam##_TYPE_MULT + (off))

// R(fam, is_int, op, m) for every fast binary operation.
#define IPF_BIN_OPS(R, fam, is_int, m) \
	R(fam, is_int, add, m) R(fam, is_int, subtract, m) R(fam, is_int, multiply, m) \
	R(fam, is_int, and, m) R(fam, is_int, or, m) R(fam, is_int, xor, m) \
	R(fam, is_int, equal, m) R(fam, is_int, not_equal, m) R(fam, is_int, less, m) \
	R(fam, is_int, less_equal, m) R(fam, is_int, greater, m) R(fam, is_int, greater_equal, m)
// FIXED alone has unsigned compares, and shifts that cannot overflow.
#define IPF_UNSIGNED_OPS(R, m) \
	R(FIXED, false, uless, m) R(FIXED, false, uless_equal, m) \
	R(FIXED, false, ugreater, m) R(FIXED, false, ugreater_equal, m) \
	R(FIXED, false, shl, m) R(FIXED, false, shr, m) R(FIXED, false, ushr, m)
#define IPF_ALL_BIN(R) \
	IPF_BIN_OPS(R, FIXED, false, 0) IPF_BIN_OPS(R, FIXED, false, 1) \
	IPF_UNSIGNED_OPS(R, 0) IPF_UNSIGNED_OPS(R, 1) \
	IPF_BIN_OPS(R, INT, true, 0) IPF_BIN_OPS(R, INT, true, 1)
// Arg mode 2 by constant alone: a constant that does not fit 16 bits (a
// multiplier of a hash, a mask) makes the whole instruction mode 2, while
// slot numbers past 65535 are not seen in practice.
#define IPF_ALL_BIN_C2(R) \
	IPF_BIN_OPS(R, FIXED, false, 2) IPF_UNSIGNED_OPS(R, 2) IPF_BIN_OPS(R, INT, true, 2)
// The real64 block.
#define IPF_REAL64_OPW(m, off) ((m) * OPCODE_MODE_MULT + OPCODE_REAL_OP + 2 * OPCODE_REAL_TYPE_MULT + (off))
#define IPF_REAL_OPS(R, op, m) \
	R(real64_##op##_##m, IPF_REAL64_OPW(m, OPCODE_REAL_OP_##op), (ipf_real64<m, IPF_R_##op, false>(fp, run_ip))) \
	R(real64_##op##_c_##m, IPF_REAL64_OPW(m, OPCODE_REAL_OP_C_##op), (ipf_real64<m, IPF_R_##op, true>(fp, run_ip)))
// R(label suffix, opcode word, fast body) for the other fast instructions;
// C(...) for calls and returns, which land on a checkpoint as a rule; J(...)
// for the jumps, whose backward ones land on a loop's checkpoint;
#define IPF_OTHERS(R, C, m) \
	R(fixed_move_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_move), (ipf_move<m, 4>(fp, run_ip))) \
	R(fixed_copy_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_copy), (ipf_move<m, 4>(fp, run_ip))) \
	R(int_move_##m, IPF_OPW(m, INT, OPCODE_INT_OP_move), (ipf_move<m, 4>(fp, run_ip))) \
	R(int_copy_##m, IPF_OPW(m, INT, OPCODE_INT_OP_copy), (ipf_move<m, 4>(fp, run_ip))) \
	R(bool_move_##m, (m) * OPCODE_MODE_MULT + OPCODE_BOOL_OP + OPCODE_BOOL_OP_move, (ipf_move<m, 1>(fp, run_ip))) \
	R(bool_copy_##m, (m) * OPCODE_MODE_MULT + OPCODE_BOOL_OP + OPCODE_BOOL_OP_copy, (ipf_move<m, 1>(fp, run_ip))) \
	R(fixed_ldc_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_ldc), (ipf_ldc32<m, false>(fp, run_ip))) \
	R(fixed_ldc16_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_ldc16), (ipf_ldc32<m, true>(fp, run_ip))) \
	R(int_ldc_##m, IPF_OPW(m, INT, OPCODE_INT_OP_ldc), (ipf_ldc32<m, false>(fp, run_ip))) \
	R(int_ldc16_##m, IPF_OPW(m, INT, OPCODE_INT_OP_ldc16), (ipf_ldc32<m, true>(fp, run_ip))) \
	R(jmp_false_##m, (m) * OPCODE_MODE_MULT + OPCODE_JMP_FALSE, (ipf_jmp_false<m>(fp, run_ip))) \
	R(fixed_to_int_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_to_int), (ipf_convert32<m, false>(fp, run_ip))) \
	R(fixed_uto_int_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_uto_int), (ipf_convert32<m, true>(fp, run_ip))) \
	R(fixed_from_int_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_from_int), (ipf_convert32<m, false>(fp, run_ip))) \
	R(fixed_ufrom_int_##m, IPF_OPW(m, FIXED, OPCODE_FIXED_OP_ufrom_int), (ipf_convert32<m, true>(fp, run_ip))) \
	IPF_REAL_OPS(R, add, m) IPF_REAL_OPS(R, subtract, m) IPF_REAL_OPS(R, multiply, m) IPF_REAL_OPS(R, divide, m) \
	R(array_load_##m, (m) * OPCODE_MODE_MULT + OPCODE_ARRAY_LOAD, (ipf_array_load<m>(fp, run_ip))) \
	R(checkpoint_##m, (m) * OPCODE_MODE_MULT + OPCODE_CHECKPOINT, (ipf_checkpoint<m>(fp, run_ip, regs.tick))) \
	R(escape_nonflat_##m, (m) * OPCODE_MODE_MULT + OPCODE_ESCAPE_NONFLAT, (ipf_escape_nonflat<m>(run_ip))) \
	R(dereference_##m, (m) * OPCODE_MODE_MULT + OPCODE_DEREFERENCE, (ipf_dereference<m>(fp, run_ip))) \
	C(call_##m, (m) * OPCODE_MODE_MULT + OPCODE_CALL, (ipf_call<m>(&fp, &regs, run_ip, CALL_KIND_CALL, &entered))) \
	C(call_strict_##m, (m) * OPCODE_MODE_MULT + OPCODE_CALL_STRICT, (ipf_call<m>(&fp, &regs, run_ip, CALL_KIND_STRICT, &entered))) \
	C(call_spark_##m, (m) * OPCODE_MODE_MULT + OPCODE_CALL_SPARK, (ipf_call<m>(&fp, &regs, run_ip, CALL_KIND_SPARK, &entered))) \
	C(call_weakspark_##m, (m) * OPCODE_MODE_MULT + OPCODE_CALL_WEAKSPARK, (ipf_call<m>(&fp, &regs, run_ip, CALL_KIND_WEAKSPARK, &entered))) \
	C(return_##m, (m) * OPCODE_MODE_MULT + OPCODE_RETURN, (ipf_return<m>(&fp, &regs, &entered)))
#define IPF_ALL_OTHERS(R, C, J) \
	IPF_OTHERS(R, C, 0) IPF_OTHERS(R, C, 1) \
	R(checkpoint_2, 2 * OPCODE_MODE_MULT + OPCODE_CHECKPOINT, (ipf_checkpoint<2>(fp, run_ip, regs.tick))) \
	R(escape_nonflat_2, 2 * OPCODE_MODE_MULT + OPCODE_ESCAPE_NONFLAT, (ipf_escape_nonflat<2>(run_ip))) \
	R(dereference_2, 2 * OPCODE_MODE_MULT + OPCODE_DEREFERENCE, (ipf_dereference<2>(fp, run_ip))) \
	R(jmp_false_2, 2 * OPCODE_MODE_MULT + OPCODE_JMP_FALSE, (ipf_jmp_false<2>(fp, run_ip))) \
	J(jmp_2, 2 * OPCODE_MODE_MULT + OPCODE_JMP, (ipf_past_label((const code_t *)((const char *)(run_ip + 3) + code_get_s32(run_ip + 1))))) \
	J(jmp_back_16_2, 2 * OPCODE_MODE_MULT + OPCODE_JMP_BACK_16, ((const code_t *)((const char *)run_ip - run_ip[1]))) \
	R(label_2, 2 * OPCODE_MODE_MULT + OPCODE_LABEL, (run_ip + 1)) \
	R(label_1entry_2, 2 * OPCODE_MODE_MULT + OPCODE_LABEL_1ENTRY, (run_ip + 1))

}

void u_run(frame_s *fp, uint32_t ip_index)
{
	// The caller's edi, put back before leaving.
	const code_t *const callers_edi = run_ip;
	// Filled once, before the first instruction anywhere runs.
	static const bool table_ready = fill_dispatch_table();
	(void)table_ready;
	// Where each opcode word goes in the loop below: its fast body, or the
	// call of its handler.
	// An entry for every 16-bit word, so that dispatch needs no range
	// check: words past the opcodes go to invalid_opcode.
	static void *jump_table[IPF_WORDS];
	static const bool jumps_ready = ({
		ipf_fill(jump_table, OPCODE_TABLE_SIZE, &&handler);
		ipf_fill(jump_table + OPCODE_TABLE_SIZE, IPF_WORDS - OPCODE_TABLE_SIZE, &&invalid_opcode);
#define IPF_BIN_ENTRY_(fam, is_int, op, m) \
		jump_table[IPF_OPW(m, fam, OPCODE_##fam##_OP_##op)] = &&fam##_##op##_##m; \
		jump_table[IPF_OPW(m, fam, OPCODE_##fam##_OP_C_##op)] = &&fam##_##op##_c_##m;
		IPF_ALL_BIN(IPF_BIN_ENTRY_)
#undef IPF_BIN_ENTRY_
#define IPF_BIN_C_ENTRY_(fam, is_int, op, m) \
		jump_table[IPF_OPW(m, fam, OPCODE_##fam##_OP_C_##op)] = &&fam##_##op##_c_##m;
		IPF_ALL_BIN_C2(IPF_BIN_C_ENTRY_)
#undef IPF_BIN_C_ENTRY_
#define IPF_OTHER_ENTRY_(name, opcode, body) jump_table[opcode] = &&name;
		IPF_ALL_OTHERS(IPF_OTHER_ENTRY_, IPF_OTHER_ENTRY_, IPF_OTHER_ENTRY_)
#undef IPF_OTHER_ENTRY_
		true;
	});
	(void)jumps_ready;

	ipret_regs regs;
	regs.fp = fp;
	regs.tick = ipret_tick_snapshot();
	regs.shape = nullptr;
	regs.caller = &ipf_no_caller;
	run_ip = function_code(fp) + ip_index;
	const code_t *next;
	uint32_t op;
	// The function of the frame a call or return goes on in.
	const struct data_function *entered;

	// One table jump on the whole opcode word. The word is read by
	// assembly from the register that holds run_ip as it now stands: read
	// as *run_ip, GCC took it from the body's ip plus the length, which
	// kept a copy of the old ip in one of the loop's few free registers,
	// and the bodies spilled. (Internal code never changes while it runs,
	// so the read needs no memory operand.)
#define IPF_DISPATCH() \
	do { \
		asm("movzwl (%1), %0" : "=r"(op) : "r"(run_ip)); \
		goto *jump_table[op]; \
	} while (0)
#define IPF_BODY_(...) \
	do { \
		next = __VA_ARGS__; \
		if (__builtin_expect(next == nullptr, 0)) \
			goto handler; \
		run_ip = next; \
		IPF_DISPATCH(); \
	} while (0)
	// A call or return runs at once the checkpoint that, as a rule, starts
	// a function and follows a call (in arg mode 1 unless the frame is
	// huge), with the function it has in hand: no table jump, and no load
	// of the function from the frame header just written.
#define IPF_CALL_BODY_(...) \
	do { \
		next = __VA_ARGS__; \
		if (__builtin_expect(next == nullptr, 0)) \
			goto handler; \
		run_ip = next; \
		IPF_LAND_(ipf_checkpoint_of<1>(entered, run_ip, regs.tick)); \
	} while (0)

	// A jump runs the checkpoint it lands on (a loop's head, in arg mode 1
	// unless the frame is huge) at once: one table jump less per turn.
#define IPF_JUMP_BODY_(...) \
	do { \
		run_ip = __VA_ARGS__; \
		IPF_LAND_(ipf_checkpoint<1>(fp, run_ip, regs.tick)); \
	} while (0)

	// The checkpoint run_ip stands on, if any, runs at once (CHECK is its
	// body); then the dispatch.
#define IPF_LAND_(CHECK) \
	do { \
		if (__builtin_expect(*run_ip == OPCODE_MODE_MULT + OPCODE_CHECKPOINT, 1)) { \
			next = CHECK; \
			if (__builtin_expect(next == nullptr, 0)) \
				goto handler; \
			run_ip = next; \
		} \
		IPF_DISPATCH(); \
	} while (0)

	IPF_DISPATCH();

handler:
	regs.fp = fp;
	// The opcode word is read again: keeping it live across the fast
	// bodies would cost a store at every dispatch.
	run_ip = dispatch_table[*run_ip](&regs, run_ip);
	if (!run_ip) {
		run_ip = callers_edi;
		return;
	}
	fp = regs.fp;
	regs.shape = nullptr;
	IPF_DISPATCH();

invalid_opcode:
	ipret_invalid_opcode(fp, run_ip);

#define IPF_BIN_C_BODY_(fam, is_int, op, m) \
fam##_##op##_c_##m: \
	if constexpr (IPF_##op >= IPF_equal) \
		IPF_BODY_(ipf_compare32<m, IPF_##op < IPF_equal ? IPF_equal : IPF_##op, true>(fp, run_ip)); \
	else \
		IPF_BODY_(ipf_binary32<m, is_int, IPF_##op < IPF_equal ? IPF_##op : IPF_add, true>(fp, run_ip));
#define IPF_BIN_BODY_(fam, is_int, op, m) \
fam##_##op##_##m: \
	if constexpr (IPF_##op >= IPF_equal) \
		IPF_BODY_(ipf_compare32<m, IPF_##op < IPF_equal ? IPF_equal : IPF_##op, false>(fp, run_ip)); \
	else \
		IPF_BODY_(ipf_binary32<m, is_int, IPF_##op < IPF_equal ? IPF_##op : IPF_add, false>(fp, run_ip)); \
	IPF_BIN_C_BODY_(fam, is_int, op, m)
	IPF_ALL_BIN(IPF_BIN_BODY_)
	IPF_ALL_BIN_C2(IPF_BIN_C_BODY_)
#undef IPF_BIN_BODY_
#undef IPF_BIN_C_BODY_
#define IPF_OTHER_BODY_(name, opcode, body) \
name: \
	IPF_BODY_ body;
#define IPF_CALL_OTHER_BODY_(name, opcode, body) \
name: \
	IPF_CALL_BODY_ body;
#define IPF_JUMP_OTHER_BODY_(name, opcode, body) \
name: \
	IPF_JUMP_BODY_ body;
	IPF_ALL_OTHERS(IPF_OTHER_BODY_, IPF_CALL_OTHER_BODY_, IPF_JUMP_OTHER_BODY_)
#undef IPF_OTHER_BODY_
#undef IPF_CALL_OTHER_BODY_
#undef IPF_JUMP_OTHER_BODY_
#undef IPF_JUMP_BODY_
#undef IPF_CALL_BODY_
#undef IPF_LAND_
#undef IPF_BODY_
#undef IPF_DISPATCH
}
