// The typed growable array and the bare pointer and count form: growth,
// reserved room, trimming, and failures that leave them as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "base/str.h"

namespace {

bool power_of_two(size_t x)
{
	return x && !(x & (x - 1));
}

TEST(Growable, PushKeepsElementsAcrossGrowth)
{
	growable<uint32_t> v;
	for (uint32_t i = 0; i < 1000; i++) {
		ASSERT_TRUE(v.push(i * 7, nullptr));
		ASSERT_EQ(v.n, i + 1);
		ASSERT_TRUE(power_of_two(v.cap)) << v.cap;
		ASSERT_GE(v.cap, 8u);
		ASSERT_GE(v.cap, v.n);
	}
	EXPECT_EQ(v.cap, 1024u);
	for (uint32_t i = 0; i < 1000; i++)
		ASSERT_EQ(v[i], i * 7);
	v.release();
	EXPECT_EQ(v.p, nullptr);
	EXPECT_EQ(v.cap, 0u);
}

// An array emptied and filled again, as the code generator does per
// instruction and per block, stays in its block: no push reallocates it.
TEST(Growable, ClearKeepsTheBlock)
{
	growable<uint32_t> v;
	for (uint32_t i = 0; i < 100; i++)
		ASSERT_TRUE(v.push(i, nullptr));
	uint32_t *block = v.p;
	for (uint32_t round = 0; round < 3; round++) {
		v.clear();
		EXPECT_EQ(v.n, 0u);
		EXPECT_EQ(v.cap, 128u);
		for (uint32_t i = 0; i < 128; i++) {
			ASSERT_TRUE(v.push(round + i, nullptr));
			ASSERT_EQ(v.cap, 128u) << "the block was reallocated at " << i;
		}
		EXPECT_EQ(v.p, block);
		EXPECT_EQ(v[0], round);
		EXPECT_EQ(v[127], round + 127);
	}
	v.release();
}

TEST(Growable, ReserveGivesRoomBeyondCount)
{
	// (capacity before, wanted, capacity after)
	struct {
		size_t before, want, after;
	} cases[] = {
		{ 0, 0, 0 }, { 0, 1, 8 }, { 0, 8, 8 }, { 0, 9, 16 }, { 0, 4096, 4096 }, { 0, 4097, 8192 },
		{ 8, 5, 8 }, { 8, 9, 16 }, { 16, 100, 128 }, { 4096, 4288, 8192 },
	};
	for (const auto &c : cases) {
		growable<uint8_t> v;
		if (c.before) {
			ASSERT_TRUE(v.reserve(c.before, nullptr));
		}
		ASSERT_EQ(v.cap, c.before);
		if (v.p)
			v.p[0] = 0x33;
		ASSERT_TRUE(v.reserve(c.want, nullptr));
		EXPECT_EQ(v.cap, c.after) << c.before << " " << c.want;
		EXPECT_EQ(v.n, 0u);
		// The whole capacity is usable, and what was there stays.
		if (c.before) {
			EXPECT_EQ(v.p[0], 0x33);
		}
		if (v.cap)
			memset(v.p, 0x5a, v.cap);
		v.release();
	}
}

TEST(Growable, TakeTrimsAndEmpties)
{
	growable<uint16_t> v;
	EXPECT_EQ(v.take(), nullptr);
	for (uint16_t i = 0; i < 20; i++)
		ASSERT_TRUE(v.push(i, nullptr));
	uint16_t *b = v.take();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(v.p, nullptr);
	EXPECT_EQ(v.n, 0u);
	EXPECT_EQ(v.cap, 0u);
	for (uint16_t i = 0; i < 20; i++)
		EXPECT_EQ(b[i], i);
	mem_free(b);
}

TEST(Growable, FailedGrowthChangesNothing)
{
	growable<uint64_t> v;
	for (uint64_t i = 0; i < 10; i++)
		ASSERT_TRUE(v.push(i, nullptr));
	uint64_t *p = v.p;
	// 0x20000001 elements of 8 bytes need a block beyond 32 bits.
	error_value e = error_value_make(1, 1, 0);
	EXPECT_FALSE(v.reserve(0x20000001u, &e));
	EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	EXPECT_FALSE(v.reserve((size_t)-1, MAYFAIL_SILENT));
	EXPECT_EQ(v.p, p);
	EXPECT_EQ(v.n, 10u);
	EXPECT_EQ(v.cap, 16u);
	for (uint64_t i = 0; i < 10; i++)
		EXPECT_EQ(v.p[i], i);
	// Still usable after the failure.
	ASSERT_TRUE(v.push(10, nullptr));
	EXPECT_EQ(v.p[10], 10u);
	v.release();
}

// The bare pointer and count form: growth keeps what was there, and a growth
// that fails leaves pointer, count and contents as they were.
TEST(ArrayExtend, GrowsOrChangesNothing)
{
	uint32_t *p = nullptr;
	size_t n = 0;
	for (uint32_t i = 0; i < 300; i++) {
		uint32_t *room = array_extend_mayfail(&p, &n, 3, nullptr);
		ASSERT_NE(room, nullptr);
		ASSERT_EQ(room, p + 3 * i);
		ASSERT_EQ(n, 3 * (i + 1));
		room[0] = room[1] = room[2] = i;
	}
	// A push of one of its own elements, as the block moves.
	for (uint32_t i = 0; i < 200; i++)
		ASSERT_TRUE(array_push_mayfail(&p, &n, p[i], nullptr));
	ASSERT_EQ(n, 1100u);
	for (size_t i = 0; i < 900; i++)
		ASSERT_EQ(p[i], i / 3) << i;
	for (size_t i = 900; i < n; i++)
		ASSERT_EQ(p[i], (i - 900) / 3) << i;

	uint32_t *before = p;
	const struct {
		size_t k;
		bool reported; // through the error value; else silent
	} fails[] = {{0x40000000u, true}, {(size_t)-1, true}, {0x40000000u, false}};
	for (const auto &f : fails) {
		error_value e{};
		mayfail_t m = f.reported ? &e : MAYFAIL_SILENT;
		EXPECT_EQ(array_extend_mayfail(&p, &n, f.k, m), nullptr) << f.k;
		EXPECT_EQ(p, before);
		EXPECT_EQ(n, 1100u);
		if (f.reported) {
			EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
		}
	}
	for (size_t i = 0; i < 900; i++)
		ASSERT_EQ(p[i], i / 3) << i;
	// Still usable after the failures.
	ASSERT_TRUE(array_push_mayfail(&p, &n, 5u, nullptr));
	EXPECT_EQ(p[1100], 5u);
	mem_free(p);
}

TEST(GrowableDeathTest, FailureWithoutMayfailIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			growable<uint64_t> v;
			v.reserve(0x20000001u, nullptr);
		},
		testing::ExitedWithCode(127), "^FATAL ERROR: array allocation size overflow\r\n$");
}

} // namespace
