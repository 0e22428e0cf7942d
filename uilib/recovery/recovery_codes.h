#pragma once
// The recovery challenge and response codes: the 32-character code alphabet
// and its 5-bit encoding, the BSD checksum that guards each response line,
// the challenge a user reads out to an administrator and the response the
// administrator's tool answers with. No user interface here; the cipher and
// the key receiver come from the wizard's caller.
//
// Every output buffer comes with its capacity and nothing is written past
// it. Case folding is ASCII only: characters at or above 0x80 are outside
// the alphabet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vxui/recovery_cipher.h"

class VXLX_auth_data;

// The challenge record, kept in clear by the wizard; only its encrypted
// form is shown.
#pragma pack(push, 1)
struct VXUI_recovery_challenge {
    std::uint8_t random[4];  // from the cipher's random operation
    std::uint32_t id;        // machine id (machine recovery) or user id (user recovery)
    std::uint8_t flags;      // bits 0-4 key bits / 64 mod 32, bit 6 cipher flag, bit 7 user
    std::uint8_t check;      // low byte of the BSD checksum taken with this byte 0
};
#pragma pack(pop)
static_assert(sizeof(VXUI_recovery_challenge) == 10);
static_assert(offsetof(VXUI_recovery_challenge, id) == 4);
static_assert(offsetof(VXUI_recovery_challenge, flags) == 8);
static_assert(offsetof(VXUI_recovery_challenge, check) == 9);

inline constexpr std::uint8_t VXUI_CHALLENGE_USER = 0x80;
inline constexpr std::uint8_t VXUI_CHALLENGE_CIPHER_FLAG = 0x40;
// Four groups of four characters, three blanks, a terminator.
inline constexpr std::size_t VXUI_CHALLENGE_TEXT_CHARS = 20;
// A response line: 15 data characters and 2 check characters; a line of
// more than 64 characters (separators included) is refused.
inline constexpr std::size_t VXUI_RESPONSE_LINE_DATA = 15;
inline constexpr std::size_t VXUI_RESPONSE_LINE_CHARS = 17;
inline constexpr std::size_t VXUI_RESPONSE_LINE_MAX = 64;
inline constexpr std::size_t VXUI_RESPONSE_MAX_LINES = 16;

// 1 when the character belongs to the alphabet (either case), else 0.
int is_code_char(char16_t c);
// The value 0-31 of an alphabet character (either case); -1 for any other.
int code_char_value(char16_t c);
// 'a'-'z' in upper case, anything else unchanged.
char16_t code_char_upper(char16_t c);

// Rotate right by one, add the byte, keep 16 bits ("abc" gives 0x40AC).
std::uint16_t code_checksum(std::span<const std::uint8_t> bytes);

// Writes ceil(8 * n / 5) upper-case characters and a terminator; the bits
// run least significant first. Nullopt, nothing written, when `text` has
// no room for them; else the character count.
std::optional<std::size_t> code_encode(std::span<const std::uint8_t> bytes, std::span<char> text);

// The reverse: returns floor(5 * length / 8), the whole bytes; a trailing
// partial byte is written but not counted. Nullopt, nothing written, when a
// character is outside the alphabet or `bytes` has no room for every byte
// the text reaches.
std::optional<std::size_t> code_decode(std::string_view text, std::span<std::uint8_t> bytes);

// Copies the alphabet characters of `wide`, in order, as single-byte
// characters and terminates them, as many as fit before the terminator.
// Returns how many the text holds: a result of `text.size()` or more means
// they did not all fit.
std::size_t filter_code_chars(std::u16string_view wide, std::span<char> text);

// BSD checksum of the first n characters, lower-cased; n is cut to the
// text's length and to 64.
std::uint16_t line_checksum(std::string_view text, std::size_t n);

// 1 when the line's check characters match its data characters; the
// last-line flag is written only then (1 on the last line, else 0).
int check_response_line(std::u16string_view line, int* last_line);

// Makes a new challenge: `record` is left in clear and `text` holds its
// encrypted form as four groups of four characters. The recovery type 1
// is a user recovery. Errors of the cipher are thrown.
void make_challenge_code(VXUI_recovery_cipher& cipher, std::uint32_t recovery_type,
                         std::uint32_t key_bits, std::uint32_t id, VXUI_recovery_challenge& record,
                         std::span<char16_t, VXUI_CHALLENGE_TEXT_CHARS> text);

// Decodes the response (all lines, any separators) under the challenge and
// hands the key material to `receiver`; returns the response type, and for
// type 3 stores the extra value. Returns 0 with the receiver and `extra`
// untouched when the response holds no payload (fewer than 2 characters,
// no whole byte, a type 3 payload under 5 bytes) or more characters than
// 16 lines carry. The receiver's refusal of key material over 128 bytes
// (0xE0100001) is thrown, the receiver and `extra` unchanged.
std::uint8_t decode_response(VXUI_recovery_cipher& cipher, std::u16string_view response,
                             const VXUI_recovery_challenge& record, VXLX_auth_data& receiver,
                             std::uint32_t& extra);
