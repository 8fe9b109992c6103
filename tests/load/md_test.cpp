/*
 * Checks the designators that name a module and a function: their order, their length, and their
 * encoding into pcode words and back. The helpers build designators from plain values, and the
 * caller frees them. A successful load moves the cursor past what it read, so the tests follow the
 * cursor as well as the values. A negative first word is an error returned to the caller, while
 * bad counts and blob lengths end the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/mem_al.h"
#include "load/md.h"
#include "tests/support/helpers.h"

namespace {

struct md_case {
	uint32_t path;
	const char *name;
	bool f1, f2;
};

module_designator *make_md(const md_case &c)
{
	return module_designator_alloc(c.path, reinterpret_cast<const uint8_t *>(c.name), strlen(c.name), c.f1, c.f2, nullptr);
}

function_designator *make_fd(std::vector<pcode_t> entries, std::vector<pcode_t> specialisation)
{
	return function_designator_alloc(fd_words(entries, specialisation).data(), nullptr);
}

// Reduces a comparison result to -1, 0 or 1, so its size does not matter: sign(-4) is 0 - 1 = -1.
int sign(int x) { return (x > 0) - (x < 0); }

}

// Module designators listed in ascending order: path, flag_1, flag_2, name
// length, then name bytes (unsigned).
TEST(ModuleDesignator, Order)
{
	// "b" comes before "ab" because length counts before the bytes, "a" with flag_2 after "abc"
	// because flags count before length, and path 0x80000000 is last because paths compare as
	// unsigned.
	const md_case ordered[] = {
		{ 0, "", false, false },
		{ 0, "b", false, false },
		{ 0, "ab", false, false },
		{ 0, "a\xff", false, false },
		{ 0, "abc", false, false },
		{ 0, "a", false, true },
		{ 0, "a", true, false },
		{ 0, "a", true, true },
		{ 1, "", false, false },
		{ 0x80000000u, "a", false, false },
	};
	const size_t n = sizeof ordered / sizeof ordered[0];
	for (size_t i = 0; i < n; i++) {
		for (size_t j = 0; j < n; j++) {
			module_designator *a = make_md(ordered[i]), *b = make_md(ordered[j]);
			EXPECT_EQ(sign(module_designator_compare(a, b)), sign((int)i - (int)j)) << i << " " << j;
			module_designator_free(a);
			module_designator_free(b);
		}
	}
	module_designator *empty = make_md(ordered[0]);
	EXPECT_EQ(module_designator_length(empty), 10u);
	EXPECT_EQ(module_designator_compare(empty, module_designator_internal), 0);
	EXPECT_EQ(module_designator_length(module_designator_internal), 10u);
	module_designator_free(empty);
}

TEST(FunctionDesignator, Order)
{
	// Ascending by entry count, then specialisation count, then the words as signed numbers. So {
	// 5 } comes before { 3 } with { -7 }, and { 0, 0 } with { 1 } after { 1, 0 }.
	struct {
		std::vector<pcode_t> e, s;
	} ordered[] = {
		{ { -1 }, {} },
		{ { 0 }, {} },
		{ { 5 }, {} },
		{ { 0x7fffffff }, {} },
		{ { 3 }, { -7 } },
		{ { 3 }, { 2 } },
		{ { 0, 0 }, {} },
		{ { 0, 1 }, {} },
		{ { 1, 0 }, {} },
		{ { 0, 0 }, { 1 } },
	};
	const size_t n = sizeof ordered / sizeof ordered[0];
	for (size_t i = 0; i < n; i++) {
		for (size_t j = 0; j < n; j++) {
			function_designator *a = make_fd(ordered[i].e, ordered[i].s), *b = make_fd(ordered[j].e, ordered[j].s);
			// Without sign() around it, function_designator_compare has to return exactly -1, 0 or
			// 1.
			EXPECT_EQ(function_designator_compare(a, b), sign((int)i - (int)j)) << i << " " << j;
			function_designator_free(a);
			function_designator_free(b);
		}
	}
}

TEST(FunctionDesignator, ConstructorsAndCopy)
{
	function_designator *s = function_designator_alloc_single(42, nullptr);
	EXPECT_EQ(s->n_entries, 1u);
	EXPECT_EQ(s->n_specialisation, 0u);
	EXPECT_EQ(s->entries[0], 42);
	EXPECT_EQ(function_designator_length(s), 12u);

	// 7 becomes the first entry; 3 is the number of further entries, which the caller fills in.
	function_designator *in = function_designator_alloc_internal(7, 3, nullptr);
	EXPECT_EQ(in->n_entries, 4u);
	EXPECT_EQ(in->n_specialisation, 0u);
	EXPECT_EQ(in->entries[0], 7);
	in->entries[1] = 1;
	in->entries[2] = 2;
	in->entries[3] = 3;

	function_designator *f = make_fd({ 1, 2 }, { 9, -9, 8 });
	// Two counts, two entries and three specialisation words of 4 bytes each make 28.
	EXPECT_EQ(function_designator_length(f), 28u);
	function_designator *c = function_designator_copy(f, nullptr);
	EXPECT_EQ(memcmp(c, f, 28), 0);
	EXPECT_EQ(function_designator_compare(c, f), 0);
	for (auto *p : { s, in, f, c })
		function_designator_free(p);
}

// Designators encode into pcode words and load back unchanged.
TEST(PcodeDesignator, RoundTrip)
{
	// The first word is path * 8 + flag_2 * 2 + flag_1, so 3 * 8 + 2 + 1 = 27. Names are packed
	// four bytes to a word, the first in the lowest byte, padded with zeros. Path 0x0fffffff is
	// the largest that keeps this word positive.
	struct {
		md_case m;
		std::vector<pcode_t> e, s;
		std::vector<pcode_t> words;	// expected encoding, when given
	} cases[] = {
		{ { 3, "abcde", true, true }, { 0 }, {}, { 27, 5, 0x64636261, 0x65, 1, 0, 0 } },
		{ { 0, "start", false, false }, { 2 }, {}, { 0, 5, 0x72617473, 0x74, 1, 2, 0 } },
		{ { 0, "", false, false }, { 4, 1 }, { -1 }, { 0, 0, 2, 4, 1, 1, -1 } },
		{ { 1, "abcd", false, true }, { 0 }, { 1, 2 }, { 10, 4, 0x64636261, 1, 0, 2, 1, 2 } },
		{ { 0x0fffffff, "compiler/compiler", true, false }, { 0x7fffffff, -5 }, { 6 }, {} },
	};
	for (auto &c : cases) {
		module_designator *md = make_md(c.m);
		function_designator *fd = make_fd(c.e, c.s);
		pcode_t *w = pcode_store_module_and_function_designator(md, fd, nullptr);
		size_t len = pcode_designator_length(w);
		// Four words are fixed: path with flags, name length and the two counts. "abcde" adds (5 +
		// 3) / 4 = 2 and its one entry 1, which makes 7.
		EXPECT_EQ(len, 4 + (strlen(c.m.name) + 3) / 4 + c.e.size() + c.s.size());
		if (!c.words.empty()) {
			EXPECT_EQ(std::vector<pcode_t>(w, w + len), c.words) << c.m.name;
		}

		std::vector<pcode_t> buf(w, w + len);
		buf.push_back(0x5a5a5a5a);	// what follows stays unread
		const pcode_t *cursor = buf.data();
		module_designator *md2;
		function_designator *fd2;
		ASSERT_TRUE(pcode_load_module_and_function_designator(&cursor, &md2, &fd2, nullptr));
		EXPECT_EQ(cursor, buf.data() + len);
		EXPECT_EQ(module_designator_compare(md, md2), 0) << c.m.name;
		EXPECT_EQ(module_designator_length(md2), strlen(c.m.name) + 10);
		EXPECT_EQ(function_designator_compare(fd, fd2), 0) << c.m.name;
		mem_free(w);
		module_designator_free(md);
		module_designator_free(md2);
		function_designator_free(fd);
		function_designator_free(fd2);
	}
}

TEST(PcodeDesignator, LoadErrors)
{
	// The rest is well formed: an empty name, one entry, no specialisation. The negative first
	// word is what fails.
	const pcode_t words[] = { -8, 0, 1, 0, 0 };
	const pcode_t *cursor = words;
	// Both start as non-null, so the checks below show that a failed load sets them to null.
	module_designator *md = reinterpret_cast<module_designator *>(1);
	function_designator *fd = reinterpret_cast<function_designator *>(1);
	error_value e {};
	EXPECT_FALSE(pcode_load_module_and_function_designator(&cursor, &md, &fd, &e));
	EXPECT_EQ(md, nullptr);
	EXPECT_EQ(fd, nullptr);
	EXPECT_EQ(cursor, words);
	EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
}

TEST(PcodeBlob, LoadAndSkip)
{
	// A blob is its length in bytes, then the bytes padded to whole words. 5 bytes take two words,
	// which leaves the cursor at 77; the empty blob is its length word alone, followed by 88.
	const pcode_t words[] = { 5, 0x6c6c6548, 0x6f, 77, 0, 88 };
	const pcode_t *cursor = words;
	uint8_t *bytes;
	size_t len;
	ASSERT_TRUE(pcode_load_blob(&cursor, &bytes, &len, nullptr));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), "Hello");
	EXPECT_EQ(*cursor, 77);
	mem_free(bytes);
	cursor = words + 4;
	// A null place for the bytes skips the blob: the length is still reported and there is nothing
	// to free.
	ASSERT_TRUE(pcode_load_blob(&cursor, nullptr, &len, nullptr));
	EXPECT_EQ(len, 0u);
	EXPECT_EQ(*cursor, 88);
}

TEST(MdDeathTest, MalformedDesignators)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const pcode_t no_entries[] = { 0, 0 };
	EXPECT_EXIT(function_designator_alloc(no_entries, nullptr), testing::ExitedWithCode(127), "function_designator_alloc: invalid length 0");
	// One entry, 0, then a specialisation count that is read as signed, so -2 is refused.
	const pcode_t bad_specialisation[] = { 1, 0, -2 };
	EXPECT_EXIT(function_designator_alloc(bad_specialisation, nullptr), testing::ExitedWithCode(127), "function_designator_alloc: invalid spec length -2");
	const pcode_t bad_blob[] = { -1 };
	const pcode_t *cursor = bad_blob;
	EXPECT_EXIT(pcode_load_blob(&cursor, nullptr, nullptr, nullptr), testing::ExitedWithCode(127), "pcode_load_blob: negative blob length");
}
