// The interpreter's dispatch: a hand-assembled loop of 100 million simple
// FIXED instructions (int32 additions of a constant, and the compare that
// ends the loop), with the jumps and checkpoint of an ordinary loop.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/exec/code_asm.h"

using namespace code_asm;

// Elapsed time rather than processor time, so waiting for a core on a busy machine counts too.
static double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main()
{
	thread_init();
	address_lock_init();
	u_data_init();

	// Type 2 of the fixed opcodes is the 4-byte integer; adding an operation's offset to INT32
	// gives the full opcode.
	constexpr unsigned INT32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT;
	constexpr unsigned ADD_CONST = INT32 + OPCODE_FIXED_OP_C_add;
	constexpr unsigned LESS = INT32 + OPCODE_FIXED_OP_less;
	constexpr unsigned LDC = INT32 + OPCODE_FIXED_OP_ldc;
	// Per iteration: 8 additions on accumulators, the counter's addition and
	// the compare (10 FIXED), a conditional jump, a jump back, a checkpoint.
	constexpr unsigned fixed_per_iteration = 10, per_iteration = 13;
	constexpr uint32_t iterations = 10000000;
	// The flag bitmap fills slots 0 to 3, the counter, limit and bool follow, and the accumulators
	// end at slot 14 of 16.
	const uint32_t slots = 16, i = 4, lim = 5, c = 6, acc = 7;

	assembler a;
	unsigned top = a.new_label(), out = a.new_label();
	a.op(LDC, {S(i), W32(0)});
	a.op(LDC, {S(lim), W32(iterations)});
	for (uint32_t k = 0; k < 8; k++)
		a.op(LDC, {S(acc + k), W32(0)});
	a.label(top);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(0)}, 1);
	// The first operand pair is source slot and constant, the second destination and flags.
	// Accumulator 7 adds 8 each time and ends at 80000000, well inside int32.
	for (uint32_t k = 0; k < 8; k++)
		a.op(ADD_CONST, {P(acc + k, k + 1), P(acc + k, 0)});
	a.op(ADD_CONST, {P(i, 1), P(i, 0)});
	// Compares after the increment, so the body runs exactly as many times as the limit says.
	a.op(LESS, {P(i, lim), P(c, 0)});
	a.jmp_false(c, out, out);
	a.jmp(top);
	a.label(out);
	a.op(OPCODE_RETURN, {P(acc + 7, 0)});
	std::vector<uint16_t> &code = a.finish();

	const struct type *types[slots];
	for (uint32_t k = 0; k < slots; k++)
		types[k] = &type_builtin[k == c ? TYPE_TAG_BOOL : TYPE_TAG_FIXED + 4];
	size_t size = data_function_constant_pool_offset(0);
	struct data *fn = (struct data *)mem_calign(size, 16, nullptr);
	memset(fn, 0, size);
	fn->tag = DATA_TAG_function;
	struct data_function *f = da(fn, function);
	f->frame_slots = slots + FRAME_HEADER_SLOTS;
	// One flag byte per slot in 4-byte units, 4 slots here; a variable placed below slot 4 would
	// overlap the flags.
	f->n_bitmap_slots = (slots + 3) / 4;
	f->n_return_values = 1;
	// The function borrows the assembler's vector, which must stay unchanged until u_run is over.
	f->code = code.data();
	f->code_size = (uint32_t)code.size();
	f->slot_types = types;
	f->function_name = const_cast<char *>("bench");
	f->codegen_failed = 1;

	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	// Clears the 16 flag bytes, so that no slot starts out flagged.
	memset(fp, 0, 4 * f->n_bitmap_slots);
	frame_get_header(fp)->call_kind = CALL_KIND_STRICT;
	double t0 = now();
	u_run(fp, 0);
	double t = now() - t0;
	pointer_t result = frame_stack_chunk(fp)->result;
	int32_t last;
	// Copy first, then drop the reference that keeps the data alive, then free the chunk.
	memcpy(&last, da_flat(pointer_get_data(result)), 4);
	pointer_dereference(result);
	u_stack_free(frame_stack_chunk(fp));
	mem_free_aligned(fn);

	// 130 million in all, of which 100 million are FIXED; the rate and the time per instruction
	// are taken over all of them.
	double n = (double)iterations * per_iteration;
	printf("ipret_loop: %u iterations, %.0f million FIXED and %.0f million instructions in all, %.3f s\n", iterations,
	       iterations * (double)fixed_per_iteration / 1e6, n / 1e6, t);
	printf("ipret_loop: %.1f million instructions per second (%.2f ns each)%s\n", n / t / 1e6, t / n * 1e9,
	       last == (int32_t)(8 * iterations) ? "" : " WRONG RESULT");
	return last == (int32_t)(8 * iterations) ? 0 : 1;
}
