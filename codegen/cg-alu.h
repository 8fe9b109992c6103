// Internal declarations shared by the integer and boolean generators: the
// runtime-call emitter for the helper routines of the upcall vector, the
// copy of a slot, and the halves of gen_alu that live in cg-alu-shift.cpp.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"
#include "exec/upcall.h"

// gen_alu modes; gen_fused_binary also takes REAL and ARRAY_LEN (an
// OPCODE_ARRAY_LEN_GREATER_THAN).
#define ALU_MODE_FIXED 0
#define ALU_MODE_INT   1
#define ALU_MODE_REAL  2
#define ALU_MODE_BOOL  3
#define ALU_MODE_ARRAY_LEN 4

// Byte offsets into the upcall vector of the helper families (size 0..3 adds 4 * size).
#define UPCALL_OFF_CONSTANT_ADAPTER (4 * UPCALL_CONSTANT_OPERAND)
#define UPCALL_OFF_FIXED_DIVIDE (4 * UPCALL_FIXED_DIVIDE)
#define UPCALL_OFF_FIXED_UDIVIDE (4 * UPCALL_FIXED_UDIVIDE)
#define UPCALL_OFF_FIXED_MODULO (4 * UPCALL_FIXED_MODULO)
#define UPCALL_OFF_FIXED_UMODULO (4 * UPCALL_FIXED_UMODULO)
#define UPCALL_OFF_FIXED_POWER (4 * UPCALL_FIXED_POWER)
#define UPCALL_OFF_FIXED_SHL64 (4 * UPCALL_FIXED_SHL_INT64)
#define UPCALL_OFF_FIXED_SHR64 (4 * UPCALL_FIXED_SHR_INT64)
#define UPCALL_OFF_FIXED_USHR64 (4 * UPCALL_FIXED_USHR_INT64)
#define UPCALL_OFF_FIXED_ROL64 (4 * UPCALL_FIXED_ROL_INT64)
#define UPCALL_OFF_FIXED_ROR64 (4 * UPCALL_FIXED_ROR_INT64)
#define UPCALL_OFF_FIXED_BTS64 (4 * UPCALL_FIXED_BTS_INT64)
#define UPCALL_OFF_FIXED_BTR64 (4 * UPCALL_FIXED_BTR_INT64)
#define UPCALL_OFF_FIXED_BTC64 (4 * UPCALL_FIXED_BTC_INT64)
#define UPCALL_OFF_FIXED_BT64 (4 * UPCALL_FIXED_BT_INT64)
#define UPCALL_OFF_FIXED_BSWAP (4 * UPCALL_FIXED_BSWAP)
#define UPCALL_OFF_FIXED_BREV (4 * UPCALL_FIXED_BREV)
#define UPCALL_OFF_FIXED_POPCNT (4 * UPCALL_FIXED_POPCNT)
#define UPCALL_OFF_UINT64_TO_INT32 (4 * UPCALL_UINT64_TO_INT32)
#define UPCALL_OFF_INT32_TO_UINT64 (4 * UPCALL_INT32_TO_UINT64)
#define UPCALL_OFF_INT_MULTIPLY (4 * UPCALL_INT_MULTIPLY)
#define UPCALL_OFF_INT_DIVIDE (4 * UPCALL_INT_DIVIDE)
#define UPCALL_OFF_INT_MODULO (4 * UPCALL_INT_MODULO)
#define UPCALL_OFF_INT_POWER (4 * UPCALL_INT_POWER)
#define UPCALL_OFF_INT_SHL64 (4 * UPCALL_INT_SHL_INT64)
#define UPCALL_OFF_INT_SHR64 (4 * UPCALL_INT_SHR_INT64)
#define UPCALL_OFF_INT_BTS64 (4 * UPCALL_INT_BTS_INT64)
#define UPCALL_OFF_INT_BTR64 (4 * UPCALL_INT_BTR_INT64)
#define UPCALL_OFF_INT_BTC64 (4 * UPCALL_INT_BTC_INT64)
#define UPCALL_OFF_INT_BT64 (4 * UPCALL_INT_BT_INT64)
#define UPCALL_OFF_INT_POPCNT (4 * UPCALL_INT_POPCNT)

// Calls the helper at byte offset of the vector with the addresses of its
// operands and result; a constant src2 goes through the adapter of index
// adapter. escape 0: the helper's answer is not tested.
bool gen_alu_upcall(cg_context *ctx, int32_t offset, unsigned adapter, int32_t src1, int32_t src2, int32_t src3,
		    int32_t dst, uint32_t escape);
bool gen_alu_upcall_sized(cg_context *ctx, int32_t base, unsigned size, int32_t src1, int32_t src2, int32_t src3,
			  int32_t dst, uint32_t escape);

// dst = src at size 0..3 (FIXED, INT and BOOL values).
bool gen_copy(cg_context *ctx, unsigned size, int32_t src, int32_t dst);

// A working register for an operation of this size: reg when it has a byte
// form or the size needs none, else fallback.
static inline unsigned alu_byte_register(unsigned size, unsigned reg, unsigned fallback)
{
	return size == 0 && reg > R_BX ? fallback : reg;
}

// The second half of gen_alu (cg-alu-shift.cpp). rot: x86 group-2 code;
// btx: BTX_*; cond: the x86 condition of a compare.
bool gen_alu_shift(cg_context *ctx, unsigned mode, unsigned size, unsigned rot, uint32_t escape, int32_t src1,
		   int32_t src2, int32_t dst);
bool gen_alu_bit(cg_context *ctx, unsigned mode, unsigned size, unsigned btx, uint32_t escape, int32_t src1,
		 int32_t src2, int32_t dst);
bool gen_alu_compare(cg_context *ctx, unsigned size, unsigned cond, int32_t src1, int32_t src2, int32_t dst);
