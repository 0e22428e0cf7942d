// vxui recovery under the test's own Xvfb: the recovery wizard of the built
// user interface library, for the stand-in recovery client of a temporary
// machine, comes up on screen at its type page; Next clicked through XTest
// shows the client code page with a challenge code, and the display shows
// that page; Cancel clicked ends the run with exit status 0. The vxui
// program itself shows the wizard as an X window and ends with exit 0 on the
// window manager's close.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <string>

#include "png_compare.h"
#include "recovery/recovery_codes.h"
#include "stand_in_recovery.h"
#include "support/child_process.h"
#include "support/temp_machine.h"
#include "ui/dialogs.h"
#include "ui/property_sheets.h"
#include "ui/screen.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"
#include "win32/text.h"
#include "xvfb_fixture.h"

// After the test headers: Xlib's macros (None, Status, ...) would clash.
#include <X11/Xlib.h>

#include "window_manager_close.h"

namespace {

using namespace std::chrono_literals;

constexpr WORD type_page = 1000, code_page = 1001;
constexpr int challenge_control = 1003;
constexpr auto bound = 30s;

class VxuiRecovery : public uitest::ScreenFixture {
protected:
    // The wizard's sheet once it shows: the top-level window with Next.
    static HWND sheet() {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (std::uint64_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
            for (HWND window : ui::test::top_level_windows())
                if (IsWindowVisible(window) && GetDlgItem(window, ID_WIZNEXT)) return window;
            seen = ui::test::wait_for_window_change(seen, 200ms);
        }
        return nullptr;
    }

    // The sheet's shown page once the sheet's thread is idle.
    static HWND shown_page(HWND sheet) {
        ui::test::wait_until_idle(GetWindowThreadProcessId(sheet, nullptr), bound);
        for (HWND child = GetWindow(sheet, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (IsWindowVisible(child) && ui::test::template_id(child) != 0) return child;
        return nullptr;
    }

    void click(HWND button) {
        RECT r{};
        GetWindowRect(button, &r);
        click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
};

TEST_F(VxuiRecovery, TheWizardShowsOnScreenNextGivesTheChallengeAndCancelEndsWithExitZero) {
    TempMachine machine;
    auto run = std::async(std::launch::async, [] {
        return vxui_tool::run_recovery(VX_USER_INTERFACE_LIBRARY_PATH, u"alice");
    });
    const HWND wizard = sheet();
    if (!wizard) {
        ADD_FAILURE() << "no wizard came";
        for (HWND window : ui::test::top_level_windows()) PostMessageW(window, WM_CLOSE, 0, 0);
        run.wait();
        return;
    }
    ASSERT_TRUE(ui::screen_running());
    const HWND type = shown_page(wizard);
    EXPECT_EQ(ui::test::template_id(type), type_page);
    EXPECT_EQ(ui::test::window_text(type), u"Sentorin Recovery - Type");

    ASSERT_TRUE(ui::test::wait_until_drawn(bound));
    click(GetDlgItem(wizard, ID_WIZNEXT));
    const HWND code = shown_page(wizard);
    EXPECT_EQ(ui::test::template_id(code), code_page);
    const std::u16string challenge = ui::test::window_text(GetDlgItem(code, challenge_control));
    ASSERT_EQ(challenge.size(), VXUI_CHALLENGE_TEXT_CHARS - 1) << win32::utf16_to_utf8(challenge);
    for (std::size_t i = 0; i < challenge.size(); ++i)
        EXPECT_TRUE(i % 5 == 4 ? challenge[i] == u' ' : is_code_char(challenge[i]) == 1) << i;

    // The display shows the code page as the painter draws it.
    ASSERT_TRUE(ui::test::wait_until_drawn(bound));
    RECT r{};
    GetWindowRect(wizard, &r);
    const uitest::Image shown = screenshot(r.left, r.top, r.right - r.left, r.bottom - r.top);
    ASSERT_EQ(ui::test::write_window_png(wizard, "recovery_code_page.png"), "");
    const uitest::ImageMatch match =
        uitest::compare_images(shown, uitest::read_png("recovery_code_page.png"), 0);
    if (!match.problem.empty()) uitest::write_png(shown, "recovery_code_page.display.png");
    EXPECT_EQ(match.problem, "")
        << "display: recovery_code_page.display.png, snapshot: recovery_code_page.png";

    click(GetDlgItem(wizard, IDCANCEL));
    ASSERT_EQ(run.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
}

// The wizard's first page as drawn, against its golden image: its texts in
// place and its picture. VX_UPDATE_GOLDENS=1 writes the golden instead.
TEST_F(VxuiRecovery, newcomer_the_first_page_as_drawn) {
    TempMachine machine;
    auto run = std::async(std::launch::async, [] {
        return vxui_tool::run_recovery(VX_USER_INTERFACE_LIBRARY_PATH, u"alice");
    });
    const HWND wizard = sheet();
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(ui::test::template_id(shown_page(wizard)), type_page);
    ASSERT_TRUE(ui::test::wait_until_drawn(bound));
    ASSERT_EQ(ui::test::write_window_png(wizard, "recovery_type_page.png"), "");
    EXPECT_EQ(uitest::check_golden("recovery_type_page.png", VXUI_GOLDENS, "recovery_type_page"), "");
    click(GetDlgItem(wizard, IDCANCEL));
    ASSERT_EQ(run.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
}

TEST_F(VxuiRecovery, TheProgramShowsTheWizardAndEndsWithExitZeroOnTheWindowManagersClose) {
    TempMachine machine;
    const std::filesystem::path log = machine.path("vxui.log");
    const pid_t vxui = spawn_child({VXUI_PATH, "recovery", "--machine", machine.root().string(),
                                    "--library", VX_USER_INTERFACE_LIBRARY_PATH},
                                   {}, log);
    ASSERT_GT(vxui, 0);
    const auto said = [&] {
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        return text.str();
    };
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The wizard's window: the only top-level X window (its caption is empty).
    ::Window wizard = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!wizard && std::chrono::steady_clock::now() < deadline && !process_ends(vxui, 50ms)) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) &&
            count == 1)
            wizard = children[0];
        if (children) XFree(children);
    }
    if (!wizard) {
        stop_child(vxui, 5s);
        XCloseDisplay(display);
        FAIL() << "no wizard on screen; vxui said: " << said();
    }
    XWindowAttributes at{};
    XGetWindowAttributes(display, wizard, &at);
    EXPECT_GT(at.width, 300);
    EXPECT_GT(at.height, 300);

    send_window_manager_close(display, wizard);
    XCloseDisplay(display);
    const auto status = reap_within(vxui, bound);
    if (!status) stop_child(vxui, 5s);
    ASSERT_TRUE(status) << "vxui did not end: " << said();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << ": " << said();
}

}  // namespace
