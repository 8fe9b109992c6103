/*
 * Writes small builtin.pcd images into a temporary directory, loads them and checks what the
 * lookups return. The loaded image belongs to the process, so a load must be paired with
 * builtin_done before the next one, and the fixture's loaded flag tracks that. Good images go
 * through load() and find(), which returns a function's words for comparison with those put in.
 * Bad images and lookups that must not fail end the process with status 127, so they run in death
 * tests that check the message too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "load/builtin.h"
#include "tests/support/pcd_image.h"
#include "tests/support/helpers.h"

namespace {

// Owns one module designator. As a temporary, as in md_holder("start").md, it lives to the end of
// the full expression, so the call that takes the pointer still sees a live designator.
struct md_holder {
	module_designator *md;
	md_holder(const char *name, bool flag_1 = false, bool flag_2 = false, uint32_t path = 0)
		: md(module_designator_alloc(path, reinterpret_cast<const uint8_t *>(name), strlen(name), flag_1, flag_2, nullptr)) {}
	~md_holder() { module_designator_free(md); }
};

struct fd_holder {
	function_designator *fd;
	fd_holder(std::vector<pcode_t> entries, std::vector<pcode_t> specialisation = {})
		: fd(function_designator_alloc(fd_words(entries, specialisation).data(), nullptr)) {}
	~fd_holder() { function_designator_free(fd); }
};

class Builtin : public testing::Test {
protected:
	std::string dir;
	// True from load() until builtin_done(). A test that calls builtin_done() itself must clear
	// it, or TearDown would call it again.
	bool loaded = false;

	void SetUp() override
	{
		// The threadsafe style starts the test program again for an EXPECT_EXIT and reruns the
		// test, SetUp included, up to that statement. The steps before a death test must therefore
		// work when repeated.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		dir = pcd_temp_dir();
	}
	void TearDown() override
	{
		if (loaded)
			builtin_done();
		pcd_remove_tree(dir);
	}
	void load(const std::vector<uint32_t> &words, bool swap = false)
	{
		pcd_write_words(dir + "/builtin.pcd", words, swap);
		builtin_init_directory(dir.c_str());
		loaded = true;
	}
	// w and len start unset and there is no result to test, because builtin_find_function ends the
	// process when the lookup fails. The vector is a copy, so it stays valid after builtin_done().
	std::vector<pcode_t> find(const char *module, std::vector<pcode_t> entries, std::vector<pcode_t> specialisation = {}, bool flag_2 = false)
	{
		md_holder m(module, false, flag_2);
		fd_holder f(entries, specialisation);
		const pcode_t *w;
		size_t len;
		builtin_find_function(m.md, f.fd, &w, &len);
		return std::vector<pcode_t>(w, w + len);
	}
};

// The worked example: start function 0 (27 words) and a compiler module whose
// three entries share it; 280 bytes.
std::vector<uint32_t> worked_example()
{
	std::vector<uint32_t> w = {
		1, 0, 0, 0, 1, 0, 1, 1, 0, 5, 0x72617473, 0x74, (uint32_t)-25, (uint32_t)-25, 0, 0, 0,
		54, 0, 22, 2, 0, 0, 57, 2, 1, 0,
	};
	for (int i = 0; i < 3; i++) {
		w.push_back(0);
		w.push_back(27);
	}
	// A module's key follows its function table: key flags, name length, then the name, one
	// character to a word. From word 27 the table takes 6 words and this key 19, so the next table
	// starts at word 52, byte 208.
	w.push_back(0);
	w.push_back(17);
	for (char c : std::string("compiler/compiler"))
		w.push_back((uint8_t)c);
	w.insert(w.end(), { 0, 27, 0, 5, 's', 't', 'a', 'r', 't' });
	w.insert(w.end(), { 108, 3, 208, 1 });
	// The trailer is five words: directory offset, module count, offset and count of the
	// specialised index, signature. The directory is at word 61, byte 244; the empty index gets
	// the trailer's own offset, word 65, byte 260.
	w.insert(w.end(), { 244, 2, 260, 0, BUILTIN_SIGNATURE });
	return w;
}

}

TEST_F(Builtin, WorkedExampleInBothByteOrders)
{
	std::vector<uint32_t> image = worked_example();
	ASSERT_EQ(image.size() * 4, 280u);
	std::vector<pcode_t> start(image.begin(), image.begin() + 27);
	for (bool swap : { false, true }) {
		load(image, swap);
		EXPECT_EQ(std::string(builtin_path), dir + "/builtin.pcd");
		EXPECT_EQ(std::string(builtin_lib_path), dir);
		EXPECT_TRUE(builtin_test_module(md_holder("start").md));
		EXPECT_TRUE(builtin_test_module(md_holder("compiler/compiler").md));
		EXPECT_TRUE(builtin_test_module(md_holder("start", true).md));	// flag_1 takes no part
		EXPECT_FALSE(builtin_test_module(md_holder("start", false, true).md));
		EXPECT_FALSE(builtin_test_module(md_holder("start", false, false, 1).md));
		EXPECT_FALSE(builtin_test_module(md_holder("star").md));
		EXPECT_FALSE(builtin_test_module(md_holder("startx").md));
		EXPECT_FALSE(builtin_test_module(md_holder("").md));
		EXPECT_EQ(find("start", { 0 }), start);
		EXPECT_EQ(find("compiler/compiler", { 2 }), start);
		builtin_done();
		loaded = false;
	}
}

// Names sort by characters, the shorter first on a common prefix, then by key flags.
TEST_F(Builtin, ModuleDirectoryOrder)
{
	// In directory order, which differs from module_designator_compare: here "ab" comes before
	// "b", there the shorter name is first. "\xff" is last because characters compare as unsigned,
	// 255 and not -1.
	const char *names[] = { "", "a", "ab", "ab", "abc", "b", "\xff" };
	const uint32_t flags[] = { 0, 2, 0, 2, 0, 0, 0 };
	std::vector<pcd_module> mods;
	for (int i = 0; i < 7; i++)
		mods.push_back({ names[i], flags[i], { pcd_function(names[i], 100 + i) } });
	load(pcd_image(mods));
	for (int i = 0; i < 7; i++) {
		md_holder m(names[i], false, flags[i] == 2);
		EXPECT_TRUE(builtin_test_module(m.md)) << i;
		// The number given to pcd_function is the function's last word, so it tells the two
		// modules named "ab" apart.
		EXPECT_EQ(find(names[i], { 0 }, {}, flags[i] == 2).back(), 100 + i) << i;
	}
	EXPECT_FALSE(builtin_test_module(md_holder("a").md));	// only "a" with key flags 2 exists
	EXPECT_FALSE(builtin_test_module(md_holder("abc", false, true).md));
	EXPECT_FALSE(builtin_test_module(md_holder("aa").md));
}

TEST_F(Builtin, EmptyFileIsAccepted)
{
	load(pcd_image({}));
	EXPECT_FALSE(builtin_test_module(md_holder("start").md));
	EXPECT_FALSE(builtin_test_module(module_designator_internal));
	md_holder m("x");
	fd_holder f({ 0 }, { 1 });
	EXPECT_FALSE(builtin_find_spec_function(m.md, f.fd, nullptr, nullptr));
}

// The entries of a designator are a path: the first picks a function of the module, each later one
// a function nested in the one before. { 1, 2, 1 } is outer, then inner, then deep1.
TEST_F(Builtin, NestedFunctions)
{
	auto inner = pcd_function("inner", 21, { pcd_function("deep0", 30), pcd_function("deep1", 31) });
	auto outer = pcd_function("outer", 1, { pcd_function("n0", 10), pcd_function("n1_", 11), inner });
	load(pcd_image({ { "m", 0, { pcd_function("f0", 0), outer } } }));
	EXPECT_EQ(find("m", { 1 }), outer);
	EXPECT_EQ(find("m", { 1, 0 }), pcd_function("n0", 10));
	EXPECT_EQ(find("m", { 1, 2 }), inner);
	EXPECT_EQ(find("m", { 1, 2, 1 }), pcd_function("deep1", 31));
}

// A designator's words are key flags, name length, name, entry count, entries, specialisation
// count and specialisation. So s1 precedes s2 by its count, 1 before 2, "mm" follows "m" by its
// name length, and key flags 2 put s5 last.
TEST_F(Builtin, SpecialisedFunctions)
{
	// Sorted by designator words as signed integers, the shorter first.
	std::vector<pcd_specialisation> specialisations = {
		{ pcd_designator("m", 0, { 0 }, { -5 }), pcd_function("s0", 0) },
		{ pcd_designator("m", 0, { 0 }, { 1 }), pcd_function("s1", 1) },
		{ pcd_designator("m", 0, { 0 }, { 1, 2 }), pcd_function("s2", 2) },
		{ pcd_designator("m", 0, { 1 }, { 7 }), pcd_function("s3", 3) },
		{ pcd_designator("mm", 0, { 0 }, { 1 }), pcd_function("s4", 4) },
		{ pcd_designator("m", 2, { 0 }, { 1 }), pcd_function("s5", 5) },
	};
	load(pcd_image({ { "m", 0, { pcd_function("plain", 9) } }, { "m", 2, { pcd_function("plain2", 8) } } }, specialisations));
	struct {
		const char *module;
		bool flag_2;
		std::vector<pcode_t> e, s;
		int expect;	// index into specialisations, -1 when absent
	} cases[] = {
		{ "m", false, { 0 }, { -5 }, 0 }, { "m", false, { 0 }, { 1 }, 1 }, { "m", false, { 0 }, { 1, 2 }, 2 },
		{ "m", false, { 1 }, { 7 }, 3 }, { "mm", false, { 0 }, { 1 }, 4 }, { "m", true, { 0 }, { 1 }, 5 },
		{ "m", false, { 0 }, { 2 }, -1 }, { "m", false, { 0 }, { 1, 3 }, -1 }, { "m", false, { 2 }, { 7 }, -1 },
		{ "m", false, { 0, 0 }, { 1 }, -1 }, { "n", false, { 0 }, { 1 }, -1 },
	};
	for (auto &c : cases) {
		md_holder m(c.module, false, c.flag_2);
		fd_holder f(c.e, c.s);
		const pcode_t *w = nullptr;
		size_t len = 0;
		bool found = builtin_find_spec_function(m.md, f.fd, &w, &len);
		EXPECT_EQ(found, c.expect >= 0) << c.module << " " << c.e[0];
		if (found && c.expect >= 0) {
			EXPECT_EQ(std::vector<pcode_t>(w, w + len), specialisations[c.expect].function);
			EXPECT_TRUE(builtin_find_spec_function(m.md, f.fd, nullptr, nullptr));
		}
	}
	// A designator with a specialisation is looked up among the specialised functions, one without
	// it in the module's own table, so the specialised forms of function 0 do not hide the plain
	// one.
	EXPECT_EQ(find("m", { 1 }, { 7 }), specialisations[3].function);
	EXPECT_EQ(find("m", { 0 }).back(), 9);
}

TEST_F(Builtin, FileProblemsAreFatal)
{
	std::vector<uint32_t> good = pcd_image({ { "start", 0, { pcd_function("start", 1) } } });
	std::string path = dir + "/builtin.pcd";
	// The fixed fallback directory does not exist here.
	EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "^FATAL ERROR: unable to find builtin.pcd\r\n$");
	mkdir(path.c_str(), 0755);
	EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "^FATAL ERROR: builtin file is not a regular file\r\n$");
	rmdir(path.c_str());
	// 0, 16 and 19 are less than the 20 bytes of the trailer; 21 and 22 are not whole 4-byte
	// words.
	for (size_t size : { 0, 16, 19, 22, 21 }) {
		std::vector<uint8_t> bytes(size, 0);
		pcd_write_bytes(path, bytes.data(), bytes.size());
		EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "^FATAL ERROR: builtin file has invalid size\r\n$") << size;
	}
	for (uint32_t sig : { 0u, 0x6b736555u, 0x56656b73u /* "skeV" */ }) {
		std::vector<uint32_t> w = good;
		w.back() = sig;
		pcd_write_words(path, w);
		EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "^FATAL ERROR: builtin file doesn't have a signature\r\n$");
	}
}

// Offsets and counts that point outside the file stop with a message.
TEST_F(Builtin, DamagedFilesAreFatal)
{
	std::vector<pcd_specialisation> specialisations = { { pcd_designator("start", 0, { 0 }, { 1 }), pcd_function("s", 5) } };
	const std::vector<uint32_t> good = pcd_image({ { "start", 0, { pcd_function("start", 1), pcd_function("two", 2) } } }, specialisations);
	const size_t n = good.size();
	// The file holds byte offsets, so dividing by 4 gives indexes into the vector. The trailer's
	// five words are n - 5 to n - 1.
	const uint32_t dir_off = good[n - 5] / 4, spec_off = good[n - 3] / 4;
	// table has two words, offset and length, for each of the two functions, so the key flags are
	// at + 4 and the name length at + 5. In entry the name "start" takes two words, which puts the
	// entry count at + 4.
	const uint32_t table = good[dir_off] / 4, entry = good[spec_off] / 4;
	struct {
		size_t word;
		uint32_t value;
	} damage[] = {
		{ n - 5, (uint32_t)n * 4 },		// directory beyond the end
		{ n - 5, 2 },				// unaligned directory
		{ n - 4, 0x20000001 },			// too many modules
		{ n - 3, (uint32_t)n * 4 - 4 },		// specialised index beyond the end
		{ n - 2, 0x40000000 },			// too many specialised functions
		{ dir_off, 0xfffffff8 },		// function table offset
		{ dir_off + 1, 0x7fffffff },		// function count
		{ table + 1, 0x40000000 },		// function length
		{ table + 2, (uint32_t)n * 4 },		// function offset
		{ table + 5, 0xffffffff },		// module name length
		{ spec_off, 0xfffffffc },		// specialised entry offset
		{ entry + 1, 0xfffffffd },		// name length in its designator
		{ entry + 4, 0x3fffffff },		// its entry count
		{ entry + 6, 0x10000000 },		// its specialisation count
		{ entry + 8, 0xfffffff0 },		// its function length
	};
	for (auto &d : damage) {
		std::vector<uint32_t> w = good;
		w[d.word] = d.value;
		// Odd word indexes are written byte-swapped, so damage is tried in both byte orders.
		pcd_write_words(dir + "/builtin.pcd", w, d.word % 2);
		EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "^FATAL ERROR: builtin file .*builtin.pcd is damaged: [a-z -]+\r\n$") << d.word;
	}
	// A truncated file: the trailer of the shorter file no longer describes it.
	std::vector<uint32_t> cut(good.begin(), good.begin() + (long)n / 2);
	// With the old trailer behind the first half, size and signature still pass, but the offsets
	// are those of the longer file.
	cut.insert(cut.end(), good.end() - 5, good.end());
	pcd_write_words(dir + "/builtin.pcd", cut);
	EXPECT_EXIT(builtin_init_directory(dir.c_str()), testing::ExitedWithCode(127), "is damaged");
}

TEST_F(Builtin, DamagedNestedFunctionsAreFatal)
{
	auto outer = pcd_function("outer", 1, { pcd_function("n0", 10), pcd_function("n1", 11) });
	// The second nested record claims more words than the function holds.
	auto bad_length = outer;
	// The name "outer" fills words 10 and 11, word 12 is the length of the first nested record and
	// its words start at 13. Adding that length gives the length word of the second record.
	bad_length[13 + bad_length[12]] = 1000;
	// The name blob runs past the end of the function.
	auto bad_name = outer;
	bad_name[9] = 4000;
	for (auto &f : { bad_length, bad_name }) {
		// Loading succeeds, as nested records are checked by the lookup that walks them. Entry 1
		// makes the walk step over the first record.
		load(pcd_image({ { "m", 0, { f } } }));
		EXPECT_EXIT(find("m", { 0, 1 }), testing::ExitedWithCode(127), "is damaged: nested function out of range");
		builtin_done();
		loaded = false;
	}
}

TEST_F(Builtin, LookupsThatMustSucceed)
{
	load(pcd_image({ { "m", 0, { pcd_function("f", 0, { pcd_function("n", 1) }) } } }));
	EXPECT_EXIT(find("x", { 0 }), testing::ExitedWithCode(127), "^INTERNAL ERROR at builtin.cpp:[0-9]+: builtin_find_function: builtin module x not found\r\n");
	EXPECT_EXIT(find("m", { 1 }), testing::ExitedWithCode(127), "builtin_find_function: invalid index in m: 1 >= 1");
	// The index is checked as unsigned, so -1 becomes 4294967295 and fails the upper bound.
	EXPECT_EXIT(find("m", { -1 }), testing::ExitedWithCode(127), "builtin_find_function: invalid index in m: 4294967295 >= 1");
	// The message gives the index and the count of nested functions: 1 of 1 here, and 0 of 0
	// below, since "n" has none.
	EXPECT_EXIT(find("m", { 0, 1 }), testing::ExitedWithCode(127), "builtin_walk_nested: invalid nested function: 1, 1");
	EXPECT_EXIT(find("m", { 0, 0, 0 }), testing::ExitedWithCode(127), "builtin_walk_nested: invalid nested function: 0, 0");
	EXPECT_EXIT(find("m", { 0 }, { 3 }), testing::ExitedWithCode(127), "builtin_find_function: specialized function not found");
}
