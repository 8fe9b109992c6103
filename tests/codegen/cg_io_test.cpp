// Array construction and fill, and the I/O instruction, run on real frames
// with the runtime's allocation upcalls: the arrays that come out (form,
// element type, bytes), the reference counts of the values put into them,
// what is left in the source slots, and when the code leaves to the
// interpreter. The I/O instruction runs against a stand-in dispatcher that
// records its arguments and writes outputs into the frame.
#include <string>
#include <vector>

#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/array.h"
#include "exec/ipret.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

namespace {

const int32_t D = 30;		// the result slot
const int32_t N = 26;		// the length slot
const uint32_t ESCAPED = 4;	// the exit record of code position 2

// The elements of an array as bytes; a pointer element that is not a boxed
// flat value appears as "<p>" with its address.
std::string array_bytes(pointer_t a)
{
	std::string out;
	array_index i = 0;
	auto cb = [](unsigned char *flat, const struct type *t, uint32_t n, pointer_t *ptr, void *c) -> uint32_t {
		auto *s = (std::string *)c;
		if (flat)
			s->append((const char *)flat, (size_t)n * t->size);
		else
			*s += "<p" + std::to_string(*ptr) + ">";
		return n ? n : 1;
	};
	EXPECT_TRUE(u_array_btree_iterate(&a, &i, cb, &out));
	index_free(i);
	return out;
}

std::string repeat(const void *bytes, size_t size, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s.append((const char *)bytes, size);
	return s;
}

uint8_t tag_of(uint32_t p)
{
	return pointer_get_data(p)->tag;
}

uint32_t refs(pointer_t p)
{
	return refcount_get_nonatomic(&pointer_get_data(p)->refcount_) + 1;
}

// A boxed int32 the test owns one reference of.
pointer_t boxed_int(int32_t v)
{
	return u_flat_to_data(type_get_fixed(2, false), (const unsigned char *)&v);
}

// Points the operand list at entries; detached again before the harness goes.
struct operand_list {
	cg_harness &h;
	std::vector<cg_operand> ops;
	operand_list(cg_harness &harness, std::vector<cg_operand> o) : h(harness), ops(std::move(o))
	{
		h.ctx.operands.p = ops.data();
		h.ctx.operands.n = ops.size();
	}
	~operand_list() { h.ctx.operands = {}; }
};

void *null_allocation()
{
	return nullptr;
}

struct element_case {
	const char *name;
	const struct type *t;
	int32_t reg; // the register of the first entry's slot, -1 none
};

// Every element type, in memory and in registers, one and three entries;
// the copies go through the block-copy forms the processor features allow.
const flat_array sixteen_int32 = {{TYPE_TAG_FLAT_ARRAY, 1, 0, 64, 4}, type_get_fixed(2, false), 16};

void flat_entries()
{
	const bool sse2 = cpu_test_feature(CPU_FEATURE_sse2);
	const element_case cases[] = {
		{"int8", type_get_fixed(0, false), -1},	  {"uint16", type_get_fixed(1, true), -1},
		{"int32", type_get_fixed(2, false), -1},  {"int32 in ebx", type_get_fixed(2, false), R_BX},
		{"int64", type_get_fixed(3, false), -1},  {"real32", type_get_real(1), -1},
		{"real64", type_get_real(2), -1},	  {"real64 in xmm3", type_get_real(2), sse2 ? R_XMM(3) : -1},
		{"real80", type_get_real(3), -1},	  {"real80 in st0", type_get_real(3), R_ST(0)},
		{"bool", type_get_bool(), -1},
		// 64 bytes: inline vector copies, or the runtime's block copy without SSE.
		{"flat array of 16 int32", &sixteen_int32.base, -1},
	};
	for (const element_case &c : cases) {
		for (size_t n : {1u, 3u}) {
			if (n > 1 && c.t->size > 16)
				continue; // the frame holds one
			SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(n));
			cg_harness h;
			std::vector<cg_operand> ops;
			for (size_t i = 0; i < n; i++) {
				int32_t s = 10 + 4 * (int32_t)i;
				h.types[s] = c.t;
				ops.push_back({(uint32_t)s, 0, 0});
			}
			h.types[D] = type_get_unknown();
			if (c.reg >= 0)
				h.in_register(10, (unsigned)c.reg);
			operand_list l(h, ops);
			ASSERT_TRUE(gen_array_create(&h.ctx, D));
			cg_frame f(h);
			std::string want;
			for (size_t i = 0; i < n; i++) {
				unsigned char v[64];
				for (unsigned k = 0; k < sizeof v; k++)
					v[k] = (unsigned char)(0x11 * (i + 1) + k);
				if (c.t->tag == TYPE_TAG_BOOL)
					v[0] = (unsigned char)(i & 1);
				memcpy(f.fp + 10 + 4 * i, v, c.t->size);
				want.append((const char *)v, c.t->size);
			}
			const bool real80 = c.t->tag == TYPE_TAG_REAL + 3;
			if (real80) {
				// Values that survive a load and store on the x87 unit;
				// only their ten bytes are copied from an x87 register.
				want.clear();
				for (size_t i = 0; i < n; i++) {
					long double x = 1.25L + (long double)i;
					memcpy(f.fp + 10 + 4 * i, &x, 10);
					want.append((const char *)&x, 10);
				}
			}
			ASSERT_TRUE(h.run(f.fp).done());
			ASSERT_EQ(f.flag(D), 1);
			ASSERT_EQ(tag_of(f[D]), DATA_TAG_array_flat);
			struct data *a = pointer_get_data(f[D]);
			EXPECT_EQ(da(a, array_flat)->n_used_entries, n);
			EXPECT_EQ(da(a, array_flat)->n_allocated_entries, n);
			EXPECT_EQ(da(a, array_flat)->type, c.t);
			std::string got = array_bytes(f[D]);
			if (real80) {
				std::string tens;
				for (size_t i = 0; i < n; i++)
					tens += got.substr(i * c.t->size, 10);
				got = tens;
			}
			EXPECT_EQ(got, want);
			pointer_dereference(f[D]);
		}
	}
}

TEST(CgArrayCreate, FlatEntriesOfEveryElementType)
{
	for_each_mask([](const cg_mask &) { flat_entries(); });
}

// Pointer entries: a moved entry hands its reference over, a kept one adds one.
TEST(CgArrayCreate, PointerEntriesAndTheirReferences)
{
	cg_harness h;
	h.vector[UPCALL_REFERENCE] = u_cg_upcall_vector[UPCALL_REFERENCE];
	for (int32_t s : {10, 11, 12, D})
		h.types[s] = type_get_unknown();
	operand_list l(h, {{10, 2, 0}, {11, 0, 0}, {12, 2, 0}});
	ASSERT_TRUE(gen_array_create(&h.ctx, D));
	EXPECT_TRUE(flag_cache_is_clear(&h.ctx, 10) && flag_cache_is_clear(&h.ctx, 12));
	cg_frame f(h);
	pointer_t p[3];
	for (int i = 0; i < 3; i++) {
		p[i] = boxed_int(100 + i);
		f[10 + i] = p[i];
		f.flag(10 + i) = 1;
	}
	ASSERT_TRUE(h.run(f.fp).done());
	ASSERT_EQ(tag_of(f[D]), DATA_TAG_array_pointers);
	struct data *a = pointer_get_data(f[D]);
	ASSERT_EQ(da(a, array_pointers)->n_used_entries, 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(da(a, array_pointers)->pointer[i], p[i]);
	EXPECT_EQ(f.flag(10), 0);
	EXPECT_EQ(f[10], p[0]) << "a moved slot keeps its word; its flag says it owns nothing";
	EXPECT_EQ(f.flag(11), 1);
	EXPECT_EQ(f.flag(12), 0);
	EXPECT_EQ(refs(p[0]), 1u);
	EXPECT_EQ(refs(p[1]), 2u);
	EXPECT_EQ(refs(p[2]), 1u);
	pointer_dereference(f[D]);
	pointer_dereference(p[1]);
}

// Whatever the code cannot do leaves before anything changed: an allocation
// that fails, a flat entry that holds a pointer, entries of different types.
TEST(CgArrayCreate, EscapesLeaveEverythingAsItWas)
{
	struct variant {
		const char *name;
		bool flat;
		bool pointer_in_flat_entry;
		bool mixed_types;
	};
	for (variant v : {variant{"flat allocation fails", true, false, false},
			  variant{"pointer allocation fails", false, false, false},
			  variant{"flat entry holds a pointer", true, true, false},
			  variant{"entries of two types", true, false, true}}) {
		SCOPED_TRACE(v.name);
		cg_harness h;
		if (!v.pointer_in_flat_entry && !v.mixed_types)
			h.vector[v.flat ? UPCALL_ARRAY_FLAT_SLOT : UPCALL_ARRAY_POINTERS] = (uint32_t)(uintptr_t)null_allocation;
		for (int32_t s : {10, 11})
			h.types[s] = v.flat ? type_get_fixed(2, false) : type_get_unknown();
		if (v.mixed_types)
			h.types[11] = type_get_fixed(2, true);
		h.types[D] = type_get_unknown();
		operand_list l(h, {{10, 2, 0}, {11, 2, 0}});
		ASSERT_TRUE(gen_array_create(&h.ctx, D));
		cg_frame f(h);
		pointer_t p = boxed_int(5);
		f[10] = v.flat && !v.pointer_in_flat_entry ? 5 : p;
		f.flag(10) = !v.flat || v.pointer_in_flat_entry;
		f[11] = v.flat ? 6 : p;
		f.flag(11) = !v.flat;
		EXPECT_EQ(h.run(f.fp).edx, ESCAPED);
		EXPECT_EQ(f[D], 0xdead0000u + D);
		EXPECT_EQ(f.flag(D), 0);
		EXPECT_EQ(f.flag(10), !v.flat || v.pointer_in_flat_entry);
		EXPECT_EQ(refs(p), 1u);
		EXPECT_EQ(cg_upcalls::references, 0u);
		pointer_dereference(p);
	}
}

// The empty arrays: room for one element, none used; a flat one of the
// function's local type.
TEST(CgArrayCreate, EmptyArrays)
{
	cg_harness h;
	const size_t size = DATA_PAYLOAD_OFFSET + sizeof(data_function_types) + 2 * sizeof(const struct type *);
	struct data *types = (struct data *)mem_calign(size, 16, nullptr);
	refcount_set_permanent(&types->refcount_);
	types->tag = DATA_TAG_function_types;
	da(types, function_types)->n_types = 2;
	da(types, function_types)->types[0] = type_get_fixed(0, false);
	da(types, function_types)->types[1] = type_get_real(2);
	da(h.fn, function)->types_ptr = pointer_data(types);
	h.types[D] = h.types[D + 1] = type_get_unknown();
	ASSERT_TRUE(gen_array_create_empty_flat(&h.ctx, D, 1));
	ASSERT_TRUE(gen_array_create_empty(&h.ctx, D + 1));
	cg_frame f(h);
	ASSERT_TRUE(h.run(f.fp).done());
	ASSERT_EQ(tag_of(f[D]), DATA_TAG_array_flat);
	struct data *a = pointer_get_data(f[D]);
	EXPECT_EQ(da(a, array_flat)->n_used_entries, 0u);
	EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 1u);
	EXPECT_EQ(da(a, array_flat)->type, type_get_real(2));
	ASSERT_EQ(tag_of(f[D + 1]), DATA_TAG_array_pointers);
	struct data *b = pointer_get_data(f[D + 1]);
	EXPECT_EQ(da(b, array_pointers)->n_used_entries, 0u);
	EXPECT_EQ(da(b, array_pointers)->n_allocated_entries, 1u);
	EXPECT_EQ(f.flag(D), 1);
	EXPECT_EQ(f.flag(D + 1), 1);
	pointer_dereference(f[D]);
	pointer_dereference(f[D + 1]);
	mem_free_aligned(types);
}

// ------------------------------------------------------------------- fill

const int32_t C = 20; // the content slot

enum fill_content { FLAT, FLAT_HOLDING_POINTER, BOXED };

struct fill_case {
	const char *name;
	fill_content content;
	unsigned flags;	 // 2 moved, 4 sparse
	int32_t length;
	bool length_boxed;
	bool escapes;
	uint8_t tag; // of the array made, or EXCEPTION
};
const uint8_t EXCEPTION = 0xff;

TEST(CgArrayFill, EveryPathAgainstTheInterpretersResult)
{
	const fill_case cases[] = {
		{"flat x0", FLAT, 0, 0, false, false, DATA_TAG_array_flat},
		{"flat x1", FLAT, 0, 1, false, false, DATA_TAG_array_flat},
		{"flat x100000", FLAT, 0, 100000, false, false, DATA_TAG_array_flat},
		{"flat x-1", FLAT, 0, -1, false, true, 0},
		{"flat, boxed length", FLAT, 0, 3, true, true, 0},
		{"flat holding a pointer", FLAT_HOLDING_POINTER, 0, 3, false, true, 0},
		{"boxed x3", BOXED, 0, 3, false, false, DATA_TAG_array_pointers},
		{"boxed moved x3", BOXED, 2, 3, false, false, DATA_TAG_array_pointers},
		{"boxed x0", BOXED, 0, 0, false, false, DATA_TAG_array_pointers},
		{"boxed x-1", BOXED, 0, -1, false, false, EXCEPTION},
		{"boxed moved x-1", BOXED, 2, -1, false, false, EXCEPTION},
		{"sparse flat x5", FLAT, 4, 5, false, false, DATA_TAG_array_same},
		{"sparse flat x0", FLAT, 4, 0, false, true, 0},
		{"sparse flat x-1", FLAT, 4, -1, false, true, 0},
		{"sparse flat holding a pointer x4", FLAT_HOLDING_POINTER, 4, 4, false, false, DATA_TAG_array_same},
		{"sparse flat moved holding a pointer x4", FLAT_HOLDING_POINTER, 6, 4, false, false, DATA_TAG_array_same},
		{"sparse boxed x7", BOXED, 4, 7, false, false, DATA_TAG_array_same},
		{"sparse boxed moved x7", BOXED, 6, 7, false, false, DATA_TAG_array_same},
		{"sparse boxed x-1", BOXED, 4, -1, false, true, 0},
	};
	for (const fill_case &c : cases) {
		for (bool in_register : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (in_register ? ", registers" : ""));
			cg_harness h;
			h.vector[UPCALL_REFERENCE] = u_cg_upcall_vector[UPCALL_REFERENCE];
			h.types[C] = c.content == BOXED ? type_get_unknown() : type_get_fixed(1, false);
			h.types[N] = type_get_int(2);
			h.types[D] = type_get_unknown();
			if (in_register)
				h.in_register(c.content == FLAT ? C : N, R_BX); // a register slot never holds a pointer
			ASSERT_TRUE(gen_array_fill(&h.ctx, C, (int32_t)c.flags, N, D));
			cg_frame f(h);
			const int16_t value = -12345;
			pointer_t p = boxed_int(0x5a5a5a5a);
			if (c.content == FLAT) {
				f.set<int16_t>(C, value);
			} else {
				f[C] = p;
				f.flag(C) = 1;
			}
			if (c.length_boxed) {
				f[N] = boxed_int(c.length);
				f.flag(N) = 1;
			} else {
				f.set<int32_t>(N, c.length);
			}
			cg_result r = h.run(f.fp);
			bool moved = (c.flags & 2) != 0;
			if (c.escapes) {
				EXPECT_EQ(r.edx, ESCAPED);
				EXPECT_EQ(f[D], 0xdead0000u + D);
				EXPECT_EQ(refs(p), 1u);
				if (c.content != FLAT) {
					EXPECT_EQ(f.flag(C), 1) << "nothing taken before the escape";
				}
			} else {
				ASSERT_TRUE(r.done());
				ASSERT_EQ(f.flag(D), 1);
				bool pointer_content = c.content != FLAT;
				bool handed_over = pointer_content && moved;
				if (pointer_content) {
					EXPECT_EQ(f.flag(C), handed_over ? 0 : 1);
				}
				if (c.tag == EXCEPTION) {
					ASSERT_TRUE(pointer_is_thunk(f[D])) << "the negative length's exception";
					struct thunk *t = pointer_get_thunk(f[D]);
					EXPECT_EQ(t->tag, THUNK_TAG_EXCEPTION);
					EXPECT_EQ(tk_exception(t)->err.error_type, ERROR_TYPE_NEGATIVE_INDEX);
					// The runtime released the reference it was given.
					if (!handed_over) {
						EXPECT_EQ(refs(p), 1u);
					}
				} else {
					ASSERT_FALSE(pointer_is_thunk(f[D]));
					EXPECT_EQ(tag_of(f[D]), c.tag);
					std::string want = pointer_content ? repeat("\x5a\x5a\x5a\x5a", 4, (size_t)c.length)
									   : repeat(&value, 2, (size_t)c.length);
					EXPECT_EQ(array_bytes(f[D]), want);
					if (c.tag == DATA_TAG_array_same && pointer_content) {
						EXPECT_EQ(da(pointer_get_data(f[D]), array_same)->pointer, p)
							<< "the element itself, not a copy";
					}
					uint32_t held = c.tag == DATA_TAG_array_same ? 1 : (uint32_t)c.length;
					if (!pointer_content)
						held = 0;
					EXPECT_EQ(refs(p), held + (handed_over ? 0 : 1));
				}
				pointer_dereference(f[D]);
			}
			if (c.content == FLAT || !((c.flags & 2) && !c.escapes))
				pointer_dereference(p);
			if (c.length_boxed)
				pointer_dereference(f[N]);
		}
	}
}

// A flat array in the frame: the copies land in its slots; the length is its type's.
TEST(CgArrayFill, IntoAFlatArraySlot)
{
	for (uint8_t count : {0, 1, 5}) {
		SCOPED_TRACE((int)count);
		cg_harness h;
		const struct type *e = type_get_fixed(1, false);
		flat_array fa = {{TYPE_TAG_FLAT_ARRAY, 1, 0, (uint8_t)(2 * count), 2}, e, count};
		h.types[C] = e;
		h.types[N] = type_get_int(2);
		h.types[D] = &fa.base;
		ASSERT_TRUE(gen_array_fill(&h.ctx, C, 0, N, D));
		EXPECT_TRUE(flag_cache_is_clear(&h.ctx, D));
		cg_frame f(h);
		const int16_t value = 0x7abc;
		f.set<int16_t>(C, value);
		f.set<int32_t>(N, count);
		ASSERT_TRUE(h.run(f.fp).done());
		std::string frame_bytes((const char *)(f.fp + D), 2 * count);
		EXPECT_EQ(frame_bytes, repeat(&value, 2, count));
		EXPECT_EQ(f[D + 3], 0xdead0000u + D + 3) << "nothing beyond the array";
		cg_frame g(h);
		g.flag(C) = 1;
		EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
	}
}

// ---------------------------------------------------------------------- I/O

struct io_fake {
	static inline uint32_t *frame;
	static inline uint32_t position, packed, result, calls;
	static inline void (*action)(uint32_t *fp);
	static uint32_t io(uint32_t *fp, uint32_t ip, uint32_t counts)
	{
		calls++;
		frame = fp;
		position = ip;
		packed = counts;
		if (action)
			action(fp);
		return result;
	}
	static void reset(cg_harness &h)
	{
		calls = 0;
		result = 3;
		action = nullptr;
		h.vector[UPCALL_IO] = (uint32_t)(uintptr_t)io;
	}
};

// An I/O instruction (code 9) with outputs O1, O2 and one input at code word 4.
struct io_instruction {
	static constexpr int32_t O1 = 12, O2 = 13, IN = 14, KEPT = 15;
	static void place(cg_harness &h, std::vector<uint32_t> outputs, unsigned n_inputs)
	{
		unsigned w = 4;
		for (uint32_t s : outputs) {
			h.code[w++] = (uint16_t)s;
			h.code[w++] = (uint16_t)(s >> 16);
		}
		for (unsigned i = 0; i < n_inputs; i++) {
			h.code[w++] = IN;
			h.code[w++] = 0;
		}
		h.ctx.code_cursor = h.code + 4;
	}
};

TEST(CgIo, CallsTheDispatcherAndGoesOnWhenDone)
{
	using I = io_instruction;
	cg_harness h;
	io_fake::reset(h);
	I::place(h, {I::O1, I::O2}, 1);
	ASSERT_TRUE(gen_io(&h.ctx, 9, 2, 1, 0));
	EXPECT_EQ(h.ctx.code_cursor, h.code + 10) << "past the inputs";
	ASSERT_TRUE(gen_fixed_move(&h.ctx, 2, I::O1, I::KEPT));
	cg_frame f(h);
	io_fake::action = [](uint32_t *fp) { fp[I::O1] = 4242; };
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(io_fake::calls, 1u);
	EXPECT_EQ(io_fake::frame, f.fp);
	EXPECT_EQ(io_fake::position, 2u);
	EXPECT_EQ(io_fake::packed, 9u << 24 | 2u << 16 | 1u << 8);
	EXPECT_EQ(f[I::KEPT], 4242u) << "the next instruction ran in machine code";
	EXPECT_EQ(cg_upcalls::misaligned, 0u);
}

// Parked (0) or another execution to run: generated code leaves with it.
TEST(CgIo, AnyOtherHelperResultLeaves)
{
	using I = io_instruction;
	for (uint32_t result : {0u, 0x12340u}) {
		cg_harness h;
		io_fake::reset(h);
		io_fake::result = result;
		I::place(h, {I::O1}, 0);
		ASSERT_TRUE(gen_io(&h.ctx, 9, 1, 0, 0));
		ASSERT_TRUE(gen_fixed_move(&h.ctx, 2, I::O1, I::KEPT));
		cg_frame f(h);
		cg_result r = h.run(f.fp);
		EXPECT_EQ(r.edx, 0xffffffffu);
		EXPECT_EQ(r.eax, result);
		EXPECT_EQ(f[I::KEPT], 0xdead0000u + I::KEPT) << "nothing after the instruction ran";
	}
}

// Outputs held in registers are loaded again, whatever register, and so is
// every slot in a register the call clobbers; a slot in a register the call
// keeps is not (its value was only written back).
TEST(CgIo, RegistersAfterTheCall)
{
	using I = io_instruction;
	asm_init();
	{
		SCOPED_TRACE("output in EBX");
		cg_harness h;
		io_fake::reset(h);
		h.in_register(I::O1, R_BX);
		I::place(h, {I::O1, I::O1}, 1);
		ASSERT_TRUE(gen_io(&h.ctx, 9, 2, 1, 0));
		cg_frame f(h);
		f[I::O1] = 1;
		io_fake::action = [](uint32_t *fp) { fp[I::O1] = 4242; };
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(f[I::O1], 4242u) << "the output's register was loaded from the frame";
	}
	if (!cpu_test_feature(CPU_FEATURE_sse2))
		return;
	for (bool xmm_is_output : {true, false}) {
		SCOPED_TRACE(xmm_is_output ? "output in XMM3, EBX kept" : "XMM3 clobbered, EBX kept");
		cg_harness h;
		io_fake::reset(h);
		h.types[I::O1] = type_get_real(2);
		h.in_register(I::O1, R_XMM(3));
		h.ctx.slot_regs[I::KEPT] = R_BX; // as the allocator keeps it: off the clobbered list
		I::place(h, {xmm_is_output ? (uint32_t)I::O1 : (uint32_t)I::O2}, 0);
		ASSERT_TRUE(gen_io(&h.ctx, 9, 1, 0, 0));
		cg_frame f(h);
		f.set<double>(I::O1, 2.5);
		f[I::KEPT] = 77;
		io_fake::action = [](uint32_t *fp) {
			double v = 7.25;
			memcpy(fp + I::O1, &v, 8);
			fp[I::KEPT] = 99;
			// What a C routine may leave in the registers it owns.
			__asm__ volatile("xorps %%xmm3, %%xmm3" ::: "xmm3");
		};
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(f.get<double>(I::O1), 7.25) << "the XMM register was loaded again";
		EXPECT_EQ(f[I::KEPT], 77u) << "EBX kept its value and wrote it back at the exit";
	}
}

// An output that breaks its slot's requirement resumes in the interpreter
// after the instruction (exit record 2 x 8 + 1, with the slot repair), and
// the code that follows knows nothing of the outputs' flags.
TEST(CgIo, OutputsCheckedAfterTheOperation)
{
	using I = io_instruction;
	for (bool must_be_flat : {true, false}) {
		SCOPED_TRACE(must_be_flat ? "must be flat" : "must be data");
		cg_harness h;
		io_fake::reset(h);
		if (must_be_flat) {
			h.vflag(I::O1, VARIABLE_FLAG_MUST_BE_FLAT, 1);
		} else {
			h.types[I::O1] = type_get_unknown();
			h.vflag(I::O1, VARIABLE_FLAG_MUST_BE_DATA, 1);
		}
		I::place(h, {I::O1}, 1);
		flag_cache_mark_clear(&h.ctx, I::O1);
		ASSERT_TRUE(gen_io(&h.ctx, 9, 1, 1, 0));
		if (!must_be_flat) {
			EXPECT_FALSE(flag_cache_is_set(&h.ctx, I::O1) || flag_cache_is_clear(&h.ctx, I::O1));
		}
		h.finish();
		struct outcome {
			uint32_t value;
			uint8_t flag;
			uint32_t edx;
		};
		static outcome o;
		io_fake::action = [](uint32_t *fp) {
			fp[I::O1] = o.value;
			((uint8_t *)fp)[I::O1] = o.flag;
		};
		// must be flat: a pointer escapes, a flat value goes on; must be
		// data: a thunk escapes, a data pointer goes on.
		for (outcome c : {outcome{must_be_flat ? 0x10000u : 0x10001u, 1, 2 * 8 + 1},
				  outcome{must_be_flat ? 5u : 0x10000u, (uint8_t)!must_be_flat, CG_DONE}}) {
			o = c;
			io_fake::calls = 0;
			cg_frame f(h);
			EXPECT_EQ(h.enter(f.fp).edx, c.edx);
			EXPECT_EQ(io_fake::calls, 1u);
		}
	}
}

TEST(CgIo, CompareSlotNumbersIsUnsignedAscending)
{
	std::vector<uint32_t> v = {0x80000000u, 7, 3, 0xffffffffu, 7, 0};
	qsort(v.data(), v.size(), sizeof(uint32_t), compare_slot_numbers);
	EXPECT_EQ(v, (std::vector<uint32_t>{0, 3, 7, 7, 0x80000000u, 0xffffffffu}));
}

} // namespace
