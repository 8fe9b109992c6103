// Hand-built builtin.pcd images and temporary directories for tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "load/pcode.h"
#include "tests/support/helpers.h"

// Builds pcode images in memory as vectors of 32-bit words and puts them on disk for a test to
// load. Function and designator words made by the small builders go into the two structs, which
// pcd_image lays out as one image. pcd_write_words then stores that image, in either byte order,
// usually in a directory from pcd_temp_dir, which the caller hands to pcd_remove_tree at the end.
// Failures to create the directory or write a file abort the test program.
struct pcd_module {
	std::string name;
	uint32_t key_flags;
	std::vector<std::vector<pcode_t>> functions;
};

struct pcd_specialisation {
	std::vector<pcode_t> designator;	// a pcode designator
	std::vector<pcode_t> function;
};

// Appends the length in bytes, then the bytes four to a word, lowest byte first, the last word
// padded with zeros: "abcde" gives 5, 0x64636261, 0x65. An empty string gives the single word 0.
static inline void pcd_push_blob(std::vector<pcode_t> &w, const std::string &s)
{
	w.push_back((pcode_t)s.size());
	for (size_t i = 0; i < s.size(); i += 4) {
		uint32_t word = 0;
		for (size_t b = 0; b < 4 && i + b < s.size(); b++)
			word |= (uint32_t)(uint8_t)s[i + b] << (8 * b);
		w.push_back((pcode_t)word);
	}
}

// A function of the given name whose body is one marker word, with nested functions.
static inline std::vector<pcode_t> pcd_function(const std::string &name, pcode_t marker, const std::vector<std::vector<pcode_t>> &nested = {})
{
	std::vector<pcode_t> w = { 1, 0, (pcode_t)nested.size(), 0, 0, 0, 1, 1, 0 };
	pcd_push_blob(w, name);
	// Each nested function follows its own length in words, so a reader can step over it.
	for (auto &n : nested) {
		w.push_back((pcode_t)n.size());
		w.insert(w.end(), n.begin(), n.end());
	}
	w.push_back(marker);
	return w;
}

// The pcode designator of module `name` (path 0) and the given entries and specialisation words.
static inline std::vector<pcode_t> pcd_designator(const std::string &name, pcode_t word0, const std::vector<pcode_t> &entries, const std::vector<pcode_t> &specialisation)
{
	std::vector<pcode_t> w = { word0 };
	pcd_push_blob(w, name);
	std::vector<pcode_t> fd = fd_words(entries, specialisation);
	w.insert(w.end(), fd.begin(), fd.end());
	return w;
}

// Lays modules and specialised functions out in the order given (callers
// sort them), followed by the trailer.
static inline std::vector<uint32_t> pcd_image(const std::vector<pcd_module> &modules, const std::vector<pcd_specialisation> &specialisations = {})
{
	// Offsets are in bytes, lengths in words or entries. One module "a" with one function of 3
	// words: function at 0, its table {0, 3} at 12, key flags at 20, name length at 24, name at
	// 28, directory {12, 1} at 32, trailer at 40.
	std::vector<uint32_t> f;
	std::vector<std::pair<uint32_t, uint32_t>> dir;
	for (auto &m : modules) {
		std::vector<std::pair<uint32_t, uint32_t>> table;
		for (auto &fn : m.functions) {
			table.push_back({ (uint32_t)f.size() * 4, (uint32_t)fn.size() });
			f.insert(f.end(), fn.begin(), fn.end());
		}
		dir.push_back({ (uint32_t)f.size() * 4, (uint32_t)table.size() });
		for (auto &e : table) {
			f.push_back(e.first);
			f.push_back(e.second);
		}
		f.push_back(m.key_flags);
		// Unlike a blob, the name here takes a whole word for each character.
		f.push_back((uint32_t)m.name.size());
		for (unsigned char c : m.name)
			f.push_back(c);
	}
	std::vector<uint32_t> offs;
	for (auto &s : specialisations) {
		offs.push_back((uint32_t)f.size() * 4);
		// No length precedes the designator; its own counts tell where it ends and the function's
		// length begins.
		f.insert(f.end(), s.designator.begin(), s.designator.end());
		f.push_back((uint32_t)s.function.size());
		f.insert(f.end(), s.function.begin(), s.function.end());
	}
	uint32_t spec_index = (uint32_t)f.size() * 4;
	f.insert(f.end(), offs.begin(), offs.end());
	uint32_t dir_off = (uint32_t)f.size() * 4;
	for (auto &d : dir) {
		f.push_back(d.first);
		f.push_back(d.second);
	}
	// The trailer must stay last, with the signature as the final word: the offsets before it are
	// known only once everything else is laid out.
	f.push_back(dir_off);
	f.push_back((uint32_t)dir.size());
	f.push_back(spec_index);
	f.push_back((uint32_t)specialisations.size());
	f.push_back(BUILTIN_SIGNATURE);
	return f;
}

static inline std::string pcd_temp_dir(void)
{
	const char *base = getenv("TMPDIR");
	// mkdtemp overwrites the six X in place, so the string must be writable.
	std::string t = std::string(base && *base ? base : "/tmp") + "/vesk-test-XXXXXX";
	if (!mkdtemp(t.data()))
		abort();
	return t;
}

static inline void pcd_write_bytes(const std::string &path, const void *data, size_t size)
{
	int h = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (h < 0 || (size && write(h, data, size) != (ssize_t)size) || close(h))
		abort();
}

static inline void pcd_write_words(const std::string &path, const std::vector<uint32_t> &words, bool swap = false)
{
	// Swaps a copy, so the caller can write the same image in both orders.
	std::vector<uint32_t> w = words;
	if (swap)
		for (auto &x : w)
			x = __builtin_bswap32(x);
	pcd_write_bytes(path, w.data(), w.size() * 4);
}

static inline void pcd_remove_tree(const std::string &path)
{
	// lstat does not follow a symbolic link, so a link is unlinked and its target kept. A path
	// that does not exist is ignored.
	struct stat st;
	if (lstat(path.c_str(), &st))
		return;
	if (S_ISDIR(st.st_mode)) {
		if (DIR *d = opendir(path.c_str())) {
			while (dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
					pcd_remove_tree(path + "/" + e->d_name);
			closedir(d);
		}
		// rmdir takes only an empty directory, hence the entries go first.
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}
