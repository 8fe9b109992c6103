// The x86-32 encoder: insns in, machine code out.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"

// The encoding word of cgen_rm_insn: ENC_LEGACY, or a combination of these.
#define ENC_LEGACY   (-1)
#define ENC_PP_MASK  0x3 // mandatory SIMD prefix: 0 none, 1 = 66, 2 = F3, 3 = F2
#define ENC_PP_66    0x1
#define ENC_PP_F3    0x2
#define ENC_PP_F2    0x3
#define ENC_VVVV_SHIFT 8 // extra source register (callers add register number * 256)
#define ENC_VVVV_MASK 0x1f00
#define ENC_VEX_ONLY 0x10000  // exists only in VEX form: no legacy fallback, no EVEX preference
#define ENC_EVEX     0x20000
#define ENC_MAP4     0x40000
#define ENC_W        0x80000  // EVEX.W
#define ENC_L        0x100000 // 256-bit vector
#define ENC_L2       0x200000 // 512-bit vector
// The EVEX form differs from the VEX/legacy one or needs a feature that is
// not tested for: the compressed-displacement preference must not pick it.
#define ENC_NO_EVEX  0x400000
#define ENC_MASK_SHIFT 24
#define ENC_MASK_MASK  0x7000000

#define ENC_VVVV(r) ((int32_t)(r) << ENC_VVVV_SHIFT)

// Escape maps of cgen_rm_insn.
#define MAP_NONE  0
#define MAP_0F    1
#define MAP_0F38  2
#define MAP_0F3A  3

// Encodes the insn whose word was just read; the cursor is left behind its
// last argument. False only when the machine code or the relocation list
// cannot grow (the error is in cg_error).
bool cgen_insn(cg_context *ctx, uint32_t insn);
// Patches one jump; false when a short jump does not reach its label.
bool resolve_relocation(cg_context *ctx, code_relocation *reloc);

bool cgen_rm_insn(cg_context *ctx, int32_t encoding, unsigned map, unsigned opcode, unsigned op_size,
		  unsigned log2_size, bool reg_is_register, unsigned reg, const uint8_t *rm_arg, unsigned imm_length);
bool cgen_sse_insn(cg_context *ctx, int32_t encoding, unsigned map, unsigned opcode, bool wide, unsigned log2_size,
		   unsigned reg, unsigned vreg, const uint8_t *rm_arg, unsigned imm_length);
attr_noreturn void cgen_rex2(cg_context *ctx, unsigned rex_bits);

// Operand classification for the optimizer.
bool reg_is_gpr(uint8_t reg);
bool arg_is_plain(const uint8_t *arg);
bool arg_is_gpr_and_plain(const uint8_t *first, const uint8_t *second);
// args: the insn's argument bytes as they follow the word in the stream.
bool cgen_mov_form_ok(uint32_t insn, const uint8_t *args);
// The register whose other bits the insn keeps while it writes only part
// of its destination, a dependency the operation does not need, or
// NO_MERGED_REGISTER: bsf, bsr, lzcnt and popcnt keep their destination
// (16 or 32 bits of it); a scalar conversion from an integer or between
// real sizes, square root or rounding, and a 16-bit real load into an XMM
// register, take the rest of the vector from a register: the destination in
// the legacy forms, and, where the VEX or EVEX form may choose, the source
// register when there is one (the destination otherwise). The encoder
// encodes that register, the optimizer counts it as read, the code
// generator breaks the dependency with a zero idiom (gen_merge_break) and
// the check of the processor's rules looks for one.
#define NO_MERGED_REGISTER 0xffu
unsigned insn_merged_register(uint32_t insn, const uint8_t *args);
