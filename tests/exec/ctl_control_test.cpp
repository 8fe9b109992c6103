// Jumps, conditional jumps, checkpoints, the clock and the internal-function
// instructions, on hand-assembled functions.
#include "tests/exec/ctl_fixture.h"
#include "tests/support/test_child.h"

#include <atomic>
#include <thread>

#include "data/mpint.h"
#include "exec/task.h"
#include "io/profile.h"

using namespace ctl;
using namespace code_asm;

namespace {

class Control : public CtlTest {};

// A JMP_FALSE on cond and what follows it: slot res gets 1 when it falls
// through, 2 on the false branch, 3 on the exception branch, and is
// returned. A label of fall_label_base (0: none) stands right after the jump.
std::vector<uint16_t> jump_false_ways(assembler &a, uint32_t cond, uint32_t res, unsigned fall_label_base = 0)
{
	unsigned lf = a.new_label(), le = a.new_label(), end = a.new_label(), fall = a.new_label();
	a.jmp_false(cond, lf, le);
	if (fall_label_base)
		a.label(fall, fall_label_base);
	a.op(INT32_LDC, {S(res), W32(1)});
	a.jmp(end);
	a.label(lf);
	a.op(INT32_LDC, {S(res), W32(2)});
	a.jmp(end);
	a.label(le);
	a.op(INT32_LDC, {S(res), W32(3)});
	a.label(end);
	a.op(OPCODE_RETURN, {P(res, 0)});
	return a.finish();
}

// i = 0; while (i < n) i += step; return i. The slots lie at `base` and up,
// so that the operands need arg mode 0, 1 or 2.
std::vector<uint16_t> counting_loop(uint32_t base, int32_t n, uint32_t step)
{
	const uint32_t i = base, lim = base + 1, c = base + 2;
	assembler a;
	unsigned top = a.new_label(), out = a.new_label(), exc = a.new_label();
	a.op(INT32_LDC, {S(i), W32(0)});
	a.op(INT32_LDC, {S(lim), W32((uint32_t)n)});
	a.label(top);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(1), S(i)}, base < 0x100 ? 1 : -1);
	a.op(INT32_LESS, {P(i, lim), P(c, 0)});
	a.jmp_false(c, out, exc);
	a.op(INT32_ADD_CONST, {P(i, step), P(i, 0)});
	a.jmp(top);
	a.label(out);
	a.op(OPCODE_RETURN, {P(i, 0)});
	a.label(exc);
	a.op(OPCODE_UNREACHABLE, {}, 2);
	return a.finish();
}

TEST_F(Control, CountingLoopInEveryArgMode)
{
	const struct {
		uint32_t base;		// first variable slot
		uint32_t slots;
		int32_t n;
		uint32_t step;
		int32_t expect;
	} cases[] = {
		{4, 8, 1000, 1, 1000},
		{4, 8, 1000, 7, 1001},
		{4, 8, 0, 1, 0},
		{4, 8, -5, 1, 0},
		{300, 304, 100, 3, 102},		// arg mode 1
		{70000, 70004, 10, 2, 10},		// arg mode 2
		{4, 8, 40, 0xfff0, 0xfff0},		// a 16-bit constant, zero-extended
	};
	for (auto &c : cases) {
		auto code = counting_loop(c.base, c.n, c.step);
		function f(code, slot_types(c.slots, {{c.base + 2, t_bool()}}));
		run r(f);
		EXPECT_EQ(int32_result(r.go()), c.expect) << c.base << " " << c.n;
		// The code generator's thunk is an exception: the first checkpoint
		// marked the function as interpreted for good (when it ran at all).
		EXPECT_EQ(f.f()->codegen_failed, 1) << c.base;
	}
}

TEST_F(Control, JumpsForwardAndByZero)
{
	assembler a;
	unsigned skip = a.new_label(), next = a.new_label();
	a.op(INT32_LDC, {S(4), W32(1)});
	a.jmp(skip);					// JMP with a fixed-up offset
	a.op(OPCODE_UNREACHABLE, {}, 2);
	a.label(skip);
	size_t j = a.here();
	a.op(OPCODE_JMP, {W32(0)}, 2);			// offset 0: the next instruction
	a.op(INT32_ADD_CONST, {P(4, 1), P(4, 0)});
	a.jmp(next);
	a.label(next);
	a.op(OPCODE_ESCAPE_NONFLAT, {S(2), S(4), S(5)}, 1);
	a.op(OPCODE_LABEL_UNREACHABLE, {}, 2);
	a.op(OPCODE_RETURN, {P(4, 0)});
	auto code = a.finish();
	ASSERT_EQ(code[j], OPCODE_JMP + 2 * OPCODE_MODE_MULT);
	function f(code, slot_types(8, {}));
	run r(f);
	EXPECT_EQ(int32_result(r.go()), 2);
}

// The condition slot holds a pointer: a boxed bool is unboxed and the jump
// runs again on the flat value; an exception takes the exception branch and
// stays in the slot.
TEST_F(Control, JumpFalseOnPointers)
{
	const struct {
		pointer_t (*cond)();
		int32_t expect;		// 1 fell through, 2 false branch, 3 exception branch
	} cases[] = {
		{[] { return boxed_bool(true); }, 1},
		{[] { return boxed_bool(false); }, 2},
		{[] { return exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION); }, 3},
	};
	for (auto &c : cases) {
		assembler a;
		function f(jump_false_ways(a, 4, 5), slot_types(8, {{4, t_bool()}}));
		run r(f);
		pointer_t p = c.cond();
		r.set_owned(4, p);
		EXPECT_EQ(int32_result(r.go()), c.expect);
		if (c.expect == 3) {
			EXPECT_EQ(r.flag(4), 1);
			EXPECT_EQ(r.word(4), p);
		} else {
			// Unboxed in place; the box was released.
			EXPECT_EQ(r.flag(4), 0);
			EXPECT_EQ(r.word(4), c.expect == 1 ? 1u : 0u);
		}
	}
}

// A compare followed by a JMP_FALSE on its result branches at once and
// steps over a label where it lands; a JMP_FALSE on another slot, or a
// landing on a label that is not plain, goes the long way. The result is
// the same either way, and the bool stays stored.
TEST_F(Control, CompareThenJumpFalseOverLabels)
{
	const struct {
		int32_t x;			// compared: x < 10
		bool other_slot;		// the jump tests slot 7 (holding `other`) instead
		bool other;
		unsigned label_base;		// the word after the jump: 0 none
		int32_t expect;			// 1 fell through, 2 false branch
	} cases[] = {
		{3, false, false, 0, 1},
		{30, false, false, 0, 2},
		{3, false, false, OPCODE_LABEL, 1},
		{30, false, false, OPCODE_LABEL, 2},
		{3, false, false, OPCODE_LABEL_1ENTRY, 1},
		{3, false, false, OPCODE_LABEL_UNREACHABLE, 1},
		{3, true, false, OPCODE_LABEL, 2},
		{30, true, true, OPCODE_LABEL, 1},
	};
	for (auto &c : cases) {
		assembler a;
		a.op(INT32_LDC, {S(4), W32((uint32_t)c.x)});
		a.op(INT32_LDC, {S(5), W32(10)});
		a.op(INT32 + OPCODE_FIXED_OP_less, {P(4, 5), P(6, 0)});
		function f(jump_false_ways(a, c.other_slot ? 7 : 6, 8, c.label_base), slot_types(12, {{6, t_bool()}, {7, t_bool()}}));
		run r(f);
		r.word(7) = c.other;
		std::string what = std::to_string(c.x) + " label " + std::to_string(c.label_base) + (c.other_slot ? " other" : "");
		EXPECT_EQ(int32_result(r.go()), c.expect) << what;
		EXPECT_EQ(r.word(6) & 0xff, c.x < 10 ? 1u : 0u) << what;
		EXPECT_EQ(r.flag(6), 0) << what;
	}
}

// Unsigned int32 compares, with the JMP_FALSE that follows them, plain and
// with a constant: -1 is the greatest unsigned value.
TEST_F(Control, UnsignedCompareThenJumpFalse)
{
	const struct {
		unsigned off;
		int32_t x;
		uint32_t y;
		bool expect;
	} cases[] = {
		{OPCODE_FIXED_OP_uless, -1, 5, false},
		{OPCODE_FIXED_OP_uless, 3, 5, true},
		{OPCODE_FIXED_OP_uless_equal, 5, 5, true},
		{OPCODE_FIXED_OP_uless_equal, -1, 5, false},
		{OPCODE_FIXED_OP_ugreater, -1, 5, true},
		{OPCODE_FIXED_OP_ugreater, 5, 5, false},
		{OPCODE_FIXED_OP_ugreater_equal, 5, 5, true},
		{OPCODE_FIXED_OP_ugreater_equal, 3, 5, false},
	};
	for (auto &c : cases) {
		for (bool constant : {false, true}) {
			assembler a;
			a.op(INT32_LDC, {S(4), W32((uint32_t)c.x)});
			a.op(INT32_LDC, {S(5), W32(c.y)});
			if (constant)
				a.op(INT32 + c.off + (OPCODE_FIXED_OP_C_add - OPCODE_FIXED_OP_add), {P(4, c.y), P(6, 0)});
			else
				a.op(INT32 + c.off, {P(4, 5), P(6, 0)});
			function f(jump_false_ways(a, 6, 8), slot_types(12, {{6, t_bool()}}));
			run r(f);
			std::string what = std::to_string(c.off) + " " + std::to_string(c.x) + (constant ? " const" : "");
			EXPECT_EQ(int32_result(r.go()), c.expect ? 1 : 2) << what;
			EXPECT_EQ(r.word(6) & 0xff, c.expect ? 1u : 0u) << what;
		}
	}
}

// The compare's look-ahead reads what follows only as a JMP_FALSE: a result
// in the highest arg-mode-1 slot, with no jump after it, goes on in order.
TEST_F(Control, CompareIntoSlot65535WithoutAJump)
{
	for (int32_t x : { 3, 30 }) {
		assembler a;
		a.op(INT32_LDC, {S(0xfffd), W32((uint32_t)x)});
		a.op(INT32_LDC, {S(0xfffe), W32(10)});
		a.op(INT32 + OPCODE_FIXED_OP_less, {P(0xfffd, 0xfffe), P(0xffff, 0)});
		a.op(INT32_LDC, {S(0xfffc), W32(5)});
		a.op(OPCODE_RETURN, {P(0xfffc, 0)});
		function f(a.finish(), slot_types(0x10004, {{0xffff, t_bool()}}));
		run r(f);
		EXPECT_EQ(int32_result(r.go()), 5) << x;
		EXPECT_EQ(r.word(0xffff) & 0xff, x < 10 ? 1u : 0u) << x;
	}
}

TEST_F(Control, ReadClockStoresTheTickAndKeepsTheFlag)
{
	assembler a;
	a.op(OPCODE_READ_CLOCK, {S(4)});
	a.op(OPCODE_READ_CLOCK, {S(5)}, 2);
	a.op(OPCODE_RETURN, {P(5, 0)});
	function f(a.finish(), slot_types(8, {}));
	run r(f);
	u_cg_upcall_vector[0] = 0x12345678;
	EXPECT_EQ(int32_result(r.go()), 0x12345678);
	EXPECT_EQ(r.word(4), 0x12345678u);
	EXPECT_EQ(r.flag(4), 0);
	u_cg_upcall_vector[0] = 0;
}

// A synchronous run has no execution to preempt: its checkpoints go on while
// the tick moves under them.
TEST_F(Control, SynchronousRunIsNeverPreempted)
{
	auto code = counting_loop(4, 200000, 1);
	function f(code, slot_types(8, {{6, t_bool()}}));
	run r(f);
	std::atomic<bool> stop{false};
	std::thread ticker([&] {
		while (!stop.load())
			__atomic_fetch_add(&u_cg_upcall_vector[0], 1, __ATOMIC_RELAXED);
	});
	int32_t v = int32_result(r.go());
	stop = true;
	ticker.join();
	EXPECT_EQ(v, 200000);
	u_cg_upcall_vector[0] = 0;
}

// A function that nothing can compile (no code-generator thunk at all) is
// interpreted, like one whose thunk is an exception.
TEST_F(Control, CheckpointWithoutCodeGenerator)
{
	assembler a;
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(0)}, 1);
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST + 4), S(2), S(4), S(5)}, 2);
	a.op(INT32_LDC, {S(4), W32(9)});
	a.op(OPCODE_RETURN, {P(4, 0)});
	function f(a.finish(), slot_types(8, {}));
	pointer_dereference(f.f()->codegen);
	f.f()->codegen = 0;
	run r(f);
	EXPECT_EQ(int32_result(r.go()), 9);
	EXPECT_EQ(f.f()->codegen_failed, 1);
}

TEST_F(Control, UnreachableIsAnInternalError)
{
	assembler a;
	a.op(OPCODE_LABEL, {}, 2);
	a.op(OPCODE_UNREACHABLE, {}, 2);
	function f(a.finish(), slot_types(8, {}));
	EXPECT_EXIT_SPAWNED({ run r(f); r.go(); }, ::testing::ExitedWithCode(127), "INTERNAL ERROR at ipret-1:3428: unreachable code");
}

// Thread exit ends an execution; a synchronous run has none.
TEST_F(Control, ExitThreadNeedsAnExecution)
{
	assembler a;
	a.op(OPCODE_EXIT_THREAD, {W32(4)}, 2);
	function f(a.finish(), slot_types(8, {{4, t_unknown()}}));
	EXPECT_EXIT_SPAWNED({ run r(f); r.go(); }, ::testing::ExitedWithCode(127), "exit_thread: t_fn: not an execution");
}

}

namespace {

// Generated code as the checkpoint sees it: a codegen_data object with one
// entry per checkpoint, and an entry stub that reports where to resume.
struct fake_codegen {
	struct data hdr;
	uint8_t *code_base;
	uint32_t code_size;
	uint8_t *code_start;
	struct data *function;
	uint8_t is_saved;
	uint32_t n_entries;
	void *owned_block;
	void *entries[2];
};

struct entry_call {
	int calls;
	frame_s *fp;
	uint32_t *upcall_vector;
	uint32_t tick;
	void *entry;
	uint64_t answer;	// the position word; the frame goes below it
	bool with_frame;
} entry_seen;

uint64_t fake_entry(frame_s *fp, uint32_t *upcall_vector, uint32_t tick, void *entry)
{
	entry_seen.calls++;
	entry_seen.fp = fp;
	entry_seen.upcall_vector = upcall_vector;
	entry_seen.tick = tick;
	entry_seen.entry = entry;
	return entry_seen.answer | (entry_seen.with_frame ? (uint32_t)(uintptr_t)fp : 0);
}

class Codegen : public CtlTest {
protected:
	fake_codegen cg{};
	void SetUp() override
	{
		CtlTest::SetUp();
		cg.hdr.tag = DATA_TAG_codegen;
		cg.n_entries = 2;
		cg.entries[0] = (void *)0x1000;
		cg.entries[1] = (void *)0x2000;
		entry_seen = {};
		u_codegen_entry = (void *)fake_entry;
	}
	void TearDown() override { u_codegen_entry = nullptr; }
	void attach(function &f)
	{
		pointer_dereference(f.f()->codegen);
		f.f()->codegen = pointer_data(&cg.hdr);
	}
	void detach(function &f) { f.f()->codegen = 0; }
};

// Generated code escapes back asking for the frame's repair: a slot that must
// be flat but holds a box is unboxed before interpretation resumes at the
// position it names, where the escape is counted.
TEST_F(Codegen, EscapeRepairsTheFrameAndResumes)
{
	assembler a;
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST + CHECKPOINT_STEP), S(0)}, 1);
	a.op(INT32_LDC, {S(4), W32(1)});		// skipped by the escape
	size_t resume = a.op(OPCODE_RETURN, {P(4, 0)});
	function f(a.finish(), slot_types(8, {}));
	f.vflags[4 * 4 + 1] = 1;			// slot 4: must be flat
	std::vector<uint32_t> escapes(f.f()->code_size);
	f.f()->escape_data = escapes.data();
	profiling_escapes = 1;
	attach(f);
	entry_seen.answer = (uint64_t)(resume * 2 + 1) << 32;
	entry_seen.with_frame = true;
	{
		run r(f);
		r.set_owned(4, boxed_int32(42));
		u_cg_upcall_vector[0] = 5;
		EXPECT_EQ(int32_result(r.go()), 42);
		EXPECT_EQ(entry_seen.calls, 1);
		EXPECT_EQ(entry_seen.fp, r.fp);
		EXPECT_EQ(entry_seen.upcall_vector, u_cg_upcall_vector);
		EXPECT_EQ(entry_seen.tick, 5u);
		EXPECT_EQ(entry_seen.entry, (void *)0x2000);
		EXPECT_EQ(r.flag(4), 0);
		EXPECT_EQ(r.word(4), 42u);
		EXPECT_EQ(escapes[resume], 1u);
		EXPECT_EQ(f.f()->codegen_failed, 0);
	}
	profiling_escapes = 0;
	u_cg_upcall_vector[0] = 0;
	detach(f);
}

// An escape with position -1 hands back an execution to switch to; none
// leaves u_run.
TEST_F(Codegen, EscapeWithoutPositionLeaves)
{
	assembler a;
	a.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(1), S(4)}, 1);
	a.op(OPCODE_UNREACHABLE, {}, 2);
	function f(a.finish(), slot_types(8, {}));
	attach(f);
	entry_seen.answer = (uint64_t)0xffffffffu << 32;
	run r(f);
	EXPECT_EQ(r.go(), 0u);
	EXPECT_EQ(entry_seen.calls, 1);
	EXPECT_EQ(entry_seen.entry, (void *)0x1000);
	detach(f);
}

}
