// The administrator's answer to a recovery challenge.

#include "recovery_responder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "recovery/recovery_key_table.h"
#include "vxlx/auth_data.h"

// Plays the answering side of a recovery. read_challenge decodes the 16 characters and decrypts
// them with the key table; respond puts that clear record into the key, encrypts the payload and
// cuts its text into lines, which line finishes with check characters and dashes. The challenge
// must be clear when it reaches respond, as its bytes become part of the response key. A challenge
// of the wrong length fails the test and gives a zeroed record.
VXUI_recovery_challenge RecoveryResponder::read_challenge(std::u16string_view text) {
    VXUI_recovery_challenge record{};
    char chars[32];
    const std::size_t n = filter_code_chars(text, chars);
    EXPECT_EQ(n, 16u) << "a challenge has 16 code characters";
    if (n != 16) return record;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    std::uint8_t decoded[sizeof record];
    code_decode(std::string_view(chars, n), decoded);
    std::memcpy(bytes, decoded, sizeof record);
    VXLX_auth_data key;
    read_recovery_key_table(key);
    cipher_.crypt(0, 0, key, bytes, sizeof record);
    return record;
}

std::vector<std::u16string> RecoveryResponder::respond(const VXUI_recovery_challenge& challenge,
                                                       std::uint8_t type,
                                                       std::span<const std::uint8_t> key,
                                                       std::optional<std::uint32_t> extra) {
    std::vector<std::uint8_t> payload{type};
    payload.insert(payload.end(), key.begin(), key.end());
    // Low byte first: 0x11223344 is appended as 44 33 22 11.
    if (extra)
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(*extra >> (8 * i)));
    VXLX_auth_data response_key;
    read_recovery_key_table(response_key);
    std::memcpy(response_key.get_data(), &challenge, sizeof challenge);
    cipher_.crypt(1, 0, response_key, payload.data(), static_cast<std::uint32_t>(payload.size()));

    // Five bits go into a character, so 17 bytes need 28; 17 * 8 / 5 + 2 gives room for 29.
    std::string data(payload.size() * 8 / 5 + 2, '\0');
    const std::size_t count = code_encode(payload, data).value_or(0);
    data.resize(count);
    std::vector<std::u16string> lines;
    for (std::size_t at = 0; at < count; at += VXUI_RESPONSE_LINE_DATA) {
        const std::string_view part = std::string_view(data).substr(at, VXUI_RESPONSE_LINE_DATA);
        // With 15 characters a line, 28 make a line of 15 and a last one of 13; 30 make two full
        // lines and no empty third.
        lines.push_back(line(part, at + VXUI_RESPONSE_LINE_DATA >= count));
    }
    return lines;
}

std::u16string RecoveryResponder::line(std::string_view data, bool last) {
    // Bit 9 marks a line that others follow: checksum 0x0A5 stays 0x0A5 on the last line and
    // becomes 0x2A5 before it.
    const unsigned value = (line_checksum(data, data.size()) & 0x1FFu) | (last ? 0u : 0x200u);
    const std::uint8_t check_bytes[2] = {static_cast<std::uint8_t>(value),
                                         static_cast<std::uint8_t>(value >> 8)};
    char check[5];
    code_encode(check_bytes, check);
    std::string chars(data);
    chars += check[0];
    chars += check[1];
    std::u16string text;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // A full line has 15 + 2 characters, grouped 4-4-4-4-1.
        if (i > 0 && i % 4 == 0) text += u'-';
        text += static_cast<char16_t>(chars[i]);
    }
    return text;
}

std::u16string RecoveryResponder::join(const std::vector<std::u16string>& lines) {
    std::u16string text;
    for (const std::u16string& l : lines) text += l + u"\r\n";
    return text;
}
