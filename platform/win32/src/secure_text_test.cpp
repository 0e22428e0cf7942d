// The UTF-8 written into wiping text: it converts as the platform's own
// conversion does, and a text that grows while it is written leaves no part
// of itself in a block freed unwiped.

#include "vxlx/secure_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/secret_residue.h"
#include "win32/text.h"

TEST(SecureText, Utf8OfConvertsAsTheTextHelpers) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"<x/>", "<x/>"},
        {"two bytes", u"\u00E9", "\xC3\xA9"},
        {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high half", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {"lone high half at the end", u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xEF\xBF\xBD"},
        {"lone low half between", u"a" + std::u16string(1, char16_t(0xDC00)) + u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {"halves in wrong order", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string_view(vxlx::utf8_of(c.text)), c.utf8);
        EXPECT_EQ(win32::utf16_to_utf8(c.text), c.utf8);
        vxlx::SecureString appended = "<";
        vxlx::append_utf8(appended, c.text);
        EXPECT_EQ(std::string_view(appended), "<" + c.utf8);
    }
}

// Text outside ASCII after the password makes the UTF-8 longer than the
// text: written into a string that grows as it goes, the part before it would
// be left behind. A short password's characters sit in a heap block, never in
// the string object, which no allocator wipes.
TEST(SecureText, secrets_growth_leaves_no_part_of_the_text_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::u16string password = u"Hunter2Zq8vxR7w";
    const std::u16string text = u"<Password>" + password + u"</Password>\u00fc\u20ac\U0001F600 after it";
    const std::string twice = win32::utf16_to_utf8(text + text);
    SecretResidue residue;
    residue.plant("password", password);
    {
        vxlx::SecureString document = vxlx::utf8_of(text);
        vxlx::append_utf8(document, text);  // grows: the first copy moves
        EXPECT_EQ(std::string_view(document), twice);
    }
    EXPECT_EQ(residue.hits(), 0u) << residue.report();

    const vxlx::SecureString short_text = vxlx::utf8_of(u"Zq8");
    const auto* object = reinterpret_cast<const char*>(&short_text);
    EXPECT_TRUE(short_text.data() < object || short_text.data() >= object + sizeof short_text);
}
