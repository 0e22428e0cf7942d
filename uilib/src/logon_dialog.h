#pragma once
// The logon method dialog (900): lists the token types of the loaded token
// modules with their icons and logs on with the chosen one through the
// caller's logon user. A failed logon is shown once and leaves the dialog
// open for another try, another method or Cancel; a cancelled one stays
// silently. Recover and Single Sign On are offered unless the flags hide
// them.

#include "mfc/controls.h"
#include "vx_dialog.h"
#include "vxui/logon.h"

class CLogonDlg : public CVxDialog {
public:
    explicit CLogonDlg(CWnd* parent);

    // Keeps the four values and runs the dialog: 1 logged on or 3 Recover,
    // each + 0x10000 when Single Sign On was shown and ticked; every other
    // end 2. The caller's objects are borrowed for the run.
    INT Run(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
            DWORD flags);

    // Lists the method with its icon (image 0 without one) and list name; a
    // method whose token cannot be made is left out.
    virtual void AddMethod(DWORD method_id);
    // 1 when the logon succeeded, else 0 (the dialog stays open).
    virtual int Logon(DWORD method_id);
    // Nothing here; the database logon manages its connections.
    virtual void EditConnections();

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnTimer(UINT_PTR id);
    void OnMethodDoubleClick(NMHDR* header, LRESULT* result);
    void OnRecover();
    void OnEditConnections();

    // Shows `code` through the host of the logon user's token manager.
    void show_error(DWORD code);

    DECLARE_MESSAGE_MAP()

    DWORD flags_ = 0;
    CComboBox connections_;  // the database logon's

private:
    void log_on_with_selected();
    void list_methods();

    VXUI_logon_user* user_ = nullptr;
    VXUI_logon_target* target_ = nullptr;
    DWORD preferred_method_ = 0;
    int single_sign_on_ = 0;
    CListCtrl methods_;
    CImageList images_;
};
