// The application object, the module's message boxes, OLE start-up and the
// wait cursor.

#include "mfc/app.h"

#include "com/activation.h"
#include "mfc/wnd.h"
#include "module_state.h"
#include "strings.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "win32/module.h"
#include "win32/threads.h"

namespace {

// Keeps the module's one registered application object and gives it a title, message boxes and COM
// start-up. The constructor stores the object in the module state and the destructor takes it out
// again. Message boxes end in show_box, which brackets the modal call with a balanced pair of
// EnableModeless calls. AfxOleInit and ExitInstance share ole_thread, the record of which thread's
// apartment the application still has to leave.
constexpr UINT icon_mask = 0xF0;

// The module's file name without folder and extension.
std::u16string module_base_name() {
    WCHAR path[520] = {};
    const DWORD length = GetModuleFileNameW(AfxGetInstanceHandle(), path, 520);
    // A result of 520 means the path was cut to fit, so the name is then left empty instead of
    // being taken from a partial path.
    std::u16string_view name(path, length < 520 ? length : 0);
    if (const auto slash = name.find_last_of(u"\\/"); slash != name.npos)
        name.remove_prefix(slash + 1);
    // The last dot counts and a leading one does not: "tool.v2.exe" gives "tool.v2", while
    // ".config" stays whole.
    if (const auto dot = name.rfind(u'.'); dot != name.npos && dot > 0) name = name.substr(0, dot);
    return std::u16string(name);
}

int show_box(CWinApp* app, LPCWSTR text, LPCWSTR caption, UINT type) {
    HWND top = nullptr;
    const HWND owner = CWnd::GetSafeOwner_(nullptr, &top);
    if (app) app->EnableModeless(FALSE);
    const int answer = MessageBoxW(owner, text, caption, mfc::with_default_icon(type));
    if (app) app->EnableModeless(TRUE);
    // GetSafeOwner_ reports through top a window that has to be enabled again once the box is
    // gone; null means there is none.
    if (top) EnableWindow(top, TRUE);
    return answer;
}

// The thread AfxOleInit joined to an apartment (0: none).
std::atomic<DWORD> ole_thread{0};

}  // namespace

UINT mfc::with_default_icon(UINT type) {
    if (type & icon_mask) return type;
    // MB_YESNO (4) becomes 0x34, while MB_RETRYCANCEL (5) falls to the default and stays without
    // an icon.
    switch (type & MB_TYPEMASK) {
    case MB_OK:
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_YESNO: return type | MB_ICONEXCLAMATION;
    default: return type;
    }
}

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR app_name) {
    if (app_name) {
        title_ = app_name;
        m_pszAppName = title_.c_str();
    }
    mfc::detail::module_state().app.store(this);
}

CWinApp::~CWinApp() {
    CWinApp* self = this;
    // Clears the slot only while it still holds this object, so an application constructed later
    // stays registered.
    mfc::detail::module_state().app.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitInstance() {
    // A name given to the constructor wins, then the string resource, then the module's file name.
    // m_pszAppName points into title_, so changing title_ later would leave it dangling.
    if (!m_pszAppName) {
        title_ = mfc::detail::load_string(AfxGetResourceHandle(), AFX_IDS_APP_TITLE);
        if (title_.empty()) title_ = module_base_name();
        m_pszAppName = title_.c_str();
    }
    return TRUE;
}

int CWinApp::ExitInstance() {
    DWORD joined = GetCurrentThreadId();
    // Matches only on the recorded thread, and zeroing the record keeps a second call from leaving
    // the apartment twice.
    if (ole_thread.compare_exchange_strong(joined, 0)) CoUninitialize();
    return 0;
}

void CWinApp::EnableModeless(BOOL enable) { modeless_off_ += enable ? -1 : 1; }

// Rethrows the exception in flight, so it may only be called from inside a catch block, as
// run_message does.
LRESULT CWinApp::ProcessWndProcException(const MSG*) { throw; }

int CWinApp::DoMessageBox(LPCWSTR prompt, UINT type, UINT) {
    return show_box(this, prompt, m_pszAppName, type);
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT help_id) {
    CWinApp* app = AfxGetApp();
    return app ? app->DoMessageBox(text, type, help_id) : show_box(nullptr, text, nullptr, type);
}

int AfxMessageBox(UINT prompt_id, UINT type, UINT help_id) {
    const std::u16string text = mfc::detail::load_string(AfxGetResourceHandle(), prompt_id);
    return AfxMessageBox(text.c_str(), type, help_id == static_cast<UINT>(-1) ? prompt_id : help_id);
}

BOOL AfxOleInit() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!SUCCEEDED(result)) return FALSE;
    // The first join is the application's (ExitInstance leaves it); a repeated
    // start on that thread is balanced at once, one on another thread is left
    // to that thread.
    DWORD none = 0;
    // A failed exchange writes the recorded thread id into none, which is what the second test
    // compares.
    if (!ole_thread.compare_exchange_strong(none, GetCurrentThreadId()) &&
        none == GetCurrentThreadId())
        CoUninitialize();
    return TRUE;
}

CWaitCursor::CWaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}

CWaitCursor::~CWaitCursor() { SetCursor(previous_); }
