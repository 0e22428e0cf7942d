// Writing the XML model: the exact text of small documents (escapes, line
// ends, indents, the declaration line) and the nesting limit on writing.

#include <gtest/gtest.h>

#include <string>

#include "util/xml_test_util.h"
#include "vxlx/xml_document.h"

namespace {

using vxlx::xml::test::describe;
using vxlx::xml::test::u8;

// Saves documents and compares the text exactly, or loads it back and compares the trees. This
// helper copies the saved text into a string and returns the buffer to the document that made it,
// so the tests using it have nothing to free. The remaining tests cover a document without a root
// and trees at and beyond the nesting limit.
std::u16string saved(VXLX_xml_document& doc) {
    WCHAR* text = doc.save_text();
    if (!text) return u"<none>";
    std::u16string copy(text);
    doc.free_text(text);
    return copy;
}

TEST(XmlWrite, GoldenTexts) {
    struct Case {
        const char* name;
        // A plain function pointer, so the builders must be lambdas without captures.
        void (*build)(VXLX_xml_element& root);
        std::u16string expected;
    };
    const Case cases[] = {
        {"empty document", [](VXLX_xml_element&) {},
         u"\uFEFF<?xml version=\"1.0\"?>\r\n"},
        {"escaped text and value",
         [](VXLX_xml_element& root) {
             VXLX_xml_element* a = root.add_child(u"a");
             a->set_attribute(u"v", u"<&>\"'");
             a->set_text(u"<&>\"'");
         },
         u"\uFEFF<?xml version=\"1.0\"?>\r\n"
         u"  <a v=\"&lt;&amp;&gt;&quot;&#39;\">&lt;&amp;&gt;&quot;&#39;</a>\r\n"},
        {"attributes without text; bare element",
         [](VXLX_xml_element& root) {
             VXLX_xml_element* r = root.add_child(u"r");
             // An element with an attribute but no content closes on its own line; b, with
             // neither, gets its closing tag on the next line, indented again.
             r->add_child(u"a")->set_attribute(u"x", u"1");
             r->add_child(u"b");
         },
         u"\uFEFF<?xml version=\"1.0\"?>\r\n"
         u"  <r>\r\n"
         u"    <a x=\"1\"></a>\r\n"
         u"    <b>\r\n"
         u"    </b>\r\n"
         u"  </r>\r\n"},
        {"TpmPolicy",
         [](VXLX_xml_element& root) {
             root.add_child(u"TpmPolicy")->add_child(u"ActivationState")->set_text(u"Enabled");
         },
         u"\uFEFF<?xml version=\"1.0\"?>\r\n"
         u"  <TpmPolicy>\r\n"
         u"    <ActivationState>Enabled</ActivationState>\r\n"
         u"  </TpmPolicy>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_xml_document doc;
        // Creates the declaration root that the builder receives by reference, so the case cannot
        // go on without it.
        ASSERT_TRUE(doc.new_document());
        c.build(*doc.root());
        EXPECT_EQ(u8(saved(doc)), u8(c.expected));
    }
}

TEST(XmlWrite, SavedTextLoadsBackToTheSameTree) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.load_text(
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><VaultrixErrors>"
        u"<Error code=\"e0800002\"><Description>A &lt;b&gt; &amp; \"c\"</Description></Error>"
        u"<Error code=\"00000002\" note=\"x'y\"/><Empty></Empty></VaultrixErrors>"));
    const std::string before = describe(doc.root());
    VXLX_xml_document again;
    // The saved text differs from the source: it starts with a byte order mark, writes the
    // apostrophe as an escape and puts a line break and indent inside Empty. The reader has to
    // undo all of that for the trees to match.
    ASSERT_TRUE(again.load_text(saved(doc).c_str()));
    EXPECT_EQ(describe(again.root()), before);
}

TEST(XmlWrite, NoRootGivesNoText) {
    VXLX_xml_document doc;
    EXPECT_EQ(doc.save_text(), nullptr);
}

// Trees built by hand may nest deeper than the reader allows; writing and
// copying refuse them and freeing them must not recurse.
TEST(XmlWrite, TreeDeeperThanTheLimitIsRefusedAndFreed) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.new_document());
    VXLX_xml_element* e = doc.root();
    // The root is depth 0, so the last element sits at depth 256, the deepest the writer accepts.
    for (int i = 0; i < 256; ++i) e = e->add_child(u"e");
    WCHAR* text = doc.save_text();
    EXPECT_NE(text, nullptr);
    doc.free_text(text);
    VXLX_xml_document copy;
    EXPECT_TRUE(doc.copy_to(copy));

    // Continues from the deepest element, making the chain 200256 levels below the root.
    for (int i = 0; i < 200000; ++i) e = e->add_child(u"e");
    // The counting pass already fails at depth 257, so neither pass goes down the rest of the
    // chain.
    EXPECT_EQ(doc.save_text(), nullptr);
    EXPECT_FALSE(doc.copy_to(copy));
    // Called explicitly so that the root can be checked afterwards, which the destructor would not
    // allow.
    doc.clear();
    EXPECT_EQ(doc.root(), nullptr);
}

}  // namespace
