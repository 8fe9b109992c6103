// Boxed stores at the front of a large flat leaf that follows a pointer leaf:
// the store goes into the pointer leaf and the flat leaf is cut into two
// halves rather than shifted; a small leaf is shifted. Runs with leak checking.
#include "tests/data/types_env.h"

#include <cstring>
#include <vector>

#include "data/array.h"

namespace {

const struct type *t32() { return &type_builtin[TYPE_TAG_FIXED + 4]; }

pointer_t boxed(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

void store_boxed(pointer_t *p, uint32_t pos, int32_t v)
{
	pointer_t *rp;
	unsigned char *rf;
	const struct type *t = t32();
	ASSERT_TRUE(u_array_modify(p, pos, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &t, nullptr, nullptr));
	ASSERT_EQ(rf, nullptr);
	pointer_dereference(*rp);
	*rp = boxed(v);
}

// Ends and element counts of the root's leaves, in order.
void root_shape(pointer_t p, std::vector<uint32_t> &ends, std::vector<uint32_t> &flat_counts)
{
	struct data *d = pointer_get_data(p);
	ASSERT_EQ(da_tag(d), DATA_TAG_array_btree);
	for (unsigned i = 0; i < da(d, array_btree)->n_used_btree_entries; i++) {
		ends.push_back(da(d, array_btree)->btree[i].end_index);
		struct data *l = pointer_get_data(da(d, array_btree)->btree[i].node);
		flat_counts.push_back(da_tag(l) == DATA_TAG_array_flat ? da(l, array_flat)->n_used_entries : 0);
	}
}

TEST(ArrayHalving, FrontStoreCutsALargeFlatLeafInHalves)
{
	struct {
		uint32_t n;
		std::vector<uint32_t> ends, flat_counts;
	} cases[] = {
		// 40 elements remain after the first store: 1..20 and 21..39 of them.
		{41, {2, 22, 41}, {0, 20, 19}},
		// 18 remain: shifted.
		{19, {2, 19}, {0, 17}},
	};
	for (auto &c : cases) {
		std::vector<int32_t> model(c.n);
		for (uint32_t i = 0; i < c.n; i++)
			model[i] = (int32_t)i;
		pointer_t p = u_array_string(c.n, t32(), (const unsigned char *)model.data());
		store_boxed(&p, 0, -1);
		store_boxed(&p, 1, -2);
		model[0] = -1;
		model[1] = -2;
		std::vector<uint32_t> ends, counts;
		root_shape(p, ends, counts);
		EXPECT_EQ(ends, c.ends) << c.n;
		EXPECT_EQ(counts, c.flat_counts) << c.n;
		for (uint32_t i = 0; i < c.n; i++) {
			pointer_t *rp;
			unsigned char *rf;
			const struct type *t;
			ASSERT_TRUE(u_array_read(pointer_get_data(p), i, &rp, &rf, &t, nullptr));
			int32_t v;
			memcpy(&v, rf ? rf : da_flat(pointer_get_data(*rp)), 4);
			EXPECT_EQ(v, model[i]) << c.n << " at " << i;
		}
		pointer_dereference(p);
	}
}

}
