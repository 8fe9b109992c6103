// The interpreter loop: the dispatch table from opcode words to handlers,
// the entry that runs a frame's code, and the handler of invalid opcodes.
#include "exec/ipret.h"

#include <array>

#include "base/error.h"
#include "base/opcode_name.h"
#include "base/position.h"
#include "data/data.h"
#include "exec/upcall.h"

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

/* ---------------------------------------------------------------------- */
/* The interpreter loop.                                                   */
/* ---------------------------------------------------------------------- */

namespace {

const code_t *function_code(frame_s *fp)
{
	return ipret_function_code(fp);
}

[[noreturn]] void ipret_invalid_opcode(frame_s *fp, const code_t *ip)
{
	struct data *fn = frame_get_function(fp);
	for (const code_t *p = da(fn, function)->code; p <= ip; p++) {
		const char *name = decode_opcode(*p, true);
		if (name)
			debug("%c %04x (%s)", ' ', *p, name);
		else
			debug("%c %04x", ' ', *p);
	}
	internal(POS_RUN_INVALID_OPCODE, "run: %s: invalid opcode %04x (mode %x, int %x, real %x, bool %x, extra %x)",
		 da(fn, function)->function_name, *ip, OPCODE_MODE_MULT, OPCODE_INT_OP, OPCODE_REAL_OP,
		 OPCODE_BOOL_OP, OPCODE_EXTRA);
}

const code_t *op_invalid(ipret_regs *regs, const code_t *ip)
{
	ipret_invalid_opcode(regs->fp, ip);
}

// Instructions whose handlers do not exist yet.
const code_t *op_not_built(ipret_regs *regs, const code_t *ip)
{
	internal(file_line, "run: %s: %s not built yet", da(frame_get_function(regs->fp), function)->function_name,
		 decode_opcode(*ip, false));
}

// One entry per opcode word 0 .. 0x14af.
ipret_handler dispatch_table[OPCODE_TABLE_SIZE];

bool fill_dispatch_table()
{
	for (auto &h : dispatch_table)
		h = op_invalid;
#define IPRET_DEFINED_ROW_(opcode, name, shape) dispatch_table[(opcode)] = op_not_built;
	OPCODE_ALL_ROWS(IPRET_DEFINED_ROW_)
#undef IPRET_DEFINED_ROW_
	ipret_fill_control(dispatch_table);
	ipret_fill_call(dispatch_table);
	ipret_fill_fixed(dispatch_table);
	ipret_fill_real(dispatch_table);
	ipret_fill_array(dispatch_table);
	return true;
}

}

void u_run(frame_s *fp, uint32_t ip_index)
{
	// Filled once, before the first instruction anywhere runs.
	static const bool table_ready = fill_dispatch_table();
	(void)table_ready;
	ipret_regs regs;
	regs.fp = fp;
	regs.tick = ipret_tick_snapshot();
	const code_t *ip = function_code(fp) + ip_index;
	do {
		code_t op = *ip;
		if (__builtin_expect(op >= OPCODE_TABLE_SIZE, 0))
			ipret_invalid_opcode(regs.fp, ip);
		ip = dispatch_table[op](&regs, ip);
	} while (ip);
}
