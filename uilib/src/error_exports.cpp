// The error exports as they stand until the error dialog and the error-text
// files are built: nothing is shown and every code has the built-in text.

#include <algorithm>
#include <string_view>

#include "vxui/vxui.h"

namespace {

constexpr std::u16string_view unknown_error = u"Unknown error";

}  // namespace

extern "C" {

void VXUI_display_error(DWORD, const WCHAR*, DWORD, HWND) {}

void VXUI_get_error_description(DWORD, WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size < 2) return;
    const std::size_t length = std::min<std::size_t>(unknown_error.size(), size - 1);
    std::copy_n(unknown_error.data(), length, buffer);
    buffer[length] = u'\0';
}

}  // extern "C"
