// What the files of instruction handlers share: the state of an activation
// of u_run, the handler protocol and tables, the slow-path table of the
// arithmetic handlers, slot copies and the tick point of calls and returns,
// flat operands, and where the interpreter goes after a slow path or a park.
#pragma once

#include <array>
#include <cstdint>

#include "data/data.h"
#include "data/frame.h"
#include "exec/ipret.h"
#include "exec/opcode.h"

// State of one activation of u_run; it lives on u_run's stack, so u_run may
// be entered again on the same thread.
struct ipret_regs {
	frame_s *fp;
	uint32_t tick;	// the tick stamp when this execution was entered
	// u_run's own: the running frame's call shape after an inline call or
	// return, else null (kept here, in memory, so that it takes no
	// register from the loop). Handlers neither read nor write it.
	const struct ipret_shape *shape;
	// u_run's too: the caller's shape at the last inline call, the likely
	// caller of the next inline return (checked against the frame there).
	// Never null; a function whose frame ran in this activation outlives it.
	const struct ipret_shape *caller;
};

// A handler executes the instruction at ip and returns the next ip, or
// nullptr to leave u_run. It may replace regs->fp (calls, returns, switches).
typedef const code_t *(*ipret_handler)(ipret_regs *regs, const code_t *ip);

// Continue with another execution, or leave when there is none.
static inline const code_t *ipret_switch(ipret_regs *regs, struct execution_control *ex)
{
	if (!ex)
		return nullptr;
	regs->fp = ex->current_frame;
	regs->tick = ipret_tick_snapshot();
	return ipret_function_code(regs->fp) + ex->current_ip;
}

// Each handler file gives the handlers of its instructions in a table by
// opcode word, null where it has none; every defined opcode word has its
// handler in exactly one file (a test checks it). u_run merges the tables;
// a word without a handler is an invalid opcode. A handler file
// defines, in its anonymous namespace,
//	template <unsigned OP> constexpr ipret_handler ipret_pick();
// giving its handler for opcode OP or nullptr, and defines its table with
// IPRET_HANDLERS(name). The compiler builds the table: start-up runs
// no code per opcode to fill it.
typedef std::array<ipret_handler, OPCODE_TABLE_SIZE> ipret_handler_table;
#define IPRET_HANDLERS_ROW_(opcode, ...) ipret_handlers_[(opcode)] = ipret_pick<(opcode)>();
#define IPRET_HANDLERS(table) \
	constinit const ipret_handler_table table = [] { \
		ipret_handler_table ipret_handlers_{}; \
		OPCODE_ALL_ROWS(IPRET_HANDLERS_ROW_) \
		return ipret_handlers_; \
	}()

extern const ipret_handler_table ipret_control_handlers;	// checkpoints, jumps, moves, selects, exceptions
extern const ipret_handler_table ipret_call_handlers;	// function references, calls, returns
extern const ipret_handler_table ipret_fixed_handlers;	// FIXED, INT and BOOL families
extern const ipret_handler_table ipret_real_handlers;	// REAL family
extern const ipret_handler_table ipret_array_handlers;	// records, options, structured writes, arrays

/* ---------------------------------------------------------------------- */
/* The slow paths of the arithmetic handlers.                              */
/* ---------------------------------------------------------------------- */

// Handlers reach these slow paths through this table, so that tests can put
// recording fakes in their place. Operand slots are slot numbers, -1 for none,
// or a constant marker; each returns a helper result (POINTER_FOLLOW_THUNK_GO,
// _RETRY, _EXIT or the execution_control to continue with).
struct ipret_slow_paths {
	void *(*fixed_operator)(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
	void *(*int_binary_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_binary_op op);
	void *(*int_binary_logical_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_logical_op op);
	void *(*int_unary_operator)(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, mpint_unary_op op);
	void *(*bool_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags);
	void *(*convert)(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags);
	void *(*select_flat)(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst);
	// REAL compare-and-select: dst = (a op b) ? d : c.
	void *(*cmp_select_flat)(frame_s *fp, const code_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst);
	// Code words of OPCODE_INT_LDC_LONG consumed after its destination operand.
	uint32_t (*int_ldc_long)(frame_s *fp, uint32_t dst, const code_t *n_field);
	// A longint holding v (read unsigned when is_unsigned), or an exception.
	pointer_t (*convert_fixed_to_mpint)(int64_t v, bool is_unsigned);
};
extern ipret_slow_paths ipret_slow;

/* ---------------------------------------------------------------------- */
/* Slot copies and the tick point (slow paths of calls and returns).      */
/* ---------------------------------------------------------------------- */

// The same, with the common case of calls and returns inline: a flat value
// into a flat slot, copied at a constant size where it can be.
static inline void ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move)
{
	if (!frame_test_flag(src_fp, src_slot)) {
		const struct type *st = frame_slot_type(src_fp, src_slot);
		const struct type *dt = frame_slot_type(dst_fp, dst_slot);
		if (TYPE_TAG_IS_FLAT(st->tag) && type_takes_flat_bytes(dt, st)) {
			unsigned char *d = frame_var(dst_fp, dst_slot);
			const unsigned char *s = frame_var(src_fp, src_slot);
			switch (dt->size) {
			case 4: __builtin_memcpy(d, s, 4); break;
			case 8: __builtin_memcpy(d, s, 8); break;
			case 1: *d = *s; break;
			default: __builtin_memcpy(d, s, dt->size); break;
			}
			return;
		}
	}
	u_ipret_copy_variable(src_fp, src_slot, dst_fp, dst_slot, move);
}
// The tick point: saves frame and ip into the frame's execution and lets the
// scheduler pick what runs next (0: leave u_run).
struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip);
// Right after a spark call entered its callee, when another worker could
// take work: splits it off and goes on with the caller part (null: leave
// the interpreter).
struct execution_control *u_ipret_spark(frame_s *fp, const code_t *ip);

/* ---------------------------------------------------------------------- */
/* Flat operands and the way on after a slow path.                        */
/* ---------------------------------------------------------------------- */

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
