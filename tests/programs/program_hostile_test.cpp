// Whole programs through the real vesk in a hostile environment: standard
// output that is a pipe still takes writes when no descriptor is left, and
// the host name comes from the network stack when the environment does not
// name it.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

// Opens /dev/null until the system refuses, keeping every handle, then
// writes the refusal's text to standard output (a pipe here) and exits 0;
// the write's exception is the program's result.
const char exhaust_then_write[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var root unknown
  var path unknown
  var zero int
  var h unknown
  var hs unknown
  var k bool
  var text unknown
  var nl unknown
  var hn int
  var out unknown
  var written int
  var e unknown
  var code int
  var msg unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 root w0 5
  Array_String path "C:/dev/null"
  Load_Const zero int(0)
  Array_Create hs 0 0 unknown 0
  Label @next 0
  Io 8 2 5 0 w1 h w0 root path zero zero
  Free w1
  UnaryOp is_exception k 0 h
  Jmp_False k @keep @keep
  Jmp @full
  Label @keep 0
  Array_Append_One hs 1 hs 1 h
  Jmp @next
  Label @full 0
  Io 1 1 1 0 text h
  Free h
  Array_String nl "\n"
  Array_Append text 1 text 1 nl
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Io 11 2 3 0 w2 written w1 out text
  Free hs
  Free root
  Free path
  Free out
  Free text
  Free zero
  Free hn
  Free w1
  Free written
  UnaryOp is_exception k 0 w2
  Jmp_False k @ok @ok
  Copy_Boxing e 1 w2
  Return 1 e
  Label @ok 0
  Free w2
  Load_Const code int(0)
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

// At the descriptor limit a write to a pipe still goes out: the handle's
// I/O thread cannot start (it needs a descriptor), so the caller writes.
TEST(ProgramHostile, PipeWriteAtTheDescriptorLimit)
{
	rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	rlimit low = saved;
	low.rlim_cur = 64;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	program_result r = run_pcode_program(exhaust_then_write);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "Too many open files\n") << r.err;
}

// The host name is the stack's, whatever HOSTNAME says or whether it is set.
TEST(ProgramHostile, HostNameComesFromTheStack)
{
	char name[256] = {};
	ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
	ASSERT_NE(name[0], 0);
	vasm_steps p;
	p.start();
	std::string host = p.var("unknown");
	p.io(46, {host}, {}, {});
	p.show("text", "host", host);
	for (const char *env : {"HOSTNAME", "HOSTNAME=elsewhere.example"}) {
		program_options o;
		o.env = {env};
		program_result r = run_pcode_program(p.program(), o);
		EXPECT_EQ(r.status, 0) << env << " " << r.err;
		EXPECT_EQ(r.out, "host: " + std::string(name) + "\n") << env;
	}
}

} // namespace
