// Compile-time evaluation: a frameless function that applies one operator to
// constant blobs, run once on a stack of its own.
#include "tests/load/pcode_fixture.h"

#include <cstring>

#include "base/mem_al.h"

namespace {

typedef std::vector<int32_t> blob;

struct evaluated {
	struct data *fn = nullptr;
	error_value err{};
	pointer_t result = 0;
	evaluated(pcode_t src, pcode_t dst, pcode_t op, const blob &a, const blob &b = {}, const blob &c = {})
	{
		fn = u_pcode_build_eval_function(src, dst, op, a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), &err);
		if (fn)
			result = ipret_run_sync(fn, 0);
	}
	evaluated(const evaluated &) = delete;
	~evaluated()
	{
		if (result)
			pointer_dereference(result);
		if (fn)
			data_dereference(fn);
	}
	// A bool result comes back as an option: 0 false, 1 true; -1 otherwise.
	long option() const
	{
		if (!result || pointer_is_thunk(result) || da_tag(pointer_get_data(result)) != DATA_TAG_option)
			return -1;
		return (long)da(pointer_get_data(result), option)->option;
	}
	const unsigned char *flat() const
	{
		if (!result || pointer_is_thunk(result) || da_tag(pointer_get_data(result)) != DATA_TAG_flat)
			return nullptr;
		return da_flat(pointer_get_data(result));
	}
};

// The compiler's blob of a real64 constant.
blob real64_blob(double d)
{
	struct data *v = u_data_alloc_flat_mayfail(TYPE_TAG_REAL + 2, (const unsigned char *)&d, 8, nullptr, file_line);
	pcode_t *w;
	size_t n;
	EXPECT_TRUE(u_pcode_generate_blob_from_value(v, -20, &w, &n, nullptr));
	data_dereference(v);
	blob b(w, w + n);
	mem_free(w);
	return b;
}

}

// 2 + 3 on int32 gives 5, and the result goes back into the blob form the
// compiler reads.
TEST(PcodeEval, AddFoldsAndEncodesTheResult)
{
	evaluated e(-6, -6, 0, {1, 0x02}, {1, 0x03});
	ASSERT_NE(e.fn, nullptr);
	EXPECT_EQ(da(e.fn, function)->n_arguments, 0u);
	EXPECT_EQ(da(e.fn, function)->n_return_values, 1u);
	ASSERT_NE(e.flat(), nullptr);
	int32_t v;
	memcpy(&v, e.flat(), 4);
	EXPECT_EQ(v, 5);
	pcode_t *w;
	size_t n;
	ASSERT_TRUE(u_pcode_generate_blob_from_value(pointer_get_data(e.result), -6, &w, &n, nullptr));
	EXPECT_EQ(blob(w, w + n), (blob{1, 0x05}));
	mem_free(w);
}

// Unary, binary with a bool result, and ternary operators each take their
// own number of operand blobs.
TEST(PcodeEval, OperatorShapes)
{
	{
		evaluated e(-6, -23, 20, {1, 0x02}, {1, 0x03});	// 2 < 3
		EXPECT_EQ(e.option(), 1);
	}
	{
		evaluated e(-6, -23, 22, {1, 0x02}, {1, 0x03});	// 2 > 3
		EXPECT_EQ(e.option(), 0);
	}
	{
		evaluated e(-6, -6, 26, {1, 0x07});	// neg 7; later blobs are not read
		ASSERT_NE(e.flat(), nullptr);
		int32_t v;
		memcpy(&v, e.flat(), 4);
		EXPECT_EQ(v, -7);
	}
	{
		evaluated e(-20, -20, 73, real64_blob(2), real64_blob(3), real64_blob(1));	// fma: 2 * 3 + 1
		ASSERT_NE(e.flat(), nullptr);
		double d;
		memcpy(&d, e.flat(), 8);
		EXPECT_EQ(d, 7.0);
	}
}
