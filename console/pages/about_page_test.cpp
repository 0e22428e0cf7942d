// The About page hosted as the host hosts it: its texts by activation state,
// the refresh when a seen conversion ends, its fonts, version and picture,
// and the left picture's layout on pages of every shape.

#include "about_page.h"

#include <gtest/gtest.h>

#include "file_version.h"
#include "page_fonts.h"
#include "page_test_host.h"
#include "ui/controls.h"
#include "ui/resources.h"

namespace {

using page_test::PageTest;

// Opens the About page on a fake client manager and reads its child controls back, and checks the
// picture layout apart from the page. The page cases change the fake's values, cause a fresh read
// through an activation notice or notify_pages, and compare control texts. The layout cases use no
// fixture: one is a table over VXLX_shrunk_picture, the other makes dialogs from test templates
// and compares window rectangles taken before and after the layout call.
class AboutPage : public PageTest {
protected:
    page_test::OpenPage open() {
        hosted_ = {VXLX_PAGE_ABOUT, context()};
        return page_test::open_page(driver_, hosted_);
    }
    std::u16string text_of(const page_test::OpenPage& open, int id) {
        return driver_.text(driver_.control(open.page, id));
    }
    // Sends the notice a property sheet gives when a page becomes active, so one open page can be
    // made to read its texts again.
    void activate(const page_test::OpenPage& open) {
        NMHDR header{open.sheet, 0, PSN_SETACTIVE};
        driver_.send(open.page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
    }
    LOGFONTW font_of(HWND control) {
        LOGFONTW font{};
        // With no font set, WM_GETFONT gives null, GetObjectW fills nothing and the zeroed
        // description fails the height checks.
        GetObjectW(reinterpret_cast<HFONT>(driver_.send(control, WM_GETFONT)), sizeof font, &font);
        return font;
    }

    page_test::HostedPage hosted_;
};

// The cases run in order on one open page, so a text left over from an earlier case shows as a
// mismatch: the last one expects an empty machine id right after a case that showed one.
TEST_F(AboutPage, ShowsTheActivationStateAndMachineId) {
    const struct {
        const char* name;
        DWORD state;
        const char* failing;
        const char16_t* status;
        const char16_t* machine_id;
    } cases[] = {
        {"inactive", 0, nullptr, u"Inactive", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"activating", 1, nullptr, u"Activating", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"active", 2, nullptr, u"Active", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"deactivating", 3, nullptr, u"Deactivating", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"a state no text names", 9, nullptr, u"Unknown", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        // The machine id is read first and kept when the state fails.
        {"state query throws", 2, "get_activation_state", u"Unknown",
         u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"machine id query throws", 2, "get_machine_id", u"Unknown", u""},
    };
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager().activation_state = c.state;
        if (c.failing) manager().fail(c.failing, 0xE0050001);
        activate(open);
        EXPECT_EQ(text_of(open, VXLX_IDC_STATUS_TEXT), c.status);
        EXPECT_EQ(text_of(open, VXLX_IDC_MACHINE_ID_TEXT), c.machine_id);
        // Code 0 lifts the failure. Otherwise the machine id query would still throw in the length
        // check after the loop.
        if (c.failing) manager().fail(c.failing, 0);
    }
    // A machine id longer than the page takes is cut at 64 characters.
    manager().machine_guid = std::u16string(100, u'x');
    activate(open);
    EXPECT_EQ(text_of(open, VXLX_IDC_MACHINE_ID_TEXT), std::u16string(64, u'x'));
    page_test::close_page(driver_, open);
}

TEST_F(AboutPage, ReadsTheStateAgainOnlyWhenASeenConversionEnds) {
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    // Opening the page may already have asked for the state, so later counts are compared with
    // this one.
    const int at_start = calls_of("get_activation_state");

    // No conversion, and none seen before: nothing is asked.
    notify_pages();
    notify_pages();
    EXPECT_EQ(calls_of("get_activation_state"), at_start);

    // D converts, then ends: one refresh.
    set_progress('D', 1, 50, 60);
    // This notice lets the page see D converting. Without it the end below would be no seen
    // conversion and would cause no read.
    notify_pages();
    // Changed before the ending notice, so that the single refresh picks it up.
    manager().activation_state = 0;
    set_progress(VXLX_NO_CONVERSION, 0, 0, 0);
    notify_pages();
    // A second notice after the end must not ask again: the page has to forget the conversion once
    // it has refreshed.
    notify_pages();
    EXPECT_EQ(calls_of("get_activation_state"), at_start + 1);
    EXPECT_EQ(text_of(open, VXLX_IDC_STATUS_TEXT), u"Inactive");

    page_test::close_page(driver_, open);
}

TEST_F(AboutPage, FontsVersionAndPicture) {
    auto open = this->open();
    ASSERT_NE(open.page, nullptr);
    // Text 10 points, header 16: the heading takes twice the text size.
    const LOGFONTW heading = font_of(driver_.control(open.page, VXLX_IDC_ABOUT_TITLE));
    // Points to pixels at 96 dpi in whole numbers: 20 * 96 / 72 is 26, and the 10 point body text
    // below gives 13. A negative lfHeight asks for the character height, not the cell height.
    EXPECT_EQ(heading.lfHeight, -(20 * 96 / 72));
    EXPECT_EQ(heading.lfWeight, FW_LIGHT);
    EXPECT_EQ(heading.lfQuality, PROOF_QUALITY);
    EXPECT_EQ(std::u16string(heading.lfFaceName), u"Tahoma");
    for (int id : {VXLX_IDC_ABOUT_PARAGRAPH_1, VXLX_IDC_STATUS_TEXT, VXLX_IDC_VERSION_LABEL}) {
        const LOGFONTW body = font_of(driver_.control(open.page, id));
        EXPECT_EQ(body.lfHeight, -(10 * 96 / 72)) << id;
        EXPECT_EQ(body.lfWeight, FW_LIGHT) << id;
    }
    // The version is the module's own, as its version block gives it.
    EXPECT_EQ(text_of(open, VXLX_IDC_VERSION_TEXT), get_file_version_string(nullptr));
    // Two empty strings would pass the comparison above.
    EXPECT_FALSE(text_of(open, VXLX_IDC_VERSION_TEXT).empty());
    // The static control gives back the handle of the metafile it shows, or 0 when none was set.
    EXPECT_NE(driver_.send(driver_.control(open.page, VXLX_IDC_METAFILE_PICTURE), STM_GETIMAGE,
                           IMAGE_ENHMETAFILE),
              0);
    // The page's background for its texts.
    const HBRUSH brush = reinterpret_cast<HBRUSH>(
        driver_.send(open.page, WM_CTLCOLORSTATIC, 0,
                     reinterpret_cast<LPARAM>(driver_.control(open.page, VXLX_IDC_STATUS_TEXT))));
    LOGBRUSH described{};
    // GetObjectW returns 0 for a null or foreign handle, so this also stops the test when the page
    // returned no brush.
    ASSERT_EQ(GetObjectW(brush, sizeof described, &described), static_cast<int>(sizeof described));
    EXPECT_EQ(described.lbColor, 0x00C0FFEEu);
    page_test::close_page(driver_, open);
}

TEST(AboutPageLayout, ShrunkPictureTable) {
    // For {90, 300} and overlap 100 the height is 300 - 100 - 50 = 150 and the width 90 * 150 /
    // 300 = 45. For {100, 99} and overlap 1 the half is 0, so the height is 98 and the width 98.98
    // is cut to 98. In the last row one and a half times the overlap no longer fits a LONG, and
    // the result must still be one pixel.
    const struct {
        const char* name;
        SIZE size;
        LONG overlap;
        SIZE expected;
    } cases[] = {
        {"no overlap", {90, 300}, 0, {90, 300}},
        {"a third of the height", {90, 300}, 100, {45, 150}},
        {"odd overlap halves toward zero", {100, 99}, 1, {98, 98}},
        {"two thirds: nothing left", {90, 300}, 200, {1, 1}},
        {"far beyond the picture", {90, 300}, 100000, {1, 1}},
        {"near the coordinate limit", {90, 300}, 0x7FFFFFFF, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SIZE made = VXLX_shrunk_picture(c.size, c.overlap);
        EXPECT_EQ(made.cx, c.expected.cx);
        EXPECT_EQ(made.cy, c.expected.cy);
    }
}

// Leaves every message to the default handling, so nothing but the layout call moves the controls.
INT_PTR ignore_messages(HWND, UINT, WPARAM, LPARAM) { return 0; }

RECT rect_of(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

TEST(AboutPageLayout, PicturesOfEveryShape) {
    UiDriver driver;
    // Test templates: the picture reaching into the bottom block, ending
    // above it, and reaching past it by most of its height.
    for (WORD id : {3390, 3391, 3392}) {
        SCOPED_TRACE(id);
        // Windows belong to the thread that made them, so creation, layout and destruction stay in
        // one callable.
        driver.run([id] {
            const HWND page = CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id),
                                                 nullptr, ignore_messages, 0);
            // Leaves only the lambda, so the remaining templates are still tried.
            ASSERT_NE(page, nullptr);
            const HWND picture = GetDlgItem(page, VXLX_IDC_LEFT_PICTURE);
            const RECT before = rect_of(picture);
            // The block's upper edge is the smallest top among its three labels and the metafile
            // picture.
            LONG block_top = rect_of(GetDlgItem(page, VXLX_IDC_STATUS_LABEL)).top;
            for (UINT below : {VXLX_IDC_MACHINE_ID_LABEL, VXLX_IDC_VERSION_LABEL,
                               VXLX_IDC_METAFILE_PICTURE})
                block_top = std::min(block_top, rect_of(GetDlgItem(page, below)).top);
            // Filled in the same control order as the checking loop below, which pairs them by
            // index.
            std::vector<LONG> tops;
            for (UINT moved : {VXLX_IDC_BANNER_PICTURE, VXLX_IDC_ABOUT_TITLE,
                               VXLX_IDC_ABOUT_PARAGRAPH_1, VXLX_IDC_ABOUT_PARAGRAPH_2})
                tops.push_back(rect_of(GetDlgItem(page, moved)).top);

            VXLX_lay_out_about_page(page);

            const RECT after = rect_of(picture);
            const LONG width = before.right - before.left, height = before.bottom - before.top;
            // Negative when the picture ends above the block; it must then keep its size.
            const LONG overlap = before.bottom - block_top;
            if (overlap <= 0) {
                EXPECT_EQ(after.right - after.left, width);
                EXPECT_EQ(after.bottom - after.top, height);
            } else {
                // Halves in whole numbers as the table above does: an overlap of 51 takes off 51 +
                // 25 = 76.
                const LONG shrunk = std::max<LONG>(1, height - overlap - overlap / 2);
                EXPECT_EQ(after.bottom - after.top, shrunk);
                EXPECT_EQ(after.right - after.left,
                          std::max<LONG>(1, static_cast<LONG>(width * double(shrunk) / height)));
            }
            EXPECT_EQ(after.left, before.left);
            EXPECT_EQ(after.top, before.top);
            std::size_t i = 0;
            for (UINT moved : {VXLX_IDC_BANNER_PICTURE, VXLX_IDC_ABOUT_TITLE,
                               VXLX_IDC_ABOUT_PARAGRAPH_1, VXLX_IDC_ABOUT_PARAGRAPH_2}) {
                const RECT now = rect_of(GetDlgItem(page, moved));
                // Measured from the picture's right edge after shrinking, so the texts follow a
                // narrower picture to the left.
                EXPECT_EQ(now.left, after.right + 8) << moved;
                EXPECT_EQ(now.top, tops[i++]) << moved;
            }
            DestroyWindow(page);
        });
    }
}

}  // namespace
