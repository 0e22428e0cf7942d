// The activation options record and its DOPT text.

#include "vxlx/activation_options.h"

#include <cstring>

#include "util/trace_scope.h"
#include "vxlx/base64.h"
#include "vxlx/error.h"
#include "win32/text.h"

namespace {

constexpr std::size_t decode_buffer_size = 100;

}  // namespace

VXLX_drive_set::VXLX_drive_set() noexcept : record_{0xFFFFFFFF, 0, 0} {}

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
    const std::size_t length = text ? win32::text_length(text, VXLX_DOPT_MAX_TEXT + 1) : 0;
    if (length > VXLX_DOPT_MAX_TEXT) VXLX_throw(VXLX_ERROR_OPTIONS_SIZE);
    std::uint8_t decoded[decode_buffer_size] = {};
    const std::size_t count = Base64::decode_base_64({text ? text : u"", length}, decoded, sizeof decoded);
    if (count < sizeof record_) {
        scope.print("Size mismatch. Expected %d, got %d", int(sizeof record_), int(count));
        VXLX_throw(VXLX_ERROR_OPTIONS_SIZE);
    }
    std::memcpy(&record_, decoded, sizeof record_);
}
