// The online start and personal details pages of the recovery wizard in the
// online mode: the checks of a date of birth, a zip and a postcode; the
// choices and the login with the exchanges after it; a new account's
// details checked and confirmed as new; the date order of the user's
// locale; the time-out and a late reply; and one flow over the local test
// server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "https_fixture.h"
#include "online/details_checks.h"
#include "online/online_ids.h"
#include "online/online_test_support.h"
#include "online/recovery_settings.h"
#include "ui/common_controls.h"
#include "ui/property_sheets.h"
#include "manager/client_manager.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using online_test::reply;
using online_test::S;

// Compared whole with the details page's intro when an existing account has signed in, so a change
// to the page's wording has to be repeated here letter for letter.
constexpr char16_t kRegisteredDetails[] =
    u"These are the details registered with your account.  If any details are incorrect, you "
    u"can update them by visting the website.";
// Expected from both the start page and the details page: each stops waiting with this same box
// when the reply timer runs out.
constexpr char16_t kTimedOut[] = u"Timed out connecting to server";


// Both dates are passed in, so the check runs without a clock or a wizard. The cases sit on the
// edges of each rule, and where a date breaks more than one rule they also fix which message wins.
TEST(DetailsChecks, DateOfBirthAgainstToday) {
    struct Case {
        const char* name;
        VXLX_calendar_date born, today;
        UINT message;
    };
    // Age counts whole years, less one until the birthday is reached: born 29 February 2000, 28
    // February 2016 gives 16 - 1 = 15 and is refused, while 29 February gives 16. A later year is
    // an invalid year, not a date in the future; that message is for later dates within the
    // current year. 1900 has no 29 February, since a century year is a leap year only when
    // divisible by 400.
    const Case cases[] = {
        {"16 the day before the leap day", {2000, 2, 29}, {2016, 2, 28}, VXLX_IDS_UNDER_16},
        {"16 on the leap day", {2000, 2, 29}, {2016, 2, 29}, 0},
        {"16 tomorrow", {2000, 3, 1}, {2016, 2, 29}, VXLX_IDS_UNDER_16},
        {"16 in an earlier month", {2000, 1, 31}, {2016, 2, 28}, 0},
        {"31 April", {1980, 4, 31}, {2016, 2, 28}, VXLX_IDS_INVALID_DATE},
        {"29 February 1900 never was", {1900, 2, 29}, {2016, 3, 1}, VXLX_IDS_INVALID_DATE},
        {"28 February 1900", {1900, 2, 28}, {2016, 3, 1}, 0},
        {"29 February 1996", {1996, 2, 29}, {2016, 3, 1}, 0},
        {"29 February 1999", {1999, 2, 29}, {2016, 3, 1}, VXLX_IDS_INVALID_DATE},
        {"day 0", {1980, 5, 0}, {2016, 2, 28}, VXLX_IDS_INVALID_DATE},
        {"the oldest year", {1896, 1, 1}, {2016, 2, 28}, 0},
        {"a year before the oldest", {1895, 12, 31}, {2016, 2, 28}, VXLX_IDS_INVALID_YEAR},
        {"next year", {2017, 1, 1}, {2016, 2, 28}, VXLX_IDS_INVALID_YEAR},
        {"month 13", {1980, 13, 1}, {2016, 2, 28}, VXLX_IDS_INVALID_MONTH},
        {"month 0", {1980, 0, 1}, {2016, 2, 28}, VXLX_IDS_INVALID_MONTH},
        {"tomorrow", {2016, 2, 29}, {2016, 2, 28}, VXLX_IDS_DOB_IN_FUTURE},
        {"next month", {2016, 3, 1}, {2016, 2, 28}, VXLX_IDS_DOB_IN_FUTURE},
        {"today", {2016, 2, 28}, {2016, 2, 28}, VXLX_IDS_UNDER_16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXLX_check_date_of_birth(c.born, c.today), c.message);
    }
    // Month and day are padded to two digits, which gives the fixed ten-character form that the
    // session's details hold.
    EXPECT_EQ(VXLX_date_of_birth_text({1975, 1, 3}), u"1975-01-03");
}

// The country's name selects the rule: the United States names need a zip, the United Kingdom, its
// parts and Ireland need a postcode, and Canada passes with any text, as neither check covers it.
TEST(DetailsChecks, ZipAndPostcode) {
    struct Case {
        const char16_t* country;
        const char16_t* zip;
        UINT message;
        const char16_t* stored;  // the zip afterwards (null: as given)
    };
    // A zip is five digits, or nine with at most one hyphen or space after the fifth: "12345-6789"
    // and "1234567890" pass, "1234-56789" has its separator one place early and "123456" stops
    // between the two lengths. A postcode may leave out its space, but two spaces or a hyphen fail
    // it. An empty code fails under either rule.
    const Case cases[] = {
        {u"United States", u"12345", 0, nullptr},
        {u"United States", u"12345-6789", 0, nullptr},
        {u"United States", u"12345 6789", 0, nullptr},
        {u"United States", u"1234567890", 0, nullptr},
        {u"United States", u"1234-56789", VXLX_IDS_INVALID_ZIP, nullptr},
        {u"United States", u"123456", VXLX_IDS_INVALID_ZIP, nullptr},
        {u"United States", u"12345--789", VXLX_IDS_INVALID_ZIP, nullptr},
        {u"United States", u"1234a", VXLX_IDS_INVALID_ZIP, nullptr},
        {u"USA", u"", VXLX_IDS_INVALID_ZIP, nullptr},
        {u"United States Minor Outlying Islands", u"96898", 0, nullptr},
        {u"Canada", u"K1A 0B1 and more", 0, nullptr},
        {u"United Kingdom", u"sw1a 1aa", 0, u"SW1A 1AA"},
        {u"United Kingdom", u"M1 1AA", 0, nullptr},
        {u"United Kingdom", u"CR2 6XH", 0, nullptr},
        {u"United Kingdom", u"DN55 1AB", 0, nullptr},
        {u"United Kingdom", u"EC1A1BB", 0, nullptr},
        {u"Wales", u"AB8 8CD", 0, nullptr},
        {u"United Kingdom", u"SW1A-1AA", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"United Kingdom", u"SW1A  1AA", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"United Kingdom", u"1W1A 1AA", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"United Kingdom", u"SW1 1A", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"Scotland", u"W1", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"Ireland", u"", VXLX_IDS_INVALID_POSTCODE, nullptr},
        {u"United Kingdom", u"S 1AA", VXLX_IDS_INVALID_POSTCODE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.country) + u" " + c.zip));
        std::u16string zip = c.zip;
        // A check returns 0 both for a good code and for a country it does not cover, so the
        // postcode check runs whenever the zip check finds nothing wrong.
        const UINT message = VXLX_check_zip(c.country, zip) ? VXLX_check_zip(c.country, zip)
                                                            : VXLX_check_postcode(c.country, zip);
        EXPECT_EQ(message, c.message);
        // The postcode check writes its upper-case form back into `zip`, so "sw1a 1aa" comes out
        // as "SW1A 1AA" for the caller to show and store.
        if (c.stored) {
            EXPECT_EQ(zip, c.stored);
        }
    }
}

// Each test drives the wizard through the inherited helpers. The request worker is stopped by
// default, so a request stays in the channel until the test takes and answers it, and no step
// depends on a network.
class OnlinePages : public ::testing::Test, public online_test::OnlineWizard {
protected:
    // The locale decides the order of the date fields, so it is fixed before a test calls start.
    // In this one, field 0 is the month, field 1 the day and field 2 the year.
    void SetUp() override { ::setenv("LANG", "en_US.UTF-8", 1); }
    void TearDown() override {
        // `run_` holds a value only while a wizard is open. Cancelling here ends the UI thread
        // before LANG is taken away, and as cancel empties `run_`, the base's destructor does not
        // cancel a second time.
        if (run_) cancel();
        ::unsetenv("LANG");
    }

    std::u16string string_of(UINT id) { return VXLX_console_string(id); }
};

// Next stays off until a choice is made, and the sign-in fields follow the existing account
// choice. The second half starts a fresh wizard to show that Next does nothing without a choice,
// even when its command arrives directly.
TEST_F(OnlinePages, TheChoicesSetTheButtonsAndTheSignInFields) {
    start();
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_START);
    EXPECT_EQ(buttons(), 0);
    EXPECT_FALSE(visible(VXLX_IDC_LOCAL_ONLY));
    for (int id : {VXLX_IDC_NEW_ACCOUNT, VXLX_IDC_EXISTING_ACCOUNT})
        EXPECT_TRUE(enabled(id)) << id;
    for (int id : {VXLX_IDC_LOGIN_EMAIL, VXLX_IDC_LOGIN_PASSWORD, VXLX_IDC_LOGIN_EMAIL_LABEL})
        EXPECT_FALSE(enabled(id)) << id;

    choose(VXLX_IDC_NEW_ACCOUNT);
    // The value 2 means Next without Back.
    EXPECT_EQ(buttons(), 2);
    EXPECT_FALSE(enabled(VXLX_IDC_LOGIN_EMAIL));
    choose(VXLX_IDC_EXISTING_ACCOUNT);
    EXPECT_EQ(buttons(), 2);
    for (int id : {VXLX_IDC_LOGIN_EMAIL, VXLX_IDC_LOGIN_PASSWORD, VXLX_IDC_LOGIN_EMAIL_LABEL})
        EXPECT_TRUE(enabled(id)) << id;

    // No choice: Next stays.
    cancel();
    start();
    driver_.send(sheet_, WM_COMMAND, ID_WIZNEXT, 0);  // as if Next were pressed
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_START);
    EXPECT_TRUE(nothing_queued());
}

// The local-only choice either ends the wizard or leads on, depending on the mode: without
// mode_local_only_leads_on Finish is offered in place of Next, with it Next is enabled.
TEST_F(OnlinePages, TheLocalOnlyChoiceShowsInTheLocalThenOnlineMode) {
    struct Case {
        DWORD mode;
        int buttons;
    };
    for (const Case c : {Case{S::mode_local_then_online | S::mode_online, 0},
                         Case{S::mode_local_then_online | S::mode_local_only_leads_on, 2}}) {
        SCOPED_TRACE(c.mode);
        start(c.mode);
        // The local pages come first in that mode: the device page skips
        // itself only when no local mode is set, so go to the start page.
        driver_.send(sheet_, PSM_SETCURSEL, 5, 0);
        // The index sent above counts the sheet's pages from 0, so adding or moving a page changes
        // what it selects. Stopping here keeps the checks below from running against the wrong
        // page.
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_START);
        EXPECT_TRUE(visible(VXLX_IDC_LOCAL_ONLY));
        choose(VXLX_IDC_LOCAL_ONLY);
        // Masked to the Next bit, because the state of Back is not part of this case.
        EXPECT_EQ(buttons() & 2, c.buttons);
        if (c.buttons == 0) {
            EXPECT_TRUE(driver_.wizard_buttons(sheet_).finish.enabled);
        }
        cancel();
    }
}

TEST_F(OnlinePages, TheLoginNeedsBothFieldsAndAcceptsANewTry) {
    start();
    choose(VXLX_IDC_EXISTING_ACCOUNT);
    // The limits hold: 100 characters of 101 typed.
    driver_.type(item(VXLX_IDC_LOGIN_EMAIL), std::u16string(101, u'e'));
    driver_.type(item(VXLX_IDC_LOGIN_PASSWORD), std::u16string(101, u'p'));
    EXPECT_EQ(text(VXLX_IDC_LOGIN_EMAIL).size(), 100u);
    EXPECT_EQ(text(VXLX_IDC_LOGIN_PASSWORD).size(), 100u);

    // The e-mail field still holds its 100 characters, so one empty field is enough to bring up
    // the box.
    driver_.set_text(item(VXLX_IDC_LOGIN_PASSWORD), u"");
    // The answer to a box is set up before the step that shows it, as the box comes up while that
    // step is still being handled.
    expect_box(u"Please enter email address and password");
    driver_.next(sheet_);
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    EXPECT_TRUE(nothing_queued());
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_START);

    driver_.set_text(item(VXLX_IDC_LOGIN_EMAIL), u"ann@example.com");
    driver_.set_text(item(VXLX_IDC_LOGIN_PASSWORD), u"Secret 1");
    driver_.next(sheet_);
    // While the login is pending both buttons and the fields are off, so a second login cannot be
    // started from the page.
    EXPECT_EQ(buttons(), 0);
    EXPECT_FALSE(enabled(VXLX_IDC_EXISTING_ACCOUNT));
    EXPECT_FALSE(enabled(VXLX_IDC_LOGIN_EMAIL));
    // Taking the request removes it from the channel and gives the test ownership. The same object
    // is later handed back with the reply loaded into it, which is how the reply finds its way to
    // the window that sent the request.
    CIronholdMessagePtr login = take_request(S::request_login);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(online_test::text_at(*login, u"IronholdSubscription/Document/Body/Login/Email"),
              u"ann@example.com");
    EXPECT_EQ(online_test::text_at(*login, u"IronholdSubscription/Document/Body/Login/Password"),
              u"Secret 1");
    EXPECT_EQ(session().mode, S::mode_online);

    // Not recognised: string 52 and the service's text as it came, never
    // read as a format.
    const std::u16string service_text = u"Check %n%s%08x";
    driver_.expect_box(
        [&](const ui::test::BoxRequest& box) {
            // The format characters in the service's text must come through unchanged. Had the
            // text been used as a format, "%s" and "%08x" would have been replaced or would have
            // read arguments that are not there.
            return box.text == string_of(VXLX_IDS_LOGIN_NOT_RECOGNISED) + service_text;
        },
        IDOK);
    answer(std::move(login), reply(S::request_login, 422, service_text));
    EXPECT_TRUE(last_box().first.starts_with(u"User name or Password not recognised.\n"));
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    EXPECT_EQ(buttons(), 2);
    EXPECT_TRUE(enabled(VXLX_IDC_LOGIN_EMAIL));

    // A new try: login (427, not activated), questions, the account's
    // details; the details page shows them read-only.
    driver_.next(sheet_);
    answer(S::request_login, S::reply_not_activated);
    // A login answered as not activated still counts as signed in: the session notes it and the
    // questions are requested next, with no box.
    EXPECT_EQ(session().account_activated, 0u);
    answer(S::request_memorable_and_rates, 0, {},
           u"<Memorables><Memorable>Pet?</Memorable><Memorable>School?</Memorable></Memorables>");
    EXPECT_EQ(session().memorable_questions.size(), 2u);
    answer(S::request_user_info, 0, {}, online_test::service_user);
    ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
    EXPECT_EQ(session().new_account, 0u);
    EXPECT_EQ(buttons(), 3);
    EXPECT_EQ(text(VXLX_IDC_DETAILS_INTRO), kRegisteredDetails);
    EXPECT_FALSE(visible(VXLX_IDC_CONFIRM_EMAIL));
    EXPECT_FALSE(visible(VXLX_IDC_CONFIRM_EMAIL_LABEL));
    // The service's date 1975-11-03 is split into month, day and year for this locale, and the
    // leading zero is dropped: "11", "3", "1975".
    const std::pair<int, const char16_t*> shown[] = {
        {VXLX_IDC_EMAIL, u"bob@example.com"}, {VXLX_IDC_FULL_NAME, u"Bob Example"},
        {VXLX_IDC_ZIP, u"LS1 4AP"},           {VXLX_IDC_COUNTRY, u"United Kingdom"},
        {VXLX_IDC_DOB_FIELDS[0], u"11"},      {VXLX_IDC_DOB_FIELDS[1], u"3"},
        {VXLX_IDC_DOB_FIELDS[2], u"1975"}};
    for (const auto& [id, value] : shown) {
        EXPECT_EQ(text(id), value) << id;
        EXPECT_FALSE(enabled(id)) << id;
    }
    // Read-only details are not checked again and ask the service nothing;
    // the password page passes an existing account by.
    driver_.next(sheet_);
    EXPECT_TRUE(nothing_queued());
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_ACTIVATE);
}

TEST_F(OnlinePages, FailedExchangesShowTheServiceTextOrTheCode) {
    // Long enough to show that the service's text is not cut on its way to the box, which is
    // matched by its exact text.
    const std::u16string long_text(5000, u'x');
    struct Case {
        const char* name;
        DWORD failing;  // the request answered `code`; those before it 0
        DWORD code;
        std::u16string message;
        std::u16string shown;
    };
    // Without a service text the box shows the code as eight hexadecimal digits: 500 is 0x1f4,
    // shown as 000001f4. A service text replaces the whole line, as in the last case.
    const Case cases[] = {
        {"login without text", S::request_login, 500, {}, u"Failed to log in to server: 000001f4"},
        {"login with a long text", S::request_login, 500, long_text, long_text},
        {"a reply without code", S::request_login, S::error_malformed_reply, {},
         u"Failed to log in to server: b0000008"},
        {"questions", S::request_memorable_and_rates, 7, {}, u"Failed to log in to server: 00000007"},
        {"details", S::request_user_info, 9, u"No such user", u"No such user"},
    };
    start();
    // All cases share one wizard, so each also proves that the failure before it left the page
    // ready for another sign-in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        // The three requests follow one another, each queued only after the one before it
        // succeeded. Those ahead of the failing one are answered 0, and the loop stops at the
        // failure because nothing further is sent.
        for (DWORD type : {S::request_login, S::request_memorable_and_rates, S::request_user_info}) {
            if (type == c.failing) {
                expect_box(c.shown);
                // This document is well-formed XML but carries no code, so the code in the box is
                // the session's own and not one the service sent.
                if (c.code == S::error_malformed_reply) {
                    answer(take_request(type), u"<Other/>");
                } else {
                    answer(type, c.code, c.message);
                }
                break;
            }
            answer(type, 0, {}, type == S::request_user_info ? online_test::service_user : u"");
        }
        EXPECT_EQ(last_box().first, c.shown);
        EXPECT_EQ(last_box().second, MB_ICONERROR);
        EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_START);
        EXPECT_EQ(buttons(), 2);
        EXPECT_TRUE(enabled(VXLX_IDC_LOGIN_EMAIL));
    }
}

TEST_F(OnlinePages, ATimedOutLoginDropsItsLateReply) {
    start();
    sign_in();
    // Kept by the test instead of answered, so it can come back as the late reply after the
    // time-out.
    CIronholdMessagePtr first = take_request(S::request_login);
    // A notice without the reply awaited leaves the page waiting.
    driver_.post(page(), WM_IRONHOLD_REPLY);
    EXPECT_EQ(buttons(), 0);
    EXPECT_EQ(box_count(), 0u);

    expect_box(kTimedOut);
    // The timer runs on the driver's clock, so the full reply time passes at once and without a
    // real wait.
    driver_.advance(S::reply_timeout_ms);
    EXPECT_EQ(last_box(), std::make_pair(std::u16string(kTimedOut), UINT(MB_ICONERROR)));
    EXPECT_EQ(buttons(), 2);
    EXPECT_TRUE(enabled(VXLX_IDC_EXISTING_ACCOUNT));

    // The late reply (success) comes while the page waits for nothing, and
    // again once the retry waits: neither acts; the retry's reply does.
    answer(std::move(first), reply(S::request_login, 0));
    // The one box counted is the time-out's: the late success added none.
    EXPECT_EQ(box_count(), 1u);
    driver_.next(sheet_);
    CIronholdMessagePtr retry = take_request(S::request_login);
    driver_.post(page(), WM_IRONHOLD_REPLY);
    EXPECT_EQ(buttons(), 0);
    // A login taken as successful would have queued the request for the questions, so an empty
    // channel shows that the late reply was not taken for the retry's.
    EXPECT_TRUE(nothing_queued());
    // The retry is answered 422, unlike the late reply's 0, so this box can only come from the
    // retry's own reply. With no service text, the string stands alone.
    expect_box(string_of(VXLX_IDS_LOGIN_NOT_RECOGNISED));
    answer(std::move(retry), reply(S::request_login, 422));
    EXPECT_EQ(buttons(), 2);
    EXPECT_TRUE(nothing_queued());
}

TEST_F(OnlinePages, NewAccountDetailsAreCheckedThenConfirmedAsNew) {
    start();
    new_account_details();
    EXPECT_EQ(buttons(), 3);
    EXPECT_TRUE(visible(VXLX_IDC_CONFIRM_EMAIL));
    EXPECT_TRUE(enabled(VXLX_IDC_EMAIL));
    // The helper that fills the page leaves the country alone, so this is the page's own
    // preselection, and the session already has it before Next is pressed.
    EXPECT_EQ(text(VXLX_IDC_COUNTRY), u"United States");
    EXPECT_EQ(session().details[S::country], u"United States");
    // Fixes the length of the country list, so a country added or removed needs this number
    // changed too.
    EXPECT_EQ(driver_.send(item(VXLX_IDC_COUNTRY), CB_GETCOUNT), 236);
    EXPECT_EQ(text(VXLX_IDC_DOB_LABEL), u"* DOB mm/dd/yyyy");

    // An account with that e-mail exists.
    driver_.next(sheet_);
    EXPECT_EQ(buttons(), 0);
    EXPECT_EQ(text(VXLX_IDC_DETAILS_STATUS), string_of(VXLX_IDS_CHECKING_ACCOUNT));
    CIronholdMessagePtr exists = take_request(S::request_user_exists);
    ASSERT_NE(exists, nullptr);
    EXPECT_EQ(online_test::text_at(*exists, u"IronholdSubscription/Document/Body/User/Email"),
              u"ann@example.com");
    // Next stores the details before the reply comes: the fields 5, 17 and 1980 become the
    // year-first form with a padded month.
    EXPECT_EQ(session().details[S::date_of_birth], u"1980-05-17");
    EXPECT_EQ(session().details[S::zip], u"62701");
    expect_box(u"Account ann@example.com already exists. \n\nGo back to previous page and sign in "
               u"or enter a different email address.");
    // Code 0 means that the account was found, which is a failure for someone creating one; the
    // reply for no such account is what lets the page go on.
    answer(std::move(exists), reply(S::request_user_exists, 0));
    EXPECT_EQ(last_box().second, MB_ICONERROR);
    EXPECT_EQ(buttons(), 3);
    EXPECT_EQ(text(VXLX_IDC_DETAILS_STATUS), u"");

    // Another e-mail: no account yet, then the memorable questions.
    driver_.set_text(item(VXLX_IDC_EMAIL), u"ann2@example.com");
    driver_.set_text(item(VXLX_IDC_CONFIRM_EMAIL), u"ann2@example.com");
    driver_.next(sheet_);
    // Planted between the request and its reply to prove that questions left from an earlier
    // exchange are cleared when the new ones are requested, not merely overwritten when they
    // arrive.
    session().memorable_questions = {u"stale"};
    answer(S::request_user_exists, S::reply_no_such_account);
    EXPECT_EQ(text(VXLX_IDC_DETAILS_STATUS), string_of(VXLX_IDS_REQUESTING_QUESTIONS));
    EXPECT_TRUE(session().memorable_questions.empty());
    answer(S::request_memorable_and_rates, 0, {},
           u"<Memorables><Memorable>Pet?</Memorable><Memorable>Town?</Memorable></Memorables>");
    EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REM_PWD_INFO);
    EXPECT_EQ(session().memorable_questions,
              (std::vector<std::u16string>{u"Pet?", u"Town?"}));
}

// After each failure the page must clear its status line, give both buttons back and keep what was
// typed: the cases and the time-out after them press Next again without filling in anything.
TEST_F(OnlinePages, DetailsExchangeFailuresAndTheTimeOut) {
    struct Case {
        const char* name;
        DWORD failing;
        DWORD code;
        const char16_t* shown;
        UINT icon;
    };
    // The two failures differ in their box: a failed user check has the error icon, failed
    // questions have none, so 0 is expected there.
    const Case cases[] = {
        {"user check", S::request_user_exists, 500, u"Failed to validate user: 000001f4",
         MB_ICONERROR},
        {"questions", S::request_memorable_and_rates, 7,
         u"Failed to return memorable qustions: 00000007", 0},
    };
    start();
    new_account_details();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.next(sheet_);
        // The questions are requested only once the service has said that there is no such
        // account, so that reply has to come first.
        if (c.failing == S::request_memorable_and_rates)
            answer(S::request_user_exists, S::reply_no_such_account);
        expect_box(c.shown);
        answer(c.failing, c.code);
        EXPECT_EQ(last_box().second, c.icon);
        EXPECT_EQ(text(VXLX_IDC_DETAILS_STATUS), u"");
        EXPECT_EQ(buttons(), 3);
        EXPECT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
    }
    driver_.next(sheet_);
    // Taken but not answered, which leaves the page waiting until the clock is moved on.
    EXPECT_NE(take_request(S::request_user_exists), nullptr);
    expect_box(kTimedOut);
    driver_.advance(S::reply_timeout_ms);
    EXPECT_EQ(last_box().second, UINT(MB_ICONERROR));
    EXPECT_EQ(buttons(), 3);
}

// Some cases break two rules at once to fix the order of the checks: the date comes before empty
// fields, empty fields before the e-mail confirmation, and the country before the zip. A failed
// check shows one box and sends nothing.
TEST_F(OnlinePages, DetailsFailuresShowTheirMessageInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char16_t*>> changes;
        UINT message;
        std::u16string zip_after;  // empty: not checked
    };
    // England passes as a country for the postcode check itself, but the page refuses it when
    // typed. The last case is the one that passes; its request is never answered, so the page is
    // still waiting when the loop ends, and a case added after it would start from a waiting page.
    const Case cases[] = {
        {"born 29 February 2000, today 28 February 2016",
         {{VXLX_IDC_DOB_FIELDS[0], u"2"}, {VXLX_IDC_DOB_FIELDS[1], u"29"},
          {VXLX_IDC_DOB_FIELDS[2], u"2000"}, {VXLX_IDC_FULL_NAME, u""}},
         VXLX_IDS_UNDER_16, {}},
        {"a year typed out of range", {{VXLX_IDC_DOB_FIELDS[2], u"3000"}}, VXLX_IDS_INVALID_YEAR, {}},
        {"a month typed out of range", {{VXLX_IDC_DOB_FIELDS[0], u"13"}}, VXLX_IDS_INVALID_MONTH, {}},
        {"an empty phone", {{VXLX_IDC_PHONE, u""}}, VXLX_IDS_FILL_ALL_FIELDS, {}},
        {"an empty name", {{VXLX_IDC_FULL_NAME, u""}, {VXLX_IDC_CONFIRM_EMAIL, u"x"}},
         VXLX_IDS_FILL_ALL_FIELDS, {}},
        {"confirmation differs", {{VXLX_IDC_CONFIRM_EMAIL, u"Ann@example.com"}},
         VXLX_IDS_EMAIL_MISMATCH, {}},
        {"England typed", {{VXLX_IDC_COUNTRY, u"England"}, {VXLX_IDC_ZIP, u"bad"}},
         VXLX_IDS_INVALID_COUNTRY, {}},
        {"a zip with letters", {{VXLX_IDC_ZIP, u"1234a"}}, VXLX_IDS_INVALID_ZIP, {}},
        {"a zip with two separators", {{VXLX_IDC_ZIP, u"12345--789"}}, VXLX_IDS_INVALID_ZIP, {}},
        {"a postcode of 9 characters",
         {{VXLX_IDC_COUNTRY, u"United Kingdom"}, {VXLX_IDC_ZIP, u"sw1a 1aab"}},
         VXLX_IDS_INVALID_POSTCODE, u"SW1A 1AAB"},
        {"a postcode starting with a digit",
         {{VXLX_IDC_COUNTRY, u"United Kingdom"}, {VXLX_IDC_ZIP, u"1W1A 1AA"}},
         VXLX_IDS_INVALID_POSTCODE, {}},
        {"a good postcode", {{VXLX_IDC_COUNTRY, u"United Kingdom"}, {VXLX_IDC_ZIP, u"sw1a 1aa"}},
         0, u"SW1A 1AA"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case is on the start page already; later ones go back to it from the details
        // page that refused them.
        if (page_id() != VXLX_IDD_WIZ_REMOTE_START) driver_.back(sheet_);
        new_account_details();
        // Refilling the page does not touch the country, so one typed by an earlier case would
        // otherwise carry over into this one.
        driver_.set_text(item(VXLX_IDC_COUNTRY), u"United States");
        for (const auto& [id, text] : c.changes) driver_.set_text(item(id), text);
        if (c.message) expect_box(string_of(c.message));
        driver_.next(sheet_);
        if (c.message) {
            EXPECT_EQ(last_box().first, string_of(c.message));
            EXPECT_EQ(last_box().second, MB_ICONERROR);
            EXPECT_TRUE(nothing_queued());
            EXPECT_EQ(buttons(), 3);
        } else {
            EXPECT_NE(take_request(S::request_user_exists), nullptr);
            EXPECT_EQ(session().details[S::country], u"United Kingdom");
            EXPECT_EQ(session().details[S::zip], u"SW1A 1AA");
        }
        // The upper-case form is put back in the field even when the postcode is refused: "sw1a
        // 1aab" is shown as "SW1A 1AAB" behind the error.
        if (!c.zip_after.empty()) {
            EXPECT_EQ(text(VXLX_IDC_ZIP), c.zip_after);
        }
    }
}

TEST_F(OnlinePages, TheDateOfBirthFollowsTheLocalesDateOrder) {
    struct Case {
        const char* lang;
        const char16_t* label;
        const char16_t* fields[3];
        int spin_low[3];
    };
    // The defaults and lower limits are the same for the American and British orders, so the label
    // alone tells those two apart here; the sign-in at the end of the test shows that day and
    // month really change places. The year's lower limit, 1896, is the oldest year the date check
    // accepts in 2016.
    const Case cases[] = {
        {"en_US.UTF-8", u"* DOB mm/dd/yyyy", {u"1", u"1", u"1956"}, {1, 1, 1896}},
        {"en_GB.UTF-8", u"* DOB dd/mm/yyyy", {u"1", u"1", u"1956"}, {1, 1, 1896}},
        {"ja_JP.UTF-8", u"* DOB yyyy/mm/dd", {u"1956", u"1", u"1"}, {1896, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ::setenv("LANG", c.lang, 1);
        start();
        choose(VXLX_IDC_NEW_ACCOUNT);
        driver_.next(sheet_);
        EXPECT_EQ(text(VXLX_IDC_DOB_LABEL), c.label);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[i]), c.fields[i]) << i;
            int low = 0, high = 0;
            // The control writes its range through the two pointers, so both variables must
            // outlive this synchronous call.
            driver_.send(item(VXLX_IDC_DOB_SPINS[i]), UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
            EXPECT_EQ(low, c.spin_low[i]) << i;
        }
        cancel();
    }
    // Day, month, year read back in that order.
    ::setenv("LANG", "en_GB.UTF-8", 1);
    start();
    // The third of November tells the orders apart: day first gives "3" then "11", where month
    // first would give "11" then "3".
    sign_in_to_details(u"1975-11-03");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[0]), u"3");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[1]), u"11");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[2]), u"1975");
}

// The text has the ten characters of a date but no digits. Each field ends at its lower limit,
// month 1, day 1 and year 1896, and not at the 1956 that a new account starts with.
TEST_F(OnlinePages, AServiceDateOfBirthOfNonDigitsLeavesTheFieldsInRange) {
    start();
    sign_in_to_details(u"abcdefghij");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[0]), u"1");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[1]), u"1");
    EXPECT_EQ(text(VXLX_IDC_DOB_FIELDS[2]), u"1896");
}

// The flow of a new account over the local test server: the worker sends
// the requests, the server answers them in turn.
class OnlinePagesOverServer : public HttpsFixture {
protected:
    // Writes each character's low byte as two digits, high half first, so '<' (0x3C) becomes "3c".
    // The high byte is dropped, which loses nothing as long as the replies are plain ASCII.
    static std::string hex(const std::u16string& text) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (char16_t c : text) {
            out += digits[(c >> 4) & 0xF];
            out += digits[c & 0xF];
        }
        return out;
    }
};

// Unlike the tests above, this one lets the request worker run, so requests and replies travel
// over a real TLS connection and the test only watches the page.
TEST_F(OnlinePagesOverServer, ANewAccountReachesThePasswordPage) {
    // The two replies are given in the order the page asks for them. In hexadecimal their text
    // cannot contain the comma that separates them.
    std::unique_ptr<TlsTestServer> server = serve_tls(
        "server",
        "seq:" + hex(reply(S::request_user_exists, S::reply_no_such_account)) + "," +
            hex(reply(S::request_memorable_and_rates, 0, {},
                      u"<Memorables><Memorable>Pet?</Memorable><Memorable>Town?</Memorable>"
                      u"</Memorables>")));
    // The port is known only once the server has started, so this has to follow it.
    configure({connect_entry(TestCertificates::test_name, 443, server->port())});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string name = u"vault.test";
    // The size is in bytes and includes the terminating null: ten characters and the null make 11
    // * 2 = 22. The value is written before the wizard starts.
    RegSetValueExW(key, u"RecoveryXmlServer", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(name.c_str()),
                   DWORD((name.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);

    ::setenv("LANG", "en_US.UTF-8", 1);
    {
        // The fixture already provides the machine, so the wizard is told not to set up a second
        // one. Leaving this block cancels the wizard and ends its thread before the server's
        // records are read.
        online_test::OnlineWizard wizard(false);
        wizard.start(S::mode_online, true);
        wizard.new_account_details();
        wizard.driver_.next(wizard.sheet_);
        // The real clock is used here, because the replies depend on another process and the
        // driver's clock does not move by itself.
        const auto until = std::chrono::steady_clock::now() + UiDriver::bound;
        // Reaching the limit is not a failure in itself; the page check after the loop reports it,
        // so a stuck exchange ends the test and does not hang it.
        while (wizard.page_id() != VXLX_IDD_WIZ_REM_PWD_INFO &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            wizard.driver_.wait_all_idle();
        }
        EXPECT_EQ(wizard.page_id(), VXLX_IDD_WIZ_REM_PWD_INFO);
        EXPECT_EQ(wizard.box_count(), 0u);
        EXPECT_EQ(wizard.session().memorable_questions.size(), 2u);
    }
    ::unsetenv("LANG");
    const std::vector<RecordedRequest> requests = server->requests();
    // Stops the test here when the count is wrong, since the next lines index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("RequestUserExists"), std::string::npos);
    EXPECT_NE(requests[1].body.find("RequestMemorableAndRates"), std::string::npos);
    // Read before the reset, which destroys the object that knows it.
    const pid_t pid = server->pid();
    server.reset();
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has ended
    // but has not been waited for still counts as existing, so this also shows that the server was
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0);  // the server process is gone
}

}  // namespace
