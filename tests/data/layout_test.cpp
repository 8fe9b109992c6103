/*
 * Builds layouts from lists of item sizes and alignments and checks the resulting positions, total
 * size and maximum alignment against worked tables. The calls go in a fixed order: start, add the
 * items, compute, query, free. The other tests push sizes past the limit and pass invalid
 * arguments, running the fatal cases in a child process.
 */
#include <string>
#include <vector>

#include "data/layout.h"
#include "tests/data/types_env.h"
#include "tests/support/test_child.h"

struct layout_case {
	const char *name;
	uint8_t unit_shift;
	// Units covered by one leading flag unit, as a power of two; -1 in the rows without a flag
	// area.
	int8_t flags_shift;
	size_t alignment, offset;
	bool sequential;
	std::vector<std::pair<size_t, size_t>> items; // bytes: size, alignment
	std::vector<uint32_t> positions;              // units
	uint32_t size;                                // units
	uint32_t max_alignment;                       // bytes
};

TEST(Layout, Examples)
{
	// Nine units at flags_shift 2 need three flag units, so in the second-pass row the small item
	// lands at 3. The offset counts for alignment: at offset 12, unit 3 is byte 12 + 3 * 4 = 24, a
	// multiple of 8.
	const layout_case cases[] = {
		{ "three slots behind one flag unit", 2, 2, 4, 0, false, { { 4, 4 }, { 4, 4 }, { 4, 4 } }, { 1, 2, 3 }, 4, 4 },
		{ "record body: a later slot fills the hole before an 8-aligned pair", 2, 2, 4, 12, false,
		  { { 8, 8 }, { 4, 4 }, { 4, 4 }, { 4, 4 } }, { 3, 2, 5, 6 }, 7, 8 },
		{ "frame of two boxed slots", 2, 2, 4, 20, false, { { 0, 1 }, { 0, 1 } }, {}, 0, 4 },
		{ "frame of two one-slot variables", 2, 2, 4, 20, false, { { 1, 1 }, { 1, 1 } }, { 1, 2 }, 3, 4 },
		{ "flag area grows in a second pass", 2, 2, 4, 0, false, { { 4, 32 }, { 4, 4 } }, { 8, 3 }, 9, 32 },
		{ "sparse aligned items", 2, 2, 4, 0, false, { { 4, 32 }, { 4, 32 }, { 4, 32 } }, { 8, 16, 24 }, 25, 32 },
		{ "sequential bytes", 0, -1, 1, 0, true, { { 1, 1 }, { 4, 4 }, { 2, 2 }, { 1, 1 } }, { 0, 4, 8, 10 }, 11, 4 },
		{ "first fit bytes", 0, -1, 1, 0, false, { { 1, 1 }, { 4, 4 }, { 2, 2 }, { 1, 1 } }, { 0, 4, 2, 1 }, 8, 4 },
		{ "no items", 2, 2, 4, 12, false, {}, {}, 0, 4 },
	};
	for (const layout_case &c : cases) {
		SCOPED_TRACE(c.name);
		layout *l = layout_start(c.unit_shift, c.flags_shift, c.alignment, c.offset, nullptr);
		ASSERT_NE(l, nullptr);
		for (auto &it : c.items)
			ASSERT_TRUE(layout_add(l, it.first, it.second, nullptr));
		ASSERT_TRUE(layout_compute(l, c.sequential, nullptr));
		std::vector<uint32_t> got;
		for (size_t i = 0; i < c.items.size(); i++)
			got.push_back(layout_get(l, i));
		// Zero-sized items have no position worth checking, so their row leaves the list empty.
		if (!c.positions.empty()) {
			EXPECT_EQ(got, c.positions);
		}
		EXPECT_EQ(layout_size(l), c.size);
		EXPECT_EQ(layout_alignment(l), c.max_alignment);
		layout_free(l);
	}
}

TEST(Layout, SizeOverflow)
{
	// The first sum, 0x80000001, would fit in 32 bits but must still fail; the second would wrap
	// to 0x10. Rounding 0xffffffff up to a 4-byte unit would itself wrap to 0 in 32 bits.
	struct {
		uint8_t unit_shift;
		int8_t flags_shift;
		size_t first, second;
	} cases[] = {
		{ 0, -1, 0x80000000, 1 },
		{ 0, -1, 0xfffffff0, 0x20 },
		{ 2, 2, 0xfffffffc, 0xfffffffc },
		{ 2, 2, 0xffffffff, 0xffffffff },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
		layout *l = layout_start(c.unit_shift, c.flags_shift, 1u << c.unit_shift, 0, nullptr);
		// Adding a huge item succeeds; the overflow is reported only by the compute step.
		ASSERT_TRUE(layout_add(l, c.first, 1, nullptr));
		ASSERT_TRUE(layout_add(l, c.second, 1, nullptr));
		error_value err = { 0, 0, 0 };
		EXPECT_FALSE(layout_compute(l, false, &err));
		EXPECT_EQ(err.error_class, ERROR_CLASS_TRANSIENT);
		EXPECT_EQ(err.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
		layout_free(l);
	}
	EXPECT_EXIT_SPAWNED({
		layout *l = layout_start(0, -1, 1, 0, nullptr);
		layout_add(l, 0x80000000, 4, nullptr);
		layout_compute(l, false, nullptr);
	}, ::testing::ExitedWithCode(127), "FATAL ERROR.*layout size overflow");
}

TEST(LayoutDeathTest, InvalidArguments)
{
	// Neither 6 nor 0 is a power of two, and offset 2 is not a multiple of alignment 4.
	EXPECT_DEATH_SPAWNED(layout_start(2, 2, 6, 0, nullptr), "INTERNAL ERROR.*layout_start: invalid alignment 6, 0");
	EXPECT_DEATH_SPAWNED(layout_start(2, 2, 4, 2, nullptr), "layout_start: invalid alignment 4, 2");
	EXPECT_DEATH_SPAWNED(layout_start(2, 2, 0, 0, nullptr), "layout_start: invalid alignment 0, 0");
	EXPECT_DEATH_SPAWNED({
		layout *l = layout_start(2, 2, 4, 0, nullptr);
		layout_add(l, 4, 4, nullptr);
		layout_compute(l, false, nullptr);
		layout_get(l, 1);
	}, "INTERNAL ERROR.*layout_get: invalid index: 1 >= 1");
}
