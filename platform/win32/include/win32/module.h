#pragma once
// Loading modules. Module files keep their Windows names (VxAlgs\X.DLL,
// *.DLM) and are ELF shared objects loaded with dlopen(RTLD_NOW |
// RTLD_LOCAL); a module's own dependencies are found beside it through its
// run path ($ORIGIN), which stands for the altered search path. Loading the
// same file again returns the same handle and counts a reference.
//
// Run as root (a LocalSystem service), a module file, or the folder that
// holds it, that is not owned by root or is writable by group or others is
// refused with ERROR_ACCESS_DENIED: anyone able to change it could run code
// as root.
//
// A module that exports `DllMain` has it called with DLL_PROCESS_ATTACH
// right after its first load and with DLL_PROCESS_DETACH right before its
// last FreeLibrary unloads it, once each per load, under the loader's lock
// (a recursive lock every load and unload takes, so DllMain may load other
// modules on its own thread while no other thread loads or frees meanwhile).
// Thread notifications are never sent.
//
// "ntdll.dll" is a pseudo-module whose exports the kernel route registers;
// "FltLib.dll" is one whose filter port calls reach the in-process port
// registry (win32/filter_ports.h); "fmifs.dll" one whose FormatEx formats a
// volume with the host's mkfs.fat (win32/fmifs.h). Pseudo-modules load by
// bare name only, are never unloaded and have no resources. All calls are
// thread-safe.

#include "win32/types.h"

#include <string_view>

using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// What a module exports as "DllMain" (extern "C").
using DllMainFunction = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// Null with ERROR_MOD_NOT_FOUND (no such file, or a dependency missing),
// ERROR_BAD_EXE_FORMAT (not a loadable ELF object), ERROR_PROC_NOT_FOUND (an
// import missing), ERROR_ACCESS_DENIED (see above) or ERROR_DLL_INIT_FAILED
// (its DllMain answered FALSE to the attach: it then gets the detach and is
// unloaded). A bare name is looked
// for in the program's folder, then the current folder; a name without an
// extension gets ".dll".
HMODULE LoadLibraryW(LPCWSTR file_name);
HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE reserved, DWORD flags);

// Drops one reference; the module is unloaded with the last one.
BOOL FreeLibrary(HMODULE module);

// Null with ERROR_PROC_NOT_FOUND when the module has no such export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// Null: the program. Otherwise a loaded module by its file name (".dll"
// assumed without an extension) or full path, ignoring case; null with
// ERROR_MOD_NOT_FOUND when none is loaded. No reference is counted.
HMODULE GetModuleHandleW(LPCWSTR module_name);

// A module by name as GetModuleHandleW finds it, or with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the module (or the program) whose
// code or data holds the address `name` stands for: one loaded through
// LoadLibrary, or a library the program was linked with at load time, which
// is known from then on (by name, file name and resources) and never
// unloaded by FreeLibrary. A reference is counted unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given (the program is
// never counted). FALSE with ERROR_INVALID_PARAMETER (null `module`, other
// flags) or ERROR_MOD_NOT_FOUND (an address no module holds); *module is
// then null.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// Thread notifications are never sent, so there is nothing to turn off: TRUE.
BOOL DisableThreadLibraryCalls(HMODULE module);

// The module's full path in Windows form (through machine.ini's folders).
// A buffer too small gets the cut, terminated path, the result is `size` and
// the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

namespace win32 {

// The loader's ownership rule alone, for hosts that vet a module before
// loading it. Not root: ERROR_SUCCESS without looking. Root: ERROR_SUCCESS
// only when the module's real file and the folder holding it are root's and
// writable by nobody else, else ERROR_ACCESS_DENIED, or ERROR_MOD_NOT_FOUND
// (or a path error) when it cannot be found.
DWORD check_module_owner(std::u16string_view path);

// Adds an export of the pseudo-module "ntdll.dll" (null removes it).
void register_ntdll_export(const char* name, FARPROC function);

}  // namespace win32
