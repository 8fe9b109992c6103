// The intrusive red-black tree.

#include "base/tree.h"

// Rebalances a red-black tree whose links live inside entries the caller owns, so nothing here
// allocates, frees or compares keys. An entry stores the slot that points at it and its side, from
// which parent_of computes the parent. Insertion and deletion repair colours from the changed
// place upwards, with rotate and set_child keeping link and side in step with the children slots.
static inline tree_entry *parent_of(const tree_entry *n)
{
	// With side 1, link is &parent->children[1]; one slot back is children[0], the parent's own
	// address. The root must not be passed, since its link lies outside any entry.
	return reinterpret_cast<tree_entry *>(n->link - n->side);
}

static inline bool is_red(const tree_entry *n)
{
	return n && n->color == TREE_RED;
}

static inline void set_child(tree_entry *parent, uint8_t side, tree_entry *child)
{
	parent->children[side] = child;
	if (child) {
		child->link = &parent->children[side];
		child->side = side;
	}
}

// Rotates b, the child of a on side s, into a's place.
static void rotate(tree_entry *a, uint8_t s)
{
	tree_entry *b = a->children[s];
	tree_entry **a_link = a->link;
	uint8_t a_side = a->side;
	set_child(a, s, b->children[1 - s]);
	*a_link = b;
	b->link = a_link;
	b->side = a_side;
	set_child(b, 1 - s, a);
}

void tree_insert_after_find_impl(tree_entry *node, uint8_t side, tree_entry **link)
{
	*link = node;
	node->children[0] = node->children[1] = nullptr;
	node->link = link;
	node->side = side;
	node->color = TREE_RED;

	tree_entry *n = node;
	while (n->side != TREE_ROOT) {
		tree_entry *p = parent_of(n);
		if (p->color == TREE_BLACK)
			return;
		// A red parent is never the root.
		tree_entry *g = parent_of(p);
		tree_entry *u = g->children[1 - p->side];
		// A red uncle lets p and u turn black and g red with black counts unchanged, but g may now
		// clash with its own parent.
		if (is_red(u)) {
			p->color = TREE_BLACK;
			u->color = TREE_BLACK;
			g->color = TREE_RED;
			n = g;
			continue;
		}
		// An inner grandchild is first rotated outwards, so that both reds lie on one side of g.
		if (n->side != p->side) {
			rotate(p, n->side);
			p = n;
		}
		rotate(g, p->side);
		p->color = TREE_BLACK;
		g->color = TREE_RED;
		return;
	}
	n->color = TREE_BLACK;
}

// Exchanges the places of d and its in-order successor s.
static void swap_with_successor(tree_entry *d, tree_entry *s)
{
	uint8_t d_color = d->color;
	d->color = s->color;
	s->color = d_color;

	tree_entry *d_left = d->children[0];
	tree_entry *s_right = s->children[1];
	tree_entry **d_link = d->link;
	uint8_t d_side = d->side;

	// An adjacent successor needs its own path: the general exchange would make s its own right
	// child.
	if (s->link == &d->children[1]) {
		// s is d's right child.
		*d_link = s;
		s->link = d_link;
		s->side = d_side;
		set_child(s, 0, d_left);
		d->children[0] = nullptr;
		set_child(d, 1, s_right);
		set_child(s, 1, d);
		return;
	}
	tree_entry *d_right = d->children[1];
	tree_entry **s_link = s->link;
	uint8_t s_side = s->side;

	*d_link = s;
	s->link = d_link;
	s->side = d_side;
	set_child(s, 0, d_left);
	set_child(s, 1, d_right);

	*s_link = d;
	d->link = s_link;
	d->side = s_side;
	d->children[0] = nullptr;
	set_child(d, 1, s_right);
}

void tree_delete(tree_entry *d)
{
	// The successor has no left child, so after the exchange d has at most one child and can be
	// spliced out.
	if (d->children[0] && d->children[1]) {
		tree_entry *s = d->children[1];
		while (s->children[0])
			s = s->children[0];
		swap_with_successor(d, s);
	}
	tree_entry *c = d->children[0] ? d->children[0] : d->children[1];
	tree_entry **link = d->link;
	uint8_t side = d->side;
	*link = c;
	if (c) {
		c->link = link;
		c->side = side;
	}
	if (d->color == TREE_RED)
		return;
	if (is_red(c)) {
		c->color = TREE_BLACK;
		return;
	}
	// c (possibly null) is short of one black; its place is (link, side).
	while (side != TREE_ROOT) {
		tree_entry *p = reinterpret_cast<tree_entry *>(link - side);
		tree_entry *w = p->children[1 - side];
		// Replaces a red sibling by a black one; p is now red, so the repair ends in this round.
		if (is_red(w)) {
			w->color = TREE_BLACK;
			p->color = TREE_RED;
			rotate(p, 1 - side);
			w = p->children[1 - side];
		}
		if (!is_red(w->children[0]) && !is_red(w->children[1])) {
			w->color = TREE_RED;
			if (p->color == TREE_RED) {
				p->color = TREE_BLACK;
				return;
			}
			// All of p's subtree is now one black short, so the shortage moves to p's place.
			link = p->link;
			side = p->side;
			continue;
		}
		// Rotates the red near child into w's place, which leaves a red far child for the final
		// rotation.
		if (!is_red(w->children[1 - side])) {
			w->children[side]->color = TREE_BLACK;
			w->color = TREE_RED;
			rotate(w, side);
			w = p->children[1 - side];
		}
		w->color = p->color;
		p->color = TREE_BLACK;
		w->children[1 - side]->color = TREE_BLACK;
		rotate(p, 1 - side);
		return;
	}
	if (*link)
		(*link)->color = TREE_BLACK;
}

tree_entry *tree_first(const tree *t)
{
	tree_entry *n = t->root;
	if (!n)
		return nullptr;
	while (n->children[0])
		n = n->children[0];
	return n;
}

tree_entry *tree_last(const tree *t)
{
	tree_entry *n = t->root;
	if (!n)
		return nullptr;
	while (n->children[1])
		n = n->children[1];
	return n;
}

tree_entry *tree_next(const tree_entry *n)
{
	if (n->children[1]) {
		tree_entry *m = n->children[1];
		while (m->children[0])
			m = m->children[0];
		return m;
	}
	// Climbs out of finished right subtrees; the parent above the first left side is the
	// successor.
	while (n->side == 1)
		n = parent_of(n);
	if (n->side == TREE_ROOT)
		return nullptr;
	return parent_of(n);
}
