#pragma once
// Which files the modules dialog lists: the modules loaded in the calling
// process (through the module-list calls found at run time) or the section
// names of an INI file that name existing files.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace vxui {

// The module-list calls as "psapi.dll" exports them.
using EnumProcessModulesCall = BOOL (*)(HANDLE process, HMODULE* modules, DWORD bytes,
                                        LPDWORD needed);
using GetModuleFileNameExCall = DWORD (*)(HANDLE process, HMODULE module, LPWSTR file_name,
                                          DWORD size);

// The most module handles asked for, and the characters a module's name may
// take with its terminator (longer names are cut).
inline constexpr std::size_t max_listed_modules = 4096;
inline constexpr DWORD module_name_chars = MAX_PATH;

// The paths of the current process's first max_listed_modules modules, in
// the order enumerated, leaving out handles whose name cannot be read.
// Empty when the enumeration fails.
std::vector<std::u16string> loaded_module_paths(EnumProcessModulesCall enumerate,
                                                GetModuleFileNameExCall file_name);

// loaded_module_paths over "psapi.dll", loaded for the call and freed
// after it; nullopt when the library or one of its calls is missing.
std::optional<std::vector<std::u16string>> process_module_paths();

// The section names of the INI file (as many as 32767 characters hold)
// that name an existing file, not a folder; names with wildcards are
// patterns, not paths, and are left out.
std::vector<std::u16string> installed_module_paths(const WCHAR* ini_path);

}  // namespace vxui
