// Moves, reference moves, boxing, dereference, evaluation and the clock, run
// on real frames: what lands in the slots and flag bytes, how many
// references the runtime is asked for, and when the code leaves to the
// interpreter.
#include "codegen/cg-ops.h"
#include "exec/ipret.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// Source and destination slots, four words apart so that the 64-bit move, two words wide, cannot
// overlap.
const int32_t A = 10, D = 14;
const uint32_t ESCAPED = 4; // the exit record of code position 2
const uint32_t P = 0x10000; // a fake data pointer
const uint32_t THUNK = P | 1;

struct fakes {
	static inline unsigned dereferences, boxes;
	static inline uint32_t last;
	static void dereference(uint32_t p)
	{
		dereferences++;
		last = p;
	}
	static uint32_t box(uint32_t *fp, uint32_t slot)
	{
		boxes++;
		// The result depends on the word in the frame at the time of the call, so a stale slot
		// shows up as a wrong pointer. Multiples of 16 keep the low bit clear, as for data.
		return 0x20000 + 16 * fp[slot];
	}
	static uint32_t box_move(uint32_t *fp, uint32_t slot)
	{
		// The word has to be read before it is zeroed. Going through box also counts the call, so
		// both boxing opcodes expect boxes to be 1.
		uint32_t p = box(fp, slot);
		fp[slot] = 0;
		return p;
	}
	static void reset(cg_harness &h)
	{
		dereferences = boxes = 0;
		last = 0;
		h.vector[3] = (uint32_t)(uintptr_t)dereference;
		h.vector[5] = (uint32_t)(uintptr_t)box;
		h.vector[6] = (uint32_t)(uintptr_t)box_move;
	}
};

void boxed(cg_harness &h)
{
	for (int32_t s : {A, D})
		h.types[s] = type_get_unknown();
}

TEST(CgMove, FlatMove)
{
	// -1 keeps both slots in memory; otherwise the number names the slot that lives in EBX.
	for (int32_t reg : {-1, (int32_t)A, (int32_t)D}) {
		cg_harness h;
		if (reg >= 0)
			h.in_register(reg, R_BX);
		ASSERT_TRUE(gen_flat_move(&h.ctx, A, D));
		// The source is known flat because its test has passed, the destination because a flat
		// value was just stored there.
		EXPECT_TRUE(flag_cache_is_clear(&h.ctx, A) && flag_cache_is_clear(&h.ctx, D));
		h.finish();
		cg_frame f(h);
		f[A] = 0x1234;
		EXPECT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(f[D], 0x1234u);
		cg_frame g(h);
		// The same finished code is entered again on a fresh frame. The destination must still
		// hold its filler word, so the flag test has to come before the store.
		g.flag(A) = 1;
		EXPECT_EQ(h.enter(g.fp).edx, ESCAPED) << "a boxed source is the interpreter's";
		EXPECT_EQ(g[D], 0xdead0000u + D);
	}
	// A 64-bit value, and a copy onto itself that is only the test.
	cg_harness h;
	h.types[A] = h.types[D] = type_get_fixed(3, false);
	ASSERT_TRUE(gen_flat_move(&h.ctx, A, D));
	size_t len = h.ctx.insn_out_len;
	ASSERT_TRUE(gen_flat_move(&h.ctx, D, D));
	EXPECT_EQ(h.ctx.insn_out_len, len) << "known flat and the same slot: nothing";
	cg_frame f(h);
	// The value needs more than 32 bits, so a move that dropped the upper word would fail here.
	f.set<int64_t>(A, -0x123456789ll);
	EXPECT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f.get<int64_t>(D), -0x123456789ll);
}

TEST(CgMove, RefMove)
{
	// A source flag of 1 means the slot owns a reference. A move hands that over and asks for
	// none; with flag 0 there is nothing to hand over, so one is requested. A copy leaves two
	// owners and also requests one. The clearing form zeroes the source word too, while the plain
	// move leaves P behind with flag 0.
	struct row {
		const char *name;
		unsigned opcode;
		bool pointer_argument;
		uint8_t src_flag;
		unsigned references;
		uint8_t src_flag_after;
		uint32_t src_after;
	} rows[] = {
		{"move from a local", OPCODE_REF_MOVE, false, 1, 0, 0, P},
		{"move from a lent argument", OPCODE_REF_MOVE, true, 0, 1, 0, P},
		{"move from an owned argument", OPCODE_REF_MOVE, true, 1, 0, 0, P},
		{"move clear from a local", OPCODE_REF_MOVE_CLEAR, false, 1, 0, 0, 0},
		{"move clear, borrowed", OPCODE_REF_MOVE_CLEAR, false, 0, 1, 0, 0},
		{"copy", OPCODE_REF_COPY, false, 1, 1, 1, P},
	};
	for (const row &r : rows)
		for (int32_t reg : {-1, (int32_t)A, (int32_t)D}) {
			SCOPED_TRACE(testing::Message() << r.name << " reg " << reg);
			cg_harness h;
			boxed(h);
			if (reg >= 0)
				h.in_register(reg, R_BX);
			if (r.pointer_argument)
				h.vflag(A, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
			ASSERT_TRUE(gen_ref_move(&h.ctx, r.opcode, A, D));
			EXPECT_TRUE(flag_cache_is_set(&h.ctx, D));
			// A local's reference is taken over without looking at its flag, so neither a
			// reference call nor a branch may be generated.
			if (r.opcode == OPCODE_REF_MOVE && !r.pointer_argument) {
				EXPECT_EQ(count_insns(h.ctx, INSN_CALL_INDIRECT), 0u);
				EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 0u);
			}
			h.finish();
			cg_frame f(h);
			f[A] = P;
			f.flag(A) = r.src_flag;
			cg_upcalls::reset();
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(f[D], P);
			EXPECT_EQ(f.flag(D), 1);
			EXPECT_EQ(cg_upcalls::references, r.references);
			if (r.references) {
				EXPECT_EQ(cg_upcalls::last_reference, P);
			}
			EXPECT_EQ(f.flag(A), r.src_flag_after);
			EXPECT_EQ(f[A], r.src_after);
		}
	// Leaving to the interpreter: a destination that must stay flat, a thunk
	// where data is required, an empty argument.
	for (int k = 0; k < 3; k++) {
		cg_harness h;
		boxed(h);
		if (k == 0)
			h.vflag(D, VARIABLE_FLAG_MUST_BE_FLAT, 1);
		if (k == 1)
			h.vflag(D, VARIABLE_FLAG_MUST_BE_DATA, 1);
		if (k == 2)
			h.vflag(A, VARIABLE_FLAG_ARGUMENT, 1), h.vflag(A, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
		ASSERT_TRUE(gen_ref_move(&h.ctx, OPCODE_REF_COPY, A, D));
		h.finish();
		cg_frame f(h);
		// The source flag is 1 in all three cases, so it is not what causes the exit: for k = 0 it
		// is the destination's requirement, for k = 1 the low bit of 0x10001, for k = 2 the zero
		// word.
		f[A] = k == 1 ? THUNK : k == 2 ? 0 : P;
		f.flag(A) = 1;
		cg_upcalls::reset();
		EXPECT_EQ(h.enter(f.fp).edx, ESCAPED) << k;
		EXPECT_EQ(f[D], 0xdead0000u + D);
		EXPECT_EQ(f.flag(D), 0);
		// A reference taken before the exit would be counted again when the interpreter carries
		// out the instruction.
		EXPECT_EQ(cg_upcalls::references, 0u);
	}
}

TEST(CgMove, Box)
{
	for (unsigned opcode : {OPCODE_BOX_COPY, OPCODE_BOX_MOVE_CLEAR})
		for (int32_t reg : {-1, (int32_t)A}) {
			cg_harness h;
			h.types[D] = type_get_unknown();
			if (reg >= 0)
				h.in_register(reg, R_BX);
			fakes::reset(h);
			ASSERT_TRUE(gen_box(&h.ctx, opcode, A, D));
			EXPECT_TRUE(flag_cache_is_set(&h.ctx, D));
			h.finish();
			cg_frame f(h);
			f[A] = 7;
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(fakes::boxes, 1u);
			// With 7 in the slot this is 0x20070. When A lives in EBX, the frame must have
			// received the 7 before the call.
			EXPECT_EQ(f[D], 0x20000u + 16 * 7) << "the runtime read the slot's current value";
			EXPECT_EQ(f.flag(D), 1);
			// The zero is written to the frame by box_move, so with A in EBX an old register value
			// must not overwrite it on the way out.
			EXPECT_EQ(f[A], opcode == OPCODE_BOX_COPY ? 7u : 0u);
		}
}

TEST(CgMove, Dereference)
{
	for (bool clear : {false, true})
		for (uint8_t flag : {0, 1}) {
			cg_harness h;
			boxed(h);
			fakes::reset(h);
			ASSERT_TRUE(gen_dereference(&h.ctx, A, clear));
			size_t len = h.ctx.insn_out_len;
			// Whichever way the first flag test goes, the slot ends up flat, so the repeat
			// generates nothing and the run below still sees at most one release.
			ASSERT_TRUE(gen_dereference(&h.ctx, A, false));
			EXPECT_EQ(h.ctx.insn_out_len, len) << "the second finds the slot known flat";
			h.finish();
			cg_frame f(h);
			f[A] = P;
			f.flag(A) = flag;
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(fakes::dereferences, flag ? 1u : 0u);
			if (flag) {
				EXPECT_EQ(fakes::last, P);
			}
			EXPECT_EQ(f.flag(A), 0);
			// Clearing the word does not depend on the flag: with clear set, a slot that owned
			// nothing is zeroed as well.
			EXPECT_EQ(f[A], clear ? 0u : P);
		}
	// Known set: no test, the flag cleared and the pointer dropped.
	cg_harness h;
	boxed(h);
	fakes::reset(h);
	flag_set(&h.ctx, A, true);
	ASSERT_TRUE(gen_dereference(&h.ctx, A, false));
	EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 0u);
	EXPECT_EQ(h.ctx.flag_cache[A], FLAG_CACHE_CLEAR);
	cg_frame f(h);
	f[A] = P;
	f.flag(A) = 1;
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(fakes::dereferences, 1u);
	EXPECT_EQ(f.flag(A), 0);
}

TEST(CgMove, EvalAndClock)
{
	cg_harness h;
	boxed(h);
	h.vflag(A, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
	ASSERT_TRUE(gen_eval(&h.ctx, A));
	EXPECT_TRUE(flag_cache_is_data(&h.ctx, A));
	h.finish();
	struct {
		uint8_t flag;
		uint32_t word;
		// Just the word with its low bit set leaves; a zero word with flag 0 and a data pointer
		// both go on.
		bool done;
	} rows[] = {{0, 0, true}, {1, P, true}, {1, THUNK, false}};
	for (auto &r : rows) {
		cg_frame f(h);
		f[A] = r.word;
		f.flag(A) = r.flag;
		cg_result res = h.enter(f.fp);
		EXPECT_EQ(res.done(), r.done) << r.word;
		if (!r.done) {
			EXPECT_EQ(res.edx, ESCAPED);
		}
	}

	for (int32_t reg : {-1, (int32_t)D}) {
		cg_harness c;
		if (reg >= 0)
			c.in_register(reg, R_BX);
		// A plain number, not a function address: the clock is read as a word of the vector, and
		// code that called it would crash.
		c.vector[0] = 0x87654321;
		ASSERT_TRUE(gen_read_clock(&c.ctx, D));
		EXPECT_TRUE(flag_cache_is_clear(&c.ctx, D));
		cg_frame f(c);
		ASSERT_TRUE(c.run(f.fp).done());
		EXPECT_EQ(f[D], 0x87654321u);
	}
}

} // namespace
