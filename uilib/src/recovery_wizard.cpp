// The recovery wizard's sheets, the container that runs the wizard under
// Winlogon, and the recovery exports.

#include "recovery_wizard.h"

#include "library_app.h"
#include "library_state.h"
#include "recovery/font_sheet.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxui/vxui.h"
#include "win32/format.h"
#include "win32/sync.h"

namespace {

constexpr UINT IDD_RECOVERY_CONTAINER = 1004;
constexpr UINT IDS_RECOVERY_RESET = 8135;
constexpr UINT IDS_RECOVERY_COMPLETE = 8136;

// The container hides itself once the sheet's thread is on its way.
constexpr UINT WM_RECOVERY_HIDE = WM_USER + 1000;
// Winlogon's input time-out while the wizard is up, in seconds.
constexpr DWORD recovery_timeout_seconds = 1800;

// Read by the message maps when a message arrives.
UINT g_container_message = 0;

}  // namespace

UINT recovery_container_message() {
    // Registered once, before the maps can be asked for it on any thread.
    static const UINT message = [] {
        g_container_message = RegisterWindowMessageW(u"Vaultrix.Client.Recovery.Container");
        return g_container_message;
    }();
    return message;
}

// ---- The sheet under Winlogon.

BEGIN_MESSAGE_MAP(CRecoverySheet, CPropertySheet)
    ON_REGISTERED_MESSAGE(g_container_message, &CRecoverySheet::OnContainerMessage)
END_MESSAGE_MAP()

CRecoverySheet::CRecoverySheet(HWND container) : container_(container) {}

void CRecoverySheet::EndWizard(int result) {
    EndDialog(result);
    ::PostMessageW(container_, recovery_container_message(), static_cast<WPARAM>(result), 0);
}

void CRecoverySheet::Stop() {
    stopping_.store(true);
    if (const HWND window = window_.load())
        ::SendMessageW(window, recovery_container_message(), IDCANCEL, 0);
}

BOOL CRecoverySheet::OnInitDialog() {
    const BOOL result = CPropertySheet::OnInitDialog();
    window_.store(m_hWnd);
    // The container may have ended before this window was there to be told.
    if (stopping_.load()) EndWizard(IDCANCEL);
    return result;
}

BOOL CRecoverySheet::OnCommand(WPARAM wparam, LPARAM lparam) {
    if (HIWORD(static_cast<DWORD>(wparam)) == BN_CLICKED) {
        switch (LOWORD(static_cast<DWORD>(wparam))) {
        case IDCANCEL: EndWizard(IDCANCEL); return TRUE;
        case ID_WIZFINISH:
            if (CPropertyPage* page = GetActivePage(); page && page->OnWizardFinish())
                EndWizard(ID_WIZFINISH);
            return TRUE;
        default: break;
        }
    }
    return CPropertySheet::OnCommand(wparam, lparam);
}

LRESULT CRecoverySheet::OnContainerMessage(WPARAM wparam, LPARAM) {
    EndWizard(static_cast<int>(wparam));
    return 0;
}

// ---- The container.

BEGIN_MESSAGE_MAP(CRecoveryContainerDlg, CVxDialog)
    ON_MESSAGE(WM_RECOVERY_HIDE, &CRecoveryContainerDlg::OnHide)
    ON_REGISTERED_MESSAGE(g_container_message, &CRecoveryContainerDlg::OnWizardEnded)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CRecoveryContainerDlg::CRecoveryContainerDlg(CWnd* parent, VXUI_recovery_context* context)
    : CVxDialog(IDD_RECOVERY_CONTAINER, parent), context_(context) {}

CRecoveryContainerDlg::~CRecoveryContainerDlg() { stop_sheet(); }

BOOL CRecoveryContainerDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    if (!context_) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    recovery_container_message();
    sheet_ = std::make_unique<CRecoverySheet>(m_hWnd);
    pages_ = std::make_unique<VXUI_recovery_pages>(*context_);
    sheet_->AddPage(&pages_->type);
    sheet_->AddPage(&pages_->code);
    sheet_->AddPage(&pages_->response);
    sheet_->SetWizardMode();
    sheet_ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!sheet_ended_) {
        sheet_.reset();
        pages_.reset();
        EndDialog(IDCANCEL);
        return TRUE;
    }
    CRecoverySheet* sheet = sheet_.get();
    const HANDLE ended = sheet_ended_;
    worker_ = std::thread([sheet, ended] {
        // RecoverySheetThread: nothing may leave a thread body.
        try {
            sheet->DoModal();
        } catch (...) {
            VXLX_swallow_current();
        }
        SetEvent(ended);
    });
    PostMessage(WM_RECOVERY_HIDE);
    return TRUE;
}

LRESULT CRecoveryContainerDlg::OnHide(WPARAM, LPARAM) {
    ShowWindow(SW_HIDE);
    return 0;
}

LRESULT CRecoveryContainerDlg::OnWizardEnded(WPARAM wparam, LPARAM) {
    EndDialog(static_cast<int>(wparam));
    return 0;
}

void CRecoveryContainerDlg::OnDestroy() {
    stop_sheet();
    CVxDialog::OnDestroy();
}

// Whatever ended the container (the wizard, Winlogon), the sheet ends too
// and its thread is over before the context on the caller's stack goes.
void CRecoveryContainerDlg::stop_sheet() {
    if (!sheet_ended_) return;
    if (WaitForSingleObject(sheet_ended_, 0) != WAIT_OBJECT_0) sheet_->Stop();
    WaitForSingleObject(sheet_ended_, INFINITE);
    if (worker_.joinable()) worker_.join();
    sheet_.reset();
    pages_.reset();
    CloseHandle(sheet_ended_);
    sheet_ended_ = nullptr;
}

// ---- The exports.

namespace {

// Runs the wizard; true when it finished (the context then holds the
// outputs).
bool run_wizard(HWND parent, VXUI_recovery_context& context) {
    CWnd* const parent_window = vxui::parent_object(parent);
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = vxui::winlogon_dispatch()) {
        CRecoveryContainerDlg container(parent_window, &context);
        dispatch->WlxSetTimeout(vxui::g_wlx_handle.load(), recovery_timeout_seconds);
        const INT_PTR result = container.DoModal();
        // Winlogon's own ends (101 to 104) still give what the wizard had.
        return result != IDCANCEL && result != -1 && result != 0;
    }
    CVxFontSheet sheet(u"", parent_window);
    VXUI_recovery_pages pages(context);
    sheet.AddPage(&pages.type);
    sheet.AddPage(&pages.code);
    sheet.AddPage(&pages.response);
    sheet.SetWizardMode();
    return sheet.DoModal() == ID_WIZFINISH;
}

}  // namespace

extern "C" {

INT VXUI_client_recovery_wizard_ex(HWND parent, VXUI_recovery_client* client, DWORD* id,
                                   DWORD* recovery_type, VXLX_auth_data* receiver,
                                   DWORD* extra) {
    if (!client || !receiver || !vxui::start_library()) return 0;
    VXUI_recovery_context context;
    context.client = client;
    context.receiver = receiver;
    if (!run_wizard(parent, context)) return 0;
    if (id) *id = context.id;
    if (recovery_type) *recovery_type = context.recovery_type;
    if (extra) *extra = context.extra;
    return static_cast<INT>(context.result);
}

INT VXUI_client_recovery_wizard(VXUI_recovery_client* client, DWORD* id, DWORD* recovery_type,
                                VXLX_auth_data* receiver, DWORD* extra) {
    return VXUI_client_recovery_wizard_ex(nullptr, client, id, recovery_type, receiver, extra);
}

void VXUI_display_recovery_complete_ex(HWND parent, VXUI_recovery_client* client,
                                       DWORD recovery_type, DWORD reset) {
    if (!vxui::start_library()) return;
    std::u16string text;
    if (recovery_type == 1 && reset == 1) {
        std::uint32_t value = 0;
        try {
            if (client) value = client->completion_value();
        } catch (...) {
            VXLX_catch_current();
        }
        text = win32::format_wide(vxui::load_string(IDS_RECOVERY_RESET).c_str(), value);
    } else {
        text = vxui::load_string(IDS_RECOVERY_COMPLETE);
    }
    vxui::VxMessageBox(parent, text.c_str(), MB_ICONINFORMATION);
}

void VXUI_display_recovery_complete(VXUI_recovery_client* client, DWORD recovery_type,
                                    DWORD reset) {
    VXUI_display_recovery_complete_ex(nullptr, client, recovery_type, reset);
}

}  // extern "C"
