// vxui on screen under the test's own Xvfb: the user's console (the built
// plug-in's Encryption Status page) and the administrator's (About,
// Encryption Management, Backup and Recovery) each come up as an X window of
// their own process, and the window manager's close ends the program cleanly;
// on the demo machine converting C:, the administrator's Encryption
// Management page shows the conversion's progress bar moving.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "support/child_process.h"
#include "support/e2e_machine.h"
#include "support/temp_machine.h"
#include "xvfb_fixture.h"

// After the test headers: Xlib's macros (None, Status, ...) would clash.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "window_manager_close.h"

namespace {

namespace fs = std::filesystem;

// The top-level X window with this name, or 0.
::Window named_window(Display* display, const std::string& name) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            if (name == title) found = children[i];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

std::string read_log(const fs::path& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (at most 60 s) for the sheet of the vxui process to come up: its
// X window, or 0 when it did not or the process ended.
::Window sheet_of(Display* display, pid_t vxui) {
    ::Window sheet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(sheet = named_window(display, "Drive Encryption")) && std::chrono::steady_clock::now() < deadline &&
           !process_ends(vxui, std::chrono::milliseconds(50))) {
    }
    return sheet;
}

// The sheet, or 0 with the failure recorded, vxui stopped and the display
// closed.
::Window sheet_or_stop(Display* display, pid_t vxui, const fs::path& log) {
    const ::Window sheet = sheet_of(display, vxui);
    if (!sheet) {
        stop_child(vxui, std::chrono::seconds(5));
        XCloseDisplay(display);
        ADD_FAILURE() << "no sheet on screen; vxui said: " << read_log(log);
    }
    return sheet;
}

// The window manager's close on the sheet; vxui ends with exit 0.
void close_and_reap(Display* display, ::Window sheet, pid_t vxui, const fs::path& log) {
    send_window_manager_close(display, sheet);
    XCloseDisplay(display);
    const auto status = reap_within(vxui, std::chrono::seconds(30));
    if (!status) stop_child(vxui, std::chrono::seconds(5));
    ASSERT_TRUE(status) << "vxui did not end: " << read_log(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << read_log(log);
}

// The painter's highlight, which fills a progress bar's blocks and, on the
// console's pages, nothing else below the caption.
constexpr std::uint32_t bar_colour = 0x0A246A;
constexpr std::uint32_t face_colour = 0xD4D0C8;

// How far the progress bar is filled: the most bar-coloured pixels of one
// row below the caption, whose gradient starts in the same colour.
int bar_width(const uitest::Image& shot) {
    constexpr int below_caption = 30;
    int widest = 0;
    for (int row = below_caption; row < shot.height; ++row) {
        const auto begin = shot.pixels.begin() + std::ptrdiff_t(row) * shot.width;
        widest = std::max(widest, static_cast<int>(std::count(begin, begin + shot.width, bar_colour)));
    }
    return widest;
}

class VxuiTest : public uitest::ScreenFixture {
protected:
    void console_shows_and_ends(bool user_console);
};

TEST_F(VxuiTest, UsersConsoleShowsTheSheetOnScreenAndEndsOnTheWindowManagersClose) {
    console_shows_and_ends(true);
}

TEST_F(VxuiTest, AdministratorsConsoleShowsTheSheetOnScreenAndEndsOnTheWindowManagersClose) {
    console_shows_and_ends(false);
}

void VxuiTest::console_shows_and_ends(bool user_console) {
    TempMachine machine;
    const fs::path log = machine.path("vxui.log");
    const std::string module = std::string(VX_INSTALL_DIR) + "/VxLxKrd.dll";
    std::vector<std::string> args{VXUI_PATH, "console", "--machine", machine.root().string(), "--module", module};
    if (user_console) args.insert(args.begin() + 2, "--user");
    const pid_t vxui = spawn_child(args, {}, log);
    ASSERT_GT(vxui, 0);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const ::Window sheet = sheet_or_stop(display, vxui, log);
    if (!sheet) return;
    XWindowAttributes at{};
    XGetWindowAttributes(display, sheet, &at);
    EXPECT_GT(at.width, 200);
    EXPECT_GT(at.height, 150);

    close_and_reap(display, sheet, vxui, log);
}

// The administrator's console on the demo machine (a C: large enough for
// its conversion to be watched: 1000 MiB, so that it does not end between
// two looks of a slow screenshot loop): once the sheet is drawn its
// Encryption Management tab is clicked through XTest, the page is seen to
// change, and while the activation that starts the background conversion
// runs, the sheet is looked at until two shots show the bar (the painter's
// highlight) further on the second.
TEST_F(VxuiTest, EncryptionPageShowsTheConversionsProgressBarMoving) {
    E2eMachine m({VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH}, 1000);
    ASSERT_TRUE(m.created());
    ASSERT_TRUE(m.start());
    const fs::path log = m.path("vxui.log");
    const pid_t vxui = spawn_child({VXUI_PATH, "console", "--machine", m.root().string()}, {}, log);
    ASSERT_GT(vxui, 0);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const ::Window sheet = sheet_or_stop(display, vxui, log);
    if (!sheet) return;
    XWindowAttributes at{};
    XGetWindowAttributes(display, sheet, &at);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, sheet, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    const auto shot = [&] {
        XSync(display, False);
        return screenshot(x, y, at.width, at.height);
    };
    // Looks until `seen` holds, the process ends or `limit` passes.
    const auto look = [&](const std::function<bool(const uitest::Image&)>& seen, std::chrono::seconds limit,
                          uitest::Image& kept) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            kept = shot();
            if (seen(kept)) return true;
        } while (std::chrono::steady_clock::now() < until && !process_ends(vxui, std::chrono::milliseconds(100)));
        return false;
    };
    const auto keep = [](const uitest::Image& image, const char* name) {
        const fs::path path = fs::current_path() / name;
        uitest::write_png(image, path.string());
        return path.string();
    };
    const auto give_up = [&](const std::string& why) {
        stop_child(vxui, std::chrono::seconds(5));
        XCloseDisplay(display);
        return why + "; vxui said: " + read_log(log);
    };

    // A click lands on what is drawn: before the first drawing there is
    // nothing under the pointer to take it.
    uitest::Image about;
    if (!look([](const uitest::Image& i) { return i.at(i.width / 2, i.height - 8) == face_colour; },
              std::chrono::seconds(60), about))
        FAIL() << give_up("the sheet was never drawn (" + keep(about, "vxui_sheet.png") + ")");
    // The second tab, "Encryption Management", right of the first.
    XTestFakeMotionEvent(display, -1, x + 180, y + 37, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    uitest::Image page;
    if (!look([&](const uitest::Image& i) { return i.pixels != about.pixels; }, std::chrono::seconds(60), page))
        FAIL() << give_up("the click on the tab changed nothing (" + keep(page, "vxui_tab.png") + ")");

    const std::shared_future<ProgramRun> activated =
        std::async(std::launch::async, [&m] { return m.activate(); }).share();
    const auto activation_failed = [&] {
        return activated.wait_for(std::chrono::seconds(0)) == std::future_status::ready && activated.get().code != 0;
    };
    // Until the bar shows, then until it is further on. The bar hides while
    // the worker is idle, as when the activation pauses it after the
    // conversion has begun: a look that finds it hidden looks on.
    uitest::Image first, second;
    int shown = 0, further = 0;
    const auto limit = std::chrono::seconds(480);
    look([&](const uitest::Image& i) { return (shown = bar_width(i)) > 0 || activation_failed(); }, limit, first);
    if (shown > 0)
        look([&](const uitest::Image& i) { return (further = bar_width(i)) > shown || activation_failed(); }, limit,
             second);
    const bool moved = shown > 0 && further > shown;
    if (!moved)
        ADD_FAILURE() << "bar " << shown << " then " << further << " pixels wide (" << keep(first, "vxui_bar_first.png")
                      << ", " << keep(second, "vxui_bar_second.png") << "); vxui said: " << read_log(log);
    close_and_reap(display, sheet, vxui, log);
    const ProgramRun run = activated.get();
    EXPECT_EQ(run.code, 0) << run.out << run.err;
}

}  // namespace
