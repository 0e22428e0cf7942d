#pragma once
// CNewPasswordDialog (3907): a new password typed twice.

#include <string>

#include "console_dialog.h"
#include "vxlx/secure.h"

class CNewPasswordDialog : public CVxLxKrdDialog {
public:
    explicit CNewPasswordDialog(CWnd* parent = nullptr);

    // Both fields start with `password`, the title text is `title`. Unless
    // flag 0x40000 is set OK needs a new password; OK with two different
    // texts shows string 4046 and keeps the dialog, with equal ones ends
    // with IDOK. Cancel ends with IDCANCEL.
    INT_PTR run(const vxlx::SecureU16String& password, std::u16string_view title, DWORD flags);

    const vxlx::SecureU16String& password() const { return password_; }
    const std::u16string& title() const { return title_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPasswordChange();

    DECLARE_MESSAGE_MAP()

private:
    void update_ok();

    std::u16string title_;
    vxlx::SecureU16String password_;
    vxlx::SecureU16String confirmation_;
    DWORD flags_ = 0;
};
