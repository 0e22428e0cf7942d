// A driver's wait that runs out fails with the snapshot of the windows it
// waited on, so a failure message shows what was on the screen.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "test_dialog.h"

namespace {

std::string failures_of(const std::function<void()>& action) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        action();
    }
    std::string messages;
    for (int i = 0; i < failures.size(); ++i) messages += failures.GetTestPartResult(i).message();
    return messages;
}

TEST(Snapshot, ADriverTimeOutShowsTheWindows) {
    UiDriver driver;
    uitest::TestDialog dialog(driver, uitest::dialog(u"Shown", {
        uitest::control(11, u"Edit", 0, u"typed"),
        uitest::control(12, u"Button", BS_AUTOCHECKBOX | WS_DISABLED, u"Agree"),
        uitest::control(13, u"ListBox", 0)}));
    driver.send(dialog.item(13), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"first"));
    driver.set_wait_bound(std::chrono::milliseconds(20));
    const std::string message = failures_of([&] { driver.wait_for_window(u"Missing"); });
    driver.set_wait_bound(UiDriver::bound);  // closing the dialog may take its time
    EXPECT_NE(message.find("no window \"Missing\" came"), std::string::npos) << message;
    for (const char* line : {"#32770 \"Shown\"", "[11] Edit \"typed\"",
                             "[12] Button \"Agree\" disabled unchecked", "[13] ListBox \"\" items [\"first\"]"})
        EXPECT_NE(message.find(line), std::string::npos) << line << " in:\n" << message;
}

}  // namespace
