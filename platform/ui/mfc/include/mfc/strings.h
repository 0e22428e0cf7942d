#pragma once
// Strings of a module's resources.

#include <string>

#include "win32/types.h"

namespace mfc {

// String `id` of `resources`; empty when it is missing.
std::u16string load_string(HINSTANCE resources, UINT id);

}  // namespace mfc
