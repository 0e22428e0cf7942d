// Strings of a module's resources.

#include "strings.h"

namespace mfc::detail {

std::u16string load_string(HINSTANCE, UINT) { return {}; }

}  // namespace mfc::detail
