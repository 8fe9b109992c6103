// Array operations on every form against a plain vector model, the tree shapes
// that single-element conversions and the descent produce, sparse arrays,
// out-of-range errors and copy-on-change of shared arrays. The environment runs
// with leak checking: any block left at the end fails the binary.
#include "tests/data/types_env.h"

#include <cstring>
#include <random>
#include <vector>

#include "data/array.h"
#include "data/arrayu.h"

namespace {

// Builds arrays in the flat, pointer, same, slice and tree forms, changes them through the array
// calls and compares the outcome with plain vectors or exact tree shapes. The builders return an
// array that carries one reference; a join or a consuming sub-array takes that reference over, so
// a test adds one first wherever it still needs the old array. A changing call may replace the
// root, so its result is read back through the pointer that was passed in. expect_equal ties the
// checks together: it walks the node structure, reads each element singly, then iterates over the
// whole array.
const struct type *t32() { return &type_builtin[TYPE_TAG_FIXED + 4]; }

pointer_t boxed(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

struct data *flat_of(const std::vector<int32_t> &v)
{
	pointer_t p = u_array_string((int_fast32_t)v.size(), t32(), (const unsigned char *)v.data());
	return pointer_get_data(p);
}

// The element slots come back for the caller to fill, so each one gets its own box before the
// array is handed on. Allocated and used counts are both the vector's size, which leaves no spare
// slot; FullPointerNeighbourIsNotGrown depends on that.
struct data *pointers_of(const std::vector<int32_t> &v)
{
	struct data *d = u_data_alloc_array_pointers_mayfail((int_fast32_t)v.size(), (int_fast32_t)v.size(), nullptr, file_line);
	for (size_t i = 0; i < v.size(); i++)
		da(d, array_pointers)->pointer[i] = boxed(v[i]);
	return d;
}

// One box stands for all n elements, so the cost does not grow with n.
struct data *same_of(uint32_t n, int32_t v)
{
	return pointer_get_data(u_array_create_sparse(n, boxed(v)));
}

// Reads through either result form: a non-null f points at the element's bytes, otherwise p points
// at a slot holding a box. The index is cast straight to array_index, so a long index can also be
// passed as its raw handle, as HugeSameArrayAllocatesNoElements does.
int32_t element(struct data *a, uint64_t i)
{
	pointer_t *p;
	unsigned char *f;
	const struct type *t;
	EXPECT_TRUE(u_array_read(a, (array_index)i, &p, &f, &t, nullptr));
	int32_t v;
	if (f) {
		memcpy(&v, f, 4);
	} else {
		struct data *d = pointer_get_data(*p);
		EXPECT_EQ(da_tag(d), DATA_TAG_flat);
		memcpy(&v, da_flat(d), 4);
	}
	return v;
}

// Checks the node invariants and returns the length of the subtree.
uint64_t check_tree(struct data *d, int depth_expected)
{
	if (da_tag(d) != DATA_TAG_array_btree) {
		// A depth of -2 means the caller does not know the height and accepts anything; -1 means
		// the parent had depth 0, so only a leaf may stand here.
		if (depth_expected != -2) {
			EXPECT_EQ(depth_expected, -1);
		}
		array_index l = u_array_len(d);
		EXPECT_FALSE(index_is_mp(l));
		return l;
	}
	struct data_array_btree *b = da(d, array_btree);
	if (depth_expected != -2) {
		EXPECT_EQ((int)b->depth, depth_expected);
	}
	EXPECT_GE(b->n_used_btree_entries, 1);
	EXPECT_LE(b->n_used_btree_entries, b->n_allocated_btree_entries);
	EXPECT_LE(b->n_allocated_btree_entries, BTREE_MAX_SIZE);
	uint64_t end = 0;
	for (unsigned i = 0; i < b->n_used_btree_entries; i++) {
		// Children must sit exactly one level lower, which makes all leaves of a tree equally
		// deep.
		uint64_t l = check_tree(pointer_get_data(b->btree[i].node), (int)b->depth - 1);
		EXPECT_GT(l, 0u);
		end += l;
		// Ends are running totals within this node, not within the whole array: children of
		// lengths 5, 1 and 4 must carry ends 5, 6 and 10. The cast compares raw values, so this
		// check suits trees whose ends are short indexes.
		EXPECT_EQ((uint64_t)b->btree[i].end_index, end);
	}
	return end;
}

// Iteration callback that appends a run to the vector in ctx. Elements stored as boxes must arrive
// as flat bytes as well, so a call without flat data counts as a failure. Returning n reports the
// whole run as taken.
uint32_t collect(unsigned char *flat, const struct type *type, uint32_t n, pointer_t *ptr, void *ctx)
{
	auto *out = (std::vector<int32_t> *)ctx;
	EXPECT_NE(n, 0u);
	if (flat) {
		EXPECT_EQ(type->size, 4);
		for (uint32_t i = 0; i < n; i++) {
			int32_t v;
			memcpy(&v, flat + 4 * i, 4);
			out->push_back(v);
		}
	} else {
		ADD_FAILURE() << "unexpected boxed element " << (void *)ptr;
	}
	return n;
}

// Borrows the array: slot adds no reference and none is released. The three views (tree structure,
// single reads, iteration) must agree with the model, and a read at the index equal to the length
// must be refused. An empty array passes too, with idx left at 0.
void expect_equal(struct data *a, const std::vector<int32_t> &model)
{
	check_tree(a, -2);
	array_index l = u_array_len(a);
	ASSERT_EQ((uint64_t)l, model.size());
	for (size_t i = 0; i < model.size(); i++)
		ASSERT_EQ(element(a, i), model[i]) << "at " << i;
	pointer_t slot = pointer_data(a);
	std::vector<int32_t> seen;
	array_index idx = 0;
	EXPECT_TRUE(u_array_btree_iterate(&slot, &idx, collect, &seen));
	EXPECT_EQ(idx, model.size());
	EXPECT_EQ(seen, model);
	pointer_t *p;
	unsigned char *f;
	const struct type *t;
	EXPECT_FALSE(u_array_read(a, (array_index)model.size(), &p, &f, &t, nullptr));
}

// An array with the contents it must have. Copying the struct copies the pointer without adding a
// reference, so a second owner needs data_reference as well.
struct held {
	pointer_t p;
	std::vector<int32_t> v;
};

// Fills v to match the array it returns. The length is 1 to max_len, never 0, and the values rise
// in the flat form, fall in the pointer form and repeat in the same form, so misplaced elements
// show up in the first two.
struct data *random_array(std::mt19937 &rng, std::vector<int32_t> &v, size_t max_len)
{
	size_t n = 1 + rng() % max_len;
	int32_t base = (int32_t)(rng() % 1000000);
	v.clear();
	switch (rng() % 3) {
	case 0:
		for (size_t i = 0; i < n; i++)
			v.push_back(base + (int32_t)i);
		return flat_of(v);
	case 1:
		for (size_t i = 0; i < n; i++)
			v.push_back(base - (int32_t)i);
		return pointers_of(v);
	default:
		v.assign(n, base);
		return same_of((uint32_t)n, base);
	}
}

TEST(ArrayModel, RandomOperationsMatchVector)
{
	// A fixed seed makes the sequence of operations repeatable, so a reported step number can be
	// reached again.
	std::mt19937 rng(12345);
	std::vector<held> pool;
	for (int i = 0; i < 6; i++) {
		held h;
		h.p = pointer_data(random_array(rng, h.v, 40));
		pool.push_back(h);
	}
	for (int step = 0; step < 6000; step++) {
		held &h = pool[rng() % pool.size()];
		unsigned op = rng() % 9;
		if (op == 0) { // append an array of some form
			std::vector<int32_t> v;
			// Every fiftieth step allows up to 300 elements instead of 30, which mixes large
			// leaves in with the small ones.
			struct data *b = random_array(rng, v, step % 50 == 0 ? 300 : 30);
			h.p = pointer_data(u_array_join(pointer_get_data(h.p), b, nullptr));
			h.v.insert(h.v.end(), v.begin(), v.end());
		} else if (op == 1) { // append one element
			int32_t x = (int32_t)rng();
			struct data *b = rng() % 2 ? flat_of({ x }) : pointers_of({ x });
			h.p = pointer_data(u_array_join(pointer_get_data(h.p), b, nullptr));
			h.v.push_back(x);
		} else if (op == 2) { // join two held arrays, the second one shared
			held &o = pool[rng() % pool.size()];
			// The join takes over both arguments while o stays in the pool, so o's array needs an
			// extra reference first.
			data_reference(pointer_get_data(o.p));
			// The copy matters because o and h can be the same pool entry: inserting a vector's
			// own range into itself is not allowed, and h.v changes below.
			std::vector<int32_t> ov = o.v;
			bool front = rng() % 2;
			if (front) {
				h.p = pointer_data(u_array_join(pointer_get_data(o.p), pointer_get_data(h.p), nullptr));
				ov.insert(ov.end(), h.v.begin(), h.v.end());
				h.v = ov;
			} else {
				h.p = pointer_data(u_array_join(pointer_get_data(h.p), pointer_get_data(o.p), nullptr));
				h.v.insert(h.v.end(), ov.begin(), ov.end());
			}
		} else if (op == 3 || op == 4) { // set an element
			if (h.v.empty())
				continue;
			size_t i = rng() % h.v.size();
			int32_t x = (int32_t)rng();
			unsigned flags = rng() % 3;
			pointer_t *rp;
			unsigned char *rf;
			const struct type *t = t32();
			pointer_t before = h.p;
			check_tree(pointer_get_data(before), -2);
			// The additional reference makes the array shared during the change, so the call has
			// to leave the old version intact. It also keeps the old array readable for the
			// failure message, since h.p then holds an exception.
			data_reference(pointer_get_data(before));
			bool ok = u_array_modify(&h.p, (array_index)i, flags, &rp, &rf, &t, nullptr, nullptr);
			if (!ok) {
				struct data *b = pointer_get_data(before);
				fprintf(stderr, "len %u pos %zu flags %u tag %u type %u\n", (unsigned)u_array_len(b), i, flags, da_tag(b), tk_exception(pointer_get_thunk(h.p))->err.error_type);
			}
			pointer_dereference(before);
			ASSERT_TRUE(ok);
			if (rf) {
				EXPECT_NE(flags, ARRAY_MODIFY_NEED_PTR);
				EXPECT_EQ(t, t32());
				memcpy(rf, &x, 4);
			} else {
				EXPECT_NE(flags, ARRAY_MODIFY_NEED_FLAT);
				// The slot owns the box it holds, so the old one is released before the new one
				// takes its place.
				pointer_dereference(*rp);
				*rp = boxed(x);
			}
			h.v[i] = x;
		} else if (op == 5) { // cut to a sub-array, consuming
			if (h.v.empty())
				continue;
			// Both bounds are inclusive: with 10 elements, s may be 10 and l then 0, so an empty
			// result is among the cases. It is replaced further down.
			size_t s = rng() % (h.v.size() + 1), l = rng() % (h.v.size() - s + 1);
			struct data *r = u_array_sub(pointer_get_data(h.p), (array_index)s, (array_index)l, true, nullptr);
			h.p = pointer_data(r);
			h.v = std::vector<int32_t>(h.v.begin() + (long)s, h.v.begin() + (long)(s + l));
		} else if (op == 6) { // a sub-array kept beside the array
			if (h.v.empty() || pool.size() > 12)
				continue;
			size_t s = rng() % h.v.size(), l = 1 + rng() % (h.v.size() - s);
			held n;
			n.p = pointer_data(u_array_sub(pointer_get_data(h.p), (array_index)s, (array_index)l, false, nullptr));
			n.v = std::vector<int32_t>(h.v.begin() + (long)s, h.v.begin() + (long)(s + l));
			pool.push_back(n);
			// The push may have moved the pool's storage, so h must not be used again in this
			// step.
			continue;
		} else if (op == 7) { // share: a second owner of the same array
			if (pool.size() > 12)
				continue;
			// The reference is added before the struct is copied, giving each of the two entries
			// one of its own to release.
			data_reference(pointer_get_data(h.p));
			held n = h;
			pool.push_back(n);
			continue;
		} else { // drop one, keep the pool going
			// At least three arrays remain after a drop, so the choice by remainder at the top
			// never divides by zero.
			if (pool.size() <= 3)
				continue;
			size_t k = rng() % pool.size();
			pointer_dereference(pool[k].p);
			pool.erase(pool.begin() + (long)k);
			continue;
		}
		// Setting an element or cutting a part needs something to pick from, so an emptied array
		// is replaced. The upper limit checks growth from joins, where joining an array with
		// itself doubles it.
		if (h.v.empty() || h.v.size() > 4000) { // keep sizes bounded
			pointer_dereference(h.p);
			h.p = pointer_data(random_array(rng, h.v, 40));
		}
		// The whole pool is compared, not just the entry that changed, because a change leaking
		// into a shared array would show up in another entry.
		if (step % 37 == 0)
			for (auto &x : pool)
				expect_equal(pointer_get_data(x.p), x.v);
		// A failed ASSERT inside expect_equal only leaves that helper, so the loop has to look for
		// failures itself to stop at the step that caused them.
		if (::testing::Test::HasFailure())
			FAIL() << "step " << step;
	}
	for (auto &x : pool) {
		expect_equal(pointer_get_data(x.p), x.v);
		pointer_dereference(x.p);
	}
}

// Gives an empty list when the array is not a tree, which is how the one-element case below states
// that no tree is built.
std::vector<uint64_t> root_ends(pointer_t p)
{
	std::vector<uint64_t> r;
	struct data *d = pointer_get_data(p);
	if (da_tag(d) != DATA_TAG_array_btree)
		return r;
	for (unsigned i = 0; i < da(d, array_btree)->n_used_btree_entries; i++)
		r.push_back(da(d, array_btree)->btree[i].end_index);
	return r;
}

std::vector<int32_t> iota(size_t n, int32_t from = 0)
{
	std::vector<int32_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = from + (int32_t)i;
	return v;
}

TEST(ArrayShape, BoxedStoreIntoFlatArray)
{
	// Storing a box at 50 of 100 leaves 50 flat elements before it and 49 after; each side is cut
	// in two, giving leaves of 25, 25, 1, 24 and 25 and so the ends 25, 50, 51, 75, 100. In the
	// case of 10 at 5 the sides hold 5 and 4 and stay whole.
	struct Case {
		size_t n, pos;
		std::vector<uint64_t> ends;
	} cases[] = {
		{ 100, 0, { 1, 100 } },
		{ 100, 50, { 25, 50, 51, 75, 100 } },
		{ 10, 5, { 5, 6, 10 } },
		{ 10, 9, { 9, 10 } },
		{ 1, 0, {} },
	};
	for (auto &c : cases) {
		std::vector<int32_t> model = iota(c.n);
		pointer_t p = pointer_data(flat_of(model));
		pointer_t *rp;
		unsigned char *rf;
		const struct type *t = t32();
		ASSERT_TRUE(u_array_modify(&p, (array_index)c.pos, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &t, nullptr, nullptr));
		ASSERT_EQ(rf, nullptr);
		// The returned slot already holds a valid box for the old value, which must be released
		// before the overwrite.
		pointer_dereference(*rp);
		*rp = boxed(-1);
		model[c.pos] = -1;
		EXPECT_EQ(root_ends(p), c.ends) << c.n << " at " << c.pos;
		expect_equal(pointer_get_data(p), model);
		pointer_dereference(p);
	}
}

// A root of depth 1 over nodes of the given entry counts, each entry a flat leaf of 2.
pointer_t make_two_level(const std::vector<unsigned> &counts, std::vector<int32_t> &model)
{
	struct data *root = btree_alloc(BTREE_MAX_SIZE, (unsigned)counts.size(), 1, nullptr, file_line);
	uint64_t total = 0;
	for (size_t k = 0; k < counts.size(); k++) {
		struct data *node = btree_alloc(BTREE_MAX_SIZE, counts[k], 0, nullptr, file_line);
		for (unsigned i = 0; i < counts[k]; i++) {
			// Values continue from the model's current size, so each element equals its position
			// in the whole array.
			std::vector<int32_t> v = { (int32_t)model.size(), (int32_t)model.size() + 1 };
			model.insert(model.end(), v.begin(), v.end());
			// Ends inside a node count from that node's start, while the root's ends count from
			// the start of the array. Counts of 6 and 9 give node ends up to 12 and 18, and root
			// ends 12 and 30.
			da(node, array_btree)->btree[i].end_index = 2 * (i + 1);
			da(node, array_btree)->btree[i].node = pointer_data(flat_of(v));
		}
		total += 2 * counts[k];
		da(root, array_btree)->btree[k].end_index = (array_index)total;
		da(root, array_btree)->btree[k].node = pointer_data(node);
	}
	return pointer_data(root);
}

// Entry counts of the root's children, with 0 standing for a child that is a leaf. The array must
// be a tree.
std::vector<unsigned> child_counts(pointer_t p)
{
	std::vector<unsigned> r;
	struct data *d = pointer_get_data(p);
	for (unsigned i = 0; i < da(d, array_btree)->n_used_btree_entries; i++) {
		struct data *c = pointer_get_data(da(d, array_btree)->btree[i].node);
		r.push_back(da_tag(c) == DATA_TAG_array_btree ? da(c, array_btree)->n_used_btree_entries : 0);
	}
	return r;
}

TEST(ArrayShape, DescentSplitsAndRebalances)
{
	// Counts of 6 and 9 make 15 entries, shared out as 8 and 7. Counts of 6 and 7 make 13, which
	// fit one node, so the tree loses a level. Position 29 is the last of 30 elements and leads
	// the descent into the right-hand node.
	struct Case {
		std::vector<unsigned> counts;
		size_t pos;
		int root_depth;
		// Left empty where the root ends at depth 0, since its children are then leaves and the
		// list is not compared.
		std::vector<unsigned> after; // entry counts of the root's children
		unsigned root_entries;
	} cases[] = {
		{ { 6, 9 }, 0, 1, { 8, 7 }, 2 },   // redistribute: thin node on the left
		{ { 9, 6 }, 29, 1, { 8, 7 }, 2 },  // redistribute: thin node on the right
		{ { 6, 7 }, 0, 0, {}, 13 },        // merge; the root left with one child is replaced
		{ { 15, 12 }, 0, 1, { 8, 7, 12 }, 3 }, // a child with 15 of 18 entries is split
	};
	for (auto &c : cases) {
		std::vector<int32_t> model;
		pointer_t p = make_two_level(c.counts, model);
		pointer_t *rp;
		unsigned char *rf;
		const struct type *t = t32();
		ASSERT_TRUE(u_array_modify(&p, (array_index)c.pos, 0, &rp, &rf, &t, nullptr, nullptr));
		ASSERT_NE(rf, nullptr);
		// The bytes spell 7 with the lowest byte first, so they match the model on a little-endian
		// machine.
		memcpy(rf, "\x07\x00\x00\x00", 4);
		model[c.pos] = 7;
		struct data *d = pointer_get_data(p);
		ASSERT_EQ(da_tag(d), DATA_TAG_array_btree);
		EXPECT_EQ((int)da(d, array_btree)->depth, c.root_depth);
		EXPECT_EQ(da(d, array_btree)->n_used_btree_entries, c.root_entries);
		if (c.root_depth == 1) {
			EXPECT_EQ(child_counts(p), c.after);
		}
		expect_equal(d, model);
		pointer_dereference(p);
	}
	// A root node of 15 used of 18 is split into 8 and 7 under a new root.
	std::vector<int32_t> model;
	// The root itself is the crowded node here, with no parent to take a second half, so the tree
	// has to grow a level.
	struct data *root = btree_alloc(BTREE_MAX_SIZE, 15, 0, nullptr, file_line);
	for (unsigned i = 0; i < 15; i++) {
		std::vector<int32_t> v = { (int32_t)i, (int32_t)i };
		model.insert(model.end(), v.begin(), v.end());
		da(root, array_btree)->btree[i].end_index = 2 * (i + 1);
		da(root, array_btree)->btree[i].node = pointer_data(flat_of(v));
	}
	pointer_t p = pointer_data(root);
	pointer_t *rp;
	unsigned char *rf;
	const struct type *t = t32();
	ASSERT_TRUE(u_array_modify(&p, 0, 0, &rp, &rf, &t, nullptr, nullptr));
	memcpy(rf, "\x05\x00\x00\x00", 4);
	model[0] = 5;
	EXPECT_EQ(child_counts(p), (std::vector<unsigned>{ 8, 7 }));
	expect_equal(pointer_get_data(p), model);
	pointer_dereference(p);
}

TEST(ArrayShape, FullPointerNeighbourIsNotGrown)
{
	std::vector<int32_t> model = iota(18, 100);
	struct data *a = pointers_of(model);
	// All slots in use is the precondition of this test: the pointer leaf has no room for a
	// neighbour's element.
	ASSERT_EQ(da(a, array_pointers)->n_allocated_entries, 18u);
	std::vector<int32_t> tail = iota(10);
	struct data *b = flat_of(tail);
	pointer_t p = pointer_data(u_array_join(a, b, nullptr));
	model.insert(model.end(), tail.begin(), tail.end());
	ASSERT_EQ(root_ends(p), (std::vector<uint64_t>{ 18, 28 }));
	pointer_t *rp;
	unsigned char *rf;
	const struct type *t = t32();
	ASSERT_TRUE(u_array_modify(&p, 18, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &t, nullptr, nullptr));
	pointer_dereference(*rp);
	*rp = boxed(-5);
	model[18] = -5;
	// The box goes into a new one-element leaf between the full pointer leaf and the nine flat
	// elements that remain. With room in the left leaf, it could have gone there instead.
	EXPECT_EQ(root_ends(p), (std::vector<uint64_t>{ 18, 19, 28 }));
	expect_equal(pointer_get_data(p), model);
	pointer_dereference(p);
}

// Flat arrays of two element types joined either way round: every element
// is read with its own type, and the bytes are the two arrays' bytes in
// order (one leaf taking the other's elements at its own size left bytes
// unwritten, or read past the other array).
TEST(ArrayJoin, FlatArraysOfTwoTypesKeepTheirElements)
{
	const struct type *t64 = &type_builtin[TYPE_TAG_FIXED + 6], *t8 = &type_builtin[TYPE_TAG_FIXED + 1];
	const int64_t wide[2] = { 0x41414141, -2 };
	const uint8_t narrow[3] = { 66, 67, 68 };
	for (bool wide_first : { true, false }) {
		SCOPED_TRACE(wide_first ? "int64 first" : "bytes first");
		struct data *w = pointer_get_data(u_array_string(2, t64, (const unsigned char *)wide));
		struct data *b = pointer_get_data(u_array_string(3, t8, narrow));
		struct data *j = wide_first ? u_array_join(w, b, nullptr) : u_array_join(b, w, nullptr);
		// Both orders give 19 bytes. Elements start at 0, 8, 16, 17 and 18 with the int64 values
		// first, and at 0, 1, 2, 3 and 11 with the bytes first.
		std::string want = wide_first ? std::string((const char *)wide, 16) + std::string((const char *)narrow, 3)
					      : std::string((const char *)narrow, 3) + std::string((const char *)wide, 16);
		size_t at = 0;
		for (uint64_t i = 0; i < 5; i++) {
			pointer_t *p;
			unsigned char *f;
			const struct type *t;
			ASSERT_TRUE(u_array_read(j, (array_index)i, &p, &f, &t, nullptr));
			ASSERT_TRUE(f);
			EXPECT_EQ(t->size, (wide_first ? i < 2 : i >= 3) ? 8 : 1) << i;
			EXPECT_EQ(std::string((const char *)f, t->size), want.substr(at, t->size)) << i;
			at += t->size;
		}
		pointer_t p = pointer_data(j);
		char *s;
		size_t l;
		u_array_to_bytes(&p, &s, &l);
		// The copy ends in a zero byte that the length includes, hence 20 bytes against the 19 of
		// the elements.
		EXPECT_EQ(std::string(s, l), want + '\0');
		mem_free(s);
		pointer_dereference(p);
	}
}

TEST(ArraySparse, HugeSameArrayAllocatesNoElements)
{
	const uint64_t n = 1000000000000ULL;
	mpint m;
	mpz_init(&m);
	// The value is built in two steps because unsigned long may have only 32 bits. The shift drops
	// the low 20 bits, so the length becomes 953674 * 2^20 = 999999668224, still far beyond a
	// short index.
	mpz_set_ui(&m, (unsigned long)(n >> 20));
	mpz_mul_2exp(&m, &m, 20);
	array_index len = index_from_mp(&m);
	mpz_clear(&m);
	ASSERT_TRUE(index_is_mp(len));
	pointer_t p = u_array_create_sparse(len, boxed(42));
	struct data *d = pointer_get_data(p);
	ASSERT_EQ(da_tag(d), DATA_TAG_array_same);
	// Reading the last element gives a run that does not fit 31 bits.
	pointer_t *rp;
	unsigned char *rf;
	const struct type *t;
	int32_t run;
	// The keeping form is needed because n_entries still belongs to the leaf. The result is owned
	// here: the calls below get copies, and last itself is freed at the end.
	array_index last = index_sub_keep(da(d, array_same)->n_entries, 1);
	ASSERT_TRUE(u_array_read(d, index_copy(last), &rp, &rf, &t, &run));
	EXPECT_EQ(run, -1);
	ASSERT_TRUE(u_array_read(d, 5, &rp, &rf, &t, &run));
	// Far more than 2^31 elements follow index 5, and the run is the lowest int32_t value; at the
	// last index, where one element is left, it was -1.
	EXPECT_EQ(run, (int32_t)0x80000000);
	// Changing one element in the middle splits the leaf without expanding it.
	ASSERT_TRUE(u_array_modify(&p, index_copy(last), 0, &rp, &rf, &t, nullptr, nullptr));
	ASSERT_NE(rp, nullptr);
	pointer_dereference(*rp);
	*rp = boxed(7);
	ASSERT_TRUE(u_array_modify(&p, 1000, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &t, nullptr, nullptr));
	pointer_dereference(*rp);
	*rp = boxed(8);
	// The changes turned the single leaf into a tree, so the old d no longer describes p and is
	// fetched again.
	d = pointer_get_data(p);
	EXPECT_EQ(element(d, 999), 42);
	EXPECT_EQ(element(d, 1000), 8);
	EXPECT_EQ(element(d, 1001), 42);
	EXPECT_EQ(element(d, index_copy(last)), 7);
	array_index l = u_array_len(d);
	// The end of the root's last entry is the length of the whole array. Both are long indexes, so
	// they are compared by value rather than as raw handles.
	EXPECT_TRUE(index_eq_index(l, da(pointer_get_data(p), array_btree)->btree[da(d, array_btree)->n_used_btree_entries - 1].end_index));
	EXPECT_TRUE(index_eq_index(l, last + 0) == false);
	index_free(l);
	// A sub-array deep inside stays sparse.
	struct data *s = u_array_sub(d, 2000, 5, false, nullptr);
	EXPECT_EQ(da_tag(s), DATA_TAG_array_same);
	data_dereference(s);
	index_free(last);
	pointer_dereference(p);
}

// The length cannot be worked out from a byte count when elements have no bytes, so it has to
// survive creation, join, cut and change as a count of its own: 5000, then 5003, then 100.
TEST(ArraySparse, ZeroSizedElementsNeverDivide)
{
	// A flat record with no fields: zero-byte elements.
	struct type empty = { TYPE_TAG_FLAT_RECORD, 1, 0, 0, 1 };
	pointer_t p = u_array_create(5000, &empty, (const unsigned char *)"", 0);
	ASSERT_FALSE(pointer_is_thunk(p));
	struct data *d = pointer_get_data(p);
	array_index l = u_array_len(d);
	EXPECT_EQ(l, 5000u);
	struct data *j = u_array_join(d, pointer_get_data(u_array_string(3, &empty, (const unsigned char *)"")), nullptr);
	EXPECT_EQ(u_array_len(j), 5003u);
	struct data *s = u_array_sub(j, 10, 100, true, nullptr);
	EXPECT_EQ(u_array_len(s), 100u);
	pointer_t sp = pointer_data(s);
	pointer_t *rp;
	unsigned char *rf;
	const struct type *t = &empty;
	ASSERT_TRUE(u_array_modify(&sp, 50, 0, &rp, &rf, &t, nullptr, nullptr));
	// Even an element of no bytes needs a non-null address, since null would tell the caller to
	// use the pointer slot.
	EXPECT_NE(rf, nullptr);
	EXPECT_EQ(u_array_len(pointer_get_data(sp)), 100u);
	pointer_dereference(sp);
}

TEST(ArrayErrors, OutOfRangeBecomesAnException)
{
	// Positions equal to the length and beyond it are both tried. The tree has 5 + 5 elements, so
	// 10 is its first invalid index. Each case builds its own array because the failing call
	// replaces it.
	struct Case {
		const char *form;
		struct data *(*make)();
		array_index pos;
	} cases[] = {
		{ "flat", [] { return flat_of(iota(5)); }, 5 },
		{ "pointers", [] { return pointers_of(iota(5)); }, 7 },
		{ "same", [] { return same_of(5, 1); }, 5 },
		{ "btree", [] { return u_array_join(flat_of(iota(5)), same_of(5, 1), nullptr); }, 10 },
	};
	for (auto &c : cases) {
		pointer_t p = pointer_data(c.make());
		pointer_t *rp;
		unsigned char *rf;
		const struct type *t = t32();
		EXPECT_FALSE(u_array_modify(&p, c.pos, 0, &rp, &rf, &t, nullptr, nullptr)) << c.form;
		// On failure the result slot is the array pointer itself, which now holds the exception,
		// so a caller going on through rp finds the error there.
		EXPECT_EQ(rp, &p);
		ASSERT_TRUE(pointer_is_thunk(p)) << c.form;
		struct thunk *th = pointer_get_thunk(p);
		EXPECT_EQ(tk_exception(th)->err.error_class, ERROR_CLASS_OPERATION);
		EXPECT_EQ(tk_exception(th)->err.error_type, ERROR_TYPE_INDEX_OUT_OF_RANGE);
		EXPECT_STREQ(error_type_text(tk_exception(th)->err.error_type), "Index out of range");
		pointer_dereference(p);
	}
	EXPECT_STREQ(error_type_text(ERROR_TYPE_NEGATIVE_INDEX), "Negative index");
}

TEST(ArraySharing, ChangeCopiesOnlyTheChangedPath)
{
	// A tree of many leaves shared by two owners.
	std::vector<int32_t> model;
	struct data *a = flat_of(iota(30));
	model = iota(30);
	// Odd rounds append a run of seven equal values and even rounds nine boxes, so neighbouring
	// leaves differ in form. With the first 30 elements this makes 30 + 20 * 7 + 19 * 9 = 341.
	for (int k = 1; k < 40; k++) {
		std::vector<int32_t> v = k % 2 ? std::vector<int32_t>(7, k) : iota(9, 1000 * k);
		struct data *b = k % 2 ? same_of(7, k) : pointers_of(v);
		a = u_array_join(a, b, nullptr);
		model.insert(model.end(), v.begin(), v.end());
	}
	pointer_t first = pointer_data(a);
	data_reference(a);
	pointer_t second = first;
	struct data *old_root = a;
	ASSERT_EQ(da_tag(a), DATA_TAG_array_btree);
	// These are plain copies without references; they stay valid because first keeps the old tree
	// alive until the end.
	std::vector<pointer_t> old_children;
	for (unsigned i = 0; i < da(a, array_btree)->n_used_btree_entries; i++)
		old_children.push_back(da(a, array_btree)->btree[i].node);

	pointer_t *rp;
	unsigned char *rf;
	const struct type *t = t32();
	// Position 338 lies within the last run of seven, so the descent goes through the root's last
	// child.
	size_t pos = model.size() - 3;
	ASSERT_TRUE(u_array_modify(&second, (array_index)pos, 0, &rp, &rf, &t, nullptr, nullptr));
	if (rf) {
		memcpy(rf, "\x09\x00\x00\x00", 4);
	} else {
		pointer_dereference(*rp);
		*rp = boxed(9);
	}
	std::vector<int32_t> changed = model;
	changed[pos] = 9;
	EXPECT_EQ(pointer_get_data(first), old_root);
	EXPECT_NE(pointer_get_data(second), old_root);
	expect_equal(pointer_get_data(first), model);
	expect_equal(pointer_get_data(second), changed);
	// Every child of the new root but the last is the old one, now shared.
	struct data *nr = pointer_get_data(second);
	// An equal count shows that the change was absorbed below the root, which lets old and new
	// children be compared position by position.
	ASSERT_EQ(da(nr, array_btree)->n_used_btree_entries, old_children.size());
	for (size_t i = 0; i + 1 < old_children.size(); i++)
		EXPECT_EQ(da(nr, array_btree)->btree[i].node, old_children[i]) << i;
	EXPECT_NE(da(nr, array_btree)->btree[old_children.size() - 1].node, old_children.back());
	pointer_dereference(first);
	pointer_dereference(second);
}

// A slice given up by its only holder narrows in place; one that another
// holder shares stays as it is, and the part is a slice of its own.
TEST(ArraySharing, SubOfASliceNarrowsOnlyAnUnsharedOne)
{
	struct data *base = flat_of(iota(40));
	struct data *slice = u_array_sub(base, 5, 30, false, nullptr);
	ASSERT_EQ(da_tag(slice), DATA_TAG_array_slice);
	// The second reference makes the slice shared, so the consuming cut below may give up one
	// share but must not alter the object.
	data_reference(slice);
	struct data *part = u_array_sub(slice, 10, 20, true, nullptr);
	ASSERT_NE(part, slice) << "a shared slice was changed";
	expect_equal(slice, iota(30, 5));
	expect_equal(part, iota(20, 15));
	// Only one holder is left, since the previous cut used up the other reference. Elements 3 to 6
	// of a slice starting at value 5 are 8 to 11.
	struct data *narrowed = u_array_sub(slice, 3, 4, true, nullptr);
	EXPECT_EQ(narrowed, slice) << "the sole holder's slice was copied";
	expect_equal(narrowed, iota(4, 8));
	// Checked again because part was cut from the slice that has just been narrowed in place.
	expect_equal(part, iota(20, 15));
	// narrowed and slice are the same object with one reference left, so it is released once.
	data_dereference(narrowed);
	data_dereference(part);
	data_dereference(base);
}

TEST(ArrayCreate, FillsAndBytes)
{
	struct type t3 = { TYPE_TAG_FLAT_RECORD, 1, 0, 3, 1 };
	// Three different bytes, one repeated byte and all zero bytes: a fill that treats equal bytes
	// specially must give the same layout as one that copies whole elements.
	struct Case {
		unsigned char el[3];
	} cases[] = { { { 1, 2, 3 } }, { { 7, 7, 7 } }, { { 0, 0, 0 } } };
	for (auto &c : cases) {
		pointer_t p = u_array_create(10000, &t3, c.el, 0);
		char *s;
		size_t l;
		u_array_to_bytes(&p, &s, &l);
		ASSERT_EQ(l, 30001u);
		for (size_t i = 0; i < 30000; i++)
			ASSERT_EQ((unsigned char)s[i], c.el[i % 3]) << i;
		EXPECT_EQ(s[30000], 0);
		mem_free(s);
		pointer_dereference(p);
	}
	pointer_t p = u_array_create(1000, nullptr, nullptr, boxed(3));
	struct data *d = pointer_get_data(p);
	EXPECT_EQ(da_tag(d), DATA_TAG_array_pointers);
	EXPECT_EQ(da(pointer_get_data(da(d, array_pointers)->pointer[0]), flat)->data_type, TYPE_TAG_FIXED + 4);
	// All 1000 slots share one box, and the stored count is one less than the number of owners, so
	// 999 is expected and a sole owner shows as 0.
	EXPECT_EQ(pointer_get_data(da(d, array_pointers)->pointer[0])->refcount_.refcount, 999u);
	pointer_dereference(p);
	// Joining with an empty array returns the other one unchanged.
	struct data *x = same_of(4, 1);
	// The join takes both arguments, so the empty array is released by the call and x keeps its
	// single reference.
	EXPECT_EQ(u_array_join(flat_of({}), x, nullptr), x);
	// A sub-array covering the whole array is the array itself.
	EXPECT_EQ(u_array_sub(x, 0, 4, true, nullptr), x);
	data_dereference(x);
}

// Collapsing joins the evaluated parts of an incomplete chain; a rest that
// is not evaluated (here an exception) stays behind the joined first part.
TEST(ArrayIncomplete, CollapseJoinsEvaluatedParts)
{
	pointer_t exc = u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ABORT, 0), nullptr, nullptr, file_line);
	// The inner part owns exc from here on, and the outer one owns inner, so releasing the head at
	// the end frees the whole chain.
	struct data *inner = u_data_alloc_array_incomplete(pointers_of({ 3 }), exc, nullptr, file_line);
	pointer_t p = pointer_data(u_data_alloc_array_incomplete(flat_of({ 1, 2 }), pointer_data(inner), nullptr, file_line));
	EXPECT_TRUE(u_array_incomplete_collapse(&p));
	struct data *d = pointer_get_data(p);
	ASSERT_EQ(da_tag(d), DATA_TAG_array_incomplete);
	EXPECT_EQ(da(d, array_incomplete)->next, exc);
	expect_equal(pointer_get_data(da(d, array_incomplete)->first), { 1, 2, 3 });
	// With the evaluated parts already joined there is nothing left to do: the call returns false
	// and leaves the same object in place.
	EXPECT_FALSE(u_array_incomplete_collapse(&p));
	EXPECT_EQ(pointer_get_data(p), d);
	pointer_dereference(p);

	// An evaluated, complete rest: one plain array, also from a shared chain.
	struct data *c = u_data_alloc_array_incomplete(flat_of({ 1 }), pointer_data(same_of(2, 9)), nullptr, file_line);
	pointer_t q = pointer_data(c);
	data_reference(c);
	pointer_t other = q;
	EXPECT_TRUE(u_array_incomplete_collapse(&q));
	expect_equal(pointer_get_data(q), { 1, 9, 9 });
	EXPECT_EQ(da_tag(pointer_get_data(other)), DATA_TAG_array_incomplete);
	// The collapse gave up q's share of the old chain, leaving other as the sole owner with a
	// stored count of 0.
	EXPECT_EQ(refcount_get_nonatomic(&c->refcount_), 0u);
	pointer_dereference(q);
	pointer_dereference(other);
}

// An array held inline in frame slots is iterated and copied out from the
// slots; a pointer slot goes through the array object.
TEST(ArrayOnStack, InlineAndPointerSlots)
{
	const struct type *fa = type_get_flat_array(t32(), 3, nullptr);
	const struct type *slot_types[8] = { t32(), t32(), fa, t32(), t32(), &type_builtin[TYPE_TAG_UNKNOWN], t32(), t32() };
	size_t fsize = data_function_constant_pool_offset(0);
	struct data *fn = (struct data *)mem_calign(fsize, 16, nullptr);
	memset(fn, 0, fsize);
	refcount_set_permanent(&fn->refcount_);
	fn->tag = DATA_TAG_function;
	da(fn, function)->frame_slots = 8 + FRAME_HEADER_SLOTS;
	da(fn, function)->slot_types = slot_types;
	frame_t words[FRAME_HEADER_SLOTS + 8] = {};
	// The header lies below the slots, so fp points past it and slot numbers start at 0.
	frame_s *fp = words + FRAME_HEADER_SLOTS;
	frame_get_header(fp)->function = fn;
	int32_t v[3] = { 5, 6, 7 };
	memcpy(frame_var(fp, 2), v, 12);
	*frame_pointer(fp, 5) = pointer_data(flat_of({ 8, 9 }));
	// Marks slot 5 as holding a pointer to an array object; slot 2 gets no flag because its
	// elements lie in the frame itself.
	frame_set_flag(fp, 5);

	std::vector<int32_t> seen;
	auto collect_all = [](unsigned char *flat, const struct type *, uint32_t n, pointer_t *, void *ctx) -> uint32_t {
		auto *out = (std::vector<int32_t> *)ctx;
		for (uint32_t i = 0; i < n; i++) {
			int32_t x;
			memcpy(&x, flat + 4 * i, 4);
			out->push_back(x);
		}
		return n;
	};
	// Starting at 1 skips the value 5. The index advances to 3, the length, so it must be reset
	// before the second array is walked.
	array_index idx = 1;
	EXPECT_TRUE(u_array_onstack_iterate(fp, 2, &idx, collect_all, &seen));
	EXPECT_EQ(idx, 3u);
	idx = 0;
	EXPECT_TRUE(u_array_onstack_iterate(fp, 5, &idx, collect_all, &seen));
	EXPECT_EQ(seen, (std::vector<int32_t>{ 6, 7, 8, 9 }));

	char *str;
	size_t len;
	u_array_onstack_to_bytes(fp, 2, &str, &len);
	// Three elements of 4 bytes plus the closing zero byte; the two elements behind slot 5 give 9
	// in the same way.
	ASSERT_EQ(len, 13u);
	EXPECT_EQ(memcmp(str, v, 12), 0);
	EXPECT_EQ(str[12], 0);
	mem_free(str);
	u_array_onstack_to_bytes(fp, 5, &str, &len);
	EXPECT_EQ(len, 9u);
	mem_free(str);
	// The frame is a local buffer that nothing unwinds, so the reference held by slot 5 is
	// released by hand.
	pointer_dereference(*frame_pointer(fp, 5));
	mem_free_aligned(fn);
}

} // namespace
