/*
 * Supplies the objects that a caller would pass to the logon exports, and the functions that read
 * the dialog's controls back. A test builds a TokenModules, hands its manager to a FakeLogonUser
 * and starts an export with it; the dialog then lists that manager's methods and calls
 * select_method and logon, which land in the user's CallLog. The log is also the script: a failure
 * set with fail() is thrown by the matching call after that call was recorded. FakeStore offers a
 * FakeConnectionList to the database dialog on the same pattern. The reading functions at the end
 * go through window messages, not through the dialog's objects.
 */
#pragma once
// The caller objects of the logon tests: a logon user over a real token
// manager (fake token modules on a FakeInstallation, HostDouble as the host,
// which records the errors shown), and a connection store whose list keeps
// its connections in memory. Every call is logged as text; any operation can
// be made to throw a code. The dialogs call them on their UI thread while
// the test reads, so each object locks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_installation.h"
#include "support/host_double.h"
#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui_driver.h"
#include "vxlx/error.h"
#include "vxlx/token.h"
#include "vxlx/token_manager.h"
#include "vxui/logon.h"
#include "win32/text.h"

namespace logon_test {

inline constexpr DWORD first_method = VXTOK_TYPE_MULTI_FACTOR;  // "Fake multi-factor token"
inline constexpr DWORD second_method = 0x01009001;              // "Other type fake token"

// Pads to eight lower-case digits, so second_method is logged as "01009001".
inline std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

inline std::string narrow(std::u16string_view text) { return win32::utf16_to_utf8(text); }

// The call log and scripted throws an object shares with the test.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so the test can look through it while the UI thread goes on adding calls.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The next `times` calls of `operation` throw `code` (0: every one).
    void fail(const std::string& operation, DWORD code, int times = 0) {
        std::lock_guard lock(mutex_);
        // A new script for the same operation replaces the old one, including what was left of its
        // count.
        failures_[operation] = {code, times};
    }
    // Logs the call, then throws when it is scripted to.
    void call(const std::string& operation, const std::string& arguments = {}) {
        // Recording comes before throwing, so a failed call still counts in the log. The entry is
        // the operation alone, or the operation, a space and the arguments.
        DWORD code = 0;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(arguments.empty() ? operation : operation + " " + arguments);
            const auto failure = failures_.find(operation);
            if (failure == failures_.end()) return;
            code = failure->second.code;
            // With `times` 2 the first call lowers it to 1, the second to 0, which removes the
            // script, and the third passes. A script made with 0 never enters the countdown and
            // stays until replaced.
            if (failure->second.times > 0 && --failure->second.times == 0)
                failures_.erase(failure);
        }
        // Thrown outside the block above, so the mutex is already free.
        VXLX_throw(code);
    }

private:
    struct Failure {
        DWORD code;
        // Throws still to come; 0 means no limit.
        int times;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, Failure> failures_;
};

// A temporary installation with the fake token modules of the wanted types
// and a token manager that loaded them.
class TokenModules {
public:
    // The module files must be in the installation before load_token_modules runs. Passing false
    // leaves one method, the case in which the dialog logs on by itself.
    explicit TokenModules(bool second = true) {
        installation_.add("VxTokens/VxTokenLx.DLL");
        if (second)
            installation_.add("variants/VxTokens/VxTokenLxOther.DLL", "VxTokens/VxTokenLxOther.DLL");
        manager.load_token_modules();
    }

    HostDouble& host() { return host_; }

private:
    // Members are built in this order and destroyed in reverse: host_ takes its path from
    // installation_, and the manager below takes the address of host_. Moving the manager up to
    // the other public members would hand it a host that does not exist yet.
    FakeInstallation installation_;
    HostDouble host_{win32::utf8_to_utf16(installation_.root().string())};

public:
    VXLX_token_manager manager{&host_};
};

class FakeLogonUser : public VXUI_logon_user {
public:
    explicit FakeLogonUser(VXLX_token_manager& manager) : manager_(manager) {}

    void select_method(DWORD method_id) override { log.call("select", hex(method_id)); }
    VXLX_token_manager* token_manager() override { return &manager_; }
    void logon(VXUI_logon_target* target, DWORD reserved) override {
        // Kept before the call is logged, because log.call may throw: the target of a failed logon
        // can be checked too.
        last_target = target;
        log.call("logon", std::to_string(reserved));
    }

    CallLog log;
    VXUI_logon_target* last_target = nullptr;

private:
    // Borrowed: the manager must outlive this user.
    VXLX_token_manager& manager_;
};

struct FakeTarget : VXUI_logon_target {};

struct StoredConnection {
    std::u16string address;
    std::u16string description;
    VXUI_connection_record record{};
    std::map<std::u16string, std::u16string> properties;
};

inline VXUI_connection_record local_record(std::u16string_view path) {
    VXUI_connection_record record{};
    record.local = 1;
    // The terminator is not copied; the zeroed record supplies it, provided the path is shorter
    // than `data`.
    std::memcpy(record.data, path.data(), path.size() * sizeof(WCHAR));
    return record;
}

// `reserved` is nonzero by default, so a record that lost the field on its way differs from this
// one.
inline VXUI_connection_record remote_record(DWORD port, bool authenticate, DWORD reserved = 7) {
    VXUI_connection_record record{};
    record.port = port;
    record.authenticate = authenticate ? 1 : 0;
    record.reserved = reserved;
    return record;
}

class FakeConnectionList : public VXUI_connection_list {
public:
    // Ids start at 1 and are given in the order of adding.
    DWORD put(StoredConnection connection) {
        std::lock_guard lock(mutex_);
        order_.push_back(next_id_);
        connections_[next_id_] = std::move(connection);
        // Ids only go up, so the id of a removed connection is not given out again.
        return next_id_++;
    }
    // An id that is not stored gives an empty connection, not an error; get and get_property rely
    // on this.
    StoredConnection stored(DWORD id) const {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(id);
        return found == connections_.end() ? StoredConnection{} : found->second;
    }
    std::vector<DWORD> ids() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

    // What default_connection answers. Stored ids start at 1, so 0 matches none of them.
    DWORD default_id = 0;
    // SYSTEMTIME puts the weekday third and the day of the month fourth: Monday the 14th,
    // 23:05:09.250.
    SYSTEMTIME time{2026, 12, 1, 14, 23, 5, 9, 250};
    bool endless = false;  // every index has a connection
    CallLog log;

    DWORD add(const WCHAR* address, const WCHAR* description,
              const VXUI_connection_record* record) override {
        // Logged before anything is stored, so a scripted throw leaves the list as it was. put
        // takes the mutex itself; holding it here as well would deadlock.
        log.call("add", narrow(address) + " " + narrow(description));
        return put({address, description, *record, {}});
    }
    void remove(DWORD id) override {
        log.call("remove", std::to_string(id));
        std::lock_guard lock(mutex_);
        connections_.erase(id);
        // Both containers must change together: connections_ finds by id, order_ by index. With
        // ids 1, 2 and 3, removing 1 makes index 0 answer 2.
        std::erase(order_, id);
    }
    DWORD id_by_index(DWORD index) override {
        log.call("id_by_index");
        // Index 0 gives id 1, index 1 gives id 2, without end: the 0 that otherwise marks the end
        // of the list does not come.
        if (endless) return index + 1;
        std::lock_guard lock(mutex_);
        return index < order_.size() ? order_[index] : 0;
    }
    void update(DWORD id, const WCHAR* address, const WCHAR* description,
                const VXUI_connection_record* record) override {
        log.call("update", std::to_string(id) + " " + narrow(address) + " " + narrow(description));
        std::lock_guard lock(mutex_);
        // An id not stored yet gets an entry here, but none in order_, so id_by_index does not
        // list it. The properties of an existing connection stay as they were.
        StoredConnection& connection = connections_[id];
        connection.address = address;
        connection.description = description;
        connection.record = *record;
    }
    void get(DWORD id, WCHAR* address, DWORD address_size, WCHAR* description,
             DWORD description_size, VXUI_connection_record* record) override {
        log.call("get", std::to_string(id) + " " + std::to_string(address_size) + " " +
                            std::to_string(description_size));
        // Works on a copy, so no lock is held while the caller's buffers are filled. An endless
        // list stores nothing and makes its entries up: id 5 is described as "Endless 5".
        const StoredConnection connection =
            endless ? StoredConnection{u"server", u"Endless " + win32::utf8_to_utf16(std::to_string(id)),
                                       remote_record(1, false), {}}
                    : stored(id);
        win32::copy_text(address, address_size, connection.address);
        win32::copy_text(description, description_size, connection.description);
        *record = connection.record;
    }
    void get_property(DWORD id, const WCHAR* name, const WCHAR* default_value, WCHAR* buffer,
                      DWORD size) override {
        log.call("get_property", std::to_string(id) + " " + narrow(name) + " " +
                                     narrow(default_value) + " " + std::to_string(size));
        const StoredConnection connection = stored(id);
        const auto found = connection.properties.find(name);
        // A missing property and an unknown id both answer the caller's default.
        win32::copy_text(buffer, size,
                         found == connection.properties.end() ? default_value : found->second);
    }
    void set_property(DWORD id, const WCHAR* name, const WCHAR* value) override {
        log.call("set_property", std::to_string(id) + " " + narrow(name) + " " + narrow(value));
        std::lock_guard lock(mutex_);
        connections_[id].properties[name] = value;
    }
    void default_connection(DWORD* id, WCHAR* address, DWORD address_size, WCHAR* description,
                            DWORD description_size, VXUI_connection_record* record) override {
        // Logs only whether a record was asked for. The id is the real answer; both texts come
        // back empty and the record is not written.
        log.call("default_connection", record ? "record" : "no record");
        *id = default_id;
        win32::copy_text(address, address_size, u"");
        win32::copy_text(description, description_size, u"");
    }
    void connect(const WCHAR* address, const VXUI_connection_record*) override {
        log.call("connect", narrow(address));
    }
    void disconnect() override { log.call("disconnect"); }
    void server_time(SYSTEMTIME* out) override {
        log.call("server_time");
        *out = time;
    }

private:
    mutable std::mutex mutex_;
    std::map<DWORD, StoredConnection> connections_;
    std::vector<DWORD> order_;
    DWORD next_id_ = 1;
};

class FakeStore : public VXUI_connection_store_object {
public:
    // The list belongs to the store and lives as long as it does.
    VXUI_connection_list* connection_list() override { return &list; }
    FakeConnectionList list;
};

// The calls of `log` that start with one of `operations`.
inline std::vector<std::string> calls_of(const CallLog& log,
                                         std::initializer_list<std::string_view> operations) {
    std::vector<std::string> kept;
    for (const std::string& call : log.calls()) {
        for (const std::string_view operation : operations) {
            // Matches the whole operation word: "get" keeps "get 1 260 100" but not "get_property
            // 1 ...", because the next character must be a space or the end.
            if (call.compare(0, operation.size(), operation) == 0 &&
                (call.size() == operation.size() || call[operation.size()] == ' ')) {
                kept.push_back(call);
                // Keeps a call once even if two of the operations match it.
                break;
            }
        }
    }
    return kept;
}

}  // namespace logon_test

// ---- Reading the dialogs' lists from the test thread.

namespace logon_test {

struct ListRow {
    std::vector<std::u16string> columns;
    LPARAM data = 0;
    int image = -1;
};

// `columns` is the number of columns to read from each row; a method list needs 1.
inline std::vector<ListRow> list_rows(UiDriver& driver, HWND list, int columns) {
    std::vector<ListRow> rows;
    const auto count = static_cast<int>(driver.send(list, LVM_GETITEMCOUNT));
    for (int item = 0; item < count; ++item) {
        ListRow row;
        for (int column = 0; column < columns; ++column) {
            WCHAR text[600] = {};
            LVITEMW request{};
            request.iSubItem = column;
            request.pszText = text;
            request.cchTextMax = 600;
            // This message takes the row from wParam and only the column and buffer from the
            // structure, so iItem and mask stay unset.
            driver.send(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(item),
                        reinterpret_cast<LPARAM>(&request));
            row.columns.emplace_back(text);
        }
        LVITEMW request{};
        // The item data and image need a second request, which names its row in iItem and its
        // fields in the mask.
        request.mask = LVIF_PARAM | LVIF_IMAGE;
        request.iItem = item;
        driver.send(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&request));
        row.data = request.lParam;
        row.image = request.iImage;
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::vector<std::u16string> combo_entries(UiDriver& driver, HWND combo) {
    std::vector<std::u16string> entries;
    const auto count = static_cast<int>(driver.send(combo, CB_GETCOUNT));
    for (int entry = 0; entry < count; ++entry) {
        // CB_GETLBTEXT is told no buffer size, so an entry must fit in 599 characters and the
        // terminator.
        WCHAR text[600] = {};
        driver.send(combo, CB_GETLBTEXT, static_cast<WPARAM>(entry),
                    reinterpret_cast<LPARAM>(text));
        entries.emplace_back(text);
    }
    return entries;
}

// The item data of the combo box's selected entry; 0 with none.
inline LRESULT combo_selected_data(UiDriver& driver, HWND combo) {
    const LRESULT entry = driver.send(combo, CB_GETCURSEL);
    // CB_GETCURSEL answers -1 when nothing is selected.
    return entry < 0 ? 0 : driver.send(combo, CB_GETITEMDATA, static_cast<WPARAM>(entry));
}

}  // namespace logon_test
