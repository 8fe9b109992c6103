// Whole programs made of straight-line steps: each step is one I/O operation
// on a fresh world token, and prints one line "LABEL: ..." on standard output
// with its result or the text of its exception, so that a failing step does
// not end the program. The library functions are written in pcode text.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/vasm_library.h"

// A library function NAME (out, label, a) -> world that writes one line:
// "label: ERR text" when a holds an exception, else the label with what
// `body` appends to it from a; `vars` declares what the body needs beyond
// k, sep and r.
static inline std::string vasm_line_function(const std::string &name, const std::string &vars, const std::string &body)
{
	return "function " + name + R"(
  arg out unknown
  arg label unknown
  arg a unknown
  var k bool
  var sep unknown
  var r int32
)" + vars + R"(  Args out label a
  UnaryOp is_exception k 0 a
  Jmp_False k @ok @ok
  Call 2 1 2 fn("start", error_line) 1 label 1 a label
  Jmp @say
  Label @ok 0
)" + body + R"(  Label @say 0
  Call 2 1 2 fn("start", say) 1 out 1 label r
  Return 1 r
end
)";
}

// The same for an array a: ":" and then, for each element e, a space and
// the text `shown` that `show` makes of it.
static inline std::string vasm_list_function(const std::string &name, const std::string &vars, const std::string &show,
					     const std::string &shown)
{
	return vasm_line_function(name, "  var n int\n  var i int\n" + vars, R"(  Array_String sep ":"
  Array_Append label 1 label 1 sep
  Array_Len n a 0
  Load_Const i int(0)
  Label @next 0
  BinaryOp less k 0 i 0 n
  Jmp_False k @end @end
  Array_Load e 0 a i
)" + show + R"(  Array_String sep " "
  Array_Append label 1 label 1 sep
  Array_Append label 1 label 1 )" + shown + R"(
  BinaryConstOp add i 0 i int(1)
  Jmp @next
  Label @end 0
  Free a
)");
}

// ints (out, label, array of int64) -> world: "label: 1 -2 3"; ints32 for int32.
static inline std::string vasm_ints_function(const std::string &name, const std::string &element)
{
	return vasm_list_function(name, "  var e " + element + "\n  var v int\n  var t unknown\n",
				  "  UnaryOp to_int v 0 e\n  Free e\n  Call 2 1 1 fn(\"start\", signed) 1 v t\n", "t");
}

// check (out, label, world) -> world: "label: ok" or "label: ERR text".
// names (out, label, array of texts) -> world: "label: a b c".
// text (out, label, bytes) -> world: "label: bytes".
static const std::string vasm_step_library = std::string(cg_vasm_write_all) + cg_vasm_decimal + R"(
function say
  arg out unknown
  arg text unknown
  var w int32
  var r int32
  var nl unknown
  Args out text
  Load_Const w ""
  Array_String nl "\n"
  Array_Append text 1 text 1 nl
  Call 2 1 3 fn("start", write_all) 1 w 1 out 1 text r
  Return 1 r
end

function error_line
  arg label unknown
  arg v unknown
  var text unknown
  var sep unknown
  Args label v
  Io 1 1 1 0 text v
  Free v
  Array_String sep ": ERR "
  Array_Append label 1 label 1 sep
  Array_Append label 1 label 1 text
  Return 1 label
end

function check
  arg out unknown
  arg label unknown
  arg w int32
  var k bool
  var sep unknown
  var e unknown
  var r int32
  Args out label w
  UnaryOp is_exception k 0 w
  Jmp_False k @ok @ok
  Copy_Boxing e 1 w
  Call 2 1 2 fn("start", error_line) 1 label 1 e label
  Jmp @say
  Label @ok 0
  Free w
  Array_String sep ": ok"
  Array_Append label 1 label 1 sep
  Label @say 0
  Call 2 1 2 fn("start", say) 1 out 1 label r
  Return 1 r
end

)" + vasm_line_function("text", "", "  Array_String sep \": \"\n  Array_Append label 1 label 1 sep\n  Array_Append label 1 label 1 a\n") +
	vasm_list_function("names", "  var e unknown\n", "", "e") + vasm_ints_function("ints", "int64") + vasm_ints_function("ints32", "int32") + R"(
function signed
  arg v int
  var k bool
  var m int
  var t unknown
  var minus unknown
  Args v
  BinaryConstOp less k 0 v int(0)
  Jmp_False k @pos @pos
  UnaryOp neg m 0 v
  Free v
  Call 2 1 1 fn("start", decimal) 1 m t
  Array_String minus "-"
  Array_Append t 1 minus 1 t
  Return 1 t
  Label @pos 0
  Call 2 1 1 fn("start", decimal) 1 v t
  Return 1 t
end
)";

// Builds the main function: declares a variable per value, one step after another.
struct vasm_steps {
	std::string vars, code;
	int n = 0;

	std::string var(const std::string &type)
	{
		std::string v = "v" + std::to_string(n++);
		vars += "  var " + v + " " + type + "\n";
		return v;
	}
	std::string world()
	{
		std::string w = var("int32");
		code += "  Load_Const " + w + " \"\"\n";
		return w;
	}
	static std::string quote(const std::string &s)
	{
		std::string r = "\"";
		for (unsigned char c : s) {
			if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
				char buf[8];
				snprintf(buf, sizeof buf, "\\x%02x", c);
				r += buf;
			} else {
				r += (char)c;
			}
		}
		return r + "\"";
	}
	std::string text(const std::string &s)
	{
		std::string t = var("unknown");
		code += "  Array_String " + t + " " + quote(s) + "\n";
		return t;
	}
	std::string num(long long v)
	{
		std::string t = var("int");
		code += "  Load_Const " + t + " int(" + std::to_string(v) + ")\n";
		return t;
	}
	// Io CODE with outputs (after a new world output when `world_out`), inputs
	// (after a fresh world when `world_in`) and parameters.
	std::string io(int op, const std::vector<std::string> &outs, const std::vector<std::string> &ins, const std::vector<long long> &params, bool world_in = true, bool world_out = true)
	{
		std::string wo = world_out ? var("int32") : "";
		std::string line = "  Io " + std::to_string(op);
		std::vector<std::string> o = outs, i = ins;
		if (world_out)
			o.insert(o.begin(), wo);
		if (world_in)
			i.insert(i.begin(), world());
		line += " " + std::to_string(o.size()) + " " + std::to_string(i.size()) + " " + std::to_string(params.size());
		for (auto &s : o)
			line += " " + s;
		for (auto &s : i)
			line += " " + s;
		for (long long p : params)
			line += " " + std::to_string(p);
		code += line + "\n";
		return wo;
	}
	std::string out;
	void start()
	{
		out = var("unknown");
		std::string h = num(1);
		io(5, {out}, {h}, {});
	}
	// Prints a step's result through one of the library functions.
	void show(const char *how, const std::string &label, const std::string &v)
	{
		std::string r = var("int32");
		code += std::string("  Call 2 1 3 fn(\"start\", ") + how + ") 0 " + out + " 1 " + text(label) + " 1 " + v + " " + r + "\n";
	}
	std::string program() const
	{
		// Every value is released before the end: the runtime checks for leaks.
		std::string frees;
		for (int i = 0; i < n; i++)
			frees += "  Free v" + std::to_string(i) + "\n";
		return "module \"start\"\nfunction main\n" + vars + "  var result unknown\n  Args\n" + code + frees +
		       "  Load_Const result \"\"\n  Return 1 result\nend\n" + vasm_step_library;
	}
};

// The lines of a run's output, each "label: result", by label.
static inline std::map<std::string, std::string> vasm_step_lines(const std::string &out)
{
	std::map<std::string, std::string> lines;
	std::istringstream in(out);
	std::string l;
	while (std::getline(in, l)) {
		size_t c = l.find(':');
		if (c != std::string::npos)
			lines[l.substr(0, c)] = l.substr(c + 1 + (c + 1 < l.size() && l[c + 1] == ' '));
	}
	return lines;
}
