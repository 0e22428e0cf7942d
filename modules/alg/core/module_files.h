#pragma once
// Where the module looks for its data files: the folder of the process's
// main executable (not the module's own folder), and the size of a sector
// on the volume of a file, which the wipe writes in. Both can be replaced
// by tests (alg_test_hooks.h).

#include <string>
#include <string_view>

#include "win32/types.h"

namespace vxalg {

// `name` in the folder of the main executable, as a Windows path; empty
// when the executable's path cannot be found.
std::u16string file_beside_executable(std::u16string_view name);

// The sector size of the volume holding `path`; 512 unless a test set one.
DWORD sector_size_of(std::u16string_view path);

}  // namespace vxalg
