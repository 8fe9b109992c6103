// What only some instruction handler files use: flat operands, and where
// the interpreter goes after a slow path or a park.
#pragma once

#include "exec/ipret.h"

// A flat value of type T at a slot (an int64 or real spans several slots,
// which are only 4-byte aligned).
template <typename T>
static inline T ipret_slot_get(frame_s *fp, uint32_t slot)
{
	return slot_load<T>(frame_var(fp, slot));
}

// Writes exactly the bytes of T; the rest of the slot and its flag byte stay.
template <typename T>
static inline void ipret_slot_put(frame_s *fp, uint32_t slot, T v)
{
	slot_store<T>(frame_var(fp, slot), v);
}

// The 32-bit form in which a `_const` operand is handed to a slow path: the
// constant plus 0xC0000000, so that it is negative and never a slot number.
static inline int32_t ipret_const_marker(int32_t c)
{
	return (int32_t)((uint32_t)c + 0xC0000000u);
}

// The result dispatch most data instructions share after a slow path:
// done → past the instruction (len code words), retry → the same
// instruction, anything else → switch (0 leaves).
static inline const code_t *ipret_after_slow_path(ipret_regs *regs, const code_t *ip, void *r, unsigned len)
{
	if (__builtin_expect(r == POINTER_FOLLOW_THUNK_GO, 1))
		return ip + len;
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return ip;
	return ipret_switch(regs, (struct execution_control *)r);
}

// Parks the execution at ip (ipret_wait) and switches to r: 0 or the
// execution that evaluates the thunk (0 leaves).
static inline const code_t *ipret_park(ipret_regs *regs, const code_t *ip, void *r)
{
	ipret_wait(regs->fp, ip);
	return ipret_switch(regs, (struct execution_control *)r);
}
