// The interpreter loop: dispatch on the whole opcode word and the report of
// an invalid opcode, on functions built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret-handler.h"
#include "exec/ipret.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

namespace {

// Runs f in a child process; returns its exit status and its standard error
// split into lines (CR LF or LF line ends).
struct child_result {
	int status;
	std::vector<std::string> lines;
};

template <typename F>
child_result run_child(F f)
{
	int p[2];
	if (pipe(p))
		abort();
	fflush(stderr);
	pid_t pid = fork();
	if (!pid) {
		close(p[0]);
		dup2(p[1], 2);
		f();
		_exit(0);
	}
	close(p[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		out.append(buf, n);
	close(p[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	child_result r;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t nl = out.find('\n', pos);
		if (nl == std::string::npos)
			nl = out.size();
		std::string line = out.substr(pos, nl - pos);
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		r.lines.push_back(line);
		pos = nl + 1;
	}
	return r;
}

const uint16_t LABEL2 = OPCODE_LABEL + 2 * OPCODE_MODE_MULT;
const char *const report_tail = " (mode 800, int 164, real 250, bool 458, extra 463)";

TEST(Ipret, InvalidOpcodeReport)
{
	const struct {
		std::vector<uint16_t> code;
		uint32_t start;
		std::vector<std::string> dump;	// the words printed before the error
		const char *opcode;
	} cases[] = {
		// Labels run; the dump covers every word from the function's start.
		{{LABEL2, OPCODE_LABEL_1ENTRY + 0x1000, 0x14b0},
		 0,
		 {"  147c (OPCODE_LABEL2)", "  147e (OPCODE_LABEL_1ENTRY2)", "  14b0"},
		 "14b0"},
		// At position 0: exactly one line.
		{{0xffff}, 0, {"  ffff"}, "ffff"},
		// A reserved base, and mode-2-only operations in modes 0 and 1.
		{{0x0004}, 0, {"  0004"}, "0004"},
		{{LABEL2, 0x0479}, 0, {"  147c (OPCODE_LABEL2)", "  0479"}, "0479"},
		// Entry in the middle: words before ip are dumped too, as opcodes.
		{{0x0000, LABEL2, 0x0c7c}, 1,
		 {"  0000 (FIXED_binary_add_int8_t_0)", "  147c (OPCODE_LABEL2)", "  0c7c"}, "0c7c"},
	};
	for (auto &c : cases) {
		test_function t(c.code, 4, "t_fn");
		child_result r = run_child([&] { t.run(c.start); });
		EXPECT_EQ(r.status, 127);
		ASSERT_GE(r.lines.size(), c.dump.size() + 2) << c.opcode;
		for (size_t i = 0; i < c.dump.size(); i++)
			EXPECT_EQ(r.lines[i], "DEBUG MESSAGE: " + c.dump[i]) << c.opcode;
		EXPECT_EQ(r.lines[c.dump.size()], std::string("INTERNAL ERROR at ipret:887: run: t_fn: invalid opcode ") +
							  c.opcode + report_tail);
		bool core = false;
		for (size_t i = c.dump.size() + 1; i < r.lines.size(); i++)
			core |= r.lines[i] == "Forcing core dump";
		EXPECT_TRUE(core) << c.opcode;
	}
}

// The dispatch table is the bitwise or of the handler files' tables: a
// handler given by two files would make a pointer that is neither. Every
// defined opcode word has one handler, no other word has any, and the hot
// words have theirs in the file that holds their fast bodies.
TEST(Ipret, HandlerTablesAreDisjoint)
{
	bool defined[OPCODE_TABLE_SIZE] = {};
#define DEFINED_ROW_(opcode, ...) defined[(opcode)] = true;
	OPCODE_ALL_ROWS(DEFINED_ROW_)
#undef DEFINED_ROW_
	const ipret_handler_table *files[] = { &ipret_control_handlers, &ipret_call_handlers, &ipret_fixed_handlers,
					       &ipret_real_handlers, &ipret_array_handlers };
	for (unsigned op = 0; op < OPCODE_TABLE_SIZE; op++) {
		unsigned n = 0;
		for (auto *t : files)
			n += (*t)[op] != nullptr;
		EXPECT_EQ(n, defined[op] ? 1u : 0u) << std::hex << op;
	}
	const struct {
		const ipret_handler_table *file;
		unsigned op;
	} hot[] = {
		{&ipret_control_handlers, 2 * OPCODE_MODE_MULT + OPCODE_JMP},
		{&ipret_call_handlers, OPCODE_CALL},
		{&ipret_call_handlers, OPCODE_MODE_MULT + OPCODE_RETURN},
		{&ipret_fixed_handlers, OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_add},
		{&ipret_real_handlers, OPCODE_REAL_OP + 2 * OPCODE_REAL_TYPE_MULT + OPCODE_REAL_OP_multiply},
		{&ipret_array_handlers, OPCODE_ARRAY_LEN},
	};
	for (auto &h : hot)
		EXPECT_NE((*h.file)[h.op], nullptr) << std::hex << h.op;
}

}
