// Services of the insn format shared by the parts of the code generator.
#include "codegen/cg-insn.h"

size_t arg_size(uint8_t tag)
{
	if (tag < ARG_SHIFTED_REGISTER)
		return 1;
	switch (tag) {
	case ARG_SHIFTED_REGISTER:
	case ARG_EXTENDED_REGISTER:
		return 3;
	case ARG_ADDRESS_0:
	case ARG_IMM:
		return 9;
	case ARG_ADDRESS_1:
	case ARG_ADDRESS_1_2:
	case ARG_ADDRESS_1_4:
	case ARG_ADDRESS_1_8:
	case ARG_ADDRESS_1_PRE_I:
	case ARG_ADDRESS_1_POST_I:
		return 10;
	case ARG_ADDRESS_2:
	case ARG_ADDRESS_2_2:
	case ARG_ADDRESS_2_4:
	case ARG_ADDRESS_2_8:
	case ARG_ADDRESS_2_UXTW:
	case ARG_ADDRESS_2_SXTW:
		return 11;
	case ARG_ADDRESS_R:
		return 18;
	}
	internal(file_line, "arg_size: invalid argument %02x", tag);
}

bool arg_equal(const uint8_t *a, const uint8_t *b)
{
	size_t size = arg_size(a[0]);
	if (size != arg_size(b[0]))
		return false;
	if (a[0] == ARG_ADDRESS_1_PRE_I || a[0] == ARG_ADDRESS_1_POST_I)
		return false;
	return !memcmp(a, b, size);
}
