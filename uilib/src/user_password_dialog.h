#pragma once
// The user name and password dialog (905), which also serves the
// password-only and user-name-only prompts.

#include <string>

#include "prompt_fields.h"
#include "vx_dialog.h"
#include "vxlx/secure.h"

class CUserPasswordDlg : public CVxDialog {
public:
    explicit CUserPasswordDlg(CWnd* parent);

    // A null text hides its field; the texts given are the fields' first
    // contents. 1 OK, 3 OK with Change password ticked, 2 Cancel, else what
    // the run gave.
    INT_PTR Run(DWORD reserved, std::u16string_view message, const vxlx::SecureU16String* password,
                const std::u16string* user_name, DWORD flags);

    const vxlx::SecureU16String& password() const { return form_.password; }
    const std::u16string& user_name() const { return form_.user_name; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnFieldChange();

    DECLARE_MESSAGE_MAP()

private:
    void update_ok();

    prompt_forms::UserPasswordForm form_;
};
