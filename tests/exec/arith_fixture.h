// Running FIXED, INT and BOOL instructions on a frame built by hand, with
// recording fakes in place of the slow paths.
//
// A program is the instructions under test followed by a stop instruction:
// a FIXED int32 `not` whose source slot STOP has its flag byte set, so it goes
// to the (fake) slow path, which answers "leave". The frame is inspected
// after u_run returns.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/runtime.h"

namespace arith {

using namespace code_asm;

// Frame slots: 24 slots, the first six of which hold the flag bytes.
enum : uint32_t { STOP = 6, X = 8, Y = 10, D = 12, E = 14, N_SLOTS = 24 };

// The value left in slot bytes that an instruction must not write.
constexpr uint8_t UNTOUCHED = 0xa5;

inline unsigned fixed_base(unsigned t, unsigned off) { return OPCODE_FIXED_OP + t * OPCODE_FIXED_TYPE_MULT + off; }
inline unsigned int_base(unsigned t, unsigned off) { return OPCODE_INT_OP + t * OPCODE_INT_TYPE_MULT + off; }
inline unsigned bool_base(unsigned op) { return OPCODE_BOOL_OP + op; }
inline unsigned type_size(unsigned t) { return 1u << t; }

// Largest operand value each arg mode can encode.
inline uint32_t mode_max(unsigned mode) { return mode == 0 ? 0xff : mode == 1 ? 0xffff : 0xffffffff; }
// Whether a `_const` constant can be written in this arg mode (modes 0 and 1
// read it zero-extended).
inline bool const_fits(int64_t c, unsigned mode)
{
	if (mode == 2)
		return c >= -(1 << 30) && c <= (1 << 30) - 2;
	return c >= 0 && c <= mode_max(mode);
}

// One call of a slow path.
enum slow_kind { FIXED_OP, INT_BINARY, INT_LOGICAL, INT_UNARY, BOOL_OP, CONVERT, SELECT_FLAT, LDC_LONG, TO_MPINT };
struct slow_call {
	slow_kind kind;
	const code_t *ip;
	int32_t a, b, c, d;
	uint32_t flags;
	const void *op;		// the long-integer operation handed over
	int64_t value;		// convert_fixed_to_mpint's value and flag
	bool is_unsigned;
};

// Installs the fakes for its lifetime; calls are recorded in `calls` (the stop
// instruction excepted) and answered with `answer` (or by `hook`).
struct fake_slow_paths {
	static inline std::vector<slow_call> calls;
	static inline void *answer;
	static inline std::function<void *(const slow_call &)> hook;
	static inline frame_s *frame;
	static inline pointer_t mpint_result;
	ipret_slow_paths saved;

	fake_slow_paths()
	{
		saved = ipret_slow;
		calls.clear();
		answer = POINTER_FOLLOW_THUNK_GO;
		hook = nullptr;
		mpint_result = 0x1000;
		ipret_slow.fixed_operator = fixed_operator;
		ipret_slow.int_binary_operator = [](frame_s *, const code_t *ip, uint32_t a, int32_t b, uint32_t c, uint32_t f,
						    mpint_binary_op op) {
			return record({INT_BINARY, ip, (int32_t)a, (int32_t)b, (int32_t)c, -1, f, (const void *)op, 0, false});
		};
		ipret_slow.int_binary_logical_operator = [](frame_s *, const code_t *ip, uint32_t a, int32_t b, uint32_t c,
							    uint32_t f, mpint_logical_op op) {
			return record({INT_LOGICAL, ip, (int32_t)a, (int32_t)b, (int32_t)c, -1, f, (const void *)op, 0, false});
		};
		ipret_slow.int_unary_operator = [](frame_s *, const code_t *ip, uint32_t a, uint32_t c, uint32_t f, mpint_unary_op op) {
			return record({INT_UNARY, ip, (int32_t)a, -1, (int32_t)c, -1, f, (const void *)op, 0, false});
		};
		ipret_slow.bool_operator = [](frame_s *, const code_t *ip, uint32_t a, int32_t b, uint32_t c, uint32_t f) {
			return record({BOOL_OP, ip, (int32_t)a, (int32_t)b, (int32_t)c, -1, f, nullptr, 0, false});
		};
		ipret_slow.convert = [](frame_s *, const code_t *ip, uint32_t a, uint32_t c, uint32_t f) {
			return record({CONVERT, ip, (int32_t)a, -1, (int32_t)c, -1, f, nullptr, 0, false});
		};
		ipret_slow.select_flat = [](frame_s *, const code_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
			return record({SELECT_FLAT, ip, (int32_t)a, (int32_t)b, (int32_t)c, (int32_t)d, 0, nullptr, 0, false});
		};
		ipret_slow.int_ldc_long = [](frame_s *, uint32_t dst, const code_t *n_field) {
			record({LDC_LONG, n_field, (int32_t)dst, -1, -1, -1, 0, nullptr, 0, false});
			return (uint32_t)(n_field[0] | n_field[1] << 16) + 2;
		};
		ipret_slow.convert_fixed_to_mpint = [](int64_t v, bool is_unsigned) {
			record({TO_MPINT, nullptr, -1, -1, -1, -1, 0, nullptr, v, is_unsigned});
			return mpint_result;
		};
	}
	~fake_slow_paths() { ipret_slow = saved; }

	static void *fixed_operator(frame_s *, const code_t *ip, int32_t a, int32_t b, int32_t c, uint32_t d, uint32_t f)
	{
		if (a == (int32_t)STOP)
			return POINTER_FOLLOW_THUNK_EXIT;
		return record({FIXED_OP, ip, (int32_t)a, (int32_t)b, (int32_t)c, (int32_t)d, f, nullptr, 0, false});
	}
	static void *record(const slow_call &c)
	{
		calls.push_back(c);
		return hook ? hook(c) : answer;
	}
};

RUNTIME_ENVIRONMENT(RUNTIME_VALUES);

// Appends the stop instruction.
inline void stop(assembler &a)
{
	a.op(fixed_base(2, OPCODE_FIXED_OP_not), {P(STOP, STOP), S(0)}, 2);
}

// Runs code (ending in stop()) on a fresh frame: setup fills slots before the
// run, check inspects the frame after it. Flag bytes start at 0, STOP's at 1.
inline void run(std::vector<uint16_t> code, const std::function<void(frame_s *)> &setup,
		const std::function<void(frame_s *)> &check)
{
	test_function t(code, N_SLOTS, "t_fn");
	frame_s *fp = ipret_top_frame(t.fn);
	memset(frame_var(fp, STOP), UNTOUCHED, 4 * (N_SLOTS - STOP));
	frame_set_flag(fp, STOP);
	fake_slow_paths::frame = fp;
	setup(fp);
	u_run(fp, 0);
	check(fp);
	memset(fp, 0, 4 * da(t.fn, function)->n_bitmap_slots);
	u_stack_free(frame_stack_chunk(fp));
}

// A value of `size` bytes into a slot; the slot's other bytes keep UNTOUCHED.
inline void put(frame_s *fp, uint32_t slot, unsigned size, int64_t v)
{
	memcpy(frame_var(fp, slot), &v, size);
}

// A value of `size` bytes from a slot, sign-extended.
inline int64_t get(frame_s *fp, uint32_t slot, unsigned size)
{
	int64_t v = 0;
	memcpy(&v, frame_var(fp, slot), size);
	if (size < 8 && (v >> (8 * size - 1) & 1))
		v |= -((int64_t)1 << (8 * size));
	return v;
}

// v wrapped to `size` bytes and sign-extended again.
inline int64_t get_wrapped(int64_t v, unsigned size)
{
	if (size == 8)
		return v;
	uint64_t m = ((uint64_t)1 << (8 * size)) - 1;
	uint64_t u = (uint64_t)v & m;
	if (u >> (8 * size - 1))
		u |= ~m;
	return (int64_t)u;
}

// True when the bytes of slot from `from` to the end of its 8-byte pair were
// not written.
inline bool untouched_after(frame_s *fp, uint32_t slot, unsigned from)
{
	for (unsigned i = from; i < 8; i++)
		if (frame_var(fp, slot)[i] != UNTOUCHED)
			return false;
	return true;
}

}
