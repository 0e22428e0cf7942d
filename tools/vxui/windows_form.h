#pragma once
// A real path in the Windows form the loader takes.

#include <filesystem>
#include <string>

#include "win32/text.h"

namespace vxui_tool {

inline std::u16string windows_form(const std::filesystem::path& path) {
    std::string text = path.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return win32::utf8_to_utf16(text);
}

}  // namespace vxui_tool
