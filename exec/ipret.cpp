#include "exec/ipret.h"

#include <array>

#include "base/error.h"
#include "base/opcode_name.h"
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

// State of one activation of u_run; it lives on u_run's stack, so u_run may
// be entered again on the same thread.
struct ipret_regs {
	frame_s *fp;
	uint32_t tick;	// the tick stamp when this execution was entered
};

// The tick thread adds to the stamp without a lock.
uint32_t tick_snapshot(void)
{
	return __atomic_load_n(&u_cg_upcall_vector[0], __ATOMIC_RELAXED);
}

// A handler executes the instruction at ip and returns the next ip, or
// nullptr to leave u_run. It may replace regs->fp (calls, returns, switches).
typedef const code_t *(*ipret_handler)(ipret_regs *regs, const code_t *ip);

const code_t *function_code(frame_s *fp)
{
	return da(frame_get_function(fp), function)->code;
}

// Continue with another execution, or leave when there is none.
[[maybe_unused]] const code_t *ipret_switch(ipret_regs *regs, struct execution_control *ex)
{
	if (!ex)
		return nullptr;
	regs->fp = ex->current_frame;
	regs->tick = tick_snapshot();
	return function_code(regs->fp) + ex->current_ip;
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
	internal("ipret:887", "run: %s: invalid opcode %04x (mode %x, int %x, real %x, bool %x, extra %x)",
		 da(fn, function)->function_name, *ip, OPCODE_MODE_MULT, OPCODE_INT_OP, OPCODE_REAL_OP,
		 OPCODE_BOOL_OP, OPCODE_EXTRA);
}

const code_t *op_invalid(ipret_regs *regs, const code_t *ip)
{
	ipret_invalid_opcode(regs->fp, ip);
}

// not built yet
const code_t *op_not_built(ipret_regs *regs, const code_t *ip)
{
	internal(file_line, "run: %s: %s not built yet", da(frame_get_function(regs->fp), function)->function_name,
		 decode_opcode(*ip, false));
}

// Labels mark blocks for the code generator; the interpreter steps over them.
const code_t *op_label(ipret_regs *, const code_t *ip)
{
	return ip + 1;
}

template <unsigned OP>
constexpr ipret_handler handler_for()
{
	constexpr unsigned base = OP % OPCODE_MODE_MULT;
	if constexpr (base == OPCODE_LABEL || base == OPCODE_LABEL_UNREACHABLE || base == OPCODE_LABEL_1ENTRY)
		return op_label;
	else
		return op_not_built;
}

// One entry per opcode word 0 .. 0x14af; undefined numbers report.
constexpr auto make_dispatch_table()
{
	std::array<ipret_handler, OPCODE_TABLE_SIZE> t{};
	for (auto &h : t)
		h = op_invalid;
#define IPRET_DISPATCH_ROW_(opcode, name, shape) t[(opcode)] = handler_for<(opcode)>();
	OPCODE_ALL_ROWS(IPRET_DISPATCH_ROW_)
#undef IPRET_DISPATCH_ROW_
	return t;
}

constexpr std::array<ipret_handler, OPCODE_TABLE_SIZE> dispatch_table = make_dispatch_table();

}

void u_run(frame_s *fp, uint32_t ip_index)
{
	ipret_regs regs;
	regs.fp = fp;
	regs.tick = tick_snapshot();
	const code_t *ip = function_code(fp) + ip_index;
	do {
		code_t op = *ip;
		if (__builtin_expect(op >= OPCODE_TABLE_SIZE, 0))
			ipret_invalid_opcode(regs.fp, ip);
		ip = dispatch_table[op](&regs, ip);
	} while (ip);
}
