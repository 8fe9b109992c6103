// The I/O dispatcher and its operations, driven directly on a hand-built
// frame: forcing and checking of inputs, operand forms, exceptions into every
// output, arguments, environment, dump queries, files, streams and status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "base/args.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio-signature.h"
#include "io/ipio.h"
#include "tests/data/types_env.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/test_child.h"

namespace {

// One OPCODE_IO instruction in a function whose slots have the given types.
// Slot numbers in tests are counted after the slots that hold the flag bytes.
constexpr uint32_t FLAG_SLOTS = 4;

struct io_call {
	std::vector<uint16_t> words;
	std::vector<const struct type *> types;
	test_function *fn = nullptr;
	frame_s *fp = nullptr;

	io_call(uint8_t code, std::vector<uint32_t> outs, std::vector<uint32_t> ins, std::vector<uint32_t> params,
		std::vector<const struct type *> slot_types)
	{
		types.assign(FLAG_SLOTS, type_get_fixed(0, true));
		types.insert(types.end(), slot_types.begin(), slot_types.end());
		words.push_back((uint16_t)(OPCODE_IO + 2 * OPCODE_MODE_MULT));
		words.push_back((uint16_t)(code | outs.size() << 8));
		words.push_back((uint16_t)(ins.size() | params.size() << 8));
		for (auto *l : {&outs, &ins, &params})
			for (uint32_t v : *l) {
				if (l != &params)
					v += FLAG_SLOTS;
				words.push_back((uint16_t)v);
				words.push_back((uint16_t)(v >> 16));
			}
		fn = new test_function(words, (uint32_t)types.size(), "io_test");
		EXPECT_LE(da(fn->fn, function)->n_bitmap_slots, FLAG_SLOTS);
		da(fn->fn, function)->slot_types = types.data();
		fp = u_stack_alloc(nullptr, fn->fn, nullptr);
		memset(fp, 0, 4 * types.size());
	}
	~io_call()
	{
		for (uint32_t s = FLAG_SLOTS; s < types.size(); s++)
			if (frame_test_flag(fp, s)) {
				frame_clear_flag(fp, s);
				pointer_dereference(*frame_pointer(fp, s));
			}
		u_stack_free(frame_stack_chunk(fp));
		delete fn;
	}
	pointer_t *ptr(uint32_t slot) const { return frame_pointer(fp, slot + FLAG_SLOTS); }
	unsigned char *var(uint32_t slot) const { return frame_var(fp, slot + FLAG_SLOTS); }
	bool flag(uint32_t slot) const { return frame_test_flag(fp, slot + FLAG_SLOTS); }
	void set_ptr(uint32_t slot, pointer_t p)
	{
		*ptr(slot) = p;
		frame_set_flag(fp, slot + FLAG_SLOTS);
	}
	void *run()
	{
		const code_t *ip = da(fn->fn, function)->code;
		return u_ipret_io(fp, ip, (uint8_t)ip[1], (uint8_t)(ip[1] >> 8), (uint8_t)ip[2], (uint8_t)(ip[2] >> 8));
	}
	void set_int(uint32_t slot, int32_t v) { memcpy(var(slot), &v, 4); }
	void set_int64(uint32_t slot, int64_t v) { memcpy(var(slot), &v, 8); }
	int32_t get_int(uint32_t slot) const
	{
		int32_t v;
		memcpy(&v, var(slot), 4);
		return v;
	}
	void set_bytes(uint32_t slot, const std::string &s)
	{
		struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)s.data(), s.size(), nullptr);
		set_ptr(slot, pointer_data(a));
	}
	std::string bytes(uint32_t slot) const
	{
		EXPECT_TRUE(flag(slot));
		char *s;
		size_t len;
		u_array_to_bytes(ptr(slot), &s, &len);
		std::string r(s, len - 1);
		mem_free(s);
		return r;
	}
	// The exception in a slot, or null.
	struct thunk *exception(uint32_t slot) const
	{
		if (!flag(slot) || !pointer_is_thunk(*ptr(slot)))
			return nullptr;
		struct thunk *t = pointer_get_thunk(*ptr(slot));
		return t->tag == THUNK_TAG_EXCEPTION ? t : nullptr;
	}
	error_value error(uint32_t slot) const
	{
		struct thunk *t = exception(slot);
		EXPECT_NE(t, nullptr);
		return t ? tk_exception(t)->err : error_value{};
	}
};

const struct type *t_int() { return type_get_from_tag(TYPE_TAG_INT + 2); }
const struct type *t_int64() { return type_get_from_tag(TYPE_TAG_INT + 3); }
const struct type *t_unit() { return type_get_fixed(0, true); }
const struct type *t_ptr() { return type_get_unknown(); }
const struct type *t_bool() { return type_get_bool(); }

bool same_error(error_value a, error_value b)
{
	return a.error_class == b.error_class && a.error_type == b.error_type && a.error_aux == b.error_aux;
}

pointer_t new_exception(int32_t aux)
{
	return pointer_thunk(u_thunk_alloc_exception_error(error_value_make(1, ERROR_TYPE_INVALID_OPERATION, aux), nullptr,
							   nullptr, nullptr, file_line));
}

// The dummy directory: a directory handle without a platform directory.
pointer_t dummy_dir()
{
	struct data *d = u_data_alloc_resource_mayfail(sizeof(dir_handle_resource), io_dir_handle_destructor, nullptr, file_line);
	((dir_handle_resource *)da(d, resource)->flexible_array)->os_dir = nullptr;
	return pointer_data(d);
}

// The operand counts and parameters of a valid instruction of the operation,
// and its signature; false for a code that has none.
bool some_instruction(uint8_t code, uint8_t *n_out, uint8_t *n_in, std::vector<uint32_t> *params, io_signature *sig)
{
	for (const std::vector<uint32_t> &p : {std::vector<uint32_t>{}, {1}, {9}, {1, 1, 1, 1}}) {
		const char *why;
		// Four inputs select the input form of the operations that have two.
		io_signature_for(code, 1, 4, (uint8_t)p.size(), p.data(), sig, &why);
		if (why && !strcmp(why, "invalid operation"))
			return false;
		*n_out = sig->min_outputs ? sig->min_outputs : 1;
		*n_in = sig->max_inputs == 255 ? sig->min_inputs : sig->max_inputs;
		if (io_signature_for(code, *n_out, *n_in, (uint8_t)p.size(), p.data(), sig, &why)) {
			*params = p;
			return true;
		}
	}
	return false;
}

// Every input an operation looks at is forced before it acts, in order: an
// exception there reaches every output, whatever later inputs hold.
TEST(Ipio, InputsAreForcedInOrderFirst)
{
	unsigned checked = 0;
	for (unsigned code = 0; code < IO_N_OPERATIONS; code++) {
		uint8_t n_out = 0, n_in = 0;
		std::vector<uint32_t> params;
		io_signature sig;
		if (!some_instruction((uint8_t)code, &n_out, &n_in, &params, &sig))
			continue;
		// These run with an execution or the loader, which this test has not.
		if (code == IO_NO_TERMINATION_BEGIN || code == IO_NO_TERMINATION_END || code == IO_LOAD_FUNCTION ||
		    code == IO_LOAD_FUNCTION_REFERENCE || code == IO_REGISTER_DEPENDENCE || code == IO_REAL_TO_INT || code == IO_EVALUATE)
			continue;
		// The process handle is followed by the operation itself (below for
		// the inputs of a directory action).
		unsigned n = code == IO_WAIT_FOR_PROCESS ? 1 : code == IO_DIR_ACTION ? 3 : n_in;
		for (unsigned k = 0; k < n; k++) {
			char kind = io_signature_kind(sig.inputs, k);
			if (kind == 'a' || kind == 'Z')
				continue;
			SCOPED_TRACE("operation " + std::to_string(code) + " input " + std::to_string(k));
			std::vector<uint32_t> outs, ins;
			for (unsigned i = 0; i < n_out; i++)
				outs.push_back(i);
			for (unsigned i = 0; i < n_in; i++)
				ins.push_back(n_out + i);
			io_call c((uint8_t)code, outs, ins, params, std::vector<const struct type *>(n_out + n_in, t_ptr()));
			pointer_t first = new_exception(1), later = new_exception(2);
			for (unsigned i = 0; i < n_in; i++) {
				if (i < k)
					c.set_bytes(n_out + i, "x");
				else
					c.set_ptr(n_out + i, pointer_reference_owned(i == k ? first : later));
			}
			EXPECT_EQ(c.run(), IO_STATUS_DONE);
			for (unsigned i = 0; i < n_out; i++)
				EXPECT_EQ(c.exception(i), pointer_get_thunk(first)) << "output " << i;
			pointer_dereference(first);
			pointer_dereference(later);
			checked++;
		}
	}
	EXPECT_GT(checked, 0u);
}

// The value of a forced input is checked against its kind once all are
// forced; a directory action checks its directory and name before it forces
// the inputs its action adds.
TEST(Ipio, KindsAreCheckedAfterForcing)
{
	enum fill { BYTES, INT, DIR, EXCEPTION };
	struct row {
		uint8_t code;
		uint32_t param;
		std::vector<fill> inputs;	// after the world token
		error_value want;		// aux 7: the exception of the input
	} rows[] = {
		{IO_STREAM_READ, 0, {BYTES, INT}, IO_ERROR_INVALID_HANDLE},
		{IO_STREAM_READ, 0, {BYTES, EXCEPTION}, error_value_make(1, ERROR_TYPE_INVALID_OPERATION, 7)},
		{IO_GET_STD_HANDLE, 0, {BYTES}, IO_ERROR_INVALID_OPERATION},
		{IO_DIR_ACTION, 3, {BYTES, BYTES, EXCEPTION}, IO_ERROR_INVALID_HANDLE},
		{IO_DIR_ACTION, 3, {DIR, BYTES, EXCEPTION}, error_value_make(1, ERROR_TYPE_INVALID_OPERATION, 7)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("operation " + std::to_string(r.code) + " with " + std::to_string(r.inputs.size()) + " inputs");
		std::vector<uint32_t> ins = {2};
		std::vector<const struct type *> types = {t_unit(), t_ptr(), t_unit()};
		for (size_t i = 0; i < r.inputs.size(); i++) {
			ins.push_back(3 + (uint32_t)i);
			types.push_back(r.inputs[i] == INT ? t_int() : t_ptr());
		}
		std::vector<uint32_t> params;
		if (r.code == IO_DIR_ACTION)
			params.push_back(r.param);
		// A directory action gives the world token alone.
		bool one = r.code == IO_DIR_ACTION;
		io_call c(r.code, one ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1}, ins, params, types);
		for (size_t i = 0; i < r.inputs.size(); i++) {
			uint32_t slot = 3 + (uint32_t)i;
			switch (r.inputs[i]) {
			case BYTES: c.set_bytes(slot, "x"); break;
			case INT: c.set_int(slot, 1); break;
			case DIR: c.set_ptr(slot, dummy_dir()); break;
			case EXCEPTION: c.set_ptr(slot, new_exception(7)); break;
			}
		}
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_TRUE(same_error(c.error(0), r.want));
		if (!one) {
			EXPECT_EQ(c.exception(0), c.exception(1));
		}
	}
}

// An operation that gives the world token back hands on input 0 as it is;
// one whose first output is something else leaves it there.
TEST(Ipio, WorldTokenPassesThrough)
{
	struct row {
		uint8_t code;
		std::vector<uint32_t> params;
		bool passes;
	} rows[] = {
		{IO_N_STD_HANDLES, {}, true},
		{IO_GET_TIME, {1}, true},
		{IO_ROOT_DIR, {5}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("operation " + std::to_string(r.code));
		bool two = r.code != IO_ROOT_DIR;
		// Slot 1 is 8 bytes wide: the input follows in slot 3.
		io_call c(r.code, two ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0}, {3}, r.params,
			  {t_ptr(), t_int64(), t_unit(), t_ptr()});
		c.set_bytes(3, "world");
		pointer_t world = *c.ptr(3);
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		ASSERT_TRUE(c.flag(0));
		EXPECT_EQ(c.exception(0), nullptr);
		EXPECT_EQ(*c.ptr(0) == world, r.passes);
		EXPECT_EQ(*c.ptr(3), world);
	}
}

TEST(Ipio, InvalidCodeIsInternalError)
{
	EXPECT_EXIT_SPAWNED(
		{
			io_call c(0, {}, {}, {}, {t_unit()});
			const code_t *ip = da(c.fn->fn, function)->code;
			u_ipret_io(c.fp, ip, 200, 0, 0, 0);
		},
		::testing::ExitedWithCode(127), "ipret_io: invalid io code 200");
}

TEST(Ipio, ExceptionReachesEveryOutputWithOneReferenceEach)
{
	// Parameter form: class 1, type 6, aux 0, no stack trace; three outputs.
	io_call c(IO_EXCEPTION_MAKE, {0, 1, 2}, {}, {1, ERROR_TYPE_INVALID_OPERATION, 0, 0}, {t_ptr(), t_ptr(), t_ptr()});
	EXPECT_EQ(c.run(), IO_STATUS_DONE);
	struct thunk *t = c.exception(0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(c.exception(1), t);
	EXPECT_EQ(c.exception(2), t);
	// Three references: the stored count is one less.
	EXPECT_EQ(refcount_get_nonatomic(&t->refcount_), 2u);
	EXPECT_TRUE(same_error(tk_exception(t)->err, IO_ERROR_INVALID_OPERATION));
}

TEST(Ipio, ExceptionMakeFromInputs)
{
	struct row {
		int32_t cls, type, aux;
		error_value want;
	} rows[] = {
		{1, 9, 5, error_value_make(1, 9, 5)},
		{6, 9, 5, IO_ERROR_INVALID_OPERATION},
		{1, 36, 0, IO_ERROR_INVALID_OPERATION},
		{0x8000, 1, 0, IO_ERROR_TOO_LARGE},
		{-1, 1, 0, IO_ERROR_NEGATIVE_INDEX},
	};
	for (auto &r : rows) {
		io_call c(IO_EXCEPTION_MAKE, {0}, {1, 2, 3, 4}, {}, {t_ptr(), t_int(), t_int(), t_int(), t_bool()});
		c.set_int(1, r.cls);
		c.set_int(2, r.type);
		c.set_int(3, r.aux);
		*c.var(4) = 0;
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_TRUE(same_error(c.error(0), r.want)) << r.cls << " " << r.type;
	}
}

TEST(Ipio, ExceptionTexts)
{
	io_call make(IO_EXCEPTION_MAKE, {0}, {}, {1, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0, 0}, {t_ptr()});
	make.run();
	pointer_t ex = *make.ptr(0);

	struct row {
		uint8_t code;
		const char *want;
	} rows[] = {
		{IO_EXCEPTION_STRING, "Index out of range"},
		{IO_EXCEPTION_PAYLOAD, ""},
	};
	for (auto &r : rows) {
		io_call c(r.code, {0}, {1}, {}, {t_ptr(), t_ptr()});
		c.set_ptr(1, pointer_reference_owned(ex));
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_EQ(c.bytes(0), r.want);
	}

	// A value without an exception: "Invalid operation".
	io_call c(IO_EXCEPTION_STRING, {0}, {1}, {}, {t_ptr(), t_int()});
	c.set_int(1, 5);
	EXPECT_EQ(c.run(), IO_STATUS_DONE);
	EXPECT_TRUE(same_error(c.error(0), IO_ERROR_INVALID_OPERATION));
}

TEST(Ipio, ArgumentsAndEnvironment)
{
	char prog[] = "prog.vesk", a1[] = "with space", a2[] = "\xc3\xa9t\xc3\xa9";
	char *argv_[] = {prog, a1, a2};
	char **saved = args_left;
	int saved_n = n_args_left;
	args_left = argv_;
	n_args_left = 3;
	{
		io_call c(IO_GET_ARGS, {0}, {1}, {}, {t_ptr(), t_unit()});
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		struct data *a = pointer_get_data(*c.ptr(0));
		ASSERT_EQ(u_array_len(a), 3u);
		for (int i = 0; i < 3; i++) {
			pointer_t *el;
			unsigned char *flat;
			const struct type *ft;
			int32_t run;
			ASSERT_TRUE(u_array_read(a, i, &el, &flat, &ft, &run));
			char *s;
			size_t len;
			u_array_to_bytes(el, &s, &len);
			EXPECT_EQ(std::string(s, len - 1), argv_[i]);
			mem_free(s);
		}
	}
	args_left = saved;
	n_args_left = saved_n;

	setenv("vesk_ipio_Test", "MiXed=1", 1);
	io_call c(IO_GET_ENVIRONMENT, {0, 1}, {2}, {}, {t_unit(), t_ptr(), t_unit()});
	EXPECT_EQ(c.run(), IO_STATUS_DONE);
	std::string env = c.bytes(1);
	EXPECT_NE(env.find(std::string("VESK_IPIO_TEST=MiXed=1\0", 23)), std::string::npos);
	unsetenv("vesk_ipio_Test");
}

TEST(Ipio, GetDumpAnswersByOption)
{
	const char *saved = dump_pcode;
	struct row {
		const char *value;
		const char *want;
	} rows[] = {{nullptr, ""}, {"", "*"}, {"f,g", "f,g"}};
	for (auto &r : rows) {
		dump_pcode = r.value;
		io_call c(IO_GET_DUMP, {0}, {1}, {}, {t_ptr(), t_ptr()});
		c.set_bytes(1, "pcode");
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_EQ(c.bytes(0), r.want);
	}
	dump_pcode = saved;
}

TEST(Ipio, ForeignFunctionsAreNotSupported)
{
	for (uint8_t code : {98, 109, 112, 127}) {
		io_call c(code, {0}, {}, {}, {t_ptr()});
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_TRUE(same_error(c.error(0), IO_ERROR_NOT_SUPPORTED));
	}
}

/* ---------------------------------------------------------------------- */
/* Files.                                                                  */
/* ---------------------------------------------------------------------- */

struct file_fixture : ::testing::Test {
	std::string dir;
	void SetUp() override
	{
		char t[] = "/tmp/vesk-ipio-XXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		dir = t;
	}
	void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

	// Slots: 0 world out, 1 result, 2 world in, 3 dir, 4 path, 5 flags, 6 mode.
	void *open(uint8_t code, const std::string &name, int32_t flags, pointer_t *handle, error_value *err = nullptr)
	{
		io_call c(code, {0, 1}, {2, 3, 4, 5, 6}, {}, {t_unit(), t_ptr(), t_unit(), t_ptr(), t_ptr(), t_int(), t_int()});
		c.set_ptr(3, dummy_dir());
		// Without a directory handle only drive-absolute paths open.
		c.set_bytes(4, "C:" + dir + "/" + name);
		c.set_int(5, flags);
		c.set_int(6, 0600);
		void *r = c.run();
		*handle = 0;
		if (c.exception(0)) {
			if (err)
				*err = c.error(0);
		} else {
			*handle = pointer_reference_owned(*c.ptr(1));
		}
		return r;
	}
	void write_file(const std::string &name, const std::string &content)
	{
		FILE *f = fopen((dir + "/" + name).c_str(), "wb");
		fwrite(content.data(), 1, content.size(), f);
		fclose(f);
	}
	std::string read_file(const std::string &name)
	{
		FILE *f = fopen((dir + "/" + name).c_str(), "rb");
		std::string r;
		char buf[256];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0)
			r.append(buf, n);
		fclose(f);
		return r;
	}
	std::string stream_read(pointer_t h, int32_t size)
	{
		io_call c(IO_STREAM_READ, {0, 1}, {2, 3, 4}, {}, {t_unit(), t_ptr(), t_unit(), t_ptr(), t_int()});
		c.set_ptr(3, pointer_reference_owned(h));
		c.set_int(4, size);
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		return c.bytes(1);
	}
	int32_t write(uint8_t code, pointer_t h, const std::string &s, int64_t pos = 0, error_value *err = nullptr)
	{
		std::vector<uint32_t> ins = {2, 3, 4};
		if (code == IO_BLOCK_WRITE)
			ins.push_back(5);
		io_call c(code, {0, 1}, ins, {}, {t_unit(), t_int(), t_unit(), t_ptr(), t_ptr(), t_int64(), t_unit()});
		c.set_ptr(3, pointer_reference_owned(h));
		c.set_bytes(4, s);
		c.set_int64(5, pos);
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		if (err && c.exception(0))
			*err = c.error(0);
		return c.get_int(1);
	}
};

TEST_F(file_fixture, OpenFlagsAreChecked)
{
	write_file("exists", "x");
	struct row {
		uint8_t code;
		const char *name;
		int32_t flags;
		bool opens;
	} rows[] = {
		{IO_STREAM_OPEN_READ, "exists", 0, true},
		{IO_STREAM_OPEN_READ, "exists", 0x20, true},
		{IO_STREAM_OPEN_READ, "exists", 8, false},
		{IO_STREAM_OPEN_READ, "exists", 0x40, false},
		{IO_STREAM_OPEN_WRITE, "new", 0x10, false},
		{IO_BLOCK_OPEN, "exists", 0, false},
		{IO_BLOCK_OPEN, "exists", 1, true},
		{IO_STREAM_OPEN_READ_WRITE, "exists", 0, false},	// a regular file is no device or FIFO
	};
	for (auto &r : rows) {
		pointer_t h;
		error_value err{};
		open(r.code, r.name, r.flags, &h, &err);
		EXPECT_EQ(h != 0, r.opens) << (int)r.code << " " << r.flags << " error " << err.error_class << "/" << err.error_type << "/" << err.error_aux;
		if (h)
			pointer_dereference(h);
		else
			EXPECT_TRUE(same_error(err, IO_ERROR_INVALID_OPERATION)) << (int)r.code << " " << r.flags;
	}
	// Exclusive create of an existing file: the platform's error.
	pointer_t h;
	error_value err{};
	open(IO_STREAM_OPEN_WRITE, "exists", 8 | 0x10, &h, &err);
	EXPECT_EQ(h, 0u);
	EXPECT_FALSE(same_error(err, IO_ERROR_INVALID_OPERATION));
	// A missing file is an exception, not a crash.
	open(IO_STREAM_OPEN_READ, "missing", 0, &h, &err);
	EXPECT_EQ(h, 0u);
}

TEST_F(file_fixture, WriteTruncatesOrAppends)
{
	write_file("f", "old contents");
	pointer_t h;
	open(IO_STREAM_OPEN_WRITE, "f", 0, &h);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(write(IO_STREAM_WRITE, h, "new"), 3);
	pointer_dereference(h);
	EXPECT_EQ(read_file("f"), "new");

	open(IO_STREAM_OPEN_WRITE, "f", 4, &h);
	EXPECT_EQ(write(IO_STREAM_WRITE, h, "+more"), 5);
	pointer_dereference(h);
	EXPECT_EQ(read_file("f"), "new+more");
}

TEST_F(file_fixture, ReadsAndPositions)
{
	std::string content(100, 'a');
	for (size_t i = 0; i < content.size(); i++)
		content[i] = (char)('a' + i % 26);
	write_file("f", content);
	pointer_t h;
	open(IO_STREAM_OPEN_READ, "f", 0, &h);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(stream_read(h, 0), "");
	EXPECT_EQ(stream_read(h, 10), content.substr(0, 10));
	EXPECT_EQ(stream_read(h, 1000), content.substr(10));
	pointer_dereference(h);

	open(IO_BLOCK_OPEN, "f", 1 | 2, &h);
	ASSERT_NE(h, 0u);
	{
		io_call c(IO_BLOCK_READ, {0, 1}, {2, 3, 4, 5}, {}, {t_unit(), t_ptr(), t_unit(), t_ptr(), t_int(), t_int64(), t_unit()});
		c.set_ptr(3, pointer_reference_owned(h));
		c.set_int(4, 100);
		c.set_int64(5, 90);
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		EXPECT_EQ(c.bytes(1), content.substr(90));
	}
	{
		// Origin 1, offset -10, after positioning at 50 from the start.
		int64_t pos = -1;
		for (auto [origin, off, want] : {std::tuple{0u, 50LL, 50LL}, std::tuple{1u, -10LL, 40LL}, std::tuple{2u, 0LL, 100LL}}) {
			// Outputs: world 0, position 2 (and 3); inputs: world 4, handle 5, offset 6 (and 7).
			io_call c(IO_LSEEK, {0, 2}, {4, 5, 6}, {origin},
				  {t_unit(), t_unit(), t_int64(), t_unit(), t_unit(), t_ptr(), t_int64(), t_unit()});
			c.set_ptr(5, pointer_reference_owned(h));
			c.set_int64(6, off);
			EXPECT_EQ(c.run(), IO_STATUS_DONE);
			memcpy(&pos, c.var(2), 8);
			EXPECT_EQ(pos, want);
		}
	}
	error_value err{};
	EXPECT_EQ(write(IO_BLOCK_WRITE, h, "XY", -1, &err), 0);
	EXPECT_TRUE(same_error(err, IO_ERROR_NEGATIVE_INDEX));
	EXPECT_EQ(write(IO_BLOCK_WRITE, h, "XY", 4), 2);
	pointer_dereference(h);
	EXPECT_EQ(read_file("f").substr(0, 8), content.substr(0, 4) + "XY" + content.substr(6, 2));
}

// A stream write of the usual shape with a 4-byte world token (taken whole,
// without the dispatcher's context) and with a 1-byte one (the dispatcher's
// general path) ends the same way for every form of handle and bytes: the
// same count, the same exception, the same bytes on the file.
TEST_F(file_fixture, StreamWriteEndsAlikeOnEveryPath)
{
	// A broken pipe is an exception of the write, not the end of the tests.
	signal(SIGPIPE, SIG_IGN);
	std::string long_text(1000, 'x');
	for (size_t i = 0; i < long_text.size(); i++)
		long_text[i] = (char)('a' + i % 26);
	enum { FILE_W, FILE_R, WRITE_ACCESS_ON_READ, BROKEN_PIPE };
	enum { FLAT, SLICE, INT64 };
	struct row {
		const char *what;
		int handle;
		uint8_t access;
		int form;
		std::string text;
		bool count_owned; // the count's slot holds an object before the write
		int32_t count;
		error_value err; // error_class 0: none
		std::string file;
	} rows[] = {
		{"flat bytes", FILE_W, IO_ACCESS_WRITE, FLAT, "hello", false, 5, {}, "hello"},
		{"a slice", FILE_W, IO_ACCESS_WRITE, SLICE, "0123456789", false, 7, {}, "3456789"},
		{"nothing", FILE_W, IO_ACCESS_WRITE, FLAT, "", false, 0, {}, ""},
		{"at most 512 bytes at once", FILE_W, IO_ACCESS_WRITE, FLAT, long_text, false, 512, {}, long_text.substr(0, 512)},
		// 800 bytes of int64: 512 go, 64 whole elements.
		{"whole elements", FILE_W, IO_ACCESS_WRITE, INT64, std::string(800, 'q'), false, 64, {}, std::string(512, 'q')},
		{"an owned count slot", FILE_W, IO_ACCESS_WRITE, FLAT, "hi", true, 2, {}, "hi"},
		{"no write access", FILE_R, IO_ACCESS_READ, FLAT, "hello", false, -1, IO_ERROR_INVALID_HANDLE, ""},
		{"the system refuses", WRITE_ACCESS_ON_READ, IO_ACCESS_WRITE, FLAT, "hello", false, 0,
		 IO_ERROR_INVALID_OPERATION, ""},
		{"a broken pipe", BROKEN_PIPE, IO_ACCESS_WRITE, FLAT, "hello", false, 0, {}, ""},
	};
	error_value broken_pipe{};
	for (const row &r : rows) {
		for (const struct type *world : {t_int(), t_unit()}) {
			SCOPED_TRACE(std::string(r.what) + (world == t_int() ? ", 4-byte world" : ", 1-byte world"));
			write_file("f", "");
			error_value err{};
			os_handle *oh[2] = {nullptr, nullptr};
			std::string path = "C:" + dir + "/f";
			switch (r.handle) {
			case FILE_W:
				oh[0] = os_open(nullptr, path.c_str(), OS_O_WRONLY, 0, &err);
				break;
			case FILE_R:
			case WRITE_ACCESS_ON_READ:
				oh[0] = os_open(nullptr, path.c_str(), OS_O_RDONLY, 0, &err);
				break;
			case BROKEN_PIPE: {
				os_handle *p[2];
				ASSERT_TRUE(os_pipe(p, 0, &err));
				os_close(p[0]);
				oh[0] = p[1];
				break;
			}
			}
			ASSERT_NE(oh[0], nullptr);
			// A handle as a standard one is: written by the calling thread.
			struct data *res = u_data_alloc_resource_mayfail(sizeof(handle_resource), io_handle_destructor, nullptr, file_line);
			auto *hr = (handle_resource *)da(res, resource)->flexible_array;
			hr->os_handle = oh[0];
			hr->non_blocking = 0;
			hr->access = r.access;
			hr->saved_tty = nullptr;

			io_call c(IO_STREAM_WRITE, {0, 1}, {2, 3, 4}, {}, {world, t_int(), world, t_ptr(), t_ptr()});
			uint32_t token = world == t_int() ? 0x5a5a1234u : 0x34u;
			memcpy(c.var(2), &token, world->size);
			c.set_ptr(3, pointer_data(res));
			if (r.form == INT64) {
				auto *a = u_array_from_flat_mem(type_get_fixed(3, false), (const unsigned char *)r.text.data(),
								r.text.size() / 8, nullptr);
				c.set_ptr(4, pointer_data(a));
			} else if (r.form == SLICE) {
				c.set_bytes(4, r.text);
				struct data *whole = pointer_get_data(*c.ptr(4));
				struct data *sl = u_array_sub(whole, 3, (array_index)(r.text.size() - 3), false, nullptr);
				ASSERT_EQ(da_tag(sl), DATA_TAG_array_slice);
				pointer_dereference(*c.ptr(4));
				*c.ptr(4) = pointer_data(sl);
			} else {
				c.set_bytes(4, r.text);
			}
			if (r.count_owned)
				c.set_bytes(1, "held");
			EXPECT_EQ(c.run(), IO_STATUS_DONE);
			if (r.handle == BROKEN_PIPE) {
				// The system's error, the same on both paths.
				ASSERT_NE(c.exception(0), nullptr);
				if (world == t_int())
					broken_pipe = c.error(0);
				else
					EXPECT_TRUE(same_error(c.error(0), broken_pipe));
			} else if (r.err.error_class) {
				EXPECT_TRUE(same_error(c.error(0), r.err));
			} else {
				EXPECT_EQ(c.exception(0), nullptr);
				uint32_t out = 0;
				memcpy(&out, c.var(0), world->size);
				EXPECT_EQ(out, token);
			}
			if (r.count >= 0) {
				EXPECT_FALSE(c.flag(1));
				EXPECT_EQ(c.get_int(1), r.count);
			} else {
				// Refused before anything was written: the exception in every output.
				EXPECT_EQ(c.exception(1), c.exception(0));
			}
			EXPECT_EQ(read_file("f"), r.file);
		}
	}
}

// The status of an open file and of the file system of a handle or a
// directory: the fields a mask selects, lowest bit first.
TEST_F(file_fixture, StatusOfHandlesAndFileSystems)
{
	write_file("f", "hello");
	pointer_t h;
	open(IO_BLOCK_OPEN, "f", 1, &h);
	ASSERT_NE(h, 0u);
	pointer_t root;
	{
		io_call c(IO_ROOT_DIR, {0}, {1}, {1}, {t_ptr(), t_unit()});
		ASSERT_EQ(c.run(), IO_STATUS_DONE);
		root = pointer_reference_owned(*c.ptr(0));
	}
	struct statvfs host_fs, host_root;
	ASSERT_EQ(statvfs(dir.c_str(), &host_fs), 0);
	ASSERT_EQ(statvfs("/", &host_root), 0);
	enum { HANDLE, ROOT, DUMMY };
	struct row {
		uint8_t code;
		int of;
		uint32_t mask;
		std::vector<int64_t> want;	// empty: "Invalid operation"
	} rows[] = {
		{IO_FSTAT, HANDLE, 0x8 | 0x400, {1, 5}},	// a regular file of 5 bytes
		{IO_FSTAT, HANDLE, 0x10000, {}},
		{IO_FSTATVFS, HANDLE, 0x1 | 0x400, {(int64_t)host_fs.f_bsize, (int64_t)host_fs.f_namemax}},
		{IO_FSTATVFS, HANDLE, 0x800, {}},
		{IO_DSTATVFS, ROOT, 0x1, {(int64_t)host_root.f_bsize}},
		{IO_DSTATVFS, DUMMY, 0x1, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("operation " + std::to_string(r.code) + " mask " + std::to_string(r.mask));
		io_call c(r.code, {0, 1}, {2, 3, 4}, {}, {t_unit(), t_ptr(), t_unit(), t_ptr(), t_int()});
		c.set_ptr(3, r.of == HANDLE ? pointer_reference_owned(h) : r.of == ROOT ? pointer_reference_owned(root) : dummy_dir());
		c.set_int(4, (int32_t)r.mask);
		EXPECT_EQ(c.run(), IO_STATUS_DONE);
		if (r.want.empty()) {
			EXPECT_TRUE(same_error(c.error(0), IO_ERROR_INVALID_OPERATION));
			continue;
		}
		ASSERT_EQ(c.exception(0), nullptr);
		struct data *a = pointer_get_data(*c.ptr(1));
		ASSERT_EQ(da(a, array_flat)->n_used_entries, (int_fast32_t)r.want.size());
		const auto *v = (const int64_t *)da_array_flat(a);
		EXPECT_EQ(std::vector<int64_t>(v, v + r.want.size()), r.want);
	}
	pointer_dereference(h);
	pointer_dereference(root);
}

}
