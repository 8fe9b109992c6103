// The pcode assembler. Two passes: the first reads every source into modules
// and functions (so that any function can be named before it is defined), the
// second writes the pcode words and lays out the file.
#include "tools/asm.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/util.h"
#include "load/blob.h"
#include "load/pcode.h"

namespace {

// Turns pcode source text into the words of a builtin image and stops at the first error with a
// message that names file and line. Each line is split into tokens; parse files the lines under
// modules, functions and nested functions, and emit later turns each body into words, children
// before parents. Designators resolve names against the whole module list, so all sources must be
// parsed before emit_all. layout comes last, because it copies the finished words and computes
// offsets from their sizes. The member sc points to the names of the function being emitted, and
// operand and type_code depend on it.
struct where_t {
	std::string file;
	int line = 0;
};

// Thrown by fail and caught in run and asm_assemble, so it does not leave the two public
// functions.
struct asm_failure {
	std::string message;
};

// Being noreturn lets type_code end without a return value and parse_big_integer leave d unset in
// its failing branch.
[[noreturn]] void fail(const where_t &w, const std::string &msg)
{
	throw asm_failure { w.file + ":" + std::to_string(w.line) + ": " + msg };
}

enum tok_kind { T_ID, T_NUM, T_STR, T_LABEL, T_PUNCT };

struct token {
	tok_kind kind;
	// Holds the decoded bytes of a T_STR and the name of a T_LABEL without its '@'. A number keeps
	// its spelling, because its permitted range depends on where it is used.
	std::string text;
};

struct statement {
	where_t where;
	std::vector<token> toks;
};

struct function {
	std::string name;
	bool record = false;
	where_t where;
	// Leaves out the opening line and 'end'. The statements are only split into tokens here; emit
	// checks what they say.
	std::vector<statement> body;
	// A function's position in its list is its number in designators, so reordering the list
	// changes what fn(...) encodes.
	std::vector<std::unique_ptr<function>> nested;
	std::vector<token> spec_designator;	// specialised functions only
	std::vector<pcode_t> words;		// filled by the second pass
};

struct module {
	std::string name;
	bool flag_2 = false;
	where_t where;
	std::vector<std::unique_ptr<function>> functions;
};

// These words start a literal only when '(' follows; elsewhere 'int' or 'real32' is a type code.
// emit refuses all of them as names of variables and types.
const std::set<std::string> literal_forms = { "int", "opt", "real16", "real32", "real64", "real80", "bytes", "chars", "fn", "fnx" };

const std::map<std::string, pcode_t> &builtin_types()
{
	// The argument of the helper functions is a size step, not a width: int8 is step 0 and int128
	// step 4, while the reals begin with real16 at step 0.
	static const std::map<std::string, pcode_t> t = {
		{ "int8", pcode_type_fixed_signed(0) }, { "uint8", pcode_type_fixed_unsigned(0) },
		{ "int16", pcode_type_fixed_signed(1) }, { "uint16", pcode_type_fixed_unsigned(1) },
		{ "int32", pcode_type_fixed_signed(2) }, { "uint32", pcode_type_fixed_unsigned(2) },
		{ "int64", pcode_type_fixed_signed(3) }, { "uint64", pcode_type_fixed_unsigned(3) },
		{ "int128", pcode_type_fixed_signed(4) }, { "uint128", pcode_type_fixed_unsigned(4) },
		{ "int", PCODE_TYPE_INT },
		{ "int_8", pcode_type_int_class(0) }, { "int_16", pcode_type_int_class(1) },
		{ "int_32", pcode_type_int_class(2) }, { "int_64", pcode_type_int_class(3) },
		{ "int_128", pcode_type_int_class(4) },
		{ "real16", pcode_type_real(0) }, { "real32", pcode_type_real(1) },
		{ "real64", pcode_type_real(2) }, { "real80", pcode_type_real(3) },
		{ "real128", pcode_type_real(4) },
		{ "bool", PCODE_TYPE_BOOL }, { "unknown", PCODE_TYPE_UNKNOWN },
	};
	return t;
}

const std::map<std::string, pcode_t> &operator_rows()
{
	// Filled on the first call. emit reserves these names, so an entry added to
	// pcode_operator_names stops sources from using that word for a variable or type.
	static std::map<std::string, pcode_t> t;
	if (t.empty())
		for (pcode_t r = 0; r < Op_N; r++)
			t[pcode_operator_names[r]] = r;
	return t;
}

const std::map<std::string, pcode_t> &instruction_numbers()
{
	static std::map<std::string, pcode_t> t;
	// Numbers whose table entry is null get no name here; a source can still write them with 'insn
	// NUMBER'.
	if (t.empty())
		for (pcode_t i = PCODE_INSTRUCTION_MIN; i <= PCODE_INSTRUCTION_MAX; i++)
			if (pcode_instruction_names[i]) {
				t[pcode_instruction_names[i]] = i;
				t[std::string("P_") + pcode_instruction_names[i]] = i;
			}
	return t;
}

// '.' counts as a letter so that '.flags' is one token. This also makes '.5' a T_ID, so the real
// literals have to accept identifiers.
bool is_id_start(char c) { return isalpha((unsigned char)c) || c == '_' || c == '.'; }
bool is_id_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

// Returns an empty list for a blank or comment line. Numbers are cut out by shape only: '12abc'
// becomes a single T_NUM, which parse_word rejects later.
std::vector<token> tokenize(const std::string &line, const where_t &w)
{
	std::vector<token> out;
	size_t i = 0, n = line.size();
	while (i < n) {
		char c = line[i];
		if (c == ' ' || c == '\t' || c == '\r') {
			i++;
		} else if (c == '#' || c == ';') {
			// A '#' or ';' inside a string does not get here, because the string branch consumes
			// everything up to the closing quote.
			break;
		} else if (c == '"') {
			std::string s;
			i++;
			for (;;) {
				if (i >= n)
					fail(w, "unterminated string");
				char d = line[i++];
				if (d == '"')
					break;
				if (d != '\\') {
					s += d;
					continue;
				}
				if (i >= n)
					fail(w, "unterminated string");
				d = line[i++];
				switch (d) {
				case 'n': s += '\n'; break;
				case 't': s += '\t'; break;
				case 'r': s += '\r'; break;
				case '0': s += '\0'; break;
				case '\\': s += '\\'; break;
				case '"': s += '"'; break;
				case 'x': {
					// Takes exactly two hex digits, so \x414 is the byte 0x41 followed by the
					// character '4'.
					if (i + 2 > n || !isxdigit((unsigned char)line[i]) || !isxdigit((unsigned char)line[i + 1]))
						fail(w, "bad \\x escape");
					s += (char)strtoul(line.substr(i, 2).c_str(), nullptr, 16);
					i += 2;
					break;
				}
				default:
					fail(w, std::string("unknown escape \\") + d);
				}
			}
			out.push_back({ T_STR, s });
		} else if (c == '@') {
			size_t j = ++i;
			while (i < n && is_id_char(line[i]))
				i++;
			if (i == j)
				fail(w, "label name expected after '@'");
			out.push_back({ T_LABEL, line.substr(j, i - j) });
		} else if (isdigit((unsigned char)c) || ((c == '-' || c == '+') && i + 1 < n && (isalnum((unsigned char)line[i + 1]) || line[i + 1] == '.'))) {
			// A sign starts a number only if a letter, digit or '.' follows it, which makes '-inf'
			// a T_NUM.
			size_t j = i++;
			bool hex = false;
			while (i < n) {
				char d = line[i];
				if (isalnum((unsigned char)d) || d == '.' || d == '_') {
					if (d == 'x' || d == 'X')
						hex = true;
					i++;
				} else if ((d == '-' || d == '+') && i > j && (((line[i - 1] == 'e' || line[i - 1] == 'E') && !hex) || line[i - 1] == 'p' || line[i - 1] == 'P')) {
					// A sign continues the number only after an exponent letter, so '1e-5' is one
					// token. In hex 'e' is a digit, and '0x1e-5' splits into '0x1e' and '-5',
					// while 'p' still takes a sign, as in '0x1p-3'.
					i++;
				} else {
					break;
				}
			}
			out.push_back({ T_NUM, line.substr(j, i - j) });
		} else if (is_id_start(c)) {
			size_t j = i;
			while (i < n && is_id_char(line[i]))
				i++;
			out.push_back({ T_ID, line.substr(j, i - j) });
		} else if (strchr("(),/=", c)) {
			out.push_back({ T_PUNCT, std::string(1, c) });
			i++;
		} else {
			fail(w, std::string("unexpected character '") + c + "'");
		}
	}
	return out;
}

// An integer operand word: -2^31 .. 2^32 - 1.
pcode_t parse_word(const token &t, const where_t &w)
{
	if (t.kind != T_NUM)
		fail(w, "number expected, got '" + t.text + "'");
	// strtoll reports overflow through errno and does not clear it on success, so an old value
	// would look like a failure.
	errno = 0;
	char *end;
	// Base 0 accepts decimal, 0x for hex and a leading 0 for octal, so '010' is 8.
	long long v = strtoll(t.text.c_str(), &end, 0);
	if (*end || errno || v < -0x80000000LL || v > 0xFFFFFFFFLL)
		fail(w, "bad number '" + t.text + "'");
	// Values above 2^31 - 1 keep their 32 bits, so 0xFFFFFFFF and -1 give the same word.
	return (pcode_t)(uint32_t)v;
}

// Minimal two's complement of an integer literal of any size.
std::vector<uint8_t> parse_big_integer(const token &t, const where_t &w)
{
	if (t.kind != T_NUM)
		fail(w, "integer expected, got '" + t.text + "'");
	const char *s = t.text.c_str();
	bool neg = false;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	unsigned base = 10;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s += 2;
	}
	if (!*s)
		fail(w, "bad integer '" + t.text + "'");
	// The magnitude, lowest byte first. Each digit multiplies it by the base and is then added:
	// for '256' the byte 25 becomes 25 * 10 + 6 = 256, which leaves 0 and carries 1, giving 00 01.
	// Leading zeros add no bytes.
	std::vector<uint8_t> mag;
	for (; *s; s++) {
		unsigned d;
		if (isdigit((unsigned char)*s))
			d = (unsigned)(*s - '0');
		else if (base == 16 && isxdigit((unsigned char)*s))
			d = (unsigned)(tolower(*s) - 'a' + 10);
		else
			fail(w, "bad integer '" + t.text + "'");
		if (d >= base)
			fail(w, "bad integer '" + t.text + "'");
		unsigned carry = d;
		for (auto &b : mag) {
			unsigned v = b * base + carry;
			b = (uint8_t)v;
			carry = v >> 8;
		}
		while (carry) {
			mag.push_back((uint8_t)carry);
			carry >>= 8;
		}
	}
	// The extra zero byte makes room for the sign: 128 is 80 00, whereas 80 alone would read as
	// -128.
	mag.push_back(0);
	if (neg) {
		// Inverts and adds one: 256, held as 00 01 00, becomes 00 FF FF, and the shortest form of
		// that is 00 FF for -256.
		unsigned carry = 1;
		for (auto &b : mag) {
			unsigned v = (uint8_t)~b + carry;
			b = (uint8_t)v;
			carry = v >> 8;
		}
	}
	mag.resize(blob_trim_integer(mag.data(), mag.size()));
	return mag;
}

void push_blob(std::vector<pcode_t> &out, const uint8_t *b, size_t n)
{
	// Keeps an index and not a pointer, because resize may move the vector's storage.
	size_t at = out.size();
	out.resize(at + pcode_blob_words(n));
	pcode_blob_pack(b, n, out.data() + at);
}

std::vector<pcode_t> utf8_code_points(const std::string &s, const where_t &w)
{
	std::vector<pcode_t> out;
	for (size_t i = 0; i < s.size();) {
		unsigned char c = (unsigned char)s[i];
		// The lead byte gives the sequence length. A stray continuation byte, or a byte from 0xf8
		// up, gives 0 and fails.
		unsigned len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
		if (!len || i + len > s.size())
			fail(w, "invalid UTF-8 in chars()");
		// 0x7f >> len strips the length bits. For C3 A9, C3 & 1F is 3, and 3 << 6 | 29 (hex) gives
		// the code point E9.
		uint32_t cp = len == 1 ? c : c & (0x7f >> len);
		for (unsigned k = 1; k < len; k++) {
			unsigned char d = (unsigned char)s[i + k];
			if ((d & 0xc0) != 0x80)
				fail(w, "invalid UTF-8 in chars()");
			cp = cp << 6 | (d & 0x3f);
		}
		out.push_back((pcode_t)cp);
		i += len;
	}
	return out;
}

class assembler {
public:
	// Held through pointers so that current_module and the function pointers kept while parsing
	// stay valid when a vector grows.
	std::vector<std::unique_ptr<module>> modules;
	std::vector<std::unique_ptr<function>> specialized;

	void parse(const asm_source &src);
	void add_default_compiler();
	void emit_all();
	std::vector<uint8_t> layout(bool swap);
	module *find_module(const std::string &name, bool flag_2);

private:
	module *current_module = nullptr;

	// Per-function state of the second pass.
	struct scope {
		function *fn;
		// Variables and types map to their positions in declaration order, with args and vars in
		// one sequence. A label may share a variable's name, because '@' keeps the two apart.
		std::map<std::string, pcode_t> vars, types, labels;
	};
	// Set by emit, and by layout while it encodes the designators of specialised functions.
	scope *sc = nullptr;

	void emit(function *f);
	void operand(const std::vector<token> &t, size_t &i, const where_t &w, std::vector<pcode_t> &out);
	void designator(const std::vector<token> &t, size_t &i, const where_t &w, std::vector<pcode_t> &out, bool explicit_word0);
	pcode_t type_code(const token &t, const where_t &w);
	void expect(const std::vector<token> &t, size_t &i, const char *p, const where_t &w);
};

module *assembler::find_module(const std::string &name, bool flag_2)
{
	// Name and flag together identify a module, so two modules may share a name. The null result
	// is no error in itself: designator accepts an unknown module as long as its entries are
	// numbers.
	for (auto &m : modules)
		if (m->name == name && m->flag_2 == flag_2)
			return m.get();
	return nullptr;
}

void assembler::parse(const asm_source &src)
{
	std::vector<function *> open;	// functions whose 'end' is pending
	// Each source has to open its own module. Naming one that already exists reopens it, and the
	// new functions are numbered after the old ones.
	current_module = nullptr;
	size_t pos = 0;
	int line_no = 0;
	where_t last;
	while (pos <= src.text.size()) {
		size_t nl = src.text.find('\n', pos);
		if (nl == std::string::npos)
			nl = src.text.size();
		std::string line = src.text.substr(pos, nl - pos);
		// After a last line with no newline this goes past the size and ends the loop.
		pos = nl + 1;
		where_t w { src.name, ++line_no };
		last = w;
		std::vector<token> t = tokenize(line, w);
		if (t.empty())
			continue;
		// A line that does not start with a name gets an empty head and falls to the last branch;
		// inside a function, emit then refuses it.
		const std::string &head = t[0].kind == T_ID ? t[0].text : std::string();
		if (head == "module") {
			if (!open.empty())
				fail(w, "'module' inside a function (missing 'end')");
			if (t.size() < 2 || t[1].kind != T_STR)
				fail(w, "module name (a string) expected");
			bool flag_2 = false;
			for (size_t i = 2; i < t.size(); i++) {
				if (t[i].kind == T_ID && t[i].text == "flag2")
					flag_2 = true;
				else
					fail(w, "unexpected '" + t[i].text + "' after module name");
			}
			current_module = find_module(t[1].text, flag_2);
			if (!current_module) {
				modules.push_back(std::make_unique<module>());
				current_module = modules.back().get();
				current_module->name = t[1].text;
				current_module->flag_2 = flag_2;
				current_module->where = w;
			}
		} else if (head == "function" || head == "record" || head == "specialized") {
			auto f = std::make_unique<function>();
			f->where = w;
			f->record = head == "record";
			if (head == "specialized") {
				if (!open.empty())
					fail(w, "'specialized' inside a function");
				// Kept as tokens and encoded in layout, when the functions it may name have all
				// been parsed.
				f->spec_designator.assign(t.begin() + 1, t.end());
				if (f->spec_designator.empty())
					fail(w, "designator expected after 'specialized'");
				f->name = "specialized";
				function *p = f.get();
				// Belongs to no module and has no number; layout lists it in an index ordered by
				// designator.
				specialized.push_back(std::move(f));
				open.push_back(p);
				continue;
			}
			if (t.size() != 2 || t[1].kind != T_ID)
				fail(w, "'" + head + " NAME' expected");
			f->name = t[1].text;
			std::vector<std::unique_ptr<function>> *list;
			if (!open.empty()) {
				// A function opened before the 'end' of the previous one becomes its child, to any
				// depth.
				list = &open.back()->nested;
			} else {
				if (!current_module)
					fail(w, "function outside a module");
				list = &current_module->functions;
			}
			// Names need to be unique only among siblings, since designator searches one level at
			// a time.
			for (auto &o : *list)
				if (o->name == f->name)
					fail(w, "function '" + f->name + "' defined twice (first at line " + std::to_string(o->where.line) + ")");
			// Taken before the move, which leaves f empty.
			function *p = f.get();
			list->push_back(std::move(f));
			open.push_back(p);
		} else if (head == "end") {
			if (t.size() != 1)
				fail(w, "unexpected text after 'end'");
			if (open.empty())
				fail(w, "'end' without a function");
			open.pop_back();
		} else {
			if (open.empty())
				fail(w, "statement outside a function");
			open.back()->body.push_back({ w, t });
		}
	}
	if (!open.empty())
		fail(open.back()->where, "function '" + open.back()->name + "' has no 'end'");
}

// If the source defines no compiler module, one with three harmless
// functions is added: the runtime names functions 0, 1 and 2 of it at
// start-up. If they are ever called, they fail with "Operation not supported".
void assembler::add_default_compiler()
{
	// Must run after the last source. Added earlier, the module would be reopened by a source that
	// defines it, and that source's functions would clash by name or be numbered from 3.
	if (find_module("compiler/compiler", false))
		return;
	std::string text = "module \"compiler/compiler\"\n";
	// The order of the names fixes the numbers, since parse numbers functions by position.
	static const char *const names[3] = { "optimize", "parse", "specialize" };
	for (int f = 0; f < 3; f++) {
		text += std::string("function ") + names[f] + "\n";
		text += "  arg path unknown\n  arg name unknown\n  arg flags unknown\n  arg entries unknown\n";
		// The function 'specialize' takes a fifth argument, which must be declared, passed to Args
		// and freed like the other four.
		if (f == 2)
			text += "  arg spec unknown\n";
		text += "  var r unknown\n";
		text += f == 2 ? "  Args path name flags entries spec\n" : "  Args path name flags entries\n";
		text += "  Free path\n  Free name\n  Free flags\n  Free entries\n";
		if (f == 2)
			text += "  Free spec\n";
		text += "  Io 0 1 0 4 r 1 7 0 0\n  Return 1 r\nend\n";
	}
	parse({ "<compiler/compiler>", text });
}

void assembler::expect(const std::vector<token> &t, size_t &i, const char *p, const where_t &w)
{
	if (i >= t.size() || t[i].kind != T_PUNCT || t[i].text != p)
		fail(w, std::string("'") + p + "' expected");
	i++;
}

pcode_t assembler::type_code(const token &t, const where_t &w)
{
	// A number is taken as it stands. A name is tried as a built-in type and then as a type of
	// this function, which gives its index. Variables and operators are not accepted, unlike in
	// operand.
	if (t.kind == T_NUM)
		return parse_word(t, w);
	if (t.kind == T_ID) {
		auto &bt = builtin_types();
		auto b = bt.find(t.text);
		if (b != bt.end())
			return b->second;
		auto l = sc->types.find(t.text);
		if (l != sc->types.end())
			return l->second;
	}
	fail(w, "type expected, got '" + t.text + "'");
}

// fn("module", entries... [/ spec words...]) or fnx(word0, "module", ...);
// entries may be function names, resolved through the assembled modules.
void assembler::designator(const std::vector<token> &t, size_t &i, const where_t &w, std::vector<pcode_t> &out, bool explicit_word0)
{
	expect(t, i, "(", w);
	pcode_t word0 = 0;
	if (explicit_word0) {
		if (i >= t.size())
			fail(w, "designator word expected");
		word0 = parse_word(t[i++], w);
		expect(t, i, ",", w);
	}
	if (i >= t.size() || t[i].kind != T_STR)
		fail(w, "module name (a string) expected in designator");
	std::string mod_name = t[i++].text;
	// Bit 1 of word0 selects the flagged module, matching the 2 that layout writes for it: fnx(2,
	// ...) looks for the flagged module and fn(...) for the plain one.
	module *m = find_module(mod_name, (word0 >> 1) & 1);
	std::vector<pcode_t> entries, spec;
	bool in_spec = false;
	// The list in which the next entry is looked up. It becomes null once the path leaves the
	// assembled functions; from then on numbers still pass, but names fail.
	const std::vector<std::unique_ptr<function>> *level = m ? &m->functions : nullptr;
	while (i < t.size() && !(t[i].kind == T_PUNCT && t[i].text == ")")) {
		// Commas are skipped wherever they occur in the list, so they are optional between
		// entries.
		if (t[i].kind == T_PUNCT && t[i].text == ",") {
			i++;
			continue;
		}
		if (t[i].kind == T_PUNCT && t[i].text == "/") {
			if (in_spec)
				fail(w, "second '/' in designator");
			in_spec = true;
			i++;
			continue;
		}
		if (in_spec) {
			spec.push_back(parse_word(t[i++], w));
			continue;
		}
		pcode_t e;
		if (t[i].kind == T_ID) {
			if (!level)
				fail(w, "unknown function '" + t[i].text + "' in module \"" + mod_name + "\"");
			auto it = std::find_if(level->begin(), level->end(), [&](auto &f) { return f->name == t[i].text; });
			if (it == level->end())
				fail(w, "unknown function '" + t[i].text + "' in module \"" + mod_name + "\"");
			// For fn("m", f, g), f gives its position among the functions of m, and g its position
			// among those nested in f.
			e = (pcode_t)(it - level->begin());
			level = &(*it)->nested;
		} else {
			e = parse_word(t[i], w);
			level = level && e >= 0 && (size_t)e < level->size() ? &(*level)[e]->nested : nullptr;
		}
		i++;
		entries.push_back(e);
	}
	expect(t, i, ")", w);
	if (entries.empty())
		fail(w, "designator needs at least one function entry");
	// Both counts are written even when there are no spec words: fn("m", 3) gives 0, the blob of
	// "m", 1, 3, 0.
	out.push_back(word0);
	push_blob(out, reinterpret_cast<const uint8_t *>(mod_name.data()), mod_name.size());
	out.push_back((pcode_t)entries.size());
	out.insert(out.end(), entries.begin(), entries.end());
	out.push_back((pcode_t)spec.size());
	out.insert(out.end(), spec.begin(), spec.end());
}

void assembler::operand(const std::vector<token> &t, size_t &i, const where_t &w, std::vector<pcode_t> &out)
{
	// Consumes one operand and appends its words, which may be many or, for chars(""), none. The
	// caller must pass an i below t.size().
	const token &k = t[i];
	if (k.kind == T_NUM) {
		out.push_back(parse_word(k, w));
		i++;
		return;
	}
	if (k.kind == T_STR) {
		// A bare string gives the same blob as bytes(...) with the same byte values.
		push_blob(out, reinterpret_cast<const uint8_t *>(k.text.data()), k.text.size());
		i++;
		return;
	}
	if (k.kind == T_LABEL) {
		auto l = sc->labels.find(k.text);
		out.push_back(l->second);
		i++;
		return;
	}
	if (k.kind == T_PUNCT)
		fail(w, "unexpected '" + k.text + "'");
	// Looking ahead for '(' separates the literal int(5) from the type int.
	bool call = i + 1 < t.size() && t[i + 1].kind == T_PUNCT && t[i + 1].text == "(";
	if (call && literal_forms.count(k.text)) {
		const std::string form = k.text;
		i++;
		if (form == "fn" || form == "fnx") {
			designator(t, i, w, out, form == "fnx");
			return;
		}
		expect(t, i, "(", w);
		std::vector<uint8_t> bytes;
		if (form == "int") {
			if (i >= t.size())
				fail(w, "integer expected");
			bytes = parse_big_integer(t[i++], w);
		} else if (form == "opt") {
			if (i >= t.size())
				fail(w, "option ordinal expected");
			// blob_encode_option fills b while the arguments are evaluated, so assign copies
			// finished bytes.
			uint8_t b[BLOB_MAX_BYTES];
			bytes.assign(b, b + blob_encode_option((uint32_t)parse_word(t[i++], w), b));
		} else if (form == "bytes") {
			while (i < t.size() && !(t[i].kind == T_PUNCT && t[i].text == ")")) {
				if (t[i].kind == T_PUNCT && t[i].text == ",") {
					i++;
					continue;
				}
				pcode_t v = parse_word(t[i++], w);
				// The negative test also catches 0xFFFFFFFF, which parse_word turns into -1.
				if (v < 0 || v > 255)
					fail(w, "byte out of range");
				bytes.push_back((uint8_t)v);
			}
		} else if (form == "chars") {
			if (i >= t.size() || t[i].kind != T_STR)
				fail(w, "string expected in chars()");
			auto cps = utf8_code_points(t[i++].text, w);
			expect(t, i, ")", w);
			// Writes one word per code point, with no length in front, and so returns before the
			// push_blob that the other text and number forms share.
			out.insert(out.end(), cps.begin(), cps.end());
			return;
		} else {
			// T_ID is needed for 'inf' and '.5', which tokenize does not class as numbers.
			if (i >= t.size() || (t[i].kind != T_NUM && t[i].kind != T_ID))
				fail(w, "real number expected");
			const std::string &s = t[i++].text;
			unsigned tag = form == "real16" ? 12 : form == "real32" ? 13 : form == "real64" ? 14 : 15;
			errno = 0;
			char *end;
			uint8_t value[16] = {};
			if (tag == 12 || tag == 13) {
				float f = strtof(s.c_str(), &end);
				if (tag == 12) {
					uint16_t h = float_to_half(f);
					memcpy(value, &h, 2);
				} else {
					memcpy(value, &f, 4);
				}
			} else if (tag == 14) {
				double d = strtod(s.c_str(), &end);
				memcpy(value, &d, 8);
			} else {
				long double l = strtold(s.c_str(), &end);
				// An x87 long double holds its value in ten bytes and pads the rest, so this
				// relies on the host using that format.
				memcpy(value, &l, 10);
			}
			// Text left over after the number, as in '1.5x', is an error and not ignored.
			if (*end || s.empty())
				fail(w, "bad real number '" + s + "'");
			uint8_t b[BLOB_MAX_BYTES];
			size_t n;
			if (!blob_encode_real(tag, value, b, &n))
				fail(w, "NaN has no constant encoding");
			bytes.assign(b, b + n);
		}
		expect(t, i, ")", w);
		push_blob(out, bytes.data(), bytes.size());
		return;
	}
	// A variable found here cannot be hiding a type or an operator, because emit refuses such a
	// declaration.
	auto v = sc->vars.find(k.text);
	if (v != sc->vars.end()) {
		out.push_back(v->second);
		i++;
		return;
	}
	auto lt = sc->types.find(k.text);
	if (lt != sc->types.end()) {
		out.push_back(lt->second);
		i++;
		return;
	}
	auto bt = builtin_types().find(k.text);
	if (bt != builtin_types().end()) {
		out.push_back(bt->second);
		i++;
		return;
	}
	auto op = operator_rows().find(k.text);
	if (op != operator_rows().end()) {
		out.push_back(op->second);
		i++;
		return;
	}
	fail(w, "unknown name '" + k.text + "'");
}

void assembler::emit(function *f)
{
	// Each function gets a fresh scope, so a nested function cannot see the names of its parent.
	scope s { f, {}, {}, {} };
	scope *saved = sc;
	sc = &s;
	// Children go first because the parent copies their words and lengths into its own.
	for (auto &n : f->nested)
		emit(n.get());

	auto reserved = [&](const std::string &name, const where_t &w) {
		if (builtin_types().count(name) || operator_rows().count(name) || literal_forms.count(name))
			fail(w, "'" + name + "' is a reserved name");
		// Variables and types share one namespace, since operand looks up both by bare name.
		if (s.vars.count(name) || s.types.count(name))
			fail(w, "'" + name + "' declared twice");
	};

	pcode_t flags = f->record ? PCODE_FUNCTION_TYPE_RECORD : PCODE_FUNCTION_TYPE_FUNCTION;
	pcode_t word1 = 0;
	pcode_t returns = f->record ? 0 : 1;
	// -1 means that no directive was given, and the value worked out from the body is used.
	long real_returns = -1, n_args = -1, n_labels = -1;
	std::string name = f->name;
	pcode_t n_declared_args = 0;

	// Names first, so that statements may refer to later declarations.
	for (auto &st : f->body) {
		auto &t = st.toks;
		if (t[0].kind != T_ID)
			fail(st.where, "statement expected, got '" + t[0].text + "'");
		const std::string &h = t[0].text;
		if (h == "type") {
			if (t.size() < 3 || t[1].kind != T_ID)
				fail(st.where, "'type NAME KIND ...' expected");
			reserved(t[1].text, st.where);
			// A type line takes one number however many words it writes, so the order of the lines
			// fixes the indices.
			pcode_t idx = (pcode_t)s.types.size();
			s.types[t[1].text] = idx;
		} else if (h == "var" || h == "arg") {
			if (t.size() < 3 || t[1].kind != T_ID)
				fail(st.where, "'" + h + " NAME TYPE ...' expected");
			reserved(t[1].text, st.where);
			pcode_t idx = (pcode_t)s.vars.size();
			s.vars[t[1].text] = idx;
			n_declared_args += h == "arg";
		} else if (h[0] != '.') {
			for (auto &k : t)
				if (k.kind == T_LABEL && !s.labels.count(k.text)) {
					// Labels are numbered by first appearance in an instruction: if a line using
					// '@b' comes before the first '@a', b is 0 and a is 1.
					pcode_t idx = (pcode_t)s.labels.size();
					s.labels[k.text] = idx;
				}
		}
	}

	std::vector<pcode_t> types, vars, code;
	pcode_t next_slot = 0;
	for (auto &st : f->body) {
		auto &t = st.toks;
		const where_t &w = st.where;
		const std::string &h = t[0].text;
		if (h[0] == '.') {
			auto num = [&]() -> pcode_t {
				if (t.size() != 2)
					fail(w, "'" + h + " NUMBER' expected");
				return parse_word(t[1], w);
			};
			// Directives replace header words only and leave the code as it is. If one is
			// repeated, the last value counts.
			if (h == ".flags")
				flags = num();
			else if (h == ".word1")
				word1 = num();
			else if (h == ".returns")
				returns = num();
			else if (h == ".real_returns")
				real_returns = num();
			else if (h == ".args")
				n_args = num();
			else if (h == ".labels")
				n_labels = num();
			else if (h == ".name") {
				if (t.size() != 2 || t[1].kind != T_STR)
					fail(w, "'.name \"TEXT\"' expected");
				name = t[1].text;
			} else
				fail(w, "unknown directive '" + h + "'");
		} else if (h == "type") {
			const std::string &kind = t[2].kind == T_ID ? t[2].text : std::string();
			size_t i = 3;
			if (kind == "record" || kind == "option") {
				types.push_back(kind == "record" ? PCODE_LOCAL_TYPE_RECORD : PCODE_LOCAL_TYPE_OPTION);
				if (i >= t.size() || t[i].kind != T_ID || (t[i].text != "fn" && t[i].text != "fnx"))
					fail(w, "designator fn(...) expected");
				operand(t, i, w, types);
				types.push_back(0);
				// The number after an option's designator may be left out and is then 0.
				if (kind == "option")
					types.push_back(i < t.size() ? parse_word(t[i++], w) : 0);
			} else if (kind == "flat_record") {
				types.push_back(PCODE_LOCAL_TYPE_FLAT_RECORD);
				if (i >= t.size())
					fail(w, "record type expected");
				types.push_back(type_code(t[i++], w));
				// i is already past the record type, so this counts the type codes that follow:
				// 'type T flat_record R int8 bool' has 6 tokens, i is 4, and the count is 2.
				types.push_back((pcode_t)(t.size() - i));
				while (i < t.size())
					types.push_back(type_code(t[i++], w));
			} else if (kind == "flat_array") {
				types.push_back(PCODE_LOCAL_TYPE_FLAT_ARRAY);
				if (t.size() != 5)
					fail(w, "'type NAME flat_array TYPE COUNT' expected");
				types.push_back(type_code(t[i++], w));
				types.push_back(parse_word(t[i++], w));
			} else if (kind == "raw") {
				// Writes the operands' words unchanged, with no kind word in front, so the source
				// must supply that too.
				while (i < t.size())
					operand(t, i, w, types);
			} else {
				fail(w, "unknown local type kind '" + t[2].text + "'");
			}
			if (i != t.size())
				fail(w, "unexpected '" + t[i].text + "'");
		} else if (h == "var" || h == "arg") {
			pcode_t type = type_code(t[2], w);
			// 'decl=' can set the declared type apart from the type; otherwise the same code is
			// written twice.
			pcode_t decl = type, slot = next_slot, vflags = 0;
			bool slot_given = false;
			// 'name=' changes only the text written to the image; statements still use the name
			// from the declaration.
			std::string vname = t[1].text;
			for (size_t i = 3; i < t.size(); i++) {
				if (t[i].kind == T_ID && t[i].text == "elided") {
					slot = PCODE_SLOT_ELIDED;
					slot_given = true;
					continue;
				}
				if (t[i].kind != T_ID || i + 2 >= t.size() || t[i + 1].kind != T_PUNCT || t[i + 1].text != "=")
					fail(w, "'slot=N', 'flags=N', 'decl=TYPE', 'name=\"TEXT\"' or 'elided' expected");
				const std::string &key = t[i].text;
				const token &val = t[i + 2];
				if (key == "slot") {
					slot = parse_word(val, w);
					slot_given = true;
				} else if (key == "flags") {
					vflags = parse_word(val, w);
				} else if (key == "decl") {
					decl = type_code(val, w);
				} else if (key == "name") {
					if (val.kind != T_STR)
						fail(w, "name=\"TEXT\" expected");
					vname = val.text;
				} else {
					fail(w, "unknown variable option '" + key + "'");
				}
				// An option is three tokens: key, '=' and value. The loop's own i++ steps over the
				// third.
				i += 2;
			}
			// A given slot moves the counter only upwards: if the first variable has 'slot=4', the
			// next one gets 5 by default, and a later 'slot=2' does not lower the counter.
			if (slot_given && slot >= next_slot)
				next_slot = slot + 1;
			else if (!slot_given)
				next_slot++;
			vars.push_back(decl);
			vars.push_back(type);
			vars.push_back(slot);
			vars.push_back(vflags);
			push_blob(vars, reinterpret_cast<const uint8_t *>(vname.data()), vname.size());
		} else if (h == "raw") {
			// Appends bare words, with no instruction number or operand count.
			size_t i = 1;
			while (i < t.size())
				operand(t, i, w, code);
		} else {
			pcode_t number;
			size_t i = 1;
			if (h == "insn") {
				if (t.size() < 2)
					fail(w, "'insn NUMBER operands...' expected");
				number = parse_word(t[1], w);
				i = 2;
			} else {
				auto in = instruction_numbers().find(h);
				if (in == instruction_numbers().end())
					fail(w, "unknown instruction '" + h + "'");
				number = in->second;
			}
			// Collected apart from the code because the count goes in front of them. It counts
			// words, not operands, and a designator takes several words.
			std::vector<pcode_t> ops;
			while (i < t.size())
				operand(t, i, w, ops);
			code.push_back(number);
			code.push_back((pcode_t)ops.size());
			code.insert(code.end(), ops.begin(), ops.end());
		}
	}

	// Nine header words and the name come first, then each nested function with its length in
	// front, then types, variables and code. The function's own length is not among them; layout
	// or the parent records it.
	std::vector<pcode_t> &out = f->words;
	out.clear();
	out.push_back(flags);
	out.push_back(word1);
	out.push_back((pcode_t)f->nested.size());
	out.push_back((pcode_t)s.types.size());
	out.push_back((pcode_t)s.vars.size());
	out.push_back(n_args >= 0 ? (pcode_t)n_args : n_declared_args);
	out.push_back(returns);
	out.push_back(real_returns >= 0 ? (pcode_t)real_returns : returns);
	out.push_back(n_labels >= 0 ? (pcode_t)n_labels : (pcode_t)s.labels.size());
	push_blob(out, reinterpret_cast<const uint8_t *>(name.data()), name.size());
	for (auto &n : f->nested) {
		out.push_back((pcode_t)n->words.size());
		out.insert(out.end(), n->words.begin(), n->words.end());
	}
	out.insert(out.end(), types.begin(), types.end());
	out.insert(out.end(), vars.begin(), vars.end());
	out.insert(out.end(), code.begin(), code.end());
	// Gives the parent its scope back before it goes on to its own body.
	sc = saved;
}

void assembler::emit_all()
{
	for (auto &m : modules)
		for (auto &f : m->functions)
			emit(f.get());
	for (auto &f : specialized)
		emit(f.get());
}

// Module directory order: name bytes unsigned, shorter first, then key flags.
bool module_before(const module *a, const module *b)
{
	// The common prefix decides first, so the order is "ab", "ab" with the flag, "abc", "b".
	int c = memcmp(a->name.data(), b->name.data(), std::min(a->name.size(), b->name.size()));
	if (c)
		return c < 0;
	if (a->name.size() != b->name.size())
		return a->name.size() < b->name.size();
	return a->flag_2 < b->flag_2;
}

// Specialised index order: designator words signed, shorter first.
bool words_before(const std::vector<pcode_t> &a, const std::vector<pcode_t> &b)
{
	return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<uint8_t> assembler::layout(bool swap)
{
	// Collected in host byte order, one element per word. Offsets in the image are in bytes, hence
	// size() * 4 throughout.
	std::vector<uint32_t> file;
	auto put = [&](pcode_t w) { file.push_back((uint32_t)w); };

	std::vector<module *> order;
	for (auto &m : modules)
		order.push_back(m.get());
	std::sort(order.begin(), order.end(), module_before);

	std::vector<std::pair<uint32_t, uint32_t>> directory;
	for (module *m : order) {
		std::vector<std::pair<uint32_t, uint32_t>> table;
		for (auto &f : m->functions) {
			table.push_back({ (uint32_t)file.size() * 4, (uint32_t)f->words.size() });
			for (pcode_t w : f->words)
				put(w);
		}
		// The directory entry points to this table and not to the first function. The table has a
		// byte offset and a word count for each function, followed by the module's flag word and
		// its name.
		directory.push_back({ (uint32_t)file.size() * 4, (uint32_t)table.size() });
		for (auto &e : table) {
			put((pcode_t)e.first);
			put((pcode_t)e.second);
		}
		put(m->flag_2 ? 2 : 0);
		put((pcode_t)m->name.size());
		// unsigned char keeps name bytes from 0x80 up from turning into negative words.
		for (unsigned char c : m->name)
			put(c);
	}

	struct spec_entry {
		std::vector<pcode_t> designator;
		function *fn;
	};
	std::vector<spec_entry> specs;
	for (auto &f : specialized) {
		spec_entry e { {}, f.get() };
		size_t i = 0;
		const token &head = f->spec_designator[0];
		if (head.kind != T_ID || (head.text != "fn" && head.text != "fnx"))
			fail(f->where, "designator fn(...) expected after 'specialized'");
		// An empty scope, because no function's own names apply to a designator and operand may
		// still look one up.
		scope s { f.get(), {}, {}, {} };
		sc = &s;
		operand(f->spec_designator, i, f->where, e.designator);
		sc = nullptr;
		if (i != f->spec_designator.size())
			fail(f->where, "unexpected text after the designator");
		// Compares encoded words and not the source text, so fn("m", f) and fn("m", 0) clash if f
		// is function 0 of m.
		for (auto &o : specs)
			if (o.designator == e.designator)
				fail(f->where, "specialised function defined twice (first at line " + std::to_string(o.fn->where.line) + ")");
		specs.push_back(std::move(e));
	}
	std::sort(specs.begin(), specs.end(), [](const spec_entry &a, const spec_entry &b) { return words_before(a.designator, b.designator); });
	std::vector<uint32_t> spec_offsets;
	for (auto &e : specs) {
		// Each index entry leads to a designator, the body's length in words and the body itself.
		spec_offsets.push_back((uint32_t)file.size() * 4);
		for (pcode_t w : e.designator)
			put(w);
		put((pcode_t)e.fn->words.size());
		for (pcode_t w : e.fn->words)
			put(w);
	}
	uint32_t spec_index = (uint32_t)file.size() * 4;
	for (uint32_t o : spec_offsets)
		put((pcode_t)o);
	uint32_t dir = (uint32_t)file.size() * 4;
	for (auto &d : directory) {
		put((pcode_t)d.first);
		put((pcode_t)d.second);
	}
	// These five words end the image, so the directory and the specialised index can be located by
	// reading back from its end.
	put((pcode_t)dir);
	put((pcode_t)directory.size());
	put((pcode_t)spec_index);
	put((pcode_t)specs.size());
	put((pcode_t)BUILTIN_SIGNATURE);

	std::vector<uint8_t> bytes(file.size() * 4);
	for (size_t i = 0; i < file.size(); i++) {
		// Swaps each word as a whole, packed strings and the signature included.
		uint32_t w = swap ? __builtin_bswap32(file[i]) : file[i];
		memcpy(&bytes[i * 4], &w, 4);
	}
	return bytes;
}

bool run(const std::vector<asm_source> &sources, assembler &a, std::string &error)
{
	// After a failure the assembler is left half filled, so callers must not go on to use it.
	try {
		for (auto &s : sources)
			a.parse(s);
		a.add_default_compiler();
		a.emit_all();
	} catch (const asm_failure &f) {
		error = f.message;
		return false;
	}
	return true;
}

}

bool asm_assemble(const std::vector<asm_source> &sources, const asm_options &options, std::vector<uint8_t> &image, std::string &error)
{
	assembler a;
	if (!run(sources, a, error))
		return false;
	// layout needs its own handler, because the designators of specialised functions are first
	// checked there.
	try {
		// Assigned only once layout has returned, so a failure leaves the caller's image
		// unchanged.
		image = a.layout(options.byte_swap);
	} catch (const asm_failure &f) {
		error = f.message;
		return false;
	}
	return true;
}

bool asm_function_words(const std::vector<asm_source> &sources, const std::string &module_name, const std::vector<int32_t> &entries, std::vector<int32_t> &words, std::string &error)
{
	assembler a;
	if (!run(sources, a, error))
		return false;
	// Reaches only modules without the flag. layout does not run here, so designators of
	// specialised functions go unchecked.
	module *m = a.find_module(module_name, false);
	if (!m) {
		error = "no module \"" + module_name + "\"";
		return false;
	}
	const std::vector<std::unique_ptr<function>> *level = &m->functions;
	function *f = nullptr;
	for (int32_t e : entries) {
		if (e < 0 || (size_t)e >= level->size()) {
			error = "no function " + std::to_string(e) + " there";
			return false;
		}
		// Entries {1, 0} select the module's second function and then the first one nested in it.
		f = (*level)[e].get();
		level = &f->nested;
	}
	// Still null only if entries was empty.
	if (!f) {
		error = "no function entries given";
		return false;
	}
	words.assign(f->words.begin(), f->words.end());
	return true;
}
