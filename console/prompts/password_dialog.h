#pragma once
// CPasswordDialog (3911): the password of a named user.

#include <string>

#include "console_prompts.h"
#include "vxlx/secure.h"
#include "vxui/prompt_dialogs.h"

class CPasswordDialog : public prompt_forms::PasswordDialog<VXLX_console_prompts> {
public:
    explicit CPasswordDialog(CWnd* parent = nullptr);

    // The message is string 3163 with the user's name (empty without one);
    // the field starts with `password`. OK (only while the field is not
    // empty) ends with IDOK, Cancel with IDCANCEL.
    INT_PTR run(const WCHAR* user_name, const vxlx::SecureU16String& password);

    const std::u16string& message() const { return text(); }

protected:
    DECLARE_MESSAGE_MAP()
};
