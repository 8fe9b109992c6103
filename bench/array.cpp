// Appending one element at a time (in the data layer, and through the
// interpreter's append instructions) and random reads over a b+tree array.
// Usage: bench_array [elements]  (default 10000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "data/array.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/ipret.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/exec/code_asm.h"

using namespace code_asm;

// Measures how fast an int32 array grows and how fast it is read at random. main first appends
// through u_array_join, then lets interpreted_appends grow separate arrays in bytecode, once for
// each of two append opcodes. After that it stores boxed elements into the first array and times
// reads from the result. Joining and modifying can replace the array's root, so main carries on
// with the newest handle and releases it once at the end.
static double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A loop of n appends of the counter to an array whose variable dies at each
// append (so that it is appended to in place), run in the interpreter; the
// function returns the array's length. Returns the seconds taken.
static double interpreted_appends(unsigned append_op, uint32_t n)
{
	constexpr unsigned INT32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT;
	// The 12 flag bytes fill slots 0 to 2, so the variables start at slot 3.
	const uint32_t slots = 12, arr = 3, i = 4, lim = 5, c = 6, len = 7;
	assembler a;
	unsigned top = a.new_label(), out = a.new_label();
	a.op(OPCODE_ARRAY_CREATE_EMPTY, {S(arr)});
	a.op(INT32 + OPCODE_FIXED_OP_ldc, {S(i), W32(0)});
	a.op(INT32 + OPCODE_FIXED_OP_ldc, {S(lim), W32(n)});
	a.label(top);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(0)}, 1);
	a.op(append_op, {P(arr, 2), P(arr, i)});
	a.op(INT32 + OPCODE_FIXED_OP_C_add, {P(i, 1), P(i, 0)});
	a.op(INT32 + OPCODE_FIXED_OP_less, {P(i, lim), P(c, 0)});
	a.jmp_false(c, out, out);
	a.jmp(top);
	a.label(out);
	a.op(OPCODE_ARRAY_LEN, {P(arr, len), S(1)});
	// The array is released once its length is in len, as only the length is returned.
	a.op(OPCODE_DEREFERENCE_CLEAR, {S(arr)});
	a.op(OPCODE_RETURN, {P(len, 0)});
	std::vector<uint16_t> &code = a.finish();

	const struct type *types[slots];
	// Each slot needs a type: unknown for the array, bool for the condition, and int32 for the
	// rest.
	for (uint32_t k = 0; k < slots; k++)
		types[k] = k == arr ? type_get_unknown() : k == c ? type_get_bool() : &type_builtin[TYPE_TAG_FIXED + 4];
	// There are no pool constants, so the allocation ends where the pool would begin.
	size_t size = data_function_constant_pool_offset(0);
	struct data *fn = (struct data *)mem_calign(size, 16, nullptr);
	memset(fn, 0, size);
	fn->tag = DATA_TAG_function;
	struct data_function *f = da(fn, function);
	f->frame_slots = slots + FRAME_HEADER_SLOTS;
	f->n_bitmap_slots = (slots + 3) / 4;
	f->n_return_values = 1;
	f->code = code.data();
	f->code_size = (uint32_t)code.size();
	f->slot_types = types;
	f->function_name = const_cast<char *>("bench_append");
	f->codegen_failed = 1;

	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	memset(fp, 0, 4 * f->n_bitmap_slots);
	frame_get_header(fp)->call_kind = CALL_KIND_STRICT;
	auto start = std::chrono::steady_clock::now();
	u_run(fp, 0);
	double t = seconds_since(start);
	// The result pointer is kept in the stack chunk, so it is taken before the chunk is freed, and
	// the number is copied out before the reference is dropped.
	pointer_t result = frame_stack_chunk(fp)->result;
	int32_t got;
	memcpy(&got, da_flat(pointer_get_data(result)), 4);
	pointer_dereference(result);
	u_stack_free(frame_stack_chunk(fp));
	mem_free_aligned(fn);
	// Proves that the loop really made n appends. The loop tests after appending, so n must be at
	// least 1.
	if (got != (int32_t)n)
		fatal("interpreted appends: length %ld, expected %lu", (long)got, (unsigned long)n);
	return t;
}

int main(int argc, char **argv)
{
	uint32_t n = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 10) : 10000000u;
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
	u_array_index_init();

	const struct type *t = &type_builtin[TYPE_TAG_FIXED + 4];
	auto start = std::chrono::steady_clock::now();
	struct data *a = pointer_get_data(u_array_string(0, t, nullptr));
	for (uint32_t i = 0; i < n; i++) {
		int32_t v = (int32_t)i;
		// The time per element includes making the one-element array as well as joining it. The
		// result replaces a, which must not be used in its old form afterwards.
		a = u_array_join(a, pointer_get_data(u_array_string(1, t, (const unsigned char *)&v)), nullptr);
	}
	double append = seconds_since(start);
	printf("append-one: %u elements in %.3f s, %.1f ns per element\n", n, append, append * 1e9 / n);
	double ti = interpreted_appends(OPCODE_ARRAY_APPEND_ONE_FLAT, n);
	printf("interpreted ARRAY_APPEND_ONE_FLAT: %u elements in %.3f s, %.1f ns per element\n", n, ti, ti * 1e9 / n);
	ti = interpreted_appends(OPCODE_ARRAY_APPEND_ONE, n);
	printf("interpreted ARRAY_APPEND_ONE: %u elements in %.3f s, %.1f ns per element\n", n, ti, ti * 1e9 / n);

	// A b+tree: flat pieces of varying length alternating with repeated elements.
	std::mt19937 rng(1);
	start = std::chrono::steady_clock::now();
	// The reference moves from a to tree, which u_array_modify can then update through its
	// address.
	pointer_t tree = pointer_data(a);
	a = nullptr;
	for (uint32_t i = 0; i < n / 1000; i++) {
		pointer_t *rp;
		unsigned char *rf;
		const struct type *ft = t;
		// Asks for a pointer slot, so that a boxed value can be stored in an array that began as
		// flat int32 data.
		if (!u_array_modify(&tree, rng() % n, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &ft, nullptr, nullptr))
			fatal("modify failed");
		int32_t v = -1;
		// The slot owns a reference to its old element, which is released before being
		// overwritten. A position drawn twice simply drops the earlier boxed -1.
		pointer_dereference(*rp);
		*rp = pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
	}
	double build = seconds_since(start);
	// Taken only after the last store, since a store may have changed the root.
	struct data *root = pointer_get_data(tree);
	printf("boxed stores: %u in %.3f s (tree depth %d, %u root entries)\n", n / 1000, build,
	       da_tag(root) == DATA_TAG_array_btree ? da(root, array_btree)->depth : -1,
	       da_tag(root) == DATA_TAG_array_btree ? da(root, array_btree)->n_used_btree_entries : 0);

	const uint32_t reads = 2000000;
	// Needs 64 bits: two million reads of values up to ten million can add up to about 2e13.
	int64_t sum = 0;
	start = std::chrono::steady_clock::now();
	for (uint32_t i = 0; i < reads; i++) {
		pointer_t *rp;
		unsigned char *rf;
		const struct type *ft;
		if (!u_array_read(root, rng() % n, &rp, &rf, &ft, nullptr))
			fatal("read failed");
		// rf is null for a boxed element, so the checksum covers only the elements still stored
		// flat.
		if (rf)
			sum += *(int32_t *)rf;
	}
	double rd = seconds_since(start);
	printf("random reads: %u in %.3f s, %.1f ns per read (checksum %lld)\n", reads, rd, rd * 1e9 / reads, (long long)sum);
	pointer_dereference(tree);
	return 0;
}
