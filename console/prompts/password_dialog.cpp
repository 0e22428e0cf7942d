// The password dialog.

#include "password_dialog.h"

#include "console_strings.h"
#include "mfc/data_exchange.h"
#include "vxui/prompt_forms.h"
#include "win32/format.h"

namespace {

constexpr int IDC_MESSAGE = 3264;
constexpr int IDC_PASSWORD = 4018;

constexpr UINT IDS_ENTER_PASSWORD_FOR = 3163;

}  // namespace

BEGIN_MESSAGE_MAP(CPasswordDialog, CVxLxKrdDialog)
    ON_EN_CHANGE(IDC_PASSWORD, &CPasswordDialog::OnPasswordChange)
END_MESSAGE_MAP()

CPasswordDialog::CPasswordDialog(CWnd* parent)
    : CVxLxKrdDialog(3911, u"IDD_PASSWORD_DLG", parent) {}

INT_PTR CPasswordDialog::run(const WCHAR* user_name, const vxlx::SecureU16String& password) {
    message_ = user_name ? win32::format_wide(
                               VXLX_console_string(IDS_ENTER_PASSWORD_FOR).c_str(), user_name)
                         : std::u16string();
    password_ = password;
    return DoModal();
}

void CPasswordDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_MESSAGE, message_);
    DDX_Text(exchange, IDC_PASSWORD, password_);
}

BOOL CPasswordDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    update_ok();
    return TRUE;
}

void CPasswordDialog::update_ok() {
    UpdateData(TRUE);
    prompt_forms::enable_control(*this, IDOK, !password_.empty());
}

void CPasswordDialog::OnPasswordChange() { update_ok(); }

void CPasswordDialog::OnOK() {
    if (!prompt_forms::control_enabled(*this, IDOK) || !UpdateData(TRUE) || password_.empty()) return;
    EndDialog(IDOK);
}
