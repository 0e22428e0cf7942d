// The new password dialog.

#include "new_password_dialog.h"

namespace {

constexpr int IDC_TITLE = 4042;
constexpr int IDC_NEW_PASSWORD = 4040;
constexpr int IDC_CONFIRMATION = 4041;

constexpr UINT IDS_CONFIRMATION_WRONG = 4046;

constexpr prompt_forms::PasswordIds kFields{IDC_TITLE, IDC_NEW_PASSWORD, IDC_CONFIRMATION,
                                            IDS_CONFIRMATION_WRONG};

}  // namespace

BEGIN_MESSAGE_MAP(CNewPasswordDialog, prompt_forms::PasswordDialog<VXLX_console_prompts>)
    ON_EN_CHANGE(IDC_NEW_PASSWORD, &CNewPasswordDialog::OnPasswordChange)
END_MESSAGE_MAP()

CNewPasswordDialog::CNewPasswordDialog(CWnd* parent)
    : PasswordDialog(kFields, 3907, u"IDD_NEW_PASSWORD", parent) {}

INT_PTR CNewPasswordDialog::run(const vxlx::SecureU16String& password, std::u16string_view title,
                                DWORD flags) {
    return run_form(title, password, flags);
}
