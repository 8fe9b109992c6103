// The interpreter as the other layers see it: its entry point u_run, what
// the I/O operations and slow paths call in it (parking at an instruction,
// reading an index operand, copying slots), what the scheduler asks of it
// (whether a spark splits, splitting a waiting chain), and exec_hooks. The
// instruction encoding it executes is in exec/opcode.h, a function's call
// shape (which the loader and the code generator read too) in
// exec/ipret-shape.h, and what the files of instruction handlers share in
// exec/ipret-handler.h.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "data/frame.h"
#include "exec/ipret-shape.h"
#include "exec/opcode.h"
#include "exec/task.h"
#include "exec/upcall.h"

// Runs internal code on this thread from code word ip_index of the frame's
// function, switching between executions, until there is nothing more to run
// here (the execution ended or waits, or the scheduler took over at a tick).
void u_run(frame_s *fp, uint32_t ip_index);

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

// Parks the execution at the instruction ip after a follow queued it on a
// thunk: the instruction runs again from its start when the execution is
// woken.
void ipret_wait(frame_s *fp, const code_t *ip);

// Reads an array index from slot `slot` of fp_slot: 3 with the index in *idx
// (a long one must be freed), 2 with a new reference to an exception in *exc
// (a negative number is "Negative index" unless `negative` is given, which is
// then set instead), or a wait result after parking the execution at ip.
void *u_ipret_get_index(frame_s *fp, const code_t *ip, frame_s *fp_slot, uint32_t slot, bool *negative, array_index *idx, pointer_t *exc, const char *position);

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
/* Variable copy and the splitting of waiting chains.                     */
/* ---------------------------------------------------------------------- */

// Copy a slot of one frame into an empty slot of another (or the same) frame:
// flat into flat copies the bytes, flat into a boxed slot boxes the value, a
// pointer is moved (move) or shared with a new reference.
void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move);
// The slot's value as a pointer with one reference for the caller; a flat
// value is boxed and its slot left alone.
pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move);
// Argument a of a new function reference from a slot. With no reference (its
// allocation failed) a moved slot is only released.
void u_ipret_fill_function_reference_from_slot(struct data *ref, uint32_t a, frame_s *fp, uint32_t slot, bool move);
// For a parked execution (ip a code-word index): split off its callers that
// may run on while it waits and submit them. True while some frame of its
// chain may become splittable at a later tick.
bool u_ipret_break_waiting_chain(frame_s *fp, uint32_t ip);
// The frames that the splitting walks (at a tick and of a waiting chain)
// have looked at, for tests.
extern uint32_t ipret_split_walk_frames;
