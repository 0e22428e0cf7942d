// The Backup and Recovery page and its Backup Keys routine.

#include "backup/backup_page.h"

#include <vector>

#include "backup/backup_ids.h"
#include "backup/recovery_wizard.h"
#include "client_host.h"
#include "console_dialog.h"
#include "crypt_status_monitor.h"
#include "manager/client_manager.h"
#include "ob_rendering.h"
#include "pages/page_fonts.h"
#include "ui/notify.h"
#include "ui/property_sheets.h"
#include "ui/shell.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/system.h"

namespace {

// Ties the console page to the client manager and the recovery wizard. A refresh asks the manager
// for the activation state and enables the local backup controls from it; this happens when the
// dialog is set up, when the page becomes active and when a status message shows that a conversion
// has ended. Both wizard buttons go through one routine, which fetches the machine's keys, runs
// the wizard and hands the resulting code to the host's error display. The account address that
// Manage opens is the one an earlier refresh stored.
constexpr WCHAR kHelpTopic[] = u"IDD_TAB4";
// The machine's GUID text as get_machine_id fills it.
constexpr DWORD kGuidChars = 64;

// Clears both records whatever way the routine ends: they hold the keys.
struct WipedRecords {
    VXLX_auth_data machine_key;
    VXLX_auth_data recovery_key;
    ~WipedRecords() {
        machine_key.clear();
        recovery_key.clear();
    }
};

}  // namespace

BEGIN_MESSAGE_MAP(CVxLxKrdTab4, VXLX_status_page)
    ON_BN_CLICKED(VXLX_IDC_BACKUP_KEYS, &CVxLxKrdTab4::OnBackupKeys)
    ON_BN_CLICKED(VXLX_IDC_REGISTER, &CVxLxKrdTab4::OnRegister)
    ON_BN_CLICKED(VXLX_IDC_MANAGE, &CVxLxKrdTab4::OnManage)
    ON_BN_CLICKED(VXLX_IDC_LEARN_MORE, &CVxLxKrdTab4::OnLearnMore)
END_MESSAGE_MAP()

CVxLxKrdTab4::CVxLxKrdTab4(CVxLxKrdClientHost* host, vxlx::ClientManagerOps* manager,
                           VXLX_crypt_status_monitor* monitor)
    : VXLX_status_page(VXLX_PAGE_BACKUP, VXLX_page_context{host, manager, monitor, false},
                       kHelpTopic),
      progress_letter_(VXLX_NO_CONVERSION) {}

std::unique_ptr<VXLX_console_page> CVxLxKrdTab4::make(const VXLX_page_context& context) {
    return std::make_unique<CVxLxKrdTab4>(context.client_host, context.client_manager,
                                          context.monitor);
}

BOOL CVxLxKrdTab4::OnInitDialog() {
    VXLX_trace_scope scope("CVxLxKrdTab4::OnInitDialog");
    VXLX_console_page::OnInitDialog();
    make_title_font();
    make_background_brush();
    // Set before the page starts following the status, so the first message cannot look like the
    // end of a conversion.
    progress_letter_ = VXLX_NO_CONVERSION;
    refresh();
    follow_crypt_status();
    return TRUE;
}

// The section titles in the host's text font, bold, at its point size.
void CVxLxKrdTab4::make_title_font() {
    LOGFONTW font{};
    CWnd* title = GetDlgItem(VXLX_IDC_ONLINE_TITLE);
    // Without the control or its font the structure stays zeroed, and only the weight, face and
    // size set below count.
    if (CFont* current = title ? title->GetFont() : nullptr) current->GetLogFont(&font);
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    font.lfWeight = FW_BOLD;
    VXLX_set_font_face_and_size(font, rendering.text_font, rendering.text_font_size);
    if (!bold_font_.CreateFontIndirect(&font)) return;
    // The controls only borrow the font handle, so the font is a member and lives as long as the
    // page.
    for (int id : {VXLX_IDC_ONLINE_TITLE, VXLX_IDC_LOCAL_BACKUP_TITLE})
        if (CWnd* control = GetDlgItem(id)) control->SetFont(&bold_font_);
}

void CVxLxKrdTab4::refresh() {
    VXLX_trace_scope scope("CVxLxKrdTab4::refresh");
    DWORD state = 0;
    vxlx::ClientManagerOps* manager = context_.client_manager;
    // A query that fails counts as state 0, just as a page without a manager does: the controls
    // are then disabled.
    if (manager && VXLX_run_boundary([&] { state = manager->get_activation_state(); }) != 0)
        state = 0;
    const bool installed = state != 0;
    // Without an installation the address is left as it was: empty at first, or the text of an
    // earlier refresh.
    if (installed)
        account_address_ = VXLX_read_service_url(VXLX_MANAGE_ACCOUNT_URL,
                                                 VXLX_DEFAULT_MANAGE_ACCOUNT_URL);
    for (int id : {VXLX_IDC_BACKUP_KEYS_TEXT, VXLX_IDC_LOCAL_BACKUP_TITLE, VXLX_IDC_BACKUP_KEYS})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), installed);
}

BOOL CVxLxKrdTab4::OnSetActive() {
    refresh();
    return TRUE;
}

// A conversion that has just ended may have changed what the page offers.
void CVxLxKrdTab4::on_status_message() {
    if (!context_.monitor) return;
    // The block starts out idle, so a read that fills in nothing counts as no conversion running.
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    context_.monitor->read_crypt_status(block);
    // Only the step from a letter to none refreshes: 'E' then none does, while none then 'E', or
    // 'E' twice, does not.
    if (progress_letter_ != VXLX_NO_CONVERSION && block.progress_letter == VXLX_NO_CONVERSION)
        refresh();
    progress_letter_ = block.progress_letter;
}

void CVxLxKrdTab4::OnBackupKeys() { run_backup_wizard(CIronholdSession::mode_local); }

void CVxLxKrdTab4::OnRegister() { run_backup_wizard(CIronholdSession::mode_online); }

void CVxLxKrdTab4::run_backup_wizard(DWORD mode) {
    VXLX_trace_scope scope("CVxLxKrdTab4::run_backup_wizard");
    vxlx::ClientManagerOps* manager = context_.client_manager;
    if (!manager) return;  // outside the application's run: nothing to back up
    WipedRecords records;
    // The manager's failures, the empty key and the wizard's own end code all leave as one code.
    // The records are declared outside, so they outlast the wizard that works on them.
    const std::uint32_t code = VXLX_run_boundary([&] {
        WCHAR guid[kGuidChars] = {};
        const DWORD machine_id = manager->get_machine_id(guid, kGuidChars);
        manager->get_recovery_records(records.machine_key, &records.recovery_key);
        // An installation still being made has no disk key: nothing to back up.
        if (records.machine_key.get_length() == 0) VXLX_throw(VXLX_ERROR_DISK_KEY_EMPTY);
        CRecoveryWizard wizard(context_.client_host, mode);
        DWORD recovery_type = 0;
        const DWORD ended = wizard.run(m_hWnd, recovery_type, guid, machine_id,
                                       records.machine_key, records.recovery_key);
        scope.print("recovery type %08lX", static_cast<unsigned long>(recovery_type));
        if (ended != 0) VXLX_throw(ended);
    });
    if (context_.client_host) context_.client_host->display_error(code);
}

void CVxLxKrdTab4::OnManage() {
    if (!account_address_.empty())
        ShellExecuteW(m_hWnd, u"open", account_address_.c_str(), nullptr, nullptr, SW_SHOW);
}

void CVxLxKrdTab4::OnLearnMore() {
    const std::u16string address =
        VXLX_read_service_url(VXLX_REGISTER_INFO_URL, VXLX_DEFAULT_REGISTER_INFO_URL);
    ShellExecuteW(m_hWnd, u"open", address.c_str(), nullptr, nullptr, SW_SHOW);
}

std::u16string VXLX_read_service_url(const char16_t* name, const char16_t* fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return fallback;
    std::u16string text = fallback;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // The extra zeroed character ends a text stored without its terminator: 10 bytes give six
        // characters, the last left at zero.
        std::vector<WCHAR> stored(bytes / sizeof(WCHAR) + 1, u'\0');
        // The value may have changed since its size was read. One that has grown no longer fits
        // and fails here, and one of another type is refused, so the fallback stays.
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(stored.data()),
                             &bytes) == ERROR_SUCCESS &&
            type == REG_SZ) {
            // The text ends at its first zero character before it is cut to the limit. A stored
            // empty text replaces the fallback.
            text = std::u16string(stored.data()).substr(0, VXLX_SERVICE_URL_CHARS);
        }
    }
    RegCloseKey(key);
    return text;
}
