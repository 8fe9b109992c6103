// Internal code, the instruction encoding: 16-bit code words that the
// translator writes, the interpreter executes, the code generator compiles
// and the cache stores; and the loads and stores of the flat values in the
// frame slots that operands name. The interpreter's own plumbing is in
// exec/ipret.h and exec/ipret-handler.h.
//
// The numbering below is stored in cache files, so it is a file format: every
// base is generated from the ordered lists in this header and pinned by
// static_asserts and tests. Never reorder or resize an entry.
//
// An opcode is arg_mode * OPCODE_MODE_MULT + base. Arg mode 0, 1 or 2 gives
// 8-, 16- or 32-bit operands. Positions: `ip` and labels count code words;
// jump offsets and return_ip count bytes.
#pragma once

#include <cstdint>

#include "base/error.h"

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
	X(add, 1, t, __VA_ARGS__) X(subtract, 1, t, __VA_ARGS__) X(multiply, 1, t, __VA_ARGS__) \
	X(divide, 2, t, __VA_ARGS__) X(udivide, 2, t, __VA_ARGS__) \
	X(modulo, 2, t, __VA_ARGS__) X(umodulo, 2, t, __VA_ARGS__) \
	X(power, 1, t, __VA_ARGS__) X(and, 1, t, __VA_ARGS__) X(or, 1, t, __VA_ARGS__) X(xor, 1, t, __VA_ARGS__) \
	X(shl, 1, t, __VA_ARGS__) X(shr, 1, t, __VA_ARGS__) X(ushr, 1, t, __VA_ARGS__) \
	X(rol, 1, t, __VA_ARGS__) X(ror, 1, t, __VA_ARGS__) \
	X(bts, 1, t, __VA_ARGS__) X(btr, 1, t, __VA_ARGS__) X(btc, 1, t, __VA_ARGS__) \
	X(equal, 1, b, __VA_ARGS__) X(not_equal, 1, b, __VA_ARGS__) \
	X(less, 1, b, __VA_ARGS__) X(less_equal, 1, b, __VA_ARGS__) \
	X(greater, 1, b, __VA_ARGS__) X(greater_equal, 1, b, __VA_ARGS__) \
	X(uless, 1, b, __VA_ARGS__) X(uless_equal, 1, b, __VA_ARGS__) \
	X(ugreater, 1, b, __VA_ARGS__) X(ugreater_equal, 1, b, __VA_ARGS__) \
	X(bt, 1, b, __VA_ARGS__)

#define OPCODE_INT_BINARY(X, ...) \
	X(add, 1, t, __VA_ARGS__) X(subtract, 1, t, __VA_ARGS__) X(multiply, 1, t, __VA_ARGS__) \
	X(divide, 2, t, __VA_ARGS__) X(modulo, 2, t, __VA_ARGS__) \
	X(power, 1, t, __VA_ARGS__) X(and, 1, t, __VA_ARGS__) X(or, 1, t, __VA_ARGS__) X(xor, 1, t, __VA_ARGS__) \
	X(shl, 1, t, __VA_ARGS__) X(shr, 1, t, __VA_ARGS__) \
	X(bts, 1, t, __VA_ARGS__) X(btr, 1, t, __VA_ARGS__) X(btc, 1, t, __VA_ARGS__) \
	X(equal, 1, b, __VA_ARGS__) X(not_equal, 1, b, __VA_ARGS__) \
	X(less, 1, b, __VA_ARGS__) X(less_equal, 1, b, __VA_ARGS__) \
	X(greater, 1, b, __VA_ARGS__) X(greater_equal, 1, b, __VA_ARGS__) \
	X(bt, 1, b, __VA_ARGS__)

#define OPCODE_REAL_BINARY(X, ...) \
	X(add, 3, t, __VA_ARGS__) X(subtract, 3, t, __VA_ARGS__) X(multiply, 3, t, __VA_ARGS__) \
	X(divide, 3, t, __VA_ARGS__) X(modulo, 1, t, __VA_ARGS__) X(power, 1, t, __VA_ARGS__) \
	X(ldexp, 1, t, __VA_ARGS__) X(atan2, 1, t, __VA_ARGS__) \
	X(equal, 3, b, __VA_ARGS__) X(not_equal, 3, b, __VA_ARGS__) \
	X(less, 3, b, __VA_ARGS__) X(less_equal, 3, b, __VA_ARGS__) \
	X(greater, 3, b, __VA_ARGS__) X(greater_equal, 3, b, __VA_ARGS__)

// Flags word of the operators and of ARRAY_LEN_GREATER_THAN (STRICT alone
// elsewhere: the unary operators, exception tests): wait for
// pending operands instead of building a lazy result; the result feeds only
// the conditional jump that follows (generated code may fuse the two).
#define OP_INSN_FLAG_STRICT	1
#define OP_INSN_FLAG_FUSED	8
#define OP_INSN_FLAGS		(OP_INSN_FLAG_STRICT | OP_INSN_FLAG_FUSED)

// The rest of a block, after the binary and `_const` operations:
// X(name prefix, operation, bases occupied, availability, shape).
// Availability ALL: every block; WIDE: the int32 and int64 blocks only.
#define OPCODE_FIXED_REST(X, ...) \
	X("FIXED_unary_", not, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", neg, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", bswap, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", bswap_alt1, 1, WIDE, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", brev, 2, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", bsf, 2, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", bsr, 2, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", popcnt, 2, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", to_int, 1, ALL, PS, "(Ti)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", uto_int, 1, ALL, PS, "(Ti)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", from_int, 1, ALL, PS, "(It)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_unary_", ufrom_int, 1, ALL, PS, "(It)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("FIXED_", move, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("FIXED_", copy, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("fixed_", ldc, 1, ALL, LDC, "[t]v", 0, __VA_ARGS__) \
	X("fixed_", ldc16, 1, WIDE, LDC16, "[t]h", 0, __VA_ARGS__) \
	X("FIXED_", select_const, 1, ALL, PP, "(Bk)(kt)", 0, __VA_ARGS__)

#define OPCODE_INT_REST(X, ...) \
	X("int_binary_", not, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("int_binary_", neg, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("int_binary_", bsf, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("int_binary_", bsr, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("int_binary_", popcnt, 2, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("INT_unary_", to_int, 1, ALL, PS, "(Ti)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("INT_unary_", from_int, 1, ALL, PS, "(It)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("INT_", move, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("INT_", copy, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("int_", ldc, 1, ALL, LDC, "[t]v", 0, __VA_ARGS__) \
	X("int_", ldc16, 1, ALL, LDC16, "[t]h", 0, __VA_ARGS__) \
	X("INT_", select_const, 1, ALL, PP, "(Bk)(kt)", 0, __VA_ARGS__)

#define OPCODE_REAL_REST(X, ...) \
	X("REAL_unary_", neg, 3, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", sqrt, 4, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", cbrt, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", sin, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", cos, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", tan, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", asin, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", acos, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", atan, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", sinh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", cosh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", tanh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", asinh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", acosh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", atanh, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", exp2, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", exp, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", exp10, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", log2, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", log, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", log10, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", round, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", floor, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", ceil, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", trunc, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", fract, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", mantissa, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", exponent, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", next_number, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", prev_number, 1, ALL, PS, "(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", to_int, 3, ALL, PS, "(Ti)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", from_int, 3, ALL, PS, "(It)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", to_real16_t, 1, ALL, PS, "(T1)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", to_real32_t, 1, ALL, PS, "(T2)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", to_real64_t, 1, ALL, PS, "(T3)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", to_real80_t, 2, ALL, PS, "(T4)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_unary_", is_exception, 3, ALL, PS, "(Tb)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_binary_", fma, 2, ALL, PPS, "(TT)(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_binary_", fms, 2, ALL, PPS, "(TT)(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_binary_", fnma, 2, ALL, PPS, "(TT)(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_binary_", fnms, 2, ALL, PPS, "(TT)(Tt)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("REAL_", move, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("REAL_", copy, 1, ALL, P, "(Tt)", 0, __VA_ARGS__) \
	X("real_", ldc, 1, ALL, P, "(to)", 0, __VA_ARGS__) \
	X("REAL_", cmp_select_equal, 1, ALL, PPS, "(TT)(QQ)[q]", 0, __VA_ARGS__) \
	X("REAL_", cmp_select_less, 1, ALL, PPS, "(TT)(QQ)[q]", 0, __VA_ARGS__)

// BOOL: one base per operation, no types. X(name prefix, operation, shape).
#define OPCODE_BOOL_OPS(X, ...) \
	X("bool_binary_", and, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", or, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", equal, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", not_equal, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", less, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", less_equal, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", greater, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_binary_", greater_equal, PP, "(BB)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X("bool_unary_", not, PS, "(Bb)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X("bool_", move, P, "(Bb)", 0, __VA_ARGS__) \
	X("bool_", copy, P, "(Bb)", 0, __VA_ARGS__)

// The other operations, one base each: X(name, shape, arg modes).
// Modes ANY: all three; M2: arg mode 2 only. CHECKPOINT and ESCAPE_NONFLAT
// are never written in arg mode 0, but their mode-0 numbers are defined.
#define OPCODE_EXTRA_OPS(X, ...) \
	X(INT_LDC_LONG, V_S4, ANY, "[q]w*L", 0, __VA_ARGS__) \
	X(IS_EXCEPTION, PS, ANY, "(Ab)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X(EXCEPTION_CLASS, PS, ANY, "(Aa)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X(EXCEPTION_TYPE, PS, ANY, "(Aa)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X(EXCEPTION_AUX, PS, ANY, "(Aa)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X(SYSTEM_PROPERTY, PS, ANY, "(Aa)[f]", OP_INSN_FLAG_STRICT, __VA_ARGS__) \
	X(FLAT_MOVE, P, ANY, "(Qq)", 0, __VA_ARGS__) \
	X(FLAT_COPY, P, ANY, "(Qq)", 0, __VA_ARGS__) \
	X(REF_MOVE, P, ANY, "(Aa)", 0, __VA_ARGS__) \
	X(REF_MOVE_CLEAR, P, ANY, "(Aa)", 0, __VA_ARGS__) \
	X(REF_COPY, P, ANY, "(Aa)", 0, __VA_ARGS__) \
	X(BOX_MOVE_CLEAR, P, ANY, "(Aa)", 0, __VA_ARGS__) \
	X(BOX_COPY, P, ANY, "(Aa)", 0, __VA_ARGS__) \
	X(TAKE_BORROWED, S, ANY, "[A]", 0, __VA_ARGS__) \
	X(DEREFERENCE, S, ANY, "[A]", 0, __VA_ARGS__) \
	X(DEREFERENCE_CLEAR, S, ANY, "[A]", 0, __VA_ARGS__) \
	X(SELECT_FLAT, PP, ANY, "(BQ)(Qq)", 0, __VA_ARGS__) \
	X(SELECT_PTR, PPS, ANY, "(BA)(Aa)[f]", 0xe, __VA_ARGS__) \
	X(EVAL, S, ANY, "[A]", 0, __VA_ARGS__) \
	X(ESCAPE_NONFLAT, V_S, ANY, "[c]*S", 0, __VA_ARGS__) \
	X(READ_CLOCK, S, ANY, "[q]", 0, __VA_ARGS__) \
	X(CHECKPOINT, V_S4, ANY, "w[c]*S", 0, __VA_ARGS__) \
	X(JMP, U32, M2, "j", 0, __VA_ARGS__) \
	X(JMP_BACK_16, U16, M2, "u", 0, __VA_ARGS__) \
	X(JMP_FALSE, JF, ANY, "[B]jj", 0, __VA_ARGS__) \
	X(LABEL, OP, M2, "", 0, __VA_ARGS__) \
	X(LABEL_UNREACHABLE, OP, M2, "", 0, __VA_ARGS__) \
	X(LABEL_1ENTRY, OP, M2, "", 0, __VA_ARGS__) \
	X(LOAD_FN, V_PS, ANY, "(ca)[x]*A", 0, __VA_ARGS__) \
	X(CURRY, V_PP, ANY, "(ca)(Af)*A", 2, __VA_ARGS__) \
	X(CALL, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_STRICT, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_SPARK, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_WEAKSPARK, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_LAZY, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_CACHE, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_SAVE, V_PS, ANY, "(cc)[x]*C", 0, __VA_ARGS__) \
	X(CALL_INDIRECT, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_STRICT, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_SPARK, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_WEAKSPARK, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_LAZY, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_CACHE, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(CALL_INDIRECT_SAVE, V_PP, ANY, "(cc)(Af)*C", 2, __VA_ARGS__) \
	X(RETURN, V, ANY, "*R", 0, __VA_ARGS__) \
	X(STRUCTURED, V_P, ANY, "(AA)*T", 0, __VA_ARGS__) \
	X(RECORD_CREATE, V_P, ANY, "(ac)*E", 0, __VA_ARGS__) \
	X(RECORD_LOAD, PP, ANY, "(Az)(af)", 9, __VA_ARGS__) \
	X(OPTION_CREATE_EMPTY_FLAT, P, ANY, "(qz)", 0, __VA_ARGS__) \
	X(OPTION_CREATE_EMPTY, P, ANY, "(az)", 0, __VA_ARGS__) \
	X(OPTION_CREATE, PP, ANY, "(az)(Af)", 2, __VA_ARGS__) \
	X(OPTION_LOAD, PP, ANY, "(Az)(af)", 9, __VA_ARGS__) \
	X(OPTION_TEST_FLAT, PS, ANY, "(Qz)[b]", 0, __VA_ARGS__) \
	X(OPTION_TEST, PS, ANY, "(Az)[b]", 0, __VA_ARGS__) \
	X(OPTION_ORD_FLAT, P, ANY, "(Qq)", 0, __VA_ARGS__) \
	X(OPTION_ORD, P, ANY, "(Aq)", 0, __VA_ARGS__) \
	X(ARRAY_CREATE, V_P, ANY, "(ac)*E", 0, __VA_ARGS__) \
	X(ARRAY_CREATE_EMPTY_FLAT, P, ANY, "(ay)", 0, __VA_ARGS__) \
	X(ARRAY_CREATE_EMPTY, S, ANY, "[a]", 0, __VA_ARGS__) \
	X(ARRAY_FILL, PP, ANY, "(Af)(Aa)", 6, __VA_ARGS__) \
	X(ARRAY_STRING, V_P, ANY, "(ac)*B", 0, __VA_ARGS__) \
	X(ARRAY_UNICODE, V_P, ANY, "(ac)*U", 0, __VA_ARGS__) \
	X(ARRAY_LOAD, PP, ANY, "(AA)(af)", 0x19, __VA_ARGS__) \
	X(ARRAY_LEN, PS, ANY, "(Aq)[f]", 3, __VA_ARGS__) \
	X(ARRAY_LEN_GREATER_THAN, PP, ANY, "(AA)(bf)", OP_INSN_FLAGS, __VA_ARGS__) \
	X(ARRAY_SUB, PPS, ANY, "(AA)(Aa)[f]", 3, __VA_ARGS__) \
	X(ARRAY_SKIP, PP, ANY, "(AA)(af)", 3, __VA_ARGS__) \
	X(ARRAY_APPEND, PP, ANY, "(af)(AA)", 6, __VA_ARGS__) \
	X(ARRAY_APPEND_ONE_FLAT, PP, ANY, "(af)(AQ)", 6, __VA_ARGS__) \
	X(ARRAY_APPEND_ONE, PP, ANY, "(af)(AA)", 6, __VA_ARGS__) \
	X(ARRAY_FLATTEN, PS, ANY, "(af)[A]", 2, __VA_ARGS__) \
	X(ARRAY_IS_FINITE, P, ANY, "(bA)", 0, __VA_ARGS__) \
	X(IO, V_4, M2, "w*I", 0, __VA_ARGS__) \
	X(OFFLOAD_PREPARE, V_12, M2, "SXN*O", 0, __VA_ARGS__) \
	X(INTERNAL_FUNCTION, OP, M2, "", 0, __VA_ARGS__) \
	X(EXIT_THREAD, U32, M2, "S", 0, __VA_ARGS__) \
	X(UNREACHABLE, OP, M2, "", 0, __VA_ARGS__)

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
static constexpr unsigned opcode_arg_mode(unsigned opcode) { return opcode / OPCODE_MODE_MULT; }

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

// Words of the ldc value of each type of the FIXED and INT blocks.
#define OPCODE_LDC_WORDS_(t, type, words, wide, ...) words,
inline constexpr uint8_t opcode_ldc_words[OPCODE_N_TYPES] = {OPCODE_INTEGER_TYPES(OPCODE_LDC_WORDS_)};

// Bytes of a single operand and of an operand pair in each arg mode.
static constexpr unsigned opcode_single_bytes(unsigned mode) { return mode == 2 ? 4 : 2; }
static constexpr unsigned opcode_pair_bytes(unsigned mode) { return mode == 0 ? 2 : mode == 1 ? 4 : 8; }

// Length in bytes of the fixed part of an instruction of this shape.
static constexpr unsigned opcode_shape_bytes(opcode_shape s, unsigned mode)
{
	return 2 + s.singles * opcode_single_bytes(mode) + s.pairs * opcode_pair_bytes(mode) + s.extra_bytes;
}

// The same in code words, always a constant: a handler steps over its
// instruction by opcode_shape_words(OPCODE_SHAPE_PS(0), M).
static consteval unsigned opcode_shape_words(opcode_shape s, unsigned mode)
{
	return opcode_shape_bytes(s, mode) / 2;
}

/* ---------------------------------------------------------------------- */
/* Every defined opcode.                                                   */
/* ---------------------------------------------------------------------- */

// OPCODE_ALL_ROWS(R) expands to R(opcode, "name", shape, layout, flags_mask,
// block_tag) for each of the defined opcodes, arg mode by arg mode, in
// ascending order within a mode. The layout and the flags mask are what the
// verifier (load/pcode.h, pcode_verify_function) checks an instruction
// against; block_tag is the type tag of the FIXED, INT or REAL block (the
// signed one for FIXED), OPCODE_BLOCK_TAG_NONE elsewhere.
//
// The layout spells the instruction after its opcode word, field by field:
// `(xy)` an operand pair, `[x]` a single operand (arg-mode widths), and
// fixed-width fields: `v` an ldc value of the block's type, `h` an s16
// value, `u` a u16 backward jump distance, `j` an s32 jump offset from the
// end of the instruction, `w` a u32 value, `S` a u32 slot, `X` a u32
// local-directory index, `N` a u32 count. `*` and one letter end it with a
// variable part (see pcode_verify_function). Operands: a frame slot read
// (upper case) or written (lower case), of the block's type (T), a bool (B),
// an int (I: a flat 4-byte integer), a flat value (Q), any value (A), or
// written as a real of size class 1-4 (1, 2, 3, 4); `f` a flags word whose
// bits must lie in the flags mask; `k` a constant; `c` a count; `o` a
// constant-pool offset; `x` a local-directory index; `y` a function type
// index; `z` a number the instruction checks itself.
#define OPCODE_ALL_ROWS(R) OPCODE_ARG_MODES(OPCODE_ROWS_MODE_, R)

#define OPCODE_ROWS_MODE_(m, R) \
	OPCODE_INTEGER_TYPES(OPCODE_ROWS_FIXED_, m, R) \
	OPCODE_INTEGER_TYPES(OPCODE_ROWS_INT_, m, R) \
	OPCODE_REAL_TYPES(OPCODE_ROWS_REAL_, m, R) \
	OPCODE_BOOL_OPS(OPCODE_ROW_BOOL_, m, R) \
	OPCODE_EXTRA_OPS(OPCODE_ROW_EXTRA_, m, R)

#define OPCODE_BLOCK_TAG_NONE 0xffu
#define OPCODE_BLOCK_TAG_FIXED(t) (2u * (t))
#define OPCODE_BLOCK_TAG_INT(t) (8u + (t))
#define OPCODE_BLOCK_TAG_REAL(t) (12u + (t))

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

#define OPCODE_ROW_BIN_(op, w, dk, family, prefix, t, type, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_PP(0), "(TT)(" #dk "f)", OP_INSN_FLAGS, OPCODE_BLOCK_TAG_##family(t))
#define OPCODE_ROW_CONST_(op, w, dk, family, prefix, t, type, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_C_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_PP(0), "(Tk)(" #dk "f)", OP_INSN_FLAGS, OPCODE_BLOCK_TAG_##family(t))
#define OPCODE_ROW_REST_(prefix, op, w, avail, shape, layout, fmask, family, t, type, words, wide, m, R) \
	OPCODE_IF_(avail, wide)(R((m) * OPCODE_MODE_MULT + OPCODE_##family##_OP + (t) * OPCODE_##family##_TYPE_MULT + OPCODE_##family##_OP_##op, \
	  prefix #op "_" #type "_" #m, OPCODE_SHAPE_##shape(words), layout, fmask, OPCODE_BLOCK_TAG_##family(t)))
#define OPCODE_ROW_BOOL_(prefix, op, shape, layout, fmask, m, R) \
	R((m) * OPCODE_MODE_MULT + OPCODE_BOOL_OP + OPCODE_BOOL_OP_##op, prefix #op "_" #m, OPCODE_SHAPE_##shape(0), layout, fmask, OPCODE_BLOCK_TAG_NONE)
#define OPCODE_ROW_EXTRA_(name, shape, modes, layout, fmask, m, R) \
	OPCODE_IF_(modes, m)(R((m) * OPCODE_MODE_MULT + OPCODE_##name, "OPCODE_" #name #m, OPCODE_SHAPE_##shape(0), layout, fmask, OPCODE_BLOCK_TAG_NONE))

#define OPCODE_COUNT_ROW_(opcode, ...) +1
constexpr unsigned OPCODE_N_DEFINED = 0 OPCODE_ALL_ROWS(OPCODE_COUNT_ROW_);
static_assert(OPCODE_N_DEFINED == 2692);

// Whether c names an operand of a layout.
constexpr bool opcode_layout_operand(char c)
{
	for (const char *p = "TBIQAtbiqa1234fkcoxyz"; *p; p++)
		if (*p == c)
			return true;
	return false;
}

// Whether a layout is well formed and spells exactly the fixed part of its
// row's shape in arg mode `mode`: every field has a role, every operand a
// kind, and a variable part is marked where the shape has one.
constexpr bool opcode_layout_matches(opcode_shape s, const char *l, unsigned mode, unsigned block_tag)
{
	unsigned bytes = 2, singles = 0, pairs = 0;
	bool variable = false;
	for (; *l; l++) {
		switch (*l) {
		case '(':
			if (!opcode_layout_operand(l[1]) || !opcode_layout_operand(l[2]) || l[3] != ')')
				return false;
			bytes += opcode_pair_bytes(mode);
			pairs++;
			l += 3;
			break;
		case '[':
			if (!opcode_layout_operand(l[1]) || l[2] != ']')
				return false;
			bytes += opcode_single_bytes(mode);
			singles++;
			l += 2;
			break;
		case 'v':
			if (block_tag >= 12)
				return false;
			bytes += 2 * opcode_ldc_words[block_tag < 8 ? block_tag / 2 : block_tag - 8];
			break;
		case 'h':
		case 'u':
			bytes += 2;
			break;
		case 'j':
		case 'w':
		case 'S':
		case 'X':
		case 'N':
			bytes += 4;
			break;
		case '*':
			if (!l[1] || l[2])
				return false;
			variable = true;
			l++;
			break;
		default:
			return false;
		}
	}
	return bytes == opcode_shape_bytes(s, mode) && singles == s.singles && pairs == s.pairs && variable == (s.variable != 0);
}

#define OPCODE_LAYOUT_CHECK_(opcode, name, shape, layout, fmask, tag) \
	&&opcode_layout_matches(shape, layout, opcode_arg_mode(opcode), tag)
static_assert(true OPCODE_ALL_ROWS(OPCODE_LAYOUT_CHECK_), "an instruction's layout disagrees with its shape");

// One row of the instruction table, by opcode word.
struct opcode_layout {
	const char *layout;	// null: not a defined opcode
	uint16_t flags_mask;
	uint8_t block_tag;
};
// The row of a word of code; a row with a null layout for an undefined one.
const opcode_layout *opcode_layout_of(unsigned opcode);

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
	static constexpr unsigned single_words = opcode_single_bytes(M) / 2;
	static constexpr unsigned pair_words = opcode_pair_bytes(M) / 2;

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

/* ---------------------------------------------------------------------- */
/* Flat values in frame slots.                                             */
/* ---------------------------------------------------------------------- */

// Slots are only 4-byte aligned and an int64 or a real spans several: flat
// values are read and written through memcpy, which compiles to plain moves.
template <typename T>
static inline T slot_load(const void *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof v);
	return v;
}
// The same, of the pointer's type.
template <typename T>
static inline T slot_load(const T *p)
{
	return slot_load<T>(static_cast<const void *>(p));
}
template <typename T>
static inline void slot_store(void *p, T v)
{
	__builtin_memcpy(p, &v, sizeof v);
}

// Argument flags of calls.
#define ARG_FLAG_FREE	2	/* the argument's variable dies here */
#define ARG_FLAG_BORROW	4	/* only without FREE: the callee may borrow */
#define ARG_FLAG_MOVE	8	/* only with FREE: the value may be moved */

// Result entry of a call: u32 slot, u16 flat flag, in every arg mode.
#define CALL_RESULT_ENTRY_WORDS	3

// Return values: flag 2 moves the value out of the slot. Flag 4 on the first
// value: no flat variable of the frame holds a value of its own there, so
// generated code need not test their flag bytes (the interpreter ignores it).
#define RETURN_FLAG_MOVE	2
#define RETURN_FLAG_LEFT_FLAT	4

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
