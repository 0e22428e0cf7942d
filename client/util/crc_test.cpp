// CRC-32 of texts (over their UTF-16LE bytes) and of bytes fed in pieces.

#include "util/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Known checksums pin the text and byte forms, and a long text is then compared with the same
// bytes fed directly.
TEST(Crc, PinnedValues) {
    EXPECT_EQ(crc32_text(u"abc"), 0xAD957AB0u);  // bytes 61 00 62 00 63 00
    EXPECT_EQ(crc32_text(u""), 0u);
    EXPECT_EQ(crc32_text(nullptr), 0u);
    EXPECT_EQ(crc32_bytes("123456789", 9), 0xCBF43926u);
}

TEST(Crc, PiecesChainAndLongTextsMatchTheirBytes) {
    EXPECT_EQ(crc32_bytes("6789", 4, crc32_bytes("12345", 5)), 0xCBF43926u);

    std::u16string text;
    std::vector<unsigned char> bytes;
    // The low byte runs from 1 to 251, so no character is zero and ends the text early. The 2000
    // bytes fill the 256-byte staging block seven times and leave 208 for the last call.
    for (int i = 0; i < 1000; ++i) {
        const char16_t c = static_cast<char16_t>(0x0100 * (i % 7) + i % 251 + 1);
        text += c;
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    EXPECT_EQ(crc32_text(text.c_str()), crc32_bytes(bytes.data(), bytes.size()));
}

}  // namespace
