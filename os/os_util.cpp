// Error conversion, must-complete sections, job control, dynamic modules and executable memory.
#include <cstring>

#include "base/mem_al.h"
#include "os/os.h"
#include "base/args.h"
#include "base/error.h"
#include "os/iomux.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"
#include "os2/os2.h"

namespace {

// Turns OS/2 and socket error codes into the program's error values, wraps must-complete sections
// and module loading, and hands out executable memory. Both error tables go through one binary
// search, and codes it doesn't find are kept raw under an OS/2 error type. Symbols come from
// DosQueryProcAddr, with DOSCALLS names first turned into ordinals by a table. Code is copied into
// executable blocks by os_code_map and given back through os_code_unmap, which needs the same
// size; the free lists and the current chunk are shared between threads under code_lock.
struct code_pair {
	uint16_t from;
	uint16_t to;
};

// 164 (no more threads) is the layer's answer to EAGAIN from thread creation: it
// reads as the same system error as a worker thread that cannot start.
const code_pair os2_error_to_system_error[] = {
	{ 2, 2 }, { 3, 2 }, { 4, 24 }, { 5, 13 }, { 6, 9 }, { 8, 12 }, { 15, 2 }, { 16, 16 }, { 17, 18 },
	{ 19, 30 }, { 23, 5 }, { 25, 5 }, { 26, 122 }, { 27, 5 }, { 29, 5 }, { 30, 5 }, { 31, 5 },
	{ 32, 16 }, { 34, 122 }, { 39, 28 }, { 73, 30 }, { 80, 17 }, { 82, 2 }, { 95, 4 }, { 99, 16 },
	{ 108, 16 }, { 109, 32 }, { 110, 2 }, { 112, 28 }, { 113, 23 }, { 123, 2 }, { 132, 29 },
	{ 145, 39 }, { 161, 2 }, { 164, 11 }, { 206, 36 }, { 231, 16 }, { 232, 11 }, { 233, 105 }, { 250, 22 }, { 251, 16 },
	{ 253, 2 }, { 291, 24 },
};

const code_pair socket_error_to_system_error[] = {
	{ 10001, 1 }, { 10002, 2 }, { 10003, 3 }, { 10004, 4 }, { 10005, 5 }, { 10006, 6 }, { 10007, 7 },
	{ 10008, 8 }, { 10009, 9 }, { 10010, 10 }, { 10011, 35 }, { 10012, 12 }, { 10013, 13 },
	{ 10014, 14 }, { 10015, 15 }, { 10016, 16 }, { 10017, 17 }, { 10018, 18 }, { 10019, 19 },
	{ 10020, 20 }, { 10021, 21 }, { 10022, 22 }, { 10023, 23 }, { 10024, 24 }, { 10025, 25 },
	{ 10026, 26 }, { 10027, 27 }, { 10028, 28 }, { 10029, 29 }, { 10030, 30 }, { 10031, 31 },
	{ 10032, 32 }, { 10033, 33 }, { 10034, 34 }, { 10035, 11 }, { 10036, 113 }, { 10037, 112 },
	{ 10038, 86 }, { 10039, 87 }, { 10040, 88 }, { 10041, 89 }, { 10042, 90 }, { 10043, 91 },
	{ 10044, 92 }, { 10045, 93 }, { 10046, 94 }, { 10047, 95 }, { 10048, 96 }, { 10049, 97 },
	{ 10050, 98 }, { 10051, 99 }, { 10052, 100 }, { 10053, 101 }, { 10054, 102 }, { 10055, 103 },
	{ 10056, 104 }, { 10057, 105 }, { 10058, 106 }, { 10059, 107 }, { 10060, 108 }, { 10061, 109 },
	{ 10062, 40 }, { 10063, 36 }, { 10064, 110 }, { 10065, 111 }, { 10066, 39 }, { 10068, 85 },
	{ 10069, 120 }, { 10070, 114 }, { 10071, 64 }, { 10077, 37 }, { 10078, 38 },
};
// Catches an entry lost or added by accident, but not a misplaced one: the from column must stay
// strictly ascending for table_search.
static_assert(sizeof(os2_error_to_system_error) / sizeof(code_pair) == 43);
static_assert(sizeof(socket_error_to_system_error) / sizeof(code_pair) == 72);

// Binary search over [lo, hi). Key 5 in the 43 OS/2 entries probes 80, 23, 8, 4 and 6, then hits 5
// and yields 13. On a miss *result is left unset, so it may be read only after true. The key is
// compared at full width, so a code above 65535 can't match by truncation.
template <size_t n>
bool table_search(const code_pair (&table)[n], unsigned long key, uint16_t *result)
{
	size_t lo = 0, hi = n;
	while (lo != hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (table[mid].from == key) {
			*result = table[mid].to;
			return true;
		}
		if (table[mid].from < key)
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

} // namespace

// Code 5 becomes system error 13, while 87 isn't in the table and is kept as OS/2 error 87.
error_value error_from_os2(unsigned cls, unsigned long rc)
{
	uint16_t code;
	if (table_search(os2_error_to_system_error, rc, &code))
		return error_value_make(cls, ERROR_TYPE_SYSTEM_ERROR, code);
	return error_value_make(cls, ERROR_TYPE_OS2_ERROR, (int32_t)rc);
}

// Code 10061 becomes system error 109; 10067 has no entry and is passed on as a socket error with
// its number intact.
error_value error_from_socket_code(unsigned long e)
{
	uint16_t code;
	if (table_search(socket_error_to_system_error, e, &code))
		return error_value_make(ERROR_CLASS_SYSTEM, ERROR_TYPE_SYSTEM_ERROR, code);
	return error_value_make(ERROR_CLASS_SYSTEM, ERROR_TYPE_OS2_SOCKET_ERROR, (int32_t)e);
}

error_value error_from_socket(void)
{
	// Without the TCP/IP modules there is no socket errno to ask for, so this check has to come
	// first.
	if (!os2_tcpip_loaded())
		return error_value_make(ERROR_CLASS_SYSTEM, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0);
	return error_from_socket_code((unsigned long)os2_sock_errno());
}

int os_get_last_error(void)
{
	return 0;
}

int os_get_last_socket_error(void)
{
	return os2_tcpip_loaded() ? os2_sock_errno() : 0;
}

const char *os_decode_error(error_value e, char *(*buffer)(void))
{
	(void)e;
	(void)buffer;
	return nullptr;
}

// Must-complete sections nest per thread, so each call needs a matching os_unblock_signals on the
// same thread. The nesting count in n is dropped, and saved is neither read nor written.
void os_block_signals(sig_state_t *saved)
{
	(void)saved;
	ULONG n;
	APIRET rc = DosEnterMustComplete(&n);
	if (rc)
		fatal("DosEnterMustComplete failed: %lu", rc);
}

void os_unblock_signals(sig_state_t *saved)
{
	(void)saved;
	ULONG n;
	APIRET rc = DosExitMustComplete(&n);
	if (rc)
		fatal("DosExitMustComplete failed: %lu", rc);
}

void os_stop(void)
{
	warning("stop not supported on OS/2");
}

void os_background(void)
{
}

bool os_foreground(void)
{
	return true;
}

dl_handle_t os_dlopen(const char *name, mayfail_t mayfail, char **message)
{
	char fail[9];
	HMODULE module;
	APIRET rc;
	do {
		// Cleared on each attempt so that a retry can't report a module name left by the
		// interrupted one.
		memset(fail, 0, sizeof fail);
		rc = DosLoadModule(fail, sizeof fail, name, &module);
		// A module's initialisation code runs inside DosLoadModule and may change the x87 control
		// word, so it is set again after each attempt, failed ones included.
		_control87(0x33f, 0xffff);
	} while (rc == ERROR_INTERRUPT);
	if (rc) {
		if (message)
			*message = nullptr;
		// Keeps the %s below inside the buffer even if the name filled all 9 bytes.
		fail[sizeof fail - 1] = 0;
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't load library '%s': %s (%s)", name, error_decode(e), fail);
		return 0;
	}
	// Zero is this function's failure value, so a zero handle with a good return code can't be
	// passed on.
	if (!module)
		fatal("DosLoadModule returned zero");
	return module;
}

void os_dlclose(dl_handle_t module)
{
	APIRET rc;
	do {
		rc = DosFreeModule(module);
		_control87(0x33f, 0xffff);
	} while (rc == ERROR_INTERRUPT);
	if (rc)
		internal(file_line, "DosFreeModule returned an error: %lu", rc);
}

namespace {

// os_dlsym searches these by strcmp, which puts capitals before small letters: DosQueryFSInfo
// comes before DosQueryFileInfo. An entry out of order can make names unfindable.
struct doscalls_name {
	const char *name;
	ULONG ordinal;
};

// The DOSCALLS entry points resolved by name, sorted by strcmp, with the
// ordinals the system publishes for them.
const doscalls_name doscalls_names[] = {
	{ "DosAllocMem", 299 },
	{ "DosClose", 257 },
	{ "DosCloseEventSem", 326 },
	{ "DosCreateDir", 270 },
	{ "DosCreateEventSem", 324 },
	{ "DosCreatePipe", 239 },
	{ "DosCreateThread", 311 },
	{ "DosDelete", 259 },
	{ "DosDeleteDir", 226 },
	{ "DosDupHandle", 260 },
	{ "DosEnterCritSec", 232 },
	{ "DosEnterMustComplete", 380 },
	{ "DosExecPgm", 283 },
	{ "DosExit", 234 },
	{ "DosExitCritSec", 233 },
	{ "DosExitMustComplete", 381 },
	{ "DosFindClose", 263 },
	{ "DosFindFirst", 264 },
	{ "DosFindNext", 265 },
	{ "DosFreeMem", 304 },
	{ "DosFreeModule", 322 },
	{ "DosGetDateTime", 230 },
	{ "DosGetInfoBlocks", 312 },
	{ "DosKillThread", 111 },
	{ "DosLoadModule", 318 },
	{ "DosMove", 271 },
	{ "DosOpen", 273 },
	{ "DosOpenL", 981 },
	{ "DosPostEventSem", 328 },
	{ "DosQueryCurrentDir", 274 },
	{ "DosQueryCurrentDisk", 275 },
	{ "DosQueryEventSem", 330 },
	{ "DosQueryFHState", 276 },
	{ "DosQueryFSInfo", 278 },
	{ "DosQueryFileInfo", 279 },
	{ "DosQueryHType", 224 },
	{ "DosQueryModuleName", 320 },
	{ "DosQueryPathInfo", 223 },
	{ "DosQueryProcAddr", 321 },
	{ "DosQuerySysInfo", 348 },
	{ "DosRead", 281 },
	{ "DosResetBuffer", 254 },
	{ "DosResetEventSem", 327 },
	{ "DosSetCurrentDir", 255 },
	{ "DosSetDefaultDisk", 220 },
	{ "DosSetExceptionHandler", 354 },
	{ "DosSetFHState", 221 },
	{ "DosSetFilePtr", 256 },
	{ "DosSetFilePtrL", 988 },
	{ "DosSetFileSize", 272 },
	{ "DosSetFileSizeL", 989 },
	{ "DosSetMaxFH", 209 },
	{ "DosSetMem", 305 },
	{ "DosSetPathInfo", 219 },
	{ "DosSetPriority", 236 },
	{ "DosSleep", 229 },
	{ "DosTmrQueryFreq", 362 },
	{ "DosTmrQueryTime", 363 },
	{ "DosUnsetExceptionHandler", 355 },
	{ "DosWaitChild", 280 },
	{ "DosWaitEventSem", 329 },
	{ "DosWaitThread", 349 },
	{ "DosWrite", 282 },
};

} // namespace

// A DOSCALLS name that isn't in the table returns false with *address untouched, while a failed
// query by name stores null.
bool os_dlsym(dl_handle_t module, const char *name, void **address)
{
	PFN p = nullptr;
	APIRET rc;
	if (module == OS2_DOSCALLS_MODULE) {
		const doscalls_name *found = nullptr;
		size_t lo = 0, hi = sizeof doscalls_names / sizeof doscalls_names[0];
		while (lo != hi && !found) {
			size_t mid = lo + (hi - lo) / 2;
			int c = strcmp(doscalls_names[mid].name, name);
			if (!c)
				found = &doscalls_names[mid];
			else if (c < 0)
				lo = mid + 1;
			else
				hi = mid;
		}
		if (!found)
			return false;
		// A nonzero ordinal makes DosQueryProcAddr ignore the name, so null will do; the other
		// branch passes ordinal 0 to select lookup by name.
		rc = DosQueryProcAddr(module, found->ordinal, nullptr, &p);
	} else {
		rc = DosQueryProcAddr(module, 0, name, &p);
		if (rc)
			p = nullptr;
	}
	*address = reinterpret_cast<void *>(p);
	return rc == NO_ERROR;
}

// Executable memory.  Blocks up to code_chunk / 4 bytes come from power-of-two classes carved
// out of read-write-execute chunks (the free lists only ever hold whole class blocks); larger
// ones are mappings of their own.
namespace {

constexpr size_t code_chunk = 0x40000;
// A free block keeps its code_free link in its own first bytes, so the smallest class must be able
// to hold a pointer.
constexpr unsigned code_min_class = 4; // 16 bytes
// Has to agree with code_chunk: 0x40000 / 4 = 0x10000 = 1 << 16.
constexpr unsigned code_max_class = 16; // 64 KiB

struct code_free {
	code_free *next;
};

// Guards the free lists and both bump pointers. It is initialised statically, so no start-up call
// has to precede the first code_alloc.
_fmutex code_lock{ 0, { { 1, 0, { 0, 0 } } } };
code_free *code_free_lists[code_max_class + 1];
// The uncut rest of the current chunk. Both start null, so the first request that needs it sees 0
// bytes left and allocates a chunk.
char *code_bump, *code_bump_end;

// Rounds up to a power of two: 1 gives class 4, 100 gives class 7 (128 bytes). Callers keep size
// within 64 KiB, or the result would index past code_free_lists.
unsigned code_class(size_t size)
{
	unsigned c = code_min_class;
	while (((size_t)1 << c) < size)
		c++;
	return c;
}

// Tries the class's free list, then the current chunk, then a new chunk. Class blocks are only
// sure to be 16-byte aligned, since the bump pointer moves by mixed sizes.
void *code_alloc(size_t size)
{
	if (size > ((size_t)1 << code_max_class)) {
		PVOID p;
		if (DosAllocMem(&p, (ULONG)size, PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT))
			return nullptr;
		return p;
	}
	unsigned c = code_class(size);
	size_t bytes = (size_t)1 << c;
	void *result = nullptr;
	_fmutex_request(&code_lock, _FMR_IGNINT);
	if (code_free_lists[c]) {
		code_free *f = code_free_lists[c];
		code_free_lists[c] = f->next;
		result = f;
	} else {
		if ((size_t)(code_bump_end - code_bump) < bytes) {
			PVOID p;
			if (DosAllocMem(&p, code_chunk, PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT) == NO_ERROR) {
				// Whatever is left of the old chunk goes to the free lists in aligned pieces.
				while (code_bump_end - code_bump >= 16) {
					// Finds the largest class that both fits and suits the address. With 0x5000
					// bytes left at an address ending in b000, 16 KiB and 8 KiB fail on alignment,
					// so 4 KiB is cut; the next round cuts 16 KiB at c000. The search stops at
					// class 4 at the latest, as the pointer is a multiple of 16.
					unsigned k = code_max_class;
					while (((size_t)1 << k) > (size_t)(code_bump_end - code_bump) || ((uintptr_t)code_bump & (((size_t)1 << k) - 1)))
						k--;
					code_free *f = reinterpret_cast<code_free *>(code_bump);
					f->next = code_free_lists[k];
					code_free_lists[k] = f;
					code_bump += (size_t)1 << k;
				}
				code_bump = static_cast<char *>(p);
				code_bump_end = code_bump + code_chunk;
			}
		}
		// Tested again because the chunk allocation may have failed. The result then stays null,
		// and the old remainder is still there for smaller requests.
		if ((size_t)(code_bump_end - code_bump) >= bytes) {
			result = code_bump;
			code_bump += bytes;
		}
	}
	_fmutex_release(&code_lock);
	return result;
}

} // namespace

// Takes ownership of code and frees it on failure too. Size 0 still gets a real block, so null
// always means failure.
void *os_code_map(void *code, size_t size, mayfail_t mayfail)
{
	void *block = code_alloc(size ? size : 1);
	if (!block) {
		mem_free(code);
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory for code (%lu bytes)", (unsigned long)size);
		return nullptr;
	}
	memcpy(block, code, size);
	mem_free(code);
	return block;
}

// Picks the list from size alone. A block mapped with 100 bytes is 128 long; unmapping it with 200
// would file it as 256 and let a later user overrun it. Class blocks are neither merged nor
// returned to the system.
void os_code_unmap(void *block, size_t size)
{
	if (size > ((size_t)1 << code_max_class)) {
		APIRET rc = DosFreeMem(block);
		if (rc)
			internal(file_line, "os_code_unmap: DosFreeMem(%p) returned error: %lu", block, rc);
		return;
	}
	unsigned c = code_class(size ? size : 1);
	_fmutex_request(&code_lock, _FMR_IGNINT);
	code_free *f = static_cast<code_free *>(block);
	f->next = code_free_lists[c];
	code_free_lists[c] = f;
	_fmutex_release(&code_lock);
}

// Widens the range to whole 4096-byte pages: block 0x12340 with size 0x1000 becomes 0x12000 to
// 0x14000. Neighbouring data in those pages is affected as well.
bool os_code_set_exec(void *block, size_t size)
{
	uintptr_t start = (uintptr_t)block & ~(uintptr_t)4095;
	uintptr_t end = ((uintptr_t)block + size + 4095) & ~(uintptr_t)4095;
	return os2_set_exec(reinterpret_cast<void *>(start), end - start);
}

void os_code_invalidate_cache(void *block, size_t size)
{
	// x86 keeps instruction fetches coherent with stores.
	(void)block;
	(void)size;
}

// Wakes nobody, so it accepts only an empty list. The caller must hold m, which is released here.
void os_wake_up_unset(struct list *list, mutex *m, int)
{
	if (!list_is_empty(list))
		internal(file_line, "os_wake_up_unset: a wait list has entries before the value model is up");
	mutex_unlock(m);
}
