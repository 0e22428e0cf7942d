// The library's exports: the Winlogon dispatch, the prompts and the plain
// messages. Each export starts the library first (once) and shows its
// dialog modally on the caller's thread.

#include <algorithm>

#include "library_app.h"
#include "library_state.h"
#include "mfc/module_state.h"
#include "logon_timeout_dialog.h"
#include "new_password_dialog.h"
#include "token_insert_dialog.h"
#include "user_password_dialog.h"
#include "ui/message_box.h"
#include "vxui/vxui.h"
#include "win32/format.h"

namespace {

// Turns C calls into modal dialogs and message boxes, and their results into the small integers
// callers receive. A prompt views the caller's texts through null-tolerant helpers, runs a dialog
// object on the stack, maps its result to a known value and copies entries back only when the user
// accepted. The one-field prompts forward to the two-field prompt, with a null pointer standing
// for the field they lack. The Winlogon handle, dispatch table and pending event are process-wide,
// so a call to set the dispatch affects the prompts that follow it.
constexpr UINT IDS_NEW_PASSWORD_EXPIRED = 8119;
constexpr UINT IDS_NEW_PASSWORD_DEFAULT = 8120;
constexpr UINT IDS_NEW_PASSWORD = 8121;
constexpr UINT IDS_PASSWORD_EXPIRES = 8124;
constexpr UINT IDS_PASSWORD_CHANGED = 8151;

// Equals IDCANCEL, and is also what a prompt returns when the library cannot start, so callers
// cannot tell the two apart.
constexpr INT prompt_cancelled = 2;

// A caller's text or buffer: read no further than the buffer it may be
// (256 characters) and cut to what a field takes.
std::u16string_view caller_text(const WCHAR* text) {
    // A null pointer becomes an empty view, so a caller that must tell "no buffer" from "empty
    // text" has to test the pointer itself.
    if (!text) return {};
    constexpr std::size_t buffer_size = vxui::field_limit + 1;
    // The search stops at the first terminator, so a short text is not read beyond it. With none
    // in 256 characters the length is 256, which the next line cuts to 255.
    const std::size_t length = std::find(text, text + buffer_size, u'\0') - text;
    return {text, std::min<std::size_t>(length, vxui::field_limit)};
}

// An entry into a caller's 256-character buffer, terminated.
void copy_back(WCHAR* buffer, std::u16string_view text) {
    // At most 255 characters are copied, which puts the terminator at index 255 at the latest, the
    // last place in the buffer.
    const std::size_t length = std::min<std::size_t>(text.size(), vxui::field_limit);
    std::copy_n(text.data(), length, buffer);
    buffer[length] = u'\0';
}

// Reads to the terminator without a bound, so it suits messages and names but not the callers'
// fixed-size buffers. The null test is needed because a string view must not be built from a null
// pointer.
std::u16string_view text_of(const WCHAR* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

// 1 OK, 3 OK with Change password; everything else (Cancel, Winlogon's
// results, a dialog that was not made) is a cancel.
INT prompt_result(INT_PTR result) {
    // For example, 3 stays 3, while 101 and -1 both become 2.
    return result == 1 || result == 3 ? static_cast<INT>(result) : prompt_cancelled;
}

}  // namespace

extern "C" {

void VXUI_set_gina_dispatch(HANDLE wlx_handle, const void* wlx_dispatch,
                            HINSTANCE resource_instance, HMODULE error_module) {
    // Started first, so the application's own start never replaces the
    // resources given here.
    vxui::start_library();
    vxui::g_wlx_handle.store(wlx_handle);
    vxui::g_wlx_dispatch.store(static_cast<const WLX_DISPATCH_VERSION_1_0*>(wlx_dispatch));
    vxui::g_resource_instance.store(resource_instance);
    vxui::g_error_module.store(error_module);
    // A null instance leaves the current resource handle as it is, so clearing the dispatch does
    // not undo an earlier choice of resources.
    if (resource_instance) AfxSetResourceHandle(resource_instance);
}

// Reads and clears in one step, so an event is handed out once and the next call gives 0 until
// another is recorded.
INT VXUI_get_gina_event() { return vxui::g_pending_wlx_event.exchange(0); }

INT VXUI_username_password_prompt(DWORD reserved, const WCHAR* message, WCHAR* user_name,
                                  WCHAR* password, DWORD flags, HWND parent) {
    if (!vxui::start_library()) return prompt_cancelled;
    const std::u16string user_text(caller_text(user_name));
    const vxlx::SecureU16String password_text(caller_text(password));
    // Owned by the object made from the caller's window handle. The entries are read from this
    // object after Run returns, so it has to outlive the dialog on screen.
    CUserPasswordDlg dialog(vxui::parent_object(parent));
    // Null is passed for a missing buffer and the address of a possibly empty copy for a present
    // one, which lets the dialog tell a field that is not wanted from one that starts empty.
    const INT result = prompt_result(dialog.Run(reserved, text_of(message),
                                                password ? &password_text : nullptr,
                                                user_name ? &user_text : nullptr, flags));
    // Returning here keeps both buffers untouched on a cancel. Results 1 and 3 go on to the
    // write-back.
    if (result == prompt_cancelled) return result;
    if (user_name) copy_back(user_name, dialog.user_name());
    if (password) copy_back(password, dialog.password().view());
    return result;
}

INT VXUI_password_prompt(DWORD reserved, const WCHAR* message, WCHAR* password, DWORD flags,
                         HWND parent) {
    return VXUI_username_password_prompt(reserved, message, nullptr, password, flags, parent);
}

INT VXUI_username_prompt(DWORD reserved, const WCHAR* message, WCHAR* user_name, DWORD flags,
                         HWND parent) {
    return VXUI_username_password_prompt(reserved, message, user_name, nullptr, flags, parent);
}

INT VXUI_new_password_prompt(DWORD reserved, WCHAR* password, DWORD flags, HWND parent) {
    if (!vxui::start_library()) return prompt_cancelled;
    // Expired is tested first, so it wins when both flags are set.
    const UINT message_id = (flags & VXUI_NEW_PASSWORD_EXPIRED)   ? IDS_NEW_PASSWORD_EXPIRED
                            : (flags & VXUI_NEW_PASSWORD_DEFAULT) ? IDS_NEW_PASSWORD_DEFAULT
                                                                  : IDS_NEW_PASSWORD;
    const vxlx::SecureU16String initial(caller_text(password));
    CNewPasswordDlg dialog(vxui::parent_object(parent));
    // Unlike the user name and password prompt, a result of 3 is no success here: anything but
    // IDOK cancels and leaves the buffer alone.
    if (dialog.Run(reserved, initial, vxui::load_string(message_id), flags) != IDOK)
        return prompt_cancelled;
    if (password) copy_back(password, dialog.password().view());
    return IDOK;
}

INT VXUI_token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name, DWORD,
                             INT* polled, HWND parent) {
    if (!vxui::start_library()) return prompt_cancelled;
    CTokenInsertDlg dialog(vxui::parent_object(parent));
    // The reader name goes on as a raw pointer, so null still means that no reader was named. The
    // polled value is read while the dialog is up, so it must stay valid until this call returns.
    const INT_PTR result = dialog.Run(text_of(token_name), reader_name, polled);
    // Values from 1 to 3 pass unchanged, whether from a button or from the polled value; 0, 7 or
    // -1 would come back as 2.
    return result >= 1 && result <= 3 ? static_cast<INT>(result) : prompt_cancelled;
}

void VXUI_display_password_expiry_warning(DWORD days, HWND) {
    if (!vxui::start_library()) return;
    // The loaded string is the format and the days its one argument, so the resource text needs a
    // placeholder that fits a DWORD.
    const std::u16string text =
        win32::format_wide(vxui::load_string(IDS_PASSWORD_EXPIRES).c_str(), days);
    vxui::VxMessageBox(text.c_str(), MB_OK);
}

INT VXUI_wait_for_logon_timeout(DWORD minutes, HWND parent) {
    // A failed start gives 0, the same answer as a cancelled countdown; 1 means that the time ran
    // out.
    if (!vxui::start_library()) return 0;
    CLogonTimeoutDlg dialog(vxui::parent_object(parent));
    return dialog.Run(minutes);
}

INT VXUI_display_message_ex(HWND parent, DWORD code, DWORD) {
    // The code is tested first, so an unknown one returns without starting the library. The result
    // is 0 whether or not a box was shown.
    if (code != 1 || !vxui::start_library()) return 0;
    vxui::VxMessageBoxId(parent, IDS_PASSWORD_CHANGED, MB_ICONINFORMATION);
    return 0;
}

INT VXUI_display_message(DWORD code, DWORD reserved) {
    return VXUI_display_message_ex(nullptr, code, reserved);
}

}  // extern "C"
