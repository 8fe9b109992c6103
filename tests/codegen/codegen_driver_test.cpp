// The driver, the translation loop and the checkpoint entries and escapes:
// small functions of internal code compiled for real, entered through the
// global entry stub at their checkpoints on a real frame, and where generated
// code hands back to the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/args.h"
#include "base/mem_al.h"
#include "codegen/cg-code.h"
#include "codegen/codegen.h"
#include "codegen/cg-flags.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/ipret.h"
#include "exec/upcall.h"
#include "os/asm.h"
#include "tests/codegen/cg_fixture.h"

namespace {

constexpr uint16_t M1 = OPCODE_MODE_MULT;
constexpr uint16_t INT32 = M1 + OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT;
constexpr uint16_t ADD32 = INT32 + OPCODE_FIXED_OP_add;
constexpr uint16_t CHECKPOINT = M1 + OPCODE_CHECKPOINT;
constexpr uint16_t TAKE_BORROWED = M1 + OPCODE_TAKE_BORROWED;
constexpr uint16_t ESCAPE_NONFLAT = M1 + OPCODE_ESCAPE_NONFLAT;
constexpr uint16_t LABEL = 2 * OPCODE_MODE_MULT + OPCODE_LABEL;
constexpr uint16_t LABEL_UNREACHABLE = 2 * OPCODE_MODE_MULT + OPCODE_LABEL_UNREACHABLE;
constexpr uint16_t UNREACHABLE = 2 * OPCODE_MODE_MULT + OPCODE_UNREACHABLE;
// Generated code never handles it: it always hands back to the interpreter.
constexpr uint16_t EXCEPTION_CLASS = M1 + OPCODE_EXCEPTION_CLASS;

// Internal code written word by word; positions are code-word indexes.
struct code_writer {
	std::vector<uint16_t> w;
	size_t checkpoint(uint32_t number, std::vector<uint16_t> slots = {})
	{
		size_t at = w.size();
		w.insert(w.end(), {CHECKPOINT, (uint16_t)number, (uint16_t)(number >> 16), (uint16_t)slots.size()});
		w.insert(w.end(), slots.begin(), slots.end());
		return at;
	}
	size_t add(uint16_t a, uint16_t b, uint16_t d)
	{
		size_t at = w.size();
		w.insert(w.end(), {ADD32, a, b, d, 0});
		return at;
	}
	size_t escaping() { return op({EXCEPTION_CLASS, 1, 2, 3}); }
	size_t op(std::vector<uint16_t> words)
	{
		size_t at = w.size();
		w.insert(w.end(), words.begin(), words.end());
		return at;
	}
};

// One function of int32 slots, compiled by the driver.
struct compiled_fn {
	static constexpr uint32_t SLOTS = 16;
	struct data *fn;
	const struct type *types[SLOTS];
	uint8_t vflags[4 * SLOTS] = {};
	std::vector<uint16_t> code;
	struct data *cg = nullptr;

	explicit compiled_fn(std::vector<uint16_t> words) : code(std::move(words))
	{
		fn = (struct data *)mem_calign(data_function_constant_pool_offset(0) + 16, 16, nullptr);
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		auto *f = da(fn, function);
		for (auto &t : types)
			t = type_get_fixed(2, false);
		f->frame_slots = SLOTS + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = 1;
		f->n_return_values = 1;
		f->code = code.data();
		f->code_size = (uint32_t)code.size();
		f->slot_types = types;
		f->variable_flags = vflags;
		f->function_name = const_cast<char *>("drvtest");
	}
	~compiled_fn()
	{
		// The free method of tag 14, without the value model's table.
		if (cg) {
			u_codegen_free(cg);
			mem_free_aligned(cg);
		}
		mem_free_aligned(fn);
	}
	void vflag(int slot, unsigned which, uint8_t v) { vflags[4 * slot + which] = v; }
	// One flat argument in slot 1; local directory entry 0 is the function itself.
	module_function self{};
	local_arg arg{1, 0, 1};
	void call_itself()
	{
		auto *f = da(fn, function);
		f->n_arguments = 1;
		f->args = &arg;
		f->local_directory_size = 1;
		f->local_directory[0] = &self;
		self.function = (pointer_t)(uintptr_t)fn;
	}
	bool compile()
	{
		cg_context ctx;
		cg_context_init(&ctx, fn);
		if (da(fn, function)->local_directory_size) {
			ctx.local_functions = (struct data **)mem_alloc(sizeof(struct data *), nullptr);
			ctx.local_functions[0] = fn;
		}
		bool ok = codegen_compile(&ctx);
		if (ok) {
			cg = ctx.codegen_result;
			ctx.codegen_result = nullptr;
		}
		cg_context_done(&ctx);
		return ok;
	}
	data_codegen *data() { return da(cg, codegen); }
};

__attribute__((force_align_arg_pointer, noinline)) uint64_t enter_stub(frame_s *fp, uint32_t *vector, uint32_t tick,
								       void *entry)
{
	return ((cg_entry_fn)u_codegen_entry)(fp, vector, tick, entry);
}

struct frame_of {
	frame_s *fp;
	explicit frame_of(compiled_fn &c)
	{
		fp = u_stack_alloc(nullptr, c.fn, nullptr);
		memset(fp, 0, 4 * compiled_fn::SLOTS);
	}
	~frame_of() { u_stack_free(frame_stack_chunk(fp)); }
	uint8_t &flag(uint32_t slot) { return ((uint8_t *)fp)[slot]; }
};

class CodegenDriver : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		asm_init();
		u_codegen_init();
	}
	static void TearDownTestSuite() { u_codegen_done(); }
	void SetUp() override { cg_upcalls::reset(); }

	// Enters entry k on frame fp; ticked: the tick stamp moved since the snapshot.
	static cg_result enter(compiled_fn &c, frame_s *fp, uint32_t k, bool ticked = false)
	{
		uint32_t *v = cg_test_vector();
		v[0] = 100;
		EXPECT_LT(k, c.data()->n_entries);
		uint64_t r = enter_stub(fp, v, ticked ? 99 : 100, c.data()->entries[k]);
		return {(uint32_t)r, (uint32_t)(r >> 32)};
	}
	static cg_result enter(compiled_fn &c, frame_of &f, uint32_t k, bool ticked = false)
	{
		return enter(c, f.fp, k, ticked);
	}
};

TEST_F(CodegenDriver, EntryRunsToTheFirstInstructionGeneratedCodeLeaves)
{
	code_writer w;
	w.checkpoint(32);
	size_t esc = w.escaping();
	w.op({UNREACHABLE});
	compiled_fn c(w.w);
	ASSERT_TRUE(c.compile());
	ASSERT_EQ(c.data()->n_entries, 1u);
	EXPECT_EQ(c.data()->function, c.fn);
	EXPECT_FALSE(c.data()->is_saved);
	frame_of f(c);
	cg_result r = enter(c, f, 0);
	EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f.fp);
	EXPECT_EQ(r.edx, 2 * esc);
}

TEST_F(CodegenDriver, SourceHoldingAPointerLeavesBeforeTheOperation)
{
	code_writer w;
	w.checkpoint(32);
	size_t add = w.add(1, 2, 3);
	w.escaping();
	compiled_fn c(w.w);
	c.call_itself();
	c.vflag(1, VARIABLE_FLAG_ARGUMENT, 1);
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	f.flag(1) = 1;
	f.fp[3] = 77;
	EXPECT_EQ(enter(c, f, 0).edx, 2 * add);
	EXPECT_EQ(f.fp[3], 77u);
}

TEST_F(CodegenDriver, TickAtTheFunctionsFirstCheckpointRestartsIt)
{
	code_writer w;
	w.checkpoint(32);
	w.escaping();
	compiled_fn c(w.w);
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	cg_result r = enter(c, f, 0, true);
	EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f.fp);
	EXPECT_EQ(r.edx, 0u);
}

TEST_F(CodegenDriver, TickAtALaterCheckpointResumesAtTheCheckpoint)
{
	code_writer w;
	w.checkpoint(32);
	size_t cp = w.checkpoint(36);
	size_t add = w.escaping();
	compiled_fn c(w.w);
	ASSERT_TRUE(c.compile());
	ASSERT_EQ(c.data()->n_entries, 2u);
	frame_of f(c);
	EXPECT_EQ(enter(c, f, 1, true).edx, 2 * cp);
	EXPECT_EQ(enter(c, f, 1).edx, 2 * add);
}

TEST_F(CodegenDriver, ListedSlotsAreCheckedAtTheEntry)
{
	code_writer w;
	w.checkpoint(32);
	w.checkpoint(36, {5, 6});
	size_t add = w.escaping();
	compiled_fn c(w.w);
	c.vflag(5, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	c.vflag(6, VARIABLE_FLAG_MUST_BE_DATA, 1);
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	// Flat and data as promised: on into the body.
	EXPECT_EQ(enter(c, f, 1).edx, 2 * add);
	// A must_be_flat slot that holds a pointer: back at the next
	// instruction, asking for the repair.
	f.flag(5) = 1;
	EXPECT_EQ(enter(c, f, 1).edx, 2 * add + 1);
	// A must_be_data slot that holds a thunk: the same.
	f.flag(5) = 0;
	f.flag(6) = 1;
	f.fp[6] = 0x1001;
	EXPECT_EQ(enter(c, f, 1).edx, 2 * add + 1);
	// With its flag byte clear the slot holds no pointer (its word is a
	// flat value, or nothing yet): on into the body.
	f.flag(6) = 0;
	EXPECT_EQ(enter(c, f, 1).edx, 2 * add);
}

TEST_F(CodegenDriver, UnreachableCheckpointHandsBackAtOnce)
{
	code_writer w;
	w.checkpoint(32);
	w.op({UNREACHABLE});
	w.op({LABEL_UNREACHABLE});
	w.checkpoint(36);
	w.op({LABEL});
	size_t add = w.escaping();
	compiled_fn c(w.w);
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	EXPECT_EQ(enter(c, f, 1).edx, 2 * (add - 1) + 1);
}

TEST_F(CodegenDriver, GapsInTheCheckpointNumbersGetNoEntry)
{
	code_writer w;
	w.checkpoint(32);
	w.checkpoint(44);
	w.op({UNREACHABLE});
	compiled_fn c(w.w);
	ASSERT_TRUE(c.compile());
	ASSERT_EQ(c.data()->n_entries, 4u);
	EXPECT_NE(c.data()->entries[0], nullptr);
	EXPECT_EQ(c.data()->entries[1], nullptr);
	EXPECT_EQ(c.data()->entries[2], nullptr);
	EXPECT_NE(c.data()->entries[3], nullptr);
}

TEST_F(CodegenDriver, TakeBorrowedOwnsTheArgument)
{
	code_writer w;
	w.checkpoint(32);
	w.op({TAKE_BORROWED, 4});
	size_t add = w.escaping();
	compiled_fn c(w.w);
	c.vflag(4, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
	c.types[4] = type_get_unknown();
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	f.fp[4] = 0x1234560;
	// Borrowed: a reference is taken and the slot owns it.
	EXPECT_EQ(enter(c, f, 0).edx, 2 * add);
	EXPECT_EQ(f.flag(4), 1);
	EXPECT_EQ(cg_upcalls::references, 1u);
	EXPECT_EQ(cg_upcalls::last_reference, 0x1234560u);
	// Already owned: nothing more.
	EXPECT_EQ(enter(c, f, 0).edx, 2 * add);
	EXPECT_EQ(cg_upcalls::references, 1u);
}

TEST_F(CodegenDriver, EscapeNonflatLeavesForTheRepairOfListedSlots)
{
	code_writer w;
	w.checkpoint(32);
	w.op({ESCAPE_NONFLAT, 1, 5});
	size_t add = w.escaping();
	compiled_fn c(w.w);
	c.vflag(5, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	ASSERT_TRUE(c.compile());
	frame_of f(c);
	EXPECT_EQ(enter(c, f, 0).edx, 2 * add);
	f.flag(5) = 1;
	EXPECT_EQ(enter(c, f, 0).edx, 2 * add + 1);
}

TEST_F(CodegenDriver, EveryInstructionStartsAtItsOwnLabel)
{
	// Operand lengths by arg mode: a wrongly decoded length would misplace
	// the checkpoint that follows, whose entry is then wrong or missing.
	for (uint16_t mode : {0, 1, 2}) {
		SCOPED_TRACE(mode);
		code_writer w;
		w.checkpoint(32);
		uint16_t add = (uint16_t)(mode * OPCODE_MODE_MULT + OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT +
					  OPCODE_FIXED_OP_add);
		uint16_t exc = (uint16_t)(mode * OPCODE_MODE_MULT + OPCODE_EXCEPTION_CLASS);
		if (mode == 0)
			w.op({add, 1 | 2 << 8, 3 | 0 << 8, exc, 1 | 2 << 8, 3});
		else if (mode == 1)
			w.op({add, 1, 2, 3, 0, exc, 1, 2, 3});
		else
			w.op({add, 1, 0, 2, 0, 3, 0, 0, 0, exc, 1, 0, 2, 0, 3, 0});
		size_t cp = w.checkpoint(36);
		w.escaping();
		compiled_fn c(w.w);
		ASSERT_TRUE(c.compile());
		ASSERT_EQ(c.data()->n_entries, 2u);
		frame_of f(c);
		EXPECT_EQ(enter(c, f, 1, true).edx, 2 * cp);
	}
}

// f (x) calls itself twice with x, x doubled before the second call. A
// call of a function by itself that passes its arguments flat tests the
// tick and goes past the callee's entry tests; the checkpoint after a call
// tests no tick, and neither does the second call, which only the first
// one's return reaches.
TEST_F(CodegenDriver, SelfCallsTestTheTickAndGoPastTheEntryTests)
{
	const uint16_t CALL = M1 + OPCODE_CALL_STRICT;
	code_writer w;
	w.checkpoint(32);
	w.op({ESCAPE_NONFLAT, 0});
	// One argument (slot 1, flags 0), function 0, result mask 1, result slot 2.
	size_t call1 = w.op({CALL, 1, 1, 0, 1, 0, 1, 2, 0, 1});
	w.checkpoint(40);
	w.add(1, 1, 1);
	size_t call2 = w.op({CALL, 1, 1, 0, 1, 0, 1, 2, 0, 1});
	w.checkpoint(48);
	w.escaping();
	for_each_mask([&](const cg_mask &) {
		compiled_fn c(w.w);
		c.call_itself();
		ASSERT_TRUE(c.compile());
		ASSERT_EQ(c.data()->n_entries, 5u);
		const uint32_t F = compiled_fn::SLOTS + FRAME_HEADER_SLOTS;
		{
			SCOPED_TRACE("a tick: the second call goes on, the callee's first call stops");
			frame_of f(c);
			f.fp[1] = 21;
			frame_get_header(f.fp)->timestamp = 6;
			cg_result r = enter(c, f, 2, true);
			frame_s *callee = f.fp - F, *next = f.fp - 2 * F;
			EXPECT_EQ(r.edx, 0u) << "the interpreter runs the new frame from its start";
			EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)next);
			frame_header *h = frame_get_header(callee);
			EXPECT_EQ(h->function, c.fn);
			EXPECT_EQ(h->return_ip, 2 * (call2 + 6));
			EXPECT_EQ(h->timestamp, 6u);
			EXPECT_EQ(h->call_kind, CALL_KIND_STRICT);
			EXPECT_EQ(callee[1], 42u);
			EXPECT_EQ(((uint8_t *)callee)[1], 0);
			h = frame_get_header(next);
			EXPECT_EQ(h->function, c.fn);
			EXPECT_EQ(h->return_ip, 2 * (call1 + 6));
			EXPECT_EQ(h->timestamp, 6u);
			EXPECT_EQ(h->available_slots, frame_get_header(f.fp)->available_slots - 2 * F);
			EXPECT_EQ(next[1], 42u);
		}
		{
			SCOPED_TRACE("no tick: self-calls until the stack chunk is full");
			frame_of f(c);
			f.fp[1] = 5;
			uint32_t available = frame_get_header(f.fp)->available_slots;
			cg_result r = enter(c, f, 0);
			frame_s *last = f.fp - (available / F) * F;
			EXPECT_EQ(r.edx, 2 * call1) << "the first call, with no room for its frame";
			EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)last);
			EXPECT_EQ(last[1], 5u);
			EXPECT_EQ(frame_get_header(last)->function, c.fn);
			EXPECT_EQ(frame_get_header(last)->return_ip, 2 * (call1 + 6));
		}
		{
			SCOPED_TRACE("a pointer in the flat argument");
			frame_of f(c);
			f.fp[1] = 0x10000;
			f.flag(1) = 1;
			cg_result r = enter(c, f, 0);
			EXPECT_EQ(r.edx, 2 * call1 + 1) << "the instruction after the start, slots repaired";
			EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f.fp);
		}
	});
}

// f (n) = 0 when n < 1, else f (f (n - 1)) (the slot of the result r holds
// the argument of each call). Entered after its first call, r = 2 and a tick
// pending, f (3) makes its second call, whose callee
// f (2) stops at its own first call, leaving the new frame f (1) to the
// interpreter, whose tick there advances that frame's timestamp; f (1) then
// runs in generated code again, the entry frame. Each return hands its
// timestamp back to its caller, so the advance reaches f (2) and f (3)
// through the returns of calls of the function by itself (those of the
// entry frame and of the frames made before it); where nothing advanced,
// every frame keeps the timestamp it had.
TEST_F(CodegenDriver, ReturnsOfSelfCallsHandTheTimestampBack)
{
	const uint16_t CALL = M1 + OPCODE_CALL_STRICT;
	const uint16_t RETURN = M1 + OPCODE_RETURN;
	// Slots: 1 n, 2 r, 3 the bool k (the flag bytes of these lie in slot 0).
	code_writer w;
	w.checkpoint(32);
	w.op({ESCAPE_NONFLAT, 0});
	w.op({INT32 + OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_less, 1, 1, 3, 0});
	// False: on to the label past the return (8 bytes on); the exception
	// offset is never taken by generated code.
	w.op({M1 + OPCODE_JMP_FALSE, 3, 8, 0, 8, 0});
	w.op({RETURN, 1, RETURN_FLAG_LEFT_FLAT});
	w.op({LABEL});
	w.op({INT32 + OPCODE_FIXED_OP_C + OPCODE_FIXED_OP_subtract, 1, 1, 2, 0});
	// One argument (slot 2, flags 0), function 0, result mask 1, result slot 2.
	w.op({CALL, 1, 1, 0, 2, 0, 1, 2, 0, 1});
	w.checkpoint(40);
	w.op({CALL, 1, 1, 0, 2, 0, 1, 2, 0, 1});
	w.checkpoint(48);
	size_t ret = w.op({RETURN, 2, RETURN_FLAG_LEFT_FLAT});
	// f (3)'s caller is the sentinel above the stack chunk's first frame:
	// its return is the interpreter's.
	data_function *marker = da(u_top_frame_marker, function);
	pointer_t saved = marker->codegen;
	if (!marker->codegen)
		marker->codegen = 0x20001;
	for_each_mask([&](const cg_mask &) {
		compiled_fn c(w.w);
		c.call_itself();
		// The shape a translated function has: with it a call of the
		// function by itself leaves its landing in the callee's call word,
		// and the returns test for it.
		auto *fd = da(c.fn, function);
		std::vector<uint64_t> shaped((ipret_slot_types_size(compiled_fn::SLOTS, 1, 1) + 7) / 8);
		auto **types = (const struct type **)shaped.data();
		types[1] = types[2] = c.types[1];
		types[3] = type_get_bool();
		fd->slot_types = types;
		const struct type *result = c.types[1];
		u_ipret_fill_flat_sizes(fd, &result);
		ASSERT_TRUE(c.compile());
		ASSERT_EQ(c.data()->n_entries, 5u);
		// A return finds its caller's machine code through the function.
		da(c.fn, function)->codegen = pointer_data(c.cg);
		const uint32_t F = compiled_fn::SLOTS + FRAME_HEADER_SLOTS;
		for (uint32_t ticks : {0u, 1u, 3u}) {
			SCOPED_TRACE(testing::Message() << ticks << " ticks");
			frame_of f(c);
			ASSERT_GE(frame_get_header(f.fp)->available_slots, 3 * F);
			frame_header *h = frame_get_header(f.fp);
			h->timestamp = 6;
			h->call_kind = CALL_KIND_CALL;
			h->pad_[0] = h->pad_[1] = h->pad_[2] = 0;
			f.fp[1] = 3;
			f.fp[2] = 2;
			frame_s *f2 = f.fp - F, *f1 = f.fp - 2 * F;
			cg_result r = enter(c, f, 2, true);
			ASSERT_EQ(r.edx, 0u);
			ASSERT_EQ(r.eax, (uint32_t)(uintptr_t)f1);
			EXPECT_EQ(frame_get_header(f1)->timestamp, 6u);
			frame_get_header(f1)->timestamp += ticks;
			r = enter(c, f1, 0);
			EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f.fp) << "the return from f (3) is left to the interpreter";
			EXPECT_EQ(r.edx, 2 * ret);
			EXPECT_EQ(f.fp[2], 0u);
			EXPECT_EQ(frame_get_header(f2)->timestamp, 6 + ticks);
			EXPECT_EQ(frame_get_header(f.fp)->timestamp, 6 + ticks);
		}
	});
	marker->codegen = saved;
}

// Every call clears the new frame's flag bytes, so at the function's start
// only an argument can hold a pointer: a source that is an argument is tested
// (a pointer leaves before the operation), a local is not (the flag byte
// planted below is not looked at), whether the argument is known by its mark
// or only by the argument list.
TEST_F(CodegenDriver, AtTheStartOnlyArgumentsMayHoldPointers)
{
	code_writer w;
	w.checkpoint(32);
	size_t add = w.add(1, 2, 3);
	size_t end = w.escaping();
	for (bool marked : {true, false}) {
		SCOPED_TRACE(marked ? "argument marked" : "argument listed only");
		compiled_fn c(w.w);
		c.call_itself();
		if (marked)
			c.vflag(1, VARIABLE_FLAG_ARGUMENT, 1);
		ASSERT_TRUE(c.compile());
		{
			frame_of f(c);
			f.flag(1) = 1;
			EXPECT_EQ(enter(c, f, 0).edx, 2 * add);
		}
		frame_of f(c);
		f.fp[1] = 40;
		f.fp[2] = 2;
		f.flag(2) = 1;
		EXPECT_EQ(enter(c, f, 0).edx, 2 * end);
		EXPECT_EQ(f.fp[3], 42u) << "a local at the start is known flat";
	}
}

TEST(CodegenQueries, MasksFollowTheProcessorFeatures)
{
	asm_init();
	struct row {
		uint32_t mask;
		uint32_t fma, cmp;
	} rows[] = {
		{~0u & ~F(fp16), cpu_test_feature(CPU_FEATURE_fma) ? 6u : 0u, 6},
		{~(F(fma) | F(fp16)), 0, 6},
		{~(F(sse2) | F(fma) | F(fp16)), 0, 2},
		{~(F(sse) | F(sse2) | F(fma) | F(fp16)), 0, 0},
	};
	asm_init();
	for (const row &r : rows) {
		cpu_feature_set_mask(r.mask);
		SCOPED_TRACE(r.mask);
		EXPECT_EQ(u_codegen_fma() & 6, r.fma);
		if (cpu_test_feature(CPU_FEATURE_sse)) {
			EXPECT_EQ(u_codegen_cmp_select(), r.cmp);
		}
	}
	cpu_feature_set_mask(~0u);
	EXPECT_EQ(u_codegen_real_align(), 0u);
}

// Damaged internal code is an internal error that names the routine, never a
// read or write outside the function's code and frame.
TEST(CodegenDriverDeath, MalformedCodeIsAnInternalError)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		std::vector<uint16_t> code;
		const char *message;
	} rows[] = {
		{{CHECKPOINT, 32, 0, 0, 3 * OPCODE_MODE_MULT}, "gen_function: invalid opcode 1800"},
		{{CHECKPOINT, 32, 0, 0, ADD32, 1, 2}, "gen_function: ran out of code in drvtest"},
		{{CHECKPOINT, 32, 0, 0, ADD32, 1, 2, 300, 0}, "gen_function: drvtest: invalid slot 300"},
		{{CHECKPOINT, 0xfff0, 0x7fff, 0, UNREACHABLE}, "gen_function: drvtest: invalid checkpoint number"},
		{{CHECKPOINT, 32, 0, 2, 1}, "gen_function: ran out of code in drvtest"},
		{{CHECKPOINT, 32, 0, 0, CHECKPOINT, 32, 0, 0, UNREACHABLE}, "checkpoint 32 appears twice"},
	};
	for (const row &r : rows) {
		EXPECT_DEATH(
			{
				asm_init();
				u_codegen_init();
				compiled_fn c(r.code);
				c.compile();
			},
			r.message);
	}
}

}
