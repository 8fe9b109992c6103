// Translated functions run in the interpreter.
#include "tests/load/pcode_fixture.h"
#include "tests/support/test_child.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "load/md.h"

using namespace pcode_fixture;

namespace {

// The flat result of a function, as bytes; failures are added to err.
template <class T>
T run_flat(const std::string &lines, std::string &err, const std::string &extra = "")
{
	// With false the code has no entry checkpoint and codegen is marked as failed, as
	// EmptyFunction in pcode_translate_test.cpp shows.
	translated t(pcode_of(function_src(lines, extra)), false);
	// Zero is what the caller gets on either failure, so its expect_eq may add a mismatch line
	// after the real reason in err.
	T v{};
	if (!t.ok()) {
		err += "not translated: " + lines + "\n";
		return v;
	}
	pointer_t r = t.run();
	// The order matters: null and thunk are ruled out before the data tag is read. The copy takes
	// sizeof(T) bytes, so T must match the type of the variable that lines returns, such as
	// int32_t for an int32.
	if (r && !pointer_is_thunk(r) && da_tag(pointer_get_data(r)) == DATA_TAG_flat)
		memcpy(&v, da_flat(pointer_get_data(r)), sizeof(T));
	else
		err += "no flat result: " + lines + "\n";
	// Released only after the bytes are copied, and also when the result was a thunk or not flat.
	if (r)
		pointer_dereference(r);
	return v;
}

// T is deduced from both got and want, so they must have the same type; that is why a caller casts
// 0x80000007 to int32_t.
template <class T>
void expect_eq(std::string &err, T got, T want, const std::string &what)
{
	// Written as a negated equality so that a NaN on either side counts as a mismatch.
	if (!(got == want))
		err += what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
}

// Runs body in a child process (a fresh one: see test_child.h) and fails
// with the text it returns, or with what the child printed when it failed
// a check or died.
void in_child(const std::function<std::string()> &body)
{
	// This branch runs in the spawned child and ends in _exit, so control does not come back to
	// the test there.
	if (test_child_role()) {
		std::string e = body();
		// _exit does not flush stdio, so text still buffered for stdout would be lost without
		// this.
		fflush(stdout);
		if (!e.empty()) {
			ssize_t n = write(2, e.data(), e.size());
			(void)n;
		}
		// A failed EXPECT inside body counts too, even when body returned an empty string.
		_exit(e.empty() && !::testing::Test::HasFailure() ? 0 : 1);
	}
	int fd[2];
	ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
	pid_t pid = test_child_spawn("run", fd[1], fd[1]);
	// The parent must drop its own write end, or the read loop below would wait forever for end of
	// file.
	close(fd[1]);
	// ASSERT_GE returns from the function on failure, so the read end is closed before it.
	if (pid < 0)
		close(fd[0]);
	ASSERT_GE(pid, 0);
	std::string text;
	char buf[512];
	ssize_t n;
	// Drained before waitpid: a child blocked on a full pipe would not exit, and waiting first
	// would hang both.
	while ((n = read(fd[0], buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	close(fd[0]);
	int status;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return;
	// This is the raw wait status, so on Linux an exit code of 1 shows as 256, while death by a
	// signal shows the signal number in the low bits.
	FAIL() << "status " << status << ": " << text;
}

}

TEST(PcodeRun, Arithmetic)
{
	in_child([] {
		std::string e;
		expect_eq(e, run_flat<int32_t>("var a int32\nvar b int32\nvar c int32\nArgs\nLoad_Const a int(40)\nLoad_Const b int(2)\n"
					       "BinaryOp add c 0 a 0 b\nReturn 0 c", e), 42, "add");
		expect_eq(e, run_flat<int32_t>("var a int32\nvar c int32\nArgs\nLoad_Const a int(1000)\n"
					       "BinaryConstOp multiply c 0 a int(-3)\nReturn 0 c", e), -3000, "multiply by a constant");
		// Constants beyond the range of `_const` operands go through a scratch slot.
		expect_eq(e, run_flat<int32_t>("var a int32\nvar c int32\nArgs\nLoad_Const a int(1073741829)\n"
					       "BinaryConstOp subtract c 0 a int(1073741824)\nReturn 0 c", e), 5, "subtract 2^30");
		expect_eq(e, run_flat<int32_t>("var a int32\nvar c int32\nArgs\nLoad_Const a int(7)\n"
					       "BinaryConstOp add c 0 a int(-2147483648)\nReturn 0 c", e), (int32_t)0x80000007, "add -2^31");
		// 1 + 2147483647 is 2147483648, one past the int32 range, so arithmetic done in 32 bits
		// would show here.
		expect_eq(e, run_flat<int64_t>("var a int64\nvar c int64\nArgs\nLoad_Const a int(1)\n"
					       "BinaryConstOp add c 0 a int(2147483647)\nReturn 0 c", e), (int64_t)2147483648LL, "int64 add");
		// A true k selects the second constant. Both lie just outside the operand range of -2^30
		// .. 2^30 - 2.
		expect_eq(e, run_flat<int32_t>("var k bool\nvar c int32\nArgs\nLoad_Const k int(1)\n"
					       "SelectConst c 0 k int(1073741823) int(-1073741825)\nReturn 0 c", e), -1073741825, "select");
		return e;
	});
}

TEST(PcodeRun, Loop)
{
	// The condition turns false when i reaches 11, after 1 + 2 + ... + 10 = 55 has been added.
	in_child([] {
		std::string e;
		// s = 0; i = 1; while (i <= 10) { s += i; i++ }
		expect_eq(e, run_flat<int32_t>("var s int32\nvar i int32\nvar n int32\nvar k bool\nArgs\n"
					       "Load_Const s int(0)\nLoad_Const i int(1)\nLoad_Const n int(10)\n"
					       "Label @top 0\nBinaryOp less_equal k 0 i 0 n\nJmp_False k @done @done\n"
					       "BinaryOp add s 0 s 0 i\nBinaryConstOp add i 0 i int(1)\nJmp @top\n"
					       "Label @done 0\nReturn 0 s", e), 55, "sum");
		return e;
	});
}

TEST(PcodeRun, CompareAndSelect)
{
	in_child([] {
		std::string e;
		auto sel = [&e](const char *op, double a, double b) {
			char la[64], lb[64];
			// A NaN has no constant form: 0 / 0.
			if (std::isnan(a))
				snprintf(la, sizeof la, "Load_Const a real64(0)\nBinaryOp divide_real a 0 a 0 a\n");
			else
				snprintf(la, sizeof la, "Load_Const a real64(%a)\n", a);
			// %a writes the double in hexadecimal, so it reaches the assembler without rounding. b
			// has no NaN branch, so callers pass NaN only as a.
			snprintf(lb, sizeof lb, "Load_Const b real64(%a)\n", b);
			return run_flat<double>(std::string("var a real64\nvar b real64\nvar c real64\nvar d real64\nvar e real64\nArgs\n") + la +
						lb + "Load_Const c real64(10)\nLoad_Const d real64(20)\nCmp_Select " + op + " e 0 a 0 b 0 c 0 d\nReturn 0 e", e);
		};
		// The comparison holding selects d.
		struct {
			const char *op;
			double a, b, expect;
		} cases[] = {
			{ "equal", 1, 1, 20 }, { "equal", 1, 2, 10 }, { "not_equal", 1, 2, 20 }, { "not_equal", 1, 1, 10 },
			{ "less", 1, 2, 20 }, { "less", 2, 2, 10 }, { "greater", 3, 2, 20 }, { "greater", 2, 2, 10 },
			{ "less_equal", 2, 2, 20 }, { "less_equal", 1, 2, 20 }, { "less_equal", 3, 2, 10 },
			{ "greater_equal", 2, 2, 20 }, { "greater_equal", 3, 2, 20 }, { "greater_equal", 1, 2, 10 },
		};
		for (auto &c : cases)
			expect_eq(e, sel(c.op, c.a, c.b), c.expect, std::string(c.op) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
		// A NaN operand makes the result NaN, whichever way the comparison is
		// written; returned, it is the NaN exception rather than a flat value.
		for (const char *op : { "less_equal", "greater_equal", "equal", "less" }) {
			std::string nan_err;
			// sel appends to e, so the text gathered so far is parked in nan_err during the call;
			// the second swap restores it and leaves just this call's message in nan_err.
			std::swap(e, nan_err);
			sel(op, NAN, 1);
			std::swap(e, nan_err);
			if (nan_err.find("no flat result") == std::string::npos)
				e += std::string(op) + " of NaN gave a flat result\n";
		}
		return e;
	});
}

TEST(PcodeRun, Calls)
{
	in_child([] {
		// g (x) = x * 3, called by f.
		std::string src = function_src("var a int32\nvar r int32\nArgs\nLoad_Const a int(14)\nCall 2 1 1 fn(\"m\", 1) 0 a r\nReturn 0 r",
					       "function g\narg x int32\nvar y int32\nArgs x\nBinaryConstOp multiply y 0 x int(3)\nReturn 0 y\nend\n");
		// g is translated and installed before f, so that f's local directory can resolve to the
		// installed function, which is checked below by pointer.
		translated g(pcode_of(src, "m", { 1 }), false);
		if (!g.ok())
			return std::string("g not translated");
		module_function *mf = install_in_module_m(g, 1);
		translated f(pcode_of(src), false);
		if (!f.ok() || f.f()->local_directory_size != 1 || f.f()->local_directory[0] != mf)
			return std::string("f not translated with g in its directory");
		pointer_t r = f.run();
		if (!r || pointer_is_thunk(r))
			return std::string("no result");
		int32_t v;
		memcpy(&v, da_flat(pointer_get_data(r)), 4);
		pointer_dereference(r);
		std::string e;
		// f passes 14 and g multiplies it by 3, giving 42.
		expect_eq(e, v, 42, "g (14)");
		return e;
	});
}

// A value returned by a pair after the one that lets it die is still returned.
TEST(PcodeRun, ReturnedValueIsNotFreedFirst)
{
	in_child([] {
		// The first pair of Return carries 0x20 (not returned) and 1 (s dies), the second returns
		// s; freeing s at the first pair would leave the second a dead value.
		translated t(pcode_of(function_src("var s unknown\nArgs\n.returns 2\n.real_returns 1\nArray_String s \"kept\"\nReturn 0x21 s 0 s")),
			     false);
		if (!t.ok())
			return std::string("not translated");
		pointer_t r = t.run();
		if (!r || pointer_is_thunk(r))
			return std::string("no result");
		struct data *d = pointer_get_data(r);
		std::string e;
		// The tag is tested first because the other two tests read the data as a flat array, and
		// the length is tested before the four bytes are compared.
		if (da_tag(d) != DATA_TAG_array_flat || da(d, array_flat)->n_used_entries != 4 || memcmp(da_array_flat(d), "kept", 4))
			e = "the returned array is not \"kept\"";
		pointer_dereference(r);
		return e;
	});
}
