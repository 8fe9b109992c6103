#include <cstdint>
#include <random>
#include <string>

#include "tests/data/types_env.h"
#include "tests/support/test_child.h"

#include <cstdio>
#include <cstring>

#include "data/array.h"
#include "data/arrayu.h"

static uint64_t index_value(array_index i)
{
	if (!index_is_mp(i))
		return i;
	const mpint *m = index_get_mp(i);
	EXPECT_LE(mpz_size(m), 2u);
	return (uint64_t)mpz_getlimbn(m, 0) | (uint64_t)mpz_getlimbn(m, 1) << 32;
}

static array_index index_of(uint64_t v)
{
	mpint m;
	mpz_init_set_ui(&m, (unsigned long)(v >> 32));
	mpz_mul_2exp(&m, &m, 32);
	mpz_add_ui(&m, &m, (unsigned long)(v & 0xffffffffu));
	array_index i = index_from_mp(&m);
	mpz_clear(&m);
	return i;
}

TEST(ArrayIndex, CrossesToLongAndBack)
{
	array_index i = index_from_int(0x7fffffff);
	EXPECT_FALSE(index_is_mp(i));
	index_add(&i, 1);
	ASSERT_TRUE(index_is_mp(i));
	EXPECT_EQ(index_value(i), 0x80000000ull);
	EXPECT_EQ((uintptr_t)index_get_mp(i) & 1, 0u);
	index_sub(&i, 1);
	EXPECT_EQ(i, 0x7fffffffu);

	// The keeping forms leave their operands alone.
	array_index a = index_of(0x100000005ull);
	array_index b = index_add_keep(a, 0x7fffffff);
	array_index c = index_sub_keep(b, a);
	EXPECT_EQ(index_value(a), 0x100000005ull);
	EXPECT_EQ(index_value(b), 0x100000005ull + 0x7fffffff);
	EXPECT_EQ(c, 0x7fffffffu);
	array_index d = index_copy(b);
	EXPECT_NE(d, b);
	EXPECT_TRUE(index_eq_index(d, b));
	index_free(a);
	index_free(b);
	index_free(d);
}

TEST(ArrayIndex, Compare)
{
	array_index small = index_from_int(0x7fffffff);
	array_index big = index_of(0x80000000ull), bigger = index_of(0x1000000000ull), big2 = index_of(0x80000000ull);
	struct {
		array_index a, b;
		bool ge, eq;
	} cases[] = {
		{ small, big, false, false }, { big, small, true, false }, { small, small, true, true },
		{ big, big2, true, true }, { big, bigger, false, false }, { bigger, big, true, false },
		{ 0, 0, true, true }, { 0, 1, false, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(index_value(c.a)) + " " + std::to_string(index_value(c.b)));
		EXPECT_EQ(index_ge_index(c.a, c.b), c.ge);
		EXPECT_EQ(index_eq_index(c.a, c.b), c.eq);
	}
	index_free(big);
	index_free(bigger);
	index_free(big2);
}

TEST(ArrayIndex, Conversions)
{
	array_index i = index_of(0x80000000ull);
	EXPECT_TRUE(index_is_mp(i));
	index_free(i);
	EXPECT_EQ(index_of(5), 5u);
	EXPECT_EQ(index_of(0x7fffffff), 0x7fffffffu);

	mpint m;
	int32_t out = 0;
	mpz_init_set_ui(&m, 0x80000000u);
	EXPECT_FALSE(u_index_export_to_int(&m, &out));
	mpz_set_ui(&m, 0x7fffffff);
	EXPECT_TRUE(u_index_export_to_int(&m, &out));
	EXPECT_EQ(out, 0x7fffffff);
	mpz_set_si(&m, -1);
	EXPECT_DEATH_SPAWNED(index_from_mp(&m), "INTERNAL ERROR.*index_from_mp: the result is negative: -1");
	mpz_clear(&m);
	EXPECT_DEATH_SPAWNED(index_sub_keep(index_of(0x100000000ull), index_of(0x100000001ull)), "index_op_mp_: the result is negative: -1");
}

// Random sums and differences around 2^31 against 64-bit arithmetic.
TEST(ArrayIndex, MatchesReference)
{
	std::mt19937 rng(12345);
	auto pick = [&]() -> uint64_t {
		switch (rng() % 4) {
		case 0: return rng() % 1000;
		case 1: return 0x7fffffffull - rng() % 1000;
		case 2: return 0x80000000ull + rng() % 1000;
		default: return ((uint64_t)rng() << 8) + rng();
		}
	};
	array_index acc = index_from_int(0);
	uint64_t ref = 0;
	for (int step = 0; step < 400; step++) {
		uint64_t v = pick();
		array_index x = index_of(v);
		switch (rng() % 4) {
		case 0:
			index_add(&acc, x);
			ref += v;
			break;
		case 1:
			if (v <= ref) {
				index_sub(&acc, x);
				ref -= v;
			}
			break;
		case 2: {
			array_index s = index_add_keep(acc, x);
			ASSERT_EQ(index_value(s), ref + v);
			index_free(s);
			break;
		}
		default:
			if (v <= ref) {
				array_index s = index_sub_keep(acc, x);
				ASSERT_EQ(index_value(s), ref - v);
				ASSERT_EQ(index_is_mp(s), ref - v > 0x7fffffff);
				index_free(s);
			}
			break;
		}
		index_free(x);
		ASSERT_EQ(index_value(acc), ref) << "step " << step;
		ASSERT_EQ(index_is_mp(acc), ref > 0x7fffffff);
		ASSERT_EQ(index_ge_index(acc, index_from_int(0x7fffffff)), ref >= 0x7fffffff);
	}
	index_free(acc);
}

// A sum above the long-integer size limit: the marker with a mayfail
// argument (the long operand is consumed), the fatal message without one.
static array_index index_at_limit(void)
{
	mpint *m = u_index_alloc_mp_(file_line);
	mpz_init(m);
	mpz_setbit(m, 0x7fffffff);
	mpz_sub_ui(m, m, 1);
	return index_make_mp(m);
}

TEST(ArrayIndex, SizeLimit)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "values of 2^31 bits do not fit the sanitizer's 32-bit heap";
#endif
	array_index big = index_at_limit();
	error_value err = { 0, 0, 0 };
	EXPECT_EQ(u_index_op_mp_(big, 1, 0, &err, file_line), INDEX_FAILED);
	EXPECT_EQ(err.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	EXPECT_EXIT_SPAWNED({
		array_index b = index_at_limit();
		index_add(&b, 1);
	}, ::testing::ExitedWithCode(127), "FATAL ERROR.*integer too large");
}

// A long index moves into a long-integer object without copying its value.
TEST(ArrayIndex, MovesIntoLongInteger)
{
	array_index i = index_of(0x123456789ull);
	const mp_limb_t *limbs = mpz_limbs_read(index_get_mp(i));
	struct data *d = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	ASSERT_NE(d, nullptr);
	index_to_mpint(&i, d);
	EXPECT_EQ(i, 0u);
	const mpint *m = &da(d, longint)->mp;
	EXPECT_EQ(mpz_limbs_read(m), limbs);
	EXPECT_EQ(mpz_get_ui(m), 0x23456789u);
	mpz_fdiv_q_2exp(&da(d, longint)->mp, &da(d, longint)->mp, 32);
	EXPECT_EQ(mpz_get_ui(m), 1u);
	data_dereference(d);
}

// Takes memory through the allocation layer until even the smallest block is
// refused; the blocks are chained through their first word.
static void *exhaust_memory(void)
{
	void *list = nullptr;
	for (size_t size = (size_t)1 << 30; size >= sizeof(void *); size /= 2) {
		for (;;) {
			error_value e;
			void *p = mem_alloc(size, &e);
			if (!p)
				break;
			*(void **)p = list;
			list = p;
		}
	}
	return list;
}

static void release_memory(void *list)
{
	while (list) {
		void *next = *(void **)list;
		mem_free(list);
		list = next;
	}
}

static pointer_t boxed_int(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

// A root over two nodes of sparse leaves of 2^30 elements each, so that
// nearly every end is a long index; the left node is thin, so a descent into
// it merges its neighbour into it.
static pointer_t thin_tree_of_long_ends(unsigned left, unsigned right)
{
	struct data *root = btree_alloc(BTREE_MAX_SIZE, 2, 1, nullptr, file_line);
	array_index total = 0;
	unsigned counts[2] = { left, right };
	for (unsigned k = 0; k < 2; k++) {
		struct data *node = btree_alloc(BTREE_MAX_SIZE, counts[k], 0, nullptr, file_line);
		array_index end = 0;
		for (unsigned i = 0; i < counts[k]; i++) {
			index_add(&end, 0x40000000);
			da(node, array_btree)->btree[i].end_index = index_copy(end);
			da(node, array_btree)->btree[i].node = u_array_create_sparse(0x40000000, boxed_int((int32_t)(10 * k + i)));
		}
		index_add(&total, end);
		index_free(end);
		da(root, array_btree)->btree[k].end_index = index_copy(total);
		da(root, array_btree)->btree[k].node = pointer_data(node);
	}
	index_free(total);
	return pointer_data(root);
}

static int32_t element_at(struct data *a, uint64_t i)
{
	pointer_t *p;
	unsigned char *f;
	const struct type *t;
	if (!u_array_read(a, index_of(i), &p, &f, &t, nullptr))
		return -1;
	int32_t v;
	memcpy(&v, f ? f : da_flat(pointer_get_data(*p)), 4);
	return v;
}

// The child of the test below: exit status 0 when all holds.
static void out_of_memory_child(void)
{
	array_index a = index_of(0x1234567890ull), b = index_of(0x0987654321ull);
	pointer_t tree = thin_tree_of_long_ends(3, 9);
	struct btree_cursor c;
	btree_cursor_start(&c, &tree, index_of(5));
	if (!btree_descend(&c, nullptr)) // the root's step: into the thin node
		_exit(1);
	void *held = exhaust_memory();
	error_value e = { 0, 0, 0 };
	if (u_index_op_mp_(a, b, INDEX_OP_KEEP, &e, file_line) != INDEX_FAILED || e.error_type != ERROR_TYPE_OUT_OF_MEMORY) {
		fputs("a sum got no error\n", stderr);
		_exit(2);
	}
	// The thin node's step merges: its index arithmetic runs out of memory.
	e = { 0, 0, 0 };
	if (btree_descend(&c, &e) || e.error_type != ERROR_TYPE_OUT_OF_MEMORY) {
		fputs("the descent did not fail with out of memory\n", stderr);
		_exit(3);
	}
	release_memory(held);
	auto unchanged = [&] {
		for (uint64_t k = 0; k < 12; k++)
			if (element_at(pointer_get_data(tree), k * 0x40000000 + 7) != (int32_t)(k < 3 ? k : 10 + k - 3))
				return false;
		return true;
	};
	if (!unchanged() || da(pointer_get_data(tree), array_btree)->n_used_btree_entries != 2) {
		fputs("the tree changed\n", stderr);
		_exit(4);
	}
	// With memory back the same step merges the nodes.
	if (!btree_descend(&c, nullptr) || !unchanged() || da(pointer_get_data(tree), array_btree)->n_used_btree_entries != 12) {
		fputs("the descent failed with memory\n", stderr);
		_exit(5);
	}
	_exit(0);
}

// Out of memory inside long-index arithmetic: where the caller can fail (a
// mayfail argument) it gets "Out of memory" and the tree stays as it was;
// the descent of a change goes on once memory is back.
TEST(ArrayIndexDeathTest, OutOfMemoryIsAnErrorWhereTheCallerCanFail)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "the sanitizer's allocator ends the process when the address space is full";
#endif
	EXPECT_EXIT_SPAWNED(out_of_memory_child(), ::testing::ExitedWithCode(0), "");
}
