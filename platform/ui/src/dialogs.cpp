// Dialogs from templates, the default dialog procedure, dialog items and the
// dialog keys.

#include <algorithm>
#include <charconv>
#include <string>

#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/notify.h"
#include "ui_state.h"
#include "win32/errors.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/threads.h"

using namespace ui::detail;

namespace {

// Base units of a template without a font (those of MS Shell Dlg 8).
constexpr int default_base_x = 6;
constexpr int default_base_y = 13;

// Multiplies before dividing so that rounding happens once: 50 units at base 6 and divisor 4 give
// 300 / 4 = 75, while 6 / 4 first would give 50.
LONG scale(LONG value, int base, int divisor) { return value * base / divisor; }

struct BaseUnits {
    int x = default_base_x, y = default_base_y;
};

// Sizes are scaled apart from positions, so a control keeps its pixel size wherever it stands. At
// base x 6, x = 7 and cx = 7 give left 10 and right 20; scaling the edge 14 itself would give 21.
RECT to_pixels(const BaseUnits& base, SHORT x, SHORT y, SHORT cx, SHORT cy) {
    const LONG left = scale(x, base.x, 4), top = scale(y, base.y, 8);
    return RECT{left, top, left + scale(cx, base.x, 4), top + scale(cy, base.y, 8)};
}

// The template's font (null without one, keeping the default base units):
// its point size at 96 pixels per inch, normal weight.
HFONT template_font(const ui::DialogTemplate& t, BaseUnits& base) {
    if (t.font_face.empty()) return nullptr;
    LOGFONTW font{};
    // A negative height asks for the character height rather than the cell height. A point size of
    // 0 counts as 8, which gives 768 / 72, rounded to 11, so -11.
    font.lfHeight = -MulDiv(t.point_size ? t.point_size : 8, 96, 72);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    win32::copy_text(font.lfFaceName, LF_FACESIZE, std::u16string_view(t.font_face));
    ui::dialog_base_units(font, base.x, base.y);
    return CreateFontIndirectW(&font);
}

// Null both for an unknown handle and for a window without dialog state. The pointer leads into
// the window's own data, so callers hold the UI lock for as long as they use it.
DialogState* dialog_of(HWND dialog) {
    Window* w = find(dialog);
    return w ? w->dialog.get() : nullptr;
}

bool is_push_button(HWND control) {
    return SendMessageW(control, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON);
}

// A disabled control blocks the command, but a missing one does not: Escape still sends IDCANCEL
// in a dialog that has no such button, with a null control handle.
void press(HWND dialog, int id, HWND control) {
    if (control && !IsWindowEnabled(control)) return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
}

// The id changes under the lock; the buttons are restyled after it is released, because those
// messages run window procedures. The old button goes first, so setting the same id again still
// ends with the default style. An id of 0 means no default.
void set_default_id(HWND dialog, WORD id) {
    WORD previous = 0;
    {
        Lock lock(ui_mutex());
        DialogState* state = dialog_of(dialog);
        if (!state) return;
        previous = state->default_id;
        state->default_id = id;
    }
    if (HWND old_button = previous ? GetDlgItem(dialog, previous) : nullptr;
        old_button && is_push_button(old_button))
        SendMessageW(old_button, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    if (HWND new_button = id ? GetDlgItem(dialog, id) : nullptr;
        new_button && is_push_button(new_button))
        SendMessageW(new_button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

thread_local ui::MessageFilter thread_filter;

}  // namespace

namespace ui {

// After the swap the parameter holds the former filter, so a caller can restore it by passing the
// returned value back.
MessageFilter set_thread_message_filter(MessageFilter filter) {
    std::swap(filter, thread_filter);
    return filter;
}

namespace detail {

bool run_message_filter(MSG& msg) { return thread_filter && thread_filter(msg); }

}  // namespace detail

}  // namespace ui

// Builds the dialog hidden, then its controls, and then attaches the procedure, sends
// WM_INITDIALOG, sets the focus and shows the window. A failed window or control gives null, as
// does a dialog destroyed during its initialization.
HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialog_template, HWND owner,
                                DLGPROC procedure, LPARAM param) {
    if (!dialog_template) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ui::DialogTemplate& t = *dialog_template;
    BaseUnits base;
    const HFONT font = template_font(t, base);
    HWND dialog;
    {
        Lock lock(ui_mutex());
        // The template sizes the client area; the frame and caption come on top.
        RECT rect = to_pixels(base, t.x, t.y, t.cx, t.cy);
        const Frame frame = frame_of(t.style);
        // The border counts on both sides and the caption once. With a border of 3 and a caption
        // of 20, a client area of 100 by 50 needs a window of 106 by 76.
        rect.right += 2 * frame.border;
        rect.bottom += 2 * frame.border + frame.caption;
        dialog = create_window_locked(lock, t.ex_style, u"#32770", t.caption.c_str(),
                                      t.style & ~WS_VISIBLE, rect, owner, nullptr, instance,
                                      nullptr);
        Window* w = dialog ? find(dialog) : nullptr;
        if (!w) {
            // No dialog state holds the font yet, so it has to be freed here.
            if (font) DeleteObject(font);
            return nullptr;
        }
        w->dialog = std::make_unique<DialogState>();
        w->dialog->font = font;
        w->dialog->template_id = t.resource_id;
        w->dialog->base_x = base.x;
        w->dialog->base_y = base.y;
        // The first default push button in template order wins. The class name is compared in
        // upper case, and the mask separates the button's kind from its other style bits.
        for (const ui::DialogControl& c : t.controls)
            if (!w->dialog->default_id && upper(c.class_name) == u"BUTTON" &&
                (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                w->dialog->default_id = c.id;
        note_window_change();
    }
    for (const ui::DialogControl& c : t.controls) {
        const RECT r = to_pixels(base, c.x, c.y, c.cx, c.cy);
        const HWND control =
            CreateWindowExW(c.ex_style, c.class_name.c_str(), c.text.c_str(), c.style | WS_CHILD,
                            r.left, r.top, r.right - r.left, r.bottom - r.top, dialog,
                            reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(c.id)), instance,
                            nullptr);
        if (!control) {
            // The error is saved because DestroyWindow may overwrite the one that explains the
            // failure.
            const DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
        if (font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    // Stored after the controls exist, so DefDlgProcW finds no procedure for messages that arrive
    // during their creation. It must be in place before WM_INITDIALOG is sent.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
    if (font) SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    const HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    const LRESULT focus = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    if (!IsWindow(dialog)) return nullptr;
    // A procedure that has placed the focus itself answers zero, and its choice is then left
    // alone.
    if (focus && first) SetFocus(first);
    if (t.style & WS_VISIBLE) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

// Does not destroy the window: it records the result, hides the dialog and wakes the thread that
// owns it, whose loop can then see the ended mark.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(dialog);
    if (!w) return FALSE;
    if (!w->dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->dialog->ended = true;
    w->dialog->result = result;
    const DWORD thread = w->thread;
    show_window_locked(lock, dialog, SW_HIDE);
    // Wakes its loop, which may wait in a get that served the send that ended it.
    post_locked(thread, MSG{dialog, WM_NULL, 0, 0, 0, {}});
    return TRUE;
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    if (procedure) {
        // For WM_INITDIALOG the procedure's return value is itself the answer about the focus. For
        // other messages nonzero means handled, with the real result in DWLP_MSGRESULT, and zero
        // falls through to the defaults below.
        const INT_PTR handled = procedure(dialog, message, wparam, lparam);
        if (message == WM_INITDIALOG) return handled;
        if (handled) return GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
    } else if (message == WM_INITDIALOG) {
        return TRUE;
    }
    switch (message) {
    case WM_CLOSE:
        // Closing becomes a Cancel command, so the dialog procedure decides what happens. A
        // disabled Cancel button makes the close request do nothing.
        press(dialog, IDCANCEL, GetDlgItem(dialog, IDCANCEL));
        return 0;
    case DM_GETDEFID: {
        Lock lock(ui_mutex());
        DialogState* state = dialog_of(dialog);
        return state && state->default_id ? MAKELONG(state->default_id, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: set_default_id(dialog, static_cast<WORD>(wparam)); return TRUE;
    default: return DefWindowProcW(dialog, message, wparam, lparam);
    }
}

// TRUE means the key was used up here and must not be dispatched as well; FALSE leaves the message
// to the caller's normal handling.
BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN || !msg->hwnd) return FALSE;
    {
        Lock lock(ui_mutex());
        if (msg->hwnd != dialog && !is_descendant(msg->hwnd, dialog)) return FALSE;
    }
    const HWND target = msg->hwnd;
    const LRESULT code =
        SendMessageW(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    // Such a control gets even Tab, Enter and Escape, for instance a multi-line edit with
    // ES_WANTRETURN.
    if (code & DLGC_WANTALLKEYS) return FALSE;
    switch (static_cast<int>(msg->wParam)) {
    case VK_TAB: {
        if (code & DLGC_WANTTAB) return FALSE;
        const HWND next = GetNextDlgTabItem(dialog, target == dialog ? nullptr : target,
                                            GetKeyState(VK_SHIFT) < 0);
        if (next) SetFocus(next);
        return TRUE;
    }
    case VK_RETURN: {
        // Enter on a focused push button presses that button, not the dialog's default one.
        if (target != dialog && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
            press(dialog, GetDlgCtrlID(target), target);
            return TRUE;
        }
        const LRESULT default_id = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        // The high word tells whether there is a default id in the low word. Without one, Enter
        // acts as IDOK.
        const int id = HIWORD(static_cast<DWORD>(default_id)) == DC_HASDEFID
                           ? LOWORD(static_cast<DWORD>(default_id))
                           : IDOK;
        press(dialog, id, GetDlgItem(dialog, id));
        return TRUE;
    }
    case VK_ESCAPE: press(dialog, IDCANCEL, GetDlgItem(dialog, IDCANCEL)); return TRUE;
    case VK_F1: {
        HELPINFO help{};
        help.cbSize = sizeof help;
        help.iContextType = HELPINFO_WINDOW;
        help.iCtrlId = target == dialog ? 0 : GetDlgCtrlID(target);
        help.hItemHandle = target;
        SendMessageW(dialog, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
        return TRUE;
    }
    default: return FALSE;
    }
}

// Walks the direct children that are visible, enabled tab stops, and wraps around. With stops A,
// B, C, the one after C is A; backwards the list becomes C, B, A, so the one before A is C. A null
// control yields the first stop, or the last one backwards.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> stops;
    {
        Lock lock(ui_mutex());
        Window* d = find_or_fail(dialog);
        if (!d) return nullptr;
        for (HWND child : d->children) {
            const Window* c = find(child);
            if ((c->style & (WS_TABSTOP | WS_VISIBLE | WS_DISABLED)) == (WS_TABSTOP | WS_VISIBLE))
                stops.push_back(child);
        }
    }
    if (stops.empty()) return nullptr;
    if (previous) std::reverse(stops.begin(), stops.end());
    auto at = std::find(stops.begin(), stops.end(), control);
    if (at == stops.end() || at + 1 == stops.end()) return stops.front();
    return *(at + 1);
}

// Scales each edge as a coordinate, unlike to_pixels: at base x 6, a left of 7 and a right of 14
// become 10 and 21.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
    Lock lock(ui_mutex());
    DialogState* state = dialog_of(dialog);
    if (!state || !rect) {
        SetLastError(state ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    rect->left = scale(rect->left, state->base_x, 4);
    rect->right = scale(rect->right, state->base_x, 4);
    rect->top = scale(rect->top, state->base_y, 8);
    rect->bottom = scale(rect->bottom, state->base_y, 8);
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    Lock lock(ui_mutex());
    Window* d = find_or_fail(dialog);
    if (!d) return nullptr;
    // Looks at direct children, and the first one with the id wins if several share it.
    for (HWND child : d->children)
        if (find(child)->id == id) return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID)); }

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    const HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageW(control, message, wparam, lparam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    const HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
    // Emptied first, so that a missing control leaves an empty string rather than old contents.
    if (buffer && size > 0) buffer[0] = 0;
    const HWND control = GetDlgItem(dialog, id);
    return control ? static_cast<UINT>(GetWindowTextW(control, buffer, size)) : 0;
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
    // The same bits print differently: 0xFFFFFFFF gives "-1" when signed and "4294967295" when
    // not.
    const std::string digits =
        is_signed ? std::to_string(static_cast<INT>(value)) : std::to_string(value);
    return SetDlgItemTextW(dialog, id, std::u16string(digits.begin(), digits.end()).c_str());
}

// Zero is both a valid number and the failure result, so `translated` is what tells them apart. It
// starts FALSE and turns TRUE once every check has passed.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
    if (translated) *translated = FALSE;
    WCHAR text[32];
    const HWND control = GetDlgItem(dialog, id);
    // The buffer holds 31 characters and the terminator; a longer text would be cut and could then
    // parse as a different number.
    if (!control || GetWindowTextLengthW(control) >= static_cast<int>(std::size(text))) return 0;
    GetWindowTextW(control, text, static_cast<int>(std::size(text)));
    std::string narrow;
    for (const WCHAR* c = text; *c; ++c) {
        // Must come before the narrowing cast, which could turn a foreign character into a digit:
        // U+0131 would become 0x31, the digit 1.
        if (*c > 0x7F) return 0;
        // Leading spaces are dropped here and trailing ones below. An inner space stays, so "1 2"
        // stops the parser before the end and is refused.
        if (*c != u' ' || !narrow.empty()) narrow.push_back(static_cast<char>(*c));
    }
    while (!narrow.empty() && narrow.back() == ' ') narrow.pop_back();
    // 64 bits hold both the signed and the unsigned 32-bit range, so one parse serves both and the
    // range check follows.
    std::int64_t value = 0;
    const char* end = narrow.data() + narrow.size();
    const auto parsed = std::from_chars(narrow.data(), end, value);
    if (narrow.empty() || parsed.ec != std::errc() || parsed.ptr != end) return 0;
    if (is_signed ? (value < INT32_MIN || value > INT32_MAX) : (value < 0 || value > UINT32_MAX))
        return 0;
    if (translated) *translated = TRUE;
    return static_cast<UINT>(value);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    const HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    return static_cast<UINT>(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}
