#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/alloc/alloc_env.h"
#include "tests/support/test_child.h"

static ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new alloc_environment);

static const size_t KiB = 1024, MiB = 1024 * 1024;
static const size_t LARGE_MAX = 0xfef00;

static void fill(void *p, size_t n, uint8_t seed)
{
	auto *b = static_cast<uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(seed + i * 7);
}

static bool intact(const void *p, size_t n, uint8_t seed)
{
	auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i] != (uint8_t)(seed + i * 7))
			return false;
	return true;
}

static bool all_zero(const void *p, size_t n)
{
	auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

static size_t expected_size(size_t n)
{
	if (n <= 512)
		return n ? (n + 15) / 16 * 16 : 16;
	if (n <= LARGE_MAX)
		return (n + 511) / 512 * 512;
	return (n + 4095) / 4096 * 4096;
}

static size_t expected_alignment(size_t n)
{
	if (n <= 512)
		return 16;
	if (n <= LARGE_MAX)
		return 512;
	return 2 * MiB;
}

// Around every class boundary and the large/huge thresholds: several blocks of
// one size are written whole, then all must still hold their own bytes.
TEST(Amalloc, SizesAroundEveryBoundary)
{
	std::vector<size_t> sizes = {0, 1};
	for (size_t b = 16; b <= 512; b += 16)
		for (size_t d : {b - 1, b, b + 1})
			sizes.push_back(d);
	for (size_t s : {1023, 1024, 1025, 4096, 65535, 65536, 600000, (int)LARGE_MAX - 512, (int)LARGE_MAX - 1, (int)LARGE_MAX,
			 (int)LARGE_MAX + 1, 2 * (int)MiB - 1, 2 * (int)MiB, 2 * (int)MiB + 1})
		sizes.push_back(s);
	for (size_t n : sizes) {
		SCOPED_TRACE(n);
		const int count = n > 65536 ? 2 : 5;
		void *p[5];
		for (int i = 0; i < count; i++) {
			p[i] = amalloc(n);
			ASSERT_NE(p[i], nullptr);
			EXPECT_EQ(asize(p[i]), expected_size(n));
			EXPECT_EQ((uintptr_t)p[i] % expected_alignment(n), 0u);
			EXPECT_EQ(aptr_is_huge(p[i]), n > LARGE_MAX);
			fill(p[i], asize(p[i]), (uint8_t)(i * 37 + n));
		}
		for (int i = 0; i < count; i++) {
			EXPECT_TRUE(intact(p[i], asize(p[i]), (uint8_t)(i * 37 + n)));
			afree(p[i]);
		}
	}
}

TEST(Amalloc, UsableSizes)
{
	struct {
		size_t n, usable;
	} cases[] = {{0, 16}, {16, 16}, {17, 32}, {100, 112}, {512, 512}, {513, 1024}, {600, 1024}, {LARGE_MAX, LARGE_MAX + 256},
		     {LARGE_MAX + 1, 0xff000}, {2 * MiB + 1, 2 * MiB + 4096}};
	for (auto &c : cases) {
		void *p = amalloc(c.n);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(asize(p), c.usable) << c.n;
		afree(p);
	}
}

TEST(Amalloc, ZeroedBlocks)
{
	for (size_t n : {1u, 40u, 512u, 3000u, 70000u, 3u * (unsigned)MiB}) {
		// Dirty the memory the next block of this size is likely to reuse.
		void *d = amalloc(n);
		memset(d, 0xa5, asize(d));
		afree(d);
		void *p = acalloc(n);
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(all_zero(p, n)) << n;
		void *q = acmemalign(64, n);
		ASSERT_NE(q, nullptr);
		EXPECT_TRUE(all_zero(q, n)) << n;
		afree(p);
		afree(q);
	}
}

TEST(Amalloc, AlignedBlocks)
{
	struct {
		size_t alignment, size, usable;  // usable 0: not checked
	} cases[] = {
		{16, 1, 16},     {32, 40, 64},      {64, 40, 64},        {128, 100, 128},   {256, 300, 512},
		{512, 1, 512},   {512, 513, 1024},  {1024, 1, 512},      {4096, 100, 512},  {4096, 5000, 5120},
		{65536, 70000, 70144}, {512 * KiB, 512 * KiB, 512 * KiB}, {MiB, 10, 4096}, {2 * MiB, 1, 4096}, {2 * MiB, 3 * MiB, 3 * MiB},
		// Size 0 with a page alignment still takes a page of its own.
		{1024, 0, 512},  {4096, 0, 512},    {MiB, 0, 4096},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.alignment << " " << c.size);
		void *p = amemalign(c.alignment, c.size);
		void *neighbour = amalloc(c.size ? c.size : 1);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ((uintptr_t)p % c.alignment, 0u);
		EXPECT_EQ(asize(p), c.usable);
		fill(neighbour, asize(neighbour), 0x33);
		fill(p, asize(p), 0x44);
		EXPECT_TRUE(intact(neighbour, asize(neighbour), 0x33));
		afree(p);
		EXPECT_TRUE(intact(neighbour, asize(neighbour), 0x33));
		afree(neighbour);
	}
	EXPECT_EQ(amemalign(4 * MiB, 1), nullptr);
	EXPECT_EQ(amemalign(64, (size_t)-8), nullptr);
}

// Zero-byte aligned blocks placed between other page runs, freed before or
// after their neighbours, must leave the neighbours and the page map intact.
TEST(Amalloc, ZeroSizeAlignedBetweenRuns)
{
	const int pairs = 40;
	void *run[pairs], *zero[pairs];
	for (int i = 0; i < pairs; i++) {
		run[i] = amalloc(1000);
		zero[i] = amemalign((size_t)1024 << (i % 4), 0);
		ASSERT_NE(zero[i], nullptr);
		EXPECT_EQ(asize(zero[i]), 512u);
		fill(run[i], 1024, (uint8_t)i);
		fill(zero[i], 512, (uint8_t)(i + 100));
	}
	for (int i = 0; i < pairs; i++) {
		if (i % 2) {
			afree(run[i]);
			EXPECT_EQ(asize(zero[i]), 512u);
			EXPECT_TRUE(intact(zero[i], 512, (uint8_t)(i + 100)));
			afree(zero[i]);
		} else {
			afree(zero[i]);
			EXPECT_EQ(asize(run[i]), 1024u);
			EXPECT_TRUE(intact(run[i], 1024, (uint8_t)i));
			afree(run[i]);
		}
	}
}

static void *filled(size_t n, uint8_t seed)
{
	void *p = amalloc(n);
	fill(p, n, seed);
	return p;
}

TEST(Amalloc, ReallocKeepsContent)
{
	struct {
		size_t from, to;
		int same;  // 1 same address, 0 moved, -1 either
	} cases[] = {
		{100, 110, 1},        {100, 120, 0},         {100, 0, 0},          {0, 16, 1},          {16, 17, 0},
		{512, 512, 1},        {500, 600, 0},         {600, 513, 1},        {5000, 600, 1},      {5000, 100, 0},
		{100, 5000, 0},       {600, 20000, -1},      {LARGE_MAX, LARGE_MAX + 1, 1}, {LARGE_MAX + 1, LARGE_MAX, 1},
		{600, 3 * MiB, 0},    {LARGE_MAX + 1, 600, 0},
		{2 * MiB + 1, 2 * MiB + 4000, 1}, {2 * MiB + 1, 4 * MiB, 0}, {3 * MiB, 100, 0}, {3 * MiB, 2 * MiB - 10, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
		void *p = filled(c.from, 0x5a);
		void *q = arealloc(p, c.to);
		ASSERT_NE(q, nullptr);
		if (c.same >= 0) {
			EXPECT_EQ(q == p, c.same == 1);
		}
		EXPECT_GE(asize(q), c.to);
		EXPECT_TRUE(intact(q, c.from < c.to ? c.from : c.to, 0x5a));
		fill(q, asize(q), 0x11);
		afree(q);
	}
}

// Finds two page runs of `pages` pages that lie next to each other.
static void adjacent_runs(size_t pages, void **a, void **b, std::vector<void *> *spare)
{
	void *prev = amalloc(pages * 512);
	for (int i = 0; i < 20; i++) {
		void *next = amalloc(pages * 512);
		if ((char *)next == (char *)prev + pages * 512) {
			*a = prev;
			*b = next;
			return;
		}
		spare->push_back(prev);
		prev = next;
	}
	FAIL() << "no adjacent runs";
}

TEST(Amalloc, ReallocInPlace)
{
	std::vector<void *> spare;
	void *a = nullptr, *b = nullptr;
	adjacent_runs(8, &a, &b, &spare);
	ASSERT_NE(a, nullptr);
	fill(a, 8 * 512, 1);
	EXPECT_FALSE(arealloc_inplace(a, 9 * 512));  // the next pages are in use
	EXPECT_TRUE(arealloc_inplace(a, 8 * 512 - 100));
	afree(b);
	EXPECT_TRUE(arealloc_inplace(a, 16 * 512));  // a free run follows now
	EXPECT_EQ(asize(a), 16u * 512);
	EXPECT_TRUE(intact(a, 8 * 512, 1));
	fill(a, 16 * 512, 2);
	EXPECT_TRUE(arealloc_inplace(a, 600));
	EXPECT_EQ(asize(a), 1024u);
	EXPECT_FALSE(arealloc_inplace(a, 100));  // a page run cannot become small
	EXPECT_FALSE(arealloc_inplace(a, 3 * MiB));
	EXPECT_TRUE(intact(a, 600, 2));
	afree(a);
	for (void *p : spare)
		afree(p);

	void *s = amalloc(100);
	EXPECT_TRUE(arealloc_inplace(s, 97));
	EXPECT_TRUE(arealloc_inplace(s, 112));
	EXPECT_FALSE(arealloc_inplace(s, 113));
	EXPECT_FALSE(arealloc_inplace(s, 96));
	afree(s);

	void *h = amalloc(2 * MiB + 1);
	EXPECT_TRUE(arealloc_inplace(h, 2 * MiB + 4096));
	EXPECT_FALSE(arealloc_inplace(h, 2 * MiB + 4097));
	EXPECT_FALSE(arealloc_inplace(h, 0));
	afree(h);
}

TEST(Amalloc, HugeBlocks)
{
	struct {
		void *p;
		bool huge;
	} cases[] = {
		{amalloc(16), false}, {amalloc(LARGE_MAX), false}, {amalloc(LARGE_MAX + 1), true},
		{amemalign(2 * MiB, 1), true}, {amemalign(4096, 4096), false}, {amalloc(5 * MiB), true},
	};
	for (auto &c : cases) {
		EXPECT_EQ(aptr_is_huge(c.p), c.huge);
		afree(c.p);
	}
	// A huge block comes zeroed and is writable to its last byte.
	char *h = static_cast<char *>(acalloc(LARGE_MAX + 1));
	EXPECT_TRUE(all_zero(h, LARGE_MAX + 1));
	h[asize(h) - 1] = 1;
	afree(h);
}

struct remote_free {
	void *block;
};

static void free_on_thread(void *arg)
{
	afree(static_cast<remote_free *>(arg)->block);
}

// A block freed by another thread comes back to the run's owner once the
// owner has used the slots it knows to be free.
TEST(Amalloc, FreedOnAnotherThread)
{
	for (size_t n : {48u, 496u}) {
		std::vector<void *> held;
		void *p = amalloc(n);
		remote_free rf = {p};
		alloc_run_thread(free_on_thread, &rf);
		bool back = false;
		for (int i = 0; i < 64 && !back; i++) {
			void *q = amalloc(n);
			back = q == p;
			held.push_back(q);
		}
		EXPECT_TRUE(back) << n;
		for (size_t i = 0; i < held.size(); i++)
			for (size_t j = i + 1; j < held.size(); j++)
				ASSERT_NE(held[i], held[j]);
		for (void *q : held)
			afree(q);
	}
}

struct reuse_result {
	unsigned broken = 0;
	unsigned shared = 0;
};

// On one thread: blocks of one class over more runs than a thread keeps; every
// other one is freed by this thread and allocated anew.
static void reuse_on_thread(void *arg)
{
	auto *res = static_cast<reuse_result *>(arg);
	const unsigned N = 400, SIZE = 48;
	std::vector<void *> blocks(N);
	std::vector<uint8_t> seeds(N);
	for (unsigned i = 0; i < N; i++) {
		blocks[i] = amalloc(SIZE);
		seeds[i] = (uint8_t)i;
		fill(blocks[i], SIZE, seeds[i]);
	}
	for (unsigned round = 1; round <= 3; round++) {
		for (unsigned i = round & 1; i < N; i += 2)
			afree(blocks[i]);
		for (unsigned i = round & 1; i < N; i += 2) {
			blocks[i] = amalloc(SIZE);
			seeds[i] = (uint8_t)(i + round);
			fill(blocks[i], SIZE, seeds[i]);
		}
		for (unsigned i = 0; i < N; i++)
			if (!intact(blocks[i], SIZE, seeds[i]))
				res->broken++;
	}
	std::vector<void *> sorted(blocks);
	std::sort(sorted.begin(), sorted.end());
	for (unsigned i = 1; i < N; i++)
		if ((char *)sorted[i] < (char *)sorted[i - 1] + SIZE)
			res->shared++;
	for (void *p : blocks)
		afree(p);
}

// Blocks freed by their own thread into runs it has used up come back once,
// and only once; a slot lost on the way would show as a leak at shut-down.
TEST(Amalloc, OwnerFreesIntoUsedUpRuns)
{
	reuse_result res;
	alloc_run_thread(reuse_on_thread, &res);
	EXPECT_EQ(res.broken, 0u);
	EXPECT_EQ(res.shared, 0u);
}

struct thread_blocks {
	std::vector<void *> blocks;
};

static void allocate_on_thread(void *arg)
{
	auto *t = static_cast<thread_blocks *>(arg);
	struct {
		size_t size;
		int count;
	} sizes[] = {{16, 40}, {100, 400}, {512, 40}, {600, 40}, {100000, 12}, {LARGE_MAX, 6}, {3 * MiB, 3}};
	for (auto &s : sizes)
		for (int i = 0; i < s.count; i++) {
			void *p = amalloc(s.size);
			fill(p, s.size, (uint8_t)i);
			t->blocks.push_back(p);
		}
}

// Blocks outlive the thread that allocated them, those of 100 bytes in more
// runs than a thread keeps; freeing them afterwards returns every arena,
// which shut-down checks.
TEST(Amalloc, BlocksOutliveTheirThread)
{
	thread_blocks t;
	alloc_run_thread(allocate_on_thread, &t);
	ASSERT_EQ(t.blocks.size(), 541u);
	for (size_t i = 0; i < t.blocks.size(); i++) {
		size_t n = asize(t.blocks[i]);
		EXPECT_GE(n, 16u);
		afree(t.blocks[i]);
	}
	EXPECT_EXIT_SPAWNED(
		{
			alloc_down();
			exit(0);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(AmallocDeath, SmallBlockLeftAtShutdown)
{
	EXPECT_EXIT_SPAWNED(
		{
			// The report names each block left with its size and first bytes,
			// and counts those of the classes after the first leaking one.
			memset(amalloc(40), 0x5a, 40);
			memset(amalloc(300), 0xa5, 300);
			alloc_down();
			exit(0);
		},
		::testing::ExitedWithCode(127),
		"leaked block of 48 bytes at 0x[0-9a-f]+:( 5a){16}[[:space:]]+"
		"leaked block of 304 bytes at 0x[0-9a-f]+:( a5){16}[[:space:]]+"
		"2 small blocks leaked[[:space:]]+"
		"INTERNAL ERROR.*amalloc:2158: amalloc_done: small block memory leak, class 2");
}

TEST(AmallocDeath, LargeAndHugeBlocksLeftAtShutdown)
{
	EXPECT_EXIT_SPAWNED(
		{
			amalloc(5 * MiB);
			alloc_down();
			exit(0);
		},
		::testing::ExitedWithCode(127), "amalloc:2166: amalloc_done: huge tree is not empty");
	EXPECT_EXIT_SPAWNED(
		{
			thread_blocks t;
			alloc_run_thread(allocate_on_thread, &t);
			for (void *p : t.blocks)
				if (asize(p) != 100000 / 512 * 512 + 512)
					afree(p);
			alloc_down();
			exit(0);
		},
		::testing::ExitedWithCode(127), "amalloc:2168: amalloc_done: arena tree is not empty");
}

TEST(AmallocDeath, Misuse)
{
	EXPECT_EXIT_SPAWNED(afree(nullptr), ::testing::ExitedWithCode(127), "amalloc:1162: huge_tree_delete: entry for address .* not found");
	void *p = amalloc(1000);
	void *not_huge = (void *)((uintptr_t)p & ~(uintptr_t)(2 * MiB - 1));
	EXPECT_EXIT_SPAWNED(afree(not_huge), ::testing::ExitedWithCode(127), "huge_tree_delete: entry for address .* not found");
	EXPECT_EXIT_SPAWNED(asize(not_huge), ::testing::ExitedWithCode(127), "amalloc:1141: huge_tree_find: entry for address .* not found");
	EXPECT_EXIT_SPAWNED(amalloc_init_multithreaded(), ::testing::ExitedWithCode(127),
			    "amalloc:2094: amalloc_init_multithreaded: amalloc_threads_initialized already set");
	afree(p);
}
