// The database connection properties dialog.

#include "connection_dialog.h"

#include <cstring>
#include <memory>
#include <optional>

#include "connections.h"
#include "library_app.h"
#include "mfc/data_exchange.h"
#include "mfc/file_dialog.h"
#include "prompt_fields.h"
#include "ui/message_box.h"
#include "vxlx/error.h"
#include "vxui/vxui.h"
#include "win32/files.h"

namespace {

constexpr UINT IDD_CONNECTION = 903;

constexpr int IDC_TYPE = 8015;
constexpr int IDC_DESCRIPTION = 8016;
constexpr int IDC_DATA_PATH = 8017;
constexpr int IDC_DRIVER = 8018;
constexpr int IDC_SERVER_ADDRESS = 8019;
constexpr int IDC_PORT = 8020;
constexpr int IDC_PORT_SPIN = 8021;
constexpr int IDC_AUTHENTICATE = 8022;
constexpr int IDC_DATA_PATH_LABEL = 8023;
constexpr int IDC_DRIVER_LABEL = 8024;
constexpr int IDC_SERVER_ADDRESS_LABEL = 8025;
constexpr int IDC_PORT_LABEL = 8026;
constexpr int IDC_SET_LOCAL_TIME = 1013;

constexpr UINT IDS_LOCAL = 8105;
constexpr UINT IDS_REMOTE = 8106;
constexpr UINT IDS_KEY_NOT_IMPORTED = 8109;
constexpr UINT IDS_KEY_FILTER = 8110;
constexpr UINT IDS_KEY_EXTENSION = 8111;
constexpr UINT IDS_KEY_FILE_NAME = 8112;
constexpr UINT IDS_NO_DESCRIPTION = 8113;
constexpr UINT IDS_NO_DATA_PATH = 8114;
constexpr UINT IDS_NO_SERVER_ADDRESS = 8115;
constexpr UINT IDS_BAD_PORT = 8116;
constexpr UINT IDS_NO_DRIVER = 8117;

// These are also the positions in the type box, which DDX_CBIndex moves to and from type_;
// OnInitDialog must add the local text first.
constexpr int type_local = 0;
constexpr int type_remote = 1;

constexpr const WCHAR* drivers[] = {u"VXFILEDB.DLL", u"VXXFERDB.DLL"};
constexpr DWORD default_port = 5555;
constexpr int lowest_port = 1;
constexpr int highest_port = 65535;
// Stored in the reserved field of a new remote record; an existing remote record keeps the value
// it was loaded with.
constexpr DWORD new_record_reserved = 1;

constexpr DWORD properties_text_chars = 260;
// The texts the properties dialog reads back in its 260-character buffers.
constexpr int field_chars = properties_text_chars - 1;

// A port as typed: decimal digits only, within 1 to 65535; anything else
// (empty, a sign, a number past 32 bits) is none.
std::optional<DWORD> parse_port(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    DWORD value = 0;
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'9') return std::nullopt;
        value = value * 10 + (unit - u'0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // it cannot overflow however long the text is. "65536" fails at its last digit.
        if (value > static_cast<DWORD>(highest_port)) return std::nullopt;
    }
    // Catches "0" and "000", which pass the loop; leading zeros are otherwise accepted, so "0080"
    // is 80.
    if (value < static_cast<DWORD>(lowest_port)) return std::nullopt;
    return value;
}

std::u16string decimal(DWORD value) {
    // The digits are ASCII, so widening them one by one gives the right UTF-16 text.
    const std::string digits = std::to_string(value);
    return {digits.begin(), digits.end()};
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The first bytes of the file into `out` (the rest stays as it is); false
// when the file cannot be opened or read.
bool read_file_start(const std::u16string& path, BYTE* out, DWORD size) {
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, which is not null; the owning pointer
    // would try to close it, so the test comes first.
    if (opened == INVALID_HANDLE_VALUE) return false;
    const FileHandle file(opened);
    // ReadFile may deliver fewer bytes than asked for, so reading goes on until the buffer is
    // full. Success with 0 bytes is the end of the file: a shorter file still returns true, with
    // the rest of the buffer as the caller set it.
    for (DWORD total = 0; total < size;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), out + total, size - total, &read, nullptr)) return false;
        if (read == 0) break;
        total += read;
    }
    return true;
}

}  // namespace

BEGIN_MESSAGE_MAP(CConnectionDlg, CDialog)
    ON_CBN_SELCHANGE(IDC_TYPE, &CConnectionDlg::OnTypeChange)
    ON_BN_CLICKED(IDC_AUTHENTICATE, &CConnectionDlg::OnAuthenticate)
END_MESSAGE_MAP()

CConnectionDlg::CConnectionDlg(VXUI_connection_list& list, DWORD id, CWnd* parent)
    : CDialog(IDD_CONNECTION, parent), list_(list), id_(id) {}

void CConnectionDlg::DoDataExchange(CDataExchange* exchange) {
    // The first exchange, run by CDialog::OnInitDialog, attaches these three members to their
    // controls; they cannot be used before that.
    DDX_Control(exchange, IDC_TYPE, types_);
    DDX_Control(exchange, IDC_DRIVER, drivers_);
    DDX_Control(exchange, IDC_PORT_SPIN, port_spin_);
    DDX_CBIndex(exchange, IDC_TYPE, type_);
    DDX_Text(exchange, IDC_DESCRIPTION, description_);
    // Each length check directly follows the exchange of its own field, because a failing check
    // puts the focus back on the control exchanged last.
    DDV_MaxChars(exchange, description_, field_chars);
    DDX_Text(exchange, IDC_DATA_PATH, data_path_);
    DDV_MaxChars(exchange, data_path_, VXUI_CONNECTION_PATH_CHARS - 1);
    if (exchange->m_bSaveAndValidate) {
        DDX_CBString(exchange, IDC_DRIVER, driver_);
    } else {
        // The entry equal to the driver, not merely starting like it.
        const int entry = drivers_.FindStringExact(-1, driver_.c_str());
        // A driver missing from the list is put in the box as text, so a stored name outside the
        // two known ones is still shown.
        if (entry >= 0) drivers_.SetCurSel(entry);
        else drivers_.SetWindowText(driver_.c_str());
    }
    DDX_Text(exchange, IDC_SERVER_ADDRESS, server_address_);
    DDV_MaxChars(exchange, server_address_, field_chars);
    DDX_Text(exchange, IDC_PORT, port_);
    DDX_Check(exchange, IDC_AUTHENTICATE, authenticate_);
    DDX_Check(exchange, IDC_SET_LOCAL_TIME, set_local_time_);
}

BOOL CConnectionDlg::OnInitDialog() {
    // This must come first: it attaches the boxes filled below. The members get their values after
    // that, and the second exchange, UpdateData(FALSE), shows them.
    CDialog::OnInitDialog();
    types_.ResetContent();
    types_.AddString(vxui::load_string(IDS_LOCAL).c_str());
    types_.AddString(vxui::load_string(IDS_REMOTE).c_str());
    drivers_.ResetContent();
    for (const WCHAR* driver : drivers) drivers_.AddString(driver);

    std::memset(&record_, 0, sizeof record_);
    port_spin_.SetRange32(lowest_port, highest_port);
    // Set before loading because load_existing returns early for a local connection and leaves the
    // port alone.
    port_number_ = default_port;
    if (id_ != 0) {
        try {
            load_existing();
        } catch (...) {
            // A code of 0 closes the dialog without a message. In either case the caller gets
            // IDCANCEL and the remaining setup is skipped.
            const DWORD code = VXLX_swallow_current();
            if (code != 0) VXUI_display_error(code, nullptr, 0, m_hWnd);
            EndDialog(IDCANCEL);
            return TRUE;
        }
        // The type of an existing connection is fixed; load_existing fills only the members that
        // belong to it.
        types_.EnableWindow(FALSE);
    } else {
        type_ = type_local;
        authenticate_ = 0;
        key_loaded_ = false;
        reserved_ = new_record_reserved;
        set_local_time_ = 0;
        drivers_.GetLBText(0, driver_);
    }
    port_ = decimal(port_number_);
    UpdateData(FALSE);
    // The exchange attaches the spin control but does not set its position, so it is matched to
    // the port text here.
    port_spin_.SetPos32(static_cast<int>(port_number_));
    apply_type();
    return TRUE;
}

// The connection's address has two uses: the driver name for a local connection, the server
// address for a remote one. fields_valid_into_record writes it back the same way. Errors of the
// read are left to OnInitDialog, which reports them and closes the dialog.
void CConnectionDlg::load_existing() {
    const vxui::Connection connection =
        vxui::read_connection(list_, id_, properties_text_chars, properties_text_chars);
    record_ = connection.record;
    description_ = connection.description;
    if (vxui::is_local(record_)) {
        type_ = type_local;
        data_path_ = vxui::record_path(record_);
        driver_ = connection.address;
        // A local connection stored without a driver gets the first one in the list.
        if (driver_.empty()) drivers_.GetLBText(0, driver_);
        return;
    }
    type_ = type_remote;
    server_address_ = connection.address;
    authenticate_ = record_.authenticate != 0 ? 1 : 0;
    // A record that authenticates already carries its key in the data copied above, so ticking the
    // box again does not ask for a key file.
    key_loaded_ = record_.authenticate != 0;
    port_number_ = record_.port;
    reserved_ = record_.reserved;
    drivers_.GetLBText(0, driver_);
    set_local_time_ =
        vxui::sets_local_time(list_, id_, u"", properties_text_chars) ? 1 : 0;
}

// Works from type_, not from the box itself, so the member must be up to date before the call.
void CConnectionDlg::apply_type() {
    const bool local = type_ == type_local;
    for (const int id : {IDC_DATA_PATH_LABEL, IDC_DATA_PATH, IDC_DRIVER_LABEL, IDC_DRIVER})
        vxui::enable_control(*this, id, local);
    for (const int id : {IDC_SERVER_ADDRESS_LABEL, IDC_SERVER_ADDRESS, IDC_PORT_LABEL, IDC_PORT,
                         IDC_PORT_SPIN, IDC_AUTHENTICATE, IDC_SET_LOCAL_TIME})
        vxui::enable_control(*this, id, !local);
}

void CConnectionDlg::OnTypeChange() {
    UpdateData(TRUE);
    apply_type();
}

// A tick without a key asks for the key file; if none is loaded, the tick is taken back and the
// last exchange shows that. Clearing the box keeps a loaded key, so a later tick needs no second
// import.
void CConnectionDlg::OnAuthenticate() {
    UpdateData(TRUE);
    if (authenticate_ == 1 && !key_loaded_) import_server_key();
    if (!key_loaded_) authenticate_ = 0;
    UpdateData(FALSE);
}

void CConnectionDlg::import_server_key() {
    const std::u16string extension = vxui::load_string(IDS_KEY_EXTENSION);
    const std::u16string file_name = vxui::load_string(IDS_KEY_FILE_NAME);
    const std::u16string filter = vxui::load_string(IDS_KEY_FILTER);
    CFileDialog dialog(TRUE, extension.c_str(), file_name.c_str(),
                       OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST, filter.c_str(),
                       this);
    if (dialog.DoModal() != IDOK) return;
    // Sized for the record's whole data field and zeroed, while only the first
    // VXUI_SERVER_KEY_BYTES are read. The copy below therefore replaces the whole field and leaves
    // nothing of earlier contents behind the key. It runs only after a successful read, so a
    // failure leaves the record as it was.
    BYTE key[VXUI_CONNECTION_DATA_BYTES] = {};
    if (!read_file_start(dialog.GetPathName(), key, VXUI_SERVER_KEY_BYTES)) {
        vxui::VxMessageBoxId(IDS_KEY_NOT_IMPORTED, MB_OK);
        return;
    }
    std::memcpy(record_.data, key, sizeof key);
    key_loaded_ = true;
}

bool CConnectionDlg::refuse(UINT message_id) {
    vxui::VxMessageBoxId(message_id, MB_OK);
    return false;
}

// Checks the fields in turn and stops with a message at the first bad one. The record and
// `address` are written only after the last check of the chosen type, so a refusal changes
// neither.
bool CConnectionDlg::fields_valid_into_record(std::u16string& address) {
    if (description_.empty()) return refuse(IDS_NO_DESCRIPTION);
    if (type_ == type_local) {
        if (data_path_.empty()) return refuse(IDS_NO_DATA_PATH);
        if (driver_.empty()) return refuse(IDS_NO_DRIVER);
        record_.local = 1;
        vxui::set_record_path(record_, data_path_);
        address = driver_;
        return true;
    }
    if (server_address_.empty()) return refuse(IDS_NO_SERVER_ADDRESS);
    // The typed text decides, not the spin control's position.
    const std::optional<DWORD> port = parse_port(port_);
    if (!port) return refuse(IDS_BAD_PORT);
    record_.local = 0;
    record_.reserved = reserved_;
    record_.port = *port;
    record_.authenticate = authenticate_ == 1 ? 1 : 0;
    address = server_address_;
    return true;
}

void CConnectionDlg::OnOK() {
    std::u16string address;
    // UpdateData returns false when a length check fails, and that check has already told the
    // user; the dialog stays open.
    if (!UpdateData(TRUE) || !fields_valid_into_record(address)) return;
    try {
        // The new id is kept at once: if storing the property then throws, the dialog stays open
        // and the next OK updates this connection instead of adding a second one.
        if (id_ == 0) id_ = list_.add(address.c_str(), description_.c_str(), &record_);
        else list_.update(id_, address.c_str(), description_.c_str(), &record_);
        list_.set_property(id_, vxui::set_local_time_property,
                           set_local_time_ == 1 ? u"Yes" : u"No");
    } catch (...) {
        const DWORD code = VXLX_swallow_current();
        if (code != 0) VXUI_display_error(code, nullptr, 0, m_hWnd);
        // Returning without EndDialog keeps the user's entries on screen for another try.
        return;
    }
    EndDialog(IDOK);
}
