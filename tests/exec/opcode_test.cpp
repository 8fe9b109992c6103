// The internal-code numbering is a file format: pin it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "exec/ipret.h"
#include "exec/opcode-name.h"
#include "tests/exec/code_asm.h"

namespace {

struct named_opcode {
	unsigned opcode;
	const char *name;
};

// Full opcode words with their names, across families, kinds and arg modes.
const named_opcode sample_names[] = {
	{0x0000, "FIXED_binary_add_int8_t_0"},
	{0x088a, "FIXED_binary_const_shl_int16_t_1"},
	{0x10f9, "FIXED_unary_bswap_alt1_int32_t_2"},
	{0x0056, "fixed_ldc_int8_t_0"},
	{0x0a09, "int_binary_neg_int32_t_1"},
	{0x02be, "REAL_unary_to_real32_t_real16_t_0"},
	{0x0458, "bool_binary_and_0"},
	{0x0481, "OPCODE_CALL0"},
	{0x14ae, "OPCODE_EXIT_THREAD2"},
	// The byte-swap pair that code_alt exchanges.
	{248, "FIXED_unary_bswap_int32_t_0"},
	{249, "FIXED_unary_bswap_alt1_int32_t_0"},
	{337, "FIXED_unary_bswap_int64_t_0"},
	{338, "FIXED_unary_bswap_alt1_int64_t_0"},
	// Bases that the operator table of the translator refers to (arg mode 0).
	{0x005, "FIXED_binary_udivide_int8_t_0"},
	{0x009, "FIXED_binary_umodulo_int8_t_0"},
	{0x011, "FIXED_binary_ushr_int8_t_0"},
	{0x020, "FIXED_binary_ugreater_equal_int8_t_0"},
	{0x021, "FIXED_binary_bt_int8_t_0"},
	{0x022, "FIXED_binary_const_add_int8_t_0"},
	{0x043, "FIXED_binary_const_bt_int8_t_0"},
	{0x044, "FIXED_unary_not_int8_t_0"},
	{0x048, "FIXED_unary_brev_int8_t_0"},
	{0x04e, "FIXED_unary_popcnt_int8_t_0"},
	{0x051, "FIXED_unary_uto_int_int8_t_0"},
	{0x053, "FIXED_unary_ufrom_int_int8_t_0"},
	{0x054, "FIXED_move_int8_t_0"},
	{0x055, "FIXED_copy_int8_t_0"},
	{0x058, "FIXED_select_const_int8_t_0"},
	{0x076, "FIXED_binary_uless_int16_t_0"},
	{0x109, "fixed_ldc16_int32_t_0"},
	{0x163, "FIXED_select_const_int64_t_0"},
	{0x164, "int_binary_add_int8_t_0"},
	{0x167, "int_binary_divide_int8_t_0"},
	{0x169, "int_binary_modulo_int8_t_0"},
	{0x17a, "int_binary_bt_int8_t_0"},
	{0x17b, "int_binary_const_add_int8_t_0"},
	{0x192, "int_binary_not_int8_t_0"},
	{0x196, "int_binary_popcnt_int8_t_0"},
	{0x198, "INT_unary_to_int_int8_t_0"},
	{0x199, "INT_unary_from_int_int8_t_0"},
	{0x19a, "INT_move_int8_t_0"},
	{0x19b, "INT_copy_int8_t_0"},
	{0x19c, "int_ldc_int8_t_0"},
	{0x19d, "int_ldc16_int8_t_0"},
	{0x19e, "INT_select_const_int8_t_0"},
	{0x24f, "INT_select_const_int64_t_0"},
	{0x250, "REAL_binary_add_real16_t_0"},
	{0x253, "REAL_binary_subtract_real16_t_0"},
	{0x259, "REAL_binary_divide_real16_t_0"},
	{0x25c, "REAL_binary_modulo_real16_t_0"},
	{0x25e, "REAL_binary_ldexp_real16_t_0"},
	{0x25f, "REAL_binary_atan2_real16_t_0"},
	{0x26f, "REAL_binary_greater_equal_real16_t_0"},
	{0x272, "REAL_binary_const_add_real16_t_0"},
	{0x294, "REAL_unary_neg_real16_t_0"},
	{0x297, "REAL_unary_sqrt_real16_t_0"},
	{0x29b, "REAL_unary_cbrt_real16_t_0"},
	{0x2b6, "REAL_unary_prev_number_real16_t_0"},
	{0x2b7, "REAL_unary_to_int_real16_t_0"},
	{0x2ba, "REAL_unary_from_int_real16_t_0"},
	{0x2bd, "REAL_unary_to_real16_t_real16_t_0"},
	{0x2c0, "REAL_unary_to_real80_t_real16_t_0"},
	{0x2c2, "REAL_unary_is_exception_real16_t_0"},
	{0x2c5, "REAL_binary_fma_real16_t_0"},
	{0x2cb, "REAL_binary_fnms_real16_t_0"},
	{0x2cd, "REAL_move_real16_t_0"},
	{0x2ce, "REAL_copy_real16_t_0"},
	{0x2cf, "real_ldc_real16_t_0"},
	{0x2d0, "REAL_cmp_select_equal_real16_t_0"},
	{0x2d1, "REAL_cmp_select_less_real16_t_0"},
	{0x3c6, "REAL_unary_is_exception_real64_t_0"},
	{0x457, "REAL_cmp_select_less_real80_t_0"},
	{0x45b, "bool_binary_not_equal_0"},
	{0x45f, "bool_binary_greater_equal_0"},
	{0x460, "bool_unary_not_0"},
	{0x461, "bool_move_0"},
	{0x462, "bool_copy_0"},
	{0x463, "OPCODE_INT_LDC_LONG0"},
	{0x464, "OPCODE_IS_EXCEPTION0"},
	{0x468, "OPCODE_SYSTEM_PROPERTY0"},
	{0x478, "OPCODE_CHECKPOINT0"},
	{0x47b, "OPCODE_JMP_FALSE0"},
	{0x487, "OPCODE_CALL_SAVE0"},
	{0x48e, "OPCODE_CALL_INDIRECT_SAVE0"},
	{0x48f, "OPCODE_RETURN0"},
	{0x4aa, "OPCODE_ARRAY_IS_FINITE0"},
	// Arg modes 1 and 2.
	{0x0800, "FIXED_binary_add_int8_t_1"},
	{0x1000, "FIXED_binary_add_int8_t_2"},
	{0x0c76, "OPCODE_ESCAPE_NONFLAT1"},
	{0x1479, "OPCODE_JMP2"},
	{0x147a, "OPCODE_JMP_BACK_162"},
	{0x147c, "OPCODE_LABEL2"},
	{0x14ab, "OPCODE_IO2"},
	{0x14ad, "OPCODE_INTERNAL_FUNCTION2"},
	{0x14af, "OPCODE_UNREACHABLE2"},
	{0x0bc2, "REAL_unary_to_real32_t_real64_t_1"},
};

// Numbers with no opcode: reserved bases, narrow blocks, mode-2-only
// operations in modes 0 and 1, and anything past the last opcode.
const unsigned unnamed[] = {
	0x0004, 0x0006, 0x000a, 0x0026, 0x002c, 0x0049, 0x004f,
	0x0047, 0x0057, 0x00a0, 0x00b0,	// bswap_alt1 and ldc16 of int8, int16
	0x0168, 0x016a, 0x017f, 0x0181, 0x0197, // INT reserved
	0x0251, 0x0252, 0x0295, 0x0296, 0x02c1, 0x02cc, // REAL reserved
	0x0479, 0x0c79, 0x047a, 0x047c, 0x047d, 0x047e, 0x04ab, 0x04ac, 0x04ad, 0x04ae, 0x04af,
	0x0caf, 0x04b0, 0x0cb0, 0x14b0, 0x17ff, 0x1800, 0xffff, 0x10000,
};

TEST(Opcode, FamilyBasesAndLastOpcode)
{
	const struct {
		unsigned value, expected;
	} cases[] = {
		{OPCODE_MODE_MULT, 0x800},
		{OPCODE_FIXED_OP, 0x000},
		{OPCODE_INT_OP, 0x164},
		{OPCODE_REAL_OP, 0x250},
		{OPCODE_BOOL_OP, 0x458},
		{OPCODE_EXTRA, 0x463},
		{OPCODE_FIXED_TYPE_MULT, 0x59},
		{OPCODE_INT_TYPE_MULT, 0x3b},
		{OPCODE_REAL_TYPE_MULT, 0x82},
		{OPCODE_UNREACHABLE, 0x4af},
		{OPCODE_TABLE_SIZE, 0x14b0},
		{OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_bswap, 248},
		{OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_bswap_alt1, 249},
		{OPCODE_FIXED_OP + 3 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_bswap, 337},
		{OPCODE_FIXED_OP + 3 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_bswap_alt1, 338},
		{OPCODE_FIXED_OP_C_shl, 0x22 + 0x0f},
		{OPCODE_INT_OP_C_add, 0x17},
		{OPCODE_REAL_OP_C_greater_equal, 0x22 + 0x1f},
		{OPCODE_JMP, 0x479},
		{OPCODE_JMP_FALSE, 0x47b},
		{OPCODE_CALL, 0x481},
		{OPCODE_RETURN, 0x48f},
		{OPCODE_STRUCTURED, 0x490},
		{OPCODE_ARRAY_CREATE, 0x49b},
		{OPCODE_IO, 0x4ab},
		{OPCODE_EXIT_THREAD, 0x4ae},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.value, c.expected) << std::hex << c.expected;
}

TEST(Opcode, DecodeNames)
{
	for (auto &c : sample_names) {
		const char *n = decode_opcode(c.opcode, true);
		ASSERT_NE(n, nullptr) << std::hex << c.opcode;
		EXPECT_STREQ(n, c.name) << std::hex << c.opcode;
		// The second lookup goes through the cache.
		EXPECT_EQ(decode_opcode(c.opcode, false), n);
	}
}

TEST(Opcode, DecodeUnnamed)
{
	for (unsigned op : unnamed)
		EXPECT_EQ(decode_opcode(op, true), nullptr) << std::hex << op;
}

// The whole table in one pass: every name is unique, ends in its arg-mode
// digit, and the defined opcodes per mode are exactly the specified counts.
TEST(Opcode, WholeTable)
{
	std::set<std::string> names;
	unsigned per_mode[OPCODE_N_MODES] = {};
	for (unsigned op = 0; op < OPCODE_N_MODES * OPCODE_MODE_MULT; op++) {
		const char *n = decode_opcode(op, true);
		if (!n)
			continue;
		ASSERT_LT(op, OPCODE_TABLE_SIZE);
		unsigned mode = opcode_arg_mode(op);
		ASSERT_LT(op % OPCODE_MODE_MULT, OPCODE_N_BASES) << std::hex << op;
		size_t len = strlen(n);
		ASSERT_GT(len, 1u);
		EXPECT_EQ(n[len - 1], (char)('0' + mode)) << n;
		EXPECT_TRUE(names.insert(n).second) << n;
		per_mode[mode]++;
	}
	EXPECT_EQ(per_mode[0], 894u);
	EXPECT_EQ(per_mode[1], 894u);
	EXPECT_EQ(per_mode[2], 904u);
	EXPECT_EQ(names.size(), 2692u);
}

TEST(OpcodeDeath, DecodeInvalidIsInternalError)
{
	EXPECT_EXIT(decode_opcode(0x14b0, false), testing::ExitedWithCode(127),
		    "INTERNAL ERROR at util:303: decode_opcode: invalid opcode 14b0");
}

// Instruction lengths, from the shapes of the opcode table.
#define SHAPE_ROW_(opcode, name, shape, ...) {(opcode), shape},
struct shape_row {
	unsigned opcode;
	opcode_shape shape;
};
const shape_row shape_rows[] = {OPCODE_ALL_ROWS(SHAPE_ROW_)};

const opcode_shape *shape_of(unsigned opcode)
{
	for (auto &r : shape_rows)
		if (r.opcode == opcode)
			return &r.shape;
	return nullptr;
}

TEST(Opcode, InstructionLengths)
{
	const struct {
		unsigned base;
		unsigned len[3];	// bytes in arg modes 0, 1, 2 (0: mode not defined)
		bool variable;
	} cases[] = {
		{OPCODE_EVAL, {4, 4, 6}, false},
		{OPCODE_FIXED_OP_move, {4, 6, 10}, false},
		{OPCODE_REAL_OP + OPCODE_REAL_OP_ldc, {4, 6, 10}, false},
		{OPCODE_INT_OP + OPCODE_INT_OP_neg, {6, 8, 14}, false},
		{OPCODE_IS_EXCEPTION, {6, 8, 14}, false},
		{OPCODE_FIXED_OP_add, {6, 10, 18}, false},
		{OPCODE_FIXED_OP_C_add, {6, 10, 18}, false},
		{OPCODE_FIXED_OP_select_const, {6, 10, 18}, false},
		{OPCODE_BOOL_OP + OPCODE_BOOL_OP_and, {6, 10, 18}, false},
		{OPCODE_BOOL_OP + OPCODE_BOOL_OP_not, {6, 8, 14}, false},
		{OPCODE_REAL_OP + OPCODE_REAL_OP_fma, {8, 12, 22}, false},
		{OPCODE_REAL_OP + OPCODE_REAL_OP_cmp_select_less, {8, 12, 22}, false},
		{OPCODE_SELECT_PTR, {8, 12, 22}, false},
		{OPCODE_ARRAY_SUB, {8, 12, 22}, false},
		{OPCODE_JMP_FALSE, {12, 12, 14}, false},
		{OPCODE_JMP, {0, 0, 6}, false},
		{OPCODE_JMP_BACK_16, {0, 0, 4}, false},
		{OPCODE_EXIT_THREAD, {0, 0, 6}, false},
		{OPCODE_LABEL, {0, 0, 2}, false},
		{OPCODE_UNREACHABLE, {0, 0, 2}, false},
		// ldc: [dst] and ceil(size / 2) value words.
		{OPCODE_FIXED_OP_ldc, {6, 6, 8}, false},
		{OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_ldc, {8, 8, 10}, false},
		{OPCODE_INT_OP + 3 * OPCODE_INT_TYPE_MULT + OPCODE_INT_OP_ldc, {12, 12, 14}, false},
		{OPCODE_INT_OP + OPCODE_INT_OP_ldc16, {6, 6, 8}, false},
		// Variable forms: the fixed head only.
		{OPCODE_INT_LDC_LONG, {8, 8, 10}, true},
		{OPCODE_IO, {0, 0, 6}, true},
		{OPCODE_OFFLOAD_PREPARE, {0, 0, 14}, true},
		{OPCODE_CALL, {6, 8, 14}, true},
		{OPCODE_CALL_INDIRECT, {6, 10, 18}, true},
		{OPCODE_RETURN, {2, 2, 2}, true},
	};
	for (auto &c : cases) {
		for (unsigned m = 0; m < 3; m++) {
			const opcode_shape *s = shape_of(m * OPCODE_MODE_MULT + c.base);
			if (!c.len[m]) {
				EXPECT_EQ(s, nullptr) << std::hex << c.base << " mode " << m;
				continue;
			}
			ASSERT_NE(s, nullptr) << std::hex << c.base << " mode " << m;
			EXPECT_EQ(opcode_shape_bytes(*s, m), c.len[m]) << std::hex << c.base << " mode " << m;
			EXPECT_EQ(s->variable != 0, c.variable) << std::hex << c.base;
		}
	}
}

// Every defined opcode word has a row of the instruction table whose layout
// gives each field of its shape a role (the build checks the same with a
// static_assert), and no other word has one: an opcode added without a
// layout, or an operand without a kind, fails here.
#define LAYOUT_ROW_(opcode, name, shape, layout, fmask, tag) {(opcode), (name), shape, (layout), (tag)},
TEST(Opcode, EveryOpcodeHasALayout)
{
	const struct {
		unsigned opcode;
		const char *name;
		opcode_shape shape;
		const char *layout;
		unsigned tag;
	} rows[] = {OPCODE_ALL_ROWS(LAYOUT_ROW_)};
	bool defined[OPCODE_TABLE_SIZE] = {};
	for (auto &r : rows) {
		defined[r.opcode] = true;
		const opcode_layout *l = opcode_layout_of(r.opcode);
		ASSERT_NE(l->layout, nullptr) << r.name;
		EXPECT_STREQ(l->layout, r.layout) << r.name;
		EXPECT_TRUE(opcode_layout_matches(r.shape, r.layout, opcode_arg_mode(r.opcode), r.tag)) << r.name;
	}
	for (unsigned op = 0; op < OPCODE_TABLE_SIZE + 4; op++) {
		if (op >= OPCODE_TABLE_SIZE || !defined[op]) {
			EXPECT_EQ(opcode_layout_of(op)->layout, nullptr) << std::hex << op;
		}
	}
	// A layout that leaves a field without a role, or gives an operand no
	// kind, does not match its shape.
	EXPECT_FALSE(opcode_layout_matches(OPCODE_SHAPE_PP(0), "(TT)", 2, OPCODE_BLOCK_TAG_NONE));
	EXPECT_FALSE(opcode_layout_matches(OPCODE_SHAPE_PP(0), "(TT)(t?)", 2, OPCODE_BLOCK_TAG_NONE));
	EXPECT_FALSE(opcode_layout_matches(OPCODE_SHAPE_V_PS(0), "(cc)[x]", 2, OPCODE_BLOCK_TAG_NONE));
	EXPECT_TRUE(opcode_layout_matches(OPCODE_SHAPE_V_PS(0), "(cc)[x]*C", 1, OPCODE_BLOCK_TAG_NONE));
}
#undef LAYOUT_ROW_

// The decoded fields of every defined opcode word read back what the test
// assembler wrote: each field of the layout, in order, with its letter, at
// its offset and width for the arg mode, the fixed part as long as the
// shape's, and the variable part's letter; the verifier's steps (one per
// checked field) read the same values. A field read at the wrong word or
// half, or with the wrong width, fails here.
#define FIELDS_ROW_(opcode, name, shape, layout, fmask, tag) {(opcode), (name), shape, (layout), (fmask), (tag)},
TEST(Opcode, DecodedFieldsReadWhatWasWritten)
{
	using namespace code_asm;
	const struct {
		unsigned opcode;
		const char *name;
		opcode_shape shape;
		const char *layout;
		unsigned fmask, tag;
	} rows[] = {OPCODE_ALL_ROWS(FIELDS_ROW_)};
	bool defined[OPCODE_TABLE_SIZE] = {};
	for (auto &r : rows) {
		defined[r.opcode] = true;
		unsigned m = opcode_arg_mode(r.opcode);
		// Distinct values that fill the operand width of the mode, and
		// distinct fixed-width values.
		const uint32_t operand_base = m == 0 ? 0x81 : m == 1 ? 0x8101 : 0x81010101;
		uint32_t next_operand = operand_base, next_fixed = 0xa0a0b0b0;
		struct expected {
			char kind;
			uint64_t value;
		};
		std::vector<expected> want;
		std::vector<field> fields;
		char variable = 0;
		for (const char *l = r.layout; *l; l++) {
			switch (*l) {
			case '(': {
				uint32_t x = next_operand++, y = next_operand++;
				fields.push_back(P(x, y));
				want.push_back({l[1], x});
				want.push_back({l[2], y});
				l += 3;
				break;
			}
			case '[':
				fields.push_back(S(next_operand));
				want.push_back({l[1], next_operand++});
				l += 2;
				break;
			case 'v': {
				unsigned words = opcode_ldc_words[r.tag < 8 ? r.tag / 2 : r.tag - 8];
				uint64_t value = 0;
				for (unsigned i = 0; i < words; i++) {
					uint16_t w = (uint16_t)(0xc1c1 + i);
					fields.push_back(W16(w));
					value |= (uint64_t)w << (16 * i);
				}
				want.push_back({'v', value});
				break;
			}
			case 'h':
			case 'u':
				fields.push_back(W16((uint16_t)next_fixed));
				want.push_back({*l, (uint16_t)next_fixed++});
				break;
			case '*':
				variable = l[1];
				l++;
				break;
			default:
				fields.push_back(W32(next_fixed));
				want.push_back({*l, next_fixed++});
				break;
			}
		}
		assembler a;
		// The assembler takes a list: write the fields one instruction at
		// a time and keep the words after the first opcode word.
		a.op(r.opcode % OPCODE_MODE_MULT, {}, (int)m);
		for (auto &f : fields) {
			assembler one;
			one.op(r.opcode % OPCODE_MODE_MULT, {f}, (int)m);
			a.code.insert(a.code.end(), one.code.begin() + 1, one.code.end());
		}
		const opcode_fields *d = opcode_fields_of(r.opcode);
		ASSERT_EQ(d->n_fields, want.size()) << r.name;
		EXPECT_EQ(d->fixed_words, a.code.size()) << r.name;
		EXPECT_EQ(2u * d->fixed_words, opcode_shape_bytes(r.shape, m)) << r.name;
		EXPECT_EQ(d->variable, variable) << r.name;
		EXPECT_EQ(d->flags_mask, r.fmask) << r.name;
		EXPECT_EQ(d->block_tag, r.tag) << r.name;
		for (unsigned i = 0; i < want.size(); i++) {
			EXPECT_EQ(d->field[i].kind, want[i].kind) << r.name << " field " << i;
			EXPECT_EQ(opcode_field_value(a.code.data(), d->field[i]), want[i].value) << r.name << " field " << i;
		}
		// The verifier's steps: the checked fields in layout order, each
		// read back whole and of the class its letter gives, then what
		// follows them.
		const opcode_check *c = opcode_check_of(r.opcode);
		EXPECT_EQ(c->fixed_words, d->fixed_words) << r.name;
		EXPECT_EQ(c->variable, variable) << r.name;
		EXPECT_EQ(c->flags_mask, r.fmask) << r.name;
		unsigned n = 0;
		for (unsigned i = 0; i < want.size(); i++) {
			const char k = want[i].kind;
			int what = -1;
			if (strchr("AaS", k))
				what = OPCODE_CHECK_SLOT;
			else if (strchr("Qq", k))
				what = OPCODE_CHECK_FLAT;
			else if (strchr("TtBbIi1234", k))
				what = OPCODE_CHECK_SIZED + (int)opcode_kind_type_tag(k, r.tag);
			else if (k == 'f')
				what = OPCODE_CHECK_FLAGS;
			else if (k == 'o')
				what = OPCODE_CHECK_POOL + (int)r.tag;
			else if (strchr("xX", k))
				what = OPCODE_CHECK_LOCAL;
			else if (k == 'y')
				what = OPCODE_CHECK_TYPE;
			else if (k == 'u')
				what = OPCODE_CHECK_BACK;
			else if (k == 'j')
				what = OPCODE_CHECK_JUMP;
			else if (strchr("wN", k) && r.opcode % OPCODE_MODE_MULT == OPCODE_CHECKPOINT)
				what = OPCODE_CHECK_CHECKPOINT;
			if (what < 0)
				continue;
			const opcode_check_step st = c->step[n++];
			EXPECT_EQ(st.what(), (unsigned)what) << r.name << " field " << i;
			EXPECT_EQ(opcode_check_value(a.code.data(), st), want[i].value) << r.name << " field " << i;
			const unsigned bytes = st.width() == OPCODE_CHECK_BYTE ? 1 : 2 * st.width();
			EXPECT_LE(st.at + bytes, 2u * d->fixed_words) << r.name << " field " << i;
		}
		const opcode_check_step close = c->step[n];
		if (variable == 'S') {
			EXPECT_EQ(close.what(), OPCODE_CHECK_SLOT_LIST) << r.name;
			EXPECT_EQ(opcode_check_value(a.code.data(), close), want[d->last_count].value) << r.name;
		} else if (variable || r.opcode % OPCODE_MODE_MULT == OPCODE_ARRAY_LOAD) {
			EXPECT_EQ(close.what(), OPCODE_CHECK_MORE) << r.name;
		} else {
			EXPECT_EQ(close.what(), OPCODE_CHECK_END) << r.name;
		}
		if (variable && !want.empty()) {
			EXPECT_EQ(opcode_check_value(a.code.data(), c->first_count), want[d->first_count].value) << r.name;
			EXPECT_EQ(opcode_check_value(a.code.data(), c->last_count), want[d->last_count].value) << r.name;
		}
	}
	for (unsigned op = 0; op < OPCODE_TABLE_SIZE + 4; op++) {
		if (op >= OPCODE_TABLE_SIZE || !defined[op]) {
			EXPECT_EQ(opcode_fields_of(op)->fixed_words, 0u) << std::hex << op;
			EXPECT_EQ(opcode_check_of(op)->fixed_words, 0u) << std::hex << op;
		}
	}
}
#undef FIELDS_ROW_

TEST(Opcode, OperandDecoding)
{
	// Pair (x, y): mode 0 packs x low, y high.
	const uint16_t p0[] = {0x3412};
	EXPECT_EQ(code_arg<0>::pair_x(p0), 0x12u);
	EXPECT_EQ(code_arg<0>::pair_y(p0), 0x34u);
	const uint16_t p1[] = {0x1234, 0xfedc};
	EXPECT_EQ(code_arg<1>::pair_x(p1), 0x1234u);
	EXPECT_EQ(code_arg<1>::pair_y(p1), 0xfedcu);
	const uint16_t p2[] = {0x5678, 0x1234, 0xffff, 0xffff};
	EXPECT_EQ(code_arg<2>::pair_x(p2), 0x12345678u);
	EXPECT_EQ(code_arg<2>::pair_y(p2), 0xffffffffu);
	// A `_const` constant with all bits set: -1 in mode 2, 65535 in mode 1.
	EXPECT_EQ(code_arg<2>::constant(code_arg<2>::pair_y(p2)), -1);
	EXPECT_EQ(code_arg<1>::constant(code_arg<1>::single(&p2[2])), 65535);
	EXPECT_EQ(code_arg<2>::single(p2), 0x12345678u);
	EXPECT_EQ(code_get_s32(&p2[2]), -1);
	EXPECT_EQ(code_arg<0>::pair_words + code_arg<1>::pair_words + code_arg<2>::pair_words, 7u);
}

// Operands of a binary operation, (src1, src2) (dst, flags), read back in the
// arg mode that the writer picked.
template <unsigned M>
void decode_binary(const uint16_t *ip, uint32_t out[4])
{
	using A = code_arg<M>;
	out[0] = A::pair_x(ip + 1);
	out[1] = A::pair_y(ip + 1);
	out[2] = A::pair_x(ip + 1 + A::pair_words);
	out[3] = A::pair_y(ip + 1 + A::pair_words);
}

TEST(Opcode, ArgModeChoiceRoundTrip)
{
	const struct {
		uint32_t a, b, c, d;
		unsigned mode;
	} cases[] = {
		{1, 2, 3, 0, 0},
		{255, 255, 255, 255, 0},
		{1, 256, 3, 0, 1},
		{65535, 2, 3, 0, 1},
		{1, 2, 65536, 0, 2},
		{1, 0xffffffffu, 3, 0, 2},	// a `_const` -1
	};
	for (auto &c : cases) {
		code_asm::assembler a;
		a.op(OPCODE_FIXED_OP_C_add, {code_asm::P(c.a, c.b), code_asm::P(c.c, c.d)});
		unsigned opcode = a.code[0];
		ASSERT_EQ(opcode_arg_mode(opcode), c.mode);
		EXPECT_EQ(opcode % OPCODE_MODE_MULT, OPCODE_FIXED_OP_C_add);
		EXPECT_EQ(a.code.size() * 2, opcode_shape_bytes(*shape_of(opcode), c.mode));
		uint32_t v[4];
		if (c.mode == 0)
			decode_binary<0>(a.code.data(), v);
		else if (c.mode == 1)
			decode_binary<1>(a.code.data(), v);
		else
			decode_binary<2>(a.code.data(), v);
		EXPECT_EQ(v[0], c.a);
		EXPECT_EQ(v[1], c.b);
		EXPECT_EQ(v[2], c.c);
		EXPECT_EQ(v[3], c.d);
	}
	code_asm::assembler a;
	a.op(OPCODE_FIXED_OP_C_add, {code_asm::P(1, 0xffffffffu), code_asm::P(2, 0)});
	EXPECT_EQ(code_arg<2>::constant(code_arg<2>::pair_y(a.code.data() + 1)), -1);
}

// Jump offsets count bytes from the end of the instruction; JMP_BACK_16 counts
// back from its own start; a label lies after its label word.
TEST(Opcode, JumpLayout)
{
	code_asm::assembler a;
	unsigned top = a.new_label(), fwd = a.new_label(), exc = a.new_label();
	a.label(top);				// word 0: LABEL; top = 1
	size_t jf = a.jmp_false(5, fwd, exc);	// words 1..6 (mode 0: op [cond] s32 s32)
	size_t back = a.jmp(top);		// words 7..8: JMP_BACK_16
	size_t j = a.jmp(fwd);			// words 9..11: JMP
	a.label(fwd);				// word 12; fwd = 13
	a.label(exc);				// word 13; exc = 14
	auto &code = a.finish();
	EXPECT_EQ(jf, 1u);
	EXPECT_EQ(code[1], OPCODE_JMP_FALSE);
	EXPECT_EQ(code[2], 5);
	EXPECT_EQ(code_get_s32(&code[3]), (13 - 7) * 2);
	EXPECT_EQ(code_get_s32(&code[5]), (14 - 7) * 2);
	EXPECT_EQ(back, 7u);
	EXPECT_EQ(code[7], OPCODE_JMP_BACK_16 + 2 * OPCODE_MODE_MULT);
	EXPECT_EQ(code[8], (7 - 1) * 2);
	EXPECT_EQ(j, 9u);
	EXPECT_EQ(code[9], OPCODE_JMP + 2 * OPCODE_MODE_MULT);
	EXPECT_EQ(code_get_s32(&code[10]), (13 - 12) * 2);
	EXPECT_EQ(code[12], OPCODE_LABEL + 2 * OPCODE_MODE_MULT);
}

TEST(Opcode, AdjustArgMode)
{
	const struct {
		uint8_t start;
		uint64_t value;
		uint8_t expected;
	} cases[] = {
		{0, 0, 0}, {0, 255, 0}, {0, 256, 1}, {0, 65535, 1}, {0, 65536, 2},
		{0, 0xffffffffULL, 2}, {1, 5, 1}, {2, 255, 2}, {1, 65536, 2},
	};
	for (auto &c : cases) {
		uint8_t mode = c.start;
		error_value e{};
		EXPECT_TRUE(adjust_arg_mode(&mode, c.value, &e));
		EXPECT_EQ(mode, c.expected) << c.value;
	}
	uint8_t mode = 1;
	error_value e{};
	EXPECT_FALSE(adjust_arg_mode(&mode, 0x100000000ULL, &e));
	EXPECT_EQ(mode, 1);
	EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(e.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	EXPECT_FALSE(adjust_arg_mode(&mode, 0x100000000ULL, MAYFAIL_SILENT));
}

TEST(OpcodeDeath, AdjustArgModeWithoutErrorPath)
{
	uint8_t mode = 0;
	EXPECT_EXIT(adjust_arg_mode(&mode, 0x100000000ULL, nullptr), testing::ExitedWithCode(127),
		    "adjust_arg_mode: too big arg mode: offset 4294967296, max mode 3");
}

}
