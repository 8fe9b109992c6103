#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "exec/opcode-name.h"
#include "load/pcode.h"

namespace {

// The operation name an entry of pcode2code must carry in the opcode names.
std::string expected_operation(unsigned row, unsigned column)
{
	std::string n = pcode_operator_names[row];
	if (row >= Op_Is_Exception && row <= Op_System_Property && column == PCODE_COL_FIXED_SIGNED) {
		std::string u = "OPCODE_";
		for (char c : n)
			u += (char)toupper((unsigned char)c);
		return u;
	}
	if (row == Op_Divide_Int || row == Op_Divide_Real)
		n = "divide";
	if (column == PCODE_COL_FIXED_UNSIGNED &&
	    (row == Op_Divide_Int || row == Op_Modulo || row == Op_Shr || (row >= Op_Less && row <= Op_Greater_Equal) || row == Op_To_Int || row == Op_From_Int))
		n = "u" + n;
	if (column == PCODE_COL_BOOL && row == Op_Xor)
		n = "not_equal";
	if (column == PCODE_COL_REAL && row == Op_Shl)
		n = "ldexp";
	return "_" + n + "_";
}

const char *const type_names[17] = {
	"int8_t", "int8_t", "int16_t", "int16_t", "int32_t", "int32_t", "int64_t", "int64_t",
	"int8_t", "int16_t", "int32_t", "int64_t", "real16_t", "real32_t", "real64_t", "real80_t", "",
};

}

// Every entry of the operator table names the right operation for every type
// of its column's family.
TEST(PcodeTable, EntriesMatchOpcodeNames)
{
	for (unsigned row = 0; row < Op_N; row++) {
		for (unsigned column = 0; column < PCODE_N_COLUMNS; column++) {
			unsigned entry = pcode2code[row][column];
			if (entry == PCODE_NO_OPCODE)
				continue;
			for (unsigned tag = 0; tag <= 16; tag++) {
				unsigned col, offset;
				ASSERT_TRUE(pcode_instruction_class_of_tag(tag, row, &col, &offset));
				if (col != column)
					continue;
				const char *name = decode_opcode(entry + offset, true);
				if (row == Op_To_Real128) {
					// No real128 type: conversions to it never reach the table.
					EXPECT_EQ(name, nullptr);
					continue;
				}
				ASSERT_NE(name, nullptr) << "row " << row << " column " << column << " tag " << tag;
				std::string s = name;
				std::string op = expected_operation(row, column);
				EXPECT_NE(s.find(op), std::string::npos) << s << " row " << row << " column " << column;
				if (op.compare(0, 7, "OPCODE_")) {
					EXPECT_NE(s.find(type_names[tag]), std::string::npos) << s << " tag " << tag;
				}
			}
		}
	}
}

TEST(PcodeTable, OperatorOpcodes)
{
	struct {
		unsigned row, tag, opcode;
	} cases[] = {
		{ Op_Less, 3, 0x076 },		// uint16
		{ Op_Xor, 16, 0x45b },		// bool
		{ Op_Is_Exception, 4, 0x464 },	// int32
		{ Op_Is_Exception, 14, 0x3c6 },	// real64
		{ Op_Add, 4, 0x0b2 },		// int32
		{ Op_System_Property, 14, 0x468 },
		{ Op_Not, 17, 0x460 },		// flat option
	};
	for (auto &c : cases) {
		unsigned column, offset;
		ASSERT_TRUE(pcode_instruction_class_of_tag(c.tag, c.row, &column, &offset));
		EXPECT_EQ(offset + pcode2code[c.row][column], c.opcode) << c.row << " " << c.tag;
	}
	unsigned column, offset;
	EXPECT_FALSE(pcode_instruction_class_of_tag(18, Op_Add, &column, &offset));
	EXPECT_TRUE(pcode_instruction_class_of_tag(18, Op_Exception_Aux, &column, &offset));
}

TEST(PcodeTable, NamesAndTypeCodes)
{
	EXPECT_STREQ(pcode_instruction_names[P_Line_Position], "Line_Position");
	EXPECT_STREQ(pcode_instruction_names[P_Io], "Io");
	EXPECT_EQ(pcode_instruction_names[12], nullptr);
	EXPECT_STREQ(pcode_operator_names[Op_Select_Const], "select_const");
	EXPECT_STREQ(pcode_operator_names[Op_Greater_Equal], "greater_equal");
	EXPECT_STREQ(pcode_operator_names[Op_Prev_Number], "prev_number");
	EXPECT_EQ(pcode_type_fixed_signed(0), -2);
	EXPECT_EQ(pcode_type_fixed_unsigned(4), -11);
	EXPECT_EQ(pcode_type_int_class(2), -15);
	EXPECT_EQ(pcode_type_real(3), -21);
}
