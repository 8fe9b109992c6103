// The escape profile of a run (--profile=escape) read back: at its end the
// runtime prints "function:line count opcode,position" for every instruction
// of compiled code that left to the interpreter, an instruction counting
// under the line of the last line record before it.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct escape_item {
	int line;
	uint64_t count;
	std::string opcode;	// without its OPCODE_ prefix and its size digits
};

// The items of one function.
static inline std::vector<escape_item> escapes(const std::string &err, const char *function = "main")
{
	std::vector<escape_item> v;
	std::istringstream lines(err);
	std::string line, prefix = std::string(function) + ":";
	while (std::getline(lines, line)) {
		size_t at = line.find("DEBUG MESSAGE: ");
		if (at == std::string::npos)
			continue;
		std::istringstream in(line.substr(at + 15));
		std::string where, opcode;
		uint64_t count = 0;
		if (!(in >> where >> count >> opcode) || where.compare(0, prefix.size(), prefix))
			continue;
		if (!opcode.compare(0, 7, "OPCODE_"))
			opcode = opcode.substr(7);
		opcode = opcode.substr(0, opcode.find_first_of("0123456789,"));
		v.push_back({std::stoi(where.substr(prefix.size())), count, opcode});
	}
	return v;
}

// The escapes of one opcode (on one line when `line` is not negative).
static inline uint64_t escapes_of(const std::vector<escape_item> &v, const std::string &opcode, int line = -1)
{
	uint64_t n = 0;
	for (const escape_item &e : v)
		if (e.opcode == opcode && (line < 0 || e.line == line))
			n += e.count;
	return n;
}

// All escapes of one function.
static inline uint64_t escape_total(const std::string &err, const char *function = "main")
{
	uint64_t n = 0;
	for (const escape_item &e : escapes(err, function))
		n += e.count;
	return n;
}
