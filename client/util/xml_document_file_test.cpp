// XML documents through files: encodings, the exact bytes written, the
// codes the strict document throws, and handles closed on every path.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "util/xml_test_util.h"
#include "vxlx/error.h"
#include "vxlx/xml_document.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace {

using vxlx::xml::test::describe;

// Binary mode keeps the stream from turning "\n" into "\r\n", so the file holds exactly the bytes
// given. The temporary stream closes at the end of the statement, before a test opens the file
// again.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTF-16LE bytes of ASCII text, after the byte-order mark FF FE.
std::string utf16le_with_mark(const std::string& ascii) {
    // Two bytes per character follow the mark, so "<a/>" becomes 2 + 4 * 2 = 10 bytes. The zero
    // high byte is right for ASCII only.
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Gives 0 when nothing is thrown, so a check against a nonzero code also fails if the call
// succeeds. Other exception types pass through and fail the test.
template <class Call>
DWORD code_thrown(Call&& call) {
    try {
        call();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    return 0;
}

// Share mode 0 makes this open fail while another handle is reading or writing the file. Tests use
// it both to hold a file and to detect a handle left open.
HANDLE open_exclusive(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(XmlFile, LoadsEachEncoding) {
    TempMachine m;
    struct Case { const char* name; std::string bytes; const char* tree; };
    // None of the inputs has a declaration, yet each expected tree starts with one at version 1.0.
    // The extra "X" makes 11 bytes, half a character too many. In the last case the single byte E9
    // comes back as the UTF-8 pair C3 A9.
    const Case cases[] = {
        {"UTF-16 with mark", utf16le_with_mark("<a x=\"1\">t</a>"),
         "?xml(version=1.0){a(x=1)\"t\"}"},
        {"UTF-16, odd last byte dropped", utf16le_with_mark("<a/>") + "X", "?xml(version=1.0){a}"},
        {"ANSI with a character above 127", "<a>caf\xE9</a>", "?xml(version=1.0){a\"caf\xC3\xA9\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(m.path("in.xml"), c.bytes);
        VXLX_xml_document doc;
        EXPECT_TRUE(doc.load_file_name(m.wide("in.xml").c_str()));
        EXPECT_EQ(describe(doc.root()), c.tree);
    }
}

TEST(XmlFile, TpmPolicyBytesAndRoundTrip) {
    TempMachine m;
    VXLX_xml_doc doc;
    // A strict document without content throws from root(), so it needs new_document first.
    ASSERT_TRUE(doc.new_document());
    doc.root()->add_child(u"TpmPolicy")->add_child(u"ActivationState")->set_text(u"Enabled");
    doc.write_to_file(m.wide("TpmPolicy.xml").c_str());

    // The declaration is the root, so its child TpmPolicy is already indented by two spaces. An
    // element with text stays on one line, and the last line ends in "\r\n" too.
    const std::string expected = utf16le_with_mark(
        "<?xml version=\"1.0\"?>\r\n"
        "  <TpmPolicy>\r\n"
        "    <ActivationState>Enabled</ActivationState>\r\n"
        "  </TpmPolicy>\r\n");
    EXPECT_EQ(read_bytes(m.path("TpmPolicy.xml")), expected);

    VXLX_xml_doc again;
    again.load_from_file(m.wide("TpmPolicy.xml").c_str());
    // Trees are compared because the indentation is only white space between tags, which the
    // reader skips.
    EXPECT_EQ(describe(again.root()), describe(doc.root()));
    EXPECT_EQ(std::u16string(again.root()->find_path(u"TpmPolicy/ActivationState")->text()),
              u"Enabled");
}

TEST(XmlFile, FailuresGiveFalseOrTheirCode) {
    TempMachine m;
    write_bytes(m.path("empty.xml"), "");
    // Attribute values must be in double quotes, so the single quotes make the parse fail.
    write_bytes(m.path("bad.xml"), "<a x='1'/>");
    write_bytes(m.path("big.xml"), std::string(20 * 1024 * 1024, ' '));
    struct Case { const char* name; const char* file; DWORD code; };
    const Case cases[] = {
        {"missing file", "missing.xml", ERROR_FILE_NOT_FOUND},
        {"missing folder", "nodir/x.xml", ERROR_PATH_NOT_FOUND},
        {"empty file", "empty.xml", 0xE0800003},
        {"text that does not parse", "bad.xml", 0xE0800003},
        {"file over 16 MiB", "big.xml", ERROR_FILE_TOO_LARGE},
    };
    // Each file goes through both classes: the plain document reports only false, the strict one
    // throws the code that tells the cases apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_xml_document plain;
        EXPECT_FALSE(plain.load_file_name(m.wide(c.file).c_str()));
        VXLX_xml_doc strict;
        EXPECT_EQ(code_thrown([&] { strict.load_from_file(m.wide(c.file).c_str()); }), c.code);
        // Nothing is left open: an exclusive open of a present file works.
        if (std::filesystem::exists(m.path(c.file))) {
            HANDLE h = open_exclusive(m.wide(c.file));
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
    }
    VXLX_xml_document plain;
    EXPECT_FALSE(plain.load_file(INVALID_HANDLE_VALUE));
}

TEST(XmlFile, SizeCapIsSixteenMebibytes) {
    TempMachine m;
    const std::string element = "<a/>";
    const std::size_t cap = 16 * 1024 * 1024;
    // Blanks before the first tag are skipped, so both files would parse and differ only in size:
    // 16777212 blanks plus 4 characters is exactly the cap, and the second file is one byte
    // longer.
    write_bytes(m.path("at.xml"), std::string(cap - element.size(), ' ') + element);
    write_bytes(m.path("over.xml"), std::string(cap + 1 - element.size(), ' ') + element);
    VXLX_xml_doc doc;
    EXPECT_NO_THROW(doc.load_from_file(m.wide("at.xml").c_str()));
    EXPECT_EQ(describe(doc.root()), "?xml(version=1.0){a}");
    EXPECT_EQ(code_thrown([&] { doc.load_from_file(m.wide("over.xml").c_str()); }),
              ERROR_FILE_TOO_LARGE);
}

TEST(XmlFile, FileHeldByAnotherOpenerIsRefused) {
    TempMachine m;
    write_bytes(m.path("held.xml"), "<a/>");
    HANDLE holder = open_exclusive(m.wide("held.xml"));
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    VXLX_xml_doc doc;
    EXPECT_EQ(code_thrown([&] { doc.load_from_file(m.wide("held.xml").c_str()); }),
              ERROR_SHARING_VIOLATION);
    // The failed load leaves nothing to save. Without a new document the write would throw
    // 0xE0800002 and never reach the sharing check.
    ASSERT_TRUE(doc.new_document());
    EXPECT_EQ(code_thrown([&] { doc.write_to_file(m.wide("held.xml").c_str()); }),
              ERROR_SHARING_VIOLATION);
    // The holder shares nothing, so it must be closed before the reader below can open the file.
    CloseHandle(holder);

    // A load shares reading; a save shares nothing.
    HANDLE reader = CreateFileW(m.wide("held.xml").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_NO_THROW(doc.load_from_file(m.wide("held.xml").c_str()));
    VXLX_xml_document plain;
    ASSERT_TRUE(plain.new_document());
    EXPECT_FALSE(plain.save_file_name(m.wide("held.xml").c_str()));
    CloseHandle(reader);
    // The same save succeeds once the reader is closed, which shows that the open handle caused
    // the refusal.
    EXPECT_TRUE(plain.save_file_name(m.wide("held.xml").c_str()));
}

TEST(XmlFile, DocumentThatCannotBeSavedTouchesNoFile) {
    TempMachine m;
    VXLX_xml_document plain;
    EXPECT_FALSE(plain.save_file_name(m.wide("x.xml").c_str()));
    EXPECT_FALSE(std::filesystem::exists(m.path("x.xml")));
    VXLX_xml_doc strict;
    EXPECT_EQ(code_thrown([&] { strict.write_to_file(m.wide("x.xml").c_str()); }), 0xE0800002u);

    write_bytes(m.path("kept.xml"), "<kept/>");
    ASSERT_TRUE(strict.new_document());
    VXLX_xml_element* e = strict.root();
    // add_child has no depth limit, so 300 nested elements can be built; it is the save that
    // refuses them.
    for (int i = 0; i < 300; ++i) e = e->add_child(u"e");
    EXPECT_EQ(code_thrown([&] { strict.write_to_file(m.wide("kept.xml").c_str()); }),
              0xE0800003u);
    // The old content survives, so the depth failure has to come before the file is opened for
    // writing and emptied.
    EXPECT_EQ(read_bytes(m.path("kept.xml")), "<kept/>");
}

}  // namespace
