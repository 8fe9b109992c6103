// Internal code: 16-bit code words executed by the interpreter.
//
// The numbering below is stored in cache files, so it is a file format: every
// base is generated from the ordered lists in this header and pinned by
// static_asserts and tests. Never reorder or resize an entry.
//
// An opcode is arg_mode * OPCODE_MODE_MULT + base. Arg mode 0, 1 or 2 gives
// 8-, 16- or 32-bit operands. Positions: `ip` and labels count code words;
// jump offsets and return_ip count bytes.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "data/data.h"

/* ---------------------------------------------------------------------- */
/* The lists. Each X-list takes a macro X and trailing arguments that are  */
/* passed to every X, so that the lists can be nested.                     */
/* ---------------------------------------------------------------------- */

// Arg modes; the digit also ends every opcode name.
#define OPCODE_ARG_MODES(X, ...) X(0, __VA_ARGS__) X(1, __VA_ARGS__) X(2, __VA_ARGS__)

// Types of the FIXED and INT blocks: index, name, words of an ldc value, and
// whether the block is one of the two wide ones (int32, int64).
#define OPCODE_INTEGER_TYPES(X, ...) \
	X(0, int8_t, 1, 0, __VA_ARGS__) \
	X(1, int16_t, 1, 0, __VA_ARGS__) \
	X(2, int32_t, 2, 1, __VA_ARGS__) \
	X(3, int64_t, 4, 1, __VA_ARGS__)

// Types of the REAL blocks (the third and fourth columns are unused).
#define OPCODE_REAL_TYPES(X, ...) \
	X(0, real16_t, 0, 0, __VA_ARGS__) \
	X(1, real32_t, 0, 0, __VA_ARGS__) \
	X(2, real64_t, 0, 0, __VA_ARGS__) \
	X(3, real80_t, 0, 0, __VA_ARGS__)

// Binary operations: X(operation, number of bases it occupies). Only the first
// base of an operation is defined; the others are reserved and invalid. The
// `_const` form of the same list follows directly after it.
#define OPCODE_FIXED_BINARY(X, ...) \
	X(add, 1, __VA_ARGS__) X(subtract, 1, __VA_ARGS__) X(multiply, 1, __VA_ARGS__) \
	X(divide, 2, __VA_ARGS__) X(udivide, 2, __VA_ARGS__) \
	X(modulo, 2, __VA_ARGS__) X(umodulo, 2, __VA_ARGS__) \
	X(power, 1, __VA_ARGS__) X(and, 1, __VA_ARGS__) X(or, 1, __VA_ARGS__) X(xor, 1, __VA_ARGS__) \
	X(shl, 1, __VA_ARGS__) X(shr, 1, __VA_ARGS__) X(ushr, 1, __VA_ARGS__) \
	X(rol, 1, __VA_ARGS__) X(ror, 1, __VA_ARGS__) \
	X(bts, 1, __VA_ARGS__) X(btr, 1, __VA_ARGS__) X(btc, 1, __VA_ARGS__) \
	X(equal, 1, __VA_ARGS__) X(not_equal, 1, __VA_ARGS__) \
	X(less, 1, __VA_ARGS__) X(less_equal, 1, __VA_ARGS__) \
	X(greater, 1, __VA_ARGS__) X(greater_equal, 1, __VA_ARGS__) \
	X(uless, 1, __VA_ARGS__) X(uless_equal, 1, __VA_ARGS__) \
	X(ugreater, 1, __VA_ARGS__) X(ugreater_equal, 1, __VA_ARGS__) \
	X(bt, 1, __VA_ARGS__)

#define OPCODE_INT_BINARY(X, ...) \
	X(add, 1, __VA_ARGS__) X(subtract, 1, __VA_ARGS__) X(multiply, 1, __VA_ARGS__) \
	X(divide, 2, __VA_ARGS__) X(modulo, 2, __VA_ARGS__) \
	X(power, 1, __VA_ARGS__) X(and, 1, __VA_ARGS__) X(or, 1, __VA_ARGS__) X(xor, 1, __VA_ARGS__) \
	X(shl, 1, __VA_ARGS__) X(shr, 1, __VA_ARGS__) \
	X(bts, 1, __VA_ARGS__) X(btr, 1, __VA_ARGS__) X(btc, 1, __VA_ARGS__) \
	X(equal, 1, __VA_ARGS__) X(not_equal, 1, __VA_ARGS__) \
	X(less, 1, __VA_ARGS__) X(less_equal, 1, __VA_ARGS__) \
	X(greater, 1, __VA_ARGS__) X(greater_equal, 1, __VA_ARGS__) \
	X(bt, 1, __VA_ARGS__)

#define OPCODE_REAL_BINARY(X, ...) \
	X(add, 3, __VA_ARGS__) X(subtract, 3, __VA_ARGS__) X(multiply, 3, __VA_ARGS__) \
	X(divide, 3, __VA_ARGS__) X(modulo, 1, __VA_ARGS__) X(power, 1, __VA_ARGS__) \
	X(ldexp, 1, __VA_ARGS__) X(atan2, 1, __VA_ARGS__) \
	X(equal, 3, __VA_ARGS__) X(not_equal, 3, __VA_ARGS__) \
	X(less, 3, __VA_ARGS__) X(less_equal, 3, __VA_ARGS__) \
	X(greater, 3, __VA_ARGS__) X(greater_equal, 3, __VA_ARGS__)

// The rest of a block, after the binary and `_const` operations:
// X(name prefix, operation, bases occupied, availability, shape).
// Availability ALL: every block; WIDE: the int32 and int64 blocks only.
#define OPCODE_FIXED_REST(X, ...) \
	X("FIXED_unary_", not, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", neg, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", bswap, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", bswap_alt1, 1, WIDE, PS, __VA_ARGS__) \
	X("FIXED_unary_", brev, 2, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", bsf, 2, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", bsr, 2, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", popcnt, 2, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", to_int, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", uto_int, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", from_int, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_unary_", ufrom_int, 1, ALL, PS, __VA_ARGS__) \
	X("FIXED_", move, 1, ALL, P, __VA_ARGS__) \
	X("FIXED_", copy, 1, ALL, P, __VA_ARGS__) \
	X("fixed_", ldc, 1, ALL, LDC, __VA_ARGS__) \
	X("fixed_", ldc16, 1, WIDE, LDC16, __VA_ARGS__) \
	X("FIXED_", select_const, 1, ALL, PP, __VA_ARGS__)

#define OPCODE_INT_REST(X, ...) \
	X("int_binary_", not, 1, ALL, PS, __VA_ARGS__) \
	X("int_binary_", neg, 1, ALL, PS, __VA_ARGS__) \
	X("int_binary_", bsf, 1, ALL, PS, __VA_ARGS__) \
	X("int_binary_", bsr, 1, ALL, PS, __VA_ARGS__) \
	X("int_binary_", popcnt, 2, ALL, PS, __VA_ARGS__) \
	X("INT_unary_", to_int, 1, ALL, PS, __VA_ARGS__) \
	X("INT_unary_", from_int, 1, ALL, PS, __VA_ARGS__) \
	X("INT_", move, 1, ALL, P, __VA_ARGS__) \
	X("INT_", copy, 1, ALL, P, __VA_ARGS__) \
	X("int_", ldc, 1, ALL, LDC, __VA_ARGS__) \
	X("int_", ldc16, 1, ALL, LDC16, __VA_ARGS__) \
	X("INT_", select_const, 1, ALL, PP, __VA_ARGS__)

#define OPCODE_REAL_REST(X, ...) \
	X("REAL_unary_", neg, 3, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", sqrt, 4, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", cbrt, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", sin, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", cos, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", tan, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", asin, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", acos, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", atan, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", sinh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", cosh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", tanh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", asinh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", acosh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", atanh, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", exp2, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", exp, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", exp10, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", log2, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", log, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", log10, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", round, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", floor, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", ceil, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", trunc, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", fract, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", mantissa, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", exponent, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", next_number, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", prev_number, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", to_int, 3, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", from_int, 3, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", to_real16_t, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", to_real32_t, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", to_real64_t, 1, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", to_real80_t, 2, ALL, PS, __VA_ARGS__) \
	X("REAL_unary_", is_exception, 3, ALL, PS, __VA_ARGS__) \
	X("REAL_binary_", fma, 2, ALL, PPS, __VA_ARGS__) \
	X("REAL_binary_", fms, 2, ALL, PPS, __VA_ARGS__) \
	X("REAL_binary_", fnma, 2, ALL, PPS, __VA_ARGS__) \
	X("REAL_binary_", fnms, 2, ALL, PPS, __VA_ARGS__) \
	X("REAL_", move, 1, ALL, P, __VA_ARGS__) \
	X("REAL_", copy, 1, ALL, P, __VA_ARGS__) \
	X("real_", ldc, 1, ALL, P, __VA_ARGS__) \
	X("REAL_", cmp_select_equal, 1, ALL, PPS, __VA_ARGS__) \
	X("REAL_", cmp_select_less, 1, ALL, PPS, __VA_ARGS__)

// BOOL: one base per operation, no types. X(name prefix, operation, shape).
#define OPCODE_BOOL_OPS(X, ...) \
	X("bool_binary_", and, PP, __VA_ARGS__) \
	X("bool_binary_", or, PP, __VA_ARGS__) \
	X("bool_binary_", equal, PP, __VA_ARGS__) \
	X("bool_binary_", not_equal, PP, __VA_ARGS__) \
	X("bool_binary_", less, PP, __VA_ARGS__) \
	X("bool_binary_", less_equal, PP, __VA_ARGS__) \
	X("bool_binary_", greater, PP, __VA_ARGS__) \
	X("bool_binary_", greater_equal, PP, __VA_ARGS__) \
	X("bool_unary_", not, PS, __VA_ARGS__) \
	X("bool_", move, P, __VA_ARGS__) \
	X("bool_", copy, P, __VA_ARGS__)

// The other operations, one base each: X(name, shape, arg modes).
// Modes ANY: all three; M2: arg mode 2 only. CHECKPOINT and ESCAPE_NONFLAT
// are never written in arg mode 0, but their mode-0 numbers are defined.
#define OPCODE_EXTRA_OPS(X, ...) \
	X(INT_LDC_LONG, V_S4, ANY, __VA_ARGS__) \
	X(IS_EXCEPTION, PS, ANY, __VA_ARGS__) \
	X(EXCEPTION_CLASS, PS, ANY, __VA_ARGS__) \
	X(EXCEPTION_TYPE, PS, ANY, __VA_ARGS__) \
	X(EXCEPTION_AUX, PS, ANY, __VA_ARGS__) \
	X(SYSTEM_PROPERTY, PS, ANY, __VA_ARGS__) \
	X(FLAT_MOVE, P, ANY, __VA_ARGS__) \
	X(FLAT_COPY, P, ANY, __VA_ARGS__) \
	X(REF_MOVE, P, ANY, __VA_ARGS__) \
	X(REF_MOVE_CLEAR, P, ANY, __VA_ARGS__) \
	X(REF_COPY, P, ANY, __VA_ARGS__) \
	X(BOX_MOVE_CLEAR, P, ANY, __VA_ARGS__) \
	X(BOX_COPY, P, ANY, __VA_ARGS__) \
	X(TAKE_BORROWED, S, ANY, __VA_ARGS__) \
	X(DEREFERENCE, S, ANY, __VA_ARGS__) \
	X(DEREFERENCE_CLEAR, S, ANY, __VA_ARGS__) \
	X(SELECT_FLAT, PP, ANY, __VA_ARGS__) \
	X(SELECT_PTR, PPS, ANY, __VA_ARGS__) \
	X(EVAL, S, ANY, __VA_ARGS__) \
	X(ESCAPE_NONFLAT, V_S, ANY, __VA_ARGS__) \
	X(READ_CLOCK, S, ANY, __VA_ARGS__) \
	X(CHECKPOINT, V_S4, ANY, __VA_ARGS__) \
	X(JMP, U32, M2, __VA_ARGS__) \
	X(JMP_BACK_16, U16, M2, __VA_ARGS__) \
	X(JMP_FALSE, JF, ANY, __VA_ARGS__) \
	X(LABEL, OP, M2, __VA_ARGS__) \
	X(LABEL_UNREACHABLE, OP, M2, __VA_ARGS__) \
	X(LABEL_1ENTRY, OP, M2, __VA_ARGS__) \
	X(LOAD_FN, V_PS, ANY, __VA_ARGS__) \
	X(CURRY, V_PP, ANY, __VA_ARGS__) \
	X(CALL, V_PS, ANY, __VA_ARGS__) \
	X(CALL_STRICT, V_PS, ANY, __VA_ARGS__) \
	X(CALL_SPARK, V_PS, ANY, __VA_ARGS__) \
	X(CALL_WEAKSPARK, V_PS, ANY, __VA_ARGS__) \
	X(CALL_LAZY, V_PS, ANY, __VA_ARGS__) \
	X(CALL_CACHE, V_PS, ANY, __VA_ARGS__) \
	X(CALL_SAVE, V_PS, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_STRICT, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_SPARK, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_WEAKSPARK, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_LAZY, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_CACHE, V_PP, ANY, __VA_ARGS__) \
	X(CALL_INDIRECT_SAVE, V_PP, ANY, __VA_ARGS__) \
	X(RETURN, V, ANY, __VA_ARGS__) \
	X(STRUCTURED, V_P, ANY, __VA_ARGS__) \
	X(RECORD_CREATE, V_P, ANY, __VA_ARGS__) \
	X(RECORD_LOAD, PP, ANY, __VA_ARGS__) \
	X(OPTION_CREATE_EMPTY_FLAT, P, ANY, __VA_ARGS__) \
	X(OPTION_CREATE_EMPTY, P, ANY, __VA_ARGS__) \
	X(OPTION_CREATE, PP, ANY, __VA_ARGS__) \
	X(OPTION_LOAD, PP, ANY, __VA_ARGS__) \
	X(OPTION_TEST_FLAT, PS, ANY, __VA_ARGS__) \
	X(OPTION_TEST, PS, ANY, __VA_ARGS__) \
	X(OPTION_ORD_FLAT, P, ANY, __VA_ARGS__) \
	X(OPTION_ORD, P, ANY, __VA_ARGS__) \
	X(ARRAY_CREATE, V_P, ANY, __VA_ARGS__) \
	X(ARRAY_CREATE_EMPTY_FLAT, P, ANY, __VA_ARGS__) \
	X(ARRAY_CREATE_EMPTY, S, ANY, __VA_ARGS__) \
	X(ARRAY_FILL, PP, ANY, __VA_ARGS__) \
	X(ARRAY_STRING, V_P, ANY, __VA_ARGS__) \
	X(ARRAY_UNICODE, V_P, ANY, __VA_ARGS__) \
	X(ARRAY_LOAD, PP, ANY, __VA_ARGS__) \
	X(ARRAY_LEN, PS, ANY, __VA_ARGS__) \
	X(ARRAY_LEN_GREATER_THAN, PP, ANY, __VA_ARGS__) \
	X(ARRAY_SUB, PPS, ANY, __VA_ARGS__) \
	X(ARRAY_SKIP, PP, ANY, __VA_ARGS__) \
	X(ARRAY_APPEND, PP, ANY, __VA_ARGS__) \
	X(ARRAY_APPEND_ONE_FLAT, PP, ANY, __VA_ARGS__) \
	X(ARRAY_APPEND_ONE, PP, ANY, __VA_ARGS__) \
	X(ARRAY_FLATTEN, PS, ANY, __VA_ARGS__) \
	X(ARRAY_IS_FINITE, P, ANY, __VA_ARGS__) \
	X(IO, V_4, M2, __VA_ARGS__) \
	X(OFFLOAD_PREPARE, V_12, M2, __VA_ARGS__) \
	X(INTERNAL_FUNCTION, OP, M2, __VA_ARGS__) \
	X(EXIT_THREAD, U32, M2, __VA_ARGS__) \
	X(UNREACHABLE, OP, M2, __VA_ARGS__)

/* ---------------------------------------------------------------------- */
/* Numbers generated from the lists.                                       */
/* ---------------------------------------------------------------------- */

// An operation occupying w bases: its own enumerator and one for its last base,
// so that the next operation continues after it.
#define OPCODE_ENUM_BIN_(family, op, w, ...) \
	OPCODE_##family##_OP_##op, OPCODE_##family##_OP_##op##_last_ = OPCODE_##family##_OP_##op + (w) - 1,
#define OPCODE_ENUM_CONST_(family, op, w, ...) \
	OPCODE_##family##_OP_C_##op = OPCODE_##family##_OP_C + OPCODE_##family##_OP_##op,
#define OPCODE_ENUM_REST_(family, prefix, op, w, avail, shape, ...) \
	OPCODE_##family##_OP_##op, OPCODE_##family##_OP_##op##_last_ = OPCODE_##family##_OP_##op + (w) - 1,

#define OPCODE_ENUM_FIXED_BIN_(op, w, ...) OPCODE_ENUM_BIN_(FIXED, op, w)
#define OPCODE_ENUM_FIXED_CONST_(op, w, ...) OPCODE_ENUM_CONST_(FIXED, op, w)
#define OPCODE_ENUM_FIXED_REST_(prefix, op, w, avail, shape, ...) OPCODE_ENUM_REST_(FIXED, prefix, op, w, avail, shape)
#define OPCODE_ENUM_INT_BIN_(op, w, ...) OPCODE_ENUM_BIN_(INT, op, w)
#define OPCODE_ENUM_INT_CONST_(op, w, ...) OPCODE_ENUM_CONST_(INT, op, w)
#define OPCODE_ENUM_INT_REST_(prefix, op, w, avail, shape, ...) OPCODE_ENUM_REST_(INT, prefix, op, w, avail, shape)
#define OPCODE_ENUM_REAL_BIN_(op, w, ...) OPCODE_ENUM_BIN_(REAL, op, w)
#define OPCODE_ENUM_REAL_CONST_(op, w, ...) OPCODE_ENUM_CONST_(REAL, op, w)
#define OPCODE_ENUM_REAL_REST_(prefix, op, w, avail, shape, ...) OPCODE_ENUM_REST_(REAL, prefix, op, w, avail, shape)

// Offsets inside a FIXED block: OPCODE_FIXED_OP_<op>, OPCODE_FIXED_OP_C_<op>.
enum : unsigned {
	OPCODE_FIXED_BINARY(OPCODE_ENUM_FIXED_BIN_)
	OPCODE_FIXED_OP_C,
	OPCODE_FIXED_BINARY(OPCODE_ENUM_FIXED_CONST_)
	OPCODE_FIXED_OP_C_last_ = 2 * OPCODE_FIXED_OP_C - 1,
	OPCODE_FIXED_REST(OPCODE_ENUM_FIXED_REST_)
	OPCODE_FIXED_TYPE_MULT,
};

// Offsets inside an INT block.
enum : unsigned {
	OPCODE_INT_BINARY(OPCODE_ENUM_INT_BIN_)
	OPCODE_INT_OP_C,
	OPCODE_INT_BINARY(OPCODE_ENUM_INT_CONST_)
	OPCODE_INT_OP_C_last_ = 2 * OPCODE_INT_OP_C - 1,
	OPCODE_INT_REST(OPCODE_ENUM_INT_REST_)
	OPCODE_INT_TYPE_MULT,
};

// Offsets inside a REAL block.
enum : unsigned {
	OPCODE_REAL_BINARY(OPCODE_ENUM_REAL_BIN_)
	OPCODE_REAL_OP_C,
	OPCODE_REAL_BINARY(OPCODE_ENUM_REAL_CONST_)
	OPCODE_REAL_OP_C_last_ = 2 * OPCODE_REAL_OP_C - 1,
	OPCODE_REAL_REST(OPCODE_ENUM_REAL_REST_)
	OPCODE_REAL_TYPE_MULT,
};

// Offsets of the BOOL operations from OPCODE_BOOL_OP.
#define OPCODE_ENUM_BOOL_(prefix, op, shape, ...) OPCODE_BOOL_OP_##op,
enum : unsigned {
	OPCODE_BOOL_OPS(OPCODE_ENUM_BOOL_)
	OPCODE_BOOL_N,
};

// Indexes of the other operations from OPCODE_EXTRA.
#define OPCODE_ENUM_EXTRA_INDEX_(name, shape, modes, ...) OPCODE_EXTRA_INDEX_##name,
enum : unsigned {
	OPCODE_EXTRA_OPS(OPCODE_ENUM_EXTRA_INDEX_)
	OPCODE_EXTRA_N,
};

#define OPCODE_COUNT_TYPE_(...) +1
constexpr unsigned OPCODE_MODE_MULT = 0x800;
constexpr unsigned OPCODE_N_MODES = 3;
// Types per FIXED, INT and REAL family.
constexpr unsigned OPCODE_N_TYPES = 0 OPCODE_INTEGER_TYPES(OPCODE_COUNT_TYPE_);
static_assert(OPCODE_N_TYPES == 0 OPCODE_REAL_TYPES(OPCODE_COUNT_TYPE_));
// Family bases.
constexpr unsigned OPCODE_FIXED_OP = 0;
constexpr unsigned OPCODE_INT_OP = OPCODE_FIXED_OP + OPCODE_N_TYPES * OPCODE_FIXED_TYPE_MULT;
constexpr unsigned OPCODE_REAL_OP = OPCODE_INT_OP + OPCODE_N_TYPES * OPCODE_INT_TYPE_MULT;
constexpr unsigned OPCODE_BOOL_OP = OPCODE_REAL_OP + OPCODE_N_TYPES * OPCODE_REAL_TYPE_MULT;
constexpr unsigned OPCODE_EXTRA = OPCODE_BOOL_OP + OPCODE_BOOL_N;
// Number of bases; the last valid opcode is (OPCODE_N_MODES - 1) * OPCODE_MODE_MULT + OPCODE_N_BASES - 1.
constexpr unsigned OPCODE_N_BASES = OPCODE_EXTRA + OPCODE_EXTRA_N;
// Size of a table indexed by any valid opcode word.
constexpr unsigned OPCODE_TABLE_SIZE = (OPCODE_N_MODES - 1) * OPCODE_MODE_MULT + OPCODE_N_BASES;

// The bases of the other operations: OPCODE_CALL, OPCODE_RETURN, ...
#define OPCODE_ENUM_EXTRA_(name, shape, modes, ...) \
	constexpr unsigned OPCODE_##name = OPCODE_EXTRA + OPCODE_EXTRA_INDEX_##name;
OPCODE_EXTRA_OPS(OPCODE_ENUM_EXTRA_)

// The file format, pinned.
static_assert(OPCODE_FIXED_OP_C == 0x22 && OPCODE_FIXED_OP_not == 0x44 && OPCODE_FIXED_TYPE_MULT == 0x59);
static_assert(OPCODE_INT_OP_C == 0x17 && OPCODE_INT_OP_not == 0x2e && OPCODE_INT_TYPE_MULT == 0x3b);
static_assert(OPCODE_REAL_OP_C == 0x22 && OPCODE_REAL_OP_neg == 0x44 && OPCODE_REAL_TYPE_MULT == 0x82);
static_assert(OPCODE_INT_OP == 0x164 && OPCODE_REAL_OP == 0x250 && OPCODE_BOOL_OP == 0x458 && OPCODE_EXTRA == 0x463);
static_assert(OPCODE_UNREACHABLE == 0x4af && OPCODE_N_BASES == 0x4b0 && OPCODE_TABLE_SIZE == 0x14b0);

// Arg mode of an opcode word.
static inline unsigned opcode_arg_mode(unsigned opcode) { return opcode / OPCODE_MODE_MULT; }

/* ---------------------------------------------------------------------- */
/* Instruction shapes (fixed part of the layout).                          */
/* ---------------------------------------------------------------------- */

// The fixed part of an instruction: the opcode word, `singles` single
// operands [x], `pairs` operand pairs (x, y) and `extra_bytes` of fields whose
// width is the same in every arg mode. `variable`: more follows, its length
// given by the operands (or, for RETURN, by the function).
struct opcode_shape {
	uint8_t singles;
	uint8_t pairs;
	uint8_t extra_bytes;
	uint8_t variable;
};

#define OPCODE_SHAPE_OP(ldc_words) {0, 0, 0, 0}
#define OPCODE_SHAPE_S(ldc_words) {1, 0, 0, 0}
#define OPCODE_SHAPE_P(ldc_words) {0, 1, 0, 0}
#define OPCODE_SHAPE_PS(ldc_words) {1, 1, 0, 0}
#define OPCODE_SHAPE_PP(ldc_words) {0, 2, 0, 0}
#define OPCODE_SHAPE_PPS(ldc_words) {1, 2, 0, 0}
#define OPCODE_SHAPE_LDC(ldc_words) {1, 0, 2 * (ldc_words), 0}	/* op [dst] value */
#define OPCODE_SHAPE_LDC16(ldc_words) {1, 0, 2, 0}		/* op [dst] s16 */
#define OPCODE_SHAPE_U16(ldc_words) {0, 0, 2, 0}		/* op u16 */
#define OPCODE_SHAPE_U32(ldc_words) {0, 0, 4, 0}		/* op u32 / s32 */
#define OPCODE_SHAPE_JF(ldc_words) {1, 0, 8, 0}			/* op [cond] s32 s32 */
#define OPCODE_SHAPE_V(ldc_words) {0, 0, 0, 1}
#define OPCODE_SHAPE_V_S(ldc_words) {1, 0, 0, 1}
#define OPCODE_SHAPE_V_S4(ldc_words) {1, 0, 4, 1}
#define OPCODE_SHAPE_V_P(ldc_words) {0, 1, 0, 1}
#define OPCODE_SHAPE_V_PS(ldc_words) {1, 1, 0, 1}
#define OPCODE_SHAPE_V_PP(ldc_words) {0, 2, 0, 1}
#define OPCODE_SHAPE_V_4(ldc_words) {0, 0, 4, 1}
#define OPCODE_SHAPE_V_12(ldc_words) {0, 0, 12, 1}

// Bytes of a single operand and of an operand pair in each arg mode.
static constexpr unsigned opcode_single_bytes(unsigned mode) { return mode == 2 ? 4 : 2; }
static constexpr unsigned opcode_pair_bytes(unsigned mode) { return mode == 0 ? 2 : mode == 1 ? 4 : 8; }

// Length in bytes of the fixed part of an instruction of this shape.
static constexpr unsigned opcode_shape_bytes(opcode_shape s, unsigned mode)
{
	return 2 + s.singles * opcode_single_bytes(mode) + s.pairs * opcode_pair_bytes(mode) + s.extra_bytes;
}

/* ---------------------------------------------------------------------- */
/* Every defined opcode.                                                   */
/* ---------------------------------------------------------------------- */

// OPCODE_ALL_ROWS(R) expands to R(opcode, "name", shape) for each of the
// defined opcodes, arg mode by arg mode, in ascending order within a mode.
#define OPCODE_ALL_ROWS(R) OPCODE_ARG_MODES(OPCODE_ROWS_MODE_, R)

#define OPCODE_ROWS_MODE_(m, R) \
	OPCODE_INTEGER_TYPES(OPCODE_ROWS_FIXED_, m, R) \
	OPCODE_INTEGER_TYPES(OPCODE_ROWS_INT_, m, R) \
	OPCODE_REAL_TYPES(OPCODE_ROWS_REAL_, m, R) \
	OPCODE_BOOL_OPS(OPCODE_ROW_BOOL_, m, R) \
	OPCODE_EXTRA_OPS(OPCODE_ROW_EXTRA_, m, R)

// Emit or drop a row by availability and block width, or by arg mode.
#define OPCODE_IF_ALL_0(...) __VA_ARGS__
#define OPCODE_IF_ALL_1(...) __VA_ARGS__
#define OPCODE_IF_WIDE_0(...)
#define OPCODE_IF_WIDE_1(...) __VA_ARGS__
#define OPCODE_IF_ANY_0(...) __VA_ARGS__
#define OPCODE_IF_ANY_1(...) __VA_ARGS__
#define OPCODE_IF_ANY_2(...) __VA_ARGS__
#define OPCODE_IF_M2_0(...)
#define OPCODE_IF_M2_1(...)
#define OPCODE_IF_M2_2(...) __VA_ARGS__
#define OPCODE_IF_(avail, sel) OPCODE_IF_##avail##_##sel

#define OPCODE_ROWS_FIXED_(t, type, words, wide, m, R) \
	OPCODE_FIXED_BINARY(OPCODE_ROW_BIN_, FIXED, "FIXED_binary_", t, type, m, R) \
	OPCODE_FIXED_BINARY(OPCODE_ROW_CONST_, FIXED, "FIXED_binary_const_", t, type, m, R) \
	OPCODE_FIXED_REST(OPCODE_ROW_REST_, FIXED, t, type, words, wide, m, R)
#define OPCODE_ROWS_INT_(t, type, words, wide, m, R) \
	OPCODE_INT_BINARY(OPCODE_ROW_BIN_, INT, "int_binary_", t, type, m, R) \
	OPCODE_INT_BINARY(OPCODE_ROW_CONST_, INT, "int_binary_const_", t, type, m, R) \
	OPCODE_INT_REST(OPCODE_ROW_REST_, INT, t, type, words, 1, m, R)
#define OPCODE_ROWS_REAL_(t, type, words, wide, m, R) \
	OPCODE_REAL_BINARY(OPCODE_ROW_BIN_, REAL, "REAL_binary_", t, type, m, R) \
	OPCODE_REAL_BINARY(OPCODE_ROW_CONST_, REAL, "REAL_binary_const_", t, type, m, R) \
	OPCODE_REAL_REST(OPCODE_ROW_REST_, REAL, t, type, words, 1, m, R)

#define OPCODE_ROW_BIN_(op, w, family, prefix, t, type, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_PP(0))
#define OPCODE_ROW_CONST_(op, w, family, prefix, t, type, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_C_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_PP(0))
#define OPCODE_ROW_REST_(prefix, op, w, avail, shape, family, t, type, words, wide, m, R) \
	OPCODE_IF_(avail, wide)(R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_##shape(words)))
#define OPCODE_ROW_BOOL_(prefix, op, shape, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_BOOL_OP + OPCODE_BOOL_OP_##op, prefix #op "_" #m, OPCODE_SHAPE_##shape(0))
#define OPCODE_ROW_EXTRA_(name, shape, modes, m, R) \
	OPCODE_IF_(modes, m)(R((m) * OPCODE_MODE_MULT + OPCODE_##name, "OPCODE_" #name #m, OPCODE_SHAPE_##shape(0)))

#define OPCODE_COUNT_ROW_(opcode, name, shape) +1
constexpr unsigned OPCODE_N_DEFINED = 0 OPCODE_ALL_ROWS(OPCODE_COUNT_ROW_);
static_assert(OPCODE_N_DEFINED == 2692);

/* ---------------------------------------------------------------------- */
/* Operand encoding.                                                       */
/* ---------------------------------------------------------------------- */

// Reading operands of an instruction in arg mode M. A pair in mode 0 packs x
// in the low byte and y in the high byte; a 32-bit field is two words, low
// half first.
template <unsigned M>
struct code_arg {
	static_assert(M < OPCODE_N_MODES);
	static constexpr unsigned mode = M;
	static constexpr unsigned single_words = M == 2 ? 2 : 1;
	static constexpr unsigned pair_words = M == 0 ? 1 : M == 1 ? 2 : 4;

	static inline uint32_t single(const uint16_t *p)
	{
		if constexpr (M == 2)
			return p[0] | (uint32_t)p[1] << 16;
		else
			return p[0];
	}
	// Mode 0 packs a pair in one word, low byte first: its halves are
	// loaded as bytes (a 16-bit shift is dear under an emulator).
	static inline uint32_t pair_x(const uint16_t *p)
	{
		if constexpr (M == 0)
			return ((const uint8_t *)p)[0];
		else if constexpr (M == 1)
			return p[0];
		else
			return p[0] | (uint32_t)p[1] << 16;
	}
	static inline uint32_t pair_y(const uint16_t *p)
	{
		if constexpr (M == 0)
			return ((const uint8_t *)p)[1];
		else if constexpr (M == 1)
			return p[1];
		else
			return p[2] | (uint32_t)p[3] << 16;
	}
	// A `_const` operand: zero-extended in arg modes 0 and 1, signed in mode 2.
	static inline int32_t constant(uint32_t v)
	{
		return (int32_t)v;
	}
};

static inline uint32_t code_get_u32(const uint16_t *p) { return p[0] | (uint32_t)p[1] << 16; }
static inline int32_t code_get_s32(const uint16_t *p) { return (int32_t)code_get_u32(p); }

// Argument flags of calls.
#define ARG_FLAG_FREE	2	/* the argument's variable dies here */
#define ARG_FLAG_BORROW	4	/* only without FREE: the callee may borrow */
#define ARG_FLAG_MOVE	8	/* only with FREE: the value may be moved */

// Result entry of a call: u32 slot, u16 flat flag, in every arg mode.
#define CALL_RESULT_ENTRY_WORDS	3

// Return values: flag 2 moves the value out of the slot.
#define RETURN_FLAG_MOVE	2

// Checkpoint numbers: from 32 in steps of 4; entry index = (number - 32) / 4.
#define CHECKPOINT_FIRST	32
#define CHECKPOINT_STEP		4

// STRUCTURED steps: kind in the low 4 bits, then flags.
#define STRUCTURED_RECORD	1
#define STRUCTURED_OPTION	2
#define STRUCTURED_ARRAY	3
#define STRUCTURED_KIND_MASK	0x0f
#define STRUCTURED_FLAG_MOVED	0x10
#define STRUCTURED_FLAG_LAST	0x20

// Longest backward distance of OPCODE_JMP_BACK_16, in bytes.
#define JMP_BACK_16_MAX		0xffff

// Widen *mode so that value fits an operand. A value of 2^32 or more cannot be
// encoded: an allocation-size-overflow error through mayfail (false), or an
// internal error when mayfail is null.
bool adjust_arg_mode(uint8_t *mode, uint64_t value, mayfail_t mayfail);

// Runs internal code on this thread from code word ip_index of the frame's
// function, switching between executions, until there is nothing more to run
// here (the execution ended or waits, or the scheduler took over at a tick).
void u_run(frame_s *fp, uint32_t ip_index);

/* ---------------------------------------------------------------------- */
/* For the files that hold the instruction handlers.                       */
/* ---------------------------------------------------------------------- */

#include "exec/task.h"
#include "exec/upcall.h"

// State of one activation of u_run; it lives on u_run's stack, so u_run may
// be entered again on the same thread.
struct ipret_regs {
	frame_s *fp;
	uint32_t tick;	// the tick stamp when this execution was entered
};

// A handler executes the instruction at ip and returns the next ip, or
// nullptr to leave u_run. It may replace regs->fp (calls, returns, switches).
typedef const code_t *(*ipret_handler)(ipret_regs *regs, const code_t *ip);

// The tick thread adds to the stamp without a lock.
static inline uint32_t ipret_tick_snapshot(void)
{
	return __atomic_load_n(&u_cg_upcall_vector[0], __ATOMIC_RELAXED);
}

static inline const code_t *ipret_function_code(frame_s *fp)
{
	return da(frame_get_function(fp), function)->code;
}

// Whether the call that entered frame fp delivers a real value into its
// caller's slots.
bool u_ipret_call_returns_real(frame_s *fp);

// Whether a spark whose callee's frame is fp offers its caller's continuation
// to the scheduler at once: when another worker could take work. While none
// could, the callee runs as a call and the next tick or waiting-list walk
// splits its frame off; but a real result must pass through the spark's
// thunk, which makes a NaN the exception "Floating-point NaN" (a return to
// the caller would hand the NaN itself on), so such a spark is split at once
// whatever the workers do. A synchronous run has no scheduler to offer it to.
static inline bool ipret_spark_splits_now(frame_s *fp)
{
	return (!u_task_spark_may_stay() || u_ipret_call_returns_real(fp)) && frame_execution_control(fp);
}

// Continue with another execution, or leave when there is none.
static inline const code_t *ipret_switch(ipret_regs *regs, struct execution_control *ex)
{
	if (!ex)
		return nullptr;
	regs->fp = ex->current_frame;
	regs->tick = ipret_tick_snapshot();
	return ipret_function_code(regs->fp) + ex->current_ip;
}

// The result dispatch most data instructions share after a slow path:
// done → past the instruction (len code words), retry → the same
// instruction, anything else → switch (0 leaves).
static inline const code_t *ipret_after_slow_path(ipret_regs *regs, const code_t *ip, void *r, unsigned len)
{
	if (__builtin_expect(r == POINTER_FOLLOW_THUNK_GO, 1))
		return ip + len;
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return ip;
	return ipret_switch(regs, (struct execution_control *)r);
}

// Park: a follow queued the execution on a thunk (r: 0 or the execution that
// evaluates it). The execution is parked at the instruction ip, which runs
// again from its start when the execution is woken; meanwhile this thread
// switches to r (0 leaves).
void ipret_wait(frame_s *fp, const code_t *ip);
static inline const code_t *ipret_park(ipret_regs *regs, const code_t *ip, void *r)
{
	ipret_wait(regs->fp, ip);
	return ipret_switch(regs, (struct execution_control *)r);
}

// Reads an array index from slot `slot` of fp_slot: 3 with the index in *idx
// (a long one must be freed), 2 with a new reference to an exception in *exc
// (a negative number is "Negative index" unless `negative` is given, which is
// then set instead), or a wait result after parking the execution at ip.
void *u_ipret_get_index(frame_s *fp, const code_t *ip, frame_s *fp_slot, uint32_t slot, bool *negative, array_index *idx, pointer_t *exc, const char *position);

// Each handler file gives the handlers of its instructions in a table by
// opcode word, null where it has none (no opcode word has handlers in two
// files); u_run merges the tables and fills entries nobody handles with "not
// built yet", undefined opcodes with an invalid opcode. A handler file
// defines, in its anonymous namespace,
//	template <unsigned OP> constexpr ipret_handler ipret_pick();
// giving its handler for opcode OP or nullptr, and defines its table with
// IPRET_HANDLERS(name). The compiler builds the table: start-up runs
// no code per opcode to fill it.
typedef std::array<ipret_handler, OPCODE_TABLE_SIZE> ipret_handler_table;
#define IPRET_HANDLERS_ROW_(opcode, name, shape) ipret_handlers_[(opcode)] = ipret_pick<(opcode)>();
#define IPRET_HANDLERS(table) \
	constinit const ipret_handler_table table = [] { \
		ipret_handler_table ipret_handlers_{}; \
		OPCODE_ALL_ROWS(IPRET_HANDLERS_ROW_) \
		return ipret_handlers_; \
	}()

extern const ipret_handler_table ipret_control_handlers;	// checkpoints, jumps, moves, selects, exceptions
extern const ipret_handler_table ipret_call_handlers;	// function references, calls, returns
extern const ipret_handler_table ipret_fixed_handlers;	// FIXED, INT and BOOL families
extern const ipret_handler_table ipret_real_handlers;	// REAL family
extern const ipret_handler_table ipret_array_handlers;	// records, options, structured writes, arrays

// The runtime-built internal functions that lazy operations call (the
// translator's u_pcode_find_* functions): each gives the function's record,
// never null.
struct ipfn_internal_functions {
	struct module_function *(*op_function)(const struct type *src, const struct type *dst, unsigned opcode, unsigned shape);
	struct module_function *(*is_exception)(void);
	struct module_function *(*get_exception)(unsigned k);
	struct module_function *(*array_load)(void);
	struct module_function *(*array_len)(unsigned partial);
	struct module_function *(*array_len_greater_than)(void);
	struct module_function *(*array_sub)(void);
	struct module_function *(*array_skip)(void);
	struct module_function *(*array_append)(void);
	struct module_function *(*option_ord)(void);
	struct module_function *(*record_option_load)(uint8_t operation, uint32_t index);
};

// What exec (the interpreter, its slow paths and the scheduler) calls in the
// layers above it, filled once at start-up (base/vesk_hooks.h).
struct exec_hooks {
	// Instructions whose work lies above the interpreter: OPCODE_IO and
	// OPCODE_OFFLOAD_PREPARE (the I/O operations), OPCODE_INTERNAL_FUNCTION
	// (the loader).
	void *(*io)(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params);
	void *(*offload)(frame_s *fp, const code_t *ip);
	void *(*call_internal)(frame_s *fp, const code_t *ip);
	// The loader's evaluations of a function from native code: an execution
	// control, and its start with a value to evaluate and a completion
	// callback.
	struct execution_control *(*evaluate_prepare)(mayfail_t mayfail);
	void (*evaluate_submit)(struct execution_control *ex, pointer_t value, void (*callback)(void *, pointer_t), void *cookie);
	// The real types with fused multiply-add and with compare-and-select in
	// generated code (none while unset).
	uint32_t (*codegen_fma)(void);
	uint32_t (*codegen_cmp_select)(void);
	// How a worker runs an execution (u_run; tests put a stand-in here).
	void (*run_function)(frame_s *fp, uint32_t ip);
	// Set by the profiler while function profiling is on, else null: the
	// sample at a tick (milliseconds since the calling thread's last
	// sample), and the restart of the calling worker's sample clock when it
	// starts running work.
	int64_t (*profile_sample)(void);
	void (*profile_unblock)(void);
	struct ipfn_internal_functions find;
};
extern struct exec_hooks exec_hooks;

/* ---------------------------------------------------------------------- */
/* Flat operands of the arithmetic handlers.                               */
/* ---------------------------------------------------------------------- */

// A flat value of type T at a slot (an int64 or real spans several slots,
// which are only 4-byte aligned).
template <typename T>
static inline T ipret_slot_get(frame_s *fp, uint32_t slot)
{
	T v;
	__builtin_memcpy(&v, frame_var(fp, slot), sizeof v);
	return v;
}

// Writes exactly the bytes of T; the rest of the slot and its flag byte stay.
template <typename T>
static inline void ipret_slot_put(frame_s *fp, uint32_t slot, T v)
{
	__builtin_memcpy(frame_var(fp, slot), &v, sizeof v);
}

// The 32-bit form in which a `_const` operand is handed to a slow path: the
// constant plus 0xC0000000, so that it is negative and never a slot number.
static inline int32_t ipret_const_marker(int32_t c)
{
	return (int32_t)((uint32_t)c + 0xC0000000u);
}

/* ---------------------------------------------------------------------- */
/* The slow paths of the arithmetic handlers.                              */
/* ---------------------------------------------------------------------- */

// Handlers reach these slow paths through this table, so that tests can put
// recording fakes in their place. Operand slots are slot numbers, -1 for none,
// or a constant marker; each returns a helper result (POINTER_FOLLOW_THUNK_GO,
// _RETRY, _EXIT or the execution_control to continue with).
struct ipret_slow_paths {
	void *(*fixed_operator)(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
	void *(*int_binary_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_binary_op op);
	void *(*int_binary_logical_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_logical_op op);
	void *(*int_unary_operator)(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, mpint_unary_op op);
	void *(*bool_operator)(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags);
	void *(*convert)(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags);
	void *(*select_flat)(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst);
	// REAL compare-and-select: dst = (a op b) ? d : c.
	void *(*cmp_select_flat)(frame_s *fp, const code_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst);
	// Code words of OPCODE_INT_LDC_LONG consumed after its destination operand.
	uint32_t (*int_ldc_long)(frame_s *fp, uint32_t dst, const code_t *n_field);
	// A longint holding v (read unsigned when is_unsigned), or an exception.
	pointer_t (*convert_fixed_to_mpint)(int64_t v, bool is_unsigned);
};
extern ipret_slow_paths ipret_slow;

/* ---------------------------------------------------------------------- */
/* Variable copy and the tick point (slow paths of calls and returns).      */
/* ---------------------------------------------------------------------- */

// Release what a slot owns (flag byte set: drop the reference) and empty it.
static inline void ipret_release_slot(frame_s *fp, uint32_t slot)
{
	if (frame_test_flag(fp, slot)) {
		frame_clear_flag(fp, slot);
		pointer_dereference(*frame_pointer(fp, slot));
	}
	*frame_pointer(fp, slot) = 0;
}

// Copy a slot of one frame into an empty slot of another (or the same) frame:
// flat into flat copies the bytes, flat into a boxed slot boxes the value, a
// pointer is moved (move) or shared with a new reference.
void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move);

// The same, with the common case of calls and returns inline: a flat value
// into a flat slot, copied at a constant size where it can be.
static inline void ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move)
{
	if (!frame_test_flag(src_fp, src_slot)) {
		const struct type *st = da(frame_get_function(src_fp), function)->slot_types[src_slot];
		const struct type *dt = da(frame_get_function(dst_fp), function)->slot_types[dst_slot];
		if (TYPE_TAG_IS_FLAT(st->tag) && TYPE_TAG_IS_FLAT(dt->tag)) {
			unsigned char *d = frame_var(dst_fp, dst_slot);
			const unsigned char *s = frame_var(src_fp, src_slot);
			switch (dt->size) {
			case 4: __builtin_memcpy(d, s, 4); break;
			case 8: __builtin_memcpy(d, s, 8); break;
			case 1: *d = *s; break;
			default: __builtin_memcpy(d, s, dt->size); break;
			}
			return;
		}
	}
	u_ipret_copy_variable(src_fp, src_slot, dst_fp, dst_slot, move);
}
// Flat sizes of a function's slots, for the inline call and return paths:
// the loader allocates one byte per slot after the slot type pointers and
// fills it with the size of a flat slot's value (0: a boxed slot, or a flat
// one of no size, both left to the generic copy). Slot 0 holds flag bytes,
// never a variable, so its type pointer marks that the bytes are there:
// functions built by hand (tests, benchmarks) have no table and take the
// generic paths.
//
// The marker also tells what the inline call has learned of the function
// as a callee (at its first call through the generic path):
//	IPRET_SHAPE_UNKNOWN	not yet called;
//	IPRET_SHAPE_USUAL	one flat 4-byte argument, not borrowed, in slot
//				sizes[0] (below 256, as slot 0 has no size of
//				its own), one result, and a frame whose flag
//				bytes one 16-byte store clears;
//	IPRET_SHAPE_OTHER	anything else.
// The markers lie 8 bytes apart, so one subtraction and mask test for any.
struct alignas(8) ipret_flat_sizes_mark {
	struct type t;
};
enum { IPRET_SHAPE_UNKNOWN, IPRET_SHAPE_USUAL, IPRET_SHAPE_OTHER, IPRET_SHAPE_N };
extern const ipret_flat_sizes_mark ipret_flat_sizes_markers[4];
static_assert(sizeof(ipret_flat_sizes_mark) == 8);
// Zero when the type pointer is one of the markers.
static inline uintptr_t ipret_not_flat_sizes_mark(const struct type *t)
{
	return ((uintptr_t)t - (uintptr_t)&ipret_flat_sizes_markers[0].t) & ~(uintptr_t)(3 * sizeof(ipret_flat_sizes_mark));
}
static inline const struct type *ipret_flat_sizes_mark_of(unsigned shape)
{
	return &ipret_flat_sizes_markers[shape].t;
}
// The table of a function known to have one.
static inline uint8_t *ipret_flat_sizes_table(const struct data_function *f)
{
	return (uint8_t *)(f->slot_types + (f->frame_slots - FRAME_HEADER_SLOTS));
}
static inline const uint8_t *ipret_flat_sizes(const struct data_function *f)
{
	if (__builtin_expect(ipret_not_flat_sizes_mark(__atomic_load_n(&f->slot_types[0], __ATOMIC_RELAXED)) != 0, 0))
		return nullptr;
	return ipret_flat_sizes_table(f);
}
// Learns the callee shape of f, which has the table (see above).
void u_ipret_learn_call_shape(struct data_function *f);
// Bytes to allocate for the slot types of n slots with the table after them.
static inline size_t ipret_slot_types_size(uint32_t n)
{
	return (size_t)n * (sizeof(const struct type *) + 1);
}
// Fills the table of f from its slot types (allocated with
// ipret_slot_types_size, at least one slot); a function without slots, or
// whose slot 0 has a type, gets none.
void u_ipret_fill_flat_sizes(struct data_function *f);
// The slot's value as a pointer with one reference for the caller; a flat
// value is boxed and its slot left alone.
pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move);
// Argument a of a new function reference from a slot. With no reference (its
// allocation failed) a moved slot is only released.
void u_ipret_fill_function_reference_from_slot(struct data *ref, uint32_t a, frame_s *fp, uint32_t slot, bool move);
// The tick point: saves frame and ip into the frame's execution and lets the
// scheduler pick what runs next (0: leave u_run).
struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip);
// Right after a spark call entered its callee, when another worker could
// take work: splits it off and goes on with the caller part (null: leave
// the interpreter).
struct execution_control *u_ipret_spark(frame_s *fp, const code_t *ip);
// For a parked execution (ip a code-word index): split off its callers that
// may run on while it waits and submit them. True while some frame of its
// chain may become splittable at a later tick.
bool u_ipret_break_waiting_chain(frame_s *fp, uint32_t ip);
