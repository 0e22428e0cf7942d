#pragma once
// Where a module lives: the folder of the module a host environment was made
// for holds its settings, log, error texts and the module folders (VxAlgs,
// VxTokens, VxReaders), so every lookup starts from it.

#include <string>

#include "win32/types.h"

// The module's full path in Windows form (null: the program file); empty
// when it cannot be had (an unknown handle, or a path of MAX_PATH or more).
std::u16string module_path(HMODULE module);

// The module's folder in Windows form, without a trailing backslash; empty
// when the module's path cannot be had.
std::u16string module_folder(HMODULE module);

// The module's file name without folder and extension ("VxHost" for
// "...\VxHost.dll"); empty when the path cannot be had.
std::u16string module_base_name(HMODULE module);

// The module's file name with its extension ("VxHost.dll"); empty when the
// path cannot be had.
std::u16string module_file_name(HMODULE module);
