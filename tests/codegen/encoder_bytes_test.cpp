// Exact bytes of the encoders under forced CPU features, and an objdump
// check that each encoding means the instruction intended.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <unistd.h>

#include "tests/codegen/encoder_support.h"

namespace {

// Checks the instruction encoders against one table in which a case pairs an instruction stream
// with the bytes it must produce and the text objdump must print for them. The first test encodes
// each case under each feature word it accepts and compares hex strings. The second encodes each
// case once, joins the results into one blob, runs objdump over it a single time and hands the
// printed lines back to the cases by byte offset. Both go through encode_case, which overwrites
// the global cpu_feature_flags and leaves it set, so each test puts it back to 0 once its encoding
// is done.
struct byte_case {
	// Used only to label failure messages, not for lookup or ordering, so a repeated name would
	// break nothing but would make a report ambiguous.
	const char *name;
	// Zero in both fields accepts any feature word and so claims that the bytes do not depend on
	// CPU features. Where they do depend on them, the table uses paired cases: "movaps reg" denies
	// AVX and expects 0f 28 ca, while "vmovaps reg" needs AVX and expects c5 f8 28 ca. A bit set
	// in both fields could match no word, and the first test reports that as a failure.
	uint32_t need, deny; // run under every feature word with all of need and none of deny
	// Operands are listed destination first, then the sources, and a two-operand x86 form repeats
	// its destination: ALU_ADD with R_CX, R_CX and 1000 gives add ecx,0x3e8, while ALU_MUL with
	// R_AX, R_BX and 10 gives the true three-operand imul eax,ebx,0xa. A stream may hold several
	// instructions, as "minss maxsd" does, and the same stream is assembled again for each feature
	// word tried.
	S stream;
	// Compared for equality with the result of hex(), so spacing and letter case count as much as
	// the values: lower-case pairs separated by single spaces, with none at the end.
	const char *bytes;
	// Must match the text after normalize and relative_target have run: one space after the
	// mnemonic, and jump targets counted from the start of the case. Negative immediates appear as
	// objdump prints them, so a push of -5 reads push 0xfffffffb. The {evex} prefix appears where
	// the instruction also has a VEX form, which is why "vaddss evex" carries it and "vaddsh" does
	// not.
	const char *disassembly; // objdump -M intel, instructions joined by "; "
};

// Shorthand to keep the table rows narrow. The macros come after the includes because the
// preprocessor ignores namespaces: defined earlier, names this short could rewrite identifiers
// inside the headers. They stay defined to the end of the translation unit.
#define X(n) R_XMM(n)
#define ST(n) R_ST(n)
#define K(n) R_K(n)
// The flag word tells the encoder which results of the flags register matter, and that picks the
// instruction. Adding 1 to eax shows all three outcomes: FL gives inc eax (40), FC gives add
// eax,0x1 (83 c0 01) because INC leaves the carry flag unchanged, and 0 gives lea eax,[eax+0x1]
// (8d 40 01), which writes no flags. In the same way shl by cl becomes shlx only with flags 0 and
// BMI2 present.
const unsigned FL = INSN_FLAGS_USED, FC = INSN_FLAGS_CARRY | INSN_FLAGS_USED;
// Masks for need and deny. VL cases probe the scaled 8-bit displacement of EVEX, which counts in
// units of the operand size. For a 4-byte vaddss, 0x100 / 4 = 0x40 fits, so EVEX takes 7 bytes
// where VEX takes 8. 0x102 is not a multiple of 4 and 0x200 / 4 = 128 exceeds the signed byte, so
// both fall back to VEX; -512 / 4 = -128 just fits. These fallback cases name only VL yet expect
// VEX bytes, so a feature word with avx512vl must also lead the encoder to VEX forms.
const uint32_t AVX = F(avx), VL = F(avx512vl), FP16 = F(fp16), BMI2 = F(bmi2);

// Hands out the one shared table. It is a function-local static, so it is built on the first call,
// when a test is already running, and not during static initialisation, where the order between
// translation units is unspecified. Its order is also the layout order of the blob in the objdump
// test, so a new case may go anywhere, but it shifts the offsets of those after it.
const std::vector<byte_case> &cases()
{
	// Many rows sit in pairs around a limit, and both sides should survive an edit. Displacement
	// 127 fits a signed byte (8b 43 7f) and 128 needs four (8b 83 80 00 00 00); -128 fits and -129
	// does not. Base ebp with displacement 0 still carries a zero byte (8b 45 00), because the
	// ModRM pattern without a displacement means an absolute address for that register. Base esp
	// needs an extra SIB byte, the 24 in 8b 04 24.
	static const std::vector<byte_case> c = {
		// Addressing forms and displacement sizes.
		{"mov imm", 0, 0, I(INSN_MOV).r(R_AX).imm(5), "b8 05 00 00 00", "mov eax,0x5"},
		{"mov imm byte", 0, 0, I(INSN_MOV, OP_SIZE_1).r(R_AX).imm(5), "b8 05 00 00 00", "mov eax,0x5"},
		{"mov imm word", 0, 0, I(INSN_MOV, OP_SIZE_2).r(R_DI).imm(-1), "bf ff ff ff ff", "mov edi,0xffffffff"},
		{"[ebp+8]", 0, 0, I(INSN_MOV).r(R_CX).m(R_BP, 8), "8b 4d 08", "mov ecx,DWORD PTR [ebp+0x8]"},
		{"[ebp]", 0, 0, I(INSN_MOV).r(R_AX).m(R_BP, 0), "8b 45 00", "mov eax,DWORD PTR [ebp+0x0]"},
		{"[ebx]", 0, 0, I(INSN_MOV).r(R_AX).m(R_BX, 0), "8b 03", "mov eax,DWORD PTR [ebx]"},
		{"[esp]", 0, 0, I(INSN_MOV).r(R_AX).m(R_SP, 0), "8b 04 24", "mov eax,DWORD PTR [esp]"},
		{"[esp+8]", 0, 0, I(INSN_MOV).r(R_AX).m(R_SP, 8), "8b 44 24 08", "mov eax,DWORD PTR [esp+0x8]"},
		{"disp 127", 0, 0, I(INSN_MOV).r(R_AX).m(R_BX, 127), "8b 43 7f", "mov eax,DWORD PTR [ebx+0x7f]"},
		{"disp 128", 0, 0, I(INSN_MOV).r(R_AX).m(R_BX, 128), "8b 83 80 00 00 00", "mov eax,DWORD PTR [ebx+0x80]"},
		{"disp -128", 0, 0, I(INSN_MOV).r(R_AX).m(R_BX, -128), "8b 43 80", "mov eax,DWORD PTR [ebx-0x80]"},
		{"disp -129", 0, 0, I(INSN_MOV).r(R_AX).m(R_BX, -129), "8b 83 7f ff ff ff", "mov eax,DWORD PTR [ebx-0x81]"},
		{"absolute", 0, 0, I(INSN_MOV).r(R_DX).abs(0x1234), "8b 14 25 34 12 00 00", "mov edx,DWORD PTR [eiz*1+0x1234]"},
		{"fs segment", 0, 0, I(INSN_MOV).r(R_AX).m(R_FS, 0x10), "64 8b 04 25 10 00 00 00", "mov eax,DWORD PTR fs:[eiz*1+0x10]"},
		{"gs segment word store", 0, 0, I(INSN_MOV, OP_SIZE_2).m(R_GS, 0x20).r(R_CX), "65 66 89 0c 25 20 00 00 00",
		 "mov WORD PTR gs:[eiz*1+0x20],cx"},
		{"base index scale", 0, 0, I(INSN_MOV).bi(R_BX, R_CX, 2, 16).r(R_AX), "89 44 8b 10",
		 "mov DWORD PTR [ebx+ecx*4+0x10],eax"},
		{"ebp base index", 0, 0, I(INSN_MOV).r(R_AX).bi(R_BP, R_CX, 0, 0), "8b 44 0d 00",
		 "mov eax,DWORD PTR [ebp+ecx*1+0x0]"},
		{"esp base index", 0, 0, I(INSN_MOV).r(R_AX).bi(R_SP, R_SI, 1, 200), "8b 84 74 c8 00 00 00",
		 "mov eax,DWORD PTR [esp+esi*2+0xc8]"},
		{"index only", 0, 0, I(INSN_MOV).r(R_AX).ix(R_CX, 3, 0x20), "8b 04 cd 20 00 00 00",
		 "mov eax,DWORD PTR [ecx*8+0x20]"},
		{"index only ebp", 0, 0, I(INSN_MOV).r(R_AX).ix(R_BP, 1, 0), "8b 04 6d 00 00 00 00",
		 "mov eax,DWORD PTR [ebp*2+0x0]"},
		// Integer moves.
		{"movzx byte", 0, 0, I(INSN_MOV, OP_SIZE_1).r(R_AX).m(R_BX, 4), "0f b6 43 04",
		 "movzx eax,BYTE PTR [ebx+0x4]"},
		{"movzx word", 0, 0, I(INSN_MOV, OP_SIZE_2).r(R_AX).m(R_BX, 4), "0f b7 43 04",
		 "movzx eax,WORD PTR [ebx+0x4]"},
		{"movzx reg", 0, 0, I(INSN_MOV, OP_SIZE_1).r(R_SI).r(R_BX), "0f b6 f3", "movzx esi,bl"},
		{"store dword", 0, 0, I(INSN_MOV).m(R_BP, 12).r(R_SI), "89 75 0c", "mov DWORD PTR [ebp+0xc],esi"},
		{"store byte", 0, 0, I(INSN_MOV, OP_SIZE_1).m(R_BP, 12).r(R_DX), "88 55 0c", "mov BYTE PTR [ebp+0xc],dl"},
		{"store word", 0, 0, I(INSN_MOV, OP_SIZE_2).m(R_BP, 12).r(R_DX), "66 89 55 0c",
		 "mov WORD PTR [ebp+0xc],dx"},
		{"store imm byte", 0, 0, I(INSN_MOV, OP_SIZE_1).m(R_BP, 4).imm(7), "c6 45 04 07", "mov BYTE PTR [ebp+0x4],0x7"},
		{"store imm word", 0, 0, I(INSN_MOV, OP_SIZE_2).m(R_BP, 4).imm(7), "66 c7 45 04 07 00",
		 "mov WORD PTR [ebp+0x4],0x7"},
		{"store imm dword", 0, 0, I(INSN_MOV).m(R_BP, 4).imm(-2), "c7 45 04 fe ff ff ff",
		 "mov DWORD PTR [ebp+0x4],0xfffffffe"},
		{"movsx byte", 0, 0, I(INSN_MOVSX, OP_SIZE_1).r(R_AX).m(R_BX, 0), "0f be 03", "movsx eax,BYTE PTR [ebx]"},
		{"movsx word", 0, 0, I(INSN_MOVSX, OP_SIZE_2).r(R_DX).r(R_CX), "0f bf d1", "movsx edx,cx"},
		{"movsx dword", 0, 0, I(INSN_MOVSX, OP_SIZE_4).r(R_DX).r(R_CX), "8b d1", "mov edx,ecx"},
		// Moves of XMM and mask registers.
		{"movss load", 0, AVX, I(INSN_MOV, OP_SIZE_4).r(X(1)).m(R_BP, 8), "f3 0f 10 4d 08",
		 "movss xmm1,DWORD PTR [ebp+0x8]"},
		{"vmovss load", AVX, 0, I(INSN_MOV, OP_SIZE_4).r(X(1)).m(R_BP, 8), "c5 fa 10 4d 08",
		 "vmovss xmm1,DWORD PTR [ebp+0x8]"},
		{"movsd store", 0, AVX, I(INSN_MOV, OP_SIZE_8).m(R_BP, 16).r(X(2)), "f2 0f 11 55 10",
		 "movsd QWORD PTR [ebp+0x10],xmm2"},
		{"vmovsd store out of evex range", AVX, 0, I(INSN_MOV, OP_SIZE_8).m(R_BP, 0x400).r(X(2)), "c5 fb 11 95 00 04 00 00",
		 "vmovsd QWORD PTR [ebp+0x400],xmm2"},
		{"vmovsd store evex", VL, 0, I(INSN_MOV, OP_SIZE_8).m(R_BP, 0x3f8).r(X(2)), "62 f1 ff 08 11 55 7f",
		 "{evex} vmovsd QWORD PTR [ebp+0x3f8],xmm2"},
		{"movaps reg", 0, AVX, I(INSN_MOV, OP_SIZE_8).r(X(1)).r(X(2)), "0f 28 ca", "movaps xmm1,xmm2"},
		{"vmovaps reg", AVX, 0, I(INSN_MOV, OP_SIZE_8).r(X(1)).r(X(2)), "c5 f8 28 ca", "vmovaps xmm1,xmm2"},
		{"movups load", 0, AVX, I(INSN_MOV, OP_SIZE_16, 1).r(X(0)).m(R_AX, 0), "0f 10 00",
		 "movups xmm0,XMMWORD PTR [eax]"},
		{"vmovaps store", AVX, VL, I(INSN_MOV, OP_SIZE_16).m(R_BX, 0x100).r(X(1)), "c5 f8 29 8b 00 01 00 00",
		 "vmovaps XMMWORD PTR [ebx+0x100],xmm1"},
		{"vmovaps store evex", VL, 0, I(INSN_MOV, OP_SIZE_16).m(R_BX, 0x100).r(X(1)), "62 f1 7c 08 29 4b 10",
		 "{evex} vmovaps XMMWORD PTR [ebx+0x100],xmm1"},
		{"vmovaps store not compressible", VL, 0, I(INSN_MOV, OP_SIZE_16).m(R_BX, 0x104).r(X(1)),
		 "c5 f8 29 8b 04 01 00 00", "vmovaps XMMWORD PTR [ebx+0x104],xmm1"},
		{"vmovaps ymm", AVX, 0, I(INSN_MOV, OP_SIZE_32, 1).r(X(3)).m(R_SI, 0), "c5 fc 10 1e",
		 "vmovups ymm3,YMMWORD PTR [esi]"},
		{"evex absolute keeps disp32", VL, 0, I(INSN_MOV, OP_SIZE_16).r(X(1)).abs(0x100), "c5 f8 28 0c 25 00 01 00 00",
		 "vmovaps xmm1,XMMWORD PTR [eiz*1+0x100]"},
		{"movd to xmm", 0, AVX, I(INSN_MOV, OP_SIZE_4).r(X(0)).r(R_AX), "66 0f 6e c0", "movd xmm0,eax"},
		{"vmovd to xmm", AVX, 0, I(INSN_MOV, OP_SIZE_4).r(X(0)).r(R_AX), "c5 f9 6e c0", "vmovd xmm0,eax"},
		{"movd from xmm", 0, AVX, I(INSN_MOV, OP_SIZE_4).r(R_AX).r(X(1)), "66 0f 7e c8", "movd eax,xmm1"},
		{"pinsrw half load", 0, AVX, I(INSN_MOV, OP_SIZE_2).r(X(1)).m(R_BP, 8), "66 0f c4 4d 08 00",
		 "pinsrw xmm1,WORD PTR [ebp+0x8],0x0"},
		{"vpinsrw half load", AVX, FP16, I(INSN_MOV, OP_SIZE_2).r(X(1)).m(R_BP, 8), "c5 f1 c4 4d 08 00",
		 "vpinsrw xmm1,xmm1,WORD PTR [ebp+0x8],0x0"},
		{"vpinsrw never evex", VL, FP16, I(INSN_MOV, OP_SIZE_2).r(X(1)).m(R_BX, 0x100),
		 "c5 f1 c4 8b 00 01 00 00 00", "vpinsrw xmm1,xmm1,WORD PTR [ebx+0x100],0x0"},
		{"pextrw half store", F(sse41), AVX, I(INSN_MOV, OP_SIZE_2).m(R_BP, 8).r(X(1)), "66 0f 3a 15 4d 08 00",
		 "pextrw WORD PTR [ebp+0x8],xmm1,0x0"},
		{"vpextrw half store", AVX, FP16, I(INSN_MOV, OP_SIZE_2).m(R_BX, 0x100).r(X(1)),
		 "c4 e3 79 15 8b 00 01 00 00 00", "vpextrw WORD PTR [ebx+0x100],xmm1,0x0"},
		{"vmovsh load", FP16, 0, I(INSN_MOV, OP_SIZE_2).r(X(1)).m(R_BP, 8), "62 f5 7e 08 10 4d 04",
		 "vmovsh xmm1,WORD PTR [ebp+0x8]"},
		{"vmovsh store", FP16, 0, I(INSN_MOV, OP_SIZE_2).m(R_BP, 7).r(X(1)), "62 f5 7e 08 11 8d 07 00 00 00",
		 "vmovsh WORD PTR [ebp+0x7],xmm1"},
		{"kmovw", 0, 0, I(INSN_MOV, OP_SIZE_2).r(K(1)).r(R_AX), "c5 f8 92 c8", "kmovw k1,eax"},
		{"kmovb", 0, 0, I(INSN_MOV, OP_SIZE_1).r(K(1)).r(R_AX), "c5 f9 92 c8", "kmovb k1,eax"},
		{"kmovd", 0, 0, I(INSN_MOV, OP_SIZE_4).r(K(2)).r(R_CX), "c5 fb 92 d1", "kmovd k2,ecx"},
		// ALU: INC/DEC, accumulator, group 1, LEA by the flag class.
		{"add 1 flags", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(1), "40", "inc eax"},
		{"add 1 carry", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FC).r(R_AX).r(R_AX).imm(1), "83 c0 01", "add eax,0x1"},
		{"add 1 no flags", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_AX).imm(1), "8d 40 01",
		 "lea eax,[eax+0x1]"},
		{"sub 1", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_SUB, FL).r(R_CX).r(R_CX).imm(1), "49", "dec ecx"},
		{"sub -1", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_SUB, FL).r(R_CX).r(R_CX).imm(-1), "41", "inc ecx"},
		{"add -1 word", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_2, ALU_ADD, FL).r(R_DX).r(R_DX).imm(-1), "66 4a", "dec dx"},
		{"inc byte mem", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_ADD, FL).m(R_BX).m(R_BX).imm(1), "fe 03",
		 "inc BYTE PTR [ebx]"},
		{"dec dword mem", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).m(R_BP, 8).m(R_BP, 8).imm(-1), "ff 4d 08",
		 "dec DWORD PTR [ebp+0x8]"},
		{"and al", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_AND, FL).r(R_AX).r(R_AX).imm(0x12), "24 12", "and al,0x12"},
		{"add eax 1000", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(1000), "05 e8 03 00 00",
		 "add eax,0x3e8"},
		{"add ecx 1000", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_CX).r(R_CX).imm(1000), "81 c1 e8 03 00 00",
		 "add ecx,0x3e8"},
		{"add eax 100", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(100), "83 c0 64",
		 "add eax,0x64"},
		{"add ax 100", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_2, ALU_ADD, FL).r(R_AX).r(R_AX).imm(100), "66 05 64 00",
		 "add ax,0x64"},
		{"or word mem imm", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_2, ALU_OR, FL).m(R_BX, 2).m(R_BX, 2).imm(0x1234),
		 "66 81 4b 02 34 12", "or WORD PTR [ebx+0x2],0x1234"},
		{"xor byte", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_XOR, FL).r(R_CX).r(R_CX).imm(0x80), "80 f1 80",
		 "xor cl,0x80"},
		{"sbb imm8", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_SBB, FC).r(R_DX).r(R_DX).imm(-5), "83 da fb", "sbb edx,0xfffffffb"},
		{"cmp eax 5", 0, 0, I(INSN_CMP, OP_SIZE_4, 0, FL).r(R_AX).imm(5), "83 f8 05", "cmp eax,0x5"},
		{"cmp eax large", 0, 0, I(INSN_CMP, OP_SIZE_4, 0, FL).r(R_AX).imm(0x12345678), "3d 78 56 34 12",
		 "cmp eax,0x12345678"},
		{"cmp mem reg", 0, 0, I(INSN_CMP, OP_SIZE_4, 0, FL).m(R_BP, 8).r(R_DX), "39 55 08",
		 "cmp DWORD PTR [ebp+0x8],edx"},
		{"cmp reg mem", 0, 0, I(INSN_CMP, OP_SIZE_4, 0, FL).r(R_DX).m(R_BP, 8), "3b 55 08",
		 "cmp edx,DWORD PTR [ebp+0x8]"},
		{"cmp byte mem 0", 0, 0, I(INSN_CMP, OP_SIZE_1, 0, FL).m(R_BP, 3).imm(0), "80 7d 03 00",
		 "cmp BYTE PTR [ebp+0x3],0x0"},
		{"xor eax eax", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_XOR, FL).r(R_AX).r(R_AX).r(R_AX), "33 c0", "xor eax,eax"},
		{"or mem reg", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_OR, FL).m(R_BP, 4).m(R_BP, 4).r(R_CX), "09 4d 04",
		 "or DWORD PTR [ebp+0x4],ecx"},
		{"sub reg mem", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_SUB, FL).r(R_DX).r(R_DX).bi(R_BX, R_SI, 1, 3), "2b 54 73 03",
		 "sub edx,DWORD PTR [ebx+esi*2+0x3]"},
		{"adc byte", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_ADC, FC).r(R_BX).r(R_BX).r(R_CX), "12 d9", "adc bl,cl"},
		{"imul reg", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_MUL, FL).r(R_CX).r(R_CX).r(R_DX), "0f af ca", "imul ecx,edx"},
		{"imul imm8 3-operand", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_MUL, FL).r(R_AX).r(R_BX).imm(10), "6b c3 0a",
		 "imul eax,ebx,0xa"},
		{"imul imm32", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_MUL, FL).r(R_CX).r(R_CX).imm(1000), "69 c9 e8 03 00 00",
		 "imul ecx,ecx,0x3e8"},
		{"imul imm16", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_2, ALU_MUL, FL).r(R_AX).r(R_AX).imm(300),
		 "66 69 c0 2c 01", "imul ax,ax,0x12c"},
		{"imul byte", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_MUL, FL).r(R_AX).r(R_AX).r(R_CX), "f6 e9", "imul cl"},
		{"lea reg reg", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_BX).r(R_CX), "8d 04 0b",
		 "lea eax,[ebx+ecx*1]"},
		{"lea reg shifted", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_BX).shifted(2, R_CX), "8d 04 8b",
		 "lea eax,[ebx+ecx*4]"},
		{"lea shifted imm", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).shifted(2, R_CX).imm(8),
		 "8d 04 8d 08 00 00 00", "lea eax,[ecx*4+0x8]"},
		{"lea shift 0 imm", 0, 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).shifted(0, R_CX).imm(8), "8d 41 08",
		 "lea eax,[ecx+0x8]"},
		{"lea word", 0, 0, I(INSN_ALU_NARROW, OP_SIZE_2, ALU_ADD, 0).r(R_AX).r(R_CX).imm(8), "66 8d 41 08",
		 "lea ax,[ecx+0x8]"},
		{"lea3", 0, 0, I(INSN_LEA3, OP_SIZE_4, 3).r(R_AX).r(R_BX).r(R_SI).imm(0x10), "8d 44 f3 10",
		 "lea eax,[ebx+esi*8+0x10]"},
		// TEST.
		{"test eax imm", 0, 0, I(INSN_TEST, OP_SIZE_4, 0, FL).r(R_AX).imm(1), "a9 01 00 00 00", "test eax,0x1"},
		{"test al imm", 0, 0, I(INSN_TEST, OP_SIZE_1, 0, FL).r(R_AX).imm(1), "a8 01", "test al,0x1"},
		{"test ax imm", 0, 0, I(INSN_TEST, OP_SIZE_2, 0, FL).r(R_AX).imm(0x100), "66 a9 00 01", "test ax,0x100"},
		{"test ecx imm", 0, 0, I(INSN_TEST, OP_SIZE_4, 0, FL).r(R_CX).imm(0x10), "f7 c1 10 00 00 00",
		 "test ecx,0x10"},
		{"test byte mem", 0, 0, I(INSN_TEST, OP_SIZE_1, 0, FL).m(R_BP, 4).imm(1), "f6 45 04 01",
		 "test BYTE PTR [ebp+0x4],0x1"},
		{"test reg reg", 0, 0, I(INSN_TEST, OP_SIZE_4, 0, FL).r(R_AX).r(R_CX), "85 c8", "test eax,ecx"},
		{"test reg mem", 0, 0, I(INSN_TEST, OP_SIZE_4, 0, FL).r(R_DX).m(R_BX), "85 13", "test DWORD PTR [ebx],edx"},
		// Unary.
		{"not", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_NOT).r(R_AX).r(R_AX), "f7 d0", "not eax"},
		{"neg byte mem", 0, 0, I(INSN_ALU1_NARROW, OP_SIZE_1, ALU1_NEG, FL).m(R_BP, 4).m(R_BP, 4), "f6 5d 04",
		 "neg BYTE PTR [ebp+0x4]"},
		{"bswap", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_BSWAP).r(R_CX).r(R_CX), "0f c9", "bswap ecx"},
		{"bsf", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_BSF, FL).r(R_AX).r(R_CX), "0f bc c1", "bsf eax,ecx"},
		{"bsr word", 0, 0, I(INSN_ALU1_NARROW, OP_SIZE_2, ALU1_BSR, FL).r(R_AX).r(R_CX), "66 0f bd c1",
		 "bsr ax,cx"},
		{"lzcnt", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_LZCNT, FL).r(R_AX).r(R_CX), "f3 0f bd c1", "lzcnt eax,ecx"},
		{"popcnt mem", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_POPCNT, FL).r(R_AX).m(R_BX), "f3 0f b8 03",
		 "popcnt eax,DWORD PTR [ebx]"},
		{"popcnt word", 0, 0, I(INSN_ALU1_NARROW, OP_SIZE_2, ALU1_POPCNT, FL).r(R_AX).r(R_CX), "f3 66 0f b8 c1",
		 "popcnt ax,cx"},
		{"popcnt fs", 0, 0, I(INSN_ALU1, OP_SIZE_4, ALU1_POPCNT, FL).r(R_AX).m(R_FS, 8), "f3 64 0f b8 04 25 08 00 00 00",
		 "popcnt eax,DWORD PTR fs:[eiz*1+0x8]"},
		// Shifts and rotates.
		{"shl 1", 0, 0, I(INSN_ROT, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_AX).imm(1), "d1 e0", "shl eax,1"},
		{"shl cl flags", 0, 0, I(INSN_ROT, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_AX).r(R_CX), "d3 e0", "shl eax,cl"},
		{"shl cl no bmi2", 0, BMI2, I(INSN_ROT, OP_SIZE_4, ROT_SHL, 0).r(R_AX).r(R_AX).r(R_CX), "d3 e0",
		 "shl eax,cl"},
		{"shlx", BMI2, 0, I(INSN_ROT, OP_SIZE_4, ROT_SHL, 0).r(R_AX).r(R_BX).r(R_CX), "c4 e2 71 f7 c3",
		 "shlx eax,ebx,ecx"},
		{"shrx mem", BMI2, 0, I(INSN_ROT, OP_SIZE_4, ROT_SHR, 0).r(R_AX).m(R_BP, 8).r(R_CX), "c4 e2 73 f7 45 08",
		 "shrx eax,DWORD PTR [ebp+0x8],ecx"},
		{"sarx", BMI2, 0, I(INSN_ROT, OP_SIZE_4, ROT_SAR, 0).r(R_DX).r(R_DX).r(R_CX), "c4 e2 72 f7 d2",
		 "sarx edx,edx,ecx"},
		{"rol no bmi2 form", BMI2, 0, I(INSN_ROT, OP_SIZE_4, ROT_ROL, 0).r(R_DX).r(R_DX).r(R_CX), "d3 c2",
		 "rol edx,cl"},
		{"shl imm", 0, 0, I(INSN_ROT, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_AX).imm(5), "c1 e0 05", "shl eax,0x5"},
		{"sar byte 1", 0, 0, I(INSN_ROT_NARROW, OP_SIZE_1, ROT_SAR, FL).r(R_AX).r(R_AX).imm(1), "d0 f8", "sar al,1"},
		{"ror mem cl", 0, 0, I(INSN_ROT, OP_SIZE_4, ROT_ROR, FL).m(R_BP, 8).m(R_BP, 8).r(R_CX), "d3 4d 08",
		 "ror DWORD PTR [ebp+0x8],cl"},
		{"rol word imm", 0, 0, I(INSN_ROT_NARROW, OP_SIZE_2, ROT_ROL, FL).r(R_AX).r(R_AX).imm(3), "66 c1 c0 03",
		 "rol ax,0x3"},
		{"rcr byte cl", 0, 0, I(INSN_ROT_NARROW, OP_SIZE_1, ROT_RCR, FC).r(R_BX).r(R_BX).r(R_CX), "d2 db", "rcr bl,cl"},
		{"shld cl", 0, 0, I(INSN_SHD, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_AX).r(R_DX).r(R_CX), "0f a5 d0",
		 "shld eax,edx,cl"},
		{"shrd imm", 0, 0, I(INSN_SHD, OP_SIZE_4, ROT_SHR, FL).r(R_AX).r(R_AX).r(R_DX).imm(4), "0f ac d0 04",
		 "shrd eax,edx,0x4"},
		// Bit tests.
		{"bt reg", 0, 0, I(INSN_BT, OP_SIZE_4, 0, FL).r(R_AX).r(R_CX), "0f a3 c8", "bt eax,ecx"},
		{"bt word", 0, 0, I(INSN_BT, OP_SIZE_2, 0, FL).r(R_AX).r(R_CX), "66 0f a3 c8", "bt ax,cx"},
		{"bt mem imm", 0, 0, I(INSN_BT, OP_SIZE_4, 0, FL).m(R_BP, 4).imm(3), "0f ba 65 04 03",
		 "bt DWORD PTR [ebp+0x4],0x3"},
		{"bts", 0, 0, I(INSN_BTX, OP_SIZE_4, BTX_BTS, FL).r(R_CX).r(R_CX).r(R_DX), "0f ab d1", "bts ecx,edx"},
		{"btr imm", 0, 0, I(INSN_BTX, OP_SIZE_4, BTX_BTR, FL).r(R_AX).r(R_AX).imm(5), "0f ba f0 05", "btr eax,0x5"},
		{"btc", 0, 0, I(INSN_BTX, OP_SIZE_4, BTX_BTC, FL).r(R_AX).r(R_AX).r(R_BX), "0f bb d8", "btc eax,ebx"},
		// Widening multiply and divide, sign extension of the accumulator.
		{"mul", 0, 0, I(INSN_MUL_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_AX).r(R_CX), "f7 e1", "mul ecx"},
		{"imul wide", 0, 0, I(INSN_MUL_L, OP_SIZE_4, 1, FL).r(R_AX).r(R_DX).r(R_AX).m(R_BP, 8), "f7 6d 08",
		 "imul DWORD PTR [ebp+0x8]"},
		{"mul byte", 0, 0, I(INSN_MUL_L, OP_SIZE_1, 0, FL).r(R_AX).r(R_AX).r(R_AX).r(R_CX), "f6 e1", "mul cl"},
		{"div", 0, 0, I(INSN_DIV_L, OP_SIZE_4, 0).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_CX), "f7 f1", "div ecx"},
		{"idiv mem", 0, 0, I(INSN_DIV_L, OP_SIZE_4, 1).r(R_AX).r(R_DX).r(R_AX).r(R_DX).m(R_BP, 8), "f7 7d 08",
		 "idiv DWORD PTR [ebp+0x8]"},
		{"idiv word", 0, 0, I(INSN_DIV_L, OP_SIZE_2, 1).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_BX), "66 f7 fb",
		 "idiv bx"},
		{"cwde", 0, 0, I(INSN_CBW, OP_SIZE_4).r(R_AX).r(R_AX), "98", "cwde"},
		{"cbw", 0, 0, I(INSN_CBW_NARROW, OP_SIZE_2).r(R_AX).r(R_AX), "66 98", "cbw"},
		{"cdq", 0, 0, I(INSN_CWD, OP_SIZE_4).r(R_DX).r(R_AX), "99", "cdq"},
		{"cwd", 0, 0, I(INSN_CWD_NARROW, OP_SIZE_2).r(R_DX).r(R_AX).r(R_DX), "66 99", "cwd"},
		// Conditional set and move.
		{"sete", 0, 0, I(INSN_SET_COND, OP_SIZE_1, COND_E).r(R_AX), "0f 94 c0", "sete al"},
		{"setl mem", 0, 0, I(INSN_SET_COND, OP_SIZE_1, COND_L).m(R_BP, 4), "0f 9c 45 04", "setl BYTE PTR [ebp+0x4]"},
		{"setne narrow", 0, 0, I(INSN_SET_COND_NARROW, OP_SIZE_1, COND_NE).r(R_BX).r(R_BX), "0f 95 c3", "setne bl"},
		{"setp float condition", 0, 0, I(INSN_SET_COND, OP_SIZE_1, COND_FP | COND_P).r(R_CX), "0f 9a c1", "setp cl"},
		{"cmovl", 0, 0, I(INSN_CMOV, OP_SIZE_4, COND_L).r(R_AX).r(R_AX).r(R_CX), "0f 4c c1", "cmovl eax,ecx"},
		{"cmovg word", 0, 0, I(INSN_CMOV_ALT, OP_SIZE_2, COND_G).r(R_AX).r(R_AX).r(R_CX), "66 0f 4f c1",
		 "cmovg ax,cx"},
		{"cmove mem", 0, 0, I(INSN_CMOV, OP_SIZE_4, COND_E).r(R_DX).r(R_DX).m(R_BP, 8), "0f 44 55 08",
		 "cmove edx,DWORD PTR [ebp+0x8]"},
		// Stack, block copy and fill, control flow.
		{"push reg", 0, 0, I(INSN_PUSH).r(R_BX), "53", "push ebx"},
		{"push imm8", 0, 0, I(INSN_PUSH).imm(-5), "6a fb", "push 0xfffffffb"},
		{"push imm32", 0, 0, I(INSN_PUSH).imm(1000), "68 e8 03 00 00", "push 0x3e8"},
		{"push mem", 0, 0, I(INSN_PUSH).m(R_BP, 8), "ff 75 08", "push DWORD PTR [ebp+0x8]"},
		{"pop reg", 0, 0, I(INSN_POP).r(R_SI), "5e", "pop esi"},
		{"pop mem", 0, 0, I(INSN_POP).m(R_AX), "8f 00", "pop DWORD PTR [eax]"},
		{"rep movsb", 0, 0, I(INSN_MEMCPY, 0).post(R_DI).post(R_SI).r(R_CX), "f3 a4",
		 "rep movs BYTE PTR es:[edi],BYTE PTR ds:[esi]"},
		{"rep stosb", 0, 0, I(INSN_MEMSET, 0).post(R_DI).r(R_CX).r(R_AX), "f3 aa", "rep stos BYTE PTR es:[edi],al"},
		{"nop ret", 0, 0, I(INSN_NOP, 0).i(INSN_RET, 0), "90 c3", "nop; ret"},
		{"skip", 0, 0, I(INSN_SKIP).r(R_AX).imm(0).imm(10).i(INSN_NOP, 0), "90", "nop"},
		{"call indirect", 0, 0, I(INSN_CALL_INDIRECT).m(R_AX, 8), "ff 50 08", "call DWORD PTR [eax+0x8]"},
		{"jmp indirect", 0, 0, I(INSN_JMP_INDIRECT, OP_SIZE_4, 5).r(R_AX), "ff e0", "jmp eax"},
		{"vzeroupper", 0, 0, I(INSN_VZEROUPPER), "c5 f8 77", "vzeroupper"},
		{"label", 0, 0, S().label(1).i(INSN_NOP, 0).label(2), "90", "nop"},
		{"jmp short", 0, 0, S().jmp(1).i(INSN_NOP, 0).label(1), "eb 01 90", "jmp 0x3; nop"},
		{"jmp near", 0, 0, S().jmp(1, JMP_NEAR).label(1), "e9 00 00 00 00", "jmp 0x5"},
		{"jcc short back", 0, 0, S().label(1).jcc(COND_NE, 1), "75 fe", "jne 0x0"},
		{"jcc near", 0, 0, S().jcc(COND_LE, 1, JMP_NEAR).i(INSN_NOP, 0).label(1), "0f 8e 01 00 00 00 90",
		 "jle 0x7; nop"},
		{"jcc float condition", 0, 0, S().label(1).jcc(COND_FP | COND_A, 1), "77 fe", "ja 0x0"},
		// SSE and AVX arithmetic.
		{"addss", 0, AVX, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(3)).r(X(3)).m(R_BP, 8), "f3 0f 58 5d 08",
		 "addss xmm3,DWORD PTR [ebp+0x8]"},
		{"vaddss", AVX, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(3)).r(X(3)).m(R_BP, 8), "c5 e2 58 5d 08",
		 "vaddss xmm3,xmm3,DWORD PTR [ebp+0x8]"},
		{"vaddss three operands", AVX, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(0)).r(X(1)).r(X(2)),
		 "c5 f2 58 c2", "vaddss xmm0,xmm1,xmm2"},
		{"vaddss evex", VL, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "62 f1 76 08 58 4b 40", "{evex} vaddss xmm1,xmm1,DWORD PTR [ebx+0x100]"},
		{"vaddss evex odd offset", VL, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 0x102),
		 "c5 f2 58 8b 02 01 00 00", "vaddss xmm1,xmm1,DWORD PTR [ebx+0x102]"},
		{"vaddss evex out of range", VL, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 0x200),
		 "c5 f2 58 8b 00 02 00 00", "vaddss xmm1,xmm1,DWORD PTR [ebx+0x200]"},
		{"vaddss evex negative", VL, 0, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_ADD).r(X(1)).r(X(1)).bi(R_BX, R_SI, 2, -512),
		 "62 f1 76 08 58 4c b3 80", "{evex} vaddss xmm1,xmm1,DWORD PTR [ebx+esi*4-0x200]"},
		{"subss", 0, AVX, I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_SUB).r(X(0)).r(X(0)).r(X(1)), "f3 0f 5c c1",
		 "subss xmm0,xmm1"},
		{"mulsd", 0, AVX, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MUL).r(X(1)).r(X(1)).r(X(2)), "f2 0f 59 ca",
		 "mulsd xmm1,xmm2"},
		{"vmulsd", AVX, 0, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MUL).r(X(1)).r(X(1)).r(X(2)), "c5 f3 59 ca",
		 "vmulsd xmm1,xmm1,xmm2"},
		{"vmulsd evex", VL, 0, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MUL).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "62 f1 f7 08 59 4b 20", "{evex} vmulsd xmm1,xmm1,QWORD PTR [ebx+0x100]"},
		{"divsd", 0, AVX, I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_DIV).r(X(4)).r(X(4)).m(R_SP, 16), "f2 0f 5e 64 24 10",
		 "divsd xmm4,QWORD PTR [esp+0x10]"},
		{"minss maxsd", 0, AVX,
		 I(INSN_SSE_ALU, OP_SIZE_4, FP_ALU_MIN).r(X(0)).r(X(0)).r(X(1)).i(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_MAX)
			 .r(X(0)).r(X(0)).r(X(1)),
		 "f3 0f 5d c1 f2 0f 5f c1", "minss xmm0,xmm1; maxsd xmm0,xmm1"},
		{"sqrtsd", 0, AVX, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_SQRT).r(X(1)).r(X(2)), "f2 0f 51 ca",
		 "sqrtsd xmm1,xmm2"},
		{"vsqrtsd", AVX, 0, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_SQRT).r(X(1)).r(X(2)), "c5 eb 51 ca",
		 "vsqrtsd xmm1,xmm2,xmm2"},
		{"roundss floor", F(sse41), AVX, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_FLOOR).r(X(1)).r(X(2)),
		 "66 0f 3a 0a ca 01", "roundss xmm1,xmm2,0x1"},
		{"vroundsd trunc", AVX, 0, I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_TRUNC).r(X(1)).m(R_BP, 8),
		 "c4 e3 71 0b 4d 08 03", "vroundsd xmm1,xmm1,QWORD PTR [ebp+0x8],0x3"},
		{"ucomiss", 0, AVX, I(INSN_SSE_CMP, OP_SIZE_4, 0, FL).r(X(0)).r(X(1)), "0f 2e c1", "ucomiss xmm0,xmm1"},
		{"ucomisd", 0, AVX, I(INSN_SSE_CMP, OP_SIZE_8, 0, FL).r(X(0)).m(R_BP, 8), "66 0f 2e 45 08",
		 "ucomisd xmm0,QWORD PTR [ebp+0x8]"},
		{"vucomisd", AVX, 0, I(INSN_SSE_CMP, OP_SIZE_8, 0, FL).r(X(0)).r(X(1)), "c5 f9 2e c1", "vucomisd xmm0,xmm1"},
		{"cmpeqss", 0, AVX, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_E).r(X(1)).r(X(1)).m(R_BP, 8),
		 "f3 0f c2 4d 08 00", "cmpeqss xmm1,DWORD PTR [ebp+0x8]"},
		{"cmpltsd", 0, AVX, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_B).r(X(1)).r(X(1)).r(X(2)),
		 "f2 0f c2 ca 01", "cmpltsd xmm1,xmm2"},
		{"cmp predicates", 0, AVX,
		 I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_AE).r(X(1)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_NE).r(X(1)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_BE).r(X(1)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_A).r(X(1)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_P).r(X(1)).r(X(1)).r(X(2))
			 .i(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_NP).r(X(1)).r(X(1)).r(X(2)),
		 "f3 0f c2 ca 05 f3 0f c2 ca 04 f3 0f c2 ca 02 f3 0f c2 ca 06 f3 0f c2 ca 03 f3 0f c2 ca 07",
		 "cmpnltss xmm1,xmm2; cmpneqss xmm1,xmm2; cmpless xmm1,xmm2; cmpnless xmm1,xmm2; cmpunordss xmm1,xmm2; "
		 "cmpordss xmm1,xmm2"},
		{"vcmpeqss", AVX, 0, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_E).r(X(0)).r(X(1)).m(R_BP, 8),
		 "c5 f2 c2 45 08 00", "vcmpeqss xmm0,xmm1,DWORD PTR [ebp+0x8]"},
		{"vcmpeqss never evex", VL, 0,
		 I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_E).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "c5 f2 c2 8b 00 01 00 00 00", "vcmpeqss xmm1,xmm1,DWORD PTR [ebx+0x100]"},
		{"vcmpss into mask", 0, 0, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_B).r(K(1)).r(X(1)).r(X(2)),
		 "62 f1 76 08 c2 ca 01", "vcmpltss k1,xmm1,xmm2"},
		{"vcmpsd into mask", 0, 0, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_E).r(K(2)).r(X(1)).m(R_BP, 16),
		 "62 f1 f7 08 c2 55 02 00", "vcmpeqsd k2,xmm1,QWORD PTR [ebp+0x10]"},
		{"vfmadd231ss", AVX, 0, I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FMADD).r(X(0)).r(X(1)).r(X(2)).r(X(0)),
		 "c4 e2 69 b9 c1", "vfmadd231ss xmm0,xmm2,xmm1"},
		{"vfmadd213sd", AVX, 0,
		 I(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FMADD).r(X(1)).r(X(1)).r(X(2)).m(R_BP, 8), "c4 e2 e9 a9 4d 08",
		 "vfmadd213sd xmm1,xmm2,QWORD PTR [ebp+0x8]"},
		{"vfmadd132ss", AVX, 0, I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FMADD).r(X(1)).r(X(1)).r(X(2)).r(X(3)),
		 "c4 e2 61 99 ca", "vfmadd132ss xmm1,xmm3,xmm2"},
		{"vfmsub132 dst src2", AVX, 0, I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FMSUB).r(X(2)).r(X(1)).r(X(2)).r(X(3)),
		 "c4 e2 61 9b d1", "vfmsub132ss xmm2,xmm3,xmm1"},
		{"vfnmadd213 dst src2", AVX, 0,
		 I(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FNMADD).r(X(2)).r(X(1)).r(X(2)).m(R_BX, 0), "c4 e2 f1 ad 13",
		 "vfnmadd213sd xmm2,xmm1,QWORD PTR [ebx]"},
		{"vfnmsub231 memory src2", AVX, 0,
		 I(INSN_AVX_ALU3, OP_SIZE_4, FP_ALU3_FNMSUB).r(X(3)).r(X(1)).m(R_BX, 4).r(X(3)), "c4 e2 71 bf 5b 04",
		 "vfnmsub231ss xmm3,xmm1,DWORD PTR [ebx+0x4]"},
		{"cvttss2si", 0, AVX, I(INSN_SSE_TO_INT32, OP_SIZE_4).r(R_AX).r(X(1)), "f3 0f 2c c1", "cvttss2si eax,xmm1"},
		{"vcvttsd2si", AVX, 0, I(INSN_SSE_TO_INT32, OP_SIZE_8).r(R_AX).m(R_BP, 8), "c5 fb 2c 45 08",
		 "vcvttsd2si eax,QWORD PTR [ebp+0x8]"},
		{"cvtsi2sd", 0, AVX, I(INSN_SSE_FROM_INT32, OP_SIZE_8).r(X(1)).r(R_AX), "f2 0f 2a c8", "cvtsi2sd xmm1,eax"},
		{"vcvtsi2sd", AVX, 0, I(INSN_SSE_FROM_INT32, OP_SIZE_8).r(X(1)).r(R_AX), "c5 f3 2a c8",
		 "vcvtsi2sd xmm1,xmm1,eax"},
		{"vcvtsi2ss mem", AVX, 0, I(INSN_SSE_FROM_INT32, OP_SIZE_4).r(X(0)).m(R_BP, 8), "c5 fa 2a 45 08",
		 "vcvtsi2ss xmm0,xmm0,DWORD PTR [ebp+0x8]"},
		{"cvtss2sd", 0, AVX, I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_8).r(X(1)).r(X(2)), "f3 0f 5a ca",
		 "cvtss2sd xmm1,xmm2"},
		{"vcvtsd2ss", AVX, 0, I(INSN_SSE_CVT, OP_SIZE_8, OP_SIZE_4).r(X(1)).r(X(2)), "c5 eb 5a ca",
		 "vcvtsd2ss xmm1,xmm2,xmm2"},
		{"vcvtph2ps", AVX, 0, I(INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4).r(X(1)).r(X(2)), "c4 e2 79 13 ca",
		 "vcvtph2ps xmm1,xmm2"},
		{"vcvtps2ph", AVX, 0, I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2).r(X(2)).r(X(1)), "c4 e3 79 1d ca 04",
		 "vcvtps2ph xmm2,xmm1,0x4"},
		{"blendvps", F(sse41), AVX, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(1)).r(X(0)).r(X(2)), "66 0f 38 14 ca",
		 "blendvps xmm1,xmm2,xmm0"},
		{"blendvpd", F(sse41), AVX, I(INSN_SSE_BLEND, OP_SIZE_8).r(X(1)).r(X(1)).r(X(0)).m(R_BX, 0x100),
		 "66 0f 38 15 8b 00 01 00 00", "blendvpd xmm1,XMMWORD PTR [ebx+0x100],xmm0"},
		{"vblendvps", AVX, 0, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(3)).r(X(4)).r(X(2)), "c4 e3 61 4a ca 40",
		 "vblendvps xmm1,xmm3,xmm2,xmm4"},
		{"vblendvpd never evex", VL, 0, I(INSN_SSE_BLEND, OP_SIZE_8).r(X(1)).r(X(3)).r(X(4)).m(R_BX, 0x100),
		 "c4 e3 61 4b 8b 00 01 00 00 40", "vblendvpd xmm1,xmm3,XMMWORD PTR [ebx+0x100],xmm4"},
		{"vblendmps", 0, 0, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(3)).r(K(1)).r(X(2)), "62 f2 65 09 65 ca",
		 "vblendmps xmm1{k1},xmm3,xmm2"},
		{"vblendmpd", 0, 0, I(INSN_SSE_BLEND, OP_SIZE_8).r(X(1)).r(X(3)).r(K(2)).m(R_BX, 0x100),
		 "62 f2 e5 0a 65 4b 10", "vblendmpd xmm1{k2},xmm3,XMMWORD PTR [ebx+0x100]"},
		{"xorps", 0, AVX, I(INSN_ALU, OP_SIZE_16, ALU_XOR).r(X(1)).r(X(1)).r(X(2)), "0f 57 ca", "xorps xmm1,xmm2"},
		{"andps andnps orps", 0, AVX,
		 I(INSN_ALU, OP_SIZE_16, ALU_AND).r(X(1)).r(X(1)).r(X(2)).i(INSN_ALU, OP_SIZE_16, ALU_ANDN)
			 .r(X(1)).r(X(1)).r(X(2)).i(INSN_ALU, OP_SIZE_16, ALU_OR).r(X(1)).r(X(1)).m(R_BP, 16),
		 "0f 54 ca 0f 55 ca 0f 56 4d 10", "andps xmm1,xmm2; andnps xmm1,xmm2; orps xmm1,XMMWORD PTR [ebp+0x10]"},
		{"vxorps never evex", VL, 0, I(INSN_ALU, OP_SIZE_16, ALU_XOR).r(X(1)).r(X(1)).m(R_BX, 0x100),
		 "c5 f0 57 8b 00 01 00 00", "vxorps xmm1,xmm1,XMMWORD PTR [ebx+0x100]"},
		// Half precision (EVEX maps 5 and 6).
		{"vaddsh", FP16, 0, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(1)).r(X(2)), "62 f5 76 08 58 ca",
		 "vaddsh xmm1,xmm1,xmm2"},
		{"vaddsh disp8 scaled", FP16, 0, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 6),
		 "62 f5 76 08 58 4b 03", "vaddsh xmm1,xmm1,WORD PTR [ebx+0x6]"},
		{"vaddsh odd disp", FP16, 0, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BX, 5),
		 "62 f5 76 08 58 8b 05 00 00 00", "vaddsh xmm1,xmm1,WORD PTR [ebx+0x5]"},
		{"vaddsh ebp zero", FP16, 0, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(1)).m(R_BP, 0),
		 "62 f5 76 08 58 4d 00", "vaddsh xmm1,xmm1,WORD PTR [ebp+0x0]"},
		{"vaddsh absolute", FP16, 0, I(INSN_SSE_ALU, OP_SIZE_2, FP_ALU_ADD).r(X(1)).r(X(1)).abs(0x40),
		 "62 f5 76 08 58 0c 25 40 00 00 00", "vaddsh xmm1,xmm1,WORD PTR [eiz*1+0x40]"},
		{"vsqrtsh", FP16, 0, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_SQRT).r(X(1)).r(X(2)), "62 f5 6e 08 51 ca",
		 "vsqrtsh xmm1,xmm2,xmm2"},
		{"vrndscalesh", FP16, 0, I(INSN_SSE_ALU1, OP_SIZE_2, FP_ALU1_CEIL).r(X(1)).r(X(2)), "62 f3 6c 08 0a ca 02",
		 "vrndscalesh xmm1,xmm2,xmm2,0x2"},
		{"vucomish", FP16, 0, I(INSN_SSE_CMP, OP_SIZE_2, 0, FL).r(X(0)).r(X(1)), "62 f5 7c 08 2e c1",
		 "vucomish xmm0,xmm1"},
		{"vfmadd132sh", FP16, 0, I(INSN_AVX_ALU3, OP_SIZE_2, FP_ALU3_FMADD).r(X(1)).r(X(1)).r(X(2)).r(X(3)),
		 "62 f6 65 08 99 ca", "vfmadd132sh xmm1,xmm3,xmm2"},
		{"vcvttsh2si", FP16, 0, I(INSN_SSE_TO_INT32, OP_SIZE_2).r(R_AX).r(X(1)), "62 f5 7e 08 2c c1",
		 "vcvttsh2si eax,xmm1"},
		{"vcvtsi2sh", FP16, 0, I(INSN_SSE_FROM_INT32, OP_SIZE_2).r(X(1)).m(R_BX, 8), "62 f5 76 08 2a 4b 02",
		 "vcvtsi2sh xmm1,xmm1,DWORD PTR [ebx+0x8]"},
		// x87.
		{"fld st1", 0, 0, I(INSN_X87_FLD, OP_SIZE_10).r(ST(1)), "d9 c1", "fld st(1)"},
		{"fld m32 m64 m80", 0, 0,
		 I(INSN_X87_FLD, OP_SIZE_4).m(R_BP, 8).i(INSN_X87_FLD, OP_SIZE_8).m(R_BP, 8).i(INSN_X87_FLD, OP_SIZE_10)
			 .m(R_BP, 16),
		 "d9 45 08 dd 45 08 db 6d 10",
		 "fld DWORD PTR [ebp+0x8]; fld QWORD PTR [ebp+0x8]; fld TBYTE PTR [ebp+0x10]"},
		{"fild", 0, 0,
		 I(INSN_X87_FILD, OP_SIZE_2).m(R_BX).i(INSN_X87_FILD, OP_SIZE_4).m(R_BX).i(INSN_X87_FILD, OP_SIZE_8)
			 .m(R_BX),
		 "df 03 db 03 df 2b", "fild WORD PTR [ebx]; fild DWORD PTR [ebx]; fild QWORD PTR [ebx]"},
		{"fld constants", 0, 0,
		 I(INSN_X87_FLD_CONST, 0, 0).i(INSN_X87_FLD_CONST, 0, 1).i(INSN_X87_FLD_CONST, 0, 2)
			 .i(INSN_X87_FLD_CONST, 0, 3).i(INSN_X87_FLD_CONST, 0, 4).i(INSN_X87_FLD_CONST, 0, 5)
			 .i(INSN_X87_FLD_CONST, 0, 6),
		 "d9 e8 d9 e9 d9 ea d9 eb d9 ec d9 ed d9 ee", "fld1; fldl2t; fldl2e; fldpi; fldlg2; fldln2; fldz"},
		{"fst", 0, 0,
		 I(INSN_X87_FST, OP_SIZE_4).m(R_BP, 8).i(INSN_X87_FST, OP_SIZE_8).m(R_BP, 8).i(INSN_X87_FST, OP_SIZE_4)
			 .r(ST(2)),
		 "d9 55 08 dd 55 08 dd d2", "fst DWORD PTR [ebp+0x8]; fst QWORD PTR [ebp+0x8]; fst st(2)"},
		{"fstp", 0, 0,
		 I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, 16).i(INSN_X87_FSTP, OP_SIZE_10).r(ST(1)).i(INSN_X87_FSTP, OP_SIZE_4)
			 .m(R_BP, 8).i(INSN_X87_FSTP, OP_SIZE_8).m(R_BP, 8),
		 "db 7d 10 dd d9 d9 5d 08 dd 5d 08",
		 "fstp TBYTE PTR [ebp+0x10]; fstp st(1); fstp DWORD PTR [ebp+0x8]; fstp QWORD PTR [ebp+0x8]"},
		{"fist fistp", 0, 0,
		 I(INSN_X87_FIST, OP_SIZE_2).m(R_BX).i(INSN_X87_FIST, OP_SIZE_4).m(R_BX).i(INSN_X87_FISTP, OP_SIZE_2)
			 .m(R_BX).i(INSN_X87_FISTP, OP_SIZE_4).m(R_BX).i(INSN_X87_FISTP, OP_SIZE_8).m(R_BX),
		 "df 13 db 13 df 1b db 1b df 3b",
		 "fist WORD PTR [ebx]; fist DWORD PTR [ebx]; fistp WORD PTR [ebx]; fistp DWORD PTR [ebx]; "
		 "fistp QWORD PTR [ebx]"},
		{"fisttp", 0, 0,
		 I(INSN_X87_FISTTP, OP_SIZE_2).m(R_BX).i(INSN_X87_FISTTP, OP_SIZE_4).m(R_BX).i(INSN_X87_FISTTP, OP_SIZE_8)
			 .m(R_BX),
		 "df 0b db 0b dd 0b", "fisttp WORD PTR [ebx]; fisttp DWORD PTR [ebx]; fisttp QWORD PTR [ebx]"},
		{"fxch", 0, 0, I(INSN_X87_FXCH).r(ST(3)), "d9 cb", "fxch st(3)"},
		{"fcom", 0, 0,
		 I(INSN_X87_FCOM, OP_SIZE_10).r(ST(1)).i(INSN_X87_FCOMP, OP_SIZE_4).r(ST(1)).i(INSN_X87_FCOM, OP_SIZE_4)
			 .m(R_BX).i(INSN_X87_FCOMP, OP_SIZE_8).m(R_BX).i(INSN_X87_FCOMPP),
		 "d8 d1 d8 d9 d8 13 dc 1b de d9",
		 "fcom st(1); fcomp st(1); fcom DWORD PTR [ebx]; fcomp QWORD PTR [ebx]; fcompp"},
		{"fcomi", 0, 0, I(INSN_X87_FCOMI).r(ST(1)).i(INSN_X87_FCOMIP).r(ST(2)), "db f1 df f2",
		 "fcomi st,st(1); fcomip st,st(2)"},
		{"x87 alu registers", 0, 0,
		 I(INSN_X87_ALU, OP_SIZE_10, X87_ALU_SUB).r(ST(2)).i(INSN_X87_ALU_REVERSED, OP_SIZE_10, X87_ALU_SUB).r(ST(2))
			 .i(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_SUB).r(ST(1)).i(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_DIVR).r(ST(1))
			 .i(INSN_X87_ALU, OP_SIZE_10, X87_ALU_ADD).r(ST(3)).i(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_MUL).r(ST(1)),
		 "d8 e2 dc e2 de e1 de f9 d8 c3 de c9",
		 "fsub st,st(2); fsubr st(2),st; fsubrp st(1),st; fdivp st(1),st; fadd st,st(3); fmulp st(1),st"},
		{"x87 alu memory", 0, 0,
		 I(INSN_X87_ALU, OP_SIZE_8, X87_ALU_ADD).m(R_BP, 8).i(INSN_X87_ALU, OP_SIZE_4, X87_ALU_MUL).m(R_BX)
			 .i(INSN_X87_ALU, OP_SIZE_8, X87_ALU_DIV).m(R_BX).i(INSN_X87_ALU, OP_SIZE_4, X87_ALU_SUBR).m(R_BX),
		 "dc 45 08 d8 0b dc 33 d8 2b",
		 "fadd QWORD PTR [ebp+0x8]; fmul DWORD PTR [ebx]; fdiv QWORD PTR [ebx]; fsubr DWORD PTR [ebx]"},
		{"x87 fixed", 0, 0,
		 I(INSN_X87_FCHS).i(INSN_X87_FSQRT).i(INSN_X87_FRNDINT).i(INSN_X87_FNSTSW).r(R_AX).r(R_AX)
			 .i(INSN_X87_FLDCW).m(R_SP, 4),
		 "d9 e0 d9 fa d9 fc df e0 d9 6c 24 04", "fchs; fsqrt; frndint; fnstsw ax; fldcw WORD PTR [esp+0x4]"},
	};
	// The static outlives the call and is const, so callers may keep the reference, and pointers
	// to its elements, for as long as the tests run. The objdump test does so when it stores &bc.
	return c;
}

// Encodes one case as if the CPU had exactly the given features. The caller has to choose a word
// that the case accepts, since nothing here looks at need or deny, and has to reset
// cpu_feature_flags when finished.
std::vector<uint8_t> encode_case(const byte_case &bc, uint32_t features)
{
	// Assigns the whole word and does not merge bits into it, so neither the features of the
	// machine running the test nor those of the previous case can influence the bytes. It has to
	// come before assemble, whose choice of encoding depends on it.
	cpu_feature_flags = features;
	assembled a = assemble(bc.stream.b);
	// An EXPECT, because the fatal ASSERT macros expand to a plain return and do not compile in a
	// function that returns a value. After a failure the code is still returned, so the caller's
	// comparison normally reports the same case a second time, with the bytes that were produced.
	EXPECT_TRUE(a.ok) << bc.name;
	return a.code;
}

// Runs the full product of cases and accepted feature words. One set of expected bytes per case
// must hold under all of its words, which also proves that features outside need and deny do not
// change the encoding.
TEST(EncoderBytes, EveryCaseUnderItsFeatureWords)
{
	for (const byte_case &bc : cases()) {
		// Counts the words this case accepted. It starts again for each case, so one case cannot
		// cover for another that never ran.
		unsigned runs = 0;
		for (uint32_t w : feature_words) {
			// Skips a word that lacks a needed bit or has a denied one. "vpinsrw half load" needs
			// AVX and denies FP16: a word without avx is skipped by the first half, a word with
			// both avx and fp16 by the second, since there the load becomes vmovsh. With need 0
			// the first half compares 0 with 0 and skips nothing. The inner parentheses are
			// required, because != binds tighter than & in C++.
			if ((w & bc.need) != bc.need || (w & bc.deny))
				continue;
			runs++;
			// The unqualified hex is the helper that turns bytes into text, while std::hex is the
			// stream manipulator that prints the feature word in base 16 if the comparison fails.
			// The manipulator acts on this one failure message only.
			EXPECT_EQ(hex(encode_case(bc, w)), bc.bytes) << bc.name << " with features " << std::hex << w;
		}
		// Without this check, a case whose need and deny match no feature word would pass without
		// ever being encoded. It also matters to the objdump test, which leaves such a case out of
		// its blob and relies on this test to report it.
		EXPECT_GT(runs, 0u) << bc.name << " runs under no feature word";
	}
	// The flags still hold the last accepted word here. Clearing them keeps a later test in the
	// same process from encoding under leftover features.
	cpu_feature_flags = 0;
}

// Turns each run of whitespace into one space and drops it at both ends, so objdump's column
// padding and the newline kept by fgets do not reach the comparison. For example "mov
// eax,0x5\n" becomes "mov eax,0x5". Input made up of whitespace alone gives an empty string, which
// disassemble takes to mean that the line holds no instruction.
std::string normalize(const std::string &s)
{
	std::string o;
	// Remembers that whitespace was seen but not yet written. The space is written only once
	// another visible character follows, so trailing whitespace disappears without any trimming at
	// the end.
	bool space = false;
	for (char ch : s) {
		// The cast is needed because isspace is defined only for EOF and values that fit unsigned
		// char; a plain char may be signed and negative.
		if (isspace((unsigned char)ch)) {
			space = true;
			continue;
		}
		// The test for empty output is what drops leading whitespace: a space may separate two
		// characters but never come first.
		if (space && !o.empty())
			o += ' ';
		space = false;
		o += ch;
	}
	return o;
}

// One instruction as objdump printed it. The text is already normalized and never empty, since
// disassemble discards entries without text.
struct objdump_line {
	// Offset of the instruction's first byte in the code passed to disassemble. It can be compared
	// directly with blob offsets because objdump numbers a raw binary file from 0.
	unsigned address;
	std::string text;
};

// objdump's reading of the bytes: one entry per instruction.
std::vector<objdump_line> disassemble(const std::vector<uint8_t> &code)
{
	// Entries come out in rising address order, as objdump prints them. If the temporary file, the
	// write or the launch of objdump fails, the list stays empty and no error is raised here, so
	// the caller has to treat an empty list as a failure.
	std::vector<objdump_line> out;
	// A writable array and not a pointer to a literal, because mkstemp replaces the six X
	// characters in place. Afterwards it holds the real file name, which the command line and the
	// unlink below both use.
	char path[] = "/tmp/vesk-encoder-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return out;
	// A short write counts as a failure just like an error does, since objdump would otherwise
	// decode a truncated blob and blame cases that are correct. The cast keeps the comparison
	// signed, so a result of -1 cannot be converted into a large unsigned number.
	bool written = write(fd, code.data(), code.size()) == (ssize_t)code.size();
	close(fd);
	// The input has no headers, so the format and machine must be given. The i386 mode matters for
	// decoding: the byte 40 is inc eax there but a prefix in 64-bit mode. -D is needed because
	// objdump presents raw input as a data section, which -d would skip. Error output is merged
	// into the pipe, where the parser ignores it unless it has the shape of an instruction line.
	std::string cmd = std::string("objdump -b binary -m i386 -M intel -D ") + path + " 2>&1";
	// Stays null when the write was incomplete or popen fails; the read loop and the pclose
	// further down both test for that.
	FILE *p = written ? popen(cmd.c_str(), "r") : nullptr;
	char buf[512];
	// Becomes true at the section heading. Until then the lines are objdump's banner with the file
	// name and format, which must not be taken for instructions.
	bool body = false;
	while (p && fgets(buf, sizeof buf, p)) {
		std::string line = buf;
		// Raw input appears as a single section named .data, whose heading looks like "00000000
		// <.data>:". The heading itself is not an instruction, hence the continue.
		if (line.find("<.data>:") != std::string::npos) {
			body = true;
			continue;
		}
		// "   0:\tb8 05 00 00 00       \tmov    eax,0x5"; continuation lines have no text.
		size_t t1 = line.find('\t');
		// The text starts after the second tab, and t2 is npos when either tab is missing. Long
		// instructions wrap: the nine bytes 65 66 89 0c 25 20 00 00 00 of "gs segment word store"
		// take two lines, and the second has an address and bytes but no second tab. Dropping it
		// loses nothing, since the first line already carries the start address and the whole
		// text.
		size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
		if (!body || t2 == std::string::npos)
			continue;
		std::string text = normalize(line.substr(t2 + 1));
		// The address is read from the start of the line: strtoul skips the leading blanks and
		// stops at the colon, so "  1f:" yields 31.
		if (!text.empty())
			out.push_back({(unsigned)strtoul(line.c_str(), nullptr, 16), text});
	}
	if (p)
		pclose(p);
	// Reached on each path once mkstemp has succeeded, also when the write failed, so no file is
	// left behind. pclose has already waited for objdump by then, so the file is not removed while
	// it is being read.
	unlink(path);
	return out;
}

// Jump targets are printed as absolute addresses: make them relative to the case.
std::string relative_target(const std::string &text, unsigned start)
{
	// Finds the operand of a direct jump, where the number follows the mnemonic directly. The
	// leading space in the pattern matters: in jmp DWORD PTR [eax+0x8] the 0x comes after a plus
	// sign and so does not match.
	size_t sp = text.find(" 0x");
	// Leaves everything but a plain jump untouched. "jmp eax" begins with j but has no number,
	// while "push 0x3e8" has a number but a different first letter. Only mnemonics beginning with
	// j are rewritten, so a direct call added to the table would keep an address that depends on
	// its place in the blob.
	if (text[0] != 'j' || sp == std::string::npos || text.find(',') != std::string::npos)
		return text;
	// sp points at the space, so the number begins one character later; base 16 accepts the 0x in
	// front of it.
	unsigned target = (unsigned)strtoul(text.c_str() + sp + 1, nullptr, 16);
	char b[32];
	// If "jmp short" (eb 01 90) lay at blob offset 0x40, objdump would print jmp 0x43: two bytes
	// of jump plus a displacement of 1. Subtracting the start gives 0x3, the value in the table
	// wherever the case ends up. The jump to itself in "jcc short back" gives 0x0. The subtraction
	// is unsigned, so a target before the start of the case would show up as a very large number.
	snprintf(b, sizeof b, " 0x%x", target - start);
	// The part kept from the text ends before the space, which is why the format string above
	// supplies one of its own.
	return text.substr(0, sp) + b;
}

// Matching bytes show only that the encoder agrees with the table; this test has an independent
// decoder confirm that the bytes mean the intended instruction. Everything goes through one
// objdump process, and the recorded offsets are then used to split its output back into cases.
TEST(EncoderBytes, ObjdumpReadsTheIntendedInstruction)
{
	// The shell returns a nonzero status if objdump cannot be run. GTEST_SKIP leaves the test at
	// once and marks it as skipped, so a machine without binutils still gets the byte comparison
	// of the other test.
	if (system("objdump --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "objdump not available";
	// All cases in one blob, each under its first feature word.
	std::vector<uint8_t> blob;
	// Pairs each encoded case with its offset in the blob, in rising order. The pointers stay
	// valid because they refer to the static table.
	std::vector<std::pair<const byte_case *, unsigned>> starts;
	for (const byte_case &bc : cases()) {
		// One word per case is enough, because the other test already proves that the bytes are
		// the same under all accepted words. A case that accepts none adds neither bytes nor an
		// entry here.
		for (uint32_t w : feature_words) {
			if ((w & bc.need) != bc.need || (w & bc.deny))
				continue;
			std::vector<uint8_t> code = encode_case(bc, w);
			// The offset must be recorded before the bytes are appended, while the blob size is
			// still the start of this case. The first two cases are five bytes each, so the first
			// three starts are 0, 5 and 10.
			starts.push_back({&bc, (unsigned)blob.size()});
			blob.insert(blob.end(), code.begin(), code.end());
			// Stops at the first accepted word. Without it a case would enter the blob once for
			// each word, repeating the same bytes.
			break;
		}
	}
	// Encoding is finished at this point and the rest works on text alone, so the flags are
	// cleared before any of the checks below can end the test.
	cpu_feature_flags = 0;
	std::vector<objdump_line> lines = disassemble(blob);
	// Fatal on purpose: with no output at all, each case would fail for the same reason and bury
	// the real cause.
	ASSERT_FALSE(lines.empty());
	// Carries on from case to case and is never reset. Lines and starts both rise, so a single
	// forward pass assigns each line to its case.
	size_t l = 0;
	for (size_t k = 0; k < starts.size(); k++) {
		unsigned start = starts[k].second;
		// A case ends where the next one starts, and the last one ends with the blob. The bound is
		// exclusive: with starts 0 and 5, a line at address 5 belongs to the second case.
		unsigned end = k + 1 < starts.size() ? starts[k + 1].second : (unsigned)blob.size();
		std::string text;
		// An instruction that ran over from the previous case would show up
		// as a missing start here.
		EXPECT_TRUE(start == end || (l < lines.size() && lines[l].address == start)) << starts[k].first->name;
		// Collects the instructions that begin inside this case and leaves l at the first line of
		// the next one. An instruction that begins here but is longer than the case is still
		// counted here; it swallows the first bytes of the next case, whose start check then
		// fails. Decoding may stay out of step for a few cases after that, so the first failure
		// reported is the one to look into.
		for (; l < lines.size() && lines[l].address < end; l++) {
			if (lines[l].address < start)
				continue;
			// Builds the same "; " joining that the table uses, with no separator in front of the
			// first instruction: "jmp short" becomes "jmp 0x3; nop".
			if (!text.empty())
				text += "; ";
			// The start of the case is passed, not the address of the instruction, because the
			// targets in the table count from the first byte of the case even when the jump is not
			// its first instruction.
			text += relative_target(lines[l].text, start);
		}
		// Non-fatal, so one run lists all mismatching cases. A case that produced no bytes arrives
		// here with empty text and passes only if the table expects empty text as well.
		EXPECT_EQ(text, starts[k].first->disassembly) << starts[k].first->name;
	}
}

} // namespace
