// The formatter through its four doors (wide and narrow, va_list and typed):
// conversions and the platform's %s/%S rules, bounds and truncation, bad
// formats and wrong argument types.

#include "win32/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "win32/text.h"

namespace {

using win32::ansi_to_utf16;
using win32::format_narrow;
using win32::format_wide;

// Runs one wide and one narrow format through both the C varargs entry and
// the typed entry, expecting the same text from all four.
template <class... Args>
void expect_formats(const WCHAR* wide_format, const char* narrow_format, const std::string& expected,
                    Args... args) {
    // Holds each expected text with its terminator; a longer one would be cut at 256 units and the
    // entry would return -1 instead of the length.
    WCHAR wide[256];
    char narrow[256];
    // One expected string serves both widths, as its bytes are widened one by one. The same `args`
    // go to all four calls, so a format pair has to consume them alike.
    const std::u16string expected_wide = ansi_to_utf16(expected);
    EXPECT_EQ(_snwprintf_s(wide, 256, _TRUNCATE, wide_format, args...), int(expected.size()));
    EXPECT_EQ(std::u16string(wide), expected_wide) << "va_list, wide";
    EXPECT_EQ(_snprintf_s(narrow, 256, _TRUNCATE, narrow_format, args...), int(expected.size()));
    EXPECT_EQ(std::string(narrow), expected) << "va_list, narrow";
    EXPECT_EQ(format_wide(wide_format, args...), expected_wide) << "typed, wide";
    EXPECT_EQ(format_narrow(narrow_format, args...), expected) << "typed, narrow";
}

TEST(Format, ConversionsFlagsAndSizes) {
    const void* pointer = reinterpret_cast<const void*>(std::uintptr_t{0xAB12});
    const WCHAR* null_wide = nullptr;
    const char* null_narrow = nullptr;
    {
        SCOPED_TRACE("signed, unsigned, bases, alternate forms");
        // 255 is 0377 with the alternate octal form, while `%#x` of 0 prints a plain 0 without the
        // 0x prefix.
        expect_formats(u"%d|%i|%u|%x %X %o|%#x %#X %#o %#x", "%d|%i|%u|%x %X %o|%#x %#X %#o %#x",
                       "-5|7|4294967295|ff FF 377|0xff 0XFF 0377 0", -5, 7, 4294967295u, 255u, 255u,
                       255u, 255u, 255u, 255u, 0u);
    }
    {
        SCOPED_TRACE("width, flags, precision, stars");
        // A star takes its number from the arguments ahead of the value: 4, 7 gives "   7". The
        // pair -4, 7 gives "7   ", since a negative star width means left-aligned. The last
        // argument, 0 under `%.0d`, prints nothing at all.
        expect_formats(u"[%5d|%-5d|%05d|%+d|% d|%.3d|%*d|%-*d|%.*d|%*d|%.0d]",
                       "[%5d|%-5d|%05d|%+d|% d|%.3d|%*d|%-*d|%.*d|%*d|%.0d]",
                       "[   42|42   |00042|+42| 42|007|   7|7  |07|7   |]", 42, 42, 42, 42, 42, 7, 4, 7,
                       3, 7, 2, 7, -4, 7, 0);
    }
    {
        SCOPED_TRACE("sizes: h 16, l 32, ll/I64 64, I pointer");
        // The size cuts the value before it is printed: 70000 under `%hd` keeps its low 16 bits,
        // 70000 - 65536 = 4464, and -1 under `%hu` becomes 65535. `%Iu` takes the pointer size, so
        // SIZE_MAX prints in full.
        expect_formats(u"%hd %hu|%ld %lX %08lX|%I64d %lld %I64X|%Iu", "%hd %hu|%ld %lX %08lX|%I64d %lld %I64X|%Iu",
                       "4464 65535|-1 DEADBEEF 00001234|-9223372036854775808 -2 FFFFFFFFFFFFFFFF|18446744073709551615",
                       70000, -1, -1, 0xDEADBEEFu, 0x1234u, INT64_MIN, -2LL, ~0ULL, SIZE_MAX);
    }
    {
        SCOPED_TRACE("pointer, floating, percent");
        // A pointer prints as 16 upper-case hex digits without a prefix. Zero padding goes between
        // the sign and the digits, so -3.25 in `%08.2f` is "-0003.25".
        expect_formats(u"%p|%f %e %g|%.2f|%8.3f|%-7.1f|%08.2f|%+.1f|%%", "%p|%f %e %g|%.2f|%8.3f|%-7.1f|%08.2f|%+.1f|%%",
                       "000000000000AB12|1.500000 1.500000e+00 1.5|3.14|  -2.500|0.5    |-0003.25|+2.0|%",
                       pointer, 1.5, 1.5, 1.5, 3.14159, -2.5, 0.5, -3.25, 2.0);
    }
    {
        SCOPED_TRACE("%s %c wide in wide formats, narrow in narrow ones; %S %C the other");
        // The two formats swap `%s` with `%S` and `%c` with `%C` because the same arguments feed
        // both. The h, l and w prefixes fix the width of the argument whatever the format's own
        // width, so those directives are the same in both.
        expect_formats(u"%s %S %hs %ls %ws|%c%C%hc%lc", "%S %s %hs %ls %ws|%C%c%hc%lc",
                       "wide narrow h l w|WnhL", u"wide", "narrow", "h", u"l", u"w", u'W', 'n', 'h', u'L');
    }
    {
        SCOPED_TRACE("text width, precision, null strings");
        // A null string prints "(null)" and obeys the precision like other text, so `%.3s` leaves
        // "(nu".
        expect_formats(u"[%5s|%-5S|%.2s|%s|%S|%.3s]", "[%5S|%-5s|%.2S|%S|%s|%.3S]",
                       "[   ab|cd   |xy|(null)|(null)|(nu]", u"ab", "cd", u"xyz", null_wide,
                       null_narrow, null_wide);
    }
    {
        SCOPED_TRACE("%n, unknown conversions and a cut-off directive are copied, taking no argument");
        // The 5 must reach `%d` although four directives come before it; had one of them consumed
        // an argument, `%d` would find none. The lone percent at the end is copied as well.
        expect_formats(u"a%nb %y %5.2q %k%d 100%", "a%nb %y %5.2q %k%d 100%", "a%nb %y %5.2q %k5 100%", 5);
        expect_formats(u"end %-05", "end %-05", "end %-05");
    }
}

TEST(Format, TextCrossesWidthsAsAnsi) {
    // Narrow output of wide text: ISO-8859-1, '?' for anything above 0xFF.
    EXPECT_EQ(format_narrow("%ls|%lc|%lc", u"caf\u00E9 \u20AC", u'\u00FC', u'\u4E2D'), "caf\xE9 ?|\xFC|?");
    char narrow[32];
    // The text is three UTF-16 units, one for the first letter and two for the surrogate pair.
    // Each unit is converted by itself, hence three question marks rather than two.
    _snprintf_s(narrow, sizeof narrow, _TRUNCATE, "%S", u"\u0141\U0001F600");
    EXPECT_STREQ(narrow, "???");
    // Wide output of narrow text widens each byte.
    EXPECT_EQ(format_wide(u"%hs|%hc", "\xE9t\xE9", '\xFC'), u"\u00E9t\u00E9|\u00FC");
    // Pairs pass through wide to wide untouched.
    EXPECT_EQ(format_wide(u"<%s>", u"\U0001F600"), u"<\U0001F600>");
}

TEST(Format, CapacityCountAndTruncation) {
    struct Case {
        const char* name;
        std::size_t size, count;
        int result;
        const char* text;
    };
    // `size` is the whole capacity with the terminator, `count` the most characters wanted. A
    // count below the size cuts the text there (size 10, count 2 leaves "ab"); a count that the
    // buffer cannot honour empties it (size 3, count 5). Both return -1, as does a cut under
    // `_TRUNCATE`.
    const Case cases[] = {
        {"capacity 1 holds only the terminator", 1, _TRUNCATE, -1, ""},
        {"one short", 3, _TRUNCATE, -1, "ab"},
        {"exact fit", 4, _TRUNCATE, 3, "abc"},
        {"room to spare", 10, _TRUNCATE, 3, "abc"},
        {"count below size cuts at count", 10, 2, -1, "ab"},
        {"count equal to the text", 10, 3, 3, "abc"},
        {"count at or above size and too long: emptied", 3, 5, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR wide[16];
        char narrow[16];
        // The filler makes a stray write visible: the unit at index `size` must still be '#'
        // afterwards. The largest size in the table is 10, so that index stays inside the 16
        // units.
        std::fill(std::begin(wide), std::end(wide), u'#');
        std::fill(std::begin(narrow), std::end(narrow), '#');
        EXPECT_EQ(_snwprintf_s(wide, c.size, c.count, u"%s", u"abc"), c.result);
        EXPECT_EQ(std::u16string(wide), ansi_to_utf16(c.text));
        EXPECT_EQ(wide[c.size], u'#') << "wrote past the capacity";
        EXPECT_EQ(_snprintf_s(narrow, c.size, c.count, "%s", "abc"), c.result);
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(narrow[c.size], '#') << "wrote past the capacity";
    }

    // A zero size, a null buffer and a null format each return -1. With a null format the buffer
    // is usable, so it is still terminated at its first unit and the second stays as it was.
    WCHAR untouched[2] = {u'#', u'#'};
    EXPECT_EQ(_snwprintf_s(untouched, 0, _TRUNCATE, u"x"), -1);
    EXPECT_EQ(_snwprintf_s(nullptr, 8, _TRUNCATE, u"x"), -1);
    EXPECT_EQ(_snwprintf_s(untouched, 2, _TRUNCATE, nullptr), -1);
    EXPECT_EQ(untouched[0], u'\0');
    EXPECT_EQ(untouched[1], u'#');

    // An empty span has no room even for the terminator, so the flag is the sign that text was
    // dropped.
    const auto none = win32::format_to(std::span<WCHAR>(), u"x");
    EXPECT_TRUE(none.truncated);
    // Two units hold one character and the terminator: 123 is cut to "1" with a length of 1, while
    // 7 fits exactly and is not marked as truncated.
    char two[2];
    const auto cut = win32::format_to(two, "%d", 123);
    EXPECT_EQ(cut.length, 1u);
    EXPECT_TRUE(cut.truncated);
    EXPECT_STREQ(two, "1");
    const auto fit = win32::format_to(two, "%d", 7);
    EXPECT_EQ(fit.length, 1u);
    EXPECT_FALSE(fit.truncated);
}

TEST(Format, NeverEndsInHalfASurrogatePair) {
    // One character made of two units, so a cut can fall inside it.
    const std::u16string face = u"\U0001F600";  // D83D DE00
    WCHAR buffer[4];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Literal text, an argument, and a precision, each cut between the halves.
    EXPECT_EQ(_snwprintf_s(buffer, 3, _TRUNCATE, u"a\U0001F600b"), -1);
    EXPECT_EQ(std::u16string(buffer), u"a");
    // Capacity 3 leaves two units for text. The 'a' and the first half of the pair would fit, but
    // the half is dropped and the length is 1.
    EXPECT_EQ(_snwprintf_s(buffer, 3, _TRUNCATE, u"a%s", face.c_str()), -1);
    EXPECT_EQ(std::u16string(buffer), u"a");
    const auto typed = win32::format_to(std::span<WCHAR>(buffer, 3), u"a%s", face);
    EXPECT_EQ(typed.length, 1u);
    EXPECT_TRUE(typed.truncated);
    // A precision counts units, so 1 would split the pair; nothing of it is printed.
    EXPECT_EQ(format_wide(u"[%.1s]", face), u"[]");
    // Exactly room for the pair: kept whole.
    EXPECT_EQ(_snwprintf_s(buffer, 4, _TRUNCATE, u"a%s", face.c_str()), 3);
    EXPECT_EQ(std::u16string(buffer), u"a" + face);
}

TEST(Format, TypedArgumentOfTheWrongKindPrintsMarker) {
    struct NotFormattable {};
    // 2 to the power of 40 is 1099511627776, which does not fit into 32 bits.
    const std::int64_t wide_value = 1LL << 40;
    // Each argument mismatches its conversion. The marker names the conversion letter, and the
    // directives after it still get their own arguments.
    EXPECT_EQ(format_wide(u"%d|%s|%f|%p|%S|%c", u"text", 5, "narrow", 1, u"wide", 2.0),
              u"%!d!|%!s!|%!f!|%!p!|%!S!|%!c!");
    // Too wide for the size asked; fits once the size says 64 bits.
    EXPECT_EQ(format_narrow("%d %I64d %lld", wide_value, wide_value, wide_value),
              "%!d! 1099511627776 1099511627776");
    // Missing arguments, a bad star (arguments stay in step), extra arguments.
    EXPECT_EQ(format_narrow("%d %s", 1), "1 %!s!");
    // The star consumes "x" and the conversion still consumes 5, so one marker stands for both and
    // 6 goes to the second `%d`.
    EXPECT_EQ(format_narrow("%*d|%d", "x", 5, 6), "%!d!|6");
    // A star also takes a `std::size_t`; 2 cuts "abc" to "ab", 9 prints next and the extra 10 is
    // ignored.
    EXPECT_EQ(format_narrow("%.*s|%d", std::size_t{2}, "abc", 9, 10), "ab|9");
    EXPECT_EQ(format_narrow("%d", NotFormattable{}), "%!d!");
    // Strings, views and arrays of either width, enums and chars.
    enum class Code : std::uint32_t { failure = 0xE0000001 };
    const std::string owned = "owned";
    // The view "wn" lies inside "owned" with no terminator after it, so its own length has to end
    // it. The enum prints through its unsigned 32-bit value.
    EXPECT_EQ(format_narrow("%s %s %ls %08X %c", owned, std::string_view(owned).substr(1, 2),
                            std::u16string(u"wide"), Code::failure, 'z'),
              "owned wn wide E0000001 z");
}

TEST(Format, ArbitraryFormatsStayInBounds) {
    // Formats read from settings files can be anything: whatever the text,
    // the output stays inside the buffer, terminated, with nothing written
    // through %n.
    const std::string alphabet = "%%%%%-+ #0*.123456789hlwIL64sSdicCxXopfegnqz";
    // The fixed seed repeats the same formats on each run with the same library, so a failing one
    // can be reproduced; the assertions print it.
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    int counter = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string format;
        for (std::size_t n = length(random); n > 0; --n) format.push_back(alphabet[pick(random)]);
        const std::u16string wide_format = ansi_to_utf16(format);
        char narrow[17];
        WCHAR wide[17];
        // The spans passed below cover 16 of the 17 units. The last one is a sentinel beyond the
        // stated capacity.
        narrow[16] = '#';
        wide[16] = u'#';
        // `&counter` is among the arguments so that a `%n` that was obeyed would have a real
        // integer to write to; the check after the loop would then see it.
        const auto a = win32::format_to(std::span<char>(narrow, 16), format.c_str(), 1, u"w", "n",
                                        2.5, &counter, -7LL);
        const auto b = win32::format_to(std::span<WCHAR>(wide, 16), wide_format.c_str(), 1, u"w",
                                        "n", 2.5, &counter, -7LL);
        ASSERT_LT(a.length, 16u) << format;
        ASSERT_EQ(narrow[a.length], '\0') << format;
        ASSERT_EQ(narrow[16], '#') << format;
        ASSERT_LT(b.length, 16u) << format;
        ASSERT_EQ(wide[b.length], u'\0') << format;
        ASSERT_EQ(wide[16], u'#') << format;
    }
    EXPECT_EQ(counter, 0);
    // A huge width or precision is bounded by the buffer, not obeyed.
    EXPECT_EQ(format_wide(u"%999999999999d", 1).size(), win32::format_cap);
    // The length of 101 is one digit, the point and 99 decimals: the precision is held at 99.
    EXPECT_EQ(format_narrow("%.999999f", 1.0).size(), 101u);
}

}  // namespace
