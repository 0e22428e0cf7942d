// The error dialog.

#include "error_dialog.h"

#include "mfc/data_exchange.h"
#include "vxui/vxui.h"
#include "win32/format.h"

namespace {

// Builds both texts before the dialog opens; the data exchange then carries them into the fields,
// so the dialog has something to show only when it is opened through Run(). A text from the caller
// takes the place of the lookup.
constexpr UINT IDD_ERROR = 910;
constexpr int IDC_ERROR_CODE = 8041;
constexpr int IDC_ERROR_DESCRIPTION = 1010;

constexpr DWORD description_chars = 1024;

}  // namespace

CErrorDlg::CErrorDlg(CWnd* parent) : CVxDialog(IDD_ERROR, parent) {}

INT_PTR CErrorDlg::Run(DWORD code, const WCHAR* text) {
    // Padded to eight digits: code 5 shows as 0x00000005.
    code_text_ = win32::format_wide(u"0x%08x", code);
    if (text) {
        description_ = text;
    } else {
        WCHAR description[description_chars] = {};
        VXUI_get_error_description(code, description, description_chars);
        description_ = description;
    }
    return DoModal();
}

void CErrorDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_ERROR_CODE, code_text_);
    DDX_Text(exchange, IDC_ERROR_DESCRIPTION, description_);
}

BOOL CErrorDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    CenterWindow();
    return TRUE;
}
