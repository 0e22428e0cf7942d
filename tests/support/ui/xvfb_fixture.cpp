// The test's own X server and the XTest input of the screen tests.

#include "xvfb_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "ui/ui_test_hooks.h"

namespace uitest {

namespace {

// Runs a throwaway Xvfb server for a test suite and feeds it pointer and key input. The server's
// number comes back through a pipe, and the suite set-up puts it into DISPLAY, which later
// connections read. Input and screenshots share one lazily opened client connection, separate from
// that of the code under test. At the suite's end clients must disconnect before the server stops.
constexpr std::chrono::milliseconds input_bound{10000};

Display*& opened_display();

}  // namespace

PrivateXvfb::PrivateXvfb() {
    int ready[2];
    // Close-on-exec keeps both ends out of the server; only the duplicate made in the child
    // survives the exec.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    log_path_ = (std::filesystem::temp_directory_path() / ("vx-xvfb-" + std::to_string(getpid()) + ".log")).string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);  // the test ended before the signal was set
        const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        const int fd = dup(ready[1]);  // without close-on-exec
        const std::string fd_text = std::to_string(fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only when exec fails. Exiting closes the child's pipe ends, so the parent reads
        // end of file at once instead of waiting out its deadline.
        _exit(127);
    }
    // The parent must drop its own write end, or a dead child would never show up as end of file
    // on the read end.
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        error_ = "fork failed";
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The number may arrive in pieces, so only the newline marks it complete: "99\n" becomes
    // ":99". Timeout, poll error and end of file all leave the loop without a newline.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{ready[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[16];
        const ssize_t got = read(ready[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not name its display: " + log();
        stop();
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

PrivateXvfb::~PrivateXvfb() {
    stop();
    if (!log_path_.empty()) std::filesystem::remove(log_path_);
}

// The guard matters beyond repeated calls: kill with -1 would signal every process the user may
// signal. A second call, such as the destructor's, returns nullopt.
std::optional<int> PrivateXvfb::stop() {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With WNOHANG, 0 means still running; any other result ends the loop, and on a normal exit
    // the child is reaped by this very call.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
}

std::string PrivateXvfb::log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<PrivateXvfb> ScreenFixture::xvfb_;

void ScreenFixture::SetUpTestSuite() {
    if (xvfb_) return;
    xvfb_ = std::make_unique<PrivateXvfb>();
    // The failed object is kept, so that SetUp can fail each test with its error text.
    if (!xvfb_->error().empty()) return;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("VX_UI", "screen", 1);
}

void ScreenFixture::TearDownTestSuite() {
    // Both connections go before the server does, because Xlib's default reaction to a lost server
    // is to exit the process.
    ui::test::stop_screen();
    if (Display* display = std::exchange(opened_display(), nullptr)) XCloseDisplay(display);
    if (!xvfb_) return;
    // Read before stop(), which resets it to -1.
    const pid_t pid = xvfb_->pid();
    xvfb_->stop();
    xvfb_.reset();
    if (pid > 0) {
        // Signal 0 only probes for existence. An unreaped zombie would still count as there, so
        // this checks the reaping too.
        EXPECT_NE(kill(pid, 0), 0) << "Xvfb " << pid << " is still there";
    }
}

void ScreenFixture::SetUp() {
    ASSERT_TRUE(xvfb_ && xvfb_->error().empty()) << (xvfb_ ? xvfb_->error() : "no Xvfb");
}

namespace {

// A connection of the test's own, as a person's input and eyes; closed
// before its server stops.
Display*& opened_display() {
    static Display* display = nullptr;
    return display;
}

Display* test_display() {
    // A failed open leaves null, so the next call tries again.
    if (!opened_display()) opened_display() = XOpenDisplay(nullptr);
    return opened_display();
}

void delivered() {
    // XSync returns once the server has processed the faked input, so its events exist before the
    // process is asked to take them.
    XSync(test_display(), False);
    EXPECT_TRUE(ui::test::sync_screen_input(input_bound)) << "the screen did not take the input";
}

}  // namespace

Image ScreenFixture::screenshot(int x, int y, int width, int height) {
    Image image;
    Display* display = test_display();
    if (!display) return image;
    // The rectangle must lie within the root window, 1024 by 768 here.
    XImage* shot = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!shot) return image;
    image.width = width;
    image.height = height;
    // Pixels are stored row by row: (x, y) lands at y * width + x, with only the low 24 bits kept.
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            image.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(shot, column, row)) & 0xFFFFFF);
    XDestroyImage(shot);
    return image;
}

void ScreenFixture::click_at(int x, int y) {
    Display* display = test_display();
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    delivered();
}

void ScreenFixture::press(const char* key_name, const char* held) {
    Display* display = test_display();
    ASSERT_NE(display, nullptr);
    // A key code names a physical key, not a shifted character: "A" gives the same key as "a"
    // unless Shift is held.
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key_name));
    ASSERT_NE(code, 0) << key_name;
    const KeyCode held_code = held ? XKeysymToKeycode(display, XStringToKeysym(held)) : 0;
    ASSERT_TRUE(!held || held_code) << held;
    // The held key goes down first and comes up last, so it spans the whole press of the other.
    if (held_code) XTestFakeKeyEvent(display, held_code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (held_code) XTestFakeKeyEvent(display, held_code, False, CurrentTime);
    delivered();
}

}  // namespace uitest
