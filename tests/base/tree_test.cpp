// The intrusive red-black tree against a reference set, with an invariant check.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/tree.h"

namespace {

// entry must stay the first member, since item_of casts its address to the item. An item must not
// move while it is in a tree, because the tree holds its address.
struct item {
	tree_entry entry;
	int key;
};

item *item_of(tree_entry *e)
{
	return reinterpret_cast<item *>(e);
}

// Returns the node with the key, or null with (link, side) where it belongs.
tree_entry *find(tree *t, int key, tree_entry ***link, uint8_t *side)
{
	*link = &t->root;
	*side = TREE_ROOT;
	// link is the address of the pointer that led to n. When that pointer is null, it is the very
	// place where a new node has to be stored.
	while (tree_entry *n = **link) {
		int k = item_of(n)->key;
		if (key == k)
			return n;
		*side = key > k;
		*link = &n->children[*side];
	}
	return nullptr;
}

bool insert(tree *t, item *it)
{
	tree_entry **link;
	uint8_t side;
	if (find(t, it->key, &link, &side))
		return false;
	tree_insert_after_find_impl(&it->entry, side, link);
	return true;
}

// Returns the black height; fails the test on any broken rule.
int check_node(tree_entry *n, tree_entry **link, uint8_t side, const int *lo, const int *hi, size_t *count)
{
	// An empty subtree counts as one black level, so a red leaf returns 1 and a black leaf 2.
	if (!n)
		return 1;
	(*count)++;
	// tree_delete gets no tree, just the entry, so this back pointer is its way to the parent's
	// child pointer or to the root.
	EXPECT_EQ(n->link, link);
	EXPECT_EQ(n->side, side);
	EXPECT_LE(n->color, 1);
	int k = item_of(n)->key;
	// A null bound means there is no limit on that side. The bounds come from all ancestors, so a
	// key misplaced deep in a subtree is caught too.
	if (lo) {
		EXPECT_GT(k, *lo);
	}
	if (hi) {
		EXPECT_LT(k, *hi);
	}
	if (n->color == TREE_RED) {
		EXPECT_FALSE(n->children[0] && n->children[0]->color == TREE_RED) << "red-red at " << k;
		EXPECT_FALSE(n->children[1] && n->children[1]->color == TREE_RED) << "red-red at " << k;
	}
	int l = check_node(n->children[0], &n->children[0], 0, lo, &k, count);
	int r = check_node(n->children[1], &n->children[1], 1, &k, hi, count);
	EXPECT_EQ(l, r) << "black height differs at " << k;
	return l + (n->color == TREE_BLACK);
}

void check_tree(tree *t, const std::set<int> &ref)
{
	if (t->root) {
		EXPECT_EQ(t->root->color, TREE_BLACK);
	}
	size_t count = 0;
	check_node(t->root, &t->root, TREE_ROOT, nullptr, nullptr, &count);
	ASSERT_EQ(count, ref.size());
	auto it = ref.begin();
	for (tree_entry *e = tree_first(t); e; e = tree_next(e), ++it) {
		// Stops the walk before *it would read past the end of the set.
		ASSERT_NE(it, ref.end());
		ASSERT_EQ(item_of(e)->key, *it);
	}
	EXPECT_EQ(it, ref.end());
	if (ref.empty()) {
		EXPECT_EQ(tree_first(t), nullptr);
		EXPECT_EQ(tree_last(t), nullptr);
	} else {
		EXPECT_EQ(item_of(tree_first(t))->key, *ref.begin());
		EXPECT_EQ(item_of(tree_last(t))->key, *ref.rbegin());
		EXPECT_EQ(tree_next(tree_last(t)), nullptr);
	}
}

TEST(Tree, FirstInsertIsBlackRoot)
{
	tree t;
	tree_init(&t);
	check_tree(&t, {});
	item a{ {}, 5 };
	insert(&t, &a);
	EXPECT_EQ(t.root, &a.entry);
	EXPECT_EQ(a.entry.color, TREE_BLACK);
	EXPECT_EQ(a.entry.side, TREE_ROOT);
	EXPECT_EQ(a.entry.link, &t.root);
	tree_delete(&a.entry);
	EXPECT_EQ(t.root, nullptr);
}

TEST(Tree, AscendingThenEverySecondDeleted)
{
	// Sized once and never grown, since the tree points into the vector.
	std::vector<item> items(1000);
	tree t;
	tree_init(&t);
	std::set<int> ref;
	for (int i = 0; i < 1000; i++) {
		items[i].key = i + 1;
		insert(&t, &items[i]);
		ref.insert(i + 1);
		check_tree(&t, ref);
	}
	// Even indexes hold the odd keys, so 1, 3, 5 and so on go and the even keys stay.
	for (int i = 0; i < 1000; i += 2) {
		tree_delete(&items[i].entry);
		ref.erase(i + 1);
		check_tree(&t, ref);
	}
}

TEST(Tree, RandomAgainstReference)
{
	// The fixed seed gives the same sequence in each run, so a failure can be repeated.
	std::mt19937 rng(12345);
	const int range = 600;
	std::vector<item> items(range);
	for (int i = 0; i < range; i++)
		items[i].key = i;
	std::vector<bool> in(range);
	tree t;
	tree_init(&t);
	std::set<int> ref;
	for (int step = 0; step < 20000; step++) {
		int k = (int)(rng() % range);
		if (in[k]) {
			tree_delete(&items[k].entry);
			ref.erase(k);
		} else {
			ASSERT_TRUE(insert(&t, &items[k]));
			ref.insert(k);
		}
		in[k] = !in[k];
		// A full check walks the whole tree, so it is done on a sample of the steps and on each of
		// the last ones.
		if (step % 97 == 0 || step > 19900)
			check_tree(&t, ref);
		// A broken tree could make the next operation loop or crash, so the test ends at the first
		// failure.
		if (testing::Test::HasFailure())
			return;
	}
	// Delete everything, nodes with two children first where there are any.
	while (t.root) {
		tree_entry *n = t.root;
		ref.erase(item_of(n)->key);
		tree_delete(n);
		check_tree(&t, ref);
		if (testing::Test::HasFailure())
			return;
	}
}

} // namespace
