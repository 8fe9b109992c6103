// Runs stage-one builders for real: a function object with slot types,
// variable flags and a constant pool, a context set up as the driver sets it
// up, the builders' insns wrapped in a prologue that loads register-held slots
// and an epilogue that writes them back and leaves through the escape code,
// all encoded, mapped and entered through the global entry stub on a frame
// from the interpreter's stack allocator.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mem_al.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/upcall.h"
#include "os/asm.h"
#include "os/os.h"
#include "tests/codegen/encoder_support.h"

// EDX when the body ran to its end.
#define CG_DONE 0x5eed

// The feature masks the builders distinguish. "no avx-512" leaves the AVX2
// paths, which a processor with AVX-512 would otherwise never take; where
// there is no AVX-512 (an emulator) it is the same as "all".
struct cg_mask {
	const char *name;
	uint32_t mask;
};
inline std::vector<cg_mask> cg_masks()
{
	return {
		{"all", ~0u},
		{"no avx-512", ~F_ANY_AVX512},
		{"no cmov", ~F(cmov)},
		{"no sse4.1", ~F(sse41)},
		{"no bmi2", ~F(bmi2)},
		{"no avx", ~(F(avx) | F_ANY_AVX512)},
		{"x87 only", ~(F(sse) | F(sse2) | F(sse3) | F(sse41) | F(avx) | F_ANY_AVX512 | F(fma) | F(f16c))},
	};
}

// Runs a test body once per feature mask, restoring the processor's own words.
inline void for_each_mask(const std::vector<cg_mask> &masks, const std::function<void(const cg_mask &)> &f)
{
	asm_init();
	for (const cg_mask &m : masks) {
		cpu_feature_set_mask(m.mask);
		SCOPED_TRACE(m.name);
		f(m);
	}
	cpu_feature_set_mask(~0u);
}
inline void for_each_mask(const std::function<void(const cg_mask &)> &f)
{
	for_each_mask(cg_masks(), f);
}

// The upcall vector generated code is run with: the runtime's, plus test
// routines for the block copy, block clear and reference slots, counted.
struct cg_upcalls {
	static inline unsigned copies, clears, references;
	static inline uint32_t last_reference;
	static inline unsigned misaligned;
	static void check_alignment(const void *first_arg)
	{
		// The argument words lie at ESP as the call found it.
		if ((uintptr_t)first_arg & 15)
			misaligned++;
	}
	static void copy(void *d, const void *s, uint32_t n)
	{
		check_alignment(&d);
		copies++;
		memmove(d, s, n);
	}
	static void clear(void *d, uint32_t n)
	{
		check_alignment(&d);
		clears++;
		memset(d, 0, n);
	}
	static void reference(uint32_t p)
	{
		check_alignment(&p);
		references++;
		last_reference = p;
	}
	static void reset() { copies = clears = references = misaligned = 0, last_reference = 0; }
};

inline uint32_t *cg_test_vector()
{
	static uint32_t v[UPCALL_VECTOR_WORDS];
	memcpy(v, u_cg_upcall_vector, sizeof v);
	v[UPCALL_OFFSET_MEMCPY / 4] = (uint32_t)(uintptr_t)cg_upcalls::copy;
	v[UPCALL_OFFSET_CLEAR / 4] = (uint32_t)(uintptr_t)cg_upcalls::clear;
	v[UPCALL_OFFSET_REFERENCE / 4] = (uint32_t)(uintptr_t)cg_upcalls::reference;
	return v;
}

// Maps an assembled insn stream; unmapped on destruction.
struct cg_code {
	void *code = nullptr;
	size_t size = 0;
	std::vector<int32_t> labels;
	explicit cg_code(const std::vector<uint8_t> &stream, size_t n_labels)
	{
		assembled a = assemble(stream, (unsigned)n_labels);
		EXPECT_TRUE(a.ok);
		labels = a.labels;
		size = a.code.size();
		void *block = mem_alloc_position(size, nullptr, file_line);
		memcpy(block, a.code.data(), size);
		code = os_code_map(block, size, nullptr);
	}
	~cg_code() { os_code_unmap(code, size); }
	cg_code(const cg_code &) = delete;
	cg_code &operator=(const cg_code &) = delete;
};

// The global entry stub, compiled once through the builders.
inline cg_code &cg_entry_stub()
{
	static cg_code *stub = [] {
		cg_context c;
		cg_context_init(&c, nullptr);
		EXPECT_TRUE(gen_global_entry(&c));
		auto *s = new cg_code(std::vector<uint8_t>(c.insn_out, c.insn_out + c.insn_out_len), 1);
		cg_context_done(&c);
		return s;
	}();
	return *stub;
}

typedef uint64_t (*cg_entry_fn)(frame_s *, uint32_t *, uint32_t, void *);

// Enters with a 16-byte aligned stack, as the interpreter does.
__attribute__((force_align_arg_pointer, noinline)) inline uint64_t cg_enter(frame_s *fp, uint32_t *vector,
									   uint32_t tick, void *entry)
{
	return ((cg_entry_fn)cg_entry_stub().code)(fp, vector, tick, entry);
}

struct cg_result {
	uint32_t eax, edx;
	bool done() const { return edx == CG_DONE; }
};

struct cg_harness {
	static constexpr uint32_t SLOTS = 40;   // without the header words
	static constexpr uint32_t FIRST = 10;   // slots 0..9 hold the flag bytes
	static constexpr uint32_t CODE = 16;    // code words, for exit records
	static constexpr size_t POOL = 256;

	struct data *fn;
	const struct type *types[SLOTS];
	uint8_t vflags[4 * SLOTS];
	uint16_t code[CODE];
	size_t pool_used = 0;
	cg_context ctx;
	uint32_t common_label;
	uint32_t tick = 0;
	uint32_t *vector;

	cg_harness()
	{
		size_t pool = data_function_constant_pool_offset(0);
		fn = (struct data *)mem_calign(pool + POOL, 16, nullptr);
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		auto *f = da(fn, function);
		for (uint32_t i = 0; i < SLOTS; i++)
			types[i] = type_get_fixed(2, false);
		memset(vflags, 0, sizeof vflags);
		memset(code, 0, sizeof code);
		f->frame_slots = SLOTS + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = FIRST;
		f->code = code;
		f->code_size = CODE;
		f->slot_types = types;
		f->variable_flags = vflags;
		f->function_name = const_cast<char *>("cgtest");
		f->local_directory_size = 0;

		cg_context_init(&ctx, fn);
		ctx.label_flags = (uint8_t *)mem_calloc(1, nullptr);
		ctx.n_labels = 1;
		ctx.code_labels = (uint32_t *)mem_calloc(CODE * 4, nullptr);
		ctx.exit_records = (code_exit_record **)mem_calloc(2 * CODE * sizeof(code_exit_record *), nullptr);
		ctx.flag_cache = (uint8_t *)mem_calloc(SLOTS, nullptr);
		ctx.slot_regs = (int16_t *)mem_alloc(SLOTS * 2, nullptr);
		for (uint32_t i = 0; i < SLOTS; i++)
			ctx.slot_regs[i] = -1;
		ctx.slot_scratch = (uint32_t *)mem_alloc(SLOTS * 4, nullptr);
		ctx.spill_slots = (uint32_t *)mem_alloc(SLOTS * 4, nullptr);
		ctx.x87_slots = (uint32_t *)mem_alloc(SLOTS * 4, nullptr);
		ctx.instr_start = code + 2;
		ctx.code_cursor = code + 4;
		ctx.restart_label = alloc_label(&ctx);
		ctx.exit_label = alloc_label(&ctx);
		common_label = alloc_label(&ctx);
		vector = cg_test_vector();
		cg_upcalls::reset();
	}
	~cg_harness()
	{
		cg_context_done(&ctx);
		mem_free_aligned(fn);
	}
	cg_harness(const cg_harness &) = delete;
	cg_harness &operator=(const cg_harness &) = delete;

	// The slot holds a value of type t, kept in register reg (the allocator's
	// choice) and written back around upcalls.
	void in_register(int32_t slot, unsigned reg)
	{
		ctx.slot_regs[slot] = (int16_t)reg;
		if (reg_is_x87(reg))
			ctx.x87_slots[ctx.n_x87_slots++] = (uint32_t)slot;
		else
			ctx.spill_slots[ctx.n_spill_slots++] = (uint32_t)slot;
	}
	void vflag(int32_t slot, unsigned which, uint8_t v) { vflags[4 * slot + which] = v; }

	// A constant of the pool as a slot operand.
	int32_t pool_constant(const void *bytes, size_t n)
	{
		size_t at = data_function_constant_pool_offset(0) + pool_used;
		memcpy((char *)fn + at, bytes, n);
		pool_used += (n + 15) & ~(size_t)15;
		return slot_constant((int32_t)at);
	}

	// Runs what the builders appended so far. The x87-held slots are loaded
	// in x87_slots order (first = top).
	cg_result run(frame_s *fp)
	{
		finish();
		return enter(fp);
	}

	std::unique_ptr<cg_code> mapped;

	// Wraps the body in its prologue and escape code and maps it.
	void finish()
	{
		std::vector<uint8_t> body(ctx.insn_out, ctx.insn_out + ctx.insn_out_len);
		ctx.insn_out_len = 0;
		EXPECT_TRUE(unspill_all(&ctx));
		EXPECT_TRUE(unspill_x87(&ctx));
		EXPECT_TRUE(insn_out_append(&ctx, body.data(), body.size()));
		EXPECT_TRUE(gen_load_constant(&ctx, R_DX, CG_DONE));
		EXPECT_TRUE(gen_jmp(&ctx, common_label));
		EXPECT_TRUE(gen_escapes());
		EXPECT_TRUE(gen_label(&ctx, ctx.exit_label));
		EXPECT_TRUE(gen_escape_exit(&ctx));
		mapped = std::make_unique<cg_code>(std::vector<uint8_t>(ctx.insn_out, ctx.insn_out + ctx.insn_out_len),
						   ctx.n_labels);
	}

	cg_result enter(frame_s *fp)
	{
		uint64_t r = cg_enter(fp, vector, tick, mapped->code);
		return {(uint32_t)r, (uint32_t)(r >> 32)};
	}

	// The escape code as the driver builds it, with a common path that
	// writes every register-held slot back.
	bool gen_escapes()
	{
		if (ctx.helper_result_label &&
		    !(gen_label(&ctx, ctx.helper_result_label) && gen_mov(&ctx, OP_SIZE_4, R_BP, R_AX) &&
		      gen_load_constant(&ctx, R_DX, -1) && gen_jmp(&ctx, ctx.exit_label)))
			return false;
		if (!gen_label(&ctx, ctx.restart_label) || !gen_load_constant(&ctx, R_DX, 0) || !gen_jmp(&ctx, ctx.exit_label))
			return false;
		for (uint32_t i = 0; i < 2 * CODE; i++) {
			code_exit_record *r = ctx.exit_records[i];
			if (!r)
				continue;
			if (r->undo_label &&
			    !(gen_label(&ctx, r->undo_label) &&
			      gen_insn(&ctx, r->undo_opcode, r->undo_size, r->undo_aux, r->undo_flags) &&
			      insn_out_append(&ctx, r->undo_parameters, r->undo_parameters_len)))
				return false;
			if (r->escape_label && !gen_label(&ctx, r->escape_label))
				return false;
			if (!gen_load_constant(&ctx, R_DX, (int32_t)i) ||
			    !gen_jmp(&ctx, r->no_spill ? ctx.exit_label : common_label))
				return false;
		}
		return gen_label(&ctx, common_label) && spill_all(&ctx) && spill_x87(&ctx);
	}
};

// A frame laid out by the interpreter's stack allocator for the harness's
// function, flag bytes clear, slots filled with a pattern.
struct cg_frame {
	frame_s *fp;
	explicit cg_frame(cg_harness &h)
	{
		fp = u_stack_alloc(nullptr, h.fn, nullptr);
		memset(fp, 0, 4 * cg_harness::FIRST);
		for (uint32_t i = cg_harness::FIRST; i < cg_harness::SLOTS; i++)
			fp[i] = 0xdead0000 + i;
	}
	~cg_frame() { u_stack_free(frame_stack_chunk(fp)); }
	cg_frame(const cg_frame &) = delete;
	cg_frame &operator=(const cg_frame &) = delete;
	uint32_t &operator[](uint32_t slot) { return fp[slot]; }
	uint8_t &flag(uint32_t slot) { return ((uint8_t *)fp)[slot]; }
	template <typename T>
	T get(uint32_t slot) const
	{
		T v;
		memcpy(&v, fp + slot, sizeof v);
		return v;
	}
	template <typename T>
	void set(uint32_t slot, T v)
	{
		memcpy(fp + slot, &v, sizeof v);
	}
};

// How many insns of an opcode a stream holds.
inline unsigned count_insns(const cg_context &ctx, unsigned opcode)
{
	unsigned n = 0;
	const uint8_t *p = ctx.insn_out, *end = ctx.insn_out + ctx.insn_out_len;
	while (p < end) {
		uint32_t w;
		memcpy(&w, p, 4);
		n += insn_opcode(w) == opcode;
		p += insn_length(p);
	}
	return n;
}
