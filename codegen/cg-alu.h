// Internal declarations shared by the integer and boolean generators: the
// runtime-call emitter for the helper routines of the upcall vector, the
// copy of a slot, and the halves of gen_alu that live in cg-alu-shift.cpp.
#pragma once

#include <cstdint>

#include "codegen/cg-insn.h"

// gen_alu modes.
#define ALU_MODE_FIXED 0
#define ALU_MODE_INT   1
#define ALU_MODE_BOOL  3

// Byte offsets into the upcall vector of the helper families (size 0..3 adds 4 * size).
#define UPCALL_OFF_CONSTANT_ADAPTER 100
#define UPCALL_OFF_FIXED_DIVIDE     140
#define UPCALL_OFF_FIXED_UDIVIDE    156
#define UPCALL_OFF_FIXED_MODULO     172
#define UPCALL_OFF_FIXED_UMODULO    188
#define UPCALL_OFF_FIXED_POWER      204
#define UPCALL_OFF_FIXED_SHL64      220
#define UPCALL_OFF_FIXED_SHR64      224
#define UPCALL_OFF_FIXED_USHR64     228
#define UPCALL_OFF_FIXED_ROL64      232
#define UPCALL_OFF_FIXED_ROR64      236
#define UPCALL_OFF_FIXED_BTS64      240
#define UPCALL_OFF_FIXED_BTR64      244
#define UPCALL_OFF_FIXED_BTC64      248
#define UPCALL_OFF_FIXED_BT64       284
#define UPCALL_OFF_FIXED_BSWAP      292
#define UPCALL_OFF_FIXED_BREV       308
#define UPCALL_OFF_FIXED_POPCNT     356
#define UPCALL_OFF_UINT64_TO_INT32  372
#define UPCALL_OFF_INT32_TO_UINT64  376
#define UPCALL_OFF_INT_MULTIPLY     388
#define UPCALL_OFF_INT_DIVIDE       404
#define UPCALL_OFF_INT_MODULO       420
#define UPCALL_OFF_INT_POWER        436
#define UPCALL_OFF_INT_SHL64        452
#define UPCALL_OFF_INT_SHR64        456
#define UPCALL_OFF_INT_BTS64        460
#define UPCALL_OFF_INT_BTR64        464
#define UPCALL_OFF_INT_BTC64        468
#define UPCALL_OFF_INT_BT64         472
#define UPCALL_OFF_INT_POPCNT       512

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
