// The painter: every control kind in its main states drawn to PNG (without a
// display) and compared with the golden images in testdata/golden. The one
// control with WS_TABSTOP in a dialog takes the focus.
// VX_UPDATE_GOLDENS=1 writes them instead (platform/ui/README.md).

#include <gtest/gtest.h>

#include "png_compare.h"
#include "test_dialog.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"

namespace {

using uitest::control;
using uitest::TestDialog;

// The tests put controls into chosen states, draw their window to a PNG and compare it with the
// golden image of the same name. expect_golden is the shared last step, so messages that set a
// state have to be sent before it. Plain dialogs are built through TestDialog; the property sheets
// and the message box block their caller, so they run as driver tasks, are drawn while open and
// are closed afterwards to let the task return.
void expect_golden(UiDriver& driver, HWND window, const std::string& name) {
    const std::string drawn = name + ".png";
    // A failed ASSERT leaves only this helper, not the test that called it, so a caller still goes
    // on to close its window.
    ASSERT_TRUE(driver.snapshot_png(window, drawn));
    EXPECT_EQ(uitest::check_golden(drawn, VXUI_GOLDENS, name), "");
}

TEST(Painter, ButtonsInTheirStates) {
    UiDriver driver;
    // WS_GROUP on 109 starts the radio group of 109 to 111. Check box 104 is left alone below to
    // show the unchecked state.
    TestDialog dialog(driver, uitest::dialog(u"Buttons", {
        control(101, u"Button", BS_DEFPUSHBUTTON, u"&Default", 10, 10, 50, 14),
        control(102, u"Button", BS_PUSHBUTTON | WS_TABSTOP, u"Push", 70, 10, 50, 14),
        control(103, u"Button", BS_PUSHBUTTON | WS_DISABLED, u"Disabled", 130, 10, 50, 14),
        control(104, u"Button", BS_AUTOCHECKBOX, u"Unchecked", 10, 32, 80, 10),
        control(105, u"Button", BS_AUTOCHECKBOX, u"Checked", 10, 46, 80, 10),
        control(106, u"Button", BS_AUTO3STATE, u"Indeterminate", 10, 60, 80, 10),
        control(107, u"Button", BS_AUTOCHECKBOX | WS_DISABLED, u"Disabled check", 10, 74, 80, 10),
        control(108, u"Button", BS_GROUPBOX, u"Group", 100, 30, 90, 60),
        control(109, u"Button", BS_AUTORADIOBUTTON | WS_GROUP, u"First", 110, 44, 70, 10),
        control(110, u"Button", BS_AUTORADIOBUTTON, u"Second", 110, 58, 70, 10),
        control(111, u"Button", BS_AUTORADIOBUTTON | WS_DISABLED, u"Third", 110, 72, 70, 10)}));
    driver.check(dialog.item(105));
    // Set by message, because clicks on a three-state box would pass through the checked state
    // first.
    driver.send(dialog.item(106), BM_SETCHECK, BST_INDETERMINATE);
    // A disabled box takes no mouse input, so its check has to be set by message.
    driver.send(dialog.item(107), BM_SETCHECK, BST_CHECKED);
    driver.click(dialog.item(110));
    expect_golden(driver, dialog.window(), "buttons");
}

TEST(Painter, EditsAndStatics) {
    UiDriver driver;
    // 206 has more text than fits its width, to show line breaking, and the "&" in 207 marks a
    // mnemonic instead of being drawn as a character.
    TestDialog dialog(driver, uitest::dialog(u"Edits", {
        control(201, u"Edit", WS_BORDER | ES_AUTOHSCROLL, u"Plain text", 10, 10, 80, 12),
        control(202, u"Edit", WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP, u"Selected", 100, 10, 80, 12),
        control(203, u"Edit", WS_BORDER | ES_PASSWORD, u"secret", 10, 28, 80, 12),
        control(204, u"Edit", WS_BORDER | ES_READONLY, u"Read-only", 100, 28, 80, 12),
        control(205, u"Edit", WS_BORDER | WS_DISABLED, u"Disabled", 10, 46, 80, 12),
        control(206, u"Static", SS_LEFT, u"A left text long enough to be broken into lines", 10, 64, 80, 24),
        control(207, u"Static", SS_CENTER, u"&Centred", 100, 64, 80, 10),
        control(208, u"Static", SS_RIGHT, u"Right", 100, 78, 80, 10),
        control(209, u"Static", SS_ETCHEDHORZ, u"", 10, 94, 170, 2),
        control(210, u"Static", SS_ICON, u"", 10, 100, 20, 20),
        control(211, u"Static", SS_LEFT | WS_DISABLED, u"Disabled text", 40, 104, 80, 10)}));
    // The icon is a shared system one, so the test has no handle to destroy.
    driver.send(dialog.item(210), STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_EXCLAMATION)));
    // Selects characters 2 up to but not including 6, the "lect" of "Selected". This edit is the
    // dialog's only tab stop because an edit normally hides its selection without the focus.
    driver.send(dialog.item(202), EM_SETSEL, 2, 6);
    expect_golden(driver, dialog.window(), "edits");
}

TEST(Painter, ListsProgressUpDownAndTabs) {
    UiDriver driver;
    // UDS_AUTOBUDDY pairs the up-down control with the window just before it, so 307 has to follow
    // edit 306 directly.
    TestDialog dialog(driver, uitest::dialog(u"Lists", {
        control(301, u"ListBox", WS_BORDER, u"", 10, 10, 60, 40),
        control(302, u"ComboBox", CBS_DROPDOWNLIST, u"", 80, 10, 60, 60),
        control(303, u"ComboBox", CBS_DROPDOWN, u"", 80, 28, 60, 60),
        control(304, u"SysListView32", LVS_REPORT | WS_BORDER, u"", 10, 56, 130, 44),
        control(305, u"msctls_progress32", 0, u"", 10, 106, 130, 10),
        control(306, u"Edit", WS_BORDER, u"", 150, 10, 30, 12),
        control(307, u"msctls_updown32", UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_SETBUDDYINT, u"", 0, 0, 10, 12),
        control(308, u"SysTabControl32", 0, u"", 10, 120, 170, 24)}));
    for (std::u16string item : {u"Alpha", u"Beta", u"Gamma"}) {
        driver.send(dialog.item(301), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
        driver.send(dialog.item(302), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    }
    driver.select(dialog.item(301), 1);
    driver.select(dialog.item(302), 2);
    driver.set_text(dialog.item(303), u"Typed");

    const HWND list = dialog.item(304);
    // The first value is a mask: only the check box bit is changed.
    driver.send(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
    // Columns come before the rows, so that the sizes have a second column to appear in. The title
    // is copied because pszText needs a writable pointer.
    for (auto [index, title, width] : {std::tuple{0, u"Drive", 70}, std::tuple{1, u"Size", 60}}) {
        std::u16string text = title;
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.pszText = text.data();
        column.cx = width;
        column.fmt = index ? LVCFMT_RIGHT : LVCFMT_LEFT;
        driver.send(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
    }
    // Inserting an item fills only the first column; the size follows as subitem 1 of a row that
    // must already exist.
    for (auto [index, drive, size] : {std::tuple{0, u"C:", u"40 GB"}, std::tuple{1, u"D:", u"120 GB"}}) {
        std::u16string text = drive;
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index;
        item.pszText = text.data();
        driver.send(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        std::u16string sub = size;
        LVITEMW sub_item{};
        sub_item.iSubItem = 1;
        sub_item.pszText = sub.data();
        driver.send(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&sub_item));
    }
    // The check goes to D: and the selection to C:, so the image shows each state on a row of its
    // own.
    driver.check_item(list, 1);
    driver.select(list, 0);

    // A progress bar's default range is 0 to 100, so 40 fills two fifths of it.
    driver.send(dialog.item(305), PBM_SETPOS, 40);
    // The range is set before the position, which is limited to it. UDS_SETBUDDYINT then writes
    // the 7 into edit 306.
    driver.send(dialog.item(307), UDM_SETRANGE32, 0, 100);
    driver.send(dialog.item(307), UDM_SETPOS32, 0, 7);
    for (std::u16string title : {u"General", u"Drives", u"About"}) {
        TCITEMW tab{};
        tab.mask = TCIF_TEXT;
        tab.pszText = title.data();
        // Index 9 lies past the last tab, so each one is appended in order, which makes Drives
        // index 1 for the selection below.
        driver.send(dialog.item(308), TCM_INSERTITEMW, 9, reinterpret_cast<LPARAM>(&tab));
    }
    driver.select(dialog.item(308), 1);
    expect_golden(driver, dialog.window(), "lists");
}

// Handles only WM_INITDIALOG, which leaves the focus to the dialog manager; other messages get
// default handling.
INT_PTR plain_page(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// A tab sheet and a wizard over the pages of testdata/sheets.vxrc.
TEST(Painter, PropertySheetAndWizard) {
    for (const bool wizard : {false, true}) {
        SCOPED_TRACE(wizard ? "wizard" : "sheet");
        UiDriver driver;
        std::vector<PROPSHEETPAGEW> pages;
        for (WORD id : {201, 202}) {
            PROPSHEETPAGEW page{};
            page.dwSize = sizeof page;
            page.pszTemplate = MAKEINTRESOURCEW(id);
            page.pfnDlgProc = &plain_page;
            pages.push_back(page);
        }
        const std::u16string caption = wizard ? u"Wizard" : u"Sheet";
        PROPSHEETHEADERW header{};
        header.dwSize = sizeof header;
        // PSH_PROPSHEETPAGE says that ppsp points to page structures and not to page handles.
        header.dwFlags = PSH_PROPSHEETPAGE | (wizard ? PSH_WIZARD : 0);
        header.pszCaption = caption.c_str();
        header.nPages = static_cast<UINT>(pages.size());
        header.ppsp = pages.data();
        // The call blocks until the sheet closes. The task uses header, pages and caption by
        // reference, so they must stay alive until its result is read.
        auto sheet_task = driver.start([&] { return PropertySheetW(&header); });
        const HWND sheet = driver.wait_for_window(caption);
        ASSERT_NE(sheet, nullptr);
        expect_golden(driver, sheet, wizard ? "wizard" : "property_sheet");
        // Cancelled only after the drawing; without it the wait for the result would not end.
        driver.cancel(sheet);
        EXPECT_EQ(sheet_task.result(), IDCANCEL);
    }
}

TEST(Painter, MessageBox) {
    UiDriver driver;
    // Holding the box keeps it open for the drawing; the click on No below is what finally ends
    // it.
    driver.hold_box(u"Remove the drive?");
    auto box = driver.start([] { return MessageBoxW(nullptr, u"Remove the drive?", u"Drives", MB_YESNO); });
    const HWND window = driver.wait_for_window(u"Drives");
    ASSERT_NE(window, nullptr);
    expect_golden(driver, window, "message_box");
    driver.click(driver.control(window, IDNO));
    EXPECT_EQ(box.result(), IDNO);
}

}  // namespace
