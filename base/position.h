// The positions that some diagnostics and exceptions carry instead of our own
// file and line.
#pragma once

// These texts are part of what the runtime prints ("INTERNAL ERROR at
// amalloc:2158: ...") and of the stack traces of the exceptions it makes;
// people and tools match them, so they stay fixed however this code moves.
#define POS_AMALLOC_UNMAP "amalloc:384"
#define POS_HUGE_TREE_FIND "amalloc:1141"
#define POS_HUGE_TREE_INSERT "amalloc:1152"
#define POS_HUGE_TREE_DELETE "amalloc:1162"
#define POS_AMALLOC_INIT_MULTITHREADED "amalloc:2094"
#define POS_AMALLOC_DONE_MULTITHREADED "amalloc:2128"
#define POS_AMALLOC_DONE_THREADS "amalloc:2149"
#define POS_AMALLOC_DONE_SMALL_LEAK "amalloc:2158"
#define POS_AMALLOC_DONE_HUGE_TREE "amalloc:2166"
#define POS_AMALLOC_DONE_ARENA_TREE "amalloc:2168"
#define POS_DECODE_OPCODE "util:303"
#define POS_RUN_INVALID_OPCODE "ipret:887"
#define POS_FIXED_DOESNT_FIT "ipret-1:529"
#define POS_CALL_REFERENCE_ALLOC "ipret-1:1784"
#define POS_CALL_REFERENCE_ERROR "ipret-1:1786"
#define POS_CALL_ERROR "ipret-1:1873"
#define POS_CALL_RESULTS_ALLOC "ipret-1:2034"
#define POS_STRUCTURED_FLAT_TYPE "ipret-1:2420"
#define POS_STRUCTURED_TYPE "ipret-1:2525"
#define POS_UNREACHABLE "ipret-1:3428"
#define POS_EXIT_THREAD_TAG "ipret-1:3444"
#define POS_EXIT_THREAD_THUNK "ipret-1:3447"
