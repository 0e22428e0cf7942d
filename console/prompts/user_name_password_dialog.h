#pragma once
// CUserNamePasswordDialog (3905): a user name and a password, either of
// which may be left out, with an optional "Change password" box.

#include <string>

#include "console_prompts.h"
#include "vxlx/secure.h"
#include "vxui/prompt_dialogs.h"

class CUserNamePasswordDialog : public prompt_forms::UserPasswordDialog<VXLX_console_prompts> {
public:
    explicit CUserNamePasswordDialog(CWnd* parent = nullptr);

    // A null text hides its label and field; flag 0x1 shows the box, 0x40000
    // lets the password be empty. OK is enabled while each shown field that
    // must be filled is; it ends with 3 when the box is ticked, else IDOK.
    INT_PTR run(std::u16string_view message, const vxlx::SecureU16String* password,
                const std::u16string* user_name, DWORD flags);

protected:
    DECLARE_MESSAGE_MAP()
};
