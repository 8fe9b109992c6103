// Handlers of function references, calls and returns.
//
// A call carves the callee's frame from the free slots below the caller's
// frame in the same stack chunk (moving the whole stack to a bigger chunk when
// it does not fit) and goes on in the callee's code; a return copies the
// results into the caller's result slots and goes on after the call. Neither
// leaves the interpreter loop.
#include <cstring>

#include "base/args.h"
#include "base/position.h"
#include "data/data.h"
#include "exec/ipfn.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "exec/upcall.h"

namespace {

inline struct module_function *local_callee(frame_s *fp, uint32_t fn_index)
{
	return ipret_function(fp)->local_directory[fn_index];
}

// Consume an argument list without using it: arguments marked free are
// released and their slots emptied. Returns the end of the list.
template <unsigned M>
const code_t *skip_args(frame_s *fp, const code_t *p, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++, p += code_arg<M>::pair_words) {
		if (code_arg<M>::pair_y(p) & ARG_FLAG_FREE)
			frame_clear_slot(fp, code_arg<M>::pair_x(p));
	}
	return p;
}

// Every result slot of a call receives the exception e (one reference held
// by the caller, which passes to the first slot). Returns the position after
// the call; p is the end of the argument list.
const code_t *store_exception_results(frame_s *fp, const code_t *p, uint32_t n_results, struct thunk *e)
{
	p++;	// the result flat mask
	if (n_results > 1)
		refcount_add(&e->refcount_, n_results - 1);
	for (uint32_t i = 0; i < n_results; i++, p += CALL_RESULT_ENTRY_WORDS)
		frame_store_pointer_into_empty(fp, code_get_u32(p), pointer_thunk(e));
	return p;
}

// The exception result of a call: the arguments are consumed and every result
// slot gets the exception.
template <unsigned M>
const code_t *call_exception(frame_s *fp, const code_t *args, uint32_t n_args, uint32_t n_results, struct thunk *e)
{
	return store_exception_results(fp, skip_args<M>(fp, args, n_args), n_results, e);
}

// The same for an error of the call itself; the exception's trace starts at ip.
template <unsigned M>
const code_t *call_error(frame_s *fp, const code_t *ip, const code_t *args, uint32_t n_args, uint32_t n_results, error_value err)
{
	struct thunk *e = u_thunk_alloc_exception_error(err, nullptr, fp, ip, POS_CALL_ERROR);
	return call_exception<M>(fp, args, n_args, n_results, e);
}

// Outcome of following a word that must hold data before a call can go on.
enum follow_outcome { FOLLOW_DATA, FOLLOW_EXCEPTION, FOLLOW_PARK };

// Follows the thunk in *word until it holds data (FOLLOW_DATA, *out = the
// data), an exception (FOLLOW_EXCEPTION, *exc = a new reference to it), or the
// execution must wait: it is parked at ip (the instruction runs again when it
// is woken) and *sw is what to switch to.
follow_outcome follow_word(frame_s *fp, const code_t *ip, pointer_t *word, struct data **out, struct thunk **exc, struct execution_control **sw)
{
	for (;;) {
		pointer_t p = __atomic_load_n(word, __ATOMIC_ACQUIRE);
		if (!pointer_is_thunk(p)) {
			*out = pointer_get_data(p);
			return FOLLOW_DATA;
		}
		// The thunk is not read here: the word is shared, and another
		// thread may put the function in it and free the thunk meanwhile.
		struct execution_control *ex = frame_execution_control(fp);
		void *r = u_pointer_follow_thunk_(word, ex ? (void *)&ex->wait[0] : nullptr);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			struct thunk *t = pointer_get_thunk(__atomic_load_n(word, __ATOMIC_ACQUIRE));
			thunk_reference(t);
			*exc = t;
			return FOLLOW_EXCEPTION;
		}
		// A synchronous run has no execution to park.
		if (!ex)
			internal(file_line, "run: %s: a synchronous run cannot wait", ipret_function(fp)->function_name);
		u_pointer_follow_wait(fp, ip);
		*sw = (struct execution_control *)r;
		return FOLLOW_PARK;
	}
}

// The arguments that the function-reference chain in slot r supplies (the
// chain is followed to its function already).
uint32_t curried_arguments(frame_s *fp, uint32_t r)
{
	uint32_t n = 0;
	for (struct data *d = pointer_get_data(*frame_pointer(fp, r));; d = pointer_get_data(da(d, function_reference)->u.indirect)) {
		n += da(d, function_reference)->n_curried_arguments;
		if (!da(d, function_reference)->is_indirect)
			return n;
	}
}

// Builds the callee's frame below the caller's, passes the arguments and
// enters the callee. ref_slot >= 0: an indirect call whose function reference
// in that slot supplies the first arguments (curried), released here when
// ref_free.
template <unsigned M>
const code_t *call_enter(ipret_regs *regs, const code_t *ip, uint8_t kind, struct data *callee, const code_t *args,
			 uint32_t n_args, uint32_t n_results, int32_t ref_slot, bool ref_free)
{
	using A = code_arg<M>;
	frame_s *F = regs->fp;
	struct data_function *C = da(callee, function);
	u_function_check_arity(callee, (ref_slot >= 0 ? curried_arguments(F, (uint32_t)ref_slot) : 0) + n_args, n_results);
	frame_s *N;
	frame_header *fh = frame_get_header(F);
	if (__builtin_expect(fh->available_slots >= C->frame_slots, 1)) {
		N = F - C->frame_slots;
		frame_header *nh = frame_get_header(N);
		nh->function = callee;
		nh->available_slots = fh->available_slots - C->frame_slots;
	} else {
		error_value err;
		N = u_stack_expand(F, callee, &err);
		if (!N) {
			if (ref_free)
				frame_clear_slot(F, (uint32_t)ref_slot);
			return call_error<M>(F, ip, args, n_args, n_results, err);
		}
		// The caller's frame moved with the stack.
		F = N + C->frame_slots;
	}
	frame_header *nh = frame_get_header(N);
	nh->timestamp = frame_get_header(F)->timestamp;
	if (__builtin_expect(profiling, 0))
		__atomic_fetch_add(&C->profiling_counter, 1, __ATOMIC_RELAXED);
	nh->call_kind = kind;
	// What follows the kind is a compiled caller's landing: none.
	nh->pad_[0] = nh->pad_[1] = nh->pad_[2] = 0;
	memset(N, 0, 4 * (size_t)C->n_bitmap_slots);

	uint32_t k = 0;
	if (ref_slot >= 0) {
		k = C->n_arguments - n_args;
		bool may_move = ref_free && frame_test_flag(F, (uint32_t)ref_slot);
		u_copy_from_function_reference_to_frame(N, pointer_get_data(*frame_pointer(F, (uint32_t)ref_slot)), k, may_move);
		if (ref_free)
			frame_clear_slot(F, (uint32_t)ref_slot);
	}
	const code_t *p = args;
	for (uint32_t i = 0; i < n_args; i++, p += A::pair_words) {
		uint32_t src = A::pair_x(p);
		uint32_t flags = A::pair_y(p);
		const struct local_arg *ad = &C->args[k + i];
		pointer_t w = *frame_pointer(F, src);
		if (ad->may_be_borrowed && !pointer_is_thunk(w)) {
			// The caller keeps ownership; its frame outlives the callee's.
			if (flags & ARG_FLAG_BORROW) {
				*frame_pointer(N, ad->slot) = w;
				continue;
			}
			// A borrowed pointer of a dying variable stays borrowed.
			if ((flags & ARG_FLAG_MOVE) && !frame_test_flag(F, src)) {
				*frame_pointer(N, ad->slot) = w;
				*frame_pointer(F, src) = 0;
				continue;
			}
		}
		ipret_copy_variable(F, src, N, ad->slot, (flags & ARG_FLAG_FREE) != 0);
	}
	nh->return_ip = (uint32_t)(p - ipret_function_code(F)) * 2;
	regs->fp = N;
	if ((kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK) && ipret_spark_splits_now(N))
		return ipret_switch(regs, u_ipret_spark(N, C->code));
	return C->code;
}

/* ---------------------------------------------------------------- direct calls */

// op (n_args, n_results) [fn_index], args, mask, results
template <unsigned M, uint8_t KIND>
const code_t *op_call(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t n_args = A::pair_x(ip + 1);
	uint32_t n_results = A::pair_y(ip + 1);
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	const code_t *args = ip + 1 + A::pair_words + A::single_words;
	struct module_function *mf = local_callee(fp, fn_index);
	struct data *callee;
	struct thunk *exc;
	struct execution_control *sw;
	switch (follow_word(fp, ip, &mf->function, &callee, &exc, &sw)) {
	case FOLLOW_DATA:
		u_ipret_cache_callee(ipret_function(fp), fn_index, da(callee, function));
		return call_enter<M>(regs, ip, KIND, callee, args, n_args, n_results, -1, false);
	case FOLLOW_EXCEPTION:
		// Loading or translating the callee failed.
		return call_exception<M>(fp, args, n_args, n_results, exc);
	default:
		return ipret_switch(regs, sw);
	}
}

/* ---------------------------------------------------------------- indirect calls */

// Walks the function-reference chain from slot r to the called function.
// FOLLOW_DATA: *callee is its function_data.
follow_outcome walk_chain(frame_s *fp, const code_t *ip, uint32_t r, struct data **callee, struct thunk **exc, struct execution_control **sw)
{
	pointer_t *word = frame_pointer(fp, r);
	bool at_function = false;
	for (;;) {
		struct data *d;
		follow_outcome o = follow_word(fp, ip, word, &d, exc, sw);
		if (o != FOLLOW_DATA)
			return o;
		if (at_function) {
			*callee = d;
			return FOLLOW_DATA;
		}
		if (__builtin_expect(da_tag(d) != DATA_TAG_function_reference, 0)) {
			// A boxed variable may hold a value of any kind.
			*exc = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0),
							     nullptr, fp, ip, file_line);
			return FOLLOW_EXCEPTION;
		}
		struct data_function_reference *fr = da(d, function_reference);
		if (fr->is_indirect) {
			word = &fr->u.indirect;
		} else {
			word = &fr->u.direct->function;
			at_function = true;
		}
	}
}

// op (n_args, n_results) (fn_ref_slot, ref_flags), args, mask, results
template <unsigned M, uint8_t KIND>
const code_t *op_call_indirect(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t n_args = A::pair_x(ip + 1);
	uint32_t n_results = A::pair_y(ip + 1);
	uint32_t r = A::pair_x(ip + 1 + A::pair_words);
	bool ref_free = (A::pair_y(ip + 1 + A::pair_words) & ARG_FLAG_FREE) != 0;
	const code_t *args = ip + 1 + 2 * A::pair_words;
	struct data *callee;
	struct thunk *exc;
	struct execution_control *sw;
	switch (walk_chain(fp, ip, r, &callee, &exc, &sw)) {
	case FOLLOW_DATA:
		return call_enter<M>(regs, ip, KIND, callee, args, n_args, n_results, (int32_t)r, ref_free);
	case FOLLOW_EXCEPTION:
		if (ref_free)
			frame_clear_slot(fp, r);
		return call_exception<M>(fp, args, n_args, n_results, exc);
	default:
		return ipret_switch(regs, sw);
	}
}

/* ---------------------------------------------------------------- cached calls */

// Hands a cached or saved call to the call cache: the curried arguments of
// the chain at slot r (r >= 0), innermost link's first, then the explicit
// ones. The callee is translated already.
template <unsigned M>
const code_t *call_cached(ipret_regs *regs, const code_t *ip, struct module_function *mf, struct data *callee, const code_t *args,
			  uint32_t n_args, uint32_t n_results, int32_t r, bool ref_free)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t n_total = da(callee, function)->n_arguments;
	u_function_check_arity(callee, (r >= 0 ? curried_arguments(fp, (uint32_t)r) : 0) + n_args, n_results);
	const code_t *end = args + (size_t)n_args * A::pair_words;
	const code_t *res = end + 1;
	const code_t *next = res + (size_t)n_results * CALL_RESULT_ENTRY_WORDS;
	if (n_total < n_args)
		internal(file_line, "call_cache: %s: %u arguments for %u", da(callee, function)->function_name, n_args, n_total);
	error_value err;
	struct call_cache_argument *a = nullptr;
	uint32_t *slots = nullptr;
	if (n_total > 0x0FFFFFFF || n_results > 0x3FFFFFFF) {
		err = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		goto fail;
	}
	a = (struct call_cache_argument *)mem_alloc_position(sizeof(*a) * ((size_t)n_total + 1), &err, file_line);
	if (!a)
		goto fail;
	slots = (uint32_t *)mem_alloc_position(sizeof(uint32_t) * ((size_t)n_results + 1), &err, file_line);
	if (!slots)
		goto fail;
	{
		uint32_t k = n_total - n_args;
		if (r >= 0) {
			// From the outermost link inwards; each link's arguments precede the outer ones.
			uint32_t pos = k;
			struct data *d = pointer_get_data(*frame_pointer(fp, (uint32_t)r));
			for (;;) {
				struct data_function_reference *fr = da(d, function_reference);
				if (fr->n_curried_arguments > pos)
					internal(file_line, "call_cache: %s: too many curried arguments", da(callee, function)->function_name);
				pos -= fr->n_curried_arguments;
				for (uint32_t j = 0; j < fr->n_curried_arguments; j++)
					a[pos + j] = { &fr->arguments[j], 0, 0, 0, 0 };
				if (!fr->is_indirect)
					break;
				d = pointer_get_data(fr->u.indirect);
			}
			if (pos)
				internal(file_line, "call_cache: %s: too few curried arguments", da(callee, function)->function_name);
		}
		const code_t *p = args;
		for (uint32_t i = 0; i < n_args; i++, p += A::pair_words)
			a[k + i] = { nullptr, A::pair_x(p), (uint8_t)((A::pair_y(p) & ARG_FLAG_FREE) != 0), 0, 0 };
		for (uint32_t i = 0; i < n_results; i++)
			slots[i] = code_get_u32(res + (size_t)i * CALL_RESULT_ENTRY_WORDS);
	}
	{
		void *rr = u_ipret_call_cache(fp, ip, mf, a, slots, ref_free ? r : -1);
		if (rr == POINTER_FOLLOW_THUNK_GO)
			return next;
		return ipret_switch(regs, (struct execution_control *)rr);
	}
fail:
	if (a)
		mem_free(a);
	if (ref_free)
		frame_clear_slot(fp, (uint32_t)r);
	return call_error<M>(fp, ip, args, n_args, n_results, err);
}

// op (n_args, n_results) [fn_index], args, mask, results
template <unsigned M>
const code_t *op_call_cache(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t n_args = A::pair_x(ip + 1);
	uint32_t n_results = A::pair_y(ip + 1);
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	const code_t *args = ip + 1 + A::pair_words + A::single_words;
	struct module_function *mf = local_callee(fp, fn_index);
	struct data *callee;
	struct thunk *exc;
	struct execution_control *sw;
	switch (follow_word(fp, ip, &mf->function, &callee, &exc, &sw)) {
	case FOLLOW_DATA:
		return call_cached<M>(regs, ip, mf, callee, args, n_args, n_results, -1, false);
	case FOLLOW_EXCEPTION:
		return call_exception<M>(fp, args, n_args, n_results, exc);
	default:
		return ipret_switch(regs, sw);
	}
}

// op (n_args, n_results) (fn_ref_slot, ref_flags), args, mask, results
template <unsigned M>
const code_t *op_call_indirect_cache(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t n_args = A::pair_x(ip + 1);
	uint32_t n_results = A::pair_y(ip + 1);
	uint32_t r = A::pair_x(ip + 1 + A::pair_words);
	bool ref_free = (A::pair_y(ip + 1 + A::pair_words) & ARG_FLAG_FREE) != 0;
	const code_t *args = ip + 1 + 2 * A::pair_words;
	struct data *callee;
	struct thunk *exc;
	struct execution_control *sw;
	switch (walk_chain(fp, ip, r, &callee, &exc, &sw)) {
	case FOLLOW_DATA: {
		// The innermost link names the registry record of the callee.
		struct data *d = pointer_get_data(*frame_pointer(fp, r));
		while (da(d, function_reference)->is_indirect)
			d = pointer_get_data(da(d, function_reference)->u.indirect);
		return call_cached<M>(regs, ip, da(d, function_reference)->u.direct, callee, args, n_args, n_results, (int32_t)r, ref_free);
	}
	case FOLLOW_EXCEPTION:
		if (ref_free)
			frame_clear_slot(fp, r);
		return call_exception<M>(fp, args, n_args, n_results, exc);
	default:
		return ipret_switch(regs, sw);
	}
}

/* ---------------------------------------------------------------- lazy calls */

// A function_call thunk of a new reference (direct: to mf; indirect: to w,
// whose reference passes to it) with the arguments; the callee does not run.
template <unsigned M>
const code_t *call_lazy(frame_s *fp, const code_t *ip, struct module_function *mf, pointer_t w, const code_t *args,
			uint32_t n_args, uint32_t n_results)
{
	using A = code_arg<M>;
	error_value err;
	struct data *ref = nullptr;
	struct thunk **results = nullptr;
	if (n_results > 0x3FFFFFFF) {
		err = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		goto fail;
	}
	results = (struct thunk **)mem_alloc_position(n_results * sizeof(struct thunk *), &err, POS_CALL_RESULTS_ALLOC);
	if (!results)
		goto fail;
	ref = u_data_alloc_function_reference_mayfail(n_args, &err, file_line);
	if (!ref)
		goto fail;
	if (mf) {
		da(ref, function_reference)->u.direct = mf;
	} else {
		da(ref, function_reference)->u.indirect = w;
		da(ref, function_reference)->is_indirect = 1;
		w = 0;
	}
	if (!u_thunk_alloc_function_call(pointer_data(ref), n_results, results, &err))
		goto fail;
	{
		const code_t *p = args;
		for (uint32_t i = 0; i < n_args; i++, p += A::pair_words)
			u_ipret_fill_function_reference_from_slot(ref, i, fp, A::pair_x(p),
								 (A::pair_y(p) & ARG_FLAG_FREE) != 0);
		p++;	// the result flat mask
		for (uint32_t i = 0; i < n_results; i++, p += CALL_RESULT_ENTRY_WORDS)
			frame_store_pointer_into_empty(fp, code_get_u32(p), pointer_thunk(results[i]));
		mem_free(results);
		return p;
	}
fail:
	// The reference holds no arguments yet; freeing it drops w when it
	// took it over.
	if (ref)
		data_dereference(ref);
	if (w)
		pointer_dereference(w);
	if (results)
		mem_free(results);
	return call_error<M>(fp, ip, args, n_args, n_results, err);
}

template <unsigned M>
const code_t *op_call_lazy(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	return call_lazy<M>(fp, ip, local_callee(fp, fn_index), 0, ip + 1 + A::pair_words + A::single_words,
			    A::pair_x(ip + 1), A::pair_y(ip + 1));
}

template <unsigned M>
const code_t *op_call_indirect_lazy(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t r = A::pair_x(ip + 1 + A::pair_words);
	bool free = (A::pair_y(ip + 1 + A::pair_words) & ARG_FLAG_FREE) != 0;
	pointer_t w = frame_take_pointer(fp, r, free);
	return call_lazy<M>(fp, ip, nullptr, w, ip + 1 + 2 * A::pair_words, A::pair_x(ip + 1), A::pair_y(ip + 1));
}

/* ---------------------------------------------------------------- function references */

// A new function reference with n_args arguments from the pairs at args,
// direct to mf or indirect to w (whose reference passes to it), in slot dst.
template <unsigned M>
const code_t *make_reference(frame_s *fp, const code_t *ip, struct module_function *mf, pointer_t w, const code_t *args, uint32_t n_args, uint32_t dst)
{
	using A = code_arg<M>;
	error_value err;
	struct data *ref = u_data_alloc_function_reference_mayfail(n_args, &err, POS_CALL_REFERENCE_ALLOC);
	if (__builtin_expect(!ref, 0)) {
		if (w)
			pointer_dereference(w);
		struct thunk *e = u_thunk_alloc_exception_error(err, nullptr, fp, ip, POS_CALL_REFERENCE_ERROR);
		const code_t *p = skip_args<M>(fp, args, n_args);
		frame_store_pointer_into_empty(fp, dst, pointer_thunk(e));
		return p;
	}
	if (mf) {
		da(ref, function_reference)->u.direct = mf;
	} else {
		da(ref, function_reference)->u.indirect = w;
		da(ref, function_reference)->is_indirect = 1;
	}
	const code_t *p = args;
	for (uint32_t i = 0; i < n_args; i++, p += A::pair_words)
		u_ipret_fill_function_reference_from_slot(ref, i, fp, A::pair_x(p), (A::pair_y(p) & ARG_FLAG_FREE) != 0);
	frame_store_pointer_into_empty(fp, dst, pointer_data(ref));
	return p;
}

// op (n_args, result) [fn_index], args
template <unsigned M>
const code_t *op_load_fn(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t fn_index = A::single(ip + 1 + A::pair_words);
	return make_reference<M>(fp, ip, local_callee(fp, fn_index), 0, ip + 1 + A::pair_words + A::single_words,
				 A::pair_x(ip + 1), A::pair_y(ip + 1));
}

// op (n_args, result) (fn_ref_slot, ref_flags), args
template <unsigned M>
const code_t *op_curry(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *fp = regs->fp;
	uint32_t r = A::pair_x(ip + 1 + A::pair_words);
	bool free = (A::pair_y(ip + 1 + A::pair_words) & ARG_FLAG_FREE) != 0;
	pointer_t w = frame_take_pointer(fp, r, free);
	return make_reference<M>(fp, ip, nullptr, w, ip + 1 + 2 * A::pair_words, A::pair_x(ip + 1), A::pair_y(ip + 1));
}

/* ---------------------------------------------------------------- return */

// What the return leaves behind in the frame, once the results are out: a
// flat variable whose operation or call left a boxed value in it (an
// exception, a long integer) that no instruction freed. The translator
// lists no release for these; the return does it, here and in generated
// code, so that a return in valid code costs no instruction per variable.
// Only flat slots are looked at: a boxed variable's value is released by
// the code itself (the translator rejects code that leaves one).
inline void release_flat_left(frame_s *N, const struct data_function *C)
{
	frame_release_owned(N, C, true);
}

// op, then (slot, flags) for each return value of the function
template <unsigned M>
const code_t *op_return(ipret_regs *regs, const code_t *ip)
{
	using A = code_arg<M>;
	frame_s *N = regs->fp;
	struct data_function *C = ipret_function(N);
	uint32_t n = C->n_return_values;
	frame_s *P = N + C->frame_slots;
	const code_t *pairs = ip + 1;
	if (frame_get_function(P) == u_top_frame_marker) {
		struct stack_chunk *chunk = frame_stack_chunk(N);
		struct execution_control *ex = chunk->ex;
		if (!ex) {
			// A synchronous run delivers its first value. The others that
			// the code moves out are released, so that nothing leaks.
			chunk->result = u_ipret_copy_variable_to_pointer(N, A::pair_x(pairs), (A::pair_y(pairs) & RETURN_FLAG_MOVE) != 0);
			const code_t *p = pairs + A::pair_words;
			// The frame stays the run's owner's, which reads or
			// releases what it holds.
			for (uint32_t i = 1; i < n; i++, p += A::pair_words) {
				if (A::pair_y(p) & RETURN_FLAG_MOVE)
					frame_clear_slot(N, A::pair_x(p));
			}
			return nullptr;
		}
		struct thunk *t = ex->thunk;
		if (!t)
			internal(file_line, "return: %s: the bottom frame evaluates no thunk", C->function_name);
		struct thunk_call *tc = tk_call(t);
		const code_t *p = pairs;
		for (uint32_t i = 0; i < n; i++, p += A::pair_words)
			tc->results[i].ptr = u_ipret_copy_variable_to_pointer(N, A::pair_x(p), (A::pair_y(p) & RETURN_FLAG_MOVE) != 0);
		release_flat_left(N, C);
		return ipret_switch(regs, u_thunk_terminate(t, n));
	}
	frame_header *nh = frame_get_header(N);
	frame_get_header(P)->timestamp = nh->timestamp;
	const code_t *q = ipret_function_code(P) + (nh->return_ip >> 1) + 1;
	const code_t *p = pairs;
	for (uint32_t i = 0; i < n; i++, p += A::pair_words, q += CALL_RESULT_ENTRY_WORDS)
		ipret_copy_variable(N, A::pair_x(p), P, code_get_u32(q), (A::pair_y(p) & RETURN_FLAG_MOVE) != 0);
	release_flat_left(N, C);
	regs->fp = P;
	return q;
}

/* ---------------------------------------------------------------- the table */

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	constexpr unsigned M = OP / OPCODE_MODE_MULT;
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	if constexpr (base == OPCODE_LOAD_FN)
		return op_load_fn<M>;
	else if constexpr (base == OPCODE_CURRY)
		return op_curry<M>;
	else if constexpr (base == OPCODE_CALL)
		return op_call<M, CALL_KIND_CALL>;
	else if constexpr (base == OPCODE_CALL_STRICT)
		return op_call<M, CALL_KIND_STRICT>;
	else if constexpr (base == OPCODE_CALL_SPARK)
		return op_call<M, CALL_KIND_SPARK>;
	else if constexpr (base == OPCODE_CALL_WEAKSPARK)
		return op_call<M, CALL_KIND_WEAKSPARK>;
	else if constexpr (base == OPCODE_CALL_LAZY)
		return op_call_lazy<M>;
	else if constexpr (base == OPCODE_CALL_CACHE || base == OPCODE_CALL_SAVE)
		return op_call_cache<M>;
	else if constexpr (base == OPCODE_CALL_INDIRECT)
		return op_call_indirect<M, CALL_KIND_CALL>;
	else if constexpr (base == OPCODE_CALL_INDIRECT_STRICT)
		return op_call_indirect<M, CALL_KIND_STRICT>;
	else if constexpr (base == OPCODE_CALL_INDIRECT_SPARK)
		return op_call_indirect<M, CALL_KIND_SPARK>;
	else if constexpr (base == OPCODE_CALL_INDIRECT_WEAKSPARK)
		return op_call_indirect<M, CALL_KIND_WEAKSPARK>;
	else if constexpr (base == OPCODE_CALL_INDIRECT_LAZY)
		return op_call_indirect_lazy<M>;
	else if constexpr (base == OPCODE_CALL_INDIRECT_CACHE || base == OPCODE_CALL_INDIRECT_SAVE)
		return op_call_indirect_cache<M>;
	else if constexpr (base == OPCODE_RETURN)
		return op_return<M>;
	else
		return nullptr;
}

}


// Each reads as the unknown type to anything that looks at slot 0's type.
const ipret_flat_sizes_mark ipret_flat_sizes_markers[4] = {
	{ { TYPE_TAG_UNKNOWN, 0, 0, 0, 1 } }, { { TYPE_TAG_UNKNOWN, 0, 0, 0, 1 } },
	{ { TYPE_TAG_UNKNOWN, 0, 0, 0, 1 } }, { { TYPE_TAG_UNKNOWN, 0, 0, 0, 1 } },
};

void u_ipret_fill_flat_sizes(struct data_function *f, const struct type *const *return_types)
{
	uint32_t n = f->frame_slots - FRAME_HEADER_SLOTS;
	if (!n || f->slot_types[0])
		return;
	uint8_t *sizes = (uint8_t *)(f->slot_types + n);
	sizes[0] = 0;
	for (uint32_t s = 1; s < n; s++) {
		const struct type *t = f->slot_types[s];
		sizes[s] = t && TYPE_TAG_IS_FLAT(t->tag) ? t->size : 0;
	}
	f->slot_types[0] = &ipret_flat_sizes_markers[0].t;
	struct ipret_shape *sh = ipret_shape_table(f);
	sh->fn = (struct data *)((char *)f - DATA_PAYLOAD_OFFSET);
	sh->code = f->code;
	sh->frame_slots = f->frame_slots;
	sh->n_bitmap_slots = f->n_bitmap_slots;
	bool usual = f->n_arguments == 1 && f->n_return_values == 1 && f->args && !f->args[0].may_be_borrowed &&
		     f->args[0].slot > 0 && f->args[0].slot < n && sizes[f->args[0].slot] == 4 && f->n_bitmap_slots <= 4 &&
		     f->frame_slots >= FRAME_HEADER_SLOTS + 4;
	sh->unusual_callee = !usual;
	sh->arg_slot = usual ? f->args[0].slot : 0;
	sh->unusual_return = f->n_return_values != 1;
	sh->sizes = sizes;
	sh->n_arguments = f->n_arguments;
	sh->n_return_values = f->n_return_values;
	sh->args = f->args;
	sh->n_callees = f->local_directory_size;
	for (uint32_t i = 0; i < f->local_directory_size; i++)
		sh->callees[i] = nullptr;
	const struct type **rt = reinterpret_cast<const struct type **>(sh->callees + sh->n_callees);
	if (return_types)
		memcpy(rt, return_types, (size_t)f->n_return_values * sizeof *rt);
	sh->return_types = return_types ? rt : nullptr;
}

void u_ipret_cache_callee(const struct data_function *caller, uint32_t fn_index, const struct data_function *callee)
{
	struct ipret_shape *cs = ipret_shape_of(caller);
	const struct ipret_shape *es = ipret_shape_of(callee);
	if (!cs || !es || fn_index >= cs->n_callees)
		return;
	// Racing threads store the same pointer.
	if (!__atomic_load_n(&cs->callees[fn_index], __ATOMIC_RELAXED))
		__atomic_store_n(&cs->callees[fn_index], es, __ATOMIC_RELEASE);
}

IPRET_HANDLERS(ipret_call_handlers);

/* ---------------------------------------------------------------- indirect calls from generated code */

namespace {

// The data a word holds, following finished thunks only; null when it
// would have to wait or holds an exception.
struct data *resolved_now(pointer_t *word)
{
	for (;;) {
		pointer_t p = __atomic_load_n(word, __ATOMIC_ACQUIRE);
		if (!pointer_is_thunk(p))
			return pointer_get_data(p);
		if (u_pointer_follow_thunk_(word, POINTER_FOLLOW_ONLY_FINISHED) != POINTER_FOLLOW_THUNK_RETRY)
			return nullptr;
	}
}

}

// The callee frame of an indirect call from generated code (upcall slot 21).
frame_s *upcall_call_indirect(frame_s *fp, uint32_t ref_slot, uint32_t flags)
{
	pointer_t *word = frame_pointer(fp, ref_slot);
	uint32_t curried = 0;
	struct data *callee;
	for (;;) {
		struct data *d = resolved_now(word);
		// Another kind of value than a function reference: the interpreter
		// raises the exception.
		if (!d || da_tag(d) != DATA_TAG_function_reference)
			return nullptr;
		struct data_function_reference *fr = da(d, function_reference);
		curried += fr->n_curried_arguments;
		if (!fr->is_indirect) {
			callee = resolved_now(&fr->u.direct->function);
			if (!callee)
				return nullptr;
			break;
		}
		word = &fr->u.indirect;
	}
	struct data_function *c = da(callee, function);
	uint32_t n_args = flags >> 8 & UPCALL_COUNT_UNKNOWN, n_results = flags >> 20;
	// Counts too large for the flags: the interpreter checks the call.
	if (n_args == UPCALL_COUNT_UNKNOWN || n_results == UPCALL_COUNT_UNKNOWN)
		return nullptr;
	u_function_check_arity(callee, curried + n_args, n_results);
	frame_header *fh = frame_get_header(fp);
	if (fh->available_slots < c->frame_slots)
		return nullptr;
	frame_s *n = fp - c->frame_slots;
	frame_header *nh = frame_get_header(n);
	nh->function = callee;
	nh->available_slots = fh->available_slots - c->frame_slots;
	nh->timestamp = fh->timestamp;
	nh->call_kind = (uint8_t)(flags >> 1 & 0x7f);
	// What follows the kind is a compiled caller's landing: none.
	nh->pad_[0] = nh->pad_[1] = nh->pad_[2] = 0;
	if (__builtin_expect(profiling, 0))
		__atomic_fetch_add(&c->profiling_counter, 1, __ATOMIC_RELAXED);
	memset(n, 0, 4 * (size_t)c->n_bitmap_slots);
	bool dies = flags & 1;
	u_copy_from_function_reference_to_frame(n, pointer_get_data(*frame_pointer(fp, ref_slot)), curried,
						dies && frame_test_flag(fp, ref_slot));
	if (dies)
		frame_clear_slot(fp, ref_slot);
	nh->return_ip = 8 * curried;
	return n;
}

