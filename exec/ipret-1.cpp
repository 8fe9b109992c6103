// Handlers of checkpoints, jumps, I/O, thread exit, moves, references,
// selects and exceptions.
#include "exec/ipret-handler.h"

#include <cstring>

#include "base/args.h"
#include "base/position.h"
#include "exec/ipfn.h"
#include "data/mpint.h"
#include "exec/task.h"

namespace {

// Lengths in code words of the fixed shapes in arg mode M.
template <unsigned M> constexpr unsigned len_s = opcode_shape_words(OPCODE_SHAPE_S(0), M);
template <unsigned M> constexpr unsigned len_p = opcode_shape_words(OPCODE_SHAPE_P(0), M);
template <unsigned M> constexpr unsigned len_ps = opcode_shape_words(OPCODE_SHAPE_PS(0), M);
template <unsigned M> constexpr unsigned len_pp = opcode_shape_words(OPCODE_SHAPE_PP(0), M);
template <unsigned M> constexpr unsigned len_pps = opcode_shape_words(OPCODE_SHAPE_PPS(0), M);

// A byte offset from a position in the code.
inline const code_t *code_jump(const code_t *from, int32_t bytes)
{
	// The cast to char makes the offset count bytes, while pointer arithmetic on code_t counts
	// words of two bytes: -6 lands three words before from.
	return (const code_t *)((const char *)from + bytes);
}

/* ------------------------------------------------------------ slot steps */

// A flat value's type, or null when the slot holds a pointer.
inline const struct type *flat_type(frame_s *fp, uint32_t slot)
{
	// The flag goes first because a slot of a flat type can still hold a boxed value or a thunk;
	// its bytes are then a pointer and must not be read as the value.
	if (frame_test_flag(fp, slot))
		return nullptr;
	const struct type *t = frame_slot_type(fp, slot);
	// A slot without the flag may also be of a pointer type, holding a borrowed pointer or
	// nothing, so the type has to be checked as well.
	return TYPE_TAG_IS_FLAT(t->tag) ? t : nullptr;
}

/* ---------------------------------------------------------------- labels */

// Labels mark blocks for the code generator; the interpreter steps over them.
const code_t *op_label(ipret_regs *, const code_t *ip)
{
	return ip + opcode_shape_words(OPCODE_SHAPE_OP(0), 2);
}

// The operand at ip + 1 is a count, and that many slot numbers follow the fixed part. They are
// skipped, since this handler does nothing with them: a count of 3 adds 3 * single_words to the
// length.
template <unsigned M>
const code_t *op_escape_nonflat(ipret_regs *, const code_t *ip)
{
	using A = code_arg<M>;
	return ip + opcode_shape_words(OPCODE_SHAPE_V_S(0), M) + A::single_words * A::single(ip + 1);
}

template <unsigned M>
const code_t *op_read_clock(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	uint32_t t = ipret_tick_snapshot();
	// The four bytes are written straight into the slot and its flag is left alone, so the slot
	// must not own a pointer at this point.
	memcpy(frame_var(regs->fp, A::single(ip + 1)), &t, 4);
	return ip + len_s<M>;
}

/* ----------------------------------------------------------------- jumps */

const code_t *op_jmp(ipret_regs *, const code_t *ip)
{
	// The signed offset counts from the end of the instruction, so 0 means the next instruction
	// and a negative value jumps back.
	return code_jump(ip + opcode_shape_words(OPCODE_SHAPE_U32(0), 2), code_get_s32(ip + 1));
}

// The short backward jump. Unlike op_jmp, it measures from its own first word and holds an
// unsigned distance in one word: 10 goes five words back from ip.
const code_t *op_jmp_back_16(ipret_regs *, const code_t *ip)
{
	return code_jump(ip, -(int32_t)ip[1]);
}

// The condition holds a pointer: unboxed (run again), an exception (the
// exception branch) or a wait.
template <unsigned M>
__attribute__((noinline)) const code_t *jmp_false_pointer(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	// The word offset of the first jump distance, past the opcode and the condition's slot number.
	constexpr unsigned off = 1 + A::single_words;
	void *r = u_thunk_bool_jump(regs->fp, ip, A::single(ip + 1));
	// The condition changed under the call, so the same instruction is dispatched again and looks
	// at the slot afresh.
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return ip;
	// Two 32-bit distances follow the condition. The one for false takes two words, so the one for
	// an exception sits at off + 2; both count from the end of the instruction.
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return code_jump(ip + opcode_shape_words(OPCODE_SHAPE_JF(0), M), code_get_s32(ip + off + 2));
	return ipret_switch(regs, (struct execution_control *)r);
}

// Hot handlers leave their slow paths by tail calls, so that they need no
// stack frame of their own.
template <unsigned M>
const code_t *op_jmp_false(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	constexpr unsigned off = 1 + A::single_words;
	const code_t *end = ip + opcode_shape_words(OPCODE_SHAPE_JF(0), M);
	uint32_t cond = A::single(ip + 1);
	frame_s *fp = regs->fp;
	if (__builtin_expect(frame_test_flag(fp, cond), 0))
		return jmp_false_pointer<M>(regs, ip);
	// A nonzero byte falls through to the next instruction; zero takes the first distance.
	if (*frame_var(fp, cond))
		return end;
	return code_jump(end, code_get_s32(ip + off));
}

/* ----------------------------------------------------------- checkpoints */

// The code generator's record of a compiled function (data tag 14).
struct codegen_view {
	// enter_codegen lays this view over the data object by a cast, so the order and types of the
	// fields must match the object's real layout.
	uint8_t *code_base;
	uint32_t code_size;
	uint8_t *code_start;
	struct data *function;
	uint8_t is_saved;
	// Bounds entries: enter_codegen compares its index with this before it reads the array.
	uint32_t n_entries;
	void *owned_block;
	// Indexed by checkpoint, in steps from CHECKPOINT_FIRST. A null element leaves that checkpoint
	// to the interpreter.
	void *entries[];
};
// The result packs two 32-bit halves: the low one is a frame or an execution, the high one a
// position in the code. Pointers therefore have to fit in 32 bits.
typedef uint64_t (*codegen_entry_fn)(frame_s *fp, uint32_t *upcall_vector, uint32_t tick, void *entry);

// After generated code asked for it: slots that must be flat are unboxed,
// slots that must be data lose their finished result thunks.
const code_t *repair_frame(ipret_regs *regs, const code_t *ip)
{
	frame_s *fp = regs->fp;
	struct data_function *f = da(frame_get_function(fp), function);
	// Slot numbers start after the frame header, while frame_slots includes it. If the header took
	// 4 of 20 slots, i would run from 1 to 15.
	for (uint32_t i = 1; i + FRAME_HEADER_SLOTS < f->frame_slots; i++) {
		// Each variable has four flag bytes. Byte 1 marks a slot that must be flat, byte 2 one
		// that must be data.
		const unsigned char *vf = f->variable_flags + 4 * (size_t)i;
		pointer_t *ptr = frame_pointer(fp, i);
		// The tests run from cheap to costly: a slot without a pointer, or one that u_data_to_flat
		// unboxes on the spot, needs no evaluation.
		if (vf[1] && frame_test_flag(fp, i) && !u_data_to_flat(fp, i) && u_force_eval(fp, (int32_t)i)) {
			// Both conditions are read again on each round, because a follow can replace what the
			// slot holds.
			while (frame_test_flag(fp, i) && pointer_is_thunk(*ptr)) {
				void *r = u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
				if (r == POINTER_FOLLOW_THUNK_RETRY)
					continue;
				// The exception stays in the slot as its value, and the repair goes on with the
				// next slot.
				if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
					break;
				return ipret_park(regs, ip, r);
			}
		}
		if (vf[2] && frame_test_flag(fp, i) && pointer_is_thunk(*ptr)) {
			struct thunk *t = pointer_get_thunk(*ptr);
			uint8_t tag = __atomic_load_n(&t->tag, __ATOMIC_ACQUIRE);
			// A reference to one of several results has no state of its own; whether the call has
			// finished is told by the tag of its master thunk.
			if (tag == THUNK_TAG_MULTI_RET_REFERENCE)
				tag = __atomic_load_n(&tk_multi_ret_master(t)->tag, __ATOMIC_ACQUIRE);
			// Only a finished result is replaced by its value. Exceptions and unevaluated thunks
			// stay as they are, so this step cannot wait.
			if (tag == THUNK_TAG_RESULT)
				u_pointer_resolve_result(ptr);
		}
	}
	return ip;
}

// Runs generated code from the checkpoint's entry and turns its packed result into the place where
// interpretation goes on: end when there is no entry, another execution, or a frame and position
// that the generated code left.
const code_t *enter_codegen(ipret_regs *regs, struct data *cg, uint32_t number, const code_t *end)
{
	const struct codegen_view *v = (const struct codegen_view *)da(cg, codegen);
	// Checkpoint numbers are spaced by CHECKPOINT_STEP: CHECKPOINT_FIRST + 2 * CHECKPOINT_STEP
	// gives index 2.
	uint32_t index = (number - CHECKPOINT_FIRST) / CHECKPOINT_STEP;
	// A checkpoint without an entry (or no code generator) is interpreted.
	if (!u_codegen_entry || index >= v->n_entries || !v->entries[index])
		return end;
	// A synchronous run is never preempted: its snapshot follows the stamp,
	// else generated code would leave at every checkpoint for a tick that
	// the interpreter does not act on.
	if (!frame_execution_control(regs->fp))
		regs->tick = ipret_tick_snapshot();
	uint64_t res = ((codegen_entry_fn)u_codegen_entry)(regs->fp, u_cg_upcall_vector, regs->tick, v->entries[index]);
	uint32_t first = (uint32_t)res;
	uint32_t position = (uint32_t)(res >> 32);
	// An all-ones high half is no position: the low half is then an execution to switch to, so
	// this test must come before the low half is used as a frame.
	if (position == 0xffffffffu)
		return ipret_switch(regs, (struct execution_control *)first);
	// The frame may differ from the one that entered, after calls or returns in generated code, so
	// the function and its code are looked up anew.
	regs->fp = (frame_s *)first;
	struct data_function *f = da(frame_get_function(regs->fp), function);
	// The position is twice the word index, with the repair request in bit 0: 13 means word 6 with
	// a repair, 12 the same word without.
	const code_t *ip = f->code + (position >> 1);
	// The counters belong to the function, which several threads may run, hence the atomic add.
	// Relaxed order is enough because nothing else depends on the count.
	if (profiling_escapes && f->escape_data)
		__atomic_fetch_add(&f->escape_data[position >> 1], 1, __ATOMIC_RELAXED);
	if (position & 1)
		return repair_frame(regs, ip);
	return ip;
}

// The code-generator thunk of the frame's function: follow it until it is
// data; an exception marks the function as interpreted for good.
__attribute__((noinline)) const code_t *checkpoint_codegen(ipret_regs *regs, const code_t *ip, const code_t *end, uint32_t number)
{
	frame_s *fp = regs->fp;
	struct data_function *f = da(frame_get_function(fp), function);
	for (;;) {
		// Read again on each round, since a follow or another thread may have replaced the thunk.
		// The acquire load makes the contents of the compiled code visible along with its pointer.
		pointer_t p = __atomic_load_n(&f->codegen, __ATOMIC_ACQUIRE);
		if (!p) {
			// Nothing could ever compile this function.
			__atomic_store_n(&f->codegen_failed, 1, __ATOMIC_RELAXED);
			return end;
		}
		if (!pointer_is_thunk(p))
			return enter_codegen(regs, pointer_get_data(p), number, end);
		// Followed, not read: another thread may put the compiled code in
		// the word and free the thunk meanwhile.
		void *r = u_pointer_follow_thunk_(&f->codegen, ipret_wait_entry(fp));
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			// From now on op_checkpoint sees the flag and returns before it gets here, so the
			// failed compilation is not followed again at each checkpoint.
			__atomic_store_n(&f->codegen_failed, 1, __ATOMIC_RELAXED);
			return end;
		}
		// Parks at ip, not at end: when the execution wakes, the checkpoint runs again and can
		// enter the code that has been compiled meanwhile.
		return ipret_park(regs, ip, r);
	}
}

__attribute__((noinline)) const code_t *checkpoint_tick(ipret_regs *regs, const code_t *end)
{
	return ipret_switch(regs, u_ipret_tick(regs->fp, end));
}

template <unsigned M>
const code_t *op_checkpoint(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	// The checkpoint number fills two words from ip + 1, then ip + 3 holds a count of slot
	// numbers, which are only stepped over here.
	const code_t *end = ip + opcode_shape_words(OPCODE_SHAPE_V_S4(0), M) + A::single_words * A::single(ip + 3);
	frame_s *fp = regs->fp;
	// A preempted execution resumes after the checkpoint. A synchronous run
	// is never preempted: it takes the new stamp, so that its later
	// checkpoints stay on the fast path.
	if (__builtin_expect(regs->tick != ipret_tick_snapshot(), 0)) {
		if (frame_execution_control(fp))
			return checkpoint_tick(regs, end);
		regs->tick = ipret_tick_snapshot();
	}
	// The common case costs one relaxed load. A stale 0 does no harm: it only leads once more
	// through checkpoint_codegen, which reaches the same outcome.
	if (__builtin_expect(__atomic_load_n(&da(frame_get_function(fp), function)->codegen_failed, __ATOMIC_RELAXED), 1))
		return end;
	return checkpoint_codegen(regs, ip, end, code_get_u32(ip + 1));
}

/* ------------------------------------------- I/O, offload, internal code */

const code_t *op_io(ipret_regs *regs, const code_t *ip)
{
	// Four counts and codes are packed as bytes into two words. With ip[2] equal to 0x0302 there
	// are 2 inputs and 3 parameters; the low byte of ip[1] is the operation's code.
	unsigned n_outputs = ip[1] >> 8, n_inputs = ip[2] & 0xff, n_params = ip[2] >> 8;
	void *r = exec_hooks.io(regs->fp, ip, ip[1] & 0xff, n_outputs, n_inputs, n_params);
	// Each operand takes two words whatever the arg mode, so 1 output, 2 inputs and 3 parameters
	// add 12 words to the fixed part.
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_V_4(0), 2) + 2 * (n_outputs + n_inputs + n_params));
}

const code_t *op_offload_prepare(ipret_regs *regs, const code_t *ip)
{
	void *r = exec_hooks.offload(regs->fp, ip);
	// The operand count is the 32-bit value at ip + 5, at two words per operand.
	return ipret_after_slow_path(regs, ip, r, opcode_shape_words(OPCODE_SHAPE_V_12(0), 2) + 2 * code_get_u32(ip + 5));
}

const code_t *op_internal_function(ipret_regs *regs, const code_t *ip)
{
	void *r = exec_hooks.call_internal(regs->fp, ip);
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return ip;
	// No length is passed, unlike in the handlers around it: apart from a retry, the hook's result
	// itself says which execution and position come next.
	return ipret_switch(regs, (struct execution_control *)r);
}

// Ends the execution with the value of a slot. The value is first evaluated to data or an
// exception, and a wait parks at ip, so that the whole instruction starts over with the slot as it
// is then.
const code_t *op_exit_thread(ipret_regs *regs, const code_t *ip)
{
	frame_s *fp = regs->fp;
	struct execution_control *ex = frame_execution_control(fp);
	// A synchronous run has no execution control, so there is nothing that could be terminated.
	if (__builtin_expect(!ex, 0))
		internal(file_line, "exit_thread: %s: not an execution", da(frame_get_function(fp), function)->function_name);
	uint32_t slot = code_get_u32(ip + 1);
	pointer_t *ptr = frame_pointer(fp, slot);
	while (frame_test_flag(fp, slot) && pointer_is_thunk(*ptr)) {
		if (thunk_is_exception(*ptr))
			break;
		void *r = u_pointer_follow_thunk_(ptr, &ex->wait[0]);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			uint8_t tag = pointer_get_thunk(*ptr)->tag;
			// After this outcome the slot itself must hold the exception thunk, because *ptr is
			// handed on as the execution's result below.
			if (tag != THUNK_TAG_EXCEPTION)
				internal(POS_EXIT_THREAD_TAG, "exit_thread: invalid thunk tag %u", tag);
			break;
		}
		return ipret_park(regs, ip, r);
	}
	// This instruction has no thunk to deliver its result to; an execution that still carries one
	// got here by mistake.
	if (ex->thunk)
		internal(POS_EXIT_THREAD_THUNK, "exit_thread: non-NULL thunk %p", (void *)ex->thunk);
	// The frame and the position, as a word index into the function's code, are recorded before
	// the call, since the execution must not be touched once it has been terminated.
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - ipret_function_code(fp));
	u_execution_control_terminate(ex, *ptr);
	// The execution is gone, so there is no next instruction to return.
	return nullptr;
}

const code_t *op_unreachable(ipret_regs *, const code_t *)
{
	internal(POS_UNREACHABLE, "unreachable code");
}

/* ------------------------------------------------------------------ moves */

// The moving form takes the source's reference, the copying form a new one.
template <unsigned M, bool MOVE>
const code_t *op_flat_move(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	// The form is chosen by what the slot holds now, not by its type alone: a flat variable that
	// holds a thunk moves as a pointer. memmove allows both operands to name the same slot.
	if (const struct type *t = flat_type(fp, src))
		memmove(frame_var(fp, dst), frame_var(fp, src), t->size);
	else
		frame_store_pointer_or_nothing_into_empty(fp, dst, frame_take_pointer(fp, src, MOVE));
	return ip + len_p<M>;
}

// REF_MOVE and REF_MOVE_CLEAR differ only in generated code.
template <unsigned M, bool MOVE>
const code_t *op_ref_move(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1);
	// No flat case here, unlike op_flat_move: the source must hold a pointer, and the destination
	// must not own one, or its reference would be lost.
	frame_store_pointer_or_nothing_into_empty(fp, A::pair_y(ip + 1), frame_take_pointer(fp, src, MOVE));
	return ip + len_p<M>;
}

template <unsigned M>
const code_t *op_box_move_clear(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	pointer_t p = u_ipret_copy_variable_to_pointer(fp, src, true);
	*frame_pointer(fp, src) = 0;
	// The source was emptied before this store. In the other order, an instruction naming one slot
	// for both would wipe the value it had just stored.
	frame_store_pointer_or_nothing_into_empty(fp, dst, p);
	return ip + len_p<M>;
}

template <unsigned M>
const code_t *op_box_copy(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	// With false the source keeps its own reference or bytes, and the destination gets a pointer
	// of its own.
	frame_store_pointer_or_nothing_into_empty(fp, A::pair_y(ip + 1), u_ipret_copy_variable_to_pointer(fp, A::pair_x(ip + 1), false));
	return ip + len_p<M>;
}

template <unsigned M>
const code_t *op_take_borrowed(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t slot = A::single(ip + 1);
	pointer_t p = *frame_pointer(fp, slot);
	// A pointer without the flag is borrowed: the slot does not count as an owner. Setting the
	// flag and adding a reference belong together, since a flagged slot releases its pointer
	// later. Null and owned pointers are left alone, so a second run adds nothing.
	if (!frame_test_flag(fp, slot) && p) {
		frame_set_flag(fp, slot);
		pointer_reference_owned(p);
	}
	return ip + len_s<M>;
}

template <unsigned M>
const code_t *op_dereference(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_release_slot(regs->fp, A::single(ip + 1));
	return ip + len_s<M>;
}

template <unsigned M>
const code_t *op_dereference_clear(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_clear_slot(regs->fp, A::single(ip + 1));
	return ip + len_s<M>;
}

template <unsigned M>
const code_t *op_eval(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t slot = A::single(ip + 1);
	if (!frame_test_flag(fp, slot))
		return ip + len_s<M>;
	pointer_t *ptr = frame_pointer(fp, slot);
	// A follow may leave another thunk in the slot, so the loop goes on until there is data or an
	// exception.
	while (pointer_is_thunk(*ptr)) {
		// An exception is final and stays in the slot.
		if (thunk_is_exception(*ptr))
			break;
		void *r = u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
			break;
		// Parking at ip runs the instruction again after the wait; it then finds the value in the
		// slot and falls through.
		return ipret_park(regs, ip, r);
	}
	return ip + len_s<M>;
}

/* ---------------------------------------------------------------- selects */

template <unsigned M>
const code_t *op_select_flat(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	// The operand order is condition, value for false, value for true, destination.
	uint32_t cond = A::pair_x(ip + 1), f = A::pair_y(ip + 1);
	uint32_t t = A::pair_x(ip + 1 + A::pair_words), dst = A::pair_y(ip + 1 + A::pair_words);
	const uint8_t *flags = frame_flags(fp);
	// One branch covers all three operands: any set flag means a pointer among them, which the
	// slow path has to sort out.
	if (__builtin_expect(!(flags[cond] | flags[f] | flags[t]), 1)) {
		uint32_t pick = *frame_var(fp, cond) ? t : f;
		// The size comes from the destination, so both values must be of its size.
		memmove(frame_var(fp, dst), frame_var(fp, pick), frame_slot_type(fp, dst)->size);
		return ip + len_pp<M>;
	}
	return ipret_after_slow_path(regs, ip, u_thunk_select_flat(fp, ip, cond, f, t, dst), len_pp<M>);
}

template <unsigned M>
const code_t *op_select_ptr(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t cond = A::pair_x(ip + 1), f = A::pair_y(ip + 1);
	uint32_t t = A::pair_x(ip + 1 + A::pair_words), dst = A::pair_y(ip + 1 + A::pair_words);
	// Bit 4 says that the value for false dies here, bit 8 the same for the value for true.
	uint32_t flags = A::single(ip + 1 + 2 * A::pair_words);
	if (__builtin_expect(frame_test_flag(fp, cond), 0))
		return ipret_after_slow_path(regs, ip, u_thunk_select_ptr(fp, ip, cond, f, t, dst, flags), len_pps<M>);
	pointer_t p;
	// The value not chosen must be cleared if it dies here, or its reference would leak. With
	// flags 12 and a false condition, f moves into the destination and t is cleared; with flags 0
	// both keep what they hold.
	if (!*frame_var(fp, cond)) {
		p = u_ipret_copy_variable_to_pointer(fp, f, flags & 4);
		if (flags & 8)
			frame_clear_slot(fp, t);
	} else {
		if (flags & 4)
			frame_clear_slot(fp, f);
		p = u_ipret_copy_variable_to_pointer(fp, t, flags & 8);
	}
	frame_store_pointer_or_nothing_into_empty(fp, dst, p);
	return ip + len_pps<M>;
}

/* ------------------------------------------------------------- exceptions */

template <unsigned M>
const code_t *op_is_exception(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t src = A::pair_x(ip + 1), dst = A::pair_y(ip + 1);
	// Flat bytes cannot be an exception, so the answer is 0 without a call. The destination must
	// be free of a pointer too, because the answer is written as a plain byte.
	if (__builtin_expect(flat_type(fp, src) && !frame_test_flag(fp, dst), 1)) {
		*frame_var(fp, dst) = 0;
		return ip + len_ps<M>;
	}
	void *r = u_is_thunk_operator(fp, ip, src, dst, A::single(ip + 1 + A::pair_words));
	return ipret_after_slow_path(regs, ip, r, len_ps<M>);
}

// WHICH selects the part of the exception to fetch: 0 its class, 1 its type, 2 its auxiliary
// value, as ipret_pick assigns them.
template <unsigned M, unsigned WHICH>
const code_t *op_exception_param(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	void *r = u_thunk_get_param(regs->fp, ip, A::pair_x(ip + 1), A::pair_y(ip + 1), A::single(ip + 1 + A::pair_words), WHICH);
	return ipret_after_slow_path(regs, ip, r, len_ps<M>);
}

template <unsigned M>
const code_t *op_system_property(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	void *r = u_ipret_get_system_property(regs->fp, ip, A::pair_x(ip + 1), A::pair_y(ip + 1));
	// The length includes a third operand that this handler does not read; leaving it out would
	// make the next dispatch start in the middle of the instruction.
	return ipret_after_slow_path(regs, ip, r, len_ps<M>);
}

/* ------------------------------------------------------------------------ */

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	// An opcode is its arg mode times OPCODE_MODE_MULT plus a base number, so base b in mode 1 is
	// OPCODE_MODE_MULT + b. The quotient picks the template instance and the remainder the
	// handler.
	constexpr unsigned M = OP / OPCODE_MODE_MULT;
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	// Handlers without the M parameter serve every mode, as their operands have a fixed layout. An
	// opcode that matches no branch yields null, which marks it as not handled here.
	if constexpr (base == OPCODE_LABEL || base == OPCODE_LABEL_UNREACHABLE || base == OPCODE_LABEL_1ENTRY)
		return op_label;
	else if constexpr (base == OPCODE_ESCAPE_NONFLAT)
		return op_escape_nonflat<M>;
	else if constexpr (base == OPCODE_READ_CLOCK)
		return op_read_clock<M>;
	else if constexpr (base == OPCODE_CHECKPOINT)
		return op_checkpoint<M>;
	else if constexpr (base == OPCODE_JMP)
		return op_jmp;
	else if constexpr (base == OPCODE_JMP_BACK_16)
		return op_jmp_back_16;
	else if constexpr (base == OPCODE_JMP_FALSE)
		return op_jmp_false<M>;
	else if constexpr (base == OPCODE_IO)
		return op_io;
	else if constexpr (base == OPCODE_OFFLOAD_PREPARE)
		return op_offload_prepare;
	else if constexpr (base == OPCODE_INTERNAL_FUNCTION)
		return op_internal_function;
	else if constexpr (base == OPCODE_EXIT_THREAD)
		return op_exit_thread;
	else if constexpr (base == OPCODE_UNREACHABLE)
		return op_unreachable;
	else if constexpr (base == OPCODE_FLAT_MOVE)
		return op_flat_move<M, true>;
	else if constexpr (base == OPCODE_FLAT_COPY)
		return op_flat_move<M, false>;
	else if constexpr (base == OPCODE_REF_MOVE || base == OPCODE_REF_MOVE_CLEAR)
		return op_ref_move<M, true>;
	else if constexpr (base == OPCODE_REF_COPY)
		return op_ref_move<M, false>;
	else if constexpr (base == OPCODE_BOX_MOVE_CLEAR)
		return op_box_move_clear<M>;
	else if constexpr (base == OPCODE_BOX_COPY)
		return op_box_copy<M>;
	else if constexpr (base == OPCODE_TAKE_BORROWED)
		return op_take_borrowed<M>;
	else if constexpr (base == OPCODE_DEREFERENCE)
		return op_dereference<M>;
	else if constexpr (base == OPCODE_DEREFERENCE_CLEAR)
		return op_dereference_clear<M>;
	else if constexpr (base == OPCODE_EVAL)
		return op_eval<M>;
	else if constexpr (base == OPCODE_SELECT_FLAT)
		return op_select_flat<M>;
	else if constexpr (base == OPCODE_SELECT_PTR)
		return op_select_ptr<M>;
	else if constexpr (base == OPCODE_IS_EXCEPTION)
		return op_is_exception<M>;
	else if constexpr (base == OPCODE_EXCEPTION_CLASS)
		return op_exception_param<M, 0>;
	else if constexpr (base == OPCODE_EXCEPTION_TYPE)
		return op_exception_param<M, 1>;
	else if constexpr (base == OPCODE_EXCEPTION_AUX)
		return op_exception_param<M, 2>;
	else if constexpr (base == OPCODE_SYSTEM_PROPERTY)
		return op_system_property<M>;
	else
		return nullptr;
}

}

// The handlers for I/O, offload and internal functions call straight through these pointers, so
// they must be set before code with such instructions runs.
struct exec_hooks exec_hooks;

IPRET_HANDLERS(ipret_control_handlers);
