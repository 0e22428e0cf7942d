// The online password, activation and finish pages of the recovery wizard
// in the online mode: the password page's checks and question lists, the
// new account created and activated with the wizard finished on the
// activation page, the code typed and pasted, failed replies and the
// time-out, the flows of an existing account, and the finish page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "console_strings.h"
#include "online/online_test_support.h"
#include "online/remote_account_pages.h"
#include "ui/clipboard.h"
#include "ui/common_controls.h"
#include "ui/keys.h"
#include "ui/property_sheets.h"

namespace {

using online_test::reply;
using online_test::S;
using online_test::text_at;

// The order matters to the tests: a list index stands for a place in this text, so 0 is Pet?, 1 is
// School? and 2 is Town?.
constexpr char16_t kQuestions[] =
    u"<Memorables><Memorable>Pet?</Memorable><Memorable>School?</Memorable>"
    u"<Memorable>Town?</Memorable></Memorables>";

// The clipboard holds `text` (nullptr: nothing at all).
void set_clipboard(const char16_t* text) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Emptied for nullptr too. That is what sets "nothing" apart from u"", which still puts a
    // block on the clipboard holding just the terminator.
    EmptyClipboard();
    if (text) {
        const std::u16string copy(text);
        // SetClipboardData needs a movable block, and the text in it must end with a null: 19
        // characters take 20 units, 40 bytes.
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (copy.size() + 1) * sizeof(char16_t));
        auto* bytes = static_cast<char16_t*>(GlobalLock(block));
        std::copy(copy.c_str(), copy.c_str() + copy.size() + 1, bytes);
        GlobalUnlock(block);
        // Once this succeeds the system owns the block, so it is not freed here.
        EXPECT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    }
    CloseClipboard();
}

class AccountPages : public ::testing::Test, public online_test::OnlineWizard {
protected:
    void SetUp() override { ::setenv("LANG", "en_US.UTF-8", 1); }
    void TearDown() override {
        // A test may end with its wizard still open; it is cancelled here so that none runs on
        // into the next test.
        if (run_) cancel();
        ::unsetenv("LANG");
    }

    // A new account up to the password page; the service's questions are
    // `questions` (the inside of Body).
    void to_password_page(std::u16string_view questions = kQuestions) {
        // Two requests lie between the details page and the password page, and they must be
        // answered in this order: first that the address has no account yet, then the questions.
        new_account_details();
        driver_.next(sheet_);
        answer(S::request_user_exists, S::reply_no_such_account);
        answer(S::request_memorable_and_rates, 0, {}, questions);
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REM_PWD_INFO);
    }
    // Fills the four text fields only. The question lists keep their current choice, so a test
    // that needs a particular one sets it itself.
    void enter_password_page(const char16_t* password, const char16_t* confirm,
                             const char16_t* answer1, const char16_t* answer2) {
        const std::pair<int, const char16_t*> fields[] = {{VXLX_IDC_NEW_PASSWORD, password},
                                                          {VXLX_IDC_CONFIRM_PASSWORD, confirm},
                                                          {VXLX_IDC_ANSWER1, answer1},
                                                          {VXLX_IDC_ANSWER2, answer2}};
        for (const auto& [id, text] : fields) driver_.set_text(item(id), text);
    }
    // The new account created: on the activation page.
    void to_activation_page() {
        // The default questions leave the lists on two different entries, so the page passes its
        // checks without a choice being made here.
        to_password_page();
        enter_password_page(u"Secret 12", u"Secret 12", u"Rex", u"Leeds");
        driver_.next(sheet_);
        answer(S::request_new_account, 0);
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
    }

    // CB_GETCURSEL gives -1 when nothing is chosen, the same value the case tables use.
    int selected(int list) { return int(driver_.send(item(list), CB_GETCURSEL)); }
    // The id of the page's control that has the focus (0: none).
    int focused() {
        // Reads the id from the snapshot's text: on the first line with " focused" and a '[', atoi
        // takes the digits after the bracket and stops at the first character that is not one.
        std::istringstream lines(driver_.snapshot(page()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" focused") == std::string::npos) continue;
            const std::size_t open = line.find('[');
            if (open != std::string::npos) return std::atoi(line.c_str() + open + 1);
        }
        return 0;
    }
    std::u16string group(int i) { return text(VXLX_IDC_CODE_GROUPS[i]); }
    int beeps() {
        // Counts over all the recorded calls, so a caller takes the number before and after a step
        // and compares the two.
        const auto calls = driver_.calls();
        return int(std::count_if(calls.begin(), calls.end(), [](const ui::test::RecordedCall& c) {
            return c.function == "MessageBeep";
        }));
    }
};

TEST_F(AccountPages, PasswordPageChecksInOrderWithTheirFocus) {
    start();
    to_password_page();
    // 3 stands for Back and Next together, 1 for Back alone and 0 for neither.
    EXPECT_EQ(buttons(), 3);
    // The limits hold.
    driver_.type(item(VXLX_IDC_NEW_PASSWORD), std::u16string(41, u'p'));
    // 41 characters were typed and the field kept 40.
    EXPECT_EQ(driver_.send(item(VXLX_IDC_NEW_PASSWORD), WM_GETTEXTLENGTH), 40);

    struct Case {
        const char* name;
        const char16_t *password, *confirm, *answer1, *answer2;
        int first_question, second_question;  // -1: nothing chosen
        UINT message;
        int focus;
    };
    // Each row breaks one rule and meets the others, so the box can only come from the check it
    // names. The shortest password let through has six characters. The last three rows expect the
    // focus on the first answer even where the second list or the second answer is at fault.
    const Case cases[] = {
        {"five characters", u"12345", u"12345", u"a", u"b", 0, 2, VXLX_IDS_PASSWORD_TOO_SHORT,
         VXLX_IDC_NEW_PASSWORD},
        {"confirmation differs", u"123456", u"123457", u"a", u"b", 0, 2,
         VXLX_IDS_PASSWORD_MISMATCH, VXLX_IDC_CONFIRM_PASSWORD},
        {"a list without choice", u"123456", u"123456", u"a", u"b", 0, -1,
         VXLX_IDS_SELECT_QUESTIONS, VXLX_IDC_ANSWER1},
        {"an empty answer", u"123456", u"123456", u"a", u"", 0, 2, VXLX_IDS_ANSWER_QUESTIONS,
         VXLX_IDC_ANSWER1},
        {"one question twice", u"123456", u"123456", u"a", u"b", 1, 1,
         VXLX_IDS_DIFFERENT_QUESTIONS, VXLX_IDC_ANSWER1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enter_password_page(c.password, c.confirm, c.answer1, c.answer2);
        // An index of -1 clears the list's choice.
        driver_.send(item(VXLX_IDC_QUESTION1), CB_SETCURSEL, WPARAM(c.first_question));
        driver_.send(item(VXLX_IDC_QUESTION2), CB_SETCURSEL, WPARAM(c.second_question));
        driver_.run([] {});  // the page's thread idle
        // Announced before the click, because a message box is modal and holds up the page until
        // it is answered.
        expect_box(VXLX_console_string(c.message));
        driver_.next(sheet_);
        EXPECT_EQ(last_box().second, MB_ICONERROR);
        EXPECT_EQ(focused(), c.focus);
        // A failed check must stop the page before it sends anything to the service.
        EXPECT_TRUE(nothing_queued());
        EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REM_PWD_INFO);
    }

    // All good: the session takes the questions, answers and password.
    session().activation_code = u"OLD";
    enter_password_page(u"Secret 12", u"Secret 12", u"Rex", u"Leeds");
    driver_.send(item(VXLX_IDC_QUESTION1), CB_SETCURSEL, 0);
    driver_.send(item(VXLX_IDC_QUESTION2), CB_SETCURSEL, 2);
    driver_.next(sheet_);
    // Both buttons are off while the request is out, so the user cannot leave the page or send it
    // twice.
    EXPECT_EQ(buttons(), 0);
    EXPECT_EQ(session().question1, u"Pet?");
    EXPECT_EQ(session().question2, u"Town?");
    EXPECT_EQ(session().answer1.view(), u"Rex");
    EXPECT_EQ(session().answer2.view(), u"Leeds");
    EXPECT_EQ(session().new_account_password.view(), u"Secret 12");
    // OLD was put in the session before Next. Asking for a new account drops an activation code
    // left from earlier.
    EXPECT_TRUE(session().activation_code.empty());
    // Taken out rather than answered at once, so that its contents can be read first; the same
    // request is handed back with its reply below.
    CIronholdMessagePtr request = take_request(S::request_new_account);
    ASSERT_NE(request, nullptr);
    const char16_t* body = u"IronholdSubscription/Document/Body/";
    EXPECT_EQ(text_at(*request, (std::u16string(body) + u"Password/Password").c_str()),
              u"Secret 12");
    EXPECT_EQ(text_at(*request, (std::u16string(body) + u"User/Email").c_str()),
              u"ann@example.com");

    // Refused by the service: the code without text, Back and Next again.
    expect_box(u"Failed to create account: 00000007");
    // The reply carries no message, so the box shows the page's own text with the code filled in,
    // 7 as 00000007. A message from the service would have taken its place.
    answer(std::move(request), reply(S::request_new_account, 7));
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    EXPECT_EQ(buttons(), 3);
    // A refused account must not be reported as created in the wizard's result.
    EXPECT_EQ(session().result_flags, 0u);
}

TEST_F(AccountPages, QuestionListsTakeTheServicesQuestions) {
    struct Case {
        const char* name;
        const char16_t* questions;
        int count, first, second;
        UINT message;  // of a Next with good passwords and answers
    };
    // The first list starts on the first question and the second on the last: 0 and 2 of three, 0
    // and 1 of two. Without questions both stay at -1. In the last row the indexes differ but the
    // texts are the same, and Next is still refused, so the check goes by the text and not by the
    // index.
    const Case cases[] = {
        {"three", kQuestions, 3, 0, 2, 0},
        {"none", u"", 0, -1, -1, VXLX_IDS_SELECT_QUESTIONS},
        {"one twice",
         u"<Memorables><Memorable>Pet?</Memorable><Memorable>Pet?</Memorable></Memorables>", 2, 0,
         1, VXLX_IDS_DIFFERENT_QUESTIONS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a wizard of its own, cancelled at the end of the row, since the lists are
        // filled on the way to the page.
        start();
        to_password_page(c.questions);
        EXPECT_EQ(driver_.send(item(VXLX_IDC_QUESTION1), CB_GETCOUNT), c.count);
        EXPECT_EQ(driver_.send(item(VXLX_IDC_QUESTION2), CB_GETCOUNT), c.count);
        EXPECT_EQ(selected(VXLX_IDC_QUESTION1), c.first);
        EXPECT_EQ(selected(VXLX_IDC_QUESTION2), c.second);
        // The lists are left alone here, so Next judges the choices the page made by itself.
        enter_password_page(u"Secret 12", u"Secret 12", u"Rex", u"Leeds");
        if (c.message) expect_box(VXLX_console_string(c.message));
        driver_.next(sheet_);
        if (c.message) {
            EXPECT_TRUE(nothing_queued());
        } else {
            EXPECT_NE(take_request(S::request_new_account), nullptr);
        }
        cancel();
    }
}

TEST_F(AccountPages, ANewAccountIsActivatedAndFinishedOnTheActivationPage) {
    start();
    to_activation_page();
    EXPECT_EQ(session().result_flags, S::result_account_created);
    // Back only: the groups are empty, and Next waits for a full code.
    EXPECT_EQ(buttons(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(group(i), u"") << i;

    set_clipboard(u"ABCD-EF01-2345-6789");
    // Pasted into the second group on purpose: the code is still spread from the first group on.
    driver_.paste(item(VXLX_IDC_CODE_GROUPS[1]));
    EXPECT_EQ(group(0), u"ABCD");
    EXPECT_EQ(group(1), u"EF01");
    EXPECT_EQ(group(2), u"2345");
    EXPECT_EQ(group(3), u"6789");
    EXPECT_EQ(buttons(), 3);

    driver_.next(sheet_);
    EXPECT_EQ(buttons(), 0);
    // The four groups go out as one code, joined by hyphens.
    CIronholdMessagePtr request = take_request(S::request_activation);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(text_at(*request, u"IronholdSubscription/Document/Body/User/ActivationCode"),
              u"ABCD-EF01-2345-6789");
    answer(std::move(request), reply(S::request_activation, 0));
    // No page after it: Back and Finish, and Finish ends the wizard.
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
    // The activation page has index 8 in a sheet of nine, so there is no index 9 to go to and the
    // wizard has to end here.
    const UiDriver::WizardButtons last = driver_.wizard_buttons(sheet_);
    EXPECT_TRUE(last.back.enabled);
    EXPECT_TRUE(last.finish.enabled);
    // Next may be hidden and still enabled, or shown and disabled; either will do, as long as the
    // user cannot press it.
    EXPECT_FALSE(last.next.enabled && last.next.shown);
    driver_.finish(sheet_);
    // The flags of both steps are combined, so the account counts as created and as activated.
    EXPECT_EQ(result(), (online_test::Result{0, S::result_account_created |
                                                    S::result_account_activated}));
}

TEST_F(AccountPages, TheCodeTypedAndPasted) {
    start();
    to_activation_page();
    // Typing: a full group moves on, Backspace in an empty one moves back,
    // Next once each group is full.
    for (int key : {'A', 'B', 'C', 'D'}) driver_.key(item(VXLX_IDC_CODE_GROUPS[0]), key);
    EXPECT_EQ(focused(), VXLX_IDC_CODE_GROUPS[1]);
    driver_.key(item(VXLX_IDC_CODE_GROUPS[1]), VK_BACK);
    EXPECT_EQ(focused(), VXLX_IDC_CODE_GROUPS[0]);
    // Set directly, without keys, so that only the last group is left to be typed.
    driver_.set_text(item(VXLX_IDC_CODE_GROUPS[1]), u"1111");
    driver_.set_text(item(VXLX_IDC_CODE_GROUPS[2]), u"2222");
    for (int key : {'3', '3', '3'}) driver_.key(item(VXLX_IDC_CODE_GROUPS[3]), key);
    // Fifteen of the sixteen characters are in, which is not enough for Next.
    EXPECT_EQ(buttons(), 1);
    driver_.key(item(VXLX_IDC_CODE_GROUPS[3]), '3');
    EXPECT_EQ(group(3), u"3333");
    // Next also shows that the first group is still full: the Backspace in the empty second group
    // moved the focus and deleted nothing from the first.
    EXPECT_EQ(buttons(), 3);

    // Pastes: too short, empty or no text beep and change nothing; a long
    // text gives its first 19 characters, separators skipped whatever they
    // are, other characters kept for the length check.
    struct Case {
        const char* name;
        const char16_t* clipboard;
        // Only the first entry is tested for null, so a row gives all four groups or none.
        const char16_t* groups[4];  // null: unchanged
        bool beep;
    };
    // 19 characters and 181 more make 200. The groups start at 0, 5, 10 and 15, so x, y and z at
    // 4, 9 and 14 are dropped as separators and the nines are never reached.
    const std::u16string long_text = u"0123x4567y89abzcdef" + std::u16string(181, u'9');
    // Both refused codes with text have 18 characters, one of them made of letters that are not
    // hexadecimal. The last row has such letters too but 19 characters, and is taken, so length
    // alone decides.
    const Case cases[] = {
        {"18 characters", u"ABCD-EF01-2345-678", {}, true},
        {"empty", u"", {}, true},
        {"nothing", nullptr, {}, true},
        {"200 characters", long_text.c_str(), {u"0123", u"4567", u"89ab", u"cdef"}, false},
        {"not hexadecimal", u"WXYZ WXYZ WXYZ WXY", {}, true},
        {"not hexadecimal, long enough", u"WXYZ-QRST-ab!?-1234",
         {u"WXYZ", u"QRST", u"ab!?", u"1234"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each row, because the rows share one page and an accepted paste stays in
        // the groups for the next.
        std::vector<std::u16string> before;
        for (int i = 0; i < 4; ++i) before.push_back(group(i));
        const int beeped = beeps();
        set_clipboard(c.clipboard);
        driver_.paste(item(VXLX_IDC_CODE_GROUPS[2]));
        EXPECT_EQ(beeps() - beeped, c.beep ? 1 : 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(group(i), c.groups[0] ? std::u16string(c.groups[i]) : before[i]) << i;
    }
}

TEST_F(AccountPages, ActivationFailuresAndTheTimeOut) {
    start();
    to_activation_page();
    set_clipboard(u"ABCD-EF01-2345-6789");
    driver_.paste(item(VXLX_IDC_CODE_GROUPS[0]));

    driver_.next(sheet_);
    expect_box(u"Failed to activate account: 00000005");
    answer(S::request_activation, 5);
    // No icon, unlike the time-out below: show_box() then calls MessageBoxW directly, since
    // AfxMessageBox would add an icon to an OK box.
    EXPECT_EQ(last_box().second, 0u);
    EXPECT_EQ(buttons(), 3);
    // The failed activation takes nothing away from the account already created.
    EXPECT_EQ(session().result_flags, S::result_account_created);

    driver_.next(sheet_);
    // The service's text must appear as it came. Used as a format, its %s and %n would look for
    // arguments that were never passed.
    expect_box(u"Wrong code %s%n");
    answer(S::request_activation, 6, u"Wrong code %s%n");

    driver_.next(sheet_);
    // Taken and left unanswered, so that only the timer can end the wait.
    EXPECT_NE(take_request(S::request_activation), nullptr);
    expect_box(u"Timed out connecting to server");
    // Moves the driver's clock on by the whole waiting time, so the test need not wait for it.
    driver_.advance(S::reply_timeout_ms);
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    EXPECT_EQ(buttons(), 3);
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
}

TEST_F(AccountPages, PasswordPageTimeOut) {
    start();
    to_password_page();
    enter_password_page(u"Secret 12", u"Secret 12", u"Rex", u"Leeds");
    driver_.next(sheet_);
    EXPECT_NE(take_request(S::request_new_account), nullptr);
    expect_box(u"Timed out connecting to server");
    driver_.advance(S::reply_timeout_ms);
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    // After a time-out the page can be used again, and the same entries can be sent once more.
    EXPECT_EQ(buttons(), 3);
    // Back again and forward: the page shows what the session was handed
    // but asks for the confirmation anew.
    driver_.back(sheet_);
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
    driver_.set_text(item(VXLX_IDC_CONFIRM_EMAIL), u"ann@example.com");
    driver_.next(sheet_);
    // Going forward again asks the service both questions anew; nothing is kept from the first
    // pass.
    answer(S::request_user_exists, S::reply_no_such_account);
    answer(S::request_memorable_and_rates, 0, {}, kQuestions);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REM_PWD_INFO);
    // "Secret 12" has nine characters, so the password came back whole.
    EXPECT_EQ(driver_.send(item(VXLX_IDC_NEW_PASSWORD), WM_GETTEXTLENGTH), 9);
    EXPECT_EQ(driver_.send(item(VXLX_IDC_CONFIRM_PASSWORD), WM_GETTEXTLENGTH), 0);
}

TEST_F(AccountPages, robust_ExistingAccountsPassThePagesTheyDoNotNeedAndFinish) {
    struct Case {
        const char* name;
        DWORD login;
    };
    const Case cases[] = {
        // Activated: both pages skip themselves, so the details page is the
        // last one shown and the wizard finishes there.
        {"activated", S::reply_success},
        {"not activated", S::reply_not_activated},
    };
    // A registered address line longer than a typed one may be.
    const std::u16string address(41, u'a');
    std::u16string user = online_test::service_user;
    // Swaps the eight characters of "2 Low Rd" for the long address. If that text were not in the
    // reply, find() would give npos and replace() would throw.
    user.replace(user.find(u"2 Low Rd"), 8, address);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        sign_in();
        // Signing in takes three replies in this order: the login, the questions, then the
        // registered details. A login answered with "not activated" goes on just the same.
        answer(S::request_login, c.login);
        answer(S::request_memorable_and_rates, 0, {}, kQuestions);
        answer(S::request_user_info, 0, {}, user);
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
        // All 41 characters are shown, so the limit on typing does not cut what the page fills in.
        EXPECT_EQ(text(VXLX_IDC_ADDRESS1), address);
        const UiDriver::WizardButtons shown = driver_.wizard_buttons(sheet_);
        EXPECT_TRUE(shown.back.enabled);
        if (c.login == S::reply_success) {
            EXPECT_TRUE(shown.finish.enabled);
            EXPECT_FALSE(shown.next.enabled && shown.next.shown);
            driver_.finish(sheet_);
            // No flags: this wizard neither created nor activated the account.
            EXPECT_EQ(result(), (online_test::Result{0, 0}));
        } else {
            // One Next leads past the password page to the activation page, with no request to
            // answer on the way.
            driver_.next(sheet_);
            EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
            cancel();
        }
        // Neither flow may show a box, not even for the overlong address.
        EXPECT_EQ(box_count(), 0u);
    }
}

// Shows the finish page's activation rule.
class FinishPage : public CWizRemoteFinish {
public:
    using CWizRemoteFinish::CWizRemoteFinish;
    using CWizRemoteFinish::OnSetActive;
};

TEST_F(AccountPages, TheFinishPageIsNeverInTheSheet) {
    CIronholdSession local(nullptr, S::mode_local);
    FinishPage skipped(local);
    // FALSE refuses to make the page active. The call needs no window, so the page can be tested
    // outside a sheet.
    EXPECT_FALSE(skipped.OnSetActive());

    // Alone in a wizard of its own in the online mode: Back and Finish, and
    // Finish ends that wizard.
    auto shown = driver_.start([] {
        CIronholdSession online(nullptr, S::mode_online);
        // DoModal() blocks until the wizard ends, so the session, page and sheet can live in this
        // function. The sheet keeps a pointer to the page, so the page is declared first and
        // destroyed last.
        FinishPage page(online);
        CPropertySheet sheet(u"Finish test");
        sheet.AddPage(&page);
        sheet.SetWizardMode();
        return sheet.DoModal();
    });
    const HWND own = driver_.wait_for_window(u"Finish test");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(driver_.active_page(own).template_id, VXLX_IDD_WIZ_REM_FINISH);
    EXPECT_TRUE(driver_.wizard_buttons(own).back.enabled);
    EXPECT_TRUE(driver_.wizard_buttons(own).finish.enabled);
    driver_.finish(own);
    // In wizard mode DoModal() returns ID_WIZFINISH when Finish ends it.
    EXPECT_EQ(shown.result(), ID_WIZFINISH);

    // The recovery wizard's sheet holds its nine other pages only: the
    // last of them is the activation page.
    start();
    // Indexes count from 0, so 8 is the ninth page. Index 9 is refused below, and the page shown
    // stays as it was.
    EXPECT_TRUE(driver_.send(sheet_, PSM_SETCURSEL, 8, 0));
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
    EXPECT_FALSE(driver_.send(sheet_, PSM_SETCURSEL, 9, 0));
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
}

}  // namespace
