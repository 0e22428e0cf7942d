// CWnd's binding to windows (the window map, subclassing), the module's
// window procedure and the dispatch of messages through the message maps,
// reflection included.

#include "mfc/wnd.h"

#include "boundary.h"
#include "mfc/data_exchange.h"
#include "module_state.h"
#include "ui/dialogs.h"

using namespace mfc::detail;

namespace {

// Carries a window message to the C++ object bound to its handle. AfxWndProc looks the object up
// in the permanent map, and WindowProc offers the message to OnWndMsg, which sends commands and
// notifications first to the control that raised them and then to the window's own message map.
// What nobody handles goes to DefWindowProc, and from there to the procedure replaced by
// subclassing. Attach and SubclassWindow make the binding; OnNcDestroy undoes it and calls
// PostNcDestroy last, after which the object may no longer exist.
WNDPROC procedure_of(HWND window) {
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
}

// The colour messages are consecutive numbers, 0x0132 to 0x0138, so a range test covers them;
// WM_CTLCOLOREDIT, 0x0133, falls inside.
bool is_ctl_color(UINT message) {
    return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
}

}  // namespace

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
    ON_WM_NCDESTROY()
END_MESSAGE_MAP()

LRESULT AfxCallWndProc(CWnd* window, HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    const LRESULT result = run_message(handle, message, wparam, lparam, [&] {
        return window->WindowProc(message, wparam, lparam);
    });
    // A WM_NCDESTROY handler that did not run CWnd's leaves the object
    // bound to a dead handle; the map must not keep it.
    if (message == WM_NCDESTROY)
        if (CWnd* still = permanent_window(handle)) still->Detach();
    return result;
}

// A window can run this procedure with no object bound, for instance after Detach; its messages
// then get the system's default handling.
LRESULT AfxWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (CWnd* object = permanent_window(window))
        return AfxCallWndProc(object, window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

// Leaves the window alive and merely lets go of it. The old procedure is put back only while
// AfxWndProc is still the current one, since otherwise a later subclass would be cut out of the
// chain.
CWnd::~CWnd() {
    if (!m_hWnd || permanent_window(m_hWnd) != this) return;
    if (m_pfnSuper && procedure_of(m_hWnd) == &AfxWndProc)
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    Detach();
}

// Prefers the bound object, so callers get their own derived class back. Other live windows get a
// temporary wrapper, and a null or dead handle gives null.
CWnd* CWnd::FromHandle(HWND window) {
    if (!window || !IsWindow(window)) return nullptr;
    if (CWnd* object = permanent_window(window)) return object;
    return temporary_window(window);
}

CWnd* CWnd::FromHandlePermanent(HWND window) { return window ? permanent_window(window) : nullptr; }

BOOL CWnd::Attach(HWND window) {
    // map_window stands last because it changes the map: it runs only when the object is unbound
    // and the window exists. If it fails, m_hWnd is still null and the object is unchanged.
    if (!window || m_hWnd || !IsWindow(window) || !map_window(window, this)) return FALSE;
    m_hWnd = window;
    hook_thread_filter();
    return TRUE;
}

// Breaks the binding but leaves the window procedure alone. An unbound object returns null.
HWND CWnd::Detach() {
    const HWND window = m_hWnd;
    if (window) unmap_window(window, this);
    m_hWnd = nullptr;
    return window;
}

// PreSubclassWindow runs with m_hWnd set but before the procedure is swapped, so an override can
// use the window. Were AfxWndProc itself stored in m_pfnSuper, unhandled messages would come back
// to it without end.
BOOL CWnd::SubclassWindow(HWND window) {
    if (!Attach(window)) return FALSE;
    PreSubclassWindow();
    const auto previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    // A window of this module's own class already runs AfxWndProc: its
    // replaced procedure stays the one it had.
    if (previous != &AfxWndProc) m_pfnSuper = previous;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    if (!parent || !parent->m_hWnd) return FALSE;
    const HWND control = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return control ? SubclassWindow(control) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    if (!m_hWnd) return nullptr;
    if (m_pfnSuper)
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    // Cleared so that the object, if attached to another window later, does not pass messages to
    // this window's procedure.
    m_pfnSuper = nullptr;
    return Detach();
}

// Repeats the message being handled with its recorded parameters, so a handler that alters its own
// arguments does not alter what the default handling sees.
LRESULT CWnd::Default() {
    const CurrentMessage& current = current_message();
    return DefWindowProc(current.message, current.wparam, current.lparam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (m_pfnSuper) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wparam, lparam);
    return DefWindowProcW(m_hWnd, message, wparam, lparam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    // The object may be gone once a handler ran (PostNcDestroy): only the
    // unhandled path touches it again.
    if (!OnWndMsg(message, wparam, lparam, &result)) result = DefWindowProc(message, wparam, lparam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    if (message == WM_COMMAND) {
        if (!OnCommand(wparam, lparam)) return FALSE;
        *result = 1;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        // A separate answer keeps the caller's result untouched when the notification turns out to
        // be unhandled.
        LRESULT answer = 0;
        if (!lparam || !OnNotify(wparam, lparam, &answer)) return FALSE;
        *result = answer;
        return TRUE;
    }
    // The colour messages share one map entry, but the Call below still carries the original
    // number, so a handler can tell them apart.
    const AFX_MSGMAP_ENTRY* entry =
        FindMessageEntry(is_ctl_color(message) ? ctl_color_entry : message, 0, 0);
    if (!entry) return FALSE;
    *result = entry->pfn(*this, Call{message, wparam, lparam});
    return TRUE;
}

// A control's command is offered to the control first and to this window's map second. A nonzero
// lparam is what marks it as coming from a control.
BOOL CWnd::OnCommand(WPARAM wparam, LPARAM lparam) {
    const auto packed = static_cast<DWORD>(wparam);
    const UINT id = LOWORD(packed);
    UINT code = HIWORD(packed);
    if (const auto control = reinterpret_cast<HWND>(lparam)) {
        if (notify_lockout() == m_hWnd) return TRUE;  // UpdateData is running
        LRESULT ignored = 0;
        if (reflect_to_child(control, WM_COMMAND, wparam, lparam, &ignored)) return TRUE;
        // Tested after reflection, so a control with id 0 can still handle its own command.
        if (id == 0) return FALSE;
    } else {
        // An accelerator arrives with 1 in the high word and a menu with 0. Setting both to 0 lets
        // one map entry for the id serve both.
        code = 0;  // a menu's or an accelerator's command
    }
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_COMMAND, code, id);
    if (!entry) return FALSE;
    entry->pfn(*this, Call{WM_COMMAND, wparam, lparam});
    return TRUE;
}

BOOL CWnd::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    // During UpdateData the notification counts as handled, and the answer stays the 0 that
    // OnWndMsg prepared.
    if (notify_lockout() == m_hWnd) return TRUE;
    if (reflect_to_child(header->hwndFrom, WM_NOTIFY, wparam, lparam, result)) return TRUE;
    const AFX_MSGMAP_ENTRY* entry =
        FindMessageEntry(WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom));
    if (!entry) return FALSE;
    *result = entry->pfn(*this, Call{WM_NOTIFY, wparam, lparam});
    return TRUE;
}

BOOL CWnd::reflect_to_child(HWND child, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT* result) {
    CWnd* object = child ? permanent_window(child) : nullptr;
    // The check against this keeps a window from reflecting a message to itself.
    return object && object != this && object->OnChildNotify(message, wparam, lparam, result);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    UINT code = 0;
    if (message == WM_COMMAND)
        code = HIWORD(static_cast<DWORD>(wparam));
    else if (message == WM_NOTIFY)
        code = reinterpret_cast<const NMHDR*>(lparam)->code;
    else
        return FALSE;
    // Adding reflect_base keeps reflected entries apart from those for the window's own children
    // in the same map. The id is 0 because the control is itself the receiver.
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(reflect_base + message, code, 0);
    if (!entry) return FALSE;
    *result = entry->pfn(*this, Call{message, wparam, lparam});
    return TRUE;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

void CWnd::DoDataExchange(CDataExchange*) {}

void CWnd::PreSubclassWindow() {}

void CWnd::PostNcDestroy() {}

// Filling a control makes it notify its parent, as an edit does when its text is set. The lockout
// makes OnCommand and OnNotify swallow these while the exchange runs. Restore puts back the
// previous value, not null, so a nested call does not lift the outer lockout, and it does so on an
// exception too.
BOOL CWnd::UpdateData(BOOL save_and_validate) {
    CDataExchange exchange(this, save_and_validate);
    HWND& lockout = notify_lockout();
    struct Restore {
        HWND& lockout;
        HWND saved;
        ~Restore() { lockout = saved; }
    } restore{lockout, lockout};
    lockout = m_hWnd;
    try {
        DoDataExchange(&exchange);
        return TRUE;
    } catch (const ExchangeFailed&) {
        return FALSE;  // the user was told
    }
}

void CWnd::OnDestroy() { Default(); }

// Default runs first because it still needs m_hWnd and m_pfnSuper. PostNcDestroy must stay last:
// an override may delete the object, so no member may be touched after it.
void CWnd::OnNcDestroy() {
    const HWND window = m_hWnd;
    const WNDPROC before = procedure_of(window);
    Default();
    // Unless the replaced procedure subclassed the window again meanwhile,
    // it gets its window back.
    if (m_pfnSuper && procedure_of(window) == before)
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    Detach();
    PostNcDestroy();
}

void CWnd::OnClose() { Default(); }

void CWnd::OnTimer(UINT_PTR) { Default(); }

BOOL CWnd::OnHelpInfo(HELPINFO*) { return static_cast<BOOL>(Default()); }

HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }

void CWnd::OnChar(UINT, UINT, UINT) { Default(); }

void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
