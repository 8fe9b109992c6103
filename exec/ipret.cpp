#include "exec/ipret.h"

#include "base/error.h"

bool adjust_arg_mode(uint8_t *mode, uint64_t value, mayfail_t mayfail)
{
	uint8_t need = value <= 0xff ? 0 : value <= 0xffff ? 1 : value <= 0xffffffffULL ? 2 : 3;
	if (__builtin_expect(need == 3, 0)) {
		if (!mayfail)
			internal(file_line, "adjust_arg_mode: too big arg mode: offset %llu, max mode %d",
				 (unsigned long long)value, 3);
		if (mayfail != MAYFAIL_SILENT)
			*mayfail = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		return false;
	}
	if (need > *mode)
		*mode = need;
	return true;
}
