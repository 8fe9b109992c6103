// The call cache: cached and saved calls memoised by the values of their
// arguments. A call looks first in the results loaded from the cache file,
// then in the function's tree of entries; a new entry starts one evaluation
// per result, and every caller with equal arguments waits on that entry.
#include "exec/ipfn.h"

#include <cstring>

#include "exec/ipret.h"
#include "os/addrlock.h"

namespace {

// What a lookup searches for. err holds a meaningful value only once failed is set, so failed must
// be tested before any comparison result is used.
struct cache_key {
	struct call_cache_argument *arguments;
	uint32_t n_arguments;
	uint32_t n_results;
	error_value err;
	bool failed;
};

// Compares stored argument values with the key's, argument by argument.
// Sets the key's error (out of memory) and returns 0 when a comparison fails.
int compare_arguments(const pointer_t *values, cache_key *key)
{
	for (uint32_t i = 0; i < key->n_arguments; i++) {
		int c = u_data_compare(pointer_get_data(values[i]), pointer_get_data(key->arguments[i].value), &key->err);
		if (c == -2) {
			// The 0 returned here looks the same as equality, so a caller has to check failed
			// before it treats the entry as a match.
			key->failed = true;
			return 0;
		}
		if (c < -1 || c > 1)
			internal(file_line, "cache_entry_compare: data_compare returned %d", c);
		if (c)
			return c;
	}
	// No argument differed. A function without arguments always ends up here, so all its calls
	// share one entry.
	return 0;
}

void release_owned(struct call_cache_argument *args, uint32_t n)
{
	// Covers all n arguments, even when evaluation stopped early, so those not yet reached must
	// come in with owned or value zero.
	for (uint32_t i = 0; i < n; i++) {
		if (args[i].owned && args[i].value)
			pointer_dereference(args[i].value);
		args[i].owned = 0;
		args[i].value = 0;
	}
}

// Passes r through so that a return statement can free everything at once. The call owns both
// arrays, and each exit of u_ipret_call_cache goes through here.
void *cleanup(struct call_cache_argument *args, uint32_t n, uint32_t *result_slots, void *r)
{
	release_owned(args, n);
	mem_free(args);
	mem_free(result_slots);
	return r;
}

// Releases the arguments that die at the call and the function reference.
void release_dying(frame_s *fp, struct call_cache_argument *args, uint32_t n, int32_t reference_slot)
{
	for (uint32_t i = 0; i < n; i++)
		if (!args[i].constant && args[i].free_after)
			frame_clear_slot(fp, args[i].slot);
	if (reference_slot >= 0)
		frame_clear_slot(fp, (uint32_t)reference_slot);
}

// Every result slot receives the exception e (whose reference is consumed).
// Result slots own nothing when a call stores into them, as for every call.
void store_exception(frame_s *fp, uint32_t *result_slots, uint32_t n_results, struct thunk *e)
{
	if (!n_results) {
		thunk_release(e);
		return;
	}
	// The caller's single reference serves one slot and each further slot needs its own: with 3
	// results, 2 are added.
	if (n_results > 1)
		refcount_add(&e->refcount_, n_results - 1);
	for (uint32_t i = 0; i < n_results; i++)
		frame_store_pointer_into_empty(fp, result_slots[i], pointer_thunk(e));
}

// Every result slot receives a new exception of err (without a stack trace).
void store_error_results(frame_s *fp, uint32_t *result_slots, uint32_t n_results, error_value err)
{
	store_exception(fp, result_slots, n_results, u_thunk_alloc_exception_error(err, nullptr, nullptr, nullptr, file_line));
}

// Deep-evaluates one argument into args[i].value: 3 done, 2 with *exc, else
// the wait result.
void *evaluate_argument(frame_s *fp, const code_t *ip, struct call_cache_argument *a, struct thunk **exc)
{
	// On success value is either owned here, and dropped by release_owned, or borrowed from a
	// frame slot, and valid only while that slot keeps its pointer.
	if (a->constant) {
		if (a->constant->tag == TYPE_TAG_pointer) {
			void *r = u_pointer_deep_eval(&a->constant->u.ptr, fp, ip, exc);
			if (r == POINTER_FOLLOW_THUNK_GO) {
				a->value = pointer_reference_owned(a->constant->u.ptr);
				a->owned = 1;
			}
			return r;
		}
		a->value = u_flat_to_data(type_get_from_tag(a->constant->tag), a->constant->u.slot);
		// Marked as owned before the evaluation, so cleanup drops the new data even if the
		// evaluation ends in an exception or a wait.
		a->owned = 1;
		return u_pointer_deep_eval(&a->value, fp, ip, exc);
	}
	if (frame_slot_is_flat(fp, a->slot)) {
		a->value = u_flat_to_data(frame_slot_type(fp, a->slot), frame_var(fp, a->slot));
		a->owned = 1;
		return u_pointer_deep_eval(&a->value, fp, ip, exc);
	}
	void *r = u_frame_pointer_deep_eval(fp, ip, a->slot, exc);
	// Read only after the evaluation succeeded. The frame keeps the reference, so owned stays
	// clear and release_dying must wait until the comparisons are over.
	if (r == POINTER_FOLLOW_THUNK_GO)
		a->value = *frame_pointer(fp, a->slot);
	return r;
}

// Allocates all that the evaluations need before any is submitted, so a failure can be undone here
// and reported through mayfail with nothing running.
struct cache_entry *entry_alloc(struct module_function *function, cache_key *key, bool save, mayfail_t mayfail)
{
	uint32_t na = key->n_arguments, nr = key->n_results;
	struct cache_entry *ce = (struct cache_entry *)mem_alloc_position(offsetof(struct cache_entry, arguments) + sizeof(pointer_t) * (size_t)na,
									  mayfail, file_line);
	if (!ce)
		return nullptr;
	memset(ce, 0, offsetof(struct cache_entry, arguments));
	ce->save = save;
	list_init(&ce->wait_list);
	// One element more than there are results: the spare one carries the thunk array to the
	// caller. Zeroed memory lets the failure path tell which controls were prepared.
	ce->returns = (struct cache_entry_return *)mem_calloc_position(sizeof(struct cache_entry_return) * ((size_t)nr + 1), mayfail, file_line);
	struct data *ref = nullptr;
	struct thunk **results = nullptr;
	if (!ce->returns)
		goto fail;
	for (uint32_t i = 0; i < nr; i++) {
		ce->returns[i].ce = ce;
		ce->returns[i].ex = exec_hooks.evaluate_prepare(mayfail);
		if (!ce->returns[i].ex)
			goto fail;
	}
	results = (struct thunk **)mem_alloc_position(sizeof(struct thunk *) * ((size_t)nr + 1), mayfail, file_line);
	if (!results)
		goto fail;
	// Without results the function is never run: the entry is complete at once.
	if (nr) {
		ref = u_data_alloc_function_reference_mayfail(na, mayfail, file_line);
		if (!ref)
			goto fail;
		da(ref, function_reference)->u.direct = function;
		for (uint32_t i = 0; i < na; i++)
			u_data_fill_function_reference(ref, i, pointer_reference_owned(key->arguments[i].value));
		if (!u_thunk_alloc_function_call(pointer_data(ref), nr, results, mayfail)) {
			ref = nullptr;	// whether the reference went with the thunk is not known: leave it
			goto fail;
		}
	}
	// The entry takes references of its own, as its key must outlive the caller's argument array.
	for (uint32_t i = 0; i < na; i++)
		ce->arguments[i] = pointer_reference_owned(key->arguments[i].value);
	// The results go with the entry until they are submitted.
	ce->returns[nr].ex = (struct execution_control *)results;
	return ce;
fail:
	if (ref)
		data_dereference(ref);
	if (results)
		mem_free(results);
	if (ce->returns) {
		for (uint32_t i = 0; i < nr; i++)
			if (ce->returns[i].ex)
				u_execution_control_free(ce->returns[i].ex);
		mem_free(ce->returns);
	}
	mem_free(ce);
	return nullptr;
}

// Runs once for each result, with that result's element as cookie. With 2 results the first call
// lowers n_pending to 1 and just unlocks; the second reaches 0 and wakes the waiters, handing over
// the locked mutex.
void ipret_call_cache_callback(void *cookie, pointer_t value)
{
	struct cache_entry_return *ret = (struct cache_entry_return *)cookie;
	struct cache_entry *ce = ret->ce;
	// Stored before the count drops, because a reader that sees n_pending at 0 under the lock
	// takes every ptr as final.
	ret->ptr = pointer_reference_owned(value);
	address_lock(ce, 0);
	if (!--ce->n_pending)
		u_wake_up_wait_list(&ce->wait_list, address_get_mutex(ce, 0), 1);
	else
		address_unlock(ce, 0);
}

} // namespace

void *u_ipret_call_cache(frame_s *fp, const code_t *ip, struct module_function *function, struct call_cache_argument *args,
			 uint32_t *result_slots, int32_t reference_slot)
{
	unsigned base = *ip % OPCODE_MODE_MULT;
	bool save = base == OPCODE_CALL_SAVE || base == OPCODE_CALL_INDIRECT_SAVE;
	struct data *fn = pointer_get_data(function->function);
	struct data_function *f = da(fn, function);
	cache_key key;
	key.arguments = args;
	key.n_arguments = f->n_arguments;
	key.n_results = f->n_return_values;
	key.failed = false;
	uint32_t na = key.n_arguments, nr = key.n_results;

	for (uint32_t i = 0; i < na; i++) {
		struct thunk *exc = nullptr;
		void *r = evaluate_argument(fp, ip, &args[i], &exc);
		if (r == POINTER_FOLLOW_THUNK_GO)
			continue;
		// An exception in an argument completes the call without a lookup: the dying slots are
		// cleared first, then all results become that exception.
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			release_dying(fp, args, na, reference_slot);
			store_exception(fp, result_slots, nr, exc);
			return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
		}
		// The dying arguments stay in the frame here, since the call has not completed and a rerun
		// of the instruction needs them.
		return cleanup(args, na, result_slots, r);
	}

	if (f->saved_cache) {
		struct data_saved_cache *sc = da(f->saved_cache, saved_cache);
		// Each row holds the arguments followed by the results. With 2 arguments and 1 result the
		// width is 3, so row 4 starts at pointer 12 and its result is pointer 14.
		uint32_t width = sc->n_arguments + sc->n_return_values;
		if (sc->n_arguments == na && sc->n_return_values == nr) {
			uint32_t low = 0, high = sc->n_entries;
			// Binary search over [low, high), which relies on rows sorted ascending by
			// compare_arguments. An empty range means no match, and the search goes on in the
			// tree.
			while (low < high) {
				uint32_t mid = low + (high - low) / 2;
				const pointer_t *e = &sc->pointers[(size_t)mid * width];
				int c = compare_arguments(e, &key);
				if (key.failed) {
					release_dying(fp, args, na, reference_slot);
					store_error_results(fp, result_slots, nr, key.err);
					return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
				}
				if (c < 0) {
					low = mid + 1;
				} else if (c > 0) {
					high = mid;
				} else {
					release_dying(fp, args, na, reference_slot);
					for (uint32_t i = 0; i < nr; i++)
						frame_store_pointer_into_empty(fp, result_slots[i], pointer_reference_owned(e[na + i]));
					return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
				}
			}
		}
	}

	// Held from the search through the insertion, so two callers with equal arguments cannot both
	// add an entry.
	address_write_lock(fn);
	struct cache_entry *ce;
	for (;;) {
		// link and side remember where the descent ended, which is the place where a new entry is
		// inserted.
		struct tree_entry **link = &f->cache_tree.root;
		uint8_t side = TREE_ROOT;
		ce = nullptr;
		while (*link) {
			// The cast needs the tree entry to be the first member of cache_entry.
			struct cache_entry *n = (struct cache_entry *)*link;
			int c = compare_arguments(n->arguments, &key);
			if (key.failed)
				break;
			if (!c) {
				ce = n;
				break;
			}
			// A stored key smaller than the wanted one leads to child 1, a larger one to child 0.
			side = c < 0;
			link = &(*link)->children[side];
		}
		if (key.failed) {
			address_write_unlock(fn);
			release_dying(fp, args, na, reference_slot);
			store_error_results(fp, result_slots, nr, key.err);
			return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
		}
		if (ce) {
			address_lock(ce, 0);
			break;
		}
		error_value err;
		ce = entry_alloc(function, &key, save, &err);
		if (!ce) {
			address_write_unlock(fn);
			release_dying(fp, args, na, reference_slot);
			store_error_results(fp, result_slots, nr, err);
			return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
		}
		struct thunk **results = (struct thunk **)ce->returns[nr].ex;
		ce->returns[nr].ex = nullptr;
		// Taken before submitting, as callbacks need this lock to lower n_pending. Both ways out
		// of the loop leave the entry locked.
		address_lock(ce, 0);
		// With no results this is 0, so the call skips the wait below and completes at once.
		ce->n_pending = nr;
		for (uint32_t i = 0; i < nr; i++)
			exec_hooks.evaluate_submit(ce->returns[i].ex, pointer_thunk(results[i]), ipret_call_cache_callback, &ce->returns[i]);
		mem_free(results);
		tree_insert_after_find_impl(&ce->entry, side, link);
		break;
	}
	// An entry first made by a plain cached call becomes a saved one when a saving call finds it;
	// nothing here clears the mark again.
	if (save)
		ce->save = 1;
	if (ce->n_pending) {
		struct execution_control *ex = frame_execution_control(fp);
		if (!ex)
			internal(file_line, "call_cache: %s: a synchronous run cannot wait", f->function_name);
		struct wait_entry *we = &ex->wait[0];
		// Queued under the same lock that guarded the n_pending test, so the last callback cannot
		// slip in between and miss this waiter.
		list_init_add(&ce->wait_list, &we->wait_entry);
		we->mutex_to_lock = address_get_mutex(ce, 0);
		address_unlock(ce, 0);
		u_pointer_follow_wait(fp, ip);
		address_write_unlock(fn);
		return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_EXIT);
	}
	address_unlock(ce, 0);
	release_dying(fp, args, na, reference_slot);
	// Each slot gets a new reference while the entry keeps its own for later callers. The dying
	// slots were cleared before, so a result may reuse one of them.
	for (uint32_t i = 0; i < nr; i++)
		frame_store_pointer_into_empty(fp, result_slots[i], pointer_reference_owned(ce->returns[i].ptr));
	address_write_unlock(fn);
	return cleanup(args, na, result_slots, POINTER_FOLLOW_THUNK_GO);
}
