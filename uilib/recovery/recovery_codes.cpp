// The recovery code alphabet, its encoding and checksum, and the challenge
// and response built on them.

#include "recovery/recovery_codes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "recovery/recovery_key_table.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/auth_data.h"
#include "vxlx/secure.h"

namespace {

// Value order: the digits, then the letters without i, l, o and z, which
// read too much like 1, 1, 0 and 2.
constexpr char alphabet[] = "0123456789abcdefghjkmnpqrstuvwxy";
// 32 characters and the terminator: each character stands for exactly five bits.
static_assert(sizeof alphabet == 33);

constexpr std::uint32_t crypt_encrypt = 1;
constexpr std::uint32_t crypt_decrypt = 0;

// Changes only A to Z; any other character, ASCII or not, passes through as it is.
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// Wipes the bytes it holds when it goes.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    ~WipedBytes() { vxlx::secure_zero(bytes.data(), bytes.size()); }
};

// The alphabet characters of a whole response: 16 lines of 17, and a
// terminator.
constexpr std::size_t response_chars_max = VXUI_RESPONSE_MAX_LINES * VXUI_RESPONSE_LINE_CHARS;
// The data characters of 16 lines decode to 150 bytes, a partial one after.
constexpr std::size_t response_bytes_max = VXUI_RESPONSE_MAX_LINES * VXUI_RESPONSE_LINE_DATA * 5 / 8 + 1;

// Step 2 of the response: every line's 15 data characters, the two check
// characters after each 15 skipped, the final two never copied. `n` >= 2.
std::size_t copy_data_chars(const char* chars, std::size_t n, char* data) {
    // With 34 characters, two full lines, it copies 0 to 14, skips 15 and 16, copies 17 to 31 and
    // stops at 32. Below 2, the unsigned `n - 2` would wrap round and the loop would run past the
    // input.
    std::size_t copied = 0;
    for (std::size_t position = 0; position < n - 2;) {
        data[copied++] = chars[position++];
        if (copied % VXUI_RESPONSE_LINE_DATA == 0) position += 2;
    }
    data[copied] = '\0';
    return copied;
}

}  // namespace

int is_code_char(char16_t c) { return code_char_value(c) >= 0 ? 1 : 0; }

// The character's place in the alphabet, in either case: "K" and "k" both give 19. Returns -1 for
// anything else.
int code_char_value(char16_t c) {
    const char16_t lower = ascii_lower(c);
    // strchr also finds the terminator, so 0 would otherwise yield the value 32. Characters from
    // 0x80 up must go before the cast to char, which could turn them into a valid one.
    if (lower == 0 || lower >= 0x80) return -1;
    const char* at = std::strchr(alphabet, static_cast<char>(lower));
    return at ? static_cast<int>(at - alphabet) : -1;
}

char16_t code_char_upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// Rotates the sum right by one bit before adding each byte, which makes the order count: the bytes
// 1, 2 give 0x8002 but 2, 1 give 2. The sum wraps at 16 bits, and no bytes give 0.
std::uint16_t code_checksum(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (const std::uint8_t b : bytes) {
        sum = static_cast<std::uint16_t>((sum >> 1) | (sum << 15));
        sum = static_cast<std::uint16_t>(sum + b);
    }
    return sum;
}

// Takes the bits in groups of five, lowest bit of the first byte first. The byte 0x41 gives the
// values 1 and 2, so "12". A last incomplete group is filled up with zero bits, and the buffer
// needs room for the terminator too.
std::optional<std::size_t> code_encode(std::span<const std::uint8_t> bytes, std::span<char> text) {
    const std::size_t bits = bytes.size() * 8;
    const std::size_t count = (bits + 4) / 5;
    if (text.size() < count + 1) return std::nullopt;
    for (std::size_t group = 0; group < count; ++group) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const std::size_t bit = group * 5 + k;
            if (bit < bits && (bytes[bit / 8] >> (bit % 8) & 1)) value |= 1u << k;
        }
        text[group] = static_cast<char>(code_char_upper(static_cast<char16_t>(alphabet[value])));
    }
    text[count] = '\0';
    return count;
}

// The reverse of code_encode: "12" gives 0x41. The count returned covers whole bytes only, yet
// leftover bits are still written to the byte after them, so the buffer must hold that one as
// well. check_response_line depends on this.
std::optional<std::size_t> code_decode(std::string_view text, std::span<std::uint8_t> bytes) {
    const std::size_t bits = text.size() * 5;
    if (bytes.size() < (bits + 7) / 8) return std::nullopt;
    // Checked in full before anything is written, so a failed call leaves `bytes` untouched.
    for (const char c : text)
        if (code_char_value(static_cast<unsigned char>(c)) < 0) return std::nullopt;
    // The loop below only sets bits, so old contents have to be cleared first.
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>((bits + 7) / 8), 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = code_char_value(static_cast<unsigned char>(text[i]));
        for (std::size_t k = 0; k < 5; ++k) {
            const std::size_t bit = i * 5 + k;
            if (value >> k & 1) bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | 1u << (bit % 8));
        }
    }
    return bits / 8;
}

// Returns how many code characters there were, not how many fitted. A result of text.size() or
// more therefore tells the caller that the copy was cut.
std::size_t filter_code_chars(std::u16string_view wide, std::span<char> text) {
    std::size_t found = 0;
    for (const char16_t c : wide) {
        if (!is_code_char(c)) continue;
        if (found + 1 < text.size()) text[found] = static_cast<char>(c);
        ++found;
    }
    if (!text.empty()) text[std::min(found, text.size() - 1)] = '\0';
    return found;
}

std::uint16_t line_checksum(std::string_view text, std::size_t n) {
    // Capped by both the text and the local buffer.
    n = std::min<std::size_t>({n, text.size(), VXUI_RESPONSE_LINE_MAX});
    std::array<std::uint8_t, VXUI_RESPONSE_LINE_MAX> lower{};
    // Folded to lower case so that a line gives the same sum however it was typed.
    for (std::size_t i = 0; i < n; ++i)
        lower[i] = static_cast<std::uint8_t>(ascii_lower(static_cast<unsigned char>(text[i])));
    return code_checksum(std::span(lower.data(), n));
}

int check_response_line(std::u16string_view line, int* last_line) {
    if (line.size() > VXUI_RESPONSE_LINE_MAX) return 0;
    char kept[VXUI_RESPONSE_LINE_MAX + 1];
    const std::size_t n = filter_code_chars(line, kept);
    // Also keeps the `n - 2` below from wrapping.
    if (n < 2) return 0;
    std::uint8_t check[2];
    code_decode(std::string_view(kept + n - 2, 2), check);
    // Two characters carry ten bits: the low nine are compared with the checksum of the characters
    // before them, and the tenth tells whether this is the last line. `last_line` is written only
    // when the line is valid.
    const unsigned value = check[0] | (check[1] & 0x03u) << 8;
    if ((value & 0x1FF) != (line_checksum(std::string_view(kept, n), n - 2) & 0x1FF)) return 0;
    if (last_line) *last_line = value & 0x200 ? 0 : 1;
    return 1;
}

void make_challenge_code(VXUI_recovery_cipher& cipher, std::uint32_t recovery_type,
                         std::uint32_t key_bits, std::uint32_t id, VXUI_recovery_challenge& record,
                         std::span<char16_t, VXUI_CHALLENGE_TEXT_CHARS> text) {
    std::memset(&record, 0, sizeof record);
    std::fill(text.begin(), text.end(), u'\0');
    cipher.random(sizeof record.random, record.random);
    record.id = id;
    // Holds the key length in units of 64 bits, limited to five bits: 256 becomes 4.
    record.flags = static_cast<std::uint8_t>((key_bits >> 6) & 0x1F);
    if (recovery_type == 1) record.flags |= VXUI_CHALLENGE_USER;
    if (cipher.get_flags() & 1) record.flags |= VXUI_CHALLENGE_CIPHER_FLAG;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    // The sum runs over the whole record while `check` is still zero from the memset, so
    // recomputing it needs that field zeroed first.
    record.check = static_cast<std::uint8_t>(code_checksum(std::span(bytes, sizeof record)));

    VXLX_auth_data key;
    read_recovery_key_table(key);
    // Encrypted in place just for the encoding and decrypted again afterwards: the caller gets the
    // record back in the clear, as decode_response needs it for its key.
    cipher.crypt(crypt_encrypt, 0, key, bytes, sizeof record);
    // Sixteen characters carry 80 bits, a ten-byte record, plus the terminator.
    char encoded[17];
    code_encode(std::span<const std::uint8_t>(bytes, sizeof record), encoded);
    cipher.crypt(crypt_decrypt, 0, key, bytes, sizeof record);

    std::size_t out = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Three spaces split the code into groups of four, 19 characters in all.
        if (i > 0 && i % 4 == 0) text[out++] = u' ';
        text[out++] = static_cast<char16_t>(encoded[i]);
    }
}

std::uint8_t decode_response(VXUI_recovery_cipher& cipher, std::u16string_view response,
                             const VXUI_recovery_challenge& record, VXLX_auth_data& receiver,
                             std::uint32_t& extra) {
    char chars[response_chars_max + 1];
    const std::size_t n = filter_code_chars(response, chars);
    // Must come before the copy: copy_data_chars needs at least two characters, and a larger count
    // means the filter had to drop some.
    if (n < 2 || n > response_chars_max) return 0;
    char data[response_chars_max + 1];
    const std::size_t data_count = copy_data_chars(chars, n, data);
    WipedBytes<response_bytes_max> payload;
    const std::size_t m = code_decode(std::string_view(data, data_count), payload.bytes).value_or(0);
    if (m < 1) return 0;

    VXLX_auth_data key;
    read_recovery_key_table(key);
    // Overlays the start of the key with the challenge record, so the same record must be passed
    // that the challenge was made with.
    std::memcpy(key.get_data(), &record, sizeof record);
    cipher.crypt(crypt_decrypt, 0, key, payload.bytes.data(), static_cast<std::uint32_t>(m));

    const std::uint8_t type = payload.bytes[0];
    // The first byte is the type and the rest is material, except that type 3 ends in four
    // little-endian bytes for `extra`. With m = 37, type 3 leaves 36 - 4 = 32 bytes of material.
    std::size_t material = m - 1;
    std::uint32_t extra_value = 0;
    if (type == 3) {
        // One type byte and four of `extra` are the least a type 3 can have; returning here leaves
        // `receiver` and `extra` as they were.
        if (m < 5) return 0;
        extra_value = vxproto::le_load<std::uint32_t>(payload.bytes.data() + m - 4);
        material -= 4;
    }
    receiver.set_data(payload.bytes.data() + 1, static_cast<std::uint32_t>(material));
    if (type == 3) extra = extra_value;
    return type;
}
