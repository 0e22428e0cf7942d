// The activation options record and its DOPT text.

#include "vxlx/activation_options.h"

#include <cstring>

#include "util/trace_scope.h"
#include "vxlx/base64.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/text.h"

// Measures at most one unit past VXLX_DOPT_MAX_TEXT, enough to tell a text that is too long
// without walking all of it. A null text has length 0 and decodes to 0 bytes. The caller's buffer
// must hold VXLX_DOPT_DECODE_BYTES, the capacity passed to the decoder.
std::size_t VXLX_decode_options_text(const WCHAR* text, std::uint8_t* out) {
    const std::size_t length = text ? win32::text_length(text, VXLX_DOPT_MAX_TEXT + 1) : 0;
    if (length > VXLX_DOPT_MAX_TEXT) VXLX_throw(VXLX_ERROR_OPTIONS_SIZE);
    return Base64::decode_base_64({text ? text : u"", length}, out, VXLX_DOPT_DECODE_BYTES);
}

std::optional<std::u16string> VXLX_read_options_text() {
    // The longest value a reader's buffer takes, in bytes.
    constexpr DWORD room = 2048;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_OPTIONS_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // One unit more than the query may fill: a registry string can be stored without its
    // terminator, and the zeroed last unit still ends it.
    WCHAR text[room / sizeof(WCHAR) + 1] = {};
    DWORD type = 0;
    DWORD size = room;
    const LSTATUS status =
        RegQueryValueExW(key, VXLX_OPTIONS_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::u16string(text, win32::text_length(text, size / sizeof(WCHAR)));
}

VXLX_drive_set::VXLX_drive_set() noexcept : record_{0xFFFFFFFF, 0, 0} {}

// Bit 0 is A, so mask 0x100 (bit 8) gives "I".
std::u16string VXLX_drive_set::drive_letters() const {
    std::u16string letters;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (record_.drive_mask & (std::uint32_t{1} << bit))
            letters = append_char(std::move(letters), static_cast<WCHAR>(u'A' + bit));
    return letters;
}

std::u16string VXLX_drive_set::append_char(std::u16string text, WCHAR character) {
    text += character;
    return text;
}

void CVxLxActivationOptionsSerialiser::deserialize(const WCHAR* text) {
    VXLX_trace_scope scope("CVxLxActivationOptionsSerialiser::deserialize");
    std::uint8_t decoded[VXLX_DOPT_DECODE_BYTES] = {};
    const std::size_t count = VXLX_decode_options_text(text, decoded);
    // Only too few bytes are refused; bytes past the record are ignored. The copy comes after this
    // check, so a refused text leaves the old record in place.
    if (count < sizeof record_) {
        scope.print("Size mismatch. Expected %d, got %d", int(sizeof record_), int(count));
        VXLX_throw(VXLX_ERROR_OPTIONS_SIZE);
    }
    std::memcpy(&record_, decoded, sizeof record_);
}
