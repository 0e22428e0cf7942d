// Loading text into the XML model: one table of texts with the tree each
// one gives, the strict document's failure code, and the nesting limit.

#include <gtest/gtest.h>

#include <string>

#include "util/xml_test_util.h"
#include "vxlx/error.h"
#include "vxlx/xml_document.h"

namespace {

using vxlx::xml::test::describe;
using vxlx::xml::test::u8;

// Runs each text of one table through both document classes and compares the result with a
// one-line picture of the tree drawn by describe(). The plain document reports a bad text by
// returning false, the strict one by throwing 0xE0800003, so a row states the outcome once and two
// parameterized tests read it. The tests after the table build their input in code: null text,
// nesting on both sides of the 256-level limit, nesting deep enough to exhaust a recursive parser,
// and the error behaviour of elements made by a strict document.
struct LoadCase {
    const char* name;
    std::u16string text;
    bool loads;
    // A failing row has a tree too: "<a/><b><c/></x>" leaves a but not c, because c was finished
    // only inside b, which never was.
    const char* tree;  // describe() of the root afterwards
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class XmlLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(XmlLoad, GivesTheTree) {
    const LoadCase& c = GetParam();
    VXLX_xml_document doc;
    EXPECT_EQ(doc.load_text(c.text.c_str()), c.loads);
    // Both checks are EXPECT, so a wrong return value still shows the tree that came with it.
    EXPECT_EQ(describe(doc.root()), c.tree);
}

TEST_P(XmlLoad, StrictDocumentThrowsWhereThePlainOneFails) {
    const LoadCase& c = GetParam();
    VXLX_xml_doc doc;
    // Texts that load must give the same tree as in the plain document; for the others only the
    // error code is compared, not what the throw leaves behind.
    if (c.loads) {
        EXPECT_NO_THROW(doc.load_text(c.text.c_str()));
        EXPECT_EQ(describe(doc.root()), c.tree);
        return;
    }
    try {
        doc.load_text(c.text.c_str());
        // Reached only when load_text returns normally; without this line a missing exception
        // would pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0800003u);
    }
}

// Rows worth tracing: the thirty-digit reference uses its first 19 digits, 1234567890123456789,
// whose low 16 bits are 0x8115. In "<a x y="1"/>" the name runs up to the equals sign, blank
// included, giving one attribute "x y". A declaration in the text replaces the default root only
// when the whole text parses; in the last row the stray "</x>" leaves it as a child of that root.
const LoadCase load_cases[] = {
    // What the reader accepts.
    {"empty_element_with_attribute", u"<a x=\"1\"/>", true, "?xml(version=1.0){a(x=1)}"},
    {"own_declaration_becomes_root",
     u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<r><c/></r>", true,
     "?xml(version=1.0,encoding=UTF-16){r{c}}"},
    {"declaration_only", u"<?xml version=\"1.0\"?>\r\n", true, "?xml(version=1.0)"},
    {"empty_text", u"", true, "?xml(version=1.0)"},
    {"byte_order_mark_skipped", u"\uFEFF<a/>", true, "?xml(version=1.0){a}"},
    {"entities_in_text", u"<a>x&amp;y&#65;z&unknown;w</a>", true, "?xml(version=1.0){a\"x&yAzw\"}"},
    {"named_entities_ignore_case", u"<a>&LT;&Gt;&quot;&apos;</a>", true,
     "?xml(version=1.0){a\"<>\"'\"}"},
    {"ampersand_without_semicolon_stays", u"<a>x & y</a>", true, "?xml(version=1.0){a\"x & y\"}"},
    {"thirty_digit_reference_low_16_bits_of_19",
     u"<a>&#123456789012345678901234567890;</a>", true, "?xml(version=1.0){a\"\u8115\"}"},
    {"hex_reference_removed", u"<a>x&#x41;y</a>", true, "?xml(version=1.0){a\"xy\"}"},
    {"child_then_text_keeps_no_text", u"<a><b/>text</a>", true, "?xml(version=1.0){a{b}}"},
    {"closing_tag_ignores_case", u"<A></a>", true, "?xml(version=1.0){A}"},
    {"closing_tag_with_blank", u"<a>t</a >", true, "?xml(version=1.0){a\"t\"}"},
    {"line_breaks_dropped_trailing_space_trimmed", u"<a>\r\n  one\r\n  two \t\r\n</a>", true,
     "?xml(version=1.0){a\"one  two\"}"},
    {"cdata_raw_then_decoded", u"<a> <![CDATA[<b> &amp;\r\n]]>x</a>", true,
     "?xml(version=1.0){a\"<b> &\r\nx\"}"},
    {"cdata_holding_a_tag_between_children", u"<a><b/><![CDATA[<c>]]></a>", true,
     "?xml(version=1.0){a{b}}"},
    {"attribute_value_decoded_breaks_dropped", u"<a x = \"1&lt;\r\n2\" y=\"'\"/>", true,
     "?xml(version=1.0){a(x=1<2,y=')}"},
    {"attribute_name_repeated_replaces", u"<a X=\"1\" x=\"2\"/>", true, "?xml(version=1.0){a(X=2)}"},
    {"comments_skipped", u"<!-- c --><a><!-- <d/> --><b/></a><!-- e -->", true,
     "?xml(version=1.0){a{b}}"},
    {"unclosed_comment_runs_to_end", u"<a/><!-- <b/>", true, "?xml(version=1.0){a}"},
    {"slash_slash_line_skipped", u"// <b/> note\r\n<a/>", true, "?xml(version=1.0){a}"},
    {"slash_slash_inside_text_kept", u"<a>//server/share</a>", true,
     "?xml(version=1.0){a\"//server/share\"}"},
    {"tab_belongs_to_the_name", u"<a\tb></a\tb>", true, "?xml(version=1.0){a\tb}"},
    // What it refuses; elements completed before the failure stay.
    {"closing_tag_of_another_name", u"<a></B>", false, "?xml(version=1.0)"},
    {"failure_keeps_earlier_siblings", u"<a/><b><c/></x>", false, "?xml(version=1.0){a}"},
    {"single_quoted_value", u"<a x='1'/>", false, "?xml(version=1.0)"},
    {"unquoted_value", u"<a x=1/>", false, "?xml(version=1.0)"},
    {"greater_than_in_value", u"<a x=\"1>2\"/>", false, "?xml(version=1.0)"},
    {"missing_closing_quote", u"<a x=\"1/>", false, "?xml(version=1.0)"},
    {"attribute_without_value", u"<a x y=\"1\"/><b/>", true, "?xml(version=1.0){a(x y=1) b}"},
    {"attribute_name_cut_by_tag_end", u"<a x/>", false, "?xml(version=1.0)"},
    {"declaration_without_attributes", u"<?xml?><a/>", false, "?xml(version=1.0)"},
    {"declaration_with_blank_and_no_attributes", u"<?xml ?><a/>", false, "?xml(version=1.0)"},
    {"text_cut_off", u"<a>text", false, "?xml(version=1.0)"},
    {"cdata_cut_off", u"<a><![CDATA[text", false, "?xml(version=1.0)"},
    {"start_tag_cut_off", u"<a x=\"1\"", false, "?xml(version=1.0)"},
    {"closing_tag_cut_off", u"<a>t</a", false, "?xml(version=1.0)"},
    {"crossed_tags", u"<a><b></a></b>", false, "?xml(version=1.0)"},
    {"closing_tag_that_closes_nothing", u"<a/></x><b/>", false, "?xml(version=1.0){a}"},
    {"closing_tag_after_declaration", u"<?xml version=\"1.0\"?><a/></x>", false,
     "?xml(version=1.0){?xml(version=1.0){a}}"},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlLoad, testing::ValuesIn(load_cases),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             // The name becomes part of the test's name, as in
                             // Table/XmlLoad.GivesTheTree/empty_text, so it must be unique and
                             // hold only ASCII letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(XmlLoad, NullTextGivesANewDocument) {
    VXLX_xml_document doc;
    // Loaded first so that the last check proves the null text discarded an existing tree.
    ASSERT_TRUE(doc.load_text(u"<a/>"));
    EXPECT_TRUE(doc.load_text(nullptr));
    EXPECT_EQ(describe(doc.root()), "?xml(version=1.0)");
}

// Only the e elements count as levels: nested(2, false) is "<e><e>x</e></e>", and the declaration
// comes on top of that.
std::u16string nested(int levels, bool declaration) {
    std::u16string text = declaration ? u"<?xml version=\"1.0\"?>" : u"";
    for (int i = 0; i < levels; ++i) text += u"<e>";
    text += u"x";
    for (int i = 0; i < levels; ++i) text += u"</e>";
    return text;
}

// Follows first children only, which is enough for the single chain nested() builds. The starting
// element counts as 0 and must not be null.
int depth_of(VXLX_xml_element* element) {
    int depth = 0;
    while ((element = element->first_child())) ++depth;
    return depth;
}

TEST(XmlLoad, NestingStopsAt256Levels) {
    for (bool declaration : {false, true}) {
        SCOPED_TRACE(declaration ? "with declaration" : "without declaration");
        VXLX_xml_document doc;
        ASSERT_TRUE(doc.load_text(nested(256, declaration).c_str()));
        // Still 256 with a declaration, because it becomes the root and uses up no level.
        EXPECT_EQ(depth_of(doc.root()), 256);
        // The same document is loaded again, so the refusal must also work when a full-depth tree
        // is already there.
        EXPECT_FALSE(doc.load_text(nested(257, declaration).c_str()));

        VXLX_xml_doc strict;
        try {
            strict.load_text(nested(257, declaration).c_str());
            ADD_FAILURE() << "no exception";
        } catch (const VXLX_error& e) {
            EXPECT_EQ(e.code(), 0xE0800003u);
        }
    }
}

TEST(XmlLoad, VeryDeepTextFailsWithoutExhaustingTheStack) {
    VXLX_xml_document doc;
    EXPECT_FALSE(doc.load_text(nested(200000, false).c_str()));
    std::u16string declarations;
    // A declaration has no closing tag and takes what follows as its children, so a row of them
    // nests as deeply as open elements do and needs the same limit.
    for (int i = 0; i < 200000; ++i) declarations += u"<?xml v=\"1\"?>";
    EXPECT_FALSE(doc.load_text(declarations.c_str()));
}

TEST(XmlLoad, StrictDocumentMakesStrictElements) {
    VXLX_xml_doc doc;
    doc.load_text(u"<r><c/></r>");
    VXLX_xml_element* r = doc.root()->child(0, nullptr);
    // Stops the test here on null, since the next step calls through the pointer.
    ASSERT_NE(r, nullptr);
    try {
        // Only the lookup stands inside the try, so an exception from loading cannot be taken for
        // the one expected from the element.
        r->find_path(u"missing");
        ADD_FAILURE() << "no exception";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0800002u);
    }
}

}  // namespace
