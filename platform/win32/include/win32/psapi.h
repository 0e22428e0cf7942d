#pragma once
// The module list of the pseudo-module "psapi.dll" (found at run time with
// LoadLibraryW and GetProcAddress): the modules mapped in the current
// process, the program first, then every shared object the loader lists, by
// the handles and Windows paths of win32/module.h. Only the current process
// (GetCurrentProcess) can be asked; any other handle is refused with
// ERROR_ACCESS_DENIED. Thread-safe.

#include "win32/types.h"

// Fills `modules` with as many handles as `bytes` holds and sets *needed to
// the bytes the whole list takes, so a short buffer tells the size to ask
// for. FALSE with ERROR_INVALID_PARAMETER for a null `needed`, or a null
// `modules` with a non-zero size.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD needed);

// GetModuleFileNameW of a module of the current process: the characters
// copied, or 0 with the last error (ERROR_MOD_NOT_FOUND for a handle no
// module has). A short buffer gets the path cut and terminated.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR file_name, DWORD size);
