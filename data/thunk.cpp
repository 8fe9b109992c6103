// Thunk evaluation, execution controls and wait lists.
//
// Parking is lock-free: a parking execution puts itself on its thread's
// waiting list and then decrements its state word (3 running -> 2 parked);
// a waker exchanges the word with 0 and owns the execution only when it read
// 2. Exactly one side resubmits: the waker that read 2, or the parker whose
// decrement found 0.
#include "data/thunk.h"
#include "data/data.h"
#include "data/frame.h"
#include "data/reuse.h"
#include "base/race.h"

#include <cstring>

#include "os/addrlock.h"
#include "os/thread.h"

static inline struct wait_entry *wait_entry_from_link(struct list *l)
{
	return (struct wait_entry *)((char *)l - offsetof(struct wait_entry, wait_entry));
}

static inline uint8_t thunk_tag_acquire(const struct thunk *t)
{
	return __atomic_load_n(&t->tag, __ATOMIC_ACQUIRE);
}

static inline void list_self(struct list *l)
{
	l->next = l->prev = l;
}

static inline uint8_t thunk_tag(const struct thunk *t)
{
	return __atomic_load_n(&t->tag, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- execution controls

struct execution_control *u_execution_control_alloc(mayfail_t mayfail)
{
	auto *ex = (struct execution_control *)data_cache_take(DATA_CACHE_CONTROL);
	if (!ex) {
		ex = (struct execution_control *)mem_alloc_position(sizeof(struct execution_control), mayfail, file_line);
		if (!ex)
			return nullptr;
	}
	ex->current_ip = 0;
	ex->current_frame = nullptr;
	ex->stack = nullptr;
	ex->thunk = nullptr;
	list_init(&ex->wait_list);
	ex->callback = nullptr;
	ex->callback_cookie = nullptr;
	ex->state = EXECUTION_CONTROL_NORMAL;
	list_init(&ex->waiting_list_entry);
	ex->waiting_list_thread = nullptr;
	for (unsigned i = 0; i < N_EXECUTION_CONTROL_WAIT; i++) {
		list_init(&ex->wait[i].wait_entry);
		ex->wait[i].mutex_to_lock = nullptr;
		ex->wait[i].ex = ex;
	}
	ex->no_termination = 0;
	ex->termination_pending = 0;
	list_init(&ex->queue_link);
	ex->queued_on = nullptr;
	ex->strict_depth = 0;
	ex->strict_stamp = 0;
	if (data_hooks.scheduler.ex_control_started)
		data_hooks.scheduler.ex_control_started();
	return ex;
}

void u_execution_control_free(struct execution_control *ex)
{
	if (ex->stack)
		u_stack_free(ex->stack);
	if (data_hooks.scheduler.ex_control_exited)
		data_hooks.scheduler.ex_control_exited();
	if (!data_cache_keep(DATA_CACHE_CONTROL, ex))
		mem_free(ex);
}

bool u_execution_control_acquire(struct execution_control *ex)
{
	return __atomic_exchange_n(&ex->state, EXECUTION_CONTROL_FIRED, __ATOMIC_ACQ_REL) == EXECUTION_CONTROL_ARMED;
}

struct execution_control *execution_control_acquire_from_thunk(struct thunk *t)
{
	struct execution_control *ex = tk_call(t)->u.execution_control;
	if (ex->thunk != t)
		internal(file_line, "execution_control_acquire_from_thunk: pointer mismatch");
	return u_execution_control_acquire(ex) ? ex : nullptr;
}

void execution_control_unlink(struct execution_control *ex)
{
	if (data_hooks.scheduler.waiting_list_remove)
		data_hooks.scheduler.waiting_list_remove(ex);
	for (unsigned i = 0; i < N_EXECUTION_CONTROL_WAIT; i++) {
		struct wait_entry *e = &ex->wait[i];
		// Only the claimer reads this now; wakers of other lists leave it set.
		struct mutex *m = e->mutex_to_lock;
		if (!m)
			continue;
		mutex_lock(m);
		list_del(&e->wait_entry);
		list_self(&e->wait_entry);
		e->mutex_to_lock = nullptr;
		mutex_unlock(m);
	}
	__atomic_store_n(&ex->state, EXECUTION_CONTROL_NORMAL, __ATOMIC_RELEASE);
}

void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode)
{
	execution_control_unlink(ex);
	data_hooks.scheduler.submit(ex, mode);
}

// ---------------------------------------------------------------- waking

struct execution_control *wake_up_wait_list_internal(struct list *list, struct mutex *m, int mode)
{
	struct list claimed;
	list_init(&claimed);
	while (!list_is_empty(list)) {
		// New waiters go in at the front: the back holds the earliest.
		struct list *l = list->prev;
		struct wait_entry *e = wait_entry_from_link(l);
		if (e->mutex_to_lock != m)
			internal(file_line, "wake_up_wait_list_internal: mutex_to_lock pointer does not match: %p != %p",
				 (void *)e->mutex_to_lock, (void *)m);
		list_del(l);
		uint32_t old = __atomic_exchange_n(&e->ex->state, EXECUTION_CONTROL_FIRED, __ATOMIC_ACQ_REL);
		if (old == EXECUTION_CONTROL_ARMED) {
			e->mutex_to_lock = nullptr;
			list_init_add(&claimed, l);
		} else {
			// Running or claimed by someone else: the owner's own unlink
			// finds the entry harmless, and its coming park resubmits it.
			list_self(l);
		}
	}
	mutex_unlock(m);
	struct execution_control *first = nullptr;
	while (!list_is_empty(&claimed)) {
		struct list *l = claimed.prev;
		list_del(l);
		list_self(l);
		struct execution_control *ex = wait_entry_from_link(l)->ex;
		RACE_POINT();
		execution_control_unlink(ex);
		if (!first)
			first = ex;
		else
			data_hooks.scheduler.submit(ex, mode);
	}
	return first;
}

void u_wake_up_wait_list(struct list *list, struct mutex *m, int mode)
{
	struct execution_control *first = wake_up_wait_list_internal(list, m, mode);
	if (first)
		data_hooks.scheduler.submit(first, mode);
}

// ---------------------------------------------------------------- ending evaluations

struct execution_control *u_thunk_terminate(struct thunk *t, uint32_t n_return_values)
{
	struct mutex *m = address_get_mutex(t, 0);
	struct thunk_call *c = tk_call(t);
	// A value that is a finished call's result is kept unwrapped: levels of
	// a recursion that each return their callee's result (as every level
	// does once memory runs out) would chain the results, each waiter
	// walking the whole chain below it: quadratic in the depth.
	for (uint32_t i = 0; i < n_return_values; i++)
		u_pointer_resolve_result(&c->results[i].ptr);
	address_lock(t, 0);
	struct execution_control *ex = c->u.execution_control;
	uint8_t tag = t->tag;
	switch (tag) {
	case THUNK_TAG_BLACKHOLE_DEREFERENCED:
		c->n_referenced_results = 1;
		break;
	case THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED:
		// Held for the unlocked stretch below, so that dropping the
		// remaining references cannot free the thunk under us.
		c->n_referenced_results++;
		[[fallthrough]];
	case THUNK_TAG_BLACKHOLE:
		__atomic_store_n(&t->tag, THUNK_TAG_RESULT, __ATOMIC_RELEASE);
		break;
	default:
		internal(file_line, "thunk_terminate: invalid thunk tag %u", tag);
	}
	if (tag != THUNK_TAG_BLACKHOLE) {
		address_unlock(t, 0);
		// Freeing may take other address locks: drop outside the lock.
		for (uint32_t i = 0; i < n_return_values; i++) {
			struct thunk_result *r = &c->results[i];
			if (n_return_values == 1 || !r->wanted) {
				if (r->ptr)
					pointer_dereference(r->ptr);
				r->ptr = 0;
			}
		}
		address_lock(t, 0);
		if (!--c->n_referenced_results) {
			if (tag == THUNK_TAG_BLACKHOLE_DEREFERENCED)
				__atomic_fetch_sub(&n_dereferenced, 1, __ATOMIC_RELAXED);
			// An evaluation's thunk is never permanent: a word reading so
			// here is a broken count, and thunk_release would keep the block.
			if (thunk_is_permanent(t))
				internal(file_line, "thunk_terminate: dropped thunk's reference count reads %x",
					 (unsigned)refcount_get_nonatomic(&t->refcount_));
			thunk_release(t);
		}
	}
	// The thunk's mutex is the wait list's; holding it since the tag
	// changed means no waiter can be added after this.
	RACE_POINT();
	struct execution_control *first = wake_up_wait_list_internal(&ex->wait_list, m, 1);
	u_execution_control_free(ex);
	return first;
}

void thunk_terminate_with_value(struct thunk *t, uint32_t n, pointer_t val)
{
	struct thunk_call *c = tk_call(t);
	if (!n)
		pointer_dereference(val);
	for (uint32_t i = 0; i < n; i++) {
		if (i)
			pointer_reference_owned(val);
		c->results[i].ptr = val;
	}
	struct execution_control *first = u_thunk_terminate(t, n);
	if (first)
		data_hooks.scheduler.submit(first, 1);
}

void u_execution_control_terminate(struct execution_control *ex, pointer_t val)
{
	if (ex->callback)
		ex->callback(ex->callback_cookie, val);
	struct thunk *t = ex->thunk;
	uint32_t n_results = t ? tk_call(t)->n_results : 0;
	if (ex->stack && ex->current_frame) {
		frame_s *last = nullptr;
		for (frame_s *fp : frame_chain(ex->current_frame)) {
			n_results = da(frame_get_function(fp), function)->n_return_values;
			frame_release_pointers(fp);
			last = fp;
		}
		if (last) {
			struct stack_chunk *chunk = frame_stack_chunk(last);
			if (chunk->ex != ex)
				internal(file_line, "execution_control_terminate: execution control pointer mismatch: %p != %p",
					 (void *)chunk->ex, (void *)ex);
		}
	}
	if (t) {
		// Every result gets the exception the execution ends with: the
		// cancellation, or under a forced termination the exit exception,
		// so that an execution reading a result of the ended evaluation
		// ends with the exit exception too and not with a cancellation.
		pointer_t e;
		if (pointer_is_thunk(val) && thunk_tag(pointer_get_thunk(val)) == THUNK_TAG_EXCEPTION)
			e = pointer_reference_owned(val);
		else
			e = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0),
					    nullptr, nullptr, file_line);
		thunk_terminate_with_value(t, n_results, e);
	} else {
		u_execution_control_free(ex);
	}
}

// ---------------------------------------------------------------- following

namespace {

// What the follow loop carries between its restarts.
struct follow_state {
	pointer_t *orig;
	pointer_t *slot;
	struct thunk *held;			// an exception to put in place of the thunk
	struct execution_control *spare;	// allocated ahead of starting an evaluation
	pointer_t pin;				// keeps the object holding an inner slot alive
	pointer_t extra;			// a counted pin not yet given to `pin`
};

// Moves the walk to an inner word (a function-reference word or a
// function's word). The object holding the word is pinned: once the lock is
// released another thread may start or resolve the call and drop it.
// Called with t locked; returns unlocked.
// `owner` is the object holding the word (0 for a registry record); when it
// is s->extra, its reference was taken already.
void follow_go_inner(follow_state *s, struct thunk *t, pointer_t *word, pointer_t owner)
{
	pointer_t old_pin = s->pin;
	if (owner && owner == s->extra)
		s->extra = 0;
	else if (owner)
		pointer_reference_owned(owner);
	s->pin = owner;
	s->slot = word;
	address_unlock(t, 0);
	if (old_pin)
		pointer_dereference(old_pin);
}

// Called with no lock held.
void follow_drop_extra(follow_state *s)
{
	if (s->extra) {
		pointer_dereference(s->extra);
		s->extra = 0;
	}
}

void follow_unpin(follow_state *s)
{
	follow_drop_extra(s);
	if (s->pin) {
		pointer_dereference(s->pin);
		s->pin = 0;
	}
}

inline bool same_lock(const void *a, const void *b)
{
	return address_hash(a) == address_hash(b);
}

}

namespace {

__attribute__((noinline)) void *follow_thunk(pointer_t *orig, void *ex_wait);

// Queues the wait entry on the evaluation of blackhole t. t locked; returns
// unlocked. The waiter cannot go on before the evaluation ends: when that
// is still queued, it runs next on this thread (the answer), else
// POINTER_FOLLOW_THUNK_EXIT. Waiting on queued work instead would let every
// waiting caller start more, so memory would grow with the calls made and
// not with the work alive. The thunk's lock keeps the evaluation alive.
void *join_blackhole(struct thunk *t, struct wait_entry *we)
{
	void *result = POINTER_FOLLOW_THUNK_EXIT;
	struct execution_control *ev = tk_call(t)->u.execution_control;
	list_init_add(&ev->wait_list, &we->wait_entry);
	we->mutex_to_lock = address_get_mutex(t, 0);
	RACE_POINT();
	if (data_hooks.scheduler.take_queued && data_hooks.scheduler.take_queued(ev))
		result = ev;
	address_unlock(t, 0);
	return result;
}

}

void *u_pointer_follow_thunk_(pointer_t *orig, void *ex_wait)
{
	// Waiting for a call under way (a spark's result, typically) goes
	// straight to its wait list. The thunk is read only under its lock and
	// while the word still holds it: a word that other threads read too (a
	// function's code-generator word) may get the finished call's value
	// meanwhile, and the thunk be freed and its block reused.
	if ((uintptr_t)ex_wait > 1) {
		pointer_t p = __atomic_load_n(orig, __ATOMIC_ACQUIRE);
		if (pointer_is_thunk(p)) {
			struct thunk *t = pointer_get_thunk(p);
			address_lock(t, 0);
			if (__atomic_load_n(orig, __ATOMIC_RELAXED) == p &&
			    (t->tag == THUNK_TAG_BLACKHOLE || t->tag == THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED))
				return join_blackhole(t, (struct wait_entry *)ex_wait);
			address_unlock(t, 0);
		}
	}
	return follow_thunk(orig, ex_wait);
}

namespace {

// What a step of follow_thunk leaves it to do: go on with the thunk at hand,
// look at the slot again, or return the result.
enum follow_next { FOLLOW_GO_ON, FOLLOW_RESTART, FOLLOW_OUT };

// An exception found in place of the call's value becomes the value of the
// slot we were asked about.
void follow_hold_exception(follow_state *s, struct thunk *e)
{
	if (s->held)
		pointer_dereference(pointer_thunk(s->held));
	s->held = e;
	s->slot = s->orig;
	follow_unpin(s);
}

// A multi_ret_reference t, locked, read from the slot as p. Once its master
// has ended, t takes its own result from it and stays locked; until then the
// walk goes on with the master (*tp), keeping only the master's lock.
follow_next follow_multi_ret(follow_state *s, struct thunk **tp, pointer_t p)
{
	struct thunk *t = *tp;
	struct thunk *m = tk_multi_ret_master(t);
	if (!address_trylock_second(t, m, 0)) {
		address_unlock(t, 0);
		address_lock_two(t, m, 0);
		if (__atomic_load_n(s->slot, __ATOMIC_RELAXED) != p || t->tag != THUNK_TAG_MULTI_RET_REFERENCE) {
			address_unlock_second(t, m, 0);
			address_unlock(t, 0);
			return FOLLOW_OUT;
		}
	}
	if (m->tag == THUNK_TAG_RESULT) {
		struct thunk_call *mc = tk_call(m);
		uint32_t i = *tk_multi_ret_index(t);
		struct thunk_call *c = tk_call(t);
		c->u.function_reference = 0;
		c->n_results = 1;
		c->n_referenced_results = 1;
		c->results[0].ptr = mc->results[i].ptr;
		c->results[0].wanted = 1;
		mc->results[i].ptr = 0;
		__atomic_store_n(&t->tag, THUNK_TAG_RESULT, __ATOMIC_RELEASE);
		if (!--mc->n_referenced_results) {
			address_unlock_second(t, m, 0);
			address_unlock(t, 0);
			thunk_release(m);
			return FOLLOW_OUT;
		}
		address_unlock_second(t, m, 0);
		return FOLLOW_GO_ON;	// t is a result now, still locked
	}
	// Go on with the master, keeping only its lock. The reference pins the
	// master too: it lives while this multi_ret_reference is neither dropped
	// nor resolved.
	s->extra = pointer_reference_owned(p);
	if (!same_lock(t, m))
		address_unlock(t, 0);
	*tp = m;
	return FOLLOW_GO_ON;
}

// A result thunk t, locked, read from the slot as p: its value replaces it in
// the slot.
void follow_take_result(follow_state *s, struct thunk *t, pointer_t p)
{
	struct thunk_call *c = tk_call(t);
	pointer_t v = c->results[0].ptr;
	if (refcount_is_one(&t->refcount_)) {
		// The slot held the only reference: move the value out.
		c->results[0].ptr = 0;
		__atomic_store_n(s->slot, v, __ATOMIC_RELEASE);
		address_unlock(t, 0);
		thunk_release(t);
	} else {
		pointer_reference_owned(v);
		__atomic_store_n(s->slot, v, __ATOMIC_RELEASE);
		address_unlock(t, 0);
		pointer_dereference(p);
	}
}

// A call not started, t locked, read from the slot as p: finds the function
// at the end of its reference chain and starts it on a new execution control
// (*result), which `we` joins when not null. Restarts when the chain leads
// into another thunk or memory has to be found first; returns unlocked.
follow_next follow_start_call(follow_state *s, struct thunk *t, pointer_t p, struct wait_entry *we, void **result)
{
	pointer_t *fw = &tk_call(t)->u.function_reference;
	pointer_t fw_owner = p;
	uint32_t count = 0;
	struct data *f;
	for (;;) {
		pointer_t w = __atomic_load_n(fw, __ATOMIC_ACQUIRE);
		if (pointer_is_thunk(w)) {
			follow_go_inner(s, t, fw, fw_owner);
			return FOLLOW_RESTART;
		}
		struct data *r = pointer_get_data(w);
		if (__builtin_expect(da_tag(r) != DATA_TAG_function_reference, 0)) {
			// Another kind of value where the call needs a function
			// reference (a boxed variable may hold anything): the exception
			// is the call's value, as one found inside.
			address_unlock(t, 0);
			follow_hold_exception(s, u_thunk_alloc_exception_error(
							 error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0),
							 nullptr, nullptr, nullptr, file_line));
			return FOLLOW_RESTART;
		}
		struct data_function_reference *fr = da(r, function_reference);
		count += fr->n_curried_arguments;
		if (fr->is_indirect) {
			fw = &fr->u.indirect;
			fw_owner = w;
			continue;
		}
		// Registry records live for the whole run: no pin needed.
		pointer_t *mfw = &fr->u.direct->function;
		pointer_t fv = __atomic_load_n(mfw, __ATOMIC_ACQUIRE);
		if (pointer_is_thunk(fv)) {
			follow_go_inner(s, t, mfw, 0);
			return FOLLOW_RESTART;
		}
		f = pointer_get_data(fv);
		break;
	}
	struct data_function *fd = da(f, function);
	u_function_check_arity(f, count, tk_call(t)->n_results);
	if (!s->spare) {
		s->spare = u_execution_control_alloc(MAYFAIL_SILENT);
		if (!s->spare) {
			address_unlock(t, 0);
			error_value ev;
			s->spare = u_execution_control_alloc(&ev);
			if (!s->spare)
				s->held = u_thunk_alloc_exception_error(ev, nullptr, nullptr, nullptr, file_line);
			// t may have changed meanwhile
			return FOLLOW_RESTART;
		}
	}
	struct execution_control *ex = s->spare;
	ex->thunk = t;
	if (we) {
		list_init_add(&ex->wait_list, &we->wait_entry);
		we->mutex_to_lock = address_get_mutex(t, 0);
	}
	struct thunk_call *c = tk_call(t);
	pointer_t r = c->u.function_reference;
	c->u.execution_control = ex;
	uint8_t tag = fd->n_return_values == 1 || c->n_referenced_results == fd->n_return_values ? THUNK_TAG_BLACKHOLE
												  : THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED;
	__atomic_store_n(&t->tag, tag, __ATOMIC_RELEASE);
	address_unlock(t, 0);

	error_value ev;
	frame_s *fp = u_stack_alloc(ex, f, &ev);
	if (!fp) {
		pointer_dereference(r);
		s->spare = nullptr;
		// Every waiter (the caller among them) receives the failure.
		thunk_terminate_with_value(t, fd->n_return_values,
					   pointer_thunk(u_thunk_alloc_exception_error(ev, nullptr, nullptr, nullptr, file_line)));
		*result = POINTER_FOLLOW_THUNK_EXIT;
		return FOLLOW_OUT;
	}
	ex->current_frame = fp;
	ex->current_ip = 0;
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_CALL;
	memset(fp, 0, 4 * (size_t)fd->n_bitmap_slots);
	u_copy_from_function_reference_to_frame(fp, pointer_get_data(r), fd->n_arguments, true);
	pointer_dereference(r);
	s->spare = nullptr;
	*result = ex;
	return FOLLOW_OUT;
}

// One step of the walk from the slot s->slot: *result is what the follow
// returns once the step says FOLLOW_OUT.
follow_next follow_step(follow_state *s, void *ex_wait, struct wait_entry *we, void **result)
{
	*result = POINTER_FOLLOW_THUNK_RETRY;
	pointer_t p = __atomic_load_n(s->slot, __ATOMIC_ACQUIRE);
	if (!pointer_is_thunk(p))
		return FOLLOW_OUT;
	struct thunk *t = pointer_get_thunk(p);
	address_lock(t, 0);
	if (__atomic_load_n(s->slot, __ATOMIC_RELAXED) != p) {
		address_unlock(t, 0);
		return FOLLOW_OUT;
	}
	if (t->tag == THUNK_TAG_EXCEPTION) {
		if (s->slot != s->orig) {
			// Found inside the call being followed: it becomes the value
			// of the slot we were asked about.
			thunk_reference(t);
			address_unlock(t, 0);
			follow_hold_exception(s, t);
			return FOLLOW_RESTART;
		}
		address_unlock(t, 0);
		*result = POINTER_FOLLOW_THUNK_EXCEPTION;
		return FOLLOW_OUT;
	}
	if (s->held) {
		__atomic_store_n(s->slot, pointer_thunk(s->held), __ATOMIC_RELEASE);
		address_unlock(t, 0);
		pointer_dereference(p);
		s->held = nullptr;
		if (s->slot == s->orig)
			*result = POINTER_FOLLOW_THUNK_EXCEPTION;
		return FOLLOW_OUT;
	}
	if (t->tag == THUNK_TAG_MULTI_RET_REFERENCE && follow_multi_ret(s, &t, p) == FOLLOW_OUT)
		return FOLLOW_OUT;
	if (t->tag == THUNK_TAG_RESULT) {
		follow_take_result(s, t, p);
		return FOLLOW_OUT;
	}
	if (!ex_wait) {
		address_unlock(t, 0);
		*result = POINTER_FOLLOW_THUNK_EXIT;
		return FOLLOW_OUT;
	}
	if (t->tag == THUNK_TAG_FUNCTION_CALL)
		return follow_start_call(s, t, p, we, result);
	if (t->tag == THUNK_TAG_BLACKHOLE || t->tag == THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED) {
		if (we) {
			*result = join_blackhole(t, we);
		} else {
			address_unlock(t, 0);
			*result = POINTER_FOLLOW_THUNK_EXIT;
		}
		return FOLLOW_OUT;
	}
	internal(file_line, "pointer_follow_thunk_: invalid thunk tag %u", t->tag);
}

void *follow_thunk(pointer_t *orig, void *ex_wait)
{
	follow_state s{orig, orig, nullptr, nullptr, 0, 0};
	struct wait_entry *we = (uintptr_t)ex_wait > 1 ? (struct wait_entry *)ex_wait : nullptr;
	void *result;
	do
		follow_drop_extra(&s);
	while (follow_step(&s, ex_wait, we, &result) == FOLLOW_RESTART);
	if (s.held)
		pointer_dereference(pointer_thunk(s.held));
	if (s.spare)
		u_execution_control_free(s.spare);
	follow_unpin(&s);
	return result;
}

}

bool u_thunk_take_sole_result(pointer_t *slot)
{
	pointer_t p = *slot;
	struct thunk *t = pointer_get_thunk(p);
	// The slot's reference is the only one: no other thread can reach the
	// thunk but its ending, which wrote the result before the tag and
	// touches a single-result thunk no more after it.
	if (thunk_tag_acquire(t) != THUNK_TAG_RESULT || __atomic_load_n(&t->refcount_.refcount, __ATOMIC_ACQUIRE) != 0 ||
	    tk_call(t)->n_results != 1)
		return false;
	struct thunk_call *c = tk_call(t);
	*slot = c->results[0].ptr;
	c->results[0].ptr = 0;
	thunk_release(t);
	return true;
}

void u_pointer_resolve_result(pointer_t *ptr)
{
	while (pointer_is_thunk(__atomic_load_n(ptr, __ATOMIC_ACQUIRE)) &&
	       u_pointer_follow_thunk_(ptr, POINTER_FOLLOW_ONLY_FINISHED) == POINTER_FOLLOW_THUNK_RETRY)
		;
}

void u_pointer_follow_wait(frame_s *fp, const code_t *ip)
{
	struct execution_control *ex = frame_execution_control(fp);
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - da(frame_get_function(fp), function)->code);
	if (data_hooks.scheduler.waiting_list_add) {
		data_hooks.scheduler.waiting_list_add(ex);
	} else {
		// No scheduler: only the wakers find the execution.
		__atomic_store_n(&ex->waiting_list_thread, (struct task_thread *)nullptr, __ATOMIC_RELAXED);
		list_init(&ex->waiting_list_entry);
	}
	RACE_POINT();
	bool claimed;
	if (__atomic_load_n(&ex->state, __ATOMIC_ACQUIRE) == EXECUTION_CONTROL_FIRED)
		claimed = true;
	else
		// Borrowing from 0 means a waker exchanged it in between.
		claimed = __atomic_fetch_sub(&ex->state, 1, __ATOMIC_ACQ_REL) == EXECUTION_CONTROL_FIRED;
	if (claimed)
		u_execution_control_unlink_and_submit(ex, 1);
}

bool u_slot_is_unevaluated(frame_s *fp, uint32_t slot)
{
	if (!frame_test_flag(fp, slot))
		return false;
	pointer_t p = *frame_pointer(fp, slot);
	return pointer_is_thunk(p) && thunk_tag(pointer_get_thunk(p)) != THUNK_TAG_EXCEPTION;
}
