// The user name and password dialog.

#include "user_name_password_dialog.h"

namespace {

constexpr int IDC_MESSAGE = 4036;
constexpr int IDC_USER_NAME_LABEL = 4037;
constexpr int IDC_USER_NAME = 4017;
constexpr int IDC_PASSWORD_LABEL = 4038;
constexpr int IDC_PASSWORD = 4018;
constexpr int IDC_CHANGE_PASSWORD = 4039;

constexpr prompt_forms::UserPasswordIds kFields{IDC_MESSAGE, IDC_USER_NAME_LABEL,
                                                IDC_USER_NAME, IDC_PASSWORD_LABEL,
                                                IDC_PASSWORD, IDC_CHANGE_PASSWORD};

}  // namespace

BEGIN_MESSAGE_MAP(CUserNamePasswordDialog, prompt_forms::UserPasswordDialog<VXLX_console_prompts>)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserNamePasswordDialog::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserNamePasswordDialog::OnFieldChange)
END_MESSAGE_MAP()

CUserNamePasswordDialog::CUserNamePasswordDialog(CWnd* parent)
    : UserPasswordDialog(kFields, 3905, u"IDD_USERNAME_PASSWORD_DLG", parent) {}

INT_PTR CUserNamePasswordDialog::run(std::u16string_view message,
                                     const vxlx::SecureU16String* password,
                                     const std::u16string* user_name, DWORD flags) {
    return run_form(message, password, user_name, flags);
}
