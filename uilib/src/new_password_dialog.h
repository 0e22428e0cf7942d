#pragma once
// The new password dialog (907): a new password typed twice.

#include <string>

#include "prompt_fields.h"
#include "vx_dialog.h"
#include "vxlx/secure.h"

class CNewPasswordDlg : public CVxDialog {
public:
    explicit CNewPasswordDlg(CWnd* parent);

    // Both fields start with `password`. 1 OK (the two entries matched), 2
    // Cancel, else what the run gave.
    INT_PTR Run(DWORD reserved, const vxlx::SecureU16String& password, std::u16string_view message,
                DWORD flags);

    const vxlx::SecureU16String& password() const { return password_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPasswordChange();

    DECLARE_MESSAGE_MAP()

private:
    void update_ok();

    vxlx::SecureU16String password_;
    vxlx::SecureU16String confirmation_;
    std::u16string message_;
    DWORD flags_ = 0;
};
