// VXUSER_tok_config: the records it carries, the configuration items and the
// logon decision (validity period, disabled flag, logon hours).

#include "vxlx/tok_config.h"

#include "util/date_time.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/text.h"

#include <cstring>

namespace {

// Items a locked user may not read: they would reveal the password rules.
bool secure_item(DWORD item) {
    // Items 1, 4, 5 and 13 stay readable while locked. Unknown numbers aren't secure either, so
    // get_config_item reports them as unknown even for a locked user.
    return item == 2 || item == 3 || (item >= 6 && item <= 12);
}

// Weekday of `code` (0 = Sunday) per the day codes of a logon-hour rule.
bool day_matches(DWORD code, DWORD weekday) {
    // Codes count from 1 and weekdays from 0: code 1 is Sunday (0), code 7 is Saturday (6). Code 8
    // is every day, 9 Monday to Friday, 10 the weekend; other codes match no day.
    if (code >= 1 && code <= 7) return code == weekday + 1;
    if (code == 8) return true;
    if (code == 9) return weekday >= 1 && weekday <= 5;
    if (code == 10) return weekday == 0 || weekday == 6;
    return false;
}

// The end hour is excluded: 8 to 17 still matches at 16:59 but not at 17:00. An end of 0 means
// midnight, so 18 to 0 covers hours 18 to 23, and 0 to 0 the whole day.
bool hour_matches(DWORD from_hour, DWORD to_hour, DWORD hour) {
    const DWORD end = to_hour == 0 ? 24 : to_hour;
    return from_hour <= hour && hour < end;
}

SYSTEMTIME local_now() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now;
}

}  // namespace

// Zeroed records mean no validity limits, no logon-hour rules and a user who isn't disabled.
VXUSER_tok_config::VXUSER_tok_config() : token_config_{}, key_info_{} {}

VXUSER_tok_config::VXUSER_tok_config(const VXUSER_tok_config& other)
    : token_config_(other.token_config_), key_info_(other.key_info_) {}

VXUSER_tok_config& VXUSER_tok_config::operator=(const VXUSER_tok_config& other) {
    // memmove allows source and target to be the same, so self-assignment needs no check.
    std::memmove(&token_config_, &other.token_config_, sizeof token_config_);
    std::memmove(&key_info_, &other.key_info_, sizeof key_info_);
    return *this;
}

VXUSER_tok_config::~VXUSER_tok_config() = default;

void VXUSER_tok_config::require_loaded() {
    if (!is_user_loaded()) VXLX_throw(VXUSER_E_NO_USER);
}

void VXUSER_tok_config::require_unlocked() {
    // Checked first, so that without a user the error is "no user" and not "locked".
    require_loaded();
    if (!is_user_unlocked()) VXLX_throw(VXUSER_E_USER_LOCKED);
}

DWORD VXUSER_tok_config::get_config_item(DWORD item) {
    VXLX_trace_scope scope("VXUSER_tok_config::get_config_item");
    require_loaded();
    if (is_item_secure(item) && !is_user_unlocked()) VXLX_throw(VXUSER_E_USER_LOCKED);
    const VXLX_token_config_record& c = token_config_;
    switch (item) {
    case 1: return c.flags;
    case 2: return c.max_length;
    case 3: return c.min_length;
    // Items 4, 5 and 13 come from the key information, the others from the token configuration
    // record.
    case 4: return key_info_.item_4;
    case 5: return key_info_.item_5;
    case 6: return c.history_size;
    case 7: return c.max_password_age;
    case 8: return c.expiry_warning;
    case 9: return c.min_letters;
    case 10: return c.min_digits;
    case 11: return c.min_letters_or_digits;
    case 12: return c.min_punctuation;
    case 13: return key_info_.item_13;
    default: VXLX_throw(VXUSER_E_UNKNOWN_ITEM);
    }
}

// There is no size parameter, so `out` must have room for VXUSER_USER_NAME_UNITS units for the
// user name and for a DWORD for other items.
DWORD VXUSER_tok_config::get_config_item(DWORD item, void* out) {
    return get_config_item_into(item, out, item == VXUSER_ITEM_USER_NAME
                                               ? VXUSER_USER_NAME_UNITS * sizeof(WCHAR)
                                               : sizeof(DWORD));
}

// Returns the bytes written, the bytes needed when `out` is null, or 0 when the buffer is too
// small to take anything.
DWORD VXUSER_tok_config::get_config_item_into(DWORD item, void* out, std::size_t out_size) {
    if (item != VXUSER_ITEM_USER_NAME) {
        // Read before `out` is looked at, so even a size query throws for a locked or unknown
        // item.
        const DWORD value = get_config_item(item);
        if (out == nullptr) return sizeof value;
        if (out_size < sizeof value) return 0;
        std::memcpy(out, &value, sizeof value);
        return sizeof value;
    }
    WCHAR name[VXUSER_USER_NAME_UNITS] = {};
    get_user_name(name, VXUSER_USER_NAME_UNITS);
    // Ensures a terminator within the array whatever get_user_name left there.
    name[VXUSER_USER_NAME_UNITS - 1] = 0;
    const std::size_t units = win32::text_length(name, VXUSER_USER_NAME_UNITS);
    if (out == nullptr) return static_cast<DWORD>((units + 1) * sizeof(WCHAR));
    // A spare odd byte is not used: 7 bytes hold 3 units.
    const std::size_t capacity = out_size / sizeof(WCHAR);
    if (capacity == 0) return 0;
    WCHAR copy[VXUSER_USER_NAME_UNITS] = {};
    win32::copy_text(copy, capacity < VXUSER_USER_NAME_UNITS ? capacity : VXUSER_USER_NAME_UNITS,
                     name);
    // Measured on the shortened copy, so the result counts what is really written, with the
    // terminator.
    const std::size_t written = win32::text_length(copy, VXUSER_USER_NAME_UNITS) + 1;
    std::memcpy(out, copy, written * sizeof(WCHAR));
    return static_cast<DWORD>(written * sizeof(WCHAR));
}

void VXUSER_tok_config::check_logon_allowed() {
    VXLX_trace_scope scope("VXUSER_tok_config::check_logon_allowed");
    require_unlocked();
    // The order decides which error is reported when several apply: a disabled user outside the
    // validity period gets "not active".
    if (!is_user_active()) VXLX_throw(VXUSER_E_USER_NOT_ACTIVE);
    if (is_user_disabled()) VXLX_throw(VXUSER_E_USER_DISABLED);
    if (is_user_out_of_hours()) VXLX_throw(VXUSER_E_OUT_OF_HOURS);
    if (is_user_invalidated()) VXLX_throw(VXUSER_E_USER_INVALIDATED);
}

BOOL VXUSER_tok_config::is_password_change_allowed() {
    VXLX_trace_scope scope("VXUSER_tok_config::is_password_change_allowed");
    require_unlocked();
    return (token_config_.flags & VXUSER_POLICY_NO_CHANGE) == 0;
}

BOOL VXUSER_tok_config::is_item_secure(DWORD item) {
    return secure_item(item);
}

BOOL VXUSER_tok_config::is_user_invalidated() {
    return FALSE;
}

BOOL VXUSER_tok_config::is_user_disabled() {
    return token_config_.disabled != 0;
}

BOOL VXUSER_tok_config::is_user_active() {
    // Local time, so both limits are compared with seconds taken from the local clock.
    const std::uint32_t now = VXLX_date_time(local_now()).to_seconds();
    const DWORD from = token_config_.valid_from;
    const DWORD until = token_config_.valid_until;
    // Zero leaves that side open. Both limits are inclusive: a logon in the very second of
    // valid_until is still allowed.
    if (from != 0 && now < from) return FALSE;
    if (until != 0 && now > until) return FALSE;
    return TRUE;
}

BOOL VXUSER_tok_config::is_today(DWORD day_code) {
    return day_matches(day_code, local_now().wDayOfWeek);
}

BOOL VXUSER_tok_config::is_now(DWORD from_hour, DWORD to_hour) {
    return hour_matches(from_hour, to_hour, local_now().wHour);
}

BOOL VXUSER_tok_config::is_user_out_of_hours() {
    // The clock is read once, so day and hour belong to the same moment even around midnight.
    const SYSTEMTIME now = local_now();
    bool has_rules = false;
    for (const VXUSER_logon_hour_rule& rule : token_config_.logon_hours) {
        // Day code 0 marks an unused slot, which doesn't count as a rule.
        if (rule.day_code == 0) continue;
        has_rules = true;
        if (day_matches(rule.day_code, now.wDayOfWeek) &&
            hour_matches(rule.from_hour, rule.to_hour, now.wHour)) {
            return FALSE;
        }
    }
    // No rules means no restriction; with rules, one of them has to match. With the single rule 9,
    // 8 to 17, Tuesday 10:00 is allowed and any time on Saturday is out of hours.
    return has_rules ? TRUE : FALSE;
}
