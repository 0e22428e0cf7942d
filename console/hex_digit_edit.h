#pragma once
// The edit control of one group of an activation code: only hexadecimal
// digits reach it, a full group moves the focus to the next group and a
// Backspace in an empty one back to the previous group, and a paste goes to
// the parent, which spreads a pasted code over all the groups.

#include "mfc/controls.h"

class CVxLxHexDigitEdit : public CEdit {
    DECLARE_DYNAMIC(CVxLxHexDigitEdit)
public:
    // The neighbouring groups (null: none). The handles are borrowed.
    void set_next_field(HWND edit) { next_ = edit; }
    void set_previous_field(HWND edit) { previous_ = edit; }

    // Key down, before translation: Ctrl+C, Ctrl+V, Ctrl+X, the editing and
    // navigation keys (virtual keys below 0x30), A to F, and the digits of
    // the main block and keypad without Shift pass; any other key beeps
    // (MB_ICONWARNING) and is dropped.
    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    // Full (the text has reached the limit): focus to the next group. Empty
    // after Backspace: focus to the previous group.
    void OnKeyUp(UINT key, UINT repeat_count, UINT flags);
    // Not pasted here: WM_PASTE is posted to the parent.
    LRESULT OnPaste(WPARAM wparam, LPARAM lparam);

    DECLARE_MESSAGE_MAP()

private:
    HWND next_ = nullptr;
    HWND previous_ = nullptr;
};
