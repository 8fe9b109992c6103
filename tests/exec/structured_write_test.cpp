// Structured writes whose walk fails, and the forms a record field takes on
// the way: what the place holds afterwards and what becomes of the value.
// Every object made is released, and the allocation layer's leak check runs
// at the end.
#include <gtest/gtest.h>

#include <cstring>

#include "data/data.h"
#include "exec/ipret.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/exec/array_fixture.h"

using namespace code_asm;
using namespace array_fixture;

namespace {

constexpr uint32_t R = STRUCTURED_RECORD, O = STRUCTURED_OPTION, A = STRUCTURED_ARRAY;
constexpr uint32_t LAST = STRUCTURED_FLAG_LAST, MOVED = STRUCTURED_FLAG_MOVED;

TEST(StructuredWalk, FailedStepsLeaveTheException)
{
	// Fields: int32, boxed.
	struct record_definition *def = test_record_definition({ T32(), UNK() });
	const uint32_t f0 = field_slot(def, 0), f1 = field_slot(def, 1);
	runner r;
	for (uint32_t s = 8; s <= 13; s++)
		r.types[s] = UNK();
	for (uint32_t s : { 20u, 21u, 22u, 24u })
		r.types[s] = UNK();
	r.function_types[0] = &def->base;
	r.n_function_types = 1;
	// 8: an exception in place of the structure stays; the moved value dies.
	r.a.op(OPCODE_STRUCTURED, { P(8, 20), P(R | MOVED | LAST, f0), S(0) });
	// 9: a value of another kind than the step walks into becomes
	// "Invalid operation".
	r.a.op(OPCODE_STRUCTURED, { P(9, RET), P(R | LAST, f0), S(0) });
	// 10: so does one deeper in (the field), and the record stays.
	r.a.op(OPCODE_STRUCTURED, { P(10, RET), P(R, f1), S(0), P(O | LAST, 2), S(0) });
	// 11: an index's exception takes the array's place.
	r.a.op(OPCODE_STRUCTURED, { P(11, RET), P(A | LAST, 21), S(0) });
	// 12: a failure before the last step releases a value that the last
	// step moves.
	r.a.op(OPCODE_STRUCTURED, { P(12, 22), P(A, 23), S(0), P(R | MOVED | LAST, f0), S(0) });
	// 13: a boxed element that holds an exception ends the walk there.
	r.a.op(OPCODE_STRUCTURED, { P(13, 24), P(A, 30), S(0), P(R | MOVED | LAST, f0), S(0) });
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, exception(ERROR_TYPE_ABORT));
		      set_ptr(fp, 20, boxed(1));
		      set_ptr(fp, 9, boxed(5));
		      pointer_t rec = new_record(def);
		      set_ptr(body_of(rec), f1, boxed(6));
		      set_ptr(fp, 10, rec);
		      set_ptr(fp, 11, pointer_data(int_pointer_array({ 1, 2 })));
		      set_ptr(fp, 21, exception(ERROR_TYPE_ABORT));
		      set_ptr(fp, 12, pointer_data(int_pointer_array({ 1, 2 })));
		      set_ptr(fp, 22, boxed(2));
		      set_i32(fp, 23, -1);
		      struct data *a13 = int_pointer_array({ 1, 2 });
		      pointer_dereference(da(a13, array_pointers)->pointer[1]);
		      da(a13, array_pointers)->pointer[1] = exception(ERROR_TYPE_ABORT);
		      set_ptr(fp, 13, pointer_data(a13));
		      set_ptr(fp, 24, boxed(3));
		      set_i32(fp, 30, 1);
		      set_i32(fp, RET, 9);
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 8)), ERROR_TYPE_ABORT);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 9)), ERROR_TYPE_INVALID_OPERATION);
		      pointer_t rec = *frame_pointer(fp, 10);
		      ASSERT_EQ(da_tag(pointer_get_data(rec)), DATA_TAG_record);
		      EXPECT_EQ(error_type_of(*frame_pointer(body_of(rec), f1)), ERROR_TYPE_INVALID_OPERATION);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 11)), ERROR_TYPE_ABORT);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 12)), ERROR_TYPE_NEGATIVE_INDEX);
		      struct data *a13 = pointer_get_data(*frame_pointer(fp, 13));
		      EXPECT_EQ(element(a13, 0), 1);
		      EXPECT_EQ(error_type_of(da(a13, array_pointers)->pointer[1]), ERROR_TYPE_ABORT);
		      for (uint32_t s : { 20u, 22u, 24u }) {
			      EXPECT_FALSE(frame_test_flag(fp, s)) << s;
			      EXPECT_EQ(*frame_pointer(fp, s), 0u) << s;
		      }
	      });
}

TEST(StructuredWalk, RecordFieldForms)
{
	// Fields: int32, int32.
	struct record_definition *def = test_record_definition({ T32(), T32() });
	const uint32_t f0 = field_slot(def, 0), f1 = field_slot(def, 1);
	const struct type *flat = flat_record_type(def);
	runner r;
	r.types[8] = UNK();
	r.types[9] = UNK();
	r.types[10] = flat;	// slots 10..11
	r.types[20] = UNK();
	r.types[21] = UNK();
	r.function_types[0] = &def->base;
	r.n_function_types = 1;
	// 8: a flat value makes a field that holds a pointer flat again.
	r.a.op(OPCODE_STRUCTURED, { P(8, RET), P(R | LAST, f0), S(0) });
	// 9: a boxed value goes into a flat field as it is.
	r.a.op(OPCODE_STRUCTURED, { P(9, 20), P(R | MOVED | LAST, f1), S(0) });
	// 10: a flat record takes a boxed value boxed; the other field keeps
	// its value.
	r.a.op(OPCODE_STRUCTURED, { P(10, 21), P(R | MOVED | LAST, f1), S(0) });
	pointer_t moved9 = 0, moved10 = 0;
	r.run([&](frame_s *fp) {
		      pointer_t rec = new_record(def);
		      set_ptr(body_of(rec), f0, boxed(5));
		      set_ptr(fp, 8, rec);
		      set_ptr(fp, 9, new_record(def));
		      moved9 = exception(ERROR_TYPE_ABORT);
		      set_ptr(fp, 20, moved9);
		      const struct flat_record *fr = type_def_flat_record(flat);
		      memset(frame_var(fp, 10), 0, flat->size);
		      int32_t v = 44;
		      memcpy(frame_var(fp, 10) + fr->entries[f0].flat_offset, &v, 4);
		      moved10 = boxed(7);
		      set_ptr(fp, 21, moved10);
		      set_i32(fp, RET, 12);
	      },
	      [&](frame_s *fp) {
		      frame_s *b8 = body_of(*frame_pointer(fp, 8));
		      EXPECT_FALSE(frame_test_flag(b8, f0));
		      EXPECT_EQ(get_i32(b8, f0), 12);
		      frame_s *b9 = body_of(*frame_pointer(fp, 9));
		      EXPECT_TRUE(frame_test_flag(b9, f1));
		      EXPECT_EQ(*frame_pointer(b9, f1), moved9);
		      ASSERT_TRUE(frame_test_flag(fp, 10));
		      frame_s *b10 = body_of(*frame_pointer(fp, 10));
		      EXPECT_FALSE(frame_test_flag(b10, f0));
		      EXPECT_EQ(get_i32(b10, f0), 44);
		      EXPECT_TRUE(frame_test_flag(b10, f1));
		      EXPECT_EQ(*frame_pointer(b10, f1), moved10);
		      EXPECT_EQ(refs(moved10), 1u);
		      for (uint32_t s : { 20u, 21u })
			      EXPECT_FALSE(frame_test_flag(fp, s)) << s;
	      });
}

} // namespace
