// Jumps to labels: short until they miss, then widened, with every other
// jump still landing on its label after the code has moved.
#include <gtest/gtest.h>

#include "tests/codegen/encoder_support.h"

namespace {

// Every relocation's displacement leads to its label, and its opcode has the
// length the relocation says.
void expect_jumps_land(const assembled &a)
{
	ASSERT_TRUE(a.ok);
	for (const code_relocation &r : a.relocations) {
		int64_t disp;
		if (r.length) {
			int32_t d;
			memcpy(&d, &a.code[r.position], 4);
			disp = d;
			uint8_t op = a.code[r.position - 1];
			EXPECT_TRUE(op == 0xe9 || (op >= 0x80 && op <= 0x8f && a.code[r.position - 2] == 0x0f));
		} else {
			disp = (int8_t)a.code[r.position];
			uint8_t op = a.code[r.position - 1];
			EXPECT_TRUE(op == 0xeb || (op >= 0x70 && op <= 0x7f));
		}
		int64_t next = r.position + (r.length ? 4 : 1);
		EXPECT_EQ(next + disp, a.labels[r.label]) << "jump to label " << r.label;
	}
}

unsigned jump_size_in_stream(const assembled &a, const code_relocation &r)
{
	uint32_t w;
	memcpy(&w, &a.stream[r.insn_offset], 4);
	return insn_jump_size(w);
}

TEST(EncoderJumps, ForwardReachAndWidening)
{
	struct {
		unsigned gap;
		const char *jump;
		unsigned passes;
	} cases[] = {
		{0, "eb 00", 1},
		{127, "eb 7f", 1},
		{128, "e9 80 00 00 00", 2},
		{200, "e9 c8 00 00 00", 2},
	};
	for (auto &c : cases) {
		assembled a = assemble(S().jmp(1).nops(c.gap).label(1).i(INSN_RET, 0).b);
		expect_jumps_land(a);
		std::vector<uint8_t> head(a.code.begin(), a.code.begin() + (a.relocations[0].length ? 5 : 2));
		EXPECT_EQ(hex(head), c.jump) << c.gap;
		EXPECT_EQ(a.passes, c.passes) << c.gap;
		EXPECT_EQ(jump_size_in_stream(a, a.relocations[0]), c.passes == 1 ? JMP_SHORT : JMP_NEAR);
	}
}

TEST(EncoderJumps, BackwardReachAndWidening)
{
	// A backward jump of -128 still fits; -129 does not.
	assembled a = assemble(S().label(1).nops(126).jcc(COND_NE, 1).b);
	expect_jumps_land(a);
	EXPECT_EQ(hex(std::vector<uint8_t>(a.code.end() - 2, a.code.end())), "75 80");
	EXPECT_EQ(a.passes, 1u);

	a = assemble(S().label(1).nops(127).jcc(COND_NE, 1).b);
	expect_jumps_land(a);
	EXPECT_EQ(hex(std::vector<uint8_t>(a.code.end() - 6, a.code.end())), "0f 85 7b ff ff ff");
	EXPECT_EQ(a.passes, 2u);
}

TEST(EncoderJumps, WideningKeepsTheOtherJumpsRight)
{
	// L1 far ahead of two jumps that miss it in the same pass; short jumps
	// around and across them, backward and forward, must follow the code.
	S s;
	s.label(2).jcc(COND_E, 3).jmp(1).nops(10).label(3).jcc(COND_B, 1).nops(40).jcc(COND_A, 2).nops(80).jmp(4);
	s.nops(20).label(4).nops(10).jcc(COND_L, 2).nops(3).label(1).jmp(3).i(INSN_RET, 0);
	assembled a = assemble(s.b);
	expect_jumps_land(a);
	EXPECT_EQ(a.passes, 2u);
	std::vector<unsigned> sizes;
	for (const code_relocation &r : a.relocations)
		sizes.push_back(jump_size_in_stream(a, r) * 10 + r.length);
	// jcc L3, jmp L1 (widened), jcc L1 (widened), jcc L2, jmp L4, jcc L2 (widened), jmp L3 (widened)
	EXPECT_EQ(sizes, (std::vector<unsigned>{0, 11, 11, 0, 0, 11, 11}));
}

TEST(EncoderJumps, WideningCanPushAnotherJumpOutOfReach)
{
	// The inner jump's widening moves L1 from 126 to 129 bytes past the
	// outer jump: a third pass widens the outer one.
	S s;
	s.jcc(COND_E, 1).jmp(2).nops(124).label(1).nops(200).label(2).i(INSN_RET, 0);
	assembled a = assemble(s.b);
	expect_jumps_land(a);
	EXPECT_EQ(a.passes, 3u);
	EXPECT_EQ(a.relocations[0].length, 1u);
	EXPECT_EQ(a.relocations[1].length, 1u);
}

TEST(EncoderJumps, LabelsAtTheEndsOfTheCode)
{
	assembled a = assemble(S().label(1).label(2).i(INSN_NOP, 0).jmp(2).jmp(3).label(3).b);
	expect_jumps_land(a);
	EXPECT_EQ(hex(a.code), "90 eb fd eb 00");
	EXPECT_EQ(a.labels[1], 0);
	EXPECT_EQ(a.labels[3], 5);
	EXPECT_EQ(a.labels[4], -1);
}

} // namespace
