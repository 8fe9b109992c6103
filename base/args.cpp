// The option reader.

#include "base/args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/vesk.h"
#include "os/thread.h"

// The driver's globals live in the library so that every part can reach them.
int32_t retval;
const uint8_t dll = 0;

// Bit mask of the CHICKEN_ features that are switched off. Options only set bits in it, so lists
// from several sources add up and a later source can't clear a bit that an earlier one set.
uint8_t chicken;
uint8_t ipret_compile;
uint8_t ipret_compile_run;
// Null means the dump was not asked for, "" means it was asked for without a value, and otherwise
// this is the text after '='. A reader must therefore test for null, not for an empty string; the
// other dump pointers work the same way.
const char *dump_code;
const char *dump_opencl;
const char *dump_pcode;
const char *dump_z3;
// Bit 1 is autofma and bit 2 is unsigned-zero, so the start value 1 matches the default that the
// help text gives.
uint8_t fast_math = 1;
static uint8_t help;
uint8_t ipret_noinline;
uint8_t save_disable;
// The option accepts 1 and up, so a 0 here tells that no override was given; nr_cpus_override
// works alike.
uint32_t nr_nodes_override;
uint32_t ipret_opencl_device;
// Written by two options, --optimize-int and --optimize-fp, so the last one processed wins.
uint8_t optimize_int;
uint8_t ipret_is_privileged;
uint8_t ipret_strict_calls;
uint8_t thread_tick;
uint32_t nr_cpus_override;
uint32_t tick_us = 10000;
// Null without the option, "" for a plain --verify, or the text after --verify=.
const char *verify;
uint8_t ipret_verify_light;
uint32_t ipret_verify_timeout;
static uint8_t version;
uint8_t ipret_warnings;
uint8_t profiling;
uint8_t profiling_escapes;

// Points into the argv given to args_init, at the program file; nothing is copied, so argv must
// outlive its use.
char **args_left;
int n_args_left;
const char *program_name;

// The texts that options store point into these two buffers.
static char *options_copy;
// Stays null unless read_flags_line finds a flags line and hands its buffer over.
static char *flags_line;

// How process_arg matches and applies a table entry: SET and CLEAR need the whole argument to be
// equal, CALLBACK and NUMBER match the name as a prefix and use what follows it.
enum option_mode : uint8_t {
	OPTION_SET = 0,
	OPTION_CLEAR = 1,
	OPTION_CALLBACK = 2,
	OPTION_NUMBER = 3,
};

// A SET entry uses the callback if there is one, else the variable. The variable is untyped: it
// must be a uint8_t for SET and CLEAR and a uint32_t for NUMBER, because process_arg casts it
// without a check. The bounds are inclusive and matter to NUMBER alone.
struct option {
	const char *name;
	uint8_t mode;
	void (*callback)(const char *);
	void *variable;
	uint32_t min, max;
};

// Room for the shown form of an option: a message is cut well before this anyway.
#define SHOWN_MAX 1024

// An option's bytes as a message shows them: control bytes (C0, DEL, C1)
// and bytes that are no part of valid UTF-8 become \xHH, so that what came
// from a flags line or the environment never reaches the terminal as an
// escape sequence; printable text, UTF-8 included, stays as it is.
static const char *shown(const char *text, size_t len, char (&buf)[SHOWN_MAX])
{
	static const char hex[] = "0123456789abcdef";
	size_t o = 0;
	const unsigned char *s = reinterpret_cast<const unsigned char *>(text ? text : "");
	// An escape takes four bytes and the terminator one more, so the loop stops while there is
	// still room for both. Longer text is cut without a mark.
	for (size_t i = 0; i < len && o + 5 < SHOWN_MAX;) {
		unsigned c = s[i];
		size_t n = 1;
		bool keep;
		if (c < 0x80) {
			keep = c >= 0x20 && c != 0x7f;
		} else {
			// The length of a well-formed sequence starting here, 0 for none.
			unsigned lo = 0x80, hi = 0xbf;
			// A lead byte gives the sequence length; stray continuation bytes and leads that can't
			// start a valid sequence get 0.
			n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
			// The second byte has a narrower range after these four leads, which rules out
			// overlong forms, surrogates and values above U+10FFFF.
			if (c == 0xe0)
				lo = 0xa0;
			else if (c == 0xed)
				hi = 0x9f;
			else if (c == 0xf0)
				lo = 0x90;
			else if (c == 0xf4)
				hi = 0x8f;
			for (size_t k = 1; k < n; k++) {
				// A sequence cut off by the end of the item reads as 0 here, which fails the range
				// test, so no byte past len is looked at.
				unsigned b = i + k < len ? s[i + k] : 0;
				if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
					n = 0;
					break;
				}
			}
			// U+0080..U+009F are the C1 controls.
			keep = n && !(c == 0xc2 && s[i + 1] < 0xa0);
			// Only the lead byte is escaped and the scan resumes at the next one. For c2 9b, a C1
			// control, this gives \xc2 and then \x9b as a stray byte.
			if (!keep)
				n = 1;
		}
		if (keep) {
			// A multi-byte character is copied whole or not at all, so the cut never leaves half
			// of one.
			if (o + n + 1 >= SHOWN_MAX)
				break;
			memcpy(buf + o, s + i, n);
			o += n;
		} else {
			buf[o++] = '\\';
			buf[o++] = 'x';
			buf[o++] = hex[c >> 4];
			buf[o++] = hex[c & 15];
		}
		i += n;
	}
	buf[o] = 0;
	return buf;
}

[[noreturn]] static void invalid_argument(const char *arg)
{
	char buf[SHOWN_MAX];
	fatal("invalid argument '%s'", shown(arg, strlen(arg), buf));
}

static void invalid_item(const char *kind, const char *item, size_t len)
{
	char buf[SHOWN_MAX];
	warning("invalid %s option %s", kind, shown(item, len, buf));
}

// Items are not NUL-terminated, hence the explicit length. Comparing lengths first keeps memcmp
// within both texts, stops "cg" from matching "cg-ra", and keeps a null item of length 0 away from
// memcmp for any non-empty word.
static bool item_is(const char *item, size_t len, const char *word)
{
	return strlen(word) == len && !memcmp(item, word, len);
}

// Calls fn(item, length) for every comma-separated item, empty ones too; an
// option given without a value (list null) is one null item.
template <typename F>
static void for_each_item(const char *list, F fn)
{
	if (!list) {
		fn(nullptr, 0);
		return;
	}
	// The last item is handed over before the missing comma ends the loop. "cg,cg-ra" gives items
	// of length 2 and 5; "cg," gives "cg" and then an empty item.
	for (;;) {
		const char *comma = strchr(list, ',');
		size_t len = comma ? (size_t)(comma - list) : strlen(list);
		fn(list, len);
		if (!comma)
			return;
		list = comma + 1;
	}
}

static void option_chicken(const char *list)
{
	static const struct {
		const char *name;
		uint8_t bit;
	} features[] = {
		{ "cg", CHICKEN_CG },
		{ "cg-flag-cache", CHICKEN_CG_FLAG_CACHE },
		{ "cg-must-be-flat", CHICKEN_CG_MUST_BE_FLAT },
		{ "cg-must-be-data", CHICKEN_CG_MUST_BE_DATA },
		{ "cg-ra", CHICKEN_CG_RA },
		{ "cg-optimize", CHICKEN_CG_OPTIMIZE },
		{ "cg-traps", CHICKEN_CG_TRAPS },
	};
	// An unknown name only draws a warning, and the rest of the list still takes effect.
	for_each_item(list, [](const char *item, size_t len) {
		for (const auto &f : features) {
			if (item_is(item, len, f.name)) {
				chicken |= f.bit;
				return;
			}
		}
		invalid_item("chicken", item, len);
	});
}

// Offers the item to all three layers, since one name may concern several of them. The |= matters:
// a short-circuiting || would stop at the first layer that accepts. The null item of a plain
// --debug takes the same path.
static void debug_item(const char *item, size_t len)
{
	bool accepted = mem_enable_debugging_option(item, len);
	accepted |= obj_registry_enable_debugging_option(item, len);
	accepted |= thread_enable_debugging_option(item, len);
	if (!accepted)
		invalid_item("debugging", item, len);
}

static void option_debug(const char *list)
{
	for_each_item(list, debug_item);
}

// Receives what follows "--dump-". For "code=x" the name is the first 4 bytes and the value "x";
// for plain "code" the value is "". The value is not copied, so it lives as long as the argument
// text.
static void option_dump(const char *arg)
{
	const char *eq = strchr(arg, '=');
	size_t len = eq ? (size_t)(eq - arg) : strlen(arg);
	const char *value = eq ? eq + 1 : "";
	if (item_is(arg, len, "code"))
		dump_code = value;
	else if (item_is(arg, len, "opencl"))
		dump_opencl = value;
	else if (item_is(arg, len, "pcode"))
		dump_pcode = value;
	else if (item_is(arg, len, "z3"))
		dump_z3 = value;
	else
		invalid_item("dump", arg, len);
}

static void option_fast_math_all(const char *)
{
	fast_math = 3;
}

// Changes single bits and leaves the other as it was, item by item from left to right. From the
// default 1, "unsigned-zero,noautofma" goes to 3 and then to 2.
static void option_fast_math(const char *list)
{
	for_each_item(list, [](const char *item, size_t len) {
		if (item_is(item, len, "autofma"))
			fast_math |= 1;
		else if (item_is(item, len, "noautofma"))
			fast_math &= ~1;
		else if (item_is(item, len, "unsigned-zero"))
			fast_math |= 2;
		else if (item_is(item, len, "nounsigned-zero"))
			fast_math &= ~2;
		else
			invalid_item("fast-math", item, len);
	});
}

static void profile_item(const char *item, size_t len)
{
	// The hook may be unset, so it is tested before the call. The allocator's own profiling is
	// asked in either case, even if the hook has accepted the item.
	bool accepted = base_hooks.profile_item && base_hooks.profile_item(item, len);
	accepted |= mem_al_enable_profile(item, len);
	if (!accepted)
		invalid_item("profiling", item, len);
}

static void option_profile(const char *list)
{
	for_each_item(list, profile_item);
}

static void option_verify_empty(const char *)
{
	verify = "";
}

static void option_verify(const char *text)
{
	verify = text;
}

// An option that works with and without a value has two entries, such as "--debug" and "--debug=".
// Since the first needs an exact match, it can't swallow the second, and "--compile" can't catch
// "--compile-run".
static const option option_table[] = {
	{ "--chicken=", OPTION_CALLBACK, option_chicken, nullptr, 0, 0 },
	{ "--compile", OPTION_SET, nullptr, &ipret_compile, 0, 0 },
	{ "--compile-run", OPTION_SET, nullptr, &ipret_compile_run, 0, 0 },
	{ "--debug", OPTION_SET, option_debug, nullptr, 0, 0 },
	{ "--debug=", OPTION_CALLBACK, option_debug, nullptr, 0, 0 },
	{ "--dump-", OPTION_CALLBACK, option_dump, nullptr, 0, 0 },
	{ "--fast-math", OPTION_SET, option_fast_math_all, nullptr, 0, 0 },
	{ "--fast-math=", OPTION_CALLBACK, option_fast_math, nullptr, 0, 0 },
	{ "--help", OPTION_SET, nullptr, &help, 0, 0 },
	{ "--noinline", OPTION_SET, nullptr, &ipret_noinline, 0, 0 },
	{ "--nosave", OPTION_SET, nullptr, &save_disable, 0, 0 },
	{ "--numa-nodes=", OPTION_NUMBER, nullptr, &nr_nodes_override, 1, 0xffffffffU },
	{ "--opencl-device=", OPTION_NUMBER, nullptr, &ipret_opencl_device, 0, 0x7fffffffU },
	{ "--optimize-fp", OPTION_CLEAR, nullptr, &optimize_int, 0, 0 },
	{ "--optimize-int", OPTION_SET, nullptr, &optimize_int, 0, 0 },
	{ "--privileged", OPTION_SET, nullptr, &ipret_is_privileged, 0, 0 },
	{ "--profile", OPTION_SET, option_profile, nullptr, 0, 0 },
	{ "--profile=", OPTION_CALLBACK, option_profile, nullptr, 0, 0 },
	{ "--ptrcomp", OPTION_SET, mem_al_set_ptrcomp, nullptr, 0, 0 },
	{ "--strict-calls", OPTION_SET, nullptr, &ipret_strict_calls, 0, 0 },
	{ "--system-malloc", OPTION_SET, mem_al_set_system_malloc, nullptr, 0, 0 },
	{ "--thread-tick", OPTION_SET, nullptr, &thread_tick, 0, 0 },
	{ "--threads=", OPTION_NUMBER, nullptr, &nr_cpus_override, 1, 0xffffffffU },
	{ "--tick=", OPTION_NUMBER, nullptr, &tick_us, 1, 0xffffffffU },
	{ "--verify", OPTION_SET, option_verify_empty, nullptr, 0, 0 },
	{ "--verify=", OPTION_CALLBACK, option_verify, nullptr, 0, 0 },
	{ "--verify-light", OPTION_SET, nullptr, &ipret_verify_light, 0, 0 },
	{ "--verify-timeout=", OPTION_NUMBER, nullptr, &ipret_verify_timeout, 0, 0x7fffffffU },
	{ "--version", OPTION_SET, nullptr, &version, 0, 0 },
	{ "--warnings", OPTION_SET, nullptr, &ipret_warnings, 0, 0 },
};
// Adding or removing an option means changing this count as well, a prompt to look at the help
// text too.
static_assert(sizeof(option_table) / sizeof(option_table[0]) == 30);

// The first line doubles as the whole output of --version, so it must stay the version line.
static const char *const help_text[] = {
	"Vesk 0.4.0",
	"",
	"--chicken=features\tdisable the specified comma-separated features",
	"\tcg\t\tdisable the code generator and only use the interpreter",
	"\tcg-flag-cache\tdisable the flag cache",
	"\tcg-must-be-flat\tdisable the optimization for flat variables",
	"\tcg-must-be-data\tdisable the optimization for data variables",
	"\tcg-ra\t\tdisable the register allocator",
	"\tcg-optimize\tdisable the machine code optimizer",
	"\tcg-traps\tdisable traps on architectures that use them",
	"--compile\t\tcompile the whole program and don't run it",
	"--compile-run\t\tcompile the whole program and run it",
	"--debug\t\t\tenable all debugging options",
	"--debug=features\tenable specific comma-separated debugging features",
	"\tmagic\t\tput magic number before all allocations",
	"\tredzone\t\tput magic number after all allocations",
	"\tfill\t\tfill memory block on allocation and freeing",
	"\tleak\t\tidentify memory leaks",
	"\tmemory\t\tenable magic, redzone, fill, leak",
	"\tmutex\t\tenable mutex debugging",
	"\tmutex-errorcheck use the errorcheck attribute on mutexes",
	"\tcond\t\tenable condition variable debugging",
	"\tthread\t\tenable thread debugging",
	"\thandles\t\tenable handle debugging",
	"\tobjects\t\tenable mutex, mutex-errorcheck, cond, thread, handles",
	"--dump-code\t\twrite the generated machine code to \"dump.s\"",
	"--dump-opencl\t\twrite the generated OpenCL code to stderr",
	"--dump-pcode\t\twrite the generated pcode code to stderr",
	"--dump-z3\t\twrite the generated z3 assertions to stderr",
	"--fast-math\t\tenable all fast-math options",
	"--fast-math=autofma\tenable automatic generation of FMA instruction (default)",
	"\t    noautofma\tdisable automatic generation of FMA instruction",
	"\t    unsigned-zero do optimizations that may flip the sign of zero",
	"\t    nounsigned-zero don't do optimizations that flip the sign of zero",
	"--help\t\t\tdisplay help",
	"--noinline\t\tdisable automatic inlining",
	"--nosave\t\tdo not save and load the compiled program",
	"--numa-nodes=x\t\toverride the number of numa nodes to \"x\"",
	"--opencl-device=x\tuse the OpenCL device with index \"x\"",
	"--optimize-fp\t\toptimize for floating point calculations (default)",
	"--optimize-int\t\toptimize for integer calculations",
	"--profile\t\tenable all profilng options",
	"--profile=features\tenable specified comma-separated profiling features",
	"\tfunction\tprint functions that consumed most CPUs",
	"\tescape\t\tprint positions where the code escaped from interpreter",
	"\tmemory\t\tprint places where most memory was allocated",
	"--ptrcomp\t\tenable pointer compression",
	"--strict-calls\t\tdisable automatic parallelization",
	"--system-malloc\t\tuse the system malloc instead of Vesk malloc",
	"--thread-tick\t\tuse a thread instead of a signal for timer ticks",
	"--threads=x\t\toverride the number of CPUs to \"x\"",
	"--tick=x\t\ttick interval in microseconds (default 10000)",
	"--verify\t\tverify the program using z3",
	"--verify-timeout=x\ta timeout to verify a function in microseconds",
	"--version\t\tdisplay Vesk version",
	"--warnings\t\tenable warnings in the OpenCL code",
};
static_assert(sizeof(help_text) / sizeof(help_text[0]) == 56);

// A decimal number for a numeric option: the whole text is digits (no
// sign, no blanks), with no overflow, within the bounds.
static bool parse_number(const char *text, uint32_t min, uint32_t max, uint32_t *result)
{
	if (!*text)
		return false;
	// Held in 64 bits and checked after each digit: v is at most 0xffffffff before the next step,
	// so v * 10 + 9 can't wrap. "4294967296" is refused at its last digit. Leading zeros are
	// accepted, so "007" is 7.
	uint64_t v = 0;
	for (const char *p = text; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + (unsigned)(*p - '0');
		if (v > 0xffffffffU)
			return false;
	}
	// The result is written only past this point, so a refused number leaves the option's old
	// value alone.
	if (v < min || v > max)
		return false;
	*result = (uint32_t)v;
	return true;
}

// Applies the first table entry that matches. An argument that matches none, or a number that is
// refused, ends the process, while an unknown item inside a list only warns. String options keep
// pointers into arg, so its text must stay in place as long as they are used.
void process_arg(const char *arg)
{
	for (const option &o : option_table) {
		size_t len = strlen(o.name);
		switch (o.mode) {
			case OPTION_SET:
				// Inside the switch, continue moves on to the next table entry.
				if (strcmp(arg, o.name))
					continue;
				if (o.callback)
					o.callback(nullptr);
				else
					*static_cast<uint8_t *>(o.variable) = 1;
				return;
			case OPTION_CLEAR:
				if (strcmp(arg, o.name))
					continue;
				*static_cast<uint8_t *>(o.variable) = 0;
				return;
			case OPTION_CALLBACK:
				if (strncmp(arg, o.name, len))
					continue;
				o.callback(arg + len);
				return;
			case OPTION_NUMBER:
				if (strncmp(arg, o.name, len))
					continue;
				if (!parse_number(arg + len, o.min, o.max, static_cast<uint32_t *>(o.variable)))
					invalid_argument(arg);
				return;
			default:
				internal(file_line, "process_arg: unknown mode %u", o.mode);
		}
	}
	invalid_argument(arg);
}

// Cuts the text into tokens in place, writing NUL over the blanks, and processes each as one
// argument. The text must be writable and must outlive the options, which may point into it. There
// is no quoting, so a value can't contain a blank.
void split_options(char *text)
{
	char *p = text;
	for (;;) {
		while (*p == ' ' || *p == '\t')
			*p++ = 0;
		if (!*p)
			return;
		char *token = p;
		while (*p && *p != ' ' && *p != '\t')
			p++;
		// Noted before the blank is overwritten, since both cases look the same afterwards; at the
		// end of the text p must not step over the terminator.
		bool last = !*p;
		if (!last)
			*p++ = 0;
		process_arg(token);
		if (last)
			return;
	}
}

// May return fewer bytes than asked for; the caller loops until it has a full line.
static ssize_t read_retry(int fd, char *buf, size_t len)
{
	ssize_t r;
	do {
		r = read(fd, buf, len);
	} while (r < 0 && errno == EINTR);
	return r;
}

// The flags line and the '#' lines before it must lie within this many
// bytes: a file without line ends is not read whole.
#define FLAGS_LINE_SEARCH_MAX 65536

// Looks for a "// flags: " line at the top of the program file, after any lines that start with
// '#'. A file that can't be examined, opened or read is passed over silently and simply yields no
// options.
void read_flags_line(const char *path)
{
	// Only a regular file is looked at: opening a FIFO would block until a
	// writer comes and reading it would take the program's data, and a
	// device may never end.
	struct stat st;
	if (stat(path, &st) || !S_ISREG(st.st_mode))
		return;
	int fd;
	do {
		// Should a FIFO take the file's place after the stat, O_NONBLOCK keeps this open from
		// waiting for a writer; the fstat below then turns it away.
		fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	} while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return;
	// Replaced by something else since the stat.
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		close(fd);
		return;
	}
	size_t size = 128;
	char *buf = static_cast<char *>(malloc(size));
	if (!buf)
		fatal("malloc failed");
	// held counts the bytes now in buf, seen all bytes read so far. Dropping a '#' line lowers
	// held but not seen, so many short '#' lines count towards the search limit too.
	size_t held = 0;
	size_t seen = 0;
	bool eof = false;
	bool keep = false;
	for (;;) {
		// At this point buf starts at the beginning of a line. Without a newline more is read, so
		// a last line that lacks one is not examined.
		char *nl = static_cast<char *>(memchr(buf, '\n', held));
		if (!nl) {
			if (eof)
				break;
			if (seen >= FLAGS_LINE_SEARCH_MAX)
				break;
			if (held == size) {
				size_t new_size = size * 2;
				if (!new_size)
					fatal("size wrap around");
				char *n = static_cast<char *>(realloc(buf, new_size));
				if (!n)
					fatal("realloc failed");
				buf = n;
				size = new_size;
			}
			ssize_t r = read_retry(fd, buf + held, size - held);
			if (r < 0)
				break;
			if (!r)
				eof = true;
			held += (size_t)r;
			seen += (size_t)r;
			continue;
		}
		size_t line_len = (size_t)(nl - buf);
		// With CR LF line ends the CR would otherwise become part of the last option.
		if (line_len && buf[line_len - 1] == '\r')
			buf[line_len - 1] = 0;
		*nl = 0;
		if (buf[0] == '#') {
			// The bytes after the '#' line move to the front to become the next line. With 20
			// bytes held and a line of 7, 12 remain after the newline is dropped too.
			size_t rest = held - (line_len + 1);
			memmove(buf, nl + 1, rest);
			held = rest;
			continue;
		}
		static const char prefix[] = "// flags: ";
		if (!strncmp(buf, prefix, sizeof(prefix) - 1)) {
			split_options(buf + sizeof(prefix) - 1);
			keep = true;
		}
		// The first line that doesn't start with '#' decides, an empty one included; no later line
		// is looked at.
		break;
	}
	if (keep) {
		// The buffer must stay, as options may now point into it; args_done frees it.
		flags_line = buf;
	} else {
		free(buf);
	}
	close(fd);
}

void args_init(int argc, char **argv)
{
	if (argc <= 0)
		fatal("the argument 0 is not present");

	const char *env = getenv("VESK_OPTIONS");
	if (env) {
		options_copy = strdup(env);
		if (!options_copy)
			fatal("strdup failed");
		split_options(options_copy);
	}

	// A first pass only finds the program file, without processing anything. Its flags line has to
	// be applied before the command line so that the latter can override it: --tick=500 in the
	// file and --tick=2000 on the command line give 2000.
	int i;
	for (i = 1; i < argc; i++) {
		if (argv[i][0] != '-')
			break;
		if (!strcmp(argv[i], "--")) {
			i++;
			break;
		}
	}
	if (i < argc)
		read_flags_line(argv[i]);

	for (i = 1; i < argc; i++) {
		if (argv[i][0] != '-')
			break;
		if (!strcmp(argv[i], "--")) {
			i++;
			break;
		}
		process_arg(argv[i]);
	}

	// Checked after all sources are read, so an invalid argument ends the process before help is
	// shown. If both are set, help wins.
	if (help || version) {
		size_t n = help ? sizeof(help_text) / sizeof(help_text[0]) : 1;
		for (size_t l = 0; l < n; l++)
			printf("%s\n", help_text[l]);
		fflush(stdout);
		exit(0);
	}

	// For "vesk --nosave dir/prog x", i stops at 2: n_args_left is 2, args_left[0] is "dir/prog"
	// and program_name becomes "prog".
	args_left = argv + i;
	n_args_left = argc - i;
	program_name = "";
	if (n_args_left) {
		const char *name = args_left[0];
		for (const char *p = name; *p; p++)
			if (*p == '\\' || *p == ':' || *p == '/')
				name = p + 1;
		program_name = name;
	}
}

// After this, string options that came from VESK_OPTIONS or the flags line point to freed memory
// and must not be read; those from argv are unaffected.
void args_done(void)
{
	free(options_copy);
	options_copy = nullptr;
	free(flags_line);
	flags_line = nullptr;
}
