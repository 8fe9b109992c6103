// Functions built by hand for interpreter tests, run synchronously on a
// stack chunk of their own.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret.h"

// A top frame of fn on a stack chunk of its own, as a synchronous run starts
// it: no caller, timestamp 0, flag bytes clear, no result yet.
inline frame_s *ipret_top_frame(struct data *fn)
{
	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_STRICT;
	memset(fp, 0, 4 * da(fn, function)->n_bitmap_slots);
	frame_stack_chunk(fp)->result = 0;
	return fp;
}

// Runs function fn synchronously from code word ip on a stack chunk of its
// own: `before` fills the argument slots of the fresh frame (flag bytes are
// clear), `after` inspects the frame once u_run has returned. Returns the
// chunk's result word (owned by the caller).
inline pointer_t ipret_run_sync(struct data *fn, uint32_t ip, const std::function<void(frame_s *)> &before = nullptr,
				const std::function<void(frame_s *)> &after = nullptr)
{
	frame_s *fp = ipret_top_frame(fn);
	if (before)
		before(fp);
	u_run(fp, ip);
	if (after)
		after(fp);
	pointer_t r = frame_stack_chunk(fp)->result;
	u_stack_free(frame_stack_chunk(fp));
	return r;
}

// A function_data built by hand: the given code and `slots` frame slots. The
// flag bytes take the first (slots + 3) / 4 slots, so the first usable slot is
// test_function::first_slot(slots).
//
// By default it has no arguments, one return value, no local directory and
// every slot of type int32 (flat); the layout below changes that. The object
// is permanent, so references to it are never counted, and `entry` is a
// module_function whose function is this one, for other functions' local
// directories and for function references.
struct test_function {
	struct data *fn;
	code_t *code;
	const struct type **types;
	struct local_arg *args;
	struct module_function entry;

	// Argument i: its slot and whether its type is boxed (pointer-typed).
	struct arg {
		uint32_t slot;
		bool boxed;
	};
	struct layout {
		std::vector<const struct type *> types;	// one per slot; null = int32
		std::vector<arg> args;
		uint32_t n_return_values = 1;
		std::vector<struct module_function *> directory;
	};

	static uint32_t first_slot(uint32_t slots) { return (slots + 3) / 4; }

	test_function(const std::vector<uint16_t> &words, uint32_t slots, const char *name)
	{
		build(words, slots, name, layout());
	}
	test_function(const std::vector<uint16_t> &words, uint32_t slots, const char *name, const layout &l)
	{
		build(words, slots, name, l);
	}
	test_function(const test_function &) = delete;
	test_function &operator=(const test_function &) = delete;

	~test_function()
	{
		data_free_cache_tree(fn);	// the entries of cached calls
		mem_free(code);
		mem_free(types);
		if (args)
			mem_free(args);
		mem_free_aligned(fn);
	}

	struct data_function *f() const { return da(fn, function); }

	// A synchronous run from code word ip; the returned value is dropped.
	void run(uint32_t ip = 0)
	{
		pointer_t r = run_frame({}, {}, ip);
		if (r)
			pointer_dereference(r);
	}

	// A synchronous run: `before` fills the argument slots of the fresh frame
	// (flag bytes are clear), `after` inspects the frame once u_run has
	// returned. Returns the chunk's result word (owned by the caller).
	pointer_t run_frame(const std::function<void(frame_s *)> &before, const std::function<void(frame_s *)> &after,
			    uint32_t ip = 0)
	{
		return ipret_run_sync(fn, ip, before, after);
	}

private:
	void build(const std::vector<uint16_t> &words, uint32_t slots, const char *name, const layout &l)
	{
		uint32_t nd = (uint32_t)l.directory.size();
		size_t size = data_function_constant_pool_offset(nd);
		fn = (struct data *)mem_calign(size, 16, nullptr);
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		code = (code_t *)mem_alloc(words.size() * sizeof(code_t) + 2, nullptr);
		memcpy(code, words.data(), words.size() * sizeof(code_t));
		types = (const struct type **)mem_alloc((slots + 1) * sizeof(struct type *), nullptr);
		for (uint32_t i = 0; i < slots; i++)
			types[i] = i < l.types.size() && l.types[i] ? l.types[i] : type_get_fixed(2, false);
		args = nullptr;
		if (!l.args.empty()) {
			args = (struct local_arg *)mem_alloc(l.args.size() * sizeof(struct local_arg), nullptr);
			for (size_t i = 0; i < l.args.size(); i++) {
				args[i].slot = l.args[i].slot;
				args[i].may_be_borrowed = l.args[i].boxed;
				args[i].may_be_flat = !l.args[i].boxed;
			}
		}
		auto *f = da(fn, function);
		f->frame_slots = slots + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = first_slot(slots);
		f->n_arguments = (uint32_t)l.args.size();
		f->n_return_values = l.n_return_values;
		f->code = code;
		f->code_size = (uint32_t)words.size();
		f->slot_types = types;
		f->args = args;
		f->function_name = const_cast<char *>(name);
		f->exact_stack = 0;
		f->local_directory_size = nd;
		for (uint32_t i = 0; i < nd; i++)
			f->local_directory[i] = l.directory[i];
		entry.md = nullptr;
		entry.fd = nullptr;
		entry.function = pointer_data(fn);
	}
};
