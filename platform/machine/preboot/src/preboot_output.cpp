// The stand-in's output framing.

#include "machine/preboot_output.h"

#include <algorithm>
#include <cstring>

namespace machine::preboot {

namespace {
// Frames a hook record for the output stream and takes such a frame apart again. encode_output
// checks nothing, so a bad form or an oversized record only comes to light in parse_output, which
// sets its two results after the last test has passed.
constexpr std::uint8_t magic[4] = {'V', 'X', 'P', 'B'};
}

vxlx::SecureBytes encode_output(std::uint8_t forms, std::span<const std::uint8_t> record) {
    vxlx::SecureBytes out(output_header_size + record.size());
    std::memcpy(out.data(), magic, sizeof magic);
    out[4] = forms;
    const std::uint32_t length = std::uint32_t(record.size());
    // Low byte first: a length of 3072 is written as 00 0C 00 00.
    for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(length >> (8 * i));
    std::copy(record.begin(), record.end(), out.begin() + output_header_size);
    return out;
}

bool parse_output(std::span<const std::uint8_t> bytes, std::uint8_t& forms,
                  vxlx::SecureBytes& record) {
    if (bytes.size() < output_header_size || std::memcmp(bytes.data(), magic, sizeof magic) != 0 ||
        bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0)
        return false;
    const std::uint32_t length = std::uint32_t(bytes[8]) | std::uint32_t(bytes[9]) << 8 |
                                 std::uint32_t(bytes[10]) << 16 | std::uint32_t(bytes[11]) << 24;
    // The size test above keeps the subtraction from wrapping. A 3072-byte record needs exactly
    // 3084 bytes in all.
    if ((bytes[4] & form_mask) == 0 || (bytes[4] & ~form_mask) != 0 || length == 0 ||
        length > output_record_cap || bytes.size() - output_header_size != length)
        return false;
    forms = bytes[4];
    record.assign(bytes.begin() + output_header_size, bytes.end());
    return true;
}

}  // namespace machine::preboot
