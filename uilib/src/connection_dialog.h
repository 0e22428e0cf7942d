#pragma once
// The database connection properties dialog (903): a new connection or an
// existing one (whose type is fixed), local (data path and driver) or
// remote (server address, port, a server key for Authenticate, the server
// as the clock's source). OK checks the fields, adds or updates the
// connection and writes its "SetLocalTime" property.

#include <string>

#include "mfc/controls.h"
#include "mfc/dialog.h"
#include "vxui/logon.h"

class CConnectionDlg : public CDialog {
public:
    // `id` 0 makes a new connection. `list` is borrowed for the dialog's life.
    CConnectionDlg(VXUI_connection_list& list, DWORD id, CWnd* parent);

    // The connection's id once OK added or updated it.
    DWORD id() const { return id_; }

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnTypeChange();
    void OnAuthenticate();

    DECLARE_MESSAGE_MAP()

private:
    void load_existing();
    void apply_type();
    void import_server_key();
    // Shows a field's message (a box without owner) and answers false.
    static bool refuse(UINT message_id);
    bool fields_valid_into_record(std::u16string& address);

    VXUI_connection_list& list_;
    DWORD id_;
    VXUI_connection_record record_{};
    bool key_loaded_ = false;

    int type_ = 0;  // 0 Local, 1 Remote
    std::u16string description_;
    std::u16string data_path_;
    std::u16string driver_;
    std::u16string server_address_;
    std::u16string port_;
    DWORD port_number_ = 5555;  // the port the dialog starts with
    int authenticate_ = 0;
    int set_local_time_ = 0;
    DWORD reserved_ = 1;

    CComboBox types_;
    CComboBox drivers_;
    CSpinButtonCtrl port_spin_;
};
