// The Java Card token's settings from the registry, or the shipped values.

#include "core/card_settings.h"

#include <algorithm>
#include <cstring>

#include "vxlx/product_key.h"
#include "vxlx/secure.h"
#include "win32/registry.h"

namespace {

// The shipped values, kept here only. The PIN-block value is interop data
// shared with the cards' personalisation, not a secret.
constexpr WCHAR shipped_card_pin[] = u"73917254";
constexpr VXLX_pin_block_key shipped_pin_block_key = {
    0x4C, 0x58, 0x47, 0x57, 0x4A, 0x43, 0x50, 0x42,   // IV
    0x2F, 0x91, 0x5B, 0x07, 0xC4, 0x68, 0xE3, 0x1D};  // DES key

// The value's bytes when it exists with `type` and at most `size` bytes;
// its length, or -1.
long read_value(const WCHAR* name, DWORD type, BYTE* out, DWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_DEFAULT_PASSWORD_KEY, 0, KEY_QUERY_VALUE, &key) != 0) {
        return -1;
    }
    DWORD stored_type = REG_NONE;
    DWORD length = size;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &stored_type, out, &length);
    RegCloseKey(key);
    if (status != 0 || stored_type != type) return -1;
    return long(length);
}

}  // namespace

void read_default_card_pin(WCHAR (&out)[VXLX_CARD_PIN_DIGITS + 1]) {
    WCHAR value[VXLX_CARD_PIN_DIGITS + 2] = {};
    const long length = read_value(VXLX_DEFAULT_CARD_PIN_VALUE, REG_SZ,
                                   reinterpret_cast<BYTE*>(value), sizeof value - sizeof(WCHAR));
    // A terminator stored with the text or not.
    std::size_t digits = length < 0 ? 0 : std::size_t(length) / sizeof(WCHAR);
    while (digits > 0 && value[digits - 1] == 0) --digits;
    const bool good = digits == VXLX_CARD_PIN_DIGITS &&
                      std::all_of(value, value + digits, [](WCHAR c) { return c >= u'0' && c <= u'9'; });
    std::memcpy(out, good ? value : shipped_card_pin, VXLX_CARD_PIN_DIGITS * sizeof(WCHAR));
    out[VXLX_CARD_PIN_DIGITS] = 0;
    vxlx::secure_zero(value, sizeof value);
}

void read_pin_block_key(VXLX_pin_block_key& out) {
    BYTE value[VXLX_PIN_BLOCK_KEY_SIZE + 1] = {};
    const long length = read_value(VXLX_PIN_BLOCK_KEY_VALUE, REG_BINARY, value, sizeof value);
    if (length == long(VXLX_PIN_BLOCK_KEY_SIZE)) {
        std::memcpy(out.data(), value, out.size());
    } else {
        out = shipped_pin_block_key;
    }
    vxlx::secure_zero(value, sizeof value);
}
