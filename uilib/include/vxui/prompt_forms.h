#pragma once
// What the system's two families of prompt dialogs share, the user interface
// library's and the console's: the flags the client library passes, the rule
// of the user name and password dialogs' OK button, small acts on a dialog's
// controls and the logon time-out's countdown text (the password dialogs
// themselves: vxui/prompt_dialogs.h). Each family keeps its own templates,
// ids and strings; header only, over the framework (vx_mfc).

#include <cstdint>
#include <string>

#include "mfc/wnd.h"
#include "ui/dialogs.h"
#include "vxlx/secure.h"
#include "win32/format.h"

namespace prompt_forms {

// Flags of the password prompts.
inline constexpr DWORD show_change_password = 0x1;
inline constexpr DWORD password_expired = 0x10000;
inline constexpr DWORD default_password = 0x20000;
inline constexpr DWORD empty_password_allowed = 0x40000;

inline void show_control(CWnd& dialog, int id, bool shown) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

inline void enable_control(CWnd& dialog, int id, bool enabled) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->EnableWindow(enabled ? TRUE : FALSE);
}

// Enter presses the default button even while it is disabled: OK handlers
// ask this first.
inline bool control_enabled(CWnd& dialog, int id) {
    CWnd* control = dialog.GetDlgItem(id);
    return control && control->IsWindowEnabled();
}

// The user name and password dialogs' OK: every shown field that must be
// filled is (the password may stay empty under empty_password_allowed).
inline bool user_password_ok(bool user_name_hidden, bool user_name_empty, bool password_hidden,
                             bool password_empty, DWORD flags) {
    const bool password_ok =
        password_hidden || (flags & empty_password_allowed) != 0 || !password_empty;
    return password_ok && (user_name_hidden || !user_name_empty);
}

// The control ids of a user name and password dialog's template.
struct UserPasswordIds {
    int message, user_name_label, user_name, password_label, password, change_password;
};

// What a user name and password dialog holds between its run and its end:
// the texts given (a null one hides its field), the flags and the box.
struct UserPasswordForm {
    std::u16string message;
    vxlx::SecureU16String password;
    std::u16string user_name;
    int change_password = 0;
    DWORD flags = 0;
    bool user_name_hidden = false;
    bool password_hidden = false;

    void start(std::u16string_view text, const vxlx::SecureU16String* given_password,
               const std::u16string* given_user_name, DWORD given_flags) {
        message = text;
        password_hidden = given_password == nullptr;
        user_name_hidden = given_user_name == nullptr;
        if (given_password) password = *given_password;
        else password.clear();
        user_name = given_user_name ? *given_user_name : std::u16string();
        flags = given_flags;
        change_password = 0;
    }

    // Hides the fields not asked for and the box unless the flags show it.
    void show_fields(CWnd& dialog, const UserPasswordIds& ids) const {
        show_control(dialog, ids.change_password, (flags & show_change_password) != 0);
        show_control(dialog, ids.user_name_label, !user_name_hidden);
        show_control(dialog, ids.user_name, !user_name_hidden);
        show_control(dialog, ids.password_label, !password_hidden);
        show_control(dialog, ids.password, !password_hidden);
    }

    bool ok_allowed() const {
        return user_password_ok(user_name_hidden, user_name.empty(), password_hidden,
                                password.empty(), flags);
    }

    // IDOK, or 3 when "Change password" is ticked.
    INT_PTR ok_result() const { return change_password == 1 ? 3 : IDOK; }
};

// The string ids of a countdown: the units, "Wait for %d %s and %d %s" and
// "Wait for %d %s".
struct CountdownStrings {
    UINT second, seconds, minute, minutes, wait_minutes_seconds, wait_seconds;
};

// The countdown's text for `remaining` seconds: the minutes and seconds with
// their units, or under a minute the seconds alone. `load` gives a string of
// the family's resources by id.
template <class Load>
std::u16string countdown_text(std::int64_t remaining, const CountdownStrings& ids, Load&& load) {
    const int seconds = static_cast<int>(remaining % 60);
    const std::int64_t minutes = remaining / 60;
    const std::u16string seconds_unit = load(seconds == 1 ? ids.second : ids.seconds);
    if (minutes <= 0)
        return win32::format_wide(load(ids.wait_seconds).c_str(), seconds, seconds_unit.c_str());
    // A countdown starts from at most 0xFFFFFFFF minutes.
    return win32::format_wide(load(ids.wait_minutes_seconds).c_str(),
                              static_cast<unsigned>(minutes),
                              load(minutes == 1 ? ids.minute : ids.minutes).c_str(), seconds,
                              seconds_unit.c_str());
}

}  // namespace prompt_forms
