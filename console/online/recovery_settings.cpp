// The request worker's settings from the registry, each checked on its own
// so that one bad value costs only that value.

#include "online/recovery_settings.h"

#include <vector>

#include "manager/client_manager.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

// Keeps `text` unless the value is a terminated REG_SZ of 1 to max_text
// characters.
void read_text(HKEY key, const WCHAR* name, std::u16string& text) {
    std::vector<WCHAR> stored(VXLX_recovery_settings::max_text + 1);
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(stored.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(stored.data()),
                         &bytes) != ERROR_SUCCESS ||
        type != REG_SZ || bytes % sizeof(WCHAR) != 0 || bytes < 2 * sizeof(WCHAR)) {
        return;
    }
    const std::size_t units = bytes / sizeof(WCHAR);
    if (stored[units - 1] != 0) return;
    std::u16string value(stored.data());
    if (!value.empty()) text = std::move(value);
}

void read_flag(HKEY key, const WCHAR* name, bool& flag) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && bytes == sizeof value) {
        flag = value != 0;
    }
}

}  // namespace

VXLX_recovery_settings VXLX_read_recovery_settings() {
    VXLX_recovery_settings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return settings;
    read_text(key, u"RecoveryXmlServer", settings.server);
    read_text(key, u"RecoveryXmlUrl", settings.path);
    read_flag(key, u"SSLEnabled", settings.tls);
    RegCloseKey(key);
    return settings;
}
