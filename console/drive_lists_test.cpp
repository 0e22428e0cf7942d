// The size texts, the drive letters text of a list's check boxes, a page
// taking its template's font, and the hex-digit edit through the test driver.

#include <gtest/gtest.h>

#include <map>

#include "drive_list_rows_test.h"
#include "drive_lists.h"
#include "hex_digit_edit.h"
#include "mfc/dialog.h"
#include "mfc/gdi.h"
#include "mfc/property_sheet.h"
#include "template_font.h"
#include "ui/clipboard.h"
#include "ui/controls.h"
#include "ui/keys.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "ui_recording_double.h"

namespace {

// The values sit on both sides of the unit limits: 1500 is the last in bytes, and 1501 / 1024
// gives 1.47 kB. The largest ULONGLONG rounds up to 2^64 as a double, and 2^64 / 2^40 is 16777216.
TEST(console_drive_lists, SizeTexts) {
    struct Case {
        ULONGLONG bytes;
        const char16_t* text;
    };
    const Case cases[] = {
        {0, u"0 B"},
        {1400, u"1400 B"},
        {1500, u"1500 B"},
        {1501, u"1.47 kB"},
        {1572864, u"1536.00 kB"},
        {1572865, u"1.50 MB"},
        {1610612736, u"1536.00 MB"},
        {64000000000, u"59.60 GB"},
        {1649267441664, u"1536.00 GB"},
        {1ULL << 41, u"2.00 TB"},
        {~0ULL, u"16777216.00 TB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(VXLX_format_size(c.bytes), c.text);
    }
    // '?' is no drive letter, so the text is empty without a query to Windows.
    EXPECT_EQ(VXLX_size_text(u'?'), u"");
}

TEST(console_drive_lists, DriveRootsStopAtTheLastWholeRoot) {
    using Roots = std::vector<std::u16string>;
    // The length is given because the text holds NULs: two roots of three characters with their
    // NULs make 8, and the closing NUL makes 9. Without it the string would end after the first
    // root.
    const std::u16string full(u"C:\\\0E:\\\0\0", 9);
    EXPECT_EQ(VXLX_drive_roots(full), (Roots{u"C:\\", u"E:\\"}));
    EXPECT_EQ(VXLX_drive_roots(std::u16string_view(full).substr(0, 6)), Roots{u"C:\\"});
    EXPECT_EQ(VXLX_drive_roots(u""), Roots{});
    // A buffer the drive strings overflowed: only its whole roots count.
    std::u16string overflowed;
    while (overflowed.size() < 1024) overflowed += std::u16string(u"Z:\\\0", 4);
    // 1024 characters are 256 roots of four. Cutting one character takes the NUL of the last,
    // which leaves 255 whole roots.
    const Roots cut = VXLX_drive_roots(std::u16string_view(overflowed).substr(0, 1023));
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.back(), u"Z:\\");
}

// The rows have empty texts, so the letters can come from the item data alone. The result follows
// the row order: "GxE" reads back as "EG", and the x has no row to check.
TEST(console_drive_lists, CheckedLettersFollowTheCheckBoxes) {
    UiDriver driver;
    const auto seen = with_drive_list(driver, [](CListCtrl& list) {
        list.SetExtendedStyle(LVS_EX_CHECKBOXES);
        for (const WCHAR letter : {u'E', u'F', u'G'}) {
            const int row = list.InsertItem(list.GetItemCount(), u"");
            list.SetItemData(row, letter);
        }
        std::vector<std::u16string> texts;
        list.SetCheck(0);
        list.SetCheck(1);
        texts.push_back(VXLX_checked_letters(list));
        VXLX_check_letters(list, u"f");
        texts.push_back(VXLX_checked_letters(list));
        VXLX_check_letters(list, u"GxE");
        texts.push_back(VXLX_checked_letters(list));
        VXLX_check_letters(list, u"");
        texts.push_back(VXLX_checked_letters(list));
        return texts;
    });
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"EF", u"F", u"EG", u""}));
}

// ---- the template font

constexpr int kControls[] = {2001, 2002, 2003, 2004};

// Both queries answer in screen coordinates, so the corners are converted to the page's client
// area. For a combo box the window rectangle would leave out the list part; the dropped rectangle
// includes it.
RECT rect_in_page(HWND page, HWND control, bool dropped) {
    RECT rect{};
    if (dropped)
        SendMessageW(control, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&rect));
    else
        GetWindowRect(control, &rect);
    POINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
    ScreenToClient(page, &corners[0]);
    ScreenToClient(page, &corners[1]);
    return {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

struct PageLayout {
    RECT client{};
    std::map<int, RECT> controls;  // the combo box by its dropped-down rectangle
};

PageLayout layout_of(CWnd& page) {
    PageLayout layout;
    page.GetClientRect(&layout.client);
    for (const int id : kControls)
        layout.controls[id] = rect_in_page(page.m_hWnd, page.GetDlgItem(id)->m_hWnd, id == 2004);
    return layout;
}

// Measures itself around VXLX_apply_template_font. The base OnInitDialog runs first so that
// `before` holds the page as set up in the sheet's font.
class FontPage : public CPropertyPage {
public:
    explicit FontPage(UINT id) : CPropertyPage(id) {}
    BOOL OnInitDialog() override {
        CPropertyPage::OnInitDialog();
        before = layout_of(*this);
        VXLX_apply_template_font(*this, font);
        after = layout_of(*this);
        return TRUE;
    }
    // A member, so it lives as long as the page and can still be read after DoModal has returned.
    CFont font;
    PageLayout before, after;
};

// Carries the results from the UI thread to the test as plain values, since the sheet and the page
// are gone by then.
struct Applied {
    PageLayout before, after;
    bool font_made = false;
    std::u16string face;
};

// Pages show in the sheet's MS Shell Dlg 8 pt (6 across, 13 + 1 down); the
// template's font measures new_x across and new_y down.
TEST(console_drive_lists, TemplateFontScalesThePageByItsMetrics) {
    struct Case {
        const char* name;
        UINT page;
        // The expected average character size of the new font. The row without a font repeats the
        // old 6 and 14, so the same formulas then demand that nothing moves.
        LONG new_x, new_y;
        const char16_t* face;  // null: the template names no font
    };
    const Case cases[] = {
        {"Tahoma 10", 9401, 7, 16, u"Tahoma"},
        {"MS Shell Dlg 12", 9402, 9, 21, u"MS Shell Dlg"},
        {"Arial 7 shrinks", 9403, 5, 11, u"Arial"},
        {"no font", 9404, 6, 14, nullptr},
    };
    constexpr LONG old_x = 6, old_y = 14;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        // Started, not run to its end: DoModal blocks the UI thread until the test has found the
        // sheet's window and cancelled it. result() is asked for after that.
        auto run = driver.start([&] {
            CPropertySheet sheet(u"Template font");
            FontPage page(c.page);
            sheet.AddPage(&page);
            sheet.DoModal();
            LOGFONTW made{};
            // Without a template font there is no handle to ask; `made` stays zeroed and its face
            // name reads as empty.
            if (page.font.m_hObject) page.font.GetLogFont(&made);
            return Applied{page.before, page.after, page.font.m_hObject != nullptr, made.lfFaceName};
        });
        driver.cancel(driver.wait_for_window(u"Template font"));
        const Applied applied = run.result();
        EXPECT_EQ(applied.font_made, c.face != nullptr);
        EXPECT_EQ(applied.face, c.face ? c.face : u"");
        // Multiplied before dividing, in whole numbers: 12 at a new width of 9 gives 108 / 6 = 18,
        // while 9 / 6 taken first would cut the factor to 1.
        auto x = [&](LONG v) { return v * c.new_x / old_x; };
        auto y = [&](LONG v) { return v * c.new_y / old_y; };
        const RECT& client = applied.before.client;
        EXPECT_EQ(applied.after.client.right, x(client.right));
        EXPECT_EQ(applied.after.client.bottom, y(client.bottom));
        for (const int id : kControls) {
            SCOPED_TRACE(id);
            const RECT& was = applied.before.controls.at(id);
            const RECT& now = applied.after.controls.at(id);
            // For these two controls the left and top edges move with the scale while the right
            // and bottom edges stay, so their size changes by what the near edges moved.
            const bool keeps_far_edges = id == 2002 || id == 2003;
            EXPECT_EQ(now.left, x(was.left));
            EXPECT_EQ(now.top, y(was.top));
            EXPECT_EQ(now.right, keeps_far_edges ? was.right : x(was.right));
            EXPECT_EQ(now.bottom, keeps_far_edges ? was.bottom : y(was.bottom));
        }
    }
}

// ---- the hex-digit edit

constexpr UINT WM_ASK_FOCUS = WM_APP + 1;
// The test asks by message because the answers belong to the UI thread: GetFocus reports the focus
// of the calling thread, and the paste count is changed there.
constexpr UINT WM_ASK_PASTES = WM_APP + 2;

// Four linked hex-digit edits of four characters, with control ids 1001 to 1004. The dialog counts
// the pastes that reach it and answers the test's questions about them and the focus.
class CodeDialog : public CDialog {
public:
    CodeDialog() : CDialog(9400u) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        for (int i = 0; i < 4; ++i) {
            groups_[i].SubclassDlgItem(1001 + i, this);
            groups_[i].LimitText(4);
        }
        // A second loop, because a field needs the window handle of the one after it, which exists
        // in m_hWnd once that one is subclassed. The first field gets no previous and the last no
        // next.
        for (int i = 0; i < 4; ++i) {
            if (i > 0) groups_[i].set_previous_field(groups_[i - 1].m_hWnd);
            if (i < 3) groups_[i].set_next_field(groups_[i + 1].m_hWnd);
        }
        groups_[0].SetFocus();
        // FALSE tells the dialog manager that the focus is already set; TRUE would let it choose
        // the control itself.
        return FALSE;
    }

protected:
    LRESULT OnPaste(WPARAM, LPARAM) {
        ++pastes_;
        return 0;
    }
    LRESULT OnAskFocus(WPARAM, LPARAM) { return ::GetDlgCtrlID(::GetFocus()); }
    LRESULT OnAskPastes(WPARAM, LPARAM) { return pastes_; }
    DECLARE_MESSAGE_MAP()

private:
    CVxLxHexDigitEdit groups_[4];
    int pastes_ = 0;
};

BEGIN_MESSAGE_MAP(CodeDialog, CDialog)
    ON_MESSAGE(WM_PASTE, &CodeDialog::OnPaste)
    ON_MESSAGE(WM_ASK_FOCUS, &CodeDialog::OnAskFocus)
    ON_MESSAGE(WM_ASK_PASTES, &CodeDialog::OnAskPastes)
END_MESSAGE_MAP()

void put_on_clipboard(const std::u16string& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // Clipboard memory has to be movable, and the text needs one more unit for its closing NUL.
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
    auto* units = static_cast<WCHAR*>(GlobalLock(block));
    std::copy(text.begin(), text.end(), units);
    units[text.size()] = 0;
    GlobalUnlock(block);
    // Once this succeeds the system owns the block, so it is not freed here.
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    CloseClipboard();
}

// Runs a CodeDialog on the UI thread for the length of a test, while the test thread sends keys to
// its fields and reads back text, focus, pastes and beeps.
class console_drive_lists_hex_edit : public ::testing::Test {
protected:
    void SetUp() override {
        ui_double::reset();
        // Eight hex digits: a group that took the paste itself would show some of them.
        put_on_clipboard(u"ABCD1234");
        run_ = std::make_unique<UiTask<INT_PTR>>(driver_.start([] {
            CodeDialog dialog;
            return dialog.DoModal();
        }));
        dialog_ = driver_.wait_for_window(u"Activation code");
        for (int i = 0; i < 4; ++i) group_[i] = driver_.control(dialog_, 1001 + i);
    }
    void TearDown() override {
        // Posted, so the call does not wait for the dialog to close; result() then waits until
        // DoModal has returned.
        driver_.post(dialog_, WM_COMMAND, IDCANCEL);
        EXPECT_EQ(run_->result(), IDCANCEL);
    }
    int focus() { return static_cast<int>(driver_.send(dialog_, WM_ASK_FOCUS)); }
    int pastes() { return static_cast<int>(driver_.send(dialog_, WM_ASK_PASTES)); }
    // Counts from the reset in SetUp, so tests compare with an earlier count or with the number
    // they caused.
    int beeps() {
        int count = 0;
        for (const auto& call : driver_.calls()) count += call.function == "MessageBeep";
        return count;
    }

    UiDriver driver_;
    std::unique_ptr<UiTask<INT_PTR>> run_;
    HWND dialog_ = nullptr;
    HWND group_[4] = {};
};

TEST_F(console_drive_lists_hex_edit, TakesHexDigitsOnlyAndMovesOnWhenFull) {
    driver_.key(group_[0], 'A');
    driver_.key(group_[0], 'F', {.shift = true});
    driver_.key(group_[0], '7');
    EXPECT_EQ(driver_.text(group_[0]), u"AF7");
    EXPECT_EQ(focus(), 1001);
    // Shift turns the 1 into another character, and G, F1 and Ctrl+Z are no hex digits either.
    // Each key must beep once and leave the text as it was.
    for (const auto& [key, modifiers] : std::vector<std::pair<int, KeyModifiers>>{
             {'G', {}}, {'1', {.shift = true}}, {VK_NUMPAD0 + 1, {.shift = true}}, {VK_F1, {}},
             {'Z', {.ctrl = true}}}) {
        SCOPED_TRACE(key);
        const int before = beeps();
        driver_.key(group_[0], key, modifiers);
        EXPECT_EQ(beeps(), before + 1);
        EXPECT_EQ(driver_.text(group_[0]), u"AF7");
    }
    // The digits of the number pad count as well. This one is the fourth character, so the focus
    // goes to the next field.
    driver_.key(group_[0], VK_NUMPAD0 + 9);
    EXPECT_EQ(driver_.text(group_[0]), u"AF79");
    EXPECT_EQ(focus(), 1002) << "the fourth digit moves on";

    driver_.key(group_[3], '0');
    driver_.key(group_[3], '0');
    driver_.key(group_[3], '0');
    driver_.key(group_[3], '0');
    EXPECT_EQ(driver_.text(group_[3]), u"0000");
    // The five beeps are those of the refused keys above; filling the last group adds none.
    EXPECT_EQ(beeps(), 5) << "the last group has nowhere to go";
}

TEST_F(console_drive_lists_hex_edit, BackspaceInAnEmptyGroupGoesBack) {
    driver_.key(group_[1], '1');
    driver_.key(group_[1], VK_BACK);
    EXPECT_EQ(driver_.text(group_[1]), u"");
    EXPECT_EQ(focus(), 1001) << "emptied by the Backspace";
    driver_.key(group_[0], VK_BACK);
    EXPECT_EQ(focus(), 1001) << "the first group has no previous one";
    // Left is sent to an empty group that has a previous field, so what keeps the focus in place
    // is the key. It passes without a beep, unlike F1.
    driver_.key(group_[2], VK_LEFT);
    EXPECT_EQ(focus(), 1001) << "only a Backspace goes back";
    EXPECT_EQ(beeps(), 0);
}

TEST_F(console_drive_lists_hex_edit, APasteGoesToTheParent) {
    // The clipboard's hex digits must not appear in the group; the dialog's count shows that the
    // paste was handed up once.
    driver_.paste(group_[1]);
    EXPECT_EQ(driver_.text(group_[1]), u"");
    EXPECT_EQ(pastes(), 1);
    // Copy and cut pass without a beep, unlike Ctrl+Z, and do not count as pastes.
    driver_.key(group_[1], 'C', {.ctrl = true});
    driver_.key(group_[1], 'X', {.ctrl = true});
    EXPECT_EQ(beeps(), 0);
    EXPECT_EQ(pastes(), 1);
}

}  // namespace
