// Functions of REAL instructions built by hand: code, a constant pool in the
// function object, slots set before and read after a synchronous run. A
// recording fake stands in for the slow paths; the run ends at a last
// instruction whose flagged operand the fake answers with "leave".
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "base/mem_al.h"
#include "base/util.h"
#include "data/data.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "tests/exec/code_asm.h"

namespace real_test {

// Block offsets and bases.
inline unsigned real_base(unsigned k, unsigned off) { return OPCODE_REAL_OP + k * OPCODE_REAL_TYPE_MULT + off; }

// Bytes of a slot value of each format.
inline unsigned real_bytes(unsigned k) { return k == 0 ? 2 : k == 1 ? 4 : k == 2 ? 8 : 12; }

// A real value of format k as bytes (real80: 12, padding 0).
struct value {
	unsigned char b[12] = {};
	static value half(uint16_t h) { value v; memcpy(v.b, &h, 2); return v; }
	static value f32(float f) { value v; memcpy(v.b, &f, 4); return v; }
	static value f64(double d) { value v; memcpy(v.b, &d, 8); return v; }
	static value f80(long double d) { value v; memcpy(v.b, &d, 10); return v; }
	static value bits32(uint32_t x) { value v; memcpy(v.b, &x, 4); return v; }
	static value bits64(uint64_t x) { value v; memcpy(v.b, &x, 8); return v; }
	// A real of format k holding d (rounded once from long double).
	static value of(unsigned k, long double d);
	uint16_t as_half() const { uint16_t h; memcpy(&h, b, 2); return h; }
	uint32_t as_bits32() const { uint32_t x; memcpy(&x, b, 4); return x; }
	uint64_t as_bits64() const { uint64_t x; memcpy(&x, b, 8); return x; }
	long double as_f80() const { long double d = 0; memcpy(&d, b, 10); return d; }
};

inline value value::of(unsigned k, long double d)
{
	switch (k) {
	case 0: return half(float_to_half((float)d));
	case 1: return f32((float)d);
	case 2: return f64((double)d);
	default: return f80(d);
	}
}

// The value bytes of format k compared exactly (real80: the ten value bytes).
inline bool same_bits(unsigned k, const unsigned char *a, const unsigned char *b)
{
	return !memcmp(a, b, k == 3 ? 10 : real_bytes(k));
}

inline std::string hex(const unsigned char *p, unsigned n)
{
	std::string s;
	char buf[4];
	for (unsigned i = n; i-- > 0;) {
		snprintf(buf, sizeof buf, "%02x", p[i]);
		s += buf;
	}
	return s;
}

// One recorded call of a slow path.
struct slow_call {
	enum kind_t { FIXED, CONVERT, CMP_SELECT } kind;
	uint32_t ip;		// code-word index of the instruction
	int64_t a[7];		// the operands as passed, unused ones 0
};

// The recording fake. A call whose first operand is the stop slot leaves
// u_run; other calls are recorded and answered by `answer` (default: done).
struct fake {
	static inline fake *current;
	static inline const code_t *code;
	uint32_t stop_slot;
	std::vector<slow_call> calls;
	std::function<void *(frame_s *, const slow_call &)> answer;
	ipret_slow_paths saved;

	explicit fake(uint32_t stop) : stop_slot(stop), saved(ipret_slow)
	{
		current = this;
		ipret_slow.fixed_operator = on_fixed;
		ipret_slow.convert = on_convert;
		ipret_slow.cmp_select_flat = on_cmp_select;
	}
	~fake()
	{
		current = nullptr;
		ipret_slow = saved;
	}
	void *record(frame_s *fp, slow_call c)
	{
		calls.push_back(c);
		return answer ? answer(fp, c) : POINTER_FOLLOW_THUNK_GO;
	}
	static void *on_fixed(uint32_t *fp, const uint16_t *ip, int32_t s1, int32_t s2, int32_t s3, uint32_t dst, uint32_t flags)
	{
		if ((uint32_t)s1 == current->stop_slot && s2 == -1)
			return POINTER_FOLLOW_THUNK_EXIT;
		return current->record(fp, {slow_call::FIXED, (uint32_t)(ip - code), {s1, s2, s3, dst, flags, 0, 0}});
	}
	static void *on_convert(uint32_t *fp, const uint16_t *ip, uint32_t src, uint32_t dst, uint32_t flags)
	{
		return current->record(fp, {slow_call::CONVERT, (uint32_t)(ip - code), {src, dst, flags, 0, 0, 0, 0}});
	}
	static void *on_cmp_select(uint32_t *fp, const uint16_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst)
	{
		return current->record(fp, {slow_call::CMP_SELECT, (uint32_t)(ip - code), {a, b, c, d, dst, 0, 0}});
	}
};

// The test's slot i is frame slot BASE + 4 * i: past the frame's flag
// bytes, with room for a real80 in each.
constexpr uint32_t BASE = 16;
constexpr uint32_t N_SLOTS = 64;
inline uint32_t slot(uint32_t i) { return BASE + 4 * i; }

// A hand-built function; the last frame slot is the stop slot.
struct program {
	code_asm::assembler a;
	std::vector<unsigned char> pool;
	uint32_t slots;
	int mode;	// forced arg mode, or -1 for the smallest

	explicit program(int mode_ = -1) : slots(N_SLOTS), mode(mode_) {}

	uint32_t stop_slot() const { return slots - 1; }

	// Byte offset from the start of the function object of a new constant.
	uint32_t constant(const value &v, unsigned k)
	{
		while (pool.size() % 4)
			pool.push_back(0);
		uint32_t off = (uint32_t)(data_function_constant_pool_offset(0) + pool.size());
		pool.insert(pool.end(), v.b, v.b + real_bytes(k));
		return off;
	}

	size_t op(unsigned base, std::initializer_list<code_asm::field> f) { return a.op(base, f, mode); }

	// Binary (src1, src2) (dst, flags).
	size_t binary(unsigned k, unsigned off, uint32_t s1, uint32_t s2, uint32_t dst, uint32_t flags = 0)
	{
		return binary_const(k, off, s1, slot(s2), dst, flags);
	}
	// The same with a raw second operand (a constant's offset).
	size_t binary_const(unsigned k, unsigned off, uint32_t s1, uint32_t s2, uint32_t dst, uint32_t flags = 0)
	{
		return op(real_base(k, off), {code_asm::P(slot(s1), s2), code_asm::P(slot(dst), flags)});
	}
	// Unary (src, dst) [flags].
	size_t unary(unsigned k, unsigned off, uint32_t src, uint32_t dst, uint32_t flags = 0)
	{
		return op(real_base(k, off), {code_asm::P(slot(src), slot(dst)), code_asm::S(flags)});
	}
	size_t ternary(unsigned k, unsigned off, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t dst, uint32_t flags = 0)
	{
		return op(real_base(k, off), {code_asm::P(slot(s1), slot(s2)), code_asm::P(slot(s3), slot(dst)), code_asm::S(flags)});
	}

	// Runs the code synchronously: setup fills the slots, check reads them.
	// Returns the slow-path calls made.
	std::vector<slow_call> run(const std::function<void(frame_s *)> &setup, const std::function<void(frame_s *)> &check,
				   std::function<void *(frame_s *, const slow_call &)> answer = nullptr)
	{
		// The stop: is_exception of the flagged stop slot.
		a.op(real_base(1, OPCODE_REAL_OP_is_exception), {code_asm::P(stop_slot(), stop_slot()), code_asm::S(0)}, mode);
		std::vector<uint16_t> &words = a.finish();
		size_t pool_off = data_function_constant_pool_offset(0);
		struct data *fn = (struct data *)mem_calign(pool_off + pool.size() + 16, 16, nullptr);
		memset(fn, 0, pool_off);
		refcount_init(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		if (!pool.empty())
			memcpy((char *)fn + pool_off, pool.data(), pool.size());
		code_t *code = (code_t *)mem_alloc(words.size() * sizeof(code_t), nullptr);
		memcpy(code, words.data(), words.size() * sizeof(code_t));
		auto *f = da(fn, function);
		f->frame_slots = slots + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = (slots + 3) / 4;
		f->n_return_values = 1;
		f->code = code;
		f->code_size = (uint32_t)words.size();
		f->function_name = const_cast<char *>("t_real");
		f->constant_pool_size = (uint32_t)pool.size();

		fake fk(stop_slot());
		fk.answer = answer;
		fake::code = code;
		frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
		frame_header *h = frame_get_header(fp);
		h->return_ip = 0;
		h->timestamp = 0;
		h->call_kind = CALL_KIND_STRICT;
		memset(fp, 0, 4 * (size_t)slots);
		frame_set_flag(fp, stop_slot());
		frame_stack_chunk(fp)->result = 0;
		setup(fp);
		u_run(fp, 0);
		frame_clear_flag(fp, stop_slot());
		check(fp);
		u_stack_free(frame_stack_chunk(fp));
		mem_free(code);
		mem_free_aligned(fn);
		return fk.calls;
	}
};

// Slot helpers, by the test's slot numbers.
inline unsigned char *var(frame_s *fp, uint32_t i) { return frame_var(fp, slot(i)); }
inline void put(frame_s *fp, uint32_t i, const value &v, unsigned k) { memcpy(var(fp, i), v.b, real_bytes(k)); }
inline value get(frame_s *fp, uint32_t i, unsigned k)
{
	value v;
	memcpy(v.b, var(fp, i), k == 3 ? 10 : real_bytes(k));
	return v;
}
inline void flag(frame_s *fp, uint32_t i) { frame_set_flag(fp, slot(i)); }
inline bool flagged(frame_s *fp, uint32_t i) { return frame_test_flag(fp, slot(i)); }

constexpr int ARG_MODES[] = {0, 1, 2};

}
