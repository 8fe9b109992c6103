// The rules of the processor that generated code keeps, and their check
// over the insn stream of a compiled function. Emulators count instructions
// but have no store buffer, renamer or predictor, so these are the costs
// that only a real processor shows; each rule is one that every current x86
// core (Intel and AMD alike) punishes by stalling for many cycles.
//
// 1. Store forwarding. A load is served from the store buffer only when one
//    earlier store still in flight holds all its bytes: the load lies inside
//    that store (same start and width, or narrower inside it, and within one
//    aligned 8-byte half when the store is wider than 8 bytes). A load over
//    bytes of two stores, over bytes of a store and bytes no recent store
//    wrote, or wider than the store it starts in, waits until the stores
//    reach the cache (10 to 20 cycles). So a word read back soon is written
//    with the width it is read with (or wider, around it), and a copy reads
//    with the widths the words were written with. Frames count across calls:
//    a callee's frame is its caller's new frame base, so what the caller
//    writes into the header and the arguments is read back by the callee at
//    once, and what a return writes into its caller's frame is read by the
//    caller's next call. A real is copied with the width of its result's
//    store (10 bytes through the x87 for an 80-bit one), since it is read
//    back whole.
// 2. Partial registers. Writing AL or AX keeps the rest of EAX; reading EAX
//    (or using it as an address) afterwards merges the two, a stall or an
//    extra dependency. Narrow results are written with a zero extension, or
//    the register is cleared by a zero idiom (xor r, r) first.
// 3. Upper vector state. After a 256- or 512-bit instruction the upper
//    halves are dirty: legacy-SSE code, and any code outside (the runtime,
//    called or returned to), then pays a transition or a false dependency
//    on every instruction, until VZEROUPPER.
// 4. False dependencies. Some instructions keep part of a register they
//    otherwise ignore: cvtsi2ss/sd, cvtss2sd/cvtsd2ss, sqrt and round of a
//    scalar, a 16-bit insert, and popcnt/lzcnt/bsf/bsr
//    (insn_merged_register names the register). That register must have
//    been written earlier in the same straight run of code, or be the
//    instruction's own source: the code generator puts a zero idiom, which
//    breaks the dependency at no cost, before each (gen_merge_break).
// 5. Indirect jumps. The processor predicts an indirect jump by its site, so
//    a site must go to one target most of the time. A call made by generated
//    code enters its callee (one per site) and a call of a function by
//    itself jumps there directly; a return goes to whichever caller waits,
//    so a function that calls itself tests the frame's call word against
//    each of its own calls and jumps directly to that call's landing: the
//    indirect jump of the register return is left only to outside callers.
//    Checked: every such return's indirect jump comes after the tests of
//    all the function's self-calls. A return of values that cannot travel
//    in registers takes the general path: it is not checked.
//
// "Recent" for rule 1: a store counts for the next CG_RULES_WINDOW
// instructions executed after it, along every path: through jumps, into the
// function's start from a call of itself (the frame base moved by the call)
// and into the landing from a return. Addresses are compared when they use
// the same frame base (EBP, moved as the code moves it), or the same value of
// another register within a straight run; accesses through different
// registers are taken to be apart. Calls into other functions' code, and the
// runtime's own code, are not followed: they end the path (an upcall drains
// the stores). A point where paths meet keeps what any of them brings. A
// jump on a test of a frame flag byte against zero tells its two ways
// apart: where the byte is set, the slot holds a pointer, and the slot's
// last write was that pointer's, a word (only such stores set the byte), so
// the slot's older stores of other widths are out of the way there.
//
// Allowed exceptions: none; a new one would be listed here, narrowly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codegen/cg-context.h"

#define CG_RULES_WINDOW 64

enum cg_rule {
	CG_RULE_STORE_FORWARD = 1,
	CG_RULE_PARTIAL_REGISTER,
	CG_RULE_UPPER_STATE,
	CG_RULE_FALSE_DEPENDENCE,
	CG_RULE_INDIRECT_JUMP,
};

// One violation: the instruction that pays (the load, the read, the
// dependent or leaving instruction) and the one it conflicts with (the
// store, the narrow write, the wide instruction); machine-code offsets from
// the function's start, and each instruction's bytes and insn as text.
struct cg_rule_violation {
	enum cg_rule rule;
	uint32_t address;
	uint32_t other_address; // == address when there is no other instruction
	char text[320];         // "rule: +addr bytes insn <- +addr bytes insn: why"
};

// Checks the insn stream that the last successful codegen_compile of the
// context encoded (before cg_context_done); calls report for each
// violation, once per pair of instructions, and returns their number, or
// -1 when memory ran out (the error is in cg_error).
long cg_rules_check(cg_context *ctx, void (*report)(void *cookie, const cg_rule_violation *v), void *cookie);
