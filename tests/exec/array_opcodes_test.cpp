// Record, option, structured-write and array instructions, run on functions
// built by hand; every object made is released, and the allocation layer's
// leak check runs at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/array.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/exec/array_fixture.h"

using namespace code_asm;
using namespace array_fixture;

namespace {

// Takes over the caller's reference to payload: the pointer is stored without another reference
// being taken, so the returned option holds it from then on. The caller must hand the option on in
// turn, here by placing it in an owned frame slot.
pointer_t new_option(uint32_t index, pointer_t payload)
{
	struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
	da(o, option)->option = index;
	da(o, option)->pointer = payload;
	return pointer_data(o);
}

/* ---------------------------------------------------------------------- */

TEST(RecordOps, CreateInlineOrBoxed)
{
	// Fields: int32, (elided), int32, int32.
	struct record_definition *def = test_record_definition({ T32(), nullptr, T32(), T32() });
	// The null entry gets no storage, so its entry_to_slot is -1 and the definition has four
	// fields but three stored values.
	const struct type *flat = flat_record_type(def);
	ASSERT_EQ(flat->tag, TYPE_TAG_FLAT_RECORD);
	const struct flat_record *fr = type_def_flat_record(flat);
	// Flat entries are indexed by record slot, not by field number, so the field is translated
	// first. It must not be called for the elided field 1, whose slot of -1 would become a huge
	// unsigned index.
	auto off = [&](size_t field) { return fr->entries[field_slot(def, field)].flat_offset; };

	// Every value flat: built inline; the elided field takes no entry.
	{
		runner r;
		r.types[8] = flat;
		// The count is 3 although the definition has four fields: slots 12, 13 and 14 supply
		// fields 0, 2 and 3 in that order.
		r.a.op(OPCODE_RECORD_CREATE, { P(8, 3), P(12, 0), P(13, 0), P(14, 0) });
		// Slot 14 has the int32 type but holds a flagged pointer to a boxed value, so the
		// instruction has to unbox it before it can store the field flat.
		r.run([](frame_s *fp) { set_i32(fp, 12, 1); set_i32(fp, 13, 2); set_ptr(fp, 14, boxed(3)); },
		      [&](frame_s *fp) {
			      // A clear flag means that slot 8 holds the record's own bytes and not a pointer,
			      // which is why the fields are read at their flat offsets from the slot.
			      EXPECT_FALSE(frame_test_flag(fp, 8));
			      EXPECT_EQ(get_i32(frame_var(fp, 8) + off(0)), 1);
			      EXPECT_EQ(get_i32(frame_var(fp, 8) + off(2)), 2);
			      EXPECT_EQ(get_i32(frame_var(fp, 8) + off(3)), 3);
			      EXPECT_FALSE(frame_test_flag(fp, 14)); // unboxed into its slot on the way
		      });
	}
	// The last value is an exception: the record is boxed, the earlier fields
	// (one unboxed on the way) are copied flat, the exception is moved in.
	{
		runner r;
		r.types[8] = flat;
		// The 2 beside slot 14 moves its reference into the record, where the 0 beside slots 12
		// and 13 leaves them with their values. The moved-from slot is checked below for a clear
		// flag and a null pointer.
		r.a.op(OPCODE_RECORD_CREATE, { P(8, 3), P(12, 0), P(13, 0), P(14, 2) });
		r.run([](frame_s *fp) { set_i32(fp, 12, 1); set_ptr(fp, 13, boxed(2)); set_ptr(fp, 14, exception(ERROR_TYPE_ABORT)); },
		      [&](frame_s *fp) {
			      // The lines below follow this pointer, so a failure has to stop here. The
			      // assertion leaves just this lambda, and the runner still releases the frame's
			      // owned slots.
			      ASSERT_TRUE(frame_test_flag(fp, 8));
			      struct data *rec = pointer_get_data(*frame_pointer(fp, 8));
			      ASSERT_EQ(da_tag(rec), DATA_TAG_record);
			      frame_s *body = da_record_frame(rec);
			      // In a boxed record each field sits in its own body slot with its own flag, so
			      // flat values and pointers can stand side by side. Field 0 is flat here, while
			      // field 3 is a flagged exception.
			      EXPECT_FALSE(frame_test_flag(body, field_slot(def, 0)));
			      EXPECT_EQ(get_i32(body, field_slot(def, 0)), 1);
			      EXPECT_FALSE(frame_test_flag(body, field_slot(def, 2)));
			      EXPECT_EQ(get_i32(body, field_slot(def, 2)), 2);
			      EXPECT_TRUE(frame_test_flag(body, field_slot(def, 3)));
			      EXPECT_EQ(error_type_of(*frame_pointer(body, field_slot(def, 3))), ERROR_TYPE_ABORT);
			      // If the flag stayed set, the frame's release would drop a reference that now
			      // belongs to the record.
			      EXPECT_FALSE(frame_test_flag(fp, 14));
			      EXPECT_EQ(*frame_pointer(fp, 14), 0u);
		      });
	}
}

// Loads from a boxed record, whose second field can hold a pointer, and from an inline one with
// two int32 fields. The pointer field is loaded twice, once borrowed and once with a reference of
// its own, so that the two forms can be told apart by flag and count.
TEST(RecordOps, Load)
{
	struct record_definition *def = test_record_definition({ T32(), UNK() });
	struct record_definition *fdef = test_record_definition({ T32(), T32() });
	const struct type *flat = flat_record_type(fdef);
	const struct flat_record *fr = type_def_flat_record(flat);
	pointer_t rec = new_record(def);
	set_i32(body_of(rec), field_slot(def, 0), 77);
	pointer_t field = boxed(5);
	// The record now owns the single reference to the boxed 5. The local variable is kept to
	// compare addresses and counts and must not be released separately.
	set_ptr(body_of(rec), field_slot(def, 1), field);
	runner r;
	r.types[8] = UNK();
	r.types[10] = UNK();
	r.types[11] = UNK();
	r.types[12] = flat; // slots 12..13
	// The first pair names the record and the field's slot inside it, not the field number; the
	// second names the destination and its flags.
	r.a.op(OPCODE_RECORD_LOAD, { P(8, field_slot(def, 0)), P(9, 0) });
	r.a.op(OPCODE_RECORD_LOAD, { P(8, field_slot(def, 1)), P(10, 8) });	// borrowed
	r.a.op(OPCODE_RECORD_LOAD, { P(8, field_slot(def, 1)), P(11, 0) });	// a reference
	r.a.op(OPCODE_RECORD_LOAD, { P(12, field_slot(fdef, 1)), P(15, 0) });	// from an inline record
	r.run([&](frame_s *fp) {
		      // Ownership of the record passes to slot 8, so the runner's release at the end frees
		      // it together with its field.
		      set_ptr(fp, 8, rec);
		      set_i32(fp, 12, 0);
		      set_i32(fp, 13, 0);
		      int32_t v = 33;
		      // Field 1 of the inline record is written at its flat offset, as the bytes of slots
		      // 12 and 13 are the record itself.
		      memcpy(frame_var(fp, 12) + fr->entries[field_slot(fdef, 1)].flat_offset, &v, 4);
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(get_i32(fp, 9), 77);
		      // The borrowed pointer has the same address but no flag, so the frame won't release
		      // it. It stays valid because the record in slot 8 still holds the field.
		      EXPECT_FALSE(frame_test_flag(fp, 10));
		      EXPECT_EQ(*frame_pointer(fp, 10), field);
		      EXPECT_TRUE(frame_test_flag(fp, 11));
		      EXPECT_EQ(*frame_pointer(fp, 11), field);
		      EXPECT_EQ(refs(field), 2u); // the record's and slot 11's
		      EXPECT_EQ(get_i32(fp, 15), 33);
	      });
}

// The instructions form one sequence: the creates fill slots 8, 9 and 12, and the loads, tests and
// ordinal reads below work on those results, so the creates have to stay first.
TEST(OptionOps, CreateLoadTestOrd)
{
	runner r;
	r.types[8] = UNK();
	r.types[9] = UNK();
	r.types[11] = UNK();
	r.types[12] = type_get_flat_opt();
	r.types[15] = UNK();
	r.types[16] = UNK();
	r.types[21] = UNK();
	r.a.op(OPCODE_OPTION_CREATE_EMPTY_FLAT, { P(12, 3) });
	r.a.op(OPCODE_OPTION_CREATE, { P(8, 1), P(13, 0) });	// a flat payload, boxed
	r.a.op(OPCODE_OPTION_CREATE, { P(9, 2), P(11, 2) });	// a payload moved in
	r.a.op(OPCODE_OPTION_LOAD, { P(8, 1), P(14, 0) });	// unboxed into a flat slot
	r.a.op(OPCODE_OPTION_LOAD, { P(8, 2), P(15, 0) });	// another member
	// The member asked for is 3, the very one slot 12 holds, and the load still gives the mismatch
	// error, because there is no value to return.
	r.a.op(OPCODE_OPTION_LOAD, { P(12, 3), P(16, 0) });	// a flat option has no payload
	r.a.op(OPCODE_OPTION_TEST_FLAT, { P(12, 3), S(17) });
	r.a.op(OPCODE_OPTION_TEST, { P(9, 1), S(18) });
	r.a.op(OPCODE_OPTION_ORD_FLAT, { P(12, 19) });
	r.a.op(OPCODE_OPTION_ORD, { P(9, 20) });
	// An ordinal of 300 does not fit into the one byte of a flat option, so this checks that the
	// boxed form keeps the whole number.
	r.a.op(OPCODE_OPTION_CREATE_EMPTY, { P(21, 300) });
	pointer_t moved = 0;
	r.run([&](frame_s *fp) {
		      // The upper three bytes are a pattern that must survive: writing ordinal 3 into the
		      // low byte turns 0xAABBCC00 into 0xAABBCC03. Slots 17 and 18 are filled in the same
		      // way for the two tests.
		      set_i32(fp, 12, (int32_t)0xAABBCC00);
		      set_i32(fp, 13, 42);
		      moved = boxed(9);
		      set_ptr(fp, 11, moved);
		      set_i32(fp, 17, 0x11223344);
		      set_i32(fp, 18, 0x55667788);
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ((uint32_t)get_i32(fp, 12), 0xAABBCC03u); // only the low byte
		      struct data *o8 = pointer_get_data(*frame_pointer(fp, 8));
		      EXPECT_EQ(da(o8, option)->option, 1u);
		      EXPECT_EQ(unbox(da(o8, option)->pointer), 42);
		      struct data *o9 = pointer_get_data(*frame_pointer(fp, 9));
		      EXPECT_EQ(da(o9, option)->option, 2u);
		      EXPECT_EQ(da(o9, option)->pointer, moved);
		      // The count stays at one because the reference went from slot 11 into the option; a
		      // copy would have made it two.
		      EXPECT_EQ(refs(moved), 1u);
		      EXPECT_FALSE(frame_test_flag(fp, 11));
		      EXPECT_EQ(*frame_pointer(fp, 11), 0u);
		      EXPECT_FALSE(frame_test_flag(fp, 14));
		      EXPECT_EQ(get_i32(fp, 14), 42);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 15)), ERROR_TYPE_OPTION_DOESNT_MATCH);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 16)), ERROR_TYPE_OPTION_DOESNT_MATCH);
		      EXPECT_STREQ(error_type_text(ERROR_TYPE_OPTION_DOESNT_MATCH), "Option doesn't match");
		      EXPECT_EQ((uint32_t)get_i32(fp, 17), 0x11223301u); // one byte
		      // Slot 9 holds member 2 and was tested for member 1, so the low byte 0x88 becomes 0
		      // and the other three bytes stay as they were.
		      EXPECT_EQ((uint32_t)get_i32(fp, 18), 0x55667700u);
		      EXPECT_EQ(get_i32(fp, 19), 3); // the whole word, zero-extended
		      EXPECT_EQ(get_i32(fp, 20), 2);
		      struct data *o21 = pointer_get_data(*frame_pointer(fp, 21));
		      EXPECT_EQ(da(o21, option)->option, 300u);
		      EXPECT_EQ(da(o21, option)->pointer, 0u);
	      });
}

/* ---------------------------------------------------------------------- */

TEST(StructuredOps, SharedRecordIsClonedFirst)
{
	struct record_definition *def = test_record_definition({ T32(), UNK() });
	pointer_t rec = new_record(def);
	set_i32(body_of(rec), field_slot(def, 0), 10);
	pointer_t inner = boxed(7);
	set_ptr(body_of(rec), field_slot(def, 1), inner);
	runner r;
	r.types[8] = UNK();
	r.types[9] = UNK();
	// The step names the record's type, which the record must be of.
	r.function_types[0] = &def->base;
	r.n_function_types = 1;
	// The first pair gives the variable to change, slot 8, and the slot of the new value, slot 10.
	// The step after it selects field 0 and is marked as the last one, so the value is stored
	// there.
	r.a.op(OPCODE_STRUCTURED, { P(8, 10), P(STRUCTURED_RECORD | STRUCTURED_FLAG_LAST, field_slot(def, 0)), S(0) });
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, rec);
		      // The second reference is what makes the record shared: slots 8 and 9 own one each,
		      // so a write through slot 8 must not show in slot 9.
		      set_ptr(fp, 9, pointer_reference_owned(rec));
		      set_i32(fp, 10, 42);
	      },
	      [&](frame_s *fp) {
		      pointer_t mine = *frame_pointer(fp, 8);
		      ASSERT_NE(mine, rec);
		      EXPECT_EQ(get_i32(body_of(mine), field_slot(def, 0)), 42);
		      // The clone copies the pointer and not the boxed value, so both records point at the
		      // same 7. That is why inner ends with two references while the old record drops to
		      // one, slot 9's.
		      EXPECT_EQ(*frame_pointer(body_of(mine), field_slot(def, 1)), inner);
		      // The other variable keeps the old record and its field.
		      EXPECT_EQ(*frame_pointer(fp, 9), rec);
		      EXPECT_EQ(get_i32(body_of(rec), field_slot(def, 0)), 10);
		      EXPECT_EQ(refs(rec), 1u);
		      EXPECT_EQ(refs(inner), 2u);
	      });
}

TEST(StructuredOps, OptionSteps)
{
	// On the last step another member switches the option, and the value
	// becomes its payload (the old one is released); on an earlier step the
	// option is replaced by "Option doesn't match" and the moved value is
	// released.
	struct record_definition *def = test_record_definition({ UNK() });
	runner r;
	r.types[8] = UNK();
	r.types[9] = UNK();
	r.types[11] = UNK();
	// Slot 8 starts as member 1 holding a boxed 1. The step names member 5 and is the last, so the
	// option ends as member 5 with the int32 99 from slot 10 boxed as its payload.
	r.a.op(OPCODE_STRUCTURED, { P(8, 10), P(STRUCTURED_OPTION | STRUCTURED_FLAG_LAST, 5), S(0) });
	// Slot 9 holds member 3 but the first step asks for member 4, and a record step would still
	// follow. The path cannot go on, so the 8 from slot 11 is never stored.
	r.a.op(OPCODE_STRUCTURED, { P(9, 11), P(STRUCTURED_OPTION | STRUCTURED_FLAG_MOVED, 4), S(0),
				    P(STRUCTURED_RECORD | STRUCTURED_FLAG_MOVED | STRUCTURED_FLAG_LAST, field_slot(def, 0)), S(0) });
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, new_option(1, boxed(1)));
		      set_i32(fp, 10, 99);
		      set_ptr(fp, 9, new_option(3, new_record(def)));
		      set_ptr(fp, 11, boxed(8));
	      },
	      [&](frame_s *fp) {
		      struct data *o = pointer_get_data(*frame_pointer(fp, 8));
		      EXPECT_EQ(da(o, option)->option, 5u);
		      EXPECT_EQ(unbox(da(o, option)->pointer), 99);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 9)), ERROR_TYPE_OPTION_DOESNT_MATCH);
		      // The value was handed over with the moved flag, so slot 11 is emptied even though
		      // the write failed. Leaving the boxed 8 unreleased would show in the leak check at
		      // the end.
		      EXPECT_FALSE(frame_test_flag(fp, 11));
		      EXPECT_EQ(*frame_pointer(fp, 11), 0u);
	      });
}

// Six writes through array steps in one run, each to its own variable: in place, out of range,
// nested, negative, shared and moved. Index slots 21 to 24 hold 1, 3, -1 and 2.
TEST(StructuredOps, ArraySteps)
{
	const struct type *fa3 = type_get_flat_array(T32(), 3, nullptr);
	struct record_definition *def = test_record_definition({ T32(), T32() });
	const struct type *flat_rec = flat_record_type(def);
	const struct type *fa_rec = type_get_flat_array(flat_rec, 2, nullptr);
	const struct flat_record *fr = type_def_flat_record(flat_rec);
	// The record step takes the field's slot in the definition, and the same number indexes the
	// flat entries when the result is checked.
	const uint32_t f1 = field_slot(def, 1);
	runner r;
	r.types[8] = fa3;	// slots 8..10
	r.types[11] = fa3;	// slots 11..13
	r.types[14] = fa_rec;	// slots 14..17
	r.types[18] = UNK();
	r.types[19] = UNK();
	r.types[20] = UNK();
	r.types[30] = UNK();
	// 8[1] := v in place; 11[3] := v boxes slot 11 and leaves "Index out of
	// range" there; 14[1].f1 := v in place through two levels; 18[-1] := v
	// leaves "Negative index" in place of the array; 19[2] := v writes into a
	// copy of the array that 20 shares; 30[2] := moved boxed value.
	r.a.op(OPCODE_STRUCTURED, { P(8, RET), P(STRUCTURED_ARRAY | STRUCTURED_FLAG_LAST, 21), S(0) });
	r.a.op(OPCODE_STRUCTURED, { P(11, RET), P(STRUCTURED_ARRAY | STRUCTURED_FLAG_LAST, 22), S(0) });
	// Two steps are chained: the array step selects element 1 and lacks the last flag, so the
	// record step goes on inside that element and stores the value in field 1.
	r.a.op(OPCODE_STRUCTURED, { P(14, RET), P(STRUCTURED_ARRAY, 21), S(0), P(STRUCTURED_RECORD | STRUCTURED_FLAG_LAST, f1), S(0) });
	r.a.op(OPCODE_STRUCTURED, { P(18, RET), P(STRUCTURED_ARRAY | STRUCTURED_FLAG_LAST, 23), S(0) });
	r.a.op(OPCODE_STRUCTURED, { P(19, RET), P(STRUCTURED_ARRAY | STRUCTURED_FLAG_LAST, 24), S(0) });
	r.a.op(OPCODE_STRUCTURED, { P(30, 25), P(STRUCTURED_ARRAY | STRUCTURED_FLAG_MOVED | STRUCTURED_FLAG_LAST, 24), S(0) });
	pointer_t shared = 0, moved = 0;
	r.run([&](frame_s *fp) {
		      // Each word of the three inline arrays gets its own slot number, so any word that a
		      // write should have left alone can be recognised afterwards.
		      for (uint32_t s = 8; s < 18; s++)
			      set_i32(fp, s, (int32_t)s);
		      set_ptr(fp, 18, pointer_data(int_flat_array({ 1, 2 })));
		      shared = pointer_data(int_pointer_array({ 1, 2, 3 }));
		      set_ptr(fp, 19, shared);
		      set_ptr(fp, 20, pointer_reference_owned(shared));
		      set_i32(fp, 21, 1);
		      // An index of 3 is the first one past the end of a three-element array, the nearest
		      // value that must fail.
		      set_i32(fp, 22, 3);
		      set_i32(fp, 23, -1);
		      set_i32(fp, 24, 2);
		      moved = boxed(-5);
		      set_ptr(fp, 25, moved);
		      set_ptr(fp, 30, pointer_data(int_flat_array({ 0, 0, 0 })));
		      // Slot 31 has two uses: it is the int32 that five of the writes store, and the
		      // RETURN that the runner appends reads it too, so it must hold a plain int32
		      // throughout.
		      set_i32(fp, RET, 50);
	      },
	      [&](frame_s *fp) {
		      EXPECT_FALSE(frame_test_flag(fp, 8));
		      EXPECT_EQ(get_i32(fp, 8), 8);
		      EXPECT_EQ(get_i32(fp, 9), 50);
		      EXPECT_EQ(get_i32(fp, 10), 10);
		      ASSERT_TRUE(frame_test_flag(fp, 11));
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 11)), ERROR_TYPE_INDEX_OUT_OF_RANGE);
		      EXPECT_STREQ(error_type_text(ERROR_TYPE_INDEX_OUT_OF_RANGE), "Index out of range");
		      EXPECT_FALSE(frame_test_flag(fp, 14));
		      // Element 1 begins one flat record size after the start of slot 14.
		      unsigned char *e1 = frame_var(fp, 14) + flat_rec->size;
		      EXPECT_EQ(get_i32(e1 + fr->entries[f1].flat_offset), 50);
		      // The other field keeps its word: slot k was filled with k.
		      uint32_t f0_offset = flat_rec->size + fr->entries[field_slot(def, 0)].flat_offset;
		      // The expected number follows from the fill: a byte offset from slot 14 divided by 4
		      // gives the slot it falls in. With a record of 8 bytes and field 0 at offset 0, that
		      // is 14 + 8 / 4 = 16.
		      EXPECT_EQ(get_i32(e1 + fr->entries[field_slot(def, 0)].flat_offset), (int32_t)(14 + f0_offset / 4));
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 18)), ERROR_TYPE_NEGATIVE_INDEX);
		      EXPECT_STREQ(error_type_text(ERROR_TYPE_NEGATIVE_INDEX), "Negative index");
		      struct data *mine = pointer_get_data(*frame_pointer(fp, 19));
		      ASSERT_NE(pointer_data(mine), shared);
		      EXPECT_EQ(length(mine), 3u);
		      EXPECT_EQ(element(mine, 0), 1);
		      EXPECT_EQ(element(mine, 2), 50);
		      // The array that slot 20 still refers to keeps its old 3, and its count is back to
		      // one because slot 19 gave up its reference for the copy.
		      EXPECT_EQ(element(pointer_get_data(shared), 2), 3);
		      EXPECT_EQ(refs(shared), 1u);
		      struct data *a30 = pointer_get_data(*frame_pointer(fp, 30));
		      EXPECT_EQ(length(a30), 3u);
		      // The array began with flat int32 elements and received a boxed one. The helper
		      // reads either form, so the check is on the value and not on how the array stores
		      // it.
		      EXPECT_EQ(element(a30, 2), -5);
		      EXPECT_EQ(element(a30, 1), 0);
		      EXPECT_FALSE(frame_test_flag(fp, 25));
		      // Slot 25 no longer owns the box, so the one reference counted here is the array's.
		      EXPECT_EQ(refs(moved), 1u);
	      });
}

/* ---------------------------------------------------------------------- */

TEST(ArrayOps, CreateRunsAndEmpty)
{
	runner r;
	r.types[8] = UNK();
	for (uint32_t s = 12; s <= 16; s++)
		r.types[s] = UNK();
	// This is the element type that the empty flat array takes by index 0; the check on its type
	// below relies on it.
	r.function_types[0] = T32();
	r.n_function_types = 1;
	// Two flat values, then three pointers: a flat block of two joined with
	// a pointer block of three.
	r.a.op(OPCODE_ARRAY_CREATE, { P(8, 5), P(10, 0), P(11, 0), P(12, 2), P(13, 2), P(14, 0) });
	r.a.op(OPCODE_ARRAY_CREATE_EMPTY_FLAT, { P(15, 0) });
	r.a.op(OPCODE_ARRAY_CREATE_EMPTY, { S(16) });
	pointer_t kept = 0;
	r.run([&](frame_s *fp) {
		      set_i32(fp, 10, 1);
		      set_i32(fp, 11, 2);
		      // An exception is a legal element: it is stored at index 2 and the array itself
		      // remains usable.
		      set_ptr(fp, 12, exception(ERROR_TYPE_ABORT));
		      set_ptr(fp, 13, boxed(4));
		      kept = boxed(5);
		      set_ptr(fp, 14, kept);
	      },
	      [&](frame_s *fp) {
		      struct data *a = pointer_get_data(*frame_pointer(fp, 8));
		      // Flat and pointer elements cannot share one block, so the joined result is a tree
		      // of the two.
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_btree);
		      EXPECT_EQ(length(a), 5u);
		      EXPECT_EQ(element(a, 0), 1);
		      EXPECT_EQ(element(a, 1), 2);
		      pointer_t *rp;
		      unsigned char *rf;
		      const struct type *rt;
		      // Element 2 is read directly because the helper would try to unbox it, and an
		      // exception has no boxed value.
		      ASSERT_TRUE(u_array_read(a, 2, &rp, &rf, &rt, nullptr));
		      EXPECT_EQ(error_type_of(*rp), ERROR_TYPE_ABORT);
		      EXPECT_EQ(element(a, 3), 4);
		      EXPECT_EQ(element(a, 4), 5);
		      EXPECT_EQ(*frame_pointer(fp, 12), 0u);
		      EXPECT_EQ(*frame_pointer(fp, 13), 0u);
		      // Slot 14 was passed without the move flag, so both the slot and the array hold a
		      // reference, while the moved slots 12 and 13 were emptied.
		      EXPECT_EQ(refs(kept), 2u);
		      struct data *e = pointer_get_data(*frame_pointer(fp, 15));
		      ASSERT_EQ(da_tag(e), DATA_TAG_array_flat);
		      EXPECT_EQ(da(e, array_flat)->n_used_entries, 0u);
		      // Even an empty array is made with room for at least one element.
		      EXPECT_GE(da(e, array_flat)->n_allocated_entries, 1u);
		      EXPECT_EQ(da(e, array_flat)->type, T32());
		      struct data *p = pointer_get_data(*frame_pointer(fp, 16));
		      ASSERT_EQ(da_tag(p), DATA_TAG_array_pointers);
		      EXPECT_EQ(da(p, array_pointers)->n_used_entries, 0u);
		      EXPECT_GE(da(p, array_pointers)->n_allocated_entries, 1u);
	      });
}

TEST(ArrayOps, FillForms)
{
	runner r;
	r.types[12] = UNK();
	r.types[13] = INT();
	r.types[14] = UNK();
	r.types[15] = UNK();
	r.types[16] = UNK();
	r.types[17] = type_get_flat_array(T32(), 3, nullptr); // 17..19
	r.types[22] = UNK();
	r.types[23] = UNK();
	// The first pair gives the value and its flags, the second the slot of the length and the slot
	// of the result.
	r.a.op(OPCODE_ARRAY_FILL, { P(10, 0), P(11, 12) });		// 5 copies of a flat value
	r.a.op(OPCODE_ARRAY_FILL, { P(10, 4), P(13, 14) });		// sparse, 10^12
	r.a.op(OPCODE_ARRAY_FILL, { P(15, 2), P(11, 16) });		// a moved pointer
	r.a.op(OPCODE_ARRAY_FILL, { P(10, 0), P(20, 17) });		// into an inline flat array
	r.a.op(OPCODE_ARRAY_FILL, { P(22, 2), P(21, 23) });		// a negative length
	pointer_t element_ptr = 0;
	r.run([&](frame_s *fp) {
		      set_i32(fp, 10, 7);
		      set_i32(fp, 11, 5);
		      struct data *big = u_data_alloc_longint_mayfail(64, nullptr, file_line);
		      // The length is built in two steps because 10^12 does not fit an unsigned long of 32
		      // bits, the width that mpz_set_ui takes on some platforms; 1000000 times 1000000
		      // does the rest.
		      mpz_set_ui(&da(big, longint)->mp, 1000000);
		      mpz_mul_ui(&da(big, longint)->mp, &da(big, longint)->mp, 1000000);
		      set_ptr(fp, 13, pointer_data(big));
		      element_ptr = boxed(3);
		      set_ptr(fp, 15, element_ptr);
		      set_i32(fp, 20, 3);
		      set_i32(fp, 21, -1);
		      set_ptr(fp, 22, boxed(1));
	      },
	      [&](frame_s *fp) {
		      struct data *a = pointer_get_data(*frame_pointer(fp, 12));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_flat);
		      EXPECT_EQ(length(a), 5u);
		      EXPECT_EQ(element(a, 4), 7);
		      struct data *s = pointer_get_data(*frame_pointer(fp, 14));
		      ASSERT_EQ(da_tag(s), DATA_TAG_array_same);
		      // The length is itself a big number, so it is compared with mpz_cmp. The single
		      // stored value stands for all 10^12 elements, which could not be laid out one by
		      // one.
		      array_index n = da(s, array_same)->n_entries;
		      ASSERT_TRUE(index_is_mp(n));
		      EXPECT_EQ(mpz_cmp(index_get_mp(n), &da(pointer_get_data(*frame_pointer(fp, 13)), longint)->mp), 0);
		      EXPECT_EQ(unbox(da(s, array_same)->pointer), 7);
		      struct data *p = pointer_get_data(*frame_pointer(fp, 16));
		      ASSERT_EQ(da_tag(p), DATA_TAG_array_pointers);
		      EXPECT_EQ(length(p), 5u);
		      EXPECT_EQ(da(p, array_pointers)->pointer[4], element_ptr);
		      // Five elements point at one box, so it has five references: the one moved out of
		      // slot 15 and four more.
		      EXPECT_EQ(refs(element_ptr), 5u);
		      EXPECT_FALSE(frame_test_flag(fp, 15));
		      EXPECT_FALSE(frame_test_flag(fp, 17));
		      for (uint32_t k = 17; k < 20; k++)
			      EXPECT_EQ(get_i32(fp, k), 7);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 23)), ERROR_TYPE_NEGATIVE_INDEX);
		      // The failed fill still consumes its moved value, so slot 22 is empty and the box
		      // must have been released.
		      EXPECT_FALSE(frame_test_flag(fp, 22));
		      EXPECT_EQ(*frame_pointer(fp, 22), 0u);
	      });
}

TEST(ArrayOps, StringAndUnicodeSkipTheirData)
{
	runner r;
	r.types[8] = UNK();
	r.types[10] = UNK();
	r.a.op(OPCODE_ARRAY_STRING, { P(8, 3) });
	// The characters are packed two to a 16-bit code word, the first in the low byte. Three
	// characters take two words, and the high byte of the second is padding that must not become
	// an element.
	r.a.code.push_back('a' | 'b' << 8);
	r.a.code.push_back('c');
	r.a.op(OPCODE_OPTION_CREATE_EMPTY_FLAT, { P(9, 5) });	// runs only if the data was skipped
	r.a.op(OPCODE_ARRAY_UNICODE, { P(10, 3) });
	for (uint32_t v : { 0x41u, 0x1F600u, 7u }) {
		// Each code point takes two code words, low half first: 0x1F600 is written as 0xF600 and
		// then 0x0001.
		r.a.code.push_back((uint16_t)v);
		r.a.code.push_back((uint16_t)(v >> 16));
	}
	r.a.op(OPCODE_OPTION_CREATE_EMPTY_FLAT, { P(11, 6) });
	r.run([](frame_s *) {},
	      [&](frame_s *fp) {
		      struct data *s = pointer_get_data(*frame_pointer(fp, 8));
		      ASSERT_EQ(da_tag(s), DATA_TAG_array_flat);
		      EXPECT_EQ(da(s, array_flat)->type, U8());
		      EXPECT_EQ(da(s, array_flat)->n_used_entries, 3u);
		      EXPECT_EQ(memcmp(da_array_flat(s), "abc", 3), 0);
		      EXPECT_EQ(*frame_var(fp, 9), 5);	// a flat option is its ordinal's byte
		      struct data *u = pointer_get_data(*frame_pointer(fp, 10));
		      EXPECT_EQ(da(u, array_flat)->type, INT());
		      // This value needs both halves, so a reader that dropped or swapped them would fail
		      // here.
		      EXPECT_EQ(element(u, 1), 0x1F600);
		      EXPECT_EQ(element(u, 2), 7);
		      EXPECT_EQ(*frame_var(fp, 11), 6);
	      });
}

TEST(ArrayOps, LoadAndIsFinite)
{
	runner r;
	r.types[8] = UNK();
	r.types[12] = UNK();
	r.types[13] = UNK();
	r.types[14] = type_get_flat_array(T32(), 3, nullptr); // 14..16
	r.types[17] = UNK();
	r.types[18] = UNK();
	r.types[20] = UNK();
	r.a.op(OPCODE_ARRAY_LOAD, { P(8, 9), P(10, 0) });	// [2] of a flat array
	r.a.op(OPCODE_ARRAY_LOAD, { P(8, 11), P(12, 0) });	// [3]: out of range
	r.a.op(OPCODE_ARRAY_LOAD, { P(8, 19), P(13, 0) });	// [-1]
	r.a.op(OPCODE_ARRAY_LOAD, { P(14, 21), P(22, 0) });	// [1] of an inline flat array
	r.a.op(OPCODE_ARRAY_LOAD, { P(14, 11), P(20, 0) });	// [3] of it: out of range
	r.a.op(OPCODE_ARRAY_LOAD, { P(17, 21), P(18, 8) });	// [1] of pointers, borrowed
	r.a.op(OPCODE_ARRAY_LOAD, { P(23, 9), P(24, 0) });	// [2] of an incomplete array's first part
	r.a.op(OPCODE_ARRAY_IS_FINITE, { P(25, 14) });
	r.a.op(OPCODE_ARRAY_IS_FINITE, { P(26, 8) });
	r.a.op(OPCODE_ARRAY_IS_FINITE, { P(27, 23) });
	// Setting the type after the instructions were added makes no difference, since the slot types
	// are read when the function is built in run.
	r.types[23] = UNK();
	pointer_t second = 0;
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, pointer_data(int_flat_array({ 10, 20, 30 })));
		      set_i32(fp, 9, 2);
		      set_i32(fp, 11, 3);
		      set_i32(fp, 19, -1);
		      set_i32(fp, 21, 1);
		      for (uint32_t k = 14; k < 17; k++)
			      set_i32(fp, k, (int32_t)k * 100);
		      struct data *p = int_pointer_array({ 1, 2 });
		      // A plain copy of the address, without a reference. The array keeps the only one,
		      // which the later count of one depends on.
		      second = da(p, array_pointers)->pointer[1];
		      set_ptr(fp, 17, pointer_data(p));
		      // The first part holds three values and the rest is an exception. Index 2 lies
		      // within the first part, so the load gives 6 without the exception coming into play.
		      struct data *inc = u_data_alloc_array_incomplete(int_flat_array({ 4, 5, 6 }), exception(ERROR_TYPE_ABORT), nullptr, file_line);
		      set_ptr(fp, 23, pointer_data(inc));
		      // All bits are set beforehand, so a one-byte result shows as 0xFFFFFF01 or
		      // 0xFFFFFF00 and a wider write would be noticed.
		      set_i32(fp, 25, -1);
		      set_i32(fp, 26, -1);
		      set_i32(fp, 27, -1);
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(get_i32(fp, 10), 30);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 12)), ERROR_TYPE_INDEX_OUT_OF_RANGE);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 13)), ERROR_TYPE_NEGATIVE_INDEX);
		      // Slots 14 to 16 hold 1400, 1500 and 1600, so index 1 gives 1500.
		      EXPECT_EQ(get_i32(fp, 22), 1500);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 20)), ERROR_TYPE_INDEX_OUT_OF_RANGE);
		      EXPECT_FALSE(frame_test_flag(fp, 18));
		      EXPECT_EQ(*frame_pointer(fp, 18), second);
		      EXPECT_EQ(refs(second), 1u);
		      EXPECT_EQ(get_i32(fp, 24), 6);
		      // One byte each: inline and plain arrays are finite, an
		      // incomplete one is not.
		      EXPECT_EQ((uint32_t)get_i32(fp, 25), 0xFFFFFF01u);
		      EXPECT_EQ((uint32_t)get_i32(fp, 26), 0xFFFFFF01u);
		      EXPECT_EQ((uint32_t)get_i32(fp, 27), 0xFFFFFF00u);
	      });
}

// Containers that are exceptions pass them on; an incomplete array is read
// part by part.
TEST(ArrayOps, ExceptionsAndIncompleteRests)
{
	struct record_definition *def = test_record_definition({ T32() });
	runner r;
	for (uint32_t s : { 8u, 9u, 10u, 11u, 12u, 14u })
		r.types[s] = UNK();
	r.a.op(OPCODE_RECORD_LOAD, { P(8, field_slot(def, 0)), P(9, 1) });
	r.a.op(OPCODE_OPTION_LOAD, { P(8, 1), P(10, 1) });
	r.a.op(OPCODE_ARRAY_LOAD, { P(8, 20), P(11, 1) });
	r.a.op(OPCODE_ARRAY_IS_FINITE, { P(21, 8) });
	// first part {4, 5, 6}, rest {7, 8} behind an incomplete array whose own
	// rest is an exception: [4] is 8, [5] the exception.
	r.a.op(OPCODE_ARRAY_LOAD, { P(12, 22), P(13, 1) });
	r.a.op(OPCODE_ARRAY_LOAD, { P(12, 23), P(14, 1) });
	r.a.op(OPCODE_ARRAY_IS_FINITE, { P(24, 12) });
	pointer_t exc = 0;
	r.run([&](frame_s *fp) {
		      exc = exception(ERROR_TYPE_NOT_FOUND);
		      set_ptr(fp, 8, exc);
		      set_i32(fp, 20, 0);
		      // The inner array is itself incomplete, so a read beyond the first part has to go
		      // through two levels before it meets the exception.
		      struct data *inner = u_data_alloc_array_incomplete(int_flat_array({ 7, 8 }), exception(ERROR_TYPE_ABORT), nullptr, file_line);
		      struct data *outer = u_data_alloc_array_incomplete(int_flat_array({ 4, 5, 6 }), pointer_data(inner), nullptr, file_line);
		      set_ptr(fp, 12, pointer_data(outer));
		      // Index 4 passes the three elements of the first part and becomes 1 in {7, 8},
		      // giving 8. Index 5 becomes 2 there, which passes those two as well and reaches the
		      // exception.
		      set_i32(fp, 22, 4);
		      set_i32(fp, 23, 5);
		      set_i32(fp, 21, 0);
		      set_i32(fp, 24, -1);
	      },
	      [&](frame_s *fp) {
		      for (uint32_t s : { 9u, 10u, 11u }) {
			      EXPECT_TRUE(frame_test_flag(fp, s)) << s;
			      EXPECT_EQ(*frame_pointer(fp, s), exc) << s;
		      }
		      // One reference belongs to slot 8 and one to each of the three loads; all of them
		      // share the same exception object.
		      EXPECT_EQ(refs(exc), 4u);
		      // Asked about an exception in place of an array, the instruction answers 1 and does
		      // not pass the exception on.
		      EXPECT_EQ(get_i32(fp, 21), 1);
		      // The evaluated parts were joined into the first one.
		      struct data *a = pointer_get_data(*frame_pointer(fp, 12));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      // Three elements of the outer part and two of the inner one make five. The array
		      // remains incomplete because its rest is now the exception, so it is still reported
		      // as not finite.
		      EXPECT_EQ(length(pointer_get_data(da(a, array_incomplete)->first)), 5u);
		      EXPECT_EQ(get_i32(fp, 13), 8);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 14)), ERROR_TYPE_ABORT);
		      EXPECT_EQ((uint32_t)get_i32(fp, 24), 0xFFFFFF00u);
	      });
}

}
