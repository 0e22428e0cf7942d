// The XML model's string: step growth, trimming and the entity decoder on
// its own (texts through the reader are in xml_reader_test.cpp).

#include <gtest/gtest.h>

#include "util/xml_test_util.h"
#include "vxlx/xml_string.h"

namespace {

using vxlx::xml::test::u8;

// Checks the string class directly, without a document: capacity after assign, appending from its
// own buffer, decoding entities in place and trimming trailing white space.
TEST(XmlString, GrowsInWholeSteps) {
    struct Case { std::size_t step, length, capacity; };
    // Capacity is step * (length / step + 1), so an exact multiple moves up a whole step: 63 gives
    // 64, but 64 gives 128.
    const Case cases[] = {{64, 1, 64}, {64, 63, 64}, {64, 64, 128}, {64, 130, 192},
                          {1024, 1, 1024}, {1024, 1024, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step << "/" << c.length);
        VXLX_xml_string s(c.step);
        std::u16string text(c.length, u'x');
        s.assign(text.c_str());
        EXPECT_EQ(s.capacity(), c.capacity);
        EXPECT_EQ(s.c_str()[c.length], 0);
    }
}

TEST(XmlString, AppendingItsOwnTextWhileGrowing) {
    VXLX_xml_string s;
    s.assign(std::u16string(60, u'a').c_str());
    // The source is the string's own buffer. append keeps the old buffer alive until the copy is
    // done; freeing it during growth would leave the source pointer dangling.
    s.append(s.c_str());
    EXPECT_EQ(s.length(), 120u);
    EXPECT_EQ(std::u16string(s.c_str()), std::u16string(120, u'a'));
}

TEST(XmlString, DecodesEntities) {
    struct Case { std::u16string in, out; };
    // In "a&b;c&d" the unknown entity b is dropped with its semicolon, while the last ampersand
    // has none after it and stays, giving "ac&d".
    const Case cases[] = {
        {u"&amp;&quot;&apos;&lt;&gt;", u"&\"'<>"},
        {u"&AMP;", u"&"},
        {u"a&#66;c", u"aBc"},
        {u"&#65601;", u"A"},      // 65601 & 0xFFFF = 65
        {u"&#x42;&#;&#6a;", u""},
        {u"&nbsp;x", u"x"},
        {u"a&b", u"a&b"},
        {u"a&b;c&d", u"ac&d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.in));
        VXLX_xml_string s;
        s.assign(c.in.c_str());
        s.decode_entities();
        EXPECT_EQ(u8(s.c_str()), u8(c.out));
        // Decoding shortens the text in place, so the stored length must shrink along with the
        // terminator.
        EXPECT_EQ(s.length(), c.out.size());
    }
}

TEST(XmlString, TrimsWhiteSpaceTheSameEverywhere) {
    VXLX_xml_string s;
    s.assign(u"x \t\r\n\u00A0\u3000");
    s.trim_trailing_space();
    EXPECT_EQ(u8(s.c_str()), "x");
    // U+00E9 lies outside the fixed white space set and must survive, whatever the locale.
    s.assign(u"x\u00E9");
    s.trim_trailing_space();
    EXPECT_EQ(s.length(), 2u);
}

}  // namespace
