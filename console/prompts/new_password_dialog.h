#pragma once
// CNewPasswordDialog (3907): a new password typed twice.

#include <string>

#include "console_prompts.h"
#include "vxlx/secure.h"
#include "vxui/prompt_dialogs.h"

class CNewPasswordDialog : public prompt_forms::PasswordDialog<VXLX_console_prompts> {
public:
    explicit CNewPasswordDialog(CWnd* parent = nullptr);

    // Both fields start with `password`, the title text is `title`. Unless
    // flag 0x40000 is set OK needs a new password; OK with two different
    // texts shows string 4046 and keeps the dialog, with equal ones ends
    // with IDOK. Cancel ends with IDCANCEL.
    INT_PTR run(const vxlx::SecureU16String& password, std::u16string_view title, DWORD flags);

    const std::u16string& title() const { return text(); }

protected:
    DECLARE_MESSAGE_MAP()
};
