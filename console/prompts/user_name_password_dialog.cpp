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

constexpr prompt_forms::UserPasswordIds kFields{IDC_USER_NAME_LABEL, IDC_USER_NAME,
                                                IDC_PASSWORD_LABEL, IDC_PASSWORD,
                                                IDC_CHANGE_PASSWORD};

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
    form_.start(message, password, user_name, flags);
    return DoModal();
}

void CUserNamePasswordDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, form_.message);
    DDX_Text(exchange, IDC_USER_NAME, form_.user_name);
    DDX_Text(exchange, IDC_PASSWORD, form_.password);
    DDX_Check(exchange, IDC_CHANGE_PASSWORD, form_.change_password);
}

BOOL CUserNamePasswordDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    form_.show_fields(*this, kFields);
    if (form_.user_name.empty() || form_.password_hidden) {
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

void CUserNamePasswordDialog::update_ok() {
    UpdateData(TRUE);
    prompt_forms::enable_control(*this, IDOK, form_.ok_allowed());
}

void CUserNamePasswordDialog::OnFieldChange() { update_ok(); }

void CUserNamePasswordDialog::OnOK() {
    if (!prompt_forms::control_enabled(*this, IDOK) || !UpdateData(TRUE) || !form_.ok_allowed())
        return;
    EndDialog(form_.ok_result());
}
