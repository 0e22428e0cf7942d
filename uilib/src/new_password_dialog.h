#pragma once
// The new password dialog (907): a new password typed twice.

#include <string>

#include "prompt_fields.h"
#include "vxlx/secure.h"
#include "vxui/prompt_dialogs.h"

class CNewPasswordDlg : public prompt_forms::PasswordDialog<vxui::LibraryPrompts> {
public:
    explicit CNewPasswordDlg(CWnd* parent);

    // Both fields start with `password`. 1 OK (the two entries matched), 2
    // Cancel, else what the run gave.
    INT_PTR Run(DWORD reserved, const vxlx::SecureU16String& password, std::u16string_view message,
                DWORD flags);

protected:
    DECLARE_MESSAGE_MAP()
};
