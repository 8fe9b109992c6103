// A recursive parallel sum in internal code, run by the real interpreter on
// the scheduler with 1 and 8 worker threads: prints both times and the
// speed-up, beside the speed-up of the same sum on plain threads (what the
// machine, or its emulator, gives at best).
//
// sum(lo, hi) sparks sum(lo, mid), calls sum(mid, hi) and adds the two; below
// the cut-off it loops, with a checkpoint per iteration as translated loops
// have. A spark is split off its caller when another worker could take it
// (otherwise at the next tick), so the first half runs as an execution of
// its own that other workers may take.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/args.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os/tick.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

using namespace code_asm;

namespace {

constexpr uint32_t RANGE = 1u << 23;	// numbers summed
constexpr uint32_t CUTOFF = 1u << 12;	// numbers summed by one leaf's loop
// The plain threads sum this many times as many numbers, so that thread
// start-up does not dominate their time.
constexpr uint64_t PLAIN_SCALE = 64;

unsigned fixed(unsigned off) { return OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + off; }

enum : uint32_t { LO = 4, HI, N, MID, ACC, IDX, R1, R2, C, SLOTS = 16 };

std::vector<uint16_t> sum_code()
{
	assembler a;
	unsigned leaf = a.new_label(), loop = a.new_label(), done = a.new_label();
	a.op(fixed(OPCODE_FIXED_OP_subtract), {P(HI, LO), P(N, 0)});
	a.op(fixed(OPCODE_FIXED_OP_C_ugreater), {P(N, CUTOFF), P(C, 0)});
	a.jmp_false(C, leaf, leaf);
	a.op(fixed(OPCODE_FIXED_OP_C_ushr), {P(N, 1), P(MID, 0)});
	a.op(fixed(OPCODE_FIXED_OP_add), {P(LO, MID), P(MID, 0)});
	a.op(OPCODE_CALL_SPARK, {P(2, 1), S(0), P(LO, 0), P(MID, 0), W16(1), W32(R1), W16(1)});
	a.op(OPCODE_CALL, {P(2, 1), S(0), P(MID, 0), P(HI, 0), W16(1), W32(R2), W16(1)});
	// A result that was split off is a thunk: the strict addition (flags
	// bit 0) waits for it.
	a.op(fixed(OPCODE_FIXED_OP_add), {P(R1, R2), P(ACC, 1)});
	a.op(OPCODE_RETURN, {P(ACC, 0)});
	a.label(leaf);
	a.op(fixed(OPCODE_FIXED_OP_ldc), {S(ACC), W32(0)});
	a.op(fixed(OPCODE_FIXED_OP_C_add), {P(LO, 0), P(IDX, 0)});
	a.label(loop);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(0)}, 1);
	a.op(fixed(OPCODE_FIXED_OP_uless), {P(IDX, HI), P(C, 0)});
	a.jmp_false(C, done, done);
	a.op(fixed(OPCODE_FIXED_OP_add), {P(ACC, IDX), P(ACC, 0)});
	a.op(fixed(OPCODE_FIXED_OP_C_add), {P(IDX, 1), P(IDX, 0)});
	a.jmp(loop);
	a.label(done);
	a.op(OPCODE_RETURN, {P(ACC, 0)});
	return a.finish();
}

double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The process's processor time, all threads: the work a run took, apart
// from waiting for a core on a busy machine.
double cpu_now(void)
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Elapsed and processor time of a run.
struct times {
	double wall, cpu;
};

uint32_t result;

times run_interpreted(test_function &sum, uint32_t threads)
{
	struct data *ref = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
	da(ref, function_reference)->u.direct = &sum.entry;
	const uint32_t lo = 0, hi = RANGE;
	u_data_fill_function_reference_flat(ref, 0, type_get_fixed(2, false), (const unsigned char *)&lo);
	u_data_fill_function_reference_flat(ref, 1, type_get_fixed(2, false), (const unsigned char *)&hi);
	struct thunk *t;
	u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr);
	pointer_t p = pointer_thunk(t);

	thread_concurrency = threads;
	nr_nodes_override = 0;
	u_task_init();
	u_task_program_started();
	double t0 = now(), c0 = cpu_now();
	void *r = u_pointer_follow_thunk_(&p, POINTER_FOLLOW_START);
	if ((uintptr_t)r > 3)
		u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
	u_task_run();
	times elapsed = {now() - t0, cpu_now() - c0};
	u_task_program_exited();
	u_task_done();
	u_pointer_resolve_result(&p);
	result = 0;
	if (!pointer_is_thunk(p))
		memcpy(&result, da_flat(pointer_get_data(p)), 4);
	pointer_dereference(p);
	return elapsed;
}

// The control: the same sum in slices on plain threads.
struct slice {
	uint32_t lo, hi, sum;
	thread_t t;
};

void slice_sum(void *arg)
{
	auto *s = static_cast<slice *>(arg);
	uint32_t sum = 0;
	for (uint32_t i = s->lo; i < s->hi; i++) {
		sum += i;
		// One addition per number, as the interpreted loop does.
		__asm__ volatile("" : "+r"(sum));
	}
	s->sum = sum;
}

times run_plain(uint32_t threads)
{
	slice s[8];
	double t0 = now(), c0 = cpu_now();
	for (uint32_t i = 0; i < threads; i++) {
		s[i].lo = (uint32_t)((uint64_t)RANGE * PLAIN_SCALE * i / threads);
		s[i].hi = (uint32_t)((uint64_t)RANGE * PLAIN_SCALE * (i + 1) / threads);
		thread_spawn(&s[i].t, slice_sum, &s[i], 0, nullptr);
	}
	uint32_t sum = 0;
	for (uint32_t i = 0; i < threads; i++) {
		thread_join(&s[i].t);
		sum += s[i].sum;
	}
	result = sum;
	return {now() - t0, cpu_now() - c0};
}

}

int main(int argc, char **argv)
{
	// Optional: the number of rounds (the best of each is shown); more rounds
	// see through a busy machine's noise.
	int rounds = argc > 1 ? atoi(argv[1]) : 3;
	if (rounds < 1)
		rounds = 1;
	thread_init();
	address_lock_init();
	u_data_init();
	tick_init();

	test_function::layout l;
	l.types.assign(SLOTS, nullptr);
	l.types[C] = type_get_bool();
	l.args = {{LO, false}, {HI, false}};
	struct module_function placeholder = {nullptr, nullptr, 0};
	l.directory = {&placeholder};
	test_function sum(sum_code(), SLOTS, "par_sum", l);
	sum.f()->local_directory[0] = &sum.entry;	// it calls itself
	sum.f()->codegen_failed = 1;

	const uint32_t expect = (uint32_t)((uint64_t)RANGE * (RANGE - 1) / 2);
	const uint32_t expect_plain = (uint32_t)((uint64_t)RANGE * PLAIN_SCALE * (RANGE * PLAIN_SCALE - 1) / 2);
	printf("parallel sum: %u numbers, %u per leaf, %u sparks\n", RANGE, CUTOFF, RANGE / CUTOFF - 1);
	// Least elapsed and least processor time of each.
	times best[2] = {{1e30, 1e30}, {1e30, 1e30}}, plain[2] = {{1e30, 1e30}, {1e30, 1e30}};
	auto keep_least = [](times &least, times t) {
		least.wall = t.wall < least.wall ? t.wall : least.wall;
		least.cpu = t.cpu < least.cpu ? t.cpu : least.cpu;
	};
	const uint32_t counts[2] = {1, 8};
	for (int rep = 0; rep < rounds; rep++) {
		for (int k = 0; k < 2; k++) {
			times t = run_interpreted(sum, counts[k]);
			if (result != expect) {
				printf("wrong sum with %u threads: %u != %u\n", counts[k], result, expect);
				return 1;
			}
			keep_least(best[k], t);
			t = run_plain(counts[k]);
			if (result != expect_plain) {
				printf("wrong plain sum with %u threads\n", counts[k]);
				return 1;
			}
			keep_least(plain[k], t);
		}
	}
	for (int k = 0; k < 2; k++)
		printf("%u thread%s: interpreted %8.1f ms (processor %8.1f ms)   plain threads %8.1f ms (processor %8.1f ms)\n",
		       counts[k], k ? "s" : " ", best[k].wall * 1e3, best[k].cpu * 1e3, plain[k].wall * 1e3, plain[k].cpu * 1e3);
	printf("speed-up 1 -> 8 threads: interpreted %.2f, plain threads %.2f\n", best[0].wall / best[1].wall,
	       plain[0].wall / plain[1].wall);
	// More processor time on 8 threads is work the parallel run adds
	// (thread starts, splits, waits, shared memory), whatever the load.
	printf("processor time 8 / 1 threads: interpreted %.2f, plain threads %.2f\n", best[1].cpu / best[0].cpu,
	       plain[1].cpu / plain[0].cpu);
	tick_done();
	return 0;
}
