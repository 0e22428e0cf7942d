// The new password dialog.

#include "new_password_dialog.h"

#include "library_app.h"
#include "mfc/data_exchange.h"
#include "ui/message_box.h"

namespace {

constexpr UINT IDD_NEW_PASSWORD = 907;

constexpr int IDC_NEW_PASSWORD = 8034;
constexpr int IDC_CONFIRM_PASSWORD = 8035;
constexpr int IDC_NEW_PASSWORD_MESSAGE = 8036;

constexpr UINT IDS_CONFIRMATION_WRONG = 8118;

}  // namespace

BEGIN_MESSAGE_MAP(CNewPasswordDlg, CVxDialog)
    ON_EN_CHANGE(IDC_NEW_PASSWORD, &CNewPasswordDlg::OnPasswordChange)
END_MESSAGE_MAP()

CNewPasswordDlg::CNewPasswordDlg(CWnd* parent) : CVxDialog(IDD_NEW_PASSWORD, parent) {}

INT_PTR CNewPasswordDlg::Run(DWORD, const vxlx::SecureU16String& password,
                             std::u16string_view message, DWORD flags) {
    password_ = password;
    confirmation_ = password;
    message_ = message;
    flags_ = flags;
    return DoModal();
}

void CNewPasswordDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_NEW_PASSWORD_MESSAGE, message_);
    DDX_Text(exchange, IDC_NEW_PASSWORD, password_);
    DDV_MaxChars(exchange, password_, vxui::field_limit);
    DDX_Text(exchange, IDC_CONFIRM_PASSWORD, confirmation_);
    DDV_MaxChars(exchange, confirmation_, vxui::field_limit);
}

BOOL CNewPasswordDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    update_ok();
    return TRUE;
}

void CNewPasswordDlg::update_ok() {
    UpdateData(TRUE);
    if (!(flags_ & vxui::empty_password_allowed)) vxui::enable_control(*this, IDOK, !password_.empty());
}

void CNewPasswordDlg::OnPasswordChange() { update_ok(); }

void CNewPasswordDlg::OnOK() {
    if (!vxui::control_enabled(*this, IDOK) || !UpdateData(TRUE)) return;
    if (password_.view() != confirmation_.view()) {
        vxui::VxMessageBoxId(IDS_CONFIRMATION_WRONG, MB_OK);
        return;
    }
    EndDialog(IDOK);
}
