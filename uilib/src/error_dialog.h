#pragma once
// The error dialog (910): an error's code and its description.

#include <string>

#include "vx_dialog.h"

class CErrorDlg : public CVxDialog {
public:
    explicit CErrorDlg(CWnd* parent);

    // Shows "0x%08x" of the code and `text`, or, when it is null, the code's
    // description (VXUI_get_error_description, at most 1023 characters).
    // Returns the run's result (1 for OK).
    INT_PTR Run(DWORD code, const WCHAR* text);

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;

private:
    std::u16string code_text_;    // 8041
    std::u16string description_;  // 1010
};
