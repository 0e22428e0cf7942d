#pragma once
// Narrow text that carries secrets: a string that wipes every block it gives
// back, and the UTF-8 of a UTF-16 text (a password, a document holding a key,
// a form) written straight into one, for callers that hand UTF-8 on.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "vxlx/secure.h"

namespace vxlx {

// Characters of a short text may sit in the string object itself, which no
// allocator sees; utf8_of reserves past that room, so its result never does.
using SecureString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

// Appends the UTF-8 of `text` to `out` as win32::utf16_to_utf8 converts it: a
// surrogate pair is one 4-byte form, a lone surrogate U+FFFD. Room for the
// longest result (three bytes a unit, and never less than a short text's
// inline room) is reserved before the first byte is written, so no growth
// leaves a part of the text behind in a block freed unwiped.
inline void append_utf8(SecureString& out, std::u16string_view text) {
    constexpr std::size_t inline_room = 32;
    out.reserve(std::max(out.size() + 3 * text.size(), inline_room));
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

inline SecureString utf8_of(std::u16string_view text) {
    SecureString out;
    append_utf8(out, text);
    return out;
}

}  // namespace vxlx
