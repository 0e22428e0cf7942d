// Walks a registry subtree through the Win32 registry calls.

#include "support/registry_dump.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "win32/errors.h"
#include "win32/text.h"

namespace {

std::string value_text(DWORD type, const std::vector<BYTE>& data) {
    // Only a REG_DWORD of exactly 4 bytes is shown as a number; other data is treated as UTF-16
    // text.
    if (type == REG_DWORD && data.size() == 4) {
        DWORD value = 0;
        std::copy(data.begin(), data.end(), reinterpret_cast<BYTE*>(&value));
        char text[24];
        std::snprintf(text, sizeof text, "dword 0x%08X", static_cast<unsigned>(value));
        return text;
    }
    // An odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string text(data.size() / 2, u'\0');
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(text.size() * 2),
              reinterpret_cast<BYTE*>(text.data()));
    // Removes one terminator, so a string stored with it prints like one stored without.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return (type == REG_SZ ? "\"" : "type " + std::to_string(type) + " \"") + win32::utf16_to_utf8(text) + "\"";
}

// Lists a key's values, then recurses into its subkeys. Value 1 named Mode in subkey A gives ".\A
// [Mode] = dword 0x00000001"; the unnamed value has no brackets.
void walk(HKEY key, const std::string& name, REGSAM view, std::vector<std::string>& lines) {
    bool has_values = false;
    for (DWORD index = 0;; ++index) {
        WCHAR value_name[256];
        DWORD name_length = 256, type = 0, size = 0;
        // With no data buffer this call only reports the type and size, so the second can use a
        // buffer that fits.
        if (RegEnumValueW(key, index, value_name, &name_length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(size);
        // The first call replaced the capacity with the name's length, so it must be set back
        // before the next.
        name_length = 256;
        RegEnumValueW(key, index, value_name, &name_length, nullptr, &type, data.data(), &size);
        const std::string value = win32::utf16_to_utf8(std::u16string_view(value_name, name_length));
        lines.push_back(name + (value.empty() ? "" : " [" + value + "]") + " = " + value_text(type, data));
        has_values = true;
    }
    // A key without values still gets a line, so its existence shows in the dump.
    if (!has_values) lines.push_back(name);
    for (DWORD index = 0;; ++index) {
        WCHAR sub[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        // A subkey that can't be opened is left out and its siblings are still visited.
        if (RegOpenKeyExW(key, sub, 0, KEY_READ | view, &child) != ERROR_SUCCESS) continue;
        walk(child, name + "\\" + win32::utf16_to_utf8(std::u16string_view(sub, length)), view, lines);
        RegCloseKey(child);
    }
}

}  // namespace

std::string registry_dump(HKEY root, std::u16string_view path, REGSAM view) {
    HKEY key = nullptr;
    // An empty result means the key couldn't be opened; an opened one gives at least the line for
    // ".".
    if (RegOpenKeyExW(root, std::u16string(path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
    std::vector<std::string> lines;
    walk(key, ".", view, lines);
    RegCloseKey(key);
    // Sorting makes dumps comparable whatever order the registry enumerates in.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}
