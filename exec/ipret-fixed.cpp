// Handlers of the FIXED, INT and BOOL families.
#include "exec/ipret.h"

namespace {

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	return nullptr;
}

}

void ipret_fill_fixed(ipret_handler *table)
{
	IPRET_FILL(table);
}
