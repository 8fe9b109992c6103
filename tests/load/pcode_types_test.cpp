// Type codes, the operator lookup on type descriptors and constant blobs of
// values.
#include <gtest/gtest.h>

#include <cstring>

#include "data/data.h"
#include "load/blob.h"
#include "load/pcode.h"
#include "tests/data/types_env.h"
#include "tests/support/test_child.h"

// Checks the mapping between pcode type codes and type descriptors in both directions, then what
// is built on it: choosing an opcode from an operation and a type, and turning a value into a blob
// of words. Lookups that can fail report it by a null type or a filled error, while broken
// preconditions end the process with code 127, so those cases run in a spawned child.
TEST(PcodeTypes, CodesToTypes)
{
	struct {
		pcode_t code;
		int tag;	// -1: no type
	} cases[] = {
		{ -2, 0 }, { -3, 1 }, { -4, 2 }, { -5, 3 }, { -6, 4 }, { -7, 5 }, { -8, 6 }, { -9, 7 },
		{ -10, -1 }, { -11, -1 },	// 128-bit fixed: the value model lacks them
		{ -12, 10 }, { -13, 8 }, { -14, 9 }, { -15, 10 }, { -16, 11 }, { -17, 11 },
		{ -18, 12 }, { -19, 13 }, { -20, 14 }, { -21, 15 }, { -22, -1 },
		{ -23, 16 }, { -25, 18 },
		{ -1, -1 }, { -24, -1 }, { -26, -1 }, { 0, -1 }, { 5, -1 },
	};
	for (auto &c : cases) {
		const type *t = u_pcode_get_type(c.code);
		if (c.tag < 0) {
			EXPECT_EQ(t, nullptr) << c.code;
			continue;
		}
		ASSERT_NE(t, nullptr) << c.code;
		EXPECT_EQ(t->tag, c.tag) << c.code;
	}
	// Both codes give the very same descriptor, not just equal tags.
	EXPECT_EQ(u_pcode_get_type(-12), u_pcode_get_type(-15));
}

TEST(PcodeTypes, TypesToCodes)
{
	// The round trip compares tags, not codes, because the mapping is not one to one: -12 and -15
	// both give tag 10, -16 and -17 both give 11.
	for (unsigned tag = 0; tag <= TYPE_TAG_BOOL; tag++) {
		pcode_t code = type_to_pcode(type_get_from_tag((uint8_t)tag));
		EXPECT_EQ(u_pcode_get_type(code)->tag, tag) << tag;
	}
	EXPECT_EQ(type_to_pcode(type_get_from_tag(15)), -21);
	EXPECT_EQ(type_to_pcode(type_get_from_tag(1)), -3);
	EXPECT_EXIT_SPAWNED(type_to_pcode(type_get_unknown()), testing::ExitedWithCode(127), "type_to_pcode: invalid type 18");
}

TEST(PcodeTypes, OperatorOpcodeOnTypes)
{
	struct {
		unsigned row;
		pcode_t code;
		unsigned opcode;
	} cases[] = {
		{ Op_Less, -5, 0x076 },
		{ Op_Xor, -23, 0x45b },
		{ Op_Is_Exception, -6, 0x464 },
		{ Op_Is_Exception, -20, 0x3c6 },
		{ Op_Exception_Aux, -25, 0x467 },
		{ Op_To_Real64, -19, 0x2bf + 0x82 },
		{ Op_Move, -12, 0x19a + 2 * 0x3b },
		{ Op_Ldc, -8, 0x056 + 3 * 0x59 },
	};
	for (auto &c : cases)
		EXPECT_EQ(pcode_operator_opcode(c.row, u_pcode_get_type(c.code)), c.opcode) << c.row << " " << c.code;
	// Type 18 is accepted above for Op_Exception_Aux, but Op_Add needs an instruction class, which
	// that type lacks.
	EXPECT_EXIT_SPAWNED(pcode_operator_opcode(Op_Add, type_get_unknown()), testing::ExitedWithCode(127), "instruction_class: invalid type 18");
	// An operation the family lacks is malformed pcode, not a wrong opcode.
	EXPECT_EXIT_SPAWNED(pcode_operator_opcode(Op_Sqrt, u_pcode_get_type(-6)), testing::ExitedWithCode(127),
			    "pcode_operator_opcode: no operation 32 for type 4");
}

namespace {

// Takes over the caller's reference to d and frees the generated words, so a freshly made value
// can be passed inline.
std::vector<pcode_t> blob_of(struct data *d, pcode_t code)
{
	pcode_t *w;
	size_t n;
	error_value e;
	EXPECT_TRUE(u_pcode_generate_blob_from_value(d, code, &w, &n, &e));
	std::vector<pcode_t> r(w, w + n);
	mem_free(w);
	data_dereference(d);
	return r;
}

struct data *flat(unsigned tag, const void *v, size_t size)
{
	return u_data_alloc_flat_mayfail((uint8_t)tag, static_cast<const unsigned char *>(v), size, nullptr, file_line);
}

}

TEST(PcodeTypes, BlobsFromValues)
{
	int32_t i;
	i = 0;
	EXPECT_EQ(blob_of(flat(4, &i, 4), -6), (std::vector<pcode_t>{ 0 }));
	i = -1;
	EXPECT_EQ(blob_of(flat(4, &i, 4), -6), (std::vector<pcode_t>{ 1, 0xff }));
	// The first word counts bytes. 128 needs two, since 0x80 alone would read back as -128.
	i = 128;
	EXPECT_EQ(blob_of(flat(4, &i, 4), -6), (std::vector<pcode_t>{ 2, 0x0080 }));
	// All 16 bits set shorten to one byte, 0xff, which sign extension restores.
	uint16_t u = 0xffff;
	EXPECT_EQ(blob_of(flat(3, &u, 2), -5), (std::vector<pcode_t>{ 1, 0xff }));
	double one = 1.0;
	EXPECT_EQ(blob_of(flat(14, &one, 8), -20), (std::vector<pcode_t>{ 8, 0, (pcode_t)0xf3100000 }));

	struct data *opt = u_data_alloc_option_mayfail(nullptr, file_line);
	da(opt, option)->option = 300;
	da(opt, option)->pointer = 0;
	EXPECT_EQ(blob_of(opt, -25), (std::vector<pcode_t>{ 2, 0x012c }));

	struct data *l = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	mpz_set_si(&da(l, longint)->mp, -(1L << 20));
	mpz_mul_2exp(&da(l, longint)->mp, &da(l, longint)->mp, 20);	// -2^40
	// Bytes go four to a word, lowest first: five zero bytes and then 0xff make the words 0 and
	// 0xff00.
	EXPECT_EQ(blob_of(l, -12), (std::vector<pcode_t>{ 6, 0, 0xff00 }));

	// A NaN has no encoding; a code without a type is refused.
	double nan = __builtin_nan("");
	// Both refusals below use this value, so it is released here and not through blob_of.
	struct data *d = flat(14, &nan, 8);
	pcode_t *w;
	size_t n;
	error_value e;
	EXPECT_FALSE(u_pcode_generate_blob_from_value(d, -20, &w, &n, &e));
	EXPECT_EQ(e.error_class, 1);
	EXPECT_EQ(e.error_type, 17);
	EXPECT_FALSE(u_pcode_generate_blob_from_value(d, -24, &w, &n, &e));
	EXPECT_EQ(e.error_class, 2);
	EXPECT_EQ(e.error_type, 7);
	data_dereference(d);
}

TEST(PcodeTypes, BlobOfNonEmptyOption)
{
	struct data *opt = u_data_alloc_option_mayfail(nullptr, file_line);
	da(opt, option)->option = 1;
	// The option itself serves as a non-null payload.
	da(opt, option)->pointer = pointer_data(opt);
	pcode_t *w;
	size_t n;
	EXPECT_EXIT_SPAWNED(u_pcode_generate_blob_from_value(opt, -25, &w, &n, nullptr), testing::ExitedWithCode(127),
			    "pcode_generate_blob_from_value: non-empty option");
	// Cleared before the release, so that the option no longer refers to itself when its reference
	// is dropped.
	da(opt, option)->pointer = 0;
	data_dereference(opt);
}
