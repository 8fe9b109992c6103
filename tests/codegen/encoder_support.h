// Builds insn streams by hand and runs them through the encoder the way
// the driver does: encode, resolve, widen the short jumps that miss, again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem_al.h"
#include "codegen/c2-x86.h"
#include "os/asm.h"

// Each method appends its bytes to b and returns the same object, so an insn is one chain: i() for
// the word, then its arguments in the order the encoder reads them. Nothing here checks the
// arguments against the opcode.
struct S {
	std::vector<uint8_t> b;

	S &word(uint32_t w)
	{
		// Lowest byte first, so a memcpy of these four bytes into a uint32_t gives the word back
		// on x86.
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(w >> (8 * i)));
		return *this;
	}
	S &i(unsigned op, unsigned size = OP_SIZE_4, unsigned aux = 0, unsigned flags = 0, unsigned jump = 0)
	{
		return word(insn_make(op, size, aux, flags, jump));
	}
	S &u64(int64_t v)
	{
		// The cast makes a negative value shift as its two's complement: -8 becomes f8 followed by
		// seven ff bytes.
		for (int k = 0; k < 8; k++)
			b.push_back((uint8_t)((uint64_t)v >> (8 * k)));
		return *this;
	}
	S &r(uint8_t reg)
	{
		b.push_back(reg);
		return *this;
	}
	S &imm(int64_t v)
	{
		b.push_back(ARG_IMM);
		return u64(v);
	}
	// [base + offset]
	S &m(uint8_t base, int64_t offset = 0)
	{
		b.push_back(ARG_ADDRESS_1);
		b.push_back(base);
		return u64(offset);
	}
	S &abs(int64_t address)
	{
		b.push_back(ARG_ADDRESS_0);
		return u64(address);
	}
	// [index << scale + offset], scale 1-3
	S &ix(uint8_t index, unsigned scale, int64_t offset)
	{
		// The scale is folded into the tag. Scale 0 would give the tag of m(), which is why the
		// range starts at 1.
		b.push_back((uint8_t)(ARG_ADDRESS_1 + scale));
		b.push_back(index);
		return u64(offset);
	}
	// [base + index << scale + offset], scale 0-3
	S &bi(uint8_t base, uint8_t index, unsigned scale, int64_t offset)
	{
		b.push_back((uint8_t)(ARG_ADDRESS_2 + scale));
		b.push_back(base);
		b.push_back(index);
		return u64(offset);
	}
	S &post(uint8_t reg, int64_t offset = 0)
	{
		b.push_back(ARG_ADDRESS_1_POST_I);
		b.push_back(reg);
		return u64(offset);
	}
	S &shifted(uint8_t shift, uint8_t reg)
	{
		b.push_back(ARG_SHIFTED_REGISTER);
		b.push_back(shift);
		b.push_back(reg);
		return *this;
	}
	S &raw(std::initializer_list<uint8_t> bytes)
	{
		b.insert(b.end(), bytes);
		return *this;
	}
	S &label_number(uint32_t n)
	{
		return word(n);
	}
	S &label(uint32_t n)
	{
		// The number follows as four raw bytes with no argument tag, the same layout that jmp and
		// jcc use for their target.
		return i(INSN_LABEL, 0).label_number(n);
	}
	S &jmp(uint32_t n, unsigned size = JMP_SHORT)
	{
		return i(INSN_JMP, 0, 0, 0, size).label_number(n);
	}
	S &jcc(unsigned cond, uint32_t n, unsigned size = JMP_SHORT)
	{
		return i(INSN_JMP_COND, 0, cond, 0, size).label_number(n);
	}
	S &nops(unsigned n)
	{
		// Each NOP takes four bytes in the stream but one byte of machine code, so n is also the
		// distance in code bytes that a jump has to cross.
		while (n--)
			i(INSN_NOP, 0);
		return *this;
	}
	S &then(const S &o)
	{
		b.insert(b.end(), o.b.begin(), o.b.end());
		return *this;
	}
};

inline S I(unsigned op, unsigned size = OP_SIZE_4, unsigned aux = 0, unsigned flags = 0)
{
	return S().i(op, size, aux, flags);
}

struct assembled {
	std::vector<uint8_t> code;
	// Indexed by label number; -1 where the last pass met no such label.
	std::vector<int32_t> labels;
	std::vector<code_relocation> relocations;
	std::vector<uint8_t> stream; // with the jump sizes the passes settled on
	// Counts the first pass too, so 1 means that no jump had to be widened.
	unsigned passes = 0;
	// Stays false, with code and relocations empty, when an insn is refused or a near jump does
	// not resolve.
	bool ok = false;
};

// Encodes the whole stream, resolves the jumps and widens the short ones
// that do not reach, until every jump is resolved.
inline assembled assemble(std::vector<uint8_t> stream, unsigned n_labels = 16)
{
	assembled out;
	cg_context ctx{};
	std::vector<int32_t> positions(n_labels);
	ctx.n_labels = n_labels;
	ctx.mcode.label_positions = positions.data();
	ctx.insn_in = stream.data();
	ctx.insn_in_len = stream.size();
	for (;;) {
		out.passes++;
		// Widening moves the labels behind the jump, so positions from the previous pass must not
		// survive into this one.
		for (auto &p : positions)
			p = -1;
		ctx.mcode.bytes = (uint8_t *)mem_alloc_position(0, nullptr, file_line);
		ctx.mcode.len = 0;
		ctx.mcode.relocations = (code_relocation *)mem_alloc_position(0, nullptr, file_line);
		ctx.mcode.n_relocations = 0;
		ctx.insn_in_cursor = ctx.insn_in;
		bool ok = true;
		while (ctx.insn_in_cursor < ctx.insn_in + ctx.insn_in_len) {
			if (!cgen_insn(&ctx, insn_read_u32(&ctx))) {
				ok = false;
				break;
			}
		}
		int result = ok ? 1 : 0;
		// The loop goes on after a short jump misses, so that jumps missing in the same pass are
		// widened together and cost one more pass, not one each.
		for (size_t k = 0; ok && k < ctx.mcode.n_relocations; k++) {
			code_relocation *rel = &ctx.mcode.relocations[k];
			if (resolve_relocation(&ctx, rel))
				continue;
			result = -1;
			// A near jump has no longer form to fall back on. Without this exit the outer loop
			// would repeat the same pass forever.
			if (rel->length) {
				result = 0;
				break;
			}
			uint32_t w;
			memcpy(&w, ctx.insn_in + rel->insn_offset, 4);
			// Only the size field changes, in the stream and not in the machine code, which is
			// thrown away and encoded again. Sizes never shrink back, so the retries run out.
			w = (w & ~INSN_JUMP_SIZE_MASK) | (uint32_t)JMP_NEAR << INSN_JUMP_SIZE_SHIFT;
			memcpy(ctx.insn_in + rel->insn_offset, &w, 4);
		}
		if (result != -1) {
			if (result == 1) {
				out.ok = true;
				out.code.assign(ctx.mcode.bytes, ctx.mcode.bytes + ctx.mcode.len);
				out.relocations.assign(ctx.mcode.relocations, ctx.mcode.relocations + ctx.mcode.n_relocations);
			}
			// Freed through ctx, because growing a block may have moved it from where it was
			// allocated.
			mem_free_position(ctx.mcode.bytes, file_line);
			mem_free_position(ctx.mcode.relocations, file_line);
			break;
		}
		mem_free_position(ctx.mcode.bytes, file_line);
		mem_free_position(ctx.mcode.relocations, file_line);
	}
	out.labels = positions;
	out.stream = stream;
	return out;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
	std::string s;
	// Room for a space, two digits and the terminator.
	char b[4];
	for (size_t k = 0; k < v.size(); k++) {
		snprintf(b, sizeof b, k ? " %02x" : "%02x", v[k]);
		s += b;
	}
	return s;
}

// Feature words under which the encoder is run.
#define F(x) (1u << CPU_FEATURE_##x)
// The words below build on one another, each adding features to the one before, so a sample that
// needs AVX also gets the SSE4 set.
static const uint32_t F_BASE = F(cmov) | F(sse) | F(sse2);
static const uint32_t F_SSE4 = F_BASE | F(bswap) | F(popcnt) | F(lzcnt) | F(sse3) | F(sse41);
static const uint32_t F_AVX = F_SSE4 | F(avx) | F(fma) | F(f16c) | F(bmi2);
static const uint32_t F_AVX512 = F_AVX | F(avx512) | F(avx512vl);
static const uint32_t F_FP16 = F_AVX512 | F(fp16);
// Every feature that admits EVEX code: masked off together they leave AVX2.
static const uint32_t F_ANY_AVX512 = F(avx512) | F(avx512vl) | F(avx10) | F(fp16);
static const uint32_t feature_words[] = {0, F_BASE, F_SSE4, F_AVX, F_AVX512, F_FP16};
