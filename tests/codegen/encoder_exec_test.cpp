// Encoded insns run: small cdecl functions are encoded, mapped and called,
// once per feature word that the processor (or emulator) offers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "os/os.h"
#include "tests/codegen/encoder_support.h"

namespace {

#define X(n) R_XMM(n)
#define ST(n) R_ST(n)
// FC goes to both halves of a carry chain, because the second half reads the CF left by the first.
// A flags word of 0 in the tests below asks for an insn whose flag results nobody reads.
const unsigned FL = INSN_FLAGS_USED, FC = INSN_FLAGS_CARRY | INSN_FLAGS_USED;

// void f(const void *in, void *out): ESI = in, EDI = out; EAX, EBX, ECX and
// EDX are free in the body.
S function(const S &body)
{
	// Three pushes take 12 bytes and the return address 4, so the first argument sits at ESP+16
	// and the second at ESP+20. Another saved register here would move both offsets by 4. The pops
	// run in the reverse order of the pushes, so a body must leave ESP where it found it.
	S s;
	s.i(INSN_PUSH).r(R_BX).i(INSN_PUSH).r(R_SI).i(INSN_PUSH).r(R_DI);
	s.i(INSN_MOV).r(R_SI).m(R_SP, 16).i(INSN_MOV).r(R_DI).m(R_SP, 20);
	s.then(body);
	s.i(INSN_POP).r(R_DI).i(INSN_POP).r(R_SI).i(INSN_POP).r(R_BX).i(INSN_RET, 0);
	return s;
}

// Owns one executable mapping for the length of a scope: the constructor wraps the body in
// function(), assembles it and maps the bytes, and the destructor unmaps them. A copy would unmap
// the same address twice, so keep each object where it was built.
struct mapped {
	void *code = nullptr;
	size_t size = 0;
	explicit mapped(const S &body)
	{
		assembled a = assemble(function(body).b);
		EXPECT_TRUE(a.ok);
		size = a.code.size();
		void *block = mem_alloc_position(size, nullptr, file_line);
		memcpy(block, a.code.data(), size);
		// Calls and the later unmap use the address that os_code_map returns, which need not be
		// block. The size kept beside it must be the one given here.
		code = os_code_map(block, size, nullptr);
	}
	~mapped() { os_code_unmap(code, size); }
	void operator()(const void *in, void *out) const { reinterpret_cast<void (*)(const void *, void *)>(code)(in, out); }
};

// The feature words to run under: what the processor has, then with the
// wider extensions masked off one after the other.
std::vector<uint32_t> masks()
{
	// The last word also removes BMI2, SSE4.1, POPCNT and LZCNT, which the tests query through
	// cpu_test_feature before they emit such insns. Set the mask before building a body, since
	// both those queries and the choice of encoding depend on it.
	return {~0u, ~F_ANY_AVX512, ~F(avx), ~(F(avx) | F(bmi2) | F(sse41) | F(popcnt) | F(lzcnt))};
}

class EncoderExec : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		asm_init();
	}
	// A mask stays in force after the test that set it, and the loops over masks() end on the
	// narrowest word, so the full set is put back when the suite is done.
	static void TearDownTestSuite() { cpu_feature_set_mask(~0u); }
};

// Chosen around the places where results change character: 0x7f and 0x80 for byte sign extension,
// 0x7fffffff and 0x80000000 for signed overflow, 0xffffffff for carries, and 0 for the bit scans.
const uint32_t values[] = {0, 1, 2, 7, 0x7f, 0x80, 0xff, 0x1234, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff,
			   0x12345678, 0xdeadbeef};

TEST_F(EncoderExec, IntegerAlu)
{
	// The references work on uint32_t, so they wrap modulo 2^32 as the registers do. One imul
	// entry is enough, because the low 32 bits of a product are the same for signed and unsigned
	// factors.
	struct op {
		const char *name;
		unsigned code;
		uint32_t (*f)(uint32_t, uint32_t);
	} ops[] = {
		{"add", ALU_ADD, [](uint32_t a, uint32_t b) { return a + b; }},
		{"or", ALU_OR, [](uint32_t a, uint32_t b) { return a | b; }},
		{"and", ALU_AND, [](uint32_t a, uint32_t b) { return a & b; }},
		{"sub", ALU_SUB, [](uint32_t a, uint32_t b) { return a - b; }},
		{"xor", ALU_XOR, [](uint32_t a, uint32_t b) { return a ^ b; }},
		{"imul", ALU_MUL, [](uint32_t a, uint32_t b) { return a * b; }},
	};
	for (uint32_t mask : masks()) {
		cpu_feature_set_mask(mask);
		for (const op &o : ops) {
			// out[0]: register with memory, out[1]: register with register,
			// out[2]: memory with register (not for imul).
			S body;
			body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU, OP_SIZE_4, o.code, FL).r(R_AX).r(R_AX).m(R_SI, 4);
			body.i(INSN_MOV).m(R_DI).r(R_AX);
			// Both operands are loaded afresh since EAX now holds a result. ECX keeps b for the
			// memory form below as well.
			body.i(INSN_MOV).r(R_BX).m(R_SI).i(INSN_MOV).r(R_CX).m(R_SI, 4);
			body.i(INSN_ALU, OP_SIZE_4, o.code, FL).r(R_BX).r(R_BX).r(R_CX).i(INSN_MOV).m(R_DI, 4).r(R_BX);
			// IMUL has no form with a memory destination. For the other operations out[2] is first
			// filled with a, because the insn reads and writes that same word.
			if (o.code != ALU_MUL) {
				body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).m(R_DI, 8).r(R_AX);
				body.i(INSN_ALU, OP_SIZE_4, o.code, FL).m(R_DI, 8).m(R_DI, 8).r(R_CX);
			}
			mapped f(body);
			for (uint32_t a : values)
				for (uint32_t b : values) {
					uint32_t in[2] = {a, b}, out[3] = {0, 0, 0};
					f(in, out);
					uint32_t want = o.f(a, b);
					EXPECT_EQ(out[0], want) << o.name << " " << a << ", " << b;
					EXPECT_EQ(out[1], want) << o.name << " " << a << ", " << b;
					if (o.code != ALU_MUL) {
						EXPECT_EQ(out[2], want) << o.name << " " << a << ", " << b;
					}
				}
		}
	}
}

TEST_F(EncoderExec, IntegerAluImmediates)
{
	// 127 and -128 are the last values that fit a sign-extended byte immediate; 128 and -129 are
	// the first that need 32 bits. INT_MIN is written as a subtraction because 0x80000000 is an
	// unsigned literal, and negating it would give +2^31.
	const int64_t imms[] = {1, -1, 2, 100, 127, 128, -128, -129, 1000, 0x12345678, -0x7fffffff - 1};
	const unsigned codes[] = {ALU_ADD, ALU_SUB, ALU_AND, ALU_OR, ALU_XOR, ALU_MUL};
	for (int64_t v : imms)
		for (unsigned c : codes)
			for (unsigned flags : {0u, FL, FC}) {
				if (!flags && c != ALU_ADD)
					continue;
				// EAX (accumulator forms), ECX and a memory word.
				S body;
				body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_CX).m(R_SI).i(INSN_MOV).r(R_DX).m(R_SI);
				body.i(INSN_ALU, OP_SIZE_4, c, flags).r(R_AX).r(R_AX).imm(v);
				body.i(INSN_ALU, OP_SIZE_4, c, flags).r(R_CX).r(R_CX).imm(v);
				body.i(INSN_MOV).m(R_DI).r(R_AX).i(INSN_MOV).m(R_DI, 4).r(R_CX);
				// The third result is made in memory where the operation allows it. IMUL cannot
				// write memory, and neither can LEA, the usual flag-preserving add, so those cases
				// compute in EDX and store afterwards.
				if (c != ALU_MUL && flags)
					body.i(INSN_MOV).m(R_DI, 8).r(R_DX).i(INSN_ALU, OP_SIZE_4, c, flags).m(R_DI, 8).m(R_DI, 8).imm(v);
				else
					body.i(INSN_ALU, OP_SIZE_4, c, flags).r(R_DX).r(R_DX).imm(v).i(INSN_MOV).m(R_DI, 8).r(R_DX);
				mapped f(body);
				for (uint32_t a : values) {
					uint32_t in[1] = {a}, out[3] = {};
					f(in, out);
					// Truncation gives the pattern that the processor sees after sign extension:
					// -129 becomes 0xffffff7f.
					uint32_t b = (uint32_t)v;
					uint32_t want = c == ALU_ADD ? a + b : c == ALU_SUB ? a - b : c == ALU_AND ? a & b
						      : c == ALU_OR  ? a | b : c == ALU_XOR ? a ^ b : a * b;
					for (int k = 0; k < 3; k++)
						EXPECT_EQ(out[k], want) << "code " << c << " flags " << flags << " imm " << v << " a " << a;
				}
			}
}

TEST_F(EncoderExec, NarrowOperations)
{
	// Byte and word ALU, unary, shifts, sign extension and MOVZX/MOVSX.
	S body;
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU_NARROW, OP_SIZE_1, ALU_ADD, FL).r(R_AX).r(R_AX).imm(0x90);
	// Only one byte is stored, so byte 1 of out[0] stays zero and bytes 2 and 3 are free for the
	// word result that follows. The checks pick the two results apart with a mask and a shift.
	body.i(INSN_MOV, OP_SIZE_1).m(R_DI).r(R_AX);
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU_NARROW, OP_SIZE_2, ALU_SUB, FL).r(R_AX).r(R_AX).imm(1);
	body.i(INSN_MOV, OP_SIZE_2).m(R_DI, 2).r(R_AX);
	// The full ECX is stored after a byte load, so this also proves that the load clears bits 8 to
	// 31 instead of keeping the old ones.
	body.i(INSN_MOV, OP_SIZE_1).r(R_CX).m(R_SI).i(INSN_MOV).m(R_DI, 4).r(R_CX);
	body.i(INSN_MOVSX, OP_SIZE_1).r(R_CX).m(R_SI).i(INSN_MOV).m(R_DI, 8).r(R_CX);
	// Two steps widen AL to AX and then AX to EAX. For 0x80 that gives AX = 0xff80 and then EAX =
	// 0xffffff80, the same value that MOVSX stores in out[2].
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_CBW_NARROW, OP_SIZE_2).r(R_AX).r(R_AX).i(INSN_CBW).r(R_AX).r(R_AX);
	body.i(INSN_MOV).m(R_DI, 12).r(R_AX);
	// CWD here fills EDX with copies of the sign bit of EAX, so the stored word is either 0 or
	// 0xffffffff.
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_CWD).r(R_DX).r(R_AX).i(INSN_MOV).m(R_DI, 16).r(R_DX);
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU1_NARROW, OP_SIZE_1, ALU1_NEG, FL).r(R_AX).r(R_AX);
	body.i(INSN_ROT_NARROW, OP_SIZE_2, ROT_ROL, FL).r(R_AX).r(R_AX).imm(4).i(INSN_MOV).m(R_DI, 20).r(R_AX);
	// The bytes land in little-endian order, so the word reads 0x561234. Byte 27 is not written,
	// and the check masks it off.
	body.i(INSN_MOV, OP_SIZE_2).m(R_DI, 24).imm(0x1234).i(INSN_MOV, OP_SIZE_1).m(R_DI, 26).imm(0x56);
	mapped f(body);
	for (uint32_t a : values) {
		uint32_t in[1] = {a}, out[7] = {};
		f(in, out);
		EXPECT_EQ(out[0] & 0xff, (a + 0x90) & 0xff) << a;
		EXPECT_EQ(out[0] >> 16, (a - 1) & 0xffff) << a;
		EXPECT_EQ(out[1], a & 0xff) << a;
		EXPECT_EQ(out[2], (uint32_t)(int32_t)(int8_t)a) << a;
		EXPECT_EQ(out[3], (uint32_t)(int32_t)(int8_t)a) << a;
		EXPECT_EQ(out[4], (int32_t)a < 0 ? 0xffffffffu : 0u) << a;
		// The byte NEG must keep the upper 24 bits and the word ROL the upper 16. For 0x12345678
		// the NEG turns 0x78 into 0x88, giving 0x12345688; rotating 0x5688 left by 4 gives 0x6885,
		// so out[5] is 0x12346885.
		uint32_t low = (a & 0xffffff00) | ((-a) & 0xff);
		uint16_t w = (uint16_t)low;
		EXPECT_EQ(out[5], (low & 0xffff0000) | (uint16_t)(w << 4 | w >> 12)) << a;
		EXPECT_EQ(out[6] & 0xffffff, 0x561234u);
	}
}

TEST_F(EncoderExec, ShiftsAndRotates)
{
	struct op {
		unsigned code;
		// The rotates test n first because a shift by 32 - 0 = 32 bits is undefined in C++. All
		// counts used are below 32 for the same reason.
		uint32_t (*f)(uint32_t, unsigned);
	} ops[] = {
		{ROT_SHL, [](uint32_t a, unsigned n) { return a << n; }},
		{ROT_SHR, [](uint32_t a, unsigned n) { return a >> n; }},
		{ROT_SAR, [](uint32_t a, unsigned n) { return (uint32_t)((int32_t)a >> n); }},
		{ROT_ROL, [](uint32_t a, unsigned n) { return n ? a << n | a >> (32 - n) : a; }},
		{ROT_ROR, [](uint32_t a, unsigned n) { return n ? a >> n | a << (32 - n) : a; }},
	};
	for (uint32_t mask : masks()) {
		cpu_feature_set_mask(mask);
		for (const op &o : ops)
			for (unsigned flags : {0u, FL})
				for (unsigned n : {0u, 1u, 5u, 31u}) {
					// By an immediate, by CL, and three-address by CL (SHLX/SHRX/SARX when flags are 0).
					S body;
					body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ROT, OP_SIZE_4, o.code, FL).r(R_AX).r(R_AX).imm(n);
					body.i(INSN_MOV).m(R_DI).r(R_AX);
					// The variable shifts of the base instruction set take their count from CL, so
					// n has to be loaded into ECX and no other register.
					body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_CX).m(R_SI, 4);
					body.i(INSN_ROT, OP_SIZE_4, o.code, flags).r(R_AX).r(R_AX).r(R_CX).i(INSN_MOV).m(R_DI, 4).r(R_AX);
					// BMI2 has variable shifts but no variable rotate, and its shifts leave the
					// flags untouched, so the three-address form is limited to shifts with a flags
					// word of 0. It reads its source straight from memory and writes EDX, a
					// separate destination.
					bool three = !flags && o.code != ROT_ROL && o.code != ROT_ROR && cpu_test_feature(CPU_FEATURE_bmi2);
					if (three)
						body.i(INSN_ROT, OP_SIZE_4, o.code, 0).r(R_DX).m(R_SI).r(R_CX).i(INSN_MOV).m(R_DI, 8).r(R_DX);
					mapped f(body);
					for (uint32_t a : values) {
						uint32_t in[2] = {a, n}, out[3] = {};
						f(in, out);
						EXPECT_EQ(out[0], o.f(a, n)) << o.code << " " << a << " " << n;
						EXPECT_EQ(out[1], o.f(a, n)) << o.code << " " << a << " " << n;
						if (three) {
							EXPECT_EQ(out[2], o.f(a, n)) << o.code << " " << a << " " << n;
						}
					}
				}
	}
}

TEST_F(EncoderExec, CompareAndSet)
{
	// Rebuilds the flags that CMP a, b leaves and derives each condition from them, so the
	// expected value does not depend on the encoder.
	auto holds = [](unsigned cc, uint32_t a, uint32_t b) {
		int32_t sa = (int32_t)a, sb = (int32_t)b;
		// The difference is exact in 64 bits, and OF is set when it does not fit in 32. For a =
		// 0x80000000 and b = 1 it is -2147483649, so OF is 1 while the wrapped result 0x7fffffff
		// has SF 0; SF != OF then says "less", as it should.
		int64_t d = (int64_t)sa - sb;
		bool of = d != (int32_t)d, sf = (int32_t)(a - b) < 0, zf = a == b, cf = a < b;
		// PF covers only the low byte of the result and is set for an even number of one bits.
		bool pf = !(__builtin_popcount((a - b) & 0xff) & 1);
		// The index is the x86 condition number, which is also passed straight to the insns. Each
		// odd entry negates the even one before it.
		bool r[16] = {of, !of, cf, !cf, zf, !zf, cf || zf, !cf && !zf, sf, !sf, pf, !pf, sf != of, sf == of,
			      zf || sf != of, !zf && sf == of};
		return r[cc];
	};
	for (unsigned cc = 0; cc < 16; cc++) {
		// SETcc into a register and into memory, CMOVcc from a register and from memory.
		S body;
		// SETcc writes just the low byte, so ECX is cleared first to let out[0] be compared as a
		// whole word. This happens before the compare, which must be the last insn to set flags.
		body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_BX).m(R_SI, 4).i(INSN_MOV).r(R_CX).imm(0);
		body.i(INSN_MOV).r(R_DX).imm(10).i(INSN_CMP, OP_SIZE_4, 0, FL).r(R_AX).r(R_BX);
		// Both SETcc insns and the CMOV after them use the flags of a single CMP; none of them,
		// nor the stores between, changes a flag.
		body.i(INSN_SET_COND, OP_SIZE_1, cc).r(R_CX).i(INSN_SET_COND, OP_SIZE_1, cc).m(R_DI, 4);
		body.i(INSN_CMOV, OP_SIZE_4, cc).r(R_DX).r(R_DX).m(R_SI, 8).i(INSN_MOV).m(R_DI).r(R_CX);
		// EDX goes back to 10 because the first CMOV may have replaced it. After this second
		// compare only a MOV comes before the CMOV, so the flags survive.
		body.i(INSN_MOV).m(R_DI, 8).r(R_DX).i(INSN_MOV).r(R_DX).imm(10).i(INSN_CMP, OP_SIZE_4, 0, FL).r(R_AX).r(R_BX);
		body.i(INSN_MOV).r(R_CX).imm(20).i(INSN_CMOV_ALT, OP_SIZE_4, cc).r(R_DX).r(R_DX).r(R_CX);
		body.i(INSN_MOV).m(R_DI, 12).r(R_DX);
		mapped f(body);
		for (uint32_t a : values)
			for (uint32_t b : values) {
				// The 99s show up if a store is missing. In out[1] the upper three bytes keep that
				// fill, which is why its check looks at the low byte alone.
				uint32_t in[3] = {a, b, 20}, out[4] = {99, 99, 99, 99};
				f(in, out);
				bool h = holds(cc, a, b);
				EXPECT_EQ(out[0], (uint32_t)h) << "cc " << cc << " " << a << ", " << b;
				EXPECT_EQ(out[1] & 0xff, (uint32_t)h) << "cc " << cc << " " << a << ", " << b;
				EXPECT_EQ(out[2], h ? 20u : 10u) << "cc " << cc << " " << a << ", " << b;
				EXPECT_EQ(out[3], h ? 20u : 10u) << "cc " << cc << " " << a << ", " << b;
			}
	}
}

TEST_F(EncoderExec, WideMultiplyDivideAndCarryChains)
{
	S body;
	// Unsigned and signed 32x32->64 multiply, unsigned and signed divide of EDX:EAX.
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MUL_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_AX).m(R_SI, 4);
	// The multiply leaves the low half in EAX and the high half in EDX; storing them in that order
	// lets the checks join the two words into one 64-bit value.
	body.i(INSN_MOV).m(R_DI).r(R_AX).i(INSN_MOV).m(R_DI, 4).r(R_DX);
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_BX).m(R_SI, 4).i(INSN_MUL_L, OP_SIZE_4, 1, FL).r(R_AX).r(R_DX).r(R_AX).r(R_BX);
	body.i(INSN_MOV).m(R_DI, 8).r(R_AX).i(INSN_MOV).m(R_DI, 12).r(R_DX);
	// The dividend is EDX:EAX, so EDX is cleared for the unsigned divide. With a zero high half
	// the quotient fits in 32 bits for every nonzero divisor.
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_DX).imm(0).i(INSN_DIV_L, OP_SIZE_4, 0).r(R_AX).r(R_DX).r(R_AX).r(R_DX).m(R_SI, 8);
	body.i(INSN_MOV).m(R_DI, 16).r(R_AX).i(INSN_MOV).m(R_DI, 20).r(R_DX);
	// A signed dividend needs EDX filled with the sign of EAX. With zero there, -7 would be
	// divided as 4294967289.
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_CWD).r(R_DX).r(R_AX).i(INSN_MOV).r(R_CX).m(R_SI, 8);
	body.i(INSN_DIV_L, OP_SIZE_4, 1).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_CX);
	body.i(INSN_MOV).m(R_DI, 24).r(R_AX).i(INSN_MOV).m(R_DI, 28).r(R_DX);
	// 64-bit add and subtract through ADC/SBB: (in0:in1) + (in2:in3).
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_DX).m(R_SI, 4);
	// The ADC consumes the carry of the ADD directly before it, so nothing that writes CF may come
	// between them. With low words 0xffffffff and 1 the low sum is 0 and the carry adds 1 to the
	// high sum.
	body.i(INSN_ALU, OP_SIZE_4, ALU_ADD, FC).r(R_AX).r(R_AX).m(R_SI, 8).i(INSN_ALU, OP_SIZE_4, ALU_ADC, FC).r(R_DX).r(R_DX).m(R_SI, 12);
	body.i(INSN_MOV).m(R_DI, 32).r(R_AX).i(INSN_MOV).m(R_DI, 36).r(R_DX);
	body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_MOV).r(R_DX).m(R_SI, 4);
	// The same pairing for borrow: the SBB takes away the CF that the SUB of the low words left.
	body.i(INSN_ALU, OP_SIZE_4, ALU_SUB, FC).r(R_AX).r(R_AX).m(R_SI, 8).i(INSN_ALU, OP_SIZE_4, ALU_SBB, FC).r(R_DX).r(R_DX).m(R_SI, 12);
	body.i(INSN_MOV).m(R_DI, 40).r(R_AX).i(INSN_MOV).m(R_DI, 44).r(R_DX);
	mapped f(body);
	// Neither 0 nor 0xffffffff may be added here: both divides trap on zero, and the signed one
	// traps on INT_MIN / -1.
	const uint32_t divisors[] = {1, 3, 7, 0x10000, 0x7fffffff, 0xfffffffd};
	for (uint32_t a : values)
		for (uint32_t b : values)
			for (uint32_t d : divisors) {
				if ((int32_t)d == -3 && (int32_t)a == INT_MIN)
					continue;
				uint32_t in[4] = {a, b, d, b ^ d}, out[12] = {};
				f(in, out);
				// The two products differ in the high half. For a = b = 0xffffffff the unsigned
				// one is 0xfffffffe00000001 and the signed one is 1.
				uint64_t u = (uint64_t)a * b;
				int64_t s = (int64_t)(int32_t)a * (int32_t)b;
				EXPECT_EQ(out[0] | (uint64_t)out[1] << 32, u);
				EXPECT_EQ(out[2] | (uint64_t)out[3] << 32, (uint64_t)s);
				EXPECT_EQ(out[4], a / d);
				EXPECT_EQ(out[5], a % d);
				EXPECT_EQ(out[6], (uint32_t)((int32_t)a / (int32_t)d)) << a << " / " << (int32_t)d;
				EXPECT_EQ(out[7], (uint32_t)((int32_t)a % (int32_t)d)) << a << " % " << (int32_t)d;
				uint64_t x = a | (uint64_t)b << 32, y = d | (uint64_t)(b ^ d) << 32;
				EXPECT_EQ(out[8] | (uint64_t)out[9] << 32, x + y);
				EXPECT_EQ(out[10] | (uint64_t)out[11] << 32, x - y);
			}
}

TEST_F(EncoderExec, UnaryBitScanAndBitTest)
{
	for (uint32_t mask : masks()) {
		cpu_feature_set_mask(mask);
		bool popcnt = cpu_test_feature(CPU_FEATURE_popcnt), lzcnt = cpu_test_feature(CPU_FEATURE_lzcnt);
		S body;
		body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU1, OP_SIZE_4, ALU1_NOT).r(R_AX).r(R_AX).i(INSN_MOV).m(R_DI).r(R_AX);
		// EAX still holds ~a, and negating that in memory gives a + 1, since -x equals ~x + 1.
		body.i(INSN_MOV).m(R_DI, 4).r(R_AX).i(INSN_ALU1, OP_SIZE_4, ALU1_NEG, FL).m(R_DI, 4).m(R_DI, 4);
		body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_ALU1, OP_SIZE_4, ALU1_BSWAP).r(R_AX).r(R_AX).i(INSN_MOV).m(R_DI, 8).r(R_AX);
		// The destination of BSF and BSR is not a defined bit index for a zero source, so the
		// checks of out[3] and out[4] are made for nonzero a only.
		body.i(INSN_MOV).r(R_AX).imm(-1).i(INSN_ALU1, OP_SIZE_4, ALU1_BSF, FL).r(R_AX).m(R_SI).i(INSN_MOV).m(R_DI, 12).r(R_AX);
		body.i(INSN_MOV).r(R_AX).imm(-1).i(INSN_ALU1, OP_SIZE_4, ALU1_BSR, FL).r(R_AX).m(R_SI).i(INSN_MOV).m(R_DI, 16).r(R_AX);
		if (popcnt)
			body.i(INSN_ALU1, OP_SIZE_4, ALU1_POPCNT, FL).r(R_AX).m(R_SI).i(INSN_MOV).m(R_DI, 20).r(R_AX);
		// A processor without LZCNT decodes the same bytes as BSR and returns a different number
		// without a fault, so the feature test is what keeps this result meaningful.
		if (lzcnt)
			body.i(INSN_ALU1, OP_SIZE_4, ALU1_LZCNT, FL).r(R_AX).m(R_SI).i(INSN_MOV).m(R_DI, 24).r(R_AX);
		// BT sets CF; BTS/BTR/BTC change the bit.
		body.i(INSN_MOV).r(R_AX).m(R_SI).i(INSN_BT, OP_SIZE_4, 0, FL).r(R_AX).imm(31);
		body.i(INSN_SET_COND, OP_SIZE_1, COND_B).m(R_DI, 28);
		// EAX still holds a, because BT only reads it. The three changes then build on each other:
		// flip bit 4 by a register index, set bit 0, clear bit 1. For a = 2 that runs 18, 19, 17.
		body.i(INSN_MOV).r(R_CX).imm(4).i(INSN_BTX, OP_SIZE_4, BTX_BTC, FL).r(R_AX).r(R_AX).r(R_CX);
		body.i(INSN_BTX, OP_SIZE_4, BTX_BTS, FL).r(R_AX).r(R_AX).imm(0).i(INSN_BTX, OP_SIZE_4, BTX_BTR, FL).r(R_AX).r(R_AX).imm(1);
		body.i(INSN_MOV).m(R_DI, 32).r(R_AX);
		mapped f(body);
		for (uint32_t a : values) {
			uint32_t in[1] = {a}, out[9] = {};
			f(in, out);
			EXPECT_EQ(out[0], ~a);
			EXPECT_EQ(out[1], a + 1);
			EXPECT_EQ(out[2], __builtin_bswap32(a));
			if (a) {
				EXPECT_EQ(out[3], (uint32_t)__builtin_ctz(a)) << a;
				EXPECT_EQ(out[4], (uint32_t)(31 - __builtin_clz(a))) << a;
			}
			if (popcnt) {
				EXPECT_EQ(out[5], (uint32_t)__builtin_popcount(a));
			}
			if (lzcnt) {
				// LZCNT defines the zero case as 32, whereas __builtin_clz(0) is undefined and
				// must not be called.
				EXPECT_EQ(out[6], a ? (uint32_t)__builtin_clz(a) : 32u);
			}
			EXPECT_EQ(out[7] & 0xff, a >> 31);
			EXPECT_EQ(out[8], ((a ^ 16) | 1) & ~2u);
		}
	}
}

TEST_F(EncoderExec, BlockCopyFillAndLea)
{
	S body;
	// REP MOVSB and REP STOSB move ESI and EDI: keep the originals in EBX and EDX.
	body.i(INSN_MOV).r(R_BX).r(R_SI).i(INSN_MOV).r(R_DX).r(R_DI);
	body.i(INSN_MOV).r(R_CX).imm(13).i(INSN_MEMCPY, 0).post(R_DI).post(R_SI).r(R_CX);
	// The copy has left EDI at out + 13, so the fill of three bytes covers out[13] to out[15]
	// without setting the pointer again.
	body.i(INSN_MOV).r(R_AX).imm(0x5a).i(INSN_MOV).r(R_CX).imm(3).i(INSN_MEMSET, 0).post(R_DI).r(R_CX).r(R_AX);
	// The loads and stores that follow address through ESI and EDI again, so both must be back at
	// the start of their buffers.
	body.i(INSN_MOV).r(R_SI).r(R_BX).i(INSN_MOV).r(R_DI).r(R_DX);
	// LEA forms: [esi+ecx*4+8] read back, and a flagless add of two registers.
	body.i(INSN_MOV).r(R_CX).imm(2).i(INSN_LEA3, OP_SIZE_4, 2).r(R_AX).r(R_SI).r(R_CX).imm(-4);
	// EAX holds ESI + 2 * 4 - 4, that is in + 4. Loading through it shows that the computed
	// address is right without knowing the address itself.
	body.i(INSN_MOV).r(R_AX).m(R_AX).i(INSN_MOV).m(R_DI, 16).r(R_AX);
	// ECX is still 2, so the sum is 2 + (2 << 3) = 18.
	body.i(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_CX).shifted(3, R_CX).i(INSN_MOV).m(R_DI, 20).r(R_AX);
	mapped f(body);
	uint8_t in[16];
	// The bytes 1, 8, 15 and so on up to 106 are all different and none is 0x5a, so a shifted copy
	// or a misplaced fill cannot pass.
	for (int k = 0; k < 16; k++)
		in[k] = (uint8_t)(k * 7 + 1);
	uint8_t out[24];
	memset(out, 0, sizeof out);
	f(in, out);
	EXPECT_EQ(memcmp(out, in, 13), 0);
	EXPECT_EQ(out[13], 0x5a);
	EXPECT_EQ(out[15], 0x5a);
	uint32_t w;
	memcpy(&w, out + 16, 4);
	uint32_t want;
	memcpy(&want, in + 4, 4);
	EXPECT_EQ(w, want);
	memcpy(&w, out + 20, 4);
	EXPECT_EQ(w, 18u);
}

TEST_F(EncoderExec, WidenedJumpsRun)
{
	// A counted loop whose backward jump and a forward skip both need 32 bits.
	S body;
	// EAX collects the sum and ECX counts down from n. The test is at the bottom of the loop, so n
	// must be at least 1; a zero would wrap and run 2^32 passes.
	body.i(INSN_MOV).r(R_AX).imm(0).i(INSN_MOV).r(R_CX).m(R_SI).label(1);
	body.i(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(3).i(INSN_TEST, OP_SIZE_4, 0, FL).r(R_CX).imm(1);
	// The 150 nops exceed the 127 bytes that a short forward jump can reach. The loop's backward
	// jump spans them too, so both displacements must grow.
	body.jcc(COND_E, 2).nops(150).i(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(100).label(2);
	body.i(INSN_ALU, OP_SIZE_4, ALU_SUB, FL).r(R_CX).r(R_CX).imm(1).jcc(COND_NE, 1).i(INSN_MOV).m(R_DI).r(R_AX);
	mapped f(body);
	for (uint32_t n : {1u, 2u, 5u, 10u}) {
		uint32_t in[1] = {n}, out[1] = {};
		f(in, out);
		// An even count skips the add of 100. For n = 5 the counts 5, 3 and 1 are odd, so the
		// result is 3 * 5 + 100 * 3 = 315.
		uint32_t odd = (n + 1) / 2;
		EXPECT_EQ(out[0], 3 * n + 100 * odd) << n;
	}
}

// --------------------------------------------------------------- SSE

TEST_F(EncoderExec, SseScalarArithmetic)
{
	const double a_values[] = {1.5, -2.25, 1e10, 3.0, 0.0};
	// No b is zero, so the divisions stay finite, and the pair 3.0, 3.0 covers equal operands for
	// min and max.
	const double b_values[] = {0.5, 4.0, -1e-3, 3.0};
	for (uint32_t mask : masks()) {
		cpu_feature_set_mask(mask);
		if (!cpu_test_feature(CPU_FEATURE_sse2))
			continue;
		bool avx = cpu_test_feature(CPU_FEATURE_avx);
		for (unsigned op : {FP_ALU_ADD, FP_ALU_SUB, FP_ALU_MUL, FP_ALU_DIV, FP_ALU_MIN, FP_ALU_MAX}) {
			S body;
			// double: register with memory, float: register with register (three-address with AVX).
			body.i(INSN_MOV, OP_SIZE_8).r(X(0)).m(R_SI).i(INSN_SSE_ALU, OP_SIZE_8, op).r(X(0)).r(X(0)).m(R_SI, 8);
			body.i(INSN_MOV, OP_SIZE_8).m(R_DI).r(X(0));
			body.i(INSN_MOV, OP_SIZE_4).r(X(1)).m(R_SI, 16).i(INSN_MOV, OP_SIZE_4).r(X(2)).m(R_SI, 20);
			// AVX can write a third register and keep both sources. The older SSE encoding
			// overwrites its first source, so there the destination must be XMM1 itself.
			if (avx) {
				body.i(INSN_SSE_ALU, OP_SIZE_4, op).r(X(3)).r(X(1)).r(X(2)).i(INSN_MOV, OP_SIZE_4).m(R_DI, 8).r(X(3));
			} else {
				body.i(INSN_SSE_ALU, OP_SIZE_4, op).r(X(1)).r(X(1)).r(X(2)).i(INSN_MOV, OP_SIZE_4).m(R_DI, 8).r(X(1));
			}
			mapped f(body);
			for (double a : a_values)
				for (double b : b_values) {
					// The body uses fixed offsets: the doubles at 0 and 8, the floats at 16 and
					// 20. Changing the order of these fields means changing the body too.
					struct {
						double a, b;
						float fa, fb;
					} in = {a, b, (float)a, (float)b};
					struct {
						double d;
						float f;
					} out = {};
					f(&in, &out);
					// On equal operands MINSD and MAXSD return the second one, and these
					// conditional expressions do likewise.
					double want = op == FP_ALU_ADD ? a + b : op == FP_ALU_SUB ? a - b : op == FP_ALU_MUL ? a * b
						    : op == FP_ALU_DIV ? a / b : op == FP_ALU_MIN ? (a < b ? a : b) : (a > b ? a : b);
					float fa = (float)a, fb = (float)b;
					float fwant = op == FP_ALU_ADD ? fa + fb : op == FP_ALU_SUB ? fa - fb : op == FP_ALU_MUL ? fa * fb
						    : op == FP_ALU_DIV ? fa / fb : op == FP_ALU_MIN ? (fa < fb ? fa : fb) : (fa > fb ? fa : fb);
					EXPECT_EQ(out.d, want) << "op " << op << " " << a << ", " << b << " avx " << avx;
					EXPECT_EQ(out.f, fwant) << "op " << op << " " << a << ", " << b << " avx " << avx;
				}
		}
	}
}

TEST_F(EncoderExec, SseConversionsRoundingAndCompares)
{
	// Every input fits in int32_t, which the truncating conversion needs. The halves 2.5 and -2.5
	// separate the rounding modes.
	const double inputs[] = {2.5, -2.5, 1.75, -0.25, 1e9, 123456.789};
	for (uint32_t mask : masks()) {
		cpu_feature_set_mask(mask);
		if (!cpu_test_feature(CPU_FEATURE_sse2))
			continue;
		bool sse41 = cpu_test_feature(CPU_FEATURE_sse41);
		S body;
		body.i(INSN_MOV, OP_SIZE_8).r(X(0)).m(R_SI).i(INSN_SSE_TO_INT32, OP_SIZE_8).r(R_AX).r(X(0));
		body.i(INSN_MOV).m(R_DI).r(R_AX);
		body.i(INSN_SSE_FROM_INT32, OP_SIZE_8).r(X(1)).r(R_AX).i(INSN_MOV, OP_SIZE_8).m(R_DI, 8).r(X(1));
		body.i(INSN_SSE_CVT, OP_SIZE_8, OP_SIZE_4).r(X(2)).r(X(0)).i(INSN_MOV, OP_SIZE_4).m(R_DI, 16).r(X(2));
		body.i(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_8).r(X(3)).r(X(2)).i(INSN_MOV, OP_SIZE_8).m(R_DI, 24).r(X(3));
		body.i(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_SQRT).r(X(4)).m(R_SI, 8).i(INSN_MOV, OP_SIZE_8).m(R_DI, 32).r(X(4));
		if (sse41) {
			for (unsigned k = 0; k < 4; k++) {
				body.i(INSN_MOV, OP_SIZE_8).r(X(5)).m(R_SI);
				// Relies on four consecutive codes from FP_ALU1_ROUND on: nearest even, down, up,
				// toward zero. For -2.5 they give -2, -3, -2 and -2. XMM5 is reloaded in each pass
				// because the insn overwrites its source.
				body.i(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_ROUND + k).r(X(5)).r(X(5));
				body.i(INSN_MOV, OP_SIZE_8).m(R_DI, 40 + 8 * k).r(X(5));
			}
		}
		// UCOMISD and SETcc; CMPLTSD gives an all-ones mask.
		body.i(INSN_SSE_CMP, OP_SIZE_8, 0, FL).r(X(0)).m(R_SI, 8).i(INSN_SET_COND, OP_SIZE_1, COND_B).m(R_DI, 72);
		// The mask compare replaces its first operand, so it works on a copy of XMM0.
		body.i(INSN_MOV, OP_SIZE_8).r(X(6)).r(X(0));
		body.i(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_B).r(X(6)).r(X(6)).m(R_SI, 8);
		// The mask fills 64 bits; its low 32 are enough to tell all ones from all zeros and go
		// through EAX to offset 76.
		body.i(INSN_MOV, OP_SIZE_4).r(R_AX).r(X(6)).i(INSN_MOV).m(R_DI, 76).r(R_AX);
		// XORPS of a value with itself is zero.
		body.i(INSN_ALU, OP_SIZE_16, ALU_XOR).r(X(7)).r(X(7)).r(X(7)).i(INSN_MOV, OP_SIZE_8).m(R_DI, 80).r(X(7));
		mapped f(body);
		for (double a : inputs) {
			double in[2] = {a, 2.0};
			struct {
				int32_t i, pad;
				double back;
				float narrow, pad2;
				double widened, root, rounded[4];
				uint8_t below, pad3[3];
				uint32_t mask;
				double zero;
			} out;
			// A nonzero fill makes a missing store visible, above all in the field that is
			// expected to be zero.
			memset(&out, 0x55, sizeof out);
			f(in, &out);
			EXPECT_EQ(out.i, (int32_t)a) << a;
			EXPECT_EQ(out.back, (double)(int32_t)a) << a;
			EXPECT_EQ(out.narrow, (float)a) << a;
			EXPECT_EQ(out.widened, (double)(float)a) << a;
			EXPECT_EQ(out.root, std::sqrt(2.0));
			if (sse41) {
				EXPECT_EQ(out.rounded[0], std::nearbyint(a)) << a;
				EXPECT_EQ(out.rounded[1], std::floor(a)) << a;
				EXPECT_EQ(out.rounded[2], std::ceil(a)) << a;
				EXPECT_EQ(out.rounded[3], std::trunc(a)) << a;
			}
			EXPECT_EQ(out.below, a < 2.0 ? 1 : 0) << a;
			EXPECT_EQ(out.mask, a < 2.0 ? 0xffffffffu : 0u) << a;
			EXPECT_EQ(out.zero, 0.0);
		}
	}
}

TEST_F(EncoderExec, FusedMultiplyAddBlendAndHalfPrecision)
{
	// Earlier tests leave a narrowed mask behind, so the full set is restored before the features
	// are queried.
	cpu_feature_set_mask(~0u);
	bool fma = cpu_test_feature(CPU_FEATURE_fma), f16c = cpu_test_feature(CPU_FEATURE_f16c);
	bool sse41 = cpu_test_feature(CPU_FEATURE_sse41), avx = cpu_test_feature(CPU_FEATURE_avx);
	if (!fma && !f16c && !sse41)
		GTEST_SKIP() << "no FMA, F16C or SSE4.1";
	S body;
	if (fma) {
		// The three operand orders: 231 (dst = src3), 213 (memory src3), 132.
		body.i(INSN_MOV, OP_SIZE_8).r(X(0)).m(R_SI).i(INSN_MOV, OP_SIZE_8).r(X(1)).m(R_SI, 8);
		body.i(INSN_MOV, OP_SIZE_8).r(X(2)).m(R_SI, 16);
		// The sum lands in XMM2, which held the addend c; a and b stay intact in XMM0 and XMM1 for
		// the next two forms.
		body.i(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FMADD).r(X(2)).r(X(0)).r(X(1)).r(X(2)).i(INSN_MOV, OP_SIZE_8).m(R_DI).r(X(2));
		body.i(INSN_MOV, OP_SIZE_8).r(X(3)).r(X(0));
		body.i(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FMSUB).r(X(3)).r(X(3)).r(X(1)).m(R_SI, 16).i(INSN_MOV, OP_SIZE_8).m(R_DI, 8).r(X(3));
		body.i(INSN_MOV, OP_SIZE_8).r(X(4)).m(R_SI, 16);
		// This one overwrites XMM0, the last copy of a, so it has to be the final use of the three
		// inputs.
		body.i(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FNMADD).r(X(0)).r(X(0)).r(X(1)).r(X(4)).i(INSN_MOV, OP_SIZE_8).m(R_DI, 16).r(X(0));
	}
	if (f16c) {
		body.i(INSN_MOV, OP_SIZE_4).r(X(5)).m(R_SI, 24).i(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2).r(X(6)).r(X(5));
		// The half-precision value occupies the low 16 bits of XMM6. It passes through EAX so that
		// a word store leaves the bytes after it alone.
		body.i(INSN_MOV, OP_SIZE_4).r(R_AX).r(X(6)).i(INSN_MOV, OP_SIZE_2).m(R_DI, 24).r(R_AX);
		body.i(INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4).r(X(7)).r(X(6)).i(INSN_MOV, OP_SIZE_4).m(R_DI, 28).r(X(7));
	}
	if (sse41) {
		// dst = mask ? src2 : src1 per element; XMM0 is the mask without AVX.
		body.i(INSN_MOV, OP_SIZE_16, 1).r(X(0)).m(R_SI, 32).i(INSN_MOV, OP_SIZE_16, 1).r(X(1)).m(R_SI, 48);
		body.i(INSN_MOV, OP_SIZE_16, 1).r(X(2)).m(R_SI, 64);
		// Only the top bit of each mask element counts, so 0x80000000 selects as well as
		// 0xffffffff does. Elements 1 and 3 come from the second source, giving 1, 6, 3, 8.
		body.i(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(1)).r(X(0)).r(X(2)).i(INSN_MOV, OP_SIZE_16, 1).m(R_DI, 32).r(X(1));
	}
	mapped f(body);
	struct {
		double a, b, c;
		float h, pad;
		uint32_t mask[4];
		float one[4], two[4];
	} in = {1.5, 3.0, 0.25, 0.333333f, 0, {0, 0x80000000u, 0, 0xffffffffu}, {1, 2, 3, 4}, {5, 6, 7, 8}};
	struct {
		double madd, msub, nmadd;
		uint16_t half, pad;
		float back;
		float blend[4];
	} out;
	memset(&out, 0, sizeof out);
	f(&in, &out);
	if (fma) {
		EXPECT_EQ(out.madd, 1.5 * 3.0 + 0.25);
		EXPECT_EQ(out.msub, 1.5 * 3.0 - 0.25);
		EXPECT_EQ(out.nmadd, -(1.5 * 3.0) + 0.25);
	}
	if (f16c) {
		EXPECT_EQ(out.half, 0x3555);
		// A half has 11 significant bits: 0x3555 is 1365 / 4096, about 0.33325, some 0.00008 below
		// the input and well within the tolerance.
		EXPECT_NEAR(out.back, 0.333333f, 1e-3);
	}
	if (sse41) {
		float want[4] = {1, 6, 3, 8};
		EXPECT_EQ(memcmp(out.blend, want, sizeof want), 0) << out.blend[0] << " " << out.blend[1] << " "
								    << out.blend[2] << " " << out.blend[3] << " avx " << avx;
	}
}

// --------------------------------------------------------------- x87

TEST_F(EncoderExec, X87LoadArithmeticStore)
{
	// Each group below must leave the x87 stack empty. It has eight slots, and a void cdecl
	// function has to return with none in use.
	S body;
	// (a + b) * c - a in double, via memory operands.
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_ALU, OP_SIZE_8, X87_ALU_ADD).m(R_SI, 8);
	body.i(INSN_X87_ALU, OP_SIZE_8, X87_ALU_MUL).m(R_SI, 16).i(INSN_X87_ALU, OP_SIZE_8, X87_ALU_SUB).m(R_SI);
	body.i(INSN_X87_FSTP, OP_SIZE_8).m(R_DI);
	// Register forms: ST(0) = b, ST(1) = a; a - b, b - a into ST(1) (reversed), and a / b with a pop.
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 8);
	// The exchange puts a in ST(0) and b in ST(1), so the subtract gives a - b on top.
	body.i(INSN_X87_FXCH).r(ST(1)).i(INSN_X87_ALU, OP_SIZE_10, X87_ALU_SUB).r(ST(1));
	// The first FSTP writes the difference over b and pops, leaving one value. FST stores it
	// without popping, so the last FSTP to ST(0) is there just to drop it.
	body.i(INSN_X87_FSTP, OP_SIZE_10).r(ST(1)).i(INSN_X87_FST, OP_SIZE_8).m(R_DI, 8).i(INSN_X87_FSTP, OP_SIZE_10).r(ST(0));
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 8);
	// The result goes to ST(1), under b. Popping b brings b - a to the top for the store.
	body.i(INSN_X87_ALU_REVERSED, OP_SIZE_10, X87_ALU_SUB).r(ST(1)).i(INSN_X87_FSTP, OP_SIZE_10).r(ST(0));
	body.i(INSN_X87_FSTP, OP_SIZE_8).m(R_DI, 16);
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 8);
	body.i(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_DIVR).r(ST(1)).i(INSN_X87_FSTP, OP_SIZE_8).m(R_DI, 24);
	// Integer load and store, 80-bit store, constants, FCHS and FSQRT.
	body.i(INSN_X87_FILD, OP_SIZE_4).m(R_SI, 24).i(INSN_X87_FLD_CONST, 0, 3).i(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_MUL).r(ST(1));
	body.i(INSN_X87_FSTP, OP_SIZE_10).m(R_DI, 32);
	// FISTP rounds by the current x87 mode, nearest even by default, so 1.5 becomes -2 after the
	// sign change; the check uses nearbyint for the same reason.
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FCHS).i(INSN_X87_FISTP, OP_SIZE_4).m(R_DI, 44);
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 16).i(INSN_X87_FSQRT).i(INSN_X87_FSTP, OP_SIZE_4).m(R_DI, 48);
	// Compare a with b: FCOMIP sets CF when a < b; FCOMPP and FNSTSW give C0.
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 8).i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FCOMIP).r(ST(1));
	// FCOMIP pops one value and this FSTP drops the other. The FSTP does not touch EFLAGS, so
	// SETcc can still read the compare result after it.
	body.i(INSN_X87_FSTP, OP_SIZE_10).r(ST(0)).i(INSN_SET_COND, OP_SIZE_1, COND_B).m(R_DI, 52);
	body.i(INSN_X87_FLD, OP_SIZE_8).m(R_SI, 8).i(INSN_X87_FLD, OP_SIZE_8).m(R_SI).i(INSN_X87_FCOMPP);
	body.i(INSN_X87_FNSTSW).r(R_AX).r(R_AX).i(INSN_MOV, OP_SIZE_2).m(R_DI, 54).r(R_AX);
	mapped f(body);
	// One pair each for less, greater and equal; the equal pair must leave both the CF byte and C0
	// clear.
	const double pairs[][2] = {{1.5, 2.0}, {10.0, -4.0}, {-3.25, -3.25}};
	for (auto &p : pairs) {
		struct {
			double a, b, c;
			int32_t n, pad;
		} in = {p[0], p[1], 9.0, 7, 0};
		// The fields follow the store offsets in the body. On 32-bit x86 the long double at 32
		// takes 12 bytes, of which the store fills 10, so neg is at 44 and status at 54.
		struct __attribute__((packed)) {
			double expr, diff, rdiff, quot;
			long double pi7;
			int32_t neg;
			float root;
			uint8_t below, pad;
			uint16_t status;
		} out;
		memset(&out, 0, sizeof out);
		f(&in, &out);
		double a = p[0], b = p[1];
		EXPECT_EQ(out.expr, (a + b) * 9.0 - a);
		EXPECT_EQ(out.diff, a - b);
		EXPECT_EQ(out.rdiff, b - a);
		EXPECT_EQ(out.quot, a / b);
		EXPECT_EQ(out.pi7, 7 * 3.14159265358979323846264338327950288L);
		EXPECT_EQ(out.neg, (int32_t)std::nearbyint(-a));
		EXPECT_EQ(out.root, 3.0f);
		EXPECT_EQ(out.below, a < b ? 1 : 0);
		// C0 is bit 8 of the x87 status word.
		EXPECT_EQ((out.status >> 8) & 1, a < b ? 1 : 0);
	}
}

} // namespace
