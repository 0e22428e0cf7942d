// The font-scaling sheet: the re-layout of one window for a new font, and
// the sheet that gives its pages their template's font in wizard and tab
// mode, against the same pages in a plain sheet.

#include "recovery/font_sheet.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mfc/font_relayout.h"
#include "test_dialog.h"
#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui_driver.h"

// Where RECT lives, so the test macros find them.
static bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// gtest prints the operands of a failed EXPECT_EQ through this operator, so a mismatch shows four
// edges instead of raw bytes.
static std::ostream& operator<<(std::ostream& out, const RECT& r) {
    return out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

// The right and bottom edges of a RECT are exclusive, so the plain difference is the size in
// pixels.
LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }
// The test fonts' ratio: 12 points over the dialogs' 8 points is 9/6 across
// and 21/14 down.
LONG half_up(LONG value) { return value * 3 / 2; }

// Screen coordinates. The zeroed RECT makes a failed call read as an empty rectangle rather than
// as stray values.
RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// A client rectangle starts at 0, 0, so its right and bottom are also the client width and height.
RECT client_rect(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    return rect;
}

// A control's rectangle in its parent's client area (a combo box's: its
// dropped-down list's).
RECT child_rect(HWND parent, HWND child) {
    // Starts in screen coordinates. A combo box's window rectangle covers only the closed box, so
    // its message replaces it with the dropped-down one, also in screen coordinates, and a single
    // conversion at the end serves both cases.
    RECT rect = window_rect(child);
    WCHAR class_name[16] = {};
    // A class name too long for the buffer is cut to 15 characters and so can't be mistaken for
    // the eight of "ComboBox".
    GetClassNameW(child, class_name, 16);
    if (std::u16string_view(class_name) == u"ComboBox")
        SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&rect));
    CWnd::FromHandle(parent)->ScreenToClient(&rect);
    return rect;
}

// Each row scales 100 by the ratio of two fonts. Across, the average character widths count, 6 to
// 9 giving 150. Down, height and external leading are added first: 13 + 1 to 19 + 2 is 14 to 21,
// again 150. The result is cut, not rounded: 100 * 6 / 7 gives 85 and 100 * 14 / 16 gives 87. A
// zero measure in either font leaves that axis unscaled while the other still scales.
TEST(FontRatio, MeasuresWidthAndLineHeight) {
    const auto metrics = [](LONG width, LONG height, LONG leading) {
        TEXTMETRICW m{};
        m.tmAveCharWidth = width;
        m.tmHeight = height;
        m.tmExternalLeading = leading;
        return m;
    };
    struct Case {
        const char* name;
        TEXTMETRICW old_font, new_font;
        LONG x, y;  // where 100 goes
    };
    const Case cases[] = {
        {"larger", metrics(6, 13, 1), metrics(9, 19, 2), 150, 150},
        {"smaller, truncated", metrics(7, 15, 1), metrics(6, 13, 1), 85, 87},
        {"old font without width", metrics(0, 13, 1), metrics(9, 19, 2), 100, 150},
        {"new font without height", metrics(6, 13, 1), metrics(9, 0, 0), 150, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mfc::FontRatio ratio = mfc::font_ratio(c.old_font, c.new_font);
        EXPECT_EQ(mfc::scale_x(100, ratio), c.x);
        EXPECT_EQ(mfc::scale_y(100, ratio), c.y);
    }
}

// Children are keyed by control id, so ids must differ within a window; a second child with the
// same id would overwrite the first.
struct WindowLayout {
    RECT window{}, client{};
    std::map<int, RECT> children;
    std::map<int, HFONT> fonts;
};

WindowLayout layout_of(HWND window) {
    WindowLayout layout{window_rect(window), client_rect(window), {}, {}};
    // Walks the direct children in Z order; grandchildren are not visited.
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        layout.children[GetDlgCtrlID(child)] = child_rect(window, child);
        layout.fonts[GetDlgCtrlID(child)] = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
    }
    return layout;
}

// Opens the same 8-point dialog once per mode, measures it before and after the 12-point font is
// applied, and compares each child edge with its old value times 3/2. The children must come out
// the same in each mode; only what happens to the window itself differs.
TEST(ApplyFont, ScalesTheWindowAndItsChildren) {
    struct Child {
        WORD id;
        const char16_t* class_name;
        DWORD style;
        // The right and bottom edges stay where they were and only left and top scale, so the
        // control is not simply enlarged like the others.
        bool keeps_far_edges;
    };
    const Child children[] = {
        {10, u"Edit", WS_TABSTOP, false},
        {11, u"Static", SS_RIGHT, true},
        {12, u"Static", 0x8, true},     // a frame
        {13, u"Static", 0x800, true},
        {14, u"Static", 0x1, false},    // centred text
        {15, u"ComboBox", CBS_DROPDOWNLIST, false},
        {16, u"Button", 0x2, false},    // style bits of a static mean nothing here
    };
    std::vector<ui::DialogControl> controls;
    // The id sets the position, so each control has its own left and top: id 12 sits at 4, 6 in
    // dialog units. The controls overlap, which doesn't matter because only rectangles and fonts
    // are read.
    for (const Child& child : children)
        controls.push_back(uitest::control(child.id, child.class_name, child.style, u"x",
                                           static_cast<SHORT>(2 * (child.id - 10)),
                                           static_cast<SHORT>(3 * (child.id - 10)), 120, 60));
    ui::DialogTemplate t = uitest::dialog(u"Scaled", controls);
    t.font_face = u"MS Shell Dlg";
    t.point_size = 8;

    CFont font;
    // CreatePointFont counts in tenths of a point, so 120 is 12 points. The font is declared
    // outside the loop because WM_SETFONT doesn't pass ownership: it has to outlive the dialogs
    // whose controls use it.
    ASSERT_TRUE(font.CreatePointFont(120, u"MS Shell Dlg"));
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        UiDriver driver;
        WindowLayout before, after;
        {
            // Both layouts are taken inside the callback, while the window exists. The checks
            // after this block work on the copies.
            uitest::TestDialog dialog(driver, t, [&](HWND window) {
                before = layout_of(window);
                CVxFontSheet::ApplyFont(CWnd::FromHandle(window), &font, mode);
                after = layout_of(window);
            });
        }
        for (const Child& child : children) {
            SCOPED_TRACE(child.id);
            const RECT& b = before.children[child.id];
            const RECT expected{half_up(b.left), half_up(b.top),
                                child.keeps_far_edges ? b.right : half_up(b.right),
                                child.keeps_far_edges ? b.bottom : half_up(b.bottom)};
            EXPECT_EQ(after.children[child.id], expected);
            EXPECT_EQ(after.fonts[child.id], static_cast<HFONT>(font));
        }
        // Mode 2 still scales the children, as checked above, but the window must keep both of its
        // rectangles.
        if (mode == 2) {
            EXPECT_EQ(after.window, before.window);
            EXPECT_EQ(after.client, before.client);
            continue;
        }
        // The client area scales but the frame doesn't: a 200-pixel client in a 206-pixel window
        // becomes 300 in 306.
        EXPECT_EQ(width(after.client), half_up(width(before.client)));
        EXPECT_EQ(height(after.client), half_up(height(before.client)));
        EXPECT_EQ(width(after.window) - width(after.client), width(before.window) - width(before.client));
        if (mode == 1) {
            EXPECT_EQ(after.window.left, before.window.left);
            EXPECT_EQ(after.window.top, before.window.top);
        } else {
            // Divides by 2.0 to keep half pixels. The tolerance of one pixel allows for an odd
            // size difference that can't be split evenly between both sides.
            EXPECT_NEAR(after.window.left + width(after.window) / 2.0,
                        before.window.left + width(before.window) / 2.0, 1.0);
            EXPECT_NEAR(after.window.top + height(after.window) / 2.0,
                        before.window.top + height(before.window) / 2.0, 1.0);
        }
    }
}

constexpr WORD first_page = 700, second_page = 710, plain_page = 720;

struct SheetLayout {
    RECT window{}, client{};
    RECT page{};  // the active page in the sheet's client area
    // Kept apart from `page`, which is the page's window rectangle and would include any border.
    LONG page_client_width = 0;
    // Left empty when the sheet has no such button.
    RECT back{}, next{}, cancel{};
    HFONT sheet_font = nullptr, edit_font = nullptr;
    LONG font_height = 0, edit_font_height = 0;  // read while the fonts live
};

// A negative lfHeight is a character height in pixels: at 96 dpi, 12 points are -16 and 8 points
// are -11. If the handle is no longer a font, the zeroed structure gives 0.
LONG font_height(HFONT font) {
    LOGFONTW log{};
    GetObjectW(font, sizeof log, &log);
    return log.lfHeight;
}

// Takes everything from the live sheet. The font handles in the result are good for comparing with
// each other, but their heights must be read here, before the sheet closes.
SheetLayout measure(UiDriver& driver, HWND sheet) {
    SheetLayout m{window_rect(sheet), client_rect(sheet)};
    const HWND page = driver.active_page(sheet).window;
    m.page = child_rect(sheet, page);
    m.page_client_width = width(client_rect(page));
    // Tabbed and wizard sheets have different buttons, so a missing one is checked for before its
    // rectangle is asked for.
    const auto button = [&](int id) {
        const HWND control = GetDlgItem(sheet, id);
        return control ? child_rect(sheet, control) : RECT{};
    };
    m.back = button(ID_WIZBACK);
    m.next = button(ID_WIZNEXT);
    m.cancel = button(IDCANCEL);
    m.sheet_font = reinterpret_cast<HFONT>(SendMessageW(sheet, WM_GETFONT, 0, 0));
    // Reads the font of the page's first child in Z order, so the page needs at least one control.
    m.edit_font = reinterpret_cast<HFONT>(
        SendMessageW(GetWindow(page, GW_CHILD), WM_GETFONT, 0, 0));
    m.font_height = font_height(m.sheet_font);
    m.edit_font_height = font_height(m.edit_font);
    return m;
}

// Runs a sheet of `Sheet` over the pages, lets `check` look at it and
// cancels it.
template <class Sheet>
void run_sheet(std::vector<UINT> pages, bool wizard, const std::function<void(UiDriver&, HWND)>& check) {
    UiDriver driver;
    // DoModal returns only once the sheet closes, so it runs as a driver task while the test goes
    // on to find and inspect the window.
    auto task = driver.start([&] {
        // Declared before the sheet so that it is destroyed after it: the sheet is given plain
        // pointers to these pages. Growing the vector moves the unique_ptrs, not the pages, so
        // those pointers stay good.
        std::vector<std::unique_ptr<CPropertyPage>> objects;
        Sheet sheet(u"Font sheet");
        for (const UINT id : pages) {
            objects.push_back(std::make_unique<CPropertyPage>(id));
            sheet.AddPage(objects.back().get());
        }
        // Wizard mode has to be set before DoModal creates the sheet.
        if (wizard) sheet.SetWizardMode();
        return sheet.DoModal();
    });
    // Found by its caption, which must match the one given to the constructor above.
    const HWND sheet = driver.wait_for_window(u"Font sheet");
    ASSERT_NE(sheet, nullptr);
    check(driver, sheet);
    driver.cancel(sheet);
    EXPECT_EQ(task.result(), IDCANCEL);
}

TEST(FontSheet, WizardTakesTheTemplateFontAndKeepsItsPagesInPlace) {
    SheetLayout plain;
    // The same pages in an unmodified sheet give the baseline that the scaled sheet is computed
    // from.
    run_sheet<CPropertySheet>({first_page, second_page}, true,
                              [&](UiDriver& driver, HWND sheet) { plain = measure(driver, sheet); });
    run_sheet<CVxFontSheet>({first_page, second_page}, true, [&](UiDriver& driver, HWND sheet) {
        const SheetLayout scaled = measure(driver, sheet);
        EXPECT_EQ(scaled.font_height, -16);
        EXPECT_EQ(scaled.edit_font, scaled.sheet_font);
        // A plain sheet shows its pages in its own font, whatever their
        // templates name.
        EXPECT_EQ(plain.font_height, -11);
        EXPECT_EQ(plain.edit_font_height, -11);

        // Pages scaled up; the sheet window as wide as the widest page's
        // client area, its height scaled, centred where it was.
        EXPECT_EQ(width(scaled.window), half_up(plain.page_client_width));
        EXPECT_EQ(height(scaled.client), half_up(height(plain.client)));
        EXPECT_NEAR(scaled.window.left + width(scaled.window) / 2.0,
                    plain.window.left + width(plain.window) / 2.0, 1.0);

        // The buttons scaled, then moved by the width the sheet gained over
        // its scaled client area.
        const LONG shift = width(scaled.window) - half_up(width(plain.client));
        EXPECT_EQ(scaled.next.left, half_up(plain.next.left) + shift);
        EXPECT_EQ(scaled.cancel.left, half_up(plain.cancel.left) + shift);
        EXPECT_EQ(scaled.back.top, half_up(plain.back.top));

        // The page fills the client area down to 2 pixels above Back, and
        // is put back there after Next.
        const RECT page_rect{0, 0, scaled.client.right, scaled.back.top - 2};
        EXPECT_EQ(scaled.page, page_rect);
        driver.next(sheet);
        // Makes sure the page really changed; otherwise the next check would measure the first
        // page again and pass for nothing.
        ASSERT_EQ(driver.active_page(sheet).template_id, second_page);
        EXPECT_EQ(child_rect(sheet, driver.active_page(sheet).window), page_rect);
        driver.back(sheet);
        EXPECT_EQ(child_rect(sheet, driver.active_page(sheet).window), page_rect);
    });
}

// The expected rectangle is the tab control's own display area, measured once before the switch.
// Selecting the second tab must put that page in the same place.
TEST(FontSheet, TabsKeepTheActivePageInTheDisplayArea) {
    run_sheet<CVxFontSheet>({first_page, second_page}, false, [&](UiDriver& driver, HWND sheet) {
        const HWND tab = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0));
        RECT display = child_rect(sheet, tab);
        // With FALSE the message shrinks a window rectangle to the display area inside the tabs
        // and borders. The result stays in the coordinates it was given, here the sheet's client
        // area.
        SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
        EXPECT_EQ(child_rect(sheet, driver.active_page(sheet).window), display);
        driver.select(tab, 1);
        ASSERT_EQ(driver.active_page(sheet).template_id, second_page);
        EXPECT_EQ(child_rect(sheet, driver.active_page(sheet).window), display);
        EXPECT_EQ(font_height(reinterpret_cast<HFONT>(SendMessageW(sheet, WM_GETFONT, 0, 0))), -16);
    });
}

// The page without a font comes first, and the second page's template doesn't count. The sheet
// keeps its font and height, yet the wizard layout still runs: the width is narrowed to the page's
// client width and the page ends 2 pixels above Back.
TEST(FontSheet, ATemplateWithoutAFontKeepsTheSheetsOwn) {
    SheetLayout plain;
    run_sheet<CPropertySheet>({plain_page, first_page}, true,
                              [&](UiDriver& driver, HWND sheet) { plain = measure(driver, sheet); });
    run_sheet<CVxFontSheet>({plain_page, first_page}, true, [&](UiDriver& driver, HWND sheet) {
        const SheetLayout kept = measure(driver, sheet);
        EXPECT_EQ(kept.font_height, plain.font_height);
        EXPECT_EQ(width(kept.window), plain.page_client_width);
        EXPECT_EQ(height(kept.client), height(plain.client));
        // The outer parentheses keep the macro from splitting the braced RECT at its commas.
        EXPECT_EQ(kept.page, (RECT{0, 0, kept.client.right, kept.back.top - 2}));
    });
}

}  // namespace
