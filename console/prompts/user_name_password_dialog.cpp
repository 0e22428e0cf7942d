// The user name and password dialog.

#include "user_name_password_dialog.h"

#include "ui/controls.h"
#include "mfc/data_exchange.h"
#include "vxui/prompt_forms.h"

namespace {

constexpr int IDC_MESSAGE = 4036;
constexpr int IDC_USER_NAME_LABEL = 4037;
constexpr int IDC_USER_NAME = 4017;
constexpr int IDC_PASSWORD_LABEL = 4038;
constexpr int IDC_PASSWORD = 4018;
constexpr int IDC_CHANGE_PASSWORD = 4039;

}  // namespace

BEGIN_MESSAGE_MAP(CUserNamePasswordDialog, CVxLxKrdDialog)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserNamePasswordDialog::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserNamePasswordDialog::OnFieldChange)
END_MESSAGE_MAP()

CUserNamePasswordDialog::CUserNamePasswordDialog(CWnd* parent)
    : CVxLxKrdDialog(3905, u"IDD_USERNAME_PASSWORD_DLG", parent) {}

INT_PTR CUserNamePasswordDialog::run(std::u16string_view message,
                                     const vxlx::SecureU16String* password,
                                     const std::u16string* user_name, DWORD flags) {
    message_ = message;
    password_hidden_ = password == nullptr;
    user_name_hidden_ = user_name == nullptr;
    if (password) password_ = *password;
    else password_.clear();
    user_name_ = user_name ? *user_name : std::u16string();
    flags_ = flags;
    change_password_ = 0;
    return DoModal();
}

void CUserNamePasswordDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, message_);
    DDX_Text(exchange, IDC_USER_NAME, user_name_);
    DDX_Text(exchange, IDC_PASSWORD, password_);
    DDX_Check(exchange, IDC_CHANGE_PASSWORD, change_password_);
}

BOOL CUserNamePasswordDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    prompt_forms::show_control(*this, IDC_USER_NAME_LABEL, !user_name_hidden_);
    prompt_forms::show_control(*this, IDC_USER_NAME, !user_name_hidden_);
    prompt_forms::show_control(*this, IDC_PASSWORD_LABEL, !password_hidden_);
    prompt_forms::show_control(*this, IDC_PASSWORD, !password_hidden_);
    prompt_forms::show_control(*this, IDC_CHANGE_PASSWORD,
                              (flags_ & prompt_forms::show_change_password) != 0);
    if (user_name_.empty() || password_hidden_) {
        GotoDlgCtrl(GetDlgItem(IDC_USER_NAME));
    } else {
        // The whole password selected and in view, ready to be typed over.
        CWnd* field = GetDlgItem(IDC_PASSWORD);
        GotoDlgCtrl(field);
        if (field) {
            field->SendMessage(EM_SETSEL, 0, -1);
            field->SendMessage(EM_SCROLLCARET, 0, 0);
        }
    }
    update_ok();
    return FALSE;
}

bool CUserNamePasswordDialog::ok_allowed() const {
    return prompt_forms::user_password_ok(user_name_hidden_, user_name_.empty(), password_hidden_,
                                          password_.empty(), flags_);
}

void CUserNamePasswordDialog::update_ok() {
    UpdateData(TRUE);
    prompt_forms::enable_control(*this, IDOK, ok_allowed());
}

void CUserNamePasswordDialog::OnFieldChange() { update_ok(); }

void CUserNamePasswordDialog::OnOK() {
    if (!prompt_forms::control_enabled(*this, IDOK) || !UpdateData(TRUE) || !ok_allowed()) return;
    EndDialog(change_password_ == 1 ? 3 : IDOK);
}
