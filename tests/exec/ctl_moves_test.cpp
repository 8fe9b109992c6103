// Moves, references, boxing, evaluation, selects and exception tests: flag
// bytes, words and reference counts after one instruction.
#include "tests/exec/ctl_fixture.h"

#include <cmath>
#include <functional>

using namespace ctl;
using namespace code_asm;

namespace {

// Executes one interpreter instruction at a time on a hand-filled frame, then checks the slot
// words, flag bytes and reference counts it leaves. run_one drives each test: it assembles the
// instruction with a fixed tail, lets a setup callback fill the slots, runs, and hands the still
// living frame to a check callback. When run_one returns, the frame has released the pointers it
// owned, so a test can look at the counts once more. Flag 1 marks a slot that owns a pointer; flag
// 0 marks a flat value or a borrowed pointer.
class Moves : public CtlTest {};

// A flat record of three int32 fields (12 bytes).
const struct type *flat_triple()
{
	// Built on the first call and shared by later ones, so the slot types of different runs point
	// to the same record type.
	static struct flat_record *fr;
	if (!fr) {
		// Room for four type pointers follows the struct. The fields take slots 1 to 3, and the
		// zeroed allocation leaves the type of slot 0 null.
		auto *def = (struct record_definition *)mem_calloc(sizeof(struct record_definition) + 4 * sizeof(struct type *), nullptr);
		def->base = type_builtin[TYPE_TAG_UNKNOWN];
		def->base.tag = TYPE_TAG_RECORD;
		def->n_slots = 4;
		def->alignment = 4;
		def->n_entries = 3;
		def->entry_to_slot = (int32_t *)mem_alloc(3 * 4, nullptr);
		for (int i = 0; i < 3; i++) {
			def->entry_to_slot[i] = i + 1;
			def->types[i + 1] = t_int32();
		}
		fr = (struct flat_record *)mem_calloc(sizeof(struct flat_record) + 4 * sizeof(struct flat_record_definition_entry), nullptr);
		// The 12 is the size in bytes, three fields of 4, and has to agree with the offsets filled
		// in below.
		fr->base = {TYPE_TAG_FLAT_RECORD, 1, 0, 12, 4};
		fr->definition = def;
		// Field i sits in slot i + 1 at byte 4 * i, so slots 1, 2 and 3 lie at offsets 0, 4 and 8.
		for (int i = 0; i < 3; i++)
			fr->entries[i + 1] = {(uint32_t)(4 * i), t_int32()};
		// The lambda needs no capture because fr is static. It frees from the inside out, since
		// the slot table is reached through the definition and the definition through fr.
		kept().frees.push_back([] {
			mem_free(fr->definition->entry_to_slot);
			mem_free(fr->definition);
			mem_free(fr);
		});
	}
	return &fr->base;
}

// An object whose count the test can watch: the test keeps one reference.
struct watched {
	pointer_t p;
	// A fresh object has a stored count of 0, which stands for one reference. The stored number
	// therefore equals the references beyond the test's own, and others() can return it as it is.
	watched() : p(boxed_int32(77)) {}
	~watched() { pointer_dereference(p); }
	// References beyond the test's own.
	uint32_t others() const { return refcount(p); }
	// Adds a reference for a frame slot to own. The slot's flag must be set to 1 with it, or the
	// frame will not release it and the count stays too high.
	pointer_t ref() { return pointer_reference_owned(p); }
};

// Runs `instr` then returns slot 11; setup fills the frame, check inspects it.
void run_one(const std::function<void(assembler &)> &instr, std::vector<const struct type *> types,
	     const std::function<void(run &)> &setup, const std::function<void(run &)> &check)
{
	// Slot 11 is reserved for the tail, so callers pass 12 slot types and keep their operands
	// below it. With 12 slots, (12 + 3) / 4 = 3 slots hold flag bytes, which makes slot 3 the
	// first usable one.
	assembler a;
	instr(a);
	// Loading and returning 5 shows that the interpreter went on at the right word after the
	// tested instruction. A wrong instruction length would make it decode this tail from the wrong
	// place.
	a.op(INT32_LDC, {S(11), W32(5)});
	a.op(OPCODE_RETURN, {P(11, 0)});
	function f(a.finish(), std::move(types));
	// Declared after f, so it is destroyed first: the frame releases its pointers while the
	// function and its slot types still exist.
	run r(f);
	setup(r);
	// int32_result drops the boxed 5, so the check below sees only references that the frame or
	// the test holds.
	EXPECT_EQ(int32_result(r.go()), 5);
	check(r);
}

TEST_F(Moves, FlatMoveCopiesTheWholeFlatRecord)
{
	// Move and copy share one expectation, because a flat source keeps its bytes in both cases.
	// The record is read from slots 4 to 6 and written to 7 to 9, and slot 10 guards the end.
	for (unsigned base : {OPCODE_FLAT_MOVE, OPCODE_FLAT_COPY}) {
		run_one([&](assembler &a) { a.op(base, {P(4, 7)}); },
			slot_types(12, {{4, flat_triple()}, {7, flat_triple()}}),
			[](run &r) { r.word(4) = 11, r.word(5) = 22, r.word(6) = 33, r.word(10) = 44; },
			[](run &r) {
				EXPECT_EQ(r.word(7), 11u);
				EXPECT_EQ(r.word(8), 22u);
				EXPECT_EQ(r.word(9), 33u);
				EXPECT_EQ(r.word(10), 44u);	// not a byte more
				EXPECT_EQ(r.flag(7), 0);
				EXPECT_EQ(r.word(4), 11u);	// the source keeps its bytes
			});
	}
}

TEST_F(Moves, PointerMovesAndCopies)
{
	// One object serves the whole table, which works only because each run brings the count back
	// to 0 before the next case starts.
	watched w;
	const struct {
		const char *name;
		unsigned base;
		uint8_t src_flag;	// 1 owned, 0 borrowed
		uint32_t src_word;	// after: 0 moved out, 1 kept
		uint32_t others;	// references beyond the test's own, after
	} cases[] = {
		// A boxed flat record moves: the reference travels.
		{"flat_move owned", OPCODE_FLAT_MOVE, 1, 0, 1},
		{"flat_copy owned", OPCODE_FLAT_COPY, 1, 1, 2},
		{"ref_move owned", OPCODE_REF_MOVE, 1, 0, 1},
		{"ref_move_clear owned", OPCODE_REF_MOVE_CLEAR, 1, 0, 1},
		// A borrowed pointer gains a reference for the destination.
		{"ref_move borrowed", OPCODE_REF_MOVE, 0, 0, 1},
		{"ref_copy owned", OPCODE_REF_COPY, 1, 1, 2},
		{"ref_copy borrowed", OPCODE_REF_COPY, 0, 1, 1},
		{"box_move_clear owned", OPCODE_BOX_MOVE_CLEAR, 1, 0, 1},
		{"box_copy owned", OPCODE_BOX_COPY, 1, 1, 2},
		{"box_copy borrowed", OPCODE_BOX_COPY, 0, 1, 1},
	};
	for (auto &c : cases) {
		// The flat instructions get record-typed slots and the others slots of unknown type. Both
		// kinds find a pointer in slot 4.
		bool flat_src = c.base == OPCODE_FLAT_MOVE || c.base == OPCODE_FLAT_COPY;
		auto types = slot_types(12, {{4, flat_src ? flat_triple() : t_unknown()}, {7, flat_src ? flat_triple() : t_unknown()}});
		run_one([&](assembler &a) { a.op(c.base, {P(4, 7)}); }, types,
			[&](run &r) {
				// An owned source brings its own reference, count 1. A borrowed one is the bare
				// pointer with count 0, kept alive by the test's reference alone.
				r.word(4) = c.src_flag ? w.ref() : w.p;
				r.flag(4) = c.src_flag;
			},
			[&](run &r) {
				EXPECT_EQ(r.word(7), w.p) << c.name;
				EXPECT_EQ(r.flag(7), 1) << c.name;
				EXPECT_EQ(r.word(4), c.src_word ? w.p : 0) << c.name;
				EXPECT_EQ(r.flag(4), c.src_word ? c.src_flag : 0) << c.name;
				// For ref_copy, an owned source starts at 1 and the copy adds one, giving 2, while
				// a borrowed source starts at 0 and ends at 1. A move of an owned source stays at
				// 1, as the reference only changes slots.
				EXPECT_EQ(w.others(), c.others) << c.name;
			});
		EXPECT_EQ(w.others(), 0u) << c.name;	// the frame's references went with it
	}
}

TEST_F(Moves, PermanentObjectsAreNotCounted)
{
	pointer_t p = boxed_int32(5);
	// Slot 4 gets this pointer without its flag, so it counts as borrowed. An ordinary object
	// would gain a reference here; this one has to keep the permanent mark.
	refcount_set_permanent((refcount_t *)pointer_get_value_strip_tag(p));
	for (unsigned base : {OPCODE_REF_COPY, OPCODE_REF_MOVE, OPCODE_BOX_COPY})
		run_one([&](assembler &a) { a.op(base, {P(4, 7)}); }, slot_types(12, {{4, t_unknown()}, {7, t_unknown()}}),
			[&](run &r) { r.word(4) = p; },
			[&](run &r) {
				EXPECT_EQ(r.word(7), p);
				EXPECT_EQ(refcount(p), REFCOUNT_PERMANENT);
			});
	// Gives the object an ordinary count of one reference again, so that the next line frees it.
	// This must wait until the loop is over, because the frames release their pointers at the end
	// of each run and those releases were not counted.
	refcount_init((refcount_t *)pointer_get_value_strip_tag(p));
	pointer_dereference(p);
}

TEST_F(Moves, TakeBorrowedAndDereference)
{
	watched w;
	const struct {
		const char *name;
		unsigned base;
		uint8_t flag_before;
		uint8_t flag_after;
		bool word_kept;
		uint32_t others;	// while the frame lives
	} cases[] = {
		{"take_borrowed owned", OPCODE_TAKE_BORROWED, 1, 1, true, 1},
		{"take_borrowed borrowed", OPCODE_TAKE_BORROWED, 0, 1, true, 1},
		{"dereference owned", OPCODE_DEREFERENCE, 1, 0, false, 0},
		{"dereference borrowed", OPCODE_DEREFERENCE, 0, 0, true, 0},
		{"dereference_clear owned", OPCODE_DEREFERENCE_CLEAR, 1, 0, false, 0},
		{"dereference_clear borrowed", OPCODE_DEREFERENCE_CLEAR, 0, 0, false, 0},
	};
	for (auto &c : cases) {
		// Taking a borrowed pointer adds a reference and sets the flag, but changes nothing on a
		// slot that already owns one. Dereferencing an owned slot drops the reference and zeroes
		// word and flag. On a borrowed slot the count is left alone, and only the clear form
		// zeroes the word.
		run_one([&](assembler &a) { a.op(c.base, {S(4)}); }, slot_types(12, {{4, t_unknown()}}),
			[&](run &r) {
				r.word(4) = c.flag_before ? w.ref() : w.p;
				r.flag(4) = c.flag_before;
			},
			[&](run &r) {
				EXPECT_EQ(r.flag(4), c.flag_after) << c.name;
				EXPECT_EQ(r.word(4), c.word_kept ? w.p : 0) << c.name;
				EXPECT_EQ(w.others(), c.others) << c.name;
			});
		EXPECT_EQ(w.others(), 0u) << c.name;
	}
}

TEST_F(Moves, BoxingFlatValues)
{
	// An int32 becomes a flat object; the moved source word is cleared.
	run_one([](assembler &a) { a.op(OPCODE_BOX_MOVE_CLEAR, {P(4, 7)}); }, slot_types(12, {{7, t_unknown()}}),
		[](run &r) { r.word(4) = 1234; },
		[](run &r) {
			EXPECT_EQ(r.word(4), 0u);
			EXPECT_EQ(r.flag(4), 0);
			// The flag is asserted before the word is used as a pointer, and the tag before the
			// payload is read. A failed assertion leaves only this lambda, so run_one still cleans
			// up.
			ASSERT_EQ(r.flag(7), 1);
			struct data *d = pointer_get_data(r.word(7));
			ASSERT_EQ(d->tag, DATA_TAG_flat);
			// A count of 0 means that slot 7 holds the sole reference to the new box.
			EXPECT_EQ(refcount(r.word(7)), 0u);
			EXPECT_EQ(*(int32_t *)da_flat(d), 1234);
		});
	// A NaN cannot be boxed: the destination receives the exception.
	run_one([](assembler &a) { a.op(OPCODE_BOX_COPY, {P(4, 7)}); }, slot_types(12, {{4, t_real64()}, {7, t_unknown()}}),
		[](run &r) {
			// The double fills slots 4 and 5, which is why it is copied as 8 bytes from the
			// address of slot 4.
			double nan = std::nan("");
			memcpy(&r.word(4), &nan, 8);
		},
		[](run &r) {
			ASSERT_EQ(r.flag(7), 1);
			error_value e = exception_error(r.word(7));
			EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
			EXPECT_EQ(e.error_type, ERROR_TYPE_FLOATING_POINT_NAN);
			EXPECT_EQ(r.flag(4), 0);
		});
}

TEST_F(Moves, EvalOfValuesAndExceptionsGoesOn)
{
	for (int kind = 0; kind < 3; kind++) {
		// Created for each kind, but only kind 0 hands it to the frame.
		pointer_t ex = exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION);
		run_one([](assembler &a) { a.op(OPCODE_EVAL, {S(4)}); a.op(OPCODE_EVAL, {S(5)}); },
			slot_types(12, {{4, t_unknown()}}),
			[&](run &r) {
				// Kind 0 is an exception, kind 1 a boxed int32 and kind 2 a zero word with a clear
				// flag. The frame owns the first two.
				r.word(4) = kind == 0 ? ex : kind == 1 ? boxed_int32(3) : 0;
				r.flag(4) = kind < 2;
				r.word(5) = 99;		// a flat int32
			},
			[&](run &r) {
				if (kind == 0) {
					EXPECT_EQ(r.word(4), ex);	// the exception stays
				}
				EXPECT_EQ(r.word(5), 99u);
			});
		// For kind 0 the frame has already released the exception, and dropping it here too would
		// be one release too many.
		if (kind != 0)
			pointer_dereference(ex);
	}
}

/* ---------------------------------------------------------------- selects */

TEST_F(Moves, SelectFlat)
{
	// cond 2 counts as true.
	run_one([](assembler &a) { a.op(OPCODE_SELECT_FLAT, {P(4, 5), P(6, 7)}); }, slot_types(12, {{4, t_bool()}}),
		[](run &r) { r.word(4) = 2, r.word(5) = 10, r.word(6) = 20; },
		[](run &r) { EXPECT_EQ(r.word(7), 20u); });
	// An 8-byte value: two slots.
	run_one([](assembler &a) { a.op(OPCODE_SELECT_FLAT, {P(3, 4), P(6, 8)}); },
		slot_types(12, {{3, t_bool()}, {4, t_int64()}, {6, t_int64()}, {8, t_int64()}}),
		[](run &r) { r.word(3) = 0, r.word(4) = 1, r.word(5) = 2, r.word(6) = 3, r.word(7) = 4, r.word(10) = 9; },
		[](run &r) {
			// Condition 0 picks the first value, slots 4 and 5, and both words must arrive in 8
			// and 9. Slot 10 keeps its 9, so no third word was written.
			EXPECT_EQ(r.word(8), 1u);
			EXPECT_EQ(r.word(9), 2u);
			EXPECT_EQ(r.word(10), 9u);
		});
	// A boxed true is unboxed, then the instruction runs again and picks.
	run_one([](assembler &a) { a.op(OPCODE_SELECT_FLAT, {P(4, 5), P(6, 7)}); }, slot_types(12, {{4, t_bool()}}),
		[](run &r) {
			r.set_owned(4, boxed_bool(true));
			r.word(5) = 10, r.word(6) = 20;
		},
		[](run &r) {
			// The condition slot now holds a plain 1 and no longer owns the box.
			EXPECT_EQ(r.flag(4), 0);
			EXPECT_EQ(r.word(4), 1u);
			EXPECT_EQ(r.word(7), 20u);
		});
	// A pick that holds a pointer is shared into the destination.
	watched w;
	run_one([](assembler &a) { a.op(OPCODE_SELECT_FLAT, {P(4, 5), P(6, 7)}); }, slot_types(12, {{4, t_bool()}}),
		[&](run &r) {
			r.word(4) = 1, r.word(5) = 10;
			r.set_owned(6, w.ref());
		},
		[&](run &r) {
			EXPECT_EQ(r.flag(7), 1);
			EXPECT_EQ(r.word(7), w.p);
			// Slot 6 keeps its reference and slot 7 gains one, hence 2.
			EXPECT_EQ(w.others(), 2u);
		});
	// An exception condition becomes the result.
	pointer_t ex = exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION);
	run_one([](assembler &a) { a.op(OPCODE_SELECT_FLAT, {P(4, 5), P(6, 7)}); }, slot_types(12, {{4, t_bool()}}),
		[&](run &r) { r.set_owned(4, ex); },
		[&](run &r) {
			EXPECT_EQ(r.flag(7), 1);
			EXPECT_EQ(r.word(7), ex);
			// Slots 4 and 7 hold one reference each, stored as 1. The frame releases both, so the
			// test does not drop the exception itself.
			EXPECT_EQ(refcount(ex), 1u);
		});
}

TEST_F(Moves, SelectPtr)
{
	const auto types = slot_types(12, {{4, t_bool()}, {5, t_unknown()}, {6, t_unknown()}, {7, t_unknown()}});
	const auto select = [](uint32_t flags) {
		// Captures flags by value, because the returned lambda is called after the outer one has
		// ended.
		return [flags](assembler &a) { a.op(OPCODE_SELECT_PTR, {P(4, 5), P(6, 7), S(flags)}); };
	};
	// False with flags 12: the value if false moves in, the value if true is
	// freed, the condition is untouched.
	{
		watched f, t;
		run_one(select(12), types,
			[&](run &r) {
				r.word(4) = 0;
				r.set_owned(5, f.ref());
				r.set_owned(6, t.ref());
			},
			[&](run &r) {
				EXPECT_EQ(r.word(7), f.p);
				EXPECT_EQ(r.flag(7), 1);
				// Still 1: the reference that setup put in slot 5 went to slot 7, and no new one
				// was made.
				EXPECT_EQ(f.others(), 1u);
				EXPECT_EQ(r.word(5), 0u);
				EXPECT_EQ(r.word(6), 0u);
				EXPECT_EQ(r.flag(6), 0);
				EXPECT_EQ(t.others(), 0u);
				EXPECT_EQ(r.word(4), 0u);
			});
	}
	// True without flags: the value if true is shared; a flat value if false stays.
	{
		watched t;
		run_one(select(0), slot_types(12, {{4, t_bool()}, {6, t_unknown()}, {7, t_unknown()}}),
			[&](run &r) {
				r.word(4) = 1;
				r.word(5) = 42;
				r.set_owned(6, t.ref());
			},
			[&](run &r) {
				EXPECT_EQ(r.word(7), t.p);
				// With flags 0 the picked slot 6 stays an owner beside slot 7, so there are two
				// references beyond the test's.
				EXPECT_EQ(t.others(), 2u);
				EXPECT_EQ(r.word(5), 42u);
			});
	}
	// A flat pick is boxed.
	run_one(select(0), slot_types(12, {{4, t_bool()}, {7, t_unknown()}}),
		[&](run &r) { r.word(4) = 0, r.word(5) = 42; },
		[&](run &r) {
			ASSERT_EQ(r.flag(7), 1);
			EXPECT_EQ(*(int32_t *)da_flat(pointer_get_data(r.word(7))), 42);
		});
	// An exception condition is the result; both dying values are freed.
	{
		watched f, t;
		pointer_t ex = exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION);
		run_one(select(12), types,
			[&](run &r) {
				r.set_owned(4, ex);
				r.set_owned(5, f.ref());
				r.set_owned(6, t.ref());
			},
			[&](run &r) {
				EXPECT_EQ(r.word(7), ex);
				EXPECT_EQ(r.flag(7), 1);
				EXPECT_EQ(refcount(ex), 1u);	// shared with the condition
				// Neither value was picked, yet flags 12 still gives up both slots, so only the
				// test's own references remain.
				EXPECT_EQ(f.others(), 0u);
				EXPECT_EQ(t.others(), 0u);
				EXPECT_EQ(r.word(5), 0u);
				EXPECT_EQ(r.word(6), 0u);
			});
	}
}

/* ------------------------------------------------------------- exceptions */

TEST_F(Moves, IsException)
{
	const double nan = std::nan("");
	watched borrowed;
	const struct {
		const char *name;
		const struct type *type;
		// Objects are created when the setup runs, not when the table is built, so each one
		// belongs to the frame of its own case.
		std::function<void(run &)> setup;
		uint8_t expect;
	} cases[] = {
		{"flat int32", t_int32(), [](run &r) { r.word(4) = 5; }, 0},
		{"exception", t_unknown(), [](run &r) { r.set_owned(4, exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION)); }, 1},
		{"boxed int", t_int32(), [](run &r) { r.set_owned(4, boxed_int32(1)); }, 0},
		{"boxed NaN", t_real64(),
		 [&](run &r) { r.set_owned(4, pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_REAL + 2, (const unsigned char *)&nan, 8, nullptr, file_line))); },
		 1},
		{"borrowed data", t_unknown(), [&](run &r) { r.word(4) = borrowed.p; }, 0},
	};
	for (auto &c : cases) {
		run_one([](assembler &a) { a.op(OPCODE_IS_EXCEPTION, {P(4, 7), S(0)}); }, slot_types(12, {{4, c.type}, {7, t_bool()}}),
			[&](run &r) {
				c.setup(r);
				// The pattern is neither 0 nor 1, so a destination that was not written fails the
				// check.
				r.word(7) = 0xabababab;
			},
			[&](run &r) {
				EXPECT_EQ(*frame_var(r.fp, 7), c.expect) << c.name;
				EXPECT_EQ(r.flag(7), 0) << c.name;
			});
	}
}

TEST_F(Moves, ExceptionParameters)
{
	const double nan = std::nan("");
	const struct {
		const char *name;
		unsigned base;
		const struct type *type;
		std::function<void(run &)> setup;
		bool invalid;		// dst receives "Invalid operation"
		int32_t expect;
	} cases[] = {
		{"type of NaN", OPCODE_EXCEPTION_TYPE, t_real64(), [&](run &r) { memcpy(&r.word(4), &nan, 8); }, false, 17},
		{"class of NaN", OPCODE_EXCEPTION_CLASS, t_real64(), [&](run &r) { memcpy(&r.word(4), &nan, 8); }, false, 1},
		{"aux of NaN", OPCODE_EXCEPTION_AUX, t_real64(), [&](run &r) { memcpy(&r.word(4), &nan, 8); }, false, 0},
		{"type of 5", OPCODE_EXCEPTION_TYPE, t_int32(), [](run &r) { r.word(4) = 5; }, true, 0},
		{"class of a system error", OPCODE_EXCEPTION_CLASS, t_unknown(),
		 [](run &r) { r.set_owned(4, u_pointer_error(error_value_make(ERROR_CLASS_SYSTEM, ERROR_TYPE_INVALID_OPERATION, -5), nullptr, nullptr, file_line)); },
		 false, 3},
		{"aux of a system error", OPCODE_EXCEPTION_AUX, t_unknown(),
		 [](run &r) { r.set_owned(4, u_pointer_error(error_value_make(ERROR_CLASS_SYSTEM, ERROR_TYPE_INVALID_OPERATION, -5), nullptr, nullptr, file_line)); },
		 false, -5},
		{"type of a boxed value", OPCODE_EXCEPTION_TYPE, t_int32(), [](run &r) { r.set_owned(4, boxed_int32(1)); }, true, 0},
	};
	for (auto &c : cases) {
		run_one([&](assembler &a) { a.op(c.base, {P(4, 7), S(1)}); }, slot_types(12, {{4, c.type}}),
			[&](run &r) { c.setup(r); },
			[&](run &r) {
				// Asking a value that is no exception for its parameters puts an exception in the
				// destination, owned by slot 7. Otherwise the answer is a flat int32, compared as
				// signed so that an aux of -5 matches.
				if (c.invalid) {
					ASSERT_EQ(r.flag(7), 1) << c.name;
					EXPECT_EQ(exception_error(r.word(7)).error_type, ERROR_TYPE_INVALID_OPERATION) << c.name;
				} else {
					EXPECT_EQ(r.flag(7), 0) << c.name;
					EXPECT_EQ((int32_t)r.word(7), c.expect) << c.name;
				}
			});
	}
}

}

namespace {

// The property number comes from an index slot: a negative one is the
// exception "Negative index" in the destination; unknown numbers give -1.
TEST_F(Moves, SystemProperty)
{
	// Here 0 and 17 stand for unknown numbers, which give a flat -1, while -3 has to be told apart
	// from them by an exception.
	const struct {
		int32_t number;
		bool negative;
	} cases[] = {{0, false}, {17, false}, {-3, true}};
	for (auto &c : cases) {
		run_one([](assembler &a) { a.op(OPCODE_SYSTEM_PROPERTY, {P(4, 7), S(0)}); }, slot_types(12, {}),
			[&](run &r) { r.word(4) = (uint32_t)c.number; },
			[&](run &r) {
				if (c.negative) {
					ASSERT_EQ(r.flag(7), 1);
					EXPECT_EQ(exception_error(r.word(7)).error_type, ERROR_TYPE_NEGATIVE_INDEX);
				} else {
					EXPECT_EQ(r.flag(7), 0);
					EXPECT_EQ((int32_t)r.word(7), -1) << c.number;
				}
			});
	}
}

}
