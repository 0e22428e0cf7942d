// The built-in controls as far as dialogs need them: buttons that check and
// click, edits that take typed characters, statics that only hold text.

#include <algorithm>

#include "ui/keys.h"
#include "ui_state.h"

namespace ui::detail {

namespace {

DWORD style_of(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

void notify_parent(HWND control, WORD code) {
    const HWND parent = GetParent(control);
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                     reinterpret_cast<LPARAM>(control));
}

void set_check(HWND button, UINT check) {
    Lock lock(ui_mutex());
    if (Window* w = find(button)) w->check = check;
}

// An automatic radio button clears the others of its group (the siblings
// from the last WS_GROUP before it up to the next WS_GROUP).
void check_radio(HWND button) {
    const HWND parent = GetParent(button);
    std::vector<HWND> group;
    for (HWND sibling = GetWindow(parent, GW_CHILD); sibling;
         sibling = GetWindow(sibling, GW_HWNDNEXT)) {
        if (style_of(sibling) & WS_GROUP) {
            if (std::find(group.begin(), group.end(), button) != group.end()) break;
            group.clear();
        }
        group.push_back(sibling);
    }
    for (HWND member : group)
        if ((style_of(member) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            set_check(member, member == button ? BST_CHECKED : BST_UNCHECKED);
}

}  // namespace

LRESULT button_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const DWORD type = style_of(window) & BS_TYPEMASK;
    switch (message) {
    case WM_GETDLGCODE:
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
    case BM_GETCHECK: {
        Lock lock(ui_mutex());
        Window* w = find(window);
        return w ? w->check : 0;
    }
    case BM_SETCHECK: set_check(window, static_cast<UINT>(wparam)); return 0;
    case BM_SETSTYLE: {
        const DWORD style = style_of(window);
        SetWindowLongPtrW(window, GWL_STYLE, (style & ~0xFFFFu) | (wparam & 0xFFFF));
        return 0;
    }
    case BM_CLICK:
        if (!IsWindowEnabled(window)) return 0;
        if (type == BS_AUTOCHECKBOX)
            set_check(window, SendMessageW(window, BM_GETCHECK, 0, 0) ? BST_UNCHECKED : BST_CHECKED);
        else if (type == BS_AUTORADIOBUTTON)
            check_radio(window);
        notify_parent(window, BN_CLICKED);
        return 0;
    case WM_KEYDOWN:
        if (wparam == VK_SPACE) SendMessageW(window, BM_CLICK, 0, 0);
        return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT edit_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        if ((style_of(window) & (ES_MULTILINE | ES_WANTRETURN)) == (ES_MULTILINE | ES_WANTRETURN))
            code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_CHAR: {
        const auto typed = static_cast<WCHAR>(wparam);
        {
            Lock lock(ui_mutex());
            Window* w = find(window);
            if (!w) return 0;
            if (typed == VK_BACK) {
                if (w->text.empty()) return 0;
                w->text.pop_back();
            } else if (typed >= 0x20) {
                w->text.push_back(typed);
            } else {
                return 0;
            }
        }
        notify_parent(window, EN_CHANGE);
        return 0;
    }
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
        notify_parent(window, EN_CHANGE);
        return result;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT static_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_GETDLGCODE) return DLGC_STATIC;
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace ui::detail
