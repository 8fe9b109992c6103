// Pieces of pcode text for loops (random reads from an array, appends), which
// the whole-program tests and the code generator's rule check share. The
// read loops use the variables that vasm_read_loop_vars declares.
#pragma once

#include <string>

// The declarations of a (the array), x (int32), i, idx, s, v, t (int) and k
// (bool), with the lines extra after v.
inline std::string vasm_read_loop_vars(const std::string &extra)
{
	return R"(  var a unknown
  var x int32
  var i int
  var idx int
  var s int
  var v int
)" + extra + R"(  var t int
  var k bool
)";
}

// Fills the array a with 1024 elements v that the lines element make from i,
// sets x = 1, s = 0 and i = 0 (and what the lines init set), and starts the
// loop @loop with the first step of x = 69069 x + 12345.
inline std::string vasm_fill_and_step(const std::string &element, const std::string &init)
{
	return R"(  Array_Create a 0 0 unknown 0
  Load_Const i int(0)
  Label @fill 0
  Checkpoint
)" + element + R"(  Array_Append_One a 1 a 0 v
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(1024)
  Jmp_False k @filled @filled
  Jmp @fill
  Label @filled 0
  Load_Const x int(1)
  Load_Const s int(0)
)" + init + R"(  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp multiply x 0 x int(69069)
  BinaryConstOp add x 0 x int(12345)
)";
}

// A round that adds the element at idx = x & 1023 to s and, where idx & 7 is
// 3, calls the runtime's power routine: p = (idx >> 6)^5, then s += p and
// p += s; i counts the round. p is an int that extra declares.
inline const char vasm_power_round[] = R"(  UnaryOp to_int idx 0 x
  BinaryConstOp and idx 0 idx int(1023)
  Array_Load v 0 a idx
  BinaryOp add s 0 s 0 v
  BinaryConstOp and t 0 idx int(7)
  BinaryConstOp equal k 0 t int(3)
  Jmp_False k @skip @skip
  BinaryConstOp shr t 0 idx int(6)
  BinaryConstOp power p 0 t int(5)
  BinaryOp add s 0 s 0 p
  BinaryOp add p 0 p 0 s
  Label @skip 0
  BinaryConstOp add i 0 i int(1)
)";

// Appends to a the byte b where a's length (read into m, an int) is even,
// else c: the append's length register meets a length read in the loop.
inline const char vasm_parity_append[] = R"(  Array_Len m a 0
  BinaryConstOp and m 0 m int(1)
  BinaryConstOp equal k 0 m int(0)
  Jmp_False k @odd @odd
  Array_Append_One a 1 a 0 b
  Jmp @next
  Label @odd 0
  Array_Append_One a 1 a 0 c
  Label @next 0
)";
