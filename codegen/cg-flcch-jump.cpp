// Flag facts carried over labels. Each jump to a code position leaves the
// slots its path knows flat; the label starts with the facts every path into
// it shares, the fall-through included. A jump back to a label placed already
// must know at least what the label assumed, else the function is compiled
// again with the label restricted to what that jump knew (after a few
// attempts, with no carried facts at all). A checkpoint keeps the facts as well: the entry
// from the interpreter tests those flag bytes and leaves when one is set.
#include "base/args.h"
#include "base/mem_al.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "data/object.h"

#include <algorithm>

// Frames wider than this carry nothing: the per-label copies would grow too big.
#define LABEL_FACTS_MAX_SLOTS 1024

static bool facts_on(cg_context *ctx)
{
	return !ctx->label_facts.off && !(chicken & CHICKEN_CG_FLAG_CACHE) && !ctx->emit_nothing &&
	       cg_frame_slots(ctx) <= LABEL_FACTS_MAX_SLOTS;
}

static bool known_flat(cg_context *ctx, uint32_t s)
{
	return (ctx->flag_cache[s] & FLAG_CACHE_CLEAR) != 0 || loop_slot_cached(ctx, (int32_t)s);
}

// A carried fact, not a use of the slot.
static void mark_known(cg_context *ctx, uint32_t s)
{
	ctx->flag_cache[s] = (uint8_t)((ctx->flag_cache[s] & ~(FLAG_CACHE_CLEAR | FLAG_CACHE_SET)) | FLAG_CACHE_CLEAR);
}

static bool arrays_ready(cg_context *ctx)
{
	if (ctx->label_facts.clear)
		return true;
	size_t n = da(ctx->compiled_function, function)->code_size;
	ctx->label_facts.clear = (uint8_t **)mem_calloc((n ? n : 1) * sizeof(uint8_t *), &ctx->cg_error);
	if (!ctx->label_facts.clear)
		return false;
	ctx->label_facts.words = n;
	ctx->label_facts.placed = (uint8_t *)mem_calloc(n ? n : 1, &ctx->cg_error);
	return ctx->label_facts.placed != nullptr;
}

// The facts a label may assume, as earlier attempts found: all when no mask.
static bool allowed(cg_context *ctx, size_t w, uint32_t s)
{
	return !ctx->learned.label_mask || !ctx->learned.label_mask[w] || ctx->learned.label_mask[w][s];
}

static uint8_t *facts_of(cg_context *ctx, size_t w)
{
	if (!ctx->label_facts.clear[w])
		ctx->label_facts.clear[w] = (uint8_t *)mem_calloc(cg_frame_slots(ctx) + 1, &ctx->cg_error);
	return ctx->label_facts.clear[w];
}

bool label_facts_jump(cg_context *ctx, size_t target)
{
	if (!facts_on(ctx))
		return true;
	if (!arrays_ready(ctx))
		return false;
	uint32_t n = cg_frame_slots(ctx);
	uint8_t *f = ctx->label_facts.clear[target];
	if (!loop_note_jump(ctx, (size_t)(ctx->instr_start - da(ctx->compiled_function, function)->code), target,
			    ctx->label_facts.placed[target] != 0))
		return false;
	if (ctx->label_facts.placed[target]) {
		if (!f)
			return true;
		bool short_of = false;
		for (uint32_t s = 0; s < n; s++)
			short_of |= f[s] && !known_flat(ctx, s);
		if (!short_of)
			return true;
		ctx->label_facts.failed = 1;
		if (!ctx->learned.label_mask) {
			size_t words = ctx->label_facts.words;
			ctx->learned.label_mask = (uint8_t **)mem_calloc((words ? words : 1) * sizeof(uint8_t *), &ctx->cg_error);
			if (!ctx->learned.label_mask)
				return false;
			ctx->learned.label_mask_words = words;
		}
		if (!ctx->learned.label_mask[target]) {
			ctx->learned.label_mask[target] = (uint8_t *)mem_alloc(n, &ctx->cg_error);
			if (!ctx->learned.label_mask[target])
				return false;
			memset(ctx->learned.label_mask[target], 1, n);
		}
		for (uint32_t s = 0; s < n; s++)
			ctx->learned.label_mask[target][s] &= (uint8_t)(f[s] && known_flat(ctx, s));
		return false;
	}
	bool first = !f;
	if (!(f = facts_of(ctx, target)))
		return false;
	// The byte past the slots marks that a jump has been seen.
	for (uint32_t s = 0; s < n; s++)
		f[s] = (uint8_t)((first || f[s]) && known_flat(ctx, s));
	f[n] = 1;
	return true;
}

bool label_facts_place(cg_context *ctx, size_t w)
{
	// A label at the end of the code: no instruction follows it.
	if (w >= da(ctx->compiled_function, function)->code_size) {
		flag_cache_reset(ctx);
		return true;
	}
	bool on = facts_on(ctx);
	uint32_t n = cg_frame_slots(ctx);
	if (!on) {
		flag_cache_reset(ctx);
		if (ctx->label_facts.placed) {
			ctx->label_facts.placed[w] = 1;
			if (ctx->label_facts.clear[w])
				memset(ctx->label_facts.clear[w], 0, n + 1);
		}
		return loop_label_placed(ctx, w, nullptr);
	}
	if (!arrays_ready(ctx))
		return false;
	uint8_t *f = facts_of(ctx, w);
	if (!f)
		return false;
	// The fall-through path counts as one more jump (after an unconditional
	// jump it only makes the facts fewer).
	bool seen = f[n];
	for (uint32_t s = 0; s < n; s++)
		f[s] = (uint8_t)((!seen || f[s]) && known_flat(ctx, s) && allowed(ctx, w, s));
	flag_cache_reset(ctx);
	for (uint32_t s = 0; s < n; s++)
		if (f[s])
			mark_known(ctx, s);
	ctx->label_facts.placed[w] = 1;
	return loop_label_placed(ctx, w, f);
}

// At the function's start: all slots whose flag bytes the call cleared but
// the arguments' (by their mark and by the argument list, whichever a
// function has) known flat.
static void start_facts(cg_context *ctx, uint32_t n)
{
	const data_function *f = da(ctx->compiled_function, function);
	uint32_t cleared = (uint32_t)std::min<uint64_t>(n, 4 * (uint64_t)f->n_bitmap_slots);
	for (uint32_t s = 0; s < cleared; s++)
		if (!slot_variable_flag(ctx, (int32_t)s, VARIABLE_FLAG_ARGUMENT))
			mark_known(ctx, s);
	for (uint32_t i = 0; f->args && i < f->n_arguments; i++)
		if (f->args[i].slot < n)
			ctx->flag_cache[f->args[i].slot] &= (uint8_t)~(FLAG_CACHE_CLEAR | FLAG_CACHE_SET);
}

bool label_facts_checkpoint(cg_context *ctx, size_t w, uint32_t **carried, uint32_t *n_carried)
{
	*carried = nullptr;
	*n_carried = 0;
	// After a call only what gen_call_results kept is known; the call's
	// landing holds it too (a callee returns there only to generated code).
	bool on = facts_on(ctx);
	uint32_t n = cg_frame_slots(ctx);
	uint32_t k = 0;
	// Jumps straight to the checkpoint (no label before it) count as well.
	const uint8_t *jumps = ctx->label_facts.clear && ctx->label_facts.clear[w] && !ctx->label_facts.placed[w] &&
				       ctx->label_facts.clear[w][n]
				       ? ctx->label_facts.clear[w]
				       : nullptr;
	auto carry = [&](uint32_t s) {
		return known_flat(ctx, s) && allowed(ctx, w, s) && (!jumps || jumps[s]) &&
		       !slot_variable_flag(ctx, (int32_t)s, VARIABLE_FLAG_MUST_BE_FLAT);
	};
	if (on)
		for (uint32_t s = 0; s < n; s++)
			k += carry(s);
	if (!k) {
		flag_cache_reset(ctx);
		if (ctx->label_facts.placed && ctx->label_facts.clear[w]) {
			ctx->label_facts.placed[w] = 1;
			memset(ctx->label_facts.clear[w], 0, n + 1);
		}
		// The function's start: every call clears the new frame's flag
		// bytes, so all but the arguments' are known flat, with nothing for
		// the entry to test (no jump leads to the first code word).
		if (on && !w)
			start_facts(ctx, n);
		return true;
	}
	uint8_t *f;
	if (!arrays_ready(ctx) || !(f = facts_of(ctx, w)))
		return false;
	auto *list = (uint32_t *)mem_alloc(k * sizeof(uint32_t), &ctx->cg_error);
	if (!list)
		return false;
	k = 0;
	for (uint32_t s = 0; s < n; s++) {
		f[s] = carry(s);
		if (f[s])
			list[k++] = s;
	}
	flag_cache_reset(ctx);
	for (uint32_t i = 0; i < k; i++)
		mark_known(ctx, list[i]);
	ctx->label_facts.placed[w] = 1;
	*carried = list;
	*n_carried = k;
	return true;
}

static void free_table(uint8_t **table, size_t n)
{
	if (!table)
		return;
	for (size_t i = 0; i < n; i++)
		if (table[i])
			mem_free(table[i]);
	mem_free(table);
}

void cg_label_facts::release(void)
{
	free_table(clear, words);
	if (placed)
		mem_free(placed);
	*this = cg_label_facts{};
}
