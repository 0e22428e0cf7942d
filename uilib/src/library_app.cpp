// The application object, its one start, and the library's message boxes.

#include "library_app.h"

#include <mutex>

#include "library_state.h"
#include "mfc/strings.h"
#include "mfc/wnd.h"
#include "module_language.h"
#include "ui/message_box.h"
#include "ui/resources.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

// Constructed when the library is loaded, but its InitInstance waits for start_library().
CVxUILibApp the_app;

}  // namespace

LRESULT CVxUILibApp::ProcessWndProcException(const MSG*) {
    VXLX_catch_current();
    // Reached only for an exception the call above has taken; others leave through it.
    return 0;
}

BOOL CVxUILibApp::InitInstance() {
    if (!CWinApp::InitInstance()) return FALSE;
    const HMODULE language = CVxModuleLanguage(AfxGetInstanceHandle()).LoadLanguageLibrary();
    // No language library is not a failure: the title and resources set by the base start stay in
    // use.
    if (!language) return TRUE;
    AfxSetResourceHandle(language);
    language_title_ = mfc::load_string(language, AFX_IDS_APP_TITLE);
    // The title points into language_title_, a member, so it stays valid only while that string is
    // neither changed nor destroyed. An empty string keeps the base title.
    if (!language_title_.empty()) m_pszAppName = language_title_.c_str();
    return TRUE;
}

namespace vxui {

bool start_library() {
    static std::once_flag once;
    static bool started = false;
    // Threads that arrive during the first start wait for it, so started is read only after it is
    // set. A false result is kept and not tried again.
    std::call_once(once, [] { started = the_app.InitInstance() != FALSE; });
    return started;
}

LPCWSTR app_title() { return the_app.m_pszAppName; }

std::u16string load_string(UINT id) {
    const HINSTANCE current = AfxGetResourceHandle();
    std::u16string text = mfc::load_string(current, id);
    // An empty text counts as missing. When the current handle is already the library's own, a
    // second look would find the same.
    if (text.empty() && current != AfxGetInstanceHandle()) {
        VXLX_trace_scope("vxui::load_string").print("string %u from the library's own", id);
        text = mfc::load_string(AfxGetInstanceHandle(), id);
    }
    return text;
}

HINSTANCE resources_for(LPCWSTR name, LPCWSTR type) {
    const HINSTANCE current = AfxGetResourceHandle();
    if (current == AfxGetInstanceHandle() || FindResourceW(current, name, type)) return current;
    VXLX_trace_scope("vxui::resources_for").print("resource from the library's own");
    return AfxGetInstanceHandle();
}

int VxMessageBox(HWND owner, LPCWSTR text, UINT type) {
    // Read once, so the table tested is the table called even if another thread replaces it
    // meanwhile.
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
    // The temporary string lives until the whole call returns, so its pointer is valid while the
    // box is open.
    return VxMessageBox(owner, load_string(id).c_str(), type);
}

int VxMessageBoxId(UINT id, UINT type) { return VxMessageBoxId(nullptr, id, type); }

}  // namespace vxui
