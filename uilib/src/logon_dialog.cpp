// The logon method dialog.

#include "logon_dialog.h"

#include <algorithm>

#include "mfc/data_exchange.h"
#include "prompt_fields.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/token_manager.h"
#include "vxlx/token_proxy.h"

namespace {

constexpr UINT IDD_LOGON = 900;

constexpr int IDC_METHODS = 8000;
constexpr int IDC_RECOVER = 8001;
constexpr int IDC_SINGLE_SIGN_ON = 8002;
constexpr int IDC_CONNECTIONS = 8003;
constexpr int IDC_EDIT_CONNECTIONS = 8004;

// Stands for "no preferred method": no token type has this id.
constexpr DWORD no_preferred_method = 0x1000000;

constexpr UINT_PTR auto_logon_timer = 1;
constexpr UINT auto_logon_delay_ms = 100;

constexpr int icon_size = 32;

}  // namespace

BEGIN_MESSAGE_MAP(CLogonDlg, CVxDialog)
    ON_WM_TIMER()
    ON_NOTIFY(NM_DBLCLK, IDC_METHODS, &CLogonDlg::OnMethodDoubleClick)
    ON_BN_CLICKED(IDC_RECOVER, &CLogonDlg::OnRecover)
    ON_BN_CLICKED(IDC_EDIT_CONNECTIONS, &CLogonDlg::OnEditConnections)
END_MESSAGE_MAP()

CLogonDlg::CLogonDlg(CWnd* parent) : CVxDialog(IDD_LOGON, parent) {}

INT CLogonDlg::Run(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
                   DWORD flags) {
    user_ = user;
    target_ = target;
    preferred_method_ = preferred_method;
    flags_ = flags;
    // Set before DoModal, because OnInitDialog pushes it into the check box.
    single_sign_on_ = (flags & VXUI_LOGON_SINGLE_SIGN_ON_TICKED) ? 1 : 0;
    const INT_PTR result = DoModal();
    // DoModal gives -1 or 0 when the dialog could not be shown; that counts as Cancel, and a tick
    // adds nothing to it.
    if (result != VXUI_LOGON_OK && result != VXUI_LOGON_RECOVER) return VXUI_LOGON_CANCEL;
    const bool sso_shown = (flags_ & VXUI_LOGON_HIDE_SINGLE_SIGN_ON) == 0;
    // Hiding wins over a ticked start: with both flags, OK stays 1. Shown and ticked, OK gives 1 +
    // 0x10000 = 0x10001.
    return static_cast<INT>(result) + (sso_shown && single_sign_on_ == 1 ? VXUI_LOGON_SSO : 0);
}

// Both UpdateData directions pass through here. The methods list must be attached before
// OnInitDialog fills it, which is why the base class runs first there.
void CLogonDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Control(exchange, IDC_METHODS, methods_);
    DDX_Control(exchange, IDC_CONNECTIONS, connections_);
    DDX_Check(exchange, IDC_SINGLE_SIGN_ON, single_sign_on_);
}

BOOL CLogonDlg::OnInitDialog() {
    CVxDialog::OnInitDialog();
    vxui::show_control(*this, IDC_SINGLE_SIGN_ON, !(flags_ & VXUI_LOGON_HIDE_SINGLE_SIGN_ON));
    vxui::show_control(*this, IDC_RECOVER, !(flags_ & VXUI_LOGON_HIDE_RECOVER));
    // Zero means no preference. Swapped for an id no row carries, it makes the search below fail,
    // so the first row is selected without counting as preferred.
    if (preferred_method_ == 0) preferred_method_ = no_preferred_method;

    // Create expects an object without a handle, so a list left by an earlier Run is destroyed
    // first. It must be in place before list_methods, since AddMethod adds icons to it.
    images_.DeleteImageList();
    if (images_.Create(icon_size, icon_size, ILC_COLOR32 | ILC_MASK, 1, 1))
        methods_.SetImageList(&images_, LVSIL_NORMAL);
    list_methods();

    int selected = -1;
    for (int item = 0; item < methods_.GetItemCount() && selected < 0; ++item) {
        if (methods_.GetItemData(item) == preferred_method_) selected = item;
    }
    const bool preferred_found = selected >= 0;
    if (!preferred_found && methods_.GetItemCount() > 0) selected = 0;
    if (selected >= 0) {
        methods_.SetItemState(selected, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
        methods_.EnsureVisible(selected, FALSE);
    }
    // A single row is a clear choice even when another method was preferred; two rows without a
    // match wait for the user. The timer lets the dialog finish opening before the logon begins.
    if (preferred_found || methods_.GetItemCount() == 1)
        SetTimer(auto_logon_timer, auto_logon_delay_ms);

    GotoDlgCtrl(&methods_);
    UpdateData(FALSE);
    // FALSE tells the dialog manager that the focus is already set; TRUE would move it off the
    // list.
    return FALSE;
}

// Asks for index 0, 1, 2 and so on until the manager answers 0. A throw leaves `method` at 0 and
// ends the list the same way, keeping the rows already added.
void CLogonDlg::list_methods() {
    for (DWORD index = 0;; ++index) {
        DWORD method = 0;
        try {
            VXLX_token_manager* manager = user_ ? user_->token_manager() : nullptr;
            method = manager ? manager->get_token_module_type(index) : 0;
        } catch (...) {
            VXLX_swallow_current();
        }
        if (method == 0) return;
        AddMethod(method);
    }
}

void CLogonDlg::AddMethod(DWORD method_id) {
    if (!user_) return;
    try {
        VXLX_token_manager* manager = user_->token_manager();
        if (!manager) return;
        VXLX_token_proxy proxy(*manager, method_id);
        int image = 0;
        if (const auto icon = static_cast<HICON>(proxy.get_icon(nullptr))) {
            // Add answers -1 on failure, which becomes image 0. The image list keeps its own copy,
            // so the icon is destroyed either way.
            if (images_.GetSafeHandle()) image = std::max(images_.Add(icon), 0);
            DestroyIcon(icon);
        }
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        item.iItem = methods_.GetItemCount();
        item.pszText = const_cast<LPWSTR>(proxy.get_list_name());
        item.iImage = image;
        item.lParam = static_cast<LPARAM>(method_id);
        methods_.InsertItem(&item);
    } catch (...) {
        VXLX_swallow_current();
    }
}

int CLogonDlg::Logon(DWORD method_id) {
    if (!user_) return 0;
    try {
        user_->select_method(method_id);
        user_->logon(target_, 0);
        return 1;
    } catch (...) {
        // A throw from select_method or from logon ends here; a user's abort returns 0 without a
        // message.
        const DWORD code = VXLX_swallow_current();
        if (code != VXUI_USER_ABORTED) show_error(code);
        return 0;
    }
}

void CLogonDlg::EditConnections() {}

void CLogonDlg::show_error(DWORD code) {
    if (code == 0) return;  // no code of this system: traced, nothing to show
    try {
        VXLX_token_manager* manager = user_ ? user_->token_manager() : nullptr;
        if (VXTOK_host* host = manager ? manager->get_held_pointer() : nullptr)
            host->display_error(code);
    } catch (...) {
        VXLX_swallow_current();
    }
}

void CLogonDlg::log_on_with_selected() {
    // A logon may pump messages (a PIN prompt, the error box): a timer
    // still pending would start a second one inside it. At most one logon
    // starts by itself, and none once the user started one.
    KillTimer(auto_logon_timer);
    const int item = methods_.GetNextItem(-1, LVNI_SELECTED);
    if (item < 0) return;
    // A failed try returns before EndDialog. The timer is already gone, so the next try needs the
    // user.
    if (Logon(static_cast<DWORD>(methods_.GetItemData(item))) != 1) return;
    // Run reads the tick after the window is gone, so it must be fetched before EndDialog.
    UpdateData(TRUE);
    EndDialog(VXUI_LOGON_OK);
}

// The base handler is not called: OK may close the dialog only after a successful logon.
void CLogonDlg::OnOK() { log_on_with_selected(); }

void CLogonDlg::OnTimer(UINT_PTR id) {
    if (id == auto_logon_timer) log_on_with_selected();
}

void CLogonDlg::OnMethodDoubleClick(NMHDR*, LRESULT* result) {
    *result = 0;
    log_on_with_selected();
}

void CLogonDlg::OnRecover() {
    // Recover carries the tick too: 3 + 0x10000 = 0x10003.
    UpdateData(TRUE);
    EndDialog(VXUI_LOGON_RECOVER);
}

void CLogonDlg::OnEditConnections() { EditConnections(); }
