// The password dialog.

#include "password_dialog.h"

#include "console_strings.h"
#include "win32/format.h"

namespace {

constexpr int IDC_MESSAGE = 3264;
constexpr int IDC_PASSWORD = 4018;

constexpr UINT IDS_ENTER_PASSWORD_FOR = 3163;

// Typed once: no confirmation.
constexpr prompt_forms::PasswordIds kFields{IDC_MESSAGE, IDC_PASSWORD, 0, 0};

}  // namespace

BEGIN_MESSAGE_MAP(CPasswordDialog, prompt_forms::PasswordDialog<VXLX_console_prompts>)
    ON_EN_CHANGE(IDC_PASSWORD, &CPasswordDialog::OnPasswordChange)
END_MESSAGE_MAP()

CPasswordDialog::CPasswordDialog(CWnd* parent)
    : PasswordDialog(kFields, 3911, u"IDD_PASSWORD_DLG", parent) {}

INT_PTR CPasswordDialog::run(const WCHAR* user_name, const vxlx::SecureU16String& password) {
    // No flags: OK needs a password.
    return run_form(user_name ? win32::format_wide(
                                    VXLX_console_string(IDS_ENTER_PASSWORD_FOR).c_str(), user_name)
                              : std::u16string(),
                    password, 0);
}
