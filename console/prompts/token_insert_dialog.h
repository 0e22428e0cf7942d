#pragma once
// CTokenInsertDialog (3908): asks for a token and ends by itself once the
// caller's thread reports one (a non-zero result word).

#include <string>

#include "console_dialog.h"

class CTokenInsertDialog : public CVxLxKrdDialog {
public:
    explicit CTokenInsertDialog(CWnd* parent = nullptr);

    // Text 4051 with the token and reader names, or 4050 without a reader.
    // With a result word (written by another thread while the dialog shows)
    // the dialog looks at it every 100 ms and ends with its value once it is
    // not 0. OK ends with IDOK, Cancel with IDCANCEL.
    INT_PTR run(const WCHAR* token_name, const WCHAR* reader_name, INT* result_word);

    const std::u16string& text() const { return text_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()

private:
    std::u16string text_;
    INT* result_word_ = nullptr;
};
