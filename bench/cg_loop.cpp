// The compiled twin of ipret_loop: the same function (8 int32 additions of a
// constant on accumulators, the counter's addition and the compare per
// iteration) run by the interpreter, then as machine code made by the
// integer generators, then as a C loop of the same work. Until the
// translation loop compiles whole functions, the loop's tick check, bool
// test and jumps around the generated body are written here the way the
// translation loop emits them.
// Run: build/bench/bench_cg_loop [iterations]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/mem_al.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/upcall.h"
#include "os/addrlock.h"
#include "os/os.h"
#include "os/thread.h"
#include "tests/codegen/encoder_support.h"
#include "tests/exec/code_asm.h"

using namespace code_asm;

// Processor time of the process: the machine may be shared, and the three
// runs happen on this thread.
static double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Turns the instruction stream that the generators left in c into runnable code and returns its
// mapped address. The assembled bytes are copied out of the vector, which dies on return, into a
// block that os_code_map is given. A stream that fails to assemble ends the process with status 2.
static void *map_stream(cg_context &c)
{
	assembled a = assemble(std::vector<uint8_t>(c.insn_out, c.insn_out + c.insn_out_len), (unsigned)c.n_labels);
	if (!a.ok) {
		fprintf(stderr, "cg_loop: assembly failed\n");
		exit(2);
	}
	void *block = mem_alloc_position(a.code.size(), nullptr, file_line);
	memcpy(block, a.code.data(), a.code.size());
	return os_code_map(block, a.code.size(), nullptr);
}

// How C sees the stub from gen_global_entry: the frame, the upcall vector, the vector's first word
// again, and the address of the code to run. The body sets R_DX to 0 or 1 before it leaves, and
// main tests the upper half of the 64-bit result for it.
typedef uint64_t (*entry_fn)(frame_s *, uint32_t *, uint32_t, void *);

// Realigns the stack on entry, so the stub starts from an aligned one whatever the caller's state;
// noinline keeps this a real call.
__attribute__((force_align_arg_pointer, noinline)) static uint64_t enter(void *stub, frame_s *fp, void *code)
{
	return ((entry_fn)stub)(fp, u_cg_upcall_vector, u_cg_upcall_vector[0], code);
}

// The same work in C: the barrier keeps each accumulator's addition (the
// compiler would otherwise fold the loop into a multiplication).
__attribute__((noinline)) static int32_t c_loop(uint32_t iterations)
{
	int32_t acc[8] = {};
	for (uint32_t i = 0; i < iterations; i++)
		for (int k = 0; k < 8; k++) {
			acc[k] += k + 1;
			asm volatile("" : "+r"(acc[k]));
		}
	return acc[7];
}

int main(int argc, char **argv)
{
	thread_init();
	address_lock_init();
	u_data_init();
	u_ipret_init();
	asm_init();

	// Fixed opcodes are grouped by type, then by operation: type 2, the 4-byte integers, starts at
	// INT32, and the operations are offsets from there.
	constexpr unsigned INT32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT;
	constexpr unsigned ADD_CONST = INT32 + OPCODE_FIXED_OP_C_add;
	constexpr unsigned LESS = INT32 + OPCODE_FIXED_OP_less;
	constexpr unsigned LDC = INT32 + OPCODE_FIXED_OP_ldc;
	// 8 accumulator additions, the counter's addition, the compare, the conditional jump, the jump
	// back and the checkpoint.
	constexpr unsigned per_iteration = 13;
	uint32_t iterations = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 10) : 10000000;
	// Slots 0 to 3 hold the frame's flag bitmap, so variables start at 4; the accumulators take 7
	// to 14.
	const uint32_t slots = 16, i = 4, lim = 5, c = 6, acc = 7;

	assembler a;
	unsigned top = a.new_label(), out = a.new_label();
	a.op(LDC, {code_asm::S(i), W32(0)});
	a.op(LDC, {code_asm::S(lim), W32(iterations)});
	for (uint32_t k = 0; k < 8; k++)
		a.op(LDC, {code_asm::S(acc + k), W32(0)});
	a.label(top);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), code_asm::S(0)}, 1);
	// Accumulator k gains k + 1 per iteration, so the last one ends at 8 * iterations, the value
	// all three runs are checked against. It fits an int32 up to 268435455 iterations.
	for (uint32_t k = 0; k < 8; k++)
		a.op(ADD_CONST, {P(acc + k, k + 1), P(acc + k, 0)});
	a.op(ADD_CONST, {P(i, 1), P(i, 0)});
	// The test sits at the bottom, after the increment: with a limit of 3 the counter reads 1, 2,
	// 3 and the third compare leaves the loop. The limit must therefore be at least 1.
	a.op(LESS, {P(i, lim), P(c, 0)});
	a.jmp_false(c, out, out);
	a.jmp(top);
	a.label(out);
	a.op(OPCODE_RETURN, {P(acc + 7, 0)});
	// A reference, not a copy: the function and later the generator context keep raw pointers into
	// this vector, so it must not change while they are in use.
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
	// One flag byte per slot, rounded up to whole 4-byte slots: 16 slots need (16 + 3) / 4 = 4.
	f->n_bitmap_slots = (slots + 3) / 4;
	f->n_return_values = 1;
	f->code = code.data();
	f->code_size = (uint32_t)code.size();
	f->slot_types = types;
	f->function_name = const_cast<char *>("bench");
	f->codegen_failed = 1;

	// The interpreter.
	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	memset(fp, 0, 4 * f->n_bitmap_slots);
	frame_get_header(fp)->call_kind = CALL_KIND_STRICT;
	double t0 = now();
	u_run(fp, 0);
	double t_ipret = now() - t0;
	// The return leaves its value in the stack chunk. The number is copied out before the
	// reference is dropped, and the chunk is freed last because it holds the pointer.
	pointer_t result = frame_stack_chunk(fp)->result;
	int32_t last;
	memcpy(&last, da_flat(pointer_get_data(result)), 4);
	pointer_dereference(result);
	u_stack_free(frame_stack_chunk(fp));
	bool ok = last == (int32_t)(8 * iterations);

	// The generated code: the loop body from the generators, the counter in
	// EBX as the register allocator places one int32 slot.
	cg_context stub_ctx;
	cg_context_init(&stub_ctx, nullptr);
	if (!gen_global_entry(&stub_ctx))
		return 2;
	void *stub = map_stream(stub_ctx);

	cg_context x;
	cg_context_init(&x, fn);
	x.label_flags = (uint8_t *)mem_calloc(1, nullptr);
	x.n_labels = 1;
	x.code_labels = (uint32_t *)mem_calloc(code.size() * 4, nullptr);
	x.exit_records = (code_exit_record **)mem_calloc(2 * code.size() * sizeof(code_exit_record *), nullptr);
	x.flag_cache = (uint8_t *)mem_calloc(slots, nullptr);
	x.slot_regs = (int16_t *)mem_alloc(slots * 2, nullptr);
	// A register of -1 means that the slot lives in the frame. Only the counter gets a register,
	// and it is also the one entry in spill_slots.
	for (uint32_t k = 0; k < slots; k++)
		x.slot_regs[k] = -1;
	x.slot_regs[i] = R_BX;
	x.slot_scratch = (uint32_t *)mem_alloc(slots * 4, nullptr);
	x.spill_slots = (uint32_t *)mem_alloc(slots * 4, nullptr);
	x.spill_slots[x.n_spill_slots++] = i;
	x.x87_slots = (uint32_t *)mem_alloc(slots * 4, nullptr);
	x.instr_start = code.data();
	x.code_cursor = code.data();
	x.exit_label = alloc_label(&x);
	uint32_t escape = alloc_label(&x), loop = alloc_label(&x), done = alloc_label(&x);
	auto cst = [](int32_t v) { return slot_constant(v); };
	// The counter starts in EBX, the limit and accumulators in the frame. Each generator call
	// depends on built, so the first failure stops generation and main returns 2 before anything
	// is mapped.
	bool built = gen_load_constant(&x, R_BX, 0) && gen_frame_store_imm(&x, OP_SIZE_4, lim, 0, iterations);
	for (uint32_t k = 0; built && k < 8; k++)
		built = gen_frame_store_imm(&x, OP_SIZE_4, acc + k, 0, 0);
	built = built && gen_label(&x, loop) && gen_tick_check(&x, escape);
	for (uint32_t k = 0; built && k < 8; k++)
		built = gen_alu(&x, 0, OP_SIZE_4, OPCODE_FIXED_OP_add, escape, acc + k, cst(k + 1), acc + k);
	// The compare writes its bool into slot c, which is read back as one byte at R_BP + 24 (slot 6
	// times 4) and jumps to loop while it is nonzero. Falling through loads 0 into R_DX, the
	// escape path loads 1, and both store EBX back to the counter's slot before the common exit.
	built = built && gen_alu(&x, 0, OP_SIZE_4, OPCODE_FIXED_OP_add, escape, i, cst(1), i) &&
		gen_alu(&x, 0, OP_SIZE_4, OPCODE_FIXED_OP_less, escape, i, lim, c) &&
		gen_address(&x, R_BP, 4 * c, ADDR_PURPOSE_LOAD, OP_SIZE_1) && gen_imm(&x, 0, IMM_PURPOSE_CMP, OP_SIZE_1) &&
		gen_insn(&x, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) && gen_address_offset(&x) && gen_imm_offset(&x) &&
		gen_jmp_cond(&x, OP_SIZE_1, COND_NE, loop) && gen_load_constant(&x, R_DX, 0) && gen_jmp(&x, done) &&
		gen_label(&x, escape) && gen_load_constant(&x, R_DX, 1) && gen_label(&x, done) &&
		gen_frame_store(&x, OP_SIZE_4, i, 0, R_BX) && gen_label(&x, x.exit_label) && gen_escape_exit(&x);
	if (!built)
		return 2;
	void *body = map_stream(x);
	fp = u_stack_alloc(nullptr, fn, nullptr);
	memset(fp, 0, 4 * f->n_bitmap_slots);
	t0 = now();
	uint64_t r = enter(stub, fp, body);
	double t_cg = now() - t0;
	int32_t got;
	// The body has no return instruction that would fill the chunk's result, so the last
	// accumulator is read straight from its frame slot.
	memcpy(&got, (uint32_t *)fp + acc + 7, 4);
	// A nonzero upper half means that the body left through escape rather than through its own
	// compare, so the time does not cover the whole loop.
	if ((uint32_t)(r >> 32) != 0 || got != (int32_t)(8 * iterations))
		ok = false;
	u_stack_free(frame_stack_chunk(fp));
	cg_context_done(&x);
	cg_context_done(&stub_ctx);

	t0 = now();
	if (c_loop(iterations) != (int32_t)(8 * iterations))
		ok = false;
	double t_c = now() - t0;

	// The compiled run is rated in interpreter instructions too, so the two speeds compare
	// directly: 10000000 iterations count as 130 million.
	double n = (double)iterations * per_iteration;
	printf("cg_loop: %u iterations of %u instructions\n", iterations, per_iteration);
	printf("cg_loop: interpreted %.3f s, %.1f million instructions per second\n", t_ipret, n / t_ipret / 1e6);
	printf("cg_loop: compiled    %.3f s, %.1f million instructions per second\n", t_cg, n / t_cg / 1e6);
	printf("cg_loop: C -O2       %.3f s\n", t_c);
	printf("cg_loop: compiled / interpreted speed %.1fx; compiled time / C time %.2f%s\n", t_ipret / t_cg, t_cg / t_c,
	       ok ? "" : " WRONG RESULT");
	// Freed last, since both frames and the generator context were made from it.
	mem_free_aligned(fn);
	return ok ? 0 : 1;
}
