/*
 * Tests the conversion of OS/2 and socket error codes, the mapping of machine code into executable
 * memory, symbol lookup in loaded modules, and the job control calls. The code memory cases share
 * one tiny function, plus_one, and prove a mapping by calling it. They treat os_code_map as the
 * new owner of the buffer it is given and release only the returned block, with the same size.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/mem_al.h"
#include "os/os.h"
#include "os2/os2.h"

namespace {

// plus_one is a constant array, so each mapping gets its own heap copy to hand over. Nothing here
// frees that copy afterwards.
void *copy_of(const void *bytes, size_t n)
{
	void *p = mem_alloc(n, nullptr);
	memcpy(p, bytes, n);
	return p;
}

TEST(ErrorConversion, Os2ReturnCodes)
{
	// Codes with a system equivalent are translated, and several may share one: 2 and 3 both give
	// 2. The rest keep their number under the OS/2 type, and 70000 checks that it is not cut to 16
	// bits.
	struct Case {
		unsigned long rc;
		uint16_t type;
		int32_t aux;
	} cases[] = { { 2, ERROR_TYPE_SYSTEM_ERROR, 2 },   { 3, ERROR_TYPE_SYSTEM_ERROR, 2 },	  { 80, ERROR_TYPE_SYSTEM_ERROR, 17 },
		      { 291, ERROR_TYPE_SYSTEM_ERROR, 24 }, { 164, ERROR_TYPE_SYSTEM_ERROR, 11 }, { 87, ERROR_TYPE_OS2_ERROR, 87 },	  { 1, ERROR_TYPE_OS2_ERROR, 1 },
		      { 292, ERROR_TYPE_OS2_ERROR, 292 },  { 70000, ERROR_TYPE_OS2_ERROR, 70000 } };
	for (const Case &c : cases) {
		error_value e = error_from_os2(3, c.rc);
		EXPECT_EQ(e.error_class, 3) << c.rc;
		EXPECT_EQ(e.error_type, c.type) << c.rc;
		EXPECT_EQ(e.error_aux, c.aux) << c.rc;
	}
}

TEST(ErrorConversion, SocketErrors)
{
	// The translation is not a plain subtraction of 10000: 10035 gives 11 while 10011 gives 35.
	// Codes without an equivalent, such as 10067, keep the full number.
	struct Case {
		unsigned long e;
		uint16_t type;
		int32_t aux;
	} cases[] = { { 10035, ERROR_TYPE_SYSTEM_ERROR, 11 },	 { 10067, ERROR_TYPE_OS2_SOCKET_ERROR, 10067 }, { 10011, ERROR_TYPE_SYSTEM_ERROR, 35 },
		      { 10001, ERROR_TYPE_SYSTEM_ERROR, 1 },	 { 10061, ERROR_TYPE_SYSTEM_ERROR, 109 },	{ 10078, ERROR_TYPE_SYSTEM_ERROR, 38 },
		      { 10000, ERROR_TYPE_OS2_SOCKET_ERROR, 10000 } };
	for (const Case &c : cases) {
		error_value e = error_from_socket_code(c.e);
		EXPECT_EQ(e.error_class, 3) << c.e;
		EXPECT_EQ(e.error_type, c.type) << c.e;
		EXPECT_EQ(e.error_aux, c.aux) << c.e;
	}
	// No TCP/IP stack is loaded.
	error_value e = error_from_socket();
	EXPECT_EQ(e.error_class, 3);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	EXPECT_EQ(e.error_aux, 0);
	EXPECT_EQ(os_decode_error(e, nullptr), nullptr);
}

// mov eax, [esp+4]; inc eax; ret
const uint8_t plus_one[] = { 0x8b, 0x44, 0x24, 0x04, 0x40, 0xc3 };
// The code reads its argument from the stack at esp+4, so these calls work only in a 32-bit x86
// process with the default C calling convention.
typedef int (*int_fn)(int);

TEST(CodeMemory, MappedBytesRunAndBlocksAreReused)
{
	size_t sizes[] = { sizeof plus_one, 100, 5000, 70000, 300000 };
	for (size_t size : sizes) {
		// The function sits at the end of a run of NOPs.
		uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(size, nullptr));
		// A call to the start of the block slides through size - 6 NOPs before it reaches the
		// function, so the whole block must be copied and executable. With the first size there
		// are none.
		memset(bytes, 0x90, size);
		memcpy(bytes + size - sizeof plus_one, plus_one, sizeof plus_one);
		void *block = os_code_map(bytes, size, nullptr);
		ASSERT_NE(block, nullptr) << size;
		EXPECT_EQ((uintptr_t)block % 16, 0u);
		EXPECT_EQ(reinterpret_cast<int_fn>(block)(41), 42) << size;
		os_code_unmap(block, size);
		void *again = os_code_map(copy_of(plus_one, sizeof plus_one), sizeof plus_one, nullptr);
		EXPECT_EQ(reinterpret_cast<int_fn>(again)(-1), 0);
		os_code_unmap(again, sizeof plus_one);
	}
	// Same size, and nothing is mapped between the release of a and the mapping of b, so the
	// allocator is expected to return the same address.
	void *a = os_code_map(copy_of(plus_one, sizeof plus_one), sizeof plus_one, nullptr);
	os_code_unmap(a, sizeof plus_one);
	void *b = os_code_map(copy_of(plus_one, sizeof plus_one), sizeof plus_one, nullptr);
	EXPECT_EQ(a, b) << "a freed block is used again";
	os_code_unmap(b, sizeof plus_one);
}

TEST(CodeMemory, FailureIsReported)
{
	error_value e = {};
	void *code = copy_of(plus_one, sizeof plus_one);
	// This size is 3.75 GiB, while the buffer holds six bytes: the request has to fail before
	// anything is copied.
	EXPECT_EQ(os_code_map(code, 0xF0000000u, &e), nullptr);
	EXPECT_EQ(e.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OUT_OF_MEMORY);
}

TEST(CodeMemory, SetExecMakesAnImageRunnable)
{
	uint8_t *image = static_cast<uint8_t *>(mem_align(8192, 4096, nullptr));
	// 0xcc is the breakpoint instruction, so execution that strays outside the function traps at
	// once.
	memset(image, 0xcc, 8192);
	memcpy(image + 4000, plus_one, sizeof plus_one); // across nothing in particular
	// The range runs from 100 to 8100 and is deliberately not page aligned; the function at 4000
	// lies inside it.
	ASSERT_TRUE(os_code_set_exec(image + 100, 8000));
	os_code_invalidate_cache(image, 8192);
	EXPECT_EQ(reinterpret_cast<int_fn>(image + 4000)(6), 7);
	mem_free_aligned(image);
}

TEST(Modules, DoscallsResolvesByName)
{
	dl_handle_t h = os_dlopen("DOSCALLS", nullptr, nullptr);
	ASSERT_NE(h, 0u);
	void *p = nullptr;
	ASSERT_TRUE(os_dlsym(h, "DosTmrQueryFreq", &p));
	ULONG hz = 0;
	// Calling through the resolved address shows that it is the real entry point and not just some
	// non-null value.
	EXPECT_EQ(reinterpret_cast<APIRET (*)(PULONG)>(p)(&hz), 0u);
	EXPECT_EQ(hz, 1000000u);
	EXPECT_TRUE(os_dlsym(h, "DosTmrQueryTime", &p));
	EXPECT_FALSE(os_dlsym(h, "DosNoSuchCall", &p));
	EXPECT_FALSE(os_dlsym(h, "", &p));
	os_dlclose(h);
}

// Names resolve through their ordinals to the layer's own entry points, in
// every part of the sorted table; near misses do not.
TEST(Modules, DoscallsNamesReachTheLayersEntryPoints)
{
	dl_handle_t h = os_dlopen("DOSCALLS", nullptr, nullptr);
	struct row {
		const char *name;
		void *want;
	} rows[] = {
		{"DosAllocMem", reinterpret_cast<void *>(DosAllocMem)},
		{"DosClose", reinterpret_cast<void *>(DosClose)},
		{"DosKillThread", reinterpret_cast<void *>(DosKillThread)},
		{"DosOpen", reinterpret_cast<void *>(DosOpen)},
		{"DosOpenL", reinterpret_cast<void *>(DosOpenL)},
		{"DosQueryProcAddr", reinterpret_cast<void *>(DosQueryProcAddr)},
		{"DosSetFileSizeL", reinterpret_cast<void *>(DosSetFileSizeL)},
		{"DosSleep", reinterpret_cast<void *>(DosSleep)},
		{"DosWrite", reinterpret_cast<void *>(DosWrite)},
	};
	for (const row &r : rows) {
		void *p = nullptr;
		EXPECT_TRUE(os_dlsym(h, r.name, &p)) << r.name;
		EXPECT_EQ(p, r.want) << r.name;
	}
	void *p;
	// The misses differ by case, by one letter too few and by one too many; DosAaa and DosZzz sort
	// before and after all the names looked up above.
	for (const char *miss : {"dosopen", "DosOpe", "DosOpenLL", "DosAaa", "DosZzz"})
		EXPECT_FALSE(os_dlsym(h, miss, &p)) << miss;
	os_dlclose(h);
}

TEST(Modules, SharedObjectsLoadAndMissingOnesAreNamed)
{
	// Starts as a non-null dummy, so the check for null below proves that the call stored it.
	char *message = reinterpret_cast<char *>(1);
	error_value e = {};
	EXPECT_EQ(os_dlopen("libvesk-missing.so", &e, &message), 0u);
	EXPECT_EQ(message, nullptr);
	EXPECT_EQ(e.error_class, 3);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_EQ(e.error_aux, 2);
	dl_handle_t m = os_dlopen("libm.so.6", nullptr, nullptr);
	ASSERT_NE(m, 0u);
	void *p = nullptr;
	ASSERT_TRUE(os_dlsym(m, "sqrt", &p));
	EXPECT_EQ(reinterpret_cast<double (*)(double)>(p)(16.0), 4.0);
	// p still holds the address of sqrt here, so a failed lookup must clear it.
	EXPECT_FALSE(os_dlsym(m, "no_such_symbol_here", &p));
	EXPECT_EQ(p, nullptr);
	os_dlclose(m);
	// A zero mask makes _control87 return the control word without changing it.
	EXPECT_EQ(_control87(0, 0) & 0x1f3f, 0x033fu) << "the control word is reset after loading";
}

TEST(JobControl, StopWarnsAndTheRestDoNothing)
{
	// Only os_stop runs under the capture; the calls after it are checked for returning, and
	// os_foreground for reporting success.
	testing::internal::CaptureStderr();
	os_stop();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("WARNING: stop not supported on OS/2"), std::string::npos) << err;
	os_background();
	EXPECT_TRUE(os_foreground());
}

} // namespace
