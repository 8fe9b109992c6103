// Calls and returns run on real frames: the callee frame a call builds below
// its caller and when it leaves for the interpreter instead; what a return
// leaves in its caller's frame and at which of the caller's entries it lands.
// The allocation layer's leak check runs at the end.
#include <cmath>

#include "codegen/cg-code.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "exec/ipret.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"
#include "tests/support/test_child.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

const uint32_t ESCAPED = 4;    // the exit record of code position 2
const uint32_t RESTARTED = 0;  // the start escape: the interpreter runs the new frame from its start
const uint32_t AT_CALL_ENTRY = 0x1001, AT_CHECKPOINT = 0x1002, IN_CALLEE = 0x1003;
const uint32_t P = 0x10000;    // a fake data pointer
const uint32_t THUNK = P | 1;
// A code-generator word holding a thunk: the function has no machine code
// yet, or its generation failed (the thunk then holds the exception).
const pointer_t NO_CODE = 0x20001;

const struct type *int32() { return type_get_fixed(2, false); }
const struct type *real(unsigned k) { return type_get_real(k); }

// Slots a value takes (a pointer-typed one: one).
uint32_t words(const struct type *t) { return t->size > 4 ? (t->size + 3) / 4 : 1; }

// A value of type t in a frame slot, from a double.
void put(frame_s *fp, uint32_t slot, const struct type *t, double v)
{
	if (t == real(1)) {
		float x = (float)v;
		memcpy(fp + slot, &x, 4);
	} else if (t == real(2)) {
		memcpy(fp + slot, &v, 8);
	} else if (t == real(3)) {
		long double x = v;
		memcpy(fp + slot, &x, 10);
	} else {
		int32_t x = (int32_t)v;
		memcpy(fp + slot, &x, 4);
	}
}

double get(frame_s *fp, uint32_t slot, const struct type *t)
{
	if (t == real(1)) {
		float x;
		memcpy(&x, fp + slot, 4);
		return x;
	}
	if (t == real(2)) {
		double x;
		memcpy(&x, fp + slot, 8);
		return x;
	}
	if (t == real(3)) {
		long double x;
		memcpy(&x, fp + slot, 10);
		return (double)x;
	}
	int32_t x;
	memcpy(&x, fp + slot, 4);
	return x;
}

// The function on the other side of the call.
struct other_function {
	struct data *d;
	std::vector<const struct type *> types;
	std::vector<uint8_t> vflags;
	std::vector<uint16_t> code;
	std::vector<local_arg> args;
	other_function(uint32_t slots, uint32_t bitmap_slots) : types(slots, int32()), vflags(4 * slots, 0)
	{
		d = (struct data *)mem_calign(data_function_constant_pool_offset(0), 16, nullptr);
		refcount_set_permanent(&d->refcount_);
		d->tag = DATA_TAG_function;
		data_function *f = da(d, function);
		f->frame_slots = slots + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = bitmap_slots;
		f->slot_types = types.data();
		f->variable_flags = vflags.data();
		f->function_name = const_cast<char *>("other");
	}
	~other_function() { mem_free_aligned(d); }
	other_function(const other_function &) = delete;
	other_function &operator=(const other_function &) = delete;
	data_function *f() { return da(d, function); }
};

// Its machine code: where it starts and its entries.
struct codegen_object {
	struct data *d;
	explicit codegen_object(uint32_t n_entries)
	{
		d = (struct data *)mem_calign(DATA_PAYLOAD_OFFSET + sizeof(data_codegen) + n_entries * sizeof(uint8_t *), 16,
					      nullptr);
		refcount_set_permanent(&d->refcount_);
		d->tag = DATA_TAG_codegen;
		da(d, codegen)->n_entries = n_entries;
	}
	~codegen_object() { mem_free_aligned(d); }
	codegen_object(const codegen_object &) = delete;
	codegen_object &operator=(const codegen_object &) = delete;
	data_codegen *c() { return da(d, codegen); }
	pointer_t pointer() const { return (pointer_t)(uintptr_t)d; }
};

uint8_t *label_address(cg_harness &h, uint32_t label)
{
	return (uint8_t *)h.mapped->code + h.mapped->labels[label];
}

// Leaves with EDX = marker.
void gen_leave(cg_harness &h, uint32_t marker)
{
	ASSERT_TRUE(gen_load_constant(&h.ctx, R_DX, (int32_t)marker) && gen_jmp(&h.ctx, h.ctx.exit_label));
}

void gen_marker(cg_harness &h, uint32_t label, uint32_t marker)
{
	ASSERT_TRUE(gen_label(&h.ctx, label));
	gen_leave(h, marker);
}

struct boxes {
	static inline unsigned n;
	static uint32_t box(uint32_t *, uint32_t slot)
	{
		n++;
		return 0x30000 + 16 * slot;
	}
};

// The operand list the translation loop would have read for the instruction.
struct operand_list {
	cg_context *ctx;
	explicit operand_list(cg_context *c) : ctx(c) {}
	~operand_list() { release(); }
	operand_list(const operand_list &) = delete;
	operand_list &operator=(const operand_list &) = delete;
	void release() { ctx->operands.release(); }
	void set(size_t n)
	{
		release();
		ctx->operands.reserve(n, nullptr);
		ctx->operands.n = n;
	}
};

/* ---------------------------------------------------------------- returns */

struct ret_value {
	const struct type *t;
	uint32_t flags;        // RETURN_FLAG_MOVE or 0
	double v;
	bool pointer = false;  // the slot holds the pointer P, its flag byte set
	int reg = -1;          // the returning function keeps the slot in this register
};

// The harness's function returns the values into a caller whose call names
// result slots from R0 on; the caller's entry 1 belongs to the call (number
// 36), entry 2 to the checkpoint after it (number 40). The caller's landing
// code at the call's entry stores the registers as a compiled caller does.
struct return_rig {
	static constexpr uint32_t V0 = cg_harness::FIRST, R0 = 8;
	cg_harness h;
	operand_list ops{&h.ctx};
	other_function caller{60, 5};
	codegen_object cg{3};
	std::vector<ret_value> v;
	std::vector<uint32_t> vslot, rslot;
	std::vector<bool> flat_capable;
	bool call_entry = true;
	// The call was made by generated code, which leaves the landing entry
	// (entry 1, before the checkpoint's entry 2) and the result flat mask in
	// the callee frame's call_kind word; the interpreter leaves them 0.
	bool compiled_caller = true;
	uint8_t mask_byte = 0;
	frame_s *cfp = nullptr, *fp = nullptr;

	return_rig(std::vector<ret_value> values, std::vector<bool> flat) : v(std::move(values)), flat_capable(std::move(flat))
	{
		h.vector[UPCALL_BOX_FLAT] = (uint32_t)(uintptr_t)boxes::box;
		boxes::n = 0;
	}
	~return_rig()
	{
		if (cfp)
			u_stack_free(frame_stack_chunk(cfp));
	}

	void build()
	{
		size_t n = v.size();
		da(h.fn, function)->n_return_values = (uint32_t)n;
		ops.set(n);
		uint32_t s = V0, r = R0;
		for (size_t i = 0; i < n; i++) {
			vslot.push_back(s);
			rslot.push_back(r);
			h.types[s] = v[i].t;
			// A flat result goes into a slot of its type.
			if (flat_capable[i])
				caller.types[r] = v[i].t;
			h.ctx.operands[i] = {s, v[i].flags, 0};
			// The allocator gives registers to slots that must be flat.
			if (v[i].reg >= 0) {
				h.in_register((int32_t)s, (unsigned)v[i].reg);
				h.vflag((int32_t)s, VARIABLE_FLAG_MUST_BE_FLAT, 1);
			}
			s += words(v[i].t);
			r += words(v[i].t);
		}
		// The caller's call instruction from its result flat mask on, then
		// the checkpoint that follows it.
		auto &c = caller.code;
		uint16_t mask = 0;
		for (size_t i = 0; i < n && n <= 8; i++)
			mask |= (uint16_t)(flat_capable[i] << i);
		c.push_back(mask);
		mask_byte = (uint8_t)mask;
		for (size_t i = 0; i < n; i++)
			c.insert(c.end(), {(uint16_t)rslot[i], 0, (uint16_t)flat_capable[i]});
		c.insert(c.end(), {OPCODE_CHECKPOINT + OPCODE_MODE_MULT, 40, 0, 0});
		caller.f()->code = c.data();
		caller.f()->code_size = (uint32_t)c.size();
		if (!caller.f()->codegen)
			caller.f()->codegen = cg.pointer();

		ASSERT_TRUE(gen_return(&h.ctx));
		uint32_t at_call = alloc_label(&h.ctx), at_checkpoint = alloc_label(&h.ctx);
		ASSERT_TRUE(gen_label(&h.ctx, at_call));
		for (size_t i = 0; i < n && h.ctx.returns_in_registers; i++) {
			ASSERT_TRUE(gen_frame_store_raw(&h.ctx, (unsigned)slot_op_size(v[i].t), R_BP, (int32_t)rslot[i], 0,
							h.ctx.return_regs[i]));
		}
		gen_leave(h, AT_CALL_ENTRY);
		gen_marker(h, at_checkpoint, AT_CHECKPOINT);
		h.finish();
		cg.c()->entries[0] = nullptr;
		cg.c()->entries[1] = call_entry ? label_address(h, at_call) : nullptr;
		cg.c()->entries[2] = label_address(h, at_checkpoint);
	}

	// The caller's frame, the returning frame directly below it.
	cg_result run(frame_s *callee_frame = nullptr)
	{
		cfp = u_stack_alloc(nullptr, caller.d, nullptr);
		memset(cfp, 0, 4 * 5);
		for (uint32_t i = 5; i < 60; i++)
			cfp[i] = 0xcafe0000 + i;
		frame_header *ch = frame_get_header(cfp);
		ch->timestamp = 5;
		uint32_t F = da(h.fn, function)->frame_slots;
		EXPECT_GE(ch->available_slots, F);
		fp = callee_frame ? callee_frame : cfp - F;
		frame_header *hh = frame_get_header(fp);
		hh->function = h.fn;
		hh->return_ip = 0;
		hh->timestamp = 77;
		if (!callee_frame)
			hh->available_slots = ch->available_slots - F;
		hh->call_kind = CALL_KIND_CALL;
		hh->pad_[0] = hh->pad_[1] = hh->pad_[2] = 0;
		if (call_entry && compiled_caller) {
			hh->pad_[0] = 4 * 1;
			hh->pad_[2] = mask_byte;
		}
		memset(fp, 0, 4 * cg_harness::FIRST);
		for (uint32_t i = cg_harness::FIRST; i < cg_harness::SLOTS; i++)
			fp[i] = 0xdead0000 + i;
		for (size_t i = 0; i < v.size(); i++) {
			put(fp, vslot[i], v[i].t, v[i].v);
			if (v[i].pointer) {
				fp[vslot[i]] = P;
				((uint8_t *)fp)[vslot[i]] = 1;
			}
		}
		cg_upcalls::reset();
		return h.enter(fp);
	}
};

TEST(CgCall, ReturnLandsWithItsValues)
{
	const struct type *r64 = real(2);
	const uint32_t M = RETURN_FLAG_MOVE;
	std::vector<ret_value> six = {{int32(), M, -7}, {r64, M, 0.5}, {r64, M, -1e300}, {r64, M, 3.25},
				      {r64, M, 1.0 / 3}, {r64, M, 6e-300}};
	std::vector<ret_value> nine;
	for (int i = 0; i < 9; i++)
		nine.push_back({int32(), M, (double)(100 + i)});
	struct row {
		const char *name;
		std::vector<ret_value> values;
		std::vector<bool> flat_capable;
		bool call_entry;
		uint32_t where;       // with SSE registers
		uint32_t where_x87;   // reals only on the x87 unit
		unsigned references, boxed;
		bool pointer_result;  // the caller's first result slot receives a pointer
		bool by_interpreter = false;  // the interpreter made the call
	} rows[] = {
		{"an int32 travels in EBX", {{int32(), M, 1234}}, {true}, true, AT_CALL_ENTRY, AT_CALL_ENTRY, 0, 0, false},
		{"a flat value not moved travels too", {{int32(), 0, -5}}, {true}, true, AT_CALL_ENTRY, AT_CALL_ENTRY, 0, 0, false},
		{"a caller without a landing entry", {{int32(), M, 42}}, {true}, false, AT_CHECKPOINT, AT_CHECKPOINT, 0, 0, false},
		// Its landing could rely on facts that the interpreter's run of the
		// caller does not keep: the values go to the checkpoint's entry.
		{"a call made by the interpreter", {{int32(), M, 1234}}, {true}, true, AT_CHECKPOINT, AT_CHECKPOINT, 0, 0, false,
		 true},
		{"a call made by the interpreter, five real64", six, {true, true, true, true, true, true}, true, AT_CHECKPOINT,
		 AT_CHECKPOINT, 0, 0, false, true},
		{"a result slot that takes pointers only: boxed", {{int32(), M, 42}}, {false}, true, AT_CHECKPOINT,
		 AT_CHECKPOINT, 0, 1, true},
		// A flat slot that holds a pointer is left to the interpreter's
		// return, which also releases what the frame keeps of it.
		{"a pointer in an int slot, not moved: escapes", {{int32(), 0, 0, true}}, {true}, true, ESCAPED, ESCAPED, 0,
		 0, true},
		{"a pointer in an int slot, moved: escapes", {{int32(), M, 0, true}}, {true}, true, ESCAPED, ESCAPED, 0, 0,
		 true},
		{"an int and five real64 in EBX and XMM3-XMM7", six, {true, true, true, true, true, true}, true,
		 AT_CALL_ENTRY, AT_CHECKPOINT, 0, 0, false},
		{"a real80 never travels in a register", {{real(3), M, -2.5}}, {true}, true, AT_CHECKPOINT, AT_CHECKPOINT,
		 0, 0, false},
		{"a real64 held in ST0", {{r64, M, 0.125, false, R_ST(0)}}, {true}, true, AT_CHECKPOINT, AT_CHECKPOINT, 0, 0,
		 false},
		{"two real64 held in ST0 and ST1", {{r64, M, 8.5, false, R_ST(0)}, {r64, M, 9.5, false, R_ST(1)}},
		 {true, true}, true, AT_CHECKPOINT, AT_CHECKPOINT, 0, 0, false},
		{"an int held in EBX", {{int32(), M, 77, false, R_BX}}, {true}, true, AT_CHECKPOINT, AT_CHECKPOINT, 0, 0,
		 false},
		{"two ints: one general register only", {{int32(), M, 1}, {int32(), M, 2}}, {true, true}, true,
		 AT_CHECKPOINT, AT_CHECKPOINT, 0, 0, false},
		{"nine values: never in registers", nine, std::vector<bool>(9, true), true, AT_CHECKPOINT, AT_CHECKPOINT, 0,
		 0, false},
	};
	for (const cg_mask &m : cg_masks()) {
		bool x87 = std::string(m.name) == "x87 only";
		if (!x87 && std::string(m.name) != "all")
			continue;
		asm_init();
		cpu_feature_set_mask(m.mask);
		for (const row &r : rows) {
			SCOPED_TRACE(testing::Message() << m.name << ": " << r.name);
			return_rig g(r.values, r.flat_capable);
			g.call_entry = r.call_entry;
			g.compiled_caller = !r.by_interpreter;
			g.build();
			cg_result res = g.run();
			EXPECT_EQ(res.edx, x87 ? r.where_x87 : r.where);
			if (r.where == ESCAPED) {
				EXPECT_EQ(res.eax, (uint32_t)(uintptr_t)g.fp) << "the frame stays the returning one";
				EXPECT_EQ(g.cfp[g.rslot[0]], 0xcafe0000 + g.rslot[0]) << "nothing is copied";
				EXPECT_EQ(cg_upcalls::references, 0u);
				continue;
			}
			EXPECT_EQ(res.eax, (uint32_t)(uintptr_t)g.cfp) << "EBP is the caller's frame";
			EXPECT_EQ(frame_get_header(g.cfp)->timestamp, 77u) << "the caller takes the callee's timestamp";
			EXPECT_EQ(cg_upcalls::references, r.references);
			EXPECT_EQ(boxes::n, r.boxed);
			uint8_t *flags = (uint8_t *)g.cfp;
			for (size_t i = 0; i < r.values.size(); i++) {
				SCOPED_TRACE(i);
				if (i == 0 && r.pointer_result) {
					EXPECT_EQ(g.cfp[g.rslot[0]], r.boxed ? 0x30000 + 16 * g.vslot[0] : P);
					EXPECT_EQ(flags[g.rslot[0]], 1);
					continue;
				}
				EXPECT_EQ(get(g.cfp, g.rslot[i], r.values[i].t), r.values[i].t == real(1) ? (float)r.values[i].v
													 : r.values[i].v);
				EXPECT_EQ(flags[g.rslot[i]], 0);
			}
		}
	}
	cpu_feature_set_mask(~0u);
}

TEST(CgCall, ReturnToACallerWithoutMachineCodeEscapes)
{
	// The caller's code-generator word holds a thunk, and the sentinel above
	// the first frame of a stack chunk has one too (as start-up sets it).
	// Such a frame's call_kind word names no landing: only a compiled caller
	// writes one, and a frame split off its caller has it cleared.
	data_function *marker = da(u_top_frame_marker, function);
	pointer_t saved = marker->codegen;
	if (!marker->codegen)
		marker->codegen = NO_CODE;
	for (bool first_frame : {false, true}) {
		SCOPED_TRACE(first_frame ? "first frame of a chunk" : "caller not compiled");
		return_rig g({{int32(), RETURN_FLAG_MOVE, 9}}, {true});
		g.compiled_caller = false;
		if (!first_frame)
			g.caller.f()->codegen = NO_CODE;
		g.build();
		frame_s *own = first_frame ? u_stack_alloc(nullptr, g.h.fn, nullptr) : nullptr;
		cg_result res = g.run(own);
		EXPECT_EQ(res.edx, ESCAPED);
		EXPECT_EQ(res.eax, (uint32_t)(uintptr_t)g.fp) << "the frame stays the returning one";
		EXPECT_EQ(frame_get_header(g.cfp)->timestamp, 5u);
		EXPECT_EQ(g.cfp[g.rslot[0]], 0xcafe0000 + g.rslot[0]);
		if (own)
			u_stack_free(frame_stack_chunk(own));
	}
	marker->codegen = saved;
}

/* ---------------------------------------------------------------- calls */

struct call_arg {
	const char *name;
	const struct type *t;
	uint32_t flags;        // ARG_FLAG_*
	local_arg d;           // the callee's descriptor
	uint32_t value;        // the caller's slot (reals: the double 'real_value')
	uint8_t owned;         // the caller's flag byte
	int reg;               // the caller keeps the slot in this register
	// Expected: the callee's slot and flag byte, the caller's slot and flag byte after.
	uint32_t callee_value;
	uint8_t callee_flag;
	uint32_t caller_value;
	uint8_t caller_flag;
};

const double real_value = -0.0625;

// The harness's function calls a callee of 12 slots (frame_slots F = 17)
// through local-directory entry 0.
struct call_rig {
	static constexpr uint32_t A0 = cg_harness::FIRST;
	cg_harness h;
	operand_list ops{&h.ctx};
	other_function callee{12, 3};
	codegen_object cg{1};
	module_function mf{};
	std::vector<call_arg> args;
	std::vector<uint32_t> aslot;
	uint32_t F;

	explicit call_rig(std::vector<call_arg> a, bool compiled, unsigned opcode, uint32_t callee_slots = 12,
			  uint32_t callee_bitmap = 3)
		: callee(callee_slots, callee_bitmap), args(std::move(a))
	{
		F = callee.f()->frame_slots;
		data_function *f = da(h.fn, function);
		// The directory's one word lies where the harness's constant pool
		// would start; these tests use no constants.
		f->local_directory_size = 1;
		f->local_directory[0] = &mf;
		mf.function = (pointer_t)(uintptr_t)callee.d;
		h.ctx.local_functions = (struct data **)mem_alloc(sizeof(struct data *), nullptr);
		h.ctx.local_functions[0] = callee.d;
		callee.f()->codegen = compiled ? cg.pointer() : NO_CODE;
		callee.f()->n_arguments = (uint32_t)args.size();
		// A flat argument goes into a slot of its type.
		for (const call_arg &x : args) {
			callee.args.push_back(x.d);
			if (x.d.may_be_flat)
				callee.types[x.d.slot] = x.t;
		}
		callee.f()->args = callee.args.data();
		ops.set(args.size());
		uint32_t s = A0;
		for (size_t i = 0; i < args.size(); i++) {
			aslot.push_back(s);
			h.types[s] = args[i].t;
			h.ctx.operands[i] = {s, args[i].flags, 0};
			if (args[i].reg >= 0) {
				h.in_register((int32_t)s, (unsigned)args[i].reg);
				h.vflag((int32_t)s, VARIABLE_FLAG_MUST_BE_FLAT, 1);
			}
			s += words(args[i].t);
		}
		EXPECT_TRUE(gen_call_direct(&h.ctx, opcode, 0, callee.f()->n_return_values));
		uint32_t in_callee = alloc_label(&h.ctx);
		gen_marker(h, in_callee, IN_CALLEE);
		h.finish();
		cg.c()->code_start = label_address(h, in_callee);
	}

	// Calls with `available` slots left below the caller's frame.
	cg_result run(cg_frame &f, uint32_t available)
	{
		frame_header *ch = frame_get_header(f.fp);
		uint32_t own = ch->available_slots;
		ch->available_slots = available;
		ch->timestamp = 9;
		// Below the caller: a pattern, the callee's flag bytes all set.
		for (int i = 0; i < (int)F; i++)
			(f.fp - F)[i - (int)FRAME_HEADER_SLOTS] = 0xeeee0000 + (uint32_t)i;
		memset(f.fp - F, 0xff, 4 * callee.f()->n_bitmap_slots);
		for (size_t i = 0; i < args.size(); i++) {
			if (args[i].t == real(2))
				f.set<double>(aslot[i], real_value);
			else
				f[aslot[i]] = args[i].value;
			f.flag(aslot[i]) = args[i].owned;
		}
		cg_upcalls::reset();
		cg_result r = h.enter(f.fp);
		// The stack chunk is found through the caller frame's own count.
		ch->available_slots = own;
		return r;
	}
};

std::vector<call_arg> call_args()
{
	const struct type *u = type_get_unknown();
	return {
		{"a flat int32", int32(), 0, {4, 0, 1}, 1234, 0, -1, 1234, 0, 1234, 0},
		{"a real64 held in ST0", real(2), 0, {5, 0, 1}, 0, 0, R_ST(0), 0, 0, 0, 0},
		{"a borrowed pointer", u, ARG_FLAG_BORROW, {7, 1, 0}, P, 0, -1, P, 0, P, 0},
		{"an owned pointer that dies", u, ARG_FLAG_FREE | ARG_FLAG_MOVE, {8, 1, 0}, P, 1, -1, P, 1, 0, 0},
		{"a pointer kept by the caller", u, 0, {9, 0, 0}, P, 1, -1, P, 1, P, 1},
		{"a thunk in an int slot", int32(), 0, {10, 0, 1}, THUNK, 1, -1, THUNK, 1, THUNK, 1},
		{"an int held in EBX", int32(), ARG_FLAG_FREE, {11, 0, 1}, 99, 0, R_BX, 99, 0, 99, 0},
	};
}

TEST(CgCall, CallBuildsTheCalleeFrame)
{
	for (const cg_mask &m : cg_masks()) {
		if (std::string(m.name) != "all" && std::string(m.name) != "x87 only")
			continue;
		asm_init();
		cpu_feature_set_mask(m.mask);
		for (unsigned opcode : {OPCODE_CALL, OPCODE_CALL_STRICT})
			for (bool compiled : {true, false}) {
				SCOPED_TRACE(testing::Message() << m.name << (opcode == OPCODE_CALL ? " call" : " strict call")
								<< (compiled ? ", callee compiled" : ", callee without machine code"));
				call_rig g(call_args(), compiled, opcode);
				cg_frame f(g.h);
				// The callee frame exactly fills the slots left.
				cg_result r = g.run(f, g.F);
				frame_s *c = f.fp - g.F;
				EXPECT_EQ(r.edx, compiled ? IN_CALLEE : RESTARTED);
				EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)c) << "EBP is the callee's frame";
				frame_header *ch = frame_get_header(c);
				EXPECT_EQ(ch->function, g.callee.d);
				EXPECT_EQ(ch->return_ip, 8u) << "the byte offset of the result flat mask";
				EXPECT_EQ(ch->timestamp, 9u);
				EXPECT_EQ(ch->available_slots, 0u);
				EXPECT_EQ(ch->call_kind, opcode == OPCODE_CALL ? CALL_KIND_CALL : CALL_KIND_STRICT);
				EXPECT_EQ(cg_upcalls::references, 2u) << "the kept pointer and the thunk";
				for (size_t i = 0; i < g.args.size(); i++) {
					const call_arg &a = g.args[i];
					SCOPED_TRACE(a.name);
					if (a.t == real(2)) {
						double x;
						memcpy(&x, c + a.d.slot, 8);
						EXPECT_EQ(x, real_value);
						EXPECT_EQ(f.get<double>(g.aslot[i]), real_value);
					} else {
						EXPECT_EQ(c[a.d.slot], a.callee_value);
						EXPECT_EQ(f[g.aslot[i]], a.caller_value);
					}
					EXPECT_EQ(((uint8_t *)c)[a.d.slot], a.callee_flag);
					EXPECT_EQ(f.flag(g.aslot[i]), a.caller_flag);
				}
				for (uint32_t b : {0, 1, 2, 3, 4, 5, 6, 7, 11}) {
					EXPECT_EQ(((uint8_t *)c)[b], 0) << "flag byte " << b << " cleared";
				}
				// One slot less: nothing is written, the interpreter makes the call.
				cg_frame f2(g.h);
				r = g.run(f2, g.F - 1);
				EXPECT_EQ(r.edx, ESCAPED);
				EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f2.fp);
				EXPECT_EQ(f2.fp[-(int)g.F], 0xffffffffu);
				EXPECT_EQ((f2.fp - g.F)[4], 0xeeee0009u);
				EXPECT_EQ(f2[g.aslot[0]], 1234u);
				EXPECT_EQ(f2.flag(g.aslot[3]), 1) << "the dying pointer is still the caller's";
			}
	}
	cpu_feature_set_mask(~0u);
}

// The callee's flag words are cleared, by immediate stores, a vector store
// (three or four of them, the fourth word then the argument's) or a loop;
// nothing else of the callee frame, nor the caller's, is written.
TEST(CgCall, CallClearsExactlyTheCalleeFlagWords)
{
	for_each_mask([](const cg_mask &) {
		for (uint32_t bitmap : {1u, 2u, 3u, 4u, 5u, 6u}) {
			SCOPED_TRACE(bitmap);
			uint32_t slots = 4 * bitmap + 2;
			call_rig g({{"a flat int32", int32(), 0, {bitmap, 0, 1}, 1234, 0, -1, 1234, 0, 1234, 0}}, true,
				   OPCODE_CALL_STRICT, slots, bitmap);
			cg_frame f(g.h);
			frame_s *c = f.fp - g.F;
			uint32_t below = c[-(int)FRAME_HEADER_SLOTS - 1] = 0x5a5a5a5a;
			uint32_t caller_function = f.fp[-(int)FRAME_HEADER_SLOTS];
			cg_result r = g.run(f, g.F);
			EXPECT_EQ(r.edx, IN_CALLEE);
			for (uint32_t b = 0; b < 4 * bitmap; b++)
				EXPECT_EQ(((uint8_t *)c)[b], 0) << "flag byte " << b;
			EXPECT_EQ(c[bitmap], 1234u) << "the argument";
			for (uint32_t s = bitmap + 1; s < slots; s++)
				EXPECT_EQ(c[s], 0xeeee0000 + s + FRAME_HEADER_SLOTS) << "slot " << s;
			EXPECT_EQ(c[-(int)FRAME_HEADER_SLOTS - 1], below);
			EXPECT_EQ(f.fp[-(int)FRAME_HEADER_SLOTS], caller_function);
			EXPECT_EQ(frame_get_header(c)->call_kind, CALL_KIND_STRICT);
		}
	});
}

// The result step: registers for at most eight results, none for a real80,
// and the checkpoint after the call that returns rely on.
TEST(CgCall, CallResults)
{
	asm_init();
	struct row {
		const char *name;
		std::vector<const struct type *> results;
		bool pending;
	} rows[] = {
		{"no result", {}, true},
		{"an int32 in EBX", {int32()}, true},
		{"an int and a real64", {int32(), real(2)}, true},
		{"a real80", {real(3)}, false},
		{"two ints", {int32(), int32()}, false},
		{"nine results", std::vector<const struct type *>(9, real(2)), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		cg_harness h;
		std::vector<uint16_t> code = {0};
		for (size_t i = 0; i < r.results.size(); i++) {
			h.types[12 + 2 * i] = r.results[i];
			code.insert(code.end(), {(uint16_t)(12 + 2 * i), 0, 1});
		}
		code.insert(code.end(), {OPCODE_CHECKPOINT + OPCODE_MODE_MULT, 36, 0, 0});
		data_function *f = da(h.fn, function);
		f->code = code.data();
		f->code_size = (uint32_t)code.size();
		h.ctx.code_cursor = code.data();
		h.ctx.call_entry_pending = 1;
		ASSERT_TRUE(gen_call_results(&h.ctx, (unsigned)r.results.size()));
		EXPECT_EQ(h.ctx.call_entry_pending, r.pending);
		EXPECT_EQ(h.ctx.code_cursor, code.data() + code.size() - 4) << "at the checkpoint";
		if (r.pending && !r.results.empty()) {
			EXPECT_EQ(h.ctx.n_call_result_regs, r.results.size());
			EXPECT_EQ(h.ctx.call_result_slots[0], 12u);
			EXPECT_EQ(h.ctx.call_result_regs[0], R_BX);
		}
		h.ctx.code_cursor = h.code;
		f->code = h.code;
		f->code_size = cg_harness::CODE;
	}
	// The translator puts a checkpoint after every call: its absence is a fault.
	EXPECT_DEATH_SPAWNED(
		{
			cg_harness h;
			h.code[4] = 0;
			h.code[5] = OPCODE_RETURN;
			gen_call_results(&h.ctx, 0);
		},
		"no checkpoint after the call");
}

}
