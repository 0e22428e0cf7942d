#pragma once
// CPasswordDialog (3911): the password of a named user.

#include <string>

#include "console_dialog.h"
#include "vxlx/secure.h"

class CPasswordDialog : public CVxLxKrdDialog {
public:
    explicit CPasswordDialog(CWnd* parent = nullptr);

    // The message is string 3163 with the user's name (empty without one);
    // the field starts with `password`. OK (only while the field is not
    // empty) ends with IDOK, Cancel with IDCANCEL.
    INT_PTR run(const WCHAR* user_name, const vxlx::SecureU16String& password);

    const vxlx::SecureU16String& password() const { return password_; }
    const std::u16string& message() const { return message_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPasswordChange();

    DECLARE_MESSAGE_MAP()

private:
    void update_ok();

    std::u16string message_;
    vxlx::SecureU16String password_;
};
