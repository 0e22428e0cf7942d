// The process's module list over the loader's walk of the mapped objects.

#include "win32/psapi.h"

#include <algorithm>

#include "module_list.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/security.h"

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD needed) {
    if (process != GetCurrentProcess()) return win32::fail(ERROR_ACCESS_DENIED);
    if (!needed || (!modules && bytes != 0)) return win32::fail(ERROR_INVALID_PARAMETER);
    const std::vector<HMODULE> list = win32::process_modules();
    const std::size_t fits = std::min<std::size_t>(list.size(), bytes / sizeof(HMODULE));
    std::copy_n(list.begin(), fits, modules);
    *needed = static_cast<DWORD>(list.size() * sizeof(HMODULE));
    return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR file_name, DWORD size) {
    if (process != GetCurrentProcess()) return win32::fail(ERROR_ACCESS_DENIED), 0;
    const DWORD copied = GetModuleFileNameW(module, file_name, size);
    // Cut to the buffer: the terminator took the last place.
    return copied == size && size != 0 ? size - 1 : copied;
}
