// Structured damage to pcode assembler text, for the fuzzers: the kinds of
// change that a damaged word makes meaningful (an operation's number or
// counts, two variables in one slot, an operand replaced by another operand
// of the same instruction, a flag, a dropped instruction, a variable's type).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace pcode_mutate {

// A line of assembler text cut into words; quoted strings stay whole and a
// comment is dropped.
inline std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> w;
	std::string cur;
	bool quoted = false;
	for (size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (quoted) {
			cur += c;
			if (c == '\\' && i + 1 < line.size())
				cur += line[++i];
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '#' || c == ';')
			break;
		if (c == ' ' || c == '\t') {
			if (!cur.empty())
				w.push_back(cur);
			cur.clear();
			continue;
		}
		if (c == '"')
			quoted = true;
		cur += c;
	}
	if (!cur.empty())
		w.push_back(cur);
	return w;
}

inline std::string join(const std::vector<std::string> &w)
{
	std::string s = " ";
	for (const std::string &x : w)
		s += " " + x;
	return s;
}

// The program text as lines, with each line's function and what it is.
struct program_text {
	std::vector<std::string> lines;
	std::vector<int> function;	// index of the function a line belongs to, or -1
	std::vector<std::vector<std::string>> vars;	// per function, in order

	explicit program_text(const std::string &src)
	{
		size_t at = 0;
		int fn = -1, count = 0;
		while (at <= src.size()) {
			size_t nl = src.find('\n', at);
			if (nl == std::string::npos)
				nl = src.size();
			lines.push_back(src.substr(at, nl - at));
			at = nl + 1;
		}
		for (const std::string &l : lines) {
			std::vector<std::string> w = words_of(l);
			if (!w.empty() && (w[0] == "function" || w[0] == "record")) {
				fn = count++;
				vars.emplace_back();
			} else if (!w.empty() && w[0] == "end") {
				function.push_back(fn);
				fn = -1;
				continue;
			}
			function.push_back(fn);
			if (fn >= 0 && w.size() >= 3 && (w[0] == "var" || w[0] == "arg"))
				vars[(size_t)fn].push_back(w[1]);
		}
	}
	std::string text() const
	{
		std::string s;
		for (const std::string &l : lines)
			s += l + "\n";
		return s;
	}
	bool is_var(size_t i) const
	{
		std::vector<std::string> w = words_of(lines[i]);
		return function[i] >= 0 && w.size() >= 3 && (w[0] == "var" || w[0] == "arg");
	}
	bool is_instruction(size_t i) const
	{
		std::vector<std::string> w = words_of(lines[i]);
		return function[i] >= 0 && !w.empty() && (isupper((unsigned char)w[0][0]) || w[0] == "insn") && w[0] != "Args";
	}
	bool names_var(int fn, const std::string &w) const
	{
		for (const std::string &v : vars[(size_t)fn])
			if (v == w)
				return true;
		return false;
	}
};

// One structured change of the program: an operation's number or counts,
// slots shared, an operand replaced (often by another operand of the same
// instruction), a flag flipped, an instruction dropped, a variable's type
// changed. False when the program has no place for it.
inline bool mutate_program(std::mt19937 &rng, program_text &p, std::string &what)
{
	auto pick = [&rng](size_t n) { return (size_t)(rng() % (n ? n : 1)); };
	std::vector<size_t> io, insn, vars;
	for (size_t i = 0; i < p.lines.size(); i++) {
		if (p.is_var(i))
			vars.push_back(i);
		if (p.is_instruction(i)) {
			insn.push_back(i);
			if (words_of(p.lines[i])[0] == "Io")
				io.push_back(i);
		}
	}
	switch (rng() % 8) {
	case 0:
	case 1: {
		if (io.empty())
			return false;
		size_t i = io[pick(io.size())];
		std::vector<std::string> w = words_of(p.lines[i]);
		// Wider than what strtol gives, so that a step past its range
		// cannot overflow.
		long long code = strtol(w[1].c_str(), nullptr, 0);
		code = rng() % 2 ? (long long)(rng() % 140) : code + (long long)(rng() % 7) - 3;
		w[1] = std::to_string(code < 0 ? 0 : code);
		if (rng() % 4 == 0 && w.size() > 4) {
			size_t k = 2 + pick(3);
			long long c = (long long)strtol(w[k].c_str(), nullptr, 0) + (rng() % 2 ? 1 : -1);
			w[k] = std::to_string(c < 0 ? 0 : c);
		}
		p.lines[i] = join(w);
		what = "operation: " + p.lines[i];
		return true;
	}
	case 2: {
		// Two variables of one function in one slot, as the assembler numbers them.
		if (vars.size() < 2)
			return false;
		size_t a = vars[pick(vars.size())];
		std::vector<size_t> same;
		for (size_t v : vars)
			if (v != a && p.function[v] == p.function[a])
				same.push_back(v);
		if (same.empty())
			return false;
		size_t b = same[pick(same.size())];
		long long highest = -1, slot_b = -1;
		for (size_t v : vars) {
			if (p.function[v] != p.function[a])
				continue;
			std::vector<std::string> w = words_of(p.lines[v]);
			long long s = highest + 1;
			for (const std::string &x : w)
				if (x.rfind("slot=", 0) == 0)
					s = strtol(x.c_str() + 5, nullptr, 0);
			if (std::find(w.begin(), w.end(), "elided") != w.end())
				continue;
			if (s > highest)
				highest = s;
			if (v == b)
				slot_b = s;
		}
		if (slot_b < 0)
			return false;
		std::vector<std::string> w = words_of(p.lines[a]), kept;
		for (const std::string &x : w)
			if (x.rfind("slot=", 0) != 0 && x != "elided")
				kept.push_back(x);
		kept.push_back("slot=" + std::to_string(slot_b));
		p.lines[a] = join(kept);
		what = "slot: " + p.lines[a];
		return true;
	}
	case 3:
	case 4: {
		if (insn.empty())
			return false;
		size_t i = insn[pick(insn.size())];
		int fn = p.function[i];
		std::vector<std::string> w = words_of(p.lines[i]);
		std::vector<size_t> at;
		for (size_t k = 1; k < w.size(); k++)
			if (p.names_var(fn, w[k]))
				at.push_back(k);
		if (at.empty())
			return false;
		size_t k = at[pick(at.size())];
		if (at.size() > 1 && rng() % 2)
			w[k] = w[at[pick(at.size())]];
		else
			w[k] = p.vars[(size_t)fn][pick(p.vars[(size_t)fn].size())];
		p.lines[i] = join(w);
		what = "operand: " + p.lines[i];
		return true;
	}
	case 5: {
		if (insn.empty())
			return false;
		size_t i = insn[pick(insn.size())];
		std::vector<std::string> w = words_of(p.lines[i]);
		std::vector<size_t> at;
		for (size_t k = 1; k < w.size(); k++)
			if (w[k] == "0" || w[k] == "1")
				at.push_back(k);
		if (at.empty())
			return false;
		size_t k = at[pick(at.size())];
		w[k] = w[k] == "0" ? "1" : "0";
		p.lines[i] = join(w);
		what = "flag: " + p.lines[i];
		return true;
	}
	case 6: {
		if (insn.empty())
			return false;
		size_t i = insn[pick(insn.size())];
		what = "dropped: " + p.lines[i];
		p.lines[i] = "";
		return true;
	}
	default: {
		if (vars.empty())
			return false;
		static const char *const types[] = {"int32", "int", "int64", "uint8", "bool", "unknown", "real64", "real32", "int16"};
		size_t i = vars[pick(vars.size())];
		std::vector<std::string> w = words_of(p.lines[i]);
		w[2] = types[pick(sizeof types / sizeof types[0])];
		p.lines[i] = join(w);
		what = "type: " + p.lines[i];
		return true;
	}
	}
}


} // namespace pcode_mutate
