// The narrow path never trusts the codec with a too-short output: it hands it
// a prefix that fits, so the field is always terminated.

#include "util/store_text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Measures the text, lets the codec choose the narrow or the wide form, and stores what fits. The
// returned size covers the whole text whatever the output holds, so a caller can measure with a
// null output first or detect a cut by comparing sizes.
std::size_t text_length(const WCHAR* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void store_narrow(VXLX_text_codec& host, const WCHAR* text, std::size_t length, char* out,
                  std::uint32_t size) {
    if (size == 0) return;
    // Relies on the check above: with a size of 0, size - 1 would wrap to a huge count.
    const std::size_t kept = std::min<std::size_t>(length, size - 1);
    if (kept == length) {
        host.to_narrow(text, out, size);
    } else {
        // The copy gives the cut text its own terminator: "abcdef" into 4 bytes reaches the codec
        // as "abc".
        const std::u16string prefix(text, kept);
        host.to_narrow(prefix.c_str(), out, size);
    }
    out[kept] = '\0';
}

void store_wide(const WCHAR* text, std::size_t length, std::uint8_t* out, std::uint32_t size) {
    if (size <= 2) return;
    std::memset(out, 0, size);
    out[0] = 0xFF;
    out[1] = 0xFE;
    // One unit goes to the mark. A size of 7 keeps 7 / 2 - 1 = 2 characters, and the odd last byte
    // stays zero.
    const std::size_t kept = std::min<std::size_t>(length, size / 2 - 1);
    for (std::size_t i = 0; i < kept; ++i) {
        out[2 + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        out[3 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

}  // namespace

std::uint32_t store_text(VXLX_text_codec& host, const WCHAR* text, void* output,
                         std::uint32_t output_size) {
    if (text == nullptr) text = u"";
    const std::size_t length = text_length(text);
    if (host.is_narrow_text(text)) {
        if (output != nullptr) {
            store_narrow(host, text, length, static_cast<char*>(output), output_size);
        }
        return static_cast<std::uint32_t>(length + 1);
    }
    if (output != nullptr) {
        store_wide(text, length, static_cast<std::uint8_t*>(output), output_size);
    }
    return static_cast<std::uint32_t>(2 * length + 4);
}
