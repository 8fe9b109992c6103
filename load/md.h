// Module and function designators: the keys that name every loaded function,
// their order, and their encoding inside pcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "data/object.h"
#include "load/pcode.h"

// The layouts of both designators and their lengths are data's
// (data/object.h): values and cache images hold designators.
static_assert(std::is_same_v<decltype(function_designator::entries[0]), pcode_t &>);

// The module of the functions the runtime builds itself: empty name, path 0.
extern const module_designator *const module_designator_internal;

module_designator *module_designator_alloc(uint32_t path_idx, const uint8_t *name, size_t name_len, bool flag_1, bool flag_2, mayfail_t mayfail);
void module_designator_free(module_designator *md);
int module_designator_compare(const module_designator *a, const module_designator *b);

// Reads {E, E entries, S, S words} from pcode.
function_designator *function_designator_alloc(const pcode_t *words, mayfail_t mayfail);
function_designator *function_designator_alloc_single(pcode_t number, mayfail_t mayfail);
// E = n + 1, entry 0 = builder; the caller fills entries 1 .. n.
function_designator *function_designator_alloc_internal(pcode_t builder, size_t n, mayfail_t mayfail);
void function_designator_free(function_designator *fd);
function_designator *function_designator_copy(const function_designator *fd, mayfail_t mayfail);
int function_designator_compare(const function_designator *a, const function_designator *b);

// Reads one blob at *cursor and advances it. With bytes, the bytes go to a new
// block (freed with mem_free); without, the blob is only skipped.
bool pcode_load_blob(const pcode_t **cursor, uint8_t **bytes, size_t *length, mayfail_t mayfail);
bool pcode_load_module_and_function_designator(const pcode_t **cursor, module_designator **md, function_designator **fd, mayfail_t mayfail);
// A new word block (mem_free) holding the pcode designator.
pcode_t *pcode_store_module_and_function_designator(const module_designator *md, const function_designator *fd, mayfail_t mayfail);
size_t pcode_designator_length(const pcode_t *words);
