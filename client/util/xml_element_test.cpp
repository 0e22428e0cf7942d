// Lookups and changes on elements of the XML model: paths, attribute
// matches, counted access by name, removal and copies.

#include <gtest/gtest.h>

#include "util/xml_test_util.h"
#include "vxlx/error.h"
#include "vxlx/xml_document.h"

namespace {

using vxlx::xml::test::describe;
using vxlx::xml::test::u8;

// The third entry has a lower-case tag and no Description, so the tests can tell matching by name
// from matching by position.
constexpr const WCHAR* errors_text =
    u"<VaultrixErrors>"
    u"<Error code=\"E0800002\"><Description>missing</Description></Error>"
    u"<Error code=\"00000002\"><Description>not found</Description></Error>"
    u"<error code=\"00000005\"/>"
    u"</VaultrixErrors>";

TEST(XmlElement, FindPathSkipsEmptyPieces) {
    VXLX_xml_document doc;
    // Other comes first, so the lookup has to pass a sibling that does not match.
    ASSERT_TRUE(doc.load_text(u"<TpmPolicy><Other/><ActivationState>Enabled</ActivationState>"
                              u"</TpmPolicy>"));
    VXLX_xml_element* root = doc.root();
    VXLX_xml_element* state = root->find_path(u"TpmPolicy/ActivationState");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(u8(state->text()), "Enabled");
    for (const WCHAR* path : {u"TpmPolicy//ActivationState", u"/tpmpolicy/activationstate/"}) {
        SCOPED_TRACE(u8(path));
        EXPECT_EQ(root->find_path(path), state);
    }
    EXPECT_EQ(root->find_path(u""), root);
    EXPECT_EQ(root->find_path(u"TpmPolicy/Missing"), nullptr);
    // The walk ends at the first missing piece, although ActivationState does exist one level
    // further down.
    EXPECT_EQ(root->find_path(u"Missing/ActivationState"), nullptr);
}

TEST(XmlElement, StrictFindPathOfAMissingPieceThrows) {
    VXLX_xml_doc doc;
    doc.load_text(u"<TpmPolicy><ActivationState/></TpmPolicy>");
    EXPECT_NE(doc.root()->find_path(u"TpmPolicy//ActivationState"), nullptr);
    try {
        doc.root()->find_path(u"TpmPolicy/Missing");
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "no exception";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0800002u);
    }
}

TEST(XmlElement, FindChildByAttributeIgnoresCase) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.load_text(errors_text));
    VXLX_xml_element* errors = doc.root()->find_path(u"VaultrixErrors");
    ASSERT_NE(errors, nullptr);
    // The stored value is "E0800002", so this match depends on ignoring the case of the value; the
    // "CODE" lookup below does the same for the attribute's name.
    VXLX_xml_element* entry = errors->find_child_by_attribute(u"code", u"e0800002");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(u8(entry->find_path(u"Description")->text()), "missing");
    EXPECT_EQ(errors->find_child_by_attribute(u"CODE", u"00000005"), errors->child(2, nullptr));
    EXPECT_EQ(errors->find_child_by_attribute(u"code", u"e0800003"), nullptr);
}

TEST(XmlElement, CountedAccessByName) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.load_text(errors_text));
    // The root is the declaration, so its first child is the document's top element.
    VXLX_xml_element* errors = doc.root()->child(0, nullptr);
    // All three entries match "ERROR" when case is ignored, so index 2 is the same element with
    // and without the name. Index 3 is then past the end.
    EXPECT_EQ(errors->child(2, u"ERROR"), errors->child(2, nullptr));
    EXPECT_EQ(errors->child(3, u"error"), nullptr);
    // The string object on the right makes this compare characters; two plain pointers would be
    // compared by address.
    EXPECT_EQ(errors->child(1, u"Error")->attribute(0, u"Code")->value(),
              std::u16string(u"00000002"));
    EXPECT_EQ(errors->attribute(0, nullptr), nullptr);
    EXPECT_EQ(u8(errors->attribute_value(u"absent")), "");
}

TEST(XmlElement, AttributesKeepTheirOrderThroughChanges) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.new_document());
    VXLX_xml_element* e = doc.root()->add_child(u"e");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->set_attribute(u"a", u"1"));
    EXPECT_TRUE(e->set_attribute(u"b", u"2"));
    EXPECT_TRUE(e->set_attribute(u"c", u"3"));
    // Finds the existing "b" and replaces its value in place, so no fourth attribute appears and
    // the old spelling stays.
    EXPECT_TRUE(e->set_attribute(u"B", u"two"));
    // Removing the first attribute moves the head of the list, and the absent name after it must
    // change nothing.
    e->remove_attribute(u"a");
    e->remove_attribute(u"absent");
    EXPECT_EQ(describe(e), "e(b=two,c=3)");
    e->remove_attribute(u"c");
    // The last attribute has just been removed, so the new one must be linked behind "b".
    EXPECT_TRUE(e->set_attribute(u"d", u"4"));
    EXPECT_EQ(describe(e), "e(b=two,d=4)");
}

TEST(XmlElement, RemovedChildBelongsToTheCaller) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.load_text(u"<r><a/><b/><c/></r>"));
    VXLX_xml_element* r = doc.root()->child(0, nullptr);
    VXLX_xml_element* b = r->child(0, u"b");
    r->remove_child(b);
    EXPECT_EQ(describe(r), "r{a c}");
    r->remove_child(b);  // no longer a child: nothing happens
    // The element goes to the end, not back to its old place, and belongs to r again.
    r->append_child(b);
    EXPECT_EQ(describe(r), "r{a c b}");
    r->remove_child(b);
    // After the last removal the document no longer frees this element, so the test has to.
    b->destroy();
}

TEST(XmlElement, SetDecodedTextDecodesSetTextDoesNot) {
    VXLX_xml_document doc;
    ASSERT_TRUE(doc.new_document());
    VXLX_xml_element* e = doc.root()->add_child(u"e");
    // The five characters "&amp;" are stored as plain text here; only the decoding call below
    // turns them into "&".
    e->set_text(u"a&amp;b");
    EXPECT_EQ(u8(e->text()), "a&amp;b");
    e->set_decoded_text(u"a&amp;b");
    EXPECT_EQ(u8(e->text()), "a&b");
    VXLX_xml_string escaped;
    // Escaping reverses the decoding: the stored "a&b" comes out as "a&amp;b".
    e->escaped_text(escaped);
    EXPECT_EQ(u8(escaped.c_str()), "a&amp;b");
}

TEST(XmlElement, CopyChildrenCopiesSubtreesByName) {
    VXLX_xml_document source;
    ASSERT_TRUE(source.load_text(u"<r><a x=\"1\">t</a><b><c y=\"2\">u</c></b><a/></r>"));
    VXLX_xml_element* r = source.root()->child(0, nullptr);

    VXLX_xml_document target;
    ASSERT_TRUE(target.new_document());
    // "B" selects the child "b" and leaves out both "a" elements. The name filters only the direct
    // children, so "c" comes along inside "b", and the copy keeps the source's spelling.
    EXPECT_TRUE(target.root()->copy_children(r, u"B"));
    EXPECT_EQ(describe(target.root()), "?xml(version=1.0){b{c(y=2)\"u\"}}");

    EXPECT_TRUE(r->copy_children(r, nullptr));  // into itself: each child once
    EXPECT_EQ(describe(r), "r{a(x=1)\"t\" b{c(y=2)\"u\"} a a(x=1)\"t\" b{c(y=2)\"u\"} a}");
}

TEST(XmlElement, CopyToGivesTheTargetANewDocument) {
    VXLX_xml_document source;
    ASSERT_TRUE(source.load_text(u"<?xml version=\"2.0\"?><r><a x=\"1\">t</a></r>"));
    VXLX_xml_doc target;
    target.load_text(u"<old/>");
    EXPECT_TRUE(source.copy_to(target));
    // The old content is gone, and the source's version 2.0 is not carried over: the target gets a
    // new declaration with version 1.0 and copies of the elements below it.
    EXPECT_EQ(describe(target.root()), "?xml(version=1.0){r{a(x=1)\"t\"}}");
}

TEST(XmlElement, StrictRootOfAnEmptyDocumentThrows) {
    VXLX_xml_doc doc;
    try {
        doc.root();
        ADD_FAILURE() << "no exception";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), 0xE0800002u);
    }
    // The exception leaves the document usable: once it has content, root() works.
    ASSERT_TRUE(doc.new_document());
    EXPECT_EQ(describe(doc.root()->add_child(u"plain")), "plain");
}

}  // namespace
