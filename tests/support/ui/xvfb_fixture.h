#pragma once
// An X server of the test's own for the screen back end (label gui). Xvfb
// is started by fork and exec with -displayfd, so it takes the first free
// display itself and says which once it accepts clients; it is stopped by
// its pid only (SIGTERM, at most 5 s, then SIGKILL, reaped), and dies with
// the thread that started it should the test process end first.
//
// ScreenFixture starts one per test program run (each ctest entry is a run
// of its own), sets DISPLAY and VX_UI=screen before any window is made, and
// when the suite ends closes the process's display and stops the server
// whatever the tests' outcome. gui programs run serially (vx_test SERIAL).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "png_compare.h"

namespace uitest {

class PrivateXvfb {
public:
    // Starts the server and waits (at most 10 s) until it names its display.
    PrivateXvfb();
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    const std::string& error() const { return error_; }  // empty once it runs
    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }  // -1 once reaped
    // The wait status, or nullopt when it was not running.
    std::optional<int> stop();
    std::string log() const;

private:
    std::string error_, display_, log_path_;
    pid_t pid_ = -1;
};

class ScreenFixture : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    static PrivateXvfb& xvfb() { return *xvfb_; }
    // The rectangle of the screen (root window coordinates), read from the
    // server; an empty image when it cannot be read.
    static Image screenshot(int x, int y, int width, int height);
    // Moves the pointer to the point and clicks button 1; types a key by its
    // key symbol name ("a", "Return"), with another held meanwhile when
    // named ("Alt_L"); each returns once the process took the events the
    // server made (ui::test::sync_screen_input).
    static void click_at(int x, int y);
    static void press(const char* key_name, const char* held = nullptr);

private:
    static std::unique_ptr<PrivateXvfb> xvfb_;
};

}  // namespace uitest
