#pragma once
// Resources of a module: the blob tools/vxrc compiles (win32/resource_blob.h)
// read from the module's file. A module handle here is the program (null),
// a module loaded with LoadLibraryW, or a data-only handle from
// LoadLibraryExW(LOAD_LIBRARY_AS_DATAFILE) over a language file or any ELF
// file. What LoadResource gives stays valid until the module is freed.
// Errors: ERROR_RESOURCE_DATA_NOT_FOUND (no usable resources in the file),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_INVALID_HANDLE (a handle that is no module).

#include <cstdint>

#include "win32/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// A resource number in a name's place.
constexpr bool IS_INTRESOURCE(const void* name) {
    return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}
inline LPWSTR MAKEINTRESOURCEW(WORD id) {
    return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(id));
}
inline LPWSTR MAKEINTRESOURCE(WORD id) { return MAKEINTRESOURCEW(id); }

inline const LPCWSTR RT_BITMAP = MAKEINTRESOURCEW(2);
inline const LPCWSTR RT_ICON = MAKEINTRESOURCEW(3);
inline const LPCWSTR RT_DIALOG = MAKEINTRESOURCEW(5);
inline const LPCWSTR RT_STRING = MAKEINTRESOURCEW(6);
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(10);
inline const LPCWSTR RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline const LPCWSTR RT_VERSION = MAKEINTRESOURCEW(16);

// Finds a resource by name and type, each a number (MAKEINTRESOURCEW, or
// "#123") or a name compared ignoring case.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's bytes (null with the last error when `resource` is null).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Resources need no freeing: FALSE, as the platform answers.
BOOL FreeResource(HGLOBAL data);
