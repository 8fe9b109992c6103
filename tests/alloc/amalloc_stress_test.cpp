// Eight threads allocate, reallocate and free blocks through shared slots, so
// most blocks die on another thread than the one that made them. Every block
// carries its size and a seed and is checked whole whenever it changes hands.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "tests/alloc/alloc_env.h"

static ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new alloc_environment);

namespace {

const int THREADS = 8;
const unsigned SLOTS = 2048;
const unsigned ITERATIONS = 20000;

std::atomic<uintptr_t> slots[SLOTS];
std::atomic<unsigned> bad_blocks;

struct block_head {
	uint32_t size;
	uint32_t seed;
};

uint32_t next_random(uint32_t *state)
{
	uint32_t x = *state;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return *state = x;
}

size_t random_size(uint32_t *rng)
{
	uint32_t r = next_random(rng) % 1000;
	uint32_t v = next_random(rng);
	if (r < 700)
		return v % 513;
	if (r < 975)
		return 513 + v % (16384 - 513);
	if (r < 999)
		return 16384 + v % (0xfef00 + 4096 - 16384);
	return 0xfef01 + v % (3 << 20);
}

// Bytes after the head follow the seed; huge blocks are checked sparsely.
size_t step_for(size_t size)
{
	return size > 0x100000 ? 4093 : 1;
}

void write_block(void *p, size_t size, uint32_t seed)
{
	auto *h = static_cast<block_head *>(p);
	h->size = (uint32_t)size;
	h->seed = seed;
	auto *b = static_cast<uint8_t *>(p);
	for (size_t i = sizeof(block_head); i < size; i += step_for(size))
		b[i] = (uint8_t)(seed + i);
}

// Checks the bytes below upto; a whole block also has room for its size.
bool check_block(const void *p, size_t upto)
{
	auto *h = static_cast<const block_head *>(p);
	size_t size = h->size;
	if (upto > size)
		upto = size;
	auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = sizeof(block_head); i < upto; i += step_for(size))
		if (b[i] != (uint8_t)(h->seed + i))
			return false;
	return upto < size || asize(const_cast<void *>(p)) >= size;
}

void *new_block(uint32_t *rng)
{
	size_t size = random_size(rng);
	if (size < sizeof(block_head))
		size = sizeof(block_head);
	void *p;
	if (next_random(rng) % 8 == 0) {
		size_t alignment = (size_t)16 << (next_random(rng) % 10);
		p = amemalign(alignment, size);
		if (p && (uintptr_t)p % alignment)
			bad_blocks++;
	} else {
		p = amalloc(size);
	}
	if (p)
		write_block(p, size, next_random(rng));
	return p;
}

void retire(void *p)
{
	if (!check_block(p, SIZE_MAX))
		bad_blocks++;
	afree(p);
}

void put(unsigned slot, void *p)
{
	if (uintptr_t old = slots[slot].exchange((uintptr_t)p))
		retire(reinterpret_cast<void *>(old));
}

void worker(void *arg)
{
	uint32_t rng = 0x9e3779b9u * (uint32_t)(uintptr_t)arg + 1;
	for (unsigned it = 0; it < ITERATIONS; it++) {
		unsigned slot = next_random(&rng) % SLOTS;
		unsigned op = next_random(&rng) % 10;
		if (op < 6) {
			void *p = new_block(&rng);
			if (!p) {
				bad_blocks++;
				continue;
			}
			put(slot, p);
		} else if (op < 9) {
			void *p = reinterpret_cast<void *>(slots[slot].exchange(0));
			if (!p)
				continue;
			if (op == 8) {
				retire(p);
				continue;
			}
			size_t size = random_size(&rng);
			if (size < sizeof(block_head))
				size = sizeof(block_head);
			auto *h = static_cast<block_head *>(p);
			size_t old = h->size;
			void *q = arealloc(p, size);
			if (!q) {
				bad_blocks++;
				retire(p);
				continue;
			}
			h = static_cast<block_head *>(q);
			// The kept prefix still carries the old size and seed.
			if (!check_block(q, size < old ? size : old))
				bad_blocks++;
			write_block(q, size, h->seed + 1);
			put(slot, q);
		} else {
			put(slot, nullptr);
		}
	}
}

}  // namespace

TEST(AmallocStress, EightThreadsShareBlocks)
{
	thread_t threads[THREADS];
	for (int i = 0; i < THREADS; i++)
		ASSERT_TRUE(thread_spawn(&threads[i], worker, reinterpret_cast<void *>(i + 1), 0, nullptr));
	for (int i = 0; i < THREADS; i++)
		thread_join(&threads[i]);
	for (unsigned i = 0; i < SLOTS; i++)
		put(i, nullptr);
	EXPECT_EQ(bad_blocks.load(), 0u);
}
