#pragma once
// The exported functions of the user interface library that the client
// library's user-interface environment and the suite-domain service call.
// Texts are UTF-16, buffer sizes are in characters, handles are native
// pointers. Prompts answer 1 OK, 3 OK with the change box ticked, 2 cancel.

#include "win32/types.h"  // HWND

class VXLX_auth_data;
class VXUI_recovery_client;

extern "C" {

// Keeps the four values for later calls; a non-null resource instance becomes
// the library's resource handle. The module names the folder of the error
// texts. With a handle and a table (ui/winlogon.h) the library's dialogs run
// through Winlogon; a table alone sends only its message boxes there.
void VXUI_set_gina_dispatch(HANDLE wlx_handle, const void* wlx_dispatch,
                                     HINSTANCE resource_instance, HMODULE error_module);

// Winlogon's last result (101 to 104) of a dialog run, then 0 until the
// next one.
INT VXUI_get_gina_event();

// A null text shows the code's own description.
void VXUI_display_error(DWORD code, const WCHAR* text, DWORD reserved, HWND parent);

// Fills the buffer with the code's description from the error module's
// files (VXUI_set_gina_dispatch; none: the program's folder), else the
// system's text, else "Unknown error"; cut to size - 1 characters and a
// terminator. A null buffer or a size below 2 leaves it alone.
void VXUI_get_error_description(DWORD code, WCHAR* buffer, DWORD size);

// The same for the code's notes, from the error module's own folder only;
// an empty text when there are none.
void VXUI_get_error_notes(DWORD code, WCHAR* buffer, DWORD size);

// Buffers hold 256 characters (their first texts, read no further) and
// receive the entries, at most 255 characters and a terminator, only on 1
// and 3; a null buffer hides its field. Every other end of the dialog
// (Winlogon's results too) is 2.
INT VXUI_password_prompt(DWORD reserved, const WCHAR* message, WCHAR* password,
                                  DWORD flags, HWND parent);
INT VXUI_username_password_prompt(DWORD reserved, const WCHAR* message,
                                           WCHAR* user_name, WCHAR* password, DWORD flags,
                                           HWND parent);
INT VXUI_username_prompt(DWORD reserved, const WCHAR* message, WCHAR* user_name,
                                  DWORD flags, HWND parent);

// Flags: 0x10000 the password expired, 0x20000 the default password is in
// use, 0x40000 an empty password is allowed. Answers 1 or 2.
INT VXUI_new_password_prompt(DWORD reserved, WCHAR* password, DWORD flags,
                                      HWND parent);

// Ends by itself with the polled value once it is non-zero (1 to 3 kept,
// others give 2).
INT VXUI_token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name,
                                      DWORD reserved, INT* polled, HWND parent);

// The message has no owner window; parent is not used.
void VXUI_display_password_expiry_warning(DWORD days, HWND parent);

// 1 when the countdown ran out (0 minutes: at the first second), 0 when
// cancelled.
INT VXUI_wait_for_logon_timeout(DWORD minutes, HWND parent);

// Code 1 tells the user the password was changed; other codes show nothing. Returns 0.
INT VXUI_display_message_ex(HWND parent, DWORD code, DWORD reserved);
// The same without a parent.
INT VXUI_display_message(DWORD code, DWORD reserved);

// The modules dialog: the modules loaded in the calling process, or every
// existing file whose path is a section name of the INI file (a null path
// lists nothing).
void VXUI_display_modules();
void VXUI_display_installed_modules(const WCHAR* ini_path);

// The recovery wizard (vxui/recovery_client.h): the key material of the
// administrator's response goes to `receiver`. Returns the response type
// and then writes the id, the recovery type (0 machine, 1 user) and the
// extra value (type 3 only, else 0); 0, nothing written, when the wizard
// was cancelled or could not run. Under a Winlogon dispatch it runs on a
// worker thread behind a hidden dialog that Winlogon may end.
INT VXUI_client_recovery_wizard_ex(HWND parent, VXUI_recovery_client* client, DWORD* id,
                                   DWORD* recovery_type, VXLX_auth_data* receiver, DWORD* extra);
// The same without a parent.
INT VXUI_client_recovery_wizard(VXUI_recovery_client* client, DWORD* id, DWORD* recovery_type,
                                VXLX_auth_data* receiver, DWORD* extra);

// Tells the user the recovery is complete: after a user recovery (type 1)
// that reset the password, with the client's completion value.
void VXUI_display_recovery_complete_ex(HWND parent, VXUI_recovery_client* client,
                                       DWORD recovery_type, DWORD reset);
// The same without a parent.
void VXUI_display_recovery_complete(VXUI_recovery_client* client, DWORD recovery_type,
                                    DWORD reset);

}  // extern "C"

inline constexpr DWORD VXUI_NEW_PASSWORD_EXPIRED = 0x10000;
inline constexpr DWORD VXUI_NEW_PASSWORD_DEFAULT = 0x20000;
inline constexpr DWORD VXUI_NEW_PASSWORD_EMPTY_ALLOWED = 0x40000;
