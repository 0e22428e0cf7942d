#pragma once
// CErrorDialog (3910): an error code, its description and the detail lines
// the error text file gives for it.

#include <string>

#include "console_dialog.h"

class CVxLxKrdClientHost;

// The most characters of the details, terminator included.
inline constexpr std::size_t VXLX_ERROR_DETAILS_CHARS = 4096;

class CErrorDialog : public CVxLxKrdDialog {
public:
    // `host` (borrowed, may be null: no description) looks the texts up.
    CErrorDialog(CVxLxKrdClientHost* host, CWnd* parent = nullptr);

    // Shows "0x%08x" of the code, the description given (else the host's
    // text for the code, at most 1023 characters) and the details given
    // (else error_details of the host's folder, or the plug-in's), centred;
    // OK closes.
    void show(DWORD code, const WCHAR* description, const WCHAR* details);

    const std::u16string& code_text() const { return code_text_; }
    const std::u16string& description() const { return description_; }
    const std::u16string& details() const { return details_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;

private:
    CVxLxKrdClientHost* host_;
    std::u16string code_text_;
    std::u16string description_;
    std::u16string details_;
};

// The detail lines of `code` in "<folder>\VXERRORS.INI": in section "%08x"
// of the code, the values of the keys whose names contain "line" (any case),
// in file order, joined by "\r\n". A value goes in only while it and its
// separator leave more than two characters of the 4096; others are skipped. A missing
// file or section gives an empty text.
std::u16string error_details(const std::u16string& folder, DWORD code);
