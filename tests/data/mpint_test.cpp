/*
 * Checks arbitrary-precision integer operations against tables whose operands and results are
 * written as text. A small parser turns the text into GMP values, a wrapper owns them, and one
 * runner looks up each operation by name and checks its result or its error. Further tests cover
 * the size limit, conversions from and to floating point, export to bytes, and how memory leaks
 * and GMP's own fatal errors are reported.
 */
#include <cmath>
#include <cstring>
#include <string>

#include "base/util.h"
#include "tests/data/types_env.h"
#include "tests/support/test_child.h"

// Builds a value from text: terms joined by + and -, each a decimal number
// or 2^N, e.g. "-2^53+3".
static void mp_parse(mpint *r, const char *text)
{
	// The target must already be initialised; its old value is discarded and the terms are summed
	// into it.
	mpz_set_ui(r, 0);
	mpint term;
	mpz_init(&term);
	const char *p = text;
	int sign = 1;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	for (;;) {
		char *end;
		// Only base 2 has a power form, made by setting a single bit, so 2^20000 costs no
		// multiplication.
		if (p[0] == '2' && p[1] == '^') {
			unsigned long long e = strtoull(p + 2, &end, 10);
			mpz_set_ui(&term, 0);
			mpz_setbit(&term, (mp_bitcnt_t)e);
		} else {
			unsigned long long v = strtoull(p, &end, 10);
			mpz_set_ui(&term, 0);
			// An unsigned long may have just 32 bits, so a 64-bit number goes in as two halves:
			// 4294967297 gives high half 1, shifted to 2^32, plus low half 1.
			mpz_set_ui(&term, (unsigned long)(v >> 32));
			mpz_mul_2exp(&term, &term, 32);
			mpz_add_ui(&term, &term, (unsigned long)(v & 0xffffffffu));
		}
		if (sign < 0)
			mpz_sub(r, r, &term);
		else
			mpz_add(r, r, &term);
		p = end;
		if (!*p)
			break;
		// The character after a term is its separator: a minus makes the next term negative, and
		// anything else counts as plus. In "2^64-1" the second round subtracts 1.
		sign = *p == '-' ? -1 : 1;
		p++;
	}
	mpz_clear(&term);
}

// Owns one GMP integer from construction to destruction. Pass it by reference or as &x, because a
// member-wise copy would share the limbs and clear them twice.
struct mp {
	mpint v;
	mp() { mpz_init(&v); }
	explicit mp(const char *t) { mpz_init(&v); mp_parse(&v, t); }
	~mp() { mpz_clear(&v); }
	// Lets &x go straight to functions that take an mpint pointer; it yields the address of the
	// member, not of the wrapper.
	mpint *operator&() { return &v; }
	std::string str() const
	{
		char *s = mpz_get_str(nullptr, 10, &v);
		std::string r(s);
		void (*freefn)(void *, size_t);
		// GMP allocated the string with its current allocator, so it has to be released by the
		// matching free function, which also wants the block size: the length plus the terminating
		// zero.
		mp_get_memory_functions(nullptr, nullptr, &freefn);
		freefn(s, strlen(s) + 1);
		return r;
	}
};

static bool mp_equals(const mpint *a, const char *text)
{
	mp e(text);
	return !mpz_cmp(a, &e.v);
}

// Exactly one of the three function pointers is set in each row, and the runner picks the calling
// form by testing which one it is.
struct op_name {
	const char *name;
	mpint_binary_op binary;
	mpint_logical_op logical;
	mpint_unary_op unary;
};

static const op_name ops[] = {
	{ "add", mpint_add, nullptr, nullptr }, { "subtract", mpint_subtract, nullptr, nullptr },
	{ "multiply", mpint_multiply, nullptr, nullptr }, { "divide", mpint_divide, nullptr, nullptr },
	{ "modulo", mpint_modulo, nullptr, nullptr }, { "power", mpint_power, nullptr, nullptr },
	{ "and", mpint_and, nullptr, nullptr }, { "or", mpint_or, nullptr, nullptr }, { "xor", mpint_xor, nullptr, nullptr },
	{ "shl", mpint_shl, nullptr, nullptr }, { "shr", mpint_shr, nullptr, nullptr },
	{ "bts", mpint_bts, nullptr, nullptr }, { "btr", mpint_btr, nullptr, nullptr }, { "btc", mpint_btc, nullptr, nullptr },
	{ "equal", nullptr, mpint_equal, nullptr }, { "not_equal", nullptr, mpint_not_equal, nullptr },
	{ "less", nullptr, mpint_less, nullptr }, { "less_equal", nullptr, mpint_less_equal, nullptr },
	{ "greater", nullptr, mpint_greater, nullptr }, { "greater_equal", nullptr, mpint_greater_equal, nullptr },
	{ "bt", nullptr, mpint_bt, nullptr },
	{ "not", nullptr, nullptr, mpint_not }, { "neg", nullptr, nullptr, mpint_neg },
	{ "bsf", nullptr, nullptr, mpint_bsf }, { "bsr", nullptr, nullptr, mpint_bsr }, { "popcnt", nullptr, nullptr, mpint_popcnt },
};

// Returns null for an unknown name, which the runner turns into a test failure.
static const op_name *find_op(const char *name)
{
	for (const op_name &o : ops)
		if (!strcmp(o.name, name))
			return &o;
	return nullptr;
}

#define TOO_LARGE "integer too large"

struct op_case {
	const char *op;
	const char *a, *b;   // b is ignored by unary operations
	const char *result;  // value, "0"/"1" for booleans, or nullptr when it fails
	const char *error;   // failure text; the type is 4 for TOO_LARGE, else 6
};

// Division truncates toward zero and the remainder takes the sign of the dividend: -7 by 2 gives
// -3 and -1. A right shift rounds down instead, so -5 by 1 gives -3. Bit operations see negative
// numbers as two's complement with endless sign bits: -6 is ...11010, and its "and" with 3 is 2.
// Huge counts are fine as long as the result stays small, as with a power of -1 or setting a bit
// that is already set in -1.
static const op_case op_cases[] = {
	{ "add", "2^64-1", "1", "2^64", nullptr },
	{ "subtract", "0", "2^70", "-2^70", nullptr },
	{ "multiply", "-3", "2^40", "-2^41-2^40", nullptr },
	{ "divide", "7", "-2", "-3", nullptr },
	{ "divide", "-7", "2", "-3", nullptr },
	{ "divide", "2^100", "2^99", "2", nullptr },
	{ "divide", "5", "0", nullptr, "divide by zero" },
	{ "modulo", "7", "-2", "1", nullptr },
	{ "modulo", "-7", "2", "-1", nullptr },
	{ "modulo", "1", "0", nullptr, "modulo by zero" },
	{ "power", "0", "0", "1", nullptr },
	{ "power", "5", "0", "1", nullptr },
	{ "power", "0", "2^40", "0", nullptr },
	{ "power", "1", "2^40", "1", nullptr },
	{ "power", "-1", "2^40+1", "-1", nullptr },
	{ "power", "-1", "2^40", "1", nullptr },
	{ "power", "-2", "3", "-8", nullptr },
	{ "power", "2", "100", "2^100", nullptr },
	{ "power", "3", "5", "243", nullptr },
	{ "power", "2", "-1", nullptr, "power by negative number" },
	{ "and", "-6", "3", "2", nullptr },
	{ "or", "-6", "3", "-5", nullptr },
	{ "xor", "-6", "3", "-7", nullptr },
	{ "and", "-2^70", "2^71+2^70+5", "2^71+2^70", nullptr },
	{ "shl", "1", "100", "2^100", nullptr },
	{ "shl", "-5", "2", "-20", nullptr },
	{ "shl", "0", "2^40", "0", nullptr },
	{ "shl", "3", "-1", nullptr, "shift left with negative count" },
	{ "shl", "1", "2^40", nullptr, TOO_LARGE },
	{ "shl", "1", "2^31", nullptr, TOO_LARGE },
	{ "shr", "-5", "1", "-3", nullptr },
	{ "shr", "-5", "2^40", "-1", nullptr },
	{ "shr", "5", "2^40", "0", nullptr },
	{ "shr", "2^100", "99", "2", nullptr },
	{ "shr", "1", "-1", nullptr, "shift right with negative count" },
	{ "bts", "-1", "2^31", "-1", nullptr },
	{ "bts", "1", "2^31", nullptr, TOO_LARGE },
	{ "bts", "0", "100", "2^100", nullptr },
	{ "bts", "-2^70", "3", "-2^70+8", nullptr },
	{ "bts", "1", "-1", nullptr, "bit set with negative position" },
	{ "btr", "1", "2^31", "1", nullptr },
	{ "btr", "-1", "2^31", nullptr, TOO_LARGE },
	{ "btr", "-1", "0", "-2", nullptr },
	{ "btr", "2^100+1", "100", "1", nullptr },
	{ "btr", "1", "-1", nullptr, "bit reset with negative position" },
	{ "btc", "5", "1", "7", nullptr },
	{ "btc", "7", "1", "5", nullptr },
	{ "btc", "-1", "0", "-2", nullptr },
	{ "btc", "1", "-1", nullptr, "bit test with negative position" },
	{ "bt", "-1", "2^40", "1", nullptr },
	{ "bt", "1", "2^40", "0", nullptr },
	{ "bt", "5", "2", "1", nullptr },
	{ "bt", "-8", "2", "0", nullptr },
	{ "bt", "-8", "3", "1", nullptr },
	{ "bt", "1", "-1", nullptr, "bit test with negative position" },
	{ "equal", "2^70", "2^70", "1", nullptr },
	{ "not_equal", "2^70", "2^70", "0", nullptr },
	{ "less", "-2^70", "1", "1", nullptr },
	{ "less_equal", "3", "3", "1", nullptr },
	{ "greater", "-1", "-2", "1", nullptr },
	{ "greater_equal", "-2", "-1", "0", nullptr },
	{ "not", "5", "", "-6", nullptr },
	{ "not", "-1", "", "0", nullptr },
	{ "neg", "2^70", "", "-2^70", nullptr },
	{ "bsf", "0", "", nullptr, "bit scan forward with zero argument" },
	{ "bsf", "-8", "", "3", nullptr },
	{ "bsf", "2^100", "", "100", nullptr },
	{ "bsr", "0", "", nullptr, "bit scan reverse with non-positive argument" },
	{ "bsr", "-1", "", nullptr, "bit scan reverse with non-positive argument" },
	{ "bsr", "2^100+1", "", "100", nullptr },
	{ "popcnt", "-1", "", nullptr, "population count with negative argument" },
	{ "popcnt", "2^100-1", "", "100", nullptr },
};

// Runs one case, with the result apart and with the result in the place of
// the first operand; a failure must leave that operand intact.
static void run_case(const op_case &c, bool in_place)
{
	SCOPED_TRACE(std::string(c.op) + "(" + c.a + ", " + c.b + ")" + (in_place ? " in place" : ""));
	const op_name *o = find_op(c.op);
	ASSERT_NE(o, nullptr);
	// Unary rows carry an empty second operand, which is replaced by zero and then not used.
	mp a(c.a), b(*c.b ? c.b : "0"), r;
	mpint *dst = in_place ? &a : &r;
	error_value err = { 0, 0, 0 };
	bool ok;
	bool flag = false;
	if (o->logical) {
		// Logical operations answer through the flag, so the return value still means only success
		// or failure.
		ok = o->logical(&a, &b, &flag, &err);
	} else if (o->binary) {
		ok = o->binary(&a, &b, dst, &err);
	} else {
		ok = o->unary(&a, dst, &err);
	}
	if (!c.result) {
		ASSERT_FALSE(ok);
		EXPECT_EQ(err.error_class, ERROR_CLASS_OPERATION);
		// The message in the row is not compared here; it only selects which error type is
		// expected.
		EXPECT_EQ(err.error_type, !strcmp(c.error, TOO_LARGE) ? ERROR_TYPE_INTEGER_IS_TOO_LARGE : ERROR_TYPE_INVALID_OPERATION);
		if (in_place) {
			EXPECT_TRUE(mp_equals(&a, c.a)) << "operand changed to " << a.str();
		}
		return;
	}
	ASSERT_TRUE(ok);
	if (o->logical) {
		EXPECT_EQ(flag, !strcmp(c.result, "1"));
	} else {
		EXPECT_TRUE(mp_equals(dst, c.result)) << "got " << (in_place ? a.str() : r.str());
	}
}

TEST(Mpint, Operations)
{
	for (const op_case &c : op_cases) {
		run_case(c, false);
		// Logical operations write no integer, so there is no in-place form to run.
		if (!find_op(c.op)->logical)
			run_case(c, true);
	}
}

// The failure text reaches standard error when no mayfail is given.
TEST(MpintDeathTest, FailureWithoutMayfailIsFatal)
{
	EXPECT_EXIT_SPAWNED({
		mp a("1");
		mp b("0");
		mp r;
		mpint_divide(&a, &b, &r, nullptr);
	}, ::testing::ExitedWithCode(127), "FATAL ERROR.*divide by zero");
}

// The edges of the size limit: values of 2^31 bits.
TEST(Mpint, SizeLimit)
{
#ifdef __SANITIZE_ADDRESS__
	// One such value takes 2^31 / 8 bytes, that is 256 MiB, and the test holds several at once.
	GTEST_SKIP() << "values of 2^31 bits do not fit the sanitizer's 32-bit heap";
#endif
	// The accepted range is that of a 2^31-bit two's complement number, from -2^(2^31-1) to
	// 2^(2^31-1)-1. It is lopsided, so -1 can be shifted left by 2^31-1 while 1 cannot.
	mp one("1"), minus_one("-1"), count("2^31-1"), min, r;
	error_value err = { 0, 0, 0 };
	ASSERT_TRUE(mpint_shl(&minus_one, &count, &min, &err));
	mp pos;
	ASSERT_TRUE(mpint_bsf(&min, &pos, &err));
	EXPECT_TRUE(mp_equals(&pos, "2^31-1"));
	EXPECT_FALSE(mpint_shl(&one, &count, &r, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	// Cleared before the next call, so that the type left by the previous failure cannot satisfy
	// the next check.
	err = {};
	EXPECT_FALSE(mpint_subtract(&min, &one, &r, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	err = {};
	// The negated minimum is one above the maximum. Source and destination are the same object,
	// and the checks below show that it keeps its sign and its 2^31-bit magnitude.
	EXPECT_FALSE(mpint_neg(&min, &min, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	EXPECT_EQ(mpz_sgn(&min), -1);
	EXPECT_EQ(mpz_sizeinbase(&min, 2), 0x80000000u);
	// The largest positive value is accepted; one more is not.
	ASSERT_TRUE(mpint_not(&min, &r, &err));
	EXPECT_EQ(mpz_sizeinbase(&r, 2), 0x7fffffffu);
	err = {};
	EXPECT_FALSE(mpint_add(&r, &one, &r, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	EXPECT_EQ(mpz_sizeinbase(&r, 2), 0x7fffffffu);
	// A product is refused before it is computed.
	mp big("2^1073741824");
	// The factors are 2^(2^30) each, so the product would be 2^(2^31), beyond the limit; squaring
	// by power must fail in the same way.
	err = {};
	EXPECT_FALSE(mpint_multiply(&big, &big, &big, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	mp two("2");
	err = {};
	EXPECT_FALSE(mpint_power(&big, &two, &r, &err));
	EXPECT_EQ(err.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
}

// The value feeds kinds 32, 64 and 80, while kind 16 reads only the raw bits in half. A null
// result covers NaN as well as the infinities.
struct real_import_case {
	int kind; // 16, 32, 64, 80
	long double value;
	uint16_t half;
	const char *result; // nullptr: infinity error
};

static bool import_real(const real_import_case &c, mpint *r, error_value *err)
{
	switch (c.kind) {
	case 16:
		return mpint_init_from_real16_t(r, &c.half, err);
	case 32: {
		// The narrowing happens here, before the import, so a row's expected result is that of the
		// already rounded number.
		float f = (float)c.value;
		return mpint_init_from_real32_t(r, &f, err);
	}
	case 64: {
		double d = (double)c.value;
		return mpint_init_from_real64_t(r, &d, err);
	}
	default:
		return mpint_init_from_real80_t(r, &c.value, err);
	}
}

TEST(Mpint, FromReal)
{
	const long double two60 = 1152921504606846976.0L;
	// Fractions are cut off toward zero: -2.9 gives -2, and the half 0xc100, which is -2.5, gives
	// -2 too. Multiplying 2^60 by 4096 adds 12 to the exponent, hence 2^72.
	const real_import_case cases[] = {
		{ 64, 2.9L, 0, "2" }, { 64, -2.9L, 0, "-2" }, { 64, 0.5L, 0, "0" }, { 64, -0.0L, 0, "0" },
		{ 64, two60, 0, "2^60" }, { 64, -two60 * 4096, 0, "-2^72" },
		{ 64, 9007199254740993.0L /* rounds to 2^53 in double */, 0, "2^53" },
		{ 64, 4294967297.0L * 4294967296.0L, 0, "2^64+2^32" },
		{ 64, INFINITY, 0, nullptr }, { 64, -INFINITY, 0, nullptr }, { 64, NAN, 0, nullptr },
		{ 32, 3.75L, 0, "3" }, { 32, -16777216.0L, 0, "-2^24" }, { 32, INFINITY, 0, nullptr },
		{ 80, 9223372036854775809.0L, 0, "2^63+1" }, { 80, -1.5L, 0, "-1" },
		{ 80, two60 * two60 * two60 + 1.0L * two60 * two60, 0, "2^180+2^120" },
		{ 80, NAN, 0, nullptr },
		{ 16, 0, 0x3c00, "1" }, { 16, 0, 0x7bff, "65504" }, { 16, 0, 0xc100, "-2" }, { 16, 0, 0x7c00, nullptr },
	};
	for (const real_import_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.kind) + ": " + std::to_string((double)c.value) + " " + std::to_string(c.half));
		// Left uninitialised because the import call sets it up; it is cleared only after a
		// success.
		mpint r;
		error_value err = { 0, 0, 0 };
		bool ok = import_real(c, &r, &err);
		if (!c.result) {
			EXPECT_FALSE(ok);
			EXPECT_EQ(err.error_class, ERROR_CLASS_OPERATION);
			EXPECT_EQ(err.error_type, ERROR_TYPE_FLOATING_POINT_INFINITY);
			continue;
		}
		ASSERT_TRUE(ok);
		EXPECT_TRUE(mp_equals(&r, c.result)) << mpz_get_si(&r);
		mpz_clear(&r);
	}
}

TEST(Mpint, ToReal)
{
	// Rounding is to nearest, with ties to the even neighbour. Doubles near 2^53 are 2 apart, so
	// 2^53+1 drops to 2^53 while 2^53+3 rises to 2^53+4. For 2^64+2^11 the tie goes down, but one
	// more unit tips it up to 2^64+2^12, so low bits must not be lost before rounding. Values
	// beyond a format's range become infinity.
	struct {
		const char *value;
		double d;
		float f;
		long double ld;
	} cases[] = {
		{ "0", 0.0, 0.0f, 0.0L },
		{ "-5", -5.0, -5.0f, -5.0L },
		{ "2^60+1", 0x1p60, 0x1p60f, 0x1p60L + 1 },
		{ "2^53+1", 0x1p53, 0x1p53f, 0x1p53L + 1 },
		{ "2^53+3", 0x1p53 + 4, 0x1p53f, 0x1p53L + 3 },
		{ "-2^53-3", -0x1p53 - 4, -0x1p53f, -0x1p53L - 3 },
		{ "2^54+2", 0x1p54, 0x1p54f, 0x1p54L + 2 },
		{ "2^54+6", 0x1p54 + 8, 0x1p54f, 0x1p54L + 6 },
		{ "2^24+1", 0x1p24 + 1, 0x1p24f, 0x1p24L + 1 },
		{ "2^24+3", 0x1p24 + 3, 0x1p24f + 4, 0x1p24L + 3 },
		{ "2^64+1", 0x1p64, 0x1p64f, 0x1p64L },
		{ "2^64+3", 0x1p64, 0x1p64f, 0x1p64L + 4 },
		{ "2^64+2^11", 0x1p64, 0x1p64f, 0x1p64L + 0x1p11L },
		{ "2^64+2^11+1", 0x1p64 + 0x1p12, 0x1p64f, 0x1p64L + 0x1p11L },
		{ "2^64+2^12+2^11", 0x1p64 + 0x1p13, 0x1p64f, 0x1p64L + 0x1p12L + 0x1p11L },
		{ "2^128", 0x1p128, INFINITY, 0x1p128L },
		{ "2^1024", INFINITY, INFINITY, 0x1p1024L },
		{ "-2^1024", -INFINITY, -INFINITY, -0x1p1024L },
		{ "2^20000", INFINITY, INFINITY, INFINITY },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		mp a(c.value);
		double d;
		float f;
		long double ld;
		mpint_export_to_real64_t(&a, &d);
		mpint_export_to_real32_t(&a, &f);
		mpint_export_to_real80_t(&a, &ld);
		EXPECT_EQ(d, c.d);
		EXPECT_EQ(f, c.f);
		EXPECT_TRUE(ld == c.ld) << (double)(ld - c.ld);
	}
	struct {
		const char *value;
		uint16_t half;
	} halves[] = { { "3", 0x4200 }, { "2049", 0x6800 }, { "2051", 0x6802 }, { "65520", 0x7c00 }, { "-65504", 0xfbff } };
	for (auto &c : halves) {
		SCOPED_TRACE(c.value);
		mp a(c.value);
		uint16_t h;
		mpint_export_to_real16_t(&a, &h);
		EXPECT_EQ(h, c.half);
	}
}

TEST(Mpint, Blob)
{
	// The bytes are little-endian two's complement in the shortest form, and zero is empty. 128
	// needs a second byte 00, since 80 alone means -128; -129 is ff7f, stored as 7f ff. Strings
	// holding zero bytes need an explicit length.
	struct {
		const char *value;
		std::string bytes;
	} cases[] = {
		{ "0", "" },
		{ "127", "\x7f" },
		{ "128", std::string("\x80\x00", 2) },
		{ "-1", "\xff" },
		{ "-128", "\x80" },
		{ "-129", "\x7f\xff" },
		{ "255", std::string("\xff\x00", 2) },
		{ "-256", std::string("\x00\xff", 2) },
		{ "2^32", std::string("\x00\x00\x00\x00\x01", 5) },
		{ "-2^32", std::string("\x00\x00\x00\x00\xff", 5) },
		{ "-2^31", std::string("\x00\x00\x00\x80", 4) },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		mp a(c.value);
		uint8_t *bytes = nullptr;
		// Starts at a length no row expects, so a call that fails to set it is noticed.
		size_t len = 99;
		ASSERT_TRUE(mpint_export_to_blob(&a, &bytes, &len, nullptr));
		EXPECT_EQ(std::string((const char *)bytes, len), c.bytes);
		// The caller owns the exported buffer and releases it through the allocation layer.
		mem_free(bytes);
	}
}

// GMP's memory goes through the allocation layer: a leaked limb array shows
// up in the leak report with the long-integer module's position.
TEST(MpintDeathTest, LeakShowsInReport)
{
	// The large value makes GMP allocate limbs, and the shutdown call, which must come last, then
	// finds them.
	EXPECT_EXIT_SPAWNED({
		mpint *leaked = new mpint;
		mpz_init(leaked);
		mp_parse(leaked, "2^1000");
		types_env_down();
	}, ::testing::ExitedWithCode(127), "memory leak: .*mpint\\.cpp:[0-9]+");
}

// GMP's own fatal paths end as internal errors.
TEST(MpintDeathTest, GmpFatalPathIsInternal)
{
	// Calls GMP directly, because the divide operation above reports a zero divisor itself.
	EXPECT_EXIT_SPAWNED({
		mp a("1");
		mp b("0");
		mp r;
		mpz_tdiv_q(&r.v, &a.v, &b.v);
	}, ::testing::ExitedWithCode(127), "INTERNAL ERROR.*GMP: division by zero");
}
