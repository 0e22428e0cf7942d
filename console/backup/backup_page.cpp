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

constexpr WCHAR kHelpTopic[] = u"IDD_TAB4";
// The machine's GUID text as get_machine_id fills it.
constexpr DWORD kGuidChars = 64;
constexpr int kPointsPerInch = 72;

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

BEGIN_MESSAGE_MAP(CVxLxKrdTab4, VXLX_console_page)
    ON_WM_CTLCOLOR()
    ON_WM_HELPINFO()
    ON_WM_DESTROY()
    ON_BN_CLICKED(VXLX_IDC_BACKUP_KEYS, &CVxLxKrdTab4::OnBackupKeys)
    ON_BN_CLICKED(VXLX_IDC_REGISTER, &CVxLxKrdTab4::OnRegister)
    ON_BN_CLICKED(VXLX_IDC_MANAGE, &CVxLxKrdTab4::OnManage)
    ON_BN_CLICKED(VXLX_IDC_LEARN_MORE, &CVxLxKrdTab4::OnLearnMore)
END_MESSAGE_MAP()

CVxLxKrdTab4::CVxLxKrdTab4(CVxLxKrdClientHost* host, vxlx::ClientManagerOps* manager,
                           VXLX_crypt_status_monitor* monitor)
    : VXLX_console_page(VXLX_PAGE_BACKUP),
      host_(host),
      manager_(manager),
      monitor_(monitor),
      status_message_(RegisterWindowMessageW(VXLX_STATUS_MESSAGE_NAME)),
      progress_letter_(VXLX_NO_CONVERSION) {}

std::unique_ptr<VXLX_console_page> CVxLxKrdTab4::make(const VXLX_page_context& context) {
    return std::make_unique<CVxLxKrdTab4>(context.client_host, context.client_manager,
                                          context.monitor);
}

BOOL CVxLxKrdTab4::OnInitDialog() {
    VXLX_trace_scope scope("CVxLxKrdTab4::OnInitDialog");
    VXLX_console_page::OnInitDialog();
    make_title_font();
    brush_.CreateSolidBrush(VXLX_current_rendering().background_colour);
    progress_letter_ = VXLX_NO_CONVERSION;
    refresh();
    if (monitor_) monitor_->register_window(m_hWnd, status_message_);
    return TRUE;
}

// The section titles in the host's text font, bold, at its point size.
void CVxLxKrdTab4::make_title_font() {
    LOGFONTW font{};
    CWnd* title = GetDlgItem(VXLX_IDC_ONLINE_TITLE);
    if (CFont* current = title ? title->GetFont() : nullptr) current->GetLogFont(&font);
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    font.lfWeight = FW_BOLD;
    const std::u16string face = rendering.text_font.substr(0, LF_FACESIZE - 1);
    std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), u'\0');
    face.copy(font.lfFaceName, face.size());
    const HDC dc = ::GetDC(m_hWnd);
    font.lfHeight = -MulDiv(int(rendering.text_font_size), GetDeviceCaps(dc, LOGPIXELSY),
                            kPointsPerInch);
    ::ReleaseDC(m_hWnd, dc);
    if (!bold_font_.CreateFontIndirect(&font)) return;
    for (int id : {VXLX_IDC_ONLINE_TITLE, VXLX_IDC_LOCAL_BACKUP_TITLE})
        if (CWnd* control = GetDlgItem(id)) control->SetFont(&bold_font_);
}

void CVxLxKrdTab4::refresh() {
    VXLX_trace_scope scope("CVxLxKrdTab4::refresh");
    DWORD state = 0;
    if (manager_ && VXLX_run_boundary([&] { state = manager_->get_activation_state(); }) != 0)
        state = 0;
    const bool installed = state != 0;
    if (installed)
        account_address_ = VXLX_read_service_url(VXLX_MANAGE_ACCOUNT_URL,
                                                 VXLX_DEFAULT_MANAGE_ACCOUNT_URL);
    for (int id : {VXLX_IDC_BACKUP_KEYS_TEXT, VXLX_IDC_LOCAL_BACKUP_TITLE, VXLX_IDC_BACKUP_KEYS})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), installed);
}

LRESULT CVxLxKrdTab4::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == status_message_) on_crypt_status();
    return VXLX_console_page::WindowProc(message, wparam, lparam);
}

// A conversion that has just ended may have changed what the page offers.
void CVxLxKrdTab4::on_crypt_status() {
    if (!monitor_) return;
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    monitor_->read_crypt_status(block);
    if (progress_letter_ != VXLX_NO_CONVERSION && block.progress_letter == VXLX_NO_CONVERSION)
        refresh();
    progress_letter_ = block.progress_letter;
}

BOOL CVxLxKrdTab4::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header && header->hwndFrom == ::GetParent(m_hWnd)) {
        if (header->code == PSN_SETACTIVE) refresh();
        if (header->code == PSN_HELP) {
            open_help();
            *result = 0;
            return TRUE;
        }
    }
    return VXLX_console_page::OnNotify(wparam, lparam, result);
}

HBRUSH CVxLxKrdTab4::OnCtlColor(CDC* dc, CWnd*, UINT control_type) {
    if (control_type == CTLCOLOR_STATIC) dc->SetBkMode(TRANSPARENT);
    return brush_;
}

BOOL CVxLxKrdTab4::OnHelpInfo(HELPINFO*) {
    open_help();
    return TRUE;
}

void CVxLxKrdTab4::open_help() { VXLX_open_help(m_hWnd, kHelpTopic); }

void CVxLxKrdTab4::OnDestroy() {
    if (monitor_) monitor_->unregister_window(m_hWnd);
    VXLX_console_page::OnDestroy();
}

void CVxLxKrdTab4::OnBackupKeys() { run_backup_wizard(CIronholdSession::mode_local); }

void CVxLxKrdTab4::OnRegister() { run_backup_wizard(CIronholdSession::mode_online); }

void CVxLxKrdTab4::run_backup_wizard(DWORD mode) {
    VXLX_trace_scope scope("CVxLxKrdTab4::run_backup_wizard");
    if (!manager_) return;  // outside the application's run: nothing to back up
    WipedRecords records;
    const std::uint32_t code = VXLX_run_boundary([&] {
        WCHAR guid[kGuidChars] = {};
        const DWORD machine_id = manager_->get_machine_id(guid, kGuidChars);
        manager_->get_recovery_records(records.machine_key, &records.recovery_key);
        // An installation still being made has no disk key: nothing to back up.
        if (records.machine_key.get_length() == 0) VXLX_throw(VXLX_ERROR_DISK_KEY_EMPTY);
        CRecoveryWizard wizard(host_, mode);
        DWORD recovery_type = 0;
        const DWORD ended = wizard.run(m_hWnd, recovery_type, guid, machine_id,
                                       records.machine_key, records.recovery_key);
        scope.print("recovery type %08lX", static_cast<unsigned long>(recovery_type));
        if (ended != 0) VXLX_throw(ended);
    });
    if (host_) host_->display_error(code);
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
        std::vector<WCHAR> stored(bytes / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(stored.data()),
                             &bytes) == ERROR_SUCCESS &&
            type == REG_SZ) {
            text = std::u16string(stored.data()).substr(0, VXLX_SERVICE_URL_CHARS);
        }
    }
    RegCloseKey(key);
    return text;
}
