// Handlers of records, options, structured writes and arrays.
#include "exec/ipret.h"

namespace {

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	return nullptr;
}

}

void ipret_fill_array(ipret_handler *table)
{
	IPRET_FILL(table);
}
