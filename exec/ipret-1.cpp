// Handlers of checkpoints, jumps, moves, references, selects and exceptions.
#include "exec/ipret.h"

namespace {

// Labels mark blocks for the code generator; the interpreter steps over them.
const code_t *op_label(ipret_regs *, const code_t *ip)
{
	return ip + 1;
}

template <unsigned OP>
constexpr ipret_handler ipret_pick()
{
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	if constexpr (base == OPCODE_LABEL || base == OPCODE_LABEL_UNREACHABLE || base == OPCODE_LABEL_1ENTRY)
		return op_label;
	else
		return nullptr;
}

}

void ipret_fill_control(ipret_handler *table)
{
	IPRET_FILL(table);
}
