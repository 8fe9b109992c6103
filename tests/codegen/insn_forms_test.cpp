// The table of insn forms against the encoder: every kind has a form and a
// sample the encoder takes whole, reading the operands its form names, and
// what the machine code changes of the general registers is what the form
// says it writes.
#include <gtest/gtest.h>

#include <set>

#include "os/os.h"
#include "tests/codegen/encoder_support.h"

namespace {

#define X(n) R_XMM(n)
#define ST(n) R_ST(n)
// Goes into the flags argument of I(). The same opcode may appear with and without it: "add" has
// it, while "lea" is an ALU_ADD that leaves it out.
const unsigned FL = INSN_FLAGS_USED;

struct sample {
	const char *name;
	S insn;
	// The exact feature word the sample is encoded under. A sample whose encoding needs more than
	// SSE4 has to name it, and it is executed only on a machine that has those features.
	uint32_t features = F_SSE4;
};

// One or more insns of each kind, with operands the encoder takes.
std::vector<sample> samples()
{
	// A new kind in CG_INSN_FORMS needs a row here, or EveryKindHasAFormAndASample fails. Rows
	// made only of general registers and immediates are also executed by
	// ChangedRegistersAreWrittenOperands, unless they transfer control or use the stack, strings
	// or x87. Such a row must not fault on the inputs given there and must leave ESP alone.
	return {
		{"label", S().label(1)},
		{"skip", I(INSN_SKIP).r(R_AX).imm(0).imm(10)},
		{"nop", I(INSN_NOP, 0)},
		{"ret", I(INSN_RET, 0)},
		{"push reg", I(INSN_PUSH).r(R_BX)},
		{"push mem", I(INSN_PUSH).m(R_BP, 8)},
		{"pop", I(INSN_POP).r(R_SI)},
		{"call", I(INSN_CALL_INDIRECT).m(R_BX, 4)},
		{"mov reg", I(INSN_MOV).r(R_CX).r(R_BX)},
		{"mov byte", I(INSN_MOV, OP_SIZE_1).r(R_DX).r(R_BX)},
		{"mov imm", I(INSN_MOV).r(R_DI).imm(-5)},
		{"mov xmm", I(INSN_MOV, OP_SIZE_8).r(X(1)).m(R_BP, 16)},
		{"movsx", I(INSN_MOVSX, OP_SIZE_2).r(R_AX).r(R_CX)},
		{"cmp", I(INSN_CMP, OP_SIZE_4, 0, FL).r(R_AX).r(R_CX)},
		{"test", I(INSN_TEST, OP_SIZE_4, 0, FL).r(R_DX).imm(1)},
		{"add", I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).r(R_BX)},
		{"adc", I(INSN_ALU, OP_SIZE_4, ALU_ADC, FL).r(R_SI).r(R_SI).imm(3)},
		{"lea", I(INSN_ALU, OP_SIZE_4, ALU_ADD).r(R_DI).r(R_CX).r(R_DX)},
		{"imul imm", I(INSN_ALU, OP_SIZE_4, ALU_MUL, FL).r(R_BX).r(R_CX).imm(100)},
		{"xor zero", I(INSN_ALU, OP_SIZE_4, ALU_XOR, FL).r(R_DX).r(R_DX).r(R_DX)},
		{"or narrow", I(INSN_ALU_NARROW, OP_SIZE_1, ALU_OR, FL).r(R_CX).r(R_CX).r(R_BX)},
		{"neg", I(INSN_ALU1, OP_SIZE_4, ALU1_NEG, FL).r(R_BX).r(R_BX)},
		{"bsf", I(INSN_ALU1, OP_SIZE_4, ALU1_BSF, FL).r(R_SI).r(R_CX)},
		{"not narrow", I(INSN_ALU1_NARROW, OP_SIZE_2, ALU1_NOT).r(R_DI).r(R_DI)},
		{"lea3", I(INSN_LEA3, OP_SIZE_4, 2).r(R_AX).r(R_BX).r(R_CX).imm(12)},
		{"shl cl", I(INSN_ROT, OP_SIZE_4, ROT_SHL, FL).r(R_BX).r(R_BX).r(R_CX)},
		{"ror imm", I(INSN_ROT, OP_SIZE_4, ROT_ROR, FL).r(R_SI).r(R_SI).imm(3)},
		{"shlx", I(INSN_ROT, OP_SIZE_4, ROT_SHL).r(R_DX).r(R_BX).r(R_CX), F_AVX},
		{"sar narrow", I(INSN_ROT_NARROW, OP_SIZE_1, ROT_SAR, FL).r(R_DX).r(R_DX).imm(1)},
		{"shld", I(INSN_SHD, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_AX).r(R_DX).r(R_CX)},
		{"bt", I(INSN_BT, OP_SIZE_4, 0, FL).r(R_BX).r(R_CX)},
		{"bt mem", I(INSN_BT, OP_SIZE_4, 0, FL).m(R_BP, 8).r(R_CX)},
		{"bts", I(INSN_BTX, OP_SIZE_4, BTX_BTS, FL).r(R_SI).r(R_SI).imm(5)},
		{"mul", I(INSN_MUL_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_AX).r(R_BX)},
		{"mul byte", I(INSN_MUL_L, OP_SIZE_1, 0, FL).r(R_AX).r(R_AX).r(R_AX).r(R_CX)},
		{"div", I(INSN_DIV_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_BX)},
		{"idiv", I(INSN_DIV_L, OP_SIZE_4, 1, FL).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_SI)},
		{"cwde", I(INSN_CBW).r(R_AX).r(R_AX)},
		{"cbw", I(INSN_CBW_NARROW, OP_SIZE_2).r(R_AX).r(R_AX)},
		{"cdq", I(INSN_CWD).r(R_DX).r(R_AX)},
		{"cwd", I(INSN_CWD_NARROW, OP_SIZE_2).r(R_DX).r(R_AX).r(R_DX)},
		{"setcc", I(INSN_SET_COND, OP_SIZE_1, COND_B).r(R_CX)},
		{"setcc narrow", I(INSN_SET_COND_NARROW, OP_SIZE_1, COND_E).r(R_BX).r(R_BX)},
		{"cmov", I(INSN_CMOV, OP_SIZE_4, COND_L).r(R_SI).r(R_SI).r(R_DI)},
		{"cmov alt", I(INSN_CMOV_ALT, OP_SIZE_4, COND_GE).r(R_DX).r(R_DX).m(R_BP, 4)},
		{"rep movs", I(INSN_MEMCPY, OP_SIZE_1).post(R_DI).post(R_SI).r(R_CX)},
		{"rep stos", I(INSN_MEMSET, OP_SIZE_1).post(R_DI).r(R_CX).r(R_AX)},
		{"ucomisd", I(INSN_SSE_CMP, OP_SIZE_8, 0, FL).r(X(0)).r(X(1))},
		{"cmpss", I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_B).r(X(2)).r(X(2)).r(X(3))},
		{"vcmpsd mask", I(INSN_SSE_CMP_DEST_REG, OP_SIZE_8, COND_FP | COND_E).r(R_K(1)).r(X(2)).m(R_BP, 8),
		 F_AVX512},
		{"addsd", I(INSN_SSE_ALU, OP_SIZE_8, FP_ALU_ADD).r(X(0)).r(X(0)).r(X(1))},
		{"sqrtss", I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_SQRT).r(X(1)).r(X(1))},
		{"roundsd", I(INSN_SSE_ALU1, OP_SIZE_8, FP_ALU1_FLOOR).r(X(1)).m(R_BP, 8)},
		{"fma", I(INSN_AVX_ALU3, OP_SIZE_8, FP_ALU3_FMADD).r(X(0)).r(X(0)).r(X(1)).r(X(2)), F_AVX},
		{"cvttsd2si", I(INSN_SSE_TO_INT32, OP_SIZE_8).r(R_AX).r(X(0))},
		{"cvttss2si wide", I(INSN_SSE_TO_INT64, OP_SIZE_4).r(R_AX).r(X(0)), F_AVX},
		{"cvtsi2sd", I(INSN_SSE_FROM_INT32, OP_SIZE_8).r(X(1)).r(R_CX)},
		{"cvtsi2ss wide", I(INSN_SSE_FROM_INT64, OP_SIZE_4).r(X(1)).m(R_BP, 8), F_AVX},
		{"cvtss2sd", I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_8).r(X(2)).r(X(3))},
		{"blendvpd", I(INSN_SSE_BLEND, OP_SIZE_8).r(X(1)).r(X(1)).r(X(0)).r(X(2))},
		{"vblendvps", I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(2)).r(X(3)).r(X(4)), F_AVX},
		{"fld", I(INSN_X87_FLD, OP_SIZE_8).m(R_BP, 8)},
		{"fld st", I(INSN_X87_FLD, OP_SIZE_10).r(ST(2))},
		{"fild", I(INSN_X87_FILD, OP_SIZE_8).m(R_BP, 8)},
		{"fldz", I(INSN_X87_FLD_CONST, OP_SIZE_10, 6)},
		{"fst", I(INSN_X87_FST, OP_SIZE_4).m(R_BP, 8)},
		{"fstp", I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, 8)},
		{"fist", I(INSN_X87_FIST, OP_SIZE_4).m(R_BP, 8)},
		{"fistp", I(INSN_X87_FISTP, OP_SIZE_8).m(R_BP, 8)},
		{"fisttp", I(INSN_X87_FISTTP, OP_SIZE_4).m(R_BP, 8)},
		{"fxch", I(INSN_X87_FXCH, OP_SIZE_10).r(ST(1))},
		{"fcom", I(INSN_X87_FCOM, OP_SIZE_8).m(R_BP, 8)},
		{"fcomp", I(INSN_X87_FCOMP, OP_SIZE_10).r(ST(1))},
		{"fcompp", I(INSN_X87_FCOMPP, OP_SIZE_10)},
		{"fcomi", I(INSN_X87_FCOMI, OP_SIZE_10).r(ST(1))},
		{"fcomip", I(INSN_X87_FCOMIP, OP_SIZE_10).r(ST(1))},
		{"fadd", I(INSN_X87_ALU, OP_SIZE_4, X87_ALU_ADD).m(R_BP, 8)},
		{"fsubr st", I(INSN_X87_ALU_REVERSED, OP_SIZE_10, X87_ALU_SUB).r(ST(3))},
		{"fmulp", I(INSN_X87_ALUP, OP_SIZE_10, X87_ALU_MUL).r(ST(1))},
		{"fchs", I(INSN_X87_FCHS, OP_SIZE_10)},
		{"fsqrt", I(INSN_X87_FSQRT, OP_SIZE_10)},
		{"frndint", I(INSN_X87_FRNDINT, OP_SIZE_10)},
		{"fnstsw", I(INSN_X87_FNSTSW, OP_SIZE_2).r(R_AX).r(R_AX)},
		{"fldcw", I(INSN_X87_FLDCW, OP_SIZE_2).m(R_SP, 4)},
		{"jmp", S().jmp(1)},
		{"jcc", S().jcc(COND_NE, 1, JMP_NEAR)},
		{"jmp indirect", I(INSN_JMP_INDIRECT).r(R_CX)},
		{"vzeroupper", I(INSN_VZEROUPPER, 0), F_AVX},
	};
}

// Encodes the one insn of the stream; the bytes of the stream the encoder read.
size_t encoded_length(const std::vector<uint8_t> &stream, uint32_t features)
{
	// Set directly and not through the detected features: the bytes are only encoded here, not
	// run, so AVX-512 forms can be checked on a machine without them.
	cpu_feature_flags = features;
	std::vector<uint8_t> in = stream;
	std::vector<int32_t> positions(4, -1);
	cg_context ctx{};
	// Label numbers in the samples have to stay below 4. Label 1 need not be defined for the jump
	// samples, since no relocation is resolved here.
	ctx.n_labels = positions.size();
	ctx.mcode.label_positions = positions.data();
	ctx.insn_in = in.data();
	ctx.insn_in_len = in.size();
	ctx.insn_in_cursor = ctx.insn_in;
	ctx.mcode.bytes = (uint8_t *)mem_alloc_position(0, nullptr, file_line);
	ctx.mcode.relocations = (code_relocation *)mem_alloc_position(0, nullptr, file_line);
	bool ok = cgen_insn(&ctx, insn_read_u32(&ctx));
	// The cursor has moved past the insn word and whatever operands the encoder took. If it took
	// one too many, the trailing NOP's bytes are counted and the result exceeds the insn's length.
	size_t read = (size_t)(ctx.insn_in_cursor - ctx.insn_in);
	mem_free_position(ctx.mcode.bytes, file_line);
	mem_free_position(ctx.mcode.relocations, file_line);
	cpu_feature_flags = 0;
	EXPECT_TRUE(ok);
	return read;
}

TEST(InsnForms, EveryKindHasAFormAndASample)
{
	std::set<unsigned> sampled;
	for (const sample &s : samples()) {
		uint32_t w;
		memcpy(&w, s.insn.b.data(), 4);
		EXPECT_NE(insn_form_of(insn_opcode(w)), nullptr) << s.name;
		sampled.insert(insn_opcode(w));
	}
	unsigned kinds = 0;
// Expanded once for each row of the list, so a kind without a sample is reported by its own name,
// and the table entry at its opcode must carry the text of that row.
#define K(kind, opcode, text, operands, effects)                                                         \
	kinds++;                                                                                          \
	EXPECT_TRUE(sampled.count(INSN_##kind)) << #kind " has no sample";                                \
	EXPECT_STREQ(insn_forms[INSN_##kind].name, text);
	CG_INSN_FORMS(K)
#undef K
	// Every opcode with a form is a kind of the list, and no other.
	unsigned forms = 0;
	// Counting over the whole opcode range catches both errors: a stray form makes the sum too
	// large, and two kinds sharing one opcode make it too small.
	for (unsigned op = 0; op < INSN_OPCODE_LIMIT; op++)
		forms += insn_form_of(op) != nullptr;
	EXPECT_EQ(forms, kinds);
	// The limit itself is one past the last opcode and must give null; 4 lies inside the range but
	// belongs to no kind.
	EXPECT_EQ(insn_form_of(INSN_OPCODE_LIMIT), nullptr);
	EXPECT_EQ(insn_form_of(4), nullptr);
}

TEST(InsnForms, EncoderReadsTheFormsOperands)
{
	for (const sample &s : samples()) {
		// A NOP after the insn: the encoder must stop before it.
		std::vector<uint8_t> stream = s.insn.b;
		// Two separate checks. The length worked out from the form must match the bytes built by
		// hand, and then the encoder must consume just that many.
		size_t length = insn_length(stream.data());
		EXPECT_EQ(length, stream.size()) << s.name;
		S t;
		t.b = stream;
		stream = t.i(INSN_NOP, 0).b;
		EXPECT_EQ(encoded_length(stream, s.features), length) << s.name;
	}
}

TEST(InsnForms, FormsReadFromTheList)
{
	// Each letter of roles is compared with the role byte of one operand, so the string's length
	// is the operand count. Widths left out of the braces are zero and are compared as zero.
	struct {
		unsigned opcode;
		const char *roles;
		uint8_t widths[INSN_FORM_OPERANDS_MAX];
	} cases[] = {
		{INSN_LABEL, "", {}},
		{INSN_BTX, "wrr", {FORM_WIDTH_SPAN, FORM_WIDTH_SPAN, 0}},
		{INSN_DIV_L, "wwrrr", {}},
		{INSN_X87_FNSTSW, "wk", {2, 2}},
		{INSN_SSE_TO_INT64, "wr", {8, 0}},
		{INSN_SSE_FROM_INT32, "wr", {0, 4}},
		{INSN_CWD_NARROW, "wrk", {}},
		{INSN_X87_FXCH, "n", {}},
	};
	for (auto &c : cases) {
		const insn_form &f = *insn_form_of(c.opcode);
		// Has to be an ASSERT: the loop below indexes roles by f.n, and a longer form would read
		// past the string.
		ASSERT_EQ(f.n, strlen(c.roles)) << f.name;
		for (unsigned k = 0; k < f.n; k++) {
			EXPECT_EQ(f.role[k], (uint8_t)c.roles[k]) << f.name << " " << k;
			EXPECT_EQ(f.width[k], c.widths[k]) << f.name << " " << k;
		}
	}
	EXPECT_EQ(insn_form_width(*insn_form_of(INSN_BT), 0, 4), 4u);
	// A width fixed by the form wins over the insn's size: FLDCW reads 2 bytes even when asked
	// with size 10.
	EXPECT_EQ(insn_form_width(*insn_form_of(INSN_X87_FLDCW), 0, 10), 2u);
	// The carry comes in with ADC and SBB only.
	const insn_form &alu = *insn_form_of(INSN_ALU);
	for (unsigned aux : {ALU_ADD, ALU_OR, ALU_AND, ALU_SUB, ALU_XOR, ALU_MUL})
		EXPECT_FALSE(insn_form_reads_flags(alu, aux)) << aux;
	EXPECT_TRUE(insn_form_reads_flags(alu, ALU_ADC));
	EXPECT_TRUE(insn_form_reads_flags(alu, ALU_SBB));
	EXPECT_TRUE(insn_form_reads_flags(*insn_form_of(INSN_JMP_COND), 0));
	EXPECT_FALSE(insn_form_reads_flags(*insn_form_of(INSN_JMP), 0));
	// Forms the list cannot hold are none.
	EXPECT_EQ(insn_form_make("x", "wq", 0).name, nullptr);
	// The first form fails on its role letter, this one on its operand count. A null name is how a
	// rejected form shows.
	EXPECT_EQ(insn_form_make("x", "rrrrrr", 0).name, nullptr);
}

// The general registers (but ESP) at the start and the end of a run.
uint32_t regs_in[8], regs_out[8];

// Loads every general register but ESP from regs_in, runs the body, and
// stores them into regs_out.
S register_harness(const S &body)
{
	// These four belong to the caller under the 32-bit C calling convention, and the loads below
	// overwrite them. They are popped in reverse order at the end, so the body must leave ESP
	// where it found it.
	S s;
	for (uint8_t r : {R_BX, R_SI, R_DI, R_BP})
		s.i(INSN_PUSH).r(r);
	// Absolute addresses need no base register, so a load cannot spoil the address of a later one.
	// The stores after the body rely on the same thing to save the registers unchanged.
	for (uint8_t r = 0; r < 8; r++)
		if (r != R_SP)
			s.i(INSN_MOV).r(r).abs((int64_t)(uintptr_t)&regs_in[r]);
	s.then(body);
	for (uint8_t r = 0; r < 8; r++)
		if (r != R_SP)
			s.i(INSN_MOV).abs((int64_t)(uintptr_t)&regs_out[r]).r(r);
	for (uint8_t r : {R_BP, R_DI, R_SI, R_BX})
		s.i(INSN_POP).r(r);
	return s.i(INSN_RET, 0);
}

class InsnFormsExec : public ::testing::Test {
protected:
	static void SetUpTestSuite() { asm_init(); }
};

// What the machine code of an insn on general registers changes is among
// the registers its written operands name: a write the form calls a read
// would hide a live value from the optimizer and the rule check.
TEST_F(InsnFormsExec, ChangedRegistersAreWrittenOperands)
{
	// Indexed by register number: eax, ecx, edx, ebx, esp (not loaded), ebp, esi, edi. The values
	// must keep the division samples from faulting, so edx stays small against the divisors. "div"
	// computes 1000 / 7 = 142 remainder 6 in the first row; in the second, 0x180001234 /
	// 0xffffff85 gives 1, which still fits in eax.
	const uint32_t inputs[][8] = {
		{1000, 3, 0, 7, 0, 0, 0x11, 0x22},
		{0x80001234, 0x1f, 1, 0xffffff85, 0, 0x1000, 0x7ffffffe, 0x7fff},
	};
	// With the mask fully open, the flags read on the next line are what the machine offers.
	// Samples that need anything else are skipped.
	cpu_feature_set_mask(~0u);
	uint32_t detected = cpu_feature_flags;
	unsigned runs = 0;
	for (const sample &s : samples()) {
		const uint8_t *p = s.insn.b.data();
		uint32_t w;
		memcpy(&w, p, 4);
		const insn_form &f = insn_form_of_word(w);
		// Left out are insns that would leave the harness, unbalance its stack, or work on memory
		// or x87 state that it does not set up.
		if (f.effects & (FORM_LABEL | FORM_PUSH | FORM_POP | FORM_STRING | FORM_X87) ||
		    insn_opcode(w) == INSN_RET || insn_opcode(w) == INSN_CALL_INDIRECT ||
		    insn_opcode(w) == INSN_JMP_INDIRECT || insn_opcode(w) == INSN_SKIP ||
		    (s.features & ~detected))
			continue;
		bool plain = true;
		std::set<uint8_t> written;
		const uint8_t *a = p + 4;
		for (unsigned k = 0; k < f.n; k++, a += arg_size(*a)) {
			// A first byte below 8 is a general register. Memory and XMM operands clear plain, but
			// the walk goes on, since arg_size finds the next operand whatever the kind of this
			// one.
			plain &= a[0] < 8 || arg_is_imm(a);
			if (f.role[k] == FORM_ROLE_WRITE)
				written.insert(a[0]);
		}
		if (!plain)
			continue;
		// The sample is encoded under its own features, so that it takes the form it stands for.
		// The mask is opened again before the ASSERT, which returns from the test on failure.
		cpu_feature_set_mask(s.features);
		assembled code = assemble(register_harness(s.insn).b);
		cpu_feature_set_mask(~0u);
		ASSERT_TRUE(code.ok) << s.name;
		void *block = mem_alloc_position(code.code.size(), nullptr, file_line);
		memcpy(block, code.code.data(), code.code.size());
		// The code is called and later unmapped through fn, the address that the mapping returned,
		// not through block.
		void *fn = os_code_map(block, code.code.size(), nullptr);
		for (const auto &in : inputs) {
			memcpy(regs_in, in, sizeof regs_in);
			memcpy(regs_out, in, sizeof regs_out);
			reinterpret_cast<void (*)()>(fn)();
			for (uint8_t r = 0; r < 8; r++) {
				// The check goes one way: a written operand that keeps its value is no failure,
				// and a write that leaves the old value goes unseen. That is why there are two
				// input rows. "xor zero" leaves edx at 0 in the first, but turns 1 into 0 in the
				// second.
				bool changed = r != R_SP && regs_out[r] != regs_in[r];
				EXPECT_TRUE(!changed || written.count(r)) << s.name << " changes register " << (unsigned)r;
			}
		}
		os_code_unmap(fn, code.code.size());
		runs++;
	}
	// Guards against a filter that skips too much: with no sample run, the loop above would pass
	// without having checked anything.
	EXPECT_GT(runs, 20u);
}

}
