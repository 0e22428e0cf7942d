// The application object, its one start, and the library's message boxes.

#include "library_app.h"

#include <mutex>

#include "library_state.h"
#include "mfc/strings.h"
#include "mfc/wnd.h"
#include "ui/message_box.h"

namespace {

CVxUILibApp the_app;

}  // namespace

BOOL CVxUILibApp::InitInstance() { return CWinApp::InitInstance(); }

namespace vxui {

bool start_library() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = the_app.InitInstance() != FALSE; });
    return started;
}

LPCWSTR app_title() { return the_app.m_pszAppName; }

std::u16string load_string(UINT id) { return mfc::load_string(AfxGetResourceHandle(), id); }

int VxMessageBox(HWND owner, LPCWSTR text, UINT type) {
    if (const WLX_DISPATCH_VERSION_1_0* dispatch = g_wlx_dispatch.load()) {
        const HWND box_owner = owner ? owner : CWnd::GetSafeOwner_(nullptr, nullptr);
        // The table's entries take writable texts; Winlogon does not write them.
        return dispatch->WlxMessageBox(g_wlx_handle.load(), box_owner, const_cast<LPWSTR>(text),
                                       const_cast<LPWSTR>(app_title()),
                                       mfc::with_default_icon(type));
    }
    if (owner) return MessageBoxW(owner, text, app_title(), type);
    return AfxMessageBox(text, type, 0);
}

int VxMessageBox(LPCWSTR text, UINT type) { return VxMessageBox(nullptr, text, type); }

int VxMessageBoxId(HWND owner, UINT id, UINT type) {
    return VxMessageBox(owner, load_string(id).c_str(), type);
}

int VxMessageBoxId(UINT id, UINT type) { return VxMessageBoxId(nullptr, id, type); }

}  // namespace vxui
