// The headless stand-in for the user interface library: the same exports,
// answering as a user who cancels every prompt and never sees a window.

#include <algorithm>
#include <string_view>

#include "vxui/vxui.h"

namespace {

// The values a later dialog would run under; nothing here shows dialogs, but
// the calls keep them as the library does.
struct gina_dispatch {
    HANDLE wlx_handle = nullptr;
    const void* wlx_dispatch = nullptr;
    HINSTANCE resource_instance = nullptr;
    HMODULE error_module = nullptr;
};
gina_dispatch g_dispatch;

constexpr std::u16string_view unknown_error = u"Unknown error";

}  // namespace

extern "C" {

void VXUI_set_gina_dispatch(HANDLE wlx_handle, const void* wlx_dispatch,
                            HINSTANCE resource_instance, HMODULE error_module) {
    g_dispatch = {wlx_handle, wlx_dispatch, resource_instance, error_module};
}

void VXUI_display_error(DWORD, const WCHAR*, DWORD, HWND) {}

void VXUI_get_error_description(DWORD, WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size < 2) {
        return;
    }
    const std::size_t length =
        std::min<std::size_t>(unknown_error.size(), size - 1);
    std::copy_n(unknown_error.data(), length, buffer);
    buffer[length] = u'\0';
}

INT VXUI_password_prompt(DWORD, const WCHAR*, WCHAR*, DWORD, HWND) { return 2; }

INT VXUI_username_password_prompt(DWORD, const WCHAR*, WCHAR*, WCHAR*, DWORD, HWND) {
    return 2;
}

INT VXUI_username_prompt(DWORD, const WCHAR*, WCHAR*, DWORD, HWND) { return 2; }

INT VXUI_new_password_prompt(DWORD, WCHAR*, DWORD, HWND) { return 2; }

INT VXUI_token_insert_prompt(const WCHAR*, const WCHAR*, DWORD, INT*, HWND) { return 2; }

void VXUI_display_password_expiry_warning(DWORD, HWND) {}

// Nobody is there to cancel the countdown, so it runs out at once.
INT VXUI_wait_for_logon_timeout(DWORD, HWND) { return 1; }

INT VXUI_display_message_ex(HWND, DWORD, DWORD) { return 0; }

}  // extern "C"
