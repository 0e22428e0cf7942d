// The machine's GUID in the registry and the machine id made from it.

#include "vxlx/machine_guid.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "manager/client_manager.h"
#include "util/crc.h"
#include "win32/errors.h"
#include "win32/text.h"

// Reads the machine's GUID text from the registry and makes a CRC id of it. The reader leaves the
// buffer untouched when the value is missing or too short, so VXLX_stored_machine_id zeroes the
// text first and takes an empty one as no id. The capacity counts characters and must be at least
// 1.
void VXLX_read_machine_guid(HKEY key, WCHAR* buffer, DWORD capacity) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, VXLX_MACHINE_GUID_VALUE, nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(WCHAR)) {
        return;
    }
    std::vector<WCHAR> stored(bytes / sizeof(WCHAR));
    DWORD got = static_cast<DWORD>(stored.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, VXLX_MACHINE_GUID_VALUE, nullptr, &type,
                         reinterpret_cast<BYTE*>(stored.data()), &got) != ERROR_SUCCESS) {
        return;
    }
    const std::size_t chars = std::min<std::size_t>(got / sizeof(WCHAR), stored.size());
    // Registry text need not end in a null, so the search is bounded by what was read; one place
    // stays free for the terminator.
    const std::size_t n =
        std::min<std::size_t>(win32::text_length(stored.data(), chars), capacity - 1);
    std::memcpy(buffer, stored.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
}

// For a 36-character GUID this covers 36 bytes, its first 18 characters.
DWORD VXLX_machine_id_of(const WCHAR* text, DWORD capacity) {
    // n bytes of an n-character text: stored ids were made this way.
    return crc32_bytes(text, win32::text_length(text, capacity));
}

std::optional<DWORD> VXLX_stored_machine_id(WCHAR* text, DWORD capacity) {
    std::fill(text, text + capacity, WCHAR{0});
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    VXLX_read_machine_guid(key, text, capacity);
    RegCloseKey(key);
    if (text[0] == 0) return std::nullopt;
    return VXLX_machine_id_of(text, capacity);
}
