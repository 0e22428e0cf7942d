#pragma once
// The modules dialog (1003): the modules loaded in the calling process, or
// the files an INI file names, with their versions, dates, sizes and
// version texts; copied to the clipboard or saved as text on request. A
// plain dialog of the library's current resources, never run through
// Winlogon.

#include <string>

#include "mfc/controls.h"
#include "mfc/dialog.h"
#include "module_row.h"

class CModulesDlg : public CDialog {
public:
    // `ini_path` null: the modules of the calling process; otherwise the
    // INI file whose section names are listed.
    CModulesDlg(const WCHAR* ini_path, CWnd* parent);

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    // The columns and the rows; a module list that cannot be had is told
    // (8147) and leaves the list empty.
    BOOL OnInitDialog() override;
    void OnSave();
    void OnCopyToClipboard();
    BOOL OnHelpInfo(HELPINFO* help);

    DECLARE_MESSAGE_MAP()

private:
    void add_row(const vxui::ModuleRow& row);
    // The listed rows, in the list's order, as the text copied and saved.
    std::u16string listed_text() const;

    CListCtrl list_;
    std::u16string ini_path_;
    bool installed_ = false;
};
