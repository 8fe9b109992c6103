// An interpreted real64 loop: x = x * a + b; i = i + 1 while i < n. Prints
// REAL operations (multiply, add, const add, less) per second.
// Usage: bench_arith_real [iterations]  (default 10000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/exec/code_asm.h"

namespace {

// Slots: the flag bytes, then x, a, b, i, n (two words each), the condition
// and the stop slot.
enum : uint32_t { X = 4, A = 6, B = 8, I = 10, N = 12, C = 14, STOP = 15, SLOTS = 16 };

// Builds a full opcode from an OPCODE_REAL_OP_ offset by selecting type index 2, the real64 group.
unsigned real64(unsigned off) { return OPCODE_REAL_OP + 2 * OPCODE_REAL_TYPE_MULT + off; }

// The loop ends at an instruction whose flagged operand the stand-in slow
// path answers with "leave".
void *leave(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	return POINTER_FOLLOW_THUNK_EXIT;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}

int main(int argc, char **argv)
{
	// The limit is kept as a double because the loop compares it with a real64 counter.
	double n = argc > 1 ? strtod(argv[1], nullptr) : 1e7;
	error_init();
	amalloc_init();
	mem_init();
	mpint_init();
	thread_init();
	error_init_multithreaded();
	mem_init_multithreaded();
	address_lock_init();
	amalloc_init_multithreaded();
	type_init();
	u_data_init();

	using namespace code_asm;
	assembler a;
	// The constant pool begins at this byte offset from the start of the function's data. The same
	// number serves as the operand of the constant add and as the address where 1.0 is stored, so
	// the two must agree.
	size_t pool = data_function_constant_pool_offset(0);
	uint32_t one = (uint32_t)pool;
	unsigned top = a.new_label(), end = a.new_label();
	a.label(top);
	a.op(real64(OPCODE_REAL_OP_multiply), {P(X, A), P(X, 0)});
	a.op(real64(OPCODE_REAL_OP_add), {P(X, B), P(X, 0)});
	a.op(real64(OPCODE_REAL_OP_C_add), {P(I, one), P(I, 0)});
	// The test follows the body, so even a limit of 0 runs one iteration.
	a.op(real64(OPCODE_REAL_OP_less), {P(I, N), P(C, 0)});
	a.jmp_false(C, end, end);
	a.jmp(top);
	a.label(end);
	a.op(real64(OPCODE_REAL_OP_is_exception), {P(STOP, STOP), S(0)});
	// This is a reference to the assembler's own vector, and f->code points into it, so the
	// assembler must outlive the run.
	std::vector<uint16_t> &words = a.finish();

	// The block must reach past the pool offset to hold the eight-byte constant.
	struct data *fn = (struct data *)mem_calign(pool + 16, 16, nullptr);
	memset(fn, 0, pool + 16);
	refcount_init(&fn->refcount_);
	fn->tag = DATA_TAG_function;
	double c1 = 1.0;
	memcpy((char *)fn + one, &c1, 8);
	auto *f = da(fn, function);
	f->frame_slots = SLOTS + FRAME_HEADER_SLOTS;
	// One flag byte per slot, rounded up to whole four-byte slots: 16 slots need (16 + 3) / 4 = 4,
	// which is why X starts at slot 4.
	f->n_bitmap_slots = (SLOTS + 3) / 4;
	f->n_return_values = 1;
	f->code = words.data();
	f->code_size = (uint32_t)words.size();
	f->function_name = const_cast<char *>("bench_real64");
	f->constant_pool_size = 8;
	ipret_slow_paths saved = ipret_slow;
	ipret_slow.fixed_operator = leave;

	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_STRICT;
	memset(fp, 0, 4 * SLOTS);
	frame_set_flag(fp, STOP);
	// From 0, x goes 1, 1.5, 1.75 and on towards 2, so it stays finite however long the loop runs.
	double x = 0, av = 0.5, bv = 1.0, i = 0;
	memcpy(frame_var(fp, X), &x, 8);
	memcpy(frame_var(fp, A), &av, 8);
	memcpy(frame_var(fp, B), &bv, 8);
	memcpy(frame_var(fp, I), &i, 8);
	memcpy(frame_var(fp, N), &n, 8);

	auto start = std::chrono::steady_clock::now();
	u_run(fp, 0);
	double t = seconds_since(start);
	memcpy(&x, frame_var(fp, X), 8);
	// The counter is read back from the frame, so the rate rests on the iterations really done.
	memcpy(&i, frame_var(fp, I), 8);
	printf("real64 loop: %.0f iterations in %.3f s, x = %.6f\n", i, t, x);
	printf("real64 operations per second: %.3g (4 per iteration, plus 2 jumps)\n", 4 * i / t);

	ipret_slow = saved;
	u_stack_free(frame_stack_chunk(fp));
	mem_free_aligned(fn);
	// From here the layers go down in the reverse of the order they came up; the frame and the
	// function had to be released while the layers were still up.
	u_data_done();
	type_done();
	amalloc_done_multithreaded();
	address_lock_done();
	mem_done_multithreaded();
	error_done_multithreaded();
	thread_done();
	mpint_done();
	mem_done();
	amalloc_done();
	error_done();
	return 0;
}
