#pragma once
// The token insert dialog (908): waits while the caller polls for a token.

#include <string>

#include "vx_dialog.h"

class CTokenInsertDlg : public CVxDialog {
public:
    explicit CTokenInsertDlg(CWnd* parent);

    // With `polled`, the dialog ends with the value once it is non-zero
    // (looked at every 100 ms); without, only OK (1) and Cancel (2) end it.
    INT_PTR Run(std::u16string_view token_name, const WCHAR* reader_name, INT* polled);

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    std::u16string prompt_;
    INT* polled_ = nullptr;
};
