#pragma once
// FakeUser: a datastore user for token module tests, on top of
// TokenUserDouble. A small table of users to open and find by name, each
// with its own token data; the key record (slot 11) and a token key
// (slot 12, read_user_key_record); configuration items 1-13; the checks of
// slots 6-9 answering or throwing as scripted; the SID text attribute for
// the attribute-read control; and a record of events and set_state calls.
// Slots it does not script keep throwing 0xE0010003. Not thread-safe.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fakes/token_user_double.h"

class FakeUser : public TokenUserDouble {
public:
    static constexpr DWORD no_user = 0xE0010020;
    static constexpr DWORD wrong_key = 0xE0010021;
    static constexpr DWORD first_config_item = 1;
    static constexpr DWORD last_config_item = 13;

    // The checks of slots 6-9.
    enum class Check { logon_allowed, new_password, password_expiry, password_change_allowed };

    struct Event {
        DWORD code, data;
        bool operator==(const Event&) const = default;
    };
    struct StateCall {
        DWORD value, kind;
        bool operator==(const StateCall&) const = default;
    };

    // Starts with user `id` (named "user<id>") in the table and open.
    explicit FakeUser(DWORD id = 1);

    // --- set-up ---
    void add_user(DWORD id, std::u16string name);
    void set_token_key(const void* bytes, DWORD length);
    // The secret that unlocks any of its users (slot 10); another key throws
    // wrong_key. Until it is set, unlock throws 0xE0010003.
    void set_unlock_secret(const void* bytes, DWORD length);
    void set_config_item(DWORD item, DWORD value);
    // The check answers `value` (slots 8, 9; ignored by 6, 7) ...
    void answer_check(Check check, DWORD value);
    // ... or throws `code`.
    void fail_check(Check check, DWORD code);
    // The SID text attribute (UTF-16 with its NUL), read through control.
    void set_sid_text(std::u16string_view sid);
    // Token data of a user as stored, behind the token's back.
    void put_token_data(DWORD id, std::vector<BYTE> bytes);

    // --- what the token did ---
    // The open user's token data; empty when none was stored.
    const std::vector<BYTE>& token_data() const;
    const std::vector<BYTE>& token_data_of(DWORD id) const;
    const std::vector<Event>& events() const { return events_; }
    const std::vector<StateCall>& state_calls() const { return state_calls_; }
    // The ids unlocked, in order.
    const std::vector<DWORD>& unlocked() const { return unlocked_; }

    // --- VXTOK_user ---
    void open(DWORD user_id) override;
    DWORD get_id() override { return open_id_; }
    DWORD find_by_name(const WCHAR* name) override;
    DWORD get_config_item(DWORD item) override;
    using TokenUserDouble::get_config_item;
    void check_logon_allowed() override;
    void check_new_password_conformance(const WCHAR* old_password, const WCHAR* new_password,
                                        const DWORD* history, DWORD history_count) override;
    DWORD check_password_expiry(const WCHAR* password, const SYSTEMTIME* last_change) override;
    BOOL is_password_change_allowed() override;
    void unlock(VXLX_auth_data* key) override;
    DWORD read_user_key_record(VXLX_auth_data* out) override;
    void set_token_data(DWORD type, const void* data, DWORD length, DWORD time_flag) override;
    DWORD get_token_data(DWORD type, void* buffer, DWORD size) override;
    DWORD set_state(DWORD value, DWORD kind) override;
    void report_event(DWORD event_code, DWORD data) override;
    DWORD control(DWORD code, void* request, DWORD size, DWORD reserved1,
                  DWORD reserved2) override;

private:
    struct Script {
        DWORD answer = 0;
        std::optional<DWORD> failure;
    };
    DWORD run_check(Check check);
    void require_open() const;

    DWORD open_id_ = 0;
    std::map<DWORD, std::u16string> names_;
    std::map<DWORD, std::vector<BYTE>> token_data_;
    VXLX_auth_data token_key_;
    std::optional<VXLX_auth_data> unlock_secret_;
    std::vector<DWORD> unlocked_;
    std::map<DWORD, DWORD> config_;
    std::map<Check, Script> checks_;
    std::vector<BYTE> sid_text_;
    std::vector<Event> events_;
    std::vector<StateCall> state_calls_;
};
