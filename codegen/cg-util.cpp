#include "codegen/cg-util.h"

#include "base/mem_al.h"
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

static size_t next_power_of_two(size_t n)
{
	size_t c = 1;
	while (c < n && c)
		c <<= 1;
	return c;
}

void *cg_array_realloc(void *block, size_t element_size, size_t old_count, size_t new_count, mayfail_t mayfail)
{
	size_t capacity;
	void *n;
	if (new_count < old_count)
		goto overflow;
	if (new_count == old_count)
		return block;
	if (old_count && new_count <= next_power_of_two(old_count))
		return block;
	capacity = next_power_of_two(new_count);
	if (!capacity || capacity > SIZE_MAX / element_size)
		goto overflow;
	n = mem_realloc_position(block, capacity * element_size, mayfail, file_line);
	if (!n)
		mem_free_position(block, file_line);
	return n;
overflow:
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
		      "array allocation size overflow");
	mem_free_position(block, file_line);
	return nullptr;
}
