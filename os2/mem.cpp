// Memory objects over mmap, with a table of their sizes (DosFreeMem takes only the address).
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>

#include "os2/os2int.h"

namespace {

constexpr ULONG page = 4096;

// Open addressing on the page number; a deleted slot keeps its place with size 0.
struct mem_slot {
	uintptr_t base; // 0 when never used
	size_t size;	// 0 when deleted
};
mem_slot *table;
size_t table_cap, table_used;
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;

size_t slot_of(uintptr_t base, size_t cap)
{
	return (size_t)((base >> 12) * 2654435761u) & (cap - 1);
}

bool table_grow(void)
{
	size_t cap = table_cap ? table_cap * 2 : 1024;
	mem_slot *t = static_cast<mem_slot *>(calloc(cap, sizeof(mem_slot)));
	if (!t)
		return false;
	size_t used = 0;
	for (size_t i = 0; i < table_cap; i++)
		if (table[i].size) {
			size_t j = slot_of(table[i].base, cap);
			while (t[j].base)
				j = (j + 1) & (cap - 1);
			t[j] = table[i];
			used++;
		}
	free(table);
	table = t;
	table_cap = cap;
	table_used = used;
	return true;
}

bool table_insert(uintptr_t base, size_t size)
{
	pthread_mutex_lock(&table_mutex);
	if ((table_used + 1) * 2 > table_cap && !table_grow()) {
		pthread_mutex_unlock(&table_mutex);
		return false;
	}
	size_t j = slot_of(base, table_cap);
	while (table[j].base && table[j].size)
		j = (j + 1) & (table_cap - 1);
	if (!table[j].base)
		table_used++;
	table[j].base = base;
	table[j].size = size;
	pthread_mutex_unlock(&table_mutex);
	return true;
}

// Returns the size of the object at base (0 when there is none); removes it when asked.
size_t table_find(uintptr_t base, bool remove)
{
	size_t size = 0;
	pthread_mutex_lock(&table_mutex);
	if (table_cap) {
		for (size_t j = slot_of(base, table_cap); table[j].base; j = (j + 1) & (table_cap - 1))
			if (table[j].base == base && table[j].size) {
				size = table[j].size;
				if (remove)
					table[j].size = 0;
				break;
			}
	}
	pthread_mutex_unlock(&table_mutex);
	return size;
}

// The object containing [p, p + size), if any.
bool table_contains(uintptr_t p, size_t size)
{
	bool found = false;
	pthread_mutex_lock(&table_mutex);
	for (size_t j = 0; j < table_cap && !found; j++)
		if (table[j].size && p >= table[j].base && p - table[j].base + size <= table[j].size)
			found = true;
	pthread_mutex_unlock(&table_mutex);
	return found;
}

int protection(ULONG flags)
{
	if (!(flags & PAG_COMMIT))
		return PROT_NONE;
	int prot = 0;
	if (flags & PAG_READ)
		prot |= PROT_READ;
	if (flags & PAG_WRITE)
		prot |= PROT_READ | PROT_WRITE;
	if (flags & PAG_EXECUTE)
		prot |= PROT_READ | PROT_EXEC;
	return prot;
}

APIRET check_flags(ULONG size, ULONG flags)
{
	if (!size || !(flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE)))
		return ERROR_INVALID_PARAMETER;
	return NO_ERROR;
}

} // namespace

APIRET DosAllocMem(PPVOID base, ULONG size, ULONG flags)
{
	return os2_alloc_mem_aligned(base, size, page, flags);
}

APIRET os2_alloc_mem_aligned(PPVOID base, ULONG size, ULONG alignment, ULONG flags)
{
	APIRET rc = check_flags(size, flags);
	if (rc)
		return rc;
	if (alignment < page || (alignment & (alignment - 1)))
		return ERROR_INVALID_PARAMETER;
	size_t len = ((size_t)size + page - 1) & ~(size_t)(page - 1);
	size_t extra = alignment - page;
	if (len + extra < len)
		return ERROR_NOT_ENOUGH_MEMORY;
	void *p = mmap(nullptr, len + extra, protection(flags), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return ERROR_NOT_ENOUGH_MEMORY;
	uintptr_t start = (uintptr_t)p;
	uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t)(alignment - 1);
	// Give back the misaligned head and the unused tail.
	if (aligned > start)
		munmap(p, aligned - start);
	if (start + len + extra > aligned + len)
		munmap((void *)(aligned + len), start + len + extra - (aligned + len));
	if (!table_insert(aligned, len)) {
		munmap((void *)aligned, len);
		return ERROR_NOT_ENOUGH_MEMORY;
	}
	*base = (PVOID)aligned;
	return NO_ERROR;
}

APIRET DosSetMem(PVOID base, ULONG size, ULONG flags)
{
	uintptr_t p = (uintptr_t)base;
	if (!size || (p & (page - 1)))
		return ERROR_INVALID_PARAMETER;
	size_t len = ((size_t)size + page - 1) & ~(size_t)(page - 1);
	if (!table_contains(p, len))
		return ERROR_INVALID_ADDRESS;
	if (flags & PAG_DECOMMIT) {
		if (mmap(base, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
			return os2_error_from_errno(errno);
		return NO_ERROR;
	}
	if (mprotect(base, len, protection(flags | PAG_COMMIT)))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosFreeMem(PVOID base)
{
	size_t size = table_find((uintptr_t)base, true);
	if (!size)
		return ERROR_INVALID_ADDRESS;
	if (munmap(base, size))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

bool os2_set_exec(PVOID base, ULONG size)
{
	return mprotect(base, size, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}
