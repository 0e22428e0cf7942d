// The client host's prompt and display slots: which dialog or box each
// opens with which text, the answers they give for each way the dialog ends
// and what they copy back into the caller's buffers.

#include "client_host.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

#include "console_test_installation.h"
#include "ui/dialogs.h"
#include "ui/message_box.h"
#include "ui_driver.h"

namespace {

using namespace console_test;

using Buffer = std::array<WCHAR, 256>;

// The '#' behind the terminator makes a read past it, or an answer written back without one, show
// up in the compared text. The text may have at most 255 characters, or the terminator would land
// outside the array.
Buffer buffer_of(std::u16string_view text) {
    Buffer buffer{};
    buffer.fill(u'#');
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = 0;
    return buffer;
}

// Reads up to the first zero, so it relies on the buffer being terminated.
std::u16string text_of(const Buffer& buffer) { return std::u16string(buffer.data()); }

// The order of the members matters: the host is built from the installation's module, and it is
// destroyed before the installation goes.
class HostPromptsTest : public ::testing::Test {
protected:
    ConsoleInstallation installation_;
    CVxLxKrdClientHost host_{installation_.module};
    UiDriver driver_;
};

TEST_F(HostPromptsTest, ErrorsShowTheirDialogButNotForNothingOrACancel) {
    // The casts reach the host through its different base interfaces, to show that its one
    // override answers in each of them.
    driver_.run([&] { static_cast<VXLX_host&>(host_).display_error(0); });
    driver_.run([&] { static_cast<VXLX_host&>(host_).report_error(0xE0000000); });

    // Scripted before the dialog starts, since its text has to be ready when the dialog asks for
    // it.
    ui_double::script("VXUI_get_error_description", {0, u"Access is denied.", {}});
    // start comes back while the dialog is still open, which lets the test read and click it;
    // result() then collects the end of the call.
    auto shown = driver_.start([&] { static_cast<VXTOK_host&>(host_).display_error(0x80070005); });
    const HWND dialog = driver_.wait_for_window(IDD_ERROR);
    EXPECT_EQ(driver_.text(driver_.control(dialog, 4045)), u"0x80070005");
    EXPECT_EQ(driver_.text(driver_.control(dialog, 3260)), u"Access is denied.");
    driver_.click(driver_.control(dialog, IDOK));
    shown.result();
}

TEST_F(HostPromptsTest, PasswordAnswersAndTheCopyBack) {
    // `ended` is the value the dialog is closed with, `answer` what the slot must return for it,
    // `copied` whether the buffer takes the new text.
    struct Case {
        INT_PTR ended;
        INT answer;
        bool copied;
    };
    // 7 stands for an end the prompt does not know: answer_of must turn it into 2.
    for (const Case& c : {Case{1, 1, true}, Case{3, 3, true}, Case{2, 2, false}, Case{7, 2, false}}) {
        SCOPED_TRACE(c.ended);
        Buffer password = buffer_of(u"old");
        auto prompt = driver_.start(
            [&] { return static_cast<VXTOK_host&>(host_).password_prompt(u"alice", password.data(), 0); });
        const HWND dialog = driver_.wait_for_window(IDD_PASSWORD);
        EXPECT_EQ(driver_.text(driver_.control(dialog, 3264)), u"Enter the password for alice");
        // The field starts with the buffer's text up to its terminator, without the '#' filling.
        EXPECT_EQ(driver_.text(driver_.control(dialog, 4018)), u"old");
        // Longer than the buffer on purpose: of the 300 characters 255 must come back, followed by
        // a terminator.
        driver_.set_text(driver_.control(dialog, 4018), std::u16string(300, u'p'));
        // Ends the dialog without a button, so that values no button gives can be tried too.
        EndDialog(dialog, c.ended);
        EXPECT_EQ(prompt.result(), c.answer);
        EXPECT_EQ(text_of(password), c.copied ? std::u16string(255, u'p') : u"old");
    }
}

TEST_F(HostPromptsTest, UserNameAndPasswordComeBackTogether) {
    Buffer user = buffer_of(u"bob");
    Buffer password = buffer_of(u"");
    auto prompt = driver_.start([&] {
        // The null is the user asked for, the buffer the name to edit: two separate arguments.
        return static_cast<VXTOK_host&>(host_).username_password_prompt(nullptr, user.data(),
                                                                        password.data(), 0x1);
    });
    const HWND dialog = driver_.wait_for_window(IDD_USER_NAME_PASSWORD);
    // Empty because no user was asked for: user_message gives no text for null.
    EXPECT_EQ(driver_.text(driver_.control(dialog, 4036)), u"");
    driver_.set_text(driver_.control(dialog, 4017), u"carol");
    driver_.type(driver_.control(dialog, 4018), u"pw");
    driver_.check(driver_.control(dialog, 4039));
    driver_.click(driver_.control(dialog, IDOK));
    // The ticked box turns the OK into 3, and 3 must copy both buffers back just as 1 does.
    EXPECT_EQ(prompt.result(), 3);
    EXPECT_EQ(text_of(user), u"carol");
    EXPECT_EQ(text_of(password), u"pw");

    // Without a user name buffer it is the password dialog.
    auto only_password = driver_.start([&] {
        return host_.username_password_prompt_in(nullptr, u"dave", nullptr, password.data(), 0);
    });
    EndDialog(driver_.wait_for_window(IDD_PASSWORD), IDCANCEL);
    EXPECT_EQ(only_password.result(), 2);

    // The user name prompt hides the password.
    auto name_only = driver_.start(
        [&] { return static_cast<VXTOK_host&>(host_).username_prompt(nullptr, user.data(), 0); });
    const HWND names = driver_.wait_for_window(IDD_USER_NAME_PASSWORD);
    // username_prompt hands the dialog no secret, so the field exists but is hidden.
    EXPECT_FALSE(IsWindowVisible(driver_.control(names, 4018)));
    // The name written back by the first prompt is the starting text of this one, as the same
    // buffer is used again.
    EXPECT_EQ(driver_.text(driver_.control(names, 4017)), u"carol");
    EndDialog(names, 7);
    EXPECT_EQ(name_only.result(), 2);
}

TEST_F(HostPromptsTest, NewPasswordTitleByTheFlagsAndOnlyOkWritesBack) {
    struct Case {
        DWORD flags;
        const char16_t* title;
        INT_PTR ended;
        INT answer;
    };
    // The first case sets both flags to show that expiry takes precedence; the third sets none and
    // gets the general title.
    const Case cases[] = {
        {0x10000 | 0x20000, u"Your password has expired and you must select a new one.", 1, 1},
        {0x20000, u"Your password is the default and you are required to change it.", 3, 3},
        {0, u"Please select a new password", 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Buffer password = buffer_of(u"old");
        auto prompt = driver_.start([&] {
            return static_cast<VXTOK_host&>(host_).new_password_prompt(nullptr, password.data(),
                                                                       c.flags);
        });
        const HWND dialog = driver_.wait_for_window(IDD_NEW_PASSWORD);
        EXPECT_EQ(driver_.text(driver_.control(dialog, 4042)), c.title);
        driver_.set_text(driver_.control(dialog, 4040), u"new");
        EndDialog(dialog, c.ended);
        EXPECT_EQ(prompt.result(), c.answer);
        // The second case ends with 3: the answer is passed on, yet the buffer keeps "old".
        EXPECT_EQ(text_of(password), c.ended == 1 ? u"new" : u"old");
    }
}

TEST_F(HostPromptsTest, TokenPromptPassesTheWordsResultOn) {
    // 3 lies within the accepted 1 to 3 and comes back unchanged; 9 lies outside and must become a
    // cancel.
    for (const INT word_value : {3, 9}) {
        SCOPED_TRACE(word_value);
        INT word = 0;
        auto prompt = driver_.start([&] {
            return static_cast<VXTOK_host&>(host_).token_insert_prompt(u"Card", nullptr, 0, &word);
        });
        const HWND dialog = driver_.wait_for_window(IDD_TOKEN_INSERT);
        EXPECT_EQ(driver_.text(driver_.control(dialog, 4043)), u"Please insert your token Card");
        // The dialog reads the word while the test writes it, so the store has to be atomic; a
        // plain assignment would be a data race.
        std::atomic_ref<INT>(word).store(word_value);
        // The dialog notices the word only when it polls, so time has to move before it can end.
        driver_.advance(100);
        EXPECT_EQ(prompt.result(), word_value == 3 ? 3 : 2);
    }
}

TEST_F(HostPromptsTest, BoxesAndTheTimeout) {
    // Announced before the call, because the box blocks its caller until it is answered.
    driver_.expect_box(u"Please note, your password is due to expire in 7 days.", IDOK);
    driver_.run([&] { static_cast<VXTOK_host&>(host_).display_password_expiry_warning(7); });
    driver_.expect_box(u"The password has been successfully changed", IDOK);
    EXPECT_EQ(driver_.run([&] { return static_cast<VXTOK_host&>(host_).display_message_ex(1, 0); }), 0);
    // No box is announced for message 2; the count of two below shows that none was opened.
    EXPECT_EQ(driver_.run([&] { return static_cast<VXTOK_host&>(host_).display_message_ex(2, 0); }), 0);
    const auto boxes = driver_.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    // The low four bits hold the button set. MB_OK is 0, so it can be checked only by masking and
    // comparing, not by testing a bit.
    EXPECT_EQ(boxes[0].type & 0xF, static_cast<UINT>(MB_OK));
    EXPECT_EQ(boxes[1].type & MB_ICONINFORMATION, static_cast<UINT>(MB_ICONINFORMATION));

    auto wait = driver_.start([&] { return static_cast<VXTOK_host&>(host_).wait_for_logon_timeout(1); });
    const HWND dialog = driver_.wait_for_window(IDD_TIMEOUT);
    // One minute as 60 steps of 1000 ms, so that the countdown gets each of its seconds.
    for (int i = 0; i < 60; ++i) driver_.advance(1000);
    // Nothing was clicked: the window is gone because the countdown closed it.
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(wait.result(), 1);
}

}  // namespace
