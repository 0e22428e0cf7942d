// The error exports over the error-text files of a module loaded from a
// temporary installation folder: which file or fall-back gives a text, what
// reaches the caller's buffer, the error dialog, and the language library
// that a copy of the library loaded from such a folder takes at its start.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/scoped_language.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "uilib_test_installation.h"
#include "vxui/vxui.h"

namespace {

// Checks the error exports against real files: a case lays out a folder, loads a module from it
// and asks for a text by code, so the search for a source, the parsing and the cutting are tested
// together. ErrorModule makes its module the library's source of error texts while it lives, and
// the fixture fixes the language, which decides the language folders searched. Where a dialog
// opens, UiDriver starts the modal call, reads the controls and closes it. The last test loads
// separate copies of the library, because a language library is taken only at the first call.
constexpr DWORD vx_code = 0xE0800003;  // no system text
constexpr DWORD access_denied = 5;     // the system has a text
// FormatMessage ends its text with CR LF, and the export passes that on untrimmed.
constexpr std::u16string_view access_denied_text = u"Access is denied.\r\n";

using uilib_test::Files;

// UTF-16LE with a byte-order mark, as the XML reader takes it.
std::string utf16_file(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    // Low byte first, as the mark announces: u'A' (0x0041) becomes the bytes 41 00.
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The entries go in unescaped, so they must be well-formed XML themselves.
std::string errors_xml(std::string_view entries) {
    return "<?xml version=\"1.0\"?>\n<VaultrixErrors>" + std::string(entries) +
           "</VaultrixErrors>\n";
}

// The code is written as given, which lets a case use capitals or fewer than eight digits.
std::string entry(std::string_view code, std::string_view inner) {
    return "<Error code=\"" + std::string(code) + "\">" + std::string(inner) + "</Error>";
}

// A file whose one entry has the code and the description.
std::string described(std::string_view code, std::string_view description) {
    return errors_xml(entry(code, "<Description>" + std::string(description) + "</Description>"));
}

// A module loaded from a folder of its own, whose folder the library takes
// the error texts from while it lives.
class ErrorModule {
public:
    // The library holds one error module at a time, so two of these objects must not overlap: the
    // first to go would clear the other's.
    explicit ErrorModule(const Files& files) : installed_(files) {
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, installed_.module);
    }
    // This body runs before installed_ is destroyed, so the library has let go of the handle
    // before the module's owner goes.
    ~ErrorModule() { VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr); }

private:
    uilib_test::InstalledModule installed_;
};

using Export = void (*)(DWORD, WCHAR*, DWORD);

std::u16string text_of(Export lookup, DWORD code) {
    // Filled with '#' and not with zeros, so an empty result can only come from a terminator that
    // the export wrote.
    std::array<WCHAR, 1024> buffer;
    buffer.fill(u'#');
    lookup(code, buffer.data(), DWORD(buffer.size()));
    return buffer.data();
}

class ErrorTexts : public ::testing::Test {
protected:
    // 0x0809 has the primary language 0x0809 & 0x3FF = 0x009, which is why the cases use the
    // folders 0809 and 0009. As a member it is in force before a test's body starts.
    ScopedLanguage british_{"en_GB.UTF-8"};  // 0x0809
};

// The deciding question is whether an XML file could be read at all. One that was read but lacks
// the code goes past the INI to the system's text; one that is missing or malformed passes the
// search on, first to the module's XML and then to the INI. The built-in text comes last, but it
// is also the INI lookup's default.
TEST_F(ErrorTexts, DescriptionComesFromTheFirstSourceThatHasIt) {
    const std::string language_xml = "Languages/0809/VXERRORS.XML";
    const std::string module_xml = "VXERRORS.XML";
    const std::string ini = "VXERRORS.INI";
    // The section for 00000005 is there to be ignored: "Denied by the INI" would turn up in the
    // cases that expect the system's text if the INI were asked after an XML was read.
    const std::string ini_text =
        "[e0800003]\nDescription=From the INI\n[00000005]\nDescription=Denied by the INI\n";
    struct Case {
        const char* name;
        Files files;
        DWORD code;
        std::u16string expected;
    };
    // For code 5 with an INI that has only [e0800003], the INI lookup gives its default, "Unknown
    // error"; the buffer is not empty, so the system is not asked. With [00000005] and an empty
    // Description the buffer stays empty, and "Access is denied." follows. An XML entry without a
    // Description differs: it counts as found, and its empty text stands.
    const Case cases[] = {
        {"the language folder's XML wins over the module's",
         {{language_xml, utf16_file(u"<VaultrixErrors><Error code=\"e0800003\">"
                                    u"<Description>Aus der Sprache</Description>"
                                    u"</Error></VaultrixErrors>")},
          {module_xml, described("e0800003", "From the module")}},
         vx_code, u"Aus der Sprache"},
        {"a primary-language folder serves too",
         {{"Languages/0009/VXERRORS.XML", described("e0800003", "Primary")}},
         vx_code, u"Primary"},
        {"the code is compared without case; the first Description counts",
         {{module_xml, errors_xml(entry("E0800003", "<Description>First</Description>"
                                                    "<Description>Second</Description>"))}},
         vx_code, u"First"},
        {"an entry without a Description is an empty text",
         {{module_xml, errors_xml(entry("e0800003", "<Notes>Only notes</Notes>"))}, {ini, ini_text}},
         vx_code, u""},
        {"XML without the code: the system's text",
         {{module_xml, described("e0800003", "Other")}, {ini, ini_text}},
         access_denied, std::u16string(access_denied_text)},
        {"XML without the code and no system text",
         {{module_xml, described("00000005", "Other")}, {ini, ini_text}},
         vx_code, u"Unknown error"},
        {"a code that is not eight digits matches nothing",
         {{module_xml, described("5", "Short code")}},
         access_denied, std::u16string(access_denied_text)},
        {"another top element counts as read: no INI",
         {{module_xml, "<?xml version=\"1.0\"?><OtherErrors/>"}, {ini, ini_text}},
         vx_code, u"Unknown error"},
        {"a malformed language XML falls back to the module's",
         {{language_xml, "<VaultrixErrors><Error code=\"e0800003\"><Descr"},
          {module_xml, described("e0800003", "From the module")}},
         vx_code, u"From the module"},
        {"no XML read: the INI's section",
         {{module_xml, "<VaultrixErrors><Error"}, {ini, ini_text}},
         vx_code, u"From the INI"},
        {"no XML and the INI without the section: the system is not asked",
         {{ini, "[e0800003]\nDescription=Other\n"}},
         access_denied, u"Unknown error"},
        {"no files at all", {}, access_denied, u"Unknown error"},
        {"an empty INI value: the system's text",
         {{ini, "[00000005]\nDescription=\n"}},
         access_denied, std::u16string(access_denied_text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and module for each case, so no file of an earlier case can answer.
        ErrorModule module(c.files);
        EXPECT_EQ(text_of(VXUI_get_error_description, c.code), c.expected);
    }
}

// Notes have one source, with no language folder, INI or system text behind it. The language
// folder and the INI each get a Notes text here that must not come back.
TEST_F(ErrorTexts, NotesComeOnlyFromTheModuleFoldersXml) {
    struct Case {
        const char* name;
        Files files;
        std::u16string expected;
    };
    const Case cases[] = {
        {"the module's Notes",
         {{"VXERRORS.XML", errors_xml(entry("e0800003", "<Description>D</Description>"
                                                        "<Notes>Call the help desk</Notes>"))}},
         u"Call the help desk"},
        {"the language folder's are not read",
         {{"Languages/0809/VXERRORS.XML", errors_xml(entry("e0800003", "<Notes>Sprache</Notes>"))}},
         u""},
        {"an entry without Notes", {{"VXERRORS.XML", described("e0800003", "D")}}, u""},
        {"no XML: nothing falls back", {{"VXERRORS.INI", "[e0800003]\nDescription=D\nNotes=N\n"}}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorModule module(c.files);
        // The empty results rest on look_up(), which terminates the buffer before it starts the
        // lookup.
        EXPECT_EQ(text_of(VXUI_get_error_notes, vx_code), c.expected);
    }
}

// The size counts the terminator: the eight letters ABCDEFGH in a size of 8 come back as ABCDEFG.
// A size below 2 or a null buffer gets nothing written.
TEST_F(ErrorTexts, TextsAreCutToTheBufferWithTheirTerminator) {
    const std::string huge(5000, 'x');
    const Files files = {
        {"VXERRORS.XML", errors_xml(entry("e0800003", "<Description>ABCDEFGH</Description>"
                                                       "<Notes>ABCDEFGH</Notes>") +
                                    entry("e0800004", "<Description>" + huge + "</Description>") +
                                    entry("e0800005", "<Notes>None</Notes>"))},
    };
    ErrorModule module(files);
    struct Case {
        const char* name;
        Export lookup;
        DWORD code;
        bool null_buffer;
        DWORD size;
        std::u16string expected;  // "#" when nothing may be written
    };
    // 0xE0800006 has no entry, so its text is the built-in "Unknown error", of which size 5 leaves
    // "Unkn". At size 8 the system's text keeps seven characters, the space after "Access"
    // included.
    const Case cases[] = {
        {"null buffer", VXUI_get_error_description, vx_code, true, 16, u"#"},
        {"size 0", VXUI_get_error_description, vx_code, false, 0, u"#"},
        {"size 1", VXUI_get_error_description, vx_code, false, 1, u"#"},
        {"size 1, notes", VXUI_get_error_notes, vx_code, false, 1, u"#"},
        {"a text of exactly the size", VXUI_get_error_description, vx_code, false, 8, u"ABCDEFG"},
        {"notes of exactly the size", VXUI_get_error_notes, vx_code, false, 8, u"ABCDEFG"},
        {"a huge text", VXUI_get_error_description, 0xE0800004, false, 1024, std::u16string(1023, u'x')},
        {"the built-in text", VXUI_get_error_description, 0xE0800006, false, 5, u"Unkn"},
        {"the system's text", VXUI_get_error_description, access_denied, false, 8, u"Access "},
        {"an entry without a Description", VXUI_get_error_description, 0xE0800005, false, 8, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the largest size tested, 1024, so that buffer[c.size] exists in every case.
        std::array<WCHAR, 1100> buffer;
        buffer.fill(u'#');
        // Ends the string even if the export wrote no terminator, so the comparison below stays
        // inside the array.
        buffer.back() = u'\0';
        // In the null case the array is not handed over, so that case shows only that the call
        // returns.
        c.lookup(c.code, c.null_buffer ? nullptr : buffer.data(), c.size);
        if (c.expected == u"#") {
            EXPECT_EQ(buffer[0], u'#');
            continue;
        }
        EXPECT_EQ(std::u16string(buffer.data()), c.expected);
        // The first unit past the given size: with size 8 the terminator may be at most at
        // buffer[7], and buffer[8] must still be '#'.
        EXPECT_EQ(buffer[c.size], u'#') << "written past the size";
    }
}

TEST_F(ErrorTexts, TheErrorDialogShowsTheCodeAndTheGivenOrLookedUpText) {
    ErrorModule module({{"VXERRORS.XML", described("e0800003", "From the file")}});
    struct Case {
        const char* name;
        const WCHAR* text;
        std::u16string shown;
    };
    const Case cases[] = {
        {"a text given, although the file has another", u"Given text", u"Given text"},
        {"no text: the description", nullptr, u"From the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        // The export returns only once the dialog is closed, so the driver starts it while the
        // test goes on to find the window, read it and press OK.
        auto shown = driver.start([&] { VXUI_display_error(vx_code, c.text, 0, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{910});
        EXPECT_EQ(driver.text(dialog), u"Sentorin Error");
        EXPECT_EQ(driver.text(driver.control(dialog, 8041)), u"0xe0800003");
        EXPECT_EQ(driver.text(driver.control(dialog, 1010)), c.shown);
        driver.press_button(dialog, IDOK);
        // The lambda refers to c and the driver belongs to this round, so the call must be over
        // before the round ends.
        shown.result();
    }
}

// A copy of the library loaded by path from a folder of its own starts (and
// takes its language library) at its first call.
template <class Function>
Function export_of(const uilib_test::InstalledModule& library, const char* name) {
    // The signature is the caller's word and must match the export's. A missing export gives null,
    // which the test asserts against before it calls anything.
    return reinterpret_cast<Function>(GetProcAddress(library.module, name));
}

// Each case needs a copy of its own: once a library has started, its choice of language library is
// made, and new files would change nothing.
TEST_F(ErrorTexts, TheLibraryTakesItsLanguageLibraryAtItsStart) {
    const std::string language = uilib_test::file_bytes(VXUI_TEST_LANGUAGE_FILE);
    // An empty file would make the translated cases fail for a reason that has nothing to do with
    // the search.
    ASSERT_FALSE(language.empty());
    struct Case {
        const char* name;
        Files files;
        bool translated;
    };
    const Case cases[] = {
        {"<base name>.LNG in the language's folder", {{"Languages/0809/VxUILib.LNG", language}}, true},
        {"the library's own file name there", {{"Languages/0809/VxUILib.dll", language}}, true},
        {"in the primary language's folder", {{"Languages/0009/VxUILib.LNG", language}}, true},
        {"a damaged language library is ignored",
         {{"Languages/0809/VxUILib.LNG", "not a resource file"}}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy is named VxUILib.dll, and the two file names looked for in the language folder,
        // VxUILib.LNG and VxUILib.dll, follow from that.
        const uilib_test::InstalledModule copy(c.files, "VxUILib.dll", VXUI_LIBRARY_FILE);
        // The exports are taken from the copy by name; a direct call would reach the library the
        // test itself uses, whose language is already settled.
        const auto set_dispatch = export_of<void (*)(HANDLE, const void*, HINSTANCE, HMODULE)>(
            copy, "VXUI_set_gina_dispatch");
        const auto display_error =
            export_of<void (*)(DWORD, const WCHAR*, DWORD, HWND)>(copy, "VXUI_display_error");
        const auto display_message =
            export_of<INT (*)(HWND, DWORD, DWORD)>(copy, "VXUI_display_message_ex");
        ASSERT_TRUE(set_dispatch && display_error && display_message);
        // Its error texts come from its own folder.
        set_dispatch(nullptr, nullptr, nullptr, copy.module);

        UiDriver driver;
        auto shown = driver.start([&] { display_error(vx_code, nullptr, 0, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{910});
        EXPECT_EQ(driver.text(dialog), c.translated ? u"Sentorin Fehler" : u"Sentorin Error");
        // The folder has no error files and the code no system text, so the description ends at
        // the built-in string, which the language library translates when it was taken.
        EXPECT_EQ(driver.text(driver.control(dialog, 1010)),
                  c.translated ? u"Unbekannter Fehler" : u"Unknown error");
        driver.press_button(dialog, IDOK);
        shown.result();

        // The title comes from the language library; a text it lacks, from
        // the library's own.
        const std::u16string title =
            c.translated ? u"Quorvane Sentorin (Pr\u00fcfung)" : u"Quorvane Sentorin";
        // Set up before the call, because the box is answered while display_message is still
        // running.
        driver.expect_box(
            [&](const ui::test::BoxRequest& box) {
                return box.caption == title &&
                       box.text == u"The password has been successfully changed";
            },
            IDOK);
        EXPECT_EQ(driver.run([&] { return display_message(nullptr, 1, 0); }), 0);
        EXPECT_EQ(driver.boxes().size(), 1u);
    }
}

}  // namespace
