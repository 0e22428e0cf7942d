#pragma once
// CTokenInsertDialog (3908): asks for a token and ends by itself once the
// caller's thread reports one (a non-zero result word).

#include "console_prompts.h"
#include "vxui/prompt_dialogs.h"

class CTokenInsertDialog : public prompt_forms::TokenInsertDialog<VXLX_console_prompts> {
public:
    explicit CTokenInsertDialog(CWnd* parent = nullptr);

    // Text 4051 with the token and reader names, or 4050 without a reader.
    // With a result word (written by another thread while the dialog shows)
    // the dialog looks at it every 100 ms and ends with its value once it is
    // not 0. OK ends with IDOK, Cancel with IDCANCEL.
    INT_PTR run(const WCHAR* token_name, const WCHAR* reader_name, INT* result_word);

protected:
    DECLARE_MESSAGE_MAP()
};
