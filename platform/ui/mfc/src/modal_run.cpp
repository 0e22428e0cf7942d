// The owner, modeless state and message filter around a modal run.

#include "modal_run.h"

#include "mfc/app.h"
#include "module_state.h"

namespace mfc::detail {

ModalRun::ModalRun(CWnd* parent) : app_(AfxGetApp()) {
    owner_ = CWnd::GetSafeOwner_(parent ? parent->m_hWnd : nullptr, &top_);
    if (app_) app_->EnableModeless(FALSE);
    // Disabled here, not by the dialog manager, so an owner that was
    // disabled before stays so.
    enable_owner_ = owner_ && ::IsWindowEnabled(owner_);
    if (enable_owner_) ::EnableWindow(owner_, FALSE);
    hook_thread_filter();
}

ModalRun::~ModalRun() {
    if (enable_owner_) ::EnableWindow(owner_, TRUE);
    if (app_) app_->EnableModeless(TRUE);
    if (top_) ::EnableWindow(top_, TRUE);
}

}  // namespace mfc::detail
