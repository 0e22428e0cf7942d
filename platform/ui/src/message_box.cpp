// Message boxes: a dialog made for the box's buttons, run by the modal loop
// that pumps the caller's queue, answered by the responder or the
// unattended rule, and recorded.

#include <algorithm>
#include <vector>

#include "modal.h"
#include "ui/message_box.h"
#include "ui_state.h"
#include "win32/errors.h"
#include "win32/threads.h"

using namespace ui::detail;

namespace {

// Turns a box type into a row of buttons, shows them in a modal dialog and returns the id of the
// one that answered. The button list is built once and serves three ends: it lays out the dialog,
// it travels to the dialog procedure as the init parameter, and it decides which commands may
// close the box. The request passed to the modal run is recorded with its answer once the run is
// over. An unknown type stops before any dialog is made.
constexpr DWORD ERROR_INVALID_MSGBOX_STYLE = 1438;

struct Button {
    int id;
    const char16_t* text;
};

// The buttons of a box type, left to right; empty for an unknown type.
std::vector<Button> buttons_of(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OK: return {{IDOK, u"OK"}};
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
    case MB_CANCELTRYCONTINUE:
        return {{IDCANCEL, u"Cancel"}, {IDTRYAGAIN, u"&Try Again"}, {IDCONTINUE, u"&Continue"}};
    default: return {};
    }
}

std::size_t default_index(UINT type, std::size_t buttons) {
    // The default-button bits count in steps of 0x100, so the shift gives an index: MB_DEFBUTTON2
    // is 0x100 and yields 1. An index past the row, such as MB_DEFBUTTON4 on an OK/Cancel box,
    // falls back to the first button.
    const std::size_t index = (type & MB_DEFMASK) >> 8;
    return index < buttons ? index : 0;
}

bool has(const std::vector<Button>& buttons, int id) {
    return std::any_of(buttons.begin(), buttons.end(), [&](const Button& b) { return b.id == id; });
}

ui::DialogTemplate box_template(const ui::test::BoxRequest& box, const std::vector<Button>& buttons) {
    ui::DialogTemplate t;
    t.caption = box.caption;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // Three buttons need 50 * 3 + 20 = 170 units, so 180 is the width for the types above; a row
    // of four would widen the box to 220.
    t.cx = static_cast<SHORT>(std::max<std::size_t>(180, 50 * buttons.size() + 20));
    t.cy = 70;
    t.controls.push_back({0xFFFF, u"Static", box.text, WS_VISIBLE, 0, 10, 10, 160, 30});
    const std::size_t chosen = default_index(box.type, buttons.size());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const DWORD kind = i == chosen ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        t.controls.push_back({static_cast<WORD>(buttons[i].id), u"Button", buttons[i].text,
                              WS_VISIBLE | WS_TABSTOP | kind, 0,
                              static_cast<SHORT>(10 + 50 * i), 48, 45, 14});
    }
    return t;
}

INT_PTR box_procedure(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        // Only WM_INITDIALOG carries the list's address, so it is kept in the dialog for later
        // commands. The list lives in MessageBoxExW's frame, which must outlast the dialog.
        SetWindowLongPtrW(box, DWLP_USER, lparam);
        const auto& buttons = *reinterpret_cast<const std::vector<Button>*>(lparam);
        const auto chosen = static_cast<DWORD>(SendMessageW(box, DM_GETDEFID, 0, 0));
        if (HWND button = GetDlgItem(box, LOWORD(chosen)); button && !buttons.empty())
            SetFocus(button);
        // FALSE tells the dialog manager that the focus has been set here and must not be moved.
        return FALSE;
    }
    if (message != WM_COMMAND) return FALSE;
    const auto& buttons =
        *reinterpret_cast<const std::vector<Button>*>(GetWindowLongPtrW(box, DWLP_USER));
    const int id = LOWORD(static_cast<DWORD>(wparam));
    // Only an id from the row closes the box. Escape on a Yes/No box sends IDCANCEL, which matches
    // neither button, so the box stays open.
    if (has(buttons, id))
        EndDialog(box, id);
    else if (id == IDCANCEL && buttons.size() == 1 && buttons[0].id == IDOK)
        EndDialog(box, IDOK);  // Escape answers a lone OK
    return TRUE;
}

}  // namespace

int ui::test::cancel_answer(UINT type) {
    const auto buttons = buttons_of(type);
    if (buttons.empty()) return 0;
    if (has(buttons, IDCANCEL)) return IDCANCEL;
    // Without a Cancel button the default one answers: MB_ABORTRETRYIGNORE with MB_DEFBUTTON2
    // gives IDRETRY.
    return buttons[default_index(type, buttons.size())].id;
}

int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD language) {
    const std::vector<Button> buttons = buttons_of(type);
    if (buttons.empty()) {
        SetLastError(ERROR_INVALID_MSGBOX_STYLE);
        return 0;
    }
    ui::test::BoxRequest box{GetCurrentThreadId(), IsWindow(owner) ? owner : nullptr,
                             text_or_empty(text), caption ? caption : u"Error", type};
    const ui::DialogTemplate t = box_template(box, buttons);
    const ModalResult outcome = run_modal(nullptr, t, box.owner, box_procedure,
                                          reinterpret_cast<LPARAM>(&buttons), &box);
    // A run ended by quit, or one with a negative result, is reported as 0, which is no button's
    // id.
    const int answer = outcome.quit || outcome.result < 0 ? 0 : static_cast<int>(outcome.result);
    record_box(ui::test::BoxRecord{box, answer});
    return answer;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    return MessageBoxExW(owner, text, caption, type, 0);
}
