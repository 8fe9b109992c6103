// Dynamic modules: the built-in DOSCALLS module, and shared objects through the dynamic loader.
#include <cstring>
#include <dlfcn.h>

#include "os2/os2int.h"
#include "os2/tcpip.h"

namespace {

void copy_name(PSZ buffer, ULONG length, const char *name, size_t n)
{
	if (!buffer || !length)
		return;
	if (n >= length)
		n = length - 1;
	memcpy(buffer, name, n);
	buffer[n] = 0;
}

} // namespace

APIRET DosLoadModule(PSZ fail_name, ULONG fail_len, PCSZ name, HMODULE *module)
{
	if (!strcasecmp(name, "DOSCALLS")) {
		*module = OS2_DOSCALLS_MODULE;
		return NO_ERROR;
	}
	if (os2_tcpip_module(name, module))
		return NO_ERROR;
	void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		// The loader names the object that failed first: the module itself or a dependency.
		const char *msg = dlerror();
		const char *colon = msg ? strchr(msg, ':') : nullptr;
		if (colon)
			copy_name(fail_name, fail_len, msg, (size_t)(colon - msg));
		else
			copy_name(fail_name, fail_len, name, strlen(name));
		return ERROR_FILE_NOT_FOUND;
	}
	*module = (HMODULE)(uintptr_t)h;
	return NO_ERROR;
}

APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ name, PFN *address)
{
	if (module == OS2_DOSCALLS_MODULE)
		return os2_doscalls_proc_addr(ordinal, name, address);
	APIRET tcpip_rc;
	if (os2_tcpip_proc(module, name, address, &tcpip_rc))
		return tcpip_rc;
	if (!name || module < 0x10000)
		return ERROR_INVALID_HANDLE;
	void *p = dlsym(reinterpret_cast<void *>((uintptr_t)module), name);
	if (!p)
		return ERROR_PROC_NOT_FOUND;
	*address = reinterpret_cast<PFN>(p);
	return NO_ERROR;
}

APIRET DosFreeModule(HMODULE module)
{
	if (module == OS2_DOSCALLS_MODULE || module == OS2_SO32DLL_MODULE || module == OS2_TCP32DLL_MODULE)
		return NO_ERROR;
	if (module < 0x10000)
		return ERROR_INVALID_HANDLE;
	return dlclose(reinterpret_cast<void *>((uintptr_t)module)) ? ERROR_INVALID_HANDLE : NO_ERROR;
}
