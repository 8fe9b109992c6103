// Slow paths of the interpreter that calls and returns need: copying a
// variable between frames or out of a frame as a pointer, filling the
// arguments of a new function reference, and the tick point with the
// splitting of an execution's frames into parts that run in parallel.
#include <cstring>

#include "base/race.h"
#include "data/data.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "os/addrlock.h"

void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move)
{
	if (frame_slot_is_flat(src_fp, src_slot))
		frame_store_flat_into_empty(dst_fp, dst_slot, frame_slot_type(src_fp, src_slot), frame_var(src_fp, src_slot));
	else
		frame_store_pointer_or_nothing_into_empty(dst_fp, dst_slot, frame_take_pointer(src_fp, src_slot, move));
}

pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move)
{
	return frame_take_value(fp, slot, move);
}

void u_ipret_fill_function_reference_from_slot(struct data *ref, uint32_t a, frame_s *fp, uint32_t slot, bool move)
{
	if (frame_slot_is_flat(fp, slot)) {
		u_data_fill_function_reference_flat(ref, a, frame_slot_type(fp, slot), frame_var(fp, slot));
		return;
	}
	if (!ref) {
		if (move)
			frame_clear_slot(fp, slot);
		return;
	}
	u_data_fill_function_reference(ref, a, frame_take_pointer(fp, slot, move));
}

/* ---------------------------------------------------------------- frame splitting */

uint32_t ipret_split_walk_frames;

namespace {

// Splits the frames top..p (the callee part) off their caller q. The callee
// part moves to a new stack chunk; the caller part stays in its chunk and
// receives the callee's results as blackhole thunks in the call's result
// slots. The caller part keeps the execution control, with the thunk it
// evaluates, its waiters and its completion callback, so that nothing
// another thread can see changes; the callee part gets a new control that
// evaluates the new blackhole. A parked execution's innermost part stays
// parked instead (callee_keeps): the callee part keeps the control and the
// caller part gets the new one. Returns the callee part's new innermost
// frame and the new control in *made (its frame is set; the caller part's
// frame and ip are the caller's to set), or null (nothing changed) when
// memory runs out.
frame_s *ipret_break(frame_s *top, frame_s *p, frame_s *q, bool callee_keeps, struct execution_control **made)
{
	// Borrowed arguments are owned by frames that stay behind: the callee
	// part takes references of its own.
	for (frame_s *f : frame_chain(top)) {
		struct data_function *fd = ipret_function(f);
		for (uint32_t a = 0; a < fd->n_arguments; a++) {
			uint32_t slot = fd->args[a].slot;
			if (!fd->args[a].may_be_borrowed || frame_test_flag(f, slot))
				continue;
			pointer_t w = *frame_pointer(f, slot);
			if (!w)
				continue;
			if (pointer_is_thunk(w))
				internal(file_line, "ipret_break: thunk doesn't have flag set: %s, %u", fd->function_name, a);
			pointer_reference_owned(w);
			frame_set_flag(f, slot);
		}
		if (f == p)
			break;
	}
	struct execution_control *ex = frame_execution_control(top);
	struct stack_chunk *old_chunk = frame_stack_chunk(q);
	frame_s *last;
	frame_s *r = u_stack_split(top, q, &last, MAYFAIL_SILENT);
	if (!r)
		return nullptr;
	struct stack_chunk *new_chunk = frame_stack_chunk(r);
	// The callee part's first frame returns to the new chunk's sentinel,
	// not to the caller whose machine code the bytes after its call kind
	// name (generated code returns there when they are set).
	memset(frame_get_header(last)->pad_, 0, sizeof frame_get_header(last)->pad_);
	struct execution_control *nex = u_execution_control_alloc(MAYFAIL_SILENT);
	if (!nex) {
		u_stack_free(new_chunk);
		return nullptr;
	}
	uint32_t n = ipret_function(p)->n_return_values;
	// Most calls return a few values: their thunks are listed on the stack.
	struct thunk *few[4];
	struct thunk **results = n <= 4 ? few
		: (struct thunk **)mem_alloc_position((size_t)n * sizeof(struct thunk *), MAYFAIL_SILENT, file_line);
	struct execution_control *callee_ex = callee_keeps ? ex : nex;
	struct thunk *evaluated = callee_keeps ? ex->thunk : nullptr;
	// The evaluated thunk names ex until it is moved to nex below: a thread
	// dropping it meanwhile must not find ex evaluating the new blackhole
	// already, so its lock is held from before ex takes that on.
	if (evaluated)
		address_lock(evaluated, 0);
	// The new blackhole is seen by nobody else until the callee part is
	// submitted or the caller part goes on.
	if (!results || !u_thunk_alloc_blackhole(callee_ex, n, results, MAYFAIL_SILENT)) {
		if (evaluated)
			address_unlock(evaluated, 0);
		if (results && results != few)
			mem_free(results);
		u_execution_control_free(nex);
		u_stack_free(new_chunk);
		return nullptr;
	}
	if (callee_keeps) {
		// The caller part carries on the evaluation of the execution's
		// thunk, with its waiters and completion callback.
		nex->stack = old_chunk;
		old_chunk->ex = nex;
		nex->callback = ex->callback;
		nex->callback_cookie = ex->callback_cookie;
		ex->callback = nullptr;
		ex->callback_cookie = nullptr;
		nex->thunk = evaluated;
		if (evaluated) {
			tk_call(evaluated)->u.execution_control = nex;
			if (!list_is_empty(&ex->wait_list)) {
				nex->wait_list = ex->wait_list;
				nex->wait_list.next->prev = &nex->wait_list;
				nex->wait_list.prev->next = &nex->wait_list;
				list_init(&ex->wait_list);
			}
			address_unlock(evaluated, 0);
		}
	}
	callee_ex->stack = new_chunk;
	new_chunk->ex = callee_ex;
	callee_ex->current_frame = r;
	// The call's result entries follow the result flat mask at return_ip.
	const code_t *e = ipret_function(q)->code + (frame_get_header(last)->return_ip >> 1) + 1;
	for (uint32_t i = 0; i < n; i++, e += CALL_RESULT_ENTRY_WORDS)
		frame_store_pointer_into_empty(q, code_get_u32(e), pointer_thunk(results[i]));
	if (results != few)
		mem_free(results);
	struct execution_control *caller_ex = callee_keeps ? nex : ex;
	caller_ex->current_frame = q;
	caller_ex->current_ip = (uint32_t)(e - ipret_function(q)->code);
	if (callee_keeps) {
		// What the last walk learnt was of the chunk that ex has left.
		ex->strict_depth = 0;
	} else {
		// The caller part goes on from q: the frames it makes take q's
		// timestamp, which may be older than any made since that walk.
		uint32_t now = frame_get_header(r)->timestamp, qts = frame_get_header(q)->timestamp;
		if (now - qts > now - ex->strict_stamp)
			ex->strict_stamp = qts;
	}
	*made = nex;
	return r;
}

// Splits off the callers of the innermost frame that may go on in parallel:
// frames entered by a spark, and frames whose caller has waited two ticks or
// more. Strict calls are never split. mode 0: at a tick; mode 1: for a parked
// execution, whose own control stays parked. Returns the control of the
// innermost remaining part positioned at its frame and ip, or null in mode 1
// when nothing was split. *may_split_later: some frame may become splittable
// at a later tick.
//
// A deep recursion of strict calls would make every tick walk all of its
// frames. The walk remembers instead where the frames out to the chunk's end
// are all strict, and the innermost frame's timestamp then: a frame older
// than that stamp has not been innermost since (frames made later, and
// those returned to, take a timestamp from it on), so it and all frames out
// from it are as the last walk found them.
struct execution_control *ipret_split_frames(frame_s *fp, const code_t *ip, int mode, bool *may_split_later)
{
	frame_header *h = frame_get_header(fp);
	uint32_t ts = h->timestamp;
	h->timestamp = ts + 1;
	if (mode == 0 && exec_hooks.profile_sample)
		__atomic_fetch_add(&ipret_function(fp)->profiling_time, (uint32_t)exec_hooks.profile_sample(), __ATOMIC_RELAXED);
	*may_split_later = false;
	struct execution_control *ex = frame_execution_control(fp);
	bool split = false;
	if (!ex->no_termination) {
		struct stack_chunk *chunk = frame_stack_chunk(fp);
		const frame_t *end = chunk->slots + chunk->n_slots;
		uint32_t now = ts + 1, known = ex->strict_depth, known_age = now - ex->strict_stamp;
		// The innermost frame's timestamp, and the innermost frame older
		// than it of the strict frames the walk is in.
		uint32_t fresh = now;
		frame_s *strict_from = nullptr;
		uint32_t visited = 0;
		frame_s *top = fp;
		for (frame_s *p : frame_chain(fp)) {
			visited++;
			frame_s *q = frame_caller(p);
			bool outermost = frame_is_sentinel(q);
			uint8_t kind = frame_get_header(p)->call_kind;
			if (outermost || kind == CALL_KIND_STRICT) {
				// Never split off its caller.
				uint32_t pts = frame_get_header(p)->timestamp;
				if (!strict_from && pts != fresh)
					strict_from = p;
				if (outermost || (known && (uint32_t)(end - p) <= known && now - pts > known_age))
					break;
				continue;
			}
			strict_from = nullptr;
			if (kind != CALL_KIND_SPARK && kind != CALL_KIND_WEAKSPARK && ts - frame_get_header(q)->timestamp < 2) {
				*may_split_later = true;
				continue;
			}
			// The first split of a parked execution leaves its innermost
			// part parked under its own control.
			bool callee_keeps = mode == 1 && !split;
			struct execution_control *nex;
			frame_s *r = ipret_break(top, p, q, callee_keeps, &nex);
			if (!r)
				break;
			struct execution_control *callee_ex = callee_keeps ? ex : nex;
			if (!callee_keeps) {
				callee_ex->current_ip = (uint32_t)(ip - ipret_function(r)->code);
				RACE_POINT();
				u_task_submit(callee_ex, kind == CALL_KIND_SPARK ? 2 : 1);
			}
			split = true;
			if (callee_keeps)
				ex = nex;
			top = q;
			fp = q;
			fresh = frame_get_header(q)->timestamp;
			ip = ipret_function(q)->code + ex->current_ip;
		}
		ex->strict_depth = strict_from ? (uint32_t)(end - strict_from) : 0;
		ex->strict_stamp = fresh;
		__atomic_fetch_add(&ipret_split_walk_frames, visited, __ATOMIC_RELAXED);
	}
	if (mode == 1 && !split)
		return nullptr;
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - ipret_function(fp)->code);
	return ex;
}

// How far out a spark looks for the outermost spark frame of its chain: a
// deep chain of strict calls must not make every spark walk all of it.
#define SPARK_SPLIT_LOOK	64

// At a spark made while another worker could take work: the outermost frame
// entered by a spark, among the innermost SPARK_SPLIT_LOOK frames, is split
// off its caller with every frame inside it, and submitted; the caller part
// goes on. Sparks made while no worker could take work ran as calls, so the
// outermost of them holds the most work: that is what the taker gets. The
// frames further out are left to the ticks, which walk the same chain.
struct execution_control *spark_split(frame_s *fp, const code_t *ip)
{
	frame_header *h = frame_get_header(fp);
	h->timestamp++;
	if (exec_hooks.profile_sample)
		__atomic_fetch_add(&ipret_function(fp)->profiling_time, (uint32_t)exec_hooks.profile_sample(), __ATOMIC_RELAXED);
	struct execution_control *ex = frame_execution_control(fp);
	if (!ex->no_termination) {
		frame_s *p = nullptr, *q = nullptr;
		uint8_t p_kind = 0;
		// A spark that delivers a real value is split off itself (see
		// ipret_spark_splits_now); sparks further out are left to the ticks.
		if (u_ipret_call_returns_real(fp)) {
			p = fp;
			q = frame_caller(fp);
			p_kind = frame_get_header(fp)->call_kind;
		} else {
			uint32_t looked = 0;
			for (frame_s *f : frame_chain(fp)) {
				frame_s *g = frame_caller(f);
				if (looked++ == SPARK_SPLIT_LOOK || frame_is_sentinel(g))
					break;
				uint8_t kind = frame_get_header(f)->call_kind;
				if (kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK) {
					p = f;
					q = g;
					p_kind = kind;
					break;
				}
			}
		}
		struct execution_control *nex;
		frame_s *r;
		if (p && (r = ipret_break(fp, p, q, false, &nex))) {
			nex->current_ip = (uint32_t)(ip - ipret_function(r)->code);
			RACE_POINT();
			u_task_submit(nex, p_kind == CALL_KIND_SPARK ? TASK_SUBMIT_SPARK : TASK_SUBMIT_NORMAL);
			// ex is at the caller's frame and ip, set by ipret_break.
			return ex;
		}
	}
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - ipret_function(fp)->code);
	return ex;
}

}

bool u_ipret_call_returns_real(frame_s *fp)
{
	const struct data_function *c = ipret_function(fp);
	frame_s *caller = frame_caller(fp);
	// Past the result flat mask: the result entries {u32 slot, u16 flat flag}.
	const code_t *q = frame_return_point(fp) + 1;
	for (uint32_t i = 0; i < c->n_return_values; i++, q += CALL_RESULT_ENTRY_WORDS)
		if (TYPE_TAG_IS_REAL(frame_slot_type(caller, code_get_u32(q))->tag))
			return true;
	return false;
}

struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip)
{
	u_waiting_list_break();
	bool later;
	struct execution_control *ex = ipret_split_frames(fp, ip, 0, &later);
	return u_task_schedule(ex);
}

// Called by a spark call only while another worker could take work; while
// none could, the callee runs as a call until a tick or the waiting-list
// walk splits it off.
struct execution_control *u_ipret_spark(frame_s *fp, const code_t *ip)
{
	// The waiting list is walked at ticks and whenever the worker looks for
	// work: what the walk does (ending parked executions that must end,
	// splitting chains whose callers have waited two ticks) depends on
	// time, not on sparks, and at a spark it would mostly find the callers
	// parked for their own sparks, woken again soon.
	struct execution_control *ex = spark_split(fp, ip);
	// The caller goes on at once: giving way to the oldest queued work at
	// every spark would start ever more work before any of it ends.
	return u_task_keep(ex);
}

bool u_ipret_break_waiting_chain(frame_s *fp, uint32_t ip)
{
	bool later;
	struct execution_control *ex = ipret_split_frames(fp, ipret_function_code(fp) + ip, 1, &later);
	if (ex)
		u_task_submit(ex, 1);
	return later;
}
