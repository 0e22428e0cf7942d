// The tray class: the host reference it keeps, its watcher from Init to the
// final release, and Notify.

#include "tray_plugin.h"

#include "ui/messages.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

HRESULT CVxLxKrdIOBGWTrayInterface::final_construct() {
    VXLX_trace_scope scope("CVxLxKrdIOBGWTrayInterface::FinalConstruct");
    return S_OK;
}

void CVxLxKrdIOBGWTrayInterface::final_release() {
    VXLX_trace_scope scope("CVxLxKrdIOBGWTrayInterface::FinalRelease");
    watcher_.stop();
}

// A second Init must not start a second watcher: the first one could then
// never be stopped.
HRESULT CVxLxKrdIOBGWTrayInterface::Init(IUnknown* host) {
    VXLX_trace_scope scope("CVxLxKrdIOBGWTrayInterface::Init");
    try {
        const std::lock_guard lock(mutex_);
        if (host) host->AddRef();
        host_ = com::ComPtr<IUnknown>::adopt(host);
        if (!watcher_.start()) return E_UNEXPECTED;
        return S_OK;
    } catch (...) {
        VXLX_swallow_current();
        return E_UNEXPECTED;
    }
}

// The watcher has no window and nothing handles the message, so there is
// nothing to post to; a null window would put it in the host thread's queue.
HRESULT CVxLxKrdIOBGWTrayInterface::Notify(DWORD first, DWORD second) {
    VXLX_trace_scope scope("CVxLxKrdIOBGWTrayInterface::Notify");
    if (const HWND window = watcher_.GetSafeHwnd(); window != nullptr)
        PostMessageW(window, WM_TRAY_NOTIFY, first, static_cast<LPARAM>(second));
    return S_OK;
}
