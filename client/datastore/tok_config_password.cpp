// VXUSER_tok_config: the rules a new password must meet, in the order they
// are checked, and the expiry of the current password. Passwords are never
// traced and never copied here.

#include "vxlx/tok_config.h"

#include "datastore/tok_config_chars.h"
#include "util/date_time.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// is_anagram compares no longer texts than this. Its matching is quadratic, so the limit keeps it
// to at most 256 * 256 = 65536 comparisons.
constexpr std::size_t max_compared_units = 256;
constexpr std::uint32_t seconds_per_day = 86400;

// Null becomes the empty text, so a missing password has length 0 and the rules below need no null
// test of their own. The view borrows the caller's buffer and ends at the first zero unit.
std::u16string_view view_of(const WCHAR* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The empty text counts as all digits. is_sequence depends on that when one password is just the
// other with digits added or dropped.
bool all_digits(std::u16string_view text) {
    for (WCHAR unit : text) {
        if (!vxlx::policy::is_digit(unit)) return false;
    }
    return true;
}

// Lower-case letter, upper-case letter, digit, punctuation: how many of the
// four are present.
int class_count(std::u16string_view text) {
    // The else-if chain lets one unit set at most one flag, and a unit that fits none of the four
    // adds nothing. "secret1!" sets lower, digit and punctuation and gives 3.
    bool lower = false, upper = false, digit = false, punctuation = false;
    for (WCHAR unit : text) {
        if (vxlx::policy::is_upper(unit)) upper = true;
        else if (vxlx::policy::is_lower(unit)) lower = true;
        else if (vxlx::policy::is_digit(unit)) digit = true;
        else if (vxlx::policy::is_punctuation(unit)) punctuation = true;
    }
    return int(lower) + int(upper) + int(digit) + int(punctuation);
}

// A SYSTEMTIME that names a real instant: month, day of that month, hour,
// minute and second in range. The platform's conversion checks exactly that.
bool is_valid_date(const SYSTEMTIME& time) {
    // Only the success of the conversion matters; the converted value is dropped.
    FILETIME ignored{};
    return SystemTimeToFileTime(&time, &ignored) != FALSE;
}

// A null date gets its own message, because the fields are read below. The casts make each WORD
// field match its %u.
void trace_bad_date(const VXLX_trace_scope& scope, const SYSTEMTIME* time) {
    if (time == nullptr) {
        scope.print("no date of the last change");
        return;
    }
    scope.print("last change is not a date: %u-%u-%u %u:%u:%u", unsigned(time->wYear),
                unsigned(time->wMonth), unsigned(time->wDay), unsigned(time->wHour),
                unsigned(time->wMinute), unsigned(time->wSecond));
}

}  // namespace

// Returns quietly when the password passes and throws the code of the first broken rule. The tests
// rely on the order: user state, length, form, history.
void VXUSER_tok_config::check_new_password_conformance(const WCHAR* old_password,
                                                       const WCHAR* new_password,
                                                       const DWORD* history,
                                                       DWORD history_count) {
    VXLX_trace_scope scope("VXUSER_tok_config::check_new_password_conformance");
    require_unlocked();
    // Length is counted in UTF-16 units, so a character outside the basic plane counts as two.
    const std::size_t length = view_of(new_password).size();
    // Both bounds are inclusive. If the minimum lies above the maximum no length passes: with 10
    // and 5, seven units are too short and eleven are too long.
    if (length < token_config_.min_length) VXLX_throw(VXUSER_E_PASSWORD_TOO_SHORT);
    if (length > token_config_.max_length) VXLX_throw(VXUSER_E_PASSWORD_TOO_LONG);
    check_password_form(old_password, new_password);
    check_history(new_password, history, history_count);
}

// Rules 3 to 6: template, default password, likeness to the old one,
// forbidden forms and the character classes.
void VXUSER_tok_config::check_password_form(const WCHAR* old_password,
                                            const WCHAR* new_password) {
    const DWORD flags = token_config_.flags;
    // The template applies whatever the flags say; minima of 0 are what switch it off.
    if (!match_template(new_password)) VXLX_throw(VXUSER_E_PASSWORD_RULE);
    if ((flags & VXUSER_POLICY_NO_DEFAULT) && is_default_password(new_password)) {
        VXLX_throw(VXUSER_E_PASSWORD_RULE);
    }
    // Without an old password the likeness rules are skipped. The equality test needs no flag and
    // must come first: equal texts are also anagrams, and would otherwise be reported as a broken
    // rule instead of reuse.
    if (old_password != nullptr) {
        if (view_of(old_password) == view_of(new_password)) VXLX_throw(VXUSER_E_PASSWORD_REUSED);
        if (((flags & VXUSER_POLICY_NO_ANAGRAM) && is_anagram(old_password, new_password)) ||
            ((flags & VXUSER_POLICY_NO_SEQUENCE) && is_sequence(old_password, new_password))) {
            VXLX_throw(VXUSER_E_PASSWORD_RULE);
        }
    }
    if (((flags & VXUSER_POLICY_NO_TRIVIAL) && is_trivial(new_password)) ||
        ((flags & VXUSER_POLICY_NO_PALINDROME) && is_palindrome(new_password)) ||
        ((flags & VXUSER_POLICY_NO_USER_NAME) && is_user_name(new_password))) {
        VXLX_throw(VXUSER_E_PASSWORD_RULE);
    }
    if ((flags & VXUSER_POLICY_THREE_CLASSES) && class_count(view_of(new_password)) < 3) {
        VXLX_throw(VXUSER_E_PASSWORD_RULE);
    }
}

// Only the newest min(history size, count) values count: the array's tail.
void VXUSER_tok_config::check_history(const WCHAR* new_password, const DWORD* history,
                                      DWORD history_count) {
    const DWORD size = token_config_.history_size;
    if (size == 0 || history_count == 0 || history == nullptr) return;
    // With size 3 and ten values, three are compared: indexes 7, 8 and 9. Since compared is at
    // most history_count, the start index below cannot wrap under zero.
    const DWORD compared = size < history_count ? size : history_count;
    // The history holds hashes and not texts, so the new password is hashed once, and only after
    // the early return has found something to compare.
    const DWORD hash = hash_password(new_password);
    for (DWORD i = history_count - compared; i < history_count; ++i) {
        if (history[i] == hash) VXLX_throw(VXUSER_E_PASSWORD_REUSED);
    }
}

// The whole text must equal the name, ignoring case: for the user Alice, "aLICE" matches and
// "Alice2" does not.
BOOL VXUSER_tok_config::is_user_name(const WCHAR* text) {
    WCHAR name[VXUSER_USER_NAME_UNITS] = {};
    get_user_name(name, VXUSER_USER_NAME_UNITS);
    // Forces a terminator, so that view_of stops inside the array however much of it was filled.
    name[VXUSER_USER_NAME_UNITS - 1] = 0;
    return win32::equals_ignore_case(view_of(text), std::u16string_view(name));
}

BOOL VXUSER_tok_config::match_template(const WCHAR* text) {
    // The index into this array is also the class code given to check_template_char, so the order
    // of the minima must follow the codes: letters, digits, punctuation, letters or digits.
    const BYTE minima[] = {token_config_.min_letters, token_config_.min_digits,
                           token_config_.min_punctuation, token_config_.min_letters_or_digits};
    const std::u16string_view password = view_of(text);
    for (DWORD template_class = 0; template_class < 4; ++template_class) {
        std::size_t count = 0;
        // Each class makes its own pass, so a unit may count twice. "a1!b2" has two letters, two
        // digits, one punctuation mark and four letters or digits.
        for (WCHAR unit : password) {
            if (check_template_char(template_class, unit)) ++count;
        }
        if (count < minima[template_class]) return FALSE;
    }
    return TRUE;
}

BOOL VXUSER_tok_config::check_template_char(DWORD template_class, WCHAR character) {
    using namespace vxlx::policy;
    switch (template_class) {
    case VXUSER_CLASS_LETTER: return is_letter(character);
    case VXUSER_CLASS_DIGIT: return is_digit(character);
    case VXUSER_CLASS_PUNCTUATION: return is_punctuation(character);
    case VXUSER_CLASS_LETTER_OR_DIGIT: return is_letter(character) || is_digit(character);
    default: return FALSE;
    }
}

BOOL VXUSER_tok_config::is_anagram(const WCHAR* old_password, const WCHAR* new_password) {
    const std::u16string_view old_text = view_of(old_password);
    const std::u16string_view new_text = view_of(new_password);
    // Equal sizes are what make the one-way matching below sufficient: if every old unit finds a
    // partner, no new unit is left over. Texts above the limit are reported as no anagram.
    if (old_text.size() != new_text.size() || old_text.size() > max_compared_units) return FALSE;
    // Each character of the old text uses up one equal, unused character of
    // the new one.
    std::vector<bool> used(new_text.size(), false);
    // For "aab" and "abb" the first a takes index 0, the second a finds no unused partner, and the
    // result is FALSE.
    for (WCHAR unit : old_text) {
        bool found = false;
        for (std::size_t i = 0; i < new_text.size() && !found; ++i) {
            if (!used[i] && new_text[i] == unit) used[i] = found = true;
        }
        if (!found) return FALSE;
    }
    return TRUE;
}

// All-digit PINs (as many digits required as the maximum length) may only
// differ in digits, so the rule is off for them.
BOOL VXUSER_tok_config::is_sequence(const WCHAR* old_password, const WCHAR* new_password) {
    if (token_config_.min_digits == token_config_.max_length) return FALSE;
    std::u16string_view old_text = view_of(old_password);
    std::u16string_view new_text = view_of(new_password);
    // Equal texts would leave two empty rests, which all_digits accepts, so they are ruled out
    // here.
    if (old_text == new_text) return FALSE;
    std::size_t common = 0;
    while (common < old_text.size() && common < new_text.size() &&
           old_text[common] == new_text[common]) {
        ++common;
    }
    // After the common start both rests must be digits. "spring19" and "spring20" leave "19" and
    // "20", a sequence; "spring19" and "sprint19" leave "g19" and "t19", which is none.
    return all_digits(old_text.substr(common)) && all_digits(new_text.substr(common));
}

BOOL VXUSER_tok_config::is_palindrome(const WCHAR* text) {
    const std::u16string_view password = view_of(text);
    // j is one past the right-hand unit, so an empty text needs no size - 1 that would wrap. Empty
    // and one-unit texts run no comparison and count as palindromes.
    for (std::size_t i = 0, j = password.size(); i + 1 < j; ++i, --j) {
        if (password[i] != password[j - 1]) return FALSE;
    }
    return TRUE;
}

// Returns the days left when the warning is due and 0 when there is nothing to report; a password
// that must be changed is reported by throwing.
DWORD VXUSER_tok_config::check_password_expiry(const WCHAR* password,
                                               const SYSTEMTIME* last_change) {
    VXLX_trace_scope scope("VXUSER_tok_config::check_password_expiry");
    require_unlocked();
    if ((token_config_.flags & VXUSER_POLICY_NO_DEFAULT) && is_default_password(password)) {
        VXLX_throw(VXUSER_E_DEFAULT_PASSWORD);
    }
    // A required change counts even when no maximum age is set, so it is tested before the age.
    if (is_change_required()) VXLX_throw(VXUSER_E_PASSWORD_EXPIRED);
    const DWORD max_age = token_config_.max_password_age;
    if (max_age == 0) return 0;
    // A damaged date would give a meaningless age; ask for a new password.
    if (last_change == nullptr || !is_valid_date(*last_change)) {
        trace_bad_date(scope, last_change);
        VXLX_throw(VXUSER_E_PASSWORD_EXPIRED);
    }
    // The current time is local, so last_change is read as local time too.
    const VXLX_date_time now_time = VXLX_date_time::from_local_time();
    const VXLX_date_time last_time(*last_change);
    // A later year would wrap the seconds count; it is in the future anyway.
    if (last_time.year > now_time.year) return 0;
    const std::uint32_t now = now_time.to_seconds();
    const std::uint32_t last = last_time.to_seconds();
    // Keeps the unsigned subtraction below from wrapping when the last change lies ahead of the
    // clock.
    if (last >= now) return 0;
    // The division drops part days: 29 days and 23 hours count as 29.
    const std::uint32_t days = (now - last) / seconds_per_day;
    if (days >= max_age) VXLX_throw(VXUSER_E_PASSWORD_EXPIRED);
    // At least 1 here, because days is below max_age, so a returned 0 cannot be mistaken for a
    // last day. With age 30 and warning 5, 27 days leave 3, which is returned; 24 days leave 6,
    // which gives 0.
    const DWORD left = max_age - days;
    const DWORD warning = token_config_.expiry_warning;
    return warning != 0 && left <= warning ? left : 0;
}
