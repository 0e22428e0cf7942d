// The database connections dialog.

#include "connection_list_dialog.h"

#include "connection_dialog.h"
#include "connections.h"
#include "library_app.h"
#include "mfc/data_exchange.h"
#include "prompt_fields.h"
#include "vxlx/error.h"

namespace {

// Shows the borrowed connection list in a list control and lets the user change it. Each row
// carries its connection's id as item data, and Edit and Remove find the connection by that id,
// not by the row's position. The rows are only a copy: once the list may have changed, the
// handlers call fill(), which empties the control and reads the whole list again, so a selection
// does not survive it. update_buttons() ties Edit and Remove to the presence of a selection.
constexpr UINT IDD_CONNECTION_LIST = 902;

constexpr int IDC_CONNECTION_LIST = 8011;
constexpr int IDC_ADD = 8012;
constexpr int IDC_REMOVE = 8013;
constexpr int IDC_EDIT = 8014;

constexpr UINT IDS_DESCRIPTION = 8101;
constexpr UINT IDS_ADDRESS = 8102;
constexpr UINT IDS_TYPE = 8103;
constexpr UINT IDS_AUTHENTICATED = 8104;
constexpr UINT IDS_LOCAL = 8105;
constexpr UINT IDS_REMOTE = 8106;
constexpr UINT IDS_YES = 8107;
constexpr UINT IDS_NO = 8108;
constexpr UINT IDS_SET_TIME = 8152;

// The values serve as column indexes, so their order must match the headings inserted in
// OnInitDialog. Column 0 is the text that InsertItem writes.
enum Column { description_column, type_column, address_column, authenticated_column,
              set_time_column };

constexpr DWORD property_chars = 260;

std::u16string yes_no(bool yes) { return vxui::load_string(yes ? IDS_YES : IDS_NO); }

}  // namespace

BEGIN_MESSAGE_MAP(CConnectionListDlg, CDialog)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_CONNECTION_LIST, &CConnectionListDlg::OnItemChanged)
    ON_NOTIFY(NM_DBLCLK, IDC_CONNECTION_LIST, &CConnectionListDlg::OnDoubleClick)
    ON_BN_CLICKED(IDC_ADD, &CConnectionListDlg::OnAdd)
    ON_BN_CLICKED(IDC_EDIT, &CConnectionListDlg::OnEdit)
    ON_BN_CLICKED(IDC_REMOVE, &CConnectionListDlg::OnRemove)
END_MESSAGE_MAP()

CConnectionListDlg::CConnectionListDlg(VXUI_connection_list& list, CWnd* parent)
    : CDialog(IDD_CONNECTION_LIST, parent), list_(list) {}

void CConnectionListDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Control(exchange, IDC_CONNECTION_LIST, connections_);
}

BOOL CConnectionListDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const struct {
        UINT heading;
        int width;
    } columns[] = {{IDS_DESCRIPTION, 220}, {IDS_TYPE, 55}, {IDS_ADDRESS, 120},
                   {IDS_AUTHENTICATED, 85}, {IDS_SET_TIME, 85}};
    int column = 0;
    for (const auto& c : columns)
        connections_.InsertColumn(column++, vxui::load_string(c.heading).c_str(), LVCFMT_LEFT,
                                  c.width);
    // Without full-row selection only a click on the description would select a connection.
    connections_.SetExtendedStyle(connections_.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
    fill();
    return TRUE;
}

// A failure partway keeps the rows read so far; the buttons are updated either way.
void CConnectionListDlg::fill() {
    connections_.DeleteAllItems();
    try {
        vxui::for_each_connection(list_, [&](const vxui::Connection& connection) {
            // At the top: the list shows the connections in reverse order.
            if (connections_.InsertItem(0, connection.description.c_str()) != 0) return;
            const bool local = vxui::is_local(connection.record);
            connections_.SetItemText(0, type_column,
                                     vxui::load_string(local ? IDS_LOCAL : IDS_REMOTE).c_str());
            connections_.SetItemText(0, address_column, connection.address.c_str());
            // Set before the return for local connections, since Edit and Remove need the id on
            // those rows too.
            connections_.SetItemData(0, connection.id);
            if (local) return;
            connections_.SetItemText(0, authenticated_column,
                                     yes_no(connection.record.authenticate != 0).c_str());
            const bool set_time =
                vxui::sets_local_time(list_, connection.id, u"No", property_chars);
            connections_.SetItemText(0, set_time_column, yes_no(set_time).c_str());
        });
    } catch (...) {
        VXLX_swallow_current();
    }
    update_buttons();
}

DWORD CConnectionListDlg::selected_id() const {
    const int item = connections_.GetNextItem(-1, LVNI_SELECTED);
    // 0 can stand for no selection because the list gives id 0 as its end.
    return item < 0 ? 0 : static_cast<DWORD>(connections_.GetItemData(item));
}

void CConnectionListDlg::update_buttons() {
    const bool selected = connections_.GetNextItem(-1, LVNI_SELECTED) >= 0;
    vxui::enable_control(*this, IDC_REMOVE, selected);
    vxui::enable_control(*this, IDC_EDIT, selected);
}

void CConnectionListDlg::OnItemChanged(NMHDR*, LRESULT* result) {
    *result = 0;
    update_buttons();
}

void CConnectionListDlg::OnDoubleClick(NMHDR*, LRESULT* result) {
    *result = 0;
    OnEdit();
}

void CConnectionListDlg::OnAdd() {
    CConnectionDlg dialog(list_, 0, this);
    if (dialog.DoModal() == IDOK) fill();
}

void CConnectionListDlg::OnEdit() {
    // A double click on empty space also arrives here, past the disabled button. Its id of 0 would
    // open the dialog for a new connection.
    if (connections_.GetNextItem(-1, LVNI_SELECTED) < 0) return;
    CConnectionDlg dialog(list_, selected_id(), this);
    if (dialog.DoModal() == IDOK) fill();
    else update_buttons();
}

void CConnectionListDlg::OnRemove() {
    if (connections_.GetNextItem(-1, LVNI_SELECTED) < 0) return;
    try {
        list_.remove(selected_id());
    } catch (...) {
        VXLX_swallow_current();
    }
    // Also after a failed removal, so that the rows show what the list holds now.
    fill();
}
