// Handlers of the REAL family.
#include "exec/ipret.h"

namespace {

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	return nullptr;
}

}

void ipret_fill_real(ipret_handler *table)
{
	IPRET_FILL(table);
}
