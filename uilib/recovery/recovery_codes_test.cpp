// The recovery codes: the alphabet and its encoding, the line check, the
// challenge and the response against the administrator's side, and the
// key table setting.

#include "recovery/recovery_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/recovery_key_table.h"
#include "support/call_outcome.h"
#include "support/temp_machine.h"
#include "fake_recovery_cipher.h"
#include "recovery_responder.h"
#include "vxlx/auth_data.h"
#include "win32/registry.h"

namespace {

// Every test runs on a machine of its own, so the key table setting is
// absent unless the test stores it.
class RecoveryCodes : public ::testing::Test {
protected:
    TempMachine machine_;
};

// Repeatable test bytes: each is 37 above the one before, modulo 256, so pattern(3) gives 1, 38
// and 75. As 37 is odd, no value recurs within 256 bytes, and swapped or shifted bytes show up in
// a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
    return bytes;
}

// By default this asks for a 256-bit key and a recovery type other than 1, the user recovery. The
// string is built up to the terminator in the array, so its size also shows where
// make_challenge_code ended the text.
std::u16string challenge_text(VXUI_recovery_cipher& cipher, VXUI_recovery_challenge& record,
                              std::uint32_t type = 0, std::uint32_t bits = 256,
                              std::uint32_t id = 0x11223344) {
    char16_t text[VXUI_CHALLENGE_TEXT_CHARS];
    make_challenge_code(cipher, type, bits, id, record, text);
    return std::u16string(text);
}

// The table has to be stored before the first code that reads it, while the test's TempMachine is
// alive. A failed ASSERT leaves only this helper, so the calling test would carry on without the
// setting.
void store_key_table(const std::vector<std::uint8_t>& table) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_DEFAULT_PASSWORD_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegSetValueExW(key, VXUI_RECOVERY_KEY_TABLE_VALUE, 0, REG_BINARY, table.data(),
                   static_cast<DWORD>(table.size()));
    RegCloseKey(key);
}

}  // namespace

TEST_F(RecoveryCodes, AlphabetAndChecksum) {
    // Ten digits and 22 letters make the 32 values; i, l, o and z are the letters left out.
    const std::u16string members = u"0123456789abcdefghjkmnpqrstuvwxyABCDEFGHJKMNPQRSTUVWXY";
    for (const char16_t c : members) EXPECT_EQ(is_code_char(c), 1) << char(c);
    // Look-alikes, separators, and characters whose Unicode lower case is
    // a member (Kelvin sign, dotted I) stay outside.
    for (const char16_t c : std::u16string_view(u"iloIZOz -_.\u212A\u0130\u00E9\uFF21"))
        EXPECT_EQ(is_code_char(c), 0) << int(c);
    // With i left out, j comes right after h (17) and gets 18; y closes the alphabet at 31, the
    // largest value five bits hold.
    EXPECT_EQ(code_char_value(u'y'), 31);
    EXPECT_EQ(code_char_value(u'J'), 18);
    EXPECT_EQ(code_char_upper(u'k'), u'K');
    EXPECT_EQ(code_char_upper(u'7'), u'7');

    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // Traced: 'a' gives 0x0061; rotated right that is 0x8030, plus 'b' (0x62) 0x8092; rotated
    // again 0x4049, plus 'c' (0x63) 0x40AC.
    EXPECT_EQ(code_checksum(abc), 0x40AC);
    EXPECT_EQ(line_checksum("ABCdef", 3), 0x40AC);  // lower-cased, first n only
}

TEST_F(RecoveryCodes, EncodeAndDecode) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // Bits are taken from the low end. 0xFF gives 31 ('Y') and then the three bits left over, 7.
    // In the five-byte case the only set bit is bit 39, the top bit of the eighth group, hence 16
    // ('G') in the last place. A null text means that only the length and the round trip are
    // checked.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"one byte: partial second group", {0xFF}, "Y7"},
        {"one bit", {0x01}, "10"},
        {"five bytes: whole groups", {0x00, 0x00, 0x00, 0x00, 0x80}, "0000000G"},
        {"ten bytes: sixteen characters", pattern(10), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[24];
        const auto count = code_encode(c.bytes, text);
        ASSERT_TRUE(count);
        // The sum rounds up to whole characters: 0, 1, 5 and 10 bytes give 0, 2, 8 and 16.
        EXPECT_EQ(*count, (c.bytes.size() * 8 + 4) / 5);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
        std::string lower(text);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
        std::uint8_t back[16] = {};
        // Decoding the lower-case form must give back the original count: two characters carry 10
        // bits, which is one whole byte, and the two padding bits land uncounted in the next one.
        EXPECT_EQ(code_decode(lower, back), c.bytes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(back, back + c.bytes.size()), c.bytes);
    }

    // The trailing partial byte is written, not counted.
    std::uint8_t bytes[2] = {};
    // Ten one bits fill the first byte and leave two for the second, which becomes 0x03.
    EXPECT_EQ(code_decode("YY", bytes), 1u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x03);

    // Refused, nothing written: no room for the partial byte, a character
    // outside the alphabet, no room for the terminator.
    std::uint8_t one[1] = {0x5A};
    EXPECT_FALSE(code_decode("YY", one));
    EXPECT_EQ(one[0], 0x5A);
    std::uint8_t two[2] = {};
    EXPECT_FALSE(code_decode("Y-", two));
    char short_text[2] = {'x', 'x'};
    // One byte needs two characters and a terminator, one more than this buffer has.
    EXPECT_FALSE(code_encode(pattern(1), short_text));
    EXPECT_EQ(short_text[0], 'x');

    // Filtering keeps what fits and tells how many there were.
    char kept[4];
    EXPECT_EQ(filter_code_chars(u"a-b c\u00E9dI", kept), 4u);
    EXPECT_STREQ(kept, "abc");
}

TEST_F(RecoveryCodes, ResponseLines) {
    // Fifteen data characters, a full line; the second argument marks it as the last one.
    const std::u16string valid = RecoveryResponder::line("0123456789abcde", true);
    const std::u16string more = RecoveryResponder::line("0123456789abcde", false);
    std::u16string wrong = valid;
    wrong[0] = u'1';
    std::u16string kelvin = valid;
    kelvin[kelvin.find(u'a') + 1] = u'\u212A';  // stands where a 'b' stood: dropped, not 'k'
    struct Case {
        const char* name;
        std::u16string line;
        int valid, last;
    };
    // The two-character lines have no data, so their checksum is 0 and the line is all check
    // value, low five bits first. "00" is 0: a match, last line. "0G" is 16 * 32 = 512, bit 9
    // alone, which says that more lines follow and is not part of the comparison. "10" is 1 and
    // fails. The two padded cases show that the 64-character limit counts separators too, even
    // when the alphabet characters are right.
    const Case cases[] = {
        {"last line", valid, 1, 1},
        {"more lines follow", more, 1, 0},
        {"wrong check", wrong, 0, -1},
        {"separators and look-alikes ignored", u" I" + valid.substr(0, 6) + u"-LO Z" + valid.substr(6), 1, 1},
        {"lower case", [&] { std::u16string l = valid; for (auto& c : l) c = c < 0x80 ? char16_t(std::tolower(c)) : c; return l; }(), 1, 1},
        {"non-ASCII look-alike", kelvin, 0, -1},
        {"two characters, check 0", u"00", 1, 1},
        {"two characters, bit 9 only", u"0G", 1, 0},
        {"two characters, check 1", u"10", 0, -1},
        {"one character", u"0", 0, -1},
        {"blank", u"   ", 0, -1},
        {"64 characters", valid + std::u16string(64 - valid.size(), u' '), 1, 1},
        {"65 characters, 17 of the alphabet", valid + std::u16string(65 - valid.size(), u' '), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither flag value is -1, so an untouched output can be told from a written 0 or 1.
        int last = -1;
        EXPECT_EQ(check_response_line(c.line, &last), c.valid);
        EXPECT_EQ(last, c.last);  // untouched when invalid
    }
}

TEST_F(RecoveryCodes, ChallengeRecordAndText) {
    FakeRecoveryCipher cipher(7);
    VXUI_recovery_challenge record{};
    const std::u16string text = challenge_text(cipher, record, 0, 256, 0xA1B2C3D4);
    // Ten bytes are 80 bits, exactly 16 characters with no padding; three blanks between the
    // groups make 19.
    ASSERT_EQ(text.size(), 19u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool upper_code = is_code_char(text[i]) && text[i] == code_char_upper(text[i]);
        // Blanks stand at 4, 9 and 14; every other place must hold an alphabet character already
        // in upper case.
        EXPECT_EQ(i % 5 == 4 ? text[i] == u' ' : upper_code, true) << i;
    }

    // The record is in clear: the seeded random value, the id, the flags
    // and a check byte over all ten bytes.
    FakeRecoveryCipher same_seed(7);
    std::uint8_t random[4];
    // This relies on equal seeds giving equal draws, and on the challenge taking its random bytes
    // in the cipher's first draw.
    same_seed.random(4, random);
    EXPECT_EQ(0, std::memcmp(record.random, random, 4));
    EXPECT_EQ(record.id, 0xA1B2C3D4u);
    // 256 / 64 = 4, with neither the user bit nor the cipher bit set.
    EXPECT_EQ(record.flags, 4);
    // The checksum was taken while the check byte was 0, so it is cleared in a copy before the sum
    // is repeated.
    VXUI_recovery_challenge zero_check = record;
    zero_check.check = 0;
    EXPECT_EQ(record.check, code_checksum(std::span(reinterpret_cast<const std::uint8_t*>(&zero_check), 10)) & 0xFF);

    // Typed back in lower case, the text decodes to the record encrypted
    // under the shipped table, which the administrator's side reads back.
    std::u16string typed;
    for (const char16_t c : text) typed += c < 0x80 ? char16_t(std::tolower(c)) : c;
    char chars[20];
    // The three blanks are dropped, and the 16 characters left decode to ten bytes with no partial
    // byte.
    ASSERT_EQ(filter_code_chars(typed, chars), 16u);
    std::uint8_t decoded[10];
    ASSERT_EQ(code_decode(chars, decoded), 10u);
    // Encrypting a copy keeps the record in clear for the last comparison, where the
    // administrator's side has to recover it from the typed text.
    VXUI_recovery_challenge encrypted = record;
    VXLX_auth_data table;
    read_recovery_key_table(table);
    cipher.crypt(1, 0, table, reinterpret_cast<std::uint8_t*>(&encrypted), 10);
    EXPECT_EQ(0, std::memcmp(decoded, &encrypted, 10));
    RecoveryResponder responder(cipher);
    const VXUI_recovery_challenge read = responder.read_challenge(typed);
    EXPECT_EQ(0, std::memcmp(&read, &record, 10));
}

TEST_F(RecoveryCodes, ChallengeFlags) {
    struct Case {
        const char* name;
        std::uint32_t type, bits, cipher_flags;
        std::uint8_t flags;
    };
    // The low five bits hold the key bits / 64 modulo 32: 256 gives 4, 1024 gives 16, and 2048
    // gives 32, which wraps to 0. Type 1 adds 0x80, type 2 does not. Bit 0 of the cipher flags
    // adds 0x40; bit 1 has no effect, so 3 gives 0x44 and 2 gives 4.
    const Case cases[] = {
        {"256 bits", 0, 256, 0, 4},
        {"2048 bits wrap to 0", 0, 2048, 0, 0},
        {"1024 bits", 0, 1024, 0, 16},
        {"user recovery", 1, 256, 0, 0x84},
        {"other recovery type", 2, 256, 0, 4},
        {"cipher flag bit 0", 0, 256, 3, 0x44},
        {"cipher flag bit 1 only", 0, 256, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecoveryCipher cipher(1, c.cipher_flags);
        VXUI_recovery_challenge record{};
        challenge_text(cipher, record, c.type, c.bits);
        EXPECT_EQ(record.flags, c.flags);
    }
}

TEST_F(RecoveryCodes, ResponseCarriesTheKeyMaterial) {
    FakeRecoveryCipher cipher(3);
    VXUI_recovery_challenge record{};
    challenge_text(cipher, record);
    RecoveryResponder responder(cipher);
    struct Case {
        std::uint8_t type;
        std::size_t key_bytes, lines;
    };
    // The payload is a type byte followed by the key, and a line carries 15 characters of it.
    // Eight key bytes make 9 bytes or 72 bits, which just fit in 15 characters; nine make 80 bits
    // or 16 characters and open a second line. At 128 key bytes, 129 bytes need 207 characters, so
    // 14 lines.
    const Case cases[] = {{1, 1, 1}, {2, 8, 1}, {1, 9, 2}, {2, 32, 4}, {1, 64, 7}, {2, 128, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << c.key_bytes << " bytes");
        const auto key = pattern(c.key_bytes, c.type);
        const auto lines = responder.respond(record, c.type, key);
        EXPECT_EQ(lines.size(), c.lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            int last = -1;
            EXPECT_EQ(check_response_line(lines[i], &last), 1);
            EXPECT_EQ(last, i + 1 == lines.size());
        }
        VXLX_auth_data receiver;
        // Types 1 and 2 carry no extra value, so this filler has to survive the call.
        std::uint32_t extra = 0xEEEEEEEE;
        EXPECT_EQ(decode_response(cipher, RecoveryResponder::join(lines), record, receiver, extra), c.type);
        ASSERT_EQ(receiver.get_length(), c.key_bytes);
        EXPECT_EQ(0, std::memcmp(receiver.get_data(), key.data(), key.size()));
        EXPECT_EQ(extra, 0xEEEEEEEEu);
    }

    // Type 3: a 9-byte payload is 4 key bytes and the extra value.
    const auto key = pattern(4);
    VXLX_auth_data receiver;
    std::uint32_t extra = 0;
    EXPECT_EQ(decode_response(cipher, RecoveryResponder::join(responder.respond(record, 3, key, 0x01020304)),
                              record, receiver, extra),
              3);
    ASSERT_EQ(receiver.get_length(), 4u);
    EXPECT_EQ(0, std::memcmp(receiver.get_data(), key.data(), 4));
    EXPECT_EQ(extra, 0x01020304u);

    // Answered for another challenge, the response decrypts to other bytes.
    VXUI_recovery_challenge other = record;
    // The response key contains the clear challenge, so a single changed bit there is enough to
    // change the key.
    other.random[0] ^= 1;
    const auto lines = responder.respond(other, 1, pattern(16));
    VXLX_auth_data wrong;
    // The return value is not checked, because under the wrong key the type byte can come out as
    // anything.
    decode_response(cipher, RecoveryResponder::join(lines), record, wrong, extra);
    // The length is tested first, so memcmp reads 16 bytes only when the receiver holds that many.
    EXPECT_FALSE(wrong.get_length() == 16 && std::memcmp(wrong.get_data(), pattern(16).data(), 16) == 0);
}

TEST_F(RecoveryCodes, ResponsesWithoutPayloadChangeNothing) {
    FakeRecoveryCipher cipher(5);
    VXUI_recovery_challenge record{};
    challenge_text(cipher, record);
    RecoveryResponder responder(cipher);
    struct Case {
        const char* name;
        std::u16string response;
    };
    // Two of a line's characters are its check, so "000" leaves one data character, five bits and
    // no whole byte. Sixteen full lines hold 16 * 17 = 272 characters; the last case has one more.
    std::vector<Case> cases = {
        {"no characters", u""},
        {"separators only", u" - - "},
        {"one character", u"5"},
        {"no whole byte", u"000"},
        {"over 16 lines of characters", std::u16string(16 * 17 + 1, u'0')},
    };
    // Here m is the payload size, the type byte and m - 1 key bytes; from 5 bytes on there would
    // be room for the type and the four-byte extra value.
    for (std::size_t m = 1; m <= 4; ++m)  // type 3 too short for its extra value
        cases.push_back({"type 3 payload", RecoveryResponder::join(responder.respond(record, 3, pattern(m - 1)))});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.response.size());
        VXLX_auth_data receiver;
        // Known contents show whether a rejected response cleared or replaced the receiver's data.
        receiver.set_data("keep", 4);
        std::uint32_t extra = 0xEEEEEEEE;
        EXPECT_EQ(decode_response(cipher, c.response, record, receiver, extra), 0);
        EXPECT_EQ(receiver.get_length(), 4u);
        EXPECT_EQ(0, std::memcmp(receiver.get_data(), "keep", 4));
        EXPECT_EQ(extra, 0xEEEEEEEEu);
    }

    // Key material above 128 bytes: the receiver's refusal reaches the caller.
    VXLX_auth_data receiver;
    receiver.set_data("keep", 4);
    std::uint32_t extra = 0xEEEEEEEE;
    // The payload is 1 + 129 + 4 = 134 bytes, or 215 characters on 15 lines. That is within the
    // 16-line limit, so it is the receiver's length check that stops it and not the count of
    // characters.
    const std::u16string response = RecoveryResponder::join(responder.respond(record, 3, pattern(129), 9));
    EXPECT_EQ(thrown([&] { return decode_response(cipher, response, record, receiver, extra); }),
              VXLX_ERROR_AUTH_DATA_LENGTH);
    EXPECT_EQ(receiver.get_length(), 4u);
    EXPECT_EQ(extra, 0xEEEEEEEEu);
}

TEST_F(RecoveryCodes, KeyTableSetting) {
    // Makes a challenge under the given table, or under none, and has it answered, then returns
    // the challenge text. The cipher seed is the same in each call, so two texts differ only if
    // the tables in use differ.
    const auto text_under = [](const std::vector<std::uint8_t>* table) {
        // A machine for each call keeps a table stored by one call out of the next.
        TempMachine machine;
        if (table) store_key_table(*table);
        FakeRecoveryCipher cipher(9);
        VXUI_recovery_challenge record{};
        std::u16string text = challenge_text(cipher, record);
        // The administrator's side answers under the same table.
        RecoveryResponder responder(cipher);
        VXLX_auth_data receiver;
        std::uint32_t extra = 0;
        EXPECT_EQ(decode_response(cipher, RecoveryResponder::join(responder.respond(
                                      responder.read_challenge(text), 1, pattern(16))),
                                  record, receiver, extra),
                  1);
        EXPECT_EQ(receiver.get_length(), 16u);
        return text;
    };
    const std::u16string shipped = text_under(nullptr);
    // One byte under and one byte over the required 128: both must be passed over in favour of the
    // shipped table, which shows as the same text as with no setting.
    const auto own = pattern(128, 0x55), short_table = pattern(127, 0x55), long_table = pattern(129, 0x55);
    EXPECT_NE(text_under(&own), shipped);
    EXPECT_EQ(text_under(&short_table), shipped);
    EXPECT_EQ(text_under(&long_table), shipped);
}
