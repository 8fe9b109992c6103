// The typed growable array: growth, reserved room, trimming, and failures that
// leave it as it was.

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
		ASSERT_EQ(v.p[i], i * 7);
	v.clear();
	EXPECT_EQ(v.n, 0u);
	EXPECT_EQ(v.cap, 1024u);
	v.release();
	EXPECT_EQ(v.p, nullptr);
	EXPECT_EQ(v.cap, 0u);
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
