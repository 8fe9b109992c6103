// builtin.pcd: the precompiled standard library and compiler, read whole at
// start-up and answered from memory.
#pragma once

#include <cstddef>

#include "load/md.h"
#include "load/pcode.h"

// The file's full name and the directory it was found in (owned here).
extern char *builtin_path;
extern char *builtin_lib_path;

void builtin_init(void);
void builtin_done(void);
// The contents as read and used (in the machine's byte order): the cache keys its files to them.
const void *builtin_contents(size_t *size);
// For tests: builtin_init with `directory` in place of the executable's.
void builtin_init_directory(const char *directory);

// True when the designator's path index is 0 and the file holds the module.
bool builtin_test_module(const module_designator *md);
// Whether the file holds the function: a designator from a program may name
// a function number or nested function the module does not have.
bool builtin_has_function(const module_designator *md, const function_designator *fd);
// The pcode of a function the registry attributed to this file; points into
// the image. Not finding it is an internal error.
void builtin_find_function(const module_designator *md, const function_designator *fd, const pcode_t **words, size_t *length);
// Looks a specialised function up; either output may be nullptr.
bool builtin_find_spec_function(const module_designator *md, const function_designator *fd, const pcode_t **words, size_t *length);
