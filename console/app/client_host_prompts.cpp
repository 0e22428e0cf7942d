// The console client host's prompts and displays: each runs one of the
// console's dialogs and copies its answer back into the caller's buffers.

#include "client_host.h"

#include "console_strings.h"
#include "mfc/app.h"
#include "prompts/error_dialog.h"
#include "prompts/new_password_dialog.h"
#include "prompts/password_dialog.h"
#include "vxui/prompt_forms.h"
#include "prompts/timeout_dialog.h"
#include "prompts/token_insert_dialog.h"
#include "prompts/user_name_password_dialog.h"
#include "ui/message_box.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/format.h"
#include "win32/text.h"

namespace {

// The caller's buffers: 256 characters, the last kept for the terminator.
constexpr std::size_t buffer_chars = 256;

// Tested in display_error before run_prompt, so neither this code nor 0 opens a trace scope or a
// dialog.
constexpr DWORD user_cancelled = 0xE0000000;

// A format with one argument, the user's name, filled in by user_message; a changed text must keep
// exactly that one placeholder.
constexpr UINT IDS_ENTER_PASSWORD_FOR = 3163;
constexpr UINT IDS_PASSWORD_EXPIRED = 4047;
constexpr UINT IDS_DEFAULT_PASSWORD = 4048;
constexpr UINT IDS_SELECT_NEW_PASSWORD = 4049;
// A format too: its one argument is the number of days, a DWORD and not a string.
constexpr UINT IDS_PASSWORD_EXPIRES = 4052;
constexpr UINT IDS_PASSWORD_CHANGED = 4060;

constexpr DWORD message_password_changed = 1;

// The length scan stops at 256, so a buffer without a terminator yields 256 characters instead of
// running on into foreign memory. Null and an empty buffer both come back as an empty string; a
// caller who must tell them apart has to test the pointer.
std::u16string read_buffer(const WCHAR* buffer) {
    return buffer ? std::u16string(buffer, win32::text_length(buffer, buffer_chars))
                  : std::u16string();
}

// The same bounds as read_buffer, but the characters go through a view straight into the secure
// string. Going through read_buffer would leave a copy of the password in an ordinary string.
vxlx::SecureU16String read_secret(const WCHAR* buffer) {
    vxlx::SecureU16String text;
    if (buffer) text.assign(std::u16string_view(buffer, win32::text_length(buffer, buffer_chars)));
    return text;
}

// An answer of 300 characters is cut to 255, which leaves the last place for the terminator. A
// null buffer is skipped, so callers may pass on an optional buffer without testing it.
void write_buffer(WCHAR* buffer, std::u16string_view text) {
    if (buffer) win32::copy_text(buffer, buffer_chars, text.substr(0, buffer_chars - 1));
}

// The message of the user name dialogs: the user asked for, as the password
// dialog names it.
std::u16string user_message(const WCHAR* user) {
    // The temporary format string lives until the end of the full expression, so its c_str() stays
    // valid for the whole call. Without a user the message is empty and no format is loaded.
    return user ? win32::format_wide(VXLX_console_string(IDS_ENTER_PASSWORD_FOR).c_str(), user)
                : std::u16string();
}

// Compares at full width before narrowing. 1 and 3 pass; 2, 7 or -1 all become 2, so callers need
// only compare with VXLX_PROMPT_CANCEL to know whether there is an answer to copy.
INT answer_of(INT_PTR result) {
    return result == VXLX_PROMPT_OK || result == VXLX_PROMPT_OK_CHANGE
               ? static_cast<INT>(result)
               : VXLX_PROMPT_CANCEL;
}

// Runs a prompt; whatever it throws is traced and answered with `failed`
// (a cancel, for the prompts).
template <class Prompt>
INT run_prompt(const char* name, Prompt&& prompt, INT failed = VXLX_PROMPT_CANCEL) noexcept {
    // The function is noexcept, so an exception leaving it would end the process. The scope is
    // opened inside the try: a failure in opening it is caught as well, and unwinding closes it
    // before the handler runs.
    try {
        VXLX_trace_scope scope(name);
        return prompt();
    } catch (...) {
        VXLX_swallow_current();
        return failed;
    }
}

}  // namespace

void CVxLxKrdClientHost::display_error(DWORD code) {
    if (code == 0 || code == user_cancelled) return;
    run_prompt("CVxLxKrdClientHost::display_error", [&] {
        CErrorDialog dialog(this);
        dialog.show(code, nullptr, nullptr);
        // A value only because run_prompt returns an INT; the slot itself is void, so a dialog
        // that failed to show leaves just its trace.
        return 0;
    });
}

// Goes through the virtual slot with the parent, so a class that overrides password_prompt_in
// changes this prompt too.
INT CVxLxKrdClientHost::password_prompt(const WCHAR* user, WCHAR* password, DWORD flags) {
    return password_prompt_in(nullptr, user, password, flags);
}

INT CVxLxKrdClientHost::username_password_prompt(const WCHAR* user, WCHAR* user_name,
                                                 WCHAR* password, DWORD flags) {
    return username_password_prompt_in(nullptr, user, user_name, password, flags);
}

INT CVxLxKrdClientHost::token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name,
                                            DWORD ignored, INT* polled) {
    return token_insert_prompt_in(nullptr, token_name, reader_name, ignored, polled);
}

// The flags are not used here, which also holds for calls that arrive from
// username_password_prompt_in.
INT CVxLxKrdClientHost::password_prompt_in(HWND parent, const WCHAR* user, WCHAR* password,
                                           DWORD) {
    return run_prompt("CVxLxKrdClientHost::password_prompt_in", [&] {
        CPasswordDialog dialog(CWnd::FromHandle(parent));
        // The buffer is input as well: its text is what the field starts with. A caller with
        // nothing to suggest must still put a terminator at its start.
        const INT answer = answer_of(dialog.run(user, read_secret(password)));
        // Both 1 and 3 copy the password back; on a cancel, or if the dialog throws, the caller's
        // old text stays as it was.
        if (answer != VXLX_PROMPT_CANCEL) write_buffer(password, dialog.password().view());
        return answer;
    });
}

INT CVxLxKrdClientHost::username_password_prompt_in(HWND parent, const WCHAR* user,
                                                    WCHAR* user_name, WCHAR* password,
                                                    DWORD flags) {
    // Decided before run_prompt, so that only the password prompt's own scope appears in the
    // trace.
    if (!user_name) return password_prompt_in(parent, user, password, flags);
    return run_prompt("CVxLxKrdClientHost::username_password_prompt_in", [&] {
        CUserNamePasswordDialog dialog(CWnd::FromHandle(parent));
        // The name and the secret are locals because run takes their addresses; they have to live
        // until the dialog has ended.
        const std::u16string name = read_buffer(user_name);
        const vxlx::SecureU16String secret = read_secret(password);
        // A null password buffer must reach the dialog as a null pointer, not as an empty secret:
        // null hides the field, while an empty buffer shows it empty.
        const INT answer = answer_of(
            dialog.run(user_message(user), password ? &secret : nullptr, &name, flags));
        if (answer != VXLX_PROMPT_CANCEL) {
            write_buffer(password, dialog.password().view());
            write_buffer(user_name, dialog.user_name());
        }
        return answer;
    });
}

INT CVxLxKrdClientHost::username_prompt(const WCHAR* user, WCHAR* user_name, DWORD flags) {
    return run_prompt("CVxLxKrdClientHost::username_prompt", [&] {
        CUserNamePasswordDialog dialog;
        const std::u16string name = read_buffer(user_name);
        // The null secret is what hides the password field. A null user_name is tolerated: the
        // dialog starts with an empty name and write_buffer drops the answer.
        const INT answer = answer_of(dialog.run(user_message(user), nullptr, &name, flags));
        if (answer != VXLX_PROMPT_CANCEL) write_buffer(user_name, dialog.user_name());
        return answer;
    });
}

INT CVxLxKrdClientHost::new_password_prompt(const WCHAR*, WCHAR* password, DWORD flags) {
    return run_prompt("CVxLxKrdClientHost::new_password_prompt", [&] {
        // Expiry is tested first and wins when both bits are set: 0x30000 gives string 4047, not
        // 4048.
        const UINT title = (flags & prompt_forms::password_expired)  ? IDS_PASSWORD_EXPIRED
                           : (flags & prompt_forms::default_password) ? IDS_DEFAULT_PASSWORD
                                                                    : IDS_SELECT_NEW_PASSWORD;
        CNewPasswordDialog dialog;
        const INT_PTR result =
            dialog.run(read_secret(password), VXLX_console_string(title), flags);
        // Not answer_of with a common copy, as in the other prompts: here 3 is passed on but
        // leaves the buffer with its old text, so the caller finds a new password there only after
        // 1.
        if (result == IDOK) {
            write_buffer(password, dialog.password().view());
            return VXLX_PROMPT_OK;
        }
        return result == VXLX_PROMPT_OK_CHANGE ? VXLX_PROMPT_OK_CHANGE : VXLX_PROMPT_CANCEL;
    });
}

INT CVxLxKrdClientHost::token_insert_prompt_in(HWND parent, const WCHAR* token_name,
                                               const WCHAR* reader_name, DWORD, INT* polled) {
    return run_prompt("CVxLxKrdClientHost::token_insert_prompt_in", [&] {
        CTokenInsertDialog dialog(CWnd::FromHandle(parent));
        // The caller must keep `polled` valid until this returns, since the dialog reads it while
        // it is open.
        const INT_PTR result = dialog.run(token_name, reader_name, polled);
        // The value another thread stored can end the dialog, so it is checked before it is
        // returned: 3 passes, 9 becomes 2.
        return result >= 1 && result <= 3 ? static_cast<INT>(result) : VXLX_PROMPT_CANCEL;
    });
}

void CVxLxKrdClientHost::display_password_expiry_warning(DWORD days) {
    run_prompt("CVxLxKrdClientHost::display_password_expiry_warning", [&] {
        // Kept in a local so that the text outlives the box, which reads it through a bare
        // pointer.
        const std::u16string text =
            win32::format_wide(VXLX_console_string(IDS_PASSWORD_EXPIRES).c_str(), days);
        AfxMessageBox(text.c_str(), MB_OK);
        return 0;
    });
}

INT CVxLxKrdClientHost::wait_for_logon_timeout(DWORD minutes) {
    // The last argument replaces the default answer for a failure. That default is 2, which is not
    // zero and so could pass for a countdown that ran out; 0 reports a cancel.
    return run_prompt("CVxLxKrdClientHost::wait_for_logon_timeout", [&] {
        CTimeoutDialog dialog;
        return dialog.run(minutes) ? 1 : 0;
    }, 0);
}

INT CVxLxKrdClientHost::display_message_ex(DWORD message_code, DWORD) {
    if (message_code != message_password_changed) return 0;
    run_prompt("CVxLxKrdClientHost::display_message_ex", [&] {
        return AfxMessageBox(VXLX_console_string(IDS_PASSWORD_CHANGED).c_str(),
                             MB_OK | MB_ICONINFORMATION);
    });
    // The button pressed, or a failure to show the box, is dropped: the slot answers 0 either way.
    return 0;
}
