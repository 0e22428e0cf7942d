#pragma once
// What the prompts' dialogs share: the fields' limit, the password prompts'
// flags and small acts on a dialog's controls.

#include "mfc/wnd.h"

namespace vxui {

// The most characters a field takes (a caller's buffer holds one more).
inline constexpr int field_limit = 255;

// Flags of the password prompts.
inline constexpr DWORD show_change_password = 0x1;
inline constexpr DWORD empty_password_allowed = 0x40000;

inline void show_control(CWnd& dialog, int id, bool shown) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

inline void enable_control(CWnd& dialog, int id, bool enabled) {
    if (CWnd* control = dialog.GetDlgItem(id)) control->EnableWindow(enabled ? TRUE : FALSE);
}

inline bool control_enabled(CWnd& dialog, int id) {
    CWnd* control = dialog.GetDlgItem(id);
    return control && control->IsWindowEnabled();
}

}  // namespace vxui
