#pragma once
// The database connections dialog (902): the connections of the caller's
// list, newest at the top, with Add, Edit and Remove. A plain dialog: it
// never runs through Winlogon.

#include "mfc/controls.h"
#include "mfc/dialog.h"
#include "vxui/logon.h"

class CConnectionListDlg : public CDialog {
public:
    // `list` is borrowed for the dialog's life.
    CConnectionListDlg(VXUI_connection_list& list, CWnd* parent);

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnItemChanged(NMHDR* header, LRESULT* result);
    void OnDoubleClick(NMHDR* header, LRESULT* result);
    void OnAdd();
    void OnEdit();
    void OnRemove();

    DECLARE_MESSAGE_MAP()

private:
    void fill();
    void update_buttons();
    // The selected connection's id; 0 with none.
    DWORD selected_id() const;

    VXUI_connection_list& list_;
    CListCtrl connections_;
};
