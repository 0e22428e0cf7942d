#pragma once
// Strings of a module's resources.

#include "mfc/strings.h"

namespace mfc::detail {

using mfc::load_string;

}  // namespace mfc::detail
