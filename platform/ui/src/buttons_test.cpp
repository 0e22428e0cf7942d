// Buttons, statics, up-down, tab and progress controls through the driver:
// radio groups, clicks a disabled or hidden button ignores, images of
// statics, the up-down buddy, tab changes a parent may refuse.

#include <gtest/gtest.h>

#include "test_dialog.h"
#include "ui/keys.h"

namespace {

using uitest::command;
using uitest::control;
using uitest::TestDialog;

// Drives common controls in a test dialog through the driver and compares their state, and the
// messages their parent received, with what Windows would give. The dialog logs those messages as
// strings; take() hands the log over and leaves it empty, so every comparison covers what happened
// since the previous one. refuse() makes the parent turn down a notification, which must leave the
// control as it was.
TEST(Buttons, RadioClickClearsItsGroupOnlyAndUnusableButtonsIgnoreClicks) {
    auto hidden = control(107, u"Button", BS_PUSHBUTTON, u"Hidden");
    // The visible bit is taken off before the dialog is built, so the button never shows.
    hidden.style &= ~WS_VISIBLE;
    UiDriver driver;
    TestDialog dialog(driver, uitest::dialog(u"Buttons", {
        control(101, u"Button", BS_AUTORADIOBUTTON | WS_GROUP, u"A1"),
        control(102, u"Button", BS_AUTORADIOBUTTON, u"A2"),
        control(103, u"Button", BS_AUTORADIOBUTTON | WS_GROUP, u"B1"),
        control(104, u"Button", BS_AUTORADIOBUTTON, u"B2"),
        control(105, u"Button", BS_AUTOCHECKBOX | WS_GROUP, u"Check"),
        control(106, u"Button", BS_PUSHBUTTON | WS_DISABLED, u"Disabled"), hidden}));
    // One character for each id from 101 to 105, so "x.x.." means that A1 and B1 are checked.
    const auto checks = [&] {
        std::string marks;
        for (int id = 101; id <= 105; ++id) marks += driver.checked(dialog.item(id)) ? 'x' : '.';
        return marks;
    };
    driver.click(dialog.item(101));
    driver.click(dialog.item(103));
    EXPECT_EQ(checks(), "x.x..");
    // A2 clears A1 but leaves B1 alone, because WS_GROUP on 103 starts a new group there.
    driver.click(dialog.item(102));
    EXPECT_EQ(checks(), ".xx..");
    driver.check(dialog.item(105));
    driver.check(dialog.item(105));  // already checked: no click
    EXPECT_EQ(checks(), ".xx.x");
    // In click order, with one entry for the check box although check() was called twice. Radio
    // buttons cleared by their group send no click.
    const std::vector<std::string> clicks = {
        command(101, BN_CLICKED, u"A1"), command(103, BN_CLICKED, u"B1"),
        command(102, BN_CLICKED, u"A2"), command(105, BN_CLICKED, u"Check")};
    EXPECT_EQ(dialog.take(), clicks);

    driver.click(dialog.item(106));
    driver.click(dialog.item(107));
    EXPECT_TRUE(dialog.take().empty());
    // The same button answers once enabled, so it was its disabled state that swallowed the click
    // before.
    EnableWindow(dialog.item(106), TRUE);
    driver.click(dialog.item(106));
    EXPECT_EQ(dialog.take(), std::vector<std::string>{command(106, BN_CLICKED, u"Disabled")});
    const std::string snapshot = driver.snapshot(dialog.window());
    EXPECT_NE(snapshot.find("[102] Button \"A2\" checked"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("[107] Button \"Hidden\" hidden"), std::string::npos) << snapshot;
}

TEST(Static, KeepsItsStyleBitsAndTheImageGiven) {
    UiDriver driver;
    TestDialog dialog(driver, uitest::dialog(u"Statics", {
        control(301, u"Static", SS_BITMAP | SS_CENTERIMAGE), control(302, u"Static", SS_RIGHT, u"Text")}));
    const HWND banner = dialog.item(301);
    // The mask keeps the type bits alone; SS_CENTERIMAGE lies outside them and would spoil the
    // comparison.
    EXPECT_EQ(GetWindowLongPtrW(banner, GWL_STYLE) & SS_TYPEMASK, static_cast<LONG_PTR>(SS_BITMAP));
    EXPECT_EQ(GetWindowLongPtrW(dialog.item(302), GWL_STYLE) & 0x80E, static_cast<LONG_PTR>(SS_RIGHT));
    ICONINFO icon{};
    ASSERT_TRUE(GetIconInfo(LoadIconW(nullptr, IDI_APPLICATION), &icon));
    // STM_SETIMAGE answers the image it replaces: nothing the first time, the colour bitmap the
    // second time.
    EXPECT_EQ(driver.send(banner, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(icon.hbmColor)), 0);
    EXPECT_EQ(driver.send(banner, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(icon.hbmMask)),
              reinterpret_cast<LRESULT>(icon.hbmColor));
    EXPECT_EQ(driver.send(banner, STM_GETIMAGE, IMAGE_BITMAP), reinterpret_cast<LRESULT>(icon.hbmMask));
    // GetIconInfo makes both bitmaps for the caller, who has to delete them.
    DeleteObject(icon.hbmColor);
    DeleteObject(icon.hbmMask);
}

TEST(UpDown, BuddyTextFollowsThePositionAndArrowKeysStep) {
    UiDriver driver;
    // UDS_AUTOBUDDY takes the control just before the spinner as its buddy, so the order of this
    // list matters: 201 pairs with 202, and 203 with 204.
    TestDialog dialog(driver, uitest::dialog(u"Spinners", {
        control(201, u"Edit", 0, u"", 10, 10, 60, 14),
        control(202, u"msctls_updown32",
                UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_AUTOBUDDY, u"", 0, 0, 10, 14),
        control(203, u"Edit", 0, u"", 10, 40, 60, 14),
        control(204, u"msctls_updown32", UDS_SETBUDDYINT | UDS_NOTHOUSANDS | UDS_AUTOBUDDY, u"", 0, 0,
                10, 14)}));
    const HWND buddy = dialog.item(201), spinner = dialog.item(202);
    EXPECT_EQ(driver.send(spinner, UDM_GETBUDDY), reinterpret_cast<LRESULT>(buddy));
    RECT buddy_rect{}, spinner_rect{};
    GetWindowRect(buddy, &buddy_rect);
    GetWindowRect(spinner, &spinner_rect);
    EXPECT_EQ(spinner_rect.left, buddy_rect.right);  // sits on the buddy's right edge
    EXPECT_EQ(spinner_rect.bottom - spinner_rect.top, buddy_rect.bottom - buddy_rect.top);

    driver.send(spinner, UDM_SETRANGE32, 0, 5000);
    // Answers the position before the change, which was 0.
    EXPECT_EQ(driver.send(spinner, UDM_SETPOS32, 0, 1234), 0);
    EXPECT_EQ(driver.text(buddy), u"1,234");
    driver.send(spinner, UDM_SETPOS32, 0, 9999);  // clamped to the range
    EXPECT_EQ(driver.text(buddy), u"5,000");
    // UDS_NOTHOUSANDS leaves out the separator that the first spinner writes.
    driver.send(dialog.item(204), UDM_SETRANGE32, 0, 99999);
    driver.send(dialog.item(204), UDM_SETPOS32, 0, 12345);
    EXPECT_EQ(driver.text(dialog.item(203)), u"12345");

    // Drops what the setup above logged, so the next comparison holds the key step alone.
    dialog.take();
    // The key goes to the edit; UDS_ARROWKEYS lets the spinner act on it.
    driver.key(buddy, VK_DOWN);
    EXPECT_EQ(driver.text(buddy), u"4,999");
    // The parent is asked first, with the old position 5000 and the step -1. The edit then reports
    // its new text, and the scroll message with 4999 comes last.
    const std::vector<std::string> step = {"notify 202 UDN_DELTAPOS 5000 -1",
                                           command(201, EN_UPDATE, u"4,999"),
                                           command(201, EN_CHANGE, u"4,999"), "vscroll 4999"};
    EXPECT_EQ(dialog.take(), step);
    dialog.refuse(UDN_DELTAPOS);
    // An accepted step would have brought 5,000 back.
    driver.key(buddy, VK_UP);
    EXPECT_EQ(driver.text(buddy), u"4,999");

    // The position is read back from the buddy's text.
    BOOL error = TRUE;
    driver.set_text(buddy, u"42");
    EXPECT_EQ(driver.send(spinner, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)), 42);
    EXPECT_FALSE(error);
    // Text that is not a number sets the error flag, and the last good position, 42, is answered.
    driver.set_text(buddy, u"4x");
    EXPECT_EQ(driver.send(spinner, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)), 42);
    EXPECT_TRUE(error);
}

TEST(TabControl, UserChangesAreToldAndMayBeRefused) {
    UiDriver driver;
    TestDialog dialog(driver, uitest::dialog(u"Tabs", {control(401, u"SysTabControl32", 0, u"", 0, 0, 100, 80)}));
    const HWND tabs = dialog.item(401);
    // A copy of each title, because pszText takes a pointer to writable characters.
    for (std::u16string title : {u"One", u"Two", u"Three"}) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = title.data();
        // Index 9 is beyond the tabs present every time, so the control has to cope with a place
        // past the end. The first tab becomes the selected one unasked.
        driver.send(tabs, TCM_INSERTITEMW, 9, reinterpret_cast<LPARAM>(&item));
    }
    EXPECT_EQ(driver.selected(tabs), 0);
    driver.select(tabs, 2);
    // TCN_SELCHANGING comes while tab 0 is still selected, TCN_SELCHANGE once tab 2 is.
    const std::vector<std::string> change = {"notify 401 TCN_SELCHANGING 0", "notify 401 TCN_SELCHANGE 2"};
    EXPECT_EQ(dialog.take(), change);
    dialog.refuse(TCN_SELCHANGING);
    EXPECT_FALSE(ui::test::user_select(tabs, 1));
    EXPECT_EQ(driver.selected(tabs), 2);
    // An index without a tab answers -1 and changes nothing: the next call still reports 2 as the
    // tab selected before.
    EXPECT_EQ(driver.send(tabs, TCM_SETCURSEL, 7), -1);
    EXPECT_EQ(driver.send(tabs, TCM_SETCURSEL, 1), 2);

    RECT area{0, 0, 200, 160};
    // FALSE turns the control's rectangle into the area left for a page, and TRUE turns it back.
    // Top goes from 0 to 24 and back to 0.
    driver.send(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    EXPECT_EQ(area.left, 4);
    EXPECT_EQ(area.top, 24);
    driver.send(tabs, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&area));
    EXPECT_EQ(area.top, 0);
    EXPECT_EQ(area.bottom, 160);
}

TEST(Progress, PositionStaysInsideTheRange) {
    UiDriver driver;
    TestDialog dialog(driver, uitest::dialog(u"Progress", {control(501, u"msctls_progress32", 0)}));
    const HWND bar = dialog.item(501);
    driver.send(bar, PBM_SETRANGE32, 0, 1 << 20);  // beyond 16 bits
    EXPECT_EQ(driver.send(bar, PBM_SETPOS, 70000), 0);
    // Cut to 16 bits, 70000 would come back as 4464.
    EXPECT_EQ(driver.send(bar, PBM_GETPOS), 70000);
    // The cast makes a huge unsigned value. It has to be read as signed again, so that it stops at
    // the low limit and not at the high one.
    driver.send(bar, PBM_SETPOS, static_cast<WPARAM>(-5));
    EXPECT_EQ(driver.send(bar, PBM_GETPOS), 0);
    PBRANGE range{};
    // TRUE asks for the low limit as the answer; the structure gets both limits.
    EXPECT_EQ(driver.send(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 0);
    EXPECT_EQ(range.iHigh, 1 << 20);
}

}  // namespace
