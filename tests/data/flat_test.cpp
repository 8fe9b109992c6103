// Boxing and unboxing, long integer export, deep evaluation and the total
// order of values.
#include "tests/data/data_fixture.h"

#include <functional>
#include <limits>

using namespace data_fixture;

namespace {

class FlatTest : public DataTest {};

// As the tests use them, FIXED tags step by two per width (+0 int8, +4 int32, +6 int64), INT and
// REAL tags by one (INT + 1 int16, INT + 3 int64, REAL + 1 float, REAL + 2 double).
const struct type *tt(unsigned tag) { return &type_builtin[tag]; }

struct data *flat_of(unsigned tag, const void *bytes)
{
	return u_data_alloc_flat_mayfail((uint8_t)tag, (const unsigned char *)bytes, type_builtin[tag].size, nullptr, file_line);
}

struct data *longint_of(const char *decimal)
{
	// mpz_set_str grows the number when needed, so the 64 does not limit the value: TotalOrder
	// stores 2^70 this way.
	struct data *d = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	mpz_set_str(&da(d, longint)->mp, decimal, 10);
	return d;
}

struct data *option_of(uint32_t idx, struct data *payload = nullptr)
{
	struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
	da(o, option)->option = idx;
	da(o, option)->pointer = payload ? pointer_data(payload) : 0;
	return o;
}

// A flat record of two int32 fields and a flat array of two int32 elements,
// laid out as the type module lays them out.
struct record_definition *pair_definition()
{
	static struct record_definition *d = make_definition({ nullptr, t_int32(), t_int32() });
	return d;
}

const struct type *flat_pair()
{
	// Built once, because record_of finds definitions by the address of the type. The entries are
	// indexed by slot, so entry 0 is unused and slots 1 and 2 map to offsets 0 and 4 of the 8 flat
	// bytes.
	static struct flat_record *fr;
	if (!fr) {
		fr = (struct flat_record *)mem_calloc(sizeof(struct flat_record) + 3 * sizeof(struct flat_record_definition_entry), nullptr);
		fr->base = { TYPE_TAG_FLAT_RECORD, 1, 0, 8, 4 };
		fr->definition = pair_definition();
		fr->entries[1] = { 0, t_int32() };
		fr->entries[2] = { 4, t_int32() };
		kept().frees.push_back([] { mem_free(fr); });
	}
	return &fr->base;
}

const struct type *flat_array2()
{
	// Static storage keeps the address stable for record_of and needs no cleanup; later calls
	// write the same values again.
	static struct flat_array fa;
	fa.base = { TYPE_TAG_FLAT_ARRAY, 1, 0, 8, 4 };
	fa.element = t_int32();
	fa.n_elements = 2;
	return &fa.base;
}

// A record of one field of type t at slot 1 (and, when t spans two slots, an
// untyped slot 2), holding the flat bytes or, with boxed set, the object.
struct data *record_of(const struct type *t, const void *flat, struct data *boxed = nullptr)
{
	// Definitions are cached by type address, so two records of the same type share one
	// definition, as the record pairs in TotalOrder do.
	static std::vector<std::pair<const struct type *, struct record_definition *>> defs;
	struct record_definition *def = nullptr;
	for (auto &p : defs)
		if (p.first == t)
			def = p.second;
	if (!def) {
		std::vector<const struct type *> slots = { nullptr, t };
		// Slots are 4 bytes wide, so a double takes slots 1 and 2. Just one slot is added, so t
		// may be at most 8 bytes.
		if (t->size > 4)
			slots.push_back(nullptr);
		def = make_definition(slots);
		defs.push_back({ t, def });
	}
	struct data *r = u_data_alloc_record_mayfail(def, nullptr, file_line);
	frame_s *b = da_record_frame(r);
	memset(b, 0, 4);
	// A boxed object wins over flat, and its reference moves into the record; without one, flat
	// must point at t->size bytes.
	if (boxed) {
		*frame_pointer(b, 1) = pointer_data(boxed);
		frame_set_flag(b, 1);
	} else {
		memcpy(frame_var(b, 1), flat, t->size);
	}
	return r;
}

template <typename T>
struct data *record_flat(unsigned tag, T v) { return record_of(tt(tag), &v); }

// Pointers are numbered before ints: { p } and { 1 } give argument 0 = p and argument 1 = 1. The
// reference to each object in ptrs moves into the result.
struct data *reference_of(struct module_function *mf, std::vector<struct data *> ptrs, std::vector<int32_t> ints)
{
	struct data *f = u_data_alloc_function_reference_mayfail((uint32_t)(ptrs.size() + ints.size()), nullptr, file_line);
	da(f, function_reference)->u.direct = mf;
	uint32_t k = 0;
	for (auto *p : ptrs)
		u_data_fill_function_reference(f, k++, pointer_data(p));
	for (int32_t v : ints)
		u_data_fill_function_reference_flat(f, k++, t_int32(), (const unsigned char *)&v);
	return f;
}

TEST_F(FlatTest, NaNTests)
{
	// The last row repeats the bytes of the second under an integer tag: the tag decides whether a
	// bit pattern can be a NaN.
	struct {
		unsigned tag;
		std::vector<unsigned char> bytes;
		bool nan;
	} cases[] = {
		{ TYPE_TAG_REAL + 0, { 0x00, 0x7C }, false },
		{ TYPE_TAG_REAL + 0, { 0x01, 0x7C }, true },
		{ TYPE_TAG_REAL + 0, { 0x00, 0xFE }, true },
		{ TYPE_TAG_REAL + 0, { 0x00, 0xFC }, false },
		{ TYPE_TAG_FIXED + 2, { 0x01, 0x7C }, false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(u_data_is_nan((uint8_t)c.tag, c.bytes.data()), c.nan) << c.tag << " " << (int)c.bytes[1];
	float f = std::numeric_limits<float>::quiet_NaN();
	double d = std::numeric_limits<double>::quiet_NaN(), one = 1;
	long double l = std::numeric_limits<long double>::quiet_NaN();
	EXPECT_TRUE(u_data_is_nan(TYPE_TAG_REAL + 1, (unsigned char *)&f));
	EXPECT_TRUE(u_data_is_nan(TYPE_TAG_REAL + 2, (unsigned char *)&d));
	EXPECT_FALSE(u_data_is_nan(TYPE_TAG_REAL + 2, (unsigned char *)&one));
	EXPECT_TRUE(u_data_is_nan(TYPE_TAG_REAL + 3, (unsigned char *)&l));
}

TEST_F(FlatTest, Boxing)
{
	// Boxing a NaN yields an exception thunk instead of a data object, so the result has to be
	// tested before it is read as data.
	double nan = std::numeric_limits<double>::quiet_NaN();
	pointer_t p = u_flat_to_data(tt(TYPE_TAG_REAL + 2), (unsigned char *)&nan);
	ASSERT_TRUE(pointer_is_thunk(p));
	EXPECT_EQ(tk_exception(pointer_get_thunk(p))->err.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(tk_exception(pointer_get_thunk(p))->err.error_type, ERROR_TYPE_FLOATING_POINT_NAN);
	pointer_dereference(p);

	// A boolean is boxed as an option without payload, whose index is the truth value.
	unsigned char yes = 1;
	p = u_flat_to_data(tt(TYPE_TAG_BOOL), &yes);
	ASSERT_EQ(pointer_get_data(p)->tag, DATA_TAG_option);
	EXPECT_EQ(da(pointer_get_data(p), option)->option, 1u);
	EXPECT_EQ(da(pointer_get_data(p), option)->pointer, 0u);
	pointer_dereference(p);

	int16_t s = -2;
	p = u_flat_to_data(tt(TYPE_TAG_INT + 1), (unsigned char *)&s);
	ASSERT_EQ(pointer_get_data(p)->tag, DATA_TAG_flat);
	EXPECT_EQ(da(pointer_get_data(p), flat)->data_type, TYPE_TAG_INT + 1);
	EXPECT_EQ(*(int16_t *)da_flat(pointer_get_data(p)), -2);
	pointer_dereference(p);

	// The same eight bytes are read as two types. As a record, offset 0 lands in slot 1 (10) and
	// offset 4 in slot 2 (20), both flat; as an array they are copied unchanged, with the capacity
	// equal to the used count.
	int32_t pair[2] = { 10, 20 };
	p = u_flat_to_data(flat_pair(), (unsigned char *)pair);
	struct data *r = pointer_get_data(p);
	ASSERT_EQ(r->tag, DATA_TAG_record);
	EXPECT_EQ(da(r, record)->definition, pair_definition());
	EXPECT_FALSE(frame_test_flag(da_record_frame(r), 1));
	EXPECT_EQ(*(int32_t *)frame_var(da_record_frame(r), 1), 10);
	EXPECT_EQ(*(int32_t *)frame_var(da_record_frame(r), 2), 20);
	pointer_dereference(p);

	p = u_flat_to_data(flat_array2(), (unsigned char *)pair);
	struct data *a = pointer_get_data(p);
	ASSERT_EQ(a->tag, DATA_TAG_array_flat);
	EXPECT_EQ(da(a, array_flat)->n_used_entries, 2u);
	EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 2u);
	EXPECT_EQ(memcmp(da_array_flat(a), pair, 8), 0);
	pointer_dereference(p);
}

TEST_F(FlatTest, Unboxing)
{
	struct data *fn = make_function(5 + 3);
	// Taken from the allocator, because make_function's cleanup frees slot_types.
	da(fn, function)->slot_types = (const struct type **)mem_calloc(3 * sizeof(struct type *), nullptr);
	da(fn, function)->slot_types[1] = t_int32();
	da(fn, function)->slot_types[2] = tt(TYPE_TAG_FLAT_OPTION);
	alignas(4) frame_t buf[8] = {};
	frame_s *fp = buf + 5;
	frame_get_header(fp)->function = fn;

	*frame_pointer(fp, 1) = pointer_data(make_int32(9));
	frame_set_flag(fp, 1);
	// Unboxing writes 9 into the slot, clears the flag and drops the box, so the test has nothing
	// left to release. The second call finds the value already flat and succeeds without work.
	EXPECT_TRUE(u_data_to_flat(fp, 1));
	EXPECT_FALSE(frame_test_flag(fp, 1));
	EXPECT_EQ(*(int32_t *)frame_var(fp, 1), 9);
	EXPECT_TRUE(u_data_to_flat(fp, 1));

	// A flat option has room for the index alone, so an option with a payload is refused: slot and
	// flag stay as they were, and the test still has to release the object.
	struct data *with_payload = option_of(4, make_int32(1));
	*frame_pointer(fp, 2) = pointer_data(with_payload);
	frame_set_flag(fp, 2);
	EXPECT_FALSE(u_data_to_flat(fp, 2));
	EXPECT_TRUE(frame_test_flag(fp, 2));
	EXPECT_EQ(*frame_pointer(fp, 2), pointer_data(with_payload));
	data_dereference(with_payload);

	*frame_pointer(fp, 2) = pointer_data(option_of(4));
	// The flag is still set from the refused attempt, so storing the new pointer was enough to
	// make the slot boxed again.
	EXPECT_TRUE(u_data_to_flat(fp, 2));
	EXPECT_EQ(*frame_var(fp, 2), 4);
	EXPECT_FALSE(frame_test_flag(fp, 2));
}

TEST_F(FlatTest, LongIntegerExport)
{
	// Size class n stands for 2^n bytes. The rows sit on the limits: 127 and -128 fit a signed
	// byte, 128 does not, and 255 fits an unsigned one. The expected bits are in two's complement,
	// so -32768 gives 0x8000.
	struct {
		const char *value;
		unsigned size_class;
		bool is_unsigned;
		bool fits;
		uint64_t bits;
	} cases[] = {
		{ "127", 0, false, true, 0x7F },
		{ "-128", 0, false, true, 0x80 },
		{ "128", 0, false, false, 0 },
		{ "255", 0, true, true, 0xFF },
		{ "-1", 0, true, false, 0 },
		{ "-32768", 1, false, true, 0x8000 },
		{ "2147483648", 2, false, false, 0 },
		{ "4294967295", 2, true, true, 0xFFFFFFFF },
		{ "-9223372036854775808", 3, false, true, 0x8000000000000000ULL },
		{ "9223372036854775807", 3, false, true, 0x7FFFFFFFFFFFFFFFULL },
		{ "9223372036854775808", 3, false, false, 0 },
		{ "-9223372036854775809", 3, false, false, 0 },
		{ "18446744073709551615", 3, true, true, 0xFFFFFFFFFFFFFFFFULL },
		{ "18446744073709551616", 3, true, false, 0 },
	};
	for (const auto &c : cases) {
		struct data *d = longint_of(c.value);
		uint64_t out = 0;
		error_value err = error_value_make(1, ERROR_TYPE_UNKNOWN_ERROR, 0);
		bool ok = c.is_unsigned ? u_mpint_export_unsigned(&da(d, longint)->mp, (unsigned char *)&out, c.size_class, &err)
					: u_mpint_export(&da(d, longint)->mp, (unsigned char *)&out, c.size_class, &err);
		EXPECT_EQ(ok, c.fits) << c.value << " class " << c.size_class;
		if (ok) {
			// Class 0 gives (1 << 8) - 1 = 0xFF and class 2 gives 0xFFFFFFFF. Class 3 would shift
			// a 64-bit value by 64, which is undefined, so it has its own mask.
			uint64_t mask = c.size_class == 3 ? ~0ULL : (1ULL << (8 << c.size_class)) - 1;
			EXPECT_EQ(out & mask, c.bits) << c.value;
		} else {
			EXPECT_EQ(err.error_class, ERROR_CLASS_OPERATION);
			EXPECT_EQ(err.error_type, ERROR_TYPE_NUMBER_DOESNT_FIT);
		}
		data_dereference(d);
	}
}

TEST_F(FlatTest, DeepEvaluation)
{
	struct execution_control ex{};
	struct data *fn = make_function(5 + 4);
	da(fn, function)->slot_types = (const struct type **)mem_calloc(3 * sizeof(struct type *), nullptr);
	da(fn, function)->slot_types[1] = t_unknown();
	da(fn, function)->slot_types[2] = tt(TYPE_TAG_REAL + 2);
	frame_s *fp = u_stack_alloc(&ex, fn, nullptr);
	// The flags are cleared before any slot is used, since they tell boxed pointers from flat
	// values.
	memset(fp, 0, 4);
	const code_t *ip = da(fn, function)->code;
	double nan = std::numeric_limits<double>::quiet_NaN();

	// A record reached through two slots of one array is expanded once.
	struct data *leaf = record_of(t_unknown(), nullptr, option_of(1, make_int32(3)));
	struct data *arr = u_data_alloc_array_pointers_mayfail(2, 2, nullptr, file_line);
	// The array holds leaf twice, so it needs two references; freeing arr drops both.
	data_reference(leaf);
	da(arr, array_pointers)->pointer[0] = pointer_data(leaf);
	da(arr, array_pointers)->pointer[1] = pointer_data(leaf);
	// A NaN counts wherever it sits, flat in a record slot or boxed below an option and a record,
	// and is then reported as an exception through ex_out.
	struct {
		const char *what;
		struct data *value;
		void *result;
	} cases[] = {
		{ "shared sub-value", arr, POINTER_FOLLOW_THUNK_GO },
		{ "NaN in a flat record slot", record_of(tt(TYPE_TAG_REAL + 2), &nan), POINTER_FOLLOW_THUNK_EXCEPTION },
		{ "NaN in a boxed slot", option_of(2, record_of(t_unknown(), nullptr, flat_of(TYPE_TAG_REAL + 2, &nan))), POINTER_FOLLOW_THUNK_EXCEPTION },
		{ "plain numbers", option_of(1, record_flat(TYPE_TAG_REAL + 2, 1.5)), POINTER_FOLLOW_THUNK_GO },
	};
	for (auto &c : cases) {
		*frame_pointer(fp, 1) = pointer_data(c.value);
		frame_set_flag(fp, 1);
		struct thunk *ex_out = nullptr;
		void *r = u_frame_pointer_deep_eval(fp, ip, 1, &ex_out);
		EXPECT_EQ(r, c.result) << c.what;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			ASSERT_TRUE(ex_out);
			EXPECT_EQ(tk_exception(ex_out)->err.error_type, ERROR_TYPE_FLOATING_POINT_NAN) << c.what;
			pointer_dereference(pointer_thunk(ex_out));
		}
		// Evaluation does not consume the value in either outcome: the slot's reference is dropped
		// here, and the next round overwrites the stale pointer.
		data_dereference(c.value);
	}
	// Slot 1 still holds the address of the last released value, so it must no longer be flagged
	// as a pointer when the frame is used again.
	frame_clear_flag(fp, 1);

	memcpy(frame_var(fp, 2), &nan, 8);
	struct thunk *ex_out = nullptr;
	EXPECT_EQ(u_frame_pointer_deep_eval(fp, ip, 2, &ex_out), POINTER_FOLLOW_THUNK_EXCEPTION);
	ASSERT_TRUE(ex_out);
	pointer_dereference(pointer_thunk(ex_out));
	double one = 1;
	memcpy(frame_var(fp, 2), &one, 8);
	EXPECT_EQ(u_frame_pointer_deep_eval(fp, ip, 2, &ex_out), POINTER_FOLLOW_THUNK_GO);
	u_stack_free(ex.stack);
}

// Holds builders instead of objects, so each case creates its values when it runs and frees them
// itself.
struct compare_case {
	const char *what;
	std::function<struct data *()> left, right;
	int expected;
};

TEST_F(FlatTest, TotalOrder)
{
	static struct module_function mf_a, mf_b;
	// These addresses order the functions: 0x1000 sorts before 0x2000, even though the arguments
	// in that case, 9 against 1, would say the opposite.
	mf_a.function = 0x1000;
	mf_b.function = 0x2000;
	int32_t p12[2] = { 1, 2 }, p13[2] = { 1, 3 };
	auto i32 = [](int32_t v) { return [v] { return make_int32(v); }; };
	auto i64 = [](int64_t v) { return [v] { return flat_of(TYPE_TAG_INT + 3, &v); }; };
	auto big = [](const char *s) { return [s] { return longint_of(s); }; };
	// Flat integers compare by bytes, not by value: -1 is FF FF FF FF and 1 starts with 01, so -1
	// comes later. A long too big for int64 follows the fitting values whatever its sign, yet two
	// longs compare by value, and a long holding 7 equals the int64 7. Among function arguments
	// the first difference decides: { 1, 5 } comes before { 2, 0 }.
	compare_case cases[] = {
		{ "int32 order", i32(1), i32(2), -1 },
		{ "int32 equal", i32(5), i32(5), 0 },
		{ "raw byte order: -1 after 1", i32(-1), i32(1), 1 },
		{ "long after every fitting value", i64(5), big("1180591620717411303424"), -1 },
		{ "negative long after every fitting value", i64(5), big("-1180591620717411303424"), -1 },
		{ "two longs", big("-1180591620717411303424"), big("1180591620717411303424"), -1 },
		{ "equal longs", big("1180591620717411303424"), big("1180591620717411303424"), 0 },
		{ "long holding a small value", big("7"), i64(7), 0 },
		{ "option index", [] { return option_of(1); }, [] { return option_of(2); }, -1 },
		{ "option payloads", [] { return option_of(3, make_int32(1)); }, [] { return option_of(3, make_int32(2)); }, -1 },
		{ "options without payload", [] { return option_of(3); }, [] { return option_of(3); }, 0 },
		{ "record fields", [] { return record_of(t_int32(), nullptr, make_int32(5)); },
		  [] { return record_of(t_int32(), nullptr, make_int32(6)); }, -1 },
		{ "record flat against boxed", [] { return record_flat(TYPE_TAG_FIXED + 4, 7); },
		  [] { return record_of(t_int32(), nullptr, make_int32(7)); }, 0 },
		{ "flat option before option index above 255", [] { return record_flat<uint8_t>(TYPE_TAG_FLAT_OPTION, 3); },
		  [] { return record_of(tt(TYPE_TAG_FLAT_OPTION), nullptr, option_of(300)); }, -1 },
		{ "flat record field, both flat", [&] { return record_of(flat_pair(), p12); }, [&] { return record_of(flat_pair(), p13); }, -1 },
		{ "flat record field, equal", [&] { return record_of(flat_pair(), p12); }, [&] { return record_of(flat_pair(), p12); }, 0 },
		{ "flat record field, one boxed", [&] { return record_of(flat_pair(), p12); },
		  [&] { return record_of(flat_pair(), nullptr, pointer_get_data(u_flat_to_data(flat_pair(), (unsigned char *)p13))); }, -1 },
		{ "flat array field, both flat", [&] { return record_of(flat_array2(), p13); }, [&] { return record_of(flat_array2(), p12); }, 1 },
		{ "function arguments", [&] { return reference_of(&mf_a, {}, { 1, 5 }); }, [&] { return reference_of(&mf_a, {}, { 2, 0 }); }, -1 },
		{ "function pointer arguments", [&] { return reference_of(&mf_a, { make_int32(4) }, { 1 }); },
		  [&] { return reference_of(&mf_a, { make_int32(4) }, { 1 }); }, 0 },
		{ "different functions", [&] { return reference_of(&mf_a, {}, { 9 }); }, [&] { return reference_of(&mf_b, {}, { 1 }); }, -1 },
	};
	for (auto &c : cases) {
		struct data *l = c.left(), *r = c.right();
		EXPECT_EQ(u_data_compare(l, r, nullptr), c.expected) << c.what;
		// A total order must give the opposite answer for swapped operands and call a value equal
		// to itself, so each pair is checked in these ways too.
		EXPECT_EQ(u_data_compare(r, l, nullptr), -c.expected) << c.what << " (swapped)";
		EXPECT_EQ(u_data_compare(l, l, nullptr), 0) << c.what << " (itself)";
		data_dereference(l);
		data_dereference(r);
	}

	// Two resources are ordered by their addresses, so the expected sign has to be worked out at
	// run time: the allocator decides which one is lower.
	struct data *r1 = make_resource(), *r2 = make_resource();
	int expected = (uintptr_t)r1 < (uintptr_t)r2 ? -1 : 1;
	EXPECT_EQ(u_data_compare(r1, r2, nullptr), expected);
	EXPECT_EQ(u_data_compare(r2, r1, nullptr), -expected);
	EXPECT_EQ(u_data_compare(r1, r1, nullptr), 0);
	data_dereference(r1);
	data_dereference(r2);
}

} // namespace
