// The runtime up to its values for a whole test program, with the
// allocation layer's leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "base/mem_al.h"
#include "data/layout.h"
#include "data/type.h"
#include "tests/support/runtime.h"

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

// Takes the runtime down early: a death test's child ends with the leak check.
static inline void types_env_down(void)
{
	runtime_down();
}

// A record definition with one field per given type, laid out as the loader
// does; a null type is a field without storage. Freed by type_done.
static inline record_definition *test_record_definition(const std::vector<const type *> &fields)
{
	layout *l = layout_start(2, 2, 4, 12, nullptr);
	for (const type *t : fields)
		if (t)
			layout_add(l, t->size ? t->size : 1, t->align, nullptr);
	EXPECT_TRUE(layout_compute(l, false, nullptr));
	record_definition *def = type_alloc_record_definition(layout_size(l), nullptr);
	def->n_slots = layout_size(l);
	def->alignment = layout_alignment(l) < 4 ? 4 : layout_alignment(l);
	def->n_entries = (uint32_t)fields.size();
	def->entry_to_slot = (int32_t *)mem_alloc(fields.size() * sizeof(int32_t) + 1, nullptr);
	size_t k = 0;
	for (size_t i = 0; i < fields.size(); i++) {
		if (!fields[i]) {
			def->entry_to_slot[i] = -1;
			continue;
		}
		uint32_t slot = layout_get(l, k++);
		def->entry_to_slot[i] = (int32_t)slot;
		def->types[slot] = fields[i];
	}
	layout_free(l);
	return def;
}
