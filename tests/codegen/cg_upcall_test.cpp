// Upcall framing, block copies and clears and range claims, run: generated
// code calls real routines through the upcall vector.
#include "tests/codegen/cg_fixture.h"

namespace {

const int32_t A = 10, B = 11, C = 12, OUT = 13, R = 14, X = 16, SI = 18, DI = 19, WIDE = 20, WIDE2 = 22;

bool store(cg_context *c, unsigned reg, int32_t slot)
{
	return gen_frame_store_raw(c, OP_SIZE_4, R_BP, slot, 0, reg);
}

// The runtime's int32 multiply (slot 99: a, b, result by address; 0 when
// the product does not fit) called with a register-held result slot and an
// x87-held slot, which the framing writes back and reloads.
TEST(CgUpcall, RuntimeHelperThroughTheFraming)
{
	const int32_t offset = 4 * (UPCALL_INT_MULTIPLY + 2);
	for_each_mask([&](const cg_mask &) {
		cg_harness h;
		h.types[X] = &type_builtin[TYPE_TAG_REAL + 2];
		h.in_register(A, R_BX);
		h.in_register(X, R_ST(0));
		cg_context *c = &h.ctx;
		ASSERT_TRUE(gen_load_constant(c, R_SI, 0x51515151) && gen_load_constant(c, R_DI, 0x0d1d1d1d));
		ASSERT_TRUE(gen_upcall_start(c, offset, 3, true));
		ASSERT_TRUE(gen_frame_address(c, B, 0, R_AX) && gen_upcall_argument(c, 0));
		ASSERT_TRUE(gen_frame_address(c, C, 0, R_AX) && gen_upcall_argument(c, 1));
		ASSERT_TRUE(gen_frame_address(c, A, 0, R_AX) && gen_upcall_argument(c, 2));
		ASSERT_TRUE(gen_upcall(c, offset, 3, true));
		EXPECT_EQ(c->upcall_offset, -1);
		ASSERT_TRUE(store(c, R_AX, R) && store(c, R_BX, OUT) && store(c, R_SI, SI) && store(c, R_DI, DI));
		h.finish();
		cg_frame f(h);
		const struct {
			int32_t b, c;
			bool fits;
		} cases[] = {{6, 7, true}, {-3, 0x10000, true}, {0x10000, 0x10000, false}};
		for (auto &k : cases) {
			f[A] = 5, f[B] = (uint32_t)k.b, f[C] = (uint32_t)k.c;
			f.set<double>(X, 1.5);
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(f[R] & 0xff, k.fits ? 1u : 0u);
			int32_t want = k.fits ? k.b * k.c : 5;
			EXPECT_EQ((int32_t)f[OUT], want) << "the register was reloaded after the call";
			EXPECT_EQ((int32_t)f[A], want);
			EXPECT_EQ(f.get<double>(X), 1.5) << "the x87 stack was stored and rebuilt";
			EXPECT_EQ(f[SI], 0x51515151u);
			EXPECT_EQ(f[DI], 0x0d1d1d1du);
		}
	});
}

uint32_t twice_plus_one(uint32_t a)
{
	cg_upcalls::check_alignment(&a);
	return 2 * a + 1;
}

// A run-time generated upcall stub reaches its routine through the call
// trampoline with its argument, on an aligned stack.
TEST(CgUpcall, GeneratedStubAndTrampoline)
{
	cg_context s;
	cg_context_init(&s, nullptr);
	ASSERT_TRUE(gen_call_stub(&s));
	cg_code trampoline(std::vector<uint8_t>(s.insn_out, s.insn_out + s.insn_out_len), 1);
	cg_context_done(&s);
	cg_call_stub_entry = trampoline.code;
	cg_context_init(&s, nullptr);
	ASSERT_TRUE(gen_hacked_upcall_stub(&s, (uint32_t)(uintptr_t)twice_plus_one, 20));
	cg_code stub(std::vector<uint8_t>(s.insn_out, s.insn_out + s.insn_out_len), 1);
	cg_context_done(&s);

	cg_harness h;
	h.vector[300] = (uint32_t)(uintptr_t)stub.code;
	ASSERT_TRUE(gen_upcall_start(&h.ctx, 1200, 0, true) && gen_upcall(&h.ctx, 1200, 0, true));
	ASSERT_TRUE(store(&h.ctx, R_AX, OUT));
	ASSERT_TRUE(gen_load_upcall_entry(&h.ctx, 1200, OP_SIZE_4, R_CX) && store(&h.ctx, R_CX, R));
	cg_frame f(h);
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[OUT], 41u);
	EXPECT_EQ(f[R], h.vector[300]);
	EXPECT_EQ(cg_upcalls::misaligned, 0u);
}

size_t widest_chunk()
{
	return cpu_test_feature(CPU_FEATURE_avx512) ? 64 : cpu_test_feature(CPU_FEATURE_avx) ? 32
							   : cpu_test_feature(CPU_FEATURE_sse) ? 16 : 4;
}

// Copies between two buffers (ESI and EDI as bases), inline in chunks or
// through the runtime's copy, and clears of words at any alignment.
TEST(CgUpcall, BlockCopyAndClear)
{
	const size_t sizes[] = {1, 2, 3, 7, 16, 35, 36, 40, 143, 144, 287, 288, 300};
	uint8_t src[400], dst[400];
	for (size_t i = 0; i < sizeof src; i++)
		src[i] = (uint8_t)(i * 7 + 1);
	for_each_mask([&](const cg_mask &) {
		for (size_t n : sizes) {
			cg_harness h;
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_SI, (int32_t)(uintptr_t)src) &&
				    gen_load_constant(&h.ctx, R_DI, (int32_t)(uintptr_t)dst));
			ASSERT_TRUE(gen_memcpy_raw(&h.ctx, R_DI, 3, R_SI, 5, n, 1));
			memset(dst, 0xee, sizeof dst);
			cg_frame f(h);
			ASSERT_TRUE(h.run(f.fp).done());
			EXPECT_EQ(memcmp(dst + 3, src + 5, n), 0) << n;
			EXPECT_EQ(dst[2], 0xee);
			EXPECT_EQ(dst[3 + n], 0xee) << n;
			bool runtime = n > 16 && n / widest_chunk() > 8;
			EXPECT_EQ(cg_upcalls::copies, runtime ? 1u : 0u) << n;
		}
		// The source in EAX, which the destination's address then takes.
		cg_harness h;
		ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, (int32_t)(uintptr_t)src) &&
			    gen_load_constant(&h.ctx, R_DI, (int32_t)(uintptr_t)dst));
		ASSERT_TRUE(gen_memcpy_raw(&h.ctx, R_DI, 0, R_AX, 8, 300, 4));
		memset(dst, 0, sizeof dst);
		cg_frame f(h);
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(memcmp(dst, src + 8, 300), 0);
		EXPECT_EQ(cg_upcalls::misaligned, 0u);
	});
	for (size_t words : {0, 1, 3, 32, 33}) {
		cg_harness h;
		ASSERT_TRUE(gen_load_constant(&h.ctx, R_DI, (int32_t)(uintptr_t)dst) &&
			    gen_clear_words(&h.ctx, 0, R_DI, 2, words));
		memset(dst, 0xee, sizeof dst);
		cg_frame f(h);
		ASSERT_TRUE(h.run(f.fp).done());
		for (size_t i = 0; i < 4 * words + 4; i++)
			ASSERT_EQ(dst[i], i >= 2 && i < 2 + 4 * words ? 0 : 0xee) << words << " " << i;
		EXPECT_EQ(cg_upcalls::clears, words > 32 ? 1u : 0u);
	}
}

// Every general register but ESP as the source base and as the destination
// base, one register for both included, at sizes that take each path: word
// moves only, a vector and then words, whole vectors of each width, and the
// runtime's copy. A base register holds an address near its buffer (EBP the
// frame), the offsets reach the buffers from there.
TEST(CgUpcall, BlockCopyFromAndToEveryBase)
{
	static const struct {
		unsigned reg;
		const char *name;
	} bases[] = {{R_AX, "eax"}, {R_CX, "ecx"}, {R_DX, "edx"}, {R_BX, "ebx"},
		     {R_SI, "esi"}, {R_DI, "edi"}, {R_BP, "ebp"}};
	const size_t sizes[] = {1, 3, 4, 8, 24, 72, 143, 300, 575, 600};
	alignas(64) static uint8_t src[640], dst[640];
	for (size_t i = 0; i < sizeof src; i++)
		src[i] = (uint8_t)(i * 7 + 1);
	for_each_mask([&](const cg_mask &) {
		for (auto &sb : bases)
			for (auto &db : bases)
				for (size_t n : sizes) {
					cg_harness h;
					cg_frame f(h);
					auto value = [&](unsigned reg) {
						return reg == R_BP ? (uint32_t)(uintptr_t)f.fp
						       : reg == sb.reg ? (uint32_t)(uintptr_t)src + 0x40
								      : (uint32_t)(uintptr_t)dst - 0x40;
					};
					int32_t soff = (int32_t)((uint32_t)(uintptr_t)(src + 5) - value(sb.reg));
					int32_t doff = (int32_t)((uint32_t)(uintptr_t)(dst + 3) - value(db.reg));
					for (unsigned r : {sb.reg, db.reg}) {
						if (r != R_BP) {
							ASSERT_TRUE(gen_load_constant(&h.ctx, r, (int32_t)value(r)));
						}
					}
					ASSERT_TRUE(gen_memcpy_raw(&h.ctx, db.reg, doff, sb.reg, soff, n, 1));
					memset(dst, 0xee, sizeof dst);
					ASSERT_TRUE(h.run(f.fp).done());
					EXPECT_TRUE(!memcmp(dst + 3, src + 5, n) && dst[2] == 0xee && dst[3 + n] == 0xee)
						<< n << " bytes from [" << sb.name << "] to [" << db.name << "]";
				}
	});
}

// Slot copies between register-held and frame slots and memory.
TEST(CgUpcall, SlotCopies)
{
	uint8_t buffer[16] = {};
	cg_harness h;
	h.types[WIDE] = h.types[WIDE2] = &type_builtin[6];
	h.in_register(A, R_BX);
	cg_context *c = &h.ctx;
	ASSERT_TRUE(gen_copy_slot(c, A, B) && gen_copy_slot(c, C, A) && gen_copy_slot(c, WIDE2, WIDE) &&
		    gen_copy_slot(c, R, R));
	ASSERT_TRUE(gen_load_constant(c, R_DI, (int32_t)(uintptr_t)buffer) && gen_copy_from_slot(c, R_DI, 0, WIDE) &&
		    gen_copy_from_slot(c, R_DI, 8, A) && gen_copy_to_slot(c, OUT, R_DI, 4));
	cg_frame f(h);
	f[B] = 0x600d;
	f.set<uint64_t>(WIDE, 0x1122334455667788ull);
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[A], 0x600du);
	EXPECT_EQ(f[C], 0x600du);
	EXPECT_EQ(f.get<uint64_t>(WIDE2), 0x1122334455667788ull);
	EXPECT_EQ(f[OUT], 0x11223344u);
	EXPECT_EQ(buffer[8], 0x0d);
}

TEST(CgUpcall, RangeClaimsEmitNoCode)
{
	cg_harness h;
	h.in_register(A, R_BX);
	ASSERT_TRUE(gen_claim_range(&h.ctx, OP_SIZE_8, B, R_AX, -3, 3));
	ASSERT_TRUE(gen_claim_range(&h.ctx, OP_SIZE_4, A, R_BX, 0, 1));
	ASSERT_TRUE(gen_claim_range(&h.ctx, OP_SIZE_4, A, R_CX, 0, 1));
	EXPECT_EQ(count_insns(h.ctx, INSN_SKIP), 5u);
	cg_frame f(h);
	f[B] = 2;
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[B], 2u);
}

void nested_upcalls()
{
	cg_harness h;
	gen_upcall_start(&h.ctx, 16, 1, false);
	gen_upcall_start(&h.ctx, 16, 1, false);
}
void upcall_end_args()
{
	cg_harness h;
	gen_upcall_start(&h.ctx, 16, 1, false);
	gen_upcall_end(&h.ctx, 16, 2, false);
}
void upcall_end_offset()
{
	cg_harness h;
	gen_upcall_start(&h.ctx, 16, 1, false);
	gen_upcall(&h.ctx, 20, 1, false);
}
void claim_slot_0()
{
	cg_harness h;
	gen_claim_range(&h.ctx, OP_SIZE_4, 0, R_AX, 0, 1);
}
void argument_7()
{
	cg_harness h;
	gen_upcall_argument(&h.ctx, 7);
}

TEST(CgUpcallDeath, MalformedRequests)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(nested_upcalls(), ::testing::ExitedWithCode(127), "gen_upcall_start: gen_upcall_end not called");
	EXPECT_EXIT(upcall_end_args(), ::testing::ExitedWithCode(127), "gen_upcall_end: gen_upcall_start args mismatch: 1 != 2");
	EXPECT_EXIT(upcall_end_offset(), ::testing::ExitedWithCode(127),
		    "gen_upcall_end: gen_upcall_start offset mismatch: 16 != 20");
	EXPECT_EXIT(claim_slot_0(), ::testing::ExitedWithCode(127), "gen_claim_range: invalid slot: 0 >= 40");
	EXPECT_EXIT(argument_7(), ::testing::ExitedWithCode(127), "gen_upcall_argument: argument 7");
}

} // namespace
