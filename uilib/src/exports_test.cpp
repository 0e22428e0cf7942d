// The library's exports over the window layer: where dialogs and boxes go
// with and without a Winlogon dispatch, how results and Winlogon's own ends
// come back, what reaches the caller's buffers, the countdown on the test
// clock, and a host that nobody attends.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "fake_winlogon.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "vxlx/ui_environment.h"
#include "vxui/vxui.h"

namespace {

// Drives the exports through a scripted user and a fake Winlogon, then checks return values,
// caller buffers and the calls that were recorded. A test usually creates the fake and the driver,
// sets the dispatch, queues how the next dialog or box is to end, and then runs the export. Calls
// that need attention while a dialog is open are started in the background, and the test advances
// the clock or posts messages before it asks for the result. Since the dispatch and the pending
// event belong to the process, the fixture clears both around each test, and loops that set a
// dispatch clear it before their fake goes away.
constexpr std::u16string_view title = u"Quorvane Sentorin";
constexpr std::u16string_view password_changed = u"The password has been successfully changed";

// A 256-character buffer with a canary behind it.
struct CallerBuffer {
    // The units start as zeros, which supplies the terminator for the initial text, as the
    // constructor copies characters alone. Index 256 lies just past what an export may write.
    std::array<WCHAR, 257> units{};
    explicit CallerBuffer(std::u16string_view text = u"untouched") {
        std::copy(text.begin(), text.end(), units.begin());
        units[256] = u'#';
    }
    WCHAR* data() { return units.data(); }
    // Reads up to the first zero unit. A buffer filled without one may be read only after a prompt
    // has written its terminator.
    std::u16string text() const { return units.data(); }
    bool canary_intact() const { return units[256] == u'#'; }
};

// Dispatch state is process-wide: every test starts and ends without one.
class Exports : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Four nulls remove the handle and the table, so later dialogs and boxes no longer reach a
        // fake that has been destroyed.
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
        // The result is dropped on purpose: the call is made to empty the pending event, so one
        // left by an earlier test cannot show up in the next.
        VXUI_get_gina_event();
    }
};

// A top-level window of the calling thread for a box to be owned by.
struct OwnerWindow {
    HWND window = CreateWindowExW(0, u"Static", u"Host", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100,
                                  nullptr, nullptr, nullptr, nullptr);
    // The window goes at the end of the scope that shows the boxes, so checks made afterwards can
    // compare its handle value but not use the window.
    ~OwnerWindow() { DestroyWindow(window); }
};

TEST_F(Exports, DialogsAndBoxesGoWhereTheDispatchSays) {
    struct Case {
        const char* name;
        bool handle, table;
        bool dialog_through_winlogon, boxes_through_winlogon;
    };
    // A dialog goes through Winlogon when both handle and table are set, while a box needs the
    // table alone. The middle row tells the two rules apart: its dialog stays with the window
    // layer and its boxes still reach the table.
    const Case cases[] = {
        {"no dispatch", false, false, false, false},
        {"a table without a handle", false, true, false, true},
        {"handle and table", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWinlogon winlogon;
        UiDriver driver;
        VXUI_set_gina_dispatch(c.handle ? winlogon.handle() : nullptr,
                               c.table ? winlogon.table() : nullptr, nullptr, nullptr);

        // A dialog: the token prompt, ended by the polled value.
        INT polled = 1;
        auto prompt = driver.start(
            [&] { return VXUI_token_insert_prompt(u"T", nullptr, 0, &polled, nullptr); });
        driver.wait_for_window(WORD{908});
        // Moves the test clock on by 100 ms, enough for the dialog to poll the value and end with
        // 1.
        driver.advance(100);
        EXPECT_EQ(prompt.result(), 1);
        const auto dialogs = winlogon.calls("WlxDialogBoxParam");
        // An assertion that stops the test, because the checks below index the first recorded
        // call.
        ASSERT_EQ(dialogs.size(), c.dialog_through_winlogon ? 1u : 0u);
        if (c.dialog_through_winlogon) {
            EXPECT_EQ(dialogs[0].wlx, winlogon.handle());
            EXPECT_EQ(dialogs[0].template_id, 908u);
            EXPECT_EQ(dialogs[0].owner, nullptr);
        }

        // Boxes with and without an owner.
        driver.expect_box(std::u16string(password_changed), IDOK);
        driver.expect_box(std::u16string(password_changed), IDOK);
        HWND owner = nullptr;
        driver.run([&] {
            OwnerWindow host;
            // The handle is copied out because the host window no longer exists when the boxes are
            // checked.
            owner = host.window;
            VXUI_display_message_ex(host.window, 1, 0);
            VXUI_display_message(1, 0);
        });
        // The driver sees both boxes on either route, in the order shown: first the one with an
        // owner, then the one without. The fake's own call list is what tells the routes apart.
        const auto boxes = driver.boxes();
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].owner, owner);
        EXPECT_EQ(boxes[1].owner, nullptr);
        for (const auto& box : boxes) {
            EXPECT_EQ(box.caption, title);
            EXPECT_EQ(box.type, MB_ICONINFORMATION);  // names its icon: unchanged
        }
        const auto wlx_boxes = winlogon.calls("WlxMessageBox");
        ASSERT_EQ(wlx_boxes.size(), c.boxes_through_winlogon ? 2u : 0u);
        if (c.boxes_through_winlogon) {
            // With a table but no handle, the box call still goes through and carries a null
            // handle.
            EXPECT_EQ(wlx_boxes[0].wlx, c.handle ? winlogon.handle() : nullptr);
            EXPECT_EQ(wlx_boxes[0].owner, owner);
            EXPECT_EQ(wlx_boxes[0].title, title);
            EXPECT_EQ(wlx_boxes[1].owner, nullptr);
        }
        // Done inside the loop because the fake of this round is destroyed at its end, while the
        // library would keep pointing at its table.
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(Exports, AnOkBoxGetsTheExclamationEitherWay) {
    // The 5 passed as the number of days below ends up in this text, so the match also covers the
    // formatting.
    const std::u16string warning = u"Please note, your password is due to expire in 5 days.";
    for (const bool through_winlogon : {false, true}) {
        SCOPED_TRACE(through_winlogon ? "Winlogon" : "own box");
        FakeWinlogon winlogon;
        UiDriver driver;
        if (through_winlogon)
            VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
        driver.expect_box(warning, IDOK);
        // The parent is a made-up number and not a window. The box still appears with a null
        // owner, which shows that the argument is ignored.
        driver.run([] { VXUI_display_password_expiry_warning(5, reinterpret_cast<HWND>(0x1234)); });
        ASSERT_EQ(driver.boxes().size(), 1u);
        // The export asks for MB_OK alone, which names no icon, and the exclamation is added on
        // both routes. A box that names its icon, such as the password change message, keeps its
        // type.
        EXPECT_EQ(driver.boxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
        EXPECT_EQ(driver.boxes()[0].owner, nullptr);  // the parent is not used
        EXPECT_EQ(driver.boxes()[0].caption, title);
        EXPECT_EQ(winlogon.calls("WlxMessageBox").size(), through_winlogon ? 1u : 0u);
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(Exports, OtherMessageCodesShowNothing) {
    UiDriver driver;
    // The neighbours of the one known code, 1, and the largest value. No box is expected, and the
    // result is 0 as it would be after a shown box.
    for (const DWORD code : {0u, 2u, 0xFFFFFFFFu})
        EXPECT_EQ(driver.run([code] { return VXUI_display_message_ex(nullptr, code, 0); }), 0);
    EXPECT_TRUE(driver.boxes().empty());
}

TEST_F(Exports, RemovingTheDispatchSendsDialogsBackToTheWindowLayer) {
    FakeWinlogon winlogon;
    UiDriver driver;
    VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
    // Its address merely serves as a non-null error module. The second call thus removes handle
    // and table while still passing something, and that must not keep dialogs with Winlogon.
    int marker = 0;
    VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, &marker);
    INT polled = 2;
    auto prompt =
        driver.start([&] { return VXUI_token_insert_prompt(u"T", nullptr, 0, &polled, nullptr); });
    driver.wait_for_window(WORD{908});
    driver.advance(100);
    EXPECT_EQ(prompt.result(), 2);
    driver.expect_box(std::u16string(password_changed), IDOK);
    driver.run([] { VXUI_display_message(1, 0); });
    // No call of any kind was recorded, so neither the dialog nor the box went to the table that
    // was set first and then removed.
    EXPECT_TRUE(winlogon.calls().empty());
}

TEST_F(Exports, WinlogonsEndsAreCancelsAndKeptOnceAsTheEvent) {
    struct Case {
        int winlogon_result;
        INT expected;
        bool event;
    };
    // 1 and 3 pass through, and the rest come back as 2. Of those, 101, 102 and 104 are also kept
    // as the event, while a plain cancel, -1 and 7 leave none.
    const Case cases[] = {
        {1, 1, false},  {3, 3, false},  {2, 2, false},  {101, 2, true},
        {102, 2, true}, {104, 2, true}, {-1, 2, false}, {7, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winlogon_result);
        FakeWinlogon winlogon;
        UiDriver driver;
        VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
        // Queued before the prompt runs: the fake ends the dialog with this value, so nobody has
        // to press a button.
        winlogon.end_next_dialog(c.winlogon_result);
        CallerBuffer user(u"alice"), password(u"secret");
        EXPECT_EQ(driver.run([&] {
            return VXUI_username_password_prompt(0, u"Log on", user.data(), password.data(), 0,
                                                 nullptr);
        }),
                  c.expected);
        ASSERT_EQ(winlogon.calls("WlxDialogBoxParam").size(), 1u);
        EXPECT_EQ(winlogon.calls("WlxDialogBoxParam")[0].template_id, 905u);
        // Nothing was entered: OK gives back the first texts, anything else
        // leaves the buffers alone.
        EXPECT_EQ(user.text(), u"alice");
        EXPECT_EQ(password.text(), u"secret");
        // For 101 the first call gives 101 and the second 0, since reading clears the event. Where
        // none was kept, both calls give 0.
        EXPECT_EQ(VXUI_get_gina_event(), c.event ? c.winlogon_result : 0);
        EXPECT_EQ(VXUI_get_gina_event(), 0);
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(Exports, robust_BuffersAreReadAndWrittenWithinTheirSize) {
    FakeWinlogon winlogon;
    UiDriver driver;
    VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
    // 256 characters and no terminator: 255 of them come back, terminated.
    CallerBuffer user, password;
    // Filling covers all 257 units, the canary included, so the canary has to be put back
    // afterwards. What remains is 256 characters without a terminator.
    user.units.fill(u'u');
    password.units.fill(u'p');
    user.units[256] = password.units[256] = u'#';
    // Ends the dialog with OK and no typing, so the texts that were read in are the ones written
    // back.
    winlogon.end_next_dialog(1);
    EXPECT_EQ(driver.run([&] {
        return VXUI_username_password_prompt(0, nullptr, user.data(), password.data(), 0, nullptr);
    }),
              1);
    // The 256th character gives way to the terminator. The comparison thus covers the limit on
    // reading and the one on writing.
    EXPECT_EQ(user.text(), std::u16string(255, u'u'));
    EXPECT_EQ(password.text(), std::u16string(255, u'p'));
    EXPECT_TRUE(user.canary_intact());
    EXPECT_TRUE(password.canary_intact());

    // A null buffer hides its field and gets nothing; a null token name is
    // empty. The user name still comes back: 256 characters before, the
    // 255 a write leaves after.
    CallerBuffer only_user;
    only_user.units.fill(u'b');
    only_user.units[256] = u'#';
    winlogon.end_next_dialog(1);
    EXPECT_EQ(
        driver.run([&] { return VXUI_username_prompt(0, u"m", only_user.data(), 0, nullptr); }), 1);
    // Stops the test when nothing was written: without a terminator at index 255, reading the text
    // on the next line would run on past the array.
    ASSERT_EQ(only_user.units[255], u'\0') << "no write-back";
    EXPECT_EQ(only_user.text(), std::u16string(255, u'b'));
    EXPECT_TRUE(only_user.canary_intact());
    winlogon.end_next_dialog(1);
    // Token name, reader and polled value are all null. The prompt must still open and pass on the
    // OK.
    EXPECT_EQ(
        driver.run([] { return VXUI_token_insert_prompt(nullptr, nullptr, 0, nullptr, nullptr); }),
        1);
    winlogon.end_next_dialog(1);
    // With no buffer to fill, an accepted new password still returns 1 and the write-back is
    // skipped.
    EXPECT_EQ(driver.run([] { return VXUI_new_password_prompt(0, nullptr, 0, nullptr); }), 1);
}

TEST_F(Exports, TokenPromptEndsWithThePolledValue) {
    struct Case {
        INT polled;
        INT expected;
    };
    // 3 and 1 are within the accepted range and come back unchanged; 7 and -1 end the dialog too,
    // but are turned into 2.
    for (const Case& c : {Case{3, 3}, Case{7, 2}, Case{-1, 2}, Case{1, 1}}) {
        SCOPED_TRACE(c.polled);
        UiDriver driver;
        // Zero means that there is no answer yet, so the dialog keeps polling.
        INT polled = 0;
        auto prompt =
            driver.start([&] { return VXUI_token_insert_prompt(u"T", u"R", 0, &polled, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{908});
        driver.advance(500);  // nothing yet: the dialog stays
        EXPECT_TRUE(IsWindow(dialog));
        // Stored atomically because the dialog reads the same variable while the prompt runs in
        // the background.
        std::atomic_ref<INT>(polled).store(c.polled);
        // One more 100 ms step is enough for the new value to be noticed.
        driver.advance(100);
        EXPECT_EQ(prompt.result(), c.expected);
    }
}

TEST_F(Exports, TokenPromptWithoutAValueWaitsForTheUser) {
    struct Case {
        WORD command;
        INT expected;
    };
    for (const Case& c : {Case{IDOK, 1}, Case{IDCANCEL, 2}}) {
        UiDriver driver;
        auto prompt = driver.start(
            [] { return VXUI_token_insert_prompt(u"T", nullptr, 0, nullptr, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{908});
        // Without a reader name the shorter text is used, naming the token alone.
        EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, 8037)), u"Please insert token T");
        // A minute passes on the test clock. With a null pointer there is nothing to poll, so the
        // dialog must still be open.
        driver.advance(60000);
        EXPECT_TRUE(IsWindow(dialog));
        // Built as a real button click arrives: control identifier in the low word, BN_CLICKED in
        // the high word and the button's handle as the last parameter.
        driver.post(dialog, WM_COMMAND, MAKEWPARAM(c.command, BN_CLICKED),
                    reinterpret_cast<LPARAM>(GetDlgItem(dialog, c.command)));
        EXPECT_EQ(prompt.result(), c.expected);
    }
}

TEST_F(Exports, TokenPromptNamesTheReader) {
    UiDriver driver;
    INT polled = 0;
    // The token name contains a format specifier on purpose. Were the name used as a format, the
    // %s would be replaced or would read a missing argument.
    auto prompt = driver.start(
        [&] { return VXUI_token_insert_prompt(u"Key %s", u"Reader 1", 0, &polled, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{908});
    // Callers' texts are arguments, never formats.
    EXPECT_EQ(ui::test::window_text(GetDlgItem(dialog, 8037)),
              u"Please insert your token Key %s into reader Reader 1");
    // The value is changed while the dialog is open, so the prompt ends by polling, here with 2.
    polled = 2;
    driver.advance(100);
    EXPECT_EQ(prompt.result(), 2);
}

std::u16string countdown(HWND dialog) { return ui::test::window_text(GetDlgItem(dialog, 8038)); }

TEST_F(Exports, CountdownTextsUntilItRunsOut) {
    UiDriver driver;
    auto wait = driver.start([] { return VXUI_wait_for_logon_timeout(2, nullptr); });
    const HWND dialog = driver.wait_for_window(WORD{909});
    // Checked before the clock moves: the full time is shown at once and not after the first tick.
    EXPECT_EQ(countdown(dialog), u"Wait for 2 minutes and 0 seconds");
    // Each tick takes one second off, however late it comes.
    const auto tick = [&](int count) {
        // Steps one second at a time. A single advance of several seconds would count as one late
        // tick and take off only one second.
        for (int i = 0; i < count; ++i) driver.advance(1000);
    };
    struct Step {
        int ticks;
        std::u16string_view text;
    };
    // Two minutes are 120 seconds. 30 ticks leave 90, 29 more leave 61, then 60, 59 and, after 58
    // more, 1. The rows cover the singular and plural of both units, and the minutes vanishing
    // below 60 seconds.
    const Step steps[] = {
        {30, u"Wait for 1 minute and 30 seconds"},
        {29, u"Wait for 1 minute and 1 second"},
        {1, u"Wait for 1 minute and 0 seconds"},
        {1, u"Wait for 59 seconds"},
        {58, u"Wait for 1 second"},
    };
    for (const Step& step : steps) {
        tick(step.ticks);
        EXPECT_EQ(countdown(dialog), step.text);
    }
    // Five seconds pass at once with one second left. The countdown ends with 1, the result for
    // time run out.
    driver.advance(5000);  // one late tick: the last second
    EXPECT_EQ(wait.result(), 1);
}

TEST_F(Exports, CountdownCancelledOrOfNoMinutes) {
    {
        UiDriver driver;
        auto wait = driver.start([] { return VXUI_wait_for_logon_timeout(1, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{909});
        driver.post(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        // A cancel gives 0 here and not the 2 of the prompts.
        EXPECT_EQ(wait.result(), 0);
    }
    {
        // No minutes: it shows 0 seconds and ends at the first tick.
        UiDriver driver;
        auto wait = driver.start([] { return VXUI_wait_for_logon_timeout(0, nullptr); });
        const HWND dialog = driver.wait_for_window(WORD{909});
        EXPECT_EQ(countdown(dialog), u"Wait for 0 seconds");
        driver.advance(1000);
        EXPECT_EQ(wait.result(), 1);
    }
}

TEST_F(Exports, WinlogonWaitsTwoMinutesLongerThanTheCountdown) {
    struct Case {
        DWORD minutes;
        DWORD timeout;
    };
    // Three minutes are 180 seconds, plus 120 gives 300; no minutes leave the 120 alone. The
    // largest count would overflow when multiplied by 60, so the timeout is held at the largest
    // DWORD instead of wrapping to a short one.
    for (const Case& c : {Case{3, 300}, Case{0, 120}, Case{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(c.minutes);
        FakeWinlogon winlogon;
        UiDriver driver;
        VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
        // The dialog is cancelled at once, hence the 0 expected below. This test is about the
        // timeout set for it, not about the countdown.
        winlogon.end_next_dialog(IDCANCEL);
        EXPECT_EQ(driver.run([&] { return VXUI_wait_for_logon_timeout(c.minutes, nullptr); }), 0);
        const auto timeouts = winlogon.calls("WlxSetTimeout");
        // Exactly one timeout is set for a countdown, and it carries the handle from the dispatch.
        ASSERT_EQ(timeouts.size(), 1u);
        EXPECT_EQ(timeouts[0].wlx, winlogon.handle());
        EXPECT_EQ(timeouts[0].timeout, c.timeout);
        EXPECT_EQ(winlogon.calls("WlxDialogBoxParam")[0].template_id, 909u);
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

// No responder: nobody is there, so every prompt cancels at once and the
// buffers keep what they held.
TEST_F(Exports, UnattendedPromptsCancelAtOnce) {
    CallerBuffer first, second;
    // Stays 0 throughout, so the cancel expected from the token prompt cannot come from polling.
    INT polled = 0;
    // The same buffer is handed to several prompts, so a stray write by one of them shows in the
    // text checks below.
    EXPECT_EQ(VXUI_password_prompt(0, u"m", first.data(), 0, nullptr), 2);
    EXPECT_EQ(VXUI_username_password_prompt(0, u"m", first.data(), second.data(), 1, nullptr), 2);
    EXPECT_EQ(VXUI_username_prompt(0, u"m", first.data(), 0, nullptr), 2);
    EXPECT_EQ(VXUI_new_password_prompt(0, first.data(), VXUI_NEW_PASSWORD_EXPIRED, nullptr), 2);
    EXPECT_EQ(VXUI_token_insert_prompt(u"T", nullptr, 0, &polled, nullptr), 2);
    // The countdown reports a cancel as 0, unlike the prompts above.
    EXPECT_EQ(VXUI_wait_for_logon_timeout(5, nullptr), 0);
    EXPECT_EQ(VXUI_display_message_ex(nullptr, 1, 0), 0);
    EXPECT_EQ(first.text(), u"untouched");
    EXPECT_EQ(second.text(), u"untouched");

    // Repeats the calls through the wrapper class, whose methods take no parent or reserved
    // argument. The results must match those of the direct calls.
    VXLX_ui_environment environment(nullptr, nullptr, nullptr);
    EXPECT_EQ(environment.password_prompt(u"m", first.data(), 0), 2);
    EXPECT_EQ(environment.username_password_prompt(u"m", first.data(), second.data(), 0), 2);
    EXPECT_EQ(environment.username_prompt(u"m", first.data(), 0), 2);
    EXPECT_EQ(environment.new_password_prompt(u"m", first.data(), 0), 2);
    EXPECT_EQ(environment.token_insert_prompt(u"T", u"R", 0, &polled), 2);
    EXPECT_EQ(environment.wait_for_logon_timeout(1), 0);
    EXPECT_EQ(environment.display_message_ex(1, 0), 0);
    // Returns nothing to compare; what counts is that it comes back although nobody is there to
    // close a box.
    environment.display_password_expiry_warning(3);
    // Checked again because the wrapper was given the same buffers after the first check.
    EXPECT_EQ(first.text(), u"untouched");
    EXPECT_EQ(second.text(), u"untouched");
}

}  // namespace
