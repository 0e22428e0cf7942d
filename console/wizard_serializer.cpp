// The drive-selection page's activation options record and its DOPT text.

#include "wizard_serializer.h"

#include <cstring>

#include "util/trace_scope.h"
#include "vxlx/base64.h"
#include "vxlx/error.h"
#include "win32/text.h"

// Starts from an options record with the default keyboard layout, fills its drive mask from
// letters and moves the whole record to and from Base64 text.
VXLX_wizard_serializer::VXLX_wizard_serializer() noexcept {
    record_.keyboard_id = VXLX_DEFAULT_KEYBOARD_LAYOUT;
}

void VXLX_wizard_serializer::set_drives(std::u16string_view letters) {
    std::uint32_t mask = 0;
    // The & 31 keeps the shift inside the mask: '1' gives (49 - 65) & 31 = 16, so bit 16.
    for (const WCHAR c : letters) mask |= std::uint32_t{1} << ((win32::to_upper(c) - u'A') & 31);
    record_.drive_mask = mask;
}

std::u16string VXLX_wizard_serializer::serialize() const {
    return Base64::encode_base_64(&record_, sizeof record_);
}

void VXLX_wizard_serializer::deserialize(const WCHAR* text) {
    VXLX_trace_scope scope("VXLX_wizard_serializer::deserialize");
    std::uint8_t decoded[VXLX_DOPT_DECODE_BYTES] = {};
    const std::size_t count = VXLX_decode_options_text(text, decoded);
    // Checked before the copy, so a refused text leaves record_ alone.
    if (count != sizeof record_) {
        scope.print("Size mismatch. Expected %d, got %d", int(sizeof record_), int(count));
        VXLX_throw(VXLX_ERROR_OPTIONS_SIZE);
    }
    std::memcpy(&record_, decoded, sizeof record_);
}
