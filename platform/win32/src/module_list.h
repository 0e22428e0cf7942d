#pragma once
// The loader's side of the process's module list (win32/psapi.h).

#include <vector>

#include "win32/types.h"

namespace win32 {

// The program's handle first, then every named object the process has
// mapped, in the loader's order, each as the handle LoadLibrary or
// GetModuleHandleEx gives for it; objects without a file are left out.
std::vector<HMODULE> process_modules();

}  // namespace win32
