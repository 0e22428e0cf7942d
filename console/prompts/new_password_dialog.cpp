// The new password dialog.

#include "new_password_dialog.h"

#include "mfc/app.h"
#include "mfc/data_exchange.h"
#include "vxui/prompt_forms.h"
#include "ui/message_box.h"

namespace {

constexpr int IDC_TITLE = 4042;
constexpr int IDC_NEW_PASSWORD = 4040;
constexpr int IDC_CONFIRMATION = 4041;

constexpr UINT IDS_CONFIRMATION_WRONG = 4046;

}  // namespace

BEGIN_MESSAGE_MAP(CNewPasswordDialog, CVxLxKrdDialog)
    ON_EN_CHANGE(IDC_NEW_PASSWORD, &CNewPasswordDialog::OnPasswordChange)
END_MESSAGE_MAP()

CNewPasswordDialog::CNewPasswordDialog(CWnd* parent)
    : CVxLxKrdDialog(3907, u"IDD_NEW_PASSWORD", parent) {}

INT_PTR CNewPasswordDialog::run(const vxlx::SecureU16String& password, std::u16string_view title,
                                DWORD flags) {
    password_ = password;
    confirmation_ = password;
    title_ = title;
    flags_ = flags;
    return DoModal();
}

void CNewPasswordDialog::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_TITLE, title_);
    DDX_Text(exchange, IDC_NEW_PASSWORD, password_);
    DDX_Text(exchange, IDC_CONFIRMATION, confirmation_);
}

BOOL CNewPasswordDialog::OnInitDialog() {
    CVxLxKrdDialog::OnInitDialog();
    update_ok();
    return TRUE;
}

void CNewPasswordDialog::update_ok() {
    UpdateData(TRUE);
    if (!(flags_ & prompt_forms::empty_password_allowed))
        prompt_forms::enable_control(*this, IDOK, !password_.empty());
}

void CNewPasswordDialog::OnPasswordChange() { update_ok(); }

void CNewPasswordDialog::OnOK() {
    if (!prompt_forms::control_enabled(*this, IDOK) || !UpdateData(TRUE)) return;
    if (password_.view() != confirmation_.view()) {
        AfxMessageBox(IDS_CONFIRMATION_WRONG, MB_OK);
        return;
    }
    EndDialog(IDOK);
}
