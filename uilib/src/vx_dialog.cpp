// The dialog base: runs through Winlogon or the window layer, and the
// handlers every library dialog starts from.

#include "vx_dialog.h"

#include <cstdint>

#include "library_app.h"
#include "library_state.h"
#include "mfc/app.h"
#include "ui/resources.h"

// Runs a modal dialog whose object travels as the init parameter to the dialog procedure. While
// DoModal blocks, OnInitDialog records the window in shown_, and OnOK or OnCancel calls the
// virtual EndDialog. The number given there comes back as DoModal's result and is kept in
// modal_result_.
BEGIN_MESSAGE_MAP(CVxDialog, CDialog)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CVxDialog::CVxDialog(UINT resource_id, CWnd* parent)
    : CDialog(resource_id, parent), resource_id_(static_cast<WORD>(resource_id)), parent_(parent) {}

INT_PTR CVxDialog::VxDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    return dialog_procedure(dialog, message, wparam, lparam);
}

INT_PTR CVxDialog::DoModal() {
    CWinApp* app = AfxGetApp();
    if (app) app->EnableModeless(FALSE);
    const HWND owner = GetSafeOwner_(parent_ ? parent_->m_hWnd : nullptr, nullptr);
    // Only an owner that was enabled is disabled here and enabled again afterwards, so one that
    // was already disabled stays that way.
    const bool enable_owner = owner && ::IsWindowEnabled(owner);
    if (enable_owner) ::EnableWindow(owner, FALSE);

    auto* name = reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(resource_id_));
    const HINSTANCE resources = vxui::resources_for(name, RT_DIALOG);
    const LPARAM self = reinterpret_cast<LPARAM>(this);
    // Cleared so that a run failing before OnInitDialog leaves it null and the activation step
    // below is skipped.
    shown_ = nullptr;
    INT_PTR result;
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = vxui::winlogon_dispatch()) {
        result = dispatch->WlxDialogBoxParam(vxui::g_wlx_handle.load(), resources, name, owner,
                                             &VxDialogProc, self);
        // An ordinary result such as 1 or 2 falls outside 101 to 104 and leaves the pending event
        // as it was.
        if (result >= WLX_DLG_SAS && result <= WLX_DLG_USER_LOGOFF)
            vxui::g_pending_wlx_event.store(static_cast<int>(result));
    } else {
        result = DialogBoxParamW(resources, name, owner, &VxDialogProc, self);
    }

    modal_result_ = result;
    if (enable_owner) ::EnableWindow(owner, TRUE);
    if (owner && shown_ && ::GetActiveWindow() == shown_) ::SetActiveWindow(owner);
    shown_ = nullptr;
    if (app) app->EnableModeless(TRUE);
    return result;
}

void CVxDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CVxDialog::OnCommand(WPARAM wparam, LPARAM lparam) {
    switch (LOWORD(wparam)) {
    case IDOK: OnOK(); return TRUE;
    case IDCANCEL: OnCancel(); return TRUE;
    default: return CWnd::OnCommand(wparam, lparam);
    }
}

BOOL CVxDialog::OnInitDialog() {
    shown_ = m_hWnd;
    UpdateData(FALSE);
    return FALSE;
}

void CVxDialog::OnOK() {
    // A value that failed its check was shown to the user; the dialog stays.
    if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CVxDialog::OnCancel() { EndDialog(IDCANCEL); }

void CVxDialog::OnDestroy() {
    // UnsubclassWindow detaches the object and clears m_hWnd, so the handle is saved first. The
    // procedure is read only afterwards, once the window has its own one back; read earlier, it
    // could still be the one that leads to this object.
    const HWND window = m_hWnd;
    UnsubclassWindow();
    const auto own = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    CallWindowProcW(own, window, WM_DESTROY, 0, 0);
}
