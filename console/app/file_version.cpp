// The file version text from the module's version block.

#include "file_version.h"

#include <vector>

#include "win32/format.h"
#include "win32/module.h"
#include "win32/version.h"

// Goes from the module handle to its path, from there to the version block, and formats the fixed
// part; a failing step gives an empty string.
std::u16string get_file_version_string(HMODULE module) {
    WCHAR path[260] = {};
    const DWORD length = GetModuleFileNameW(module, path, 260);
    // A path that does not fit is cut and reported as 260, so 259 characters is the longest
    // accepted.
    if (length == 0 || length >= 260) return {};
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path, handle, size, block.data())) return {};
    void* value = nullptr;
    UINT value_length = 0;
    if (!VerQueryValueW(block.data(), u"\\", &value, &value_length) ||
        value_length < sizeof(VS_FIXEDFILEINFO))
        return {};
    // Points into block; 0x00050002 and 0 give 5.2.0.0.
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    return win32::format_wide(u"%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS),
                              LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                              LOWORD(fixed->dwFileVersionLS));
}
