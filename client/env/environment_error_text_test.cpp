// Error texts: the XML file's entry ends the lookup, the INI file is read
// only when the XML file does not load, the system text fills the rest; and
// the boundary trace lines take their description from the environment.

#include "vxlx/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "env/environment_test_installation.h"
#include "support/recording_sink.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

// Checks which source an error text comes from and how it is fitted to the caller's buffer. The
// tests write the XML and INI constants below into an installation as needed and ask an
// environment for a code. Where the system's text is expected, the answer is compared with what
// FormatMessageW gives, so no system wording is fixed here. The last two tests throw inside
// VXLX_run_boundary and read the trace lines a RecordingSink collects, which exercises the hook
// instead of a direct call.
constexpr DWORD file_not_found = 2;  // has a system text

std::u16string system_text(DWORD code) {
    WCHAR text[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, 512, nullptr);
    return text;
}

// The second entry lacks a Description on purpose: 0xE0010001 is found, so the text must be empty
// although the INI has one for it.
constexpr char errors_xml[] =
    "<?xml version=\"1.0\"?>\r\n<VaultrixErrors>\r\n"
    "  <Error code=\"00000002\"><Description>Datei fehlt</Description></Error>\r\n"
    "  <Error code=\"e0010001\"><Other>x</Other></Error>\r\n"
    "</VaultrixErrors>\r\n";
constexpr char other_xml[] =
    "<VaultrixErrors><Error code=\"e0050006\"><Description>d</Description></Error>"
    "</VaultrixErrors>";
// The Error element is never closed, so the file is not well-formed and must count as not loaded
// as a whole.
constexpr char broken_xml[] = "<VaultrixErrors><Error code='00000002'></VaultrixErrors>";
// Has a text for both codes, so a wrong turn to the INI would show in the cases that expect
// another source.
constexpr char errors_ini[] =
    "[00000002]\r\nDescription=From the INI\r\n[e0010001]\r\nDescription=INI locked\r\n";

}  // namespace

TEST(EnvironmentErrorText, Precedence) {
    struct Case {
        const char* name;
        const char* xml;  // null: no file
        DWORD code;
        // No value and an empty text differ: the first asks for the system's text, the second
        // requires the result to be empty.
        std::optional<std::u16string> expected;  // none: the system text
    };
    const Case cases[] = {
        {"entry", errors_xml, file_not_found, u"Datei fehlt"},
        {"entry without Description", errors_xml, 0xE0010001, u""},
        {"no entry gives the system text, not the INI", other_xml, file_not_found, {}},
        {"no XML: INI", nullptr, file_not_found, u"From the INI"},
        {"malformed XML counts as none", broken_xml, 0xE0010001, u"INI locked"},
    };
    for (const Case& c : cases) {
        EnvironmentInstallation installation;
        installation.install.write_file("VXERRORS.INI", errors_ini);
        if (c.xml) installation.install.write_file("VXERRORS.XML", c.xml);
        VXLX_environment environment(installation.module, nullptr, nullptr);
        // Filled beforehand so that the case expecting an empty text proves the buffer was
        // cleared.
        WCHAR text[256] = u"stale";
        environment.get_error_description(c.code, text, 256);
        EXPECT_EQ(std::u16string(text), c.expected.value_or(system_text(c.code))) << c.name;
    }
}

TEST(EnvironmentErrorText, NeitherFileGivesTheSystemText) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    WCHAR text[256] = {};
    static_cast<VXRDR_host&>(environment).get_error_description(file_not_found, text, 256);
    EXPECT_EQ(std::u16string(text), system_text(file_not_found));
    // Without this the comparison above could pass with two empty texts.
    EXPECT_FALSE(system_text(file_not_found).empty());

    environment.get_error_description(0xE0123456, text, 256);  // no text anywhere
    EXPECT_EQ(text[0], u'\0');
}

TEST(EnvironmentErrorText, CutToTheBufferAndNarrowForm) {
    EnvironmentInstallation installation;
    installation.install.write_file("VXERRORS.XML", errors_xml);
    VXLX_environment environment(installation.module, nullptr, nullptr);
    // Six places hold "Datei" and the terminator; the rest of "Datei fehlt" is cut.
    WCHAR text[6] = {};
    environment.get_error_description(file_not_found, text, 6);
    EXPECT_EQ(std::u16string(text), u"Datei");
    // One place has room for the terminator only, so the lookup returns before it reads a file.
    WCHAR one[1] = {u'x'};
    environment.get_error_description(file_not_found, one, 1);
    EXPECT_EQ(one[0], u'\0');

    // Eight bytes hold seven characters and the terminator. The narrow form looks the text up in a
    // larger wide buffer first and cuts it on conversion.
    char narrow[8] = {};
    environment.get_error_description_a(file_not_found, narrow, sizeof narrow);
    EXPECT_STREQ(narrow, "Datei f");
}

TEST(EnvironmentErrorText, BoundaryTraceLinesUseTheLookup) {
    EnvironmentInstallation installation;
    installation.install.write_file("VXERRORS.XML", errors_xml);
    // Declared outside the block so that it collects the lines from before and after the
    // environment's end.
    RecordingSink sink;
    {
        VXLX_environment environment(installation.module, nullptr, nullptr);
        EXPECT_EQ(VXLX_run_boundary([] { VXLX_throw(file_not_found); }), file_not_found);
    }
    // Once the environment is gone the hook no longer reaches it.
    VXLX_run_boundary([] { VXLX_throw(file_not_found); });
    // The second line keeps its code but has no description, since the hook went with the
    // environment.
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Error [00000002]: Datei fehlt",
                                                       "Error [00000002]: "}));
}

TEST(EnvironmentErrorText, TheHookFollowsAHostsOwnLookup) {
    class OwnLookup final : public VXLX_environment {
    public:
        using VXLX_environment::VXLX_environment;
        // The XML file also has a text for this code, so "own text" in the trace line shows that
        // the hook calls the overriding method.
        void lookup_error_text(DWORD code, WCHAR* out, DWORD out_size) noexcept override {
            win32::copy_text(out, out_size, code == file_not_found ? u"own text" : u"");
        }
    };
    EnvironmentInstallation installation;
    installation.install.write_file("VXERRORS.XML", errors_xml);
    RecordingSink sink;
    OwnLookup environment(installation.module, nullptr, nullptr);
    VXLX_run_boundary([] { VXLX_throw(file_not_found); });
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Error [00000002]: own text"}));
}
