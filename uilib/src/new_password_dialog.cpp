// The new password dialog.

#include "new_password_dialog.h"

namespace {

// Binds the shared password dialog to this dialog's template, control ids and mismatch text; the
// behaviour itself lives in the base class.
constexpr UINT IDD_NEW_PASSWORD = 907;

constexpr int IDC_NEW_PASSWORD = 8034;
constexpr int IDC_CONFIRM_PASSWORD = 8035;
constexpr int IDC_NEW_PASSWORD_MESSAGE = 8036;

constexpr UINT IDS_CONFIRMATION_WRONG = 8118;

constexpr prompt_forms::PasswordIds kFields{IDC_NEW_PASSWORD_MESSAGE, IDC_NEW_PASSWORD,
                                            IDC_CONFIRM_PASSWORD, IDS_CONFIRMATION_WRONG};

}  // namespace

// Changes in the confirmation field are not mapped here.
BEGIN_MESSAGE_MAP(CNewPasswordDlg, prompt_forms::PasswordDialog<vxui::LibraryPrompts>)
    ON_EN_CHANGE(IDC_NEW_PASSWORD, &CNewPasswordDlg::OnPasswordChange)
END_MESSAGE_MAP()

CNewPasswordDlg::CNewPasswordDlg(CWnd* parent)
    : PasswordDialog(kFields, IDD_NEW_PASSWORD, parent) {}

INT_PTR CNewPasswordDlg::Run(DWORD, const vxlx::SecureU16String& password,
                             std::u16string_view message, DWORD flags) {
    // The base takes the message before the password, the reverse of this method's order; the
    // reserved argument is dropped.
    return run_form(message, password, flags);
}
