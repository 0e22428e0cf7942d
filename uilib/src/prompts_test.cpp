// The prompts' dialogs as a user meets them: which fields show, when OK may
// be pressed, where the focus starts, what a mismatched confirmation does,
// and what reaches the caller's buffers.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "png_compare.h"
#include "ui/controls.h"
#include "ui/keys.h"
#include "ui/message_box.h"
#include "support/secret_residue.h"
#include "ui_driver.h"
#include "vxui/vxui.h"

namespace {

// Starts each prompt through UiDriver, waits for its dialog by number (905 for the logon and
// password prompts, 907 for the new-password one), works the controls by id and then reads the
// prompt's result and the caller's buffer. A result of 1 means OK, 2 cancel, and 3 OK with the
// change-password box ticked. The prompt's lambda holds references to the buffers, so each test
// declares them first and ends the dialog before it asks for the result.
constexpr int user_name_label = 8029, user_name_field = 8030;
constexpr int password_label = 8031, password_field = 8032, change_password = 8033;
constexpr int new_password = 8034, confirmation = 8035, new_password_message = 8036;

// A 256-character buffer with a canary behind it.
struct CallerBuffer {
    // Units 0 to 255 belong to the prompt and unit 256 holds the canary. The zero fill terminates
    // any starting text of up to 255 characters.
    std::array<WCHAR, 257> units{};
    explicit CallerBuffer(std::u16string_view text = {}) {
        std::copy(text.begin(), text.end(), units.begin());
        units[256] = u'#';
    }
    WCHAR* data() { return units.data(); }
    // Stops at the first null, as a C caller would, so whatever lies behind the terminator goes
    // unseen.
    std::u16string text() const { return units.data(); }
    bool canary_intact() const { return units[256] == u'#'; }
};

// IsWindowVisible also needs the parents to be visible, so the answer means something only once
// the dialog itself is up.
bool shown(UiDriver& driver, HWND dialog, int id) {
    return IsWindowVisible(driver.control(dialog, id));
}
bool enabled(UiDriver& driver, HWND dialog, int id) {
    return IsWindowEnabled(driver.control(dialog, id));
}

// Whether the control has the focus of its dialog's thread.
bool focused(UiDriver& driver, HWND dialog, int id) {
    const std::string snapshot = driver.snapshot(dialog);
    // The brackets make the match exact: id 803 gives "[803] ", which is not found inside "[8030]
    // ".
    const std::string tag = "[" + std::to_string(id) + "] ";
    const auto at = snapshot.find(tag);
    if (at == std::string::npos) return false;
    // On a last line without a newline, find returns npos and the length stays huge; substr then
    // cuts it at the snapshot's end.
    const std::string line = snapshot.substr(at, snapshot.find('\n', at) - at);
    return line.find(" focused") != std::string::npos;
}

// The edit's selection as (start, end).
std::pair<int, int> selection(UiDriver& driver, HWND edit) {
    // EM_GETSEL packs the start into the low word and the end into the high word: 0x00030000 reads
    // as (0, 3).
    const auto packed = static_cast<DWORD>(driver.send(edit, EM_GETSEL));
    return {LOWORD(packed), HIWORD(packed)};
}

// Which of the two buffers the caller passes; a null buffer hides its field and label.
enum class Shape { user_and_password, password_only, user_only, neither };

TEST(UserPasswordDialog, OkFollowsTheShownFields) {
    struct Case {
        const char* name;
        Shape shape;
        DWORD flags;
    };
    // Flag 0x40000 lets the password stay empty. "neither" needs no second row with it, since
    // password_ok is already true without a password field.
    const Case cases[] = {
        {"user name and password", Shape::user_and_password, 0},
        {"user name and password, empty allowed", Shape::user_and_password, 0x40000},
        {"password only", Shape::password_only, 0},
        {"password only, empty allowed", Shape::password_only, 0x40000},
        {"user name only", Shape::user_only, 0},
        {"user name only, empty allowed", Shape::user_only, 0x40000},
        {"neither", Shape::neither, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool has_user = c.shape == Shape::user_and_password || c.shape == Shape::user_only;
        const bool has_password =
            c.shape == Shape::user_and_password || c.shape == Shape::password_only;
        const bool empty_allowed = c.flags & 0x40000;
        UiDriver driver;
        CallerBuffer user, password;
        auto prompt = driver.start([&] {
            return VXUI_username_password_prompt(
                0, u"Please log on", has_user ? user.data() : nullptr,
                has_password ? password.data() : nullptr, c.flags, nullptr);
        });
        const HWND dialog = driver.wait_for_window(WORD{905});
        EXPECT_EQ(driver.text(driver.control(dialog, 8028)), u"Please log on");
        EXPECT_EQ(shown(driver, dialog, user_name_label), has_user);
        EXPECT_EQ(shown(driver, dialog, user_name_field), has_user);
        EXPECT_EQ(shown(driver, dialog, password_label), has_password);
        EXPECT_EQ(shown(driver, dialog, password_field), has_password);
        EXPECT_FALSE(shown(driver, dialog, change_password));

        // The flag excuses an empty password but not an empty user name. With both fields and
        // 0x40000, OK starts disabled because of the user name and comes on once "alice" is typed;
        // without the flag it waits for "pw" too.
        const bool password_ok = !has_password || empty_allowed;
        EXPECT_EQ(enabled(driver, dialog, IDOK), password_ok && !has_user) << "nothing typed";
        if (!(password_ok && !has_user)) {
            // Enter presses the default button even while it is disabled: no end.
            driver.key(driver.control(dialog, has_user ? user_name_field : password_field),
                       VK_RETURN);
            EXPECT_TRUE(IsWindow(dialog));
        }
        if (has_user) {
            // The user name goes in first, so the check after it shows whether an empty password
            // alone still holds OK back.
            driver.type(driver.control(dialog, user_name_field), u"alice");
            EXPECT_EQ(enabled(driver, dialog, IDOK), password_ok) << "user name typed";
        }
        if (has_password) {
            driver.type(driver.control(dialog, password_field), u"pw");
            EXPECT_EQ(driver.text(driver.control(dialog, password_field)), u"pw");
            EXPECT_TRUE(enabled(driver, dialog, IDOK)) << "everything typed";
        }
        driver.click(driver.control(dialog, IDOK));
        EXPECT_EQ(prompt.result(), 1);
        // A hidden field's buffer was never handed over, so it must still be empty.
        EXPECT_EQ(user.text(), has_user ? u"alice" : u"");
        EXPECT_EQ(password.text(), has_password ? u"pw" : u"");
    }
}

// The logon prompt under its banner as the screen draws it, against its
// golden image. VX_UPDATE_GOLDENS=1 writes the golden instead
// (platform/ui/README.md).
TEST(newcomer_snapshots, TheLogonPromptAsDrawn) {
    UiDriver driver;
    CallerBuffer user(u"alice"), password;
    auto prompt = driver.start([&] {
        return VXUI_username_password_prompt(0, u"Please log on", user.data(), password.data(), 0,
                                             nullptr);
    });
    const HWND dialog = driver.wait_for_window(WORD{905});
    ASSERT_NE(dialog, nullptr);
    // Painting has to settle first, or the picture could catch a half-drawn dialog.
    driver.wait_all_idle();
    ASSERT_TRUE(driver.snapshot_png(dialog, "uilib_logon_prompt.png"));
    // An empty string means a match. EXPECT rather than ASSERT lets a mismatch go on to the cancel
    // below, which ends the prompt.
    EXPECT_EQ(uitest::check_golden("uilib_logon_prompt.png", VX_UILIB_GOLDENS, "uilib_logon_prompt"), "");
    driver.click(driver.control(dialog, IDCANCEL));
    EXPECT_EQ(prompt.result(), 2);
}

TEST(UserPasswordDialog, FocusStartsWhereTheUserTypesNext) {
    struct Case {
        const char* name;
        const char16_t* user;  // null: the field is hidden
        int focus;
    };
    const Case cases[] = {
        {"preset user name", u"alice", password_field},
        {"empty user name", u"", user_name_field},
        {"password only", nullptr, password_field},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        // A null user gets an empty buffer that is not passed on; the password is preset in each
        // case.
        CallerBuffer user(c.user ? c.user : u""), password(u"old");
        auto prompt = driver.start([&] {
            return VXUI_username_password_prompt(0, u"m", c.user ? user.data() : nullptr,
                                                 password.data(), 0, nullptr);
        });
        const HWND dialog = driver.wait_for_window(WORD{905});
        EXPECT_TRUE(focused(driver, dialog, c.focus)) << driver.snapshot(dialog);
        if (c.focus == password_field) {
            // The preset password is selected whole, so typing replaces it: "old" has three
            // characters, hence (0, 3).
            EXPECT_EQ(selection(driver, driver.control(dialog, password_field)),
                      std::make_pair(0, 3));
        }
        driver.click(driver.control(dialog, IDCANCEL));
        EXPECT_EQ(prompt.result(), 2);
        EXPECT_EQ(password.text(), u"old");
    }
}

// Flag 0x1 brings up the check box, which stays hidden in the cases without it. Ticking it changes
// the answer from 1 to 3, and the password is still delivered.
TEST(UserPasswordDialog, ChangePasswordTickedAnswersThree) {
    UiDriver driver;
    CallerBuffer password;
    auto prompt =
        driver.start([&] { return VXUI_password_prompt(0, u"m", password.data(), 0x1, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{905});
    EXPECT_TRUE(shown(driver, dialog, change_password));
    driver.type(driver.control(dialog, password_field), u"secret");
    driver.check(driver.control(dialog, change_password));
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(prompt.result(), 3);
    EXPECT_EQ(password.text(), u"secret");
}

// The password a user types reaches the caller's buffer and no other copy
// is left once the prompt has closed.
TEST(UserPasswordDialog, secrets_a_typed_password_leaves_no_copy_but_the_callers) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::u16string typed = u"Tr0ub4dor3x9Qzk";
    UiDriver driver;
    CallerBuffer password;
    {
        SecretResidue residue;
        residue.plant("password", typed);
        {
            auto prompt = driver.start(
                [&] { return VXUI_password_prompt(0, u"m", password.data(), 0, nullptr); });
            const HWND dialog = driver.wait_for_window(WORD{905});
            const HWND field = driver.control(dialog, password_field);
            // Sent one character at a time, so the driver is never given the password as a whole
            // string.
            for (char16_t c : typed) driver.send(field, WM_CHAR, c);
            driver.click(driver.control(dialog, IDOK));
            EXPECT_EQ(prompt.result(), 1);
        }
        // Counted after the inner block, when the prompt has returned and its objects are gone.
        EXPECT_EQ(residue.hits(), 0u) << residue.report();
    }
    // text() builds a copy of the password, so the comparison waits until the residue scope has
    // closed.
    EXPECT_EQ(password.text(), typed);
}

TEST(UserPasswordDialog, LongEntriesComeBackCutAndTerminated) {
    UiDriver driver;
    CallerBuffer password;
    auto prompt =
        driver.start([&] { return VXUI_password_prompt(0, u"m", password.data(), 0, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{905});
    // Of 300 characters 255 come back, which with the terminator fill the 256 units exactly; a
    // write one unit further would hit the canary.
    driver.type(driver.control(dialog, password_field), std::u16string(300, u'x'));
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(prompt.result(), 1);
    EXPECT_EQ(password.text(), std::u16string(255, u'x'));
    EXPECT_TRUE(password.canary_intact());
}

TEST(NewPasswordDialog, MessageFollowsTheFlags) {
    struct Case {
        DWORD flags;
        std::u16string_view message;
    };
    // The first row sets both bits and expects the expired text, so 0x10000 takes precedence over
    // the message that 0x20000 gives alone.
    const Case cases[] = {
        {0x10000 | 0x20000, u"Your password has expired and you must select a new one."},
        {0x20000, u"Your password is the default and you are required to change it."},
        {0, u"Please select a new password"},
    };
    for (const Case& c : cases) {
        UiDriver driver;
        CallerBuffer password;
        auto prompt = driver.start(
            [&] { return VXUI_new_password_prompt(0, password.data(), c.flags, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{907});
        EXPECT_EQ(driver.text(driver.control(dialog, new_password_message)), c.message);
        EXPECT_TRUE(focused(driver, dialog, new_password));
        driver.click(driver.control(dialog, IDCANCEL));
        EXPECT_EQ(prompt.result(), 2);
    }
}

TEST(NewPasswordDialog, AMismatchIsShownAndTheDialogStays) {
    UiDriver driver;
    CallerBuffer password;
    auto prompt =
        driver.start([&] { return VXUI_new_password_prompt(0, password.data(), 0, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{907});
    EXPECT_FALSE(enabled(driver, dialog, IDOK));
    driver.type(driver.control(dialog, new_password), u"Secret");
    // Text in the first field is enough for OK; the confirmation is compared when OK is pressed.
    EXPECT_TRUE(enabled(driver, dialog, IDOK));
    driver.type(driver.control(dialog, confirmation), u"secret");  // the case differs
    // Announced before the click, because the box comes up while that click is being handled and
    // needs its answer ready.
    driver.expect_box(u"Your password confirmation is not correct.", IDOK);
    driver.click(driver.control(dialog, IDOK));
    // ASSERT, since the lines below index the first box.
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(driver.boxes()[0].owner, nullptr);
    EXPECT_EQ(driver.boxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(driver.boxes()[0].caption, u"Quorvane Sentorin");
    EXPECT_TRUE(IsWindow(dialog));
    // A refused confirmation must not have written anything to the caller.
    EXPECT_EQ(password.text(), u"");

    driver.set_text(driver.control(dialog, confirmation), u"Secret");
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(prompt.result(), 1);
    EXPECT_EQ(password.text(), u"Secret");
}

TEST(NewPasswordDialog, EmptyAllowedKeepsOkEnabled) {
    UiDriver driver;
    CallerBuffer password(u"old");
    auto prompt = driver.start(
        [&] { return VXUI_new_password_prompt(0, password.data(), 0x40000, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{907});
    // Both fields start with the buffer's text.
    EXPECT_EQ(driver.text(driver.control(dialog, new_password)), u"old");
    EXPECT_EQ(driver.text(driver.control(dialog, confirmation)), u"old");
    // Both fields are emptied so that they still agree. OK then overwrites "old" with an empty
    // string, which differs from a cancel that leaves the buffer alone.
    driver.set_text(driver.control(dialog, new_password), u"");
    driver.set_text(driver.control(dialog, confirmation), u"");
    EXPECT_TRUE(enabled(driver, dialog, IDOK));
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(prompt.result(), 1);
    EXPECT_EQ(password.text(), u"");
}

}  // namespace
