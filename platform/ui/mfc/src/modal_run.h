#pragma once
// What every modal run of the framework (dialogs, property sheets, file
// dialogs) does around its loop: the owner from GetSafeOwner (disabled for
// the run when it was enabled, and the top-level window above it likewise),
// the application's modeless windows off, and the thread's message filter
// asking this module's objects.

#include "mfc/wnd.h"

class CWinApp;

namespace mfc::detail {

class ModalRun {
public:
    explicit ModalRun(CWnd* parent);
    ~ModalRun();
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;

    HWND owner() const { return owner_; }

private:
    HWND owner_ = nullptr;
    HWND top_ = nullptr;
    bool enable_owner_ = false;
    CWinApp* app_ = nullptr;
};

}  // namespace mfc::detail
