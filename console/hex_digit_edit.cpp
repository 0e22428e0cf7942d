// The hex-digit edit of an activation code's groups.

#include "hex_digit_edit.h"

#include "ui/keys.h"
#include "ui/message_box.h"
#include "ui/shell.h"

namespace {

// Filters keys before they are translated into characters, then moves the focus on key release,
// when the typed character is in the text and its length can be read. A paste brings text without
// such keys, so the parent window gets it instead.
bool held(int key) { return GetKeyState(key) < 0; }

// With Shift held the 5 key is refused, since it may type a symbol, while F passes either way.
bool passes(UINT key) {
    if (held(VK_CONTROL) && (key == 'C' || key == 'V' || key == 'X')) return true;
    if (key < 0x30 || (key >= 'A' && key <= 'F')) return true;
    const bool digit = (key >= '0' && key <= '9') || (key >= VK_NUMPAD0 && key <= VK_NUMPAD9);
    return digit && !held(VK_SHIFT);
}

}  // namespace

IMPLEMENT_DYNAMIC(CVxLxHexDigitEdit, CEdit)

BEGIN_MESSAGE_MAP(CVxLxHexDigitEdit, CEdit)
    ON_WM_KEYUP()
    ON_MESSAGE(WM_PASTE, &CVxLxHexDigitEdit::OnPaste)
END_MESSAGE_MAP()

BOOL CVxLxHexDigitEdit::PreTranslateMessage(MSG* msg) {
    if (msg->hwnd == m_hWnd && msg->message == WM_KEYDOWN && !passes(static_cast<UINT>(msg->wParam))) {
        MessageBeep(MB_ICONWARNING);
        return TRUE;
    }
    return CEdit::PreTranslateMessage(msg);
}

void CVxLxHexDigitEdit::OnKeyUp(UINT key, UINT, UINT) {
    Default();
    const int length = GetWindowTextLength();
    if (next_ && length >= static_cast<int>(GetLimitText()))
        ::SetFocus(next_);
    else if (previous_ && length == 0 && key == VK_BACK)
        ::SetFocus(previous_);
}

LRESULT CVxLxHexDigitEdit::OnPaste(WPARAM, LPARAM) {
    ::PostMessageW(::GetParent(m_hWnd), WM_PASTE, 0, 0);
    return 0;
}
