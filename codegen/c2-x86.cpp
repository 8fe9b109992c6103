// The x86-32 encoder. Every insn of the stream becomes its machine code here;
// its operands are read by its form (codegen/cg-forms.h), and every
// register/memory operand goes through cgen_rm_insn, which picks the legacy,
// VEX or EVEX form and the shortest displacement.
#include "codegen/c2-x86.h"

#include "base/str.h"
#include "os/asm.h"

// Ends the encoding when the opcode, size or operands of an insn have no machine form here.
// internal does not return, so bool functions may end with this macro and need no return behind
// it.
#define invalid_insn(insn) internal(file_line, "cgen_insn: invalid insn %08lx", (unsigned long)(insn))

// ---------------------------------------------------------------- appending

static bool cgen_append(cg_context *ctx, const uint8_t *bytes, size_t n)
{
	// A failed extension is reported through ctx->cg_error and a false result. The encoders chain
	// their appends with && and hand that false up to cgen_insn; bytes appended earlier for the
	// same insn are not taken back.
	uint8_t *room = array_extend_mayfail(&ctx->mcode.bytes, &ctx->mcode.len, n, &ctx->cg_error);
	if (__builtin_expect(!room, 0))
		return false;
	memcpy(room, bytes, n);
	return true;
}

static bool cgen_one(cg_context *ctx, uint8_t b)
{
	return cgen_append(ctx, &b, 1);
}

static bool cgen_two(cg_context *ctx, uint8_t b1, uint8_t b2)
{
	uint8_t b[2] = {b1, b2};
	return cgen_append(ctx, b, 2);
}

static bool cgen_three(cg_context *ctx, uint8_t b1, uint8_t b2, uint8_t b3)
{
	uint8_t b[3] = {b1, b2, b3};
	return cgen_append(ctx, b, 3);
}

// The low n bytes of v, little-endian.
static bool cgen_imm(cg_context *ctx, int64_t v, unsigned n)
{
	// The buffer limits n to 8. Higher bytes of v are dropped without a check, so the caller must
	// know that the value fits: v = -2 with n = 4 gives FE FF FF FF, and v = 0x12345678 with n = 2
	// gives 78 56. The cast to unsigned makes the shift of a negative value well defined.
	uint8_t b[8];
	for (unsigned i = 0; i < n; i++)
		b[i] = (uint8_t)((uint64_t)v >> (8 * i));
	return cgen_append(ctx, b, n);
}

// -------------------------------------------------------- reading the stream

attr_noreturn static void ran_out(void)
{
	internal(file_line, "cgen_insn: ran out of code");
}

// Returns a pointer into the insn stream, not a copy, and moves the cursor behind the operand. The
// tag byte is checked first because arg_size needs it; the size it yields is then checked against
// what is left, so a truncated operand stops here and is not read past the end.
static const uint8_t *cgen_arg(cg_context *ctx)
{
	uint8_t *p = ctx->insn_in_cursor;
	uint8_t *end = ctx->insn_in + ctx->insn_in_len;
	if (p >= end)
		ran_out();
	size_t size = arg_size(*p);
	if (size > (size_t)(end - p))
		ran_out();
	ctx->insn_in_cursor = p + size;
	return p;
}

static uint32_t cgen_read_u32(cg_context *ctx)
{
	uint8_t *p = ctx->insn_in_cursor;
	// The remaining length is compared, rather than p + 4 with the end, so no pointer beyond the
	// array is formed. The memcpy below is needed because operands of odd length leave the cursor
	// unaligned.
	if (ctx->insn_in + ctx->insn_in_len - p < 4)
		ran_out();
	uint32_t v;
	memcpy(&v, p, 4);
	ctx->insn_in_cursor = p + 4;
	return v;
}

// What follows the word of one insn, read by its form: the label number and
// the operands in stream order. Every encoder takes its operands from here,
// so the count and order are those the optimizer and the rule check read.
struct cgen_operands {
	uint32_t word_offset; // of the insn's word in the insn array
	// 0 when the form of the insn carries no label; cgen_label and resolve_relocation both refuse
	// 0.
	uint32_t label;
	// Pointers into the insn stream. Entries beyond the operand count of the form are left unset,
	// so an encoder may read no more operands than its form declares.
	const uint8_t *a[INSN_FORM_OPERANDS_MAX];
};

// Reads the insn whose word was just read; the cursor ends behind it.
static void cgen_read_operands(cg_context *ctx, uint32_t insn, cgen_operands *o)
{
	const insn_form *f = insn_form_of(insn_opcode(insn));
	if (!f)
		invalid_insn(insn);
	// The cursor already stands behind the 4-byte word, so the word began 4 bytes earlier: with
	// the cursor at offset 44 the word offset is 40. This must be computed before the label and
	// operands move the cursor.
	o->word_offset = (uint32_t)(ctx->insn_in_cursor - 4 - ctx->insn_in);
	o->label = f->effects & FORM_LABEL ? cgen_read_u32(ctx) : 0;
	for (unsigned k = 0; k < f->n; k++)
		o->a[k] = cgen_arg(ctx);
}

static size_t arg_len(const uint8_t *a)
{
	return arg_size(a[0]);
}

// Compares the encoded bytes, tag included. Two addresses are the same only if their form,
// registers and offset agree, so EAX + ECX and ECX + EAX count as different although they name the
// same place.
static bool same_arg(const uint8_t *a, const uint8_t *b)
{
	size_t s = arg_len(a);
	return s == arg_len(b) && !memcmp(a, b, s);
}

// The bound is R_ST0, not 8 as in reg_is_gpr, so this test does not prove that a register can be
// encoded on this target. check_opcode_register and the prefix functions behind cgen_rm_insn stop
// the ones that would need extension bits.
static bool is_gpr(const uint8_t *a)
{
	return a[0] < R_ST0;
}

static bool is_mem(const uint8_t *a)
{
	return arg_is_address(a);
}

static bool is_xmm(const uint8_t *a)
{
	return reg_is_xmm(a[0]);
}

static bool is_gpr_or_mem(const uint8_t *a)
{
	return is_gpr(a) || is_mem(a);
}

static bool is_xmm_or_mem(const uint8_t *a)
{
	return is_xmm(a) || is_mem(a);
}

static int64_t imm_value(const uint8_t *a)
{
	return get_unaligned_64(a + 1);
}

static bool fits_int8(int64_t v)
{
	return v >= -128 && v <= 127;
}

// Immediate bytes of an operand of this size: 1, 2 or 4.
static unsigned imm_bytes(unsigned size)
{
	// OP_SIZE_8 also gets 4 bytes, since the x86 forms that use this take at most a 32-bit
	// immediate and sign-extend it.
	return size == OP_SIZE_1 ? 1 : size == OP_SIZE_2 ? 2 : 4;
}

// A general register in the low bits of an opcode (B8+r, 50+r, ...).
static void check_opcode_register(cg_context *ctx, unsigned r, unsigned size)
{
	// Collects the prefix bits the register or size would need; a nonzero result ends in
	// cgen_rex2, which does not return. Register 9 gives bit 1 and OP_SIZE_8 gives bit 8, so what
	// passes is registers 0 to 7 at sizes up to 4 bytes.
	unsigned bits = (size == OP_SIZE_8 ? 8 : 0) | (r & 8 ? 1 : 0) | (r & 16 ? 0x10 : 0);
	if (bits)
		cgen_rex2(ctx, bits);
}

// ------------------------------------------------------------- labels, jumps

static bool cgen_label(cg_context *ctx, uint32_t label)
{
	// Valid labels run from 1 to n_labels - 1; 0 stands for no label.
	if (!label || label >= ctx->n_labels)
		internal(file_line, "cgen_label: invalid label %u", label);
	// -1 marks a label that is not placed yet, so the positions must hold -1 before encoding
	// starts. A label placed twice would leave its jumps with two possible targets.
	if (ctx->mcode.label_positions[label] != -1)
		internal(file_line, "cgen_label: label already defined");
	// The label takes the current code length, which is the offset of the next byte to be
	// appended. The label itself emits nothing.
	ctx->mcode.label_positions[label] = (int32_t)ctx->mcode.len;
	return true;
}

// Records where a jump displacement goes. It must be called after the opcode bytes and before the
// placeholder, because the position is the current code length: a short jump whose opcode is at
// offset 10 gets position 11. Length 0 means a one-byte displacement and 1 a four-byte one.
static bool cgen_add_relocation(cg_context *ctx, const cgen_operands &o, unsigned length)
{
	code_relocation *r = array_extend_mayfail(&ctx->mcode.relocations, &ctx->mcode.n_relocations, 1, &ctx->cg_error);
	if (__builtin_expect(!r, 0))
		return false;
	r->label = o.label;
	r->length = length;
	r->position = (uint32_t)ctx->mcode.len;
	r->insn_offset = o.word_offset;
	return true;
}

// Patches one jump after the labels have been placed. A false result means that a one-byte
// displacement cannot reach the target; the placeholder is then left untouched.
bool resolve_relocation(cg_context *ctx, code_relocation *reloc)
{
	if (reloc->length > 1)
		internal(file_line, "resolve_relocation: invalid relocation length %u", reloc->length);
	// A jump to a label that was never placed would go to garbage.
	if (!reloc->label || reloc->label >= ctx->n_labels || ctx->mcode.label_positions[reloc->label] < 0)
		internal(file_line, "resolve_relocation: label %u is not defined", reloc->label);
	int64_t target = ctx->mcode.label_positions[reloc->label];
	// The processor counts from the end of the jump, and the displacement is its last field. For a
	// short jump at position 11 next is 12: a target at 20 gives 8, while a target at 200 gives
	// 188, which is above 127 and fails.
	int64_t next = (int64_t)reloc->position + (reloc->length ? 4 : 1);
	int64_t diff = target - next;
	if (reloc->length) {
		// The conversion keeps the low 32 bits, which is the two's complement form of a backward
		// jump: position 101 and target 0 give 0 - 105, stored as 97 FF FF FF.
		uint32_t d = (uint32_t)diff;
		memcpy(ctx->mcode.bytes + reloc->position, &d, 4);
		return true;
	}
	if (!fits_int8(diff))
		return false;
	ctx->mcode.bytes[reloc->position] = (uint8_t)diff;
	return true;
}

// -------------------------------------------------------------- cgen_rm_insn

attr_noreturn void cgen_rex2(cg_context *ctx, unsigned rex_bits)
{
	(void)ctx;
	// In 32-bit mode the bytes 40 to 4F are INC and DEC and D5 is AAD, so a prefix emitted here
	// would run as a different instruction. Callers rely on this call not returning and have no
	// fallback after it.
	internal(file_line, "cgen_rex2: attempting to generate rex in 32-bit mode: %02x", rex_bits);
}

namespace {

// Indexed by base - R_ES in decode_rm, so the entries must stay in the order of the segment
// register numbers.
const uint8_t segment_prefix[6] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65};

// The bytes of one instruction as they are put together.
struct insn_bytes {
	// put has no bounds check. The longest case is a segment prefix, the 4-byte EVEX prefix,
	// opcode, ModRM, SIB and a 4-byte displacement, 12 bytes together. Immediates are not
	// collected here; the callers append them afterwards.
	uint8_t b[24];
	unsigned n = 0;
	void put(unsigned byte) { b[n++] = (uint8_t)byte; }
};

// The instruction around its ModRM operand.
struct rm_insn {
	int32_t encoding; // with the vector length of log2_size
	unsigned map;
	unsigned opcode;
	// OP_SIZE_8 asks for the W bit, and OP_SIZE_2 adds the 66 prefix in the legacy form.
	unsigned op_size;
	// Decides the vector length and the scale of an EVEX disp8. The integer helpers cgen_digit and
	// cgen_reg pass 0, as neither matters to a legacy form.
	unsigned log2_size;
	bool reg_is_register;
	unsigned reg; // the ModRM reg field: a register (XMM numbered from 0) or a digit
};

// The r/m operand decoded into the ModRM, SIB and displacement fields, the
// register bits beyond them (3 and 4 of index and base) and an optional
// segment-override prefix.
struct rm_fields {
	uint8_t segment = 0; // 0 none
	bool is_register = false;
	unsigned reg = 0; // the register, when is_register
	// Set only by set_base. The displacement can be shortened or scaled only when there is a base,
	// since the forms without one have a fixed 4-byte displacement.
	bool has_base = false;
	unsigned mod = 0, rm = 0;
	int sib = -1; // -1 none
	unsigned disp_size = 0;
	int64_t offset = 0;
	int64_t disp = 0; // the displacement as encoded: EVEX may scale the offset down
	bool x3 = false, x4 = false, b3 = false, b4 = false;
};

// Passes 0 to 31, which is wider than this target can encode. Numbers from 8 up survive the
// decoding as extension bits and are turned down when the prefix is built.
unsigned valid_register(unsigned r)
{
	if (r > 31)
		internal(file_line, "cgen_rm_insn: invalid register %02x", r);
	return r;
}

void reject_pc_base(unsigned base)
{
	if (base == R_PC)
		internal(file_line, "cgen_rm_insn: pc-relative addressing not supported");
}

void reject_sp_index(unsigned index)
{
	// Index number 4 in a SIB byte means that there is no index, so ESP cannot be scaled or added
	// as one.
	if (index == R_SP)
		internal(file_line, "cgen_rm_insn: attempting to scale SP");
}

// A 32-bit absolute address: SIB with neither base nor index.
void set_absolute(rm_fields *f)
{
	f->mod = 0x00;
	f->rm = 4;
	// 0x25 is scale 0, index 4 (none) and base 5, which together with mod 0 means a plain 32-bit
	// displacement.
	f->sib = 0x25;
	f->disp_size = 4;
}

// A base register with the shortest displacement of the offset; [EBP] has
// no form without one.
void set_base(rm_fields *f, unsigned base)
{
	f->has_base = true;
	// Offset 0 takes no displacement byte, 127 takes one and 128 takes four.
	f->disp_size = !f->offset ? 0 : fits_int8(f->offset) ? 1 : 4;
	// With mod 0 the number 5 does not mean EBP but a 32-bit displacement without a base. [EBP]
	// therefore becomes [EBP + 0] with a one-byte zero. The mask is needed because the field holds
	// only the low three bits of the register.
	if ((base & 7) == R_BP && !f->disp_size)
		f->disp_size = 1;
	f->mod = f->disp_size == 0 ? 0x00 : f->disp_size == 1 ? 0x40 : 0x80;
	f->b3 = base & 8;
	f->b4 = base & 16;
}

void set_index(rm_fields *f, unsigned index)
{
	f->x3 = index & 8;
	f->x4 = index & 16;
}

rm_fields decode_rm(const uint8_t *rm_arg)
{
	rm_fields f;
	uint8_t tag = rm_arg[0];
	// Tags below 0x60 are register numbers. XMM registers are renumbered from 0; x87 registers
	// pass unchanged, and their low three bits become the stack index in the rm field, which
	// cgen_x87_mem relies on.
	if (tag < 0x60) {
		unsigned r = tag;
		if (reg_is_xmm(r))
			r -= R_XMM0;
		f.is_register = true;
		f.reg = r;
		f.b3 = r & 8;
		f.b4 = r & 16;
		f.mod = 0xc0;
		f.rm = r & 7;
		return f;
	}
	switch (tag) {
	case ARG_ADDRESS_0:
		f.offset = get_unaligned_64(rm_arg + 1);
		set_absolute(&f);
		break;
	case ARG_ADDRESS_1: {
		unsigned base = rm_arg[1];
		f.offset = get_unaligned_64(rm_arg + 2);
		reject_pc_base(base);
		// A segment register in the base slot is no base: it becomes an override prefix in front
		// of an absolute address, so has_base stays false and the displacement takes 4 bytes.
		if (reg_is_segment(base)) {
			f.segment = segment_prefix[base - R_ES];
			set_absolute(&f);
			break;
		}
		set_base(&f, valid_register(base));
		f.rm = base & 7;
		// rm 4 announces a SIB byte, so a base of ESP has to be spelled through one: 0x24 is base
		// 4 with no index.
		if (f.rm == R_SP)
			f.sib = 0x24;
		break;
	}
	case ARG_ADDRESS_1_2:
	case ARG_ADDRESS_1_4:
	case ARG_ADDRESS_1_8: {
		unsigned index = rm_arg[1];
		f.offset = get_unaligned_64(rm_arg + 2);
		reject_sp_index(index);
		// An index without a base has no short form: base field 5 with mod 0 demands a 4-byte
		// displacement, even for offset 0. set_absolute supplies mod, rm and the size, and its SIB
		// byte is then replaced.
		set_absolute(&f);
		// The tags for scales 2, 4 and 8 must follow ARG_ADDRESS_1 directly, because their
		// distance from it is the scale field. ECX * 4 gives 2 << 6 | 1 << 3 | 5 = 0x8d.
		f.sib = (tag - ARG_ADDRESS_1) << 6 | (valid_register(index) & 7) << 3 | 5;
		set_index(&f, index);
		break;
	}
	case ARG_ADDRESS_2:
	case ARG_ADDRESS_2_2:
	case ARG_ADDRESS_2_4:
	case ARG_ADDRESS_2_8: {
		unsigned base = rm_arg[1], index = rm_arg[2];
		f.offset = get_unaligned_64(rm_arg + 3);
		reject_pc_base(base);
		reject_sp_index(index);
		valid_register(base);
		valid_register(index);
		set_base(&f, base);
		f.rm = 4;
		// The tag distance is the scale again: EBX + EDX * 8 gives 3 << 6 | 2 << 3 | 3 = 0xd3. rm
		// is 4 because the SIB byte names the base, while mod still comes from set_base and so
		// keeps the EBP rule.
		f.sib = (tag - ARG_ADDRESS_2) << 6 | (index & 7) << 3 | (base & 7);
		set_index(&f, index);
		break;
	}
	default:
		internal(file_line, "cgen_rm_insn: invalid argument %02x", tag);
	}
	f.disp = f.offset;
	return f;
}

// A disp32 that EVEX can compress to a disp8 makes EVEX the shorter form.
int32_t prefer_evex_disp8(const rm_insn &in, const rm_fields &f)
{
	int32_t encoding = in.encoding;
	// The check applies only where EVEX is allowed but not already required. A 32-byte access at
	// offset 256 is such a case: 256 / 32 = 8 fits a byte, so EVEX has 4 prefix bytes and 1
	// displacement byte against 2 or 3 and 4 for VEX. Offset 130 on a 4-byte operand is no
	// multiple of 4 and stays as it is.
	if (encoding != ENC_LEGACY && cpu_test_feature(CPU_FEATURE_avx512vl) &&
	    !(encoding & (ENC_VEX_ONLY | ENC_EVEX | ENC_MAP4 | ENC_NO_EVEX)) && f.has_base && f.disp_size == 4 &&
	    f.offset && in.log2_size < 8) {
		int64_t scale = (int64_t)1 << in.log2_size;
		if (!(f.offset % scale) && fits_int8(f.offset / scale))
			encoding |= ENC_EVEX;
	}
	return encoding;
}

enum class rm_form { legacy, vex, evex };

// Without AVX a VEX-capable instruction takes its legacy SSE form; a
// register beyond 15, a 512-bit length or an EVEX-only feature needs EVEX.
rm_form choose_form(int32_t encoding, bool fifth)
{
	// ENC_LEGACY is compared as a whole value and not tested as a flag, which is why nothing may
	// be added to it on the way here.
	if (encoding == ENC_LEGACY ||
	    (!cpu_test_feature(CPU_FEATURE_avx) && !(encoding & (ENC_VEX_ONLY | ENC_EVEX | ENC_MAP4))))
		return rm_form::legacy;
	// 0x1000 is bit 4 of the extra source register, which cgen_sse_insn adds as vreg * 256: 16 *
	// 256 = 0x1000. VEX has room for the lower four bits alone.
	if (fifth || (encoding & (0x1000 | ENC_EVEX | ENC_MAP4 | ENC_L2)))
		return rm_form::evex;
	return rm_form::vex;
}

bool has_fifth_bit(const rm_insn &in, const rm_fields &f)
{
	return (in.reg & 16) || f.x4 || f.b4;
}

// The REX (and REX2) bits the operands would need in 64-bit code.
unsigned rex_bits(const rm_insn &in, const rm_fields &f)
{
	// The low four bits are W, R, X and B as in a REX byte; 0x40, 0x20 and 0x10 are the fifth
	// register bits. On this target the result serves to detect and report operands that cannot be
	// encoded.
	bool w = in.op_size == OP_SIZE_8;
	return (w ? 8 : 0) | (in.reg & 8 ? 4 : 0) | (f.x3 ? 2 : 0) | (f.b3 ? 1 : 0) | (in.reg & 16 ? 0x40 : 0) |
	       (f.x4 ? 0x20 : 0) | (f.b4 ? 0x10 : 0);
}

// The operand-size or mandatory prefix and the opcode map's escape bytes.
void put_legacy_prefixes(cg_context *ctx, insn_bytes *out, const rm_insn &in, const rm_fields &f)
{
	// Builds the prefixes of the form that has no VEX or EVEX. An opcode digit of 4 or more is not
	// a byte register, hence the test of reg_is_register; MOVZX and MOVSX of a byte are recognized
	// by opcode, since their op_size is that of the destination.
	bool w = in.op_size == OP_SIZE_8;
	bool fifth = has_fifth_bit(in, f);
	// A byte register from 4 up is SPL-DIL under a REX prefix, and AH-BH without.
	bool rex = w || (in.reg & 8) || f.x3 || f.b3 ||
		   (in.op_size == OP_SIZE_1 &&
		    ((in.reg_is_register && in.reg >= 4) || (f.is_register && f.reg >= 4))) ||
		   (in.map == MAP_0F && (in.opcode == 0xb6 || in.opcode == 0xbe) && f.is_register && f.reg >= 4);
	unsigned map = in.map;
	if (fifth && map != MAP_NONE) {
		if (map == MAP_0F)
			map = MAP_NONE;
		else
			internal(file_line, "cgen_rm_insn: invalid prefix %u", map);
	}
	// This does not return, so a byte operation on registers 4 to 7 is refused altogether. Whoever
	// chooses registers must keep byte operands in EAX, ECX, EDX or EBX.
	if (rex || fifth)
		cgen_rex2(ctx, rex_bits(in, f));
	// ENC_LEGACY is a value of its own, so its bits must not be read as a prefix selector. Such
	// insns get 66 from their operand size instead, while SSE insns get the mandatory prefix named
	// in their encoding. Both must precede the 0F escape.
	unsigned pp = in.encoding == ENC_LEGACY ? 0 : in.encoding & ENC_PP_MASK;
	if (in.encoding == ENC_LEGACY && in.op_size == OP_SIZE_2)
		out->put(0x66);
	if (pp)
		out->put(pp == ENC_PP_66 ? 0x66 : pp == ENC_PP_F3 ? 0xf3 : 0xf2);
	switch (map) {
	case MAP_NONE:
		break;
	case MAP_0F:
		out->put(0x0f);
		break;
	case MAP_0F38:
		out->put(0x0f);
		out->put(0x38);
		break;
	case MAP_0F3A:
		out->put(0x0f);
		out->put(0x3a);
		break;
	default:
		internal(file_line, "cgen_rm_insn: invalid prefix %u", map);
	}
}

// Registers 8-31 would need the inverted extension bits of VEX and EVEX,
// which this target cannot encode.
void reject_extended_registers(cg_context *ctx, const rm_insn &in, const rm_fields &f)
{
	// W is masked out because VEX and EVEX carry it in their own prefix and need no REX for it. A
	// remaining bit means a register number above 7.
	unsigned bits = rex_bits(in, f);
	if (bits & ~8u)
		cgen_rex2(ctx, bits);
}

unsigned vvvv_of(int32_t encoding)
{
	return (encoding >> ENC_VVVV_SHIFT) & 15;
}

// The two-byte VEX prefix where it suffices, else the three-byte one.
void put_vex_prefix(cg_context *ctx, insn_bytes *out, const rm_insn &in, const rm_fields &f)
{
	reject_extended_registers(ctx, in, f);
	// The map number is written into the prefix as it stands, so the MAP constants have to equal
	// the map field of VEX.
	if (in.map < MAP_0F || in.map > MAP_0F3A)
		internal(file_line, "cgen_rm_insn: invalid prefix %u", in.map);
	bool w = in.op_size == OP_SIZE_8;
	unsigned vvvv = vvvv_of(in.encoding), pp = in.encoding & ENC_PP_MASK;
	unsigned l = in.encoding & ENC_L ? 4 : 0;
	// The two-byte prefix has no room for W or the map and implies W = 0 and map 0F.
	if (!w && in.map == MAP_0F) {
		out->put(0xc5);
		// vvvv is stored inverted, so 0 becomes 1111, which is also what the processor expects
		// when the instruction has no extra source. That is why callers can pass 0 for an unused
		// vreg. 0x80 is the inverted R bit, meaning no extension.
		out->put(0x80 | (~vvvv & 15) << 3 | l | pp);
	} else {
		out->put(0xc4);
		// The three ones are the inverted R, X and B bits. In 32-bit mode the top two must be set
		// in any case, since C4 and C5 would otherwise decode as LES and LDS.
		out->put(7 << 5 | in.map);
		out->put((w ? 0x80 : 0) | (~vvvv & 15) << 3 | l | pp);
	}
}

// EVEX scales a displacement by the operand size: a based displacement is
// encoded as disp8 * size when that fits, else as disp32.
void compress_disp8(const rm_insn &in, rm_fields *f)
{
	if (!f->has_base)
		return;
	// EVEX multiplies a one-byte displacement by the operand size, so an unscaled byte cannot
	// stay. It is widened to 4 bytes first and then gets the same chance as other offsets. A zero
	// byte, as needed for [EBP], means the same in both readings and is kept.
	if (f->disp_size == 1 && f->offset) {
		f->disp_size = 4;
		f->mod = 0x80;
	}
	int64_t scale = in.log2_size < 8 ? (int64_t)1 << in.log2_size : 0;
	// With 16-byte operands offset 64 becomes the byte 4, while offset 8 is no multiple of 16 and
	// keeps 4 bytes. Only disp changes; offset keeps the real distance.
	if (f->disp_size == 4 && f->offset && scale && !(f->offset % scale) && fits_int8(f->offset / scale)) {
		f->disp_size = 1;
		f->mod = 0x40;
		f->disp = f->offset / scale;
	}
}

void put_evex_prefix(cg_context *ctx, insn_bytes *out, const rm_insn &in, rm_fields *f)
{
	// Takes the fields by pointer because compress_disp8 may change mod and the displacement. It
	// therefore has to run before put_modrm_sib_disp writes them.
	reject_extended_registers(ctx, in, *f);
	if (in.map < MAP_0F || in.map > 6)
		internal(file_line, "cgen_rm_insn: invalid prefix %u", in.map);
	int32_t encoding = in.encoding;
	bool w = in.op_size == OP_SIZE_8;
	if (!(encoding & (ENC_VEX_ONLY | ENC_MAP4))) {
		// ENC_W takes effect in EVEX alone, where a scalar double needs W set. The legacy and VEX
		// paths look at op_size and ignore it, so the same encoding word serves the three forms.
		w |= (encoding & ENC_W) != 0;
		compress_disp8(in, f);
	}
	unsigned vvvv = vvvv_of(encoding), pp = encoding & ENC_PP_MASK;
	if ((encoding & ENC_MAP4) && in.op_size == OP_SIZE_2)
		pp = ENC_PP_66;
	out->put(0x62);
	// The ones are the inverted register extension bits. As with C4 and C5, the top two must be
	// set in 32-bit mode, where 62 would otherwise be BOUND.
	out->put(7 << 5 | 0x10 | in.map);
	// The 4 is a bit that EVEX fixes at 1; vvvv is inverted as in VEX.
	out->put((w ? 0x80 : 0) | (~vvvv & 15) << 3 | 4 | pp);
	// 8 is the inverted fifth bit of the extra source, so it is set when that register is below
	// 16. The lowest bits name the mask register, with 0 for no masking.
	out->put((encoding & ENC_L2 ? 0x40 : 0) | (encoding & ENC_L ? 0x20 : 0) | (encoding & ENC_MAP4 ? 0x10 : 0) |
		 (encoding & 0x1000 ? 0 : 8) | ((encoding & ENC_MASK_MASK) >> ENC_MASK_SHIFT));
}

void put_modrm_sib_disp(insn_bytes *out, const rm_insn &in, const rm_fields &f)
{
	// mod is kept already shifted into the top two bits. For ECX and [EBP - 4] the byte is 0x40 |
	// 1 << 3 | 5 = 0x4d, followed by the displacement FC.
	out->put(f.mod | (in.reg & 7) << 3 | f.rm);
	if (f.sib >= 0)
		out->put((unsigned)f.sib);
	for (unsigned i = 0; i < f.disp_size; i++)
		out->put((unsigned)((uint64_t)f.disp >> (8 * i)));
}

int32_t with_vector_length(int32_t encoding, unsigned log2_size)
{
	// The OP_SIZE numbers are logarithms of the byte size and are passed straight in: 5 is 32
	// bytes and 6 is 64. A legacy encoding is left alone, because choose_form recognizes it by its
	// exact value.
	if (encoding != ENC_LEGACY) {
		if (log2_size == 5)
			encoding |= ENC_L;
		if (log2_size == 6)
			encoding |= ENC_L2;
	}
	return encoding;
}

unsigned reg_field(bool reg_is_register, unsigned reg)
{
	// XMM registers have their own number range in the stream but are encoded from 0. Opcode
	// digits skip this step, as they are no register numbers.
	if (reg_is_register && reg_is_xmm(reg))
		reg -= R_XMM0;
	return valid_register(reg);
}

}

bool cgen_rm_insn(cg_context *ctx, int32_t encoding, unsigned map, unsigned opcode, unsigned op_size,
		  unsigned log2_size, bool reg_is_register, unsigned reg, const uint8_t *rm_arg, unsigned imm_length)
{
	// imm_length would matter only for pc-relative displacements.
	(void)imm_length;
	// The order of the steps matters: the vector length must be in the encoding and the operand
	// decoded before the EVEX preference can be judged, and the form must be chosen before
	// prefixes are written, since EVEX may still change the displacement.
	rm_insn in = {with_vector_length(encoding, log2_size), map, opcode, op_size, log2_size, reg_is_register,
		      reg_field(reg_is_register, reg)};
	rm_fields f = decode_rm(rm_arg);
	in.encoding = prefer_evex_disp8(in, f);
	insn_bytes out;
	// A segment override has to come before a VEX or EVEX prefix, so it is written before the form
	// is chosen.
	if (f.segment)
		out.put(f.segment);
	switch (choose_form(in.encoding, has_fifth_bit(in, f))) {
	case rm_form::legacy:
		put_legacy_prefixes(ctx, &out, in, f);
		break;
	case rm_form::vex:
		put_vex_prefix(ctx, &out, in, f);
		break;
	case rm_form::evex:
		put_evex_prefix(ctx, &out, in, &f);
		break;
	}
	out.put(in.opcode);
	put_modrm_sib_disp(&out, in, f);
	// The instruction goes out in one append, without its immediate. A caller that has one appends
	// it directly afterwards, because it must follow the displacement.
	return cgen_append(ctx, out.b, out.n);
}

bool cgen_sse_insn(cg_context *ctx, int32_t encoding, unsigned map, unsigned opcode, bool wide, unsigned log2_size,
		   unsigned reg, unsigned vreg, const uint8_t *rm_arg, unsigned imm_length)
{
	// The extra source register goes into the vvvv field by multiplication with 256; the fourth
	// bit above it ends up at 0x1000. wide selects W through the operand size.
	return cgen_rm_insn(ctx, encoding + (int32_t)(vreg * 256), map, opcode, wide ? OP_SIZE_8 : OP_SIZE_4, log2_size,
			    true, reg, rm_arg, imm_length);
}

// Legacy form with an opcode-extension digit.
static bool cgen_digit(cg_context *ctx, unsigned map, unsigned opcode, unsigned op_size, unsigned digit,
		       const uint8_t *rm_arg)
{
	// The digit goes into the reg field of the ModRM byte and is passed as no register, so it is
	// neither renumbered nor taken for a byte register.
	return cgen_rm_insn(ctx, ENC_LEGACY, map, opcode, op_size, 0, false, digit, rm_arg, 0);
}

// Legacy form with a register in the reg field.
static bool cgen_reg(cg_context *ctx, unsigned map, unsigned opcode, unsigned op_size, unsigned reg,
		     const uint8_t *rm_arg)
{
	return cgen_rm_insn(ctx, ENC_LEGACY, map, opcode, op_size, 0, true, reg, rm_arg, 0);
}

// ------------------------------------------------------- integer encoders

static bool cgen_push(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	// The push/pop hint would be a D5 prefix: AAD on this target.
	if (insn_aux(insn))
		internal(file_line, "cgen_push: push hint not supported: %u", insn_aux(insn));
	if (is_gpr(a)) {
		check_opcode_register(ctx, a[0], OP_SIZE_4);
		return cgen_one(ctx, 0x50 + (a[0] & 7));
	}
	if (arg_is_imm(a)) {
		int64_t v = imm_value(a);
		// 6A sign-extends its byte, so push -1 is 6A FF, while 200 does not fit and becomes 68 C8
		// 00 00 00. Both push 4 bytes.
		if (fits_int8(v))
			return cgen_two(ctx, 0x6a, (uint8_t)v);
		return cgen_one(ctx, 0x68) && cgen_imm(ctx, v, 4);
	}
	if (is_mem(a))
		return cgen_digit(ctx, MAP_NONE, 0xff, OP_SIZE_4, 6, a);
	invalid_insn(insn);
}

static bool cgen_pop(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	if (insn_aux(insn))
		internal(file_line, "cgen_pop: pop hint not supported: %u", insn_aux(insn));
	if (is_gpr(a)) {
		check_opcode_register(ctx, a[0], OP_SIZE_4);
		return cgen_one(ctx, 0x58 + (a[0] & 7));
	}
	if (is_mem(a))
		return cgen_digit(ctx, MAP_NONE, 0x8f, OP_SIZE_4, 0, a);
	invalid_insn(insn);
}

// Scalar and vector moves between an XMM register and memory.
static bool cgen_mov_xmm_mem(cg_context *ctx, uint32_t insn, bool load, unsigned xmm, const uint8_t *mem)
{
	unsigned size = insn_op_size(insn);
	switch (size) {
	case OP_SIZE_2:
		// With FP16 this is a real 16-bit load or store. The fallback load replaces just the low
		// word of the register, so xmm is passed as the extra source too and its old contents are
		// an input; insn_merged_register reports that. The trailing 0 selects word 0.
		if (cpu_test_feature(CPU_FEATURE_fp16))
			return cgen_sse_insn(ctx, ENC_EVEX | ENC_PP_F3, 5, load ? 0x10 : 0x11, false, 1, xmm, 0, mem, 0);
		// PINSRW / PEXTRW; their EVEX forms need AVX512BW.
		if (load)
			return cgen_sse_insn(ctx, ENC_PP_66 | ENC_NO_EVEX, MAP_0F, 0xc4, false, 1, xmm, xmm, mem, 1) &&
			       cgen_one(ctx, 0);
		return cgen_sse_insn(ctx, ENC_PP_66 | ENC_NO_EVEX, MAP_0F3A, 0x15, false, 1, xmm, 0, mem, 1) &&
		       cgen_one(ctx, 0);
	case OP_SIZE_4:
		return cgen_sse_insn(ctx, ENC_PP_F3, MAP_0F, load ? 0x10 : 0x11, false, 2, xmm, 0, mem, 0);
	case OP_SIZE_8:
		return cgen_sse_insn(ctx, ENC_PP_F2 | ENC_W, MAP_0F, load ? 0x10 : 0x11, false, 3, xmm, 0, mem, 0);
	case OP_SIZE_16:
	case OP_SIZE_32:
	case OP_SIZE_64: {
		// A nonzero aux selects the unaligned moves 10 and 11. The forms 28 and 29 fault when the
		// address is not aligned to the vector size, so aux may be 0 only for aligned memory.
		unsigned opcode = insn_aux(insn) ? (load ? 0x10 : 0x11) : (load ? 0x28 : 0x29);
		return cgen_sse_insn(ctx, 0, MAP_0F, opcode, false, size, xmm, 0, mem, 0);
	}
	}
	invalid_insn(insn);
}

static bool cgen_mov(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *dst = o.a[0], *src = o.a[1];
	bool int_size = size <= OP_SIZE_8;

	// The immediate form writes the full 32-bit register for byte and word moves as well: a byte
	// move of 5 to ECX is B9 05 00 00 00. It needs no 66 prefix and no byte register, so registers
	// 4 to 7 work too.
	if (is_gpr(dst) && arg_is_imm(src) && int_size) {
		check_opcode_register(ctx, dst[0], size);
		return cgen_one(ctx, 0xb8 + (dst[0] & 7)) && cgen_imm(ctx, imm_value(src), 4);
	}
	if (is_mem(dst) && arg_is_imm(src) && int_size) {
		if (!cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xc6 : 0xc7, size, 0, dst))
			return false;
		return cgen_imm(ctx, imm_value(src), imm_bytes(size));
	}
	if (is_xmm(dst) && is_mem(src))
		return cgen_mov_xmm_mem(ctx, insn, true, dst[0], src);
	if (is_mem(dst) && is_xmm(src))
		return cgen_mov_xmm_mem(ctx, insn, false, src[0], dst);
	// Copies the register as a whole even for a scalar size, which avoids a merge with the old
	// destination.
	if (is_xmm(dst) && is_xmm(src))
		return cgen_sse_insn(ctx, 0, MAP_0F, 0x28, false, size, dst[0], 0, src, 0);
	if (is_xmm(dst) && is_gpr(src) && int_size)
		return cgen_sse_insn(ctx, ENC_PP_66, MAP_0F, 0x6e, size == OP_SIZE_8, size, dst[0], 0, src, 0);
	// The store direction keeps the XMM register in the reg field, so source and destination
	// change places compared with the load above.
	if (is_gpr(dst) && is_xmm(src) && int_size)
		return cgen_sse_insn(ctx, ENC_PP_66, MAP_0F, 0x7e, size == OP_SIZE_8, size, src[0], 0, dst, 0);
	if (reg_is_mask(dst[0]) && is_gpr(src) && int_size) {
		// Indexed by the operand size 0 to 3; int_size in the condition keeps the index in range.
		static const int32_t pp[4] = {ENC_PP_66, 0, ENC_PP_F2, ENC_PP_F2};
		return cgen_rm_insn(ctx, ENC_VEX_ONLY | pp[size], MAP_0F, 0x92, size == OP_SIZE_8 ? OP_SIZE_8 : OP_SIZE_4,
				    0, true, dst[0] & 7, src, 0);
	}
	// x86 has no MOV between two memory operands. The check comes before the remaining cases so
	// that this one gets its own message.
	if (is_mem(dst) && is_mem(src))
		internal(file_line, "cgen_mov: two addresses not supported");
	if (is_mem(dst) && is_gpr(src) && int_size)
		return cgen_reg(ctx, MAP_NONE, size == OP_SIZE_1 ? 0x88 : 0x89, size, src[0], dst);
	if (is_gpr(dst) && is_gpr_or_mem(src) && int_size) {
		// Byte and word moves into a register become MOVZX, between registers too, so the upper
		// bits of the destination are cleared. The operand size passed on is that of the 32-bit
		// destination, which avoids a 66 prefix.
		if (size <= OP_SIZE_2)
			return cgen_reg(ctx, MAP_0F, size == OP_SIZE_1 ? 0xb6 : 0xb7, OP_SIZE_4, dst[0], src);
		return cgen_reg(ctx, MAP_NONE, 0x8b, size, dst[0], src);
	}
	invalid_insn(insn);
}

static bool cgen_movsx(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	// A 4-byte source already fills the register, so there is nothing to extend and a plain move
	// does.
	if (size == OP_SIZE_4)
		return cgen_mov(ctx, insn, o);
	const uint8_t *dst = o.a[0], *src = o.a[1];
	if (size > OP_SIZE_2 || !is_gpr(dst) || !is_gpr_or_mem(src))
		invalid_insn(insn);
	return cgen_reg(ctx, MAP_0F, size == OP_SIZE_1 ? 0xbe : 0xbf, OP_SIZE_4, dst[0], src);
}

// dst is src1 for a compare, which writes only the flags.
static bool cgen_alu(cg_context *ctx, uint32_t insn, unsigned c, const uint8_t *dst, const uint8_t *src1,
		     const uint8_t *src2)
{
	unsigned size = insn_op_size(insn);
	// These x86 forms overwrite their first operand, so dst must already be src1. The exception is
	// a multiplication by an immediate, which names source and destination separately; even there
	// the two operands must have the same length.
	if (c != ALU_CMP) {
		if (arg_len(dst) != arg_len(src1))
			internal(file_line, "cgen_alu: three-operand mode not supported");
		if (!(c == ALU_MUL && arg_is_imm(src2)) && !same_arg(dst, src1))
			internal(file_line, "cgen_alu: three-operand mode not supported");
	}

	if (size >= OP_SIZE_16) {
		// Vector logic; the EVEX forms need AVX512DQ.
		unsigned opcode;
		if (!is_xmm(dst) || !is_xmm(src1) || !is_xmm_or_mem(src2) || size > OP_SIZE_64)
			invalid_insn(insn);
		switch (c) {
		case ALU_OR:
			opcode = 0x56;
			break;
		case ALU_AND:
			opcode = 0x54;
			break;
		case ALU_XOR:
			opcode = 0x57;
			break;
		case ALU_ANDN:
			opcode = 0x55;
			break;
		default:
			internal(file_line, "invalid sse alu: %u", c);
		}
		// src1 goes out as the extra source of the VEX form. The legacy form has no such field and
		// works in place, which the check of dst against src1 above has established.
		return cgen_sse_insn(ctx, ENC_NO_EVEX, MAP_0F, opcode, false, size, dst[0], src1[0], src2, 0);
	}
	if (!is_gpr_or_mem(dst) || !is_gpr_or_mem(src1) || !(is_gpr_or_mem(src2) || arg_is_imm(src2)))
		invalid_insn(insn);

	if (c == ALU_MUL) {
		if (arg_is_imm(src2)) {
			int64_t v = imm_value(src2);
			if (size == OP_SIZE_1)
				internal(file_line, "cgen_alu: byte mul with imm not supported");
			if (!is_gpr(dst))
				internal(file_line, "cgen_alu: invalid multiply args");
			// 6B sign-extends a one-byte factor: 100 needs one byte, while 1000 takes 69 with E8
			// 03 00 00.
			if (fits_int8(v))
				return cgen_reg(ctx, MAP_NONE, 0x6b, size, dst[0], src1) && cgen_imm(ctx, v, 1);
			return cgen_reg(ctx, MAP_NONE, 0x69, size, dst[0], src1) && cgen_imm(ctx, v, imm_bytes(size));
		}
		if (size != OP_SIZE_1) {
			if (!is_gpr(dst))
				internal(file_line, "cgen_alu: invalid multiply args");
			return cgen_reg(ctx, MAP_0F, 0xaf, size, dst[0], src2);
		}
		// A byte multiplication has just the one-operand form, which multiplies AL and leaves the
		// product in AX, so no other destination is possible.
		if (dst[0] != R_AX)
			internal(file_line, "cgen_alu: imul with unsupported register");
		return cgen_digit(ctx, MAP_NONE, 0xf6, size, 5, src2);
	}
	// Up to ALU_CMP the operation number is the x86 group number. It serves as digit of 80, 81 and
	// 83 and as bits 3 to 5 of the register opcodes: SUB is 5, so register from memory is 5 * 8 +
	// 3 = 0x2b. Larger numbers have no such form.
	if (c > ALU_CMP)
		invalid_insn(insn);

	if (arg_is_imm(src2)) {
		int64_t v = imm_value(src2);
		// INC and DEC leave the carry flag as it was, so they can stand in for an add or subtract
		// only when the insn does not claim to write carry.
		if (!(insn_writes_flags(insn) & INSN_FLAGS_CARRY) && (c == ALU_ADD || c == ALU_SUB) && (v == 1 || v == -1)) {
			// Adding 1 and subtracting -1 both count up: for the latter the two comparisons are
			// false and therefore equal. Adding -1 and subtracting 1 give unequal results and
			// become DEC.
			bool inc = (c == ALU_ADD) == (v == 1);
			if (is_gpr(dst) && size != OP_SIZE_1) {
				check_opcode_register(ctx, dst[0], size);
				// The one-byte forms 40 to 4F exist because this is 32-bit code. Byte registers
				// have none and take the ModRM form below.
				uint8_t op = (uint8_t)((inc ? 0x40 : 0x48) + (dst[0] & 7));
				if (size == OP_SIZE_2)
					return cgen_two(ctx, 0x66, op);
				return cgen_one(ctx, op);
			}
			return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xfe : 0xff, size, inc ? 0 : 1, dst);
		}
		// The accumulator form saves the ModRM byte: adding 1000 to EAX is 05 and 4 bytes, against
		// 81 C0 and 4 bytes. It is passed over for a small value at 4 bytes, where 83 with a
		// one-byte immediate is shorter still.
		if (dst[0] == R_AX && src1[0] == R_AX && !(fits_int8(v) && size >= OP_SIZE_4)) {
			uint8_t op = (uint8_t)(c * 8 + (size == OP_SIZE_1 ? 4 : 5));
			check_opcode_register(ctx, R_AX, size);
			if (size == OP_SIZE_2) {
				if (!cgen_two(ctx, 0x66, op))
					return false;
			} else if (!cgen_one(ctx, op)) {
				return false;
			}
			return cgen_imm(ctx, v, imm_bytes(size));
		}
		if (size == OP_SIZE_1)
			return cgen_digit(ctx, MAP_NONE, 0x80, size, c, dst) && cgen_imm(ctx, v, 1);
		// 83 sign-extends its byte to the operand size, so values from -128 to 127 need no full
		// immediate.
		if (fits_int8(v))
			return cgen_digit(ctx, MAP_NONE, 0x83, size, c, dst) && cgen_imm(ctx, v, 1);
		return cgen_digit(ctx, MAP_NONE, 0x81, size, c, dst) && cgen_imm(ctx, v, imm_bytes(size));
	}
	// With a memory destination the opcode runs from register to memory, and src2 must be the
	// register. A compare comes here as well when its first operand is memory.
	if (is_mem(dst)) {
		if (!is_gpr(src2))
			internal(file_line, "cgen_alu: two addresses not supported");
		return cgen_reg(ctx, MAP_NONE, c * 8 + (size == OP_SIZE_1 ? 0 : 1), size, src2[0], dst);
	}
	return cgen_reg(ctx, MAP_NONE, c * 8 + (size == OP_SIZE_1 ? 2 : 3), size, dst[0], src2);
}

attr_noreturn static void lea_invalid(unsigned size, const uint8_t *dst, const uint8_t *src1, const uint8_t *src2)
{
	internal(file_line, "cgen_lea: invalid argument %u, %02x, %02x, %02x", size, dst[0], src1[0], src2[0]);
}

// Builds an operand in the stream's own layout: tag, one or two registers, then the 8-byte offset,
// so that decode_rm can read it. r2 = -1 leaves out the second register. The longest result is 1 +
// 2 + 8 = 11 bytes, the size of the callers' buffers.
static void make_address(uint8_t *addr, uint8_t tag, uint8_t r1, int r2, int64_t offset)
{
	unsigned n = 0;
	addr[n++] = tag;
	addr[n++] = r1;
	if (r2 >= 0)
		addr[n++] = (uint8_t)r2;
	memcpy(addr + n, &offset, 8);
}

// An add whose flags nobody reads: LEA dst, [src1 + src2].
static bool cgen_lea(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *src2 = o.a[2];
	uint8_t addr[11];
	if (!is_gpr(dst))
		lea_invalid(size, dst, src1, src2);
	if (arg_is_imm(src2)) {
		int64_t v = imm_value(src2);
		// LEA writes its result without touching the sources, so unlike cgen_alu this needs no dst
		// equal to src1.
		if (is_gpr(src1)) {
			make_address(addr, ARG_ADDRESS_1, src1[0], -1, v);
		} else if (src1[0] == ARG_SHIFTED_REGISTER && src1[1] <= 3 && src1[2] < R_ST0) {
			// A shifted register turns into a scaled index, the shift count being the distance
			// between the tags: ECX shifted by 2, plus 12, becomes [ECX * 4 + 12] with a 4-byte
			// displacement.
			make_address(addr, src1[1] ? (uint8_t)(ARG_ADDRESS_1 + src1[1]) : ARG_ADDRESS_1, src1[2], -1, v);
		} else {
			lea_invalid(size, dst, src1, src2);
		}
	} else if (is_gpr(src1) && is_gpr(src2)) {
		make_address(addr, ARG_ADDRESS_2, src1[0], src2[0], 0);
	} else if (is_gpr(src1) && src2[0] == ARG_SHIFTED_REGISTER && src2[1] <= 3 && src2[2] < R_ST0) {
		// Only src2 may be the shifted one here, as the scale applies to the index and src1
		// becomes the base. ESP as index is refused later, by decode_rm.
		make_address(addr, (uint8_t)(ARG_ADDRESS_2 + src2[1]), src1[0], src2[2], 0);
	} else {
		lea_invalid(size, dst, src1, src2);
	}
	return cgen_reg(ctx, MAP_NONE, 0x8d, size, dst[0], addr);
}

static bool cgen_lea3(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0], *base = o.a[1], *index = o.a[2], *imm = o.a[3];
	unsigned shift = insn_aux(insn);
	uint8_t addr[11];
	if (!is_gpr(dst) || !is_gpr(base) || !is_gpr(index) || !arg_is_imm(imm) || shift > 3)
		internal(file_line, "cgen_lea3: invalid arguments");
	// Computes base + (index << shift) + immediate in one LEA; aux holds the shift, and 0 to 3 are
	// the scales the SIB byte can express.
	make_address(addr, (uint8_t)(ARG_ADDRESS_2 + shift), base[0], index[0], imm_value(imm));
	return cgen_reg(ctx, MAP_NONE, 0x8d, insn_op_size(insn), dst[0], addr);
}

static bool cgen_test(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *a = o.a[0], *b = o.a[1];
	if (!is_gpr_or_mem(a))
		invalid_insn(insn);
	if (arg_is_imm(b)) {
		// TEST has no form with a sign-extended byte, so the immediate is written at operand size
		// even when small. With EAX the form without ModRM saves a byte.
		int64_t v = imm_value(b);
		if (a[0] == R_AX) {
			check_opcode_register(ctx, R_AX, size);
			bool ok = size == OP_SIZE_1   ? cgen_one(ctx, 0xa8)
				  : size == OP_SIZE_2 ? cgen_two(ctx, 0x66, 0xa9)
						      : cgen_one(ctx, 0xa9);
			return ok && cgen_imm(ctx, v, imm_bytes(size));
		}
		return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xf6 : 0xf7, size, 0, a) &&
		       cgen_imm(ctx, v, imm_bytes(size));
	}
	unsigned opcode = size == OP_SIZE_1 ? 0x84 : 0x85;
	if (is_gpr(b))
		return cgen_reg(ctx, MAP_NONE, opcode, size, b[0], a);
	// TEST gives the same flags with its operands exchanged, so a memory operand on the second
	// side is encoded as if it were the first.
	if (is_mem(b)) {
		if (is_mem(a))
			internal(file_line, "cgen_test: two addresses not supported");
		return cgen_reg(ctx, MAP_NONE, opcode, size, a[0], b);
	}
	invalid_insn(insn);
}

static bool cgen_alu1(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned u = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src = o.a[1];
	if (u == 2 || u == 4 || u == 5 || u > 9)
		internal(file_line, "cgen_alu1: invalid operation %u", u);
	// These three work in place on one operand. The bit scans and counts further down have
	// separate source and destination.
	if ((u == ALU1_NOT || u == ALU1_NEG || u == ALU1_BSWAP) && !same_arg(dst, src))
		internal(file_line, "cgen_alu1: arguments mismatch: %x, %x", dst[0], src[0]);
	if (!is_gpr_or_mem(dst) || !is_gpr_or_mem(src))
		invalid_insn(insn);
	switch (u) {
	case ALU1_NOT:
	case ALU1_NEG:
		return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xf6 : 0xf7, size, u == ALU1_NOT ? 2 : 3, dst);
	case ALU1_BSWAP:
		if (size <= OP_SIZE_2)
			internal(file_line, "cgen_alu1: bytes or words not supported with this operation");
		if (!is_gpr(dst))
			internal(file_line, "cgen_alu1: bswap needs a register");
		check_opcode_register(ctx, dst[0], size);
		return cgen_two(ctx, 0x0f, (uint8_t)(0xc8 + (dst[0] & 7)));
	default: {
		if (size == OP_SIZE_1)
			internal(file_line, "cgen_alu1: bytes not supported with this operation");
		if (!is_gpr(dst))
			invalid_insn(insn);
		// Indexed from ALU1_BSF. The second and third operation share an opcode and differ in the
		// F3 prefix alone, so that prefix decides which instruction runs.
		static const uint8_t opcodes[4] = {0xbc, 0xbd, 0xbd, 0xb8};
		// The F3 of LZCNT/POPCNT goes before every other prefix.
		if (u >= ALU1_LZCNT && !cgen_one(ctx, 0xf3))
			return false;
		return cgen_reg(ctx, MAP_0F, opcodes[u - ALU1_BSF], size, dst[0], src);
	}
	}
}

static bool cgen_rot(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned d = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src = o.a[1], *count = o.a[2];
	if (d == 6 || d > ROT_SAR || !is_gpr_or_mem(dst) || !is_gpr_or_mem(src))
		invalid_insn(insn);
	// The BMI2 shifts take the count in a register of choice and a destination apart from the
	// source, but they set no flags. They are therefore used only when the insn claims none, and
	// rotates are left out.
	if (cpu_test_feature(CPU_FEATURE_bmi2) && size >= OP_SIZE_4 && is_gpr(count) && !insn_writes_flags(insn) &&
	    (d == ROT_SHL || d == ROT_SHR || d == ROT_SAR) && is_gpr(dst)) {
		int32_t pp = d == ROT_SHL ? ENC_PP_66 : d == ROT_SHR ? ENC_PP_F2 : ENC_PP_F3;
		return cgen_rm_insn(ctx, ENC_VEX_ONLY | pp | ENC_VVVV(count[0]), MAP_0F38, 0xf7, size, 0, true, dst[0],
				    src, 0);
	}
	// From here on the instruction works in place, so the source must already be the destination.
	if (!same_arg(dst, src))
		internal(file_line, "cgen_rot: invalid arguments: %x, %02x, %02x, %02x", d, dst[0], src[0], count[0]);
	// The variable count of the classic shifts lives in CL. The operation number d is used
	// directly as the opcode digit.
	if (count[0] == R_CX)
		return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xd2 : 0xd3, size, d, dst);
	if (arg_is_imm(count)) {
		int64_t v = imm_value(count);
		// A count of 1 has its own opcode and saves the immediate byte.
		if (v == 1)
			return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xd0 : 0xd1, size, d, dst);
		return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xc0 : 0xc1, size, d, dst) && cgen_imm(ctx, v, 1);
	}
	internal(file_line, "cgen_rot: invalid argument %02x", count[0]);
}

static bool cgen_shd(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *src2 = o.a[2], *count = o.a[3];
	if (!same_arg(dst, src1))
		internal(file_line, "cgen_shd: invalid arguments: %x, %02x, %02x, %02x, %02x", aux, dst[0], src1[0],
			 src2[0], count[0]);
	if (!is_gpr_or_mem(dst) || !is_gpr(src2))
		invalid_insn(insn);
	bool left = aux == ROT_SHL;
	// The double shift fills dst with bits from src2, which has to be a register; the count comes
	// from CL or a one-byte immediate.
	if (count[0] == R_CX)
		return cgen_reg(ctx, MAP_0F, left ? 0xa5 : 0xad, size, src2[0], dst);
	if (arg_is_imm(count))
		return cgen_reg(ctx, MAP_0F, left ? 0xa4 : 0xac, size, src2[0], dst) &&
		       cgen_imm(ctx, imm_value(count), 1);
	internal(file_line, "cgen_shd: invalid argument %02x", count[0]);
}

static bool cgen_bt_common(cg_context *ctx, uint32_t insn, unsigned o, const uint8_t *value, const uint8_t *bit)
{
	unsigned size = insn_op_size(insn);
	if (!is_gpr_or_mem(value))
		invalid_insn(insn);
	// The opcodes of the four bit operations lie 8 apart, and their digits start at 4: operation 2
	// is 0xb3 with a register and digit 6 with an immediate. With a memory value and a register
	// bit number the processor may address beyond the operand itself, which the immediate form
	// does not.
	if (is_gpr(bit))
		return cgen_reg(ctx, MAP_0F, 0xa3 + 8 * o, size, bit[0], value);
	if (arg_is_imm(bit))
		return cgen_digit(ctx, MAP_0F, 0xba, size, 4 + o, value) && cgen_imm(ctx, imm_value(bit), 1);
	invalid_insn(insn);
}

static bool cgen_bt(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	return cgen_bt_common(ctx, insn, BTX_BT, o.a[0], o.a[1]);
}

static bool cgen_btx(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0], *src = o.a[1], *bit = o.a[2];
	unsigned op = insn_aux(insn);
	if (!same_arg(dst, src) || op < BTX_BTS || op > BTX_BTC)
		internal(file_line, "cgen_btx: invalid arguments");
	return cgen_bt_common(ctx, insn, op, dst, bit);
}

static bool cgen_mul_l(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *lo = o.a[0], *hi = o.a[1], *src1 = o.a[2], *src2 = o.a[3];
	// The registers are fixed by the instruction: the product is in EDX:EAX. For bytes it lies in
	// AX as a whole, so both halves name R_AX.
	uint8_t high = size == OP_SIZE_1 ? R_AX : R_DX;
	if (lo[0] != R_AX || hi[0] != high || src1[0] != R_AX || !is_gpr_or_mem(src2))
		internal(file_line, "cgen_mul_l: invalid mul arguments");
	return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xf6 : 0xf7, size, insn_aux(insn) ? 5 : 4, src2);
}

static bool cgen_div_l(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *quot = o.a[0], *rem = o.a[1], *lo = o.a[2], *hi = o.a[3], *divisor = o.a[4];
	// The dividend is in EDX:EAX, with the quotient left in EAX and the remainder in EDX. For
	// bytes these are AL and AH, so high is R_AX as well.
	uint8_t high = size == OP_SIZE_1 ? R_AX : R_DX;
	if (quot[0] != R_AX || rem[0] != high || lo[0] != R_AX || hi[0] != high || !is_gpr_or_mem(divisor))
		internal(file_line, "cgen_div_l: invalid div arguments");
	return cgen_digit(ctx, MAP_NONE, size == OP_SIZE_1 ? 0xf6 : 0xf7, size, insn_aux(insn) ? 7 : 6, divisor);
}

// CBW, CWDE, CWD, CDQ: the arguments are fixed.
static bool cgen_accumulator_extend(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned op = insn_opcode(insn), size = insn_op_size(insn);
	bool cwd = op == INSN_CWD || op == INSN_CWD_NARROW;
	bool narrow = op == INSN_CBW_NARROW || op == INSN_CWD_NARROW;
	const uint8_t *dst = o.a[0], *src = o.a[1];
	// The narrow CWD writes just the low half of EDX, so its insn has a third operand for the old
	// value, and that must be EDX too.
	const uint8_t *old = op == INSN_CWD_NARROW ? o.a[2] : nullptr;
	if (dst[0] != (cwd ? R_DX : R_AX) || src[0] != R_AX || (old && old[0] != R_DX))
		invalid_insn(insn);
	if (!narrow && size == OP_SIZE_8)
		cgen_rex2(ctx, 8);
	if (size != (narrow ? OP_SIZE_2 : OP_SIZE_4))
		invalid_insn(insn);
	// 98 extends within EAX and 99 fills EDX with the sign. The 66 prefix makes the narrow
	// versions of both.
	uint8_t opcode = cwd ? 0x99 : 0x98;
	return narrow ? cgen_two(ctx, 0x66, opcode) : cgen_one(ctx, opcode);
}

static bool cgen_set_cond(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0];
	if (!is_gpr_or_mem(dst))
		invalid_insn(insn);
	// The mask keeps the four bits of the x86 condition code and drops marker bits such as
	// COND_FP. The instruction writes one byte, so a register destination must be 0 to 3.
	return cgen_digit(ctx, MAP_0F, 0x90 + (insn_aux(insn) & 15), OP_SIZE_1, 0, dst);
}

static bool cgen_cmov(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *src2 = o.a[2];
	if (!same_arg(dst, src1))
		internal(file_line, "cgen_cmov: invalid arguments");
	if (!is_gpr(dst) || !is_gpr_or_mem(src2))
		invalid_insn(insn);
	// src2 is copied when the condition holds; otherwise dst keeps its value, which is why src1
	// must already be there.
	return cgen_reg(ctx, MAP_0F, 0x40 + (insn_aux(insn) & 15), insn_op_size(insn), dst[0], src2);
}

static bool is_string_operand(const uint8_t *a, uint8_t reg)
{
	// The string instructions advance their pointers themselves, so the operand has to be a
	// post-increment address with offset 0 in the register the instruction implies.
	return a[0] == ARG_ADDRESS_1_POST_I && a[1] == reg && get_unaligned_64(a + 2) == 0;
}

static bool cgen_memcpy(cg_context *ctx, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0], *src = o.a[1], *count = o.a[2];
	if (!is_string_operand(dst, R_DI) || !is_string_operand(src, R_SI) || count[0] != R_CX)
		internal(file_line, "cgen_memcpy: invalid arguments %02x, %02x, %02x", dst[0], src[0], count[0]);
	// REP MOVSB: ECX counts bytes and ends at 0, while ESI and EDI end behind the copied blocks.
	return cgen_two(ctx, 0xf3, 0xa4);
}

static bool cgen_memset(cg_context *ctx, const cgen_operands &o)
{
	const uint8_t *dst = o.a[0], *count = o.a[1], *value = o.a[2];
	if (!is_string_operand(dst, R_DI) || count[0] != R_CX || value[0] != R_AX)
		internal(file_line, "cgen_memset: invalid arguments %02x, %02x, %02x", dst[0], count[0], value[0]);
	return cgen_two(ctx, 0xf3, 0xaa);
}

// --------------------------------------------------------- SSE and AVX

// Encoding word and map of a scalar operation on a real of this size.
static bool sse_scalar_form(unsigned size, int32_t *encoding, unsigned *map)
{
	// A size without a scalar form returns false and leaves both outputs unset, so the result must
	// be checked first or the size known to be 2, 4 or 8 bytes.
	switch (size) {
	case OP_SIZE_2:
		*encoding = ENC_EVEX | ENC_PP_F3;
		*map = 5;
		return true;
	case OP_SIZE_4:
		*encoding = ENC_PP_F3;
		*map = MAP_0F;
		return true;
	case OP_SIZE_8:
		*encoding = ENC_PP_F2 | ENC_W;
		*map = MAP_0F;
		return true;
	}
	return false;
}

static bool cgen_sse_cmp(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *a = o.a[0], *b = o.a[1];
	if (!is_xmm(a) || !is_xmm_or_mem(b))
		invalid_insn(insn);
	switch (size) {
	// The comparison sets the integer flags. A NaN on either side sets zero, parity and carry
	// together, so parity tells the unordered case apart.
	case OP_SIZE_2:
		return cgen_sse_insn(ctx, ENC_EVEX, 5, 0x2e, false, size, a[0], 0, b, 0);
	case OP_SIZE_4:
		return cgen_sse_insn(ctx, 0, MAP_0F, 0x2e, false, size, a[0], 0, b, 0);
	case OP_SIZE_8:
		return cgen_sse_insn(ctx, ENC_PP_66 | ENC_W, MAP_0F, 0x2e, false, size, a[0], 0, b, 0);
	}
	invalid_insn(insn);
}

static bool cgen_sse_cmp_dest_reg(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	const uint8_t *dst = o.a[0], *a = o.a[1], *b = o.a[2];
	uint8_t predicate;
	// Translates the condition into the predicate byte that follows the instruction. 5 and 6 are
	// the negated forms of 1 and 2, not less and not less or equal, so they also hold for an
	// unordered pair.
	switch (aux) {
	case COND_FP | COND_B:
		predicate = 1;
		break;
	case COND_FP | COND_AE:
		predicate = 5;
		break;
	case COND_FP | COND_E:
		predicate = 0;
		break;
	case COND_FP | COND_NE:
		predicate = 4;
		break;
	case COND_FP | COND_BE:
		predicate = 2;
		break;
	case COND_FP | COND_A:
		predicate = 6;
		break;
	case COND_FP | COND_P:
		predicate = 3;
		break;
	case COND_FP | COND_NP:
		predicate = 7;
		break;
	default:
		internal(file_line, "cgen_sse_cmp_dest_reg: invalid alu %u", aux);
	}
	if ((size != OP_SIZE_4 && size != OP_SIZE_8) || !is_xmm(a) || !is_xmm_or_mem(b))
		invalid_insn(insn);
	int32_t encoding;
	unsigned reg;
	if (is_xmm(dst)) {
		// The EVEX form would write a mask register.
		encoding = (size == OP_SIZE_4 ? ENC_PP_F3 : ENC_PP_F2) | ENC_NO_EVEX;
		reg = dst[0];
	} else if (reg_is_mask(dst[0])) {
		// The result goes to a mask register, one bit per element, which only EVEX can express.
		// The XMM variant instead fills the element with ones or zeros.
		encoding = ENC_EVEX | (size == OP_SIZE_4 ? ENC_PP_F3 : ENC_PP_F2 | ENC_W);
		reg = dst[0] & 7;
	} else {
		invalid_insn(insn);
	}
	return cgen_sse_insn(ctx, encoding, MAP_0F, 0xc2, false, size, reg, a[0], b, 1) && cgen_one(ctx, predicate);
}

static bool cgen_sse_alu(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *src2 = o.a[2];
	static const uint8_t opcodes[8] = {0x58, 0x5c, 0x59, 0x5e, 0, 0, 0x5d, 0x5f};
	// A zero in the table marks an operation number that has no SSE opcode.
	if (aux >= 8 || !opcodes[aux])
		internal(file_line, "cgen_sse_alu: invalid alu %u", aux);
	int32_t encoding;
	unsigned map;
	if (!sse_scalar_form(size, &encoding, &map) || !is_xmm(dst) || !is_xmm(src1) || !is_xmm_or_mem(src2))
		invalid_insn(insn);
	// src1 travels in the vvvv field. The legacy form has no such field and reads dst instead, so
	// without AVX the insn must arrive with dst equal to src1.
	return cgen_sse_insn(ctx, encoding, map, opcodes[aux], false, size, dst[0], src1[0], src2, 0);
}

static bool cgen_sse_alu1(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src = o.a[1];
	if (aux < FP_ALU1_SQRT || aux > FP_ALU1_TRUNC || size < OP_SIZE_2 || size > OP_SIZE_8)
		internal(file_line, "cgen_sse_alu1: invalid alu %u, %u", aux, size);
	if (!is_xmm(dst) || !is_xmm_or_mem(src))
		invalid_insn(insn);
	// Scalar results leave the upper part of the register to be filled from another one, which is
	// chosen here. dst can be passed as the operand list because it points into the stream, where
	// the source follows it directly.
	unsigned merged = insn_merged_register(insn, dst);
	if (aux == FP_ALU1_SQRT) {
		int32_t encoding;
		unsigned map;
		// The result needs no check because sizes outside 2 to 8 bytes were refused above.
		sse_scalar_form(size, &encoding, &map);
		return cgen_sse_insn(ctx, encoding, map, 0x51, false, size, dst[0], merged, src, 0);
	}
	// The distance from FP_ALU1_ROUND is the rounding mode byte: 0 to nearest, 1 down, 2 up, 3
	// toward zero. The operation numbers must keep that order.
	uint8_t mode = (uint8_t)(aux - FP_ALU1_ROUND);
	bool ok;
	switch (size) {
	case OP_SIZE_2:
		ok = cgen_sse_insn(ctx, ENC_EVEX, MAP_0F3A, 0x0a, false, size, dst[0], merged, src, 1);
		break;
	case OP_SIZE_4:
		ok = cgen_sse_insn(ctx, ENC_PP_66, MAP_0F3A, 0x0a, false, size, dst[0], merged, src, 1);
		break;
	default:
		ok = cgen_sse_insn(ctx, ENC_PP_66 | ENC_W, MAP_0F3A, 0x0b, false, size, dst[0], merged, src, 1);
		break;
	}
	return ok && cgen_one(ctx, mode);
}

static bool cgen_avx_alu3(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *src2 = o.a[2], *src3 = o.a[3];
	// Computes src1 * src2 + src3 with signs set by aux. The base opcode is dst * rm + vreg;
	// adding 0x10 gives vreg * dst + rm, and 0x20 gives vreg * rm + dst. With dst equal to src1,
	// src3 in memory and aux = 1 the opcode is 0x99 + 2 + 0x10 = 0xab.
	unsigned opcode = 0x99 + 2 * aux;
	const uint8_t *vreg, *rm;
	if (same_arg(dst, src1)) {
		if (!is_mem(src3)) {
			vreg = src3;
			rm = src2;
		} else {
			opcode += 0x10;
			vreg = src2;
			rm = src3;
		}
	} else if (same_arg(dst, src2)) {
		if (!is_mem(src3)) {
			vreg = src3;
			rm = src1;
		} else {
			opcode += 0x10;
			vreg = src1;
			rm = src3;
		}
	} else if (same_arg(dst, src3)) {
		opcode += 0x20;
		if (!is_mem(src2)) {
			vreg = src2;
			rm = src1;
		} else {
			vreg = src1;
			rm = src2;
		}
	} else {
		goto invalid;
	}
	// This check also catches two memory operands: one of them then ends up in vreg, which must be
	// a register.
	if (aux > FP_ALU3_FNMSUB || size < OP_SIZE_2 || size > OP_SIZE_8 || !is_xmm(dst) || !is_xmm(vreg) ||
	    !is_xmm_or_mem(rm))
		goto invalid;
	if (size == OP_SIZE_2)
		return cgen_sse_insn(ctx, ENC_EVEX | ENC_PP_66, 6, opcode, false, size, dst[0], vreg[0], rm, 0);
	return cgen_sse_insn(ctx, ENC_PP_66, MAP_0F38, opcode, size == OP_SIZE_8, size, dst[0], vreg[0], rm, 0);
invalid:
	internal(file_line, "cgen_avx_alu3: invalid arguments: %u, %u, %02x, %02x, %02x, %02x", aux, size, dst[0],
		 src1[0], src2[0], src3[0]);
}

// Prefix and map of a conversion by the size of its real operand. W stays
// with the integer's width: in these instructions EVEX.W selects it.
static bool sse_convert_form(unsigned size, int32_t *encoding, unsigned *map)
{
	if (!sse_scalar_form(size, encoding, map))
		return false;
	*encoding &= ~ENC_W;
	return true;
}

static bool cgen_sse_to_int(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	bool wide = insn_opcode(insn) == INSN_SSE_TO_INT64;
	const uint8_t *dst = o.a[0], *src = o.a[1];
	int32_t encoding;
	unsigned map;
	if (!sse_convert_form(size, &encoding, &map) || !is_gpr(dst) || !is_xmm_or_mem(src))
		invalid_insn(insn);
	// Opcode 2C truncates toward zero, whatever the current rounding mode is. In the legacy form a
	// 64-bit result would need a REX prefix and ends in cgen_rex2.
	return cgen_sse_insn(ctx, encoding, map, 0x2c, wide, size, dst[0], 0, src, 0);
}

static bool cgen_sse_from_int(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	bool wide = insn_opcode(insn) == INSN_SSE_FROM_INT64;
	const uint8_t *dst = o.a[0], *src = o.a[1];
	int32_t encoding;
	unsigned map;
	if (!sse_convert_form(size, &encoding, &map) || !is_xmm(dst) || !is_gpr_or_mem(src))
		invalid_insn(insn);
	// The operand scale is that of the integer source, 8 or 4 bytes, not of the real being
	// produced, since the source is what may lie in memory.
	return cgen_sse_insn(ctx, encoding, map, 0x2a, wide, wide ? 3 : 2, dst[0], insn_merged_register(insn, dst), src,
			     0);
}

static bool cgen_sse_cvt(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned from = insn_op_size(insn), to = insn_aux(insn);
	const uint8_t *dst = o.a[0], *src = o.a[1];
	if ((!is_xmm(dst) && !is_xmm(src)) || !is_xmm_or_mem(dst) || !is_xmm_or_mem(src))
		goto unsupported;
	// The half-precision conversion works on four packed values, so its memory operand is 8 bytes,
	// hence 3 as the log2 size. The same holds for the store below.
	if (from == OP_SIZE_2 && to == OP_SIZE_4 && is_xmm(dst))
		return cgen_sse_insn(ctx, ENC_PP_66, MAP_0F38, 0x13, false, 3, dst[0], 0, src, 0);
	// The source sits in the reg field and the destination in rm, so this is the conversion that
	// can write to memory. The immediate 4 takes the rounding mode from MXCSR.
	if (from == OP_SIZE_4 && to == OP_SIZE_2 && is_xmm(src))
		return cgen_sse_insn(ctx, ENC_PP_66, MAP_0F3A, 0x1d, false, 3, src[0], 0, dst, 1) && cgen_one(ctx, 4);
	if (from == OP_SIZE_4 && to == OP_SIZE_8 && is_xmm(dst))
		return cgen_sse_insn(ctx, ENC_PP_F3, MAP_0F, 0x5a, false, 2, dst[0], insn_merged_register(insn, dst), src,
				     0);
	if (from == OP_SIZE_8 && to == OP_SIZE_4 && is_xmm(dst))
		return cgen_sse_insn(ctx, ENC_PP_F2 | ENC_W, MAP_0F, 0x5a, false, 3, dst[0], insn_merged_register(insn, dst),
				     src, 0);
unsupported:
	internal(file_line, "cgen_sse_cvt: unsupported arguments %u, %u", from, to);
}

static bool cgen_sse_blend(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	unsigned size = insn_op_size(insn);
	const uint8_t *dst = o.a[0], *src1 = o.a[1], *mask = o.a[2], *src2 = o.a[3];
	bool pd = size == OP_SIZE_8;
	if ((size != OP_SIZE_4 && size != OP_SIZE_8) || !is_xmm(dst) || !is_xmm(src1) || !is_xmm_or_mem(src2))
		goto unsupported;
	// A set mask selects the element of src2 and a clear one that of src1. With a mask register
	// the choice is part of the EVEX prefix, through the mask field of the encoding.
	if (reg_is_mask(mask[0])) {
		int32_t encoding = ENC_EVEX | ENC_PP_66 | (pd ? ENC_W : 0) | (int32_t)(mask[0] & 7) << ENC_MASK_SHIFT;
		return cgen_sse_insn(ctx, encoding, MAP_0F38, 0x65, false, OP_SIZE_16, dst[0], src1[0], src2, 0);
	}
	if (!is_xmm(mask))
		goto unsupported;
	// Neither blend has an EVEX twin.
	if (cpu_test_feature(CPU_FEATURE_avx))
		return cgen_sse_insn(ctx, ENC_PP_66 | ENC_NO_EVEX, MAP_0F3A, pd ? 0x4b : 0x4a, false, OP_SIZE_16, dst[0],
				     src1[0], src2, 1) &&
		       cgen_one(ctx, (uint8_t)((mask[0] - R_XMM0) << 4));
	// The SSE4.1 blend has its mask fixed in XMM0 and overwrites its first source. The AVX form
	// above instead names the mask in the upper half of a trailing byte, so XMM3 gives 0x30.
	if (!same_arg(dst, src1) || mask[0] != R_XMM(0))
		goto unsupported;
	return cgen_sse_insn(ctx, ENC_PP_66 | ENC_NO_EVEX, MAP_0F38, pd ? 0x15 : 0x14, false, OP_SIZE_16, dst[0], 0,
			     src2, 0);
unsupported:
	internal(file_line, "cgen_sse_blend: unsupported arguments");
}

// ------------------------------------------------------------------ x87

static bool is_x87(const uint8_t *a)
{
	return reg_is_x87(a[0]);
}

static bool cgen_x87_mem(cg_context *ctx, unsigned opcode, unsigned digit, const uint8_t *a)
{
	// Serves stack registers as well as memory: a register operand makes the ModRM byte 0xc0 +
	// digit * 8 + index, so loading ST(2) is D9 C2. The 4-byte operand size is there to avoid a 66
	// prefix; the real size is in the opcode.
	return cgen_digit(ctx, MAP_NONE, opcode, OP_SIZE_4, digit, a);
}

// The x87 loads and stores that take memory: opcode and digit of the form
// for a 2-, 4-, 8- and 10-byte operand, opcode 0 where the size has none. A
// register operand (only where reg_size is set) takes the form of that size.
struct x87_mem_op {
	unsigned insn;
	const char *name;
	// 0 when the insn has no register form; a register operand is then refused.
	unsigned reg_size;
	uint8_t opcode[4], digit[4];
};

static const x87_mem_op x87_mem_ops[] = {
	{INSN_X87_FLD, "cgen_x87_fld", OP_SIZE_4, {0, 0xd9, 0xdd, 0xdb}, {0, 0, 0, 5}},
	{INSN_X87_FILD, "cgen_x87_fild", 0, {0xdf, 0xdb, 0xdf, 0}, {0, 0, 5, 0}},
	{INSN_X87_FST, "cgen_x87_fst", OP_SIZE_8, {0, 0xd9, 0xdd, 0}, {0, 2, 2, 0}},
	{INSN_X87_FSTP, "cgen_x87_fstp", OP_SIZE_8, {0, 0xd9, 0xdd, 0xdb}, {0, 3, 3, 7}},
	{INSN_X87_FIST, "cgen_x87_fist", 0, {0xdf, 0xdb, 0, 0}, {2, 2, 0, 0}},
	{INSN_X87_FISTP, "cgen_x87_fist", 0, {0xdf, 0xdb, 0xdf, 0}, {3, 3, 7, 0}},
	{INSN_X87_FISTTP, "cgen_x87_fisttp", 0, {0xdf, 0xdb, 0xdd, 0}, {1, 1, 1, 0}},
};

static bool cgen_x87_load_store(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const x87_mem_op *op = x87_mem_ops;
	// The search has no end test. An opcode that cgen_insn sends here must therefore have a row in
	// the table.
	while (op->insn != insn_opcode(insn))
		op++;
	const uint8_t *a = o.a[0];
	bool reg = op->reg_size && is_x87(a);
	unsigned size = reg ? op->reg_size : insn_op_size(insn);
	if (!reg && !is_mem(a))
		invalid_insn(insn);
	// Maps 2, 4, 8 and 10 bytes to the columns 0 to 3 and anything else to -1. Storing 8 bytes
	// with a pop is column 2 of its row, opcode DD with digit 3.
	int k = size == OP_SIZE_10 ? 3 : size >= OP_SIZE_2 && size <= OP_SIZE_8 ? (int)size - OP_SIZE_2 : -1;
	if (k < 0 || !op->opcode[k])
		internal(file_line, "%s: invalid size %u", op->name, size);
	return cgen_x87_mem(ctx, op->opcode[k], op->digit[k], a);
}

static bool cgen_x87_fxch(cg_context *ctx, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	if (!is_x87(a))
		internal(file_line, "cgen_x87_fxch: invalid register %02x", a[0]);
	return cgen_two(ctx, 0xd9, (uint8_t)(0xc8 + (a[0] & 7)));
}

static bool cgen_x87_fcom(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	unsigned size = insn_op_size(insn);
	unsigned digit = insn_opcode(insn) == INSN_X87_FCOMP ? 3 : 2;
	// A register compare has one opcode whatever size the insn names; size matters for memory
	// alone.
	if (is_x87(a))
		return cgen_x87_mem(ctx, 0xd8, digit, a);
	if (!is_mem(a))
		invalid_insn(insn);
	switch (size) {
	case OP_SIZE_4:
		return cgen_x87_mem(ctx, 0xd8, digit, a);
	case OP_SIZE_8:
		return cgen_x87_mem(ctx, 0xdc, digit, a);
	}
	internal(file_line, "cgen_x87_fcom: invalid size %u", size);
}

// Translates the operation number into the opcode digit, as the two are numbered in different
// orders. Both users check aux against X87_ALU_DIVR before indexing.
static const uint8_t x87_alu_digit[6] = {0, 4, 1, 6, 5, 7};

static bool cgen_x87_alu(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	bool reversed = insn_opcode(insn) == INSN_X87_ALU_REVERSED;
	if (aux > X87_ALU_DIVR)
		internal(file_line, "cgen_x87_alu: invalid operation %u", aux);
	unsigned digit = x87_alu_digit[aux];
	// 0xdc leaves the result in the named stack register instead of ST(0). Memory cannot receive
	// the result this way, so the reversed form is refused for it below.
	if (is_x87(a))
		return cgen_x87_mem(ctx, reversed ? 0xdc : 0xd8, digit, a);
	if (!is_mem(a))
		invalid_insn(insn);
	if (reversed)
		internal(file_line, "cgen_x87_alu: use of memory operand with reversed arguments");
	switch (size) {
	case OP_SIZE_4:
		return cgen_x87_mem(ctx, 0xd8, digit, a);
	case OP_SIZE_8:
		return cgen_x87_mem(ctx, 0xdc, digit, a);
	}
	internal(file_line, "cgen_x87_alu: invalid size %u", size);
}

static bool cgen_x87_alup(cg_context *ctx, uint32_t insn, const cgen_operands &o)
{
	const uint8_t *a = o.a[0];
	unsigned aux = insn_aux(insn);
	if (aux > X87_ALU_DIVR)
		internal(file_line, "cgen_x87_alup: invalid operation %u", aux);
	// The popping form stores into the named register and then drops ST(0). It exists for
	// registers only: with a memory operand the same opcode would mean 16-bit integer arithmetic.
	if (!is_x87(a))
		invalid_insn(insn);
	return cgen_x87_mem(ctx, 0xde, x87_alu_digit[aux], a);
}

// ------------------------------------------------------------- dispatch

bool cgen_insn(cg_context *ctx, uint32_t insn)
{
	unsigned op = insn_opcode(insn);
	unsigned size = insn_op_size(insn);
	unsigned aux = insn_aux(insn);
	unsigned flags = insn_writes_flags(insn);
	cgen_operands o;
	// The caller has already read the word. The operands are read before the switch, so the cursor
	// stands behind the insn even for those that emit nothing, such as INSN_SKIP.
	cgen_read_operands(ctx, insn, &o);
	switch (op) {
	case INSN_LABEL:
		return cgen_label(ctx, o.label);
	case INSN_SKIP:
		return true;
	case INSN_NOP:
		return cgen_one(ctx, 0x90);
	case INSN_RET:
		return cgen_one(ctx, 0xc3);
	case INSN_PUSH:
		return cgen_push(ctx, insn, o);
	case INSN_POP:
		return cgen_pop(ctx, insn, o);
	case INSN_CALL_INDIRECT:
	case INSN_JMP_INDIRECT:
		if (!is_gpr_or_mem(o.a[0]))
			invalid_insn(insn);
		return cgen_digit(ctx, MAP_NONE, 0xff, OP_SIZE_4, op == INSN_CALL_INDIRECT ? 2 : 4, o.a[0]);
	case INSN_MOV:
		return cgen_mov(ctx, insn, o);
	case INSN_MOVSX:
		return cgen_movsx(ctx, insn, o);
	case INSN_CMP:
		// The first operand is passed as destination and first source, because a compare writes
		// nothing but flags.
		return cgen_alu(ctx, insn, ALU_CMP, o.a[0], o.a[0], o.a[1]);
	case INSN_TEST:
		return cgen_test(ctx, insn, o);
	case INSN_ALU:
		if (size < OP_SIZE_4)
			break;
		// x86 arithmetic changes the flags, so an integer insn that claims not to can be encoded
		// only as an LEA, and that can only add. Vector sizes are let through because vector logic
		// leaves the flags alone.
		if (!flags && size <= OP_SIZE_8) {
			if (aux != ALU_ADD)
				break;
			return cgen_lea(ctx, insn, o);
		}
		return cgen_alu(ctx, insn, aux, o.a[0], o.a[1], o.a[2]);
	case INSN_ALU_NARROW:
		if (size > OP_SIZE_2)
			break;
		if (!flags) {
			// LEA has no byte form, so the 2-byte size is the only narrow one that can add without
			// flags.
			if (aux != ALU_ADD || size != OP_SIZE_2)
				break;
			return cgen_lea(ctx, insn, o);
		}
		return cgen_alu(ctx, insn, aux, o.a[0], o.a[1], o.a[2]);
	case INSN_ALU1:
		if (size < OP_SIZE_4 || size > OP_SIZE_8)
			break;
		return cgen_alu1(ctx, insn, o);
	case INSN_ALU1_NARROW:
		if (size > OP_SIZE_2)
			break;
		return cgen_alu1(ctx, insn, o);
	case INSN_LEA3:
		if (size < OP_SIZE_4 || size > OP_SIZE_8)
			break;
		return cgen_lea3(ctx, insn, o);
	case INSN_ROT:
		if (size < OP_SIZE_4 || size > OP_SIZE_8)
			break;
		return cgen_rot(ctx, insn, o);
	case INSN_ROT_NARROW:
		if (size > OP_SIZE_2)
			break;
		return cgen_rot(ctx, insn, o);
	case INSN_SHD:
		if (size < OP_SIZE_4 || size > OP_SIZE_8)
			break;
		return cgen_shd(ctx, insn, o);
	case INSN_BT:
	case INSN_BTX:
		// The bit instructions change the carry flag, so an insn that does not declare its flag
		// writes is refused.
		if (size < OP_SIZE_2 || size > OP_SIZE_8 || !flags)
			break;
		return op == INSN_BT ? cgen_bt(ctx, insn, o) : cgen_btx(ctx, insn, o);
	case INSN_MUL_L:
		return cgen_mul_l(ctx, insn, o);
	case INSN_DIV_L:
		return cgen_div_l(ctx, insn, o);
	case INSN_CBW:
	case INSN_CBW_NARROW:
	case INSN_CWD:
	case INSN_CWD_NARROW:
		return cgen_accumulator_extend(ctx, insn, o);
	case INSN_SET_COND:
	case INSN_SET_COND_NARROW:
		// The zero-extending wide form exists only in 64-bit code.
		if (size != OP_SIZE_1)
			break;
		return cgen_set_cond(ctx, insn, o);
	case INSN_CMOV:
	case INSN_CMOV_ALT:
		if (size < OP_SIZE_2 || size > OP_SIZE_8)
			break;
		return cgen_cmov(ctx, insn, o);
	case INSN_MEMCPY:
		return cgen_memcpy(ctx, o);
	case INSN_MEMSET:
		return cgen_memset(ctx, o);
	case INSN_SSE_CMP:
		return cgen_sse_cmp(ctx, insn, o);
	case INSN_SSE_CMP_DEST_REG:
		return cgen_sse_cmp_dest_reg(ctx, insn, o);
	case INSN_SSE_ALU:
		return cgen_sse_alu(ctx, insn, o);
	case INSN_SSE_ALU1:
		return cgen_sse_alu1(ctx, insn, o);
	case INSN_AVX_ALU3:
		return cgen_avx_alu3(ctx, insn, o);
	case INSN_SSE_TO_INT32:
	case INSN_SSE_TO_INT64:
		return cgen_sse_to_int(ctx, insn, o);
	case INSN_SSE_FROM_INT32:
	case INSN_SSE_FROM_INT64:
		return cgen_sse_from_int(ctx, insn, o);
	case INSN_SSE_CVT:
		return cgen_sse_cvt(ctx, insn, o);
	case INSN_SSE_BLEND:
		return cgen_sse_blend(ctx, insn, o);
	case INSN_X87_FLD:
	case INSN_X87_FILD:
	case INSN_X87_FST:
	case INSN_X87_FSTP:
	case INSN_X87_FIST:
	case INSN_X87_FISTP:
	case INSN_X87_FISTTP:
		return cgen_x87_load_store(ctx, insn, o);
	case INSN_X87_FLD_CONST:
		if (aux > 6)
			break;
		// The seven constants have consecutive opcodes, E8 to EE, and aux counts from the first.
		return cgen_two(ctx, 0xd9, (uint8_t)(0xe8 + aux));
	case INSN_X87_FXCH:
		return cgen_x87_fxch(ctx, o);
	case INSN_X87_FCOM:
	case INSN_X87_FCOMP:
		return cgen_x87_fcom(ctx, insn, o);
	case INSN_X87_FCOMPP:
		return cgen_two(ctx, 0xde, 0xd9);
	case INSN_X87_FCOMI:
	case INSN_X87_FCOMIP:
		// These comparisons put their result directly into the integer flags; the second form also
		// pops.
		return cgen_two(ctx, op == INSN_X87_FCOMI ? 0xdb : 0xdf, (uint8_t)(0xf0 + (o.a[0][0] & 7)));
	case INSN_X87_ALU:
	case INSN_X87_ALU_REVERSED:
		return cgen_x87_alu(ctx, insn, o);
	case INSN_X87_ALUP:
		return cgen_x87_alup(ctx, insn, o);
	case INSN_X87_FCHS:
		return cgen_two(ctx, 0xd9, 0xe0);
	case INSN_X87_FSQRT:
		return cgen_two(ctx, 0xd9, 0xfa);
	case INSN_X87_FRNDINT:
		return cgen_two(ctx, 0xd9, 0xfc);
	case INSN_X87_FNSTSW:
		if (o.a[0][0] != R_AX || o.a[1][0] != R_AX)
			break;
		return cgen_two(ctx, 0xdf, 0xe0);
	case INSN_X87_FLDCW:
		if (!is_mem(o.a[0]))
			break;
		return cgen_x87_mem(ctx, 0xd9, 5, o.a[0]);
	case INSN_JMP:
		switch (insn_jump_size(insn)) {
		case JMP_SHORT:
			// The relocation is recorded between opcode and placeholder, so that its position is
			// that of the displacement. The zero stays in the code until resolve_relocation
			// replaces it.
			return cgen_one(ctx, 0xeb) && cgen_add_relocation(ctx, o, 0) && cgen_one(ctx, 0);
		case JMP_NEAR:
			return cgen_one(ctx, 0xe9) && cgen_add_relocation(ctx, o, 1) && cgen_imm(ctx, 0, 4);
		}
		break;
	case INSN_JMP_COND:
		switch (insn_jump_size(insn)) {
		case JMP_SHORT:
			return cgen_one(ctx, (uint8_t)(0x70 + (aux & 15))) && cgen_add_relocation(ctx, o, 0) &&
			       cgen_one(ctx, 0);
		case JMP_NEAR:
			// The near form has a two-byte opcode, both bytes of which must be out before the
			// relocation is recorded. The low four bits of aux are the condition code, as in the
			// short form.
			return cgen_two(ctx, 0x0f, (uint8_t)(0x80 + (aux & 15))) && cgen_add_relocation(ctx, o, 1) &&
			       cgen_imm(ctx, 0, 4);
		}
		break;
	case INSN_VZEROUPPER:
		return cgen_three(ctx, 0xc5, 0xf8, 0x77);
	}
	// The breaks in the switch lead here: a known opcode with an unsupported size, flag claim or
	// operand fails just like an unknown one.
	invalid_insn(insn);
}

// --------------------------------------------------- operand classification

bool reg_is_gpr(uint8_t reg)
{
	// Exactly the eight registers that need no extension bits, which makes this stricter than
	// is_gpr.
	return reg < 8;
}

// Tells whether an operand can go into a ModRM byte on this target: a general register, or an
// address made of such registers with a fitting offset. Immediates, shifted registers and
// post-increment addresses are not plain.
bool arg_is_plain(const uint8_t *arg)
{
	uint8_t tag = arg[0];
	if (tag < ARG_SHIFTED_REGISTER)
		return reg_is_gpr(tag);
	switch (tag) {
	case ARG_ADDRESS_0:
		break;
	case ARG_ADDRESS_1:
	case ARG_ADDRESS_1_2:
	case ARG_ADDRESS_1_4:
	case ARG_ADDRESS_1_8:
		if (!reg_is_gpr(arg[1]))
			return false;
		break;
	case ARG_ADDRESS_2:
	case ARG_ADDRESS_2_2:
	case ARG_ADDRESS_2_4:
	case ARG_ADDRESS_2_8:
		if (!reg_is_gpr(arg[1]) || !reg_is_gpr(arg[2]))
			return false;
		break;
	default:
		return false;
	}
	int64_t offset = arg_offset(arg, arg_size(tag));
	// The offset must survive the conversion to a signed 32-bit displacement: 0x7fffffff passes,
	// 0x80000000 comes back negative and fails.
	return offset == (int64_t)(int32_t)offset;
}

bool arg_is_gpr_and_plain(const uint8_t *first, const uint8_t *second)
{
	return reg_is_gpr(first[0]) && arg_is_plain(second);
}

bool cgen_mov_form_ok(uint32_t insn, const uint8_t *args)
{
	unsigned op = insn_opcode(insn);
	const uint8_t *dst = args;
	// The operands lie one after the other, so the size of the first gives the start of the
	// second.
	const uint8_t *src = args + arg_size(dst[0]);
	if (op == INSN_MOV || (op == INSN_MOVSX && insn_op_size(insn) == OP_SIZE_4)) {
		if (!arg_is_plain(dst))
			return false;
		if (arg_is_imm(src))
			return true;
		// Mirrors the refusal in cgen_mov of a move between two memory operands, so that such a
		// form can be turned down before it is encoded.
		return arg_is_plain(src) && !(is_mem(dst) && is_mem(src));
	}
	if (op == INSN_MOVSX)
		return arg_is_gpr_and_plain(dst, src);
	return false;
}

unsigned insn_merged_register(uint32_t insn, const uint8_t *args)
{
	unsigned op = insn_opcode(insn), size = insn_op_size(insn), aux = insn_aux(insn);
	// True when the instruction passes its upper bits through from an XMM register that VEX can
	// name separately, so that the source may serve as that register.
	bool vector;
	switch (op) {
	case INSN_ALU1:
	case INSN_ALU1_NARROW:
		if (aux < ALU1_BSF || aux > ALU1_POPCNT)
			return NO_MERGED_REGISTER;
		vector = false;
		break;
	case INSN_SSE_FROM_INT32:
	case INSN_SSE_FROM_INT64:
		vector = false;
		break;
	case INSN_MOV:
		// PINSRW, unless the processor has a 16-bit real load.
		if (size != OP_SIZE_2 || !reg_is_xmm(args[0]) || cpu_test_feature(CPU_FEATURE_fp16))
			return NO_MERGED_REGISTER;
		vector = false;
		break;
	case INSN_SSE_CVT:
		if (!(size == OP_SIZE_4 && aux == OP_SIZE_8) && !(size == OP_SIZE_8 && aux == OP_SIZE_4))
			return NO_MERGED_REGISTER;
		vector = true;
		break;
	case INSN_SSE_ALU1:
		vector = true;
		break;
	default:
		return NO_MERGED_REGISTER;
	}
	const uint8_t *dst = args;
	const uint8_t *src = args + arg_size(dst[0]);
	// A 16-bit move from a general register does not go through PINSRW, so it merges nothing; only
	// the load from memory does.
	if (!arg_is_register(dst) || (op == INSN_MOV && !is_mem(src)))
		return NO_MERGED_REGISTER;
	// Only the legacy forms have to merge their destination.
	bool vex = size == OP_SIZE_2 || cpu_test_feature(CPU_FEATURE_avx);
	// Naming the source as the merged register removes the dependence on the old destination: a
	// square root of XMM2 into XMM1 merges from XMM2 with AVX and from XMM1 without. A memory
	// source cannot be named there, so dst is used. The 16-bit forms are EVEX and count as VEX
	// here.
	return vector && vex && is_xmm(src) ? src[0] : dst[0];
}
