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

}  // namespace

BEGIN_MESSAGE_MAP(CUserPasswordDlg, CVxDialog)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserPasswordDlg::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserPasswordDlg::OnFieldChange)
END_MESSAGE_MAP()

CUserPasswordDlg::CUserPasswordDlg(CWnd* parent) : CVxDialog(IDD_USER_PASSWORD, parent) {}

INT_PTR CUserPasswordDlg::Run(DWORD, std::u16string_view message,
                              const vxlx::SecureU16String* password,
                              const std::u16string* user_name, DWORD flags) {
    flags_ = flags;
    message_ = message;
    password_hidden_ = password == nullptr;
    user_name_hidden_ = user_name == nullptr;
    if (password) password_ = *password;
    else password_.clear();
    user_name_ = user_name ? *user_name : std::u16string();
    change_password_ = 0;
    return DoModal();
}

void CUserPasswordDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, message_);
    DDX_Text(exchange, IDC_USER_NAME, user_name_);
    DDV_MaxChars(exchange, user_name_, vxui::field_limit);
    DDX_Text(exchange, IDC_PASSWORD, password_);
    DDV_MaxChars(exchange, password_, vxui::field_limit);
    DDX_Check(exchange, IDC_CHANGE_PASSWORD, change_password_);
}

BOOL CUserPasswordDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    vxui::show_control(*this, IDC_CHANGE_PASSWORD, (flags_ & vxui::show_change_password) != 0);
    vxui::show_control(*this, IDC_USER_NAME_LABEL, !user_name_hidden_);
    vxui::show_control(*this, IDC_USER_NAME, !user_name_hidden_);
    vxui::show_control(*this, IDC_PASSWORD_LABEL, !password_hidden_);
    vxui::show_control(*this, IDC_PASSWORD, !password_hidden_);
    const bool to_password = !password_hidden_ && (user_name_hidden_ || !user_name_.empty());
    GotoDlgCtrl(GetDlgItem(to_password ? IDC_PASSWORD : IDC_USER_NAME));
    update_ok();
    return FALSE;
}

bool CUserPasswordDlg::ok_allowed() const {
    return prompt_forms::user_password_ok(user_name_hidden_, user_name_.empty(), password_hidden_,
                                          password_.empty(), flags_);
}

void CUserPasswordDlg::update_ok() {
    UpdateData(TRUE);
    vxui::enable_control(*this, IDOK, ok_allowed());
}

void CUserPasswordDlg::OnFieldChange() { update_ok(); }

void CUserPasswordDlg::OnOK() {
    // Enter presses the default button even while it is disabled.
    if (!vxui::control_enabled(*this, IDOK) || !UpdateData(TRUE) || !ok_allowed()) return;
    EndDialog(change_password_ == 1 ? 3 : IDOK);
}
