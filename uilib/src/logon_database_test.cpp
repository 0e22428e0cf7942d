// The database logon: which connections it offers and selects, the logon
// through the chosen connection with the server's clock, and the failures
// that disconnect and keep the dialog open.

#include <gtest/gtest.h>

#include "logon_fakes.h"
#include "ui/message_box.h"
#include "vxui/logon.h"

namespace {

using namespace logon_test;

// The second dialog's button is only looked at in these tests, to see whether the logon shows it.
constexpr WORD logon_dialog = 900;
constexpr int connection_combo = 8003, edit_connections = 8004;

// Two methods (so nothing logs on by itself) and three connections: two
// local, one remote whose property asks for the server's clock.
struct Database {
    Database() {
        office = store.list.put({u"VXFILEDB.DLL", u"Office", local_record(u"C:\\Data"), {}});
        branch = store.list.put({u"VXXFERDB.DLL", u"Branch", local_record(u"D:\\Db"), {}});
        archive = store.list.put({u"db.example", u"Archive", remote_record(5555, true),
                                  {{u"SetLocalTime", u"yes"}}});
        // Branch is neither the first nor the last stored and stands in the middle of the combo,
        // so selecting the default cannot be confused with selecting an end of the list.
        store.list.default_id = branch;
    }

    TokenModules modules;
    // Takes the manager from modules, which therefore has to be declared before it.
    FakeLogonUser user{modules.manager};
    FakeStore store;
    DWORD office = 0, branch = 0, archive = 0;
    // A value that is no connection's id, so a test can tell that the export wrote its result,
    // even a 0.
    DWORD connection_id = 0xFFFFFFFF;
};

// The task keeps a reference to db and writes the chosen id into it, so db has to outlive the
// logon. The id and flags are copied, as this function returns while the dialog is still open.
UiTask<INT> start_logon(UiDriver& driver, Database& db, DWORD current, DWORD flags) {
    return driver.start([&db, current, flags] {
        return VXUI_logon_database(&db.user, &db.store, 0, current, flags, nullptr,
                                   &db.connection_id);
    });
}

TEST(DatabaseLogon, OffersTheStoreConnectionsWithTheCurrentOneSelected) {
    struct Case {
        const char* name;
        DWORD flags;
        bool current_is_archive;  // else 0: the list's default
        std::vector<std::u16string> entries;
        const char16_t* selected;
        bool edit_shown;
    };
    // With flags 0x3 the remote Archive is not offered and the edit button is hidden. Branch is
    // then selected as the first entry, not as the default.
    const Case cases[] = {
        {"current 0: the default", 0, false, {u"Archive", u"Branch", u"Office"}, u"Branch", true},
        {"local only, current not offered", 0x3, true, {u"Branch", u"Office"}, u"Branch", false},
        {"the current remote one", 0, true, {u"Archive", u"Branch", u"Office"}, u"Archive", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        UiDriver driver;
        const DWORD current = c.current_is_archive ? db.archive : 0;
        auto logon = start_logon(driver, db, current, c.flags);
        const HWND dialog = driver.wait_for_window(logon_dialog);
        const HWND combo = driver.control(dialog, connection_combo);
        EXPECT_EQ(combo_entries(driver, combo), c.entries);
        const auto selected = driver.send(combo, CB_GETCURSEL);
        // The combo answers -1 when nothing is selected, which must not be used as an index below.
        ASSERT_GE(selected, 0);
        EXPECT_EQ(combo_entries(driver, combo)[static_cast<std::size_t>(selected)], c.selected);
        EXPECT_EQ(driver.button(dialog, edit_connections).shown, c.edit_shown);
        // The store is asked for its default only when the caller names no connection. In the
        // second case the current one cannot be shown, and still the default is not fetched.
        EXPECT_EQ(calls_of(db.store.list.log, {"default_connection"}),
                  current == 0 ? std::vector<std::string>{"default_connection no record"}
                               : std::vector<std::string>{});

        driver.click(driver.control(dialog, IDCANCEL));
        EXPECT_EQ(logon.result(), 2);
        // Cancel gives back the id the dialog started from. In the second case that is Archive,
        // although Branch was the entry selected.
        EXPECT_EQ(db.connection_id, current == 0 ? db.branch : current) << "returned on Cancel";
        EXPECT_TRUE(calls_of(db.store.list.log, {"connect"}).empty());
    }
}

TEST(DatabaseLogon, LogsOnThroughTheChosenConnectionAndMayTakeTheServerClock) {
    struct Case {
        const char* name;
        const char16_t* set_local_time;  // the archive's property; null: none
        bool server_time_fails;
        bool clock_set;
    };
    // The property is compared without regard to case, as "yes" also sets the clock. A server time
    // that cannot be read must not spoil the logon: the result is still 1, only the clock stays as
    // it was.
    const Case cases[] = {
        {"\"yes\"", u"yes", false, true},
        {"\"No\"", u"No", false, false},
        {"no property", nullptr, false, false},
        {"the server time fails", u"Yes", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        // The remote connection again, with this case's property.
        StoredConnection archive = db.store.list.stored(db.archive);
        // The fixture's Archive already has the property, so it is cleared first; otherwise the
        // case without one would still read "yes".
        archive.properties.clear();
        if (c.set_local_time) archive.properties[u"SetLocalTime"] = c.set_local_time;
        const DWORD archive_id = db.store.list.put(archive);
        if (c.server_time_fails) db.store.list.log.fail("server_time", 0xE0010070);
        UiDriver driver;
        auto logon = start_logon(driver, db, archive_id, 0);
        const HWND dialog = driver.wait_for_window(logon_dialog);
        // Filling the combo has already read the connections. Clearing the log here leaves only
        // the calls that OK causes.
        db.store.list.log.clear();
        driver.click(driver.control(dialog, IDOK));
        EXPECT_EQ(logon.result(), 1);
        EXPECT_EQ(db.connection_id, archive_id);

        // The order is part of the check: the record is read, the connection made, then the
        // property read. No disconnect is expected although it is among the calls looked for,
        // because a successful logon keeps its connection.
        std::vector<std::string> expected = {
            "get " + std::to_string(archive_id) + " 256 512", "connect db.example",
            "get_property " + std::to_string(archive_id) + " SetLocalTime No 80"};
        // Expected in the failing case too, since the call is made before it fails.
        if (c.set_local_time && std::u16string_view(c.set_local_time) != u"No")
            expected.push_back("server_time");
        EXPECT_EQ(calls_of(db.store.list.log, {"get", "connect", "disconnect", "get_property",
                                               "server_time"}),
                  expected);
        // The user's object sees the first method selected and then one logon.
        EXPECT_EQ(db.user.log.calls(),
                  (std::vector<std::string>{"select " + hex(first_method), "logon 0"}));
        std::vector<std::vector<ui::test::Argument>> clock;
        for (const ui::test::RecordedCall& call : driver.calls()) {
            if (call.function == "SetSystemTime") clock.push_back(call.arguments);
        }
        if (c.clock_set) {
            // The values run from the year down to the milliseconds; the day of the week in a
            // SYSTEMTIME is not among them.
            const std::vector<ui::test::Argument> server_time = {
                std::uint64_t{2026}, std::uint64_t{12}, std::uint64_t{14}, std::uint64_t{23},
                std::uint64_t{5},    std::uint64_t{9},  std::uint64_t{250}};
            EXPECT_EQ(clock, std::vector<std::vector<ui::test::Argument>>{server_time});
        } else {
            EXPECT_TRUE(clock.empty());
        }
        // Holds for the failed server time as well: it is passed over without a message.
        EXPECT_TRUE(db.modules.host().displayed_errors().empty());
    }
}

TEST(DatabaseLogon, AnotherEntryChosenIsTheOneConnectedAndReturned) {
    Database db;
    UiDriver driver;
    auto logon = start_logon(driver, db, 0, 0);
    const HWND dialog = driver.wait_for_window(logon_dialog);
    // Current 0 selects Branch at index 1, so moving to index 2 of Archive, Branch, Office makes a
    // real change.
    driver.select(driver.control(dialog, connection_combo), 2);  // Office
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(logon.result(), 1);
    EXPECT_EQ(db.connection_id, db.office);
    EXPECT_EQ(calls_of(db.store.list.log, {"connect"}),
              std::vector<std::string>{"connect VXFILEDB.DLL"});
}

TEST(DatabaseLogon, AFailureDisconnectsAndKeepsTheDialogOpen) {
    struct Case {
        const char* name;
        // Chooses whose log the failure is planted in, the user's or the connection list's.
        bool of_user;  // else of the connection list
        const char* operation;
        DWORD code;
        // True when the attempt gets as far as the user's logon. The property is read after that,
        // so its failures count as connected too.
        bool connected;
        bool shown;
    };
    // Each step fails twice, once with an error and once with 0xE0000000, which stands for a
    // cancel: it ends the attempt in the same way but shows nothing.
    const Case cases[] = {
        {"connect fails", false, "connect", 0xE0010060, false, true},
        {"connect cancelled", false, "connect", 0xE0000000, false, false},
        {"logon fails", true, "logon", 0xE0010061, true, true},
        {"logon cancelled", true, "logon", 0xE0000000, true, false},
        {"property read fails", false, "get_property", 0xE0010062, true, true},
        {"property read cancelled", false, "get_property", 0xE0000000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        (c.of_user ? db.user.log : db.store.list.log).fail(c.operation, c.code, 1);
        UiDriver driver;
        auto logon = start_logon(driver, db, 0, 0);
        const HWND dialog = driver.wait_for_window(logon_dialog);
        driver.click(driver.control(dialog, IDOK));
        ASSERT_TRUE(IsWindow(dialog));
        // Disconnect is expected even when connect itself failed, and the server's time is not
        // asked for after a failure.
        EXPECT_EQ(calls_of(db.store.list.log, {"connect", "disconnect", "server_time"}),
                  (std::vector<std::string>{"connect VXXFERDB.DLL", "disconnect"}));
        EXPECT_EQ(db.modules.host().displayed_errors(),
                  c.shown ? std::vector<DWORD>{c.code} : std::vector<DWORD>{});
        EXPECT_EQ(calls_of(db.user.log, {"logon"}).size(), c.connected ? 1u : 0u);

        driver.click(driver.control(dialog, IDCANCEL));
        EXPECT_EQ(logon.result(), 2);
        // A failed attempt followed by Cancel still returns the connection that was selected at
        // the start.
        EXPECT_EQ(db.connection_id, db.branch);
    }
}

TEST(DatabaseLogon, WithoutASelectedConnectionNothingIsTried) {
    TokenModules modules;
    FakeLogonUser user(modules.manager);
    // An empty store: the combo has no entries and so no selection.
    FakeStore store;
    DWORD connection_id = 0xFFFFFFFF;
    UiDriver driver;
    auto logon = driver.start([&] {
        return VXUI_logon_database(&user, &store, 0, 0, 0, nullptr, &connection_id);
    });
    const HWND dialog = driver.wait_for_window(logon_dialog);
    driver.expect_box(
        [](const ui::test::BoxRequest& box) {
            // The mask 0xF0 keeps the icon bits of the type, so the buttons play no part in the
            // comparison.
            return box.text ==
                       u"No database connection is selected or it is no longer available" &&
                   (box.type & 0xF0) == MB_ICONHAND;
        },
        IDOK);
    driver.click(driver.control(dialog, IDOK));
    EXPECT_EQ(driver.boxes().size(), 1u);
    ASSERT_TRUE(IsWindow(dialog));
    driver.click(driver.control(dialog, IDCANCEL));
    EXPECT_EQ(logon.result(), 2);
    // Cancel overwrites the starting value with 0, the id for no connection.
    EXPECT_EQ(connection_id, 0u);
    // The selection is checked before anything else: not even a method has been selected.
    EXPECT_TRUE(user.log.calls().empty());
    EXPECT_TRUE(calls_of(store.list.log, {"connect"}).empty());
}

TEST(DatabaseLogon, AListWhoseIdsNeverEndIsReadNoFurtherThan4096Entries) {
    TokenModules modules;
    FakeLogonUser user(modules.manager);
    FakeStore store;
    // The list keeps giving ids, so without a limit filling the combo would not end. As each
    // connection is remote, flag 0x1 drops it after it has been read.
    store.list.endless = true;  // remote connections, none offered with 0x1
    store.list.default_id = 7;
    DWORD connection_id = 0;
    UiDriver driver;
    auto logon = driver.start([&] {
        return VXUI_logon_database(&user, &store, 0, 0, 0x1, nullptr, &connection_id);
    });
    const HWND dialog = driver.wait_for_window(logon_dialog);
    EXPECT_EQ(calls_of(store.list.log, {"id_by_index"}).size(), 4096u);
    // Dropped entries count towards the limit as well: 4096 records are read although none is
    // offered.
    EXPECT_EQ(calls_of(store.list.log, {"get"}).size(), 4096u);
    EXPECT_EQ(driver.send(driver.control(dialog, connection_combo), CB_GETCOUNT), 0);
    driver.click(driver.control(dialog, IDCANCEL));
    EXPECT_EQ(logon.result(), 2);
    // The default id is returned on Cancel even though the combo never held it.
    EXPECT_EQ(connection_id, 7u);
}

}  // namespace
