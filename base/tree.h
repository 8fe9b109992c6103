// The intrusive red-black tree. The user searches with its own ordering,
// keeping (link, side) of the null slot where the search ended, and then
// links the node there.
#pragma once

#include <cstdint>

struct tree_entry {
	tree_entry *children[2];	// must stay first: the parent is found from link and side
	tree_entry **link;		// the slot that points at this node
	uint8_t color;			// 1 red, 0 black
	uint8_t side;			// 0, 1: which child of the parent; 2: the root
};

#define TREE_RED   1
#define TREE_BLACK 0
#define TREE_ROOT  2

struct tree {
	tree_entry *root;
};

static inline void tree_init(tree *t)
{
	t->root = nullptr;
}

static inline bool tree_is_empty(const tree *t)
{
	return !t->root;
}

// Searches from the root: set *link = &t->root, side = TREE_ROOT; at each
// node choose side 0 or 1 and continue at &node->children[side].
void tree_insert_after_find_impl(tree_entry *node, uint8_t side, tree_entry **link);
void tree_delete(tree_entry *node);
tree_entry *tree_first(const tree *t);
tree_entry *tree_last(const tree *t);
tree_entry *tree_next(const tree_entry *node);
