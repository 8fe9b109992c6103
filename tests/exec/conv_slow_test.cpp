// Slow paths of conversions, long-integer constants and the REAL
// compare-and-select, run through the interpreter on hand-built frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/mpint.h"
#include "exec/ipfn.h"
#include "tests/data/types_env.h"
#include "tests/exec/ctl_fixture.h"

using namespace code_asm;

namespace {

// The decimal text of a long-integer object, or what else the pointer is.
std::string describe(pointer_t p)
{
	if (!p)
		return "empty";
	if (pointer_is_thunk(p)) {
		struct thunk *t = pointer_get_thunk(p);
		if (t->tag != THUNK_TAG_EXCEPTION)
			return "thunk";
		return "exception " + std::to_string(tk_exception(t)->err.error_class) + "," +
		       std::to_string(tk_exception(t)->err.error_type);
	}
	struct data *d = pointer_get_data(p);
	if (d->tag != DATA_TAG_longint)
		return "data tag " + std::to_string(d->tag);
	char *s = mpz_get_str(nullptr, 10, &da(d, longint)->mp);
	std::string r = s;
	void (*free_fn)(void *, size_t);
	mp_get_memory_functions(nullptr, nullptr, &free_fn);
	free_fn(s, strlen(s) + 1);
	return r;
}

const struct type *INT32() { return type_get_int(2); }

/* ------------------------------------------------------------ long constants */

struct ldc_case {
	std::vector<uint16_t> words;
	const char *want;
};

const ldc_case ldc_cases[] = {
	{{}, "0"},
	{{0x7fff}, "32767"},
	{{0x8000}, "-32768"},
	{{0xffff, 0xffff}, "-1"},
	{{0x0000, 0x8000}, "-2147483648"},
	{{0xffff, 0x7fff}, "2147483647"},
	{{0x0000, 0x0000, 0x0001}, "4294967296"},
	{{0x0000, 0x0000, 0x0000, 0x8000}, "-9223372036854775808"},
	{{0x0001, 0x0000, 0x0000, 0x0000, 0xfffe}, "-36893488147419103231"},
	{{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000}, "340282366920938463463374607431768211455"},
};

// Through the interpreter in every arg mode: the constant lands in dst and
// the next instruction starts right after its words.
TEST(LdcLong, LoadsTwosComplementWords)
{
	enum : uint32_t { DST = 4, NEXT = 5 };
	for (auto &c : ldc_cases) {
		for (int mode = 0; mode < 3; mode++) {
			assembler a;
			a.op(OPCODE_INT_LDC_LONG, {S(DST), W32((uint32_t)c.words.size())}, mode);
			for (uint16_t w : c.words)
				a.code.push_back(w);
			a.op(ctl::INT32_LDC, {S(NEXT), W32(0x12345678)}, mode);
			a.op(OPCODE_RETURN, {P(DST, 0)}, mode);
			ctl::function f(a.finish(), ctl::slot_types(8, {{DST, INT32()}}));
			ctl::run r(f);
			pointer_t v = r.go();
			SCOPED_TRACE(testing::Message() << c.want << " mode " << mode);
			EXPECT_EQ(r.flag(DST), 1);
			EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), c.want);
			EXPECT_EQ(r.word(NEXT), 0x12345678u);
			pointer_dereference(v);
		}
	}
}

// A count that no code can hold fails cleanly: "Integer is too large" in
// dst, nothing allocated from the count, and no word after it read.
TEST(LdcLong, HugeCountIsIntegerTooLarge)
{
	enum : uint32_t { DST = 4 };
	ctl::function f({0}, ctl::slot_types(8, {{DST, INT32()}}));
	for (uint32_t n : {0xffffffffu, 0xfffffffeu, 0x80000000u, 0x08000001u}) {
		ctl::run r(f);
		const uint16_t field[2] = {(uint16_t)n, (uint16_t)(n >> 16)};
		EXPECT_EQ(u_ipret_int_ldc_long(r.fp, DST, field), n + 2) << n;
		EXPECT_EQ(r.flag(DST), 1);
		EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), "exception 1,4") << n;
	}
}

TEST(ConvertFixedToMpint, SignedAndUnsigned)
{
	const struct {
		int64_t v;
		bool is_unsigned;
		const char *want;
	} cases[] = {
		{0, false, "0"},
		{-1, false, "-1"},
		{INT64_MIN, false, "-9223372036854775808"},
		{INT64_MAX, false, "9223372036854775807"},
		{(int64_t)0x80000000u, false, "2147483648"},
		{-1, true, "18446744073709551615"},
		{INT64_MIN, true, "9223372036854775808"},
		{42, true, "42"},
	};
	for (auto &c : cases) {
		pointer_t p = u_convert_fixed_to_mpint(c.v, c.is_unsigned);
		EXPECT_EQ(describe(p), c.want) << c.v << " " << c.is_unsigned;
		pointer_dereference(p);
	}
}

}
