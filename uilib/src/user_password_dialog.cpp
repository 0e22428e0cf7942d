// The user name and password dialog.

#include "user_password_dialog.h"

namespace {

// Ties the resource numbers of the name and password prompt to a shared form template. Run
// delegates to run_form, and edits in either text box reach one inherited handler.
constexpr UINT IDD_USER_PASSWORD = 905;

constexpr int IDC_MESSAGE = 8028;
constexpr int IDC_USER_NAME_LABEL = 8029;
constexpr int IDC_USER_NAME = 8030;
constexpr int IDC_PASSWORD_LABEL = 8031;
constexpr int IDC_PASSWORD = 8032;
constexpr int IDC_CHANGE_PASSWORD = 8033;

// Filled by position, and all six are plain ints, so a swapped pair would still compile but
// address the wrong control.
constexpr prompt_forms::UserPasswordIds kFields{IDC_MESSAGE, IDC_USER_NAME_LABEL,
                                                IDC_USER_NAME, IDC_PASSWORD_LABEL,
                                                IDC_PASSWORD, IDC_CHANGE_PASSWORD};

}  // namespace

BEGIN_MESSAGE_MAP(CUserPasswordDlg, prompt_forms::UserPasswordDialog<vxui::LibraryPrompts>)
    ON_EN_CHANGE(IDC_USER_NAME, &CUserPasswordDlg::OnFieldChange)
    ON_EN_CHANGE(IDC_PASSWORD, &CUserPasswordDlg::OnFieldChange)
END_MESSAGE_MAP()

CUserPasswordDlg::CUserPasswordDlg(CWnd* parent)
    : UserPasswordDialog(kFields, IDD_USER_PASSWORD, parent) {}

// The first argument is unnamed and ignored; null password or user_name pointers are passed on
// unchanged.
INT_PTR CUserPasswordDlg::Run(DWORD, std::u16string_view message,
                              const vxlx::SecureU16String* password,
                              const std::u16string* user_name, DWORD flags) {
    return run_form(message, password, user_name, flags);
}
