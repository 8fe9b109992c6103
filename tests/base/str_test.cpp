// Growable arrays and the string builder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/str.h"

namespace {

// Copies l bytes by length, so embedded zeros survive, and frees the buffer: s must not be used
// afterwards.
std::string finish(char *s, size_t l)
{
	std::string r(s, l);
	mem_free(s);
	return r;
}

TEST(Str, ArrayGrowsAtPowersOfTwo)
{
	// (old, new, expect a new block): the capacity is next_power_of_two(count).
	struct {
		size_t from, to;
		bool moves;
	} cases[] = {
		{ 0, 1, true }, { 1, 2, true }, { 2, 3, true }, { 3, 4, false }, { 4, 5, true },
		{ 5, 8, false }, { 8, 9, true }, { 9, 16, false }, { 16, 16, false }, { 5, 100, true },
	};
	for (const auto &c : cases) {
		// Rebuilds the capacity an array of from elements has: 5 gives 8, a block of 64 bytes, so
		// growing to 8 must stay in place.
		size_t cap = 1;
		while (cap < c.from)
			cap *= 2;
		char *b = static_cast<char *>(mem_alloc(c.from ? cap * 8 : 0, nullptr));
		void *n = array_realloc_mayfail(b, 8, c.from, c.to, nullptr, nullptr);
		ASSERT_NE(n, nullptr);
		// Only staying put is asserted, because a growing reallocation may return the old address
		// too.
		if (!c.moves) {
			EXPECT_EQ(n, b) << c.from << "->" << c.to;
		}
		// The new capacity is usable.
		size_t want = 1;
		while (want < c.to)
			want *= 2;
		memset(n, 0x5a, want * 8);
		mem_free(n);
	}
}

TEST(Str, ArrayOverflow)
{
	// In turn: a count that shrinks, a count whose next power of two is 2^32 and does not fit a
	// 32-bit size_t, and 2^30 elements of 8 bytes, which make 2^33 bytes.
	struct {
		size_t elsize, from, to;
	} cases[] = { { 1, 5, 4 }, { 1, 4, 0x80000001u }, { 8, 4, 0x20000001u } };
	for (const auto &c : cases) {
		void *b = mem_alloc(64, nullptr);
		void *keep = nullptr;
		error_value e = error_value_make(1, 1, 0);
		EXPECT_EQ(array_realloc_mayfail(b, c.elsize, c.from, c.to, &keep, &e), nullptr);
		// On failure keep receives the old block, which stays the caller's to free.
		EXPECT_EQ(keep, b);
		EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
		EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
		mem_free(b);
	}
	// Without keep the old block is freed.
	EXPECT_EQ(array_realloc_mayfail(mem_alloc(1, nullptr), 1, 2, 1, nullptr, MAYFAIL_SILENT), nullptr);
}

TEST(StrDeathTest, ArrayOverflowMessage)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// A null error pointer makes the failure fatal, where MAYFAIL_SILENT just returns null.
	EXPECT_EXIT(array_realloc_mayfail(mem_alloc(1, nullptr), 1, 2, 1, nullptr, nullptr), testing::ExitedWithCode(127),
		"^FATAL ERROR: array allocation size overflow\r\n$");
}

TEST(Str, Builder)
{
	char *s;
	size_t l;
	str_init(&s, &l);
	str_add_string(&s, &l, "ab");
	str_add_char(&s, &l, 'c');
	str_add_bytes(&s, &l, "d\0e", 3);
	for (int i = 0; i < 1000; i++)
		str_add_char(&s, &l, (char)('0' + i % 10));
	str_finish(&s, &l);
	// The length after str_finish counts the terminating zero: 6 bytes, 1000 digits and the zero
	// make 1007. The last digit is 999 % 10 = 9.
	EXPECT_EQ(l, 1007u);
	EXPECT_EQ(std::string(s, 6), std::string("abcd\0e", 6));
	EXPECT_EQ(s[1006], 0);
	EXPECT_EQ(s[1005], '9');
	mem_free(s);
}

TEST(Str, Numbers)
{
	struct {
		uint64_t v;
		unsigned base;
		const char *text;
	} unsigned_cases[] = {
		{ 0, 10, "0" }, { 9, 10, "9" }, { 10, 10, "10" }, { 255, 16, "ff" }, { 35, 36, "z" }, { 36, 36, "10" },
		{ 5, 2, "101" }, { UINT64_MAX, 10, "18446744073709551615" }, { UINT64_MAX, 16, "ffffffffffffffff" },
		{ 10000000000000000000ULL, 10, "10000000000000000000" },
	};
	for (const auto &c : unsigned_cases) {
		char *s;
		size_t l;
		str_init(&s, &l);
		str_add_unsigned(&s, &l, c.v, c.base);
		EXPECT_EQ(finish(s, l), c.text);
		// The longest text in base 2 would be 64 digits, a sign and the zero, so 80 bytes are
		// enough.
		char buf[80];
		char *cursor = buf;
		// With a null length the digits go straight into the caller's buffer, and the cursor stops
		// on the terminating zero so that more text can follow.
		str_add_unsigned(&cursor, nullptr, c.v, c.base);
		EXPECT_STREQ(buf, c.text);
		EXPECT_EQ(cursor, buf + strlen(c.text));
	}
	struct {
		int64_t v;
		unsigned base;
		const char *text;
	} signed_cases[] = {
		{ 0, 10, "0" }, { -1, 10, "-1" }, { INT64_MIN, 10, "-9223372036854775808" },
		{ INT64_MAX, 16, "7fffffffffffffff" }, { -255, 16, "-ff" },
	};
	for (const auto &c : signed_cases) {
		char *s;
		size_t l;
		str_init(&s, &l);
		str_add_signed(&s, &l, c.v, c.base);
		EXPECT_EQ(finish(s, l), c.text);
		char buf[80];
		char *cursor = buf;
		str_add_signed(&cursor, nullptr, c.v, c.base);
		EXPECT_STREQ(buf, c.text);
	}
}

TEST(Str, HexAndDup)
{
	char *s;
	size_t l;
	str_init(&s, &l);
	str_add_hex(&s, &l, "0a1f");
	str_add_hex(&s, &l, "");
	str_add_hex(&s, &l, "ff00");
	EXPECT_EQ(finish(s, l), std::string("\x0a\x1f\xff\x00", 4));

	struct {
		const char *text;
		size_t max;
		const char *dup;
	} cases[] = { { "abcdef", 3, "abc" }, { "abcdef", (size_t)-1, "abcdef" }, { "ab", 10, "ab" }, { "ab", 0, "" } };
	// max is an upper bound: the copy ends at the text's own zero or after max characters,
	// whichever comes first, and is terminated either way.
	for (const auto &c : cases) {
		char *d = str_dup(c.text, c.max, nullptr);
		EXPECT_STREQ(d, c.dup);
		mem_free(d);
	}
}

TEST(StrDeathTest, InvalidHex)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Upper case, an odd number of digits, a letter that is no digit, and a sign. None holds a
	// regex special character, so each can be pasted into the pattern.
	for (const char *bad : { "0A", "abc", "g0", "-1" }) {
		EXPECT_EXIT(
			{
				char *s;
				size_t l;
				str_init(&s, &l);
				str_add_hex(&s, &l, bad);
			},
			testing::ExitedWithCode(127), std::string("INTERNAL ERROR at str.cpp:[0-9]+: str_add_hex: invalid string: ") + bad + "\r\n");
	}
}

} // namespace
