// Functions built by hand for interpreter tests, run synchronously on a
// stack chunk of their own.
#pragma once

#include <cstring>
#include <vector>

#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret.h"

// A function_data built by hand: the given code, `slots` frame slots, no
// arguments, one return value, no local directory.
struct test_function {
	struct data *fn;
	code_t *code;

	test_function(const std::vector<uint16_t> &words, uint32_t slots, const char *name)
	{
		size_t size = data_function_constant_pool_offset(0);
		fn = (struct data *)mem_calign(size, 16, nullptr);
		refcount_init(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		code = (code_t *)mem_alloc(words.size() * sizeof(code_t), nullptr);
		memcpy(code, words.data(), words.size() * sizeof(code_t));
		auto *f = da(fn, function);
		f->frame_slots = slots + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = (slots + 3) / 4;
		f->n_arguments = 0;
		f->n_return_values = 1;
		f->code = code;
		f->code_size = (uint32_t)words.size();
		f->function_name = const_cast<char *>(name);
		f->exact_stack = 0;
		f->local_directory_size = 0;
	}
	~test_function()
	{
		mem_free(code);
		mem_free_aligned(fn);
	}

	// A synchronous run from code word ip.
	void run(uint32_t ip = 0)
	{
		frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
		frame_header *h = frame_get_header(fp);
		h->return_ip = 0;
		h->timestamp = 0;
		h->call_kind = CALL_KIND_STRICT;
		memset(fp, 0, 4 * da(fn, function)->n_bitmap_slots);
		frame_stack_chunk(fp)->result = 0;
		u_run(fp, ip);
		u_stack_free(frame_stack_chunk(fp));
	}
};

