// The default password from the registry, or the shipped one.

#include "env/default_password.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "win32/registry.h"
#include "win32/text.h"

namespace {

// The one place the shipped value is kept.
constexpr WCHAR shipped_default_password[] = u"80619";

bool is_five_digits(const WCHAR* text, std::size_t length) {
    return length == VXLX_DEFAULT_PASSWORD_DIGITS &&
           std::all_of(text, text + length, [](WCHAR c) { return c >= u'0' && c <= u'9'; });
}

// The stored value when it is a REG_SZ of five digits (a terminator stored
// with it or not).
bool read_setting(WCHAR (&out)[VXLX_DEFAULT_PASSWORD_DIGITS + 1]) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_DEFAULT_PASSWORD_KEY, 0, KEY_QUERY_VALUE, &key) !=
        0)
        return false;
    WCHAR value[8] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof value - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, VXLX_DEFAULT_PASSWORD_VALUE, nullptr, &type,
                                            reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    const std::size_t length = win32::text_length(value, size / sizeof(WCHAR));
    const bool good = status == 0 && type == REG_SZ && is_five_digits(value, length);
    if (good) win32::copy_text(out, VXLX_DEFAULT_PASSWORD_DIGITS + 1, value);
    OPENSSL_cleanse(value, sizeof value);
    return good;
}

}  // namespace

void read_default_password(WCHAR (&out)[VXLX_DEFAULT_PASSWORD_DIGITS + 1]) {
    if (!read_setting(out)) win32::copy_text(out, VXLX_DEFAULT_PASSWORD_DIGITS + 1, shipped_default_password);
}
