// Handlers of function references, calls and returns.
#include "exec/ipret.h"

namespace {

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	return nullptr;
}

}

void ipret_fill_call(ipret_handler *table)
{
	IPRET_FILL(table);
}
