#pragma once
// The dialog manager: dialogs made from an in-memory template, modeless and
// modal, the default dialog procedure, dialog items, the built-in controls'
// messages and the dialog keys. Every modal loop (dialogs and message boxes)
// hands each message to the thread's message filter first, then to the
// dialog keys, then to its window. A modal loop that takes WM_QUIT ends and
// posts WM_QUIT again, so the loops around it end too.
//
// Unattended (no process responder, ui/ui_test_hooks.h): a modal dialog
// whose queue runs idle is cancelled, IDCANCEL when it has such a control,
// else with its default button, and ended with IDCANCEL if that does not end
// it; the cancel is traced on stderr and recorded. Hosts never hang.

#include <functional>
#include <string>
#include <vector>

#include "ui/windows.h"

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

namespace ui {

// One control of a dialog template; the rectangle is in dialog units.
struct DialogControl {
    WORD id = 0;
    std::u16string class_name;
    std::u16string text;
    DWORD style = 0;  // WS_CHILD is implied
    DWORD ex_style = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
};

// A dialog template as the resources give it; `resource_id` names it for
// tests that wait for it (0: none).
struct DialogTemplate {
    WORD resource_id = 0;
    std::u16string caption;
    DWORD style = 0;
    DWORD ex_style = 0;
    std::u16string font_face;
    WORD point_size = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    std::vector<DialogControl> controls;
};

// Gets every message a modal loop of the calling thread takes before
// anything else; true when it handled the message (the loop then skips it).
using MessageFilter = std::function<bool(MSG&)>;
// Installs the calling thread's filter (empty: none); returns the previous one.
MessageFilter set_thread_message_filter(MessageFilter filter);

}  // namespace ui

using LPCDLGTEMPLATEW = const ui::DialogTemplate*;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

// The dialog class keeps these in its window extra bytes.
inline constexpr int DWLP_MSGRESULT = 0;
inline constexpr int DWLP_DLGPROC = DWLP_MSGRESULT + static_cast<int>(sizeof(LRESULT));
inline constexpr int DWLP_USER = DWLP_DLGPROC + static_cast<int>(sizeof(DLGPROC));

inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_SETFONT = 0x40;
inline constexpr DWORD DS_CONTROL = 0x0400;

inline constexpr UINT DM_GETDEFID = WM_USER + 0;
inline constexpr UINT DM_SETDEFID = WM_USER + 1;
inline constexpr WORD DC_HASDEFID = 0x534B;

inline constexpr LRESULT DLGC_WANTARROWS = 0x0001;
inline constexpr LRESULT DLGC_WANTTAB = 0x0002;
inline constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
inline constexpr LRESULT DLGC_HASSETSEL = 0x0008;
inline constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
inline constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
inline constexpr LRESULT DLGC_WANTCHARS = 0x0080;
inline constexpr LRESULT DLGC_STATIC = 0x0100;
inline constexpr LRESULT DLGC_BUTTON = 0x2000;

// Buttons.
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
inline constexpr DWORD BS_CHECKBOX = 0x2;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x3;
inline constexpr DWORD BS_RADIOBUTTON = 0x4;
inline constexpr DWORD BS_GROUPBOX = 0x7;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
inline constexpr DWORD BS_TYPEMASK = 0xF;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_SETSTYLE = 0x00F4;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr WORD BN_CLICKED = 0;
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;

// Edits.
inline constexpr DWORD ES_MULTILINE = 0x0004;
inline constexpr DWORD ES_WANTRETURN = 0x1000;
inline constexpr WORD EN_CHANGE = 0x0300;

// Makes a dialog from the template on the calling thread: the dialog
// window, its controls in template order, then WM_INITDIALOG (wParam the
// first WS_TABSTOP control, which gets the focus when the procedure answers
// TRUE; lParam `param`); shown afterwards when the template asks for
// WS_VISIBLE. A control of an unknown class: null with
// ERROR_CANNOT_FIND_WND_CLASS, nothing left behind.
HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialog_template, HWND owner,
                                DLGPROC procedure, LPARAM param);
// Makes the dialog, disables its owner (the top-level window above `owner`)
// and runs a modal loop until EndDialog; then the owner is enabled again
// and the dialog destroyed. Returns EndDialog's result, -1 when the dialog
// could not be made or the loop took WM_QUIT, 0 when the window was
// destroyed without EndDialog.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialog_template, HWND owner,
                                DLGPROC procedure, LPARAM param);
// Ends the modal loop of the dialog with `result` (from any thread); a
// modeless dialog is hidden.
BOOL EndDialog(HWND dialog, INT_PTR result);
// The dialog class's procedure: asks the dialog procedure (DWLP_DLGPROC)
// first; when it answers FALSE, WM_CLOSE becomes WM_COMMAND IDCANCEL and
// DM_GETDEFID / DM_SETDEFID keep the default button. When it answers TRUE
// the result is DWLP_MSGRESULT (WM_INITDIALOG: its own answer).
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// The dialog keys for a message to the dialog or a control in it: Tab and
// Shift+Tab move the focus over WS_TABSTOP controls, Enter sends the default
// button's (or the focused push button's) WM_COMMAND, Escape IDCANCEL's,
// F1 sends the dialog WM_HELP for the control (or dialog) that has the key.
// TRUE when the message was a dialog key it handled.
BOOL IsDialogMessageW(HWND dialog, MSG* msg);
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// Dialog units to pixels with the dialog's base units.
BOOL MapDialogRect(HWND dialog, RECT* rect);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// 0 with *translated FALSE when the text is no number in range.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
