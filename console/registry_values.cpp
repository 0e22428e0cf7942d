// Registry values of the console, checked before use.

#include "registry_values.h"

#include <vector>

#include "win32/errors.h"

// Reads registry values into local storage and hands them out only after type, size and, for text,
// termination have been checked; every failure becomes an empty optional. The key object supplies
// the handle for these reads and must outlive them.
std::optional<std::u16string> VXLX_registry_text(HKEY key, const WCHAR* name,
                                                 std::size_t max_chars) {
    // One unit more than the limit, for the terminator: a limit of 10 gives 22 bytes, and longer
    // data makes the query fail.
    std::vector<WCHAR> stored(max_chars + 1);
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(stored.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(stored.data()),
                         &bytes) != ERROR_SUCCESS ||
        type != REG_SZ || bytes % sizeof(WCHAR) != 0 || bytes < 2 * sizeof(WCHAR)) {
        return std::nullopt;
    }
    const std::size_t units = bytes / sizeof(WCHAR);
    if (stored[units - 1] != 0) return std::nullopt;
    // Stops at the first zero, so data that begins with one is long enough but still yields no
    // value.
    std::u16string value(stored.data());
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<DWORD> VXLX_registry_dword(HKEY key, const WCHAR* name) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value) {
        // The size alone would let four bytes of another type through.
        return std::nullopt;
    }
    return value;
}

VXLX_machine_key::VXLX_machine_key(const WCHAR* path) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key_) != ERROR_SUCCESS)
        key_ = nullptr;
}

VXLX_machine_key::~VXLX_machine_key() {
    // A failed open left null here, and there is nothing to close.
    if (key_) RegCloseKey(key_);
}
