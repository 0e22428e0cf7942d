// Resources: the compiler's errors, strings and dialogs by id (rectangles
// and font from the template) from the program, a module and a language
// file, language files as data only, and damaged data files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "blob_writer.h"
#include "resource_source.h"
#include "ui/controls.h"
#include "ui/gdi.h"
#include "ui/resources.h"
#include "ui_driver.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// Reads strings, dialogs and raw items back through the resource calls and compares them with what
// their sources say. A null instance means the program itself; other handles come from a module
// loaded as code or a language file loaded as data. Strings and templates are looked up directly,
// while dialogs run as UiDriver tasks that end_with_ok closes on a command. Combined and damaged
// language files are written into a TempFolder first. Error codes are read right after the failing
// call, before another call can replace them.
std::vector<std::byte> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Read as char because the iterator must match the stream's character type, then copied over
    // as bytes. The extra parentheses keep the line from being taken for a function declaration. A
    // file that cannot be opened gives an empty vector.
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes) {
    // trunc matters where a name is used again: a shorter file must not keep the tail of the one
    // before. The temporary stream closes at the end of the statement, so the file is complete
    // before it is loaded.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::u16string wide(const fs::path& path) { return win32::utf8_to_utf16(path.string()); }

// A failed lookup has length 0 and gives an empty string, with the error left for the caller to
// read. Texts of more than 255 units would be cut.
std::u16string string_of(HINSTANCE instance, UINT id) {
    WCHAR buffer[256];
    const int length = LoadStringW(instance, id, buffer, 256);
    return std::u16string(buffer, static_cast<std::size_t>(length));
}

// A folder of its own for the files a test makes.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the X characters in place and creates the folder, so the pattern must
        // be writable, and two runs do not get the same folder.
        std::string pattern = (fs::temp_directory_path() / "vxui-resources-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

TEST(ResourceCompiler, BadSourcesStopWithTheFileAndLine) {
    struct Case {
        const char* name;
        const char* source;
        const char* error;
    };
    const Case cases[] = {
        {"unknown statement", "string 1 \"a\"\nmenu 5\n", "t.vxrc:2: unknown statement 'menu'"},
        {"unterminated string", "\nstring 1 \"open\n", "t.vxrc:2: unterminated string"},
        {"duplicate string", "string 7 \"a\"\n# again\nstring 7 \"b\"\n", "t.vxrc:3: duplicate string id 7"},
        {"duplicate dialog", "dialog 5 0 0 1 1\nend\ndialog 5 0 0 1 1\nend\n", "t.vxrc:3: duplicate id"},
        {"duplicate control", "dialog 5 0 0 1 1\ncontrol 1 Button \"a\" 0 0 0 1 1\n"
                              "control 1 Edit \"b\" 0 0 0 1 1 WS_EX_CONTROLPARENT\nend\n", "t.vxrc:3: duplicate control id"},
        {"unknown in a dialog", "dialog 5 0 0 1 1\nmenu\nend\n", "t.vxrc:2: unknown statement 'menu' in a dialog"},
        {"dialog without end", "\ndialog 5 0 0 1 1\ncaption \"x\"\n", "t.vxrc:2: dialog without 'end'"},
        {"bad number", "string 12z \"a\"\n", "t.vxrc:1: '12z' is no number"},
        {"id out of range", "icon 70000 1 1\n", "t.vxrc:1: '70000' is out of range"},
        {"unknown style", "dialog 5 0 0 1 1\nstyle WS_NOPE\nend\n", "t.vxrc:2: 'WS_NOPE' is no number"},
        {"missing file", "binary REGISTRY 1 \"absent.rgs\"\n", "t.vxrc:1: cannot read"},
        {"bad version", "version\nfileversion 1.2.3\nend\n", "t.vxrc:2: a version is a.b.c.d"},
        {"not UTF-8", "string 1 \"\xC3\x28\"\n", "t.vxrc:1: the line is not UTF-8"},
        {"picture without end", "icon 1 16 16 picture\nrect 0 0 4 4\n", "t.vxrc:1: picture without 'end'"},
        {"not a picture", "icon 1 16 16 drawing\n", "t.vxrc:1: 'drawing' is not 'picture'"},
        {"bad colour", "metafile 2 8 8\nbrush red\nend\n", "t.vxrc:2: a colour is RRGGBB"},
        {"two-point polygon", "metafile 2 8 8\npolygon 0 0 4 4\nend\n", "t.vxrc:2: a polygon takes three points"},
        {"unknown in a picture", "bitmap 3 8 8 picture\nline 0 0 4 4\nend\n",
         "t.vxrc:2: unknown statement 'line' in a picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The text is passed in directly; the path supplies the file name that the messages
            // carry.
            vxrc::parse_source(c.source, fs::path(VXUI_TESTDATA) / "t.vxrc");
            // Reached when parse_source threw nothing; without it a source that was wrongly taken
            // would pass the test.
            ADD_FAILURE() << "accepted";
        } catch (const vxrc::SourceError& error) {
            // Searched for as a part, because the message may hold a folder before the file name
            // or more words after the expected ones.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(Strings, LoadStringWCopiesCutsAndPointsIntoTheResources) {
    // Strings lie in bundles of 16. Id 1 is in bundle 1, 17 and 18 are in bundle 2, and 0xFFFF is
    // the last place of the last bundle: 0xFFFF / 16 + 1 = 4096, place 15.
    EXPECT_EQ(string_of(nullptr, 1), u"Plain text");
    EXPECT_EQ(string_of(nullptr, 17), u"Größe € 𝄞 — Ünïcode");
    EXPECT_EQ(string_of(nullptr, 18), u"Line one\nLine \"two\"\tend");
    EXPECT_EQ(string_of(nullptr, 0xFFFF), u"last id");

    WCHAR buffer[8] = {u'x', u'x'};
    // Room for one unit holds the terminator alone: nothing is copied, but the x must be gone.
    EXPECT_EQ(LoadStringW(nullptr, 1, buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0);
    // Six units hold five letters and the terminator, so the text is cut after the first word.
    EXPECT_EQ(LoadStringW(nullptr, 1, buffer, 6), 5);
    EXPECT_EQ(std::u16string(buffer), u"Plain");

    const WCHAR* pointer = nullptr;
    // With size 0, LoadStringW stores a pointer to the text in the variable instead of copying.
    // The text there need not end in a zero, so the returned length has to be used. It counts
    // UTF-16 units: the clef takes two, which makes 20 for 19 characters.
    EXPECT_EQ(LoadStringW(nullptr, 17, reinterpret_cast<LPWSTR>(&pointer), 0), 20);
    EXPECT_EQ(std::u16string(pointer, 20), u"Größe € 𝄞 — Ünïcode");

    struct Missing {
        UINT id;
        DWORD error;
    };
    // Id 2 lies in the same bundle as string 1 and has length 0 there, while 0x10000 is past the
    // 16-bit range and is turned away before any lookup. Both must look the same to the caller.
    for (const Missing& m : {Missing{2, ERROR_RESOURCE_NAME_NOT_FOUND}, Missing{40, ERROR_RESOURCE_NAME_NOT_FOUND},
                             Missing{0x10000, ERROR_RESOURCE_NAME_NOT_FOUND}}) {
        SCOPED_TRACE(m.id);
        // Set again for each id, to show that a failed load empties the buffer.
        buffer[0] = u'x';
        EXPECT_EQ(LoadStringW(nullptr, m.id, buffer, 8), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(GetLastError(), m.error);
    }
}

TEST(Resources, NamedItemsAreTheirSourceFiles) {
    // The last two rows must reach the same item: the case of a type name does not matter, and the
    // text #101 stands for the number 101.
    for (const auto& [type, name, file] : {std::tuple{u"Metafiles", MAKEINTRESOURCEW(7006), "banner.emf"},
                                           std::tuple{u"registry", MAKEINTRESOURCEW(101), "module.rgs"},
                                           std::tuple{u"REGISTRY", static_cast<LPWSTR>(const_cast<WCHAR*>(u"#101")), "module.rgs"}}) {
        SCOPED_TRACE(file);
        const HRSRC found = FindResourceW(nullptr, name, type);
        ASSERT_NE(found, nullptr) << GetLastError();
        // The pointer leads into the program's own resources, so there is nothing to free.
        const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(nullptr, found)));
        const std::vector<std::byte> expected = file_bytes(fs::path(VXUI_TESTDATA) / file);
        ASSERT_EQ(SizeofResource(nullptr, found), expected.size());
        EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
    }
    // A missing type and a missing name under an existing type have different errors.
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), u"Absent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7007), u"Metafiles"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// The low word of wparam is the id of the control, so a test chooses the dialog's result by
// sending WM_COMMAND with IDOK or IDCANCEL.
INT_PTR end_with_ok(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_COMMAND) EndDialog(dialog, LOWORD(static_cast<DWORD>(wparam)));
    return message == WM_INITDIALOG;
}

TEST(Dialogs, ATemplateByIdShowsItsCaptionTextsAndControlRectangles) {
    UiDriver driver;
    auto task = driver.start([] { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, end_with_ok, 0); });
    // Found by its template number, not by its caption, which is itself under test.
    const HWND dialog = driver.wait_for_window(WORD{100});
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ui::test::window_text(dialog), u"Drive properties");
    EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, IDCANCEL)), u"Cancel");
    EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, 0xFFFF)), u"Größe:");
    // MS Shell Dlg 8: base units 6 x 13, so x * 6 / 4 and y * 13 / 8.
    RECT client, button;
    // A button's client area covers its whole window, so this gives the size from the template: 50
    // x 14 units become 75 x 22 pixels, the rest of 22.75 being dropped.
    GetClientRect(GetDlgItem(dialog, IDOK), &button);
    EXPECT_EQ(button.right, 50 * 6 / 4);
    EXPECT_EQ(button.bottom, 14 * 13 / 8);
    GetWindowRect(GetDlgItem(dialog, IDOK), &button);
    GetWindowRect(dialog, &client);
    // The corner is taken back from screen to client coordinates, so the dialog's caption and
    // border do not count: 90 and 80 units become 135 and 130 pixels.
    POINT at{button.left, button.top};
    ScreenToClient(dialog, &at);
    EXPECT_EQ(at.x, 90 * 6 / 4);
    EXPECT_EQ(at.y, 80 * 13 / 8);
    driver.send(dialog, WM_COMMAND, IDCANCEL);
    EXPECT_EQ(task.result(), IDCANCEL);

    // Failure is -1 here and null for CreateDialogParamW. 0 would not do for DialogBoxParamW, as a
    // dialog may end with that value.
    EXPECT_EQ(driver.run([] { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(99), nullptr, end_with_ok, 0); }), -1);
    EXPECT_EQ(driver.run([] {
        // The last error belongs to a thread, so it is read inside the same call that failed.
        return CreateDialogParamW(nullptr, MAKEINTRESOURCEW(99), nullptr, end_with_ok, 0) == nullptr &&
               GetLastError() == ERROR_RESOURCE_NAME_NOT_FOUND;
    }), true);
}

TEST(Dialogs, BaseUnitsAndFontComeFromTheTemplateFont) {
    UiDriver driver;
    auto task = driver.start([] { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(101), nullptr, end_with_ok, 0); });
    const HWND dialog = driver.wait_for_window(WORD{101});
    ASSERT_NE(dialog, nullptr);
    // Courier New 12 pt: 16 pixels high, base units 10 x 19.
    RECT rect{4, 8, 44, 24};
    // x scales by 10 / 4 and y by 19 / 8: 4 becomes 10, 44 becomes 110, 8 becomes 19 and 24
    // becomes 57. All four divide evenly, so rounding plays no part.
    ASSERT_TRUE(MapDialogRect(dialog, &rect));
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 19);
    EXPECT_EQ(rect.right, 110);
    EXPECT_EQ(rect.bottom, 57);
    RECT button{};
    GetClientRect(GetDlgItem(dialog, IDOK), &button);
    EXPECT_EQ(button.right, 40 * 10 / 4);
    EXPECT_EQ(button.bottom, 16 * 19 / 8);
    const HGDIOBJ font = reinterpret_cast<HGDIOBJ>(driver.send(dialog, WM_GETFONT));
    ASSERT_NE(font, nullptr);
    // The controls share the dialog's one font and do not own copies.
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(driver.send(GetDlgItem(dialog, IDOK), WM_GETFONT)), font);
    LOGFONTW record{};
    ASSERT_EQ(GetObjectW(font, sizeof record, &record), static_cast<int>(sizeof record));
    // A negative height means the height of the characters without the internal leading: 12 points
    // at 96 dots per inch are 16 pixels.
    EXPECT_EQ(record.lfHeight, -16);
    EXPECT_EQ(std::u16string(record.lfFaceName), u"Courier New");
    driver.send(dialog, WM_COMMAND, IDOK);
    EXPECT_EQ(task.result(), IDOK);
    // The dialog's font went with it.
    EXPECT_EQ(GetObjectW(font, 0, nullptr), 0);
}

// The size of the image a static shows (0 x 0: none).
SIZE image_of(HWND control) {
    const auto image = reinterpret_cast<HGDIOBJ>(SendMessageW(control, STM_GETIMAGE, IMAGE_BITMAP, 0));
    BITMAP size{};
    // The handle alone does not tell a bitmap from an icon. A BITMAP is filled in completely for a
    // bitmap only, so another handle that is not null is tried as an icon next.
    if (image && GetObjectW(image, sizeof size, &size) == static_cast<int>(sizeof size))
        return {size.bmWidth, size.bmHeight};
    ICONINFO info{};
    if (!image || !GetIconInfo(static_cast<HICON>(image), &info)) return {0, 0};
    // GetIconInfo makes two new bitmaps that belong to the caller. The size has to be read before
    // they are deleted.
    GetObjectW(info.hbmColor, sizeof size, &size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return {size.bmWidth, size.bmHeight};
}

TEST(Dialogs, AnIconOrBitmapStaticShowsTheImageItsTemplateTextNamesFromTheDialogsModule) {
    UiDriver driver;
    const auto sizes = [&](HINSTANCE instance, WORD id, std::initializer_list<int> controls) {
        // Creating, reading and destroying happen in one driver call and so on one thread, as a
        // window can be destroyed only by the thread that made it.
        return driver.run([=] {
            const HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(id), nullptr, end_with_ok, 0);
            std::vector<std::pair<LONG, LONG>> found;
            for (int control : controls) {
                const SIZE size = image_of(GetDlgItem(dialog, control));
                found.emplace_back(size.cx, size.cy);
            }
            DestroyWindow(dialog);
            return found;
        });
    };
    using Sizes = std::vector<std::pair<LONG, LONG>>;
    // A bitmap and an icon by number; an absent one, a text static and a
    // name that is no number show none.
    EXPECT_EQ(sizes(nullptr, 102, {10, 11, 12, 13, 14}), (Sizes{{480, 60}, {32, 32}, {0, 0}, {0, 0}, {0, 0}}));
    // A module's dialog shows the module's icon 300, not the program's.
    const HMODULE module = LoadLibraryW(win32::utf8_to_utf16(VXUI_RESOURCE_MODULE).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(sizes(module, 100, {2}), (Sizes{{16, 16}}));
    // The dialog was already destroyed inside sizes, so no window still depends on the module.
    FreeLibrary(module);
}

TEST(Modules, AModuleHasItsOwnResources) {
    const HMODULE module = LoadLibraryW(win32::utf8_to_utf16(VXUI_RESOURCE_MODULE).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // Both have a string 1, so a lookup that ignored the instance would give the same text twice.
    EXPECT_EQ(string_of(module, 1), u"Module text");
    EXPECT_EQ(string_of(nullptr, 1), u"Plain text");
    ui::DialogTemplate t;
    ASSERT_EQ(ui::load_dialog_template(module, MAKEINTRESOURCEW(100), t), ERROR_SUCCESS);
    EXPECT_EQ(t.caption, u"Module dialog");
    EXPECT_EQ(t.resource_id, 100);
    EXPECT_TRUE(FreeLibrary(module));
    // The handle is stale now. The lookup has to notice that and not follow it into unloaded
    // memory.
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_STRING), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(LanguageFiles, ADataFileReplacesTextsAndDialogsAndRunsNothing) {
    const HMODULE language = LoadLibraryExW(wide(VXUI_LANGUAGE_FILE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(language, nullptr) << GetLastError();
    EXPECT_EQ(string_of(language, 1), u"Klartext");
    // A data handle has resources but no procedures. The error must be about the procedure, as the
    // handle itself is valid.
    EXPECT_EQ(GetProcAddress(language, "vxui_resource_module_present"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    {
        // The inner block ends the driver before the language file that supplied its dialog is
        // freed.
        UiDriver driver;
        auto task = driver.start([&] { return DialogBoxParamW(language, MAKEINTRESOURCEW(100), nullptr, end_with_ok, 0); });
        const HWND dialog = driver.wait_for_window(WORD{100});
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(ui::test::window_text(dialog), u"Laufwerkseigenschaften");
        EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, IDCANCEL)), u"Abbrechen");
        driver.send(dialog, WM_COMMAND, IDOK);
        EXPECT_EQ(task.result(), IDOK);
    }
    EXPECT_TRUE(FreeLibrary(language));
    // LoadStringW returns 0 for the stale handle, which string_of turns into an empty text.
    EXPECT_EQ(string_of(language, 1), u"");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Never code: loading it as a module is refused.
    EXPECT_EQ(LoadLibraryW(wide(VXUI_LANGUAGE_FILE).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

// One ELF file is opened first as data and then as code, and running its start-up code leaves the
// file named in VXUI_MARKER. The second half is the proof of the first: if the module could not
// write its marker at all, finding none would mean nothing.
TEST(LanguageFiles, AnElfLanguageFileStaysData) {
    TempFolder folder;
    const fs::path marker = folder / "ran";
    const fs::path file = folder / "VXLANG.LNG";
    fs::copy_file(VXUI_MARKER_MODULE, file);
    ::setenv("VXUI_MARKER", marker.c_str(), 1);
    const HMODULE language = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(language, nullptr) << GetLastError();
    EXPECT_EQ(string_of(language, 1), u"Klartext");
    EXPECT_EQ(GetProcAddress(language, "leave_marker"), nullptr);
    EXPECT_TRUE(FreeLibrary(language));
    // Looked for after FreeLibrary, so code run at unloading would show as well.
    EXPECT_FALSE(fs::exists(marker));

    // Loaded as code, the same file would have left it.
    const HMODULE code = LoadLibraryW(wide(file).c_str());
    ASSERT_NE(code, nullptr) << GetLastError();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(FreeLibrary(code));
    ::unsetenv("VXUI_MARKER");
}

TEST(LanguageFiles, BlobsOneAfterTheOtherAreOneSetAndTheFirstWins) {
    const auto blob = [](const char* source) { return vxrc::write_blob(vxrc::parse_source(source, "x.vxrc")); };
    // Ids 1 and 2 are in the first blob; 1, 3 and 40 are in the second. Id 1 is in both, which
    // shows the order of precedence.
    std::vector<std::byte> both = blob("string 1 \"first\"\nstring 2 \"only first\"\n");
    // String 3 shares its bundle of 16 with 1 and 2: the bundles are one.
    const std::vector<std::byte> second =
        blob("string 1 \"second\"\nstring 3 \"same bundle\"\nstring 40 \"only second\"\n");
    // The blobs simply stand end to end in one file, so the loader has to go on after the end of
    // the first.
    both.insert(both.end(), second.begin(), second.end());
    TempFolder folder;
    write_bytes(folder / "TWO.LNG", both);
    const HMODULE language = LoadLibraryExW(wide(folder / "TWO.LNG").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(language, nullptr) << GetLastError();
    EXPECT_EQ(string_of(language, 1), u"first");
    EXPECT_EQ(string_of(language, 2), u"only first");
    EXPECT_EQ(string_of(language, 40), u"only second");
    // The first blob has this bundle too, but with no text at 3. A lookup that stopped there would
    // not find it.
    EXPECT_EQ(string_of(language, 3), u"same bundle");
    // Neither blob has a string 4: it is an empty place in a bundle that exists.
    EXPECT_EQ(string_of(language, 4), u"");
    EXPECT_TRUE(FreeLibrary(language));
}

TEST(LanguageFiles, DamagedDataFilesAreRefusedWithoutReadingPastThem) {
    const std::vector<std::byte> good = file_bytes(VXUI_LANGUAGE_FILE);
    // Overwrites four bytes of an otherwise good file, so a patched case has one thing wrong. The
    // offset plus 4 must stay within the file.
    const auto patched = [&](std::size_t at, DWORD value) {
        std::vector<std::byte> bytes = good;
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        DWORD error;
    };
    // Two errors are told apart: the text file and the empty one are not recognised at all, while
    // the others begin like a language file and fail on what follows. An item placed two bytes
    // before the end starts inside the file, so a check of the start alone would let it through.
    const Case cases[] = {
        {"text file", {std::byte{'h'}, std::byte{'i'}, std::byte{'!'}, std::byte{'\n'}}, ERROR_BAD_EXE_FORMAT},
        {"empty", {}, ERROR_BAD_EXE_FORMAT},
        {"header cut", std::vector<std::byte>(good.begin(), good.begin() + 10), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"cut in the data", std::vector<std::byte>(good.begin(), good.end() - 4), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"entry count too large", patched(8, 0x10000000), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"item past the end", patched(16 + 8, static_cast<DWORD>(good.size() - 2)), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"name past the end", patched(16 + 4, 0x80000000 | static_cast<DWORD>(good.size())), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"other version", patched(4, 2), ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(folder / "BAD.LNG", c.bytes);
        const HMODULE language = LoadLibraryExW(wide(folder / "BAD.LNG").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        EXPECT_EQ(language, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        // Runs only if a bad file was accepted, so that one failed case does not keep its file
        // loaded during the next.
        if (language) FreeLibrary(language);
    }
}

}  // namespace
