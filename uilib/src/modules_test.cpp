// The modules dialog as a user meets it: which files an INI file's list or
// the process gives rows, what each row shows, the bytes copied and saved,
// the failures told, and the help page; and the module-list collector's cap.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "module_paths.h"
#include "module_row.h"
#include "support/fake_installation.h"
#include "uilib_test_installation.h"
#include "ui/clipboard.h"
#include "ui/common_controls.h"
#include "ui/file_dialogs.h"
#include "ui/keys.h"
#include "ui/message_box.h"
#include "ui/notify.h"
#include "ui/shell.h"
#include "ui/windows.h"
#include "ui_driver.h"
#include "vxui/vxui.h"
#include "win32/clock_test_hooks.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/text.h"

namespace {

// Drives the modules dialog through its exported functions and checks what ends up in the list
// view, on the clipboard, in the saved file and in the recorded help calls. ModuleFiles makes
// files with one fixed time stamp and an INI file whose section names are their paths;
// InstalledDialog runs the dialog over that file on another thread while the test works its
// controls through UiDriver. rows_of turns the list into plain text rows that the tests search and
// compare. Expected boxes and file dialogs are announced to the driver before the click that opens
// them. Two further tests need no window: they call the path collector and the row builder
// directly.
constexpr WORD modules_dialog = 1003;
constexpr int module_list = 1011, save_button = 1012, copy_button = 1013;

constexpr std::u16string_view copied_message =
    u"The modules information has been saved to the clipboard. You can now paste the "
    u"information in to, for instance, an email or document.";
constexpr std::u16string_view copy_failed_message =
    u"Unable to copy the modules list to the clipboard";
constexpr std::u16string_view save_failed_message = u"Unable to write to the selected file.";

using Row = std::vector<std::u16string>;

using uilib_test::wide;

// Turns UTF-8 or plain ASCII, such as a std::to_string result, into the UTF-16 the dialog's cells
// hold.
std::u16string text(std::string_view utf8) { return win32::utf8_to_utf16(utf8); }

// The list view's rows as the user sees them, in the list's order.
std::vector<Row> rows_of(UiDriver& driver, HWND dialog) {
    const HWND list = driver.control(dialog, module_list);
    std::vector<Row> rows(static_cast<std::size_t>(driver.send(list, LVM_GETITEMCOUNT)));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        // Seven columns: path, version, date, size, then three more version texts. The tests index
        // rows by these positions.
        for (int column = 0; column < 7; ++column) {
            // Zeroed afresh for each cell, so a column that yields no text reads as empty and not
            // as its neighbour's text. A cell longer than 511 characters would be compared cut
            // short.
            WCHAR text[512] = {};
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = text;
            item.cchTextMax = static_cast<int>(std::size(text));
            driver.send(list, LVM_GETITEMTEXTW, index, reinterpret_cast<LPARAM>(&item));
            rows[index].push_back(text);
        }
    }
    return rows;
}

// The match is exact, case included. The pointer points into `rows`, so it is good only while that
// vector lives unchanged; nullptr means no such row.
const Row* row_named(const std::vector<Row>& rows, std::u16string_view path) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const Row& row) { return row[0] == path; });
    return it == rows.end() ? nullptr : &*it;
}

// Compares each path with the one before it, ignoring case. Equal neighbours pass, and so does a
// list of no rows or one, so callers check separately that the rows they need are there.
void expect_sorted(const std::vector<Row>& rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(win32::compare_ordinal_ignore_case(rows[i - 1][0], rows[i][0]), 0)
            << win32::utf16_to_utf8(rows[i][0]);
}

// 2024-07-15 12:00:05 UTC, shown in central Europe's summer time.
constexpr time_t written_at = 1721044805;
constexpr std::u16string_view written_shown = u"July 15, 2024 14:00:05";

// Sets access and modification time alike. A failed assertion here returns from this helper only;
// the test itself goes on, marked as failed.
void set_written(const std::filesystem::path& path) {
    const timespec times[2] = {{written_at, 0}, {written_at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A temporary folder of the files the tests list, all written at the same
// moment; the dialog lists them through an INI file naming them.
class ModuleFiles {
public:
    // Copies a built file into the folder under another name. The stamp comes after the copy,
    // because creating the file gives it the current time. An existing target makes copy_file
    // throw.
    std::filesystem::path copy(const std::filesystem::path& from, std::string_view as) {
        const std::filesystem::path to = folder_.root() / as;
        std::filesystem::copy_file(from, to);
        set_written(to);
        return to;
    }
    std::filesystem::path write(std::string_view as, std::string_view bytes) {
        folder_.write_file(as, bytes);
        set_written(folder_.root() / as);
        return folder_.root() / as;
    }
    std::filesystem::path path(std::string_view name) const { return folder_.root() / name; }
    // Each string becomes a section header with one dummy key, since the dialog takes the section
    // names as its paths: `a.txt` gives `[a.txt]`, then `Key=1`. The text is stored as ANSI, so a
    // path must be expressible there. An empty string gives the header `[]`.
    std::u16string ini(const std::vector<std::u16string>& sections) {
        std::string text;
        for (const std::u16string& section : sections)
            text += "[" + win32::utf16_to_ansi(section) + "]\r\nKey=1\r\n";
        folder_.write_file("modules.ini", text);
        return wide(folder_.root() / "modules.ini");
    }

private:
    FakeInstallation folder_;
};

// Shows the installed-modules dialog over `ini` (nullopt: a null path) on a
// UI thread, until it goes out of scope.
class InstalledDialog {
public:
    // The members are initialised in declaration order, and that order matters: the lambda reads
    // ini_ through `this` on the other thread, so ini_ must be complete before run_ starts.
    // window_ comes last because it waits for the dialog that run_ brings up.
    InstalledDialog(UiDriver& driver, std::optional<std::u16string> ini)
        : driver_(driver), ini_(std::move(ini)),
          run_(driver.start(
              [this] { VXUI_display_installed_modules(ini_ ? ini_->c_str() : nullptr); })),
          window_(driver.wait_for_window(modules_dialog)) {}
    // A test may have closed the dialog already, so OK is clicked only while the window exists.
    // The run's result is then collected while ini_, which the run reads, is still alive.
    ~InstalledDialog() {
        if (IsWindow(window_)) driver_.click(driver_.control(window_, IDOK));
        run_.result();
    }
    HWND window() const { return window_; }

private:
    UiDriver& driver_;
    std::optional<std::u16string> ini_;
    UiTask<void> run_;
    HWND window_;
};

// Ten sections go in, out of order, and six rows must come out sorted. The folder, the missing
// file, the empty name and the pattern give none.
TEST(ModulesDialog, InstalledListShowsEveryExistingFileWithItsVersion) {
    // Summer time in this zone runs from the last Sunday of March to the last Sunday of October,
    // so a July date is two hours ahead of UTC: 12:00:05 becomes 14:00:05.
    win32::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    ModuleFiles files;
    const auto library = files.copy(VXUI_LIBRARY_FILE, "VxUILib.dll");
    const auto probe = files.copy(VXUI_MODULES_PROBE, "Probe.dll");
    const auto untranslated = files.copy(VXUI_UNTRANSLATED_FILE, "Untranslated.LNG");
    // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
    // It is also the size the row must show, 12.
    const auto damaged = files.write("Damaged.LNG", std::string("VXRS\1\0\0\0\x40\0\0\0", 12));
    const auto plain = files.write("notes 100% sure.txt", "plain text");
    const auto large = files.write("large.bin", "");
    // 3 × 2^30 bytes is above 2147483647, the largest signed 32-bit number, so a size held in an
    // int would not show correctly.
    std::filesystem::resize_file(large, 3221225472);  // sparse: nothing written
    // Resizing changed the modification time, so the stamp is set again.
    set_written(large);
    std::filesystem::create_directory(files.path("folder"));
    const std::u16string ini = files.ini({
        wide(plain), wide(probe), wide(library), wide(untranslated), wide(damaged),
        wide(large),
        wide(files.path("folder")), wide(files.path("missing.dll")), u"",
        wide(files.path("*.dll")),
    });

    // Sizes and version come from the files and the build, not from literals, so a rebuilt library
    // does not break the table.
    const std::string library_size = std::to_string(std::filesystem::file_size(library));
    const std::u16string version = text(VX_PRODUCT_VERSION);
    struct Case {
        const char* name;
        std::filesystem::path path;
        Row cells;  // all but the path and the date
    };
    // A question mark stands where a version block exists but lacks the value; an empty cell means
    // that no version information could be read at all.
    const Case cases[] = {
        {"a full version block", library,
         {version, text(library_size), u"User interface library", text(VX_PRODUCT_NAME), version}},
        {"the first translation, without ProductName", probe,
         {u"1.2.3.4 (Probe)", text(std::to_string(std::filesystem::file_size(probe))),
          u"Probe module", u"?", u"1.2"}},
        {"a version block without a translation", untranslated,
         {u"?", text(std::to_string(std::filesystem::file_size(untranslated))), u"?", u"?", u"?"}},
        {"damaged resources: no version", damaged, {u"", u"12", u"", u"", u""}},
        {"no resources, a path with %", plain, {u"", u"10", u"", u"", u""}},
        {"3 GiB", large, {u"", u"3221225472", u"", u"", u""}},
    };

    UiDriver driver;
    InstalledDialog dialog(driver, ini);
    const std::vector<Row> rows = rows_of(driver, dialog.window());
    // The count rules out extra rows; the loop below then proves that each expected one is
    // present.
    EXPECT_EQ(rows.size(), std::size(cases)) << "folders, missing files, patterns: no row";
    expect_sorted(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Row* row = row_named(rows, wide(c.path));
        // Asserted, not expected, because the lines below dereference the row.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((*row)[2], written_shown);
        // Leaves out column 0, which found the row, and column 2, the date checked above, to match
        // the layout of Case::cells.
        const Row shown{(*row)[1], (*row)[3], (*row)[4], (*row)[5], (*row)[6]};
        EXPECT_EQ(shown, c.cells);
    }
}

// The process holds other modules too, which vary by system, so the test looks for two known rows
// and does not count them all.
TEST(ModulesDialog, LoadedListHoldsTheLibraryAndALoadedModuleSorted) {
    // Held for the whole test: the probe has to be loaded while the dialog collects its list.
    const uilib_test::InstalledModule probe({}, "Probe.dll", VXUI_MODULES_PROBE);
    ASSERT_NE(probe.module, nullptr);
    UiDriver driver;
    auto run = driver.start([] { VXUI_display_modules(); });
    const HWND dialog = driver.wait_for_window(modules_dialog);
    const std::vector<Row> rows = rows_of(driver, dialog);
    expect_sorted(rows);
    const Row* probe_row = row_named(rows, probe.path("Probe.dll"));
    ASSERT_NE(probe_row, nullptr);
    EXPECT_EQ((*probe_row)[4], u"Probe module");
    const std::u16string library_name =
        text(std::filesystem::path(VXUI_LIBRARY_FILE).filename().string());
    // The library is sought by file name in whatever folder it was loaded from. The leading
    // backslash demands the whole name, so `MyLib.dll` would not pass for `Lib.dll`.
    const auto library_row = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
        return row[0].ends_with(u"\\" + library_name);
    });
    ASSERT_NE(library_row, rows.end());
    EXPECT_EQ((*library_row)[4], u"User interface library");
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const Row& row) {
        return row[0].find(u'/') != std::u16string::npos;
    })) << "every path in Windows form";
    // DoModal returns only once the dialog is closed, so the click must come before the wait for
    // the run.
    driver.click(driver.control(dialog, IDOK));
    run.result();
}

// The module list the fake enumerator reports: handles 1 to `count`; the
// name of handle 7 cannot be read, handle 8's is longer than a path.
struct FakeModuleList {
    // Static, because the collector takes plain function pointers that carry no state. Each case
    // sets it before its call.
    static inline std::size_t count = 0;
    // Like EnumProcessModules, fills no more than the buffer holds but reports the bytes needed
    // for the whole list. With 5000 modules and room for 4096, it writes 4096 handles and reports
    // 5000.
    static BOOL enumerate(HANDLE, HMODULE* modules, DWORD bytes, LPDWORD needed) {
        for (std::size_t i = 0; i < count && i < bytes / sizeof(HMODULE); ++i)
            modules[i] = reinterpret_cast<HMODULE>(i + 1);
        *needed = static_cast<DWORD>(count * sizeof(HMODULE));
        return TRUE;
    }
    // Gives the handle's number as its name. A name too long for the buffer is cut and the cut
    // length returned, as the system call does: 300 characters into a buffer of 260 return 259.
    static DWORD file_name(HANDLE, HMODULE module, LPWSTR name, DWORD size) {
        const auto index = reinterpret_cast<std::uintptr_t>(module);
        // Zero is the failure result; the collector must skip this module and go on.
        if (index == 7) return 0;
        const std::u16string found =
            index == 8 ? std::u16string(300, u'x') : text(std::to_string(index));
        win32::copy_text(name, size, std::u16string_view(found));
        const auto length = std::min<std::size_t>(found.size(), size - 1);
        return static_cast<DWORD>(length);
    }
};

// The cap counts the modules looked at, not the names obtained. Handle 7 is unreadable, so 10
// modules give 9 paths, and 4096 as well as 5000 give 4095.
TEST(ModulePaths, TheFirst4096ReadableModulesAreListed) {
    struct Case {
        const char* name;
        std::size_t modules, listed;
    };
    const Case cases[] = {
        {"a few", 10, 9},
        {"exactly the cap", 4096, 4095},
        {"more than the cap", 5000, 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModuleList::count = c.modules;
        const std::vector<std::u16string> paths =
            vxui::loaded_module_paths(&FakeModuleList::enumerate, &FakeModuleList::file_name);
        ASSERT_EQ(paths.size(), c.listed);
        EXPECT_EQ(paths.front(), u"1");
        // Handles 1 to 6 fill places 0 to 5 and 7 is skipped, so handle 8 lands at index 6.
        EXPECT_EQ(paths[6], std::u16string(259, u'x')) << "cut to the name buffer";
        // The last path is that of the last module looked at: `10` for ten modules, `4096` for
        // 5000, which shows that nothing past the cap was read.
        EXPECT_EQ(paths.back(), text(std::to_string(std::min<std::size_t>(c.modules, 4096))));
    }
}

// The third and fourth fields, which come from the directory entry, turn into question marks,
// while the version fields stay empty as for a file without resources.
TEST(ModuleRow, AFileWithoutADirectoryEntryShowsQuestionMarks) {
    // A module's file deleted while it stays loaded, say.
    const vxui::ModuleRow row = vxui::module_row(u"\\tmp\\vx-gone\\Gone.dll");
    const vxui::ModuleRow expected{u"\\tmp\\vx-gone\\Gone.dll", u"", u"?", u"?", u"", u"", u""};
    EXPECT_EQ(row, expected);
}

// The CF_TEXT bytes on the clipboard, without the terminator.
std::optional<std::string> clipboard_text() {
    // No value comes back either when another window or thread has the clipboard open or when it
    // holds no CF_TEXT.
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> text;
    if (const HANDLE block = GetClipboardData(CF_TEXT)) {
        const auto* bytes = static_cast<const char*>(GlobalLock(block));
        // The block may be larger than the text, so the length runs to the first zero but never
        // past the block. The bytes are copied here because the clipboard owns the handle, which
        // must not be used after closing.
        if (bytes) text = std::string(bytes, ::strnlen(bytes, GlobalSize(block)));
        GlobalUnlock(block);
    }
    CloseClipboard();
    return text;
}

// The extension and the filters, order included, must match exactly; the three flags must be set,
// but others may be set as well.
bool is_save_dialog(const ui::test::FileDialogRequest& request) {
    const std::vector<std::pair<std::u16string, std::u16string>> filters{
        {u"Text Files (*.TXT)", u"*.TXT"}, {u"All files (*.*)", u"*.*"}};
    constexpr DWORD flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    return request.save && request.default_extension == u"TXT" && request.filters == filters &&
           (request.flags & flags) == flags;
}

// Each line holds the seven cells joined by a comma and a space, empty ones included, which is why
// `, , ` follows the path. The percent sign in a name must come through as it is, and U+00E9 must
// become the single ANSI byte E9.
TEST(ModulesDialog, CopiedAndSavedBytesAreTheSameAnsiLines) {
    win32::ScopedTimeZone zone("UTC0");
    ModuleFiles files;
    const auto percent = files.write("100% sure.txt", "a");
    const auto accented = files.write("caf\xC3\xA9.txt", "bb");  // U+00E9
    UiDriver driver;
    InstalledDialog dialog(driver, files.ini({wide(percent), wide(accented)}));
    const HWND window = dialog.window();

    driver.expect_box(std::u16string(copied_message), IDOK);
    driver.click(driver.control(window, copy_button));
    const std::optional<std::string> copied = clipboard_text();
    ASSERT_TRUE(copied);
    // Joining an empty name leaves a trailing separator, so file names can be appended directly.
    const std::string folder = win32::utf16_to_ansi(wide(files.path("")));
    EXPECT_EQ(*copied, folder + "100% sure.txt, , July 15, 2024 12:00:05, 1, , , \r\n" +
                           folder + "caf\xE9.txt, , July 15, 2024 12:00:05, 2, , , \r\n");

    const auto saved = files.path("list.txt");
    driver.expect_file_dialog(is_save_dialog, wide(saved));
    driver.click(driver.control(window, save_button));
    // The clipboard's terminating zero is not part of `copied`, so it must not appear in the file
    // either.
    EXPECT_EQ(uilib_test::file_bytes(saved), *copied);

    // Cancelled: nothing written.
    const auto cancelled = files.path("cancelled.txt");
    driver.expect_file_dialog(is_save_dialog, std::nullopt);
    driver.click(driver.control(window, save_button));
    EXPECT_FALSE(std::filesystem::exists(cancelled));
}

TEST(ModulesDialog, FailuresToCopyOrSaveAreTold) {
    ModuleFiles files;
    const auto listed = files.write("listed.txt", "a");
    UiDriver driver;
    InstalledDialog dialog(driver, files.ini({wide(listed)}));
    const HWND window = dialog.window();

    // While this thread has the clipboard open, the dialog's thread cannot open it, so the copy
    // fails. It is closed again after the click.
    ASSERT_TRUE(OpenClipboard(nullptr));  // another thread holds it
    driver.expect_box(std::u16string(copy_failed_message), IDOK);
    driver.click(driver.control(window, copy_button));
    CloseClipboard();
    EXPECT_EQ(driver.boxes().size(), 1u);

    // The file cannot be made (a write-protected medium), or its write fails (a full one).
    struct Case {
        const char* name;
        win32::FileFault fault;
    };
    const Case cases[] = {{"create", win32::FileFault::create}, {"write", win32::FileFault::write}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = files.path(std::string(c.name) + ".txt");
        // Fails the first call of the given kind. The object has to live through the click below
        // and ends with the loop's pass, so the next case starts without it.
        win32::FailNthCall fail(c.fault, 1, c.fault == win32::FileFault::write ? ENOSPC : EROFS);
        driver.expect_file_dialog(is_save_dialog, wide(saved));
        driver.expect_box(std::u16string(save_failed_message), IDOK);
        driver.click(driver.control(window, save_button));
    }
    // The driver's boxes add up over the test: one from the copy and one for each of the two
    // failed saves, three in all.
    EXPECT_EQ(driver.boxes().size(), 1u + std::size(cases));
}

// The pages help was opened with since the records were cleared.
std::vector<std::u16string> help_pages(UiDriver& driver) {
    std::vector<std::u16string> pages;
    // The second argument of HtmlHelpW is the page to open.
    for (const ui::test::RecordedCall& call : driver.calls())
        if (call.function == "HtmlHelpW")
            pages.push_back(std::get<std::u16string>(call.arguments[1]));
    // Emptied after reading, so that the next call reports only what was opened since; without
    // this, the F1 check would see two pages.
    ui::test::clear_records();
    return pages;
}

TEST(ModulesDialog, HelpOpensTheModulesPageOfTheLibrary) {
    UiDriver driver;
    InstalledDialog dialog(driver, std::nullopt);
    EXPECT_TRUE(rows_of(driver, dialog.window()).empty()) << "a null INI path lists nothing";
    // No VXHELP.INI beside the library: the default page in its folder.
    const std::u16string folder =
        wide(std::filesystem::path(VXUI_LIBRARY_FILE).parent_path());
    const std::vector<std::u16string> page{folder + u"\\vaultrix.chm::/index.html"};
    // Drops whatever calls were recorded while the dialog was opening.
    ui::test::clear_records();
    HELPINFO help{};
    help.cbSize = sizeof help;
    EXPECT_EQ(driver.send(dialog.window(), WM_HELP, 0, reinterpret_cast<LPARAM>(&help)), TRUE);
    EXPECT_EQ(help_pages(driver), page);
    // F1 becomes a WM_HELP to the focused control, which by default passes it to its parent, so
    // the dialog's handler must answer here too.
    driver.press_key(driver.control(dialog.window(), module_list), VK_F1);
    EXPECT_EQ(help_pages(driver), page) << "F1 on the list";
}

}  // namespace
