// Text conversions, bounded copies and case-insensitive comparison,
// including malformed input.

#include "win32/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

using namespace win32;

TEST(Text, Utf8RoundTripKeepsSurrogatePairs) {
    // One character for each UTF-8 length from one to four bytes, ending at U+10FFFF, the highest
    // code point. Each surrogate pair must merge into a single four-byte sequence, not two
    // three-byte ones.
    const std::u16string text = u"a\u00E9\u20AC\U0001F600\U0010FFFFz";
    const std::string utf8 = utf16_to_utf8(text);
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFz");
    EXPECT_EQ(utf8_to_utf16(utf8), text);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // A cut sequence that was valid so far gives one U+FFFD for all its bytes: E2 82 is a good
    // start of a three-byte form, so the pair counts once. A byte that can't follow its lead ends
    // the sequence at once: 80 is not allowed after E0, so E0 80 AF gives three.
    const Case cases[] = {
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"overlong slash, one per invalid byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"sequence cut by the end", "x\xE2\x82", u"x\uFFFD"},
        {"sequence cut by ASCII", "\xF0\x9F\x98z", u"\uFFFDz"},
        {"bytes never valid", "\xF8\xFF\xFE", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    }
    // Lone and reversed surrogates in UTF-16 become U+FFFD in UTF-8.
    EXPECT_EQ(utf16_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16_to_utf8(u"x\xDC00"), "x\xEF\xBF\xBD");
    // A low surrogate can't open a pair and the high one has nothing after it, so each unit is
    // replaced on its own.
    EXPECT_EQ(utf16_to_utf8(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, AnsiIsLatin1AndFlagsLoss) {
    // Starts true so that the first check proves a lossless conversion writes false instead of
    // leaving the flag alone.
    bool lossy = true;
    EXPECT_EQ(utf16_to_ansi(u"caf\u00E9\u00FF", &lossy), "caf\xE9\xFF");
    EXPECT_FALSE(lossy);
    // Loss is counted per UTF-16 unit: the euro sign gives one question mark, the emoji's two
    // surrogates give two.
    EXPECT_EQ(utf16_to_ansi(u"\u20AC1\U0001F600", &lossy), "?1??");
    EXPECT_TRUE(lossy);
    EXPECT_EQ(ansi_to_utf16("\xE9\x80z"), u"\u00E9\u0080z");
}

TEST(Text, BoundedLengthAndCopy) {
    EXPECT_EQ(text_length(static_cast<const WCHAR*>(nullptr), 10), 0u);
    // The limit wins when no terminator is found within it.
    EXPECT_EQ(text_length(u"abcdef", 4), 4u);
    EXPECT_EQ(text_length("abc", 10), 3u);

    struct Case {
        const char* name;
        std::size_t capacity;
        const WCHAR* source;
        bool fits;
        std::u16string result;
    };
    const Case cases[] = {
        {"capacity 1: terminator only", 1, u"abc", false, u""},
        {"one short", 3, u"abc", false, u"ab"},
        {"exact fit", 4, u"abc", true, u"abc"},
        {"null source is empty", 4, nullptr, true, u""},
        {"cut between the halves of a pair", 3, u"a\U0001F600", false, u"a"},
        {"pair that fits", 4, u"a\U0001F600", true, u"a\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than the biggest capacity in the table, so the unit just past the capacity can be
        // read and must still hold the filler.
        WCHAR wide[8];
        std::fill(std::begin(wide), std::end(wide), u'#');
        EXPECT_EQ(copy_text(wide, c.capacity, c.source), c.fits);
        EXPECT_EQ(std::u16string(wide), c.result);
        EXPECT_EQ(wide[c.capacity], u'#');
    }
    // With capacity 0 there is no room even for a terminator, so nothing may be written.
    WCHAR untouched = u'#';
    EXPECT_FALSE(copy_text(&untouched, 0, u"a"));
    EXPECT_EQ(untouched, u'#');

    char narrow[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(copy_text(narrow, 3, "abc"));
    EXPECT_STREQ(narrow, "ab");
    // The view's length bounds the source, not a terminator: three characters and the terminator
    // fill all four bytes.
    EXPECT_TRUE(copy_text(narrow, 4, std::string_view("xyz123", 3)));
    EXPECT_STREQ(narrow, "xyz");
}

TEST(Text, CaseInsensitiveOrderingIgnoresProcessLocale) {
    // The process stays in the "C" locale, where towupper would leave
    // non-ASCII letters alone; names must still match.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(to_upper(u'a'), u'A');
    EXPECT_EQ(to_upper(u'\u00E9'), u'\u00C9');
    EXPECT_EQ(to_upper(u'\u0142'), u'\u0141');
    // Half of a surrogate pair has no case and must pass through unchanged.
    EXPECT_EQ(to_upper(u'\xD83D'), u'\xD83D');
    EXPECT_EQ(to_upper(u'1'), u'1');

    struct Case {
        const char* name;
        std::u16string a, b;
        int order;
    };
    // Order follows the upper-cased units: "_" is 0x5F and "a" counts as 0x41, so "_" comes later,
    // though it precedes a lower-case 0x61.
    const Case cases[] = {
        {"ASCII case", u"Vaultrix.INI", u"vaultrix.ini", 0},
        {"Latin-1 and Latin Extended", u"\u00E9T\u0142", u"\u00C9t\u0141", 0},
        {"ordinal, not alphabetical", u"a", u"B", -1},
        {"prefix first", u"ab", u"a", 1},
        {"sharp s is not SS", u"stra\u00DFe", u"STRASSE", 1},
        {"underscore sorts after upper-case letters", u"_", u"a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_ordinal_ignore_case(c.a, c.b), c.order);
        EXPECT_EQ(compare_ordinal_ignore_case(c.b, c.a), -c.order);
        EXPECT_EQ(equals_ignore_case(c.a, c.b), c.order == 0);
        // Names that compare equal must hash alike, or a hashed lookup would miss them; unequal
        // names carry no such demand.
        if (c.order == 0) {
            EXPECT_EQ(hash_ignore_case(c.a), hash_ignore_case(c.b));
        }
    }
    EXPECT_NE(hash_ignore_case(u"abc"), hash_ignore_case(u"abd"));
}

}  // namespace
