// Base64 encoder and decoder. The decoder takes the capacity of its output
// and stops there: its callers size buffers from text they did not write.

#include "vxlx/base64.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t line_limit = 256;

// The 6-bit value of a character, or -1 for one the decoder passes over.
int value_of(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Writes one group of four, breaking the line first when it is full.
void put_group(std::u16string& out, std::size_t& on_line, const char (&group)[4]) {
    if (on_line == line_limit) {
        out += u"\r\n";
        on_line = 0;
    }
    for (const char c : group) out += static_cast<char16_t>(c);
    on_line += 4;
}

}  // namespace

std::u16string Base64::encode_base_64(const void* bytes, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    const std::size_t groups = (length + 2) / 3;
    std::u16string out;
    out.reserve(groups * 4 + (groups / (line_limit / 4)) * 2);
    std::size_t on_line = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t left = length - i;
        const std::uint32_t bits = std::uint32_t(in[i]) << 16 | (left > 1 ? std::uint32_t(in[i + 1]) << 8 : 0) |
                                   (left > 2 ? std::uint32_t(in[i + 2]) : 0);
        const char group[4] = {alphabet[bits >> 18], alphabet[(bits >> 12) & 63],
                               left > 1 ? alphabet[(bits >> 6) & 63] : '=', left > 2 ? alphabet[bits & 63] : '='};
        put_group(out, on_line, group);
    }
    return out;
}

std::size_t Base64::decode_base_64(std::u16string_view text, std::uint8_t* output, std::size_t capacity) {
    std::size_t written = 0;
    std::uint32_t bits = 0;
    int have = 0;  // 6-bit values in the current group
    for (const char16_t c : text) {
        const int value = value_of(static_cast<std::uint8_t>(c));
        if (value < 0) continue;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        ++have;
        // A byte is complete with the 2nd, 3rd and 4th value of a group.
        if (have > 1) {
            if (written == capacity) return written;
            output[written++] = static_cast<std::uint8_t>(bits >> (2 * (4 - have)));
        }
        if (have == 4) {
            have = 0;
            bits = 0;
        }
    }
    return written;
}
