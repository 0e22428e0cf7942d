#pragma once
// Dialog data exchange: DoDataExchange lists, per control, the member it
// shows and takes (DDX_) and the checks a taken value passes (DDV_).
// UpdateData(FALSE) fills the controls, UpdateData(TRUE) reads and checks
// them; a value that fails tells the user, puts the focus on its control and
// makes UpdateData answer FALSE (the exchange stops there).

#include <string>

#include "mfc/wnd.h"
#include "vxlx/secure.h"

// String ids of the exchange's messages in a module's resources; without
// them the built-in texts "Please enter an integer." and "Please enter no
// more than %1 characters." are shown.
inline constexpr UINT AFX_IDP_PARSE_INT = 0xF110;
inline constexpr UINT AFX_IDP_PARSE_STRING_SIZE = 0xF114;

namespace mfc::detail {
// What Fail throws; UpdateData catches it.
struct ExchangeFailed {};
}  // namespace mfc::detail

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL save_and_validate);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;

    // The control `id` of the dialog, remembered for the checks after it and
    // for the focus on failure. A missing control fails the exchange.
    HWND PrepareCtrl(int id);
    HWND PrepareEditCtrl(int id);
    // Ends the exchange as failed, the focus on the last prepared control.
    [[noreturn]] void Fail();

    HWND m_hWndLastControl = nullptr;
    BOOL m_bEditLastControl = FALSE;
};

// Texts: the control's window text.
void DDX_Text(CDataExchange* exchange, int id, std::u16string& value);
// Passwords: only self-cleansing buffers hold the text on its way.
void DDX_Text(CDataExchange* exchange, int id, vxlx::SecureU16String& value);
// A signed 32-bit number in decimal; text that is none ("12x", out of range)
// shows the conversion message and fails.
void DDX_Text(CDataExchange* exchange, int id, int& value);
// A check box: 0 unchecked, 1 checked, 2 indeterminate.
void DDX_Check(CDataExchange* exchange, int id, int& value);
// A radio group from control `id` (which starts the group) to the next
// WS_GROUP: the index of the checked button among its radio buttons, -1 for
// none.
void DDX_Radio(CDataExchange* exchange, int id, int& value);
// A combo box's selected index (-1: none).
void DDX_CBIndex(CDataExchange* exchange, int id, int& index);
// A combo box's text: the edit part's, or the selected item's for a
// drop-down list; filling selects the first item that starts with the value
// (and sets the edit part's text when none does).
void DDX_CBString(CDataExchange* exchange, int id, std::u16string& value);
// Binds `control` to control `id` (subclassed) the first time.
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

// The previous DDX_Text's control takes at most `count` characters
// (EM_LIMITTEXT, or CB_LIMITTEXT for a combo box); a longer value read back
// shows the limit message and fails.
void DDV_MaxChars(CDataExchange* exchange, const std::u16string& value, int count);
void DDV_MaxChars(CDataExchange* exchange, const vxlx::SecureU16String& value, int count);
