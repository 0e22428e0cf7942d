#pragma once
// What the console's prompt dialogs share: their flags and small acts on a
// dialog's controls.

#include "mfc/wnd.h"

// Flags of the password prompts, as the client library passes them.
inline constexpr DWORD VXLX_PROMPT_SHOW_CHANGE_PASSWORD = 0x1;
inline constexpr DWORD VXLX_PROMPT_PASSWORD_EXPIRED = 0x10000;
inline constexpr DWORD VXLX_PROMPT_DEFAULT_PASSWORD = 0x20000;
inline constexpr DWORD VXLX_PROMPT_EMPTY_PASSWORD_ALLOWED = 0x40000;

namespace vxlx_prompt {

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

}  // namespace vxlx_prompt
