#pragma once
// The user name and password dialog (905), which also serves the
// password-only and user-name-only prompts.

#include <string>

#include "prompt_fields.h"
#include "vxlx/secure.h"
#include "vxui/prompt_dialogs.h"

class CUserPasswordDlg : public prompt_forms::UserPasswordDialog<vxui::LibraryPrompts> {
public:
    explicit CUserPasswordDlg(CWnd* parent);

    // A null text hides its field; the texts given are the fields' first
    // contents. 1 OK, 3 OK with Change password ticked, 2 Cancel, else what
    // the run gave.
    INT_PTR Run(DWORD reserved, std::u16string_view message, const vxlx::SecureU16String* password,
                const std::u16string* user_name, DWORD flags);

protected:
    DECLARE_MESSAGE_MAP()
};
