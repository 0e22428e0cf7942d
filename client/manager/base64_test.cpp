// Base64: the standard vectors both ways, line breaks of long texts, the
// characters the decoder passes over, and the decoder's capacity.

#include "vxlx/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer has one byte more than the capacity the decoder is told, so out.data() points at real
// storage even for a capacity of 0. Cutting it to the returned count makes each comparison check
// the length and the bytes together.
Bytes decoded(std::u16string_view text, std::size_t capacity = 4096) {
    Bytes out(capacity + 1, 0xEE);
    out.resize(Base64::decode_base_64(text, out.data(), capacity));
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, StandardVectorsBothWays) {
    struct Case {
        const char* plain;
        const char16_t* text;
    };
    const Case cases[] = {
        {"", u""},          {"f", u"Zg=="},         {"fo", u"Zm8="},        {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="}, {"foobar", u"Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes plain = bytes_of(c.plain);
        EXPECT_EQ(Base64::encode_base_64(plain.data(), plain.size()), c.text);
        EXPECT_EQ(decoded(c.text), plain);
    }
}

TEST(Base64, LinesBreakBeforeAGroupOnceTheyHold256Characters) {
    Bytes data(1000);
    // 7 is odd, so any 256 bytes in a row are all different; a dropped or swapped group cannot
    // compare equal by chance.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);

    // 192 bytes are 64 groups of three, which give 64 * 4 = 256 characters: a line exactly full
    // gets no break after it.
    const std::u16string full = Base64::encode_base_64(data.data(), 192);
    EXPECT_EQ(full.size(), 256u);
    EXPECT_EQ(full.find(u'\r'), std::u16string::npos);

    // One group more: 256 characters, CR LF, then 4 characters make 262.
    const std::u16string over = Base64::encode_base_64(data.data(), 195);
    // Fatal on a mismatch, since substr(256, 2) below throws on a text shorter than 256.
    ASSERT_EQ(over.size(), 262u);
    EXPECT_EQ(over.substr(256, 2), u"\r\n");
    EXPECT_EQ(over.substr(0, 256), full);
    EXPECT_EQ(decoded(over), Bytes(data.begin(), data.begin() + 195));

    const std::u16string long_text = Base64::encode_base_64(data.data(), data.size());
    EXPECT_EQ(long_text.size(), 1336u + 5 * 2);  // 334 groups, a break after every 64
    EXPECT_EQ(decoded(long_text), data);
}

TEST(Base64, DecoderPassesOverJunkWithoutLosingItsPlace) {
    struct Case {
        const char* name;
        std::u16string text;
        const char* plain;
    };
    const Case cases[] = {
        {"CR LF and trailing spaces", u"Zm9v\r\nYmFy  \t", "foobar"},
        {"= inside the text", u"Zm9=vYmFy", "foobar"},
        {"punctuation and high bytes", u"Zm!9v\u00FFYm-Fy", "foobar"},
        {"a character counts by its low byte", u"Zm9v\u0159mFy", "foobar"},  // U+0159: 'Y'
        {"a group cut short", u"Zm9vYmE", "fooba"},
        {"a lone value", u"Z", ""},
        {"nothing usable", u"==== \r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "YmE" carries 18 bits, so two whole bytes still come out; a lone "Z" carries 6, too few
        // for one.
        EXPECT_EQ(decoded(c.text), bytes_of(c.plain));
    }
}

TEST(Base64, DecoderNeverWritesPastItsCapacity) {
    // 4 and 5 end inside the second group of three bytes, so the decoder must stop partway through
    // a group.
    for (std::size_t capacity : {0u, 1u, 4u, 5u}) {
        SCOPED_TRACE(capacity);
        // Four bytes beyond the capacity keep the filler 0xEE, which no character of "foobar"
        // equals, so a write past the end shows.
        Bytes out(capacity + 4, 0xEE);
        const std::size_t count = Base64::decode_base_64(u"Zm9vYmFy", out.data(), capacity);
        EXPECT_EQ(count, capacity);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), bytes_of(std::string("foobar").substr(0, capacity)));
        EXPECT_EQ(Bytes(out.begin() + count, out.end()), Bytes(4, 0xEE));
    }
}

}  // namespace
