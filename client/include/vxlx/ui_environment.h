#pragma once
// The user-interface variant of the environment: error display, error texts
// and every prompt go to the user interface library's exports, with the
// environment's parent window as owner. A program that makes one links the
// user interface library (VxUILib, or a test double with the same exports).

#include "vxlx/environment.h"
#include "win32/types.h"  // HWND

class VXLX_ui_environment : public VXLX_environment {
public:
    VXLX_ui_environment(HMODULE module, const WCHAR* settings_name, const WCHAR* log_name);

    void display_error(DWORD code) override;
    void get_error_description(DWORD code, WCHAR* out, DWORD out_size) override;
    // The library's text into 1024 characters, then to_narrow.
    void get_error_description_a(DWORD code, char* out, DWORD out_bytes) override;
    // The message argument is not shown; the library gets an empty text.
    INT password_prompt(const WCHAR* message, WCHAR* password, DWORD flags) override;
    INT username_password_prompt(const WCHAR* message, WCHAR* user_name, WCHAR* password,
                                 DWORD flags) override;
    INT username_prompt(const WCHAR* message, WCHAR* user_name, DWORD flags) override;
    INT new_password_prompt(const WCHAR* message, WCHAR* password, DWORD flags) override;
    INT token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name, DWORD ignored,
                            INT* polled) override;
    // The warning has no owner window.
    void display_password_expiry_warning(DWORD days) override;
    INT wait_for_logon_timeout(DWORD minutes) override;
    INT display_message_ex(DWORD message_code, DWORD flags) override;

protected:
    // Empty: no host of the system sets it, so dialogs open without an owner.
    HWND parent_window = nullptr;
};
