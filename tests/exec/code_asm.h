// A small assembler of internal code for tests: instructions are written from
// their base and operands, in the smallest arg mode that holds the operands
// (or a forced one), with labels and jump fix-ups.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "exec/ipret.h"

namespace code_asm {

// One operand field of an instruction.
struct field {
	enum kind_t { SINGLE, PAIR, U16, U32 } kind;
	uint32_t x, y;
};
inline field S(uint32_t x) { return {field::SINGLE, x, 0}; }
inline field P(uint32_t x, uint32_t y) { return {field::PAIR, x, y}; }
inline field W16(uint16_t x) { return {field::U16, x, 0}; }
inline field W32(uint32_t x) { return {field::U32, x, 0}; }

struct assembler {
	std::vector<uint16_t> code;

	struct label_info {
		long position = -1;	// code-word index, once placed
	};
	std::vector<label_info> labels;
	struct fixup {
		size_t at;		// code-word index of the s32 field
		size_t end;		// code-word index of the end of the instruction
		unsigned label;
	};
	std::vector<fixup> fixups;

	size_t here() const { return code.size(); }

	static unsigned mode_for(uint32_t v) { return v <= 0xff ? 0 : v <= 0xffff ? 1 : 2; }

	// Writes one instruction; returns its position (code-word index).
	size_t op(unsigned base, std::initializer_list<field> fields, int forced_mode = -1)
	{
		unsigned mode = 0;
		for (auto &f : fields) {
			if (f.kind == field::SINGLE || f.kind == field::PAIR) {
				unsigned m = mode_for(f.x);
				if (f.kind == field::PAIR && mode_for(f.y) > m)
					m = mode_for(f.y);
				if (m > mode)
					mode = m;
			}
		}
		if (forced_mode >= 0) {
			if ((unsigned)forced_mode < mode)
				throw std::logic_error("operand does not fit the forced arg mode");
			mode = forced_mode;
		}
		size_t start = here();
		code.push_back((uint16_t)(base + mode * OPCODE_MODE_MULT));
		for (auto &f : fields) {
			switch (f.kind) {
			case field::SINGLE:
				if (mode == 2)
					put32(f.x);
				else
					code.push_back((uint16_t)f.x);
				break;
			case field::PAIR:
				if (mode == 0) {
					code.push_back((uint16_t)(f.x | f.y << 8));
				} else if (mode == 1) {
					code.push_back((uint16_t)f.x);
					code.push_back((uint16_t)f.y);
				} else {
					put32(f.x);
					put32(f.y);
				}
				break;
			case field::U16:
				code.push_back((uint16_t)f.x);
				break;
			case field::U32:
				put32(f.x);
				break;
			}
		}
		return start;
	}

	void put32(uint32_t v)
	{
		code.push_back((uint16_t)v);
		code.push_back((uint16_t)(v >> 16));
	}

	unsigned new_label()
	{
		labels.push_back({});
		return (unsigned)labels.size() - 1;
	}

	// A label's position is that of the word after its label opcode.
	void label(unsigned l, unsigned label_base = OPCODE_LABEL)
	{
		op(label_base, {}, 2);
		labels.at(l).position = (long)here();
	}

	// An unconditional jump: JMP_BACK_16 to a placed label at most 0xffff bytes
	// back, else JMP with a fix-up.
	size_t jmp(unsigned l)
	{
		size_t start = here();
		long target = labels.at(l).position;
		if (target >= 0 && (size_t)target <= start && (start - target) * 2 <= JMP_BACK_16_MAX)
			return op(OPCODE_JMP_BACK_16, {W16((uint16_t)((start - target) * 2))}, 2);
		op(OPCODE_JMP, {W32(0)}, 2);
		fixups.push_back({start + 1, here(), l});
		return start;
	}

	// JMP_FALSE: offsets for a false and for an exception condition.
	size_t jmp_false(uint32_t cond, unsigned l_false, unsigned l_exception)
	{
		size_t start = op(OPCODE_JMP_FALSE, {S(cond), W32(0), W32(0)});
		size_t end = here();
		fixups.push_back({end - 4, end, l_false});
		fixups.push_back({end - 2, end, l_exception});
		return start;
	}

	// Resolves the jumps; every label they name must be placed.
	std::vector<uint16_t> &finish()
	{
		for (auto &f : fixups) {
			long target = labels.at(f.label).position;
			if (target < 0)
				throw std::logic_error("jump to a label never placed");
			int32_t off = (int32_t)((target - (long)f.end) * 2);
			code[f.at] = (uint16_t)off;
			code[f.at + 1] = (uint16_t)((uint32_t)off >> 16);
		}
		fixups.clear();
		return code;
	}
};

}
