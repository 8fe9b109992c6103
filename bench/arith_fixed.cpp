// Interpreted FIXED, INT and BOOL arithmetic: a long straight run of one
// operation, executed repeatedly, printing operations per second.
// Usage: bench_arith_fixed [rounds]  (default 2000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/data.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

namespace {

// Times one interpreter operation at a time. For each opcode, measure assembles a function of OPS
// identical instructions, prepares a frame for it by hand and runs that same frame again and again
// with u_run. The last instruction reads STOP, whose flag is set, and so reaches the slow path;
// main must therefore install leave before the first call of measure.
constexpr uint32_t STOP = 3, A = 4, B = 6, C = 8, SLOTS = 12, OPS = 4096;

// The run ends at an instruction whose operand is not flat: its slow path
// answers "leave".
void *leave(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	return POINTER_FOLLOW_THUNK_EXIT;
}

double measure(const char *name, unsigned base, unsigned rounds)
{
	code_asm::assembler a;
	// Each instruction reads A and B and writes C, so the inputs stay 3 and 1 and every round does
	// the same work, with no division by zero.
	for (uint32_t i = 0; i < OPS; i++)
		a.op(base, {code_asm::P(A, B), code_asm::P(C, 0)});
	a.op(OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_not, {code_asm::P(STOP, STOP), code_asm::S(0)}, 2);
	test_function t(a.finish(), SLOTS, "bench");
	frame_s *fp = u_stack_alloc(nullptr, t.fn, nullptr);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_STRICT;
	memset(fp, 0, 4 * SLOTS);
	frame_set_flag(fp, STOP);
	*(uint32_t *)frame_var(fp, A) = 3;
	*(uint32_t *)frame_var(fp, B) = 1;
	auto start = std::chrono::steady_clock::now();
	for (unsigned r = 0; r < rounds; r++)
		u_run(fp, 0);
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// With 2000 rounds this counts 4096 * 2000 = 8192000 operations; the closing instruction and
	// the entry into u_run are timed but not counted.
	double per_s = (double)OPS * rounds / s;
	printf("%-24s %10.1f M operations/s\n", name, per_s / 1e6);
	// Clears the flag bytes, STOP's among them, before the frame is given back.
	memset(fp, 0, 4 * da(t.fn, function)->n_bitmap_slots);
	u_stack_free(frame_stack_chunk(fp));
	return per_s;
}

}

int main(int argc, char **argv)
{
	unsigned rounds = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 10) : 2000;
	ipret_slow.fixed_operator = leave;
	measure("FIXED int32 add", OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_add, rounds);
	measure("FIXED int32 divide", OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_divide, rounds);
	measure("FIXED int64 multiply", OPCODE_FIXED_OP + 3 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_multiply, rounds);
	measure("INT int32 add", OPCODE_INT_OP + 2 * OPCODE_INT_TYPE_MULT + OPCODE_INT_OP_add, rounds);
	measure("INT int64 multiply", OPCODE_INT_OP + 3 * OPCODE_INT_TYPE_MULT + OPCODE_INT_OP_multiply, rounds);
	measure("BOOL and", OPCODE_BOOL_OP + OPCODE_BOOL_OP_and, rounds);
	return 0;
}
