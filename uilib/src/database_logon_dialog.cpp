// The database variant of the logon method dialog.

#include "database_logon_dialog.h"

#include "connection_list_dialog.h"
#include "connections.h"
#include "library_app.h"
#include "prompt_fields.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "vxlx/error.h"

namespace {

// Adds a choice of connection to the logon dialog and puts a connect step before the base class's
// logon. Run() notes the store and the current id, OnInitDialog() fills the drop-down from the
// store's list, and Logon() connects to the selected entry before it hands over to
// CLogonDlg::Logon(). current_connection_ ties these together: it picks the entry to select,
// changes on a successful logon and is what Run() reports. The list is asked from the store at
// each use, not kept.
constexpr int IDC_CONNECTION_GROUP = 8005;
constexpr int IDC_CONNECTIONS = 8003;
constexpr int IDC_EDIT_CONNECTIONS = 8004;

constexpr UINT IDS_NO_CONNECTION = 8100;

constexpr DWORD default_connection_chars = 256;
constexpr DWORD logon_address_chars = 256;
constexpr DWORD logon_description_chars = 512;
constexpr DWORD set_time_chars = 80;

// Used where a logon has already failed: an error from the disconnect must not replace the first
// one or leave the catch block.
void disconnect_quietly(VXUI_connection_list& list) {
    try {
        list.disconnect();
    } catch (...) {
        VXLX_swallow_current();
    }
}

// The server's clock becomes the local one; the server's or the clock's
// refusal leaves the clock alone.
void take_server_time(VXUI_connection_list& list) {
    try {
        SYSTEMTIME time{};
        list.server_time(&time);
        // SetSystemTime takes UTC and reports a refusal by its return value, not by throwing.
        SetSystemTime(&time);
    } catch (...) {
        VXLX_swallow_current();
    }
}

}  // namespace

CDatabaseLogonDlg::CDatabaseLogonDlg(CWnd* parent) : CLogonDlg(parent) {}

INT CDatabaseLogonDlg::Run(VXUI_logon_user* user, VXUI_connection_store_object* store,
                           DWORD preferred_method, DWORD current_connection, DWORD flags,
                           DWORD* connection_id) {
    // Both must be set before the base runs the dialog, because OnInitDialog reads them.
    store_ = store;
    current_connection_ = current_connection;
    VXUI_logon_target* target = store ? static_cast<VXUI_logon_target*>(store) : nullptr;
    const INT result = CLogonDlg::Run(user, target, preferred_method, flags);
    if (connection_id) *connection_id = current_connection_;
    return result;
}

BOOL CDatabaseLogonDlg::OnInitDialog() {
    // Set first, so that the base's OnInitDialog runs with both flags in place.
    flags_ |= VXUI_LOGON_HIDE_RECOVER | VXUI_LOGON_HIDE_SINGLE_SIGN_ON;
    CLogonDlg::OnInitDialog();
    vxui::show_control(*this, IDC_CONNECTION_GROUP, true);
    vxui::show_control(*this, IDC_CONNECTIONS, true);
    vxui::show_control(*this, IDC_EDIT_CONNECTIONS,
                       !(flags_ & VXUI_LOGON_HIDE_EDIT_CONNECTIONS));
    fill_connections();
    // FALSE keeps the system from moving the focus to the first control.
    return FALSE;
}

VXUI_connection_list* CDatabaseLogonDlg::connection_list() const {
    return store_ ? store_->connection_list() : nullptr;
}

void CDatabaseLogonDlg::fill_connections() {
    connections_.ResetContent();
    try {
        VXUI_connection_list* list = connection_list();
        if (!list) return;
        // The default goes straight into current_connection_, so Run() reports it even when the
        // user cancels.
        if (current_connection_ == 0) {
            WCHAR address[default_connection_chars] = {};
            WCHAR description[default_connection_chars] = {};
            list->default_connection(&current_connection_, address, default_connection_chars,
                                     description, default_connection_chars, nullptr);
        }
        const bool local_only = flags_ & VXUI_LOGON_LOCAL_CONNECTIONS_ONLY;
        vxui::for_each_connection(*list, [&](const vxui::Connection& connection) {
            if (local_only && !vxui::is_local(connection.record)) return;
            const int at = connections_.AddString(connection.description.c_str());
            // In a sorted box the new entry need not be the last, so the id goes to the place
            // AddString returned.
            if (at >= 0) connections_.SetItemData(at, connection.id);
        });
    } catch (...) {
        VXLX_swallow_current();
    }
    // The first entry is the fall-back when the current connection was removed, left out as remote
    // or not read. In an empty box nothing is selected, and selected_connection() gives 0.
    connections_.SetCurSel(0);
    for (int entry = 0; entry < connections_.GetCount(); ++entry) {
        if (connections_.GetItemData(entry) == current_connection_) {
            connections_.SetCurSel(entry);
            break;
        }
    }
}

DWORD CDatabaseLogonDlg::selected_connection() const {
    const int entry = connections_.GetCurSel();
    return entry < 0 ? 0 : static_cast<DWORD>(connections_.GetItemData(entry));
}

int CDatabaseLogonDlg::Logon(DWORD method_id) {
    const DWORD id = selected_connection();
    VXUI_connection_list* list = nullptr;
    try {
        list = id ? connection_list() : nullptr;
    } catch (...) {
        VXLX_swallow_current();
    }
    // No selection, no store and a store that fails all end in this one message.
    if (!list) {
        vxui::VxMessageBoxId(m_hWnd, IDS_NO_CONNECTION, MB_ICONHAND);
        return 0;
    }
    try {
        const vxui::Connection connection =
            vxui::read_connection(*list, id, logon_address_chars, logon_description_chars);
        list->connect(connection.address.c_str(), &connection.record);
        if (!CLogonDlg::Logon(method_id)) {
            disconnect_quietly(*list);
            return 0;
        }
        // take_server_time() keeps its failures to itself, so a server that gives no time does not
        // undo the logon.
        if (vxui::sets_local_time(*list, id, u"No", set_time_chars)) take_server_time(*list);
        // Stored only after success, so a failed attempt leaves the id that Run() reports as it
        // was.
        current_connection_ = id;
        return 1;
    } catch (...) {
        // A cancel here ends no logon: the dialog stays, as after a failure,
        // only without the error.
        const DWORD code = VXLX_swallow_current();
        disconnect_quietly(*list);
        if (code != VXUI_USER_ABORTED) show_error(code);
        return 0;
    }
}

void CDatabaseLogonDlg::EditConnections() {
    VXUI_connection_list* list = nullptr;
    try {
        list = connection_list();
    } catch (...) {
        VXLX_swallow_current();
    }
    if (!list) return;
    CConnectionListDlg dialog(*list, this);
    dialog.DoModal();
    // Done whatever the dialog's result, since its changes go straight into the list. It selects
    // current_connection_ again, not an entry picked since.
    fill_connections();
}
