/*
 * Allocates, commits and frees memory through the Dos calls, then reads system values, the
 * microsecond timer and the program's own module name. Each test obtains what it needs and shares
 * no state with the others. Refused calls are checked beside the successful ones, by their exact
 * return codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "os2/os2.h"

namespace {

TEST(Memory, AllocateCommitAndFree)
{
	PVOID p;
	ASSERT_EQ(DosAllocMem(&p, 10000, PAG_READ | PAG_WRITE | PAG_COMMIT), 0u);
	EXPECT_EQ((uintptr_t)p % 4096, 0u);
	// 10000 bytes round up to three pages, 3 * 4096 = 12288, so the fill runs past the requested
	// size without faulting.
	memset(p, 0xab, 12288); // whole pages
	EXPECT_EQ(DosFreeMem(p), 0u);
	EXPECT_EQ(DosFreeMem(p), (APIRET)ERROR_INVALID_ADDRESS);

	// A reservation, committed in part afterwards.
	ASSERT_EQ(DosAllocMem(&p, 1 << 20, PAG_READ | PAG_WRITE | OBJ_ANY), 0u);
	ASSERT_EQ(DosSetMem(p, 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), 0u);
	static_cast<char *>(p)[8191] = 1;
	// The address is the first byte after the 1 MiB object.
	EXPECT_EQ(DosSetMem(static_cast<char *>(p) + (1 << 20), 4096, PAG_COMMIT | PAG_READ), (APIRET)ERROR_INVALID_ADDRESS);
	EXPECT_EQ(DosFreeMem(p), 0u);
	EXPECT_EQ(DosAllocMem(&p, 0, PAG_READ | PAG_COMMIT), (APIRET)ERROR_INVALID_PARAMETER);
}

TEST(Memory, AlignedMappingsGiveBackTheirEnds)
{
	const ULONG two_mib = 2 << 20;
	// Below, equal to, one page above and a multiple of the alignment.
	for (ULONG size : { (ULONG)4096, two_mib, two_mib + 4096, 3 * two_mib }) {
		PVOID p;
		ASSERT_EQ(os2_alloc_mem_aligned(&p, size, two_mib, PAG_READ | PAG_WRITE | PAG_COMMIT), 0u) << size;
		EXPECT_EQ((uintptr_t)p % two_mib, 0u) << size;
		static_cast<char *>(p)[0] = 1;
		static_cast<char *>(p)[size - 1] = 1;
		EXPECT_EQ(DosFreeMem(p), 0u);
	}
	// Nothing beyond the rounded size stays mapped: a following mapping can take it.
	PVOID a;
	ASSERT_EQ(os2_alloc_mem_aligned(&a, 4096, two_mib, PAG_READ | PAG_WRITE | PAG_COMMIT), 0u);
	void *tail = static_cast<char *>(a) + 4096;
	// MAP_FIXED_NOREPLACE never displaces an existing mapping, so getting exactly this address
	// proves the page was free.
	void *q = mmap(tail, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	EXPECT_EQ(q, tail) << "the tail was given back";
	if (q != MAP_FAILED)
		munmap(q, 4096);
	EXPECT_EQ(DosFreeMem(a), 0u);
}

TEST(SysInfo, Values)
{
	ULONG v[2];
	ASSERT_EQ(DosQuerySysInfo(QSV_VERSION_MAJOR, QSV_VERSION_MINOR, v, sizeof v), 0u);
	EXPECT_EQ(v[0], 20u);
	EXPECT_EQ(v[1], 45u);
	ASSERT_EQ(DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, v, sizeof v[0]), 0u);
	EXPECT_EQ(v[0], (ULONG)sysconf(_SC_NPROCESSORS_ONLN));
	// Two values are asked for, but four bytes hold only one ULONG.
	EXPECT_EQ(DosQuerySysInfo(QSV_VERSION_MAJOR, QSV_VERSION_MINOR, v, 4), (APIRET)ERROR_BUFFER_OVERFLOW);
	ULONG hz;
	ASSERT_EQ(DosTmrQueryFreq(&hz), 0u);
	EXPECT_EQ(hz, 1000000u);
	QWORD a, b;
	DosTmrQueryTime(&a);
	DosSleep(2);
	DosTmrQueryTime(&b);
	uint64_t ta = (uint64_t)a.ulHi << 32 | a.ulLo, tb = (uint64_t)b.ulHi << 32 | b.ulLo;
	// At 1000000 ticks a second, a sleep of 2 ms spans at least 2000 ticks.
	EXPECT_GE(tb - ta, 2000u);
}

TEST(SysInfo, ModuleNameIsTheExecutableOnDriveC)
{
	PIB *pib;
	TIB *tib;
	ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), 0u);
	EXPECT_EQ(pib->pib_ultype, 2u);
	char name[270];
	ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), 0u);
	std::string s = name;
	EXPECT_EQ(s.substr(0, 3), "C:\\");
	EXPECT_EQ(s.find('/'), std::string::npos);
	EXPECT_NE(s.find("\\mem_test"), std::string::npos) << s;
	// Four bytes are used up by the drive prefix and the terminator.
	EXPECT_EQ(DosQueryModuleName(pib->pib_hmte, 4, name), 24u);
}

} // namespace
