// Assembly of a finished insn stream: encoding passes until every jump
// reaches, the mapped code with its checkpoint entries, and "dump.s".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/cg-code.h"
#include "tests/codegen/encoder_support.h"
#include "tests/support/runtime.h"

RUNTIME_ENVIRONMENT(RUNTIME_PLATFORM);

namespace {

// A context as the driver has it after the optimizer: the stream being read,
// the label flags, and what encoding needs.
struct asm_context {
	cg_context ctx;
	unsigned passes = 0;

	explicit asm_context(const std::vector<uint8_t> &stream, size_t n_labels = 16, struct data *fn = nullptr)
	{
		cg_context_init(&ctx, fn);
		ctx.n_labels = n_labels;
		ctx.label_flags = (uint8_t *)mem_calloc(n_labels, nullptr);
		ctx.mcode.label_positions = (int32_t *)mem_alloc(4 * n_labels, nullptr);
		ctx.insn_in = (uint8_t *)mem_alloc(stream.size(), nullptr);
		if (!stream.empty())
			memcpy(ctx.insn_in, stream.data(), stream.size());
		ctx.insn_in_len = stream.size();
	}
	~asm_context() { cg_context_done(&ctx); }

	// The driver's loop: encode, resolve; again while jumps were widened.
	int assemble()
	{
		for (;;) {
			passes++;
			for (size_t i = 0; i < ctx.n_labels; i++)
				ctx.mcode.label_positions[i] = -1;
			if (ctx.mcode.bytes)
				mem_free(ctx.mcode.bytes);
			if (ctx.mcode.relocations)
				mem_free(ctx.mcode.relocations);
			ctx.mcode.bytes = (uint8_t *)mem_alloc(0, nullptr);
			ctx.mcode.len = 0;
			ctx.mcode.relocations = (code_relocation *)mem_alloc(0, nullptr);
			ctx.mcode.n_relocations = 0;
			if (!gen_mcode(&ctx))
				return 0;
			int r = resolve_jumps(&ctx);
			if (r != -1)
				return r;
		}
	}
	std::vector<uint8_t> code() const { return std::vector<uint8_t>(ctx.mcode.bytes, ctx.mcode.bytes + ctx.mcode.len); }
	unsigned jump_size_at(size_t reloc) const
	{
		insn_word w;
		memcpy(&w, ctx.insn_in + ctx.mcode.relocations[reloc].insn_offset, 4);
		return insn_jump_size(w);
	}
};

TEST(CodegenAsm, ShortJumpsWidenOnlyWhenTheyMiss)
{
	struct {
		unsigned gap;
		unsigned passes;
		unsigned size;
		const char *head;
	} cases[] = {
		{127, 1, JMP_SHORT, "eb 7f"},
		{200, 2, JMP_NEAR, "e9 c8 00 00 00"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.gap);
		asm_context a(S().jmp(1).nops(c.gap).label(1).i(INSN_RET, 0).b);
		ASSERT_EQ(a.assemble(), 1);
		EXPECT_EQ(a.passes, c.passes);
		EXPECT_EQ(a.jump_size_at(0), c.size);
		std::vector<uint8_t> code = a.code();
		size_t jump = c.size == JMP_NEAR ? 5 : 2;
		EXPECT_EQ(hex(std::vector<uint8_t>(code.begin(), code.begin() + jump)), c.head);
		EXPECT_EQ(code.size(), jump + c.gap + 1);
		EXPECT_EQ(a.ctx.mcode.label_positions[1], (int32_t)(jump + c.gap));
	}
}

TEST(CodegenAsm, JumpsThatMissTogetherWidenInOnePass)
{
	// Both jumps miss in the first pass; a short one between them reaches
	// before and after; all land after the second pass.
	asm_context a(S().jcc(COND_E, 1).jmp(3).label(3).jmp(2).nops(200).label(1).nops(10).label(2).i(INSN_RET, 0).b);
	ASSERT_EQ(a.assemble(), 1);
	EXPECT_EQ(a.passes, 2u);
	ASSERT_EQ(a.ctx.mcode.n_relocations, 3u);
	EXPECT_EQ(a.jump_size_at(0), (unsigned)JMP_NEAR);
	EXPECT_EQ(a.jump_size_at(1), (unsigned)JMP_SHORT);
	EXPECT_EQ(a.jump_size_at(2), (unsigned)JMP_NEAR);
	std::vector<uint8_t> code = a.code();
	EXPECT_EQ(hex(std::vector<uint8_t>(code.begin(), code.begin() + 13)),
		  "0f 84 cf 00 00 00 eb 00 e9 d2 00 00 00");
	EXPECT_EQ(a.ctx.mcode.label_positions[1], 13 + 200);
	EXPECT_EQ(a.ctx.mcode.label_positions[2], 13 + 210);
}

TEST(CodegenAsm, EmptyStreamAndOverrun)
{
	asm_context a({});
	EXPECT_EQ(a.assemble(), 1);
	EXPECT_EQ(a.ctx.mcode.len, 0u);
	EXPECT_NE(a.ctx.mcode.bytes, nullptr);

	// An insn word cut short by the end of the stream.
	EXPECT_DEATH(
		{
			asm_context b({0x02, 0x00});
			b.assemble();
		},
		"gen_mcode: ran out of code");
}

// A function object with a name, as the dump and the mapping see it.
struct named_function {
	struct data *fn;
	explicit named_function(const char *name)
	{
		fn = (struct data *)mem_calloc(DATA_PAYLOAD_OFFSET + sizeof(data_function), nullptr);
		fn->tag = DATA_TAG_function;
		da(fn, function)->function_name = const_cast<char *>(name);
	}
	~named_function() { mem_free(fn); }
};

struct data *new_codegen_data(size_t n_entries)
{
	size_t size = DATA_PAYLOAD_OFFSET + sizeof(data_codegen) + n_entries * sizeof(uint8_t *);
	auto *d = (struct data *)mem_calign(size, 2, nullptr);
	d->tag = DATA_TAG_codegen;
	return d;
}

TEST(CodegenAsm, MappedCodeAndEntries)
{
	// Entry 0 returns 7, entry 2 returns 9; entry 1's label was never placed
	// and entry 3 was made only to fill a gap.
	S s;
	s.label(1).i(INSN_MOV).r(R_AX).imm(7).i(INSN_RET, 0);
	s.label(3).i(INSN_MOV).r(R_AX).imm(9).i(INSN_RET, 0);
	asm_context a(s.b);
	ASSERT_EQ(a.assemble(), 1);
	std::vector<uint8_t> code = a.code();

	cg_entry_record records[4] = {{1, nullptr, nullptr, 0}, {2, nullptr, nullptr, 0}, {3, nullptr, nullptr, 0},
				      {0, nullptr, nullptr, 0}};
	a.ctx.entry_records = (cg_entry_record *)mem_alloc(sizeof records, nullptr);
	memcpy(a.ctx.entry_records, records, sizeof records);
	a.ctx.n_entries = 4;
	a.ctx.codegen_result = new_codegen_data(4);
	ASSERT_TRUE(map_code(&a.ctx));
	EXPECT_EQ(a.ctx.mcode.bytes, nullptr);

	data_codegen *cd = da(a.ctx.codegen_result, codegen);
	ASSERT_EQ(cd->n_entries, 4u);
	ASSERT_EQ(cd->code_size, code.size());
	EXPECT_EQ(cd->code_start, cd->code_base);
	EXPECT_EQ(memcmp(cd->code_base, code.data(), code.size()), 0);
	EXPECT_EQ(cd->entries[0], cd->code_base);
	EXPECT_EQ(cd->entries[1], nullptr);
	EXPECT_EQ(cd->entries[2], cd->code_base + a.ctx.mcode.label_positions[3]);
	EXPECT_EQ(cd->entries[3], nullptr);
	EXPECT_EQ(((uint32_t(*)(void))cd->entries[0])(), 7u);
	EXPECT_EQ(((uint32_t(*)(void))cd->entries[2])(), 9u);
	os_code_unmap(cd->code_base, cd->code_size);
}

// "dump.s" in a fresh directory that stands in for the current one.
struct dump_dir {
	std::string path;
	dir_handle_t saved;
	explicit dump_dir(bool create = true)
	{
		char t[] = "/tmp/vesk-dump-XXXXXX";
		path = mkdtemp(t);
		if (create)
			std::ofstream(path + "/dump.s").flush();
		saved = os_cwd;
		os_cwd = os_dir_open(saved, path.c_str(), 0, nullptr);
		dump_mutex_init();
	}
	~dump_dir()
	{
		dump_mutex_done();
		os_dir_close(os_cwd);
		os_cwd = saved;
		unlink((path + "/dump.s").c_str());
		unlink((path + "/dump.o").c_str());
		rmdir(path.c_str());
	}
	std::string text() const
	{
		std::ifstream f(path + "/dump.s");
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
};

void set_code(cg_context *ctx, const std::vector<uint8_t> &bytes)
{
	ctx->mcode.bytes = (uint8_t *)mem_alloc(bytes.size(), nullptr);
	if (!bytes.empty())
		memcpy(ctx->mcode.bytes, bytes.data(), bytes.size());
	ctx->mcode.len = bytes.size();
}

std::string byte_line(const std::vector<uint8_t> &bytes, size_t from, size_t n)
{
	std::string s = "\t.byte\t";
	char b[8];
	for (size_t i = from; i < from + n; i++) {
		snprintf(b, sizeof b, i > from ? ",0x%02x" : "0x%02x", bytes[i]);
		s += b;
	}
	return s;
}

TEST(CodegenAsm, DumpLinesNamesAndAssembler)
{
	dump_dir dir;
	uint64_t n = dump_counter;

	std::vector<uint8_t> bytes(300);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = (uint8_t)(i * 7);
	named_function f("lib/list/map");
	cg_context c;
	cg_context_init(&c, f.fn);
	set_code(&c, bytes);
	dump_code_bytes(&c);
	cg_context_done(&c);

	// A shared stub has no name; empty code has no ".byte" line; a name
	// with bytes no label can hold cannot break the file.
	cg_context s;
	cg_context_init(&s, nullptr);
	set_code(&s, {0xc3});
	dump_code_bytes(&s);
	cg_context_done(&s);
	named_function e("empty\n.fill 9 -x");
	cg_context_init(&s, e.fn);
	set_code(&s, {});
	dump_code_bytes(&s);
	cg_context_done(&s);
	EXPECT_EQ(dump_counter, n + 3);

	std::string expected = "_" + std::to_string(n) + "_lib_list_map:\n" + byte_line(bytes, 0, 256) + "\n" +
			       byte_line(bytes, 256, 44) + "\n" + "_" + std::to_string(n + 1) + "_:\n\t.byte\t0xc3\n" +
			       "_" + std::to_string(n + 2) + "_empty_.fill_9__x:\n";
	EXPECT_EQ(dir.text(), expected);

	// The assembler takes the file back and gives the same bytes.
	if (system("command -v as >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no assembler";
	std::string cmd = "as --32 -o " + dir.path + "/dump.o " + dir.path + "/dump.s";
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
	struct stat st;
	ASSERT_EQ(stat((dir.path + "/dump.o").c_str(), &st), 0);
	cmd = "objcopy -O binary -j .text " + dir.path + "/dump.o " + dir.path + "/dump.bin 2>/dev/null";
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
	std::ifstream in(dir.path + "/dump.bin", std::ios::binary);
	std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	unlink((dir.path + "/dump.bin").c_str());
	bytes.push_back(0xc3);
	EXPECT_EQ(back, bytes);
}

TEST(CodegenAsm, DumpNeedsTheFileThatStartUpMade)
{
	EXPECT_DEATH(
		{
			dump_dir dir(false);
			named_function f("f");
			cg_context c;
			cg_context_init(&c, f.fn);
			set_code(&c, {0x90});
			dump_code_bytes(&c);
		},
		"");
}

} // namespace
