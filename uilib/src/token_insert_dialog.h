#pragma once
// The token insert dialog (908): waits while the caller polls for a token.

#include <string>

#include "prompt_fields.h"
#include "vxui/prompt_dialogs.h"

class CTokenInsertDlg : public prompt_forms::TokenInsertDialog<vxui::LibraryPrompts> {
public:
    explicit CTokenInsertDlg(CWnd* parent);

    // With `polled`, the dialog ends with the value once it is non-zero
    // (looked at every 100 ms); without, only OK (1) and Cancel (2) end it.
    INT_PTR Run(std::u16string_view token_name, const WCHAR* reader_name, INT* polled);

protected:
    DECLARE_MESSAGE_MAP()
};
