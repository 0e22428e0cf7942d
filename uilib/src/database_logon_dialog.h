#pragma once
// The logon method dialog with the database connections: a drop-down list
// of the store's connections (the current one selected), Edit Connections
// unless the flags hide it, and a logon that connects first and may set the
// local clock from the server. Recover and Single Sign On are never shown.

#include "logon_dialog.h"

class CDatabaseLogonDlg : public CLogonDlg {
public:
    explicit CDatabaseLogonDlg(CWnd* parent);

    // Runs the logon dialog on the store's logon target (none without a
    // store) and writes the current connection id (the given one, the
    // list's default for 0, then the one of the last successful logon) to
    // `connection_id` when it is not null, whatever the result.
    INT Run(VXUI_logon_user* user, VXUI_connection_store_object* store, DWORD preferred_method,
            DWORD current_connection, DWORD flags, DWORD* connection_id);

    // Connects to the selected connection and logs on. 8100 when none is
    // selected; any failure disconnects and stays (a cancel silently).
    int Logon(DWORD method_id) override;
    // The connections dialog on the store's list, then the list again.
    void EditConnections() override;

protected:
    BOOL OnInitDialog() override;

private:
    void fill_connections();
    DWORD selected_connection() const;
    VXUI_connection_list* connection_list() const;

    VXUI_connection_store_object* store_ = nullptr;
    DWORD current_connection_ = 0;
};
