#pragma once
// CFileDialog: the open or save file dialog (ui/file_dialogs.h) with the
// framework's filter text ("Text Files (*.TXT)|*.TXT|All files (*.*)|*.*||")
// and a path buffer of its own.

#include <string>

#include "mfc/dialog.h"
#include "ui/file_dialogs.h"

class CFileDialog : public CDialog {
    DECLARE_DYNAMIC(CFileDialog)
public:
    // `file_name` is the initial name (cut to the buffer); `filter` pairs
    // are separated by '|' and end with "||".
    explicit CFileDialog(BOOL open_dialog, LPCWSTR default_extension = nullptr,
                         LPCWSTR file_name = nullptr,
                         DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                         LPCWSTR filter = nullptr, CWnd* parent = nullptr);

    OPENFILENAMEW m_ofn{};

    // IDOK with the chosen path, IDCANCEL when cancelled or on error
    // (CommDlgExtendedError tells which).
    INT_PTR DoModal() override;

    std::u16string GetPathName() const;
    std::u16string GetFileName() const;  // without the folder
    std::u16string GetFileExt() const;   // without the dot

private:
    BOOL open_;
    std::u16string default_extension_;
    std::u16string filter_;
    WCHAR file_[MAX_PATH]{};
};
