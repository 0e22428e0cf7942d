// The user-interface environment: displays, error texts and prompts go to
// the user interface library with the parent window as owner.

#include "vxlx/ui_environment.h"

#include "vxui/vxui.h"

namespace {

// The library is given no message text of ours; it shows its own.
constexpr WCHAR no_message[] = u"";
// In characters, for the wide text that is fetched before being narrowed.
constexpr DWORD ui_error_text_chars = 1024;

}  // namespace

// Adds no set-up of its own. The owner window is read at each call, so a change to it applies from
// the next display or prompt.
VXLX_ui_environment::VXLX_ui_environment(HMODULE module, const WCHAR* settings_name,
                                         const WCHAR* log_name)
    : VXLX_environment(module, settings_name, log_name) {}

void VXLX_ui_environment::display_error(DWORD code) {
    VXUI_display_error(code, nullptr, 0, parent_window);
}

// The size counts characters, and the library writes straight into the caller's buffer.
void VXLX_ui_environment::get_error_description(DWORD code, WCHAR* out, DWORD out_size) {
    VXUI_get_error_description(code, out, out_size);
}

// The library supplies wide text only, so it is fetched into a local buffer and then narrowed to
// the caller's size in bytes. Karte gesperrt in 6 bytes becomes Karte.
void VXLX_ui_environment::get_error_description_a(DWORD code, char* out, DWORD out_bytes) {
    WCHAR text[ui_error_text_chars] = {};
    VXUI_get_error_description(code, text, ui_error_text_chars);
    to_narrow(text, out, out_bytes);
}

// The caller's message is dropped. The library's answer is returned unchanged, here and in the
// other prompts.
INT VXLX_ui_environment::password_prompt(const WCHAR*, WCHAR* password, DWORD flags) {
    return VXUI_password_prompt(0, no_message, password, flags, parent_window);
}

INT VXLX_ui_environment::username_password_prompt(const WCHAR*, WCHAR* user_name,
                                                  WCHAR* password, DWORD flags) {
    return VXUI_username_password_prompt(0, no_message, user_name, password, flags,
                                         parent_window);
}

INT VXLX_ui_environment::username_prompt(const WCHAR*, WCHAR* user_name, DWORD flags) {
    return VXUI_username_prompt(0, no_message, user_name, flags, parent_window);
}

// This export takes no message argument, so there is not even an empty text to pass.
INT VXLX_ui_environment::new_password_prompt(const WCHAR*, WCHAR* password, DWORD flags) {
    return VXUI_new_password_prompt(0, password, flags, parent_window);
}

// Despite its name, the third argument is handed on to the library.
INT VXLX_ui_environment::token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name,
                                             DWORD ignored, INT* polled) {
    return VXUI_token_insert_prompt(token_name, reader_name, ignored, polled, parent_window);
}

void VXLX_ui_environment::display_password_expiry_warning(DWORD days) {
    VXUI_display_password_expiry_warning(days, nullptr);
}

INT VXLX_ui_environment::wait_for_logon_timeout(DWORD minutes) {
    return VXUI_wait_for_logon_timeout(minutes, parent_window);
}

// Here the owner window comes first, not last as in the prompts.
INT VXLX_ui_environment::display_message_ex(DWORD message_code, DWORD flags) {
    return VXUI_display_message_ex(parent_window, message_code, flags);
}
