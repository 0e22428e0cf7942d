// The user name and password dialog.

#include "user_password_dialog.h"

#include "mfc/data_exchange.h"

namespace {

constexpr UINT IDD_USER_PASSWORD = 905;

constexpr int IDC_MESSAGE = 8028;
constexpr int IDC_USER_NAME_LABEL = 8029;
constexpr int IDC_USER_NAME = 8030;
constexpr int IDC_PASSWORD_LABEL = 8031;
constexpr int IDC_PASSWORD = 8032;
constexpr int IDC_CHANGE_PASSWORD = 8033;

constexpr prompt_forms::UserPasswordIds kFields{IDC_USER_NAME_LABEL, IDC_USER_NAME,
                                                IDC_PASSWORD_LABEL, IDC_PASSWORD,
                                                IDC_CHANGE_PASSWORD};

}  // namespace

BEGIN_MESSAGE_MAP(CUserPasswordDlg, CVxDialog)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserPasswordDlg::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserPasswordDlg::OnFieldChange)
END_MESSAGE_MAP()

CUserPasswordDlg::CUserPasswordDlg(CWnd* parent) : CVxDialog(IDD_USER_PASSWORD, parent) {}

INT_PTR CUserPasswordDlg::Run(DWORD, std::u16string_view message,
                              const vxlx::SecureU16String* password,
                              const std::u16string* user_name, DWORD flags) {
    form_.start(message, password, user_name, flags);
    return DoModal();
}

void CUserPasswordDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, form_.message);
    DDX_Text(exchange, IDC_USER_NAME, form_.user_name);
    DDV_MaxChars(exchange, form_.user_name, vxui::field_limit);
    DDX_Text(exchange, IDC_PASSWORD, form_.password);
    DDV_MaxChars(exchange, form_.password, vxui::field_limit);
    DDX_Check(exchange, IDC_CHANGE_PASSWORD, form_.change_password);
}

BOOL CUserPasswordDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    form_.show_fields(*this, kFields);
    const bool to_password =
        !form_.password_hidden && (form_.user_name_hidden || !form_.user_name.empty());
    GotoDlgCtrl(GetDlgItem(to_password ? IDC_PASSWORD : IDC_USER_NAME));
    update_ok();
    return FALSE;
}

void CUserPasswordDlg::update_ok() {
    UpdateData(TRUE);
    vxui::enable_control(*this, IDOK, form_.ok_allowed());
}

void CUserPasswordDlg::OnFieldChange() { update_ok(); }

void CUserPasswordDlg::OnOK() {
    // Enter presses the default button even while it is disabled.
    if (!vxui::control_enabled(*this, IDOK) || !UpdateData(TRUE) || !form_.ok_allowed()) return;
    EndDialog(form_.ok_result());
}
