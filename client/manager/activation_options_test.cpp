// The DOPT text: accepted records, refused texts that leave the record as
// it was, and the drive letters of the mask.

#include "vxlx/activation_options.h"

#include <gtest/gtest.h>

#include "support/recording_sink.h"
#include "vxlx/error.h"

namespace {

// Turns the outcome into a code the tests can compare: 0 when nothing is thrown, else the code of
// the VXLX_error.
std::uint32_t deserialize(CVxLxActivationOptionsSerialiser& options, const char16_t* text) {
    try {
        options.deserialize(text);
        return 0;
    } catch (const VXLX_error& e) {
        return e.code();
    }
}

bool traced(const RecordingSink& sink, const std::string& text) {
    for (const std::string& line : sink.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(ActivationOptions, TextsFillTheRecord) {
    struct Case {
        const char* name;
        std::u16string text;
        std::uint32_t mask;
        char16_t recovery;
        std::uint16_t keyboard;
        const char16_t* letters;
    };
    // 11 + 88 + 1 = 100 characters, the longest text accepted; the refused cases below use 101.
    const std::u16string hundred = u"EAAAAEMABwQ" + std::u16string(88, u'A') + u"A";
    // The first text decodes to 00 01 00 00 45 00 09 04: little-endian mask 0x100, then 0x0045
    // ('E') and 0x0409. Bit 8 of the mask is drive I. In the third text the decoder passes over
    // "=", line breaks and spaces, so a stray "=" does not end a group.
    const Case cases[] = {
        {"8 bytes", u"AAEAAEUACQQ=", 0x100, u'E', 0x0409, u"I"},
        {"9 bytes, the ninth ignored", u"EAAAAEMABwSZ", 0x10, u'C', 0x0407, u"E"},
        {"CR LF, spaces and a stray =", u"AAEA=AEUA\r\nCQQ=  ", 0x100, u'E', 0x0409, u"I"},
        {"100 characters", hundred, 0x10, u'C', 0x0407, u"E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVxLxActivationOptionsSerialiser options;
        ASSERT_EQ(deserialize(options, c.text.c_str()), 0u);
        EXPECT_EQ(options.options().drive_mask, c.mask);
        EXPECT_EQ(options.options().recovery_drive, c.recovery);
        EXPECT_EQ(options.get_keyboard_id(), c.keyboard);
        EXPECT_EQ(options.drive_letters(), c.letters);
    }
}

TEST(ActivationOptions, RefusedTextsLeaveTheRecordUnchanged) {
    struct Case {
        const char* name;
        std::u16string text;
        bool null;
        const char* size_line;  // null: refused before decoding
    };
    // Ten characters give 3 + 3 + 1 = 7 bytes, one short of the record. The 101-character text (12
    // + 89) starts with a valid record but fails on its length before decoding, so no size line is
    // traced.
    const Case cases[] = {
        {"3 bytes", u"AAAA", false, "Size mismatch. Expected 8, got 3"},
        {"7 bytes", u"AAEAAEUACQ", false, "Size mismatch. Expected 8, got 7"},
        {"101 characters", u"AAEAAEUACQQ=" + std::u16string(89, u' '), false, nullptr},
        {"null", u"", true, "Size mismatch. Expected 8, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVxLxActivationOptionsSerialiser options;
        // Loads known values first, so that an unchanged record can be told from a freshly
        // constructed one.
        ASSERT_EQ(deserialize(options, u"AAEAAEUACQQ="), 0u);
        RecordingSink sink;
        EXPECT_EQ(deserialize(options, c.null ? nullptr : c.text.c_str()), VXLX_ERROR_OPTIONS_SIZE);
        EXPECT_EQ(traced(sink, "Size mismatch"), c.size_line != nullptr);
        if (c.size_line) {
            EXPECT_TRUE(traced(sink, c.size_line));
        }
        EXPECT_EQ(options.options().drive_mask, 0x100u);
        EXPECT_EQ(options.options().recovery_drive, u'E');
        EXPECT_EQ(options.get_keyboard_id(), 0x0409);
    }
}

// All 32 bits are set and each gives one character, so the letters run on past Z through the six
// characters that follow it in code order.
TEST(ActivationOptions, DefaultsSelectEveryDrive) {
    const CVxLxActivationOptionsSerialiser options;
    EXPECT_EQ(options.options().drive_mask, 0xFFFFFFFFu);
    EXPECT_EQ(options.options().recovery_drive, 0);
    EXPECT_EQ(options.get_keyboard_id(), 0);
    EXPECT_EQ(options.drive_letters(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`");
}

}  // namespace
