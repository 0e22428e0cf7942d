// The screen back end under the test's own Xvfb: a person's clicks and keys
// (XTest) reach a dialog's handlers as the same messages the driver's acts
// give, and the display shows exactly the window's snapshot.

#include <gtest/gtest.h>

#include "test_dialog.h"
#include "ui/message_box.h"
#include "ui/screen.h"
#include "xvfb_fixture.h"

namespace {

using uitest::control;
using uitest::TestDialog;

class ScreenTest : public uitest::ScreenFixture {};

ui::DialogTemplate acts_dialog() {
    return uitest::dialog(u"On screen", {
        control(101, u"Button", BS_AUTOCHECKBOX, u"Check", 10, 10, 80, 10),
        control(102, u"Button", BS_PUSHBUTTON, u"Push", 10, 28, 50, 14),
        control(103, u"Edit", WS_BORDER | ES_AUTOHSCROLL, u"", 10, 50, 80, 12),
        control(104, u"msctls_progress32", 0, u"", 10, 70, 120, 10)});
}

POINT centre(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

TEST_F(ScreenTest, ClicksAndKeysArriveAsTheDriversMessagesAndTheScreenShowsTheSnapshot) {
    ASSERT_TRUE(ui::screen_chosen());
    std::vector<std::string> by_driver;
    {
        UiDriver driver;
        TestDialog dialog(driver, acts_dialog());
        driver.click(dialog.item(101));
        driver.click(dialog.item(102));
        driver.type(dialog.item(103), u"ab1");
        by_driver = dialog.take();
    }
    ASSERT_FALSE(by_driver.empty());

    UiDriver driver;
    TestDialog dialog(driver, acts_dialog());
    ASSERT_TRUE(ui::screen_running());
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    for (int id : {101, 102, 103}) {
        const POINT at = centre(dialog.item(id));
        click_at(at.x, at.y);
        driver.wait_all_idle();
    }
    for (const char* key : {"a", "b", "1"}) press(key);
    driver.wait_all_idle();
    EXPECT_EQ(dialog.take(), by_driver);
    EXPECT_TRUE(driver.checked(dialog.item(101)));
    EXPECT_EQ(driver.text(dialog.item(103)), u"ab1");

    // What the display shows is the snapshot, pixel for pixel, also after a
    // change the program makes.
    driver.send(dialog.item(104), PBM_SETPOS, 60);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    RECT r{};
    GetWindowRect(dialog.window(), &r);
    const uitest::Image shown = screenshot(r.left, r.top, r.right - r.left, r.bottom - r.top);
    ASSERT_TRUE(driver.snapshot_png(dialog.window(), "on_screen.png"));
    const uitest::ImageMatch match = uitest::compare_images(shown, uitest::read_png("on_screen.png"), 0);
    if (!match.problem.empty()) uitest::write_png(shown, "on_screen.display.png");
    EXPECT_EQ(match.problem, "") << "display: on_screen.display.png, snapshot: on_screen.png";
}

TEST_F(ScreenTest, TheCaptionsCloseBoxEndsABoxAsWmClose) {
    UiDriver driver;
    driver.hold_box(u"Close me");
    auto box = driver.start([] { return MessageBoxW(nullptr, u"Close me", u"Closing", MB_OKCANCEL); });
    const HWND window = driver.wait_for_window(u"Closing");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ui::test::wait_until_drawn(UiDriver::bound));
    RECT r{};
    GetWindowRect(window, &r);
    click_at(r.right - 3 - 10, r.top + 3 + 9);  // the caption's close box
    EXPECT_EQ(box.result(), IDCANCEL);
}

}  // namespace
