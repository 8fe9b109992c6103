// Pcode: the word-coded form in which functions reach the runtime.
// The layout of a pcode function, the type codes, the instruction numbers and
// the operator table; shared by the translator and the pcode assembler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/type.h"
#include "exec/opcode.h"

typedef int32_t pcode_t;

// Header words of a pcode function.
enum pcode_header_word : unsigned {
	PCODE_HDR_FLAGS = 0,
	PCODE_HDR_UNUSED = 1,
	PCODE_HDR_N_NESTED = 2,
	PCODE_HDR_N_LOCAL_TYPES = 3,
	PCODE_HDR_N_LOCAL_VARIABLES = 4,
	PCODE_HDR_N_ARGUMENTS = 5,
	PCODE_HDR_N_RETURN_VALUES = 6,
	PCODE_HDR_N_REAL_RETURN_VALUES = 7,
	PCODE_HDR_N_LABELS = 8,
	PCODE_HDR_WORDS = 9,
};

// Bits 0..1 of header word 0.
#define PCODE_FUNCTION_TYPE_MASK 3
#define PCODE_FUNCTION_TYPE_FUNCTION 1
#define PCODE_FUNCTION_TYPE_RECORD 2
#define PCODE_FUNCTION_TYPE_FUNCTION_2 3

// Kind word of a local type.
#define PCODE_LOCAL_TYPE_RECORD 0
#define PCODE_LOCAL_TYPE_OPTION 1
#define PCODE_LOCAL_TYPE_FLAT_RECORD 2
#define PCODE_LOCAL_TYPE_FLAT_ARRAY 3
// Flags word of an option local type: the flat option type.
#define PCODE_OPTION_FLAT 0x8

// Variable record: four words and the name blob.
#define PCODE_VAR_WORDS 4
#define PCODE_VAR_FLAG_MUST_BE_FLAT 0x1
#define PCODE_VAR_FLAG_MUST_BE_DATA_1 0x2
#define PCODE_VAR_FLAG_MUST_BE_DATA_2 0x4
#define PCODE_SLOT_ELIDED (-1)

// Type codes: >= 0 a local type, negative a built-in type.
constexpr pcode_t pcode_type_fixed_signed(unsigned k) { return -2 - 2 * (pcode_t)k; }
constexpr pcode_t pcode_type_fixed_unsigned(unsigned k) { return -3 - 2 * (pcode_t)k; }
constexpr pcode_t pcode_type_int_class(unsigned k) { return -13 - (pcode_t)k; }
constexpr pcode_t pcode_type_real(unsigned k) { return -18 - (pcode_t)k; }
#define PCODE_TYPE_INT (-12)
#define PCODE_TYPE_BOOL (-23)
#define PCODE_TYPE_UNKNOWN (-25)
#define PCODE_N_FIXED_CLASSES 5
#define PCODE_N_INT_CLASSES 5
#define PCODE_N_REAL_CLASSES 5

// Instruction numbers; a few numbers carry no name (they make no code or
// are variants of a named neighbour).
enum pcode_instruction : pcode_t {
	P_TernaryOp = 1,
	P_BinaryOp = 2,
	P_BinaryConstOp = 3,
	P_UnaryOp = 4,
	P_Copy = 5,
	P_Copy_Boxing = 6,
	P_Free = 7,
	P_Select = 8,
	P_SelectConst = 9,
	P_Cmp_Select = 10,
	P_Eval = 11,
	P_Fn = 15,
	P_Record_Entry = 16,
	P_Load_Fn = 18,
	P_Curry = 19,
	P_Call = 20,
	P_Call_Indirect = 21,
	P_Load_Const = 22,
	P_Structured_Write = 23,
	P_Record_Create = 26,
	P_Record_Load_Slot = 27,
	P_RecordLoad = 28,
	P_Option_Create = 29,
	P_Option_Load = 30,
	P_Option_Test = 31,
	P_Option_Ord = 32,
	P_Array_Flexible = 33,
	P_Array_Create = 35,
	P_Array_Fill = 36,
	P_Array_String = 37,
	P_Array_Unicode = 38,
	P_Array_Load = 39,
	P_Array_Len = 40,
	P_Array_Len_Greater_Than = 42,
	P_Array_Sub = 43,
	P_Array_Skip = 44,
	P_Array_Append = 45,
	P_Array_Append_One = 46,
	P_Array_Flatten = 47,
	P_Array_Is_Finite = 48,
	P_Read_Clock = 49,
	P_Jmp = 50,
	P_Jmp_False = 51,
	P_Label = 52,
	P_Io = 53,
	P_Args = 54,
	P_Return = 57,
	P_ForAll = 61,
	P_Checkpoint = 62,
	P_Offload = 63,
	P_Line_Position = 64,

	// Numbers without a name of their own: the translator skips them, or
	// they are variants of a named neighbour.
	P_Unnamed_12 = 12,		// one word, ignored
	P_Unnamed_13 = 13,		// three words, ignored
	P_Unnamed_14 = 14,		// one word, ignored
	P_Record_Entry_Variant = 17,	// acts as P_Record_Entry
	P_Unnamed_24 = 24,		// any words, ignored
	P_Unnamed_25 = 25,
	P_Array_Flexible_Word = 34,	// P_Array_Flexible with one more word
	P_Array_Len_Variant = 41,	// P_Array_Len with one flag different
	P_Unnamed_55 = 55,
	P_Unnamed_56 = 56,
	P_Unnamed_58 = 58,
	P_Unnamed_59 = 59,
	P_Unnamed_60 = 60,
};
#define PCODE_INSTRUCTION_MIN 1
#define PCODE_INSTRUCTION_MAX 64

// Names without the "P_" prefix, indexed by number; nullptr for unnamed numbers.
inline constexpr const char *pcode_instruction_names[PCODE_INSTRUCTION_MAX + 1] = {
	nullptr, "TernaryOp", "BinaryOp", "BinaryConstOp", "UnaryOp", "Copy", "Copy_Boxing", "Free",
	"Select", "SelectConst", "Cmp_Select", "Eval", nullptr, nullptr, nullptr, "Fn",
	"Record_Entry", nullptr, "Load_Fn", "Curry", "Call", "Call_Indirect", "Load_Const", "Structured_Write",
	nullptr, nullptr, "Record_Create", "Record_Load_Slot", "RecordLoad", "Option_Create", "Option_Load", "Option_Test",
	"Option_Ord", "Array_Flexible", nullptr, "Array_Create", "Array_Fill", "Array_String", "Array_Unicode", "Array_Load",
	"Array_Len", nullptr, "Array_Len_Greater_Than", "Array_Sub", "Array_Skip", "Array_Append", "Array_Append_One", "Array_Flatten",
	"Array_Is_Finite", "Read_Clock", "Jmp", "Jmp_False", "Label", "Io", "Args", nullptr,
	nullptr, "Return", nullptr, nullptr, nullptr, "ForAll", "Checkpoint", "Offload",
	"Line_Position",
};

// Operator rows of pcode2code (the "op" operand of the operator instructions).
enum pcode_operator : pcode_t {
	Op_Add, Op_Subtract, Op_Multiply, Op_Divide_Int, Op_Divide_Real, Op_Modulo, Op_Power, Op_Atan2,
	Op_And, Op_Or, Op_Xor, Op_Shl, Op_Shr, Op_Rol, Op_Ror, Op_Bts, Op_Btr, Op_Btc,
	Op_Equal, Op_Not_Equal, Op_Less, Op_Less_Equal, Op_Greater, Op_Greater_Equal, Op_Bt,
	Op_Not, Op_Neg, Op_Bswap, Op_Brev, Op_Bsf, Op_Bsr, Op_Popcnt,
	Op_Sqrt, Op_Cbrt, Op_Sin, Op_Cos, Op_Tan, Op_Asin, Op_Acos, Op_Atan,
	Op_Sinh, Op_Cosh, Op_Tanh, Op_Asinh, Op_Acosh, Op_Atanh,
	Op_Exp2, Op_Exp, Op_Exp10, Op_Log2, Op_Log, Op_Log10,
	Op_Round, Op_Floor, Op_Ceil, Op_Trunc, Op_Fract, Op_Mantissa, Op_Exponent,
	Op_Next_Number, Op_Prev_Number,
	Op_To_Int, Op_From_Int, Op_To_Real16, Op_To_Real32, Op_To_Real64, Op_To_Real80, Op_To_Real128,
	Op_Is_Exception, Op_Exception_Class, Op_Exception_Type, Op_Exception_Aux, Op_System_Property,
	Op_Fma, Op_Fms, Op_Fnma, Op_Fnms,
	Op_Move, Op_Copy, Op_Ldc, Op_Select_Const,
	Op_N,
};
#define PCODE_OP_BINARY_FIRST Op_Add
#define PCODE_OP_BINARY_LAST Op_Bt
#define PCODE_OP_UNARY_FIRST Op_Not
#define PCODE_OP_UNARY_LAST Op_System_Property
#define PCODE_OP_TERNARY_FIRST Op_Fma
#define PCODE_OP_TERNARY_LAST Op_Fnms
// In an operator instruction, op >= this is an internal opcode base plus it.
#define PCODE_OP_RAW_BASE Op_Move
static_assert(Op_N == 81);

// Lower-case names of the rows, indexed by row.
inline constexpr const char *pcode_operator_names[Op_N] = {
	"add", "subtract", "multiply", "divide_int", "divide_real", "modulo", "power", "atan2",
	"and", "or", "xor", "shl", "shr", "rol", "ror", "bts",
	"btr", "btc", "equal", "not_equal", "less", "less_equal", "greater", "greater_equal",
	"bt", "not", "neg", "bswap", "brev", "bsf", "bsr", "popcnt",
	"sqrt", "cbrt", "sin", "cos", "tan", "asin", "acos", "atan",
	"sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "exp2", "exp",
	"exp10", "log2", "log", "log10", "round", "floor", "ceil", "trunc",
	"fract", "mantissa", "exponent", "next_number", "prev_number", "to_int", "from_int", "to_real16",
	"to_real32", "to_real64", "to_real80", "to_real128", "is_exception", "exception_class", "exception_type", "exception_aux",
	"system_property", "fma", "fms", "fnma", "fnms", "move", "copy", "ldc",
	"select_const",
};

// Columns of pcode2code.
enum pcode_column : unsigned {
	PCODE_COL_FIXED_SIGNED,
	PCODE_COL_FIXED_UNSIGNED,
	PCODE_COL_INT,
	PCODE_COL_REAL,
	PCODE_COL_BOOL,
	PCODE_N_COLUMNS,
};
#define PCODE_NO_OPCODE 0xFFFFu

// The internal opcode (arg mode 0) of an operation for the first type of each
// column's family, or PCODE_NO_OPCODE: pcode2code[row][column], made from the
// operation lists of exec/opcode.h.
struct pcode_operator_table {
	uint16_t entry[Op_N][PCODE_N_COLUMNS];
	constexpr const uint16_t *operator[](unsigned row) const { return entry[row]; }
};
extern const pcode_operator_table pcode2code;

// The column and per-type block offset of an operation on a value of type tag
// `tag` (built-in tags: fixed 0..7, int 8..11, real 12..15, bool 16, flat
// option 17). False for a tag that has no column.
constexpr bool pcode_instruction_class_of_tag(unsigned tag, unsigned row, unsigned *column, unsigned *offset)
{
	if ((row >= Op_Exception_Class && row <= Op_System_Property) || (row == Op_Is_Exception && !TYPE_TAG_IS_REAL(tag))) {
		*column = PCODE_COL_FIXED_SIGNED;
		*offset = 0;
		return true;
	}
	if (TYPE_TAG_IS_FIXED(tag)) {
		*column = tag & 1 ? PCODE_COL_FIXED_UNSIGNED : PCODE_COL_FIXED_SIGNED;
		*offset = (tag - TYPE_TAG_FIXED) / 2 * OPCODE_FIXED_TYPE_MULT;
	} else if (TYPE_TAG_IS_INT(tag)) {
		*column = PCODE_COL_INT;
		*offset = (tag - TYPE_TAG_INT) * OPCODE_INT_TYPE_MULT;
	} else if (TYPE_TAG_IS_REAL(tag)) {
		*column = PCODE_COL_REAL;
		*offset = (tag - TYPE_TAG_REAL) * OPCODE_REAL_TYPE_MULT;
	} else if (tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION) {
		*column = PCODE_COL_BOOL;
		*offset = 0;
	} else {
		return false;
	}
	return true;
}

// Words a blob of n bytes occupies, its length word included.
constexpr size_t pcode_blob_words(size_t n) { return 1 + (n + 3) / 4; }

// The signature word of builtin.pcd ("Vesk" with 'V' in the lowest byte).
#define BUILTIN_SIGNATURE 0x6B736556u
#define BUILTIN_TRAILER_BYTES 20

/* ---------------------------------------------------------------------- */
/* Type codes, operator lookup and the translator's entry points.          */
/* ---------------------------------------------------------------------- */

#include "base/error.h"

struct type;
struct data;
struct module_designator;
struct function_designator;
struct execution_control;
typedef uint32_t frame_t;
typedef uint16_t code_t;

// The built-in type of a negative type code, or null for a code that names
// none or a type the value model lacks (fixed 128-bit, real128).
const type *u_pcode_get_type(pcode_t code);
// The code of a built-in fixed, int, real or bool type.
pcode_t type_to_pcode(const type *t);
// Stops the run: the pcode being translated breaks a rule of the format
// (a damaged file, not a fault of the runtime).
attr_noreturn void pcode_damaged(const char *format, ...) attr_printf(1, 2);
// (column, block offset) of an operation row on a value of type t.
void instruction_class(const type *t, unsigned row, unsigned *column, unsigned *offset);
// The internal opcode base (arg mode 0) of an operation row on type t.
unsigned pcode_operator_opcode(unsigned row, const type *t);
// The operator row among first .. last whose operation on src (dst for
// from_int) is the internal opcode, or -1.
pcode_t pcode_operator_row_of_opcode(unsigned opcode, pcode_t first, pcode_t last, const type *src, const type *dst);

// A flat, longint or empty option value as a blob in new words (mem_free).
bool u_pcode_generate_blob_from_value(struct data *value, pcode_t type_code, pcode_t **words, size_t *n_words, mayfail_t mayfail);

// Translates one pcode function. Returns the function_data (a data
// pointer), or an exception pointer when a function defining one of its
// record types failed to translate. Returns 0 with *parked set when the
// calling execution was parked until such a function is translated (*ex is
// the execution to run next, possibly null), and 0 with the error stored
// through mayfail on failure. fp is null for a build without a calling frame.
uintptr_t pcode_build_function_core(frame_t *fp, const code_t *ip, const pcode_t *words, size_t n_words,
				    const module_designator *md, const function_designator *fd, mayfail_t mayfail,
				    bool *parked, struct execution_control **ex);
// A function without frame or designators that loads the operand blobs (full
// blobs, length word included) and applies operator op: compile-time
// evaluation. Returns the function_data, or null with the error in mayfail.
struct data *u_pcode_build_eval_function(pcode_t src_type, pcode_t dst_type, pcode_t op, const pcode_t *blob_1, size_t n_1,
					 const pcode_t *blob_2, size_t n_2, const pcode_t *blob_3, size_t n_3, mayfail_t mayfail);
// Checks a translated function's code against the instruction table and
// its frame before it runs (load/pcode-verify.cpp); stops with "pcode is
// damaged" naming the function and the instruction.
void pcode_verify_function(const struct data *fn);
// The same check, reported: false with the refusal's text in why.
bool pcode_verify_check(const struct data *fn, char *why, size_t why_size);
// Checks every call of the function against its callee, the local
// directory translated (callees[i] for entry i), reachable or not.
void pcode_verify_calls(const struct data *fn, struct data *const *callees);
// The entry of the internal-function callbacks: builds and hands the result
// (the function or an exception) to the waiting thunk.
void *pcode_build_function(frame_t *fp, const code_t *ip, const pcode_t *words, size_t n_words,
			   const module_designator *md, const function_designator *fd);
