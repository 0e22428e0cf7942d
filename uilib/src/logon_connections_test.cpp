// The database connections dialog and one connection's properties, reached
// from the database logon's Edit Connections: the list as shown, the
// buttons that follow the selection, the fields' checks, and the records
// the list receives for new and edited connections.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logon_fakes.h"
#include "ui/message_box.h"
#include "vxui/logon.h"

namespace {

using namespace logon_test;

// The dialogs nest: 900 opens 902 and 902 opens 903. Tests close them in the reverse order, since
// each waits beneath the one it opened.
constexpr WORD logon_dialog = 900, connections_dialog = 902, properties_dialog = 903;
constexpr int connection_combo = 8003, edit_connections = 8004;
constexpr int connection_list = 8011, add_button = 8012, remove_button = 8013, edit_button = 8014;
constexpr int type_combo = 8015, description_field = 8016, path_field = 8017,
              driver_combo = 8018, server_field = 8019, port_field = 8020,
              authenticate_box = 8022, set_time_box = 1013;

// The database logon with its connections dialog open.
class ConnectionsDialog {
public:
    // The store is filled before the logon starts, so the dialogs find all three connections. The
    // order of the puts matters: the list shows the newest first, so Plain is row 0, Archive row 1
    // and Office row 2.
    ConnectionsDialog() {
        office = store.list.put({u"VXFILEDB.DLL", u"Office", local_record(u"C:\\Data"), {}});
        archive = store.list.put({u"db.example", u"Archive", remote_record(5555, true),
                                  {{u"SetLocalTime", u"yes"}}});
        plain = store.list.put({u"plain.example", u"Plain", remote_record(80, false), {}});
        // The export returns only when its dialog closes, so it runs as a task while the test
        // drives the windows. The lambda holds this, so the object has to stay where it is until
        // the logon has ended.
        logon_ = std::make_unique<UiTask<INT>>(driver.start([this] {
            return VXUI_logon_database(&user, &store, 0, office, 0, nullptr, nullptr);
        }));
        // Each window is waited for before its controls are looked up, as it appears in the course
        // of the running task.
        logon_window = driver.wait_for_window(logon_dialog);
        driver.click(driver.control(logon_window, edit_connections));
        window = driver.wait_for_window(connections_dialog);
    }

    void close_list() { driver.click(driver.control(window, IDOK)); }
    // Cancels the logon once the connections dialog is closed.
    void finish() {
        // Works only after close_list(), when the logon dialog takes input again. The answer 2 is
        // the export's result for Cancel.
        driver.click(driver.control(logon_window, IDCANCEL));
        EXPECT_EQ(logon_->result(), 2);
    }

    HWND list() { return driver.control(window, connection_list); }
    // Finds a row by the connection id kept as its item data, so callers need not know the display
    // order. In the fresh dialog the id of office gives 2. An id that is not shown gives -1.
    int row_of(DWORD id) {
        const std::vector<ListRow> rows = list_rows(driver, list(), 1);
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].data == LPARAM(id)) return static_cast<int>(row);
        }
        return -1;
    }
    // The properties dialog of a new connection (0) or of `id`.
    HWND open_properties(DWORD id) {
        // 0 serves as "no connection yet" and goes through Add. Another id has to be in the list,
        // because Edit works on the selected row and is disabled without one.
        if (id == 0) {
            driver.click(driver.control(window, add_button));
        } else {
            driver.select(list(), row_of(id));
            driver.click(driver.control(window, edit_button));
        }
        return driver.wait_for_window(properties_dialog);
    }

    // Declared before user, whose constructor takes the manager from it.
    TokenModules modules;
    FakeLogonUser user{modules.manager};
    FakeStore store;
    DWORD office = 0, archive = 0, plain = 0;
    UiDriver driver;
    HWND logon_window = nullptr;
    // Reassigned by a test that closes and reopens the list, because list() and open_properties()
    // look for their controls in it.
    HWND window = nullptr;

private:
    // Declared last and therefore destroyed first, while the driver, user and store the task works
    // with still exist.
    std::unique_ptr<UiTask<INT>> logon_;
};

std::vector<std::u16string> texts(const ListRow& row) { return row.columns; }

TEST(ConnectionList, ShowsTheConnectionsNewestFirstAndItsButtonsFollowTheSelection) {
    ConnectionsDialog d;
    const std::vector<ListRow> rows = list_rows(d.driver, d.list(), 5);
    ASSERT_EQ(rows.size(), 3u);
    // The last two columns follow the record's flag and the SetLocalTime property. Plain has
    // neither and shows No twice, Archive has both and shows Yes twice, and the local Office
    // leaves both empty.
    EXPECT_EQ(texts(rows[0]), (std::vector<std::u16string>{u"Plain", u"Remote", u"plain.example",
                                                           u"No", u"No"}));
    EXPECT_EQ(texts(rows[1]), (std::vector<std::u16string>{u"Archive", u"Remote", u"db.example",
                                                           u"Yes", u"Yes"}));
    EXPECT_EQ(texts(rows[2]),
              (std::vector<std::u16string>{u"Office", u"Local", u"VXFILEDB.DLL", u"", u""}));
    // The item data carries the connection id, which row_of() depends on.
    EXPECT_EQ(rows[2].data, LPARAM(d.office));

    // Nothing is selected when the dialog opens, so there is nothing to remove or edit.
    EXPECT_FALSE(d.driver.button(d.window, remove_button).enabled);
    EXPECT_FALSE(d.driver.button(d.window, edit_button).enabled);
    // Row 1 is Archive, the connection the removal below is expected to take out.
    d.driver.select(d.list(), 1);
    EXPECT_TRUE(d.driver.button(d.window, remove_button).enabled);
    EXPECT_TRUE(d.driver.button(d.window, edit_button).enabled);

    d.driver.click(d.driver.control(d.window, remove_button));
    // The removal reaches the store at once, without waiting for the dialog to close. The store
    // gives its ids oldest first, the reverse of the rows shown.
    EXPECT_EQ(d.store.list.ids(), (std::vector<DWORD>{d.office, d.plain}));
    EXPECT_EQ(list_rows(d.driver, d.list(), 1).size(), 2u);
    // The removal leaves no row selected, so the button is disabled again.
    EXPECT_FALSE(d.driver.button(d.window, remove_button).enabled);

    // A removal the list refuses changes nothing and tells nothing.
    d.store.list.log.fail("remove", 0xE0010080, 1);
    d.driver.select(d.list(), 0);
    d.driver.click(d.driver.control(d.window, remove_button));
    EXPECT_EQ(list_rows(d.driver, d.list(), 1).size(), 2u);
    EXPECT_TRUE(d.driver.boxes().empty());

    // Closing fills the logon's connections again.
    d.close_list();
    // The combo does not use the list's order: Office was stored before Plain and still comes
    // first, while the list has Plain on top.
    EXPECT_EQ(combo_entries(d.driver, d.driver.control(d.logon_window, connection_combo)),
              (std::vector<std::u16string>{u"Office", u"Plain"}));
    d.finish();
}

// What the fields of the properties dialog are set to before OK.
struct Fields {
    // Picks the set of fields that has to be filled: path and driver for 0, server and port for 1.
    int type = 0;  // 0 Local, 1 Remote
    std::u16string description, path, driver, server, port;
};

// Sets every field, the empty ones too, so that nothing typed for an earlier case remains when one
// dialog is used for several. The type goes first because it decides which fields are enabled.
void enter(UiDriver& driver, HWND dialog, const Fields& fields) {
    driver.select(driver.control(dialog, type_combo), fields.type);
    driver.set_text(driver.control(dialog, description_field), fields.description);
    driver.set_text(driver.control(dialog, path_field), fields.path);
    driver.set_text(driver.control(dialog, driver_combo), fields.driver);
    driver.set_text(driver.control(dialog, server_field), fields.server);
    driver.set_text(driver.control(dialog, port_field), fields.port);
}

TEST(ConnectionProperties, RefusesMissingFieldsAndPortsOutOfRange) {
    struct Case {
        const char* name;
        Fields fields;
        std::u16string message;
    };
    const std::u16string bad_port =
        u"The server port is invalid.\n\nPlease enter a number between 1 and 65535";
    // Each case breaks one rule and fills in the rest of what its type needs, so the message can
    // only come from that rule. The remote cases leave path and driver empty, which shows that
    // these are not demanded of a remote connection. Port 70000 cut to 16 bits would be 4464 and
    // pass, so the range has to be checked on the uncut number.
    const Case cases[] = {
        {"no description", {0, u"", u"C:\\Data", u"VXFILEDB.DLL", u"", u""},
         u"Please enter a description for the connection"},
        {"no data path", {0, u"New", u"", u"VXFILEDB.DLL", u"", u""},
         u"Please enter a data path for the connection"},
        {"no driver", {0, u"New", u"C:\\Data", u"", u"", u""},
         u"Please enter a driver for the connection"},
        {"no server address", {1, u"New", u"", u"", u"", u"5555"},
         u"Please enter a server address for the connection"},
        {"port 0", {1, u"New", u"", u"", u"db.example", u"0"}, bad_port},
        {"port 70000", {1, u"New", u"", u"", u"db.example", u"70000"}, bad_port},
        {"a port past 32 bits", {1, u"New", u"", u"", u"db.example", u"99999999999"}, bad_port},
        {"no port", {1, u"New", u"", u"", u"db.example", u""}, bad_port},
    };
    ConnectionsDialog d;
    // One dialog serves all the cases, because a refused OK leaves it open.
    const HWND dialog = d.open_properties(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enter(d.driver, dialog, c.fields);
        // The answer is arranged before the click, since the box comes up while the click is
        // handled. The mask 0xF keeps only the button bits of the type, so an icon would not
        // disturb the comparison.
        d.driver.expect_box(
            [&](const ui::test::BoxRequest& box) {
                return box.text == c.message && (box.type & 0xF) == MB_OK && box.owner == nullptr;
            },
            IDOK);
        // Counted before the click, so that one more afterwards means the first failed check ended
        // the attempt without a second message.
        const std::size_t boxes = d.driver.boxes().size();
        d.driver.click(d.driver.control(dialog, IDOK));
        EXPECT_EQ(d.driver.boxes().size(), boxes + 1);
        // Fatal on failure, because the following cases type into this same window.
        ASSERT_TRUE(IsWindow(dialog));
    }
    // No refused attempt may have reached the store, not even in part.
    EXPECT_TRUE(calls_of(d.store.list.log, {"add", "update", "set_property"}).empty());

    // The highest valid port, entered in the dialog that has just refused eight attempts: a
    // refusal must not spoil a later OK.
    enter(d.driver, dialog, {1, u"New", u"", u"", u"db.example", u"65535"});
    d.driver.click(d.driver.control(dialog, IDOK));
    EXPECT_FALSE(IsWindow(dialog));
    // The store's ids run from oldest to newest, so the last one is the connection just added.
    const DWORD added = d.store.list.ids().back();
    EXPECT_EQ(d.store.list.stored(added).record.port, 65535u);
    // Three connections from the fixture and the new one make four rows.
    EXPECT_EQ(list_rows(d.driver, d.list(), 1).size(), 4u) << "the list is filled again";
    d.close_list();
    d.finish();
}

// What happens when the authenticate box is clicked; with none it is not clicked at all.
enum class Key { none, cancelled, short_file, long_file, unreadable };

TEST(ConnectionProperties, NewConnectionsAreStoredAsEntered) {
    struct Case {
        const char* name;
        int type;
        Key key;
        bool set_time;
    };
    // The two key lengths lie on either side of the 512 bytes a record takes: 600 has to be cut,
    // and 100 has to leave zeros behind it.
    const Case cases[] = {
        {"local", 0, Key::none, false},
        {"remote with a 600-byte key, clock from the server", 1, Key::long_file, true},
        {"remote with a 100-byte key", 1, Key::short_file, false},
        {"remote, the key's file dialog cancelled", 1, Key::cancelled, false},
        {"remote, the key unreadable", 1, Key::unreadable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation files;
        std::vector<BYTE> key_bytes(c.key == Key::long_file ? 600 : 100);
        // The values wrap at 256: index 36 gives 253 and index 37 gives 260, stored as 4. The
        // pattern repeats only after 256 bytes, so a key copied from a slightly wrong offset does
        // not match.
        for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = BYTE(i * 7 + 1);
        const std::filesystem::path key_file = files.root() / "server.spk";
        // A folder with the key file's extension exists but cannot be read as a file, which gives
        // the import something to fail on.
        const std::filesystem::path key_folder = files.root() / "folder.spk";
        std::filesystem::create_directory(key_folder);
        // The stream is a temporary and closes at the end of the statement, so the key is complete
        // on disk before the dialog reads it.
        std::ofstream(key_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(key_bytes.data()), std::streamsize(key_bytes.size()));

        ConnectionsDialog d;
        const HWND dialog = d.open_properties(0);
        // A new connection starts as Local with the driver and the port already filled in. The
        // port is there although only a remote connection uses it, so the remote cases need not
        // type one.
        EXPECT_EQ(d.driver.selected(d.driver.control(dialog, type_combo)), 0);
        EXPECT_TRUE(IsWindowEnabled(d.driver.control(dialog, type_combo)));
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, port_field)), u"5555");
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, driver_combo)), u"VXFILEDB.DLL");
        EXPECT_FALSE(IsWindowEnabled(d.driver.control(dialog, server_field)));

        d.driver.select(d.driver.control(dialog, type_combo), c.type);
        // The path belongs to Local and the authenticate box to Remote; switching the type has to
        // enable one and disable the other.
        EXPECT_EQ(IsWindowEnabled(d.driver.control(dialog, path_field)) != FALSE, c.type == 0);
        EXPECT_EQ(IsWindowEnabled(d.driver.control(dialog, authenticate_box)) != FALSE, c.type == 1);
        d.driver.set_text(d.driver.control(dialog, description_field), u"New");
        if (c.type == 0) d.driver.set_text(d.driver.control(dialog, path_field), u"E:\\Store");
        else d.driver.set_text(d.driver.control(dialog, server_field), u"db.example");
        if (c.key != Key::none) {
            const std::u16string chosen = win32::utf8_to_utf16(
                (c.key == Key::unreadable ? key_folder : key_file).string());
            // Arranged before the click on the authenticate box, because that click opens the file
            // dialog. A missing file name stands for Cancel.
            d.driver.expect_file_dialog(
                [](const ui::test::FileDialogRequest& request) {
                    // The mask demands the three bits 0x1000, 0x800 and 0x4 and lets further flags
                    // be set.
                    return request.file_name == u"*.SPK" && request.default_extension == u"SPK" &&
                           request.filters.size() == 2 &&
                           (request.flags & 0x1804) == 0x1804;  // must exist, no read-only box
                },
                c.key == Key::cancelled ? std::nullopt : std::optional(chosen));
            if (c.key == Key::unreadable) d.driver.expect_box(u"Unable to import server key", IDOK);
            d.driver.click(d.driver.control(dialog, authenticate_box));
        }
        // The box stays checked only with a key behind it: a cancelled file dialog or a failed
        // import leaves it unchecked, and the connection can still be saved.
        const bool key_loaded = c.key == Key::long_file || c.key == Key::short_file;
        EXPECT_EQ(d.driver.checked(d.driver.control(dialog, authenticate_box)), key_loaded);
        if (c.set_time) d.driver.check(d.driver.control(dialog, set_time_box));
        d.driver.click(d.driver.control(dialog, IDOK));
        ASSERT_FALSE(IsWindow(dialog));

        const DWORD id = d.store.list.ids().back();
        const StoredConnection stored = d.store.list.stored(id);
        EXPECT_EQ(stored.description, u"New");
        // Starts as all zeros, and the whole record is compared below, so stray bytes after a
        // short key or path would be noticed.
        VXUI_connection_record expected{};
        if (c.type == 0) {
            expected = local_record(u"E:\\Store");
            EXPECT_EQ(stored.address, u"VXFILEDB.DLL");
        } else {
            expected.port = 5555;
            // The value a new remote record is expected to have here; an existing record keeps its
            // own, as the next test checks.
            expected.reserved = 1;
            expected.authenticate = key_loaded ? 1 : 0;
            if (key_loaded)
                std::memcpy(expected.data, key_bytes.data(), std::min<std::size_t>(key_bytes.size(), 512));
            EXPECT_EQ(stored.address, u"db.example");
        }
        EXPECT_EQ(std::memcmp(&stored.record, &expected, sizeof expected), 0);
        // Written for local connections too, so a new connection has the property even when the
        // clock box was left alone.
        EXPECT_EQ(stored.properties.at(u"SetLocalTime"), c.set_time ? u"Yes" : u"No");
        d.close_list();
        d.finish();
    }
}

TEST(ConnectionProperties, AnExistingConnectionKeepsItsTypeAndWhatItDoesNotShow) {
    ConnectionsDialog d;
    // Fills all 260 characters of the path, leaving no room for a terminator. Reading it has to
    // stop at the buffer's end, and 259 characters are expected to be shown.
    std::u16string long_path(260, u'x');
    VXUI_connection_record unterminated{};
    unterminated.local = 1;
    // An odd value that the dialog does not show, so that losing it on save would be seen.
    unterminated.reserved = 9;
    std::memcpy(unterminated.data, long_path.data(), 260 * sizeof(WCHAR));
    const DWORD long_id = d.store.list.put({u"", u"Long", unterminated, {}});
    // The connection was put in behind the open dialog's back. The list is closed and opened again
    // so that it is filled with the new row, which open_properties() needs to find.
    d.close_list();
    d.driver.click(d.driver.control(d.logon_window, edit_connections));
    d.window = d.driver.wait_for_window(connections_dialog);

    struct Case {
        const char* name;
        DWORD id;
        int type;
        std::u16string path, driver, server, port;
        bool authenticate, set_time;
    };
    // Fields of the other type show the defaults: the remote case has the driver, the local ones
    // the port 5555. The last case has an empty address, so the default driver is shown and then
    // stored by OK.
    const Case cases[] = {
        {"remote", d.archive, 1, u"", u"VXFILEDB.DLL", u"db.example", u"5555", true, true},
        {"local", d.office, 0, u"C:\\Data", u"VXFILEDB.DLL", u"", u"5555", false, false},
        {"local, no driver, a path without its end", long_id, 0, long_path.substr(0, 259),
         u"VXFILEDB.DLL", u"", u"5555", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredConnection before = d.store.list.stored(c.id);
        const HWND dialog = d.open_properties(c.id);
        // The type of a stored connection is shown but cannot be changed.
        EXPECT_FALSE(IsWindowEnabled(d.driver.control(dialog, type_combo)));
        EXPECT_EQ(d.driver.selected(d.driver.control(dialog, type_combo)), c.type);
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, description_field)), before.description);
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, path_field)), c.path);
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, driver_combo)), c.driver);
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, server_field)), c.server);
        EXPECT_EQ(d.driver.text(d.driver.control(dialog, port_field)), c.port);
        EXPECT_EQ(d.driver.checked(d.driver.control(dialog, authenticate_box)), c.authenticate);
        EXPECT_EQ(d.driver.checked(d.driver.control(dialog, set_time_box)), c.set_time);
        // Only the remote case edits anything. The local ones are confirmed as they are, so a
        // difference in their records comes from saving alone.
        if (c.type == 1) d.driver.set_text(d.driver.control(dialog, port_field), u"6000");
        d.driver.click(d.driver.control(dialog, IDOK));
        ASSERT_FALSE(IsWindow(dialog));

        const StoredConnection after = d.store.list.stored(c.id);
        // Starts from the record as it was, so what the dialog does not show, such as the key
        // bytes and the reserved value, is expected back unchanged.
        VXUI_connection_record expected = before.record;
        if (c.type == 1) {
            expected.port = 6000;
        } else {
            // The path is built in a zeroed buffer. For the long case 259 characters are copied
            // and the last stays null, so saving gives the record the terminator it lacked.
            WCHAR path[260] = {};
            std::copy(c.path.begin(), c.path.end(), path);
            // Bytes beyond the path are expected to be zero, not left from the earlier record.
            std::memset(expected.data, 0, sizeof expected.data);
            std::memcpy(expected.data, path, sizeof path);
        }
        EXPECT_EQ(std::memcmp(&after.record, &expected, sizeof expected), 0);
        EXPECT_EQ(after.address, c.type == 1 ? c.server : c.driver);
        // Saving writes the property in its own spelling: Archive's "yes" comes back as "Yes", and
        // Office, which had none, gets "No".
        EXPECT_EQ(after.properties.at(u"SetLocalTime"), c.set_time ? u"Yes" : u"No");
    }
    d.close_list();
    d.finish();
}

}  // namespace
