// The interpreter: its entry point u_run, what the files of instruction
// handlers share (handler tables, slow paths, slot copies, the tick point),
// what the other layers call in it, and exec_hooks. The instruction encoding
// it executes is in exec/opcode.h, a function's call shape (which the
// loader and the code generator read too) in exec/ipret-shape.h, and what
// only some handler files use in exec/ipret-handler.h.
#pragma once

#include <array>
#include <cstdint>

#include "data/data.h"
#include "data/frame.h"
#include "exec/ipret-shape.h"
#include "exec/opcode.h"

// Runs internal code on this thread from code word ip_index of the frame's
// function, switching between executions, until there is nothing more to run
// here (the execution ended or waits, or the scheduler took over at a tick).
void u_run(frame_s *fp, uint32_t ip_index);

/* ---------------------------------------------------------------------- */
/* For the files that hold the instruction handlers.                       */
/* ---------------------------------------------------------------------- */

#include "exec/task.h"
#include "exec/upcall.h"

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

// The tick thread adds to the stamp without a lock.
static inline uint32_t ipret_tick_snapshot(void)
{
	return __atomic_load_n(&u_cg_upcall_vector[UPCALL_TICK_STAMP], __ATOMIC_RELAXED);
}

// The function whose frame fp is.
static inline struct data_function *ipret_function(frame_s *fp)
{
	return da(frame_get_function(fp), function);
}

static inline const code_t *ipret_function_code(frame_s *fp)
{
	return ipret_function(fp)->code;
}

// Whether the call that entered frame fp delivers a real value into its
// caller's slots.
bool u_ipret_call_returns_real(frame_s *fp);

// Whether a spark whose callee's frame is fp offers its caller's continuation
// to the scheduler at once: when another worker could take work. While none
// could, the callee runs as a call and the next tick or waiting-list walk
// splits its frame off; but a real result must pass through the spark's
// thunk, which makes a NaN the exception "Floating-point NaN" (a return to
// the caller would hand the NaN itself on), so such a spark is split at once
// whatever the workers do. A synchronous run has no scheduler to offer it to.
static inline bool ipret_spark_splits_now(frame_s *fp)
{
	return (!u_task_spark_may_stay() || u_ipret_call_returns_real(fp)) && frame_execution_control(fp);
}

// Continue with another execution, or leave when there is none.
static inline const code_t *ipret_switch(ipret_regs *regs, struct execution_control *ex)
{
	if (!ex)
		return nullptr;
	regs->fp = ex->current_frame;
	regs->tick = ipret_tick_snapshot();
	return ipret_function_code(regs->fp) + ex->current_ip;
}

// Parks the execution at the instruction ip after a follow queued it on a
// thunk: the instruction runs again from its start when the execution is
// woken.
void ipret_wait(frame_s *fp, const code_t *ip);

// Reads an array index from slot `slot` of fp_slot: 3 with the index in *idx
// (a long one must be freed), 2 with a new reference to an exception in *exc
// (a negative number is "Negative index" unless `negative` is given, which is
// then set instead), or a wait result after parking the execution at ip.
void *u_ipret_get_index(frame_s *fp, const code_t *ip, frame_s *fp_slot, uint32_t slot, bool *negative, array_index *idx, pointer_t *exc, const char *position);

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

// The runtime-built internal functions that lazy operations call (the
// translator's u_pcode_find_* functions): each gives the function's record,
// never null.
struct ipfn_internal_functions {
	struct module_function *(*op_function)(const struct type *src, const struct type *dst, unsigned opcode, unsigned shape);
	struct module_function *(*is_exception)(void);
	struct module_function *(*get_exception)(unsigned k);
	struct module_function *(*array_load)(void);
	struct module_function *(*array_len)(unsigned partial);
	struct module_function *(*array_len_greater_than)(void);
	struct module_function *(*array_sub)(void);
	struct module_function *(*array_skip)(void);
	struct module_function *(*array_append)(void);
	struct module_function *(*option_ord)(void);
	struct module_function *(*record_option_load)(uint8_t operation, uint32_t index);
};

// What exec (the interpreter, its slow paths and the scheduler) calls in the
// layers above it, filled once at start-up (base/vesk_hooks.h).
struct exec_hooks {
	// Instructions whose work lies above the interpreter: OPCODE_IO and
	// OPCODE_OFFLOAD_PREPARE (the I/O operations), OPCODE_INTERNAL_FUNCTION
	// (the loader).
	void *(*io)(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params);
	void *(*offload)(frame_s *fp, const code_t *ip);
	void *(*call_internal)(frame_s *fp, const code_t *ip);
	// The loader's evaluations of a function from native code: an execution
	// control, and its start with a value to evaluate and a completion
	// callback.
	struct execution_control *(*evaluate_prepare)(mayfail_t mayfail);
	void (*evaluate_submit)(struct execution_control *ex, pointer_t value, void (*callback)(void *, pointer_t), void *cookie);
	// The real types with fused multiply-add and with compare-and-select in
	// generated code (none while unset).
	uint32_t (*codegen_fma)(void);
	uint32_t (*codegen_cmp_select)(void);
	// How a worker runs an execution (u_run; tests put a stand-in here).
	void (*run_function)(frame_s *fp, uint32_t ip);
	// Set by the profiler while function profiling is on, else null: the
	// sample at a tick (milliseconds since the calling thread's last
	// sample), and the restart of the calling worker's sample clock when it
	// starts running work.
	int64_t (*profile_sample)(void);
	void (*profile_unblock)(void);
	struct ipfn_internal_functions find;
};
extern struct exec_hooks exec_hooks;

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
/* Variable copy and the tick point (slow paths of calls and returns).      */
/* ---------------------------------------------------------------------- */

// Copy a slot of one frame into an empty slot of another (or the same) frame:
// flat into flat copies the bytes, flat into a boxed slot boxes the value, a
// pointer is moved (move) or shared with a new reference.
void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move);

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
// The slot's value as a pointer with one reference for the caller; a flat
// value is boxed and its slot left alone.
pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move);
// Argument a of a new function reference from a slot. With no reference (its
// allocation failed) a moved slot is only released.
void u_ipret_fill_function_reference_from_slot(struct data *ref, uint32_t a, frame_s *fp, uint32_t slot, bool move);
// The tick point: saves frame and ip into the frame's execution and lets the
// scheduler pick what runs next (0: leave u_run).
struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip);
// Right after a spark call entered its callee, when another worker could
// take work: splits it off and goes on with the caller part (null: leave
// the interpreter).
struct execution_control *u_ipret_spark(frame_s *fp, const code_t *ip);
// For a parked execution (ip a code-word index): split off its callers that
// may run on while it waits and submit them. True while some frame of its
// chain may become splittable at a later tick.
bool u_ipret_break_waiting_chain(frame_s *fp, uint32_t ip);
// The frames that the walks of the two above have looked at, for tests.
extern uint32_t ipret_split_walk_frames;
