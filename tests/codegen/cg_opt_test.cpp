// The insn optimizer: records of what each insn touches, every rewrite rule
// on small hand-built streams (where it fires and where it must not), and
// streams run before and after optimization on real frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/args.h"
#include "codegen/cg-opt.h"
#include "codegen/cg-ops.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// ------------------------------------------------------------ listing

std::string reg_name(unsigned r)
{
	static const char *g[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
	if (r < 8)
		return g[r];
	if (reg_is_x87(r))
		return "st" + std::to_string(r - R_ST0);
	if (reg_is_xmm(r))
		return "xmm" + std::to_string(r - R_XMM0);
	return "r" + std::to_string(r);
}

std::string arg_text(const uint8_t *a)
{
	if (a[0] < ARG_SHIFTED_REGISTER)
		return reg_name(a[0]);
	if (a[0] == ARG_IMM)
		return "#" + std::to_string(arg_offset(a, 9));
	if (a[0] == ARG_ADDRESS_1)
		return "[" + reg_name(a[1]) + "+" + std::to_string(arg_offset(a, 10)) + "]";
	char b[8];
	snprintf(b, sizeof b, "?%02x", a[0]);
	return b;
}

struct op_info {
	const char *name;
	int args; // -1: a label follows
};
const std::map<unsigned, op_info> &ops()
{
	static const std::map<unsigned, op_info> m = {
		{INSN_LABEL, {"label", -1}},     {INSN_SKIP, {"range", 3}},         {INSN_NOP, {"nop", 0}},
		{INSN_RET, {"ret", 0}},          {INSN_PUSH, {"push", 1}},          {INSN_POP, {"pop", 1}},
		{INSN_CALL_INDIRECT, {"call", 1}}, {INSN_MOV, {"mov", 2}},          {INSN_MOVSX, {"movsx", 2}},
		{INSN_CMP, {"cmp", 2}},          {INSN_TEST, {"test", 2}},          {INSN_ALU, {"alu", 3}},
		{INSN_ALU_NARROW, {"alun", 3}},  {INSN_ALU1, {"alu1", 2}},          {INSN_CWD, {"cwd", 2}},
		{INSN_SET_COND, {"set", 1}},     {INSN_SET_COND_NARROW, {"setn", 2}}, {INSN_MEMCPY, {"memcpy", 3}},
		{INSN_X87_FLD, {"fld", 1}},      {INSN_X87_FILD, {"fild", 1}},      {INSN_X87_FSTP, {"fstp", 1}},
		{INSN_X87_FXCH, {"fxch", 1}},    {INSN_X87_ALUP, {"faluP", 1}},     {INSN_JMP, {"jmp", -1}},
		{INSN_JMP_COND, {"j", -1}},      {INSN_JMP_INDIRECT, {"jmpi", 1}},
	};
	return m;
}

// One line per insn: name.bytes, :aux when set, ! when the flags are used, arguments.
std::vector<std::string> listing(const uint8_t *p, size_t n)
{
	std::vector<std::string> out;
	const uint8_t *end = p + n;
	while (p < end) {
		uint32_t w;
		memcpy(&w, p, 4);
		p += 4;
		auto it = ops().find(insn_opcode(w));
		if (it == ops().end()) {
			out.push_back("unknown " + std::to_string(insn_opcode(w)));
			return out;
		}
		std::string s = it->second.name;
		if (it->second.args >= 0)
			s += "." + std::to_string(opt_size_bytes(insn_op_size(w)));
		if (insn_aux(w))
			s += ":" + std::to_string(insn_aux(w));
		if (insn_writes_flags(w))
			s += "!";
		if (it->second.args < 0) {
			uint32_t l;
			memcpy(&l, p, 4);
			p += 4;
			s += " L" + std::to_string(l);
		}
		for (int k = 0; k < it->second.args; k++) {
			s += k ? ", " : " ";
			s += arg_text(p);
			p += arg_size(*p);
		}
		out.push_back(s);
	}
	return out;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (auto &l : v)
		s += l + "\n";
	return s;
}

// ------------------------------------------------------------ the context

constexpr int64_t slot(int q) { return 4 * q; }

// A context over the harness's function: slots of 4-byte integers, labels
// 1-3 plain (referenced), 4-5 escape labels (referenced), 6 a code position.
struct CgOpt : ::testing::Test {
	cg_harness h;
	void SetUp() override
	{
		asm_init();
		cpu_feature_set_mask(~0u);
		chicken = 0;
		while (h.ctx.n_labels < 8)
			alloc_label(&h.ctx);
		for (uint32_t l = 1; l < 8; l++)
			h.ctx.label_flags[l] = LABEL_REFERENCED;
		h.ctx.label_flags[4] |= LABEL_ESCAPE;
		h.ctx.label_flags[5] |= LABEL_ESCAPE;
		h.ctx.label_flags[6] |= 2;
	}
	void TearDown() override { chicken = 0; }

	// Runs the optimizer over the stream; the result as a listing.
	std::vector<std::string> optimize(const S &s)
	{
		if (h.ctx.insn_in)
			mem_free(h.ctx.insn_in);
		h.ctx.insn_in = nullptr;
		h.ctx.insn_in_len = 0;
		h.ctx.insn_out_len = 0;
		EXPECT_TRUE(insn_out_append(&h.ctx, s.b.data(), s.b.size()));
		insn_stream_swap(&h.ctx);
		EXPECT_TRUE(cg_optimize(&h.ctx));
		EXPECT_EQ(h.ctx.opt.sets, nullptr);
		return listing(h.ctx.insn_in, h.ctx.insn_in_len);
	}
	// The block, closed by label 1 (every scratch register live there) and a return.
	std::vector<std::string> block(const S &s)
	{
		S t = s;
		t.label(1).i(INSN_RET, 0);
		auto l = optimize(t);
		EXPECT_GE(l.size(), 2u);
		if (l.size() >= 2)
			l.resize(l.size() - 2);
		return l;
	}
	opt_insn identify(const S &s)
	{
		opt_sets sets;
		h.ctx.opt.sets = &sets;
		init_register_sets(&h.ctx);
		opt_insn r;
		identify_insn(&h.ctx, s.b.data(), &r);
		h.ctx.opt.sets = nullptr;
		EXPECT_EQ(r.length, s.b.size());
		return r;
	}
};

typedef std::vector<std::string> L;

S mov(unsigned size = OP_SIZE_4) { return I(INSN_MOV, size); }

// ------------------------------------------------------------ driver and records

TEST_F(CgOpt, SwitchedOffLeavesTheStreamAsItIs)
{
	S s = mov().r(R_AX).m(R_BP, slot(12)).then(mov().r(R_AX).m(R_BP, slot(12))).label(2).label(1).i(INSN_RET, 0);
	chicken = CHICKEN_CG_OPTIMIZE;
	optimize(s);
	EXPECT_EQ(std::vector<uint8_t>(h.ctx.insn_in, h.ctx.insn_in + h.ctx.insn_in_len), s.b);
}

TEST_F(CgOpt, LabelsWithoutJumpsDisappearReferencedOnesEndBlocks)
{
	h.ctx.label_flags[2] = 0;
	// Facts do not cross a referenced label; an unreferenced one is no boundary.
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(12)).label(2).then(mov().r(R_AX).m(R_BP, slot(12)))),
		  (L{"mov.4 eax, [ebp+48]"}));
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(12)).label(3).then(mov().r(R_AX).m(R_BP, slot(12)))),
		  (L{"mov.4 eax, [ebp+48]", "label L3", "mov.4 eax, [ebp+48]"}));
}

TEST_F(CgOpt, BrokenStreamsStop)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT(optimize(mov().r(R_AX).imm(1)), ::testing::ExitedWithCode(127),
		    "cg_optimize: the code doesn't end with barrier");
	S cut = mov().r(R_AX).m(R_BP, 8);
	cut.b.erase(cut.b.end() - 4, cut.b.end());
	S padded = cut;
	padded.b.resize(padded.b.size() + 16, 0xff);
	EXPECT_EXIT(
		{
			h.ctx.insn_in = (uint8_t *)mem_alloc(padded.b.size(), nullptr);
			memcpy(h.ctx.insn_in, padded.b.data(), padded.b.size());
			h.ctx.insn_in_len = cut.b.size();
			cg_optimize(&h.ctx);
		},
		::testing::ExitedWithCode(127), "cg_optimize: ran out of code");
	EXPECT_EXIT(identify(I(INSN_JMP_INDIRECT, OP_SIZE_4, 3).r(R_AX)), ::testing::ExitedWithCode(127),
		    "identify_insn: invalid jmp_indirect aux: 3");
	EXPECT_EXIT(identify(I(5)), ::testing::ExitedWithCode(127), "identify_insn: invalid insn 00020005");
}

TEST_F(CgOpt, FrameSlotsAreRecordedOnlyForExactTypedAccesses)
{
	h.types[13] = nullptr;
	struct {
		const char *name;
		unsigned size;
		int64_t offset;
		int32_t slot; // -1: untracked memory
	} cases[] = {
		{"4 bytes of a 4-byte slot", OP_SIZE_4, slot(12), 12},
		{"2 bytes of it", OP_SIZE_2, slot(12), -1},
		{"unaligned", OP_SIZE_4, slot(12) + 2, -1},
		{"beyond the frame", OP_SIZE_4, slot(cg_harness::SLOTS), -1},
		{"below the frame", OP_SIZE_4, -20, -1},
		{"untyped", OP_SIZE_4, slot(13), -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		opt_insn load = identify(I(INSN_MOV, c.size).r(R_AX).m(R_BP, c.offset));
		EXPECT_EQ(load.slot_read, c.slot);
		EXPECT_EQ(res_has(load.read, RES_MEM_UNTRACKED), c.slot < 0);
		EXPECT_TRUE(res_has(load.read, RES_MEM) && res_has(load.read, R_BP) && res_has(load.written, R_AX));
		opt_insn store = identify(I(INSN_MOV, c.size).m(R_BP, c.offset).r(R_AX));
		EXPECT_EQ(store.slot_written, c.slot);
		EXPECT_EQ(res_has(store.written, RES_MEM_UNTRACKED), c.slot < 0);
		EXPECT_EQ(store.mem_dest_kind, 2);
		EXPECT_EQ(store.mem_dest_offset, c.offset);
	}
	opt_insn other = identify(mov().m(R_BX, slot(12)).r(R_AX));
	EXPECT_EQ(other.mem_dest_kind, 0);
	EXPECT_TRUE(res_has(other.written, RES_MEM_UNTRACKED));
	EXPECT_EQ(identify(mov().m(R_BP, 0).r(R_AX)).slot_written, -1);
}

TEST_F(CgOpt, RecordsNameWhatInsnsReadAndWrite)
{
	opt_insn x = identify(I(INSN_ALU, OP_SIZE_4, ALU_XOR, 1).r(R_AX).r(R_AX).r(R_AX));
	EXPECT_FALSE(res_has(x.read, R_AX));
	EXPECT_TRUE(res_has(x.written, R_AX) && res_has(x.written, RES_FLAGS));
	EXPECT_EQ(x.written_resource, R_AX);
	opt_insn a = identify(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_AX).r(R_AX).r(R_AX));
	EXPECT_TRUE(res_has(a.read, R_AX));
	opt_insn sbb = identify(I(INSN_ALU, OP_SIZE_4, ALU_SBB, 1).r(R_AX).r(R_AX).r(R_AX));
	EXPECT_TRUE(res_has(sbb.read, RES_FLAGS));
	EXPECT_FALSE(res_has(sbb.read, R_AX));
	opt_insn c = identify(I(INSN_MEMCPY, OP_SIZE_1).post(R_DI).post(R_SI).r(R_CX));
	for (unsigned r : {R_DI, R_SI, R_CX, RES_MEM, RES_MEM_UNTRACKED})
		EXPECT_TRUE(res_has(c.written, r)) << r;
	opt_insn call = identify(I(INSN_CALL_INDIRECT).m(R_AX, 8));
	for (unsigned r : {R_AX, R_CX, R_DX, RES_FLAGS, RES_X87_STATE, R_XMM0 + 7})
		EXPECT_TRUE(res_has(call.written, r)) << r;
	EXPECT_FALSE(res_has(call.written, R_BX));
	// Without SSE no real lives in an XMM register: calls leave them alone.
	cpu_feature_set_mask(~(F(sse) | F(sse2) | F(fp16)));
	EXPECT_FALSE(res_has(identify(I(INSN_CALL_INDIRECT).m(R_AX, 8)).written, R_XMM0));
	cpu_feature_set_mask(~0u);
	opt_insn j = identify(S().jcc(COND_E, 3));
	EXPECT_EQ(j.label, 3);
	EXPECT_TRUE(res_has(j.read, RES_FLAGS));
}

// A load reads the registers of its address, and a self-advancing address
// writes its register too.
TEST_F(CgOpt, AddressFormsReadTheirRegisters)
{
	const struct {
		S address;
		std::vector<unsigned> read, written;
	} cases[] = {
		{S().abs(0x1000), {}, {}},
		{S().m(R_BX, 8), {R_BX}, {}},
		{S().ix(R_SI, 2, 8), {R_SI}, {}},
		{S().bi(R_BX, R_SI, 0, 8), {R_BX, R_SI}, {}},
		{S().bi(R_DX, R_DI, 3, 8), {R_DX, R_DI}, {}},
		{S().post(R_SI), {R_SI}, {R_SI}},
	};
	for (const auto &c : cases) {
		S load = mov().r(R_AX);
		load.b.insert(load.b.end(), c.address.b.begin(), c.address.b.end());
		opt_insn r = identify(load);
		EXPECT_TRUE(res_has(r.read, RES_MEM));
		for (unsigned reg : {R_AX, R_CX, R_DX, R_BX, R_SI, R_DI}) {
			bool read = std::find(c.read.begin(), c.read.end(), reg) != c.read.end();
			bool written = reg == R_AX || std::find(c.written.begin(), c.written.end(), reg) != c.written.end();
			EXPECT_EQ(res_has(r.read, reg), read) << std::hex << (unsigned)c.address.b[0] << " " << reg;
			EXPECT_EQ(res_has(r.written, reg), written) << std::hex << (unsigned)c.address.b[0] << " " << reg;
		}
	}
}

// ------------------------------------------------------------ value tracking

TEST_F(CgOpt, RepeatedLoadsAndKnownValues)
{
	// A second load of the same slot.
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(12)).then(mov().r(R_AX).m(R_BP, slot(12)))),
		  (L{"mov.4 eax, [ebp+48]"}));
	// A load of what a register stored there; of the immediate stored there.
	EXPECT_EQ(block(mov().m(R_BP, slot(12)).r(R_BX).then(mov().r(R_AX).m(R_BP, slot(12)))),
		  (L{"mov.4 [ebp+48], ebx", "mov.4 eax, ebx"}));
	EXPECT_EQ(block(mov().m(R_BP, slot(12)).imm(5).then(mov().r(R_AX).m(R_BP, slot(12)))),
		  (L{"mov.4 [ebp+48], #5", "mov.4 eax, #5"}));
	// A register source never becomes an immediate.
	EXPECT_EQ(block(mov().r(R_CX).imm(5).then(mov().r(R_AX).r(R_CX))), (L{"mov.4 ecx, #5", "mov.4 eax, ecx"}));
	// A push keeps frame facts; a call, a store through another register and a new EBP do not.
	auto reload = [&](const S &between) {
		return block(mov().r(R_SI).m(R_BP, slot(12)).then(between).then(mov().r(R_DI).m(R_BP, slot(12)))).back();
	};
	EXPECT_EQ(reload(I(INSN_PUSH).r(R_AX)), "mov.4 edi, esi");
	for (S between : {I(INSN_CALL_INDIRECT).m(R_AX, 8), mov().m(R_CX, 0).r(R_DX), mov().r(R_BP).r(R_DX)})
		EXPECT_EQ(reload(between), "mov.4 edi, [ebp+48]");
	// A store to a neighbouring slot keeps the fact, one that overlaps does not.
	EXPECT_EQ(reload(mov().m(R_BP, slot(13)).r(R_CX)), "mov.4 edi, esi");
	EXPECT_EQ(reload(I(INSN_MOV, OP_SIZE_1).m(R_BP, slot(12) + 3).r(R_CX)), "mov.4 edi, [ebp+48]");
}

TEST_F(CgOpt, ExtensionsOfValuesKnownInRange)
{
	S known = I(INSN_SKIP).r(R_AX).imm(0).imm(255);
	// Zero-extending AL into EAX changes nothing; into ECX it is a plain copy.
	EXPECT_EQ(block(S(known).then(I(INSN_MOV, OP_SIZE_1).r(R_AX).r(R_AX))), (L{}));
	EXPECT_EQ(block(S(known).then(I(INSN_MOV, OP_SIZE_1).r(R_CX).r(R_AX)).then(mov().r(R_DX).r(R_CX)).then(
			  mov().r(R_DX).r(R_AX))),
		  (L{"mov.1 ecx, eax", "mov.4 edx, eax"}));
	// A wider range, or a sign extension of [0, 255], does not qualify.
	EXPECT_EQ(block(I(INSN_SKIP).r(R_AX).imm(0).imm(256).then(I(INSN_MOV, OP_SIZE_1).r(R_AX).r(R_AX))),
		  (L{"mov.1 eax, eax"}));
	EXPECT_EQ(block(S(known).then(I(INSN_MOVSX, OP_SIZE_1).r(R_AX).r(R_AX))), (L{"movsx.1 eax, eax"}));
}

TEST_F(CgOpt, ConditionalJumpsWithKnownOutcome)
{
	S zero = mov().r(R_AX).imm(0).then(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).imm(0));
	EXPECT_EQ(block(S(zero).jcc(COND_NE, 2).then(mov().r(R_CX).r(R_AX))), (L{"mov.4 eax, #0", "mov.4 ecx, eax"}));
	EXPECT_EQ(block(S(zero).jcc(COND_E, 2)), (L{"mov.4 eax, #0", "cmp.4! eax, #0", "j:4 L2"}));
	S below = I(INSN_SKIP).r(R_AX).imm(0).imm(9).then(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).imm(10));
	EXPECT_EQ(block(S(below).jcc(COND_AE, 2)), (L{}));
	EXPECT_EQ(block(S(below).jcc(COND_B, 2)), (L{"cmp.4! eax, #10", "j:2 L2"}));
	// A byte compare sees 0xff in an immediate of -1: AL = 255 is not below it.
	S byte = I(INSN_MOV, OP_SIZE_1).r(R_AX).m(R_BP, slot(12)).then(I(INSN_CMP, OP_SIZE_1, 0, 1).r(R_AX).imm(-1));
	EXPECT_EQ(block(S(byte).jcc(COND_AE, 2)).size(), 3u);
}

// A block after a label that only one earlier jump reaches starts with what
// was known at that jump; EBX (live at no label) stays set for it. (Labels
// 1 and 2 are the harness's restart and exit labels; 6 is a code position,
// which jumps in the code reach like any other.)
TEST_F(CgOpt, FactsCrossALabelWithOneWayIn)
{
	S load = mov().r(R_BX).m(R_BP, slot(12)).then(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).imm(0));
	S reload = mov().r(R_DI).m(R_BP, slot(12)).then(mov().m(R_BP, slot(13)).r(R_DI));
	auto run = [&](const S &before_label, uint32_t target) {
		S s = load;
		s.jcc(COND_E, target).then(mov().r(R_CX).imm(1)).then(before_label).label(target).then(reload).label(1).i(
			INSN_RET, 0);
		return joined(optimize(s));
	};
	for (uint32_t target : {3, 6}) {
		std::string carried = run(S().jmp(7), target);
		EXPECT_NE(carried.find("mov.4 ebx, [ebp+48]"), std::string::npos) << carried;
		EXPECT_NE(carried.find("mov.4 [ebp+52], ebx"), std::string::npos) << carried;
	}
	struct {
		const char *name;
		S before_label;
		uint32_t target;
	} not_carried[] = {
		{"the code before the label falls into it", S(), 3},
		{"a second jump reaches it", S().jcc(COND_NE, 3).jmp(7), 3},
		{"an escape label", S().jmp(7), 4},
	};
	for (auto &c : not_carried) {
		SCOPED_TRACE(c.name);
		std::string l = run(c.before_label, c.target);
		EXPECT_NE(l.find("mov.4 edi, [ebp+48]"), std::string::npos) << l;
	}
	// A jump back to a label brings what is known at the end of the loop.
	S back = S().label(3).then(reload).then(load).jcc(COND_E, 3).label(1).i(INSN_RET, 0);
	std::string l = joined(optimize(S().jmp(7).then(back)));
	EXPECT_NE(l.find("mov.4 edi, [ebp+48]"), std::string::npos) << l;
}

// A compare of a 4-byte value with a constant and a conditional jump give the
// value a range on each way out: an add or subtract of a constant that cannot
// leave the signed 32 bits there needs no overflow jump (label 4, an escape).
// Label 3 is reached by the conditional jump only; the code before it ends
// in a jump elsewhere.
TEST_F(CgOpt, CompareRangesDropOverflowJumps)
{
	const int64_t min = INT32_MIN, max = INT32_MAX;
	struct {
		unsigned cond;
		int64_t k;
		bool taken; // the arithmetic where the jump goes, else after it
		unsigned alu;
		int64_t imm;
		bool dropped;
	} cases[] = {
		{COND_GE, 2, true, ALU_SUB, 1, true},
		{COND_GE, 2, true, ALU_SUB, 2, true},
		{COND_GE, 2, false, ALU_SUB, 1, false}, // below 2: down to INT_MIN
		{COND_L, 2, false, ALU_SUB, 2, true},
		{COND_GE, min + 1, true, ALU_SUB, 1, true},
		{COND_GE, min + 1, true, ALU_SUB, 2, false}, // INT_MIN + 1 - 2 overflows
		{COND_G, min + 1, true, ALU_SUB, 2, true},
		{COND_LE, max - 1, true, ALU_ADD, 1, true},
		{COND_LE, max - 1, true, ALU_ADD, 2, false},
		{COND_LE, max - 1, false, ALU_ADD, 1, false}, // INT_MAX itself
		{COND_G, 0xffffffffLL, true, ALU_SUB, 1, true}, // the 4-byte -1: above it, 0 and up
		{COND_G, 0xffffffffLL, true, ALU_ADD, 1, false},
		{COND_B, 100, true, ALU_ADD, 5, true},
		{COND_AE, 100, true, ALU_ADD, 5, false}, // unsigned: negative numbers too
		{COND_BE, 0x7ffffffeLL, true, ALU_ADD, 1, true},
		{COND_E, 2, true, ALU_SUB, 1, false}, // equality gives no range here
		{COND_L, min, true, ALU_SUB, 1, false}, // never taken: nothing to learn
	};
	for (auto &c : cases) {
		SCOPED_TRACE("cond " + std::to_string(c.cond) + " k " + std::to_string(c.k) + (c.taken ? " taken" : " after") +
			     " alu " + std::to_string(c.alu) + " " + std::to_string(c.imm));
		S arith = I(INSN_ALU, OP_SIZE_4, c.alu, 1).r(R_AX).r(R_AX).imm(c.imm);
		arith.jcc(COND_O, 4).then(mov().m(R_BP, slot(13)).r(R_AX));
		S s = mov().r(R_AX).m(R_BP, slot(12)).then(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).imm(c.k)).jcc(c.cond, 3);
		if (!c.taken)
			s.then(arith);
		s.jmp(7).label(3);
		if (c.taken)
			s.then(arith);
		s.label(1).i(INSN_RET, 0);
		std::string l = joined(optimize(s));
		EXPECT_EQ(l.find("j L4") == std::string::npos, c.dropped) << l;
	}
}

// The range belongs to the value: what else holds it shares it, a write
// ends it, and flags that another insn set say nothing.
TEST_F(CgOpt, CompareRangesEndWithTheirValue)
{
	S sub = I(INSN_ALU, OP_SIZE_4, ALU_SUB, 1).r(R_CX).r(R_CX).imm(2);
	sub.jcc(COND_O, 4).then(mov().m(R_BP, slot(14)).r(R_CX));
	struct {
		const char *name;
		S before_jump, at_target;
		bool dropped;
	} cases[] = {
		{"the slot the register was loaded from", S(), mov().r(R_CX).m(R_BP, slot(12)), true},
		{"the register written", S(), mov().r(R_AX).m(R_BP, slot(13)).then(mov().r(R_CX).r(R_AX)), false},
		{"the slot written", S(), mov().m(R_BP, slot(12)).r(R_DX).then(mov().r(R_CX).m(R_BP, slot(12))), false},
		{"the flags set again", I(INSN_TEST, OP_SIZE_4, 0, 1).r(R_DX).r(R_DX), mov().r(R_CX).r(R_AX), false},
		{"a byte compare", S(), mov().r(R_CX).r(R_AX), false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool byte = std::string(c.name) == "a byte compare";
		S s = mov().r(R_AX).m(R_BP, slot(12));
		s.then(I(INSN_CMP, byte ? OP_SIZE_1 : OP_SIZE_4, 0, 1).r(R_AX).imm(2)).then(c.before_jump).jcc(COND_GE, 3);
		s.jmp(7).label(3).then(c.at_target).then(sub).label(1).i(INSN_RET, 0);
		std::string l = joined(optimize(s));
		EXPECT_EQ(l.find("j L4") == std::string::npos, c.dropped) << l;
	}
}

// A mask with the sign bit clear bounds its result: an add of a constant
// after it that stays within the signed 32 bits needs no overflow jump, and
// an "and" itself never overflows.
TEST_F(CgOpt, MasksBoundTheirResult)
{
	struct {
		int64_t mask, add; // add 0: the overflow jump right after the mask
		bool dropped;
	} cases[] = {
		{63, 32, true},
		{0x7ffffffe, 1, true},
		{0x7fffffff, 1, false},  // INT_MAX + 1
		{0xffffffffLL, 1, false}, // the sign bit kept: any value
		{0x80000000LL, 1, false},
		{63, 0, true},
		{0xffffffffLL, 0, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE("mask " + std::to_string(c.mask) + " add " + std::to_string(c.add));
		S s = mov().r(R_AX).m(R_BP, slot(12)).then(I(INSN_ALU, OP_SIZE_4, ALU_AND, 1).r(R_AX).r(R_AX).imm(c.mask));
		if (c.add)
			s.then(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_AX).r(R_AX).imm(c.add));
		s.jcc(COND_O, 4).then(mov().m(R_BP, slot(13)).r(R_AX)).label(1).i(INSN_RET, 0);
		std::string l = joined(optimize(s));
		EXPECT_EQ(l.find("j L4") == std::string::npos, c.dropped) << l;
	}
}

// An add or subtract of a constant in place, whose register is loaded again
// with the value it held: the result goes to a free register and the load
// goes.
TEST_F(CgOpt, KeptSources)
{
	S load = mov().r(R_AX).m(R_BP, slot(12));
	S dec = I(INSN_ALU, OP_SIZE_4, ALU_SUB, 1).r(R_AX).r(R_AX).imm(1);
	S rest = mov().r(R_AX).m(R_BP, slot(12))
			 .then(I(INSN_ALU, OP_SIZE_4, ALU_SUB, 1).r(R_AX).r(R_AX).imm(2))
			 .then(mov().m(R_BP, slot(14)).r(R_AX))
			 .then(mov().r(R_CX).imm(0))
			 .then(mov().r(R_DX).imm(1));
	EXPECT_EQ(block(S(load).then(dec).then(mov().m(R_BP, slot(13)).r(R_AX)).then(rest)),
		  (L{"mov.4 eax, [ebp+48]", "alu.4 ecx, eax, #-1", "mov.4 [ebp+52], ecx", "alu.4:5! eax, eax, #2",
		     "mov.4 [ebp+56], eax", "mov.4 ecx, #0", "mov.4 edx, #1"}));
	struct {
		const char *name;
		S between;
	} kept[] = {
		{"memory may change", mov().m(R_BP, slot(13)).r(R_AX).then(mov().m(R_SI, 0).r(R_DI))},
		{"the flags are read", S().jcc(COND_O, 4).then(mov().m(R_BP, slot(13)).r(R_AX))},
		{"no register is free", mov().m(R_BP, slot(13)).r(R_AX).then(mov().m(R_BP, slot(15)).r(R_CX)).then(
					       mov().m(R_BP, slot(16)).r(R_DX))},
	};
	for (auto &c : kept) {
		SCOPED_TRACE(c.name);
		auto l = block(S(load).then(dec).then(c.between).then(rest));
		EXPECT_EQ(l[1], "alu.4:5! eax, eax, #1") << joined(l);
	}
}

// A jump back to a label whose code starts by loading a register goes past
// the load when the register holds that value already, here through a new
// EBP: the old [ebp-12] is the new [ebp+48] 60 bytes lower.
TEST_F(CgOpt, JumpPastAKnownLoad)
{
	auto run = [&](const S &before_jump, uint32_t target) {
		S s = S().label(target).then(mov().r(R_AX).m(R_BP, slot(12))).then(mov().m(R_BP, slot(13)).r(R_AX)).jmp(7);
		s.label(7).then(mov().r(R_AX).m(R_BP, slot(10))).then(mov().m(R_BP, -12).r(R_AX)).then(before_jump);
		s.jmp(target).label(1).i(INSN_RET, 0);
		return optimize(s);
	};
	S move = I(INSN_ALU, OP_SIZE_4, ALU_ADD).r(R_BP).r(R_BP).imm(-60);
	auto l = run(move, 3);
	uint32_t past = (uint32_t)h.ctx.n_labels - 1;
	ASSERT_GE(l.size(), 3u);
	EXPECT_EQ(l[1], "mov.4 eax, [ebp+48]") << joined(l);
	EXPECT_EQ(l[2], "label L" + std::to_string(past)) << joined(l);
	EXPECT_EQ(l[l.size() - 3], "jmp L" + std::to_string(past)) << joined(l);
	struct {
		const char *name;
		S before_jump;
		uint32_t target;
	} stays[] = {
		{"the register written", S(move).then(mov().r(R_AX).imm(0)), 3},
		{"another distance", I(INSN_ALU, OP_SIZE_4, ALU_ADD).r(R_BP).r(R_BP).imm(-56), 3},
		{"EBP moved with flags", I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_BP).r(R_BP).imm(-60), 3},
		{"an escape label", S(move), 5},
	};
	for (auto &c : stays) {
		SCOPED_TRACE(c.name);
		auto k = run(c.before_jump, c.target);
		ASSERT_GE(k.size(), 3u);
		EXPECT_EQ(k[k.size() - 3], "jmp L" + std::to_string(c.target)) << joined(k);
	}
}

// ------------------------------------------------------------ liveness

TEST_F(CgOpt, DeadInsnsAndOverwrittenStores)
{
	EXPECT_EQ(block(mov().r(R_CX).imm(5).then(mov().r(R_CX).imm(6))), (L{"mov.4 ecx, #6"}));
	EXPECT_EQ(block(mov().r(R_CX).imm(5).then(I(INSN_PUSH).r(R_CX)).then(mov().r(R_CX).imm(6))).size(), 3u);
	// Stored again before any read.
	EXPECT_EQ(block(mov().m(R_BP, slot(12)).r(R_AX).then(mov().m(R_BP, slot(12)).r(R_CX))),
		  (L{"mov.4 [ebp+48], ecx"}));
	for (S between : {I(INSN_PUSH).m(R_BP, slot(12)), I(INSN_CALL_INDIRECT).m(R_AX, 8), mov().r(R_BP).r(R_DX),
			  I(INSN_MOV, OP_SIZE_2).r(R_DX).m(R_BP, slot(12)), S().jcc(COND_E, 4)}) {
		auto l = block(mov().m(R_BP, slot(12)).r(R_AX).then(between).then(mov().m(R_BP, slot(12)).r(R_CX)));
		EXPECT_EQ(l.size(), 3u) << joined(l);
	}
	// Slot 0 holds the flag bytes: never removed.
	EXPECT_EQ(block(mov().m(R_BP, 0).r(R_AX).then(mov().m(R_BP, 0).r(R_CX))).size(), 2u);
	// Only slot registers are live at an escape.
	h.in_register(14, R_BX);
	EXPECT_EQ(optimize(mov().r(R_CX).imm(1).then(mov().r(R_BX).imm(2)).label(4).i(INSN_RET, 0)),
		  (L{"mov.4 ebx, #2", "label L4", "ret.1"}));
}

// ------------------------------------------------------------ peephole

TEST_F(CgOpt, CodeAfterAJumpAndRepeatedJumps)
{
	EXPECT_EQ(block(S().jmp(2).then(mov().m(R_BP, slot(12)).r(R_AX))), (L{"jmp L2"}));
	S cmp = I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX);
	EXPECT_EQ(block(S(cmp).jcc(COND_L, 2).then(mov().r(R_DX).imm(1)).jcc(COND_L, 3)),
		  (L{"cmp.4! eax, ecx", "j:12 L2", "mov.4 edx, #1"}));
	EXPECT_EQ(block(S(cmp).jcc(COND_L, 2).then(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_DX).r(R_DX).imm(1)).jcc(COND_L, 3))
			  .size(),
		  4u);
	EXPECT_EQ(block(S(cmp).jcc(COND_L, 2).jcc(COND_G, 3)).size(), 3u);
}

TEST_F(CgOpt, RepeatedInstruction)
{
	S load = mov().r(R_AX).m(R_CX, 4);
	S use = I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_DX).r(R_DX).r(R_AX);
	EXPECT_EQ(block(S(load).then(use).then(load)), (L{"mov.4 eax, [ecx+4]", "alu.4! edx, edx, eax"}));
	// Its input changed, or what it read was written.
	EXPECT_EQ(block(S(load).then(use).then(mov().r(R_CX).r(R_SI)).then(load)).size(), 4u);
	EXPECT_EQ(block(S(load).then(use).then(mov().m(R_DX, 0).r(R_BX)).then(load)).size(), 4u);
	// It reads its own result.
	S inc = I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_AX).imm(1);
	EXPECT_EQ(block(S(inc).then(inc)).size(), 2u);
}

TEST_F(CgOpt, MoveMerge)
{
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(10)).then(mov().r(R_SI).r(R_AX)).then(mov().r(R_AX).imm(0))),
		  (L{"mov.4 esi, [ebp+40]", "mov.4 eax, #0"}));
	// EAX is still read afterwards; or the second move's address uses it.
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(10)).then(mov().r(R_SI).r(R_AX))).size(), 2u);
	EXPECT_EQ(block(mov().r(R_AX).r(R_CX).then(mov().m(R_AX, 4).r(R_AX)).then(mov().r(R_AX).imm(0))).size(), 3u);
	// Memory to memory does not exist.
	EXPECT_EQ(block(mov().r(R_AX).m(R_BP, slot(10)).then(mov().m(R_BP, slot(11)).r(R_AX)).then(mov().r(R_AX).imm(0)))
			  .size(),
		  3u);
}

TEST_F(CgOpt, RedundantTest)
{
	S test = I(INSN_TEST, OP_SIZE_4, 0, 1).r(R_AX).r(R_AX);
	EXPECT_EQ(block(I(INSN_ALU, OP_SIZE_4, ALU_AND, 1).r(R_AX).r(R_AX).r(R_CX).then(test).jcc(COND_L, 2)),
		  (L{"alu.4:4! eax, eax, ecx", "j:12 L2"}));
	// An addition sets the carry and overflow by its own result; a move sets no flags.
	EXPECT_EQ(block(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_AX).r(R_AX).r(R_CX).then(test).jcc(COND_L, 2)).size(), 3u);
	EXPECT_EQ(block(I(INSN_MOV, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX).then(test).jcc(COND_E, 2)).size(), 3u);
}

TEST_F(CgOpt, EscapeJumpOverAJump)
{
	EXPECT_EQ(block(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX).jcc(COND_E, 4, JMP_NEAR).jmp(2)),
		  (L{"cmp.4! eax, ecx", "j:5 L2", "jmp L4"}));
	EXPECT_EQ(block(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX).jcc(COND_E, 2).jmp(5)),
		  (L{"cmp.4! eax, ecx", "j:4 L2", "jmp L5"}));
}

TEST_F(CgOpt, JumpOverAJumpToTheNextLabel)
{
	S cmp = I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX);
	// The loop's back jump: "jge next; jmp head; next:" becomes "jl head".
	EXPECT_EQ(block(S(cmp).jcc(COND_GE, 1).jmp(2)), (L{"cmp.4! eax, ecx", "j:12 L2"}));
	// Not the label after the block; a floating condition (no single opposite).
	EXPECT_EQ(block(S(cmp).jcc(COND_GE, 3).jmp(2)), (L{"cmp.4! eax, ecx", "j:13 L3", "jmp L2"}));
	EXPECT_EQ(block(S(cmp).jcc(COND_FP | COND_E, 1).jmp(2)).size(), 3u);
}

TEST_F(CgOpt, SetOnConditionRules)
{
	S set = I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX).then(I(INSN_SET_COND_NARROW, OP_SIZE_1, COND_L).r(R_DX).r(R_DX));
	EXPECT_EQ(block(S(set).then(I(INSN_ALU_NARROW, OP_SIZE_1, ALU_XOR).r(R_DX).r(R_DX).imm(1))),
		  (L{"cmp.4! eax, ecx", "setn.1:13 edx, edx"}));
	// The inversion's flags are read afterwards.
	EXPECT_EQ(block(S(set).then(I(INSN_ALU_NARROW, OP_SIZE_1, ALU_XOR, 1).r(R_DX).r(R_DX).imm(1)).jcc(COND_E, 2))
			  .size(),
		  4u);
	// Set, test, jump: the jump takes the set's own condition.
	EXPECT_EQ(block(S(set).then(I(INSN_TEST, OP_SIZE_1, 0, 1).r(R_DX).r(R_DX)).jcc(COND_NE, 2)
			  .then(I(INSN_ALU, OP_SIZE_4, ALU_XOR, 1).r(R_AX).r(R_AX).r(R_AX))),
		  (L{"cmp.4! eax, ecx", "setn.1:12 edx, edx", "j:12 L2", "alu.4:6! eax, eax, eax"}));
	EXPECT_EQ(block(S(set).then(I(INSN_CMP, OP_SIZE_1, 0, 1).r(R_DX).imm(0)).jcc(COND_E, 2)
			  .then(I(INSN_ALU, OP_SIZE_4, ALU_XOR, 1).r(R_AX).r(R_AX).r(R_AX))),
		  (L{"cmp.4! eax, ecx", "setn.1:12 edx, edx", "j:13 L2", "alu.4:6! eax, eax, eax"}));
	// The flags of the test are still read after the jump.
	EXPECT_EQ(block(S(set).then(I(INSN_TEST, OP_SIZE_1, 0, 1).r(R_DX).r(R_DX)).jcc(COND_NE, 2).jcc(COND_S, 3)).size(),
		  5u);
}

TEST_F(CgOpt, X87Patterns)
{
	EXPECT_EQ(block(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST0).then(I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(20)))),
		  (L{"fstp.10 [ebp+80]"}));
	EXPECT_EQ(block(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST(2)).then(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST(2))).then(
			  I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(20)))),
		  (L{"fstp.10 [ebp+80]"}));
	EXPECT_EQ(block(I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(20)).then(I(INSN_X87_FLD, OP_SIZE_10).m(R_BP, slot(20)))
				.then(I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(24)))),
		  (L{"fld.10 st0", "fstp.10 [ebp+80]", "fstp.10 [ebp+96]"}));
	EXPECT_EQ(block(I(INSN_X87_FLD, OP_SIZE_8).m(R_BP, slot(20)).then(I(INSN_X87_FSTP, OP_SIZE_10).r(R_ST(1))).then(
			  I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(24)))),
		  (L{"fstp.10 st0", "fld.8 [ebp+80]", "fstp.10 [ebp+96]"}));
	// A register load is no candidate.
	EXPECT_EQ(block(I(INSN_X87_FLD, OP_SIZE_10).r(R_ST(2)).then(I(INSN_X87_FSTP, OP_SIZE_10).r(R_ST(1))).then(
			       I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(24))))
			  .size(),
		  3u);
}

TEST_F(CgOpt, LongBlocks)
{
	S s;
	for (int k = 0; k < 300; k++)
		s.then(mov().m(R_BP, slot(10 + k % 20)).imm(k));
	S r = s;
	r.then(mov().r(R_AX).m(R_CX, 4)).then(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_DX).r(R_DX).r(R_AX)).then(
		mov().r(R_AX).m(R_CX, 4));
	auto l = block(r);
	// The last store of each slot survives; the repeated load beyond index 254 stays.
	EXPECT_EQ(l.size(), 23u) << joined(l);
}

// ------------------------------------------------------------ running the code

// Wraps a body as the harness does, and maps it once as written and once optimized.
struct both_ways {
	std::unique_ptr<cg_code> plain, optimized;
	size_t plain_len = 0, optimized_len = 0;
	explicit both_ways(cg_harness &h)
	{
		h.finish();
		std::vector<uint8_t> s(h.ctx.insn_out, h.ctx.insn_out + h.ctx.insn_out_len);
		plain = std::make_unique<cg_code>(s, h.ctx.n_labels);
		plain_len = s.size();
		insn_stream_swap(&h.ctx);
		EXPECT_TRUE(cg_optimize(&h.ctx));
		std::vector<uint8_t> o(h.ctx.insn_in, h.ctx.insn_in + h.ctx.insn_in_len);
		optimized = std::make_unique<cg_code>(o, h.ctx.n_labels);
		optimized_len = o.size();
	}
};

void expect_same_run(cg_harness &h, both_ways &b, const std::function<void(cg_frame &)> &fill)
{
	cg_frame f1(h), f2(h);
	fill(f1);
	fill(f2);
	uint64_t r1 = cg_enter(f1.fp, h.vector, h.tick, b.plain->code);
	uint64_t r2 = cg_enter(f2.fp, h.vector, h.tick, b.optimized->code);
	EXPECT_EQ(r1 >> 32, r2 >> 32) << "exit";
	for (uint32_t q = 0; q < cg_harness::SLOTS; q++)
		EXPECT_EQ(f1[q], f2[q]) << "slot " << q;
}

TEST(CgOptRun, BuilderCodeGivesTheSameFrames)
{
	asm_init();
	for_each_mask([](const cg_mask &) {
		cg_harness h;
		h.in_register(15, R_BX);
		uint32_t escape = alloc_escape_label(&h.ctx, h.code + 3, 0);
		unsigned r;
		// s12 = s10; s13 = s12 + s11; s13 = s13 ^ 1 when s10 < s11 else escape;
		// s15 (in EBX) = s10 == 0; s14 = s13 stored twice.
		ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, 0, 10, 0, false, R_AX));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 12, 0, R_AX));
		ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, 0, 12, 0, false, R_CX));
		ASSERT_TRUE(gen_frame_load_op(&h.ctx, OP_SIZE_4, 0, ALU_ADD, 1, 11, 0, false, R_CX));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 13, 0, R_CX));
		ASSERT_TRUE(gen_frame_get(&h.ctx, OP_SIZE_4, 0, 10, R_AX, &r));
		ASSERT_TRUE(gen_frame_load_cmp(&h.ctx, OP_SIZE_4, false, 0, false, 11, 0, false, r));
		ASSERT_TRUE(gen_jmp_cond(&h.ctx, OP_SIZE_4, COND_GE, escape));
		ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, 0, 13, 0, false, R_DX));
		ASSERT_TRUE(gen_3address_alu_imm(&h.ctx, OP_SIZE_4, ALU_XOR, R_DX, R_DX, 1, 0));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 13, 0, R_DX));
		ASSERT_TRUE(gen_frame_cmp_imm_set_cond(&h.ctx, OP_SIZE_4, 10, 0, COND_E, 15));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 14, 0, R_DX));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 14, 0, R_DX));
		both_ways b(h);
		EXPECT_LT(b.optimized_len, b.plain_len);
		for (auto [x, y] : {std::pair<int32_t, int32_t>{3, 4}, {0, 9}, {7, 2}, {-5, 5}, {0, 0}})
			expect_same_run(h, b, [&](cg_frame &f) {
				f[10] = (uint32_t)x;
				f[11] = (uint32_t)y;
			});
	});
}

TEST(CgOptRun, X87RewritesGiveTheSameFrames)
{
	asm_init();
	cpu_feature_set_mask(~0u);
	cg_harness h;
	auto add = [&](const S &s) { ASSERT_TRUE(insn_out_append(&h.ctx, s.b.data(), s.b.size())); };
	// Store and reload of an extended real; a load that overwrites ST(1);
	// exchanges that cancel.
	add(I(INSN_X87_FLD, OP_SIZE_10).m(R_BP, slot(20)));
	add(I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(24)));
	add(I(INSN_X87_FLD, OP_SIZE_10).m(R_BP, slot(24)));
	add(I(INSN_X87_FLD, OP_SIZE_8).m(R_BP, slot(28)));
	add(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST(1)));
	add(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST(1)));
	add(I(INSN_X87_FXCH, OP_SIZE_10).r(R_ST0));
	add(I(INSN_X87_FSTP, OP_SIZE_10).r(R_ST(1)));
	add(I(INSN_X87_FSTP, OP_SIZE_10).m(R_BP, slot(32)));
	both_ways b(h);
	EXPECT_LT(b.optimized_len, b.plain_len);
	expect_same_run(h, b, [&](cg_frame &f) {
		long double x = 1.0L / 3;
		memcpy(&f[20], &x, 10);
		f.set<double>(28, -2.5);
	});
}

// Random straight-line and branching integer code over four registers and
// six slots, run both ways on random frames.
TEST(CgOptRun, RandomIntegerCodeGivesTheSameFrames)
{
	asm_init();
	cpu_feature_set_mask(~0u);
	std::mt19937 rng(29);
	// EBX holds a slot, as the allocator gives it; the others are scratch registers.
	const unsigned regs[] = {R_AX, R_CX, R_DX, R_BX, R_SI};
	const int n_programs = 150;
	size_t plain_total = 0, optimized_total = 0;
	for (int prog = 0; prog < n_programs; prog++) {
		SCOPED_TRACE("program " + std::to_string(prog));
		cg_harness h;
		auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
		auto reg = [&] { return regs[pick(5)]; };
		auto byte_reg = [&] { return regs[pick(4)]; };
		h.in_register(15, R_BX);
		auto sl = [&] { return (int32_t)(10 + pick(6)); };
		auto add = [&](const S &s) { ASSERT_TRUE(insn_out_append(&h.ctx, s.b.data(), s.b.size())); };
		std::vector<uint32_t> labels;
		for (int k = 0; k < 3; k++)
			labels.push_back(alloc_label(&h.ctx));
		uint32_t escape = alloc_escape_label(&h.ctx, h.code + 5, 0);
		for (unsigned r : regs)
			add(mov().r((uint8_t)r).m(R_BP, slot(sl())));
		add(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX));
		unsigned next_label = 0;
		int length = 20 + (int)pick(20);
		for (int k = 0; k < length; k++) {
			unsigned a = reg(), b = reg();
			auto target = [&] { return next_label < 3 && pick(3) ? labels[next_label + pick(3 - next_label)] : escape; };
			switch (pick(17)) {
			case 0:
				add(mov().r((uint8_t)a).r((uint8_t)b));
				break;
			case 1:
				add(mov().r((uint8_t)a).imm(pick(3) ? (int64_t)pick(4) : (int64_t)rng()));
				break;
			case 2:
				add(mov().r((uint8_t)a).m(R_BP, slot(sl())));
				break;
			case 3:
				add(pick(2) ? mov().m(R_BP, slot(sl())).r((uint8_t)a) : mov().m(R_BP, slot(sl())).imm(pick(5)));
				break;
			case 4:
				add(I(INSN_MOV, pick(2) ? OP_SIZE_1 : OP_SIZE_2).r((uint8_t)a).r((uint8_t)byte_reg()));
				break;
			case 5: {
				static const unsigned alu[] = {ALU_ADD, ALU_SUB, ALU_AND, ALU_OR, ALU_XOR};
				S s = I(INSN_ALU, OP_SIZE_4, alu[pick(5)], 1).r((uint8_t)a).r((uint8_t)a);
				unsigned k2 = pick(3);
				add(k2 == 0 ? s.r((uint8_t)b) : k2 == 1 ? s.imm(pick(3)) : s.m(R_BP, slot(sl())));
				break;
			}
			case 6:
				add(I(INSN_CMP, OP_SIZE_4, 0, 1).r((uint8_t)a).then(pick(2) ? S().r((uint8_t)b) : S().imm(pick(4))));
				break;
			case 7:
				add(I(INSN_TEST, OP_SIZE_4, 0, 1).r((uint8_t)a).r((uint8_t)a));
				break;
			case 8:
				a = byte_reg();
				add(I(INSN_SET_COND_NARROW, OP_SIZE_1, pick(16)).r((uint8_t)a).r((uint8_t)a));
				break;
			case 9:
				a = byte_reg();
				add(I(INSN_ALU_NARROW, OP_SIZE_1, ALU_XOR, 1).r((uint8_t)a).r((uint8_t)a).imm(1));
				break;
			case 10:
				add(S().jcc(pick(16), target(), JMP_NEAR));
				break;
			case 11:
				if (next_label < 3 && pick(2)) {
					add(S().label(labels[next_label++]));
					add(I(INSN_CMP, OP_SIZE_4, 0, 1).r(R_AX).r(R_CX));
				}
				break;
			case 12:
				add(I(INSN_SKIP, OP_SIZE_4).r((uint8_t)a).imm(0).imm(0xffffffffLL));
				break;
			case 13:
				add(I(INSN_ALU, OP_SIZE_4, ALU_XOR, 1).r((uint8_t)a).r((uint8_t)a).r((uint8_t)a));
				break;
			case 14: {
				// An operation, a test of its result, a branch on it.
				static const unsigned alu[] = {ALU_ADD, ALU_SUB, ALU_AND, ALU_OR, ALU_XOR};
				add(I(INSN_ALU, OP_SIZE_4, alu[pick(5)], 1).r((uint8_t)a).r((uint8_t)a).r((uint8_t)b));
				add(I(INSN_TEST, OP_SIZE_4, 0, 1).r((uint8_t)a).r((uint8_t)a));
				add(S().jcc(pick(16), target(), JMP_NEAR));
				break;
			}
			case 15: {
				// A condition as a byte, tested again.
				a = byte_reg();
				add(I(INSN_SET_COND_NARROW, OP_SIZE_1, pick(16)).r((uint8_t)a).r((uint8_t)a));
				add(pick(2) ? I(INSN_TEST, OP_SIZE_1, 0, 1).r((uint8_t)a).r((uint8_t)a)
					    : I(INSN_CMP, OP_SIZE_1, 0, 1).r((uint8_t)a).imm(0));
				add(S().jcc(COND_E + pick(2), target(), JMP_NEAR));
				break;
			}
			case 16:
				// A value passed through a register.
				add(mov().r((uint8_t)a).m(R_BP, slot(sl())));
				add(pick(2) ? mov().r((uint8_t)b).r((uint8_t)a) : mov().m(R_BP, slot(sl())).r((uint8_t)a));
				break;
			}
		}
		while (next_label < 3)
			add(S().label(labels[next_label++]));
		for (unsigned r : regs)
			add(mov().m(R_BP, slot(16 + (int)r)).r((uint8_t)r));
		for (uint32_t l : labels)
			h.ctx.label_flags[l] |= LABEL_REFERENCED;
		h.ctx.label_flags[escape] |= LABEL_REFERENCED;
		both_ways b(h);
		plain_total += b.plain_len;
		optimized_total += b.optimized_len;
		for (int run = 0; run < 3; run++) {
			uint32_t values[6];
			for (auto &v : values)
				v = pick(3) ? pick(5) : rng();
			expect_same_run(h, b, [&](cg_frame &f) {
				for (int q = 0; q < 6; q++)
					f[10 + q] = values[q];
			});
		}
	}
	// The optimizer had work to do.
	EXPECT_LT(optimized_total, plain_total * 9 / 10);
	printf("random programs: %zu insn bytes, %zu optimized\n", plain_total, optimized_total);
}

// Random diamonds of compares with constants near the ends of the 32-bit
// ranges, adds and subtracts of constants with overflow jumps to the escape,
// and reloads of what a register held, run both ways on frames that hold
// values near the same ends.
TEST(CgOptRun, RandomCompareRangesGiveTheSameFrames)
{
	asm_init();
	cpu_feature_set_mask(~0u);
	std::mt19937 rng(47);
	const int64_t edges[] = {INT32_MIN, INT32_MIN + 1, INT32_MIN + 2, -2, -1, 0, 1, 2, 3,
				 INT32_MAX - 2, INT32_MAX - 1, INT32_MAX, 0xffffffffLL, 0x80000000LL, 0x7ffffffeLL};
	const int64_t steps[] = {1, 2, 3, -1, -2, INT32_MAX, INT32_MIN};
	const unsigned conds[] = {COND_L, COND_GE, COND_LE, COND_G, COND_B, COND_AE, COND_BE, COND_A, COND_E, COND_NE};
	const unsigned regs[] = {R_AX, R_CX, R_DX, R_SI};
	for (int prog = 0; prog < 150; prog++) {
		SCOPED_TRACE("program " + std::to_string(prog));
		cg_harness h;
		auto pick = [&](size_t n) { return (unsigned)(rng() % n); };
		auto reg = [&] { return (uint8_t)regs[pick(4)]; };
		auto sl = [&] { return slot(10 + (int)pick(6)); };
		auto add = [&](const S &s) { ASSERT_TRUE(insn_out_append(&h.ctx, s.b.data(), s.b.size())); };
		uint32_t escape = alloc_escape_label(&h.ctx, h.code + 5, 0);
		h.ctx.label_flags[escape] |= LABEL_REFERENCED;
		for (unsigned r : regs)
			add(mov().r((uint8_t)r).m(R_BP, sl()));
		std::function<void(int)> body = [&](int depth) {
			int length = 2 + (int)pick(4);
			for (int k = 0; k < length; k++) {
				uint8_t a = reg();
				switch (pick(depth < 2 ? 6 : 5)) {
				case 0: {
					// An add or subtract of a constant, the overflow to the escape.
					S s = I(INSN_ALU, OP_SIZE_4, pick(2) ? ALU_ADD : ALU_SUB, 1).r(a).r(a).imm(steps[pick(7)]);
					add(s.jcc(COND_O, escape, JMP_NEAR));
					break;
				}
				case 1:
					add(I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(a).r(a).imm(steps[pick(5)]));
					break;
				case 2: {
					// A result stored, and its source loaded again.
					int64_t from = sl();
					add(mov().r(a).m(R_BP, from));
					add(I(INSN_ALU, OP_SIZE_4, pick(2) ? ALU_ADD : ALU_SUB, 1).r(a).r(a).imm(steps[pick(3)]));
					add(mov().m(R_BP, sl()).r(a));
					add(mov().r(a).m(R_BP, from));
					break;
				}
				case 3:
					add(pick(2) ? mov().r(a).m(R_BP, sl()) : mov().m(R_BP, sl()).r(a));
					break;
				case 4:
					if (pick(2)) {
						add(mov().r(a).r(reg()));
						break;
					}
					// A mask, whose range an add after it may use.
					add(I(INSN_ALU, OP_SIZE_4, ALU_AND, 1).r(a).r(a).imm(pick(2) ? edges[pick(15)] : pick(256)));
					break;
				case 5: {
					// if (a cond k) {...} else {...}: the else label has one way in.
					uint32_t other = alloc_label(&h.ctx), end = alloc_label(&h.ctx);
					h.ctx.label_flags[other] |= LABEL_REFERENCED;
					h.ctx.label_flags[end] |= LABEL_REFERENCED;
					add(I(INSN_CMP, OP_SIZE_4, 0, 1).r(a).imm(edges[pick(15)]));
					add(S().jcc(conds[pick(10)], other, JMP_NEAR));
					body(depth + 1);
					add(S().jmp(end, JMP_NEAR).label(other));
					body(depth + 1);
					add(S().label(end));
					break;
				}
				}
			}
		};
		body(0);
		for (unsigned r : regs)
			add(mov().m(R_BP, slot(16 + (int)r)).r((uint8_t)r));
		both_ways b(h);
		for (int run = 0; run < 4; run++) {
			uint32_t values[6];
			for (auto &v : values)
				v = pick(4) ? (uint32_t)edges[pick(15)] : (uint32_t)rng();
			expect_same_run(h, b, [&](cg_frame &f) {
				for (int q = 0; q < 6; q++)
					f[10 + q] = values[q];
			});
		}
	}
}

} // namespace
