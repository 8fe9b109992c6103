// The pcode assembler: turns the text form described in tools/README.md into
// a builtin.pcd image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct asm_source {
	std::string name;	// shown in error messages
	std::string text;
};

struct asm_options {
	bool byte_swap = false;	// write the file in the other byte order
};

// Assembles the sources as one program. On failure returns false and sets
// error to "file:line: message".
bool asm_assemble(const std::vector<asm_source> &sources, const asm_options &options, std::vector<uint8_t> &image, std::string &error);

// The words of one function of an assembled program, found by module name and
// designator entries (top-level number, then nested indices); for tests that
// compare translated code with known pcode.
bool asm_function_words(const std::vector<asm_source> &sources, const std::string &module, const std::vector<int32_t> &entries, std::vector<int32_t> &words, std::string &error);
