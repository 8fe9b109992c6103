// A tree of sparks summing a range, run on 1 to 8 worker threads: prints the
// time of each run and its speed-up over one thread.
//
// Each node of the tree is a lazy call whose evaluation sparks its two
// halves (new executions submitted to the scheduler) and waits for them; the
// leaves sum their part of the range in native code. The scheduler, the
// thunks and the wake-ups are the runtime's own; only the instructions are
// native steps run through the scheduler's run function, as the interpreter
// cannot split a spark off a running execution yet.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/vesk_hooks.h"
#include "base/args.h"
#include "data/data.h"
#include "exec/task.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os/tick.h"

namespace {

// One flag byte per slot, packed four to a slot, so the bitmap takes slots 0 to 3 and variable i
// lives in slot 4 + i.
constexpr uint32_t VARS = 16;
constexpr uint32_t BITMAP = VARS / 4;
constexpr uint32_t FIRST = BITMAP;
constexpr uint32_t LEAF = 1u << 16;		// numbers summed by one leaf
constexpr uint32_t RANGE = 1u << 26;		// numbers summed by the tree

// A step returns STEP_GO to be run again at *ip, null to give the worker thread back, or an
// execution control to continue with instead.
typedef void *(*step_fn)(frame_s *fp, uint32_t *ip);
#define STEP_GO POINTER_FOLLOW_THUNK_GO

step_fn step_of(frame_s *fp)
{
	const code_t *code = da(frame_get_function(fp), function)->code;
	// The step's 32-bit address is kept as two code words, low half first: 0x08049abc is code[0] =
	// 0x9abc and code[1] = 0x0804.
	return (step_fn)(uintptr_t)(code[0] | (uint32_t)code[1] << 16);
}

// Runs steps in a loop rather than by nested calls, so one call can pass through many executions
// without the machine stack growing.
void native_run(frame_s *fp, uint32_t ip)
{
	for (;;) {
		void *r = step_of(fp)(fp, &ip);
		if (r == STEP_GO)
			continue;
		if (!r)
			return;
		// Another execution was handed over; its saved frame and position replace the local ones,
		// and the old frame must not be touched after this.
		auto *ex = (struct execution_control *)r;
		fp = ex->current_frame;
		ip = ex->current_ip;
	}
}

// A runtime function object whose code is the address of a native step. References made by call()
// point at mf, so the object has to stay in place for as long as such calls exist.
struct native_function {
	struct data *fn;
	struct module_function mf;
	native_function(step_fn step, uint32_t n_arguments)
	{
		fn = (struct data *)mem_calign(data_function_constant_pool_offset(0), 16, nullptr);
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		// The words after the address are never run. They exist because await passes code + ip as
		// the resume position, which has to lie within the array.
		auto *code = (code_t *)mem_calloc(16 * sizeof(code_t), nullptr);
		code[0] = (code_t)(uintptr_t)step;
		code[1] = (code_t)((uintptr_t)step >> 16);
		auto *types = (const struct type **)mem_alloc(VARS * sizeof(struct type *), nullptr);
		for (uint32_t i = 0; i < VARS; i++)
			types[i] = type_get_fixed(2, false);
		// The extra entry keeps the allocation from being empty for the root, which has no
		// arguments.
		auto *args = (struct local_arg *)mem_calloc((n_arguments + 1) * sizeof(struct local_arg), nullptr);
		for (uint32_t i = 0; i < n_arguments; i++)
			args[i].slot = FIRST + i;
		auto *f = da(fn, function);
		f->frame_slots = VARS + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = BITMAP;
		f->n_arguments = n_arguments;
		f->n_return_values = 1;
		f->code = code;
		f->code_size = 16;
		f->slot_types = types;
		f->args = args;
		f->function_name = const_cast<char *>("spark_tree");
		mf = {nullptr, nullptr, pointer_data(fn)};
	}
	// Builds the call as an unevaluated thunk; nothing runs until spark or await follows it.
	pointer_t call(uint32_t lo, uint32_t hi)
	{
		struct data *r = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
		da(r, function_reference)->u.direct = &mf;
		u_data_fill_function_reference_flat(r, 0, type_get_fixed(2, true), (const unsigned char *)&lo);
		u_data_fill_function_reference_flat(r, 1, type_get_fixed(2, true), (const unsigned char *)&hi);
		struct thunk *t;
		u_thunk_alloc_function_call(pointer_data(r), 1, &t, nullptr);
		return pointer_thunk(t);
	}
};

native_function *tree_fn;

uint32_t &var(frame_s *fp, uint32_t i)
{
	return *(uint32_t *)frame_pointer(fp, FIRST + i);
}

pointer_t box(uint32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 5, (const unsigned char *)&v, 4, nullptr, file_line));
}

uint32_t unbox(pointer_t p)
{
	uint32_t v;
	memcpy(&v, da_flat(pointer_get_data(p)), 4);
	return v;
}

// Ends an execution in one of two ways: a tree node stores v in its thunk and may get another
// execution to run, while the root, which has no thunk, reports through its callback.
void *finish(frame_s *fp, pointer_t v)
{
	struct execution_control *ex = frame_execution_control(fp);
	if (ex->thunk) {
		// The frame's pointers are dropped here, so v must not depend on them; the callers pass a
		// freshly boxed value.
		frame_release_pointers(fp);
		tk_call(ex->thunk)->results[0].ptr = v;
		return u_thunk_terminate(ex->thunk, 1);
	}
	ex->current_frame = fp;
	u_execution_control_terminate(ex, v);
	// Dropped after the termination, because root_done still unboxes v during it.
	pointer_dereference(v);
	return nullptr;
}

// Returns STEP_GO once variable i holds a value; otherwise its result is for the step to return at
// once.
void *await(frame_s *fp, uint32_t ip, uint32_t i)
{
	pointer_t *p = frame_pointer(fp, FIRST + i);
	for (;;) {
		if (!pointer_is_thunk(*p))
			return STEP_GO;
		struct execution_control *ex = frame_execution_control(fp);
		void *r = u_pointer_follow_thunk_(p, &ex->wait[0]);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			fprintf(stderr, "unexpected exception\n");
			return STEP_GO;
		}
		// Saves the same ip, so the woken execution repeats this step and looks at the slot again.
		u_pointer_follow_wait(fp, da(frame_get_function(fp), function)->code + ip);
		return r;
	}
}

void spark(frame_s *fp, uint32_t i, pointer_t call)
{
	*frame_pointer(fp, FIRST + i) = call;
	// Marks the slot as holding a pointer, which makes the frame its owner until
	// frame_release_pointers.
	frame_set_flag(fp, FIRST + i);
	// POINTER_FOLLOW_START takes the place of a wait entry: the evaluation is started, but this
	// frame is not queued on it.
	void *r = u_pointer_follow_thunk_(frame_pointer(fp, FIRST + i), POINTER_FOLLOW_START);
	// Values up to 3 are result codes, not addresses; anything larger is a new execution to
	// submit.
	if ((uintptr_t)r > 3)
		u_task_submit((struct execution_control *)r, TASK_SUBMIT_SPARK);
}

// tree(lo, hi): the sum of i * i for lo <= i < hi, wrapping.
void *tree_step(frame_s *fp, uint32_t *ip)
{
	void *r;
	// Position 0 sums or splits, 1 waits for variable 2, 2 waits for variable 3, and 3 adds the
	// halves.
	switch (*ip) {
	case 0: {
		uint32_t lo = var(fp, 0), hi = var(fp, 1);
		// From 2^26 numbers, ten halvings reach 2^16, giving 1024 leaves of equal size.
		if (hi - lo <= LEAF) {
			uint32_t s = 0;
			for (uint32_t i = lo; i < hi; i++)
				s += i * i;
			return finish(fp, box(s));
		}
		uint32_t mid = lo + (hi - lo) / 2;
		// Both halves are sparked before either is waited for; waiting in between would make the
		// tree run one half at a time.
		spark(fp, 2, tree_fn->call(lo, mid));
		spark(fp, 3, tree_fn->call(mid, hi));
		*ip = 1;
		return STEP_GO;
	}
	case 1:
	case 2:
		r = await(fp, *ip, *ip + 1);
		if (r != STEP_GO)
			return r;
		++*ip;
		return STEP_GO;
	default:
		// Both halves are read while the arguments are evaluated, before finish releases the slots
		// that hold them.
		return finish(fp, box(unbox(*frame_pointer(fp, FIRST + 2)) + unbox(*frame_pointer(fp, FIRST + 3))));
	}
}

void *root_step(frame_s *fp, uint32_t *ip)
{
	// Position 0 runs once; a wake-up comes back at 1 and so does not spark a second tree.
	if (*ip == 0) {
		spark(fp, 0, tree_fn->call(0, RANGE));
		*ip = 1;
	}
	void *r = await(fp, *ip, 0);
	if (r != STEP_GO)
		return r;
	return finish(fp, box(unbox(*frame_pointer(fp, FIRST))));
}

uint32_t result;

void root_done(void *, pointer_t v)
{
	// Stored before the exit is announced, since main reads it as soon as run returns.
	result = unbox(v);
	u_task_program_exited();
}

double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The same sums on plain threads, one slice each, without the scheduler:
// what the machine (or its emulator) gives at best.
struct slice {
	uint32_t lo, hi, sum;
	thread_t t;
};

void slice_sum(void *arg)
{
	auto *s = static_cast<slice *>(arg);
	// Summed in a local, as neighbouring slices can share a cache line that the threads would
	// otherwise fight over.
	uint32_t sum = 0;
	for (uint32_t i = s->lo; i < s->hi; i++)
		sum += i * i;
	s->sum = sum;
}

double run_plain(uint32_t threads)
{
	// Bounds the thread count at 8, the largest that main asks for.
	slice s[8];
	double t0 = now();
	for (uint32_t i = 0; i < threads; i++) {
		// Each slice ends where the next begins, so nothing is lost to rounding; the product is
		// 64-bit because 2^26 * 64 would no longer fit in 32.
		s[i].lo = (uint32_t)((uint64_t)RANGE * i / threads);
		s[i].hi = (uint32_t)((uint64_t)RANGE * (i + 1) / threads);
		thread_spawn(&s[i].t, slice_sum, &s[i], 0, nullptr);
	}
	uint32_t sum = 0;
	for (uint32_t i = 0; i < threads; i++) {
		thread_join(&s[i].t);
		sum += s[i].sum;
	}
	result = sum;
	return now() - t0;
}

// Starts and stops the whole scheduler for each measurement, so thread_concurrency can differ
// between runs; it is set before u_task_init.
double run(uint32_t threads, native_function &root)
{
	thread_concurrency = threads;
	nr_nodes_override = 0;
	u_task_init();
	u_task_program_started();
	struct execution_control *ex = u_execution_control_alloc(nullptr);
	frame_s *fp = u_stack_alloc(ex, root.fn, nullptr);
	// Clears the flag bytes, so that no slot counts as a pointer before spark marks it.
	memset(fp, 0, 4 * BITMAP);
	ex->current_frame = fp;
	ex->current_ip = 0;
	ex->callback = root_done;
	u_task_submit(ex, TASK_SUBMIT_NORMAL);
	// Set-up and teardown stay outside the measured time.
	double t0 = now();
	u_task_run();
	double t = now() - t0;
	u_task_done();
	return t;
}

}

int main()
{
	vesk_hooks_fill();
	thread_init();
	address_lock_init();
	u_data_init();
	tick_init();
	exec_hooks.run_function = native_run;
	native_function tree(tree_step, 2), root(root_step, 0);
	tree_fn = &tree;

	uint32_t expect = 0;
	for (uint32_t i = 0; i < RANGE; i++)
		expect += i * i;
	// 1024 leaves and 1023 inner nodes, each sparked once: 2 * 1024 - 2 + 1 = 2047.
	printf("spark tree: %u numbers, %u per leaf, %u sparks\n", RANGE, LEAF, 2 * (RANGE / LEAF) - 2 + 1);
	double base = 0, plain_base = 0;
	for (uint32_t threads : {1u, 2u, 4u, 8u}) {
		double best = 1e30, plain = 1e30;
		for (int rep = 0; rep < 3; rep++) {
			double t = run(threads, root);
			if (result != expect) {
				printf("wrong sum with %u threads: %u != %u\n", threads, result, expect);
				return 1;
			}
			if (t < best)
				best = t;
			t = run_plain(threads);
			if (result != expect) {
				printf("wrong plain sum with %u threads\n", threads);
				return 1;
			}
			if (t < plain)
				plain = t;
		}
		// The one-thread pass must come first, as the later rows divide its times by theirs.
		if (threads == 1) {
			base = best;
			plain_base = plain;
		}
		printf("%u thread%s: sparks %8.2f ms, speed-up %.2f   (plain threads %8.2f ms, speed-up %.2f)\n", threads,
		       threads == 1 ? " " : "s", best * 1e3, base / best, plain * 1e3, plain_base / plain);
	}
	tick_done();
	return 0;
}
