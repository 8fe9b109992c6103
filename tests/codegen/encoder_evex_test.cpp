// Every EVEX form the encoder can emit, and the code of the generator's
// paths that only an AVX-512 processor runs, byte for byte against GNU as.
// The bytes were produced once by `as --32` from the Intel-syntax text beside
// each row; where as is installed, the text must still assemble to them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <unistd.h>

#include "codegen/cg-alu-fp.h"
#include "codegen/cg-ops.h"
#include "tests/codegen/cg_fixture.h"

namespace {

#define X(n) R_XMM(n)
// The mask register of a blend ends up in the fourth byte of the instruction: {k1} gives 09, {k3}
// gives 0b and {k7} gives 0f, where unmasked 128-bit and scalar rows have 08.
#define K(n) R_K(n)
// The vucomiss, vucomisd and vucomish rows pass this, as the flags are the only result those
// instructions have.
const unsigned FL = INSN_FLAGS_USED;
// With AVX-512VL the encoder prefers EVEX where a displacement compresses.
const uint32_t VL = F_AVX512, H = F_FP16;

// One encoder input with its text and bytes. Two tests use it from opposite sides:
// FormsGiveTheBytesOfGnuAs holds the encoder's output against the bytes, and
// GnuAsStillGivesTheTable holds the assembler's reading of the text against the same bytes.
struct form_row {
	// Replaces the whole feature word instead of adding to it, so a row sees only the bits named
	// here.
	uint32_t features;
	S stream;
	// The {evex} prefix stands where a VEX form of the instruction exists as well, because the
	// assembler would otherwise choose that one. Instructions on zmm or mask registers and the
	// FP16 ones have no VEX form and go without it.
	const char *text; // as input, instructions joined by "; "
	// Lower-case hex pairs with one space between them, as hex() writes them. The comparison is on
	// strings, so a stray space would fail the row.
	const char *bytes;
};

// Many rows probe the compressed displacement, a signed byte that counts units of the memory
// operand's size. 0x1fc on a 4-byte operand is 0x1fc / 4 = 0x7f and still fits; 0x2000 on a
// 64-byte operand is 128 units, one too many, so four bytes are written. A displacement that is no
// multiple of the size, such as 5 for zmm or 7 for a word, is also written in full, and so is one
// with an index but no base register.
const std::vector<form_row> &forms()
{
	// The fma rows multiply the second and third operands and add or subtract the fourth. A
	// destination equal to the second gives form 213 when the fourth is in memory and 132 when the
	// third is; a destination equal to the fourth gives 231. In the mask compares the condition
	// becomes the last byte: E, B, BE, P, NE, AE, A and NP give 0 to 7. Rounding works the same
	// way, with ROUND, FLOOR, CEIL and TRUNC giving 0 to 3.
	static const std::vector<form_row> r = {
		{VL, I(INSN_MOV, OP_SIZE_4).r(X(1)).m(R_BX, 0x100),
		 "{evex} vmovss xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 7e 08 10 4b 40"},
		{VL, I(INSN_MOV, OP_SIZE_4).m(R_SP, 0x1fc).r(X(2)),
		 "{evex} vmovss DWORD PTR [esp+0x1fc],xmm2",
		 "62 f1 7e 08 11 54 24 7f"},
		{VL, I(INSN_MOV, OP_SIZE_8).r(X(3)).m(R_BP, -0x400),
		 "{evex} vmovsd xmm3,QWORD PTR [ebp-0x400]",
		 "62 f1 ff 08 10 5d 80"},
		{VL, I(INSN_MOV, OP_SIZE_8).bi(R_BX, R_SI, 3, 0x3f8).r(X(4)),
		 "{evex} vmovsd QWORD PTR [ebx+esi*8+0x3f8],xmm4",
		 "62 f1 ff 08 11 64 f3 7f"},
		{VL, I(INSN_MOV, OP_SIZE_16).r(X(1)).m(R_BX, 0x100),
		 "{evex} vmovaps xmm1,XMMWORD PTR [ebx+0x100]",
		 "62 f1 7c 08 28 4b 10"},
		{VL, I(INSN_MOV, OP_SIZE_16, 1).m(R_DI, 0x7f0).r(X(5)),
		 "{evex} vmovups XMMWORD PTR [edi+0x7f0],xmm5",
		 "62 f1 7c 08 11 6f 7f"},
		{VL, I(INSN_MOV, OP_SIZE_16, 1).r(X(1)).m(R_BP, -0x800),
		 "{evex} vmovups xmm1,XMMWORD PTR [ebp-0x800]",
		 "62 f1 7c 08 10 4d 80"},
		{VL, I(INSN_MOV, OP_SIZE_32).r(X(2)).m(R_SI, 0xfe0),
		 "{evex} vmovaps ymm2,YMMWORD PTR [esi+0xfe0]",
		 "62 f1 7c 28 28 56 7f"},
		{VL, I(INSN_MOV, OP_SIZE_32, 1).m(R_AX, -0x1000).r(X(6)),
		 "{evex} vmovups YMMWORD PTR [eax-0x1000],ymm6",
		 "62 f1 7c 28 11 70 80"},
		{VL, I(INSN_MOV, OP_SIZE_64, 1).r(X(0)).m(R_SI, 5),
		 "vmovups zmm0,ZMMWORD PTR [esi+0x5]",
		 "62 f1 7c 48 10 86 05 00 00 00"},
		{VL, I(INSN_MOV, OP_SIZE_64).r(X(0)).m(R_SI, 0x40),
		 "vmovaps zmm0,ZMMWORD PTR [esi+0x40]",
		 "62 f1 7c 48 28 46 01"},
		{VL, I(INSN_MOV, OP_SIZE_64, 1).m(R_DI, 0x1fc0).r(X(0)),
		 "vmovups ZMMWORD PTR [edi+0x1fc0],zmm0",
		 "62 f1 7c 48 11 47 7f"},
		{VL, I(INSN_MOV, OP_SIZE_64).m(R_SP, 0x2000).r(X(4)),
		 "vmovaps ZMMWORD PTR [esp+0x2000],zmm4",
		 "62 f1 7c 48 29 a4 24 00 20 00 00"},
		{VL, I(INSN_MOV, OP_SIZE_64).m(R_BP, 0).r(X(1)),
		 "vmovaps ZMMWORD PTR [ebp+0x0],zmm1",
		 "62 f1 7c 48 29 4d 00"},
		{VL, I(INSN_MOV, OP_SIZE_64, 1).r(X(7)).bi(R_BX, R_SI, 1, 0x80),
		 "vmovups zmm7,ZMMWORD PTR [ebx+esi*2+0x80]",
		 "62 f1 7c 48 10 7c 73 02"},
		{VL, I(INSN_MOV, OP_SIZE_64, 1).r(X(0)).ix(R_CX, 2, 0x40),
		 "vmovups zmm0,ZMMWORD PTR [ecx*4+0x40]",
		 "62 f1 7c 48 10 04 8d 40 00 00 00"},
		{VL, I(INSN_MOV, OP_SIZE_64).r(X(1)).r(X(2)),
		 "vmovaps zmm1,zmm2",
		 "62 f1 7c 48 28 ca"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vaddss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 58 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_ADD).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vaddsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 58 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_SUB).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vsubss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 5c 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_SUB).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vsubsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 5c 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_MUL).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vmulss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 59 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MUL).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vmulsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 59 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_DIV).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vdivss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 5e 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_DIV).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vdivsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 5e 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_MIN).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vminss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 5d 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MIN).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vminsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 5d 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_MAX).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "{evex} vmaxss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 5f 4b 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MAX).r(X(2)).r(X(3)).m(R_BP, -0x200),
		 "{evex} vmaxsd xmm2,xmm3,QWORD PTR [ebp-0x200]",
		 "62 f1 e7 08 5f 55 c0"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_SP, 0x100),
		 "{evex} vaddss xmm1,xmm1,DWORD PTR [esp+0x100]",
		 "62 f1 76 08 58 4c 24 40"},
		{VL, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MUL).r(X(0)).r(X(0)).bi(R_AX, R_DI, 2, -0x400),
		 "{evex} vmulsd xmm0,xmm0,QWORD PTR [eax+edi*4-0x400]",
		 "62 f1 ff 08 59 44 b8 80"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_SQRT).r(X(1)).m(R_BX, 0x100),
		 "{evex} vsqrtss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 51 4b 40"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_SQRT).r(X(2)).m(R_BX, 0x200),
		 "{evex} vsqrtsd xmm2,xmm2,QWORD PTR [ebx+0x200]",
		 "62 f1 ef 08 51 53 40"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_ROUND).r(X(1)).m(R_BX, 0x100),
		 "vrndscaless xmm1,xmm1,DWORD PTR [ebx+0x100],0x0",
		 "62 f3 75 08 0a 4b 40 00"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_ROUND).r(X(3)).m(R_DX, -0x400),
		 "vrndscalesd xmm3,xmm3,QWORD PTR [edx-0x400],0x0",
		 "62 f3 e5 08 0b 5a 80 00"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_FLOOR).r(X(1)).m(R_BX, 0x100),
		 "vrndscaless xmm1,xmm1,DWORD PTR [ebx+0x100],0x1",
		 "62 f3 75 08 0a 4b 40 01"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_FLOOR).r(X(3)).m(R_DX, -0x400),
		 "vrndscalesd xmm3,xmm3,QWORD PTR [edx-0x400],0x1",
		 "62 f3 e5 08 0b 5a 80 01"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_CEIL).r(X(1)).m(R_BX, 0x100),
		 "vrndscaless xmm1,xmm1,DWORD PTR [ebx+0x100],0x2",
		 "62 f3 75 08 0a 4b 40 02"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_CEIL).r(X(3)).m(R_DX, -0x400),
		 "vrndscalesd xmm3,xmm3,QWORD PTR [edx-0x400],0x2",
		 "62 f3 e5 08 0b 5a 80 02"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_TRUNC).r(X(1)).m(R_BX, 0x100),
		 "vrndscaless xmm1,xmm1,DWORD PTR [ebx+0x100],0x3",
		 "62 f3 75 08 0a 4b 40 03"},
		{VL, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_TRUNC).r(X(3)).m(R_DX, -0x400),
		 "vrndscalesd xmm3,xmm3,QWORD PTR [edx-0x400],0x3",
		 "62 f3 e5 08 0b 5a 80 03"},
		{VL, I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FMADD).r(X(1)).r(X(1)).m(R_BX, 0x100).r(X(3)),
		 "{evex} vfmadd132ss xmm1,xmm3,DWORD PTR [ebx+0x100]",
		 "62 f2 65 08 99 4b 40"},
		{VL, I(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FMSUB).r(X(1)).r(X(1)).r(X(2)).m(R_BX, 0x200),
		 "{evex} vfmsub213sd xmm1,xmm2,QWORD PTR [ebx+0x200]",
		 "62 f2 ed 08 ab 4b 40"},
		{VL, I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FNMADD).r(X(3)).m(R_BX, 0x100).r(X(1)).r(X(3)),
		 "{evex} vfnmadd231ss xmm3,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f2 75 08 bd 5b 40"},
		{VL, I(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FNMSUB).r(X(2)).r(X(2)).m(R_SP, 0x3f8).r(X(4)),
		 "{evex} vfnmsub132sd xmm2,xmm4,QWORD PTR [esp+0x3f8]",
		 "62 f2 dd 08 9f 54 24 7f"},
		{VL, I(INSN_SSE_CMP, OP_SIZE_4, 0, FL).r(X(0)).m(R_BX, 0x100),
		 "{evex} vucomiss xmm0,DWORD PTR [ebx+0x100]",
		 "62 f1 7c 08 2e 43 40"},
		{VL, I(INSN_SSE_CMP, OP_SIZE_8, 0, FL).r(X(1)).m(R_BX, 0x200),
		 "{evex} vucomisd xmm1,QWORD PTR [ebx+0x200]",
		 "62 f1 fd 08 2e 4b 40"},
		{VL, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_E).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_B).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_BE).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_P).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_NE).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_AE).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_A).r(K(7)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_NP).r(K(7)).r(X(1)).r(X(2)),
		 "vcmpss k7,xmm1,xmm2,0x0; vcmpss k7,xmm1,xmm2,0x1; vcmpss k7,xmm1,xmm2,0x2; vcmpss k7,xmm1,xmm2,0x3; vcmpss k7,xmm1,xmm2,0x4; vcmpss k7,xmm1,xmm2,0x5; vcmpss k7,xmm1,xmm2,0x6; vcmpss k7,xmm1,xmm2,0x7",
		 "62 f1 76 08 c2 fa 00 62 f1 76 08 c2 fa 01 62 f1 76 08 c2 fa 02 62 f1 76 08 c2 fa 03 62 f1 76 08 c2 fa 04 62 f1 76 08 c2 fa 05 62 f1 76 08 c2 fa 06 62 f1 76 08 c2 fa 07"},
		{VL, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_B).r(K(1)).r(X(3)).r(X(4)),
		 "vcmpsd k1,xmm3,xmm4,0x1",
		 "62 f1 e7 08 c2 cc 01"},
		{VL, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_E).r(K(1)).r(X(0)).m(R_BX, 0x100),
		 "vcmpss k1,xmm0,DWORD PTR [ebx+0x100],0x0",
		 "62 f1 7e 08 c2 4b 40 00"},
		{VL, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_A).r(K(2)).r(X(1)).m(R_BX, 0x400),
		 "vcmpsd k2,xmm1,QWORD PTR [ebx+0x400],0x6",
		 "62 f1 f7 08 c2 93 00 04 00 00 06"},
		{VL, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(1)).r(K(1)).r(X(0)),
		 "vblendmps xmm1{k1},xmm1,xmm0",
		 "62 f2 75 09 65 c8"},
		{VL, I(INSN_SSE_BLEND, OP_SIZE_8).r(X(4)).r(X(5)).r(K(7)).m(R_BX, 0x7f0),
		 "vblendmpd xmm4{k7},xmm5,XMMWORD PTR [ebx+0x7f0]",
		 "62 f2 d5 0f 65 63 7f"},
		{VL, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(0)).r(X(0)).r(K(3)).m(R_BX, 0x800),
		 "vblendmps xmm0{k3},xmm0,XMMWORD PTR [ebx+0x800]",
		 "62 f2 7d 0b 65 83 00 08 00 00"},
		{VL, I(INSN_SSE_TO_INT32, OP_SIZE_4).r(R_AX).m(R_BX, 0x100),
		 "{evex} vcvttss2si eax,DWORD PTR [ebx+0x100]",
		 "62 f1 7e 08 2c 43 40"},
		{VL, I(INSN_SSE_TO_INT32, OP_SIZE_8).r(R_CX).m(R_SI, -0x400),
		 "{evex} vcvttsd2si ecx,QWORD PTR [esi-0x400]",
		 "62 f1 7f 08 2c 4e 80"},
		{VL, I(INSN_SSE_FROM_INT32, OP_SIZE_4).r(X(1)).m(R_BX, 0x100),
		 "{evex} vcvtsi2ss xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 2a 4b 40"},
		{VL, I(INSN_SSE_FROM_INT32, OP_SIZE_8).r(X(2)).m(R_BX, 0x1fc),
		 "{evex} vcvtsi2sd xmm2,xmm2,DWORD PTR [ebx+0x1fc]",
		 "62 f1 6f 08 2a 53 7f"},
		{VL, I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_8).r(X(1)).m(R_BX, 0x100),
		 "{evex} vcvtss2sd xmm1,xmm1,DWORD PTR [ebx+0x100]",
		 "62 f1 76 08 5a 4b 40"},
		{VL, I(INSN_SSE_CVT, OP_SIZE_8, OP_SIZE_4).r(X(1)).m(R_BX, 0x200),
		 "{evex} vcvtsd2ss xmm1,xmm1,QWORD PTR [ebx+0x200]",
		 "62 f1 f7 08 5a 4b 40"},
		{VL, I(INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4).r(X(1)).m(R_BX, 0x200),
		 "{evex} vcvtph2ps xmm1,QWORD PTR [ebx+0x200]",
		 "62 f2 7d 08 13 4b 40"},
		{VL, I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2).m(R_BX, 0x200).r(X(1)),
		 "{evex} vcvtps2ph QWORD PTR [ebx+0x200],xmm1,0x4",
		 "62 f3 7d 08 1d 4b 40 04"},
		{H, I(INSN_MOV, OP_SIZE_2).r(X(1)).m(R_BP, 8),
		 "vmovsh xmm1,WORD PTR [ebp+0x8]",
		 "62 f5 7e 08 10 4d 04"},
		{H, I(INSN_MOV, OP_SIZE_2).m(R_BP, 7).r(X(1)),
		 "vmovsh WORD PTR [ebp+0x7],xmm1",
		 "62 f5 7e 08 11 8d 07 00 00 00"},
		{H, I(INSN_MOV, OP_SIZE_2).m(R_SP, 0xfe).r(X(3)),
		 "vmovsh WORD PTR [esp+0xfe],xmm3",
		 "62 f5 7e 08 11 5c 24 7f"},
		{H, I(INSN_MOV, OP_SIZE_2).r(X(2)).m(R_BX, 0x100),
		 "vmovsh xmm2,WORD PTR [ebx+0x100]",
		 "62 f5 7e 08 10 93 00 01 00 00"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(2)).r(X(3)),
		 "vaddsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 58 cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_SUB).r(X(1)).r(X(2)).r(X(3)),
		 "vsubsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 5c cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_MUL).r(X(1)).r(X(2)).r(X(3)),
		 "vmulsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 59 cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_DIV).r(X(1)).r(X(2)).r(X(3)),
		 "vdivsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 5e cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_MIN).r(X(1)).r(X(2)).r(X(3)),
		 "vminsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 5d cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_MAX).r(X(1)).r(X(2)).r(X(3)),
		 "vmaxsh xmm1,xmm2,xmm3",
		 "62 f5 6e 08 5f cb"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_SUB).r(X(1)).r(X(1)).bi(R_BX, R_SI, 1, -0x100),
		 "vsubsh xmm1,xmm1,WORD PTR [ebx+esi*2-0x100]",
		 "62 f5 76 08 5c 4c 73 80"},
		{H, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_DIV).r(X(1)).r(X(1)).ix(R_CX, 1, 0x20),
		 "vdivsh xmm1,xmm1,WORD PTR [ecx*2+0x20]",
		 "62 f5 76 08 5e 0c 4d 20 00 00 00"},
		{H, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_SQRT).r(X(1)).m(R_BX, 0xfe),
		 "vsqrtsh xmm1,xmm1,WORD PTR [ebx+0xfe]",
		 "62 f5 76 08 51 4b 7f"},
		{H, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_ROUND).r(X(2)).m(R_BX, 0x100),
		 "vrndscalesh xmm2,xmm2,WORD PTR [ebx+0x100],0x0",
		 "62 f3 6c 08 0a 93 00 01 00 00 00"},
		{H, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_FLOOR).r(X(2)).m(R_BX, 0x100),
		 "vrndscalesh xmm2,xmm2,WORD PTR [ebx+0x100],0x1",
		 "62 f3 6c 08 0a 93 00 01 00 00 01"},
		{H, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_CEIL).r(X(2)).m(R_BX, 0x100),
		 "vrndscalesh xmm2,xmm2,WORD PTR [ebx+0x100],0x2",
		 "62 f3 6c 08 0a 93 00 01 00 00 02"},
		{H, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_TRUNC).r(X(2)).m(R_BX, 0x100),
		 "vrndscalesh xmm2,xmm2,WORD PTR [ebx+0x100],0x3",
		 "62 f3 6c 08 0a 93 00 01 00 00 03"},
		{H, I(INSN_SSE_CMP, OP_SIZE_2, 0, FL).r(X(0)).m(R_BX, 0xfe),
		 "vucomish xmm0,WORD PTR [ebx+0xfe]",
		 "62 f5 7c 08 2e 43 7f"},
		{H, I(INSN_AVX_ALU3, OP_SIZE_2, FP_ALU3_FMADD).r(X(1)).r(X(1)).m(R_BX, 0xfe).r(X(3)),
		 "vfmadd132sh xmm1,xmm3,WORD PTR [ebx+0xfe]",
		 "62 f6 65 08 99 4b 7f"},
		{H, I(INSN_AVX_ALU3, OP_SIZE_2, FP_ALU3_FMSUB).r(X(1)).r(X(1)).r(X(2)).m(R_BX, 0x100),
		 "vfmsub213sh xmm1,xmm2,WORD PTR [ebx+0x100]",
		 "62 f6 6d 08 ab 8b 00 01 00 00"},
		{H, I(INSN_AVX_ALU3, OP_SIZE_2, FP_ALU3_FNMADD).r(X(3)).r(X(1)).r(X(2)).r(X(3)),
		 "vfnmadd231sh xmm3,xmm2,xmm1",
		 "62 f6 6d 08 bd d9"},
		{H, I(INSN_AVX_ALU3, OP_SIZE_2, FP_ALU3_FNMSUB).r(X(2)).r(X(2)).r(X(4)).r(X(5)),
		 "vfnmsub132sh xmm2,xmm5,xmm4",
		 "62 f6 55 08 9f d4"},
		{H, I(INSN_SSE_TO_INT32, OP_SIZE_2).r(R_DX).m(R_BX, 0xfe),
		 "vcvttsh2si edx,WORD PTR [ebx+0xfe]",
		 "62 f5 7e 08 2c 53 7f"},
		{H, I(INSN_SSE_FROM_INT32, OP_SIZE_2).r(X(1)).r(R_SI),
		 "vcvtsi2sh xmm1,xmm1,esi",
		 "62 f5 76 08 2a ce"},

	};
	// Both tests that walk the table share this one copy, built on the first call.
	return r;
}

// Needs no assembler installed, as it compares with the stored bytes. The rows are well formed and
// run in the test process itself: a row the encoder refused with an internal error would end the
// whole program and not merely fail.
TEST(EncoderEvex, FormsGiveTheBytesOfGnuAs)
{
	for (const form_row &f : forms()) {
		// Has to be set before assemble(), because the encoder's choice between forms depends on
		// it.
		cpu_feature_flags = f.features;
		assembled a = assemble(f.stream.b);
		EXPECT_TRUE(a.ok) << f.text;
		EXPECT_EQ(hex(a.code), f.bytes) << f.text;
		// Searching backwards from position 0 can match only at the very start, so this is a
		// prefix test. It checks the table and not the encoder: a row whose bytes start with c5 or
		// c4 is a VEX form and would otherwise pass without testing EVEX at all.
		EXPECT_EQ(std::string(f.bytes).rfind("62 ", 0), 0u) << f.text << ": not an EVEX form";
	}
	// The flags are global to the process. Left set, the last row's features would carry over into
	// the next test.
	cpu_feature_flags = 0;
}

// The generator's AVX-512 paths, built under a processor's full feature word
// (which an emulator lacks), as the encoder lays them out: the bool of a
// select spread to all ones before it becomes a mask, a compare into a mask
// register and the blend under it, and block copies in 64-byte moves whose
// word tail avoids a base in EAX.
const uint32_t ALL = F_FP16 | F(avx10);
// Slot numbers. In the expected text slot n lies at ebp + 4n: COND at 0x28, A at 0x2c, OUT at 19 *
// 4 = 0x4c. The value slots are two apart because a real64 takes 8 bytes, which is two slots.
const int32_t COND = 10, A = 11, B = 13, C = 15, D = 17, OUT = 19;

// Like form_row, but the encoder's input comes from the generator: build drives it on a harness,
// and build_path encodes what that left in the context.
struct path_row {
	const char *name;
	// Returns void because gtest's ASSERT macros demand it of the function they stand in. A failed
	// ASSERT leaves just this function, not the test that called it.
	std::function<void(cg_harness &)> build;
	// May contain a jump to 1f and the label 1:. These are local labels of GNU as, so several rows
	// can use the same number in one source file.
	const char *text;
	const char *bytes;
};

// Gives the five value slots one common type. COND is left out because the rows that use it make
// it a bool. Type 1 leads to the vmovss rows and type 2 to the vmovsd rows.
void real_slots(cg_harness &h, unsigned t)
{
	for (int32_t s : {A, B, C, D, OUT})
		h.types[s] = type_get_real(t);
}

// The copy rows show how a length is split: 300 bytes are 4 * 64 + 32 + 3 * 4, and 75 are 64 + 4 +
// 4 + 2 + 1. The last argument of gen_memcpy_raw selects the move: 64 gives vmovaps, 4 and 1 give
// vmovups. In the first copy the 32-byte load at 0x108 keeps its VEX form, as 0x108 is no multiple
// of 32, while the store at 0x100 compresses to the byte 08 and becomes EVEX.
const std::vector<path_row> &paths()
{
	// The lambdas capture nothing, so a stored row can be built on a fresh harness each time. The
	// copies end in vzeroupper because wide moves leave the upper register halves in use, which
	// slows later SSE code on many processors.
	static const std::vector<path_row> r = {
		{"select real32, the bool in the frame",
		 [](cg_harness &h) {
			 // A true bool is 1; neg makes it 0xffffffff and the arithmetic shift by 31 keeps it
			 // so, while 0 stays 0. kmovw then takes the low 16 bits as the mask. The blend picks
			 // its second source where the mask bit is set, so OUT receives B for true and A for
			 // false.
			 h.types[COND] = type_get_bool();
			 real_slots(h, 1);
			 ASSERT_TRUE(gen_select_flat(&h.ctx, COND, A, B, OUT));
		 },
		 "movzx eax,BYTE PTR [ebp+0x28]; movzx eax,al; neg eax; sar eax,0x1f; kmovw k1,eax; "
		 "vmovss xmm1,DWORD PTR [ebp+0x2c]; vmovss xmm0,DWORD PTR [ebp+0x34]; "
		 "vblendmps xmm1{k1},xmm1,xmm0; vmovss DWORD PTR [ebp+0x4c],xmm1",
		 "0f b6 45 28 0f b6 c0 f7 d8 c1 f8 1f c5 f8 92 c8 c5 fa 10 4d 2c c5 fa 10 45 34 62 f2 "
		 "75 09 65 c8 c5 fa 11 4d 4c"},
		{"select real32, the bool in EBX",
		 [](cg_harness &h) {
			 h.types[COND] = type_get_bool();
			 real_slots(h, 1);
			 // Has to precede the select, which looks up where COND is held. With the bool in EBX,
			 // a single movzx eax,bl replaces the load from [ebp+0x28] and the second extension;
			 // from neg onwards the bytes equal those of the row above.
			 h.in_register(COND, R_BX);
			 ASSERT_TRUE(gen_select_flat(&h.ctx, COND, A, B, OUT));
		 },
		 "movzx eax,bl; neg eax; sar eax,0x1f; kmovw k1,eax; vmovss xmm1,DWORD PTR [ebp+0x2c]; "
		 "vmovss xmm0,DWORD PTR [ebp+0x34]; vblendmps xmm1{k1},xmm1,xmm0; "
		 "vmovss DWORD PTR [ebp+0x4c],xmm1",
		 "0f b6 c3 f7 d8 c1 f8 1f c5 f8 92 c8 c5 fa 10 4d 2c c5 fa 10 45 34 62 f2 75 09 65 c8 "
		 "c5 fa 11 4d 4c"},
		{"compare real32 for equality and select",
		 [](cg_harness &h) {
			 real_slots(h, 1);
			 // The label is allocated first, so that the generated jump can name it, and is
			 // defined last. jp is taken when a NaN makes the comparison unordered. Its offset 1c
			 // is 28 bytes: 7 for the mask compare, 5 for each of two loads, 6 for the blend and 5
			 // for the store.
			 uint32_t escape = alloc_escape_label(&h.ctx);
			 // Code 0x80 yields the equality predicate, immediate 0. The blend then takes D where
			 // A equals B, and C where they differ.
			 ASSERT_TRUE(gen_fp_cmp_select(&h.ctx, 1, 0x80, escape, A, B, C, D, OUT));
			 // Puts the jump target right behind the store. Without it resolve_relocation would
			 // stop the process over an undefined label.
			 ASSERT_TRUE(gen_label(&h.ctx, escape));
		 },
		 "vmovss xmm0,DWORD PTR [ebp+0x2c]; vmovss xmm1,DWORD PTR [ebp+0x34]; vucomiss xmm0,xmm1; "
		 "jp 1f; vcmpeqss k1,xmm0,xmm1; vmovss xmm1,DWORD PTR [ebp+0x3c]; "
		 "vmovss xmm2,DWORD PTR [ebp+0x44]; vblendmps xmm1{k1},xmm1,xmm2; "
		 "vmovss DWORD PTR [ebp+0x4c],xmm1; 1:",
		 "c5 fa 10 45 2c c5 fa 10 4d 34 c5 f8 2e c1 7a 1c 62 f1 7e 08 c2 c9 00 c5 fa 10 4d 3c "
		 "c5 fa 10 55 44 62 f2 75 09 65 ca c5 fa 11 4d 4c"},
		{"compare real64 for less and select",
		 [](cg_harness &h) {
			 real_slots(h, 2);
			 uint32_t escape = alloc_escape_label(&h.ctx);
			 // Code 0x81 yields the less-than predicate, immediate 1, so D is stored when A is
			 // below B and C otherwise. The unordered case has already left through jp. The real64
			 // instructions are as long as the real32 ones, hence the same jump offset 1c.
			 ASSERT_TRUE(gen_fp_cmp_select(&h.ctx, 2, 0x81, escape, A, B, C, D, OUT));
			 ASSERT_TRUE(gen_label(&h.ctx, escape));
		 },
		 "vmovsd xmm0,QWORD PTR [ebp+0x2c]; vmovsd xmm1,QWORD PTR [ebp+0x34]; vucomisd xmm0,xmm1; "
		 "jp 1f; vcmpltsd k1,xmm0,xmm1; vmovsd xmm1,QWORD PTR [ebp+0x3c]; "
		 "vmovsd xmm2,QWORD PTR [ebp+0x44]; vblendmpd xmm1{k1},xmm1,xmm2; "
		 "vmovsd QWORD PTR [ebp+0x4c],xmm1; 1:",
		 "c5 fb 10 45 2c c5 fb 10 4d 34 c5 f9 2e c1 7a 1c 62 f1 ff 08 c2 c9 01 c5 fb 10 4d 3c "
		 "c5 fb 10 55 44 62 f2 f5 09 65 ca c5 fb 11 4d 4c"},
		{"copy 300 bytes from [eax+8] to [edi]",
		 [](cg_harness &h) { ASSERT_TRUE(gen_memcpy_raw(&h.ctx, R_DI, 0, R_AX, 8, 300, 4)); },
		 "vmovups zmm0,ZMMWORD PTR [eax+0x8]; vmovups ZMMWORD PTR [edi],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [eax+0x48]; vmovups ZMMWORD PTR [edi+0x40],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [eax+0x88]; vmovups ZMMWORD PTR [edi+0x80],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [eax+0xc8]; vmovups ZMMWORD PTR [edi+0xc0],zmm0; "
		 "vmovups ymm0,YMMWORD PTR [eax+0x108]; {evex} vmovups YMMWORD PTR [edi+0x100],ymm0; "
		 "mov ecx,DWORD PTR [eax+0x128]; mov DWORD PTR [edi+0x120],ecx; "
		 "mov ecx,DWORD PTR [eax+0x12c]; mov DWORD PTR [edi+0x124],ecx; "
		 "mov ecx,DWORD PTR [eax+0x130]; mov DWORD PTR [edi+0x128],ecx; vzeroupper",
		 "62 f1 7c 48 10 80 08 00 00 00 62 f1 7c 48 11 07 62 f1 7c 48 10 80 48 00 00 00 62 f1 "
		 "7c 48 11 47 01 62 f1 7c 48 10 80 88 00 00 00 62 f1 7c 48 11 47 02 62 f1 7c 48 10 80 "
		 "c8 00 00 00 62 f1 7c 48 11 47 03 c5 fc 10 80 08 01 00 00 62 f1 7c 28 11 47 08 8b 88 "
		 "28 01 00 00 89 8f 20 01 00 00 8b 88 2c 01 00 00 89 8f 24 01 00 00 8b 88 30 01 00 00 "
		 "89 8f 28 01 00 00 c5 f8 77"},
		{"copy 300 bytes from [esi+5] to [eax+3]",
		 [](cg_harness &h) { ASSERT_TRUE(gen_memcpy_raw(&h.ctx, R_AX, 3, R_SI, 5, 300, 1)); },
		 "vmovups zmm0,ZMMWORD PTR [esi+0x5]; vmovups ZMMWORD PTR [eax+0x3],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [esi+0x45]; vmovups ZMMWORD PTR [eax+0x43],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [esi+0x85]; vmovups ZMMWORD PTR [eax+0x83],zmm0; "
		 "vmovups zmm0,ZMMWORD PTR [esi+0xc5]; vmovups ZMMWORD PTR [eax+0xc3],zmm0; "
		 "vmovups ymm0,YMMWORD PTR [esi+0x105]; vmovups YMMWORD PTR [eax+0x103],ymm0; "
		 "mov ecx,DWORD PTR [esi+0x125]; mov DWORD PTR [eax+0x123],ecx; "
		 "mov ecx,DWORD PTR [esi+0x129]; mov DWORD PTR [eax+0x127],ecx; "
		 "mov ecx,DWORD PTR [esi+0x12d]; mov DWORD PTR [eax+0x12b],ecx; vzeroupper",
		 "62 f1 7c 48 10 86 05 00 00 00 62 f1 7c 48 11 80 03 00 00 00 62 f1 7c 48 10 86 45 00 "
		 "00 00 62 f1 7c 48 11 80 43 00 00 00 62 f1 7c 48 10 86 85 00 00 00 62 f1 7c 48 11 80 "
		 "83 00 00 00 62 f1 7c 48 10 86 c5 00 00 00 62 f1 7c 48 11 80 c3 00 00 00 c5 fc 10 86 "
		 "05 01 00 00 c5 fc 11 80 03 01 00 00 8b 8e 25 01 00 00 89 88 23 01 00 00 8b 8e 29 01 "
		 "00 00 89 88 27 01 00 00 8b 8e 2d 01 00 00 89 88 2b 01 00 00 c5 f8 77"},
		{"copy 75 bytes from [eax] to [eax+0x100]",
		 [](cg_harness &h) { ASSERT_TRUE(gen_memcpy_raw(&h.ctx, R_AX, 0x100, R_AX, 0, 75, 64)); },
		 "vmovaps zmm0,ZMMWORD PTR [eax]; vmovaps ZMMWORD PTR [eax+0x100],zmm0; "
		 "mov ecx,DWORD PTR [eax+0x40]; mov DWORD PTR [eax+0x140],ecx; "
		 "mov ecx,DWORD PTR [eax+0x44]; mov DWORD PTR [eax+0x144],ecx; "
		 "movzx ecx,WORD PTR [eax+0x48]; mov WORD PTR [eax+0x148],cx; "
		 "movzx ecx,BYTE PTR [eax+0x4a]; mov BYTE PTR [eax+0x14a],cl; vzeroupper",
		 "62 f1 7c 48 28 00 62 f1 7c 48 29 40 04 8b 48 40 89 88 40 01 00 00 8b 48 44 89 88 44 "
		 "01 00 00 0f b7 48 48 66 89 88 48 01 00 00 0f b6 48 4a 88 88 4a 01 00 00 c5 f8 77"},
	};
	return r;
}

// Takes one row through generator and encoder and returns the machine code. The code is compared
// but not run, so the processor under the test needs none of the features in ALL.
std::vector<uint8_t> build_path(const path_row &p)
{
	// Set before the harness exists and kept until assemble() has returned, because generator and
	// encoder must see the same features: the one to take the AVX-512 path, the other to encode
	// its insns.
	cpu_feature_flags = ALL;
	cg_harness h;
	// After a failed ASSERT in build, control still comes back here and the rest works on whatever
	// was generated; the caller looks for that failure.
	p.build(h);
	// Copies the part of the insn buffer that is in use. The label count goes along for the
	// compare rows, whose stream holds a jump and its label.
	assembled a = assemble(std::vector<uint8_t>(h.ctx.insn_out, h.ctx.insn_out + h.ctx.insn_out_len), h.ctx.n_labels);
	EXPECT_TRUE(a.ok) << p.name;
	// Comes after assemble(), so the full feature word does not stay in force for the next test.
	cpu_feature_set_mask(~0u);
	return a.code;
}

TEST(EncoderEvex, Avx512PathsOfTheGenerator)
{
	// Runs once ahead of all rows, before build_path first replaces the feature flags.
	asm_init();
	for (const path_row &p : paths()) {
		std::vector<uint8_t> code = build_path(p);
		// A failed ASSERT inside build returned from the lambda alone. This check ends the test
		// before incomplete code is compared, which would only add a misleading second failure.
		if (HasFatalFailure())
			return;
		// The text is printed for the reader of a failure; here only the bytes are compared.
		EXPECT_EQ(hex(code), p.bytes) << p.name << ": " << p.text;
	}
}

// Each text assembled by GNU as (--32, Intel syntax) in one file, one label
// per row; the error output instead when it fails.
std::vector<std::string> gnu_as(const std::vector<std::string> &texts, std::string *error)
{
	// mkdtemp writes the real name over the X characters, so this must be a writable array and not
	// a pointer to a literal.
	char dir[] = "/tmp/vesk-evex-XXXXXX";
	if (!mkdtemp(dir)) {
		*error = "no temporary directory";
		return {};
	}
	std::string d = dir;
	std::string source = ".intel_syntax noprefix\n.text\n";
	// The label in front of each line lets the symbol table tell later where a row starts. A row
	// of several instructions needs only one, since the assembler takes a semicolon as a
	// separator.
	for (size_t i = 0; i < texts.size(); i++)
		source += "r" + std::to_string(i) + ": " + texts[i] + "\n";
	// If the file cannot be opened, nothing is written; as then finds no t.s, and its complaint
	// comes back through the command's status and output.
	FILE *f = fopen((d + "/t.s").c_str(), "w");
	if (f) {
		fputs(source.c_str(), f);
		fclose(f);
	}
	// The && chain stops at the first tool that fails and passes on its status. objcopy reduces
	// the object to the raw bytes of .text, and nm lists the row labels with their offsets. Error
	// output is merged into the same stream, so the one pipe carries either the symbols or the
	// reason for a failure.
	std::string cmd = "cd " + d + " && as --32 -o t.o t.s 2>&1 && objcopy -O binary -j .text t.o t.bin 2>&1 && nm t.o 2>&1";
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512];
	while (p && fgets(buf, sizeof buf, p))
		out += buf;
	// A pipe that could not be opened counts as a failure too.
	int status = p ? pclose(p) : -1;
	std::vector<uint8_t> code;
	// Read before the files are removed below. If the commands failed there may be no t.bin, and
	// code stays empty.
	if ((f = fopen((d + "/t.bin").c_str(), "rb"))) {
		// An int, so that a byte of 0xff is told apart from EOF.
		int c;
		while ((c = fgetc(f)) != EOF)
			code.push_back((uint8_t)c);
		fclose(f);
	}
	// Cleans up before the status is looked at, so a failed run leaves no directory behind either.
	// rmdir removes only an empty directory, hence the files go first; unlinking one that was not
	// produced does no harm.
	for (const char *name : {"t.s", "t.o", "t.bin"})
		unlink((d + "/" + name).c_str());
	rmdir(dir);
	// The empty result is how the caller learns of the failure, with the tools' output as the
	// explanation.
	if (status != 0) {
		*error = out;
		return {};
	}
	// nm: "00000007 t r1", one line per row label.
	std::map<size_t, size_t> start;
	size_t at = 0;
	// nm sorts by name, which puts r10 before r2, so offsets are stored under the row number and
	// not in the order of the lines. "00000007 t r1" gives start[1] = 7, the offset being read as
	// hex and the row number as decimal.
	while (at < out.size()) {
		size_t end = out.find('\n', at);
		std::string line = out.substr(at, end - at);
		// A last line without a newline is still taken, and at then moves to the end so that the
		// loop stops.
		at = end == std::string::npos ? out.size() : end + 1;
		size_t r = line.rfind(" r");
		if (r != std::string::npos)
			start[strtoul(line.c_str() + r + 2, nullptr, 10)] = strtoul(line.c_str(), nullptr, 16);
	}
	std::vector<std::string> bytes;
	for (size_t i = 0; i < texts.size(); i++) {
		// A row reaches from its own label to the next one, the last row to the end of the code.
		// The first form has 7 bytes, so row 0 covers offsets 0 to 7. A row whose label is missing
		// starts at the end and comes out empty.
		size_t b = start.count(i) ? start[i] : code.size(), e = start.count(i + 1) ? start[i + 1] : code.size();
		// The bounds are checked before the iterators are formed; offsets out of order or past the
		// end give an empty string, which matches no row.
		bytes.push_back(b <= e && e <= code.size() ? hex(std::vector<uint8_t>(code.begin() + (long)b, code.begin() + (long)e))
							    : "");
	}
	return bytes;
}

// The table holds what GNU as makes of its text, as it did when the rows
// were written.
TEST(EncoderEvex, GnuAsStillGivesTheTable)
{
	// Each tool is tried once, and the test is skipped, not failed, where one is missing. Passing
	// --32 to the first probe also rules out an as for another architecture, which does not know
	// that option.
	if (system("as --32 --version >/dev/null 2>&1") != 0 || system("objcopy --version >/dev/null 2>&1") != 0 ||
	    system("nm --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "GNU as, objcopy or nm not available";
	// Filled side by side, so index i means the same row in both and in the result of gnu_as. The
	// encoder takes no part in this test; only the table and the assembler are compared.
	std::vector<std::string> texts, want;
	for (const form_row &f : forms())
		texts.push_back(f.text), want.push_back(f.bytes);
	for (const path_row &p : paths())
		texts.push_back(p.text), want.push_back(p.bytes);
	std::string error;
	std::vector<std::string> got = gnu_as(texts, &error);
	// Fatal, because the loop below indexes got by row. After a failure in gnu_as the size is 0
	// and the message shows what the tools printed.
	ASSERT_EQ(got.size(), texts.size()) << error;
	for (size_t i = 0; i < texts.size(); i++)
		EXPECT_EQ(got[i], want[i]) << texts[i];
}

} // namespace
