// Record definitions, record local types and the instructions that use them.
#include "tests/load/pcode_fixture.h"
#include "tests/support/test_child.h"

using namespace pcode_fixture;

namespace {

// Module "m": function 0 is the test's function, function 1 the record R
// with the entries a (int32), b (elided) and c (int32).
std::string with_record(const std::string &lines)
{
	return function_src("type T record fn(\"m\", 1)\ntype F flat_record T int32 int32 int32\n" + lines,
			    "record R\nvar a int32\nvar b int32 elided\nvar c int32\nRecord_Entry a -1 0\nRecord_Entry b -1 1\n"
			    "Record_Entry c -1 2\nRecord_Entry a 5 9\nend\n");
}

// Translates R and stores it in the registry, as loading it would.
const record_definition *define_record()
{
	static const record_definition *def;
	if (def)
		return def;
	translated r(pcode_of(with_record("Args"), "m", { 1 }));
	EXPECT_TRUE(r.ok());
	if (!r.ok())
		return nullptr;
	install_in_module_m(r, 1);
	def = r.f()->record_definition;
	return def;
}

}

TEST(PcodeRecord, Definition)
{
	const record_definition *def = define_record();
	ASSERT_NE(def, nullptr);
	EXPECT_EQ(def->n_entries, 3u);
	EXPECT_GE(def->entry_to_slot[0], 0);
	EXPECT_EQ(def->entry_to_slot[1], -1);
	EXPECT_GE(def->entry_to_slot[2], 0);
	EXPECT_NE(def->entry_to_slot[0], def->entry_to_slot[2]);
	EXPECT_EQ(def->types[def->entry_to_slot[2]]->tag, 4);
	EXPECT_GE(def->alignment, 4u);
	translated r(pcode_of(with_record("Args"), "m", { 1 }));
	EXPECT_EQ(r.code(), (code_words{ 0x14af }));
	EXPECT_EQ(r.f()->n_return_values, 0u);
}

TEST(PcodeRecord, Loads)
{
	const record_definition *def = define_record();
	ASSERT_NE(def, nullptr);
	uint16_t sa = (uint16_t)def->entry_to_slot[0], sc = (uint16_t)def->entry_to_slot[2];
	// r, x, u, f take the slots 1 .. 4 (f, a flat record of three int32, takes 3).
	translated t(pcode_of(with_record("var r T\nvar x int32\nvar u unknown\nArgs\nRecordLoad x 6 r 2\nRecordLoad u 6 r 0\n"
					   "Record_Load_Slot x r 1")));
	ASSERT_TRUE(t.ok());
	EXPECT_EQ(t.body(), (code_words{ OPCODE_RECORD_LOAD, (uint16_t)(1 | sc << 8), 0x0102, OPCODE_RECORD_LOAD, (uint16_t)(1 | sa << 8),
					 0x0903, OPCODE_RECORD_LOAD, 0x0101, 0x0102 }));
	// A borrowing load into a boxed variable marks its slot.
	EXPECT_EQ(t.f()->variable_flags[3 * 4 + 0], 1);
	EXPECT_EQ(t.f()->variable_flags[2 * 4 + 0], 0);
	EXPECT_EQ(t.f()->slot_types[1], &def->base);

	translated f(pcode_of(with_record("var f F\nvar x int32\nArgs\nRecordLoad x 0 f 2")));
	ASSERT_TRUE(f.ok());
	code_words b = f.body();
	ASSERT_EQ(b.size(), 3u);
	EXPECT_EQ(b[1] >> 8, sc) << "a flat record uses its definition's slots";
	EXPECT_EQ(f.f()->slot_types[b[1] & 0xff]->tag, TYPE_TAG_FLAT_RECORD);
}

TEST(PcodeRecord, StructuredWrite)
{
	const record_definition *def = define_record();
	ASSERT_NE(def, nullptr);
	uint16_t sc = (uint16_t)def->entry_to_slot[2];
	translated t(pcode_of(with_record("var r T\nvar x int32\nvar s T\nArgs\nStructured_Write 1 s 0 r 1 x 1 2 F 0")));
	ASSERT_TRUE(t.ok());
	// The step's type is the record definition, also when named by the flat record.
	EXPECT_EQ(t.body(), (code_words{ OPCODE_REF_COPY, 0x0301, OPCODE_STRUCTURED, 0x0203, (uint16_t)(0x31 | sc << 8), 0 }));
	const data_function_types *ty = da(pointer_get_data(t.f()->types_ptr), function_types);
	ASSERT_EQ(ty->n_types, 1u);
	EXPECT_EQ(ty->types[0], &def->base);
}

TEST(PcodeRecord, MalformedRecordUse)
{
	ASSERT_NE(define_record(), nullptr);
	struct {
		const char *lines, *message;
	} cases[] = {
		{ "var r T\nvar x int32\nArgs\nRecordLoad x 0 r 1", "P_RecordLoad\\(f\\): record entry 1 is elided" },
		{ "var r T\nvar x int32\nArgs\nRecordLoad x 0 r 3", "P_RecordLoad\\(f\\): invalid record entry 3" },
		{ "var r T\nvar x int32\nArgs\nRecordLoad x 0 r -1", "P_RecordLoad\\(f\\): invalid record entry 4294967295" },
		{ "var r T\nvar x int32\nArgs\nRecord_Load_Slot x r 9", "P_Record_Load_Slot\\(f\\): invalid record slot 9" },
		{ "var r T\nvar x int32\nArgs\nStructured_Write 1 r 0 r 0 x 1 1 T 0", "elided record entry in the second pass" },
		{ "var r T\nvar x int32\nArgs\nStructured_Write 1 r 0 r 0 x 1 7 T 0", "pcode_structured_loop\\(f\\): invalid record entry 7" },
		{ "type G flat_record T int32\nArgs", "the number of entries doesn't match: 1 != 3" },
		{ "type G flat_record G int32\nArgs", "invalid base record index: 2 >= 2" },
	};
	for (auto &c : cases)
		EXPECT_EXIT_SPAWNED({ translated t(pcode_of(with_record(c.lines))); }, testing::ExitedWithCode(127), c.message) << c.lines;
}
