// Malformed pcode stops the run with a message naming the fault ("pcode is damaged"), never a wild read.
#include "tests/load/pcode_fixture.h"
#include "tests/support/test_child.h"

using namespace pcode_fixture;

namespace {

const char *const abc = "var a int32\nvar b int32\nvar c int32\nArgs\n";

struct bad {
	std::string lines;
	const char *message;	// a regular expression for the standard error
};

void expect_damaged(const words &w, const char *message)
{
	EXPECT_EXIT_SPAWNED({ translated t(w); }, testing::ExitedWithCode(127), message);
}

}

TEST(PcodeErrors, MalformedInstructions)
{
	bad cases[] = {
		{ std::string(abc) + "insn 11 a 7", "mismatched instruction 11 length: 1 != 2: 11 2 0" },
		{ std::string(abc) + "insn 65", "pcode_generate_instructions\\(f\\): invalid pcode 65" },
		{ std::string(abc) + "insn 2 add c 0 a 0", "pcode_get_word\\(f\\): instruction 2 reads past its 5 operands" },
		{ std::string(abc) + "Eval 3", "get_var_type\\(f\\): invalid local variable 3, limit 3" },
		{ std::string(abc) + "Return 0 -1", "get_var_type\\(f\\): variable -1 is elided" },
		{ std::string(abc) + "Jmp 0", "P_Jmp\\(f\\): invalid label 0" },
		{ std::string(abc) + ".labels 2\nJmp 1", "pcode_build_function_core\\(f\\): label 1 was not defined" },
		{ std::string(abc) + "Label @x 0\nLabel @x 0", "P_Label\\(f\\): label 0 already defined" },
		{ std::string(abc) + "BinaryOp add c 0 a 0 k\nvar k int16", "P_BinaryOp\\(f\\): invalid types for binary operation 0: 4, 2, 4" },
		{ std::string(abc) + "BinaryOp less c 0 a 0 b", "invalid types for binary operation 20: 4, 4, 4" },
		{ std::string(abc) + "BinaryOp 30 c 0 a 0 b", "P_BinaryOp\\(f\\): invalid binary op 30" },
		{ std::string(abc) + "BinaryOp 2000 c 0 a 0 b", "invalid internal opcode 1923" },
		{ std::string(abc) + "UnaryOp sqrt c 0 a", "pcode_operator_opcode: no operation 32 for type 4" },
		{ std::string(abc) + "Copy c 2 a", "pcode_get_ref\\(f\\): invalid reference flag 2" },
		{ std::string(abc) + "Io 1 1 300 0 a", "pcode_io\\(f\\): data out of range 1 1 300 0" },
		// An elided input would be written as slot -1.
		{ std::string(abc) + "var e int32 elided\nIo 1 1 1 0 a e", "get_var_type\\(f\\): variable 3 is elided" },
		{ std::string(abc) + "Args", "pcode_args\\(f\\): args already specified" },
		{ std::string(abc) + "Return 0x20 a", "pcode_return\\(f\\): return arguments mismatch: 0 != 1" },
		{ std::string(abc) + "Array_Fill -1 2 a b", "P_Array_Fill\\(f\\): invalid flags 2" },
		{ std::string(abc) + "Call 10 1 0 fn(\"m\", 0) a", "pcode_call\\(f\\): invalid call mode 10" },
		{ std::string(abc) + "Structured_Write 0 a 0 b 0 c", "pcode_structured_write\\(f\\): zero n_steps" },
		{ std::string(abc) + "Fn -1 1 2 0 3", "instruction 15 reads past its 5 operands" },
		// Constants an instruction cannot carry.
		{ std::string(abc) + "BinaryConstOp add c 0 a bytes(1, 2, 3, 4, 5)", "P_BinaryConstOp\\(f\\): constant of 5 bytes is too long" },
		{ "var k bool\nvar j bool\nArgs\nBinaryConstOp and j 0 k int(1)", "P_BinaryConstOp\\(f\\): no constant operand for type 16" },
		{ "var k bool\nvar r real64\nArgs\nSelectConst r 0 k real64(1) real64(2)", "P_SelectConst\\(f\\): invalid types: 16, 14" },
		{ "var k bool\nvar r real64\nArgs\nCmp_Select 24 r 0 r 0 r 0 r 0 r", "P_Cmp_Select\\(f\\): invalid op: 24" },
		{ "type A flat_array int8 4\nvar x A\nvar n int\nArgs\nRecordLoad n 0 x 0", "P_RecordLoad\\(f\\): invalid record type 21" },
	};
	for (auto &c : cases)
		expect_damaged(pcode_of(function_src(c.lines)), c.message);
}

TEST(PcodeErrors, MalformedFunctions)
{
	words w = pcode_of(function_src(std::string(abc) + "BinaryOp add c 0 a 0 b"));
	// Cut anywhere, the function is reported, not read past its end.
	for (size_t n : { (size_t)0, (size_t)5, (size_t)11, (size_t)20, w.size() - 1 }) {
		words cut(w.begin(), w.begin() + (long)n);
		EXPECT_EXIT_SPAWNED({ translated t(cut); }, testing::ExitedWithCode(127), "pcode is damaged") << n;
	}
	words h = w;
	h[PCODE_HDR_FLAGS] = 4;
	expect_damaged(h, "pcode_build_function_core: invalid function type 0");
	h = w;
	h[PCODE_HDR_N_ARGUMENTS] = 4;
	expect_damaged(h, "invalid ctx->n_arguments or ctx->n_local_variables");
	h = w;
	h[PCODE_HDR_N_LOCAL_VARIABLES] = 0x40000000;
	expect_damaged(h, "counts of local types or variables exceed the function");
	h = w;
	h[w.size() - 7] = 0x7fffffff;	// the operand count of the last instruction
	expect_damaged(h, "instruction 2 has an invalid operand count 2147483647");
	h = w;
	h[PCODE_HDR_N_NESTED] = 1;
	expect_damaged(h, "read past the end of the function");

	words b = pcode_of(function_src(std::string(abc) + "Array_String a bytes(1, 2, 3)"));
	b[b.size() - 2] = 9;	// the blob's length
	expect_damaged(b, "pcode_load_blob\\(f\\): blob of 9 bytes goes past the end of its instruction");
	expect_damaged(pcode_of(function_src("type T raw 7\nArgs")), "pcode_build_function_core\\(f\\): invalid local type 7");
	expect_damaged(pcode_of(function_src("var a int32\nvar b int64 slot=0\nArgs")),
			"mismatching variables are put into the same slot: 4 != 8 \\|\\| 4 != 4");
	// A slot number far beyond the function would lay out that many slots.
	expect_damaged(pcode_of(function_src("var a int32 slot=134217728\nArgs")), "invalid pcode slot 134217728");
	expect_damaged(pcode_of(function_src("var a -24\nArgs")), "pcode_to_type\\(f\\): invalid type -24");
	expect_damaged(pcode_of(function_src("var a 3\nArgs")), "pcode_to_type\\(f\\): invalid local type: 3 >= 0");
}

// Every I/O instruction is checked against its operation's operands: the
// number of each, the kind of variable an output lands in and an input
// comes from, the parameters passed on to the system, and slots that a
// handler would overwrite while it still reads them. Each of these once
// reached a handler, which stored a value of another kind, read past the
// instruction or stopped with an internal error.
TEST(PcodeErrors, IoOperandsAreCheckedAgainstTheOperation)
{
	const std::string vars = "var w int32\nvar v int32\nvar h unknown\nvar n int\nvar x real64\nvar b bool\nArgs\n";
	bad cases[] = {
		{ vars + "Io 137 0 0 0", "pcode_io\\(f\\): invalid operation 137" },
		// The count of standard handles in the handle's variable.
		{ vars + "Io 4 2 1 0 v h w", "output 1 of operation 4 is variable 2 of type 18, not of kind 'I'" },
		{ vars + "Io 4 2 2 0 v h w n", "operation 4 with 2 outputs, 2 inputs and 0 parameters: invalid number of operands" },
		{ vars + "Io 5 2 2 0 v n w n", "output 1 of operation 5 is variable 3 of type 10, not of kind 'O'" },
		{ vars + "Io 5 2 2 0 x h w n", "output 0 of operation 5 is variable 4 of type 14, not of kind 'W'" },
		{ vars + "Io 11 2 3 0 v n w n h", "input 1 of operation 11 is variable 3 of type 10, not of kind 'H'" },
		{ vars + "Io 11 2 3 0 v n w h x", "input 2 of operation 11 is variable 4 of type 14, not of kind 'Z'" },
		{ vars + "Io 111 1 1 0 v n", "output 0 of operation 111 is variable 1 of type 4, not of kind 'R'" },
		{ vars + "Io 110 1 1 0 h n", "input 0 of operation 110 is variable 3 of type 10, not of kind 'R'" },
		// The world copied onto itself, an output over an input still read, two outputs in one slot.
		{ vars + "Io 5 2 2 0 w h w n", "output 0 of operation 5 shares a slot with input 0" },
		{ vars + "Io 9 2 3 0 v h w h n", "output 1 of operation 9 shares a slot with input 1" },
		{ vars + "var h2 unknown slot=2\nIo 16 3 1 0 v h h2 w", "outputs 1 and 2 of operation 16 share a slot" },
		// Parameters: an error type, a directory action, a seek origin, clock and root codes.
		{ vars + "Io 0 1 0 4 v 1 99 0 1", "operation 0 with 1 outputs, 0 inputs and 4 parameters: invalid error type" },
		{ vars + "Io 0 1 0 2 v 1 6", "operation 0 with 1 outputs, 0 inputs and 2 parameters: invalid number of operands" },
		{ vars + "Io 38 1 3 1 v w h h 9", "operation 38 with 1 outputs, 3 inputs and 1 parameters: invalid action" },
		{ vars + "Io 38 1 3 1 v w h h 3", "operation 38 with 1 outputs, 3 inputs and 1 parameters: invalid number of operands" },
		{ vars + "Io 20 2 3 1 v n w h n 5", "invalid seek origin" },
		{ vars + "Io 49 2 1 1 v n w 4", "invalid function code" },
		{ vars + "Io 26 1 1 1 h w 0", "invalid function code" },
	};
	for (auto &c : cases)
		expect_damaged(pcode_of(function_src(c.lines)), c.message);
}

// An operator given as an internal opcode stands for the operator row whose
// operation that is; an opcode of no row (4 is none, 0x463 loads a long
// integer) or one on other types is damaged, where it once ran unchecked.
TEST(PcodeErrors, InternalOpcodesAreOperatorsOnTheirTypes)
{
	bad cases[] = {
		{ std::string(abc) + "UnaryOp 81 c 0 a", "pcode_generate_instructions\\(f\\): invalid internal opcode 4" },
		{ std::string(abc) + "BinaryOp " + std::to_string(77 + 0x463) + " c 0 a 0 b", "invalid internal opcode 1123" },
		{ std::string(abc) + "var x real64\nBinaryOp 255 c 0 a 0 x", "P_BinaryOp\\(f\\): invalid types for binary operation 0: 4, 14, 4" },
		{ "var a int128\nvar b int128\nArgs\nUnaryOp 145 b 0 a", "invalid internal opcode 68" },
	};
	for (auto &c : cases)
		expect_damaged(pcode_of(function_src(c.lines)), c.message);
}

// A record is made of variables for its entries with storage, in order,
// flat entries from variables of their type.
TEST(PcodeErrors, RecordCreateMatchesTheRecord)
{
	const std::string rec = "record r\n  var p int32\n  var gone int32 elided\n  var q unknown\n  Record_Entry p -1 0\n"
				"  Record_Entry gone -1 1\n  Record_Entry q -1 2\nend\n";
	auto src = [&rec](const std::string &lines) {
		return pcode_of("module \"m\"\nfunction f\n  type T record fn(\"m\", r)\n  var t T\n  var i int32\n  var u unknown\n"
				"  var x real32\n  Args\n" + lines + "\nend\n" + rec);
	};
	// The definition comes from translating the record first.
	translated r(pcode_of("module \"m\"\nfunction f\nArgs\nend\n" + rec, "m", { 1 }));
	ASSERT_TRUE(r.ok());
	install_in_module_m(r, 1);
	translated good(src("Record_Create t 3 0 i 0 -1 0 u"));
	EXPECT_TRUE(good.ok());
	bad cases[] = {
		{ "Record_Create i 2 0 i 0 u", "P_Record_Create\\(f\\): invalid type 4" },
		{ "Record_Create t 1 0 i", "P_Record_Create\\(f\\): entry 2 gets no variable" },
		{ "Record_Create t 3 0 i 0 u 0 u", "P_Record_Create\\(f\\): more entries than the record's 3" },
		{ "Record_Create t 2 0 x 0 u", "P_Record_Create\\(f\\): entry 0 of type 4 gets a variable of type 13" },
	};
	for (auto &c : cases)
		expect_damaged(src(c.lines), c.message);
}
