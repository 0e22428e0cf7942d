// The console's prompt dialogs through the test driver: their texts, the
// rules of their OK buttons, the countdown, the token poll and the error
// dialog's detail lines.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "prompts/error_dialog.h"
#include "prompts/new_password_dialog.h"
#include "prompts/password_dialog.h"
#include "prompts/timeout_dialog.h"
#include "prompts/token_insert_dialog.h"
#include "prompts/user_name_password_dialog.h"
#include "console_test_installation.h"
#include "png_compare.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace console_test;

// ---- error dialog

class ErrorDetails : public ::testing::Test {
protected:
    void write(const std::string& text) {
        std::ofstream(folder_.root() / "VXERRORS.INI", std::ios::binary) << text;
    }
    std::u16string details(DWORD code) { return error_details(windows_path(folder_.root()), code); }

    FakeInstallation folder_;
};

TEST_F(ErrorDetails, LineKeysInFileOrderOnSeparateLines) {
    write("[e0010001]\nLine1=First\nDescription=Not a line\nline2=Second\nOutline=Third\n"
          "[e0010002]\nLine1=Other code\n");
    EXPECT_EQ(details(0xE0010001), u"First\r\nSecond\r\nThird");
    EXPECT_EQ(details(0xE0010003), u"");
    fs::remove(folder_.root() / "VXERRORS.INI");
    EXPECT_EQ(details(0xE0010001), u"");
}

TEST_F(ErrorDetails, LinesAndTheirSeparatorsStayInsideTheRoom) {
    // Three lines of 1364 characters pass only while the separators are not
    // counted, and then fill all 4096 characters, the terminator's place
    // included; counted, the third is skipped and a shorter fourth still
    // fits. A value longer than the room never does.
    const std::string line(1364, 'a');
    write("[e0010001]\nLine1=" + line + "\nLine2=" + line + "\nLine3=" + line + "\nLine4=" +
          std::string(100, 'b') + "\nLine5=" + std::string(5000, 'c') + "\n");
    const std::u16string text = details(0xE0010001);
    EXPECT_EQ(text, std::u16string(1364, u'a') + u"\r\n" + std::u16string(1364, u'a') + u"\r\n" +
                        std::u16string(100, u'b'));
    EXPECT_LT(text.size(), VXLX_ERROR_DETAILS_CHARS);
}

TEST_F(ErrorDetails, AHugeSectionGivesWhatFitsAndNothingBreaks) {
    // 9000 keys: their names fill more than the 8192 characters listed; the
    // lines among the listed ones are taken.
    std::string file = "[e0010001]\n";
    for (int i = 0; i < 9000; ++i)
        file += (i % 100 == 0 ? "Line" : "Note") + std::to_string(i) + "=x\n";
    write(file);
    const std::u16string text = details(0xE0010001);
    EXPECT_EQ(text.substr(0, 7), u"x\r\nx\r\nx");
    EXPECT_LT(text.size(), 9000u / 100 * 3);
    write("Line1=no section\n");
    EXPECT_EQ(details(0xE0010001), u"");
}

TEST(ErrorDialog, ShowsTheCodeDescriptionAndDetails) {
    UiDriver driver;
    auto shown = driver.start([] {
        CErrorDialog dialog(nullptr);
        dialog.show(0x80070005, u"Access is denied.", u"Line one\r\nLine two");
    });
    const HWND dialog = driver.wait_for_window(IDD_ERROR);
    EXPECT_EQ(driver.text(dialog), u"Drive Encryption for LX Guardwell");
    EXPECT_EQ(driver.text(driver.control(dialog, 4045)), u"0x80070005");
    EXPECT_EQ(driver.text(driver.control(dialog, 3260)), u"Access is denied.");
    EXPECT_EQ(driver.text(driver.control(dialog, 3263)), u"Line one\r\nLine two");
    driver.click(driver.control(dialog, IDOK));
    shown.result();
}

// ---- as drawn

// The error dialog with its icon and the password prompt under its banner,
// as the screen draws them, against golden images.
// VX_UPDATE_GOLDENS=1 writes the goldens instead (platform/ui/README.md).
TEST(newcomer_snapshots, TheErrorDialogAndThePasswordPromptAsDrawn) {
    UiDriver driver;
    const auto check = [&](WORD id, const std::string& name, int close) {
        const HWND dialog = driver.wait_for_window(id);
        ASSERT_NE(dialog, nullptr);
        driver.wait_all_idle();
        ASSERT_TRUE(driver.snapshot_png(dialog, name + ".png"));
        EXPECT_EQ(uitest::check_golden(name + ".png", VX_CONSOLE_GOLDENS, name), "");
        driver.click(driver.control(dialog, close));
    };
    auto error = driver.start([] {
        CErrorDialog dialog(nullptr);
        dialog.show(0x80070005, u"Access is denied.", u"Line one\r\nLine two");
    });
    check(IDD_ERROR, "console_error_dialog", IDOK);
    error.result();
    auto password = driver.start([] {
        CPasswordDialog dialog;
        return dialog.run(u"alice", vxlx::SecureU16String(u""));
    });
    check(IDD_PASSWORD, "console_password_dialog", IDCANCEL);
    EXPECT_EQ(password.result(), IDCANCEL);
}

// ---- password dialogs

TEST(PasswordDialog, NamesTheUserAndNeedsAPassword) {
    UiDriver driver;
    vxlx::SecureU16String password;
    auto run = driver.start([&] {
        CPasswordDialog dialog;
        const INT_PTR result = dialog.run(u"alice", vxlx::SecureU16String(u""));
        password = dialog.password();
        return result;
    });
    const HWND dialog = driver.wait_for_window(IDD_PASSWORD);
    EXPECT_EQ(driver.text(driver.control(dialog, 3264)), u"Enter the password for alice");
    const HWND ok = driver.control(dialog, IDOK);
    EXPECT_FALSE(IsWindowEnabled(ok));
    driver.type(driver.control(dialog, 4018), u"s3cret");
    EXPECT_TRUE(IsWindowEnabled(ok));
    driver.click(ok);
    EXPECT_EQ(run.result(), IDOK);
    EXPECT_EQ(password.view(), u"s3cret");
}

TEST(UserNamePasswordDialog, OkFollowsTheShownFieldsAndTheFlags) {
    struct Case {
        const char* name;
        bool password_shown;
        DWORD flags;
        const char16_t* user;      // typed into the user name field
        const char16_t* password;  // typed into the password field
        bool ok;
    };
    const Case cases[] = {
        {"both filled", true, 0, u"bob", u"pw", true},
        {"empty password", true, 0, u"bob", u"", false},
        {"empty password allowed", true, 0x40000, u"bob", u"", true},
        {"empty user name", true, 0x40000, u"", u"pw", false},
        {"user name only", false, 0, u"bob", u"", true},
        {"user name only, empty", false, 0, u"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto run = driver.start([&] {
            CUserNamePasswordDialog dialog;
            const vxlx::SecureU16String password;
            const std::u16string user_name;
            return dialog.run(u"Log on", c.password_shown ? &password : nullptr, &user_name,
                              c.flags);
        });
        const HWND dialog = driver.wait_for_window(IDD_USER_NAME_PASSWORD);
        EXPECT_EQ(IsWindowVisible(driver.control(dialog, 4018)) != FALSE, c.password_shown);
        EXPECT_EQ(IsWindowVisible(driver.control(dialog, 4038)) != FALSE, c.password_shown);
        EXPECT_FALSE(IsWindowVisible(driver.control(dialog, 4039)));
        driver.type(driver.control(dialog, 4017), c.user);
        if (c.password_shown) driver.type(driver.control(dialog, 4018), c.password);
        EXPECT_EQ(IsWindowEnabled(driver.control(dialog, IDOK)) != FALSE, c.ok);
        driver.click(driver.control(dialog, c.ok ? IDOK : IDCANCEL));
        EXPECT_EQ(run.result(), c.ok ? IDOK : IDCANCEL);
    }
}

TEST(UserNamePasswordDialog, ChangePasswordTickedEndsWith3AndFocusGoesToThePassword) {
    UiDriver driver;
    auto run = driver.start([&] {
        CUserNamePasswordDialog dialog;
        const vxlx::SecureU16String password(u"old");
        const std::u16string user_name = u"bob";
        return dialog.run(u"Log on", &password, &user_name, 0x1);
    });
    const HWND dialog = driver.wait_for_window(IDD_USER_NAME_PASSWORD);
    const HWND field = driver.control(dialog, 4018);
    EXPECT_EQ(driver.send(field, EM_GETSEL), MAKELONG(0, 3));
    driver.check(driver.control(dialog, 4039));
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(run.result(), 3);
}

TEST(NewPasswordDialog, EmptyAllowedByTheFlagAndAMismatchStays) {
    UiDriver driver;
    auto empty = driver.start([] {
        CNewPasswordDialog dialog;
        return dialog.run(vxlx::SecureU16String(), u"Please select a new password", 0x40000);
    });
    HWND dialog = driver.wait_for_window(IDD_NEW_PASSWORD);
    EXPECT_EQ(driver.text(driver.control(dialog, 4042)), u"Please select a new password");
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(empty.result(), IDOK);

    vxlx::SecureU16String chosen;
    auto mismatch = driver.start([&] {
        CNewPasswordDialog dialog;
        const INT_PTR result = dialog.run(vxlx::SecureU16String(), u"Title", 0);
        chosen = dialog.password();
        return result;
    });
    dialog = driver.wait_for_window(IDD_NEW_PASSWORD);
    EXPECT_FALSE(IsWindowEnabled(driver.control(dialog, IDOK)));
    driver.type(driver.control(dialog, 4040), u"one");
    driver.type(driver.control(dialog, 4041), u"two");
    driver.expect_box(u"Your password confirmation is incorrect.", IDOK);
    driver.click(driver.control(dialog, IDOK));
    EXPECT_TRUE(IsWindowVisible(dialog));
    driver.set_text(driver.control(dialog, 4041), u"one");
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(mismatch.result(), IDOK);
    EXPECT_EQ(chosen.view(), u"one");
}

// ---- token and time-out

TEST(TokenInsertDialog, EndsWithTheWordAnotherThreadWrites) {
    UiDriver driver;
    INT word = 0;
    auto run = driver.start([&] {
        CTokenInsertDialog dialog;
        return dialog.run(u"Card", u"Reader 1", &word);
    });
    const HWND dialog = driver.wait_for_window(IDD_TOKEN_INSERT);
    EXPECT_EQ(driver.text(driver.control(dialog, 4043)),
              u"Please insert your token Card into reader Reader 1");
    driver.advance(100);
    EXPECT_TRUE(IsWindowVisible(dialog));
    std::thread writer([&] { std::atomic_ref<INT>(word).store(3); });
    writer.join();
    driver.advance(100);
    EXPECT_EQ(run.result(), 3);
}

TEST(TokenInsertDialog, WithoutAReaderOrWordItWaitsForTheUser) {
    UiDriver driver;
    auto run = driver.start([&] {
        CTokenInsertDialog dialog;
        return dialog.run(u"Card", nullptr, nullptr);
    });
    const HWND dialog = driver.wait_for_window(IDD_TOKEN_INSERT);
    EXPECT_EQ(driver.text(driver.control(dialog, 4043)), u"Please insert your token Card");
    driver.advance(1000);
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(run.result(), IDOK);
}

TEST(TimeoutDialog, CountsDownInMinutesAndSeconds) {
    UiDriver driver;
    auto run = driver.start([] {
        CTimeoutDialog dialog;
        return dialog.run(2);
    });
    const HWND dialog = driver.wait_for_window(IDD_TIMEOUT);
    const HWND countdown = driver.control(dialog, 4044);
    EXPECT_EQ(driver.text(countdown), u"Wait for 2 minutes and 0 seconds");
    for (int i = 0; i < 30; ++i) driver.advance(1000);
    EXPECT_EQ(driver.text(countdown), u"Wait for 1 minute and 30 seconds");
    driver.advance(1000);
    EXPECT_EQ(driver.text(countdown), u"Wait for 1 minute and 29 seconds");
    for (int i = 0; i < 30; ++i) driver.advance(1000);
    EXPECT_EQ(driver.text(countdown), u"Wait for 59 seconds");
    for (int i = 0; i < 58; ++i) driver.advance(1000);
    EXPECT_EQ(driver.text(countdown), u"Wait for 1 second");
    driver.advance(1000);
    EXPECT_TRUE(run.result());
}

TEST(TimeoutDialog, NoMinutesEndsAtTheFirstTickAndCancelIsFalse) {
    UiDriver driver;
    auto none = driver.start([] {
        CTimeoutDialog dialog;
        return dialog.run(0);
    });
    driver.wait_for_window(IDD_TIMEOUT);
    driver.advance(1000);
    EXPECT_TRUE(none.result());

    auto cancelled = driver.start([] {
        CTimeoutDialog dialog;
        return dialog.run(5);
    });
    const HWND dialog = driver.wait_for_window(IDD_TIMEOUT);
    driver.click(driver.control(dialog, IDCANCEL));
    EXPECT_FALSE(cancelled.result());
}

}  // namespace
