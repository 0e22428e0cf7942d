// The logon method dialog as a user meets it: the methods the token manager
// lists, the logon that starts by itself when the choice is clear, failed
// and cancelled logons that leave the dialog open, and what each export
// answers for each way out.

#include <gtest/gtest.h>

#include "logon_fakes.h"
#include "ui/message_box.h"
#include "vxui/logon.h"

namespace {

using namespace logon_test;

// These repeat ids that logon_dialog.cpp keeps in its unnamed namespace, so a change there has to
// be made here too.
constexpr WORD logon_dialog = 900;
constexpr int methods_list = 8000, recover_button = 8001, single_sign_on = 8002;
constexpr int edit_connections = 8004;

const std::u16string first_name = u"Fake multi-factor token";
const std::u16string second_name = u"Other type fake token";

TEST(LogonDialog, LogsOnByItselfOnlyWhenTheChoiceIsClear) {
    struct Case {
        const char* name;
        bool two_methods;
        DWORD preferred;
        int selected;
        bool by_itself;
    };
    // The third case prefers a type that the fake modules do not list: row 0 is then selected only
    // as a fallback, and the timer must not start. The first case has no preference but a single
    // row, which is enough to start it.
    const Case cases[] = {
        {"one method", false, 0, 0, true},
        {"the preferred method listed", true, second_method, 1, true},
        {"the preferred method absent", true, 0x01008005, 0, false},
        {"no preferred method", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenModules modules(c.two_methods);
        FakeLogonUser user(modules.manager);
        FakeTarget target;
        UiDriver driver;
        // The export returns only when the dialog closes, so it runs beside the test, which goes
        // on driving the window. The lambda refers to the locals above, so they must last until
        // the result is in.
        auto logon = driver.start(
            [&] { return VXUI_logon_client(&user, &target, c.preferred, 0, nullptr); });
        const HWND dialog = driver.wait_for_window(logon_dialog);
        const HWND list = driver.control(dialog, methods_list);
        const std::vector<ListRow> rows = list_rows(driver, list, 1);
        ASSERT_EQ(rows.size(), c.two_methods ? 2u : 1u);
        EXPECT_EQ(rows[0].columns[0], first_name);
        EXPECT_EQ(rows[0].data, LPARAM{first_method});
        EXPECT_EQ(rows[0].image, 0);  // the fakes have no icon
        if (c.two_methods) {
            EXPECT_EQ(rows[1].columns[0], second_name);
            EXPECT_EQ(rows[1].data, LPARAM{second_method});
        }
        EXPECT_EQ(driver.selected(list), c.selected);

        // Stops 1 ms short of the dialog's 100 ms delay, where nothing may have been called, then
        // steps onto it.
        driver.advance(99);
        EXPECT_TRUE(user.log.calls().empty());
        driver.advance(1);
        if (!c.by_itself) {
            // Ten more delays without a call show that no timer was started; the logon then needs
            // OK.
            driver.advance(1000);
            EXPECT_TRUE(user.log.calls().empty());
            ASSERT_TRUE(IsWindow(dialog));
            driver.click(driver.control(dialog, IDOK));
        }
        EXPECT_EQ(logon.result(), 1);
        const DWORD method = static_cast<DWORD>(rows[c.selected].data);
        // Both ways end in the same two calls, with the method chosen before the logon.
        EXPECT_EQ(user.log.calls(), (std::vector<std::string>{"select " + hex(method), "logon 0"}));
        EXPECT_EQ(user.last_target, &target);
    }
}

// Types the modules serve, one no module serves (its token cannot be made),
// then a failure that ends the list.
class UnevenTokenManager : public VXLX_token_manager {
public:
    using VXLX_token_manager::VXLX_token_manager;
    DWORD get_token_module_type(DWORD index) override {
        const DWORD types[] = {first_method, 0x0100BAD0, second_method};
        // Indexes 0 to 2 get a type and index 3 throws. As 0 is not returned, the dialog can end
        // its list only by treating the failure as the end.
        if (index < std::size(types)) return types[index];
        VXLX_throw(0xE0010099);
    }
};

TEST(LogonDialog, MethodsWhoseTokenCannotBeMadeAreLeftOut) {
    TokenModules modules;
    // A second manager on the same host, so it finds the same modules, and any error shown would
    // reach the host checked below.
    UnevenTokenManager manager(&modules.host());
    manager.load_token_modules();
    FakeLogonUser user(manager);
    UiDriver driver;
    auto logon = driver.start([&] { return VXUI_logon_client(&user, nullptr, 0, 0, nullptr); });
    const HWND dialog = driver.wait_for_window(logon_dialog);
    const std::vector<ListRow> rows = list_rows(driver, driver.control(dialog, methods_list), 1);
    // Three types were offered and two rows remain: the middle one was dropped without ending the
    // list.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].columns[0], first_name);
    EXPECT_EQ(rows[1].columns[0], second_name);
    // Neither the token that could not be made nor the failure at the end of the list is reported
    // to the user.
    EXPECT_TRUE(modules.host().displayed_errors().empty());
    driver.click(driver.control(dialog, IDCANCEL));
    EXPECT_EQ(logon.result(), 2);
    EXPECT_TRUE(user.log.calls().empty());
}

TEST(LogonDialog, AFailedLogonIsShownOnceAndTheDialogStaysForAnotherTry) {
    struct Case {
        const char* name;
        bool by_itself;  // one method: the timer logs on
        DWORD code;
        bool shown;
    };
    const Case cases[] = {
        {"an error after OK", false, 0xE0010050, true},
        {"an error of the logon by itself", true, 0xE0010050, true},
        {"a cancel after OK", false, 0xE0000000, false},
        {"a cancel of the logon by itself", true, 0xE0000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One method makes the timer log on; two without a preference leave it to the OK button.
        TokenModules modules(!c.by_itself);
        FakeLogonUser user(modules.manager);
        // Only the first logon throws, so the second try below can succeed.
        user.log.fail("logon", c.code, 1);
        UiDriver driver;
        auto logon = driver.start([&] { return VXUI_logon_client(&user, nullptr, 0, 0, nullptr); });
        const HWND dialog = driver.wait_for_window(logon_dialog);
        if (c.by_itself) driver.advance(100);
        else driver.click(driver.control(dialog, IDOK));

        // Logon takes 0xE0000000 as the user's own cancel and shows nothing; the other code goes
        // to the host.
        EXPECT_EQ(modules.host().displayed_errors(),
                  c.shown ? std::vector<DWORD>{c.code} : std::vector<DWORD>{});
        EXPECT_EQ(calls_of(user.log, {"logon"}).size(), 1u) << "tried once";
        // A timer still running would fire again within this second and raise the count to 2.
        driver.advance(1000);
        EXPECT_EQ(calls_of(user.log, {"logon"}).size(), 1u) << "the timer is gone";
        ASSERT_TRUE(IsWindow(dialog));

        driver.click(driver.control(dialog, IDOK));
        EXPECT_EQ(logon.result(), 1);
        EXPECT_EQ(calls_of(user.log, {"logon"}).size(), 2u);
        // The successful second try adds no error to those already shown.
        EXPECT_EQ(modules.host().displayed_errors().size(), c.shown ? 1u : 0u);
    }
}

// A logon that asks for a PIN in a box of its own, which pumps the
// dialog's messages while the user takes a while to answer.
class PromptingLogonUser : public FakeLogonUser {
public:
    PromptingLogonUser(VXLX_token_manager& manager, UiDriver& driver)
        : FakeLogonUser(manager), driver_(driver) {}
    void logon(VXUI_logon_target* target, DWORD reserved) override {
        // Recorded before the prompt opens, so a second logon started inside the box would show up
        // in the log as well.
        FakeLogonUser::logon(target, reserved);
        // Well past the 100 ms delay: a timer still pending would be due while the box pumps
        // messages.
        driver_.clock().advance(500);
        MessageBoxW(nullptr, u"Enter the PIN", u"PIN", MB_OKCANCEL);
    }

private:
    UiDriver& driver_;
};

TEST(LogonDialog, robust_OkBeforeTheAutomaticLogonStartsTheOnlyLogon) {
    TokenModules modules(false);  // one method: the timer is started
    UiDriver driver;
    // Declared after the driver, because it keeps a reference to it.
    PromptingLogonUser user(modules.manager, driver);
    auto logon = driver.start([&] { return VXUI_logon_client(&user, nullptr, 0, 0, nullptr); });
    const HWND dialog = driver.wait_for_window(logon_dialog);
    // Announced before the click, since the box opens during the logon that the click starts.
    driver.expect_box(u"Enter the PIN", IDOK);
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(logon.result(), 1);
    // log_on_with_selected kills the timer before it calls Logon; without that, a second logon and
    // a second box would be counted here.
    EXPECT_EQ(calls_of(user.log, {"logon"}).size(), 1u);
    EXPECT_EQ(driver.boxes().size(), 1u);
}

enum class Export { logon, client, database };
enum class Action { ok, tick_and_ok, recover, cancel };

TEST(LogonExports, AnswerForEachWayOutAndEachFlag) {
    struct Case {
        const char* name;
        Export which;
        DWORD flags;
        Action action;
        bool extras_shown;  // Recover and Single Sign On
        INT result;
    };
    // Flag 0x10 ticks Single Sign On at the start, and 0x1C also hides both extras. The tick adds
    // 0x10000 only while its box is shown: 0x10 with OK gives 0x10001, 0x1C with OK gives 1, and
    // Cancel stays 2. The logon and database rows pass no hide flags, yet expect the extras
    // hidden.
    const Case cases[] = {
        {"client: OK", Export::client, 0, Action::ok, true, 1},
        {"client: OK with Single Sign On ticked", Export::client, 0, Action::tick_and_ok, true,
         0x10001},
        {"client: OK, ticked at start", Export::client, 0x10, Action::ok, true, 0x10001},
        {"client: Recover", Export::client, 0, Action::recover, true, 3},
        {"client: Recover, ticked at start", Export::client, 0x10, Action::recover, true, 0x10003},
        {"client: Cancel, ticked at start", Export::client, 0x10, Action::cancel, true, 2},
        {"client: both hidden, ticked at start", Export::client, 0x1C, Action::ok, false, 1},
        {"logon: OK, ticked at start", Export::logon, 0x10, Action::ok, false, 1},
        {"logon: Cancel", Export::logon, 0, Action::cancel, false, 2},
        {"database: OK, ticked at start", Export::database, 0x10, Action::ok, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenModules modules;
        FakeLogonUser user(modules.manager);
        FakeTarget target;
        FakeStore store;
        const DWORD office =
            store.list.put({u"VXFILEDB.DLL", u"Office", local_record(u"C:\\Data"), {}});
        // Starts at 0, which is no stored id, so the check at the end shows that the export wrote
        // it.
        DWORD connection_id = 0;
        UiDriver driver;
        auto logon = driver.start([&] {
            switch (c.which) {
            case Export::logon: return VXUI_logon(&user, &target, 0, c.flags, nullptr);
            case Export::client: return VXUI_logon_client(&user, &target, 0, c.flags, nullptr);
            case Export::database:
                return VXUI_logon_database(&user, &store, 0, office, c.flags, nullptr,
                                           &connection_id);
            }
            return 0;
        });
        const HWND dialog = driver.wait_for_window(logon_dialog);
        EXPECT_EQ(driver.button(dialog, recover_button).shown, c.extras_shown);
        EXPECT_EQ(driver.button(dialog, single_sign_on).shown, c.extras_shown);
        EXPECT_EQ(driver.button(dialog, edit_connections).shown, c.which == Export::database);
        if (c.extras_shown) {
            // Read before any click: the box must show the caller's flag from the start.
            EXPECT_EQ(driver.checked(driver.control(dialog, single_sign_on)), (c.flags & 0x10) != 0);
        }

        switch (c.action) {
        case Action::tick_and_ok:
            driver.check(driver.control(dialog, single_sign_on));
            // Ticking alone does not close the dialog; the OK click of the next case does.
            [[fallthrough]];
        case Action::ok: driver.click(driver.control(dialog, IDOK)); break;
        case Action::recover: driver.click(driver.control(dialog, recover_button)); break;
        case Action::cancel: driver.click(driver.control(dialog, IDCANCEL)); break;
        }
        EXPECT_EQ(logon.result(), c.result);
        if (c.which == Export::database) {
            // The store itself is the logon target; the cast gives the base pointer that the user
            // received.
            EXPECT_EQ(user.last_target, static_cast<VXUI_logon_target*>(&store));
            EXPECT_EQ(connection_id, office);
        } else if (c.action == Action::ok || c.action == Action::tick_and_ok) {
            // Checked only after OK, since Recover and Cancel end the dialog without a logon.
            EXPECT_EQ(user.last_target, &target);
        }
    }
}

}  // namespace
