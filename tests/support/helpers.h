// Small helpers that many tests share.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load/pcode.h"

// Sleeps for ms milliseconds (only to let time pass, never to wait for a state).
static inline void sleep_ms(unsigned ms)
{
	timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000 };
	nanosleep(&ts, nullptr);
}

// The whole content of a host file, empty when it cannot be read.
static inline std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Whether vesk runs on the system's allocator: VESK_OPTIONS holds
// --system-malloc, as scripts/test-sanitize sets it so that AddressSanitizer
// sees every block. Tests that bring the runtime up in-process follow it
// too; figures that depend on our own allocator's blocks do not hold there.
static inline bool test_system_malloc(void)
{
	const char *options = getenv("VESK_OPTIONS");
	std::istringstream words(options ? options : "");
	for (std::string w; words >> w;)
		if (w == "--system-malloc")
			return true;
	return false;
}

// The pcode words of a function designator: the entries, then the specialisation words.
static inline std::vector<pcode_t> fd_words(const std::vector<pcode_t> &entries, const std::vector<pcode_t> &specialisation = {})
{
	std::vector<pcode_t> w = { (pcode_t)entries.size() };
	w.insert(w.end(), entries.begin(), entries.end());
	w.push_back((pcode_t)specialisation.size());
	w.insert(w.end(), specialisation.begin(), specialisation.end());
	return w;
}
