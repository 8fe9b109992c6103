#include <gtest/gtest.h>

#include <string>

#include "exec/opcode-name.h"
#include "load/pcode.h"

namespace {

const char *const type_names[17] = {
	"int8_t", "int8_t", "int16_t", "int16_t", "int32_t", "int32_t", "int64_t", "int64_t",
	"int8_t", "int16_t", "int32_t", "int64_t", "real16_t", "real32_t", "real64_t", "real80_t", "",
};

// The opcode (arg mode 0) of an operation of a family for type index k.
constexpr unsigned fixed_op(unsigned k, unsigned op) { return OPCODE_FIXED_OP + k * OPCODE_FIXED_TYPE_MULT + op; }
constexpr unsigned int_op(unsigned k, unsigned op) { return OPCODE_INT_OP + k * OPCODE_INT_TYPE_MULT + op; }
constexpr unsigned real_op(unsigned k, unsigned op) { return OPCODE_REAL_OP + k * OPCODE_REAL_TYPE_MULT + op; }

}

// Every entry of the operator table is a defined opcode for every type of its
// column's family, and lands in that type's block.
TEST(PcodeTable, EntriesDefinedForEveryType)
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
				if (s.compare(0, 7, "OPCODE_")) {
					EXPECT_NE(s.find(type_names[tag]), std::string::npos) << s << " tag " << tag;
				}
			}
		}
	}
}

// The operation each row runs on a value of each kind of type, where the
// families name it otherwise or have none.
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
		{ Op_Shr, 5, fixed_op(2, OPCODE_FIXED_OP_ushr) },
		{ Op_Shr, 4, fixed_op(2, OPCODE_FIXED_OP_shr) },
		{ Op_Power, 5, fixed_op(2, OPCODE_FIXED_OP_power) },	// no unsigned form
		{ Op_To_Int, 7, fixed_op(3, OPCODE_FIXED_OP_uto_int) },
		{ Op_Divide_Int, 9, int_op(1, OPCODE_INT_OP_divide) },
		{ Op_Divide_Int, 1, fixed_op(0, OPCODE_FIXED_OP_udivide) },
		{ Op_Divide_Int, 14, PCODE_NO_OPCODE },
		{ Op_Divide_Real, 14, real_op(2, OPCODE_REAL_OP_divide) },
		{ Op_Divide_Real, 4, PCODE_NO_OPCODE },
		{ Op_Shl, 13, real_op(1, OPCODE_REAL_OP_ldexp) },
		{ Op_To_Real32, 15, real_op(3, OPCODE_REAL_OP_to_real32_t) },
		{ Op_To_Real128, 12, real_op(0, OPCODE_REAL_OP_to_real80_t) + 1 },
		{ Op_Exception_Class, 14, OPCODE_EXCEPTION_CLASS },
		{ Op_Is_Exception, 10, OPCODE_IS_EXCEPTION },
		{ Op_Rol, 9, PCODE_NO_OPCODE },
		{ Op_Bswap, 16, PCODE_NO_OPCODE },
		{ Op_Select_Const, 14, PCODE_NO_OPCODE },
		{ Op_Ldc, 15, real_op(3, OPCODE_REAL_OP_ldc) },
	};
	for (auto &c : cases) {
		unsigned column, offset;
		ASSERT_TRUE(pcode_instruction_class_of_tag(c.tag, c.row, &column, &offset));
		unsigned entry = pcode2code[c.row][column];
		if (c.opcode == PCODE_NO_OPCODE)
			EXPECT_EQ(entry, PCODE_NO_OPCODE) << c.row << " " << c.tag;
		else
			EXPECT_EQ(offset + entry, c.opcode) << c.row << " " << c.tag;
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
