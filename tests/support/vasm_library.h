// Library functions in pcode text that whole-program tests and the random
// programs share: decimal digits, writing every byte, a line of output.
#pragma once

// decimal (int) -> text: the digits of a non-negative number; an exception
// in place of the number comes back as it is.
inline const char cg_vasm_decimal[] = R"(
function decimal
  arg v int
  var k bool
  var q int
  var d int
  var c uint8
  var text unknown
  Args v
  BinaryConstOp less k 0 v int(10)
  Jmp_False k @more @fail
  Array_String text ""
  Jmp @last
  Label @more 0
  Free k
  BinaryConstOp divide_int q 0 v int(10)
  Call 2 1 1 fn("start", decimal) 1 q text
  Label @last 0
  BinaryConstOp modulo d 0 v int(10)
  Free v
  BinaryConstOp add d 0 d int(48)
  UnaryOp from_int c 0 d
  Array_Append_One text 1 text 0 c
  Return 1 text
  Label @fail 0
  Free k
  Copy_Boxing text 1 v
  Return 1 text
end
)";

// write_all (world, handle, bytes) -> world: writes until every byte is out.
inline const char cg_vasm_write_all[] = R"(
function write_all
  arg w int32
  arg h unknown
  arg s unknown
  var v int32
  var written int
  var len int
  var k bool
  var rest unknown
  Args w h s
  Label @again 0
  Io 11 2 3 0 v written w h s
  Array_Len len s 0
  BinaryOp less k 0 written 0 len
  Jmp_False k @done @done
  Array_Skip rest 0 s written
  Free s
  Copy s 1 rest
  Copy w 1 v
  Jmp @again
  Label @done 0
  Free w
  Free written
  Free len
  Free k
  Free s
  Free h
  Return 1 v
end
)";

// print (world, handle, int) -> world: the number and a newline, through
// decimal and write_all (which must come with it).
inline const char cg_vasm_print[] = R"(
function print
  arg w int32
  arg h unknown
  arg v int
  var text unknown
  var nl unknown
  var line unknown
  var r int32
  Args w h v
  Call 2 1 1 fn("start", decimal) 1 v text
  Array_String nl "\n"
  Array_Append line 1 text 1 nl
  Call 2 1 3 fn("start", write_all) 1 w 1 h 1 line r
  Return 1 r
end
)";

// say (world, handle, text) -> world: the text and a newline, through
// write_all (which must come with it).
inline const char cg_vasm_say[] = R"(
function say
  arg w int32
  arg h unknown
  arg s unknown
  var nl unknown
  var line unknown
  var r int32
  Args w h s
  Array_String nl "\n"
  Array_Append line 1 s 1 nl
  Call 2 1 3 fn("start", write_all) 1 w 1 h 1 line r
  Return 1 r
end
)";

// result (world) -> the main function's result: the exception the world
// became, else an empty text.
inline const char cg_vasm_result[] = R"(
function result
  arg w int32
  var k bool
  var e unknown
  var r unknown
  Args w
  UnaryOp is_exception k 0 w
  Jmp_False k @ok @ok
  Copy_Boxing e 1 w
  Return 1 e
  Label @ok 0
  Free w
  Load_Const r ""
  Return 1 r
end
)";
