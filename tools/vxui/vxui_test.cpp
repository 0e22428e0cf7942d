// vxui on screen under the test's own Xvfb: the user's console (the built
// plug-in's Encryption Status page) and the administrator's (About,
// Encryption Management, Backup and Recovery) each come up as an X window of
// their own process, and the window manager's close ends the program cleanly.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_machine.h"
#include "xvfb_fixture.h"

// After the test headers: Xlib's macros (None, Status, ...) would clash.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
    ::Window sheet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(sheet = named_window(display, "Drive Encryption")) && std::chrono::steady_clock::now() < deadline &&
           !process_ends(vxui, std::chrono::milliseconds(50))) {
    }
    if (!sheet) {
        stop_child(vxui, std::chrono::seconds(5));
        XCloseDisplay(display);
        FAIL() << "no sheet on screen; vxui said: " << read_log(log);
    }
    XWindowAttributes at{};
    XGetWindowAttributes(display, sheet, &at);
    EXPECT_GT(at.width, 200);
    EXPECT_GT(at.height, 150);

    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = sheet;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, sheet, False, NoEventMask, &close);
    XSync(display, False);
    XCloseDisplay(display);
    const auto status = reap_within(vxui, std::chrono::seconds(30));
    if (!status) stop_child(vxui, std::chrono::seconds(5));
    ASSERT_TRUE(status) << "vxui did not end: " << read_log(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << read_log(log);
}

}  // namespace
