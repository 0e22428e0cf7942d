// The Change Encryption dialog: rows from the drive list, the crypt letter
// table and the drive states; OK writes the checked ones.

#include "crypt_disks_dialog.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "client_host.h"
#include "console_strings.h"
#include "crypt_status_monitor.h"
#include "drive_lists.h"
#include "drive_rows.h"
#include "drive_state.h"
#include "fixed_volumes.h"
#include "mfc/data_exchange.h"
#include "ui/common_controls.h"
#include "util/trace_scope.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

// Fills a check list from the drive tables and turns it back into a crypt letter table. fill reads
// the drive states through the monitor and the rest through the client manager, and lets
// VXLX_dialog_drive_row choose each row's text and check. The table as read stays in table_, so
// that OnOK can carry over entries whose letters have no row. Errors thrown while reading or
// writing become codes for show_error.
constexpr UINT IDS_COLUMN_ENCRYPTED = 3115;
constexpr UINT IDS_COLUMN_STATE = 3119;
constexpr int encrypted_column_width = 70;
constexpr int drive_column_width = 130;
constexpr int state_column_margin = 215;

// Table letters may be lower case: 'f' becomes 'F'. Other bytes pass unchanged, and 0 still marks
// an empty entry.
char16_t upper_letter(BYTE letter) {
    return letter >= 'a' && letter <= 'z' ? static_cast<char16_t>(letter - 'a' + 'A') : letter;
}

std::u16string drive_text(const VXLX_fixed_volume& volume) {
    const auto letter = static_cast<WCHAR>(volume.letter);
    return volume.label.empty() ? win32::format_wide(u"%C:", letter)
                                : win32::format_wide(u"%C: (%s)", letter, volume.label.c_str());
}

}  // namespace

CCryptDisksDialog::CCryptDisksDialog(const VXLX_page_context& context, CWnd* parent)
    : CVxLxKrdDialog(VXLX_IDD_CRYPT_DISKS, u"IDD_CRYPT_DISKS", parent), context_(context) {}

void CCryptDisksDialog::DoDataExchange(CDataExchange* exchange) {
    CVxLxKrdDialog::DoDataExchange(exchange);
    DDX_Control(exchange, VXLX_IDC_CRYPT_DISK_LIST, list_);
}

BOOL CCryptDisksDialog::OnInitDialog() {
    VXLX_trace_scope scope("CCryptDisksDialog::OnInitDialog");
    // The base call runs the data exchange that attaches list_ to its control, so it comes before
    // any use of the list.
    CVxLxKrdDialog::OnInitDialog();
    list_.SetExtendedStyle(list_.GetExtendedStyle() | LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    RECT client{};
    list_.GetClientRect(&client);
    list_.InsertColumn(0, VXLX_console_string(IDS_COLUMN_ENCRYPTED).c_str(), LVCFMT_LEFT,
                       encrypted_column_width);
    list_.InsertColumn(1, VXLX_console_string(VXLX_IDS_COLUMN_DRIVE).c_str(), LVCFMT_LEFT,
                       drive_column_width);
    // Takes what the first two columns leave, less a spare strip: a client width of 400 gives 185,
    // and 70 + 130 + 185 leaves 15.
    list_.InsertColumn(2, VXLX_console_string(IDS_COLUMN_STATE).c_str(), LVCFMT_LEFT,
                       client.right - client.left - state_column_margin);
    fill();
    return TRUE;
}

void CCryptDisksDialog::fill() {
    list_.DeleteAllItems();
    VXLX_crypt_status block{};
    VXLX_drive_list drives{};
    VXLX_crypt_letter_table& table = table_;
    // Cleared first, so a failed read cannot leave letters from an earlier fill.
    std::fill(std::begin(table), std::end(table), VXLX_crypt_letter{});
    char16_t recovery = 0;
    // Kept until the rows are in: a throw skips the later reads, but what came before it is still
    // listed.
    std::optional<std::uint32_t> failure;
    try {
        // Without a monitor the block stays zeroed, no drive has a state and the rows read as
        // ready.
        if (context_.monitor) context_.monitor->read_crypt_status(block);
        if (!context_.client_manager) VXLX_throw(ERROR_INVALID_FUNCTION);
        context_.client_manager->get_drive_list(drives);
        context_.client_manager->get_crypt_letters(table, VXLX_CRYPT_LETTER_COUNT);
        recovery = VXLX_factory_recovery_letter(*context_.client_manager);
    } catch (...) {
        failure = VXLX_catch_current();
    }
    for (const VXLX_fixed_volume& volume : VXLX_readable_fixed_volumes(drives)) {
        const VXLX_drive_row row = VXLX_dialog_drive_row(volume.letter, table, block);
        // The recovery partition and the recovery and tool volumes are no
        // drives to encrypt, unless one is targeted or converted already.
        if (!row.busy && !row.targeted &&
            (volume.letter == recovery || VXLX_is_recovery_volume(volume.label)))
            continue;
        const int index = list_.InsertItem(list_.GetItemCount(), u"");
        // A row that could not be added is not in OnOK's list of shown letters, so its table entry
        // is kept.
        if (index < 0) continue;
        // OnOK takes the letter from here, not from the displayed text.
        list_.SetItemData(index, volume.letter);
        list_.SetItemText(index, 1, drive_text(volume).c_str());
        list_.SetItemText(index, 2, VXLX_console_string(row.text).c_str());
        list_.SetCheck(index, row.targeted);
    }
    if (failure) {
        show_error(*failure);
        // Ends with Cancel, so nothing is written from an incomplete read.
        EndDialog(IDCANCEL);
    }
}

void CCryptDisksDialog::OnOK() {
    VXLX_trace_scope scope("CCryptDisksDialog::OnOK");
    // One row per letter, so the checked rows always fit the table.
    std::array<VXLX_crypt_letter, VXLX_CRYPT_LETTER_COUNT> letters{};
    DWORD count = 0;
    std::u16string shown;
    for (int row = 0; row < list_.GetItemCount() && count < letters.size(); ++row) {
        const auto letter = static_cast<char16_t>(list_.GetItemData(row));
        // Collects unchecked rows too. An unchecked drive thereby loses its entry, while a letter
        // without a row keeps it: rows C (checked) and D (unchecked) with a table of D and f write
        // C and f.
        shown += letter;
        if (list_.GetCheck(row))
            letters[count++] = {static_cast<BYTE>(letter), VXLX_CRYPT_MODE_WHOLE};
    }
    // A drive the dialog could not list (its volume did not answer just
    // then) was never offered for unchecking: its entry stays as it was.
    for (const VXLX_crypt_letter& entry : table_) {
        if (count == letters.size()) break;
        const char16_t letter = upper_letter(entry.drive_letter);
        // Copied whole, so the entry keeps its own mode and letter case.
        if (letter && shown.find(letter) == std::u16string::npos) letters[count++] = entry;
    }
    try {
        if (!context_.client_manager) VXLX_throw(ERROR_INVALID_FUNCTION);
        // A count of 0 is a valid result: no drive is targeted any more.
        context_.client_manager->set_crypt_letters(letters.data(), count);
    } catch (...) {
        show_error(VXLX_catch_current());
    }
    EndDialog(IDOK);
}

void CCryptDisksDialog::show_error(std::uint32_t code) {
    if (context_.client_host) context_.client_host->display_error(code);
}
