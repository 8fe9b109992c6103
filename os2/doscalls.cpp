// The entry points of the built-in DOSCALLS module, by the ordinals the
// system publishes for them.
#include <cstring>

#include "os2/os2int.h"

namespace {

// Resolves an ordinal or a name to the address of a built-in function. A constant table pairs each
// ordinal with its name and its function, cast by entry to the common type PFN, and
// os2_doscalls_proc_addr scans it from the start. Nothing is changed at run time, so look-ups need
// no lock. A new call becomes reachable by adding one row, where the ordinal, the name and the
// function must agree, because no check compares them.
struct ordinal_entry {
	ULONG ordinal;
	const char *name;
	PFN address;
};

// PFN drops the parameter types, so whoever calls through the address must first cast it back to
// the function's real signature; a mismatch is undefined behaviour.
template <typename F>
PFN entry(F *f)
{
	return reinterpret_cast<PFN>(reinterpret_cast<void *>(f));
}

// Sorted by ordinal.
const ordinal_entry doscalls_entries[] = {
	{ 111, "DosKillThread", entry(DosKillThread) },
	{ 209, "DosSetMaxFH", entry(DosSetMaxFH) },
	{ 219, "DosSetPathInfo", entry(DosSetPathInfo) },
	{ 220, "DosSetDefaultDisk", entry(DosSetDefaultDisk) },
	{ 221, "DosSetFHState", entry(DosSetFHState) },
	{ 223, "DosQueryPathInfo", entry(DosQueryPathInfo) },
	{ 224, "DosQueryHType", entry(DosQueryHType) },
	{ 226, "DosDeleteDir", entry(DosDeleteDir) },
	{ 229, "DosSleep", entry(DosSleep) },
	{ 230, "DosGetDateTime", entry(DosGetDateTime) },
	{ 232, "DosEnterCritSec", entry(DosEnterCritSec) },
	{ 233, "DosExitCritSec", entry(DosExitCritSec) },
	{ 236, "DosSetPriority", entry(DosSetPriority) },
	{ 239, "DosCreatePipe", entry(DosCreatePipe) },
	{ 254, "DosResetBuffer", entry(DosResetBuffer) },
	{ 255, "DosSetCurrentDir", entry(DosSetCurrentDir) },
	{ 256, "DosSetFilePtr", entry(DosSetFilePtr) },
	{ 257, "DosClose", entry(DosClose) },
	{ 259, "DosDelete", entry(DosDelete) },
	{ 260, "DosDupHandle", entry(DosDupHandle) },
	{ 263, "DosFindClose", entry(DosFindClose) },
	{ 264, "DosFindFirst", entry(DosFindFirst) },
	{ 265, "DosFindNext", entry(DosFindNext) },
	{ 270, "DosCreateDir", entry(DosCreateDir) },
	{ 271, "DosMove", entry(DosMove) },
	{ 272, "DosSetFileSize", entry(DosSetFileSize) },
	{ 273, "DosOpen", entry(DosOpen) },
	{ 274, "DosQueryCurrentDir", entry(DosQueryCurrentDir) },
	{ 275, "DosQueryCurrentDisk", entry(DosQueryCurrentDisk) },
	{ 276, "DosQueryFHState", entry(DosQueryFHState) },
	{ 278, "DosQueryFSInfo", entry(DosQueryFSInfo) },
	{ 279, "DosQueryFileInfo", entry(DosQueryFileInfo) },
	{ 280, "DosWaitChild", entry(DosWaitChild) },
	{ 281, "DosRead", entry(DosRead) },
	{ 282, "DosWrite", entry(DosWrite) },
	{ 299, "DosAllocMem", entry(DosAllocMem) },
	{ 304, "DosFreeMem", entry(DosFreeMem) },
	{ 305, "DosSetMem", entry(DosSetMem) },
	{ 311, "DosCreateThread", entry(DosCreateThread) },
	{ 312, "DosGetInfoBlocks", entry(DosGetInfoBlocks) },
	{ 318, "DosLoadModule", entry(DosLoadModule) },
	{ 320, "DosQueryModuleName", entry(DosQueryModuleName) },
	{ 321, "DosQueryProcAddr", entry(DosQueryProcAddr) },
	{ 322, "DosFreeModule", entry(DosFreeModule) },
	{ 324, "DosCreateEventSem", entry(DosCreateEventSem) },
	{ 326, "DosCloseEventSem", entry(DosCloseEventSem) },
	{ 327, "DosResetEventSem", entry(DosResetEventSem) },
	{ 328, "DosPostEventSem", entry(DosPostEventSem) },
	{ 329, "DosWaitEventSem", entry(DosWaitEventSem) },
	{ 330, "DosQueryEventSem", entry(DosQueryEventSem) },
	{ 348, "DosQuerySysInfo", entry(DosQuerySysInfo) },
	{ 349, "DosWaitThread", entry(DosWaitThread) },
	{ 354, "DosSetExceptionHandler", entry(DosSetExceptionHandler) },
	{ 355, "DosUnsetExceptionHandler", entry(DosUnsetExceptionHandler) },
	{ 362, "DosTmrQueryFreq", entry(DosTmrQueryFreq) },
	{ 363, "DosTmrQueryTime", entry(DosTmrQueryTime) },
	{ 380, "DosEnterMustComplete", entry(DosEnterMustComplete) },
	{ 381, "DosExitMustComplete", entry(DosExitMustComplete) },
	{ 981, "DosOpenL", entry(DosOpenL) },
	{ 988, "DosSetFilePtrL", entry(DosSetFilePtrL) },
	{ 989, "DosSetFileSizeL", entry(DosSetFileSizeL) },
};

}

// A nonzero ordinal decides alone and the name is ignored: 273 with "DosClose" still yields
// DosOpen. With ordinal 0 the name is compared exactly, including case.
APIRET os2_doscalls_proc_addr(ULONG ordinal, PCSZ name, PFN *address)
{
	// The scan is linear, so the result does not depend on the table's order, only on ordinals and
	// names being unique.
	for (const ordinal_entry &e : doscalls_entries)
		if (ordinal ? e.ordinal == ordinal : name && !strcmp(e.name, name)) {
			*address = e.address;
			return NO_ERROR;
		}
	// The error tells which kind of key failed; ordinal 0 with a null name counts as an unknown
	// name. The caller's address is left untouched.
	return ordinal ? ERROR_INVALID_ORDINAL : ERROR_PROC_NOT_FOUND;
}
