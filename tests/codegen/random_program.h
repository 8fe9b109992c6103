// Random valid programs for differential checking: a generator of functions
// over the fixed-size (wrapping) and exact integer types, booleans and the
// real32/64/80 formats, with compares, selects, branches on booleans that may
// hold exceptions, bounded loops with checkpoints and early exits, and calls
// in every call mode (and bounded recursion), records (flat and boxed),
// options (flat, empty and with a payload) and arrays built from variables
// and read back, written as pcode assembler text; and a reference model
// that computes what each program prints.
// Everything is a function of the seed alone, so a failing seed can be
// replayed.
//
// A run is module "start" (main and the printing helpers) and one module
// "r<seed>" per program, holding its functions f0, f1, ... (fi calls only fj
// with j < i, and itself). Every random function returns `int`, folding all
// its variables; its first argument is an `int`, the others now and then of
// other flat types (fixed-size integers, reals, booleans). main calls each function with constant
// arguments and prints one line per call: "s<seed> f<i> <shown value>".
// The module also holds value functions g0, g1, ...: each takes an `int` it
// ignores and returns a value of one type (a constant, or an operation on two
// constants, which may be an infinity or a NaN). A function calls them in any
// call mode and uses the result, a thunk for lazy and spark calls, as an
// operand at once (a probe) and later as any other variable.
//
// Constants of unsigned types with the top bit of their width set are
// written now and then as the code stores them, as a negative word (uint16
// 0xffff as int(-1)).
//
// Exceptions: a program whose calls are all strict has no thunks, so which of
// two exceptions an operation passes on is fixed, and exceptions are shown
// with their class and type. A program with lazy or spark calls shows only
// "E": the order in which thunks are resolved decides which exception wins.
// Probes are the exception: one operand alone decides them, so their kinds
// are shown in every program.
// The generator, the model and the emitter are in random_program.cpp.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rp {

// An exact integer.
struct Z {
	mpz_t v;
	Z() { mpz_init(v); }
	Z(long long x) { mpz_init(v); set(x); }
	Z(const Z &o) { mpz_init_set(v, o.v); }
	Z &operator=(const Z &o) { mpz_set(v, o.v); return *this; }
	~Z() { mpz_clear(v); }
	void set(long long x)
	{
		bool neg = x < 0;
		unsigned long long m = neg ? 0 - (unsigned long long)x : (unsigned long long)x;
		mpz_set_ui(v, (unsigned long)(m >> 32));
		mpz_mul_2exp(v, v, 32);
		mpz_add_ui(v, v, (unsigned long)(m & 0xffffffffu));
		if (neg)
			mpz_neg(v, v);
	}
	static Z from_u64(uint64_t x)
	{
		Z z;
		mpz_set_ui(z.v, (unsigned long)(x >> 32));
		mpz_mul_2exp(z.v, z.v, 32);
		mpz_add_ui(z.v, z.v, (unsigned long)(x & 0xffffffffu));
		return z;
	}
	// The low 64 bits of the two's complement.
	uint64_t low64() const
	{
		Z m;
		mpz_fdiv_r_2exp(m.v, v, 64);
		Z hi;
		mpz_fdiv_q_2exp(hi.v, m.v, 32);
		uint64_t h = mpz_get_ui(hi.v);
		mpz_fdiv_r_2exp(hi.v, m.v, 32);
		return h << 32 | mpz_get_ui(hi.v);
	}
	int sgn() const { return mpz_sgn(v); }
	size_t bits() const { return mpz_sizeinbase(v, 2); }
	std::string str() const
	{
		std::vector<char> b(mpz_sizeinbase(v, 10) + 2);
		mpz_get_str(b.data(), 10, v);
		return b.data();
	}
	bool fits_range(const Z &lo, const Z &hi) const { return mpz_cmp(v, lo.v) >= 0 && mpz_cmp(v, hi.v) <= 0; }
};

enum kind_t : uint8_t { K_FIX, K_INT, K_BOOL, K_REAL };

struct rtype {
	kind_t k;
	unsigned bits;	// FIX and INT: 8, 16, 32, 64; REAL: 32, 64, 80
	bool uns;	// FIX only
	bool operator==(const rtype &o) const { return k == o.k && bits == o.bits && uns == o.uns; }
};

// The pcode operator rows the generator uses (load/pcode.h).
enum op_t : int {
	O_ADD = 0, O_SUB = 1, O_MUL = 2, O_DIV = 3, O_DIVR = 4, O_MOD = 5, O_POW = 6,
	O_AND = 8, O_OR = 9, O_XOR = 10, O_SHL = 11, O_SHR = 12, O_ROL = 13, O_ROR = 14,
	O_BTS = 15, O_BTR = 16, O_BTC = 17,
	O_EQ = 18, O_NE = 19, O_LT = 20, O_LE = 21, O_GT = 22, O_GE = 23, O_BT = 24,
	O_NOT = 25, O_NEG = 26, O_BSWAP = 27, O_BREV = 28, O_BSF = 29, O_BSR = 30, O_POPCNT = 31,
	O_SQRT = 32, O_ROUND = 52, O_FLOOR = 53, O_CEIL = 54, O_TRUNC = 55, O_FRACT = 56, O_NEXT = 59, O_PREV = 60,
	O_TO_INT = 61, O_FROM_INT = 62, O_TO_REAL32 = 64, O_TO_REAL64 = 65, O_TO_REAL80 = 66, O_IS_EXC = 68,
};

inline bool op_is_compare(int op) { return (op >= O_EQ && op <= O_BT); }

// Exception classes and types the programs can raise.
enum { EC_OPERATION = 1, ET_TOO_LARGE = 4, ET_DOESNT_FIT = 5, ET_INVALID = 6, ET_NAN = 17, ET_INFINITY = 18 };

struct value {
	bool exc = false;
	int ec = 0, et = 0;
	uint64_t u = 0;	// FIX: the bits, masked to the width
	Z z;		// INT
	bool b = false;	// BOOL
	long double r = 0;	// REAL: the value, exactly (rounded to its type)
};

inline value mk_exc(int ec, int et)
{
	value v;
	v.exc = true;
	v.ec = ec;
	v.et = et;
	return v;
}
inline value mk_fix(uint64_t u) { value v; v.u = u; return v; }
inline value mk_int(const Z &z) { value v; v.z = z; return v; }
inline value mk_bool(bool b) { value v; v.b = b; return v; }
inline value mk_real(long double r) { value v; v.r = r; return v; }

enum skind_t : uint8_t {
	S_BIN,		// dst = a op b
	S_BINC,		// dst = a op constant
	S_UN,		// dst = op a (also to_int, from_int, is_exception)
	S_CONST,	// dst = constant
	S_COPY,		// dst = a
	S_IF,		// branch on the boolean a: s1 when true, s2 when false, s3 when an exception
	S_LOOP,		// s1 repeated `count` times (counter and test variables of its own)
	S_CALL,		// dst = callee (args); Eval of the result when `eval`
	S_RECURSE,	// when the depth is above 0: dst = this function (depth - 1, args)
	S_BREAK,	// leaves the innermost loop when the boolean a is true
	S_SELECT,	// dst = a when the boolean cond is false, b when it is true
	S_SELECTC,	// dst = c when the boolean cond is false, c2 when it is true
	S_CMPSEL,	// reals: dst = (args[0] op args[1]) ? args[3] : args[2]
	S_AGG,		// a record, option or array built from args and read back (see agg_t)
	S_VCALL,	// dst = value function `callee` (args[0]) in call mode `mode`; Eval when `eval`
};

// The aggregates of S_AGG.
enum agg_t : uint8_t {
	A_FLAT_RECORD,	// a flat record of args; field `wfield` rewritten from b; outs[i] = field loads[i]
	A_RECORD,	// the same, boxed
	A_OPTION,	// option c with payload args[0]: outs = {test c, test c2, ord, payload, payload as c2 (when
			// n_outs is 5)}; then a flat option c3 tested against c4, with its ord; an empty boxed
			// option (number loads[0]) tested against loads[1], with its ord
	A_ARRAY,	// an array of args, with a appended when a >= 0, element `wfield` rewritten from b;
			// dst = its length; outs[i] = element loads[i] (out of range: an exception)
};

// Exception types of aggregates.
enum { ET_NEGATIVE_INDEX = 8, ET_INDEX_OUT_OF_RANGE = 9, ET_OPTION_DOESNT_MATCH = 10 };

struct stmt {
	skind_t k;
	int op = 0;
	int dst = -1, a = -1, b = -1;
	int tmp = -1;		// when dst is also a source: the result goes through tmp
	int wait = 0;		// 0x10 in the first source's flag word: wait for thunks; 0x100 on a
			// compare (S_BINC) whose bool only the next jump reads
	int dying = -1;		// S_BIN, S_UN: a copy of a that dies at the instruction
	int cond = -1;		// S_SELECT, S_SELECTC
	Z c, c2;		// S_BINC, S_CONST, S_SELECTC
	long double rc = 0;	// the constant of S_BINC and S_CONST on a real type
	int callee = -1, mode = 2;
	std::vector<int> args;
	int counter = -1, kvar = -1, count = 0;
	bool eval = false;
	bool checkpoint = false;	// S_LOOP: a checkpoint at the head, where compiled code can take over
	std::vector<stmt> s1, s2, s3;
	// S_AGG
	agg_t agg = A_RECORD;
	int avar = -1;			// the aggregate's variable
	int ivar = -1;			// the index variable of arrays
	int rec = -1;			// records: the program's record definition
	int wfield = -1;		// a field or element written in place before the loads, or -1
	std::vector<int> outs;
	std::vector<long long> loads;	// record fields (stored ones, in order), array indexes, option numbers
	Z c3, c4;
};

struct var {
	std::string name;
	rtype t;
	std::string tname = {};	// the declared type when not t's (records, options, arrays)
	bool probe = false;	// written by one probe only; folded with its exception's kind
};

// A record definition of a program: fields with storage, and an entry
// without storage before field `elided` (-1: none).
struct recdef {
	std::vector<rtype> fields;
	int elided = -1;
};

struct func {
	std::string name;
	int nargs = 0;
	std::vector<var> vars;		// the arguments first
	struct init {
		int v;
		Z z;
		long double r;
	};
	std::vector<init> inits;	// constants loaded at the start
	std::vector<stmt> body;
	int ret = -1;			// an `int` variable
	std::map<unsigned, std::pair<int, int>> rfold;	// real bits -> the fold's temporaries
	int depth = -1;			// recursion: (first argument and dmask), or -1
	int dmask = 3;			// 31 when one recursion alone, outside loops, makes the chain
	int dm = -1;			// the depth passed down
	int acc_init = 0;		// the start of the fold over the variables
	int acc = -1, ke = -1, xi = -1, f1 = -1, f2 = -1;	// the fold's variables
	struct local_type {
		std::string name;
		int kind;	// 0 the boxed record of rec, 1 its flat form, 2 a flat option
		int rec;
	};
	std::vector<local_type> local_types;
};

// A value function: g (int) returns c1, or c1 op c2, of type t.
struct vfunc {
	rtype t;
	int op = -1;
	Z c1, c2;
	long double r1 = 0, r2 = 0;
};

struct call_site {
	int fn;
	std::vector<Z> args;
	std::vector<long double> rargs;	// the values of real arguments
};

struct program {
	uint64_t seed = 0;
	bool strict_only = true;
	bool eval_before_free = false;	// see gen_limits::unwanted_sparks
	std::vector<func> fns;
	std::vector<vfunc> vfns;
	std::vector<call_site> calls;
	std::vector<recdef> recs;
};

struct rng {
	uint64_t s;
	explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
	uint64_t next()
	{
		// splitmix64
		uint64_t z = (s += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	unsigned below(unsigned n) { return (unsigned)(next() % n); }
	bool chance(unsigned percent) { return below(100) < percent; }
	template <typename T> const T &pick(const std::vector<T> &v) { return v[below((unsigned)v.size())]; }
};

inline uint64_t width_mask(unsigned w) { return w >= 64 ? ~0ull : (1ull << w) - 1; }
inline int64_t sign_extend(uint64_t v, unsigned w)
{
	if (w >= 64)
		return (int64_t)v;
	uint64_t s = 1ull << (w - 1);
	return (int64_t)((v ^ s) - s);
}

struct gen_limits {
	unsigned max_fns = 5;
	unsigned max_stmts = 14;	// per block
	unsigned max_depth = 3;
	unsigned max_loop = 4;
	// Whether values may be dropped while a spark still computes them; when
	// not, every variable is evaluated before it is freed.
	bool unwanted_sparks = true;
};

// The model's operations, as the runtime computes them.
const char *op_name(int op);
Z stored_form(rng &r, const rtype &t, const Z &z, unsigned percent);
long double int_to_real(const Z &v, unsigned bits);
Z real_to_int(long double x);
value real_binary(int op, unsigned bits, const value &a, const value &b);
value real_unary(int op, unsigned bits, const value &a);
value fix_binary(int op, const rtype &t, uint64_t x, uint64_t y);
value fix_unary(int op, const rtype &t, uint64_t x);
value int_binary(int op, const Z &x, const Z &y);
value bool_binary(int op, const value &a, const value &b);
value from_int(const rtype &t, const Z &v);
value const_value(const rtype &t, const Z &c);
value vfunc_value(const vfunc &g);
// How main shows a value: "E<class>.<type>" (or "E" when exceptions are
// shown without their kind), else "<x mod 1000000007> <x and 0xffffffff>".
std::string show(const value &v, bool kinds);

// The program of a seed; a variant whose values would grow too large is
// replaced by the next variant of the same seed.
program make_program(uint64_t seed, const gen_limits &lim = {});
std::string module_name(const program &p);
std::string seed_tag(const program &p);
// The text of a run of several programs: main calls every call site of
// every program `warm` times, discarding the results (so that functions are
// compiled by the time it matters), then once more, and writes all lines at
// the end. It then waits for sparks whose results nobody wants, as the
// language's library does before a program ends.
std::string programs_text(const std::vector<const program *> &ps, unsigned warm = 2);
// What that run prints.
std::string programs_expected(const std::vector<const program *> &ps);

} // namespace rp
