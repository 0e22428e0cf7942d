// The Encryption page: activation state, drive rows, the progress of a
// running conversion, and its three buttons.

#include "encryption_page.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "about_page.h"
#include "client_host.h"
#include "console_dialog.h"
#include "console_strings.h"
#include "crypt_disks_dialog.h"
#include "crypt_status_monitor.h"
#include "drive_lists.h"
#include "drive_rows.h"
#include "fixed_volumes.h"
#include "mfc/app.h"
#include "mfc/data_exchange.h"
#include "mfc/module_state.h"
#include "ob_rendering.h"
#include "obgw/obgw_host.h"
#include "page_fonts.h"
#include "progress_text.h"
#include "registry_values.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "ui/notify.h"
#include "ui/property_sheets.h"
#include "ui/shell.h"
#include "util/trace_scope.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

// Shows the activation state, one row per fixed drive and the progress of a running conversion.
// OnInitDialog fills the controls once and then follows the crypt status monitor; after that each
// status message reaches update_progress, which compares the new block with previous_ and reacts
// to a start, an end or a changed figure. The activation state and the targeted letters come from
// the client manager, the conversion from the monitor, and the page still opens when either
// pointer is null. The state, time and percent texts live in members that UpdateData(FALSE) copies
// to the window together, so they must be current before that call.
constexpr UINT IDS_COLUMN_STATUS = 4072;
constexpr UINT IDS_TPM_ENABLED_AT_RESTART = 57431;
constexpr UINT IDS_TPM_REMOVED = 57413;
constexpr WCHAR help_topic[] = u"IDD_TAB2";
constexpr WCHAR options_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";
constexpr WCHAR tpm_enabled_value[] = u"TE";
// Counts the folder without its terminator: 260 characters pass and 261 do not. The program path
// built from it may be longer.
constexpr std::size_t bin_dir_chars = 260;
constexpr int drive_column_width = 150;
// The drive column takes 150 of these 160 pixels, so 10 stay free: in a list 400 wide the status
// column gets 240, and 150 + 240 = 390.
constexpr int status_column_margin = 160;

// How each activation state shows besides its text: Change Encryption
// enabled, the list enabled, 7017 (shown / hidden / unchanged in the
// administrator console) and icon.
enum class Notice { shown_to_users, hidden, unchanged };
struct StateRow {
    bool change_enabled;
    bool list_enabled;
    Notice notice;
    UINT icon;
};

// State 3 is the one state where the two flags differ: the list stays enabled while Change
// Encryption is off.
StateRow state_row(DWORD state) {
    switch (state) {
    case 0: return {false, false, Notice::shown_to_users, VXLX_IDI_NOT_ENCRYPTED};
    case 1: return {true, true, Notice::hidden, VXLX_IDI_ENCRYPTED};
    case 2: return {true, true, Notice::hidden, VXLX_IDI_ENCRYPTED};
    case 3: return {false, true, Notice::hidden, VXLX_IDI_ENCRYPTED};
    // With an unknown state neither branch for 7017 runs in refresh_activation_state, so the
    // control stays as the template or an earlier state left it.
    default: return {false, false, Notice::unchanged, VXLX_IDI_NOT_ENCRYPTED};
    }
}

// LR_SHARED leaves the icon with the system: the same handle comes back on each load and must not
// be destroyed, so refreshes can call this repeatedly.
HICON small_icon(UINT id) {
    return static_cast<HICON>(LoadImageW(AfxGetResourceHandle(),
                                         MAKEINTRESOURCEW(static_cast<WORD>(id)), IMAGE_ICON, 16,
                                         16, LR_SHARED));
}

// A conversion's letter as the time text names it: A-Z, else none.
std::uint8_t shown_letter(std::uint8_t letter) {
    // Lower case is not folded: 'c' gives 0 just as 0x01 does.
    return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

void show(HWND dialog, int id, bool shown) {
    ShowWindow(GetDlgItem(dialog, id), shown ? SW_SHOW : SW_HIDE);
}

void enable(HWND dialog, int id, bool enabled) { EnableWindow(GetDlgItem(dialog, id), enabled); }

}  // namespace

BEGIN_MESSAGE_MAP(CVxLxKrdTab2, VXLX_status_page)
    ON_BN_CLICKED(VXLX_IDC_CHANGE_ENCRYPTION, &CVxLxKrdTab2::OnChangeEncryption)
    ON_BN_CLICKED(VXLX_IDC_TPM, &CVxLxKrdTab2::OnTpm)
    ON_BN_CLICKED(VXLX_IDC_SETUP, &CVxLxKrdTab2::OnSetup)
END_MESSAGE_MAP()

CVxLxKrdTab2::CVxLxKrdTab2(const VXLX_page_context& context)
    : VXLX_status_page(VXLX_PAGE_ENCRYPTION, context, help_topic) {}

CVxLxKrdTab2::~CVxLxKrdTab2() = default;

// Runs for both directions of the exchange. Each UpdateData(FALSE) writes all three texts,
// including those the caller did not change.
void CVxLxKrdTab2::DoDataExchange(CDataExchange* exchange) {
    VXLX_console_page::DoDataExchange(exchange);
    DDX_Control(exchange, VXLX_IDC_CHANGE_ENCRYPTION, change_button_);
    DDX_Control(exchange, VXLX_IDC_TPM, tpm_box_);
    DDX_Control(exchange, VXLX_IDC_STATE_ICON, state_icon_);
    DDX_Control(exchange, VXLX_IDC_PROGRESS, progress_);
    DDX_Control(exchange, VXLX_IDC_DRIVE_LIST, drives_);
    DDX_Text(exchange, VXLX_IDC_STATE_TEXT, state_text_);
    DDX_Text(exchange, VXLX_IDC_TIME_TEXT, time_text_);
    DDX_Text(exchange, VXLX_IDC_PERCENT_TEXT, percent_text_);
}

// The order matters: rows must exist before update_progress(true), which only updates rows already
// in the list, and hide_by_access and set_up_tpm_box each hide controls the other may leave shown.
BOOL CVxLxKrdTab2::OnInitDialog() {
    VXLX_trace_scope scope("CVxLxKrdTab2::OnInitDialog");
    VXLX_console_page::OnInitDialog();
    make_background_brush();
    // Starting from an idle block makes a conversion that already runs when the page opens look
    // like a new start, so update_progress shows the bar for it.
    previous_ = VXLX_idle_crypt_status();
    // No DWORD state equals -1, so the first refresh is not skipped.
    last_state_ = -1;

    images_.Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 0);
    // The order of these two calls fixes the image indexes that update_drive_states chooses
    // between.
    images_.Add(small_icon(VXLX_IDI_NOT_ENCRYPTED));
    images_.Add(small_icon(VXLX_IDI_ENCRYPTED));
    drives_.SetImageList(&images_, LVSIL_SMALL);
    drives_.SetExtendedStyle(LVS_EX_LABELTIP | LVS_EX_INFOTIP);
    RECT client{};
    drives_.GetClientRect(&client);
    drives_.InsertColumn(0, VXLX_console_string(VXLX_IDS_COLUMN_DRIVE).c_str(), LVCFMT_LEFT,
                         drive_column_width);
    drives_.InsertColumn(1, VXLX_console_string(IDS_COLUMN_STATUS).c_str(), LVCFMT_LEFT,
                         client.right - client.left - status_column_margin);
    make_bold_font();
    fill_drive_list();

    progress_.SetRange(0, 100);
    progress_.SetPos(0);
    show_progress(false);
    hide_by_access();
    refresh_activation_state();
    update_progress(true);
    follow_crypt_status();
    set_up_tpm_box();
    return TRUE;
}

// Derives the bold font from the label's own, changing weight, face and size. If the label has no
// font or the creation fails, both labels keep the font they have.
void CVxLxKrdTab2::make_bold_font() {
    const HFONT label_font =
        reinterpret_cast<HFONT>(SendDlgItemMessageW(m_hWnd, VXLX_IDC_DRIVE_ENCRYPTION_LABEL,
                                                    WM_GETFONT, 0, 0));
    LOGFONTW description{};
    if (!label_font || !GetObjectW(label_font, sizeof description, &description)) return;
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    description.lfWeight = FW_BOLD;
    VXLX_set_font_face_and_size(description, rendering.text_font, rendering.text_font_size);
    // A font object must be empty before it is created again. It is a member because WM_SETFONT
    // neither copies the font nor takes ownership, so it has to outlive its use by the labels.
    bold_font_.DeleteObject();
    if (!bold_font_.CreateFontIndirect(&description)) return;
    for (int id : {VXLX_IDC_DRIVE_ENCRYPTION_LABEL, VXLX_IDC_DRIVE_STATUS_LABEL})
        SendDlgItemMessageW(m_hWnd, id, WM_SETFONT,
                            reinterpret_cast<WPARAM>(static_cast<HFONT>(bold_font_)), TRUE);
}

void CVxLxKrdTab2::fill_drive_list() {
    if (!context_.client_manager) return;
    for (const VXLX_fixed_volume& volume : VXLX_encryptable_volumes(*context_.client_manager)) {
        const std::u16string text =
            win32::format_wide(u"%C: %s", static_cast<WCHAR>(volume.letter), volume.label.c_str());
        const int row = drives_.InsertItem(drives_.GetItemCount(), text.c_str(), 0);
        // The letter kept here is how update_drive_states later finds which drive a row stands
        // for.
        if (row >= 0) drives_.SetItemData(row, volume.letter);
    }
}

void CVxLxKrdTab2::hide_by_access() {
    const bool local = context_.client_manager && context_.client_manager->has_local_access();
    if (!local) show(m_hWnd, VXLX_IDC_CHANGE_ENCRYPTION, false);
    // refresh_activation_state shows 7017 only outside the administrator console, so once hidden
    // here for that console it stays hidden.
    show(m_hWnd, context_.admin_console ? VXLX_IDC_USE_ADMIN_CONSOLE : VXLX_IDC_SETUP, false);
}

void CVxLxKrdTab2::set_up_tpm_box() {
    VXLX_trace_scope scope("CVxLxKrdTab2::set_up_tpm_box");
    vxlx::ClientManagerOps* manager = context_.client_manager;
    if (!manager || !manager->has_local_access() || !context_.admin_console) {
        show(m_hWnd, VXLX_IDC_TPM, false);
        // hide_by_access leaves this button shown in a user console with local access; here it
        // goes too. A later refresh only enables or disables it and does not bring it back.
        show(m_hWnd, VXLX_IDC_CHANGE_ENCRYPTION, false);
        return;
    }
    bool checked = false;
    // A failed read leaves `checked` false: the box shows unchecked, the code goes to the trace
    // and the page still opens.
    const std::uint32_t policy_code = VXLX_run_boundary([&] { checked = manager->read_tpm_policy(); });
    scope.print("is_tpm_active(): rc = 0x%08lX", static_cast<unsigned long>(policy_code));
    tpm_box_.SetCheck(checked ? BST_CHECKED : BST_UNCHECKED);
    bool available = false;
    const std::uint32_t available_code =
        VXLX_run_boundary([&] { available = manager->is_tpm_available(); });
    scope.print("is_tpm_available(): rc = 0x%08lX", static_cast<unsigned long>(available_code));
    // TE 0 turns the box off; a missing key or value, or one that is no
    // REG_DWORD, does not.
    const VXLX_machine_key options(options_key);
    const std::optional<DWORD> allowed =
        options.get() ? VXLX_registry_dword(options.get(), tpm_enabled_value) : std::nullopt;
    // Every condition must hold: a query that threw disables the box even when TE is 1.
    tpm_box_.EnableWindow(available_code == 0 && available && allowed.value_or(1) != 0);
}

void CVxLxKrdTab2::refresh_activation_state() {
    DWORD state = 0;
    if (context_.client_manager) {
        try {
            state = context_.client_manager->get_activation_state();
        } catch (...) {
            VXLX_swallow_current();
            state = 0;
        }
    }
    // Compared in 64 bits, so a state of 0xFFFFFFFF is 4294967295 here and not the -1 that means
    // nothing shown yet.
    if (static_cast<long long>(state) == last_state_) return;
    const StateRow row = state_row(state);
    state_text_ = VXLX_console_string(VXLX_activation_state_text(state));
    change_button_.EnableWindow(row.change_enabled);
    drives_.EnableWindow(row.list_enabled);
    enable(m_hWnd, VXLX_IDC_DRIVE_STATUS_LABEL, row.list_enabled);
    // For state 0 in the administrator console neither branch runs, and 7017 keeps the hidden
    // state set by hide_by_access.
    if (row.notice == Notice::hidden)
        show(m_hWnd, VXLX_IDC_USE_ADMIN_CONSOLE, false);
    else if (row.notice == Notice::shown_to_users && !context_.admin_console)
        show(m_hWnd, VXLX_IDC_USE_ADMIN_CONSOLE, true);
    state_icon_.SetIcon(small_icon(row.icon));
    UpdateData(FALSE);
    last_state_ = state;
}

// Rewrites the status text and image of each row. `converting` is the letter of the drive under
// conversion, or 0 to go by the targets and drive states alone.
void CVxLxKrdTab2::update_drive_states(const VXLX_crypt_status& block, std::uint8_t converting,
                                       bool encrypt) {
    VXLX_crypt_letter_table table{};
    if (context_.client_manager) {
        try {
            context_.client_manager->get_crypt_letters(table, VXLX_CRYPT_LETTER_COUNT);
        } catch (...) {
            VXLX_swallow_current();
            // The call may have filled some entries before it threw. Clearing them all makes each
            // drive count as not targeted instead of mixing partial data.
            std::fill(std::begin(table), std::end(table), VXLX_crypt_letter{});
        }
    }
    for (int row = 0; row < drives_.GetItemCount(); ++row) {
        const auto letter = static_cast<char16_t>(drives_.GetItemData(row));
        const VXLX_drive_row state = VXLX_page_drive_row(letter, table, block, converting, encrypt);
        drives_.SetItemText(row, 1, VXLX_console_string(state.text).c_str());
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = row;
        // The image follows the target, not the text: a drive being decrypted is reported as not
        // targeted and gets image 0 at once.
        item.iImage = state.targeted ? 1 : 0;
        drives_.SetItem(&item);
    }
}

// Handles start, end and a running conversion in turn by comparing the new letter with the
// previous one. `full` also redraws the rows and state when nothing has started or ended.
void CVxLxKrdTab2::update_progress(bool full) {
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    if (context_.monitor) context_.monitor->read_crypt_status(block);
    if (full) {
        update_drive_states(block, 0, false);
        refresh_activation_state();
    }
    const std::uint8_t before = previous_.progress_letter;
    const std::uint8_t now = block.progress_letter;
    if (before == VXLX_NO_CONVERSION && now != VXLX_NO_CONVERSION) {
        show_progress(true);
        refresh_activation_state();
    }
    // The rows return to what the drive states of this same block say, and the texts are emptied
    // so the next conversion does not open with old figures.
    if (before != VXLX_NO_CONVERSION && now == VXLX_NO_CONVERSION) {
        show_progress(false);
        refresh_activation_state();
        update_drive_states(block, 0, false);
        progress_.SetPos(0);
        percent_text_.clear();
        time_text_.clear();
        UpdateData(FALSE);
    }
    if (now != VXLX_NO_CONVERSION) {
        const bool encrypt = block.encrypt != 0;
        // Also covers a direct change from one drive to another, say C to D, where neither the
        // start nor the end branch runs.
        if (now != before) update_drive_states(block, now, encrypt);
        // A service's figure over 100 is shown as done, never past it.
        const std::uint32_t reported = block.percent;
        // The minimum is taken unsigned, before the cast: 0xFFFFFFFF becomes 100, where casting
        // first would give -1.
        const int percent = static_cast<int>(std::min<std::uint32_t>(reported, 100));
        percent_text_ = win32::format_wide(u"%d%%", percent);
        // Set directly because UpdateData below runs only with a new time figure. The member is
        // kept equal so that call does not put back an older percentage.
        SetDlgItemTextW(m_hWnd, VXLX_IDC_PERCENT_TEXT, percent_text_.c_str());
        if (block.percent != previous_.percent) {
            progress_.SetPos(percent);
            // Must precede the new estimate below, or the first figure of a new pass would be
            // blended with those of the last.
            if (block.percent == 0) VXLX_reset_shared_estimate();
        }
        // No figure (0 seconds) leaves the last estimate standing.
        if (block.seconds_left != previous_.seconds_left && block.seconds_left != 0) {
            const std::uint32_t estimate = VXLX_shared_estimate(block.seconds_left);
            time_text_ = VXLX_time_text(estimate, encrypt, shown_letter(now),
                                        VXLX_next_shared_dots());
            UpdateData(FALSE);
        }
    }
    // Stored last, since every comparison above needs the block of the call before.
    previous_ = block;
}

void CVxLxKrdTab2::show_progress(bool shown) {
    for (int id : {VXLX_IDC_PROGRESS, VXLX_IDC_TIME_TEXT, VXLX_IDC_PERCENT_TEXT})
        show(m_hWnd, id, shown);
}

void CVxLxKrdTab2::on_status_message() { update_progress(false); }

// Status messages reread the activation state only when a conversion starts or ends, so a change
// in between is picked up when the page is shown again.
BOOL CVxLxKrdTab2::OnSetActive() {
    refresh_activation_state();
    return TRUE;
}

void CVxLxKrdTab2::OnChangeEncryption() {
    VXLX_trace_scope scope("CVxLxKrdTab2::OnChangeEncryption");
    CCryptDisksDialog dialog(context_, this);
    dialog.DoModal();
}

void CVxLxKrdTab2::OnTpm() {
    VXLX_trace_scope scope("CVxLxKrdTab2::OnTpm");
    // The box has already toggled when the click arrives, so its check is the wanted policy and
    // the opposite is what to restore on failure.
    const bool checked = tpm_box_.GetCheck() == BST_CHECKED;
    // Written first: the box tells what the policy is, and the message
    // what it does, only once it is so.
    const std::uint32_t code = VXLX_run_boundary([&] {
        // Thrown inside the boundary so that a null client manager takes the same path as a failed
        // write.
        if (!context_.client_manager) VXLX_throw(ERROR_INVALID_FUNCTION);
        context_.client_manager->write_tpm_policy(checked);
    });
    if (code != 0) {
        scope.print("write_tpm_policy(): rc = 0x%08lX", static_cast<unsigned long>(code));
        // Put back before the error is displayed, so the box does not show an unwritten policy
        // behind the error.
        tpm_box_.SetCheck(checked ? BST_UNCHECKED : BST_CHECKED);
        if (context_.client_host) context_.client_host->display_error(code);
        return;
    }
    AfxMessageBox(checked ? IDS_TPM_ENABLED_AT_RESTART : IDS_TPM_REMOVED, MB_OK);
}

void CVxLxKrdTab2::OnSetup() {
    VXLX_trace_scope scope("CVxLxKrdTab2::OnSetup");
    std::u16string program, command_line;
    if (!VXLX_admin_console_command(program, command_line)) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it needs this modifiable buffer. Passing
    // the program separately keeps blanks in its path from being read as the end of its name.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        scope.print("CreateProcess failed %lu", static_cast<unsigned long>(GetLastError()));
        return;
    }
    // Closing both handles does not end the new process; the page does not wait for it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// Both strings are written only once the folder is accepted; on false they are left as the caller
// passed them.
bool VXLX_admin_console_command(std::u16string& program, std::u16string& command_line) {
    const VXLX_machine_key applications(OBGW_APPLICATIONS_KEY);
    if (!applications.get()) return false;
    const std::optional<std::u16string> bin_dir =
        VXLX_registry_text(applications.get(), OBGW_BIN_DIR_VALUE, bin_dir_chars);
    // A quote in the folder would end the quoted path early and hand the
    // rest of the folder to the console as arguments.
    if (!bin_dir || bin_dir->find(u'"') != std::u16string::npos) return false;
    program = *bin_dir + u"\\" + OBGW_ADMIN_CONSOLE_PROGRAM;
    // Nothing is inserted between the closing quote and the argument, so the argument constant has
    // to begin with its own blank.
    command_line = u"\"" + program + u"\"" + OBGW_ADMIN_CONSOLE_ARGUMENT;
    return true;
}
