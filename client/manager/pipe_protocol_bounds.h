#pragma once
// Checked reads out of a received pipe message, shared by the request and
// reply parsers. Sums of offsets and counts are never formed: an offset is
// checked against the length first, and the count against what is left.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "util/byte_buffer.h"
#include "vxlx/error.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/secure.h"

namespace vxlx_pipe_bounds {

[[noreturn]] inline void bad_message() { VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE); }

// Whether `count` items of `width` bytes start at `offset` inside `length` bytes.
inline bool fits(std::size_t length, std::size_t offset, std::size_t count,
                 std::size_t width) noexcept {
    return offset <= length && count <= (length - offset) / width;
}

// A copy of the record at `offset`; too short: VXLX_PIPE_ERR_BAD_MESSAGE.
template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (!fits(bytes.size(), offset, sizeof(T), 1)) bad_message();
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// `count` characters at `offset` (already checked), up to the first NUL.
inline std::u16string text_at(std::span<const std::uint8_t> bytes, std::size_t offset,
                              std::size_t count) {
    std::u16string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        WCHAR c;
        std::memcpy(&c, bytes.data() + offset + i * sizeof(WCHAR), sizeof c);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// A text whose last character the sender meant as its NUL: a zero offset or
// count is the empty text; otherwise it must fit, and the text ends before
// its last character or at an earlier NUL.
inline std::u16string terminated_text(std::span<const std::uint8_t> bytes, std::size_t offset,
                                      std::size_t chars) {
    if (offset == 0 || chars == 0) return {};
    if (!fits(bytes.size(), offset, chars, sizeof(WCHAR))) bad_message();
    return text_at(bytes, offset, chars - 1);
}

// A block of bytes: a zero offset or length is empty; otherwise it must fit.
inline vxlx::SecureBytes optional_block(std::span<const std::uint8_t> bytes, std::size_t offset,
                                        std::size_t length) {
    if (offset == 0 || length == 0) return {};
    if (!fits(bytes.size(), offset, length, 1)) bad_message();
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return vxlx::SecureBytes(first, first + static_cast<std::ptrdiff_t>(length));
}

// The text with its NUL; null is the lone NUL.
inline std::u16string_view with_nul(const WCHAR* text) noexcept {
    if (text == nullptr) return {u"", 1};
    return {text, std::char_traits<WCHAR>::length(text) + 1};
}

inline DWORD checked_u32(std::size_t value) {
    if (value > 0xFFFFFFFFu) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    return static_cast<DWORD>(value);
}

inline void append_u32(VXLX_byte_buffer& buffer, DWORD value) {
    buffer.append(&value, sizeof value);
}

}  // namespace vxlx_pipe_bounds
