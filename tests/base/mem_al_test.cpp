// The allocation layer: plain mode, size checks and the memory debugging modes.
// Debug modes change process-wide state, so each runs in a child process.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/amalloc.h"
#include "base/mem_al.h"
#include "os/thread.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer stops the program at the first read of a freed block, so with it the fill
// checks on freed memory and the double free case are compiled out.
#define READS_FREED_MEMORY 0 // the checks below look at freed blocks on purpose
#else
#define READS_FREED_MEMORY 1
#endif

// In a child: a failed check ends it with a status naming the line.
#define CHILD_CHECK(cond) \
	do { \
		if (!(cond)) { \
			fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
			_exit(1); \
		} \
	} while (0)

// Call this only in a child, as the flags hold for the whole process and PlainMode expects them to
// be 0. They are set before mem_init so that all blocks the test allocates are made under the same
// mode.
void start_debug(uint32_t flags, bool threads)
{
	memory_debug = flags;
	mem_init();
	if (threads) {
		thread_init();
		mem_init_multithreaded();
	}
}

// Shuts down in the reverse order of start_debug, and threads has to have the same value in both
// calls. With the leak flag, mem_done ends the process with status 127 if blocks are left, so
// tests that leave blocks behind on purpose call _exit directly.
void stop_debug(bool threads)
{
	if (threads) {
		mem_done_multithreaded();
	}
	mem_done();
}

TEST(MemAl, PlainMode)
{
	ASSERT_EQ(memory_debug, 0u);
	char *p = static_cast<char *>(mem_alloc(100, nullptr));
	memset(p, 1, 100);
	p = static_cast<char *>(mem_realloc(p, 5000, nullptr));
	EXPECT_EQ(p[99], 1);
	char *z = static_cast<char *>(mem_calloc(333, nullptr));
	for (int i = 0; i < 333; i++)
		ASSERT_EQ(z[i], 0);
	mem_free(z);
	// Resizing to 0 does not free the block. It returns a pointer that is not null and still has
	// to be freed.
	char *e = static_cast<char *>(mem_realloc(p, 0, nullptr));
	ASSERT_NE(e, nullptr);
	mem_free(e);
	// A growable array starts from no block.
	char *g = static_cast<char *>(mem_realloc(nullptr, 24, nullptr));
	ASSERT_NE(g, nullptr);
	memset(g, 2, 24);
	mem_free(g);
	// Plain mode keeps no positions and has nothing to test a block against, so the answers are
	// the same fixed ones even for e, which has been freed.
	EXPECT_STREQ(mem_get_position(e, file_line), "unknown position");
	EXPECT_TRUE(mem_test(e));

	for (size_t align : { 1u, 2u, 8u, 16u, 64u, 128u, 4096u, 65536u }) {
		for (size_t size : { 0u, 1u, 100u, 10000u }) {
			char *a = static_cast<char *>(mem_calign(size, align, nullptr));
			ASSERT_EQ((uintptr_t)a % align, 0u);
			for (size_t i = 0; i < size; i++)
				ASSERT_EQ(a[i], 0);
			memset(a, 0xff, size);
			// The own allocator reports the block's real size, which may be larger.
			EXPECT_GE(mem_size_aligned_position(a, size, file_line), size);
			// False means that the block was not resized: it stays at its address with its old
			// size, and the caller still has to free it.
			EXPECT_FALSE(mem_realloc_aligned_position(a, size + 1, file_line));
			mem_free_aligned(a);
		}
	}
}

// Over the own allocator, in plain and in debug mode; everything is given
// back, so the allocator's own shut-down check passes.
TEST(MemAlDeathTest, OwnAllocator)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// 0 is plain mode and 0x1f turns on all debugging features. Each value gets its own child
	// because amalloc_enabled and memory_debug are process-wide.
	for (uint32_t flags : { 0u, 0x1fu }) {
		// The own allocator starts before the layer above it and ends after it. The aligned resize
		// from 1000 to 1200 may go either way: on true all 1200 bytes are written, on false the
		// block is freed as it was.
		EXPECT_EXIT(
			{
				amalloc_enabled = 1;
				amalloc_init();
				memory_debug = flags;
				mem_init();
				char *p = static_cast<char *>(mem_alloc(100, nullptr));
				memset(p, 3, 100);
				p = static_cast<char *>(mem_realloc(p, 3000000, nullptr));
				CHILD_CHECK(p[99] == 3);
				memset(p, 4, 3000000);
				mem_free(p);
				char *a = static_cast<char *>(mem_calign(1000, 4096, nullptr));
				CHILD_CHECK((uintptr_t)a % 4096 == 0 && a[999] == 0);
				size_t usable = mem_size_aligned_position(a, 1000, file_line);
				CHILD_CHECK(usable >= 1000);
				memset(a, 5, usable);
				if (mem_realloc_aligned_position(a, 1200, file_line))
					memset(a, 6, 1200);
				mem_free_aligned(a);
				mem_done();
				amalloc_done();
				_exit(0);
			},
			testing::ExitedWithCode(0), "");
	}
}

TEST(MemAl, SizeLimits)
{
	// Sizes from 2 GiB up are refused before any block is made, for plain and aligned requests
	// alike, and the error is stored as transient.
	struct {
		size_t size;
		bool aligned;
	} cases[] = { { 0x80000000u, false }, { 0xffffffffu, false }, { 0x80000000u, true } };
	for (const auto &c : cases) {
		error_value e = error_value_make(1, 1, 0);
		void *p = c.aligned ? mem_align(c.size, 16, &e) : mem_alloc(c.size, &e);
		EXPECT_EQ(p, nullptr);
		EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
		EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	}
	EXPECT_EQ(mem_calloc(0x80000000u, MAYFAIL_SILENT), nullptr);

	error_value e = error_value_make(1, 1, 0);
	// The limit is 32 bits even where size_t is wider. 12 + 0x3ffffffc * 4 is 0xfffffffc and fits;
	// one more element gives 0x100000000 and fails. The error class here is operation, not the
	// transient one that mem_alloc reports.
	EXPECT_TRUE(mem_check_overflow(12, 0x3ffffffc, 4, &e));
	EXPECT_FALSE(mem_check_overflow(12, 0x3ffffffd, 4, &e));
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	// The product is exactly 2^32, whose low 32 bits are 0, so a check of the truncated product
	// alone would let it pass.
	EXPECT_FALSE(mem_check_overflow(0, 0x10000, 0x10000, MAYFAIL_SILENT));
}

TEST(MemAlDeathTest, SizeMessages)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(mem_alloc(0x80000000u, nullptr), testing::ExitedWithCode(127),
		"^FATAL ERROR: allocation size overflow: 2147483648 bytes\r\n$");
	// The message shows the three operands, not the sum. The backslashes are there because the
	// expected text is a regular expression.
	EXPECT_EXIT(mem_check_overflow(1, 2, 0x80000000u, nullptr), testing::ExitedWithCode(127),
		"^FATAL ERROR: allocation size overflow: 1 \\+ 2 \\* 2147483648\r\n$");
}

// Damage that freeing or verifying a block finds, with the allocation's position.
TEST(MemAlDeathTest, DamagedBlocks)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// p[10] is the first byte past the 10 requested. The message gives the value found there in
	// hex, the place of the free, and the place of the allocation.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_REDZONE, false);
			char *p = static_cast<char *>(mem_alloc_position(10, nullptr, "site.cpp:7"));
			p[10] = 0x33;
			mem_free_position(p, "free.cpp:9");
		},
		testing::ExitedWithCode(127),
		"^INTERNAL ERROR at free.cpp:9: debug_mem_free: red zone damaged: 33 \\(block allocated at site.cpp:7\\)\r\n");
	// The increment turns the guard byte 0x52 into 53, and verifying alone finds it, without a
	// free.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE, false);
			char *p = static_cast<char *>(mem_align_position(30, 64, nullptr, "site.cpp:8"));
			p[30]++;
			mem_verify_aligned_position(p, "verify.cpp:1");
		},
		testing::ExitedWithCode(127),
		"debug_mem_verify_aligned: red zone damaged: 53 \\(block allocated at site.cpp:8\\)");
	// Aligned and plain blocks carry different magic numbers, so each kind has to go back through
	// its own free function. This case and the next mix them up in both directions.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			void *p = mem_align(30, 64, nullptr);
			mem_free(p);
		},
		testing::ExitedWithCode(127), "debug_mem_free: magic doesn't match: 00a11167\r\n");
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			void *p = mem_alloc(30, nullptr);
			mem_free_aligned(p);
		},
		testing::ExitedWithCode(127), "debug_mem_free: magic doesn't match: 000a110c\r\n");
	// p + 16 lies inside the block, so no valid header stands in front of it. The value found
	// there is left out of the expected text.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			char *p = static_cast<char *>(mem_alloc(30, nullptr));
			mem_realloc(p + 16, 40, nullptr);
		},
		testing::ExitedWithCode(127), "debug_mem_realloc: magic doesn't match");
#if READS_FREED_MEMORY
	// The first free overwrites the magic, and the second one finds that mark, 0000f4ee, in place
	// of a live block's number.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			void *p = mem_alloc(30, nullptr);
			mem_free(p);
			mem_free(p);
		},
		testing::ExitedWithCode(127), "debug_mem_free: magic doesn't match: 0000f4ee\r\n");
#endif
}

TEST(MemAlDeathTest, PositionsAndChecksInDebugMode)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// In debug mode mem_test and mem_test_aligned each accept only their own kind of block, and
	// the reported size is exactly the 20 bytes requested. Writing all 100000 bytes before the
	// verify shows that the red zone moved to the new end when the block grew.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE, false);
			char *p = static_cast<char *>(mem_alloc_position(10, nullptr, "a.cpp:1"));
			CHILD_CHECK(!strcmp(mem_get_position(p, file_line), "a.cpp:1"));
			mem_set_position(p, "b.cpp:2");
			CHILD_CHECK(!strcmp(mem_get_position(p, file_line), "b.cpp:2"));
			CHILD_CHECK(mem_test(p) && !mem_test_aligned(p));
			char *q = static_cast<char *>(mem_calign(20, 256, nullptr));
			CHILD_CHECK((uintptr_t)q % 256 == 0);
			CHILD_CHECK(mem_test_aligned(q) && !mem_test(q));
			for (int i = 0; i < 20; i++)
				CHILD_CHECK(q[i] == 0);
			CHILD_CHECK(mem_size_aligned_position(q, 20, file_line) == 20);
			memset(p, 7, 10);
			p = static_cast<char *>(mem_realloc(p, 100000, nullptr));
			CHILD_CHECK(p[9] == 7);
			memset(p, 8, 100000);
			mem_verify_position(p, file_line);
			mem_free(p);
			mem_free_aligned(q);
			error_value e;
			CHILD_CHECK(!mem_alloc(0x80000000u, &e) && e.error_type == ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
			_exit(0);
		},
		testing::ExitedWithCode(0), "");
	// An alignment that is not a power of two is a caller's mistake, so it is reported as an
	// internal error at the caller's position, not through the error value.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			mem_align_position(10, 24, nullptr, "odd.cpp:3");
		},
		testing::ExitedWithCode(127), "at odd.cpp:3: debug_mem_alloc: invalid alignment 24, size 10");
}

TEST(MemAlDeathTest, FillSequence)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Each fill uses the next number as its byte, so the expected values below depend on the exact
	// order of calls. Adding or removing an allocation or a free shifts all the later ones.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_FILL | MEMORY_DEBUG_LEAK, true);
			thread_t t;
			thread_spawn(&t, [](void *) {
				uint8_t *a = static_cast<uint8_t *>(mem_alloc(8, nullptr));
				uint8_t *b = static_cast<uint8_t *>(mem_alloc(8, nullptr));
				for (int i = 0; i < 8; i++)
					CHILD_CHECK(a[i] == 1 && b[i] == 2);
				mem_free(b);
#if READS_FREED_MEMORY
				// Freeing b fills it with 3 and clears its first four bytes, which leaves four
				// zeros and four threes.
				CHILD_CHECK(!memcmp(b, "\0\0\0\0\3\3\3\3", 8));
#endif
				// Growing fills the new part, shrinking fills the dropped tail first.
				a = static_cast<uint8_t *>(mem_realloc(a, 12, nullptr));
				// The block grows from 8 to 12 bytes: bytes 0 to 7 keep the 1 from the allocation,
				// bytes 8 to 11 get the next number, 4.
				CHILD_CHECK(a[7] == 1 && a[8] == 4 && a[11] == 4);
				uint8_t *c = static_cast<uint8_t *>(mem_calloc(6, nullptr));
				CHILD_CHECK(c[0] == 0 && c[5] == 0);
				mem_free(c);
				uint8_t *small = static_cast<uint8_t *>(mem_alloc(4, nullptr));
				// mem_calloc leaves zeros and takes no number. Freeing c took 5, so this block
				// gets 6.
				CHILD_CHECK(small[0] == 6);
				mem_free(small);
#if READS_FREED_MEMORY
				// This block has just four bytes and they are not cleared on freeing, unlike the
				// first four of b, so all of them hold 7.
				CHILD_CHECK(small[0] == 7 && small[3] == 7);
#endif
				mem_free(a);
			}, nullptr, 0, nullptr);
			thread_join(&t);
			stop_debug(true);
			_exit(0);
		},
		testing::ExitedWithCode(0), "");
	// A fill byte below -112 fills the whole freed block; from -112 on, the first
	// four bytes are cleared instead.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_FILL, false);
			for (int i = 1; i < 0x8e; i++)
				mem_alloc(1, nullptr);
			uint8_t *p = static_cast<uint8_t *>(mem_alloc(8, nullptr));
			CHILD_CHECK(p[0] == 0x8e);
			mem_free(p);
#if READS_FREED_MEMORY
			CHILD_CHECK(p[0] == 0x8f && p[3] == 0x8f);
#endif
			p = static_cast<uint8_t *>(mem_alloc(8, nullptr));
			mem_free(p);
#if READS_FREED_MEMORY
			CHILD_CHECK(p[0] == 0 && p[3] == 0 && p[4] == 0x91);
#endif
			_exit(0);
		},
		testing::ExitedWithCode(0), "");
}

// In the first child the 8-byte block counts as reachable because p[2], inside another leaked
// block, points at it; the unreachable list thus names the start of the chain. The freed 50 bytes
// do not appear, and the total is 24 + 8 = 32.
TEST(MemAlDeathTest, LeakReport)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// One unreachable block that points at a second, reachable one.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_LEAK, false);
			void **p = static_cast<void **>(mem_alloc_position(24, nullptr, "leak.cpp:1"));
			memset(p, 0, 24);
			p[2] = mem_alloc_position(8, nullptr, "leak.cpp:2");
			void *freed = mem_alloc(50, nullptr);
			mem_free(freed);
			stop_debug(false);
		},
		testing::ExitedWithCode(127),
		"^DEBUG MESSAGE: unreachable blocks:\r\n"
		"DEBUG MESSAGE: memory leak: [0-9a-f]+:24 @ leak\\.cpp:1\r\n"
		"DEBUG MESSAGE: reachable blocks:\r\n"
		"DEBUG MESSAGE: memory leak: [0-9a-f]+:8 @ leak\\.cpp:2\r\n"
		"INTERNAL ERROR at mem_al\\.cpp:[0-9]+: memory leak \\(2 blocks, 32 bytes\\)\r\n");
	// Blocks of threads that ended are still found, and long lists wrap.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_LEAK | MEMORY_DEBUG_MAGIC, true);
			thread_t t;
			thread_spawn(&t, [](void *) {
				// The pointers are dropped and no block refers to another, so all ten are
				// unreachable and the reachable heading has no lines under it.
				for (int i = 0; i < 10; i++)
					mem_alloc_position(3, nullptr, "thread_leak.cpp:100");
			}, nullptr, 0, nullptr);
			thread_join(&t);
			stop_debug(true);
		},
		testing::ExitedWithCode(127),
		"^DEBUG MESSAGE: unreachable blocks:\r\n"
		"(DEBUG MESSAGE: memory leak: [0-9a-f]+:3 @ thread_leak\\.cpp:100(, [0-9a-f]+:3 @ thread_leak\\.cpp:100)+\r\n)+"
		"DEBUG MESSAGE: reachable blocks:\r\n"
		"INTERNAL ERROR at mem_al\\.cpp:[0-9]+: memory leak \\(10 blocks, 30 bytes\\)\r\n");
}

TEST(MemAlDeathTest, UsageReport)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Mode 2 groups by position and size, mode 1 by position alone, so bb.cpp:1 becomes 100 + 16 =
	// 116 in 2 blocks. Mode 0 prints just the total, and averages are cut: 164 / 5 gives 32. An
	// empty name drops the "at" part.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_LEAK, false);
			for (int i = 0; i < 3; i++)
				mem_alloc_position(16, nullptr, "site.cpp:5");
			mem_alloc_position(100, nullptr, "bb.cpp:1");
			mem_alloc_position(16, nullptr, "bb.cpp:1");
			mem_report_usage(2, "T");
			mem_report_usage(1, "");
			mem_report_usage(0, "x");
			_exit(0);
		},
		testing::ExitedWithCode(0),
		"^DEBUG MESSAGE: allocated memory at T: 164 / 5 = 32\r\n"
		"DEBUG MESSAGE: bb.cpp:1   100\r\n"
		"DEBUG MESSAGE: bb.cpp:1    16\r\n"
		"DEBUG MESSAGE: site.cpp:5  16 x 3\r\n"
		"DEBUG MESSAGE: allocated memory: 164 / 5 = 32\r\n"
		"DEBUG MESSAGE: bb.cpp:1   116 / 2 = 58\r\n"
		"DEBUG MESSAGE: site.cpp:5  48 / 3 = 16\r\n"
		"DEBUG MESSAGE: allocated memory at x: 164 / 5 = 32\r\n$");
	// Without the leak flag there is no list to walk. That is only a warning, and the child goes
	// on to exit with 0.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_MAGIC, false);
			mem_report_usage(1, "");
			_exit(0);
		},
		testing::ExitedWithCode(0), "^WARNING: memory list not available, use --debug=leak\r\n$");
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_LEAK, false);
			mem_report_usage(3, "");
		},
		testing::ExitedWithCode(127), "mem_report_usage: invalid mode 3");
}

TEST(MemAlDeathTest, ProfileHistogram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The histogram counts allocations, not live blocks, so freed blocks still show. It is printed
	// at shutdown, with each size in decimal and hex: 1000 is 3e8.
	EXPECT_EXIT(
		{
			start_debug(MEMORY_DEBUG_PROFILE, false);
			for (int i = 0; i < 3; i++)
				mem_free(mem_alloc_position(16, nullptr, "h.cpp:1"));
			mem_free(mem_alloc_position(1000, nullptr, "h.cpp:2"));
			stop_debug(false);
			_exit(0);
		},
		testing::ExitedWithCode(0),
		"^DEBUG MESSAGE: 16\\(10\\) : 3\t\th.cpp:1\r\n"
		"DEBUG MESSAGE: 1000\\(3e8\\) : 1\t\th.cpp:2\r\n$");
}

// Many threads allocate, grow and free blocks, also each other's, with every
// debugging feature on; the accounts must balance and nothing may deadlock.
TEST(MemAlDeathTest, ThreadsWithAllFeatures)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Status 0 proves the balance, since mem_done ends with 127 if a block is left. The slots are
	// static because a lambda without captures cannot reach locals of the enclosing code.
	EXPECT_EXIT(
		{
			start_debug(0x1f, true);
			static void *shared[8][64];
			thread_t t[8];
			for (int i = 0; i < 8; i++) {
				thread_spawn(&t[i], [](void *arg) {
					// The index travels in the pointer value itself, so the thread does not depend
					// on the loop variable of the spawning thread.
					int me = (int)(uintptr_t)arg;
					for (int round = 0; round < 20; round++) {
						for (int j = 0; j < 64; j++) {
							void *p = mem_alloc(16 + (size_t)(j * 37 + round) % 3000, nullptr);
							// The sizes make blocks both grow and shrink: in round 0, j = 10 goes
							// from 386 to 910 bytes, and j = 0 from 16 to 0.
							p = mem_realloc(p, (size_t)(j * 91 + round) % 5000, nullptr);
							// The slot takes over the new block, and the atomic exchange hands out
							// the old pointer just once, so no block is freed twice. The blocks
							// left in the slots are freed by the main thread after the joins.
							void *old = __atomic_exchange_n(&shared[(me + j) % 8][j], p, __ATOMIC_ACQ_REL);
							if (old)
								mem_free(old);
						}
						// Rounds 0, 5, 10 and 15 walk the block list while other threads may be
						// changing it.
						if (round % 5 == 0)
							mem_report_usage(0, "");
					}
				}, (void *)(uintptr_t)i, 0, nullptr);
			}
			for (int i = 0; i < 8; i++)
				thread_join(&t[i]);
			for (auto &row : shared)
				for (void *p : row)
					if (p)
						mem_free(p);
			mem_done_multithreaded();
			mem_done();
			_exit(0);
		},
		testing::ExitedWithCode(0), "");
}

} // namespace
