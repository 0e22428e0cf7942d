#pragma once
// Test double of the datastore user for the policy tests: it fills the seven
// pure operations from plain fields, opens the protected rules to the tests,
// and comes with a clock set to a chosen local time (the zone is UTC).

#include "support/call_outcome.h"
#include "vxlx/error.h"
#include "vxlx/tok_config.h"

#include "win32/clock_test_hooks.h"
#include "win32/text.h"

#include <string>
#include <type_traits>

namespace policy_test {

class TestUser : public VXUSER_tok_config {
public:
    // The record of a new user, except that changing the password is allowed.
    TestUser() {
        token_config_.magic = VXLX_RECORD_MAGIC;
        token_config_.field_12 = 1;
        token_config_.min_length = 1;
        token_config_.max_length = 255;
    }

    VXLX_token_config_record& config() { return token_config_; }
    VXLX_user_key_info& key_info() { return key_info_; }

    bool loaded = true;
    bool unlocked = true;
    bool change_required = false;
    bool invalidated = false;
    std::u16string name = u"Alice";
    std::u16string default_password = u"Start123";
    std::u16string policy_dir = u"/nonexistent-policy-folder";

    using VXUSER_tok_config::check_template_char;
    using VXUSER_tok_config::is_anagram;
    using VXUSER_tok_config::is_now;
    using VXUSER_tok_config::is_palindrome;
    using VXUSER_tok_config::is_sequence;
    using VXUSER_tok_config::is_today;
    using VXUSER_tok_config::is_trivial;

    // FNV-1a over the units: any stable value serves the history rule.
    DWORD hash_password(const WCHAR* text) override {
        DWORD hash = 2166136261u;
        for (; text != nullptr && *text != 0; ++text) hash = (hash ^ *text) * 16777619u;
        return hash;
    }

protected:
    void get_user_name(WCHAR* buffer, DWORD size) override {
        win32::copy_text(buffer, size, std::u16string_view(name));
    }
    BOOL is_user_loaded() override { return loaded; }
    BOOL is_user_unlocked() override { return unlocked; }
    BOOL is_default_password(const WCHAR* text) override {
        return text != nullptr && default_password == text;
    }
    BOOL is_change_required() override { return change_required; }
    void get_policy_dir(WCHAR* out, DWORD size) override {
        win32::copy_text(out, size, std::u16string_view(policy_dir));
    }
    BOOL is_user_invalidated() override { return invalidated; }
};

inline SYSTEMTIME date(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0) {
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    return time;
}

// Local time is UTC while it lives; starts at Monday 2024-01-01 12:00.
class TestClock {
public:
    TestClock() { set(date(2024, 1, 1, 12)); }
    void set(const SYSTEMTIME& local) { clock_.set_utc(local); }

private:
    win32::ScopedTimeZone zone_{"UTC0"};
    win32::FakeClock clock_;
    win32::ScopedClock installed_{clock_};
};

}  // namespace policy_test
